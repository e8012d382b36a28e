/*
 * Tests the BLOB file below the level of values: its 512-byte header, the chains of blocks behind
 * it, the free chain, the size limits and the locks between openers. Most tests write through a
 * fixture, commit, and then compare either the raw bytes on disk or the blocks as the file object
 * sees them. Where the state on disk matters, the file is reopened or a second object opens the
 * same path. The lock tests also fork a child and step through the conflict with signals, so the
 * order of those calls is part of the test.
 */
#include "db/storage/BlobFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "db/storage/Scrambler.h"
#include "tests/db/storage/BlobTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

// Reads a stored 4-byte number at any offset, aligned or not. The offset is not checked against
// the length, so callers first assert the size of the file.
uint32_t U32At(const std::string& bytes, size_t offset) {
  return LoadU32(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
}
uint16_t U16At(const std::string& bytes, size_t offset) {
  return LoadU16(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
}

// A reset file leaves the bytes of its last headers where they lie for the
// next open to read over: it shows a new object's headers, and a change of
// part of one before any read starts from a new object's zeros.
TEST(BlobFile, AResetFileChangedBeforeItsNextReadIsWhatANewObjectIs) {
  struct TCase {
    const char* name;
    std::function<void(TBlobFile&)> change;
  };
  const std::vector<TCase> cases = {
      {"nothing changed", [](TBlobFile&) {}},
      {"the header's change counted", [](TBlobFile& f) { f.SetHeaderModified(); }},
      {"a first free block", [](TBlobFile& f) { f.SetFirstFreeBlock(3); }},
  };
  const auto bytes = [](const TBlobHeader& h) { return std::vector<uint8_t>(h.Data(), h.Data() + h.Size); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBlobFixture fx;
    TBlobFile& f = fx.Create();
    // The written header gets a free block that a new object does not have. With equal contents,
    // leftover bytes showing through after the reset would go unnoticed.
    f.SetFirstFreeBlock(2);
    f.SetHeaderModified();
    f.WriteHeader(true);
    f.Close();
    ASSERT_TRUE(f.ResetClosed());
    TBlobFile made(&fx.table);
    c.change(f);
    // The same change goes to an object that never had a file, which then serves as the expected
    // result for the reset one.
    c.change(made);
    EXPECT_TRUE(bytes(f.Header()) == bytes(made.Header()));
    EXPECT_EQ(f.HeaderModified(), made.HeaderModified());
    EXPECT_EQ(f.GetChangeCount(), made.GetChangeCount());
  }
}

TEST(BlobFile, NewFileIsAHeaderOnly) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  std::string bytes = ReadFileText(fx.Path());
  ASSERT_EQ(bytes.size(), 512u);
  // The fields lie packed: the change counter at 0, the version at 8, the first free block at 9,
  // the next block number at 13 and the modified flag at 17. The bytes from 18 on are zero.
  EXPECT_EQ(U32At(bytes, 0), 1u);  // one header write
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(U32At(bytes, 9), 0u);
  EXPECT_EQ(U32At(bytes, 13), 1u);
  EXPECT_EQ(bytes[17], 1);  // the flag as it stood when written
  EXPECT_EQ(bytes.find_first_not_of('\0', 18), std::string::npos);
  EXPECT_EQ(f.GetBlockCount(), 0u);
  // With nothing freed, the next block is the one an append would make. Numbers start at 1 because
  // 0 in a link means no block.
  EXPECT_EQ(f.GetNextFreeBlock(), 1u);
  // In memory the flag is cleared once the header is written, although the stored byte still says
  // 1.
  EXPECT_FALSE(f.HeaderModified());
  EXPECT_TRUE(fx.table.written);
}

TEST(BlobFile, FirstAllocatedBlockIsBlockOne) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  // An allocated block comes back already in use once, and the hold keeps it for the checks below.
  TBlockHold b(f.AllocateBlock(nullptr));
  EXPECT_EQ(b->BlockNumber(), 1u);
  EXPECT_EQ(f.Header().NextBlockNumber(), 2u);
  EXPECT_TRUE(f.HeaderModified());
  EXPECT_EQ(b->UseCount(), 1);
}

