// Exports and prints of a few thousand transactions, as an operator makes
// them: the progress window counts the rows or pages while the work runs,
// its Cancel button (or Esc) stops it, and a stopped export or print leaves
// no file behind.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <fstream>
#include <sstream>

#include "app/pages/TransactionsPage.h"
#include "app/shell/Progress.h"
#include "platform/gui/ReportView.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

constexpr int kEvents = 3000;

// Controller 0 holds kEvents card events, one a second from 08:00.
std::string ControllerWithEvents() {
  std::string events;
  for (int k = 0; k < kEvents; ++k) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-30 %02d:%02d:%02d", 8 + k / 3600, (k / 60) % 60, k % 60);
    if (k) events += ",";
    events += std::string(R"({"time": ")") + time + R"(", "flags": 64, "slot": )" + std::to_string(k % 3) + "}";
  }
  return R"({"controllers": [{"address": 0, "transactions": {"first": )" + std::to_string(kEvents) +
         R"(, "second": 0, "events": [)" + events + "]}}]}";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OperatorPrintExport : public OperatorFixture {
 protected:
  void SetUp() override {
    OperatorFixture::SetUp();
    // What is watched here is the screen, not the line: the simulator
    // answers at once, so that thousands of events come down quickly.
    sim->Stop();
    sim = std::make_unique<TControllerSimulatorProcess>();
    Set("QUORVIX_SERIAL_PORTS", sim->PtyPath());
  }
  void TearDown() override {
    watch_.reset();
    OperatorFixture::TearDown();
  }

  // A new site whose transactions page shows kEvents transactions, fetched
  // by Transactions > Download from controller 0.
  TFMain& SiteWithTransactions() {
    TFMain& main = StartNewSite();
    sim->LoadState(ControllerWithEvents());
    OpenSerialPort(main);
    ActivateController(main, 0);
    Do("download", [this] { ClickItem("Transactions", "Download"); });
    // The window stays up for the whole download: it is the step's own.
    ThenModal<QDialog>("communications window", [](QDialog& w) {
      EXPECT_EQ(w.objectName(), "fCommsControl");
      ClickButton(w, "All");
      Click(w, "sbOK");
    });
    Then(
        "download finished",
        [] {
          auto* result = CommsWindow() ? CommsWindow()->findChild<QLabel*>("pResults") : nullptr;
          return result && result->isVisible();
        },
        [] { QTest::keyClick(CommsWindow(), Qt::Key_Return); });
    EXPECT_TRUE(RunScript(300000));
    EXPECT_EQ(main.PageControl1->currentWidget(), main.tsTransactions);
    EXPECT_EQ(main.TransactionsPage->TXNView->GroupingModel().RowsInOrder().size(), size_t(kEvents));
    return main;
  }

  // What the progress window showed: each move of its gauge with the text
  // over it, and the runs (a run starts where the gauge goes back).
  struct TSeen {
    int run;
    int value;
    QString text;
    bool cancelShown;
  };
  // Watches the progress window's gauge as the operator sees it move. In
  // run `pressRun` (from 1), once the gauge reaches `pressAt` percent, a
  // picture is taken and `press` (when given) acts on the window, as the
  // operator would, in the window's own turn of events.
  void WatchProgress(TFMain& main, int pressRun, int pressAt, std::function<void(TFProcessing&)> press,
                     const std::string& picture) {
    seen.clear();
    watch_ = std::make_unique<QObject>();
    TFProcessing* window = main.FProcessing;
    ASSERT_NE(window, nullptr);
    QObject::connect(window->ProgressGauge, &QProgressBar::valueChanged, watch_.get(),
                     [this, window, pressRun, pressAt, press, picture, pressed = false](int value) mutable {
                       const int run = seen.empty() ? 1 : seen.back().run + (value < seen.back().value ? 1 : 0);
                       seen.push_back({run, value, window->StatusLabel->text(), window->CancelButton->isVisible()});
                       if (pressed || run != pressRun || value < pressAt) return;
                       pressed = true;
                       SavePng(window, picture);
                       if (press) QTimer::singleShot(0, window, [window, press] { press(*window); });
                     });
  }
  // The texts the window showed in one run.
  QStringList Texts(int run) const {
    QStringList texts;
    for (const TSeen& s : seen)
      if (s.run == run) texts << s.text;
    return texts;
  }
  int LastValue(int run) const {
    int last = -1;
    for (const TSeen& s : seen)
      if (s.run == run) last = s.value;
    return last;
  }

  void ThenExportFile(const std::string& file) {
    ThenModal<QFileDialog>("export file", [file](QFileDialog& d) {
      TypeInto(d, "fileNameEdit", QString::fromStdString(file));
      QTest::keyClick(d.findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
    });
  }
  // The preview's Print, then the print dialog's file (PDF) and its Print.
  void ThenPreviewPrintTo(const std::string& pdf, const std::string& picture) {
    ThenModal<QPrintPreviewDialog>("preview", [picture](QPrintPreviewDialog& d) {
      SavePng(&d, picture);
      for (QToolButton* b : d.findChildren<QToolButton*>())
        if (b->defaultAction() && b->defaultAction()->text().remove('&') == "Print") {
          Click(b);
          return;
        }
      ADD_FAILURE() << "the preview has no Print button";
    });
    ThenModal<QPrintDialog>("print dialog", [pdf](QPrintDialog& d) {
      if (auto* printers = d.findChild<QComboBox*>("printers")) {
        const int entry = printers->findText("Print to File (PDF)");
        if (entry >= 0 && printers->currentIndex() != entry) Choose(printers, "Print to File (PDF)");
      }
      TypeInto(d, "filename", QString::fromStdString(pdf));
      ClickButton(d, "Print");
    });
  }

  static void PressCancel(TFProcessing& w) { Click(w.CancelButton); }
  static void PressEsc(TFProcessing& w) { QTest::keyClick(&w, Qt::Key_Escape); }

  std::vector<TSeen> seen;

 private:
  std::unique_ptr<QObject> watch_;
};

// Transactions > Export to CSV: the window counts the rows to the end and
// the file holds them all. Then two exports stopped half-way, one by
// Cancel into a new name and one by Esc over the file just written: the
// new name is never made, the earlier file is as it was.
TEST_F(OperatorPrintExport, ExportShowsRowsAndACancelLeavesNoFile) {
  TFMain& main = SiteWithTransactions();
  const std::string csv = work.file("transactions.CSV");
  WatchProgress(main, 1, 50, {}, "export-progress");
  Do("export", [this] { ClickItem("Transactions", "Export to CSV"); });
  ThenExportFile(csv);
  ThenMessage("Exported successfully");
  ASSERT_TRUE(RunScript(120000));
  const QStringList texts = Texts(1);
  ASSERT_FALSE(texts.isEmpty());
  EXPECT_TRUE(texts.contains(QString("%1 of %2 rows").arg(QLocale().toString(kEvents), QLocale().toString(kEvents))))
      << texts.join("|").toStdString();
  EXPECT_EQ(LastValue(1), 100);
  EXPECT_TRUE(seen.front().cancelShown);
  EXPECT_FALSE(main.FProcessing->isVisible());
  const std::string whole = ReadAll(csv);
  EXPECT_EQ(whole.substr(0, whole.find(' ')), std::to_string(kEvents));
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 3 + kEvents);

  struct Case {
    const char* name;
    std::string file;
    void (*press)(TFProcessing&);
  };
  for (const Case& c : {Case{"cancel", work.file("stopped.CSV"), PressCancel}, Case{"esc", csv, PressEsc}}) {
    SCOPED_TRACE(c.name);
    WatchProgress(main, 1, 30, c.press, std::string("export-") + c.name);
    Do("export", [this] { ClickItem("Transactions", "Export to CSV"); });
    ThenExportFile(c.file);
    if (c.file == csv) ThenMessage("already exists", QMessageBox::Yes);
    ThenMessage("The export was cancelled");
    ASSERT_TRUE(RunScript(120000));
    EXPECT_GE(LastValue(1), 30);
    EXPECT_LT(LastValue(1), 100);
    EXPECT_FALSE(main.FProcessing->isVisible());
    if (c.file == csv) {
      EXPECT_TRUE(ReadAll(csv) == whole) << "the earlier export changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(c.file));
    }
    // Nothing half-written beside it either.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(c.file).parent_path()))
      EXPECT_EQ(e.path().filename().string().find(std::filesystem::path(c.file).filename().string() + "."),
                std::string::npos)
          << e.path();
  }
  SavePng(&main, "export-after-cancel");
}

// Transactions > Print Current View: the preview is made page by page with
// the window counting, then printed to a PDF file with the window counting
// again. A print stopped by Esc writes no file; Cancel while the preview is
// being made closes the preview. Each stop says so.
TEST_F(OperatorPrintExport, PrintShowsPagesAndACancelLeavesNoFile) {
  TFMain& main = SiteWithTransactions();
  const std::string pdf = work.file("transactions.pdf");
  WatchProgress(main, 2, 50, {}, "print-progress");
  Do("print", [this] { ClickItem("Transactions", "Print Current View"); });
  ThenPreviewPrintTo(pdf, "print-preview-transactions");
  ASSERT_TRUE(RunScript(180000));
  for (int run : {1, 2}) {
    SCOPED_TRACE(run);
    const QStringList texts = Texts(run);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts.front().startsWith("Page ")) << texts.join("|").toStdString();
    EXPECT_EQ(LastValue(run), 100);
  }
  const QString pages = Texts(2).back().section(' ', 3);
  EXPECT_GE(pages.toInt(), 20) << Texts(2).back().toStdString();
  EXPECT_EQ(ReadAll(pdf).substr(0, 4), "%PDF");

  // Esc while the file is printed: no file.
  const std::string stopped = work.file("stopped.pdf");
  WatchProgress(main, 2, 30, PressEsc, "print-esc");
  Do("print", [this] { ClickItem("Transactions", "Print Current View"); });
  ThenPreviewPrintTo(stopped, "print-preview-again");
  ThenMessage("Printing was cancelled");
  ASSERT_TRUE(RunScript(180000));
  EXPECT_LT(LastValue(2), 100);
  EXPECT_FALSE(std::filesystem::exists(stopped));
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename().string().find("stopped.pdf"), std::string::npos) << e.path();
  EXPECT_FALSE(main.FProcessing->isVisible());

  // Cancel while the preview is made, the printer now set to that file:
  // the preview goes, no print dialog comes.
  WatchProgress(main, 1, 30, PressCancel, "print-cancel-preview");
  Do("print", [this] { ClickItem("Transactions", "Print Current View"); });
  ThenMessage("Printing was cancelled");
  ASSERT_TRUE(RunScript(180000));
  EXPECT_LT(LastValue(1), 100);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  SavePng(&main, "print-after-cancel");
}

}  // namespace
