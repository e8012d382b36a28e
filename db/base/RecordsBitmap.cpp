#include "db/base/RecordsBitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr int32_t kGranularity = 256;  // bytes

// Mask of bits lo..hi (0..31) of a word.
uint32_t BitRange(int lo, int hi) {
  const uint32_t upTo = hi >= 31 ? 0xFFFFFFFFu : (1u << (hi + 1)) - 1;
  return upTo & ~((1u << lo) - 1);
}

}  // namespace

namespace {

int64_t CountPortable(const uint32_t* words, size_t n) {
  int64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += std::popcount(words[i]);
  return count;
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QV_BITMAP_RUNTIME_POPCNT 1
// Compiled for the instruction whatever the build's target; called only when
// the processor reports it, so the program still runs on any x86 processor.
__attribute__((target("popcnt"))) int64_t CountWithInstruction(const uint32_t* words, size_t n) {
  int64_t count = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    uint64_t pair;
    std::memcpy(&pair, words + i, sizeof pair);
    count += __builtin_popcountll(pair);
  }
  if (i < n) count += __builtin_popcount(words[i]);
  return count;
}

bool ProcessorCounts() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
}
#endif

}  // namespace

int64_t CountWordBits(const uint32_t* words, size_t n) {
#ifdef QV_BITMAP_RUNTIME_POPCNT
  if (ProcessorCounts()) return CountWithInstruction(words, n);
#endif
  return CountPortable(words, n);
}

void TRecordsBitmap::Widen(size_t first, size_t end) {
  if (first >= end) return;
  if (lo_ >= hi_) {
    std::fill(words_.begin() + ptrdiff_t(first), words_.begin() + ptrdiff_t(end), 0u);
    lo_ = first;
    hi_ = end;
    return;
  }
  if (first < lo_) {
    std::fill(words_.begin() + ptrdiff_t(first), words_.begin() + ptrdiff_t(lo_), 0u);
    lo_ = first;
  }
  if (end > hi_) {
    std::fill(words_.begin() + ptrdiff_t(hi_), words_.begin() + ptrdiff_t(end), 0u);
    hi_ = end;
  }
}

void TRecordsBitmap::SetBufferSize(int32_t size) {
  if (size <= 0) {
    LeaveSpan();
    if (words_.size() * 4 > kKeptStorageBytes) {
      words_.clear();
      words_.shrink_to_fit();
      onesWords_ = 0;
    }
    bufferWords_ = 0;
    recordCount_ = wordCount_ = 0;
    lo_ = hi_ = 0;
    ForgetGap();
    full_ = false;
    return;
  }
  const int64_t rounded = (int64_t(size) + kGranularity - 1) / kGranularity * kGranularity;
  if (rounded > BufferSize()) {
    // The words the buffer takes in lie outside the span, so they read as
    // clear whatever the storage held there.
    bufferWords_ = static_cast<size_t>(rounded / 4);
    if (bufferWords_ > words_.size()) words_.resize(bufferWords_, 0);
    full_ = false;
  }
}

void TRecordsBitmap::SetSize(int32_t count) {
  count = std::max(count, 0);
  if (count == recordCount_) return;
  recordCount_ = count;
  const int64_t bitCount = (int64_t(count) + 31) / 32 * 32;
  SetBufferSize(static_cast<int32_t>(bitCount / 8));
  wordCount_ = static_cast<int32_t>(bitCount / 32);
}

void TRecordsBitmap::SetBitWidening(int32_t recNo) {
  if (recNo < 1 || recNo > BufferSize() * 8) return;
  const size_t word = size_t(recNo - 1) / 32;
  Widen(word, word + 1);
  if (InGap(word)) ForgetGap();
  words_[word] |= 1u << ((recNo - 1) % 32);
}

int32_t TRecordsBitmap::DistanceToNthSet(int32_t from, int32_t n, int32_t limit, bool forward) const {
  if (n < 1 || limit < 1) return 0;
  // The records looked at, [first, last], clipped to the buffer (IsSet reads
  // nothing past it as set).
  const int64_t lowest = forward ? int64_t(from) + 1 : int64_t(from) - limit;
  const int64_t highest = forward ? int64_t(from) + limit : int64_t(from) - 1;
  const int64_t first = std::max<int64_t>(lowest, 1), last = std::min<int64_t>(highest, int64_t(BufferSize()) * 8);
  if (first > last) return 0;
  const size_t firstWord = size_t(first - 1) / 32, lastWord = size_t(last - 1) / 32;
  // Whole words are counted; only the word that holds the n-th bit is
  // walked bit by bit.
  for (size_t k = 0; k <= lastWord - firstWord; ++k) {
    const size_t i = forward ? firstWord + k : lastWord - k;
    uint32_t bits = Word(i);
    if (i == firstWord) bits &= ~0u << ((first - 1) % 32);
    if (i == lastWord) bits &= ~0u >> (31 - (last - 1) % 32);
    const int count = std::popcount(bits);
    if (count < n) {
      n -= count;
      continue;
    }
    for (; n > 1; --n) bits &= forward ? bits - 1 : ~(1u << (31 - std::countl_zero(bits)));
    const int bit = forward ? std::countr_zero(bits) : 31 - std::countl_zero(bits);
    const int64_t record = int64_t(i) * 32 + bit + 1;
    return int32_t(forward ? record - from : from - record);
  }
  return 0;
}

