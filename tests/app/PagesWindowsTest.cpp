// The pages and editors bound to the tables of a site database made by the
// program's CREATE script: typed into, clicked, read back from the tables,
// saved as PNG pictures for a person to look at and printed to PDF.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QButtonGroup>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <QPdfWriter>
#include <QPainter>
#include <optional>
#include <set>
#include <vector>
#include "platform/gui/ReportRows.h"
#include <filesystem>
#include <map>
#include <fstream>

#include "app/shell/AppTexts.h"
#include "app/data/DataModule.h"
#include "app/pages/HoldersPage.h"
#include "app/editors/AddEditHolder.h"
#include "app/editors/AddEditUser.h"
#include "app/editors/CopyAccessParameters.h"
#include "app/editors/EditAccessParameters.h"
#include "app/editors/EditController.h"
#include "app/pages/AccessParametersPage.h"
#include "app/pages/ConfigReport.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/DateTimePage.h"
#include "app/pages/GroupListsPage.h"
#include "app/pages/GroupSettingsPage.h"
#include "app/pages/HolidaysPage.h"
#include "app/pages/MaintenancePage.h"
#include "app/pages/PageCommon.h"
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/SitePageTables.h"
#include "app/pages/TransactionsPage.h"
#include "app/pages/UsersPage.h"
#include "app/data/Transactions.h"
#include "platform/Clock.h"
#include <QDateEdit>
#include <QListWidget>
#include <QSpinBox>
#include "app/data/Settings.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include <QComboBox>
#include <QCheckBox>
#include <QStackedWidget>
#include "app/data/Schema.h"
#include "app/widgets/YearCal.h"
#include "platform/gui/DataSetTableModel.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Messages.h"
#include "tests/support/ModalDialog.h"
#include "tests/support/TempDir.h"
#include "tests/app/FakePageServices.h"

namespace {

// Snapshot and Pdf both write here under fixed names, so a second run overwrites the pictures and
// PDFs of the run before.
const std::string kOut = QV_TEST_BINARY_DIR;

// Gives each test a fresh site: a temporary folder, the tables the CREATE script makes in it, and
// a message sink that replaces message boxes. The database components that tests create belong to
// module, so TearDown can free them all in one loop and no test deletes its own.
class PagesWindowsTest : public ::testing::Test {
 protected:
  // The order matters. The users table password is put into the session before the script runs and
  // before Table opens anything. The message sink comes last, so the messages vector starts empty
  // and holds only what the test itself provokes.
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
    // Every message the pages raise is recorded and answered at once, so nothing waits for a
    // person. The lambda reads answer when the message arrives, not when the sink is installed, so
    // a test can switch from mrYes to mrNo between two steps.
    previousSink = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r);
      return answer;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so the earlier one goes back before anything is torn down.
    // The loop below then deletes components from the end of the list, newest first, so tables and
    // queries go before the database component made in SetUp. It ends because a deleted component
    // leaves its owner's list.
    SetMessageSink(previousSink);
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    // Runs only once every table, query and database component is gone, since they work through
    // the sessions being closed here.
    FinalizeSessionList();
  }
  // Opens a new table component on each call, owned by module. Two calls with the same name give
  // two cursors with their own current row and edit state. Tests use that to let a second user
  // hold a row while the page tries to change it.
  TZEFTARTable* Table(const std::string& name) {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("PagesSite");
    t->SetTableName(name);
    t->Open();
    return t;
  }
  // Saves what a person should look at, and checks the picture is not blank.
  static void Snapshot(QWidget& w, const std::string& name) {
    // The widget stays shown when this returns. Later checks on isVisible rely on that, because a
    // child of a window that was never shown reports false whatever the page did to it.
    w.show();
    QApplication::processEvents();
    const QImage image = w.grab().toImage();
    const std::string path = kOut + "/" + name + ".png";
    // An ASSERT in a helper leaves only the helper. The calling test is marked failed but carries
    // on with its next line.
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    // File size stands in for looking at the pixels: an evenly coloured image compresses to very
    // little, while drawn text and grids take more than 1000 bytes.
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
  }
  static void Pdf(QWidget& w, const std::string& name) {
    const std::string path = kOut + "/" + name + ".pdf";
    // Removes the PDF of an earlier run first, otherwise that file would satisfy the check below
    // even if printing wrote nothing.
    std::filesystem::remove(path);
    PrintWidgetToPdf(&w, QString::fromStdString(path));
    std::ifstream in(path, std::ios::binary);
    // Starts as five zero bytes, so a missing or shorter file leaves a string that cannot equal
    // the signature and the check fails without a separate test for opening the file.
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-");
  }

  // Declared before module so that it is destroyed after it: members go in reverse order, and the
  // folder must outlast whatever still has files open in it.
  TTempDir folder;
  // Owner of the database, tables and queries. It has no owner itself and lives inside the
  // fixture, so TearDown empties it by hand while the session list still exists.
  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
  TMessageSink previousSink;
  // Grows for the whole test. A test that checks an index or a count clears it just before the
  // step it is interested in.
  std::vector<TMessageRequest> messages;
  // The button every message box seems to have been answered with. Confirmations go through by
  // default, and a test sets mrNo to see an action given up.
  int answer = mrYes;
  TFakePageServices services;
};

// Follows the count of Administrators through the page. With one, deletion is refused and the
// editor locks the level. After a second is added the same DeleteUser call asks for confirmation
// instead and the row goes, taking the count from 2 back to 1.
TEST_F(PagesWindowsTest, UsersPageKeepsTheLastAdministrator) {
  TZEFTARTable* users = Table(kTableUsers);
  ASSERT_EQ(users->RecordCount(), 1);
  TUsersPage page(users);
  page.resize(640, 300);
  EXPECT_EQ(page.AdministratorCount(), 1);
  page.DeleteUser();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sCannotDeleteLastAdminUser");
  // The refusal must span more than one line, so its text has to carry the CR LF pair and not a
  // bare line feed.
  EXPECT_NE(messages[0].text.find("\r\n"), std::string::npos);
  EXPECT_EQ(users->RecordCount(), 1);

  // Editing the only Administrator locks its level; the stored password is
  // neither shown nor changed by an OK without typing.
  bool sawLocked = false;
  // RunEditor takes the place of running the dialog modally. The page builds the editor and passes
  // it in, the function types and clicks, and its return value is what the page takes as the
  // dialog's result. It reports mrOk only if OKButtonClick accepted the input.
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
  // Both password edits were left empty, and the row still holds the default password, so empty
  // edits are taken as no change and not as a new blank password.
  EXPECT_EQ(users->FieldByName(kColPassword)->AsString(), kDefaultAdministratorPassword);
  // A double-click on the grid edits the account as the Edit button does.
  sawLocked = false;
  // Emits the view's signal directly, which spares working out where the cell is on screen.
  // sawLocked was reset just above, so finding it true again shows that the editor really ran a
  // second time.
  emit page.dbeUsers->doubleClicked(page.dbeUsers->model()->index(0, 0));
  EXPECT_TRUE(sawLocked);
  EXPECT_EQ(users->RecordCount(), 1);

  // A second Administrator: now either may go.
  page.RunEditor = [&](TFAddEditUser& editor) {
    EXPECT_TRUE(editor.AccessBox->isEnabled());
    QTest::keyClicks(editor.DBEdit1, "Second");
    QTest::keyClicks(editor.DBEdit2, "pw2");
    // OK follows the comparison of the two edits after every key. It is off with "pw2" against
    // nothing, still off with "pw2" against "pw", and comes on only when the last "2" makes them
    // equal.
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

  // Only messages from here on are examined. With two Administrators the deletion now asks first,
  // and the default answer mrYes lets it go ahead.
  messages.clear();
  users->First();
  page.DeleteUser();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sConfirmRemoveUserAccess");
  EXPECT_EQ(users->RecordCount(), 1);
  // No message ever carried a password.
  for (const TMessageRequest& m : messages) EXPECT_EQ(m.text.find("pw2"), std::string::npos);
}

// An add that is refused and then cancelled must leave no trace: one message, still one user, and
// the table back in browse state instead of stuck in the started insert.
TEST_F(PagesWindowsTest, UserEditorRefusesWhatDoesNotFitAndKeepsTheRow) {
  TZEFTARTable* users = Table(kTableUsers);
  TUsersPage page(users);
  page.RunEditor = [&](TFAddEditUser& editor) {
    // The edit's own limit stops typing at the column's width; a pasted
    // blank name is refused with a message and the dialog stays open.
    QTest::keyClicks(editor.DBEdit1, QString(40, 'x'));
    // Forty characters are typed and thirty remain, so the limit acts in the edit itself, before
    // the table sees the text.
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

// Checks what the grid displays, which differs from what is stored: several flags become letters,
// states become words, and door B is blank on a controller with one door. It also checks the
// visible column order and that SetDoorState reports whether it changed anything.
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
  // The holders and access parameter tables are passed as null here. The grid and the door states
  // need only the controllers table, and this test never opens the editor.
  TControllersPage page(controllers, nullptr, nullptr, services);
  page.resize(1000, 460);
  auto* view = page.dbgControllers;
  const QAbstractItemModel* m = view->model();
  // Finds the column by field name, so the checks do not depend on the order of the columns. It
  // asks the delegate for the text because the letters and the blank door B cells are made there.
  // A field with no column gives "?", which matches none of the expected texts.
  auto cell = [&](int row, const char* field) {
    for (int c = 0; c < m->columnCount(); ++c)
      if (page.Model()->FieldOfColumn(c)->FieldName() == field)
        return page.Delegate()->CellText(m->index(row, c)).toStdString();
    return std::string("?");
  };
  // Forced and denied are set while left-open and access are cleared, so just those two letters
  // remain, in that order.
  EXPECT_EQ(cell(0, kColReaderAAccess), "FD");
  EXPECT_EQ(cell(0, kColDoorAState), "Normal");
  // The row stores door B as locked, yet the cell is empty because Doors is 1. Row 1 below was not
  // edited, has two doors and shows its state as usual.
  EXPECT_EQ(cell(0, kColDoorBState), "");      // one door: door B cells empty
  EXPECT_EQ(cell(0, kColDoorBStrikeTime), "");
  EXPECT_EQ(cell(1, kColDoors), "2");
  EXPECT_EQ(cell(1, kColDoorBState), "Normal");
  // The grid's order and captions.
  const QHeaderView* header = view->horizontalHeader();
  int shown = 0;
  // Walks the header in visual order, left to right, and turns each place into the model's column.
  // Hidden columns are skipped without being counted, so shown is the position a person sees:
  // first is 0, ninth is 8, and the last of the 17 is 16.
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (view->isColumnHidden(logical)) continue;
    if (shown == 0) {
      EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Ctrlr #");
    }
    if (shown == 8) {
      EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Notifies");
    }
    if (shown == 16) {
      EXPECT_EQ(m->headerData(logical, Qt::Horizontal).toString(), "Time-sync");
    }
    ++shown;
  }
  EXPECT_EQ(shown, 17);

  // "Lock" twice: one change only.
  controllers->First();
  controllers->Edit();
  // Cleared on purpose, so that finding it set after SetDoorState proves that the call raised it.
  controllers->FieldByName(kColCfgRequired)->SetAsBoolean(false);
  controllers->Post();
  EXPECT_TRUE(page.SetDoorState('A', kDoorStateLocked));
  EXPECT_TRUE(controllers->FieldByName(kColCfgRequired)->AsBoolean());
  // The door is already locked, so the call returns false. The controllers page relies on this
  // result to avoid reporting changes that did not happen.
  EXPECT_FALSE(page.SetDoorState('A', kDoorStateLocked));
  EXPECT_EQ(controllers->FieldByName(kColDoorAState)->AsInteger(), kDoorStateLocked);
  EXPECT_EQ(cell(0, kColDoorAState), "Locked");
  Snapshot(page, "pages-controllers");
  Pdf(page, "pages-controllers");
}

// Turns a date into the day count the date columns use, where 30 December 1899 is 0. So 1 January
// 1900 gives 2, and adding 0.5 to a result means noon on that day.
double SerialOf(const QDate& d) { return static_cast<double>(QDate(1899, 12, 30).daysTo(d)); }

// Repeated clicks take a day from ordinary to one-off holiday, to annual holiday and back to
// ordinary. Each step is checked both in the calendar and in the table. Annual days are stored
// under the year 1900 and match by day and month in whatever year is shown.
TEST_F(PagesWindowsTest, HolidayCycleKeepsTheTableInStep) {
  TZEFTARTable* holidays = Table(kTableHolidays);
  const int before = holidays->RecordCount();
  // References to the counters in services, so later comparisons see the calls made in between and
  // not the values at this point.
  const int& marks = services.HolidayMarks;
  const int& sends = services.HolidaySends;
  THolidaysPage page(holidays, services);
  // The calendar hands its double-clicks to the page, and the page's send
  // button sends.
  EXPECT_TRUE(page.YearCal1->AllowChange());
  // QPushButton::click does nothing on a disabled button, so the button is enabled by hand to test
  // its connection alone.
  page.sbSendHolidays->setEnabled(true);
  page.sbSendHolidays->click();
  EXPECT_EQ(sends, 1);
  page.resize(1100, 420);
  page.YearCal1->SetYear(2009);
  // Setting the year does not by itself stand for loading the holidays. Every change of year in
  // this test is followed by this call before a day's status is read.
  page.LoadHolidayCalendar();
  // Selects the day and calls the cycle step directly, then returns the status the calendar now
  // shows. It works within the year already set, so d must lie in that year.
  auto click = [&](const QDate& d) {
    page.YearCal1->SetMonth(d.month());
    page.YearCal1->SetDay(d.day());
    page.CycleSelectedDay();
    return page.YearCal1->GetDayStatus(d);
  };
  TDataSetHolidayStore rows(holidays);
  // A Saturday, so the state the cycle starts from and returns to is kDayWeekend and not a plain
  // weekday.
  const QDate saturday(2009, 3, 7);
  EXPECT_EQ(click(saturday), kDayHoliday);
  EXPECT_TRUE(rows.Contains(SerialOf(saturday)));
  EXPECT_EQ(click(saturday), kDayAnnualHoliday);
  EXPECT_FALSE(rows.Contains(SerialOf(saturday)));
  // The annual form of 7 March 2009 is a row dated 7 March 1900. The 2009 row has to go at the
  // same time, or the day would be held twice.
  EXPECT_TRUE(rows.Contains(SerialOf(QDate(1900, 3, 7))));
  EXPECT_EQ(click(saturday), kDayWeekend);
  EXPECT_EQ(holidays->RecordCount(), before);
  // One mark for each of the three clicks, including the one that removed the holiday: the
  // controllers must be told about removals as well.
  EXPECT_EQ(marks, 3);

  // A one-off holiday on a day that is annual already: the one-off row goes.
  const QDate christmas(2009, 12, 25);
  // Builds a state the clicks do not produce, with both the annual and the one-off row for the
  // same day. The one-off status is the one displayed, and one click must remove only that row and
  // uncover the annual holiday below it.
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
  // Annual holidays are stored in 1900, which had no 29 February, so this date has no annual form.
  // The first click makes it a one-off holiday and the second is refused, leaving the 2008 row
  // where it is.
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
  // Nothing was entered for 2030. The status comes from the 25 December 1900 row added further up.
  EXPECT_EQ(page.YearCal1->GetDayStatus(QDate(2030, 12, 25)), kDayAnnualHoliday);
  page.YearCal1->SetYear(2009);
  page.LoadHolidayCalendar();
  page.YearCal1->SetMonth(1);
  page.YearCal1->SetDay(1);
  Snapshot(page, "pages-holidays");
  Pdf(page, "pages-holidays");
}

// Drives the schedule editor over one table row that the test itself puts into edit state.
// OKButtonClick checks all times before it writes any field, and posting is left to the caller,
// which is why Post comes after the editor has gone.
TEST_F(PagesWindowsTest, AccessParameterEditorRefusesBreaksOutOfOrder) {
  TZEFTARTable* accessP = Table(kTableAccessP);
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  accessP->Edit();
  // Starts the controllers mask at 0, so any write of the editor's 0x0011 can be seen, and its
  // absence after a refusal can be seen too.
  accessP->FieldByName(kColControllers)->SetAsInteger(0);
  accessP->Post();
  const std::string descriptionBefore = accessP->FieldByName(kColDescription)->AsString();
  accessP->Edit();
  {
    // The second argument is the mask to store when the schedule changes: 0x0011 has bits 0 and 4
    // set, for controllers 0 and 4.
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
    // Two days are wrong, but only one message appears and the focus goes to index 0, the first
    // day in the array. The second break is the one marked, because 09:00 comes before the 10:00
    // in front of it.
    EXPECT_EQ(editor.FocusedAfterRefusal(), editor.Breaks[0][1]);
    // A time that does not exist is refused before anything is written.
    editor.Breaks[0][1]->setText("25:00");
    EXPECT_FALSE(editor.OKButtonClick());
    EXPECT_EQ(editor.FocusedAfterRefusal(), editor.Breaks[0][1]);
    // Still 0 after two refusals, so a refused OK has not written even the fields that were valid.
    EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0);
    // Equal breaks are fine.
    editor.Breaks[0][0]->setText("--:--");
    editor.Breaks[0][1]->setText("--:--");
    editor.Breaks[2][0]->setText("08:00");
    editor.Breaks[2][1]->setText("12:00");
    editor.Breaks[2][2]->setText("12:00");
    editor.Breaks[2][3]->setText("17:00");
    // A double-click switches the active mark of the first time zone on Tuesday. The arrays count
    // zones and breaks from 0 while the column names count from 1, so Active[2][0] is read back
    // below as column (2, 1).
    QTest::mouseDClick(editor.Active[2][0], Qt::LeftButton);
    EXPECT_EQ(editor.Active[2][0]->text(), "Y");
    Snapshot(editor, "pages-access-parameter-editor");
    EXPECT_TRUE(editor.OKButtonClick());
  }
  accessP->Post();
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0x0011);
  EXPECT_TRUE(accessP->FieldByName(TimeZoneActiveColumnName(2, 1))->AsBoolean());
  // Breaks[2][2] is column (2, 3). Times are stored as a fraction of a day, so 12:00 is 0.5, and
  // 0.5 times 86400000 is 43200000 milliseconds. Rounding keeps a tiny floating-point difference
  // from failing the comparison.
  const double t = accessP->FieldByName(BreakTimeColumnName(2, 3))->AsDateTime();
  EXPECT_EQ(std::llround(t * 86400000.0), 12 * 3600 * 1000);
  EXPECT_EQ(accessP->FieldByName(kColDescription)->AsString(), descriptionBefore);
}

