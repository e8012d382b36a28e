#include "db/storage/Page.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "db/base/EngineErrors.h"
#include "db/base/KeyImages.h"
#include "db/base/RecordsBitmap.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"

namespace {

// Header fields of a stored page (drawn in Page.h).
constexpr size_t kType = 0, kCount = 1, kPrior = 3, kNext = 7, kPacked = 11;
static_assert(kPacked + 2 == PageLayout::HeaderSize);

// Offsets inside an in-memory slot, after the K key bytes.
// The reference's offset after the key is also read inline (Page.h).
constexpr size_t kSlotReference = 0, kSlotKeyCount = 4, kSlotPrefix = 8, kSlotTrailing = 9;
static_assert(kSlotKeyCount == TPage::kEntryCountOffset);
static_assert(kSlotTrailing + 1 == PageLayout::SlotExtra);

// Slot buffers grow in steps of this many bytes, to the size asked for and
// no further: a transaction keeps every page it changed in memory, and a
// page of 4 KB on disk unpacks to anything up to about 7 KB of slots.
constexpr uint32_t kBufferStep = 1024;

uint32_t RoundUp(uint32_t n) { return (n + kBufferStep - 1) / kBufferStep * kBufferStep; }

std::atomic<bool> gKeepStoredPagesSmall{true};

using TSlotBuffer = std::vector<uint8_t, TUninitAllocator<uint8_t>>;

// Slot buffers of pages gone, kept for the next pages this thread sizes: a
// statement prepared for one lookup makes its cursor's page objects anew
// each run, and each would take a few KB from the allocator and give them
// back. Kept whole, never shrunk, and no bigger than a page ever unpacks to.
constexpr size_t kKeptBuffers = 4;
constexpr size_t kLargestKeptBuffer = 2 * IndexFileLimits::BlockSize;
struct TKeptBuffers {
  std::array<TSlotBuffer, kKeptBuffers> buffers;
  size_t count = 0;
  ~TKeptBuffers();
};
// Pages outliving the thread's kept buffers (a static one, destroyed after
// them) free their own.
thread_local bool tKeptBuffersGone = false;
thread_local TKeptBuffers tKeptBuffers;
TKeptBuffers::~TKeptBuffers() { tKeptBuffersGone = true; }

// A page that has no buffer yet takes a kept one. Its bytes are another
// page's: as good as new ones, which are not zero either, once emptied
// (nothing in it counts as written).
void TakeKeptBuffer(TSlotBuffer& buffer) {
  if (buffer.capacity() != 0 || tKeptBuffersGone) return;
  TKeptBuffers& kept = tKeptBuffers;
  if (kept.count == 0) return;
  buffer.swap(kept.buffers[--kept.count]);
  buffer.clear();
}

}  // namespace

TPage::TPage(TIndexFile* owner) : owner_(owner) {}

TPage::~TPage() {
  const size_t capacity = buffer_.capacity();
  if (capacity == 0 || capacity > kLargestKeptBuffer || tKeptBuffersGone) return;
  TKeptBuffers& kept = tKeptBuffers;
  if (kept.count == kKeptBuffers) return;
  kept.buffers[kept.count++].swap(buffer_);
}

void TPage::KeepFrontGaps(bool keep) { keepFrontGaps_.store(keep, std::memory_order_relaxed); }

void TPage::KeepStoredPagesSmall(bool keep) { gKeepStoredPagesSmall.store(keep, std::memory_order_relaxed); }

void TPage::MoveEntriesToFront() const {
  uint8_t* data = buffer_.data();
  const size_t used = size_t(entryCount_) * Stride();
  std::memmove(data, data + front_, used);
  // Behind the entries now lie the gap's bytes or the old entries' tail.
  std::memset(data + used, 0, front_);
  front_ = 0;
}

void TPage::RaiseCorrupt() const {
  if (owner_) owner_->RaiseError(ZEFTAR_INDEXCORRUPT);
  RaiseEngineError(ZEFTAR_INDEXCORRUPT);
}

void TPage::SetAttributes(uint8_t indexNumber, const TIndexDescriptor& d) {
  indexNumber_ = indexNumber;
  keyLength_ = d.KeyLength();
  descending_ = d.Descending();
  unique_ = d.Unique();
  noKeyCounts_ = d.NoKeyCounts();
  compression_ = d.Compression();
  ForgetCountSums();
}

void TPage::SetBufferSize(uint32_t count, size_t written) {
  const bool small = stored_ && gKeepStoredPagesSmall.load(std::memory_order_relaxed);
  const uint32_t step = small ? StoredEntrySize() : SlotSize();
  uint32_t want = RoundUp(count * step);
  if (want <= buffer_.size()) return;
  TakeKeptBuffer(buffer_);
  const size_t had = buffer_.size();
  // Exactly so much: growing by resize alone would double the capacity.
  buffer_.reserve(want);
  buffer_.resize(want);
  // A fresh page read in needs no zeros where its entries go.
  const size_t from = std::max(had, std::min<size_t>(written, want));
  std::memset(buffer_.data() + from, 0, want - from);
}

void TPage::SetDataBufferSize() {
  const uint32_t want = RoundUp(PageLayout::AreaSize);
  if (buffer_.size() >= want) return;
  TakeKeptBuffer(buffer_);
  buffer_.reserve(want);
  buffer_.resize(want, 0);
}

void TPage::SetEntryCount(uint16_t count) {
  if (count == entryCount_) return;
  if (front_ != 0 && count < entryCount_) {
    // Only the entries kept move to the front: those cut off behind them
    // are cleared below with the gap (a page merged into its sibling is
    // emptied here after a run of removals from its front).
    const size_t step = Stride();
    dirtyEnd_ = std::max(dirtyEnd_, front_ + size_t(entryCount_) * step);
    std::memmove(buffer_.data(), buffer_.data() + front_, size_t(count) * step);
    front_ = 0;
  } else {
    CloseFrontGap();
  }
  // A page as stored stays so: its entries keep their places.
  if (stored_)
    ForgetCountSums();
  else
    Spread();
  modified_ = true;
  entryCount_ = count;
  SetBufferSize(count);
  size_t used = size_t(count) * Stride();
  if (used < dirtyEnd_) std::fill(buffer_.begin() + used, buffer_.begin() + dirtyEnd_, 0), dirtyEnd_ = used;
}

