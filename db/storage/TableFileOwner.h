#pragma once
// What the table files ask of the engine objects above them. Storage never
// includes the engine: the engine's table and cursor implement these small
// interfaces and hand themselves to the files they own.
#include <cstddef>
#include <cstdint>
#include <string>

class TRecordsBitmap;

// The owning session's settings that the table files read. The engine copies
// its session's values in; the defaults are the engine's.
struct TStorageSessionSettings {
  // A data file caches at most Min(bytes div record size, count) records.
  int32_t RecordCacheBytes = 16384;
  int32_t RecordCacheCount = 8192;
  // Each index caches IndexBufferBytes div 8192 pages.
  int32_t IndexBufferBytes = 16384;
  // A BLOB file caches at most Min(bytes div block size, count) blocks.
  int32_t BlobCacheBytes = 32768;
  int32_t BlobCacheCount = 8192;
  // Flush the operating system's buffers after descriptor writes, empties
  // and cuts.
  bool ForceBufferFlush = false;
  // Check for other openers' changes before every read, not only when a
  // record, page or block has to come from disk.
  bool StrictChangeDetection = false;
  // Where temporary files (sort runs, temporary indexes, a transaction's
  // spilled changes) are created.
  std::string PrivateDir;
  // In a transaction, a data, index or BLOB file's cache that holds this
  // many bytes and has to grow writes its changes to a private temporary
  // file of the session instead (TFileHandler::BeginSpill), read back as
  // needed and written into the file at the commit; 0 keeps every change in
  // memory.
  int64_t TransactionBufferBytes = int64_t(16) << 20;
};

// The table that owns a data, index or BLOB file.
class TTableFileOwner {
 public:
  virtual ~TTableFileOwner() = default;

  // The database and table names that every error of the table's files
  // carries.
  virtual std::string GetDatabaseName() const = 0;
  virtual std::string GetTableName() const = 0;
  // The owning session is remote: no caches, no locks.
  virtual bool IsRemote() const { return false; }
  // Set while the table takes part in a transaction: caches then grow
  // instead of writing modified entries back, and short reads of entries
  // appended in the cache are accepted.
  virtual bool InTransaction() const = 0;
  // Set by every write of any of the table's files since it was opened.
  virtual bool Written() const = 0;
  virtual void SetWritten() = 0;
  virtual const TStorageSessionSettings& SessionSettings() const = 0;
  // SessionSettings().StrictChangeDetection, asked at every cache miss: an
  // owner may answer it without bringing the whole settings up to date.
  virtual bool StrictChangeDetection() const { return SessionSettings().StrictChangeDetection; }
  // The files take no locks though another program may write them (files
  // whose attribute lets them only be read): no read checks for changes
  // first, so only what a read brings in is known to be the file's.
  virtual bool WrittenUnseen() const { return false; }
  // Remote sessions: copies the next block of the session's reply.
  virtual void ReadReplyBlock(void* destination, size_t size) {}

  // Before a full cache writes its modified entries back in the middle of
  // an operation, what must reach the disk first goes: the BLOB blocks
  // before records, and both before index pages. A writer killed right
  // after then leaves no reference to something unwritten.
  virtual void WriteBeforeRecords() {}
  virtual void WriteBeforeIndexPages() {}
  // True while an edit has keys in the index cache for a record that is
  // not on disk yet (still being built, or counted by a data header that
  // must not go out before it): a full index cache then grows instead of
  // writing pages back, and the table writes them once the record is out.
  virtual bool IndexWriteBackHeld() const { return false; }

  // Asked by the data file only.
  // The primary index is the internal one (no key fields): freed record
  // slots are never reused.
  virtual bool IsPrimaryIndexInternal() const { return true; }
  // The table's active record count, kept in the index file.
  virtual void SetRecordCount(uint32_t count) {}
};

// The cursor on whose behalf a table file reads.
class TStorageCursor {
 public:
  // A read view resynchronises the cursor and sends its reader back to
  // start again; a sound table settles after one or two. One operation gives
  // up after this many restarts with ZEFTAR_LOCKTIMEOUT rather than loop for
  // as long as something keeps reporting changes.
  static constexpr int MaxRestarts = 64;

  virtual ~TStorageCursor() = default;
  // Takes the table's read view; True when the table had changed and the
  // cursor resynchronised, so the caller must give up this read and restart.
  virtual bool BeginRead() = 0;
  // How many records from the given one may be read in one go in that
  // direction: at least 1, at most max.
  virtual uint32_t GetReadAheadCount(uint32_t max, bool forward) { return 1; }
  // The slots from the given record that one read may cover in that
  // direction (at least 1, at most max): up to the last record the cursor
  // visits next where no two of them lie more than ReadAheadGap slots apart.
  // The slots between are read along, which costs less than a read each.
  static constexpr uint32_t ReadAheadGap = 16;
  virtual uint32_t GetReadAheadSpan(uint32_t max, bool forward) { return GetReadAheadCount(max, forward); }
  // Whether the cursor may still visit the record (its filter lets it
  // through). A run read for a record keeps in the cache only the slots the
  // cursor may visit, and the one asked for: the slots between were read
  // along only because one transfer costs less than several.
  virtual bool MayVisit(uint32_t recordNumber) { return true; }
  // The records MayVisit lets through, as a bitmap, while that is all it
  // asks: a run's merge then tests each slot in place. Null: ask MayVisit.
  virtual const TRecordsBitmap* VisitedRecords() { return nullptr; }
  // The slots from `from` (counted as visited) in that direction that hold
  // `visits` records the cursor may visit, at most maxSlots: MayVisit over a
  // stretch in one call.
  virtual uint32_t VisitSpan(uint32_t from, uint32_t visits, uint32_t maxSlots, bool forward) {
    return visits < maxSlots ? visits : maxSlots;
  }
  // The records a walk of the cursor visits after the one being read, in
  // that direction, at most max of them into records; their count. A read
  // that misses the cache reads those the cache does not hold along, under
  // the same read lock, rather than take the lock again for each. 0 when the
  // cursor is not stepping through the table (a lookup wants its record
  // alone).
  static constexpr uint32_t MaxUpcoming = 256;
  virtual uint32_t UpcomingRecords(uint32_t max, bool forward, uint32_t* records) { return 0; }
  // Remote sessions: copies the next block of the cursor's reply.
  virtual void ReadBlockData(void* destination, size_t size) {}
};
