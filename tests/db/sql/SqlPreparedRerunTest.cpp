// A prepared SELECT run again keeps what it can from its earlier runs; what
// it keeps must never show the table, the parameters or the indexes as they
// were. Each case runs a prepared statement, changes something, runs the
// same statement again and compares its rows with those of the same text
// prepared afresh. (An index is added or dropped only while no statement
// has the table open: a prepared statement keeps it open.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/MappedReads.h"
#include "tests/db/sql/SqlRunSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"
#include "platform/FileShareModes.h"

namespace {

class PreparedRerun : public sqlrun::TSqlRunFixture {
 protected:
  void SetUp() override {
    TSqlRunFixture::SetUp();
    MakeTables();
  }
  void MakeTables() {
    Run("CREATE TABLE T (Id INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (Id))");
    Run("CREATE TABLE U (Id INTEGER, K INTEGER)");
    for (int i = 1; i <= 40; ++i)
      Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6) + ", " +
          std::to_string((i * 37) % 100) + ")");
    for (int i = 1; i <= 8; ++i)
      Run("INSERT INTO U VALUES (" + std::to_string(100 + i) + ", " + std::to_string(i % 4) + ")");
  }

  // The rows of statement s run with one INTEGER parameter (none: NULL).
  static std::vector<std::string> RunWith(TQueryStatement& s, std::optional<int32_t> value) {
    TFieldDescriptor d;
    d.SetDataType(DataType::Integer);
    d.SetPhysicalSize(4);
    d.SetRecordOffset(0);
    uint8_t record[5] = {uint8_t(value ? 1 : 0)};
    if (value) std::memcpy(record + 1, &*value, 4);
    const TFieldDescriptor* pointers[] = {&d};
    TDataCursor* result = nullptr;
    s.Execute(result, 1, 0, record, pointers);
    return Rows(result);
  }

  // Another program runs the statement change on the same files; the rows
  // it affected (up to 255, as the child's exit code carries them).
  int RowsChangedElsewhere(const std::string& change) const {
    const std::string path = folder.path().string();
    std::filesystem::create_directories(path + "/child");
    TForkedChild child([&](TForkedChild&) {
      TDataSession session(false);
      session.SetPrivateDir(path + "/child");
      TDataDirectory* other = session.OpenDataDir("Other", path, false);
      TQueryStatement s(other);
      s.Prepare(change);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      return int(std::min<int64_t>(s.RowsAffected, 255));
    });
    return child.Join();
  }

  // The same text prepared for this one run.
  std::vector<std::string> Fresh(const std::string& sql, std::optional<int32_t> value) {
    Prepare(sql);
    auto fresh = std::move(statement);
    return RunWith(*fresh, value);
  }
};

struct TRerunCase {
  const char* Change;  // run between the two runs; "" for none
  int32_t First, Second;  // the parameter of each run
};

TEST_F(PreparedRerun, SecondRunSeesTheChanges) {
  const std::vector<std::string> queries = {
      "SELECT Id, V FROM T WHERE Id = ?",
      "SELECT Id FROM T WHERE K = ?",
      "SELECT Id FROM T WHERE K = ? AND V < 60",
      "SELECT Id FROM T WHERE V > ? AND K <> 2",
      "SELECT K, COUNT(*), SUM(V) FROM T WHERE V > ? GROUP BY K",
      "SELECT T.Id, U.Id FROM T, U WHERE T.K = U.K AND T.V > ?",
  };
  const std::vector<TRerunCase> cases = {
      {"", 3, 4},
      {"", 4, 4},
      {"INSERT INTO T VALUES (41, 3, 99)", 3, 3},
      {"DELETE FROM T WHERE Id BETWEEN 2 AND 9", 3, 3},
      {"UPDATE T SET K = 3 WHERE V > 50", 3, 3},
      {"UPDATE T SET V = V + 30", 20, 20},
      {"DELETE FROM T", 3, 3},
  };
  for (const std::string& sql : queries) {
    {
      Prepare(sql);
      auto prepared = std::move(statement);
      for (const TRerunCase& c : cases) {
        SCOPED_TRACE(sql + " / " + c.Change);
        EXPECT_EQ(RunWith(*prepared, c.First), Fresh(sql, c.First));
        if (*c.Change) {
          EXPECT_NO_THROW(Run(c.Change));
        }
        EXPECT_EQ(RunWith(*prepared, c.Second), Fresh(sql, c.Second));
      }
    }
    // The next query starts from the same rows and indexes.
    statement.reset();
    Run("DROP TABLE T");
    Run("DROP TABLE U");
    MakeTables();
  }
}

// A WHERE with "key = value" finds its record through the key's index
// alone; whatever else the WHERE says, and every other shape of WHERE,
// must give the rows a scan of the table would.
struct TPointCase {
  const char* Sql;
  std::optional<int32_t> Value;
  std::vector<std::string> Rows;
};

TEST_F(PreparedRerun, KeyLookupsGiveTheRowsOfTheWholeCondition) {
  Run("CREATE TABLE W (Id AUTOINC, Code LARGEINT, Name CHAR(10), Notes MEMO, PRIMARY KEY (Id))");
  Run("CREATE UNIQUE INDEX WC ON W (Code)");
  Run("INSERT INTO W (Code, Name) VALUES (500, 'Ann')");
  Run("INSERT INTO W (Code, Name, Notes) VALUES (600, 'Bob', 'a long note')");
  Run("INSERT INTO W (Code, Name) VALUES (NULL, 'Bea')");
  Run("INSERT INTO W (Code, Name) VALUES (700, 'Cy')");
  Run("DELETE FROM W WHERE Name = 'Cy'");
  const std::vector<TPointCase> cases = {
      {"SELECT Id, V FROM T WHERE Id = ?", 7, {"7|59"}},
      {"SELECT Id, V FROM T WHERE Id = ?", 41, {}},
      {"SELECT Id, V FROM T WHERE Id = ?", 0, {}},
      {"SELECT Id, V FROM T WHERE Id = ?", std::nullopt, {}},
      {"SELECT Id, V FROM T WHERE ? = Id", 9, {"9|33"}},
      {"SELECT Id, V FROM T WHERE Id = ? AND V < 50", 7, {}},
      {"SELECT Id, V FROM T WHERE Id = ? AND V < 50", 3, {"3|11"}},
      {"SELECT Id FROM T WHERE K = 1 AND Id = ?", 7, {"7"}},
      {"SELECT Id FROM T WHERE K = 1 AND Id = ?", 8, {}},
      {"SELECT Id FROM T WHERE Id = ? OR K = 5", 2, {"2", "5", "11", "17", "23", "29", "35"}},
      {"SELECT Id FROM T WHERE NOT (Id = ?) AND Id < 4", 2, {"1", "3"}},
      {"SELECT Id FROM T WHERE Id <> ? AND Id < 4", 2, {"1", "3"}},
      {"SELECT Id FROM T WHERE Id >= ? AND Id < 4", 2, {"2", "3"}},
      {"SELECT COUNT(*) FROM T WHERE Id = ?", 5, {"1"}},
      {"SELECT COUNT(*) FROM T WHERE Id = ?", 99, {"0"}},
      {"SELECT K, SUM(V) FROM T WHERE Id = ? GROUP BY K", 9, {"3|33"}},
      {"SELECT DISTINCT K FROM T WHERE Id = ? ORDER BY K", 9, {"3"}},
      {"SELECT T.Id, U.Id FROM T, U WHERE T.Id = ? AND T.K = U.K", 7, {"7|101", "7|105"}},
      {"SELECT Id FROM T WHERE Id = ? AND K IN (SELECT K FROM U)", 7, {"7"}},
      {"SELECT Id FROM T WHERE Id = ? AND K IN (SELECT K FROM U)", 4, {}},
      {"SELECT Id FROM W WHERE Id = ?", 3, {"3"}},
      {"SELECT Id FROM W WHERE Id = ?", 4, {}},
      {"SELECT Name FROM W WHERE Id = ? AND Name LIKE 'B%'", 2, {"Bob"}},
      {"SELECT Name, Notes FROM W WHERE Id = ?", 2, {"Bob|a long note"}},
      {"SELECT Name FROM W WHERE Id = ? AND Notes LIKE '%long%'", 2, {"Bob"}},
      {"SELECT Name FROM W WHERE Id = ? AND Name LIKE 'B%'", 1, {}},
      {"SELECT Name FROM W WHERE Code = ?", 600, {"Bob"}},
      {"SELECT Name FROM W WHERE Code = ?", 700, {}},
      // A NULL parameter asks for the NULL keys.
      {"SELECT Name FROM W WHERE Code = ?", std::nullopt, {"Bea"}},
      {"SELECT Name FROM W WHERE Code = 600 AND Id = ?", 2, {"Bob"}},
  };
  for (const TPointCase& c : cases) {
    SCOPED_TRACE(std::string(c.Sql) + " / " + (c.Value ? std::to_string(*c.Value) : "NULL"));
    EXPECT_EQ(Fresh(c.Sql, c.Value), c.Rows);
  }
  // One statement given one case after another: each run finds its own
  // record, whatever the run before it found or did not.
  Prepare("SELECT Id, V FROM T WHERE Id = ?");
  auto prepared = std::move(statement);
  const std::vector<std::pair<std::optional<int32_t>, std::vector<std::string>>> runs = {
      {7, {"7|59"}}, {41, {}}, {3, {"3|11"}}, {std::nullopt, {}}, {3, {"3|11"}}, {9, {"9|33"}}};
  for (const auto& [value, rows] : runs) EXPECT_EQ(RunWith(*prepared, value), rows);
  // A record deleted, changed or added between runs.
  Run("DELETE FROM T WHERE Id = 7");
  EXPECT_EQ(RunWith(*prepared, 7), std::vector<std::string>{});
  Run("UPDATE T SET V = 1 WHERE Id = 9");
  EXPECT_EQ(RunWith(*prepared, 9), std::vector<std::string>{"9|1"});
  Run("INSERT INTO T VALUES (7, 0, 2)");
  EXPECT_EQ(RunWith(*prepared, 7), std::vector<std::string>{"7|2"});
}

