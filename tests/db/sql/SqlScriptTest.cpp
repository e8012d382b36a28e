// Scripts: splitting at ';' outside strings, names and comments, statement
// kinds, the statement-by-statement parse of a script, and the
// application's own table-creation script.
#include "SqlTestSupport.h"

#include "db/sql/SqlScript.h"

namespace sqltest {
namespace {

// Reduces each split part to its text, so that a test can compare a whole script in one line; the
// offsets are checked separately.
std::vector<std::string> Texts(const std::string& script) {
  std::vector<std::string> texts;
  for (const TScriptStatement& s : SplitSqlScript(script)) texts.push_back(s.Text);
  return texts;
}

TEST(SqlScriptSplit, SemicolonsInsideStringsNamesAndCommentsDoNotSplit) {
  using V = std::vector<std::string>;
  // Four separators end statements here. The semicolons in 'a;b', [x;y], the comment, "q;" and
  // 'it''s;' do not count, and the doubled quote in it''s does not close its string. The space
  // before a separator and the comment before UPDATE are left out of the texts, and the empty
  // piece between the last two semicolons gives no statement, so three remain.
  EXPECT_EQ(Texts("SELECT 'a;b' FROM t; DELETE FROM [x;y] ;/* ; */ UPDATE \"q;\" SET a = 'it''s;' ;;"),
            (V{"SELECT 'a;b' FROM t", "DELETE FROM [x;y]", "UPDATE \"q;\" SET a = 'it''s;'"}));
  // A comment ahead of a statement is dropped together with the line breaks around it, so each
  // text starts at its first keyword.
  EXPECT_EQ(Texts("/* header */\r\n\r\nDROP TABLE a;\r\n\r\n/* next */ CREATE TABLE b (c INTEGER);\r\n"),
            (V{"DROP TABLE a", "CREATE TABLE b (c INTEGER)"}));
  // Comments inside a statement stay in its text; a trailing one is dropped.
  EXPECT_EQ(Texts("SELECT /* x; y */ a FROM t /* z */"), (V{"SELECT /* x; y */ a FROM t"}));
  // Doubled quotes inside names.
  EXPECT_EQ(Texts("SELECT \"a\"\";\" FROM t; COMMIT"), (V{"SELECT \"a\"\";\" FROM t", "COMMIT"}));
  // Pieces holding nothing but blanks and comments give no entry at all, not an empty text, so a
  // caller never gets a blank statement from these scripts.
  EXPECT_EQ(Texts(""), V{});
  EXPECT_EQ(Texts(" ; /* only */ ;\n"), V{});
  // What is not closed runs to the end; the parser names the fault.
  EXPECT_EQ(Texts("SELECT 'abc; DELETE FROM t"), (V{"SELECT 'abc; DELETE FROM t"}));
  // An open comment swallows the rest of the script, COMMIT included. As no statement had begun
  // before it, nothing is added, unlike the open string above, which belongs to a statement
  // already under way.
  EXPECT_EQ(Texts("SELECT a FROM t; /* open ; COMMIT"), (V{"SELECT a FROM t"}));
  EXPECT_EQ(Texts("SELECT [a; COMMIT"), (V{"SELECT [a; COMMIT"}));
  // A zero byte ends the text, as it does for the lexer.
  EXPECT_EQ(Texts(std::string("COMMIT;\0DELETE FROM t", 21)), (V{"COMMIT"}));

  // Offset counts from the start of the script to the first character of the statement, past
  // leading blanks: two spaces put COMMIT at 2, its separator is at 9, then a line break at 10 and
  // a space at 11 put ROLLBACK at 12.
  std::vector<TScriptStatement> parts = SplitSqlScript("  COMMIT ;\n ROLLBACK");
  // An ASSERT, since the lines below index both parts and would read past the end of a shorter
  // vector.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Offset, 2u);
  EXPECT_EQ(parts[1].Offset, 12u);
}

TEST(SqlScriptSplit, KindsAreRecognisedFromTheFirstKeywords) {
  // Keywords match in lower case too, and a leading comment is skipped even though the splitter
  // would already have removed it.
  EXPECT_EQ(GetScriptStatementKind("/* c */ create index i on t (a)"), StatementKind::CreateIndex);
  // An opening parenthesis is passed over to reach the keyword that decides the kind.
  EXPECT_EQ(GetScriptStatementKind("(select a from t)"), StatementKind::Select);
  EXPECT_EQ(GetScriptStatementKind("START TRANSACTION"), StatementKind::StartTransaction);
  try {
    // The result is ignored because the call has to throw; the failure on the next line is reached
    // only if it returns.
    GetScriptStatementKind("EXPLAIN SELECT a FROM t");
    ADD_FAILURE() << "no error";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE);
    // The message quotes the offending word as it was written, which is the part a user needs to
    // find the statement.
    EXPECT_EQ(e.ErrorArgument(),
              "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found 'EXPLAIN'");
  }
}

class SqlScriptParseTest : public TSqlFixture {
 protected:
  // Parses a whole script statement by statement, as execution does.
  std::vector<uint8_t> ParseScript(const std::string& script) {
    std::vector<uint8_t> kinds;
    Parse(script);
    // Parse has already consumed the first statement, so its kind is recorded before the loop. The
    // loop then adds one kind for each further statement until ParseNextStatement returns false.
    kinds.push_back(statement_->StatementKind);
    while (statement_->ParseNextStatement()) kinds.push_back(statement_->StatementKind);
    return kinds;
  }
};

TEST_F(SqlScriptParseTest, AScriptParsesStatementByStatement) {
  using K = std::vector<uint8_t>;
  // The separator after ROLLBACK does not open a fourth statement, and the one inside the comment
  // does not split, so exactly three kinds come back.
  EXPECT_EQ(ParseScript("/* lead */ START TRANSACTION; UPDATE t SET a = ?; /* ; */ ROLLBACK;"),
            (K{StatementKind::StartTransaction, StatementKind::Update, StatementKind::Rollback}));
  EXPECT_EQ(statement_->InScript, 1);
  // The parameters are those of the statement last parsed.
  EXPECT_TRUE(statement_->Parameters.empty());
  // One statement with a closing separator is not a script: InScript stays 0 here, while the three
  // statements above set it to 1.
  EXPECT_EQ(ParseScript("SELECT a FROM t;"), (K{StatementKind::Select}));
  EXPECT_EQ(statement_->InScript, 0);

  // An error in a later statement surfaces after the earlier ones parsed.
  Parse("DELETE FROM t WHERE a = ?; SELECT b FROM");
  // The single question mark of the DELETE is counted as soon as Parse returns, before the faulty
  // SELECT has been looked at.
  EXPECT_EQ(statement_->Parameters.size(), 1u);
  try {
    statement_->ParseNextStatement();
    ADD_FAILURE() << "no error";
  } catch (const EZEFTAREngineError& e) {
    // The found text is empty because the script ends right after FROM.
    EXPECT_EQ(e.ErrorArgument(), "Table name expected after FROM keyword, instead found ''");
  }
  // The DELETE's parameter is gone even though the SELECT failed, so a caller cannot bind values
  // left from the statement before.
  EXPECT_TRUE(statement_->Parameters.empty());
}

// The application's table-creation script, built as the data module holds it.
std::string SchemaScript() {
  // Adds the quotes without doubling any inside, so a name passed here must not contain a double
  // quote.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // The table options stand inside the column list's parentheses, so this text also closes the
  // parenthesis that the table lambda opens and ends the statement.
  const std::string tail = "LANGUAGE \"ANSI Standard\" SORT \"Default Order\"\r\nUSER MAJOR VERSION 1);\r\n\r\n";
  std::string s = "/* SQL-92 Table Creation Script with ZEFTAR Extensions */\r\n\r\n";
  s += "DROP TABLE IF EXISTS \"Config\";\r\n\r\n";

  // There are 42 columns. The INSERT statements below name no columns, so their values must keep
  // this order and number.
  const std::vector<std::pair<std::string, std::string>> controllers = {
      {"DeviceID", "INTEGER"}, {"Reader A", "CHARACTER(40)"}, {"Reader B", "CHARACTER(40)"}, {"Doors", "INTEGER"},
      {"Time Master", "BOOLEAN"}, {"Door A Forced", "BOOLEAN"}, {"Door B Forced", "BOOLEAN"},
      {"Door A Left", "BOOLEAN"}, {"Door B Left", "BOOLEAN"}, {"Reader A Access", "BOOLEAN"},
      {"Reader B Access", "BOOLEAN"}, {"Reader A Denied", "BOOLEAN"}, {"Reader B Denied", "BOOLEAN"},
      {"Door A Allowed Open", "INTEGER"}, {"Door B Allowed Open", "INTEGER"}, {"Door A Left Open", "INTEGER"},
      {"Door B Left Open", "INTEGER"}, {"Door A Strike Time", "FLOAT"}, {"Door B Strike Time", "FLOAT"},
      {"Door A Open Delay", "FLOAT"}, {"Door B Open Delay", "FLOAT"}, {"Reader A APB Time", "INTEGER"},
      {"Reader B APB Time", "INTEGER"}, {"Reader A Alarm Beep", "BOOLEAN"}, {"Reader B Alarm Beep", "BOOLEAN"},
      {"Door A Switch", "BOOLEAN"}, {"Door B Switch", "BOOLEAN"}, {"Door A Relay", "CHARACTER(1)"},
      {"Door B Relay", "CHARACTER(1)"}, {"Active", "BOOLEAN"}, {"Cfg Required", "BOOLEAN"},
      {"Holidays Required", "BOOLEAN"}, {"DateTime Required", "BOOLEAN"}, {"Delete Holders", "BOOLEAN"},
      {"APB Type", "INTEGER"}, {"Reader A APB", "BOOLEAN"}, {"Reader B APB", "BOOLEAN"},
      {"OCT Pulse Time", "INTEGER"}, {"Version", "CHARACTER(4)"}, {"Memory", "INTEGER"},
      {"Door A State", "INTEGER"}, {"Door B State", "INTEGER"}};
  // Appends one CREATE TABLE to the script. An empty key leaves out the PRIMARY KEY clause, which
  // the parse test sees as an empty CreateIndexes for Group2.
  auto table = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& columns,
                   const std::string& key, const std::string& extra = "") {
    s += "CREATE TABLE IF NOT EXISTS " + q(name) + "\r\n(\r\n";
    // The last column gets a comma only if a PRIMARY KEY clause follows. For Group2 the list ends
    // with "Description" CHARACTER(60) and goes straight on to LANGUAGE without one.
    for (size_t i = 0; i < columns.size(); ++i)
      s += q(columns[i].first) + " " + columns[i].second + (i + 1 < columns.size() || !key.empty() ? "," : "") + "\r\n";
    if (!key.empty()) s += "PRIMARY KEY (" + q(key) + ") COMPRESS FULL\r\n";
    s += extra;
    s += tail;
  };
  table("Controllers", controllers, "DeviceID");
  // Sixteen rows, for ids 0 to 15; id 0 gets the names "Door 0A" and "Door 0B". Text values stand
  // in double quotes like the names, so the parser has to accept them as values here.
  for (int id = 0; id < 16; ++id) {
    std::string n = std::to_string(id);
    s += "INSERT INTO \"Controllers\" VALUES (" + n + ", \"Door " + n + "A\", \"Door " + n +
         "B\", 2, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, 0, 0, 30, 30, 3, 3, 1, 1, 0, 0, "
         "FALSE, FALSE, FALSE, FALSE, \"P\", \"P\", FALSE, FALSE, FALSE, FALSE, FALSE, 0, FALSE, FALSE, 5, \"\", 0, "
         "0, 0);\r\n";
  }
  s += "\r\n";
  auto drop = [&](const std::string& name) { s += "DROP TABLE IF EXISTS " + q(name) + ";\r\n"; };
  // The index takes the name of its column, so both quoted names in the statement are the same.
  auto index = [&](const std::string& table, const std::string& column, bool compress) {
    s += "CREATE INDEX IF NOT EXISTS " + q(column) + " ON " + q(table) + " (" + q(column) + ")" +
         (compress ? " COMPRESS FULL" : "") + ";\r\n";
  };
  // Only Group1 has a primary key and an index. ExpectedSchemaKinds depends on this: it lists a
  // CreateIndex for the first group and just a drop and a create for the other four.
  for (int g = 1; g <= 5; ++g) {
    std::string name = "Group" + std::to_string(g);
    drop(name);
    table(name, {{"Key", "AUTOINC"}, {"Description", "CHARACTER(60)"}}, g == 1 ? "Key" : "");
    if (g == 1) index(name, "Description", true);
  }
  // The list grows to 51 columns: 3 here, 5 groups, 5 UDF columns, 4 more, 32 from the AP pairs
  // and 2 at the end.
  std::vector<std::pair<std::string, std::string>> holders = {
      {"Key", "INTEGER"}, {"First Name", "CHARACTER(50)"}, {"Last Name", "CHARACTER(50)"}};
  for (int g = 1; g <= 5; ++g) holders.push_back({"Group" + std::to_string(g), "INTEGER"});
  for (int u = 1; u <= 5; ++u) holders.push_back({"UDF" + std::to_string(u), "CHARACTER(30)"});
  holders.insert(holders.end(), {{"Contact Number", "CHARACTER(20)"}, {"Active", "BOOLEAN"},
                                 {"Card Number", "LARGEINT"}, {"APB", "BOOLEAN"}});
  for (int c = 0; c < 16; ++c) {
    holders.push_back({"AP" + std::to_string(c) + "A", "INTEGER"});
    holders.push_back({"AP" + std::to_string(c) + "B", "INTEGER"});
  }
  holders.insert(holders.end(), {{"Delete", "BOOLEAN"}, {"Controllers", "INTEGER"}});
  drop("Holders");
  table("Holders", holders, "Key");
  // Thirteen columns, one CREATE INDEX each, matching the run of 13 in ExpectedSchemaKinds.
  for (const char* column : {"UDF5", "UDF4", "UDF3", "UDF2", "UDF1", "Group5", "Group4", "Group3", "Group2",
                             "Group1", "Last Name", "First Name", "Card Number"})
    index("Holders", column, true);
  std::vector<std::pair<std::string, std::string>> txns = {
      {"Key", "AUTOINC"}, {"Datestamp", "TIMESTAMP"}, {"System", "BOOLEAN"}, {"Alarm", "BOOLEAN"},
      {"Card Number", "LARGEINT"}, {"DeviceID", "INTEGER"}, {"Reader", "CHARACTER(1)"}, {"Txn Code", "INTEGER"},
      {"First Name", "CHARACTER(50)"}, {"Last Name", "CHARACTER(50)"}};
  for (int g = 1; g <= 5; ++g) txns.push_back({"Group" + std::to_string(g), "INTEGER"});
  drop("TXNs");
  table("TXNs", txns, "Key");
  index("TXNs", "Datestamp", false);
  drop("Users");
  // Written out by hand because the shared tail has no ENCRYPTED clause. It also keeps a comma
  // between the last column and LANGUAGE with no key clause between them, so the parser must take
  // the options both with and without that comma.
  s += "CREATE TABLE IF NOT EXISTS \"Users\"\r\n(\r\n\"Key\" AUTOINC,\r\n\"Username\" CHARACTER(30),\r\n"
       "\"Password\" CHARACTER(20),\r\n\"Access Level\" INTEGER,\r\nLANGUAGE \"ANSI Standard\" SORT \"Default "
       "Order\"\r\nENCRYPTED WITH \"39461\"\r\nUSER MAJOR VERSION 1);\r\n";
  index("Users", "Username", false);
  // Key is an AUTOINC column, yet the row brings its own value; NOAUTOINC at the end of the
  // statement must show up as NoAutoInc in the parse test.
  s += "INSERT INTO \"Users\" VALUES (1, \"Administrator\", \"tulip\", 2) NOAUTOINC;\r\n\r\n";
  // Ends up with 75 columns: these 2, then 8 days of 5 flags and 4 times, which makes 72, and
  // Controllers last.
  std::vector<std::pair<std::string, std::string>> accessp = {{"Key", "INTEGER"}, {"Description", "CHARACTER(50)"}};
  for (int d = 0; d <= 7; ++d) {
    std::string day = "Day" + std::to_string(d);
    for (int z = 1; z <= 5; ++z) accessp.push_back({day + " TZ" + std::to_string(z) + " Active", "BOOLEAN"});
    for (const char* b : {"TZ12", "TZ23", "TZ34", "TZ45"}) accessp.push_back({day + " " + b + " Time", "TIME"});
  }
  accessp.push_back({"Controllers", "INTEGER"});
  drop("AccessP");
  table("AccessP", accessp, "Key");
  for (int key = 0; key <= 9; ++key) {
    // Keys 0 and 9 have fixed descriptions; those between are numbered, so key 3 gives "Access
    // Parameters #3".
    std::string description = key == 0 ? "Never Allowed" : key == 9 ? "Always Allowed"
                                                                    : "Access Parameters #" + std::to_string(key);
    // One day's nine values, five flags and four times, in the column order built above. Repeated
    // for 8 days they give 72, and with the key, the description and the final 0 a row has 75. Key
    // 9 differs in its first flag and in a first time written without seconds.
    std::string day = key == 9 ? "TRUE, FALSE, FALSE, FALSE, FALSE, \"23:59\", \"23:59:59\", \"23:59:59\", \"23:59:59\""
                               : "FALSE, FALSE, FALSE, FALSE, FALSE, \"23:59:59\", \"23:59:59\", \"23:59:59\", \"23:59:59\"";
    s += "INSERT INTO \"AccessP\" VALUES (" + std::to_string(key) + ", " + q(description);
    for (int d = 0; d <= 7; ++d) s += ", " + day;
    s += ", 0);\r\n";
  }
  drop("Holidays");
  table("Holidays", {{"Date", "TIMESTAMP"}}, "Date");
  return s;
}

