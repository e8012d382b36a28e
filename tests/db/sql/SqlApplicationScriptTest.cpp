// The application's own SQL run on this engine: its whole table-creation
// script as one script, with the encrypted "Users" table filled through the
// session's table password.
#include <gtest/gtest.h>

#include "app/Schema.h"
#include "db/engine/DataSession.h"
#include "tests/db/sql/SqlChangeSupport.h"

namespace {

using SqlApplicationScript = TSqlChangeFixture;

TEST_F(SqlApplicationScript, TheCreationScriptRunsAsAScript) {
  const std::string script = CreateTablesScript();
  // As the application does: the session holds the table password before
  // the script fills the encrypted table.
  session->AddPassword(kDefaultUsersTablePassword);
  Run(script);
  for (const TTableDef& t : SchemaTables()) {
    ASSERT_TRUE(dir->TableExists(t.Name, false)) << t.Name;
    auto c = NewCursor(dir, t.Name);
    EXPECT_EQ(c->FieldCount(), t.Columns.size()) << t.Name;
    EXPECT_EQ(c->GetRecordCount(), t.Rows.size()) << t.Name;
    EXPECT_EQ(c->GetInternalPrimaryIndex(), t.PrimaryKey.empty()) << t.Name;
    for (const TIndexDef& x : t.Indexes) EXPECT_TRUE(c->IndexExists(x.Name)) << t.Name << "." << x.Name;
  }
  // The Users table holds the one Administrator.
  std::vector<std::string> users = Rows("Users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find(kDefaultAdministratorName), std::string::npos);
  EXPECT_NE(users[0].find(kDefaultAdministratorPassword), std::string::npos);

  // The script is for a new database: "Controllers" is kept, not dropped,
  // so a second run stops at its first row with the rows as they were.
  const size_t controllers = Rows("Controllers").size();
  EXPECT_EQ(RunError(script), "#" + std::to_string(ZEFTAR_KEYVIOL));
  EXPECT_EQ(Rows("Controllers").size(), controllers);
}

TEST_F(SqlApplicationScript, AFailingStatementStopsTheScriptWithTheEarlierOnesDone) {
  EXPECT_EQ(RunError("CREATE TABLE a (x INTEGER);\r\nCREATE TABLE b (y NOSUCHTYPE);\r\nCREATE TABLE c (z INTEGER);"),
            "SQL data type keyword expected, instead found 'NOSUCHTYPE' in table column");
  EXPECT_TRUE(dir->TableExists("a", false));
  EXPECT_FALSE(dir->TableExists("b", false));
  EXPECT_FALSE(dir->TableExists("c", false));
}

}  // namespace
