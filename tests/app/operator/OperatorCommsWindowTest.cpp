// The communications window as an operator meets it in the program: the
// updates bring the controllers exactly in line with the database, the
// downloaded transactions reach the transactions page with the holders'
// names, Esc stops a run as Cancel does, and the automatic download runs
// by itself on every active controller.
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <set>

#include "app/data/DatabaseCommsSiteData.h"
#include "app/data/Schema.h"
#include "app/editors/EditController.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/TransactionsPage.h"
#include "db/components/ZEFTARTable.h"
#include "tests/app/operator/OperatorFixture.h"
#include "tests/app/operator/OperatorLineState.h"

namespace {

// Controllers 0 to 2 are on the line (2 is never made active); 0 holds a
// card from before that the database does not know.
const char kLine[] = R"({"controllers": [
  {"address": 0, "holders": [{"slot": 40, "card": 777, "accessA": 9, "accessB": 9}],
   "transactions": {"first": 2, "second": 0, "events": [
     {"time": "2026-12-30 08:00:00", "flags": 64, "slot": 0},
     {"time": "2026-12-30 08:05:00", "flags": 128, "slot": 1}]}},
  {"address": 1},
  {"address": 2}]})";

class OperatorCommsWindow : public OperatorFixture {
 protected:
  static QLabel* Result(QDialog& w) { return w.findChild<QLabel*>("pResults"); }
  // Steps in the communications window: All (and everything), Start,
  // confirm when asked, wait for the end, then Done by Enter.
  void ThenRunOnAll(const std::string& name, bool everything = false,
                    const QString& outcome = "Communications complete") {
    Then("communications window", [] { return CommsWindow() != nullptr; }, [everything] {
      QDialog& w = *CommsWindow();
      ClickButton(w, "All");
      if (everything) ClickButton(w, "Full update of controller information");
      Click(w, "sbOK");
    });
    if (everything) ThenMessage("Confirm that ALL active controllers", QMessageBox::Yes);
    Then(
        "finished " + name, [] { return CommsWindow() && Result(*CommsWindow())->isVisible(); },
        [name, outcome] {
          QDialog& w = *CommsWindow();
          SavePng(&w, name);
          EXPECT_EQ(Result(w)->text().toStdString(), outcome.toStdString());
          // Every column of the grid is in sight, the outcome columns too.
          auto* grid = w.findChild<QTableWidget*>("sgControllers");
          for (int c = 0; c < grid->columnCount(); ++c) {
            if (!grid->isColumnHidden(c)) {
              EXPECT_LE(grid->columnViewportPosition(c) + grid->columnWidth(c), grid->viewport()->width())
                  << name << ": column " << c << " cut off";
            }
          }
          QTest::keyClick(&w, Qt::Key_Return);  // "Done" is the default button
        });
  }

  // Holders the site has before the operator sends them (the holder editor
  // is another story): slots 0 and 1 pending for controllers 0 and 1, with
  // access parameters per reader, and slot 2 without a card.
  void ArrangeHolders() {
    TZEFTARTable* holders = program->Site().Table(kTableHolders);
    struct THolder {
      int key;
      const char *first, *last;
      int64_t card;
      bool apb;
    } rows[] = {{0, "Ada", "Lovelace", 1001, true}, {1, "Grace", "Hopper", 4000000000LL, false},
                {2, "Alan", "Turing", 0, false}};
    for (const THolder& h : rows) {
      holders->Append();
      holders->FieldByName(kColKey)->SetAsInteger(h.key);
      holders->FieldByName(kColFirstName)->SetAsString(h.first);
      holders->FieldByName(kColLastName)->SetAsString(h.last);
      if (h.card) holders->FieldByName(kColCardNumber)->SetAsInteger(h.card);
      holders->FieldByName(kColActive)->SetAsBoolean(true);
      holders->FieldByName(kColDelete)->SetAsBoolean(false);
      holders->FieldByName(kColAPB)->SetAsBoolean(h.apb);
      holders->FieldByName("AP0A")->SetAsInteger(3);
      holders->FieldByName("AP0B")->SetAsInteger(h.key + 1);
      holders->FieldByName("AP1A")->SetAsInteger(9);
      holders->FieldByName("AP1B")->SetAsInteger(0);
      holders->FieldByName(kColControllers)->SetAsInteger(0x3);
      holders->Post();
    }
  }

  std::string Dump() { return sim->DumpState(work.file("state.json")); }

  // Every text the view shows, its groups unfolded.
  static QStringList ViewTexts(QAbstractItemView* view) {
    QStringList texts;
    QAbstractItemModel* m = view->model();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int r = 0; r < m->rowCount(parent); ++r) {
        for (int c = 0; c < m->columnCount(parent); ++c) texts << m->index(r, c, parent).data().toString();
        walk(m->index(r, 0, parent));
      }
    };
    walk({});
    return texts;
  }
};

