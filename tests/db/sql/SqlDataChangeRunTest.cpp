// INSERT, UPDATE and DELETE run over real tables: defaults, conversions,
// NOAUTOINC, BLOBs, the automatic transaction and its commit interval, a
// record that goes while an UPDATE runs, parameters, and the three
// statements against a std::map model with random statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>

#include "db/engine/DataTable.h"
#include "tests/db/sql/SqlChangeSupport.h"

namespace {

// A parameter record: per parameter a flag byte and the value at its
// descriptor's offset.
struct TParamRecord {
  std::vector<TFieldDescriptor> descriptors;
  std::vector<const TFieldDescriptor*> pointers;
  std::vector<uint8_t> record = std::vector<uint8_t>(1024, 0);
  uint16_t offset = 0;

  template <typename V>
  void Add(uint8_t type, const V& value, bool null = false) {
    TFieldDescriptor d;
    d.SetDataType(type);
    d.SetPhysicalSize(uint8_t(sizeof value));
    d.SetRecordOffset(offset);
    offset = uint16_t(offset + sizeof value + 1);
    record[d.RecordOffset()] = null ? 0 : 1;
    std::memcpy(&record[d.RecordOffset() + 1], &value, sizeof value);
    descriptors.push_back(d);
  }
  void Text(const std::string& text) {
    TFieldDescriptor d;
    d.SetDataType(DataType::String);
    d.SetPhysicalSize(uint8_t(text.size() + 1));
    d.SetRecordOffset(offset);
    offset = uint16_t(offset + text.size() + 2);
    record[d.RecordOffset()] = 1;
    std::memcpy(&record[d.RecordOffset() + 1], text.c_str(), text.size() + 1);
    descriptors.push_back(d);
  }
  uint16_t Count() const { return uint16_t(descriptors.size()); }
  const TFieldDescriptor* const* Descriptors() {
    pointers.clear();
    for (auto& d : descriptors) pointers.push_back(&d);
    return pointers.data();
  }
};

class SqlDataChangeRun : public TSqlChangeFixture {
 protected:
  int32_t RunWith(const std::string& text, TParamRecord& p) {
    statement = std::make_unique<TQueryStatement>(dir);
    statement->Prepare(text);
    TDataCursor* result = nullptr;
    statement->Execute(result, p.Count(), 0, p.record.data(), p.Descriptors());
    return statement->RowsAffected;
  }
  // A table "t" with a unique key a and rows a = 1..n, b = 'r<a>'.
  void MakeNumbered(int n) {
    Run("CREATE TABLE t (a INTEGER, b CHAR(10), PRIMARY KEY (a))");
    for (int i = 1; i <= n; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'r" + std::to_string(i) + "')");
  }
};

TEST_F(SqlDataChangeRun, InsertFillsTheColumnsItDoesNotNameWithDefaultsOrNull) {
  Run("CREATE TABLE p (a INTEGER, b CHAR(10), c INTEGER DEFAULT '7', d CHAR(3) DEFAULT 'xyz', e FLOAT)");
  EXPECT_EQ(Run("INSERT INTO p (a, b) VALUES (1, 'x')"), 1);
  EXPECT_EQ(Run("INSERT INTO p (e, a) VALUES (2.5, 2)"), 1);
  EXPECT_EQ(Rows("p"), (std::vector<std::string>{"1|x|7|xyz|-", "2|-|7|xyz|2.5"}));
  EXPECT_EQ(RunError("INSERT INTO p VALUES (1, 'x')"), "The number of values must match the number of table columns");
  EXPECT_EQ(Rows("p").size(), 2u);
}

TEST_F(SqlDataChangeRun, ValuesAreConvertedToTheColumnsType) {
  Run("CREATE TABLE c (t TIME, i INTEGER, f FLOAT, s CHAR(5))");
  Run("INSERT INTO c VALUES ('23:59', 3, 4, 'abcdefgh')");
  // 23:59 in milliseconds after midnight; the text is cut to its column.
  EXPECT_EQ(Rows("c"), (std::vector<std::string>{"86340000|3|4|abcde"}));
  // A parameter's type is known only when it is bound.
  TParamRecord p;
  p.Text("not a number");
  try {
    RunWith("INSERT INTO c (i) VALUES (?)", p);
    ADD_FAILURE() << "a text went into an integer";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorArgument(), "Type mismatch between column i and constant value ? in INSERT statement");
  }
  EXPECT_EQ(Rows("c").size(), 1u);
  // An absurdly long value is cut, never written past its buffer.
  TParamRecord big;
  big.Text(std::string(250, 'q'));
  RunWith("INSERT INTO c (s) VALUES (?)", big);
  EXPECT_EQ(Rows("c")[1], "-|-|-|qqqqq");
}