// The kinds in the order SchemaScript writes them, kept by hand so that both the splitter and the
// parser are held to the same list. A statement added to or moved in the script needs the same
// change here and in the count of 65.
std::vector<uint8_t> ExpectedSchemaKinds() {
  using namespace StatementKind;
  std::vector<uint8_t> k = {DropTable, CreateTable};
  k.insert(k.end(), 16, Insert);
  k.insert(k.end(), {DropTable, CreateTable, CreateIndex});
  for (int g = 2; g <= 5; ++g) k.insert(k.end(), {DropTable, CreateTable});
  k.insert(k.end(), {DropTable, CreateTable});
  k.insert(k.end(), 13, CreateIndex);
  k.insert(k.end(), {DropTable, CreateTable, CreateIndex});
  k.insert(k.end(), {DropTable, CreateTable, CreateIndex, Insert});
  k.insert(k.end(), {DropTable, CreateTable});
  k.insert(k.end(), 10, Insert);
  k.insert(k.end(), {DropTable, CreateTable});
  return k;
}

TEST_F(SqlScriptParseTest, TheSchemaScriptSplitsAndIsRecognisedByKind) {
  std::vector<uint8_t> kinds;
  // Looks only at the leading keywords of each part, so this test can pass while a statement's
  // body does not parse; the next test covers the bodies.
  for (const TScriptStatement& part : SplitSqlScript(SchemaScript())) kinds.push_back(GetScriptStatementKind(part.Text));
  EXPECT_EQ(kinds.size(), 65u);
  EXPECT_EQ(kinds, ExpectedSchemaKinds());
}

