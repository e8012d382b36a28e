// The block cache: read-ahead, write-back in runs, recycling, growth inside
// a transaction, and the read view of the cursor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/db/storage/BlobTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

TEST(BlockCache, ColdMultiBlockValueTakesTwoFileReads) {
  TBlobFixture fx;
  fx.Create();
  const std::string value = Pattern(10 * 494);
  TBlobReference ref = fx.Write(value);
  TBlobFile& f = fx.Reopen();
  EXPECT_EQ(f.ReadAhead(), 32u);
  EXPECT_EQ(f.CacheCapacity(), 64u);
  EXPECT_EQ(fx.Read(ref), value);
  // The first block alone (its size is not known yet), then the other nine.
  EXPECT_EQ(f.FileReads(), 2u);
  EXPECT_EQ(f.ReadRequests(), 2u);
  EXPECT_EQ(f.CachedBlockCount(), 10u);
  // Each miss took the cursor's read view first.
  EXPECT_EQ(fx.host->cursor.beginReads, 2);
  // Warm: no file read at all.
  EXPECT_EQ(fx.Read(ref), value);
  EXPECT_EQ(f.FileReads(), 2u);
  EXPECT_GE(f.CacheHits(), 10u);
}

TEST(BlockCache, ReadAheadStopsAtTheEndOfTheFile) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  fx.Write(Pattern(5 * 494));
  fx.Reopen();
  TBlock* b = nullptr;
  // Asks for 100 blocks from block 3 on; the file ends at block 5, so the request is cut to three.
  ASSERT_TRUE(fx.file->GetBlock(nullptr, 3, b, 100, true));
  fx.file->ReleaseBlock(b);
  EXPECT_EQ(fx.file->FileReads(), 1u);
  EXPECT_EQ(fx.file->CachedBlockCount(), 3u);  // blocks 3, 4, 5
  (void)f;
}

TEST(BlockCache, StrictChangeDetectionLeavesTheReadViewToTheCursor) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference ref = fx.Write(Pattern(3000));
  fx.table.settings.StrictChangeDetection = true;
  // Reopen also makes a new host, so the cursor's count starts at 0 and the seven-block read below
  // must leave it there.
  fx.Reopen();
  fx.Read(ref);
  EXPECT_EQ(fx.host->cursor.beginReads, 0);
}

TEST(BlockCache, ATableReReadRestartsTheRead) {
  TBlobFixture fx;
  fx.Create();
  const std::string value = Pattern(3000);
  TBlobReference ref = fx.Write(value);
  TBlobFile& f = fx.Reopen();
  // A non-null value to start with, so the check below proves that GetBlock cleared the pointer
  // when it returned false.
  TBlock* b = reinterpret_cast<TBlock*>(1);
  fx.host->cursor.resyncOnce = true;
  EXPECT_FALSE(f.GetBlock(&fx.host->cursor, ref.FirstBlock, b, 1, false));
  EXPECT_EQ(b, nullptr);
  // The first call used the flag up. Set again, it makes the blob read itself meet a re-read,
  // start over and still return the whole value with no block left in use.
  fx.host->cursor.resyncOnce = true;
  EXPECT_EQ(fx.Read(ref), value);
  for (uint32_t n = 1; n <= f.GetBlockCount(); ++n) EXPECT_EQ(fx.Peek(n)->UseCount(), 0);
}

TEST(BlockCache, ModifiedBlocksAreWrittenInRunsOfConsecutiveNumbers) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  fx.Write(Pattern(10 * 494));
  fx.Commit();
  // Touched out of order on purpose: the write-back still has to find the runs 3-5 and 9. Commit
  // came first, so no other block is modified.
  for (uint32_t n : {9u, 3u, 5u, 4u}) fx.Peek(n)->WriteData(0, 4, "MARK");
  int before = fx.table.writes;
  EXPECT_TRUE(f.FlushBlocks());
  EXPECT_EQ(fx.table.writes - before, 2);  // 3-5 in one write, 9 in another
  EXPECT_FALSE(f.FlushBlocks());
  std::string bytes = ReadFileText(fx.Path());
  for (uint32_t n = 1; n <= 10; ++n) {
    bool marked = n == 3 || n == 4 || n == 5 || n == 9;
    // Block data starts 18 bytes into the block. Pattern yields lower-case letters from a to w
    // here, so MARK cannot turn up by chance.
    EXPECT_EQ(bytes.substr(BlockOffset(512, n) + 18, 4) == "MARK", marked) << n;
  }
}

