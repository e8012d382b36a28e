// SELECT run over tables with rows: filters, joins, grouping, aggregates,
// DISTINCT, TOP, ORDER BY and UNION, each statement with the rows it must
// give; and the complaints of statements that must not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/expr/ExprOperators.h"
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
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON 1 = O.Kind AND H.Id = O.HolderId", {"1", "2"}},
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON NULL = O.Kind AND H.Id = O.HolderId",
       {"1|NULL", "2|NULL", "3|NULL", "4|NULL"}},
      {"SELECT HolderId, COUNT(*) FROM Orders GROUP BY HolderId HAVING 1 < COUNT(*)", {"1|2"}},
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId",
       {"1|10", "1|11", "2|12", "3|NULL", "4|NULL"}},
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId WHERE O.Kind = 1",
       {"1|10", "2|12"}},
      // A second comparison between the tables of an outer join is tested on
      // every combination, the NULL-extended ones included.
      {"SELECT H.Id, O.OrderId FROM Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId WHERE H.Id = O.Kind",
       {"1|10"}},
      {"SELECT H.Name, I.Name, O.Kind AS Name FROM Holders H, Items I, Orders O WHERE H.Id = 9", {}},
      // A table before a RIGHT OUTER JOIN joins its rows as a cross product.
      {"SELECT X.Id, H.Id, O.OrderId FROM Holders X, Holders H RIGHT OUTER JOIN Orders O ON H.Id = O.HolderId "
       "WHERE X.Id = 2",
       {"2|1|10", "2|1|11", "2|2|12", "2|NULL|13", "2|NULL|14"}},
      {"SELECT COUNT(*) FROM Holders H, Orders O", {"20"}},
      {"SELECT COUNT(*) FROM Holders H, Orders O WHERE H.Id = O.HolderId", {"3"}},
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
      // A complaint after a first comparison became a join.
      {"SELECT H.Id FROM Holders H, Orders O, Items I WHERE H.Id = O.HolderId AND H.Id = O.HolderId + I.Id",
       "The join condition cannot contain multiple table correlation names in either the left or right operand in "
       "WHERE or JOIN clause"},
      {"SELECT Kind, COUNT(*) FROM Orders GROUP BY Kind HAVING COUNT(*) > 1 AND * > 0",
       "* (all columns) symbol is not allowed in HAVING clause"},
      {"SELECT H.Id FROM Holders H, Orders O WHERE H.Id = Z.HolderId",
       "Internal join error attempting to validate table correlation names involved in join"},
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON H.Id = 1",
       "Internal join error - JOIN clause expression for table \"O\" is invalid"},
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON O.HolderId = Z.Id",
       "Internal join error - JOIN clause expression for table \"O\" is invalid"},
  };
  for (auto& [sql, message] : cases) EXPECT_EQ(RunError(sql), message) << sql;
}

// A statement refused half-way through taking its WHERE clause apart gives
// every node back to the pool exactly once.
TEST_F(SelectRun, ARefusedWhereClauseGivesEveryNodeBackOnce) {
  TExpTokenStack& pool = GlobalExpTokenStack();
  pool.Clear();
  EXPECT_NE(RunError("SELECT H.Id FROM Holders H, Orders O, Items I WHERE H.Id = O.HolderId AND "
                     "H.Id = O.HolderId + I.Id"),
            "(no error)");
  statement.reset();
  std::vector<TExpToken*> held;
  const size_t count = pool.HeldCount();
  for (size_t i = 0; i < count; ++i) held.push_back(pool.Pop());
  std::set<TExpToken*> distinct(held.begin(), held.end());
  EXPECT_EQ(distinct.size(), held.size());
  for (TExpToken* node : distinct) {
    TExpToken* n = node;
    pool.Push(n);
  }
}

// DELETE (and UPDATE) build the same join graph at preparation; the table
// they change cannot be the one a RIGHT OUTER JOIN keeps whole.
TEST_F(SelectRun, ChangedTableIsNeverTheSourceOfARightOuterJoin) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"DELETE FROM Orders O RIGHT OUTER JOIN Holders H ON O.HolderId = H.Id",
       "Internal join error - table correlation name \"H\" cannot be the target of a RIGHT OUTER JOIN"},
      {"DELETE FROM Orders O INNER JOIN Holders H ON O.HolderId = H.Id WHERE H.Name = 'Ann'", "(no error)"},
      {"DELETE FROM Orders O, Holders H WHERE O.HolderId = H.Id AND H.Id = 1", "(no error)"},
  };
  for (auto& [sql, message] : cases) EXPECT_EQ(Error(sql), message) << sql;
}

