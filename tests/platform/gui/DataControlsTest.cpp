// The Qt side of the dataset model, driven offscreen over the in-memory
// dataset: the table model's rows, columns and texts, the current row kept
// in step both ways, refresh on data events, edits through the model, and
// field links for an edit, a check box, a combo box and a radio group. The
// window is saved as a PNG in the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <QWidget>

#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/FieldLinks.h"
#include "tests/platform/MemoryDataSet.h"

namespace {

class DataControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.Columns = {{"Id", ftInteger}, {"Name", ftString, 12}, {"Active", ftBoolean}, {"Reader", ftString, 1},
                  {"Kind", ftString, 8}};
    ds.Open();
    const char* names[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};
    for (int i = 0; i < 5; ++i)
      ds.AppendRecord({TVariant::Integer(i + 1), TVariant::String(names[i]), TVariant::Boolean(i % 2 == 0),
                       TVariant::String(i % 2 ? "A" : "B"), TVariant::String(i < 2 ? "Staff" : "Visitor")});
    ds.First();
    source.SetDataSet(&ds);
  }

  TMemoryDataSet ds;
  TDataSource source;
};

TEST_F(DataControlsTest, TableModelShowsRowsAndKeepsTheCurrentRowInStep) {
  TDataSetTableModel model(&source);
  QTableView view;
  model.AttachView(&view);
  ASSERT_EQ(model.rowCount(), 5);
  ASSERT_EQ(model.columnCount(), 5);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Name");
  EXPECT_EQ(model.data(model.index(3, 1)).toString(), "Dee");
  EXPECT_EQ(model.data(model.index(0, 2), Qt::CheckStateRole).toInt(), Qt::Checked);
  // Dataset to view.
  ds.Last();
  EXPECT_EQ(view.currentIndex().row(), 4);
  ds.Prior();
  EXPECT_EQ(view.currentIndex().row(), 3);
  // View to dataset.
  view.setCurrentIndex(model.index(1, 0));
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Bob");
  // Data events refresh the model.
  ds.AppendRecord({TVariant::Integer(6), TVariant::String("Fay")});
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_EQ(model.data(model.index(5, 1)).toString(), "Fay");
  EXPECT_EQ(view.currentIndex().row(), 5);
  ds.Delete();
  EXPECT_EQ(model.rowCount(), 5);
  // Reading rows for painting does not move the dataset.
  ds.First();
  for (int r = 0; r < model.rowCount(); ++r) model.data(model.index(r, 1));
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 1);
  ds.Close();
  EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(DataControlsTest, EditsThroughTheModelPostOrKeepTheError) {
  TDataSetTableModel model(&source);
  EXPECT_TRUE(model.setData(model.index(2, 1), "Cyd"));
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.Stored(2, 1).AsString(), "Cyd");
  EXPECT_EQ(model.data(model.index(2, 1)).toString(), "Cyd");
  EXPECT_FALSE(model.setData(model.index(2, 1), "a name too long"));
  EXPECT_EQ(model.LastError(), "Value 'a name too long' is too long for field 'Name'");
  EXPECT_EQ(ds.State(), dsEdit);
  ds.Cancel();
  EXPECT_FALSE(model.setData(model.index(0, 0), "x1"));
  EXPECT_EQ(model.LastError(), "'x1' is not a valid integer value for field 'Id'");
  ds.Cancel();
  EXPECT_TRUE(model.setData(model.index(1, 2), Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(ds.Stored(1, 2).AsBoolean());
  // Texts cross the boundary as Windows-1252.
  EXPECT_TRUE(model.setData(model.index(0, 1), QString::fromUtf8("Zoë €5")));
  EXPECT_EQ(ds.Stored(0, 1).AsString(), "Zo\xEB \x80" "5");
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), QString::fromUtf8("Zoë €5"));
}

// A date a damaged file holds beyond the calendar is refused by its field;
// the grid shows the error in the cell and a field link keeps it, rather
// than letting it escape into painting.
TEST_F(DataControlsTest, AStoredValueTheFieldRefusesShowsItsError) {
  TMemoryDataSet dates;
  dates.Columns = {{"Id", ftInteger}, {"Born", ftDate}};
  dates.Open();
  dates.AppendRecord({TVariant::Integer(1), TVariant::String("2024-03-04")});
  dates.AppendRecord({TVariant::Integer(2)});
  dates.Edit();
  const int32_t beyond = kLastDayNumber + 1;
  dates.FieldByName("Born")->SetData(&beyond);
  dates.Post();
  TDataSource dateSource;
  dateSource.SetDataSet(&dates);
  TDataSetTableModel model(&dateSource);
  const QString refused = "Field 'Born' holds a date outside the years 1 to 9999";
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), "2024-03-04");
  EXPECT_EQ(model.data(model.index(1, 1)).toString(), refused);
  EXPECT_EQ(model.data(model.index(1, 0)).toString(), "2");
  QLineEdit born;
  auto* link = new TEditLink(&born, &dateSource, "Born");
  dates.First();
  EXPECT_EQ(born.text(), "2024-03-04");
  dates.Last();
  EXPECT_EQ(link->LastError(), refused);
  EXPECT_EQ(born.text(), "");
}

