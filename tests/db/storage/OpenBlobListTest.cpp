// Ranges of an open value, and the cursor's list of open values with the
// handles its record buffers hold.
#include "db/storage/OpenBlobList.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/db/storage/BlobTestSupport.h"

namespace {

// Checks partial reads and writes on a blob buffer, then the list that hands out handles for open
// blobs. The range tests work on a buffer in memory, and one carries a patched value through
// storage and a reopen to show that the change was written. The list test fills the list to its
// limit, frees one entry and adds again, converting handles to block words and back on the way.
TEST(BlobRanges, ReadsPastTheEndDeliverWhatExists) {
  TBlobFixture fx;
  fx.Create();
  TBlobBuffer b(*fx.host);
  b.SetSize(120);
  for (uint32_t i = 0; i < 120; ++i) b.GetData()[i] = uint8_t(i);
  struct Case {
    uint32_t offset, length, bytes;
    uint16_t code;
  } cases[] = {{0, 120, 120, 0},   {90, 30, 30, 0},     {90, 100, 30, ZEFTAR_ENDOFBLOB},
               {119, 100, 1, ZEFTAR_ENDOFBLOB}, {120, 100, 0, ZEFTAR_ENDOFBLOB},
               {500, 1, 0, ZEFTAR_ENDOFBLOB},   {121, 0, 0, ZEFTAR_ENDOFBLOB},
               {0xFFFFFFF0u, 0x20, 0, ZEFTAR_ENDOFBLOB}};
  // An end computed in 32 bits would wrap in the last case: 0xFFFFFFF0 + 0x20 gives 0x10, which
  // looks inside the 120 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Eight bytes longer than the value, so dest[read] exists even after a full read of 120 and
    // shows a write past the count.
    std::vector<uint8_t> dest(128, 0xEE);
    uint32_t read = 99;
    EXPECT_EQ(b.GetRange(c.offset, dest.data(), c.length, read), c.code);
    EXPECT_EQ(read, c.bytes);
    for (uint32_t i = 0; i < read; ++i) EXPECT_EQ(dest[i], uint8_t(c.offset + i));
    EXPECT_EQ(dest[read], 0xEE);
  }
}

TEST(BlobRanges, WritesGrowTheValueAndMarkIt) {
  TBlobFixture fx;
  fx.Create();
  TBlobBuffer b(*fx.host);
  EXPECT_EQ(b.PutRange(200, "0123456789", 10), 0);
  ASSERT_EQ(b.Size(), 210u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), 200), std::string(200, '\0'));
  EXPECT_TRUE(b.Modified());
  // A write inside the size changes no size but must still be posted.
  b.SetModified(false);
  EXPECT_EQ(b.PutRange(0, "ab", 2), 0);
  EXPECT_EQ(b.Size(), 210u);
  EXPECT_TRUE(b.Modified());
  // An end past the largest size is refused and changes nothing.
  b.SetModified(false);
  EXPECT_EQ(b.PutRange(TBlobBuffer::MaxSize, "x", 1), ZEFTAR_INVALIDBLOBLEN);
  // 0xFFFFFFFF + 2 wraps to 1, so a check on the wrapped sum would let this through.
  EXPECT_EQ(b.PutRange(0xFFFFFFFFu, "x", 2), ZEFTAR_INVALIDBLOBLEN);
  EXPECT_EQ(b.Size(), 210u);
  EXPECT_FALSE(b.Modified());
}

TEST(BlobRanges, AnOverwrittenValueIsStoredAtPosting) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference ref = fx.Write(Pattern(1000));
  TBlobBuffer b(*fx.host);
  b.SetReference(ref);
  b.ReadBlob();
  b.PutRange(600, "CHANGED", 7);
  ASSERT_TRUE(b.Modified());
  b.SetBlobId(++fx.lastId);
  b.WriteBlob();
  // Reopening before the read makes the comparison depend on what was stored.
  fx.Reopen();
  std::string expected = Pattern(1000).replace(600, 7, "CHANGED");
  EXPECT_EQ(fx.Read(b.Reference()), expected);
}

TEST(OpenBlobList, HandlesFitTheFirstBlockWordAndStayUnique) {
  TBlobFixture fx;
  fx.Create();
  TOpenBlobList list(*fx.host);
  std::set<uint32_t> handles;
  std::vector<TBlobBuffer*> opened;
  for (size_t i = 0; i < TOpenBlobList::MaxOpenBlobs; ++i) {
    uint32_t h = 0;
    TBlobBuffer* b = list.Add(h);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(h, 0u);
    // Negative words mark open handles; zero and positive words, such as 12 below, give handle 0.
    EXPECT_LT(OpenBlobWord(h), 0);
    EXPECT_EQ(OpenBlobHandle(OpenBlobWord(h)), h);
    EXPECT_TRUE(handles.insert(h).second);
    EXPECT_EQ(list.Find(h), b);
    EXPECT_EQ(list.HandleOf(b), h);
    opened.push_back(b);
  }
  // The 129th is refused; freeing one makes room again.
  uint32_t h = 77;
  EXPECT_EQ(list.Add(h), nullptr);
  EXPECT_EQ(h, 0u);
  // Taken before the removal, since the list is then asked for this handle again.
  uint32_t freed = list.HandleOf(opened[5]);
  list.Remove(opened[5]);
  EXPECT_EQ(list.Find(freed), nullptr);
  EXPECT_FALSE(list.Contains(nullptr));
  EXPECT_TRUE(list.Contains(opened[6]));
  EXPECT_NE(list.Add(h), nullptr);
  EXPECT_EQ(list.Count(), TOpenBlobList::MaxOpenBlobs);
  EXPECT_EQ(list.At(0), opened[0]);  // order of opening
  EXPECT_EQ(list.Find(0), nullptr);
  EXPECT_EQ(OpenBlobHandle(0), 0u);
  EXPECT_EQ(OpenBlobHandle(12), 0u);
  EXPECT_EQ(OpenBlobHandle(OpenBlobWord(TOpenBlobList::MaxHandle)), TOpenBlobList::MaxHandle);
}

}  // namespace