// An INSERT without a column list targets the table's columns as they are
// when it is prepared: it writes what naming every column in their order
// writes, for every type, and after the columns moved or went.
TEST_F(SqlDataChangeRun, AnInsertWithoutAColumnListWritesWhatNamingEveryColumnWrites) {
  const std::string layout =
      "(sm SMALLINT, w WORD, i INTEGER, lg LARGEINT, f FLOAT, d DECIMAL(10,2), m MONEY, c CHAR(6), dy DATE, tm TIME,"
      " b BOOLEAN, memo MEMO)";
  Run("CREATE TABLE listed " + layout);
  Run("CREATE TABLE unlisted " + layout);
  struct TCase {
    const char* name;
    std::string change;  // made to both tables first; "" none
    std::string columns;
    std::string values;
  };
  const std::string all = "(sm, w, i, lg, f, d, m, c, dy, tm, b, memo)";
  const TCase cases[] = {
      {"every type", "", all,
       "(-3, 65000, -70000, 1099511627776, 2.5, 12.34, 9.99, 'cut here', '2024-02-29', '23:59', TRUE, 'a memo')"},
      {"NULLs and integers into the other numeric types", "", all,
       "(NULL, 7, 8, 9, 10, 11, NULL, 'twelve', NULL, NULL, FALSE, NULL)"},
      {"a column added between two", "ALTER TABLE {t} ADD x CHAR(3) AT 2",
       "(sm, x, w, i, lg, f, d, m, c, dy, tm, b, memo)",
       "(1, 'new', 2, 3, 4, 5.5, 6.25, 7, 'eight', '2000-01-01', '00:01', TRUE, 'memo')"},
      {"a column dropped", "ALTER TABLE {t} DROP i", "(sm, x, w, lg, f, d, m, c, dy, tm, b, memo)",
       "(11, 'x', 12, 14, 15.5, 16.75, 17, 'eighteen', '1999-12-31', '12:00', FALSE, NULL)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"listed", "unlisted"}) {
      std::string change = c.change;
      if (const size_t at = change.find("{t}"); at != std::string::npos) change.replace(at, 3, table);
      if (!change.empty()) Run(change);
    }
    EXPECT_EQ(Run("INSERT INTO listed " + c.columns + " VALUES " + c.values), 1);
    EXPECT_EQ(Run("INSERT INTO unlisted VALUES " + c.values), 1);
    EXPECT_EQ(Rows("unlisted"), Rows("listed"));
  }
  EXPECT_EQ(Rows("unlisted").size(), 4u);
}

TEST_F(SqlDataChangeRun, NoAutoIncKeepsTheGivenCounterValue) {
  Run("CREATE TABLE k (\"Key\" AUTOINC, n CHAR(5), PRIMARY KEY (\"Key\"))");
  Run("INSERT INTO k VALUES (40, 'kept') NOAUTOINC");
  Run("INSERT INTO k VALUES (40, 'next')");
  Run("INSERT INTO k (n) VALUES ('more')");
  // The counter moves past the kept value, so later rows never collide with it.
  EXPECT_EQ(Rows("k"), (std::vector<std::string>{"40|kept", "41|next", "42|more"}));
  EXPECT_EQ(RunError("INSERT INTO k VALUES (40, 'dup') NOAUTOINC"), "#" + std::to_string(ZEFTAR_KEYVIOL));
}

TEST_F(SqlDataChangeRun, UpdateReadsTheOldValuesAndEmptiesBlobsSetToNull) {
  Run("CREATE TABLE m (a INTEGER, b INTEGER, notes MEMO)");
  Run("INSERT INTO m VALUES (1, 2, 'first note')");
  Run("INSERT INTO m VALUES (3, 4, NULL)");
  // Both assignments read the record as it was.
  EXPECT_EQ(Run("UPDATE m SET a = b, b = a"), 2);
  EXPECT_EQ(Rows("m"), (std::vector<std::string>{"2|1|first note", "4|3|-"}));
  EXPECT_EQ(Run("UPDATE m SET notes = 'longer ' + 'text' WHERE a = 4"), 1);
  EXPECT_EQ(Rows("m")[1], "4|3|longer text");
  // NULL empties the BLOB: nothing of the old text stays.
  Run("UPDATE m SET notes = NULL");
  for (std::string row : Rows("m")) {
    if (row.back() == '-') row.pop_back();
    EXPECT_EQ(row.back(), '|') << row;
  }
}

