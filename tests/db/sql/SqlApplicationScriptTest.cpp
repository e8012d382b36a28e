// The application's own SQL run on this engine: its whole table-creation
// script as one script, with the encrypted "Users" table filled through the
// session's table password.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "app/data/Schema.h"
#include "db/engine/DataSession.h"
#include "tests/db/sql/SqlChangeSupport.h"

namespace {

using SqlApplicationScript = TSqlChangeFixture;

TEST_F(SqlApplicationScript, TheCreationScriptRunsAsAScript) {
  const std::string script = CreateTablesScript();
  // As the application does: the session holds the table password before
  // the script fills the encrypted table.
  session->AddPassword(kDefaultUsersTablePassword);
  Run(script);
  for (const TTableDef& t : SchemaTables()) {
    ASSERT_TRUE(dir->TableExists(t.Name, false)) << t.Name;
    auto c = NewCursor(dir, t.Name);
    EXPECT_EQ(c->FieldCount(), t.Columns.size()) << t.Name;
    EXPECT_EQ(c->GetRecordCount(), t.Rows.size()) << t.Name;
    EXPECT_EQ(c->GetInternalPrimaryIndex(), t.PrimaryKey.empty()) << t.Name;
    for (const TIndexDef& x : t.Indexes) EXPECT_TRUE(c->IndexExists(x.Name)) << t.Name << "." << x.Name;
  }
  // The Users table holds the one Administrator.
  std::vector<std::string> users = Rows("Users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find(kDefaultAdministratorName), std::string::npos);
  EXPECT_NE(users[0].find(kDefaultAdministratorPassword), std::string::npos);

  // The script is for a new database: "Controllers" is kept, not dropped,
  // so a second run stops at its first row with the rows as they were.
  const size_t controllers = Rows("Controllers").size();
  EXPECT_EQ(RunError(script), "#" + std::to_string(ZEFTAR_KEYVIOL));
  EXPECT_EQ(Rows("Controllers").size(), controllers);
}

TEST_F(SqlApplicationScript, AFailingStatementStopsTheScriptWithTheEarlierOnesDone) {
  EXPECT_EQ(RunError("CREATE TABLE a (x INTEGER);\r\nCREATE TABLE b (y NOSUCHTYPE);\r\nCREATE TABLE c (z INTEGER);"),
            "SQL data type keyword expected, instead found 'NOSUCHTYPE' in table column");
  EXPECT_TRUE(dir->TableExists("a", false));
  EXPECT_FALSE(dir->TableExists("b", false));
  EXPECT_FALSE(dir->TableExists("c", false));
}

}  // namespace

namespace {

// A time stamp parameter: milliseconds since the start of year 1.
struct TStampParams {
  std::vector<TFieldDescriptor> d;
  std::vector<const TFieldDescriptor*> p;
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0);
  explicit TStampParams(std::initializer_list<double> stamps) {
    uint16_t offset = 0;
    for (double s : stamps) {
      TFieldDescriptor f;
      f.SetDataType(DataType::TimeStamp);
      f.SetPhysicalSize(8);
      f.SetRecordOffset(offset);
      record[offset] = 1;
      std::memcpy(&record[offset + 1], &s, 8);
      offset = uint16_t(offset + 9);
      d.push_back(f);
    }
    for (auto& f : d) p.push_back(&f);
  }
};

constexpr double kDay = 86400000.0;
constexpr double kStart = 739000.0 * kDay;

class SqlApplicationQueries : public TSqlChangeFixture {
 protected:
  void SetUp() override {
    TSqlChangeFixture::SetUp();
    session->AddPassword(kDefaultUsersTablePassword);
    Run(CreateTablesScript());
    // Ten transactions, one every half day, entered out of order.
    for (int i : {5, 1, 9, 0, 3, 7, 2, 8, 4, 6}) {
      TStampParams p{kStart + i * kDay / 2};
      Execute("INSERT INTO \"TXNs\" (\"Datestamp\", \"Txn Code\") VALUES (?, " + std::to_string(i) + ")", p);
    }
  }
  TDataCursor* Execute(const std::string& sql, TStampParams& p, bool live = false) {
    statement = std::make_unique<TQueryStatement>(dir);
    statement->RequestLive = live ? 1 : 0;
    statement->Prepare(sql);
    TDataCursor* result = nullptr;
    statement->Execute(result, uint16_t(p.d.size()), 0, p.record.data(), p.p.data());
    return result;
  }
  // The "Txn Code" of every row of the result, in its order.
  static std::vector<int> Codes(TDataCursor& c) {
    std::vector<int> codes;
    const uint16_t n = c.GetTableFieldPosition("Txn Code");
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      bool isNull = true;
      int32_t v = -1;
      c.GetField(n, record.data(), isNull, &v);
      codes.push_back(v);
    }
    return codes;
  }
};

