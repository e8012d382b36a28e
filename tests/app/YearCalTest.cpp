/*
 * Drives TYearCal as a user and an owning window would, checking its layout, date rules, statuses,
 * drawing, input and sizes. Make builds and shows a calendar under a fixed clock and records its
 * signals in a log, so tests compare the exact order of notifications. A date is found on the grid
 * through ColOf, which adds the day to the month's offset, with months in rows 1 to 12. Drawing is
 * checked by grabbing the widget and reading one background pixel of a cell. Widgets need the
 * QApplication made in main.
 */
#include "app/widgets/YearCal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Clock.h"

namespace {

// Turns a date into the day serial the program clock takes: 30 December 1899 is 0 and 15 March
// 2024 is 45366.
double DaysOf(const QDate& d) { return double(QDate(1899, 12, 30).daysTo(d)); }

// A calendar shown on screen at a known size, with today fixed at
// 15 March 2024 and every notification written to a log in order.
class YearCalTest : public ::testing::Test {
 protected:
  // The fixture owns the calendar, and a second Make destroys the first one. A reference from an
  // earlier call must not be used after that.
  std::unique_ptr<TYearCal> cal;
  std::vector<std::string> log;

  // The clock is fixed before any calendar is made, since a new one takes today's date from it.
  // The half day sets it to noon.
  void SetUp() override { SetTestDateTime(DaysOf(QDate(2024, 3, 15)) + 0.5); }
  void TearDown() override {
    // The signal handlers write into log, so the calendar goes while log still exists. Clearing
    // the test date afterwards keeps the fixed day from reaching later code.
    cal.reset();
    SetTestDateTime(std::nullopt);
  }

  // Returns a calendar that has been painted once and whose log is empty. The handlers are
  // connected before it is shown, so notifications from the first paint are caught and then thrown
  // away by the final clear.
  TYearCal& Make(bool allowChange = true, QSize size = QSize(800, 340)) {
    cal = std::make_unique<TYearCal>();
    cal->SetAllowChange(allowChange);
    QObject::connect(cal.get(), &TYearCal::OnClick, [this] { log.push_back("Click"); });
    QObject::connect(cal.get(), &TYearCal::OnChange, [this] { log.push_back("Change"); });
    QObject::connect(cal.get(), &TYearCal::OnInitialise, [this] { log.push_back("Initialise"); });
    QObject::connect(cal.get(), &TYearCal::OnDblClick, [this] { log.push_back("DblClick"); });
    QObject::connect(cal.get(), &TYearCal::OnCellClick, [this](quint16 c, quint16 r) {
      log.push_back("CellClick " + std::to_string(c) + "," + std::to_string(r));
    });
    cal->resize(size);
    cal->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(cal.get()));
    QApplication::processEvents();  // the first paint initialises
    log.clear();
    return *cal;
  }

  // The column of a day of the shown year.
  int ColOf(const QDate& d) const { return cal->FirstDayOffset(d.month()) + d.day(); }
  QPoint CentreOf(int col, int row) const { return cal->CellRect(col, row).center(); }
  void ClickCell(int col, int row) { QTest::mouseClick(cal.get(), Qt::LeftButton, {}, CentreOf(col, row)); }
  // A pixel of the cell clear of its text and of the selection frame.
  QColor Background(const QImage& image, int col, int row) const {
    // The rectangle is in the coordinates of the widget, which match those of an image grabbed
    // from the whole widget.
    QRect r = cal->CellRect(col, row);
    return image.pixelColor(r.left() + 2, r.top() + 2);
  }
};

// --- layout ------------------------------------------------------------------

struct MonthLayout {
  // Both columns are inclusive: February 2024 from 5 to 33 has 33 - 5 + 1 = 29 days.
  int year, month, firstCol, lastCol;
};