// Every source table must be reached from the driving one exactly once; a
// lone table answers that without walking the graph, so the lone table with
// comparisons of its own columns, a table named twice and a missing join
// target must still give the same rows or the same complaint.
TEST_F(SelectRun, EveryTableIsReachedOnceWhateverTheSourceCount) {
  struct TReachCase {
    const char* Sql;
    std::vector<std::string> Rows;
    const char* Error;
  };
  const std::vector<TReachCase> cases = {
      {"SELECT Id FROM Holders WHERE Id = 2", {"2"}, nullptr},
      {"SELECT H.Id FROM Holders H WHERE H.Id = H.Id AND H.Id < 3", {"1", "2"}, nullptr},
      {"SELECT O.OrderId FROM Orders O WHERE O.Kind = O.HolderId", {"10"}, nullptr},
      {"SELECT H.Id FROM Holders H WHERE H.Id = 9 OR H.Name = 'Cid'", {"3"}, nullptr},
      {"SELECT H.Name, O.OrderId FROM Holders H, Orders O WHERE H.Id = O.HolderId AND O.Kind = 2", {"Ann|11"},
       nullptr},
      {"SELECT H.Name, O.OrderId FROM Holders H INNER JOIN Orders O ON H.Id = O.HolderId AND O.OrderId > 11",
       {"Bob|12"}, nullptr},
      {"SELECT COUNT(*) FROM Holders H, Orders O", {"20"}, nullptr},
      {"SELECT A.Id, B.Id FROM Holders A, Holders B WHERE A.Id = B.Id + 1", {"2|1", "3|2", "4|3"}, nullptr},
      {"SELECT A.Id FROM Holders A INNER JOIN Holders B ON A.Id = B.Id WHERE B.Name = 'Bob'", {"2"}, nullptr},
      {"SELECT COUNT(*) FROM Holders A, Holders B, Holders C WHERE A.Id = B.Id AND B.Id = C.Id", {"4"}, nullptr},
      {"SELECT H.Id FROM Holders H, Holders H", {}, "(any)"},
      {"SELECT H.Id FROM Holders H WHERE H.Id = Z.Id", {},
       "Invalid column name 'Id' or table correlation name 'Z' specified in WHERE or JOIN clause"},
      {"SELECT H.Id FROM Holders H INNER JOIN Orders O ON O.HolderId = Z.Id", {},
       "Internal join error - JOIN clause expression for table \"O\" is invalid"},
      {"DELETE FROM Holders WHERE Id = 99", {}, "(no error)"},
      {"UPDATE Holders H SET Name = 'Ann' WHERE H.Id = H.Id AND H.Id = 1", {}, "(no error)"},
      {"DELETE FROM Orders O, Holders H WHERE O.HolderId = H.Id AND H.Id = 99", {}, "(no error)"},
  };
  for (const TReachCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    if (c.Error == nullptr) {
      EXPECT_EQ(Rows(Run(c.Sql)), c.Rows);
      // The prepared statement run again keeps its answer.
      TDataCursor* again = nullptr;
      statement->Execute(again, 0, 0, nullptr, nullptr);
      EXPECT_EQ(Rows(again), c.Rows);
    } else if (std::string(c.Error) == "(any)") {
      EXPECT_NE(RunError(c.Sql), "(no error)");
    } else {
      EXPECT_EQ(RunError(c.Sql), c.Error);
    }
  }
  EXPECT_EQ(Rows(Run("SELECT COUNT(*) FROM Holders")), (std::vector<std::string>{"4"}));
  EXPECT_EQ(Rows(Run("SELECT Name FROM Holders WHERE Id = 1")), (std::vector<std::string>{"Ann"}));
}

TEST_F(SelectRun, MemoColumnsAreCopiedIntoResults) {
  Insert("Items", {{"Id", int64_t(1)}, {"Name", std::string("a")}, {"Notes", std::string("first note")}});
  Insert("Items", {{"Id", int64_t(2)}, {"Name", std::string("b")}});
  Insert("Items", {{"Id", int64_t(3)}, {"Name", std::string("c")}, {"Notes", std::string(3000, 'x')}});
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"SELECT Id, Notes FROM Items", {"1|first note", "2|NULL", "3|" + std::string(3000, 'x')}},
      {"SELECT Id, Notes FROM Items WHERE Id <> 2 ORDER BY Id DESC", {"3|" + std::string(3000, 'x'), "1|first note"}},
      {"SELECT I.Notes, H.Name FROM Items I, Holders H WHERE I.Id = H.Id AND I.Id < 3", {"first note|Ann", "NULL|Bob"}},
      {"SELECT Notes FROM Items WHERE Id = 1 UNION ALL SELECT Notes FROM Items WHERE Id = 1",
       {"first note", "first note"}},
      {"SELECT COUNT(Notes) FROM Items", {"2"}},
  };
  for (auto& [sql, rows] : cases) {
    SCOPED_TRACE(sql);
    try {
      EXPECT_EQ(Rows(Run(sql)), rows);
    } catch (const EZEFTAREngineError& e) {
      ADD_FAILURE() << e.what() << " " << e.ErrorArgument();
    }
  }
}

