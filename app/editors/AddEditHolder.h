#pragma once
// The holder editor (a three-page wizard) and the clone-master question.
#include <QDialog>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "app/pages/PageRules.h"
#include "platform/DataSet.h"
#include "platform/gui/ReportRows.h"
#include "app/pages/HoldersPage.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class TReportView;
class TFAddEditHolder;

// The three-page holder wizard over the current Holders row, which the
// caller has put into insert or edit state. OK writes the edits to the row
// only when every one of them fits its column.
class TFAddEditHolder : public QDialog {
  Q_OBJECT
 public:
  TFAddEditHolder(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups, const THolderSettings& settings,
                  TControllerMask activeMask, QWidget* parent = nullptr);

  QStackedWidget* PageControl;
  QLineEdit* edFirstName;
  QLineEdit* edLastName;
  QLineEdit* edContactNumber;
  QCheckBox* DBCheckBox1;  // "Active"
  std::array<QLabel*, kUDFCount> UDFLabel;
  std::array<QLineEdit*, kUDFCount> UDFData;
  std::array<QLabel*, kGroupCount> GroupLabel;
  std::array<QComboBox*, kGroupCount> GroupData;  // item 0: no item
  QLineEdit* dbeCardNumber;
  QCheckBox* dbcbApplyAPB;
  std::array<QComboBox*, 2 * kControllerCount> AccessParameter;  // 0A, 0B, 1A, ...
  QPushButton* PrevButton;
  QPushButton* NextButton;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  void PageControlChange();
  // Next: refused with "sPleaseCompleteNames" unless both names are filled.
  bool NextButtonClick();
  void PrevButtonClick();
  // Clears group n (1 to 5).
  void GroupClear(int n);
  // Writes the row; false (message shown, dialog stays) when an edit does
  // not fit.
  bool OKButtonClick();

 private:
  TDataSet* holders_;
  std::array<std::vector<int>, kGroupCount> groupKeys_;
  TControllerMask activeMask_;
};

// The clone dialog: which parts of the clone master go to the selected
// holders; every box unchecked when shown.
class TFHolderCloneControl : public QDialog {
  Q_OBJECT
 public:
  TFHolderCloneControl(const std::string& masterName, QWidget* parent = nullptr);
  QLabel* lCloneMaster;
  QCheckBox* cbUDF;
  QCheckBox* cbGroups;
  QCheckBox* cbAccessParameters;
  QCheckBox* cbAPB;
  QPushButton* OKButton;
  QPushButton* CancelButton;
  TCloneChoice Choice() const;
};
