/*
 * Converts between literal text, 64-bit currency counts, floats and packed decimal digits, and
 * rounds these numbers. Currency work is done in 128-bit integers and checked against the 64-bit
 * range before it is narrowed, so an intermediate result may exceed the range without wrapping.
 * Literal checks parse the text fully, return false on failure and discard the value. The rounding
 * and BCD routines report a currency value that does not fit by raising an engine error instead.
 * Halves round away from zero throughout, because rounding is done on the magnitude or with a half
 * of matching sign.
 */
#include "db/base/NumberConversions.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"

namespace {

using int128 = __int128;

// Held as 128-bit values so that expressions such as kInt64Max + 1 below cannot overflow.
constexpr int128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int128 kInt64Min = std::numeric_limits<int64_t>::min();

// Exponents up to 38 fit in 128 bits, and zero or a negative exponent gives 1.
int128 PowerOfTen(int exponent) {
  int128 result = 1;
  while (exponent-- > 0) result *= 10;
  return result;
}

// Zero counts as no digits at all, which suits the capacity test in CurrencyToBcd.
int DigitCount(int128 value) {
  int count = 0;
  for (; value != 0; value /= 10) ++count;
  return count;
}

// Quotient of a / b rounded half away from zero (b > 0).
int128 DivideRounded(int128 a, int128 b) {
  // Works on the magnitude so that both signs round alike: -25 / 10 becomes (25 + 5) / 10 = 3,
  // then -3.
  const int128 magnitude = ((a < 0 ? -a : a) + b / 2) / b;
  return a < 0 ? -magnitude : magnitude;
}

[[noreturn]] void RaiseDoesNotFit(bool negative, const std::string& field, const std::string& table) {
  RaiseEngineError(negative ? ZEFTAR_MINVALERR : ZEFTAR_MAXVALERR, "", "", "", table, field);
}

// The range test must come before the cast, which would otherwise silently drop the high bits.
TCurrency CheckedCurrency(int128 value, const std::string& field = {}, const std::string& table = {}) {
  if (value > kInt64Max || value < kInt64Min) RaiseDoesNotFit(value < 0, field, table);
  return static_cast<TCurrency>(value);
}

// ---- Reading literal texts -------------------------------------------------

std::string_view SkipLeadingBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// A decimal integer: leading blanks, an optional sign, at least one digit and
// nothing after.
bool ReadInteger(std::string_view text, int128 low, int128 high, int64_t* out = nullptr) {
  text = SkipLeadingBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int128 value = 0;
  for (char c : text) {
    if (!IsDigitChar(c)) return false;
    value = value * 10 + (c - '0');
    // Stopping here also keeps a very long digit string from overflowing the accumulator. For
    // 0..65535 the bound is 65536; the exact limits are tested after the loop.
    if (value > high - low + 1) return false;  // already out of any range asked for
  }
  // The sign goes on before the range test, so -32768 passes as a small integer while 32768 does
  // not.
  if (negative) value = -value;
  if (value < low || value > high) return false;
  if (out) *out = static_cast<int64_t>(value);
  return true;
}

// A number written with '.' and an optional exponent, blanks around it.
struct TDecimalText {
  // The number equals 0.digits x 10^pointAt. "12.5e1" gives digits "125" and pointAt 2 + 1 = 3,
  // that is 0.125 x 1000 = 125.
  bool negative = false;
  std::string digits;  // every mantissa digit, without the point
  int64_t pointAt = 0; // digits before the point, moved by the exponent
};

bool ReadDecimal(std::string_view source, TDecimalText& out) {
  const std::string trimmed = TrimText(source);
  // The view refers to the local trimmed copy, so nothing taken from it may outlive this call.
  const std::string_view text(trimmed);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  size_t before = 0, after = 0;
  while (i < text.size() && IsDigitChar(text[i])) out.digits += text[i++], ++before;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigitChar(text[i])) out.digits += text[i++], ++after;
  }
  // Digits may be missing on one side of the point, as in "5." or ".5", but not on both.
  if (before + after == 0) return false;
  out.pointAt = static_cast<int64_t>(before);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int64_t exponent = 0;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    if (i >= text.size() || !IsDigitChar(text[i])) return false;
    while (i < text.size() && IsDigitChar(text[i])) {
      // Further exponent digits are consumed but no longer counted, so the exponent stays at or
      // below 999999 and cannot overflow.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    out.pointAt += negativeExponent ? -exponent : exponent;
  }
  return i == text.size();
}

