// How fast the host's receiver and the simulated controllers get through
// traffic: a memory download is 4096 exchanges per controller, so neither
// side may be what sets the pace.
#include <benchmark/benchmark.h>

#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "comms/MMPProtocol.h"
#include "comms/MemorySerialPort.h"
#include "tools/controller_sim/ControllerSimulator.h"

namespace {

// Memory replies and ACKs, as a download and an upload bring them.
std::string Traffic() {
  std::string line;
  for (int i = 0; i < 256; ++i) {
    TMemoryBlock block{};
    block.fill(static_cast<uint8_t>(i));
    line += BuildReplyFrame(EncodeMemoryReply(block));
    line += static_cast<char>(qvframe::kACK);
  }
  return line;
}

void BM_ReceiverDrainsPort(benchmark::State& state) {
  const std::string line = Traffic();
  TMemorySerialPort port;
  TMMPProtocol protocol;
  protocol.Comms = &port;
  int64_t items = 0;
  protocol.OnReply = [&](TMMPProtocol&) { ++items; };
  protocol.OnACK = [&](TMMPProtocol&) { ++items; };
  port.OnDataAvailable = [&] {
    if (std::optional<uint8_t> b = port.ReadByte()) protocol.ProcessChar(*b);
  };
  port.Open("memory");
  for (auto _ : state) port.Receive(line);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  benchmark::DoNotOptimize(items);
}
BENCHMARK(BM_ReceiverDrainsPort);

void BM_SimulatorAnswersMemoryReads(benchmark::State& state) {
  TControllerSimulator sim(0);
  std::string requests;
  for (int address = 0; address < 256 * 8; address += 8)
    requests += BuildCommandFrame(2, EncodeMemoryRead(static_cast<uint16_t>(address)));
  for (auto _ : state) benchmark::DoNotOptimize(sim.Receive(requests, 0));
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SimulatorAnswersMemoryReads);

}  // namespace
