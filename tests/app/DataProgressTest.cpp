// The progress window during the data module's long runs: archive backup and
// restore, table maintenance asked with progress, and the exports. Its picture mid-run is
// left in the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QLabel>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/AppTexts.h"
#include "app/data/DataModule.h"
#include "app/shell/Progress.h"
#include "app/data/Schema.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// One progress report as the test saw it: the percent handed to the handler, then the window's
// state and the flag read once the window's own handler had returned.
struct TStep {
  int percent;
  bool visible;
  int gauge;
  bool continueFlag;
};

// Each test gets a data module on its own temporary folder with forty holders, and progress
// handlers already tied to the window. Tests wrap those handlers by keeping the old one, calling
// it first and then reading the window.
class DataProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterApplicationTexts();
    // Each message is answered with OK at once, so no dialog waits for a person, and its constant
    // is kept for the checks. The previous sink is held for TearDown.
    oldSink = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r.constant);
      return int(mrOk);
    });
    dm = std::make_unique<TDataModule>(work.path().string() + "/");
    dm->OpenDatabase();
    dm->AskBackupFirst = [] { return false; };
    // Errors go into the same list as messages, so one check that the list is empty covers both.
    dm->OnError = [this](const std::string& c, const std::string&) { messages.push_back(c); };
    TZEFTARTable* h = dm->Table(kTableHolders);
    // Forty rows are the total the export checks reckon with: row 10 of 40 puts the gauge at 25.
    for (int k = 1; k <= 40; ++k) {
      h->Append();
      h->FieldByName(kColKey)->SetAsInteger(k);
      h->FieldByName(kColLastName)->SetAsString("Holder " + std::to_string(k));
      h->Post();
    }
    // The pointer is still null here and is filled in by a later run, so tests read the member
    // afresh and not a copy taken early.
    RouteProgressToWindow(*dm, window, &owner);
  }
  void TearDown() override {
    // The module goes first, while the sink still catches what it may say on closing. The sink
    // captures this fixture, so it must be taken out before the fixture is destroyed.
    dm.reset();
    SetMessageSink(oldSink);
    FinalizeSessionList();
  }
  // Records each archive step after the window has handled it; the flag
  // starts cleared so that the window's answer shows.
  void WatchArchive(const std::string& picture) {
    auto inner = dm->OnArchiveProgress;
    dm->OnArchiveProgress = [this, inner, picture](const std::string& name, int p, bool& go) {
      go = false;
      inner(name, p, go);
      steps.push_back({p, window->isVisible(), window->ProgressGauge->value(), go});
      // Step 0 is passed over so that the picture shows some progress. If saving fails, grabbed
      // stays false and the next visible step tries again.
      if (!grabbed && window->isVisible() && p > 0) {
        grabbed = window->grab().save(QString::fromStdString(std::string(QV_TEST_BINARY_DIR) + "/" + picture));
      }
    };
  }
  // Looks the table up on each call, so a count after a restore does not rest on a pointer fetched
  // before it.
  int HolderCount() { return dm->Table(kTableHolders)->RecordCount(); }

  // Members are destroyed in reverse order, so the folder, declared before dm, outlives the module
  // even if TearDown did not reset it.
  TTempDir work;
  TScopedRegistry registry;
  QWidget owner;
  TFProcessing* window = nullptr;
  std::unique_ptr<TDataModule> dm;
  std::vector<std::string> messages;
  std::vector<TStep> steps;
  bool grabbed = false;
  TMessageSink oldSink;
};

TEST_F(DataProgressTest, BackupAndRestoreShowTheGaugeAndHideItAtTheEnd) {
  const std::string archive = (work.path() / "site.ZRKDB").string();
  WatchArchive("progress-backup.png");
  ASSERT_TRUE(dm->BackupDatabase(archive));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(grabbed);
  ASSERT_FALSE(steps.empty());
  for (const TStep& s : steps) {
    EXPECT_EQ(s.gauge, s.percent);
    // The window must be up through 99 and gone at 100, while the gauge still has to read 100 on
    // that last step.
    EXPECT_EQ(s.visible, s.percent <= 99) << s.percent;
    EXPECT_TRUE(s.continueFlag);
  }
  EXPECT_EQ(steps.back().percent, 100);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->StatusLabel->text(), "Please wait...");

  // The same window serves the restore.
  TFProcessing* first = window;
  // Cleared so that the checks below see the restore's steps and not those left from the backup.
  steps.clear();
  grabbed = false;
  WatchArchive("progress-restore.png");
  ASSERT_TRUE(dm->RestoreDatabase(archive));
  EXPECT_EQ(window, first);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().percent, 100);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(HolderCount(), 40);
  // The streamed text is evaluated only when the check fails, so messages[0] is not read from an
  // empty list.
  EXPECT_TRUE(messages.empty()) << messages[0];
}

// The holder added after the backup is the marker: the archive has 40 rows and the live table 41,
// so a restore that went through would bring the count back to 40.
TEST_F(DataProgressTest, ARestoreStoppedThroughTheFlagLeavesTheLiveSite) {
  const std::string archive = (work.path() / "site.ZRKDB").string();
  ASSERT_TRUE(dm->BackupDatabase(archive));
  TZEFTARTable* h = dm->Table(kTableHolders);
  h->Append();
  h->FieldByName(kColKey)->SetAsInteger(99);
  h->Post();
  int calls = 0;
  // Replaces the routed handler outright instead of wrapping it, so the refusal comes from the
  // flag alone and no window takes part.
  dm->OnArchiveProgress = [&](const std::string&, int, bool& go) {
    ++calls;
    go = false;
  };
  EXPECT_FALSE(dm->RestoreDatabase(archive));
  // At least one call shows that the restore got as far as asking the flag, and did not fail
  // before it.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(HolderCount(), 41);
  EXPECT_TRUE(dm->TablesOpen());
}

