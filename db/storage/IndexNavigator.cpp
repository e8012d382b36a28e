#include "db/storage/IndexNavigator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "db/base/EngineErrors.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/base/RecordsBitmap.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"

namespace {

using TKeyBuffer = std::array<uint8_t, IndexFileLimits::MaxKeyLength>;

// Sets a flag for the life of the holder.
class TFlagHold {
 public:
  explicit TFlagHold(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagHold() { flag_ = false; }

 private:
  bool& flag_;
};

}  // namespace

TIndexNavigator::TIndexNavigator(TIndexPosition& position, TIndexNavigatorHost& host)
    : position_(position), host_(host) {
  ClearRange();
}

TIndexNavigator::~TIndexNavigator() = default;

bool TIndexNavigator::RecordOrder() const { return position_.IsRecordNumberOrder(); }

// --- Position state ---

bool TIndexNavigator::Valid(const TSpot& s) const {
  return s.page && s.entry >= 1 && s.entry <= s.page->EntryCount();
}

bool TIndexNavigator::HasEntry() const { return Valid(current_); }

const uint8_t* TIndexNavigator::KeyAt(const TSpot& s) const { return s.page->GetEntryKey(s.entry); }

uint32_t TIndexNavigator::RecordAt(const TSpot& s) const { return s.page->GetEntryReference(s.entry); }

uint32_t TIndexNavigator::CountContiguousRecords(uint32_t maximum, bool forward) const {
  if (!HasEntry() || maximum <= 1) return 1;
  return uint32_t(current_.page->CountContiguousRecords(int(std::min<uint32_t>(maximum, 1u << 20)), forward ? 1 : 2,
                                                         current_.entry));
}

namespace {
std::atomic<bool> gResumeNearCounts{true};
}  // namespace

void TIndexNavigator::SetResumeNearCounts(bool on) { gResumeNearCounts.store(on, std::memory_order_relaxed); }

uint32_t TIndexNavigator::CountNearRecords(uint32_t maximum, bool forward, uint32_t nextLeaves) const {
  if (!HasEntry() || maximum <= 1) return 1;
  if (!forward) nextLeaves = 0;
  if (nextLeaves > 0) CheckLeavesAhead();
  const TPage* page = current_.page.get();
  const uint32_t first = RecordAt(current_);
  uint32_t last = first;
  const int step = forward ? 1 : -1;
  int e = current_.entry + step;
  uint32_t ahead = 0;
  // A walk's runs each count up to the scan buffer's slots ahead, where the
  // walk takes a few dozen before its next run counts again: most of those
  // entries were counted by the run before (see TNearCount).
  const bool kept = forward && !rangeActive_ && nextLeaves < nearCount_.pages.size();
  // Switched off, a count from the start leaves the one kept alone.
  const bool keep = kept && gResumeNearCounts.load(std::memory_order_relaxed);
  if (!kept) {
    ForgetNearCount();
  } else if (keep && !ResumeNearCount(maximum, nextLeaves, ahead, page, e, last)) {
    nearCount_.valid = true;
    nearCount_.index = position_.CurrentIndex();
    nearCount_.changeCount = position_.File().GetChangeCount();
    nearCount_.maximum = maximum;
    nearCount_.nextLeaves = nextLeaves;
    nearCount_.pages[0] = page->PageNumber();
    nearCount_.leaves = 1;
    nearCount_.firstEntry = current_.entry;
  }
  auto counted = [&] {
    if (keep) {
      nearCount_.stopEntry = e;
      nearCount_.last = last;
    }
    return (forward ? last - first : first - last) + 1;
  };
  for (;; ++ahead) {
    for (; e >= 1 && e <= page->EntryCount(); e += step) {
      const uint32_t r = page->GetEntryReference(e);
      if (forward ? (r <= last || r - last > TStorageCursor::ReadAheadGap)
                  : (r >= last || last - r > TStorageCursor::ReadAheadGap))
        return counted();
      if ((forward ? r - first : first - r) + 1 > maximum) return counted();
      last = r;
    }
    // No leaf past the range's far end.
    if (ahead >= nextLeaves ||
        (rangeActive_ &&
         position_.CompareKeys(page->GetEntryKey(page->EntryCount()), rangeEnd_.data(), position_.KeyLength()) >= 0) ||
        !(page = LeafAhead(ahead, page->NextPage())))
      break;
    if (keep) nearCount_.pages[nearCount_.leaves++] = page->PageNumber();
    e = 1;
  }
  return counted();
}

bool TIndexNavigator::ResumeNearCount(uint32_t maximum, uint32_t nextLeaves, uint32_t& ahead, const TPage*& page,
                                      int& entry, uint32_t& last) const {
  TNearCount& n = nearCount_;
  if (!n.valid || n.maximum != maximum || n.nextLeaves != nextLeaves || n.index != position_.CurrentIndex() ||
      n.changeCount != position_.File().GetChangeCount())
    return false;
  const uint32_t current = current_.page->PageNumber();
  uint32_t j = 0;
  while (j < n.leaves && n.pages[j] != current) ++j;
  if (j == n.leaves) return false;
  // The walk stands on an entry the count took, or the one it started on.
  const uint32_t lastLeaf = n.leaves - 1;
  if ((j == 0 && current_.entry < n.firstEntry) || (j == lastLeaf && current_.entry >= n.stopEntry)) return false;
  // The leaves after the current one are the copies counted through.
  const uint32_t further = lastLeaf - j;
  if (leavesAhead_.size() < further) return false;
  for (uint32_t i = 0; i < further; ++i)
    if (leavesAhead_[i]->PageNumber() != n.pages[j + 1 + i]) return false;
  std::copy(n.pages.begin() + j, n.pages.begin() + n.leaves, n.pages.begin());
  n.leaves -= j;
  n.firstEntry = current_.entry;
  ahead = further;
  page = further == 0 ? current_.page.get() : leavesAhead_[further - 1].get();
  entry = n.stopEntry;
  last = n.last;
  return true;
}

uint32_t TIndexNavigator::UpcomingRecords(uint32_t maximum, bool forward, uint32_t* records,
                                          uint32_t nextLeaves) const {
  if (!HasEntry()) return 0;
  if (!forward) nextLeaves = 0;
  if (nextLeaves > 0) CheckLeavesAhead();
  uint32_t count = 0;
  const TPage* page = current_.page.get();
  const int step = forward ? 1 : -1;
  int e = current_.entry + step;
  for (uint32_t ahead = 0;; ++ahead) {
    for (; count < maximum && e >= 1 && e <= page->EntryCount(); e += step) {
      // Past the range's far end the walk stops; before its near end it
      // cannot be, having come from inside.
      const uint8_t* key = page->GetEntryKey(e);
      if (rangeActive_ && (forward ? position_.CompareKeys(key, rangeEnd_.data(), position_.KeyLength()) > 0
                                   : position_.CompareKeys(key, rangeStart_.data(), position_.KeyLength()) < 0))
        return count;
      const uint32_t r = page->GetEntryReference(e);
      if (filtered_ && !host_.RecordInFilter(r)) continue;
      records[count++] = r;
    }
    if (count >= maximum || ahead >= nextLeaves || !(page = LeafAhead(ahead, page->NextPage()))) return count;
    e = 1;
  }
}

void TIndexNavigator::CheckLeavesAhead() const {
  if (!leavesAhead_.empty() &&
      (aheadIndex_ != position_.CurrentIndex() || aheadChangeCount_ != position_.File().GetChangeCount()))
    DropLeavesAhead();
}

const TPage* TIndexNavigator::LeafAhead(uint32_t ahead, uint32_t pageNumber) const {
  if (pageNumber == 0) return nullptr;
  if (ahead < leavesAhead_.size() && leavesAhead_[ahead]->PageNumber() != pageNumber) {
    ForgetNearCount();
    for (size_t i = ahead; i < leavesAhead_.size(); ++i) spareLeaves_.push_back(std::move(leavesAhead_[i]));
    leavesAhead_.resize(ahead);
  }
  if (ahead < leavesAhead_.size()) return leavesAhead_[ahead].get();
  // Read as a step onto it would read it, under the caller's read view
  // (taking it again is a no-op): a page that needs a restart, or is no
  // leaf with entries, is left to that step.
  TPage* cached = nullptr;
  if (!position_.GetPage(pageNumber, false, cached)) return nullptr;
  TPageHold hold(position_, cached);
  if (!cached->IsLeaf() || cached->EntryCount() == 0) return nullptr;
  if (leavesAhead_.empty()) {
    aheadIndex_ = position_.CurrentIndex();
    aheadChangeCount_ = position_.File().GetChangeCount();
  }
  // A page object used before, when there is one: a new one clears its
  // buffers first.
  std::unique_ptr<TPage> copy;
  if (spareLeaves_.empty()) {
    copy = std::make_unique<TPage>(&position_.File());
  } else {
    copy = std::move(spareLeaves_.back());
    spareLeaves_.pop_back();
  }
  copy->Assign(*cached);
  leavesAhead_.push_back(std::move(copy));
  return leavesAhead_.back().get();
}

void TIndexNavigator::DropLeavesAhead() const {
  ForgetNearCount();
  for (auto& page : leavesAhead_) spareLeaves_.push_back(std::move(page));
  leavesAhead_.clear();
}

uint32_t TIndexNavigator::TakeUpcomingRecords(uint32_t maximum, uint32_t* records) {
  if (!HasEntry() || bof_ || eof_) return 0;
  uint32_t count = 0;
  const TPage& page = *current_.page;
  int last = current_.entry;
  for (int e = current_.entry + 1; count < maximum && e <= page.EntryCount(); ++e) {
    if (rangeActive_ && position_.CompareKeys(page.GetEntryKey(e), rangeEnd_.data(), position_.KeyLength()) > 0)
      break;
    const uint32_t r = page.GetEntryReference(e);
    if (filtered_ && !host_.RecordInFilter(r)) continue;
    records[count++] = r;
    last = e;
  }
  // The rank counts every entry passed, those the filter left out too.
  current_.keyPosition += last - current_.entry;
  current_.entry = last;
  return count;
}

const uint8_t* TIndexNavigator::GetCurrentEntry() const { return HasEntry() ? KeyAt(current_) : nullptr; }

uint32_t TIndexNavigator::GetCurrentRecordNumber() const { return HasEntry() ? RecordAt(current_) : 0; }

void TIndexNavigator::ClearPosition() {
  DropLeavesAhead();
  if (current_.page) current_.page->Clear();
  current_.entry = 0;
  current_.keyPosition = 0;
  current_.counted = true;
  bof_ = eof_ = true;
}

bool TIndexNavigator::AboveEnd(const TSpot& s) const {
  return rangeActive_ && position_.CompareKeys(KeyAt(s), rangeEnd_.data(), position_.KeyLength()) > 0;
}

bool TIndexNavigator::BelowStart(const TSpot& s) const {
  return rangeActive_ && position_.CompareKeys(KeyAt(s), rangeStart_.data(), position_.KeyLength()) < 0;
}

bool TIndexNavigator::InFilter(const TSpot& s) const { return !filtered_ || host_.RecordInFilter(RecordAt(s)); }

bool TIndexNavigator::Acceptable(const TSpot& s) const {
  return Valid(s) && !AboveEnd(s) && !BelowStart(s) && InFilter(s);
}

TPage& TIndexNavigator::PageOf(TSpot& s) {
  if (!s.page) s.page = std::make_unique<TPage>(&position_.File());
  return *s.page;
}

void TIndexNavigator::Copy(TSpot& to, const TSpot& from) {
  if (from.page)
    PageOf(to).Assign(*from.page);
  else if (to.page)
    to.page->Clear();
  to.entry = from.entry;
  to.keyPosition = from.keyPosition;
  to.counted = from.counted;
}

void TIndexNavigator::Take(TSpot& s) {
  std::swap(current_, s);
  bof_ = eof_ = false;
}

// --- Counts ---

uint32_t TIndexNavigator::GetTableRecordCount() const { return position_.File().GetRecordCount(); }

int32_t TIndexNavigator::GetRecordCount() const {
  if (filtered_) return host_.FilteredCount();
  if (RecordOrder() || !rangeActive_) return int32_t(GetTableRecordCount());
  if (rangeFirst_ < 1 || rangeLast_ < 1) return 0;
  return std::max(0, rangeLast_ - rangeFirst_ + 1);
}

int32_t TIndexNavigator::KeyPosition() const {
  if (!current_.counted) const_cast<TIndexNavigator*>(this)->CountPosition();
  return current_.keyPosition;
}

int32_t TIndexNavigator::GetRecordPosition() const {
  if (RecordOrder()) return current_.keyPosition;
  const int32_t keyPosition = KeyPosition();
  if (keyPosition < 1) return 0;
  return keyPosition - (rangeActive_ ? rangeFirst_ : 1) + 1;
}

void TIndexNavigator::CountPosition() {
  if (current_.counted) return;
  if (!Valid(current_)) {
    current_.keyPosition = 0;
    current_.counted = true;
    return;
  }
  const bool wasRestarted = restarted_;
  bool restarted = false;
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    // A restart resynchronised the host, which may have counted the new
    // position on its way.
    if (current_.counted) break;
    bool found;
    // The keys below the entry's, plus one: the entry's own rank while it
    // is in the index, else the rank it would have (another cursor of this
    // table may have deleted it since the lookup). The descent lands on the
    // first key not below, or on the last key of the leaf the key belongs
    // to when every key there is below it.
    const uint8_t* key = KeyAt(current_);
    if (!Descend(count_, TDescent::LowerBound, key, false, found)) {
      restarted = true;
      continue;
    }
    int32_t rank = 1;
    if (Valid(count_)) {
      rank = count_.keyPosition;
      if (position_.CompareKeys(KeyAt(count_), key, position_.KeyLength()) < 0) ++rank;
    }
    current_.keyPosition = rank;
    current_.counted = true;
    break;
  }
  restarted_ = wasRestarted || restarted;
}

