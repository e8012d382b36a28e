// The main window's communications over the communications window, against
// the controller simulator and the site's real tables: what a controller
// accepted is cleared in the database. The window's picture is left in the
// build folder for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QTableWidget>

#include "app/AppTexts.h"
#include "app/CommsWindow.h"
#include "app/DataModule.h"
#include "app/DatabaseCommsSiteData.h"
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
