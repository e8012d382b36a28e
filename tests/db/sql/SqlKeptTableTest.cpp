// A table object closed with no use left is kept by its directory and
// reset in place for the next open, of the same table or another (a
// statement's source table, its temporary result table). Whatever happened
// to the table between its close and that open, or while it stayed open,
// the kept object must read what an object made anew reads: each case
// below runs the same statements through both and compares their rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/sql/QueryStatement.h"
#include "db/storage/IndexFormat.h"
#include "tests/db/sql/SqlRunSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

// Key lookups (prepared for each run, as a program asks for one row), a
// lookup on the second index, a range and an order that needs a result
// table of its own.
const std::vector<std::string> kQueries = {
    "SELECT * FROM P WHERE Id = 7",
    "SELECT * FROM P WHERE Id = 9",
    "SELECT * FROM P WHERE Id = 1001",
    "SELECT * FROM P WHERE Id = 299",
    "SELECT Id FROM P WHERE V = 1003",
    "SELECT * FROM P WHERE Id >= 150 AND Id <= 153",
    "SELECT Id, V FROM P WHERE Id < 12 ORDER BY V DESC, Id",
    "SELECT COUNT(*) FROM P",
};

class KeptTable : public sqlrun::TSqlRunFixture {
 protected:
  void TearDown() override {
    TDataDirectory::SetKeepClosedTable(true);
    TSqlRunFixture::TearDown();
  }

  // P with 300 rows: enough for key pages on two levels.
  static std::vector<std::string> Made(int offset, bool descending) {
    std::vector<std::string> statements = {"CREATE TABLE P (Id INTEGER, V INTEGER, PRIMARY KEY (Id))",
                                           "CREATE INDEX ByV ON P (V)"};
    for (int n = 1; n <= 300; ++n) {
      const int i = descending ? 301 - n : n;
      statements.push_back("INSERT INTO P VALUES (" + std::to_string(i) + ", " + std::to_string(offset + i % 50) + ")");
    }
    return statements;
  }
  static std::vector<std::string> Changes() {
    return {"UPDATE P SET V = 1003 WHERE Id = 7", "DELETE FROM P WHERE Id = 9", "INSERT INTO P VALUES (1001, 1003)",
            "DELETE FROM P WHERE Id >= 151 AND Id <= 152"};
  }

  void RunAll(TDataDirectory* d, const std::vector<std::string>& statements) {
    for (const std::string& text : statements) {
      TQueryStatement s(d);
      s.Prepare(text);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
    }
  }
  // Another program runs the statements on the same files.
  void RunElsewhere(const std::vector<std::string>& statements) {
    const std::string path = folder.path().string();
    std::filesystem::create_directories(path + "/child");
    TForkedChild child([&](TForkedChild&) {
      TDataSession session(false);
      session.SetPrivateDir(path + "/child");
      RunAll(session.OpenDataDir("Other", path, false), statements);
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
  }
  // Another session of this program runs them.
  void RunInAnotherSession(const std::vector<std::string>& statements) {
    const std::string path = folder.path().string();
    std::filesystem::create_directories(path + "/second");
    TDataSession session(false);
    session.SetPrivateDir(path + "/second");
    RunAll(session.OpenDataDir("Second", path, false), statements);
  }

  // The rows of every query through this directory, which keeps the
  // object each statement closes for the next (none while a cursor keeps
  // the table open: the statement's object is the cursor's).
  std::vector<std::vector<std::string>> ThroughKeptObjects(bool keeps = true) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& q : kQueries) {
      rows.push_back(Rows(Run(q)));
      statement.reset();
      if (keeps) { EXPECT_TRUE(dir->HasKeptTable()) << q; }
    }
    return rows;
  }
  // The same through objects made anew, in a session that keeps none.
  std::vector<std::vector<std::string>> ThroughNewObjects() {
    TDataDirectory::SetKeepClosedTable(false);
    const std::string path = folder.path().string();
    std::filesystem::create_directories(path + "/fresh");
    TDataSession session(false);
    session.SetPrivateDir(path + "/fresh");
    TDataDirectory* d = session.OpenDataDir("Fresh", path, false);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& q : kQueries) {
      TQueryStatement s(d);
      s.Prepare(q);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      rows.push_back(Rows(result));
      EXPECT_FALSE(d->HasKeptTable());
    }
    TDataDirectory::SetKeepClosedTable(true);
    return rows;
  }

  // The fields, indexes and rows a directory gives for P: what its cursors
  // copy (origins included), what the table's files hold, and the rows of a
  // few statements prepared afresh.
  static std::vector<std::string> SeenOfP(TDataDirectory* d) {
    std::vector<std::string> seen;
    auto bytes = [](const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); };
    {
      auto c = NewCursor(d, "P");
      for (uint16_t n = 1; n <= c->FieldCount(); ++n) {
        const TFieldDescriptor& f = c->Field(n);
        TFieldDescriptor stored;
        c->GetTableFieldDescriptorByPosition(n, stored);
        seen.push_back("field " + std::string(f.NameView()) + ": " + bytes(f.Data(), TFieldDescriptor::Size) + " " +
                       bytes(stored.Data(), TFieldDescriptor::Size));
      }
      for (uint8_t i = IndexNumber::Primary; i <= IndexNumber::Text; ++i) {
        TIndexDescriptor index;
        c->GetIndexDescriptor(i, index);
        seen.push_back("index " + std::to_string(i) + ": " + bytes(index.Data(), TIndexDescriptor::Size));
      }
    }
    for (const char* q : {"SELECT * FROM P WHERE Id = 7", "SELECT * FROM P WHERE Id >= 150 AND Id <= 153",
                          "SELECT COUNT(*) FROM P"}) {
      TQueryStatement s(d);
      s.Prepare(q);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      for (const std::string& row : Rows(result)) seen.push_back(std::string(q) + ": " + row);
    }
    return seen;
  }
};

