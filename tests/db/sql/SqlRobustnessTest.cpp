// Hostile and damaged statements: random token soup, statements cut short
// at every character, and nesting deep enough to exhaust the stack. Each
// must parse or fail with the SQL parse error, leaving no parameter behind
// (and, under the sanitizers, no node leaked or used after its release).
#include <random>

#include "SqlTestSupport.h"

#include "db/expr/ExpressionLiterals.h"

namespace sqltest {
namespace {

class SqlRobustnessTest : public TSqlFixture {
 protected:
  // 0 parsed, 1 refused with the parse error, 2 a number too large for 32 bits.
  int Outcome(const std::string& text) {
    try {
      Parse(text);
      while (statement_->ParseNextStatement()) {
      }
      return 0;
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << text << " -> " << e.ErrorArgument();
      EXPECT_TRUE(statement_->Parameters.empty()) << text;
      EXPECT_EQ(statement_->ParseDepth, 0) << text;
      return 1;
    } catch (const EConvertError&) {
      return 2;
    }
  }
};

TEST_F(SqlRobustnessTest, RandomTokenSoupParsesOrFailsCleanly) {
  const std::vector<std::string> words = {
      "SELECT", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "UNION", "ALL", "DISTINCT", "INTO", "MEMORY",
      "JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "FULL", "ON", "AS", "TOP", "WITH", "LOCKS", "LANGUAGE",
      "ENCRYPTED", "INSERT", "VALUES", "UPDATE", "SET", "DELETE", "CREATE", "TABLE", "INDEX", "ALTER", "ADD",
      "REDEFINE", "DROP", "PRIMARY", "KEY", "COMPRESS", "FULL", "TEXT", "STOP", "WORDS", "LAST", "AUTOINC",
      "USER", "MAJOR", "VERSION", "COMMIT", "ROLLBACK", "START", "TRANSACTION", "IF", "NOT", "EXISTS", "NULL",
      "IN", "LIKE", "BETWEEN", "AND", "OR", "IS", "COUNT", "SUM", "MAX", "UPPER", "INTEGER", "CHAR", "DECIMAL",
      "a", "b", "t", "u", "[x y]", "\"q\"", "'s'", "''", "1", "42", "99999999999", "2.5", "?", "(", ")", ",",
      ";", ".", "*", "=", "<", ">", "+", "-", "/", "\\", "#65", "/* c */"};
  std::mt19937 random(20261214);
  int outcomes[3] = {0, 0, 0};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Mostly from the start of a real statement, so the parsers get deep.
    static const char* starts[] = {"SELECT ", "SELECT a FROM t ", "INSERT INTO t ", "UPDATE t SET ",
                                   "DELETE FROM t ", "CREATE TABLE t (", "ALTER TABLE t ", "DROP INDEX ", ""};
    text = starts[random() % std::size(starts)];
    int length = 1 + int(random() % 14);
    for (int w = 0; w < length; ++w) text += words[random() % words.size()] + " ";
    ++outcomes[Outcome(text)];
  }
  // The soup reaches both ends.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

TEST_F(SqlRobustnessTest, StatementsCutShortFailCleanly) {
  const std::string statements[] = {
      "SELECT DISTINCT a AS x, COUNT(*), SUM(b * 2) FROM [t] t LEFT OUTER JOIN u ON t.a = u.a WHERE t.c IN "
      "(SELECT c FROM v WHERE v.d = ?) AND 'it''s' <> \"x\" GROUP BY 1 HAVING COUNT(a) > 1 ORDER BY x DESC "
      "NOCASE TOP 5; SELECT a FROM t UNION ALL (SELECT b FROM u) ORDER BY 1",
      "INSERT INTO t (a, 'b') VALUES (?, 1) NOAUTOINC COMMIT INTERVAL 10 FLUSH; UPDATE t x SET a = ? FROM t x, u "
      "WHERE x.a = u.a; DELETE FROM t WHERE a = 1",
      "CREATE TABLE IF NOT EXISTS \"T\" (a AUTOINC, b CHAR(10) DESCRIPTION 'd' NOT NULL DEFAULT 'x', "
      "PRIMARY KEY (a) COMPRESS FULL TEXT INDEX (b) STOP WORDS 'a an' LANGUAGE 'ANSI Standard' SORT "
      "'Default Order' ENCRYPTED WITH 'p' USER MAJOR VERSION 2 LAST AUTOINC 5); CREATE INDEX i ON t (b); "
      "ALTER TABLE t REDEFINE b c CHAR(5) AT 1, DROP PRIMARY KEY NOBACKUP; DROP INDEX t.i; COMMIT WORK FLUSH"};
  for (const std::string& text : statements) {
    EXPECT_EQ(Outcome(text), 0) << text;
    for (size_t cut = 0; cut < text.size(); ++cut) Outcome(text.substr(0, cut));
  }
}

TEST_F(SqlRobustnessTest, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "SELECT a FROM t WHERE a IN (";
    text += "SELECT a FROM t";
    for (int i = 0; i < depth; ++i) text += ")";
    return text;
  };
  EXPECT_EQ(Error(nested(TQueryStatement::kMaxQueryNesting - 1)), "(no error)");
  EXPECT_EQ(statement_->Queries.size(), size_t(TQueryStatement::kMaxQueryNesting));
  EXPECT_EQ(Error(nested(20000)), "Queries nested too deeply in WHERE clause");

  std::string chain = "SELECT a FROM t";
  for (int i = 0; i < 20000; ++i) chain += " UNION SELECT a FROM t";
  EXPECT_EQ(Error(chain), "Queries nested too deeply in SQL statement");
  EXPECT_EQ(statement_->ParseDepth, 0);
  // A long script is no nesting: each statement stands alone.
  std::string script;
  for (int i = 0; i < 2000; ++i) script += "DELETE FROM t WHERE a = ?;";
  EXPECT_EQ(Outcome(script), 0);
}

}  // namespace
}  // namespace sqltest
