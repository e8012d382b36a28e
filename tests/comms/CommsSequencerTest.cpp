// The operation sequencer against the simulated controllers on an in-memory
// line whose clock the test moves in 100 ms ticks, as the window's timer
// does: every operation, with the controllers misbehaving in the ways the
// line allows, and the site's rows, the controllers' state and the result
// cells checked after each.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "comms/CommsSequencer.h"
#include "comms/MemorySerialPort.h"
#include "comms/MemoryCommsSiteData.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatedLine.h"

namespace {

using namespace qvcomms;

// One complete frame as it left the port, stamped with the simulated time so that tests can
// measure the gaps between tries.
struct TSentFrame {
  int64_t AtMs;
  int Address;
  std::string Data;
  std::string Command() const {
    // The frames beginning with 'W' do different jobs, such as "W1" before a memory image and "W2"
    // for the erase, so the second character is kept to tell them apart.
    if (!Data.empty() && Data[0] == 'W') return Data.substr(0, 2);
    return Data.substr(0, 1);
  }
};

class SequencerTest : public ::testing::Test {
 protected:
  SequencerTest() {
    port.Open("simulated");
    auto toSimulator = port.OnSent;
    // The line has already put its own handler on the port, so that handler is saved and called
    // from this one; replacing it outright would leave the simulator deaf. Bytes that do not parse
    // as a complete frame are passed on but not recorded.
    port.OnSent = [this, toSimulator](std::string_view bytes) {
      TParsedFrame f;
      if (ParseFrame(bytes, f) == TFrameParse::Complete) Sent.push_back({line.NowMs(), f.Header2, f.Data});
      toSimulator(bytes);
    };
    for (int n = 0; n < kCommsControllerCount; ++n) {
      TControllerRow row;
      row.DeviceID = n;
      data.ControllerRows[n] = row;
    }
    seq.PortNumber = 1;
    seq.Today = [] { return TCalendarDate{2026, 12, 14}; };
    // The page is read when the sequencer asks for it, so a test can still change Page after the
    // fixture is built.
    seq.DateTimeSource = [this] { return Page; };
    seq.OnFinished = [this](bool anyError) { Finished.push_back(anyError); };
    Page.CurrentDate = {2026, 12, 31};
    Page.CurrentTime = "23:59:58";
    Page.SummerStart = {2026, 3, 29};
    Page.WinterStart = {2026, 10, 25};
    Page.Today = {2026, 12, 14};
  }

  TControllerRow& Controller(int n) { return data.ControllerRows[n]; }
  TSimulatedController& Sim(int n) { return line.Simulator().Controller(n); }
  // Adds a fault for one controller and command. A count of -1 makes it happen every time; a
  // positive count lets the controller recover after that many answers.
  void Fault(int address, std::string command, TFaultKind kind, int count = -1) {
    TSimulatorFault f;
    f.Address = address;
    f.Command = std::move(command);
    f.Kind = kind;
    f.Count = count;
    line.Simulator().Faults().push_back(f);
  }

  // Starts the operation as the Start button does and runs the clock until
  // it ends (or a limit of simulated time passes).
  TCommsSequencer::TStartResult Run(int operation, bool all = true, int selected = 0) {
    seq.Operation = operation;
    // Activating can change AllControllers, so the choice of controllers is set after it and
    // before the start.
    seq.Activate();
    seq.AllControllers = all;
    seq.SelectedController = selected;
    TCommsSequencer::TStartResult r = seq.Start();
    Drive();
    return r;
  }
  void Drive(int64_t limitMs = 4 * 3600 * 1000) {
    // The limit is four simulated hours, or 144,000 ticks. It leaves room for whole memory images
    // and still stops a run that hangs.
    const int64_t end = line.NowMs() + limitMs;
    while (seq.Busy() && line.NowMs() < end) {
      // The line moves first, so an answer due within this tick arrives before the sequencer looks
      // at its time-outs.
      line.Advance(kTickMs);
      seq.Tick();
    }
    ASSERT_FALSE(seq.Busy()) << "the operation never ended";
  }
  // Another sequencer on the same line (over other site data), started on
  // every controller and driven as Run drives the fixture's own.
  void RunOther(TCommsSequencer& other, int operation, int maxTicks) {
    // Unlike Drive, this does not assert that the run ended; the caller has to check Busy itself.
    other.Operation = operation;
    other.Activate();
    other.AllControllers = true;
    other.Start();
    for (int i = 0; i < maxTicks && other.Busy(); ++i) {
      line.Advance(kTickMs);
      other.Tick();
    }
  }
  std::vector<std::string> Commands(int address) const {
    std::vector<std::string> out;
    for (const TSentFrame& f : Sent)
      if (f.Address == address) out.push_back(f.Command());
    return out;
  }
  // Sixteen characters, one for each controller, with a dot for a controller that has no result.
  std::string PassFail() const {
    std::string s;
    for (const TControllerGridRow& r : seq.Rows()) s += r.PassFail.empty() ? "." : r.PassFail;
    return s;
  }

  TMemorySerialPort port;
  TSimulatedLine line{port, 26 * 365 * 86400LL};
  TMemoryCommsSiteData data;
  // The order of these members matters: the line and the sequencer are built from the port, and
  // the sequencer from the data too, so they come after them and are destroyed before them.
  TCommsSequencer seq{port, data};
  TDateTimeSettings Page;
  std::vector<TSentFrame> Sent;
  std::vector<bool> Finished;
};

using Cmds = std::vector<std::string>;

TEST_F(SequencerTest, ConfigurationToTwoControllers) {
  for (int n : {2, 5}) {
    Controller(n).Active = true;
    Controller(n).CfgRequired = true;
  }
  Controller(5).DoorBStrikeTime = 4.5;
  Controller(7).CfgRequired = true;  // inactive: never served
  EXPECT_EQ(Run(kOpUploadConfig), TCommsSequencer::TStartResult::Started);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Address, 2);
  // The expected bytes are built from the row after the run, when its mark is already cleared, so
  // the mark must not be part of what is sent.
  EXPECT_EQ(Sent[0].Data, BuildConfigData(Controller(2)));
  EXPECT_EQ(Sim(5).Config, ConfigFromRow(Controller(5)));
  EXPECT_EQ(PassFail(), "..P..P..........");
  EXPECT_FALSE(Controller(2).CfgRequired);
  EXPECT_FALSE(Controller(5).CfgRequired);
  EXPECT_TRUE(Controller(7).CfgRequired);
  // One entry that is false means the operation finished exactly once and without an error.
  EXPECT_EQ(Finished, std::vector<bool>{false});
  // Being inactive outweighs the pending mark: the grid shows nothing to do although CfgRequired
  // is set.
  EXPECT_EQ(seq.Rows()[7].ToDo, "N");
  EXPECT_EQ(seq.PortStatus(), "COM1 OPEN");
  EXPECT_FALSE(seq.TimerRunning());
}

