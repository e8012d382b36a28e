/*
 * Checks the conversion of field values into key images, byte strings whose plain unsigned order
 * is the order of the values, and the number routines beside it. Small helpers lay a value out as
 * a record stores it, and Image builds a key from that with the null byte in front, so expected
 * bytes can be listed or two keys compared. Currency values are whole numbers of ten-thousandths
 * throughout, so 15000 means 1.50. The rest covers rounding, the packed decimal layout with its
 * errors, and the checks on literals.
 */
#include "db/base/KeyImages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/NumberConversions.h"

namespace {

using TBytes = std::vector<uint8_t>;

template <typename T>
TBytes Little(T value) {
  // Copies the value as it lies in memory, so the bytes are little-endian only on a machine that
  // is.
  TBytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

TBytes Bcd(TCurrency value, uint8_t decimals = 4) {
  TBytes bytes(kBcdSize);
  CurrencyToBcd(decimals, bytes.data(), value);
  return bytes;
}

// The image of one field: null byte 1, then the key image.
TBytes Image(uint8_t type, uint8_t size, TBytes value, bool descending = false,
             bool noCase = false, uint16_t languageId = 0) {
  TBytes key(size_t(GetFieldKeySize(type, size)) + 1, 0);
  // Set before the build, because a descending key has this byte inverted along with the image: 1
  // becomes 0xFE.
  key[0] = 1;
  // Pads a short value with zeros up to the field's size, so the build has a whole field to read.
  // The vector is this function's own copy, as the build may change the value in place.
  value.resize(std::max<size_t>(value.size(), size), 0);
  BuildFieldKeyImage(type, size, value.data(), key.data(), noCase, descending, languageId, 0);
  return key;
}

TBytes Hex(std::initializer_list<int> bytes) { return TBytes(bytes.begin(), bytes.end()); }

TEST(KeyImages, NumberImagesAreBigEndianWithTheSignFlipped) {
  uint8_t out[8];
  // Flipping the sign bit puts negatives below positives in unsigned order: -1 is FF FF FF FF and
  // becomes 7F FF FF FF, just under the 80 00 00 00 of zero.
  IntegerToKey(-1, out);
  EXPECT_EQ(TBytes(out, out + 4), Hex({0x7F, 0xFF, 0xFF, 0xFF}));
  IntegerToKey(0, out);
  EXPECT_EQ(TBytes(out, out + 4), Hex({0x80, 0, 0, 0}));
  IntegerToKey(1, out);
  EXPECT_EQ(TBytes(out, out + 4), Hex({0x80, 0, 0, 1}));
  // A negative float has all its bits inverted, because a larger magnitude must sort lower: BF F0
  // becomes 40 0F. A positive one has only its sign flipped, so 3F F0 becomes BF F0.
  FloatToKey(-1.0, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  FloatToKey(0.0, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Both zeros must give one image; otherwise two equal values would be different keys.
  FloatToKey(-0.0, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0x80, 0, 0, 0, 0, 0, 0, 0}));
  FloatToKey(1.0, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  // A word has no sign, so only the byte order changes.
  WordToKey(0x1234, out);
  EXPECT_EQ(TBytes(out, out + 2), Hex({0x12, 0x34}));
  SmallIntToKey(-2, out);
  EXPECT_EQ(TBytes(out, out + 2), Hex({0x7F, 0xFE}));
  LargeIntToKey(-2, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  ScaledCurrencyToKey(30400, out);
  EXPECT_EQ(TBytes(out, out + 8), Hex({0x80, 0, 0, 0, 0, 0, 0x76, 0xC0}));
}

TEST(KeyImages, EveryFieldTypeAscendingAndDescending) {
  struct TCase {
    const char* what;
    uint8_t type;
    uint8_t size;
    TBytes value;
    TBytes ascending;   // null byte and image
    TBytes descending;  // language 0
  };
  // The descending image is the ascending one with its bytes inverted, null byte included: 05
  // turns into FA. Strings are the exception, as their last byte stays 0. The BCD row is stored
  // with two places, yet its image is the currency value in ten-thousandths, 30400 or 0x76C0.
  // Types 13 and 14 are copied as they stand.
  const TCase cases[] = {
      {"string", fldString, 5, {'a', 'b', 0, 0, 0}, {1, 'a', 'b', 0, 0, 0},
       {0xFE, 0x9E, 0x9D, 0xFF, 0xFF, 0}},  // all but the last image byte
      {"date", fldDate, 4, Little<int32_t>(5), {1, 0x80, 0, 0, 5}, {0xFE, 0x7F, 0xFF, 0xFF, 0xFA}},
      {"blob", fldBlob, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 2, 3, 4, 5, 6, 7, 8},
       {0xFE, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7}},
      {"boolean", fldBoolean, 2, Little<uint16_t>(1), {1, 0, 1}, {0xFE, 0xFF, 0xFE}},
      {"smallint", fldSmallInt, 2, Little<int16_t>(-2), {1, 0x7F, 0xFE}, {0xFE, 0x80, 0x01}},
      {"integer", fldInteger, 4, Little<int32_t>(5), {1, 0x80, 0, 0, 5}, {0xFE, 0x7F, 0xFF, 0xFF, 0xFA}},
      {"float", fldFloat, 8, Little<double>(1.0), {1, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0},
       {0xFE, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bcd", fldBcd, 34, Bcd(30400, 2), {1, 0x80, 0, 0, 0, 0, 0, 0x76, 0xC0},
       {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x89, 0x3F}},
      {"bytes", fldBytes, 3, {0xAA, 0, 0x55}, {1, 0xAA, 0, 0x55}, {0xFE, 0x55, 0xFF, 0xAA}},
      {"time", fldTime, 4, Little<int32_t>(1000), {1, 0x80, 0, 0x03, 0xE8},
       {0xFE, 0x7F, 0xFF, 0xFC, 0x17}},
      {"timestamp", fldTimeStamp, 8, Little<double>(-1.0), {1, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFE, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"word", fldWord, 2, Little<uint16_t>(0x1234), {1, 0x12, 0x34}, {0xFE, 0xED, 0xCB}},
      {"largeint", fldLargeInt, 8, Little<int64_t>(1), {1, 0x80, 0, 0, 0, 0, 0, 0, 1},
       {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"type 13", 13, 4, {1, 2, 3, 4}, {1, 1, 2, 3, 4}, {0xFE, 0xFE, 0xFD, 0xFC, 0xFB}},
      {"type 14", 14, 10, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
       {0xFE, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Image(c.type, c.size, c.value), c.ascending);
    EXPECT_EQ(Image(c.type, c.size, c.value, true), c.descending);
    // Other languages leave the image upright; their comparison turns it.
    EXPECT_EQ(Image(c.type, c.size, c.value, true, false, 0x0409), c.ascending);
  }
  // A BCD field takes 34 bytes in the record but 8 in a key, because its image is that of the
  // scaled currency value. A string keeps its full size.
  EXPECT_EQ(GetFieldKeySize(fldBcd, 34), 8);
  EXPECT_EQ(GetFieldKeySize(fldString, 21), 21);
}

TEST(KeyImages, CaseInsensitiveStringsAreUpperCasedInTheCallersBuffer) {
  uint8_t value[6] = {'a', 'b', 0xE9, 0, 0, 0};
  uint8_t key[7] = {1};
  BuildFieldKeyImage(fldString, 6, value, key, true, false, 0, 0);
  EXPECT_EQ(TBytes(key, key + 7), Hex({1, 'A', 'B', 0xC9, 0, 0, 0}));
  // The field value itself has been changed, not just the key, so a caller that still needs the
  // original spelling must pass a copy.
  EXPECT_EQ(value[0], 'A');
  // A value that fills the field without a terminator is never read past.
  uint8_t full[3] = {'x', 'y', 'z'};
  // The 0xEE filler shows that all three image bytes are written and that no terminator takes the
  // place of the last letter.
  uint8_t fullKey[4] = {1, 0xEE, 0xEE, 0xEE};
  BuildFieldKeyImage(fldString, 3, full, fullKey, true, false, 0, 0);
  EXPECT_EQ(TBytes(fullKey, fullKey + 4), Hex({1, 'X', 'Y', 'Z'}));
}

// Byte order of images is the order of values, for every numeric type, both
// ways round.
template <typename T>
void CheckOrder(uint8_t type, const std::vector<T>& values) {
  for (T a : values) {
    for (T b : values) {
      const TBytes ka = Image(type, sizeof(T), Little(a)), kb = Image(type, sizeof(T), Little(b));
      // Worked out with `<` alone, so -0.0 and 0.0 count as equal and their images must be too.
      const int expected = a < b ? -1 : b < a ? 1 : 0;
      ASSERT_EQ(CompareKeyBytes(ka.data(), kb.data(), uint16_t(ka.size()), false), expected)
          << +a << " " << +b;
      // The inverted images are compared with the descending flag off: the turned order has to
      // come from the bytes themselves.
      const TBytes da = Image(type, sizeof(T), Little(a), true);
      const TBytes db = Image(type, sizeof(T), Little(b), true);
      ASSERT_EQ(CompareKeyBytes(da.data(), db.data(), uint16_t(da.size()), false), -expected);
    }
  }
}

TEST(KeyImages, ByteOrderIsValueOrder) {
  std::mt19937_64 random(42);
  std::vector<int32_t> ints{INT32_MIN, -1, 0, 1, INT32_MAX};
  std::vector<int16_t> smalls{INT16_MIN, -1, 0, 1, INT16_MAX};
  std::vector<uint16_t> words{0, 1, 255, 256, 65535};
  std::vector<int64_t> larges{INT64_MIN, -1, 0, 1, INT64_MAX};
  std::vector<double> floats{-1e300, -2.5, -1e-300, -0.0, 0.0, 1e-300, 2.5, 1e300};
  for (int i = 0; i < 40; ++i) {
    ints.push_back(static_cast<int32_t>(random()));
    smalls.push_back(static_cast<int16_t>(random()));
    words.push_back(static_cast<uint16_t>(random()));
    larges.push_back(static_cast<int64_t>(random()));
    // The shift leaves 53 bits, which a double holds exactly. Taking away 2^52 spreads them on
    // both sides of zero, and the scaling by 2^-100 to 2^99 varies the exponent.
    floats.push_back(std::ldexp(double(int64_t(random() >> 11)) - double(1ll << 52), int(random() % 200) - 100));
  }
  CheckOrder<int32_t>(fldInteger, ints);
  CheckOrder<int16_t>(fldSmallInt, smalls);
  CheckOrder<uint16_t>(fldWord, words);
  CheckOrder<int64_t>(fldLargeInt, larges);
  CheckOrder<double>(fldFloat, floats);

  std::vector<TCurrency> money{-99990000, -15000, -1, 0, 1, 15000, 99990000};
  for (TCurrency a : money) {
    for (TCurrency b : money) {
      const TBytes ka = Image(fldBcd, 34, Bcd(a)), kb = Image(fldBcd, 34, Bcd(b));
      // Nine bytes are the null byte and the eight of the image.
      ASSERT_EQ(CompareKeyBytes(ka.data(), kb.data(), 9, false), a < b ? -1 : a > b ? 1 : 0);
    }
  }
}

TEST(KeyBytes, CompareAndCompression) {
  const uint8_t abc[] = {'a', 'b', 'c'}, abd[] = {'a', 'b', 'd'};
  EXPECT_EQ(CompareKeyBytes(abc, abd, 3, false), -1);
  EXPECT_EQ(CompareKeyBytes(abc, abd, 3, true), 1);
  EXPECT_EQ(CompareKeyBytes(abd, abc, 3, false), 1);
  // Only the given length counts: the keys differ in their third byte, so over two bytes they are
  // equal.
  EXPECT_EQ(CompareKeyBytes(abc, abd, 2, false), 0);
  // A null first key answers 1 without any bytes being read from it.
  EXPECT_EQ(CompareKeyBytes(nullptr, abd, 3, false), 1);
  EXPECT_EQ(CompareKeyBytes(abc, abd, 0, false), 0);

  std::vector<uint8_t> a(300, 7), b(300, 7);
  // The count stops at 254 even though all 300 bytes agree; below that, the length given is the
  // limit.
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 10), 10);
  b[3] = 8;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 3);

  std::vector<uint8_t> zeros(300, 0);
  // Takes a pointer to the last byte and counts backwards. With a 1 at index 296, the zeros at 297
  // to 299 give 3.
  EXPECT_EQ(TrailingZeroCount(&zeros.back(), 300), 254);
  zeros[296] = 1;
  EXPECT_EQ(TrailingZeroCount(&zeros.back(), 300), 3);
  EXPECT_EQ(TrailingZeroCount(&zeros.back(), 2), 2);

  EXPECT_EQ(CompareCachedNumber(5, 9), -1);
  EXPECT_EQ(CompareCachedNumber(5, 1), 1);
  EXPECT_EQ(CompareCachedNumber(5, 5), 0);
  EXPECT_EQ(NegateInteger(7), -7);
  // The smallest integer has no positive counterpart, so it comes back unchanged.
  EXPECT_EQ(NegateInteger(INT32_MIN), INT32_MIN);
}

TEST(Rounding, FloatsAndCurrency) {
  // Halves round away from zero, on both sides of it.
  EXPECT_EQ(RoundFloat(0, 2.5L), 3.0L);
  EXPECT_EQ(RoundFloat(0, -2.5L), -3.0L);
  EXPECT_EQ(RoundFloat(3, 0.0L), 0.0L);
  // Most decimal fractions have no exact binary form, so these results are compared within a
  // tolerance.
  EXPECT_NEAR(double(RoundFloat(2, 1.2345L)), 1.23, 1e-12);
  EXPECT_NEAR(double(RoundFloat(1, -0.25L)), -0.3, 1e-12);
  // The exponent comes first: this is 2 to the power of 3, not 3 squared.
  EXPECT_EQ(IntPowerOf(3, 2.0L), 8.0L);
  EXPECT_EQ(IntPowerOf(0, 5.0L), 1.0L);
  EXPECT_EQ(IntPowerOf(4, 0.0L), 0.0L);

  struct TCase {
    uint8_t decimals;
    TCurrency value, expected;
  };
  // The values are ten-thousandths: 12345 is 1.2345 and rounds to 1.23 at two places, while 12350
  // is a half and goes up to 1.24. Four or more places change nothing. At three places 5, or
  // 0.0005, becomes 0.001, which is 10.
  const TCase cases[] = {
      {2, 12345, 12300},  {2, 12350, 12400},   {2, -12350, -12400}, {7, 12345, 12345},
      {4, 12345, 12345},  {0, 25000, 30000},   {0, -25000, -30000}, {0, 24999, 20000},
      {1, 5, 0},          {3, 5, 10},          {0, 0, 0},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RoundCurrency(c.decimals, c.value), c.expected) << +c.decimals << " " << c.value;
  // The largest value ends in .5807, so rounding it to a whole number would pass the top of the
  // range. That must raise an error, not wrap round.
  EXPECT_THROW(RoundCurrency(0, INT64_MAX), EZEFTAREngineError);

  // Truncation drops the fraction towards zero, so -1.50 becomes -1 and not -2.
  EXPECT_EQ(TruncCurrency(-15000), -10000);
  EXPECT_EQ(TruncCurrency(19999), 10000);
  // The exponent comes first and the result is scaled back to ten-thousandths: 1.50 squared is
  // 2.25, or 22500.
  EXPECT_EQ(CurrencyPower(2, 15000), 22500);
  EXPECT_EQ(CurrencyPower(3, 1000), 10);
  EXPECT_EQ(CurrencyPower(0, 123), 10000);
  EXPECT_EQ(CurrencyPower(1, 123), 123);
  // This is 100000 to the ninth power, far beyond 64 bits.
  EXPECT_THROW(CurrencyPower(9, 1000000000), EZEFTAREngineError);
}

TEST(Bcd, LayoutAndRoundTrips) {
  TBytes bcd = Bcd(15000, 2);  // 1.50 with two places: digits ...150
  // Byte 0 holds the number of digits and byte 1 the decimal places, with 0x80 added for a
  // negative value. The digits follow two to a byte, and the value sits at the right end: 150 as
  // the last three of 32 digits puts 01 in byte 16 and 50 in byte 17.
  EXPECT_EQ(bcd[0], 32);
  EXPECT_EQ(bcd[1], 2);
  EXPECT_EQ(bcd[16], 0x01);
  EXPECT_EQ(bcd[17], 0x50);
  for (int i = 2; i < 16; ++i) EXPECT_EQ(bcd[i], 0) << i;
  EXPECT_EQ(BcdToCurrency(bcd.data()), 15000);
  bcd = Bcd(-15000, 2);
  EXPECT_EQ(bcd[1], 0x82);

  std::mt19937_64 random(7);
  for (int i = 0; i < 500; ++i) {
    const TCurrency value = static_cast<TCurrency>(random());
    ASSERT_EQ(BcdToCurrency(Bcd(value).data()), value);
    // Places beyond the fourth are written as zeros, so nothing is lost; with two places the value
    // comes back rounded.
    ASSERT_EQ(BcdToCurrency(Bcd(value, 9).data()), value);
    ASSERT_EQ(BcdToCurrency(Bcd(value, 2).data()), RoundCurrency(2, value));
  }
  // The magnitude of the smallest value does not fit the signed type, so a plain negation on the
  // way would overflow.
  EXPECT_EQ(BcdToCurrency(Bcd(INT64_MIN).data()), INT64_MIN);

  // With a precision of 0 the value is zero whatever the digit bytes hold; 0xFF would not pass as
  // digits.
  TBytes zero(kBcdSize, 0xFF);
  zero[0] = 0;
  EXPECT_EQ(BcdToCurrency(zero.data()), 0);

  // Another writer's precision and places: 123.45 as five digits.
  TBytes five(kBcdSize, 0);
  // Five digits fill two and a half bytes, and the last half-byte is left over.
  five[0] = 5, five[1] = 2, five[2] = 0x12, five[3] = 0x34, five[4] = 0x50;
  EXPECT_EQ(BcdToCurrency(five.data()), 1234500);
  // Six places: the fifth rounds the fourth, away from zero.
  TBytes six(kBcdSize, 0);
  // Seven digits with six places and the sign set: -1.234567 becomes -1.2346.
  six[0] = 7, six[1] = 0x86, six[2] = 0x12, six[3] = 0x34, six[4] = 0x56, six[5] = 0x70;
  EXPECT_EQ(BcdToCurrency(six.data()), -12346);
}

TEST(Bcd, ValuesThatDoNotFitRaiseAnEngineError) {
  // Runs a call and returns the engine's error code, or -1 if nothing was thrown, so an expected
  // -1 below means that the call succeeds.
  auto codeOf = [](auto&& call) -> int {
    try {
      call();
    } catch (const EZEFTAREngineError& e) {
      return e.ErrorCode();
    }
    return -1;
  };
  // Twenty whole digits are more than a currency value holds.
  TBytes big(kBcdSize, 0);
  big[0] = 20, big[1] = 0, big[2] = 0x99;
  EXPECT_EQ(codeOf([&] { BcdToCurrency(big.data(), "Amount", "Ledger"); }), ZEFTAR_MAXVALERR);
  try {
    BcdToCurrency(big.data(), "Amount", "Ledger");
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorField(), "Amount");
    EXPECT_EQ(e.ErrorTable(), "Ledger");
  }
  // The same digits with the sign set pass the lower limit instead, which has its own error code.
  big[1] = 0x80;
  EXPECT_EQ(codeOf([&] { BcdToCurrency(big.data()); }), ZEFTAR_MINVALERR);
  // Damaged records: a half-byte above 9, a precision the record cannot hold.
  TBytes bad(kBcdSize, 0);
  // 0x1A holds the digits 1 and 10, and 10 is no decimal digit.
  bad[0] = 2, bad[2] = 0x1A;
  EXPECT_EQ(codeOf([&] { BcdToCurrency(bad.data()); }), ZEFTAR_FILECORRUPT);
  bad[0] = 65, bad[2] = 0;
  EXPECT_EQ(codeOf([&] { BcdToCurrency(bad.data()); }), ZEFTAR_FILECORRUPT);
  // More places than 32 digits can carry.
  TBytes out(kBcdSize);
  // The largest value has fifteen whole digits; with thirty places that makes 45, more than 32.
  // The value 1 with thirty places needs only 31 and is accepted further down.
  EXPECT_EQ(codeOf([&] { CurrencyToBcd(30, out.data(), INT64_MAX); }), ZEFTAR_MAXVALERR);
  EXPECT_EQ(codeOf([&] { CurrencyToBcd(30, out.data(), INT64_MIN); }), ZEFTAR_MINVALERR);
  EXPECT_EQ(codeOf([&] { CurrencyToBcd(33, out.data(), 1); }), ZEFTAR_MAXVALERR);
  // Zero has no digits to lose, so 32 places are accepted for it.
  EXPECT_EQ(codeOf([&] { CurrencyToBcd(32, out.data(), 0); }), -1);
  EXPECT_EQ(codeOf([&] { CurrencyToBcd(30, out.data(), 10000); }), -1);
  EXPECT_EQ(BcdToCurrency(out.data()), 10000);
}

TEST(Literals, Checks) {
  struct TCase {
    bool (*check)(const std::string&);
    const char* what;
    const char* text;
    bool valid;
  };
  // Whole numbers allow a blank in front but not behind, while floats allow both. Bounds are tried
  // on either side: 65535 passes and 65536 does not, and currency ends where its ten-thousandths
  // fill 64 bits. Dates are checked against the calendar, so 29 February is valid in 2024 but not
  // in 2023. With AM or PM the hour may not pass 12, and a timestamp may be a date or a time
  // alone.
  const TCase cases[] = {
      {IsValidWordLiteral, "word", "65535", true},       {IsValidWordLiteral, "word", "65536", false},
      {IsValidWordLiteral, "word", "-1", false},         {IsValidWordLiteral, "word", "0", true},
      {IsValidSmallIntLiteral, "smallint", "-32768", true},
      {IsValidSmallIntLiteral, "smallint", "32768", false},
      {IsValidIntegerLiteral, "integer", "1e3", false},  {IsValidIntegerLiteral, "integer", "2147483647", true},
      {IsValidIntegerLiteral, "integer", "-2147483648", true},
      {IsValidIntegerLiteral, "integer", "2147483648", false},
      {IsValidIntegerLiteral, "integer", " 42", true},   {IsValidIntegerLiteral, "integer", "42 ", false},
      {IsValidIntegerLiteral, "integer", "", false},     {IsValidIntegerLiteral, "integer", "-", false},
      {IsValidIntegerLiteral, "integer", "+7", true},    {IsValidIntegerLiteral, "integer", "4.0", false},
      {IsValidLargeIntLiteral, "largeint", "-9223372036854775808", true},
      {IsValidLargeIntLiteral, "largeint", "9223372036854775808", false},
      {IsValidLargeIntLiteral, "largeint", "99999999999999999999999", false},
      {IsValidBooleanLiteral, "boolean", "true", true},  {IsValidBooleanLiteral, "boolean", "FALSE", true},
      {IsValidBooleanLiteral, "boolean", "yes", false},  {IsValidBooleanLiteral, "boolean", "1", false},
      {IsValidFloatLiteral, "float", "1.5", true},       {IsValidFloatLiteral, "float", "1,5", false},
      {IsValidFloatLiteral, "float", "-1e3", true},      {IsValidFloatLiteral, "float", ".5", true},
      {IsValidFloatLiteral, "float", "5.", true},        {IsValidFloatLiteral, "float", "1e", false},
      {IsValidFloatLiteral, "float", "1e999", false},    {IsValidFloatLiteral, "float", "nan", false},
      {IsValidFloatLiteral, "float", "inf", false},      {IsValidFloatLiteral, "float", " 2.5 ", true},
      {IsValidCurrencyLiteral, "currency", "922337203685477.5807", true},
      {IsValidCurrencyLiteral, "currency", "922337203685477.5808", false},
      {IsValidCurrencyLiteral, "currency", "-922337203685477.5808", true},
      {IsValidCurrencyLiteral, "currency", "3.04", true},
      {IsValidCurrencyLiteral, "currency", "1e20", false},
      {IsValidCurrencyLiteral, "currency", "1,5", false},
      {IsValidDateLiteral, "date", "2024-03-07", true},  {IsValidDateLiteral, "date", "2024-02-30", false},
      {IsValidDateLiteral, "date", "2024-02-29", true},  {IsValidDateLiteral, "date", "2023-02-29", false},
      {IsValidDateLiteral, "date", "2024/03/07", false}, {IsValidDateLiteral, "date", "2024-13-01", false},
      {IsValidDateLiteral, "date", "24-3-7", true},      {IsValidDateLiteral, "date", "2024-03", false},
      {IsValidTimeLiteral, "time", "13:15", true},       {IsValidTimeLiteral, "time", "13:15:07.250", true},
      {IsValidTimeLiteral, "time", "12:15 AM", true},    {IsValidTimeLiteral, "time", "1:15 pm", true},
      {IsValidTimeLiteral, "time", "12:15 PM", true},    {IsValidTimeLiteral, "time", "13:15 PM", false},
      {IsValidTimeLiteral, "time", "24:00", false},      {IsValidTimeLiteral, "time", "1315", false},
      {IsValidTimeLiteral, "time", "10:60", false},      {IsValidTimeLiteral, "time", "10:30:", false},
      {IsValidTimeLiteral, "time", "10:30:15.1000", false},
      {IsValidTimeStampLiteral, "timestamp", "2024-03-07 13:15:00", true},
      {IsValidTimeStampLiteral, "timestamp", "13:15", true},
      {IsValidTimeStampLiteral, "timestamp", "2024-03-07", true},
      {IsValidTimeStampLiteral, "timestamp", "2024-03-07 25:00", false},
      {IsValidTimeStampLiteral, "timestamp", "tomorrow", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << c.what << " '" << c.text << "'";
}

}  // namespace

// Long keys that share most of their bytes, with bytes above 0x7f (a signed
// comparison would order them below 0x00): every answer must be the first
// differing byte's, taken as unsigned, or 0 within the length compared.
TEST(KeyBytes, CompareMatchesByteByByteOrder) {
  std::mt19937 random(7);
  // The slow, plain answer to measure against: the first differing byte decides, and descending
  // only turns the sign.
  auto reference = [](const uint8_t* a, const uint8_t* b, uint16_t n, bool descending) {
    for (uint16_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return (a[i] > b[i] ? 1 : -1) * (descending ? -1 : 1);
    return 0;
  };
  // Both ends of the byte range and the two values on either side of the sign bit, where a signed
  // comparison goes wrong.
  const uint8_t alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  for (int round = 0; round < 20000; ++round) {
    const uint16_t length = uint16_t(random() % 300);
    // One byte longer than the length compared, so a difference can also fall just past the end,
    // where it must not count.
    TBytes a(length + 1), b;
    for (uint8_t& x : a) x = alphabet[random() % sizeof alphabet];
    b = a;
    // Differ at one place (or none), somewhere in or just past the length.
    if (random() % 4 != 0) {
      const size_t at = random() % a.size();
      // The new byte may be the same as the old one, in which case the keys can stay equal.
      b[at] = alphabet[random() % sizeof alphabet];
      // Half the time a neighbouring byte differs as well, by its top bit, so that an answer taken
      // from the wrong one of two differences shows up.
      if (random() % 2) a[(at + 1) % a.size()] ^= 0x80;
    }
    const bool descending = random() % 2;
    ASSERT_EQ(CompareKeyBytes(a.data(), b.data(), length, descending),
              reference(a.data(), b.data(), length, descending))
        << "length " << length;
  }
}
