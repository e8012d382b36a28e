// The statement over real tables: live results, parameters bound by
// position with too many and too few values and with their types, and
// scripts that add up rows affected and time statement by statement.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

#include "db/expr/ExpToken.h"
#include "tests/db/sql/SqlPrepareSupport.h"

namespace {

using T = TSqlPrepareFixture;

TEST_F(T, ALiveRequestGetsTheSourceCursorWhenItCan) {
  std::vector<int> info;
  TDataQuery& q = Prepare("SELECT Name, Id FROM Holders ORDER BY Name", true);
  EXPECT_TRUE(statement->LiveResult);
  EXPECT_TRUE(statement->ResultIsSourceCursor);
  EXPECT_EQ(q.ResultCursor, q.SourceTables[0]->Cursor.get());
  EXPECT_TRUE(q.OrderByFromIndex);
  EXPECT_EQ(q.OrderByIndex, 1);  // ByName
  ASSERT_EQ(q.ResultCursor->FieldCount(), 2);
  EXPECT_EQ(q.ResultCursor->Field(1).Name(), "Name");
  EXPECT_EQ(q.ResultCursor->Field(1).Origin(), "Holders.Name");

  // What no index or no single cursor can deliver gets a result table.
  for (const char* sql : {"SELECT Id FROM Holders ORDER BY Id DESC", "SELECT DISTINCT Name FROM Holders",
                          "SELECT Id FROM Holders h, Items i", "SELECT Id FROM Holders TOP 2",
                          "SELECT Name, COUNT(*) FROM Holders GROUP BY Name"}) {
    TDataQuery& r = Prepare(sql, true);
    EXPECT_FALSE(r.LiveResult) << sql;
    EXPECT_NE(r.ResultCursor, r.SourceTables[0]->Cursor.get()) << sql;
  }
  // Without ORDER BY a live result runs in record order.
  EXPECT_EQ(Prepare("SELECT * FROM Holders WHERE Id > 1", true).OrderByIndex, 255);
}

TEST_F(T, ALiveResultComputesItsExpressionColumnsFromTheRecord) {
  TDataQuery& q = Prepare("SELECT Name, Id * 2 AS Twice FROM Holders", true);
  ASSERT_TRUE(q.LiveResult);
  TDataCursor& c = *q.ResultCursor;
  // Id is read by the expression but not shown: a hidden field over its bytes.
  ASSERT_EQ(c.FieldCount(), 3);
  EXPECT_TRUE(c.Field(2).Calculated());
  EXPECT_TRUE(c.Field(3).Internal());
  std::vector<uint8_t> record(c.RecordBufferSize(), 0);
  const int32_t id = 21;
  c.PutTableField(1, record.data(), &id);
  c.PutTableField(2, record.data(), "Ann");
  c.CalculateFields(record.data());
  bool isNull = true;
  int32_t twice = 0;
  c.GetField(2, record.data(), isNull, &twice);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(twice, 42);
}

TEST_F(T, IndexesMatchTheOrderByLeadingFields) {
  TIndexDescriptor wanted, candidate;
  wanted.SetFieldCount(1);
  wanted.SetFieldNumber(0, 1);
  candidate.SetFieldCount(2);
  candidate.SetFieldNumber(0, 1);
  candidate.SetFieldNumber(1, 2);
  EXPECT_TRUE(TDataQuery::IndexMatchesOrderBy(nullptr, wanted, true, candidate));
  EXPECT_FALSE(TDataQuery::IndexMatchesOrderBy(nullptr, wanted, false, candidate));
  candidate.SetFieldNumber(0, 2);
  candidate.SetFieldNumber(1, 1);
  EXPECT_FALSE(TDataQuery::IndexMatchesOrderBy(nullptr, wanted, true, candidate));
  candidate.SetFieldNumber(0, 1);
  wanted.SetDescending(true);
  EXPECT_FALSE(TDataQuery::IndexMatchesOrderBy(nullptr, wanted, true, candidate));
}

// A parameter record: per parameter a flag byte and the value at its
// descriptor's offset.
struct TQueryParams {
  std::vector<TFieldDescriptor> descriptors;
  std::vector<const TFieldDescriptor*> pointers;
  std::vector<uint8_t> record = std::vector<uint8_t>(512, 0);
  uint16_t offset = 0;
  std::deque<std::string> texts;

