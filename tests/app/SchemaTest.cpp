/*
 * Checks the SQL script that creates the tables by reading its text back and comparing it with
 * expectations written out here. SplitScript cuts the script into statements, WithPrefix picks
 * them by their opening words, and CreateOf and InsertsOf turn them into columns, clauses and
 * values. Further tests hold the script against the table definitions, follow passwords from the
 * settings into the script, and try the limits of the name functions. Statements builds and splits
 * the script anew on each call, so tests share no parsed state.
 */
#include "app/data/Schema.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/data/SchemaSecrets.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "tests/support/TempDir.h"

namespace {

// ---------------------------------------------------------------------------
// A reader of the script that knows nothing of how it was built: statements
// split at ';' outside strings and comments, and the pieces of a CREATE TABLE
// and an INSERT read back from their text.

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  // A blank string has no first character to keep, and passing npos on to substr would throw.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Statements without their ';', and whatever follows the last one.
struct TSplit {
  // Comment text with its delimiters; several comments would be joined here, so comparing it with
  // one comment also shows there is no second.
  std::string Comment;
  std::vector<std::string> Statements;
  // Kept untrimmed so that a test can tell whether anything but white space follows the last
  // statement.
  std::string Rest;
};

// Walks the script with quote as its state: 0 outside a string, otherwise the character that will
// close it. Semicolons and comment openers inside a string are therefore plain text. An unclosed
// string or comment throws, so damaged text cannot pass as a shorter list of statements.
TSplit SplitScript(const std::string& script) {
  TSplit out;
  std::string current;
  char quote = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (quote) {
      current += c;
      if (c == quote) {
        // A doubled quote stands for one quote inside the string: both characters are kept and the
        // string stays open. In "a""b;c" the semicolon is thus still text.
        if (i + 1 < script.size() && script[i + 1] == quote) current += script[++i];
        else quote = 0;
      }
    } else if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
      size_t end = script.find("*/", i + 2);
      if (end == std::string::npos) throw std::runtime_error("open comment");
      out.Comment += script.substr(i, end + 2 - i);
      // Leaves i on the closing slash, and the loop's own step moves past it. The comment is not
      // added to current, so the next statement still starts with its keyword.
      i = end + 1;
    } else if (c == '"' || c == '\'') {
      quote = c;
      current += c;
    } else if (c == ';') {
      // Trimming removes the line breaks between statements; the prefix tests below need the
      // keyword at position 0.
      out.Statements.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Reaching the end with quote still set means the closing quote was missing or was taken for
  // half of a doubled one.
  if (quote) throw std::runtime_error("open string");
  out.Rest = current;
  return out;
}

// Splits at a separator outside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  // A simple toggle copes with doubled quotes too: the pair flips it twice, and no separator can
  // stand between the two. Single quotes have no effect here, unlike in SplitScript.
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == separator && !quoted) {
      parts.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last part has no separator behind it, so empty text gives one empty part and not an empty
  // list.
  parts.push_back(Trim(current));
  return parts;
}

// The table name in double quotes that follows a statement's head; the
// position after its closing quote goes to end.
std::string TableAfterHead(const std::string& statement, const std::string& headWithQuote, size_t& end) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(statement.rfind(headWithQuote, 0), 0u) << statement;
  // The head includes the opening quote, so the search starts at the first letter of the name and
  // finds the closing one.
  end = statement.find('"', headWithQuote.size());
  return statement.substr(headWithQuote.size(), end - headWithQuote.size());
}

struct TParsedCreate {
  std::string Table;
  std::vector<std::pair<std::string, std::string>> Columns;  // name, type
  std::vector<std::string> Clauses;                          // the lines after the columns
  // Overwritten at each column line, so after parsing it describes the last column.
  bool CommaAfterLastColumn = false;
};

