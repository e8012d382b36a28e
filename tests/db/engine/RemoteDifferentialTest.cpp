// A remote table and a local one given the same seeded random mix of
// operations: appends, modifies and deletes with memo writes, filters,
// ranges, empties, a repair, an optimise and a restructure. The remote table
// lives in the test server's own local session of the engine, so the
// remote client's requests are carried out for real; after every step both
// tables must show the same rows (byte for byte, memo contents included)
// and the same counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "db/engine/DataCursor.h"
#include "db/engine/Filter.h"
#include "db/engine/RemoteRequests.h"
#include "db/storage/IndexFile.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

// Drives two cursors over tables named Cards, one reached through a logged-in remote session and
// one in the fixture's own directory, and compares snapshots of them. SetUp creates the remote
// table and opens both sides. The test then draws an action's arguments first and hands the action
// to Both, so the two cursors get identical input, and ExpectSame reads them back through View.
// Repair, optimise and restructure instead need Close, a cursor from Closed for each side, and
// Reopen before the next comparison.
constexpr uint16_t kId = 1, kName = 2, kNotes = 3;

struct TRow {
  std::string record;
  std::string notes;
  bool operator==(const TRow&) const = default;
};

struct TView {
  std::vector<TRow> rows;
  // Asked of the engine separately from the walk that fills rows, so a wrong count shows even when
  // the rows agree.
  uint32_t count = 0;
  bool operator==(const TView&) const = default;
};

// GoogleTest prints a failed comparison through this. Records appear by size alone, so two views
// that differ just in record bytes print alike.
std::ostream& operator<<(std::ostream& os, const TView& v) {
  os << v.count << " counted, " << v.rows.size() << " rows:";
  for (const TRow& r : v.rows) os << " [" << r.record.size() << " bytes, notes \"" << r.notes << "\"]";
  return os;
}