  TFieldDescriptor& Add(uint8_t type, uint8_t size, uint8_t subType = 0) {
    TFieldDescriptor d;
    d.SetDataType(type);
    d.SetSubType(subType);
    d.SetPhysicalSize(size);
    d.SetRecordOffset(offset);
    offset = uint16_t(offset + size + 1);
    descriptors.push_back(d);
    return descriptors.back();
  }
  void Integer(int32_t v) {
    TFieldDescriptor& d = Add(DataType::Integer, 4);
    record[d.RecordOffset()] = 1;
    std::memcpy(&record[d.RecordOffset() + 1], &v, 4);
  }
  void Null(uint8_t type, uint8_t size) { Add(type, size); }
  void Memo(const std::string& text) {
    TFieldDescriptor& d = Add(DataType::Blob, 4 + sizeof(void*), SubType::Memo);
    record[d.RecordOffset()] = 1;
    texts.push_back(text);  // the record points at the bytes
    uint32_t length = uint32_t(text.size());
    const char* bytes = texts.back().data();
    std::memcpy(&record[d.RecordOffset() + 1], &length, 4);
    std::memcpy(&record[d.RecordOffset() + 5], &bytes, sizeof bytes);
  }
  const TFieldDescriptor* const* Descriptors() {
    pointers.clear();
    for (auto& d : descriptors) pointers.push_back(&d);
    return pointers.data();
  }
};

// Runs every query with a stand-in executor: each statement kind reports
// a fixed row count and a quarter of a second, a SELECT its result cursor.
void UseCountingExecutor(TQueryStatement& s, std::vector<uint8_t>* kinds = nullptr) {
  s.SetQueryExecutor([kinds](TDataQuery& q, TDataCursor*& result) {
    static const std::map<uint8_t, int32_t> rows = {{StatementKind::Insert, 1}, {StatementKind::Update, 5},
                                                    {StatementKind::Delete, 2}, {StatementKind::Select, 3}};
    auto it = rows.find(q.StatementKind);
    q.RowsAffected = it == rows.end() ? 0 : it->second;
    q.ExecutionTime = 0.25;
    result = q.StatementKind == StatementKind::Select ? q.ResultCursor : nullptr;
    if (kinds) kinds->push_back(q.StatementKind);
  });
}

TEST_F(T, ParametersBindByPosition) {
  Prepare("SELECT Id FROM Holders WHERE Id = ? AND Name = ? OR Id = ?");
  ASSERT_EQ(statement->Parameters.size(), 3u);
  UseCountingExecutor(*statement);
  TDataCursor* result = nullptr;

  TQueryParams p;
  p.Integer(42);
  p.Null(DataType::String, 21);
  p.Integer(7);
  p.Integer(99);  // more values than parameters: the surplus is ignored
  statement->Execute(result, 4, 0, p.record.data(), p.Descriptors());
  TExpToken& first = *statement->Parameters[0];
  EXPECT_EQ(first.DataType, DataType::Integer);
  EXPECT_EQ(first.ValueSize, 4u);
  EXPECT_FALSE(first.IsNull);
  int32_t v = 0;
  std::memcpy(&v, first.Value, 4);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(statement->Parameters[1]->DataType, DataType::String);
  EXPECT_TRUE(statement->Parameters[1]->IsNull);
  EXPECT_EQ(statement->Parameters[1]->ValueSize, 21u);

  // Fewer values: the rest keep theirs; none at all touches nothing.
  TQueryParams one;
  one.Integer(5);
  statement->Execute(result, 1, 0, one.record.data(), one.Descriptors());
  std::memcpy(&v, first.Value, 4);
  EXPECT_EQ(v, 5);
  std::memcpy(&v, statement->Parameters[2]->Value, 4);
  EXPECT_EQ(v, 7);
  statement->Execute(result, 0, 0, nullptr, nullptr);
  std::memcpy(&v, first.Value, 4);
  EXPECT_EQ(v, 5);

  // A memo of n characters gives n + 1 bytes, the last a terminator.
  TQueryParams memo;
  memo.Memo("hello");
  statement->Execute(result, 1, 0, memo.record.data(), memo.Descriptors());
  EXPECT_EQ(first.DataType, DataType::Blob);
  EXPECT_EQ(first.ValueSize, 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(first.Value), "hello");

  // Values without descriptors, and more descriptors than allowed, are refused.
  EXPECT_THROW(statement->Execute(result, 1, 0, nullptr, nullptr), EZEFTAREngineError);
  EXPECT_THROW(statement->BindParameters(TQueryStatement::kMaxParameters + 1, one.Descriptors(), one.record.data()),
               EZEFTAREngineError);
}

// One parameter bound run after run with descriptors that change between
// runs (a caller's record layout is its own): each run's token holds that
// run's type, size, scale and bytes whole, whatever the run before bound.
TEST_F(T, AParameterBoundAgainTakesEachRunsDescriptorAndBytesWhole) {
  Prepare("SELECT Id FROM Holders WHERE Id = ?");
  ASSERT_EQ(statement->Parameters.size(), 1u);
  UseCountingExecutor(*statement);
  struct TCase {
    const char* what;
    uint8_t type, size, decimals;
    bool null;
  };
  const TCase cases[] = {
      {"a large integer", DataType::LargeInt, 8, 0, false},
      {"an integer after 8 bytes", DataType::Integer, 4, 0, false},
      {"a time stamp", DataType::TimeStamp, 8, 0, false},
      {"a small integer", DataType::SmallInt, 2, 0, false},
      {"a BCD with decimals", DataType::Bcd, 34, 2, false},
      {"a text of 21", DataType::String, 21, 0, false},
      {"no integer", DataType::Integer, 4, 0, true},
      {"a boolean", DataType::Boolean, 1, 0, false},
      {"a large integer again", DataType::LargeInt, 8, 0, false},
  };
  TExpToken& token = *statement->Parameters[0];
  TDataCursor* result = nullptr;
  uint8_t seed = 1;
  for (const TCase& c : cases) {
    TQueryParams p;
    // Another offset each run, the value's bytes all different.
    p.Add(DataType::Integer, 4);
    TFieldDescriptor& d = p.Add(c.type, c.size);
    d.SetPhysicalDecimals(c.decimals);
    std::vector<uint8_t> bytes(c.size);
    for (uint8_t& b : bytes) b = seed++;
    p.record[d.RecordOffset()] = c.null ? 0 : 1;
    std::memcpy(&p.record[d.RecordOffset() + 1], bytes.data(), bytes.size());
    const TFieldDescriptor* only[] = {&d};
    statement->Execute(result, 1, 0, p.record.data(), only);
    EXPECT_EQ(token.DataType, c.type) << c.what;
    EXPECT_EQ(token.ValueSize, c.size) << c.what;
    EXPECT_EQ(token.Scale, c.decimals) << c.what;
    EXPECT_EQ(bool(token.IsNull), c.null) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(token.Value, token.Value + c.size), bytes) << c.what;
  }
}

