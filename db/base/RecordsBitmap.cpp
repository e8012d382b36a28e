#include "db/base/RecordsBitmap.h"

#include <algorithm>
#include <bit>

namespace {

constexpr int32_t kGranularity = 256;  // bytes

// Mask of bits lo..hi (0..31) of a word.
uint32_t BitRange(int lo, int hi) {
  const uint32_t upTo = hi >= 31 ? 0xFFFFFFFFu : (1u << (hi + 1)) - 1;
  return upTo & ~((1u << lo) - 1);
}

}  // namespace

void TRecordsBitmap::SetBufferSize(int32_t size) {
  if (size <= 0) {
    words_.clear();
    words_.shrink_to_fit();
    recordCount_ = wordCount_ = 0;
    return;
  }
  const int64_t rounded = (int64_t(size) + kGranularity - 1) / kGranularity * kGranularity;
  if (rounded > BufferSize()) words_.resize(static_cast<size_t>(rounded / 4), 0);
}

void TRecordsBitmap::SetSize(int32_t count) {
  count = std::max(count, 0);
  if (count == recordCount_) return;
  recordCount_ = count;
  const int64_t bitCount = (int64_t(count) + 31) / 32 * 32;
  SetBufferSize(static_cast<int32_t>(bitCount / 8));
  wordCount_ = static_cast<int32_t>(bitCount / 32);
}

bool TRecordsBitmap::IsSet(int32_t recNo) const {
  if (recNo < 1 || recNo > BufferSize() * 8) return false;
  return (words_[size_t(recNo - 1) / 32] >> ((recNo - 1) % 32)) & 1u;
}

void TRecordsBitmap::SetBit(int32_t recNo) {
  if (recNo < 1 || recNo > BufferSize() * 8) return;
  words_[size_t(recNo - 1) / 32] |= 1u << ((recNo - 1) % 32);
}

void TRecordsBitmap::ClearBit(int32_t recNo) {
  if (recNo < 1 || recNo > BufferSize() * 8) return;
  words_[size_t(recNo - 1) / 32] &= ~(1u << ((recNo - 1) % 32));
}

int32_t TRecordsBitmap::CountSet() const { return CountSetBefore(recordCount_ + 1); }

int32_t TRecordsBitmap::CountSetBefore(int32_t recNo) const {
  const int32_t last = std::min(recNo - 1, recordCount_);  // records 1..last
  if (last < 1) return 0;
  int32_t count = 0;
  const int32_t fullWords = last / 32;
  for (int32_t i = 0; i < fullWords; ++i) count += std::popcount(words_[size_t(i)]);
  if (last % 32) count += std::popcount(words_[size_t(fullWords)] & BitRange(0, last % 32 - 1));
  return count;
}

bool TRecordsBitmap::FindNext(int32_t& recNo, int32_t n, int32_t& counter) const {
  if (n <= 0) return true;
  int32_t from = std::max(recNo, 0) + 1;
  if (from > recordCount_) return false;
  int32_t hits = 0;
  // Word by word: the bits of interest in each word are taken whole when they
  // cannot reach n, else one by one. The outcome is a bit-by-bit walk's.
  while (from <= recordCount_) {
    const int32_t word = (from - 1) / 32;
    const int lo = (from - 1) % 32;
    const int hi = std::min(31, recordCount_ - 1 - word * 32);
    uint32_t bits = words_[size_t(word)] & BitRange(lo, hi);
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
    const int hi = (from - 1) % 32;
    uint32_t bits = words_[size_t(word)] & BitRange(0, hi);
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
  for (size_t i = 0; i < size_t(wordCount_); ++i)
    words_[i] &= i < other.words_.size() ? other.words_[i] : 0u;
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  const size_t count = std::min(size_t(wordCount_), other.words_.size());
  for (size_t i = 0; i < count; ++i) words_[i] |= other.words_[i];
}

void TRecordsBitmap::InvertAll() {
  for (size_t i = 0; i < size_t(wordCount_); ++i) words_[i] = ~words_[i];
}

void TRecordsBitmap::ClearAll() { std::fill(words_.begin(), words_.end(), 0u); }

void TRecordsBitmap::SetAll() { std::fill(words_.begin(), words_.end(), 0xFFFFFFFFu); }

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (this == &other) return;
  SetBufferSize(other.BufferSize());
  SetSize(other.recordCount_);
  std::copy(other.words_.begin(), other.words_.end(), words_.begin());
}

// ---- Pool ------------------------------------------------------------------

TRecordsBitmap* TRecordsBitmapStack::Pop() {
  std::lock_guard guard(lock_);
  if (held_.empty()) return new TRecordsBitmap;
  TRecordsBitmap* bitmap = held_.back();
  held_.pop_back();
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Push(TRecordsBitmap*& bitmap) {
  if (!bitmap) return;
  std::lock_guard guard(lock_);
  if (held_.size() < kCapacity) held_.push_back(bitmap);
  else delete bitmap;
  bitmap = nullptr;
}

void TRecordsBitmapStack::Clear() {
  std::lock_guard guard(lock_);
  while (!held_.empty()) {
    delete held_.back();
    held_.pop_back();
  }
}

size_t TRecordsBitmapStack::Count() {
  std::lock_guard guard(lock_);
  return held_.size();
}

TRecordsBitmapStack& RecordsBitmapPool() {
  static TRecordsBitmapStack pool;
  return pool;
}

TRecordsBitmap* NewRecordsBitmap() { return RecordsBitmapPool().Pop(); }

void ReleaseRecordsBitmap(TRecordsBitmap*& bitmap) { RecordsBitmapPool().Push(bitmap); }
