// The receiver and the frame builders against the controller simulator
// over a pseudo-terminal: requests go out, replies come back and decode.
#include <gtest/gtest.h>

#include <chrono>

#include "comms/ControllerMessages.h"
#include "tests/support/HostLine.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

const char kRoundTripState[] = R"({"controllers": [
  {"address": 3, "version": "123", "memorySize": 32768,
   "config": {"doorAStrikeTenths": 30, "doorALeftOpen": 30, "doorFlags": 28, "octPulseTime": 5},
   "transactions": {"first": 3, "second": 0, "events": [
     {"time": "2026-12-30 08:00:00", "flags": 0, "slot": 1},
     {"time": "2026-12-31 23:59:58", "flags": 80, "slot": 0},
     {"time": "2027-01-01 00:00:07", "flags": 1, "slot": 5}]}},
  {"address": 9}]})";

// Every test gets a fresh simulator process loaded with the state above. line opens the
// simulator's pseudo-terminal path, so sim has to stay declared before it: members are built in
// that order and torn down in reverse.
class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.LoadState(kRoundTripState); }
  TControllerSimulatorProcess sim;
  THostLine line{sim.PtyPath()};
};

TEST_F(RoundTripTest, RequestGoesOutAndTheReplyDecodes) {
  // The reply opens with the request letter in upper case (43 is 'C'), and the state's values show
  // in it: 1E is 30 for the strike and left-open times, 1C is 28 for the flags, 05 the pulse time.
  ASSERT_EQ(line.Exchange(3, EncodeRequest('c')), "reply 43 00 00 1E 00 00 1E 00 00 00 00 1C 00 00 05 00");
  std::optional<TControllerConfig> config = DecodeConfig(line.LastReply);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->DoorAStrikeTenths, 30);
  EXPECT_TRUE(line.protocol.ChecksumOK());

  ASSERT_EQ(line.Exchange(3, EncodeRequest('v')).substr(0, 5), "reply");
  std::optional<TVersionReply> version = DecodeVersionReply(line.LastReply);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->VersionText(), "1.23");
  EXPECT_EQ(version->MemorySize, 32768);
}

TEST_F(RoundTripTest, WhatIsUploadedComesBack) {
  TControllerConfig config;
  config.DoorBStrikeTenths = 45;
  config.DoorStates = 0x12;
  EXPECT_EQ(line.Exchange(9, EncodeConfig(config)), "ACK");
  line.Exchange(9, EncodeRequest('c'));
  EXPECT_EQ(DecodeConfig(line.LastReply), config);

  TDateTimeCommand dt;
  dt.Clock = {2026, 12, 31, 23, 59, 58, 4};
  EXPECT_EQ(line.Exchange(9, EncodeDateTimeCommand(dt)), "ACK");
  line.Exchange(9, EncodeRequest('i'));
  std::optional<TControllerClock> clock = DecodeClockReply(line.LastReply);
  ASSERT_TRUE(clock);
  EXPECT_GE(clock->Year, 2026);  // it runs on: a few seconds may have passed
}

TEST_F(RoundTripTest, SilenceNakAndRetries) {
  EXPECT_EQ(line.Exchange(4, EncodeRequest('c'), 300), "");  // nobody at 4
  std::string bad = BuildCommandFrame(3, EncodeRequest('c'));
  bad.back() ^= 0x10;
  EXPECT_EQ(line.SendRaw(bad), "NAK");

  // Three tries, as the sequencer makes them: two NAKs, then the reply.
  sim.SetFaults(R"([{"address": 3, "command": "c", "kind": "nak", "count": 2}])");
  std::string answer;
  int tries = 0;
  while (tries < 3 && (answer = line.Exchange(3, EncodeRequest('c'))) == "NAK") ++tries;
  // tries counts only the NAKs: the loop stops on the third exchange, whose answer is the reply,
  // with tries still at 2.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(answer.substr(0, 8), "reply 43");
}

