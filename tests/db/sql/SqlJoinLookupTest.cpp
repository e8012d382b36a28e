// Joins on one equality of two columns find their target rows by key once
// the join steps for several source rows. Random tables (duplicate keys,
// NULL keys, slots reused after deletes, so that record order and insertion
// order part) are joined both ways: by the plain equality, which takes the
// keys, and by the same equality written with "+ 0" on the source side,
// which keeps the per-row filter. Both must give the same rows in the same
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/engine/DataSession.h"
#include "db/sql/SourceTable.h"
#include "db/storage/DataFile.h"
#include "tests/db/sql/SqlRunSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

class JoinLookup : public sqlrun::TSqlRunFixture {
 protected:
  // Rows of (Id, K, D, T, S, B) with K drawn from few values and NULLs.
  void Fill(const std::string& table, int rows, int keys, std::mt19937& random) {
    // One of range + 1 draws is NULL; the others are made text by form.
    auto value = [&](int range, const char* before, const char* after) -> std::string {
      const int v = int(random() % unsigned(range + 1));
      return v == range ? "NULL" : before + std::to_string(v + 1) + after;
    };
    for (int i = 1; i <= rows; ++i) {
      Run("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", " + value(keys, "", "") + ", " +
          value(keys, "'2026-01-0", "'") + ", " + value(keys, "", "") + ", " + value(keys, "'10:0", ":00'") + ", " +
          value(keys, "", "000000000") + ")");
    }
  }

  std::vector<std::string> Result(const std::string& sql) {
    std::vector<std::string> rows;
    EXPECT_NO_THROW(rows = Rows(Run(sql))) << sql;
    return rows;
  }

  // A (8 rows) and Z (60 rows, key Id), joined on K, for the statements
  // prepared once and run again after changes.
  void MakeRerunTables() {
    Run("CREATE TABLE A (Id INTEGER, K INTEGER)");
    Run("CREATE TABLE Z (Id INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (Id))");
    for (int i = 1; i <= 8; ++i) Run("INSERT INTO A VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ")");
    for (int i = 1; i <= 60; ++i)
      Run("INSERT INTO Z VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ", " + std::to_string(i) + ")");
  }

  // Runs sql in this session (' '), in another session of this process
  // ('o', on other), or in another program on the same files ('p').
  void RunAs(char session, const char* sql, TDataDirectory* other) {
    auto runIn = [](TDataDirectory* where, const char* text) {
      TQueryStatement s(where);
      s.Prepare(text);
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
    };
    if (session == 'o') {
      runIn(other, sql);
    } else if (session == 'p') {
      TForkedChild program([&](TForkedChild&) {
        TDataSession own(false);
        runIn(own.OpenDataDir("Test", folder.path().string(), false), sql);
        return 0;
      });
      ASSERT_EQ(program.Join(), 0);
    } else {
      Run(sql);
    }
  }

  static std::string SessionNote(char session) {
    return session == 'o' ? " (another session)" : session == 'p' ? " (another program)" : "";
  }
};

struct TJoinCase {
  const char* Keyed;     // the plain equality
  const char* Filtered;  // the same query the per-row filter answers
};

