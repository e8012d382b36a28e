// The thin services the cursor offers over its table's files, each one call
// to the file that owns the thing, and the record-buffer accessors.
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/storage/BlobFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Page.h"
#include "db/storage/Record.h"

namespace {

// A BLOB field's reference in a record: its null byte, the first block and
// the BLOB id.
constexpr uint32_t kBlobIdOffset = 1 + 4;

}  // namespace

// The cursor keeps no index file of its own: this goes through the attached table object, so
// dataTable_ must be set before any service here that uses it.
TIndexFile& TDataCursor::IndexFile() const { return dataTable_->IndexFile().File(); }

// ---- Index pages of the current index ----------------------------------------

TPage* TDataCursor::AllocatePage() { return position_->AllocatePage(); }

void TDataCursor::DeallocatePage(TPage* page) { position_->DeallocatePage(page); }

// Hands changed back to the caller, which must restart its own read when it is set;
// GetDataRootPage below does that retry itself.
bool TDataCursor::GetRootPage(TPage*& page, bool& changed) { return position_->GetRootPage(page, changed); }

// A false answer means that taking the read view met another writer's change, so the caller has to
// begin its whole walk again rather than go on from this page.
bool TDataCursor::GetPage(uint32_t pageNumber, bool free, TPage*& page) {
  return position_->GetPage(pageNumber, free, page);
}

// Serves as the step of the retry loops in GetDataRootPage and GetBlock. The count is raised
// before the test, so a loop starting at 0 makes at most MaxRestarts attempts: with a limit of 3,
// the third failed attempt raises the lock timeout.
void TDataCursor::CountRestart(int& restarts) const {
  if (++restarts >= TStorageCursor::MaxRestarts) RaiseCursorError(ZEFTAR_LOCKTIMEOUT);
}

bool TDataCursor::GetDataRootPage(TPage*& page) {
  // A change by another writer drops the cache under the read: ask again.
  bool changed = true;
  bool found = false;
  // The loop has no condition of its own: it ends with an unchanged read or with the error from
  // CountRestart.
  for (int restarts = 0;; CountRestart(restarts)) {
    found = position_->GetDataRootPage(page, changed);
    // A result read while changed was set is thrown away, found and page included. False therefore
    // means that the index has no data page, not that the read was disturbed.
    if (!changed) return found;
  }
}

void TDataCursor::SetRootPageNumber(uint32_t page) { position_->SetRootPageNumber(page); }

// The number is recorded for whichever index the position has selected, so the right index must be
// current before the call.
void TDataCursor::SetDataRootPageNumber(uint32_t page) {
  IndexFile().SetDataRootPageNumber(position_->CurrentIndex(), page);
}

// Null is accepted, so a caller can release a page it may never have obtained.
void TDataCursor::ReleasePage(TPage* page) {
  if (page) position_->ReleasePage(page);
}

std::unique_ptr<TPage> TDataCursor::NewPageObject() { return IndexFile().NewPageObject(); }

void TDataCursor::DisposePageObject(std::unique_ptr<TPage>& page) { IndexFile().DisposePageObject(page); }

// ---- Records ---------------------------------------------------------------------

std::unique_ptr<TRecord> TDataCursor::NewRecordObject() { return dataTable_->DataFile().File().NewRecordObject(); }

void TDataCursor::DisposeRecordObject(std::unique_ptr<TRecord>& record) {
  dataTable_->DataFile().File().DisposeRecordObject(record);
}

bool TDataCursor::GetRecord(uint32_t recordNumber, bool readAhead, bool forward, TRecord*& record) {
  return dataTable_->DataFile().File().GetRecord(this, recordNumber, readAhead, true, forward, record);
}

void TDataCursor::ReleaseRecord(TRecord* record) { dataTable_->DataFile().File().ReleaseRecord(record); }

uint32_t TDataCursor::GetNextFreeRecord() { return dataTable_->DataFile().File().GetNextFreeRecord(); }

bool TDataCursor::AllocateRecord(TRecord*& record) {
  // On failure record is not touched here, since there may be no object to size.
  if (!dataTable_->DataFile().File().AllocateRecord(this, record)) return false;
  record->SetRecordSize(recordBufferSize_);
  return true;
}

void TDataCursor::DeallocateRecord(TRecord* record) { dataTable_->DataFile().File().DeallocateRecord(record); }

uint32_t TDataCursor::NextAutoIncValue() { return dataTable_->DataFile().File().NextAutoIncValue(); }

