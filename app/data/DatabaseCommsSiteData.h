#pragma once
// The site's tables as the communications see them, read and written in the
// open site database of the data module. Every call works on the tables as
// they stand, through work tables of its own, so the pages' tables keep
// their rows and positions. A work table is opened at its first use in an
// operation and kept until the operation ends, so that an exchange costs a
// keyed read or write and not the opening of a table; the data module's
// closing of the site (restore, repair, optimise, backup, logout) makes the
// store let go of them first.
#include <map>
#include <memory>
#include <string>

#include "comms/SiteData.h"

class TDataModule;
class TWorkTable;

class TDatabaseCommsSiteData : public TCommsSiteData {
 public:
  explicit TDatabaseCommsSiteData(TDataModule& module);
  ~TDatabaseCommsSiteData() override;
  TDatabaseCommsSiteData(const TDatabaseCommsSiteData&) = delete;
  TDatabaseCommsSiteData& operator=(const TDatabaseCommsSiteData&) = delete;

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
  void OperationEnded() override { CloseTables(); }

  // How many work tables are open now, and how many were opened since the
  // store was made: what an operation costs in openings.
  size_t OpenTableCount() const { return Open_.size(); }
  int64_t TableOpenings() const { return Openings_; }

 private:
  TWorkTable& Work(const char* table);
  void CloseTables();

  TDataModule& Module_;
  int ClosingListener_ = 0;
  std::map<std::string, std::unique_ptr<TWorkTable>> Open_;
  int64_t Openings_ = 0;
};