TEST_F(JoinLookup, KeyedJoinsGiveTheFilteredRowsInTheirOrder) {
  const std::vector<TJoinCase> cases = {
      {"SELECT L.Id, R.Id FROM L, R WHERE L.K = R.K", "SELECT L.Id, R.Id FROM L, R WHERE L.K + 0 = R.K"},
      {"SELECT L.Id, R.Id FROM L INNER JOIN R ON L.K = R.K", "SELECT L.Id, R.Id FROM L INNER JOIN R ON L.K + 0 = R.K"},
      {"SELECT L.Id, R.Id FROM L INNER JOIN R ON R.K = L.K", "SELECT L.Id, R.Id FROM L INNER JOIN R ON R.K = L.K + 0"},
      {"SELECT L.Id, R.Id, R.S FROM L LEFT OUTER JOIN R ON L.K = R.K",
       "SELECT L.Id, R.Id, R.S FROM L LEFT OUTER JOIN R ON L.K + 0 = R.K"},
      {"SELECT L.Id, R.Id FROM L RIGHT OUTER JOIN R ON L.K = R.K",
       "SELECT L.Id, R.Id FROM L RIGHT OUTER JOIN R ON L.K = R.K + 0"},
      // The target's own WHERE conditions stay in force.
      {"SELECT L.Id, R.Id FROM L, R WHERE L.K = R.K AND R.Id > 15 AND L.S < 3",
       "SELECT L.Id, R.Id FROM L, R WHERE L.K + 0 = R.K AND R.Id > 15 AND L.S < 3"},
      {"SELECT L.Id, R.Id FROM L LEFT OUTER JOIN R ON L.K = R.K WHERE R.Id IS NULL OR R.Id < 10",
       "SELECT L.Id, R.Id FROM L LEFT OUTER JOIN R ON L.K + 0 = R.K WHERE R.Id IS NULL OR R.Id < 10"},
      // Other types: SMALLINT against INTEGER, DATE, TIME, TIMESTAMP.
      {"SELECT L.Id, R.Id FROM L, R WHERE L.S = R.K", "SELECT L.Id, R.Id FROM L, R WHERE L.S + 0 = R.K"},
      {"SELECT L.Id, R.Id FROM L, R WHERE L.D = R.D", "SELECT L.Id, R.Id FROM L, R WHERE L.D + 0 = R.D"},
      {"SELECT L.Id, R.Id FROM L, R WHERE L.T = R.T", "SELECT L.Id, R.Id FROM L, R WHERE L.T + 0 = R.T"},
      {"SELECT L.Id, R.Id FROM L, R WHERE L.B = R.B", "SELECT L.Id, R.Id FROM L, R WHERE L.B + 0 = R.B"},
      // A chain of three, a join under a join, grouping and DISTINCT over it.
      {"SELECT L.Id, R.Id, M.Id FROM L INNER JOIN R ON L.K = R.K INNER JOIN M ON R.S = M.S",
       "SELECT L.Id, R.Id, M.Id FROM L INNER JOIN R ON L.K + 0 = R.K INNER JOIN M ON R.S + 0 = M.S"},
      {"SELECT L.Id, R.Id, M.Id FROM L LEFT OUTER JOIN R ON L.K = R.K LEFT OUTER JOIN M ON R.S = M.S",
       "SELECT L.Id, R.Id, M.Id FROM L LEFT OUTER JOIN R ON L.K + 0 = R.K LEFT OUTER JOIN M ON R.S + 0 = M.S"},
      {"SELECT L.K, COUNT(*), SUM(R.Id) FROM L, R WHERE L.K = R.K GROUP BY L.K",
       "SELECT L.K, COUNT(*), SUM(R.Id) FROM L, R WHERE L.K + 0 = R.K GROUP BY L.K"},
      {"SELECT DISTINCT R.Id FROM L, R WHERE L.K = R.K", "SELECT DISTINCT R.Id FROM L, R WHERE L.K + 0 = R.K"},
      {"SELECT L.Id, R.Id FROM L, R WHERE L.K = R.K TOP 7", "SELECT L.Id, R.Id FROM L, R WHERE L.K + 0 = R.K TOP 7"},
  };
  const char* columns = "(Id INTEGER, K INTEGER, D DATE, S SMALLINT, T TIME, B LARGEINT)";
  Run(std::string("CREATE TABLE L ") + columns);
  Run(std::string("CREATE TABLE R ") + columns);
  Run(std::string("CREATE TABLE M ") + columns);
  // Each table has a secondary index on a join column in one of the rounds.
  // In the last two the driving table is small against the others: their
  // joins start filtered and take the keys in the middle of the run, or
  // never do. In the sixth the target has many rows for each of its few
  // keys, which orders its rows by key without sorting them all.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TJoin::ForcedPlan = round == 3   ? TJoin::TPlan::KeyedFromSecondRow
                        : round == 4 ? TJoin::TPlan::Filtered
                                     : TJoin::TPlan::Counted;
    std::mt19937 random(4711u + unsigned(round));
    for (const char* t : {"L", "R", "M"}) Run(std::string("DELETE FROM ") + t);
    if (round == 1) Run("CREATE INDEX RK ON R (K)");
    if (round == 2) Run("CREATE INDEX MS ON M (S)");
    // Sizes that make either table the driving one.
    Fill("L", round == 2 ? 60 : round >= 3 ? 2 : 25, 6, random);
    Fill("R", round == 5 ? 160 : 40, 6, random);
    Fill("M", 12, 4, random);
    // Freed slots taken again: record order no longer follows the inserts.
    Run("DELETE FROM R WHERE Id BETWEEN 5 AND 12");
    Fill("R", 6, 6, random);
    for (const TJoinCase& c : cases) {
      const std::vector<std::string> keyed = Result(c.Keyed);
      EXPECT_EQ(keyed, Result(c.Filtered)) << c.Keyed;
    }
  }
  TJoin::ForcedPlan = TJoin::TPlan::Counted;
}

// The keys hold what the filter would have matched also for a NULL on
// either side and for rows the target's WHERE filter hides.
TEST_F(JoinLookup, NullKeysAndHiddenRows) {
  Run("CREATE TABLE A (Id INTEGER, K INTEGER)");
  Run("CREATE TABLE Z (Id INTEGER, K INTEGER)");
  for (const char* sql : {"INSERT INTO A VALUES (1, 1)", "INSERT INTO A VALUES (2, NULL)", "INSERT INTO A VALUES (3, 2)",
                          "INSERT INTO Z VALUES (10, NULL)", "INSERT INTO Z VALUES (11, 1)",
                          "INSERT INTO Z VALUES (12, 1)", "INSERT INTO Z VALUES (13, 2)"})
    Run(sql);
  const std::vector<TJoinCase> cases = {
      {"SELECT A.Id, Z.Id FROM A, Z WHERE A.K = Z.K", "SELECT A.Id, Z.Id FROM A, Z WHERE A.K + 0 = Z.K"},
      {"SELECT A.Id, Z.Id FROM A LEFT OUTER JOIN Z ON A.K = Z.K WHERE Z.Id <> 12 OR Z.Id IS NULL",
       "SELECT A.Id, Z.Id FROM A LEFT OUTER JOIN Z ON A.K + 0 = Z.K WHERE Z.Id <> 12 OR Z.Id IS NULL"},
      {"SELECT A.Id, Z.Id FROM A, Z WHERE A.K = Z.K AND Z.Id > 11",
       "SELECT A.Id, Z.Id FROM A, Z WHERE A.K + 0 = Z.K AND Z.Id > 11"},
  };
  for (const TJoinCase& c : cases) EXPECT_EQ(Result(c.Keyed), Result(c.Filtered)) << c.Keyed;
  // Memo contents of keyed target rows are copied into the result as the
  // filter's rows are.
  Run("CREATE TABLE N (K INTEGER, Notes MEMO)");
  Run("INSERT INTO N VALUES (1, 'first note')");
  Run("INSERT INTO N VALUES (2, 'second note')");
  Run("INSERT INTO N VALUES (1, 'third note')");
  EXPECT_EQ(Result("SELECT A.Id, N.Notes FROM A, N WHERE A.K = N.K"),
            Result("SELECT A.Id, N.Notes FROM A, N WHERE A.K + 0 = N.K"));
  EXPECT_EQ(Result("SELECT A.Id, N.Notes FROM A, N WHERE A.K = N.K").size(), 3u);
  // A second run of the same statement sees rows added in between.
  Prepare("SELECT A.Id, Z.Id FROM A, Z WHERE A.K = Z.K", false);
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  const size_t before = Rows(result).size();
  auto again = std::move(statement);
  Run("INSERT INTO Z VALUES (14, 2)");
  statement = std::move(again);
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(Rows(result).size(), before + 1);
}

