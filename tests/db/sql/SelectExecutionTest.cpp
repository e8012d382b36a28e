// SELECT run over tables with rows: filters, joins, grouping, aggregates,
// DISTINCT, TOP, ORDER BY and UNION, each statement with the rows it must
// give; and the complaints of statements that must not run.
#include <gtest/gtest.h>

#include "tests/db/sql/SqlRunSupport.h"

namespace {

using sqlrun::Null;

class SelectRun : public sqlrun::TSqlRunFixture {
 protected:
  void SetUp() override {
    TSqlRunFixture::SetUp();
    Holder(1, "Ann");
    Holder(2, "Bob");
    Holder(3, "Cid");
    Insert("Holders", {{"Id", int64_t(4)}, {"Name", Null}});
    // OrderId, HolderId, Amount, Kind, Price, At
    auto order = [&](int64_t id, sqlrun::TValue holder, double amount, int64_t kind, double price, int64_t at) {
      Insert("Orders", {{"OrderId", id}, {"HolderId", holder}, {"Amount", amount}, {"Kind", kind}, {"Price", price},
                        {"At", at}});
    };
    order(10, int64_t(1), 5.5, 1, 1.25, 1000);
    order(11, int64_t(1), 4.5, 2, 2.50, 3000);
    order(12, int64_t(2), 10, 1, 0.10, 5000);
    order(13, int64_t(9), 1, 1, 0.05, 7000);
    order(14, Null, 2, 2, 1.00, 9000);
  }
};

struct TCase {
  const char* Sql;
  std::vector<std::string> Rows;
};

TEST_F(SelectRun, StatementsGiveTheirRows) {
  const std::vector<TCase> cases = {
      {"SELECT Id, Name FROM Holders", {"1|Ann", "2|Bob", "3|Cid", "4|NULL"}},
      {"SELECT Id FROM Holders WHERE Id > 2", {"3", "4"}},
      {"SELECT Id FROM Holders WHERE 2 < Id", {"3", "4"}},
      {"SELECT Id FROM Holders WHERE NULL = Name", {"4"}},
      {"SELECT Id FROM Holders WHERE Name IS NULL OR Id = 1", {"1", "4"}},
      {"SELECT Id FROM Holders WHERE NOT (Id = 1) AND Name LIKE 'B%'", {"2"}},
      {"SELECT Id FROM Holders WHERE Id BETWEEN 2 AND 3", {"2", "3"}},
      {"SELECT Id FROM Holders WHERE Id IN (1, 3)", {"1", "3"}},
      {"SELECT Id FROM Holders WHERE Id IN (SELECT HolderId FROM Orders)", {"1", "2"}},
      {"SELECT Id FROM Holders WHERE Id NOT IN (SELECT HolderId FROM Orders WHERE Kind = 1)", {"3", "4"}},
      {"SELECT Id * 10 AS Ten, UPPER(Name) FROM Holders WHERE Id < 3", {"10|ANN", "20|BOB"}},
      {"SELECT Name FROM Holders ORDER BY Name DESC", {"Cid", "Bob", "Ann", "NULL"}},
      {"SELECT Id FROM Holders ORDER BY 1 DESC", {"4", "3", "2", "1"}},
      {"SELECT Id FROM Holders TOP 2", {"1", "2"}},
      {"SELECT Id FROM Holders ORDER BY Id DESC TOP 2", {"4", "3"}},
      {"SELECT Id FROM Holders TOP 0", {}},
      {"SELECT DISTINCT Kind FROM Orders", {"1", "2"}},
      {"SELECT DISTINCT Kind FROM Orders ORDER BY Kind DESC", {"2", "1"}},
      {"SELECT Kind, COUNT(*), SUM(Amount) FROM Orders GROUP BY Kind", {"1|3|16.5", "2|2|6.5"}},
      {"SELECT Kind, COUNT(HolderId) FROM Orders GROUP BY Kind", {"1|3", "2|1"}},
      {"SELECT Kind, MIN(OrderId), MAX(OrderId), AVG(Amount) FROM Orders GROUP BY Kind ORDER BY Kind DESC",
       {"2|11|14|3.25", "1|10|13|5.5"}},
      {"SELECT HolderId, COUNT(*) FROM Orders GROUP BY HolderId HAVING COUNT(*) > 1", {"1|2"}},
      {"SELECT Kind, SUM(Price) FROM Orders GROUP BY Kind", {"1|1.4000", "2|3.5000"}},
      {"SELECT Kind, AVG(At) FROM Orders GROUP BY Kind", {"1|4333", "2|6000"}},
      {"SELECT Kind, RUNSUM(OrderId) FROM Orders GROUP BY Kind", {"1|35", "2|60"}},
      {"SELECT COUNT(*) FROM Orders", {"5"}},
      {"SELECT COUNT(*) FROM Orders WHERE Kind = 2", {"2"}},
      {"SELECT COUNT(*), MAX(Amount) FROM Orders", {"5|10"}},
      {"SELECT COUNT(*), SUM(Amount), AVG(Amount), MIN(Kind) FROM Orders WHERE OrderId < 0", {"0|NULL|NULL|NULL"}},
      {"SELECT 1 FROM Holders", {"1"}},
      {"SELECT H.Name, O.OrderId FROM Holders H, Orders O WHERE H.Id = O.HolderId",
       {"Ann|10", "Ann|11", "Bob|12"}},
      {"SELECT H.Name, O.OrderId FROM Orders O, Holders H WHERE O.HolderId = H.Id",
       {"Ann|10", "Ann|11", "Bob|12"}},
      {"SELECT H.Name, O.OrderId FROM Holders H INNER JOIN Orders O ON H.Id = O.HolderId WHERE O.Kind = 1",
       {"Ann|10", "Bob|12"}},
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId",
       {"1|10", "1|11", "2|12", "3|NULL", "4|NULL"}},
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId WHERE O.Kind = 1",
       {"1|10", "2|12"}},
      {"SELECT H.Id, O.OrderId FROM Holders H RIGHT OUTER JOIN Orders O ON H.Id = O.HolderId",
       {"1|10", "1|11", "2|12", "NULL|13", "NULL|14"}},
      {"SELECT H.Id, O.OrderId FROM Holders H, Orders O WHERE H.Id = 3 AND O.Kind = 2",
       {"3|11", "3|14"}},
      {"SELECT H.Id, O.OrderId FROM Holders H, Orders O WHERE H.Id = O.HolderId AND NOT (H.Id = O.HolderId)", {}},
      {"SELECT H.Id, O.OrderId FROM Holders H, Orders O WHERE H.Id < 3 AND NOT (H.Id = O.HolderId) AND O.Kind = 1",
       {"1|12", "1|13", "2|10", "2|13"}},
      {"SELECT H.Id, O.OrderId FROM Holders H, Orders O WHERE H.Id = 2 AND (O.OrderId = 10 OR H.Name = 'x')",
       {"2|10"}},
      {"SELECT H.Name, COUNT(*) FROM Holders H, Orders O WHERE H.Id = O.HolderId GROUP BY H.Name",
       {"Ann|2", "Bob|1"}},
      {"SELECT Id FROM Holders WHERE Id < 3 UNION SELECT HolderId FROM Orders WHERE HolderId IS NOT NULL",
       {"1", "2", "9"}},
      {"SELECT Id FROM Holders WHERE Id = 1 UNION ALL SELECT HolderId FROM Orders WHERE Kind = 2",
       {"1", "1", "NULL"}},
      {"SELECT Id FROM Holders WHERE Id = 1 UNION ALL SELECT Id FROM Holders WHERE Id = 2 UNION SELECT Id FROM Holders "
       "WHERE Id = 1",
       {"1", "1", "2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TDataCursor* result = nullptr;
    try {
      result = Run(c.Sql);
    } catch (const EZEFTAREngineError& e) {
      ADD_FAILURE() << e.what() << " " << e.ErrorArgument();
      continue;
    }
    EXPECT_EQ(Rows(result), c.Rows);
    EXPECT_EQ(statement->RowsAffected, int32_t(c.Rows.size()));
  }
}

TEST_F(SelectRun, AggregatesHaveTheirResultNamesAndTypes) {
  TDataCursor* result = Run("SELECT COUNT(*), SUM(OrderId), SUM(Kind), AVG(OrderId), MAX(Price), SUM(Amount) FROM Orders");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Header(result), "Count Of *,Sum Of OrderId,Sum Of Kind,Average Of OrderId,Max Of Price,Sum Of Amount");
  const uint8_t types[] = {DataType::Integer, DataType::LargeInt, DataType::Integer,
                           DataType::Float,   DataType::Bcd,      DataType::Float};
  for (uint16_t n = 1; n <= 6; ++n) EXPECT_EQ(result->Field(n).DataType(), types[n - 1]) << n;
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"5|60|7|12|2.5000|23"}));
}