TEST_F(SqlDataChangeRun, DeleteAndUpdateCountWhatTheWhereLetsThrough) {
  MakeNumbered(10);
  EXPECT_EQ(Run("DELETE FROM t WHERE a > 7"), 3);
  EXPECT_EQ(Run("UPDATE t SET b = 'even' WHERE a = 2 OR a = 4 OR a = 6"), 3);
  EXPECT_EQ(Run("UPDATE t SET b = 'none' WHERE a > 100"), 0);
  EXPECT_EQ(Run("DELETE FROM t WHERE b = 'even' OR a = 1"), 4);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"3|r3", "5|r5", "7|r7"}));
  EXPECT_EQ(Run("DELETE FROM t"), 3);
  EXPECT_TRUE(Rows("t").empty());
}

// The application's truncation of old transactions: a date parameter
// compared with a time stamp column.
TEST_F(SqlDataChangeRun, TheTruncationDeleteRemovesTheRowsBeforeTheDate) {
  Run("CREATE TABLE \"TXNs\" (\"Key\" AUTOINC, \"Datestamp\" TIMESTAMP, PRIMARY KEY (\"Key\"))");
  const int32_t day = 739000;  // days since year 1
  for (int i = 0; i < 6; ++i) {
    TParamRecord p;
    p.Add(DataType::TimeStamp, double(day + i) * 86400000.0 + 3600000.0 * i);
    RunWith("INSERT INTO \"TXNs\" (\"Datestamp\") VALUES (?)", p);
  }
  TParamRecord cut;
  cut.Add(DataType::Date, int32_t(day + 3));
  EXPECT_EQ(RunWith("DELETE FROM \"txns\" t WHERE t.\"Datestamp\" < ?", cut), 3);
  EXPECT_EQ(Rows("TXNs").size(), 3u);
  EXPECT_EQ(Rows("TXNs")[0].substr(0, 2), "4|");
}

TEST_F(SqlDataChangeRun, OutsideATransactionAFailureKeepsWhatEarlierIntervalsCommitted) {
  MakeNumbered(6);
  // Every a becomes 100: the second record breaks the key. With an interval
  // of 1 the first change was committed; with the automatic interval nothing was.
  EXPECT_EQ(RunError("UPDATE t SET a = 100"), "#" + std::to_string(ZEFTAR_KEYVIOL));
  EXPECT_EQ(Rows("t")[0], "1|r1");
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(RunError("UPDATE t SET a = 100 COMMIT INTERVAL 1"), "#" + std::to_string(ZEFTAR_KEYVIOL));
  EXPECT_EQ(Rows("t")[0], "100|r1");
  EXPECT_EQ(Rows("t")[1], "2|r2");
  EXPECT_FALSE(dir->InTransaction());
  // The other user sees the same.
  EXPECT_EQ(Rows("t", OtherUser())[0], "100|r1");
}

TEST_F(SqlDataChangeRun, InsideATransactionOnlyAGivenIntervalCommits) {
  MakeNumbered(6);
  Run("START TRANSACTION");
  EXPECT_EQ(Run("DELETE FROM t WHERE a <= 3"), 3);
  Run("ROLLBACK");
  EXPECT_EQ(Rows("t").size(), 6u);

  Run("START TRANSACTION");
  // Commits after the 2nd and 4th record; the 5th stays in the transaction.
  EXPECT_EQ(Run("DELETE FROM t WHERE a <= 5 COMMIT INTERVAL 2 FLUSH"), 5);
  EXPECT_TRUE(dir->InTransaction());
  Run("ROLLBACK");
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"5|r5", "6|r6"}));
}

TEST_F(SqlDataChangeRun, ANonPositiveCommitIntervalIsRefused) {
  MakeNumbered(2);
  EXPECT_EQ(RunError("DELETE FROM t COMMIT INTERVAL 0"),
            "Integer value greater than 0 expected after INTERVAL keyword, instead found '0'");
  EXPECT_EQ(RunError("UPDATE t SET b = 'x' COMMIT INTERVAL 0 FLUSH"),
            "Integer value greater than 0 expected after INTERVAL keyword, instead found '0'");
  EXPECT_EQ(Rows("t").size(), 2u);
}

// Records far bigger than the record buffer would make the automatic
// interval 0 (a division by zero on every record).
TEST_F(SqlDataChangeRun, HugeRecordsCommitAfterEveryRecord) {
  std::string columns;
  for (int i = 0; i < 160; ++i) columns += (i ? ", c" : "c") + std::to_string(i) + " CHAR(250)";
  Run("CREATE TABLE wide (" + columns + ")");
  for (int i = 0; i < 3; ++i) Run("INSERT INTO wide (c0) VALUES ('" + std::to_string(i) + "')");
  EXPECT_EQ(Run("UPDATE wide SET c1 = c0"), 3);
  EXPECT_EQ(Run("DELETE FROM wide"), 3);
}

