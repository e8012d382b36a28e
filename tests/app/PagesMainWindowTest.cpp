// The pages in the main window: installed in place of the placeholders over
// the tables of a database made by the program's CREATE.
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTableView>

#include "app/CommsGlue.h"
#include "app/DataModule.h"
#include "app/HoldersPage.h"
#include "app/MainWindow.h"
#include "app/Transactions.h"
#include "app/TxnReportRows.h"
#include "app/Schema.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/gui/ReportView.h"
#include "tests/app/ShellFixture.h"

namespace {

class PagesMainWindowTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    data.OpenDatabase();
    auto* db = new TZEFTARDatabase(&module);
    db->SetDatabaseName("MainSite");
    db->SetDirectory((work.path() / "home").string());
    DefaultSession()->AddTablePassword(kDefaultUsersTablePassword);
    auto* create = new TZEFTARQuery(&module);
    create->SetDatabaseName("MainSite");
    create->SetSQL(CreateTablesScript());
    create->ExecSQL();
  }
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    FinalizeSessionList();
    ShellFixture::TearDown();
  }
  TZEFTARTable* Table(const std::string& name) {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("MainSite");
    t->SetTableName(name);
    t->Open();
    return t;
  }
  TComponent module{nullptr};
  TMemorySiteData data;
};

TEST_F(PagesMainWindowTest, PagesReplaceThePlaceholders) {
  TSitePageTables tables;
  tables.Holders = Table(kTableHolders);
  tables.Controllers = Table(kTableControllers);
  tables.AccessP = Table(kTableAccessP);
  tables.Holidays = Table(kTableHolidays);
  tables.Users = Table(kTableUsers);
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = Table(GroupTableName(n));
  TReportMemoryRows txnRows{{{"Datestamp", "Date\\Time"}, {"DescriptionWithoutName", "Event"}}};
  tables.TxnRows = &txnRows;
  int filters = 0;
  tables.SetTransactionFilter = [&](const std::string&, double, double) {
    ++filters;
    return int64_t(0);
  };
  {
    auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    w->resize(1100, 700);
    w->show();
    w->InstallPages(tables);
    ASSERT_NE(w->HoldersPage, nullptr);
    EXPECT_EQ(w->HolderView, w->HoldersPage->HolderView);
    EXPECT_EQ(w->TXNView, w->TransactionsPage->TXNView);
    EXPECT_EQ(w->ReportTitle(*w->HolderView), "Holder Report");
    for (QWidget* page : {w->tsHolders, w->tsControllers, w->tsUsers, w->tsHolidays, w->tsMaintenance, w->tsDateTime}) {
      auto* label = page->findChild<QLabel*>(page->objectName() + "Placeholder");
      ASSERT_NE(label, nullptr);
      EXPECT_TRUE(label->isHidden()) << page->objectName().toStdString();
    }
    // A second install changes nothing.
    THoldersPage* first = w->HoldersPage;
    w->InstallPages(tables);
    EXPECT_EQ(w->HoldersPage, first);
    for (auto [page, name] : {std::pair{w->tsHolders, "holders"}, {w->tsControllers, "controllers"},
                              {w->tsHolidays, "holidays"}}) {
      w->PageControl1->setCurrentWidget(page);
      QApplication::processEvents();
      const std::string png = std::string(QV_TEST_BINARY_DIR) + "/pages-main-" + name + ".png";
      ASSERT_TRUE(w->grab().save(QString::fromStdString(png)));
    }
    w->SetTerminating();
    w->close();
  }
}