// A 600-byte value with B = 512: 494 bytes, then 106; the total size sits in
// the first block only.
TEST(BlobFile, ValueSpanningTwoBlocksHasTheStoredLayout) {
  TBlobFixture fx;
  fx.Create();
  std::string value = Pattern(600);
  TBlobReference ref = fx.Write(value);
  fx.Commit();
  EXPECT_EQ(ref.FirstBlock, 1u);
  std::string bytes = ReadFileText(fx.Path());
  ASSERT_EQ(bytes.size(), 512u + 2 * 512u);
  // Block n starts at 512 + (n - 1) * 512, so block 1 is at 512 and block 2 at 1024. Each begins
  // with 18 bytes of links, used count, id and total, and the data follows.
  const size_t b1 = 512, b2 = 1024;
  EXPECT_EQ(U32At(bytes, b1 + 0), 0u);    // previous
  EXPECT_EQ(U32At(bytes, b1 + 4), 2u);    // next
  EXPECT_EQ(U16At(bytes, b1 + 8), 494u);  // used
  EXPECT_EQ(U32At(bytes, b1 + 10), ref.BlobId);
  EXPECT_EQ(U32At(bytes, b1 + 14), 600u);  // total
  EXPECT_EQ(U32At(bytes, b2 + 0), 1u);
  EXPECT_EQ(U32At(bytes, b2 + 4), 0u);
  EXPECT_EQ(U16At(bytes, b2 + 8), 106u);
  // Each block repeats the id of its value, which lets a reader notice a link that leads into
  // another value.
  EXPECT_EQ(U32At(bytes, b2 + 10), ref.BlobId);
  EXPECT_EQ(U32At(bytes, b2 + 14), 0u);
  EXPECT_EQ(bytes.substr(b1 + 18, 494), value.substr(0, 494));
  EXPECT_EQ(bytes.substr(b2 + 18, 106), value.substr(494));
  EXPECT_EQ(U32At(bytes, 13), 3u);  // next block number
}

