// Operations run silently, as the automatic downloads run them, by the
// sequencer over a pseudo-terminal against the controller simulator
// process, in real time with the 100 ms tick. The simulator's state is read
// back through its dump after each.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "comms/CommsSequencer.h"
#include "comms/MemoryCommsSiteData.h"
#include "comms/PosixSerialPort.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;
using nlohmann::json;

// Controllers 0 to 2 are there, 3 is not.
const char kState[] = R"({"controllers": [
  {"address": 0},
  {"address": 1, "version": "205",
   "transactions": {"first": 3, "second": 0, "events": [
     {"time": "2026-12-30 08:00:00", "flags": 64, "slot": 5},
     {"time": "2026-12-31 23:59:58", "flags": 80, "slot": 0},
     {"time": "2027-01-01 00:00:07", "flags": 2, "slot": 9}]}},
  {"address": 2, "config": {"doorAStrikeTenths": 45, "doorFlags": 28, "octPulseTime": 7}}]})";

// The constructor loads the simulator's state and opens the port on its pseudo-terminal before a
// test starts an operation. Rows 0 to 3 are active, so controller 3, which the simulator lacks, is
// still tried and has to time out.
class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    sim.LoadState(kState);
    port.Open(sim.PtyPath());
    for (int n = 0; n < kCommsControllerCount; ++n) {
      TControllerRow row;
      row.DeviceID = n;
      row.Active = n <= 3;
      data.ControllerRows[n] = row;
    }
    // A fixed day makes the twelve months of holidays start in December 2026 whenever the test
    // runs.
    seq.Today = [] { return TCalendarDate{2026, 12, 14}; };
    seq.DateTimeSource = [] {
      TDateTimeSettings p;
      p.CurrentDate = {2026, 12, 31};
      p.CurrentTime = "23:59:58";
      p.SummerStart = {2026, 3, 29};
      p.WinterStart = {2026, 10, 25};
      p.Today = {2026, 12, 14};
      return p;
    };
  }

  // Runs the operation silently on all chosen controllers to its end,
  // ticking every 100 ms.
  void RunSilent(int operation, int only = -1) {
    // A negative number means every controller; otherwise the operation is limited to the one
    // given.
    seq.AllControllers = only < 0;
    seq.SelectedController = only;
    ASSERT_TRUE(seq.RunSilent(operation));
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (seq.Busy()) {
      auto now = std::chrono::steady_clock::now();
      ASSERT_LT(now, limit) << "the operation never ended";
      if (now >= next) {
        seq.Tick();
        // The next tick is counted from the planned time, not from now, so a late tick is caught
        // up and the average stays at 100 ms.
        next += std::chrono::milliseconds(kTickMs);
        continue;
      }
      // The cast drops fractions of a millisecond. Without the added 1, a wait of 0.4 ms would
      // become 0 and the loop would spin until the tick is due.
      port.Poll(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1);
    }
  }
  json Controller(int address) {
    json state = json::parse(sim.DumpState(dir.file("dump.json")));
    for (const json& c : state["controllers"])
      if (c["address"] == address) return c;
    // An address missing from the dump gives a null value, so a comparison on one of its fields
    // fails instead of reading another controller.
    return json();
  }
  // Gives one character for each of the first four controllers, with a dot where there is no
  // result: "PP.." means 0 and 1 passed and 2 and 3 were not served.
  std::string PassFail() const {
    std::string s;
    for (int n = 0; n < 4; ++n) s += seq.Rows()[n].PassFail.empty() ? "." : seq.Rows()[n].PassFail;
    return s;
  }

  TTempDir dir;
  TControllerSimulatorProcess sim;
  TPosixSerialPort port;
  TMemoryCommsSiteData data;
  // Declared after the port and the data because it is built from both, and so destroyed before
  // them.
  TCommsSequencer seq{port, data};
};