// --- Steps ---

bool TIndexNavigator::LoadLeaf(TSpot& s, uint32_t pageNumber) {
  if (!leavesAhead_.empty()) {
    // The leaf a walk's read-ahead copied, while nothing has changed since.
    if (leavesAhead_.front()->PageNumber() == pageNumber && aheadIndex_ == position_.CurrentIndex() &&
        aheadChangeCount_ == position_.File().GetChangeCount()) {
      s.page.swap(leavesAhead_.front());
      if (leavesAhead_.front()) spareLeaves_.push_back(std::move(leavesAhead_.front()));
      leavesAhead_.erase(leavesAhead_.begin());
      return true;
    }
    DropLeavesAhead();
  }
  // A leaf read afresh may hold other entries than the copy counted.
  ForgetNearCount();
  TPage* page = nullptr;
  if (!position_.GetPage(pageNumber, false, page)) {
    restarted_ = true;
    return false;
  }
  TPageHold hold(position_, page);
  // Every page of a level holds entries; an empty one is a damaged tree.
  if (!page->IsLeaf() || page->EntryCount() == 0) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  PageOf(s).Assign(*page);
  return true;
}

bool TIndexNavigator::StepNext(TSpot& s) {
  if (!Valid(s)) return false;
  if (s.entry < s.page->EntryCount()) {
    ++s.entry;
  } else {
    uint32_t next = s.page->NextPage();
    if (next == 0 || !LoadLeaf(s, next)) return false;
    s.entry = 1;
  }
  ++s.keyPosition;
  return true;
}

