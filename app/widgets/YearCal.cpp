#include "app/widgets/YearCal.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/Clock.h"

namespace {

// The names the calendar shows, in English until the program's language
// texts supply them; never the machine's locale.
const char* const kShortMonthNames[TYearCal::kMonths] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Counted from 0 = Sunday; the header shows the first letter.
const char* const kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int kMaxYear = 9999;  // the last year the program's dates reach

// Colours are given as the form designer's colour values, 0x00BBGGRR.
QColor FromColorValue(uint32_t value) {
  return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

// The program's dates count days from 30 December 1899.
QDate DateFromDays(double days) {
  return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(days)));
}

}  // namespace

TYearCal::TYearCal(QWidget* parent)
    : QFrame(parent), ColWidths_(kColCount, 0), RowHeights_(kRowCount, 0) {
  Colors_[dsNormal] = QColor();  // drawn in the grid's colour
  Colors_[dsHoliday] = FromColorValue(0x0000FF);     // red
  Colors_[dsOffWeekend] = FromColorValue(0xFFFF00);  // aqua
  Colors_[dsOnWeekend] = FromColorValue(0xFFFF00);   // aqua
  Colors_[dsEmpty] = FromColorValue(0xC0C0C0);       // silver
  Colors_[dsSpecial1] = FromColorValue(0x000080);    // maroon
  Colors_[dsSpecial2] = FromColorValue(0x008000);    // green
  Colors_[dsSpecial3] = FromColorValue(0x008080);    // olive

  QDate today = DateFromDays(TodayDate());
  Year_ = today.year();
  Month_ = today.month();
  Day_ = today.day();

  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setFocusPolicy(Qt::StrongFocus);
  LayoutCells(contentsRect().size());
  UpdateCalendar();
}

TYearCal::~TYearCal() = default;

// --- date and status -------------------------------------------------------

