#pragma once
// A set of record numbers of one table, one bit per record: the records that
// pass a filter or lie in a range, combined with AND and OR, counted for the
// filtered record count and walked to move a cursor by a number of
// qualifying records.
//
// Record n (from 1) is bit (n - 1) mod 32 of 32-bit word (n - 1) div 32, bit 0
// the least significant. The buffer grows in 256-byte steps and never
// shrinks while the bitmap lives (a size of 0 empties it: see below). Bits
// past RecordCount inside the buffer
// exist (SetAll and InvertAll set them, a smaller size keeps them so they
// reappear when it grows again), but counts and walks never report them.
//
// The bitmap keeps the span of words that may hold set bits; the words
// outside it read as clear whatever the buffer holds. A filter from an index
// range of a few keys thereby clears, copies, combines, counts and walks only
// the words of its records, not a table-sized buffer.
//
// An AND that keeps set words past the size (a copy of a full bitmap ANDed
// with a few records) clears the words between its last shared word and the
// size; the bitmap remembers that run of clear words inside its span, so
// that counts and walks step over it instead of testing it word by word.
//
// A cursor in record order fills a table-sized bitmap with ones and copies
// it at every open, and empties it again when it closes or changes index.
// An emptied bitmap therefore keeps its storage (up to kKeptStorageBytes)
// for the next size, and remembers how far its words outside the span hold
// all ones: filling or copying a full bitmap into them then writes nothing.
// What the bitmap reads never depends on either: the buffer (BufferSize)
// is the size it was given, and words outside the span read as clear.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/base/ReentrantLock.h"

class TRecordsBitmap {
 public:
  int32_t BufferSize() const { return static_cast<int32_t>(bufferWords_ * 4); }
  int32_t RecordCount() const { return recordCount_; }
  int32_t BitCount() const { return wordCount_ * 32; }
  int32_t WordCount() const { return wordCount_; }

  // Storage an emptied bitmap keeps for its next size (bytes): a table of
  // two million records. Below it a statement prepared each run opens its
  // cursor in record order without filling a table of ones again; the pool
  // of 64 then holds at most 16 MB.
  static constexpr size_t kKeptStorageBytes = 256 * 1024;

  // Grow-only, rounded up to a multiple of 256 bytes, new bytes clear; 0
  // empties the bitmap and gives up storage beyond kKeptStorageBytes.
  void SetBufferSize(int32_t size);
  // Covers records 1 to count; existing bits are kept. Callers clear the
  // bitmap after resizing when they need an empty set.
  void SetSize(int32_t count);

  // Numbers outside the buffer read as clear and are never written, so a
  // bad number cannot reach memory that is not the bitmap's.
  // Inline: a filtered walk tests one bit per index entry it steps past.
  bool IsSet(int32_t recNo) const {
    if (recNo < 1 || recNo > BufferSize() * 8) return false;
    return (Word(size_t(recNo - 1) / 32) >> ((recNo - 1) % 32)) & 1u;
  }
  // Inline where the word lies in the span already: a table's lock marks
  // set one bit per record a statement writes.
  void SetBit(int32_t recNo) {
    const size_t word = size_t(recNo - 1) / 32;
    if (recNo >= 1 && word >= lo_ && word < hi_ && !InGap(word)) {
      words_[word] |= 1u << ((recNo - 1) % 32);
      return;
    }
    SetBitWidening(recNo);
  }
  // Inline: a filter's first pass clears the bit of every record it drops.
  void ClearBit(int32_t recNo) {
    if (recNo < 1 || recNo > BufferSize() * 8) return;
    const size_t word = size_t(recNo - 1) / 32;
    if (word < lo_ || word >= hi_) return;
    words_[word] &= ~(1u << ((recNo - 1) % 32));
    full_ = false;
  }

  // The records from first to last (inclusive, any numbers) whose bits
  // IsSet reads as set, handed to visit in ascending order, or descending;
  // visit returns false to stop. Word by word: clear words cost one test.
  template <typename Visit>
  void ForEachSet(int32_t first, int32_t last, bool descending, Visit&& visit) const {
    const TSpanRange range = SpanRange(first, last);
    if (range.from > range.to) return;
    for (size_t k = 0; k <= range.to - range.from; ++k) {
      const size_t i = descending ? range.to - k : range.from + k;
      uint32_t bits = range.InRange(i, words_[i]);
      while (bits) {
        const int bit = descending ? 31 - std::countl_zero(bits) : std::countr_zero(bits);
        bits &= ~(1u << bit);
        if (!visit(int32_t(i * 32) + bit + 1)) return;
      }
    }
  }