// Floats are stored in 8 bytes: a text beyond their range does not convert.
bool ReadFloat(std::string_view text, double& value) {
  TDecimalText decimal;
  if (!ReadDecimal(text, decimal)) return false;
  const std::string normal = "0." + decimal.digits + "e" + std::to_string(decimal.pointAt);
  errno = 0;
  char* end = nullptr;
  value = std::strtod(normal.c_str(), &end);
  // ERANGE can also report a result too small to represent; only overflow to infinity is refused
  // here.
  if (errno == ERANGE && std::isinf(value)) return false;
  if (decimal.negative) value = -value;
  return std::isfinite(value);
}

// The text as a currency value, rounded half away from zero at the fourth
// decimal place; false when it does not fit.
bool ReadCurrency(std::string_view text, TCurrency& value) {
  TDecimalText decimal;
  if (!ReadDecimal(text, decimal)) return false;
  // Digits that land on or before the fourth decimal place, then the next.
  const int64_t kept = decimal.pointAt + 4;
  int128 scaled = 0;
  // Builds the count of 1/10,000 units digit by digit, with zeros for places the text lacks.
  // "1.23456" has kept = 1 + 4 = 5, giving 12345, and the next digit 6 raises it to 12346. "2"
  // gives 20000.
  for (int64_t i = 0; i < kept; ++i) {
    const int digit = i < int64_t(decimal.digits.size()) ? decimal.digits[size_t(i)] - '0' : 0;
    scaled = scaled * 10 + digit;
    // Allows one above the maximum because that is the magnitude of the most negative value; the
    // signed test below settles which sign may use it.
    if (scaled > kInt64Max + 1) return false;
  }
  // A negative kept means the first digit lies beyond the fifth decimal place, so there is nothing
  // to round by and no valid index.
  if (kept >= 0 && kept < int64_t(decimal.digits.size()) && decimal.digits[size_t(kept)] >= '5')
    ++scaled;
  if (decimal.negative) scaled = -scaled;
  if (scaled > kInt64Max || scaled < kInt64Min) return false;
  value = static_cast<TCurrency>(scaled);
  return true;
}

bool ValidDate(int64_t year, int64_t month, int64_t day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// year-month-day, each a decimal integer.
bool ReadDate(std::string_view text) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  int64_t year, month, day;
  const int128 wide = std::numeric_limits<int32_t>::max();
  // The && chain matters: ValidDate runs only after all three numbers have been read and set. A
  // text starting with '-' leaves the year empty and fails.
  return ReadInteger(text.substr(0, first), -wide - 1, wide, &year) &&
         ReadInteger(text.substr(first + 1, second - first - 1), -wide - 1, wide, &month) &&
         ReadInteger(text.substr(second + 1), -wide - 1, wide, &day) && ValidDate(year, month, day);
}

// hour:minute[:second[.millisecond]], with AM or PM anywhere for a 12-hour
// clock.
bool ReadTime(std::string_view source) {
  std::string text(source);
  std::string upper = text;
  // Case mapping keeps the length, so a position found in upper is also valid in text.
  UpperCaseLocale(0, 0, upper);
  bool twelveHour = false, pm = false;
  size_t at = upper.find("AM");
  if (at == std::string::npos) {
    at = upper.find("PM");
    pm = at != std::string::npos;
  }
  if (at != std::string::npos) {
    twelveHour = true;
    text.erase(at, 2);
  }
  text = TrimText(text);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view all(text);
  std::string_view hourText = all.substr(0, colon), rest = all.substr(colon + 1);
  std::string_view minuteText = rest, secondText = "0", msText = "0";
  if (const size_t second = rest.find(':'); second != std::string_view::npos) {
    minuteText = rest.substr(0, second);
    secondText = rest.substr(second + 1);
    if (const size_t dot = secondText.find('.'); dot != std::string_view::npos) {
      // The part after the dot is a whole count of milliseconds, not a decimal fraction: ".5"
      // reads as 5 ms.
      msText = secondText.substr(dot + 1);
      secondText = secondText.substr(0, dot);
    }
  }
  const int128 wide = std::numeric_limits<int32_t>::max();
  int64_t hour, minute, second, ms;
  if (!ReadInteger(hourText, -wide - 1, wide, &hour) ||
      !ReadInteger(minuteText, -wide - 1, wide, &minute) ||
      !ReadInteger(secondText, -wide - 1, wide, &second) ||
      !ReadInteger(msText, -wide - 1, wide, &ms))
    return false;
  if (twelveHour) {
    // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13. 13 PM becomes 25, which the range test
    // below rejects.
    if (hour == 12) hour = pm ? 12 : 0;
    else if (pm) hour += 12;
  }
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         ms >= 0 && ms < 1000;
}

}  // namespace

