// The program's own uses of the database components: the table-creation
// script run through a query, every table then opened by name with its
// indexes, and the transaction view's query with its date parameters.
#include <gtest/gtest.h>

#include "app/data/Schema.h"
#include "app/data/Transactions.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/Engine.h"
#include "tests/support/TempDir.h"

namespace {

// Fixture that builds the schema anew for each test. A database component named FI50675 points at
// a temporary folder, a query runs the creation script there, and the tests then reach the tables
// by that name.
class ComponentUsesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("FI50675");
    // Without a kept connection the database drops when its last table closes, which the schema
    // test checks at its end.
    database->SetKeepConnection(false);
    database->SetDirectory(folder.path().string());
    DefaultSession()->AddTablePassword(kDefaultUsersTablePassword);
    auto* create = new TZEFTARQuery(&module);
    create->SetDatabaseName("FI50675");
    create->SetSQL(CreateTablesScript());
    create->ExecSQL();
    EXPECT_FALSE(create->Active());
  }
  // Components go from the last index down, each deletion shortening the list, and before the
  // sessions are finalized. The engine must be down afterwards, so one test hands nothing to the
  // next.
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    FinalizeSessionList();
    EXPECT_FALSE(EngineInitialized());
  }
  // Returns a closed table owned by module, so TearDown frees it and callers must not.
  TZEFTARTable* Table(const std::string& name) {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("FI50675");
    t->SetTableName(name);
    return t;
  }

  TTempDir folder;
  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
};

TEST_F(ComponentUsesTest, CreationScriptMakesEveryTableOfTheSchema) {
  for (const TTableDef& def : SchemaTables()) {
    TZEFTARTable* t = Table(def.Name);
    ASSERT_NO_THROW(t->Open()) << def.Name;
    EXPECT_EQ(t->FieldCount(), static_cast<int>(def.Columns.size())) << def.Name;
    for (size_t i = 0; i < def.Columns.size(); ++i)
      EXPECT_NE(t->FindField(def.Columns[i].Name), nullptr) << def.Name << "." << def.Columns[i].Name;
    t->UpdateIndexDefs();
    for (const auto& index : def.Indexes) EXPECT_GE(t->IndexDefs().IndexOf(index.Name), 0) << def.Name;
    EXPECT_EQ(t->RecordCount(), static_cast<int>(def.Rows.size())) << def.Name;
    t->Close();
  }
  EXPECT_FALSE(database->Connected());
}

// The rows carry stamps 45300.25 to 45309.25 with codes 0 to 9. The range takes in its start and
// leaves out its end, so 45302 to 45305 selects 45302.25, 45303.25 and 45304.25: codes 2, 3 and 4.
TEST_F(ComponentUsesTest, TransactionViewWithStartAndEndDates) {
  TZEFTARTable* txns = Table(kTableTXNs);
  txns->Open();
  for (int day = 0; day < 10; ++day) {
    txns->Append();
    txns->FieldByName(kColDatestamp)->SetAsDateTime(45300 + day + 0.25);
    txns->FieldByName(kColTxnCode)->SetAsInteger(day);
    txns->Post();
  }
  txns->Close();
  auto* q = new TZEFTARQuery(&module);
  q->SetDatabaseName("FI50675");
  q->RequestLive = true;
  q->SetSQL(TransactionViewSql("WHERE T.\"DATESTAMP\" >= :StartDate AND T.\"DATESTAMP\" < :EndDate"));
  ASSERT_TRUE(SqlUsesParameter(q->SQL(), "StartDate"));
  q->ParamByName("StartDate").SetAsDateTime(45302);
  q->ParamByName("EndDate").SetAsDateTime(45305);
  q->Open();
  std::vector<int> codes;
  while (!q->Eof()) {
    codes.push_back(q->FieldByName(kColTxnCode)->AsInteger());
    q->Next();
  }
  EXPECT_EQ(codes, (std::vector<int>{2, 3, 4}));
  q->Close();
}

}  // namespace