// A prepared join run again reads its target into the memory its last run
// used: nothing that memory still holds may show. Between the runs the
// target grows, shrinks, changes its keys and empties; every run gives the
// rows of the same text prepared afresh, by the keys and by the counted plan.
TEST_F(JoinLookup, ARunAgainGivesTheRowsOfAFreshStatement) {
  const char* columns = "(Id INTEGER, K INTEGER, D DATE, S SMALLINT, T TIME, B LARGEINT)";
  Run(std::string("CREATE TABLE L ") + columns);
  Run(std::string("CREATE TABLE R ") + columns);
  const char* queries[] = {
      "SELECT L.Id, R.Id, R.T FROM L, R WHERE L.K = R.K",
      "SELECT L.Id, R.Id FROM L LEFT OUTER JOIN R ON L.K = R.K WHERE R.Id > 10 OR R.Id IS NULL",
      "SELECT L.Id, R.Id, R.S FROM L, R WHERE L.D = R.D AND R.Id <= 150",
  };
  const char* changes[] = {
      "",
      "INSERT INTO R SELECT Id + 100, K, D, S, T, B FROM R",
      "DELETE FROM R WHERE Id BETWEEN 20 AND 120",
      "UPDATE R SET K = K + 1 WHERE Id < 15",
      "UPDATE R SET D = NULL WHERE Id > 125",
      "INSERT INTO R SELECT Id + 1000, K, D, S, T, B FROM R WHERE Id < 60",
      "DELETE FROM R",
      "INSERT INTO R SELECT * FROM L",
  };
  for (const TJoin::TPlan plan : {TJoin::TPlan::Keyed, TJoin::TPlan::Counted}) {
    TJoin::ForcedPlan = plan;
    for (const char* sql : queries) {
      std::mt19937 random(1234u);
      for (const char* t : {"L", "R"}) Run(std::string("DELETE FROM ") + t);
      Fill("L", 30, 5, random);
      Fill("R", 80, 5, random);
      Prepare(sql, false);
      auto prepared = std::move(statement);
      for (const char* change : changes) {
        SCOPED_TRACE(std::string(sql) + " / " + change);
        if (*change) Run(change);
        TDataCursor* result = nullptr;
        prepared->Execute(result, 0, 0, nullptr, nullptr);
        // The rows compare as a set: a statement prepared afresh may drive
        // from the other table once the sizes changed, and so give its rows
        // in another order.
        std::vector<std::string> again = Rows(result), fresh = Result(sql);
        std::sort(again.begin(), again.end());
        std::sort(fresh.begin(), fresh.end());
        EXPECT_EQ(again, fresh);
      }
    }
  }
  TJoin::ForcedPlan = TJoin::TPlan::Counted;
}

// What a caller's walk of a result shows at each call: the answer, the
// record buffer's bytes, the record number, the rank, the bookmark and the
// cracks; then the record count.
std::vector<std::string> WalkTrace(TDataCursor& c) {
  std::vector<std::string> trace;
  std::vector<uint8_t> record(c.RecordBufferSize(), 0);
  std::vector<uint8_t> bookmark(std::max<uint16_t>(c.GetKeyLength(), 1), 0);
  auto note = [&](const char* call, uint16_t code) {
    c.GetBookmark(bookmark.data());
    trace.push_back(std::string(call) + " " + std::to_string(code) + " #" + std::to_string(c.GetCurrentRecordNumber()) +
                    " @" + std::to_string(c.GetRecordPosition()) + (c.AtBOF() ? " bof" : "") +
                    (c.AtEOF() ? " eof" : "") + " " + std::string(record.begin(), record.end()) + " " +
                    std::string(bookmark.begin(), bookmark.end()));
  };
  c.SetToBegin();
  for (uint16_t code = 0; code == ZEFTAR_NONE;) note("next", code = c.GetNextRecord(record.data()));
  // Back and forth from the middle, and off both ends.
  c.SetToRecNo(std::max<uint32_t>(c.GetRecordCount() / 2, 1));
  for (const bool forward : {true, true, true, false, false, true, true})
    note(forward ? "next" : "prior", forward ? c.GetNextRecord(record.data()) : c.GetPriorRecord(record.data()));
  c.SetToEnd();
  note("next", c.GetNextRecord(record.data()));
  c.SetToBegin();
  note("prior", c.GetPriorRecord(record.data()));
  note("next", c.GetNextRecord(record.data()));
  trace.push_back("count " + std::to_string(c.GetRecordCount()));
  return trace;
}

