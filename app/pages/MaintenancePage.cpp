/*
 * Builds the page for deleting old transactions and for backing up, restoring, repairing and
 * optimizing the database, and passes the work to the services object. The transaction age is
 * shown twice, as days and as a date; an edit to either ends in ApplyTruncDays, which brings both
 * into line and stores the age if it differs from the last stored one. The default folder box is
 * the shared starting point for backups, memory downloads and the restore tree. Choosing a tree
 * entry sets the details and the restore button, and RestoreNow works from that same entry. The
 * handlers take the current time as an argument, read at the moment of the click.
 */
#include "app/pages/MaintenancePage.h"
#include "app/editors/InputQuery.h"

#include <QIntValidator>
#include <filesystem>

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
#include "app/pages/ConfigReport.h"

// ---------------------------------------------------------------------------
// Maintenance page

TMaintenancePage::TMaintenancePage(TMaintenancePageServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
  RegisterApplicationTexts();
  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel("Delete Transactions older than"), 0, 0);
  // This default is only displayed. Until LoadSettings runs, storedDays_ is empty, so the first
  // valid age applied is written even if it equals the default.
  edTruncDays = new QLineEdit(QString::number(kDefaultTruncDays));
  edTruncDays->setFixedWidth(60);
  // Only whole days can be typed; the longest age the rule takes.
  edTruncDays->setValidator(new QIntValidator(0, 3000000, edTruncDays));
  layout->addWidget(edTruncDays, 0, 1);
  layout->addWidget(new QLabel("days"), 0, 2);
  edTruncBefore = new QDateEdit;
  edTruncBefore->setDisplayFormat("dd/MM/yyyy");
  edTruncBefore->setCalendarPopup(true);
  layout->addWidget(edTruncBefore, 0, 3);
  sbDeleteTxns = new QPushButton("Delete now");
  layout->addWidget(sbDeleteTxns, 0, 4);
  CheckBox1 = new QCheckBox("Automatically remove old transactions on startup");
  layout->addWidget(CheckBox1, 1, 0, 1, 5);
  layout->addWidget(new QLabel("Default Backup\\Restore directory"), 2, 0);
  edDefaultdir = new QLineEdit;
  layout->addWidget(edDefaultdir, 2, 1, 1, 3);
  sbSelectRestoreDir = new QPushButton("...");
  layout->addWidget(sbSelectRestoreDir, 2, 4);

  auto* choices = new QHBoxLayout;
  RadioButton1 = new QRadioButton("Backup");
  RadioButton2 = new QRadioButton("Restore");
  RadioButton3 = new QRadioButton("Repair\\Optimize");
  for (QRadioButton* r : {RadioButton1, RadioButton2, RadioButton3}) choices->addWidget(r);
  choices->addStretch(1);
  layout->addLayout(choices, 3, 0, 1, 5);
  BackupControl = new QStackedWidget;
  layout->addWidget(BackupControl, 4, 0, 1, 5);
  layout->setRowStretch(4, 1);

  tsBackup = new QWidget;
  auto* backup = new QVBoxLayout(tsBackup);
  btnDownloadNow = new QPushButton("Download controller memory now");
  btnCreateNow = new QPushButton("Create a database backup now");
  backup->addWidget(btnDownloadNow);
  backup->addWidget(btnCreateNow);
  backup->addStretch(1);

  tsRestore = new QWidget;
  auto* restore = new QGridLayout(tsRestore);
  lRefreshRestoreTree = new QLabel("<a href=\"#\">(Refresh)</a>");
  restore->addWidget(lRefreshRestoreTree, 0, 0);
  RestoreTreeView = new QTreeWidget;
  RestoreTreeView->setHeaderHidden(true);
  restore->addWidget(RestoreTreeView, 1, 0);
  auto* details = new QVBoxLayout;
  pNoneSelected = new QLabel("None selected");
  lblFileType = new QLabel;
  lblCreatedOn = new QLabel;
  btnRestoreNow = new QPushButton("Restore now");
  btnRestoreNow->setEnabled(false);
  for (QWidget* w : std::initializer_list<QWidget*>{pNoneSelected, lblFileType, lblCreatedOn, btnRestoreNow})
    details->addWidget(w);
  details->addStretch(1);
  restore->addLayout(details, 1, 1);
  restore->setColumnStretch(0, 1);

  tsRepair = new QWidget;
  auto* repair = new QGridLayout(tsRepair);
  sbRepairNow = new QPushButton("Repair now");
  sbOptimiseNow = new QPushButton("Optimize now");
  CheckBox2 = new QCheckBox("Automatically repair database on startup");
  CheckBox3 = new QCheckBox("Automatically optimize database on startup");
  repair->addWidget(sbRepairNow, 0, 0);
  repair->addWidget(CheckBox2, 0, 1);
  repair->addWidget(sbOptimiseNow, 1, 0);
  repair->addWidget(CheckBox3, 1, 1);
  Results = new QPlainTextEdit;
  Results->setReadOnly(true);
  Results->hide();
  repair->addWidget(Results, 2, 0, 1, 2);
  repair->setRowStretch(3, 1);

  for (QWidget* w : {tsBackup, tsRestore, tsRepair}) BackupControl->addWidget(w);
  // A radio button emits toggled when it goes off as well as on, so the handlers ignore the off
  // signal; otherwise the button being left would also switch the inner page.
  connect(RadioButton1, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsBackup); });
  connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsRestore); });
  connect(RadioButton3, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsRepair); });
  // Checked after the connections are made, so that the handler runs and the inner page matches
  // the button.
  RadioButton1->setChecked(true);

  connect(lRefreshRestoreTree, &QLabel::linkActivated, this, [this] { RefreshRestoreTree(); });
  // The item is null when the tree has no current entry, for example after it is emptied. An empty
  // path then stands for nothing chosen.
  connect(RestoreTreeView, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (!item) {
      ShowFileDetails(QString());
      return;
    }
    ShowFileDetails(item->data(0, Qt::UserRole).toString());
  });
  connect(btnRestoreNow, &QPushButton::clicked, this, [this] { RestoreNow(); });
  // While the operator types, a text that is no age yet waits for more.
  connect(edTruncDays, &QLineEdit::textEdited, this, [this] { ApplyTruncDays(TodayDate(), true); });
  // Unlike textEdited above, this signal also fires when code sets the date. That is why the
  // setDate calls on this page run under a QSignalBlocker: without it, a date set from the age
  // would start another round through TruncBeforeChanged.
  connect(edTruncBefore, &QDateEdit::userDateChanged, this, [this] { TruncBeforeChanged(TodayDate()); });
  connect(edDefaultdir, &QLineEdit::textEdited, this, [this](const QString& t) {
    services_.StoreMaintenanceSetting("DefaultBackupFolder", t.toStdString());
  });
  connect(sbSelectRestoreDir, &QPushButton::clicked, this, [this] { SelectRestoreDir(); });
  // Only the operator's clicks write: loading the boxes from the settings
  // must not write them back.
  for (auto [box, name] : {std::pair{CheckBox1, "Autotruncate"}, {CheckBox2, "AutoRepair"}, {CheckBox3, "AutoOptimize"}})
    connect(box, &QCheckBox::clicked, this, [this, name = name](bool on) { services_.StoreMaintenanceFlag(name, on); });
  // TruncDaysChanged brings the boxes into line and stores the age, but returns nothing, so the
  // text is parsed again for the number to delete by. Without a parsed age nothing is deleted.
  connect(sbDeleteTxns, &QPushButton::clicked, this, [this] {
    try {
      TruncDaysChanged(TodayDate());  // shows the age actually used
      const std::optional<int> days = ParseTruncationDays(edTruncDays->text().toStdString());
      if (days) services_.TruncateTransactions(*days);
    } catch (const std::exception& e) {
      ShowEditorError(e.what());
    }
  });
  // The name is written back even when the dialog is cancelled, so a caller must go by the
  // returned bool and not by whether the name changed.
  AskBackupName = [this](std::string& name) {
    QString value = QString::fromStdString(name);
    const bool ok = InputQuery(window(), QString::fromStdString(LangText("sCreateDatabaseBackup")),
                               QString::fromStdString(LangText("sPleaseEnterAFilename")), value);
    name = value.toStdString();
    return ok;
  };
  connect(btnCreateNow, &QPushButton::clicked, this, [this] { CreateBackup(NowDateTime()); });
  connect(btnDownloadNow, &QPushButton::clicked, this, [this] { DownloadMemoryNow(NowDateTime()); });
  connect(sbRepairNow, &QPushButton::clicked, this, [this] { RepairNow(); });
  connect(sbOptimiseNow, &QPushButton::clicked, this, [this] { OptimiseNow(); });
  // Gives the widgets their member names as object names, so they can be looked up through Qt. The
  // list type is spelled out because the pointers have different widget types, from which no
  // common type could be deduced.
  for (auto [w, name] : std::initializer_list<std::pair<QWidget*, const char*>>{
           {edTruncDays, "edTruncDays"}, {edTruncBefore, "edTruncBefore"}, {sbDeleteTxns, "sbDeleteTxns"},
           {CheckBox1, "CheckBox1"}, {edDefaultdir, "edDefaultdir"}, {sbSelectRestoreDir, "sbSelectRestoreDir"},
           {RadioButton1, "RadioButton1"}, {RadioButton2, "RadioButton2"}, {RadioButton3, "RadioButton3"},
           {btnDownloadNow, "btnDownloadNow"}, {btnCreateNow, "btnCreateNow"}, {RestoreTreeView, "RestoreTreeView"},
           {btnRestoreNow, "btnRestoreNow"}, {sbRepairNow, "sbRepairNow"}, {sbOptimiseNow, "sbOptimiseNow"},
           {CheckBox2, "CheckBox2"}, {CheckBox3, "CheckBox3"}, {Results, "Results"}})
    w->setObjectName(name);
  // The date shown for the age; nothing is stored until the operator acts.
  const QSignalBlocker quiet(edTruncBefore);
  edTruncBefore->setDate(QDateOfSerial(TruncationBeforeDate(TodayDate(), kDefaultTruncDays)));
}

