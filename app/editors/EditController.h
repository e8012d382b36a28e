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


class QCheckBox;
class TCheckBoxLink;
class TFieldLink;

// The controller editor over the current Controllers row. It puts the row
// into edit state itself and posts or cancels it; on OK it keeps the
// pending-update model (flags of the controller, bits in every holder's and
// access parameter's mask) and a single time-sync master.
class TFEditController : public QDialog {
  Q_OBJECT
 public:
  TFEditController(TDataSet* controllers, TDataSet* holders, TDataSet* accessP, QWidget* parent = nullptr);
  ~TFEditController() override;

  QCheckBox* dbcbActive;
  QCheckBox* dbcbTimeSyncMaster;
  QButtonGroup* dbrgNumberOfDoors;
  QLineEdit* dbeReaderADescription;
  QLineEdit* dbeDoorAStrikeTime;
  QLineEdit* dbeDoorALeftOpen;
  std::vector<QWidget*> DoorBControls;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  void dbrgNumberOfDoorsChange();
  // True when the dialog may close (the row posted or cancelled).
  bool OKButtonClick();
  void CancelButtonClick();
  // Flags of the current row and the controller's bit in every mask.
  void SetControllerPending(bool set);

 private:
  TDataSet* controllers_;
  TDataSet* holders_;
  TDataSet* accessP_;
  TDataSource source_;
  std::vector<std::unique_ptr<TFieldLink>> links_;
  struct TCheckedEdit {
    QLineEdit* edit;
    std::string column;
    std::string caption;  // the field as its refusal names it
  };
  std::vector<TCheckedEdit> edits_;
  bool wasActive_ = false;
  bool wasTimeMaster_ = false;
};
