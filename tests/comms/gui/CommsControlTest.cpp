// The communications window driven as the operator drives it, over Qt's
// serial port on the controller simulator's pseudo-terminal. Each test
// leaves a picture of the window in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <fstream>

#include "comms/MemoryCommsSiteData.h"
#include "comms/gui/CommsControl.h"
#include "comms/gui/QtSerialPort.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;

// Joins the simulator, an open port, the site data and a window for each test, with message boxes
// answered by the test. The window is built on port and data, and the port uses the simulator's
// terminal, so the members have to stay declared in this order: they are built from the top and
// destroyed from the bottom.
class CommsControlTest : public ::testing::Test {
 protected:
  CommsControlTest() {
    sim.LoadState(R"({"controllers": [{"address": 0}, {"address": 2}, {"address": 5}]})");
    port.Open(sim.PtyPath());
    for (int n = 0; n < kCommsControllerCount; ++n) {
      TControllerRow row;
      row.DeviceID = n;
      // Controller 4 is active here but absent from the simulator's state, so it is the one that
      // never answers.
      row.Active = n == 0 || n == 2 || n == 4 || n == 5;
      data.ControllerRows[n] = row;
    }
    window.Sequencer().PortNumber = 3;
    window.Sequencer().Today = [] { return TCalendarDate{2026, 12, 14}; };
    // Takes the place of the message boxes: the request is noted, by its constant's name or else
    // its text, and Answer is returned as the button pressed. A test sets Answer before the click
    // that asks.
    oldSink = SetMessageSink([this](const TMessageRequest& r) {
      Messages.push_back(r.constant.empty() ? r.text : r.constant);
      return Answer;
    });
  }
  // The sink holds this fixture's address, so the former one is put back before the members it
  // writes to are destroyed.
  ~CommsControlTest() override { SetMessageSink(oldSink); }

  // Lets the window run until its result shows (or the time is up). The
  // events are taken as they come, as the program's own loop takes them
  // (a wait that sleeps between them would slow every exchange).
  bool WaitForResult(int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!window.ResultVisible() && t.elapsed() < ms)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return window.ResultVisible();
  }
  void Save(const char* name) {
    window.grab().save(QString(QV_TEST_BINARY_DIR) + "/" + name);
  }

  TControllerSimulatorProcess sim;
  TQtSerialPort port;
  TMemoryCommsSiteData data;
  TfCommsControl window{port, data};
  TMessageSink oldSink;
  std::vector<std::string> Messages;
  int Answer = mrOk;
};

TEST_F(CommsControlTest, ConfigurationUploadThroughTheWindow) {
  for (int n : {0, 2, 4}) data.ControllerRows[n].CfgRequired = true;  // 4 does not answer
  data.ControllerRows[7].CfgRequired = true;                            // inactive
  window.Prepare(kOpUploadConfig);
  window.show();
  EXPECT_EQ(window.CellText(0, 1), "Yes");
  EXPECT_EQ(window.CellText(5, 1), "");
  // Before the start only the controller and what it needs are shown.
  for (int c = 2; c < 6; ++c) EXPECT_TRUE(window.Grid()->isColumnHidden(c)) << c;
  EXPECT_FALSE(window.UpdateAllBox()->isVisible());
  Save("comms-before-start.png");

  window.AllButton()->click();
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  EXPECT_FALSE(window.StartButton()->isVisible());
  for (int c = 2; c <= 4; ++c) EXPECT_EQ(window.Grid()->columnWidth(c), 50) << c;
  // While controller 4 keeps silent the busy symbol runs in its row.
  QElapsedTimer t;
  t.start();
  while (window.Sequencer().CurrentController() != 4 && t.elapsed() < 5000) QTest::qWait(5);
  // The loop above ends once the sequencer reaches controller 4, and 350 ms later it is still
  // waiting for an answer, so the symbol column of that row is filled.
  QTest::qWait(350);
  EXPECT_FALSE(window.CellText(4, 3).isEmpty());
  Save("comms-running.png");

  ASSERT_TRUE(WaitForResult());
  Save("comms-finished.png");
  EXPECT_EQ(window.ResultText(), "Communications finished with errors");
  EXPECT_EQ(window.CellText(0, 4), "Pass");
  EXPECT_EQ(window.CellText(2, 4), "Pass");
  EXPECT_EQ(window.CellText(4, 4), "Fail");
  EXPECT_EQ(window.CellText(7, 2), "N");
  EXPECT_FALSE(data.ControllerRows[2].CfgRequired);
  // Only a pass clears the request: controller 4 failed and keeps its flag, so the configuration
  // is still marked as owed to it.
  EXPECT_TRUE(data.ControllerRows[4].CfgRequired);
  EXPECT_EQ(window.StartButton()->text(), "Done");
  EXPECT_FALSE(window.CancelButton()->isVisible());
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_FALSE(window.isVisible());
}