TEST_F(SequencerTest, SilentControllerFailsAfterThreeTries) {
  for (int n : {2, 5}) {
    Controller(n).Active = true;
    Controller(n).CfgRequired = true;
  }
  Sim(5).Present = false;
  Run(kOpUploadConfig);
  EXPECT_EQ(Commands(5), (Cmds{"C", "C", "C"}));
  ASSERT_EQ(Sent.size(), 4u);
  // Sent[0] went to controller 2, so entries 1 to 3 are the tries for controller 5. Each waits
  // four ticks of 100 ms before the next goes out.
  EXPECT_EQ(Sent[2].AtMs - Sent[1].AtMs, 400);
  EXPECT_EQ(Sent[3].AtMs - Sent[2].AtMs, 400);
  EXPECT_EQ(PassFail(), "..P..F..........");
  EXPECT_TRUE(Controller(5).CfgRequired);
  EXPECT_FALSE(Controller(2).CfgRequired);
  EXPECT_EQ(seq.Statistics().TimeoutErrors, 3);
  EXPECT_EQ(Finished, std::vector<bool>{true});
  // The summary says "did not answer" for silence; a controller that replies with a refusal is
  // reported as "failed" instead.
  EXPECT_EQ(seq.FailureSummary(), "Controller 5 did not answer.");
}

TEST_F(SequencerTest, NakCostsATry) {
  struct {
    int naks;  // -1: every time
    Cmds sent;
    const char* result;
  } cases[] = {{2, {"C", "C", "C"}, "P"}, {-1, {"C", "C", "C"}, "F"}, {1, {"C", "C"}, "P"}};
  for (const auto& c : cases) {
    SetUp();
    Sent.clear();
    // The case with -1 leaves its fault in force, and it would refuse the next case's frames too.
    line.Simulator().Faults().clear();
    Controller(0).Active = true;
    Controller(0).CfgRequired = true;
    Fault(0, "C", TFaultKind::Nak, c.naks);
    Run(kOpUploadConfig);
    EXPECT_EQ(Commands(0), c.sent) << c.naks;
    EXPECT_EQ(seq.Rows()[0].PassFail, c.result) << c.naks;
    // The mark must survive a failure, since it is what makes a later upload try the controller
    // again.
    EXPECT_EQ(Controller(0).CfgRequired, std::string(c.result) == "F") << c.naks;
    // It answered, with a refusal.
    EXPECT_EQ(seq.FailureSummary(), std::string(c.result) == "F" ? "Controller 0 failed." : "") << c.naks;
  }
}

TEST_F(SequencerTest, ReplyWhereAnAckIsDueIsARefusal) {
  Controller(1).Active = true;
  Controller(1).CfgRequired = true;
  TSimulatorFault f;
  f.Address = 1;
  f.Command = "C";
  // The controller sends a whole reply frame where a bare ACK is due. It is treated like a NAK:
  // the first try is spent and the second, answered normally, passes.
  f.Kind = TFaultKind::WrongLetter;
  f.Letter = 'C';
  f.Count = 1;
  line.Simulator().Faults().push_back(f);
  Run(kOpUploadConfig);
  EXPECT_EQ(Commands(1), (Cmds{"C", "C"}));
  EXPECT_EQ(seq.Rows()[1].PassFail, "P");
}

TEST_F(SequencerTest, StrayAnswersTouchNothing) {
  Controller(15).Active = true;
  Controller(15).CfgRequired = true;
  Controller(3).Active = true;
  Run(kOpUploadConfig);
  // Controller 3 is active but had no mark, so it was not served and has no result.
  ASSERT_EQ(PassFail(), "...............P");
  // After the last controller: a stray ACK, NAK and reply frame.
  Controller(3).CfgRequired = true;
  // Both marks are set again after the run, so that an ACK wrongly credited to either controller
  // would show by clearing one.
  Controller(15).CfgRequired = true;
  const TCommsStatistics before = seq.Statistics();
  port.Receive("\x06\x15");
  port.Receive(BuildReplyFrame(EncodeConfig({})));
  port.Receive("\x06");
  EXPECT_TRUE(Controller(3).CfgRequired);
  EXPECT_TRUE(Controller(15).CfgRequired);
  EXPECT_EQ(PassFail(), "...............P");
  // Bytes that come in while nothing is running are dropped before they are counted.
  EXPECT_EQ(seq.Statistics().BytesReceived, before.BytesReceived);
  EXPECT_FALSE(seq.Busy());
  EXPECT_EQ(Finished.size(), 1u);
  EXPECT_TRUE(Sent.size() == 1);
}

TEST_F(SequencerTest, LateAnswerToAFrameTimedOutIsNotTakenForTheNext) {
  Controller(0).Active = true;
  Controller(0).CfgRequired = true;
  // The first 'C' is answered 450 ms late: after its time-out, while the
  // second try waits. Only one answer is taken for one frame.
  TSimulatorFault f;
  f.Address = 0;
  f.Command = "C";
  f.Kind = TFaultKind::Late;
  f.DelayMs = 450;
  f.Count = 1;
  line.Simulator().Faults().push_back(f);
  Run(kOpUploadConfig);
  EXPECT_EQ(seq.Rows()[0].PassFail, "P");
  // Just the first try timed out. Two answers come back for the two frames, and the one left over
  // must neither finish the run a second time nor count as an error.
  EXPECT_EQ(seq.Statistics().TimeoutErrors, 1);
  EXPECT_EQ(Finished.size(), 1u);
}

TEST_F(SequencerTest, DateAndTime) {
  for (int n : {0, 1}) {
    Controller(n).Active = true;
    Controller(n).DateTimeRequired = true;
  }
  Run(kOpUploadDateTime);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Data, *BuildDateTimeData(Page));
  EXPECT_EQ(PassFail(), "PP..............");
  EXPECT_FALSE(Controller(1).DateTimeRequired);
  // The clock was set two seconds before midnight on 31 December, so the year is still 2026 only
  // because the whole exchange takes less than that.
  EXPECT_EQ(line.Simulator().ClockOf(1, line.NowMs()).Year, 2026);
}

TEST_F(SequencerTest, DateAndTimeThatCannotBeBuiltFailsEachController) {
  for (int n : {0, 1}) {
    Controller(n).Active = true;
    Controller(n).DateTimeRequired = true;
  }
  // Hour 25 cannot be encoded, so there is no frame to send. Each controller due for it fails
  // without using the line, and its mark stays for a corrected time.
  Page.CurrentTime = "25:00:00";
  Run(kOpUploadDateTime);
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(PassFail(), "FF..............");
  EXPECT_TRUE(Controller(0).DateTimeRequired);
  EXPECT_EQ(Finished, std::vector<bool>{true});
}

TEST_F(SequencerTest, HolidaysTwelveMonthsFromThisOne) {
  Controller(4).Active = true;
  Controller(4).HolidaysRequired = true;
  // Today is 14 December 2026, so the months sent run from December 2026 to November 2027. The
  // entry for 1900 counts in whichever year is sent, while 1 December 2027 falls just outside and
  // would show as bit 0 of December.
  data.HolidayDates = {{1900, 12, 25}, {2026, 12, 26}, {2027, 1, 1}, {2027, 12, 1}};
  Run(kOpUploadHolidays);
  ASSERT_EQ(Commands(4), Cmds(12, "H"));
  EXPECT_EQ(Sent[0].Data[1], 11);  // December first
  EXPECT_EQ(Sent[1].Data[1], 0);
  // Bits count from 0 for the first of the month: the 25th and 26th are bits 24 and 25.
  EXPECT_EQ(Sim(4).Holidays[11], (1u << 24) | (1u << 25));
  EXPECT_EQ(Sim(4).Holidays[0], 1u);
  EXPECT_FALSE(Controller(4).HolidaysRequired);
  EXPECT_EQ(seq.Rows()[4].PassFail, "P");
}