bool TIndexNavigator::StepPrior(TSpot& s) {
  if (!Valid(s)) return false;
  if (s.entry > 1) {
    --s.entry;
  } else {
    uint32_t prior = s.page->PriorPage();
    if (prior == 0 || !LoadLeaf(s, prior)) return false;
    s.entry = s.page->EntryCount();
  }
  --s.keyPosition;
  return true;
}

const TRecordsBitmap* TIndexNavigator::WalkBitmap() const {
  return filtered_ && !rangeActive_ ? host_.FilterBitmap() : nullptr;
}

// Past the entries the filter leaves out without moving the position entry
// by entry: the leaf's references are tested in one loop, and the key
// position moves once by the distance.
bool TIndexNavigator::WalkBitmap(TSpot& s, const TRecordsBitmap& bitmap, bool forward) {
  while (Valid(s)) {
    const int found = s.page->FindEntryInBitmap(s.entry, forward ? 1 : -1, bitmap);
    const int stop = found != 0 ? found : (forward ? s.page->EntryCount() : 1);
    s.keyPosition += stop - s.entry;
    s.entry = stop;
    if (found != 0) return true;
    if (!(forward ? StepNext(s) : StepPrior(s))) return false;
  }
  return false;
}

bool TIndexNavigator::WalkForward(TSpot& s) {
  if (const TRecordsBitmap* bitmap = WalkBitmap()) return WalkBitmap(s, *bitmap, true);
  while (Valid(s)) {
    if (AboveEnd(s)) return false;
    if (Acceptable(s)) return true;
    if (!StepNext(s)) return false;
  }
  return false;
}

