// The pages in the main window: installed in place of the placeholders over
// the tables of a database made by the program's CREATE.
#include <QApplication>
#include <QAbstractButton>
#include <QDateEdit>
#include <QDateTime>
#include <optional>
#include <QButtonGroup>
#include <QTest>
#include <QCheckBox>
#include <QSpinBox>
#include <QMenu>
#include <filesystem>
#include <fstream>
#include <QRadioButton>
#include <QTreeWidget>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTableView>
#include <QKeySequence>
#include <map>

#include "app/shell/CommsGlue.h"
#include "app/data/DataModule.h"
#include "app/pages/HoldersPage.h"
#include "app/editors/AddEditHolder.h"
#include "app/shell/MainWindow.h"
#include "app/data/Transactions.h"
#include "app/data/TxnReportRows.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Messages.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/NavigationBar.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "tests/app/ShellFixture.h"
#include "tests/app/FakePageServices.h"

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
  TFakeSitePageServices services;
  tables.Holders = Table(kTableHolders);
  tables.Controllers = Table(kTableControllers);
  tables.AccessP = Table(kTableAccessP);
  tables.Holidays = Table(kTableHolidays);
  tables.Users = Table(kTableUsers);
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = Table(GroupTableName(n));
  TReportMemoryRows txnRows{{{"Datestamp", "Date\\Time"}, {"DescriptionWithoutName", "Event"}}};
  tables.TxnRows = &txnRows;
  int filters = 0;
  services.OnSetTransactionFilter = [&](const std::string&, double, double) {
    ++filters;
    return int64_t(0);
  };
  {
    auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    w->resize(1100, 700);
    w->show();
    w->InstallPages(tables, services);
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
    w->InstallPages(tables, services);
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

  TFakeSitePageServices services;
  tables.TxnRows = &rows;
  std::vector<std::string> wheres;
  services.OnSetTransactionFilter = [&](const std::string& where, double, double) {
    wheres.push_back(where);
    return int64_t(0);
  };
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->TransactionsPage, nullptr);
  EXPECT_TRUE(w->TransactionsPage->pTXNFilter->isHidden());
  // The operator is in the Transactions folder, whose page read the rows
  // when it was shown; the switch then applies the filter once.
  w->Bar->SetActiveFolder(fdTransactions);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsTransactions);
  ASSERT_EQ(wheres.size(), 1u);
  EXPECT_EQ(wheres.back(), "");
  wheres.clear();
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

// The transactions page's rows are read from the view as they are asked
// for, in the view's date order whatever order the rows were written in,
// with no more than a few blocks of them held; a view closed under them
// reads as empty rows until they are read again.
TEST_F(PagesMainWindowTest, TransactionRowsReadAsShownWithBoundedMemory) {
  TDataModule site(Home());
  site.OpenDatabase();
  constexpr int kRows = 2600;  // more than the blocks kept
  const double day0 = 46000;
  {
    TComponent owner(nullptr);
    auto* txns = new TZEFTARTable(&owner);
    txns->SetDatabaseName(kSiteDatabaseName);
    txns->SetTableName(kTableTXNs);
    txns->Open();
    // Newest first: the keys run against the stamps.
    for (int i = kRows - 1; i >= 0; --i) {
      txns->Append();
      txns->FieldByName(kColDatestamp)->SetAsDateTime(day0 + i / 100.0);
      txns->FieldByName(kColTxnCode)->SetAsInteger(tcAccepted);
      txns->FieldByName(kColSystem)->SetAsBoolean(false);
      txns->FieldByName(kColAlarm)->SetAsBoolean(false);
      txns->FieldByName(kColCardNumber)->SetAsInteger(i);
      txns->FieldByName(kColFirstName)->SetAsString("F" + std::to_string(i));
      txns->Post();
    }
  }
  site.SetTransactionFilter("");
  TTxnReportRows rows(site.Transactions(), site.Table(kTableControllers));
  rows.Reload();
  ASSERT_EQ(rows.RowCount(), kRows);
  const int card = rows.FieldIndex("Card Number");
  const int first = rows.FieldIndex("First Name");
  EXPECT_TRUE(rows.OrderedBy(rows.FieldIndex("Datestamp")));
  EXPECT_FALSE(rows.OrderedBy(card));
  for (int r = 0; r < kRows; ++r) {
    ASSERT_EQ(rows.Value(r, card).toLongLong(), r) << "row " << r;
    ASSERT_LE(rows.CachedRows(), TTxnReportRows::kBlockRows * TTxnReportRows::kCachedBlocks);
  }
  // Back and forth, away from the blocks read last.
  for (int r : {0, kRows - 1, 1300, 1299, 257, kRows - 2})
    EXPECT_EQ(rows.DisplayText(r, first).toStdString(), "F" + std::to_string(r)) << "row " << r;
  EXPECT_EQ(rows.DisplayText(-1, first), "");
  EXPECT_EQ(rows.DisplayText(kRows, first), "");

  // A date range: only its rows, counted without reading them.
  site.SetTransactionFilter("WHERE (T.\"Datestamp\" BETWEEN :StartDate AND :EndDate)", day0 + 10, day0 + 12.005);
  rows.Reload();
  ASSERT_EQ(rows.RowCount(), 201);
  EXPECT_EQ(rows.Value(0, card).toLongLong(), 1000);
  EXPECT_EQ(rows.Value(200, card).toLongLong(), 1200);

  // Closed under the rows (a logout, a restore): the count stays for the
  // view laid out over it, every row reads empty, until read again.
  site.Transactions()->Close();
  EXPECT_EQ(rows.RowCount(), 201);
  EXPECT_EQ(rows.DisplayText(5, first), "");
  EXPECT_EQ(rows.CachedRows(), 0);
  rows.Reload();
  EXPECT_EQ(rows.RowCount(), 0);
  site.SetTransactionFilter("");
  rows.Reload();
  EXPECT_EQ(rows.RowCount(), kRows);
  EXPECT_EQ(rows.DisplayText(kRows - 1, first).toStdString(), "F" + std::to_string(kRows - 1));
}

