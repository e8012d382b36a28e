// Minimal versions of methods that belong to the cursor's navigation,
// filter and BLOB code, enough for a cursor to open, close and stay in step
// with other writers until those capabilities are in place: index selection,
// the range bounds and the position before the first record.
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

void TDataCursor::UpdateRangeAndFilter() {
  if (!navigator_) return;
  CalcRangeBounds();
  if (filtered_ || IsRecordNumberOrder()) {
    BuildFilterBitmaps();
    CountFilteredRecords();
  }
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