void TPage::SetPriorPage(uint32_t v) {
  if (v != priorPage_) priorPage_ = v, modified_ = true;
}
void TPage::SetNextPage(uint32_t v) {
  if (v != nextPage_) nextPage_ = v, modified_ = true;
}
void TPage::SetPageType(uint8_t v) {
  if (v != pageType_) pageType_ = v, modified_ = true, packingCurrent_ = false;
}

void TPage::Clear() {
  std::fill(buffer_.begin(), buffer_.begin() + dirtyEnd_, 0);
  dirtyEnd_ = 0;
  stored_ = false;
  front_ = 0;
  ForgetCountSums();
  pageType_ = 0;
  packedSize_ = 0;
  entryCount_ = 0;
  priorPage_ = nextPage_ = 0;
  free_ = false;
  modified_ = false;
}

void TPage::Assign(const TPage& s) {
  pageNumber_ = s.pageNumber_;
  pageType_ = s.pageType_;
  packedSize_ = s.packedSize_;
  entryCount_ = s.entryCount_;
  priorPage_ = s.priorPage_;
  nextPage_ = s.nextPage_;
  free_ = s.free_;
  indexNumber_ = s.indexNumber_;
  keyLength_ = s.keyLength_;
  descending_ = s.descending_;
  unique_ = s.unique_;
  noKeyCounts_ = s.noKeyCounts_;
  compression_ = s.compression_;
  std::memcpy(headerImage_, s.headerImage_, sizeof headerImage_);
  if (buffer_.size() < s.buffer_.size()) {
    TakeKeptBuffer(buffer_);
    buffer_.resize(s.buffer_.size(), 0);
  }
  // Past either page's written part both are zero: only the source's
  // written bytes are copied, and what is left of this page's own cleared.
  std::copy(s.buffer_.begin(), s.buffer_.begin() + s.dirtyEnd_, buffer_.begin());
  if (dirtyEnd_ > s.dirtyEnd_) std::fill(buffer_.begin() + s.dirtyEnd_, buffer_.begin() + dirtyEnd_, 0);
  dirtyEnd_ = s.dirtyEnd_;
  stored_ = s.stored_;
  front_ = s.front_;
  ForgetCountSums();
  modified_ = s.modified_;
}

void TPage::SwapContents(TPage& s) {
  std::swap(pageNumber_, s.pageNumber_);
  std::swap(pageType_, s.pageType_);
  std::swap(packedSize_, s.packedSize_);
  std::swap(entryCount_, s.entryCount_);
  std::swap(priorPage_, s.priorPage_);
  std::swap(nextPage_, s.nextPage_);
  std::swap(free_, s.free_);
  std::swap(indexNumber_, s.indexNumber_);
  std::swap(keyLength_, s.keyLength_);
  std::swap(descending_, s.descending_);
  std::swap(unique_, s.unique_);
  std::swap(noKeyCounts_, s.noKeyCounts_);
  std::swap(compression_, s.compression_);
  std::swap(headerImage_, s.headerImage_);
  // Each buffer keeps its own bound: zero past it.
  std::swap(dirtyEnd_, s.dirtyEnd_);
  buffer_.swap(s.buffer_);
  std::swap(stored_, s.stored_);
  std::swap(front_, s.front_);
  std::swap(modified_, s.modified_);
  ForgetCountSums();
  s.ForgetCountSums();
}

// --- Entries ---

uint8_t* TPage::GetEntry(int n) {
  CheckEntry(n);
  return Slot(n);
}

int TPage::FindEntryInBitmap(int from, int step, const TRecordsBitmap& bitmap) const {
  const uint8_t* base = Entries() + keyLength_ + kSlotReference;
  const size_t stride = Stride();
  for (int e = from; e >= 1 && e <= entryCount_; e += step)
    if (bitmap.IsSet(int32_t(LoadU32(base + size_t(e - 1) * stride)))) return e;
  return 0;
}

void TPage::SetEntryReference(int n, uint32_t v) {
  if (entryCount_ == 0) return;
  CheckEntry(n);
  StoreU32(WritableEntry(n) + keyLength_ + kSlotReference, v);
  modified_ = true;
}

uint32_t TPage::GetEntryKeyCount(int n) const {
  if (IsLeaf()) return 1;
  if (entryCount_ == 0) return 0;
  CheckEntry(n);
  // A slot of a branch without key counts holds 0; its stored entry has none.
  if (stored_ && !KeepsKeyCounts()) return 0;
  return LoadU32(Slot(n) + keyLength_ + kSlotKeyCount);
}

void TPage::SetEntryKeyCount(int n, uint32_t v) {
  if (IsLeaf() || !KeepsKeyCounts() || entryCount_ == 0) return;
  CheckEntry(n);
  // A stored branch entry with key counts ends with its count, as a slot's
  // key count follows its reference.
  StoreU32(WritableEntry(n) + keyLength_ + kSlotKeyCount, v);
  modified_ = true;
}

// Stored entries are never compressed: both counts are 0.
uint8_t TPage::GetEntryPrefixCount(int n) const {
  CheckEntry(n);
  return stored_ ? 0 : Slot(n)[keyLength_ + kSlotPrefix];
}
uint8_t TPage::GetEntryTrailingCount(int n) const {
  CheckEntry(n);
  return stored_ ? 0 : Slot(n)[keyLength_ + kSlotTrailing];
}

uint32_t TPage::GetTotalKeyCount() const {
  if (IsLeaf()) return entryCount_;
  uint32_t total = 0;
  for (int i = 1; i <= entryCount_; ++i) total += GetEntryKeyCount(i);
  return total;
}

