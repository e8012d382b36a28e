// The host's receiver against byte streams: whole, split anywhere, with
// noise, damaged, and at the length limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "comms/Frame.h"
#include "comms/MMPProtocol.h"
#include "comms/MemorySerialPort.h"
#include "tests/support/ByteText.h"

namespace {

// The receiver wired to an in-memory port the way the communications window
// wires it: the data-available event reads one byte and hands it over, and
// the receiver drains the rest. Events are written down as text.
struct TReceiverBench {
  TMemorySerialPort port;
  TMMPProtocol protocol;
  std::vector<std::string> events;
  int processCalls = 0;

  TReceiverBench() {
    protocol.Comms = &port;
    protocol.OnReply = [this](TMMPProtocol& p) {
      std::string data(p.ReplyData().begin(), p.ReplyData().begin() + p.ReplyLength());
      events.push_back("reply " + Hex(data) + (p.ChecksumOK() ? "" : " bad"));
    };
    protocol.OnACK = [this](TMMPProtocol&) { events.push_back("ACK"); };
    protocol.OnNAK = [this](TMMPProtocol&) { events.push_back("NAK"); };
    port.OnDataAvailable = [this] {
      if (std::optional<uint8_t> b = port.ReadByte()) {
        ++processCalls;
        protocol.ProcessChar(*b);
      }
    };
    port.Open("memory");
  }
  std::vector<std::string> Run(std::string_view bytes) {
    port.Receive(bytes);
    return events;
  }
};

using TEvents = std::vector<std::string>;

struct TStreamCase {
  const char* name;
  const char* bytes;
  TEvents events;
  uint8_t finalState;
};

const TStreamCase kStreamCases[] = {
    {"a reply frame", "04 00 00 00 00 02 00 02 41 42 03 03", {"reply 41 42"}, 13},
    {"a reply with a bad checksum is still delivered", "04 00 00 00 00 02 00 02 41 42 03 00",
     {"reply 41 42 bad"}, 13},
    {"second header byte differs on repetition", "04 00 00 00 01 02 00 02 41 42 03 03", {}, 0},
    {"first header byte differs on repetition", "04 00 00 01 00 02 00 02 41 42 03 03", {}, 0},
    {"a frame for controller 5 is consumed silently, ACK and NAK inside it are data",
     "04 08 05 08 05 02 00 02 06 15 03 13", {}, 0},
    {"a frame for a controller, then the ACK of that controller",
     "04 08 05 08 05 02 00 02 63 05 03 66 06", {"ACK"}, 11},
    {"ACK NAK ACK", "06 15 06", {"ACK", "NAK", "ACK"}, 11},
    {"noise before a frame", "00 41 FF 03 02 7F 04 00 00 00 00 01 00 02 5A 03 5A", {"reply 5A"}, 13},
    {"missing STX", "04 00 00 00 00 01 00 41 5A 03 5A 06", {"ACK"}, 11},
    {"missing ETX", "04 00 00 00 00 01 00 02 5A 5A 5A 15", {"NAK"}, 12},
    // The EOT that breaks the first frame does not start the second.
    {"an EOT in place of STX is not looked at again",
     "04 00 00 00 00 02 00 04 00 00 00 00 02 00 02 41 42 03 03", {}, 0},
    {"frames back to back with an ACK between",
     "04 00 00 00 00 01 00 02 41 03 41 06 04 00 00 00 00 01 00 02 42 03 42",
     {"reply 41", "ACK", "reply 42"}, 13},
    {"a length above 255", "04 00 00 00 00 00 01 02", {}, 8},
};

TEST(MMPProtocolTest, StreamsFromTheLine) {
  for (const TStreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    TReceiverBench bench;
    EXPECT_EQ(bench.Run(Bytes(c.bytes)), c.events);
    EXPECT_EQ(bench.protocol.State(), c.finalState);
  }
}

// The same events whichever way the stream is cut into deliveries.
TEST(MMPProtocolTest, SplitAnywhereGivesTheSameEvents) {
  for (const TStreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Bytes(c.bytes);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      TReceiverBench bench;
      bench.Run(bytes.substr(0, cut));
      EXPECT_EQ(bench.Run(bytes.substr(cut)), c.events) << "cut at " << cut;
    }
    TReceiverBench oneByOne;
    for (char b : bytes) oneByOne.Run(std::string(1, b));
    EXPECT_EQ(oneByOne.events, c.events);
    EXPECT_EQ(oneByOne.protocol.State(), c.finalState);
  }
}

TEST(MMPProtocolTest, OneCallDrainsThePortAndFiresInOrder) {
  TReceiverBench bench;
  bench.Run(Bytes("06 15 06"));
  EXPECT_EQ(bench.processCalls, 1);
  EXPECT_EQ(bench.events, (TEvents{"ACK", "NAK", "ACK"}));

  // Without a port the call handles only its own byte, and reports whether
  // it was an answer.
  TMMPProtocol bare;
  EXPECT_TRUE(bare.ProcessChar(qvframe::kACK));
  EXPECT_FALSE(bare.ProcessChar(0x41));
  EXPECT_FALSE(bare.ProcessChar(qvframe::kEOT));
}