bool TIndexNavigator::WalkBackward(TSpot& s) {
  if (const TRecordsBitmap* bitmap = WalkBitmap()) return WalkBitmap(s, *bitmap, false);
  while (Valid(s)) {
    if (BelowStart(s)) return false;
    if (Acceptable(s)) return true;
    if (!StepPrior(s)) return false;
  }
  return false;
}

bool TIndexNavigator::NextIndexEntry() {
  restarted_ = false;
  return StepNext(current_);
}

bool TIndexNavigator::PriorIndexEntry() {
  restarted_ = false;
  return StepPrior(current_);
}

bool TIndexNavigator::NextIndexEntryInRange() { return NextIndexEntry() && !AboveEnd(current_); }

void TIndexNavigator::MarkRecordsToRangeEnd(TRecordsBitmap& bitmap) {
  if (!HasEntry()) return;
  bitmap.SetBit(int32_t(RecordAt(current_)));
  const int keyLength = position_.KeyLength();
  for (;;) {
    // The rest of the leaf, each key held against the range's end as
    // AboveEnd holds it: the loop stops where a step would have stopped.
    const TPage& page = *current_.page;
    const int count = page.EntryCount();
    const int e = page.MarkRecordsNotAbove(position_, rangeActive_ ? rangeEnd_.data() : nullptr, keyLength,
                                           current_.entry + 1, bitmap);
    if (e <= count) {
      // On the entry above the end, as the step that found it leaves it.
      current_.keyPosition += e - current_.entry;
      current_.entry = e;
      restarted_ = false;
      return;
    }
    current_.keyPosition += count - current_.entry;
    current_.entry = count;
    // The step onto the next leaf, as NextIndexEntryInRange takes it.
    if (!NextIndexEntryInRange()) return;
    bitmap.SetBit(int32_t(RecordAt(current_)));
  }
}

bool TIndexNavigator::PriorIndexEntryInRange() { return PriorIndexEntry() && !BelowStart(current_); }

bool TIndexNavigator::NextFilteredEntry() {
  restarted_ = false;
  while (StepNext(current_))
    if (InFilter(current_)) return true;
  return false;
}

bool TIndexNavigator::PriorFilteredEntry() {
  restarted_ = false;
  while (StepPrior(current_))
    if (InFilter(current_)) return true;
  return false;
}

bool TIndexNavigator::NextFilteredEntryInRange() { return NextFilteredEntry() && !AboveEnd(current_); }

bool TIndexNavigator::PriorFilteredEntryInRange() { return PriorFilteredEntry() && !BelowStart(current_); }

void TIndexNavigator::CountRestart(int& restarts) const {
  if (++restarts >= TStorageCursor::MaxRestarts) position_.RaiseError(ZEFTAR_LOCKTIMEOUT);
}

bool TIndexNavigator::SkipEntries(int32_t count) {
  // A walk's every step, to the next entry of the same leaf, reads no page
  // and so never restarts: it goes past the pass's set-up.
  if ((count == 1 || count == -1) && HasEntry() && StepOnLeaf(count > 0)) {
    restarted_ = false;
    return true;
  }
  for (int restarts = 0;; CountRestart(restarts)) {
    bool moved = SkipPass(count);
    if (!restarted_) return moved;
  }
}

bool TIndexNavigator::StepForwardOnLeaf(uint32_t& from, uint32_t& to) {
  if (bof_ || eof_ || !HasEntry()) return false;
  const TPage& page = *current_.page;
  const int entry = current_.entry;
  if (rangeActive_ || filtered_) {
    // A range's end or the filter decides which entry comes next.
    from = page.GetEntryReference(entry);
    if (!StepOnLeaf(true)) return false;
    to = page.GetEntryReference(current_.entry);
  } else {
    // Every entry is acceptable: StepOnLeaf's plain step. Both references
    // are read before the position moves, so that the page's layout is
    // worked out once for the two.
    if (entry >= page.EntryCount()) return false;
    from = page.GetEntryReference(entry);
    to = page.GetEntryReference(entry + 1);
    current_.entry = entry + 1;
    ++current_.keyPosition;
  }
  restarted_ = false;
  return true;
}

