#pragma once
// The simulated controllers on an in-memory port, with a clock the test
// moves: what the host sends reaches the controllers at once, and their
// answers arrive on the port when the clock reaches them. Answers are
// delivered only from Advance, never from inside the host's Send, so a
// host that sends its next frame from an answer's event does not recurse.
#include <cstdint>
#include <deque>

#include "comms/MemorySerialPort.h"
#include "tools/controller_sim/ControllerSimulator.h"

class TSimulatedLine {
 public:
  explicit TSimulatedLine(TMemorySerialPort& port, int64_t startClock = 0);
  ~TSimulatedLine();
  TSimulatedLine(const TSimulatedLine&) = delete;
  TSimulatedLine& operator=(const TSimulatedLine&) = delete;

  // Moves the clock on by ms (0: just deliver what is due now).
  void Advance(int64_t ms);
  int64_t NowMs() const { return NowMs_; }
  // Answers sent but not yet delivered.
  bool Pending() const { return !Queue_.empty(); }

  TControllerSimulator& Simulator() { return Sim_; }

 private:
  void Deliver();

  TMemorySerialPort& Port_;
  TControllerSimulator Sim_;
  int64_t NowMs_ = 0;
  std::deque<TSimulatorOutput> Queue_;
};
