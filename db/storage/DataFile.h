#pragma once
// The data file of a table: its header and field descriptors
// (DataFileFormat.h), the cache of record buffers through which every record
// is read and written, the free-slot chain, the record and write-mutex
// locks, and the in-place sort of a result table.
//
// The cache finds its records through a hash of their numbers and keeps
// them in a recency chain in the order they came in; a record asked for
// again is marked rather than moved, and the search for a slot to reuse
// gives a marked record a second chance (the chain's head). Changed records
// that cannot be written yet (in a transaction) move to a list of their
// own, so that looking for a slot to reuse never walks past them again. A record that is not cached is read
// together with its neighbours in one transfer when the reads follow each
// other through the file, alone when they jump; modified records are written
// back in runs of consecutive slots. A record whose use count is above 0 is
// never reused, dropped or written back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/storage/DataFileFormat.h"
#include "db/storage/DefinitionSerial.h"
#include "db/storage/FileHandler.h"
#include "db/storage/Page.h"
#include "db/storage/Record.h"
#include "db/storage/RecordMap.h"
#include "db/storage/TableFileOwner.h"

// A sort callback: data as given to the sort, a new-group flag and two
// record images (see TDataFile::SortRecords). The result counts only for
// the group filter: False drops the group's output record.
using TSortCallback = bool (*)(void* data, bool newGroup, uint8_t* recordA, uint8_t* recordB);

// Whether a default, minimum or maximum text suits a field type; empty texts
// pass. Storage cannot parse literals itself: the engine hands in its parser.
using TLiteralCheck = bool (*)(std::string_view text, uint16_t dataType);
// Receives one line per problem that a header verification finds.
using THeaderLog = std::function<void(const std::string& line)>;

class TRecordsBitmap;
class TDataFile : public TFileHandler {
 public:
  // The field count, record size and the descriptors' checked bytes (as
  // loaded, before the check computes their physical sizes) that the last
  // check of this object's header passed, with the literal check it used:
  // the same bytes pass the same checks, whichever file they came from.
  struct TValidatedImage {
    std::vector<uint8_t> bytes;
    TLiteralCheck check = nullptr;
    bool passed = false;
    // A new number each time the bytes are taken anew (CheckedFieldsImage).
    uint64_t serial = 0;
    // The object's FieldDefinitionSerial as its descriptors passed.
    uint64_t passedFieldSerial = 0;
  };

  explicit TDataFile(TTableFileOwner* owner);
  ~TDataFile() override;
  // A closed file made as a new object for its owner would be, in place,
  // for its table's next open: the lock waits set, the pool of spare
  // records (which point back at this place), an emptied cache table of
  // the smallest size, buffers of a few pages (their bytes are always
  // written before they are read), spare descriptors and the image the
  // last header check passed (only ever compared with) stay. False, with
  // nothing changed, while the file is open.
  bool ResetClosed() noexcept;
  TDataFile(const TDataFile&) = delete;
  TDataFile& operator=(const TDataFile&) = delete;

  // ---- Lifecycle -------------------------------------------------------
  // Opens the file, reads and checks the header and the descriptors; a
  // failure leaves the file closed.
  void Open() override;
  // Open in two steps, for a caller that takes a lock between the handle
  // and the reads: the handle alone, then the header and descriptors (a
  // failure of the second closes the file as Open's would).
  void OpenUnread();
  void ReadOpened();
  // Frees the descriptors and drops the cache (unwritten changes are lost).
  void Close() override;
  void FreeFieldDescriptors();

