// The pages and editors bound to the tables of a site database made by the
// program's CREATE script: typed into, clicked, read back from the tables,
// saved as PNG pictures for a person to look at and printed to PDF.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/AppTexts.h"
#include "app/Pages.h"
#include "app/Schema.h"
#include "app/YearCal.h"
#include "platform/gui/DataSetTableModel.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kOut = QV_TEST_BINARY_DIR;

class PagesWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterApplicationTexts();
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("PagesSite");
    database->SetDirectory(folder.path().string());
    DefaultSession()->AddTablePassword(kDefaultUsersTablePassword);
    auto* create = new TZEFTARQuery(&module);
    create->SetDatabaseName("PagesSite");
    create->SetSQL(CreateTablesScript());
    create->ExecSQL();
    previousSink = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r);
      return answer;
    });
  }
  void TearDown() override {
    SetMessageSink(previousSink);
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    FinalizeSessionList();
  }
  TZEFTARTable* Table(const std::string& name) {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("PagesSite");
    t->SetTableName(name);
    t->Open();
    return t;
  }
  // Saves what a person should look at, and checks the picture is not blank.
  static void Snapshot(QWidget& w, const std::string& name) {
    w.show();
    QApplication::processEvents();
    const QImage image = w.grab().toImage();
    const std::string path = kOut + "/" + name + ".png";
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
  }
  static void Pdf(QWidget& w, const std::string& name) {
    const std::string path = kOut + "/" + name + ".pdf";
    std::filesystem::remove(path);
    PrintWidgetToPdf(&w, QString::fromStdString(path));
    std::ifstream in(path, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-");
  }

  TTempDir folder;
  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
  TMessageSink previousSink;
  std::vector<TMessageRequest> messages;
  int answer = mrYes;
};