// Every operation once through the window, as the operator starts it, on
// the two controllers that answer.
TEST_F(CommsControlTest, EveryOperationThroughTheWindow) {
  TTempDir dir;
  std::ofstream(dir.file("image.zrkbin"), std::ios::binary) << std::string(kMemorySize, '\x5A');
  for (int n = 0; n < kCommsControllerCount; ++n) {
    data.ControllerRows[n].Active = n == 0 || n == 2;
    data.ControllerRows[n].TimeMaster = n == 2;
  }
  window.Sequencer().DateTimeSource = [] {
    TDateTimeSettings p;
    p.CurrentDate = {2026, 12, 31};
    p.CurrentTime = "23:59:58";
    p.SummerStart = {2026, 3, 29};
    p.WinterStart = {2026, 10, 25};
    p.Today = {2026, 12, 14};
    return p;
  };
  std::string clock;
  window.Sequencer().OnClockRead = [&](const TControllerClock&, const std::string& text) { clock = text; };
  Answer = mrYes;
  // One window serves all eleven operations in turn. A passed upload clears its flag, as the test
  // above shows for CfgRequired, so the flags are set again on each pass, and the click that
  // closes the window at the end makes show necessary again.
  for (int op = 1; op <= 11; ++op) {
    for (int n : {0, 2}) {
      TControllerRow& row = data.ControllerRows[n];
      row.CfgRequired = row.HolidaysRequired = row.DateTimeRequired = row.DeleteHolders = true;
    }
    THolderRow h;
    h.Key = op;
    h.CardNumber = 1000 + op;
    h.Controllers = 5;
    data.HolderRows[op] = h;
    TAccessParameterRow ap;
    ap.Key = 1;
    ap.Controllers = 5;
    data.AccessParameterRows[1] = ap;
    // The upload takes the full file name, while the download takes a prefix to which it adds the
    // controller, as in DATA Ctrl2.ZRKBIN for controller 2.
    window.Sequencer().FilePrefix = op == kOpUploadMemory ? dir.file("image.zrkbin") : dir.file("DATA");
    window.Prepare(op);
    window.show();
    // The configuration download serves absent controllers too, and the
    // memory operations take 4096 exchanges each: only the current
    // controller for those.
    const bool currentOnly = op == kOpDownloadConfig || op == kOpDownloadMemory || op == kOpUploadMemory;
    if (currentOnly) window.Grid()->setCurrentCell(2, 0);
    else window.AllButton()->click();
    QTest::mouseClick(window.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForResult()) << op;
    EXPECT_EQ(window.ResultText(), "Communications complete") << op;
    // Row 0 stays empty for the single-controller runs, and also for the clock: All was clicked,
    // but only controller 2, marked as the time master above, is read.
    const bool firstOnly = op == kOpReadClock || currentOnly;
    EXPECT_EQ(window.CellText(0, 4), firstOnly ? "" : "Pass") << op;
    EXPECT_EQ(window.CellText(2, 4), "Pass") << op;
    if (op == kOpUploadAll) Save("comms-full-update-done.png");
    QTest::mouseClick(window.StartButton(), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible()) << op;
  }
  EXPECT_EQ(clock.size(), 8u);
  EXPECT_EQ(Messages, std::vector<std::string>{});  // "All" without the full box: nothing to confirm
  std::ifstream in(dir.file("DATA Ctrl2.ZRKBIN"), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(image.size(), size_t(kMemorySize));
}

TEST_F(CommsControlTest, FullUpdateOfEverythingIsConfirmedFirst) {
  window.Prepare(kOpUploadAll);
  window.show();
  EXPECT_TRUE(window.UpdateAllBox()->isVisible());
  window.UpdateAllBox()->click();
  // With the box ticked all five parts are listed for controller 0, although the test has set none
  // of its flags.
  EXPECT_EQ(window.CellText(0, 1), "Configuration, Holidays, Time/Date, Access parameters, Holders");
  Save("comms-full-update.png");
  window.AllButton()->click();
  Answer = mrNo;
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  EXPECT_EQ(Messages, std::vector<std::string>{"sConfirmUpdateAll"});
  EXPECT_FALSE(window.Sequencer().Busy());
  // The refusal comes before anything is marked: the date flag is still off, and Start stays on
  // view for another try.
  EXPECT_FALSE(data.ControllerRows[0].DateTimeRequired);
  EXPECT_TRUE(window.StartButton()->isVisible());
}

TEST_F(CommsControlTest, ClosedPortIsReported) {
  data.ControllerRows[0].CfgRequired = true;
  port.Close();
  window.Prepare(kOpUploadConfig);
  window.show();
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  // One message and no started run: the closed port is noticed at the start, not through a
  // time-out for each controller.
  EXPECT_EQ(Messages, std::vector<std::string>{"sCommsUnavailable"});
  EXPECT_FALSE(window.Sequencer().Busy());
}

TEST_F(CommsControlTest, ShortImageLeavesOnlyCancel) {
  TTempDir dir;
  std::ofstream(dir.file("short.zrkbin"), std::ios::binary) << std::string(100, 'x');
  window.Sequencer().FilePrefix = dir.file("short.zrkbin");
  window.Prepare(kOpUploadMemory);
  window.show();
  window.AllButton()->click();
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  ASSERT_EQ(Messages.size(), 1u);
  // This message has no constant name, so the sink noted its text, which tells the size required;
  // the file has 100 bytes.
  EXPECT_NE(Messages[0].find("32768"), std::string::npos) << Messages[0];
  EXPECT_FALSE(window.StartButton()->isVisible());
  EXPECT_TRUE(window.CancelButton()->isVisible());
  EXPECT_FALSE(window.Sequencer().Busy());
}

TEST_F(CommsControlTest, MemoryDownloadShowsProgressAndCancelStopsIt) {
  TTempDir dir;
  window.Sequencer().FilePrefix = dir.file("DATA - 1530 13 Dec 2026");
  window.Prepare(kOpDownloadMemory);
  window.show();
  window.Grid()->setCurrentCell(2, 0);
  QTest::mouseClick(window.StartButton(), Qt::LeftButton);
  QElapsedTimer t;
  t.start();
  while (window.Sequencer().ProgressPosition() < 8000 && t.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  QTest::qWait(120);
  Save("comms-memory-progress.png");
  ASSERT_TRUE(window.Sequencer().Busy());
  QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
  EXPECT_EQ(window.result(), QDialog::Rejected);
  EXPECT_FALSE(window.Sequencer().Busy());
  const int reached = window.Sequencer().ProgressPosition();
  // Events keep running during this wait, so a late reply or timer that still drove the download
  // would move the position past the value noted.
  QTest::qWait(300);
  EXPECT_EQ(window.Sequencer().ProgressPosition(), reached);  // nothing more was sent
  EXPECT_EQ(window.Sequencer().MemorySize(), -1);
}

TEST_F(CommsControlTest, SilentDownloadRunsWithoutTheWindow) {
  sim.LoadState(R"({"controllers": [{"address": 0, "transactions": {"first": 1, "second": 0, "events": [
      {"time": "2026-12-30 08:00:00", "flags": 64, "slot": 5}]}}]})");
  // The new state leaves only controller 0 answering, so the rest are made inactive; one silent
  // controller would end the run with an error.
  for (int n = 0; n < kCommsControllerCount; ++n) data.ControllerRows[n].Active = n == 0;
  bool finished = false;
  // finished stays false when the run ends with errors, so such a run uses up the ten seconds and
  // then fails the check.
  QObject::connect(&window, &TfCommsControl::Finished, [&](bool anyError) { finished = !anyError; });
  ASSERT_TRUE(window.RunSilent(kOpDownloadTransactions));
  EXPECT_FALSE(window.RunSilent(kOpDownloadTransactions));  // busy: nothing
  QElapsedTimer t;
  t.start();
  while (!finished && t.elapsed() < 10000) QTest::qWait(5);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(window.isVisible());
  ASSERT_EQ(data.TransactionRows.size(), 1u);
  // No holder was stored in the site data, so the event's slot 5 matches nobody and the row gets
  // this name.
  EXPECT_EQ(data.TransactionRows[0].FirstName, "Unknown");
}

}  // namespace

int main(int argc, char** argv) {
  // Widgets need a QApplication, and the fixtures create theirs inside RUN_ALL_TESTS, so it has to
  // exist for that whole call.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
