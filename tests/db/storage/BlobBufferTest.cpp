// Open BLOB buffers: loading a value, writing it back over its chain
// (reusing, taking and freeing blocks), and the failures of a damaged chain.
#include "db/storage/BlobBuffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/db/storage/BlobTestSupport.h"

namespace {

// A change of length marks the buffer, a call with the length it already has does not. Shrinking
// keeps the front of the value, and a later growth fills the new bytes with zeros.
TEST(BlobBuffer, SetSizeKeepsTheFirstBytesAndMarksTheChange) {
  TBlobFixture fx;
  fx.Create();
  TBlobBuffer b(*fx.host);
  b.SetSize(5);
  std::memcpy(b.GetData(), "hello", 5);
  EXPECT_TRUE(b.Modified());
  b.SetModified(false);
  b.SetSize(5);
  EXPECT_FALSE(b.Modified());
  b.SetSize(3);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), 3), "hel");
  // The bytes "lo" cut off by the shrink to 3 must not come back: growing to 6 gives "hel" and
  // three zeros.
  b.SetSize(6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), 6), std::string("hel\0\0\0", 6));
  // The saved copy has a life of its own: it still holds 6 bytes after the current value is set to
  // none.
  b.SavePriorData();
  b.SetSize(0);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.PriorDataSize(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetPriorData()), 3), "hel");
  b.IncOpenCount();
  b.DecOpenCount();
  // One decrement more than there were increments, so the count has to stop at 0 instead of going
  // negative.
  b.DecOpenCount();
  EXPECT_EQ(b.OpenCount(), 0);
}

// A 512-byte block gives 18 bytes to its own header and 494 to the value. So 494 bytes fill one
// block exactly, and the 495th needs a second block that uses 1 byte.
TEST(BlobBuffer, ABlockFullAndOneByteMore) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference full = fx.Write(Pattern(494));
  EXPECT_EQ(fx.Chain(full.FirstBlock).size(), 1u);
  TBlobReference more = fx.Write(Pattern(495));
  std::vector<uint32_t> chain = fx.Chain(more.FirstBlock);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(fx.Peek(chain[1])->UsedBytes(), 1u);
  EXPECT_EQ(fx.Read(full), Pattern(494));
  EXPECT_EQ(fx.Read(more), Pattern(495));
}

// Posting a value that lost blocks: the new id goes on the blocks written,
// and the tail of the old chain, which still carries the old id, is freed.
TEST(BlobBuffer, ShrinkingFreesTheRestOfTheChain) {
  struct Case {
    uint32_t oldBytes, newBytes;
    // Kept blocks are the new length divided by 494, rounded up, and the rest of the old chain is
    // freed. For 5 * 494 cut to 600, 600 is 494 + 106, so 2 blocks stay and 3 go.
    size_t keptBlocks, freedBlocks;
  } cases[] = {
      {3 * 494, 10, 1, 2}, {5 * 494, 600, 2, 3}, {4 * 494, 3 * 494, 3, 1}, {2 * 494, 494, 1, 1},
      {7 * 494 + 1, 1, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldBytes);
    TBlobFixture fx;
    fx.Create();
    TBlobReference old = fx.Write(Pattern(c.oldBytes, 'a'));
    fx.Commit();
    TBlobReference now;
    ASSERT_EQ(ErrorOf([&] { now = fx.Write(Pattern(c.newBytes, 'k'), old); }), 0);
    // The value stays at its first block but changes its id, so a reference held from before the
    // write no longer matches.
    EXPECT_EQ(now.FirstBlock, old.FirstBlock);
    EXPECT_NE(now.BlobId, old.BlobId);
    std::vector<uint32_t> chain = fx.Chain(now.FirstBlock);
    EXPECT_EQ(chain.size(), c.keptBlocks);
    // The last kept block has to end the chain, or the value would run on into blocks that are now
    // free.
    EXPECT_EQ(fx.Peek(chain.back())->NextBlock(), 0u);
    EXPECT_EQ(fx.FreeChain().size(), c.freedBlocks);
    fx.Reopen();
    EXPECT_EQ(fx.Read(now), Pattern(c.newBytes, 'k'));
  }
}

