#pragma once
// Pages and editors of the main window that are bound to the site tables:
// the user editor and the users page's account rules, and the controllers
// grid with its door-state buttons. They hold layout and wiring; what they
// decide comes from PageRules.
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/DataModule.h"
#include "app/PageRules.h"
#include "platform/DataSet.h"

class QButtonGroup;
class QCheckBox;
class QDialog;
class QPlainTextEdit;
class QRadioButton;
class QStackedWidget;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class TDataSetTableModel;
class TEditLink;
class TRadioGroupLink;

// Renders a page into a PDF file (the "printed page" of a test or of an
// operator who wants the page on paper). Throws std::runtime_error when the
// file cannot be written.
void PrintWidgetToPdf(QWidget* widget, const QString& path);

// Ends an editor's run on its dataset: an accepted edit is posted (a refused
// post is cancelled and its reason shown), anything else is cancelled.
void PostEditorResult(TDataSet& ds, bool accepted);

// Gives an editor dialog its title and the wrapped band text at the head of
// its vertical layout, which the dialog fills on from there.
QVBoxLayout* StartEditorDialog(QDialog* dialog, const char* title, const char* band);
// Ends a dialog's layout with its OK and Cancel buttons on the right.
void AddOkCancelRow(QVBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel);

// The user editor: edits the current row of the Users table, which the
// caller has put into insert or edit state. A stored password is never put
// into a control: the password box opens empty and an empty box keeps it.
class TFAddEditUser : public QDialog {
  Q_OBJECT
 public:
  TFAddEditUser(TDataSource* users, bool levelLocked, QWidget* parent = nullptr);
  ~TFAddEditUser() override;

  QLineEdit* DBEdit1;  // "Username"
  QLineEdit* DBEdit2;  // "Password"
  QLineEdit* Edit1;    // "Retype Password"
  QButtonGroup* dbrgUserAccess;
  QWidget* AccessBox;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  // Writes the edits to the row; a value that does not fit shows the
  // field's message and keeps the dialog open (returns false).
  bool OKButtonClick();

 private:
  void UpdateOk();
  TDataSource* users_;
  TPasswordEntry password_;
  std::unique_ptr<TEditLink> nameLink_;
  std::unique_ptr<TRadioGroupLink> levelLink_;
};

// The users page's operations on the Users table, opened and positioned by
// the caller. The editor is shown through `runEditor` so tests can drive it.
class TUsersPage : public QWidget {
  Q_OBJECT
 public:
  TUsersPage(TDataSet* users, QWidget* parent = nullptr);
  ~TUsersPage() override;

  QTableView* dbeUsers;
  QLabel* lUserTotal;
  QPushButton* sbNewUser;
  QPushButton* sbEditUser;
  QPushButton* sbDeleteUser;

  // Counts the Administrators, and the key of the only one.
  int AdministratorCount(std::optional<int>* onlyKey = nullptr);
  // New or edit: runs the editor on the row, posts on OK, cancels otherwise.
  void EditUser(bool isNew);
  // Deletes the current account unless it is the last Administrator.
  void DeleteUser();
  void UpdateTotal();

  // Shows the editor modally; tests replace it to drive the dialog.
  std::function<int(TFAddEditUser&)> RunEditor;

 private:
  TDataSet* users_;
  TDataSource source_;
  TDataSetTableModel* model_;
};

// Draws the controllers grid's state and notification columns, and leaves
// the door B columns of a one-door controller empty.
class TControllerGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TControllerGridDelegate(TDataSetTableModel* model, QObject* parent = nullptr);
  // The text a cell shows.
  QString CellText(const QModelIndex& index) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TDataSetTableModel* model_;
};

// The controllers page: the grid in its column order and the door buttons.
class TFEditController;

class TControllersPage : public QWidget {
  Q_OBJECT
 public:
  explicit TControllersPage(TDataSet* controllers, QWidget* parent = nullptr);
  ~TControllersPage() override;