// Another user deletes the very record an UPDATE has just read: the UPDATE
// must not write it back from a buffer of the assigned columns alone.
TEST_F(SqlDataChangeRun, AnUpdateSkipsARecordThatWentAfterItWasRead) {
  MakeNumbered(10);
  // Another cursor of the same session: the statement's own transaction
  // keeps other sessions' writers out until it commits.
  auto other = NewCursor(dir, "t", false, true);
  statement = std::make_unique<TQueryStatement>(dir);
  statement->Prepare("UPDATE t SET b = 'changed'");
  bool deleted = false;
  statement->SetProgressCallback([&](TQueryStatement& s, uint16_t, uint8_t&) {
    TSourceTable& target = *s.MasterQuery->FirstSourceTable();
    int32_t a = 0;
    bool isNull = true;
    target.Cursor->GetField(1, target.RecordBuffer.data(), isNull, &a);
    if (a != 4 || deleted) return;
    deleted = true;
    std::vector<uint8_t> record(other->RecordBufferSize(), 0);
    other->SetToBegin();
    while (other->GetNextRecord(record.data()) == 0)
      if (other->GetCurrentRecordNumber() == target.Cursor->GetCurrentRecordNumber()) {
        other->DeleteRecord(record.data());
        break;
      }
  });
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(statement->RowsAffected, 9);
  std::vector<std::string> rows = Rows("t");
  ASSERT_EQ(rows.size(), 9u);
  for (const std::string& row : rows) EXPECT_EQ(row.substr(row.find('|')), "|changed") << row;
}

// An UPDATE or DELETE reports its progress at each step of the session's
// percent steps, counted over its rows with the percent cut to a whole
// number, and 100 at its end: the reports a caller sees, for row counts
// whose percents fall between rows and on them.
TEST_F(SqlDataChangeRun, AChangeOfManyRowsReportsItsProgressAtEachStep) {
  struct TCase {
    int rows;
    uint16_t steps;  // the session's progress steps
  };
  const TCase cases[] = {{7, 100}, {29, 3}, {100, 100}, {333, 7}, {1000, 100}, {1000, 3}, {999, 0}};
  const uint16_t before = session->ProgressSteps();
  for (const TCase& c : cases) {
    for (const char* sql : {"UPDATE t SET b = 'x'", "DELETE FROM t"}) {
      SCOPED_TRACE(std::string(sql) + " over " + std::to_string(c.rows) + " rows, steps " +
                   std::to_string(c.steps));
      Run("CREATE TABLE t (a INTEGER, b CHAR(10), PRIMARY KEY (a))");
      Run("START TRANSACTION");
      for (int i = 1; i <= c.rows; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'r')");
      Run("COMMIT");
      session->SetProgressSteps(c.steps);
      // The reports row by row: at each row the percent so far, reported
      // once it is a step past the last one reported.
      const int step = c.steps == 0 ? 100 : 100 / c.steps;
      std::vector<uint16_t> expected;
      int last = 0;
      for (int row = 1; row <= c.rows; ++row) {
        const auto percent = uint16_t(std::min<double>(100.0, double(row) / double(c.rows) * 100.0));
        if (step + last > percent) continue;
        expected.push_back(percent);
        last = percent;
      }
      if (last != 100) expected.push_back(100);
      statement = std::make_unique<TQueryStatement>(dir);
      statement->Prepare(sql);
      std::vector<uint16_t> reported;
      statement->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t&) { reported.push_back(percent); });
      TDataCursor* result = nullptr;
      statement->Execute(result, 0, 0, nullptr, nullptr);
      EXPECT_EQ(statement->RowsAffected, c.rows);
      EXPECT_EQ(reported, expected);
      statement.reset();
      Run("DROP TABLE t");
    }
  }
  session->SetProgressSteps(before);
}

TEST_F(SqlDataChangeRun, ALaterStatementOfAScriptHasItsParametersNull) {
  Run("CREATE TABLE s (a INTEGER, b INTEGER)");
  TParamRecord p;
  p.Add(DataType::Integer, int32_t(5));
  EXPECT_EQ(RunWith("INSERT INTO s VALUES (1, ?); INSERT INTO s VALUES (2, ?)", p), 2);
  EXPECT_EQ(Rows("s"), (std::vector<std::string>{"1|5", "2|-"}));
}

