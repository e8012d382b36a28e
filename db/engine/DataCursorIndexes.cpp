// The cursor's index methods: key search, ranges and Find, key insertion and
// deletion, and the management of the table's indexes. The work is done by
// the storage objects the cursor owns (TIndexPosition, TIndexNavigator,
// TIndexTree, TIndexManager); what the cursor adds is its read view, the
// record-number order (index 255, which those objects leave to the cursor),
// the record it reads after every move, and the filter's state.
//
// A table whose primary index is the internal one keeps no keys in index 0:
// choosing index 0 there means record-number order.
#include <algorithm>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"

// ---- Search and Find -------------------------------------------------------------

bool TDataCursor::SearchKey(const uint8_t* key, bool nearest, bool keepState) {
  if (IsRecordNumberOrder()) return false;
  if (GetRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  return navigator_->SearchKey(key, nearest, keepState);
}

const uint8_t* TDataCursor::GetCurrentEntry() const { return navigator_ ? navigator_->GetCurrentEntry() : nullptr; }

bool TDataCursor::NextIndexEntry() { return navigator_->NextIndexEntry(); }
bool TDataCursor::PriorIndexEntry() { return navigator_->PriorIndexEntry(); }
bool TDataCursor::NextIndexEntryInRange() { return navigator_->NextIndexEntryInRange(); }
bool TDataCursor::PriorIndexEntryInRange() { return navigator_->PriorIndexEntryInRange(); }
bool TDataCursor::NextFilteredEntry() { return navigator_->NextFilteredEntry(); }
bool TDataCursor::PriorFilteredEntry() { return navigator_->PriorFilteredEntry(); }
bool TDataCursor::NextFilteredEntryInRange() { return navigator_->NextFilteredEntryInRange(); }
bool TDataCursor::PriorFilteredEntryInRange() { return navigator_->PriorFilteredEntryInRange(); }

bool TDataCursor::Find(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest, uint8_t partialLength,
                       uint8_t* recordBuffer) {
  if (IsRecordNumberOrder()) return false;
  if (IsRemote()) return RemoteFind(keyGiven, source, fieldCount, nearest, partialLength, recordBuffer);
  if (!source) return false;
  return CursorReadView::Run(*this, [&] {
    const bool found = GetRecordCount() > 0 && navigator_->Find(keyGiven, source, fieldCount, nearest, partialLength);
    if (GetRecordCount() == 0) ClearPosition();
    FetchCurrentRecord(true);
    CopyRecordObject(recordBuffer);
    return found;
  });
}

// ---- Ranges ----------------------------------------------------------------------

void TDataCursor::SetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount, const uint8_t* endSource,
                           int32_t endFieldCount) {
  if (IsRecordNumberOrder()) return;
  if (IsRemote()) return RemoteSetRange(keyGiven, startSource, startFieldCount, endSource, endFieldCount);
  CursorReadView::Run(*this, [&] {
    navigator_->SetRangeKeys(keyGiven, startSource, startFieldCount, endSource, endFieldCount);
    UpdateRangeAndFilter();
    ResyncPosition();
  });
}

void TDataCursor::ResetRange() {
  if (IsRecordNumberOrder()) return;
  if (IsRemote()) return RemoteResetRange();
  CursorReadView::Run(*this, [&] {
    navigator_->ClearRange();
    UpdateRangeAndFilter();
    ResyncPosition();
  });
}

void TDataCursor::SetRangeStartKey(const uint8_t* key) { navigator_->SetRangeStartKey(key); }
void TDataCursor::SetRangeEndKey(const uint8_t* key) { navigator_->SetRangeEndKey(key); }
void TDataCursor::ActivateRange() { navigator_->ActivateRange(); }
void TDataCursor::ClearRange() { navigator_->ClearRange(); }
bool TDataCursor::RangeActive() const { return navigator_ && navigator_->RangeActive(); }
const uint8_t* TDataCursor::RangeStartKey() const { return navigator_->RangeStartKey(); }
const uint8_t* TDataCursor::RangeEndKey() const { return navigator_->RangeEndKey(); }
uint32_t TDataCursor::RangeFirstPosition() const {
  return navigator_ ? uint32_t(std::max(0, navigator_->RangeFirst())) : 0;
}
uint32_t TDataCursor::RangeLastPosition() const {
  return navigator_ ? uint32_t(std::max(0, navigator_->RangeLast())) : 0;
}

