#include "app/shell/Program.h"

#include <QObject>

#include "app/data/DatabaseCommsSiteData.h"
#include "app/data/Schema.h"
#include "app/data/TxnReportRows.h"
#include "app/pages/SitePageTables.h"
#include "app/shell/CommsWindow.h"
#include "app/shell/ComponentDialogs.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Progress.h"
#include "comms/gui/QtSerialPort.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"

TProgram::TProgram(const std::string& appPath, TOptions options)
    : Site_(appPath), CommsData_(std::make_unique<TDatabaseCommsSiteData>(Site_)) {
  // A table password or server login the sessions lack is asked for.
  InstallSessionDialogs();
  TStartupOptions startup;
  startup.RunEventLoop = options.RunEventLoop;
  // Qt's serial port delivers each received byte through the event loop as
  // it arrives, so replies reach the sequencer while the window runs.
  startup.MakeComms = [this]() -> std::unique_ptr<TCommsControl> {
    return std::make_unique<TWindowCommsControl>(std::make_unique<TQtSerialPort>(), *CommsData_);
  };
  startup.InstallPages = [this](TFMain& main) { InstallPages(main); };
  Startup_ = std::make_unique<TStartup>(Site_, std::move(startup));
}

TProgram::~TProgram() {
  // The main window and its communications go before the data they use.
  Startup_.reset();
}

int TProgram::Run(const std::vector<std::string>& args) { return Startup_->Run(args); }

void TProgram::InstallPages(TFMain& main) {
  TDataModule& site = Site_;
  // Archive and maintenance runs show their progress over the main window.
  RouteProgressToWindow(site, main.FProcessing, &main);
  // Runs after the window is gone (closing down) must not reach it.
  QObject::connect(&main, &QObject::destroyed, [&site] {
    site.OnArchiveProgress = nullptr;
    site.OnTableProgress = nullptr;
    site.OnExportProgress = nullptr;
  });
  if (!site.TablesOpen()) return;
  TxnRows_ = std::make_unique<TTxnReportRows>(site.Transactions(), site.Table(kTableControllers));
  TxnRows_->Reload();
  TSitePageTables t;
  t.Holders = site.Table(kTableHolders);
  t.Controllers = site.Table(kTableControllers);
  t.AccessP = site.Table(kTableAccessP);
  t.Holidays = site.Table(kTableHolidays);
  t.Users = site.Table(kTableUsers);
  for (int n = 1; n <= kGroupCount; ++n) t.Groups[n - 1] = site.Table(GroupTableName(n));
  t.TxnRows = TxnRows_.get();
  main.InstallPages(t, *this);
}

int64_t TProgram::SetTransactionFilter(const std::string& where, double startDate, double endDate) {
  Site_.SetTransactionFilter(where, startDate, endDate);
  TxnRows_->Reload();
  return static_cast<int64_t>(TxnRows_->RowCount());
}

void TProgram::MarkHolidaysRequired() { Site_.MarkHolidaysRequired(); }

void TProgram::MarkDateTimeRequired() { Site_.MarkDateTimeRequired(); }

TDataModule::TDoorButtons TProgram::CurrentDoorButtons() { return Site_.CurrentDoorButtons(); }

void TProgram::TruncateTransactions(int days) { Site_.TruncateTransactionsAsking(days); }

// Each of these closes the tables and opens the same ones again.
bool TProgram::BackupDatabase(const std::string& path, std::string& error) {
  return RunCollectingErrors(Site_, error, [&] { return Site_.BackupDatabase(path); });
}

bool TProgram::RestoreDatabase(const std::string& path, std::string& error) {
  return RunCollectingErrors(Site_, error, [&] { return Site_.RestoreDatabase(path); });
}

std::vector<TMaintenanceResult> TProgram::RepairTables() {
  auto results = Site_.RepairTables(true);
  Site_.OpenTables();
  return results;
}

std::vector<TMaintenanceResult> TProgram::OptimizeTables() {
  auto results = Site_.OptimizeTables(true);
  Site_.OpenTables();
  return results;
}

void TProgram::ExportHolders(const std::string& file, const std::string& caption, const std::string& company) {
  Site_.ExportHolders(file, caption, company);
}

void TProgram::ExportTransactions(const std::string& file, const std::string& caption, const std::string& company) {
  Site_.ExportTransactions(file, caption, company);
}