TEST(BlobFile, FreedBlocksComeBackLastInFirstOut) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference ref = fx.Write(Pattern(3 * 494));
  ASSERT_EQ(fx.Chain(ref.FirstBlock), (std::vector<uint32_t>{1, 2, 3}));
  f.FreeBlob(nullptr, ref.FirstBlock, false, ref.BlobId);
  // FreeBlob clears the caller's first block, so the reference cannot be used for the freed chain
  // by mistake.
  EXPECT_EQ(ref.FirstBlock, 0u);
  EXPECT_EQ(fx.FreeChain(), (std::vector<uint32_t>{3, 2, 1}));
  std::vector<uint32_t> taken;
  for (int i = 0; i < 3; ++i) {
    TBlockHold b(f.AllocateBlock(nullptr));
    taken.push_back(b->BlockNumber());
    // A block from the free chain must come back blank. Its old next link pointed to another free
    // block and would tie that one to the new value.
    EXPECT_EQ(b->NextBlock(), 0u);
    EXPECT_EQ(b->BlobId(), 0u);
    EXPECT_EQ(b->UsedBytes(), 0u);
  }
  EXPECT_EQ(taken, (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(f.Header().FirstFreeBlock(), 0u);
  EXPECT_EQ(f.Header().NextBlockNumber(), 4u);  // nothing appended
}

// The block size comes from the data header unchecked; 18 bytes or less
// would leave no data part and every size computed from it would wrap.
TEST(BlobFile, BlockSizeWithoutRoomForDataIsRefused) {
  // 18 is the size of the block's own header, so it is the largest size that still leaves no data
  // byte.
  for (uint16_t size : {0, 1, 17, 18}) {
    SCOPED_TRACE(size);
    TBlobFixture fx(size);
    EXPECT_EQ(ErrorOf([&] { fx.Create(); }), ZEFTAR_HEADERCORRUPT);
    // The size has to be refused before the file is made, so that a failed create leaves nothing
    // behind on disk.
    EXPECT_FALSE(std::filesystem::exists(fx.Path()));
  }
  // A file made with a sound size cannot be opened with a broken one.
  TBlobFixture good(512);
  good.Create();
  good.file.reset();
  auto f = good.MakeFile();
  f->SetBlockSize(18);
  EXPECT_EQ(ErrorOf([&] { f->Open(); }), ZEFTAR_HEADERCORRUPT);
  EXPECT_FALSE(f->IsOpen());
  // The smallest sound block holds one data byte.
  TBlobFixture tiny(19);
  tiny.Create();
  // 19 - 18 leaves 1 byte a block, so three characters need three blocks.
  TBlobReference ref = tiny.Write("xyz");
  EXPECT_EQ(tiny.Chain(ref.FirstBlock).size(), 3u);
  EXPECT_EQ(tiny.Read(ref), "xyz");
}

TEST(BlobFile, OpenChecksTheVersionAndValidateTheFreeChainHead) {
  TBlobFixture fx;
  fx.Create();
  // 1000 bytes are 494 + 494 + 12, so the file has 3 blocks and its next block number is 4. The
  // cases below build on these numbers.
  fx.Write(Pattern(1000));
  fx.Commit();
  // The object is dropped before the file is edited, so that nothing it holds can be written over
  // the edited bytes.
  fx.file.reset();
  std::string bytes = ReadFileText(fx.Path());

  std::string old = bytes;
  old[8] = 4;
  WriteFileText(fx.Path(), old);
  auto f = fx.MakeFile();
  EXPECT_EQ(ErrorOf([&] { f->Open(); }), ZEFTAR_OLDVERSION);
  EXPECT_FALSE(f->IsOpen());

  struct Case {
    // A free chain head must be 0 or a block below the next number. With next number 4, head 3 is
    // the last block and passes, while 4 does not exist yet. With next number 1 there is no block
    // at all, so head 1 fails too.
    uint32_t firstFree, nextBlock;
    uint16_t error;
  } cases[] = {{0, 4, 0}, {3, 4, 0}, {4, 4, ZEFTAR_HEADERCORRUPT}, {1, 1, ZEFTAR_HEADERCORRUPT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstFree);
    std::string h = bytes;
    StoreU32(reinterpret_cast<uint8_t*>(h.data() + 9), c.firstFree);
    StoreU32(reinterpret_cast<uint8_t*>(h.data() + 13), c.nextBlock);
    WriteFileText(fx.Path(), h);
    auto g = fx.MakeFile();
    // Opening accepts a bad head. Only the separate validation reports it.
    g->Open();
    EXPECT_EQ(ErrorOf([&] { g->ValidateHeader(); }), c.error);
  }
}

TEST(BlobFile, BlockZeroAndBlocksPastTheEndAreCorrupt) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlock* b = nullptr;
  EXPECT_EQ(ErrorOf([&] { f.GetBlock(nullptr, 0, b, 1, false); }), ZEFTAR_MEMOCORRUPT);
  // The file is empty and its next number is 1, so asking for block 2 would leave a gap.
  EXPECT_EQ(ErrorOf([&] { f.GetBlock(nullptr, 2, b, 1, false); }), ZEFTAR_MEMOCORRUPT);
  ASSERT_TRUE(f.GetBlock(nullptr, 1, b, 1, false));  // the next number appends
  EXPECT_EQ(b->BlockNumber(), 1u);
  EXPECT_EQ(f.Header().NextBlockNumber(), 2u);
  // An appended block reads as zeros, whatever the memory that now holds it contained before.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->Data()), 494), std::string(494, '\0'));
  // The block was fetched into a plain pointer, so its use has to be given back by hand.
  f.ReleaseBlock(b);
}