TEST_F(YearCalTest, MonthsStartUnderTheWeekdayOfTheirFirstDay) {
  const MonthLayout cases[] = {
      {2023, 1, 1, 31},   // starts on a Sunday: the first column
      {2022, 1, 7, 37},   // starts on a Saturday: a 31-day month needs column 37
      {2026, 8, 7, 37},
      {2024, 1, 2, 32},
      {2024, 2, 5, 33},   // leap year: 29 days
      {2023, 2, 4, 31},   // common year: 28 days
      {2000, 2, 3, 31},   // divisible by 400: leap
      {1900, 2, 5, 32},   // divisible by 100: common
      {2100, 2, 2, 29},
      {2024, 12, 1, 31},
  };
  // The first column is the weekday of the 1st, counted from Sunday = 1 to Saturday = 7. 1 January
  // 2024 is a Monday, so that month starts in column 2.
  TYearCal& c = Make();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.year) + "-" + std::to_string(k.month));
    c.SetYear(k.year);
    ASSERT_EQ(c.Year(), k.year);
    EXPECT_EQ(c.CellText(k.firstCol, k.month), "1");
    // With firstCol 1 the cell to the left is column 0, which holds the month name and is not
    // empty.
    if (k.firstCol > 1) {
      EXPECT_EQ(c.CellText(k.firstCol - 1, k.month), "");
    }
    EXPECT_EQ(c.CellText(k.lastCol, k.month), QString::number(k.lastCol - k.firstCol + 1));
    // For a month ending in column 37 this asks for column 38, one past the last, so CellText has
    // to answer an empty text there instead of failing.
    EXPECT_EQ(c.CellText(k.lastCol + 1, k.month), "");
  }
}

TEST_F(YearCalTest, EveryDayCellSitsUnderItsWeekdayInEveryYear) {
  TYearCal& c = Make();
  const char* letters = "SMTWTFS";
  for (int col = 1; col <= TYearCal::kDayColumns; ++col)
    EXPECT_EQ(c.CellText(col, 0), QString(QChar(letters[(col - 1) % 7]))) << col;
  // 1582 and 1752 are years in which countries dropped days when they changed calendars. QDate
  // applies the Gregorian rules to all years, and the grid has to agree with it.
  const int years[] = {1, 1582, 1752, 1899, 1900, 1901, 1999, 2000, 2023, 2024, 2038, 2100, 2400, 9999};
  for (int year : years) {
    c.SetYear(year);
    ASSERT_EQ(c.Year(), year);
    EXPECT_EQ(c.CellText(0, 0), QString::number(year));
    for (int month = 1; month <= 12; ++month) {
      int days = 0;
      for (int col = 1; col <= TYearCal::kDayColumns; ++col) {
        QString text = c.CellText(col, month);
        // Empty cells before the 1st and after the last day are skipped. The count of the others
        // is compared with the length of the month below, so a missing day is noticed.
        if (text.isEmpty()) continue;
        ++days;
        QDate d(year, month, text.toInt());
        ASSERT_TRUE(d.isValid());
        // Qt numbers Monday 1 to Sunday 7. The remainder turns Sunday into 0 and leaves Saturday
        // 6, the same scale as (col - 1) % 7.
        int weekday = d.dayOfWeek() % 7;  // 0 = Sunday
        EXPECT_EQ((col - 1) % 7, weekday) << year << "-" << month << "-" << text.toStdString();
        bool weekend = weekday == 0 || weekday == 6;
        EXPECT_EQ(TYearCal::IsWeekendColumn(col), weekend) << col;
      }
      EXPECT_EQ(days, QDate(year, month, 1).daysInMonth()) << year << "-" << month;
      EXPECT_EQ(c.DaysPerMonth(year, month), days);
    }
  }
}

TEST_F(YearCalTest, FixedColumnShowsEnglishMonthNames) {
  TYearCal& c = Make();
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int r = 1; r <= 12; ++r) EXPECT_EQ(c.CellText(0, r), names[r - 1]);
  // Column 0 holds the month names and must not count as a weekend, although 0 fits the pattern of
  // the Saturday columns 7, 14 and 21.
  std::vector<int> weekend;
  for (int col = 0; col < TYearCal::kColCount; ++col)
    if (TYearCal::IsWeekendColumn(col)) weekend.push_back(col);
  EXPECT_EQ(weekend, (std::vector<int>{1, 7, 8, 14, 15, 21, 22, 28, 29, 35, 36}));
}