TEST_F(PreparedRerun, AKeyLookupSeesAnotherProgramsChange) {
  Prepare("SELECT Id, V FROM T WHERE Id = ?");
  auto prepared = std::move(statement);
  ASSERT_EQ(RunWith(*prepared, 9), std::vector<std::string>{"9|33"});
  // Each change is another process's own statement on the same files.
  for (const char* change : {"UPDATE T SET V = 1 WHERE Id = 9", "DELETE FROM T WHERE Id = 9",
                             "INSERT INTO T VALUES (9, 3, 77)"}) {
    SCOPED_TRACE(change);
    ASSERT_EQ(RowsChangedElsewhere(change), 1);
    EXPECT_EQ(RunWith(*prepared, 9), Fresh("SELECT Id, V FROM T WHERE Id = ?", 9));
  }
  EXPECT_EQ(RunWith(*prepared, 9), std::vector<std::string>{"9|77"});
}

// A statement prepared for each run (the key in its text) opens the table
// anew every time: whatever another program did to the table in between
// (rows changed, a column added, an index added, the table packed so that
// records moved, the table emptied), the next statement sees it, and its
// key lookup gives the rows of the same condition read record by record.
// A scan in record order counts the rows the other program left: the
// bitmaps of the records it walks are kept from one statement's cursor to
// the next, and must not show the deleted records of an earlier statement
// (nor hide the rows added since).
TEST_F(PreparedRerun, AStatementPreparedForEachRunSeesWhatAnotherProgramDidBetween) {
  const std::string path = folder.path().string();
  std::filesystem::create_directories(path + "/child");
  struct Case {
    const char* name;
    std::vector<std::string> changes;  // the other program's statements
    bool pack;                         // then it packs the table
    std::vector<std::string> row;      // SELECT * ... WHERE Id = 9 after it
    int rows;                          // then in the table
  };
  // Enough rows that the key's index grows a branch over several leaves.
  std::vector<std::string> manyRows;
  for (int id = 13; id < 1213; ++id)
    manyRows.push_back("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id % 6) + ", " +
                       std::to_string(id % 100) + ", 1)");
  const Case cases[] = {
      {"a row changed", {"UPDATE T SET V = 1 WHERE Id = 9"}, false, {"9|3|1"}, 40},
      {"the row deleted", {"DELETE FROM T WHERE Id = 9"}, false, {}, 39},
      {"the row added again", {"INSERT INTO T VALUES (9, 3, 77)"}, false, {"9|3|77"}, 40},
      {"the first and last rows deleted", {"DELETE FROM T WHERE Id = 1 OR Id = 40"}, false, {"9|3|77"}, 38},
      {"both added again", {"INSERT INTO T VALUES (1, 1, 1)", "INSERT INTO T VALUES (40, 4, 40)"}, false,
       {"9|3|77"}, 40},
      {"a column added", {"ALTER TABLE T ADD W INTEGER"}, false, {"9|3|77|NULL"}, 40},
      {"an index added", {"CREATE INDEX ByV ON T (V)", "UPDATE T SET W = 5 WHERE Id = 9"}, false, {"9|3|77|5"}, 40},
      {"rows before it deleted and the table packed", {"DELETE FROM T WHERE Id < 5"}, true, {"9|3|77|5"}, 36},
      {"the table emptied", {"DELETE FROM T"}, false, {}, 0},
      {"the table emptied and packed, the row added again", {"INSERT INTO T VALUES (9, 3, 8, 2)"}, true,
       {"9|3|8|2"}, 1},
      {"three rows added after it",
       {"INSERT INTO T VALUES (10, 4, 1, 0)", "INSERT INTO T VALUES (11, 5, 2, 0)", "INSERT INTO T VALUES (12, 0, 3, 0)"},
       false, {"9|3|8|2"}, 4},
      {"twelve hundred rows added after it", manyRows, false, {"9|3|8|2"}, 1204},
      {"a row in the middle changed", {"UPDATE T SET V = 7 WHERE Id = 600", "UPDATE T SET V = 9 WHERE Id = 9"}, false,
       {"9|3|9|2"}, 1204},
      {"the added rows deleted again", {"DELETE FROM T WHERE Id > 12"}, false, {"9|3|9|2"}, 4},
      {"a column made text", {"ALTER TABLE T REDEFINE V CHAR(4)"}, false, {"9|3|9|2"}, 4},
      {"a column dropped", {"ALTER TABLE T DROP W"}, false, {"9|3|9"}, 4},
      {"the row changed after it", {"UPDATE T SET V = 'x' WHERE Id = 9"}, false, {"9|3|x"}, 4},
  };
  ASSERT_EQ(Fresh("SELECT * FROM T WHERE Id = 9", std::nullopt), std::vector<std::string>{"9|3|33"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TForkedChild child([&](TForkedChild&) {
      TDataSession session(false);
      session.SetPrivateDir(path + "/child");
      TDataDirectory* other = session.OpenDataDir("Other", path, false);
      for (const std::string& change : c.changes) {
        TQueryStatement s(other);
        s.Prepare(change);
        TDataCursor* result = nullptr;
        s.Execute(result, 0, 0, nullptr, nullptr);
      }
      if (c.pack) {
        TDataCursor cursor(other);
        cursor.SetTableName("T");
        cursor.SetExclusive(true);
        cursor.OptimizeTable("", true, false);
      }
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
    EXPECT_EQ(Fresh("SELECT * FROM T WHERE Id = 9", std::nullopt), c.row);
    EXPECT_EQ(Fresh("SELECT * FROM T WHERE Id + 0 = 9", std::nullopt), c.row);
    EXPECT_EQ(Fresh("SELECT COUNT(*) FROM T WHERE Id + 0 > 0", std::nullopt),
              std::vector<std::string>{std::to_string(c.rows)});
  }
  EXPECT_EQ(Fresh("SELECT COUNT(*) FROM T", std::nullopt), std::vector<std::string>{"4"});
}

// Each statement prepared for one run opens its table as it finds it now,
// whatever the session opened under that name before: the table dropped
// and made again with another layout, or with the same one, by another
// program; its files made read-only and then writable; held exclusively by
// another user and let go; and a table of the same name in another folder,
// with rows of its own, between statements on this one. The table objects
// a statement opens are made on memory its predecessors freed.
TEST_F(PreparedRerun, AStatementPreparedForEachRunOpensTheTableAsItIsNow) {
  const std::string path = folder.path().string();
  std::filesystem::create_directories(path + "/child");
  std::filesystem::create_directories(path + "/other");
  TDataDirectory* otherFolder = session->OpenDataDir("OtherFolder", path + "/other", false);
  {
    TQueryStatement s(otherFolder);
    s.Prepare("CREATE TABLE T (Id INTEGER, Label CHAR(6), PRIMARY KEY (Id))");
    TDataCursor* result = nullptr;
    s.Execute(result, 0, 0, nullptr, nullptr);
  }
  auto elsewhere = [&](std::vector<std::string> changes) {
    return [&, changes] {
      TForkedChild child([&](TForkedChild&) {
        TDataSession other(false);
        other.SetPrivateDir(path + "/child");
        TDataDirectory* d = other.OpenDataDir("Other", path, false);
        for (const std::string& change : changes) {
          TQueryStatement s(d);
          s.Prepare(change);
          TDataCursor* result = nullptr;
          s.Execute(result, 0, 0, nullptr, nullptr);
        }
        return 0;
      });
      ASSERT_EQ(child.Join(), 0);
    };
  };
  auto writable = [&](bool yes) {
    return [&, yes] {
      for (const char* ext : {".DAT", ".IDX"})
        std::filesystem::permissions(path + "/T" + ext, std::filesystem::perms::owner_write,
                                     yes ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    };
  };
  std::unique_ptr<TDataCursor> holder;
  auto holdExclusively = [&](bool yes) {
    return [&, yes] {
      if (yes) holder = NewCursor(OtherUser(), "T", true);
      else holder.reset();
    };
  };
  auto inOtherFolder = [&](std::vector<std::string> changes) {
    return [&, changes] {
      for (const std::string& change : changes) {
        TQueryStatement s(otherFolder);
        s.Prepare(change);
        TDataCursor* result = nullptr;
        s.Execute(result, 0, 0, nullptr, nullptr);
      }
    };
  };
  auto nothing = [] {};
  struct TStep {
    const char* name;
    std::function<void()> before;
    bool otherFolder;  // the statement runs there
    const char* sql;
    std::vector<std::string> rows;
    uint16_t error;  // the statement's engine error; 0 for rows
  };
  const std::vector<TStep> steps = {
      {"as made", nothing, false, "SELECT * FROM T WHERE Id = 9", {"9|3|33"}, 0},
      {"dropped and made again with another layout",
       elsewhere({"DROP TABLE T", "CREATE TABLE T (Id INTEGER, Name CHAR(8), PRIMARY KEY (Id))",
                  "INSERT INTO T VALUES (9, 'nine')"}),
       false, "SELECT * FROM T WHERE Id = 9", {"9|nine"}, 0},
      {"the other folder's table of the same name", inOtherFolder({"INSERT INTO T VALUES (9, 'there')"}), true,
       "SELECT * FROM T WHERE Id = 9", {"9|there"}, 0},
      {"this folder's again", nothing, false, "SELECT * FROM T WHERE Id = 9", {"9|nine"}, 0},
      {"the files deleted and made again with the same layout",
       elsewhere({"DROP TABLE T", "CREATE TABLE T (Id INTEGER, Name CHAR(8), PRIMARY KEY (Id))",
                  "INSERT INTO T VALUES (9, 'again')", "INSERT INTO T VALUES (10, 'ten')"}),
       false, "SELECT * FROM T WHERE Id = 9", {"9|again"}, 0},
      {"counted", nothing, false, "SELECT COUNT(*) FROM T WHERE Id + 0 > 0", {"2"}, 0},
      {"the other folder's, changed", inOtherFolder({"UPDATE T SET Label = 'moved' WHERE Id = 9"}), true,
       "SELECT * FROM T WHERE Id = 9", {"9|moved"}, 0},
      {"made read-only", writable(false), false, "SELECT * FROM T WHERE Id = 10", {"10|ten"}, 0},
      {"read-only refuses a row", nothing, false, "INSERT INTO T VALUES (11, 'eleven')", {}, ZEFTAR_OSEACCES},
      {"writable again", writable(true), false, "INSERT INTO T VALUES (11, 'eleven')", {}, 0},
      {"the row written", nothing, false, "SELECT * FROM T WHERE Id = 11", {"11|eleven"}, 0},
      {"held exclusively by another user", holdExclusively(true), false, "SELECT * FROM T WHERE Id = 11", {},
       ZEFTAR_OSEACCES},
      {"the other folder's meanwhile", nothing, true, "SELECT COUNT(*) FROM T", {"1"}, 0},
      {"let go", holdExclusively(false), false, "SELECT * FROM T WHERE Id = 11", {"11|eleven"}, 0},
      {"shared again, a row changed", nothing, false, "UPDATE T SET Name = 'x' WHERE Id = 9", {}, 0},
      {"and read", nothing, false, "SELECT * FROM T WHERE Id = 9", {"9|x"}, 0},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    TQueryStatement s(step.otherFolder ? otherFolder : dir);
    uint16_t error = 0;
    std::vector<std::string> rows;
    try {
      s.Prepare(step.sql);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      if (result) rows = Rows(result);
    } catch (const EZEFTAREngineError& e) {
      error = e.ErrorCode();
    }
    EXPECT_EQ(error, step.error);
    EXPECT_EQ(rows, step.rows);
  }
}

// A residual WHERE the cursor can test where it reads each record (a
// flat condition on the one table's columns) is tested there, and the rows
// it turns down never reach the statement: every case is held against the
// same condition written so that only the tree evaluator can take it (an
// arithmetic no-op), on a table larger than one call of the cursor passes
// over, run again after another program changes rows.
TEST_F(PreparedRerun, AResidualTestedInTheCursorGivesTheEvaluatorsRows) {
  Run("CREATE TABLE R (Id INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (Id))");
  for (int i = 1; i <= 900; ++i)
    Run("INSERT INTO R VALUES (" + std::to_string(i) + ", " + std::to_string(i % 7) + ", " +
        (i % 11 == 0 ? std::string("NULL") : std::to_string((i * 37) % 100)) + ")");
  struct TResidualCase {
    const char* Flat;
    const char* Evaluated;
  };
  const std::vector<TResidualCase> cases = {
      {"SELECT Id, V FROM R WHERE V < 3", "SELECT Id, V FROM R WHERE V + 0 < 3"},
      {"SELECT Id FROM R WHERE V < 40 AND K <> 2", "SELECT Id FROM R WHERE V + 0 < 40 AND K + 0 <> 2"},
      {"SELECT Id FROM R WHERE V > 1000", "SELECT Id FROM R WHERE V + 0 > 1000"},
      {"SELECT Id FROM R WHERE V >= 0", "SELECT Id FROM R WHERE V + 0 >= 0"},
      {"SELECT Id FROM R WHERE NOT (V > 10)", "SELECT Id FROM R WHERE NOT (V + 0 > 10)"},
      // A key range on the primary index, the rest tested per record.
      {"SELECT Id, K FROM R WHERE Id > 300 AND V < 20", "SELECT Id, K FROM R WHERE Id > 300 AND V + 0 < 20"},
      {"SELECT K, COUNT(*), SUM(V) FROM R WHERE V < 50 GROUP BY K",
       "SELECT K, COUNT(*), SUM(V) FROM R WHERE V + 0 < 50 GROUP BY K"},
      {"SELECT DISTINCT K FROM R WHERE V BETWEEN 5 AND 9", "SELECT DISTINCT K FROM R WHERE V + 0 BETWEEN 5 AND 9"},
      {"SELECT COUNT(*) FROM R WHERE V < 30", "SELECT COUNT(*) FROM R WHERE V + 0 < 30"},
  };
  const std::vector<const char*> changes = {
      "UPDATE R SET V = 1 WHERE Id BETWEEN 100 AND 140", "DELETE FROM R WHERE K = 3",
      "INSERT INTO R VALUES (901, 2, 0)", "UPDATE R SET V = NULL WHERE V < 5"};
  std::vector<std::unique_ptr<TQueryStatement>> prepared;
  for (const TResidualCase& c : cases) {
    Prepare(c.Flat);
    prepared.push_back(std::move(statement));
  }
  auto runAll = [&](const std::string& when) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].Flat) + " " + when);
      TDataCursor* result = nullptr;
      prepared[i]->Execute(result, 0, 0, nullptr, nullptr);
      const std::vector<std::string> rows = Rows(result);
      Prepare(cases[i].Evaluated);
      auto evaluated = std::move(statement);
      evaluated->Execute(result, 0, 0, nullptr, nullptr);
      EXPECT_EQ(rows, Rows(result));
    }
  };
  runAll("at first");
  for (const char* change : changes) {
    ASSERT_GT(RowsChangedElsewhere(change), 0) << change;
    runAll(std::string("after ") + change);
  }
}

