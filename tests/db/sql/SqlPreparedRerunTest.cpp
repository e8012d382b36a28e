// A prepared SELECT run again keeps what it can from its earlier runs; what
// it keeps must never show the table, the parameters or the indexes as they
// were. Each case runs a prepared statement, changes something, runs the
// same statement again and compares its rows with those of the same text
// prepared afresh. (An index is added or dropped only while no statement
// has the table open: a prepared statement keeps it open.)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/db/sql/SqlRunSupport.h"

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

  // The rows of statement s run with one INTEGER parameter.
  static std::vector<std::string> RunWith(TQueryStatement& s, int32_t value) {
    TFieldDescriptor d;
    d.SetDataType(DataType::Integer);
    d.SetPhysicalSize(4);
    d.SetRecordOffset(0);
    uint8_t record[5] = {1};
    std::memcpy(record + 1, &value, 4);
    const TFieldDescriptor* pointers[] = {&d};
    TDataCursor* result = nullptr;
    s.Execute(result, 1, 0, record, pointers);
    return Rows(result);
  }

  // The same text prepared for this one run.
  std::vector<std::string> Fresh(const std::string& sql, int32_t value) {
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

}  // namespace
