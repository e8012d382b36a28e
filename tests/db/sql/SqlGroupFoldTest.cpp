// A GROUP BY over whole-number, date and time keys folds each group while
// the rows are read and sorts only the groups; past a memory limit the
// rest of the rows go to the result table one by one and the sort folds
// them. Random rows (NULL keys and values, slots reused after deletes) are
// grouped three ways: folded whole, with a limit of a few groups (the held
// groups and the later rows meet in the sort) and with no memory at all
// (every row through the sort). All three must give the same rows in the
// same order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/sql/DataQuery.h"
#include "tests/db/sql/SqlRunSupport.h"

namespace {

class GroupFold : public sqlrun::TSqlRunFixture {
 protected:
  void TearDown() override {
    TDataQuery::GroupFoldBytes = limit_;
    sqlrun::TSqlRunFixture::TearDown();
  }
  // Rows of (Id, K, S, D, T, B, F, Q, N).
  void Fill(int rows, std::mt19937& random) {
    auto value = [&](int range, const char* before, const char* after) -> std::string {
      const int v = int(random() % unsigned(range + 1));
      return v == range ? "NULL" : before + std::to_string(v + 1) + after;
    };
    for (int i = 0; i < rows; ++i) {
      Run("INSERT INTO G VALUES (" + std::to_string(++id_) + ", " + value(7, "", "") + ", " + value(5, "-", "") + ", " +
          value(6, "'2026-02-0", "'") + ", " + value(4, "'11:0", ":00'") + ", " + value(3, "", "0000000000") + ", " +
          value(9, "", ".25") + ", " + value(20, "", "") + ", " + value(5, "'n", "'") + ")");
    }
  }
  std::vector<std::string> Result(const std::string& sql, size_t bytes) {
    TDataQuery::GroupFoldBytes = bytes;
    std::vector<std::string> rows;
    EXPECT_NO_THROW(rows = Rows(Run(sql))) << sql;
    return rows;
  }

  const size_t limit_ = TDataQuery::GroupFoldBytes;
  int id_ = 0;
};

TEST_F(GroupFold, FoldedGroupsMatchTheSortedOnes) {
  const std::vector<std::string> queries = {
      "SELECT K, COUNT(*), SUM(Q), MIN(F), MAX(Q) FROM G GROUP BY K",
      "SELECT K, COUNT(Q), COUNT(N), SUM(F), MIN(T), MAX(D) FROM G GROUP BY K",
      // Two keys, keys of each kind, a key that is not first in the list.
      "SELECT K, S, COUNT(*), SUM(Q) FROM G GROUP BY K, S",
      "SELECT COUNT(*), SUM(Q), S FROM G GROUP BY S",
      "SELECT D, COUNT(*), MAX(F) FROM G GROUP BY D",
      "SELECT T, COUNT(*), MIN(Q) FROM G GROUP BY T",
      "SELECT B, COUNT(*), SUM(B) FROM G GROUP BY B",
      // A column neither grouped nor aggregated takes the group's first row.
      "SELECT K, N, COUNT(*) FROM G GROUP BY K",
      // An expression column, HAVING, TOP, ORDER BY on an aggregate.
      "SELECT K, Q * 2, SUM(Q) FROM G GROUP BY K",
      "SELECT K, COUNT(*) FROM G GROUP BY K HAVING COUNT(*) > 3",
      "SELECT K, SUM(Q), MIN(Q) FROM G GROUP BY K HAVING SUM(Q) > 40 AND MIN(Q) < 5",
      "SELECT K, S, COUNT(*) FROM G GROUP BY K, S TOP 5",
      "SELECT K, COUNT(*) FROM G GROUP BY K ORDER BY 2 DESC, 1",
      // Under a WHERE filter and over a join.
      "SELECT K, COUNT(*), SUM(F) FROM G WHERE Q > 6 GROUP BY K",
      "SELECT G.K, COUNT(*), SUM(H.Q) FROM G, G H WHERE G.K = H.S GROUP BY G.K",
      // Kinds the sort alone folds, as a check that they stay right.
      "SELECT K, AVG(Q), SUM(Q) FROM G GROUP BY K",
      "SELECT N, COUNT(*) FROM G GROUP BY N",
      "SELECT F, COUNT(*) FROM G GROUP BY F",
  };
  Run("CREATE TABLE G (Id INTEGER, K INTEGER, S SMALLINT, D DATE, T TIME, B LARGEINT, F FLOAT, Q INTEGER, "
      "N CHAR(4))");
  std::mt19937 random(90210u);
  Fill(150, random);
  // Freed slots taken again: record order no longer follows the inserts.
  Run("DELETE FROM G WHERE Id BETWEEN 20 AND 60");
  Fill(30, random);
  for (const std::string& sql : queries) {
    const std::vector<std::string> sorted = Result(sql, 0);
    EXPECT_FALSE(sorted.empty()) << sql;
    EXPECT_EQ(Result(sql, limit_), sorted) << sql;
    EXPECT_EQ(Result(sql, 200), sorted) << sql;
  }
}

// A prepared GROUP BY run again sees the rows changed in between, and an
// overflowing sum fails the run as it did when the sort folded it.
TEST_F(GroupFold, RunsAgainAndFailsOnOverflow) {
  Run("CREATE TABLE V (K INTEGER, Q LARGEINT)");
  Run("INSERT INTO V VALUES (1, 5)");
  Run("INSERT INTO V VALUES (2, 7)");
  Run("INSERT INTO V VALUES (1, 6)");
  Prepare("SELECT K, SUM(Q), COUNT(*) FROM V GROUP BY K", false);
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, 0, nullptr, nullptr);
  const std::vector<std::string> first = Rows(result);
  auto again = std::move(statement);
  Run("INSERT INTO V VALUES (2, 1)");
  Run("INSERT INTO V VALUES (3, 9223372036854775807)");
  statement = std::move(again);
  statement->Execute(result, 0, 0, nullptr, nullptr);
  const std::vector<std::string> second = Rows(result);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_NE(first, second);
  Run("INSERT INTO V VALUES (3, 1)");
  EXPECT_ANY_THROW(Run("SELECT K, SUM(Q) FROM V GROUP BY K"));
}

}  // namespace
