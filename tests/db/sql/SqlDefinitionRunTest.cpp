// CREATE, ALTER and DROP of tables and indexes and the transaction
// statements, run over real files and checked with a cursor of their own.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/db/sql/SqlChangeSupport.h"

namespace {

using SqlDefinitionRun = TSqlChangeFixture;

// The helpers report in fixed forms: Run gives the number of rows changed, Rows joins a row's
// values with | and writes NULL as -, and Fields lists name:type pairs. RunError gives "#" and a
// code for an engine error, the message text for a mistake found in the statement, and "(no
// error)" on success.
TEST_F(SqlDefinitionRun, CreateTableMakesFieldsAndIndexesThatRecordsThenUse) {
  Run("CREATE TABLE Parts (Id INTEGER, Name CHAR(20), Price FLOAT, PRIMARY KEY (Id))");
  EXPECT_EQ(Fields("Parts"), "Id:6,Name:1,Price:7");
  Run("CREATE INDEX ByName ON Parts (Name)");
  auto c = NewCursor(dir, "Parts");
  // False because the statement declared its own key. A table made without one reports true, as
  // IndexesAreAddedAndDroppedByName checks.
  EXPECT_FALSE(c->GetInternalPrimaryIndex());
  EXPECT_TRUE(c->IndexExists("ByName"));
  // The cursor is let go here, so the INSERTs below do not run with it still on the table.
  c.reset();
  EXPECT_EQ(Run("INSERT INTO Parts VALUES (1, 'Bolt', 0.5)"), 1);
  // The primary key is unique.
  EXPECT_EQ(RunError("INSERT INTO Parts VALUES (1, 'Nut', 1)"), "#" + std::to_string(ZEFTAR_KEYVIOL));
  // The refused 'Nut' row must leave nothing behind.
  EXPECT_EQ(Rows("Parts"), (std::vector<std::string>{"1|Bolt|0.5"}));
}

TEST_F(SqlDefinitionRun, DropIfExistsThenCreateIfNotExistsRecreatesTheTableEveryTime) {
  // Three statements in one text, parted by semicolons and CRLF. Double quotes serve twice here:
  // around names such as "Key", and around the text value "a" in VALUES.
  const std::string script =
      "DROP TABLE IF EXISTS \"Config\";\r\n"
      "CREATE TABLE IF NOT EXISTS \"Config\" (\"Key\" AUTOINC, \"Value\" CHARACTER(10), PRIMARY KEY (\"Key\") COMPRESS FULL);\r\n"
      "INSERT INTO \"Config\" VALUES (1, \"a\");";
  // The first pass finds no table to drop, the second finds a filled one. If DROP did nothing on
  // the second pass, CREATE IF NOT EXISTS would keep the old table and the INSERT would meet key 1
  // again.
  for (int run = 0; run < 2; ++run) {
    Run(script);
    EXPECT_EQ(Rows("Config"), (std::vector<std::string>{"1|a"})) << run;
  }
  // IF NOT EXISTS leaves an existing table as it is; without it the engine refuses.
  Run("CREATE TABLE IF NOT EXISTS Config (Other INTEGER)");
  // The AUTOINC column shows type 6, the same as INTEGER, so this text cannot tell the two apart;
  // IsAutoInc on the field can.
  EXPECT_EQ(Fields("Config"), "Key:6,Value:1");
  EXPECT_EQ(RunError("CREATE TABLE Config (Other INTEGER)"), "#" + std::to_string(ZEFTAR_TABLEEXISTS));
  EXPECT_EQ(RunError("DROP TABLE NoSuchTable"), "#" + std::to_string(ZEFTAR_OSENOENT));
  EXPECT_EQ(RunError("DROP TABLE IF EXISTS NoSuchTable"), "(no error)");
}

TEST_F(SqlDefinitionRun, IndexesAreAddedAndDroppedByName) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(5))");
  EXPECT_TRUE(NewCursor(dir, "t")->GetInternalPrimaryIndex());
  Run("CREATE INDEX ib ON t (b)");
  // Only the name counts for IF NOT EXISTS: the statement asks for column a, yet ib stays on b.
  Run("CREATE INDEX IF NOT EXISTS ib ON t (a)");  // unchanged
  {
    auto c = NewCursor(dir, "t");
    TIndexDescriptor d;
    // Position 0 belongs to the primary index even when the table declares no key, so the first
    // index added is at 1. Field numbers start at 1, which makes b number 2.
    c->GetIndexDescriptor(1, d);
    EXPECT_EQ(d.Name(), "ib");
    EXPECT_EQ(d.FieldNumber(0), 2);
  }
  EXPECT_NE(RunError("CREATE INDEX ib ON t (a)"), "(no error)");
  EXPECT_EQ(RunError("DROP INDEX IF EXISTS t.PRIMARY"), "(no error)");  // no key of its own
  Run("DROP INDEX t.ib");
  EXPECT_FALSE(NewCursor(dir, "t")->IndexExists("ib"));
  EXPECT_EQ(RunError("DROP INDEX IF EXISTS t.ib"), "(no error)");
  EXPECT_NE(RunError("DROP INDEX t.ib"), "(no error)");

  // A key may come after the table is made. The internal index gives way to it and returns once
  // the key is dropped, here under the name primary in lower case.
  Run("ALTER TABLE t ADD PRIMARY KEY (a)");
  EXPECT_FALSE(NewCursor(dir, "t")->GetInternalPrimaryIndex());
  Run("DROP INDEX t.primary");
  EXPECT_TRUE(NewCursor(dir, "t")->GetInternalPrimaryIndex());
}