TEST_F(SqlApplicationQueries, TheTransactionViewGivesTheDaysRowsInTimeOrder) {
  const std::string sql = "SELECT * FROM TXNS T WHERE T.\"Datestamp\" BETWEEN ? AND ?\r\nORDER BY T.\"DATESTAMP\"";
  for (bool live : {true, false}) {
    SCOPED_TRACE(live);
    TStampParams p{kStart + kDay, kStart + 3 * kDay};
    TDataCursor* result = Execute(sql, p, live);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(statement->LiveResult, live ? 1 : 0);
    EXPECT_EQ(Codes(*result), (std::vector<int>{2, 3, 4, 5, 6}));
  }
  TStampParams from{kStart + 4 * kDay};
  EXPECT_EQ(Codes(*Execute("SELECT * FROM TXNS T WHERE T.\"Datestamp\" >= ? ORDER BY T.\"DATESTAMP\"", from, true)),
            (std::vector<int>{8, 9}));
}

// The live view of the log walks its date index: a condition on the date
// is a range of that index, so the view counts and finds its rows without
// testing each record, and gives the same rows as the copied result.
TEST_F(SqlApplicationQueries, ADateConditionOfTheLiveViewIsARangeOfTheDateIndex) {
  // One row without a stamp: no comparison takes it in.
  TStampParams none{};
  Execute("INSERT INTO \"TXNs\" (\"Txn Code\") VALUES (10)", none);
  struct TCase {
    const char* where;
    std::vector<double> stamps;
    std::vector<int> codes;
    bool wholeRange;  // no filter left over
  };
  const std::vector<TCase> cases = {
      {"T.\"Datestamp\" BETWEEN ? AND ?", {kStart + kDay, kStart + 3 * kDay}, {2, 3, 4, 5, 6}, true},
      {"T.\"Datestamp\" >= ?", {kStart + 4 * kDay}, {8, 9}, true},
      {"T.\"Datestamp\" > ?", {kStart + 4 * kDay}, {9}, true},
      {"T.\"Datestamp\" <= ?", {kStart + kDay}, {0, 1, 2}, true},
      {"T.\"Datestamp\" < ?", {kStart + kDay}, {0, 1}, true},
      {"T.\"Datestamp\" = ?", {kStart + 2 * kDay}, {4}, true},
      {"T.\"Datestamp\" BETWEEN ? AND ?", {kStart + 3 * kDay, kStart + kDay}, {}, true},
      {"T.\"Datestamp\" >= ? AND T.\"Datestamp\" < ?", {kStart + kDay, kStart + 2 * kDay}, {2, 3}, true},
      {"T.\"Datestamp\" >= ? AND T.\"Txn Code\" <> 4", {kStart + 2 * kDay}, {5, 6, 7, 8, 9}, false},
      {"T.\"Datestamp\" < ? OR T.\"Txn Code\" = 9", {kStart + kDay / 2}, {0, 9}, false},
  };
  for (const TCase& c : cases) {
    const std::string sql = std::string("SELECT * FROM TXNS T WHERE ") + c.where + " ORDER BY T.\"DATESTAMP\"";
    SCOPED_TRACE(sql);
    // The parameters point into their own descriptors: made in place.
    auto params = c.stamps.size() == 1
                      ? std::make_unique<TStampParams>(std::initializer_list<double>{c.stamps[0]})
                      : std::make_unique<TStampParams>(std::initializer_list<double>{c.stamps[0], c.stamps[1]});
    TStampParams& p = *params;
    TDataCursor* live = Execute(sql, p, true);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetRecordCount(), c.codes.size());
    EXPECT_EQ(Codes(*live), c.codes);
    EXPECT_EQ(live->FilterCount() == 0, c.wholeRange);
    // The n-th row of the range by its place, as a grid reads it (a
    // filter's rows are not counted by their place in the index).
    for (size_t n = 0; c.wholeRange && n < c.codes.size(); ++n) {
      ASSERT_TRUE(live->SetToRecNo(uint32_t(n + 1)));
      std::vector<uint8_t> record(live->RecordBufferSize(), 0);
      ASSERT_EQ(live->GetCurRecord(record.data(), false), 0);
      EXPECT_EQ(ValueText(*live, live->GetTableFieldPosition("Txn Code"), record), std::to_string(c.codes[n]));
    }
    TDataCursor* copied = Execute(sql, p, false);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(Codes(*copied), c.codes);
  }
}