TEST_F(YearCalTest, LeapYears) {
  TYearCal& c = Make();
  const std::pair<int, bool> cases[] = {{1900, false}, {2000, true}, {2023, false},
                                        {2024, true},  {2100, false}, {2400, true}};
  for (auto [year, leap] : cases) {
    EXPECT_EQ(c.IsLeapYear(year), leap) << year;
    EXPECT_EQ(c.DaysPerMonth(year, 2), leap ? 29 : 28) << year;
  }
  // A month outside 1 to 12 gives 0 days rather than an error, so a caller can use the result as a
  // limit that no day passes.
  EXPECT_EQ(c.DaysPerMonth(2024, 0), 0);
  EXPECT_EQ(c.DaysPerMonth(2024, 13), 0);
}

// --- current date --------------------------------------------------------------

TEST_F(YearCalTest, StartsOnTodayFromTheProgramClock) {
  TYearCal& c = Make();
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  EXPECT_TRUE(c.UseCurrentDate());
  // Friday is the sixth column, so the 15th lies 14 further on, in column 20.
  EXPECT_EQ(c.Col(), 20);  // 1 March 2024 is a Friday
  EXPECT_EQ(c.Row(), 3);
  EXPECT_EQ(c.GetDateElement(TYearCal::deYear), 2024);
  EXPECT_EQ(c.GetDateElement(TYearCal::deMonth), 3);
  EXPECT_EQ(c.GetDateElement(TYearCal::deDay), 15);
  // Only parts 1 to 3 exist. Any other index gives -1, which no real year, month or day can be.
  EXPECT_EQ(c.GetDateElement(0), -1);
  EXPECT_EQ(c.GetDateElement(4), -1);
}

struct DateCase {
  QDate start;
  // Part 1 is the year, 2 the month and 3 the day.
  int index, value;
  QDate expected;  // the start date when the value is refused
};

TEST_F(YearCalTest, SetDateElementChangesOnePartOrNothing) {
  // Two rules meet here. A day the current month lacks is refused: 31 in April changes nothing. A
  // new month or year that lacks the current day is accepted and the day is lowered: 31 January
  // 2024 with month 2 becomes 29 February.
  const DateCase cases[] = {
      {{2024, 3, 15}, 1, 2025, {2025, 3, 15}},
      {{2024, 3, 15}, 2, 7, {2024, 7, 15}},
      {{2024, 3, 15}, 3, 31, {2024, 3, 31}},
      {{2024, 2, 10}, 3, 29, {2024, 2, 29}},
      // refused: not positive, out of range, unchanged, unknown part
      {{2024, 3, 15}, 1, 0, {2024, 3, 15}},
      {{2024, 3, 15}, 2, -3, {2024, 3, 15}},
      {{2024, 3, 15}, 2, 13, {2024, 3, 15}},
      {{2023, 2, 10}, 3, 29, {2023, 2, 10}},
      {{2024, 4, 10}, 3, 31, {2024, 4, 10}},
      {{2024, 3, 15}, 3, 15, {2024, 3, 15}},
      {{2024, 3, 15}, 1, 10000, {2024, 3, 15}},
      {{2024, 3, 15}, 4, 5, {2024, 3, 15}},
      // a day the new month or year lacks becomes the month's last day
      {{2024, 2, 29}, 1, 2023, {2023, 2, 28}},
      {{2024, 1, 31}, 2, 2, {2024, 2, 29}},
      {{2023, 3, 31}, 2, 4, {2023, 4, 30}},
  };
  TYearCal& c = Make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.start.toString(Qt::ISODate).toStdString() + " part " + std::to_string(k.index) +
                 " := " + std::to_string(k.value));
    c.SetYear(k.start.year());
    // January has 31 days, so every start day is accepted while it is the current month. Setting
    // the day directly could be refused if the case before ended in a shorter month.
    c.SetMonth(1);
    c.SetDay(k.start.day());
    c.SetMonth(k.start.month());
    c.SetDay(k.start.day());
    ASSERT_EQ(c.CurrentDate(), k.start);
    // Moving to the start date sends notifications of its own, which must not count for the change
    // under test.
    log.clear();
    c.SetDateElement(k.index, k.value);
    EXPECT_EQ(c.CurrentDate(), k.expected);
    bool changed = k.expected != k.start;
    // A refused value has to stay silent as well as leave the date alone.
    EXPECT_EQ(log.empty(), !changed);
    // The selection follows the date.
    EXPECT_EQ(c.Row(), k.expected.month());
    EXPECT_EQ(c.Col(), ColOf(k.expected));
  }
}