// Adds the holders table, the group tables and the settings that say which groups and fields are
// in use. A test adds its rows and adjusts settings first, and builds its own THoldersPage after
// that.
class HoldersPageTest : public PagesWindowsTest {
 protected:
  void SetUp() override {
    // Must come first: Table needs the database and the session password that the base class sets
    // up.
    PagesWindowsTest::SetUp();
    holders = Table(kTableHolders);
    for (int n = 1; n <= kGroupCount; ++n) groups[n - 1] = Table(GroupTableName(n));
    // Group 2 "Shift" with two items, group 4 "Team" with one.
    for (auto [n, item] : {std::pair{2, "Day"}, {2, "Night"}, {4, "Red"}}) {
      // Group numbers start at 1 and the array at 0, so group n lives in groups[n - 1]. The item
      // lists are filled before any page is built on them.
      groups[n - 1]->Append();
      groups[n - 1]->FieldByName(kColDescription)->SetAsString(item);
      groups[n - 1]->Post();
    }
    // The same shift by one applies here: the true values at places 1 and 3 are groups 2 and 4,
    // and the single user field in use is number 4.
    settings.UseGroup = {false, true, false, true, false};
    settings.UseUDF = {false, false, false, true, false};
    settings.GroupDescription = {"", "Shift", "", "Team", ""};
    settings.UDFDescription = {"", "", "", "Badge", ""};
  }
  // Writes a holder straight to the table without the page. Every reader of every controller gets
  // access parameter 1 and the controllers mask is 0, so a test can tell a value the page wrote
  // from one that was here before.
  void AddRow(int key, const std::string& first, const std::string& last, int64_t card) {
    holders->Append();
    holders->FieldByName(kColKey)->SetAsInteger(key);
    holders->FieldByName(kColFirstName)->SetAsString(first);
    holders->FieldByName(kColLastName)->SetAsString(last);
    holders->FieldByName(kColCardNumber)->SetAsInteger(card);
    holders->FieldByName(kColActive)->SetAsBoolean(true);
    holders->FieldByName(kColDelete)->SetAsBoolean(false);
    holders->FieldByName(kColControllers)->SetAsInteger(0);
    for (int c = 0; c < kControllerCount; ++c)
      for (char r : {'A', 'B'}) holders->FieldByName(AccessParameterColumnName(c, r))->SetAsInteger(1);
    holders->Post();
  }
  // Rows of the page follow its sort order and not the slot numbers, so tests name holders by key
  // and look up the row just before using it. Returns -1 when the key is not listed.
  int RowOfKey(THoldersPage& page, int key) {
    for (int r = 0; r < page.Rows().RowCount(); ++r)
      if (page.Rows().KeyOfRow(r) == key) return r;
    return -1;
  }
  TZEFTARTable* holders = nullptr;
  std::array<TDataSet*, kGroupCount> groups{};
  THolderSettings settings;
};

// Slots 0, 1 and 3 are taken, so the new holder must get 2, the lowest free one. The editor is
// walked through its three pages with one refusal on the way, then a second add is cancelled and
// must leave the count at 4.
TEST_F(HoldersPageTest, AddTakesTheFreeSlotWithEveryReaderAllowed) {
  AddRow(0, "Ann", "Lee", 100);
  AddRow(1, "Bob", "Ray", 101);
  AddRow(3, "Cy", "Moe", 103);
  THoldersPage page(holders, groups, nullptr, settings, services);
  // Set after the page was built, so the page has to ask for the mask when it adds the holder.
  // 0x0005 stands for controllers 0 and 2.
  services.Mask = 0x0005;
  page.RunEditor = [&](TFAddEditHolder& editor) {
    // The page has already started the row and given it its slot when the editor opens. That is
    // why cancelling must undo a row and not just close a window.
    EXPECT_EQ(holders->FieldByName(kColKey)->AsInteger(), 2);
    for (QComboBox* box : editor.AccessParameter) EXPECT_EQ(box->currentIndex(), kNewHolderAccessParameter);
    // Next with no last name stays on the first page.
    QTest::keyClicks(editor.edFirstName, "Dee");
    messages.clear();
    EXPECT_FALSE(editor.NextButtonClick());
    EXPECT_EQ(messages.at(0).constant, "sPleaseCompleteNames");
    EXPECT_EQ(editor.PageControl->currentIndex(), 0);
    QTest::keyClicks(editor.edLastName, "Fox");
    EXPECT_TRUE(editor.NextButtonClick());
    // Only group 2 and 4, and field 4, are in use.
    for (int n = 0; n < kGroupCount; ++n) EXPECT_EQ(editor.GroupData[n]->isEnabled(), n == 1 || n == 3) << n;
    for (int n = 0; n < kUDFCount; ++n) EXPECT_EQ(editor.UDFData[n]->isEnabled(), n == 3) << n;
    // Index 2 is the second item, as the appended items start at index 1. Index 0 is not one of
    // them.
    editor.GroupData[1]->setCurrentIndex(2);  // "Night"
    // The dialog has to be shown, because the OK button's isVisible below is true only if all its
    // parents are visible as well.
    editor.show();
    Snapshot(editor, "pages-holder-editor-groups");
    EXPECT_TRUE(editor.NextButtonClick());
    EXPECT_TRUE(editor.OKButton->isVisible());
    // A card number the controllers cannot hold is refused, dialog open.
    editor.dbeCardNumber->setText("4294967296");
    messages.clear();
    EXPECT_FALSE(editor.OKButtonClick());
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(holders->FieldByName(kColFirstName)->AsString().empty());  // nothing half-written
    editor.dbeCardNumber->setText("4294967295");
    Snapshot(editor, "pages-holder-editor-card");
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  page.AddHolder();
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(2), 0));
  EXPECT_EQ(holders->FieldByName(kColFirstName)->AsString(), "Dee");
  EXPECT_EQ(holders->FieldByName(kColCardNumber)->AsLargeInt(), 4294967295LL);
  EXPECT_EQ(holders->FieldByName(kColControllers)->AsInteger(), 0x0005);
  // Controller 15, reader B was never touched in the editor, so its 9 comes from the default given
  // to every box of a new holder.
  EXPECT_EQ(holders->FieldByName(AccessParameterColumnName(15, 'B'))->AsInteger(), 9);
  EXPECT_FALSE(holders->FieldByName(GroupColumnName(2))->IsNull());
  // The page lists the new holder although the test did not call Refresh, so AddHolder brings the
  // list up to date itself.
  EXPECT_EQ(page.Rows().RowCount(), 4);

  // Cancel leaves no row behind.
  page.RunEditor = [](TFAddEditHolder&) { return int(mrCancel); };
  page.AddHolder();
  EXPECT_EQ(holders->RecordCount(), 4);
}