// The transaction rows, read value by value, as views read them before they
// read a whole column in one walk.
class TValueByValue : public TReportRows {
 public:
  explicit TValueByValue(const TReportRows& rows) : rows_(rows) {}
  int FieldCount() const override { return rows_.FieldCount(); }
  QString FieldName(int field) const override { return rows_.FieldName(field); }
  int RowCount() const override { return rows_.RowCount(); }
  QVariant Value(int row, int field) const override { return rows_.Value(row, field); }
  bool OrderedBy(int field) const override { return rows_.OrderedBy(field); }

 private:
  const TReportRows& rows_;
};

// A sort or a grouping of the transaction rows reads each column in one
// walk over the view; the rows show exactly as when every value was read
// one by one: equal values (equal stamps too) in date order, holders
// without a name, system and alarm rows, cards missing, names that differ
// in case or accents, both ways, grouped and not; and again after rows were
// added and the view read again. A walk stopped midway says so.
TEST_F(PagesMainWindowTest, TransactionRowsSortedFromOneWalkAsValueByValue) {
  TDataModule site(Home());
  site.OpenDatabase();
  TZEFTARTable* controllers = site.Table(kTableControllers);
  controllers->First();
  ASSERT_FALSE(controllers->Eof());
  const int device = controllers->FieldByName(kColDeviceID)->AsInteger();
  controllers->Edit();
  controllers->FieldByName(kColReaderA)->SetAsString("Front door");
  controllers->FieldByName(kColReaderB)->SetAsString("back door");
  controllers->Post();
  struct TRow {
    std::optional<double> stamp;
    bool system, alarm;
    std::optional<int64_t> card;
    int device;
    const char* reader;
    int code;
    const char* first;
    const char* last;
  };
  // Texts as the engine keeps them, one byte a letter.
  const TRow written[] = {
      {46000.5, false, false, 12, device, "A", tcAccepted, "\xC9mile", "Zola"},
      {46000.25, false, false, 12, device, "B", tcDenied, "emile", "zola"},
      {46000.5, false, false, 30, device, "A", tcAccepted, "Emile", "Zola"},
      {46001.0, true, false, {}, 3, "", tcPowerUp, "", ""},
      {46000.75, false, true, {}, device, "A", 32, "", ""},
      {46000.5, false, false, 3000000000LL, device, "B", tcUnknownCard, "", ""},
      {46002.0, false, false, {}, 5, "A", tcAccepted, "", ""},
      {46001.5, false, false, 7, device, "A", tcAccepted, "zo\xEB", "\xC5ngstr\xF6m"},
      {46001.5, false, false, 7, device, "B", tcAccepted, "Zoe", "angstrom"},
      {46000.0, false, false, 99, 9, "A", tcDenied, "Ann", ""},
      {46003.0, true, false, {}, device, "", tcPowerUp, "", ""},
      {46000.5000000001, false, false, 12, device, "A", tcAccepted, "emile", "Zola"},
      {{}, false, false, 5, device, "B", tcAccepted, "Old", "Stamp"},
      {46001.5, false, false, {}, device, "A", tcDenied, "", "Zola"},
  };
  TComponent owner(nullptr);
  auto* txns = new TZEFTARTable(&owner);
  txns->SetDatabaseName(kSiteDatabaseName);
  txns->SetTableName(kTableTXNs);
  txns->Open();
  auto append = [&](const TRow& r) {
    txns->Append();
    if (r.stamp) txns->FieldByName(kColDatestamp)->SetAsDateTime(*r.stamp);
    txns->FieldByName(kColSystem)->SetAsBoolean(r.system);
    txns->FieldByName(kColAlarm)->SetAsBoolean(r.alarm);
    if (r.card) txns->FieldByName(kColCardNumber)->SetAsInteger(*r.card);
    txns->FieldByName(kColDeviceID)->SetAsInteger(r.device);
    txns->FieldByName(kColReader)->SetAsString(r.reader);
    txns->FieldByName(kColTxnCode)->SetAsInteger(r.code);
    txns->FieldByName(kColFirstName)->SetAsString(r.first);
    txns->FieldByName(kColLastName)->SetAsString(r.last);
    txns->Post();
  };
  for (const TRow& r : written) append(r);
  site.SetTransactionFilter("");
  TTxnReportRows rows(site.Transactions(), site.Table(kTableControllers));
  rows.Reload();
  ASSERT_EQ(rows.RowCount(), static_cast<int>(std::size(written)));
  const TValueByValue valueByValue(rows);

  struct TLayout {
    const char* group;
    const char* sort;
    Qt::SortOrder order;
  };
  std::vector<std::string> names;
  for (int f = 0; f < rows.FieldCount(); ++f) names.push_back(rows.FieldName(f).toStdString());
  std::vector<TLayout> layouts;
  for (const std::string& name : names) {
    layouts.push_back({"", name.c_str(), Qt::AscendingOrder});
    layouts.push_back({"", name.c_str(), Qt::DescendingOrder});
  }
  for (const TLayout& l : std::initializer_list<TLayout>{
           {"FullName", "", Qt::AscendingOrder},          {"FullName", "Datestamp", Qt::AscendingOrder},
           {"FullName", "Datestamp", Qt::DescendingOrder}, {"FullName", "FullName", Qt::DescendingOrder},
           {"FullName", "Card Number", Qt::DescendingOrder}, {"FullName", "Location", Qt::AscendingOrder},
           {"Date", "", Qt::AscendingOrder},               {"Date", "Time", Qt::DescendingOrder},
           {"Date", "FullName", Qt::AscendingOrder},       {"Location", "", Qt::AscendingOrder},
           {"Description", "Card Number", Qt::AscendingOrder}, {"Card Number", "Last Name", Qt::DescendingOrder}})
    layouts.push_back(l);

  auto same = [&](const TLayout& l) {
    SCOPED_TRACE(std::string("grouped by '") + l.group + "', sorted by '" + l.sort +
                 (l.order == Qt::DescendingOrder ? "' down" : "' up"));
    const TReportLayout layout{"v", {{"Datestamp", "", 80, true}}, l.group, l.sort, l.order};
    TReportGroupingModel walked, oneByOne;
    walked.SetRows(&rows);
    oneByOne.SetRows(&valueByValue);
    walked.SetLayout(layout);
    oneByOne.SetLayout(layout);
    EXPECT_EQ(walked.RowsInOrder(), oneByOne.RowsInOrder());
    ASSERT_EQ(walked.GroupCount(), oneByOne.GroupCount());
    for (int g = 0; g < walked.GroupCount(); ++g) {
      EXPECT_EQ(walked.GroupValue(g), oneByOne.GroupValue(g)) << "group " << g;
      EXPECT_EQ(walked.GroupRows(g), oneByOne.GroupRows(g)) << "group " << g;
    }
  };
  for (const TLayout& l : layouts) same(l);
  // Not read value by value: no block of rows was read for the walk.
  {
    rows.Reload();
    TReportGroupingModel walked;
    walked.SetRows(&rows);
    walked.SetLayout({"v", {{"Datestamp", "", 80, true}}, "FullName", "Location", Qt::DescendingOrder});
    EXPECT_EQ(rows.CachedRows(), 0);
    EXPECT_EQ(walked.RowsInOrder().size(), std::size(written));
  }

  // Rows added after a sort (a download), then the view read again: the
  // sort takes them in.
  const TReportLayout byLastName{"v", {{"Datestamp", "", 80, true}}, "", "Last Name", Qt::DescendingOrder};
  TReportGroupingModel walked, oneByOne;
  walked.SetRows(&rows);
  oneByOne.SetRows(&valueByValue);
  walked.SetLayout(byLastName);
  constexpr int kAdded = 2100;  // past the walk's first step
  for (int i = 0; i < kAdded; ++i) {
    const std::string last = "L" + std::to_string(i % 37);
    append({46004.0 + i / 1000.0, false, false, 100 + i % 11, device, i % 2 ? "A" : "B", tcAccepted,
            i % 5 ? "F" : "", i % 5 ? last.c_str() : ""});
  }
  rows.Reload();
  walked.Rebuild();
  oneByOne.SetLayout(byLastName);
  ASSERT_EQ(rows.RowCount(), static_cast<int>(std::size(written)) + kAdded);
  EXPECT_EQ(walked.RowsInOrder(), oneByOne.RowsInOrder());
  EXPECT_EQ(walked.rowCount(), rows.RowCount());
  same({"FullName", "Card Number", Qt::AscendingOrder});

  // Rows deleted and their slots taken again by rows of earlier dates (a
  // truncation, then a download): the records lie far from date order, over
  // more than one batch of the walk, which reads them where they lie.
  txns->First();
  for (int k = 0; !txns->Eof(); ++k) {
    if (k % 5 == 0)
      txns->Delete();
    else
      txns->Next();
  }
  const std::vector<std::string> lastNames = {"Moss", "moss", "M\xF6ss", "", "Abel"};
  for (int i = 0; i < 400; ++i)
    append({45990.0 + i / 100.0, i % 17 == 0, false, 200 + i % 13, i % 3 ? device : 4, i % 2 ? "A" : "B",
            i % 4 ? tcAccepted : tcDenied, i % 3 ? "G" : "", lastNames[size_t(i) % lastNames.size()].c_str()});
  rows.Reload();
  ASSERT_GT(rows.RowCount(), 2048);
  for (const TLayout& l : layouts) same(l);
  // A view that is a range of the date index, and one the engine filters.
  for (const char* condition :
       {"WHERE (T.\"Datestamp\" BETWEEN :StartDate AND :EndDate)", "WHERE (T.\"Card Number\" > 105)"}) {
    SCOPED_TRACE(condition);
    site.SetTransactionFilter(condition, 45991.0, 46004.5);
    rows.Reload();
    ASSERT_GT(rows.RowCount(), 100);
    ASSERT_LT(rows.RowCount(), int(std::size(written)) + kAdded + 400);
    for (const TLayout& l : std::initializer_list<TLayout>{{"", "Last Name", Qt::AscendingOrder},
                                                           {"", "Location", Qt::DescendingOrder},
                                                           {"FullName", "Datestamp", Qt::DescendingOrder},
                                                           {"Description", "Card Number", Qt::AscendingOrder}})
      same(l);
  }
  site.SetTransactionFilter("");
  rows.Reload();

  // A walk stopped at a step reads no further and says so.
  std::vector<std::pair<int, int>> steps;
  std::vector<TReportFieldValues> into;
  EXPECT_EQ(rows.ReadFieldValues({rows.FieldIndex("FullName")}, into,
                                 [&](int done, int total) {
                                   steps.emplace_back(done, total);
                                   return done == 0;
                                 }),
            TReportRows::TReadResult::kStopped);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, rows.RowCount()}, {2048, rows.RowCount()}}));

  // The view closed under the rows: every row reads as empty, none fails.
  site.Transactions()->Close();
  into.clear();
  EXPECT_EQ(rows.ReadFieldValues({rows.FieldIndex("Card Number")}, into, [](int, int) { return true; }),
            TReportRows::TReadResult::kRead);
  ASSERT_EQ(into.size(), 1u);
  ASSERT_EQ(into[0].ids.size(), static_cast<size_t>(rows.RowCount()));
  for (uint32_t id : into[0].ids) ASSERT_TRUE(into[0].values.at(id).isNull());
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
  TFakeSitePageServices services;
  tables.Controllers = controllers;
  services.OnCurrentDoorButtons = [&] {
    ++asked;
    auto n = [&](const char* c) { return static_cast<int>(controllers->FieldByName(c)->AsInteger()); };
    return TDataModule::DoorButtonsFor(n(kColDoors), controllers->FieldByName(kColActive)->AsBoolean(),
                                       n(kColDoorAState), n(kColDoorBState));
  };
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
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
  // Every door button has a key of its own among the buttons shown with
  // them: a key two buttons share reaches only one of them.
  std::map<QString, QString> keys;
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
    if (!b->isVisible()) continue;
    const QString key = QKeySequence::mnemonic(b->text()).toString();
    const bool door = b->objectName().startsWith("sbDoor");
    EXPECT_TRUE(!door || !key.isEmpty()) << b->text().toStdString();
    if (key.isEmpty()) continue;
    const auto [at, added] = keys.emplace(key, b->text());
    EXPECT_TRUE(added) << b->text().toStdString() << " and " << at->second.toStdString();
  }
  EXPECT_GE(keys.size(), 7u);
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
  TFakeSitePageServices services;
  tables.TxnRows = &rows;
  int reads = 0;
  services.OnSetTransactionFilter = [&](const std::string&, double, double) { return int64_t(++reads); };
  std::vector<int> truncated;
  services.OnTruncateTransactions = [&](int days) { truncated.push_back(days); };
  auto comms = std::make_unique<TFakeComms>();
  TFakeComms* fake = comms.get();
  auto w = std::make_unique<TFMain>(data, 2, std::move(comms), nullptr);
  w->InstallPages(tables, services);
  ASSERT_NE(w->TransactionsPage, nullptr);
  ASSERT_NE(w->MaintenancePage, nullptr);
  // With the port closed nothing is downloaded and nothing is read.
  int before = reads;
  w->RunCommsOp(opDownloadTransactions, false);
  EXPECT_EQ(reads, before);
  // Starting a download reads nothing: the rows come when it has ended.
  fake->Open = true;
  w->RunCommsOp(opDownloadTransactions, false);
  w->RunCommsOp(opDownloadTransactions, true);
  EXPECT_EQ(reads, before);
  // The Download item: the operator's download, then the page read again.
  // The count belongs to the filter, which is off: it stays as it was.
  const QString count = w->TransactionsPage->Txncount->text();
  w->ItemClick(fdTransactions, 0);
  EXPECT_EQ(fake->StartedOperations.back(), opDownloadTransactions);
  EXPECT_EQ(reads, before + 1);
  EXPECT_EQ(w->TransactionsPage->Txncount->text(), count);
  // A download that ends re-reads the page only when it ran silently, the
  // transactions page is the one shown and its automatic refresh is on.
  struct TCase {
    int operation;
    bool silent;
    bool pageShown;
    bool autoRefresh;
    bool reads;
  };
  const TCase cases[] = {
      {opDownloadTransactions, true, true, true, true},
      {opDownloadTransactions, true, true, false, false},
      {opDownloadTransactions, true, false, true, false},
      {opDownloadTransactions, false, true, true, false},
      {opDownloadControllers, true, true, true, false},
      {opReadControllerTime, true, true, true, false},
  };
  for (const TCase& c : cases) {
    w->PageControl1->setCurrentWidget(c.pageShown ? w->tsTransactions : w->tsMaintenance);
    w->TransactionsPage->cbAutoTxnRefresh->setChecked(c.autoRefresh);
    fake->Operation = c.operation;
    const int was = reads;
    fake->Finish(c.silent);
    EXPECT_EQ(reads, was + (c.reads ? 1 : 0))
        << c.operation << " silent " << c.silent << " shown " << c.pageShown << " auto " << c.autoRefresh;
  }
  before = reads;
  w->PageControl1->setCurrentWidget(w->tsMaintenance);
  w->MaintenancePage->edTruncDays->setText("30");
  w->MaintenancePage->sbDeleteTxns->click();
  EXPECT_EQ(truncated, std::vector<int>{30});
  EXPECT_EQ(reads, before + 1);
  // Opening the Transactions folder shows what the table holds now.
  w->Bar->SetActiveFolder(fdTransactions);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsTransactions);
  EXPECT_EQ(reads, before + 2);
  w->SetTerminating();
  w->close();
}

