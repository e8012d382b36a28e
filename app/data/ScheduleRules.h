#pragma once
// What the schedule columns of "AccessP" and the dates of "Holidays" mean.
//
// A day of an access parameter is cut into five time zones by four break
// times: TZ1 runs from 00:00 to "TZ12 Time", TZ2 to "TZ23 Time", TZ3 to
// "TZ34 Time", TZ4 to "TZ45 Time" and TZ5 on to 24:00. A break of 23:59:59 is
// not in use. Break times are the TIME field image: milliseconds of the day.
//
// A holiday stored in the year 1900 recurs on its day and month every year;
// any other stored date is that one day.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

using TBreakTimes = std::array<int32_t, 4>;  // TZ12, TZ23, TZ34, TZ45

bool IsUnusedBreakTime(int32_t ms);
// How a break time shows: "--:--" when empty or not in use, else "hh:nn".
std::string BreakTimeText(std::optional<int32_t> ms);
// A valid day: TZ12 <= TZ23 <= TZ34 <= TZ45.
bool BreakTimesInOrder(const TBreakTimes& breaks);

// Dates are days since 30 December 1899; the time of day is ignored.
bool IsAnnualHoliday(double storedDate);
// Whether a stored holiday makes the given date a holiday.
bool HolidayFallsOn(double storedDate, double date);