TAccessParameterRow AccessParameter(int key, int32_t mask) {
  TAccessParameterRow row;
  row.Key = key;
  row.Controllers = mask;
  // The break times are in milliseconds from midnight; 23:59:59 is 86,399,000.
  for (auto& day : row.BreakTimeMs) day.fill((23 * 3600 + 59 * 60 + 59) * 1000);
  // Marks one zone on day 2 alone, so that a test can tell whether the days arrived in the right
  // slots.
  row.ZoneActive[2][0] = true;
  return row;
}

TEST_F(SequencerTest, AccessParametersEightDaysEach) {
  Controller(0).Active = true;
  Controller(1).Active = true;
  data.AccessParameterRows[0] = AccessParameter(0, 0);
  data.AccessParameterRows[3] = AccessParameter(3, 0x10001);  // a bit above 15 heals
  data.AccessParameterRows[4] = AccessParameter(4, 2);
  data.AccessParameterRows[9] = AccessParameter(9, 0);
  Run(kOpUploadAccessParameters);
  EXPECT_EQ(Commands(0), Cmds(8, "S"));
  // Row 3 fills slots 16 to 23, one for each of its eight days.
  for (int d = 0; d < 8; ++d) EXPECT_EQ(Sent[d].Data[1], 16 + d);
  EXPECT_EQ(Commands(1), Cmds(8, "S"));
  // The mask was 0x10001. Controller 0 took its bit, and bit 16, which belongs to no controller,
  // is dropped in the same way, so the row does not stay pending for ever.
  EXPECT_EQ(data.AccessParameterRows[3].Controllers, 0);
  EXPECT_EQ(data.AccessParameterRows[4].Controllers, 0);
  // Slot 18 is 16 + 2, that is day 2 of row 3, the day on which the zone was switched on.
  EXPECT_TRUE(Sim(0).AccessDays.at(18).ZoneActive[0]);
  EXPECT_EQ(PassFail(), "PP..............");
}

TEST_F(SequencerTest, FixedAccessParametersAreNeverSent) {
  Controller(0).Active = true;
  data.AccessParameterRows[0] = AccessParameter(0, 1);
  data.AccessParameterRows[9] = AccessParameter(9, 1);
  data.AccessParameterRows[2] = AccessParameter(2, 1);
  seq.UpdateAll = true;
  Run(kOpUploadAccessParameters);
  // Three rows have bit 0 set and everything is to be updated, yet eight frames means one row was
  // sent. Row 3 would begin at slot 16, so the slots below it are those of row 2.
  ASSERT_EQ(Sent.size(), 8u);
  for (const TSentFrame& f : Sent) EXPECT_LT(f.Data[1], 16);
}

// The two readers get different access levels, 1 and 2, so that swapping them would be noticed.
THolderRow Holder(int key, int64_t card, int32_t mask) {
  THolderRow h;
  h.Key = key;
  h.CardNumber = card;
  h.Controllers = mask;
  h.AccessA.fill(1);
  h.AccessB.fill(2);
  return h;
}

TEST_F(SequencerTest, HoldersAfterAnEraseThenPurged) {
  Controller(0).Active = true;
  Controller(0).DeleteHolders = true;
  Controller(1).Active = true;
  data.HolderRows[1] = Holder(1, 1000, 3);
  data.HolderRows[2] = Holder(2, 0, 1);  // deleted in the editor
  data.HolderRows[2].Delete = true;
  data.HolderRows[3] = Holder(3, 0, 1);  // saved before it had a card
  data.HolderRows[4] = Holder(4, 77, 0);
  // A record left in the controller from earlier; it has to go with the erase.
  Sim(0).Holders[9] = THolderRecord{9, 5};
  Run(kOpUploadHolders);
  // The unlock and the erase come before the holders, or the erase would wipe what had just been
  // sent. Holders 1, 2 and 3 have bit 0 set and give one 'T' each; holder 4 has an empty mask and
  // is not sent.
  EXPECT_EQ(Commands(0), (Cmds{"L", "W2", "T", "T", "T"}));
  EXPECT_EQ(Commands(1), (Cmds{"T"}));
  EXPECT_FALSE(Controller(0).DeleteHolders);
  EXPECT_EQ(Sim(0).Holders.size(), 3u);
  EXPECT_EQ(Sim(0).Holders.at(1).CardNumber, 1000u);
  EXPECT_EQ(Sim(1).Holders.at(1).AccessA, 1);
  EXPECT_EQ(data.HolderRows[1].Controllers, 0);
  // A row can be purged once it is flagged "Delete", has no card and no controller still waits for
  // it. Purging it earlier would leave the card working in a controller that was never told.
  EXPECT_EQ(data.HolderRows.count(2), 0u);  // purged
  EXPECT_EQ(data.HolderRows.count(3), 1u);  // kept: not flagged "Delete"
  EXPECT_EQ(PassFail(), "PP..............");
}

TEST_F(SequencerTest, EraseWithoutAnswerWaitsAndGoesOn) {
  Controller(0).Active = true;
  Controller(0).DeleteHolders = true;
  data.HolderRows[1] = Holder(1, 1000, 1);
  Fault(0, "W2", TFaultKind::Silence);
  Run(kOpUploadHolders);
  EXPECT_EQ(Commands(0), (Cmds{"L", "W2", "T"}));
  // The erase gets a fixed wait of 10 seconds in place of the usual 400 ms. When that passes in
  // silence the run goes on without repeating the erase, counts no time-out and treats the holders
  // as deleted.
  EXPECT_EQ(Sent[2].AtMs - Sent[1].AtMs, 10000);
  EXPECT_EQ(seq.Statistics().TimeoutErrors, 0);
  EXPECT_FALSE(Controller(0).DeleteHolders);
  EXPECT_EQ(seq.Rows()[0].PassFail, "P");
}

TEST_F(SequencerTest, CardTooWideIsNotCutAndTheControllerFails) {
  Controller(0).Active = true;
  // This is 4294967296 + 1000, one bit more than 32 bits can hold. Cut to 32 bits it would become
  // card 1000 and could let in the wrong person.
  data.HolderRows[1] = Holder(1, 0x1000003E8LL, 1);
  data.HolderRows[2] = Holder(2, 5, 1);
  Run(kOpUploadHolders);
  EXPECT_EQ(Commands(0), (Cmds{"T"}));
  EXPECT_EQ(Sim(0).Holders.count(1), 0u);
  EXPECT_EQ(data.HolderRows[1].Controllers, 1);  // still to be sent
  EXPECT_EQ(data.HolderRows[2].Controllers, 0);
  // Holder 2 went through, but one holder that could not be sent is enough to fail the controller.
  EXPECT_EQ(seq.Rows()[0].PassFail, "F");
}

TEST_F(SequencerTest, ConfigurationDownloadStoresRowsAndServesInactiveControllers) {
  Sim(3).Config.DoorAStrikeTenths = 30;
  Sim(3).Config.DoorFlags = 0x1C;
  Sim(3).Version = {'1', '2', '3'};
  for (int n = 0; n < 16; ++n)
    if (n != 3 && n != 4) Sim(n).Present = false;
  Fault(4, "c", TFaultKind::BadChecksum, 1);
  Controller(3).CfgRequired = true;
  Run(kOpDownloadConfig, true);
  EXPECT_EQ(PassFail(), "FFFPPFFFFFFFFFFF");
  // Answering makes the inactive controller active. Its pending mark is dropped as well, since the
  // row now holds what the controller itself reported.
  EXPECT_TRUE(Controller(3).Active);
  EXPECT_FALSE(Controller(3).CfgRequired);
  EXPECT_DOUBLE_EQ(Controller(3).DoorAStrikeTime, 3.0);
  EXPECT_EQ(Controller(3).Version, "1.23");
  EXPECT_EQ(Controller(3).Memory, 32768);
  // The bad checksum costs the first 'c'; the second is good, and the version is asked for after
  // it.
  EXPECT_EQ(Commands(4), (Cmds{"c", "c", "v"}));
  EXPECT_EQ(seq.Statistics().ChecksumErrors, 1);
  EXPECT_FALSE(Controller(0).Active);
}

