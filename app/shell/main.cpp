// The administrator program.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/CommsWindow.h"
#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "app/shell/MainWindow.h"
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
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/SitePageTables.h"
#include "app/pages/TransactionsPage.h"
#include "app/pages/UsersPage.h"
#include "app/shell/Progress.h"
#include "app/data/Schema.h"
#include "app/data/TxnReportRows.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"
#include "comms/PosixSerialPort.h"
#include "app/shell/Startup.h"
#include "platform/AppPaths.h"

namespace {

// Qt ends the process when it cannot reach a display; say why and what to do.
bool DisplayAvailable(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-platform") return true;
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!DisplayAvailable(argc, argv)) {
    std::fprintf(stderr,
                 "There is no display to show the windows on (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "To run without a screen: QT_QPA_PLATFORM=offscreen %s\n",
                 argv[0]);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvix Vanto Administrator");
  QApplication::setApplicationDisplayName("Quorvix Vanto Administrator");
  std::vector<std::string> args;
  const QStringList list = QApplication::arguments();
  for (int i = 1; i < list.size(); ++i) args.push_back(list[i].toStdString());
  if (ParseCommandLine(args).LoginFromStdin) InstallScriptedMessages();
  else InstallQtMessageBoxes();
  // The site database in the data folder the settings name.
  TDataModule site(AppPath());
  TDatabaseCommsSiteData commsData(site);
  TStartupOptions options;
  options.MakeComms = [&commsData]() -> std::unique_ptr<TCommsControl> {
    return std::make_unique<TWindowCommsControl>(std::make_unique<TPosixSerialPort>(), commsData);
  };
  // The transactions page reads the view whole; a refilter reads it again.
  std::unique_ptr<TTxnReportRows> txnRows;
  options.InstallPages = [&site, &txnRows](TFMain& main) {
    // Archive and maintenance runs show their progress over the main window.
    RouteProgressToWindow(site, main.FProcessing, &main);
    // Runs after the window is gone (closing down) must not reach it.
    QObject::connect(&main, &QObject::destroyed, [&site] {
      site.OnArchiveProgress = nullptr;
      site.OnTableProgress = nullptr;
    });
    if (!site.TablesOpen()) return;
    txnRows = std::make_unique<TTxnReportRows>(site.Transactions(), site.Table(kTableControllers));
    txnRows->Reload();
    TSitePageTables t;
    t.Holders = site.Table(kTableHolders);
    t.Controllers = site.Table(kTableControllers);
    t.AccessP = site.Table(kTableAccessP);
    t.Holidays = site.Table(kTableHolidays);
    t.Users = site.Table(kTableUsers);
    for (int n = 1; n <= kGroupCount; ++n) t.Groups[n - 1] = site.Table(GroupTableName(n));
    t.TxnRows = txnRows.get();
    TTxnReportRows* rows = txnRows.get();
    t.SetTransactionFilter = [&site, rows](const std::string& where, double start, double end) {
      site.SetTransactionFilter(where, start, end);
      rows->Reload();
      return static_cast<int64_t>(rows->RowCount());
    };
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
  };
  TStartup startup(site, std::move(options));
  return startup.Run(args);
}