  QTableView* dbgControllers;
  TDataSetTableModel* Model() const { return model_; }
  TDataSet* Controllers() const { return controllers_; }
  TControllerGridDelegate* Delegate() const { return delegate_; }
  // Door A ('A') or B ('B') to state v; returns whether the row changed.
  bool SetDoorState(char door, int state);
  // The door buttons for the current row; the page asks it on every change
  // of the row (scroll, post, refresh). Unset: the buttons stay as made.
  void SetDoorButtonSource(std::function<TDataModule::TDoorButtons()> source);
  void UpdateDoorButtons();
  // "sbDoorAUnlock" and so on, door A's three first.
  QPushButton* DoorButton(char door, int state) const;
  // The controller editor over the current row: sbEditController and a
  // double-click on the grid. The editor posts or cancels its row itself;
  // OnChanged follows every run (the upload indicators).
  QPushButton* sbEditController;
  void SetEditorTables(TDataSet* holders, TDataSet* accessP);
  void EditController();
  std::function<int(TFEditController&)> RunEditor;
  std::function<void()> OnChanged;

 private:
  TDataSet* controllers_;
  TDataSet* holders_ = nullptr;
  TDataSet* accessP_ = nullptr;
  std::function<TDataModule::TDoorButtons()> doorButtons_;
  // Hides the fields the grid does not show and puts its columns in order;
  // again after each reset of the model (the table closed and opened).
  void ApplyGridLayout();
  TDataSource source_;
  TDataSetTableModel* model_;
  TControllerGridDelegate* delegate_;
};

class TYearCal;

// The Holidays table as the holiday cycle needs it, through the dataset.
class TDataSetHolidayStore : public THolidayStore {
 public:
  explicit TDataSetHolidayStore(TDataSet* holidays) : holidays_(holidays) {}
  bool Contains(double date) override;
  void Add(double date) override;
  void Remove(double date) override;
  void Move(double from, double to) override;
  // Every stored date.
  std::vector<double> Dates();

 private:
  TDataSet* holidays_;
};

// The holidays page: a year of the calendar kept in step with the Holidays
// table. `markRequired` flags the holidays as pending for the active
// controllers after a change.
class THolidaysPage : public QWidget {
  Q_OBJECT
 public:
  THolidaysPage(TDataSet* holidays, std::function<void()> markRequired, QWidget* parent = nullptr);
  TYearCal* YearCal1;
  QPushButton* sbPrevYear;
  QPushButton* sbNextYear;
  QPushButton* sbSendHolidays;
  void LoadHolidayCalendar();
  // The double-click on the calendar's selected day.
  void CycleSelectedDay();

 private:
  TDataSetHolidayStore store_;
  std::function<void()> markRequired_;
};

// The access-parameter editor: the weekly schedule of the current AccessP
// row as eight rows (Monday first, holidays last) of five "Active" flags and
// four break times.
class TFEditAccessParameters : public QDialog {
  Q_OBJECT
 public:
  TFEditAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent = nullptr);
  // [day][zone] and [day][break], days as stored (0 Sunday ... 7 holidays).
  std::array<std::array<QLineEdit*, kTimeZones>, kScheduleDays> Active;
  std::array<std::array<QLineEdit*, kBreakTimes>, kScheduleDays> Breaks;
  QLineEdit* dbeDescription;
  QPushButton* OKButton;
  QPushButton* CancelButton;
  // Checks and writes; false keeps the dialog open (the message was shown
  // and the focus put on the faulty edit).
  bool OKButtonClick();
  // The edit that has the focus after a refused OK.
  QLineEdit* FocusedAfterRefusal() const { return refusedAt_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TDataSet* accessP_;
  TControllerMask activeMask_;
  QLineEdit* refusedAt_ = nullptr;
};

class QCheckBox;
class TCheckBoxLink;
class TFieldLink;

