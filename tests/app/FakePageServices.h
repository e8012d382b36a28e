/*
 * Answers the calls that pages and the main window make on their services, so a test can drive
 * them with results it chooses. The page fake keeps plain calls in public fields, which the test
 * reads afterwards, and passes calls that need a computed answer to replaceable functions. The
 * main window's fake keeps nothing and hands each call to such a function. The functions start
 * with harmless defaults, so a test sets just those it cares about. They run directly inside the
 * caller's call, and assigning an empty one makes the next call throw std::bad_function_call.
 */
#pragma once
// What the pages call of the main window, answered as a page test says:
// every call is counted or kept, the answers are the test's, and a test
// replaces a handler where it needs the call to do something.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/pages/PageServices.h"
#include "app/pages/SitePageTables.h"

// One object serves nine page interfaces, so a test can hand the same fake to whichever page it
// builds. Where several of them declare the same method, the single override here answers for all,
// and its record does not tell which page called.
class TFakePageServices : public THoldersPageServices,
                          public TAccessParametersPageServices,
                          public TControllersPageServices,
                          public THolidaysPageServices,
                          public TDateTimePageServices,
                          public TGroupListsPageServices,
                          public TProgramSettingsPageServices,
                          public TTransactionsPageServices,
                          public TMaintenancePageServices {
 public:
  // Read again on each call, so a test can change it between two steps and the page gets the new
  // value the next time it asks.
  TControllerMask Mask = 0;
  int PendingChanges = 0;
  // Kept in call order with repeats, so the size gives the number of calls and the last entry the
  // latest group.
  std::vector<int> StoredViews;
  // Grants every level until replaced. To refuse some, a test can set a function such as level <=
  // 2, which grants 2 and refuses 3.
  std::function<bool(int level)> HasLevel = [](int) { return true; };
  // As the buttons are made: every one usable, none down.
  TDataModule::TDoorButtons DoorButtons{true, true, TDataModule::TDoorButton::Normal,
                                        TDataModule::TDoorButton::Normal};
  // Marks and sends are counted apart, so a test can tell a page that only marked the holidays
  // from one that also sent them.
  int HolidayMarks = 0;
  int HolidaySends = 0;
  std::vector<double> DateTimesSent;
  int GroupSettingsShown = 0;
  std::vector<bool> AutoDownloads;
  std::vector<int> DownloadRates;
  std::vector<QString> CompanyNames;
  // Returns 0 whatever the filter is. The arguments are not recorded, so a test that wants to
  // check the where text or the dates must capture them in its own function.
  std::function<int64_t(const std::string& where, double startDate, double endDate)> Filter =
      [](const std::string&, double, double) { return int64_t(0); };
  std::vector<bool> AutoRefreshes;
  // The answer goes straight back to the code that is sorting. A test can count the steps here, or
  // return false at a chosen one to see how the page takes it.
  std::function<bool(int64_t done, int64_t total)> SortStep = [](int64_t, int64_t) { return true; };
  std::vector<int> Truncations;
  // Holds one value per name, the last one stored: storing "a" as "1" and then as "2" leaves a
  // single entry with "2". The order of calls is lost.
  std::map<std::string, std::string> Settings;
  // Unlike Settings, this keeps each call in order, so a flag set to true and then to false leaves
  // two entries.
  std::vector<std::pair<std::string, bool>> Flags;
  // Reports success and leaves the error text alone. To play a failure, a test's function must
  // return false and fill error itself, since it is the caller's own string.
  std::function<bool(const std::string& path, std::string& error)> Backup = [](const std::string&, std::string&) {
    return true;
  };
  std::function<bool(const std::string& path, std::string& error)> Restore = [](const std::string&, std::string&) {
    return true;
  };
  std::vector<std::string> MemoryDownloads;
  std::vector<std::string> MemoryUploads;
  // The default is an empty list, that is, a run with no result for any table. A test supplies
  // entries with Error filled in to show the page a failed table.
  std::function<std::vector<TMaintenanceResult>()> Repair = [] { return std::vector<TMaintenanceResult>{}; };
  std::function<std::vector<TMaintenanceResult>()> Optimize = [] { return std::vector<TMaintenanceResult>{}; };

  TControllerMask ActiveControllerMask() override { return Mask; }
  void PendingRowsChanged() override { ++PendingChanges; }
  void StoreLastView(int group) override { StoredViews.push_back(group); }
  bool HasAccessLevel(int level) override { return HasLevel(level); }
  TDataModule::TDoorButtons CurrentDoorButtons() override { return DoorButtons; }
  void MarkHolidaysRequired() override { ++HolidayMarks; }
  void SendHolidays() override { ++HolidaySends; }
  void SendDateTime(double dateTime) override { DateTimesSent.push_back(dateTime); }
  void ShowGroupSettings() override { ++GroupSettingsShown; }
  void AutoTxnDownloadChanged(bool on) override { AutoDownloads.push_back(on); }
  void TxnDownloadRateChanged(int rate) override { DownloadRates.push_back(rate); }
  void CompanyNameChanged(const QString& name) override { CompanyNames.push_back(name); }
  // The caller's arguments go through unchanged and the function's number is the result; nothing
  // is kept on the way.
  int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) override {
    return Filter(where, startDate, endDate);
  }
  void AutoTxnRefreshChanged(bool on) override { AutoRefreshes.push_back(on); }
  bool StepRowsSorted(int64_t done, int64_t total) override { return SortStep(done, total); }
  void TruncateTransactions(int days) override { Truncations.push_back(days); }
  // The subscript adds the name if it is new and overwrites it otherwise, so looking for a name in
  // the map shows whether it was ever stored.
  void StoreMaintenanceSetting(const std::string& name, const std::string& value) override { Settings[name] = value; }
  void StoreMaintenanceFlag(const std::string& name, bool value) override { Flags.emplace_back(name, value); }
  bool BackupDatabase(const std::string& path, std::string& error) override { return Backup(path, error); }
  bool RestoreDatabase(const std::string& path, std::string& error) override { return Restore(path, error); }
  void DownloadMemory(const std::string& prefix) override { MemoryDownloads.push_back(prefix); }
  void UploadMemoryImage(const std::string& path) override { MemoryUploads.push_back(path); }
  std::vector<TMaintenanceResult> RepairTables() override { return Repair(); }
  std::vector<TMaintenanceResult> OptimizeTables() override { return Optimize(); }
};

