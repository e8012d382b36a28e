// Where a cursor stands and how it moves: to the beginning or the end, by a
// number of records, to the n-th record, to a bookmark, to another cursor's
// record, within the key range and the filter.
//
// Two orders:
// - index order (index 0 to 30): the navigator keeps the current entry (a
//   private copy of its leaf page), its key position (rank among all keys of
//   the index) and the range;
// - record-number order (index 255, or the internal primary index): the
//   cursor keeps the record number and its rank among the visible records,
//   the set bits of ResultBitmap (the active records less those the filters
//   reject).
// In both, BOF and EOF (kept by the navigator) are cracks before the first
// and after the last visible record, with the position resting on that
// record; both set means there is no current record.
//
// Running off an end or having no record is answered by a result code,
// never raised. Every operation a caller starts runs in the cursor's read
// view (CursorReadView.h). A read that finds the table changed by another
// program resynchronises the cursor and starts its pass again, a bounded
// number of times (TStorageCursor::MaxRestarts).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Record.h"

namespace {

int32_t ClampToInt32(uint32_t n) { return int32_t(std::min<uint32_t>(n, INT32_MAX)); }

// A step that raises is a step no more.
struct TStepEnd {
  bool& stepping;
  ~TStepEnd() { stepping = false; }
};

}  // namespace

// ---- Position state --------------------------------------------------------------

bool TDataCursor::AtBOF() const { return !navigator_ || navigator_->Bof(); }

bool TDataCursor::AtEOF() const { return !navigator_ || navigator_->Eof(); }

void TDataCursor::SetCracks(bool bof, bool eof) {
  navigator_->SetBof(bof);
  navigator_->SetEof(eof);
}

uint32_t TDataCursor::GetKeyPosition() const {
  if (IsRemote() || IsRecordNumberOrder()) return keyPosition_;
  if (!navigator_) return 0;
  if (navigator_->PositionPending()) const_cast<TDataCursor*>(this)->CountKeyPosition();
  return uint32_t(std::max(0, navigator_->KeyPosition()));
}

// A lookup by key does not count its rank; the first question about it
// does, reading the branches above the entry. Inside an operation that holds
// the table's read lock the count reads under that lock: a read view of its
// own would let the lock go when it ends, under the operation's feet.
void TDataCursor::CountKeyPosition() {
  if (dataTable_ && dataTable_->ReadLocked()) return navigator_->CountPosition();
  CursorReadView::Run(*this, [&] { navigator_->CountPosition(); });
}

uint32_t TDataCursor::GetCurrentRecordNumber() const {
  if (IsRemote()) return currentRecordNumber_;
  return LocalCurrentRecordNumber(IsRecordNumberOrder());
}

uint32_t TDataCursor::LocalCurrentRecordNumber(bool recordOrder) const {
  if (!navigator_ || LocalRecordCount(recordOrder) == 0) return 0;
  if (recordOrder) return currentRecordNumber_;
  return navigator_->GetCurrentRecordNumber();
}

uint32_t TDataCursor::GetRecordCount() const {
  if (IsRemote()) return remoteRecordCount_;
  return LocalRecordCount(IsRecordNumberOrder());
}

uint32_t TDataCursor::LocalRecordCount(bool recordOrder) const {
  if (!navigator_) return 0;
  if (filtered_) return filteredRecordCount_;
  if (recordOrder) return GetTableRecordCount();
  return uint32_t(std::max(0, navigator_->GetRecordCount()));
}

uint32_t TDataCursor::GetRecordPosition() const {
  if (IsRemote() || IsRecordNumberOrder()) return keyPosition_;
  if (!navigator_) return 0;
  if (navigator_->PositionPending()) const_cast<TDataCursor*>(this)->CountKeyPosition();
  return uint32_t(std::max(0, navigator_->GetRecordPosition()));
}

uint16_t TDataCursor::GetKeyLength() const { return position_ ? position_->GetKeyLength() : 0; }

void TDataCursor::ClearPosition() {
  if (navigator_) navigator_->ClearPosition();
  keyPosition_ = 0;
  currentRecordNumber_ = 0;
}

// ---- Moves -----------------------------------------------------------------------

void TDataCursor::GotoFirstEntry() {
  SettleOpenBitmaps();
  if (GetRecordCount() == 0) return ClearPosition();
  if (!IsRecordNumberOrder()) return navigator_->GotoFirstEntry();
  int32_t record = 0, rank = 0;
  if (!resultBitmap_->FindNext(record, 1, rank)) return ClearPosition();
  SetCracks(false, false);
  currentRecordNumber_ = uint32_t(record);
  keyPosition_ = uint32_t(rank);
}

