// The store of a transaction's spilled changes against a plain model: the
// bytes last written at each offset of the table file. Reads through it,
// writes past the transaction, cuts and the commit's copy must all give
// what the model holds, and the temporary file must not grow when the same
// bytes are written again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "db/storage/SpillFile.h"
#include "tests/support/TempDir.h"

namespace {

// Offset -> the byte last written there while spilled.
using TModel = std::map<int64_t, uint8_t>;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

void CheckWindow(const TSpillFile& spill, const TModel& model, int64_t offset, int32_t count) {
  std::vector<uint8_t> buffer(size_t(count), 0xEE);
  const int32_t reach = spill.Overlay(offset, buffer.data(), count);
  int32_t expectedReach = 0;
  for (int32_t i = 0; i < count; ++i) {
    auto it = model.find(offset + i);
    if (it == model.end()) {
      ASSERT_EQ(0xEE, buffer[size_t(i)]) << "byte " << offset + i << " is not held but was overlaid";
    } else {
      ASSERT_EQ(it->second, buffer[size_t(i)]) << "byte " << offset + i;
      expectedReach = i + 1;
    }
  }
  EXPECT_EQ(expectedReach, reach) << "window " << offset << "+" << count;
}

// Read back through read calls, or through a mapping of the temporary file
// from the first repeat on.
class SpillFileReads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TMappedReads::SetEnabled(GetParam());
    TMappedReads::SetRepeatsBeforeMapping(0);
  }
  void TearDown() override {
    TMappedReads::SetRepeatsBeforeMapping(256);
    TMappedReads::SetEnabled(true);
  }
};

TEST_P(SpillFileReads, AgreeWithAModelOfTheLastBytesWritten) {
  TTempDir folder;
  // New bytes wait in memory up to 500 bytes: writes meet them there, in
  // the file and across the two, and longer ones go straight to the file.
  TSpillFile spill(folder.path().string(), 500);
  TModel model;
  std::mt19937 rng(61);
  for (int step = 0; step < 3000; ++step) {
    const int64_t offset = int64_t(rng() % 20000);
    const int32_t count = int32_t(rng() % 700) + 1;
    const int kind = int(rng() % 10);
    if (kind < 6) {
      const std::vector<uint8_t> data = Bytes(size_t(count), uint8_t(step));
      ASSERT_TRUE(spill.Write(offset, data.data(), count));
      for (int32_t i = 0; i < count; ++i) model[offset + i] = data[size_t(i)];
    } else if (kind < 8) {
      // A write to the table file itself: only bytes already held follow it.
      const std::vector<uint8_t> data = Bytes(size_t(count), uint8_t(step + 100));
      ASSERT_TRUE(spill.Update(offset, data.data(), count));
      for (int32_t i = 0; i < count; ++i)
        if (auto it = model.find(offset + i); it != model.end()) it->second = data[size_t(i)];
    } else if (kind == 8 && step % 7 == 0) {
      const int64_t cut = int64_t(rng() % 22000);
      spill.Cut(cut);
      model.erase(model.lower_bound(cut), model.end());
    } else {
      CheckWindow(spill, model, offset, count);
      if (HasFailure()) return;
    }
  }
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(model.begin()->first, spill.First());
  EXPECT_EQ(model.rbegin()->first + 1, spill.End());
  CheckWindow(spill, model, 0, 22000);

  // The commit's copy hands over exactly the held bytes, in offset order.
  TModel copied;
  int64_t last = -1;
  ASSERT_TRUE(spill.Apply(
      [&](int64_t offset, const uint8_t* data, int32_t count) {
        EXPECT_GT(offset, last);
        last = offset;
        for (int32_t i = 0; i < count; ++i) EXPECT_TRUE(copied.emplace(offset + i, data[i]).second);
      },
      333));
  EXPECT_EQ(model, copied);

  spill.Clear();
  EXPECT_TRUE(spill.Empty());
  EXPECT_EQ(0, spill.Bytes());
  CheckWindow(spill, {}, 0, 1000);
}

