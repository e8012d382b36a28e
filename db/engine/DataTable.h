#pragma once
// One table as a session has it open, shared by every cursor of the session
// that opens it in the same directory: the three files (data, index, BLOB),
// how many cursors use it, how it was opened, which record and table locks
// this object holds, and whether it takes part in its directory's
// transaction.
//
// Other sessions, in this process or another, open their own TDataTable on
// the same files. They stay consistent through byte-range locks on the
// files (DataTableLocks.cpp) and through the change counters in the file
// headers (DetectChanges): whoever takes a lock first looks whether someone
// else wrote meanwhile and drops what it had cached.
//
// Transactions never write: changes stay in the files' caches (FlushBuffers
// only flags headers), the commit writes them under the write lock, and a
// rollback drops the caches and re-reads the headers, which leaves the files
// as they were.
//
// A remote table never touches files; it only keeps the open state, the
// counts and the lock bitmaps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/base/RecordsBitmap.h"
#include "db/engine/TableFiles.h"
#include "db/storage/BlobFile.h"
#include "db/storage/TextIndex.h"
#include "db/storage/IndexFile.h"

class TDataDirectory;
class TDataSession;

// The extensions of a table's files and of their backup copies.
namespace TableFileExt {
inline constexpr const char* Data = ".DAT";
inline constexpr const char* Index = ".IDX";
inline constexpr const char* Blob = ".BLB";
inline constexpr const char* DataBackup = ".DBK";
inline constexpr const char* IndexBackup = ".IBK";
inline constexpr const char* BlobBackup = ".BBK";
}  // namespace TableFileExt

class TDataTable : public TIndexFileOwner {
 public:
  explicit TDataTable(TDataDirectory* directory);
  // Closes with Force (releasing every lock), then frees the files.
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // A closed table object made ready for its directory's next open of any
  // table, in place of a new object: every field as a new object has it,
  // its files made anew in place with only their memory kept
  // (TTableFileLink::Renew). False when it cannot be (open, used, in a
  // transaction, holding a lock, remote, or made by another file factory
  // than the one installed now); the object is then to be freed.
  bool Renew();