// The transactions page's rows from the TXNs table: the holder, the
// event text and the reader's name, and a card without a holder named by
// its whole (unsigned) number.
TEST_F(PagesMainWindowTest, TransactionRowsAndTheFilterItem) {
  TZEFTARTable* controllers = Table(kTableControllers);
  // CREATE makes the controller rows; name the first one's reader A.
  controllers->First();
  ASSERT_FALSE(controllers->Eof());
  const int device = controllers->FieldByName(kColDeviceID)->AsInteger();
  const std::string readerB = controllers->FieldByName(kColReaderB)->AsString();
  controllers->Edit();
  controllers->FieldByName(kColReaderA)->SetAsString("Front door");
  controllers->Post();
  TZEFTARTable* txns = Table(kTableTXNs);
  struct TCase {
    double stamp;
    bool system;
    int64_t card;
    const char* reader;
    int code;
    const char* first;
    const char* last;
  };
  const TCase cases[] = {{45000.5, false, 12, "A", tcAccepted, "Ann", "Lee"},
                         {45001.25, false, 3000000000LL, "B", tcUnknownCard, "", ""},
                         {45002.0, true, 0, "", tcPowerUp, "", ""}};
  for (const TCase& c : cases) {
    txns->Append();
    txns->FieldByName(kColDatestamp)->SetAsDateTime(c.stamp);
    txns->FieldByName(kColSystem)->SetAsBoolean(c.system);
    txns->FieldByName(kColAlarm)->SetAsBoolean(false);
    if (c.card) txns->FieldByName(kColCardNumber)->SetAsInteger(c.card);
    txns->FieldByName(kColDeviceID)->SetAsInteger(device);
    txns->FieldByName(kColReader)->SetAsString(c.reader);
    txns->FieldByName(kColTxnCode)->SetAsInteger(c.code);
    txns->FieldByName(kColFirstName)->SetAsString(c.first);
    txns->FieldByName(kColLastName)->SetAsString(c.last);
    txns->Post();
  }
  TTxnReportRows rows(txns, controllers);
  rows.Reload();
  ASSERT_EQ(rows.RowCount(), 3);
  auto cell = [&](int row, const char* field) { return rows.DisplayText(row, rows.FieldIndex(field)).toStdString(); };
  EXPECT_EQ(cell(0, "FullName"), "Ann Lee");
  EXPECT_EQ(cell(0, "Description"), "Accepted Ann Lee");
  EXPECT_EQ(cell(0, "DescriptionWithoutName"), "Accepted");
  EXPECT_EQ(cell(0, "Location"), "Front door");
  EXPECT_EQ(cell(0, "Time"), "12:00:00");
  EXPECT_EQ(cell(1, "FullName"), "(Unknown) - Card 3000000000");
  EXPECT_EQ(cell(1, "Location"), readerB);
  EXPECT_EQ(cell(2, "FullName"), "System Transactions");
  EXPECT_EQ(cell(2, "Location"), "Controller " + std::to_string(device));
  EXPECT_EQ(cell(2, "Datestamp"), "17/03/2023 00:00:00");
  // A closed view reads as no rows rather than failing.
  txns->Close();
  rows.Reload();
  EXPECT_EQ(rows.RowCount(), 0);

  TSitePageTables tables;
  tables.TxnRows = &rows;
  std::vector<std::string> wheres;
  tables.SetTransactionFilter = [&](const std::string& where, double, double) {
    wheres.push_back(where);
    return int64_t(0);
  };
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables);
  ASSERT_NE(w->TransactionsPage, nullptr);
  EXPECT_TRUE(w->TransactionsPage->pTXNFilter->isHidden());
  w->ItemClick(fdTransactions, 4);
  EXPECT_FALSE(w->TransactionsPage->pTXNFilter->isHidden());
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsTransactions);
  ASSERT_EQ(wheres.size(), 1u);
  EXPECT_FALSE(wheres.back().empty());
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-transactions-filter.png"));
  // The second click ends the filter and shows every transaction again.
  w->ItemClick(fdTransactions, 4);
  EXPECT_TRUE(w->TransactionsPage->pTXNFilter->isHidden());
  ASSERT_EQ(wheres.size(), 2u);
  EXPECT_EQ(wheres.back(), "");
  w->SetTerminating();
  w->close();
}

TEST_F(PagesMainWindowTest, DoorButtonsFollowTheControllerRow) {
  TZEFTARTable* controllers = Table(kTableControllers);
  // The first two rows: a two-door active controller with door A unlocked,
  // then a one-door controller that is not active.
  controllers->First();
  ASSERT_GE(controllers->RecordCount(), 2);
  auto setRow = [&](int doors, bool active, int a, int b) {
    controllers->Edit();
    controllers->FieldByName(kColDoors)->SetAsInteger(doors);
    controllers->FieldByName(kColActive)->SetAsBoolean(active);
    controllers->FieldByName(kColDoorAState)->SetAsInteger(a);
    controllers->FieldByName(kColDoorBState)->SetAsInteger(b);
    controllers->Post();
  };
  setRow(2, true, kDoorStateUnlocked, kDoorStateNormal);
  controllers->Next();
  setRow(1, false, kDoorStateLocked, kDoorStateNormal);
  controllers->First();
  int asked = 0;
  TSitePageTables tables;
  tables.Controllers = controllers;
  tables.CurrentDoorButtons = [&] {
    ++asked;
    auto n = [&](const char* c) { return static_cast<int>(controllers->FieldByName(c)->AsInteger()); };
    return TDataModule::DoorButtonsFor(n(kColDoors), controllers->FieldByName(kColActive)->AsBoolean(),
                                       n(kColDoorAState), n(kColDoorBState));
  };
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables);
  // The configuration report follows the chosen controller, grouped under
  // its captions.
  w->BuildConfiguration();
  ASSERT_GT(w->ConfigRows.RowCount(), 0);
  EXPECT_EQ(w->ConfigRows.DisplayText(0, w->ConfigRows.FieldIndex("Group")).toStdString(), ConfigGroupCaption(1));
  ASSERT_NE(w->ControllersPage, nullptr);
  w->PageControl1->setCurrentWidget(w->tsControllers);
  TControllersPage& page = *w->ControllersPage;
  auto shown = [&](char door, int state) {
    QPushButton* b = page.DoorButton(door, state);
    return std::tuple{!b->isHidden(), b->isEnabled(), b->isChecked()};
  };
  using T = std::tuple<bool, bool, bool>;
  EXPECT_EQ(shown('A', kDoorStateUnlocked), (T{true, true, true}));
  EXPECT_EQ(shown('A', kDoorStateLocked), (T{true, true, false}));
  EXPECT_EQ(shown('B', kDoorStateNormal), (T{true, true, true}));
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-door-buttons.png"));
  // Scrolling to the one-door, inactive row hides door B and disables all.
  const int before = asked;
  controllers->Next();
  EXPECT_GT(asked, before);
  EXPECT_EQ(shown('A', kDoorStateLocked), (T{true, false, true}));
  EXPECT_EQ(shown('A', kDoorStateUnlocked), (T{true, false, false}));
  EXPECT_TRUE(page.DoorButton('B', kDoorStateNormal)->isHidden());
  // A press posts the row; the buttons show the state stored.
  controllers->First();
  page.DoorButton('A', kDoorStateLocked)->click();
  EXPECT_EQ(controllers->FieldByName(kColDoorAState)->AsInteger(), kDoorStateLocked);
  EXPECT_EQ(shown('A', kDoorStateLocked), (T{true, true, true}));
  EXPECT_EQ(shown('A', kDoorStateUnlocked), (T{true, true, false}));
  // Pressing the button already down leaves it down (no change, no toggle).
  page.DoorButton('A', kDoorStateLocked)->click();
  EXPECT_EQ(shown('A', kDoorStateLocked), (T{true, true, true}));
  w->SetTerminating();
  w->close();
}