// The progress of a run whose residual the cursor tests counts every record
// read, as a run that tests each row itself does: it rises and ends at 100.
TEST_F(PreparedRerun, AResidualTestedInTheCursorReportsItsProgress) {
  Run("CREATE TABLE R (Id INTEGER, V INTEGER)");
  for (int i = 1; i <= 600; ++i) Run("INSERT INTO R VALUES (" + std::to_string(i) + ", " + std::to_string(i % 50) + ")");
  session->SetProgressSteps(10);
  for (const char* sql : {"SELECT Id FROM R WHERE V < 2", "SELECT Id FROM R WHERE V + 0 < 2"}) {
    SCOPED_TRACE(sql);
    Prepare(sql);
    std::vector<uint16_t> seen;
    statement->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t&) { seen.push_back(percent); });
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Rows(result).size(), 24u);
    ASSERT_GE(seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
  }
}


// One prepared point SELECT run again and again keeps its result table
// from run to run (emptied, a row or none put back): every run must give
// what the same text prepared afresh gives, and what the condition read
// record by record gives, whatever the run before it found and whatever
// this program or another one changed in between. The rows have NULL
// columns, a memo and a BLOB.
TEST_F(PreparedRerun, APointSelectRunAgainGivesWhatAFreshOneGives) {
  Run("CREATE TABLE P (Id INTEGER, Name CHAR(20), Amount FLOAT, Notes MEMO, Photo BLOB, PRIMARY KEY (Id))");
  Run("CREATE TABLE Q (Id INTEGER, Name CHAR(20), Amount FLOAT, PRIMARY KEY (Id))");
  for (int64_t id = 1; id <= 30; ++id) {
    sqlrun::TRow row = {{"Id", id}};
    if (id % 3 != 0) row.push_back({"Name", "name " + std::to_string(id)});
    if (id % 4 != 0) row.push_back({"Amount", double(id) * 1.5});
    if (id % 5 == 0) row.push_back({"Notes", std::string("note ") + std::to_string(id)});
    if (id % 2 == 0) row.push_back({"Photo", std::string(size_t(100 + id), char('a' + id % 26))});
    Insert("P", row);
    Run("INSERT INTO Q VALUES (" + std::to_string(id) + ", " + (id % 3 ? "'q " + std::to_string(id) + "'" : "NULL") +
        ", " + (id % 4 ? std::to_string(id) + ".25" : "NULL") + ")");
  }
  struct TStep {
    const char* What;
    const char* Change;  // "" for none
    bool Elsewhere;      // run by another program
    std::vector<int32_t> Keys;
  };
  const std::vector<TStep> steps = {
      {"hits and misses in turn", "", false, {4, 5, 0, 31, 6, 6, 12, 30, 1, -7, 15, 2}},
      {"a row deleted", "DELETE FROM # WHERE Id = 6", false, {6, 5, 6, 7, 6}},
      {"the row added again", "INSERT INTO # (Id, Name) VALUES (6, 'six again')", false, {6, 6, 7, 6}},
      {"a row changed to NULLs", "UPDATE # SET Name = NULL, Amount = NULL WHERE Id = 10", false, {10, 9, 10}},
      {"a row changed elsewhere", "UPDATE # SET Name = 'other', Amount = 2.5 WHERE Id = 12", true, {12, 11, 12, 12}},
      {"a row deleted elsewhere", "DELETE FROM # WHERE Id = 12", true, {12, 13, 12}},
      {"the row added again elsewhere", "INSERT INTO # (Id, Name) VALUES (12, 'back')", true, {12, 14, 12}},
      {"a row added past the last elsewhere", "INSERT INTO # (Id, Amount) VALUES (31, 7.5)", true, {31, 30, 31}},
  };
  for (const char* table : {"P", "Q"}) {
    const std::string sql = std::string("SELECT * FROM ") + table + " WHERE Id = ?";
    const std::string scan = std::string("SELECT * FROM ") + table + " WHERE Id + 0 = ?";
    Prepare(sql);
    auto prepared = std::move(statement);
    for (const TStep& step : steps) {
      std::string change = step.Change;
      if (const size_t at = change.find('#'); at != std::string::npos) change.replace(at, 1, table);
      SCOPED_TRACE(std::string(table) + ": " + step.What);
      if (!change.empty()) {
        if (step.Elsewhere) ASSERT_EQ(RowsChangedElsewhere(change), 1);
        else Run(change);
      }
      for (const int32_t key : step.Keys) {
        SCOPED_TRACE(key);
        const std::vector<std::string> rows = RunWith(*prepared, key);
        EXPECT_LE(rows.size(), 1u);
        EXPECT_EQ(rows, Fresh(sql, key));
        EXPECT_EQ(rows, Fresh(scan, key));
      }
    }
  }
}