bool TIndexNavigator::StepOnLeaf(bool forward) {
  if (forward ? eof_ : bof_) return false;
  const int count = current_.page->EntryCount();
  int entry = current_.entry;
  int32_t keyPosition = current_.keyPosition;
  // From a crack the first step lands on the entry the cursor rests on.
  if (!(forward ? bof_ : eof_)) {
    entry += forward ? 1 : -1;
    keyPosition += forward ? 1 : -1;
  }
  if (const TRecordsBitmap* bitmap = WalkBitmap()) {
    const int found = current_.page->FindEntryInBitmap(entry, forward ? 1 : -1, *bitmap);
    if (found == 0) return false;
    current_.entry = found;
    current_.keyPosition = keyPosition + (found - entry);
    bof_ = eof_ = false;
    return true;
  }
  if (!rangeActive_ && !filtered_) {
    // Every entry is acceptable: the loop below would take the first one,
    // without a look at its key (most steps of a plain walk).
    if (entry < 1 || entry > count) return false;
    current_.entry = entry;
    current_.keyPosition = keyPosition;
    bof_ = eof_ = false;
    return true;
  }
  for (; entry >= 1 && entry <= count; entry += forward ? 1 : -1, keyPosition += forward ? 1 : -1) {
    const uint8_t* key = current_.page->GetEntryKey(entry);
    // Leaving the range ends the walk with a crack: the general pass sets it.
    if (rangeActive_ && (forward ? position_.CompareKeys(key, rangeEnd_.data(), position_.KeyLength()) > 0
                                 : position_.CompareKeys(key, rangeStart_.data(), position_.KeyLength()) < 0))
      return false;
    if (rangeActive_ && (forward ? position_.CompareKeys(key, rangeStart_.data(), position_.KeyLength()) < 0
                                 : position_.CompareKeys(key, rangeEnd_.data(), position_.KeyLength()) > 0))
      continue;
    if (filtered_ && !host_.RecordInFilter(current_.page->GetEntryReference(entry))) continue;
    current_.entry = entry;
    current_.keyPosition = keyPosition;
    bof_ = eof_ = false;
    return true;
  }
  return false;
}

bool TIndexNavigator::SkipPass(int32_t count) {
  restarted_ = false;
  if (count == 0) return true;
  if (!HasEntry()) return false;
  // The usual step, to the next entry of the same leaf, needs no copy of it.
  if ((count == 1 || count == -1) && StepOnLeaf(count > 0)) return true;
  // A page read inside may resynchronise the host, which takes its bookmark
  // from current_: it stays untouched until the pass is complete.
  TSpot& s = walk_;
  Copy(s, current_);
  bool bof = bof_, eof = eof_;
  bool forward = count > 0;
  bool complete = true;
  for (int32_t i = 0; i < (forward ? count : -int64_t(count)); ++i) {
    if (forward ? eof : bof) {
      complete = false;
      break;
    }
    // From a crack the first step lands on the entry the cursor rests on.
    bool crack = forward ? bof : eof;
    uint32_t page = s.page->PageNumber();
    int entry = s.entry;
    int32_t keyPosition = s.keyPosition;
    bool moved;
    if (forward)
      moved = (crack || StepNext(s)) && WalkForward(s);
    else
      moved = (crack || StepPrior(s)) && WalkBackward(s);
    if (restarted_) return false;
    bof = eof = false;
    if (moved) continue;
    if (crack) {
      // Nothing acceptable at all.
      ClearPosition();
      return false;
    }
    // Back to where the step began, on the crack at that end.
    if (s.page->PageNumber() != page && !LoadLeaf(s, page)) return false;
    s.entry = entry;
    s.keyPosition = keyPosition;
    (forward ? eof : bof) = true;
    complete = false;
    break;
  }
  std::swap(current_, s);
  bof_ = bof;
  eof_ = eof;
  return complete;
}

// --- Descents ---