TEST(BlobBuffer, GrowingTakesFreeBlocksFirstThenAppends) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference one = fx.Write(Pattern(100));        // block 1
  TBlobReference spare = fx.Write(Pattern(2 * 494));  // blocks 2, 3
  f.FreeBlob(nullptr, spare.FirstBlock, false, spare.BlobId);
  // Freeing goes along the value and puts each block at the head of the free chain, so block 3,
  // freed last, is the first to be taken again.
  ASSERT_EQ(fx.FreeChain(), (std::vector<uint32_t>{3, 2}));
  TBlobReference grown = fx.Write(Pattern(3 * 494, 'z'), one);
  // A chain follows the order in which blocks were taken, not their numbers: block 1 is kept, then
  // 3 and 2 come off the free chain.
  EXPECT_EQ(fx.Chain(grown.FirstBlock), (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_TRUE(fx.FreeChain().empty());
  EXPECT_EQ(f.GetBlockCount(), 3u);
  // The back links must follow the same order, so block 2 points back to 3 although 3 lies behind
  // it in the file.
  EXPECT_EQ(fx.Peek(3)->PrevBlock(), 1u);
  EXPECT_EQ(fx.Peek(2)->PrevBlock(), 3u);
  // No free block left: the next growth appends.
  TBlobReference again = fx.Write(Pattern(5 * 494, 'y'), grown);
  EXPECT_EQ(fx.Chain(again.FirstBlock), (std::vector<uint32_t>{1, 3, 2, 4, 5}));
  EXPECT_EQ(fx.Read(again), Pattern(5 * 494, 'y'));
}

TEST(BlobBuffer, EmptyingFreesTheWholeChainUnderANewId) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference old = fx.Write(Pattern(3 * 494));
  TBlobReference now = fx.Write("", old);
  // An empty value owns no block. Its reference has first block 0, and reading it gives an empty
  // string without an error.
  EXPECT_EQ(now.FirstBlock, 0u);
  EXPECT_EQ(fx.FreeChain(), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(fx.Read(now), "");
}

TEST(BlobBuffer, AFirstBlockReusedByAnotherValueIsAChangedRecord) {
  TBlobFixture fx;
  TBlobFile& f = fx.Create();
  TBlobReference a = fx.Write(Pattern(800));
  // The copy is taken first because FreeBlob sets the first block it is given to 0.
  TBlobReference stale = a;
  f.FreeBlob(nullptr, a.FirstBlock, false, a.BlobId);
  fx.Write(Pattern(800, 'q'));  // takes blocks 2 and 1
  // The stale reference points to block 1, which now is the second block of the new value and
  // carries that value's id. The mismatch is reported as a deleted record, not as a corrupt file.
  EXPECT_EQ(ErrorOf([&] { fx.Read(stale); }), ZEFTAR_KEYORRECDELETED);
}

// A value's chain damaged in one place, read from a cold cache.
TEST(BlobBuffer, DamagedChainsFailToLoad) {
  struct Case {
    const char* name;
    std::function<void(TBlobFixture&)> damage;
    // The error tells the kinds of damage apart: a foreign id means the record changed, too few
    // bytes for the stated size means the end of the BLOB, and a link that cannot be right means
    // corruption.
    uint16_t error;
  } cases[] = {
      {"second block of another value", [](TBlobFixture& fx) { fx.Peek(2)->SetBlobID(4242); },
       ZEFTAR_KEYORRECDELETED},
      {"chain ends early", [](TBlobFixture& fx) { fx.Peek(2)->SetNextBlock(0); }, ZEFTAR_ENDOFBLOB},
      {"link past the end", [](TBlobFixture& fx) { fx.Peek(2)->SetNextBlock(77); },
       ZEFTAR_MEMOCORRUPT},
      {"link back to the first block", [](TBlobFixture& fx) { fx.Peek(3)->SetNextBlock(1); },
       ZEFTAR_MEMOCORRUPT},
      {"link to itself", [](TBlobFixture& fx) { fx.Peek(2)->SetNextBlock(2); }, ZEFTAR_MEMOCORRUPT},
      {"size no file could hold", [](TBlobFixture& fx) { fx.Peek(1)->SetBlobSize(0xFFFFFFF0u); },
       ZEFTAR_ENDOFBLOB},
      {"short block", [](TBlobFixture& fx) { fx.Peek(2)->WriteData(0, 5, "short"); },
       ZEFTAR_ENDOFBLOB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBlobFixture fx;
    fx.Create();
    // Four full blocks, numbered 1 to 4 in a new file, so each damage can name its block directly.
    TBlobReference ref = fx.Write(Pattern(4 * 494));
    // 3000 bytes take 7 blocks, so the file has 11. Link 77 is past all of them, while the damaged
    // chain is not simply stopped by the end of the file.
    fx.Write(Pattern(3000));  // more blocks in the file beyond the chain
    c.damage(fx);
    fx.Reopen();
    EXPECT_EQ(ErrorOf([&] { fx.Read(ref); }), c.error);
    // A load that fails halfway must still let go of the blocks it had taken, so no use count may
    // stay above 0.
    for (uint32_t n = 1; n <= fx.file->GetBlockCount(); ++n) EXPECT_EQ(fx.Peek(n)->UseCount(), 0);
  }
}

TEST(BlobBuffer, WritingOverABrokenOldChainRaisesInsteadOfOverwriting) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference old = fx.Write(Pattern(3 * 494));
  // The chain now runs 1, 2, 1. Following it for a value of four blocks would put later parts of
  // the value over its own first block.
  fx.Peek(2)->SetNextBlock(1);  // the old chain loops
  EXPECT_EQ(ErrorOf([&] { fx.Write(Pattern(4 * 494), old); }), ZEFTAR_MEMOCORRUPT);
}

TEST(BlobBuffer, RemoteValuesTravelInTheRequestAndReply) {
  class RemoteHost : public TBlobBufferHost {
   public:
    // With no file and no cursor to offer, the host leaves the buffer only the request and the
    // reply to work with.
    TBlobFile* GetBlobFile() override { return nullptr; }
    TStorageCursor* GetStorageCursor() override { return nullptr; }
    std::string GetDatabaseName() const override { return "db"; }
    std::string GetTableName() const override { return "t"; }
    bool IsRemote() const override { return true; }
    void WriteRequestData(const void* data, size_t length) override {
      request.append(static_cast<const char*>(data), length);
    }
    void ReadReplyData(void* dest, size_t length) override {
      std::memcpy(dest, reply.data(), length);
      // What was read is cut from the front, so an empty reply at the end shows that the buffer
      // took exactly what was sent.
      reply.erase(0, length);
    }
    std::string request, reply;
  } host;
  TBlobBuffer b(host);
  // The reply is a 4-byte length, low byte first, and then the data. The explicit length of 4
  // keeps the zero bytes in the string.
  host.reply = std::string("\x05\x00\x00\x00", 4) + "hello";
  b.ReadBlob();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), b.Size()), "hello");
  EXPECT_TRUE(host.reply.empty());
  b.SetRemoteHandle(0x01020304);
  b.SetOpenFlag(1);
  b.SetSize(2);
  b.WriteBlob();
  // Handle in 4 bytes, open flag in 1, size in 4, then the data: 4 + 1 + 4 + 2 = 11 bytes, numbers
  // with the low byte first.
  EXPECT_EQ(host.request, std::string("\x04\x03\x02\x01\x01\x02\x00\x00\x00he", 11));
  host.request.clear();
  b.SetSize(0);
  b.FreeBlocks();
  // Freeing sends the same leading fields with size 0 and no data, which makes 9 bytes.
  EXPECT_EQ(host.request, std::string("\x04\x03\x02\x01\x01\x00\x00\x00\x00", 9));
}

