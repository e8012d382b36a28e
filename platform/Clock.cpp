/*
 * Reads the wall clock as Unix milliseconds or as local days since 30 December 1899, and a
 * monotonic tick count. A date-time fixed for tests replaces only the day-based readings.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<double> g_fixedValue{0};

// 25569 days lie between 30 December 1899 and 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;
}  // namespace

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double NowDateTime() {
  if (g_fixed) return g_fixedValue;
  int64_t ms = NowUnixMs();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  // tm_gmtoff is seconds east of UTC: 3600 moves the result one hour later.
  double localMs = static_cast<double>(ms) + static_cast<double>(local.tm_gmtoff) * 1000.0;
  return kUnixEpochDays + localMs / 86400000.0;
}

double TodayDate() { return std::floor(NowDateTime()); }

uint32_t GetTickCount() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTestDateTime(std::optional<double> dateTime) {
  if (dateTime) {
    // Stored before the flag, so a thread seeing the flag reads the new value.
    g_fixedValue = *dateTime;
    g_fixed = true;
  } else {
    g_fixed = false;
  }
}