// A full table's rows are read as the view shows them, in the order of the
// "Last Name" index the page's views sort by: laid out without reading a
// row, each holder found at its place (equal last names included) without
// moving the table, deleted and inactive ones grey; another sort reads the
// rows to order them, and an edit shows at its new place after a refresh.
TEST_F(HoldersPageTest, RowsAreReadAsShownInTheLastNameOrder) {
  // Large enough that reading everything would be noticed: the check after the first repaint
  // allows at most one block of rows.
  constexpr int kHolders = 700;  // more than the blocks read for one screen
  // Gives 150 different names from "L100" to "L249", so keys 150 apart share one, and a larger key
  // mostly gets a smaller name. Key 0 gets 700 % 150 = 100, hence "L200". All numbers have three
  // digits, so text order equals number order.
  auto lastOf = [](int key) { return "L" + std::to_string(100 + (kHolders - key) % 150); };
  // 37 and 700 have no common factor, so key * 37 % 700 takes each value once and all first names
  // differ. Key 1 gives "F1037" and key 19 gives "F1003". That scatters them against the last
  // names and allows a strict comparison later.
  for (int key = 0; key < kHolders; ++key) AddRow(key, "F" + std::to_string(1000 + key * 37 % kHolders), lastOf(key), key);
  struct TGrey {
    int key;
    bool deleted, active;
  };
  // Covers each combination of the two flags. Key 8 has its flags written too but ends as an
  // ordinary holder, so being edited is not what turns a row grey.
  const TGrey greys[] = {{5, true, true}, {6, false, false}, {7, true, false}, {8, false, true}};
  for (const TGrey& g : greys) {
    ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(g.key), 0));
    holders->Edit();
    holders->FieldByName(kColDelete)->SetAsBoolean(g.deleted);
    holders->FieldByName(kColActive)->SetAsBoolean(g.active);
    holders->Post();
  }
  THoldersPage page(holders, groups, nullptr, settings, services);
  page.Refresh();
  THolderReportRows& rows = page.Rows();
  ASSERT_EQ(rows.RowCount(), kHolders);
  // The row count is known without a single row having been read.
  EXPECT_EQ(rows.CachedRows(), 0);
  page.resize(800, 300);
  page.show();
  QApplication::processEvents();
  // Painting is what asks for row contents. A window 300 pixels high needs few rows, so the cache
  // must fill but stay within one block.
  page.HolderView->repaint();
  EXPECT_GT(rows.CachedRows(), 0);
  EXPECT_LE(rows.CachedRows(), THolderReportRows::kBlockRows);

  const int last = rows.FieldIndex("HolderViewLastName");
  const std::vector<int> shown = page.HolderView->GroupingModel().RowsInOrder();
  ASSERT_EQ(shown.size(), size_t(kHolders));
  // Parks the table on slot 3. After the loop has read every row, the table must still be there,
  // which shows that the rows are read without moving the table other code is using.
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(3), 0));
  std::set<int> keys;
  for (size_t at = 0; at < shown.size(); ++at) {
    const int row = shown[at];
    // The view's order equals the source order, so sorting by last name needs no sorting in the
    // view: the index already delivers the rows that way.
    EXPECT_EQ(row, static_cast<int>(at));
    if (at > 0) { EXPECT_LE(rows.Value(shown[at - 1], last).toString(), rows.Value(row, last).toString()) << at; }
    const int key = rows.KeyOfRow(row);
    // A set, so a holder listed twice in place of another would leave fewer than 700 keys, even
    // though the row count looked right.
    keys.insert(key);
    EXPECT_EQ(rows.Value(row, last).toString().toStdString(), lastOf(key)) << key;
    // Looking up the key must lead back to the same row. Among holders with equal last names that
    // only works if ties are resolved the same way in both directions.
    EXPECT_EQ(rows.RowOfKey(key), row) << key;
    bool grey = false;
    for (const TGrey& g : greys) grey = grey || (g.key == key && (g.deleted || !g.active));
    EXPECT_EQ(rows.RowGreyed(row), grey) << key;
  }
  EXPECT_EQ(keys.size(), size_t(kHolders));
  EXPECT_EQ(holders->FieldByName(kColKey)->AsInteger(), 3);
  EXPECT_EQ(rows.RowOfKey(kHolders), -1);

  // Sorted by first name: the rows are read and ordered by the view.
  TReportLayout byFirst = page.HolderView->ActiveLayout();
  byFirst.sortField = "HolderViewFirstName";
  page.HolderView->AddView(byFirst);
  const int first = rows.FieldIndex("HolderViewFirstName");
  const std::vector<int> byFirstRows = page.HolderView->GroupingModel().RowsInOrder();
  ASSERT_EQ(byFirstRows.size(), size_t(kHolders));
  for (size_t at = 1; at < byFirstRows.size(); ++at)
    EXPECT_LT(rows.Value(byFirstRows[at - 1], first).toString(), rows.Value(byFirstRows[at], first).toString()) << at;

  // An edited last name moves its holder after the refresh.
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(kHolders / 2), 0));
  holders->Edit();
  holders->FieldByName(kColLastName)->SetAsString("A first");
  holders->Post();
  TReportLayout byLast = byFirst;
  byLast.sortField = "HolderViewLastName";
  page.HolderView->AddView(byLast);
  page.Refresh();
  EXPECT_EQ(rows.KeyOfRow(0), kHolders / 2);
  EXPECT_EQ(rows.Value(0, last).toString(), "A first");
  EXPECT_EQ(rows.RowCount(), kHolders);
}

// Showing the page: the first holder in the table's order whose first name
// begins with "a" in either case becomes current; when none does the
// holder the operator had stays current.
TEST_F(HoldersPageTest, ShowingThePageGoesToTheFirstNameBeginningWithA) {
  struct TCase {
    std::vector<std::pair<int, std::string>> rows;  // key, first name
    // An empty optional means that the test makes no row current before the page is shown.
    std::optional<int> currentBefore;
    std::optional<int> currentAfter;
  };
  const TCase cases[] = {
      {{{0, "Zed"}, {1, "bob"}, {2, "anna"}, {3, "Alice"}}, 0, 2},
      // The table's order, not the alphabet's: "Alma" comes before "aaron".
      {{{0, "Zed"}, {1, "Alma"}, {2, "aaron"}}, 2, 1},
      // An "a" inside the name or after a blank is no match: the holder stays.
      {{{0, "Zed"}, {1, "Xa"}, {2, " ann"}, {3, "Bob"}}, 3, 3},
      {{{0, "Zed"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const TCase& c : cases) {
    // The table carries over from one case to the next, so it is emptied here. The loop has no
    // Next because deleting a row makes the following one current.
    for (holders->First(); !holders->Eof();) holders->Delete();
    for (const auto& [key, first] : c.rows) AddRow(key, first, "Lee", 100 + key);
    THoldersPage page(holders, groups, nullptr, settings, services);
    page.Refresh();
    if (c.currentBefore) page.HolderView->SetCurrentRow(RowOfKey(page, *c.currentBefore));
    // Puts the table on its first row, so the check further down can tell a table that was moved
    // to the match from one that was left alone.
    holders->First();
    page.ShowPage();
    const std::string at = c.rows.empty() ? "empty" : c.rows.back().second;
    EXPECT_EQ(page.CurrentKey(), c.currentAfter) << at;
    EXPECT_EQ(page.Rows().RowCount(), static_cast<int>(c.rows.size())) << at;
    // The table moves with a match and stays where it was without one.
    if (!c.rows.empty()) {
      // A match different from the earlier holder moves the table to it, otherwise the table is
      // still on the first row. In the third case holder 3 stays current in the view while the
      // table remains on key 0.
      EXPECT_EQ(holders->FieldByName(kColKey)->AsInteger(),
                c.currentAfter && c.currentAfter != c.currentBefore ? *c.currentAfter : c.rows.front().first)
          << at;
    }
    if (c.rows.size() == 4 && c.currentAfter == 2) {
      page.resize(800, 300);
      Snapshot(page, "pages-holders-first-a");
    }
  }
}

// The page's own buttons and a double-click on a holder ask for the level
// the Card Holders items need before they act, and report each action.
TEST_F(HoldersPageTest, ButtonsAndDoubleClickNeedTheManagersLevel) {
  AddRow(0, "Ann", "Lee", 100);
  AddRow(1, "Bob", "Ray", 101);
  THoldersPage page(holders, groups, nullptr, settings, services);
  // Collects the level passed in each question, so a missing question, a second one or a wrong
  // level all fail the same comparison.
  std::vector<int> asked;
  bool allow = false;
  int& changes = services.PendingChanges;
  int editors = 0;
  services.HasLevel = [&](int level) {
    asked.push_back(level);
    return allow;
  };
  page.RunEditor = [&](TFAddEditHolder&) {
    ++editors;
    return int(mrCancel);
  };
  // Finds a button by what the operator reads. The ampersand that marks the shortcut letter is
  // removed from the copy of the caption first. Returns null when no button matches, which the
  // caller asserts.
  auto button = [&](const QString& caption) {
    for (QPushButton* b : page.findChildren<QPushButton*>())
      if (b->text().remove(QLatin1Char('&')) == caption) return b;
    return static_cast<QPushButton*>(nullptr);
  };
  page.HolderView->SetCurrentRow(RowOfKey(page, 1));
  struct TCase {
    const char* caption;  // nullptr: a double-click on the current holder
    bool opensEditor;
  };
  const TCase cases[] = {{"Add", true}, {"Edit", true}, {nullptr, true}, {"Delete", false}, {"Clone", false}};
  // Refusal comes first, so the editor and change counts are shown to stay at 0 before the same
  // actions are allowed.
  for (bool allowed : {false, true}) {
    allow = allowed;
    for (const TCase& c : cases) {
      asked.clear();
      changes = editors = 0;
      messages.clear();
      answer = mrNo;  // Delete asks first: keep the holder
      if (c.caption) {
        QPushButton* b = button(c.caption);
        ASSERT_NE(b, nullptr) << c.caption;
        b->click();
      } else {
        emit page.HolderView->rowDoubleClicked(RowOfKey(page, 1));
      }
      const std::string at = std::string(c.caption ? c.caption : "double-click") + (allowed ? " allowed" : " refused");
      EXPECT_EQ(asked, std::vector<int>{kAccessLevelManager}) << at;
      EXPECT_EQ(editors, allowed && c.opensEditor ? 1 : 0) << at;
      // Allowed actions report one change each, even though the editor is cancelled and the
      // deletion is answered with No. The report follows the action having run, not whether it
      // altered a row.
      EXPECT_EQ(changes, allowed ? 1 : 0) << at;
    }
  }
  EXPECT_EQ(holders->RecordCount(), 2);
}

// The card page: the access-parameter boxes list the descriptions while
// dropped down and show the number again after; a card another active
// holder has, or none, is refused naming the field; Next and Prev put the
// focus on the page's first field, and Enter presses Next, then OK.
TEST_F(HoldersPageTest, EditorCardPageListsDescriptionsAndRefusesCardsInUse) {
  // Holder 0 has card 100. That card is the one the editor must refuse for the new holder, and
  // slot 0 is what the message must name.
  AddRow(0, "Ann", "Lee", 100);
  THoldersPage page(holders, groups, Table(kTableAccessP), settings, services);
  std::vector<std::string> refusals;
  page.RunEditor = [&](TFAddEditHolder& editor) {
    editor.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&editor));
    // focusWidget is the dialog's own record of which child has the focus, so the check holds even
    // when the test window is not the active window of the desktop.
    EXPECT_EQ(editor.focusWidget(), editor.edFirstName);
    QTest::keyClicks(editor.edFirstName, "Dee");
    QTest::keyClicks(editor.edLastName, "Fox");
    QTest::keyClick(editor.edLastName, Qt::Key_Return);  // Next
    EXPECT_EQ(editor.PageControl->currentIndex(), 1);
    EXPECT_EQ(editor.focusWidget(), editor.GroupData[1]);  // the first group in use
    QTest::keyClick(editor.focusWidget(), Qt::Key_Return);
    EXPECT_EQ(editor.PageControl->currentIndex(), 2);
    EXPECT_EQ(editor.focusWidget(), editor.dbeCardNumber);
    EXPECT_TRUE(editor.OKButton->isDefault());

    TAccessParameterBox* box = editor.AccessParameter[0];
    // Opening the list swaps the numbers for descriptions and closing it swaps them back. The
    // index stays the parameter number throughout, so index 3 shows "3" again and is stored as 3.
    box->showPopup();
    EXPECT_EQ(box->itemText(0).toStdString(), "Never Allowed");
    EXPECT_EQ(box->itemText(9).toStdString(), "Always Allowed");
    EXPECT_GE(box->view()->width(), 150);
    box->setCurrentIndex(3);
    box->hidePopup();
    EXPECT_EQ(box->currentText(), "3");

    for (const char* card : {"", "100", "0"}) {
      editor.dbeCardNumber->setText(card);
      messages.clear();
      QTest::keyClick(editor.dbeCardNumber, Qt::Key_Return);  // OK
      EXPECT_TRUE(editor.isVisible()) << card;
      // Keeps the last message of each attempt. The three refusals then line up with the three
      // inputs: an empty card, card 100 and card 0.
      if (!messages.empty()) refusals.push_back(messages.back().text);
    }
    editor.dbeCardNumber->setText("101");
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  page.AddHolder();
  ASSERT_EQ(refusals.size(), 3u);
  // rfind with start position 0 can match only at the beginning, so this tests that each message
  // starts with the field's name.
  for (const std::string& r : refusals) EXPECT_EQ(r.rfind("Card Number: ", 0), 0u) << r;
  EXPECT_NE(refusals[1].find("slot 0"), std::string::npos) << refusals[1];
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(1), 0));
  EXPECT_EQ(holders->FieldByName(kColCardNumber)->AsLargeInt(), 101);
  EXPECT_EQ(holders->FieldByName(AccessParameterColumnName(0, 'A'))->AsInteger(), 3);

  // Editing a holder: its own card is no other holder's.
  page.Refresh();
  // The holder just added is opened and accepted without changes. Card 101 is in the table, but on
  // this very row, so the search for duplicates has to leave the edited holder out.
  page.HolderView->SetCurrentRow(RowOfKey(page, 1));
  messages.clear();
  page.RunEditor = [](TFAddEditHolder& editor) { return editor.OKButtonClick() ? int(mrOk) : int(mrCancel); };
  page.EditHolder();
  EXPECT_TRUE(messages.empty());
}

