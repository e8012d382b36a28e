// The cursor's BLOB access: BLOBs opened on record buffers, read and written
// across blocks, truncated and freed, several open at once, posted over their
// block chains, and the codes of every refusal.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/storage/BlobFile.h"
#include "db/storage/LittleEndian.h"
#include "tests/db/engine/MemoTableTestSupport.h"

namespace {

// "Memos" with one row.
class CursorBlobs : public TMemoFixture {
 protected:
  // Short names for the two field numbers used here: kNotes is the memo most tests open, kName the
  // field that holds no BLOB and must be refused.
  static constexpr uint16_t kNotes = MemoFields::Notes;
  static constexpr uint16_t kName = MemoFields::Name;

  void SetUp() override {
    TMemoFixture::SetUp();
    SetUpMemos(false);
    // The first row gets no memo, so a test that skips Store starts from a null field whose BLOB
    // opens with size 0.
    row = AddRow(1, "one");
  }
  uint32_t AddRow(int32_t id, const std::string& name) {
    std::vector<uint8_t> image = NewImage(id, name);
    return Insert(image);
  }

  // The four bytes behind the field's presence byte, read as a signed number. Its sign tells what
  // the image holds: above 0 the stored reference to the first block, 0 no BLOB, below 0 the
  // handle of an open BLOB.
  int32_t Word(const std::vector<uint8_t>& image) const {
    return int32_t(LoadU32(image.data() + memos->Field(kNotes).RecordOffset() + 1));
  }
  // Reads the presence byte alone. It is independent of the word behind it: an open but empty BLOB
  // has a negative word and a presence byte of 0.
  bool NotNull(const std::vector<uint8_t>& image) const { return image[memos->Field(kNotes).RecordOffset()] != 0; }

  // Opens the memo on this image and puts the BLOB's length in size. Mode 2 opens for writing,
  // mode 1 for reading. With freeWithRecord the BLOB is closed along with the record's edit;
  // without it the opening is a stream's and outlives that.
  uint16_t Open(std::vector<uint8_t>& image, uint32_t& size, bool freeWithRecord = false, uint8_t mode = 2) {
    return memos->OpenBlob(kNotes, image.data(), mode, false, freeWithRecord, size);
  }
  // Returns only the bytes reported as delivered. The buffer is filled with question marks first,
  // so a byte that is counted but not written shows up in the comparison.
  std::string Read(std::vector<uint8_t>& image, uint32_t offset, uint32_t length, uint16_t& code) {
    std::string out(length, '?');
    uint32_t got = 0;
    code = memos->GetBlob(kNotes, image.data(), offset, out.data(), length, got);
    out.resize(got);
    return out;
  }
  // Needs the memo open on this image. The length asked for is exactly the BLOB's size, so the
  // end-of-BLOB code would be an error here.
  std::string ReadAll(std::vector<uint8_t>& image) {
    uint32_t size = 0;
    EXPECT_EQ(0, memos->GetBlobSize(kNotes, image.data(), size));
    uint16_t code = 0;
    std::string all = Read(image, 0, size, code);
    EXPECT_EQ(0, code);
    return all;
  }
  uint16_t Put(std::vector<uint8_t>& image, uint32_t offset, const std::string& bytes) {
    return memos->PutBlob(kNotes, image.data(), offset, bytes.data(), uint32_t(bytes.size()));
  }
  // Stores text as the row's memo.
  void Store(const std::string& text) {
    std::vector<uint8_t> image = Image(*memos, row);
    uint32_t size = 0;
    ASSERT_EQ(0, Open(image, size, true));
    // Emptied first, because a write inside the size never shortens a BLOB: 700 bytes put over
    // 20,000 would leave the old tail in place.
    ASSERT_EQ(0, memos->TruncateBlob(kNotes, image.data(), 0));
    ASSERT_EQ(0, Put(image, 0, text));
    Post(*memos, row, image);
  }
  // The row's memo as a new cursor reads it from the files.
  std::string StoredText() {
    // Another session has its own cursor and buffers, so the text can only come from what was
    // posted, not from the BLOB buffers of memos.
    std::unique_ptr<TDataCursor> other = NewCursor(OtherUser(), "Memos");
    std::vector<uint8_t> image = Image(*other, row);
    uint32_t size = 0;
    EXPECT_EQ(0, other->OpenBlob(kNotes, image.data(), 1, false, false, size));
    std::string text(size, '\0');
    uint32_t got = 0;
    EXPECT_EQ(0, other->GetBlob(kNotes, image.data(), 0, text.data(), size, got));
    EXPECT_EQ(0, other->FreeBlob(kNotes, image.data(), false));
    return text;
  }
  TBlobFile& Blobs() { return memos->DataTable()->BlobFile().File(); }

