// The pages in the main window: installed in place of the placeholders over
// the tables of a database made by the program's CREATE.
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTableView>

#include "app/HoldersPage.h"
#include "app/MainWindow.h"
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

}  // namespace