// The transactions page's refresh button and automatic-refresh box: shown
// only while automatic downloads are on, the button usable only while the
// display does not refresh itself, the box's state kept in the settings.
TEST_F(PagesMainWindowTest, TransactionRefreshControlsFollowTheSettings) {
  TReportMemoryRows rows{{{"Datestamp", "Date\\Time"}, {"DescriptionWithoutName", "Event"}}};
  for (int d = 1; d <= 3; ++d)
    rows.AddRow({QDateTime(QDate(2026, 12, d), QTime(12, 0)), QString("Accepted")});
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.TxnRows = &rows;
  int reads = 0;
  services.OnSetTransactionFilter = [&](const std::string&, double, double) {
    ++reads;
    return int64_t(rows.RowCount());
  };
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  struct TCase {
    bool download;
    bool refresh;
  };
  for (const TCase c : {TCase{false, false}, TCase{false, true}, TCase{true, false}, TCase{true, true}}) {
    store.WriteValue(kAutoTxnDownload, TVariant::Boolean(c.download));
    store.WriteValue(kAutoTxnRefresh, TVariant::Boolean(c.refresh));
    auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    w->InstallPages(tables, services);
    ASSERT_NE(w->TransactionsPage, nullptr);
    TTransactionsPage& page = *w->TransactionsPage;
    const std::string at = "download " + std::to_string(c.download) + " refresh " + std::to_string(c.refresh);
    EXPECT_EQ(page.sbRefreshTxnDisplay->isHidden(), !c.download) << at;
    EXPECT_EQ(page.cbAutoTxnRefresh->isHidden(), !c.download) << at;
    EXPECT_EQ(page.cbAutoTxnRefresh->isChecked(), c.refresh) << at;
    EXPECT_EQ(page.sbRefreshTxnDisplay->isEnabled(), !c.refresh) << at;
    w->SetTerminating();
    w->close();
  }

  // Downloads on, refresh off: the operator refreshes by hand.
  store.WriteValue(kAutoTxnDownload, TVariant::Boolean(true));
  store.WriteValue(kAutoTxnRefresh, TVariant::Boolean(false));
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  TTransactionsPage& page = *w->TransactionsPage;
  w->Bar->SetActiveFolder(fdTransactions);
  EXPECT_EQ(w->TXNView->CurrentRow(), 2);  // the newest transaction
  w->TXNView->SetCurrentRow(0);
  const int before = reads;
  page.sbRefreshTxnDisplay->click();
  EXPECT_EQ(reads, before + 1);
  EXPECT_EQ(w->TXNView->CurrentRow(), 2);
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-transactions-refresh.png"));
  // The box stores its state and takes the button's place.
  page.cbAutoTxnRefresh->click();
  EXPECT_TRUE(store.ReadValue(kAutoTxnRefresh, TVariant::Boolean(false)).AsBoolean());
  EXPECT_FALSE(page.sbRefreshTxnDisplay->isEnabled());
  page.cbAutoTxnRefresh->click();
  EXPECT_FALSE(store.ReadValue(kAutoTxnRefresh, TVariant::Boolean(true)).AsBoolean());
  EXPECT_TRUE(page.sbRefreshTxnDisplay->isEnabled());
  // Switching automatic downloads off on the settings page hides both.
  ASSERT_NE(w->ProgramSettingsPage, nullptr);
  ASSERT_TRUE(w->ProgramSettingsPage->cbAutoTxnDownload->isChecked());
  w->ProgramSettingsPage->cbAutoTxnDownload->click();
  EXPECT_TRUE(page.sbRefreshTxnDisplay->isHidden());
  EXPECT_TRUE(page.cbAutoTxnRefresh->isHidden());
  w->ProgramSettingsPage->cbAutoTxnDownload->click();
  EXPECT_FALSE(page.cbAutoTxnRefresh->isHidden());
  w->SetTerminating();
  w->close();
}

