/*
 * Converts date-time numbers, booleans, floats and currency to and from fixed text forms that do
 * not depend on the locale. The date and time readers cut the text at its separators, pass the
 * pieces to ParseIntegerPart and leave the range checks to EncodeDate and EncodeTime. In the other
 * direction the decoders and the field images go through SplitDateTime, so that rounding to the
 * millisecond moves the day and the time together. Float and currency texts share SplitNumber and
 * differ in how they use its digits. Text that does not fit its type ends in EConvertError, and no
 * state is kept between calls.
 */
#include "db/expr/ExpressionLiterals.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/base/EngineUtils.h"

namespace {

constexpr const char* kInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* kInvalidDate = "'%s' is not a valid date";
constexpr const char* kInvalidTime = "'%s' is not a valid time";
constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean";

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// A decimal integer part of a literal: leading blanks, an optional sign and
// digits, nothing after them.
int ParseIntegerPart(std::string_view Part) {
  // s shrinks as blanks and the sign are taken off, while Part stays whole for the error message.
  std::string_view s = Part;
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) RaiseConvertError(kInvalidInteger, Part);
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') RaiseConvertError(kInvalidInteger, Part);
    value = value * 10 + (c - '0');
    // One past the 32-bit maximum is let through because -2147483648 is valid; the positive
    // 2147483648 is refused after the sign is applied. Checking at each digit keeps value far from
    // overflowing 64 bits.
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1)
      RaiseConvertError(kInvalidInteger, Part);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) RaiseConvertError(kInvalidInteger, Part);
  return int(value);
}

// The parts of a decimal number text: [sign] digits [. digits] [E [sign] digits],
// blanks allowed around it.
struct TNumberText {
  bool negative = false;
  std::string digits;  // integer digits followed by fraction digits
  // The number is digits * 10^(exponent - fractionDigits): 12.50E3 gives digits 1250,
  // fractionDigits 2 and exponent 3, so 1250 * 10 = 12500.
  int fractionDigits = 0;
  int exponent = 0;
};

// Digits are appended to Out during the scan, so Out must come in fresh, and its contents mean
// nothing after a false result.
bool SplitNumber(std::string_view Text, TNumberText& Out) {
  std::string trimmed = TrimText(Text);
  std::string_view s = trimmed;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) Out.negative = s[i++] == '-';
  size_t mantissaDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') Out.digits += s[i++], ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      Out.digits += s[i++], ++mantissaDigits, ++Out.fractionDigits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and an empty text do
  // not.
  if (mantissaDigits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    size_t start = i;
    int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The cap keeps a long run of exponent digits from overflowing; 1E999999 is carried on as
      // exponent 100000.
      e = std::min<int64_t>(e * 10 + (s[i++] - '0'), 100000);
    }
    if (i == start) return false;
    Out.exponent = int(negativeExponent ? -e : e);
  }
  // Whatever is left over makes the text invalid. The lexer takes 1.2.3 as one token, and it is
  // refused here at the second point.
  return i == s.size();
}

// Month indexes the table, so it must already be known to lie between 1 and 12.
int DaysInMonth(int Year, int Month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return Month == 2 && leap ? 29 : kDays[Month - 1];
}

// The day number and the milliseconds of the day of a date-time number: the
// time of day is the absolute fraction, rounded to the millisecond. A value
// outside years 1 to 9999 (a damaged stored value: NaN, or a day count no
// integer holds) raises EConvertError before any cast.
void SplitDateTime(double DateTime, int64_t& DayNumber, int64_t& Ms) {
  if (!IsDateValueInRange(DateTime)) throw EConvertError("Date-time value out of range");
  // Truncation goes toward zero, so -1.25 splits into day -1 and the fraction 0.25, which is 06:00
  // on 29 December 1899.
  double whole = std::trunc(DateTime);
  Ms = std::llround(std::fabs(DateTime - whole) * double(kMsPerDay));
  DayNumber = kDateDelta + int64_t(whole);
  // Rounding can fill the whole day: 0.9999999999 gives 86400000 ms, which becomes 0 ms of the
  // next day.
  if (Ms >= kMsPerDay) {
    Ms -= kMsPerDay;
    DayNumber += DateTime < 0 ? -1 : 1;
  }
}

std::string TwoDigits(int v) {
  char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
  return b;
}

}  // namespace

