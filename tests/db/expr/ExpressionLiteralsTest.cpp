/*
 * Checks the readers and writers of date, time, timestamp, boolean, float and currency literals.
 * The Format functions must give an exact text, the Parse functions must read texts back to the
 * same value or raise EConvertError with an exact message, and several tables run a value through
 * both directions. Dates and times are doubles that count days, with the time of day as the
 * fraction. Further tests cover the conversions to whole day and millisecond numbers, and the last
 * one compares the readers with the engine's own validity checks.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "db/base/NumberConversions.h"
#include "db/expr/ExpressionLiterals.h"

namespace {

// Gives a time as a fraction of a day, so that for dates after day zero it can simply be added to
// an EncodeDate value.
double Time(int h, int m, int s = 0, int ms = 0) { return EncodeTime(h, m, s, ms); }

// Returns the message of the conversion error, or an empty text when the call succeeds. Other
// exception types are not caught and fail the test. The plain function pointer means that only
// lambdas without captures can be passed.
std::string ConvertErrorOf(void (*call)(const std::string&), const std::string& text) {
  try {
    call(text);
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ExpressionLiterals, DatesAreWrittenYearMonthDay) {
  // Year 24 stays year 24 and is padded to four digits; it is not moved into the current century.
  EXPECT_EQ(FormatDateLiteral(EncodeDate(24, 3, 7)), "0024-03-07");
  EXPECT_EQ(FormatDateLiteral(EncodeDate(2024, 3, 7)), "2024-03-07");
  EXPECT_EQ(FormatDateLiteral(EncodeDate(1, 1, 1)), "0001-01-01");
  EXPECT_EQ(FormatDateLiteral(EncodeDate(9999, 12, 31)), "9999-12-31");
  // Day zero is 1899-12-30, so this date is the value -1 and checks the writer on the negative
  // side.
  EXPECT_EQ(FormatDateLiteral(EncodeDate(1899, 12, 29) ), "1899-12-29");
  // The reader takes months and days without a leading zero, although the writer always pads them.
  EXPECT_EQ(ParseDateLiteral("2024-3-7"), EncodeDate(2024, 3, 7));
  EXPECT_EQ(ParseDateLiteral("0024-03-07"), EncodeDate(24, 3, 7));
  EXPECT_EQ(ParseDateLiteral("2000-02-29"), EncodeDate(2000, 2, 29));
}

TEST(ExpressionLiterals, TimesInBothClocks) {
  struct TCase {
    double Value;
    bool TwentyFour;
    const char* Text;
  };
  // The digits after the point count milliseconds and are not a decimal fraction: 250 ms is
  // written .250, but 5 ms is written .5. Seconds are left out only when both they and the
  // milliseconds are zero.
  const TCase cases[] = {
      {Time(9, 5), true, "09:05"},
      {Time(9, 5, 7, 250), true, "09:05:07.250"},
      {Time(9, 5, 7, 5), true, "09:05:07.5"},
      {Time(9, 5, 7), true, "09:05:07"},
      // Milliseconds with 0 seconds are not lost.
      {Time(9, 5, 0, 250), true, "09:05:00.250"},
      {Time(0, 30), false, "12:30 AM"},
      {Time(12, 30), false, "12:30 PM"},
      {Time(13, 30), false, "01:30 PM"},
      {Time(23, 59, 59, 999), false, "11:59:59.999 PM"},
      {Time(0, 0), true, "00:00"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FormatTimeLiteral(c.TwentyFour, c.Value), c.Text);
    // The reader is not told which clock was used; it must find that out from the AM or PM in the
    // text.
    EXPECT_DOUBLE_EQ(ParseTimeLiteral(c.Text), c.Value) << c.Text;
  }
}

TEST(ExpressionLiterals, TimeReadingRules) {
  // On the 12-hour clock 12 AM is hour 0 and 12 PM is hour 12, so adding 12 for every PM would be
  // wrong.
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("12:15 AM"), Time(0, 15));
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("12:15 PM"), Time(12, 15));
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("1:15 pm"), Time(13, 15));
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("  7:01  "), Time(7, 1));
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("23:59:59"), Time(23, 59, 59));
  EXPECT_DOUBLE_EQ(ParseTimeLiteral("09:05:07.5"), Time(9, 5, 7, 5));
}

TEST(ExpressionLiterals, TimeStampsReadDateTimeOrEither) {
  double date = EncodeDate(2024, 3, 7);
  EXPECT_DOUBLE_EQ(ParseTimeStampLiteral("2024-03-07 13:15:00"), date + Time(13, 15));
  // A time alone is read as the bare fraction, which is the same as that time on day zero.
  EXPECT_DOUBLE_EQ(ParseTimeStampLiteral("13:15"), Time(13, 15));
  EXPECT_DOUBLE_EQ(ParseTimeStampLiteral("2024-03-07"), date);
  EXPECT_EQ(FormatTimeStampLiteral(true, date + Time(13, 15, 0, 1)), "2024-03-07 13:15:00.1");
  EXPECT_EQ(FormatTimeStampLiteral(false, date + Time(13, 15)), "2024-03-07 01:15 PM");
  // A date before 1899 keeps its time of day through a round trip.
  double old = ComposeDateTime(EncodeDate(1800, 6, 1), Time(6, 30));
  // Dates before day zero are negative numbers, which is why this moment is built with
  // ComposeDateTime and not with a plain addition.
  EXPECT_EQ(FormatTimeStampLiteral(true, old), "1800-06-01 06:30");
  EXPECT_DOUBLE_EQ(ParseTimeStampLiteral("1800-06-01 06:30"), old);
}

TEST(ExpressionLiterals, BadTextsRaiseConversionErrors) {
  // The wrappers drop the readers' results, which gives them the one signature that ConvertErrorOf
  // accepts.
  auto date = [](const std::string& t) { ParseDateLiteral(t); };
  auto time = [](const std::string& t) { ParseTimeLiteral(t); };
  auto boolean = [](const std::string& t) { ParseBooleanLiteral(t); };
  auto flt = [](const std::string& t) { ParseFloatLiteral(t); };
  EXPECT_EQ(ConvertErrorOf(date, "2024/03/07"), "'2024/03/07' is not a valid date");
  EXPECT_EQ(ConvertErrorOf(date, "2024-03"), "'2024-03' is not a valid date");
  // A part that is not a number is quoted alone, while a text without the right separators is
  // quoted whole.
  EXPECT_EQ(ConvertErrorOf(date, "2024-x-07"), "'x' is not a valid integer value");
  // The three parts are good numbers here, so the failure comes from the date encoding and its
  // message quotes no text.
  EXPECT_EQ(ConvertErrorOf(date, "2023-02-29"), "Invalid argument to date encode");
  EXPECT_EQ(ConvertErrorOf(date, "0-01-01"), "Invalid argument to date encode");
  EXPECT_EQ(ConvertErrorOf(time, "1305"), "'1305' is not a valid time");
  EXPECT_EQ(ConvertErrorOf(time, "24:00"), "Invalid argument to time encode");
  // The fraction is read as 1000 milliseconds, one more than a second can hold.
  EXPECT_EQ(ConvertErrorOf(time, "10:00:00.1000"), "Invalid argument to time encode");
  EXPECT_EQ(ConvertErrorOf(boolean, "yes"), "'yes' is not a valid boolean");
  EXPECT_EQ(ConvertErrorOf(flt, "1e"), "'1e' is not a valid floating point value");
  EXPECT_EQ(ConvertErrorOf(flt, "1.2.3"), "'1.2.3' is not a valid floating point value");
  EXPECT_EQ(ConvertErrorOf(flt, "."), "'.' is not a valid floating point value");
  // A value too large for a double is an error and must not become infinity.
  EXPECT_EQ(ConvertErrorOf(flt, "1e999"), "'1e999' is not a valid floating point value");
}

TEST(ExpressionLiterals, Booleans) {
  EXPECT_EQ(FormatBooleanLiteral(true), "True");
  EXPECT_EQ(FormatBooleanLiteral(false), "False");
  EXPECT_TRUE(ParseBooleanLiteral("tRuE"));
  EXPECT_FALSE(ParseBooleanLiteral("FALSE"));
}

TEST(ExpressionLiterals, FloatsUseTheShortestGeneralText) {
  struct TCase {
    double Value;
    const char* Text;
  };
  // The table holds both edges of the exponent form: 0.0001 is written out but 0.00001 becomes
  // 1E-5, and a 15-digit whole number is written out but 1e15, with 16 digits, becomes 1E15.
  const TCase cases[] = {
      {1.5, "1.5"},          {0.1, "0.1"},         {-2, "-2"},
      {0, "0"},              {0.0001, "0.0001"},   {0.00001, "1E-5"},
      {1e15, "1E15"},        {123456789012345.0, "123456789012345"},
      {1.5e-7, "1.5E-7"},
      {12345.678, "12345.678"}, {-1.25e20, "-1.25E20"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FormatFloatLiteral(c.Value), c.Text);
    EXPECT_DOUBLE_EQ(ParseFloatLiteral(c.Text), c.Value) << c.Text;
  }
  EXPECT_EQ(FormatFloatLiteral(1.0 / 3), "0.333333333333333");  // 15 significant digits
  EXPECT_DOUBLE_EQ(ParseFloatLiteral(" -1.25e+2 "), -125);
  EXPECT_DOUBLE_EQ(ParseFloatLiteral("5."), 5);
}

TEST(ExpressionLiterals, DecimalSeparatorIsAlwaysAPoint) {
  // With a null name setlocale only reports the current locale. The text is copied because a later
  // setlocale call may overwrite the returned one.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma installed";
  // These are EXPECT and not ASSERT checks, so that a mismatch still reaches the line that
  // restores the locale for later tests.
  EXPECT_EQ(FormatFloatLiteral(1.5), "1.5");
  EXPECT_DOUBLE_EQ(ParseFloatLiteral("1.5"), 1.5);
  EXPECT_EQ(ParseCurrencyLiteral("1.5"), 15000);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ExpressionLiterals, CurrencyHasFourFixedDecimals) {
  // The result is a whole number of ten-thousandths, so 12.34 gives 123400. A fifth decimal needs
  // rounding: 0.00015 is 1.5 units and goes to the even 2, while -0.00005 is -0.5 units and goes
  // to 0.
  EXPECT_EQ(ParseCurrencyLiteral("12.34"), 123400);
  EXPECT_EQ(ParseCurrencyLiteral("-0.00005"), 0);      // half to even
  EXPECT_EQ(ParseCurrencyLiteral("0.00015"), 2);       // half to even
  EXPECT_EQ(ParseCurrencyLiteral("0.000151"), 2);
  EXPECT_EQ(ParseCurrencyLiteral("1e3"), 10000000);
  // These 19 digits are more than a double can hold exactly, so a reader that went through a
  // double would miss both limits.
  EXPECT_EQ(ParseCurrencyLiteral("922337203685477.5807"), INT64_MAX);
  EXPECT_EQ(ParseCurrencyLiteral("-922337203685477.5808"), INT64_MIN);
  EXPECT_THROW(ParseCurrencyLiteral("922337203685477.5808"), EConvertError);
  EXPECT_THROW(ParseCurrencyLiteral("abc"), EConvertError);
}

TEST(ExpressionLiterals, EngineValueImagesOfDates) {
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(1, 1, 1)), 1);
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(1899, 12, 30)), 693594);
  double moment = EncodeDate(2024, 3, 7) + Time(13, 15, 2, 7);
  // For 13:15:02.007 this is 47702007 milliseconds since midnight.
  EXPECT_EQ(DateTimeToTimeMs(moment), ((13 * 60 + 15) * 60 + 2) * 1000 + 7);
  double ms = DateTimeToTimeStampMs(moment);
  EXPECT_DOUBLE_EQ(ms, double(DateTimeToDayNumber(moment)) * 86400000.0 + DateTimeToTimeMs(moment));
  // The tolerance of 1e-9 days is about 0.09 ms, so a result that is off by one millisecond still
  // fails.
  EXPECT_NEAR(TimeStampMsToDateTime(ms), moment, 1e-9);
  EXPECT_EQ(DayNumberToDateTime(693594), 0);
  EXPECT_DOUBLE_EQ(TimeMsToDateTime(43200000), 0.5);
}

TEST(ExpressionLiterals, FreeAndNilMemEmptiesTheVariable) {
  char* block = static_cast<char*>(std::malloc(10));
  FreeAndNilMem(block);
  EXPECT_EQ(block, nullptr);
  // The variable is null by now, and a second call on it must do no harm.
  FreeAndNilMem(block);
}

// The engine's literal checks (lower layer) and these readers must agree on
// what is a literal, or a default accepted at table creation would fail when
// it is read.
TEST(ExpressionLiterals, AgreeWithTheEngineLiteralChecks) {
  // Only EConvertError counts as a refusal; another exception ends the test. The parser is an auto
  // parameter because each wrapper lambda has its own type.
  auto accepts = [](auto parse, const std::string& text) {
    try {
      parse(text);
      return true;
    } catch (const EConvertError&) {
      return false;
    }
  };
  // The lists do not say which texts are valid. Only the agreement of reader and check is tested,
  // so a text can be added without deciding that here.
  const char* dates[] = {"2024-03-07", "2024-3-7", "0001-01-01", "9999-12-31", "2023-02-29",
                         "2024/03/07", "2024-03", "", "x-1-1", "2024-13-01", " 2024-03-07"};
  for (const char* t : dates)
    EXPECT_EQ(accepts([](const std::string& s) { ParseDateLiteral(s); }, t), IsValidDateLiteral(t)) << t;
  const char* times[] = {"09:05", "09:05:07", "09:05:07.250", "09:05:07.5", "12:15 AM", "1:15 pm",
                         "24:00", "10:60", "1305", "", "10:00:00.1000", "a:b", " 7:01 "};
  for (const char* t : times)
    EXPECT_EQ(accepts([](const std::string& s) { ParseTimeLiteral(s); }, t), IsValidTimeLiteral(t)) << t;
  const char* stamps[] = {"2024-03-07 13:15:00", "13:15", "2024-03-07", "2024-03-07 25:00", "x"};
  for (const char* t : stamps)
    EXPECT_EQ(accepts([](const std::string& s) { ParseTimeStampLiteral(s); }, t), IsValidTimeStampLiteral(t))
        << t;
  const char* floats[] = {"1.5", "-2", ".5", "5.", "1e5", "1E-3", "1e", "1.2.3", ".", "", " 3 ", "1e999", "abc"};
  for (const char* t : floats)
    EXPECT_EQ(accepts([](const std::string& s) { ParseFloatLiteral(s); }, t), IsValidFloatLiteral(t)) << t;
  for (const char* t : floats)
    EXPECT_EQ(accepts([](const std::string& s) { ParseCurrencyLiteral(s); }, t), IsValidCurrencyLiteral(t)) << t;
  const char* booleans[] = {"TRUE", "false", "True ", "yes", ""};
  for (const char* t : booleans)
    EXPECT_EQ(accepts([](const std::string& s) { ParseBooleanLiteral(s); }, t), IsValidBooleanLiteral(t)) << t;
}