uint32_t TPage::CountKeysBefore(int n) const {
  if (n <= 1) return 0;
  int last = std::min<int>(n - 1, entryCount_);
  if (IsLeaf()) return uint32_t(last);
  if (stored_ && !KeepsKeyCounts()) return 0;
  // A lookup sums these on every branch it passes. A page asked again
  // before it is written to (the root, which the cache keeps, on every
  // lookup) keeps the running sums; a write drops them (see Spread).
  if (countSumsValid_) return countSums_[size_t(last)];
  const uint32_t stride = Stride();
  const uint8_t* count = Entries() + keyLength_ + kSlotKeyCount;
  if (++countQueries_ >= 2) {
    countSums_.resize(size_t(entryCount_) + 1);
    countSums_[0] = 0;
    for (int i = 1; i <= entryCount_; ++i, count += stride) countSums_[size_t(i)] = countSums_[size_t(i) - 1] + LoadU32(count);
    countSumsValid_ = true;
    return countSums_[size_t(last)];
  }
  uint32_t total = 0;
  for (int i = 1; i <= last; ++i, count += stride) total += LoadU32(count);
  return total;
}

// An entry goes in or out of a page still laid out as stored without
// spreading every entry into its slot first (and packing them all again
// when the page is written): a key change or delete outside a transaction
// reads each page it changes and writes it back at once. The stored
// entries move by their own size; the bytes past the last one stay zero.
void TPage::InsertKeyAt(const uint8_t* key, int& position) {
  if (position < 0 || position > entryCount_ || entryCount_ == UINT16_MAX) RaiseCorrupt();
  CloseFrontGap();
  if (stored_)
    ForgetCountSums();
  else
    Spread();
  const uint32_t step = Stride();
  SetBufferSize(entryCount_ + 1u);
  uint8_t* at = buffer_.data() + size_t(position) * step;
  std::memmove(at + step, at, size_t(entryCount_ - position) * step);
  std::memset(at, 0, step);
  std::memcpy(at, key, keyLength_);
  ++entryCount_;
  dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * step);
  ++position;
  modified_ = true;
}

void TPage::RemoveEntryAt(int& n) {
  CheckEntry(n);
  if (stored_)
    ForgetCountSums();
  else
    Spread();
  const uint32_t step = Stride();
  dirtyEnd_ = std::max(dirtyEnd_, front_ + size_t(entryCount_) * step);
  if (n == 1 && entryCount_ > 1 && keepFrontGaps_.load(std::memory_order_relaxed)) {
    // The removed entry joins the front gap; n stays on the new first.
    front_ += step;
    --entryCount_;
    modified_ = true;
    return;
  }
  uint8_t* at = Entries() + size_t(n - 1) * step;
  std::memmove(at, at + step, size_t(entryCount_ - n) * step);
  --entryCount_;
  std::memset(Entries() + size_t(entryCount_) * step, 0, step);
  if (n > entryCount_) n = entryCount_;
  // An empty page keeps no gap: its whole buffer is zero again.
  if (entryCount_ == 0) CloseFrontGap();
  modified_ = true;
}

// --- Compression ---

uint32_t TPage::KeptSuffix(uint32_t prefix) const {
  return (!unique_ && keyLength_ > prefix + IndexFileLimits::UniqueSuffixSize) ? IndexFileLimits::UniqueSuffixSize
                                                                               : 0;
}

uint32_t TPage::MaxTrailing(uint32_t prefix) const {
  if (prefix >= keyLength_) return 0;
  uint32_t room = keyLength_ - prefix;
  if (!unique_) room = room > IndexFileLimits::UniqueSuffixSize ? room - IndexFileLimits::UniqueSuffixSize : 0;
  return std::min<uint32_t>(room, PageLayout::MaxCompressionCount);
}

uint32_t TPage::PackedEntrySize(int n) const {
  uint32_t k = keyLength_;
  if (!IsLeaf()) return k + (KeepsKeyCounts() ? 8 : 4);
  if (stored_) return StoredEntrySize();
  const uint8_t* s = Slot(n);
  uint32_t p = s[k + kSlotPrefix], t = s[k + kSlotTrailing];
  switch (compression_) {
    case KeyCompression::Prefix: return k + 5 - p;
    case KeyCompression::Trailing: return k + 5 - t;
    case KeyCompression::Both: return k + 6 - p - t;
    default: return k + 4;
  }
}

void TPage::CalcCompression() {
  if (!IsCompressedLeaf() || entryCount_ == 0) {
    packedSize_ = 0;
    return;
  }
  uint32_t packed = 0;
  for (int n = 1; n <= entryCount_; ++n) packed += CompressEntry(n);
  packedSize_ = uint16_t(std::min<uint32_t>(packed, UINT16_MAX));
  packingCurrent_ = packed < UINT16_MAX;
}

// An entry's prefix count depends on the entry before it alone, and its
// trailing count on its own key and that prefix: a removal changes the
// counts of the entry that follows the removed one and of no other. Keys
// removed one by one from a compressed leaf (a delete of many records in
// key order takes them from the same leaf again and again) thus cost the
// entry, not the page.
void TPage::RemoveEntryAndRepack(int& n) {
  if (!IsCompressedLeaf()) {
    // What CalcCompression makes of any page but a compressed leaf.
    RemoveEntryAt(n);
    packedSize_ = 0;
    return;
  }
  if (!packingCurrent_) {
    RemoveEntryAt(n);
    CalcCompression();
    return;
  }
  CheckEntry(n);
  const int at = n;
  uint32_t packed = uint32_t(packedSize_) - PackedEntrySize(at);
  if (at < entryCount_) packed -= PackedEntrySize(at + 1);
  RemoveEntryAt(n);
  if (at <= entryCount_) packed += CompressEntry(at);
  packedSize_ = entryCount_ == 0 ? 0 : uint16_t(packed);
  packingCurrent_ = true;
}