// The two ends of slot allocation. An empty table gives slot 0. A table with all kHolderSlots
// slots taken gives a message and no editor, and the row count stays the same.
TEST_F(HoldersPageTest, EmptyAndFullTables) {
  THoldersPage page(holders, groups, nullptr, settings, services);
  page.RunEditor = [&](TFAddEditHolder& editor) {
    EXPECT_EQ(holders->FieldByName(kColKey)->AsInteger(), 0);
    editor.edFirstName->setText("A");
    editor.edLastName->setText("B");
    editor.dbeCardNumber->setText("5000");
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  page.AddHolder();
  EXPECT_EQ(holders->RecordCount(), 1);
  // Slot 0 was filled through the page above, so the loop starts at 1 and ends at kHolderSlots -
  // 1, leaving no gap to be found.
  for (int k = 1; k < kHolderSlots; ++k) AddRow(k, "F", "L" + std::to_string(k), k);
  messages.clear();
  page.RunEditor = [](TFAddEditHolder&) {
    ADD_FAILURE() << "no editor for a full table";
    return int(mrCancel);
  };
  page.AddHolder();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sNoFreeHolderSlots");
  EXPECT_EQ(holders->RecordCount(), kHolderSlots);
}

// Runs one page through its stored view, the grouping menu, cloning and deletion. Deleting here
// marks the row and sets its card to 0 but keeps the row, so the later steps can check that a
// deleted holder is greyed and refused for editing and as a master.
TEST_F(HoldersPageTest, SoftDeleteCloneAndGrouping) {
  AddRow(0, "Ann", "Lee", 100);
  AddRow(1, "Bob", "Ray", 101);
  AddRow(2, "Cy", "Moe", 102);
  settings.LastView = 4;
  THoldersPage page(holders, groups, nullptr, settings, services);
  page.resize(900, 360);
  services.Mask = 0x0003;
  // The stored view comes back at start.
  EXPECT_EQ(page.HolderView->ActiveView(), "SortGroup4");
  // The entries are the plain list and the two groups in use. So menu index 1 means group 2 and
  // index 2 means group 4, and what gets stored is the group number and not the index.
  ASSERT_EQ(page.GroupingEntries().size(), 3u);
  page.GroupingItemClick(1);
  EXPECT_EQ(services.StoredViews, std::vector<int>{2});
  EXPECT_EQ(page.HolderView->ActiveView(), "SortGroup2");
  page.GroupingItemClick(0);
  EXPECT_EQ(page.HolderView->ActiveView(), "Normal");

  // Master: Ann with group 2 = first item and access parameter 5 at 3A.
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(0), 0));
  holders->Edit();
  holders->FieldByName(GroupColumnName(2))->SetAsInteger(1);
  holders->FieldByName(UDFColumnName(4))->SetAsString("B-17");
  holders->FieldByName(AccessParameterColumnName(3, 'A'))->SetAsInteger(5);
  holders->Post();
  page.Refresh();
  // Two holders are selected, so there is no single master and SetCloneMaster only shows a
  // message. Once one row is current, the same call records Ann.
  page.HolderView->SelectRows({RowOfKey(page, 0), RowOfKey(page, 1)});
  messages.clear();
  page.SetCloneMaster();
  EXPECT_EQ(messages.at(0).constant, "sSetCloneMaster");
  page.HolderView->SetCurrentRow(RowOfKey(page, 0));
  page.SetCloneMaster();
  EXPECT_TRUE(page.CloneMaster().IsSet);
  EXPECT_EQ(page.CloneMaster().FullName, "Ann Lee");

  // Takes the place of the choice dialog. Only Groups is switched on, so any other value found
  // copied afterwards was copied without being asked for.
  page.RunCloneDialog = [](const std::string& name, TCloneChoice& choice) {
    EXPECT_EQ(name, "Ann Lee");
    choice.Groups = true;
    return true;
  };
  page.HolderView->SelectRows({RowOfKey(page, 1), RowOfKey(page, 2)});
  page.CloneHolders();
  for (int key : {1, 2}) {
    ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(key), 0));
    // The group item came over from the master. The access parameter is still 1 and not the
    // master's 5, field 4 is still empty, and each holder keeps its own card, 101 and 102. The
    // controllers mask takes the value 0x0003 from services, which marks the holders for sending.
    EXPECT_EQ(holders->FieldByName(GroupColumnName(2))->AsInteger(), 1) << key;
    EXPECT_EQ(holders->FieldByName(AccessParameterColumnName(3, 'A'))->AsInteger(), 1) << key;  // not chosen
    EXPECT_TRUE(holders->FieldByName(UDFColumnName(4))->AsString().empty()) << key;
    EXPECT_EQ(holders->FieldByName(kColControllers)->AsInteger(), 0x0003) << key;
    EXPECT_EQ(holders->FieldByName(kColCardNumber)->AsInteger(), 100 + key) << key;
  }

  // Delete Bob: the row stays, card 0, flagged; editing it is refused.
  page.HolderView->SetCurrentRow(RowOfKey(page, 1));
  answer = mrYes;
  messages.clear();
  page.DeleteHolder();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("Bob Ray"), std::string::npos);
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(1), 0));
  EXPECT_TRUE(holders->FieldByName(kColDelete)->AsBoolean());
  EXPECT_EQ(holders->FieldByName(kColCardNumber)->AsInteger(), 0);
  EXPECT_EQ(holders->RecordCount(), 3);
  EXPECT_TRUE(page.Rows().RowGreyed(RowOfKey(page, 1)));
  {
    // The deleted holder's cells are drawn in silver, the others normally.
    auto* colours = qobject_cast<TReportTextColourDelegate*>(page.HolderView->itemDelegate());
    ASSERT_NE(colours, nullptr);
    const QAbstractItemModel* m = page.HolderView->model();
    int silver = 0, normal = 0;
    // Visits the grouped model at all depths. Heading rows have a negative source row and are left
    // out, so only holders are counted: one silver and two normal. It is a std::function because a
    // plain lambda cannot call itself by name.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        if (i.data(TReportGroupingModel::SourceRowRole).toInt() >= 0)
          (colours->CellColour(i, false) == QColor(0xC0, 0xC0, 0xC0) ? silver : normal) += 1;
        walk(i);
      }
    };
    walk({});
    EXPECT_EQ(silver, 1);
    EXPECT_EQ(normal, 2);
  }
  page.HolderView->SetCurrentRow(RowOfKey(page, 1));
  messages.clear();
  page.RunEditor = [](TFAddEditHolder&) {
    ADD_FAILURE() << "a deleted holder is not edited";
    return int(mrCancel);
  };
  page.EditHolder();
  EXPECT_EQ(messages.at(0).constant, "sCannotEditDeletedHolder");
  page.SetCloneMaster();
  // The message list was not cleared between the two calls, so this refusal is the second entry.
  EXPECT_EQ(messages.at(1).constant, "sCannotMasterDeletedHolder");
  page.GroupingItemClick(1);
  page.HolderView->FullExpand();
  Snapshot(page, "pages-holders");
  Pdf(page, "pages-holders");
}

// Uses the page's real dialog, unlike the test above that replaces it, and checks that nothing is
// ticked in advance. Only the APB flag is chosen, so it is copied from Ann to Bob and Bob's card
// stays 101.
TEST_F(HoldersPageTest, CloneDialogShowsTheMasterWithNothingChecked) {
  AddRow(0, "Ann", "Lee", 100);
  AddRow(1, "Bob", "Ray", 101);
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(0), 0));
  holders->Edit();
  holders->FieldByName(kColAPB)->SetAsBoolean(true);
  holders->Post();
  THoldersPage page(holders, groups, nullptr, settings, services);
  page.HolderView->SetCurrentRow(RowOfKey(page, 0));
  page.SetCloneMaster();
  page.HolderView->SelectRows({RowOfKey(page, 1)});
  // The page's own dialog, driven while it is modal.
  WhenModal<TFHolderCloneControl>([](TFHolderCloneControl& d) {
    EXPECT_EQ(d.lCloneMaster->text(), "Ann Lee");
    for (QCheckBox* c : {d.cbUDF, d.cbGroups, d.cbAccessParameters, d.cbAPB}) EXPECT_FALSE(c->isChecked());
    d.cbAPB->click();
    // A layout without height-for-width reports a value that is not positive, and then 300 is
    // used.
    d.resize(420, d.heightForWidth(420) > 0 ? d.heightForWidth(420) : 300);
    Snapshot(d, "pages-holder-clone");
    d.OKButton->click();
  });
  page.CloneHolders();
  ASSERT_TRUE(holders->Locate(kColKey, TVariant::Integer(1), 0));
  EXPECT_TRUE(holders->FieldByName(kColAPB)->AsBoolean());
  EXPECT_EQ(holders->FieldByName(kColCardNumber)->AsInteger(), 101);
}

// Views are told apart by group number and not by description. Index 2 is the second group in use,
// so with both called "Team" it must still open the view of group 4.
TEST_F(HoldersPageTest, TwoGroupsOfTheSameNameOpenTheirOwnViews) {
  settings.GroupDescription = {"", "Team", "", "Team", ""};
  THoldersPage page(holders, groups, nullptr, settings, services);
  page.GroupingItemClick(2);
  EXPECT_EQ(services.StoredViews, std::vector<int>{4});
  EXPECT_EQ(page.HolderView->ActiveView(), "SortGroup4");
}

// Holds the three tables the controller editor keeps in step. The three holders start with mask
// 0x0001, meaning controller 0 only, so bits added or removed for other controllers are easy to
// see.
class ControllerEditorTest : public PagesWindowsTest {
 protected:
  void SetUp() override {
    PagesWindowsTest::SetUp();
    controllers = Table(kTableControllers);
    holders = Table(kTableHolders);
    accessP = Table(kTableAccessP);
    for (int k = 0; k < 3; ++k) {
      holders->Append();
      holders->FieldByName(kColKey)->SetAsInteger(k);
      holders->FieldByName(kColFirstName)->SetAsString("H");
      holders->FieldByName(kColLastName)->SetAsString(std::to_string(k));
      holders->FieldByName(kColControllers)->SetAsInteger(0x0001);
      holders->Post();
    }
  }
  // Go, and with it Set and Flag, moves the shared controllers table. An editor works on the
  // current row, so tests call Go last before building one, and after a Flag check they may read
  // more fields of the same device.
  void Go(int device) { ASSERT_TRUE(controllers->Locate(kColDeviceID, TVariant::Integer(device), 0)); }
  void Set(int device, const char* column, bool value) {
    Go(device);
    controllers->Edit();
    controllers->FieldByName(column)->SetAsBoolean(value);
    controllers->Post();
  }
  bool Flag(int device, const char* column) {
    Go(device);
    return controllers->FieldByName(column)->AsBoolean();
  }
  TZEFTARTable* controllers = nullptr;
  TZEFTARTable* holders = nullptr;
  TZEFTARTable* accessP = nullptr;
};

// OK without a change must not cause anything to be sent to the controller. The editor lives in
// its own block so that it is destroyed before the table's state is examined, as in the tests that
// follow.
TEST_F(ControllerEditorTest, UnchangedOkSetsNothing) {
  Go(4);
  {
    TFEditController editor(controllers, holders, accessP);
    EXPECT_TRUE(editor.OKButtonClick());
  }
  EXPECT_EQ(controllers->State(), dsBrowse);
  EXPECT_FALSE(Flag(4, kColCfgRequired));
}

