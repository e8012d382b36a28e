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


class QListWidget;
class QSpinBox;


// Program settings: each control writes its setting at once.
class TProgramSettingsPage : public QWidget {
  Q_OBJECT
 public:
  TProgramSettingsPage(TSettingsAccess settings, QWidget* parent = nullptr);
  QLineEdit* edCompanyName;
  QCheckBox* cbAutoTxnDownload;
  QSpinBox* seTxnDownloadRate;
  // After the setting is written: the running window follows.
  std::function<void(bool)> OnAutoTxnDownload;
  std::function<void(int)> OnTxnDownloadRate;
  std::function<void(const QString&)> OnCompanyName;
  // Shows the stored settings again (after a restore); writes nothing.
  void LoadSettings();

 private:
  TSettingsAccess settings_;
};
