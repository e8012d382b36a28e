#include "db/base/RecordsBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(RecordsBitmap, SizesAndCounts) {
  TRecordsBitmap bitmap;
  EXPECT_EQ(bitmap.CountSet(), 0);
  int32_t recNo = 0, counter = 0;
  EXPECT_FALSE(bitmap.FindNext(recNo, 1, counter));

  bitmap.SetSize(33);
  EXPECT_EQ(bitmap.BitCount(), 64);
  EXPECT_EQ(bitmap.WordCount(), 2);
  EXPECT_EQ(bitmap.BufferSize(), 256);
  bitmap.SetSize(2049);
  EXPECT_EQ(bitmap.BufferSize(), 512);
  bitmap.SetSize(10);
  EXPECT_EQ(bitmap.BufferSize(), 512);  // never shrinks

  bitmap.SetSize(40);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSet(), 40);  // not 64
  recNo = 0, counter = 0;
  EXPECT_FALSE(bitmap.FindNext(recNo, 100, counter));
  EXPECT_EQ(counter, 40);
  EXPECT_EQ(recNo, 40);  // rests on the last hit

  bitmap.SetSize(100);
  bitmap.SetAll();
  recNo = 64, counter = 0;
  EXPECT_FALSE(bitmap.FindNext(recNo, 200, counter));
  EXPECT_EQ(counter, 36);
  EXPECT_EQ(recNo, 100);
  EXPECT_EQ(bitmap.CountSetBefore(1), 0);
  EXPECT_EQ(bitmap.CountSetBefore(101), 100);
  EXPECT_EQ(bitmap.CountSetBefore(500), 100);
}

TEST(RecordsBitmap, WalksRestOnTheLastHit) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(100);
  bitmap.SetBit(3);
  bitmap.SetBit(70);
  int32_t recNo = 3, counter = 0;
  EXPECT_TRUE(bitmap.FindNext(recNo, 1, counter));
  EXPECT_EQ(recNo, 70);
  EXPECT_EQ(counter, 1);
  EXPECT_TRUE(bitmap.FindPrior(recNo, 1, counter));
  EXPECT_EQ(recNo, 3);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(bitmap.CountSetBefore(70), 1);

  recNo = 0, counter = 0;
  EXPECT_FALSE(bitmap.FindNext(recNo, 5, counter));
  EXPECT_EQ(recNo, 70);
  EXPECT_EQ(counter, 2);
  recNo = 100, counter = 0;
  EXPECT_FALSE(bitmap.FindPrior(recNo, 5, counter));
  EXPECT_EQ(recNo, 3);
  EXPECT_EQ(counter, -2);
  recNo = 70, counter = 0;
  EXPECT_FALSE(bitmap.FindNext(recNo, 1, counter));  // nothing after: unchanged
  EXPECT_EQ(recNo, 70);
  EXPECT_EQ(counter, 0);
  recNo = 1;
  EXPECT_FALSE(bitmap.FindPrior(recNo, 1, counter));
  EXPECT_EQ(recNo, 1);
  recNo = 100;
  EXPECT_FALSE(bitmap.FindNext(recNo, 1, counter));
}

TEST(RecordsBitmap, SetOperationsAndBitsPastTheSize) {
  TRecordsBitmap a, b;
  a.SetSize(70);
  b.SetSize(70);
  a.SetBit(1), a.SetBit(40), a.SetBit(70);
  b.SetBit(40), b.SetBit(69);
  TRecordsBitmap both;
  both.Assign(a);
  both.AndWith(b);
  EXPECT_EQ(both.CountSet(), 1);
  EXPECT_TRUE(both.IsSet(40));
  both.Assign(a);
  both.OrWith(b);
  EXPECT_EQ(both.CountSet(), 4);
  both.InvertAll();
  EXPECT_EQ(both.CountSet(), 66);

  // A smaller size keeps the bits; they come back when it grows again.
  a.SetSize(10);
  EXPECT_EQ(a.CountSet(), 1);
  a.SetSize(70);
  EXPECT_EQ(a.CountSet(), 3);

  // Out-of-range numbers never touch memory outside the bitmap.
  a.SetBit(0);
  a.SetBit(-5);
  a.SetBit(1 << 30);
  a.ClearBit(1 << 30);
  EXPECT_FALSE(a.IsSet(1 << 30));
  EXPECT_EQ(a.CountSet(), 3);

  a.SetBufferSize(0);
  EXPECT_EQ(a.BufferSize(), 0);
  EXPECT_EQ(a.RecordCount(), 0);
  EXPECT_EQ(a.CountSet(), 0);
}

// The reference: a plain vector of the buffer's bits and a bit-by-bit walk.
// The word-level walks of a run of records, read bit by bit with IsSet
// (which reads the whole buffer, past the size too).
std::vector<int32_t> SetBetween(const TRecordsBitmap& b, int32_t first, int32_t last, bool descending) {
  std::vector<int32_t> found;
  for (int32_t r = std::max(first, 1); r <= last; ++r)
    if (b.IsSet(r)) found.push_back(r);
  if (descending) std::reverse(found.begin(), found.end());
  return found;
}
int32_t DistanceToNthSet(const TRecordsBitmap& b, int32_t from, int32_t n, int32_t limit, bool forward) {
  int32_t hits = 0;
  for (int32_t k = 1; k <= limit; ++k) {
    const int64_t r = forward ? int64_t(from) + k : int64_t(from) - k;
    if (r >= 1 && r <= INT32_MAX && b.IsSet(int32_t(r)) && ++hits == n) return k;
  }
  return 0;
}