// What the main window calls of the data module, for a window test on
// tables of its own: each call does what the test set, nothing otherwise.
class TFakeSitePageServices : public TSitePageServices {
 public:
  // As with the other handlers here, whatever a test's function captures by reference must outlive
  // the window that may still call it. A running handler must not assign to its own field, as that
  // destroys the function being executed.
  std::function<int64_t(const std::string& where, double startDate, double endDate)> OnSetTransactionFilter =
      [](const std::string&, double, double) { return int64_t(0); };
  // Does nothing and leaves no trace, so a test that needs to know about the call sets a function
  // that counts it.
  std::function<void()> OnMarkHolidaysRequired = [] {};
  std::function<void()> OnMarkDateTimeRequired = [] {};
  // As the buttons are made: every one usable, none down.
  std::function<TDataModule::TDoorButtons()> OnCurrentDoorButtons = [] {
    // Built anew for each call, so a replacement can give different buttons from one call to the
    // next.
    return TDataModule::TDoorButtons{true, true, TDataModule::TDoorButton::Normal, TDataModule::TDoorButton::Normal};
  };
  std::function<void(int days)> OnTruncateTransactions = [](int) {};
  // Success by default with error untouched; no file is made at path, so a test that looks for one
  // has to create it in its own function.
  std::function<bool(const std::string& path, std::string& error)> OnBackupDatabase =
      [](const std::string&, std::string&) { return true; };
  std::function<bool(const std::string& path, std::string& error)> OnRestoreDatabase =
      [](const std::string&, std::string&) { return true; };
  std::function<std::vector<TMaintenanceResult>()> OnRepairTables = [] { return std::vector<TMaintenanceResult>{}; };
  std::function<std::vector<TMaintenanceResult>()> OnOptimizeTables = [] {
    return std::vector<TMaintenanceResult>{};
  };
  // The call returns nothing, so the window cannot learn from it that no file was written. A test
  // checks the request by capturing the three strings.
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      OnExportHolders = [](const std::string&, const std::string&, const std::string&) {};
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      OnExportTransactions = [](const std::string&, const std::string&, const std::string&) {};

  // Like the overrides below it, this only forwards, so the window sees exactly what the test's
  // function returns or throws.
  int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) override {
    return OnSetTransactionFilter(where, startDate, endDate);
  }
  void MarkHolidaysRequired() override { OnMarkHolidaysRequired(); }
  void MarkDateTimeRequired() override { OnMarkDateTimeRequired(); }
  TDataModule::TDoorButtons CurrentDoorButtons() override { return OnCurrentDoorButtons(); }
  void TruncateTransactions(int days) override { OnTruncateTransactions(days); }
  bool BackupDatabase(const std::string& path, std::string& error) override { return OnBackupDatabase(path, error); }
  bool RestoreDatabase(const std::string& path, std::string& error) override { return OnRestoreDatabase(path, error); }
  std::vector<TMaintenanceResult> RepairTables() override { return OnRepairTables(); }
  std::vector<TMaintenanceResult> OptimizeTables() override { return OnOptimizeTables(); }
  void ExportHolders(const std::string& file, const std::string& caption, const std::string& company) override {
    // All three arguments are strings, so the compiler would not notice two of them swapped; the
    // order must stay file, caption, company, here and in the transactions export.
    OnExportHolders(file, caption, company);
  }
  void ExportTransactions(const std::string& file, const std::string& caption, const std::string& company) override {
    OnExportTransactions(file, caption, company);
  }
};