TEST_F(YearCalTest, SettingADatePartStopsUsingToday) {
  TYearCal& c = Make();
  // A refused day must not switch off the use of today, and it sends nothing: the log below holds
  // the single Change from the 16th.
  c.SetDay(200);
  EXPECT_TRUE(c.UseCurrentDate());
  c.SetDay(16);
  EXPECT_FALSE(c.UseCurrentDate());
  EXPECT_EQ(log, (std::vector<std::string>{"Change"}));
}

TEST_F(YearCalTest, NewYearClearsStatusesAndInitialises) {
  TYearCal& c = Make();
  c.SetDayStatus(1, QDate(2024, 5, 1));
  log.clear();
  c.SetYear(2025);
  // The owner is asked for the statuses of the new year before it hears of the change. One call to
  // SetYear sends Change twice, so a handler has to cope with being run again for the same date.
  EXPECT_EQ(log, (std::vector<std::string>{"Initialise", "Change", "Change"}));
  EXPECT_EQ(c.GetDayStatus(QDate(2025, 5, 1)), 0);

  // This call destroys the calendar behind c. Without AllowChange the new year sends no
  // Initialise, so an owner that fills statuses from that signal is not asked.
  TYearCal& quiet = Make(/*allowChange=*/false);
  log.clear();
  quiet.SetYear(2025);
  EXPECT_EQ(log, (std::vector<std::string>{"Change", "Change"}));
}

TEST_F(YearCalTest, NextAndPrevYearKeepToFebruary28InACommonYear) {
  TYearCal& c = Make();
  c.SetMonth(2);
  c.SetDay(29);
  // 29 February 2024 becomes the 28th in 2025. The lowered day is then kept, so coming back to
  // 2024 also gives the 28th and the test has to set the 29th again.
  c.NextYear();
  EXPECT_EQ(c.CurrentDate(), QDate(2025, 2, 28));
  c.NextYear();
  EXPECT_EQ(c.CurrentDate(), QDate(2026, 2, 28));
  c.SetYear(2024);
  c.SetDay(29);
  c.PrevYear();
  EXPECT_EQ(c.CurrentDate(), QDate(2023, 2, 28));
  c.PrevYear();
  EXPECT_EQ(c.CurrentDate(), QDate(2022, 2, 28));

  c.SetYear(1);
  log.clear();
  c.PrevYear();  // there is no year 0
  EXPECT_EQ(c.Year(), 1);
  EXPECT_TRUE(log.empty());
}

TEST_F(YearCalTest, FirstPaintInitialisesOnce) {
  // Make is not used here, because the handler has to be connected before the first paint and the
  // count must include it.
  cal = std::make_unique<TYearCal>();
  cal->SetAllowChange(true);
  int initialised = 0;
  // The owner fills the statuses when asked; they must be drawn.
  QObject::connect(cal.get(), &TYearCal::OnInitialise, [&] {
    ++initialised;
    cal->SetDayStatus(1, QDate(2024, 3, 12));
  });
  cal->resize(800, 340);
  cal->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(cal.get()));
  QImage image = cal->grab().toImage();
  // Asks for one more paint, which must not initialise again. A repeat would overwrite statuses
  // the owner had changed since.
  cal->update();
  QApplication::processEvents();
  EXPECT_EQ(initialised, 1);
  EXPECT_EQ(Background(image, ColOf(QDate(2024, 3, 12)), 3), cal->HolidayColor());
}

