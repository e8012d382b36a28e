// The simulated controllers, driven in-process: what each command does to
// a controller and what it answers, the misbehaviour switches, the frame
// reader's resynchronisation, and the state file.
#include <gtest/gtest.h>

#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "tests/support/ByteText.h"
#include "tools/controller_sim/ControllerSimulator.h"

namespace {

// The answer as text: "ACK", "NAK", "reply <hex>" (with " bad" for a wrong
// checksum), "" for silence; several answers joined by " | ".
std::string Describe(const std::vector<TSimulatorOutput>& outputs) {
  std::string text;
  for (const TSimulatorOutput& o : outputs) {
    if (!text.empty()) text += " | ";
    std::string_view b = o.Bytes;
    // One output can carry more than one answer, so it is read item by item until nothing is left:
    // a single ACK or NAK byte, or a whole frame. What follows an item is joined by a space, while
    // " | " marks the start of another output.
    while (!b.empty()) {
      if (static_cast<uint8_t>(b[0]) == qvframe::kACK) {
        text += "ACK";
        b.remove_prefix(1);
      } else if (static_cast<uint8_t>(b[0]) == qvframe::kNAK) {
        text += "NAK";
        b.remove_prefix(1);
      } else {
        TParsedFrame f;
        // Bytes that are no complete frame for the host end the description at once, since there
        // is no known point to read on from. The hex then covers everything left, including a good
        // frame behind stray bytes, and later outputs are not described.
        if (ParseFrame(b, f) != TFrameParse::Complete || !f.ToHost()) return text + "garbage " + Hex(b);
        text += "reply " + Hex(f.Data) + (f.ChecksumOK ? "" : " bad");
        b.remove_prefix(f.Size);
      }
      if (!b.empty()) text += " ";
    }
  }
  return text;
}

// A simulator with a clock that moves only when a test changes now, in milliseconds. Raw passes
// that time along with the frame, so clock and delay results can be given exactly.
struct TBench {
  TControllerSimulator sim{0};
  int64_t now = 0;