bool TIndexNavigator::Descend(TSpot& s, TDescent how, const uint8_t* key, bool nearest, bool& found,
                              int32_t rank) {
  DropLeavesAhead();
  PageOf(s);
  found = false;
  s.entry = 0;
  s.keyPosition = 0;
  s.counted = how != TDescent::Lookup;
  TPage* root = nullptr;
  bool changed = false;
  if (!position_.GetRootPage(root, changed)) return true;
  if (changed) {
    restarted_ = true;
    return false;
  }
  TPageHold page(position_, root);
  int32_t keyPosition = 1;
  for (;;) {
    // The page searched: a cached page held, or the leaf read straight into
    // the spot's own page.
    TPage* p = page.get() ? page.get() : s.page.get();
    int count = p->EntryCount();
    if (count == 0) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    int at = 1;
    switch (how) {
      case TDescent::First:
        p->SeekFirst(keyPosition, at);
        break;
      case TDescent::Last:
        p->SeekLast(keyPosition, at);
        break;
      case TDescent::LowerBound:
        p->FindLowerBoundPosition(position_, keyPosition, key, at);
        break;
      case TDescent::UpperBound:
        p->FindUpperBoundPosition(position_, keyPosition, key, at);
        break;
      case TDescent::Search:
        found = rangeActive_ ? p->SearchRange(position_, key, nearest, at, keyPosition, rangeEnd_.data())
                             : p->FindKeyPosition(position_, key, nearest, at, keyPosition);
        break;
      case TDescent::Lookup:
        found = p->FindKey(position_, key, at);
        break;
      case TDescent::Rank:
        if (p->IsLeaf()) {
          at = std::clamp<int32_t>(rank - keyPosition + 1, 1, count);
          keyPosition += at - 1;
        } else {
          while (at < count && keyPosition + int32_t(p->GetEntryKeyCount(at)) <= rank)
            keyPosition += int32_t(p->GetEntryKeyCount(at++));
        }
        break;
    }
    if (p->IsLeaf()) {
      if (p != s.page.get()) s.page->Assign(*p);
      s.entry = at;
      s.keyPosition = keyPosition;
      return true;
    }
    // Only leaves come past the cache.
    if (p == s.page.get()) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    // The parent is let go before its child is read: held, it would leave
    // the root as the only page two page buffers could give up for the
    // child, and the next descent would read the root again. A leaf whose
    // place in the cache would cost the page above it is read into the
    // spot's page instead, so that a tree of three levels keeps its root
    // and the page above the leaves in the two buffers.
    const uint32_t childNumber = p->GetEntryReference(at);
    page.reset(nullptr);
    TPage* child = nullptr;
    if (!position_.GetPageOrCopyLeaf(childNumber, child, *s.page)) {
      restarted_ = true;
      return false;
    }
    page.reset(child);
  }
}

bool TIndexNavigator::FirstAcceptable(TSpot& s) {
  bool found;
  if (!Descend(s, rangeActive_ ? TDescent::LowerBound : TDescent::First, rangeStart_.data(), false, found))
    return false;
  return WalkForward(s);
}

bool TIndexNavigator::LastAcceptable(TSpot& s) {
  bool found;
  if (!Descend(s, rangeActive_ ? TDescent::UpperBound : TDescent::Last, rangeEnd_.data(), false, found))
    return false;
  return WalkBackward(s);
}

void TIndexNavigator::GotoFirstEntry() {
  if (RecordOrder()) return;
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    if (FirstAcceptable(scratch_)) return Take(scratch_);
    if (!restarted_) break;
  }
  ClearPosition();
}

void TIndexNavigator::GotoLastEntry() {
  if (RecordOrder()) return;
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    if (LastAcceptable(scratch_)) return Take(scratch_);
    if (!restarted_) break;
  }
  ClearPosition();
}

bool TIndexNavigator::SearchKey(const uint8_t* key, bool nearest, bool keepCrack) {
  if (RecordOrder()) return false;
  if (GetRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  bool wasBof = bof_, wasEof = eof_;
  int length = position_.KeyLength();
  bool found = false;
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    if (rangeActive_ && position_.CompareKeys(key, rangeStart_.data(), length) < 0) {
      GotoFirstEntry();
      return false;
    }
    if (rangeActive_ && position_.CompareKeys(key, rangeEnd_.data(), length) > 0) {
      GotoLastEntry();
      return false;
    }
    TSpot& s = scratch_;
    // An exact search leaves the rank to be counted when somebody asks.
    const TDescent how = nearest || rangeActive_ ? TDescent::Search : TDescent::Lookup;
    if (!Descend(s, how, key, nearest, found)) continue;
    if (!Valid(s)) {
      ClearPosition();
      return false;
    }
    found = found && Acceptable(s);
    if (found) {
      Take(s);
      break;
    }
    if (!nearest) return false;
    // The first acceptable key not below the search key; when there is
    // none, the last acceptable key, with EOF set.
    TSpot back;
    Copy(back, s);
    bool reached = true;
    while (reached && position_.CompareKeys(KeyAt(s), key, length) < 0) reached = StepNext(s);
    if (reached) reached = WalkForward(s);
    if (restarted_) continue;
    if (reached) {
      Take(s);
      break;
    }
    if (WalkBackward(back)) {
      Take(back);
      eof_ = true;
      break;
    }
    if (restarted_) continue;
    ClearPosition();
    return false;
  }
  if (keepCrack) {
    // A crack stands before the first or after the last visible record,
    // whichever record that is now: stepping back and forth from the searched
    // key would lose it when another writer put a record before the first
    // (after the last), and the next step would then pass two records by.
    if (wasBof) {
      GotoFirstEntry();
      if (HasEntry()) bof_ = true, eof_ = false;
    } else if (wasEof) {
      GotoLastEntry();
      if (HasEntry()) eof_ = true, bof_ = false;
    } else {
      eof_ = false;
    }
  }
  return found;
}