uint32_t TPage::CompressEntry(int n) {
  uint32_t k = keyLength_;
  uint8_t* s = Slot(n);
  uint32_t p = 0, t = 0;
  if ((compression_ & KeyCompression::Prefix) && n > 1) p = CommonPrefixLength(Slot(n - 1), s, uint16_t(k));
  if (compression_ & KeyCompression::Trailing) {
    uint32_t room = MaxTrailing(p);
    if (room > 0) t = TrailingZeroCount(s + k - 1 - KeptSuffix(p), room);
  }
  s[k + kSlotPrefix] = uint8_t(p);
  s[k + kSlotTrailing] = uint8_t(t);
  return PackedEntrySize(n);
}

bool TPage::AppendEntry(const uint8_t* key, uint32_t reference, uint32_t keyCount) {
  if (!IsCompressedLeaf() && entryCount_ >= GetMaxEntries()) return false;
  if (entryCount_ == UINT16_MAX) RaiseCorrupt();
  // What InsertKeyAt, SetEntryReference and SetEntryKeyCount make of an
  // entry after the last, written in one go: a bulk load appends every
  // key of an index this way.
  CloseFrontGap();
  Spread();
  const uint32_t step = SlotSize();
  if (size_t(entryCount_ + 1u) * step > buffer_.size()) SetBufferSize(entryCount_ + 1u);
  uint8_t* slot = buffer_.data() + size_t(entryCount_) * step;
  // Every byte of the slot written once: the key, then its ten bytes after.
  ShortBytes::Copy(slot, key, keyLength_);
  uint8_t* tail = slot + keyLength_;
  StoreU32(tail + kSlotReference, reference);
  StoreU32(tail + kSlotKeyCount, !IsLeaf() && KeepsKeyCounts() ? keyCount : 0);
  tail[kSlotPrefix] = 0;
  tail[kSlotTrailing] = 0;
  int at = ++entryCount_;
  dirtyEnd_ = std::max(dirtyEnd_, size_t(at) * step);
  modified_ = true;
  if (!IsCompressedLeaf()) {
    packedSize_ = 0;
    return true;
  }
  // Only the new last entry packs differently: its prefix count depends on
  // the entry before it alone, so the packed size grows by its size.
  uint32_t packed = uint32_t(at == 1 ? 0 : packedSize_) + CompressEntry(at);
  if (packed > PageLayout::AreaSize && at > 1) {
    RemoveEntryAt(at);
    return false;
  }
  packedSize_ = uint16_t(std::min<uint32_t>(packed, UINT16_MAX));
  return true;
}

void TPage::AppendEntriesFrom(const TPage& source, int first, int last) {
  InsertEntriesFrom(source, first, last, false);
}

void TPage::PrependEntriesFrom(const TPage& source, int first, int last) {
  InsertEntriesFrom(source, first, last, true);
}

void TPage::InsertEntriesFrom(const TPage& source, int first, int last, bool front) {
  if (last < first) return;
  source.CheckEntry(first);
  source.CheckEntry(last);
  if (&source == this || source.keyLength_ != keyLength_ || source.IsLeaf() != IsLeaf() ||
      entryCount_ + (last - first + 1) > UINT16_MAX)
    RaiseCorrupt();
  const int count = last - first + 1;
  CloseFrontGap();
  if (stored_) {
    // This page still as stored: each entry's stored bytes, which begin the
    // source's slot as they begin a stored entry, in one block when the
    // source is as stored too (a page under half full merged into its
    // sibling, or sharing with it, moves half a page or more).
    ForgetCountSums();
    const size_t step = StoredEntrySize();
    SetBufferSize(uint32_t(entryCount_ + count));
    uint8_t* base = buffer_.data();
    if (front) std::memmove(base + size_t(count) * step, base, size_t(entryCount_) * step);
    uint8_t* at = base + (front ? 0 : size_t(entryCount_) * step);
    if (source.stored_) {
      std::memcpy(at, source.Entries() + size_t(first - 1) * step, size_t(count) * step);
    } else {
      for (int n = first; n <= last; ++n, at += step) std::memcpy(at, source.Slot(n), step);
    }
    entryCount_ = uint16_t(entryCount_ + count);
    dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * step);
    modified_ = true;
    return;
  }
  // This page in slots: the entries are written into its slots, and the
  // source's read at its stride.
  Spread();
  const uint32_t k = keyLength_, slot = SlotSize();
  SetBufferSize(uint32_t(entryCount_ + count));
  const bool counts = !IsLeaf() && KeepsKeyCounts();
  uint8_t* at = buffer_.data() + (front ? 0 : size_t(entryCount_) * slot);
  // Entries in front make room by moving the page's own up, in one move.
  if (front) std::memmove(buffer_.data() + size_t(count) * slot, buffer_.data(), size_t(entryCount_) * slot);
  if (!source.stored_) {
    // The source in slots of the same size: the run in one block, then
    // the packing counts zero, as the entry-by-entry copy leaves them. (A
    // slot of a leaf or of a branch without key counts holds a count of 0:
    // SetEntryKeyCount writes none there.) A split moves half a page, a
    // merge up to half.
    std::memcpy(at, source.Entries() + size_t(first - 1) * slot, size_t(count) * slot);
    for (int i = 0; i < count; ++i, at += slot) {
      at[k + kSlotPrefix] = 0;
      at[k + kSlotTrailing] = 0;
    }
    entryCount_ = uint16_t(entryCount_ + count);
    dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * slot);
    modified_ = true;
    return;
  }
  for (int n = first; n <= last; ++n, at += slot) {
    const uint8_t* s = source.Slot(n);
    std::memset(at, 0, slot);
    std::memcpy(at, s, k);
    StoreU32(at + k + kSlotReference, LoadU32(s + k + kSlotReference));
    if (counts) StoreU32(at + k + kSlotKeyCount, LoadU32(s + k + kSlotKeyCount));
  }
  entryCount_ = uint16_t(entryCount_ + count);
  dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * slot);
  modified_ = true;
}