void TMaintenancePage::LoadSettings(int truncDays, const QString& backupFolder, bool autoTruncate, bool autoRepair,
                                    bool autoOptimize) {
  // Remembering the loaded age as already stored keeps ApplyTruncDays from writing the same value
  // back.
  storedDays_ = truncDays;
  edTruncDays->setText(QString::number(truncDays));
  {
    // Without the blocker, setting the date would call TruncBeforeChanged, which rewrites the days
    // box and may store an age during loading.
    const QSignalBlocker quiet(edTruncBefore);
    // A negative age counts as 0 for the date, so -5 gives the same date as 0.
    edTruncBefore->setDate(QDateOfSerial(TruncationBeforeDate(TodayDate(), std::max(truncDays, 0))));
  }
  edDefaultdir->setText(backupFolder);
  CheckBox1->setChecked(autoTruncate);
  CheckBox2->setChecked(autoRepair);
  CheckBox3->setChecked(autoOptimize);
}

// The reporting form of ApplyTruncDays: text that cannot be parsed brings up a message here, while
// the typing handler passes over it silently.
void TMaintenancePage::TruncDaysChanged(double today) { ApplyTruncDays(today, false); }

namespace {

// One message for a backup or restore: what was done, with any notes the
// data module gave on the way (a settings copy missing, say), or what went
// wrong.
void ShowRunOutcome(bool done, const char* constant, const std::string& path, const std::string& notes) {
  RegisterApplicationTexts();
  // The notes have two roles. After a failure they hold the reason and are filled into the message
  // text; after a success they are remarks added below it, and their presence turns the
  // information box into a warning.
  if (!done) {
    ShowMessageBox({constant, LangText(constant, {path, notes}), TMsgDlgType::mtError, mbOK});
    return;
  }
  std::string text = LangText(constant, {path});
  if (!notes.empty()) text += "\r\n\r\n" + notes;
  ShowMessageBox({constant, text, notes.empty() ? TMsgDlgType::mtInformation : TMsgDlgType::mtWarning, mbOK});
}

}  // namespace

