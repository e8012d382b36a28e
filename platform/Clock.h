#pragma once
// Time as the program sees it. Tests set a fixed clock so that results that
// depend on today's date or the time of day are repeatable.
#include <cstdint>
#include <optional>

// Milliseconds since the Unix epoch, local wall-clock time of day is taken
// from the machine's time zone when converting to a date-time value.
int64_t NowUnixMs();
// Date-time as days since 30 December 1899 with the time of day as the
// fraction, in local time.
double NowDateTime();
// Today's date in the same count, without the fraction.
double TodayDate();
// Milliseconds of CLOCK_MONOTONIC cut to 32 bits.
uint32_t GetTickCount();

// Fixes the wall clock at the given local date-time (days since 30 Dec 1899),
// or lets it run again with std::nullopt.
void SetTestDateTime(std::optional<double> dateTime);