// The lines of a CREATE TABLE between its parentheses: one column or one
// clause a line.
TParsedCreate ParseCreate(const std::string& statement) {
  TParsedCreate p;
  size_t nameEnd = 0;
  p.Table = TableAfterHead(statement, "CREATE TABLE IF NOT EXISTS \"", nameEnd);
  // The first parenthesis opens the list, and the last one closes it. Searching from the end is
  // needed because types such as CHARACTER(40) and the primary key have parentheses of their own.
  size_t open = statement.find('(');
  size_t close = statement.rfind(')');
  EXPECT_EQ(close, statement.size() - 1) << "nothing may follow the closing parenthesis";
  std::string body = statement.substr(open + 1, close - open - 1);
  // Columns start with a quoted name, clauses with a keyword. After the first clause, further
  // lines count as clauses too, so a column that came too late would show up as a wrong clause.
  bool inColumns = true;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    // The last line may end without a line break; pos then moves beyond the body and the loop
    // stops.
    if (eol == std::string::npos) eol = body.size();
    std::string line = Trim(body.substr(pos, eol - pos));
    pos = eol + 2;
    if (line.empty()) continue;
    if (inColumns && line[0] == '"') {
      bool comma = line.back() == ',';
      // The comma is noted and removed before the type is read, or "INTEGER," would not match
      // INTEGER.
      if (comma) line.pop_back();
      // Names may contain spaces, so the closing quote ends the name: "Reader A" CHARACTER(40)
      // gives Reader A and CHARACTER(40).
      size_t q = line.find('"', 1);
      p.Columns.emplace_back(line.substr(1, q - 1), Trim(line.substr(q + 1)));
      p.CommaAfterLastColumn = comma;
    } else {
      inColumns = false;
      p.Clauses.push_back(line);
    }
  }
  return p;
}

// The values of an INSERT ... VALUES (...) [NOAUTOINC].
struct TParsedInsert {
  std::string Table;
  std::vector<std::string> Values;
  bool NoAutoInc = false;
};

TParsedInsert ParseInsert(const std::string& statement) {
  TParsedInsert p;
  size_t nameEnd = 0;
  p.Table = TableAfterHead(statement, "INSERT INTO \"", nameEnd);
  // nameEnd is the position of the closing quote. The nine characters after it end with the
  // opening parenthesis, which is why that one stands at nameEnd + 9.
  EXPECT_EQ(statement.substr(nameEnd + 1, 9), " VALUES (") << statement;
  size_t open = nameEnd + 9;
  // Taken from the end, because a text value may itself contain a closing parenthesis.
  size_t close = statement.rfind(')');
  // Values keep their SQL quotes and doubled quotes, so text and numbers stay distinct and a text
  // value is expected as "\"P\"".
  p.Values = SplitOutsideQuotes(statement.substr(open + 1, close - open - 1), ',');
  std::string tail = Trim(statement.substr(close + 1));
  p.NoAutoInc = tail == "NOAUTOINC";
  // Nothing but NOAUTOINC may follow the values; other text fails here and does not pass unnoticed
  // as a false NoAutoInc.
  EXPECT_TRUE(tail.empty() || p.NoAutoInc) << tail;
  return p;
}

std::vector<std::string> Statements() { return SplitScript(CreateTablesScript()).Statements; }

std::vector<std::string> WithPrefix(const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& s : Statements())
    if (s.rfind(prefix, 0) == 0) found.push_back(s);
  return found;
}

// Expects a single CREATE for the table. The closing quote in the prefix keeps a name from
// matching a longer one. With no match an empty result is returned, so the caller's comparison
// fails without an access beyond the vector; ASSERT is no choice here because it needs a function
// returning void.
TParsedCreate CreateOf(const std::string& table) {
  auto creates = WithPrefix("CREATE TABLE IF NOT EXISTS \"" + table + "\"");
  EXPECT_EQ(creates.size(), 1u) << table;
  return creates.empty() ? TParsedCreate{} : ParseCreate(creates[0]);
}

// Rows come in script order, so callers can index them by key. An empty list is a valid answer, as
// some tables start without rows.
std::vector<TParsedInsert> InsertsOf(const std::string& table) {
  std::vector<TParsedInsert> rows;
  for (const std::string& s : WithPrefix("INSERT INTO \"" + table + "\"")) rows.push_back(ParseInsert(s));
  return rows;
}

// ---------------------------------------------------------------------------
// The script as a whole

TEST(SchemaScript, OpensWithTheCommentLineAndEndsAfterTheLastStatement) {
  std::string script = CreateTablesScript();
  EXPECT_EQ(script.rfind("/* SQL-92 Table Creation Script with ZEFTAR Extensions */\r\n", 0), 0u);
  TSplit split = SplitScript(script);
  // Equality, not a search, so a second comment anywhere in the script would fail.
  EXPECT_EQ(split.Comment, "/* SQL-92 Table Creation Script with ZEFTAR Extensions */");
  EXPECT_EQ(Trim(split.Rest), "") << "text after the last ';'";
  // Every statement stands on lines of its own, a blank line before it.
  EXPECT_EQ(script.find("\n\n"), std::string::npos) << "bare line feeds";
  // One boundary stands as the sample: semicolon, line end, blank line, next statement.
  EXPECT_NE(script.find(";\r\n\r\nCREATE TABLE IF NOT EXISTS \"Controllers\""), std::string::npos);
}

