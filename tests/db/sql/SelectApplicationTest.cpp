// The SELECTs the application itself runs (the transactions between two
// time stamps as a live result and as a result table, the truncation
// count, the Administrator count), the faults mended in the query side,
// WITH LOCKS, and grouping and joins checked against a model over random
// rows.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "db/base/KeyImages.h"
#include "db/engine/DataTable.h"
#include "tests/db/sql/SqlRunSupport.h"

namespace {

using sqlrun::Null;

// The parameter record of one Execute: each value after its flag byte.
struct TParams {
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<const TFieldDescriptor*> Pointers;
  std::vector<uint8_t> Record;
  template <typename T>
  void Add(uint8_t type, T value) {
    TFieldDescriptor d;
    d.SetDataType(type);
    d.SetPhysicalSize(sizeof(T));
    d.SetRecordOffset(uint16_t(Record.size()));
    Record.push_back(1);
    const size_t at = Record.size();
    Record.resize(at + sizeof(T));
    std::memcpy(&Record[at], &value, sizeof(T));
    Descriptors.push_back(d);
  }
  const TFieldDescriptor* const* Get() {
    Pointers.clear();
    for (auto& d : Descriptors) Pointers.push_back(&d);
    return Pointers.data();
  }
};

constexpr double kDayMs = 86400000.0;

class ApplicationSelects : public sqlrun::TSqlRunFixture {
 protected:
  void SetUp() override {
    TSqlRunFixture::SetUp();
    // TXNS: a time stamp with an index on it, as the application's table has.
    TTableDefinition txns;
    txns.Fields = Layout({MakeField("TxnId", DataType::Integer), MakeField("Datestamp", DataType::TimeStamp),
                          MakeField("Door", DataType::String, 20)});
    TIndexDescriptor primary, byStamp;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, 1);
    primary.SetUnique(true);
    primary.SetKeyLength(uint16_t(1 + GetFieldKeySize(DataType::Integer, 4)));
    byStamp.SetName("ByStamp");
    byStamp.SetFieldCount(1);
    byStamp.SetFieldNumber(0, 2);
    byStamp.SetKeyLength(uint16_t(1 + GetFieldKeySize(DataType::TimeStamp, 8) + 4));
    txns.IndexDescriptors = {primary, byStamp};
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("TXNS", txns, false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    TTableDefinition users;
    users.Fields = Layout({MakeField("Key", DataType::Integer), MakeField("Access Level", DataType::Integer),
                           MakeField("Name", DataType::String, 20)});
    ASSERT_EQ(0, dir->CreateTable("Users", users, false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));

    // Transactions on days 10 to 14 at noon, entered out of order.
    const int days[] = {12, 10, 14, 11, 13};
    for (int i = 0; i < 5; ++i)
      Insert("TXNS", {{"TxnId", int64_t(i + 1)},
                      {"Datestamp", (days[i] + 0.5) * kDayMs},
                      {"Door", std::string("Door ") + char('A' + i)}});
    Insert("Users", {{"Key", int64_t(7)}, {"Access Level", int64_t(1)}, {"Name", std::string("op")}});
    Insert("Users", {{"Key", int64_t(8)}, {"Access Level", int64_t(2)}, {"Name", std::string("admin")}});
  }