TEST_F(EndToEndTest, UploadsReachTheControllers) {
  for (int n = 0; n <= 3; ++n) {
    data.ControllerRows[n].CfgRequired = true;
    data.ControllerRows[n].HolidaysRequired = true;
    data.ControllerRows[n].DateTimeRequired = true;
  }
  data.ControllerRows[1].DoorAStrikeTime = 2.5;
  data.HolidayDates = {{1900, 12, 25}};
  THolderRow holder;
  holder.Key = 7;
  holder.CardNumber = 4000000000LL;
  // One bit for each controller: 0x3 is controllers 0 and 1, which is why the holder upload later
  // gives "PP..".
  holder.Controllers = 0x3;
  holder.AccessA[1] = 3;
  data.HolderRows[7] = holder;
  TAccessParameterRow ap;
  ap.Key = 2;
  ap.Controllers = 0x1;
  for (auto& day : ap.BreakTimeMs) day.fill(8 * 3600 * 1000);
  data.AccessParameterRows[2] = ap;

  RunSilent(kOpUploadConfig);
  EXPECT_EQ(PassFail(), "PPPF");
  // The row holds seconds and the controller tenths of a second, so 2.5 becomes 25.
  EXPECT_EQ(Controller(1)["config"]["doorAStrikeTenths"], 25);
  EXPECT_TRUE(data.ControllerRows[3].CfgRequired);
  EXPECT_FALSE(data.ControllerRows[0].CfgRequired);

  RunSilent(kOpUploadHolidays);
  EXPECT_EQ(PassFail(), "PPPF");
  EXPECT_EQ(Controller(2)["holidays"][0], 0u);
  // Bit 0 is the first of the month, so the 25th is bit 24. The holiday's year is 1900, yet it
  // still lands in the December being sent.
  EXPECT_EQ(Controller(2)["holidays"][11], 1u << 24);

  RunSilent(kOpUploadDateTime);
  EXPECT_EQ(PassFail(), "PPPF");
  EXPECT_EQ(Controller(0)["daylight"]["summerMonth"], 3);

  RunSilent(kOpUploadHolders);
  EXPECT_EQ(PassFail(), "PP..");
  json holders = Controller(1)["holders"];
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0]["card"], 4000000000LL);
  EXPECT_EQ(holders[0]["accessA"], 3);
  EXPECT_EQ(data.HolderRows[7].Controllers, 0);

  RunSilent(kOpUploadAccessParameters);
  EXPECT_EQ(PassFail(), "P...");
  EXPECT_EQ(Controller(0)["accessParameters"].size(), 8u);
  EXPECT_EQ(data.AccessParameterRows[2].Controllers, 0);
  // The count runs on over the five operations. Holders and access parameters add nothing to it,
  // as neither has a bit set for controller 3.
  EXPECT_EQ(seq.Statistics().TimeoutErrors, 9);  // three tries each for 3's C, H and I
}

TEST_F(EndToEndTest, DownloadsComeBack) {
  // The configuration download serves inactive controllers too: one at a
  // time here, so that the absent ones do not cost their time-outs.
  RunSilent(kOpDownloadConfig, 2);
  EXPECT_EQ(PassFail(), "..P.");
  RunSilent(kOpDownloadConfig, 1);
  EXPECT_EQ(PassFail(), ".P..");
  RunSilent(kOpDownloadConfig, 3);
  EXPECT_EQ(PassFail(), "...F");
  EXPECT_DOUBLE_EQ(data.ControllerRows[2].DoorAStrikeTime, 4.5);
  EXPECT_EQ(data.ControllerRows[2].OctPulseTime, 7);
  // The simulator's three digits "205" are stored with a point after the first.
  EXPECT_EQ(data.ControllerRows[1].Version, "2.05");

  THolderRow ann;
  // The key equals the slot of controller 1's first event, which is how that event gets the name
  // Ann. Slot 9 of the third event has no holder row.
  ann.Key = 5;
  ann.FirstName = "Ann";
  ann.CardNumber = 1000;
  data.HolderRows[5] = ann;
  RunSilent(kOpDownloadTransactions);
  EXPECT_EQ(PassFail(), "PPPF");
  ASSERT_EQ(data.TransactionRows.size(), 3u);
  EXPECT_EQ(data.TransactionRows[0].FirstName, "Ann");
  EXPECT_EQ(data.TransactionRows[0].Reader, "A");
  EXPECT_TRUE(data.TransactionRows[1].System);
  EXPECT_EQ(data.TransactionRows[2].TxnCode, 2);
  EXPECT_EQ(data.TransactionRows[2].FirstName, "");
  // The second counter started at 0 and has caught up with the first, so the controller has
  // nothing left to hand over.
  EXPECT_EQ(Controller(1)["transactions"]["second"], 3);

  data.ControllerRows[2].TimeMaster = true;
  std::string timeText;
  seq.OnClockRead = [&](const TControllerClock&, const std::string& text) { timeText = text; };
  RunSilent(kOpReadClock);
  // The simulator's clock runs in real time, so the length of the text is checked and not its
  // value.
  EXPECT_EQ(timeText.size(), 8u);
  EXPECT_EQ(seq.Rows()[2].PassFail, "P");
}