TEST_F(DataControlsTest, FieldLinksShowAndWriteTheCurrentRecord) {
  QWidget window;
  window.setWindowTitle("Holder");
  auto* form = new QFormLayout;
  auto* name = new QLineEdit;
  auto* active = new QCheckBox("Active");
  auto* kind = new QComboBox;
  auto* readerA = new QRadioButton("Reader A");
  auto* readerB = new QRadioButton("Reader B");
  auto* readers = new QButtonGroup(&window);
  readers->addButton(readerA);
  readers->addButton(readerB);
  auto* readerRow = new QHBoxLayout;
  readerRow->addWidget(readerA);
  readerRow->addWidget(readerB);
  auto* table = new QTableView;
  form->addRow("Name", name);
  form->addRow("", active);
  form->addRow("Kind", kind);
  form->addRow("Reader", readerRow);
  form->addRow(table);
  window.setLayout(form);
  TDataSetTableModel model(&source);
  model.AttachView(table);
  auto* nameLink = new TEditLink(name, &source, "Name");
  new TCheckBoxLink(active, &source, "Active");
  new TComboBoxLink(kind, &source, "Kind", {"Staff member", "Visitor"}, {"Staff", "Visitor"});
  new TRadioGroupLink(readers, &source, "Reader", {"A", "B"});
  window.resize(460, 360);
  window.show();

  EXPECT_EQ(name->text(), "Ann");
  EXPECT_EQ(name->maxLength(), 12);
  EXPECT_TRUE(active->isChecked());
  EXPECT_EQ(kind->currentText(), "Staff member");
  EXPECT_TRUE(readerB->isChecked());
  ds.Next();
  EXPECT_EQ(name->text(), "Bob");
  EXPECT_FALSE(active->isChecked());
  EXPECT_TRUE(readerA->isChecked());

  // The user types, ticks, picks and clicks; the post stores all of it.
  name->selectAll();
  QTest::keyClicks(name, "Robert");
  EXPECT_EQ(ds.State(), dsEdit);
  active->click();
  kind->setCurrentIndex(1);
  emit kind->activated(1);
  readerB->click();
  ds.Post();
  EXPECT_EQ(ds.Stored(1, 1).AsString(), "Robert");
  EXPECT_TRUE(ds.Stored(1, 2).AsBoolean());
  EXPECT_EQ(ds.Stored(1, 4).AsString(), "Visitor");
  EXPECT_EQ(ds.Stored(1, 3).AsString(), "B");
  EXPECT_EQ(model.data(model.index(1, 1)).toString(), "Robert");

  // Cancel puts the controls back.
  QTest::keyClicks(name, "XYZ");
  ds.Cancel();
  EXPECT_EQ(name->text(), "Robert");

  // A read-only dataset leaves the controls read-only.
  ds.ReadOnlyData = true;
  ds.Refresh();
  EXPECT_TRUE(name->isReadOnly());
  EXPECT_FALSE(active->isEnabled());
  ds.ReadOnlyData = false;
  ds.Refresh();
  EXPECT_FALSE(name->isReadOnly());
  (void)nameLink;

  table->resizeColumnsToContents();
  QApplication::processEvents();
  QString path = QString(QV_TEST_BINARY_DIR) + "/data_controls.png";
  ASSERT_TRUE(window.grab().save(path));
}

TEST_F(DataControlsTest, ARefusedValueStopsThePostAndKeepsTheText) {
  QLineEdit id;
  TEditLink link(&id, &source, "Id");
  id.selectAll();
  QTest::keyClicks(&id, "12x");
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_THROW(ds.Post(), EDatabaseError);
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_EQ(id.text(), "12x");
  EXPECT_EQ(ds.Stored(0, 0).AsInteger(), 1);
  ds.Cancel();
  EXPECT_EQ(id.text(), "1");
}

TEST(EngineTextTest, WindowsCodePageRoundTrips) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string back = ToEngineText(FromEngineText(all));
  // The five unassigned bytes pass through as the control characters they are.
  EXPECT_EQ(back, all);
  EXPECT_EQ(ToEngineText(QString::fromUtf8("日本")), "??");
}

}  // namespace
