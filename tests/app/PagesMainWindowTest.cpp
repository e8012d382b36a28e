// The pages in the main window: installed in place of the placeholders over
// the tables of a database made by the program's CREATE.
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTableView>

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

}  // namespace