// Update Controller/s, then Update Everything with everything ticked: the
// controllers on the line hold exactly what the database holds, and a card
// that was on a controller before is gone.
TEST_F(OperatorCommsWindow, UpdatesLeaveTheControllersHoldingTheDatabase) {
  TFMain& main = StartNewSite();
  sim->LoadState(kLine);
  OpenSerialPort(main);
  ActivateController(main, 0);
  ActivateController(main, 1);
  ArrangeHolders();

  Do("update controllers", [this] { ClickItem("Configuration", "Update Controller/s"); });
  ThenRunOnAll("update-controllers");
  ASSERT_TRUE(RunScript(120000));
  for (int n : {0, 1}) EXPECT_EQ(FramesTaken(Dump(), n, "C"), 1) << n;
  EXPECT_EQ(FramesTaken(Dump(), 2, "C"), 0);  // not active: not served

  Do("update everything", [this] { ClickItem("Configuration", "Update Everything"); });
  ThenRunOnAll("update-everything", true);
  ASSERT_TRUE(RunScript(300000));
  EXPECT_EQ(main.pCOMStatus->text(), "COM1 OPEN");
  const std::string dump = Dump();
  TDatabaseCommsSiteData site(program->Site());
  for (int n : {0, 1}) {
    EXPECT_EQ(LineDifferences(site, dump, n), std::vector<std::string>{});
    EXPECT_EQ(HolderSlots(dump, n), (std::vector<int>{0, 1, 2})) << "the card from before is gone from " << n;
  }
  EXPECT_EQ(FramesTaken(dump, 2, "T"), 0);
  // Nothing is left pending.
  EXPECT_FALSE(program->Site().HoldersUpdateDue());
  EXPECT_FALSE(program->Site().ConfigUpdateDue());
}

// Transactions > Download: the controllers' events reach the transactions
// page with the names of the holders whose cards they were. Then the
// automatic download, set on the program settings page, fetches the next
// events by itself from every active controller, and the page, set to
// refresh itself, shows them.
TEST_F(OperatorCommsWindow, DownloadedTransactionsShowTheHoldersNames) {
  TFMain& main = StartNewSite();
  sim->LoadState(kLine);
  OpenSerialPort(main);
  ActivateController(main, 0);
  ActivateController(main, 1);
  ArrangeHolders();

  Do("download", [this] { ClickItem("Transactions", "Download"); });
  ThenRunOnAll("download-transactions");
  ASSERT_TRUE(RunScript(120000));
  ASSERT_EQ(main.PageControl1->currentWidget(), main.tsTransactions);
  QStringList texts = ViewTexts(main.TransactionsPage->TXNView);
  EXPECT_TRUE(texts.contains("Ada")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("Hopper")) << texts.join("|").toStdString();
  SavePng(&main, "transactions-downloaded");

  // New events on controller 1 only; the operator last chose controller 0.
  sim->Command(
      R"(state {"controllers": [{"address": 0}, {"address": 1, "transactions": {"first": 1, "second": 0, "events": [{"time": "2026-12-31 17:00:00", "flags": 64, "slot": 2}]}}, {"address": 2}]})");
  ClickItem("Administration", "Program Settings");
  QSpinBox* rate = main.ProgramSettingsPage->seTxnDownloadRate;
  rate->setFocus(Qt::TabFocusReason);
  QTest::keyClick(rate, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(rate, "1");
  EXPECT_EQ(rate->value(), 1);
  Click(main.ProgramSettingsPage->cbAutoTxnDownload);
  ClickFolder("Transactions");
  ASSERT_EQ(main.PageControl1->currentWidget(), main.tsTransactions);
  // With automatic downloads on, the page offers to refresh itself.
  Click(main.TransactionsPage->cbAutoTxnRefresh);
  ASSERT_TRUE(main.TransactionsPage->cbAutoTxnRefresh->isChecked());
  EXPECT_FALSE(ViewTexts(main.TransactionsPage->TXNView).contains("Turing"));
  // A minute later the download has run without a window, and the page
  // shows its event with its holder's name.
  EXPECT_TRUE(WaitFor([&] { return ViewTexts(main.TransactionsPage->TXNView).contains("Turing"); }, 150000));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return main.pCOMStatus->text() == "COM1 OPEN"; }, 5000));
  SavePng(&main, "transactions-automatic");
}

// Esc in the middle of a run stops it as Cancel does: the port is free
// again and the next operation runs.
TEST_F(OperatorCommsWindow, EscStopsARunAndTheNextOneRuns) {
  TFMain& main = StartNewSite();
  sim->LoadState(R"({"controllers": [{"address": 0}]})");
  OpenSerialPort(main);
  ActivateController(main, 0);
  ActivateController(main, 3);  // not on the line: its turn waits out its time-outs

  Do("update everything", [this] { ClickItem("Configuration", "Update Everything"); });
  Then("communications window", [] { return CommsWindow() != nullptr; }, [] {
    QDialog& w = *CommsWindow();
    ClickButton(w, "All");
    QTest::keyClick(&w, Qt::Key_Return);  // Start
  });
  Then("busy", [&] { return main.pCOMStatus->text() == "COM1 BUSY"; }, [] {
    QDialog& w = *CommsWindow();
    SavePng(&w, "comms-running");
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  ASSERT_TRUE(RunScript(120000));
  EXPECT_EQ(CommsWindow(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return main.pCOMStatus->text() == "COM1 OPEN"; }, 5000))
      << main.pCOMStatus->text().toStdString();

  Do("update controllers", [this] { ClickItem("Configuration", "Update Controller/s"); });
  ThenRunOnAll("after-esc", false, "Communications finished with errors\nController 3 did not answer.");
  ASSERT_TRUE(RunScript(120000));
  EXPECT_GE(FramesTaken(Dump(), 0, "C"), 1);
}

}  // namespace