void TDataCursor::GotoLastEntry() {
  SettleOpenBitmaps();
  if (GetRecordCount() == 0) return ClearPosition();
  if (!IsRecordNumberOrder()) return navigator_->GotoLastEntry();
  // Counting down from one past the last, the last visible record gets the
  // rank equal to the number of visible records.
  int32_t rank = ClampToInt32(GetRecordCount()) + 1;
  int32_t record = ClampToInt32(GetPhysicalRecordCount()) + 1;
  if (!resultBitmap_->FindPrior(record, 1, rank)) return ClearPosition();
  SetCracks(false, false);
  currentRecordNumber_ = uint32_t(record);
  keyPosition_ = uint32_t(rank);
}

bool TDataCursor::SkipEntries(int32_t n) {
  if (n == 0) return true;
  const bool recordOrder = IsRecordNumberOrder();
  if ((IsRemote() ? remoteRecordCount_ : LocalRecordCount(recordOrder)) == 0) {
    ClearPosition();
    return false;
  }
  if (!recordOrder) return navigator_->SkipEntries(n);
  return SkipVisibleRecords(n);
}

// The same crack rules as the navigator's steps: from BOF the first forward
// step lands on the record the cursor rests on, and a skip past an end stops
// on the last record reached with that end's flag set.
bool TDataCursor::SkipVisibleRecords(int32_t n) {
  SettleOpenBitmaps();
  const bool forward = n > 0;
  const bool bof = AtBOF(), eof = AtEOF();
  if (bof && eof) return false;
  if (forward ? eof : bof) return false;
  int64_t steps = forward ? int64_t(n) : -int64_t(n);
  int32_t record = ClampToInt32(currentRecordNumber_), rank = ClampToInt32(keyPosition_);
  if (n == 1 && !bof) {
    // A walk's every step: the next set bit, found within its word.
    if (const int32_t next = resultBitmap_->NextSet(record)) {
      currentRecordNumber_ = uint32_t(next);
      keyPosition_ = uint32_t(rank + 1);
      SetCracks(false, false);
      return true;
    }
  }
  if ((forward ? bof : eof) && resultBitmap_->IsSet(record)) --steps;
  bool complete = true;
  if (steps > 0) {
    const int32_t count = int32_t(std::min<int64_t>(steps, INT32_MAX));
    complete = forward ? resultBitmap_->FindNext(record, count, rank) : resultBitmap_->FindPrior(record, count, rank);
  }
  currentRecordNumber_ = uint32_t(record);
  keyPosition_ = uint32_t(rank);
  if (complete)
    SetCracks(false, false);
  else
    SetCracks(!forward, forward);
  // The record it rested on went away and nothing lies beyond it.
  if (!resultBitmap_->IsSet(record)) MakeRecordVisible();
  return complete;
}

void TDataCursor::GotoKeyPosition(int32_t n) {
  SettleOpenBitmaps();
  if (GetRecordCount() == 0) return ClearPosition();
  if (!IsRecordNumberOrder()) return navigator_->GotoKeyPosition(n);
  if (n < 1) {
    GotoFirstEntry();
    if (GetCurrentRecordNumber() != 0) SetCracks(true, false);
    return;
  }
  int32_t record = 0, rank = 0;
  const bool found = resultBitmap_->FindNext(record, n, rank);
  if (record == 0) return ClearPosition();
  currentRecordNumber_ = uint32_t(record);
  keyPosition_ = uint32_t(rank);
  SetCracks(false, !found);
}

void TDataCursor::GotoPhysicalRecord(int32_t recordNumber) {
  if (!IsRecordNumberOrder() || recordNumber == 0) return;
  SetCracks(false, false);
  currentRecordNumber_ = recordNumber < 0 ? 1 : std::min(uint32_t(recordNumber), GetPhysicalRecordCount());
  MakeRecordVisible();
}

void TDataCursor::ResyncBitmapPosition() {
  SettleOpenBitmaps();
  if (GetRecordCount() == 0) return ClearPosition();
  const int32_t wanted = ClampToInt32(currentRecordNumber_);
  if (wanted >= 1 && resultBitmap_->IsSet(wanted)) return;
  int32_t record = std::max(wanted, 0), rank = 0;
  if (!resultBitmap_->FindNext(record, 1, rank)) {
    record = wanted;
    if (!resultBitmap_->FindPrior(record, 1, rank)) return ClearPosition();
  }
  currentRecordNumber_ = uint32_t(record);
}

void TDataCursor::MakeRecordVisible() {
  SettleOpenBitmaps();
  ResyncBitmapPosition();
  if (currentRecordNumber_ != 0)
    keyPosition_ = uint32_t(resultBitmap_->CountSetBefore(ClampToInt32(currentRecordNumber_))) + 1;
}

void TDataCursor::ResyncPosition() {
  if (IsRemote()) RaiseRemoteUnavailable();
  if (!navigator_) return;
  if (IsRecordNumberOrder())
    ResyncRecordOrder();
  else
    navigator_->ResyncPosition();
  FetchCurrentRecord(true);
}