// The read-ahead's walks as they were written first, bit by bit.
int32_t SetRunFrom(const TRecordsBitmap& b, int32_t from, int32_t limit, int32_t highest, bool forward) {
  int32_t count = 1;
  const int32_t step = forward ? 1 : -1;
  for (int64_t r = int64_t(from) + step; r >= 1 && r <= highest && count < limit && b.IsSet(int32_t(r)); r += step)
    ++count;
  return count;
}
int32_t ReachBeforeGap(const TRecordsBitmap& b, int32_t from, int32_t limit, int32_t highest, int32_t gap,
                       bool forward) {
  int32_t span = 1, clear = 0;
  const int32_t step = forward ? 1 : -1;
  for (int64_t r = int64_t(from) + step; r >= 1 && r <= highest; r += step) {
    const int64_t reach = (forward ? r - from : from - r) + 1;
    if (reach > limit) break;
    if (b.IsSet(int32_t(r))) {
      span = int32_t(reach);
      clear = 0;
    } else if (++clear > gap) {
      break;
    }
  }
  return span;
}

struct TModel {
  std::vector<bool> bits;
  int32_t count = 0;

  void SetSize(int32_t n) {
    if (n == count) return;
    count = n;
    // A size of 0 gives the buffer up, so nothing comes back when it grows.
    if (n <= 0) {
      bits.clear();
      count = 0;
      return;
    }
    const size_t bytes = ((size_t(n) + 31) / 32 * 4 + 255) / 256 * 256;
    if (bytes * 8 > bits.size()) bits.resize(bytes * 8, false);
  }
  int32_t CountBefore(int32_t r) const {
    int32_t c = 0;
    for (int32_t i = 1; i < r && i <= count; ++i) c += bits[size_t(i - 1)];
    return c;
  }
  bool FindNext(int32_t& recNo, int32_t n, int32_t& counter) const {
    int32_t hits = 0;
    for (int32_t r = recNo + 1; r <= count; ++r) {
      if (!bits[size_t(r - 1)]) continue;
      recNo = r, ++counter;
      if (++hits == n) return true;
    }
    return false;
  }
  bool FindPrior(int32_t& recNo, int32_t n, int32_t& counter) const {
    int32_t hits = 0;
    for (int32_t r = std::min(recNo - 1, count); r >= 1; --r) {
      if (!bits[size_t(r - 1)]) continue;
      recNo = r, --counter;
      if (++hits == n) return true;
    }
    return false;
  }
};

TEST(RecordsBitmap, BehavesLikeABitByBitModel) {
  std::mt19937 random(1234), walks(4321);
  TRecordsBitmap bitmap, other;
  TModel model, otherModel;
  auto pick = [&](int32_t below) { return int32_t(random() % uint32_t(below)); };
  for (int step = 0; step < 20000; ++step) {
    const int op = pick(100);
    if (op < 3) {
      const int32_t n = pick(300);
      bitmap.SetSize(n);
      model.SetSize(n);
    } else if (op < 40) {
      if (model.count == 0) continue;
      const int32_t r = 1 + pick(model.count);
      if (pick(3)) bitmap.SetBit(r), model.bits[size_t(r - 1)] = true;
      else bitmap.ClearBit(r), model.bits[size_t(r - 1)] = false;
    } else if (op < 42) {
      bitmap.SetAll();
      model.bits.assign(model.bits.size(), true);
    } else if (op < 44) {
      bitmap.ClearAll();
      model.bits.assign(model.bits.size(), false);
    } else if (op < 46) {
      bitmap.InvertAll();
      for (size_t i = 0; i < (size_t(model.count) + 31) / 32 * 32; ++i) model.bits[i] = !model.bits[i];
    } else if (op < 50) {
      // Another bitmap of the same table: random bits, then AND or OR.
      other.SetSize(model.count);
      otherModel.SetSize(model.count);
      other.ClearAll();
      otherModel.bits.assign(otherModel.bits.size(), false);
      for (int32_t r = 1; r <= model.count; ++r)
        if (pick(2)) other.SetBit(r), otherModel.bits[size_t(r - 1)] = true;
      const size_t words = (size_t(model.count) + 31) / 32 * 32;
      if (pick(2)) {
        bitmap.AndWith(other);
        for (size_t i = 0; i < words; ++i) model.bits[i] = model.bits[i] && otherModel.bits[i];
      } else {
        bitmap.OrWith(other);
        for (size_t i = 0; i < words; ++i) model.bits[i] = model.bits[i] || otherModel.bits[i];
      }
    } else {
      const int32_t start = pick(model.count + 3);
      const int32_t n = 1 + pick(pick(2) ? 5 : 200);
      int32_t recNo = start, counter = 7, expectedRec = start, expectedCounter = 7;
      if (op < 75) {
        const bool found = bitmap.FindNext(recNo, n, counter);
        ASSERT_EQ(found, model.FindNext(expectedRec, n, expectedCounter)) << step;
      } else {
        const bool found = bitmap.FindPrior(recNo, n, counter);
        ASSERT_EQ(found, model.FindPrior(expectedRec, n, expectedCounter)) << step;
      }
      ASSERT_EQ(recNo, expectedRec) << step;
      ASSERT_EQ(counter, expectedCounter) << step;
      // A walk's one step: the next set bit after start, or 0 (outside the
      // span, in a known clear run, past the size, from before record 1).
      {
        int32_t next = start, ignored = 0;
        ASSERT_EQ(bitmap.NextSet(start), model.FindNext(next, 1, ignored) ? next : 0) << step;
      }
      ASSERT_EQ(bitmap.CountSetBefore(start), model.CountBefore(start)) << step;
      ASSERT_EQ(bitmap.CountSet(), model.CountBefore(model.count + 1)) << step;
      // The word-level walks of a run of records, across word edges, past
      // the size and outside the buffer.
      // Drawn from a generator of their own, so that the steps above keep
      // their sequence.
      auto draw = [&](int32_t below) { return int32_t(walks() % uint32_t(below)); };
      const int32_t first = start - draw(40), last = start + draw(draw(2) ? 40 : 600);
      const bool descending = draw(2) != 0;
      std::vector<int32_t> seen;
      bitmap.ForEachSet(first, last, descending, [&](int32_t r) {
        seen.push_back(r);
        return true;
      });
      ASSERT_EQ(seen, SetBetween(bitmap, first, last, descending)) << step;
      const size_t stopAfter = 1 + size_t(draw(4));
      seen.clear();
      bitmap.ForEachSet(first, last, descending, [&](int32_t r) {
        seen.push_back(r);
        return seen.size() < stopAfter;
      });
      std::vector<int32_t> head = SetBetween(bitmap, first, last, descending);
      head.resize(std::min(head.size(), stopAfter));
      ASSERT_EQ(seen, head) << step;
      const int32_t limit = draw(700);
      const bool forward = draw(2) != 0;
      ASSERT_EQ(bitmap.DistanceToNthSet(start, n, limit, forward), DistanceToNthSet(bitmap, start, n, limit, forward))
          << step << " from " << start << " n " << n << " limit " << limit;
      const int32_t highest = draw(3) == 0 ? INT32_MAX : bitmap.RecordCount() - draw(40);
      const int32_t gap = draw(3) == 0 ? 0 : draw(40);
      ASSERT_EQ(bitmap.SetRunFrom(start, limit, highest, forward), SetRunFrom(bitmap, start, limit, highest, forward))
          << step << " from " << start << " limit " << limit << " highest " << highest;
      ASSERT_EQ(bitmap.ReachBeforeGap(start, limit, highest, gap, forward),
                ReachBeforeGap(bitmap, start, limit, highest, gap, forward))
          << step << " from " << start << " limit " << limit << " highest " << highest << " gap " << gap;
      // Trimming the span changes nothing the bitmap reads (the later steps
      // check that against the model), and the span then starts and ends
      // on words with set bits.
      if (draw(6) == 0) {
        bitmap.TrimSpan();
        const int32_t lo = bitmap.SpanFirstWord(), hi = bitmap.SpanEndWord();
        if (lo < hi) {
          ASSERT_EQ(SetBetween(bitmap, lo * 32 + 1, lo * 32 + 32, false).empty(), false) << step;
          ASSERT_EQ(SetBetween(bitmap, hi * 32 - 31, hi * 32, false).empty(), false) << step;
        }
        ASSERT_EQ(bitmap.CountSet(), model.CountBefore(model.count + 1)) << step;
      }
    }
  }
  TRecordsBitmap copy;
  copy.Assign(bitmap);
  EXPECT_EQ(copy.RecordCount(), bitmap.RecordCount());
  EXPECT_EQ(copy.BufferSize(), bitmap.BufferSize());
  for (int32_t r = 1; r <= bitmap.BufferSize() * 8; ++r) ASSERT_EQ(copy.IsSet(r), bitmap.IsSet(r));
}