void TDataCursor::CalcRangeBounds() {
  if (!navigator_) return;
  // Filter builds that a page read's resynchronisation may start wait for
  // the bounds; a nested call leaves the flag to the outer one.
  const bool outer = !calculatingRange_;
  calculatingRange_ = true;
  try {
    navigator_->CalcRangeBounds();
  } catch (...) {
    if (outer) calculatingRange_ = false;
    throw;
  }
  if (outer) calculatingRange_ = false;
}

void TDataCursor::UpdateRangeAndFilter() {
  if (!navigator_) return;
  CalcRangeBounds();
  if (filtered_ || IsRecordNumberOrder()) {
    // A statement refreshes its source before every run: bitmaps still owed
    // stay owed, for the records the table has now.
    // Only on a crack, which StepOnInRecordOrder does not step from.
    if (openBitmapRecords_ != 0 && (navigator_->Bof() || navigator_->Eof()) && OweBitmapsAgain()) return;
    BuildFilterBitmaps();
    CountFilteredRecords();
  }
}

void TDataCursor::UpdateAfterRecordChange(uint32_t record, const uint8_t* buffer) {
  if (!navigator_) return;
  CalcRangeBounds();
  if (filtered_ || IsRecordNumberOrder()) {
    UpdateFilterForRecord(record, buffer);
    CountFilteredRecords();
  }
}

void TDataCursor::UpdateAfterRecordDelete(uint32_t record) {
  if (!navigator_) return;
  CalcRangeBounds();
  if (filtered_ || IsRecordNumberOrder()) {
    RemoveRecordFromFilter(record);
    CountFilteredRecords();
  }
}

void TDataCursor::PadKeyLow(uint8_t* key, int length) const { navigator_->PadKeyLow(key, length); }
void TDataCursor::PadKeyHigh(uint8_t* key, int length) const { navigator_->PadKeyHigh(key, length); }

// ---- Keys ------------------------------------------------------------------------

void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key) { position_->BuildKey(record, key); }
void TDataCursor::BuildDeletedKey(const uint8_t* record, uint8_t* key) const {
  position_->BuildDeletedKey(record, key);
}
int TDataCursor::CompareKeys(const uint8_t* a, const uint8_t* b, int length) const {
  return position_->CompareKeys(a, b, length);
}
void TDataCursor::InsertKey(const uint8_t* key, uint32_t record) { tree_->InsertKey(key, record); }
void TDataCursor::DeleteKey(const uint8_t* key) { tree_->DeleteKey(key); }
void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t record) {
  tree_->ReplaceKey(oldKey, newKey, record);
}
bool TDataCursor::IsDuplicateKey(const uint8_t* key) { return tree_->IsDuplicateKey(key); }
bool TDataCursor::KeyExists(const uint8_t* key) { return tree_->KeyExists(key); }
bool TDataCursor::KeyExistsForRecord(const uint8_t* key, uint32_t record) {
  return tree_->KeyExistsForRecord(key, record);
}
void TDataCursor::RaiseKeyViolation() const { tree_->RaiseKeyViolation(); }

// ---- The current index -----------------------------------------------------------

uint8_t TDataCursor::EffectiveIndexNumber(uint8_t indexNumber) const {
  if (indexNumber == IndexNumber::Primary && dataTable_->IsPrimaryIndexInternal()) return IndexNumber::RecordOrder;
  return indexNumber;
}

const std::string& TDataCursor::GetIndexName() const {
  static const std::string none;
  return position_ ? position_->IndexName() : none;
}

uint8_t TDataCursor::GetIndexNumber() const { return position_ ? position_->CurrentIndex() : IndexNumber::RecordOrder; }

void TDataCursor::SetIndexNumber(uint8_t indexNumber) {
  if (IsRemote()) RaiseRemoteUnavailable();
  SettleResultKeys();
  // The index's own moves leave the crack owed bitmaps count on.
  SettleOpenBitmaps();
  indexManager_->SetIndexNumber(EffectiveIndexNumber(indexNumber));
  // Only record-number order changes the filtered state here: the filter
  // builders make the system indexes current for a moment.
  if (IsRecordNumberOrder()) {
    filtered_ = true;
    navigator_->SetFiltered(true);
  }
}

void TDataCursor::SwitchIndex(uint8_t indexNumber) {
  if (IsRemote()) RaiseRemoteUnavailable();
  const uint8_t n = EffectiveIndexNumber(indexNumber);
  if (n == GetIndexNumber()) return;
  CursorReadView::Run(*this, [&] { SwitchTo(n); });
}

