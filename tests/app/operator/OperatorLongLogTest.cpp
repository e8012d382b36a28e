// A transaction log of many rows, as a site gathers over months, on the
// transactions page of the program: a click on a column header that sorts
// the whole log shows its progress and Esc stops it, leaving the rows in
// date order; within a quick range of a day the same click sorts at once;
// the list by holder over the whole log goes to its end with progress.
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/data/Schema.h"
#include "app/pages/TransactionsPage.h"
#include "app/shell/Progress.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

// The clock stands still on Wednesday 16 December 2026, 10:00.
class TStillClock {
 public:
  TStillClock() { SetTestDateTime(EncodeDateValue(2026, 12, 16) + 10.0 / 24); }
  ~TStillClock() { SetTestDateTime(std::nullopt); }
};

// Enough rows for a sort of all of them to be followed, and more.
constexpr int kRows = TReportGroupingModel::kProgressRows * 2;
constexpr int kHolders = 37;
// Rows of the last day (today): few, sorted without a progress window.
constexpr int kToday = 40;

class OperatorLongLog : public OperatorFixture {
 protected:
  // The log as downloads left it: every row an accepted card of one of the
  // holders, one every ten minutes up to this morning.
  void ArrangeLongLog() {
    TComponent owner(nullptr);
    auto* txns = new TZEFTARTable(&owner);
    txns->SetDatabaseName(kSiteDatabaseName);
    txns->SetTableName(kTableTXNs);
    txns->Open();
    const double firstToday = EncodeDateValue(2026, 12, 16);
    for (int i = 0; i < kRows; ++i) {
      // The last kToday rows fall on today from midnight, ten minutes apart.
      const double stamp = firstToday + (i - (kRows - kToday)) * 10.0 / (24 * 60);
      const int holder = (i * 11) % kHolders;
      txns->Append();
      txns->FieldByName(kColDatestamp)->SetAsDateTime(std::round(stamp * 86400.0) / 86400.0);
      txns->FieldByName(kColTxnCode)->SetAsInteger(0);
      txns->FieldByName(kColSystem)->SetAsBoolean(false);
      txns->FieldByName(kColAlarm)->SetAsBoolean(false);
      txns->FieldByName(kColDeviceID)->SetAsInteger(0);
      txns->FieldByName(kColReader)->SetAsString("A");
      txns->FieldByName(kColCardNumber)->SetAsInteger(5000 + holder);
      txns->FieldByName(kColFirstName)->SetAsString("Holder");
      txns->FieldByName(kColLastName)->SetAsString(QString("Name%1").arg(holder, 2, 10, QChar('0')).toStdString());
      txns->Post();
    }
    txns->Close();
  }

  // A click on the header of the view's column with that caption.
  static void ClickHeader(TReportView* view, const QString& caption) {
    QHeaderView* h = view->header();
    for (int c = 0; c < h->count(); ++c) {
      if (view->model()->headerData(c, Qt::Horizontal).toString() != caption) continue;
      const int x = h->sectionViewportPosition(c) + h->sectionSize(c) / 2;
      QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
      return;
    }
    ADD_FAILURE() << "no column " << caption.toStdString();
  }
  // The texts of a column from the top of the view, rows only.
  static QStringList Column(TReportView* view, const QString& caption, int rows) {
    int column = -1;
    for (int c = 0; c < view->model()->columnCount(); ++c)
      if (view->model()->headerData(c, Qt::Horizontal).toString() == caption) column = c;
    QStringList texts;
    for (int r = 0; r < rows && r < view->model()->rowCount(); ++r)
      texts << view->model()->index(r, column).data().toString();
    return texts;
  }
};

