/*
 * Fills the site database through the module's open tables and reads it back for the run's checks.
 * BuildSite writes table by table, with values computed from loop counters, so a given pair of
 * counts gives the same rows each time. The holder functions locate a row by key in the module's
 * own table and so move that table's cursor, whereas the transaction counts walk the log through a
 * separate table opened for each call. A missing table or row throws, except in HolderState, which
 * returns a marker value.
 */
#include "bench/site/SiteTables.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Component.h"

namespace {

TZEFTARTable& Table(TDataModule& dm, const std::string& name) {
  TZEFTARTable* t = dm.Table(name);
  if (!t) throw std::runtime_error("no open table " + name);
  return *t;
}

// One bit for each controller from bit 0 up: 3 controllers give (1 << 3) - 1 = 7, which names
// DeviceIDs 0, 1 and 2.
int32_t ActiveMask(int controllers) { return static_cast<int32_t>((1u << controllers) - 1); }

}  // namespace

// The site as an administrator would enter it, through the module's tables.
void BuildSite(TDataModule& dm, int controllerCount, int holderCount) {
  TZEFTARTable& controllers = Table(dm, kTableControllers);
  for (int n = 0; n < controllerCount; ++n) {
    // The controller rows must exist already, one for each DeviceID from 0; they are edited in
    // place and none is added.
    if (!controllers.Locate(kColDeviceID, TVariant::Integer(n), 0)) throw std::runtime_error("no controller row");
    controllers.Edit();
    controllers.FieldByName(kColActive)->SetAsBoolean(true);
    controllers.Post();
  }
  for (int g = 1; g <= kGroupCount; ++g) {
    TZEFTARTable& group = Table(dm, GroupTableName(g));
    for (int k = 1; k <= 4; ++k) {
      group.Append();
      group.FieldByName(kColDescription)->SetAsString("Group " + std::to_string(g) + "." + std::to_string(k));
      group.Post();
    }
  }
  TZEFTARTable& holidays = Table(dm, kTableHolidays);
  // Naming std::array in the first entry fixes the element type of the list, and the other braces
  // convert to it.
  for (auto [y, m, d] : {std::array{1900, 1, 1}, {1900, 12, 25}, {1900, 12, 26}, {2027, 4, 2}, {2027, 4, 5}}) {
    holidays.Append();
    holidays.FieldByName(kColDate)->SetAsDateTime(EncodeDateValue(y, m, d));
    holidays.Post();
  }
  TZEFTARTable& accessP = Table(dm, kTableAccessP);
  for (int key = 1; key <= 8; ++key) {
    if (!accessP.Locate(kColKey, TVariant::Integer(key), 0)) throw std::runtime_error("no access parameter row");
    accessP.Edit();
    for (int d = 0; d < kScheduleDays; ++d) {
      // Keys 1 to 4 have the first zone active on days 0 to 4 only, keys 5 to 8 on every day; the
      // third zone follows even keys.
      accessP.FieldByName(TimeZoneActiveColumnName(d, 1))->SetAsBoolean(d < 5 || key > 4);
      accessP.FieldByName(TimeZoneActiveColumnName(d, 3))->SetAsBoolean(key % 2 == 0);
      // Times are fractions of a day: key 2 gets 9/24, 12.5/24 and 18/24, that is 9:00, 12:30 and
      // 18:00.
      accessP.FieldByName(BreakTimeColumnName(d, 1))->SetAsDateTime((7 + key) / 24.0);
      accessP.FieldByName(BreakTimeColumnName(d, 2))->SetAsDateTime(12.5 / 24.0);
      accessP.FieldByName(BreakTimeColumnName(d, 3))->SetAsDateTime((16 + key % 3) / 24.0);
    }
    accessP.FieldByName(kColControllers)->SetAsInteger(ActiveMask(controllerCount));
    accessP.Post();
  }
  TZEFTARTable& holders = Table(dm, kTableHolders);
  for (int k = 0; k < holderCount; ++k) {
    holders.Append();
    holders.FieldByName(kColKey)->SetAsInteger(k);
    holders.FieldByName(kColFirstName)->SetAsString("First" + std::to_string(k));
    // Last names repeat every 97 holders, so holders 0 and 97 share "Last0", while first names and
    // card numbers stay distinct.
    holders.FieldByName(kColLastName)->SetAsString("Last" + std::to_string(k % 97));
    // The value stays within 1 to 4, matching the four rows added to each group table; holder 0
    // gets 2 in group 1.
    for (int g = 1; g <= kGroupCount; ++g) holders.FieldByName(GroupColumnName(g))->SetAsInteger(1 + (k + g) % 4);
    holders.FieldByName(kColActive)->SetAsBoolean(true);
    holders.FieldByName(kColCardNumber)->SetAsInteger(1000000 + 7 * int64_t(k));
    holders.FieldByName(kColAPB)->SetAsBoolean(k % 5 == 0);
    // Every controller slot is filled, not just the active ones. Values run from 0 to 9: holder 3
    // on slot 2 gets 5 for A and 7 for B.
    for (int c = 0; c < kControllerCount; ++c) {
      holders.FieldByName(AccessParameterColumnName(c, 'A'))->SetAsInteger((k + c) % 10);
      holders.FieldByName(AccessParameterColumnName(c, 'B'))->SetAsInteger((k + 2 * c) % 10);
    }
    holders.FieldByName(kColDelete)->SetAsBoolean(false);
    holders.FieldByName(kColControllers)->SetAsInteger(ActiveMask(controllerCount));
    holders.Post();
  }
}

