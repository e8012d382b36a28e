// The main window's communications over the communications window, against
// the controller simulator and the site's real tables: what a controller
// accepted is cleared in the database. The window's picture is left in the
// build folder for a person to look at.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QTableWidget>

#include "app/shell/AppTexts.h"
#include "app/shell/CommsWindow.h"
#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "comms/MemoryCommsSiteData.h"
#include "comms/MemorySerialPort.h"
#include "comms/gui/CommsControl.h"
#include "comms/gui/QtSerialPort.h"
#include "db/components/ZEFTARSession.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;

TEST(CommsWindowTest, AConfigurationUploadClearsWhatTheControllersAccepted) {
  RegisterApplicationTexts();
  TTempDir work;
  TScopedRegistry registry;
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  {
    TDataModule dm(work.path().string() + "/");
    dm.OpenDatabase();
    TDatabaseCommsSiteData data(dm);
    for (int n : {0, 2, 4}) {  // 4 does not answer
      auto row = data.FindController(n);
      ASSERT_TRUE(row);
      row->Active = true;
      row->CfgRequired = true;
      ASSERT_TRUE(data.UpdateController(*row));
    }
    TControllerSimulatorProcess sim;
    sim.LoadState(R"({"controllers": [{"address": 0}, {"address": 2}]})");
    auto port = std::make_unique<TQtSerialPort>();
    port->Open(sim.PtyPath());
    TWindowCommsControl comms(std::move(port), data);
    EXPECT_TRUE(comms.PortOpen());
    comms.Window().Sequencer().Today = [] { return TCalendarDate{2026, 12, 14}; };
    comms.Operation = kOpUploadConfig;
    comms.FormActivate();
    EXPECT_FALSE(comms.Visible());
    EXPECT_FALSE(comms.Busy());
    EXPECT_EQ(comms.Window().CellText(0, 1), "Yes");
    EXPECT_EQ(comms.Window().CellText(1, 1), "");
    comms.Window().show();
    comms.Window().grab().save(QString(QV_TEST_BINARY_DIR) + "/comms-on-site-database.png");
    comms.Window().AllButton()->click();  // every controller, not only the current one
    comms.sbOKClick();
    EXPECT_TRUE(comms.Busy());
    QElapsedTimer t;
    t.start();
    while (!comms.Window().ResultVisible() && t.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(comms.Window().ResultVisible());
    comms.Window().grab().save(QString(QV_TEST_BINARY_DIR) + "/comms-on-site-database-done.png");
    EXPECT_FALSE(comms.Busy());
    EXPECT_FALSE(data.FindController(0)->CfgRequired);
    EXPECT_FALSE(data.FindController(2)->CfgRequired);
    EXPECT_TRUE(data.FindController(4)->CfgRequired);
    EXPECT_TRUE(dm.ConfigUpdateDue());
  }
  SetMessageSink(oldSink);
  FinalizeSessionList();
}

// Active controller 3 alone, on an in-memory serial line the test reads and
// answers.
struct TOneControllerOnALine {
  TMemoryCommsSiteData data;
  TMemorySerialPort* line = nullptr;
  std::unique_ptr<TWindowCommsControl> comms;

  explicit TOneControllerOnALine(const std::function<void(TControllerRow&)>& setUp) {
    TControllerRow row;
    row.DeviceID = 3;
    row.Active = true;
    setUp(row);
    data.ControllerRows[3] = row;
    auto port = std::make_unique<TMemorySerialPort>();
    line = port.get();
    line->Open("memory");
    comms = std::make_unique<TWindowCommsControl>(std::move(port), data);
  }
};

// The main window's date and time page reaches the frame of operation 6:
// the window's source is handed to the sequencer before each run, and the
// bytes on the line are the page's date and time.
TEST(CommsWindowTest, TheDateTimeFrameCarriesThePageValues) {
  RegisterApplicationTexts();
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  {
    TOneControllerOnALine site([](TControllerRow& row) { row.DateTimeRequired = true; });
    TMemorySerialPort* line = site.line;
    TWindowCommsControl& comms = *site.comms;
    comms.Operation = kOpUploadDateTime;
    // Without a source the sequencer has none: no frame of made-up time.
    comms.FormActivate();
    EXPECT_FALSE(comms.Window().Sequencer().DateTimeSource);

    TDateTimeToSend page;
    page.CurrentDate = {2009, 3, 3};
    page.CurrentTime = "23:10:05";
    page.SummerStart = {2009, 3, 29};
    page.WinterStart = {2009, 10, 25};
    page.ApplyDaylightSaving = true;
    page.Today = {2009, 3, 3};
    comms.DateTimeSource = [&] { return page; };
    comms.MemoryImageFile = "/srv/dumps/DATA";
    comms.FormActivate();
    ASSERT_TRUE(comms.Window().Sequencer().DateTimeSource);
    EXPECT_EQ(comms.Window().Sequencer().FilePrefix, "/srv/dumps/DATA");
    const TDateTimeSettings built = comms.Window().Sequencer().DateTimeSource();
    EXPECT_EQ(built.CurrentDate, (TCalendarDate{2009, 3, 3}));
    EXPECT_EQ(built.CurrentTime, "23:10:05");
    EXPECT_EQ(built.SummerStart, (TCalendarDate{2009, 3, 29}));
    EXPECT_EQ(built.WinterStart, (TCalendarDate{2009, 10, 25}));
    EXPECT_TRUE(built.ApplyDaylightSaving);
    EXPECT_EQ(built.Today, (TCalendarDate{2009, 3, 3}));

    comms.Window().AllButton()->click();
    line->TakeSent();
    std::string sent;
    line->OnSent = [&](std::string_view bytes) { sent.append(bytes); };
    comms.sbOKClick();
    EXPECT_TRUE(comms.Busy());
    // The first frame leaves after the line's pause; wait for it by events.
    for (int i = 0; i < 200 && sent.empty(); ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    const std::optional<std::string> expected = BuildDateTimeData(built);
    ASSERT_TRUE(expected);
    EXPECT_NE(sent.find(*expected), std::string::npos);
    comms.sbCancelClick();
  }
  SetMessageSink(oldSink);
}

// Operation 9 over the window: the controller's answer reaches the main
// window as a date and a time text, and the end of each run says whether it
// ran silently (window hidden) or for the operator (window shown).
TEST(CommsWindowTest, TheClockReadAndTheEndOfARunReachTheMainWindow) {
  RegisterApplicationTexts();
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  {
    TOneControllerOnALine site([](TControllerRow& row) { row.TimeMaster = true; });
    TMemorySerialPort* line = site.line;
    TWindowCommsControl& comms = *site.comms;
    std::vector<std::pair<TSendDate, std::string>> read;
    std::vector<std::pair<int, bool>> ended;
    comms.OnClockRead = [&](const TSendDate& d, const std::string& t) { read.emplace_back(d, t); };
    comms.OnFinished = [&](int operation, bool silent) { ended.emplace_back(operation, silent); };
    TControllerClock clock;
    clock.Year = 2026;
    clock.Month = 12;
    clock.Day = 31;
    clock.Hour = 9;
    clock.Minute = 5;
    clock.Second = 0;
    clock.DayOfWeek = 4;
    // The controller answers each request for its clock once it is sent.
    bool asked = false;
    line->OnSent = [&](std::string_view bytes) {
      TParsedFrame f;
      if (ParseFrame(bytes, f) == TFrameParse::Complete && !f.Data.empty() && f.Data[0] == 'i') asked = true;
    };
    auto run = [&](bool shown) {
      asked = false;
      const size_t endedBefore = ended.size();
      comms.Operation = kOpReadClock;
      comms.FormActivate();
      if (shown) comms.Window().show();
      comms.sbOKClick();
      for (int i = 0; i < 200 && !asked; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
      ASSERT_TRUE(asked);
      line->Receive(BuildReplyFrame(EncodeClockReply(clock)));
      for (int i = 0; i < 200 && ended.size() == endedBefore; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
      ASSERT_EQ(ended.size(), endedBefore + 1);
    };
    run(false);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].first, (TSendDate{2026, 12, 31}));
    EXPECT_EQ(read[0].second, "09:05:00");
    EXPECT_EQ(ended.back(), (std::pair{int(kOpReadClock), true}));
    run(true);
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(ended.back(), (std::pair{int(kOpReadClock), false}));
    comms.Window().hide();
  }
  SetMessageSink(oldSink);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