// Showing the holders page puts the first holder whose first name begins
// with "a" forward, through the navigation bar as the operator gets there.
TEST_F(PagesMainWindowTest, ShowingTheHoldersPageGoesToTheFirstNameBeginningWithA) {
  TZEFTARTable* holders = Table(kTableHolders);
  for (auto [key, first] : {std::pair{0, "Zed"}, {1, "Bob"}, {2, "amy"}, {3, "Abe"}}) {
    holders->Append();
    holders->FieldByName(kColKey)->SetAsInteger(key);
    holders->FieldByName(kColFirstName)->SetAsString(first);
    holders->FieldByName(kColLastName)->SetAsString("Lee");
    holders->FieldByName(kColActive)->SetAsBoolean(true);
    holders->FieldByName(kColDelete)->SetAsBoolean(false);
    holders->Post();
  }
  holders->First();
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Holders = holders;
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->HoldersPage, nullptr);
  w->Bar->SetActiveFolder(fdCardHolders);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsHolders);
  EXPECT_EQ(w->HoldersPage->CurrentKey(), std::optional<int>(2));
  EXPECT_EQ(holders->FieldByName(kColKey)->AsInteger(), 2);
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-holders-first-a.png"));
  w->SetTerminating();
  w->close();
}

// The rights of the Card Holders items hold for the page's own buttons: an
// Operator's "Add" shows the access message and adds nothing.
TEST_F(PagesMainWindowTest, HolderButtonsKeepTheFolderItemsRights) {
  TZEFTARTable* holders = Table(kTableHolders);
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Holders = holders;
  for (int level : {kAccessLevelOperator, kAccessLevelManager}) {
    auto w = std::make_unique<TFMain>(data, level, std::make_unique<TFakeComms>(), nullptr);
    w->InstallPages(tables, services);
    ASSERT_NE(w->HoldersPage, nullptr);
    int editors = 0;
    w->HoldersPage->RunEditor = [&](TFAddEditHolder&) {
      ++editors;
      return int(mrCancel);
    };
    QPushButton* add = nullptr;
    for (QPushButton* b : w->HoldersPage->findChildren<QPushButton*>())
      if (b->text().remove(QLatin1Char('&')) == "Add") add = b;
    ASSERT_NE(add, nullptr);
    messages.clear();
    add->click();
    const bool refused = level < kAccessLevelManager;
    EXPECT_EQ(Constants(), refused ? std::vector<std::string>{"sAccessNotAllowedToFeature"} : std::vector<std::string>{})
        << level;
    EXPECT_EQ(editors, refused ? 0 : 1) << level;
    EXPECT_EQ(holders->RecordCount(), 0);
    w->SetTerminating();
    w->close();
  }
}