// A walk of a statement's private result takes the records the data file
// holds straight from it: the caller sees what the common read shows, in
// every join shape, over results larger than the record cache, and after
// records of the result were changed and deleted through the cursor.
TEST_F(JoinLookup, AResultWalkShowsWhatTheCommonReadShows) {
  struct TWalkCase {
    const char* Sql;
    bool Live;
  };
  const std::vector<TWalkCase> cases = {
      {"SELECT P.Id, C.Id, C.V FROM P, C WHERE P.K = C.K", false},
      {"SELECT P.Id, C.Id FROM P LEFT OUTER JOIN C ON P.K = C.K", false},
      {"SELECT P.Id, C.Id FROM P RIGHT OUTER JOIN C ON P.K = C.K", false},
      {"SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND P.K IS NULL", false},
      // An empty side.
      {"SELECT P.Id, E.Id FROM P LEFT OUTER JOIN E ON P.K = E.K", false},
      {"SELECT P.Id, E.Id FROM P, E WHERE P.K = E.K", false},
      {"SELECT E.Id, C.Id, C.K FROM E RIGHT OUTER JOIN C ON E.K = C.K", false},
      {"SELECT P.Id, C.Id, C.V FROM P, C WHERE P.K = C.K ORDER BY C.V DESC, C.Id, P.Id", false},
      // Far more rows than the result's record cache holds.
      {"SELECT P.Id, C.Id, C.V FROM P, C WHERE P.Id <= 60", false},
      {"SELECT * FROM C WHERE V > 3", true},
      {"SELECT C.Id, C.K FROM C WHERE V > 3", false},
  };
  Run("CREATE TABLE P (Id INTEGER, K INTEGER, G INTEGER)");
  Run("CREATE TABLE C (Id INTEGER, K INTEGER, V INTEGER)");
  Run("CREATE TABLE E (Id INTEGER, K INTEGER)");
  Run("CREATE INDEX CK ON C (K)");
  std::mt19937 random(2718u);
  // Few keys (duplicates on both sides), one draw in eight a NULL.
  auto key = [&] {
    const unsigned v = random() % 10u;
    return v >= 8 ? std::string("NULL") : std::to_string(v);
  };
  for (int i = 1; i <= 80; ++i)
    Run("INSERT INTO P VALUES (" + std::to_string(i) + ", " + key() + ", " + std::to_string(i % 3) + ")");
  for (int i = 1; i <= 300; ++i)
    Run("INSERT INTO C VALUES (" + std::to_string(i) + ", " + key() + ", " + std::to_string(i % 7) + ")");
  struct TSwitchBack {
    ~TSwitchBack() { TDataFile::SetCopyHeldRecords(true); }
  } switchBack;
  for (const TWalkCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::vector<std::string> traces[2];
    for (const bool held : {false, true}) {
      TDataFile::SetCopyHeldRecords(held);
      TDataCursor* result = Run(c.Sql, c.Live);
      ASSERT_NE(result, nullptr);
      std::vector<std::string>& trace = traces[held];
      trace = WalkTrace(*result);
      if (c.Live || result->GetRecordCount() < 5) continue;
      // The second row's first column changed where the cursor stands (the
      // changed record is newer than the file's slot), the fourth row
      // deleted (a gap in the walk).
      std::vector<uint8_t> record(result->RecordBufferSize(), 0);
      ASSERT_TRUE(result->SetToRecNo(2));
      ASSERT_EQ(result->GetCurRecord(record.data(), false), ZEFTAR_NONE);
      const int32_t changed = -7;
      result->PutField(1, record.data(), &changed);
      result->ModifyRecord(record.data());
      ASSERT_TRUE(result->SetToRecNo(4));
      ASSERT_EQ(result->GetCurRecord(record.data(), false), ZEFTAR_NONE);
      result->DeleteRecord(record.data());
      for (std::string& line : WalkTrace(*result)) trace.push_back(std::move(line));
    }
    ASSERT_EQ(traces[1].size(), traces[0].size());
    for (size_t i = 0; i < traces[0].size(); ++i) EXPECT_EQ(traces[1][i], traces[0][i]) << "call " << i;
  }
}

// The keys read the target as the open transaction left it (rows changed,
// deleted and added but not committed), and as it stands again after a
// rollback.
TEST_F(JoinLookup, KeyedRowsFollowTheOpenTransaction) {
  Run("CREATE TABLE A (Id INTEGER, K INTEGER)");
  Run("CREATE TABLE Z (Id INTEGER, K INTEGER)");
  for (int i = 1; i <= 40; ++i) {
    Run("INSERT INTO A VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ")");
    Run("INSERT INTO Z VALUES (" + std::to_string(100 + i) + ", " + std::to_string(i % 7) + ")");
  }
  const TJoinCase join{"SELECT A.Id, Z.Id FROM A, Z WHERE A.K = Z.K", "SELECT A.Id, Z.Id FROM A, Z WHERE A.K + 0 = Z.K"};
  const std::vector<std::string> committed = Result(join.Keyed);
  ASSERT_EQ(committed, Result(join.Filtered));
  Run("START TRANSACTION");
  Run("UPDATE Z SET K = 3 WHERE Id < 110");
  Run("DELETE FROM Z WHERE Id > 130");
  Run("INSERT INTO Z VALUES (200, 1)");
  const std::vector<std::string> inside = Result(join.Keyed);
  EXPECT_EQ(inside, Result(join.Filtered));
  EXPECT_NE(inside, committed);
  Run("ROLLBACK");
  EXPECT_EQ(Result(join.Keyed), committed);
}

// The plans a run can take, forced for a test and put back after it.
class TPlanHold {
 public:
  explicit TPlanHold(TJoin::TPlan plan) { TJoin::ForcedPlan = plan; }
  ~TPlanHold() { TJoin::ForcedPlan = TJoin::TPlan::Counted; }
  TPlanHold(const TPlanHold&) = delete;
  TPlanHold& operator=(const TPlanHold&) = delete;
};

// The join of the statement last prepared whose target is the named table.
TJoin* JoinInto(TQueryStatement& statement, const std::string& table) {
  for (auto& query : statement.Queries)
    for (auto& source : query->SourceTables)
      for (auto& join : source->Joins)
        if (join->Target && join->Target->TableName == table) return join.get();
  return nullptr;
}

