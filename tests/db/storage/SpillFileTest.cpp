// The store of a transaction's spilled changes against a plain model: the
// bytes last written at each offset of the table file. Reads through it,
// writes past the transaction, cuts and the commit's copy must all give
// what the model holds, and the temporary file must not grow when the same
// bytes are written again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