  std::vector<TSimulatorOutput> Raw(int address, const std::string& data) {
    return sim.Receive(BuildCommandFrame(address, data), now);
  }
  std::string Ask(int address, const std::string& data) { return Describe(Raw(address, data)); }
  // Gives the data of a lone reply frame, or "" when there is silence, several outputs or
  // something that does not parse. It checks neither the direction nor the checksum; Ask is the
  // one that shows a wrong checksum.
  std::string ReplyData(int address, const std::string& data) {
    std::vector<TSimulatorOutput> out = Raw(address, data);
    TParsedFrame f;
    if (out.size() != 1 || ParseFrame(out[0].Bytes, f) != TFrameParse::Complete) return "";
    return f.Data;
  }
};

// Several fields set away from zero, so that a kept configuration can be told from
// TControllerConfig{}, which the tests expect of a controller nobody has set.
TControllerConfig SomeConfig() {
  TControllerConfig c;
  c.DoorAStrikeTenths = 30;
  c.DoorBOpenDelayTenths = 10;
  c.DoorFlags = 0x1C;
  c.ReaderFlags = qvconfig::kTimeMaster;
  c.DoorStates = 0x21;
  return c;
}

TEST(ControllerSimulatorTest, ConfigurationIsKeptAndReadBack) {
  TBench b;
  EXPECT_EQ(b.Ask(3, EncodeConfig(SomeConfig())), "ACK");
  EXPECT_EQ(DecodeConfig(b.ReplyData(3, EncodeRequest('c'))), SomeConfig());
  // Address 4 was never configured, so the command to address 3 must not have reached it.
  EXPECT_EQ(DecodeConfig(b.ReplyData(4, EncodeRequest('c'))), TControllerConfig{});
  // Wrong lengths and arguments are refused.
  EXPECT_EQ(b.Ask(3, EncodeConfig({}).substr(0, 15)), "NAK");
  EXPECT_EQ(b.Ask(3, "c\x06"), "NAK");
  EXPECT_EQ(b.Ask(3, "?\x05"), "NAK");
  // Read straight from the controller: the three refused commands left the earlier configuration
  // in place.
  EXPECT_EQ(b.sim.Controller(3).Config, SomeConfig());
}

TEST(ControllerSimulatorTest, AbsentAddressesStaySilent) {
  TBench b;
  // Once a list is loaded, an address missing from it is absent, just like one marked "present":
  // false. Address 3 gives no "present" and so counts as present.
  b.sim.Load(TJson::Parse(R"({"controllers": [{"address": 3}, {"address": 5, "present": false}]})"), 0);
  EXPECT_EQ(b.Ask(3, EncodeRequest('v')), "reply 56 31 30 30 00 80");
  for (int address : {0, 4, 5, 15}) EXPECT_EQ(b.Ask(address, EncodeRequest('v')), "") << address;
  std::string bad = BuildCommandFrame(4, EncodeRequest('v'));
  // The last byte of a frame is its checksum. A present controller answers a wrong one with NAK,
  // but here nobody is at address 4, so even the NAK must not come.
  bad.back() ^= 1;
  EXPECT_EQ(Describe(b.sim.Receive(bad, 0)), "");
}

TEST(ControllerSimulatorTest, BadChecksumIsNakedAndChangesNothing) {
  TBench b;
  std::string frame = BuildCommandFrame(2, EncodeConfig(SomeConfig()));
  frame.back() ^= 0x40;
  EXPECT_EQ(Describe(b.sim.Receive(frame, 0)), "NAK");
  EXPECT_EQ(b.sim.Controller(2).Config, TControllerConfig{});
  // A frame with a wrong checksum is counted under this fixed text, not under its command.
  EXPECT_EQ(b.sim.Controller(2).Received["bad checksum"], 1);
}

TEST(ControllerSimulatorTest, ClockRunsFromWhereItWasSet) {
  TBench b;
  TDateTimeCommand set;
  // The last number is the weekday: 4 is Thursday, which 31 December 2026 is.
  set.Clock = {2026, 12, 31, 23, 59, 58, 4};
  set.SummerDay = 29, set.SummerMonth = 3, set.WinterDay = 25, set.WinterMonth = 10;
  set.DaylightFlags = 2;
  b.now = 1000;
  EXPECT_EQ(b.Ask(1, EncodeDateTimeCommand(set)), "ACK");
  // 3500 ms after the clock was set. 23:59:58 plus three whole seconds is 00:00:01, and the half
  // second does not show. Day, month, year and weekday all roll over together.
  b.now = 4500;
  EXPECT_EQ(DecodeClockReply(b.ReplyData(1, EncodeRequest('i'))),
            (TControllerClock{2027, 1, 1, 0, 0, 1, 5}));
  EXPECT_EQ(b.sim.Controller(1).Daylight, set);

  // A date that does not exist is refused and the clock stays as it was.
  TDateTimeCommand bad = set;
  bad.Clock.Month = 2, bad.Clock.Day = 30;
  EXPECT_EQ(b.Ask(1, EncodeDateTimeCommand(bad)), "NAK");
  EXPECT_EQ(DecodeClockReply(b.ReplyData(1, EncodeRequest('i')))->Year, 2027);

  // This clock is stopped, so the minute added below must not move it. The state gives no weekday,
  // yet the reply has 1, because 1 June 2026 is a Monday.
  b.sim.Load(TJson::Parse(R"({"controllers": [{"address": 1, "clock": {
      "date": "2026-06-01", "time": "12:00:00", "running": false}}]})"), b.now);
  b.now += 60000;
  EXPECT_EQ(DecodeClockReply(b.ReplyData(1, EncodeRequest('i'))),
            (TControllerClock{2026, 6, 1, 12, 0, 0, 1}));
}

