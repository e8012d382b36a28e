// The envelope, its checksum and the layouts of the commands and replies,
// byte for byte against frames worked out by hand.
#include <gtest/gtest.h>

#include <stdexcept>

#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "tests/support/ByteText.h"

namespace {

// Controller 3 with the settings a new controller row gets: strike 3 s,
// open delay 1 s, allowed open 0, left open 30, both relays "P", two doors,
// OCT pulse 5, doors normal.
TControllerConfig DefaultConfig() {
  TControllerConfig c;
  // Strike and delay are in tenths of a second, so 3 s is 30, whereas the left-open value below is
  // sent as it stands.
  c.DoorAStrikeTenths = c.DoorBStrikeTenths = 30;
  c.DoorAOpenDelayTenths = c.DoorBOpenDelayTenths = 10;
  c.DoorALeftOpen = c.DoorBLeftOpen = 30;
  // These three flags together make the byte 1C in the expected frame.
  c.DoorFlags = qvconfig::kDoorARelayP | qvconfig::kDoorBRelayP | qvconfig::kTwoDoors;
  c.OctPulseTime = 5;
  return c;
}

// One command with its expected bytes on the line. The data is only what goes between STX and ETX,
// and the address is given apart because the builder writes it into the envelope twice.
struct TFrameCase {
  const char* name;
  int address;
  std::string data;
  const char* frame;
};

TEST(FrameTest, CommandFramesByteForByte) {
  TDateTimeCommand dt;
  dt.Clock = {2026, 12, 31, 23, 59, 58, 4};
  dt.SummerDay = 29, dt.SummerMonth = 3, dt.WinterDay = 25, dt.WinterMonth = 10;
  dt.DaylightFlags = 2;
  THolderRecord holder{7, 1000, true, 3, 9};
  TAccessParameterDay ap;
  // Parameter 3 with day 7 lands in slot 23, sent as 17.
  ap.Slot = (3 - 1) * 8 + 7;
  // Zones are listed here from 1 to 5 but sent from 5 to 1, so zone 1 ends up as the last data
  // byte.
  ap.ZoneActive = {true, false, true, false, false};
  ap.Breaks = {{{8, 30}, {12, 0}, {17, 45}, {23, 59}}};
  TMemoryWrite write{1, {1, 2, 3, 4, 5, 6, 7, 8}};

  const TFrameCase cases[] = {
      {"config", 3, EncodeConfig(DefaultConfig()),
       "04 08 03 08 03 10 00 02 43 00 00 1E 0A 00 1E 1E 0A 00 1E 1C 00 00 05 00 03 5A"},
      {"date and time", 0, EncodeDateTimeCommand(dt),
       "04 08 00 08 00 0D 00 02 49 58 59 23 31 04 12 26 29 03 25 10 02 03 77"},
      {"holidays of December", 15, EncodeHolidays({11, (1u << 24) | (1u << 25)}),
       "04 08 0F 08 0F 06 00 02 48 0B 00 00 00 03 03 40"},
      {"access parameter 3, holiday day", 1, EncodeAccessParameterDay(ap),
       "04 08 01 08 01 0F 00 02 53 17 00 59 23 00 45 17 02 00 12 00 30 08 02 03 46"},
      {"holder", 2, EncodeHolder(holder), "04 08 02 08 02 09 00 02 54 07 00 00 00 03 E8 01 39 03 80"},
      {"configuration request", 0, EncodeRequest('c'), "04 08 00 08 00 02 00 02 63 05 03 66"},
      {"transaction fetch", 9, EncodeTransactionAck(0x1234), "04 08 09 08 09 03 00 02 78 34 12 03 5E"},
      {"memory read at 8", 4, EncodeMemoryRead(8), "04 08 04 08 04 03 00 02 6D 08 00 03 65"},
      {"memory write of block 1", 4, EncodeMemoryWrite(write),
       "04 08 04 08 04 0B 00 02 4D 01 00 01 02 03 04 05 06 07 08 03 44"},
      {"prepare", 5, EncodePrepare(), "04 08 05 08 05 03 00 02 4C 08 08 03 4C"},
      {"erase holders", 5, EncodeWriteMode('2'), "04 08 05 08 05 02 00 02 57 32 03 65"},
  };
  for (const TFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last byte is the XOR of the data alone. For the transaction fetch, 78 ^ 34 ^ 12 gives
    // 5E, and the headers, length and ETX do not count.
    EXPECT_EQ(Hex(BuildCommandFrame(c.address, c.data)), c.frame);
  }
}

TEST(FrameTest, ReplyFramesHaveZeroHeaders) {
  // All four header bytes are zero, so a reply does not say which controller sent it. The checksum
  // is 41 ^ 42 = 03.
  EXPECT_EQ(Hex(BuildReplyFrame(Bytes("41 42"))), "04 00 00 00 00 02 00 02 41 42 03 03");
  TVersionReply v{{'1', '2', '3'}, 32768};
  EXPECT_EQ(Hex(BuildReplyFrame(EncodeVersionReply(v))),
            "04 00 00 00 00 06 00 02 56 31 32 33 00 80 03 E6");
}

TEST(FrameTest, ChecksumReadsTheLengthFieldAndSkipsItsOwnByte) {
  std::string frame = BuildCommandFrame(3, EncodeConfig(DefaultConfig()));
  EXPECT_EQ(FrameChecksum(frame), 0x5A);
  frame.back() = '\x00';  // the placeholder a builder puts there first
  EXPECT_EQ(FrameChecksum(frame), 0x5A);
  // A length field smaller than the data: only N bytes count.
  std::string two = BuildReplyFrame(Bytes("41 42"));
  // Byte 5 is the low half of the length. Set to 1, only 41 is summed and 42 is left out.
  two[5] = 1;
  EXPECT_EQ(FrameChecksum(two), 0x41);
  EXPECT_EQ(FrameChecksum(Bytes("04 00 00 00 00 00 00 02 03 00")), 0);
  // Cut short: sums what is there instead of reading beyond it.
  EXPECT_EQ(FrameChecksum(Bytes("04 00 00 00 00 05 00 02 41")), 0x41);
  // Two bytes end before the length field, so there is nothing to sum and the result is 0.
  EXPECT_EQ(FrameChecksum(Bytes("04 00")), 0);
}

TEST(FrameTest, BuildersRefuseWhatNoControllerCanReceive) {
  // Addresses run from 0 to 15, and both neighbours of that range throw.
  EXPECT_THROW(BuildCommandFrame(16, "c"), std::invalid_argument);
  EXPECT_THROW(BuildCommandFrame(-1, "c"), std::invalid_argument);
  // Data that would fill the whole receive buffer is already too long. The longest accepted is
  // kMaxDataLength, to which the envelope adds its fixed size.
  EXPECT_THROW(BuildReplyFrame(std::string(qvframe::kReceiveBufferSize, 'x')), std::invalid_argument);
  EXPECT_EQ(BuildReplyFrame(std::string(qvframe::kMaxDataLength, 'x')).size(),
            qvframe::kMaxDataLength + qvframe::kEnvelopeSize);
}

TEST(FrameTest, ParseFrameWaitsForTheWholeEnvelope) {
  std::string frame = BuildCommandFrame(7, EncodeRequest('a'));
  TParsedFrame parsed;
  // Even an empty buffer is Partial, which tells the caller to keep its bytes and wait for more.
  for (size_t n = 0; n < frame.size(); ++n)
    EXPECT_EQ(ParseFrame(frame.substr(0, n), parsed), TFrameParse::Partial) << n;
  ASSERT_EQ(ParseFrame(frame + "trailing", parsed), TFrameParse::Complete);
  // Size covers this frame only, so a caller can remove that many bytes and keep what follows.
  EXPECT_EQ(parsed.Size, frame.size());
  EXPECT_TRUE(parsed.ToController());
  EXPECT_EQ(parsed.Header2, 7);
  EXPECT_EQ(parsed.Data, EncodeRequest('a'));
  EXPECT_TRUE(parsed.ChecksumOK);

  // XOR with a nonzero value changes the byte whatever the checksum was.
  frame.back() ^= 0x55;
  // A wrong checksum still gives Complete, so callers have to look at ChecksumOK before they use
  // the data.
  ASSERT_EQ(ParseFrame(frame, parsed), TFrameParse::Complete);
  EXPECT_FALSE(parsed.ChecksumOK);
}

TEST(FrameTest, ParseFrameRefusesBrokenEnvelopes) {
  const char* broken[] = {
      "41 08 00 08 00 02 00 02 63 05 03 66",  // no EOT
      "04 08 00 08 01 02 00 02 63 05 03 66",  // header 2 not repeated
      "04 08 00 09 00 02 00 02 63 05 03 66",  // header 1 not repeated
      "04 08 00 08 00 02 00 01 63 05 03 66",  // no STX
      "04 08 00 08 00 02 00 02 63 05 04 66",  // no ETX
      "04 08 00 08 00 00 00 02 03 00",        // no data
      "04 08 00 08 00 D0 07 02",              // 2000 data bytes: more than any receiver keeps
  };
  for (const char* hex : broken) {
    TParsedFrame parsed;
    // The last case ends right after its STX, yet the answer is Invalid and not Partial: D0 07
    // announces 2000 bytes, and waiting for them would be useless.
    EXPECT_EQ(ParseFrame(Bytes(hex), parsed), TFrameParse::Invalid) << hex;
  }
}

}  // namespace
