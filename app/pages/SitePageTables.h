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
};

// What the main window's pages call of the site's data module, beyond its
// tables. The program implements it over the data module.
class TSitePageServices {
 public:
  virtual ~TSitePageServices() = default;
  // Reopens the transaction query with the WHERE text and the values it
  // names, and reads the rows again; returns their number.
  virtual int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) = 0;
  virtual void MarkHolidaysRequired() = 0;
  // Every active controller's date and time pending, before a date upload.
  virtual void MarkDateTimeRequired() = 0;
  // The door buttons of the Controllers table's current row.
  virtual TDataModule::TDoorButtons CurrentDoorButtons() = 0;
  // Deletes the transactions older than days, asking first.
  virtual void TruncateTransactions(int days) = 0;
  // The site's backup and restore into and from archives (UTF-8 paths), and
  // the table maintenance; each leaves the tables open again. Backup and
  // restore return whether they went through, with what the data module
  // reported on the way in `error` (RunCollectingErrors).
  virtual bool BackupDatabase(const std::string& path, std::string& error) = 0;
  virtual bool RestoreDatabase(const std::string& path, std::string& error) = 0;
  virtual std::vector<TMaintenanceResult> RepairTables() = 0;
  virtual std::vector<TMaintenanceResult> OptimizeTables() = 0;
  // Exports for a spreadsheet (UTF-8 file name, window caption, company);
  // throw ESiteDataError on failure.
  virtual void ExportHolders(const std::string& file, const std::string& caption, const std::string& company) = 0;
  virtual void ExportTransactions(const std::string& file, const std::string& caption,
                                  const std::string& company) = 0;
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