// The controller editor over the current Controllers row. It puts the row
// into edit state itself and posts or cancels it; on OK it keeps the
// pending-update model (flags of the controller, bits in every holder's and
// access parameter's mask) and a single time-sync master.
class TFEditController : public QDialog {
  Q_OBJECT
 public:
  TFEditController(TDataSet* controllers, TDataSet* holders, TDataSet* accessP, QWidget* parent = nullptr);
  ~TFEditController() override;

  QCheckBox* dbcbActive;
  QCheckBox* dbcbTimeSyncMaster;
  QButtonGroup* dbrgNumberOfDoors;
  QLineEdit* dbeReaderADescription;
  QLineEdit* dbeDoorAStrikeTime;
  QLineEdit* dbeDoorALeftOpen;
  std::vector<QWidget*> DoorBControls;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  void dbrgNumberOfDoorsChange();
  // True when the dialog may close (the row posted or cancelled).
  bool OKButtonClick();
  void CancelButtonClick();
  // Flags of the current row and the controller's bit in every mask.
  void SetControllerPending(bool set);

 private:
  TDataSet* controllers_;
  TDataSet* holders_;
  TDataSet* accessP_;
  TDataSource source_;
  std::vector<std::unique_ptr<TFieldLink>> links_;
  std::vector<std::pair<QLineEdit*, std::string>> edits_;
  bool wasActive_ = false;
  bool wasTimeMaster_ = false;
};

class QDateEdit;
class QComboBox;
class TReportView;
class TReportRows;

// The transactions page: the view over the transaction query and its date
// filter. The query itself is the data module's: `SetTransactionFilter`
// reopens it with the WHERE text and the parameter values the text names,
// and returns the number of rows.
class TTransactionsPage : public QWidget {
  Q_OBJECT
 public:
  using TFilterFunction = std::function<int64_t(const std::string& where, double startDate, double endDate)>;
  TTransactionsPage(const TReportRows* rows, TFilterFunction setTransactionFilter, QWidget* parent = nullptr);
  ~TTransactionsPage() override;

  TReportView* TXNView;
  QWidget* pTXNFilter;
  QComboBox* cbQuickrange;
  QComboBox* cbDateRangeType;
  QDateEdit* edStartDate;
  QLineEdit* edStartTime;
  QDateEdit* edEndDate;
  QLineEdit* edEndTime;
  QLabel* Label69;
  QPushButton* sbRefilterTxns;
  QLabel* Txncount;
  // Both shown only while automatic downloads are on; the refresh button
  // is usable only while the display does not refresh itself.
  QPushButton* sbRefreshTxnDisplay;
  QCheckBox* cbAutoTxnRefresh;  // "Automatic display refresh"
  // The box was clicked: stores "AutoTxnRefresh".
  std::function<void(bool)> OnAutoTxnRefresh;

  // Showing the page (also the refresh button and a silent download with
  // the automatic refresh on): the rows read again, the newest one current,
  // and the filter applied again while it is on.
  void ShowPage();
  // The automatic download was switched on or off.
  void SetAutoTxnDownload(bool on);
  // The box's click handling: store, then the refresh button follows.
  void AutoTxnRefreshClick();

  bool Filtering() const { return filtering_; }
  // The filter switch of the navigation bar.
  void SetFiltering(bool on);
  // Applies the filter; a time that does not exist is refused with its
  // message and the list stays as it was.
  bool ApplyFilter();
  void QuickRangeChanged(int index, double today);
  void RangeTypeChanged();

 private:
  TFilterFunction setFilter_;
  const TReportRows* rows_ = nullptr;
  bool filtering_ = false;
  bool settingRange_ = false;
};

class TDataSet;
class TReportMemoryRows;
class QTreeWidget;
class QTreeWidgetItem;

// The configuration report's columns: "Group", "Property", "Value".
TReportMemoryRows* NewConfigReportRows();
// Fills `rows` with the current Controllers row's reported settings, each
// under its group caption; fields the table lacks are left out.
void BuildConfigReport(TDataSet& controllers, TReportMemoryRows& rows);