// Run again with other values, the live view's range is the new one; rows
// added meanwhile inside it are counted.
TEST_F(SqlApplicationQueries, TheLiveViewRunAgainTakesTheNewRangeAndItsNewRows) {
  TStampParams first{kStart + kDay, kStart + 2 * kDay};
  statement = std::make_unique<TQueryStatement>(dir);
  statement->RequestLive = 1;
  statement->Prepare("SELECT * FROM TXNS T WHERE T.\"Datestamp\" BETWEEN ? AND ? ORDER BY T.\"DATESTAMP\"");
  TDataCursor* result = nullptr;
  statement->Execute(result, 2, 0, first.record.data(), first.p.data());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Codes(*result), (std::vector<int>{2, 3, 4}));
  TStampParams later{kStart + 4 * kDay, kStart + 9 * kDay};
  statement->Execute(result, 2, 0, later.record.data(), later.p.data());
  EXPECT_EQ(Codes(*result), (std::vector<int>{8, 9}));
  // Another statement's insert, as a download adds to the log.
  auto other = std::make_unique<TQueryStatement>(dir);
  other->Prepare("INSERT INTO \"TXNs\" (\"Datestamp\", \"Txn Code\") VALUES (?, 20)");
  TStampParams stamp{kStart + 5 * kDay};
  TDataCursor* none = nullptr;
  other->Execute(none, 1, 0, stamp.record.data(), stamp.p.data());
  result->Refresh();
  EXPECT_EQ(result->GetRecordCount(), 3u);
  EXPECT_EQ(Codes(*result), (std::vector<int>{8, 9, 20}));
}

TEST_F(SqlApplicationQueries, TheTruncationCountsAndThenDeletesTheOlderRows) {
  TStampParams cut{kStart + 2 * kDay};
  TDataCursor* counted = Execute("SELECT * FROM txns t\r\nWHERE t.\"Datestamp\" < ?", cut);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->GetRecordCount(), 4u);
  Execute("DELETE FROM txns t\r\nWHERE t.\"Datestamp\" < ?", cut);
  EXPECT_EQ(statement->RowsAffected, 4);
  TStampParams none{};
  TDataCursor* rest = Execute("SELECT * FROM TXNS T ORDER BY T.\"DATESTAMP\"", none, true);
  EXPECT_EQ(Codes(*rest), (std::vector<int>{4, 5, 6, 7, 8, 9}));
}

TEST_F(SqlApplicationQueries, TheAdministratorCountFindsTheOneAdministrator) {
  TStampParams none{};
  TDataCursor* result = Execute("select * from users u where u.\"Access Level\" = 2", none, true);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetRecordCount(), 1u);
  std::vector<uint8_t> record(result->RecordBufferSize(), 0);
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), 0);
  EXPECT_EQ(ValueText(*result, result->GetTableFieldPosition("Key"), record), "1");
}

}  // namespace
