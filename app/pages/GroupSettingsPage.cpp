/*
 * Builds a grid of check boxes and name edits, one row per number with the group on the left and
 * the UDF on the right, and keeps it in step with the settings store. A user's change goes out at
 * once, one setting per signal, through handlers tied to the pair of controls it came from.
 * ShowPage brings the stored values in and keeps loading_ raised meanwhile, so that the toggles it
 * causes are not written back. The two name lists are made from the controls, not from the store.
 */
#include "app/pages/GroupSettingsPage.h"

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
// Group settings

TGroupSettingsPage::TGroupSettingsPage(TSettingsAccess& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
  RegisterApplicationTexts();
  auto* layout = new QGridLayout(this);
  // One loop fills the group and the UDF arrays alike, so kGroupCount and kUDFCount have to be
  // equal.
  for (int n = 0; n < kGroupCount; ++n) {
    UseGroup[n] = new QCheckBox(QString("Use Group %1, named as").arg(n + 1));
    GroupName[n] = new QLineEdit;
    UseUDF[n] = new QCheckBox(QString("Use UDF %1, named as").arg(n + 1));
    UDFName[n] = new QLineEdit;
    layout->addWidget(UseGroup[n], n, 0);
    layout->addWidget(GroupName[n], n, 1);
    layout->addWidget(UseUDF[n], n, 2);
    layout->addWidget(UDFName[n], n, 3);
    // Ties one check box and its edit to their two settings. The handlers keep their own copies of
    // the setting names, since the strings passed in are gone once the constructor has moved on.
    auto bind = [this, n](QCheckBox* use, QLineEdit* name, const std::string& useSetting, const std::string& nameSetting) {
      connect(use, &QCheckBox::toggled, this, [this, name, useSetting](bool on) {
        name->setEnabled(on);
        // The edit follows the box during loading too; the write and the move of the focus are for
        // the user's own clicks.
        if (loading_) return;
        settings_.WriteSetting(useSetting, TVariant::Boolean(on));
        // A group or field just taken into use wants its name next.
        if (on && isVisible()) name->setFocus();
      });
      // textEdited is sent for typing but not for setText, so this handler needs no loading_ test.
      // Each keystroke writes the whole name.
      connect(name, &QLineEdit::textEdited, this, [this, nameSetting](const QString& t) {
        settings_.WriteSetting(nameSetting, TVariant::String(ToEngineText(t)));
      });
    };
    bind(UseGroup[n], GroupName[n], UseGroupName(n + 1), GroupDescriptionName(n + 1));
    bind(UseUDF[n], UDFName[n], UseUDFName(n + 1), UDFDescriptionName(n + 1));
  }
  layout->setRowStretch(kGroupCount, 1);
  // loading_ starts out true and is first cleared in here, after the handlers are connected.
  ShowPage();
}

void TGroupSettingsPage::ShowPage() {
  loading_ = true;
  for (int n = 0; n < kGroupCount; ++n) {
    UseGroup[n]->setChecked(settings_.ReadSetting(UseGroupName(n + 1), TVariant::Boolean(false)).AsBoolean());
    UseUDF[n]->setChecked(settings_.ReadSetting(UseUDFName(n + 1), TVariant::Boolean(false)).AsBoolean());
    GroupName[n]->setText(FromEngineText(settings_.ReadSetting(GroupDescriptionName(n + 1), TVariant::String("")).AsString()));
    UDFName[n]->setText(FromEngineText(settings_.ReadSetting(UDFDescriptionName(n + 1), TVariant::String("")).AsString()));
    // Set here as well as in the toggled handler: a box whose state does not change sends no
    // signal, and a new edit starts enabled.
    GroupName[n]->setEnabled(UseGroup[n]->isChecked());
    UDFName[n]->setEnabled(UseUDF[n]->isChecked());
  }
  loading_ = false;
}

// A name stays in its edit while the box is unchecked, which is why the flags go to GroupNameList
// along with the names.
std::array<std::string, kGroupCount> TGroupSettingsPage::GroupNames() const {
  std::array<bool, kGroupCount> use;
  std::array<std::string, kGroupCount> names;
  for (int n = 0; n < kGroupCount; ++n) {
    use[n] = UseGroup[n]->isChecked();
    names[n] = ToEngineText(GroupName[n]->text());
  }
  return GroupNameList(use, names, LangText("sUnused"));
}

std::array<std::string, kUDFCount> TGroupSettingsPage::UDFNames() const {
  std::array<bool, kUDFCount> use;
  std::array<std::string, kUDFCount> names;
  for (int n = 0; n < kUDFCount; ++n) {
    use[n] = UseUDF[n]->isChecked();
    names[n] = ToEngineText(UDFName[n]->text());
  }
  return GroupNameList(use, names, LangText("sUnused"));
}

