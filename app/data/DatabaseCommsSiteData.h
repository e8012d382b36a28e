#pragma once
// The site's tables as the communications see them, read and written in the
// open site database of the data module. Every call works on the tables as
// they stand, through work tables of its own, so the pages' tables keep
// their rows and positions.
#include "comms/SiteData.h"

class TDataModule;

class TDatabaseCommsSiteData : public TCommsSiteData {
 public:
  explicit TDatabaseCommsSiteData(TDataModule& module) : Module_(module) {}

  std::vector<TControllerRow> Controllers() override;
  std::optional<TControllerRow> FindController(int deviceId) override;
  bool UpdateController(const TControllerRow& row) override;
  std::vector<THolderRow> Holders() override;
  std::optional<THolderRow> FindHolder(int key) override;
  bool SetHolderControllers(int key, int32_t mask) override;
  bool DeleteHolder(int key) override;
  std::vector<TAccessParameterRow> AccessParameters() override;
  bool SetAccessParameterControllers(int key, int32_t mask) override;
  std::vector<TCalendarDate> Holidays() override;
  void AppendTransaction(const TTransactionRow& row) override;

 private:
  TDataModule& Module_;
};
