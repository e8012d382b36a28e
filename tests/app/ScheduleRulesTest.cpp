/*
 * Checks how break times are shown and ordered, and on which days a holiday falls. Ms and Serial
 * turn clock times and calendar dates into the milliseconds and day numbers the rules take, so
 * cases can be written readably. ScriptTime does the same for the time constants in the schema's
 * first rows, which are run through the same display and order rules.
 */
#include "app/data/ScheduleRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/data/Schema.h"

namespace {

// Counts days from 30 December 1899, so 1 January 1900 is 2. A time of day is added as a fraction
// of a day.
double Serial(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The difference is a whole number of days, which a double holds exactly, so comparing such
  // values is reliable.
  return static_cast<double>(
      (sys_days(year(y) / month(m) / day(d)) - sys_days(year(1899) / December / day(30))).count());
}

int32_t Ms(int h, int m, int s = 0) { return ((h * 60 + m) * 60 + s) * 1000; }

// A time constant of the script ("23:59" or "23:59:59", in quotes) as the
// TIME field image the engine stores.
int32_t ScriptTime(const std::string& literal) {
  // For "23:59" sscanf stops after two fields and the seconds keep their 0, giving 86340000.
  int h = 0, m = 0, s = 0;
  std::sscanf(literal.c_str(), "\"%d:%d:%d\"", &h, &m, &s);
  return Ms(h, m, s);
}

TEST(BreakTimes, HowTheyShow) {
  struct TCase {
    std::optional<int32_t> ms;
    const char* text;
  };
  // The last second of the day, 23:59:59, marks an unused break and shows as dashes, like a
  // missing value. Other seconds are cut off, not rounded, and values outside the day wrap round:
  // -60000 shows as 23:59.
  const TCase cases[] = {
      {std::nullopt, "--:--"},    {Ms(23, 59, 59), "--:--"}, {Ms(23, 59), "23:59"},
      {Ms(23, 59, 58), "23:59"},  {0, "00:00"},              {Ms(8, 30), "08:30"},
      {Ms(12, 0, 30) + 999, "12:00"}, {Ms(24, 0), "00:00"},  {-60000, "23:59"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BreakTimeText(c.ms), c.text) << (c.ms ? *c.ms : -1);
}

TEST(BreakTimes, FirstAccessParametersShowAsTheyShould) {
  const TTableDef& t = SchemaTable(kTableAccessP);
  for (const std::vector<std::string>& row : t.Rows) {
    const int key = std::stoi(row[0]);
    SCOPED_TRACE(key);
    for (int d = 0; d < kScheduleDays; ++d) {
      TBreakTimes breaks{};
      // Column names count breaks from 1, the array from 0.
      for (int b = 1; b <= kBreakTimes; ++b) breaks[b - 1] = ScriptTime(row[t.ColumnIndex(BreakTimeColumnName(d, b))]);
      EXPECT_TRUE(BreakTimesInOrder(breaks));
      EXPECT_EQ(BreakTimeText(breaks[0]), key == kAlwaysAllowedAccessParameter ? "23:59" : "--:--");
      for (int b = 1; b < kBreakTimes; ++b) EXPECT_EQ(BreakTimeText(breaks[b]), "--:--");
    }
  }
}

TEST(BreakTimes, AValidDayNeverGoesBack) {
  EXPECT_TRUE(BreakTimesInOrder({Ms(8, 0), Ms(12, 0), Ms(13, 0), Ms(17, 0)}));
  // Equal neighbours must pass, because unused breaks all hold the same 23:59:59.
  EXPECT_TRUE(BreakTimesInOrder({Ms(8, 0), Ms(8, 0), Ms(23, 59, 59), Ms(23, 59, 59)}));
  EXPECT_FALSE(BreakTimesInOrder({Ms(8, 0), Ms(7, 59), Ms(13, 0), Ms(17, 0)}));
  EXPECT_FALSE(BreakTimesInOrder({Ms(8, 0), Ms(12, 0), Ms(13, 0), Ms(12, 59)}));
}

TEST(Holidays, AnnualAndOneDay) {
  struct TCase {
    double stored, date;
    bool holiday;
  };
  // A stored date in 1900 returns each year on its month and day; one from another year counts
  // just once. The 1899 and 1901 cases stand on either side of that year.
  const TCase cases[] = {
      {Serial(1900, 12, 25), Serial(2026, 12, 25), true},
      {Serial(1900, 12, 25), Serial(2031, 12, 25), true},
      {Serial(1900, 12, 25), Serial(2026, 12, 26), false},
      {Serial(1900, 12, 25), Serial(1900, 12, 25), true},
      {Serial(2026, 12, 26), Serial(2026, 12, 26), true},
      {Serial(2026, 12, 26), Serial(2027, 12, 26), false},
      {Serial(2026, 12, 26) + 0.5, Serial(2026, 12, 26) + 0.9, true},  // the time of day does not count
      {Serial(1900, 3, 1), Serial(2028, 3, 1), true},
      {Serial(1900, 3, 1), Serial(2028, 2, 29), false},
      {Serial(1901, 1, 1), Serial(2027, 1, 1), false},
      {Serial(1899, 12, 31), Serial(2027, 12, 31), false},
  };
  for (const TCase& c : cases) EXPECT_EQ(HolidayFallsOn(c.stored, c.date), c.holiday) << c.stored << " " << c.date;
  EXPECT_TRUE(IsAnnualHoliday(Serial(1900, 1, 1)));
  // The fraction must not push the last day of 1900 into the next year.
  EXPECT_TRUE(IsAnnualHoliday(Serial(1900, 12, 31) + 0.99));
  EXPECT_FALSE(IsAnnualHoliday(Serial(1901, 1, 1)));
}

}  // namespace
