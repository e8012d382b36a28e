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


// The maintenance page's old-transaction and backup controls.
class TMaintenancePage : public QWidget {
  Q_OBJECT
 public:
  explicit TMaintenancePage(TMaintenancePageServices& services, QWidget* parent = nullptr);
  QLineEdit* edTruncDays;
  QDateEdit* edTruncBefore;
  QLineEdit* edDefaultdir;
  QPushButton* sbSelectRestoreDir;
  QPushButton* sbDeleteTxns;
  QCheckBox* CheckBox1;  // "Autotruncate"
  // "Backup", "Restore", "Repair\Optimize": the inner page shown.
  QRadioButton* RadioButton1;
  QRadioButton* RadioButton2;
  QRadioButton* RadioButton3;
  QStackedWidget* BackupControl;
  QWidget* tsBackup;
  QWidget* tsRestore;
  QWidget* tsRepair;
  QPushButton* btnDownloadNow;
  QPushButton* btnCreateNow;
  QLabel* lblFileType;
  QLabel* lblCreatedOn;
  QLabel* pNoneSelected;
  // Folders under the default folder and the backup and memory-image files
  // in them; an entry's path is in its Qt::UserRole data.
  QTreeWidget* RestoreTreeView;
  QLabel* lRefreshRestoreTree;
  // Usable only while a backup or memory-image file is chosen in the tree.
  QPushButton* btnRestoreNow;
  QPushButton* sbRepairNow;
  QPushButton* sbOptimiseNow;
  QCheckBox* CheckBox2;  // "AutoRepair"
  QCheckBox* CheckBox3;  // "AutoOptimize"
  // One line per table of the last repair or optimisation (not shown).
  QPlainTextEdit* Results;

  // Asks for the backup name (in/out, UTF-8): the input dialog over the
  // page from the start; tests may answer it themselves.
  std::function<bool(std::string& name)> AskBackupName;
  // The folder browser: the chosen folder, empty when cancelled; unset,
  // the system's folder dialog.
  std::function<QString(const QString& startFolder)> BrowseFolder;

  // Shows what the settings hold; writes nothing.
  void LoadSettings(int truncDays, const QString& backupFolder, bool autoTruncate, bool autoRepair,
                    bool autoOptimize);
  // The age was changed (typed, or Delete now): the date follows and the
  // age is stored. Text that is no whole number is reported.
  void TruncDaysChanged(double today);
  void TruncBeforeChanged(double today);
  // Shows the kind and date of a chosen file of the backup folder, and
  // makes "Restore now" usable for a file it can restore.
  void ShowFileDetails(const QString& path);
  // The backup button at the moment `now`.
  void CreateBackup(double now);
  // The memory download button at the moment `now`.
  void DownloadMemoryNow(double now);
  // "Restore now" on the chosen entry; nothing for none or a folder.
  void RestoreNow();
  void RepairNow();
  void OptimiseNow();
  void SelectRestoreDir();
  // Makes the backup folder (with missing parents) when the page is shown,
  // roots the tree there and shows the backup choices.
  void ShowPage();
  // Empties the restore tree and fills it again from the default folder.
  void RefreshRestoreTree();
  // The path of the chosen tree entry, empty when none.
  QString SelectedRestorePath() const;

 private:
  // What TruncDaysChanged does; quiet while the operator is still typing.
  void ApplyTruncDays(double today, bool quiet);
  // Lists the tables' results and says in a message what was done.
  void ShowResults(const std::vector<TMaintenanceResult>& results, const char* doneConstant);
  // Makes the backup folder with any missing parents; false (and said)
  // when it cannot be made.
  bool MakeBackupFolder();
  TMaintenancePageServices& services_;
  std::optional<int> storedDays_;
};
