#pragma once
// A year planner: one row per month, and the days of each month spread over
// 37 day columns so that a column is the same weekday in every month. Each
// day cell carries a status byte (0 to 7) that picks the colour of the cell.
//
//          col 0   1  2  3  4  5  6  7  8 ... 36 37
//   row 0  year    S  M  T  W  T  F  S  S ...  M  T     (fixed row)
//   row r  month   the day d of month r sits in column d + o(r), o(r) being
//                  the weekday of the 1st (0 = Sunday ... 6 = Saturday)
//
// The grid is drawn by the control itself: 38 columns and 13 rows, the first
// of each fixed, one pixel grid lines, no scroll bars. Sizes follow the
// control's size (see resizeEvent).
#include <QColor>
#include <QDate>
#include <QFrame>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

class QPainter;

class TYearCal : public QFrame {
  Q_OBJECT
  Q_PROPERTY(int Year READ Year WRITE SetYear)
  Q_PROPERTY(int Month READ Month WRITE SetMonth)
  Q_PROPERTY(int Day READ Day WRITE SetDay)
  Q_PROPERTY(bool UseCurrentDate READ UseCurrentDate)
  Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
  Q_PROPERTY(bool AllowChange READ AllowChange WRITE SetAllowChange)
  Q_PROPERTY(QColor HolidayColor READ HolidayColor WRITE SetHolidayColor)
  Q_PROPERTY(QColor OffWeekendColor READ OffWeekendColor WRITE SetOffWeekendColor)
  Q_PROPERTY(QColor OnWeekendColor READ OnWeekendColor WRITE SetOnWeekendColor)
  Q_PROPERTY(QColor EmptyColor READ EmptyColor WRITE SetEmptyColor)
  Q_PROPERTY(QColor SpecialColor1 READ SpecialColor1 WRITE SetSpecialColor1)
  Q_PROPERTY(QColor SpecialColor2 READ SpecialColor2 WRITE SetSpecialColor2)
  Q_PROPERTY(QColor SpecialColor3 READ SpecialColor3 WRITE SetSpecialColor3)

 public:
  static constexpr int kColCount = 38;
  static constexpr int kRowCount = 13;
  static constexpr int kDayColumns = 37;
  static constexpr int kMonths = 12;
  static constexpr int kGridLineWidth = 1;

  // Day statuses with a colour of their own; 0 draws in the grid's colour.
  enum : uint8_t {
    dsNormal = 0,
    dsHoliday = 1,      // HolidayColor
    dsOffWeekend = 2,   // OffWeekendColor: what a weekend day is drawn as
    dsOnWeekend = 3,    // OnWeekendColor
    dsEmpty = 4,        // EmptyColor: what a cell without a day is drawn as
    dsSpecial1 = 5,     // SpecialColor1
    dsSpecial2 = 6,     // SpecialColor2
    dsSpecial3 = 7,     // SpecialColor3
  };

  // The indexes of GetDateElement and SetDateElement.
  enum { deYear = 1, deMonth = 2, deDay = 3 };

  explicit TYearCal(QWidget* parent = nullptr);
  ~TYearCal() override;

  // The status of the cell of Date's month and day in the shown year (Date's
  // own year is not used). An invalid date throws std::invalid_argument.
  uint8_t GetDayStatus(const QDate& date) const;
  // Stores the status of that cell and moves the selection back to the
  // current date.
  void SetDayStatus(uint8_t status, const QDate& date);

  // 1 year, 2 month, 3 day of the current date; -1 for any other index.
  int GetDateElement(int index) const;
  // Replaces one part of the current date. Values that are not positive, a
  // month above 12, a day beyond the month and a year beyond 9999 are
  // ignored. A new year clears every status and initialises the calendar.
  void SetDateElement(int index, int value);
  void NextYear();
  void PrevYear();

  int Year() const { return GetDateElement(deYear); }
  int Month() const { return GetDateElement(deMonth); }
  int Day() const { return GetDateElement(deDay); }
  void SetYear(int value) { SetDateElement(deYear, value); }
  void SetMonth(int value) { SetDateElement(deMonth, value); }
  void SetDay(int value) { SetDateElement(deDay, value); }
  QDate CurrentDate() const { return QDate(Year_, Month_, Day_); }