// Text that is rejected or gives no age leaves the date, the text and the stored setting as they
// were. For an accepted age the date moves first, then the text is tidied, and the setting is
// stored last.
void TMaintenancePage::ApplyTruncDays(double today, bool quiet) {
  std::optional<int> days;
  try {
    days = ParseTruncationDays(edTruncDays->text().toStdString());
  } catch (const std::exception& e) {
    if (!quiet) ShowConstant("sTruncDaysInvalid", TMsgDlgType::mtError, mbOK, {std::string(e.what())});
    return;
  }
  if (!days) return;
  {
    const QSignalBlocker still(edTruncBefore);
    edTruncBefore->setDate(QDateOfSerial(TruncationBeforeDate(today, *days)));
  }
  // The box is rewritten only if its text differs from the parsed number: should "030" parse as
  // 30, it becomes "30", while a plain "30" is left alone and the typing position is not
  // disturbed.
  if (std::to_string(*days) != edTruncDays->text().trimmed().toStdString()) edTruncDays->setText(QString::number(*days));
  // Typing runs this on each edit, so an unchanged age is not written again. storedDays_ is
  // updated after the store call, so if that call throws, the next attempt still sees a difference
  // and tries again.
  if (storedDays_ == *days) return;
  services_.StoreMaintenanceSetting("TruncDays", std::to_string(*days));
  storedDays_ = *days;
}

// The picked date is turned into days and then takes the same path as a typed age. That path sets
// the date again from the days, so both boxes end up showing the age that was stored.
void TMaintenancePage::TruncBeforeChanged(double today) {
  edTruncDays->setText(QString::number(TruncationDaysFor(today, SerialOfQDate(edTruncBefore->date()))));
  TruncDaysChanged(today);
}

