/*
 * Implements the site tables on maps and vectors in memory. Reads hand out copies, so a caller
 * must write a changed row back through an update call. A keyed write that finds its row changes
 * the table and adds one to Writes; one that does not returns false and leaves both alone.
 */
#include "comms/MemoryCommsSiteData.h"

#include <algorithm>

namespace {
// A map iterates in ascending key order, which gives the by-key order the interface promises.
template <class Row>
std::vector<Row> Values(const std::map<int, Row>& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& [key, row] : rows) out.push_back(row);
  return out;
}
template <class Row>
std::optional<Row> Find(const std::map<int, Row>& rows, int key) {
  auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::vector<TControllerRow> TMemoryCommsSiteData::Controllers() { return Values(ControllerRows); }
std::optional<TControllerRow> TMemoryCommsSiteData::FindController(int id) { return Find(ControllerRows, id); }

bool TMemoryCommsSiteData::UpdateController(const TControllerRow& row) {
  // operator[] would insert a missing row, so find keeps an unknown DeviceID from being added.
  auto it = ControllerRows.find(row.DeviceID);
  if (it == ControllerRows.end()) return false;
  it->second = row;
  ++Writes;
  return true;
}

std::vector<THolderRow> TMemoryCommsSiteData::Holders() { return Values(HolderRows); }
std::optional<THolderRow> TMemoryCommsSiteData::FindHolder(int key) { return Find(HolderRows, key); }

bool TMemoryCommsSiteData::SetHolderControllers(int key, int32_t mask) {
  auto it = HolderRows.find(key);
  if (it == HolderRows.end()) return false;
  it->second.Controllers = mask;
  ++Writes;
  return true;
}

bool TMemoryCommsSiteData::DeleteHolder(int key) {
  if (HolderRows.erase(key) == 0) return false;
  ++Writes;
  return true;
}

std::vector<TAccessParameterRow> TMemoryCommsSiteData::AccessParameters() {
  return Values(AccessParameterRows);
}

bool TMemoryCommsSiteData::SetAccessParameterControllers(int key, int32_t mask) {
  auto it = AccessParameterRows.find(key);
  if (it == AccessParameterRows.end()) return false;
  it->second.Controllers = mask;
  ++Writes;
  return true;
}

std::vector<TCalendarDate> TMemoryCommsSiteData::Holidays() {
  // Sorts a copy and leaves HolidayDates as filled. Dates compare by year first, so annual
  // holidays, stored under 1900, precede those of later years.
  std::vector<TCalendarDate> out = HolidayDates;
  std::sort(out.begin(), out.end());
  return out;
}

void TMemoryCommsSiteData::AppendTransaction(const TTransactionRow& row) {
  TransactionRows.push_back(row);
  ++Writes;
}