void TPage::RemoveFirstEntries(int count) {
  if (count <= 0) return;
  if (count > entryCount_) RaiseCorrupt();
  CloseFrontGap();
  if (stored_)
    ForgetCountSums();
  else
    Spread();
  const uint32_t slot = Stride();
  const size_t kept = size_t(entryCount_ - count) * slot, removed = size_t(count) * slot;
  std::memmove(buffer_.data(), buffer_.data() + removed, kept);
  // The slots the entries left are zero again, as after RemoveEntryAt.
  std::memset(buffer_.data() + kept, 0, removed);
  dirtyEnd_ = std::max(dirtyEnd_, kept + removed);
  entryCount_ = uint16_t(entryCount_ - count);
  modified_ = true;
}

// --- Disk transfer ---

size_t TPage::PackEntries(uint8_t* dest) {
  if (pageType_ == PageType::Data) {
    CloseFrontGap();
    SetDataBufferSize();
    std::memcpy(dest, buffer_.data(), PageLayout::AreaSize);
    return PageLayout::AreaSize;
  }
  if (entryCount_ == 0) return 0;
  uint32_t k = keyLength_;
  // Nothing may be written past the area, whatever the slots hold.
  if (IsCompressedLeaf() ? packedSize_ > PageLayout::AreaSize : entryCount_ > GetMaxEntries()) RaiseCorrupt();
  if (stored_) {
    // Still as read: the entries go back as they came.
    std::memcpy(dest, Entries(), size_t(entryCount_) * StoredEntrySize());
    return size_t(entryCount_) * StoredEntrySize();
  }
  uint8_t* d = dest;
  if (!IsCompressedLeaf()) {
    // A slot begins with the stored entry (key, reference, and on a branch
    // with key counts the count): one copy per entry. Every commit writes
    // each page it changed whole, and a large transaction's spill writes
    // each page again each time it changed, so this runs for every entry
    // of every such page: an entry of integers is a few bytes, copied
    // inline rather than by a call.
    static_assert(kSlotReference == 0 && kSlotKeyCount == 4);
    const size_t stored = StoredEntrySize(), slot = SlotSize();
    const uint8_t* s = Entries();
    for (int n = 1; n <= entryCount_; ++n, s += slot, d += stored) ShortBytes::Copy(d, s, stored);
    return size_t(d - dest);
  }
  for (int n = 1; n <= entryCount_; ++n) {
    const uint8_t* s = Slot(n);
    uint32_t reference = LoadU32(s + k + kSlotReference);
    if (!IsLeaf()) {
      std::memcpy(d, s, k);
      StoreU32(d + k, reference);
      d += k + 4;
      if (KeepsKeyCounts()) StoreU32(d, LoadU32(s + k + kSlotKeyCount)), d += 4;
      continue;
    }
    uint32_t p = 0, t = 0, suffix = 0;
    if (compression_ & KeyCompression::Prefix) *d++ = uint8_t(p = s[k + kSlotPrefix]);
    if (compression_ & KeyCompression::Trailing) {
      *d++ = uint8_t(t = s[k + kSlotTrailing]);
      suffix = KeptSuffix(p);
    }
    // A few bytes each, for every entry of every leaf written.
    uint32_t kept = k - suffix - t - p;
    ShortBytes::Copy(d, s + p, kept);
    d += kept;
    ShortBytes::Copy(d, s + k - suffix, suffix);
    d += suffix;
    StoreU32(d, reference);
    d += 4;
  }
  return size_t(d - dest);
}

void TPage::UnpackEntries(const uint8_t* source) {
  CloseFrontGap();
  stored_ = false;
  ForgetCountSums();
  if (pageType_ == PageType::Data) {
    SetDataBufferSize();
    std::memcpy(buffer_.data(), source, PageLayout::AreaSize);
    dirtyEnd_ = std::max<size_t>(dirtyEnd_, PageLayout::AreaSize);
    return;
  }
  if (entryCount_ == 0) return;
  if (IsCompressedLeaf()) return UnpackCompressed(source);
  uint32_t k = keyLength_;
  uint32_t size = IsLeaf() ? k + 4 : k + (KeepsKeyCounts() ? 8 : 4);
  if (uint64_t(entryCount_) * size > PageLayout::AreaSize) RaiseCorrupt();
  const uint32_t slotSize = SlotSize();
  SetBufferSize(entryCount_, size_t(entryCount_) * slotSize);
  dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * slotSize);
  const bool counts = !IsLeaf() && KeepsKeyCounts();
  const uint8_t* s = source;
  uint8_t* slot = buffer_.data();
  for (int n = 1; n <= entryCount_; ++n, s += size, slot += slotSize) {
    // Every byte of the slot is written: a page read in is not cleared first.
    std::memcpy(slot, s, k);
    StoreU32(slot + k + kSlotReference, LoadU32(s + k));
    StoreU32(slot + k + kSlotKeyCount, counts ? LoadU32(s + k + 4) : 0);
    slot[k + kSlotPrefix] = 0;
    slot[k + kSlotTrailing] = 0;
  }
}

// The counts of a compressed leaf come from the file and are trusted only as
// far as they describe bytes inside the area and inside the key.
void TPage::UnpackCompressed(const uint8_t* source) {
  uint32_t k = keyLength_;
  // Every packed entry takes at least its count bytes and its record number.
  uint32_t smallest = (compression_ == KeyCompression::Both ? 2u : 1u) + 4u;
  if (uint32_t(entryCount_) * smallest > PageLayout::AreaSize) RaiseCorrupt();
  SetBufferSize(entryCount_);
  dirtyEnd_ = std::max(dirtyEnd_, size_t(entryCount_) * SlotSize());
  uint32_t offset = 0;
  for (int n = 1; n <= entryCount_; ++n) {
    uint8_t* slot = buffer_.data() + size_t(n - 1) * SlotSize();
    uint32_t p = 0, t = 0, suffix = 0;
    if (compression_ & KeyCompression::Prefix) {
      if (offset + 1 > PageLayout::AreaSize) RaiseCorrupt();
      p = source[offset++];
      if (p > k || p > PageLayout::MaxCompressionCount || (n == 1 && p != 0)) RaiseCorrupt();
    }
    if (compression_ & KeyCompression::Trailing) {
      if (offset + 1 > PageLayout::AreaSize) RaiseCorrupt();
      t = source[offset++];
      if (t > MaxTrailing(p)) RaiseCorrupt();
      suffix = KeptSuffix(p);
    }
    uint32_t kept = k - suffix - t - p;
    if (uint64_t(offset) + kept + suffix + 4 > PageLayout::AreaSize) RaiseCorrupt();
    std::memset(slot, 0, SlotSize());
    if (p) std::memcpy(slot, slot - SlotSize(), p);
    std::memcpy(slot + p, source + offset, kept);
    offset += kept;
    std::memcpy(slot + k - suffix, source + offset, suffix);
    offset += suffix;
    StoreU32(slot + k + kSlotReference, LoadU32(source + offset));
    offset += 4;
    slot[k + kSlotPrefix] = uint8_t(p);
    slot[k + kSlotTrailing] = uint8_t(t);
  }
  // The stored packed size must be what the entries actually took.
  if (offset != packedSize_) RaiseCorrupt();
}