TEST(ControllerSimulatorTest, HolidaysSchedulesAndHolders) {
  TBench b;
  // Months count from 0, so 11 is December and the highest accepted; the refused 12 below is one
  // past it.
  EXPECT_EQ(b.Ask(0, EncodeHolidays({11, 0x03000000})), "ACK");
  EXPECT_EQ(b.sim.Controller(0).Holidays[11], 0x03000000u);
  TAccessParameterDay day;
  day.Slot = 23;
  day.ZoneActive[0] = true;
  day.Breaks[0] = {8, 30};
  EXPECT_EQ(b.Ask(0, EncodeAccessParameterDay(day)), "ACK");
  EXPECT_EQ(b.sim.Controller(0).AccessDays.at(23), day);
  EXPECT_EQ(b.Ask(0, EncodeHolder({1998, 1000, true, 3, 9})), "ACK");
  EXPECT_EQ(b.sim.Controller(0).Holders.at(1998), (THolderRecord{1998, 1000, true, 3, 9}));

  // Out of range: month 12, slot 64, holder slot 1999, a break at 24:00.
  std::string month = EncodeHolidays({0, 1});
  month[1] = 12;
  std::string slot = EncodeAccessParameterDay(day);
  slot[1] = 64;
  std::string holder = EncodeHolder({0, 1, false, 0, 0});
  // The slot number goes low byte first: 1999 is 0x07CF, sent as CF 07. Slot 1998, accepted above,
  // is the last one.
  holder[1] = static_cast<char>(1999 & 0xFF), holder[2] = static_cast<char>(1999 >> 8);
  std::string hour = EncodeAccessParameterDay(day);
  // Times are in BCD, so 0x24 stands for hour 24.
  hour[13] = 0x24;
  // Each message is an accepted one with a single field changed, so the NAK can only come from
  // that field.
  for (const std::string& data : {month, slot, holder, hour}) EXPECT_EQ(b.Ask(0, data), "NAK") << Hex(data);
}

TEST(ControllerSimulatorTest, HolderEraseNeedsThePreparation) {
  TBench b;
  b.Ask(6, EncodeHolder({5, 77, false, 1, 1}));
  EXPECT_EQ(b.Ask(6, EncodeWriteMode('2')), "NAK");
  // The refused erase must not have removed the holder; otherwise the successful erase below would
  // prove nothing.
  EXPECT_EQ(b.sim.Controller(6).Holders.size(), 1u);
  EXPECT_EQ(b.Ask(6, EncodePrepare()), "ACK");
  EXPECT_EQ(b.Ask(6, EncodeWriteMode('2')), "ACK");
  EXPECT_TRUE(b.sim.Controller(6).Holders.empty());
  EXPECT_EQ(b.Ask(6, EncodeWriteMode('2')), "NAK");  // one erase per preparation
  EXPECT_EQ(b.Ask(6, "L\x08\x09"), "NAK");
}