  std::vector<std::string> RunWith(TParams& p) {
    TDataCursor* result = nullptr;
    statement->Execute(result, uint16_t(p.Descriptors.size()), 0, p.Record.data(), p.Get());
    return Rows(result);
  }
};

TEST_F(ApplicationSelects, TransactionsBetweenTwoTimeStampsLiveAndAsResultTable) {
  const char* texts[] = {
      "SELECT * FROM \"TXNS\" T WHERE T.\"Datestamp\" >= ? AND T.\"Datestamp\" <= ? ORDER BY T.\"DATESTAMP\"",
      "SELECT * FROM \"TXNS\" T WHERE T.\"Datestamp\" BETWEEN ? AND ? ORDER BY T.\"DATESTAMP\"",
  };
  for (const char* text : texts) {
    for (bool live : {true, false}) {
      SCOPED_TRACE(std::string(text) + (live ? " live" : " table"));
      Prepare(text, live);
      EXPECT_EQ(statement->LiveResult, live ? 1 : 0);
      TParams p;
      p.Add(DataType::TimeStamp, 11 * kDayMs);
      p.Add(DataType::TimeStamp, 14 * kDayMs);
      EXPECT_EQ(RunWith(p), (std::vector<std::string>{"4|9.936e+08|Door D", "1|1.08e+09|Door A", "5|1.1664e+09|Door E"}));
      EXPECT_EQ(statement->RowsAffected, 3);
      // The prepared statement runs again with other bounds.
      TParams q;
      q.Add(DataType::TimeStamp, 0.0);
      q.Add(DataType::TimeStamp, 11 * kDayMs);
      EXPECT_EQ(RunWith(q), (std::vector<std::string>{"2|9.072e+08|Door B"}));
    }
  }
}

TEST_F(ApplicationSelects, AParameterComparedWithAnIndexedColumnUsesTheIndex) {
  Prepare("SELECT * FROM TXNS WHERE TxnId = ?");
  TParams p;
  p.Add(DataType::Integer, int32_t(3));
  EXPECT_EQ(RunWith(p), (std::vector<std::string>{"3|1.2528e+09|Door C"}));
  // The key's one record, found in the index: no filter over the table.
  TSourceTable& source = *statement->MasterQuery->FirstSourceTable();
  EXPECT_EQ(source.Cursor->FilterCount(), 0u);
  ASSERT_NE(source.KeyedRows, nullptr);
  EXPECT_EQ(source.KeyedRows->Count, 1u);
}

TEST_F(ApplicationSelects, TruncationCountTakesADateParameter) {
  Prepare("SELECT * FROM \"txns\" t WHERE t.\"Datestamp\" < ?");
  TParams p;
  p.Add(DataType::Date, int32_t(12));
  TDataCursor* result = nullptr;
  statement->Execute(result, 1, 0, p.Record.data(), p.Get());
  // Before the start of day 12: the noon transactions of days 10 and 11.
  EXPECT_EQ(statement->RowsAffected, 2);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetRecordCount(), 2u);
}

TEST_F(ApplicationSelects, AdministratorCount) {
  TDataCursor* result = Run("select * from users u where u.\"Access Level\" = 2", true);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetRecordCount(), 1u);
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"8|2|admin"}));
}

// ---------------------------------------------------------------------------
// Faults

// WHERE loses its two-table comparison to the join; the parameters that
// stay behind are still the ones the statement binds.
TEST_F(ApplicationSelects, ParametersLeftBesideAJoinStillBind) {
  const char* texts[] = {
      "SELECT U.Key, T.TxnId FROM Users U, TXNS T WHERE U.Key = T.TxnId + 6 AND ?",
      "SELECT U.Key, T.TxnId FROM Users U, TXNS T WHERE U.Key = T.TxnId + 6 AND T.TxnId = ?",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    try {
      Prepare(text);
    } catch (const EZEFTAREngineError& e) {
      // A bare parameter may be refused as a condition; it must not be
      // accepted and then bound to a node that has left the statement.
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE);
      continue;
    }
    ASSERT_EQ(statement->Parameters.size(), 1u);
    TParams yes;
    if (std::string(text).find("AND ?") != std::string::npos) yes.Add(DataType::Boolean, int16_t(1));
    else yes.Add(DataType::Integer, int32_t(2));
    TParams no;
    if (std::string(text).find("AND ?") != std::string::npos) no.Add(DataType::Boolean, int16_t(0));
    else no.Add(DataType::Integer, int32_t(5));
    EXPECT_EQ(RunWith(yes).size(), std::string(text).find("AND ?") != std::string::npos ? 2u : 1u);
    EXPECT_EQ(RunWith(no), std::vector<std::string>{});
  }
}

TEST_F(ApplicationSelects, AverageOfTimesAndDatesSumsBeyondThirtyTwoBits) {
  // 30 times near the end of the day overflow a 32-bit sum after 25.
  for (int i = 0; i < 30; ++i) Insert("Orders", {{"OrderId", int64_t(100 + i)}, {"At", int64_t(86000000)}});
  EXPECT_EQ(Rows(Run("SELECT AVG(At) FROM Orders")), (std::vector<std::string>{"86000000"}));
  EXPECT_EQ(Rows(Run("SELECT Kind, AVG(At) FROM Orders GROUP BY Kind")), (std::vector<std::string>{"NULL|86000000"}));
  // 4000 dates near day 700000 overflow after about 3070.
  {
    auto c = NewCursor(dir, "Items");
    std::vector<uint8_t> buffer(c->RecordBufferSize(), 0);
    const uint16_t day = c->GetTableFieldPosition("Day");
    for (int i = 0; i < 4000; ++i) {
      c->InitRecord(buffer.data());
      const int32_t v = 700000 + (i % 3) - 1;
      c->PutField(day, buffer.data(), &v);
      c->AppendRecord(buffer.data(), false);
    }
  }
  EXPECT_EQ(Rows(Run("SELECT AVG(Day) FROM Items")), (std::vector<std::string>{"699999"}));
}

