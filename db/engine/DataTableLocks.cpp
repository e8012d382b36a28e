// The lock operations of the shared table object.
//
// Readers and writers of a table meet on byte-range locks of its files:
//
//   .DAT  write mutex   the byte at 0xFFFFFFFF; serialises writers
//   .DAT  record lock   the byte at 0xFFFFFFFE - record number
//   .IDX  write lock    the 65,536 bytes ending at 0xFFFFFFFE
//   .BLB  write lock    the same range of the BLOB file
//   .IDX  read lock     one byte of that range, picked at random
//   .BLB  read lock     likewise
//
// A reader holds one byte of the range and a writer needs all of it, so a
// writer waits for every reader and readers wait for a writer. Locks are
// always taken in the order mutex, .IDX, .BLB and released in reverse. A
// lock that fails part-way gives back what it took before it raises: a
// stray mutex or range would stop every writer of the table, in every
// program, until this one ended.
//
// No file lock is taken on a table opened exclusively or one nobody can
// write (NoLocking); a remote table's record locks live only in the
// bitmaps, the server holds the real ones.
//
// A transaction keeps every record lock it takes until it ends, and the
// kernel walks all of a file's locks on every lock call: a transaction
// changing many records one lock byte each would pay for each change in
// proportion to the changes before it. So once a transaction has taken the
// session's LockEscalationCount record locks of a table one by one, the
// next takes the lock bytes of every record of the table as one lock (a
// span over the bytes it holds already), widened as the transaction
// appends. Another program sees each of those records locked, as it would
// a record the transaction changed: its record lock is refused, its reads
// go on. The span comes off with the transaction's record locks; a record
// still locked for an edit then stays locked on its own.
//
// A statement that knows it will lock more records than that (an UPDATE or
// DELETE whose WHERE leaves more rows) holds the span from its
// first record lock and from the first of each commit interval: the count's
// single locks before it were each a system call, and each a longer walk of
// the kernel's list than the one before.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"

void TDataTable::SizeBitmap(TRecordsBitmap& bitmap) const {
  const int64_t records = int64_t(dataFile_->GetPhysicalRecordCount()) + 1;
  if (records > bitmap.RecordCount()) bitmap.SetSize(int32_t(std::min<int64_t>(records, INT32_MAX)));
}

namespace {

// Record numbers are 32-bit on the files but the bitmaps count to 2^31 - 1;
// anything larger reads as absent.
bool InBitmapRange(uint32_t recordNumber) { return recordNumber <= uint32_t(INT32_MAX); }

void GrowTo(TRecordsBitmap& bitmap, uint32_t recordNumber) {
  if (InBitmapRange(recordNumber) && int32_t(recordNumber) > bitmap.RecordCount())
    bitmap.SetSize(int32_t(recordNumber));
}

std::atomic<bool> gRecordSpanFirst{true};
std::atomic<bool> gHeadersUnderReadLock{true};

}  // namespace

// ---- Record bookkeeping ----------------------------------------------------

bool TDataTable::IsRecordLocked(uint32_t recordNumber) {
  SizeBitmap(lockedRecords_);
  return InBitmapRange(recordNumber) && lockedRecords_.IsSet(int32_t(recordNumber));
}

void TDataTable::SetRecordLocked(uint32_t recordNumber) {
  SizeBitmap(lockedRecords_);
  GrowTo(lockedRecords_, recordNumber);
  GrowTo(deferredUnlocks_, recordNumber);
  if (!InBitmapRange(recordNumber)) return;
  lockedRecords_.SetBit(int32_t(recordNumber));
  deferredUnlocks_.ClearBit(int32_t(recordNumber));
}

void TDataTable::ClearRecordLocked(uint32_t recordNumber) {
  if (InBitmapRange(recordNumber)) lockedRecords_.ClearBit(int32_t(recordNumber));
}

bool TDataTable::IsRecordEditLocked(uint32_t recordNumber) {
  SizeBitmap(editLockedRecords_);
  return InBitmapRange(recordNumber) && editLockedRecords_.IsSet(int32_t(recordNumber));
}

void TDataTable::SetRecordEditLocked(uint32_t recordNumber) {
  SizeBitmap(editLockedRecords_);
  GrowTo(editLockedRecords_, recordNumber);
  if (InBitmapRange(recordNumber)) editLockedRecords_.SetBit(int32_t(recordNumber));
}

void TDataTable::ClearRecordEditLocked(uint32_t recordNumber) {
  if (InBitmapRange(recordNumber)) editLockedRecords_.ClearBit(int32_t(recordNumber));
}

// ---- Record locks ----------------------------------------------------------