// Each column is named in turn against the names all others hold at that
// moment: the written names of later items count, the numbers of earlier
// ones too.
TEST_F(SelectRun, ClashingResultNamesAreNumbered) {
  TDataCursor* result = Run("SELECT H.Name, I.Name, O.Kind AS Name, H.Id AS name FROM Holders H, Items I, Orders O");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Header(result), "Name_1,Name_2,Name_3,name");
  EXPECT_EQ(Header(Run("SELECT * FROM Holders H, Holders G")), "Id,Name,Id_1,Name_1");
}

TEST_F(SelectRun, IntoATableLeavesTheRowsThere) {
  Run("SELECT Id, Name INTO Copied FROM Holders WHERE Id < 4 ORDER BY Id DESC");
  EXPECT_EQ(statement->RowsAffected, 3);
  statement.reset();
  auto copied = NewCursor(dir, "Copied");
  EXPECT_EQ(copied->GetRecordCount(), 3u);
  EXPECT_EQ(Rows(copied.get()), (std::vector<std::string>{"3|Cid", "2|Bob", "1|Ann"}));
}

// On one table a condition an index serves becomes the cursor's filter;
// one no index serves is tested row by row. The primary key's "=" finds
// its one record in the index, and the condition is tested on that record
// unless it is that "=" alone.
TEST_F(SelectRun, IndexedConditionsBecomeCursorFilters) {
  struct TPlacement {
    const char* Sql;
    bool Residual;
    size_t Filters;
    bool KeyLookup;
  };
  const TPlacement cases[] = {
      {"SELECT Id FROM Holders WHERE Id = 2", false, 0, true},
      {"SELECT Id FROM Holders WHERE Id = 2 AND Name = 'Bob'", true, 0, true},
      {"SELECT Id FROM Holders WHERE Name = 'Bob'", false, 1, false},
      {"SELECT Id FROM Holders WHERE Id * 2 = 4", true, 0, false},
  };
  for (const TPlacement& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Rows(Run(c.Sql)), std::vector<std::string>{"2"});
    TDataQuery& q = *statement->MasterQuery;
    EXPECT_EQ(q.HasResidualCondition != 0, c.Residual);
    EXPECT_EQ(q.FirstSourceTable()->Cursor->FilterCount(), c.Filters);
    EXPECT_EQ(q.FirstSourceTable()->KeyedRows != nullptr, c.KeyLookup);
  }
}

// TEXTSEARCH and TEXTOCCURS search any text column by the word rules of its
// table: in WHERE (as the cursor's filter, or row by row), in the select
// list and in a live result, whether or not the column has a text index.
TEST_F(SelectRun, TextFunctionsSearchEveryTextColumnWithOrWithoutATextIndex) {
  for (const std::string table : {"Plain", "Indexed"}) {
    SCOPED_TRACE(table);
    Run("CREATE TABLE " + table + " (Id INTEGER, Body CHAR(40), PRIMARY KEY (Id)" +
        (table == "Indexed" ? " TEXT INDEX (Body)" : "") + ")");
    for (const char* row : {"1, 'mail and e-mail'", "2, 'mail and mailbox and mail'", "3, 'post'", "4, NULL"})
      Run("INSERT INTO " + table + " VALUES (" + row + ")");
    const std::vector<TCase> cases = {
        {"SELECT Id FROM @ WHERE TEXTSEARCH('mail*' IN Body)", {"1", "2"}},
        {"SELECT Id FROM @ WHERE TEXTSEARCH('MAILBOX mail' IN Body)", {"2"}},
        {"SELECT Id FROM @ WHERE NOT TEXTSEARCH('mail*' IN Body)", {"3", "4"}},
        {"SELECT Id FROM @ WHERE TEXTOCCURS('mail' IN Body) = 2 OR Id = 3", {"1", "2", "3"}},
        {"SELECT Id, TEXTOCCURS('mail*' IN Body) AS n FROM @", {"1|2", "2|3", "3|0", "4|0"}},
        // Left to each pair of rows: the multi-table condition.
        {"SELECT p.Id FROM @ p, Holders h WHERE p.Id = h.Id AND (TEXTSEARCH('post' IN p.Body) OR h.Name = 'Ann')",
         {"1", "3"}},
    };
    for (bool live : {false, true}) {
      for (const TCase& c : cases) {
        std::string sql = c.Sql;
        sql.replace(sql.find('@'), 1, table);
        SCOPED_TRACE(sql + (live ? " (live)" : ""));
        std::vector<std::string> rows = Rows(Run(sql, live));
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.Rows);
      }
    }
  }
}