// ---- Rounding --------------------------------------------------------------

long double IntPowerOf(uint8_t exponent, long double base) {
  if (exponent == 0) return 1;
  if (exponent == 1 || base == 0) return base;
  long double result = base;
  for (int i = 1; i < exponent; ++i) result *= base;
  return result;
}

// p is the size of one step at the wanted place. With 2 decimals, 1.236 / 0.01 is about 123.6;
// adding 0.5 and truncating gives 124, and so about 1.24.
long double RoundFloat(uint8_t decimals, long double value) {
  if (value == 0) return 0;
  const long double p = decimals == 0 ? 1.0L : IntPowerOf(decimals, 0.1L);
  const long double shifted = value / p + (value > 0 ? 0.5L : -0.5L);
  return std::trunc(shifted) * p;
}

// The unit is one step in 1/10,000s: for 2 decimals it is 100, so 12345 (1.2345) becomes 123 x 100
// = 12300. Rounding up near the limit can leave the 64-bit range, hence the check.
TCurrency RoundCurrency(uint8_t decimals, TCurrency value) {
  if (decimals >= 4 || value == 0) return value;
  const int128 unit = PowerOfTen(4 - decimals);
  return CheckedCurrency(DivideRounded(value, unit) * unit);
}

// Integer division drops the fraction towards zero, so -12345 (-1.2345) becomes -10000.
TCurrency TruncCurrency(TCurrency value) { return value / kCurrencyScale * kCurrencyScale; }

TCurrency CurrencyPower(uint8_t exponent, TCurrency base) {
  if (exponent == 0) return kCurrencyScale;
  if (exponent == 1 || base == 0) return base;
  int128 result = base;
  // A product of two scaled values carries the scale twice, so one is divided out: 15000 x 15000 /
  // 10000 = 22500, or 1.5 squared = 2.25. Checking at each step keeps the next product within 128
  // bits.
  for (int i = 1; i < exponent; ++i)
    result = CheckedCurrency(DivideRounded(result * base, kCurrencyScale));
  return static_cast<TCurrency>(result);
}

// ---- BCD -------------------------------------------------------------------

void CurrencyToBcd(uint8_t decimals, uint8_t* bcd, TCurrency value, const std::string& field,
                   const std::string& table) {
  const bool negative = value < 0;
  // Widened before negation, since the lowest 64-bit value has no positive 64-bit counterpart.
  int128 magnitude = value;
  if (negative) magnitude = -magnitude;
  // |value| x 10^decimals, from a value that counts 1/10,000 units.
  if (decimals >= 4) {
    // Tested before multiplying, so the product cannot overflow. 1.5 is 15000, five digits: with
    // 31 decimals it needs 5 + 27 = 32 and fits, with 32 it needs 33 and raises.
    if (decimals > kBcdPrecision || DigitCount(magnitude) + decimals - 4 > kBcdPrecision)
      RaiseDoesNotFit(negative, field, table);
    magnitude *= PowerOfTen(decimals - 4);
  } else {
    magnitude = DivideRounded(magnitude, PowerOfTen(4 - decimals));
  }
  char digits[kBcdPrecision];
  // Filled from the last digit backwards, which leaves leading zeros in the unused places.
  for (int i = kBcdPrecision - 1; i >= 0; --i) {
    digits[i] = static_cast<char>(magnitude % 10);
    magnitude /= 10;
  }
  if (magnitude != 0) RaiseDoesNotFit(negative, field, table);  // more than 32 digits

  std::memset(bcd, 0, kBcdSize);
  bcd[0] = kBcdPrecision;
  // For -1.5 with 2 decimals this byte is 0x82, and the digits end in 0150, packed as 0x01 0x50.
  bcd[1] = static_cast<uint8_t>((negative ? 0x80 : 0) | (decimals & 0x3F));
  for (int i = 0; i < kBcdPrecision; i += 2)
    bcd[2 + i / 2] = static_cast<uint8_t>(digits[i] << 4 | digits[i + 1]);
}