bool TYearCal::IsLeapYear(int year) const {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int TYearCal::DaysPerMonth(int year, int month) const {
  static constexpr int kDays[kMonths] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > kMonths) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int TYearCal::FirstDayOffset(int month) const {
  return QDate(Year_, month, 1).dayOfWeek() % 7;  // Qt counts 1 = Monday ... 7 = Sunday
}

bool TYearCal::IsWeekendColumn(int col) {
  // Columns 1, 8, 15, ... are Sundays and 7, 14, 21, ... Saturdays.
  return col >= 1 && col <= kDayColumns && ((col - 1) % 7 == 0 || (col - 1) % 7 == 6);
}

uint8_t TYearCal::GetDayStatus(const QDate& date) const {
  if (!date.isValid()) throw std::invalid_argument("TYearCal::GetDayStatus: invalid date");
  return Status_[date.month() - 1][FirstDayOffset(date.month()) + date.day() - 1];
}

void TYearCal::SetDayStatus(uint8_t status, const QDate& date) {
  if (!date.isValid()) throw std::invalid_argument("TYearCal::SetDayStatus: invalid date");
  Status_[date.month() - 1][FirstDayOffset(date.month()) + date.day() - 1] = status;
  update();
  UpdateCalendar();
}

int TYearCal::GetDateElement(int index) const {
  switch (index) {
    case deYear: return Year_;
    case deMonth: return Month_;
    case deDay: return Day_;
    default: return -1;
  }
}

void TYearCal::SetDateElement(int index, int value) {
  if (value <= 0) return;
  int year = Year_, month = Month_, day = Day_;
  bool yearSet = false;
  switch (index) {
    case deYear:
      if (value == year || value > kMaxYear) return;
      year = value;
      yearSet = true;
      break;
    case deMonth:
      if (value > kMonths || value == month) return;
      month = value;
      break;
    case deDay:
      if (value > DaysPerMonth(year, month) || value == day) return;
      day = value;
      break;
    default:
      return;
  }
  // 29 February into a common year, or the 31st into a shorter month, would
  // make a date that does not exist: keep to the month's last day instead.
  day = std::min(day, DaysPerMonth(year, month));

  Year_ = year;
  Month_ = month;
  Day_ = day;
  UseCurrentDate_ = false;
  if (yearSet) {
    InitialiseDue_ = true;
    for (auto& monthStatus : Status_) monthStatus.fill(dsNormal);
    Initialise();
  }
  update();
  UpdateCalendar();
  Change();
}

void TYearCal::NextYear() {
  if (Month_ == 2 && Day_ == 29 && !IsLeapYear(Year_ + 1)) SetDateElement(deDay, 28);
  SetDateElement(deYear, Year_ + 1);
  update();
}

void TYearCal::PrevYear() {
  if (Month_ == 2 && Day_ == 29 && !IsLeapYear(Year_ - 1)) SetDateElement(deDay, 28);
  SetDateElement(deYear, Year_ - 1);
  update();
}

void TYearCal::SetStatusColor(int status, const QColor& color) {
  Colors_[status] = color;
  update();
}

// --- cells ---------------------------------------------------------------

bool TYearCal::IsDayCell(int col, int row) const {
  if (col < 1 || col > kDayColumns || row < 1 || row > kMonths) return false;
  int day = col - FirstDayOffset(row);
  return day >= 1 && day <= DaysPerMonth(Year_, row);
}

QString TYearCal::CellText(int col, int row) const {
  if (col < 0 || col >= kColCount || row < 0 || row >= kRowCount) return {};
  if (row == 0) {
    if (col == 0) return QString::number(Year_);
    return QString::fromLatin1(kShortDayNames[(col - 1) % 7]).left(1);
  }
  if (col == 0) return QString::fromLatin1(kShortMonthNames[row - 1]);
  if (!IsDayCell(col, row)) return {};
  return QString::number(col - FirstDayOffset(row));
}

uint8_t TYearCal::DrawnStatus(int col, int row) const {
  if (col < 1 || col > kDayColumns || row < 1 || row > kMonths) return dsNormal;
  if (!IsDayCell(col, row)) return dsEmpty;
  uint8_t status = Status_[row - 1][col - 1];
  if (status != dsHoliday && status != dsOnWeekend && IsWeekendColumn(col)) return dsOffWeekend;
  return status;
}

bool TYearCal::SelectCell(int col, int row) {
  if (!MovingSelection_ && ReadOnly_) return false;
  return col >= 1 && row >= 1 && !CellText(col, row).isEmpty();
}

bool TYearCal::MoveCurrent(int col, int row) {
  if (!SelectCell(col, row)) return false;
  if (col != Col_ || row != Row_) {
    Col_ = col;
    Row_ = row;
    update();
  }
  return true;
}

void TYearCal::UpdateCalendar() {
  MovingSelection_ = true;
  MoveCurrent(FirstDayOffset(Month_) + Day_, Month_);
  MovingSelection_ = false;
}

// --- notifications ---------------------------------------------------------

void TYearCal::Click() {
  emit OnClick();
  if (!IsDayCell(Col_, Row_)) return;
  Month_ = Row_;
  Day_ = Col_ - FirstDayOffset(Row_);
  UpdateCalendar();
  Change();
  CellClick();
}

void TYearCal::DblClick() {
  if (AllowChange_) emit OnDblClick();
  Change();
}

void TYearCal::Change() { emit OnChange(); }

void TYearCal::Initialise() {
  if (AllowChange_) emit OnInitialise();
  InitialiseDue_ = false;
  Change();
}

void TYearCal::CellClick() {
  if (AllowChange_) emit OnCellClick(quint16(Col_), quint16(Row_));
}

// --- geometry ----------------------------------------------------------------

void TYearCal::LayoutCells(const QSize& client) {
  // Column 0 must hold the year and every month name; the day columns and
  // the month rows share what is left evenly, and the fixed column and row
  // take the remainder so the grid fills the control exactly.
  QFontMetrics fm(font());
  int widest = fm.horizontalAdvance(QString::number(Year_));
  for (const char* name : kShortMonthNames)
    widest = std::max(widest, fm.horizontalAdvance(QString::fromLatin1(name)));
  const int lw = kGridLineWidth;
  // A control too small for the grid gets empty cells, never negative ones.
  int colWidth = std::max(0, (client.width() - widest - lw * kDayColumns) / kDayColumns);
  int rowHeight = std::max(0, (client.height() - lw * kMonths) / (kMonths + 1));
  std::fill(ColWidths_.begin(), ColWidths_.end(), colWidth);
  std::fill(RowHeights_.begin(), RowHeights_.end(), rowHeight);
  ColWidths_[0] = std::max(0, client.width() - (colWidth + lw) * kDayColumns);
  RowHeights_[0] = std::max(0, client.height() - (rowHeight + lw) * kMonths);
}

int TYearCal::ColLeft(int col) const {
  int x = 0;
  for (int c = 0; c < col; ++c) x += ColWidths_[c] + kGridLineWidth;
  return x;
}

int TYearCal::RowTop(int row) const {
  int y = 0;
  for (int r = 0; r < row; ++r) y += RowHeights_[r] + kGridLineWidth;
  return y;
}

QRect TYearCal::CellRect(int col, int row) const {
  QPoint origin = contentsRect().topLeft();
  return QRect(origin.x() + ColLeft(col), origin.y() + RowTop(row), ColWidths_[col],
               RowHeights_[row]);
}

bool TYearCal::CellAt(const QPoint& pos, int& col, int& row) const {
  QPoint p = pos - contentsRect().topLeft();
  if (p.x() < 0 || p.y() < 0) return false;
  int c = 0, x = 0;
  while (c < kColCount && p.x() >= x + ColWidths_[c] + kGridLineWidth) x += ColWidths_[c++] + kGridLineWidth;
  int r = 0, y = 0;
  while (r < kRowCount && p.y() >= y + RowHeights_[r] + kGridLineWidth) y += RowHeights_[r++] + kGridLineWidth;
  if (c >= kColCount || r >= kRowCount) return false;
  col = c;
  row = r;
  return true;
}

QSize TYearCal::sizeHint() const {
  QFontMetrics fm(font());
  int colWidth = fm.horizontalAdvance(QStringLiteral("30")) + 8;
  int rowHeight = fm.height() + 6;
  int fixedWidth = fm.horizontalAdvance(QStringLiteral("0000")) + 12;
  for (const char* name : kShortMonthNames)
    fixedWidth = std::max(fixedWidth, fm.horizontalAdvance(QString::fromLatin1(name)) + 12);
  int frame = 2 * frameWidth();
  return QSize(fixedWidth + (colWidth + kGridLineWidth) * kDayColumns + frame,
               (rowHeight + kGridLineWidth) * kRowCount + frame);
}

void TYearCal::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  LayoutCells(contentsRect().size());
}

