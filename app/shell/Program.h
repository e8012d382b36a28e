#pragma once
// The program as one piece: the site's data module, the communications over
// the machine's serial port, the main window with the pages bound to the
// site's tables, every hook between them. `main` runs it; the operator tests
// run the same object, so what they drive is what an operator gets.
#include <memory>
#include <string>
#include <vector>

#include "app/data/DataModule.h"
#include "app/pages/SitePageTables.h"
#include "app/shell/Startup.h"

class TDatabaseCommsSiteData;
class TTxnReportRows;

class TProgram : private TSitePageServices {
 public:
  struct TOptions {
    // false: Run returns once the main window is shown; the caller drives
    // the event loop (the operator tests).
    bool RunEventLoop = true;
  };

  // appPath: the program folder with its trailing '/'.
  explicit TProgram(const std::string& appPath) : TProgram(appPath, TOptions{}) {}
  TProgram(const std::string& appPath, TOptions options);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // The command line without the program's name; returns the exit code.
  int Run(const std::vector<std::string>& args);

  TDataModule& Site() { return Site_; }
  // Null until the login was accepted.
  TFMain* MainWindow() const { return Startup_ ? Startup_->MainWindow() : nullptr; }

 private:
  void InstallPages(TFMain& main);

  // The pages' calls on the data module.
  int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) override;
  void MarkHolidaysRequired() override;
  void MarkDateTimeRequired() override;
  TDataModule::TDoorButtons CurrentDoorButtons() override;
  void TruncateTransactions(int days) override;
  bool BackupDatabase(const std::string& path, std::string& error) override;
  bool RestoreDatabase(const std::string& path, std::string& error) override;
  std::vector<TMaintenanceResult> RepairTables() override;
  std::vector<TMaintenanceResult> OptimizeTables() override;
  void ExportHolders(const std::string& file, const std::string& caption, const std::string& company) override;
  void ExportTransactions(const std::string& file, const std::string& caption, const std::string& company) override;

  TDataModule Site_;
  std::unique_ptr<TDatabaseCommsSiteData> CommsData_;
  std::unique_ptr<TTxnReportRows> TxnRows_;
  std::unique_ptr<TStartup> Startup_;
};
