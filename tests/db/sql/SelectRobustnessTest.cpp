// Random SELECTs over tables with rows: each either runs or is refused with
// an engine error; none crashes or hangs, and the tables keep their rows.
// A second pass runs each statement again on its prepared form, which must
// give the same rows.
#include <gtest/gtest.h>

#include <random>

#include "tests/db/sql/SqlRunSupport.h"

namespace {

using sqlrun::Null;

// Shares one small data set between both tests; rows without a match and NULL keys let the outer
// joins and three-valued conditions differ from plain ones.
class RandomSelects : public sqlrun::TSqlRunFixture {
 protected:
  void SetUp() override {
    TSqlRunFixture::SetUp();
    for (int i = 1; i <= 6; ++i) Holder(i, i % 3 ? "N" + std::to_string(i) : "");
    // Orders 5 and 10 get a NULL HolderId and order 7 gets 0, so three orders have no holder. Kind
    // runs 0 to 2 and Items start at Id 1, so orders of Kind 0 match no item.
    for (int i = 1; i <= 12; ++i)
      Insert("Orders", {{"OrderId", int64_t(i)},
                        {"HolderId", i % 5 ? sqlrun::TValue(int64_t(i % 7)) : Null},
                        {"Amount", i * 0.5},
                        {"Kind", int64_t(i % 3)},
                        {"Price", i * 0.25},
                        {"At", int64_t(i * 1000)}});
    for (int i = 1; i <= 4; ++i)
      Insert("Items", {{"Id", int64_t(i)}, {"Name", std::string("I") + char('0' + i)}, {"Qty", int64_t(i * 2)},
                       {"Notes", std::string("note ") + char('a' + i)}});
  }

  // Opens a fresh cursor for each call, so the count comes from the table and not from a
  // statement's result.
  uint32_t Count(const std::string& table) { return NewCursor(dir, table)->GetRecordCount(); }
};

TEST_F(RandomSelects, EveryStatementRunsOrIsRefused) {
  std::mt19937 random(77);
  // The list must not be empty, as its size is the divisor. The choice is returned as a copy,
  // which lets a caller pass a temporary list.
  auto pick = [&](const std::vector<std::string>& options) { return options[random() % options.size()]; };
  const std::vector<std::string> columns = {"H.Id", "H.Name", "O.OrderId", "O.HolderId", "O.Amount", "O.Kind",
                                            "O.Price", "O.At", "I.Id", "I.Qty", "I.Name", "I.Notes", "Z.Id", "Nope"};
  const std::vector<std::string> values = {"1", "2", "NULL", "'N1'", "2.5", "O.Kind", "H.Id", "I.Id", "?"};
  const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
  // The lambda cannot name itself, so it is handed itself as self. The seed is fixed, but C++
  // leaves the order of the draws within one concatenation open, so another compiler may build
  // other statements.
  auto condition = [&](int depth, auto&& self) -> std::string {
    // The depth limit ends the recursion: depths 0 to 2 draw from all seven cases, depth 3 only
    // from the plain comparisons. One condition thus holds at most 2 * 2 * 2 = 8 tests.
    switch (random() % (depth > 2 ? 3 : 7)) {
      case 0:
      case 1:
      case 2:
        return pick(columns) + " " + pick(ops) + " " + (random() % 2 ? pick(values) : pick(columns));
      case 3:
        return "NOT (" + self(depth + 1, self) + ")";
      case 4:
        return "(" + self(depth + 1, self) + " OR " + self(depth + 1, self) + ")";
      case 5:
        return self(depth + 1, self) + " AND " + self(depth + 1, self);
      default:
        return pick(columns) + " " + pick({"IS NULL", "IS NOT NULL", "BETWEEN 1 AND 3", "IN (1, 2)", "LIKE 'N%'"});
    }
  };
  const std::vector<std::string> froms = {
      "Holders H",
      "Holders H, Orders O",
      "Orders O, Holders H",
      "Holders H, Orders O, Items I",
      "Holders H INNER JOIN Orders O ON H.Id = O.HolderId",
      "Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId",
      "Holders H RIGHT OUTER JOIN Orders O ON O.HolderId = H.Id",
      "Holders H LEFT OUTER JOIN Orders O ON H.Id = O.HolderId INNER JOIN Items I ON O.Kind = I.Id",
      "Holders H RIGHT OUTER JOIN Orders O ON O.HolderId = H.Id LEFT OUTER JOIN Items I ON I.Id = O.Kind",
      "Holders H INNER JOIN Orders O ON H.Id = O.HolderId AND O.Kind = 1 RIGHT OUTER JOIN Items I ON I.Id = H.Id",
      "Orders O INNER JOIN Holders H ON H.Id = O.HolderId OR H.Id = O.Kind",
  };
  const std::vector<std::string> selects = {"*", "COUNT(*)", "H.Id, COUNT(*)", "DISTINCT H.Name",
                                            "H.Id, SUM(O.Amount), AVG(O.At), MAX(O.Price)", "H.Id * 2, UPPER(H.Name)",
                                            "O.Kind, MIN(O.OrderId)", "I.Notes", "1"};
  const uint32_t holders = Count("Holders"), orders = Count("Orders"), items = Count("Items");
  int ran = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::string sql = "SELECT " + pick(selects) + " FROM " + pick(froms);
    // Each clause is drawn independently of the others, so HAVING can come without GROUP BY, and a
    // UNION can follow ORDER BY or join selects of different widths.
    if (random() % 4) sql += " WHERE " + condition(0, condition);
    if (random() % 3 == 0) sql += " GROUP BY 1";
    if (random() % 5 == 0) sql += " HAVING COUNT(*) > 1";
    if (random() % 3 == 0) sql += " ORDER BY 1" + std::string(random() % 2 ? " DESC" : "");
    if (random() % 6 == 0) sql += " TOP 3";
    if (random() % 8 == 0) sql += " UNION SELECT " + pick(selects) + " FROM Holders H";
    SCOPED_TRACE(sql);
    try {
      // The rows are taken as text before the second run, and the vectors are compared element by
      // element, so their order must agree too.
      const std::vector<std::string> first = Rows(Run(sql));
      // The same prepared statement run again gives the same rows.
      TDataCursor* again = nullptr;
      statement->Execute(again, 0, 0, nullptr, nullptr);
      EXPECT_EQ(Rows(again), first);
      ++ran;
    } catch (const EZEFTAREngineError& e) {
      // The complaints of a graph or a filter the engine built wrongly
      // itself are never the answer to a statement.
      const std::string message = e.ErrorArgument();
      EXPECT_EQ(message.find("Internal table filter error"), std::string::npos);
      EXPECT_EQ(message.find("Internal join optimization error"), std::string::npos);
      EXPECT_EQ(message.find("Internal error"), std::string::npos);
      ++refused;
    }
  }
  // Lets go of the last prepared statement before the tables are counted through new cursors.
  statement.reset();
  // Without these lower bounds the loop would also pass if every statement were refused, or none.
  EXPECT_GT(ran, 50);
  EXPECT_GT(refused, 10);
  EXPECT_EQ(Count("Holders"), holders);
  EXPECT_EQ(Count("Orders"), orders);
  EXPECT_EQ(Count("Items"), items);
}

