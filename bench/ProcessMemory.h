#pragma once
// The process's resident memory as the kernel counts it, for benchmarks
// that print a step's peak beside its time.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "Vm" line of /proc/self/status ("VmRSS:", "VmHWM:"), in KiB; -1 when
// the line is not there.
inline long ProcessStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// The high-water mark (VmHWM) starts again from the present resident size,
// so that each step reports its own peak.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
