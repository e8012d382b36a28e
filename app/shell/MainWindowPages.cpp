// The main window's pages bound to the site tables, put in place of the
// placeholders once the data module has opened the tables.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QKeySequence>
#include <QAbstractItemView>
#include <QActionGroup>
#include <QPushButton>
#include <QFormLayout>
#include <QDateEdit>
#include <QTime>
#include <QToolButton>
#include <cmath>
#include <QCheckBox>
#include <QFileDialog>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/shell/DebugLog.h"
#include "app/widgets/GridKeys.h"
#include "app/pages/HoldersPage.h"
#include "app/editors/AddEditHolder.h"
#include "platform/gui/NavigationBar.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Progress.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/gui/EngineText.h"
#include "platform/Language.h"

namespace {

// Hides what the placeholder page shows and adds the page in its place.
void Replace(QWidget* host, QWidget* page, QWidget* oldView = nullptr) {
  if (auto* label = host->findChild<QLabel*>(host->objectName() + "Placeholder")) label->hide();
  if (oldView) oldView->hide();
  static_cast<QVBoxLayout*>(host->layout())->addWidget(page, 10);
}

THolderSettings ReadHolderSettings(TZRKToolbox& store) {
  THolderSettings settings;
  for (int n = 1; n <= kGroupCount; ++n) {
    settings.UseGroup[n - 1] = store.ReadValue(UseGroupName(n), TVariant::Boolean(false)).AsBoolean();
    settings.UseUDF[n - 1] = store.ReadValue(UseUDFName(n), TVariant::Boolean(false)).AsBoolean();
    settings.GroupDescription[n - 1] = store.ReadValue(GroupDescriptionName(n), TVariant::String("")).AsString();
    settings.UDFDescription[n - 1] = store.ReadValue(UDFDescriptionName(n), TVariant::String("")).AsString();
  }
  settings.LastView = static_cast<int>(store.ReadValue(kLastView, TVariant::Integer(0)).AsInteger());
  return settings;
}

}  // namespace

void TFMain::InstallPages(const TSitePageTables& t, TSitePageServices& site) {
  SiteServices_ = &site;
  const THolderSettings holderSettings = ReadHolderSettings(*Toolbox_);

  if (t.Holders && !HoldersPage) {
    HoldersPage = new THoldersPage(t.Holders, t.Groups, t.AccessP, holderSettings, *this, tsHolders);
    Replace(tsHolders, HoldersPage, HolderView);
    HolderView = HoldersPage->HolderView;
    AttachViewMenu(HolderView);
  }
  if (t.TxnRows && !TransactionsPage) {
    TransactionsPage = new TTransactionsPage(t.TxnRows, *this, tsTransactions);
    Replace(tsTransactions, TransactionsPage, TXNView);
    TXNView = TransactionsPage->TXNView;
    AttachViewMenu(TXNView);
    LoadTxnRefreshSettings();
  }
  if (t.Controllers && !ControllersPage) {
    ControllersPage = new TControllersPage(t.Controllers, t.Holders, t.AccessP, *this, tsControllers);
    Replace(tsControllers, ControllersPage);
  }
  if (t.AccessP && !AccessParametersPage) {
    AccessParametersPage = new TAccessParametersPage(t.AccessP, *this, tsAccessParameters);
    Replace(tsAccessParameters, AccessParametersPage);
    // The send button sits with the page's own buttons.
    AccessParametersPage->AddButton(sbSendAccessParameters);
  }
  if (t.Holidays && !HolidaysPage) {
    HolidaysPage = new THolidaysPage(t.Holidays, *this, tsHolidays);
    Replace(tsHolidays, HolidaysPage);
    // One send button on the page: the page's, which the indicators enable.
    sbSendHolidays->hide();
    sbSendHolidays = HolidaysPage->sbSendHolidays;
  }
  if (t.Users && !UsersPage) {
    UsersPage = new TUsersPage(t.Users, tsUsers);
    Replace(tsUsers, UsersPage);
  }
  if (!ProgramSettingsPage) {
    ProgramSettingsPage = new TProgramSettingsPage(*this, *this, tsProgramSettings);
    Replace(tsProgramSettings, ProgramSettingsPage);
    // The page's own box edits the company name: the window's label of it
    // would show the name a second time.
    if (auto* form = tsProgramSettings->findChild<QFormLayout*>()) form->setRowVisible(edCompanyName, false);
  }
  if (!GroupSettingsPage) {
    GroupSettingsPage = new TGroupSettingsPage(*this, tsGroups);
    Replace(tsGroups, GroupSettingsPage);
    // Leaving the group settings page brings its names and choices to the
    // holders page and the group lists.
    connect(PageControl1, &QStackedWidget::currentChanged, this, [this, previous = PageControl1->currentWidget()]() mutable {
      QWidget* now = PageControl1->currentWidget();
      if (previous == tsGroups && now != tsGroups) GroupSettingsLeft();
      previous = now;
    });
  }
  if (!GroupListsPage && t.Groups[0]) {
    GroupListsPage = new TGroupListsPage(t.Groups, *this, tsGroupLists);
    GroupListsPage->ShowPage(holderSettings.UseGroup,
                             GroupNameList(holderSettings.UseGroup, holderSettings.GroupDescription, "Unused"));
    Replace(tsGroupLists, GroupListsPage);
  }
  if (!DateTimePage) {
    DateTimePage = new TDateTimePage(*this, *this, tsDateTime);
    Replace(tsDateTime, DateTimePage);
    // The page's own button sends; the placeholder's is not needed.
    sbSendDateTime->hide();
    Comms_->DateTimeSource = [this] { return DateTimeToSend(); };
  }
  if (!MaintenancePage) {
    MaintenancePage = new TMaintenancePage(*this, tsMaintenance);
    LoadMaintenanceSettings();
    Replace(tsMaintenance, MaintenancePage);
  }
  for (QAbstractItemView* grid : findChildren<QAbstractItemView*>()) UseTabToLeaveGrid(grid);
  LoadViewLayouts();
  ReserveBarMnemonics();
}