// A crack stays a crack (before the first or after the last visible record,
// whichever that is now); on a record the cursor goes back to the record it
// read last, or the nearest visible one when that is gone.
void TDataCursor::ResyncRecordOrder() {
  const bool bof = AtBOF(), eof = AtEOF();
  if (CurrentRecord()) currentRecordNumber_ = recordObject_->RecordNumber();
  if (bof || eof) {
    if (bof)
      GotoFirstEntry();
    else
      GotoLastEntry();
    if (currentRecordNumber_ != 0) SetCracks(bof, !bof);
    return;
  }
  MakeRecordVisible();
}

// ---- The record under the cursor -------------------------------------------------

uint32_t TDataCursor::FetchCurrentRecord(bool forward) {
  if (IsRemote() || !recordObject_) return 0;
  // Local (remote returned above): its order asked for once.
  return FetchLocalRecord(forward, IsRecordNumberOrder(), 0);
}

uint32_t TDataCursor::FetchLocalRecord(bool forward, bool recordOrder, uint32_t known) {
  const uint16_t size = recordBufferSize_;
  // A record of a size other than 0 has its buffer already.
  if (recordObject_->RecordSize() != size || size == 0) recordObject_->SetRecordSize(size);
  uint32_t r = 0;
  for (int restarts = 0;;) {
    // After a restart the cursor may stand elsewhere: asked again.
    r = known != 0 ? std::exchange(known, 0) : LocalCurrentRecordNumber(recordOrder);
    if (r == 0) {
      recordObject_->SetRecordNumber(0);
      recordObject_->Clear(false);
      break;
    }
    // An index entry naming a slot past the data file is a damaged index;
    // reading that slot would append a record.
    if (r > GetPhysicalRecordCount()) position_->RaiseError(ZEFTAR_INDEXCORRUPT);
    fetching_ = ReadsByBitmapNow();
    bool got = false;
    try {
      // Copied straight into the cursor's record: a record the cache does
      // not hold stays out of it (a scan would otherwise recycle a cache
      // slot for every record it passes).
      got = dataTable_->DataFile().File().CopyRecord(this, r, forward, *recordObject_);
    } catch (...) {
      fetching_ = false;
      throw;
    }
    fetching_ = false;
    if (got) break;
    // The read resynchronised the cursor, which may now stand elsewhere.
    if (++restarts >= TStorageCursor::MaxRestarts) RaiseCursorError(ZEFTAR_LOCKTIMEOUT);
  }
  if (hasCalculatedFields_) CalculateFields(recordObject_->GetBuffer());
  return r;
}

bool TDataCursor::PeeksInPlace() const {
  return !IsRemote() && recordObject_ && !hasCalculatedFields_ && recordBufferSize_ <= TableRecordSize();
}

const uint8_t* TDataCursor::PeekCurrentRecord(bool forward, bool inPlace, bool recordOrder, bool& fetched) {
  fetched = false;
  if (inPlace) {
    TDataFile& file = dataTable_->DataFile().File();
    for (int restarts = 0;;) {
      const uint32_t r = LocalCurrentRecordNumber(recordOrder);
      if (r == 0) break;
      if (r > file.GetPhysicalRecordCount()) position_->RaiseError(ZEFTAR_INDEXCORRUPT);
      // As FetchCurrentRecord reads: the same read-ahead by the result
      // bitmap, the same cache.
      fetching_ = ReadsByBitmapNow();
      const uint8_t* image = nullptr;
      try {
        image = file.PeekRecord(this, r, forward);
      } catch (...) {
        fetching_ = false;
        throw;
      }
      fetching_ = false;
      if (image) return image;
      if (++restarts >= TStorageCursor::MaxRestarts) RaiseCursorError(ZEFTAR_LOCKTIMEOUT);
    }
  }
  FetchCurrentRecord(forward);
  fetched = true;
  return recordObject_ ? recordObject_->GetBuffer() : nullptr;
}

bool TDataCursor::StepOnInRecordOrder() {
  // Every walk's step: bitmaps are owed only while the cursor stands on a
  // crack, from which this step does not go (the move that leaves it writes
  // them).
  if (!navigator_ || !resultBitmap_ || navigator_->Bof() || navigator_->Eof()) return false;
  const int32_t record = resultBitmap_->NextSet(ClampToInt32(currentRecordNumber_));
  if (record == 0) return false;
  // NoteStep and SkipEntries (1) as they end for a step onto the next
  // visible record; EndStep follows once the record is read.
  const bool onward = walkSteps_ > 0 && walkForward_ && walkRecord_ != 0 && walkRecord_ == currentRecordNumber_;
  walkSteps_ = onward ? std::min(walkSteps_ + 1, TStorageCursor::MaxUpcoming) : 1;
  walkForward_ = true;
  walkRecord_ = 0;
  stepping_ = true;
  currentRecordNumber_ = uint32_t(record);
  keyPosition_ = uint32_t(ClampToInt32(keyPosition_) + 1);
  return true;
}

namespace {
std::atomic<bool> gLeafStepShortCut{true};
}  // namespace

void TDataCursor::UseLeafStepShortCut(bool on) { gLeafStepShortCut.store(on, std::memory_order_relaxed); }