TEST_F(OperatorLongLog, ASortOfTheWholeLogShowsProgressAndEscStopsIt) {
  TStillClock still;
  TFMain& main = StartNewSite();
  ArrangeLongLog();
  ClickFolder("Transactions");
  ClickItem("Transactions", "No Grouping");
  TTransactionsPage& page = *main.TransactionsPage;
  TReportView* view = page.TXNView;
  Settle(view);
  ASSERT_EQ(view->model()->rowCount(), kRows);
  const QStringList dateOrder = Column(view, "Date\\Time", 3);

  // The whole log by last name: the progress window counts the rows read,
  // and Esc there stops the sort. The view is usable again at once, in
  // date order, without a sort arrow.
  QString during;
  Do("sort by last name", [&] { ClickHeader(view, "Last Name"); });
  ThenModal<TFProcessing>("sorting", [&](TFProcessing& w) {
    during = w.StatusLabel->text();
    SavePng(&w, "long-log-sorting");
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  ASSERT_TRUE(RunScript());
  EXPECT_TRUE(WaitFor([&] { return !main.FProcessing || main.FProcessing->isHidden(); }, 30000));
  Settle(view);
  EXPECT_TRUE(during.startsWith("Sorting: ") && during.endsWith(QString(" of %1 rows").arg(QLocale().toString(kRows))))
      << during.toStdString();
  EXPECT_EQ(view->header()->sortIndicatorSection(), -1);
  EXPECT_EQ(Column(view, "Date\\Time", 3), dateOrder);
  EXPECT_EQ(view->model()->rowCount(), kRows);
  SavePng(&main, "long-log-sort-stopped");

  // The same by a click on the window's Cancel button, sorting by card.
  // The window is the one Esc closed, so the fixture's modal steps (which
  // take each dialog once) don't see it again: a timer clicks instead.
  bool clicked = false;
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    if (clicked || !main.FProcessing || !main.FProcessing->isVisible()) return;
    clicked = true;
    QTest::mouseClick(main.FProcessing->CancelButton, Qt::LeftButton);
  });
  press.start(5);
  ClickHeader(view, "Card Number");
  press.stop();
  Settle(view);
  EXPECT_TRUE(clicked) << "no progress window";
  EXPECT_TRUE(!main.FProcessing || main.FProcessing->isHidden());
  EXPECT_EQ(view->header()->sortIndicatorSection(), -1);
  EXPECT_EQ(Column(view, "Date\\Time", 3), dateOrder);

  // Today's rows only: the same click sorts them at once, with no window.
  ClickItem("Transactions", "Not Filtered");
  Choose(page.cbQuickrange, "Today");
  Settle(view);
  EXPECT_EQ(page.Txncount->text().toStdString(), std::to_string(kToday) + " transaction(s) in range");
  ClickHeader(view, "Last Name");
  Settle(view);
  EXPECT_TRUE(!main.FProcessing || main.FProcessing->isHidden());
  const QStringList names = Column(view, "Last Name", kToday);
  ASSERT_EQ(names.size(), kToday);
  QStringList sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  EXPECT_NE(view->header()->sortIndicatorSection(), -1);
  SavePng(&main, "long-log-today-by-name");

  // The whole log listed by holder: the window follows the reading to the
  // end and goes; every holder is a group.
  ClickItem("Transactions", "Filtering");
  Settle(view);
  int reports = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (main.FProcessing && main.FProcessing->isVisible()) ++reports;
  });
  watch.start(5);
  ClickItem("Transactions", "List by Holder");
  watch.stop();
  Settle(view);
  EXPECT_TRUE(!main.FProcessing || main.FProcessing->isHidden());
  EXPECT_GT(reports, 0) << "no progress shown";
  ASSERT_EQ(view->ActiveView(), "GroupOwner");
  EXPECT_EQ(view->model()->rowCount(), kHolders);
  std::set<QString> groups;
  for (int g = 0; g < view->model()->rowCount(); ++g) groups.insert(view->model()->index(g, 0).data().toString());
  EXPECT_EQ(groups.size(), size_t(kHolders));
  EXPECT_TRUE(view->model()->index(0, 0).data().toString().startsWith("Holder: Holder Name00 ("))
      << view->model()->index(0, 0).data().toString().toStdString();
  SavePng(&main, "long-log-by-holder");
}

}  // namespace