// Bitmaps of a few records next to full ones, of other sizes, copied into
// each other: the words a bitmap never touched must read as clear however
// the operations mix, and bits past the size must come back as before.
TEST(RecordsBitmap, SparseAndFullBitmapsMixLikeTheModel) {
  for (const uint32_t seed : {98765u, 1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&](int32_t below) { return int32_t(random() % uint32_t(below)); };
    constexpr int kBitmaps = 3;
    TRecordsBitmap bitmaps[kBitmaps];
    TModel models[kBitmaps];
    auto check = [&](int b, int step) {
      const TRecordsBitmap& bitmap = bitmaps[b];
      const TModel& model = models[b];
      ASSERT_EQ(bitmap.RecordCount(), model.count) << step;
      ASSERT_EQ(bitmap.BufferSize() * 8, int32_t(model.bits.size())) << step;
      for (int32_t r = 1; r <= bitmap.BufferSize() * 8; ++r) ASSERT_EQ(bitmap.IsSet(r), model.bits[size_t(r - 1)]) << step << " " << r;
      ASSERT_EQ(bitmap.CountSet(), model.CountBefore(model.count + 1)) << step;
      const int32_t start = pick(model.count + 40);
      ASSERT_EQ(bitmap.CountSetBefore(start), model.CountBefore(start)) << step;
      const int32_t n = 1 + pick(pick(2) ? 3 : 100);
      int32_t recNo = start, counter = 0, expectedRec = start, expectedCounter = 0;
      ASSERT_EQ(bitmap.FindNext(recNo, n, counter), model.FindNext(expectedRec, n, expectedCounter)) << step;
      ASSERT_EQ(recNo, expectedRec) << step;
      ASSERT_EQ(counter, expectedCounter) << step;
      recNo = expectedRec = start, counter = expectedCounter = 0;
      ASSERT_EQ(bitmap.FindPrior(recNo, n, counter), model.FindPrior(expectedRec, n, expectedCounter)) << step;
      ASSERT_EQ(recNo, expectedRec) << step;
      ASSERT_EQ(counter, expectedCounter) << step;
    };
    for (int step = 0; step < 6000; ++step) {
      const int b = pick(kBitmaps), o = pick(kBitmaps);
      TRecordsBitmap& bitmap = bitmaps[b];
      TModel& model = models[b];
      const size_t words = (size_t(model.count) + 31) / 32 * 32;
      switch (pick(10)) {
        case 0: {
          const int32_t n = pick(pick(4) ? 1200 : 40);
          bitmap.SetSize(n);
          model.SetSize(n);
          break;
        }
        case 1: {  // a few records close together, as an index range gives
          if (model.count == 0) break;
          bitmap.ClearAll();
          model.bits.assign(model.bits.size(), false);
          const int32_t first = 1 + pick(model.count);
          for (int k = pick(4); k >= 0; --k) {
            const int32_t r = std::min(model.count, first + pick(70));
            bitmap.SetBit(r);
            model.bits[size_t(r - 1)] = true;
          }
          break;
        }
        case 2:
          if (pick(2)) {
            bitmap.SetAll();
            model.bits.assign(model.bits.size(), true);
          } else {
            bitmap.ClearAll();
            model.bits.assign(model.bits.size(), false);
          }
          break;
        case 3:
          bitmap.InvertAll();
          for (size_t i = 0; i < words; ++i) model.bits[i] = !model.bits[i];
          break;
        case 4: {
          if (model.count == 0) break;
          const int32_t r = 1 + pick(model.count);
          if (pick(2)) bitmap.SetBit(r), model.bits[size_t(r - 1)] = true;
          else bitmap.ClearBit(r), model.bits[size_t(r - 1)] = false;
          break;
        }
        case 5:
        case 6: {
          if (b == o) break;
          const TModel& other = models[o];
          if (pick(2)) {
            bitmap.AndWith(bitmaps[o]);
            for (size_t i = 0; i < words; ++i) model.bits[i] = model.bits[i] && i < other.bits.size() && other.bits[i];
          } else {
            bitmap.OrWith(bitmaps[o]);
            for (size_t i = 0; i < std::min(words, other.bits.size()); ++i) model.bits[i] = model.bits[i] || other.bits[i];
          }
          break;
        }
        case 7: {
          if (b == o) break;
          const TModel& other = models[o];
          bitmap.Assign(bitmaps[o]);
          if (other.bits.empty()) {
            model.bits.clear();
            model.count = 0;
          } else {
            if (other.bits.size() > model.bits.size()) model.bits.resize(other.bits.size(), false);
            std::copy(other.bits.begin(), other.bits.end(), model.bits.begin());
            model.count = other.count;
          }
          break;
        }
        default:
          check(b, step);
          if (HasFailure()) return;
      }
    }
    for (int b = 0; b < kBitmaps; ++b) check(b, -1);
  }
}