void TPage::LoadFromBuffer(uint8_t* buffer, bool free) {
  if (owner_) owner_->UnscrambleBlock(buffer);
  std::memcpy(headerImage_, buffer, sizeof headerImage_);
  pageType_ = buffer[kType];
  packedSize_ = LoadU16(buffer + kPacked);
  priorPage_ = LoadU32(buffer + kPrior);
  nextPage_ = LoadU32(buffer + kNext);
  free_ = free;
  uint16_t count = free ? 0 : LoadU16(buffer + kCount);
  // A data page keeps raw bytes, never entries.
  if (pageType_ == PageType::Data) count = 0;
  entryCount_ = 0;
  stored_ = false;
  // The gap lies below the written bound: cleared with the rest below.
  front_ = 0;
  ForgetCountSums();
  // The entries unpacked write every byte of their slots; only what the page
  // held before beyond them is cleared, after the unpacking.
  const size_t before = dirtyEnd_;
  size_t used = 0;
  if (!free) {
    try {
      if (pageType_ > PageType::Data) RaiseCorrupt();
      if (IsCompressedLeaf() && packedSize_ > PageLayout::AreaSize) RaiseCorrupt();
      entryCount_ = count;
      if (pageType_ == PageType::Data) {
        UnpackEntries(buffer + PageLayout::HeaderSize);
        used = PageLayout::AreaSize;
      } else if (count > 0 && !IsCompressedLeaf()) {
        // Kept as stored, in a buffer sized for them (see SetBufferSize).
        const size_t bytes = size_t(count) * StoredEntrySize();
        if (bytes > PageLayout::AreaSize) RaiseCorrupt();
        stored_ = true;
        SetBufferSize(count, bytes);
        std::memcpy(buffer_.data(), buffer + PageLayout::HeaderSize, bytes);
        used = bytes;
      } else {
        UnpackEntries(buffer + PageLayout::HeaderSize);
        used = std::min(buffer_.size(), size_t(entryCount_) * SlotSize());
      }
    } catch (...) {
      // Leave no half-read entries behind for a caller that carries on.
      entryCount_ = 0;
      stored_ = false;
      std::fill(buffer_.begin(), buffer_.begin() + std::max(before, dirtyEnd_), 0);
      dirtyEnd_ = 0;
      throw;
    }
  }
  const size_t written = std::max(before, dirtyEnd_);
  if (written > used) std::fill(buffer_.begin() + used, buffer_.begin() + written, 0);
  dirtyEnd_ = used;
  modified_ = false;
}

void TPage::SaveToBuffer(uint8_t* buffer) {
  // Every header byte is written and the entries are packed from the
  // area's start: only what lies past them is cleared, not the whole
  // block first (every page of every commit comes here).
  std::memset(buffer, 0, PageLayout::HeaderSize);
  buffer[kType] = pageType_;
  StoreU16(buffer + kCount, free_ ? 0 : entryCount_);
  StoreU32(buffer + kPrior, priorPage_);
  StoreU32(buffer + kNext, nextPage_);
  StoreU16(buffer + kPacked, IsCompressedLeaf() && !free_ ? packedSize_ : 0);
  const size_t packed = free_ ? 0 : PackEntries(buffer + PageLayout::HeaderSize);
  if (packed > PageLayout::AreaSize) RaiseCorrupt();
  std::memset(buffer + PageLayout::HeaderSize + packed, 0, IndexFileLimits::BlockSize - PageLayout::HeaderSize - packed);
  std::memcpy(headerImage_, buffer, sizeof headerImage_);
  if (owner_) owner_->ScrambleBlock(buffer);
  modified_ = false;
}

void TPage::SpreadEntries() const {
  CloseFrontGap();
  const uint32_t k = keyLength_, size = StoredEntrySize(), slot = SlotSize();
  const bool counts = !IsLeaf() && KeepsKeyCounts();
  const size_t used = size_t(entryCount_) * slot;
  // A buffer sized for the stored entries is too small for their slots:
  // they go straight into a new one, which is zero past them.
  std::vector<uint8_t, TUninitAllocator<uint8_t>> slots;
  if (buffer_.size() < used) {
    const size_t room = RoundUp(uint32_t(used));
    slots.reserve(room);
    slots.resize(room);
    std::memset(slots.data() + used, 0, room - used);
  }
  const uint8_t* data = buffer_.data();
  uint8_t* target = slots.empty() ? buffer_.data() : slots.data();
  // Last entry first: in place, slot n starts at or after stored entry n,
  // and past it lie only entries already moved.
  for (int n = entryCount_; n >= 1; --n) {
    const uint8_t* from = data + size_t(n - 1) * size;
    uint8_t* to = target + size_t(n - 1) * slot;
    const uint32_t reference = LoadU32(from + k);
    const uint32_t keyCount = counts ? LoadU32(from + k + 4) : 0;
    std::memmove(to, from, k);
    StoreU32(to + k + kSlotReference, reference);
    StoreU32(to + k + kSlotKeyCount, keyCount);
    to[k + kSlotPrefix] = 0;
    to[k + kSlotTrailing] = 0;
  }
  if (slots.empty()) {
    dirtyEnd_ = std::max(dirtyEnd_, used);
  } else {
    buffer_.swap(slots);
    dirtyEnd_ = used;
  }
  stored_ = false;
  ForgetCountSums();
}