TEST_F(PagesWindowsTest, UsersPageKeepsTheLastAdministrator) {
  TZEFTARTable* users = Table(kTableUsers);
  ASSERT_EQ(users->RecordCount(), 1);
  TUsersPage page(users);
  page.resize(640, 300);
  EXPECT_EQ(page.AdministratorCount(), 1);
  page.DeleteUser();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sCannotDeleteLastAdminUser");
  EXPECT_NE(messages[0].text.find("\r\n"), std::string::npos);
  EXPECT_EQ(users->RecordCount(), 1);

  // Editing the only Administrator locks its level; the stored password is
  // neither shown nor changed by an OK without typing.
  bool sawLocked = false;
  page.RunEditor = [&](TFAddEditUser& editor) {
    sawLocked = !editor.AccessBox->isEnabled();
    EXPECT_TRUE(editor.DBEdit2->text().isEmpty());
    EXPECT_TRUE(editor.Edit1->text().isEmpty());
    EXPECT_TRUE(editor.OKButton->isEnabled());
    Snapshot(editor, "pages-user-editor");
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  page.EditUser(false);
  EXPECT_TRUE(sawLocked);
  EXPECT_EQ(users->FieldByName(kColPassword)->AsString(), kDefaultAdministratorPassword);

  // A second Administrator: now either may go.
  page.RunEditor = [&](TFAddEditUser& editor) {
    EXPECT_TRUE(editor.AccessBox->isEnabled());
    QTest::keyClicks(editor.DBEdit1, "Second");
    QTest::keyClicks(editor.DBEdit2, "pw2");
    EXPECT_FALSE(editor.OKButton->isEnabled());
    QTest::keyClicks(editor.Edit1, "pw");
    EXPECT_FALSE(editor.OKButton->isEnabled());
    QTest::keyClicks(editor.Edit1, "2");
    EXPECT_TRUE(editor.OKButton->isEnabled());
    editor.dbrgUserAccess->button(0)->click();  // Administrator
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  page.EditUser(true);
  EXPECT_EQ(users->RecordCount(), 2);
  EXPECT_EQ(page.AdministratorCount(), 2);
  EXPECT_NE(page.lUserTotal->text().toStdString().find('2'), std::string::npos);
  Snapshot(page, "pages-users");
  Pdf(page, "pages-users");

  messages.clear();
  users->First();
  page.DeleteUser();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sConfirmRemoveUserAccess");
  EXPECT_EQ(users->RecordCount(), 1);
  // No message ever carried a password.
  for (const TMessageRequest& m : messages) EXPECT_EQ(m.text.find("pw2"), std::string::npos);
}

TEST_F(PagesWindowsTest, UserEditorRefusesWhatDoesNotFitAndKeepsTheRow) {
  TZEFTARTable* users = Table(kTableUsers);
  TUsersPage page(users);
  page.RunEditor = [&](TFAddEditUser& editor) {
    // The edit's own limit stops typing at the column's width; a pasted
    // blank name is refused with a message and the dialog stays open.
    QTest::keyClicks(editor.DBEdit1, QString(40, 'x'));
    EXPECT_EQ(editor.DBEdit1->text().size(), 30);
    editor.DBEdit1->clear();
    EXPECT_FALSE(editor.OKButtonClick());
    return int(mrCancel);
  };
  page.EditUser(true);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(users->RecordCount(), 1);  // nothing half-saved
  EXPECT_EQ(users->State(), dsBrowse);
}

TEST_F(PagesWindowsTest, ControllersGridShowsStatesLettersAndOneDoor) {
  TZEFTARTable* controllers = Table(kTableControllers);
  ASSERT_EQ(controllers->RecordCount(), kControllerCount);
  // Controller 0: door A forced and denied notices, door B locked but one door.
  controllers->First();
  controllers->Edit();
  controllers->FieldByName(kColActive)->SetAsBoolean(true);
  controllers->FieldByName(kColDoorAForced)->SetAsBoolean(true);
  controllers->FieldByName(kColDoorALeft)->SetAsBoolean(false);
  controllers->FieldByName(kColReaderAAccess)->SetAsBoolean(false);
  controllers->FieldByName(kColReaderADenied)->SetAsBoolean(true);
  controllers->FieldByName(kColDoors)->SetAsInteger(1);
  controllers->FieldByName(kColDoorBState)->SetAsInteger(kDoorStateLocked);
  controllers->Post();
  TControllersPage page(controllers);
  page.resize(1000, 460);
  auto* view = page.dbgControllers;
  const QAbstractItemModel* m = view->model();
  auto cell = [&](int row, const char* field) {
    for (int c = 0; c < m->columnCount(); ++c)
      if (page.Model()->FieldOfColumn(c)->FieldName() == field)
        return page.Delegate()->CellText(m->index(row, c)).toStdString();
    return std::string("?");
  };
  EXPECT_EQ(cell(0, kColReaderAAccess), "FD");
  EXPECT_EQ(cell(0, kColDoorAState), "Normal");
  EXPECT_EQ(cell(0, kColDoorBState), "");      // one door: door B cells empty
  EXPECT_EQ(cell(0, kColDoorBStrikeTime), "");
  EXPECT_EQ(cell(1, kColDoors), "2");
  EXPECT_EQ(cell(1, kColDoorBState), "Normal");
  // The grid's order and captions.
  const QHeaderView* header = view->horizontalHeader();
  int shown = 0;
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (view->isColumnHidden(logical)) continue;
    if (shown == 0) EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Ctrlr #");
    if (shown == 8) EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Notifies");
    if (shown == 16) EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Time-sync");
    ++shown;
  }
  EXPECT_EQ(shown, 17);

  // "Lock" twice: one change only.
  controllers->First();
  controllers->Edit();
  controllers->FieldByName(kColCfgRequired)->SetAsBoolean(false);
  controllers->Post();
  EXPECT_TRUE(page.SetDoorState('A', kDoorStateLocked));
  EXPECT_TRUE(controllers->FieldByName(kColCfgRequired)->AsBoolean());
  EXPECT_FALSE(page.SetDoorState('A', kDoorStateLocked));
  EXPECT_EQ(controllers->FieldByName(kColDoorAState)->AsInteger(), kDoorStateLocked);
  EXPECT_EQ(cell(0, kColDoorAState), "Locked");
  Snapshot(page, "pages-controllers");
  Pdf(page, "pages-controllers");
}

double SerialOf(const QDate& d) { return static_cast<double>(QDate(1899, 12, 30).daysTo(d)); }

TEST_F(PagesWindowsTest, HolidayCycleKeepsTheTableInStep) {
  TZEFTARTable* holidays = Table(kTableHolidays);
  const int before = holidays->RecordCount();
  int marks = 0;
  THolidaysPage page(holidays, [&] { ++marks; });
  page.resize(1100, 420);
  page.YearCal1->SetYear(2009);
  page.LoadHolidayCalendar();
  auto click = [&](const QDate& d) {
    page.YearCal1->SetMonth(d.month());
    page.YearCal1->SetDay(d.day());
    page.CycleSelectedDay();
    return page.YearCal1->GetDayStatus(d);
  };
  TDataSetHolidayStore rows(holidays);
  const QDate saturday(2009, 3, 7);
  EXPECT_EQ(click(saturday), kDayHoliday);
  EXPECT_TRUE(rows.Contains(SerialOf(saturday)));
  EXPECT_EQ(click(saturday), kDayAnnualHoliday);
  EXPECT_FALSE(rows.Contains(SerialOf(saturday)));
  EXPECT_TRUE(rows.Contains(SerialOf(QDate(1900, 3, 7))));
  EXPECT_EQ(click(saturday), kDayWeekend);
  EXPECT_EQ(holidays->RecordCount(), before);
  EXPECT_EQ(marks, 3);

  // A one-off holiday on a day that is annual already: the one-off row goes.
  const QDate christmas(2009, 12, 25);
  rows.Add(SerialOf(QDate(1900, 12, 25)));
  rows.Add(SerialOf(christmas));
  page.LoadHolidayCalendar();
  EXPECT_EQ(page.YearCal1->GetDayStatus(christmas), kDayHoliday);
  EXPECT_EQ(click(christmas), kDayAnnualHoliday);
  EXPECT_FALSE(rows.Contains(SerialOf(christmas)));
  EXPECT_EQ(holidays->State(), dsBrowse);

  // 29 February stays a one-off holiday, with a message.
  page.YearCal1->SetYear(2008);
  page.LoadHolidayCalendar();
  const QDate leap(2008, 2, 29);
  EXPECT_EQ(click(leap), kDayHoliday);
  messages.clear();
  EXPECT_EQ(click(leap), kDayHoliday);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sNoAnnualLeapDay");
  EXPECT_TRUE(rows.Contains(SerialOf(leap)));

  // The annual day shows in another year too.
  page.YearCal1->SetYear(2030);
  page.LoadHolidayCalendar();
  EXPECT_EQ(page.YearCal1->GetDayStatus(QDate(2030, 12, 25)), kDayAnnualHoliday);
  page.YearCal1->SetYear(2009);
  page.LoadHolidayCalendar();
  page.YearCal1->SetMonth(1);
  page.YearCal1->SetDay(1);
  Snapshot(page, "pages-holidays");
  Pdf(page, "pages-holidays");
}

TEST_F(PagesWindowsTest, AccessParameterEditorRefusesBreaksOutOfOrder) {
  TZEFTARTable* accessP = Table(kTableAccessP);
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  accessP->Edit();
  accessP->FieldByName(kColControllers)->SetAsInteger(0);
  accessP->Post();
  const std::string descriptionBefore = accessP->FieldByName(kColDescription)->AsString();
  accessP->Edit();
  {
    TFEditAccessParameters editor(accessP, 0x0011);
    // Unchanged: OK leaves the mask alone.
    EXPECT_TRUE(editor.OKButtonClick());
    EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0);
    // Tuesday and Sunday out of order: Sunday's second break gets the focus.
    editor.Breaks[2][0]->setText("08:00");
    editor.Breaks[2][1]->setText("07:00");
    editor.Breaks[0][0]->setText("10:00");
    editor.Breaks[0][1]->setText("09:00");
    editor.show();
    messages.clear();
    EXPECT_FALSE(editor.OKButtonClick());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].constant, "sInvalidAPTimes");
    EXPECT_EQ(editor.FocusedAfterRefusal(), editor.Breaks[0][1]);
    // A time that does not exist is refused before anything is written.
    editor.Breaks[0][1]->setText("25:00");
    EXPECT_FALSE(editor.OKButtonClick());
    EXPECT_EQ(editor.FocusedAfterRefusal(), editor.Breaks[0][1]);
    EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0);
    // Equal breaks are fine.
    editor.Breaks[0][0]->setText("--:--");
    editor.Breaks[0][1]->setText("--:--");
    editor.Breaks[2][0]->setText("08:00");
    editor.Breaks[2][1]->setText("12:00");
    editor.Breaks[2][2]->setText("12:00");
    editor.Breaks[2][3]->setText("17:00");
    QTest::mouseDClick(editor.Active[2][0], Qt::LeftButton);
    EXPECT_EQ(editor.Active[2][0]->text(), "Y");
    Snapshot(editor, "pages-access-parameter-editor");
    EXPECT_TRUE(editor.OKButtonClick());
  }
  accessP->Post();
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0x0011);
  EXPECT_TRUE(accessP->FieldByName(TimeZoneActiveColumnName(2, 1))->AsBoolean());
  const double t = accessP->FieldByName(BreakTimeColumnName(2, 3))->AsDateTime();
  EXPECT_EQ(std::llround(t * 86400000.0), 12 * 3600 * 1000);
  EXPECT_EQ(accessP->FieldByName(kColDescription)->AsString(), descriptionBefore);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