TEST(RecordsBitmap, CountsWordsLikeAPlainCount) {
  std::mt19937 random(7);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1001u}) {
    std::vector<uint32_t> words(n);
    int64_t expected = 0;
    for (uint32_t& w : words) {
      w = random() & random();
      expected += std::popcount(w);
    }
    EXPECT_EQ(CountWordBits(words.data(), n), expected) << n;
    if (n > 1) {
      EXPECT_EQ(CountWordBits(words.data() + 1, n - 1), expected - std::popcount(words[0])) << n;
    }
  }
}

// A pooled bitmap comes back clear in its words' span, whatever its buffer
// held: a bitmap of one set record reads the same after a whole table's.
TEST(RecordsBitmap, AFewBitsAfterAFullBufferTouchOnlyTheirWords) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(100000);
  bitmap.SetAll();
  bitmap.ClearAll();
  bitmap.SetBit(50000);
  EXPECT_EQ(bitmap.SpanEndWord() - bitmap.SpanFirstWord(), 1);
  EXPECT_EQ(bitmap.CountSet(), 1);
  EXPECT_FALSE(bitmap.IsSet(49999));
  EXPECT_FALSE(bitmap.IsSet(99999));
  // A size that fills the buffer leaves no bits past it to keep.
  TRecordsBitmap all;
  all.SetSize(100352);
  all.SetAll();
  all.AndWith(bitmap);
  EXPECT_EQ(all.SpanEndWord() - all.SpanFirstWord(), 1);
  EXPECT_EQ(all.CountSet(), 1);
  int32_t recNo = 0, counter = 0;
  EXPECT_TRUE(all.FindNext(recNo, 1, counter));
  EXPECT_EQ(recNo, 50000);
  recNo = 100352, counter = 0;
  EXPECT_TRUE(all.FindPrior(recNo, 1, counter));
  EXPECT_EQ(recNo, 50000);
  EXPECT_FALSE(all.FindPrior(recNo, 1, counter));
}

