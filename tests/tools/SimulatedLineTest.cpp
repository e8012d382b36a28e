// The simulator on an in-memory line with a test clock: the receiver gets
// its answers when the clock reaches them, and a host that answers from its
// events does not recurse.
#include <gtest/gtest.h>

#include "comms/ControllerMessages.h"
#include "comms/MMPProtocol.h"
#include "tests/support/ByteText.h"
#include "tools/controller_sim/SimulatedLine.h"

namespace {

struct TLineBench {
  TMemorySerialPort port;
  TSimulatedLine line{port};
  TMMPProtocol protocol;
  std::vector<std::string> events;

  TLineBench() {
    protocol.Comms = &port;
    protocol.OnACK = [this](TMMPProtocol&) { events.push_back("ACK"); };
    protocol.OnNAK = [this](TMMPProtocol&) { events.push_back("NAK"); };
    protocol.OnReply = [this](TMMPProtocol& p) {
      events.push_back("reply " + Hex(std::string(p.ReplyData().begin(), p.ReplyData().begin() + p.ReplyLength())));
    };
    port.OnDataAvailable = [this] {
      if (std::optional<uint8_t> b = port.ReadByte()) protocol.ProcessChar(*b);
    };
    port.Open("simulated");
  }
};

TEST(SimulatedLineTest, AnswersComeWhenTheClockReachesThem) {
  TLineBench b;
  b.line.Simulator().Faults() = TControllerSimulator::LoadFaults(
      TJson::Parse(R"([{"command": "a", "kind": "late", "delayMs": 250}])"));
  b.port.Send(BuildCommandFrame(1, EncodeRequest('a')));
  b.port.Send(BuildCommandFrame(1, EncodePrepare()));
  EXPECT_TRUE(b.events.empty());  // nothing from inside Send
  b.line.Advance(249);
  EXPECT_TRUE(b.events.empty());
  EXPECT_TRUE(b.line.Pending());
  b.line.Advance(1);
  // The ACK was due at once but waits behind the late answer.
  EXPECT_EQ(b.events, (std::vector<std::string>{"reply 41 00 00 00 00", "ACK"}));
  EXPECT_EQ(b.line.NowMs(), 250);
}

TEST(SimulatedLineTest, HostSendingFromItsEventsRunsAWholeMemoryRead) {
  TLineBench b;
  b.line.Simulator().Controller(4).Memory[32767] = 0x5A;
  int address = 0;
  std::string image;
  b.protocol.OnReply = [&](TMMPProtocol& p) {
    std::optional<TMemoryBlock> block =
        DecodeMemoryReply(std::string_view(reinterpret_cast<const char*>(p.ReplyData().data()), p.ReplyLength()));
    ASSERT_TRUE(block);
    image.append(block->begin(), block->end());
    address += kMemoryBlockSize;
    if (address < kMemorySize) b.port.Send(BuildCommandFrame(4, EncodeMemoryRead(static_cast<uint16_t>(address))));
  };
  b.port.Send(BuildCommandFrame(4, EncodeMemoryRead(0)));
  while (b.line.Pending()) b.line.Advance(1);
  ASSERT_EQ(image.size(), static_cast<size_t>(kMemorySize));
  EXPECT_EQ(static_cast<uint8_t>(image.back()), 0x5A);
  EXPECT_EQ(b.line.Simulator().Controller(4).Received["m"], kMemorySize / kMemoryBlockSize);
}

}  // namespace
