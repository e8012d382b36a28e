#pragma once
// The program's data: the site database in the data folder, created and
// opened through the engine's components, with the start-up maintenance, the
// transaction view and its truncation, table maintenance and the update-due
// tests. The shell reaches it through TSiteData; the pages reach its open
// tables and the transaction query directly.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/data/SiteData.h"

class TComponent;
class TDataSet;
class TZEFTARDatabase;
class TZEFTARQuery;
class TZEFTARTable;
struct TRestoreJournal;

// What a run of OptimizeTables or RepairTables did to one table.
struct TMaintenanceResult {
  std::string Table;
  std::string Error;  // empty when the table was processed
};

class TDataModule : public TSiteData {
 public:
  // appPath: the program folder with its trailing '/'; the data folder
  // defaults to appPath + "Data".
  explicit TDataModule(std::string appPath);
  ~TDataModule() override;
  TDataModule(const TDataModule&) = delete;
  TDataModule& operator=(const TDataModule&) = delete;

  // TSiteData
  void CreateDatabase(const std::string& folder) override;
  void OpenDatabase() override;
  void CloseDatabase() override;
  std::vector<TSiteUser> ReadUsers(const std::string& dataFolder) override;
  void SetUserPassword(const std::string& dataFolder, const std::string& userName,
                       const std::string& password) override;
  std::vector<TControllerActivity> ReadControllerActivity() override;
  bool HoldersUpdateDue() override;
  bool AccessParametersUpdateDue() override;
  bool HolidaysUpdateDue() override;
  bool ConfigUpdateDue() override;

  // True when CreateDatabase made a database since OpenDatabase last began.
  bool DatabaseCreated() const { return DatabaseCreated_; }
  // The data folder of the open (or last opened) database.
  const std::string& DataFolder() const { return DataFolder_; }
  // The data folder the settings name: their key default, else
  // appPath + "Data".
  std::string ConfiguredDataFolder() const;

  // Connects and opens every table and the transaction view. A Controllers
  // table without the door-state columns gains them (0 in every row).
  void OpenTables();
  bool TablesOpen() const;
  // An open table by its name ("Holders", "Group3", ...); nullptr when the
  // tables are closed or there is no such table. A table and the
  // transaction view are one object for the module's life: closing (logout,
  // restore, maintenance) closes them, OpenTables opens the same ones again.
  TZEFTARTable* Table(const std::string& name) const;
  // The transaction view, "SELECT * FROM TXNS T " + condition, ordered by
  // date and time. The condition may use :StartDate and :EndDate.
  TZEFTARQuery* Transactions() const { return QTXNs_; }
  void SetTransactionFilter(const std::string& condition, double startDate = 0, double endDate = 0);

  // The transactions stamped before midnight of today - days - 1.
  int CountTransactionsToTruncate(int days);
  // Deletes them; returns how many went. The view is refreshed when open.
  int TruncateTransactions(int days);
  // The same after asking "sDeleteTransactionsPrompt" with the count (also
  // when it is 0); false when the answer was not Yes.
  bool TruncateTransactionsAsking(int days);

  // Whoever keeps tables of its own open on the site (the communications'
  // store) is told here, before the module closes the site's tables, that
  // it must let go of them: before a restore, repair or optimise replaces
  // or rewrites their files, before a backup reads them, and whenever the
  // site closes. The handle is for RemoveTablesClosingListener.
  int AddTablesClosingListener(std::function<void()> listener);
  void RemoveTablesClosingListener(int handle);

  // Both close the database first and leave it closed; the caller reopens
  // it with OpenTables. A table that fails is reported and the next follows.
  // With showProgress, each table's progress goes to OnTableProgress.
  std::vector<TMaintenanceResult> OptimizeTables(bool showProgress = false);
  std::vector<TMaintenanceResult> RepairTables(bool showProgress = false);
  // Percent done of the table being processed, 0 to 100.
  std::function<void(int percent)> OnTableProgress;
  // "Optimize Group1", "Repair Holders", ...: one line per table.
  std::function<void(const std::string&)> OnLog;
  // The message of a table that failed; by default a message box with the
  // text of "sErrorOptimizingTable".
  std::function<void(const std::string& constant, const std::string& text)> OnError;

