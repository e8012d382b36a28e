#pragma once
// The progress of a maintenance pass over a table (repair, optimise,
// restructure): the truncated percentage of the work done, reported each
// time it has grown by at least the session's step since the last report,
// and a final 100 unless that was the last report.
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

class TMaintenanceProgress {
 public:
  // step: 100 div the session's ProgressSteps.
  TMaintenanceProgress(int step, std::function<void(uint16_t)> report)
      : step_(step < 1 ? 1 : step), report_(std::move(report)) {}

  void Report(uint64_t done, uint64_t total) {
    if (total == 0) return;
    const int percent = int(std::trunc(double(done) / double(total) * 100.0));
    if (percent >= last_ + step_) Send(percent > 100 ? 100 : percent);
  }
  // Reports a percentage as it is (the start of a step).
  void Send(int percent) {
    last_ = percent;
    report_(uint16_t(percent));
  }
  void Finish() {
    if (last_ != 100) Send(100);
  }

 private:
  int step_;
  std::function<void(uint16_t)> report_;
  int last_ = 0;
};
