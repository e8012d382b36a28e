#include "tools/controller_sim/SimulatedLine.h"

#include <algorithm>

TSimulatedLine::TSimulatedLine(TMemorySerialPort& port, int64_t startClock)
    : Port_(port), Sim_(startClock) {
  Port_.OnSent = [this](std::string_view bytes) {
    for (TSimulatorOutput& o : Sim_.Receive(bytes, NowMs_)) {
      // One line: an answer never overtakes the one before it.
      if (!Queue_.empty()) o.DueMs = std::max(o.DueMs, Queue_.back().DueMs);
      Queue_.push_back(std::move(o));
    }
  };
}

TSimulatedLine::~TSimulatedLine() { Port_.OnSent = nullptr; }

void TSimulatedLine::Deliver() {
  while (!Queue_.empty() && Queue_.front().DueMs <= NowMs_) {
    TSimulatorOutput o = std::move(Queue_.front());
    Queue_.pop_front();
    Port_.Receive(o.Bytes);  // may send again from the host's events
  }
}

void TSimulatedLine::Advance(int64_t ms) {
  const int64_t target = NowMs_ + std::max<int64_t>(ms, 0);
  // Step through every due time on the way, so answers come in order and
  // see the clock at their own time.
  for (;;) {
    Sim_.Idle(NowMs_);
    Deliver();
    if (Queue_.empty() || Queue_.front().DueMs > target) break;
    NowMs_ = std::max(NowMs_, Queue_.front().DueMs);
  }
  NowMs_ = target;
  Sim_.Idle(NowMs_);
  Deliver();
}
