// The cursor's read and write brackets, its record lock, and its requests to
// write out or drop the table's buffers.
//
// Other sessions and processes write the same files. Each bracket takes one
// of the table's locks (DataTableLocks.cpp); when taking it shows that a
// file's change counter moved, or the counters this cursor saved differ
// from the table's, the cursor brings itself up to date before it goes on:
// range bounds and filter bitmaps recomputed, and back to the record it was
// on (or the nearest following one when that is gone).
//
// An exclusive cursor, or one whose files can only be read, takes no lock
// at all: nobody else can write the table.
#include <exception>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/Record.h"

namespace {

// A cursor that takes no locks: exclusive (a clone joining an exclusive
// cursor's table is not: its source writes) or on files nobody can write.
bool TakesNoLocks(const TDataCursor& cursor) {
  return (cursor.Exclusive() && !cursor.ShareExclusive()) || cursor.NoLocking();
}

}  // namespace

bool TDataCursor::ResyncIfChanged(bool lockSawChange, const uint8_t* bookmark) {
  if (!lockSawChange && !TableChanged()) return false;
  SaveChangeCounts();
  // Another writer may have changed the definitions too.
  keyByteRanges_.clear();
  heldModifyPlan_ = {};
  UpdateRangeAndFilter();
  // Back to the remembered record, or the nearest following one when it is
  // gone, with the BOF or EOF state the cursor had.
  SetToBookmark(bookmark, true, true);
  return true;
}

bool TDataCursor::BeginRead() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return false;
  // Every cache miss comes through here, and nearly always nothing changed:
  // the bookmark is taken only when the cursor must go back to it. Taking
  // the lock empties only the table's caches, never the cursor's own copy
  // of its leaf or its record number, so the bookmark is still where the
  // cursor stood before.
  const bool lockSawChange = dataTable_->ReadLock();
  // Inside its own write the cursor was brought up to date when the write
  // began and holds the write lock since: counters that moved are its own
  // write's, not yet saved (they are at the write's flush). Going back to a
  // bookmark in the middle of the write (a page missing from the cache
  // while a key goes in) would leave the write's pages behind.
  if (writeDepth_ > 0) return false;
  if (!lockSawChange && !TableChanged()) return false;
  TBookmark bookmark{};
  GetBookmark(bookmark.data());
  return ResyncIfChanged(true, bookmark.data());
}

void TDataCursor::EndRead() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->EndReadBracket();
}

void TDataCursor::BeginWrite() {
  SettleResultKeys();
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) {
    ++writeDepth_;
    return;
  }
  // Held already (a statement's hold), or not needed in a transaction:
  // nothing to take, and nobody else can have written since.
  if ((dataTable_->WriteLocked() || dataTable_->WritesWaitForCommit()) && !LocalTableChanged()) {
    ++writeDepth_;
    return;
  }
  TBookmark bookmark{};
  GetBookmark(bookmark.data());
  ResyncIfChanged(dataTable_->WriteLock(), bookmark.data());
  ++writeDepth_;
}

void TDataCursor::EndWrite() {
  if (writeDepth_ > 0) --writeDepth_;
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->EndWriteBracket();
}

void TDataCursor::HoldWriteLock() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->HoldWriteLock();
}

void TDataCursor::ReleaseWriteHold() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->ReleaseWriteHold();
}

bool TDataCursor::HoldRecordSpanFirst(uint32_t records) {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return false;
  return dataTable_->HoldRecordSpanFirst(records);
}

void TDataCursor::ReleaseRecordSpanFirst() {
  // Only a hold taken ends: the hold's answer decided the call.
  if (isOpen_ && dataTable_) dataTable_->ReleaseRecordSpanFirst();
}

void TDataCursor::HoldReadLock() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->HoldReadLock();
}

void TDataCursor::ReleaseReadHold() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->ReleaseReadHold();
}

void TDataCursor::LockForQuery() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  TBookmark bookmark{};
  GetBookmark(bookmark.data());
  ResyncIfChanged(dataTable_->LockForQuery(), bookmark.data());
}