  // Every controller's "Holidays Required" := its "Active".
  void MarkHolidaysRequired();
  // Every controller's "DateTime Required" := its "Active".
  void MarkDateTimeRequired();

  // Values the windows derive from a row for display.
  // "First Name" + " " + "Last Name".
  static std::string HolderFullName(const std::string& first, const std::string& last);
  // "Operator", "Manager", "Administrator" for levels 0 to 2, else "".
  static std::string AccessLevelText(int level);
  // "Toggle" for relay mode "T", else "Pulsed".
  static std::string RelayModeText(const std::string& relay);
  // Gives a closed Controllers dataset its calculated fields "Door A Relay
  // Full" and "Door B Relay Full", each the RelayModeText of its door's
  // relay column. The module's own Controllers table has them.
  static void AddControllerCalcFields(TDataSet& controllers);
  // Gives a closed Users dataset its calculated field "Access", the
  // AccessLevelText of its "Access Level", which the users grid shows. The
  // module's own Users table has it.
  static void AddUsersCalcFields(TDataSet& users);

  // The door buttons of the main window for one Controllers row: the three
  // door B buttons show only for a two-door controller, all six are usable
  // only while it is active, and the stored door state picks the pressed one
  // (1 lock, 2 unlock, anything else normal).
  enum class TDoorButton { Lock, Unlock, Normal };
  struct TDoorButtons {
    bool DoorBVisible = false;
    bool Enabled = false;
    TDoorButton DoorA = TDoorButton::Normal;
    TDoorButton DoorB = TDoorButton::Normal;
    bool operator==(const TDoorButtons&) const = default;
  };
  static TDoorButtons DoorButtonsFor(int doors, bool active, int doorAState, int doorBState);
  // The same for the Controllers table's current row; nothing usable when
  // the table is closed or empty. A null door state counts as normal.
  TDoorButtons CurrentDoorButtons();

  // Saved layouts of the report views, one value per view below the
  // settings key "Quorvix Vanto\Data\Views". Kept as bytes, so that any
  // text a view writes comes back unchanged.
  static void SaveViewLayout(const std::string& viewName, const std::string& text);
  // "" when the view has none (or the stored value is of another kind).
  static std::string LoadViewLayout(const std::string& viewName);

  // The tables maintenance processes, in this order.
  static std::vector<std::string> MaintainedTables();

  // Backup and restore of the whole site: every table file and the settings
  // file "RegBackup.zrkreg". Both close the database and reopen it last;
  // failures are reported by their language constant and give false.
  bool BackupDatabase(const std::string& archiveName);
  // The archive is restored into a folder of its own first; the live tables
  // are replaced only when every table of the site came out of it whole.
  bool RestoreDatabase(const std::string& archiveName);
  // A restore's last phase moves the live files aside and the restored ones
  // in, after writing down what it does. One cut short (the program killed,
  // the machine down) is undone here, or finished when every restored file
  // was already in; the site is opened only after this, so OpenDatabase and
  // ReadUsers call it first. A restore running in another program is left
  // alone. What was done is reported by "sErrorUncompressingData". False
  // while files of the site are still aside (a move back failed again): the
  // site must not be opened then.
  bool RecoverInterruptedRestore(const std::string& dataFolder);
  // Called before each step of a restore's last phase that changes the data
  // folder: "aside NAME", "in NAME", "commit", "settings", "clean", and when undoing
  // "out NAME", "back NAME". An exception from it fails that step as a
  // failed move would; a test also ends the process here to cut the
  // restore short.
  std::function<void(const std::string& step)> OnRestoreStep;
  // Asked before a restore whether to back up the site first; by default a
  // message box with "sMakeBackupPrompt".
  std::function<bool()> AskBackupFirst;
  // Called after settings were restored, so the windows reload theirs.
  std::function<void()> OnSettingsRestored;
  // Progress of the archive: file name and percent; clearing the continue
  // flag stops the run (a stopped restore leaves the live site as it was).
  std::function<void(const std::string&, int, bool& continueFlag)> OnArchiveProgress;
  // The archive a restore of archiveName first backs the site up into: in
  // the archive's folder, "Before Restore.ZRKDB" unless that name is taken,
  // else the first free "Before Restore (n).ZRKDB".
  static std::string BeforeRestoreName(const std::string& archiveName);
  // Whether a file chosen for a restore is a controller's memory image
  // rather than a site backup: by the extension of the file name alone,
  // never by the folders above it.
  static bool IsControllerImageFile(const std::string& path);

