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


// Copies the schedule of the current access parameter to others chosen in
// a list (1 to 8, never the source).
class TFCopyAccessParameters : public QDialog {
  Q_OBJECT
 public:
  TFCopyAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent = nullptr);
  QLabel* lPrompt;
  QListWidget* dbgDestinationAPs;
  QPushButton* OKButton;
  QPushButton* CancelButton;
  // The keys the list offers, in order.
  std::vector<int> OfferedKeys() const { return keys_; }
  void OKButtonClick();

 private:
  TDataSet* accessP_;
  TControllerMask activeMask_;
  int sourceKey_ = 0;
  std::vector<int> keys_;
};
