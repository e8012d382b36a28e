// The site database store under the sequencer, over the Qt serial port,
// against the controller simulator: downloads cut short on the line, and
// the store across the data module's replacing of table files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "tests/app/SiteStoreTables.h"
#include "app/shell/AppTexts.h"
#include "comms/CommsSequencer.h"
#include "comms/gui/QtSerialPort.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARSession.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;

// Controller n holds `count` transactions, one a minute from 08:00 on
// 1 December 2026, none fetched yet.
std::string Events(int address, int count, std::multiset<TLogged>& expected) {
  std::string events;
  for (int e = 0; e < count; ++e) {
    char text[96];
    std::snprintf(text, sizeof text, R"(%s{"time": "2026-12-01 %02d:%02d:00", "flags": 1, "slot": 0})",
                  e ? ", " : "", 8 + address, e);
    events += text;
    expected.insert({address, StampSeconds(EncodeDateValue(2026, 12, 1)) + (8 + address) * 3600 + e * 60});
  }
  return R"({"address": )" + std::to_string(address) + R"(, "transactions": {"first": )" + std::to_string(count) +
         R"(, "second": 0, "events": [)" + events + "]}}";
}

// The sequencer under the event loop, ticking as the window's timer does,
// until the operation ends; `during` runs on every turn.
void RunToEnd(TCommsSequencer& seq, const std::function<void()>& during = {}) {
  QTimer ticks;
  ticks.setInterval(kTickMs);
  QObject::connect(&ticks, &QTimer::timeout, [&] { seq.Tick(); });
  ticks.start();
  while (seq.Busy()) {
    // Sleeps until the next event (the ticks wake it at the latest).
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (during) during();
  }
}

// A transaction download cut short: from some frame on the controllers
// fall silent (or their answers never arrive), and while the sequencer
// waits the line closes under the port. A download on a new line then
// leaves each of the controllers' transactions in the log exactly once:
// none the controller let go of is lost, none is stored twice.
TEST(SiteStoreTest, AnInterruptedDownloadLosesAndDoublesNoTransaction) {
  RegisterApplicationTexts();
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  struct TCut {
    const char* What;
    const char* Faults;
  };
  // Controller 0 holds 6 transactions and 1 holds 4; each costs an 'a' and
  // an 'x', and a last 'a' finds the counters equal.
  const TCut cuts[] = {
      {"silent from the fourth 'a' of controller 0 on", R"([{"kind": "silence", "command": "a", "after": 3}])"},
      {"silent from the third 'x' of controller 0 on", R"([{"kind": "silence", "command": "x", "after": 2}])"},
      // The controller has sent the transaction on its way (and moved
      // past it), but the answer is still on the line when it closes.
      {"the answer to the third 'x' never arrives",
       R"([{"kind": "late", "command": "x", "after": 2, "delayMs": 600000}])"},
      {"the answer to the third 'x' is broken, then silence",
       R"([{"kind": "bad-checksum", "command": "x", "after": 2, "count": 1},
           {"kind": "silence", "after": 6}])"},
      {"controller 1 silent from its second 'x' on", R"([{"kind": "silence", "address": 1, "command": "x", "after": 1}])"},
  };
  for (const TCut& cut : cuts) {
    SCOPED_TRACE(cut.What);
    TTempDir work;
    TScopedRegistry registry;
    {
      TDataModule dm(work.path().string() + "/");
      dm.OpenDatabase();
      TDatabaseCommsSiteData data(dm);
      for (int n : {0, 1}) {
        auto row = data.FindController(n);
        ASSERT_TRUE(row);
        row->Active = true;
        ASSERT_TRUE(data.UpdateController(*row));
      }
      std::multiset<TLogged> expected;
      TControllerSimulatorProcess sim;
      sim.LoadState(R"({"controllers": [)" + Events(0, 6, expected) + ", " + Events(1, 4, expected) + "]}");
      sim.SetFaults(cut.Faults);

      TQtSerialPort port;
      TCommsSequencer seq(port, data);
      port.OnClosed = [&] { seq.PortStateChanged(); };
      port.Open(sim.PtyPath());
      seq.AllControllers = true;
      ASSERT_TRUE(seq.RunSilent(kOpDownloadTransactions));
      bool hungUp = false;
      RunToEnd(seq, [&] {
        if (!hungUp && seq.Statistics().TimeoutErrors > 0) {
          sim.HangUp();
          hungUp = true;
        }
      });
      EXPECT_TRUE(hungUp);
      EXPECT_TRUE(seq.AnyError());
      EXPECT_LT(LoggedTransactions().size(), expected.size());

      sim.SetFaults("[]");
      port.Open(sim.PtyPath());
      ASSERT_TRUE(seq.RunSilent(kOpDownloadTransactions));
      RunToEnd(seq);
      EXPECT_FALSE(seq.AnyError()) << seq.LastError();
      EXPECT_EQ(LoggedTransactions(), expected);
      port.Close();
    }
    FinalizeSessionList();
  }
  SetMessageSink(oldSink);
}