TEST_F(SqlDefinitionRun, DefinitionMistakesAreNamedAndLeaveNoTableBehind) {
  // The numeric cases lie past a limit: 70000 and 65536 do not fit 16 bits, and 99999999999 does
  // not fit 32. A number out of range is reported as if no integer stood there. The last case
  // lists 17 key columns, one more than the 16 allowed. A primary key without a name appears as ''
  // in the field name message.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (x))", "Invalid field name 'x' specified for index ''"},
      {"CREATE TABLE n (a INTEGER TEXT INDEX (x))", "Invalid field name 'x' specified for text index"},
      {"CREATE TABLE n (a INTEGER BLOB BLOCK SIZE 70000)",
       "Integer value expected after SIZE keyword, instead found '70000'"},
      {"CREATE TABLE n (a INTEGER USER MAJOR VERSION 65536)",
       "Integer value expected after VERSION keyword, instead found '65536'"},
      {"CREATE TABLE n (a INTEGER USER MINOR VERSION 99999999999)",
       "Integer value expected after VERSION keyword, instead found '99999999999'"},
      {"CREATE TABLE n (c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER, c5 INTEGER, c6 INTEGER, c7 INTEGER, "
       "c8 INTEGER, c9 INTEGER, c10 INTEGER, c11 INTEGER, c12 INTEGER, c13 INTEGER, c14 INTEGER, c15 INTEGER, "
       "c16 INTEGER, c17 INTEGER, PRIMARY KEY (c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, "
       "c16, c17))",
       "Too many columns specified for index 'PRIMARY' (at most 16)"},
  };
  // Every case uses the name n, so a table left by one would also spoil the checks of those after
  // it.
  for (const Case& c : cases) {
    EXPECT_EQ(RunError(c.sql), c.error) << c.sql;
    EXPECT_FALSE(dir->TableExists("n", false)) << c.sql;
  }
  Run("CREATE TABLE t (a INTEGER)");
  EXPECT_EQ(RunError("CREATE INDEX i ON t (x)"), "Invalid field name 'x' specified for index 'i'");
  EXPECT_EQ(RunError("ALTER TABLE t DROP x"), "Column x not found");
  EXPECT_EQ(RunError("ALTER TABLE t REDEFINE x INTEGER"), "Column x not found");
  // Only a position too large for the number itself is refused; AT 99 on a table of three columns
  // is accepted and puts the column last.
  EXPECT_EQ(RunError("ALTER TABLE t ADD b INTEGER AT 65536"),
            "Integer value expected after AT keyword, instead found '65536'");
  // None of the four refused statements changed the table.
  EXPECT_EQ(Fields("t"), "a:6");
}

// Gives each test a keyed table with two rows. The description, BLOB block size and major version
// are set to values a test can look for after an ALTER.
class TAlterFixture : public TSqlChangeFixture {
 protected:
  void SetUp() override {
    TSqlChangeFixture::SetUp();
    Run("CREATE TABLE t (a INTEGER, b CHAR(10), d INTEGER, PRIMARY KEY (a) DESCRIPTION 'Parts' "
        "BLOB BLOCK SIZE 1024 USER MAJOR VERSION 3)");
    Run("INSERT INTO t VALUES (1, 'one', 10)");
    Run("INSERT INTO t VALUES (2, 'two', 20)");
  }
};

