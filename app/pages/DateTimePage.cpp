/*
 * Lets the operator choose where the time for the controllers comes from, and passes the chosen
 * date and time to the services. The date and time fields are the shared state: ClockTick fills
 * them from the PC clock, ControllerTimeRead from a controller, and the operator by hand when the
 * source is manual. The send button reads them back through DateTimeToSend, so what is sent is
 * what the fields show. The summer and winter dates take another path, loaded from the settings on
 * construction and written back after editing.
 */
#include "app/pages/DateTimePage.h"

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
// Date and time page

TDateTimePage::TDateTimePage(TSettingsAccess& settings, TDateTimePageServices& services, QWidget* parent)
    : QWidget(parent), settings_(settings), services_(services) {
  auto* layout = new QGridLayout(this);
  auto* sources = new QWidget;
  auto* sourceRow = new QHBoxLayout(sources);
  rgTimeDateSource = new QButtonGroup(this);
  int id = 0;
  for (const char* caption : {"PC", "Master Time Controller", "Manual"}) {
    auto* b = new QRadioButton(caption);
    // The ids follow the order of the captions, and SourceChanged and ClockTick compare against 2
    // and 0. Reordering the captions means changing those numbers too.
    rgTimeDateSource->addButton(b, id++);
    sourceRow->addWidget(b);
  }
  rgTimeDateSource->button(0)->setChecked(true);  // "PC" after every start
  layout->addWidget(sources, 0, 0, 1, 3);
  dtpCurrentDate = new QDateEdit;
  dtpCurrentDate->setDisplayFormat("dd/MM/yyyy");
  edCurrentTime = new QLineEdit;
  // The mask fixes only digits and colons, so 29:75:00 can still be typed; whether the time exists
  // is settled when it is sent.
  edCurrentTime->setInputMask("99:99:99;_");
  edCurrentTime->setFixedWidth(80);
  layout->addWidget(new QLabel("Date"), 1, 0);
  layout->addWidget(dtpCurrentDate, 1, 1);
  layout->addWidget(new QLabel("Time"), 2, 0);
  layout->addWidget(edCurrentTime, 2, 1);
  cbApplyDaylightSaving = new QCheckBox("Apply Daylight Saving time");
  layout->addWidget(cbApplyDaylightSaving, 3, 0, 1, 2);
  dtpSummerStartDate = new QDateEdit;
  dtpWinterStartDate = new QDateEdit;
  for (QDateEdit* d : {dtpSummerStartDate, dtpWinterStartDate}) {
    d->setDisplayFormat("dd/MM/yyyy");
    d->setCalendarPopup(true);
  }
  // Dates never stored start at today.
  const double today = TodayDate();
  const double summer = settings_.ReadSetting(kSummerStart, TVariant::Double(today)).AsDouble();
  const double winter = settings_.ReadSetting(kWinterStart, TVariant::Double(today)).AsDouble();
  // Zero or less counts as no date and leaves the picker at its own default.
  if (summer > 0) dtpSummerStartDate->setDate(QDateOfSerial(summer));
  if (winter > 0) dtpWinterStartDate->setDate(QDateOfSerial(winter));
  layout->addWidget(new QLabel("Summer time starts"), 4, 0);
  layout->addWidget(dtpSummerStartDate, 4, 1);
  layout->addWidget(new QLabel("Winter time starts"), 5, 0);
  layout->addWidget(dtpWinterStartDate, 5, 1);
  sbSendDateTime = new QPushButton("&Send date and time");
  sbSendDateTime->setEnabled(false);
  layout->addWidget(sbSendDateTime, 6, 0);
  layout->setRowStretch(7, 1);
  layout->setColumnStretch(2, 1);
  // Connected only after the stored dates are loaded, so loading them does not enable the button.
  // Any later change of a date or the time does, including one made by ClockTick.
  auto enableSend = [this] { sbSendDateTime->setEnabled(true); };
  connect(dtpCurrentDate, &QDateEdit::dateChanged, this, enableSend);
  connect(edCurrentTime, &QLineEdit::textChanged, this, enableSend);
  connect(dtpSummerStartDate, &QDateEdit::dateChanged, this, enableSend);
  connect(dtpWinterStartDate, &QDateEdit::dateChanged, this, enableSend);
  // Saved when editing finishes rather than on each change, so the steps of typing a date are not
  // written one by one. The value is the same serial number the constructor reads.
  connect(dtpSummerStartDate, &QDateEdit::editingFinished, this, [this] {
    settings_.WriteSetting(kSummerStart, TVariant::Double(SerialOfQDate(dtpSummerStartDate->date())));
  });
  connect(dtpWinterStartDate, &QDateEdit::editingFinished, this, [this] {
    settings_.WriteSetting(kWinterStart, TVariant::Double(SerialOfQDate(dtpWinterStartDate->date())));
  });
  connect(rgTimeDateSource, &QButtonGroup::idClicked, this, [this] { SourceChanged(); });
  connect(sbSendDateTime, &QPushButton::clicked, this, [this] {
    // An empty result means the time was refused and the operator already told, so nothing is
    // sent.
    if (const std::optional<double> at = DateTimeToSend()) services_.SendDateTime(*at);
  });
  // idClicked comes only from a user's click, not from setChecked, so the initial choice has to be
  // applied here. Code that checks another button must call SourceChanged as well.
  SourceChanged();
}

void TDateTimePage::SourceChanged() {
  const bool manual = rgTimeDateSource->checkedId() == 2;
  edCurrentTime->setEnabled(manual);
  dtpCurrentDate->setEnabled(manual);
}

void TDateTimePage::ClockTick(double now) {
  // With another source chosen the tick must not overwrite a typed time or one read from a
  // controller.
  if (rgTimeDateSource->checkedId() != 0) return;
  // The fraction of the serial is the time of day. Rounding to milliseconds first keeps a tiny
  // floating-point shortfall from showing the second before: 0.5 gives 43200000 ms, then 43200 s,
  // 12:00:00. A fraction that rounds up to the full 86400 s wraps to 00:00:00 instead of 24:00:00.
  const int64_t ms = std::llround((now - std::floor(now)) * 86400000.0);
  const int s = static_cast<int>(ms / 1000) % 86400;
  edCurrentTime->setText(QString("%1:%2:%3").arg(s / 3600, 2, 10, QChar('0')).arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0')));
  dtpCurrentDate->setDate(QDateOfSerial(now));
}

// Fills the fields whatever the source is; while that is "PC", the next tick replaces them.
void TDateTimePage::ControllerTimeRead(int year, int month, int day, const std::string& timeText) {
  edCurrentTime->setText(QString::fromStdString(timeText));
  // The communications hand over only dates that exist; any other leaves
  // the picker as it was.
  const QDate date(year, month, day);
  if (date.isValid()) dtpCurrentDate->setDate(date);
}

// Turns a refusal thrown by FilterDateTime into a message and an empty result, so no exception
// leaves the button's click handler. The fields stay as typed for correction.
std::optional<double> TDateTimePage::DateTimeToSend() {
  try {
    return FilterDateTime(SerialOfQDate(dtpCurrentDate->date()), edCurrentTime->text().toStdString());
  } catch (const std::exception& e) {
    edCurrentTime->setFocus();
    ShowEditorError(e.what());
    return std::nullopt;
  }
}

