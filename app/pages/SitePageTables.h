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