bool TDataCursor::StepOnInIndexOrder(uint32_t& record) {
  if (!navigator_ || !recordObject_ || !gLeafStepShortCut.load(std::memory_order_relaxed)) return false;
  // No records: SkipEntries clears the position, left to it.
  if (LocalRecordCount(false) == 0) return false;
  uint32_t from = 0;
  if (!navigator_->StepForwardOnLeaf(from, record)) return false;
  // NoteStep, with the record the cursor stood on.
  const bool onward = walkSteps_ > 0 && walkForward_ && walkRecord_ != 0 && walkRecord_ == from;
  walkSteps_ = onward ? std::min(walkSteps_ + 1, TStorageCursor::MaxUpcoming) : 1;
  walkForward_ = true;
  walkRecord_ = 0;
  stepping_ = true;
  return true;
}

void TDataCursor::CopyRecordObject(uint8_t* buffer) const {
  if (buffer) std::memcpy(buffer, recordObject_->GetBuffer(), recordBufferSize_);
}

void TDataCursor::ZeroRecordBuffer(uint8_t* buffer) const {
  if (buffer) std::memset(buffer, 0, recordBufferSize_);
}

uint32_t TDataCursor::GetReadAheadCount(uint32_t max, bool forward) {
  if (scanBitmap_) {
    // The scan's next records are the bitmap's next set bits.
    return uint32_t(scanBitmap_->SetRunFrom(scanRecord_, ClampToInt32(max), scanBitmap_->RecordCount(), forward));
  }
  if (!navigator_) return 1;
  if (IsRecordNumberOrder()) return GetBitmapReadAheadCount(max, forward);
  return navigator_->CountContiguousRecords(max, forward);
}

namespace {

// The slots from record to the last set bit reachable in that direction
// through gaps of at most the read-ahead gap, at most max: asked for every
// run a walk reads, so counted a word at a time.
uint32_t BitmapSpan(const TRecordsBitmap& bitmap, int32_t record, uint32_t max, bool forward) {
  return uint32_t(bitmap.ReachBeforeGap(record, ClampToInt32(max), bitmap.RecordCount(),
                                        int32_t(TStorageCursor::ReadAheadGap), forward));
}

// Leaves past its own a forward walk's read may take along (4 KB each:
// copies the navigator keeps until the walk steps onto them), and the steps
// a walk takes before its runs of records reach past its leaf (a grid's
// page keeps to its leaf).
constexpr uint32_t kLeavesAhead = 4;
constexpr uint32_t kStepsBeforeLeavesAhead = 32;

}  // namespace

uint32_t TDataCursor::GetReadAheadSpan(uint32_t max, bool forward) {
  SettleOpenBitmaps();
  if (scanBitmap_) return BitmapSpan(*scanBitmap_, scanRecord_, max, forward);
  if (!navigator_) return 1;
  if (IsRecordNumberOrder())
    return resultBitmap_ ? BitmapSpan(*resultBitmap_, ClampToInt32(currentRecordNumber_), max, forward) : 1;
  // A walk that has gone some way reads on into the next leaves (see
  // UpcomingRecords).
  const bool farWalk = stepping_ && forward && walkForward_ && walkSteps_ >= kStepsBeforeLeavesAhead;
  return navigator_->CountNearRecords(max, forward, farWalk ? kLeavesAhead : 0);
}

bool TDataCursor::ReadsByBitmapNow() const {
  // Asked at every read: owed bitmaps (never empty) are written by the
  // reads that follow them (VisitedRecords, MayVisit, VisitSpan), not here.
  return filtered_ && resultBitmap_ && (resultBitmap_->RecordCount() > 0 || openBitmapRecords_ != 0) &&
         !buildingFilters_ && !calculatingRange_;
}

bool TDataCursor::ReadsFollowBitmap() const {
  // Only a move of the cursor knows where it goes next: a filtered cursor
  // (or one in record-number order) visits only the set bits of its result
  // bitmap. Other reads (an index build, a verification) take every slot.
  // Settled when the move starts its read (FetchCurrentRecord): asked for
  // each slot of a run.
  return fetching_;
}

bool TDataCursor::MayVisit(uint32_t recordNumber) {
  if (!ReadsFollowBitmap()) return true;
  SettleOpenBitmaps();
  return resultBitmap_->IsSet(ClampToInt32(recordNumber));
}

const TRecordsBitmap* TDataCursor::VisitedRecords() {
  if (!ReadsFollowBitmap()) return nullptr;
  SettleOpenBitmaps();
  return resultBitmap_.get();
}

