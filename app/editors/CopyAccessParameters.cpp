/*
 * Lists the access parameters that can receive the current one's schedule and, on OK, copies that
 * schedule to each selected row. The constructor and the copy both move the cursor of the same
 * dataset, so the source is remembered by key and found again with Locate. Each destination is
 * edited and posted separately, and its controllers column is set to the active mask.
 */
#include "app/editors/CopyAccessParameters.h"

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
// Access-parameter copy

TFCopyAccessParameters::TFCopyAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent)
    : QDialog(parent), accessP_(accessP), activeMask_(activeMask) {
  RegisterApplicationTexts();
  setWindowTitle("Copy Access Parameter Definition");
  // Key and description are taken now, while the cursor is still on the source row; the scan below
  // moves it away.
  sourceKey_ = static_cast<int>(accessP->FieldByName(kColKey)->AsInteger());
  const std::string sourceDescription = accessP->FieldByName(kColDescription)->AsString();
  auto* layout = new QVBoxLayout(this);
  auto* band = new QLabel(
      "<b>Copy Access Parameter Definition</b><br>Copy the selected Access Parameter time definitions to one or "
      "more of the Access Parameters listed below.");
  band->setWordWrap(true);
  layout->addWidget(band);
  lPrompt = new QLabel(FromEngineText(LangText("sAccessParameterCopyPrompt", {std::to_string(sourceKey_), sourceDescription})));
  lPrompt->setWordWrap(true);
  layout->addWidget(lPrompt);
  dbgDestinationAPs = new QListWidget;
  dbgDestinationAPs->setSelectionMode(QAbstractItemView::MultiSelection);
  // The scan walks the shared dataset, so the position is kept in a bookmark and the attached
  // controls are disabled, which stops them from following every step. EnableControls must balance
  // DisableControls.
  const TBookmarkData mark = accessP->Bookmark();
  accessP->DisableControls();
  for (accessP->First(); !accessP->Eof(); accessP->Next()) {
    const int key = static_cast<int>(accessP->FieldByName(kColKey)->AsInteger());
    if (!IsCopyDestination(key, sourceKey_)) continue;
    // keys_ grows in step with the list, so list row n stands for keys_[n]. With source 3 and rows
    // in key order, the list runs 1, 2, 4 and so on, and row 2 means key 4. Sorting or filtering
    // the widget alone would break this match.
    keys_.push_back(key);
    dbgDestinationAPs->addItem(QString("%1    %2").arg(key).arg(FromEngineText(accessP->FieldByName(kColDescription)->AsString())));
  }
  if (!mark.empty()) accessP->GotoBookmark(mark);
  accessP->EnableControls();
  layout->addWidget(dbgDestinationAPs, 1);
  AddOkCancelRow(layout, OKButton, CancelButton);
  // The dialog closes with mrOk whatever the copy did, including when nothing was selected.
  connect(OKButton, &QPushButton::clicked, this, [this] {
    OKButtonClick();
    done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

// Does nothing if the source row can no longer be found.
void TFCopyAccessParameters::OKButtonClick() {
  if (!accessP_->Locate(kColKey, TVariant::Integer(sourceKey_), 0)) return;
  // The 72 schedule values of the source, read before any row moves.
  std::vector<std::pair<std::string, TVariant>> schedule;
  // Values are stored beside their column names, so the write loop needs no day or zone
  // arithmetic. Columns count zones and breaks from 1, but days from 0.
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 1; z <= kTimeZones; ++z) {
      const std::string name = TimeZoneActiveColumnName(d, z);
      schedule.push_back({name, TVariant::Boolean(accessP_->FieldByName(name)->AsBoolean())});
    }
    for (int b = 1; b <= kBreakTimes; ++b) {
      const std::string name = BreakTimeColumnName(d, b);
      TField* f = accessP_->FieldByName(name);
      // A null break is kept as null, so the destination is cleared instead of receiving a time of
      // zero.
      schedule.push_back({name, f->IsNull() ? TVariant::Null() : TVariant::Date(f->AsDateTime())});
    }
  }
  for (QListWidgetItem* item : dbgDestinationAPs->selectedItems()) {
    const int key = keys_.at(dbgDestinationAPs->row(item));
    // A destination that is no longer in the table is skipped and the others are still copied.
    if (!accessP_->Locate(kColKey, TVariant::Integer(key), 0)) continue;
    accessP_->Edit();
    for (const auto& [name, value] : schedule) {
      TField* f = accessP_->FieldByName(name);
      if (value.IsEmptyOrNull())
        f->Clear();
      else if (f->DataType() == ftBoolean)
        f->SetAsBoolean(value.AsBoolean());
      else
        f->SetAsDateTime(value.AsDouble());
    }
    accessP_->FieldByName(kColControllers)->SetAsInteger(activeMask_);
    accessP_->Post();
  }
  // Puts the cursor back on the source row, since the loop leaves it on the last destination.
  accessP_->Locate(kColKey, TVariant::Integer(sourceKey_), 0);
}