void RaiseConvertError(std::string_view Format, std::string_view Text) {
  std::string message;
  size_t at = Format.find("%s");
  if (at == std::string_view::npos) {
    message = Format;
  } else {
    // Text is appended, not used as a format, so a percent sign in it appears as it stands.
    message.append(Format.substr(0, at));
    message.append(Text);
    message.append(Format.substr(at + 2));
  }
  throw EConvertError(message);
}

// ---------------------------------------------------------------------------
// Date-time numbers

double EncodeDate(int Year, int Month, int Day) {
  // The month is tested before DaysInMonth is called; the short-circuit keeps a bad month from
  // reaching its table.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth(Year, Month))
    throw EConvertError("Invalid argument to date encode");
  return EncodeDateValue(Year, Month, Day);
}

double EncodeTime(int Hour, int Minute, int Second, int MilliSecond) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 ||
      MilliSecond < 0 || MilliSecond > 999)
    throw EConvertError("Invalid argument to time encode");
  // 13:15:00 is 795 minutes or 47,700,000 ms, which makes about 0.55208 of a day.
  int64_t ms = ((int64_t(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond;
  return double(ms) / double(kMsPerDay);
}

void DecodeDate(double DateTime, int& Year, int& Month, int& Day) {
  int64_t day, ms;
  SplitDateTime(DateTime, day, ms);
  // The day after rounding the time of day, so that 23:59:59.9996 is midnight.
  DecodeDateValue(double(day - kDateDelta), Year, Month, Day);
}

void DecodeTime(double DateTime, int& Hour, int& Minute, int& Second, int& MilliSecond) {
  int64_t day, ms;
  SplitDateTime(DateTime, day, ms);
  MilliSecond = int(ms % 1000);
  Second = int(ms / 1000 % 60);
  Minute = int(ms / 60000 % 60);
  Hour = int(ms / 3600000);
}

double ComposeDateTime(double Date, double Time) {
  // For a negative day the time is subtracted, to match how SplitDateTime reads it: day -1 with
  // 0.25 gives -1.25, whereas adding would give -0.75, which is 18:00 on day 0.
  return Date < 0 ? Date - std::fabs(Time) : Date + std::fabs(Time);
}

int32_t DateTimeToDayNumber(double DateTime) {
  int64_t day, ms;
  SplitDateTime(DateTime, day, ms);
  return int32_t(day);
}

int32_t DateTimeToTimeMs(double DateTime) {
  int64_t day, ms;
  SplitDateTime(DateTime, day, ms);
  return int32_t(ms);
}

double DateTimeToTimeStampMs(double DateTime) {
  int64_t day, ms;
  SplitDateTime(DateTime, day, ms);
  // Up to year 9999 the product stays near 3.2E14, well below 2^53, so the double holds the
  // millisecond count exactly.
  return double(day) * double(kMsPerDay) + double(ms);
}

double DayNumberToDateTime(int32_t DayNumber) { return double(int64_t(DayNumber) - kDateDelta); }

double TimeMsToDateTime(int32_t Milliseconds) { return double(Milliseconds) / double(kMsPerDay); }

double TimeStampMsToDateTime(double TimeStampMs) {
  // floor, unlike truncation, keeps the remaining milliseconds from being negative. 693595 days
  // plus 21,600,000 ms comes back as day 1 and a quarter, 1.25.
  double day = std::floor(TimeStampMs / double(kMsPerDay));
  double ms = TimeStampMs - day * double(kMsPerDay);
  return ComposeDateTime(day - kDateDelta, ms / double(kMsPerDay));
}

// ---------------------------------------------------------------------------
// Dates and times

std::string FormatDateLiteral(double DateTime) {
  int y, m, d;
  DecodeDate(DateTime, y, m, d);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + TwoDigits(m) + "-" + TwoDigits(d);
}

std::string FormatTimeLiteral(bool TwentyFourHour, double DateTime) {
  int h, n, s, ms;
  DecodeTime(DateTime, h, n, s, ms);
  int shownHour = h;
  if (!TwentyFourHour) {
    // Midnight shows as 12 and 13 as 1. The suffix is chosen from h, not from shownHour, so that
    // noon gets PM and midnight AM.
    if (shownHour == 0) shownHour = 12;
    else if (shownHour > 12) shownHour -= 12;
  }
  std::string text = TwoDigits(shownHour) + ":" + TwoDigits(n);
  // Seconds are written whenever the time has seconds or milliseconds, so
  // that 09:05:00.250 keeps its milliseconds.
  if (s != 0 || ms != 0) {
    text += ":" + TwoDigits(s);
    // The digits after the point are a count of milliseconds, not a decimal fraction: 5 ms is
    // written as .5, and ParseTimeLiteral reads .5 back as 5 ms.
    if (ms != 0) text += "." + std::to_string(ms);
  }
  if (!TwentyFourHour) text += h >= 12 ? " PM" : " AM";
  return text;
}

std::string FormatTimeStampLiteral(bool TwentyFourHour, double DateTime) {
  return FormatDateLiteral(DateTime) + " " + FormatTimeLiteral(TwentyFourHour, DateTime);
}

double ParseDateLiteral(std::string_view Text) {
  size_t first = Text.find('-');
  // With no first dash the npos is passed on, so one test covers both missing separators. A third
  // dash ends up in the day part, where ParseIntegerPart refuses it.
  size_t second = first == std::string_view::npos ? first : Text.find('-', first + 1);
  if (second == std::string_view::npos) RaiseConvertError(kInvalidDate, Text);
  int year = ParseIntegerPart(Text.substr(0, first));
  int month = ParseIntegerPart(Text.substr(first + 1, second - first - 1));
  int day = ParseIntegerPart(Text.substr(second + 1));
  // The parts are only known to be integers here; 2023-02-29 gets this far and is refused by
  // EncodeDate.
  return EncodeDate(year, month, day);
}

double ParseTimeLiteral(std::string_view Text) {
  std::string upper(Text);
  for (char& c : upper) c = UpperAscii(c);
  std::string rest(Text);
  bool twelveHour = false, pm = false;
  // UpperAscii maps byte for byte, so a position found in upper is also valid in rest.
  if (size_t at = upper.find("AM"); at != std::string::npos) {
    rest.erase(at, 2);
    twelveHour = true;
  } else if (size_t at = upper.find("PM"); at != std::string::npos) {
    rest.erase(at, 2);
    twelveHour = pm = true;
  }
  // Removing the marker from "01:30 PM" leaves a trailing blank, which ParseIntegerPart would
  // refuse.
  std::string trimmed = TrimText(rest);
  std::string_view s = trimmed;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) RaiseConvertError(kInvalidTime, Text);
  int hour = ParseIntegerPart(s.substr(0, colon));
  std::string_view after = s.substr(colon + 1);
  int minute = 0, second = 0, ms = 0;
  if (size_t colon2 = after.find(':'); colon2 != std::string_view::npos) {
    minute = ParseIntegerPart(after.substr(0, colon2));
    std::string_view secs = after.substr(colon2 + 1);
    if (size_t dot = secs.find('.'); dot != std::string_view::npos) {
      second = ParseIntegerPart(secs.substr(0, dot));
      ms = ParseIntegerPart(secs.substr(dot + 1));
    } else {
      second = ParseIntegerPart(secs);
    }
  } else {
    minute = ParseIntegerPart(after);
  }
  if (twelveHour) {
    // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13. An hour such as 13 PM becomes 25, which
    // EncodeTime refuses.
    if (hour == 12) hour = pm ? 12 : 0;
    else if (pm) hour += 12;
  }
  return EncodeTime(hour, minute, second, ms);
}

double ParseTimeStampLiteral(std::string_view Text) {
  // The blank is looked for before the colon, since a full timestamp has both. Splitting at the
  // first one sends "01:30 PM" whole to ParseTimeLiteral in "2024-03-07 01:30 PM".
  if (size_t blank = Text.find(' '); blank != std::string_view::npos)
    return ComposeDateTime(ParseDateLiteral(Text.substr(0, blank)),
                           ParseTimeLiteral(Text.substr(blank + 1)));
  if (Text.find(':') != std::string_view::npos) return ParseTimeLiteral(Text);
  return ParseDateLiteral(Text);
}

// ---------------------------------------------------------------------------
// Booleans and numbers

std::string FormatBooleanLiteral(bool Value) { return Value ? "True" : "False"; }

bool ParseBooleanLiteral(std::string_view Text) {
  std::string upper(Text);
  for (char& c : upper) c = UpperAscii(c);
  if (upper == "TRUE") return true;
  if (upper == "FALSE") return false;
  RaiseConvertError(kInvalidBoolean, Text);
}

std::string FormatFloatLiteral(double Value) {
  // These values have no digits or exponent to take apart below. ParseFloatLiteral does not read
  // the words back.
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  // Negative zero compares equal to 0 as well, so it is written without a sign.
  if (Value == 0) return "0";
  // 15 significant digits: d.dddddddddddddde[+-]x, independent of the locale.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, 14);
  std::string text(buf, res.ptr);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e = text.find('e');
  int exponent = std::atoi(text.c_str() + e + 1);
  // Joins the digit before the point to those after it, up to the e: 1.50000000000000e+00 leaves
  // 15 once the trailing zeros are gone.
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Position of the decimal point after the first digit.
  int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // point counts the digits before the decimal point. 0.0001 has point -3 and is padded with three
  // zeros; 0.00001 has -4 and becomes 1E-5. 1200 has digits 12 and point 4, so two zeros follow;
  // 12.5 has point 2 and is split.
  if (point > 15 || point < -3) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (point <= 0) {
    out += "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return out;
}

double ParseFloatLiteral(std::string_view Text) {
  TNumberText parts;
  if (!SplitNumber(Text, parts)) RaiseConvertError(kInvalidFloat, Text);
  // Rebuilt because from_chars takes neither a leading plus nor blanks. "+12.5E1" becomes 125e0.
  std::string canonical = (parts.negative ? "-" : "") + parts.digits + "e" +
                          std::to_string(int64_t(parts.exponent) - parts.fractionDigits);
  double value = 0;
  auto res = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
  if (res.ec != std::errc() || !std::isfinite(value)) RaiseConvertError(kInvalidFloat, Text);
  return value;
}

TCurrency ParseCurrencyLiteral(std::string_view Text) {
  TNumberText parts;
  if (!SplitNumber(Text, parts)) RaiseConvertError(kInvalidFloat, Text);
  // Scale the decimal digits to ten-thousandths exactly, rounding the first
  // dropped digits to the nearest (halves to even, as the platform does).
  int shift = parts.exponent - parts.fractionDigits + 4;
  std::string digits = parts.digits;
  size_t firstNonZero = digits.find_first_not_of('0');
  // Zero leaves before the length checks, so that 0E50 is not refused as too long.
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  if (shift > 0) {
    // The largest 64-bit value has 19 digits. Testing before the append also keeps a huge exponent
    // from building a huge string.
    if (digits.size() + size_t(shift) > 19) RaiseConvertError(kInvalidFloat, Text);
    digits.append(size_t(shift), '0');
    shift = 0;
  }
  std::string kept = digits, dropped;
  if (shift < 0) {
    size_t drop = std::min(size_t(-shift), digits.size());
    kept = digits.substr(0, digits.size() - drop);
    dropped = digits.substr(digits.size() - drop);
    // The zeros keep the dropped digits in their true places: 0.000009 has digits 9 and shift -2,
    // so dropped is 09 and the result 0; without the zero it would round up to 1.
    if (size_t(-shift) > digits.size()) dropped.insert(0, size_t(-shift) - digits.size(), '0');
  }
  if (kept.size() > 19) RaiseConvertError(kInvalidFloat, Text);
  unsigned __int128 value = 0;
  for (char c : kept) value = value * 10 + unsigned(c - '0');
  if (!dropped.empty()) {
    bool above = dropped[0] > '5';
    // 1.00005 keeps 10000 and drops 5, an exact half, and stays at the even 10000; 1.00015 goes
    // from 10001 to 10002. 1.000051 drops 51, which is above half, and gives 10001.
    bool exactHalf = dropped[0] == '5' && dropped.find_first_not_of('0', 1) == std::string::npos;
    if (dropped[0] == '5' && !exactHalf) above = true;
    if (above || (exactHalf && (value & 1))) ++value;
  }
  using TWide = unsigned __int128;
  // The negative side reaches one further, so the magnitude 2^63 is accepted with a minus sign. It
  // is negated in 128 bits because int64_t cannot hold it as a positive number.
  TWide limit = TWide(std::numeric_limits<int64_t>::max()) + (parts.negative ? 1 : 0);
  if (value > limit) RaiseConvertError(kInvalidFloat, Text);
  return parts.negative ? int64_t(-(__int128)value) : int64_t(value);
}
