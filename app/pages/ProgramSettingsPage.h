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
  TProgramSettingsPage(TSettingsAccess& settings, TProgramSettingsPageServices& services,
                       QWidget* parent = nullptr);
  QLineEdit* edCompanyName;
  QCheckBox* cbAutoTxnDownload;
  QSpinBox* seTxnDownloadRate;
  // Shows the stored settings again (after a restore); writes nothing.
  void LoadSettings();

 private:
  TSettingsAccess& settings_;
  TProgramSettingsPageServices& services_;
};
