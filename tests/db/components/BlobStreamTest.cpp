// BLOB streams on records another cursor deleted or changed after this one
// read them: never the old contents. The read stream refreshes the dataset
// once and opens the BLOB of the record it then stands on; a second failure
// and a plain field read report "record changed or deleted".
#include <gtest/gtest.h>

#include "db/components/ZEFTARBlobStream.h"
#include "db/components/ZEFTARTable.h"
#include "tests/db/components/ComponentTestSupport.h"

namespace {

class BlobStreamTest : public TComponentFixture {
 protected:
  void SetUp() override {
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("DB");
    database->SetDirectory(folder.path().string());
    TZEFTARTable* t = NewTable();
    t->FieldDefs().Add("Id", ftInteger, 0, true);
    t->FieldDefs().Add("Memo", ftMemo);
    t->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
    t->CreateTable();
    delete t;
    reader = NewTable();
    writer = NewTable();
    writer->Open();
  }
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    TComponentFixture::TearDown();
  }
  TZEFTARTable* NewTable() {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("DB");
    t->SetTableName("Notes");
    return t;
  }
  void Add(int id, const std::string& memo) {
    writer->Append();
    writer->FieldByName("Id")->SetAsInteger(id);
    writer->FieldByName("Memo")->SetAsString(memo);
    writer->Post();
  }
  // The writer on record id.
  void Goto(int id) { ASSERT_TRUE(writer->Locate("Id", TVariant::Integer(id), 0)); }
  // What a read stream on the reader's current record delivers.
  std::string ReadStream() {
    auto stream = reader->CreateBlobStream(*reader->FieldByName("Memo"), bmRead);
    std::string out;
    char chunk[7];
    for (int32_t n; (n = stream->Read(chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }

  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
  TZEFTARTable* reader = nullptr;
  TZEFTARTable* writer = nullptr;
};

TEST_F(BlobStreamTest, ARecordChangedElsewhereIsReadAgainNeverFromItsOldBlocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> rows;
    std::function<void()> elsewhere;
    std::string streamed;  // after the stream's refresh
    int standsOn;          // the reader's record then; 0 for none
  };
  const Case cases[] = {
      {"the only record deleted", {{1, "first contents"}},
       [this] {
         Goto(1);
         writer->Delete();
       },
       "", 0},
      {"the record deleted, another follows", {{1, "first contents"}, {2, "second contents"}},
       [this] {
         Goto(1);
         writer->Delete();
       },
       "second contents", 2},
      {"the memo replaced", {{1, "first contents"}},
       [this] {
         Goto(1);
         writer->Edit();
         writer->FieldByName("Memo")->SetAsString("replaced, and longer than before");
         writer->Post();
       },
       "replaced, and longer than before", 1},
      {"the record deleted and its slot and blocks used again", {{1, "first contents"}},
       [this] {
         Goto(1);
         writer->Delete();
         Add(3, "a stranger's text");
       },
       "a stranger's text", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writer->Close();
    writer->Open();
    while (!writer->IsEmpty()) writer->Delete();
    for (auto& [id, memo] : c.rows) Add(id, memo);
    reader->Open();
    reader->First();
    ASSERT_EQ(reader->FieldByName("Memo")->AsString(), c.rows.front().second);
    c.elsewhere();
    int refreshes = 0;
    reader->AfterRefresh = [&](TDataSet&) { ++refreshes; };
    EXPECT_EQ(ReadStream(), c.streamed);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(reader->IsEmpty() ? 0 : reader->FieldByName("Id")->AsInteger(), c.standsOn);
    reader->AfterRefresh = nullptr;
    reader->Close();
  }
}

TEST_F(BlobStreamTest, AFieldReadOrASecondFailureReportsTheChange) {
  Add(1, "first contents");
  Add(2, "second contents");
  reader->Open();
  reader->First();
  ASSERT_EQ(reader->FieldByName("Memo")->AsString(), "first contents");
  Goto(1);
  writer->Delete();
  // A plain field read does not refresh: it reports the change.
  EZEFTAREngineError e = EngineErrorOf([&] { reader->FieldByName("Memo")->AsString(); });
  EXPECT_EQ(e.ErrorCode(), ZEFTAR_KEYORRECDELETED);

  // The record the refresh lands on goes too: the stream retries once only.
  reader->AfterRefresh = [&](TDataSet&) {
    Goto(2);
    writer->Delete();
  };
  e = EngineErrorOf([&] { ReadStream(); });
  EXPECT_EQ(e.ErrorCode(), ZEFTAR_KEYORRECDELETED);
  reader->AfterRefresh = nullptr;
  reader->Refresh();
  EXPECT_TRUE(reader->IsEmpty());
  EXPECT_EQ(ReadStream(), "");
  // A record read as it stands streams as before, also while edited.
  Add(4, "fourth");
  reader->Refresh();
  EXPECT_EQ(ReadStream(), "fourth");
  reader->Edit();
  EXPECT_EQ(ReadStream(), "fourth");
  reader->Cancel();
}

}  // namespace