TEST_F(SelectRun, StatementsThatMustNotRunSayWhy) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT Id FROM Holders ORDER BY 0", "Invalid column number '0' specified in ORDER BY clause"},
      {"SELECT Id, COUNT(*) FROM Holders GROUP BY 0", "Invalid column number '0' specified in GROUP BY clause"},
      {"SELECT Notes FROM Items ORDER BY Notes", "Invalid BLOB column 'Notes' specified in ORDER BY clause"},
      {"SELECT COUNT(*) FROM Holders HAVING COUNT(*) > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT Kind, COUNT(*) FROM Orders GROUP BY Kind HAVING SUM(Amount) > 1",
       "Expression in HAVING clause not found in source columns"},
      {"SELECT Kind FROM Orders GROUP BY Kind HAVING Kind * > 1",
       "Unknown or unexpected symbol '>' found in HAVING clause"},
      {"SELECT H.Id FROM Holders H, Orders O, Items I WHERE H.Id = O.HolderId + I.Id",
       "The join condition cannot contain multiple table correlation names in either the left or right operand in "
       "WHERE or JOIN clause"},
      {"SELECT H.Id FROM Holders H, Orders O WHERE H.Id = Z.HolderId",
       "Internal join error attempting to validate table correlation names involved in join"},
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON H.Id = 1",
       "Internal join error - JOIN clause expression for table \"O\" is invalid"},
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON O.HolderId = Z.Id",
       "Internal join error - JOIN clause expression for table \"O\" is invalid"},
  };
  for (auto& [sql, message] : cases) EXPECT_EQ(RunError(sql), message) << sql;
}

}  // namespace