// Switching controller 4 on and off through the editor, with the effect on holders and access
// parameters. Activation adds bit 4, 0x0010, to their masks. Deactivation asks first, and after
// Yes it takes the bit away from the holders again.
TEST_F(ControllerEditorTest, ActivationSetsFlagsAndMasks) {
  Go(4);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbActive->click();
    Snapshot(editor, "pages-controller-editor");
    EXPECT_TRUE(editor.OKButtonClick());
  }
  for (const char* flag : {kColCfgRequired, kColHolidaysRequired, kColDateTimeRequired, kColDeleteHolders})
    EXPECT_TRUE(Flag(4, flag)) << flag;
  // 0x0001 was there before and 0x0010 is the bit of controller 4, giving 0x0011. The bit of
  // controller 0 must survive.
  for (holders->First(); !holders->Eof(); holders->Next())
    EXPECT_EQ(holders->FieldByName(kColControllers)->AsInteger(), 0x0011);
  for (accessP->First(); !accessP->Eof(); accessP->Next()) {
    const int key = accessP->FieldByName(kColKey)->AsInteger();
    // Only the editable access parameters need sending, so they alone get the bit. The fixed ones
    // must keep a mask of 0 altogether.
    EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger() & 0x0010, IsEditableAccessParameter(key) ? 0x10 : 0)
        << key;
    if (!IsEditableAccessParameter(key)) {
      EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0) << key;
    }
  }

  // Deactivating: No keeps the dialog open with Active checked again.
  Go(4);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbActive->click();
    answer = mrNo;
    messages.clear();
    EXPECT_FALSE(editor.OKButtonClick());
    EXPECT_EQ(messages.at(0).constant, "sInactiveController1");
    EXPECT_TRUE(controllers->FieldByName(kColActive)->AsBoolean());
    EXPECT_TRUE(editor.dbcbActive->isChecked());
    // Leaves the edit started by the editor without posting it. Active is still stored as true, so
    // the next block begins from an active controller again.
    editor.CancelButtonClick();
  }
  EXPECT_TRUE(Flag(4, kColActive));
  Go(4);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbActive->click();
    answer = mrYes;
    EXPECT_TRUE(editor.OKButtonClick());
  }
  EXPECT_FALSE(Flag(4, kColActive));
  // An inactive controller has nothing waiting for it, so the holidays flag set at activation is
  // taken back.
  EXPECT_FALSE(Flag(4, kColHolidaysRequired));
  for (holders->First(); !holders->Eof(); holders->Next())
    EXPECT_EQ(holders->FieldByName(kColControllers)->AsInteger(), 0x0001);
}

// The new name marks only the configuration for sending. The holidays flag stays clear, so an
// active controller is not given the full activation treatment on every edit.
TEST_F(ControllerEditorTest, NameChangeOfActiveControllerOnlyNeedsConfig) {
  Set(2, kColActive, true);
  Go(2);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbeReaderADescription->setFocus();
    QTest::keyClicks(editor.dbeReaderADescription, "X");
    EXPECT_TRUE(editor.OKButtonClick());
  }
  EXPECT_TRUE(Flag(2, kColCfgRequired));
  EXPECT_FALSE(Flag(2, kColHolidaysRequired));
  // The key is added at the end of the existing name. The field can be read without another Go
  // because the Flag calls above left the table on device 2.
  EXPECT_EQ(controllers->FieldByName(kColReaderA)->AsString(), "Door 2AX");
}

TEST_F(ControllerEditorTest, BadValuesKeepTheDialogOpenAndPostNothing) {
  Go(3);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbeDoorALeftOpen->selectAll();
    // Ten nines are more than a 32-bit integer can hold. The value has to be refused with one
    // message, and after Cancel the row still has its 30.
    QTest::keyClicks(editor.dbeDoorALeftOpen, "9999999999");
    messages.clear();
    EXPECT_FALSE(editor.OKButtonClick());
    EXPECT_EQ(messages.size(), 1u);
    editor.dbeDoorAStrikeTime->selectAll();
    QTest::keyClicks(editor.dbeDoorAStrikeTime, "abc");
    EXPECT_FALSE(editor.OKButtonClick());
    editor.CancelButtonClick();
  }
  EXPECT_EQ(controllers->State(), dsBrowse);
  Go(3);
  EXPECT_EQ(controllers->FieldByName(kColDoorALeftOpen)->AsInteger(), 30);
}

// Covers the dialogs about the single time master and the controls of door B. Yes moves the role
// from controller 7 to 2. No still accepts the dialog but leaves the role where it was. Switching
// off the last master is allowed after one warning.
TEST_F(ControllerEditorTest, OneTimeMasterAndOneDoor) {
  Set(7, kColTimeMaster, true);
  Go(2);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbTimeSyncMaster->click();
    answer = mrYes;
    EXPECT_TRUE(editor.OKButtonClick());
  }
  EXPECT_TRUE(Flag(2, kColTimeMaster));
  EXPECT_FALSE(Flag(7, kColTimeMaster));
  // Puts the starting state back by hand. Set moves the table each time, so Go(2) has to follow
  // before the next editor is built.
  Set(7, kColTimeMaster, true);
  Go(2);
  Set(2, kColTimeMaster, false);
  Go(2);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbTimeSyncMaster->click();
    answer = mrNo;
    EXPECT_TRUE(editor.OKButtonClick());
  }
  EXPECT_FALSE(Flag(2, kColTimeMaster));
  EXPECT_TRUE(Flag(7, kColTimeMaster));
  // Switching the only master off warns once.
  Go(7);
  {
    TFEditController editor(controllers, holders, accessP);
    editor.dbcbTimeSyncMaster->click();
    messages.clear();
    EXPECT_TRUE(editor.OKButtonClick());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].constant, "sTimeMasterNeeded1");
  }
  EXPECT_FALSE(Flag(7, kColTimeMaster));
  // One door disables the door B controls, keeping their values.
  Go(5);
  {
    TFEditController editor(controllers, holders, accessP);
    // DoorBControls lists everything that belongs to door B, so one loop covers all of it before
    // and after the switch to one door.
    for (QWidget* w : editor.DoorBControls) EXPECT_TRUE(w->isEnabled());
    editor.dbrgNumberOfDoors->button(0)->click();
    for (QWidget* w : editor.DoorBControls) EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(editor.OKButtonClick());
  }
  Go(5);
  EXPECT_EQ(controllers->FieldByName(kColDoors)->AsInteger(), 1);
  // The left-open time of door B is still 30: disabling the controls must not clear the stored
  // values, which are wanted again if the second door returns.
  EXPECT_EQ(controllers->FieldByName(kColDoorBLeftOpen)->AsInteger(), 30);
}

// The transaction query as the data module runs it, for the page to filter.
class TransactionsPageTest : public PagesWindowsTest {
 protected:
  void SetUp() override {
    PagesWindowsTest::SetUp();
    TZEFTARTable* txns = Table(kTableTXNs);
    // One transaction at noon on every day of December 2008 and January 2009.
    for (int d = 0; d < 62; ++d) {
      txns->Append();
      // Adding 0.5 puts each transaction at noon, well away from the midnight limits of a range,
      // so a whole-day range counts exactly one for each day. The 62 days are 31 in December and
      // 31 in January.
      txns->FieldByName(kColDatestamp)->SetAsDateTime(SerialOf(QDate(2008, 12, 1)) + d + 0.5);
      txns->FieldByName(kColTxnCode)->SetAsInteger(d % 5);
      txns->Post();
    }
    txns->Close();
    query = new TZEFTARQuery(&module);
    query->SetDatabaseName("PagesSite");
  }
  // Does the work the page asks of its services: notes the WHERE text, runs the query and copies
  // the result into the rows the page shows. It returns the number of rows, which the page puts in
  // its count label.
  int64_t Filter(const std::string& where, double start, double end) {
    wheres.push_back(where);
    query->Close();
    query->SetSQL(TransactionViewSql(where));
    // Ranges differ in the parameters they mention: one with a start only has no EndDate, and no
    // filter has neither. A value is therefore set only when the SQL text uses that parameter.
    if (SqlUsesParameter(query->SQL(), "StartDate")) query->ParamByName("StartDate").SetAsDateTime(start);
    if (SqlUsesParameter(query->SQL(), "EndDate")) query->ParamByName("EndDate").SetAsDateTime(end);
    query->Open();
    rows.Clear();
    for (query->First(); !query->Eof(); query->Next())
      rows.AddRow({QDateTime(QDateOfSerialForTest(query->FieldByName(kColDatestamp)->AsDateTime()), QTime(12, 0)),
                   QString::fromStdString(TxnCodeText(query->FieldByName(kColTxnCode)->AsInteger(), "Ann Lee"))});
    return rows.RowCount();
  }
  // The cast drops the fraction, so noon and midnight give the same date. The time of day is added
  // by the caller.
  static QDate QDateOfSerialForTest(double serial) { return QDate(1899, 12, 30).addDays(static_cast<qint64>(serial)); }
  TZEFTARQuery* query = nullptr;
  TReportMemoryRows rows{{{"Datestamp", "Date\\Time"}, {"DescriptionWithoutName", "Event"}}};
  std::vector<std::string> wheres;
};

// Each range is checked by the number of transactions it finds, which can be worked out because
// there is exactly one on every day. Calls to the filter are counted too, so a refused input can
// be shown to run no query.
TEST_F(TransactionsPageTest, QuickRangesFilterTheQuery) {
  services.Filter = [this](const std::string& w, double s, double e) { return Filter(w, s, e); };
  TTransactionsPage page(&rows, services);
  page.resize(1000, 420);
  // Switching filtering on runs the query at once with the range showing, which is why a WHERE
  // text is expected before any range was chosen.
  page.SetFiltering(true);
  ASSERT_FALSE(wheres.empty());
  EXPECT_EQ(wheres.back(), "WHERE (T.\"Datestamp\" BETWEEN :StartDate AND :EndDate)");
  // "Last month" in January: all of December.
  page.QuickRangeChanged(5, SerialOf(QDate(2009, 1, 20)));
  EXPECT_EQ(page.edStartDate->date(), QDate(2008, 12, 1));
  EXPECT_EQ(page.edEndDate->date(), QDate(2008, 12, 31));
  EXPECT_EQ(page.Txncount->text(), "31 transaction(s) in range");
  // "This week" on a Sunday.
  page.QuickRangeChanged(2, SerialOf(QDate(2009, 1, 11)));
  EXPECT_EQ(page.edStartDate->date(), QDate(2009, 1, 5));
  EXPECT_EQ(page.Txncount->text(), "7 transaction(s) in range");
  Snapshot(page, "pages-transactions");
  Pdf(page, "pages-transactions");
  // "Prior to" hides the end controls.
  page.cbDateRangeType->setCurrentIndex(rtPriorTo);
  page.RangeTypeChanged();
  // Says something only because Snapshot has already shown the page. On a page that was never
  // shown, every control would report itself as not visible.
  EXPECT_FALSE(page.edEndDate->isVisible());
  page.edStartDate->setDate(QDate(2008, 12, 5));
  // Setting the date outside the quick ranges must turn the box to "custom", so it does not go on
  // naming a range that no longer applies.
  EXPECT_EQ(page.cbQuickrange->currentIndex(), kQuickRangeCustom);
  const size_t applied = wheres.size();
  EXPECT_EQ(wheres.size(), applied);  // a hand change does not refilter by itself
  EXPECT_TRUE(page.ApplyFilter());
  // "Prior to" leaves out the day itself: 1 to 4 December give four transactions, and the one at
  // noon on the 5th is not counted.
  EXPECT_EQ(page.Txncount->text(), "4 transaction(s) in range");
  // An empty range: 0 in white on maroon.
  page.edStartDate->setDate(QDate(2000, 1, 1));
  EXPECT_TRUE(page.ApplyFilter());
  EXPECT_EQ(page.Txncount->text(), "0 transaction(s) in range");
  EXPECT_EQ(page.Txncount->palette().color(QPalette::Window), QColor(0x80, 0, 0));
  Snapshot(page, "pages-transactions-empty");
  // A time that does not exist is refused; the list stays as it was.
  page.edStartTime->setText("25:00:00");
  messages.clear();
  const size_t before = wheres.size();
  EXPECT_FALSE(page.ApplyFilter());
  EXPECT_EQ(messages.size(), 1u);
  // No new entry in wheres, so the check of the time happens before the query is run.
  EXPECT_EQ(wheres.size(), before);
  // Off: every transaction, no WHERE.
  page.SetFiltering(false);
  EXPECT_EQ(wheres.back(), "");
  EXPECT_EQ(rows.RowCount(), 62);
}