void TPage::StoreCompactly(TPage* heir) {
  if (stored_ || entryCount_ == 0 || pageType_ == PageType::Data || IsCompressedLeaf()) return;
  CloseFrontGap();
  const size_t size = StoredEntrySize(), slot = SlotSize();
  const size_t used = size_t(entryCount_) * size;
  const size_t room = RoundUp(uint32_t(used));
  std::vector<uint8_t, TUninitAllocator<uint8_t>> compact;
  compact.reserve(room);
  compact.resize(room);
  // A slot begins with the stored entry (see PackEntries).
  const uint8_t* s = buffer_.data();
  uint8_t* d = compact.data();
  for (int n = 1; n <= entryCount_; ++n, s += slot, d += size) std::memcpy(d, s, size);
  std::memset(compact.data() + used, 0, compact.size() - used);
  buffer_.swap(compact);
  const size_t slotsEnd = std::exchange(dirtyEnd_, used);
  stored_ = true;
  ForgetCountSums();
  if (!heir || heir == this || heir->buffer_.size() >= compact.size()) return;
  // The heir's bytes keep their offsets (its front gap and layout with
  // them); what the slots left past them becomes zero, as past every
  // buffer's written part.
  const size_t heirEnd = heir->dirtyEnd_;
  std::memcpy(compact.data(), heir->buffer_.data(), heirEnd);
  if (slotsEnd > heirEnd) std::memset(compact.data() + heirEnd, 0, slotsEnd - heirEnd);
  heir->buffer_.swap(compact);
}

// --- Searches ---

namespace {

// The comparisons of a search: through the position's collation, or, for
// an index ordered by its key bytes, memcmp called here (the same order,
// without two calls per step).
struct TCollatedOrder {
  const TIndexPosition& c;
  int operator()(const uint8_t* a, const uint8_t* b, int n) const { return c.CompareKeys(a, b, n); }
};
struct TByteOrder {
  bool descending;
  int operator()(const uint8_t* a, const uint8_t* b, int n) const {
    const int raw = std::memcmp(a, b, size_t(n));
    if (raw == 0) return 0;
    return (raw > 0) != descending ? 1 : -1;
  }
};

// The first N bytes as one number whose order is theirs (the first byte
// the most significant): two keys of N bytes compare as memcmp would.
template <int N>
uint64_t OrderedImage(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, N);
  // On a big-endian machine the copy is that number already.
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// TByteOrder for keys of N bytes, N at most 8 (integer and date keys, the
// deleted-records key): two loads and one comparison in place of a call
// to memcmp at every step of a search.
template <int N>
struct TShortByteOrder {
  bool descending;
  int operator()(const uint8_t* a, const uint8_t* b, int) const {
    const uint64_t x = OrderedImage<N>(a), y = OrderedImage<N>(b);
    if (x == y) return 0;
    return (x > y) != descending ? 1 : -1;
  }
};

}  // namespace

template <typename Compare>
bool TPage::BinarySearchBy(const Compare& compare, const uint8_t* key, bool firstAbove, bool insert,
                           int& position) const {
  int low = 1, high = entryCount_;
  position = insert ? 0 : 1;
  const uint8_t* entries = Entries();
  const size_t stride = Stride();
  while (high >= low) {
    int middle = (low + high) / 2;
    position = middle;
    int r = compare(entries + size_t(middle - 1) * stride, key, keyLength_);
    if (r == 0) return true;
    if (r > 0) {
      high = middle - 1;
      if (high < low && !firstAbove && high >= (insert ? 0 : 1)) position = high;
    } else {
      low = middle + 1;
      if (high < low && firstAbove && low <= entryCount_) position = low;
    }
  }
  return false;
}

bool TPage::BinarySearch(const TIndexPosition& c, const uint8_t* key, bool firstAbove, bool insert,
                         int& position) const {
  if (!c.ComparesBytes()) return BinarySearchBy(TCollatedOrder{c}, key, firstAbove, insert, position);
  const bool descending = c.BytesDescending();
  switch (keyLength_) {
    case 4: return BinarySearchBy(TShortByteOrder<4>{descending}, key, firstAbove, insert, position);
    case 5: return BinarySearchBy(TShortByteOrder<5>{descending}, key, firstAbove, insert, position);
    case 6: return BinarySearchBy(TShortByteOrder<6>{descending}, key, firstAbove, insert, position);
    case 7: return BinarySearchBy(TShortByteOrder<7>{descending}, key, firstAbove, insert, position);
    case 8: return BinarySearchBy(TShortByteOrder<8>{descending}, key, firstAbove, insert, position);
    default: return BinarySearchBy(TByteOrder{descending}, key, firstAbove, insert, position);
  }
}

int TPage::CompareEntryKey(const TIndexPosition& c, int n, const uint8_t* key) const {
  CheckEntry(n);
  const uint8_t* entry = Slot(n);
  if (!c.ComparesBytes()) return TCollatedOrder{c}(entry, key, keyLength_);
  const bool descending = c.BytesDescending();
  switch (keyLength_) {
    case 4: return TShortByteOrder<4>{descending}(entry, key, 4);
    case 5: return TShortByteOrder<5>{descending}(entry, key, 5);
    case 6: return TShortByteOrder<6>{descending}(entry, key, 6);
    case 7: return TShortByteOrder<7>{descending}(entry, key, 7);
    case 8: return TShortByteOrder<8>{descending}(entry, key, 8);
    default: return TByteOrder{descending}(entry, key, keyLength_);
  }
}

bool TPage::FindKey(const TIndexPosition& c, const uint8_t* key, int& position) const {
  if (entryCount_ == 0) RaiseCorrupt();
  return BinarySearch(c, key, false, false, position) && IsLeaf();
}