// Random values written, rewritten, emptied, read and reopened, against a
// map of what each record should hold, with a cache far smaller than the
// values so that recycling and write-back run all the time.
TEST(BlobBuffer, RandomValuesMatchAModel) {
  for (uint16_t blockSize : {64, 512}) {
    SCOPED_TRACE(blockSize);
    // A fixed seed makes each run repeat the same steps, so a failure can be reproduced.
    std::mt19937 rng(blockSize);
    TBlobFixture fx(blockSize);
    // Room for 6 blocks, while the longest value needs 17 blocks of size 64 (767 bytes at 46 each)
    // or 13 of size 512.
    fx.table.settings.BlobCacheBytes = 6 * blockSize;
    fx.Create();
    std::map<int, std::pair<TBlobReference, std::string>> model;
    auto randomValue = [&] {
      // At least one value in four is empty, so chains are often freed whole and their blocks
      // taken again.
      size_t n = rng() % 4 == 0 ? 0 : rng() % (blockSize * 12);
      return Pattern(n, char('a' + rng() % 20));
    };
    for (int step = 0; step < 400; ++step) {
      int record = int(rng() % 12);
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          std::string value = randomValue();
          // A record without a value starts from an empty reference, and one with a value passes
          // its old reference so that its chain is reused.
          TBlobReference old = model.count(record) ? model[record].first : TBlobReference{};
          model[record] = {fx.Write(value, old), value};
          break;
        }
        case 3:
          fx.Commit();
          break;
        case 4:
          if (rng() % 4 == 0) fx.Reopen();
          break;
        default:
          if (model.count(record)) {
            ASSERT_EQ(fx.Read(model[record].first), model[record].second);
          }
      }
    }
    fx.Reopen();
    // Every block belongs to exactly one value or to the free chain.
    std::vector<int> owners(fx.file->GetBlockCount() + 1, 0);
    for (auto& [record, entry] : model) {
      ASSERT_EQ(fx.Read(entry.first), entry.second);
      for (uint32_t n : fx.Chain(entry.first.FirstBlock)) ++owners[n];
      uint32_t first = entry.first.FirstBlock;
      EXPECT_TRUE(fx.file->VerifyBlob({}, true, false, 1, entry.first.BlobId, first));
    }
    for (uint32_t n : fx.FreeChain()) ++owners[n];
    // A count of 0 would be a block lost to both values and free chain, and 2 or more a block
    // shared by two owners.
    for (uint32_t n = 1; n < owners.size(); ++n) EXPECT_EQ(owners[n], 1) << n;
    EXPECT_TRUE(fx.file->VerifyHeader({}, true));
  }
}

}  // namespace