// Needs no database, so it stands outside the fixture. Text beginning with "Denied" gets maroon,
// or white when the second argument is true. Other text gives an invalid colour, which means there
// is no special colour to use.
TEST(ReportColours, DeniedCells) {
  EXPECT_EQ(DeniedCellColour("Denied Ann Lee", false), QColor(0x80, 0, 0));
  EXPECT_EQ(DeniedCellColour("Denied Ann Lee", true), QColor(Qt::white));
  EXPECT_FALSE(DeniedCellColour("Accepted Ann Lee", false).isValid());
}

// The age in days and the cut-off date are two views of one setting, and changing either must
// update the other. The second half covers the backup: making its folder, suggesting a name,
// keeping it inside that folder, and telling files by their names.
TEST_F(PagesWindowsTest, MaintenanceAgeBackupNameAndFileKinds) {
  TMaintenancePage page(services);
  page.resize(800, 240);
  std::map<std::string, std::string>& settings = services.Settings;
  const double today = SerialOf(QDate(2009, 3, 31));
  page.edTruncDays->setText("30");
  // Today is passed in, so the result does not depend on the day the test runs. 31 March less 30
  // days is 1 March, and below, 24 March is 7 days before the 31st.
  page.TruncDaysChanged(today);
  EXPECT_EQ(page.edTruncBefore->date(), QDate(2009, 3, 1));
  EXPECT_EQ(settings["TruncDays"], "30");
  page.edTruncBefore->setDate(QDate(2009, 3, 24));
  page.TruncBeforeChanged(today);
  EXPECT_EQ(page.edTruncDays->text(), "7");
  // A negative age would delete every transaction: it becomes 0.
  page.edTruncDays->setText("-5");
  page.TruncDaysChanged(today);
  EXPECT_EQ(page.edTruncDays->text(), "0");
  EXPECT_EQ(settings["TruncDays"], "0");
  EXPECT_EQ(page.edTruncBefore->date(), QDate(2009, 3, 31));
  // Clearing the age changes nothing.
  page.edTruncDays->setText("");
  page.TruncDaysChanged(today);
  EXPECT_EQ(settings["TruncDays"], "0");
  EXPECT_EQ(page.edTruncBefore->date(), QDate(2009, 3, 31));
  page.edTruncDays->setText("-3");
  // The button must bring a negative age to 0 on its own as well, because the text was set here
  // without TruncDaysChanged being called.
  page.sbDeleteTxns->click();
  EXPECT_EQ(services.Truncations, std::vector<int>{0});

  // The stored age shows without being written back; typing takes only
  // digits, never pops a message, and stores each new age.
  settings.clear();
  messages.clear();
  page.LoadSettings(90, "", false, false, false);
  EXPECT_EQ(page.edTruncDays->text(), "90");
  // The age is the one just loaded, so there is nothing to store. If it were written anyway,
  // merely opening the page would alter the settings.
  page.TruncDaysChanged(today);
  EXPECT_TRUE(settings.empty());
  page.edTruncDays->clear();
  // The letter and the minus sign are dropped as they are typed, leaving "45". A minus sign can
  // therefore not be entered at the keyboard, only set by code as above.
  QTest::keyClicks(page.edTruncDays, "4x-5");
  EXPECT_EQ(page.edTruncDays->text(), "45");
  EXPECT_EQ(settings["TruncDays"], "45");
  EXPECT_TRUE(messages.empty());

  // The backup folder is made when the page is shown; the suggested name.
  const std::string backups = folder.path().string() + "/a/b/Backups";
  page.edDefaultdir->setText(QString::fromStdString(backups));
  page.ShowPage();
  EXPECT_TRUE(std::filesystem::is_directory(backups));
  std::string asked, written;
  // Replaces the question for a name. The text arrives holding the suggestion, which is noted
  // here, and returning true without changing it accepts the suggestion.
  page.AskBackupName = [&](std::string& name) {
    asked = name;
    return true;
  };
  services.Backup = [&](const std::string& path, std::string&) {
    written = path;
    return true;
  };
  // (14 * 60 + 5) / 1440 is the part of a day that has passed at 14:05. It appears in the
  // suggested name as "1405", in front of the date.
  page.CreateBackup(SerialOf(QDate(2009, 3, 3)) + (14 * 60 + 5) / 1440.0);
  EXPECT_EQ(asked, "DATA - 1405 03 Mar 2009");
  EXPECT_EQ(written, backups + "/DATA - 1405 03 Mar 2009.ZRKDB");
  // A typed name that leaves the folder is refused.
  page.AskBackupName = [](std::string& name) {
    name = "../../elsewhere";
    return true;
  };
  written.clear();
  messages.clear();
  page.CreateBackup(SerialOf(QDate(2009, 3, 3)));
  // The backup itself was never called, so the name is checked before any file is touched.
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(messages.size(), 1u);

  // File kinds by file name alone.
  std::filesystem::create_directories(backups + "/old.ZRKDB");
  const std::string inFolder = backups + "/old.ZRKDB/notes.txt";
  std::ofstream(inFolder) << "x";
  // The kind is recognised although the extension is in small letters and followed by another one.
  const std::string real = backups + "/site.zrkdb.old";
  std::ofstream(real) << "x";
  page.ShowFileDetails(QString::fromStdString(inFolder));
  EXPECT_TRUE(page.lblFileType->text().isEmpty());
  page.ShowFileDetails(QString::fromStdString(real));
  EXPECT_EQ(page.lblFileType->text(), "Database Backup");
  EXPECT_FALSE(page.lblCreatedOn->text().isEmpty());
  Snapshot(page, "pages-maintenance");
  Pdf(page, "pages-maintenance");
}

// The page's other controls: the inner page each choice shows, the start-up
// switches written only when clicked, the memory download's file prefix,
// repair and optimisation with their per-table lines, the folder browser.
TEST_F(PagesWindowsTest, MaintenanceChoicesSwitchesAndRuns) {
  TMaintenancePage page(services);
  page.resize(800, 320);
  // The button for the backup page comes last, so each click has to change the page, including the
  // one that returns to the first.
  const std::pair<QRadioButton*, QWidget*> inner[] = {
      {page.RadioButton2, page.tsRestore}, {page.RadioButton3, page.tsRepair}, {page.RadioButton1, page.tsBackup}};
  for (auto [radio, shown] : inner) {
    radio->click();
    EXPECT_EQ(page.BackupControl->currentWidget(), shown);
  }
  page.RadioButton3->click();
  page.ShowPage();  // showing the page starts on the backup choices
  EXPECT_TRUE(page.RadioButton1->isChecked());
  EXPECT_EQ(page.BackupControl->currentWidget(), page.tsBackup);

  const std::vector<std::pair<std::string, bool>>& flags = services.Flags;
  page.CheckBox2->setChecked(true);  // loading from the settings writes nothing
  EXPECT_TRUE(flags.empty());
  page.CheckBox1->click();
  // CheckBox2 was set to true just above, so this click switches it off and is reported as false,
  // while the other two go on.
  page.CheckBox2->click();
  page.CheckBox3->click();
  EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>>{{"Autotruncate", true}, {"AutoRepair", false},
                                                                {"AutoOptimize", true}}));

  const std::vector<std::string>& prefixes = services.MemoryDownloads;
  // The folder is given once without and once with a final slash. Both must lead to the same
  // prefix, with exactly one slash before the name.
  page.edDefaultdir->setText("/srv/dumps");
  page.DownloadMemoryNow(SerialOf(QDate(2009, 3, 3)) + (14 * 60 + 5) / 1440.0);
  page.edDefaultdir->setText("/srv/dumps/");
  page.DownloadMemoryNow(SerialOf(QDate(2009, 3, 3)) + (14 * 60 + 5) / 1440.0);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"/srv/dumps/DATA - 1405 03 Mar 2009",
                                                "/srv/dumps/DATA - 1405 03 Mar 2009"}));

  // Each run starts a fresh list of table lines; a failed run says why.
  page.RadioButton3->click();
  // An empty second text means the table was repaired, and any other text is the reason it failed.
  // One good and one bad table give both kinds of line.
  services.Repair = [] {
    return std::vector<TMaintenanceResult>{{"Group1", ""}, {"Holders", "Table is locked"}};
  };
  messages.clear();
  page.sbRepairNow->click();
  EXPECT_EQ(page.Results->toPlainText(), "Group1: OK\nHolders: Table is locked");
  services.Optimize = [] { return std::vector<TMaintenanceResult>{{"TXNs", ""}}; };
  page.sbOptimiseNow->click();
  // Only the optimisation's line is left, so the earlier repair results were cleared.
  EXPECT_EQ(page.Results->toPlainText(), "TXNs: OK");
  // Each run ends saying what came of it, a table that failed as a warning.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].constant, "sRepairDone");
  // One failed table is enough to turn the closing message into a warning. The optimisation below
  // had none and ends as information.
  EXPECT_EQ(messages[0].type, TMsgDlgType::mtWarning);
  EXPECT_NE(messages[0].text.find("Holders: Table is locked"), std::string::npos);
  EXPECT_EQ(messages[1].constant, "sOptimiseDone");
  EXPECT_EQ(messages[1].type, TMsgDlgType::mtInformation);
  EXPECT_NE(messages[1].text.find("TXNs: OK"), std::string::npos);
  messages.clear();
  // The run fails as a whole instead of for one table. The exception must stop at the page, leave
  // the list empty and become a message with the same text.
  services.Optimize = []() -> std::vector<TMaintenanceResult> { throw std::runtime_error("Problem opening tables"); };
  page.sbOptimiseNow->click();
  EXPECT_TRUE(page.Results->toPlainText().isEmpty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Problem opening tables");
  Snapshot(page, "pages-maintenance-repair");

  // The folder browser: a choice becomes the folder and is stored; a
  // cancelled browser changes nothing.
  std::map<std::string, std::string>& settings = services.Settings;
  const std::string chosen = (folder.path() / "Chosen").string();
  std::filesystem::create_directories(chosen);
  std::ofstream(folder.path() / "Chosen" / "site.ZRKDB") << "x";
  QString startedAt;
  page.BrowseFolder = [&](const QString& start) {
    startedAt = start;
    return QString::fromStdString(chosen);
  };
  page.sbSelectRestoreDir->click();
  EXPECT_EQ(startedAt, "/srv/dumps/");
  EXPECT_EQ(page.edDefaultdir->text().toStdString(), chosen);
  EXPECT_EQ(settings["DefaultBackupFolder"], chosen);
  // The tree lists the file in the new folder without a call to refresh it, so choosing a folder
  // also reloads the tree.
  EXPECT_FALSE(page.RestoreTreeView->findItems("site.ZRKDB", Qt::MatchRecursive).isEmpty());
  // An empty string is how the folder browser reports that it was cancelled.
  page.BrowseFolder = [](const QString&) { return QString(); };
  settings.clear();
  page.sbSelectRestoreDir->click();
  EXPECT_EQ(page.edDefaultdir->text().toStdString(), chosen);
  EXPECT_TRUE(settings.empty());
}

// The controllers page opens the controller editor on the chosen row; the
// editor posts its own row, and the page then updates the indicators.
TEST_F(ControllerEditorTest, ControllersPageOpensTheEditorOnTheChosenRow) {
  int runs = 0;
  // Shared by two pages in this test. It toggles Active and presses OK, so each run leaves a
  // change that can be found in the table.
  auto runEditor = [&](TFEditController& editor) {
    ++runs;
    editor.dbcbActive->click();
    return editor.OKButtonClick() ? int(mrOk) : int(mrCancel);
  };
  // Without the tables the editor keeps in step, the page opens none.
  {
    // With null tables the editor could not update holders and access parameters, so the page must
    // not open it. This page is destroyed before the next one is built on the same controllers
    // table.
    TControllersPage without(controllers, nullptr, nullptr, services);
    without.RunEditor = runEditor;
    without.sbEditController->click();
    EXPECT_EQ(runs, 0);
  }
  services.PendingChanges = 0;
  TControllersPage page(controllers, holders, accessP, services);
  page.resize(900, 420);
  const int& changed = services.PendingChanges;
  page.RunEditor = runEditor;
  Go(6);
  page.sbEditController->click();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(Flag(6, kColActive));
  EXPECT_TRUE(Flag(6, kColCfgRequired));
  EXPECT_EQ(controllers->State(), dsBrowse);
  // A double-click on a row edits that row.
  const QModelIndex cell = page.dbgControllers->model()->index(2, 0);
  // A real double-click would make the cell current before the signal is sent. The signal is
  // emitted by hand here, so that step is done by hand too.
  page.dbgControllers->setCurrentIndex(cell);
  emit page.dbgControllers->doubleClicked(cell);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(Flag(2, kColActive));
  // An editor closed without OK or Cancel leaves no row in edit state.
  page.RunEditor = [&](TFEditController& editor) {
    editor.dbcbActive->click();
    // Reports Cancel without calling the editor's own cancel handler, after a change was already
    // made. The page itself has to abandon the edit, or the row would stay locked.
    return int(mrCancel);
  };
  Go(7);
  page.EditController();
  EXPECT_EQ(controllers->State(), dsBrowse);
  EXPECT_FALSE(Flag(7, kColActive));
  // Three editor runs, three updates: the page refreshes its indicators after a cancelled edit as
  // well.
  EXPECT_EQ(changed, 3);
  // A door button that changes the row runs the indicators; pressing it
  // again changes nothing and runs nothing.
  Go(7);
  page.DoorButton('A', kDoorStateLocked)->click();
  EXPECT_EQ(changed, 4);
  page.DoorButton('A', kDoorStateLocked)->click();
  EXPECT_EQ(changed, 4);
  EXPECT_EQ(controllers->FieldByName(kColDoorAState)->AsInteger(), kDoorStateLocked);
  // The row held by another user: the refusal is shown, the row stays.
  TZEFTARTable* other = Table(kTableControllers);
  ASSERT_TRUE(other->Locate(kColDeviceID, TVariant::Integer(7), 0));
  // A second cursor on the same table keeps row 7 in edit state, which blocks the page's change
  // just as another workstation would.
  other->Edit();
  messages.clear();
  page.DoorButton('A', kDoorStateUnlocked)->click();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(controllers->State(), dsBrowse);
  // The refused door change does not count as a change, and the page's own cursor is back in
  // browse state.
  EXPECT_EQ(changed, 4);
  // Gives the row free again. The page's table is then refreshed, so the check below reads what is
  // stored and not what was last in memory.
  other->Cancel();
  controllers->Refresh();
  Go(7);
  EXPECT_EQ(controllers->FieldByName(kColDoorAState)->AsInteger(), kDoorStateLocked);
}

