/*
 * Builds a settings form of three controls and keeps it in step with the settings store. The
 * constructor creates the controls, fills them through LoadSettings and only then connects their
 * signals. After that, each edit goes straight to the store and then to the services object, so
 * there is no OK step and no cancel. The page holds both objects by reference, so they must
 * outlive it.
 */
#include "app/pages/ProgramSettingsPage.h"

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
// Program settings

TProgramSettingsPage::TProgramSettingsPage(TSettingsAccess& settings, TProgramSettingsPageServices& services,
                                           QWidget* parent)
    : QWidget(parent), settings_(settings), services_(services) {
  auto* layout = new QGridLayout(this);
  edCompanyName = new QLineEdit;
  edCompanyName->setObjectName("edCompanyName");
  cbAutoTxnDownload = new QCheckBox("Enabled automatic transaction downloads");
  cbAutoTxnDownload->setObjectName("cbAutoTxnDownload");
  seTxnDownloadRate = new QSpinBox;
  seTxnDownloadRate->setObjectName("seTxnDownloadRate");
  // Below one minute a download would start every second.
  seTxnDownloadRate->setRange(StoredDownloadRate(INT_MIN), StoredDownloadRate(INT_MAX));
  // Needs the three controls to exist and the spin box range to be set: under the default range of
  // 0 to 99, a stored 240 would be cut to 99.
  LoadSettings();
  layout->addWidget(new QLabel("Company name"), 0, 0);
  layout->addWidget(edCompanyName, 0, 1);
  layout->addWidget(cbAutoTxnDownload, 1, 0, 1, 2);
  layout->addWidget(new QLabel("Download every (minutes)"), 2, 0);
  layout->addWidget(seTxnDownloadRate, 2, 1, Qt::AlignLeft);  // as wide as its number, not the page
  layout->setRowStretch(3, 1);
  // textEdited fires for typing but not for setText, and it does so on every keystroke, so partly
  // typed names are stored and announced too.
  connect(edCompanyName, &QLineEdit::textEdited, this, [this](const QString& t) {
    settings_.WriteSetting(kCompanyName, TVariant::String(t.toStdString()));
    services_.CompanyNameChanged(t);
  });
  connect(cbAutoTxnDownload, &QCheckBox::toggled, this, [this](bool on) {
    settings_.WriteSetting(kAutoTxnDownload, TVariant::Boolean(on));
    services_.AutoTxnDownloadChanged(on);
  });
  // With keyboard tracking on, as it is by default, typing 120 into an empty box stores and
  // announces 1, 12 and then 120.
  connect(seTxnDownloadRate, &QSpinBox::valueChanged, this, [this](int v) {
    settings_.WriteSetting(kTxnDownloadRate, TVariant::Integer(StoredDownloadRate(v)));
    services_.TxnDownloadRateChanged(StoredDownloadRate(v));
  });
}

// A setting missing from the store shows its default here, and that default is not saved until the
// operator changes the control.
void TProgramSettingsPage::LoadSettings() {
  // Showing what is stored must not write it back.
  const QSignalBlocker a(edCompanyName), b(cbAutoTxnDownload), c(seTxnDownloadRate);
  // The settings store holds the company name as UTF-8, as the main window
  // and the exports read it.
  edCompanyName->setText(
      QString::fromStdString(settings_.ReadSetting(kCompanyName, TVariant::String(kDefaultCompanyName)).AsString()));
  cbAutoTxnDownload->setChecked(settings_.ReadSetting(kAutoTxnDownload, TVariant::Boolean(false)).AsBoolean());
  // The stored number passes through the same limit as a typed one, so a stored 0 shows as 1 while
  // the store keeps its 0 until the next edit.
  seTxnDownloadRate->setValue(
      StoredDownloadRate(static_cast<int>(settings_.ReadSetting(kTxnDownloadRate, TVariant::Integer(240)).AsInteger())));
}
