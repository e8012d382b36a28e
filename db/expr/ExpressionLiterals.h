#pragma once
// The text forms in which the engine reads and writes dates, times,
// timestamps, booleans and numbers, whatever the machine's regional settings
// say: dates are year-month-day with '-', times hour:minute[:second[.ms]]
// with ':', and the decimal separator is always '.'.
//
//   2024-03-07          date
//   09:05   09:05:07.250   01:30 PM      time (24-hour or 12-hour form)
//   2024-03-07 13:15:00 timestamp: the date, one blank, the time
//   True / False        boolean (read ignoring case)
//
// Dates travel as date-time numbers: days since 30 December 1899, the
// fraction being the time of day (negative days count back, with the time of
// day as the absolute fraction). The helpers below turn them into the value
// images of the engine's fields.
//
// A text that is not a literal of its type raises EConvertError; that is not
// an engine error, and each caller decides whether to turn it into one.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/base/Currency.h"

// The run time's conversion failure.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Raises EConvertError with Format's "%s" replaced by Text.
[[noreturn]] void RaiseConvertError(std::string_view Format, std::string_view Text);

std::string FormatDateLiteral(double DateTime);
// TwentyFourHour false: hour on a 12-hour clock with " AM" or " PM".
std::string FormatTimeLiteral(bool TwentyFourHour, double DateTime);
std::string FormatTimeStampLiteral(bool TwentyFourHour, double DateTime);
double ParseDateLiteral(std::string_view Text);
double ParseTimeLiteral(std::string_view Text);
// "date time", a time alone (has ':'), or a date alone.
double ParseTimeStampLiteral(std::string_view Text);

std::string FormatBooleanLiteral(bool Value);
bool ParseBooleanLiteral(std::string_view Text);

// Shortest general text with 15 significant digits: 1.5, 0.0001, 1E-5, 1E15.
std::string FormatFloatLiteral(double Value);
double ParseFloatLiteral(std::string_view Text);
// A currency value: a count of ten-thousandths (four fixed decimals).
TCurrency ParseCurrencyLiteral(std::string_view Text);

// Frees a malloc'ed block held in a variable and sets the variable to null.
template <typename T>
void FreeAndNilMem(T*& Block) {
  std::free(Block);
  Block = nullptr;
}

// Date-time numbers and the engine's value images ---------------------------

// Day number of 30 December 1899 when 1 January of year 1 is day 1.
constexpr int32_t kDateDelta = 693594;
constexpr int64_t kMsPerDay = 86400000;

// Raises EConvertError ("Invalid argument to date encode") outside the
// calendar of years 1 to 9999.
double EncodeDate(int Year, int Month, int Day);
// Raises EConvertError ("Invalid argument to time encode") when a part is
// out of its range.
double EncodeTime(int Hour, int Minute, int Second, int MilliSecond);
// The decoders, the image conversions from a date-time number and the
// literal formatters raise EConvertError for a date-time outside years 1 to
// 9999 (IsDateValueInRange).
void DecodeDate(double DateTime, int& Year, int& Month, int& Day);
void DecodeTime(double DateTime, int& Hour, int& Minute, int& Second, int& MilliSecond);
// A date plus a time of day (for days before 1899 the time counts back).
double ComposeDateTime(double Date, double Time);

// Date field image: days since 1 January of year 1, that day being 1.
int32_t DateTimeToDayNumber(double DateTime);
// Time field image: milliseconds since midnight.
int32_t DateTimeToTimeMs(double DateTime);
// Timestamp field image: day number * 86,400,000 + milliseconds of the day.
double DateTimeToTimeStampMs(double DateTime);
double DayNumberToDateTime(int32_t DayNumber);
double TimeMsToDateTime(int32_t Milliseconds);
double TimeStampMsToDateTime(double TimeStampMs);