// The maintenance page's old-transaction and backup controls.
class TMaintenancePage : public QWidget {
  Q_OBJECT
 public:
  explicit TMaintenancePage(QWidget* parent = nullptr);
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

  // "Delete now" with the age; the data module asks and deletes.
  std::function<void(int days)> TruncateTransactions;
  // Writes a setting ("TruncDays", "DefaultBackupFolder").
  std::function<void(const std::string& name, const std::string& value)> WriteSetting;
  // Writes a yes/no setting ("Autotruncate", "AutoRepair", "AutoOptimize").
  std::function<void(const std::string& name, bool value)> WriteFlag;
  // Asks for the backup name (caption, prompt, in/out value); tests answer.
  // Names and paths handed out are UTF-8, as the file system takes them.
  std::function<bool(std::string& name)> AskBackupName;
  std::function<void(const std::string& path)> BackupDatabase;
  // Restores the site from a database backup (asked first).
  std::function<void(const std::string& path)> RestoreDatabase;
  // The communications: the controllers' memory into files named from the
  // prefix, and one memory image written back to its controller.
  std::function<void(const std::string& prefix)> DownloadMemory;
  std::function<void(const std::string& path)> UploadMemoryImage;
  // Repair or optimise every table, then open the tables again.
  std::function<std::vector<TMaintenanceResult>()> RepairTables;
  std::function<std::vector<TMaintenanceResult>()> OptimizeTables;
  // The folder browser: the chosen folder, empty when cancelled.
  std::function<QString(const QString& startFolder)> BrowseFolder;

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
  void ShowResults(const std::vector<TMaintenanceResult>& results);
};

class QListWidget;
class QSpinBox;

// Reads and writes settings of the program's store (key B).
struct TSettingsAccess {
  std::function<TVariant(const std::string& name, const TVariant& defaultValue)> Read;
  std::function<void(const std::string& name, const TVariant& value)> Write;
};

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

 private:
  TSettingsAccess settings_;
};

// Group and user-defined field settings.
class TGroupSettingsPage : public QWidget {
  Q_OBJECT
 public:
  TGroupSettingsPage(TSettingsAccess settings, QWidget* parent = nullptr);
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
  TSettingsAccess settings_;
  bool loading_ = true;
};

// The items of one group.
class TGroupListsPage : public QWidget {
  Q_OBJECT
 public:
  TGroupListsPage(std::array<TDataSet*, kGroupCount> groups, QWidget* parent = nullptr);
  ~TGroupListsPage() override;
  QComboBox* ComboBox5;
  QTableView* GroupGrid;
  QLabel* Label53;
  // The link to the group settings ("Administration|Group\UDF Settings").
  QPushButton* Label54;
  std::function<void()> OnSettingsLink;
  // Asks for a text (caption, prompt, in/out value); tests answer.
  std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)> InputQuery;
  // Fills the list with the groups in use, by number and name.
  void ShowPage(const std::array<bool, kGroupCount>& inUse, const std::array<std::string, kGroupCount>& names);
  void GroupChanged();
  void AddItem();
  void EditGroupItem();
  void DeleteItem();
  TDataSet* CurrentGroup() const;

 private:
  // Asks for the item's text and appends it, or changes the current item.
  void PutGroupItem(bool append);
  std::array<TDataSet*, kGroupCount> groups_;
  TDataSource source_;
  TDataSetTableModel* model_ = nullptr;
  std::vector<int> numbers_;
};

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

// The access-parameter page: the ten access parameters, the editor for 1
// to 8 (0 "Never Allowed" and 9 "Always Allowed" are fixed) and the copy
// dialog.
class TAccessParametersPage : public QWidget {
  Q_OBJECT
 public:
  explicit TAccessParametersPage(TDataSet* accessP, QWidget* parent = nullptr);
  ~TAccessParametersPage() override;
  QTableView* dbgAccessParameters;
  QPushButton* sbEditAccessParameter;
  QPushButton* sbCopyAccessParameter;
  TDataSetTableModel* Model() const { return model_; }