void TFMain::ReserveBarMnemonics() {
  QSet<QChar> letters;
  for (QAbstractButton* b : centralWidget()->findChildren<QAbstractButton*>()) {
    if (Bar->isAncestorOf(b)) continue;
    const QKeySequence key = QKeySequence::mnemonic(b->text());
    if (!key.isEmpty()) letters.insert(QChar(static_cast<int>(key[0].key())).toUpper());
  }
  Bar->SetReservedMnemonics(letters);
}

// ---------------------------------------------------------------------------
// What the pages call

TVariant TFMain::ReadSetting(const std::string& name, const TVariant& defaultValue) {
  return Toolbox_->ReadValue(name, defaultValue);
}

void TFMain::WriteSetting(const std::string& name, const TVariant& value) { Toolbox_->WriteValue(name, value); }

TControllerMask TFMain::ActiveControllerMask() { return static_cast<TControllerMask>(GetActiveControllerMask()); }

void TFMain::PendingRowsChanged() { UpdateUploadIndicators(); }

void TFMain::StoreLastView(int group) { Toolbox_->WriteValue(kLastView, TVariant::Integer(group)); }

bool TFMain::HasAccessLevel(int level) { return CheckAccess(level, true); }

TDataModule::TDoorButtons TFMain::CurrentDoorButtons() { return SiteServices_->CurrentDoorButtons(); }

void TFMain::MarkHolidaysRequired() {
  SiteServices_->MarkHolidaysRequired();
  UpdateUploadIndicators();
}

void TFMain::SendHolidays() { RunCommsOp(opUploadHolidays, true); }

void TFMain::SendDateTime(double) {
  try {
    SiteServices_->MarkDateTimeRequired();
  } catch (const std::exception& e) {
    ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
    return;
  }
  RunCommsOp(opUploadDateTime, true);
  UpdateUploadIndicators();
}

void TFMain::ShowGroupSettings() { GoToPage(fdAdministration, 3, true, tsGroups); }

// The running window follows the program settings page: the automatic
// download starts or stops at once, a new rate counts from the next period,
// the band shows the new company name.
void TFMain::AutoTxnDownloadChanged(bool on) { SetAutoTxnDownload(on); }

void TFMain::TxnDownloadRateChanged(int rate) { TxnDownloadRate_ = rate; }