int32_t TRecordsBitmap::SetRunFrom(int32_t from, int32_t limit, int32_t highest, bool forward) const {
  int32_t count = 1;
  const int64_t top = std::min<int64_t>(highest, int64_t(BufferSize()) * 8);
  int64_t r = forward ? int64_t(from) + 1 : int64_t(from) - 1;
  while (count < limit && r >= 1 && r <= top) {
    const size_t i = size_t(r - 1) / 32;
    const int bit = int((r - 1) % 32);
    const uint32_t w = Word(i);
    // The set bits from r on within the word, and how many the word holds
    // in that direction.
    const int run = forward ? std::countr_one(w >> bit) : std::countl_one(w << (31 - bit));
    const int inWord = forward ? 32 - bit : bit + 1;
    const int64_t room = forward ? top - r + 1 : r;
    const int32_t taken = int32_t(std::min<int64_t>({int64_t(run), room, int64_t(limit - count)}));
    count += taken;
    if (run < inWord) break;
    r += forward ? taken : -taken;
  }
  return count;
}

int32_t TRecordsBitmap::ReachBeforeGap(int32_t from, int32_t limit, int32_t highest, int32_t gap,
                                       bool forward) const {
  const int64_t top = std::min<int64_t>(highest, int64_t(BufferSize()) * 8);
  int64_t lo, hi;
  if (forward) {
    lo = int64_t(from) + 1;
    hi = std::min<int64_t>(int64_t(from) + limit - 1, top);
  } else {
    // Walking back from above the records finds nothing at all.
    if (int64_t(from) - 1 > top) return 1;
    lo = std::max<int64_t>(int64_t(from) - limit + 1, 1);
    hi = int64_t(from) - 1;
  }
  if (lo < 1) lo = 1;
  if (limit < 2 || lo > hi) return 1;
  const size_t firstWord = size_t(lo - 1) / 32, lastWord = size_t(hi - 1) / 32;
  int64_t previous = from;  // the last set bit met (from itself to start)
  int64_t reach = 1;
  for (size_t k = 0; k <= lastWord - firstWord; ++k) {
    const size_t i = forward ? firstWord + k : lastWord - k;
    uint32_t mask = ~0u;
    if (i == firstWord) mask &= ~0u << ((lo - 1) % 32);
    if (i == lastWord) mask &= ~0u >> (31 - (hi - 1) % 32);
    uint32_t bits = Word(i) & mask;
    const int64_t wordFirst = std::max<int64_t>(int64_t(i) * 32 + 1, lo);
    const int64_t wordLast = std::min<int64_t>(int64_t(i) * 32 + 32, hi);
    if (bits == 0) {
      // Every bit of the word in range clear: the run of clear bits may
      // have grown past the gap.
      if ((forward ? wordLast - previous : previous - wordFirst) > gap) break;
      continue;
    }
    if (bits == mask) {
      // Every bit set: only the step into the word can break the walk.
      if ((forward ? wordFirst - previous : previous - wordLast) - 1 > gap) break;
      previous = forward ? wordLast : wordFirst;
      reach = forward ? previous - from + 1 : from - previous + 1;
      continue;
    }
    bool stop = false;
    while (bits) {
      const int bit = forward ? std::countr_zero(bits) : 31 - std::countl_zero(bits);
      bits &= ~(1u << bit);
      const int64_t r = int64_t(i) * 32 + bit + 1;
      if ((forward ? r - previous : previous - r) - 1 > gap) {
        stop = true;
        break;
      }
      previous = r;
      reach = forward ? r - from + 1 : from - r + 1;
    }
    if (stop) break;
  }
  return int32_t(reach);
}

int32_t TRecordsBitmap::CountSet() const { return CountSetBefore(recordCount_ + 1); }