TEST_F(SequencerTest, ShortReplyIsNeverReadPastItsEnd) {
  Controller(0).Active = true;
  // A configuration reply too short for its letter costs a try and is not
  // completed from whatever the receiver's buffer held before.
  Fault(0, "c", TFaultKind::ShortReply, -1);
  Run(kOpDownloadConfig, false, 0);
  // The version is still requested after the configuration has used up its three tries, and its
  // good answer does not turn the result into a pass.
  EXPECT_EQ(Commands(0), (Cmds{"c", "c", "c", "v"}));
  EXPECT_EQ(seq.Rows()[0].PassFail, "F");
  // The row expected afterwards: default values throughout, apart from the version and the memory
  // size that come with the 'v' reply. Comparing whole rows catches a field filled from a short
  // reply.
  TControllerRow untouched;
  untouched.DeviceID = 0;
  untouched.Active = true;
  untouched.Version = "1.00";
  untouched.Memory = 32768;
  EXPECT_EQ(Controller(0), untouched);  // the version only
}

TEST_F(SequencerTest, AVersionHoldingANulIsRefusedNotStoredCut) {
  Controller(0).Active = true;
  Controller(0).Version = "1.00";
  Controller(0).Memory = 16384;
  // Read as a C string, this version would end at the NUL and be stored as "2".
  Sim(0).Version = {'2', '\0', '5'};
  Run(kOpDownloadConfig, false, 0);
  // Each 'V' costs a try like a NAK; the configuration before it is kept.
  EXPECT_EQ(Commands(0), (Cmds{"c", "v", "v", "v"}));
  EXPECT_EQ(seq.Rows()[0].PassFail, "F");
  EXPECT_EQ(Controller(0).Version, "1.00");
  // The memory size arrives with the version, so a refused version leaves the old size in place
  // too.
  EXPECT_EQ(Controller(0).Memory, 16384);
  EXPECT_FALSE(Controller(0).CfgRequired);
}

TEST_F(SequencerTest, TransactionsDownloadUntilTheCountersMeet) {
  Controller(2).Active = true;
  Controller(6).Active = true;
  // The card number is above 2,147,483,647, so it would turn negative if a signed 32-bit value
  // were used on the way to the row.
  THolderRow ann = Holder(5, 3000000000LL, 0);
  ann.FirstName = "Ann";
  data.HolderRows[5] = ann;
  Sim(2).Events = {TTransactionRecord{2026, 12, 30, 8, 0, 0, 0x40, 5},
                   TTransactionRecord{2026, 12, 31, 23, 59, 58, 0x50, 0},
                   TTransactionRecord{2027, 1, 1, 0, 0, 7, 0x00, 9}};
  Sim(2).First = 3;
  Sim(2).Second = 0;
  Run(kOpDownloadTransactions);
  // Each 'a' asks for the counters and each 'x' fetches one record while they differ. Three
  // records therefore need three 'x' and four 'a', the last of which finds 3 and 3.
  EXPECT_EQ(Commands(2), (Cmds{"a", "x", "a", "x", "a", "x", "a"}));
  EXPECT_EQ(Commands(6), (Cmds{"a"}));  // equal counters: nothing fetched
  ASSERT_EQ(data.TransactionRows.size(), 3u);
  EXPECT_EQ(data.TransactionRows[0].FirstName, "Ann");
  EXPECT_EQ(data.TransactionRows[0].CardNumber, 3000000000LL);
  EXPECT_EQ(data.TransactionRows[0].DeviceID, 2);
  EXPECT_TRUE(data.TransactionRows[1].System);
  // Slot 9 has no holder row, and the event was an accepted one with code 0, so it gets a name
  // that says so.
  EXPECT_EQ(data.TransactionRows[2].FirstName, "Unknown");
  EXPECT_EQ(Sim(2).Second, 3);
  EXPECT_EQ(PassFail(), "..P...P.........");
}

TEST_F(SequencerTest, TransactionWithNoDateFailsTheControllerAndGoesOn) {
  for (int n : {0, 1}) {
    Controller(n).Active = true;
    Sim(n).Events = {TTransactionRecord{2026, 12, 30, 8, 0, 0, 0, 1},
                     TTransactionRecord{2026, 12, 30, 8, 0, 1, 0, 1}};
    // The second counter is left at its start, so two transactions wait in each controller.
    Sim(n).First = 2;
  }
  Fault(0, "x", TFaultKind::BadDate, 1);
  Run(kOpDownloadTransactions);
  EXPECT_EQ(PassFail(), "FP..............");
  // Controller 0's bad record is not stored, controller 1's two are.
  ASSERT_EQ(data.TransactionRows.size(), 2u);
  // One row of controller 0 here would mean the record without a date had been stored after all.
  for (const TTransactionRow& t : data.TransactionRows) EXPECT_EQ(t.DeviceID, 1);
  // The controller moved past the bad record: the next download goes on.
  Sent.clear();
  Run(kOpDownloadTransactions);
  EXPECT_EQ(PassFail(), "PP..............");
  // Two rows from the first run plus controller 0's second event. Controller 1 has nothing new and
  // must not deliver its rows again.
  EXPECT_EQ(data.TransactionRows.size(), 3u);
}