// A bitmap emptied by a size of 0 (a cursor's, when it closes or leaves
// record order) keeps its storage and how far its words outside the span
// hold ones, so that the next fill or copy of a full bitmap writes nothing
// there. Whatever it held, emptied, emptied and pooled, or only cleared, it
// must then read exactly as a new bitmap given the same operations: the
// bits, the counts, the walks and the buffer's size.
TEST(RecordsBitmap, AnEmptiedBitmapReadsAsANewOne) {
  using TOps = std::function<void(TRecordsBitmap&, const TRecordsBitmap& full, const TRecordsBitmap& few)>;
  struct TCase {
    const char* name;
    int32_t sizeBefore;
    TOps before;
    int32_t size;  // after it was emptied
    TOps after;
  };
  const auto setAll = [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) { b.SetAll(); };
  const auto copyFull = [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap&) { b.Assign(full); };
  const int32_t kLarge = int32_t(TRecordsBitmap::kKeptStorageBytes * 8 + 4000);
  const TCase cases[] = {
      {"full, then full", 5000, setAll, 5000, setAll},
      {"full with a bit cleared, then full", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) {
         b.SetAll();
         b.ClearBit(77);
       },
       5000, setAll},
      {"full, then a copy of a full one", 5000, setAll, 5000, copyFull},
      {"a copy with a bit cleared at the end, then a copy", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap&) {
         b.Assign(full);
         b.ClearBit(4999);
       },
       5000, copyFull},
      {"inverted, then a copy", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) {
         b.SetBit(3);
         b.InvertAll();
       },
       5000, copyFull},
      {"ANDed with a few, then full", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap& few) {
         b.SetAll();
         b.AndWith(few);
       },
       5000, setAll},
      {"full, then a copy ANDed with a few", 5000, setAll, 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap& few) {
         b.Assign(full);
         b.AndWith(few);
       }},
      {"full, then a few set", 5000, setAll, 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) {
         b.SetBit(10);
         b.SetBit(2000);
       }},
      {"full, then ORed with a few", 5000, setAll, 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap& few) { b.OrWith(few); }},
      {"a copy of a few, then full", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap& few) { b.Assign(few); }, 5000, setAll},
      {"two far apart, trimmed, then full", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) {
         b.SetAll();
         b.ClearAll();
         b.SetBit(100);
         b.SetBit(3000);
         b.TrimSpan();
       },
       5000, setAll},
      {"full, a bit cleared, cleared, a bit set, then full", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) {
         b.SetAll();
         b.ClearBit(1000);
         b.ClearAll();
         b.SetBit(4000);
       },
       5000, setAll},
      {"full, ANDed with a few, ORed with a full one", 5000,
       [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap& few) {
         b.SetAll();
         b.AndWith(few);
         b.OrWith(full);
         b.ClearBit(2);
       },
       5000, copyFull},
      {"full and larger, then smaller and full", 40000, setAll, 3000, setAll},
      {"full and larger, then a smaller copy", 40000, setAll, 3000, copyFull},
      {"a few and smaller, then larger and full", 300,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap&) { b.SetBit(100); }, 40000, setAll},
      {"full and larger, then nothing set", 40000, setAll, 5000,
       [](TRecordsBitmap&, const TRecordsBitmap&, const TRecordsBitmap&) {}},
      // A table of a million records: its storage is kept, and refilled or
      // recopied only where it no longer holds ones.
      {"a million, full, then full", 1000000, setAll, 1000000, setAll},
      {"a million, a bit cleared near the end, then a copy", 1000000,
       [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap&) {
         b.Assign(full);
         b.ClearBit(999990);
       },
       1000000, copyFull},
      {"a million ANDed with a few, then a smaller copy", 1000000,
       [](TRecordsBitmap& b, const TRecordsBitmap& full, const TRecordsBitmap& few) {
         b.Assign(full);
         b.AndWith(few);
       },
       700000, copyFull},
      {"a few of a million, then full", 1000000,
       [](TRecordsBitmap& b, const TRecordsBitmap&, const TRecordsBitmap& few) { b.Assign(few); }, 1000000, setAll},
      {"beyond the storage kept, then full", kLarge, setAll, kLarge, setAll},
      {"beyond the storage kept, then a copy", kLarge, setAll, 5000, copyFull},
  };
  enum class TEmptied { BySize, ThroughPool, Cleared };
  for (const TCase& c : cases) {
    for (const TEmptied how : {TEmptied::BySize, TEmptied::ThroughPool, TEmptied::Cleared}) {
      // A bitmap only cleared keeps its size, and so its buffer.
      if (how == TEmptied::Cleared && c.size != c.sizeBefore) continue;
      SCOPED_TRACE(std::string(c.name) + (how == TEmptied::ThroughPool ? ", through the pool"
                                          : how == TEmptied::Cleared  ? ", cleared"
                                                                      : ""));
      auto make = [](int32_t size, bool all) {
        TRecordsBitmap b;
        b.SetSize(size);
        if (all) b.SetAll();
        return b;
      };
      TRecordsBitmap fullBefore = make(c.sizeBefore, true), fewBefore = make(c.sizeBefore, false);
      TRecordsBitmap full = make(c.size, true), few = make(c.size, false);
      for (TRecordsBitmap* b : {&fewBefore, &few})
        for (const int32_t r : {1, 33, 64, 2000, 4999})
          if (r <= b->RecordCount()) b->SetBit(r);
      // From the pool, as a cursor's: emptied first, whatever it held.
      TRecordsBitmap* reused = NewRecordsBitmap();
      reused->SetSize(0);
      reused->SetSize(c.sizeBefore);
      c.before(*reused, fullBefore, fewBefore);
      if (how == TEmptied::Cleared) reused->ClearAll();
      else reused->SetSize(0);
      if (how == TEmptied::ThroughPool) {
        ReleaseRecordsBitmap(reused);
        // The same one, unless the pool was full (then another cursor's,
        // emptied as every cursor leaves its bitmaps).
        reused = NewRecordsBitmap();
        reused->SetSize(0);
      }
      reused->SetSize(c.size);
      c.after(*reused, full, few);
      TRecordsBitmap fresh;
      fresh.SetSize(c.size);
      c.after(fresh, full, few);
      EXPECT_EQ(reused->RecordCount(), fresh.RecordCount());
      ASSERT_EQ(reused->BufferSize(), fresh.BufferSize());
      EXPECT_EQ(reused->CountSet(), fresh.CountSet());
      std::vector<int32_t> differ;
      for (int32_t r = 1; r <= fresh.BufferSize() * 8 + 40; ++r)
        if (reused->IsSet(r) != fresh.IsSet(r) && differ.size() < 5) differ.push_back(r);
      EXPECT_EQ(differ, std::vector<int32_t>{});
      std::vector<int32_t> walked, expected;
      for (int32_t r = reused->NextSet(0); r != 0 && walked.size() < 100; r = reused->NextSet(r)) walked.push_back(r);
      for (int32_t r = fresh.NextSet(0); r != 0 && expected.size() < 100; r = fresh.NextSet(r)) expected.push_back(r);
      EXPECT_EQ(walked, expected);
      ReleaseRecordsBitmap(reused);
    }
  }
}

TEST(RecordsBitmapPool, KeepsUpToSixtyFourAndHandsThemBackClear) {
  TRecordsBitmapStack pool;
  std::vector<TRecordsBitmap*> taken;
  for (int i = 0; i < 65; ++i) taken.push_back(pool.Pop());
  taken[0]->SetSize(500);
  taken[0]->SetAll();
  TRecordsBitmap* first = taken[0];
  for (auto& bitmap : taken) {
    pool.Push(bitmap);
    EXPECT_EQ(bitmap, nullptr);
  }
  EXPECT_EQ(pool.Count(), 64u);  // the 65th was freed
  TRecordsBitmap* none = nullptr;
  pool.Push(none);
  EXPECT_EQ(pool.Count(), 64u);

  // Last in, first out; the bits are cleared, the size kept.
  for (int i = 0; i < 63; ++i) {
    TRecordsBitmap* b = pool.Pop();
    EXPECT_NE(b, first);
    pool.Push(b);
    EXPECT_EQ(pool.Count(), 64u);
  }
  pool.Clear();
  EXPECT_EQ(pool.Count(), 0u);
  (void)first;
}