// A table is created before its indexes and rows, because those need it to exist. Config is
// dropped and not created again, and Controllers is created without a DROP before it.
TEST(SchemaScript, StatementsComeInTheirOrder) {
  // The head of each statement: its kind and the names it acts on.
  std::vector<std::string> expected = {"DROP TABLE IF EXISTS \"Config\"",
                                       "CREATE TABLE IF NOT EXISTS \"Controllers\""};
  for (int i = 0; i < 16; ++i) expected.push_back("INSERT INTO \"Controllers\"");
  expected.push_back("DROP TABLE IF EXISTS \"Group1\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"Group1\"");
  // Of the five group tables, Group1 alone gets an index.
  expected.push_back("CREATE INDEX IF NOT EXISTS \"Description\" ON \"Group1\" (\"Description\") COMPRESS FULL");
  for (const char* g : {"Group2", "Group3", "Group4", "Group5"}) {
    expected.push_back(std::string("DROP TABLE IF EXISTS \"") + g + "\"");
    expected.push_back(std::string("CREATE TABLE IF NOT EXISTS \"") + g + "\"");
  }
  expected.push_back("DROP TABLE IF EXISTS \"Holders\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"Holders\"");
  // The indexes on Holders run from the fifth user field back to the card number, each named after
  // its column.
  for (const char* i : {"UDF5", "UDF4", "UDF3", "UDF2", "UDF1", "Group5", "Group4", "Group3", "Group2",
                        "Group1", "Last Name", "First Name", "Card Number"})
    expected.push_back(std::string("CREATE INDEX IF NOT EXISTS \"") + i + "\" ON \"Holders\" (\"" + i +
                       "\") COMPRESS FULL");
  expected.push_back("DROP TABLE IF EXISTS \"TXNs\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"TXNs\"");
  // The indexes on TXNs and Users have no COMPRESS FULL, unlike those on Group1 and Holders.
  expected.push_back("CREATE INDEX IF NOT EXISTS \"Datestamp\" ON \"TXNs\" (\"Datestamp\")");
  expected.push_back("DROP TABLE IF EXISTS \"Users\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"Users\"");
  expected.push_back("CREATE INDEX IF NOT EXISTS \"Username\" ON \"Users\" (\"Username\")");
  expected.push_back("INSERT INTO \"Users\"");
  expected.push_back("DROP TABLE IF EXISTS \"AccessP\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"AccessP\"");
  for (int i = 0; i < 10; ++i) expected.push_back("INSERT INTO \"AccessP\"");
  expected.push_back("DROP TABLE IF EXISTS \"Holidays\"");
  expected.push_back("CREATE TABLE IF NOT EXISTS \"Holidays\"");

  std::vector<std::string> statements = Statements();
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(statements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& s = statements[i];
    // DROP and CREATE INDEX are expected in full, so extra text at their end fails too. For CREATE
    // TABLE and INSERT only the head is compared here; other tests look at their columns and
    // values.
    bool exact = s.rfind("DROP", 0) == 0 || s.rfind("CREATE INDEX", 0) == 0;
    EXPECT_EQ(exact ? s : s.substr(0, expected[i].size()), expected[i]) << "statement " << i;
  }
}