void TFMain::CompanyNameChanged(const QString& name) {
  CompanyName_ = name;
  edCompanyName->setText(name);
}

int64_t TFMain::SetTransactionFilter(const std::string& where, double startDate, double endDate) {
  return SiteServices_->SetTransactionFilter(where, startDate, endDate);
}

void TFMain::AutoTxnRefreshChanged(bool on) { Toolbox_->WriteValue(kAutoTxnRefresh, TVariant::Boolean(on)); }

bool TFMain::StepRowsSorted(int64_t done, int64_t total) {
  const QString text = QString("Sorting: %1 of %2 rows")
                           .arg(QLocale().toString(qlonglong(done)), QLocale().toString(qlonglong(total)));
  const bool goOn = StepProcessing(FProcessing, this, done, total, text);
  // Over (the window is hidden then): the next run that cannot be stopped
  // finds the window as such a run wants it.
  if (!goOn || done >= total) FProcessing->SetCancellable(false);
  return goOn;
}

void TFMain::TruncateTransactions(int days) {
  SiteServices_->TruncateTransactions(days);
  tsTransactionsShow();
}

void TFMain::StoreMaintenanceSetting(const std::string& name, const std::string& value) {
  Toolbox_->WriteValue(name, name == kTruncDays ? TVariant::Integer(std::stoi(value)) : TVariant::String(value));
}

void TFMain::StoreMaintenanceFlag(const std::string& name, bool value) {
  Toolbox_->WriteValue(name, TVariant::Boolean(value));
}

// Backup, restore, repair and optimisation each close the tables and open
// them again: the pages show what the tables hold afterwards.
bool TFMain::BackupDatabase(const std::string& path, std::string& error) {
  const bool done = SiteServices_->BackupDatabase(path, error);
  TablesReopened();
  return done;
}

bool TFMain::RestoreDatabase(const std::string& path, std::string& error) {
  const bool done = SiteServices_->RestoreDatabase(path, error);
  // The site's settings came back with its tables.
  SettingsRestored();
  TablesReopened();
  MaintenancePage->RefreshRestoreTree();
  return done;
}

void TFMain::DownloadMemory(const std::string& prefix) {
  Comms_->MemoryImageFile = prefix;
  RunCommsOp(opDownloadMemory, true);
}

void TFMain::UploadMemoryImage(const std::string& path) {
  Comms_->MemoryImageFile = path;
  RunCommsOp(opUploadMemory, true);
}

std::vector<TMaintenanceResult> TFMain::RepairTables() {
  auto results = SiteServices_->RepairTables();
  TablesReopened();
  return results;
}

std::vector<TMaintenanceResult> TFMain::OptimizeTables() {
  auto results = SiteServices_->OptimizeTables();
  TablesReopened();
  return results;
}

void TFMain::LoadMaintenanceSettings() {
  if (!MaintenancePage) return;
  auto flag = [this](const char* name) { return Toolbox_->ReadValue(name, TVariant::Boolean(false)).AsBoolean(); };
  const std::string folder =
      Toolbox_->ReadValue(kDefaultBackupFolder, TVariant::String(AppPath() + kDefaultBackupFolderName)).AsString();
  MaintenancePage->LoadSettings(
      static_cast<int>(Toolbox_->ReadValue(kTruncDays, TVariant::Integer(kDefaultTruncDays)).AsInteger()),
      QString::fromStdString(folder), flag(kAutotruncate), flag(kAutoRepair), flag(kAutoOptimize));
}

void TFMain::SettingsRestored() {
  LoadSettings();
  LoadMaintenanceSettings();
  if (ProgramSettingsPage) ProgramSettingsPage->LoadSettings();
  if (GroupSettingsPage) GroupSettingsPage->ShowPage();
  // The group names reach the holders page and the group lists, and the
  // holders are grouped as the restored settings say.
  GroupSettingsLeft();
  if (HoldersPage) HoldersPage->ApplyGrouping();
}

void TFMain::SendAccessParameters() {
  if (!AccessParametersPage) return;
  if (!IsUploadableAccessParameter(AccessParametersPage->CurrentKey())) {
    ShowLangMessage("sNonUploadableAP", TMsgDlgType::mtInformation);
    return;
  }
  RunCommsOp(opUploadAccessParameters, true);
}