void TDataCursor::UnlockForQuery() {
  if (!isOpen_ || IsRemote() || TakesNoLocks(*this)) return;
  dataTable_->UnlockForQuery();
}

void TDataCursor::LockRecord(uint32_t recordNumber) {
  if (!isOpen_ || TakesNoLocks(*this)) return;
  const bool remote = IsRemote();
  if (!remote && recordNumber == 0 && recordObject_) recordNumber = recordObject_->RecordNumber();
  // Another cursor of this table object (or this one) edits the record: the
  // file lock would not keep it out, as the lock belongs to the table.
  if (recordNumber != 0 && dataTable_->IsRecordEditLocked(recordNumber)) RaiseCursorError(ZEFTAR_RECLOCKFAILED);
  const bool changed = dataTable_->LockRecord(recordNumber);
  dataTable_->SetRecordEditLocked(recordNumber);
  lockedRecordNumber_ = recordNumber;
  // So that RecordObject holds the record as it is now. As in BeginRead,
  // the bookmark is taken only when the cursor must go back to it: taking
  // the lock empties the table's caches, never the cursor's own copy of its
  // leaf or its record number, so it is still where the cursor stood.
  if (!remote && (changed || TableChanged())) {
    TBookmark bookmark{};
    GetBookmark(bookmark.data());
    ResyncIfChanged(true, bookmark.data());
  }
}

void TDataCursor::WriteUnlockRecord(uint32_t recordNumber, bool localOnly) {
  if (!isOpen_ || TakesNoLocks(*this)) return;
  if (IsRemote()) {
    if (recordNumber == 0) recordNumber = currentRecordNumber_;
    if (!localOnly) RemoteWriteUnlockRecord(recordNumber);
  } else if (recordNumber == 0 && recordObject_) {
    recordNumber = recordObject_->RecordNumber();
  }
  // The table object holds the locks of all its cursors: without this
  // check one cursor would release the record another cursor is editing.
  // A table held exclusively or without locking records none, yet a clone
  // joining it still brackets its edits: only the edit mark tells there.
  const bool tableLocksRecords = !dataTable_->Exclusive() && !dataTable_->NoLocking();
  if (recordNumber != 0 && ((tableLocksRecords && !dataTable_->IsRecordLocked(recordNumber)) ||
                            (dataTable_->IsRecordEditLocked(recordNumber) && recordNumber != lockedRecordNumber_)))
    RaiseCursorError(ZEFTAR_UNLOCKFAILED);
  dataTable_->UnlockRecord(recordNumber);
  dataTable_->ClearRecordEditLocked(recordNumber);
  lockedRecordNumber_ = 0;
}

void TDataCursor::FlushBuffers(bool force, bool trim, bool dataHeader, bool indexHeader, bool blobHeader) {
  if (!isOpen_) return;
  if (IsRemote()) return RemoteFlushBuffers(force, trim, dataHeader, indexHeader, blobHeader);
  // What a forced flush writes is the whole table.
  if (force) SettleResultKeys();
  if (!exclusive_ || force) {
    dataTable_->FlushBuffers(trim, dataHeader, false, blobHeader, indexHeader);
  } else {
    // Written at the next forced flush or at close.
    if (dataHeader) dataTable_->DataFile().SetHeaderModified();
    if (indexHeader) dataTable_->IndexFile().SetHeaderModified();
    if (blobHeader && GetBlobFile()) dataTable_->BlobFile().SetHeaderModified();
  }
  // The cursor's own writes are no change by others.
  SaveLocalChangeCounts();
}

void TDataCursor::FlushOSBuffers() {
  if (!isOpen_) return;
  if (IsRemote()) return RemoteFlushOSBuffers();
  dataTable_->FlushOSBuffers();
}

void TDataCursor::DiscardBuffers(bool trim, bool rereadHeaders) {
  if (!isOpen_ || IsRemote()) return;
  dataTable_->DiscardBuffers(trim, rereadHeaders);
}

bool TDataCursor::InTransaction() const { return dataTable_ && dataTable_->IsInTransaction(); }
