// How many records a dataset's cursor reads per fetch: its read-ahead count
// by default, as many as the dataset buffers while they are filled (seen in
// the requests a remote table sends the test server), and Translate, which
// copies texts unchanged within the room given.
#include <gtest/gtest.h>

#include "db/components/ZEFTARTable.h"
#include "db/engine/DataCursor.h"
#include "db/engine/RemoteRequests.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

constexpr const char* kAheadUser = "clerk";
constexpr const char* kAheadPassword = "r3ad-ahead";

// A grid of n rows: asks the dataset for n buffers.
class TRowsLink : public TDataLink {
 public:
  explicit TRowsLink(int rows) { SetBufferCount(rows); }
};

class ReadAheadTest : public TComponentFixture {
 protected:
  void SetUp() override {
    // The table is made and filled through a local session first.
    {
      TZEFTARDatabase local;
      local.SetDatabaseName("Local");
      local.SetDirectory(folder.path().string());
      TZEFTARTable t;
      t.SetDatabaseName("Local");
      t.SetTableName("Holders");
      t.FieldDefs().Add("Id", ftInteger, 0, true);
      t.FieldDefs().Add("Name", ftString, 20);
      t.IndexDefs().Add("", "Id", ixPrimary | ixUnique);
      t.CreateTable();
      t.Open();
      for (int id = 1; id <= 12; ++id) {
        t.Append();
        t.FieldByName("Id")->SetAsInteger(id);
        t.FieldByName("Name")->SetAsString("N" + std::to_string(id));
        t.Post();
      }
      t.Close();
    }
    TTestServerOptions o;
    o.user = kAheadUser;
    o.password = kAheadPassword;
    o.databases["Main"] = {"Holders"};
    o.folders["Main"] = folder.path().string();
    server = std::make_unique<TTestDatabaseServer>(o);
    server->Start();
    session = new TZEFTARSession;
    session->SetSessionName("Remote");
    session->SetSessionType(stRemote);
    session->SetRemotePort(server->Port());
    session->SetRemoteUser(kAheadUser);
    session->SetRemotePassword(kAheadPassword);
    database = new TZEFTARDatabase;
    database->SetSessionName("Remote");
    database->SetDatabaseName("Site");
    database->SetRemoteDatabase("Main");
    table = new TZEFTARTable;
    table->SetSessionName("Remote");
    table->SetDatabaseName("Site");
    table->SetTableName("Holders");
  }
  void TearDown() override {
    delete table;
    delete database;
    TComponentFixture::TearDown();
    server->Stop();
  }

  // The counts asked for by the next and prior requests since the last call.
  std::vector<uint32_t> FetchCounts() {
    std::vector<uint32_t> counts;
    std::vector<TTestServerRequest> requests = server->Requests();
    for (size_t i = seen; i < requests.size(); ++i) {
      const TTestServerRequest& r = requests[i];
      if ((r.code == REQUEST_GETNEXTRECORD || r.code == REQUEST_GETPRIORRECORD) && r.blocks.size() > 4)
        counts.push_back(TestBlockAsU32(r.blocks[4]));
    }
    seen = requests.size();
    return counts;
  }

  std::vector<int> Ids() {
    std::vector<int> ids;
    for (table->First(); !table->Eof(); table->Next()) ids.push_back(table->FieldByName("Id")->AsInteger());
    return ids;
  }

  std::unique_ptr<TTestDatabaseServer> server;
  TZEFTARSession* session = nullptr;
  TZEFTARDatabase* database = nullptr;
  TZEFTARTable* table = nullptr;
  size_t seen = 0;
};

const std::vector<int> kAll = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST_F(ReadAheadTest, BuffersAreFilledWithOneFetchAndTheDefaultComesBack) {
  TDataSource source;
  source.SetDataSet(table);
  TRowsLink grid(5);
  grid.SetDataSource(&source);
  EXPECT_EQ(table->ReadAheadCount(), 1);
  table->Open();
  // Filling five buffers asks for five records in one request.
  std::vector<uint32_t> counts = FetchCounts();
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.front(), 5u);
  EXPECT_EQ(table->Handle()->RemoteReadCount(), 1u);
  EXPECT_EQ(Ids(), kAll);
  // Backwards as well.
  std::vector<int> back;
  for (table->Last(); !table->Bof(); table->Prior()) back.push_back(table->FieldByName("Id")->AsInteger());
  EXPECT_EQ(back, std::vector<int>(kAll.rbegin(), kAll.rend()));
  table->Close();
  grid.SetDataSource(nullptr);
  source.SetDataSet(nullptr);
}

TEST_F(ReadAheadTest, TheReadAheadCountIsTheCursorsDefault) {
  struct Case {
    int set;
    int expected;
  };
  for (Case c : {Case{4, 4}, Case{0, 1}, Case{-3, 1}, Case{12, 12}}) {
    SCOPED_TRACE(c.set);
    table->SetReadAheadCount(c.set);
    EXPECT_EQ(table->ReadAheadCount(), c.expected);
    table->Open();
    EXPECT_EQ(table->Handle()->RemoteReadCount(), static_cast<uint32_t>(c.expected));
    FetchCounts();
    EXPECT_EQ(Ids(), kAll);
    // Moving on one record at a time asks for the default count.
    std::vector<uint32_t> counts = FetchCounts();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), static_cast<uint32_t>(c.expected));
    // Changed while open, it reaches the cursor at once.
    table->SetReadAheadCount(2);
    EXPECT_EQ(table->Handle()->RemoteReadCount(), 2u);
    table->Close();
  }
}

TEST(Translate, CopiesUnchangedWithinTheRoomGiven) {
  TZEFTARTable t;
  struct Case {
    const char* what;
    const char* source;
    size_t room;
    std::string expected;
  };
  const Case cases[] = {
      {"a text", "Holders", 32, "Holders"},
      {"bytes above 127 unchanged", "Caf\xe9 \x80\xff", 32, "Caf\xe9 \x80\xff"},
      {"an empty text", "", 8, ""},
      {"no text", nullptr, 8, ""},
      {"an exact fit", "abc", 4, "abc"},
      {"cut to the room", "abcdef", 4, "abc"},
      {"room for the end only", "abc", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> dest(c.room + 4, '#');
    int n = t.Translate(c.source, dest.data(), c.room, true);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(dest.data()), c.expected);
    // Nothing is written past the room.
    for (size_t i = c.room; i < dest.size(); ++i) EXPECT_EQ(dest[i], '#');
  }
  char none = 'x';
  EXPECT_EQ(t.Translate("abc", &none, 0, false), 0);
  EXPECT_EQ(none, 'x');
  EXPECT_EQ(t.Translate("abc", nullptr, 10, false), 0);
  // In place.
  char text[] = "same place";
  EXPECT_EQ(t.Translate(text, text, sizeof text, false), 10);
  EXPECT_STREQ(text, "same place");
  EXPECT_EQ(t.Translate(std::string("to OEM\xe4"), true), "to OEM\xe4");
  EXPECT_EQ(t.Translate(std::string("cut\0here", 8), false), "cut");
}

}  // namespace