void TFMain::PagesAfterComms() {
  try {
    if (ControllersPage && ControllersPage->Controllers()->Active() &&
        ControllersPage->Controllers()->State() == dsBrowse)
      ControllersPage->Controllers()->Refresh();
    if (AccessParametersPage) AccessParametersPage->Refresh();
    if (HoldersPage) HoldersPage->Refresh();
  } catch (const std::exception& e) {
    // A table that cannot be read now keeps what its page showed.
    DebugLog(std::string("Pages not read after communications: ") + e.what());
  }
  UpdateUploadIndicators();
}

void TFMain::PopupGroupingMenu() {
  if (!HoldersPage) return;
  if (!HolderGroups) HolderGroups = new QMenu(this);
  HolderGroups->clear();
  auto* group = new QActionGroup(HolderGroups);
  const std::vector<TGroupingEntry> entries = HoldersPage->GroupingEntries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // A group's own name is shown as typed: an "&" in it is no mnemonic.
    QAction* a = HolderGroups->addAction(FromEngineText(entries[i].Caption).replace('&', "&&"));
    a->setCheckable(true);
    a->setChecked(entries[i].Group == HoldersPage->LastView());
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, i] {
      if (HoldersPage) HoldersPage->GroupingItemClick(i);
    });
  }
  // Three quarters across the navigation bar, 350 pixels below its top.
  const QPoint at = Bar->mapToGlobal(QPoint(Bar->width() * 3 / 4, 350));
  HolderGroups->popup(at);
}

namespace {

// The export's file: the save dialog in the program folder, ".CSV" added
// when the name has no extension.
QString ChooseExportFile(QWidget* owner, const QString& title, const QString& fileName) {
  QFileDialog dialog(owner, title, QString::fromStdString(AppPath()) + fileName,
                     "CSV Files(*.CSV);;All Files (*.*)");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("CSV");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

}  // namespace

void TFMain::ExportHolders() {
  // Nothing to export before the pages are in place.
  if (!SiteServices_) return;
  const QString file = AskExportFile ? AskExportFile("Export Holders to...", "Holders.CSV")
                                     : ChooseExportFile(this, "Export Holders to...", "Holders.CSV");
  if (file.isEmpty()) return;
  try {
    // The rows written show in the progress window, where Cancel stops.
    TProcessingRun run(FProcessing, this);
    SiteServices_->ExportHolders(file.toStdString(), windowTitle().toStdString(), CompanyName().toStdString());
  } catch (const std::exception& e) {
    ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
  }
}

void TFMain::ExportTransactions() {
  if (!SiteServices_) return;
  const QString file = AskExportFile ? AskExportFile("Export Transactions to...", "Transactions.CSV")
                                     : ChooseExportFile(this, "Export Transactions to...", "Transactions.CSV");
  if (file.isEmpty()) return;
  try {
    // The rows written show in the progress window, where Cancel stops.
    TProcessingRun run(FProcessing, this);
    SiteServices_->ExportTransactions(file.toStdString(), windowTitle().toStdString(), CompanyName().toStdString());
  } catch (const std::exception& e) {
    ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
  }
}

namespace {

TSendDate SendDateOf(const QDate& d) { return {d.year(), d.month(), d.day()}; }

// Days since 30 December 1899, as the program's clock gives them.
QDate QDateOfSerialDay(double serial) { return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(serial))); }

}  // namespace