uint32_t TDataCursor::VisitSpan(uint32_t from, uint32_t visits, uint32_t maxSlots, bool forward) {
  if (maxSlots == 0) return 0;
  if (!ReadsFollowBitmap() || visits <= 1) return std::min(visits, maxSlots);
  SettleOpenBitmaps();
  const TRecordsBitmap& bitmap = *resultBitmap_;
  // The run holds `from` and reaches on until it holds `visits` records the
  // cursor visits, at most maxSlots slots and never past the bitmap's
  // records: counted a word at a time.
  const int64_t records = bitmap.RecordCount();
  int64_t reach = int64_t(maxSlots) - 1;
  if (forward)
    reach = std::min(reach, records - int64_t(from));
  else
    reach = int64_t(from) - 1 > records ? 0 : std::min(reach, int64_t(from) - 1);
  if (reach <= 0) return 1;
  const int32_t distance =
      bitmap.DistanceToNthSet(ClampToInt32(from), int32_t(std::min<uint32_t>(visits - 1, INT32_MAX)), int32_t(reach),
                              forward);
  return uint32_t(distance ? distance + 1 : reach + 1);
}

uint32_t TDataCursor::GetBitmapReadAheadCount(uint32_t max, bool forward) const {
  SettleOpenBitmaps();
  if (!resultBitmap_) return 1;
  // Onward bounded by the records, back by the buffer (bits past the
  // records read as they are).
  return uint32_t(resultBitmap_->SetRunFrom(ClampToInt32(currentRecordNumber_), ClampToInt32(max),
                                            forward ? resultBitmap_->RecordCount() : INT32_MAX, forward));
}

// ---- Operations callers start ----------------------------------------------------

void TDataCursor::SetToBegin() {
  if (IsRemote()) return RemoteSetToBegin();
  CursorReadView::Run(*this, [&] {
    GotoFirstEntry();
    SkipEntries(-1);
    FetchCurrentRecord(true);
  });
}

void TDataCursor::SetToEnd() {
  if (IsRemote()) return RemoteSetToEnd();
  CursorReadView::Run(*this, [&] {
    GotoLastEntry();
    SkipEntries(1);
    FetchCurrentRecord(false);
  });
}

bool TDataCursor::SetToRecNo(uint32_t n) {
  if (IsRemote()) return RemoteSetToRecNo(n);
  return CursorReadView::Run(*this, [&] {
    GotoKeyPosition(ClampToInt32(n));
    FetchCurrentRecord(true);
    return GetRecordPosition() == n;
  });
}

// Kept inline: both ways of GetNextRecord take it on every step, where a call
// of its own cost a walk about 23 instructions a row.
[[gnu::always_inline]] inline bool TDataCursor::StepOntoHeldRecord(uint8_t* buffer, bool recordOrder) {
  if (!recordOrder || !recordObject_ || hasCalculatedFields_ || !TDataFile::CopiesHeldRecords() ||
      !StepOnInRecordOrder())
    return false;
  TakeRecordSteppedOnto(buffer);
  return true;
}

// The rest of StepOntoHeldRecord, once StepOnInRecordOrder has stepped.
[[gnu::always_inline]] inline void TDataCursor::TakeRecordSteppedOnto(uint8_t* buffer) {
  TStepEnd stepEnd{stepping_};
  TDataFile& file = dataTable_->DataFile().File();
  uint32_t r = currentRecordNumber_;
  if (r <= file.GetPhysicalRecordCount()) {
    // FetchCurrentRecord's size, which it sets before every read (a
    // record of a size other than 0 has its buffer already).
    if (recordObject_->RecordSize() != recordBufferSize_ || recordBufferSize_ == 0)
      recordObject_->SetRecordSize(recordBufferSize_);
    if (!file.CopyHeldRecord(r, *recordObject_)) r = FetchCurrentRecord(true);
  } else {
    r = FetchCurrentRecord(true);
  }
  EndStep(r);
  CopyRecordObject(buffer);
}

// Both ways of stepping without a read view come here. Neither holds a
// read lock at the call, and the step itself reads nothing: a throw from it
// would leave no read to end, so it sits in the same try as the take, whose
// read (where the data file holds the record nowhere) may take the lock.
[[gnu::always_inline]] inline bool TDataCursor::StepOntoHeldRecordOutsideView(uint8_t* buffer) {
  try {
    if (!StepOnInRecordOrder()) return false;
    TakeRecordSteppedOnto(buffer);
  } catch (...) {
    try {
      EndRead();
    } catch (...) {
    }
    throw;
  }
  if (dataTable_->ReadLocked()) EndRead();
  return true;
}

uint16_t TDataCursor::GetNextOwnRecord(uint8_t* buffer, bool ownStep, bool countersCurrent) {
  if (!ownStep || !ownWalkKnown_) {
    // GetNextRecord's conditions for its step without a read view that
    // nothing but a callback can change; the exclusive cursor's way is left
    // to it.
    ownWalkKnown_ = ownStep;
    ownWalkTakesHeld_ = ownStep && isOpen_ && dataTable_ && position_ && !IsRemote() &&
                        !((exclusive_ && !shareExclusive_) || noLocking_) && recordObject_ && IsRecordNumberOrder() &&
                        WriteShortCuts() && !Session()->StrictChangeDetection() && !hasCalculatedFields_ &&
                        TDataFile::CopiesHeldRecords();
  }
  // The statement's own writes switch indexes and come back to the
  // cursor's: its order stays what it was at the walk's first own step.
  if (ownWalkTakesHeld_ && !dataTable_->ReadLocked() && (countersCurrent || !LocalTableChanged()) &&
      StepOntoHeldRecordOutsideView(buffer))
    return ZEFTAR_NONE;
  return GetNextRecord(buffer, countersCurrent);
}

