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
#include "app/pages/TransactionsPage.h"
#include "platform/DataSet.h"
#include "app/pages/PageCommon.h"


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
  // the table maintenance; each leaves the tables open again. Backup and
  // restore return whether they went through, with what the data module
  // reported on the way in `error` (RunCollectingErrors).
  std::function<bool(const std::string& path, std::string& error)> BackupDatabase;
  std::function<bool(const std::string& path, std::string& error)> RestoreDatabase;
  std::function<std::vector<TMaintenanceResult>()> RepairTables;
  std::function<std::vector<TMaintenanceResult>()> OptimizeTables;
  // Exports for a spreadsheet (UTF-8 file name, window caption, company);
  // throw ESiteDataError on failure.
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)> ExportHolders;
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      ExportTransactions;
};

// Runs a data-module operation whose failures the module reports through
// its error event, gathering them into `error` (one per line) rather than
// a message box each, so the caller says in one message what came of it.
template <class TRun>
bool RunCollectingErrors(TDataModule& module, std::string& error, TRun run) {
  auto previous = module.OnError;
  module.OnError = [&error](const std::string&, const std::string& text) {
    if (!error.empty()) error += "\r\n";
    error += text;
  };
  bool done = false;
  try {
    done = run();
  } catch (...) {
    module.OnError = previous;
    throw;
  }
  module.OnError = previous;
  return done;
}