void TIndexNavigator::GotoKeyPosition(int32_t n) {
  if (RecordOrder()) return;
  if (GetRecordCount() == 0) return ClearPosition();
  int32_t first = rangeActive_ ? rangeFirst_ : 1;
  GotoFirstEntry();
  if (!HasEntry()) return;
  if (current_.keyPosition - first + 1 > n) {
    bof_ = true, eof_ = false;
    return;
  }
  GotoLastEntry();
  if (!HasEntry()) return;
  if (current_.keyPosition - first + 1 < n) {
    bof_ = false, eof_ = true;
    return;
  }
  int32_t rank = n + first - 1;
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    bool found;
    if (!Descend(scratch_, TDescent::Rank, nullptr, false, found, rank)) continue;
    if (!Valid(scratch_)) return ClearPosition();
    TSpot back;
    Copy(back, scratch_);
    if (WalkForward(scratch_)) return Take(scratch_);
    if (restarted_) continue;
    if (WalkBackward(back)) {
      Take(back);
      eof_ = true;
      return;
    }
    if (restarted_) continue;
    return ClearPosition();
  }
}

void TIndexNavigator::ResyncPosition() {
  if (RecordOrder()) return;
  const uint8_t* record = host_.CurrentRecord();
  if (!record) {
    GotoFirstEntry();
    if (HasEntry()) bof_ = true;
    return;
  }
  TKeyBuffer key{};
  position_.BuildKey(record, key.data());
  SearchKey(key.data(), true, true);
}

// --- Partial keys ---

void TIndexNavigator::PadKeyLow(uint8_t* key, int length) const {
  int k = position_.GetKeyLength();
  if (length < k) std::memset(key + std::max(length, 0), 0, size_t(k - std::max(length, 0)));
}

void TIndexNavigator::PadKeyHigh(uint8_t* key, int length) const {
  int k = position_.GetKeyLength();
  length = std::max(length, 0);
  if (length >= k) return;
  std::memset(key + length, 0xFF, size_t(k - length));
  uint16_t language = position_.LanguageId();
  uint8_t index = position_.CurrentIndex();
  if (language == 0 || index == IndexNumber::Deleted || index == IndexNumber::Text) return;
  // Text compares by the locale, where the highest character need not be 0xFF.
  TCharMap map;
  GetLanguageCharMap(language, position_.SortId(), map);
  int offset = 0;
  for (int f = 0; f < position_.KeyFieldCount() && offset < k; ++f) {
    const TIndexKeyField& field = position_.KeyField(f);
    int size = GetFieldKeySize(field.DataType(), field.PhysicalSize());
    if (field.DataType() == DataType::String)
      for (int i = std::max(offset + 1, length); i < std::min(offset + 1 + size, k); ++i) key[i] = map[255];
    offset += size + 1;
  }
}

int TIndexNavigator::PartialLength(int32_t fieldCount, uint8_t partialLength) const {
  int length = 0;
  int fields = position_.KeyFieldCount();
  for (int f = 0; f < fieldCount && f < fields; ++f) {
    const TIndexKeyField& field = position_.KeyField(f);
    length += GetFieldKeySize(field.DataType(), field.PhysicalSize()) + 1;
  }
  if (partialLength != 0 && fieldCount >= 0 && fieldCount < fields) {
    const TIndexKeyField& field = position_.KeyField(int(fieldCount));
    length += std::min<int>(partialLength, GetFieldKeySize(field.DataType(), field.PhysicalSize())) + 1;
  }
  return std::min<int>(length, position_.KeyLength());
}

// --- Find ---

bool TIndexNavigator::Find(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest,
                           uint8_t partialLength) {
  if (RecordOrder() || !source) return false;
  TKeyBuffer key{};
  int length = position_.KeyLength();
  if (keyGiven)
    std::memcpy(key.data(), source, size_t(length));
  else
    position_.BuildKey(source, key.data());
  int fields = position_.KeyFieldCount();
  bool found;
  if ((fieldCount <= 0 || fieldCount >= fields) && position_.Unique() && (fieldCount != 0 || partialLength == 0)) {
    found = SearchKey(key.data(), nearest, false);
  } else {
    if ((!position_.Unique() && fieldCount == 0 && partialLength == 0) || fieldCount < 0 || fieldCount > fields)
      fieldCount = fields;
    int partial = PartialLength(fieldCount, partialLength);
    if (position_.Descending())
      PadKeyHigh(key.data(), partial);
    else
      PadKeyLow(key.data(), partial);
    SearchKey(key.data(), true, false);
    found = GetRecordCount() > 0 && HasEntry() && position_.CompareKeys(KeyAt(current_), key.data(), partial) == 0;
  }
  if (eof_ && HasEntry()) GotoLastEntry();
  return found;
}

// --- Ranges ---

namespace {

using TRangeBound = std::array<uint8_t, IndexFileLimits::MaxKeyLength>;

const TRangeBound& OpenBound(uint8_t fill) {
  static const TRangeBound low = [] {
    TRangeBound b;
    b.fill(0x00);
    return b;
  }();
  static const TRangeBound high = [] {
    TRangeBound b;
    b.fill(0xFF);
    return b;
  }();
  return fill == 0x00 ? low : high;
}

}  // namespace

void TIndexNavigator::SetRangeStartKey(const uint8_t* key) {
  if (RecordOrder()) return;
  rangeStart_.fill(0);
  std::memcpy(rangeStart_.data(), key, position_.KeyLength());
  startSet_ = true;
}