TEST(BlobFile, AppendingPastTheLimitsIsTableFull) {
  struct Case {
    uint16_t blockSize;
    // The header's 512 bytes plus this many blocks must not pass 4,000,000,000 bytes. For size 19,
    // 512 + 210,526,288 x 19 is 3,999,999,984 and fits, and one block more gives 4,000,000,003.
    uint32_t nextBlock;
    uint16_t error;
  } cases[] = {
      // With at least 19 bytes a block, the byte limit always comes first.
      {19, 210526288, 0},
      {19, 210526289, ZEFTAR_TABLEFULL},
      {512, 7812499, 0},                  // 512 + 7,812,499 x 512 <= 4,000,000,000
      {512, 7812500, ZEFTAR_TABLEFULL},  // one block more passes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nextBlock);
    TBlobFixture fx(c.blockSize, true);
    TBlobFile& f = fx.Create();
    // A header that claims the blocks; only the append is tried.
    const_cast<TBlobHeader&>(f.Header()).SetNextBlockNumber(c.nextBlock);
    // Starts as null because the release below also runs after an append that was refused.
    TBlock* b = nullptr;
    EXPECT_EQ(ErrorOf([&] { f.GetBlock(nullptr, c.nextBlock, b, 1, false); }), c.error);
    f.ReleaseBlock(b);
  }
}

TEST(BlobFile, ValuesSurviveCloseAndReopen) {
  TBlobFixture fx;
  fx.Create();
  std::vector<std::pair<TBlobReference, std::string>> values;
  // The letter depends on the length, so neighbouring values differ in content and a mix-up of
  // their blocks would show.
  for (size_t n : {1u, 494u, 495u, 5000u, 20000u}) values.push_back({fx.Write(Pattern(n, char('a' + n % 7))), Pattern(n, char('a' + n % 7))});
  fx.Reopen();
  for (auto& [ref, text] : values) EXPECT_EQ(fx.Read(ref), text);
  // Lengths 1 and 494 take one block each, 495 takes 2, 5000 takes 11 (10 x 494 is 4940) and 20000
  // takes 41 (40 x 494 is 19760).
  EXPECT_EQ(fx.file->GetBlockCount(), 1u + 1 + 2 + 11 + 41);
}

TEST(BlobFile, EncryptedFileScramblesHeaderAndBlocks) {
  TBlobFixture fx;
  fx.encrypted = true;
  fx.Create();
  // One repeated letter makes plain text easy to find: four in a row anywhere in the file would
  // mean data stored unscrambled.
  std::string value(600, 'Q');
  TBlobReference ref = fx.Write(value);
  fx.Commit();
  std::string bytes = ReadFileText(fx.Path());
  ASSERT_EQ(bytes.size(), 512u + 1024u);
  EXPECT_EQ(bytes.find("QQQQ"), std::string::npos);
  // Header and each block's two parts are separate runs.
  std::string header = bytes.substr(0, 512);
  UnscrambleBytes(header.data(), 512, DataScrambleSeeds);
  EXPECT_EQ(header[8], 5);
  // The data part can be unscrambled by itself, without the 18 bytes before it, because the
  // scrambling starts anew there.
  std::string data = bytes.substr(512 + 18, 494);
  UnscrambleBytes(data.data(), 494, DataScrambleSeeds);
  EXPECT_EQ(data, std::string(494, 'Q'));
  fx.Reopen();
  EXPECT_EQ(fx.Read(ref), value);
}

TEST(BlobFile, EmptyBlocksCutsTheFileAfterTheHeader) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference ref = fx.Write(Pattern(2000));
  fx.Commit();
  f.FreeBlob(nullptr, ref.FirstBlock, false, ref.BlobId);
  // Both the next number and the free chain head have to go back with the cut. Otherwise an
  // allocation would hand out a block that is no longer in the file.
  f.EmptyBlocks();
  fx.Commit();
  EXPECT_EQ(std::filesystem::file_size(fx.Path()), 512u);
  EXPECT_EQ(f.Header().NextBlockNumber(), 1u);
  EXPECT_EQ(f.Header().FirstFreeBlock(), 0u);
  // Cached blocks must go as well, or a later write could put them back behind the header.
  EXPECT_EQ(f.CachedBlockCount(), 0u);
  TBlobReference again = fx.Write("new");
  EXPECT_EQ(again.FirstBlock, 1u);
  EXPECT_EQ(fx.Read(again), "new");
}