// The three statements against a std::map, with random keys and ranges.
TEST_F(SqlDataChangeRun, RandomStatementsAgreeWithAMapModel) {
  Run("CREATE TABLE r (k INTEGER, v INTEGER, PRIMARY KEY (k))");
  std::map<int, int> model;
  std::mt19937 random(1234);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  for (int step = 0; step < 300; ++step) {
    const int op = pick(10);
    const int lo = pick(60), hi = lo + pick(20);
    const std::string range = " WHERE k >= " + std::to_string(lo) + " AND k <= " + std::to_string(hi);
    if (op < 5) {
      const int k = pick(80), v = pick(1000);
      const std::string sql = "INSERT INTO r VALUES (" + std::to_string(k) + ", " + std::to_string(v) + ")";
      if (model.count(k)) {
        EXPECT_EQ(RunError(sql), "#" + std::to_string(ZEFTAR_KEYVIOL)) << sql;
      } else {
        EXPECT_EQ(Run(sql), 1) << sql;
        model[k] = v;
      }
    } else if (op < 8) {
      const int add = pick(50);
      int expected = 0;
      for (auto& [k, v] : model)
        if (k >= lo && k <= hi) v += add, ++expected;
      const std::string sql = "UPDATE r SET v = v + " + std::to_string(add) + range;
      EXPECT_EQ(Run(sql), expected) << sql;
    } else {
      int expected = 0;
      for (auto it = model.begin(); it != model.end();)
        if (it->first >= lo && it->first <= hi) it = model.erase(it), ++expected;
        else ++it;
      const std::string sql = "DELETE FROM r" + range;
      EXPECT_EQ(Run(sql), expected) << sql;
    }
    if (step % 25 == 0 || step == 299) {
      std::map<int, int> stored;
      for (const std::string& row : Rows("r")) {
        const size_t bar = row.find('|');
        stored[std::stoi(row.substr(0, bar))] = std::stoi(row.substr(bar + 1));
      }
      ASSERT_EQ(stored, model) << "after step " << step;
    }
  }
}

}  // namespace

namespace {

// Statements that read the table they change: the rows read must be the
// table as it was before the statement.
TEST_F(SqlDataChangeRun, AStatementReadingItsOwnTargetSeesTheTableAsItWas) {
  MakeNumbered(10);
  // The key moves forward along the index the WHERE uses; each record
  // changes once and none is passed over.
  EXPECT_EQ(Run("UPDATE t SET a = a + 100 WHERE a > 3"), 7);
  EXPECT_EQ(Run("UPDATE t SET a = a + 1000 WHERE a >= 1"), 10);
  std::vector<std::string> rows = Rows("t");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1001|r1", "1002|r2", "1003|r3", "1104|r4", "1105|r5", "1106|r6",
                                            "1107|r7", "1108|r8", "1109|r9", "1110|r10"}));
  // INSERT ... SELECT from the target itself appends each row once.
  EXPECT_EQ(Run("INSERT INTO t SELECT a + 5000, b FROM t"), 10);
  EXPECT_EQ(Rows("t").size(), 20u);
  // A sub-select over the target is read before the first deletion.
  EXPECT_EQ(Run("DELETE FROM t WHERE a IN (SELECT a FROM t WHERE a > 5000)"), 10);
  EXPECT_EQ(Rows("t").size(), 10u);
}

}  // namespace

namespace {

// Statements cut, doubled and spliced at random: each either runs or fails
// with an engine error; nothing crashes or leaks (the sanitizers watch), and
// no failed statement leaves a transaction open behind it.
TEST_F(SqlDataChangeRun, DamagedStatementsFailCleanly) {
  MakeNumbered(5);
  const std::vector<std::string> seeds = {
      "INSERT INTO t (a, b) VALUES (100, 'x') COMMIT INTERVAL 3",
      "UPDATE t SET b = b + 'y', a = a * 2 WHERE a BETWEEN 2 AND 4 COMMIT INTERVAL 2 FLUSH",
      "DELETE FROM t WHERE a IN (SELECT a FROM t WHERE a > 3)",
      "ALTER TABLE t ADD c INTEGER AT 1, REDEFINE b CHAR(20) DESCRIPTION 'name'",
      "CREATE TABLE n (a INTEGER, b CHAR(5) DEFAULT 'q', PRIMARY KEY (a) COMPRESS FULL)",
      "CREATE INDEX IF NOT EXISTS ib ON t (b) COMPRESS FULL",
      "INSERT INTO t SELECT a + 50, b FROM t WHERE a < 3",
      "DROP INDEX IF EXISTS t.ib",
  };
  std::mt19937 random(99);
  for (int i = 0; i < 400; ++i) {
    std::string text = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0: text.resize(random() % text.size()); break;
      case 1: text.insert(random() % text.size(), seeds[random() % seeds.size()].substr(0, random() % 20)); break;
      case 2: text.erase(random() % text.size(), 1 + random() % 6); break;
      default: text[random() % text.size()] = "(),'\"?;*=0"[random() % 10]; break;
    }
    try {
      Run(text);
    } catch (const EZEFTAREngineError&) {
      // The engine's own complaint: that is all a damaged statement may give.
    }
    ASSERT_FALSE(dir->InTransaction()) << text;
  }
  // The table still opens and reads.
  EXPECT_NO_THROW(Rows("t"));
}

}  // namespace

