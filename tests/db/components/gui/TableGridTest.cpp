// The grid over a real table: rows read through the table's second cursor
// (the current record never moves while the grid paints), calculated
// fields in the rows, the current row kept in step both ways, and an edit
// through the grid posted to the table files. The window is saved as a PNG
// in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTableView>

#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/Engine.h"
#include "platform/gui/DataSetTableModel.h"
#include "tests/support/TempDir.h"

namespace {

TEST(TableGridTest, GridOverATableKeepsInStepAndPosts) {
  TTempDir folder;
  {
    TComponent module(nullptr);
    auto* database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("Grid");
    database->SetKeepConnection(false);
    database->SetDirectory(folder.path().string());
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("Grid");
    t->SetTableName("Doors");
    t->FieldDefs().Add("DeviceID", ftInteger, 0, true);
    t->FieldDefs().Add("Location", ftString, 30);
    t->FieldDefs().Add("Online", ftBoolean);
    t->IndexDefs().Add("", "DeviceID", ixPrimary | ixUnique);
    t->CreateTable();
    t->FieldDefs().Clear();
    t->AddField("DeviceID", ftInteger);
    t->AddField("Location", ftString, 30);
    t->AddField("Online", ftBoolean);
    t->AddField("Label", ftString, 40, fkCalculated);
    t->OnCalcFields = [](TDataSet& d) {
      d.FieldByName("Label")->SetAsString("Door " + d.FieldByName("DeviceID")->AsString());
    };
    t->Open();
    const char* places[] = {"Front entrance", "Loading bay", "Server room", "Roof", "Car park"};
    for (int i = 0; i < 5; ++i)
      t->AppendRecord({TVariant::Integer(i + 1), TVariant::String(places[i]), TVariant::Boolean(i != 3)});
    t->First();
    TDataSource source;
    source.SetDataSet(t);
    TDataSetTableModel model(&source);
    QTableView view;
    model.AttachView(&view);
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.data(model.index(2, 1)).toString(), "Server room");
    EXPECT_EQ(model.data(model.index(4, 3)).toString(), "Door 5");
    EXPECT_EQ(model.data(model.index(3, 2), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(t->FieldByName("DeviceID")->AsInteger(), 1);
    view.setCurrentIndex(model.index(3, 1));
    EXPECT_EQ(t->FieldByName("Location")->AsString(), "Roof");
    t->Next();
    EXPECT_EQ(view.currentIndex().row(), 4);
    EXPECT_TRUE(model.setData(model.index(1, 1), "Goods in"));
    EXPECT_EQ(t->FieldByName("Location")->AsString(), "Goods in");
    EXPECT_FALSE(model.setData(model.index(1, 1), QString(31, 'x')));
    t->Cancel();
    t->Close();
    t->Open();
    t->Locate("DeviceID", TVariant::Integer(2), 0);
    EXPECT_EQ(t->FieldByName("Location")->AsString(), "Goods in");
    view.resize(520, 220);
    view.resizeColumnsToContents();
    view.show();
    QApplication::processEvents();
    ASSERT_TRUE(view.grab().save(QString(QV_TEST_BINARY_DIR) + "/table_grid.png"));
    t->Close();
    source.SetDataSet(nullptr);
  }
  FinalizeSessionList();
  EXPECT_FALSE(EngineInitialized());
}

}  // namespace