// A directory keeps the table object of its last close for its next open
// (memory only: the files are closed, the locks let go). Statements
// prepared for each run, over tables of other layouts, with BLOBs, files
// made read-only and writable again, leave the same rows and the same file
// bytes whether the objects are kept or each made anew.
TEST_F(PreparedRerun, KeptTableObjectsLeaveTheRowsAndFilesOfNewOnes) {
  const std::string path = folder.path().string();
  const std::vector<std::string> statements = {
      "CREATE TABLE W (Id INTEGER, Name CHAR(12), Notes MEMO, PRIMARY KEY (Id))",
      "CREATE TABLE X (Id INTEGER, K INTEGER, PRIMARY KEY (Id))",
      "CREATE INDEX ByK ON X (K)",
      "INSERT INTO W VALUES (1, 'one', 'first note')",
      "INSERT INTO X VALUES (1, 5)",
      "INSERT INTO W VALUES (2, 'two', 'second note, somewhat longer than the first one')",
      "SELECT * FROM W WHERE Id = 2",
      "INSERT INTO X VALUES (2, 4)",
      "SELECT * FROM X WHERE K = 4",
      "UPDATE W SET Notes = 'changed' WHERE Id = 1",
      "read-only X",
      "SELECT * FROM X WHERE Id = 1",
      "SELECT COUNT(*) FROM W",
      "writable X",
      "INSERT INTO X VALUES (3, 4)",
      "DELETE FROM W WHERE Id = 2",
      "SELECT * FROM W WHERE Id + 0 > 0",
      "ALTER TABLE X ADD V INTEGER",
      "UPDATE X SET V = 9 WHERE K = 4",
      "SELECT * FROM X WHERE Id = 3",
      "INSERT INTO W VALUES (3, 'three', NULL)",
      "SELECT W.Id, X.K FROM W, X WHERE W.Id = X.Id",
  };
  auto runAll = [&](const std::string& sub, bool keep) {
    std::filesystem::create_directories(path + "/" + sub);
    TDataDirectory::SetKeepClosedTable(keep);
    TDataDirectory* d = session->OpenDataDir(sub, path + "/" + sub, false);
    std::vector<std::string> seen;
    for (const std::string& text : statements) {
      if (text.rfind("read-only ", 0) == 0 || text.rfind("writable ", 0) == 0) {
        const bool writable = text[0] == 'w';
        for (auto ext : {".DAT", ".IDX"})
          std::filesystem::permissions(path + "/" + sub + "/" + text.substr(text.find(' ') + 1) + ext,
                                       std::filesystem::perms::owner_write,
                                       writable ? std::filesystem::perm_options::add
                                                : std::filesystem::perm_options::remove);
        continue;
      }
      TQueryStatement s(d);
      s.Prepare(text);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      seen.push_back(text);
      for (const std::string& row : Rows(result)) seen.push_back("  " + row);
    }
    if (keep) EXPECT_TRUE(d->HasKeptTable());
    else EXPECT_FALSE(d->HasKeptTable());
    session->CloseDataDir(d, false);
    TDataDirectory::SetKeepClosedTable(true);
    return seen;
  };
  // Both runs in the same folder (its path goes into the files), the
  // first one's files moved aside.
  const std::vector<std::string> kept = runAll("run", true);
  std::filesystem::rename(path + "/run", path + "/kept");
  const std::vector<std::string> made = runAll("run", false);
  std::filesystem::rename(path + "/run", path + "/made");
  EXPECT_EQ(kept, made);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path + "/kept"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_GE(names.size(), 5u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(path + "/made/" + name));
    // A data file's header carries the time of its last write.
    auto bytes = [&](const std::string& file) {
      std::string text = ReadFileText(file);
      const std::string ext = std::filesystem::path(name).extension().string();
      if ((ext == ".DAT" || ext == ".DBK") && text.size() >= TDataHeader::Size) {
        TDataHeader header;
        std::memcpy(header.Data(), text.data(), TDataHeader::Size);
        header.SetLastWriteTime(0);
        std::memcpy(text.data(), header.Data(), TDataHeader::Size);
      }
      return text;
    };
    EXPECT_TRUE(bytes(path + "/kept/" + name) == bytes(path + "/made/" + name));
  }
}

// A statement prepared for each run closes its table at its end; the
// table's descriptors are then parked, holding no lock, for the next open
// of the same files. What happens to the table between two such
// statements, here or in another program, must show in the second one's
// rows exactly as when every close closes.
struct TParkedCase {
  const char* What;
  std::function<void()> Between;
  std::vector<std::string> Second;  // the rows of the run after it
};

// How a table file's close ends: its descriptor parked, parked with a
// mapping of the file that its reads made (the first read again maps it),
// or closed.
enum class TCloseMode { Parked, ParkedMapped, Closed };
constexpr TCloseMode kCloseModes[] = {TCloseMode::Parked, TCloseMode::ParkedMapped, TCloseMode::Closed};

const char* CloseModeName(TCloseMode mode) {
  switch (mode) {
    case TCloseMode::Parked: return "descriptors parked";
    case TCloseMode::ParkedMapped: return "descriptors parked with their mappings";
    case TCloseMode::Closed: return "every close closes";
  }
  return "";
}

void SetCloseMode(TCloseMode mode) {
  SetParkingSharedFiles(mode != TCloseMode::Closed);
  TMappedReads::SetRepeatsBeforeMapping(mode == TCloseMode::ParkedMapped ? 0 : 256);
}

// The default mode back however a test ends, so that no other test runs in
// another.
struct TCloseModeReset {
  ~TCloseModeReset() { SetCloseMode(TCloseMode::Parked); }
};