// --- statuses and colours ----------------------------------------------------------

TEST_F(YearCalTest, StatusBelongsToMonthAndDayOfTheShownYear) {
  TYearCal& c = Make();
  // The year of the date passed in is ignored: a status stored under 1900 is read back under 2024
  // and 1999. This lets yearly holidays be stored with any year.
  c.SetDayStatus(5, QDate(1900, 12, 25));
  EXPECT_EQ(c.GetDayStatus(QDate(2024, 12, 25)), 5);
  EXPECT_EQ(c.GetDayStatus(QDate(1999, 12, 25)), 5);
  EXPECT_EQ(c.GetDayStatus(QDate(2024, 12, 24)), 0);
  c.SetDayStatus(0, QDate(2024, 12, 25));
  EXPECT_EQ(c.GetDayStatus(QDate(2024, 12, 25)), 0);
  // A null date has no month or day to look up, so both calls throw instead of touching some cell.
  EXPECT_THROW(c.GetDayStatus(QDate()), std::invalid_argument);
  EXPECT_THROW(c.SetDayStatus(1, QDate()), std::invalid_argument);
}

TEST_F(YearCalTest, SetDayStatusKeepsTheSelectionOnTheCurrentDate) {
  TYearCal& c = Make();
  // The status goes to a cell in row 7, but the selection must remain in row 3, or marking days
  // would move the user's date.
  c.SetDayStatus(1, QDate(2024, 7, 4));
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  EXPECT_EQ(c.Row(), 3);
  EXPECT_EQ(c.Col(), 20);
}

struct DrawnCase {
  QDate day;
  // The first value is what SetDayStatus is given, the second what DrawnStatus answers for the
  // same cell.
  uint8_t stored, drawn;
};

TEST_F(YearCalTest, WeekendsAndEmptyCellsOverrideMostStatuses) {
  // 2024: 6 January is a Saturday, 7 January a Sunday, 8 January a Monday.
  const DrawnCase cases[] = {
      {{2024, 1, 8}, 0, 0}, {{2024, 1, 8}, 2, 2}, {{2024, 1, 8}, 4, 4}, {{2024, 1, 8}, 5, 5},
      {{2024, 1, 8}, 7, 7}, {{2024, 1, 6}, 0, 2}, {{2024, 1, 6}, 1, 1}, {{2024, 1, 7}, 3, 3},
      {{2024, 1, 6}, 5, 2}, {{2024, 1, 7}, 7, 2},
  };
  TYearCal& c = Make();
  for (const auto& k : cases) {
    c.SetDayStatus(k.stored, k.day);
    EXPECT_EQ(c.DrawnStatus(ColOf(k.day), k.day.month()), k.drawn)
        << k.day.toString(Qt::ISODate).toStdString() << " stored " << int(k.stored);
    EXPECT_EQ(c.GetDayStatus(k.day), k.stored);  // drawing never changes the stored status
  }
  EXPECT_EQ(c.DrawnStatus(1, 1), 4);  // before 1 January
}

TEST_F(YearCalTest, StatusColoursAreTheDesignDefaults) {
  TYearCal& c = Make();
  EXPECT_EQ(c.HolidayColor(), QColor(255, 0, 0));
  EXPECT_EQ(c.OffWeekendColor(), QColor(0, 255, 255));
  // Both weekend colours are the same by default, so a picture cannot tell status 2 from status 3;
  // DrawnStatus can.
  EXPECT_EQ(c.OnWeekendColor(), QColor(0, 255, 255));
  EXPECT_EQ(c.EmptyColor(), QColor(192, 192, 192));
  EXPECT_EQ(c.SpecialColor1(), QColor(128, 0, 0));
  EXPECT_EQ(c.SpecialColor2(), QColor(0, 128, 0));
  EXPECT_EQ(c.SpecialColor3(), QColor(128, 128, 0));
}

