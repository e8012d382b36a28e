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
  t.SetTransactionFilter = TransactionFilterOf(site, *TxnRows_);
  t.MarkHolidaysRequired = [&site] { site.MarkHolidaysRequired(); };
  t.MarkDateTimeRequired = [&site] { site.MarkDateTimeRequired(); };
  t.CurrentDoorButtons = [&site] { return site.CurrentDoorButtons(); };
  t.TruncateTransactions = [&site](int days) { site.TruncateTransactionsAsking(days); };
  t.ExportHolders = [&site](const std::string& file, const std::string& caption, const std::string& company) {
    site.ExportHolders(file, caption, company);
  };
  t.ExportTransactions = [&site](const std::string& file, const std::string& caption,
                                 const std::string& company) { site.ExportTransactions(file, caption, company); };
  // Each of these closes the tables and opens the same ones again.
  t.BackupDatabase = [&site](const std::string& path, std::string& error) {
    return RunCollectingErrors(site, error, [&] { return site.BackupDatabase(path); });
  };
  t.RestoreDatabase = [&site](const std::string& path, std::string& error) {
    return RunCollectingErrors(site, error, [&] { return site.RestoreDatabase(path); });
  };
  t.RepairTables = [&site] {
    auto results = site.RepairTables(true);
    site.OpenTables();
    return results;
  };
  t.OptimizeTables = [&site] {
    auto results = site.OptimizeTables(true);
    site.OpenTables();
    return results;
  };
  main.InstallPages(t);
}