TEST_F(KeptTable, ReadsWhatANewObjectReadsWhateverHappenedToTheTable) {
  const std::string path = folder.path().string();
  const std::string side = path + "/side";
  std::filesystem::create_directories(side);
  struct TCase {
    const char* name;
    std::function<void()> change;
    // The rows of the first key lookup (Id = 7) afterwards.
    std::vector<std::string> seven;
  };
  const std::vector<TCase> cases = {
      {"rows changed by another program", [&] { RunElsewhere(Changes()); }, {"7|1003"}},
      {"rows changed by another session", [&] { RunInAnotherSession(Changes()); }, {"7|1003"}},
      {"made again by another program, the rows in the other order",
       [&] {
         std::vector<std::string> again = {"DROP TABLE P"};
         for (std::string& s : Made(20, true)) again.push_back(std::move(s));
         RunElsewhere(again);
       },
       {"7|27"}},
      {"changed by another program, then its files restored in place",
       [&] {
         for (const char* ext : {".DAT", ".IDX"}) {
           std::filesystem::remove(side + "/P" + ext);
           std::filesystem::copy_file(path + "/P" + ext, side + "/P" + ext);
         }
         RunElsewhere(Changes());
         EXPECT_EQ(ThroughKeptObjects(), ThroughNewObjects()) << "before the restore";
         TForkedChild child([&](TForkedChild&) {
           for (const char* ext : {".DAT", ".IDX"}) WriteFileText(path + "/P" + ext, ReadFileText(side + "/P" + ext));
           return 0;
         });
         ASSERT_EQ(child.Join(), 0);
       },
       {"7|7"}},
      {"changed in a transaction rolled back while a cursor kept it open",
       [&] {
         auto holder = NewCursor(dir, "P");
         Run("START TRANSACTION");
         for (const std::string& s : Changes()) Run(s);
         EXPECT_EQ(Rows(Run(kQueries[0])), std::vector<std::string>{"7|1003"});
         Run("ROLLBACK");
         statement.reset();
         EXPECT_EQ(ThroughKeptObjects(false), ThroughNewObjects()) << "the table still open";
       },
       {"7|7"}},
      {"changed by another program while a cursor kept it open",
       [&] {
         auto holder = NewCursor(dir, "P");
         EXPECT_EQ(ThroughKeptObjects(false), ThroughNewObjects()) << "before the change";
         RunElsewhere(Changes());
         EXPECT_EQ(ThroughKeptObjects(false), ThroughNewObjects()) << "the table still open";
       },
       {"7|1003"}},
      {"verified, its caches raised and its buffers discarded, then changed elsewhere",
       [&] {
         TDataCursor check(dir);
         check.SetTableName("P");
         check.SetExclusive(true);
         EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
         check.CloseCursor();
         RunElsewhere(Changes());
       },
       {"7|1003"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunAll(dir, Made(0, false));
    // Every query once: the objects kept have read the table's pages.
    const auto before = ThroughKeptObjects();
    ASSERT_EQ(before, ThroughNewObjects());
    ASSERT_EQ(before[0], std::vector<std::string>{"7|7"});
    c.change();
    const auto kept = ThroughKeptObjects();
    EXPECT_EQ(kept, ThroughNewObjects());
    EXPECT_EQ(kept[0], c.seven);
    RunAll(dir, {"DROP TABLE P"});
  }
}

// A table whose fields or indexes changed between two statements of this
// session is opened by the kept table object (its data file's descriptors
// loaded into memory kept from the last open, the cursors' descriptor
// storage waiting from the last cursor of as many fields): every
// descriptor and row is what a new object in a new session reads.
TEST_F(KeptTable, OpensTheFieldsAndIndexesANewObjectOpensAfterARestructure) {
  const std::string path = folder.path().string();
  const std::string side = path + "/side";
  std::filesystem::create_directories(side);
  auto fresh = [&] {
    TDataDirectory::SetKeepClosedTable(false);
    std::filesystem::create_directories(path + "/fresh");
    TDataSession session(false);
    session.SetPrivateDir(path + "/fresh");
    auto seen = SeenOfP(session.OpenDataDir("Fresh", path, false));
    TDataDirectory::SetKeepClosedTable(true);
    return seen;
  };
  struct TCase {
    const char* name;
    std::function<void()> change;
    bool changes;  // what is read afterwards differs from before
  };
  const std::vector<TCase> cases = {
      {"a field added by another program", [&] { RunElsewhere({"ALTER TABLE P ADD W CHAR(10) AT 2 NOBACKUP"}); },
       true},
      {"a field renamed by another session",
       [&] { RunInAnotherSession({"ALTER TABLE P REDEFINE V Val INTEGER NOBACKUP"}); }, true},
      {"a field dropped through this session",
       [&] { RunAll(dir, {"DROP INDEX P.ByV", "ALTER TABLE P DROP V NOBACKUP"}); }, true},
      {"an index added by another program", [&] { RunElsewhere({"CREATE INDEX ByVId ON P (V, Id)"}); }, true},
      {"an index dropped by another session", [&] { RunInAnotherSession({"DROP INDEX P.ByV"}); }, true},
      {"made again in place by another program, with other fields and as many",
       [&] {
         RunElsewhere({"DROP TABLE P", "CREATE TABLE P (Tag CHAR(8), Id INTEGER, PRIMARY KEY (Id))",
                       "INSERT INTO P VALUES ('seven', 7)", "INSERT INTO P VALUES ('other', 150)"});
       },
       true},
      {"restructured by another program, then its files restored in place",
       [&] {
         for (const char* ext : {".DAT", ".IDX"}) {
           std::filesystem::remove(side + "/P" + ext);
           std::filesystem::copy_file(path + "/P" + ext, side + "/P" + ext);
         }
         RunElsewhere({"ALTER TABLE P ADD W CHAR(10) NOBACKUP", "DROP INDEX P.ByV"});
         EXPECT_EQ(SeenOfP(dir), fresh()) << "before the restore";
         TForkedChild child([&](TForkedChild&) {
           for (const char* ext : {".DAT", ".IDX"}) WriteFileText(path + "/P" + ext, ReadFileText(side + "/P" + ext));
           return 0;
         });
         ASSERT_EQ(child.Join(), 0);
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunAll(dir, Made(0, false));
    const auto before = SeenOfP(dir);
    EXPECT_TRUE(dir->HasKeptTable());
    ASSERT_EQ(before, fresh());
    c.change();
    const auto kept = SeenOfP(dir);
    EXPECT_TRUE(dir->HasKeptTable());
    EXPECT_EQ(kept, fresh());
    if (c.changes) EXPECT_NE(kept, before);
    else EXPECT_EQ(kept, before);
    RunAll(dir, {"DROP TABLE P"});
  }
}

}  // namespace