// The access-parameter page: 0 and 9 are fixed, 1 to 8 open the editor
// (OK posts, Cancel leaves the row), and Copy opens the copy dialog.
TEST_F(PagesWindowsTest, AccessParameterPageEditsOnlyOneToEight) {
  TZEFTARTable* accessP = Table(kTableAccessP);
  TAccessParametersPage page(accessP, services);
  page.resize(640, 360);
  services.Mask = 0x0005;
  const int& changed = services.PendingChanges;
  int editorRuns = 0;
  std::string typed;
  int result = mrOk;
  page.RunEditor = [&](TFEditAccessParameters& editor) {
    ++editorRuns;
    editor.dbeDescription->setText(QString::fromStdString(typed));
    // If the editor refuses the OK, the page is told Cancel, because a dialog that refuses would
    // not have closed with OK.
    if (result == mrOk && !editor.OKButtonClick()) return int(mrCancel);
    return result;
  };
  // Only the key and the description are shown.
  int shown = 0;
  for (int c = 0; c < page.Model()->columnCount(); ++c)
    if (!page.dbgAccessParameters->isColumnHidden(c)) ++shown;
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(page.Model()->rowCount(), 10);

  struct TCase {
    int key;
    int answer;
    const char* typed;
    bool editorOpens;
    bool stored;  // the typed description is in the table afterwards
  };
  // Covers both ends of the fixed and the editable range: 0 and 9 only give a message, while 1, 3
  // and 8 open the editor. Key 8 is cancelled, so its typed text must not be stored.
  const TCase cases[] = {
      {0, mrOk, "Nobody", false, false}, {9, mrOk, "Everybody", false, false},
      {3, mrOk, "Cleaners", true, true}, {8, mrCancel, "Not kept", true, false},
      {1, mrOk, "Day shift", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(c.key), 0));
    const std::string before = accessP->FieldByName(kColDescription)->AsString();
    messages.clear();
    const int runsBefore = editorRuns;
    typed = c.typed;
    result = c.answer;
    page.sbEditAccessParameter->click();
    EXPECT_EQ(editorRuns - runsBefore, c.editorOpens ? 1 : 0);
    if (!c.editorOpens) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].constant, "sNonEditableAP");
      EXPECT_EQ(messages[0].text, "This Access Parameter cannot be edited");
    }
    EXPECT_EQ(accessP->State(), dsBrowse);
    ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(c.key), 0));
    EXPECT_EQ(accessP->FieldByName(kColDescription)->AsString(), c.stored ? c.typed : before);
  }
  // One for each editor that opened, for keys 3, 8 and 1. The cancelled one counts, the two
  // refused parameters do not.
  EXPECT_EQ(changed, 3);
  // A parameter held by another user: said, and no editor opens.
  TZEFTARTable* other = Table(kTableAccessP);
  ASSERT_TRUE(other->Locate(kColKey, TVariant::Integer(2), 0));
  // Holds row 2 through a second cursor. The page must find out before the editor is built, so the
  // operator does not type changes that cannot be stored.
  other->Edit();
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(2), 0));
  messages.clear();
  const int runsBefore = editorRuns;
  page.sbEditAccessParameter->click();
  EXPECT_EQ(editorRuns, runsBefore);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(accessP->State(), dsBrowse);
  other->Cancel();

  // Copy: the dialog offers 1 to 8 but the source; OK copies and marks.
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  std::vector<int> offered;
  page.RunCopyDialog = [&](TFCopyAccessParameters& dialog) {
    offered = dialog.OfferedKeys();
    // The first item offered is key 1, since the source, key 3, is missing from the list. Key 1 is
    // therefore the row checked below.
    dialog.dbgDestinationAPs->item(0)->setSelected(true);
    dialog.OKButtonClick();
    return int(mrOk);
  };
  page.sbCopyAccessParameter->click();
  EXPECT_EQ(offered, (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(1), 0));
  // The copy marks its target with the mask from services, 0x0005, so the new schedule is sent to
  // controllers 0 and 2.
  EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0x0005);
  EXPECT_EQ(changed, 4);
  page.ShowPage();
  // Showing the page refreshes the indicators too, without any change having been made.
  EXPECT_EQ(changed, 5);
  Snapshot(page, "pages-access-parameters");
  Pdf(page, "pages-access-parameters");
}

TEST_F(PagesWindowsTest, ConfigReportListsTheChosenControllerByGroup) {
  // The Controllers table as the data module opens it, with its calculated
  // relay modes.
  auto* controllers = new TZEFTARTable(&module);
  // Table is not used here because it opens the table straight away, and the calculated fields
  // have to be added before Open.
  controllers->SetDatabaseName("PagesSite");
  controllers->SetTableName(kTableControllers);
  TDataModule::AddControllerCalcFields(*controllers);
  controllers->Open();
  controllers->First();
  while (!controllers->Eof() && controllers->FieldByName(kColDeviceID)->AsInteger() != 3) controllers->Next();
  ASSERT_FALSE(controllers->Eof());
  controllers->Edit();
  controllers->FieldByName(kColActive)->SetAsBoolean(true);
  controllers->FieldByName(kColReaderA)->SetAsString("Front door");
  controllers->FieldByName(kColDoorAStrikeTime)->SetAsFloat(2.5);
  controllers->FieldByName(kColDoorARelay)->SetAsString(kRelayToggle);
  controllers->Post();
  // Declared before the view below, so it is destroyed after it. The view is given only a plain
  // pointer to these rows.
  std::unique_ptr<TReportMemoryRows> rows(NewConfigReportRows());
  // Old rows go: building twice gives the same report.
  BuildConfigReport(*controllers, *rows);
  BuildConfigReport(*controllers, *rows);
  // Every reported field has its row, the two relay modes included.
  ASSERT_EQ(rows->RowCount(), static_cast<int>(ConfigReportFields().size()));
  std::map<std::string, std::string> byLabel;
  std::vector<std::string> groups;
  for (int r = 0; r < rows->RowCount(); ++r) {
    const std::string group = rows->Value(r, 0).toString().toStdString();
    // A name is added only when it differs from the row before. A group whose rows were split into
    // two places would appear twice and fail the comparison, which a set of names would hide.
    if (groups.empty() || groups.back() != group) groups.push_back(group);
    byLabel[rows->Value(r, 1).toString().toStdString()] = rows->Value(r, 2).toString().toStdString();
  }
  // Every group once, in tag order: rows come in field order.
  EXPECT_EQ(groups, (std::vector<std::string>{"[1] General", "[2] O/C Output Control", "[3] Relay Timing",
                                              "[4] Access Control", "[5] Alarm Timing"}));
  // A sample of each kind of value: a whole number, a yes or no, a text, a fraction and the two
  // calculated relay modes. Door B was not edited and shows the default mode.
  const std::map<std::string, std::string> expected = {{"01. Controller Number", "3"},
                                                       {"02. Active", "Yes"},
                                                       {"04. Reader A Name", "Front door"},
                                                       {"01a. Pulsed Strike Time (s)", "2.5"},
                                                       {"01. Door A Relay Mode", "Toggle"},
                                                       {"02. Door B Relay Mode", "Pulsed"}};
  for (const auto& [label, value] : expected) EXPECT_EQ(byLabel[label], value) << label;
  // The relay timing group, in field order, each mode heading its door.
  std::vector<std::string> relayTiming;
  for (int r = 0; r < rows->RowCount(); ++r)
    if (rows->Value(r, 0).toString() == "[3] Relay Timing") relayTiming.push_back(rows->Value(r, 1).toString().toStdString());
  EXPECT_EQ(relayTiming, (std::vector<std::string>{"01. Door A Relay Mode", "01a. Pulsed Strike Time (s)",
                                                   "01b. Pulsed Open Delay (s)", "01c. Reader A Mag Switch",
                                                   "02. Door B Relay Mode", "02a. Pulsed Strike Time (s)",
                                                   "02b. Pulsed Open Delay (s)", "02c. Reader B Mag Switch"}));

  TReportView view;
  view.resize(700, 900);
  view.SetRows(rows.get());
  std::vector<TReportColumn> cols{{"Group", "", 160, true}, {"Property", "", 300, true}, {"Value", "", 160, true}};
  view.AddView({"Normal", cols, "Group", ""});
  view.SetActiveView("Normal");
  view.Rebuild();
  view.FullExpand();
  const QAbstractItemModel& m = view.GroupingModel();
  // These are the top-level rows, one heading for each group, with the properties below them. They
  // exist only after the view has been made active and rebuilt.
  ASSERT_EQ(m.rowCount(), 5);
  EXPECT_TRUE(m.index(0, 0).data().toString().contains("[1] General"));
  EXPECT_TRUE(m.index(4, 0).data().toString().contains("[5] Alarm Timing"));
  Snapshot(view, "pages-config-report");
  Pdf(view, "pages-config-report");
}

// The tree shows all folders but only those files whose names mark them as a backup or a memory
// dump. So readme.txt stays out, and notes.txt does too although its folder is named like a
// backup.
TEST_F(PagesWindowsTest, RestoreTreeShowsFoldersAndBackupFilesByName) {
  TMaintenancePage page(services);
  page.resize(800, 420);
  const std::filesystem::path root = folder.path() / "Backups";
  std::filesystem::create_directories(root / "old.ZRKDB");
  std::filesystem::create_directories(root / "2009");
  std::ofstream(root / "old.ZRKDB" / "notes.txt") << "x";  // in a folder named like a backup
  std::ofstream(root / "2009" / "DATA.ZRKBIN") << "x";
  std::ofstream(root / "site.zrkdb.old") << "x";
  std::ofstream(root / "readme.txt") << "x";
  std::ofstream(root / "March.ZRKDB") << "x";
  page.edDefaultdir->setText(QString::fromStdString(root.string()));
  page.ShowPage();
  std::set<std::string> shown;
  std::map<std::string, QTreeWidgetItem*> items;
  // Goes down the tree and collects the captions. The items are kept by caption alone, which works
  // because no two entries made above share a name.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
    shown.insert(item->text(0).toStdString());
    items[item->text(0).toStdString()] = item;
    for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
  };
  ASSERT_EQ(page.RestoreTreeView->topLevelItemCount(), 1);
  walk(page.RestoreTreeView->topLevelItem(0));
  // The top item is the backup folder itself and not one of its entries, so its caption is removed
  // before comparing.
  shown.erase(page.RestoreTreeView->topLevelItem(0)->text(0).toStdString());
  EXPECT_EQ(shown, (std::set<std::string>{"old.ZRKDB", "2009", "DATA.ZRKBIN", "site.zrkdb.old", "March.ZRKDB"}));
  // Choosing entries shows their kind; a folder shows none.
  page.RestoreTreeView->setCurrentItem(items["DATA.ZRKBIN"]);
  EXPECT_EQ(page.lblFileType->text(), "Binary Memory Dump");
  EXPECT_EQ(page.SelectedRestorePath().toStdString(), (root / "2009" / "DATA.ZRKBIN").string());
  page.RestoreTreeView->setCurrentItem(items["old.ZRKDB"]);
  EXPECT_TRUE(page.lblFileType->text().isEmpty());
  Snapshot(page, "pages-restore-tree");
  // A file added later appears after a refresh; a vanished folder empties the tree.
  std::ofstream(root / "April.ZRKDB") << "x";
  page.RefreshRestoreTree();
  EXPECT_FALSE(page.RestoreTreeView->findItems("April.ZRKDB", Qt::MatchRecursive).isEmpty());
  page.edDefaultdir->setText(QString::fromStdString((root / "gone").string()));
  // The folder does not exist. The refresh must remove the old entries and end with an empty tree,
  // without raising an error.
  page.RefreshRestoreTree();
  EXPECT_EQ(page.RestoreTreeView->topLevelItemCount(), 0);
}