void TYearCal::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // The fixed column is sized by the font's month names.
  if (event->type() == QEvent::FontChange) {
    LayoutCells(contentsRect().size());
    update();
  }
}

// --- drawing -------------------------------------------------------------------

void TYearCal::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  // Before the first cell is drawn, so that the owner can set statuses
  // while nothing is being painted.
  if (InitialiseDue_) Initialise();

  QPainter painter(this);
  painter.setClipRect(contentsRect());
  // The gaps between the cells are the grid lines.
  painter.fillRect(contentsRect(), palette().color(QPalette::Mid));
  painter.setPen(Qt::NoPen);
  for (int row = 0; row < kRowCount; ++row) {
    for (int col = 0; col < kColCount; ++col) {
      QRect rect = CellRect(col, row);
      if (rect.isEmpty() || !rect.intersects(event->rect())) continue;
      bool fixed = col == 0 || row == 0;
      bool current = !fixed && col == Col_ && row == Row_;
      QPalette::ColorRole back = fixed ? QPalette::Button : current ? QPalette::Highlight : QPalette::Base;
      QPalette::ColorRole fore =
          fixed ? QPalette::ButtonText : current ? QPalette::HighlightedText : QPalette::Text;
      painter.setBrush(palette().color(back));
      painter.setPen(palette().color(fore));
      DrawCell(painter, col, row, rect);
      if (current) {
        // A frame keeps the selection visible on a coloured day as well.
        painter.setPen(palette().color(QPalette::Text));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
      }
    }
  }
}

void TYearCal::DrawCell(QPainter& painter, int col, int row, const QRect& rect) {
  QString text = CellText(col, row);
  bool brushChanged = false;
  if (col >= 1 && row >= 1) {
    uint8_t status = DrawnStatus(col, row);
    if (status >= dsHoliday && status <= dsSpecial3) {
      painter.setBrush(Colors_[status]);
      brushChanged = true;
    }
  }
  painter.fillRect(rect, painter.brush());
  QFontMetrics fm(painter.font());
  int x = rect.left() + (rect.width() - fm.horizontalAdvance(text)) / 2;
  int y = rect.top() + (rect.height() - fm.height()) / 2;
  painter.drawText(x, y + fm.ascent(), text);
  if (brushChanged) painter.setBrush(palette().color(QPalette::Base));
}

// --- input -------------------------------------------------------------------

void TYearCal::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  int col = 0, row = 0;
  // A press on the fixed row or column selects nothing and is no click.
  if (!CellAt(event->position().toPoint(), col, row) || col == 0 || row == 0) return;
  MoveCurrent(col, row);
  ClickPending_ = true;
}

void TYearCal::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !ClickPending_) return QFrame::mouseReleaseEvent(event);
  ClickPending_ = false;
  Click();
}

void TYearCal::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mouseDoubleClickEvent(event);
  // The first press and release of the pair were a click already.
  ClickPending_ = false;
  DblClick();
}

void TYearCal::keyPressEvent(QKeyEvent* event) {
  int dc = 0, dr = 0;
  switch (event->key()) {
    case Qt::Key_Left: dc = -1; break;
    case Qt::Key_Right: dc = 1; break;
    case Qt::Key_Up: dr = -1; break;
    case Qt::Key_Down: dr = 1; break;
    default: return QFrame::keyPressEvent(event);
  }
  // Step over the cells that show no day, to the next day in that direction.
  for (int col = Col_ + dc, row = Row_ + dr;
       col >= 1 && col <= kDayColumns && row >= 1 && row <= kMonths; col += dc, row += dr) {
    if (MoveCurrent(col, row)) {
      Click();
      return;
    }
    if (ReadOnly_) return;
  }
}
