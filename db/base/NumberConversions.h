#pragma once
// Numbers shared by the record layer, the expression language and SQL:
// rounding of floats and currency values, currency <-> BCD, and the checks
// that a literal text converts to a type.
//
// A BCD value occupies 34 bytes:
//   offset  size  meaning
//   0       1     precision P, the number of digits (the engine writes 32);
//                 0 means the value 0
//   1       1     bit 7 set when negative; bits 0-5 the decimal places D
//   2       32    |value| x 10^D as P decimal digits with leading zeros, two
//                 per byte, the first digit in the high half-byte
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/base/Currency.h"

constexpr size_t kBcdSize = 34;
constexpr uint8_t kBcdPrecision = 32;

// Value rounded to decimals places, halves away from zero; 0 stays 0.
long double RoundFloat(uint8_t decimals, long double value);
// base to the power exponent by repeated multiplication.
long double IntPowerOf(uint8_t exponent, long double base);
// Rounded to decimals places (more than 4 count as 4), halves away from zero.
TCurrency RoundCurrency(uint8_t decimals, TCurrency value);
// Truncated towards zero to a whole number.
TCurrency TruncCurrency(TCurrency value);
// base to the power exponent, each product rounded to 4 places.
TCurrency CurrencyPower(uint8_t exponent, TCurrency base);

// A value that does not fit raises ZEFTAR_MAXVALERR (ZEFTAR_MINVALERR when
// negative) with the field and table names given; a damaged BCD record
// (precision above 64, a half-byte above 9) raises ZEFTAR_FILECORRUPT.
// bcd receives precision 32 and decimals places (rounded half away from zero
// when fewer than 4).
void CurrencyToBcd(uint8_t decimals, uint8_t* bcd, TCurrency value, const std::string& field = {},
                   const std::string& table = {});
// Digits past the fourth decimal place are rounded half away from zero.
TCurrency BcdToCurrency(const uint8_t* bcd, const std::string& field = {},
                        const std::string& table = {});

// Literal checks: true when the text converts to the type; nothing raised.
// Numbers use '.' as decimal separator whatever the machine's locale.
bool IsValidWordLiteral(const std::string& text);      // 0 .. 65535
bool IsValidSmallIntLiteral(const std::string& text);  // -32768 .. 32767
bool IsValidIntegerLiteral(const std::string& text);   // 32-bit
bool IsValidLargeIntLiteral(const std::string& text);  // 64-bit
bool IsValidBooleanLiteral(const std::string& text);   // TRUE or FALSE, any case
bool IsValidFloatLiteral(const std::string& text);
bool IsValidCurrencyLiteral(const std::string& text);
bool IsValidDateLiteral(const std::string& text);       // year-month-day
bool IsValidTimeLiteral(const std::string& text);       // h:m[:s[.ms]] [AM|PM]
bool IsValidTimeStampLiteral(const std::string& text);  // date, time, or date blank time