  // As ForEachSet (ascending), for the records whose bit is also clear in
  // `other` (a null other: every set one). A word of each at a time: a
  // commit's record locks are thousands of bits, asked about in one pass.
  template <typename Visit>
  void ForEachSetNotIn(const TRecordsBitmap* other, int32_t first, int32_t last, Visit&& visit) const {
    const TSpanRange range = SpanRange(first, last);
    for (size_t i = range.from; i <= range.to; ++i) {
      uint32_t bits = range.InRange(i, words_[i]);
      if (other) bits &= ~other->Word(i);
      while (bits) {
        const int bit = std::countr_zero(bits);
        bits &= bits - 1;
        if (!visit(int32_t(i * 32) + bit + 1)) return;
      }
    }
  }

  // Clears the bits from first to last (inclusive, any numbers) that are
  // set in `mask` (a null mask: all of them), as ClearBit would one set bit
  // at a time, a word at a time.
  void ClearRange(int32_t first, int32_t last, const TRecordsBitmap* mask);

  // How far from `from` (1 to limit records on, or back) lies the n-th
  // record (n >= 1) whose bit IsSet reads as set, `from` itself not
  // counted; 0 when fewer than n lie within limit.
  int32_t DistanceToNthSet(int32_t from, int32_t n, int32_t limit, bool forward) const;

  // The read-ahead's walks, a word at a time. Only records 1 to highest
  // (and inside the buffer) are looked at, and of those only the limit - 1
  // after `from` (or before it): `from` itself counts as one whatever its
  // bit.
  // 1 plus the set bits that follow `from` without a clear one between.
  int32_t SetRunFrom(int32_t from, int32_t limit, int32_t highest, bool forward) const;
  // How far from `from` (`from` itself 1) lies the last set bit reached
  // before a run of more than gap clear bits; 1 when there is none.
  int32_t ReachBeforeGap(int32_t from, int32_t limit, int32_t highest, int32_t gap, bool forward) const;

  // Set bits among records 1 to RecordCount.
  int32_t CountSet() const;
  // Set bits among records 1 to recNo - 1.
  int32_t CountSetBefore(int32_t recNo) const;

  // Walks forward from recNo + 1 to RecordCount. At every set bit recNo moves
  // to it and counter grows by one; true when n set bits were found. When
  // the records end first the result is false and recNo rests on the last
  // hit (unchanged when there was none).
  bool FindNext(int32_t& recNo, int32_t n, int32_t& counter) const;
  // The same walking backward from recNo - 1 to record 1, counter falling by
  // one per hit.
  bool FindPrior(int32_t& recNo, int32_t n, int32_t& counter) const;
  // The first record after recNo (up to RecordCount) whose bit is set; 0
  // when there is none: FindNext's one step, inline for a walk's every
  // step where the next set bit lies in the same word.
  int32_t NextSet(int32_t recNo) const {
    const int32_t from = (recNo < 0 ? 0 : recNo) + 1;
    if (from > recordCount_) return 0;
    const size_t word = size_t(from - 1) / 32;
    if (word >= lo_ && word < hi_ && !InGap(word)) {
      const int32_t top = recordCount_ - 1 - int32_t(word * 32);
      uint32_t bits = words_[word] & (~0u << ((from - 1) % 32));
      if (top < 31) bits &= ~0u >> (31 - top);
      if (bits != 0) return int32_t(word * 32) + std::countr_zero(bits) + 1;
    }
    int32_t counter = 0;
    return FindNext(recNo, 1, counter) ? recNo : 0;
  }

  // Word by word over this bitmap's WordCount words; words the other lacks
  // count as clear.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  void InvertAll();
  // The whole buffer, past RecordCount too.
  void ClearAll();
  void SetAll();
  // Takes the other's size and copies its whole buffer.
  void Assign(const TRecordsBitmap& other);
  // Whether both cover the same records and read the same bit for each
  // number IsSet answers (a filter's candidates compared with those an
  // earlier build was given).
  bool ReadsAs(const TRecordsBitmap& other) const;
  // Shrinks the span to the words from the first to the last that hold a
  // set bit (none: empty), so that later walks and counts pass over fewer
  // words; what the bitmap reads does not change.
  void TrimSpan();

  // The words that may hold set bits, [first, end); empty as 0, 0.
  int32_t SpanFirstWord() const { return int32_t(lo_); }
  int32_t SpanEndWord() const { return int32_t(hi_); }