TEST(ControllerSimulatorTest, MemoryIsWrittenOnlyWhileOpen) {
  TBench b;
  // Writes go by block number and reads by byte address. Blocks are 8 bytes, so block 4095 starts
  // at 4095 * 8 = 32760 and ends with the memory at 32768.
  TMemoryWrite last{4095, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(b.Ask(7, EncodeMemoryWrite(last)), "NAK");
  // Opening the memory needs the same preparation as the erase; without it mode '1' is refused.
  EXPECT_EQ(b.Ask(7, EncodeWriteMode('1')), "NAK");
  EXPECT_EQ(b.Ask(7, EncodePrepare()), "ACK");
  EXPECT_EQ(b.Ask(7, EncodeWriteMode('1')), "ACK");
  EXPECT_EQ(b.Ask(7, EncodeMemoryWrite(last)), "ACK");
  EXPECT_EQ(b.Ask(7, EncodeWriteMode('0')), "ACK");
  EXPECT_EQ(b.Ask(7, EncodeMemoryWrite({0, {9}})), "NAK");
  // Read back by byte address; the block at 32760 is the last there is.
  EXPECT_EQ(b.Ask(7, EncodeMemoryRead(32760)), "reply 4D 01 02 03 04 05 06 07 08");
  // Eight bytes from 32764 or from 32761 would run past 32768.
  EXPECT_EQ(b.Ask(7, EncodeMemoryRead(32764)), "NAK");
  EXPECT_EQ(b.Ask(7, EncodeMemoryRead(32761)), "NAK");
  // Block 0 still reads as zeros, so the write refused after closing left nothing behind.
  EXPECT_EQ(b.Ask(7, EncodeMemoryRead(0)), "reply 4D 00 00 00 00 00 00 00 00");
}

TEST(ControllerSimulatorTest, TransactionsAreFetchedOnceAndResentOnRequest) {
  TBench b;
  // The events held are the ones just before "first". With 65535 and three events they are
  // numbered 65532, 65533 and 65534, and "second" at 65533 points to the middle one.
  b.sim.Load(TJson::Parse(R"({"controllers": [{"address": 2, "transactions": {
      "first": 65535, "second": 65533, "events": [
        {"time": "2026-12-30 08:00:00", "flags": 0, "slot": 1},
        {"time": "2026-12-31 23:59:58", "flags": 0, "slot": 5},
        {"time": "2027-01-01 00:00:07", "flags": 97, "slot": 0}]}}]})"), 0);
  auto counters = [&] { return *DecodeCountersReply(b.ReplyData(2, EncodeRequest('a'))); };
  EXPECT_EQ(counters(), (TTransactionCounters{65535, 65533}));
  // After the letter 58 come second, minute, hour, day, month and year in BCD, then the flags and
  // the slot, low byte first: 23:59:58 on 31-12-26, flags 0, slot 5.
  EXPECT_EQ(b.Ask(2, EncodeTransactionAck(65533)), "reply 58 58 59 23 31 12 26 00 05 00");
  EXPECT_EQ(counters(), (TTransactionCounters{65535, 65534}));
  // The host lost that answer and asks again: the same event, no step.
  EXPECT_EQ(b.Ask(2, EncodeTransactionAck(65533)), "reply 58 58 59 23 31 12 26 00 05 00");
  EXPECT_EQ(counters(), (TTransactionCounters{65535, 65534}));
  // The next number brings the third event, flags 97, and moves the second counter level with the
  // first: nothing is left to fetch.
  EXPECT_EQ(DecodeTransactionReply(b.ReplyData(2, EncodeTransactionAck(65534)))->Flags, 97);
  EXPECT_EQ(counters(), (TTransactionCounters{65535, 65535}));
  EXPECT_EQ(b.Ask(2, EncodeTransactionAck(65535)), "NAK");  // nothing recorded there yet
  EXPECT_EQ(b.Ask(2, EncodeTransactionAck(0)), "NAK");
}

// One switch and the answers it should lead to. The fault is a single JSON object; the test puts
// the list brackets around it.
struct TFaultCase {
  const char* name;
  const char* fault;
  std::string data;
  std::vector<std::string> answers;  // to the same frame sent again and again
};

TEST(ControllerSimulatorTest, MisbehaviourSwitches) {
  const std::string c = EncodeRequest('c');
  const std::string v = EncodeRequest('v');
  const std::string cfg = EncodeConfig({});
  const std::string cReply = "reply 43 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const std::string vReply = "reply 56 31 30 30 00 80";
  // A fault without an address or command applies to all of them. "after" lets that many matching
  // frames through first, "count" limits how often the fault strikes, and without "count" it goes
  // on. "length" counts data bytes including the letter; without it a short reply loses one byte.
  const TFaultCase cases[] = {
      {"silence once", R"({"address": 3, "kind": "silence", "count": 1})", c, {"", cReply}},
      {"NAK the first two tries", R"({"address": 3, "command": "c", "kind": "nak", "count": 2})", c,
       {"NAK", "NAK", cReply}},
      {"NAK on an ACK command", R"({"kind": "nak", "count": 1})", cfg, {"NAK", "ACK"}},
      {"another address is not touched", R"({"address": 4, "kind": "silence"})", c, {cReply, cReply}},
      {"another command is not touched", R"({"command": "v", "kind": "silence"})", c, {cReply}},
      {"bad checksum", R"({"kind": "bad-checksum", "count": 1})", v, {vReply + " bad", vReply}},
      {"wrong letter", R"({"kind": "wrong-letter", "letter": "Z"})", v, {"reply 5A 31 30 30 00 80"}},
      {"a frame where an ACK belongs", R"({"kind": "wrong-letter", "letter": "C"})", cfg, {"reply 43"}},
      {"short reply", R"({"kind": "short-reply", "length": 3})", v, {"reply 56 31 30"}},
      {"one byte short", R"({"kind": "short-reply"})", v, {"reply 56 31 30 30 00"}},
      {"stray bytes", R"({"kind": "stray-bytes", "bytes": "41 FF"})", v, {"garbage 41 FF 04 00 00 00 00 06 00 02 56 31 30 30 00 80 03 E7"}},
      {"silence after two frames", R"({"kind": "silence", "after": 2})", c, {cReply, cReply, "", ""}},
      {"one NAK after one frame",
       R"({"command": "c", "kind": "nak", "after": 1, "count": 1})", c, {cReply, "NAK", cReply}},
  };
  for (const TFaultCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    // A new bench for each case, since the faults keep count of the frames they have seen.
    TBench b;
    b.sim.Faults() = TControllerSimulator::LoadFaults(TJson::Parse(std::string("[") + fc.fault + "]"));
    for (const std::string& expected : fc.answers) EXPECT_EQ(b.Ask(3, fc.data), expected);
  }
}