TEST(MMPProtocolTest, HandlerClosingThePortStopsTheDrain) {
  TReceiverBench bench;
  bench.protocol.OnACK = [&](TMMPProtocol&) {
    bench.events.push_back("ACK");
    bench.port.Close();
  };
  bench.Run(Bytes("06 15 06"));
  EXPECT_EQ(bench.events, (TEvents{"ACK"}));
}

TEST(MMPProtocolTest, StateMovesWithoutHandlers) {
  TMMPProtocol p;
  p.ProcessChar(qvframe::kNAK);
  EXPECT_EQ(p.State(), 12);
  for (char b : Bytes("04 00 00 00 00 02 00 02 41 42 03 03")) p.ProcessChar(static_cast<uint8_t>(b));
  EXPECT_EQ(p.State(), 13);
  EXPECT_EQ(p.ReplyLength(), 2);
  EXPECT_TRUE(p.ChecksumOK());
}

std::string ReplyFrameOfLength(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('A' + i % 26);
  // The envelope of a frame announcing n bytes, built by hand so that it
  // can announce more than any builder accepts.
  std::string out = Bytes("04 00 00 00 00");
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(qvframe::kSTX));
  out += data;
  out.push_back(static_cast<char>(qvframe::kETX));
  uint8_t sum = 0;
  for (char c : data) sum ^= static_cast<uint8_t>(c);
  out.push_back(static_cast<char>(sum));
  return out;
}

TEST(MMPProtocolTest, LongestFrameIsDeliveredAndTheNextRefused) {
  {
    TReceiverBench bench;
    bench.Run(ReplyFrameOfLength(qvframe::kMaxDataLength));
    ASSERT_EQ(bench.events.size(), 1u);
    EXPECT_EQ(bench.protocol.ReplyLength(), qvframe::kMaxDataLength);
    EXPECT_TRUE(bench.protocol.ChecksumOK());
    EXPECT_EQ(bench.protocol.ReplyData()[qvframe::kMaxDataLength - 1],
              'A' + (qvframe::kMaxDataLength - 1) % 26);
  }
  for (size_t n : {qvframe::kReceiveBufferSize, qvframe::kReceiveBufferSize + 1, size_t{65535}}) {
    SCOPED_TRACE(n);
    TReceiverBench bench;
    std::string frame = ReplyFrameOfLength(n);
    // Dropped as its 2000th data byte arrives: everything after is noise,
    // so an ACK right behind that byte is recognised.
    std::string head = frame.substr(0, qvframe::kDataOffset + qvframe::kReceiveBufferSize);
    bench.Run(head);
    EXPECT_EQ(bench.protocol.State(), 0);
    EXPECT_TRUE(bench.events.empty());
    bench.Run(Bytes("06"));
    EXPECT_EQ(bench.events, (TEvents{"ACK"}));
  }
}

TEST(MMPProtocolTest, ZeroLengthFrameSwallowsTheNext2000Bytes) {
  TReceiverBench bench;
  bench.Run(Bytes("04 00 00 00 00 00 00 02"));
  std::string reply = BuildReplyFrame("AB");
  std::string traffic;
  while (traffic.size() + reply.size() + 1 < qvframe::kReceiveBufferSize) traffic += reply + "\x06";
  bench.Run(traffic);
  EXPECT_TRUE(bench.events.empty());
  EXPECT_EQ(bench.protocol.State(), 8);
  bench.Run(std::string(qvframe::kReceiveBufferSize - traffic.size(), 'z'));
  EXPECT_EQ(bench.protocol.State(), 0);
  bench.Run(reply);
  EXPECT_EQ(bench.events, (TEvents{"reply 41 42"}));
}

// A model of the line: random items with the events each must give, cut
// into random deliveries. Noise between items avoids EOT, ACK and NAK, the
// bytes that mean something to an idle receiver.
TEST(MMPProtocolTest, RandomTrafficAgainstAModel) {
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; ++round) {
    std::string line;
    TEvents expected;
    int items = 1 + pick(12);
    for (int i = 0; i < items; ++i) {
      std::string data(1 + pick(pick(4) == 0 ? 300 : 20), '\0');
      for (char& c : data) c = static_cast<char>(pick(256));
      switch (pick(6)) {
        case 0:
          line += "\x06";
          expected.push_back("ACK");
          break;
        case 1:
          line += "\x15";
          expected.push_back("NAK");
          break;
        case 2: {
          std::string frame = BuildReplyFrame(data);
          frame.back() ^= static_cast<char>(1 + pick(255));
          line += frame;
          expected.push_back("reply " + Hex(data) + " bad");
          break;
        }
        case 3:
          line += BuildCommandFrame(pick(16), data);
          break;
        default:
          line += BuildReplyFrame(data);
          expected.push_back("reply " + Hex(data));
          break;
      }
      for (int k = pick(3); k > 0; --k) {
        char noise;
        do noise = static_cast<char>(pick(256));
        while (noise == 0x04 || noise == 0x06 || noise == 0x15);
        line.push_back(noise);
      }
    }
    TReceiverBench bench;
    for (size_t at = 0; at < line.size();) {
      size_t n = 1 + pick(40);
      bench.Run(std::string_view(line).substr(at, n));
      at += n;
    }
    ASSERT_EQ(bench.events, expected) << "round " << round << ": " << Hex(line);
  }
}

}  // namespace