void TDataTable::SizeWriteMarks(uint32_t recordNumber) {
  SizeBitmap(lockedRecords_);
  GrowTo(lockedRecords_, recordNumber);
  SizeBitmap(editLockedRecords_);
  GrowTo(editLockedRecords_, recordNumber);
  SizeBitmap(deferredUnlocks_);
  GrowTo(deferredUnlocks_, recordNumber);
}

bool TDataTable::LockRecordWrittenInTransaction(uint32_t recordNumber) {
  const bool changed = LockRecord(recordNumber);
  // Inside the transaction this only marks the lock for release at its end.
  UnlockRecord(recordNumber);
  return changed;
}

bool TDataTable::LockRecord(uint32_t recordNumber) {
  if (exclusive_ || noLocking_) return false;
  if (recordNumber == 0) RaiseTableError(ZEFTAR_RECLOCKFAILED);
  // Inside a transaction a record stays locked until the transaction ends.
  if (transactionLocked_ && IsRecordLocked(recordNumber)) return false;
  bool changed = false;
  if (!IsRemote()) {
    const TDataSession& session = *Session();
    if (!session.StrictChangeDetection()) changed = ReadLock();
    if (!CoverBySpan(recordNumber)) {
      int retries = 0;
      while (!dataFile_->LockRecord(recordNumber)) {
        // Nobody may wait for a record while holding the table's read lock:
        // the holder of the record may need the write lock to let it go.
        ReadUnlock();
        if (++retries > session.LockRetryCount()) RaiseTableError(ZEFTAR_RECLOCKFAILED);
        std::this_thread::sleep_for(std::chrono::milliseconds(session.LockWaitTime()));
        if (!changed) changed = ReadLock();
      }
      if (transactionLocked_) ++recordLocksTaken_;
    }
  }
  SetRecordLocked(recordNumber);
  // A read lock taken above stays held; the caller's next ReadUnlock
  // releases it.
  return changed;
}

void TDataTable::UnlockRecord(uint32_t recordNumber) {
  if (exclusive_ || noLocking_) return;
  if (recordNumber == 0) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  if (transactionLocked_) {
    SizeBitmap(deferredUnlocks_);
    GrowTo(deferredUnlocks_, recordNumber);
    if (InBitmapRange(recordNumber)) deferredUnlocks_.SetBit(int32_t(recordNumber));
    return;
  }
  if (!IsRecordLocked(recordNumber)) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  // A span outlives its transaction only when releasing it failed; the
  // record comes out of it first, the others stay locked.
  if (recordSpan_ != 0 && recordNumber <= recordSpan_)
    DropRecordSpan(TSpanRelease::None);
  if (!IsRemote() && !dataFile_->UnlockRecord(recordNumber)) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  ClearRecordLocked(recordNumber);
}

void TDataTable::UnlockRecords(bool onlyDeferred) {
  const bool oneByOne = transactionLocked_ || exclusive_ || noLocking_ || IsRemote();
  // The span goes first, without a list of the records under it: a large
  // transaction holds millions, and a list of them all at its end would
  // cost memory in proportion to its size.
  uint32_t span = 0;
  if (!oneByOne && recordSpan_ != 0) {
    span = recordSpan_;
    DropRecordSpan(onlyDeferred ? TSpanRelease::Deferred : TSpanRelease::All);
  }
  // The records locked one by one: those past a span's end (its own kept
  // ones, below it, stay locked).
  std::vector<uint32_t> records;
  int32_t recNo = int32_t(std::min<uint32_t>(span, INT32_MAX)), counter = 0;
  while (lockedRecords_.FindNext(recNo, 1, counter)) {
    if (!onlyDeferred || deferredUnlocks_.IsSet(recNo)) records.push_back(uint32_t(recNo));
  }
  if (oneByOne) {
    for (uint32_t r : records) UnlockRecord(r);
  } else {
    if (onlyDeferred) deferredUnlocks_.ClearAll();
    // A transaction's record locks come off together: their file locks in
    // one go rather than one call each.
    const std::vector<uint32_t> left = dataFile_->UnlockRecords(records);
    for (uint32_t r : records)
      if (!std::binary_search(left.begin(), left.end(), r, std::greater<uint32_t>())) ClearRecordLocked(r);
    if (!left.empty()) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  }
  // Every unlock asked for during the transaction is done.
  if (onlyDeferred) deferredUnlocks_.ClearAll();
}

void TDataTable::UseRecordSpanFirst(bool on) { gRecordSpanFirst.store(on, std::memory_order_relaxed); }

bool TDataTable::HoldRecordSpanFirst(uint32_t records) {
  if (exclusive_ || noLocking_ || IsRemote() || !gRecordSpanFirst.load(std::memory_order_relaxed)) return false;
  const uint32_t count = Session()->LockEscalationCount();
  // The count's own locks go one by one even then: the span comes with the
  // lock after them.
  if (count == 0 || records <= count) return false;
  ++spanFirstHolds_;
  return true;
}