TEST_F(PreparedRerun, StatementsPreparedEachRunSeeTheTableAsItIsNow) {
  const std::string path = folder.path().string();
  const std::string side = path + "/side";
  std::filesystem::create_directories(side);
  const std::string query = "SELECT * FROM P WHERE Id = 2 OR Id = 5";
  auto makeTable = [&](int value) {
    Run("CREATE TABLE P (Id INTEGER, V INTEGER, PRIMARY KEY (Id))");
    for (int i = 1; i <= 6; ++i)
      Run("INSERT INTO P VALUES (" + std::to_string(i) + ", " + std::to_string(value + i) + ")");
  };
  // Another program's work on the table's files; its exit code, 0 when done.
  auto elsewhere = [&](const std::function<int()>& work) {
    TForkedChild child([&](TForkedChild&) { return work(); });
    EXPECT_EQ(child.Join(), 0);
  };
  // A program that puts back the table's files as the side folder keeps
  // them: new files under the old names, as a restore writes them.
  auto restore = [&] {
    elsewhere([&] {
      for (const char* ext : {".DAT", ".IDX"}) {
        std::filesystem::copy_file(side + "/P" + ext, path + "/P.new");
        std::filesystem::rename(path + "/P.new", path + "/P" + ext);
      }
      return 0;
    });
  };
  const std::vector<TParkedCase> cases = {
      {"nothing", [] {}, {"2|1102"}},
      {"rows changed by another program", [&] { EXPECT_EQ(RowsChangedElsewhere("UPDATE P SET V = V * 10"), 5); },
       {"2|11020"}},
      {"rows deleted by another program", [&] { EXPECT_EQ(RowsChangedElsewhere("DELETE FROM P WHERE Id < 4"), 3); },
       {}},
      {"rows changed here", [&] { Run("UPDATE P SET V = 0 WHERE Id = 2"); }, {"2|0"}},
      {"dropped and made again here",
       [&] {
         Run("DROP TABLE P");
         makeTable(500);
       },
       {"2|502", "5|505"}},
      {"dropped by another program", [&] { EXPECT_EQ(RowsChangedElsewhere("DROP TABLE P"), 0); },
       {"error " + std::to_string(ZEFTAR_OSENOENT)}},
      {"restored from a copy by another program", [&] { restore(); }, {"2|102", "5|105"}},
      {"opened alone by another program", [&] {
         elsewhere([&] {
           // Refused while any open of this process holds a file.
           const int data = OpenSharedFile(path + "/P.DAT", true, true);
           const int index = OpenSharedFile(path + "/P.IDX", true, true);
           return (data >= 0 ? 0 : 1) | (index >= 0 ? 0 : 2);
         });
       },
       {"2|1102"}},
  };
  // The rows of the query prepared now, or the error it raised.
  auto rowsNow = [&] {
    try {
      Prepare(query);
      auto fresh = std::move(statement);
      TDataCursor* result = nullptr;
      fresh->Execute(result, 0, 0, nullptr, nullptr);
      return Rows(result);
    } catch (const EZEFTAREngineError& e) {
      return std::vector<std::string>{"error " + std::to_string(e.ErrorCode())};
    }
  };
  const TCloseModeReset reset;
  for (const TParkedCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> seen[std::size(kCloseModes)];
    for (const TCloseMode mode : kCloseModes) {
      SCOPED_TRACE(CloseModeName(mode));
      SetCloseMode(mode);
      const bool parking = mode != TCloseMode::Closed;
      makeTable(100);
      for (const char* ext : {".DAT", ".IDX"}) {
        std::filesystem::remove(side + "/P" + ext);
        std::filesystem::copy_file(path + "/P" + ext, side + "/P" + ext);
      }
      // The copy differs from what the table holds at the first run.
      Run("UPDATE P SET V = V + 1000 WHERE Id = 2");
      Run("DELETE FROM P WHERE Id = 5");
      EXPECT_EQ(rowsNow(), std::vector<std::string>{"2|1102"});
      if (parking) EXPECT_GE(ParkedSharedFileCount(), 2u);
      else EXPECT_EQ(ParkedSharedFileCount(), 0u);
      c.Between();
      seen[size_t(mode)] = rowsNow();
      try {
        Run("DROP TABLE P");
      } catch (const EZEFTAREngineError&) {
      }
    }
    for (const TCloseMode mode : kCloseModes) EXPECT_EQ(seen[size_t(mode)], c.Second) << CloseModeName(mode);
  }
}

// Another table's bytes copied over a closed table's files in place (the
// same device and inode, as a copy onto an existing file writes them),
// where that other table went through as many writes: both files' change
// counters stand where they stood, and the rows and the key pages are not
// the ones the last statement read. The next statement reads what the
// files now hold: the name's identity and the change counters together do
// not tell that nothing changed, so nothing read before a close may be
// served after the next open on their word alone.
TEST_F(PreparedRerun, AStatementPreparedForEachRunSeesFilesRewrittenInPlaceWithTheSameCounters) {
  const std::string path = folder.path().string();
  const std::string side = path + "/side";
  std::filesystem::create_directories(side);
  const std::string query = "SELECT * FROM P WHERE Id = 2 OR Id = 5";
  // The same statements, so the same number of writes to each file; the
  // rows go in ascending or descending key order with other values, so
  // records and key pages differ.
  auto makeTable = [&](int value, bool descending) {
    Run("CREATE TABLE P (Id INTEGER, V INTEGER, PRIMARY KEY (Id))");
    for (int n = 1; n <= 300; ++n) {
      const int i = descending ? 301 - n : n;
      Run("INSERT INTO P VALUES (" + std::to_string(i) + ", " + std::to_string(value + i) + ")");
    }
    Run("UPDATE P SET V = V + 1000 WHERE Id = 2");
    Run("DELETE FROM P WHERE Id = 5");
  };
  auto counter = [](const std::string& file) {
    const std::string bytes = ReadFileText(file);
    uint32_t count = 0;
    if (bytes.size() >= 4) std::memcpy(&count, bytes.data(), 4);
    return count;
  };
  auto rowsNow = [&] {
    Prepare(query);
    auto fresh = std::move(statement);
    TDataCursor* result = nullptr;
    fresh->Execute(result, 0, 0, nullptr, nullptr);
    return Rows(result);
  };
  const TCloseModeReset reset;
  for (const TCloseMode mode : kCloseModes) {
    SCOPED_TRACE(CloseModeName(mode));
    SetCloseMode(mode);
    makeTable(300, true);
    for (const char* ext : {".DAT", ".IDX"}) {
      std::filesystem::remove(side + "/P" + ext);
      std::filesystem::copy_file(path + "/P" + ext, side + "/P" + ext);
    }
    Run("DROP TABLE P");
    makeTable(100, false);
    for (const char* ext : {".DAT", ".IDX"}) {
      SCOPED_TRACE(ext);
      ASSERT_EQ(counter(path + "/P" + ext), counter(side + "/P" + ext));
      ASSERT_NE(ReadFileText(path + "/P" + ext), ReadFileText(side + "/P" + ext));
    }
    EXPECT_EQ(rowsNow(), std::vector<std::string>{"2|1102"});
    auto identity = [&](const char* ext) {
      struct stat st {};
      EXPECT_EQ(::stat((path + "/P" + ext).c_str(), &st), 0);
      return std::pair(st.st_dev, st.st_ino);
    };
    const auto dataFile = identity(".DAT"), indexFile = identity(".IDX");
    TForkedChild child([&](TForkedChild&) {
      for (const char* ext : {".DAT", ".IDX"}) WriteFileText(path + "/P" + ext, ReadFileText(side + "/P" + ext));
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
    // Written through the names onto the same files, not new ones.
    EXPECT_EQ(identity(".DAT"), dataFile);
    EXPECT_EQ(identity(".IDX"), indexFile);
    EXPECT_EQ(rowsNow(), std::vector<std::string>{"2|1302"});
    EXPECT_EQ(Fresh("SELECT COUNT(*) FROM P WHERE Id + 0 > 0", std::nullopt), std::vector<std::string>{"299"});
    Run("DROP TABLE P");
  }
}

// A statement's first open of a shared table reads the headers under the
// read lock its header check takes and hands that lock on to the check;
// switched off, the headers come as each file opens and the check's lock
// reads the change counters. Between two statements another program
// changes the table (rows, a column, an index, a BLOB, the index file
// lost, a header damaged); either way the second statement sees what it
// left or reports the damage, and while a prepared statement keeps the
// table open the other program still writes: the open's lock is let go
// with its end.
TEST_F(PreparedRerun, AFirstOpenReadsTheHeadersUnderItsChecksLock) {
  const std::string path = folder.path().string();
  std::filesystem::create_directories(path + "/child");
  enum class TFileDone { Nothing, IndexLost, IndexHeaderWiped, DataHeaderWiped };
  struct Case {
    const char* name;
    const char* table;
    std::vector<std::string> made;     // here, before the first statement
    std::vector<std::string> changes;  // by the other program
    TFileDone file;                    // then by the other program
    std::vector<std::string> rows;     // of the query after it, or its error
  };
  const std::vector<std::string> plain = {"CREATE TABLE R (Id INTEGER, V INTEGER, PRIMARY KEY (Id))",
                                          "INSERT INTO R VALUES (1, 10)", "INSERT INTO R VALUES (2, 20)"};
  const Case cases[] = {
      {"a row changed", "R", plain, {"UPDATE R SET V = 21 WHERE Id = 2"}, TFileDone::Nothing, {"1|10", "2|21"}},
      {"rows added", "R", plain, {"INSERT INTO R VALUES (3, 30)", "INSERT INTO R VALUES (4, 40)"},
       TFileDone::Nothing, {"1|10", "2|20", "3|30", "4|40"}},
      {"a column added", "R", plain, {"ALTER TABLE R ADD W INTEGER", "UPDATE R SET W = 5 WHERE Id = 1"},
       TFileDone::Nothing, {"1|10|5", "2|20|NULL"}},
      {"an index added", "R", plain, {"CREATE INDEX ByV ON R (V)", "DELETE FROM R WHERE V = 10"}, TFileDone::Nothing,
       {"2|20"}},
      {"emptied", "R", plain, {"DELETE FROM R"}, TFileDone::Nothing, {}},
      {"a BLOB changed", "M",
       {"CREATE TABLE M (Id INTEGER, Notes MEMO, PRIMARY KEY (Id))", "INSERT INTO M VALUES (1, 'one')",
        "INSERT INTO M VALUES (2, 'two')"},
       {"UPDATE M SET Notes = 'deux' WHERE Id = 2", "INSERT INTO M VALUES (3, 'trois')"}, TFileDone::Nothing,
       {"1|one", "2|deux", "3|trois"}},
      {"the index file lost", "R", plain, {"UPDATE R SET V = 11 WHERE Id = 1"}, TFileDone::IndexLost,
       {"1|11", "2|20"}},
      {"the index header wiped", "R", plain, {}, TFileDone::IndexHeaderWiped,
       {"error " + std::to_string(ZEFTAR_OLDVERSION)}},
      {"the data header wiped", "R", plain, {}, TFileDone::DataHeaderWiped,
       {"error " + std::to_string(ZEFTAR_OLDVERSION)}},
  };
  auto elsewhere = [&](const std::vector<std::string>& changes, TFileDone file, const std::string& table) {
    TForkedChild child([&](TForkedChild&) {
      int affected = 0;
      {
        TDataSession session(false);
        session.SetPrivateDir(path + "/child");
        TDataDirectory* other = session.OpenDataDir("Other", path, false);
        for (const std::string& change : changes) {
          TQueryStatement s(other);
          s.Prepare(change);
          TDataCursor* result = nullptr;
          s.Execute(result, 0, 0, nullptr, nullptr);
          affected += int(s.RowsAffected);
        }
      }
      const std::string stem = path + "/" + table;
      if (file == TFileDone::IndexLost) std::filesystem::remove(stem + ".IDX");
      if (file == TFileDone::IndexHeaderWiped || file == TFileDone::DataHeaderWiped) {
        const std::string name = stem + (file == TFileDone::IndexHeaderWiped ? ".IDX" : ".DAT");
        std::string bytes = ReadFileText(name);
        std::fill(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64), '\0');
        WriteFileText(name, bytes);
      }
      return std::min(affected, 255);
    });
    return child.Join();
  };
  auto rowsNow = [&](const std::string& query) {
    try {
      return Fresh(query, std::nullopt);
    } catch (const EZEFTAREngineError& e) {
      return std::vector<std::string>{"error " + std::to_string(e.ErrorCode())};
    }
  };
  // Whatever stops the test, the tests after it open as the engine does.
  struct TSwitchBack {
    ~TSwitchBack() { TDataTable::ReadHeadersUnderReadLock(true); }
  } switchBack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = std::string("SELECT * FROM ") + c.table + " ORDER BY Id";
    for (const bool underLock : {true, false}) {
      SCOPED_TRACE(underLock ? "under the lock" : "as the files open");
      TDataTable::ReadHeadersUnderReadLock(underLock);
      for (const std::string& sql : c.made) Run(sql);
      statement.reset();
      EXPECT_FALSE(rowsNow(query).empty());
      elsewhere(c.changes, c.file, c.table);
      EXPECT_EQ(rowsNow(query), c.rows);
      const bool damaged = c.file == TFileDone::IndexHeaderWiped || c.file == TFileDone::DataHeaderWiped;
      if (!damaged) {
        // Prepared, the statement holds the table open: another program's
        // write must not wait for a lock the open kept.
        Prepare(std::string("SELECT * FROM ") + c.table + " WHERE Id = 7");
        auto open = std::move(statement);
        EXPECT_EQ(elsewhere({std::string("INSERT INTO ") + c.table + " (Id) VALUES (7)"}, TFileDone::Nothing, c.table),
                  1);
        EXPECT_EQ(RunWith(*open, std::nullopt).size(), 1u);
      }
      statement.reset();
      for (const char* ext : {TableFileExt::Data, TableFileExt::Index, TableFileExt::Blob})
        std::filesystem::remove(path + "/" + c.table + ext);
    }
  }
}