  uint32_t row = 0;
};

TEST_F(CursorBlobs, OpeningPutsTheHandleInTheFieldAndFreeingPutsTheBlockBack) {
  Store("hello");
  std::vector<uint8_t> image = Image(*memos, row);
  // The reference is kept to compare with later: the handle takes its place in the image while the
  // BLOB is open, and the last free must put this same number back.
  const int32_t stored = Word(image);
  ASSERT_GT(stored, 0);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size));
  EXPECT_EQ(5u, size);
  EXPECT_LT(Word(image), 0);
  EXPECT_TRUE(NotNull(image));
  ASSERT_EQ(1u, memos->OpenBlobs().Count());
  TBlobBuffer* blob = memos->OpenBlobs().At(0);
  EXPECT_TRUE(memos->IsOpenBlob(blob));
  EXPECT_FALSE(memos->IsOpenBlob(nullptr));
  EXPECT_EQ(kNotes, blob->FieldNumber());
  EXPECT_EQ(row, blob->RecordNumber());

  // A second opening shares the buffer; only the last free closes it.
  ASSERT_EQ(0, Open(image, size));
  EXPECT_EQ(1u, memos->OpenBlobs().Count());
  EXPECT_EQ(2, blob->OpenCount());
  ASSERT_EQ(0, memos->FreeBlob(kNotes, image.data(), false));
  EXPECT_EQ(1u, memos->OpenBlobs().Count());
  EXPECT_LT(Word(image), 0);
  ASSERT_EQ(0, memos->FreeBlob(kNotes, image.data(), false));
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
  EXPECT_EQ(stored, Word(image));
  EXPECT_TRUE(NotNull(image));
}

TEST_F(CursorBlobs, ReadsPastTheEndDeliverWhatExists) {
  Store(Pattern(120));
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size));
  // Each code follows from where the read ends. Offset 90 with length 100 would end at 190, past
  // 120, so 30 bytes come with the end code. The last case guards the sum: 0xFFFFFFF0 + 100 wraps
  // to 84 in 32 bits, which a plain comparison with 120 would take for a read inside the BLOB.
  struct Case {
    uint32_t offset, length;
    uint16_t code;
    size_t delivered;
  } cases[] = {{0, 120, 0, 120}, {20, 50, 0, 50},  {90, 100, ZEFTAR_ENDOFBLOB, 30}, {119, 5, ZEFTAR_ENDOFBLOB, 1},
               {120, 1, ZEFTAR_ENDOFBLOB, 0}, {500, 1, ZEFTAR_ENDOFBLOB, 0}, {0xFFFFFFF0u, 100, ZEFTAR_ENDOFBLOB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    uint16_t code = 0;
    std::string got = Read(image, c.offset, c.length, code);
    EXPECT_EQ(c.code, code);
    // The start is capped at 120 because substr throws for a position past the end, as offset 500
    // would be; at 120 it yields the expected empty string.
    EXPECT_EQ(Pattern(120).substr(std::min<size_t>(c.offset, 120), c.delivered), got);
  }
}

TEST_F(CursorBlobs, WritingPastTheEndGrowsTheBlobWithZeros) {
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size));
  EXPECT_EQ(0u, size);
  EXPECT_FALSE(NotNull(image));
  // The write starts 200 bytes past the end of an empty BLOB: the gap, bytes 0 to 199, must read
  // as zeros and the size becomes 210.
  ASSERT_EQ(0, Put(image, 200, "0123456789"));
  ASSERT_EQ(0, memos->GetBlobSize(kNotes, image.data(), size));
  EXPECT_EQ(210u, size);
  EXPECT_TRUE(NotNull(image));
  EXPECT_EQ(std::string(200, '\0') + "0123456789", ReadAll(image));

  // Emptied, the field is null while the BLOB stays open.
  ASSERT_EQ(0, memos->TruncateBlob(kNotes, image.data(), 0));
  EXPECT_FALSE(NotNull(image));
  EXPECT_LT(Word(image), 0);
  ASSERT_EQ(0, memos->GetBlobSize(kNotes, image.data(), size));
  EXPECT_EQ(0u, size);
  // Growing by truncation zero-fills.
  ASSERT_EQ(0, memos->TruncateBlob(kNotes, image.data(), 3));
  EXPECT_TRUE(NotNull(image));
  EXPECT_EQ(std::string(3, '\0'), ReadAll(image));
}