void TDataTable::ReleaseRecordSpanFirst() {
  if (spanFirstHolds_ > 0) --spanFirstHolds_;
}

bool TDataTable::CoverBySpan(uint32_t recordNumber) {
  if (!transactionLocked_) return false;
  if (recordNumber <= recordSpan_) return true;
  if (recordSpan_ == 0) {
    const uint32_t count = Session()->LockEscalationCount();
    // A span refused before waits for as many single locks again, held
    // from the first or not.
    const uint32_t due = spanFirstHolds_ > 0 ? 0 : count;
    if (count == 0 || recordLocksTaken_ < std::max(due, nextSpanAttempt_)) return false;
  }
  // Every record of the table and the one asked for, with room for the
  // records the transaction goes on to append, so that a long run of
  // appends widens the span now and then rather than once a record.
  const uint64_t want = std::max<uint64_t>(recordNumber, dataFile_->GetPhysicalRecordCount());
  const uint32_t last = uint32_t(std::min<uint64_t>(want + want / 8 + 64, DataFileLimits::MaxRecords));
  if (recordNumber > last) return false;
  const uint32_t span = recordSpan_;
  const bool taken = dataFile_->File().LockRecordSpan(last, [&](uint32_t first, uint32_t final) {
    if (first == final) return InBitmapRange(first) && lockedRecords_.IsSet(int32_t(first));
    return span != 0 && first == 1 && final == span;
  });
  if (!taken) {
    // Another holder of a record lock among them (another program editing
    // a record): one by one until as many again were taken.
    if (span == 0) nextSpanAttempt_ = recordLocksTaken_ + Session()->LockEscalationCount();
    return false;
  }
  recordSpan_ = last;
  // A span held from the first lock stands for the count's single locks:
  // after a commit that keeps the transaction going, its next record lock
  // takes the span again, held or not, as after the count's own.
  if (span == 0) recordLocksTaken_ = std::max(recordLocksTaken_, Session()->LockEscalationCount());
  return true;
}

void TDataTable::DropRecordSpan(TSpanRelease release) {
  const int32_t last = int32_t(std::min<uint32_t>(recordSpan_, INT32_MAX));
  // Only the records that stay locked are listed (an edit's lock that
  // outlives the transaction: few); the released ones are cleared once the
  // file lock is gone. Both passes go a word of the bitmaps at a time: a
  // commit interval locks thousands of records, and a test of each record
  // cost more than the rest of the commit's unlock.
  const TRecordsBitmap* deferred = release == TSpanRelease::Deferred ? &deferredUnlocks_ : nullptr;
  std::vector<uint32_t> kept;
  if (release != TSpanRelease::All)
    lockedRecords_.ForEachSetNotIn(deferred, 1, last, [&](int32_t r) {
      kept.push_back(uint32_t(r));
      return true;
    });
  if (!dataFile_->File().UnlockRecordSpan(recordSpan_, kept)) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  if (release != TSpanRelease::None) lockedRecords_.ClearRange(1, last, deferred);
  // The next span's walks start from the records still locked, not from
  // every word this one's records ever touched.
  lockedRecords_.TrimSpan();
  recordSpan_ = 0;
}

// ---- Read locks ------------------------------------------------------------

bool TDataTable::TakeReadLock(bool& held, uint16_t& indexByte, uint16_t& blobByte) {
  if (queryLocked_ || readLocked_ || writeLocked_ || transactionLocked_ || exclusive_ || noLocking_ ||
      IsRemote())
    return false;
  if (!indexFile_->LockReadByte(indexByte)) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  if (BlobFileInUse() && !blobFile_->LockReadByte(blobByte)) {
    indexFile_->UnlockReadByte(indexByte);
    indexByte = 0;
    RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  }
  held = true;
  return DetectChanges();
}

void TDataTable::DropReadLock(bool& held, uint16_t& indexByte, uint16_t& blobByte) {
  if (!held) return;
  if (BlobFileInUse() && !blobFile_->UnlockReadByte(blobByte)) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  if (!indexFile_->UnlockReadByte(indexByte)) RaiseTableError(ZEFTAR_UNLOCKFAILED);
  held = false;
}

bool TDataTable::ReadLock() {
  const bool wasLocked = readLocked_;
  const bool changed = TakeReadLock(readLocked_, readLockIndexByte_, readLockBlobByte_);
  if (readLocked_ && !wasLocked && readHolds_ > 0) readLockedAt_ = std::chrono::steady_clock::now();
  return changed;
}