TEST_F(TAlterFixture, AddPlacesTheColumnAndKeepsEveryRow) {
  // Positions after AT count from 1, and one past the end means last, the same as no AT. An added
  // column reads as NULL in the old rows. REDEFINE may give just a new name or position: b becomes
  // name and stays type 1.
  struct Case {
    const char* sql;
    const char* fields;
    std::vector<std::string> rows;
  } cases[] = {
      {"ALTER TABLE t ADD c INTEGER AT 2", "a:6,c:6,b:1,d:6", {"1|-|one|10", "2|-|two|20"}},
      {"ALTER TABLE t ADD c INTEGER AT 99", "a:6,b:1,d:6,c:6", {"1|one|10|-", "2|two|20|-"}},
      {"ALTER TABLE t ADD c INTEGER", "a:6,b:1,d:6,c:6", {"1|one|10|-", "2|two|20|-"}},
      {"ALTER TABLE t DROP b", "a:6,d:6", {"1|10", "2|20"}},
      {"ALTER TABLE t REDEFINE b name", "a:6,name:1,d:6", {"1|one|10", "2|two|20"}},
      {"ALTER TABLE t REDEFINE d AT 1", "d:6,a:6,b:1", {"10|1|one", "20|2|two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Run(c.sql);
    EXPECT_EQ(Fields("t"), c.fields);
    EXPECT_EQ(Rows("t"), c.rows);
    // Each case must start from the same columns and rows, so the altered table is dropped and the
    // whole SetUp, the base one included, runs again within the test.
    Run("DROP TABLE t");
    SetUp();
  }
}

TEST_F(TAlterFixture, AddedColumnsTakeANumberAboveEveryOtherAndOptionsStay) {
  Run("ALTER TABLE t DROP b");
  Run("ALTER TABLE t ADD c INTEGER AT 1");
  // The new column is matched to no old one, whatever its position: it
  // starts empty and every other column keeps its values.
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"-|1|10", "-|2|20"}));
  Run("ALTER TABLE t REDEFINE a DESCRIPTION 'key'");
  auto c = NewCursor(dir, "t");
  // With b dropped and c placed first, the columns are c, a, d, so a is field 2.
  EXPECT_EQ(c->Field(2).Description(), "key");
  EXPECT_EQ(c->Field(2).Name(), "a");
  // The table's own description is apart from the column's 'key', and it outlasts three ALTER
  // statements along with the version and block size given in SetUp.
  EXPECT_EQ(c->GetDescription(), "Parts");
  EXPECT_EQ(c->GetUserMajorVersion(), 3);
  EXPECT_EQ(c->GetBlobBlockSize(), 1024);
  EXPECT_FALSE(c->GetInternalPrimaryIndex());
}

TEST_F(TAlterFixture, ThePrimaryKeyIsReplacedOnlyByRedefiningOrDroppingIt) {
  EXPECT_EQ(RunError("ALTER TABLE t ADD PRIMARY KEY (d)"), "Cannot REDEFINE the primary key using the ADD keyword");
  // The clauses work as one change: the key on a goes first, so the ADD no longer meets an
  // existing key.
  Run("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (d)");
  TIndexDescriptor key;
  NewCursor(dir, "t")->GetIndexDescriptor(0, key);
  // Index 0 is the primary key, and d is the third of a, b, d.
  EXPECT_EQ(key.FieldNumber(0), 3);
  EXPECT_EQ(RunError("ALTER TABLE t REDEFINE PRIMARY KEY (x)"), "Invalid field name 'x' specified for index ''");
  EXPECT_EQ(Rows("t").size(), 2u);
}