// Every plan gives the rows the per-row filter gives, in its order: the
// keys read at once, the keys taken from the second source row on, and
// the plan the counted work chooses. Tables of few and of many keys, with
// and without an index on the target's key, NULL and duplicate keys, rows
// deleted on both sides (their slots taken again), filters on either side
// and orderings.
TEST_F(JoinLookup, EveryPlanGivesTheFilteredRows) {
  const std::vector<const char*> cases = {
      "SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K",
      "SELECT P.Id, C.Id, C.V FROM P INNER JOIN C ON P.K = C.K",
      "SELECT P.Id, C.Id FROM P LEFT OUTER JOIN C ON P.K = C.K",
      "SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND C.Id <= 40",
      "SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND P.G = 1",
      "SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND P.G <> 1 AND C.V > 3",
      "SELECT P.Id, C.Id FROM P LEFT OUTER JOIN C ON P.K = C.K WHERE C.Id IS NULL OR C.V < 4",
      "SELECT P.Id, C.Id, C.V FROM P, C WHERE P.K = C.K ORDER BY C.V, C.Id, P.Id",
      "SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND C.Id > 10 ORDER BY P.Id DESC, C.Id",
      "SELECT P.K, COUNT(*), SUM(C.V) FROM P, C WHERE P.K = C.K GROUP BY P.K",
      "SELECT DISTINCT C.K FROM P, C WHERE P.K = C.K",
  };
  struct TShape {
    const char* Name;
    int SourceRows, TargetRows, Keys;
    bool Indexed;
    // Key v is stored as v * Spread + Shift.
    int64_t Spread = 1, Shift = 0;
  };
  const std::vector<TShape> shapes = {
      {"few keys, many rows each", 12, 240, 4, false},
      {"few keys, indexed", 12, 240, 4, true},
      {"many keys, few rows each", 40, 120, 60, true},
      {"many keys, not indexed", 40, 120, 60, false},
      {"source larger than the target", 150, 30, 10, true},
      // Keys far apart, below zero and near the ends of the type: the keys
      // ordered through their table of places, many sharing one.
      {"keys far apart, below zero", 12, 200, 20, false, 214748364, -2147483000},
      {"keys a power of two apart", 12, 200, 20, true, 1 << 26, -(int64_t(1) << 30)},
  };
  Run("CREATE TABLE P (Id INTEGER, K INTEGER, G INTEGER)");
  Run("CREATE TABLE C (Id INTEGER, K INTEGER, V INTEGER)");
  std::mt19937 random(90210u);
  // One draw in eight is a NULL key.
  auto key = [&](int keys, int64_t spread = 1, int64_t shift = 0) -> std::string {
    const unsigned v = random() % unsigned(keys + keys / 8 + 1);
    return v >= unsigned(keys) ? "NULL" : std::to_string(int64_t(v) * spread + shift);
  };
  for (const TShape& shape : shapes) {
    SCOPED_TRACE(shape.Name);
    Run("DROP TABLE C");
    Run("CREATE TABLE C (Id INTEGER, K INTEGER, V INTEGER)");
    if (shape.Indexed) Run("CREATE INDEX CK ON C (K)");
    Run("DELETE FROM P");
    for (int i = 1; i <= shape.SourceRows; ++i)
      Run("INSERT INTO P VALUES (" + std::to_string(i) + ", " + key(shape.Keys, shape.Spread, shape.Shift) + ", " +
          std::to_string(i % 3) + ")");
    for (int i = 1; i <= shape.TargetRows; ++i)
      Run("INSERT INTO C VALUES (" + std::to_string(i) + ", " + key(shape.Keys, shape.Spread, shape.Shift) + ", " +
          std::to_string(i % 7) + ")");
    // Deleted rows on both sides, their slots taken again.
    Run("DELETE FROM C WHERE V = 2");
    Run("DELETE FROM P WHERE Id BETWEEN 3 AND 5");
    for (int i = 0; i < 6; ++i) {
      Run("INSERT INTO C VALUES (" + std::to_string(1000 + i) + ", " + key(shape.Keys, shape.Spread, shape.Shift) + ", 2)");
      Run("INSERT INTO P VALUES (" + std::to_string(1000 + i) + ", " + key(shape.Keys, shape.Spread, shape.Shift) + ", 1)");
    }
    for (const char* sql : cases) {
      std::vector<std::string> filtered;
      {
        TPlanHold plan(TJoin::TPlan::Filtered);
        filtered = Result(sql);
      }
      EXPECT_FALSE(filtered.empty()) << sql;
      for (TJoin::TPlan forced : {TJoin::TPlan::Keyed, TJoin::TPlan::KeyedFromSecondRow, TJoin::TPlan::Counted}) {
        TPlanHold plan(forced);
        EXPECT_EQ(Result(sql), filtered) << sql << " (plan " << int(forced) << ")";
      }
    }
  }
}