void TDataTable::EndReadBracket() {
  if (readHolds_ > 0 && !readHoldOver_ && readLocked_) {
    constexpr auto kLongestHold = std::chrono::milliseconds(100);
    if (std::chrono::steady_clock::now() - readLockedAt_ < kLongestHold) return;
    // From here on each bracket takes and releases the lock itself: a
    // writer waiting for the lock gets its turn between two reads.
    readHoldOver_ = true;
  }
  ReadUnlock();
}

void TDataTable::ReadHeadersUnderReadLock(bool on) { gHeadersUnderReadLock.store(on, std::memory_order_relaxed); }

bool TDataTable::HeadersUnderReadLock() { return gHeadersUnderReadLock.load(std::memory_order_relaxed); }

void TDataTable::HoldReadLockForOpen() {
  // Nothing is read yet: there is no header to compare the counters with.
  if (readLocked_ || queryLocked_ || writeLocked_ || transactionLocked_ || exclusive_ || noLocking_) return;
  if (!indexFile_->LockReadByte(readLockIndexByte_)) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  readLocked_ = true;
  ++readHolds_;
  readHoldOver_ = false;
  readLockedAt_ = std::chrono::steady_clock::now();
  openHeld_ = true;
}

void TDataTable::ReleaseReadHold() {
  if (readHolds_ == 0) return;
  if (--readHolds_ > 0) return;
  readHoldOver_ = false;
  ReadUnlock();
}

void TDataTable::ReadUnlock() { DropReadLock(readLocked_, readLockIndexByte_, readLockBlobByte_); }

bool TDataTable::LockForQuery() {
  return TakeReadLock(queryLocked_, queryLockIndexByte_, queryLockBlobByte_);
}

void TDataTable::UnlockForQuery() { DropReadLock(queryLocked_, queryLockIndexByte_, queryLockBlobByte_); }

// ---- Write lock and transaction lock ---------------------------------------

bool TDataTable::WriteLock() {
  if (writeLocked_ || exclusive_ || noLocking_ || IsRemote()) return false;
  // A read hold's lock would stand in the write range's way.
  if (readHolds_ > 0 && readLocked_) ReadUnlock();
  // Inside a transaction the mutex is held already, for the whole of it.
  const bool takeMutex = !transactionLocked_;
  if (takeMutex && !dataFile_->LockWriteMutex()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  if (!indexFile_->LockWriteRange()) {
    if (takeMutex) dataFile_->UnlockWriteMutex();
    RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  }
  if (BlobFileInUse() && !blobFile_->LockWriteRange()) {
    indexFile_->UnlockWriteRange();
    if (takeMutex) dataFile_->UnlockWriteMutex();
    RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  }
  writeLocked_ = true;
  if (writeHolds_ > 0) writeLockedAt_ = std::chrono::steady_clock::now();
  return transactionLocked_ ? false : DetectChanges();
}

void TDataTable::EndWriteBracket() {
  // No lock to let go (WriteUnlock would find none): a statement in a
  // transaction, whose writes wait for the commit, ends every record here.
  if (!writeLocked_) return;
  if (writeHolds_ == 0) {
    WriteUnlock();
    return;
  }
  constexpr auto kLongestHold = std::chrono::milliseconds(100);
  constexpr auto kReadersTurn = std::chrono::milliseconds(4);
  if (std::chrono::steady_clock::now() - writeLockedAt_ < kLongestHold) return;
  WriteUnlock();
  std::this_thread::sleep_for(kReadersTurn);
}

void TDataTable::ReleaseWriteHold() {
  if (writeHolds_ == 0) return;
  if (--writeHolds_ == 0) WriteUnlock();
}

void TDataTable::WriteUnlock() {
  if (!writeLocked_) return;
  if (BlobFileInUse() && !blobFile_->UnlockWriteRange()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  if (!indexFile_->UnlockWriteRange()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  if (!transactionLocked_ && !dataFile_->UnlockWriteMutex()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  writeLocked_ = false;
}

void TDataTable::TransactionLock() {
  if (transactionLocked_ || noLocking_) return;
  const bool fileLock = !IsRemote() && !exclusive_;
  if (fileLock && !dataFile_->LockWriteMutex()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  transactionLocked_ = true;
  if (fileLock) DetectChanges();
}

void TDataTable::TransactionUnlock() {
  if (!transactionLocked_) return;
  if (!IsRemote() && !exclusive_ && !dataFile_->UnlockWriteMutex()) RaiseTableError(ZEFTAR_LOCKTIMEOUT);
  transactionLocked_ = false;
  // Only the transaction's end starts the count afresh: a commit that
  // keeps the transaction going releases the span with the record locks
  // but keeps the count, so that its next record lock takes the span again.
  recordLocksTaken_ = 0;
  nextSpanAttempt_ = 0;
  if (!exclusive_) UnlockRecords(true);
}