  // Exports for a spreadsheet: fields each followed by ';', lines ending
  // CR LF, Windows-1252 as the tables hold it. A field holding ';', '"' or a
  // line break is quoted, its quotes doubled. The title names the main
  // window's caption and the company (both UTF-8). The file appears whole
  // or not at all; a failure throws ESiteDataError and leaves an earlier
  // file of that name as it was. Success shows "sExportedTo".
  // OnExportProgress hears the rows written of all as they go; clearing its
  // continue flag stops the export, which then writes no file and shows
  // "sExportCancelled".
  void ExportHolders(const std::string& fileName, const std::string& caption, const std::string& company);
  void ExportTransactions(const std::string& fileName, const std::string& caption, const std::string& company);
  std::function<void(int64_t done, int64_t total, bool& continueFlag)> OnExportProgress;
  // The second title line: "Generated hh:nn.ss  ddd dd mmm yyyy".
  static std::string GeneratedLine(double now);

  // The 26 lines of the settings file, from the settings.
  static std::vector<std::string> SettingsLines();
  // Writes them to the data folder's "RegBackup.zrkreg".
  void SaveSettings();
  // Applies one line "[I]name=123" or "[S]name=text". Only the settings the
  // file carries are accepted; anything else throws std::invalid_argument.
  static void RestoreSettingLine(const std::string& line);

 private:
  std::vector<TMaintenanceResult> MaintainTables(bool repair, bool showProgress);
  void Report(const std::string& constant, const std::string& text);
  void RegisterUsersPassword();
  TZEFTARTable* NewTable(const std::string& databaseName, const std::string& tableName);
  void UpgradeControllers();
  bool MaskDue(const char* table);
  bool ControllerFlagDue(const char* column);
  void MarkRequiredWhereActive(const char* column);
  void DropTables();
  // siteIncomplete: live files could not all be put back after a failure,
  // so the tables must stay closed.
  bool RestoreStaged(const std::string& archiveName, bool& siteIncomplete);
  // Puts the live files back from aside; false (with kept saying where the
  // live files are) when a move failed, and the folders then stay for the
  // next try.
  bool UndoRestore(const std::string& aside, const TRestoreJournal& journal, std::string& kept);
  // Applies the restored settings and removes the folders of the restore.
  void FinishRestore(const std::string& aside, const TRestoreJournal& journal, bool interactive);
  // Writes the .reg text of the settings key "Quorvix Vanto\Data" with its
  // subkeys to exportFile; a failure is reported and the backup goes on.
  void ExportRegistry(const std::string& exportFile);
  void RestoreSettings(const std::string& file);

  std::map<int, std::function<void()>> TablesClosingListeners_;
  int NextListener_ = 0;
  std::string AppPath_;
  std::string DataFolder_;
  bool DatabaseCreated_ = false;
  std::unique_ptr<TComponent> Owner_;
  TZEFTARDatabase* Database_ = nullptr;
  std::map<std::string, TZEFTARTable*> Tables_;
  TZEFTARQuery* QTXNs_ = nullptr;
};

// The name the module's database goes by in the session.
inline constexpr char kSiteDatabaseName[] = "FI50675";
