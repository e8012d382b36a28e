#pragma once
#include <QComboBox>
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
// An access-parameter box: shows the parameter's number, and lists the
// descriptions while it is dropped down.
class TAccessParameterBox : public QComboBox {
 public:
  // descriptions[k]: the description of access parameter k (may be empty).
  explicit TAccessParameterBox(std::vector<QString> descriptions, QWidget* parent = nullptr);
  void showPopup() override;
  void hidePopup() override;

 private:
  void ShowNumbers();
  std::vector<QString> descriptions_;
};

// The descriptions of the access parameters 0 to 9, read from AccessP (empty
// texts where the table is not given).
std::vector<QString> AccessParameterDescriptions(TDataSet* accessP);
// The card numbers of the holders, read before the editor puts a row into
// insert or edit state (the table cannot be walked while a row is edited).
std::vector<THolderCard> ReadHolderCards(TDataSet* holders);

class TFAddEditHolder : public QDialog {
  Q_OBJECT
 public:
  // otherCards: every holder's card, for the check that no other active
  // holder has the card typed; accessPDescriptions: what the access-parameter
  // boxes list when dropped down.
  TFAddEditHolder(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups, const THolderSettings& settings,
                  TControllerMask activeMask, std::vector<THolderCard> otherCards = {},
                  std::vector<QString> accessPDescriptions = {}, QWidget* parent = nullptr);

  QStackedWidget* PageControl;
  QLineEdit* edFirstName;
  QLineEdit* edLastName;
  QLineEdit* edContactNumber;
  QCheckBox* DBCheckBox1;  // "Active"
  std::array<QLabel*, kUDFCount> UDFLabel;
  std::array<QLineEdit*, kUDFCount> UDFData;
  std::array<QLabel*, kGroupCount> GroupLabel;
  std::array<QComboBox*, kGroupCount> GroupData;  // item 0: no item
  std::array<QPushButton*, kGroupCount> GroupClearButton;
  QLineEdit* dbeCardNumber;
  QCheckBox* dbcbApplyAPB;
  std::array<TAccessParameterBox*, 2 * kControllerCount> AccessParameter;  // 0A, 0B, 1A, ...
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
  // The page's first control that takes the focus, and the button that
  // Enter presses there.
  void FocusPage();
  TDataSet* holders_;
  std::array<std::vector<int>, kGroupCount> groupKeys_;
  TControllerMask activeMask_;
  std::vector<THolderCard> otherCards_;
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
