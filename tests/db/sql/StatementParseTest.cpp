// INSERT, UPDATE, DELETE, the definition statements and the transaction
// statements; statement kinds and the end of a statement.
#include "SqlTestSupport.h"

#include "db/base/Languages.h"

namespace sqltest {
namespace {

// Takes Parse, Error and the current statement from the fixture unchanged. The tests check a
// result either as one line through Describe or, for definition statements, whose fields Describe
// doesn't print, field by field.
class StatementParseTest : public TSqlFixture {};

// One row of a table of cases. What Expected means depends on the loop that reads it: the line
// from Describe for statements that parse, or the exact complaint for those that must fail.
struct TStatementCase {
  const char* Text;
  const char* Expected;
};

TEST_F(StatementParseTest, KindNamesAndStatementEnds) {
  // The position in this array is the kind's number, so the order must follow the numbering from 0
  // to 13. Both 0 and 13, the first number past COMMIT, must give UNKNOWN, as must 255, the
  // largest value the type holds.
  const char* names[] = {"UNKNOWN", "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE TABLE", "ALTER TABLE",
                         "DROP TABLE", "CREATE INDEX", "DROP INDEX", "START TRANSACTION", "ROLLBACK", "COMMIT", "UNKNOWN"};
  for (uint8_t kind = 0; kind <= 13; ++kind) EXPECT_EQ(GetStatementKindName(kind), names[kind]);
  EXPECT_EQ(GetStatementKindName(255), "UNKNOWN");

  // Keywords are tried in lower case too, a SELECT may stand in parentheses, and words such as
  // UNIQUE or nocase between CREATE and INDEX must still lead to the CREATE INDEX kind.
  const std::pair<const char*, uint8_t> kinds[] = {
      {"select a from t", StatementKind::Select},
      {"(SELECT a FROM t)", StatementKind::Select},
      {"INSERT INTO t VALUES (1)", StatementKind::Insert},
      {"UPDATE t SET a = 1", StatementKind::Update},
      {"DELETE FROM t", StatementKind::Delete},
      {"CREATE TABLE t (a INTEGER)", StatementKind::CreateTable},
      {"CREATE UNIQUE INDEX i ON t (a)", StatementKind::CreateIndex},
      {"create nocase index i on t (a)", StatementKind::CreateIndex},
      {"ALTER TABLE t ADD a INTEGER", StatementKind::AlterTable},
      {"DROP TABLE t", StatementKind::DropTable},
      {"DROP INDEX t.i", StatementKind::DropIndex},
      {"START TRANSACTION", StatementKind::StartTransaction},
      {"ROLLBACK", StatementKind::Rollback},
      {"COMMIT", StatementKind::Commit},
  };
  for (auto& [text, kind] : kinds) {
    // Parse has to run first, because it replaces statement_. The next check then reads the kind
    // from the new statement, which must agree with the one in its master query.
    EXPECT_EQ(Parse(text).StatementKind, kind) << text;
    EXPECT_EQ(statement_->StatementKind, kind) << text;
  }

  // A ';' ends a statement and is consumed; the next statement is left for
  // the script loop.
  Parse("COMMIT; SELECT a FROM t");
  // After "COMMIT;" the lexer must already stand on SELECT. Had the ';' been left unread, the
  // current token would be the ';' and this check would fail.
  EXPECT_TRUE(statement_->Lexer->IsKeyword("SELECT"));
  // Each text is a complete statement with something left over, and the complaint names the first
  // token that doesn't fit. ROLLBACK takes one WORK, so the second is reported. COMMIT takes WORK
  // before FLUSH but not after it. In the UPDATE the comma between the assignments is missing, so
  // the statement ends after "a = 1" and 'b' is the surplus.
  const TStatementCase ends[] = {
      {"START TRANSACTION NOW", "End of START TRANSACTION statement expected, instead found 'NOW'"},
      {"ROLLBACK WORK WORK", "End of ROLLBACK statement expected, instead found 'WORK'"},
      {"COMMIT FLUSH WORK", "End of COMMIT statement expected, instead found 'WORK'"},
      {"INSERT INTO t VALUES (1) 2", "End of INSERT statement expected, instead found '2'"},
      {"UPDATE t SET a = 1 b = 2", "End of UPDATE statement expected, instead found 'b'"},
  };
  for (const TStatementCase& c : ends) EXPECT_EQ(Error(c.Text), c.Expected) << c.Text;
}

TEST_F(StatementParseTest, DataChangingStatementsParseIntoTheirQueryObjects) {
  // An INSERT without a column list shows as "cols=*". Options after an INSERT's SELECT, such as
  // NOAUTOINC or COMMIT INTERVAL 100, must end up on the INSERT. Quotes are read by place:
  // "Administrator" among the values is a string, while 'b c' or "Door A State" before the '=' is
  // a column name. A carriage return counts as white space. Where FLUSH is written before
  // NOJOINOPTIMIZE the expected line still has nojoinopt first, since Describe has its own order.
  const TStatementCase cases[] = {
      {"INSERT INTO t VALUES (1, 2)", "INSERT from=t cols=* values=1,2"},
      // More values than the list first makes room for, every one in its place.
      {"INSERT INTO t VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9, 'ten', 11)",
       "INSERT from=t cols=* values=1,2,3,4,5,6,7,8,9,'ten',11"},
      {"INSERT INTO t (a, 'My Column', t.c) VALUES (?, 'x' + 'y', NULL)",
       "INSERT from=t cols=a,My Column,t.c values=?,('x' + 'y'),NULL"},
      {"INSERT INTO t x (a) SELECT b FROM s WHERE s.c = ? NOAUTOINC COMMIT INTERVAL 100 FLUSH",
       "INSERT from=t x cols=a insert-select noautoinc interval=100 flush"},
      {"INSERT INTO t SELECT * FROM s NOAUTOINC", "INSERT from=t cols=* insert-select noautoinc"},
      {"INSERT INTO t (SELECT a FROM s) NOAUTOINC", "INSERT from=t cols=* insert-select noautoinc"},
      {"INSERT INTO \"Users\" VALUES (1, \"Administrator\", \"tulip\", 2) NOAUTOINC",
       "INSERT from=Users cols=* values=1,'Administrator','tulip',2 noautoinc"},
      {"UPDATE t SET a = 1, 'b c' = b + 1 WHERE a > ? COMMIT FLUSH NOJOINOPTIMIZE",
       "UPDATE from=t cols=a,b c values=1,(b + 1) where=(a > ?) nojoinopt flush"},
      {"UPDATE t x SET a = 1 FROM t x, u WHERE x.k = u.k", "UPDATE from=t x,u multi cols=a values=1 where=(x.k = u.k)"},
      {"UPDATE Controllers\rSET \"Door A State\" = 0,\"Door B State\" = 0",
       "UPDATE from=Controllers cols=Door A State,Door B State values=0,0"},
      {"DELETE FROM t WHERE a IN (SELECT b FROM u)", "DELETE from=t where=IN[a (SELECT)]"},
      {"DELETE FROM txns t\rWHERE t.\"Datestamp\" < ?", "DELETE from=txns t where=(t.Datestamp < ?)"},
      {"DELETE FROM t LEFT JOIN u ON t.a = u.a COMMIT INTERVAL 5 NOJOINOPTIMIZE",
       "DELETE from=t,u join2(u ON (t.a = u.a)) multi nojoinopt interval=5"},
  };
  // Describe shows an INSERT's inner SELECT just as "insert-select", without its columns or
  // tables, so that query is checked separately after this loop.
  for (const TStatementCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Describe(Parse(c.Text)), c.Expected);
  }
  // INSERT ... SELECT: the SELECT is a query of its own.
  TDataQuery& insert = Parse("INSERT INTO t (a, b) SELECT x, y FROM s");
  // An ASSERT, because the next line reads Queries[1], which would be out of range if the SELECT
  // had not been added as a second query.
  ASSERT_EQ(statement_->Queries.size(), 2u);
  // The statement owns both queries; the INSERT holds a plain pointer to the second, which is
  // valid as long as the statement lives.
  EXPECT_EQ(insert.InsertSelectQuery, statement_->Queries[1].get());
  EXPECT_EQ(Describe(*insert.InsertSelectQuery), "SELECT items=x,y from=s");
  EXPECT_EQ(insert.InsertSelectQuery->IsSubQuery, 1);
  EXPECT_EQ(insert.RequestLive, 1);
}

TEST_F(StatementParseTest, BadDataChangingStatementsGiveTheirExactComplaints) {
  // Complaints are compared letter by letter, down to the two spaces in "VALUES or SELECT
  // keyword". At the end of the text the found token is ''. Some complaints come later than one
  // might expect: in "UPDATE t a = 1" the 'a' passes as a correlation name, so '=' is reported,
  // and MEMORY is read as a keyword, so the '(' after it stands where the table name should be.
  // The first table in an UPDATE's FROM must agree in name, correlation name and MEMORY, with one
  // case here for each.
  const TStatementCase cases[] = {
      {"INSERT t VALUES (1)", "INTO keyword expected, instead found 't'"},
      {"INSERT INTO 5", "Table name expected after INTO clause, instead found '5'"},
      {"INSERT INTO MEMORY (a) VALUES (1)", "Table name expected after INTO keyword, instead found '('"},
      {"INSERT INTO t (a, b VALUES (1)", "Right parentheses expected after list of table columns, instead found 'VALUES'"},
      {"INSERT INTO t (a, ) VALUES (1)", "Table column name is empty"},
      {"INSERT INTO t VALUES 1", "Left parentheses expected after VALUES keyword, instead found '1'"},
      {"INSERT INTO t VALUES (1, 2", "Right parentheses expected after list of values, instead found ''"},
      {"INSERT INTO t VALUES (1, )", "Value expression is empty"},
      {"INSERT INTO t VALUES (SUM(a))", "Aggregate functions are not allowed in value expression"},
      {"INSERT INTO t AS x VALUES (1)", "VALUES or SELECT  keyword expected, instead found 'x'"},
      {"INSERT INTO t (SELECT a FROM s", "Right parentheses expected after SELECT statement, instead found ''"},
      {"INSERT INTO t VALUES (1) COMMIT", "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found ''"},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL x", "Integer value expected after INTERVAL keyword, instead found 'x'"},
      {"UPDATE 5 SET a = 1", "Table name expected, instead found '5'"},
      {"UPDATE t a = 1", "SET keyword expected, instead found '='"},
      {"UPDATE t SET a 1", "Assignment (=) operator expected after column name, instead found '1'"},
      {"UPDATE t SET = 1", "Table column name is empty"},
      {"UPDATE t SET a =", "Value expression is empty"},
      {"UPDATE t AS 5 SET a = 1", "Symbol or string expected after AS keyword, instead found '5'"},
      {"UPDATE t SET a = 1 FROM u", "The first source table specified in FROM clause must match the table being updated in the UPDATE statement"},
      {"UPDATE t x SET a = 1 FROM t y", "The first source table specified in FROM clause must match the table being updated in the UPDATE statement"},
      {"UPDATE t SET a = 1 FROM MEMORY t", "The first source table specified in FROM clause must match the table being updated in the UPDATE statement"},
      {"UPDATE t SET a = 1 FROM t, 5", "Table name expected after FROM keyword, instead found '5'"},
      {"DELETE t", "FROM keyword expected, instead found 't'"},
      {"DELETE FROM", "Table name expected after FROM keyword, instead found ''"},
      {"DELETE FROM t WHERE", "WHERE clause is empty"},
  };
  // An EXPECT in the loop lets the remaining cases run after a mismatch, and the text printed with
  // it tells which case failed.
  for (const TStatementCase& c : cases) EXPECT_EQ(Error(c.Text), c.Expected) << c.Text;
}

TEST_F(StatementParseTest, CreateTableReadsColumnsKeyAndOptions) {
  // One statement with nearly every clause, so that each must be read without swallowing the next.
  // In the C++ literal, db\\\"Parts\" stands for db\"Parts", a prefix and a quoted name, which
  // must come out as db\Parts without the quotes.
  TDataQuery& q = Parse(
      "CREATE TABLE IF NOT EXISTS MEMORY db\\\"Parts\" (\"Key\" AUTOINC, Name VARCHAR(40) DESCRIPTION 'The name' "
      "NOT NULL DEFAULT 'none' MIN 'a' MAX 'z' CHARCASE UPPER, Price DECIMAL(10, 2), Stamp TIMESTAMP DEFAULT "
      "CURRENT_TIMESTAMP, Notes MEMO, CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY (\"Key\", Name) COMPRESS FULL "
      "TEXT INDEX (Name, Notes) STOP WORDS 'a an ' + 'the' SPACE CHARS '-_' INCLUDE CHARS #36 "
      "DESCRIPTION 'Parts list' BLOB BLOCK SIZE 1024 LANGUAGE 'ANSI Standard' SORT 'Default Order' "
      "ENCRYPTED WITH 'secret' USER MINOR VERSION 2 USER MAJOR VERSION 3 LAST AUTOINC -5);");
  EXPECT_EQ(q.StatementKind, StatementKind::CreateTable);
  EXPECT_EQ(q.IfNotExists, 1);
  EXPECT_EQ(q.InMemory, 1);
  EXPECT_EQ(q.TargetTableName, "db\\Parts");
  ASSERT_EQ(q.CreateFields.size(), 5u);
  // AssignColumn runs on each field before names and types are read below. It gets numbers from 1
  // here, so the five columns get 1 to 5.
  for (size_t i = 0; i < q.CreateFields.size(); ++i) q.CreateFields[i]->AssignColumn(uint16_t(i + 1));
  const TCreateField& key = *q.CreateFields[0];
  EXPECT_EQ(key.Name, "Key");
  // AUTOINC is not a data type of its own: the column is an Integer, and the subtype marks it.
  EXPECT_EQ(key.DataType, DataType::Integer);
  EXPECT_EQ(key.SubType, SubType::AutoInc);
  const TCreateField& name = *q.CreateFields[1];
  EXPECT_EQ(name.Name, "Name");
  EXPECT_EQ(name.DataType, DataType::String);
  EXPECT_EQ(name.Size, 40);
  EXPECT_EQ(name.Description, "The name");
  EXPECT_EQ(name.Required, 1);
  EXPECT_EQ(name.DefaultValue, "none");
  EXPECT_EQ(name.MinValue, "a");
  EXPECT_EQ(name.MaxValue, "z");
  EXPECT_EQ(name.CharCase, CharCase::Upper);
  // The column's text stops after the type and its size; DESCRIPTION, NOT NULL and the clauses
  // that follow are not part of it.
  EXPECT_EQ(name.ColumnText, "Name VARCHAR(40)");
  EXPECT_EQ(q.CreateFields[2]->DataType, DataType::Bcd);
  EXPECT_EQ(q.CreateFields[2]->Decimals, 2);
  // The default is kept as the keyword's text and not turned into a time while parsing.
  EXPECT_EQ(q.CreateFields[3]->DefaultValue, "CURRENT_TIMESTAMP");
  EXPECT_EQ(q.CreateFields[4]->SubType, SubType::Memo);

  ASSERT_EQ(q.CreateIndexes.size(), 1u);
  TCreateIndex& pk = *q.CreateIndexes[0];
  // The names must be collected before ColumnNames is compared. The quotes around "Key" are gone
  // by then.
  pk.CollectColumnNames();
  EXPECT_EQ(pk.ColumnNames, (std::vector<std::string>{"Key", "Name"}));
  EXPECT_EQ(pk.Unique, 1);
  EXPECT_EQ(pk.Descending, 1);
  EXPECT_EQ(pk.NoCase, 1);
  EXPECT_EQ(pk.Compression, KeyCompression::Both);
  ASSERT_TRUE(q.TextIndex);
  q.TextIndex->CollectColumnNames();
  EXPECT_EQ(q.TextIndex->ColumnNames, (std::vector<std::string>{"Name", "Notes"}));
  // The two strings are joined before they are split into words: 'a an ' + 'the' becomes 'a an
  // the' and gives three words. Without the blank after "an" the result would be "a" and "anthe".
  EXPECT_EQ(q.StopWords, (std::vector<std::string>{"a", "an", "the"}));
  EXPECT_EQ(q.StopWordsGiven, 1);
  EXPECT_TRUE(q.SpaceChars.Contains('-'));
  EXPECT_TRUE(q.SpaceChars.Contains('_'));
  // A letter that was not listed must be missing, or a set that simply contains everything would
  // pass the two checks above.
  EXPECT_FALSE(q.SpaceChars.Contains('a'));
  // #36 stands for the character with code 36, which is '$'.
  EXPECT_TRUE(q.IncludeChars.Contains('$'));
  EXPECT_EQ(q.Description, "Parts list");
  EXPECT_EQ(q.BlobBlockSize, 1024);
  EXPECT_EQ(q.LanguageGiven, 1);
  EXPECT_EQ(q.SortGiven, 1);
  EXPECT_EQ(q.Encrypted, 1);
  EXPECT_EQ(q.Password, "secret");
  // The SQL gives MINOR VERSION 2 before MAJOR VERSION 3, so these two lines would catch the
  // numbers being stored by position instead of by keyword.
  EXPECT_EQ(q.UserMajorVersion, 3);
  EXPECT_EQ(q.UserMinorVersion, 2);
  // A minus sign is accepted here, though DEFAULT -1 is refused in the table of bad definitions
  // below.
  EXPECT_EQ(q.LastAutoInc, -5);
}

TEST_F(StatementParseTest, CreateTableShapesOfTheSchemaScript) {
  // No primary key, and LANGUAGE straight after the last column.
  TDataQuery& q = Parse(
      "CREATE TABLE IF NOT EXISTS \"Group2\" (\"Key\" AUTOINC, \"Description\" CHARACTER(60) "
      "LANGUAGE \"ANSI Standard\" SORT \"Default Order\" USER MAJOR VERSION 1);");
  // No comma separates the last column from LANGUAGE. A count of 3 would mean that LANGUAGE had
  // been taken for another column.
  EXPECT_EQ(q.CreateFields.size(), 2u);
  EXPECT_TRUE(q.CreateIndexes.empty());
  EXPECT_EQ(q.UserMajorVersionGiven, 1);
  // A comma before PRIMARY and before the table clauses.
  TDataQuery& k = Parse("CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS FULL LANGUAGE 'ANSI Standard')");
  // k belongs to a new statement, and the one behind q is gone, so q must not be read from here
  // on.
  EXPECT_EQ(k.CreateIndexes.size(), 1u);
  // With a comma before it, LANGUAGE could be read as the name of a second column; the count must
  // stay 1.
  EXPECT_EQ(Parse("CREATE TABLE t (a INTEGER, LANGUAGE 'ANSI Standard')").CreateFields.size(), 1u);
  // An empty column list is no parse error; it gives a query without columns.
  EXPECT_EQ(Parse("CREATE TABLE t ()").CreateFields.size(), 0u);
  // The quotes matter: the bare word TRUE after DEFAULT is refused, as a case below shows. The
  // default can be read here without a call to AssignColumn.
  EXPECT_EQ(Parse("CREATE TABLE t (a INTEGER DEFAULT 'TRUE')").CreateFields[0]->DefaultValue, "TRUE");
}

TEST_F(StatementParseTest, CreateIndexAndDrops) {
  // Both UNIQUE and ASC stand before INDEX, and IF NOT EXISTS comes between INDEX and the name.
  TDataQuery& i = Parse("CREATE UNIQUE ASC INDEX IF NOT EXISTS \"Card Number\" ON \"Holders\" (\"Card Number\") COMPRESS FULL");
  EXPECT_EQ(i.StatementKind, StatementKind::CreateIndex);
  EXPECT_EQ(i.IfNotExists, 1);
  EXPECT_EQ(i.TargetTableName, "Holders");
  ASSERT_EQ(i.CreateIndexes.size(), 1u);
  EXPECT_EQ(i.CreateIndexes[0]->IndexName, "Card Number");
  EXPECT_EQ(i.CreateIndexes[0]->Unique, 1);
  EXPECT_EQ(i.CreateIndexes[0]->Compression, KeyCompression::Both);
  // The column text keeps the double quotes as written, whereas IndexName above has lost them.
  EXPECT_EQ(i.CreateIndexes[0]->ColumnText, "\"Card Number\"");

  TDataQuery& d = Parse("DROP TABLE IF EXISTS \"Config\"");
  EXPECT_EQ(d.IfExists, 1);
  EXPECT_EQ(d.TargetTableName, "Config");
  // The literal is a\b in SQL: the part before the backslash stays in the table name, and MEMORY
  // goes into a flag of its own.
  EXPECT_EQ(Parse("DROP TABLE MEMORY a\\b").TargetTableName, "a\\b");
  // Reads the statement made by the line above, so no other Parse may come between the two.
  EXPECT_EQ(statement_->MasterQuery->InMemory, 1);

  // The dot splits the table from the index: t.i gives table t and index i.
  TDataQuery& x = Parse("DROP INDEX IF EXISTS t.i");
  EXPECT_EQ(x.IfExists, 1);
  EXPECT_EQ(x.TargetTableName, "t");
  EXPECT_EQ(x.IndexName, "i");
  // Backslash, quoted name and dot together: the name's blank survives, the quotes go, and the
  // keyword PRIMARY is accepted as an index name.
  TDataQuery& y = Parse("DROP INDEX MEMORY db\\\"My Table\".PRIMARY");
  EXPECT_EQ(y.InMemory, 1);
  EXPECT_EQ(y.TargetTableName, "db\\My Table");
  EXPECT_EQ(y.IndexName, "PRIMARY");

  // WORK is optional, but where it is given it comes before FLUSH; the other order is refused in
  // the first test.
  EXPECT_EQ(Parse("COMMIT WORK FLUSH").CommitFlush, 1);
  EXPECT_EQ(Parse("COMMIT FLUSH").CommitFlush, 1);
  EXPECT_EQ(Parse("ROLLBACK WORK;").StatementKind, StatementKind::Rollback);
}

TEST_F(StatementParseTest, AlterTableActions) {
  // The actions are separated by commas, and each repeats ADD. The same text without the comma is
  // one of the bad cases below.
  TDataQuery& q = Parse("ALTER TABLE Controllers\rADD \"Door A State\" INTEGER,\rADD \"Door B State\" INTEGER");
  ASSERT_EQ(q.CreateFields.size(), 2u);
  // ALTER TABLE fields get 0 here, where the CREATE TABLE test passes running numbers.
  for (auto& f : q.CreateFields) f->AssignColumn(0);
  EXPECT_EQ(q.CreateFields[0]->Name, "Door A State");
  EXPECT_EQ(q.CreateFields[0]->AddColumn, 1);
  EXPECT_EQ(q.CreateFields[1]->Name, "Door B State");
  EXPECT_EQ(q.CreateFields[1]->DataType, DataType::Integer);

  TDataQuery& r = Parse("ALTER TABLE t REDEFINE a b CHAR(20) AT 2 NOT NULL, REDEFINE c CHAR(5), REDEFINE d "
                        "DESCRIPTION 'x', DROP COLUMN e, DROP f, DROP CONSTRAINT k PRIMARY KEY, "
                        "ADD UNIQUE PRIMARY KEY (a) DESCRIPTION 'y' NOBACKUP");
  // Three REDEFINE and two DROP actions make five entries, in the order written. The two primary
  // key actions are not among them; they go to CreateIndexes.
  ASSERT_EQ(r.CreateFields.size(), 5u);
  for (auto& f : r.CreateFields) f->AssignColumn(0);
  EXPECT_EQ(r.CreateFields[0]->Name, "a");
  // After REDEFINE the first name is the existing column and a second one is its new name.
  // "REDEFINE c CHAR(5)" has no second name, so NewName stays empty there, and CHAR must not be
  // mistaken for one.
  EXPECT_EQ(r.CreateFields[0]->NewName, "b");
  EXPECT_EQ(r.CreateFields[0]->DataType, DataType::String);
  EXPECT_EQ(r.CreateFields[0]->Size, 20);
  EXPECT_EQ(r.CreateFields[0]->Position, 2);
  EXPECT_EQ(r.CreateFields[0]->RequiredGiven, 1);
  EXPECT_EQ(r.CreateFields[1]->Name, "c");
  EXPECT_EQ(r.CreateFields[1]->NewName, "");
  EXPECT_EQ(r.CreateFields[1]->Size, 5);
  EXPECT_EQ(r.CreateFields[2]->Name, "d");
  // This REDEFINE names no type, so the type stays 0, while DescriptionGiven records that a
  // description was written.
  EXPECT_EQ(r.CreateFields[2]->DataType, 0);
  EXPECT_EQ(r.CreateFields[2]->DescriptionGiven, 1);
  // DROP works with or without the word COLUMN: "DROP COLUMN e" and "DROP f" both become field
  // entries.
  EXPECT_EQ(r.CreateFields[3]->DropColumn, 1);
  EXPECT_EQ(r.CreateFields[3]->Name, "e");
  EXPECT_EQ(r.CreateFields[4]->Name, "f");
  ASSERT_EQ(r.CreateIndexes.size(), 2u);
  EXPECT_EQ(r.CreateIndexes[0]->DropPrimaryKey, 1);
  EXPECT_EQ(r.CreateIndexes[1]->AddPrimaryKey, 1);
  EXPECT_EQ(r.CreateIndexes[1]->Unique, 1);
  // The DESCRIPTION after the primary key clause belongs to the table and not to the key.
  EXPECT_EQ(r.Description, "y");
  EXPECT_EQ(r.NoBackup, 1);

  // NOBACKUP may stand alone, without a single column or key action.
  EXPECT_EQ(Parse("ALTER TABLE t NOBACKUP").NoBackup, 1);
}

TEST_F(StatementParseTest, BadDefinitionStatementsGiveTheirExactComplaints) {
  // Many of these rows pin the order of the clauses. MIN must come before MAX, so "MAX 5 MIN 1"
  // fails at MIN, and DESCRIPTION is refused once LANGUAGE has been read. USER MAJOR and USER
  // MINOR may come in either order but not twice, so the second MAJOR fails at USER. When a clause
  // doesn't fit, the complaint is often the general one for the end of the list or statement.
  // Errors in a column's name or type carry the ending "in table column".
  const TStatementCase cases[] = {
      {"CREATE TABLE IF t (a INTEGER)", "NOT keyword expected after IF keyword, instead found 't'"},
      {"CREATE TABLE IF NOT t (a INTEGER)", "EXISTS keyword expected after NOT keyword, instead found 't'"},
      {"CREATE TABLE 5 (a INTEGER)", "Table name expected after CREATE TABLE keywords, instead found '5'"},
      {"CREATE TABLE MEMORY (a INTEGER)", "Table name expected after CREATE TABLE keywords, instead found '('"},
      {"CREATE TABLE d\\5 (a INTEGER)", "Table name expected after CREATE TABLE keywords, instead found '5'"},
      {"CREATE TABLE t a INTEGER", "Left parentheses expected before list of table columns, instead found 'a'"},
      {"CREATE TABLE t (a)", "SQL data type keyword expected, instead found ')' in table column"},
      {"CREATE TABLE t (a CHAR)", "Left parentheses expected after CHAR data type, instead found ')' in table column"},
      {"CREATE TABLE t (a INTEGER,, b INTEGER)", "Table column name is empty"},
      {"CREATE TABLE t (a INTEGER NOT x)", "NULL keyword expected after NOT keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER DEFAULT TRUE)", "Default expression expected after DEFAULT keyword, instead found 'TRUE'"},
      {"CREATE TABLE t (a INTEGER DEFAULT -1)", "Default expression expected after DEFAULT keyword, instead found '-'"},
      {"CREATE TABLE t (a INTEGER MIN x)", "Minimum expression expected after MIN or MINIMUM keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER MAXIMUM NULL)", "Maximum expression expected after MAX or MAXIMUM keyword, instead found 'NULL'"},
      {"CREATE TABLE t (a CHAR(2) CHARCASE BIG)", "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'BIG'"},
      {"CREATE TABLE t (a INTEGER MAX 5 MIN 1)", "Right parentheses expected after CREATE TABLE statement, instead found 'MIN'"},
      {"CREATE TABLE t (a INTEGER UNIQUE KEY (a))", "PRIMARY keyword expected, instead found 'KEY'"},
      {"CREATE TABLE t (a INTEGER PRIMARY (a))", "KEY keyword expected after PRIMARY keyword, instead found '('"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY a)", "Left parentheses expected, instead found 'a'"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY (a, b", "Right parentheses expected, instead found ''"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY ())", "Index column name is empty"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY (a, x.b))", "Invalid use of table correlation name 'x' specified in indexed columns"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY (a) COMPRESS ALL)", "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found 'ALL'"},
      {"CREATE TABLE t (a INTEGER TEXT (a))", "INDEX keyword expected after TEXT keyword, instead found '('"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX a)", "Left parentheses expected after TEXTINDEX keyword, instead found 'a'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a b)", "Right parentheses expected after TEXT INDEX clause, instead found 'b'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP a)", "WORDS keyword expected after STOP keyword, instead found 'a'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS)", "Stop words are empty"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE x)", "CHARS keyword expected after SPACE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) INCLUDE CHARS)", "Character set is empty"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) INCLUDE x)", "CHARS keyword expected after INCLUDE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER BLOB SIZE 5)", "BLOCK keyword expected after BLOB keyword, instead found 'SIZE'"},
      {"CREATE TABLE t (a INTEGER BLOB BLOCK 5)", "SIZE keyword expected after BLOCK keyword, instead found '5'"},
      {"CREATE TABLE t (a INTEGER BLOB BLOCK SIZE x)", "Integer value expected after SIZE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER USER VERSION 1)", "MAJOR or MINOR keyword expected after USER keyword, instead found 'VERSION'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR 1)", "VERSION keyword expected after MAJOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER USER MINOR 1)", "VERSION keyword expected after MINOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR VERSION x)", "Integer value expected after VERSION keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR VERSION 1 USER MINOR VERSION 1 USER MAJOR VERSION 2)",
       "Right parentheses expected after CREATE TABLE statement, instead found 'USER'"},
      {"CREATE TABLE t (a INTEGER LAST 5)", "AUTOINC keyword expected after LAST keyword, instead found '5'"},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC)", "Next auto-increment number is empty"},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC 'x')", "Integer constant expected after AUTOINC keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC 1.5)", "Integer constant expected after AUTOINC keyword, instead found '1.5'"},
      {"CREATE TABLE t (a INTEGER LANGUAGE 'ANSI Standard' DESCRIPTION 'x')",
       "Right parentheses expected after CREATE TABLE statement, instead found 'DESCRIPTION'"},
      // Only a name may stand where a column is named.
      {"CREATE TABLE t ((a + b) INTEGER)", "Unknown or unexpected symbol '+' found in table column"},
      {"CREATE INDEX i t (a)", "ON keyword expected after index name, instead found 't'"},
      {"CREATE UNIQUE i ON t (a)", "INDEX keyword expected, instead found 'i'"},
      {"CREATE INDEX 5 ON t (a)", "Index name expected after INDEX keyword, instead found '5'"},
      {"CREATE INDEX i ON 5 (a)", "Table name expected after ON keyword, instead found '5'"},
      {"CREATE INDEX i ON t (a) x", "End of CREATE INDEX statement expected, instead found 'x'"},
      {"ALTER TABLE 5", "Table name expected after ALTER TABLE keywords, instead found '5'"},
      {"ALTER TABLE t ADD a INTEGER ADD b INTEGER", "End of ALTER TABLE statement expected, instead found 'ADD'"},
      {"ALTER TABLE t ADD a", "SQL data type keyword expected, instead found '' in table column"},
      {"ALTER TABLE t ADD CONSTRAINT k KEY (a)", "PRIMARY keyword expected, instead found 'KEY'"},
      {"ALTER TABLE t DROP PRIMARY (a)", "KEY keyword expected after PRIMARY keyword, instead found '('"},
      {"ALTER TABLE t REDEFINE a AT x", "Integer value expected after AT keyword, instead found 'x'"},
      {"ALTER TABLE t NOBACKUP DESCRIPTION 'x'", "End of ALTER TABLE statement expected, instead found 'DESCRIPTION'"},
      {"DROP TABLE IF t", "EXISTS keyword expected after IF keyword, instead found 't'"},
      {"DROP TABLE 5", "Table name expected after DROP TABLE keywords, instead found '5'"},
      {"DROP INDEX 5", "Table name expected after DROP INDEX keywords, instead found '5'"},
      {"DROP INDEX MEMORY 5", "Table name expected after DROP INDEX keywords, instead found '5'"},
      {"DROP INDEX d\\5", "Table name expected after DROP INDEX keywords, instead found '5'"},
  };
  // Error also checks that each failure has the parse error code and leaves no parameters behind.
  // A text that parsed by mistake would show up as "(no error)".
  for (const TStatementCase& c : cases) EXPECT_EQ(Error(c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace sqltest