// A transaction log that has reached the size a table may have refuses the
// next row with the engine's message; the transaction the controller let
// go of is not lost: once old transactions are truncated, the next download
// stores it, and every other, once.
TEST(SiteStoreTest, ALogAtItsLimitRefusesTheRowAndLosesNothing) {
  RegisterApplicationTexts();
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  TTempDir work;
  TScopedRegistry registry;
  {
    TDataModule dm(work.path().string() + "/");
    dm.OpenDatabase();
    TDatabaseCommsSiteData data(dm);
    auto row = data.FindController(0);
    ASSERT_TRUE(row);
    row->Active = true;
    ASSERT_TRUE(data.UpdateController(*row));
    // As many old rows as the controller holds new ones: the slots the
    // truncation frees are all the room the log has for them.
    for (int n = 0; n < 4; ++n) {
      TTransactionRow old;
      old.Datestamp = {{2020, 1, 1 + n}, 12, 0, 0};
      old.TxnCode = 1;
      data.AppendTransaction(old);
    }
    data.OperationEnded();
    dm.CloseDatabase();
    FillLogToItsLimit(dm.DataFolder());
    dm.OpenTables();

    std::multiset<TLogged> expected;
    TControllerSimulatorProcess sim;
    sim.LoadState(R"({"controllers": [)" + Events(0, 4, expected) + "]}");
    TQtSerialPort port;
    TCommsSequencer seq(port, data);
    port.Open(sim.PtyPath());
    seq.AllControllers = true;
    ASSERT_TRUE(seq.RunSilent(kOpDownloadTransactions));
    RunToEnd(seq);
    EXPECT_TRUE(seq.AnyError());
    EXPECT_NE(seq.LastError().find("is full and cannot contain any more data"), std::string::npos)
        << seq.LastError();
    EXPECT_EQ(LoggedTransactions().size(), 4u);

    EXPECT_EQ(dm.TruncateTransactions(90), 4);
    seq.AllControllers = true;
    ASSERT_TRUE(seq.RunSilent(kOpDownloadTransactions));
    RunToEnd(seq);
    EXPECT_FALSE(seq.AnyError()) << seq.LastError();
    EXPECT_EQ(LoggedTransactions(), expected);
    port.Close();
  }
  FinalizeSessionList();
  SetMessageSink(oldSink);
}

std::map<int, int64_t> CardsInController(TControllerSimulatorProcess& sim, const std::string& scratch, int address) {
  std::map<int, int64_t> cards;
  const nlohmann::json state = nlohmann::json::parse(sim.DumpState(scratch));
  for (const nlohmann::json& c : state.at("controllers"))
    if (c.at("address") == address)
      for (const nlohmann::json& h : c.value("holders", nlohmann::json::array()))
        cards[h.at("slot").get<int>()] = h.at("card").get<int64_t>();
  return cards;
}

// The store keeps its tables open through an operation, not per exchange,
// and lets go of them when the data module replaces the site's files: an
// upload after a restore sends the restored rows and what was changed
// since, and the restore is not held up by the store's tables.
TEST(SiteStoreTest, TablesOpenOncePerOperationAndLetGoWhenTheSiteIsReplaced) {
  RegisterApplicationTexts();
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  TTempDir work;
  TScopedRegistry registry;
  {
    TDataModule dm(work.path().string() + "/");
    dm.OpenDatabase();
    dm.AskBackupFirst = [] { return false; };
    TDatabaseCommsSiteData data(dm);
    auto row = data.FindController(0);
    ASSERT_TRUE(row);
    row->Active = true;
    ASSERT_TRUE(data.UpdateController(*row));
    for (int key = 0; key < 12; ++key) PutHolder(dm, key, 5000 + key, 1);

    TControllerSimulatorProcess sim;
    sim.LoadState(R"({"controllers": [{"address": 0}]})");
    TQtSerialPort port;
    TCommsSequencer seq(port, data);
    port.Open(sim.PtyPath());
    auto upload = [&] {
      const int64_t before = data.TableOpenings();
      seq.AllControllers = true;
      EXPECT_TRUE(seq.RunSilent(kOpUploadHolders));
      RunToEnd(seq);
      EXPECT_FALSE(seq.AnyError()) << seq.LastError();
      EXPECT_EQ(data.OpenTableCount(), 0u);
      return data.TableOpenings() - before;
    };
    // Controllers and Holders, each once, whatever the number of holders.
    EXPECT_LE(upload(), 2);
    EXPECT_EQ(CardsInController(sim, work.file("dump.json"), 0).size(), 12u);

    const std::string archive = work.file("site.ZRKDB");
    ASSERT_TRUE(dm.BackupDatabase(archive));
    PutHolder(dm, 2, 7777, 1);
    data.Controllers();  // a window showing the controllers holds a table
    EXPECT_EQ(data.OpenTableCount(), 1u);
    ASSERT_TRUE(dm.RestoreDatabase(archive));
    EXPECT_EQ(data.OpenTableCount(), 0u);

    PutHolder(dm, 4, 8888, 1);
    EXPECT_LE(upload(), 2);
    const std::map<int, int64_t> cards = CardsInController(sim, work.file("dump.json"), 0);
    EXPECT_EQ(cards.size(), 12u);
    EXPECT_EQ(cards.at(2), 5002);  // the change undone by the restore is not sent
    EXPECT_EQ(cards.at(4), 8888);
    EXPECT_EQ(data.FindHolder(4)->Controllers, 0);
    EXPECT_EQ(data.FindHolder(2)->CardNumber, 5002);
    port.Close();
  }
  FinalizeSessionList();
  SetMessageSink(oldSink);
}

}  // namespace