  // True from creation, while the current date is still today's.
  bool UseCurrentDate() const { return UseCurrentDate_; }
  // A read-only calendar lets the user select no cell.
  bool ReadOnly() const { return ReadOnly_; }
  void SetReadOnly(bool value) { ReadOnly_ = value; }
  // Without it, OnDblClick, OnInitialise and OnCellClick are not fired.
  bool AllowChange() const { return AllowChange_; }
  void SetAllowChange(bool value) { AllowChange_ = value; }

  QColor HolidayColor() const { return Colors_[dsHoliday]; }
  QColor OffWeekendColor() const { return Colors_[dsOffWeekend]; }
  QColor OnWeekendColor() const { return Colors_[dsOnWeekend]; }
  QColor EmptyColor() const { return Colors_[dsEmpty]; }
  QColor SpecialColor1() const { return Colors_[dsSpecial1]; }
  QColor SpecialColor2() const { return Colors_[dsSpecial2]; }
  QColor SpecialColor3() const { return Colors_[dsSpecial3]; }
  void SetHolidayColor(const QColor& c) { SetStatusColor(dsHoliday, c); }
  void SetOffWeekendColor(const QColor& c) { SetStatusColor(dsOffWeekend, c); }
  void SetOnWeekendColor(const QColor& c) { SetStatusColor(dsOnWeekend, c); }
  void SetEmptyColor(const QColor& c) { SetStatusColor(dsEmpty, c); }
  void SetSpecialColor1(const QColor& c) { SetStatusColor(dsSpecial1, c); }
  void SetSpecialColor2(const QColor& c) { SetStatusColor(dsSpecial2, c); }
  void SetSpecialColor3(const QColor& c) { SetStatusColor(dsSpecial3, c); }

  virtual int DaysPerMonth(int year, int month) const;
  virtual bool IsLeapYear(int year) const;
  // Selects and focuses the cell of the current date.
  virtual void UpdateCalendar();

  // What a cell shows: the year, a weekday letter, a month name, a day
  // number or nothing.
  QString CellText(int col, int row) const;
  // The status a day cell is drawn with: the stored one, 4 for a cell
  // without a day, 2 on a weekend column unless it is 1 or 3.
  uint8_t DrawnStatus(int col, int row) const;
  static bool IsWeekendColumn(int col);
  // The column of day 1 of a month of the shown year is FirstDayOffset + 1.
  int FirstDayOffset(int month) const;

  // The current (selected) cell.
  int Col() const { return Col_; }
  int Row() const { return Row_; }
  int ColWidth(int col) const { return ColWidths_[col]; }
  int RowHeight(int row) const { return RowHeights_[row]; }
  // The cell's rectangle in widget coordinates, without its grid lines.
  QRect CellRect(int col, int row) const;
  // The cell under a point in widget coordinates; false outside every cell.
  bool CellAt(const QPoint& pos, int& col, int& row) const;

  QSize sizeHint() const override;

 signals:
  void OnClick();
  void OnChange();
  void OnInitialise();
  void OnDblClick();
  void OnCellClick(quint16 ACol, quint16 ARow);

 protected:
  // Draws one cell; the painter's brush is the cell's background as the grid
  // chose it (fixed, selected or normal).
  virtual void DrawCell(QPainter& painter, int col, int row, const QRect& rect);
  // Whether the current cell may move to (col, row).
  virtual bool SelectCell(int col, int row);
  // After a click or a keyboard move: the current cell becomes the date.
  virtual void Click();
  virtual void DblClick();
  virtual void Change();
  virtual void Initialise();
  virtual void CellClick();

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void SetStatusColor(int status, const QColor& color);
  // Makes (col, row) the current cell when SelectCell allows it.
  bool MoveCurrent(int col, int row);
  bool IsDayCell(int col, int row) const;
  int ColLeft(int col) const;
  int RowTop(int row) const;
  void LayoutCells(const QSize& client);

  int Year_ = 0;
  int Month_ = 0;
  int Day_ = 0;
  bool UseCurrentDate_ = true;
  bool ReadOnly_ = false;
  bool AllowChange_ = false;
  bool InitialiseDue_ = true;
  // Set while the calendar moves the selection itself, which SelectCell
  // allows even on a read-only calendar.
  bool MovingSelection_ = false;
  // A press in a day cell that the release turns into a click; none after
  // the press of a double-click.
  bool ClickPending_ = false;
  int Col_ = 1;
  int Row_ = 1;
  std::array<QColor, 8> Colors_;
  // One byte per day cell: [month - 1][column - 1].
  std::array<std::array<uint8_t, kDayColumns>, kMonths> Status_{};
  std::vector<int> ColWidths_;
  std::vector<int> RowHeights_;
};
