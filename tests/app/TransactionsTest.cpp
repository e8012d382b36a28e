/*
 * Pins down the texts, display fields, SQL and cut-off dates worked out for card transactions,
 * without opening a database. Rows are built in memory by CardRow, turned into display fields by
 * TxnDisplayFields and compared as whole strings, so a changed space or capital letter fails a
 * test. The SQL builders are likewise compared as text and not run. Dates are day serials from
 * DaySerial, with the time of day as the fraction. The tests share no state and can run in any
 * order.
 */
#include "app/data/Transactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {

// Days since 30 December 1899.
double DaySerial(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Both dates become day counts before the subtraction, so month ends and leap years come out
  // right: 1 January 1900 gives 2.
  return static_cast<double>(
      (sys_days(year(y) / month(m) / day(d)) - sys_days(year(1899) / December / day(30))).count());
}

TEST(TxnCodes, EveryCodeHasItsText) {
  struct TCase {
    int code;
    const char* bare;
    bool namesHolder;
  };
  const TCase known[] = {
      {0, "Accepted", true},          {1, "Pushbutton", false},       {2, "Unknown card", false},
      {3, "APB violation", true},     {4, "Denied", true},            {16, "Factory", false},
      {17, "Online", false},          {18, "Start summertime", false}, {19, "Start wintertime", false},
      {20, "Power up", false},        {21, "Brownout", false},        {22, "Watchdog", false},
      {23, "Reset", false},           {32, "Door forced alarm", false}, {33, "Door left alarm", false},
  };
  // The range runs past both ends of the table and through its gaps, such as 5 to 15, so codes
  // without an entry are checked too; for those c stays null.
  for (int code = -1; code <= 64; ++code) {
    SCOPED_TRACE(code);
    const TCase* c = nullptr;
    for (const TCase& k : known)
      if (k.code == code) c = &k;
    std::string bare = c ? c->bare : "Unknown txn code";
    EXPECT_EQ(TxnCodeText(code, ""), bare);
    // The name follows after one space for codes marked namesHolder. Other codes, unknown ones
    // included, drop it.
    EXPECT_EQ(TxnCodeText(code, "Dad Izo"), c && c->namesHolder ? bare + " Dad Izo" : bare);
  }
}

// System and Alarm are left as TTxnRow sets them. A test for either kind of event switches the
// flag on afterwards.
TTxnRow CardRow(int code, const char* first, const char* last, std::optional<int64_t> card) {
  TTxnRow r;
  r.TxnCode = code;
  r.FirstName = first;
  r.LastName = last;
  r.CardNumber = card;
  r.DeviceID = 3;
  r.Reader = "B";
  r.ReaderAName = "Front door";
  r.ReaderBName = "Back door";
  return r;
}

TEST(TxnDisplay, CardEventsNameTheHolderOrTheCard) {
  struct TCase {
    TTxnRow row;
    const char* fullName;
    const char* description;
    const char* withoutName;
  };
  // First and last name are joined by a space even when the last name is empty, hence "Ann " with
  // its trailing space. With both empty the card number stands in, and a row without a number
  // shows card 0.
  const TCase cases[] = {
      {CardRow(0, "Dad", "Izo", 1234), "Dad Izo", "Accepted Dad Izo", "Accepted"},
      {CardRow(2, "", "", 77), "(Unknown) - Card 77", "Unknown card", "Unknown card"},
      {CardRow(4, "", "", 4660), "(Unknown) - Card 4660", "Denied (Unknown) - Card 4660", "Denied"},
      {CardRow(1, "", "", std::nullopt), "(Unknown) - Card 0", "Pushbutton", "Pushbutton"},
      {CardRow(3, "Ann", "", 5), "Ann ", "APB violation Ann ", "APB violation"},
      {CardRow(40, "Dad", "Izo", 1), "Dad Izo", "Unknown txn code", "Unknown txn code"},
      // A 32-bit card number above 2^31 keeps its value.
      {CardRow(2, "", "", 3000000000LL), "(Unknown) - Card 3000000000", "Unknown card", "Unknown card"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fullName);
    TTxnDisplay d = TxnDisplayFields(c.row);
    EXPECT_EQ(d.FullName, c.fullName);
    EXPECT_EQ(d.Description, c.description);
    EXPECT_EQ(d.DescriptionWithoutName, c.withoutName);
    EXPECT_EQ(d.Location, "Back door");
  }
}