TEST_F(CursorBlobs, PostedContentsSpanBlocksAndSurviveAnotherSession) {
  const uint32_t dataSize = memos->GetBlobBlockDataSize();
  ASSERT_EQ(494u, dataSize);
  // Sizes around the 494-byte block limit: 494 fills one block, 495 needs a second, 3 * 494 + 7 =
  // 1489 takes four and 20,000 takes 41. The order matters: 700 comes last and needs only two
  // blocks, so 39 of the previous chain are left over for the free chain checked below.
  for (size_t bytes : {size_t(1), size_t(494), size_t(495), size_t(3 * 494 + 7), size_t(20000), size_t(700)}) {
    SCOPED_TRACE(bytes);
    Store(Pattern(bytes, char('a' + bytes % 7)));
    EXPECT_EQ(Pattern(bytes, char('a' + bytes % 7)), StoredText());
  }
  // Shrinking from 20,000 to 700 bytes gave the rest of the chain back.
  EXPECT_GT(Blobs().Header().FirstFreeBlock(), 0u);
}

TEST_F(CursorBlobs, AWriteInsideTheSizeIsPostedToo) {
  Store(Pattern(1000));
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size, true));
  // Offset 600 lies in the second block, which holds bytes 494 to 987. The size stays 1000, so
  // posting cannot go by a changed length to learn that there is something to write.
  ASSERT_EQ(0, Put(image, 600, "XYZ"));
  ASSERT_EQ(0, memos->GetBlobSize(kNotes, image.data(), size));
  EXPECT_EQ(1000u, size);
  Post(*memos, row, image);
  std::string expected = Pattern(1000);
  expected.replace(600, 3, "XYZ");
  EXPECT_EQ(expected, StoredText());
}

TEST_F(CursorBlobs, EmptiedBlobsAreFreedAndLeaveANullField) {
  Store(Pattern(2000));
  // 2000 bytes take five blocks. The count is taken while they are in use, so storing another 2000
  // bytes after the freeing must not raise it.
  const uint32_t blocks = Blobs().GetBlockCount();
  std::vector<uint8_t> image = Image(*memos, row);
  // No opening comes before this: emptying opens the BLOB itself, and leaves it open and marked
  // modified. The old chain is given up only when the record is posted.
  memos->EmptyRecordBlobs(image.data());
  ASSERT_EQ(1u, memos->OpenBlobs().Count());
  EXPECT_TRUE(memos->OpenBlobs().At(0)->Modified());
  EXPECT_FALSE(NotNull(image));
  Post(*memos, row, image);
  EXPECT_EQ(0, Word(image));
  EXPECT_FALSE(NotNull(image));
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
  // Every block of the chain went to the free chain: the next value reuses them.
  Store(Pattern(2000, 'k'));
  EXPECT_EQ(blocks, Blobs().GetBlockCount());
  EXPECT_EQ(Pattern(2000, 'k'), StoredText());
}

