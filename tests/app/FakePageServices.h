#pragma once
// What the main window calls of the data module, for a window test on
// tables of its own: each call does what the test set, nothing otherwise.
#include <functional>
#include <string>
#include <vector>

#include "app/pages/SitePageTables.h"

class TFakeSitePageServices : public TSitePageServices {
 public:
  std::function<int64_t(const std::string& where, double startDate, double endDate)> OnSetTransactionFilter =
      [](const std::string&, double, double) { return int64_t(0); };
  std::function<void()> OnMarkHolidaysRequired = [] {};
  std::function<void()> OnMarkDateTimeRequired = [] {};
  // As the buttons are made: every one usable, none down.
  std::function<TDataModule::TDoorButtons()> OnCurrentDoorButtons = [] {
    return TDataModule::TDoorButtons{true, true, TDataModule::TDoorButton::Normal, TDataModule::TDoorButton::Normal};
  };
  std::function<void(int days)> OnTruncateTransactions = [](int) {};
  std::function<bool(const std::string& path, std::string& error)> OnBackupDatabase =
      [](const std::string&, std::string&) { return true; };
  std::function<bool(const std::string& path, std::string& error)> OnRestoreDatabase =
      [](const std::string&, std::string&) { return true; };
  std::function<std::vector<TMaintenanceResult>()> OnRepairTables = [] { return std::vector<TMaintenanceResult>{}; };
  std::function<std::vector<TMaintenanceResult>()> OnOptimizeTables = [] {
    return std::vector<TMaintenanceResult>{};
  };
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      OnExportHolders = [](const std::string&, const std::string&, const std::string&) {};
  std::function<void(const std::string& file, const std::string& caption, const std::string& company)>
      OnExportTransactions = [](const std::string&, const std::string&, const std::string&) {};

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
    OnExportHolders(file, caption, company);
  }
  void ExportTransactions(const std::string& file, const std::string& caption, const std::string& company) override {
    OnExportTransactions(file, caption, company);
  }
};