// A data-change statement run again with other values changes what a
// statement prepared for each run would: an INSERT ... VALUES run leaves
// its sources as it found them and skips their reset on the next run,
// which every other kind of change, and each run of its WHERE, still needs.
TEST_F(PreparedRerun, AChangeRunAgainChangesWhatAFreshOneWould) {
  const std::vector<std::string> changes = {
      "INSERT INTO U VALUES (?, 5)",
      "INSERT INTO U SELECT Id, K FROM T WHERE V < ?",
      "UPDATE T SET V = V + 1 WHERE K = ?",
      "UPDATE T SET K = 9 WHERE Id = ?",
      "DELETE FROM T WHERE V > ?",
      "DELETE FROM U WHERE K = ?",
  };
  const std::vector<int32_t> values = {3, 50, 1, 3, 70, 0};
  const auto tables = [this] {
    std::vector<std::string> rows = Rows(Run("SELECT * FROM T ORDER BY Id"));
    for (const std::string& row : Rows(Run("SELECT * FROM U ORDER BY Id, K"))) rows.push_back("U " + row);
    statement.reset();
    return rows;
  };
  for (const std::string& sql : changes) {
    SCOPED_TRACE(sql);
    std::vector<std::string> prepared, fresh;
    for (bool again : {true, false}) {
      {
        std::unique_ptr<TQueryStatement> kept;
        for (int32_t value : values) {
          if (!again || !kept) {
            Prepare(sql);
            kept = std::move(statement);
          }
          RunWith(*kept, value);
        }
      }
      (again ? prepared : fresh) = tables();
      Run("DROP TABLE T");
      Run("DROP TABLE U");
      statement.reset();
      MakeTables();
    }
    EXPECT_EQ(prepared, fresh);
  }
}


// A prepared INSERT bound anew each row writes what a statement prepared
// for each row writes: the same rows and the same file bytes, whatever
// each row's descriptors say (another type or size for the same column, no
// value, a text longer than its column, another offset in the record).
TEST_F(PreparedRerun, ABoundInsertRunAgainWritesWhatAFreshOneWrites) {
  struct TBound {
    uint8_t type;
    std::string bytes;  // the value's bytes; empty with null
    bool null;
  };
  const auto integer = [](int32_t v) {
    return TBound{DataType::Integer, std::string(reinterpret_cast<char*>(&v), 4), false};
  };
  const auto large = [](int64_t v) {
    return TBound{DataType::LargeInt, std::string(reinterpret_cast<char*>(&v), 8), false};
  };
  const auto text = [](const std::string& v) { return TBound{DataType::String, v + std::string(1, '\0'), false}; };
  const auto none = [](uint8_t type, size_t size) { return TBound{type, std::string(size, '\0'), true}; };
  struct TRowCase {
    const char* what;
    std::vector<TBound> values;  // Id, N, S
    bool refused = false;        // a type the column does not take
  };
  const std::vector<TRowCase> rows = {
      {"all three", {integer(1), large(5000000000LL), text("abc")}},
      {"an integer into the large column", {integer(2), integer(-7), text("abcdef")}},
      {"a text longer than its column", {integer(3), large(9), text("abcdefghijk")}},
      {"no large value", {integer(4), none(DataType::LargeInt, 8), text("x")}},
      {"no text", {integer(5), large(-1), none(DataType::String, 7)}},
      {"an empty text", {integer(6), large(0), text("")}},
      {"a time stamp into the large column",
       {integer(7), TBound{DataType::TimeStamp, large(86400000).bytes, false}, text("ts")},
       true},
      {"a large key", {large(8), large(8), text("eight")}},
  };
  const std::string path = folder.path().string();
  const std::string sql = "INSERT INTO B VALUES (?, ?, ?)";
  auto runAll = [&](bool kept) {
    std::filesystem::create_directories(path + "/run");
    TDataDirectory* d = session->OpenDataDir("Run", path + "/run", false);
    {
      TQueryStatement create(d);
      create.Prepare("CREATE TABLE B (Id INTEGER, N LARGEINT, S CHAR(6), PRIMARY KEY (Id))");
      TDataCursor* none = nullptr;
      create.Execute(none, 0, 0, nullptr, nullptr);
    }
    std::vector<std::string> seen;
    std::unique_ptr<TQueryStatement> s;
    for (const TRowCase& row : rows) {
      if (!kept || !s) {
        s = std::make_unique<TQueryStatement>(d);
        s->Prepare(sql);
      }
      // Each row's values at offsets of their own: a leading byte moves them.
      std::vector<TFieldDescriptor> descriptors(row.values.size());
      std::vector<const TFieldDescriptor*> pointers;
      std::vector<uint8_t> record(1 + seen.size() % 3, 0xEE);
      for (size_t i = 0; i < row.values.size(); ++i) {
        const TBound& b = row.values[i];
        descriptors[i].SetDataType(b.type);
        descriptors[i].SetPhysicalSize(uint8_t(b.bytes.size()));
        descriptors[i].SetRecordOffset(uint16_t(record.size()));
        record.push_back(b.null ? 0 : 1);
        record.insert(record.end(), b.bytes.begin(), b.bytes.end());
        pointers.push_back(&descriptors[i]);
      }
      TDataCursor* result = nullptr;
      try {
        s->Execute(result, uint16_t(pointers.size()), 0, record.data(), pointers.data());
        EXPECT_FALSE(row.refused) << row.what;
        seen.push_back(std::string(row.what) + ": " + std::to_string(s->RowsAffected));
      } catch (const EZEFTAREngineError& e) {
        EXPECT_TRUE(row.refused) << row.what;
        seen.push_back(std::string(row.what) + ": error " + std::to_string(e.ErrorCode()));
      }
    }
    s.reset();
    {
      TQueryStatement select(d);
      select.Prepare("SELECT * FROM B ORDER BY Id");
      TDataCursor* result = nullptr;
      select.Execute(result, 0, 0, nullptr, nullptr);
      for (const std::string& row : Rows(result)) seen.push_back("  " + row);
    }
    session->CloseDataDir(d, false);
    std::filesystem::rename(path + "/run", path + (kept ? "/kept" : "/made"));
    return seen;
  };
  const std::vector<std::string> kept = runAll(true);
  const std::vector<std::string> made = runAll(false);
  EXPECT_EQ(kept, made);
  // Each row's outcome, then the rows written.
  ASSERT_EQ(kept.size(), rows.size() + rows.size() - 1);
  for (const char* ext : {".DAT", ".IDX"}) {
    SCOPED_TRACE(ext);
    // A data file's header carries the time of its last write.
    auto bytes = [&](const std::string& file) {
      std::string text = ReadFileText(file);
      if (std::string(ext) == ".DAT" && text.size() >= TDataHeader::Size) {
        TDataHeader header;
        std::memcpy(header.Data(), text.data(), TDataHeader::Size);
        header.SetLastWriteTime(0);
        std::memcpy(text.data(), header.Data(), TDataHeader::Size);
      }
      return text;
    };
    const std::string a = bytes(path + "/kept/B" + ext), b = bytes(path + "/made/B" + ext);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
  }
}