void TPage::FindInsertPosition(const TIndexPosition& c, const uint8_t* key, int& position) const {
  if (entryCount_ == 0) RaiseCorrupt();
  BinarySearch(c, key, false, true, position);
}

void TPage::FindDeletePosition(const TIndexPosition& c, const uint8_t* key, int& position) const {
  if (entryCount_ == 0) RaiseCorrupt();
  BinarySearch(c, key, false, false, position);
}

bool TPage::FindKeyPosition(const TIndexPosition& c, const uint8_t* key, bool nearest, int& position,
                            int32_t& keyPosition) const {
  if (entryCount_ == 0) RaiseCorrupt();
  bool found = BinarySearch(c, key, nearest && IsLeaf(), false, position);
  keyPosition += int32_t(CountKeysBefore(position));
  return found;
}

bool TPage::SearchRange(const TIndexPosition& c, const uint8_t* key, bool nearest, int& position,
                        int32_t& keyPosition, const uint8_t* endKey) const {
  if (entryCount_ == 0) RaiseCorrupt();
  int k = keyLength_;
  int e = 1;
  position = 1;
  if (!IsLeaf()) {
    for (;; ++e) {
      if (c.CompareKeys(Slot(e), endKey, k) > 0) break;
      int r = c.CompareKeys(Slot(e), key, k);
      if (r == 0) return position = e, false;
      if (r > 0) break;
      if (e == entryCount_) return position = e, false;
      keyPosition += int32_t(GetEntryKeyCount(e));
    }
    if (e == 1) return position = 1, false;
    --e;
    keyPosition -= int32_t(GetEntryKeyCount(e));
    position = e;
    return false;
  }
  for (;; ++e) {
    if (c.CompareKeys(Slot(e), endKey, k) > 0) {
      if (e != 1) --e, --keyPosition;
      position = e;
      return false;
    }
    int r = c.CompareKeys(Slot(e), key, k);
    if (r == 0) return position = e, true;
    if (r > 0) break;
    if (e == entryCount_) return position = e, false;
    ++keyPosition;
  }
  if (!nearest && e != 1) --e, --keyPosition;
  position = e;
  return false;
}

void TPage::SeekFirst(int32_t& keyPosition, int& position) const {
  keyPosition = 1;
  position = 1;
}

void TPage::SeekLast(int32_t& keyPosition, int& position) const {
  position = entryCount_;
  keyPosition += int32_t(CountKeysBefore(position));
}

void TPage::FindLowerBound(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                           int& position) const {
  position = 1;
  if (entryCount_ == 0) return;
  BinarySearch(c, key, IsLeaf(), false, position);
  keyPosition += int32_t(CountKeysBefore(position));
}

void TPage::FindUpperBound(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                           int& position) const {
  position = 1;
  if (entryCount_ == 0) return;
  BinarySearch(c, key, false, false, position);
  keyPosition += int32_t(CountKeysBefore(position));
}

void TPage::FindLowerBoundPosition(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                                   int& position) const {
  FindLowerBound(c, keyPosition, key, position);
}

void TPage::FindUpperBoundPosition(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                                   int& position) const {
  FindUpperBound(c, keyPosition, key, position);
}

int TPage::CountContiguousRecords(int maximum, int direction, int n) const {
  if (entryCount_ == 0) RaiseCorrupt();
  CheckEntry(n);
  int step = direction == 1 ? 1 : -1;
  int count = 1;
  uint32_t record = GetEntryReference(n);
  for (int e = n + step; count < maximum && e >= 1 && e <= entryCount_; e += step) {
    uint32_t next = GetEntryReference(e);
    if (next != record + uint32_t(step)) break;
    record = next;
    ++count;
  }
  return count;
}

bool TPage::MarkRecordsUpToKey(const TIndexPosition& c, const uint8_t* key, int& position,
                               TRecordsBitmap& bitmap) const {
  if (position < 1) position = 1;
  for (; position <= entryCount_; ++position) {
    if (c.CompareKeys(Slot(position), key, keyLength_) > 0) return false;
    bitmap.SetBit(int32_t(GetEntryReference(position)));
  }
  return true;
}

int TPage::MarkRecordsNotAbove(const TIndexPosition& c, const uint8_t* end, int length, int from,
                               TRecordsBitmap& bitmap) const {
  int e = std::max(from, 1);
  if (e > entryCount_) return e;
  const uint8_t* base = Entries();
  const size_t stride = Stride();
  if (!end) {
    for (; e <= entryCount_; ++e) bitmap.SetBit(int32_t(LoadU32(base + size_t(e - 1) * stride + keyLength_)));
    return e;
  }
  if (c.ComparesBytes()) {
    // Byte order, as CompareKeys takes it for such an index, without its
    // call per entry.
    const bool down = c.BytesDescending();
    for (; e <= entryCount_; ++e) {
      const uint8_t* slot = base + size_t(e - 1) * stride;
      const int raw = length > 0 ? std::memcmp(slot, end, size_t(length)) : 0;
      if (down ? raw < 0 : raw > 0) break;
      bitmap.SetBit(int32_t(LoadU32(slot + keyLength_)));
    }
    return e;
  }
  for (; e <= entryCount_; ++e) {
    const uint8_t* slot = base + size_t(e - 1) * stride;
    if (c.CompareKeys(slot, end, length) > 0) break;
    bitmap.SetBit(int32_t(LoadU32(slot + keyLength_)));
  }
  return e;
}

// --- Pool ---

std::unique_ptr<TPage> TPageStack::Pop(bool clear) {
  if (pages_.empty()) return std::make_unique<TPage>(owner_);
  std::unique_ptr<TPage> page = std::move(pages_.back());
  pages_.pop_back();
  if (clear) page->Clear();
  page->ResetUseCount();
  return page;
}

void TPageStack::Push(std::unique_ptr<TPage>& page) {
  if (!page) return;
  if (pages_.size() < Capacity) {
    page->older = page->newer = nullptr;
    page->pinned = false;
    pages_.push_back(std::move(page));
  }
  page.reset();
}
