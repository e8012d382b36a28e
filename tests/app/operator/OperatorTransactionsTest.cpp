// The transactions page as an operator uses it in the program, in a window
// 800 pixels wide: the filter switched on from the navigation bar, each
// quick range picked from its box with the keyboard, the view's menu opened
// with the mouse and used with the keyboard and the mouse.
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>

#include "app/data/Schema.h"
#include "app/pages/TransactionsPage.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/gui/ReportView.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

// The clock stands still on Wednesday 16 December 2026, 10:00, for the
// scenario and goes on after it.
class TFixedToday {
 public:
  TFixedToday() { SetTestDateTime(EncodeDateValue(2026, 12, 16) + 10.0 / 24); }
  ~TFixedToday() { SetTestDateTime(std::nullopt); }
};

struct TLogRow {
  int Month, Day, Hour;
  int Code;
  bool System, Alarm;
  const char *First, *Last;
};
// One row in each quick range that the one before does not hold.
const TLogRow kLog[] = {
    {12, 16, 8, 0, false, false, "Ada", "Lovelace"},      // today
    {12, 15, 9, 4, false, false, "Grace", "Hopper"},      // yesterday, denied
    {12, 14, 7, 20, true, false, "", ""},                 // Monday of this week
    {12, 9, 10, 0, false, false, "Alan", "Turing"},       // last week
    {11, 20, 12, 32, false, true, "", ""},                // last month
};

class OperatorTransactions : public OperatorFixture {
 protected:
  // The log as downloads left it (the download itself is the
  // communications scenarios' story).
  void ArrangeLog() {
    TComponent owner(nullptr);
    auto* txns = new TZEFTARTable(&owner);
    txns->SetDatabaseName(kSiteDatabaseName);
    txns->SetTableName(kTableTXNs);
    txns->Open();
    for (const TLogRow& r : kLog) {
      txns->Append();
      txns->FieldByName(kColDatestamp)->SetAsDateTime(EncodeDateValue(2026, r.Month, r.Day) + r.Hour / 24.0);
      txns->FieldByName(kColTxnCode)->SetAsInteger(r.Code);
      txns->FieldByName(kColSystem)->SetAsBoolean(r.System);
      txns->FieldByName(kColAlarm)->SetAsBoolean(r.Alarm);
      txns->FieldByName(kColDeviceID)->SetAsInteger(0);
      txns->FieldByName(kColReader)->SetAsString(r.System ? "" : "A");
      if (*r.First) {
        txns->FieldByName(kColCardNumber)->SetAsInteger(1000 + r.Day);
        txns->FieldByName(kColFirstName)->SetAsString(r.First);
        txns->FieldByName(kColLastName)->SetAsString(r.Last);
      }
      txns->Post();
    }
    txns->Close();
  }

  // The rows' texts (groups unfolded), each row's cells joined by '|'.
  static QStringList Rows(TReportView* view) {
    QStringList rows;
    QAbstractItemModel* m = view->model();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex first = m->index(r, 0, parent);
        if (m->rowCount(first) > 0) {
          walk(first);
          continue;
        }
        QStringList cells;
        for (int c = 0; c < m->columnCount(parent); ++c) cells << m->index(r, c, parent).data().toString();
        rows << cells.join('|');
      }
    };
    walk({});
    return rows;
  }

  // The right button on the middle of the rows, as the window system
  // reports it: the view's menu comes up.
  static QMenu* OpenViewMenu(TFMain& main, TReportView* view) {
    Settle(view);
    const QPoint at = view->viewport()->rect().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &click);
    if (!WaitFor([&] { return main.pumView->isVisible(); }, 5000)) return nullptr;
    return main.pumView;
  }
  static QAction* Action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
      if (a->text().remove('&') == text) return a;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
  }

  // Every control of the filter panel shows its whole text, and every
  // column of the view lies within it, left of the scroll bar.
  static void ExpectNothingCutOff(TTransactionsPage& page, const std::string& when) {
    for (QWidget* w : std::initializer_list<QWidget*>{page.cbQuickrange, page.cbDateRangeType, page.edStartDate,
                                                     page.edStartTime, page.edEndDate, page.edEndTime,
                                                     page.Label69, page.sbRefilterTxns, page.Txncount}) {
      if (w->isVisible()) {
        EXPECT_GE(w->width(), w->minimumSizeHint().width())
            << when << ": " << w->metaObject()->className() << " " << w->objectName().toStdString()
            << " is cut to " << w->width() << " pixels";
      }
    }
    TReportView* view = page.TXNView;
    QHeaderView* h = view->header();
    for (int c = 0; c < h->count(); ++c)
      EXPECT_LE(h->sectionViewportPosition(c) + h->sectionSize(c), view->viewport()->width())
          << when << ": column " << h->model()->headerData(c, Qt::Horizontal).toString().toStdString()
          << " is cut off";
  }
};