TEST(TxnDisplay, SystemEventsAndAlarms) {
  TTxnRow system = CardRow(20, "Dad", "Izo", 1);
  // The flag outranks both the holder's name and reader B: the location now comes from DeviceID 3.
  system.System = true;
  TTxnDisplay d = TxnDisplayFields(system);
  EXPECT_EQ(d.FullName, "System Transactions");
  EXPECT_EQ(d.Description, "Power up");
  EXPECT_EQ(d.DescriptionWithoutName, "Power up");
  EXPECT_EQ(d.Location, "Controller 3");

  TTxnRow alarm = CardRow(32, "", "", std::nullopt);
  alarm.Alarm = true;
  alarm.Reader = "A";
  d = TxnDisplayFields(alarm);
  EXPECT_EQ(d.FullName, "Alarm");
  EXPECT_EQ(d.Description, "Door forced alarm");
  EXPECT_EQ(d.Location, "Front door");

  // Without a reader letter the B name stands.
  alarm.Reader = "";
  EXPECT_EQ(TxnDisplayFields(alarm).Location, "Back door");
}

TEST(TxnDisplay, DateAndTimeSplitTheStamp) {
  TTxnRow r = CardRow(0, "a", "b", 1);
  // 0.75 is 18:00. It is exact in binary, so the whole-day part can be compared without a
  // tolerance.
  r.Datestamp = DaySerial(2026, 12, 13) + 0.75;
  TTxnDisplay d = TxnDisplayFields(r);
  EXPECT_EQ(d.Date, DaySerial(2026, 12, 13));
  EXPECT_DOUBLE_EQ(d.Time, 0.75);
}

TEST(TxnView, SqlOfTheView) {
  // An empty condition still leaves its two surrounding spaces, so the double space is expected.
  EXPECT_EQ(TransactionViewSql(""), "SELECT * FROM TXNS T  ORDER BY T.\"DATESTAMP\"");
  std::string sql = TransactionViewSql("WHERE T.\"Datestamp\" >= :StartDate");
  EXPECT_EQ(sql, "SELECT * FROM TXNS T WHERE T.\"Datestamp\" >= :StartDate ORDER BY T.\"DATESTAMP\"");
  EXPECT_TRUE(SqlUsesParameter(sql, "StartDate"));
  EXPECT_FALSE(SqlUsesParameter(sql, "EndDate"));
}

TEST(TxnTruncation, CutOffKeepsTheLastDaysAndToday) {
  struct TCase {
    double today;
    int days;
    double cutOff;
  };
  // The cut-off is the whole day of today minus days minus one: 90 days before 13 December is 14
  // September, and one more gives the 13th.
  const TCase cases[] = {
      {DaySerial(2026, 12, 13), 90, DaySerial(2026, 9, 13)},
      {DaySerial(2026, 12, 13) + 0.99, 90, DaySerial(2026, 9, 13)},  // the time of day does not count
      {DaySerial(2027, 3, 1), 30, DaySerial(2027, 1, 29)},  // across a short February
      {DaySerial(2026, 12, 13), 0, DaySerial(2026, 12, 12)},
  };
  for (const TCase& c : cases) EXPECT_EQ(TruncationDate(c.today, c.days), c.cutOff) << c.days;
  // A transaction stamped at the cut-off itself stays: the delete takes "<".
  EXPECT_NE(TruncationDeleteSql().find("< :TruncDate"), std::string::npos);
  EXPECT_THROW(TruncationDate(DaySerial(2026, 12, 13), -1), std::invalid_argument);
  EXPECT_THROW(TruncationDate(DaySerial(2026, 12, 13), -400), std::invalid_argument);
}

TEST(TxnTruncation, CountAndDeleteNameTheSameRows) {
  EXPECT_EQ(TruncationCountSql(), "SELECT * FROM txns t\r\nWHERE t.\"Datestamp\" < :TruncDate");
  EXPECT_EQ(TruncationDeleteSql(), "DELETE FROM txns t\r\nWHERE t.\"Datestamp\" < :TruncDate");
}

}  // namespace