TEST_F(DataProgressTest, MaintenanceShowsTheGaugeOnlyWhenAsked) {
  struct TCase {
    bool repair;
    bool showProgress;
  };
  for (const TCase c : {TCase{false, true}, TCase{true, true}, TCase{false, false}, TCase{true, false}}) {
    SCOPED_TRACE(std::string(c.repair ? "repair" : "optimize") + (c.showProgress ? " with" : " without"));
    std::vector<TStep> seen;
    auto inner = dm->OnTableProgress;
    // The handler holds references to locals of this round, so the old one must be put back before
    // the round ends.
    dm->OnTableProgress = [&](int p) {
      inner(p);
      // This callback has no flag to clear, so the last field is a constant and is not checked.
      seen.push_back({p, window->isVisible(), window->ProgressGauge->value(), true});
      if (!grabbed && window->isVisible() && p > 0)
        grabbed = window->grab().save(QString(QV_TEST_BINARY_DIR) + "/progress-maintenance.png");
    };
    // Starts each round with the window down, so its state comes from this run. The pointer may
    // still be null in the first round.
    if (window) window->hide();
    const auto results = c.repair ? dm->RepairTables(c.showProgress) : dm->OptimizeTables(c.showProgress);
    dm->OnTableProgress = inner;
    for (const auto& r : results) EXPECT_TRUE(r.Error.empty()) << r.Table << ": " << r.Error;
    dm->OpenTables();
    // Without progress the handler must not be called even once, which an empty list proves; the
    // window checks below do not apply.
    if (!c.showProgress) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(seen.empty());
    for (const TStep& s : seen) {
      EXPECT_EQ(s.gauge, s.percent);
      EXPECT_EQ(s.visible, s.percent <= 99);
    }
    EXPECT_FALSE(window->isVisible());
  }
  EXPECT_EQ(HolderCount(), 40);
}

// An export shows the rows written of all in the window, which is modal
// and offers Cancel; Cancel or Esc stops the export at the next row, no
// file is written, and the window is gone. Without a press it runs to the
// end. The run's keeper leaves the window ready for runs that cannot be
// stopped, where Esc does nothing.
TEST_F(DataProgressTest, AnExportShowsRowsAndStopsAtCancelOrEsc) {
  struct TCase {
    const char* name;
    std::function<void()> press;  // at row 10; empty: none
  };
  // The presses capture the fixture, not the window, so the pointer is read at the moment of the
  // press; it is still null when this list is built.
  const std::vector<TCase> cases = {
      {"no press", {}},
      {"Cancel", [this] { QTest::mouseClick(window->CancelButton, Qt::LeftButton); }},
      {"Esc", [this] { QTest::keyClick(window, Qt::Key_Escape); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (work.path() / (std::string(c.name) + ".CSV")).string();
    struct TSeen {
      int64_t done;
      bool visible, modal, cancelShown;
      int gauge;
      QString text;
    };
    std::vector<TSeen> seen;
    auto inner = dm->OnExportProgress;
    dm->OnExportProgress = [&](int64_t done, int64_t total, bool& go) {
      inner(done, total, go);
      seen.push_back({done, window->isVisible(), window->isModal() && window->isVisible(),
                      window->CancelButton->isVisible(), window->ProgressGauge->value(),
                      window->StatusLabel->text()});
      // The press comes after the report is recorded, so row 10 is kept with the window still up
      // and the effect shows in the next entry.
      if (done == 10 && c.press) c.press();
      // The first round, which has no press, takes the picture; a press made just above could
      // already have changed the window.
      if (done == 10 && !grabbed)
        grabbed = window->grab().save(QString(QV_TEST_BINARY_DIR) + "/progress-export.png");
    };
    messages.clear();
    {
      // The inner braces end the run before the checks on the window below. Whether it was
      // cancelled has to be asked while the run still exists.
      TProcessingRun run(window, &owner);
      dm->ExportHolders(file, "Cap", "Co");
      // A std::function compares unequal to nullptr when it holds something, so a cancelled run is
      // expected in just the rounds with a press.
      EXPECT_EQ(run.Cancelled(), c.press != nullptr);
    }
    dm->OnExportProgress = inner;
    ASSERT_GE(seen.size(), 11u);
    for (const TSeen& s : std::vector<TSeen>(seen.begin(), seen.begin() + 11)) {
      EXPECT_TRUE(s.visible && s.modal && s.cancelShown) << s.done;
      // Whole-number division, as the gauge takes whole percents: 3 rows of 40 give 300 / 40 = 7.
      EXPECT_EQ(s.gauge, s.done * 100 / 40);
      EXPECT_EQ(s.text, QString("%1 of 40 rows").arg(s.done));
    }
    if (c.press) {
      // Eleven reports with the window up, then a single one that leaves it hidden; a larger count
      // would mean the export went on after the press.
      ASSERT_EQ(seen.size(), 12u);
      EXPECT_FALSE(seen.back().visible);
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(messages, std::vector<std::string>{"sExportCancelled"});
    } else {
      EXPECT_EQ(seen.back().done, 40);
      EXPECT_FALSE(seen.back().visible);
      EXPECT_TRUE(fs::exists(file));
      EXPECT_EQ(messages, std::vector<std::string>{"sExportedTo"});
    }
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->Cancellable());
  }
  EXPECT_TRUE(grabbed);
  // A run that cannot be stopped: no Cancel, and Esc leaves it up.
  ShowProcessingPercent(window, &owner, 30);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->CancelButton->isVisible());
  // Esc must neither hide the window nor leave a request behind that a later run could take for
  // its own.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->CancelRequested());
  ShowProcessingPercent(window, &owner, 100);
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