TEST(ControllerSimulatorTest, LateAnswersAndBadDates) {
  TBench b;
  b.now = 2000;
  b.sim.Faults() = TControllerSimulator::LoadFaults(TJson::Parse(
      R"([{"command": "i", "kind": "bad-date"}, {"command": "a", "kind": "late", "delayMs": 750}])"));
  // Raw rather than Ask, because the text from Describe does not show when an answer is due.
  std::vector<TSimulatorOutput> late = b.Raw(0, EncodeRequest('a'));
  ASSERT_EQ(late.size(), 1u);
  // The due time is a point on the bench's clock, not a delay: 2000 + 750.
  EXPECT_EQ(late[0].DueMs, 2750);
  std::string clock = b.ReplyData(0, EncodeRequest('i'));
  ASSERT_EQ(clock.size(), kClockReplyLength);
  // 0x1A is not a BCD number, so the decoder has to refuse the reply although its length is right.
  EXPECT_EQ(static_cast<uint8_t>(clock[6]), 0x1A);
  EXPECT_FALSE(DecodeClockReply(clock));

  // Loading a state replaces the switches too.
  b.sim.Load(TJson::Parse(R"({"controllers": [{"address": 0, "transactions": {
      "events": [{"time": "2026-01-02 03:04:05", "slot": 9}], "second": 0}}],
      "faults": [{"kind": "bad-date"}]})"), 0);
  // The loaded fault names no command, so it reaches the transaction reply as well as the clock
  // reply.
  EXPECT_FALSE(DecodeTransactionReply(b.ReplyData(0, EncodeTransactionAck(0))));
}

TEST(ControllerSimulatorTest, FramesAreReadWhateverTheChunking) {
  TBench b;
  std::string two = BuildCommandFrame(1, EncodeRequest('v')) + BuildCommandFrame(2, EncodeRequest('v'));
  // Three bytes that start no frame come first; the reader has to skip them and still find both
  // commands.
  std::string line = Bytes("FF 00 41") + two;
  std::vector<TSimulatorOutput> all;
  // One byte per call, so the simulator must keep a partial frame from call to call. Each answer
  // comes out as an output of its own, hence the " | ".
  for (char ch : line)
    for (TSimulatorOutput& o : b.sim.Receive(std::string(1, ch), 0)) all.push_back(o);
  EXPECT_EQ(Describe(all), "reply 56 31 30 30 00 80 | reply 56 31 30 30 00 80");
  // Frames for the host on the line (another controller answering) are
  // not commands.
  EXPECT_EQ(Describe(b.sim.Receive(BuildReplyFrame("v\x05"), 0)), "");
}