// A keyed target row keeps only the bytes of the fields the statement
// names (and its key and BLOB references): every field a clause reads must
// be among them. Each statement names the wide target's fields in one
// place (ON, the select list, WHERE, ORDER BY, an expression, an
// aggregate, the next join's key, "*") and gives the per-row filter's rows
// by the keys; a statement naming few fields keeps fewer bytes than a row.
TEST_F(JoinLookup, KeyedRowsHoldEveryFieldTheStatementNames) {
  struct TNamedCase {
    const char* Sql;
    bool Narrow;  // keeps fewer bytes than the whole row
  };
  const std::vector<TNamedCase> cases = {
      {"SELECT S.Id, S.Tag FROM S, W WHERE S.K = W.K", true},
      {"SELECT S.Id, W.Name, W.Tail FROM S INNER JOIN W ON S.K = W.K", true},
      {"SELECT S.Id, W.Seq FROM S, W WHERE S.K = W.K AND W.Amount > 2.5", true},
      {"SELECT S.Id, W.Seq FROM S, W WHERE S.K = W.K AND W.X + S.Id > 40", true},
      {"SELECT S.Id, W.Seq FROM S, W WHERE S.K = W.K AND (W.Tail = S.Tag OR W.Y < 3)", true},
      {"SELECT S.Id, W.D, W.Seq FROM S, W WHERE S.K = W.K ORDER BY W.D DESC, S.Id, W.Seq", true},
      {"SELECT S.Id, UPPER(W.Name), W.Y * 2 + W.X FROM S, W WHERE S.K = W.K", true},
      {"SELECT S.Id, W.Notes, W.Remark FROM S, W WHERE S.K = W.K", true},
      {"SELECT S.K, COUNT(*), SUM(W.Amount), MAX(W.D) FROM S, W WHERE S.K = W.K GROUP BY S.K", true},
      {"SELECT S.Id, W.Seq, W.Name, W.Y FROM S LEFT OUTER JOIN W ON S.K = W.K", true},
      {"SELECT S.Id, W.Seq, W.Tail FROM S LEFT OUTER JOIN W ON S.K = W.K WHERE W.Seq IS NULL OR W.Y > 2", true},
      {"SELECT S.Id, V.Id, V.Tag FROM S INNER JOIN W ON S.K = W.K INNER JOIN V ON W.Y = V.K", true},
      {"SELECT A.Seq, B.Seq, B.Tail FROM W A, W B WHERE A.K = B.K", true},
      {"SELECT W.Seq, S.Id FROM W RIGHT OUTER JOIN S ON W.K = S.K", true},
      {"SELECT S.*, W.* FROM S, W WHERE S.K = W.K", false},
      {"SELECT * FROM S, W WHERE S.K = W.K", false},
      {"SELECT S.Id, W.Tail, W.X, W.Y, W.D, W.Amount, W.Name, W.Notes FROM S, W WHERE S.K = W.K", false},
  };
  Run("CREATE TABLE S (Id INTEGER, K INTEGER, Tag CHAR(8))");
  Run("CREATE TABLE V (Id INTEGER, K INTEGER, Tag CHAR(8))");
  Run("CREATE TABLE W (Seq AUTOINC, K INTEGER, Name CHAR(24), Amount FLOAT, D DATE, Notes MEMO, Remark MEMO, "
      "X LARGEINT, Tail CHAR(40), Y INTEGER, PRIMARY KEY (Seq))");
  std::mt19937 random(4711u);
  // One draw in seven is NULL.
  auto draw = [&](int range) -> std::string {
    const unsigned v = random() % unsigned(range + range / 6 + 1);
    return v >= unsigned(range) ? "NULL" : std::to_string(v);
  };
  for (int i = 1; i <= 14; ++i) {
    Run("INSERT INTO S VALUES (" + std::to_string(i) + ", " + draw(6) + ", 'tag" + std::to_string(i % 4) + "')");
    Run("INSERT INTO V VALUES (" + std::to_string(100 + i) + ", " + draw(5) + ", 'v" + std::to_string(i) + "')");
  }
  for (int i = 1; i <= 50; ++i) {
    const std::string n = std::to_string(i);
    const std::string text = i % 5 == 0 ? "NULL" : "'name " + n + "'";
    Run("INSERT INTO W (K, Name, Amount, D, Notes, Remark, X, Tail, Y) VALUES (" + draw(6) + ", " + text + ", " +
        (i % 9 ? std::to_string(i % 7) + ".5" : std::string("NULL")) + ", '2026-03-1" + std::to_string(i % 10) + "', " + (i % 3 ? "'note " + n + "'" : "NULL") + ", " +
        (i % 4 ? "'remark " + n + "'" : "NULL") + ", " + draw(90) + ", 'tag" + std::to_string(i % 4) + "', " +
        draw(5) + ")");
  }
  // Rows deleted and their slots taken again.
  Run("DELETE FROM W WHERE Seq BETWEEN 10 AND 14");
  Run("INSERT INTO W (K, Name, Tail, Y) VALUES (1, 'late', 'tag1', 2)");
  for (const TNamedCase& c : cases) {
    std::vector<std::string> filtered;
    {
      TPlanHold plan(TJoin::TPlan::Filtered);
      filtered = Result(c.Sql);
    }
    EXPECT_FALSE(filtered.empty()) << c.Sql;
    TPlanHold plan(TJoin::TPlan::Keyed);
    EXPECT_EQ(Result(c.Sql), filtered) << c.Sql;
    // The statement again, kept: its lookup shows what it kept.
    Prepare(c.Sql, false);
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Rows(result), filtered) << c.Sql;
    TJoin* join = JoinInto(*statement, "W");
    if (!join || join->LookupImageSize() == 0) continue;  // W drives
    const size_t whole = join->Target->RecordBuffer.size();
    if (c.Narrow) {
      EXPECT_LT(join->LookupImageSize(), whole) << c.Sql;
    } else {
      EXPECT_EQ(join->LookupImageSize(), whole) << c.Sql;
    }
  }
  // A table of many columns: a field past the 64th named keeps the whole row.
  std::string columns = "K INTEGER";
  for (int n = 2; n <= 70; ++n) columns += ", C" + std::to_string(n) + " INTEGER";
  Run("CREATE TABLE Many (" + columns + ")");
  for (int i = 1; i <= 30; ++i) {
    std::string values = draw(6);
    for (int n = 2; n <= 70; ++n) values += ", " + std::to_string(i * 100 + n);
    Run("INSERT INTO Many VALUES (" + values + ")");
  }
  for (const char* sql : {"SELECT S.Id, Many.C70, Many.C3 FROM S, Many WHERE S.K = Many.K",
                          "SELECT S.Id, Many.C66 FROM S, Many WHERE S.K = Many.K AND Many.C65 + S.Id > 1500"}) {
    std::vector<std::string> filtered;
    {
      TPlanHold plan(TJoin::TPlan::Filtered);
      filtered = Result(sql);
    }
    EXPECT_FALSE(filtered.empty()) << sql;
    TPlanHold plan(TJoin::TPlan::Keyed);
    EXPECT_EQ(Result(sql), filtered) << sql;
  }
}

// The counted work chooses: a target whose index holds many rows of each
// key, most of them outside its WHERE, is read once at the first source
// row (by its bitmaps alone, or by the keys its index counts); one key a
// row among many is looked up by the filter for each of a few source rows;
// a first source value without keys starts filtered, and the rows the next
// step lets through turn the run to the keys. The same choice on every run.
TEST_F(JoinLookup, CountedWorkChoosesThePlan) {
  Run("CREATE TABLE P (Id INTEGER, K INTEGER)");
  Run("CREATE TABLE Q (Id INTEGER, K INTEGER)");
  for (int i = 0; i <= 20; ++i) Run("INSERT INTO Q VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  Run("CREATE TABLE C (Id INTEGER, K INTEGER, U INTEGER)");
  Run("CREATE INDEX CK ON C (K)");
  Run("CREATE INDEX CU ON C (U)");
  for (int i = 1; i <= 20; ++i) Run("INSERT INTO P VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  for (int i = 1; i <= 2000; ++i)
    Run("INSERT INTO C VALUES (" + std::to_string(i) + ", " + std::to_string(i % 20 + 1) + ", " + std::to_string(i) +
        ")");
  struct TChoice {
    const char* Sql;
    uint8_t State;  // 1 keyed, 3 filtered for now
    uint64_t FilterSteps;
    size_t Rows;
  };
  const std::vector<TChoice> choices = {
      {"SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K AND C.Id <= 200", 1, 0, 200},
      {"SELECT P.Id, C.Id FROM P, C WHERE P.K = C.K", 1, 0, 2000},
      {"SELECT P.Id, C.Id FROM P, C WHERE P.K = C.U AND P.Id <= 3", 3, 3, 3},
      {"SELECT Q.Id, C.Id FROM Q, C WHERE Q.K = C.K", 1, 2, 2000},
  };
  for (const TChoice& c : choices) {
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(Result(c.Sql).size(), c.Rows) << c.Sql;
      TJoin* join = JoinInto(*statement, "C");
      ASSERT_NE(join, nullptr) << c.Sql;
      EXPECT_EQ(join->LookupState, c.State) << c.Sql;
      EXPECT_EQ(join->FilterSteps, c.FilterSteps) << c.Sql;
    }
  }
}

}  // namespace