void TMaintenancePage::ShowFileDetails(const QString& path) {
  // A folder is never a backup, whatever its name says.
  const bool folder = path.isEmpty() || QFileInfo(path).isDir();
  const std::string label = folder ? std::string() : BackupFileKindLabel(path.toStdString());
  pNoneSelected->setVisible(label.empty());
  lblFileType->setText(QString::fromStdString(label));
  const QFileInfo info(path);
  // The time shown is the file's last modification, so a copied or edited file may show something
  // other than when the backup was made.
  lblCreatedOn->setText(label.empty() ? QString() : info.lastModified().toString("hh:mm.ss, ddd dd MMM yyyy"));
  btnRestoreNow->setEnabled(RestoreActionFor(path.toStdString(), folder) != TRestoreAction::None);
}

// Reads the path from the tree at the moment of the click and works out the action afresh, so it
// does not depend on the button's state. Folders pass the existence check and end in the None
// case.
void TMaintenancePage::RestoreNow() {
  const QString path = SelectedRestorePath();
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  // The file may have gone since it was chosen: say so rather than hand a
  // missing archive on.
  if (!info.isDir() && !info.exists()) {
    ShowEditorError("The file " + path.toStdString() + " does not exist any more");
    RefreshRestoreTree();
    return;
  }
  switch (RestoreActionFor(path.toStdString(), info.isDir())) {
    case TRestoreAction::MemoryImage:
      services_.UploadMemoryImage(path.toStdString());
      break;
    case TRestoreAction::DatabaseBackup:
      // Restoring a database goes ahead only on an explicit Yes; any other answer leaves it alone.
      // A memory image is handed to the services without a question from this page.
      if (ShowMessageBox({"sConfirmRestoreDatabase", LangText("sConfirmRestoreDatabase"), TMsgDlgType::mtWarning,
                          mbYes | mbNo}) == mrYes) {
        std::string error;
        const bool done = services_.RestoreDatabase(path.toStdString(), error);
        ShowRunOutcome(done, done ? "sDatabaseRestored" : "sRestoreFailed", path.toStdString(), error);
      }
      break;
    case TRestoreAction::None:
      break;
  }
}

void TMaintenancePage::DownloadMemoryNow(double now) {
  std::string folder = edDefaultdir->text().toStdString();
  // Either kind of slash counts as an ending, so "D:/b" becomes "D:/b/" and "D:\b\" stays as it
  // is. An empty folder gets no slash, which would otherwise point at the root; the bare file name
  // is passed on.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  services_.DownloadMemory(folder + SuggestedBackupName(now));
}

// Each result becomes a line such as "T: OK" or "T: " and the error, written both to Results and
// to the message. One failed table turns the message into a warning, but the remaining tables are
// still listed.
void TMaintenancePage::ShowResults(const std::vector<TMaintenanceResult>& results, const char* doneConstant) {
  std::string lines;
  bool failed = false;
  for (const TMaintenanceResult& r : results) {
    const QString line = QString::fromStdString(r.Table) + ": " +
                         (r.Error.empty() ? QStringLiteral("OK") : FromEngineText(r.Error));
    Results->appendPlainText(line);
    lines += "\r\n" + line.toStdString();
    failed = failed || !r.Error.empty();
  }
  ShowConstant(doneConstant, failed ? TMsgDlgType::mtWarning : TMsgDlgType::mtInformation, mbOK, {lines});
}

void TMaintenancePage::RepairNow() {
  // Cleared before the run, so Results holds the latest run alone and stays empty if the service
  // throws. Failures of single tables arrive inside the results; an exception means there is no
  // list to show.
  Results->clear();
  try {
    ShowResults(services_.RepairTables(), "sRepairDone");
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
  }
}

// Works as RepairNow does and shares its Results box, so an optimisation replaces the lines of an
// earlier repair.
void TMaintenancePage::OptimiseNow() {
  Results->clear();
  try {
    ShowResults(services_.OptimizeTables(), "sOptimiseDone");
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
  }
}

void TMaintenancePage::SelectRestoreDir() {
  const QString start = edDefaultdir->text();
  const QString chosen =
      BrowseFolder ? BrowseFolder(start)
                   : QFileDialog::getExistingDirectory(this, "Select Default Backup\\Restore Directory", start);
  // An empty answer means the choice was cancelled, so the old folder and its setting stay.
  if (chosen.isEmpty()) return;
  edDefaultdir->setText(chosen);
  // Setting the text from code does not emit textEdited, so the handler that stores typed folders
  // does not run and the setting has to be stored here.
  services_.StoreMaintenanceSetting("DefaultBackupFolder", chosen.toStdString());
  RefreshRestoreTree();
}