// A "*" over one table binds each of its columns as it expands them, where
// the name finds the field itself. Every step compares a "*" with its
// columns written out (with the names the "*" gives them), each prepared
// afresh after another program changed the table, so that "*" expands to
// other columns: the rows, the result's descriptors (a result table's and
// a live result's), each column's source and type, and the fields noted as
// named on each source table.
TEST_F(PreparedRerun, AStarGivesWhatItsColumnsWrittenOutGive) {
  struct TShape {
    std::vector<std::string> rows;
    std::vector<std::string> columns;  // each result column's source, field and types
    std::vector<std::string> descriptors;  // the result's own, byte for byte
    std::vector<std::string> named;  // the fields noted as named on each source ("t.*" notes all of them too)
  };
  auto shapeOf = [&](const std::string& sql, bool live) {
    TShape shape;
    TDataCursor* result = Run(sql, live);
    shape.rows = Rows(result);
    TDataQuery& q = *statement->MasterQuery;
    for (auto& f : q.ResultFields)
      shape.columns.push_back(f->Alias + " " + (f->Source ? f->Source->CorrelationName : "-") + "." +
                              std::to_string(f->FieldNumber) + " " + std::to_string(f->SourceType) + "/" +
                              std::to_string(f->SourceSize) + " " + std::to_string(f->DataType) + "/" +
                              std::to_string(f->Size) + " " + f->ColumnName + " " +
                              std::to_string(f->Expression ? f->Expression->FieldNumber : 0));
    for (uint16_t n = 1; result && n <= result->FieldCount(); ++n)
      shape.descriptors.emplace_back(reinterpret_cast<const char*>(result->Field(n).Data()), TFieldDescriptor::Size);
    for (auto& source : q.SourceTables)
      shape.named.push_back(std::to_string(source->NamedFieldBits));
    return shape;
  };
  struct TStep {
    const char* What;
    std::vector<std::string> Elsewhere;  // run by another program first
    const char* Star;
    const char* Written;
  };
  const std::vector<TStep> steps = {
      {"as made", {}, "SELECT * FROM T WHERE Id = 9", "SELECT Id, K, V FROM T WHERE Id = 9"},
      {"columns beside it", {}, "SELECT V, *, Id FROM T WHERE K = 3",
       "SELECT V, Id AS Id_1, K, V AS V_1, Id FROM T WHERE K = 3"},
      {"a correlation name", {}, "SELECT x.* FROM T x WHERE x.Id > 37",
       "SELECT x.Id, x.K, x.V FROM T x WHERE x.Id > 37"},
      {"a column added", {"ALTER TABLE T ADD W CHAR(5) AT 2", "UPDATE T SET W = 'w' WHERE Id < 5"},
       "SELECT * FROM T WHERE Id < 7", "SELECT Id, W, K, V FROM T WHERE Id < 7"},
      {"a column dropped", {"ALTER TABLE T DROP K"}, "SELECT * FROM T WHERE V > 90",
       "SELECT Id, W, V FROM T WHERE V > 90"},
      {"made again with another layout",
       {"DROP TABLE T", "CREATE TABLE T (V CHAR(4), Id INTEGER, PRIMARY KEY (Id))", "INSERT INTO T VALUES ('two', 2)",
        "INSERT INTO T VALUES ('one', 1)"},
       "SELECT * FROM T WHERE Id = 2", "SELECT V, Id FROM T WHERE Id = 2"},
      {"over two tables", {}, "SELECT * FROM T, U WHERE T.Id = U.K",
       "SELECT T.V, T.Id, U.Id AS Id_1, U.K FROM T, U WHERE T.Id = U.K"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    statement.reset();  // a prepared statement keeps its tables open
    for (const std::string& change : step.Elsewhere) RowsChangedElsewhere(change);
    for (const bool live : {false, true}) {
      SCOPED_TRACE(live ? "live" : "a result table");
      const TShape star = shapeOf(step.Star, live);
      const TShape written = shapeOf(step.Written, live);
      EXPECT_FALSE(star.rows.empty());
      EXPECT_EQ(star.rows, written.rows);
      EXPECT_EQ(star.columns, written.columns);
      EXPECT_EQ(star.descriptors, written.descriptors);
      EXPECT_EQ(star.named, written.named);
    }
  }
}

// A key written into the text finds its record through the key's index:
// every key of a table whose indexes span several leaves (first and last
// entries of each leaf among them), keys between and beyond them, and the
// key under other shapes of WHERE, give the rows of the same condition read
// record by record.
TEST_F(PreparedRerun, KeysWrittenInTheTextGiveTheRowsOfAScan) {
  Run("CREATE TABLE L (Id INTEGER, S SMALLINT, B LARGEINT, V INTEGER, Name CHAR(8), PRIMARY KEY (Id))");
  Run("CREATE UNIQUE INDEX LS ON L (S)");
  Run("CREATE UNIQUE INDEX LB ON L (B)");
  constexpr int kRows = 1500;
  constexpr int64_t kBig = 5000000000;
  auto name = [](int i) { return i % 5 ? "n" + std::to_string(i) : std::string("NULL"); };
  auto v = [](int i) { return (i * 37) % 100; };
  // Even keys only: every odd key falls between two entries.
  for (int i = 1; i <= kRows; ++i)
    Run("INSERT INTO L VALUES (" + std::to_string(2 * i) + ", " + std::to_string(i) + ", " +
        std::to_string(kBig + i) + ", " + std::to_string(v(i)) + ", " +
        (i % 5 ? "'" + name(i) + "'" : "NULL") + ")");
  struct TShape {
    const char* Key;   // the WHERE with # for the key
    const char* Scan;  // the same condition no index serves
    bool ByRow;        // the key is the row's number (S, B) rather than its Id
    int64_t Offset;    // added to that to make the key written
    int Step;          // every so many keys
    bool VBelow50;     // the row must also have V < 50
  };
  const std::vector<TShape> shapes = {
      {"Id = #", "Id + 0 = #", false, 0, 1, false},
      {"# = Id", "0 + Id = #", false, 0, 13, false},
      {"Id = # AND V < 50", "Id + 0 = # AND V < 50", false, 0, 3, true},
      {"V < 50 AND Id = #", "V < 50 AND Id + 0 = #", false, 0, 11, true},
      {"S = #", "S + 0 = #", true, 0, 3, false},
      {"B = #", "B + 0 = #", true, kBig, 3, false},
      {"Id = #.0", "Id + 0 = #", false, 0, 17, false},
  };
  for (const TShape& shape : shapes) {
    const int64_t last = shape.ByRow ? kRows + 2 : 2 * kRows + 2;
    for (int64_t k = -1; k <= last; k += shape.Step) {
      auto text = [&](std::string where) {
        for (size_t at; (at = where.find('#')) != std::string::npos;)
          where.replace(at, 1, std::to_string(k + shape.Offset));
        return "SELECT * FROM L WHERE " + where;
      };
      SCOPED_TRACE(text(shape.Key));
      const int64_t i = shape.ByRow ? k : (k % 2 == 0 ? k / 2 : 0);
      std::vector<std::string> expected;
      if (i >= 1 && i <= kRows && (!shape.VBelow50 || v(int(i)) < 50))
        expected.push_back(std::to_string(2 * i) + "|" + std::to_string(i) + "|" + std::to_string(kBig + i) + "|" +
                           std::to_string(v(int(i))) + "|" + name(int(i)));
      EXPECT_EQ(Fresh(text(shape.Key), std::nullopt), expected);
      // The scan now and then, that the rows worked out above are its rows.
      if (k % 97 == 0 || k == last - 2) { EXPECT_EQ(Fresh(text(shape.Scan), std::nullopt), expected); }
    }
  }
}

// The result a run hands over stands before its first row, however far the
// caller walked the last run's result before it ran the statement again,
// and whatever changed in the table between the runs (here or in another
// program).
TEST_F(PreparedRerun, AResultWalkedPartlyIsHandedOverFromItsFirstRowAgain) {
  // The rows as the caller gets them: from where the run leaves the cursor.
  auto walk = [](TDataCursor* c, size_t most) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(c->RecordBufferSize(), 0);
    while (rows.size() < most && c->GetNextRecord(record.data()) == ZEFTAR_NONE) {
      std::string line;
      for (uint16_t n = 1; n <= c->FieldCount(); ++n) line += (n > 1 ? "|" : "") + Cell(*c, n, record.data());
      rows.push_back(line);
    }
    return rows;
  };
  struct TStep {
    const char* Change;  // "" for none
    bool Elsewhere;      // run by another program
    size_t Walked;       // rows the caller reads of this run's result
  };
  const std::vector<TStep> steps = {
      {"", false, 0},
      {"", false, 2},
      {"", false, 1000},
      {"DELETE FROM T WHERE Id = 7", false, 1},
      {"INSERT INTO T VALUES (7, 1, 5)", false, 3},
      {"UPDATE T SET V = 50 WHERE Id < 20", true, 2},
      {"DELETE FROM T WHERE Id = 13", true, 1},
  };
  for (const char* sql : {"SELECT Id, V FROM T WHERE K = 1", "SELECT Id, V FROM T WHERE Id = 7",
                          "SELECT Id, V FROM T WHERE Id = 7 AND V > 0", "SELECT Id, V FROM T WHERE V >= 50 ORDER BY V"}) {
    Prepare(sql);
    auto prepared = std::move(statement);
    for (const TStep& step : steps) {
      SCOPED_TRACE(std::string(sql) + " / " + step.Change + " / " + std::to_string(step.Walked));
      if (*step.Change) {
        if (step.Elsewhere) ASSERT_GE(RowsChangedElsewhere(step.Change), 0);
        else Run(step.Change);
      }
      TDataCursor* result = nullptr;
      prepared->Execute(result, 0, 0, nullptr, nullptr);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(walk(result, size_t(-1)), Fresh(sql, std::nullopt));
      // The caller stops partway (or at the end) before the next run.
      result->SetToBegin();
      walk(result, step.Walked);
    }
    prepared.reset();
    Run("DROP TABLE T");
    Run("DROP TABLE U");
    MakeTables();
  }
}