TEST_F(ApplicationSelects, ConditionsOfEveryShapeRestrictTheResult) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      // A boolean function standing as a condition next to another table's.
      {"SELECT U.Key, T.TxnId FROM Users U, TXNS T WHERE T.TxnId < 3 AND IF(U.Key = 8, TRUE, FALSE)",
       {"8|1", "8|2"}},
      // A NOT over a comparison between two tables keeps its negation.
      {"SELECT U.Key, T.TxnId FROM Users U, TXNS T WHERE NOT (U.Key = T.TxnId + 6) AND T.TxnId < 3",
       {"7|2", "8|1"}},
      {"SELECT U.Key, T.TxnId FROM Users U, TXNS T WHERE NOT (U.Key - 6 = T.TxnId) AND T.TxnId < 3",
       {"7|2", "8|1"}},
      {"SELECT Key FROM Users WHERE NULL = Name", {}},
  };
  for (auto& [sql, rows] : cases) {
    SCOPED_TRACE(sql);
    try {
      EXPECT_EQ(Rows(Run(sql)), rows);
    } catch (const EZEFTAREngineError& e) {
      ADD_FAILURE() << e.ErrorArgument();
    }
  }
}

// A run that fails while a writer holds a table, and a run that finishes,
// leave no statement lock behind.
TEST_F(ApplicationSelects, WithLocksHoldsNoLockAfterAFailedOrAFinishedRun) {
  Prepare("SELECT U.Key FROM Users U, TXNS T WITH LOCKS");
  auto other = NewCursor(OtherUser(), "TXNS");
  other->BeginWrite();
  TDataCursor* result = nullptr;
  uint16_t code = 0;
  try {
    statement->Execute(result, 0, 0, nullptr, nullptr);
  } catch (const EZEFTAREngineError& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, ZEFTAR_LOCKTIMEOUT);
  for (auto& source : statement->MasterQuery->SourceTables)
    EXPECT_FALSE(source->Cursor->DataTable()->QueryLocked()) << source->TableName;
  other->EndWrite();
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(statement->RowsAffected, 10);
  for (auto& source : statement->MasterQuery->SourceTables)
    EXPECT_FALSE(source->Cursor->DataTable()->QueryLocked()) << source->TableName;
  // The writer is not kept out after the run.
  EXPECT_NO_THROW(other->BeginWrite());

  // The lock of the second table refused: the first one's is given back.
  TDataQuery& query = *statement->MasterQuery;
  ASSERT_EQ(query.SourceTables.size(), 2u);
  ASSERT_EQ(query.SourceTables[1]->TableName, "TXNS");
  code = 0;
  try {
    query.LockSources();
  } catch (const EZEFTAREngineError& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, ZEFTAR_LOCKTIMEOUT);
  EXPECT_FALSE(query.SourceTables[0]->Cursor->DataTable()->QueryLocked());
  other->EndWrite();
}

TEST_F(ApplicationSelects, LimitsAndProgress) {
  statement = std::make_unique<TQueryStatement>(dir);
  statement->SetMaxRowCount(2);
  std::vector<uint16_t> reported;
  statement->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t&) { reported.push_back(percent); });
  statement->Prepare("SELECT TxnId FROM TXNS ORDER BY TxnId DESC");
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  // The first two rows read are kept, then sorted.
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"2", "1"}));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), 100);

  // An abort asked for by the progress callback ends the run early.
  statement = std::make_unique<TQueryStatement>(dir);
  statement->SetProgressCallback([&](TQueryStatement&, uint16_t, uint8_t& abort) { abort = 1; });
  statement->Prepare("SELECT TxnId FROM TXNS");
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_LT(statement->RowsAffected, 5);
}

// ---------------------------------------------------------------------------
// Model: random rows, grouped and joined here and by the engine.