TEST(ControllerSimulatorTest, BrokenFramesDoNotHideTheNextOne) {
  TBench b;
  std::string whole = BuildCommandFrame(3, EncodeRequest('a'));
  // A frame whose ETX is damaged: read on from its next EOT.
  std::string damaged = whole;
  // The ETX is the last byte but one, just before the checksum.
  damaged[damaged.size() - 2] = 0x7F;
  EXPECT_EQ(b.Ask(3, "x"), "NAK");
  // Only the whole frame is answered; the damaged one does not even get a NAK.
  EXPECT_EQ(Describe(b.sim.Receive(damaged + whole, 0)), "reply 41 00 00 00 00");

  // A frame cut in half, then a pause: the half is forgotten.
  b.sim.Receive(whole.substr(0, 6), 1000);
  EXPECT_TRUE(b.sim.HasPartialFrame());
  // The pause counts from the last bytes received, at 1000. One millisecond short of kFrameGapMs
  // the half is still kept; at exactly kFrameGapMs it is dropped.
  b.sim.Idle(1000 + TControllerSimulator::kFrameGapMs - 1);
  EXPECT_TRUE(b.sim.HasPartialFrame());
  b.sim.Idle(1000 + TControllerSimulator::kFrameGapMs);
  EXPECT_FALSE(b.sim.HasPartialFrame());
  EXPECT_EQ(Describe(b.sim.Receive(whole, 2000)), "reply 41 00 00 00 00");
}

TEST(ControllerSimulatorTest, StateSurvivesDumpAndLoad) {
  TBench b;
  b.Ask(9, EncodeConfig(SomeConfig()));
  b.Ask(9, EncodeHolder({12, 0xCAFE, true, 2, 8}));
  b.Ask(9, EncodeHolidays({1, 0x10}));
  TAccessParameterDay day;
  day.Slot = 8;
  day.ZoneActive = {true, true, false, false, true};
  day.Breaks = {{{7, 0}, {12, 15}, {18, 0}, {23, 59}}};
  b.Ask(9, EncodeAccessParameterDay(day));
  b.Ask(9, EncodePrepare());
  b.Ask(9, EncodeWriteMode('1'));
  b.Ask(9, EncodeMemoryWrite({100, {0xAB, 0xCD}}));
  b.sim.Faults() = TControllerSimulator::LoadFaults(TJson::Parse(R"([{"address": 9, "kind": "late", "delayMs": 5}])"));
  // Dumped, loaded and dumped again at the same time, 5000, so that a running clock cannot make
  // the two texts differ.
  const std::string dumped = b.sim.Dump(5000).Dump();

  TControllerSimulator other(0);
  other.Load(TJson::Parse(dumped), 5000);
  EXPECT_EQ(other.Dump(5000).Dump(), dumped);
  EXPECT_EQ(other.Controller(9).Holders.at(12).CardNumber, 0xCAFEu);
  // Block 100 starts at byte 100 * 8 = 800.
  EXPECT_EQ(other.Controller(9).Memory[800], 0xAB);
  EXPECT_TRUE(other.Controller(9).WriteOpen);
  EXPECT_EQ(other.Controller(9).Received["C"], 1);
}

// Whatever state the controllers reach, its dump loads back to the same
// state: values at the top of their ranges, commands that are no letters,
// counters that have wrapped, faults used up.
TEST(ControllerSimulatorTest, EveryDumpReloads) {
  TBench b;
  b.Ask(4, EncodeHolidays({11, 0xFFFFFFFFu}));
  b.Ask(4, EncodeHolidays({0, 0x80000000u}));
  b.Ask(4, EncodeHolder({1998, 0xFFFFFFFFu, true, 15, 15}));
  // Bytes that are not printable are counted under their hex value in angle brackets, here "<FF>",
  // so the dump can use them as names.
  b.Ask(4, std::string("\xFF\x01", 2));
  b.Ask(4, std::string("W\x80", 2));
  // A quote as the command: its name has to be escaped in the dump to load back.
  b.Ask(4, std::string("\"", 1));
  // These values are set directly, as the test needs counters just past their wrap without
  // recording that many events.
  TSimulatedController& c = b.sim.Controller(4);
  c.Events.clear();
  for (int i = 0; i < 5; ++i) c.Events.push_back({2099, 12, 31, 23, 59, 59, 0xFF, 65535});
  // Counting back from 2, the five events are numbered 65533, 65534, 65535, 0 and 1, so the 65534
  // in Second is one of those held.
  c.First = 2;  // the five held end just before 2: the counter has wrapped
  c.Second = 65534;
  c.Config.DoorFlags = 0xFF;
  c.ClockRunning = false;
  b.sim.Faults() = TControllerSimulator::LoadFaults(TJson::Parse(
      R"([{"address": 4, "kind": "nak", "count": 0}, {"kind": "stray-bytes", "bytes": ""}])"));
  const std::string dumped = b.sim.Dump(1000).Dump();

  TControllerSimulator other(0);
  ASSERT_NO_THROW(other.Load(TJson::Parse(dumped), 1000)) << dumped.substr(0, 2000);
  EXPECT_EQ(other.Dump(1000).Dump(), dumped);
  EXPECT_EQ(other.Controller(4).Holidays[11], 0xFFFFFFFFu);
  EXPECT_EQ(other.Controller(4).Holidays[0], 0x80000000u);
  EXPECT_EQ(other.Controller(4).Received.count("<FF>"), 1u);
  EXPECT_EQ(other.Controller(4).Received.count("W<80>"), 1u);
  EXPECT_EQ(other.Controller(4).Second, 65534);
}

