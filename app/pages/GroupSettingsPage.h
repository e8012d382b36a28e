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


// Group and user-defined field settings.
class TGroupSettingsPage : public QWidget {
  Q_OBJECT
 public:
  TGroupSettingsPage(TSettingsAccess& settings, QWidget* parent = nullptr);
  std::array<QCheckBox*, kGroupCount> UseGroup;
  std::array<QLineEdit*, kGroupCount> GroupName;
  std::array<QCheckBox*, kUDFCount> UseUDF;
  std::array<QLineEdit*, kUDFCount> UDFName;
  // The name lists the holder windows show ("sUnused" for one not in use).
  std::array<std::string, kGroupCount> GroupNames() const;
  std::array<std::string, kUDFCount> UDFNames() const;
  // Loads the controls from the settings without writing anything back.
  void ShowPage();

 private:
  TSettingsAccess& settings_;
  bool loading_ = true;
};