// One INTEGER value bound to a statement's one parameter.
struct TKeptLookupBound {
  TFieldDescriptor descriptor;
  const TFieldDescriptor* pointer = &descriptor;
  uint8_t record[8] = {};
  explicit TKeptLookupBound(int32_t value) {
    descriptor.SetDataType(DataType::Integer);
    descriptor.SetPhysicalSize(4);
    record[0] = 1;
    std::memcpy(record + 1, &value, 4);
  }
};

// A prepared join keeps the keys it read for its next run only while they
// stand for the target: each change of the target's rows (by this session,
// in and out of a transaction, taken back by a rollback, by another session
// on the same files), and each value bound to the target's WHERE makes the
// next run read them again, and every run gives the rows of the same text
// prepared afresh. A run with nothing changed reads nothing.
TEST_F(JoinLookup, AKeptLookupGivesTheRowsOfAFreshStatement) {
  MakeRerunTables();
  TDataDirectory* other = OtherUser();
  // (change, session: 'o' another one, 'p' another program, ' ' this one; whether the keys are
  // read again: 'y', 'n', '-' either, 'x' no run after the change)
  struct TChange {
    const char* Sql;
    char Session;
    char ReadAgain;
  };
  const std::vector<TChange> changes = {
      {"", ' ', 'n'},
      {"INSERT INTO Z VALUES (61, 1, 610)", ' ', 'y'},
      {"UPDATE Z SET K = 3 WHERE Id BETWEEN 5 AND 9", ' ', 'y'},
      {"DELETE FROM Z WHERE Id > 55", ' ', 'y'},
      {"", ' ', 'n'},
      {"START TRANSACTION", ' ', '-'},
      {"INSERT INTO Z VALUES (70, 2, 700)", ' ', 'y'},
      {"UPDATE Z SET V = 0 WHERE K = 2", ' ', 'y'},
      {"ROLLBACK", ' ', 'y'},
      {"INSERT INTO Z VALUES (71, 1, 710)", ' ', 'y'},
      // A rollback not looked at, then as many changes as the transaction
      // had made when the keys were read: the change counter stands where
      // it stood then, over other rows.
      {"START TRANSACTION", ' ', '-'},
      {"UPDATE Z SET V = 720 WHERE Id = 12", ' ', 'y'},
      {"ROLLBACK", ' ', 'x'},
      {"START TRANSACTION", ' ', 'x'},
      {"UPDATE Z SET V = 730 WHERE Id = 13", ' ', 'y'},
      {"ROLLBACK", ' ', 'y'},
      {"UPDATE Z SET V = 1 WHERE K = 1", ' ', 'y'},
      {"START TRANSACTION", ' ', '-'},
      {"DELETE FROM Z WHERE K = 4", ' ', 'y'},
      {"COMMIT", ' ', '-'},
      {"INSERT INTO Z VALUES (80, 3, 800)", 'o', 'y'},
      {"UPDATE Z SET K = 0 WHERE Id < 4", 'o', 'y'},
      {"", ' ', 'n'},
      {"UPDATE Z SET V = 555 WHERE Id = 2", 'p', 'y'},
      {"INSERT INTO Z VALUES (44, 4, 440)", 'p', 'y'},
      {"", ' ', 'n'},
      // Too few rows left for a lookup; the rows are still compared.
      {"DELETE FROM Z", 'o', '-'},
      {"INSERT INTO Z VALUES (90, 1, 900)", ' ', '-'},
  };
  const char* sql = "SELECT A.Id, Z.Id, Z.V FROM A, Z WHERE A.K = Z.K AND Z.Id <= ?";
  TPlanHold plan(TJoin::TPlan::Keyed);
  Prepare(sql, false);
  auto prepared = std::move(statement);
  // The rows of the text with the value written in, prepared afresh.
  auto fresh = [&](int32_t bound) {
    std::string text = sql;
    text.replace(text.find('?'), 1, std::to_string(bound));
    std::vector<std::string> rows = Result(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto again = [&](int32_t bound) {
    TKeptLookupBound value(bound);
    TDataCursor* result = nullptr;
    prepared->Execute(result, 1, 0, value.record, &value.pointer);
    std::vector<std::string> rows = Rows(result);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  ASSERT_EQ(again(50), fresh(50));
  for (const TChange& change : changes) {
    SCOPED_TRACE(std::string(change.Sql) + SessionNote(change.Session));
    if (*change.Sql) {
      RunAs(change.Session, change.Sql, other);
      if (HasFatalFailure()) return;
    }
    if (change.ReadAgain == 'x') continue;
    const uint64_t before = TJoin::LookupsRead;
    const std::vector<std::string> rows = again(50);
    if (change.ReadAgain != '-') { EXPECT_EQ(TJoin::LookupsRead != before, change.ReadAgain == 'y'); }
    EXPECT_EQ(rows, fresh(50));
  }
  // Another value bound: the target's WHERE lets other rows through.
  for (int i = 1; i <= 60; ++i)
    Run("INSERT INTO Z VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ", " + std::to_string(i) + ")");
  Run("INSERT INTO Z SELECT Id + 100, K, V FROM Z WHERE Id < 100");
  const std::vector<std::pair<int32_t, char>> bounds = {{150, '-'}, {150, 'n'}, {20, 'y'}, {0, '-'}, {20, '-'}, {200, 'y'}};
  for (const auto& [bound, readAgain] : bounds) {
    SCOPED_TRACE(bound);
    const uint64_t before = TJoin::LookupsRead;
    const std::vector<std::string> rows = again(bound);
    if (readAgain != '-') { EXPECT_EQ(TJoin::LookupsRead != before, readAgain == 'y'); }
    EXPECT_EQ(rows, fresh(bound));
  }
}

// A prepared statement run again puts the same WHERE filter on its table
// and takes the bitmap its last run built while the records are the same
// (no change by this session, in or out of a transaction, by another
// session or program, no other value bound): every run gives the rows of
// the same text prepared afresh, through a table read alone and a join's
// target read by its filter or by its keys, and a run after nothing
// changed builds no bitmap.
TEST_F(JoinLookup, AKeptFilterBitmapGivesTheRowsOfAFreshStatement) {
  MakeRerunTables();
  TDataDirectory* other = OtherUser();
  // (statement, plan its join is held to)
  struct TStatement {
    const char* Sql;
    TJoin::TPlan Plan;
    std::unique_ptr<TQueryStatement> Prepared;
  };
  std::vector<TStatement> statements;
  statements.push_back({"SELECT Id, V FROM Z WHERE Id <= ?", TJoin::TPlan::Counted, nullptr});
  statements.push_back({"SELECT Id, V FROM Z WHERE Id <= ? AND K <> 2", TJoin::TPlan::Counted, nullptr});
  statements.push_back({"SELECT A.Id, Z.Id, Z.V FROM A, Z WHERE A.K = Z.K AND Z.Id <= ?", TJoin::TPlan::Filtered, nullptr});
  statements.push_back({"SELECT A.Id, Z.Id, Z.V FROM A, Z WHERE A.K = Z.K AND Z.Id <= ?", TJoin::TPlan::Keyed, nullptr});
  for (TStatement& s : statements) {
    Prepare(s.Sql, false);
    s.Prepared = std::move(statement);
  }
  auto fresh = [&](const TStatement& s, int32_t bound) {
    TPlanHold plan(s.Plan);
    std::string text = s.Sql;
    text.replace(text.find('?'), 1, std::to_string(bound));
    std::vector<std::string> rows = Result(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto again = [&](TStatement& s, int32_t bound) {
    TPlanHold plan(s.Plan);
    TKeptLookupBound value(bound);
    TDataCursor* result = nullptr;
    s.Prepared->Execute(result, 1, 0, value.record, &value.pointer);
    std::vector<std::string> rows = Rows(result);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // Every statement run with bound: its rows, and whether it took its
  // bitmap ('y', 'n', '-' either).
  auto runAll = [&](int32_t bound, char taken) {
    for (TStatement& s : statements) {
      SCOPED_TRACE(s.Sql);
      const uint64_t before = TDataCursor::FilterBitmapsTaken;
      const std::vector<std::string> rows = again(s, bound);
      // A join's filter, dropped first, brings its target up to date with
      // the change and builds the WHERE bitmap again before it is kept.
      if (taken == 'y' || (taken == 'n' && s.Plan != TJoin::TPlan::Filtered)) {
        EXPECT_EQ(TDataCursor::FilterBitmapsTaken != before, taken == 'y');
      }
      EXPECT_EQ(rows, fresh(s, bound));
    }
  };
  runAll(50, '-');
  // (change, session: 'o' another one, 'p' another program, ' ' this one;
  // whether the next run takes its bitmap; 'x' no run after the change)
  struct TChange {
    const char* Sql;
    char Session;
    char Taken;
  };
  const std::vector<TChange> changes = {
      {"", ' ', 'y'},
      {"INSERT INTO Z VALUES (0, 1, 610)", ' ', 'n'},
      {"", ' ', 'y'},
      {"UPDATE Z SET Id = Id + 100 WHERE Id BETWEEN 5 AND 9", ' ', 'n'},
      {"UPDATE Z SET K = 2 WHERE Id BETWEEN 10 AND 12", ' ', 'n'},
      {"DELETE FROM Z WHERE Id BETWEEN 30 AND 33", ' ', 'n'},
      {"", ' ', 'y'},
      {"START TRANSACTION", ' ', '-'},
      {"INSERT INTO Z VALUES (-1, 2, 700)", ' ', 'n'},
      {"DELETE FROM Z WHERE Id = 20", ' ', 'n'},
      {"", ' ', 'y'},
      {"ROLLBACK", ' ', 'n'},
      {"START TRANSACTION", ' ', '-'},
      {"UPDATE Z SET Id = 1000 WHERE Id = 13", ' ', 'x'},
      {"ROLLBACK", ' ', 'x'},
      {"START TRANSACTION", ' ', 'x'},
      {"UPDATE Z SET Id = 1001 WHERE Id = 14", ' ', 'n'},
      {"ROLLBACK", ' ', 'n'},
      {"INSERT INTO Z VALUES (-5, 3, 800)", 'o', 'n'},
      {"DELETE FROM Z WHERE Id = 40", 'o', 'n'},
      {"", ' ', 'y'},
      {"UPDATE Z SET Id = 2000 WHERE Id = 41", 'p', 'n'},
      {"INSERT INTO Z VALUES (-6, 4, 440)", 'p', 'n'},
      {"", ' ', 'y'},
      {"DELETE FROM Z", 'o', '-'},
      {"INSERT INTO Z VALUES (9, 1, 900)", ' ', '-'},
  };
  for (const TChange& change : changes) {
    SCOPED_TRACE(std::string(change.Sql) + SessionNote(change.Session));
    if (*change.Sql) {
      RunAs(change.Session, change.Sql, other);
      if (HasFatalFailure()) return;
    }
    if (change.Taken != 'x') runAll(50, change.Taken);
  }
  // Another value bound: another tree, another bitmap.
  for (int i = 10; i <= 60; ++i)
    Run("INSERT INTO Z VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ", " + std::to_string(i) + ")");
  const std::vector<std::pair<int32_t, char>> bounds = {{30, '-'}, {30, 'y'}, {20, 'n'}, {20, 'y'}, {30, 'n'}, {0, 'n'}};
  for (const auto& [bound, taken] : bounds) {
    SCOPED_TRACE(bound);
    runAll(bound, taken);
  }
}