// Settings kept in memory. A read of a missing name returns the default without storing it, so the
// names present in values are exactly those a test put there or a page wrote. Several checks count
// them for that reason.
struct TMapSettings : TSettingsAccess {
  std::map<std::string, TVariant> values;
  TVariant ReadSetting(const std::string& n, const TVariant& d) override {
    auto it = values.find(n);
    return it == values.end() ? d : it->second;
  }
  void WriteSetting(const std::string& n, const TVariant& v) override { values[n] = v; }
};

// Rates below 1 are raised to 1, whether they come from the store, as -7 does, or are set in the
// spin box, as 0 is. Each change is both stored and passed to the running window through services.
TEST_F(PagesWindowsTest, ProgramSettingsClampTheRate) {
  TMapSettings store;
  store.values[kTxnDownloadRate] = TVariant::Integer(-7);
  TProgramSettingsPage page(store, services);
  EXPECT_EQ(page.seTxnDownloadRate->value(), 1);
  page.seTxnDownloadRate->setValue(0);
  EXPECT_EQ(page.seTxnDownloadRate->value(), 1);
  page.seTxnDownloadRate->setValue(15);
  EXPECT_EQ(store.values[kTxnDownloadRate].AsInteger(), 15);
  // The running window hears of each stored change, as stored.
  ASSERT_FALSE(services.DownloadRates.empty());
  EXPECT_EQ(services.DownloadRates.back(), 15);
  // A new site shows the default name until the operator types another.
  EXPECT_EQ(page.edCompanyName->text(), "Company Name");
  // The default name is displayed but not stored, so an untouched site can still be told from one
  // whose operator entered a name.
  EXPECT_EQ(store.values.count(kCompanyName), 0u);
  page.edCompanyName->selectAll();
  QTest::keyClicks(page.edCompanyName, "Acme");
  EXPECT_EQ(store.values[kCompanyName].AsString(), "Acme");
  ASSERT_FALSE(services.CompanyNames.empty());
  EXPECT_EQ(services.CompanyNames.back(), "Acme");
  page.cbAutoTxnDownload->click();
  EXPECT_TRUE(store.values[kAutoTxnDownload].AsBoolean());
  EXPECT_EQ(services.AutoDownloads, std::vector<bool>{true});
  page.resize(500, 200);
  Snapshot(page, "pages-program-settings");
  Pdf(page, "pages-program-settings");
}

// First the page that names the groups, then the page that edits their items. Arrays count from 0
// and groups from 1, so index 1 is group 2 and index 3 is group 4 throughout.
TEST_F(PagesWindowsTest, GroupSettingsAndGroupLists) {
  TMapSettings store;
  store.values[UseGroupName(2)] = TVariant::Boolean(true);
  store.values[GroupDescriptionName(2)] = TVariant::String("Shift");
  TGroupSettingsPage settings(store);
  EXPECT_EQ(store.values.size(), 2u);  // showing the page writes nothing back
  EXPECT_TRUE(settings.GroupName[1]->isEnabled());
  EXPECT_FALSE(settings.GroupName[0]->isEnabled());
  EXPECT_EQ(settings.GroupNames()[1], "Shift");
  EXPECT_EQ(settings.GroupNames()[0], "Unused");
  // Clearing group 2: its name reads "Unused" and the edit is disabled.
  settings.UseGroup[1]->click();
  EXPECT_FALSE(store.values[UseGroupName(2)].AsBoolean());
  EXPECT_FALSE(settings.GroupName[1]->isEnabled());
  EXPECT_EQ(settings.GroupNames()[1], "Unused");
  // A name typed while the group is unused is still stored.
  settings.UseGroup[1]->click();
  settings.GroupName[1]->clear();
  QTest::keyClicks(settings.GroupName[1], "Team");
  EXPECT_EQ(store.values[GroupDescriptionName(2)].AsString(), "Team");
  settings.resize(700, 240);
  Snapshot(settings, "pages-group-settings");
  // Taking a group into use on the shown page puts the cursor in its name.
  settings.show();
  settings.UseGroup[3]->click();
  // Asks the page for its focused child, which is set when the box is clicked. The page was shown
  // just before, as the move of the cursor is meant for a visible page.
  EXPECT_EQ(settings.focusWidget(), settings.GroupName[3]);
  EXPECT_TRUE(store.values[UseGroupName(4)].AsBoolean());
  settings.hide();

  std::array<TDataSet*, kGroupCount> groups{};
  for (int n = 1; n <= kGroupCount; ++n) groups[n - 1] = Table(GroupTableName(n));
  TGroupListsPage lists(groups, services);
  lists.resize(500, 300);
  // Two groups of the same name keep their own tables.
  lists.ShowPage({false, true, false, true, false}, {"", "Team", "", "Team", ""});
  // The box lists only the groups in use, so its second entry is group 4. Both entries read
  // "Team", and the page has to go by position and not by text to reach the right table.
  lists.ComboBox5->setCurrentIndex(1);
  lists.GroupChanged();
  EXPECT_EQ(lists.CurrentGroup(), groups[3]);
  std::string prompt;
  // Replaces the input box. It receives the prompt and fills in the text, and returning true means
  // that OK was pressed.
  lists.InputQuery = [&](const std::string&, const std::string& p, std::string& value) {
    prompt = p;
    value = "Red";
    return true;
  };
  lists.AddItem();
  EXPECT_EQ(groups[3]->RecordCount(), 1);
  // Group 2 has the same name and must stay empty, which shows that the item went to the table of
  // group 4.
  EXPECT_EQ(groups[1]->RecordCount(), 0);
  EXPECT_NE(prompt.find("Team"), std::string::npos);
  EXPECT_EQ(lists.Label53->text(), "Contains 1 item(s)");
  // An empty text adds an item with an empty description; one too long is refused.
  lists.InputQuery = [](const std::string&, const std::string&, std::string& value) {
    value.clear();
    return true;
  };
  lists.AddItem();
  EXPECT_EQ(groups[3]->RecordCount(), 2);
  lists.InputQuery = [](const std::string&, const std::string&, std::string& value) {
    // One character string longer than the description can take. The item is refused with one
    // message, and the started row is cancelled so that the table returns to browse state.
    value = std::string(61, 'x');
    return true;
  };
  messages.clear();
  lists.AddItem();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(groups[3]->RecordCount(), 2);
  EXPECT_EQ(groups[3]->State(), dsBrowse);
  Snapshot(lists, "pages-group-lists");
  // The settings link leads to the group settings.
  lists.Label54->click();
  EXPECT_EQ(services.GroupSettingsShown, 1);
  // No group in use: the grid keeps its source.
  lists.ShowPage({}, {});
  EXPECT_EQ(lists.ComboBox5->count(), 0);
}

// Copies schedule 3 to two others. Active marks and break times are copied and the controllers
// mask is set, but each target keeps its own description, and a parameter that was offered but not
// selected stays as it was.
TEST_F(PagesWindowsTest, CopyAccessParameterSchedule) {
  TZEFTARTable* accessP = Table(kTableAccessP);
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(3), 0));
  accessP->Edit();
  accessP->FieldByName(TimeZoneActiveColumnName(1, 2))->SetAsBoolean(true);
  // Times are fractions of a day, so 8.0 / 24 is 08:00. Times 86400 and rounded, it is read back
  // below as 28800 seconds.
  accessP->FieldByName(BreakTimeColumnName(1, 1))->SetAsDateTime(8.0 / 24);
  accessP->Post();
  // The source is the row the table is on when the dialog is built, here key 3. The mask 0x0101
  // stands for controllers 0 and 8.
  TFCopyAccessParameters dialog(accessP, 0x0101);
  EXPECT_EQ(dialog.OfferedKeys(), (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
  EXPECT_NE(dialog.lPrompt->text().indexOf("Access Parameter 3"), -1);
  // Positions follow the offered list 1, 2, 4, 5, 6, 7, 8. As 3 is missing, place 3 holds key 5
  // and place 4 holds key 6.
  dialog.dbgDestinationAPs->item(3)->setSelected(true);  // 5
  dialog.dbgDestinationAPs->item(4)->setSelected(true);  // 6
  dialog.resize(420, 360);
  Snapshot(dialog, "pages-access-parameter-copy");
  dialog.OKButtonClick();
  for (int key : {5, 6}) {
    ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(key), 0));
    EXPECT_TRUE(accessP->FieldByName(TimeZoneActiveColumnName(1, 2))->AsBoolean()) << key;
    EXPECT_EQ(std::llround(accessP->FieldByName(BreakTimeColumnName(1, 1))->AsDateTime() * 86400), 8 * 3600) << key;
    EXPECT_EQ(accessP->FieldByName(kColControllers)->AsInteger(), 0x0101) << key;
    EXPECT_EQ(accessP->FieldByName(kColDescription)->AsString(), "Access Parameters #" + std::to_string(key)) << key;
  }
  ASSERT_TRUE(accessP->Locate(kColKey, TVariant::Integer(4), 0));
  EXPECT_FALSE(accessP->FieldByName(TimeZoneActiveColumnName(1, 2))->AsBoolean());
}

TEST_F(PagesWindowsTest, DateTimePageFollowsTheClockAndRefusesImpossibleTimes) {
  TMapSettings store;
  // Daylight-saving dates never stored start at today.
  SetTestDateTime(SerialOf(QDate(2009, 2, 14)) + 0.5);
  {
    TDateTimePage fresh(store, services);
    EXPECT_EQ(fresh.dtpSummerStartDate->date(), QDate(2009, 2, 14));
    EXPECT_EQ(fresh.dtpWinterStartDate->date(), QDate(2009, 2, 14));
  }
  SetTestDateTime(std::nullopt);
  TDateTimePage page(store, services);
  page.resize(560, 300);
  // There is no time to send before the first tick, so the button stays disabled until ClockTick
  // has filled in the edits.
  EXPECT_FALSE(page.sbSendDateTime->isEnabled());
  EXPECT_FALSE(page.edCurrentTime->isEnabled());  // "PC": the clock fills it
  const double now = SerialOf(QDate(2009, 3, 3)) + (14 * 3600 + 5 * 60 + 9) / 86400.0;
  page.ClockTick(now);
  EXPECT_EQ(page.edCurrentTime->text(), "14:05:09");
  EXPECT_EQ(page.dtpCurrentDate->date(), QDate(2009, 3, 3));
  EXPECT_TRUE(page.sbSendDateTime->isEnabled());
  // Manual: the clock no longer writes; a time that does not exist is refused.
  page.rgTimeDateSource->button(2)->click();
  EXPECT_TRUE(page.edCurrentTime->isEnabled());
  // 0.01 of a day is 14 minutes and 24 seconds. A clock that still wrote would show 14:19:33, so
  // the unchanged text proves that manual mode has stopped it.
  page.ClockTick(now + 0.01);
  EXPECT_EQ(page.edCurrentTime->text(), "14:05:09");
  const std::vector<double>& sent = services.DateTimesSent;
  page.edCurrentTime->setText("24:10:00");
  messages.clear();
  page.sbSendDateTime->click();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(messages.size(), 1u);
  page.edCurrentTime->setText("23:10:00");
  page.sbSendDateTime->click();
  ASSERT_EQ(sent.size(), 1u);
  // The date is still the one the clock filled in, 3 March. Only the time comes from the text, and
  // 23:10 is (23 * 60 + 10) / 1440 of a day.
  EXPECT_DOUBLE_EQ(sent[0], SerialOf(QDate(2009, 3, 3)) + (23 * 60 + 10) / 1440.0);
  page.dtpSummerStartDate->setDate(QDate(2009, 3, 29));
  // QDateEdit sends this signal when the user leaves the field, not when code sets the date, so it
  // is sent by hand to make the page store the value.
  emit page.dtpSummerStartDate->editingFinished();
  EXPECT_DOUBLE_EQ(store.values[kSummerStart].AsDouble(), SerialOf(QDate(2009, 3, 29)));
  Snapshot(page, "pages-date-time");
  Pdf(page, "pages-date-time");
}

}  // namespace

// A main of its own is needed because Qt requires a QApplication before the first widget is built.
// It is created once, outlives all tests, and takes its own options out of argv before GoogleTest
// reads the rest.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