TEST(SchemaScript, EveryTableEndsWithItsClausesInTheEnginesOrder) {
  struct TCase {
    const char* table;
    const char* primaryKey;  // the PRIMARY KEY line, or nullptr
    bool encrypted;
  };
  const TCase cases[] = {
      {"Controllers", "PRIMARY KEY (\"DeviceID\") COMPRESS FULL", false},
      {"Group1", "PRIMARY KEY (\"Key\") COMPRESS FULL", false},
      {"Group2", nullptr, false},
      {"Group3", nullptr, false},
      {"Group4", nullptr, false},
      {"Group5", nullptr, false},
      {"Holders", "PRIMARY KEY (\"Key\") COMPRESS FULL", false},
      {"TXNs", "PRIMARY KEY (\"Key\") COMPRESS FULL", false},
      {"Users", nullptr, true},
      {"AccessP", "PRIMARY KEY (\"Key\") COMPRESS FULL", false},
      {"Holidays", "PRIMARY KEY (\"Date\") COMPRESS FULL", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    TParsedCreate p = CreateOf(c.table);
    // Comparing the whole list checks the order and also rules out extra clauses. The optional
    // ones are the primary key, which comes first, and the encryption, which stands between the
    // language and the version.
    std::vector<std::string> clauses;
    if (c.primaryKey) clauses.push_back(c.primaryKey);
    clauses.push_back("LANGUAGE \"ANSI Standard\" SORT \"Default Order\"");
    if (c.encrypted) clauses.push_back("ENCRYPTED WITH \"39461\"");
    clauses.push_back("USER MAJOR VERSION 1");
    EXPECT_EQ(p.Clauses, clauses);
    // A comma leads on to the primary key; a table without one goes straight
    // on to LANGUAGE.
    EXPECT_EQ(p.CommaAfterLastColumn, c.primaryKey != nullptr);
    // ParseCreate puts whatever follows a column's name into its type, so an attribute added to a
    // column would turn up in this text.
    for (const auto& [name, type] : p.Columns) {
      EXPECT_EQ(type.find("DEFAULT"), std::string::npos) << name;
      EXPECT_EQ(type.find("NOT NULL"), std::string::npos) << name;
      EXPECT_EQ(type.find("DESCRIPTION"), std::string::npos) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// Columns and types

using TColumns = std::vector<std::pair<std::string, std::string>>;

// The order counts as much as the names and types, because the INSERT statements list no column
// names and their values go in by position.
TEST(SchemaScript, ControllersColumnsAndTypes) {
  const TColumns expected = {
      {"DeviceID", "INTEGER"},           {"Reader A", "CHARACTER(40)"},    {"Reader B", "CHARACTER(40)"},
      {"Doors", "INTEGER"},              {"Time Master", "BOOLEAN"},       {"Door A Forced", "BOOLEAN"},
      {"Door B Forced", "BOOLEAN"},      {"Door A Left", "BOOLEAN"},       {"Door B Left", "BOOLEAN"},
      {"Reader A Access", "BOOLEAN"},    {"Reader B Access", "BOOLEAN"},   {"Reader A Denied", "BOOLEAN"},
      {"Reader B Denied", "BOOLEAN"},    {"Door A Allowed Open", "INTEGER"}, {"Door B Allowed Open", "INTEGER"},
      {"Door A Left Open", "INTEGER"},   {"Door B Left Open", "INTEGER"},  {"Door A Strike Time", "FLOAT"},
      {"Door B Strike Time", "FLOAT"},   {"Door A Open Delay", "FLOAT"},   {"Door B Open Delay", "FLOAT"},
      {"Reader A APB Time", "INTEGER"},  {"Reader B APB Time", "INTEGER"}, {"Reader A Alarm Beep", "BOOLEAN"},
      {"Reader B Alarm Beep", "BOOLEAN"}, {"Door A Switch", "BOOLEAN"},    {"Door B Switch", "BOOLEAN"},
      {"Door A Relay", "CHARACTER(1)"},  {"Door B Relay", "CHARACTER(1)"}, {"Active", "BOOLEAN"},
      {"Cfg Required", "BOOLEAN"},       {"Holidays Required", "BOOLEAN"}, {"DateTime Required", "BOOLEAN"},
      {"Delete Holders", "BOOLEAN"},     {"APB Type", "INTEGER"},          {"Reader A APB", "BOOLEAN"},
      {"Reader B APB", "BOOLEAN"},       {"OCT Pulse Time", "INTEGER"},    {"Version", "CHARACTER(4)"},
      {"Memory", "INTEGER"},             {"Door A State", "INTEGER"},      {"Door B State", "INTEGER"},
  };
  EXPECT_EQ(CreateOf("Controllers").Columns, expected);
}

TEST(SchemaScript, SmallTablesColumnsAndTypes) {
  // The five group tables share one layout, though only Group1 has a primary key.
  const TColumns group = {{"Key", "AUTOINC"}, {"Description", "CHARACTER(60)"}};
  for (const char* g : {"Group1", "Group2", "Group3", "Group4", "Group5"}) EXPECT_EQ(CreateOf(g).Columns, group) << g;

  TColumns txns = {{"Key", "AUTOINC"},         {"Datestamp", "TIMESTAMP"},    {"System", "BOOLEAN"},
                   {"Alarm", "BOOLEAN"},       {"Card Number", "LARGEINT"},   {"DeviceID", "INTEGER"},
                   {"Reader", "CHARACTER(1)"}, {"Txn Code", "INTEGER"},       {"First Name", "CHARACTER(50)"},
                   {"Last Name", "CHARACTER(50)"}, {"Group1", "INTEGER"},     {"Group2", "INTEGER"},
                   {"Group3", "INTEGER"},      {"Group4", "INTEGER"},         {"Group5", "INTEGER"}};
  EXPECT_EQ(CreateOf("TXNs").Columns, txns);

  TColumns users = {{"Key", "AUTOINC"}, {"Username", "CHARACTER(30)"}, {"Password", "CHARACTER(20)"},
                    {"Access Level", "INTEGER"}};
  EXPECT_EQ(CreateOf("Users").Columns, users);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(CreateOf("Holidays").Columns, (TColumns{{"Date", "TIMESTAMP"}}));
}

TEST(SchemaScript, HoldersColumnsInterleaveTheReadersOfEachController) {
  TColumns expected = {{"Key", "INTEGER"}, {"First Name", "CHARACTER(50)"}, {"Last Name", "CHARACTER(50)"}};
  for (int n = 1; n <= 5; ++n) expected.push_back({"Group" + std::to_string(n), "INTEGER"});
  for (int n = 1; n <= 5; ++n) expected.push_back({"UDF" + std::to_string(n), "CHARACTER(30)"});
  expected.push_back({"Contact Number", "CHARACTER(20)"});
  expected.push_back({"Active", "BOOLEAN"});
  expected.push_back({"Card Number", "LARGEINT"});
  expected.push_back({"APB", "BOOLEAN"});
  // Readers A and B of a controller stand side by side, so controller c has its pair at 17 + 2c
  // and 18 + 2c.
  for (int c = 0; c < 16; ++c) {
    expected.push_back({"AP" + std::to_string(c) + "A", "INTEGER"});
    expected.push_back({"AP" + std::to_string(c) + "B", "INTEGER"});
  }
  expected.push_back({"Delete", "BOOLEAN"});
  expected.push_back({"Controllers", "INTEGER"});
  TColumns got = CreateOf("Holders").Columns;
  // The fixed positions read below need the full length, so a wrong count ends the test here.
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got, expected);
  // Before the reader columns come 3 for key and names, 5 groups, 5 user fields and 4 more, which
  // makes 17. Reader B of controller 15 is then at 17 + 2 * 15 + 1 = 48.
  EXPECT_EQ(got[17].first, "AP0A");
  EXPECT_EQ(got[48].first, "AP15B");
}

TEST(SchemaScript, AccessParameterColumnsRunDayByDay) {
  TColumns got = CreateOf("AccessP").Columns;
  // Key and description, eight days of nine columns, and Controllers at the end: 2 + 72 + 1 = 75.
  ASSERT_EQ(got.size(), 75u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Key", "INTEGER"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Description", "CHARACTER(50)"}));
  EXPECT_EQ(got[74], (std::pair<std::string, std::string>{"Controllers", "INTEGER"}));
  // Break b has the digits b and b + 1 in its name, from TZ12 for the first to TZ45 for the
  // fourth.
  const char* breaks[] = {"TZ12", "TZ23", "TZ34", "TZ45"};
  for (int d = 0; d < 8; ++d) {
    const std::string day = "Day" + std::to_string(d) + " ";
    for (int z = 0; z < 5; ++z)
      EXPECT_EQ(got[2 + d * 9 + z], (std::pair<std::string, std::string>{day + "TZ" + std::to_string(z + 1) + " Active",
                                                                         "BOOLEAN"}));
    // Within a day the breaks follow the five zone flags. For day 7 they take 2 + 63 + 5 = 70 up
    // to 73, just before Controllers at 74.
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(got[2 + d * 9 + 5 + b], (std::pair<std::string, std::string>{day + breaks[b] + " Time", "TIME"}));
  }
}

TEST(SchemaScript, DefinitionsAndScriptAgree) {
  // The definitions other code reads are the ones the script creates.
  for (const TTableDef& t : SchemaTables()) {
    SCOPED_TRACE(t.Name);
    TParsedCreate p = CreateOf(t.Name);
    // The loop below reads both lists by the same index, so a difference in length has to stop the
    // test.
    ASSERT_EQ(p.Columns.size(), t.Columns.size());
    for (size_t i = 0; i < t.Columns.size(); ++i) {
      EXPECT_EQ(p.Columns[i].first, t.Columns[i].Name);
      EXPECT_EQ(p.Columns[i].second, ColumnTypeSql(t.Columns[i]));
    }
    // A row must have a value for every column, since nothing in the statement says which columns
    // its values belong to.
    for (const TParsedInsert& row : InsertsOf(t.Name)) EXPECT_EQ(row.Values.size(), t.Columns.size());
  }
  // Controllers, five groups, Holders, TXNs, Users, AccessP and Holidays make 11. Config, which
  // the script only drops, has no definition.
  EXPECT_EQ(SchemaTables().size(), 11u);
}

// ---------------------------------------------------------------------------
// First rows

TEST(SchemaScript, SixteenControllersDifferOnlyInAddressAndReaderNames) {
  std::vector<TParsedInsert> rows = InsertsOf("Controllers");
  ASSERT_EQ(rows.size(), 16u);
  TParsedCreate create = CreateOf("Controllers");
  // The value every controller starts with, by column.
  const std::vector<std::pair<std::string, std::string>> firstValues = {
      {"Doors", "2"},           {"Time Master", "FALSE"},        {"Door A Forced", "FALSE"},
      {"Door A Allowed Open", "0"}, {"Door B Allowed Open", "0"}, {"Door A Left Open", "30"},
      {"Door B Left Open", "30"}, {"Door A Strike Time", "3"},    {"Door B Strike Time", "3"},
      {"Door A Open Delay", "1"}, {"Door B Open Delay", "1"},     {"Reader A APB Time", "0"},
      {"Door A Relay", "\"P\""}, {"Door B Relay", "\"P\""},       {"Active", "FALSE"},
      {"Cfg Required", "FALSE"}, {"Holidays Required", "FALSE"},  {"DateTime Required", "FALSE"},
      {"Delete Holders", "FALSE"}, {"APB Type", "0"},             {"OCT Pulse Time", "5"},
      {"Version", "\"\""},       {"Memory", "0"},                 {"Door A State", "0"},
      {"Door B State", "0"},
  };
  // Finds a value by its column's name, so the list above need not follow the table's order. An
  // unknown name is reported as a failure, and 0 is returned to keep the index in range.
  auto column = [&](const std::string& name) {
    for (size_t i = 0; i < create.Columns.size(); ++i)
      if (create.Columns[i].first == name) return i;
    ADD_FAILURE() << name;
    return size_t(0);
  };
  for (int id = 0; id < 16; ++id) {
    SCOPED_TRACE(id);
    const TParsedInsert& row = rows[id];
    // Checked before the values are read, because the name lookup yields positions from the CREATE
    // statement and not from this row.
    ASSERT_EQ(row.Values.size(), 42u);
    EXPECT_FALSE(row.NoAutoInc);
    EXPECT_EQ(row.Values[0], std::to_string(id));
    EXPECT_EQ(row.Values[1], "\"Door " + std::to_string(id) + "A\"");
    EXPECT_EQ(row.Values[2], "\"Door " + std::to_string(id) + "B\"");
    for (const auto& [name, value] : firstValues) EXPECT_EQ(row.Values[column(name)], value) << name;
    // Everything but the address and the names is the same in every row.
    for (size_t i = 3; i < row.Values.size(); ++i) EXPECT_EQ(row.Values[i], rows[0].Values[i]) << i;
    // Starts at 3 to pass over the address and the two reader names, which are compared above.
    for (size_t i = 3; i < row.Values.size(); ++i) {
      if (create.Columns[i].second == "BOOLEAN") {
        EXPECT_EQ(row.Values[i], "FALSE") << create.Columns[i].first;
      }
    }
  }
}

TEST(SchemaScript, TenAccessParametersWithTheFixedOnesAtBothEnds) {
  std::vector<TParsedInsert> rows = InsertsOf("AccessP");
  ASSERT_EQ(rows.size(), 10u);
  for (int key = 0; key < 10; ++key) {
    SCOPED_TRACE(key);
    const std::vector<std::string>& v = rows[key].Values;
    ASSERT_EQ(v.size(), 75u);
    EXPECT_EQ(v[0], std::to_string(key));
    std::string description = key == 0   ? "Never Allowed"
                              : key == 9 ? "Always Allowed"
                                         : "Access Parameters #" + std::to_string(key);
    EXPECT_EQ(v[1], "\"" + description + "\"");
    for (int d = 0; d < 8; ++d) {
      // Each day takes nine columns after key and description, so day 0 starts at 2 and day 7 at
      // 65.
      const size_t at = 2 + d * 9;
      // Only Always Allowed has a zone switched on, and just the first one.
      EXPECT_EQ(v[at], key == 9 ? "TRUE" : "FALSE") << "day " << d;
      for (int z = 1; z < 5; ++z) EXPECT_EQ(v[at + z], "FALSE") << "day " << d;
      // That first zone's break is 23:59, a real time, while 23:59:59 marks a break as unused.
      // Written as 23:59:59 it would show as dashes like the rest.
      EXPECT_EQ(v[at + 5], key == 9 ? "\"23:59\"" : "\"23:59:59\"") << "day " << d;
      for (int b = 1; b < 4; ++b) EXPECT_EQ(v[at + 5 + b], "\"23:59:59\"") << "day " << d;
    }
    // The Controllers mask starts at 0, so no controller has the row pending.
    EXPECT_EQ(v[74], "0");
  }
}

TEST(SchemaScript, OneAdministratorKeepsKeyOne) {
  std::vector<TParsedInsert> rows = InsertsOf("Users");
  ASSERT_EQ(rows.size(), 1u);
  // The row gives its key as 1 although the column is AUTOINC, and NOAUTOINC goes with that
  // explicit key. The last value is the access level.
  EXPECT_EQ(rows[0].Values, (std::vector<std::string>{"1", "\"Administrator\"", "\"tulip\"", "2"}));
  EXPECT_TRUE(rows[0].NoAutoInc);
  for (const char* empty : {"Group1", "Group5", "Holders", "TXNs", "Holidays"})
    EXPECT_TRUE(InsertsOf(empty).empty()) << empty;
}

// ---------------------------------------------------------------------------
// Secrets

TEST(SchemaSecrets, SiteValuesReachTheScriptQuotedSafely) {
  TSchemaSecrets secrets;
  // Both values contain characters that would end the string, and then the statement, if they went
  // into the script as they are.
  secrets.UsersTablePassword = "a\"b;c";
  secrets.AdministratorPassword = "x\"); DROP";
  std::string script = CreateTablesScript(secrets);
  // The quotes inside are doubled: the constants end where they should and
  // the statement list is unchanged.
  TSplit split = SplitScript(script);
  // The same count as for the built-in values shows that no semicolon inside a password has split
  // a statement.
  EXPECT_EQ(split.Statements.size(), Statements().size());
  EXPECT_NE(script.find("ENCRYPTED WITH \"a\"\"b;c\"\r\n"), std::string::npos);
  std::vector<TParsedInsert> users;
  for (const std::string& s : split.Statements)
    if (s.rfind("INSERT INTO \"Users\"", 0) == 0) users.push_back(ParseInsert(s));
  ASSERT_EQ(users.size(), 1u);
  // The parenthesis in the password also tries ParseInsert, which has to take the last one in the
  // statement as the end of the list.
  EXPECT_EQ(users[0].Values[2], "\"x\"\"); DROP\"");
  EXPECT_EQ(SqlStringLiteral(""), "\"\"");
  // Two quotes are doubled to four, and the enclosing pair makes six.
  EXPECT_EQ(SqlStringLiteral("\"\""), "\"\"\"\"\"\"");
}

TEST(SchemaSecrets, RefusedValuesNameTheProblem) {
  struct TCase {
    std::string table, admin, message;
  };
  // The table password may have 15 characters and the administrator's 20; the cases with 16 and 21
  // are one over. A table password of blanks counts as empty.
  const TCase cases[] = {
      {"", "tulip", "empty"},
      {"   ", "tulip", "empty"},
      {"1234567890123456", "tulip", "longer than 15"},
      {"ab\rcd", "tulip", "control character"},
      {"39461", "123456789012345678901", "longer than 20"},
      {"39461", "tu\nlip", "control character"},
  };
  for (const TCase& c : cases) {
    TSchemaSecrets s{c.table, c.admin};
    // A try block is used in place of EXPECT_THROW because the message has to be examined. The
    // failure after the call is reached only if nothing was thrown.
    try {
      CreateTablesScript(s);
      ADD_FAILURE() << "accepted " << c.table << " / " << c.admin;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // At the limits.
  EXPECT_NO_THROW(CreateTablesScript({"123456789012345", "12345678901234567890"}));
  // An empty administrator password is accepted, while an empty table password is refused above.
  EXPECT_NO_THROW(CreateTablesScript({"x", ""}));
}

class SchemaSettingsTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so each one gets a scope of its own.
  TScopedRegistry scope;
  // A failed ASSERT in here leaves just this function; the calling test is marked as failed but
  // goes on.
  void Write(const char* name, const std::string& value) {
    TZRKToolbox store;
    store.SetApplicationName(kDataAppName);
    ASSERT_TRUE(store.WriteValue(name, TVariant::String(value)));
  }
};

TEST_F(SchemaSettingsTest, DefaultsAreTheBuiltInValues) {
  TSchemaSecrets s = ReadSchemaSecrets();
  EXPECT_EQ(s.UsersTablePassword, "39461");
  EXPECT_EQ(s.AdministratorPassword, "tulip");
  // With nothing stored, the site's script has to match the built-in one byte for byte.
  EXPECT_EQ(SiteCreateTablesScript(), CreateTablesScript());
}

TEST_F(SchemaSettingsTest, SettingsReplaceTheBuiltInValues) {
  Write(kUsersTablePassword, "S1te-Key");
  Write(kDefaultAdminPassword, "caf\xC3\xA9");  // UTF-8 in the store, one byte for the engine
  TSchemaSecrets s = ReadSchemaSecrets();
  EXPECT_EQ(s.UsersTablePassword, "S1te-Key");
  // The two bytes C3 A9 have become the single byte E9, so the conversion takes place on reading
  // and the script builder receives the engine's form.
  EXPECT_EQ(s.AdministratorPassword, "caf\xE9");
  std::string script = SiteCreateTablesScript();
  EXPECT_NE(script.find("ENCRYPTED WITH \"S1te-Key\""), std::string::npos);
  // The built-in password must be gone altogether, not merely joined by the new one.
  EXPECT_EQ(script.find("39461"), std::string::npos);
  // The access level and NOAUTOINC after the value place it in the administrator's row.
  EXPECT_NE(script.find("\"caf\xE9\", 2) NOAUTOINC"), std::string::npos);
}

TEST_F(SchemaSettingsTest, UnusableSettingsFailNamingTheSetting) {
  struct TCase {
    const char* name;
    std::string value;
  };
  // An empty stored table password is an error and does not fall back to the built-in one.
  // Characters that cannot be converted are refused as well, not replaced, since a changed
  // password would no longer match what was entered.
  const TCase cases[] = {
      {kUsersTablePassword, ""},
      {kUsersTablePassword, "0123456789abcdefg"},
      {kUsersTablePassword, "\xE4\xB8\xAD"},         // a character Windows-1252 lacks
      {kDefaultAdminPassword, "\xE2\x98\x83"},
      {kDefaultAdminPassword, std::string(21, 'a')},
  };
  for (const TCase& c : cases) {
    // Made anew for each case, so that a bad value left by an earlier case cannot cause the
    // failure expected from this one.
    TScopedRegistry fresh;
    Write(c.name, c.value);
    try {
      ReadSchemaSecrets();
      ADD_FAILURE() << c.name << " accepted " << c.value;
    } catch (const std::invalid_argument& e) {
      // The message must contain the setting's own name, so the reader can tell which of the two
      // values to correct.
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Names

TEST(SchemaNames, ParametricNamesAndTheirLimits) {
  // The functions count differently: groups, user fields, zones and breaks from 1, controllers and
  // days from 0. Values just outside the ranges must throw, because a made-up name would otherwise
  // surface later as an unknown column.
  EXPECT_EQ(GroupTableName(1), "Group1");
  EXPECT_EQ(GroupColumnName(5), "Group5");
  EXPECT_EQ(UDFColumnName(3), "UDF3");
  EXPECT_EQ(AccessParameterColumnName(0, 'A'), "AP0A");
  EXPECT_EQ(AccessParameterColumnName(15, 'B'), "AP15B");
  EXPECT_EQ(TimeZoneActiveColumnName(7, 5), "Day7 TZ5 Active");
  EXPECT_EQ(BreakTimeColumnName(0, 1), "Day0 TZ12 Time");
  EXPECT_EQ(BreakTimeColumnName(7, 4), "Day7 TZ45 Time");
  EXPECT_EQ(TableFileName(kTableControllers), "Controllers.dat");
  EXPECT_THROW(GroupTableName(0), std::out_of_range);
  EXPECT_THROW(GroupColumnName(6), std::out_of_range);
  EXPECT_THROW(UDFColumnName(0), std::out_of_range);
  EXPECT_THROW(AccessParameterColumnName(16, 'A'), std::out_of_range);
  EXPECT_THROW(AccessParameterColumnName(-1, 'A'), std::out_of_range);
  EXPECT_THROW(AccessParameterColumnName(0, 'C'), std::out_of_range);
  EXPECT_THROW(TimeZoneActiveColumnName(8, 1), std::out_of_range);
  EXPECT_THROW(TimeZoneActiveColumnName(0, 0), std::out_of_range);
  EXPECT_THROW(BreakTimeColumnName(0, 5), std::out_of_range);
  // 23:59:59 in milliseconds: (23 * 3600 + 59 * 60 + 59) * 1000.
  EXPECT_EQ(kUnusedBreakTimeMs, 86399000);
}

TEST(SchemaNames, TablesAreFoundWithoutRegardToCase) {
  EXPECT_EQ(SchemaTable("txns").Name, "TXNs");
  EXPECT_EQ(SchemaTable("CONTROLLERS").Column(kColDoorAStrikeTime).Type, TColumnType::Float);
  // Controllers is the last of the 51 columns in Holders, hence 50.
  EXPECT_EQ(SchemaTable(kTableHolders).ColumnIndex(kColControllers), 50);
  // Case is ignored for table names but not for column names. ColumnIndex answers -1 for an
  // unknown column, whereas Column throws, so callers of ColumnIndex have to check the result
  // before using it as an index.
  EXPECT_EQ(SchemaTable(kTableHolders).ColumnIndex("controllers"), -1);
  EXPECT_THROW(SchemaTable("Config"), std::out_of_range);
  EXPECT_THROW(SchemaTable(kTableUsers).Column("Salt"), std::out_of_range);
}

}  // namespace