void TIndexNavigator::SetRangeEndKey(const uint8_t* key) {
  if (RecordOrder()) return;
  rangeEnd_.fill(0);
  std::memcpy(rangeEnd_.data(), key, position_.KeyLength());
  endSet_ = true;
}

const uint8_t* TIndexNavigator::RangeStartKey() const {
  return startSet_ ? rangeStart_.data() : OpenBound(0x00).data();
}

const uint8_t* TIndexNavigator::RangeEndKey() const { return endSet_ ? rangeEnd_.data() : OpenBound(0xFF).data(); }

void TIndexNavigator::ActivateRange() {
  if (RecordOrder()) return;
  // The walks compare with the bounds' own bytes: an end left open gets
  // them now.
  if (!startSet_) rangeStart_ = OpenBound(0x00);
  if (!endSet_) rangeEnd_ = OpenBound(0xFF);
  startSet_ = endSet_ = true;
  rangeActive_ = true;
}

void TIndexNavigator::ClearRange() {
  rangeActive_ = false;
  startSet_ = endSet_ = false;
  rangeFirst_ = 1;
  rangeLast_ = int32_t(GetTableRecordCount());
}

// upper: the end of the range. A bound on leading fields, and every bound of
// a non-unique index (whose keys end in the auto-increment suffix), is padded
// so that it takes in every key sharing the given bytes. A missing source
// leaves that end open: the whole key is padded.
void TIndexNavigator::BuildBound(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool upper,
                                 uint8_t* bound) {
  int length = position_.KeyLength();
  int fields = position_.KeyFieldCount();
  // In a descending index the lowest key in index order is the highest in bytes.
  bool padHigh = upper != position_.Descending();
  std::memset(bound, 0, IndexFileLimits::MaxKeyLength);
  int keep = 0;
  if (source) {
    if (keyGiven)
      std::memcpy(bound, source, size_t(length));
    else
      position_.BuildKey(source, bound);
    keep = length;
    if ((fieldCount > 0 && fieldCount < fields) || !position_.Unique()) {
      if (fieldCount <= 0 || fieldCount > fields) fieldCount = fields;
      keep = PartialLength(fieldCount, 0);
    }
  }
  if (padHigh)
    PadKeyHigh(bound, keep);
  else
    PadKeyLow(bound, keep);
}

void TIndexNavigator::SetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount,
                               const uint8_t* endSource, int32_t endFieldCount) {
  if (RecordOrder()) return;
  SetRangeKeys(keyGiven, startSource, startFieldCount, endSource, endFieldCount);
  UpdateRangeAndFilter();
  ResyncPosition();
}

void TIndexNavigator::SetRangeKeys(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount,
                                   const uint8_t* endSource, int32_t endFieldCount) {
  if (RecordOrder()) return;
  TKeyBuffer bound{};
  BuildBound(keyGiven, startSource, startFieldCount, false, bound.data());
  SetRangeStartKey(bound.data());
  BuildBound(keyGiven, endSource, endFieldCount, true, bound.data());
  SetRangeEndKey(bound.data());
  ActivateRange();
}

void TIndexNavigator::ResetRange() {
  if (RecordOrder()) return;
  ClearRange();
  UpdateRangeAndFilter();
  ResyncPosition();
}

void TIndexNavigator::UpdateRangeAndFilter() {
  CalcRangeBounds();
  if (filtered_ || RecordOrder()) host_.UpdateFilter();
}

void TIndexNavigator::UpdateAfterRecordChange(uint32_t record, const uint8_t* buffer) {
  DropLeavesAhead();
  CalcRangeBounds();
  if (filtered_ || RecordOrder()) host_.UpdateFilterForRecord(record, buffer);
}

void TIndexNavigator::UpdateAfterRecordDelete(uint32_t record) {
  DropLeavesAhead();
  CalcRangeBounds();
  if (filtered_ || RecordOrder()) host_.RemoveRecordFromFilter(record);
}

void TIndexNavigator::CalcRangeBounds() {
  if (!boundsEnabled_ || boundsRunning_) return;
  TFlagHold running(boundsRunning_);
  if (RecordOrder() || !rangeActive_) {
    rangeFirst_ = 1;
    rangeLast_ = int32_t(GetTableRecordCount());
    return;
  }
  int length = position_.KeyLength();
  if (position_.CompareKeys(rangeStart_.data(), rangeEnd_.data(), length) > 0) {
    rangeFirst_ = rangeLast_ = 0;
    return;
  }
  for (int restarts = 0;; CountRestart(restarts)) {
    restarted_ = false;
    bool found;
    TSpot& s = scratch_;
    if (!Descend(s, TDescent::LowerBound, rangeStart_.data(), false, found)) continue;
    if (!Valid(s)) {
      rangeFirst_ = rangeLast_ = 0;
      return;
    }
    // The bound lies beyond this leaf: the first key of the next one.
    if (BelowStart(s) && !(StepNext(s) && !BelowStart(s))) s.keyPosition = 0;
    if (restarted_) continue;
    int32_t first = s.keyPosition;
    if (!Descend(s, TDescent::UpperBound, rangeEnd_.data(), false, found)) continue;
    if (AboveEnd(s) && !(StepPrior(s) && !AboveEnd(s))) s.keyPosition = 0;
    if (restarted_) continue;
    rangeFirst_ = first;
    rangeLast_ = s.keyPosition;
    return;
  }
}