TEST_F(YearCalTest, CellsAreDrawnInTheirStatusColour) {
  TYearCal& c = Make();
  c.SetSpecialColor1(QColor(255, 255, 0));  // as the holidays page sets it
  // Weekdays of May 2024 (1 May is a Wednesday), the current date far away.
  const std::tuple<int, QDate, QColor> cases[] = {
      {1, {2024, 5, 6}, c.HolidayColor()},      {2, {2024, 5, 7}, c.OffWeekendColor()},
      {3, {2024, 5, 8}, c.OnWeekendColor()},    {4, {2024, 5, 9}, c.EmptyColor()},
      {5, {2024, 5, 10}, QColor(255, 255, 0)},  {6, {2024, 5, 13}, c.SpecialColor2()},
      {7, {2024, 5, 14}, c.SpecialColor3()},
  };
  // All statuses are set before the one picture is taken. The days are weekdays because a weekend
  // would replace most of these values.
  for (auto [status, day, colour] : cases) c.SetDayStatus(uint8_t(status), day);
  QImage image = c.grab().toImage();
  for (auto [status, day, colour] : cases)
    EXPECT_EQ(Background(image, ColOf(day), 5), colour) << "status " << status;
  QColor base = c.palette().color(QPalette::Base);
  EXPECT_EQ(Background(image, ColOf(QDate(2024, 5, 15)), 5), base);                  // status 0
  EXPECT_EQ(Background(image, ColOf(QDate(2024, 5, 18)), 5), c.OffWeekendColor());  // Saturday
  EXPECT_EQ(Background(image, 1, 5), c.EmptyColor());                               // no day
  EXPECT_EQ(Background(image, 0, 5), c.palette().color(QPalette::Button));          // fixed
  // The selected cell is filled differently, so its background pixel shows the selection and not
  // the status. The other checks stay clear of the current date for that reason.
  EXPECT_EQ(Background(image, c.Col(), c.Row()).rgb() == base.rgb(), false);        // selected
}

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
 public:
  int paints = 0;
  // Returning false passes the event on, so the calendar still paints while it is being counted.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST_F(YearCalTest, ChangesRepaintTheCalendar) {
  TYearCal& c = Make();
  // Declared in the test, it is destroyed before the calendar. Qt then takes it off the calendar's
  // list of filters by itself.
  TPaintCounter counter;
  c.installEventFilter(&counter);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"status", [&] { c.SetDayStatus(1, QDate(2024, 6, 3)); }},
      // March 2019 lays its days out as March 2024: the selection stays put
      {"year", [&] { c.SetYear(2019); }},
      {"colour", [&] { c.SetHolidayColor(Qt::magenta); }},
  };
  for (const auto& [what, change] : changes) {
    // Paints still waiting from the step before are delivered first, then the count starts at
    // zero. The second call delivers the paint that the change asked for, since Qt only queues it.
    QApplication::processEvents();
    counter.paints = 0;
    change();
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0) << what;
  }
}

// --- mouse and keyboard ----------------------------------------------------------

TEST_F(YearCalTest, ClickOnADaySelectsItAndNotifies) {
  TYearCal& c = Make();
  QDate target(2024, 7, 4);
  ClickCell(ColOf(target), 7);
  EXPECT_EQ(c.CurrentDate(), target);
  EXPECT_EQ(c.Col(), ColOf(target));
  EXPECT_EQ(c.Row(), 7);
  // The order is fixed: the date has already changed when CellClick arrives. Its numbers are
  // column and row: July 2024 starts in column 2, so the 4th is in column 5.
  EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change", "CellClick 5,7"}));
}

TEST_F(YearCalTest, ClickWithoutAllowChangeSendsNoCellClick) {
  TYearCal& c = Make(/*allowChange=*/false);
  ClickCell(ColOf(QDate(2024, 7, 4)), 7);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 7, 4));
  // AllowChange holds back CellClick, not the selection: the date moves all the same.
  EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change"}));
}

TEST_F(YearCalTest, ClickOutsideTheDaysKeepsTheDate) {
  TYearCal& c = Make();
  ClickCell(1, 3);  // before 1 March 2024
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  // A click on an empty cell still sends all three signals, but CellClick names the selected cell
  // 20,3 and not the clicked cell 1,3. A handler therefore gets a cell that has a date. The fixed
  // row and column below send nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change", "CellClick 20,3"}));
  log.clear();
  ClickCell(0, 5);  // the month names
  ClickCell(9, 0);  // the weekday letters
  ClickCell(0, 0);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  EXPECT_TRUE(log.empty());
}