// The users page counts the accounts whenever it is shown, also when the
// first-time panel's link brings the operator there.
TEST_F(PagesMainWindowTest, UsersPageCountsWhenReachedByTheLink) {
  TZEFTARTable* users = Table(kTableUsers);
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Users = users;
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->UsersPage, nullptr);
  const int64_t before = users->RecordCount();
  users->Append();
  users->FieldByName(kColUsername)->SetAsString("Clerk");
  users->FieldByName(kColAccessLevel)->SetAsInteger(0);
  users->Post();
  auto* link = w->findChild<QPushButton*>("Label89");
  ASSERT_NE(link, nullptr);
  link->click();
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsUsers);
  EXPECT_EQ(w->UsersPage->lUserTotal->text(), QString("Contains %1 record(s)").arg(before + 1));
  w->SetTerminating();
  w->close();
}

// The group lists page's link goes to the group settings page, which shows
// what is stored however it is reached.
TEST_F(PagesMainWindowTest, GroupListsLinkOpensTheGroupSettings) {
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  store.WriteValue(UseGroupName(2), TVariant::Boolean(true));
  store.WriteValue(GroupDescriptionName(2), TVariant::String("Shift"));
  TSitePageTables tables;
  TFakeSitePageServices services;
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = Table(GroupTableName(n));
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->GroupListsPage, nullptr);
  ASSERT_NE(w->GroupSettingsPage, nullptr);
  w->Bar->SetActiveFolder(fdGroups);
  ASSERT_EQ(w->PageControl1->currentWidget(), w->tsGroupLists);
  EXPECT_EQ(w->GroupListsPage->Label54->text(), "Administration|Group\\UDF Settings");
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-group-lists.png"));
  w->GroupListsPage->Label54->click();
  EXPECT_EQ(w->Bar->ActiveFolder(), fdAdministration);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsGroups);
  EXPECT_TRUE(w->GroupSettingsPage->UseGroup[1]->isChecked());
  EXPECT_EQ(w->GroupSettingsPage->GroupName[1]->text(), "Shift");
  EXPECT_TRUE(w->GroupSettingsPage->GroupName[1]->isEnabled());
  EXPECT_FALSE(w->GroupSettingsPage->GroupName[0]->isEnabled());
  w->SetTerminating();
  w->close();
}