// The server's version: the current layouts, and those of a server before
// 3.11, which keeps the open BLOBs itself.
class RemoteDifferential : public TCursorTableFixture, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    TCursorTableFixture::SetUp();
    // The fixture's Holders has no memo: both sides get one that has.
    CreateHolders("Cards", true);
    const std::string serverFolder = (folder.path() / "server").string() + "/";
    std::filesystem::create_directories(serverFolder);

    TTestServerOptions o;
    o.version = GetParam();
    o.user = "clerk";
    o.password = "pw";
    o.databases["Main"] = {"Cards"};
    o.folders["Main"] = serverFolder;
    server_ = std::make_unique<TTestDatabaseServer>(o);
    // The server must be running before its port is read and the session connects to it.
    server_->Start();
    remote_ = std::make_unique<TDataSession>(false);
    remote_->SetRemote(true);
    remote_->SetRemotePort(server_->Port());
    remote_->SetRemoteTimeout(10);
    remote_->SetRemoteUser("clerk");
    remote_->SetRemotePassword("pw");
    remote_->Connect();
    remote_->Login();
    main_ = remote_->OpenDataDir("Main", "", false);
    // The server makes the remote table from the definition the client sends.
    TTableDefinition d = HoldersDefinition(true);
    TIndexDefinitions indexes{};
    for (size_t i = 0; i < d.IndexDescriptors.size(); ++i) indexes[i] = d.IndexDescriptors[i];
    // The count passed is one less than the number of descriptors, though the array is filled from
    // slot 0: two descriptors pass 1. There must be at least one, as the cast would turn none into
    // 255.
    Closed(main_)->CreateTable(0, 0, 0, 0, false, "", "", 512, d.Fields, uint8_t(d.IndexDescriptors.size() - 1),
                               indexes, true, nullptr, TCharSet{}, TCharSet{}, true);
    // Shows that the table landed in the server's folder. A failure here leaves SetUp before
    // Reopen, and GoogleTest then skips the test body but still runs TearDown, which copes with
    // the null cursors.
    ASSERT_TRUE(std::filesystem::exists(serverFolder + "Cards.DAT"));
    Reopen();
  }

  void TearDown() override {
    // Cursors go before the session whose directory they were made on, and the session before the
    // server it talks to.
    r_.reset();
    l_.reset();
    remote_.reset();
    server_.reset();
    TCursorTableFixture::TearDown();
  }

  void Reopen() {
    // The new cursor is made before the assignment destroys the old one, so a caller with open
    // cursors must call Close first.
    r_ = NewCursor(main_, "Cards", true);
    l_ = NewCursor(dir, "Cards", true);
  }
  void Close() {
    r_.reset();
    l_.reset();
  }
  // Names the table and asks for exclusive use but does not open it. Used as a temporary, the
  // cursor is gone at the end of the statement, before the next one touches the table.
  std::unique_ptr<TDataCursor> Closed(TDataDirectory* d) {
    auto c = std::make_unique<TDataCursor>(d);
    c->SetTableName("Cards");
    c->SetExclusive(true);
    return c;
  }

  // Runs an action on the remote cursor, then on the local one.
  void Both(const std::function<void(TDataCursor&)>& action) {
    // An ASSERT inside the action leaves just that call, so the local side still runs after a
    // remote failure; the loop's HasFatalFailure check stops the mix afterwards.
    action(*r_);
    action(*l_);
  }

  static TView View(TDataCursor& c) {
    TView v;
    v.count = c.GetRecordCount();
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.SetToBegin();
    // Any result other than ZEFTAR_NONE ends the walk, so a walk cut short on one side shows up as
    // missing rows.
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
      // The record bytes are copied before the BLOB calls get the buffer, so nothing those calls
      // change in it reaches the comparison.
      TRow row{std::string(b.begin(), b.end()), ""};
      uint32_t size = 0;
      // A zero byte at the field's offset is taken as no memo, and no BLOB is opened. Such a row
      // and one with an empty memo both give "" here, but their record bytes still tell them
      // apart.
      if (b[c.Field(kNotes).RecordOffset()] != 0) {
        EXPECT_EQ(0, c.OpenBlob(kNotes, b.data(), 1, false, false, size));
        // A server before 3.11 tells the size only when asked.
        EXPECT_EQ(0, c.GetBlobSize(kNotes, b.data(), size));
        // The string must have its full length before GetBlob writes into it.
        row.notes.assign(size, '\0');
        uint32_t read = 0;
        EXPECT_EQ(0, c.GetBlob(kNotes, b.data(), 0, row.notes.data(), size, read));
        EXPECT_EQ(0, c.FreeBlob(kNotes, b.data(), false));
      }
      v.rows.push_back(row);
    }
    return v;
  }

  void ExpectSame(const std::string& step) {
    const TView remote = View(*r_), local = View(*l_);
    // On a difference this returns from ExpectSame alone, so callers carry on until they test
    // HasFatalFailure.
    ASSERT_EQ(local, remote) << step;
    mostRows_ = std::max(mostRows_, local.rows.size());
    for (const TRow& r : local.rows) withNotes_ += r.notes.empty() ? 0 : 1;
  }
  // These two gather evidence over both seeds that the mix was worth running. withNotes_ counts a
  // row again in each snapshot that shows it, so it is no count of distinct memos.
  size_t mostRows_ = 0;
  size_t withNotes_ = 0;

  static std::vector<uint8_t> NewRecord(TDataCursor& c, int32_t id, const std::string& name) {
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.InitRecord(b.data());
    c.PutField(kId, b.data(), &id);
    c.PutField(kName, b.data(), name.c_str());
    return b;
  }
  static void WriteNotes(TDataCursor& c, std::vector<uint8_t>& b, const std::string& notes) {
    uint32_t size = 0;
    ASSERT_EQ(0, c.OpenBlob(kNotes, b.data(), 2, false, true, size));
    // Cutting to zero first keeps the tail of a longer old memo from surviving: 50 characters
    // written over 200 would otherwise leave 150. Empty notes stop here, as an empty memo. The
    // BLOB is still open on return, for the caller to post the record.
    ASSERT_EQ(0, c.TruncateBlob(kNotes, b.data(), 0));
    if (!notes.empty()) {
      ASSERT_EQ(0, c.PutBlob(kNotes, b.data(), 0, notes.data(), uint32_t(notes.size())));
    }
  }
  // On the n-th visible record (0-based); false when there is none.
  static bool GoTo(TDataCursor& c, uint32_t n, std::vector<uint8_t>& b) {
    b.assign(c.RecordBufferSize(), 0);
    c.SetToBegin();
    // Reads n + 1 records, so n = 0 takes one. On an empty table the first read fails and the
    // caller skips its step on both sides.
    for (uint32_t i = 0; i <= n; ++i)
      if (c.GetNextRecord(b.data()) != ZEFTAR_NONE) return false;
    return true;
  }

  // The table's definition with the Name field this wide.
  void Restructure(TDataCursor& c, uint8_t nameSize) {
    TTableDefinition d = HoldersDefinition(true);
    // Field numbers start at 1 but this vector at 0, so number 2, Name, is Fields[1].
    d.Fields[1].SetDeclaredSize(nameSize);
    TIndexDefinitions indexes{};
    for (size_t i = 0; i < d.IndexDescriptors.size(); ++i) indexes[i] = d.IndexDescriptors[i];
    indexes[1].SetKeyLength(0);
    c.RestructureTable(0, 0, 0, 0, false, "", "", 512, uint16_t(d.Fields.size()), d.Fields.data(),
                       uint8_t(d.IndexDescriptors.size() - 1), indexes, true, -1, nullptr, TCharSet{}, TCharSet{},
                       false, false, false);
  }

  std::unique_ptr<TTestDatabaseServer> server_;
  std::unique_ptr<TDataSession> remote_;
  // Not owned: it comes from remote_ and must not be used once that session is reset.
  TDataDirectory* main_ = nullptr;
  std::unique_ptr<TDataCursor> r_, l_;
};

}  // namespace