  // The mask of the active controllers, for the pending-update model.
  std::function<TControllerMask()> ActiveMask = [] { return TControllerMask(0); };
  // After each edit or copy, and when the page is shown (upload indicators).
  std::function<void()> OnChanged;
  // Show the dialogs modally; tests replace them to drive the dialogs.
  std::function<int(TFEditAccessParameters&)> RunEditor;
  std::function<int(TFCopyAccessParameters&)> RunCopyDialog;

  void EditAccessParameter();
  void CopyAccessParameter();
  void ShowPage();

 private:
  TDataSet* accessP_;
  TDataSource source_;
  TDataSetTableModel* model_;
};

// The site's datasets the pages bind to, as the data module opens them.
struct TSitePageTables {
  TDataSet* Holders = nullptr;
  TDataSet* Controllers = nullptr;
  TDataSet* AccessP = nullptr;
  TDataSet* Holidays = nullptr;
  TDataSet* Users = nullptr;
  std::array<TDataSet*, kGroupCount> Groups{};
  const TReportRows* TxnRows = nullptr;
  TTransactionsPage::TFilterFunction SetTransactionFilter;
  std::function<void()> MarkHolidaysRequired;
  // Every active controller's date and time pending, before a date upload.
  std::function<void()> MarkDateTimeRequired;
  // The door buttons of the Controllers table's current row.
  std::function<TDataModule::TDoorButtons()> CurrentDoorButtons;
  // Deletes the transactions older than days, asking first.
  std::function<void(int days)> TruncateTransactions;
  // The site's backup and restore into and from archives (UTF-8 paths), and
  // the table maintenance; each leaves the tables open again.
  std::function<void(const std::string& path)> BackupDatabase;
  std::function<void(const std::string& path)> RestoreDatabase;
  std::function<std::vector<TMaintenanceResult>()> RepairTables;
  std::function<std::vector<TMaintenanceResult>()> OptimizeTables;
  // Exports for a spreadsheet (UTF-8 file name, window caption, company);
  // throw ESiteDataError on failure.
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)> ExportHolders;
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      ExportTransactions;
};

// The date and time page: the source of the time sent to the controllers,
// the date and time themselves and the daylight-saving dates.
class TDateTimePage : public QWidget {
  Q_OBJECT
 public:
  TDateTimePage(TSettingsAccess settings, QWidget* parent = nullptr);
  QButtonGroup* rgTimeDateSource;  // 0 PC, 1 Master Time Controller, 2 Manual
  QDateEdit* dtpCurrentDate;
  QLineEdit* edCurrentTime;
  QCheckBox* cbApplyDaylightSaving;
  QDateEdit* dtpSummerStartDate;
  QDateEdit* dtpWinterStartDate;
  QPushButton* sbSendDateTime;
  // The event timer's once-a-second update while the source is "PC".
  void ClockTick(double now);
  void SourceChanged();
  // The date and time to send; a typed time that does not exist is refused
  // with its message (empty result).
  std::optional<double> DateTimeToSend();
  // Starts the date/time upload with the value to send.
  std::function<void(double dateTime)> SendDateTime;
  // A controller's clock as read by the communications: its date and its
  // time as "hh:nn:ss".
  void ControllerTimeRead(int year, int month, int day, const std::string& timeText);

 private:
  TSettingsAccess settings_;
};

// Colours the text of report view cells: the holder rows of deleted or
// inactive holders in silver, "Denied" transaction cells in maroon (white on
// a selected row).
class TReportTextColourDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // Returns the colour for a cell, or an invalid colour for the normal one.
  using TColourFunction = std::function<QColor(int sourceRow, const QString& text, bool selected)>;
  TReportTextColourDelegate(TColourFunction colour, QObject* parent = nullptr);
  QColor CellColour(const QModelIndex& index, bool selected) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  TColourFunction colour_;
};
// The transaction view's colour rule.
QColor DeniedCellColour(const QString& text, bool selected);