// Whole units (index pages, record slots) found by their probe must give
// what the ranges' map gives: units written alone and in runs, again and
// again, overlaid alone and across several, written past the transaction,
// and a write or cut off the units' grid part way, after which the map
// answers alone.
TEST_P(SpillFileReads, UnitsAgreeWithAModelOfTheLastBytesWritten) {
  struct TCase {
    int64_t origin;
    int32_t unit;
    // A write off the units' grid at this step, and a cut at this one (-1:
    // none).
    int offGridAt;
    int cutAt;
  } cases[] = {
      {0, 512, -1, -1},     // pages from the file's start
      {133, 61, -1, -1},    // slots after a header of their own
      {133, 61, 900, -1},   // the grid broken part way
      {0, 512, -1, 1200},   // a cut part way
      {7, 1, -1, -1},       // units of a byte: every write keeps to them
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "unit " << c.unit << " from " << c.origin);
    TTempDir folder;
    TSpillFile spill(folder.path().string(), 700);
    spill.SetUnit(c.origin, c.unit);
    TModel model;
    std::mt19937 rng(uint32_t(c.unit * 31 + c.offGridAt));
    const auto unitAt = [&](int64_t number) { return c.origin + number * c.unit; };
    int builtInPlace = 0;
    for (int step = 0; step < 2500; ++step) {
      const int64_t first = int64_t(rng() % 60);
      const int32_t units = int32_t(rng() % 3) + 1;
      int64_t offset = unitAt(first);
      int32_t count = units * c.unit;
      if (step == c.offGridAt) {
        offset += c.unit / 2;
        count = c.unit * 2 / 3 + 1;
      }
      const int kind = int(rng() % 10);
      if (step == c.cutAt) {
        const int64_t cut = unitAt(25) + (step % 2 ? 0 : 3);
        spill.Cut(cut);
        model.erase(model.lower_bound(cut), model.end());
      } else if (kind < 5 || step == c.offGridAt) {
        const std::vector<uint8_t> data = Bytes(size_t(count), uint8_t(step));
        // Every other write of one unit is built in its place where it has
        // one in the file already.
        const auto fill = [](void* context, uint8_t* target) {
          const auto* d = static_cast<const std::vector<uint8_t>*>(context);
          std::memcpy(target, d->data(), d->size());
        };
        const bool through = step % 2 == 1 && spill.WriteThrough(offset, count, fill, const_cast<std::vector<uint8_t>*>(&data));
        if (through) ++builtInPlace;
        if (!through) { ASSERT_TRUE(spill.Write(offset, data.data(), count)); }
        for (int32_t i = 0; i < count; ++i) model[offset + i] = data[size_t(i)];
      } else if (kind < 7) {
        const std::vector<uint8_t> data = Bytes(size_t(count), uint8_t(step + 100));
        ASSERT_TRUE(spill.Update(offset, data.data(), count));
        for (int32_t i = 0; i < count; ++i)
          if (auto it = model.find(offset + i); it != model.end()) it->second = data[size_t(i)];
      } else {
        CheckWindow(spill, model, offset, count);
        // A unit is held whole or not at all while the units stand; after a
        // write or cut off their grid the map may hold one in two ranges,
        // which it does not count as covered.
        const bool held = model.count(offset) > 0 && model.count(offset + c.unit - 1) > 0;
        const bool broken = (c.offGridAt >= 0 && step > c.offGridAt) || (c.cutAt >= 0 && step > c.cutAt);
        if (broken && !held) {
          EXPECT_FALSE(spill.Covers(offset, c.unit)) << offset;
        } else if (!broken) {
          EXPECT_EQ(held, spill.Covers(offset, c.unit)) << offset;
        }
        if (HasFailure()) return;
      }
    }
    CheckWindow(spill, model, 0, int32_t(unitAt(64)));
    if (HasFailure()) return;
    // Units reach the file past the 700 bytes kept pending, and are mapped
    // from their first repeat.
    if (GetParam() && c.unit > 1) { EXPECT_GT(builtInPlace, 0); }
    if (!GetParam()) { EXPECT_EQ(0, builtInPlace); }
    TModel copied;
    ASSERT_TRUE(spill.Apply([&](int64_t offset, const uint8_t* data, int32_t count) {
      for (int32_t i = 0; i < count; ++i) EXPECT_TRUE(copied.emplace(offset + i, data[i]).second);
    }));
    EXPECT_EQ(model, copied);
    // Each unit has one place, however often it was written.
    if (c.cutAt < 0) { EXPECT_EQ(int64_t(model.size()), spill.Bytes()); }
    // Cleared, the file takes units again from nothing.
    spill.Clear();
    spill.SetUnit(c.origin, c.unit);
    const std::vector<uint8_t> data = Bytes(size_t(c.unit), 9);
    ASSERT_TRUE(spill.Write(unitAt(3), data.data(), c.unit));
    EXPECT_TRUE(spill.Covers(unitAt(3), c.unit));
    EXPECT_FALSE(spill.Covers(unitAt(4), c.unit));
    std::vector<uint8_t> back(size_t(c.unit));
    EXPECT_EQ(c.unit, spill.Overlay(unitAt(3), back.data(), c.unit));
    EXPECT_EQ(data, back);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SpillFileReads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Mapped") : std::string("ReadCalls"); });

TEST(SpillFile, CoversOnlyWhatOneRangeHoldsWhole) {
  TTempDir folder;
  TSpillFile spill(folder.path().string());
  const std::vector<uint8_t> page = Bytes(4096, 1);
  ASSERT_TRUE(spill.Write(8192, page.data(), 4096));
  // Pages written one after the other in both files make one range.
  ASSERT_TRUE(spill.Write(12288, page.data(), 4096));
  struct TCase {
    int64_t offset;
    int32_t count;
    bool covered;
  } cases[] = {{8192, 4096, true}, {8192, 8192, true}, {12288, 4096, true}, {9000, 100, true},
               {4096, 4096, false}, {8000, 400, false}, {16000, 400, false}, {16384, 1, false}};
  for (const TCase& c : cases) EXPECT_EQ(c.covered, spill.Covers(c.offset, c.count)) << c.offset << "+" << c.count;
  // A page spilled again and again takes its old place: the temporary file
  // holds each byte once.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(spill.Write(8192 + 4096 * (i % 2), page.data(), 4096));
  ASSERT_TRUE(spill.Write(10000, page.data(), 4096));
  EXPECT_EQ(8192, spill.Bytes());
}

// Pages spilled at different times lie apart in the temporary file but may
// meet in the table file: the commit writes each run of them in one piece
// (up to the chunk), and never joins pages across a gap.
TEST(SpillFile, TheCommitWritesPagesThatMeetInTheTableFileInOnePiece) {
  TTempDir folder;
  TSpillFile spill(folder.path().string(), 4096);
  spill.SetUnit(0, 1024);
  // Pages 5, 3, 4, then 9, 8 and 12, each alone and in that order: the
  // runs 3-5 and 8-9 lie scattered in the temporary file.
  TModel model;
  for (const int64_t page : {5, 3, 4, 9, 8, 12}) {
    const std::vector<uint8_t> data = Bytes(1024, uint8_t(page));
    ASSERT_TRUE(spill.Write(page * 1024, data.data(), 1024));
    for (int32_t i = 0; i < 1024; ++i) model[page * 1024 + i] = data[size_t(i)];
  }
  struct TCase {
    size_t chunk;
    std::vector<std::pair<int64_t, int32_t>> writes;
  } cases[] = {
      {size_t(1) << 20, {{3 * 1024, 3 * 1024}, {8 * 1024, 2 * 1024}, {12 * 1024, 1024}}},
      {2048, {{3 * 1024, 2048}, {5 * 1024, 1024}, {8 * 1024, 2048}, {12 * 1024, 1024}}},
      {1500, {{3 * 1024, 1500}, {3 * 1024 + 1500, 1500}, {3 * 1024 + 3000, 72}, {8 * 1024, 1500},
              {8 * 1024 + 1500, 548}, {12 * 1024, 1024}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk);
    std::vector<std::pair<int64_t, int32_t>> writes;
    TModel copied;
    ASSERT_TRUE(spill.Apply(
        [&](int64_t offset, const uint8_t* data, int32_t count) {
          writes.emplace_back(offset, count);
          for (int32_t i = 0; i < count; ++i) copied[offset + i] = data[i];
        },
        c.chunk));
    EXPECT_EQ(c.writes, writes);
    EXPECT_EQ(model, copied);
  }
}

TEST(SpillFile, LeavesNoFileBehindInItsFolder) {
  TTempDir folder;
  {
    TSpillFile spill(folder.path().string());
    const std::vector<uint8_t> data = Bytes(100000, 3);
    ASSERT_TRUE(spill.Write(0, data.data(), int32_t(data.size())));
    EXPECT_EQ(100000, spill.Bytes());
    // The bytes are in a file with no name: a process killed now leaves
    // nothing to clean up.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(SpillFile, AFolderThatCannotBeUsedFallsBackToTheSystemsTemporaryFolder) {
  TSpillFile spill("/nonexistent/private/folder");
  const std::vector<uint8_t> data = Bytes(64, 5);
  ASSERT_TRUE(spill.Write(10, data.data(), 64));
  std::vector<uint8_t> back(64);
  EXPECT_EQ(64, spill.Overlay(10, back.data(), 64));
  EXPECT_EQ(data, back);
}

}  // namespace