// A download cut short at one transaction: the next download stores every
// transaction once. One the controller has let go of (it carried out the
// 'x') but whose answer never came is asked for again first; one it never
// let go of is fetched as usual, not twice.
TEST_F(SequencerTest, ATransactionCutShortIsStoredOnceByTheNextDownload) {
  struct TCase {
    const char* What;
    std::vector<TSimulatorFault> Faults;
    size_t StoredFirst;
  };
  // "after" is the number of matching frames that are answered normally before the fault begins:
  // with 1, the first 'x' works and the trouble starts at the second.
  auto fault = [](const char* command, TFaultKind kind, int count, int after = 0, int delayMs = 0) {
    TSimulatorFault f;
    f.Address = 0;
    f.Command = command;
    f.Kind = kind;
    f.Count = count;
    f.After = after;
    f.DelayMs = delayMs;
    return f;
  };
  const TCase cases[] = {
      {"the second answer broken, then silence",
       {fault("x", TFaultKind::BadChecksum, 1, 1), fault("x", TFaultKind::Silence, -1, 2)}, 1},
      {"the second answer later than every try", {fault("x", TFaultKind::Late, -1, 1, 5000)}, 1},
      {"silent at the second 'x'", {fault("x", TFaultKind::Silence, -1, 1)}, 1},
      {"silent at the third 'a'", {fault("a", TFaultKind::Silence, -1, 2)}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The cases share one fixture, so rows, events and both counters are put back before each.
    data.TransactionRows.clear();
    Controller(0).Active = true;
    Sim(0).Events.clear();
    for (int e = 0; e < 4; ++e) Sim(0).Events.push_back(TTransactionRecord{2026, 12, 30, 8, e, 0, 0x01, 0});
    Sim(0).First = 4;
    Sim(0).Second = 0;
    line.Simulator().Faults() = c.Faults;
    Run(kOpDownloadTransactions);
    EXPECT_EQ(PassFail()[0], 'F');
    // Trouble at the second 'x' leaves one row stored. In the last case two 'x' succeed before the
    // third 'a' is met with silence, so two are stored.
    EXPECT_EQ(data.TransactionRows.size(), c.StoredFirst);
    // Answers still under way arrive while nothing waits for them.
    for (int t = 0; t < 100; ++t) line.Advance(kTickMs), seq.Tick();
    line.Simulator().Faults().clear();
    Run(kOpDownloadTransactions);
    EXPECT_EQ(PassFail()[0], 'P');
    ASSERT_EQ(data.TransactionRows.size(), 4u);
    // A multiset keeps duplicates, so a transaction stored twice shows up just as a lost one does.
    // Each event has its own minute, 0 to 3.
    std::multiset<int> minutes;
    for (const TTransactionRow& t : data.TransactionRows) minutes.insert(t.Datestamp.Minute);
    EXPECT_EQ(minutes, (std::multiset<int>{0, 1, 2, 3}));
    EXPECT_EQ(Sim(0).Second, 4);
  }
}

TEST_F(SequencerTest, ClockRead) {
  for (int n : {1, 2}) {
    Controller(n).Active = true;
    Controller(n).TimeMaster = true;
  }
  std::vector<std::string> times;
  seq.OnClockRead = [&](const TControllerClock& c, const std::string& text) { times.push_back(text); };
  Run(kOpReadClock);  // the first time master only
  EXPECT_EQ(Commands(1), (Cmds{"i"}));
  // Both are time masters, but the clock is read from the lower-numbered one.
  EXPECT_TRUE(Commands(2).empty());
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].size(), 8u);

  Fault(1, "i", TFaultKind::BadDate);
  Run(kOpReadClock);
  // A clock reading that cannot be decoded is not passed on: the callback count is still that of
  // the first run.
  EXPECT_EQ(times.size(), 1u);
  EXPECT_EQ(seq.Rows()[1].PassFail, "F");
  EXPECT_FALSE(seq.Busy());
}

TEST_F(SequencerTest, MemoryDownloadOneFilePerController) {
  TTempDir dir;
  for (int n : {0, 3}) Controller(n).Active = true;
  for (int i = 0; i < kMemorySize; ++i) Sim(3).Memory[i] = static_cast<uint8_t>(i * 13);
  seq.FilePrefix = dir.file("DATA - 1530 13 Dec 2026");
  Run(kOpDownloadMemory);
  // Each 'm' brings 8 bytes, so 32,768 bytes take 4096 requests.
  EXPECT_EQ(Commands(3).size(), 4096u);
  EXPECT_EQ(Sent[1].Data, EncodeMemoryRead(8));
  for (int n : {0, 3}) {
    std::ifstream in(MemoryImageFileName(seq.FilePrefix, n), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), size_t(kMemorySize)) << n;
    if (n == 3) {
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), Sim(3).Memory);
    }
  }
  EXPECT_EQ(PassFail(), "P..P............");
}

TEST_F(SequencerTest, MemoryDownloadCutShortLeavesWhatCame) {
  TTempDir dir;
  Controller(0).Active = true;
  Controller(1).Active = true;
  line.Simulator().Faults().push_back({0, "m", TFaultKind::WrongLetter, -1, 0, 'Q'});
  seq.FilePrefix = dir.file("p");
  Run(kOpDownloadMemory);
  EXPECT_EQ(PassFail(), "FP..............");
  // The file is created when the download starts and filled as blocks arrive. The first block
  // failed, so an empty file remains.
  EXPECT_EQ(std::filesystem::file_size(MemoryImageFileName(seq.FilePrefix, 0)), 0u);
  EXPECT_EQ(std::filesystem::file_size(MemoryImageFileName(seq.FilePrefix, 1)), size_t(kMemorySize));
}

TEST_F(SequencerTest, MemoryDownloadIntoAFolderThatIsNotThere) {
  Controller(0).Active = true;
  seq.FilePrefix = "/nonexistent/folder/p";
  seq.Operation = kOpDownloadMemory;
  seq.Activate();
  seq.AllControllers = true;
  // The files are opened before the first frame goes out, so a bad folder is reported by the start
  // itself and leaves the sequencer idle.
  EXPECT_THROW(seq.Start(), EMemoryImageError);
  EXPECT_TRUE(Sent.empty());
  EXPECT_FALSE(seq.Busy());
}

TEST_F(SequencerTest, MemoryUpload) {
  TTempDir dir;
  Controller(1).Active = true;
  Controller(2).Active = true;
  std::string image(kMemorySize, '\0');
  for (int i = 0; i < kMemorySize; ++i) image[i] = static_cast<char>(i * 7 + 1);
  std::ofstream(dir.file("img.zrkbin"), std::ios::binary) << image;
  seq.FilePrefix = dir.file("img.zrkbin");
  Run(kOpUploadMemory);
  Cmds one = Commands(1);
  // The 4096 blocks of 8 bytes are framed by "L" and "W1" in front and "W0" at the end, which
  // makes 4099.
  ASSERT_EQ(one.size(), 4099u);
  EXPECT_EQ(one[0], "L");
  EXPECT_EQ(one[1], "W1");
  EXPECT_EQ(one[4098], "W0");
  // The first two frames open the upload and the third carries block 0, so index 3 is block 1 with
  // image bytes 8 to 15. Its first byte is 8 * 7 + 1 = 57.
  EXPECT_EQ(Sent[3].Data, EncodeMemoryWrite({1, {8 * 7 + 1, 9 * 7 + 1, 10 * 7 + 1, 11 * 7 + 1, 12 * 7 + 1,
                                                 13 * 7 + 1, 14 * 7 + 1, 15 * 7 + 1}}));
  for (int n : {1, 2}) EXPECT_EQ(std::string(Sim(n).Memory.begin(), Sim(n).Memory.end()), image) << n;
  EXPECT_EQ(PassFail(), ".PP.............");
}

TEST_F(SequencerTest, ShortMemoryImageIsRefusedBeforeSending) {
  TTempDir dir;
  Controller(1).Active = true;
  // The file is one block of 8 bytes short. It is measured at the start, because noticing it at
  // the last block would leave a controller half overwritten.
  std::ofstream(dir.file("short.zrkbin"), std::ios::binary) << std::string(kMemorySize - 8, 'x');
  seq.FilePrefix = dir.file("short.zrkbin");
  seq.Operation = kOpUploadMemory;
  seq.Activate();
  seq.AllControllers = true;
  EXPECT_THROW(seq.Start(), EMemoryImageError);
  EXPECT_TRUE(Sent.empty());
  EXPECT_FALSE(seq.Busy());
}

TEST_F(SequencerTest, MemoryUploadToAControllerThatIsNotThere) {
  TTempDir dir;
  Controller(1).Active = true;
  Controller(2).Active = true;
  Sim(1).Present = false;
  std::ofstream(dir.file("img"), std::ios::binary) << std::string(kMemorySize, 'x');
  seq.FilePrefix = dir.file("img");
  Run(kOpUploadMemory);
  // Not unlocked: nothing more goes to it, the others get the image.
  EXPECT_EQ(Commands(1), (Cmds{"L", "L", "L"}));
  // The dead controller costs its three tries and no more; the next one still gets all 4099
  // frames.
  EXPECT_EQ(Commands(2).size(), 4099u);
  EXPECT_EQ(PassFail(), ".FP.............");
}