TEST_F(PagesMainWindowTest, ReportViewLayoutsAreKeptInTheViewStore) {
  TReportMemoryRows rows{{{"Datestamp", "Date\\Time"}, {"Owner", "Holder"}, {"Description", "Event"}}};
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.TxnRows = &rows;
  auto open = [&] {
    auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
    w->InstallPages(tables, services);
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

// The program's wiring: the pages over the data module's own tables, and the
// maintenance page's restore tree driving "Restore now". The tables close
// and open under the pages (a backup, a restore) and the pages go on with
// the same objects.
TEST_F(PagesMainWindowTest, RestoreTreeDrivesRestoreNowOnTheSite) {
  TDataModule site(Home());
  site.OpenDatabase();
  site.AskBackupFirst = [] { return false; };
  TTxnReportRows txnRows(site.Transactions(), site.Table(kTableControllers));
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Holders = site.Table(kTableHolders);
  tables.Controllers = site.Table(kTableControllers);
  tables.AccessP = site.Table(kTableAccessP);
  tables.Holidays = site.Table(kTableHolidays);
  tables.Users = site.Table(kTableUsers);
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = site.Table(GroupTableName(n));
  tables.TxnRows = &txnRows;
  services.OnSetTransactionFilter = [&](const std::string& where, double start, double end) {
    site.SetTransactionFilter(where, start, end);
    txnRows.Reload();
    return static_cast<int64_t>(txnRows.RowCount());
  };
  std::vector<std::string> restored;
  services.OnRestoreDatabase = [&](const std::string& path, std::string& error) {
    restored.push_back(path);
    return RunCollectingErrors(site, error, [&] { return site.RestoreDatabase(path); });
  };
  auto addHolder = [&](int key, const char* last) {
    TZEFTARTable* h = site.Table(kTableHolders);
    h->Append();
    h->FieldByName(kColKey)->SetAsInteger(key);
    h->FieldByName(kColLastName)->SetAsString(last);
    h->Post();
  };
  // A folder name beyond ASCII: paths reach the file system as they are.
  const std::filesystem::path backups = work.path() / "Sauvegardes \xC3\xA9t\xC3\xA9";
  std::filesystem::create_directories(backups / "old.ZRKDB");
  std::ofstream(backups / "DATA - 1405 03 Mar 2009.ZRKBIN") << "image";
  std::ofstream(backups / "notes.txt") << "x";

  auto comms = std::make_unique<TFakeComms>();
  TFakeComms* fake = comms.get();
  fake->Open = true;
  auto w = std::make_unique<TFMain>(site, 2, std::move(comms), nullptr);
  w->resize(1100, 700);
  w->show();
  w->Toolbox().WriteValue(kDefaultBackupFolder, TVariant::String(backups.string()));
  w->InstallPages(tables, services);
  TMaintenancePage* page = w->MaintenancePage;
  ASSERT_NE(page, nullptr);

  addHolder(1, "Izo");
  const std::string archive = (backups / "site.ZRKDB").string();
  ASSERT_TRUE(site.BackupDatabase(archive));
  addHolder(2, "Later");
  w->TablesReopened();

  w->ItemClick(fdAdministration, 4);  // shows the page: the tree is rooted at the folder
  ASSERT_EQ(w->PageControl1->currentWidget(), w->tsMaintenance);
  EXPECT_EQ(page->edDefaultdir->text().toStdString(), backups.string());
  EXPECT_FALSE(page->btnRestoreNow->isEnabled());  // nothing chosen yet
  page->RadioButton2->setChecked(true);
  EXPECT_EQ(page->BackupControl->currentWidget(), page->tsRestore);

  auto item = [&](const std::string& text) -> QTreeWidgetItem* {
    const auto found = page->RestoreTreeView->findItems(QString::fromStdString(text), Qt::MatchRecursive | Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
  };
  ASSERT_EQ(page->RestoreTreeView->topLevelItemCount(), 1);
  struct TChoice {
    QTreeWidgetItem* entry;
    bool usable;
    const char* kind;
  };
  const TChoice choices[] = {
      {page->RestoreTreeView->topLevelItem(0), false, ""},  // the folder itself
      {item("old.ZRKDB"), false, ""},                       // a folder named like a backup
      {item("site.ZRKDB"), true, "Database Backup"},
      {item("DATA - 1405 03 Mar 2009.ZRKBIN"), true, "Binary Memory Dump"},
  };
  for (const TChoice& c : choices) {
    ASSERT_NE(c.entry, nullptr);
    SCOPED_TRACE(c.entry->text(0).toStdString());
    page->RestoreTreeView->setCurrentItem(c.entry);
    EXPECT_EQ(page->btnRestoreNow->isEnabled(), c.usable);
    EXPECT_EQ(page->lblFileType->text().toStdString(), c.kind);
    EXPECT_EQ(page->pNoneSelected->isVisibleTo(page), !c.usable);
  }
  EXPECT_EQ(item("notes.txt"), nullptr);  // not a file the tree offers
  page->ShowFileDetails(QString::fromStdString((backups / "notes.txt").string()));
  EXPECT_FALSE(page->btnRestoreNow->isEnabled());

  // A folder chosen: the button cannot be pressed and nothing is restored.
  page->RestoreTreeView->setCurrentItem(item("old.ZRKDB"));
  page->btnRestoreNow->click();
  page->RestoreNow();
  EXPECT_TRUE(restored.empty());
  EXPECT_TRUE(messages.empty());

  // A memory image goes to its controller through the communications.
  page->RestoreTreeView->setCurrentItem(item("DATA - 1405 03 Mar 2009.ZRKBIN"));
  page->btnRestoreNow->click();
  EXPECT_EQ(fake->StartedOperations, std::vector<int>{opUploadMemory});
  EXPECT_EQ(fake->MemoryImageFile, (backups / "DATA - 1405 03 Mar 2009.ZRKBIN").string());
  EXPECT_TRUE(restored.empty());

  // A database backup asks first; No leaves the site as it is.
  page->RestoreTreeView->setCurrentItem(item("site.ZRKDB"));
  answers = {mrNo};
  page->btnRestoreNow->click();
  ASSERT_EQ(Constants(), std::vector<std::string>{"sConfirmRestoreDatabase"});
  EXPECT_EQ(messages[0].type, TMsgDlgType::mtWarning);
  EXPECT_TRUE(restored.empty());
  EXPECT_EQ(site.Table(kTableHolders)->RecordCount(), 2);

  // Yes restores the archive into the tables the pages hold.
  messages.clear();
  answers = {mrYes};
  page->btnRestoreNow->click();
  EXPECT_EQ(restored, std::vector<std::string>{archive});
  // The restore ends saying what it did.
  EXPECT_EQ(Constants(), (std::vector<std::string>{"sConfirmRestoreDatabase", "sDatabaseRestored"}));
  EXPECT_NE(messages.back().text.find(archive), std::string::npos);
  ASSERT_EQ(site.Table(kTableHolders), tables.Holders);
  EXPECT_EQ(tables.Holders->RecordCount(), 1);
  EXPECT_EQ(w->HoldersPage->HolderView->GroupingModel().rowCount(), 1);
  // The controllers grid keeps its columns after its table was reopened.
  TControllersPage* controllers = w->ControllersPage;
  EXPECT_EQ(controllers->Model()->rowCount(), 16);
  int shown = 0;
  for (int c = 0; c < controllers->Model()->columnCount(); ++c)
    if (!controllers->dbgControllers->isColumnHidden(c)) ++shown;
  EXPECT_EQ(shown, 17);
  // The tree was filled again and nothing is chosen: the button waits.
  EXPECT_FALSE(page->btnRestoreNow->isEnabled());

  // A backup removed after it was chosen is reported, not handed on.
  page->RestoreTreeView->setCurrentItem(item("site.ZRKDB"));
  std::filesystem::remove(archive);
  messages.clear();
  page->btnRestoreNow->click();
  EXPECT_EQ(restored.size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("does not exist"), std::string::npos);

  page->RestoreTreeView->setCurrentItem(item("DATA - 1405 03 Mar 2009.ZRKBIN"));
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-maintenance-restore.png"));
  w->SetTerminating();
  w->close();
  w.reset();
}

// The folder items that act on the pages: the holder actions, the grouping
// menu, the exports with their save dialog, the access-parameter page.
TEST_F(PagesMainWindowTest, FolderItemsRunThePageActions) {
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Holders = Table(kTableHolders);
  tables.Controllers = Table(kTableControllers);
  tables.AccessP = Table(kTableAccessP);
  tables.Users = Table(kTableUsers);
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = Table(GroupTableName(n));
  TReportMemoryRows txnRows{{{"Datestamp", "Date\\Time"}, {"DescriptionWithoutName", "Event"}}};
  tables.TxnRows = &txnRows;
  services.OnSetTransactionFilter = [](const std::string&, double, double) { return int64_t(0); };
  std::vector<std::string> exported;
  services.OnExportHolders = [&](const std::string& file, const std::string& caption, const std::string& company) {
    exported.push_back("holders " + file + " " + caption);
  };
  services.OnExportTransactions = [&](const std::string& file, const std::string&, const std::string&) {
    if (file.find("full") != std::string::npos) throw ESiteDataError("The disk is full");
    exported.push_back("transactions " + file);
  };
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->HoldersPage, nullptr);
  ASSERT_NE(w->AccessParametersPage, nullptr);

  // Add: a new holder in the first free slot, posted when the editor says OK.
  int editorRuns = 0;
  w->HoldersPage->RunEditor = [&](TFAddEditHolder&) {
    ++editorRuns;
    return int(mrOk);
  };
  w->ItemClick(fdCardHolders, 0);
  EXPECT_EQ(editorRuns, 1);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsHolders);
  EXPECT_EQ(tables.Holders->RecordCount(), 1);
  // Set Clone Master with no row chosen in the view says so.
  messages.clear();
  w->ItemClick(fdCardHolders, 2);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sSetCloneMaster"});

  // Grouping: the menu offers "(No grouping)" and the groups in use.
  w->ItemClick(fdCardHolders, 5);
  ASSERT_NE(w->HolderGroups, nullptr);
  const QList<QAction*> entries = w->HolderGroups->actions();
  ASSERT_EQ(entries.size(), static_cast<qsizetype>(w->HoldersPage->GroupingEntries().size()));
  EXPECT_TRUE(entries[0]->text().startsWith("("));
  EXPECT_TRUE(entries[0]->isChecked());
  w->HolderGroups->hide();

  // Exports: the title and file the dialog proposes; a cancelled dialog
  // exports nothing; a failure is shown.
  std::vector<std::pair<QString, QString>> asked;
  QString answer = "/srv/out/Holders.CSV";
  w->AskExportFile = [&](const QString& title, const QString& file) {
    asked.emplace_back(title, file);
    return answer;
  };
  w->ItemClick(fdCardHolders, 7);
  answer = "/srv/out/Transactions.CSV";
  w->ItemClick(fdTransactions, 6);
  answer.clear();
  w->ItemClick(fdTransactions, 6);
  answer = "/srv/full/Transactions.CSV";
  messages.clear();
  w->ItemClick(fdTransactions, 6);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (std::pair<QString, QString>{"Export Holders to...", "Holders.CSV"}));
  EXPECT_EQ(asked[1], (std::pair<QString, QString>{"Export Transactions to...", "Transactions.CSV"}));
  EXPECT_EQ(exported, (std::vector<std::string>{"holders /srv/out/Holders.CSV " + w->windowTitle().toStdString(),
                                                "transactions /srv/out/Transactions.CSV"}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "The disk is full");

  // The access-parameter page in its place, with the page's indicators run.
  w->ItemClick(fdConfiguration, 3);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsAccessParameters);
  EXPECT_TRUE(w->AccessParametersPage->isVisible());
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/pages-main-access-parameters.png"));
  w->SetTerminating();
  w->close();
}