TEST_F(T, ScriptsAddUpRowsAndTimeStatementByStatement) {
  statement = std::make_unique<TQueryStatement>(dir);
  std::vector<uint8_t> kinds;
  UseCountingExecutor(*statement, &kinds);
  statement->Prepare("INSERT INTO Holders VALUES (1, 'a'); INSERT INTO Holders VALUES (2, 'b'); SELECT * FROM Holders");
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{2, 2, 1}));
  EXPECT_EQ(statement->RowsAffected, 1 + 1 + 3);
  EXPECT_DOUBLE_EQ(statement->ExecutionTime, 0.75);
  EXPECT_EQ(statement->InScript, 1);
  EXPECT_EQ(statement->StatementKind, StatementKind::Select);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, statement->MasterQuery->ResultCursor);

  // ROLLBACK takes the count back to START TRANSACTION; a script ending in
  // something other than a SELECT returns no cursor; a trailing ';' ends it.
  statement = std::make_unique<TQueryStatement>(dir);
  UseCountingExecutor(*statement);
  statement->Prepare(
      "SELECT * FROM Holders; DELETE FROM Holders; START TRANSACTION; UPDATE Holders SET Id = 1; ROLLBACK;");
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(statement->RowsAffected, 3 + 2);
  EXPECT_EQ(result, nullptr);
  EXPECT_DOUBLE_EQ(statement->ExecutionTime, 1.25);

  // Without START TRANSACTION, ROLLBACK goes back to the first statement's count.
  statement = std::make_unique<TQueryStatement>(dir);
  UseCountingExecutor(*statement);
  statement->Prepare("DELETE FROM Holders; UPDATE Holders SET Id = 1; ROLLBACK");
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(statement->RowsAffected, 2);
}

