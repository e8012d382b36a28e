// The cursor's life: open and close, settings, field descriptors,
// callbacks and header values.
#include "tests/db/engine/CursorTestSupport.h"

#include "db/engine/DataTable.h"

namespace {

using Cursor = TCursorFixture;

TEST_F(Cursor, OpensOnTheSharedTableAndClosesBackToItsSettings) {
  ASSERT_TRUE(cursor->IsOpen());
  ASSERT_NE(nullptr, cursor->DataTable());
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
  EXPECT_EQ(2, cursor->FieldCount());
  EXPECT_EQ(36, cursor->RecordBufferSize());
  EXPECT_EQ("Holders.Id", cursor->Field(1).Origin());
  EXPECT_EQ(1, cursor->Field(1).OriginFieldNumber());
  EXPECT_EQ(dir->DirectoryPath(), cursor->Field(2).OriginDatabase());
  EXPECT_EQ("", cursor->Position()->IndexName());
  EXPECT_FALSE(cursor->IsRecordNumberOrder());
  EXPECT_FALSE(cursor->Filtered());

  cursor->SetLogCallback([](TDataCursor&, const std::string&) {});
  cursor->SetPasswordCallback([](TDataCursor&) { return false; });
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(nullptr, cursor->DataTable());
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(0, cursor->FieldCount());
  EXPECT_EQ(0, cursor->RecordBufferSize());
  EXPECT_FALSE(cursor->HasCallbacks());
  EXPECT_EQ(nullptr, cursor->Position());
  EXPECT_EQ("Holders", cursor->TableName());
}

TEST_F(Cursor, OpeningAnOpenCursorOrClosingAClosedOneDoesNothing) {
  TDataTable* table = cursor->DataTable();
  cursor->OpenCursor();
  EXPECT_EQ(table, cursor->DataTable());
  EXPECT_EQ(1, table->UseCount());
  cursor->CloseCursor();
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->IsOpen());
}

TEST_F(Cursor, TheTableNameLosesItsDataExtension) {
  cursor->CloseCursor();
  cursor->SetTableName("Holders.dat");
  EXPECT_EQ("Holders", cursor->TableName());
  cursor->SetTableName("Holders.bak");
  EXPECT_EQ("Holders.bak", cursor->TableName());
}

TEST_F(Cursor, SettingsOfAnOpenCursorAreRefused) {
  const std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"same table name", [&] { cursor->SetTableName("Holders"); }},
      {"table name", [&] { cursor->SetTableName("Other"); }},
      {"exclusive", [&] { cursor->SetExclusive(true); }},
      {"share exclusive", [&] { cursor->SetShareExclusive(true); }},
      {"read only", [&] { cursor->SetReadOnly(true); }},
      {"in memory", [&] { cursor->SetInMemory(true); }},
      {"temporary", [&] { cursor->SetTemporaryTable(true); }},
      {"record number order", [&] { cursor->SetRecordNumberOrder(true); }},
  };
  for (const auto& [what, set] : setters) EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorCodeOf(set)) << what;
  EXPECT_FALSE(cursor->Exclusive());
  EXPECT_FALSE(cursor->ReadOnly());
  // The query-table flag is the SQL engine's to switch on open cursors.
  cursor->SetQueryTable(true);
  EXPECT_TRUE(cursor->QueryTable());
}

TEST_F(Cursor, AMissingTableLeavesTheCursorClosed) {
  TDataCursor c(dir);
  c.SetTableName("Nowhere");
  try {
    c.OpenCursor();
    FAIL() << "opened a table that does not exist";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_OSENOENT, e.ErrorCode());
  }
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(nullptr, c.DataTable());
  EXPECT_EQ(nullptr, dir->FindTable("Nowhere", false));
}

TEST_F(Cursor, AnExclusiveOpenOfATableInUseIsRefusedWithTheNames) {
  TDataCursor c(dir);
  c.SetTableName("Holders");
  c.SetExclusive(true);
  try {
    c.OpenCursor();
    FAIL() << "an exclusive open joined a table in use";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_OSEACCES, e.ErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Holders"));
  }
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
}

TEST_F(Cursor, TwoCursorsShareOneTable) {
  auto second = NewCursor(dir, "holders");
  EXPECT_EQ(cursor->DataTable(), second->DataTable());
  EXPECT_EQ(2, cursor->DataTable()->UseCount());
  second.reset();
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
}

}  // namespace