TCurrency BcdToCurrency(const uint8_t* bcd, const std::string& field, const std::string& table) {
  const int precision = bcd[0];
  if (precision == 0) return 0;
  const bool negative = (bcd[1] & 0x80) != 0;
  const int decimals = bcd[1] & 0x3F;
  if (precision > 2 * int(kBcdSize - 2))
    RaiseEngineError(ZEFTAR_FILECORRUPT, "", "", "", table, field);
  // Digit i stands for 10^(precision - 1 - i - decimals); keep what reaches
  // the fourth decimal place, and the fifth to round by.
  int128 scaled = 0;
  // Only the fifth decimal digit decides the rounding. With precision 32 and 6 decimals, digit 29
  // has exponent -4 and is the last kept, digit 30 sets roundUp and digit 31 is only checked for
  // validity.
  bool roundUp = false;
  for (int i = 0; i < precision; ++i) {
    const uint8_t pair = bcd[2 + i / 2];
    const int digit = i % 2 == 0 ? pair >> 4 : pair & 0x0F;
    if (digit > 9) RaiseEngineError(ZEFTAR_FILECORRUPT, "", "", "", table, field);
    const int exponent = precision - 1 - i - decimals;
    if (exponent >= -4) {
      scaled = scaled * 10 + digit;
      if (scaled > kInt64Max + 1) RaiseDoesNotFit(negative, field, table);
    } else if (exponent == -5) {
      roundUp = digit >= 5;
    }
  }
  // With fewer than four decimal places the value still counts 1/10,000s.
  for (int places = decimals; places < 4; ++places) {
    scaled *= 10;
    if (scaled > kInt64Max + 1) RaiseDoesNotFit(negative, field, table);
  }
  // Raised before the sign is applied, so negative values also round away from zero.
  if (roundUp) ++scaled;
  return CheckedCurrency(negative ? -scaled : scaled, field, table);
}

// ---- Literal checks --------------------------------------------------------

bool IsValidWordLiteral(const std::string& text) { return ReadInteger(text, 0, 65535); }
bool IsValidSmallIntLiteral(const std::string& text) { return ReadInteger(text, -32768, 32767); }
bool IsValidIntegerLiteral(const std::string& text) {
  return ReadInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}
bool IsValidLargeIntLiteral(const std::string& text) {
  return ReadInteger(text, kInt64Min, kInt64Max);
}

// Length 0 compares whole strings, and blanks are not trimmed, so surrounding blanks make the text
// invalid.
bool IsValidBooleanLiteral(const std::string& text) {
  return CompareLocaleText(0, 0, text.c_str(), true, 0, "TRUE") == 0 ||
         CompareLocaleText(0, 0, text.c_str(), true, 0, "FALSE") == 0;
}

bool IsValidFloatLiteral(const std::string& text) {
  double value;
  return ReadFloat(text, value);
}

bool IsValidCurrencyLiteral(const std::string& text) {
  TCurrency value;
  return ReadCurrency(text, value);
}

bool IsValidDateLiteral(const std::string& text) { return ReadDate(text); }

bool IsValidTimeLiteral(const std::string& text) { return ReadTime(text); }

bool IsValidTimeStampLiteral(const std::string& text) {
  // Only the first blank separates date from time; later ones stay with the time, so an AM or PM
  // after another blank still reaches ReadTime. Without a blank, a colon marks the text as a time.
  if (const size_t blank = text.find(' '); blank != std::string::npos)
    return ReadDate(std::string_view(text).substr(0, blank)) &&
           ReadTime(std::string_view(text).substr(blank + 1));
  if (text.find(':') != std::string::npos) return ReadTime(text);
  return ReadDate(text);
}