TEST_F(CursorBlobs, RefusalsAnswerWithTheirCodes) {
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0, got = 0;
  char byte = 0;
  // The field itself is checked before its contents: a field of another type has one code, a
  // number outside the table's fields another. Fields count from 1, so 0 is out of range as well
  // as 9.
  EXPECT_EQ(ZEFTAR_NOTABLOB, memos->OpenBlob(kName, image.data(), 1, false, false, size));
  EXPECT_EQ(ZEFTAR_NOTABLOB, memos->GetBlob(kName, image.data(), 0, &byte, 1, got));
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, memos->OpenBlob(9, image.data(), 1, false, false, size));
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, memos->OpenBlob(0, image.data(), 1, false, false, size));
  // Not open: every operation on the field is refused.
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->GetBlob(kNotes, image.data(), 0, &byte, 1, got));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->PutBlob(kNotes, image.data(), 0, &byte, 1));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->TruncateBlob(kNotes, image.data(), 0));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->GetBlobSize(kNotes, image.data(), size));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->FreeBlob(kNotes, image.data(), false));

  // A handle that is not one of this cursor's open BLOBs.
  std::vector<uint8_t> foreign = image;
  // A negative word that no opening gave out. The presence byte is still 0, so this also shows
  // that the word is judged even in a null field.
  StoreU32(foreign.data() + memos->Field(kNotes).RecordOffset() + 1, uint32_t(-77));
  // The same word gets two codes: OpenBlob reports a bad reference, the operations that need an
  // open BLOB report a bad handle.
  EXPECT_EQ(ZEFTAR_INVALIDBLOBOFFSET, memos->OpenBlob(kNotes, foreign.data(), 1, false, false, size));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->GetBlobSize(kNotes, foreign.data(), size));

  // Another cursor's handle means nothing here.
  std::unique_ptr<TDataCursor> other = NewCursor(dir, "Memos");
  std::vector<uint8_t> spare = image, theirs = image;
  // Handles count per cursor: theirs gets one this cursor has not given out.
  ASSERT_EQ(0, other->OpenBlob(kNotes, spare.data(), 2, false, false, size));
  ASSERT_EQ(0, other->OpenBlob(kNotes, theirs.data(), 2, false, false, size));
  ASSERT_EQ(0, memos->OpenBlob(kNotes, image.data(), 2, false, false, size));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBHANDLE, memos->FreeBlob(kNotes, theirs.data(), false));
  // The refused free above must have left this cursor's own BLOB open, or this one would fail.
  ASSERT_EQ(0, memos->FreeBlob(kNotes, image.data(), false));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBOFFSET, memos->OpenBlob(kNotes, theirs.data(), 2, false, false, size));

  // A size past the signed 32-bit range.
  ASSERT_EQ(0, Open(image, size));
  // 0x80000000 is one more than the largest signed 32-bit value. The write below reaches the same
  // size by its sum, 0x7FFFFFFF + 1, and neither refusal may change the size.
  EXPECT_EQ(ZEFTAR_INVALIDBLOBLEN, memos->TruncateBlob(kNotes, image.data(), 0x80000000u));
  EXPECT_EQ(ZEFTAR_INVALIDBLOBLEN, memos->PutBlob(kNotes, image.data(), 0x7FFFFFFFu, &byte, 1));
  ASSERT_EQ(0, memos->GetBlobSize(kNotes, image.data(), size));
  EXPECT_EQ(0u, size);
}

TEST_F(CursorBlobs, The129thOpenBlobIsRefusedUntilOneIsFreed) {
  // One image is read and copied, one more time than there are buffers. Each copy carries the
  // stored word rather than a handle, so opening it takes a buffer of its own although all belong
  // to the same row.
  std::vector<std::vector<uint8_t>> images(TOpenBlobList::MaxOpenBlobs + 1, Image(*memos, row));
  uint32_t size = 0;
  for (size_t i = 0; i < TOpenBlobList::MaxOpenBlobs; ++i) ASSERT_EQ(0, Open(images[i], size)) << i;
  EXPECT_EQ(ZEFTAR_OPENBLOBLIMIT, Open(images.back(), size));
  // The refused buffer keeps its stored reference.
  EXPECT_GE(Word(images.back()), 0);
  // Opening one of the open ones again still works: it takes no new buffer.
  EXPECT_EQ(0, Open(images[5], size));
  ASSERT_EQ(0, memos->FreeBlob(kNotes, images[7].data(), false));
  EXPECT_EQ(0, Open(images.back(), size));
  EXPECT_EQ(TOpenBlobList::MaxOpenBlobs, memos->OpenBlobs().Count());
  // Handles stay distinct.
  std::map<int32_t, int> words;
  // The image freed above has its stored word back and is skipped. The other 128 must each hold a
  // different handle, so the map has as many entries as there are buffers.
  for (auto& image : images)
    if (Word(image) < 0) ++words[Word(image)];
  EXPECT_EQ(TOpenBlobList::MaxOpenBlobs, words.size());
}

TEST_F(CursorBlobs, ModifiedBlobsOfTwoRecordsAreRefusedBeforeAnythingIsWritten) {
  const uint32_t second = AddRow(2, "two");
  std::vector<uint8_t> a = Image(*memos, row), b = Image(*memos, second);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(a, size));
  ASSERT_EQ(0, Open(b, size));
  ASSERT_EQ(0, Put(a, 0, Pattern(600)));
  ASSERT_EQ(0, Put(b, 0, Pattern(600)));
  // Each memo of 600 bytes needs two blocks, so a write begun before the check would show in the
  // block count.
  const uint32_t blocks = Blobs().GetBlockCount();
  memos->BeginWrite();
  try {
    memos->WriteBlobs();
    // A failure that does not end the test, so that EndWrite below runs on this path too and the
    // write bracket is closed.
    ADD_FAILURE() << "two records' BLOBs were written together";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_MEMOCORRUPT, e.ErrorCode());
  }
  memos->EndWrite();
  EXPECT_EQ(blocks, Blobs().GetBlockCount());
  // The refusal keeps the edits: the buffer still counts as modified and its contents are not
  // lost.
  EXPECT_TRUE(memos->OpenBlobs().At(0)->Modified());
}