// A statement's select items, target columns and values wait for the next
// statement on a shelf of the thread once it is freed: whether it ran, or
// failed half-way through its parse or its preparation, every one of them
// comes back, and the statements after it give the rows their texts give.
TEST_F(PreparedRerun, AStatementFailingHalfWayGivesItsItemsBack) {
  using TItems = TRecycledBlocks<TResultField, kQueryItemsKept>;
  using TTargets = TRecycledBlocks<TUpdateField, kQueryItemsKept>;
  using TValues = TRecycledBlocks<TUpdateValue, kQueryItemsKept>;
  auto waiting = [] { return std::vector<size_t>{TItems::Waiting(), TTargets::Waiting(), TValues::Waiting()}; };
  // As many items of each kind as any failing statement below makes.
  Run("SELECT Id, K, V, Id + K FROM T WHERE Id = 1");
  Run("INSERT INTO U (Id, K) VALUES (200, 1)");
  statement.reset();
  const std::vector<size_t> warm = waiting();
  ASSERT_GE(warm[0], 4u);
  ASSERT_GE(warm[1], 2u);
  ASSERT_GE(warm[2], 2u);
  const char* const failing[] = {
      "SELECT Id, K, V, Id + K FROM T WHERE",       // the parse, after the items
      "SELECT Id, K, (V FROM T",                    // the parse, inside an item
      "SELECT Id, K, Nope, V FROM T",               // the select list bound
      "SELECT Id, COUNT(*) FROM T",                 // an aggregate beside a column
      "SELECT Id, V FROM T ORDER BY Nope",          // after the select list
      "INSERT INTO U (Id, K) VALUES (201)",         // more columns than values
      "INSERT INTO U (Id, Nope) VALUES (201, 2)",   // a column the table lacks
      "INSERT INTO U (Id, K) VALUES (201, 2",       // the parse, after the values
      "UPDATE T SET V = 1, Nope = 2 WHERE Id = 1",  // a target the table lacks
  };
  for (int round = 0; round < 3; ++round) {
    for (const char* sql : failing) {
      SCOPED_TRACE(std::string(sql) + " / round " + std::to_string(round));
      {
        TQueryStatement s(dir);
        EXPECT_THROW(s.Prepare(sql), EZEFTAREngineError);
      }
      EXPECT_EQ(waiting(), warm);
    }
    // The items taken again make the statements their texts say.
    EXPECT_EQ(Rows(Run("SELECT V, Id, K + 1 FROM T WHERE Id = 5")), std::vector<std::string>{"85|5|6"});
    EXPECT_EQ(Rows(Run("SELECT * FROM U WHERE Id = 104")), std::vector<std::string>{"104|0"});
    Run("UPDATE U SET K = " + std::to_string(round) + " WHERE Id = 200");
    EXPECT_EQ(Rows(Run("SELECT K, Id FROM U WHERE Id = 200")), std::vector<std::string>{std::to_string(round) + "|200"});
    statement.reset();
    EXPECT_EQ(waiting(), warm);
  }
}

}  // namespace

// Statements that read the table's field descriptors while they are
// prepared or run (columns named by an INSERT or UPDATE, a condition over
// two tables evaluated row by row) see the table as the last change left
// it, whether another program or another statement of this one changed it:
// a named INSERT writes the row its positional twin writes, a named UPDATE
// the row a positional INSERT of the same values writes, and a condition
// over both tables keeps the pairs of their plain cross product that pass
// it.
TEST_F(PreparedRerun, ColumnsNamedAfterARestructureAreTheTablesAsItIsNow) {
  struct TStep {
    const char* What;
    std::vector<std::string> Elsewhere;  // run by another program
    std::vector<std::string> Here;       // run by other statements of this program
    const char* Named;                   // an INSERT naming its columns, Id 500
    const char* Positional;              // the same row in the table's order, Id 501
    const char* Update;                  // changes row 500; the row then is Positional's with...
    const char* Updated;                 // ...this INSERT's values, Id 502
    const char* Column;                  // an INTEGER column of T for the condition
    int Sum;                             // T.Column + U.K = Sum
  };
  const std::vector<TStep> steps = {
      {"as made", {}, {}, "INSERT INTO T (v, ID, k) VALUES (71, 500, 2)", "INSERT INTO T VALUES (501, 2, 71)",
       "UPDATE T SET k = 3, V = 8 WHERE Id = 500", "INSERT INTO T VALUES (502, 3, 8)", "K", 5},
      {"a column added second by another program", {"ALTER TABLE T ADD W CHAR(5) AT 2"}, {},
       "INSERT INTO T (v, w, ID, k) VALUES (72, 'ab', 500, 3)", "INSERT INTO T VALUES (501, 'ab', 3, 72)",
       "UPDATE T SET W = 'zz', v = 9 WHERE Id = 500", "INSERT INTO T VALUES (502, 'zz', 3, 9)", "K", 4},
      {"a column made text here", {}, {"ALTER TABLE T REDEFINE V CHAR(4)"},
       "INSERT INTO T (V, k, id) VALUES ('x7', 4, 500)", "INSERT INTO T VALUES (501, NULL, 4, 'x7')",
       "UPDATE T SET v = 'q', K = 1 WHERE Id = 500", "INSERT INTO T VALUES (502, NULL, 1, 'q')", "K", 3},
      {"a column dropped here", {}, {"ALTER TABLE T DROP K"}, "INSERT INTO T (w, v, id) VALUES ('cd', 'y8', 500)",
       "INSERT INTO T VALUES (501, 'cd', 'y8')", "UPDATE T SET w = NULL WHERE Id = 500",
       "INSERT INTO T VALUES (502, NULL, 'y8')", "Id", 12},
      {"a column added first by another program", {"ALTER TABLE T ADD A INTEGER AT 1"}, {},
       "INSERT INTO T (ID, a, V) VALUES (500, 6, 'z')", "INSERT INTO T VALUES (6, 501, NULL, 'z')",
       "UPDATE T SET a = 7, W = 'e' WHERE Id = 500", "INSERT INTO T VALUES (7, 502, 'e', 'z')", "A", 9},
  };
  // The row of Id id with that Id taken out.
  auto rowWithoutId = [&](int id) {
    std::vector<std::string> rows = Rows(Run("SELECT * FROM T WHERE Id = " + std::to_string(id)));
    if (rows.size() != 1) return std::string("(" + std::to_string(rows.size()) + " rows)");
    const std::string key = std::to_string(id);
    const size_t at = rows[0].find(key);
    return at == std::string::npos ? rows[0] : rows[0].erase(at, key.size());
  };
  auto number = [](const std::string& cell) { return cell == "NULL" ? std::optional<int>() : std::stoi(cell); };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    statement.reset();  // a prepared statement keeps its tables open
    for (const std::string& change : step.Elsewhere) RowsChangedElsewhere(change);
    for (const std::string& change : step.Here) Run(change);
    Run("DELETE FROM T WHERE Id >= 500");
    Run(step.Named);
    Run(step.Positional);
    EXPECT_EQ(rowWithoutId(500), rowWithoutId(501));
    Run(step.Update);
    EXPECT_EQ(statement->RowsAffected, 1);
    Run(step.Updated);
    EXPECT_EQ(rowWithoutId(500), rowWithoutId(502));

    const std::string column = step.Column, sum = std::to_string(step.Sum);
    std::vector<std::string> wanted;
    for (const std::string& row :
         Rows(Run("SELECT T.Id, U.Id, T." + column + ", U.K FROM T, U"))) {
      std::vector<std::string> cells;
      for (size_t from = 0, bar; from <= row.size(); from = bar + 1) {
        bar = std::min(row.find('|', from), row.size());
        cells.push_back(row.substr(from, bar - from));
      }
      ASSERT_EQ(cells.size(), 4u) << row;
      const std::optional<int> mine = number(cells[2]), theirs = number(cells[3]);
      if (mine && theirs && *mine + *theirs == step.Sum) wanted.push_back(cells[0] + "|" + cells[1]);
    }
    std::vector<std::string> got = Rows(Run("SELECT T.Id, U.Id FROM T, U WHERE T." + column + " + U.K = " + sum));
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    EXPECT_FALSE(wanted.empty());
    EXPECT_EQ(got, wanted);
  }
}