TEST(BlobFile, HeaderChangedNoticesAnotherOpenersWrite) {
  TBlobFixture fx;
  fx.Create();
  TBlobFile& f = fx.Reopen();
  auto other = fx.MakeFile();
  other->Open();
  EXPECT_FALSE(other->HeaderChanged());
  fx.Write("abc");
  fx.Commit();
  // Noticing the change also takes over the new header: the other opener then knows the block and
  // the counter, and asking a second time reports no change.
  EXPECT_TRUE(other->HeaderChanged());
  EXPECT_EQ(other->GetBlockCount(), 1u);
  EXPECT_EQ(other->GetChangeCount(), f.GetChangeCount());
  EXPECT_FALSE(other->HeaderChanged());
  // SetHeaderModified raises the counter again, so a write after it moves
  // the stored counter by two.
  uint32_t before = f.GetChangeCount();
  f.SetHeaderModified();
  f.WriteHeader(false);
  EXPECT_EQ(f.GetChangeCount(), before + 2);
  // With nothing modified there is no write, so the counter does not move and other openers are
  // not made to reread.
  EXPECT_FALSE(f.WriteHeader(false));
}

TEST(BlobFile, FreeingABrokenChainRaisesAndFreesNothing) {
  struct Case {
    const char* name;
    std::function<void(TBlobFixture&)> damage;
  } cases[] = {
      {"link past the end", [](TBlobFixture& fx) { fx.Peek(2)->SetNextBlock(99); }},
      {"link back into the chain", [](TBlobFixture& fx) { fx.Peek(3)->SetNextBlock(1); }},
      {"block of another value", [](TBlobFixture& fx) { fx.Peek(3)->SetBlobID(777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBlobFixture fx;
    TBlobFile& f = fx.Create();
    TBlobReference ref = fx.Write(Pattern(4 * 494));
    c.damage(fx);
    // The call works on a copy, since it clears the number on success. After a failure the copy
    // must still be unchanged.
    uint32_t first = ref.FirstBlock;
    EXPECT_EQ(ErrorOf([&] { f.FreeBlob(nullptr, first, false, ref.BlobId); }), ZEFTAR_MEMOCORRUPT);
    EXPECT_EQ(first, ref.FirstBlock);
    // The sound blocks ahead of the damage were not freed either, so the chain has to be checked
    // to its end before the first block is released.
    EXPECT_TRUE(fx.FreeChain().empty());
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(fx.Peek(n)->UseCount(), 0);
  }
  // A first block that carries another id is refused unless ids are
  // corrected.
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference ref = fx.Write(Pattern(3 * 494));
  uint32_t first = ref.FirstBlock;
  EXPECT_EQ(ErrorOf([&] { f.FreeBlob(nullptr, first, false, ref.BlobId + 1); }), ZEFTAR_MEMOCORRUPT);
  // The same wrong id as in the call before. With the third argument true it is accepted, and all
  // three blocks are freed.
  f.FreeBlob(nullptr, first, true, ref.BlobId + 1);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(fx.FreeChain().size(), 3u);
}

TEST(BlobFile, ReadLockBytesLieInsideTheWriteRange) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  // Set low because most locks asked for below are meant to be refused, and each refusal waits out
  // its retries.
  f.SetLockRetry(2, 1);
  for (int i = 0; i < 50; ++i) {
    uint16_t lockByte = 0;
    ASSERT_TRUE(f.LockReadByte(lockByte));
    EXPECT_NE(lockByte, 0);
    int64_t at = BlobFileLocks::ReadByte(lockByte);
    // The writer locks the whole range, so a reader's single byte must lie inside it. Outside,
    // reader and writer would never meet.
    EXPECT_GE(at, BlobFileLocks::WriteRangeFirst);
    EXPECT_LE(at, 0xFFFFFFFEll);
    // A reader keeps the writer out.
    EXPECT_FALSE(f.LockWriteRange());
    EXPECT_TRUE(f.UnlockReadByte(lockByte));
    // Unlocking a byte that is no longer held reports false instead of passing silently. The write
    // range below behaves the same way.
    EXPECT_FALSE(f.UnlockReadByte(lockByte));
  }
  ASSERT_TRUE(f.LockWriteRange());
  EXPECT_TRUE(f.HoldsWriteRange());
  uint16_t lockByte = 0;
  // The exclusion works in both directions: while the write range is held, no reader gets a byte.
  EXPECT_FALSE(f.LockReadByte(lockByte));
  EXPECT_TRUE(f.UnlockWriteRange());
  EXPECT_FALSE(f.HoldsWriteRange());
  EXPECT_FALSE(f.UnlockWriteRange());
  EXPECT_TRUE(f.LockReadByte(lockByte));
  f.UnlockReadByte(lockByte);
}

// Readers of one file keep apart by picking their read bytes at random: two
// files made one after another must not pick the same bytes, nor the same
// bytes a step apart, whether made on one thread or by a process and the
// child it forked after making files of its own.
std::vector<uint16_t> ReadBytesPicked(TBlobFixture& fx) {
  TBlobFile& f = fx.Create();
  f.SetLockRetry(2, 1);
  std::vector<uint16_t> bytes;
  for (int i = 0; i < 6; ++i) {
    uint16_t lockByte = 0;
    // Each byte is given back before the next pick, so a pick is never steered by the one before
    // it. An empty result tells the caller that a lock failed.
    if (!f.LockReadByte(lockByte) || !f.UnlockReadByte(lockByte)) return {};
    bytes.push_back(lockByte);
  }
  return bytes;
}

// Fails if two runs of picks are equal or one is the other moved by one place, such as 7 3 9 4 8 2
// and 3 9 4 8 2 5. The lengths are asserted first because the shifted comparison starts at the
// second element and needs one to be there.
void ExpectPicksApart(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_NE(a, b);
  auto shifted = [](const std::vector<uint16_t>& x, const std::vector<uint16_t>& y) {
    return std::equal(x.begin() + 1, x.end(), y.begin());
  };
  EXPECT_FALSE(shifted(a, b));
  EXPECT_FALSE(shifted(b, a));
}

TEST(BlobFile, FilesMadeOneAfterAnotherPickReadBytesOfTheirOwn) {
  TBlobFixture first, second;
  const std::vector<uint16_t> a = ReadBytesPicked(first);
  ExpectPicksApart(a, ReadBytesPicked(second));

  TBlobFixture parent, child;
  const std::string childPicks = child.Path() + ".picks";
  // The child has its own memory, so it hands its picks back through a file, two bytes each. An
  // exit code other than 0 says that it got no picks.
  TForkedChild forked([&](TForkedChild&) {
    const std::vector<uint16_t> bytes = ReadBytesPicked(child);
    if (bytes.empty()) return 10;
    WriteFileText(childPicks, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size() * 2));
    return 0;
  });
  // Waiting for the child to end makes sure that the file is complete before it is read.
  ASSERT_EQ(forked.Join(), 0);
  const std::string text = ReadFileText(childPicks);
  std::vector<uint16_t> fromChild(text.size() / 2);
  std::memcpy(fromChild.data(), text.data(), fromChild.size() * 2);
  // The parent picks only after the fork. Random state that was merely copied into the child would
  // then give both the same bytes.
  ExpectPicksApart(ReadBytesPicked(parent), fromChild);
}

TEST(BlobFile, AReaderInAnotherProcessKeepsTheWriterOut) {
  TBlobFixture fx;
  fx.Create();
  // The fixture's own file is closed before the fork, so that parent and child each open the file
  // for themselves.
  fx.file.reset();
  TForkedChild child([&](TForkedChild& self) {
    auto f = fx.MakeFile();
    f->Open();
    uint16_t lockByte = 0;
    if (!f->LockReadByte(lockByte)) return 1;
    self.Signal();
    if (!self.Wait()) return 2;
    f->UnlockReadByte(lockByte);
    self.Signal();
    // The child stays alive until the parent has its lock. If it ended here, the lock could
    // succeed because the process was gone and not because the byte was unlocked.
    self.Wait();
    return 0;
  });
  // The first signal says that the child holds its read byte. Trying the write lock earlier could
  // succeed and fail the test.
  ASSERT_TRUE(child.Wait());
  auto f = fx.MakeFile();
  f->Open();
  f->SetLockRetry(3, 1);
  EXPECT_FALSE(f->LockWriteRange());
  child.Signal();
  // The second signal comes after the unlock, so the next attempt does not race with the child.
  ASSERT_TRUE(child.Wait());
  EXPECT_TRUE(f->LockWriteRange());
  f->UnlockWriteRange();
  child.Signal();
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