TEST_F(CursorBlobs, FreeingWithTheRecordLeavesTheStreamsOpen) {
  // Two separate images of the same row, each with its own handle, so one can be closed while the
  // other stays open.
  std::vector<uint8_t> stream = Image(*memos, row), edit = Image(*memos, row);
  const uint32_t second = AddRow(2, "two");
  std::vector<uint8_t> other = Image(*memos, second);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(stream, size, false, 1));
  ASSERT_EQ(0, Open(other, size, true));
  ASSERT_EQ(0, Open(edit, size, true));
  // Closes the two openings made with freeWithRecord, even though they belong to different
  // records, and leaves the stream. Only the call with true below closes that one as well.
  memos->FreeAllBlobs(false, false);
  ASSERT_EQ(1u, memos->OpenBlobs().Count());
  EXPECT_EQ(0, memos->GetBlobSize(kNotes, stream.data(), size));
  memos->FreeAllBlobs(true, false);
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
}

TEST_F(CursorBlobs, FreeRecordBlobsFreesAnEmptyOpenBlobToo) {
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size));
  ASSERT_EQ(0, Open(image, size));
  // The field is null while its BLOB is open, so FreeRecordBlobs must go by the handle; skipping
  // null fields would leave the buffer open.
  ASSERT_FALSE(NotNull(image));
  memos->FreeRecordBlobs(image.data());
  // One opening closed; the second goes with the next call.
  EXPECT_EQ(1u, memos->OpenBlobs().Count());
  memos->FreeRecordBlobs(image.data());
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
  EXPECT_EQ(0, Word(image));
}

TEST_F(CursorBlobs, AWriteModeOpeningWithTheRecordTakesOverAStream) {
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size, false));
  // Shares the buffer of the first opening instead of taking a second. In write mode it also sets
  // the buffer's flag to its own kind, and the last such opening decides.
  ASSERT_EQ(0, Open(image, size, true));
  TBlobBuffer* blob = memos->OpenBlobs().At(0);
  EXPECT_EQ(2, blob->OpenCount());
  EXPECT_NE(0, blob->OpenFlag());
  // Back to a stream's opening: the count stays.
  ASSERT_EQ(0, Open(image, size, false));
  EXPECT_EQ(2, blob->OpenCount());
  EXPECT_EQ(0, blob->OpenFlag());
  // A read opening only counts.
  ASSERT_EQ(0, Open(image, size, true, 1));
  EXPECT_EQ(3, blob->OpenCount());
  EXPECT_EQ(0, blob->OpenFlag());
}

TEST_F(CursorBlobs, AStaleImageMeetsTheRewrittenChain) {
  Store(Pattern(800));
  std::unique_ptr<TDataCursor> other = NewCursor(OtherUser(), "Memos");
  // Taken before the memo is stored again, so its word names the chain as it was for the 800
  // bytes.
  std::vector<uint8_t> stale = Image(*other, row);
  Store(Pattern(900, 'q'));
  uint32_t size = 0;
  try {
    other->OpenBlob(kNotes, stale.data(), 1, false, false, size);
    ADD_FAILURE() << "the old id was accepted";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_KEYORRECDELETED, e.ErrorCode());
    EXPECT_EQ("Memos", e.ErrorTable());
  }
  // The failed opening must leave no buffer behind and no handle in the image, which keeps its old
  // positive reference.
  EXPECT_EQ(0u, other->OpenBlobs().Count());
  EXPECT_GT(Word(stale), 0);
}

