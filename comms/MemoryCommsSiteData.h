#pragma once
// The site's tables held in memory: what the communications are tested and
// measured against until the data module provides the real tables.
#include <map>

#include "comms/SiteData.h"

class TMemoryCommsSiteData : public TCommsSiteData {
 public:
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

  // The tables themselves, by key, for tests to fill and check.
  std::map<int, TControllerRow> ControllerRows;
  std::map<int, THolderRow> HolderRows;
  std::map<int, TAccessParameterRow> AccessParameterRows;
  std::vector<TCalendarDate> HolidayDates;  // any order
  std::vector<TTransactionRow> TransactionRows;
  int Writes = 0;  // rows written or deleted
};