uint16_t TDataCursor::GetNextRecord(uint8_t* buffer, bool countersCurrent) {
  if (IsRemote()) return RemoteGetNextRecord(buffer);
  // A cursor that takes no locks (a statement's private result, an
  // exclusive table) has nobody else writing under it: its read view would
  // look for no change and let go no lock. A step onto the next visible
  // record in record order goes without it, and takes the record straight
  // from the data file's cache or last read where they hold it.
  if (isOpen_ && ((exclusive_ && !shareExclusive_) || noLocking_) && StepOntoHeldRecord(buffer, IsRecordNumberOrder()))
    return ZEFTAR_NONE;
  // Nor does the read view where it would do nothing: no read lock held,
  // changes looked for by the counters alone and these where the cursor saw
  // them (or, as the caller vouches, where its own write left them: no look
  // then), its look finds nothing and its end lets go of no lock. The step
  // onto a record the data file holds then goes without it (a statement
  // changing the rows of a range, one step a row); a read the step makes
  // after all, and the lock that read may take, end as the view would end
  // them. A step it does not take (none held, or the walk's end) goes the
  // common way, without the look just made: the failed try changed nothing.
  // The order first: a walk by an index (a lookup's) asks nothing more.
  bool looked = false;
  if (isOpen_ && dataTable_ && !dataTable_->ReadLocked() && recordObject_ && IsRecordNumberOrder() &&
      WriteShortCuts() && !Session()->StrictChangeDetection() && (countersCurrent || !LocalTableChanged())) {
    if (!hasCalculatedFields_ && TDataFile::CopiesHeldRecords() && StepOntoHeldRecordOutsideView(buffer))
      return ZEFTAR_NONE;
    looked = true;
  }
  return CursorReadView::Run(*this, [&]() -> uint16_t {
    TStepEnd stepEnd{stepping_};
    const bool recordOrder = looked || IsRecordNumberOrder();
    // Once the read view has brought the cursor up to date, a step onto the
    // next visible record in record order is the step below, and the record
    // is where the data file's cache or its last read holds it: taken from
    // there as the read would take it (a statement changing the rows of a
    // range walks them so, under its write lock, one step a row). Any other
    // step, and a record neither holds, go the common way, which reads it.
    if (!looked && StepOntoHeldRecord(buffer, recordOrder)) return ZEFTAR_NONE;
    // A step onto the next entry of the same leaf in index order (most
    // steps of a walk by an index) reads no page and so cannot find the
    // table changed: the count and the record under the cursor are asked
    // once, where the general way below asks each three times.
    uint32_t next = 0;
    if (!recordOrder && StepOnInIndexOrder(next)) {
      EndStep(FetchLocalRecord(true, false, next));
      CopyRecordObject(buffer);
      return ZEFTAR_NONE;
    }
    NoteStep(true, recordOrder);
    if (AtBOF())
      GotoFirstEntry();
    else
      SkipEntries(1);
    if (AtEOF()) {
      ZeroRecordBuffer(buffer);
      return ZEFTAR_EOF;
    }
    EndStep(FetchCurrentRecord(true));
    CopyRecordObject(buffer);
    return ZEFTAR_NONE;
  }, !looked);
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteGetPriorRecord(buffer);
  return CursorReadView::Run(*this, [&]() -> uint16_t {
    TStepEnd stepEnd{stepping_};
    NoteStep(false, IsRecordNumberOrder());
    if (AtEOF())
      GotoLastEntry();
    else
      SkipEntries(-1);
    if (AtBOF()) {
      ZeroRecordBuffer(buffer);
      return ZEFTAR_BOF;
    }
    EndStep(FetchCurrentRecord(false));
    CopyRecordObject(buffer);
    return ZEFTAR_NONE;
  });
}

uint16_t TDataCursor::ReadRecordBlock(uint32_t& count, uint8_t* buffer) {
  if (IsRemote()) return RemoteReadRecordBlock(count, buffer);
  return CursorReadView::Run(*this, [&]() -> uint16_t {
    TStepEnd stepEnd{stepping_};
    uint16_t result = ZEFTAR_NONE;
    uint8_t* slot = buffer;
    uint32_t read = 0;
    const bool recordOrder = IsRecordNumberOrder();
    for (uint32_t i = 0; i < count; ++i) {
      NoteStep(true, recordOrder);
      if (AtBOF()) {
        GotoFirstEntry();
      } else if (!AtEOF()) {
        SkipEntries(1);
      }
      if (AtEOF()) {
        ZeroRecordBuffer(slot);
        result = ZEFTAR_EOF;
        break;
      }
      EndStep(FetchCurrentRecord(true));
      CopyRecordObject(slot);
      ++read;
      if (slot) slot += recordBufferSize_;
    }
    count = read;
    return result;
  });
}

