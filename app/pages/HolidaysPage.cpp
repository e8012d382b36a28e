/*
 * Paints the stored holiday dates of one year onto a calendar and turns a double-click on a day
 * into a change of the table. The page reads and writes the dataset through its store, whose
 * lookups and walks move the dataset's current row. A double-click passes the day and its
 * displayed status to CycleHoliday, and the status that comes back is painted on the calendar.
 * Changing the year comes before reloading, because the reload asks the calendar which year to
 * fill.
 */
#include "app/pages/HolidaysPage.h"

#include <QApplication>
#include <QListWidget>
#include <QSpinBox>
#include <climits>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>
#include "platform/DataSet.h"
#include "platform/gui/ReportRows.h"
#include <QFileInfo>
#include <QSignalBlocker>
#include <QDate>
#include <QEvent>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/shell/AppTexts.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/widgets/YearCal.h"
#include "platform/Language.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/FieldLinks.h"
#include <tuple>
#include "app/pages/PageCommon.h"

// ---------------------------------------------------------------------------
// Holidays page

bool TDataSetHolidayStore::Contains(double date) {
  // The search also leaves the dataset standing on the row it found, and Remove and Move rely on
  // that.
  return holidays_->Locate(kColDate, TVariant::Date(date), 0);
}

// The new row takes effect at Post. When Post fails, the row is cancelled and the exception passed
// on, so CycleSelectedDay can report it.
void TDataSetHolidayStore::Add(double date) {
  holidays_->Append();
  holidays_->FieldByName(kColDate)->SetAsDateTime(date);
  try {
    holidays_->Post();
  } catch (...) {
    holidays_->Cancel();  // never left half-inserted
    throw;
  }
}

void TDataSetHolidayStore::Remove(double date) {
  // Delete works on the current row, so it may run only after Contains has just found the date. A
  // date that is not stored is ignored.
  if (Contains(date)) holidays_->Delete();
}

void TDataSetHolidayStore::Move(double from, double to) {
  if (!Contains(from)) return;
  // Contains has placed the dataset on the row for the old date, so Edit changes that row in place
  // instead of deleting one and adding another.
  holidays_->Edit();
  holidays_->FieldByName(kColDate)->SetAsDateTime(to);
  try {
    holidays_->Post();
  } catch (...) {
    holidays_->Cancel();
    throw;
  }
}

std::vector<double> TDataSetHolidayStore::Dates() {
  std::vector<double> dates;
  // This walk moves the dataset's current row to the end, so callers must locate a row again
  // before editing or deleting.
  for (holidays_->First(); !holidays_->Eof(); holidays_->Next())
    dates.push_back(holidays_->FieldByName(kColDate)->AsDateTime());
  return dates;
}


THolidaysPage::THolidaysPage(TDataSet* holidays, THolidaysPageServices& services, QWidget* parent)
    : QWidget(parent), store_(holidays), services_(services) {
  RegisterApplicationTexts();
  auto* layout = new QVBoxLayout(this);
  YearCal1 = new TYearCal;
  YearCal1->setToolTip("Double-click on a date to cycle the holiday status of the day");
  YearCal1->SetHolidayColor(Qt::red);
  YearCal1->SetOffWeekendColor(Qt::cyan);
  YearCal1->SetSpecialColor1(Qt::yellow);
  // The page's whole point is changing days: without this the calendar
  // keeps its double-clicks to itself.
  YearCal1->SetAllowChange(true);
  layout->addWidget(YearCal1, 1);
  auto* row = new QHBoxLayout;
  sbPrevYear = new QPushButton("<");
  sbNextYear = new QPushButton(">");
  sbSendHolidays = new QPushButton("&Send holidays");
  sbSendHolidays->setObjectName("sbSendHolidays");
  // Enabled by the upload indicators (a change enables it at once).
  sbSendHolidays->setEnabled(false);
  row->addWidget(sbPrevYear);
  row->addWidget(sbNextYear);
  // The legend repeats the colours given to the calendar above (aqua is the style sheet name for
  // Qt::cyan), so a colour must be changed in both places.
  for (auto [text, colour] : {std::pair{"Normal Day", "white"}, {"Weekend", "aqua"}, {"Holiday", "red"},
                              {"Annual Holiday", "yellow"}}) {
    auto* legend = new QLabel(text);
    legend->setStyleSheet(QString("background:%1; border:1px solid gray; padding:2px").arg(colour));
    row->addWidget(legend);
  }
  row->addStretch();
  row->addWidget(sbSendHolidays);
  layout->addLayout(row);
  connect(YearCal1, &TYearCal::OnDblClick, this, [this] { CycleSelectedDay(); });
  connect(sbSendHolidays, &QPushButton::clicked, this, [this] { services_.SendHolidays(); });
  connect(sbPrevYear, &QPushButton::clicked, this, [this] {
    if (!CanShowPreviousYear(YearCal1->Year())) return;
    YearCal1->PrevYear();
    LoadHolidayCalendar();
  });
  connect(sbNextYear, &QPushButton::clicked, this, [this] {
    YearCal1->NextYear();
    LoadHolidayCalendar();
  });
  LoadHolidayCalendar();
}

void THolidaysPage::LoadHolidayCalendar() {
  // Every stored date is read, and HolidayStatusesForYear works out which days of the displayed
  // year get a status. Days it does not return are not touched here.
  const std::vector<double> dates = store_.Dates();
  for (auto [date, status] : HolidayStatusesForYear(dates, YearCal1->Year()))
    YearCal1->SetDayStatus(status, QDateOfSerial(date));
  YearCal1->update();
}

void THolidaysPage::CycleSelectedDay() {
  const QDate day = YearCal1->CurrentDate();
  if (!day.isValid()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  THolidayCycleResult r;
  try {
    // The cycle starts from the status the calendar shows. If it throws, the calendar keeps that
    // status, because painting comes after the catch.
    r = CycleHoliday(store_, SerialOfQDate(day), YearCal1->GetDayStatus(day));
  } catch (const std::exception& e) {
    QApplication::restoreOverrideCursor();
    ShowEditorError(e.what());
    return;
  }
  // Override cursors stack in Qt, so each way out restores once, and does so before a message box
  // opens.
  QApplication::restoreOverrideCursor();
  YearCal1->SetDayStatus(r.Status, day);
  YearCal1->update();
  if (r.Message) ShowMessageBox({*r.Message, LangText(*r.Message), TMsgDlgType::mtInformation, mbOK});
  // Holidays are marked as required only when the cycle reports a change.
  if (r.Changed) services_.MarkHolidaysRequired();
  sbSendHolidays->setEnabled(true);
}