  // ---- Header and descriptors ------------------------------------------
  void ReadHeader();
  // When another opener has written the header since it was read, takes the
  // stored header and returns True.
  bool HeaderChanged();
  // Writes the header when forced or modified; True when it wrote.
  bool WriteHeader(bool force);
  void SetHeaderModified();
  const TDataHeader& GetHeader() const { return header_; }
  void ReadFieldDescriptors();
  bool WriteFieldDescriptors();
  // Builds the header and descriptors of a new table and creates the file.
  // The caller writes them (WriteHeader(true), WriteFieldDescriptors).
  void CreateTableFile(uint16_t languageId, uint16_t sortId, uint16_t userMajor, uint16_t userMinor,
                       bool encrypted, const std::string& password, const std::string& description,
                       uint32_t blobBlockSize, uint16_t fieldCount, const TFieldDescriptor* descriptors);
  void CheckVersion();
  void SetHeaderInfo(const std::string& password, const std::string& description, uint32_t lastAutoIncValue,
                     uint16_t userMajor, uint16_t userMinor);
  std::string GetDescription() const;
  std::string GetPassword() const;
  uint16_t GetFieldCount() const { return header_.FieldCount(); }
  uint16_t GetBlobFieldCount() const { return header_.BlobFieldCount(); }
  uint16_t GetRecordSize() const { return header_.RecordSize(); }
  uint16_t GetLanguageID() const { return header_.LanguageId(); }
  uint16_t GetSortID() const { return header_.SortId(); }
  uint16_t GetUserMajorVersion() const { return header_.UserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return header_.UserMinorVersion(); }
  bool GetEncrypted() const { return header_.Encrypted(); }
  uint32_t GetChangeCount() const { return header_.ChangeCount(); }
  uint32_t GetLastAutoIncValue() const { return header_.LastAutoIncValue(); }
  uint16_t GetBlobBlockSize() const { return header_.BlobBlockSize(); }
  // Slots in the file, free ones included.
  uint32_t GetPhysicalRecordCount() const { return header_.NextRecordNumber() - 1; }
  bool HeaderModified() const { return headerModified_; }
  bool DescriptorsModified() const { return descriptorsModified_; }
  uint32_t NextAutoIncValue();
  void SetLastAutoIncValue(uint32_t value);
  uint32_t NextBlobID();
  // The last BLOB id given out; repair raises it above every id in use.
  uint32_t GetLastBlobId() const { return header_.LastBlobId(); }
  void SetLastBlobId(uint32_t value);
  // Field lookups by position (1-based), number and name. The lookups by
  // number and name fill in the copy's position and leave dest untouched
  // when nothing matches.
  void GetFieldDescriptor(uint16_t position, TFieldDescriptor& dest) const;
  // The descriptor at that position without a copy (its strings make a copy
  // cost allocations); null outside the fields. Valid until the descriptors
  // are read or changed again.
  const TFieldDescriptor* FieldDescriptorAt(uint16_t position) const {
    return position >= 1 && position <= GetFieldCount() && position < descriptors_.size()
               ? descriptors_[position].get()
               : nullptr;
  }
  // Moves on at every change of the field descriptors or the field count in
  // memory: read, loaded, made, updated, checked (which works out their
  // sizes), freed, taken from another writer's header or put back. While
  // it stands, what FieldDescriptorAt gave is still what it gives.
  uint64_t FieldDefinitionSerial() const { return fieldSerial_; }
  // Moves on each time the records are emptied, where the change counter
  // starts again from nothing: with FieldDefinitionSerial (which moves
  // wherever the header is read or taken from another writer), a change
  // counter seen again under the same two numbers has only ever grown, so
  // the same count means the same records.
  uint64_t EmptiedSerial() const { return emptiedSerial_; }
  // While the descriptors are still the ones the last header check passed,
  // the number of the image it passed them as, else 0: two equal numbers
  // other than 0 mean the same checked bytes, so the same answers from
  // FieldByNumber (what the index file's own check reads).
  uint64_t CheckedFieldsImage() const {
    return validated_.passed && validated_.passedFieldSerial == fieldSerial_ ? validated_.serial : 0;
  }
  bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const;
  // The descriptor of the field with this number in place (no copy of its
  // 768 bytes), null when none; valid as FieldDescriptorAt's.
  const TFieldDescriptor* FieldByNumber(uint16_t number) const {
    for (uint16_t p = 1; p <= GetFieldCount() && p < descriptors_.size(); ++p)
      if (descriptors_[p] && descriptors_[p]->FieldNumber() == number) return descriptors_[p].get();
    return nullptr;
  }
  bool FindFieldByName(const std::string& name, TFieldDescriptor& dest) const;
  uint16_t GetFieldPosition(std::string_view name) const;
  // Takes number, name, subtype, description, required flag and the value
  // texts; type, sizes, case and offset stay.
  void UpdateFieldDescriptor(uint16_t position, const TFieldDescriptor& source);
  // Checks the header and descriptors as read against each other and the
  // file size; raises at the first problem. A null literal check lets every
  // value text pass. Without withFileSize (a header that came over the wire,
  // with no file behind it) the checks against the file size are left out.
  // See DataFileChecks.cpp.
  void ValidateHeader(TLiteralCheck isValidLiteral, bool withFileSize = true);
  // Logs every problem of the header and descriptors; unless verifyOnly,
  // repairs them in memory (the caller writes header and descriptors) and
  // cuts a partial slot off the file. True when nothing was wrong.
  // correctInMemory (verification only): what is found is corrected in
  // memory, never in the file, so that a verification's later passes read
  // records through sound values; re-read the header afterwards.
  bool VerifyHeader(const THeaderLog& log, bool verifyOnly, TLiteralCheck isValidLiteral,
                    bool correctInMemory = false);
  // Remote sessions.
  void ReadRemoteHeader();
  // The header and descriptors as they stand, for a table other cursors
  // share to go back to when a remote table's new ones prove unsound.
  struct THeaderImage {
    TDataHeader header;
    std::vector<std::unique_ptr<TFieldDescriptor>> descriptors;
  };
  THeaderImage SaveHeaderImage() const;
  void RestoreHeaderImage(THeaderImage image);
  // A remote table's status as a reply carries it: record count, last
  // auto-increment value and last-write time, each one block. It is read
  // from the session's reply or the cursor's record block, and taken only
  // once the rest of the reply has proved sound.
  struct TRemoteStatus {
    uint32_t recordCount = 0;
    uint32_t lastAutoIncValue = 0;
    double lastWriteTime = 0;
  };
  TRemoteStatus ReadRemoteStatus() const;
  TRemoteStatus ReadCursorRemoteStatus(TStorageCursor& cursor) const;
  void TakeRemoteStatus(const TRemoteStatus& status);