TEST_F(OperatorTransactions, QuickRangesAndTheViewMenuAt800Pixels) {
  TFixedToday today;
  TFMain& main = StartNewSite();
  ArrangeLog();
  main.resize(800, 600);
  Settle(&main);
  ClickFolder("Transactions");
  ClickItem("Transactions", "No Grouping");
  ASSERT_EQ(main.PageControl1->currentWidget(), main.tsTransactions);
  TTransactionsPage& page = *main.TransactionsPage;
  TReportView* view = page.TXNView;
  Settle(view);
  // Unfiltered, the whole log, the newest last and current.
  QStringList rows = Rows(view);
  ASSERT_EQ(rows.size(), 5) << rows.join("\n").toStdString();
  EXPECT_TRUE(rows.last().startsWith("16/12/2026 08:00:00|Accepted|Ada|Lovelace")) << rows.last().toStdString();
  EXPECT_EQ(view->CurrentRow(), 4);
  ExpectNothingCutOff(page, "unfiltered");

  // The filter switch: the panel shows, with today's range applied.
  ClickItem("Transactions", "Not Filtered");
  ASSERT_TRUE(page.pTXNFilter->isVisible());
  Settle(page.pTXNFilter);
  EXPECT_EQ(page.Txncount->text(), "1 transaction(s) in range");
  ExpectNothingCutOff(page, "filtering");
  SavePng(&main, "transactions-filtering");

  // Each quick range picked with the keyboard (each key applies the entry
  // it lands on); the count and the rows follow.
  struct TCase {
    const char* range;
    int count;
    const char* start;  // the first row's stamp, empty for none
  } cases[] = {
      {"Last month", 1, "20/11/2026 12:00:00"}, {"This month", 4, "09/12/2026 10:00:00"},
      {"Last week", 1, "09/12/2026 10:00:00"},  {"This week", 3, "14/12/2026 07:00:00"},
      {"Yesterday", 1, "15/12/2026 09:00:00"},  {"Today", 1, "16/12/2026 08:00:00"},
  };
  for (const TCase& c : cases) {
    Choose(page.cbQuickrange, c.range);
    QApplication::processEvents();
    EXPECT_EQ(page.Txncount->text().toStdString(), std::to_string(c.count) + " transaction(s) in range") << c.range;
    rows = Rows(view);
    ASSERT_EQ(rows.size(), c.count) << c.range << ":\n" << rows.join("\n").toStdString();
    EXPECT_TRUE(rows.first().startsWith(c.start)) << c.range << ": " << rows.first().toStdString();
  }
  Choose(page.cbQuickrange, "This week");
  ASSERT_EQ(Rows(view).size(), 3);
  ExpectNothingCutOff(page, "this week");
  // The denied event reads as such; the system event names its controller.
  rows = Rows(view);
  EXPECT_TRUE(rows.contains("15/12/2026 09:00:00|Denied|Grace|Hopper|1015|Door 0A")) << rows.join("\n").toStdString();
  EXPECT_TRUE(rows.contains("14/12/2026 07:00:00|Power up||||Controller 0")) << rows.join("\n").toStdString();

  // The view's menu by the mouse: ungrouped, nothing to unfold.
  QMenu* menu = OpenViewMenu(main, view);
  ASSERT_NE(menu, nullptr);
  SavePng(menu, "transactions-view-menu");
  ASSERT_NE(Action(menu, "Full Expand"), nullptr);
  EXPECT_FALSE(Action(menu, "Full Expand")->isEnabled());
  EXPECT_FALSE(Action(menu, "Full Collapse")->isEnabled());
  // Scrollbars > None by the keyboard, then Both again.
  QTest::keyClick(menu, Qt::Key_S);
  QMenu* bars = Action(menu, "Scrollbars") ? Action(menu, "Scrollbars")->menu() : nullptr;
  ASSERT_NE(bars, nullptr);
  ASSERT_TRUE(WaitFor([&] { return bars->isVisible(); }, 5000));
  QTest::keyClick(bars, Qt::Key_N);
  EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); }, 5000));
  EXPECT_EQ(view->ScrollBars(), TReportScrollBars::None);
  EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  menu = OpenViewMenu(main, view);
  ASSERT_NE(menu, nullptr);
  QTest::keyClick(menu, Qt::Key_S);
  bars = Action(menu, "Scrollbars") ? Action(menu, "Scrollbars")->menu() : nullptr;
  ASSERT_NE(bars, nullptr);
  ASSERT_TRUE(WaitFor([&] { return bars->isVisible(); }, 5000));
  QTest::keyClick(bars, Qt::Key_B);
  EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); }, 5000));
  EXPECT_EQ(view->ScrollBars(), TReportScrollBars::Both);

  // Grouped by holder: Full Collapse clicked in the menu folds every group,
  // Full Expand picked by its key unfolds them again.
  ClickItem("Transactions", "List by Holder");
  ASSERT_EQ(view->ActiveView(), "GroupOwner");
  Settle(view);
  QAbstractItemModel* m = view->model();
  // This week: Ada's, Grace's and the system's rows, each a group.
  ASSERT_EQ(m->rowCount(), 3);
  auto groupsOpen = [&](bool open) {
    for (int g = 0; g < m->rowCount(); ++g)
      if (view->isExpanded(m->index(g, 0)) != open) return false;
    return true;
  };
  menu = OpenViewMenu(main, view);
  ASSERT_NE(menu, nullptr);
  QAction* collapse = Action(menu, "Full Collapse");
  ASSERT_NE(collapse, nullptr);
  ASSERT_TRUE(collapse->isEnabled());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(collapse).center());
  EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); }, 5000));
  EXPECT_TRUE(groupsOpen(false));
  menu = OpenViewMenu(main, view);
  ASSERT_NE(menu, nullptr);
  QTest::keyClick(menu, Qt::Key_F);
  EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); }, 5000));
  EXPECT_TRUE(groupsOpen(true));
  SavePng(&main, "transactions-by-holder");
  ExpectNothingCutOff(page, "by holder");
}

}  // namespace