TEST(RecordsBitmapPool, ReusedBitmapComesBackEmptyAndSized) {
  TRecordsBitmapStack pool;
  TRecordsBitmap* bitmap = pool.Pop();
  bitmap->SetSize(500);
  bitmap->SetAll();
  TRecordsBitmap* same = bitmap;
  pool.Push(bitmap);
  TRecordsBitmap* again = pool.Pop();
  EXPECT_EQ(again, same);
  EXPECT_EQ(again->RecordCount(), 500);
  EXPECT_EQ(again->CountSet(), 0);
  pool.Push(again);
}

TEST(RecordsBitmapPool, SharedByThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 400; ++i) {
        TPooledRecordsBitmap bitmap = NewPooledRecordsBitmap();
        bitmap->SetSize(64 + t);
        bitmap->SetBit(1 + t);
        EXPECT_EQ(bitmap->CountSet(), 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(RecordsBitmapPool().Count(), TRecordsBitmapStack::kCapacity);
  EXPECT_GE(RecordsBitmapPool().Count(), 1u);
}

// Threads hold several bitmaps of the global pool at a time, each marked
// with its thread; one handed to two threads at once shows up as a mark
// changed under its holder.
TEST(RecordsBitmapPool, NeverHandsOneBitmapToTwoThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<TRecordsBitmap*> held;
      for (int round = 0; round < kRounds; ++round) {
        TRecordsBitmap* bitmap = NewRecordsBitmap();
        if (bitmap->CountSet() != 0) ++faults;
        bitmap->SetSize(64);
        bitmap->SetBit(1 + t);
        held.push_back(bitmap);
        if (held.size() > size_t(round % 5)) {
          for (TRecordsBitmap*& h : held) {
            if (h->CountSet() != 1 || !h->IsSet(1 + t)) ++faults;
            ReleaseRecordsBitmap(h);
          }
          held.clear();
        }
      }
      for (TRecordsBitmap*& h : held) ReleaseRecordsBitmap(h);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(RecordsBitmapPool().Count(), TRecordsBitmapStack::kCapacity);

  // The lock is re-entrant for its holder.
  TRecordsBitmapStack pool;
  pool.Lock();
  TRecordsBitmap* inside = pool.Pop();
  pool.Push(inside);
  EXPECT_EQ(pool.Count(), 1u);
  pool.Unlock();
  pool.Clear();
}

}  // namespace