 private:
  // The span's words [from, to] that hold records first..last (inclusive,
  // any numbers; from > to when none): words outside the span read as
  // clear, so a walk over a table-sized range costs the words that were
  // set. InRange masks off an edge word's bits outside the range.
  struct TSpanRange {
    size_t from = 1, to = 0, firstWord = 0, lastWord = 0;
    uint32_t firstMask = ~0u, lastMask = ~0u;
    uint32_t InRange(size_t i, uint32_t bits) const {
      if (i == firstWord) bits &= firstMask;
      if (i == lastWord) bits &= lastMask;
      return bits;
    }
  };
  TSpanRange SpanRange(int32_t first, int32_t last) const {
    TSpanRange range;
    first = first < 1 ? 1 : first;
    if (last > BufferSize() * 8) last = BufferSize() * 8;
    if (first > last || lo_ >= hi_) return range;
    range.firstWord = size_t(first - 1) / 32;
    range.lastWord = size_t(last - 1) / 32;
    range.firstMask = ~0u << ((first - 1) % 32);
    range.lastMask = ~0u >> (31 - (last - 1) % 32);
    range.from = std::max(range.firstWord, lo_);
    range.to = std::min(range.lastWord, hi_ - 1);
    return range;
  }
  // Word i as the bitmap reads it: clear outside the span.
  uint32_t Word(size_t i) const { return i >= lo_ && i < hi_ ? words_[i] : 0u; }
  void SetBitWidening(int32_t recNo);
  // Before the span shrinks or moves: its words may then lie outside it.
  void LeaveSpan() {
    if (lo_ < hi_) onesWords_ = full_ ? std::max(onesWords_, bufferWords_) : std::min(onesWords_, lo_);
  }
  // Extends the span to cover [first, end), clearing the words it takes in.
  void Widen(size_t first, size_t end);
  // Set bits of words [first, end), the clear run left out.
  int64_t CountWords(size_t first, size_t end) const;
  bool InGap(size_t word) const { return word >= gapFirst_ && word < gapEnd_; }
  void ForgetGap() { gapFirst_ = gapEnd_ = 0; }

  // The storage; the buffer is its first bufferWords_ words.
  std::vector<uint32_t> words_;
  size_t bufferWords_ = 0;
  // Every word of the storage below onesWords_ that lies outside the span
  // is 0xFFFFFFFF (inside the buffer or past it). Writes inside the span
  // (a bit set or cleared) leave it be; a span that shrinks or moves lowers
  // it, unless the bitmap was full.
  size_t onesWords_ = 0;
  int32_t recordCount_ = 0;
  int32_t wordCount_ = 0;
  size_t lo_ = 0, hi_ = 0;  // the span; hi_ <= bufferWords_
  // Words [gapFirst_, gapEnd_) are known to be zero in the buffer; empty
  // when nothing is known. Only a hint: every word there reads as clear
  // whether or not a walk uses it.
  size_t gapFirst_ = 0, gapEnd_ = 0;
  // Every word of the buffer is 0xFFFFFFFF and the span is the whole buffer.
  bool full_ = false;
};

// Set bits of n 32-bit words: the processor's population count instruction
// where it has one, a portable count elsewhere.
int64_t CountWordBits(const uint32_t* words, size_t n);

// The process-wide pool that keeps up to 64 released bitmaps, so that filters
// built and dropped often reuse their buffers.
class TRecordsBitmapStack {
 public:
  static constexpr size_t kCapacity = 64;
  TRecordsBitmapStack() { held_.reserve(kCapacity); }
  ~TRecordsBitmapStack() { Clear(); }
  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  // A bitmap with every bit clear; a pooled one keeps its size and buffer.
  TRecordsBitmap* Pop();
  // Keeps the bitmap, or frees it when the pool is full; null is accepted.
  // Sets the variable to null.
  void Push(TRecordsBitmap*& bitmap);
  // Pop and Push of count bitmaps under one taking of the lock: a cursor
  // takes three with every statement that makes it.
  void PopMany(TRecordsBitmap** bitmaps, size_t count);
  void PushMany(TRecordsBitmap** bitmaps, size_t count);
  void Clear();
  size_t Count();
  // The pool's lock, re-entrant: Pop and Push may be called while holding it.
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

 private:
  // Each statement's open and close takes it several times.
  TReentrantLock lock_;
  std::vector<TRecordsBitmap*> held_;
};

TRecordsBitmapStack& RecordsBitmapPool();
TRecordsBitmap* NewRecordsBitmap();
void ReleaseRecordsBitmap(TRecordsBitmap*& bitmap);

// Owns a pooled bitmap and gives it back when it goes.
struct TRecordsBitmapReleaser {
  void operator()(TRecordsBitmap* bitmap) const { ReleaseRecordsBitmap(bitmap); }
};
using TPooledRecordsBitmap = std::unique_ptr<TRecordsBitmap, TRecordsBitmapReleaser>;
inline TPooledRecordsBitmap NewPooledRecordsBitmap() {
  return TPooledRecordsBitmap(NewRecordsBitmap());
}
