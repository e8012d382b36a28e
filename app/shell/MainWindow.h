#pragma once
// The main window's frame: the navigation bar with its folders and the level
// each folder and item needs, the page switching, the event timer (port
// status, automatic download, clock), the status bar, the first-time panel,
// logout, closing, report printing and the view menu. The pages themselves
// sit in the page stack as placeholders until they are built.
#include <QMainWindow>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/CommsGlue.h"
#include "app/editors/AddEditUser.h"
#include "app/editors/CopyAccessParameters.h"
#include "app/editors/EditAccessParameters.h"
#include "app/editors/EditController.h"
#include "app/pages/AccessParametersPage.h"
#include "app/pages/ConfigReport.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/DateTimePage.h"
#include "app/pages/GroupListsPage.h"
#include "app/pages/GroupSettingsPage.h"
#include "app/pages/HolidaysPage.h"
#include "app/pages/MaintenancePage.h"
#include "app/pages/PageCommon.h"
#include "app/pages/PageServices.h"
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/SitePageTables.h"
#include "app/pages/TransactionsPage.h"
#include "app/pages/UsersPage.h"
#include "app/data/SiteData.h"
#include "platform/gui/ReportRows.h"
#include "platform/gui/ReportView.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QMenu;
class QPrinter;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolButton;
class QWidget;
class TFLoading;
class THoldersPage;
class TFProcessing;
class TFrame2;
class TNavigationBar;
class TZRKToolbox;

// The outcome of a login dialog: accepted and the level it accepted.
struct TLoginResult {
  bool Accepted = false;
  int AccessLevel = 0;
};

// Folder numbers of the navigation bar.
enum TMainFolder : int {
  fdConfiguration = 0, fdCardHolders = 1, fdGroups = 2, fdTransactions = 3, fdReports = 4,
  fdAdministration = 5, fdLogout = 6,
};