TEST(BlockCache, BlocksInUseAreNotWritten) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  fx.Write(Pattern(2 * 494));
  fx.Commit();
  TBlock* b = nullptr;
  ASSERT_TRUE(f.GetBlock(nullptr, 2, b, 1, false));
  b->WriteData(0, 4, "HELD");
  EXPECT_FALSE(f.FlushBlocks());
  f.ReleaseBlock(b);
  EXPECT_TRUE(f.FlushBlocks());
  EXPECT_EQ(ReadFileText(fx.Path()).substr(BlockOffset(512, 2) + 18, 4), "HELD");
}

// A cache of 8 blocks, all modified and free to be written.
class FullCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Create, which builds the file: 4096 bytes make room for eight 512-byte blocks.
    // The value is not committed, so its blocks stay modified.
    fx.table.settings.BlobCacheBytes = 8 * 512;
    fx.Create();
    ASSERT_EQ(fx.file->CacheCapacity(), 8u);
    ref = fx.Write(Pattern(8 * 494));
    ASSERT_EQ(fx.file->CachedBlockCount(), 8u);
  }
  TBlobFixture fx;
  TBlobReference ref;
};

TEST_F(FullCache, OutsideATransactionANewBlockWritesAndRecycles) {
  int before = fx.table.writes;
  TBlockHold b(fx.file->AllocateBlock(nullptr));
  EXPECT_EQ(b->BlockNumber(), 9u);
  EXPECT_EQ(fx.table.writes - before, 1);  // blocks 1 to 8 in one run
  EXPECT_EQ(fx.file->CachedBlockCount(), 8u);
  EXPECT_EQ(fx.file->CacheCapacity(), 8u);
  size_t index = 0;
  EXPECT_FALSE(fx.file->FindCachedBlock(1, index));  // the least recently used went
  // The hold has to go before Commit, because the write-back skips blocks in use and block 9 would
  // stay unwritten.
  b.reset();
  fx.Commit();
  fx.file->ClearBlockCache();
  EXPECT_EQ(fx.Read(ref), Pattern(8 * 494));
}

TEST_F(FullCache, InsideATransactionTheCacheGrowsInstead) {
  fx.table.inTransaction = true;
  int before = fx.table.writes;
  TBlockHold b(fx.file->AllocateBlock(nullptr));
  EXPECT_EQ(fx.table.writes, before);
  // Grows by 32 blocks at once, to 40, for the single block asked for, and writes nothing
  // meanwhile.
  EXPECT_EQ(fx.file->CacheCapacity(), 8u + 32u);
  EXPECT_EQ(fx.file->CachedBlockCount(), 9u);
  b.reset();
  // Commit: written, then trimmed back to its size.
  fx.table.inTransaction = false;
  fx.Commit();
  // Commit has to come first, so that the block given up is no longer modified; it moves to the
  // pool.
  fx.file->TrimBlockCache();
  EXPECT_EQ(fx.file->CachedBlockCount(), 8u);
  EXPECT_EQ(fx.file->CacheCapacity(), 8u);
  EXPECT_EQ(fx.file->PooledBlockCount(), 1u);
}

TEST(BlockCache, ACachedModifiedBlockKeepsItsContentsThroughReadAhead) {
  TBlobFixture fx;
  fx.Create();
  fx.Write(Pattern(10 * 494));
  TBlobFile& f = fx.Reopen();
  fx.Peek(5)->WriteData(0, 4, "MINE");
  TBlock* b = nullptr;
  // The read covers blocks 1 to 10 while block 5 is cached and modified. Its older copy on disk
  // must not replace it, nor add a second entry.
  ASSERT_TRUE(f.GetBlock(nullptr, 1, b, 10, true));
  f.ReleaseBlock(b);
  EXPECT_EQ(f.CachedBlockCount(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fx.Peek(5)->Data()), 4), "MINE");
  EXPECT_TRUE(fx.Peek(5)->Modified());
}