namespace {

// A prepared statement run again with other values: each run's WHERE uses
// that run's values, whether it reads through an index or not.
TEST_F(SqlDataChangeRun, ARunAgainUsesTheNewParameterValues) {
  MakeNumbered(20);
  for (bool live : {false, true}) {
    statement = std::make_unique<TQueryStatement>(dir);
    statement->RequestLive = live ? 1 : 0;
    statement->Prepare("SELECT * FROM t WHERE a = ? OR b = ?");
    for (int key : {3, 17, 99, 3}) {
      TParamRecord p;
      p.Add(DataType::Integer, int32_t(key));
      p.Text("r" + std::to_string(key + 1));
      TDataCursor* result = nullptr;
      statement->Execute(result, p.Count(), 0, p.record.data(), p.Descriptors());
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->GetRecordCount(), key > 20 ? 0u : 2u) << key << " live " << live;
    }
  }
  // The same with the key alone, which an index answers.
  statement = std::make_unique<TQueryStatement>(dir);
  statement->Prepare("DELETE FROM t WHERE a = ?");
  for (int key : {4, 4, 9}) {
    TParamRecord p;
    p.Add(DataType::Integer, int32_t(key));
    TDataCursor* result = nullptr;
    statement->Execute(result, p.Count(), 0, p.record.data(), p.Descriptors());
  }
  EXPECT_EQ(Rows("t").size(), 18u);
}

}  // namespace

namespace {

// WITH LOCKS whose second lock fails: the first table is given back, so
// other users can write to it at once.
TEST_F(SqlDataChangeRun, AFailedQueryLockReleasesTheTablesAlreadyLocked) {
  Run("CREATE TABLE first (a INTEGER)");
  Run("CREATE TABLE second (b INTEGER)");
  Run("INSERT INTO first VALUES (1)");
  Run("INSERT INTO second VALUES (2)");
  statement.reset();
  // Another user is in the middle of writing to the second table.
  TDataDirectory* other = OtherUser();
  TDataTable* second = nullptr;
  ASSERT_EQ(0, other->OpenTable("second", second, false, false, false, false, false, false));
  second->WriteLock();
  EXPECT_EQ(RunError("SELECT * FROM first, second WITH LOCKS"), "#" + std::to_string(ZEFTAR_LOCKTIMEOUT));
  second->WriteUnlock();
  other->CloseTable(second, false, false, false);
  // Yet another user can write to the first table: nothing of the failed
  // query holds it.
  TDataDirectory* third = OtherUser();
  TDataTable* first = nullptr;
  ASSERT_EQ(0, third->OpenTable("first", first, false, false, false, false, false, false));
  EXPECT_NO_THROW(first->WriteLock());
  first->WriteUnlock();
  third->CloseTable(first, false, false, false);
}

}  // namespace

namespace {

// Rows inserted one statement at a time, each in a transaction of its own:
// a key going in while its index pages are no longer all in the cache
// finds the table's counters moved by its own write, which is no change by
// another program to go back from. Every row goes in, with each kind of
// table, and the table verifies whole.
TEST_F(SqlDataChangeRun, ManySingleInsertsGoInWhateverTheCacheHolds) {
  const struct {
    const char* table;
    const char* index;
  } tables[] = {
      {"CREATE TABLE s1 (id INTEGER, grp INTEGER)", nullptr},
      {"CREATE TABLE s2 (id INTEGER, grp INTEGER, PRIMARY KEY (id))", nullptr},
      {"CREATE TABLE s3 (id INTEGER, grp INTEGER, PRIMARY KEY (id))", "CREATE INDEX s3g ON s3 (grp)"},
  };
  constexpr int kRows = 1000;
  int n = 0;
  for (const auto& t : tables) {
    const std::string name = "s" + std::to_string(++n);
    SCOPED_TRACE(name);
    Run(t.table);
    if (t.index) Run(t.index);
    for (int i = 1; i <= kRows; ++i) {
      ASSERT_EQ(Run("INSERT INTO " + name + " VALUES (" + std::to_string(i * 3) + ", " + std::to_string(i % 13) + ")"), 1)
          << "row " << i;
    }
    ASSERT_EQ(Run("SELECT * FROM " + name), kRows);
    ASSERT_EQ(Run("SELECT * FROM " + name + " WHERE id = 1800"), 1);
    statement.reset();
    TDataCursor check(dir);
    check.SetTableName(name);
    check.SetExclusive(true);
    EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
  }
}

}  // namespace