TEST_F(EndToEndTest, MisbehavingControllers) {
  // NAK for the first two tries, a bad checksum once, a short reply, an
  // invalid BCD date: each controller's step ends as it should and the
  // operation goes on.
  sim.SetFaults(R"([{"address": 0, "command": "a", "kind": "nak", "count": 2},
                    {"address": 1, "command": "a", "kind": "bad-checksum", "count": 1},
                    {"address": 1, "command": "x", "kind": "bad-date", "count": 1},
                    {"address": 2, "command": "a", "kind": "short-reply"}])");
  RunSilent(kOpDownloadTransactions);
  // Controller 0 succeeds on its third try. Controller 1 recovers from the bad checksum but then
  // fails on the date, 2 keeps answering too short and 3 is absent.
  EXPECT_EQ(PassFail(), "PFFF");
  EXPECT_EQ(seq.Statistics().ChecksumErrors, 1);
  EXPECT_TRUE(data.TransactionRows.empty());
  // A stray ACK after the last controller changes nothing.
  data.ControllerRows[0].CfgRequired = true;
  // These bytes are ACK, ACK and NAK. The trailing NAK must not undo the pass.
  sim.SetFaults(R"([{"address": 0, "command": "C", "kind": "stray-bytes", "bytes": "06 06 15"}])");
  RunSilent(kOpUploadConfig);
  EXPECT_EQ(seq.Rows()[0].PassFail, "P");
  EXPECT_FALSE(data.ControllerRows[0].CfgRequired);
  // The next download takes the rest of controller 1's transactions.
  sim.SetFaults("[]");
  RunSilent(kOpDownloadTransactions);
  EXPECT_EQ(PassFail(), "PPPF");
  // Controller 1 had three events and moved past the one with the bad date, so two remain.
  EXPECT_EQ(data.TransactionRows.size(), 2u);
}

TEST_F(EndToEndTest, MemoryImageRoundTrip) {
  for (int n = 0; n < kCommsControllerCount; ++n) data.ControllerRows[n].Active = n == 2;
  std::string image(kMemorySize, '\0');
  // The pattern repeats every 251 bytes, which does not line up with the 8-byte blocks, so a block
  // written to a neighbouring place would show.
  for (int i = 0; i < kMemorySize; ++i) image[i] = static_cast<char>(i % 251);
  std::ofstream(dir.file("in.zrkbin"), std::ios::binary) << image;
  seq.FilePrefix = dir.file("in.zrkbin");
  RunSilent(kOpUploadMemory);
  EXPECT_EQ(seq.Rows()[2].PassFail, "P");
  // For the upload the prefix was the file's full name. For the download the controller number and
  // the extension are added to it, as the name opened below shows.
  seq.FilePrefix = dir.file("DATA - 1530 13 Dec 2026");
  RunSilent(kOpDownloadMemory);
  EXPECT_EQ(seq.Rows()[2].PassFail, "P");
  std::ifstream in(dir.file("DATA - 1530 13 Dec 2026 Ctrl2.ZRKBIN"), std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back.size(), image.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both images.
  EXPECT_TRUE(back == image);
}

}  // namespace
