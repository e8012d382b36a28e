#include "app/pages/TransactionsPage.h"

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
#include <algorithm>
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
// Transactions page

TTransactionsPage::TTransactionsPage(const TReportRows* rows, TTransactionsPageServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
  auto* layout = new QVBoxLayout(this);
  pTXNFilter = new QWidget;
  pTXNFilter->setObjectName("pTXNFilter");
  cbQuickrange = new QComboBox;
  cbQuickrange->addItems({"Today", "Yesterday", "This week", "Last week", "This month", "Last month", "Custom"});
  cbDateRangeType = new QComboBox;
  cbDateRangeType->addItems({"Prior to", "Between", "Since"});
  cbDateRangeType->setCurrentIndex(rtBetween);
  edStartDate = new QDateEdit;
  edEndDate = new QDateEdit;
  for (QDateEdit* d : {edStartDate, edEndDate}) {
    d->setDisplayFormat("dd/MM/yyyy");
    d->setCalendarPopup(true);
  }
  edStartTime = new QLineEdit;
  edEndTime = new QLineEdit;
  for (QLineEdit* t : {edStartTime, edEndTime}) {
    t->setInputMask("99:99:99;_");
    // Wide enough for the eight characters in the box's own font, frame and
    // margins around them.
    t->setFixedWidth(t->fontMetrics().horizontalAdvance(QStringLiteral("88:88:88_")) + 16);
  }
  Label69 = new QLabel("and");
  sbRefilterTxns = new QPushButton("Re&filter");
  Txncount = new QLabel;
  Txncount->setAutoFillBackground(true);
  Txncount->setMargin(3);
  for (QWidget* w : std::initializer_list<QWidget*>{cbQuickrange, cbDateRangeType, edStartDate, edEndDate})
    w->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  // Two lines, so that at 800 pixels every box shows its whole text: the
  // range and what to do with it above, its dates and times below.
  auto* f = new QVBoxLayout(pTXNFilter);
  f->setContentsMargins(0, 0, 0, 0);
  auto* choice = new QHBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{cbQuickrange, cbDateRangeType, sbRefilterTxns}) choice->addWidget(w);
  choice->addStretch();
  choice->addWidget(Txncount);
  auto* dates = new QHBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{edStartDate, edStartTime, Label69, edEndDate, edEndTime})
    dates->addWidget(w);
  dates->addStretch();
  f->addLayout(choice);
  f->addLayout(dates);
  layout->addWidget(pTXNFilter);
  auto* refreshRow = new QHBoxLayout;
  sbRefreshTxnDisplay = new QPushButton("&Refresh");
  sbRefreshTxnDisplay->setObjectName("sbRefreshTxnDisplay");
  cbAutoTxnRefresh = new QCheckBox("Automatic display refresh");
  cbAutoTxnRefresh->setObjectName("cbAutoTxnRefresh");
  refreshRow->addWidget(sbRefreshTxnDisplay);
  refreshRow->addWidget(cbAutoTxnRefresh);
  refreshRow->addStretch();
  layout->addLayout(refreshRow);
  // Automatic downloads are off until the main window says otherwise.
  SetAutoTxnDownload(false);
  rows_ = rows;
  TXNView = new TReportView;
  TXNView->SetRows(rows);
  // A sort or a grouping over many rows (the whole log: a million rows
  // and more) shows its progress and can be stopped.
  TXNView->SetLayoutProgress([this](int done, int total) { return services_.StepRowsSorted(done, total); });
  if (rows) {
    // The three views; "Ungrouped" is active at first.
    // Each column as wide as its caption or a typical value, whichever is
    // wider, so the view's columns sit side by side within the page at 800
    // pixels, none of them behind the scroll bar.
    const QFontMetrics text = TXNView->fontMetrics();
    const QFontMetrics caption = TXNView->header()->fontMetrics();
    const std::map<QString, QString> typical = {
        {"Datestamp", "30/12/2026 23:59:59"}, {"Date", "30/12/2026"},       {"Time", "23:59:59"},
        {"FullName", "System Transactions"},  {"Description", "Denied Firstname Lastname"},
        {"DescriptionWithoutName", "Door forced alarm"}, {"First Name", "Firstname"},
        {"Last Name", "Lastname"},            {"Card Number", "4294967295"}, {"Location", "Door 15A"}};
    auto widthOf = [&](const QString& field) {
      const int f = rows->FieldIndex(field);
      const auto t = typical.find(field);
      const int value = t == typical.end() ? 0 : text.horizontalAdvance(t->second);
      // Room for the header's sort arrow and the cell margins.
      return std::max(value, caption.horizontalAdvance(rows->FieldCaption(f)) + 16) + 12;
    };
    auto layoutOf = [&](const QString& name, QStringList fields, const QString& group) {
      TReportLayout l;
      l.name = name;
      for (const QString& field : fields)
        if (rows->FieldIndex(field) >= 0) l.columns.push_back({field, {}, widthOf(field), true});
      if (rows->FieldIndex(group) >= 0) {
        l.groupField = group;
        // The first column also holds the group's branch.
        if (!l.columns.empty()) l.columns.front().width += TXNView->indentation();
      }
      return l;
    };
    TXNView->AddView(layoutOf("GroupOwner", {"FullName", "Datestamp", "DescriptionWithoutName", "Card Number", "Location"}, "FullName"));
    TXNView->AddView(layoutOf("GroupDate", {"Date", "Time", "Description", "Card Number", "Location"}, "Date"));
    TXNView->AddView(layoutOf("Ungrouped", {"Datestamp", "DescriptionWithoutName", "First Name", "Last Name", "Card Number", "Location"}, ""));
    TXNView->SetActiveView("Ungrouped");
  }
  TXNView->setItemDelegate(new TReportTextColourDelegate(
      [](int, const QString& text, bool selected) { return DeniedCellColour(text, selected); }, TXNView));
  layout->addWidget(TXNView, 1);
  pTXNFilter->setVisible(false);

  connect(cbQuickrange, &QComboBox::activated, this, [this](int i) { QuickRangeChanged(i, TodayDate()); });
  connect(cbDateRangeType, &QComboBox::activated, this, [this] { RangeTypeChanged(); });
  connect(sbRefilterTxns, &QPushButton::clicked, this, [this] { ApplyFilter(); });
  connect(sbRefreshTxnDisplay, &QPushButton::clicked, this, [this] { ShowPage(); });
  connect(cbAutoTxnRefresh, &QCheckBox::clicked, this, [this] { AutoTxnRefreshClick(); });
  auto toCustom = [this] {
    if (!settingRange_) cbQuickrange->setCurrentIndex(kQuickRangeCustom);
  };
  connect(edStartDate, &QDateEdit::dateChanged, this, toCustom);
  connect(edEndDate, &QDateEdit::dateChanged, this, toCustom);
  connect(edStartTime, &QLineEdit::textEdited, this, toCustom);
  connect(edEndTime, &QLineEdit::textEdited, this, toCustom);
  // "Today" is on the panel from the start, so the first switch to filtering
  // shows today's transactions.
  settingRange_ = true;
  const TDateRange today = *QuickRangeDates(0, TodayDate());
  edStartDate->setDate(QDateOfSerial(today.Start));
  edEndDate->setDate(QDateOfSerial(today.End));
  edStartTime->setText(kQuickRangeStartTime);
  edEndTime->setText(kQuickRangeEndTime);
  settingRange_ = false;
  RangeTypeChanged();
}