int64_t TRecordsBitmap::CountWords(size_t first, size_t end) const {
  if (first >= end) return 0;
  if (gapFirst_ >= gapEnd_ || gapEnd_ <= first || gapFirst_ >= end)
    return CountWordBits(words_.data() + first, end - first);
  int64_t count = 0;
  if (first < gapFirst_) count += CountWordBits(words_.data() + first, gapFirst_ - first);
  if (gapEnd_ < end) count += CountWordBits(words_.data() + gapEnd_, end - gapEnd_);
  return count;
}

int32_t TRecordsBitmap::CountSetBefore(int32_t recNo) const {
  const int32_t last = std::min(recNo - 1, recordCount_);  // records 1..last
  if (last < 1) return 0;
  if (full_) return last;
  int64_t count = 0;
  const size_t fullWords = size_t(last / 32);
  const size_t end = std::min(hi_, fullWords);
  count += CountWords(lo_, end);
  if (last % 32) count += std::popcount(Word(fullWords) & BitRange(0, last % 32 - 1));
  return int32_t(count);
}

bool TRecordsBitmap::FindNext(int32_t& recNo, int32_t n, int32_t& counter) const {
  if (n <= 0) return true;
  int32_t from = std::max(recNo, 0) + 1;
  if (from > recordCount_) return false;
  int32_t hits = 0;
  // Word by word: the bits of interest in each word are taken whole when they
  // cannot reach n, else one by one. The outcome is a bit-by-bit walk's.
  // Words outside the span are clear and skipped.
  while (from <= recordCount_) {
    const int32_t word = (from - 1) / 32;
    if (size_t(word) >= hi_) break;
    if (size_t(word) < lo_) {
      from = int32_t(lo_) * 32 + 1;
      continue;
    }
    if (InGap(size_t(word))) {
      if (int64_t(gapEnd_) * 32 >= recordCount_) break;
      from = int32_t(gapEnd_) * 32 + 1;
      continue;
    }
    const int lo = (from - 1) % 32;
    const int hi = std::min(31, recordCount_ - 1 - word * 32);
    uint32_t bits = words_[size_t(word)] & BitRange(lo, hi);
    if (bits != 0 && hits + 1 == n) {
      // The next set bit is the one asked for (a walk's every step): no
      // count of the word's bits.
      recNo = word * 32 + std::countr_zero(bits) + 1;
      ++counter;
      return true;
    }
    const int32_t found = std::popcount(bits);
    if (found > 0 && hits + found < n) {
      hits += found;
      counter += found;
      recNo = word * 32 + (31 - std::countl_zero(bits)) + 1;
    } else {
      while (bits) {
        const int bit = std::countr_zero(bits);
        bits &= bits - 1;
        recNo = word * 32 + bit + 1;
        ++counter;
        if (++hits == n) return true;
      }
    }
    from = (word + 1) * 32 + 1;
  }
  return false;
}

bool TRecordsBitmap::FindPrior(int32_t& recNo, int32_t n, int32_t& counter) const {
  if (n <= 0) return true;
  int32_t from = std::min(recNo - 1, recordCount_);
  if (from < 1) return false;
  int32_t hits = 0;
  while (from >= 1) {
    const int32_t word = (from - 1) / 32;
    if (size_t(word) < lo_) break;
    if (size_t(word) >= hi_) {
      from = int32_t(hi_) * 32;
      continue;
    }
    if (InGap(size_t(word))) {
      from = int32_t(gapFirst_) * 32;
      continue;
    }
    const int hi = (from - 1) % 32;
    uint32_t bits = words_[size_t(word)] & BitRange(0, hi);
    if (bits != 0 && hits + 1 == n) {
      recNo = word * 32 + (31 - std::countl_zero(bits)) + 1;
      --counter;
      return true;
    }
    const int32_t found = std::popcount(bits);
    if (found > 0 && hits + found < n) {
      hits += found;
      counter -= found;
      recNo = word * 32 + std::countr_zero(bits) + 1;
    } else {
      while (bits) {
        const int bit = 31 - std::countl_zero(bits);
        bits &= ~(1u << bit);
        recNo = word * 32 + bit + 1;
        --counter;
        if (++hits == n) return true;
      }
    }
    from = word * 32;
  }
  return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  const size_t size = size_t(wordCount_);
  // Nothing changes when both are full over this one's size.
  if (full_ && other.full_ && other.bufferWords_ >= size) return;
  LeaveSpan();
  full_ = false;
  if (hi_ <= size) {
    // Only the words both spans share can stay set.
    const size_t first = std::max(lo_, other.lo_), end = std::min(hi_, other.hi_);
    if (first >= end) {
      lo_ = hi_ = 0;
      ForgetGap();
      return;
    }
    for (size_t i = first; i < end; ++i) words_[i] &= other.words_[i];
    lo_ = first;
    hi_ = end;
    return;
  }
  // Live words past the size are kept as they are; below it only the shared
  // words can stay set, and the words from there up to the size are cleared.
  const size_t first = std::max(lo_, other.lo_), end = std::min({hi_, other.hi_, size});
  if (first >= end) {
    lo_ = std::max(lo_, size);
    return;
  }
  // A clear run that reaches the size is clear already: only the words below
  // it are combined and none need clearing.
  const bool runToSize = gapFirst_ < gapEnd_ && gapEnd_ >= size && gapFirst_ < end;
  const size_t andEnd = runToSize ? std::max(first, gapFirst_) : end;
  for (size_t i = first; i < andEnd; ++i) words_[i] &= other.words_[i];
  if (!runToSize) std::fill(words_.begin() + ptrdiff_t(andEnd), words_.begin() + ptrdiff_t(size), 0u);
  lo_ = first;
  // Everything from the last word left set up to the size is clear.
  size_t clearFrom = andEnd;
  while (clearFrom > first && words_[clearFrom - 1] == 0) --clearFrom;
  gapEnd_ = runToSize ? std::max(gapEnd_, size) : size;
  gapFirst_ = clearFrom;
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  if (full_) return;
  const size_t first = other.lo_, end = std::min(size_t(wordCount_), other.hi_);
  if (first >= end) return;
  Widen(first, end);
  if (first < gapEnd_ && gapFirst_ < end) ForgetGap();
  for (size_t i = first; i < end; ++i) words_[i] |= other.words_[i];
}

