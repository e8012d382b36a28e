#pragma once
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/DataModule.h"
#include "app/pages/PageRules.h"
#include "platform/DataSet.h"
#include "app/pages/PageCommon.h"


// The access-parameter editor: the weekly schedule of the current AccessP
// row as eight rows (Monday first, holidays last) of five "Active" flags and
// four break times.
class TFEditAccessParameters : public QDialog {
  Q_OBJECT
 public:
  TFEditAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent = nullptr);
  // [day][zone] and [day][break], days as stored (0 Sunday ... 7 holidays).
  std::array<std::array<QLineEdit*, kTimeZones>, kScheduleDays> Active;
  std::array<std::array<QLineEdit*, kBreakTimes>, kScheduleDays> Breaks;
  QLineEdit* dbeDescription;
  QPushButton* OKButton;
  QPushButton* CancelButton;
  // Checks and writes; false keeps the dialog open (the message was shown
  // and the focus put on the faulty edit).
  bool OKButtonClick();
  // The edit that has the focus after a refused OK.
  QLineEdit* FocusedAfterRefusal() const { return refusedAt_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TDataSet* accessP_;
  TControllerMask activeMask_;
  QLineEdit* refusedAt_ = nullptr;
};