// Blocks appended in the cache are not on disk yet; a read-ahead that runs
// into them comes up short.
TEST(BlockCache, AShortReadIsAcceptedOnlyFromTheWriter) {
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer);
    TBlobFixture fx;
    fx.Create();
    fx.Write(Pattern(3 * 494));
    TBlobFile& f = fx.Reopen();
    f.SetLockRetry(1, 1);
    fx.table.written = false;
    if (writer) {
      ASSERT_TRUE(f.LockWriteRange());
    }
    // Blocks 4 and 5 exist in the cache alone, so reading three blocks from 3 finds one on disk.
    // The holds are declared after fx and so go before it destroys the file.
    TBlockHold four(f.AllocateBlock(nullptr));
    TBlockHold five(f.AllocateBlock(nullptr));
    fx.table.written = writer;
    TBlock* b = nullptr;
    uint16_t error = ErrorOf([&] { f.GetBlock(nullptr, 3, b, 3, true); });
    if (!writer) {
      EXPECT_EQ(error, ZEFTAR_READERR);
      continue;
    }
    EXPECT_EQ(error, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->BlockNumber(), 3u);
    EXPECT_EQ(b->BlobSize(), 0u);
    f.ReleaseBlock(b);
    f.UnlockWriteRange();
  }
}

TEST(BlockCache, PoolKeepsAtMostThirtyTwoSpareBlocks) {
  TBlobFixture fx;
  fx.Create();
  fx.Write(Pattern(40 * 494));
  fx.Commit();
  EXPECT_EQ(fx.file->CachedBlockCount(), 40u);
  fx.file->ClearBlockCache();
  EXPECT_EQ(fx.file->CachedBlockCount(), 0u);
  EXPECT_EQ(fx.file->PooledBlockCount(), TBlockStack::Capacity);
}

}  // namespace

namespace {

// A write-back that fails leaves the blocks modified: nothing is taken for
// written that is not on disk.
TEST(BlockCache, AFailedWriteBackLosesNothing) {
  TBlobFixture fx;
  fx.Create();
  fx.Write(Pattern(3 * 494));
  fx.Commit();
  // Closed by hand, so that Reopen has nothing to commit and opens the file under its new mode. A
  // user who ignores file modes, such as root, would not get past the ReadOnly check.
  fx.file.reset();
  ::chmod(fx.Path().c_str(), 0444);
  TBlobFile& f = fx.Reopen();
  ASSERT_TRUE(f.ReadOnly());
  for (uint32_t n : {1u, 2u, 3u}) fx.Peek(n)->WriteData(0, 4, "LOST");
  EXPECT_EQ(ErrorOf([&] { f.FlushBlocks(); }), ZEFTAR_WRITEERR);
  for (uint32_t n : {1u, 2u, 3u}) {
    EXPECT_TRUE(fx.Peek(n)->Modified());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fx.Peek(n)->Data()), 4), "LOST");
  }
  // The changes cannot be written, so they are dropped; closing through Reopen would commit and
  // raise the write error again.
  f.ClearBlockCache();
  fx.file.reset();
  ::chmod(fx.Path().c_str(), 0644);
}

// Another process appends a value; this one notices the header change, drops
// its cache and reads the value.
TEST(BlockCache, AValueWrittenByAnotherProcessIsSeenAfterTheHeaderChanged) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference mine = fx.Write(Pattern(700, 'm'));
  fx.Commit();
  // Closed before the fork, so that the two processes share neither an open file nor a cache; each
  // opens its own.
  fx.file.reset();
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait()) return 1;
    fx.Reopen();
    // 2000 bytes take five blocks (4 * 494 + 24), numbers 3 to 7 after the two of the first value.
    TBlobReference theirs = fx.Write(Pattern(2000, 't'), {}, 500);
    fx.Commit();
    fx.file.reset();
    self.Signal();
    return theirs.FirstBlock == 3 ? 0 : 2;
  });
  TBlobFile& f = fx.Reopen();
  EXPECT_EQ(fx.Read(mine), Pattern(700, 'm'));
  EXPECT_FALSE(f.HeaderChanged());
  child.Signal();
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(child.Join(), 0);
  ASSERT_TRUE(f.HeaderChanged());
  f.ClearBlockCache();
  EXPECT_EQ(f.GetBlockCount(), 2u + 5u);
  // The reference is spelled out because the child's result stays in the child's memory; its exit
  // code has confirmed block 3.
  EXPECT_EQ(fx.Read({3, 500}), Pattern(2000, 't'));
  EXPECT_EQ(fx.Read(mine), Pattern(700, 'm'));
}

}  // namespace