TEST_P(RemoteDifferential, ASeededMixGivesTheSameRowsRemotelyAndLocally) {
  for (const uint32_t seed : {11u, 29u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Plain modulo on mt19937 gives the same sequence with any standard library, which the
    // distribution classes do not promise. Zero is handled apart to avoid dividing by it.
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : uint32_t(random() % n); };
    int32_t nextId = 1;
    auto text = [&](size_t max) {
      std::string t(pick(uint32_t(max)) + 1, ' ');
      for (char& ch : t) ch = char('a' + pick(26));
      return t;
    };
    uint8_t nameSize = 20;
    for (int step = 0; step < 90; ++step) {
      // The draw is 0 to 99 and the bounds below are cumulative: 35 in 100 append, 20 modify, 13
      // delete, 10 filter, 10 range and 3 for each of the rest. A 60, for example, deletes.
      const uint32_t what = pick(100);
      std::string name;
      if (what < 35) {
        name = "append";
        const int32_t id = nextId++;
        const std::string n = text(15), notes = pick(2) ? text(300) : "";
        Both([&](TDataCursor& c) {
          auto b = NewRecord(c, id, n);
          if (!notes.empty()) WriteNotes(c, b, notes);
          c.AppendRecord(b.data(), true);
        });
      } else if (what < 55) {
        name = "modify";
        // Positions come from the local count; the previous step proved both views equal, so the
        // same position names the same row remotely.
        const uint32_t at = pick(l_->GetRecordCount());
        const std::string n = text(15), notes = pick(3) ? text(200) : "";
        const bool withNotes = pick(2);
        Both([&](TDataCursor& c) {
          std::vector<uint8_t> b;
          if (!GoTo(c, at, b)) return;
          ASSERT_EQ(0, c.GetCurRecord(b.data(), false));
          c.PutField(kName, b.data(), n.c_str());
          if (withNotes) WriteNotes(c, b, notes);
          c.ModifyRecord(b.data(), false, true);
        });
      } else if (what < 68) {
        name = "delete";
        const uint32_t at = pick(l_->GetRecordCount());
        Both([&](TDataCursor& c) {
          std::vector<uint8_t> b;
          if (!GoTo(c, at, b)) return;
          c.DeleteRecord(b.data(), true);
        });
      } else if (what < 78) {
        name = "filter";
        // Ids run from 1 to nextId - 1, so the bound reaches from 0, which keeps all rows, to
        // nextId - 1, which keeps none.
        const std::string expression = "Id > " + std::to_string(pick(uint32_t(nextId)));
        TFilter* fr = r_->AddFilter(nullptr, expression.c_str(), nullptr, false, nullptr, false, false, false, false,
                                    false);
        TFilter* fl = l_->AddFilter(nullptr, expression.c_str(), nullptr, false, nullptr, false, false, false, false,
                                    false);
        r_->ActivateFilter(fr);
        l_->ActivateFilter(fl);
        // Compared while the filters are active; the comparison after the step then checks that
        // dropping them brings the hidden rows back.
        ExpectSame(expression);
        r_->DropFilter(fr);
        l_->DropFilter(fl);
      } else if (what < 88) {
        name = "range";
        // The range spans one to ten ids and may run past the last: low 4 with a draw of 9 gives
        // 4..13.
        const int32_t low = int32_t(pick(uint32_t(nextId))), high = low + int32_t(pick(10));
        Both([&](TDataCursor& c) {
          auto from = NewRecord(c, low, ""), to = NewRecord(c, high, "");
          c.SetRange(false, from.data(), 1, to.data(), 1);
        });
        ExpectSame("range " + std::to_string(low) + ".." + std::to_string(high));
        Both([](TDataCursor& c) { c.ResetRange(); });
      } else if (what < 91) {
        name = "empty";
        Both([](TDataCursor& c) { c.EmptyTable(); });
      } else if (what < 94) {
        name = "repair";
        Close();
        // The last argument varies on the remote side alone, while the local call passes false;
        // result and rows must agree either way.
        const bool remoteResult = Closed(main_)->RepairTable(false, false, false, false, pick(2) == 1);
        const bool localResult = Closed(dir)->RepairTable(false, false, false, false, false);
        EXPECT_EQ(localResult, remoteResult);
        Reopen();
      } else if (what < 97) {
        name = "optimise";
        const bool noBackup = pick(2);
        Close();
        Closed(main_)->OptimizeTable("", noBackup, false);
        Closed(dir)->OptimizeTable("", noBackup, false);
        Reopen();
      } else {
        name = "restructure";
        // Alternates between widening and narrowing. Names have at most 15 characters, so neither
        // width cuts one.
        nameSize = nameSize == 20 ? 24 : 20;
        Close();
        Restructure(*Closed(main_), nameSize);
        Restructure(*Closed(dir), nameSize);
        Reopen();
      }
      ExpectSame("step " + std::to_string(step) + ": " + name);
      if (HasFatalFailure()) return;
    }
    // Next seed from an empty table.
    Both([](TDataCursor& c) { c.EmptyTable(); });
  }
  // The mix did reach the server: every kind of request went through it,
  // over tables that held rows with memos.
  const auto codes = server_->RequestCodes();
  std::vector<uint16_t> expected{REQUEST_CREATETABLE,   REQUEST_APPENDRECORD,   REQUEST_MODIFYRECORD,
                                 REQUEST_DELETERECORD,  REQUEST_OPENBLOB,       REQUEST_ADDEXPRFILTER,
                                 REQUEST_ACTIVATEFILTER, REQUEST_DROPFILTER,    REQUEST_SETRANGE,
                                 REQUEST_EMPTYTABLE,    REQUEST_REPAIRTABLE,    REQUEST_OPTIMIZETABLE,
                                 REQUEST_RESTRUCTURETABLE};
  // Before 3.11 the BLOB contents travel one request at a time.
  if (GetParam() < kServerVersion311)
    expected.insert(expected.end(), {REQUEST_GETBLOB, REQUEST_PUTBLOB, REQUEST_TRUNCATEBLOB, REQUEST_GETBLOBSIZE});
  for (const uint16_t code : expected)
    EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), code)) << GetRequestCodeName(code);
  // Guards against a mix that passes because its tables stayed nearly empty.
  EXPECT_GE(mostRows_, 10u);
  EXPECT_GT(withNotes_, 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, RemoteDifferential, ::testing::Values(int64_t(32700), int64_t(31000)));