TTransactionsPage::~TTransactionsPage() { TXNView->SetRows(nullptr); }

void TTransactionsPage::RangeTypeChanged() {
  const bool between = cbDateRangeType->currentIndex() == rtBetween;
  Label69->setVisible(between);
  edEndDate->setVisible(between);
  edEndTime->setVisible(between);
}

void TTransactionsPage::QuickRangeChanged(int index, double today) {
  cbQuickrange->setCurrentIndex(index);
  cbDateRangeType->setCurrentIndex(rtBetween);
  RangeTypeChanged();
  settingRange_ = true;
  edStartTime->setText(kQuickRangeStartTime);
  edEndTime->setText(kQuickRangeEndTime);
  if (const std::optional<TDateRange> r = QuickRangeDates(index, today)) {
    edStartDate->setDate(QDateOfSerial(r->Start));
    edEndDate->setDate(QDateOfSerial(r->End));
  }
  settingRange_ = false;
  ApplyFilter();
}

bool TTransactionsPage::ApplyFilter() {
  double start = 0, end = 0;
  try {
    start = FilterDateTime(SerialOfQDate(edStartDate->date()), edStartTime->text().toStdString());
    end = FilterDateTime(SerialOfQDate(edEndDate->date()), edEndTime->text().toStdString());
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
    return false;
  }
  const int64_t count = services_.SetTransactionFilter(BuildTxnWhere(filtering_, cbDateRangeType->currentIndex()), start, end);
  TXNView->Rebuild();
  Txncount->setText(QString::fromStdString(TxnCountText(count)));
  QPalette p = Txncount->palette();
  const bool alarming = TxnCountAlarming(count);
  p.setColor(QPalette::Window, alarming ? QColor(0x80, 0, 0) : QColor(Qt::white));
  p.setColor(QPalette::WindowText, alarming ? QColor(Qt::white) : QColor(Qt::black));
  Txncount->setPalette(p);
  return true;
}

void TTransactionsPage::ShowPage() {
  if (filtering_) {
    // The panel's range read afresh; a time that does not exist keeps the
    // list as it was.
    if (!ApplyFilter()) return;
  } else {
    // All transactions again; the count belongs to the filter and stays.
    services_.SetTransactionFilter("", 0, 0);
    TXNView->Rebuild();
  }
  // The newest transaction is the last row, and the one the operator sees.
  if (rows_ && rows_->RowCount() > 0) TXNView->SetCurrentRow(rows_->RowCount() - 1);
}

void TTransactionsPage::SetAutoTxnDownload(bool on) {
  sbRefreshTxnDisplay->setVisible(on);
  cbAutoTxnRefresh->setVisible(on);
}

void TTransactionsPage::AutoTxnRefreshClick() {
  const bool on = cbAutoTxnRefresh->isChecked();
  services_.AutoTxnRefreshChanged(on);
  sbRefreshTxnDisplay->setEnabled(!on);
}

void TTransactionsPage::SetFiltering(bool on) {
  if (on == filtering_) return;
  filtering_ = on;
  pTXNFilter->setVisible(on);
  if (on) {
    ApplyFilter();
  } else {
    services_.SetTransactionFilter("", 0, 0);
    TXNView->Rebuild();
  }
}