TEST_F(SequencerTest, FullUpdateRunsFiveStepsWithPauses) {
  for (int n : {0, 1}) Controller(n).Active = true;
  // Little is marked as pending here; the rest of the frames expected below come from UpdateAll,
  // which makes everything due on both controllers.
  Controller(1).HolidaysRequired = true;
  data.HolderRows[1] = Holder(1, 1000, 0);
  data.AccessParameterRows[2] = AccessParameter(2, 0);
  // Row 9 is pending for both controllers but is one that is not sent. Its mask must still end at
  // 0, or it would be shown as due after every update.
  data.AccessParameterRows[9] = AccessParameter(9, 3);
  seq.UpdateAll = true;
  int asked = 0;
  seq.ConfirmUpdateAll = [&] {
    ++asked;
    return true;
  };
  Run(kOpUploadAll);
  EXPECT_EQ(asked, 1);
  // The order of the five steps: date and time, configuration, holders with the erase in front,
  // access parameters, holidays. The eight 'S' frames all belong to row 2.
  Cmds expected = {"I", "C", "L", "W2", "T"};
  for (int d = 0; d < 8; ++d) expected.push_back("S");
  for (int m = 0; m < 12; ++m) expected.push_back("H");
  EXPECT_EQ(Commands(0), expected);
  EXPECT_EQ(Commands(1), expected);
  // The date and time goes once to each (the first frame is not repeated),
  // and 1.5 s pass between the steps.
  ASSERT_GE(Sent.size(), 4u);
  // Each step serves every controller before the next begins: entries 0 and 1 are the date and
  // time for controllers 0 and 1, and entry 2 opens the configuration step after the pause.
  EXPECT_EQ(Sent[2].AtMs - Sent[1].AtMs, kFullUpdatePauseMs);
  for (int n : {0, 1}) {
    EXPECT_FALSE(Controller(n).CfgRequired);
    EXPECT_FALSE(Controller(n).DeleteHolders);
    EXPECT_FALSE(Controller(n).HolidaysRequired);
    EXPECT_FALSE(Controller(n).DateTimeRequired);
  }
  EXPECT_EQ(data.HolderRows[1].Controllers, 0);
  EXPECT_EQ(data.AccessParameterRows[9].Controllers, 0);
  EXPECT_EQ(Finished, std::vector<bool>{false});
  // -1 means that no full update is under way.
  EXPECT_EQ(seq.FullUpdateStep(), -1);
  EXPECT_EQ(PassFail(), "PP..............");
  EXPECT_EQ(seq.Rows()[0].UpdateDue, "");
}

TEST_F(SequencerTest, FullUpdateOfWhatIsPendingAndOneResultForAll) {
  Controller(0).Active = true;
  Controller(0).HolidaysRequired = true;
  Sim(0).Present = true;
  Fault(0, "H", TFaultKind::Nak, -1);
  seq.Operation = kOpUploadAll;
  seq.Activate();
  // The date and time is missing from this list because its mark is set when the update starts,
  // not when the page is shown.
  EXPECT_EQ(seq.Rows()[0].UpdateDue, "Holidays");
  seq.AllControllers = true;
  seq.Start();
  // Steps with nothing pending are passed over, so the run goes from the date and time straight to
  // the holidays.
  Drive();
  // Date and time (always marked), then the holidays, which fail.
  EXPECT_EQ(Commands(0), (Cmds{"I", "H", "H", "H"}));
  EXPECT_EQ(Finished, std::vector<bool>{true});
  // One result for all steps, on the grid of the full update: what failed
  // in any step, and what is still due.
  EXPECT_EQ(seq.Operation, kOpUploadAll);
  EXPECT_EQ(seq.DescriptionConstant(), "sUploadAll");
  EXPECT_EQ(PassFail(), "F...............");
  EXPECT_EQ(seq.Rows()[0].UpdateDue, "Holidays");
  EXPECT_TRUE(Controller(0).HolidaysRequired);
  // The steps keep their own marks: the date and time succeeded and is cleared although the update
  // as a whole failed.
  EXPECT_FALSE(Controller(0).DateTimeRequired);
}

TEST_F(SequencerTest, FullUpdateNotConfirmedSendsNothing) {
  Controller(0).Active = true;
  seq.UpdateAll = true;
  seq.ConfirmUpdateAll = [] { return false; };
  EXPECT_EQ(Run(kOpUploadAll), TCommsSequencer::TStartResult::NotConfirmed);
  EXPECT_TRUE(Sent.empty());
  // The marks are made after the confirmation, so a refusal leaves nothing behind that a later
  // upload would send.
  EXPECT_FALSE(Controller(0).DateTimeRequired);
}

TEST_F(SequencerTest, UpdateColumnOfAFullUpdate) {
  Controller(3).Active = true;
  Controller(3).CfgRequired = true;
  Controller(3).HolidaysRequired = true;
  data.AccessParameterRows[1] = AccessParameter(1, 8);
  data.AccessParameterRows[2] = AccessParameter(2, 8);
  data.HolderRows[1] = Holder(1, 1, 8);
  // Bit 3 is 8 and bit 4 is 16, so this holder is due on controllers 3 and 4.
  data.HolderRows[2] = Holder(2, 2, 8 | 16);
  seq.Operation = kOpUploadAll;
  seq.Activate();
  // Two access parameter rows and two holders are pending, and each kind is still named once.
  EXPECT_EQ(seq.Rows()[3].UpdateDue, "Configuration, Holidays, Access parameters, Holders");
  EXPECT_EQ(seq.Rows()[4].UpdateDue, "Holders");
  EXPECT_EQ(seq.Rows()[0].UpdateDue, "");
  seq.UpdateAll = true;
  // Changing UpdateAll does not rewrite the column by itself; the refill does.
  seq.RefillUpdateColumn();
  EXPECT_EQ(seq.Rows()[0].UpdateDue, "Configuration, Holidays, Time/Date, Access parameters, Holders");
}

TEST_F(SequencerTest, SilentStartWhileBusyDoesNothing) {
  Controller(0).Active = true;
  Controller(0).CfgRequired = true;
  Sim(0).Present = false;
  seq.Operation = kOpUploadConfig;
  seq.Activate();
  seq.AllControllers = true;
  seq.Start();
  // One tick is less than the 400 ms time-out, so the first try is still waiting when the silent
  // start is attempted.
  line.Advance(kTickMs);
  seq.Tick();
  ASSERT_TRUE(seq.Busy());
  EXPECT_FALSE(seq.RunSilent(kOpDownloadTransactions));
  // The refused start must leave the running operation's number alone, or the remaining tries
  // would be handled as a download.
  EXPECT_EQ(seq.Operation, kOpUploadConfig);
  Drive();
  EXPECT_EQ(Commands(0), (Cmds{"C", "C", "C"}));
  // Idle again: a silent download runs on all active controllers.
  Sim(0).Present = true;
  Sent.clear();
  EXPECT_TRUE(seq.RunSilent(kOpDownloadTransactions));
  Drive();
  // The counters are equal, so one 'a' is the whole download.
  EXPECT_EQ(Commands(0), (Cmds{"a"}));
}