// Absurdly long conditions and chains run or are refused, never crash.
TEST_F(RandomSelects, HugeStatementsRunOrAreRefused) {
  // Joins n copies of the term with n - 1 operators: n = 3 gives "Id > 0 AND Id > 0 AND Id > 0".
  auto chain = [](const std::string& term, const std::string& op, int n) {
    std::string text = term;
    for (int i = 1; i < n; ++i) text += " " + op + " " + term;
    return text;
  };
  std::string nots;
  // Each NOT brings its own trailing space, so the condition can follow directly. An even number
  // of them leaves its truth value unchanged.
  for (int i = 0; i < 500; ++i) nots += "NOT ";
  std::string unions = "SELECT Id FROM Holders";
  for (int i = 0; i < 40; ++i) unions += " UNION SELECT Id FROM Holders WHERE Id = " + std::to_string(i % 6);
  const std::vector<std::string> texts = {
      "SELECT Id FROM Holders WHERE " + chain("Id > 0", "AND", 3000),
      "SELECT H.Id FROM Holders H, Orders O WHERE " + chain("H.Id = O.HolderId", "AND", 1000),
      "SELECT H.Id FROM Holders H, Orders O WHERE " + chain("H.Id > O.Kind", "OR", 1000),
      "SELECT H.Id FROM Holders H, Orders O WHERE " + chain("H.Id > 1 AND O.Kind = 1", "AND", 200),
      "SELECT Id FROM Holders WHERE " + nots + "Id = 1",
      "SELECT H.Id FROM Holders H, Orders O WHERE " + nots + "(H.Id = O.HolderId)",
      unions,
  };
  for (const std::string& text : texts) {
    // The first text alone has about 33,000 characters, so only its start goes into a failure
    // message.
    SCOPED_TRACE(text.substr(0, 80));
    try {
      Run(text);
    } catch (const EZEFTAREngineError& e) {
      // Only the parser may draw a line; what it passes runs.
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << e.what();
    }
    // Stands outside the try block, so a refused text's statement is released as well before the
    // next one.
    statement.reset();
  }
  EXPECT_EQ(Count("Holders"), 6u);
}

}  // namespace
