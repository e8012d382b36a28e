// Source tables on real tables: opening a query's table, its columns and
// record buffer, and what destroying the statement releases.
#include "db/engine/DataCursor.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "tests/db/engine/CursorTestSupport.h"

namespace {

class SourceTableTest : public TCursorTableFixture {};

TEST_F(SourceTableTest, OpensTheTableOfAParsedReference) {
  size_t directoriesBefore = session->DataDirectories().size();
  auto statement = std::make_unique<TQueryStatement>(dir);
  statement->ParseText("SELECT * FROM holders h");
  TSourceTable& source = *statement->MasterQuery->FirstSourceTable();
  EXPECT_EQ(source.DatabaseName, dir->DirectoryPath());
  int asked = 0;
  source.OpenCursor([&](TDataCursor&) { return ++asked, false; }, false);
  ASSERT_TRUE(source.Cursor && source.Cursor->IsOpen());
  EXPECT_TRUE(source.Cursor->ReadOnly());
  EXPECT_TRUE(source.Cursor->RecordNumberOrder());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(source.GetFieldPosition("NAME"), 2);
  EXPECT_EQ(source.GetFieldPosition("missing"), 0);
  uint16_t number = 0;
  std::string name;
  source.GetFirstField(number, name);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(name, "Id");
  source.AllocateRecordBuffer();
  EXPECT_EQ(source.RecordSize, source.Cursor->RecordBufferSize());
  EXPECT_NE(source.GetRecordBuffer(), nullptr);
  // Names stay as they are while the cursor is open.
  source.SetTableName("other");
  source.SetCorrelationName("o");
  EXPECT_EQ(source.TableName, "holders");
  EXPECT_EQ(source.CorrelationName, "h");

  // The statement's destruction closes the cursor and gives the directory's
  // use back.
  EXPECT_EQ(dir->Tables().size(), 1u);
  statement.reset();
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(session->DataDirectories().size(), directoriesBefore);
}

TEST_F(SourceTableTest, AMissingTableIsRefusedAndLeavesNothingOpen) {
  TQueryStatement statement(dir);
  statement.ParseText("SELECT * FROM Nowhere");
  TSourceTable& source = *statement.MasterQuery->FirstSourceTable();
  try {
    source.OpenCursor(nullptr, true);
    ADD_FAILURE() << "opened a missing table";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_OSENOENT);
  }
  EXPECT_FALSE(source.Cursor && source.Cursor->IsOpen());
  EXPECT_TRUE(dir->Tables().empty());
}

}  // namespace