  // ---- Record cache ----------------------------------------------------
  // The cached record of that number with its use count raised, read from
  // the file (with its neighbours when readAhead) when it is not cached.
  // The record one past the last slot is appended. False, with no record,
  // when the cursor had to resynchronise first.
  bool GetRecord(TStorageCursor* cursor, uint32_t recordNumber, bool readAhead, bool useCursorCount,
                 bool forward, TRecord*& record);
  // GetRecord for a caller that writes the record's whole image into it
  // before anything reads it (a modify storing its new image): a record
  // that is not cached but lies in the run last read takes its cache slot
  // without the run's image copied in first. Every other case is
  // GetRecord's (no read-ahead, the cursor's count, forward).
  bool GetRecordToReplace(TStorageCursor* cursor, uint32_t recordNumber, TRecord*& record);
  void ReleaseRecord(TRecord* record);
  // A copy of the record into target, for a cursor moving onto it: as
  // GetRecord would give it. A record not cached comes from the run last
  // read (the slots' images as the file held them under the same change
  // check, kept until the next read, a write-back or the cache is emptied),
  // or from a new run read as GetRecord reads one (the read view, read-ahead
  // by the access pattern); the cache takes it while it has room, or when
  // the read was a jump of one slot, but a full cache recycles no slot for a
  // record of a run, nor takes one from a run that lies where the file
  // keeps what this process wrote (the run is not copied out of there
  // either). A scan through a table larger than the cache so costs one
  // probe of the cache and one copy per record. The part of target
  // beyond the record size is zeroed. False, with target untouched, when the
  // cursor had to resynchronise first.
  bool CopyRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward, TRecord& target);
  // The record's image as CopyRecord would copy it (record size bytes),
  // found or read exactly as CopyRecord finds or reads it (the same cache
  // probe, run, read-ahead and transfers), for a reader that only looks at
  // its fields: no copy. Valid until the next read, write or cache change
  // of this file. Null when the cursor had to resynchronise first.
  const uint8_t* PeekRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward);
  // CopyRecord where it reads nothing: the record the cache or the run last
  // read holds, found and copied as CopyRecord would (the same cache
  // probe, the same slot taken while the cache has room). False, with
  // target and the file untouched, where CopyRecord would read, resync or
  // raise. Looks for no change, as CopyRecord does not for a record it
  // holds: the caller's read view has, or nobody else writes the table.
  bool CopyHeldRecord(uint32_t recordNumber, TRecord& target);
  // Writes modified records back; True when anything was written. Before
  // a record goes into a slot the stored header counts already, a header
  // that gives out what the records take goes first (ReserveInHeader).
  bool FlushRecords();
  void TrimRecordCache();
  // Returns every cached record to the pool; unwritten changes are lost.
  void ClearRecordCache();
  std::unique_ptr<TRecord> NewRecordObject();
  void DisposeRecordObject(std::unique_ptr<TRecord>& record);
  // A pass over many records that only looks at them (a filter deciding
  // which pass): the slots are read in long runs into a buffer of the pass's
  // own and looked at there, without taking a cache slot for each. A record
  // the cache holds is looked at in the cache, as every other read would see
  // it (a change of the open transaction is there alone). Before each run
  // that needs the file the cursor begins a read (its read lock and change
  // check), as a cache miss does.
  class TSlotScan {
   public:
    virtual ~TSlotScan() = default;
    // The first record after `after` the pass wants to see; 0 when none is
    // left. Asked in ascending order.
    virtual uint32_t NextWanted(uint32_t after) = 0;
    // Or the set bits of this bitmap among its records 1 to RecordCount, as
    // they stand when each run is planned (a run is planned before any of
    // its records is visited): then NextWanted is not asked.
    virtual const TRecordsBitmap* WantedRecords() { return nullptr; }
    // The record's image, as GetRecord would give it (record size bytes).
    virtual void Visit(uint32_t recordNumber, const uint8_t* image) = 0;
  };
  // The most bytes of slots one run of a scan reads (and the size of its
  // buffer).
  static constexpr size_t ScanRunBytes = size_t(64) << 10;
  // A batch of records a walk visits next reads two of them in one transfer
  // when no more than this lies between them: one transfer costs more than
  // copying that much. Measured, a transfer from the system's cache costs
  // about what two more 4 KB pages in it cost; wider gaps made a walk over
  // a large table slower although it made fewer transfers.
  static constexpr size_t kBatchGapBytes = 8192;
  // False when the cursor resynchronised before a run: the pass starts
  // again. Records past the last slot are never visited.
  bool ScanRecords(TStorageCursor* cursor, TSlotScan& scan);
  size_t CachedRecordCount() const { return cache_.size(); }
  bool HoldsRecord(uint32_t number) const { return cache_.Find(number) != nullptr; }
  // A trim giving up more than this many records past twice the cache's
  // size rebuilds the cache's map once instead of a removal a record
  // (1,024 unless set; the most a size_t holds: never), for comparisons.
  static void DropTogetherPast(size_t records);
  // Whether a walk's runs read the slots past them along (on unless set),
  // for comparisons.
  static void SetReadOnPastRuns(bool on);
  // Whether a recycled record moves to its new number in the cache's map in
  // one step (on unless set) or is taken out and put in again, for
  // comparisons.
  static void SetRenumberInPlace(bool on);
  // Whether a walk of a cursor that takes no locks copies the records held
  // by CopyHeldRecord, outside a read view (on unless set; off, each step
  // goes the common way), for comparisons.
  static void SetCopyHeldRecords(bool on) { copyHeldRecords_.store(on, std::memory_order_relaxed); }
  static bool CopiesHeldRecords() { return copyHeldRecords_.load(std::memory_order_relaxed); }
  // Whether a run whose slots the file keeps in memory, as this process
  // wrote them (a statement's private result), is looked at there instead
  // of copied out (on unless set), for comparisons.
  static void SetRunsFromWrittenImage(bool on);
  // Whether appended slots are filled where the file keeps what this
  // process writes (a statement's private result) and written from there,
  // instead of gathered in a buffer of their own (on unless set), for
  // comparisons.
  static void SetAppendsIntoWrittenImage(bool on);
  size_t CacheCapacity() const { return cacheCapacity_; }
  uint32_t ReadAheadCount() const { return readAheadCount_; }

  // ---- Record slots and locks ------------------------------------------
  uint32_t GetNextFreeRecord() const;
  void SetFirstFreeRecord(uint32_t recordNumber);
  // Raises the table-full error when recordNumber is the slot past the end
  // and the file cannot grow by it. An append asks before it changes
  // anything (its keys go into the indexes before its slot is taken).
  void CheckRoomForRecord(uint32_t recordNumber) const;
  // Takes the slot for a new record (a freed one when the chain allows);
  // the record comes with its use count raised.
  bool AllocateRecord(TStorageCursor* cursor, TRecord*& record);
  // AllocateRecord for a caller that writes the whole image of a new slot
  // past the end (TRecord::FillAppended) before anything reads it: a
  // recycled cache record comes with its old bytes, not cleared. stale is
  // true then, and the caller clears the record when it gives up before
  // the fill. A freed slot (stale false) is read as AllocateRecord reads it.
  // The caller has asked CheckRoomForRecord for the slot already.
  bool AllocateRecordToFill(TStorageCursor* cursor, TRecord*& record, bool& stale);
  // Frees the record's slot and puts it at the head of the free chain.
  void DeallocateRecord(TRecord* record);
  // New records written past the end without the record cache, for a file
  // nobody else writes (a statement's private result table), outside a
  // transaction: each takes the next slot and auto-increment value as
  // AllocateRecord and a cleared record would, and the slots go to the file
  // in one transfer per buffer filled, as the cache's write-back would put
  // them. Nothing may read the file between the first append and
  // FinishAppends. BeginAppends is false, nothing begun, where the cache
  // must take them.
  bool BeginAppends(uint16_t imageSize);
  // What BeginAppends would answer now, nothing begun.
  bool MayBeginAppends(uint16_t imageSize) const;
  // The next slot, taken as AllocateRecord takes it; until FillAppended
  // gives it its image it stays in use, and no write-back writes it.
  uint32_t TakeAppendSlot();
  // The taken slot's image: image is the record's buffer, whose first
  // RecordSlot::FirstField bytes take the slot's header (active, its number,
  // the next auto-increment value, as a cleared record gets them).
  void FillAppended(uint8_t* image);
  // Record n's image as FillAppended left it, while it is the last filled
  // and not yet written; null otherwise.
  const uint8_t* LastAppendedImage(uint32_t n) const;
  // Writes what is gathered; the appends end.
  void FinishAppends();
  // Cuts the file after the descriptors: no slots left.
  void EmptyRecords();
  bool LockRecord(uint32_t recordNumber);
  bool UnlockRecord(uint32_t recordNumber);
  bool UnlockAllRecords();
  // Unlocks the records at once (a transaction's at its end); the ones it
  // could not unlock, highest first.
  std::vector<uint32_t> UnlockRecords(const std::vector<uint32_t>& recordNumbers);
  // The lock bytes of records 1 to lastRecord as one lock: refused unless
  // every record lock already held among them is one the caller holds
  // (held(first, last): the records first to last, a single record or a
  // span of the caller's own, are the caller's).
  bool LockRecordSpan(uint32_t lastRecord, const std::function<bool(uint32_t, uint32_t)>& held);
  // Releases the span of records 1 to lastRecord but for the records kept
  // (ascending), which stay locked each on its own.
  bool UnlockRecordSpan(uint32_t lastRecord, const std::vector<uint32_t>& kept);
  // Retries for about 98 seconds; False when the mutex stayed held.
  bool LockWriteMutex();
  bool UnlockWriteMutex();
  std::string GetTableName() const;
  std::string GetDirectoryName() const;

  // ---- Sort ------------------------------------------------------------
  // Rewrites the records in the order of the sort fields from slot 1 on,
  // renumbered 1, 2, 3, ...; see DataFileSort.cpp.
  void SortRecords(uint16_t fieldCount, const TFieldDescriptor* const* fields, bool caseInsensitive,
                   bool removeDuplicates, void* callbackData, bool grouping, TSortCallback groupCallback,
                   bool useGroupEnd, TSortCallback groupEndCallback, bool useGroupFilter,
                   TSortCallback groupFilterCallback, int32_t maxRecords);
  void BuildSortKey(const uint8_t* recordImage, uint8_t* key) const;
  int CompareSortKeys(const uint8_t* a, const uint8_t* b, bool full) const;

  // How many times LockWriteMutex tries, and how long it waits in between.
  static constexpr int WriteMutexAttempts = 32767;
  static constexpr int WriteMutexWaitMs = 3;
  // Tests shorten the wait for a mutex that another process holds.
  void SetWriteMutexAttempts(int attempts) { writeMutexAttempts_ = attempts; }
  int WriteMutexAttemptsSet() const { return writeMutexAttempts_; }

 private:
  static inline std::atomic<bool> copyHeldRecords_{true};
  friend class TRecord;
  friend class TRecordStack;
  struct TSortState;
  struct TSortRun;

  [[noreturn]] void Raise(uint16_t code) const;
  int64_t SlotOffset(uint32_t n) const { return RecordSlotOffset(GetFieldCount(), GetRecordSize(), n); }
  int64_t DescriptorsEnd() const { return RecordSlotOffset(GetFieldCount(), 0, 1); }
  void ScrambleData(uint8_t* buffer, size_t count) const;
  void ScrambleText(uint8_t* chars, size_t count) const;
  // Cuts the file at the offset (the file ends there).
  void TruncateAt(int64_t offset);
  // Transfer buffers grow in steps of 4096 bytes and never shrink while open.
  static void GrowBuffer(std::vector<uint8_t>& buffer, size_t size);
  // The write buffer's bytes are all filled before they go out, so it grows
  // without zeroing them: a statement that writes one record to a table it
  // opened would otherwise clear 4096 bytes to fill a few dozen.
  using TWriteBuffer = std::vector<uint8_t, TUninitAllocator<uint8_t>>;
  static void GrowBuffer(TWriteBuffer& buffer, size_t size);
  void StampAndStoreTexts(const std::string& password, const std::string& description);
  uint32_t ComputeCacheLimit() const;
  const TStorageSessionSettings& Settings() const { return owner_->SessionSettings(); }
  void MarkHeaderModified();

  // Cache internals.
  TRecord* FindCachedRecord(uint32_t number) const;
  TRecord* NewCacheRecord(uint32_t number);
  // A record for that number, in the cache's map under it (a new one, or
  // one recycled). loading: the caller loads the whole image at once (a
  // read), so a recycled buffer need not be cleared first.
  TRecord* AllocateCacheRecord(uint32_t number, bool loading = false);
  // The slot past the end (next) in the cache, in use by the caller, and
  // the header's next record number moved past it; loading as above.
  TRecord* TakeSlotPastEnd(uint32_t next, bool loading);
  TRecord* RecycleCacheRecord(uint32_t number, bool loading);
  // The oldest record of the recency chain can be recycled as it stands
  // (written, not asked for again, not in use).
  bool TailReusable() const;
  // A record the search handed out, moved to number (the recycle's end).
  TRecord* ReuseForNumber(TRecord* record, uint32_t number, bool loading);
  // A cached record given a new number, in the map and in itself.
  void RenumberCached(TRecord* record, uint32_t number);
  // The least recently used record that is neither changed nor in use;
  // changed records met on the way move to the pinned list.
  TRecord* FindReusableRecord();
  // A cached record asked for: marked for the search above.
  void Refer(TRecord* record);
  void Pin(TRecord* record);
  // The records handed out since they were last written back or found
  // clean: only they can hold changes, so a write-back looks at them alone
  // instead of at the whole cache.
  void Touch(TRecord* record);
  void Untouch(TRecord* record);
  // Changed records that were written meanwhile go back to the recency
  // chain, at its old end.
  void UnpinWritten();
  // How many slots a read that missed the cache takes, given the cursor's
  // own bound (0: none): reads that follow the last one through the file
  // grow the run, a jump reads one slot.
  uint32_t ReadAheadFor(uint32_t recordNumber, bool forward, TStorageCursor& cursor, uint32_t next);
  // The most slots one read may span: the read-ahead count, or as many as
  // the scan buffer holds when that is more.
  uint32_t MaxRunSlots() const;
  bool DropCacheRecord();
  // Gives up count records, those count calls of DropCacheRecord would
  // give up (fewer when the cache has no more to give without a write),
  // with the map rebuilt once instead of a removal each.
  void DropRecordsTogether(size_t count);
  // In a transaction: the cache holds what it may (TransactionBufferBytes),
  // so its changes go to the spill file (SpillRecords) rather than it grows.
  bool SpillDue() const;
  void SpillRecords();
  void InsertCached(TRecord* record);
  std::unique_ptr<TRecord> TakeFromCache(TRecord* record);
  void AddToMRUHead(TRecord* record);
  void MoveToMRUHead(TRecord* record);
  void UnlinkFromMRU(TRecord* record);
  // CopyRecord's search and read: the cached record (cached), or the image
  // in the run last read (image). False when the cursor resynchronised.
  bool LocateRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward, TRecord*& cached,
                    const uint8_t*& image);
  // LocateRecord's end for a record the cache did not hold, once the run
  // holds it: the cache takes it while it has room, unless the run lies
  // where the file keeps what this process wrote.
  void TakeRunRecord(uint32_t recordNumber, uint16_t size, TRecord*& cached, const uint8_t*& image);
  // The located record into target, the part past the record size zeroed.
  void CopyLocated(uint32_t recordNumber, const TRecord* cached, const uint8_t* image, TRecord& target);
  TRecord* ReadRecords(TStorageCursor* cursor, uint32_t recordNumber, uint32_t count, bool forward);
  // Reads count slots from recordNumber on (forward) or back into buffer,
  // unscrambled; the first slot read, or 0 when nothing was.
  uint32_t ReadSlots(uint32_t recordNumber, uint32_t count, bool forward, std::vector<uint8_t>& buffer,
                     uint32_t& slots);
  // ReadSlots into runBuffer_, made the run last read; or, when the slots
  // read along with an earlier run hold all of it, those (see heldFirst_).
  // checked: a cursor's read bracket is open, so any change by others has
  // been looked for (a read without a cursor neither reads on nor takes
  // the slots read on).
  uint32_t ReadRun(uint32_t recordNumber, uint32_t count, bool forward, uint32_t next, bool checked);
  // How many slots a cache miss at recordNumber reads (see ReadAheadFor).
  uint32_t MissRunLength(TStorageCursor* cursor, uint32_t recordNumber, bool readAhead, bool useCursorCount,
                         bool forward, uint32_t next);
  // Reads, for a walk whose records lie apart (a secondary index), the
  // record asked for and those the cursor visits next (upcoming, count of
  // them) that the cache does not hold, under the one read lock the miss
  // took: near slots in one transfer. They become the run last read. False
  // when the record asked for could not be read.
  bool ReadBatch(uint32_t recordNumber, const uint32_t* upcoming, uint32_t count, uint32_t next);
  bool InRun(uint32_t n) const { return n - runFirst_ < runSlots_ || BatchSlot(n) >= 0; }
  const uint8_t* RunImage(uint32_t n) const {
    if (n - runFirst_ < runSlots_) return runHeld_ + size_t(n - heldFirst_) * GetRecordSize();
    return &batchBuffer_[size_t(BatchSlot(n)) * GetRecordSize()];
  }
  // Where the batch holds record n's image; -1 when it does not.
  int64_t BatchSlot(uint32_t n) const;
  // The record r given to the caller of GetRecord: in use, the most
  // recently used, and the last asked for.
  bool HandOut(TRecord* r, uint32_t recordNumber, TRecord*& record);
  // Takes the field descriptors from their stored (scrambled) bytes, which
  // it unscrambles in place.
  void LoadFieldDescriptors(uint8_t* stored, uint16_t count);
  void DropRun() {
    runSlots_ = 0;
    heldSlots_ = 0;
    batchRecords_.clear();
    if (runView_) runView_.reset();
  }
  // The slots ReadSlots would read, where the file keeps them in memory:
  // the run's images looked at there (runHeld_, runView_). False, nothing
  // held, where they must be read.
  bool ViewSlots(uint32_t recordNumber, uint32_t count, bool forward, uint32_t& slots);
  // How many slots from first on a forward run of count slots reads: more
  // than count once a walk has gone on through the file for a while (the
  // slots past the run are held for the misses that follow), else count.
  uint32_t SlotsToReadOn(uint32_t first, uint32_t count, uint32_t next) const;
  // A record written into a counted slot (a freed slot taken again, a
  // record changed or deleted) may carry a new auto-increment value or BLOB
  // id, and may take or give a slot of the free chain. A writer killed
  // after it but before the header would leave those ids to be given out
  // again and a free chain through a slot in use. So when the counters or
  // the free chain changed, a header with the new counters, an empty free
  // chain and the stored slot count goes first: a kill after it leaves
  // only unused slots (repair rebuilds the chain). The full header follows
  // the records as always.
  void ReserveInHeader();

  // Sort internals (DataFileSort.cpp).
  void SortInMemory(TSortState& state);
  void SortThroughRuns(TSortState& state);
  void MakeRun(TSortState& state, std::vector<std::unique_ptr<TRecord>>& records);
  void Emit(TSortState& state, TRecord& record, bool& stop);
  void FinishLastGroup(TSortState& state);
  void WriteOutput(TSortState& state);

  TTableFileOwner* owner_;
  TDataHeader header_;
  // What the file holds: the header as last read or written, its slot
  // count cut to what the file has when the file was cut behind it.
  TDataHeader stored_;
  bool headerModified_ = false;
  bool descriptorsModified_ = false;
  // Positions 1 to field count; slot 0 unused.
  std::vector<std::unique_ptr<TFieldDescriptor>> descriptors_;
  // Every slot from here on is empty: freeing the descriptors (at each open
  // and close of the file) passes over the table's fields, not over all
  // MaxFields slots.
  size_t descriptorsEnd_ = 0;
  // Descriptors freed, kept for the next load (a table opened and closed
  // for each statement loads as many again): only memory, every byte
  // written over by the load that takes one.
  std::vector<std::unique_ptr<TFieldDescriptor>> spareDescriptors_;
  // A table opened for each statement checks the same header each time.
  TValidatedImage validated_;
  bool SameAsValidated(TLiteralCheck isValidLiteral, uint16_t count) const;
  void TakeValidatedImage(uint16_t count);
  void ValidateDescriptors(TLiteralCheck isValidLiteral, uint16_t count);
  uint64_t fieldSerial_ = NewDefinitionSerial();
  void FieldDefinitionsChanged() { fieldSerial_ = NewDefinitionSerial(); }
  uint64_t emptiedSerial_ = NewDefinitionSerial();
  std::vector<uint8_t> readBuffer_;
  TWriteBuffer writeBuffer_;
  // Slots of BeginAppends not yet written: appendCount_ images from
  // appendFirst_ on, unscrambled, at appendRun_: room for appendRoom_ of
  // them, in appendBuffer_ or in the room the file's written image gave
  // (appendKeep_ holds its memory), which then keeps them with no copy.
  bool appending_ = false;
  bool appendTaken_ = false;  // the last slot taken, not yet filled
  uint32_t appendFirst_ = 0;
  size_t appendCount_ = 0;
  uint8_t* appendRun_ = nullptr;
  size_t appendRoom_ = 0;
  std::shared_ptr<uint8_t[]> appendKeep_;
  std::vector<uint8_t> appendBuffer_;
  void WriteAppends();
  // Room for the slot appendFirst_ + appendCount_ (none gathered yet: a new
  // run's place).
  void RoomForAppend(uint16_t size);
  // The image's room given up, nothing left in it unwritten.
  void EndAppendRoom();

  std::unique_ptr<TRecordStack> pool_;
  // Cached records by record number.
  TRecordMap cache_;
  size_t cacheCapacity_ = 0;
  TRecord* mruHead_ = nullptr;  // most recently used
  TRecord* lruTail_ = nullptr;  // least recently used
  // Changed records taken off the recency chain (older_ links them).
  TRecord* pinnedHead_ = nullptr;
  TRecord* touchedHead_ = nullptr;
  uint32_t readAheadCount_ = 1;
  // The access pattern: the record last asked for, and how many slots the
  // next read that continues from it takes.
  uint32_t lastAsked_ = 0;
  uint32_t runLength_ = 0;
  // Records on the touched list: the write-back sizes its list of records
  // to write once, where growing it copied it a dozen times (a large
  // transaction's spill lists tens of thousands). In what was padding: the
  // object keeps its size.
  uint32_t touchedCount_ = 0;
  // The run last read: runSlots_ slots from runFirst_ on, their images in
  // runBuffer_, unscrambled. Only what the file held when it was read:
  // the cache is asked first (a change of this process lives there until
  // written back), and a write-back, emptying the cache, cutting or sorting
  // the file drops it. Its own buffer, so that an edit's single-record
  // read between a cursor's steps leaves the run to the next step.
  std::vector<uint8_t> runBuffer_;
  uint32_t runFirst_ = 0;
  uint32_t runSlots_ = 0;
  // What runBuffer_ holds: heldSlots_ slots from heldFirst_ on, the run and,
  // read in the same transfer, slots past it. A miss that comes to those
  // slots later still takes its read lock and checks for changes, as any
  // miss does; only then, if nothing dropped them meanwhile, it takes its
  // run from them instead of a read call. They are dropped with the run,
  // so by every change check that finds a change (it empties the cache)
  // and every write of this file: as long as they are held, the file holds
  // what they hold, and the run taken from them is the one a read would
  // give. Each miss thus reads the file as it stands under the lock it
  // took, at the same step as before, with fewer transfers.
  uint32_t heldFirst_ = 0;
  uint32_t heldSlots_ = 0;
  // Where the held slots' images lie: in runBuffer_, or, for a file that
  // keeps what this process wrote, in that memory, which runView_ holds (the
  // file's bytes there are not written while the run is held: every write
  // of this file drops it first).
  const uint8_t* runHeld_ = nullptr;
  std::shared_ptr<const uint8_t[]> runView_;
  // The run may also be a batch of records apart from each other, ascending
  // in batchRecords_, their images in that order in batchBuffer_; the same
  // rules hold for it.
  std::vector<uint32_t> batchRecords_;
  std::vector<uint8_t> batchBuffer_;
  int writeMutexAttempts_ = WriteMutexAttempts;
  // The run being read: FlushRecords leaves its slots alone meanwhile.
  int64_t protectedFirst_ = 0;
  int64_t protectedLength_ = 0;
  // Set only while SortRecords runs.
  TSortState* sortState_ = nullptr;
};