// The window is what its pages call: each page gets it, as the services
// of that page, when the page is made.
class TFMain : public QMainWindow,
              private TSettingsAccess,
              private THoldersPageServices,
              private TAccessParametersPageServices,
              private TControllersPageServices,
              private THolidaysPageServices,
              private TDateTimePageServices,
              private TGroupListsPageServices,
              private TProgramSettingsPageServices,
              private TTransactionsPageServices,
              private TMaintenancePageServices {
  Q_OBJECT
 public:
  // comms may be null: then the window makes one over the machine's serial
  // port. login runs a login dialog (start-up passes the real one).
  TFMain(TSiteData& data, int accessLevel, std::unique_ptr<TCommsControl> comms,
         std::function<TLoginResult()> login, TFLoading* loading = nullptr);
  ~TFMain() override;

  // The creation steps; run once by the constructor and again after a logout.
  void FormCreate();
  // The showing steps; run at the first showing and again after a logout.
  void FormShow();

  bool CheckAccess(int neededLevel, bool showMessage);
  void GoToPage(int folder, int item, bool itemInHeader, QWidget* page);
  void LoadSettings();
  void FillComPortList(int portNumber);
  void ComPortChanged();  // the operator picked another entry of cbComPort

  void RunCommsOp(int operation, bool interactive);
  // sbSendAccessParameters: the current access parameter's upload, for
  // the ones the controllers take (1 to 8).
  void SendAccessParameters();
  uint16_t GetActiveControllerMask();
  void UpdateUploadIndicators();
  void OnCOMOpen();
  void OnCOMClose();

  // One tick of the 250 ms event timer.
  void EventTimerTick();
  void Logout();
  void ItemClick(int folder, int item);

  // Printing of the report views.
  static int CmToTwips(double centimetres);
  TReportPrintSettings PrintSettings(const QString& title) const;
  // False when the operator cancelled it from the progress window.
  bool PrintView(TReportView& view, QPrinter& printer);
  // With the print preview, as the operator prints.
  void PrintView(TReportView& view);
  // Fills the configuration report from the current controller, when the
  // pages are installed; PrintConfiguration then prints it.
  void BuildConfiguration();
  void PrintConfiguration();
  QString ReportTitle(const TReportView& view) const;
  // What Printer Setup chose; every print and preview starts from it.
  QPrinter& Printer();
  // The view menu's target on the current page, or none.
  TReportView* ViewMenuTarget() const;
  void PopulateViewMenu();

  // Puts the pages bound to the site's tables into the page stack in place
  // of the placeholders; a null table leaves its placeholder. The settings
  // pages and the maintenance page come with them. The site's services
  // outlive the window.
  void InstallPages(const TSitePageTables& tables, TSitePageServices& site);
  // Showing the transactions page: its rows read again, the newest one
  // current, the filter applied again while it is on. Also after the
  // Download item, a truncation, and a silent download while the page is
  // shown with its automatic refresh on.
  void tsTransactionsShow();
  // Showing the holders page: the upload indicators, then the page moves
  // to the first holder whose first name begins with "a" and reads its
  // rows afresh.
  void tsHoldersShow();
  // An operation of the communications window has ended.
  void CommsFinished(int operation, bool silent);
  // The communications window's port status and line statistics.
  void CommsPortStatus(const std::string& caption);
  void CommsStatistics(const std::string& hint);
  // Operation 9 read a controller's clock: the date and time page shows it.
  void ControllerTimeRead(const TSendDate& date, const std::string& timeText);
  // After the data module closed and opened its tables again (backup,
  // restore, repair, optimisation): the pages read them afresh.
  void TablesReopened();
  // The group settings page was left: the holders page and the group lists
  // take the names and choices stored there.
  void GroupSettingsLeft();
  // What the date and time page holds now, for the date/time frame; the
  // computer's clock until that page is in place.
  TDateTimeToSend DateTimeToSend() const;
  // The report views' layouts, kept in the data module's view store: read
  // when the pages are installed, written when the window closes.
  void LoadViewLayouts();
  void SaveViewLayouts();
  THoldersPage* HoldersPage = nullptr;
  TTransactionsPage* TransactionsPage = nullptr;
  TControllersPage* ControllersPage = nullptr;
  THolidaysPage* HolidaysPage = nullptr;
  TUsersPage* UsersPage = nullptr;
  TProgramSettingsPage* ProgramSettingsPage = nullptr;
  TGroupSettingsPage* GroupSettingsPage = nullptr;
  TGroupListsPage* GroupListsPage = nullptr;
  TMaintenancePage* MaintenancePage = nullptr;
  TDateTimePage* DateTimePage = nullptr;
  TAccessParametersPage* AccessParametersPage = nullptr;
  // The grouping menu of the Card Holders folder's "Grouping" item: one
  // radio entry per grouping the holders page offers.
  QMenu* HolderGroups = nullptr;
  void PopupGroupingMenu();
  // Asks where an export goes (title, suggested file name in the program
  // folder); empty when cancelled. Tests answer it.
  std::function<QString(const QString& title, const QString& fileName)> AskExportFile;
  void ExportHolders();
  void ExportTransactions();

  // Registers the backup and memory-image file types for the desktop.
  void RegisterFileTypes();

  // State the tests look at.
  int UserLevel() const { return UserLevel_; }
  int CreateCount() const { return CreateCount_; }
  int ItemActions() const { return ItemActions_; }  // item clicks handled
  TDownloadCountdown& DownloadCountdown() { return Download_; }
  int EventCountdown() const { return EventCountdown_; }
  bool AutoTxnDownload() const { return AutoTxnDownload_; }
  void SetAutoTxnDownload(bool on);  // the check box's click handling
  // The next close needs no confirmation (a refused login, a scripted run).
  void SetTerminating() { Terminating_ = true; }
  int TxnDownloadRate() const { return TxnDownloadRate_; }
  TCommsControl& Comms() { return *Comms_; }
  TZRKToolbox& Toolbox() { return *Toolbox_; }
  QString CompanyName() const;

  TFrame2* Frame21;
  TNavigationBar* Bar;
  QLabel* pHeader;
  QToolButton* sbUploadRequired;
  QStackedWidget* PageControl1;
  QWidget* tsHolders;
  QWidget* tsDateTime;
  QWidget* tsUsers;
  QWidget* tsProgramSettings;
  QWidget* tsMaintenance;
  QWidget* tsTransactions;
  QWidget* tsGroups;
  QWidget* tsGroupLists;
  QWidget* tsConfigPrint;
  QWidget* tsControllers;
  QWidget* tsAccessParameters;
  QWidget* tsHolidays;
  TReportView* HolderView;
  TReportView* TXNView;
  TReportView* ConfigView;
  QToolButton* sbSendHolders;
  QToolButton* sbSendAccessParameters;
  QAbstractButton* sbSendHolidays;  // the holidays page's own once it is in place
  QToolButton* sbSendDateTime;
  QComboBox* cbComPort;
  // The languages of the language files, the built-in one first; the
  // position picked is the language switched to and the one stored.
  QComboBox* cbLanguage;
  void LanguageChanged(int index);
  // The time source picked on the date and time page: 0 PC, 1 Master Time
  // Controller, 2 Manual (PC until that page is in place).
  int TimeDateSource() const;
  QLabel* edCompanyName;
  QWidget* FirstTimePanel;
  QSplitter* Splitter2;
  QLabel* pCOMStatus;
  QLabel* CommStats = nullptr;
  QTimer* timEvents;
  QTimer* timStartupTimer;
  QMenu* pumView;
  TFProcessing* FProcessing = nullptr;
  // What the report views show until the data module fills them.
  TReportMemoryRows HolderRows{{{"FullName", "Name"}, {"CardNumber", "Card"}, {"Group1", "Group"}}};
  TReportMemoryRows TxnRows{{{"Datestamp", "Date\\Time"}, {"Owner", "Holder"}, {"Description", "Event"}}};
  TReportMemoryRows ConfigRows{{{"Group", "Group"}, {"Property", "Property"}, {"Value", "Value"}}};

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Hints of the window's controls reach status panel 0.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildBar();
  // Gives the bar's folder buttons Alt keys the window's other buttons do
  // not use.
  void ReserveBarMnemonics();
  void BuildPages();
  bool FolderChangeCheck(int oldFolder, int newFolder);
  void AfterFolderChange(int folder);
  void SetHeader(int folder, int item, bool withItem);
  QWidget* NewPage(const char* name, const QString& caption);
  void LoadingAction(const QString& text);
  bool AnyGroupInUse();
  void PaintPortStatus();
  // Makes `page` the current page; its show handling runs once, also when
  // it was the current page already.
  void ShowPage(QWidget* page);
  // The show handling of the pages that have one of their own.
  void PageShown(QWidget* page);
  // The transactions page's refresh controls from the settings, then the
  // click handling of its automatic-refresh box.
  void LoadTxnRefreshSettings();
  // After an operator's upload or download: the tables' rows lost their
  // pending marks or took the controllers' values, so the pages read them
  // again, and the indicators follow.
  void PagesAfterComms();
  // The view menu on a report view's right click.
  void AttachViewMenu(TReportView* view);
  // Settings a restore brought back: the window and its pages show them.
  void SettingsRestored();
  // The maintenance page's controls from the stored settings.
  void LoadMaintenanceSettings();

  // What the pages call (MainWindowPages.cpp).
  TVariant ReadSetting(const std::string& name, const TVariant& defaultValue) override;
  void WriteSetting(const std::string& name, const TVariant& value) override;
  TControllerMask ActiveControllerMask() override;
  void PendingRowsChanged() override;
  void StoreLastView(int group) override;
  bool HasAccessLevel(int level) override;
  TDataModule::TDoorButtons CurrentDoorButtons() override;
  void MarkHolidaysRequired() override;
  void SendHolidays() override;
  void SendDateTime(double dateTime) override;
  void ShowGroupSettings() override;
  void AutoTxnDownloadChanged(bool on) override;
  void TxnDownloadRateChanged(int rate) override;
  void CompanyNameChanged(const QString& name) override;
  int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) override;
  void AutoTxnRefreshChanged(bool on) override;
  bool StepRowsSorted(int64_t done, int64_t total) override;
  void TruncateTransactions(int days) override;
  void StoreMaintenanceSetting(const std::string& name, const std::string& value) override;
  void StoreMaintenanceFlag(const std::string& name, bool value) override;
  bool BackupDatabase(const std::string& path, std::string& error) override;
  bool RestoreDatabase(const std::string& path, std::string& error) override;
  void DownloadMemory(const std::string& prefix) override;
  void UploadMemoryImage(const std::string& path) override;
  std::vector<TMaintenanceResult> RepairTables() override;
  std::vector<TMaintenanceResult> OptimizeTables() override;

  TSiteData& Data_;
  std::unique_ptr<TCommsControl> Comms_;
  std::function<TLoginResult()> Login_;
  TFLoading* Loading_;
  std::unique_ptr<TFLoading> OwnLoading_;
  std::unique_ptr<TZRKToolbox> Toolbox_;
  int UserLevel_ = 0;
  int EventCountdown_ = 1000;
  TDownloadCountdown Download_;
  bool PortPending_ = false;
  bool AutoTxnDownload_ = false;
  int TxnDownloadRate_ = 240;
  bool LoadingPage_ = false;
  bool ShowPending_ = true;
  bool Terminating_ = false;  // closing without asking (a refused login)
  int CreateCount_ = 0;
  int ItemActions_ = 0;
  QString CompanyName_;
  std::unique_ptr<QPrinter> Printer_;
  // The controller the configuration report was last built for.
  int ConfigController_ = -1;
  // Set by InstallPages: the pages exist only with it.
  TSitePageServices* SiteServices_ = nullptr;
};
