// Minimal versions of methods that belong to the cursor's navigation,
// filter and BLOB code, enough for a cursor to open, close and stay in step
// with other writers until those capabilities are in place: index selection,
// the range bounds, the record-number order's bitmap of active records, the
// position before the first record, and freeing filters.
// Whoever adds the full method removes its version here.
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Record.h"

namespace {

// Sets a flag for the life of the holder.
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagGuard() { flag_ = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void TDataCursor::SetIndexNumber(uint8_t indexNumber) {
  if (IsRemote()) RaiseRemoteUnavailable();
  // An internal primary index has no keys: its order is the records'.
  if (indexNumber == IndexNumber::Primary && dataTable_->IsPrimaryIndexInternal())
    indexNumber = IndexNumber::RecordOrder;
  indexManager_->SetIndexNumber(indexNumber);
  UpdateFilteredState();
}

void TDataCursor::BuildDeletedIndex() { indexManager_->BuildDeletedIndex(); }

void TDataCursor::CalcRangeBounds() {
  TFlagGuard running(calculatingRange_);
  navigator_->CalcRangeBounds();
}

void TDataCursor::UpdateFilteredState() {
  filtered_ = IsRecordNumberOrder() || !filters_.empty();
  if (navigator_) navigator_->SetFiltered(filtered_);
}

void TDataCursor::BuildFilterBitmaps() {
  if (!resultBitmap_ || buildingFilters_) return;
  TFlagGuard building(buildingFilters_);
  // A scan restarts when a read finds another writer's change.
  for (int restarts = 0;; CountRestart(restarts)) {
    const uint32_t count = GetPhysicalRecordCount();
    resultBitmap_->SetSize(int32_t(count));
    resultBitmap_->ClearAll();
    bool restarted = false;
    for (uint32_t r = 1; r <= count && !restarted; ++r) {
      TRecord* record = nullptr;
      if (!GetRecord(r, true, true, record)) {
        restarted = true;
        break;
      }
      if (!record->IsDeleted()) resultBitmap_->SetBit(int32_t(r));
      ReleaseRecord(record);
    }
    if (!restarted) {
      filteredRecordCount_ = uint32_t(resultBitmap_->CountSet());
      return;
    }
  }
}

void TDataCursor::UpdateFilterForRecord(uint32_t record, const uint8_t* buffer) {
  if (!resultBitmap_) return;
  if (int32_t(record) > resultBitmap_->RecordCount()) resultBitmap_->SetSize(int32_t(GetPhysicalRecordCount()));
  if (buffer[RecordSlot::Status] == RecordSlot::Active)
    resultBitmap_->SetBit(int32_t(record));
  else
    resultBitmap_->ClearBit(int32_t(record));
  filteredRecordCount_ = uint32_t(resultBitmap_->CountSet());
}

void TDataCursor::RemoveRecordFromFilter(uint32_t record) {
  if (!resultBitmap_) return;
  resultBitmap_->ClearBit(int32_t(record));
  filteredRecordCount_ = uint32_t(resultBitmap_->CountSet());
}

void TDataCursor::UpdateRangeAndFilter() {
  if (!navigator_) return;
  CalcRangeBounds();
  if (filtered_ || IsRecordNumberOrder()) BuildFilterBitmaps();
}

void TDataCursor::ResyncPosition() {
  if (navigator_ && !IsRecordNumberOrder()) navigator_->ResyncPosition();
}

void TDataCursor::SetToBegin() {
  keyPosition_ = 0;
  currentRecordNumber_ = 0;
  if (!IsRecordNumberOrder()) {
    navigator_->GotoFirstEntry();
    if (navigator_->HasEntry()) navigator_->SetBof(true);
    navigator_->SetEof(false);
  } else {
    navigator_->SetBof(true);
    navigator_->SetEof(false);
  }
}

void TDataCursor::FreeAllFilters() { filters_.clear(); }

void TDataCursor::GetBookmark(uint8_t* bookmark) const {
  if (IsRecordNumberOrder()) {
    StoreU32(bookmark, currentRecordNumber_);
    return;
  }
  const uint16_t length = position_->GetKeyLength();
  const uint8_t* entry = navigator_->GetCurrentEntry();
  if (entry)
    std::memcpy(bookmark, entry, length);
  else
    std::memset(bookmark, 0, length);
}

bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool keepState, bool noCheck) {
  if (IsRecordNumberOrder()) {
    currentRecordNumber_ = LoadU32(bookmark);
    return true;
  }
  const bool found = navigator_->SearchKey(bookmark, true, keepState);
  return keepState || found;
}

uint16_t TDataCursor::SetToCursor(TDataCursor& other) {
  if (IsRecordNumberOrder()) {
    currentRecordNumber_ = other.currentRecordNumber_;
    keyPosition_ = other.keyPosition_;
  } else {
    const uint8_t* entry = other.navigator_->GetCurrentEntry();
    if (!entry) {
      navigator_->ClearPosition();
      return ZEFTAR_RECNOTFOUND;
    }
    if (!navigator_->SearchKey(entry, false, false)) return ZEFTAR_RECNOTFOUND;
  }
  navigator_->SetBof(other.navigator_->Bof());
  navigator_->SetEof(other.navigator_->Eof());
  return 0;
}

void TDataCursor::SetIndexName(const std::string& name) { indexManager_->SetIndexName(name); }

void TDataCursor::CopyFiltersTo(TDataCursor& target) const {}