void TRecordsBitmap::InvertAll() {
  const size_t size = size_t(wordCount_);
  if (size == 0) return;
  Widen(0, size);
  ForgetGap();
  full_ = false;
  for (size_t i = 0; i < size; ++i) words_[i] = ~words_[i];
}

void TRecordsBitmap::ClearAll() {
  LeaveSpan();
  lo_ = hi_ = 0;
  ForgetGap();
  full_ = false;
}

void TRecordsBitmap::ClearRange(int32_t first, int32_t last, const TRecordsBitmap* mask) {
  const TSpanRange range = SpanRange(first, last);
  for (size_t i = range.from; i <= range.to; ++i) {
    uint32_t bits = range.InRange(i, words_[i]);
    if (mask) bits &= mask->Word(i);
    if (bits == 0) continue;
    words_[i] &= ~bits;
    full_ = false;
  }
}

void TRecordsBitmap::TrimSpan() {
  size_t first = lo_, end = hi_;
  while (first < end && words_[first] == 0) ++first;
  while (end > first && words_[end - 1] == 0) --end;
  if (first == lo_ && end == hi_) return;
  if (first >= end) return ClearAll();
  LeaveSpan();
  lo_ = first;
  hi_ = end;
  full_ = false;
  // The clear run is kept only where it still lies inside the span.
  gapFirst_ = std::max(gapFirst_, lo_);
  gapEnd_ = std::min(gapEnd_, hi_);
  if (gapFirst_ >= gapEnd_) ForgetGap();
}

void TRecordsBitmap::SetAll() {
  if (full_) return;
  // The words below the span and below onesWords_ hold ones already.
  const size_t from = lo_ < hi_ ? std::min(onesWords_, lo_) : onesWords_;
  if (from < bufferWords_)
    std::fill(words_.begin() + ptrdiff_t(from), words_.begin() + ptrdiff_t(bufferWords_), 0xFFFFFFFFu);
  onesWords_ = std::max(onesWords_, bufferWords_);
  lo_ = 0;
  hi_ = bufferWords_;
  ForgetGap();
  full_ = true;
}