// SUM and AVG keep a DECIMAL sum as a 64-bit currency value and a LARGEINT
// sum in 64 bits: a sum beyond that is the arithmetic overflow, not a
// wrapped number.
TEST_F(SelectRun, SumsBeyondTheirRangeAreAnOverflow) {
  Run("CREATE TABLE Big (Kind INTEGER, V DECIMAL(20,2), W LARGEINT)");
  Run("INSERT INTO Big VALUES (1, 900000000000000, 9000000000000000000)");
  Run("INSERT INTO Big VALUES (1, 900000000000000, 9000000000000000000)");
  Run("INSERT INTO Big VALUES (2, -900000000000000, -9000000000000000000)");
  Run("INSERT INTO Big VALUES (2, -900000000000000, -9000000000000000000)");
  for (const char* sql : {"SELECT SUM(V) FROM Big", "SELECT AVG(V) FROM Big WHERE Kind = 1",
                          "SELECT Kind, SUM(V) FROM Big GROUP BY Kind", "SELECT Kind, AVG(V) FROM Big GROUP BY Kind",
                          "SELECT SUM(W) FROM Big WHERE Kind = 1", "SELECT Kind, SUM(W) FROM Big GROUP BY Kind"}) {
    EXPECT_EQ(RunError(sql), kArithmeticOverflowMessage) << sql;
  }
  // Values at that size, and sums that stay in range.
  EXPECT_EQ(Rows(Run("SELECT MAX(V), MIN(W) FROM Big")),
            (std::vector<std::string>{"900000000000000.0000|-9000000000000000000"}));
  Run("INSERT INTO Big VALUES (3, 0.25, 1)");
  Run("INSERT INTO Big VALUES (3, 0.5, 2)");
  EXPECT_EQ(Rows(Run("SELECT SUM(V), AVG(V), SUM(W) FROM Big WHERE Kind = 3")),
            (std::vector<std::string>{"0.7500|0.3800|3"}));
}

// Unlike those sums, integer expressions keep the low bits of their width:
// a select item, and the same items over a filtered source, give the
// wrapped value, the largeint and integer edges included.
TEST_F(SelectRun, IntegerExpressionsWrapInTheirWidth) {
  Run("CREATE TABLE Edge (Kind INTEGER, I INTEGER, S SMALLINT, W LARGEINT)");
  Run("INSERT INTO Edge VALUES (1, 2147483647, 32767, 9000000000000000000)");
  Run("INSERT INTO Edge VALUES (2, -2147483648, -32768, -9223372036854775807)");
  Run("UPDATE Edge SET W = W - 1 WHERE Kind = 2");
  Run("INSERT INTO Edge VALUES (3, 46340, 1, 3037000499)");
  struct TCase {
    const char* Sql;
    std::vector<std::string> Rows;
  } cases[] = {
      {"SELECT Kind, W * W FROM Edge",
       {"1|-4977229585478320128", "2|0", "3|9223372030926249001"}},
      {"SELECT Kind, -W, W - 1 FROM Edge WHERE Kind > 1",
       {"2|-9223372036854775808|9223372036854775807", "3|-3037000499|3037000498"}},
      {"SELECT Kind, I + 1, I * I, -I FROM Edge",
       {"1|-2147483648|1|-2147483647", "2|-2147483647|0|-2147483648", "3|46341|2147395600|-46340"}},
      {"SELECT Kind, S * S, I + W FROM Edge WHERE Kind <> 3",
       {"1|1073676289|9000000002147483647", "2|1073741824|9223372034707292160"}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> rows = Rows(Run(c.Sql));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows) << c.Sql;
  }
}

// A live request gets the source cursor itself whenever one table can give
// the rows, chosen columns with a WHERE clause included: the conditions
// read the table's fields, whatever columns the result shows.
TEST_F(SelectRun, ChosenColumnsWithAWhereClauseStayLive) {
  const std::vector<TCase> cases = {
      {"SELECT Name FROM Holders WHERE Id > 2", {"Cid", "NULL"}},
      {"SELECT Name FROM Holders WHERE Id = 2 OR Id = 3", {"Bob", "Cid"}},
      {"SELECT Name FROM Holders WHERE UPPER(Name) = 'BOB'", {"Bob"}},
      {"SELECT Name FROM Holders WHERE Name LIKE 'C%' OR Id = 1", {"Ann", "Cid"}},
      {"SELECT Id * 2 AS Twice FROM Holders WHERE Name IS NOT NULL AND Id <> 2", {"2", "6"}},
      {"SELECT Name, Id FROM Holders WHERE Id IN (1, 4) ORDER BY Name", {"NULL|4", "Ann|1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TDataCursor* result = Run(c.Sql, true);
    EXPECT_EQ(statement->LiveResult, 1);
    EXPECT_EQ(result, statement->MasterQuery->FirstSourceTable()->Cursor.get());
    EXPECT_EQ(Rows(result), c.Rows);
  }
}

}  // namespace