// The automatic download starts from whatever row the operator last chose
// in the grid: it still serves every active controller.
TEST_F(SequencerTest, SilentDownloadServesEveryActiveController) {
  for (int n : {0, 2}) Controller(n).Active = true;
  seq.Operation = kOpDownloadTransactions;
  // Controller 5 is inactive, so keeping this choice would make the download serve nobody.
  seq.SelectedController = 5;
  seq.AllControllers = false;
  // The argument asks for a silent activation, which takes every controller and sets the
  // operator's own choice aside until the next ordinary one.
  seq.Activate(true);
  EXPECT_TRUE(seq.AllControllers);
  seq.Start();
  Drive();
  EXPECT_EQ(Commands(0), (Cmds{"a"}));
  EXPECT_EQ(Commands(2), (Cmds{"a"}));
  EXPECT_EQ(PassFail(), "P.P.............");
  // Shown to the operator, the same operation keeps the operator's choice.
  seq.Operation = kOpDownloadTransactions;
  seq.Activate();
  EXPECT_FALSE(seq.AllControllers);
}

// Each operation says what it does; none shows the words of the one before.
TEST_F(SequencerTest, EveryOperationHasItsOwnDescription) {
  std::map<std::string, int> seen;
  for (int op = 1; op <= 11; ++op) {
    seq.Operation = op;
    seq.Activate();
    EXPECT_FALSE(seq.DescriptionConstant().empty()) << op;
    // The insertion fails when an earlier operation has the same text, and the message then looks
    // up which one it was.
    EXPECT_TRUE(seen.emplace(seq.DescriptionConstant(), op).second) << op << " says what "
                                                                    << seen[seq.DescriptionConstant()] << " says";
  }
}

// The device goes away in the middle of a run (a pseudo-terminal whose other
// end closed): the run ends at once, the controller being served and those
// still to come fail as silent, and the status shows the port closed.
TEST_F(SequencerTest, PortClosedUnderARunEndsItAtOnce) {
  for (int n : {0, 2, 5}) {
    Controller(n).Active = true;
    Controller(n).HolidaysRequired = true;
  }
  Sim(2).Present = false;  // the run waits on it when the line goes
  seq.Operation = kOpUploadHolidays;
  seq.Activate();
  seq.AllControllers = true;
  seq.Start();
  // Runs until the first frame to controller 2 has gone out. Controller 0 has finished by then and
  // controller 5 has not been reached.
  while (seq.Busy() && Commands(2).empty()) {
    line.Advance(kTickMs);
    seq.Tick();
  }
  ASSERT_TRUE(seq.Busy());
  EXPECT_EQ(seq.PortStatus(), "COM1 BUSY");
  port.Close();
  // The sequencer has to be told that the port closed; this call, with no further tick, is what
  // ends the run.
  seq.PortStateChanged();
  EXPECT_FALSE(seq.Busy());
  EXPECT_FALSE(seq.TimerRunning());
  EXPECT_EQ(Finished, std::vector<bool>{true});
  // Controller 0 keeps its pass, while 5 fails without a single frame having been sent to it.
  EXPECT_EQ(PassFail(), "P.F..F..........");
  EXPECT_EQ(seq.FailureSummary(), "Controllers 2, 5 did not answer.\nThe serial line was closed.");
  EXPECT_EQ(seq.PortStatus(), "COM1 CLOSED");
  EXPECT_FALSE(Controller(0).HolidaysRequired);
  EXPECT_TRUE(Controller(2).HolidaysRequired);
  // Nothing left to go wrong on later ticks.
  const size_t sent = Sent.size();
  // Fifty ticks are 5 seconds, longer than three tries of 400 ms, so a retry still planned would
  // go out in this time.
  for (int i = 0; i < 50; ++i) {
    line.Advance(kTickMs);
    seq.Tick();
  }
  EXPECT_EQ(Sent.size(), sent);
  EXPECT_EQ(Finished.size(), 1u);
}

TEST_F(SequencerTest, CancelStopsSendingAtOnce) {
  Controller(0).Active = true;
  Controller(0).HolidaysRequired = true;
  Sim(0).Present = false;
  // This run fails because the controller is absent. Its mark stays set, and so the second start
  // has something to send.
  Run(kOpUploadHolidays);
  Sent.clear();
  seq.Operation = kOpUploadHolidays;
  seq.Activate();
  seq.AllControllers = true;
  seq.Start();
  // The first frame leaves within the start itself, before any tick.
  ASSERT_EQ(Sent.size(), 1u);
  seq.Cancel();
  for (int i = 0; i < 50; ++i) {
    line.Advance(kTickMs);
    seq.Tick();
  }
  // A time-out would have repeated the frame after 400 ms; the cancelled run sends nothing for 5
  // seconds.
  EXPECT_EQ(Sent.size(), 1u);
  EXPECT_FALSE(seq.Busy());
  EXPECT_EQ(seq.Operation, 0);
}

TEST_F(SequencerTest, ClosedPortSendsNothing) {
  Controller(0).Active = true;
  Controller(0).CfgRequired = true;
  port.Close();
  EXPECT_EQ(Run(kOpUploadConfig), TCommsSequencer::TStartResult::PortClosed);
  // A silent start on a closed port reports by its return value alone that nothing was started.
  EXPECT_FALSE(seq.RunSilent(kOpDownloadTransactions));
  EXPECT_TRUE(Sent.empty());
}

// Random pending holders and a line that refuses or loses frames at random:
// a bit is cleared only for a holder the controller holds as sent, and a
// controller that passed has nothing left pending.
TEST(SequencerModelTest, BitsClearOnlyForWhatControllersTook) {
  // A fixed seed makes every run draw the same 25 rounds, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    TMemorySerialPort port;
    port.Open("simulated");
    TSimulatedLine line(port);
    TMemoryCommsSiteData data;
    TCommsSequencer seq(port, data);
    for (int n = 0; n < kCommsControllerCount; ++n) {
      TControllerRow row;
      row.DeviceID = n;
      row.Active = n < 4;
      row.DeleteHolders = rng() % 4 == 0;
      data.ControllerRows[n] = row;
    }
    std::map<int, THolderRow> sent;
    for (int k = 0; k < 30; ++k) {
      THolderRow h;
      // Two holders may draw the same key; the later one then replaces the earlier, so a round can
      // have fewer than 30.
      h.Key = static_cast<int>(rng() % kHolderSlots);
      h.CardNumber = rng() % 5 == 0 ? 0 : 1 + rng() % 100000;
      h.Delete = h.CardNumber == 0 && rng() % 2;
      h.Active = rng() % 6 != 0;
      // The masks use bits 0 to 4 while controllers 0 to 3 are active. Bit 4 stays pending, and a
      // holder that has it must not be purged.
      h.Controllers = static_cast<int32_t>(rng() & 0x1F);
      h.AccessA.fill(static_cast<int>(rng() % 10));
      data.HolderRows[h.Key] = h;
    }
    const std::map<int, THolderRow> before = data.HolderRows;
    for (int n = 0; n < 4; ++n) {
      TSimulatorFault f;
      f.Address = n;
      f.Kind = rng() % 2 ? TFaultKind::Nak : TFaultKind::Silence;
      // Up to 7 answers go wrong. With three tries for a frame, small counts are recovered from
      // and larger ones make a controller fail partway, so both outcomes occur.
      f.Count = static_cast<int>(rng() % 8);
      line.Simulator().Faults().push_back(f);
    }
    seq.Operation = kOpUploadHolders;
    seq.Activate();
    seq.AllControllers = true;
    seq.Start();
    for (int i = 0; i < 100000 && seq.Busy(); ++i) {
      line.Advance(kTickMs);
      seq.Tick();
    }
    ASSERT_FALSE(seq.Busy());
    for (const auto& [key, was] : before) {
      auto now = data.HolderRows.find(key);
      // A row that is gone counts as having no bits left, so a purged holder also has to be found
      // in each controller it was meant for.
      const int32_t mask = now == data.HolderRows.end() ? 0 : now->second.Controllers;
      for (int n = 0; n < 4; ++n) {
        // Looks at bits that were set before the run and are clear now; the rest say nothing about
        // what was sent.
        if (!(was.Controllers & (1 << n)) || (mask & (1 << n))) continue;
        // Cleared: the controller has the holder as it was sent.
        const auto& held = line.Simulator().Controller(n).Holders;
        ASSERT_EQ(held.count(key), 1u) << "round " << round << " holder " << key << " controller " << n;
        // An inactive holder is sent with card number 0, so the controller keeps the slot but no
        // card opens it.
        EXPECT_EQ(held.at(key).CardNumber, was.Active ? uint32_t(was.CardNumber) : 0u);
      }
      if (now == data.HolderRows.end()) {
        // A row may disappear only if it was flagged for deletion and had no card.
        EXPECT_TRUE(was.Delete && was.CardNumber == 0) << key;
      }
    }
    for (int n = 0; n < 4; ++n) {
      // A controller that failed may still have holders pending, so the last two checks are for
      // those that passed.
      if (seq.Rows()[n].PassFail != "P") continue;
      EXPECT_FALSE(data.ControllerRows[n].DeleteHolders) << n;
      for (const auto& [key, h] : data.HolderRows) EXPECT_FALSE(h.Controllers & (1 << n)) << key << " " << n;
    }
  }
}