bool TRecordsBitmap::ReadsAs(const TRecordsBitmap& other) const {
  if (recordCount_ != other.recordCount_) return false;
  // Outside both spans every word reads as clear.
  const size_t end = std::max(hi_, other.hi_);
  for (size_t i = std::min(lo_, other.lo_); i < end; ++i)
    if (Word(i) != other.Word(i)) return false;
  return true;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (this == &other) return;
  SetBufferSize(other.BufferSize());
  SetSize(other.recordCount_);
  // Full over full: the copy changes no word (this one's words past the
  // other's buffer are set and stay).
  if (full_ && other.full_) return;
  // Words of the old span may end up outside the new one; what is copied
  // lies inside it.
  LeaveSpan();
  // As a copy of the other's whole buffer would: live words of this one
  // past the other's buffer stay.
  const size_t otherSize = other.bufferWords_;
  full_ = other.full_ && bufferWords_ == otherSize;
  const size_t tailFirst = std::max(lo_, otherSize), tailEnd = hi_;
  if (other.full_) {
    // All ones: the words below the span and below onesWords_ hold them
    // already and are left alone.
    const size_t from = std::min(lo_ < hi_ ? std::min(onesWords_, lo_) : onesWords_, otherSize);
    std::copy(other.words_.begin() + ptrdiff_t(from), other.words_.begin() + ptrdiff_t(otherSize),
              words_.begin() + ptrdiff_t(from));
  } else {
    std::copy(other.words_.begin() + ptrdiff_t(other.lo_), other.words_.begin() + ptrdiff_t(other.hi_),
              words_.begin() + ptrdiff_t(other.lo_));
  }
  // The other's clear run comes along where its words were copied.
  gapFirst_ = std::max(other.gapFirst_, other.lo_);
  gapEnd_ = std::min(other.gapEnd_, other.hi_);
  if (gapFirst_ >= gapEnd_) ForgetGap();
  if (tailFirst >= tailEnd) {
    lo_ = other.lo_;
    hi_ = other.hi_;
    return;
  }
  if (other.lo_ < other.hi_) {
    std::fill(words_.begin() + ptrdiff_t(other.hi_), words_.begin() + ptrdiff_t(tailFirst), 0u);
    lo_ = other.lo_;
  } else {
    lo_ = tailFirst;
  }
  hi_ = tailEnd;
}

// ---- Pool ------------------------------------------------------------------

namespace {

class TBitmapPoolGuard {
 public:
  explicit TBitmapPoolGuard(TRecordsBitmapStack& pool) : pool_(pool) { pool_.Lock(); }
  ~TBitmapPoolGuard() { pool_.Unlock(); }
  TBitmapPoolGuard(const TBitmapPoolGuard&) = delete;
  TBitmapPoolGuard& operator=(const TBitmapPoolGuard&) = delete;

 private:
  TRecordsBitmapStack& pool_;
};

}  // namespace

TRecordsBitmap* TRecordsBitmapStack::Pop() {
  TRecordsBitmap* bitmap = nullptr;
  {
    TBitmapPoolGuard guard(*this);
    if (!held_.empty()) {
      bitmap = held_.back();
      held_.pop_back();
    }
  }
  // Made and cleared outside the lock: the bitmap is this caller's alone now.
  if (!bitmap) return new TRecordsBitmap;
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Push(TRecordsBitmap*& bitmap) {
  if (!bitmap) return;
  TBitmapPoolGuard guard(*this);
  if (held_.size() < kCapacity) held_.push_back(bitmap);
  else delete bitmap;
  bitmap = nullptr;
}

void TRecordsBitmapStack::PopMany(TRecordsBitmap** bitmaps, size_t count) {
  size_t taken = 0;
  {
    TBitmapPoolGuard guard(*this);
    for (; taken < count && !held_.empty(); ++taken) {
      bitmaps[taken] = held_.back();
      held_.pop_back();
    }
  }
  for (size_t i = 0; i < taken; ++i) bitmaps[i]->ClearAll();
  for (size_t i = taken; i < count; ++i) bitmaps[i] = nullptr;
  try {
    for (size_t i = taken; i < count; ++i) bitmaps[i] = new TRecordsBitmap;
  } catch (...) {
    PushMany(bitmaps, count);
    throw;
  }
}

void TRecordsBitmapStack::PushMany(TRecordsBitmap** bitmaps, size_t count) {
  TBitmapPoolGuard guard(*this);
  for (size_t i = 0; i < count; ++i) {
    TRecordsBitmap*& bitmap = bitmaps[i];
    if (!bitmap) continue;
    if (held_.size() < kCapacity) held_.push_back(bitmap);
    else delete bitmap;
    bitmap = nullptr;
  }
}

void TRecordsBitmapStack::Clear() {
  TBitmapPoolGuard guard(*this);
  while (!held_.empty()) {
    delete held_.back();
    held_.pop_back();
  }
}

size_t TRecordsBitmapStack::Count() {
  TBitmapPoolGuard guard(*this);
  return held_.size();
}

TRecordsBitmapStack& RecordsBitmapPool() {
  static TRecordsBitmapStack pool;
  return pool;
}

TRecordsBitmap* NewRecordsBitmap() { return RecordsBitmapPool().Pop(); }

void ReleaseRecordsBitmap(TRecordsBitmap*& bitmap) { RecordsBitmapPool().Push(bitmap); }