void TMaintenancePage::CreateBackup(double now) {
  std::string name = SuggestedBackupName(now);
  // With no callback set, or when the question is cancelled, the backup ends here without a
  // message and before anything is created on disk.
  if (!AskBackupName || !AskBackupName(name)) return;
  std::string path;
  try {
    // The path is built before the folder is made, so a name that is rejected with an exception
    // leaves no new folder behind.
    path = BackupArchivePath(edDefaultdir->text().toStdString(), name);
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
    return;
  }
  // The folder may have gone since the page was shown.
  if (!MakeBackupFolder()) return;
  std::string error;
  const bool done = services_.BackupDatabase(path, error);
  ShowRunOutcome(done, done ? "sBackupCreated" : "sBackupFailed", path, error);
  // The tree is read again after a failed backup too, so it shows what is really in the folder.
  // This also clears the current choice.
  RefreshRestoreTree();
}

bool TMaintenancePage::MakeBackupFolder() {
  const QString dir = edDefaultdir->text();
  // With no default folder set there is nothing to make, and that counts as success.
  if (dir.isEmpty()) return true;
  std::error_code ec;
  const std::filesystem::path folder(dir.toStdString());
  if (std::filesystem::is_directory(folder, ec)) return true;
  std::filesystem::create_directories(folder, ec);
  // Success is confirmed by looking at the path again. If the system gave no error but the path is
  // still no folder, the message below uses its own wording as the reason.
  if (!ec && std::filesystem::is_directory(folder)) return true;
  ShowConstant("sBackupFolderNotMade", TMsgDlgType::mtError, mbOK,
               {dir.toStdString(), ec ? ec.message() : std::string("it is not a folder")});
  return false;
}

void TMaintenancePage::ShowPage() {
  // The result is not needed here: a failure has already been reported, and RefreshRestoreTree
  // leaves the tree empty when the folder is missing.
  MakeBackupFolder();
  RefreshRestoreTree();
  RadioButton1->setChecked(true);
}

namespace {

// Deep enough for any backup folder a person keeps; a cap so a folder that
// loops back through links cannot run the walk forever.
constexpr int kRestoreTreeDepth = 16;

// Adds the subfolders first, each filled recursively, and then the backup files, both sorted by
// name without regard to case. The root is depth 0, so contents are listed down to depth 15; a
// folder found there still gets an entry, but nothing is listed beneath it.
void FillRestoreFolder(QTreeWidgetItem* parent, const QString& folder, int depth) {
  if (depth >= kRestoreTreeDepth) return;
  QDir dir(folder);
  // Links to folders are not followed: a link back up would repeat the tree.
  const QFileInfoList folders =
      dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& f : folders) {
    auto* item = new QTreeWidgetItem(parent, QStringList{f.fileName()});
    // The visible text is just the name, so the full path is kept in the item's data, where the
    // selection handler and SelectedRestorePath read it.
    item->setData(0, Qt::UserRole, f.filePath());
    FillRestoreFolder(item, f.filePath(), depth + 1);
  }
  const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& f : files) {
    // The same label function fills the details, so a file listed here has a kind to show when
    // chosen. Folders are listed even when they hold no such file.
    if (BackupFileKindLabel(f.filePath().toStdString()).empty()) continue;
    auto* item = new QTreeWidgetItem(parent, QStringList{f.fileName()});
    item->setData(0, Qt::UserRole, f.filePath());
  }
}

}  // namespace

void TMaintenancePage::RefreshRestoreTree() {
  RestoreTreeView->clear();
  // The details are reset before the early return below, so a missing or unset folder leaves no
  // old file shown and the restore button disabled.
  ShowFileDetails(QString());
  const QString dir = edDefaultdir->text();
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return;
  // The absolute path is used for the root, so the paths of the entries below it do not depend on
  // the working directory.
  auto* root = new QTreeWidgetItem(RestoreTreeView, QStringList{QDir(dir).absolutePath()});
  root->setData(0, Qt::UserRole, QDir(dir).absolutePath());
  FillRestoreFolder(root, QDir(dir).absolutePath(), 0);
  RestoreTreeView->expandAll();
}

// The entry's data is read on each call and no path is kept aside, so after a refresh a removed
// entry cannot be returned.
QString TMaintenancePage::SelectedRestorePath() const {
  const QTreeWidgetItem* item = RestoreTreeView->currentItem();
  return item ? item->data(0, Qt::UserRole).toString() : QString();
}