TEST_F(PagesMainWindowTest, TransactionsAreReadAgainAfterDownloadAndTruncation) {
  TReportMemoryRows rows{{{"Datestamp", "Date\\Time"}, {"Description", "Event"}}};
  TSitePageTables tables;
  tables.TxnRows = &rows;
  int reads = 0;
  tables.SetTransactionFilter = [&](const std::string&, double, double) { return int64_t(++reads); };
  std::vector<int> truncated;
  tables.TruncateTransactions = [&](int days) { truncated.push_back(days); };
  auto comms = std::make_unique<TFakeComms>();
  TFakeComms* fake = comms.get();
  auto w = std::make_unique<TFMain>(data, 2, std::move(comms), nullptr);
  w->InstallPages(tables);
  ASSERT_NE(w->TransactionsPage, nullptr);
  ASSERT_NE(w->MaintenancePage, nullptr);
  // With the port closed nothing is downloaded and nothing is read.
  int before = reads;
  w->RunCommsOp(opDownloadTransactions, false);
  EXPECT_EQ(reads, before);
  fake->Open = true;
  w->RunCommsOp(opDownloadTransactions, false);
  EXPECT_EQ(reads, before + 1);
  w->RunCommsOp(opDownloadTransactions, true);
  EXPECT_EQ(reads, before + 2);
  EXPECT_EQ(w->TransactionsPage->Txncount->text().toStdString(), TxnCountText(before + 2));
  // Other operations leave the page alone.
  w->RunCommsOp(opDownloadControllers, false);
  EXPECT_EQ(reads, before + 2);
  w->MaintenancePage->edTruncDays->setText("30");
  w->MaintenancePage->sbDeleteTxns->click();
  EXPECT_EQ(truncated, std::vector<int>{30});
  EXPECT_EQ(reads, before + 3);
  w->SetTerminating();
  w->close();
}

TEST_F(PagesMainWindowTest, ReportViewLayoutsAreKeptInTheViewStore) {
  TReportMemoryRows rows{{{"Datestamp", "Date\\Time"}, {"Owner", "Holder"}, {"Description", "Event"}}};
  TSitePageTables tables;
  tables.TxnRows = &rows;
  auto open = [&] {
    auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    w->InstallPages(tables);
    return w;
  };
  // Nothing stored: the view is as made; a window without the page stores nothing.
  {
    auto bare = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    bare->SetTerminating();
    bare->close();
    EXPECT_EQ(TDataModule::LoadViewLayout("TXNView"), "");
  }
  auto w = open();
  const int madeWidth = w->TXNView->header()->sectionSize(0);
  w->TXNView->header()->resizeSection(0, madeWidth + 77);
  const std::string layout = w->TXNView->SaveViews().toStdString();
  w->SetTerminating();
  w->close();
  EXPECT_EQ(TDataModule::LoadViewLayout("TXNView"), layout);
  w.reset();
  auto again = open();
  EXPECT_EQ(again->TXNView->header()->sectionSize(0), madeWidth + 77);
  EXPECT_EQ(again->TXNView->SaveViews().toStdString(), layout);
  again->SetTerminating();
  again->close();
  again.reset();
  // A damaged stored layout leaves the view as made and the window opens.
  TDataModule::SaveViewLayout("TXNView", "not a layout \x01");
  auto damaged = open();
  EXPECT_EQ(damaged->TXNView->header()->sectionSize(0), madeWidth);
  damaged->SetTerminating();
  damaged->close();
}

}  // namespace