void TDataCursor::SwitchIndexUnpositioned(uint8_t indexNumber) {
  if (IsRemote()) RaiseRemoteUnavailable();
  const uint8_t n = EffectiveIndexNumber(indexNumber);
  if (n == GetIndexNumber()) return;
  CursorReadView::Run(*this, [&] { SwitchTo(n, false); });
}

void TDataCursor::SetIndexName(const std::string& name) {
  if (IsRemote()) return RemoteSetIndexName(name);
  const int found = indexManager_->IndexNumberOf(name);
  if (found < 0) RaiseCursorError(ZEFTAR_INVALIDINDEXNAME, "", name);
  const uint8_t n = EffectiveIndexNumber(uint8_t(found));
  if (n == GetIndexNumber()) return;
  CursorReadView::Run(*this, [&] { SwitchTo(n); });
}

// The cursor's record is found again in the new order (resync): ResyncPosition
// reads it from the record the cursor read last.
void TDataCursor::SwitchTo(uint8_t indexNumber, bool resync) {
  // Walked in an index's order, the result needs its keys whole.
  SettleResultKeys();
  navigator_->ClearRange();
  indexManager_->SetIndexNumber(indexNumber);
  UpdateFilteredState();
  UpdateRangeAndFilter();
  if (resync) return ResyncPosition();
  ClearPosition();
}

void TDataCursor::LoadIndexDefinition() { position_->LoadIndexDefinition(); }

void TDataCursor::FreeIndexFieldDescriptors() {
  if (position_) position_->FreeIndexFieldDescriptors();
}

// ---- Index management ------------------------------------------------------------

int TDataCursor::AddSecondaryIndex(const TIndexDescriptor& definition, bool flag) {
  if (IsRemote()) return RemoteAddSecondaryIndex(definition, flag);
  SettleResultKeys();
  const int index = indexManager_->AddSecondaryIndex(definition);
  SetToBegin();
  return index;
}

void TDataCursor::BuildDeletedIndex() {
  if (IsRemote()) RaiseRemoteUnavailable();
  SettleResultKeys();
  indexManager_->BuildDeletedIndex();
}

void TDataCursor::DeleteIndex(const std::string& name, bool remove) {
  if (IsRemote()) return RemoteDeleteIndex(name, remove);
  SettleResultKeys();
  indexManager_->DeleteIndex(name, remove);
  // Deleting the primary index leaves the table with the internal one.
  indexManager_->SetIndexNumber(EffectiveIndexNumber(IndexNumber::Primary));
  UpdateFilteredState();
  UpdateRangeAndFilter();
  SetToBegin();
}

void TDataCursor::DropIndex(int index, bool remove) {
  if (IsRemote()) RaiseRemoteUnavailable();
  SettleResultKeys();
  indexManager_->DropIndex(index, remove);
}

void TDataCursor::FreeIndexPages(uint32_t pageNumber) { indexManager_->FreeIndexPages(pageNumber); }

uint8_t TDataCursor::GetIndexCount() const { return uint8_t(IndexFile().GetIndexCount()); }

bool TDataCursor::IndexExists(const std::string& name) const { return IndexFile().IndexExists(name); }

void TDataCursor::SetIndexDescriptor(int index, const TIndexDescriptor& definition) {
  indexManager_->SetIndexDescriptor(index, definition);
}

void TDataCursor::UpdateIndexDescriptor(int index, const TIndexDescriptor& definition) {
  indexManager_->UpdateIndexDescriptor(index, definition);
}

uint32_t TDataCursor::GetTableRecordCount() const { return IndexFile().GetRecordCount(); }
void TDataCursor::SetTableRecordCount(uint32_t count) { IndexFile().SetRecordCount(count); }
void TDataCursor::IncTableRecordCount() { IndexFile().IncRecordCount(); }
void TDataCursor::DecTableRecordCount() { IndexFile().DecRecordCount(); }

// ---- Errors for the components ---------------------------------------------------

void TDataCursor::CheckError(uint16_t code, const std::string& text) const {
  if (code != ZEFTAR_NONE) RaiseEngineError(code, "", "", GetDatabaseName(), tableName_, "", "", text);
}

void TDataCursor::CheckFieldError(uint16_t code, const std::string& fieldName) const {
  if (code != ZEFTAR_NONE) RaiseCursorError(code, fieldName);
}