void TDataCursor::SetLastAutoIncValue(uint32_t value) { dataTable_->DataFile().File().SetLastAutoIncValue(value); }

uint32_t TDataCursor::NextBlobID() { return dataTable_->DataFile().File().NextBlobID(); }

uint32_t TDataCursor::GetPhysicalRecordCount() { return dataTable_->DataFile().GetPhysicalRecordCount(); }

// Returns without sorting or raising an error when the table does not qualify, so a caller cannot
// tell from the call alone that the order is unchanged.
void TDataCursor::SortRecords(uint16_t fieldCount, const TFieldDescriptor* const* fields, bool caseInsensitive,
                              bool removeDuplicates, void* callbackData, bool grouping, TSortCallback groupCallback,
                              bool useGroupEnd, TSortCallback groupEndCallback, bool useGroupFilter,
                              TSortCallback groupFilterCallback, int32_t maxRecords) {
  CheckExclusive();
  // Waiting result keys refer to record slots, so they are settled before the sort can move
  // records.
  SettleResultKeys();
  // Only a table whose records are in no index can be rewritten in place.
  if (IndexFile().GetIndexCount() != 0 || !dataTable_->IsPrimaryIndexInternal()) return;
  dataTable_->DataFile().File().SortRecords(fieldCount, fields, caseInsensitive, removeDuplicates, callbackData,
                                            grouping, groupCallback, useGroupEnd, groupEndCallback, useGroupFilter,
                                            groupFilterCallback, maxRecords);
}

// ---- BLOB blocks -----------------------------------------------------------------

TBlock* TDataCursor::AllocateBlock() {
  TBlobFile* file = GetBlobFile();
  if (!file) RaiseCursorError(ZEFTAR_NOTABLOB);
  return file->AllocateBlock(this);
}

// The loop body is empty because the read is the condition and CountRestart the step; the block is
// returned only after a read that succeeded.
TBlock* TDataCursor::GetBlock(uint32_t blockNumber) {
  TBlobFile* file = GetBlobFile();
  if (!file) RaiseCursorError(ZEFTAR_NOTABLOB);
  TBlock* block = nullptr;
  // A read that found the table changed has resynchronised the cursor; the
  // block is read again from the new state.
  for (int restarts = 0; !file->GetBlock(this, blockNumber, block, 1, false); CountRestart(restarts)) {
  }
  return block;
}

void TDataCursor::ReleaseBlock(TBlock* block) {
  // Without a BLOB file there is nothing to give back, so this passes quietly where AllocateBlock
  // and GetBlock raise an error.
  if (TBlobFile* file = GetBlobFile()) file->ReleaseBlock(block);
}

uint32_t TDataCursor::GetBlockCount() {
  TBlobFile* file = GetBlobFile();
  return file ? file->GetBlockCount() : 0;
}

// ---- Record-buffer accessors -----------------------------------------------------

uint32_t TDataCursor::GetBufferRecordNumber(const uint8_t* buffer) { return LoadU32(buffer + RecordSlot::Link); }

uint32_t TDataCursor::GetRecordAutoIncValue(const uint8_t* buffer) { return LoadU32(buffer + RecordSlot::AutoInc); }

void TDataCursor::SetRecordAutoIncValue(uint8_t* buffer, uint32_t value) {
  StoreU32(buffer + RecordSlot::AutoInc, value);
}

// The descriptor comes from the data file or from the cursor's own fields, and the two may place a
// field differently, so the choice must match the buffer's layout. For a field at offset 20, the
// null byte is at 20, the first block at 21 to 24 and the id at 25 to 28.
uint32_t TDataCursor::GetBlobID(uint16_t field, const uint8_t* buffer, bool useTableDescriptor) {
  TFieldDescriptor f;
  if (useTableDescriptor)
    dataTable_->DataFile().File().GetFieldDescriptor(field, f);
  else
    f = Field(field);
  return LoadU32(buffer + f.RecordOffset() + kBlobIdOffset);
}

void TDataCursor::SetBlobID(uint16_t field, uint8_t* buffer, uint32_t id, bool useTableDescriptor) {
  TFieldDescriptor f;
  if (useTableDescriptor)
    dataTable_->DataFile().File().GetFieldDescriptor(field, f);
  else
    f = Field(field);
  // Only the id's four bytes change; the null byte and first block before it stay as they were.
  StoreU32(buffer + f.RecordOffset() + kBlobIdOffset, id);
}