  TDataDirectory* DataDirectory() const { return directory_; }
  TDataSession* Session() const;
  uint16_t UseCount() const { return useCount_; }
  uint16_t PlainCursorCount() const { return plainCursorCount_; }
  void IncPlainCursorCount() { ++plainCursorCount_; }
  // Never below 0.
  void DecPlainCursorCount();
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name) { tableName_ = name; }
  bool IsOpen() const { return isOpen_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // A file carries the read-only attribute: nobody can write the table, so
  // no locks are taken and no changes are looked for.
  bool NoLocking() const { return noLocking_; }
  // Remote tables: as the server reports it.
  void SetNoLocking(bool value) { noLocking_ = value; }
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool value) { inMemory_ = value; }
  bool TemporaryTable() const { return temporaryTable_; }
  void SetTemporaryTable(bool value) { temporaryTable_ = value; }
  bool IndexRecreated() const { return indexRecreated_; }
  bool Changed() const { return changed_; }
  bool IsInTransaction() const { return inTransaction_; }
  // Kept open by its directory as a spare temporary table: the close of
  // its last use (forced or not) leaves the files open and the object
  // listed; the next open, or the object's end, ends that.
  bool KeptOpen() const { return keptOpen_; }
  void SetKeptOpen(bool value) { keptOpen_ = value; }
  // Opened again after its time as a spare: its headers are what this
  // object wrote and kept, not yet on the disk, so the first cursor does
  // not check them against the files. Read once.
  bool TakeReopenedSpare() {
    const bool was = reopenedSpare_;
    reopenedSpare_ = false;
    return was;
  }
  // The text-index settings the index file holds, as a cursor of this
  // object last stored or read them: a temporary table without a text
  // index (a kept result table) has them read again by every cursor that
  // empties it. Only a temporary table's (no other program opens it), out
  // of a transaction (a rollback takes the file back), and only while the
  // index file's change count stands; whatever else rewrites the index
  // file forgets them.
  const TTextIndexParams* KeptTextIndexParams() const {
    return keptTextIndexParams_ && !inTransaction_ && indexFile_->GetChangeCount() == keptTextIndexCount_
               ? &*keptTextIndexParams_
               : nullptr;
  }
  void KeepTextIndexParams(const TTextIndexParams& params);
  void ForgetTextIndexParams() { keptTextIndexParams_.reset(); }
  void SetReopenedSpare() { reopenedSpare_ = true; }
  // Inside a local transaction the cursors' writes stay in the caches until
  // the commit, and the transaction's write mutex keeps every other writer
  // out: a write then needs no write lock, which only keeps readers off
  // files being written. The commit takes it for the writing.
  bool WritesWaitForCommit() const { return inTransaction_ && transactionLocked_ && !exclusive_ && !IsRemote(); }

  TDataFileLink& DataFile() const { return *dataFile_; }
  TIndexFileLink& IndexFile() const { return *indexFile_; }
  TBlobFileLink& BlobFile() const { return *blobFile_; }
  // The data header counts BLOB fields (read from the open data file).
  // Inline: every change check and write of a record asks.
  bool HasBlobFields() const { return dataFile_->GetBlobFieldCount() > 0; }

  // ---- Files -----------------------------------------------------------
  // The file name of this table with that extension in its directory.
  std::string TableFileName(const char* ext) const;
  void SetFileNames();
  // Adds one use; the first opens the files. A missing index file is made
  // anew (IndexRecreated). Any failure closes what was opened and leaves
  // the use count as it was. With readUnderLock a shared table's first
  // open reads its headers under the read lock and keeps it held for the
  // caller's header check, which adopts the hold (TakeOpenReadHold).
  void Open(bool readUnderLock = false);
  // True once after an open that left the read lock held for its caller:
  // the caller owns that hold and releases it (ReleaseReadHold).
  bool TakeOpenReadHold() { return std::exchange(openHeld_, false); }
  // Takes one use away; the last (outside a transaction) writes back or
  // discards the cache, releases every lock and closes the files. Harmless
  // on a closed table.
  void Close(bool force);
  // Creates the three files from the definition and leaves them open with
  // one use.
  void CreateFiles(const TTableDefinition& definition);
  void DeleteFiles();
  // Renames the files to newName (".DAT", ".IDX", ".BLB") or, asBackup, to
  // its backup names (".DBK", ".IBK", ".BBK"). Checks every target first:
  // a table's file of a target name is never replaced (ZEFTAR_TABLEEXISTS),
  // while older backups are.
  void RenameFiles(const std::string& newName, bool asBackup);
  void EmptyTable();
  // Every index emptied (definitions kept), their cached pages dropped.
  void EmptyIndexes();
  void ValidateHeaders();
  // Copies the index file to TableName + ".IBK" in the directory.
  void BackupIndexFile();
  void RestoreIndexFile(bool skip, bool deleteBackup);

  // ---- Write-back, change detection, transactions ----------------------
  // True when another writer changed a file; drops what it had cached.
  bool DetectChanges();
  void FlushBuffers(bool trim, bool dataHeader, bool forceFlush, bool blobHeader, bool indexHeader);
  void DiscardBuffers(bool trim, bool rereadHeaders);
  void FlushOSBuffers();
  void StartTxn();
  void RollbackTxn();
  void CommitLock();
  void CommitWrite(bool final, bool forceFlush);
  void CommitEnd(bool final);

  // ---- Forwarders with a rule of their own -----------------------------
  // The cursors reach the files through DataFile(), IndexFile() and
  // BlobFile(); these few answer for a table without BLOB fields (or whose
  // BLOB file is not open): True, and a change count of 0.
  bool FreeBlob(TStorageCursor* cursor, uint32_t& firstBlock, bool correctIds, uint32_t blobId);
  bool FreeBlockChain(TStorageCursor* cursor, TBlock* first, bool correctIds, uint32_t blobId,
                      uint32_t blocksNeeded);
  bool VerifyBlob(const TStorageLog& log, bool verifyOnly, bool correctIds, uint32_t recordNumber,
                  uint32_t blobId, uint32_t& firstBlock);
  uint32_t GetDataChangeCount() const { return dataFile_->GetChangeCount(); }
  uint32_t GetIndexChangeCount() const { return indexFile_->GetChangeCount(); }
  uint32_t GetBlobChangeCount() const { return HasBlobFields() ? blobFile_->GetChangeCount() : 0; }

  // ---- Locks (DataTableLocks.cpp) --------------------------------------
  // True when the table changed since the caller last looked.
  bool LockRecord(uint32_t recordNumber);
  void UnlockRecord(uint32_t recordNumber);
  void UnlockRecords(bool onlyDeferred);
  bool IsRecordLocked(uint32_t recordNumber);
  void SetRecordLocked(uint32_t recordNumber);
  void ClearRecordLocked(uint32_t recordNumber);
  bool IsRecordEditLocked(uint32_t recordNumber);
  void SetRecordEditLocked(uint32_t recordNumber);
  void ClearRecordEditLocked(uint32_t recordNumber);
  // The record lock of one write inside a transaction that holds the
  // record's lock byte already until it ends (its span covers the record,
  // or it locked the record before), no cursor editing the record: the
  // record marked as LockRecord followed by UnlockRecord would mark it (held
  // to the transaction's end), without either call. False, nothing done,
  // in any other case. lockable, when given, tells whether the one thing
  // missing was the record's lock byte (a record the transaction has not
  // locked yet, nobody editing it): LockRecordWrittenInTransaction then
  // takes it.
  // Inline: a statement that changes many rows asks it once a row, and
  // most of its answers take a few loads.
  bool MarkRecordWrittenInTransaction(uint32_t recordNumber, bool* lockable = nullptr) {
    if (lockable) *lockable = false;
    // The flags and the number before the remote test: it is a call through
    // the directory to the session, asked only of a table it may change.
    // No class derives from this one, so the call is made directly. Numbers
    // past the bitmaps' range read as absent.
    if (!transactionLocked_ || exclusive_ || noLocking_ || recordNumber == 0 || recordNumber > uint32_t(INT32_MAX) ||
        TDataTable::IsRemote())
      return false;
    const int32_t r = int32_t(recordNumber);
    // The three bitmaps as the long way's calls size them, grown together and
    // only when one is too small: most writes find them large enough.
    if (r >= lockedRecords_.RecordCount() || r >= editLockedRecords_.RecordCount() ||
        r >= deferredUnlocks_.RecordCount())
      SizeWriteMarks(recordNumber);
    if (editLockedRecords_.IsSet(r)) return false;
    // A record of the span or locked before in this transaction: LockRecord
    // would take no lock byte (the span holds it, or the record's own lock
    // stays to the transaction's end), and UnlockRecord would only put it
    // among the unlocks deferred to that end. The span first: a large
    // statement's records all lie in it.
    if (recordNumber > recordSpan_ && !lockedRecords_.IsSet(r)) {
      if (lockable) *lockable = true;
      return false;
    }
    lockedRecords_.SetBit(r);
    deferredUnlocks_.SetBit(r);
    return true;
  }
  // A write's record lock where MarkRecordWrittenInTransaction found the
  // lock byte not held yet: the byte taken by LockRecord (on its own, or
  // with the span once the transaction has taken enough one by one; waiting
  // for and refused by another holder as there) and its release put off to
  // the transaction's end as UnlockRecord puts it off, the marks left as
  // those two calls leave them. Returns what LockRecord returns (whether
  // the read lock saw another program's change).
  bool LockRecordWrittenInTransaction(uint32_t recordNumber);
  bool ReadLock();
  void ReadUnlock();
  bool LockForQuery();
  void UnlockForQuery();
  bool WriteLock();
  void WriteUnlock();
  // A statement that writes many records holds the write lock from its
  // first write to its end: meanwhile the cursors' write brackets end
  // without releasing it (EndWriteBracket), and every 100 ms it is let go
  // for a few milliseconds, so that other programs' readers, which try for
  // their byte every 3 ms, are not kept out for longer. Holds nest; the
  // last release lets the lock go. A commit still releases it.
  void HoldWriteLock() { ++writeHolds_; }
  void ReleaseWriteHold();
  // A statement about to lock `records` records of the table in its
  // transaction (an UPDATE or DELETE of that many rows), more than the
  // session's LockEscalationCount, would take the span after that many
  // record locks one by one: held, the transaction's first record lock
  // (and each commit interval's) takes it at once. Another program sees
  // every record locked from the statement's first change rather than from
  // its count-th, as it would have seen them from then on. False, holding
  // nothing, when the count is not reached or spans are off. Holds nest.
  bool HoldRecordSpanFirst(uint32_t records);
  void ReleaseRecordSpanFirst();
  // For tests: false leaves every transaction to the count (the way before
  // this hold). On by default.
  static void UseRecordSpanFirst(bool on);
  // Off: every open reads the headers as the files open and its check's
  // lock reads the change counters, as a repair's or an exclusive open's
  // does (tests compare the two).
  static void ReadHeadersUnderReadLock(bool on);
  static bool HeadersUnderReadLock();
  // The end of a cursor's write bracket.
  void EndWriteBracket();
  // A statement that reads many times (a SELECT's run) holds the read lock
  // from its first read to its end: meanwhile the cursors' read brackets
  // end without releasing it (EndReadBracket), so that the reads neither
  // take the lock again nor re-read the headers for the change check. After
  // 100 ms the hold lets the lock go and the brackets release it as usual,
  // so that other programs' writers wait no longer than for a statement's
  // write hold. A write of this table object gives the held lock up first.
  // Holds nest; the last release lets the lock go.
  void HoldReadLock() { ++readHolds_; }
  void ReleaseReadHold();
  // The end of a cursor's read bracket.
  void EndReadBracket();
  void TransactionLock();
  void TransactionUnlock();
  bool ReadLocked() const { return readLocked_; }
  bool QueryLocked() const { return queryLocked_; }
  bool WriteLocked() const { return writeLocked_; }
  bool TransactionLocked() const { return transactionLocked_; }
  // Records 1 to this hold their lock bytes as one lock for the
  // transaction (0: none).
  uint32_t RecordLockSpan() const { return recordSpan_; }
  uint16_t ReadLockIndexByte() const { return readLockIndexByte_; }
  uint16_t ReadLockBlobByte() const { return readLockBlobByte_; }

  // ---- What the files ask (TIndexFileOwner) ----------------------------
  std::string GetDatabaseName() const override;
  std::string GetTableName() const override { return tableName_; }
  bool IsRemote() const override;
  // The files see the transaction's write mutex: while it is held their
  // caches grow instead of writing back.
  bool InTransaction() const override { return transactionLocked_; }
  bool Written() const override { return changed_; }
  void SetWritten() override { changed_ = true; }
  const TStorageSessionSettings& SessionSettings() const override;
  bool StrictChangeDetection() const override;
  bool WrittenUnseen() const override { return noLocking_; }
  bool IsPrimaryIndexInternal() const override;
  void WriteBeforeRecords() override;
  void WriteBeforeIndexPages() override;
  bool IndexWriteBackHeld() const override { return indexWriteBackHolds_ > 0; }
  // An edit holds the index cache's write-back from its first key to the
  // moment its record is complete and released (IndexWriteBackHeld). The
  // last release, when the edit went through (writeDeferred), writes what
  // a full cache kept back meanwhile, in the files' order, and lets the
  // cache shrink again.
  // In line: an edit inside a transaction (every row of a statement's
  // DELETE or UPDATE) only counts the hold down; the write stays out of line.
  void HoldIndexWriteBack() { ++indexWriteBackHolds_; }
  void ReleaseIndexWriteBack(bool writeDeferred) {
    if (indexWriteBackHolds_ > 0) --indexWriteBackHolds_;
    if (indexWriteBackHolds_ == 0 && writeDeferred && !readOnly_ && !inTransaction_) WriteDeferredIndexPages();
  }
  // A delete takes a record's keys away before the record: the index pages
  // and header go out first (outside a transaction), so that a writer
  // killed before the record is written leaves it unseen rather than keys
  // naming a deleted record.
  void WriteRemovedKeys() {
    if (!readOnly_ && !inTransaction_) WriteRemovedKeyPages();
  }
  void SetRecordCount(uint32_t count) override;
  // Remote tables: the next block of the session's reply, which must be
  // exactly size bytes (ZEFTAR_UNCOMPRESS otherwise).
  void ReadReplyBlock(void* destination, size_t size) override;
  bool Encrypted() const override { return dataFile_->GetEncrypted(); }
  bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const override {
    return dataFile_->FindFieldByNumber(number, dest);
  }
  const TFieldDescriptor* FieldByNumber(uint16_t number) const override { return dataFile_->FieldByNumber(number); }
  uint64_t CheckedFieldsImage() const override;

 private:
  // The out-of-line halves of ReleaseIndexWriteBack and WriteRemovedKeys,
  // outside a transaction on a writable table.
  void WriteDeferredIndexPages();
  void WriteRemovedKeyPages();
  // The open's hold, taken before any header is read (no change check).
  void HoldReadLockForOpen();
  void ReadOpenedUnderLock();
  // The BLOB file takes part: the table has BLOB fields and it is open.
  bool BlobFileInUse() const;
  void CloseFiles();
  // Raises code with the table and database names.
  [[noreturn]] void RaiseTableError(uint16_t code) const;
  // The bitmaps MarkRecordWrittenInTransaction reads and marks, sized to
  // hold the record (out of line: most writes find them large enough).
  void SizeWriteMarks(uint32_t recordNumber);
  // Grows a bitmap to cover every record of the data file.
  void SizeBitmap(TRecordsBitmap& bitmap) const;
  bool TakeReadLock(bool& held, uint16_t& indexByte, uint16_t& blobByte);
  // True when the record's lock byte is held by the transaction's span,
  // taking or widening the span when the transaction's record locks are
  // many enough.
  bool CoverBySpan(uint32_t recordNumber);
  // Which of the span's records come free with it: none, all, or those
  // marked for a deferred unlock.
  enum class TSpanRelease : uint8_t { None, All, Deferred };
  // Gives up the span; of the records in it, those `release` names come
  // free (and leave LockedRecords), the others stay locked on their own.
  void DropRecordSpan(TSpanRelease release);
  void DropReadLock(bool& held, uint16_t& indexByte, uint16_t& blobByte);
  // FlushBuffers outside a transaction: the files written out.
  void WriteOutBuffers(bool trim, bool dataHeader, bool forceFlush, bool blobHeader, bool indexHeader);

  TDataDirectory* directory_;
  // The factory that made the files: a renewed object keeps them.
  TTableFileFactory* factory_ = nullptr;
  uint16_t useCount_ = 0;
  uint16_t plainCursorCount_ = 0;
  std::string tableName_;
  // SetFileNames' work: the directory and name without extension, made
  // again only when either changed (a closed table the directory keeps is
  // opened again by the same name), and the file names built in place.
  std::string stemDirectory_;
  std::string stemTable_;
  std::string filePath_;
  size_t stemLength_ = 0;
  bool isOpen_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool noLocking_ = false;
  bool inMemory_ = false;
  bool temporaryTable_ = false;
  std::unique_ptr<TDataFileLink> dataFile_;
  std::unique_ptr<TIndexFileLink> indexFile_;
  std::unique_ptr<TBlobFileLink> blobFile_;
  bool indexRecreated_ = false;
  std::optional<TTextIndexParams> keptTextIndexParams_;
  uint32_t keptTextIndexCount_ = 0;
  int indexWriteBackHolds_ = 0;
  TRecordsBitmap lockedRecords_;
  TRecordsBitmap editLockedRecords_;
  TRecordsBitmap deferredUnlocks_;
  bool queryLocked_ = false;
  bool readLocked_ = false;
  bool writeLocked_ = false;
  uint16_t readLockIndexByte_ = 0;
  uint16_t readLockBlobByte_ = 0;
  uint16_t queryLockIndexByte_ = 0;
  uint16_t queryLockBlobByte_ = 0;
  bool transactionLocked_ = false;
  // Statements holding the write lock, and when it was last taken for
  // them.
  uint32_t writeHolds_ = 0;
  uint32_t readHolds_ = 0;
  bool readHoldOver_ = false;
  std::chrono::steady_clock::time_point readLockedAt_{};
  std::chrono::steady_clock::time_point writeLockedAt_{};
  // Record locks of the transaction's span (records 1 to recordSpan_) and
  // the count of those taken one by one, with the count at which a span is
  // tried next.
  uint32_t recordSpan_ = 0;
  uint32_t recordLocksTaken_ = 0;
  uint32_t nextSpanAttempt_ = 0;
  // Statements holding the span from the first record lock.
  uint32_t spanFirstHolds_ = 0;
  bool inTransaction_ = false;
  bool keptOpen_ = false;
  bool reopenedSpare_ = false;
  // The read lock Open holds for its caller (TakeOpenReadHold).
  bool openHeld_ = false;
  bool changed_ = false;
  mutable TStorageSessionSettings settings_;
};