namespace {

// Every "TXNs" row in turn, through a table of its own.
void WalkTransactions(const std::function<void(TZEFTARTable&)>& row) {
  // The table is created under a local owner and not deleted here. Its database and table names
  // must be set before Open.
  TComponent owner(nullptr);
  auto* txns = new TZEFTARTable(&owner);
  txns->SetDatabaseName(kSiteDatabaseName);
  txns->SetTableName(kTableTXNs);
  txns->Open();
  for (txns->First(); !txns->Eof(); txns->Next()) row(*txns);
  txns->Close();
}

}  // namespace

std::vector<int> TransactionsPerController() {
  std::vector<int> perController(kControllerCount, 0);
  WalkTransactions([&](TZEFTARTable& txns) {
    const int id = txns.FieldByName(kColDeviceID)->AsInteger();
    // A row whose DeviceID is outside the slots is left out, so the counts can add up to less than
    // the rows in the log.
    if (id >= 0 && id < kControllerCount) ++perController[id];
  });
  return perController;
}

int TransactionsStampedBetween(double start, double end) {
  int rows = 0;
  WalkTransactions([&](TZEFTARTable& txns) {
    const double stamp = txns.FieldByName(kColDatestamp)->AsDateTime();
    // The comparison adds 1 or 0, and a stamp equal to either end counts.
    rows += stamp >= start && stamp <= end;
  });
  return rows;
}

THolderState HolderState(TDataModule& dm, int key) {
  TZEFTARTable& h = Table(dm, kTableHolders);
  // No row is a result here, not an error, so a caller can compare it with another state.
  if (!h.Locate(kColKey, TVariant::Integer(key), 0)) return {"(none)", -1, -1};
  return {h.FieldByName(kColFirstName)->AsString(), h.FieldByName(kColCardNumber)->AsLargeInt(),
          h.FieldByName(kColControllers)->AsInteger()};
}

void ChangeHolder(TDataModule& dm, int key, int64_t card, uint32_t controllers) {
  TZEFTARTable& h = Table(dm, kTableHolders);
  if (!h.Locate(kColKey, TVariant::Integer(key), 0)) throw std::runtime_error("no holder " + std::to_string(key));
  h.Edit();
  h.FieldByName(kColFirstName)->SetAsString("Changed");
  h.FieldByName(kColCardNumber)->SetAsInteger(card);
  // The cast keeps the mask's bits; with bit 31 set, the stored number is negative.
  h.FieldByName(kColControllers)->SetAsInteger(static_cast<int32_t>(controllers));
  h.Post();
}