// The settings pages reach the running window: the automatic download and
// its rate, the company name (kept as typed, beyond ASCII too), and the
// group names, which the holders page takes when the group page is left.
TEST_F(PagesMainWindowTest, SettingsPagesReachTheRunningWindow) {
  TSitePageTables tables;
  TFakeSitePageServices services;
  tables.Holders = Table(kTableHolders);
  for (int n = 1; n <= kGroupCount; ++n) tables.Groups[n - 1] = Table(GroupTableName(n));
  auto w = std::make_unique<TFMain>(data, 2, std::make_unique<TFakeComms>(), nullptr);
  w->resize(1100, 700);
  w->show();
  w->InstallPages(tables, services);
  ASSERT_NE(w->ProgramSettingsPage, nullptr);
  ASSERT_NE(w->HoldersPage, nullptr);

  w->ItemClick(fdAdministration, 2);
  const bool before = w->AutoTxnDownload();
  w->ProgramSettingsPage->cbAutoTxnDownload->click();
  EXPECT_EQ(w->AutoTxnDownload(), !before);
  EXPECT_EQ(w->Toolbox().ReadValue(kAutoTxnDownload, TVariant::Boolean(before)).AsBoolean(), !before);
  w->ProgramSettingsPage->seTxnDownloadRate->setValue(15);
  EXPECT_EQ(w->TxnDownloadRate(), 15);
  // Typed as an input method would: the text and the edit signal.
  const QString company = QString::fromUtf8("Soci\xC3\xA9t\xC3\xA9 M\xC3\xBCller");
  w->ProgramSettingsPage->edCompanyName->setText(company);
  emit w->ProgramSettingsPage->edCompanyName->textEdited(company);
  EXPECT_EQ(w->CompanyName(), QString::fromUtf8("Soci\xC3\xA9t\xC3\xA9 M\xC3\xBCller"));
  EXPECT_EQ(w->Toolbox().ReadValue(kCompanyName, TVariant::String("")).AsString(), "Soci\xC3\xA9t\xC3\xA9 M\xC3\xBCller");

  // Group 2 put in use and named on the group page; leaving the page gives
  // the holders page its grouping entry.
  EXPECT_EQ(w->HoldersPage->GroupingEntries().size(), 1u);
  w->ItemClick(fdAdministration, 3);
  ASSERT_EQ(w->PageControl1->currentWidget(), w->tsGroups);
  w->GroupSettingsPage->UseGroup[1]->click();
  QTest::keyClicks(w->GroupSettingsPage->GroupName[1], "Sites");
  EXPECT_EQ(w->HoldersPage->GroupingEntries().size(), 1u);  // not before the page is left
  w->ItemClick(fdAdministration, 2);
  const std::vector<TGroupingEntry> entries = w->HoldersPage->GroupingEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Caption, "Sites");
  EXPECT_EQ(entries[1].Group, 2);
  w->SetTerminating();
  w->close();
}