namespace {

// Deletes of many rows in the order of an index remove keys from the front
// of the same leaves again and again (in compressed leaves too): after each,
// the rows left are the model's through the table, its primary key and its
// other index, a probe finds a deleted key gone and a kept one there, and
// the table verifies sound. With and without compressed indexes, in the
// statement's own transaction and in an explicit one, and rolled back.
TEST_F(SqlDataChangeRun, DeletesInIndexOrderLeaveTheTableSound) {
  struct TStep {
    const char* where;  // of the DELETE
    bool (*goes)(int id, int stamp, bool even);
  };
  const TStep steps[] = {
      {"id <= 350", [](int id, int, bool) { return id <= 350; }},
      {"stamp < 450", [](int, int stamp, bool) { return stamp < 450; }},
      {"name = 'even' AND id < 1000", [](int id, int, bool even) { return even && id < 1000; }},
      {"id > 1200", [](int id, int, bool) { return id > 1200; }},
      {"stamp >= 1000 AND stamp < 1300", [](int, int stamp, bool) { return stamp >= 1000 && stamp < 1300; }},
  };
  enum class TTxn { Own, Explicit, RolledBack };
  const struct {
    bool compressed;
    TTxn txn;
  } cases[] = {{true, TTxn::Own}, {false, TTxn::Own}, {true, TTxn::Explicit}, {true, TTxn::RolledBack}};
  constexpr int kRows = 1500;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "del" + std::to_string(++n);
    SCOPED_TRACE(name);
    const std::string compress = c.compressed ? " COMPRESS FULL" : "";
    Run("CREATE TABLE " + name + " (id INTEGER, stamp INTEGER, name CHAR(20), PRIMARY KEY (id)" + compress + ")");
    Run("CREATE INDEX " + name + "s ON " + name + " (stamp)" + compress);
    std::map<int, std::pair<int, bool>> model;
    Run("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      // Stamps in another order than the ids: a delete by stamp takes the
      // primary keys from all over the index.
      const int stamp = (id * 7) % (kRows + 1);
      const bool even = id % 2 == 0;
      Run("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " + std::to_string(stamp) + ", '" +
          (even ? "even" : "odd") + "')");
      model[id] = {stamp, even};
    }
    Run("COMMIT");
    const auto check = [&](const std::string& when, bool verify) {
      SCOPED_TRACE(when);
      const int32_t rows = int32_t(model.size());
      EXPECT_EQ(Run("SELECT * FROM " + name), rows);
      EXPECT_EQ(Run("SELECT * FROM " + name + " WHERE id >= 0"), rows);
      EXPECT_EQ(Run("SELECT * FROM " + name + " WHERE stamp >= 0"), rows);
      for (int id : {1, 350, 351, 750, 999, 1000, 1200, 1201, kRows}) {
        const auto it = model.find(id);
        const int32_t there = it == model.end() ? 0 : 1;
        EXPECT_EQ(Run("SELECT * FROM " + name + " WHERE id = " + std::to_string(id)), there) << id;
        const int stamp = (id * 7) % (kRows + 1);
        EXPECT_EQ(Run("SELECT * FROM " + name + " WHERE stamp = " + std::to_string(stamp)), there) << id;
      }
      if (!verify) return;
      statement.reset();
      TDataCursor repair(dir);
      repair.SetTableName(name);
      repair.SetExclusive(true);
      EXPECT_TRUE(repair.RepairTable(true, false, false, false, false));
    };
    const auto before = model;
    if (c.txn != TTxn::Own) Run("START TRANSACTION");
    for (const TStep& step : steps) {
      int32_t expected = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (step.goes(it->first, it->second.first, it->second.second)) {
          it = model.erase(it);
          ++expected;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(Run("DELETE FROM " + name + " WHERE " + step.where), expected) << step.where;
      check(step.where, c.txn == TTxn::Own);
      if (HasFatalFailure()) return;
    }
    if (c.txn == TTxn::Explicit) Run("COMMIT");
    if (c.txn == TTxn::RolledBack) {
      Run("ROLLBACK");
      model = before;
    }
    check("at the end", true);
  }
}

}  // namespace