TEST_F(ApplicationSelects, GroupingAndJoinsAgreeWithAModel) {
  std::mt19937 random(1234);
  std::map<int, std::string> holders;
  std::vector<std::tuple<int, int, int>> orders;  // OrderId, HolderId (0 none), Kind
  for (int id = 1; id <= 12; ++id) {
    if (random() % 4 == 0) continue;
    holders[id] = "H" + std::to_string(id);
    Holder(id, holders[id]);
  }
  auto c = NewCursor(dir, "Orders");
  std::vector<uint8_t> buffer(c->RecordBufferSize(), 0);
  for (int i = 0; i < 300; ++i) {
    const int holder = int(random() % 15);
    const int kind = int(random() % 5);
    orders.emplace_back(i, holder, kind);
    c->InitRecord(buffer.data());
    const int32_t id = i, h = holder;
    const int16_t k = int16_t(kind);
    const double amount = kind * 1.5;
    c->PutField(c->GetTableFieldPosition("OrderId"), buffer.data(), &id);
    c->PutField(c->GetTableFieldPosition("HolderId"), buffer.data(), holder ? &h : nullptr);
    c->PutField(c->GetTableFieldPosition("Kind"), buffer.data(), &k);
    c->PutField(c->GetTableFieldPosition("Amount"), buffer.data(), &amount);
    c->AppendRecord(buffer.data(), false);
  }
  c.reset();

  // GROUP BY with COUNT, SUM, MIN, MAX and HAVING.
  std::map<int, std::tuple<int, double, int, int>> groups;
  for (auto& [id, holder, kind] : orders) {
    auto it = groups.find(kind);
    if (it == groups.end()) groups[kind] = {1, kind * 1.5, id, id};
    else {
      auto& [n, sum, lo, hi] = it->second;
      ++n;
      sum += kind * 1.5;
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
  }
  std::vector<std::string> expected;
  for (auto& [kind, g] : groups) {
    auto& [n, sum, lo, hi] = g;
    if (n <= 55) continue;
    char line[128];
    std::snprintf(line, sizeof line, "%d|%d|%g|%d|%d", kind, n, sum, lo, hi);
    expected.push_back(line);
  }
  EXPECT_EQ(Rows(Run("SELECT Kind, COUNT(*), SUM(Amount), MIN(OrderId), MAX(OrderId) FROM Orders GROUP BY Kind "
                     "HAVING COUNT(*) > 55")),
            expected);

  // Inner and left outer joins, and the count of a join.
  std::multiset<std::string> inner, outer;
  for (auto& [holderId, name] : holders) {
    bool any = false;
    for (auto& [id, holder, kind] : orders)
      if (holder == holderId && kind != 0) {
        inner.insert(name + "|" + std::to_string(id));
        outer.insert(name + "|" + std::to_string(id));
        any = true;
      }
    if (!any) outer.insert(name + "|NULL");
  }
  auto asSet = [](const std::vector<std::string>& rows) { return std::multiset<std::string>(rows.begin(), rows.end()); };
  EXPECT_EQ(asSet(Rows(Run("SELECT H.Name, O.OrderId FROM Holders H, Orders O WHERE O.HolderId = H.Id AND O.Kind <> 0"))),
            inner);
  EXPECT_EQ(asSet(Rows(Run("SELECT H.Name, O.OrderId FROM Orders O INNER JOIN Holders H ON H.Id = O.HolderId WHERE "
                           "O.Kind <> 0 NOJOINOPTIMIZE"))),
            inner);
  // The smaller inner table drives when the optimiser may choose.
  EXPECT_EQ(asSet(Rows(Run("SELECT H.Name, O.OrderId FROM Orders O INNER JOIN Holders H ON H.Id = O.HolderId WHERE "
                           "O.Kind <> 0"))),
            inner);
  EXPECT_EQ(statement->MasterQuery->FirstSourceTable()->CorrelationName, "H");
  EXPECT_EQ(asSet(Rows(Run("SELECT H.Name, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId AND "
                           "O.Kind <> 0"))),
            outer);
  EXPECT_EQ(Rows(Run("SELECT COUNT(*) FROM Holders H, Orders O WHERE H.Id = O.HolderId AND O.Kind <> 0")),
            (std::vector<std::string>{std::to_string(inner.size())}));
}

}  // namespace