// The date and time page's send button: every active controller's date and
// time pending, then operation 6 with what the page shows as its source.
TEST_F(PagesMainWindowTest, DateTimePageSendsItsValues) {
  TSitePageTables tables;
  TFakeSitePageServices services;
  int marks = 0;
  bool markFails = false;
  services.OnMarkDateTimeRequired = [&] {
    if (markFails) throw ESiteDataError("The database is not open");
    ++marks;
  };
  auto comms = std::make_unique<TFakeComms>();
  TFakeComms* fake = comms.get();
  fake->Open = true;
  struct TFixedClock {
    explicit TFixedClock(double at) { SetTestDateTime(at); }
    ~TFixedClock() { SetTestDateTime(std::nullopt); }
  } clock(static_cast<double>(QDate(1899, 12, 30).daysTo(QDate(2009, 3, 4))) + 0.5);
  auto w = std::make_unique<TFMain>(data, 2, std::move(comms), nullptr);
  // Until the page is in place the source is the computer's clock.
  EXPECT_EQ(w->DateTimeToSend().CurrentTime, "12:00:00");
  EXPECT_EQ(w->DateTimeToSend().CurrentDate, (TSendDate{2009, 3, 4}));
  w->InstallPages(tables, services);
  ASSERT_NE(w->DateTimePage, nullptr);
  ASSERT_TRUE(fake->DateTimeSource);
  TDateTimePage* page = w->DateTimePage;
  page->rgTimeDateSource->button(2)->click();  // manual
  page->dtpCurrentDate->setDate(QDate(2009, 3, 3));
  page->edCurrentTime->setText("23:10:05");
  page->dtpSummerStartDate->setDate(QDate(2009, 3, 29));
  page->dtpWinterStartDate->setDate(QDate(2009, 10, 25));
  page->cbApplyDaylightSaving->setChecked(true);
  page->sbSendDateTime->click();
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(fake->StartedOperations, std::vector<int>{opUploadDateTime});
  const TDateTimeToSend sent = fake->DateTimeSource();
  EXPECT_EQ(sent.CurrentDate, (TSendDate{2009, 3, 3}));
  EXPECT_EQ(sent.CurrentTime, "23:10:05");
  EXPECT_EQ(sent.SummerStart, (TSendDate{2009, 3, 29}));
  EXPECT_EQ(sent.WinterStart, (TSendDate{2009, 10, 25}));
  EXPECT_TRUE(sent.ApplyDaylightSaving);
  EXPECT_EQ(sent.Today, (TSendDate{2009, 3, 4}));
  // Flags that cannot be set: said, and nothing is sent.
  markFails = true;
  messages.clear();
  page->sbSendDateTime->click();
  EXPECT_EQ(fake->StartedOperations.size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "The database is not open");
  w->SetTerminating();
  w->close();
}

}  // namespace