TEST_F(YearCalTest, ReadOnlyCalendarRefusesSelection) {
  TYearCal& c = Make();
  // Read-only stops the mouse and the arrow keys. The setters used by the program keep working, as
  // the last step shows.
  c.SetReadOnly(true);
  ClickCell(ColOf(QDate(2024, 7, 4)), 7);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  EXPECT_EQ(c.Row(), 3);
  QTest::keyClick(&c, Qt::Key_Right);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 3, 15));
  // The program still moves it.
  c.SetMonth(8);
  EXPECT_EQ(c.Row(), 8);
  EXPECT_EQ(c.Col(), ColOf(QDate(2024, 8, 15)));
}

TEST_F(YearCalTest, DoubleClickNotifiesOnlyWhenChangesAreAllowed) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    // Each round gets a new calendar and an empty log, so the second does not start on the date
    // picked in the first.
    TYearCal& c = Make(allow);
    QDate target(2024, 12, 25);  // 1 December is a Sunday: column 25
    // What the window system delivers: press, release, double-click, release.
    QPoint at = CentreOf(ColOf(target), 12);
    QTest::mouseClick(&c, Qt::LeftButton, {}, at);
    QTest::mouseDClick(&c, Qt::LeftButton, {}, at);
    QTest::mouseRelease(&c, Qt::LeftButton, {}, at);
    EXPECT_EQ(c.CurrentDate(), target);
    if (allow) {
      // The first click gives the first three entries, and the second half adds DblClick and one
      // more Change. No second Click or CellClick follows. Without AllowChange that last Change
      // still arrives, so it does not prove that a double-click was reported.
      EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change", "CellClick 25,12", "DblClick",
                                               "Change"}));
    } else {
      EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change", "Change"}));
    }
  }
}

TEST_F(YearCalTest, ArrowKeysStepToTheNextDayInTheirDirection) {
  TYearCal& c = Make();
  c.SetMonth(1);
  c.SetDay(31);  // column 32
  log.clear();
  QTest::keyClick(&c, Qt::Key_Right);  // nothing but empty cells to the right
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 1, 31));
  EXPECT_TRUE(log.empty());
  QTest::keyClick(&c, Qt::Key_Down);  // column 32 in February is the 28th
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 2, 28));
  // The keyboard sends the same signals as the mouse, CellClick included, so handlers cannot tell
  // the two apart.
  EXPECT_EQ(log, (std::vector<std::string>{"Click", "Change", "CellClick 32,2"}));
  QTest::keyClick(&c, Qt::Key_Left);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 2, 27));

  c.SetMonth(1);
  c.SetDay(2);  // column 3; February and March have no day there
  // Empty cells are jumped over. Column 3 lies before 1 February in column 5 and 1 March in column
  // 6, so the next day down is 2 April. Up takes the same way back.
  QTest::keyClick(&c, Qt::Key_Down);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 4, 2));
  QTest::keyClick(&c, Qt::Key_Up);
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 1, 2));
  QTest::keyClick(&c, Qt::Key_Up);  // the fixed row is never selected
  EXPECT_EQ(c.CurrentDate(), QDate(2024, 1, 2));
  EXPECT_EQ(c.Row(), 1);
}

// --- resize rule -----------------------------------------------------------------