TEST(ControllerSimulatorTest, BadStateIsRefusedWhole) {
  // Some of these fail in the parser and the rest in Load. The one with "first": 5 claims events 0
  // to 4 but holds none; the "explode" one has a good controller list and fails only at its
  // faults.
  const char* bad[] = {
      R"({"controllers": [{"address": 16}]})",
      R"({"controllers": [{"address": 1, "holders": [{"slot": 1999}]}]})",
      R"({"controllers": [{"address": 1, "clock": {"date": "2026-02-30"}}]})",
      R"({"controllers": [{"address": 1, "version": "1.2.3"}]})",
      R"({"controllers": [{"address": 1, "memory": "00"}]})",
      R"({"controllers": [{"address": 1, "transactions": {"first": 5, "second": 0, "events": []}}]})",
      R"({"controllers": [{"address": 1, "config": {"doorFlags": 256}}]})",
      R"({"controllers": [{"address": 2}], "faults": [{"kind": "explode"}]})",
      R"([1, 2])",
      R"({"controllers": [{"address": 2},]})",
  };
  for (const char* text : bad) {
    TBench b;
    b.Ask(2, EncodeConfig(SomeConfig()));
    EXPECT_THROW(b.sim.Load(TJson::Parse(text), 0), EJsonError) << text;
    // None of the lists names address 0, so it would have gone absent had Load applied a list
    // before finding the error.
    EXPECT_TRUE(b.sim.Controller(0).Present) << text;
    // Likewise the two texts that list address 2 without a configuration must not have reset it.
    EXPECT_EQ(b.sim.Controller(2).Config, SomeConfig()) << text;
  }
}

TEST(JsonTest, ReadsAndWritesWhatItReads) {
  TJson v = TJson::Parse(R"( {"a": [1, -2.5, 1e3, true, false, null], "s": "q\"\\\n\u00e9\ud83d\ude00", "o": {}} )");
  // 1e3 is a whole number however it is written and reads as an integer; -2.5 below does not.
  EXPECT_EQ(v.Find("a")->Items()[2].AsInt(), 1000);
  EXPECT_EQ(v.Find("s")->AsString(), "q\"\\\n\xC3\xA9\xF0\x9F\x98\x80");
  // Dump is compared with Dump, not with the source text, whose spacing and escapes need not come
  // back the same.
  EXPECT_EQ(TJson::Parse(v.Dump()).Dump(), v.Dump());
  EXPECT_THROW(v.Find("a")->Items()[1].AsInt("x"), EJsonError);
  EXPECT_THROW(v.Find("s")->AsBool("x"), EJsonError);
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\\x\"", "01x", "[1] 2", "\"\x01\"", "nul"})
    EXPECT_THROW(TJson::Parse(bad), EJsonError) << bad;
  // The brackets match, so it is the depth of 100 that is refused.
  EXPECT_THROW(TJson::Parse(std::string(100, '[') + std::string(100, ']')), EJsonError);
}

}  // namespace