// A statement has nobody to ask whether rows may go: a unique index over
// rows that share a key is refused with the key violation, and the table
// keeps every row and gets no part of the index.
TEST_F(SqlDefinitionRun, AUniqueIndexOverSharedKeysIsRefusedAndNoRowGoes) {
  // Column b holds x, y, x, so rows 1 and 3 share a key. In c, 'Ab' and 'ab' are equal only under
  // NOCASE. Adding a to b makes the pairs (x,1), (y,2), (x,3), all different, and an index that is
  // not unique takes shared keys.
  struct TCase {
    const char* Sql;
    bool Refused;
  } cases[] = {
      {"CREATE UNIQUE INDEX ub ON t (b)", true},
      {"CREATE UNIQUE NOCASE INDEX ub ON t (c)", true},
      {"CREATE UNIQUE INDEX ub ON t (b, a)", false},
      {"CREATE UNIQUE INDEX ub ON t (c)", false},
      {"CREATE INDEX ub ON t (b)", false},
  };
  const std::vector<std::string> rows = {"1|x|Ab", "2|y|ab", "3|x|cd"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Run("CREATE TABLE t (a INTEGER, b CHAR(5), c CHAR(5))");
    for (const char* row : {"1, 'x', 'Ab'", "2, 'y', 'ab'", "3, 'x', 'cd'"})
      Run(std::string("INSERT INTO t VALUES (") + row + ")");
    EXPECT_EQ(RunError(c.Sql), c.Refused ? "#" + std::to_string(ZEFTAR_KEYVIOL) : "(no error)");
    EXPECT_EQ(Rows("t"), rows);
    auto cursor = NewCursor(dir, "t");
    EXPECT_EQ(cursor->IndexExists("ub"), !c.Refused);
    // The internal primary index is not counted, so 1 means ub alone.
    EXPECT_EQ(cursor->GetIndexCount(), c.Refused ? 0 : 1);
    EXPECT_EQ(cursor->GetRecordCount(), 3u);
    cursor.reset();
    Run("DROP TABLE t");
  }
  // Once the shared key is gone the index is made, and it holds from then on.
  Run("CREATE TABLE t (a INTEGER, b CHAR(5))");
  Run("INSERT INTO t VALUES (1, 'x')");
  Run("INSERT INTO t VALUES (2, 'x')");
  EXPECT_EQ(RunError("CREATE UNIQUE INDEX ub ON t (b)"), "#" + std::to_string(ZEFTAR_KEYVIOL));
  Run("DELETE FROM t WHERE a = 2");
  Run("CREATE UNIQUE INDEX ub ON t (b)");
  EXPECT_EQ(RunError("INSERT INTO t VALUES (3, 'x')"), "#" + std::to_string(ZEFTAR_KEYVIOL));
}

// A column redefined as AUTOINC gives each record its ID: every value must
// be above 0 and its own, or the table stays exactly as it was (the key
// violation). The IDs handed out later go on above the highest kept.
TEST_F(SqlDefinitionRun, ARedefinedAutoIncColumnTakesItsValuesAsIdsOrNothingChanges) {
  // In the accepted case the highest value, 9, is not the last one inserted, so the next ID shows
  // whether the maximum was taken (10) or the last value (8). The others fail by a repeated 5, a
  // zero, a NULL and a negative value.
  struct TCase {
    std::vector<const char*> Values;
    bool Refused;
  } cases[] = {
      {{"5, 'e'", "9, 'i'", "7, 'g'"}, false},
      {{"5, 'e'", "9, 'i'", "5, 'f'"}, true},
      {{"5, 'e'", "0, 'z'"}, true},
      {{"5, 'e'", "NULL, 'n'"}, true},
      {{"5, 'e'", "-3, 'm'"}, true},
  };
  auto tableFiles = [&] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) n += entry.is_regular_file();
    return n;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Values.back());
    Run("CREATE TABLE t (a INTEGER, b CHAR(5))");
    for (const char* row : c.Values) Run(std::string("INSERT INTO t VALUES (") + row + ")");
    const std::vector<std::string> rows = Rows("t");
    // Counted after the rows are in, so that only files left by the ALTER can change the number.
    const size_t files = tableFiles();
    // The new name is written out: a word after the type would be taken as one.
    EXPECT_EQ(RunError("ALTER TABLE t REDEFINE a a AUTOINC NOBACKUP"),
              c.Refused ? "#" + std::to_string(ZEFTAR_KEYVIOL) : "(no error)");
    EXPECT_EQ(tableFiles(), files) << "a copy left behind";
    EXPECT_EQ(NewCursor(dir, "t")->Field(1).IsAutoInc(), !c.Refused);
    EXPECT_EQ(Rows("t"), rows);
    if (!c.Refused) {
      EXPECT_EQ(NewCursor(dir, "t")->GetLastAutoIncValue(), 9u);
      // Leaving out a makes the engine hand out the ID.
      Run("INSERT INTO t (b) VALUES ('new')");
      EXPECT_EQ(Rows("t").back(), "10|new");
    }
    Run("DROP TABLE t");
  }
}

