// Verification and repair of a damaged BLOB file: the exact log lines, and
// what the repair leaves behind.
#include <gtest/gtest.h>

#include "tests/db/storage/BlobTestSupport.h"
#include "tests/support/FileText.h"

namespace {

using Lines = std::vector<std::string>;

// Builds a 512-byte header by hand, so that its numbers can disagree with the blocks behind it.
// The free chain head sits at offset 9 and the next block number at 13, the reverse of the
// parameter order.
std::string RawHeader(uint32_t nextBlock, uint32_t firstFree) {
  std::string h(512, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  p[8] = 5;
  StoreU32(p + 9, firstFree);
  StoreU32(p + 13, nextBlock);
  return h;
}

// Blocks count from 1, so a file of three blocks has 4 as its next number and an empty one has 1.
// repairedSize covers the whole file, header included: three blocks give 2048.
struct HeaderCase {
  const char* name;
  size_t blockBytes;  // bytes after the header
  uint32_t nextBlock, firstFree;
  Lines problems;
  uint64_t repairedSize;
  uint32_t repairedNext, repairedFree;
};

class VerifyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(VerifyHeaderTest, ReportsThenRepairs) {
  const HeaderCase& c = GetParam();
  TBlobFixture fx;
  std::string file = RawHeader(c.nextBlock, c.firstFree) + std::string(c.blockBytes, '\0');
  WriteFileText(fx.Path(), file);

  // The fixture has no open file yet, so Reopen skips its Commit and the hand-made header reaches
  // Open unchanged.
  TBlobFile& f = fx.Reopen();
  Lines lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(f.VerifyHeader(log, true), c.problems.empty());
  EXPECT_EQ(lines, c.problems);
  EXPECT_EQ(ReadFileText(fx.Path()), file);  // only reported

  // The lambda appends to the same list, so it is emptied before the second pass, which meets the
  // same damage because the first changed nothing.
  lines.clear();
  EXPECT_EQ(f.VerifyHeader(log, false), c.problems.empty());
  Lines fixed;
  for (const std::string& p : c.problems) fixed.push_back(p + ", error fixed");
  EXPECT_EQ(lines, fixed);
  // Checked ahead of Commit: the repair cuts the tail itself, while the header is left marked as
  // modified, even when it was sound.
  EXPECT_EQ(std::filesystem::file_size(fx.Path()), c.repairedSize);
  EXPECT_EQ(f.Header().NextBlockNumber(), c.repairedNext);
  EXPECT_EQ(f.Header().FirstFreeBlock(), c.repairedFree);
  EXPECT_TRUE(f.HeaderModified());

  // The repaired header passes.
  fx.Commit();
  TBlobFile& again = fx.Reopen();
  lines.clear();
  EXPECT_TRUE(again.VerifyHeader(log, true));
  EXPECT_TRUE(lines.empty());
  again.ValidateHeader();
}

const char* kAligned = "BLOB blocks not aligned on even block size boundaries";
const char* kCount = "Physical BLOB block count not correct";
const char* kFree = "Invalid free BLOB block pointer in header";

// Problems stand in the order they are logged: alignment, count, free head. In TailAndCount 1636
// bytes follow the header; 100 are cut, three blocks remain and the next number goes from 1 to 4.
// A free head must lie below the next number, so 3 in a file of two blocks is invalid and becomes
// 0.
INSTANTIATE_TEST_SUITE_P(
    Damage, VerifyHeaderTest,
    ::testing::Values(
        HeaderCase{"Sound", 3 * 512, 4, 2, {}, 512 + 3 * 512, 4, 2},
        HeaderCase{"SoundEmpty", 0, 1, 0, {}, 512, 1, 0},
        HeaderCase{"TailAndCount", 3 * 512 + 100, 1, 0, {kAligned, kCount}, 512 + 3 * 512, 4, 0},
        HeaderCase{"TailOnly", 2 * 512 + 7, 3, 0, {kAligned}, 512 + 2 * 512, 3, 0},
        HeaderCase{"CountTooHigh", 2 * 512, 9, 0, {kCount}, 512 + 2 * 512, 3, 0},
        HeaderCase{"CountZero", 2 * 512, 0, 0, {kCount}, 512 + 2 * 512, 3, 0},
        HeaderCase{"FreeHeadPastTheEnd", 2 * 512, 3, 3, {kFree}, 512 + 2 * 512, 3, 0},
        HeaderCase{"FreeHeadWithNoBlocks", 0, 1, 1, {kFree}, 512, 1, 0},
        HeaderCase{"CountAndFreeHead", 1 * 512, 5, 6, {kCount, kFree}, 512 + 512, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One record's value of four blocks (494, 494, 494, 100 bytes) with a fault
// put into its chain.
struct BlobCase {
  const char* name;
  std::function<void(TBlobFixture&, uint32_t& recordId)> damage;
  Lines problems;  // without the record suffix
  // When set, the repair zeroes the record's first block number and the two fields below are not
  // looked at.
  bool dropped;    // the repair drops the reference
  uint32_t repairedSize;
  std::vector<uint32_t> repairedChain;
};

class VerifyBlobTest : public ::testing::TestWithParam<BlobCase> {};

TEST_P(VerifyBlobTest, ReportsThenRepairs) {
  const BlobCase& c = GetParam();
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  const std::string value = Pattern(3 * 494 + 100);
  TBlobReference ref = fx.Write(value);
  ASSERT_EQ(fx.Chain(ref.FirstBlock), (std::vector<uint32_t>{1, 2, 3, 4}));
  uint32_t recordId = ref.BlobId;
  c.damage(fx, recordId);
  fx.Commit();

  Lines lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  const std::string suffix = " in BLOB file for physical record # 1234";
  uint32_t first = ref.FirstBlock;
  EXPECT_EQ(f.VerifyBlob(log, true, false, 1234, recordId, first), c.problems.empty());
  Lines expected;
  for (const std::string& p : c.problems) expected.push_back(p + suffix);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(first, ref.FirstBlock);
  // Empties the cache, so that the repair pass reads the committed damage back from the file and
  // not the blocks left by the first pass.
  f.ClearBlockCache();

  lines.clear();
  EXPECT_EQ(f.VerifyBlob(log, false, false, 1234, recordId, first), c.problems.empty());
  for (std::string& e : expected) e += ", error fixed";
  EXPECT_EQ(lines, expected);
  if (c.dropped) {
    EXPECT_EQ(first, 0u);
    return;
  }
  ASSERT_EQ(first, ref.FirstBlock);
  EXPECT_EQ(fx.Peek(first)->BlobSize(), c.repairedSize);
  EXPECT_EQ(fx.Chain(first), c.repairedChain);
  // Every link back points at the block before it.
  std::vector<uint32_t> chain = fx.Chain(first);
  // The head of a chain has 0 as its back link. BrokenBackLinkIsMendedSilently depends on this
  // loop, since its fault shows in neither the log nor the return value.
  for (size_t i = 0; i < chain.size(); ++i)
    EXPECT_EQ(fx.Peek(chain[i])->PrevBlock(), i ? chain[i - 1] : 0u);

  // What is left is a sound value of the repaired size.
  fx.Commit();
  fx.Reopen();
  lines.clear();
  EXPECT_TRUE(fx.file->VerifyBlob(log, true, false, 1234, recordId, first));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(fx.Read({first, recordId}), value.substr(0, c.repairedSize));
}

const char* kOffset = "Invalid BLOB offset";
const char* kSize = "BLOB size mismatch";
const char* kBlockSize = "Invalid block size";
const char* kPointer = "Invalid intra-block pointer";
const char* kRecursive = "Recursive intra-block pointer";

// A repaired size is the sum of the bytes in the blocks kept. ShortBlockInTheMiddle leaves 10
// bytes in block 2, so the chain ends there with 494 + 10 = 504; those bytes are the value's own
// from offset 494, which keeps the final prefix comparison true. LinkPastTheEnd keeps three
// blocks, 1482 bytes, and BlockOfAnotherValue two, 988. LinkBackIntoTheChain loses no data, so no
// size line is logged.
INSTANTIATE_TEST_SUITE_P(
    Damage, VerifyBlobTest,
    ::testing::Values(
        BlobCase{"Sound", [](TBlobFixture&, uint32_t&) {}, {}, false, 1582, {1, 2, 3, 4}},
        BlobCase{"BrokenBackLinkIsMendedSilently",
                 [](TBlobFixture& fx, uint32_t&) { fx.Peek(3)->SetPrevBlock(4); },
                 {}, false, 1582, {1, 2, 3, 4}},
        BlobCase{"RecordHoldsAnotherId", [](TBlobFixture&, uint32_t& id) { id += 5; }, {kOffset}, true, 0, {}},
        BlobCase{"NoSize", [](TBlobFixture& fx, uint32_t&) { fx.Peek(1)->SetBlobSize(0); }, {kSize}, true, 0, {}},
        BlobCase{"ShortBlockInTheMiddle",
                 [](TBlobFixture& fx, uint32_t&) { fx.Peek(2)->WriteData(0, 10, Pattern(1582).data() + 494); },
                 {kBlockSize, kSize}, false, 504, {1, 2}},
        BlobCase{"LinkPastTheEnd", [](TBlobFixture& fx, uint32_t&) { fx.Peek(3)->SetNextBlock(99); },
                 {kPointer, kSize}, false, 1482, {1, 2, 3}},
        BlobCase{"LinkBackIntoTheChain",
                 [](TBlobFixture& fx, uint32_t&) { fx.Peek(4)->SetNextBlock(2); },
                 {kRecursive}, false, 1582, {1, 2, 3, 4}},
        BlobCase{"BlockOfAnotherValue", [](TBlobFixture& fx, uint32_t&) { fx.Peek(3)->SetBlobID(999); },
                 {kPointer, kSize}, false, 988, {1, 2}},
        BlobCase{"TotalTooLarge", [](TBlobFixture& fx, uint32_t&) { fx.Peek(1)->SetBlobSize(1600); },
                 {kSize}, false, 1582, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyBlob, FirstBlockOutsideTheFileIsAnInvalidOffset) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  fx.Write(Pattern(100));
  Lines lines;
  uint32_t first = 42;
  EXPECT_FALSE(f.VerifyBlob([&](const std::string& l) { lines.push_back(l); }, false, false, 3, 1, first));
  EXPECT_EQ(lines, Lines{"Invalid BLOB offset in BLOB file for physical record # 3, error fixed"});
  EXPECT_EQ(first, 0u);
  first = 0;
  // An empty log function would throw if called, so this also shows that a first block of 0
  // returns before logging.
  EXPECT_TRUE(f.VerifyBlob({}, false, false, 3, 1, first));  // no value, nothing to check
}

TEST(VerifyBlob, CorrectIdsTakesOverForeignBlocks) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference ref = fx.Write(Pattern(1000));
  // 1000 bytes take blocks 1 to 3 (494, 494, 12). Blocks 1 and 2 carry id 1, block 3 now 999, and
  // the record asks for 50, so none matches.
  fx.Peek(3)->SetBlobID(999);
  Lines lines;
  uint32_t first = ref.FirstBlock;
  // With the third argument true, foreign ids are rewritten to the record's id and not reported;
  // with false, a wrong id on the first block drops the reference, as in RecordHoldsAnotherId.
  EXPECT_TRUE(f.VerifyBlob([&](const std::string& l) { lines.push_back(l); }, false, true, 1, 50, first));
  EXPECT_TRUE(lines.empty());
  for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(fx.Peek(n)->BlobId(), 50u);
}

}  // namespace