// A full buffer (bits past the size set) ANDed with a few records: below the
// size only those records read as set, whatever comes after, and the bits
// past the size come back when it grows.
TEST(RecordsBitmap, AFullCopyAndedWithAFewRecordsKeepsItsTail) {
  TRecordsBitmap few;
  few.SetSize(100000);
  few.ClearAll();
  few.SetBit(40000);
  struct TCase {
    const char* what;
    int32_t setAfter;    // a bit set after the AND, 0 for none
    int32_t growTo;      // a size set after the AND, 0 for none
    bool andAgain;       // ANDed with the few records a second time
  } cases[] = {
      {"alone", 0, 0, false},
      {"a bit set in the cleared words", 70000, 0, false},
      {"a bit set just before the size", 100000, 0, false},
      {"grown into its tail", 0, 100352, false},
      {"ANDed twice", 0, 0, true},
      {"ANDed twice after a bit in the cleared words", 70000, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRecordsBitmap full, copy;
    full.SetSize(100000);
    full.SetAll();
    copy.Assign(full);
    copy.AndWith(few);
    if (c.setAfter) copy.SetBit(c.setAfter);
    if (c.andAgain) copy.AndWith(few);
    TRecordsBitmap second;
    second.Assign(copy);
    for (TRecordsBitmap* b : {&copy, &second}) {
      if (c.growTo) b->SetSize(c.growTo);
      std::vector<int32_t> expected = {40000};
      if (c.setAfter && !c.andAgain) expected.push_back(c.setAfter);
      // Grown, the words past the old size come back set.
      for (int32_t r = 100001; r <= c.growTo; ++r) expected.push_back(r);
      std::vector<int32_t> forward, backward;
      for (int32_t r = 0, counter = 0; b->FindNext(r, 1, counter);) forward.push_back(r);
      for (int32_t r = b->RecordCount() + 1, counter = 0; b->FindPrior(r, 1, counter);) backward.insert(backward.begin(), r);
      EXPECT_EQ(forward, expected);
      EXPECT_EQ(backward, expected);
      EXPECT_EQ(b->CountSet(), int32_t(expected.size()));
      EXPECT_EQ(b->CountSetBefore(90000), c.setAfter && !c.andAgain && c.setAfter < 90000 ? 2 : 1);
    }
  }
}

// A full bitmap copied into, combined with or set over bitmaps of other
// buffer lengths: every bit of the buffer reads as a bit-by-bit copy would
// leave it, and counts of full bitmaps are those of their bits.
TEST(RecordsBitmap, FullBitmapsOfOtherBufferLengthsMixLikeTheModel) {
  enum class Op { Assign, AssignThenSetAll, AndWith, OrWith, AssignThenAnd };
  const struct {
    const char* what;
    int32_t targetSize, sourceSize;  // the target keeps a buffer as large as targetBuffer
    int32_t targetBuffer;
    bool targetFull;
    Op op;
  } cases[] = {
      {"full into a longer sparse buffer", 100, 100, 5000, false, Op::Assign},
      {"full into a longer sparse buffer, then set", 100, 100, 5000, false, Op::AssignThenSetAll},
      {"full into a longer full buffer", 100, 100, 5000, true, Op::Assign},
      {"full into a longer full buffer, then set", 100, 100, 5000, true, Op::AssignThenSetAll},
      {"full into a shorter full buffer", 100, 4000, 100, true, Op::Assign},
      {"full ANDed with a shorter full buffer", 4000, 100, 4000, true, Op::AndWith},
      {"full ANDed with an equal full buffer", 3000, 3000, 3000, true, Op::AndWith},
      {"full ORed with a sparse one", 3000, 3000, 3000, true, Op::OrWith},
      {"full copy of a full one ANDed with it", 3000, 3000, 3000, false, Op::AssignThenAnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRecordsBitmap target, source;
    TModel targetModel, sourceModel;
    target.SetSize(c.targetBuffer);
    targetModel.SetSize(c.targetBuffer);
    target.SetSize(c.targetSize);
    targetModel.SetSize(c.targetSize);
    if (c.targetFull) {
      target.SetAll();
      targetModel.bits.assign(targetModel.bits.size(), true);
    } else {
      target.ClearAll();
      targetModel.bits.assign(targetModel.bits.size(), false);
      for (int32_t r = 3; r <= c.targetBuffer; r += 37) target.SetBit(r), targetModel.bits[size_t(r - 1)] = true;
    }
    source.SetSize(c.sourceSize);
    sourceModel.SetSize(c.sourceSize);
    if (c.op == Op::OrWith) {
      source.ClearAll();
      sourceModel.bits.assign(sourceModel.bits.size(), false);
      source.SetBit(7), sourceModel.bits[6] = true;
    } else {
      source.SetAll();
      sourceModel.bits.assign(sourceModel.bits.size(), true);
    }
    auto assign = [&] {
      target.Assign(source);
      if (sourceModel.bits.size() > targetModel.bits.size()) targetModel.bits.resize(sourceModel.bits.size(), false);
      std::copy(sourceModel.bits.begin(), sourceModel.bits.end(), targetModel.bits.begin());
      targetModel.count = sourceModel.count;
    };
    const size_t words = (size_t(targetModel.count) + 31) / 32 * 32;
    switch (c.op) {
      case Op::Assign: assign(); break;
      case Op::AssignThenSetAll:
        assign();
        target.SetAll();
        targetModel.bits.assign(targetModel.bits.size(), true);
        break;
      case Op::AndWith:
        target.AndWith(source);
        for (size_t i = 0; i < words; ++i)
          targetModel.bits[i] = targetModel.bits[i] && i < sourceModel.bits.size() && sourceModel.bits[i];
        break;
      case Op::OrWith:
        target.OrWith(source);
        for (size_t i = 0; i < std::min(words, sourceModel.bits.size()); ++i)
          targetModel.bits[i] = targetModel.bits[i] || sourceModel.bits[i];
        break;
      case Op::AssignThenAnd: {
        assign();
        const size_t w = (size_t(targetModel.count) + 31) / 32 * 32;
        target.AndWith(source);
        for (size_t i = 0; i < w; ++i)
          targetModel.bits[i] = targetModel.bits[i] && i < sourceModel.bits.size() && sourceModel.bits[i];
        break;
      }
    }
    ASSERT_EQ(target.BufferSize() * 8, int32_t(targetModel.bits.size()));
    for (int32_t r = 1; r <= target.BufferSize() * 8; ++r) ASSERT_EQ(target.IsSet(r), targetModel.bits[size_t(r - 1)]) << r;
    for (const int32_t r : {1, 2, 33, targetModel.count, targetModel.count + 1, targetModel.count + 100})
      EXPECT_EQ(target.CountSetBefore(r), targetModel.CountBefore(r)) << r;
    EXPECT_EQ(target.CountSet(), targetModel.CountBefore(targetModel.count + 1));
    // Grown to its whole buffer, the bits kept past the size count too.
    target.SetSize(target.BufferSize() * 8);
    targetModel.SetSize(target.BufferSize() * 8);
    EXPECT_EQ(target.CountSet(), targetModel.CountBefore(targetModel.count + 1));
  }
}

namespace {

// A commit gives up its records' locks a word at a time: the records locked
// and not marked in a second bitmap are listed, the marked ones (or all)
// cleared. Whatever the spans of the two bitmaps (a few words, a full
// buffer, a known clear run inside the span, none), their buffer lengths
// and the range, both must do what a bit-by-bit pass over ForEachSet with
// IsSet and ClearBit does.
TEST(RecordsBitmap, ClearsAndListsAgainstASecondBitmapBitByBit) {
  struct TShape {
    const char* what;
    int32_t size;
    std::vector<int32_t> bits;  // set after the shape's start
    bool full = false;          // every bit set first
    bool andFew = false;        // then ANDed with a few records (a clear run inside the span)
  };
  const TShape shapes[] = {
      {"empty", 3000, {}},
      {"a few records in two words", 3000, {33, 40, 64, 65}},
      {"records over many words", 3000, {1, 2, 31, 32, 33, 500, 999, 1000, 1001, 2047, 2048, 2999, 3000}},
      {"a full buffer", 3000, {}, true},
      {"a full copy ANDed with a few", 3000, {2500}, true, true},
      {"a short buffer", 40, {1, 7, 32, 33, 40}},
  };
  const std::vector<int32_t> few = {5, 64, 1000, 2999};
  auto build = [&](const TShape& s, TRecordsBitmap& b) {
    b.SetSize(s.size);
    b.ClearAll();
    if (s.full) b.SetAll();
    if (s.andFew) {
      TRecordsBitmap f;
      f.SetSize(s.size);
      f.ClearAll();
      for (int32_t r : few) f.SetBit(r);
      b.AndWith(f);
    }
    for (int32_t r : s.bits) b.SetBit(r);
  };
  const struct {
    int32_t first, last;
  } ranges[] = {{1, INT32_MAX}, {-5, 40}, {33, 64}, {34, 63}, {2, 2}, {990, 2500}, {2048, 100000}, {70, 60}};
  for (const TShape& locked : shapes) {
    // Marked: none (every record), the same shape, and each other shape.
    for (size_t m = 0; m <= std::size(shapes); ++m) {
      TRecordsBitmap marks;
      if (m < std::size(shapes)) build(shapes[m], marks);
      const TRecordsBitmap* mask = m < std::size(shapes) ? &marks : nullptr;
      for (const auto& range : ranges) {
        SCOPED_TRACE(std::string(locked.what) + " against " + (mask ? shapes[m].what : "nothing") + ", " +
                     std::to_string(range.first) + " to " + std::to_string(range.last));
        TRecordsBitmap bitmap, expected;
        build(locked, bitmap);
        build(locked, expected);
        std::vector<int32_t> listed, unmarked;
        bitmap.ForEachSetNotIn(mask, range.first, range.last, [&](int32_t r) {
          listed.push_back(r);
          return true;
        });
        std::vector<int32_t> clear;
        expected.ForEachSet(range.first, range.last, false, [&](int32_t r) {
          (mask && mask->IsSet(r) ? clear : unmarked).push_back(r);
          return true;
        });
        EXPECT_EQ(listed, unmarked);
        // Stopped by the visit after the first record.
        std::vector<int32_t> first;
        bitmap.ForEachSetNotIn(mask, range.first, range.last, [&](int32_t r) {
          first.push_back(r);
          return false;
        });
        EXPECT_EQ(first, std::vector<int32_t>(listed.begin(), listed.begin() + std::min<size_t>(listed.size(), 1)));
        bitmap.ClearRange(range.first, range.last, mask);
        for (int32_t r : mask ? clear : unmarked) expected.ClearBit(r);
        for (int32_t r = 1; r <= expected.BufferSize() * 8; ++r) ASSERT_EQ(bitmap.IsSet(r), expected.IsSet(r)) << r;
        EXPECT_EQ(bitmap.CountSet(), expected.CountSet());
        // The span still takes bits in and gives them back.
        bitmap.SetBit(3);
        expected.SetBit(3);
        bitmap.TrimSpan();
        EXPECT_EQ(bitmap.CountSet(), expected.CountSet());
        EXPECT_EQ(bitmap.NextSet(0), expected.NextSet(0));
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace

// Taking and giving back several under one lock leaves the pool as single
// Pops and Pushes would: the same bitmaps, in the same order, cleared with
// their sizes kept, and none kept past the capacity.
TEST(RecordsBitmapPool, SeveralTakenAndGivenBackAtOnceMatchOneAtATime) {
  struct TCase {
    size_t held;   // bitmaps in the pool before
    size_t count;  // taken, then given back
  };
  const TCase cases[] = {{0, 3}, {2, 3}, {3, 3}, {5, 3}, {63, 3}, {64, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.held) + ", taken " + std::to_string(c.count));
    TRecordsBitmapStack many, single;
    // Both pools hold bitmaps of the same sizes, all bits set.
    for (TRecordsBitmapStack* pool : {&many, &single}) {
      std::vector<TRecordsBitmap*> made;
      for (size_t i = 0; i < c.held; ++i) {
        made.push_back(pool->Pop());
        made.back()->SetSize(int32_t(100 + i));
        made.back()->SetAll();
      }
      for (TRecordsBitmap*& b : made) pool->Push(b);
    }
    std::vector<TRecordsBitmap*> taken(c.count), one(c.count);
    many.PopMany(taken.data(), c.count);
    for (TRecordsBitmap*& b : one) b = single.Pop();
    EXPECT_EQ(many.Count(), single.Count());
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_NE(taken[i], nullptr);
      EXPECT_EQ(taken[i]->RecordCount(), one[i]->RecordCount()) << i;
      EXPECT_EQ(taken[i]->CountSet(), 0) << i;
      EXPECT_EQ(one[i]->CountSet(), 0) << i;
      for (size_t j = 0; j < i; ++j) EXPECT_NE(taken[i], taken[j]);
      // Set again, to be seen cleared at the next taking.
      taken[i]->SetSize(int32_t(1000 + i));
      taken[i]->SetAll();
      one[i]->SetSize(int32_t(1000 + i));
      one[i]->SetAll();
    }
    // Given back over a pool filled to one short of its capacity.
    std::vector<TRecordsBitmap*> fillMany, fillSingle;
    while (many.Count() + fillMany.size() < TRecordsBitmapStack::kCapacity - 1) fillMany.push_back(new TRecordsBitmap);
    while (single.Count() + fillSingle.size() < TRecordsBitmapStack::kCapacity - 1)
      fillSingle.push_back(new TRecordsBitmap);
    many.PushMany(fillMany.data(), fillMany.size());
    for (TRecordsBitmap*& b : fillSingle) single.Push(b);
    many.PushMany(taken.data(), c.count);
    for (TRecordsBitmap*& b : one) single.Push(b);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(taken[i], nullptr);
    EXPECT_EQ(many.Count(), single.Count());
    EXPECT_EQ(many.Count(), TRecordsBitmapStack::kCapacity);
    // The last given back comes out first, cleared.
    std::vector<TRecordsBitmap*> again(c.count), againOne(c.count);
    many.PopMany(again.data(), c.count);
    for (TRecordsBitmap*& b : againOne) b = single.Pop();
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(again[i]->RecordCount(), againOne[i]->RecordCount()) << i;
      EXPECT_EQ(again[i]->CountSet(), 0) << i;
    }
    many.PushMany(again.data(), c.count);
    for (TRecordsBitmap*& b : againOne) single.Push(b);
  }
}