TEST_F(YearCalTest, ResizeSharesTheSpaceAmongTheCells) {
  TYearCal& c = Make();
  const int lw = TYearCal::kGridLineWidth;
  QFontMetrics fm(c.font());
  // Column 0 has to fit the year in its corner as well as the longest month name, so both are
  // measured in the calendar's own font.
  int widest = fm.horizontalAdvance("2024");
  for (int r = 1; r <= 12; ++r) widest = std::max(widest, fm.horizontalAdvance(c.CellText(0, r)));
  const QSize sizes[] = {{800, 340}, {1000, 400}, {641, 263}, {500, 200}};
  for (QSize size : sizes) {
    c.resize(size);
    QApplication::processEvents();
    QSize client = c.contentsRect().size();
    int W = client.width(), H = client.height();
    // Integer division rounds down and the fixed column takes the rest. With W = 800, a widest
    // text of 30 and lines of 1 pixel, (800 - 30 - 37) / 37 gives 19, and column 0 gets 800 - 20 *
    // 37 = 60. Because of the rounding it never falls below the widest text.
    int colWidth = (W - widest - lw * 37) / 37;
    // Rows follow the same rule, but the header row counts as an equal share: with H = 340 and
    // lines of 1 pixel, 328 / 13 gives 25, and row 0 gets 340 - 26 * 12 = 28.
    int rowHeight = (H - lw * 12) / 13;
    EXPECT_EQ(c.ColWidth(1), colWidth);
    EXPECT_EQ(c.RowHeight(1), rowHeight);
    EXPECT_EQ(c.ColWidth(0), W - (colWidth + lw) * 37);
    EXPECT_EQ(c.RowHeight(0), H - (rowHeight + lw) * 12);
    int width = 0, height = 0;
    for (int col = 0; col < TYearCal::kColCount; ++col) {
      if (col > 0) {
        EXPECT_EQ(c.ColWidth(col), colWidth);
      }
      width += c.ColWidth(col) + lw;
    }
    for (int row = 0; row < TYearCal::kRowCount; ++row) height += c.RowHeight(row) + lw;
    EXPECT_EQ(width, W + lw);  // the last grid line falls just outside
    EXPECT_EQ(height, H + lw);
    EXPECT_GE(c.ColWidth(0), widest);
  }
}

TEST_F(YearCalTest, TinyCalendarHasNoNegativeCells) {
  // At a width of 30 the grid lines and the month names need more than there is, so the share for
  // a day column would come out negative. Sizes have to stop at 0.
  TYearCal& c = Make(true, QSize(30, 12));
  for (int col = 0; col < TYearCal::kColCount; ++col) EXPECT_GE(c.ColWidth(col), 0);
  for (int row = 0; row < TYearCal::kRowCount; ++row) EXPECT_GE(c.RowHeight(row), 0);
  c.grab();  // draws without failing
}

// --- a picture for a person to look at ------------------------------------------------

TEST_F(YearCalTest, WritesAPictureOfAYear) {
  TYearCal& c = Make(true, QSize(980, 360));
  c.SetSpecialColor1(QColor(255, 255, 0));
  // The year is settled before any status is stored, because changing it clears them all.
  c.SetYear(2024);
  c.SetMonth(10);
  c.SetDay(9);
  // The Saturday shows that a holiday keeps its own colour on a weekend. The Sunday in the next
  // list is drawn as a weekend instead, since a special day does not.
  for (QDate d : {QDate(2024, 1, 1), QDate(2024, 3, 29), QDate(2024, 4, 1), QDate(2024, 5, 1),
                  QDate(2024, 6, 8) /* a Saturday */})
    c.SetDayStatus(TYearCal::dsHoliday, d);
  for (QDate d : {QDate(1900, 12, 25), QDate(1900, 12, 26), QDate(1900, 7, 14) /* a Sunday */})
    c.SetDayStatus(TYearCal::dsSpecial1, d);
  c.SetDayStatus(TYearCal::dsOnWeekend, QDate(2024, 8, 17));
  c.SetDayStatus(TYearCal::dsSpecial2, QDate(2024, 8, 20));
  c.SetDayStatus(TYearCal::dsSpecial3, QDate(2024, 8, 21));
  QImage image = c.grab().toImage();
  QString path = QStringLiteral(QV_TEST_BINARY_DIR "/yearcal-2024.png");
  // Stops the test if the file cannot be written; reading it back then confirms a complete picture
  // of the right size.
  ASSERT_TRUE(image.save(path)) << path.toStdString();
  EXPECT_EQ(QImage(path).size(), image.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the tests run, because no calendar can be built without an application object.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