namespace {

// A statement changing many records takes the table's write lock once and
// gives it back at its end, also when it fails; in a large transaction its
// record locks become one lock over all records (taken again after each
// commit interval), which another user finds refusing a record lock while
// its reads go on, and which the transaction's end releases.
TEST_F(SqlDataChangeRun, ALargeStatementsLocksAreHeldOnceAndGivenBack) {
  session->SetLockEscalationCount(5);
  MakeNumbered(40);
  statement.reset();
  TDataDirectory* other = OtherUser();
  other->DataSession()->SetLockRetryCount(0);
  TDataTable* theirs = nullptr;
  ASSERT_EQ(0, other->OpenTable("t", theirs, false, false, false, false, false, false));
  const std::string index = File("t.IDX");

  Run("START TRANSACTION");
  EXPECT_EQ(Run("UPDATE t SET b = 'x' WHERE a <= 30"), 30);
  EXPECT_TRUE(ByteFree(index, IndexFileLocks::WriteRangeFirst));
  EXPECT_NO_THROW(theirs->ReadLock());
  theirs->ReadUnlock();
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { theirs->LockRecord(35); }));
  // The commit after the third record releases every record lock; the
  // fourth takes the span again.
  EXPECT_EQ(Run("DELETE FROM t WHERE a > 35 COMMIT INTERVAL 3"), 5);
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { theirs->LockRecord(34); }));
  Run("COMMIT");
  EXPECT_NO_THROW(theirs->LockRecord(34));
  theirs->ReadUnlock();
  theirs->UnlockRecord(34);
  const std::vector<std::string> rows = Rows("t");
  ASSERT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows[29], "30|x");
  EXPECT_EQ(rows[30], "31|r31");

  // Outside a transaction, failing half-way: nothing stays held.
  EXPECT_EQ(RunError("UPDATE t SET a = 100"), "#" + std::to_string(ZEFTAR_KEYVIOL));
  EXPECT_TRUE(ByteFree(index, IndexFileLocks::WriteRangeFirst));
  EXPECT_NO_THROW(theirs->WriteLock());
  theirs->WriteUnlock();
  for (uint32_t n = 1; n <= 40; ++n) EXPECT_TRUE(ByteFree(File("t.DAT"), DataFileLocks::RecordLock(n))) << n;
  other->CloseTable(theirs, false, false, false);
}

// A SELECT keeps its sources' read lock from its first read to its end
// rather than taking it for every read, but never while the caller's
// progress callback runs, and never after the run, however it ends: another
// program's writer gets through at each of those moments.
TEST_F(SqlDataChangeRun, ASelectsReadLockLastsNoLongerThanItsRun) {
  MakeNumbered(40);
  Run("CREATE TABLE u (a INTEGER, c INTEGER, PRIMARY KEY (a))");
  for (int i = 1; i <= 5; ++i) Run("INSERT INTO u VALUES (" + std::to_string(i * 3) + ", " + std::to_string(i) + ")");
  statement.reset();
  TDataDirectory* other = OtherUser();
  TDataTable* theirs = nullptr;
  ASSERT_EQ(0, other->OpenTable("t", theirs, false, false, false, false, false, false));
  auto writerGetsThrough = [&] {
    try {
      theirs->WriteLock();
    } catch (...) {
      return false;
    }
    theirs->WriteUnlock();
    return true;
  };
  struct TCase {
    const char* sql;
    bool live;
    bool callbackFails;
    int32_t rows;
  };
  const TCase cases[] = {
      {"SELECT * FROM t WHERE a > 10", false, false, 30},
      {"SELECT * FROM t WHERE a = 7", false, false, 1},
      {"SELECT b FROM t ORDER BY b DESC", false, false, 40},
      {"SELECT t.a, u.c FROM t, u WHERE t.a = u.a", false, false, 5},
      {"SELECT COUNT(*) FROM t", false, false, 1},
      {"SELECT * FROM t WHERE a < 5", true, false, 4},
      {"SELECT * FROM t WHERE a > 10", false, true, -1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.sql);
    Prepare(test.sql, test.live);
    int callbacks = 0;
    bool passedEachTime = true;
    statement->SetProgressCallback([&](TQueryStatement&, uint16_t, uint8_t&) {
      ++callbacks;
      passedEachTime = writerGetsThrough() && passedEachTime;
      if (test.callbackFails) throw std::runtime_error("stopped by the caller");
    });
    TDataCursor* result = nullptr;
    if (test.callbackFails) {
      EXPECT_THROW(statement->Execute(result, 0, 0, nullptr, nullptr), std::runtime_error);
    } else {
      statement->Execute(result, 0, 0, nullptr, nullptr);
      EXPECT_EQ(statement->RowsAffected, test.rows);
    }
    EXPECT_TRUE(passedEachTime);
    if (!test.live) {
      EXPECT_GT(callbacks, 0);
    }
    EXPECT_TRUE(writerGetsThrough());
    statement.reset();
  }
  other->CloseTable(theirs, false, false, false);
}

}  // namespace