TDateTimeToSend TFMain::DateTimeToSend() const {
  TDateTimeToSend d;
  const double now = NowDateTime();
  d.Today = SendDateOf(QDateOfSerialDay(now));
  const int seconds = static_cast<int>(std::llround((now - std::floor(now)) * 86400.0)) % 86400;
  const std::string clock = QTime(0, 0).addSecs(seconds).toString("hh:mm:ss").toStdString();
  if (!DateTimePage) {
    d.CurrentDate = d.Today;
    d.CurrentTime = clock;
    return d;
  }
  d.CurrentDate = SendDateOf(DateTimePage->dtpCurrentDate->date());
  d.CurrentTime = DateTimePage->edCurrentTime->text().toStdString();
  // With the computer as the source, a page whose clock has not been
  // filled in yet (never shown since the start) sends what it would show.
  if (DateTimePage->rgTimeDateSource->checkedId() == 0 && !DateTimePage->edCurrentTime->hasAcceptableInput()) {
    d.CurrentDate = d.Today;
    d.CurrentTime = clock;
  }
  d.SummerStart = SendDateOf(DateTimePage->dtpSummerStartDate->date());
  d.WinterStart = SendDateOf(DateTimePage->dtpWinterStartDate->date());
  d.ApplyDaylightSaving = DateTimePage->cbApplyDaylightSaving->isChecked();
  return d;
}

void TFMain::GroupSettingsLeft() {
  const THolderSettings holderSettings = ReadHolderSettings(*Toolbox_);
  if (HoldersPage) HoldersPage->LoadGroupNames(holderSettings);
  if (GroupListsPage)
    GroupListsPage->ShowPage(holderSettings.UseGroup,
                             GroupNameList(holderSettings.UseGroup, holderSettings.GroupDescription, "Unused"));
}

void TFMain::TablesReopened() {
  try {
    if (HoldersPage) HoldersPage->Refresh();
    if (HolidaysPage) HolidaysPage->LoadHolidayCalendar();
    if (UsersPage) UsersPage->UpdateTotal();
    tsTransactionsShow();
  } catch (const std::exception& e) {
    // Tables that did not open again were reported by the data module;
    // the pages stay empty until the next open.
    DebugLog(std::string("Pages not read again: ") + e.what());
  }
  UpdateUploadIndicators();
}

void TFMain::tsTransactionsShow() {
  if (!TransactionsPage) return;
  try {
    TransactionsPage->ShowPage();
  } catch (const std::exception& e) {
    // The transaction view could not be read now (the data module reports
    // tables that did not open); the page keeps what it showed.
    DebugLog(std::string("Transactions not read: ") + e.what());
  }
}

namespace {
constexpr const char* kViewNames[] = {"HolderView", "TXNView"};
}

// Only the views of installed pages: the placeholders' layouts are not the
// user's and must not replace what is stored.
void TFMain::LoadViewLayouts() {
  TReportView* views[] = {HoldersPage ? HolderView : nullptr, TransactionsPage ? TXNView : nullptr};
  for (int i = 0; i < 2; ++i) {
    if (!views[i]) continue;
    try {
      const std::string text = TDataModule::LoadViewLayout(kViewNames[i]);
      // A damaged stored layout leaves the view as it was made.
      if (!text.empty()) views[i]->LoadViews(QString::fromStdString(text));
    } catch (const std::exception&) {
    }
  }
}

void TFMain::SaveViewLayouts() {
  TReportView* views[] = {HoldersPage ? HolderView : nullptr, TransactionsPage ? TXNView : nullptr};
  for (int i = 0; i < 2; ++i) {
    if (!views[i]) continue;
    try {
      TDataModule::SaveViewLayout(kViewNames[i], views[i]->SaveViews().toStdString());
    } catch (const std::exception&) {
      // An unwritable settings store must not keep the program from closing.
    }
  }
}

void TFMain::BuildConfiguration() {
  if (!ControllersPage) return;
  TDataSet& controllers = *ControllersPage->Controllers();
  // The rows as stored now (an upload or a download may have changed
  // them), for the controller chosen in the grid.
  try {
    if (controllers.Active() && controllers.State() == dsBrowse) controllers.Refresh();
  } catch (const std::exception& e) {
    DebugLog(std::string("Controllers not read again: ") + e.what());
  }
  BuildConfigReport(controllers, ConfigRows);
  TField* device = controllers.Active() && !controllers.IsEmpty() ? controllers.FindField(kColDeviceID) : nullptr;
  ConfigController_ = device && !device->IsNull() ? static_cast<int>(device->AsInteger()) : -1;
  ConfigView->Rebuild();
  // Printed as shown: every group open, so its values are on the paper.
  ConfigView->FullExpand();
}

void TFMain::PrintConfiguration() {
  BuildConfiguration();
  PrintView(*ConfigView);
}