TEST_F(CursorBlobs, ADamagedChainIsRefusedAndLeavesNothingOpen) {
  Store(Pattern(3 * 494));
  std::vector<uint8_t> image = Image(*memos, row);
  const uint32_t first = uint32_t(Word(image));
  // Both cursors go, so that the directory closes the table. With it still open, the reads below
  // could be served from buffers instead of the damaged file.
  memos.reset();
  cursor.reset();
  ASSERT_TRUE(dir->Tables().empty());
  // The memo fills exactly three blocks, so the first block has a next link to spoil. A link to
  // itself would make a reader go round forever; 999 lies beyond the end of this small file. The
  // second case simply overwrites the link the first one wrote.
  struct Case {
    const char* what;
    uint32_t next;  // written into the first block's next link
    uint16_t code;
  } cases[] = {{"link to itself", first, ZEFTAR_MEMOCORRUPT}, {"link past the file", 999, ZEFTAR_MEMOCORRUPT}};
  const std::string file = folder.file("Memos.BLB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      FILE* f = std::fopen(file.c_str(), "r+b");
      ASSERT_NE(nullptr, f);
      uint8_t link[4];
      StoreU32(link, c.next);
      // The next link is the four bytes at offset 4 of the block.
      std::fseek(f, long(BlockOffset(512, first) + 4), SEEK_SET);
      std::fwrite(link, 1, 4, f);
      std::fclose(f);
    }
    // Opened after the file is changed and destroyed at the end of each round, so every case reads
    // its own damage from the file.
    std::unique_ptr<TDataCursor> c2 = NewCursor(dir, "Memos");
    std::vector<uint8_t> copy = image;
    uint32_t size = 0;
    try {
      c2->OpenBlob(kNotes, copy.data(), 1, false, false, size);
      ADD_FAILURE() << "a damaged chain was read";
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(c.code, e.ErrorCode());
    }
    EXPECT_EQ(0u, c2->OpenBlobs().Count());
    // Byte for byte the same image: no handle was put in and the stored reference is intact.
    EXPECT_EQ(image, copy);
  }
}

TEST_F(CursorBlobs, ClosingTheCursorFreesEveryOpenBlob) {
  std::vector<uint8_t> a = Image(*memos, row), b = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(a, size));
  // One opening of each kind, a stream's and one made with the record: closing the cursor must not
  // spare the stream.
  ASSERT_EQ(0, Open(b, size, true));
  memos->CloseCursor();
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
}

// Random reads, writes and truncations against a string, posted and read
// back by another session now and then.
TEST_F(CursorBlobs, RandomEditsMatchAModel) {
  // A fixed seed makes each run the same, so a failing step number can be reached again.
  std::mt19937 random(20261214);
  std::string model;
  std::vector<uint8_t> image = Image(*memos, row);
  uint32_t size = 0;
  ASSERT_EQ(0, Open(image, size, true));
  for (int step = 0; step < 400; ++step) {
    // Out of ten, five steps write, two truncate, two read and one posts. Posts are rare so that
    // several edits pile up in the buffer before they reach the file.
    const int op = int(random() % 10);
    if (op < 5) {
      const uint32_t offset = random() % 3000, length = random() % 1200;
      std::string bytes = Pattern(length, char('A' + step % 26));
      ASSERT_EQ(0, Put(image, offset, bytes));
      // Grows only: a write that ends inside the model must not cut its tail. The zero fill
      // matches the BLOB's gap, and it also gives replace a valid position. With length 0 the
      // model still grows to the offset, and the BLOB is expected to do the same.
      if (model.size() < offset + length) model.resize(offset + length, '\0');
      model.replace(offset, length, bytes);
    } else if (op < 7) {
      const uint32_t newSize = random() % 4000;
      ASSERT_EQ(0, memos->TruncateBlob(kNotes, image.data(), newSize));
      model.resize(newSize, '\0');
    } else if (op < 9) {
      // Writes end at 4198 at most (2999 + 1199), so offsets up to 4199 also cover reads that
      // start past any possible end.
      const uint32_t offset = random() % 4200, length = random() % 900;
      uint16_t code = 0;
      std::string got = Read(image, offset, length, code);
      // A read that ends exactly at the end is complete: with 100 bytes, offset 90 and length 10
      // give 0, length 11 gives the end code.
      EXPECT_EQ(offset + length <= model.size() ? 0 : ZEFTAR_ENDOFBLOB, code);
      // substr already shortens a length that runs over, but it throws for a start past the end,
      // so that case is answered with an empty string.
      EXPECT_EQ(offset < model.size() ? model.substr(offset, length) : std::string(), got);
    } else {
      Post(*memos, row, image);
      ASSERT_EQ(model, StoredText()) << "step " << step;
      ASSERT_EQ(model.empty(), !NotNull(image));
      // Editing goes on from a new opening, whose reported size must be that of the posted
      // contents.
      ASSERT_EQ(0, Open(image, size, true));
      ASSERT_EQ(model.size(), size);
    }
    // Checked after every step, since any write or truncation may turn the field from null to not
    // null or back.
    ASSERT_EQ(!model.empty(), NotNull(image)) << "step " << step;
  }
}

}  // namespace