// The application's upgrade of a table made before its door-state columns:
// the statement's lines end with carriage returns, the rows stay and the
// new columns are set by the UPDATE that follows.
TEST_F(SqlDefinitionRun, TheDoorStateUpgradeKeepsTheControllersRows) {
  Run("CREATE TABLE Controllers (\"Key\" AUTOINC, Name CHAR(20), PRIMARY KEY (\"Key\"))");
  Run("INSERT INTO Controllers VALUES (1, 'Front')");
  Run("INSERT INTO Controllers VALUES (2, 'Back')");
  // One ALTER carries both ADD clauses, parted by a comma, with a lone carriage return as white
  // space. Names with spaces need the double quotes.
  Run("ALTER TABLE Controllers\rADD \"Door A State\" INTEGER,\rADD \"Door B State\" INTEGER");
  EXPECT_EQ(Rows("Controllers"), (std::vector<std::string>{"1|Front|-|-", "2|Back|-|-"}));
  EXPECT_EQ(Run("UPDATE Controllers\rSET \"Door A State\" = 0,\r\"Door B State\" = 0"), 2);
  EXPECT_EQ(Rows("Controllers"), (std::vector<std::string>{"1|Front|0|0", "2|Back|0|0"}));
}

TEST_F(SqlDefinitionRun, TransactionStatementsRunAndCheckTheirState) {
  const std::string notIn = "Transaction not in progress for database '" + dir->GetDatabaseName() + "'";
  EXPECT_EQ(RunError("COMMIT"), notIn);
  EXPECT_EQ(RunError("ROLLBACK"), notIn);
  // Made outside the transaction, so the ROLLBACK below takes back the row and the table is still
  // there to read.
  Run("CREATE TABLE t (a INTEGER)");

  Run("START TRANSACTION");
  // The refused second START leaves the first transaction open: the INSERT joins it and ROLLBACK
  // removes the row.
  EXPECT_EQ(RunError("START TRANSACTION"),
            "Transaction already in progress for database '" + dir->GetDatabaseName() + "'");
  Run("INSERT INTO t VALUES (1)");
  Run("ROLLBACK");
  EXPECT_TRUE(Rows("t").empty());

  Run("START TRANSACTION; INSERT INTO t VALUES (2); COMMIT WORK FLUSH");
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"2"}));
  // Another user sees the committed row.
  EXPECT_EQ(Rows("t", OtherUser()), (std::vector<std::string>{"2"}));
}

}  // namespace

namespace {

TEST_F(SqlDefinitionRun, TheEnginesOwnDefinitionChecksPassThrough) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(5))");
  // Each statement would give a table two columns named a: by CREATE, by ADD and by renaming b.
  for (const char* sql : {"CREATE TABLE d (a INTEGER, a INTEGER)", "ALTER TABLE t ADD a INTEGER",
                          "ALTER TABLE t REDEFINE b a"}) {
    const std::string error = RunError(sql);
    // Just the leading "#" is checked, which shows that the engine raised the error; the code
    // itself is left open.
    EXPECT_EQ(error.substr(0, 1), "#") << sql << ": " << error;
  }
  EXPECT_FALSE(dir->TableExists("d", false));
  EXPECT_EQ(Fields("t"), "a:6,b:1");
}

TEST_F(SqlDefinitionRun, MemoryTablesAreMadeFilledAndDropped) {
  Run("CREATE TABLE MEMORY m (a INTEGER, PRIMARY KEY (a))");
  // The result is the sum over both statements of the text, one row each.
  EXPECT_EQ(Run("INSERT INTO MEMORY m VALUES (1); INSERT INTO MEMORY m VALUES (2)"), 2);
  EXPECT_EQ(Run("DELETE FROM MEMORY m WHERE a = 1"), 1);
  // The table holds a row at this point, yet this check for a table in the database directory does
  // not find it.
  EXPECT_FALSE(dir->TableExists("m", false));
  Run("DROP TABLE MEMORY m");
  EXPECT_EQ(RunError("DROP TABLE IF EXISTS MEMORY m"), "(no error)");
}

}  // namespace