TEST_F(RoundTripTest, DamagedAnswersStillFrameCorrectly) {
  sim.SetFaults(R"([{"command": "v", "kind": "stray-bytes", "bytes": "11 22 00 FF"},
                    {"command": "a", "kind": "bad-checksum"},
                    {"command": "c", "kind": "short-reply", "length": 4},
                    {"command": "i", "kind": "late", "delayMs": 300}])");
  EXPECT_EQ(line.Exchange(3, EncodeRequest('v')), "reply 56 31 32 33 00 80");
  // Low byte first: 03 00 is the first counter, 00 00 the second. The trailing word marks the
  // failed checksum, and the bytes are still handed over.
  EXPECT_EQ(line.Exchange(3, EncodeRequest('a')), "reply 41 03 00 00 00 bad");
  EXPECT_EQ(line.Exchange(3, EncodeRequest('c')), "reply 43 00 00 1E");
  EXPECT_FALSE(DecodeConfig(line.LastReply));
  EXPECT_EQ(line.Exchange(3, EncodeRequest('i'), 100), "");
  // The reply held back 300 ms missed the 100 ms wait; it is picked up here without a second
  // request.
  EXPECT_EQ(line.WaitAnswer(2000).substr(0, 8), "reply 49");
}

TEST_F(RoundTripTest, TransactionsDownloadUntilTheCountersMeet) {
  std::vector<TTransactionRecord> got;
  // Each pass reads the counters, then acknowledges the second one to fetch a record. With 3 and 0
  // at the start that takes three records, and the fourth pass finds the counters equal. The guard
  // ends the loop if they never meet.
  for (int guard = 0; guard < 10; ++guard) {
    ASSERT_EQ(line.Exchange(3, EncodeRequest('a')).substr(0, 8), "reply 41");
    TTransactionCounters counters = *DecodeCountersReply(line.LastReply);
    if (counters.First == counters.Second) break;
    ASSERT_EQ(line.Exchange(3, EncodeTransactionAck(counters.Second)).substr(0, 8), "reply 58");
    got.push_back(*DecodeTransactionReply(line.LastReply));
  }
  ASSERT_EQ(got.size(), 3u);
  // The flags byte 80 of the second event comes back split into a code of 16 and a reader.
  EXPECT_EQ(got[1].Code(), 16);
  EXPECT_EQ(got[1].Reader(), 'A');
  EXPECT_EQ(got[2].Slot, 5);
}

TEST_F(RoundTripTest, MemoryWrittenInBlocksReadsBack) {
  EXPECT_EQ(line.Exchange(9, EncodePrepare()), "ACK");
  EXPECT_EQ(line.Exchange(9, EncodeWriteMode('1')), "ACK");
  for (int block : {0, 1, 4095})
    EXPECT_EQ(line.Exchange(9, EncodeMemoryWrite({block, {uint8_t(block), 1, 2, 3, 4, 5, 6, uint8_t(block >> 8)}})), "ACK");
  EXPECT_EQ(line.Exchange(9, EncodeWriteMode('0')), "ACK");
  // 'M' carries the block number, 'm' the byte address.
  EXPECT_EQ(line.Exchange(9, EncodeMemoryRead(8)), "reply 4D 01 01 02 03 04 05 06 00");
  // Address 32760 is block 4095 times 8, the last block of the 32768 bytes. Its number is 0FFF, so
  // the first byte written was FF and the last 0F.
  EXPECT_EQ(line.Exchange(9, EncodeMemoryRead(32760)), "reply 4D FF 01 02 03 04 05 06 0F");
}

TEST(RoundTripPacedTest, RepliesAtLineSpeedArriveWhole) {
  TControllerSimulatorProcess::TOptions options;
  options.Pace = true;
  TControllerSimulatorProcess sim(options);
  THostLine line(sim.PtyPath());
  // The clock starts before the request is sent, so sending can only add to the time measured
  // against the bound of 9375 microseconds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(line.Exchange(0, EncodeMemoryRead(0)), "reply 4D 00 00 00 00 00 00 00 00");
  // 19 bytes of ten bits each: the last leaves 18 byte times after the
  // first, and no sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(18 * 10 * 1000000 / 19200));
}

}  // namespace