// A holder's mark is cleared only once the controller took it, and written
// while the next holder's frame crosses the line, not between the answer
// and that frame (the table's write would add to every exchange). A write
// that fails then ends the operation with that holder still marked.
TEST_F(SequencerTest, HolderMarkIsWrittenWhileTheNextFrameIsOnTheLine) {
  struct TCase {
    int failingKey;  // 0: none fails
    std::string passFail;
    std::vector<int32_t> masksAfter;  // holders 1 to 3
  };
  // In the second case all three frames are sent. Holder 1 is written, the write for holder 2
  // throws, and holder 3, although sent, is not written any more, which leaves the masks 0, 1, 1.
  const TCase cases[] = {{0, "P", {0, 0, 0}}, {2, "F", {0, 1, 1}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.failingKey);
    struct TRecordingData : TMemoryCommsSiteData {
      const std::vector<TSentFrame>* Sent = nullptr;
      int FailingKey = 0;
      std::vector<std::pair<int, size_t>> Writes;  // key, frames sent by then
      bool SetHolderControllers(int key, int32_t mask) override {
        // Noted before the exception, so the failing write is checked for its timing as well. With
        // three holders the writes come after 2, 3 and 3 frames.
        Writes.push_back({key, Sent->size()});
        if (key == FailingKey) throw std::runtime_error("table is locked");
        return TMemoryCommsSiteData::SetHolderControllers(key, mask);
      }
    } recording;
    // Frames are recorded at the port and not by a sequencer, so those of the second sequencer are
    // counted in the same list.
    recording.Sent = &Sent;
    recording.FailingKey = c.failingKey;
    recording.ControllerRows = data.ControllerRows;
    recording.ControllerRows[0].Active = true;
    for (int key : {1, 2, 3}) recording.HolderRows[key] = Holder(key, 1000 + key, 1);
    Sent.clear();
    TCommsSequencer other(port, recording);
    RunOther(other, kOpUploadHolders, 1000);
    ASSERT_FALSE(other.Busy());
    // Holder k's frame is Sent[k - 1]; its write comes after holder k+1's
    // frame went out (the last one's after its own answer).
    for (const auto& [key, sentBefore] : recording.Writes)
      EXPECT_EQ(sentBefore, static_cast<size_t>(std::min(key + 1, 3))) << "holder " << key;
    EXPECT_EQ(other.Rows()[0].PassFail, c.passFail);
    for (int key : {1, 2, 3}) EXPECT_EQ(recording.HolderRows[key].Controllers, c.masksAfter[key - 1]) << key;
  }
}

// The site's tables failing under an operation (a locked or damaged
// table): the controller being served fails, the operation ends, and the
// program goes on.
TEST_F(SequencerTest, TableThatFailsEndsTheOperationWithAnError) {
  struct TFailingData : TMemoryCommsSiteData {
    // The controller has accepted the frame by the time this is called; what fails is the writing
    // of its row with the mark cleared.
    bool UpdateController(const TControllerRow&) override { throw std::runtime_error("table is locked"); }
  } failing;
  failing.ControllerRows = data.ControllerRows;
  for (int n : {0, 1}) {
    failing.ControllerRows[n].Active = true;
    failing.ControllerRows[n].CfgRequired = true;
  }
  TCommsSequencer other(port, failing);
  std::vector<bool> finished;
  other.OnFinished = [&](bool anyError) { finished.push_back(anyError); };
  RunOther(other, kOpUploadConfig, 100);
  EXPECT_FALSE(other.Busy());
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_EQ(other.Rows()[0].PassFail, "F");
  EXPECT_EQ(other.LastError(), "table is locked");
  EXPECT_EQ(other.FailureSummary(), "Controller 0 failed.\ntable is locked");
  // The upload will be repeated, which does less harm than a mark lost for a row that could not be
  // saved.
  EXPECT_TRUE(failing.ControllerRows[0].CfgRequired);
}

// Noise on the line during a download: whatever arrives, the operation
// ends, nothing crashes, and every row written is one a controller sent.
TEST_F(SequencerTest, NoiseNeverWritesAWrongRow) {
  std::mt19937 rng(21);
  for (int n = 0; n < 4; ++n) {
    Controller(n).Active = true;
    Sim(n).Events.clear();
    // The minute is the controller's number and the hour is 10, so a stored row tells which
    // controller it should have come from.
    for (int e = 0; e < 5; ++e) Sim(n).Events.push_back(TTransactionRecord{2026, 12, 1 + e, 10, n, e, 0x40, 3});
    Sim(n).First = 5;
  }
  seq.Operation = kOpDownloadTransactions;
  seq.Activate();
  seq.AllControllers = true;
  seq.Start();
  for (int tick = 0; seq.Busy() && tick < 20000; ++tick) {
    std::string noise;
    int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      // About a quarter of the bytes come from a short set with ACK, NAK and NUL in it, as purely
      // random bytes would seldom look like an answer.
      noise.push_back(static_cast<char>(rng() % 4 == 0 ? "\x04\x06\x15\x00"[rng() % 4] : b));
    }
    // The noise goes in ahead of the line's own bytes for this tick, in about one tick out of
    // three, so it can land in front of a real answer or between two.
    if (rng() % 3 == 0) port.Receive(noise);
    line.Advance(kTickMs);
    seq.Tick();
  }
  ASSERT_FALSE(seq.Busy());
  // How many rows arrive is not checked, since noise may use up a controller's tries. What did
  // arrive must match its sender.
  for (const TTransactionRow& t : data.TransactionRows) {
    ASSERT_GE(t.DeviceID, 0);
    ASSERT_LT(t.DeviceID, 4);
    EXPECT_EQ(t.Datestamp.Hour, 10);
    EXPECT_EQ(t.Datestamp.Minute, t.DeviceID);
  }
}

}  // namespace