TDataCursor::TMatchResult TDataCursor::GetNextMatchingRecord(uint8_t* buffer, const TRecordTest& test, uint32_t limit,
                                                             uint32_t& passedOver) {
  limit = std::max<uint32_t>(limit, 1);
  if (IsRemote() || !recordObject_) {
    for (uint32_t passed = 0;;) {
      if (GetNextRecord(buffer) != ZEFTAR_NONE) return TMatchResult::End;
      if (test(buffer)) return TMatchResult::Found;
      ++passedOver;
      if (++passed >= limit) return TMatchResult::Limit;
    }
  }
  return CursorReadView::Run(*this, [&]() -> TMatchResult {
    TStepEnd stepEnd{stepping_};
    // Neither changes while the cursor steps: a resynchronisation keeps the
    // index and the fields.
    const bool inPlace = PeeksInPlace();
    const bool recordOrder = IsRecordNumberOrder();
    TDataFile& file = dataTable_->DataFile().File();
    // FetchCurrentRecord's read-ahead by the result bitmap, as it stands
    // after the last resynchronisation.
    bool readsByBitmap = ReadsByBitmapNow();
    bool stale = false;  // the record object is not the record under the cursor
    for (uint32_t passed = 0;;) {
      // Each turn is a GetNextRecord's step, without its bracket: nothing
      // but this cursor's own reads runs in between, and a read from the
      // files checks for another program's change as it does there.
      const uint8_t* image = nullptr;
      bool fetched = false;
      // On the record stepped onto, read without a resynchronisation.
      bool direct = false;
      if (recordOrder && inPlace && StepOnInRecordOrder()) {
        // The record stepped onto, straight from the data file's cache or
        // its last read; a read that has to start again after another
        // program's change goes the common way.
        if (currentRecordNumber_ > file.GetPhysicalRecordCount()) position_->RaiseError(ZEFTAR_INDEXCORRUPT);
        fetching_ = readsByBitmap;
        try {
          image = file.PeekRecord(this, currentRecordNumber_, true);
        } catch (...) {
          fetching_ = false;
          throw;
        }
        fetching_ = false;
        direct = image != nullptr;
        if (!direct) {
          image = PeekCurrentRecord(true, inPlace, recordOrder, fetched);
          readsByBitmap = ReadsByBitmapNow();
        }
      } else {
        NoteStep(true, recordOrder);
        if (AtBOF())
          GotoFirstEntry();
        else
          SkipEntries(1);
        if (AtEOF()) {
          // As after the steps one by one: the record object holds the last
          // record stepped onto.
          if (stale) FetchCurrentRecord(true);
          ZeroRecordBuffer(buffer);
          return TMatchResult::End;
        }
        image = PeekCurrentRecord(true, inPlace, recordOrder, fetched);
        readsByBitmap = ReadsByBitmapNow();
      }
      if (test(image)) {
        // The record stepped onto is the one read: its number is the
        // cursor's now, as FetchCurrentRecord would answer.
        EndStep(fetched ? LocalCurrentRecordNumber(recordOrder) : FetchCurrentRecord(true));
        CopyRecordObject(buffer);
        return TMatchResult::Found;
      }
      stale = !fetched;
      // EndStep's bookkeeping.
      stepping_ = false;
      walkRecord_ = direct ? currentRecordNumber_ : LocalCurrentRecordNumber(recordOrder);
      ++passedOver;
      if (++passed >= limit) {
        if (stale) FetchCurrentRecord(true);
        return TMatchResult::Limit;
      }
    }
  });
}

void TDataCursor::NoteStep(bool forward, bool recordOrder) {
  const bool onward = walkSteps_ > 0 && walkForward_ == forward && walkRecord_ != 0 &&
                      walkRecord_ == LocalCurrentRecordNumber(recordOrder);
  walkSteps_ = onward ? std::min(walkSteps_ + 1, TStorageCursor::MaxUpcoming) : 1;
  walkForward_ = forward;
  walkRecord_ = 0;
  stepping_ = true;
}

void TDataCursor::EndStep(uint32_t record) {
  stepping_ = false;
  walkRecord_ = record;
}

