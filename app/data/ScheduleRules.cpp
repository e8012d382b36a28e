/*
 * Interprets stored break times and holiday dates with plain calculations on values. The holiday
 * tests first turn day numbers into calendar dates, so they compare year, month and day.
 */
#include "app/data/ScheduleRules.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/data/Schema.h"

namespace {

constexpr int32_t kMsPerDay = 24 * 3600 * 1000;

std::chrono::year_month_day Civil(double serial) {
  using namespace std::chrono;
  constexpr sys_days kEpoch = sys_days(year(1899) / December / day(30));
  // floor rather than a cast keeps times before the epoch on their own day: -0.25 gives 29
  // December 1899.
  return year_month_day(kEpoch + days(static_cast<int64_t>(std::floor(serial))));
}

}  // namespace

bool IsUnusedBreakTime(int32_t ms) { return ms == kUnusedBreakTimeMs; }

std::string BreakTimeText(std::optional<int32_t> ms) {
  if (!ms || IsUnusedBreakTime(*ms)) return "--:--";
  // A value beyond one day (never written by the program) shows its time of day.
  int32_t ofDay = ((*ms % kMsPerDay) + kMsPerDay) % kMsPerDay;
  char text[8];
  // A negative time wraps too: -60000 shows as 23:59.
  std::snprintf(text, sizeof text, "%02d:%02d", ofDay / 3600000, ofDay / 60000 % 60);
  return text;
}

bool BreakTimesInOrder(const TBreakTimes& breaks) {
  // Equal neighbours pass, so several unused breaks may follow each other.
  for (size_t i = 1; i < breaks.size(); ++i)
    if (breaks[i - 1] > breaks[i]) return false;
  return true;
}

bool IsAnnualHoliday(double storedDate) {
  return static_cast<int>(Civil(storedDate).year()) == kAnnualHolidayYear;
}

bool HolidayFallsOn(double storedDate, double date) {
  std::chrono::year_month_day stored = Civil(storedDate), day = Civil(date);
  if (IsAnnualHoliday(storedDate)) return stored.month() == day.month() && stored.day() == day.day();
  return stored == day;
}