TEST_F(T, AnErrorInALaterStatementPropagatesAfterTheEarlierOnesRan) {
  statement = std::make_unique<TQueryStatement>(dir);
  std::vector<uint8_t> kinds;
  UseCountingExecutor(*statement, &kinds);
  statement->Prepare("DELETE FROM Holders; SELECT Nope FROM Holders");
  TDataCursor* result = nullptr;
  try {
    statement->Execute(result, 0, 0, nullptr, nullptr);
    ADD_FAILURE() << "the second statement ran";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorArgument(), "Invalid column name 'Nope' or table correlation name '' specified in source columns");
  }
  EXPECT_EQ(kinds, (std::vector<uint8_t>{StatementKind::Delete}));
}

TEST_F(T, StatementInformationAfterPreparation) {
  statement = std::make_unique<TQueryStatement>(dir);
  std::vector<int> seen;
  statement->SetStatementInfoCallback([&](TQueryStatement&, uint8_t kind, uint8_t live, uint8_t source, uint8_t star) {
    seen = {kind, live, source, star};
  });
  statement->RequestLive = 1;
  statement->Prepare("SELECT * FROM Holders");
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1}));
  // A live result runs on the table's own cursor.
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(result, statement->MasterQuery->FirstSourceTable()->Cursor.get());
  EXPECT_EQ(statement->RowsAffected, 0);
}

TEST_F(T, DefinitionStatementsOnlyLocateTheirTable) {
  TDataQuery& q = Prepare("CREATE TABLE Fresh (A INTEGER)");
  ASSERT_NE(q.ResultCursor, nullptr);
  EXPECT_FALSE(q.ResultCursor->IsOpen());
  EXPECT_EQ(q.ResultCursor->TableName(), "Fresh");
  EXPECT_EQ(q.ResultDirectory->DirectoryPath(), dir->DirectoryPath());
  TDataQuery& m = Prepare("DROP TABLE MEMORY Gone");
  EXPECT_EQ(m.ResultDirectory->DatabaseName(), "Memory");
}

TEST_F(T, ARemoteStatementRefusesClearly) {
  TDataSession remote(false);
  remote.SetRemote(true);
  TDataDirectory directory(&remote);
  TQueryStatement s(&directory);
  try {
    s.Prepare("SELECT * FROM Holders");
    ADD_FAILURE() << "a remote statement prepared";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_REMOTECONNECT);
  }
}

}  // namespace