uint32_t TDataCursor::UpcomingRecords(uint32_t max, bool forward, uint32_t* records) {
  // Only a step in index order: in record-number order the records follow
  // each other and the read-ahead takes them in runs.
  if (!stepping_ || scanBitmap_ || !navigator_ || IsRecordNumberOrder() || forward != walkForward_) return 0;
  constexpr uint32_t kFirstBatch = 8;
  const uint32_t want = std::min(max, std::max(walkSteps_, kFirstBatch));
  // Onward the batch reaches into the next leaves (copies the walk then steps
  // onto): a leaf's few records (a filter, short keys) would otherwise cost
  // a read lock, and the headers read under it, a leaf.
  return navigator_->UpcomingRecords(want, forward, records, forward ? kLeavesAhead : 0);
}

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer, bool lock) {
  if (IsRemote()) return RemoteGetCurRecord(buffer, lock);
  return CursorReadView::Run(*this, [&]() -> uint16_t {
    // No record, no lock: a lock taken here would outlive a call that
    // answers with a code.
    uint16_t result = ZEFTAR_NONE;
    if (AtBOF() && AtEOF())
      result = ZEFTAR_NOCURRREC;
    else if (AtBOF())
      result = ZEFTAR_BOF;
    else if (AtEOF())
      result = ZEFTAR_EOF;
    if (result != ZEFTAR_NONE) {
      ZeroRecordBuffer(buffer);
      return result;
    }
    // Proved under the record lock, the record object is the record as it
    // is now and the buffer holds its bytes already: no second read.
    if (lock && ProveRecordForEdit(buffer)) return ZEFTAR_NONE;
    FetchCurrentRecord(true);
    CopyRecordObject(buffer);
    return ZEFTAR_NONE;
  });
}

// The record the caller read must still be the record as it is now: under
// the pessimistic protocol it is locked first (which brings the cursor up to
// date), and released again when it changed. True when the record was
// locked and found equal to buffer.
bool TDataCursor::ProveRecordForEdit(const uint8_t* buffer) {
  if (Session()->LockProtocol() == lpPessimistic) {
    if (exclusive_) return false;
    const uint32_t locked = recordObject_->RecordNumber();
    LockRecord(0);
    if (!buffer) return false;
    if (!recordObject_->IsEqual(buffer)) {
      WriteUnlockRecord(locked, false);
      RaiseCursorError(ZEFTAR_KEYORRECDELETED);
    }
    return true;
  }
  if (buffer && !recordObject_->IsEqual(buffer)) RaiseCursorError(ZEFTAR_KEYORRECDELETED);
  return false;
}

// ---- Bookmarks and other cursors -------------------------------------------------

void TDataCursor::GetBookmark(uint8_t* bookmark) const {
  if (IsRemote()) return RemoteGetBookmark(bookmark);
  if (IsRecordNumberOrder()) {
    StoreU32(bookmark, currentRecordNumber_);
    return;
  }
  const size_t length = GetKeyLength();
  const uint8_t* key = navigator_ ? navigator_->GetCurrentEntry() : nullptr;
  if (key)
    std::memcpy(bookmark, key, length);
  else
    std::memset(bookmark, 0, length);
}

// With noCheck the call is a resynchronisation's return inside a read view
// another operation holds (a lock just taken): that operation ends the view,
// so neither CheckForChanges nor EndRead runs here.
bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool keepState, bool noCheck) {
  if (IsRemote()) return RemoteSetToBookmark(bookmark, keepState, noCheck);
  auto go = [&] {
    if (IsRecordNumberOrder()) {
      const bool bof = AtBOF(), eof = AtEOF();
      GotoPhysicalRecord(int32_t(LoadU32(bookmark)));
      if (keepState && (bof || eof)) {
        // As in index order: a crack stays before the first or after the
        // last visible record.
        if (bof)
          GotoFirstEntry();
        else
          GotoLastEntry();
        if (currentRecordNumber_ != 0) SetCracks(bof, !bof);
      }
    } else {
      SearchKey(bookmark, true, keepState);
    }
    FetchCurrentRecord(true);
    if (keepState) return true;
    std::vector<uint8_t> current(std::max<size_t>(GetKeyLength(), sizeof(uint32_t)));
    GetBookmark(current.data());
    return CompareBookmarks(bookmark, current.data()) == 0;
  };
  return noCheck ? go() : CursorReadView::Run(*this, go);
}

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (IsRecordNumberOrder()) {
    const int32_t x = int32_t(LoadU32(a)), y = int32_t(LoadU32(b));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return position_->CompareKeys(a, b, GetKeyLength());
}

uint16_t TDataCursor::SetToCursor(TDataCursor& other) {
  if (IsRemote()) return RemoteSetToCursor(other);
  return CursorReadView::Run(*this, [&]() -> uint16_t {
    uint16_t result = ZEFTAR_NONE;
    const uint32_t wanted = other.GetCurrentRecordNumber();
    if (wanted == 0) {
      result = ZEFTAR_RECNOTFOUND;
    } else if (IsRecordNumberOrder()) {
      GotoPhysicalRecord(ClampToInt32(wanted));
      if (currentRecordNumber_ != wanted) result = ZEFTAR_RECNOTFOUND;
    } else {
      std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
      BuildKey(other.recordObject_->GetBuffer(), key.data());
      if (!SearchKey(key.data(), false, false)) result = ZEFTAR_RECNOTFOUND;
    }
    FetchCurrentRecord(true);
    return result;
  });
}