TEST_F(SqlScriptParseTest, TheSchemaScriptParsesWhole) {
  std::vector<uint8_t> kinds;
  std::vector<std::string> tables;
  Parse(SchemaScript());
  // The body runs before the first ParseNextStatement because Parse has already parsed the opening
  // DROP TABLE.
  do {
    // Taken anew on each pass, since ParseNextStatement moves the statement on and the query must
    // be the current one.
    TDataQuery& q = *statement_->MasterQuery;
    kinds.push_back(q.StatementKind);
    if (q.StatementKind == StatementKind::CreateTable) {
      tables.push_back(q.TargetTableName);
      EXPECT_EQ(q.IfNotExists, 1);
      EXPECT_EQ(q.LanguageGiven, 1);
      EXPECT_EQ(q.SortGiven, 1);
      EXPECT_EQ(q.UserMajorVersion, 1);
      if (q.TargetTableName == "Controllers") {
        EXPECT_EQ(q.CreateFields.size(), 42u);
        ASSERT_EQ(q.CreateIndexes.size(), 1u);
        // The names are gathered from the parsed key before ColumnNames is compared. The PRIMARY
        // KEY clause arrives as an entry of CreateIndexes, and its COMPRESS FULL as
        // KeyCompression::Both.
        q.CreateIndexes[0]->CollectColumnNames();
        EXPECT_EQ(q.CreateIndexes[0]->ColumnNames, std::vector<std::string>{"DeviceID"});
        EXPECT_EQ(q.CreateIndexes[0]->Compression, KeyCompression::Both);
      }
      if (q.TargetTableName == "Holders") { EXPECT_EQ(q.CreateFields.size(), 51u); }
      if (q.TargetTableName == "AccessP") { EXPECT_EQ(q.CreateFields.size(), 75u); }
      if (q.TargetTableName == "Group2") { EXPECT_TRUE(q.CreateIndexes.empty()); }
      // Checked for every table, so that the clause of Users is not carried over to AccessP and
      // Holidays, which are parsed after it.
      EXPECT_EQ(q.Encrypted, q.TargetTableName == "Users" ? 1 : 0);
      if (q.TargetTableName == "Users") { EXPECT_EQ(q.Password, "39461"); }
    }
    // An INSERT's table is read from its first source table, not from TargetTableName as for
    // CREATE TABLE. The kind is tested first, so the source table is asked for only on an INSERT.
    if (q.StatementKind == StatementKind::Insert && q.FirstSourceTable()->TableName == "Controllers") {
      EXPECT_EQ(q.UpdateValues.size(), 42u);
    }
    if (q.StatementKind == StatementKind::Insert && q.FirstSourceTable()->TableName == "AccessP") {
      EXPECT_EQ(q.UpdateValues.size(), 75u);
    }
    if (q.StatementKind == StatementKind::Insert && q.FirstSourceTable()->TableName == "Users") {
      EXPECT_EQ(q.NoAutoInc, 1);
    }
  } while (statement_->ParseNextStatement());
  EXPECT_EQ(kinds, ExpectedSchemaKinds());
  EXPECT_EQ(tables, (std::vector<std::string>{"Controllers", "Group1", "Group2", "Group3", "Group4", "Group5",
                                              "Holders", "TXNs", "Users", "AccessP", "Holidays"}));
}

}  // namespace
}  // namespace sqltest
