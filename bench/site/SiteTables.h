#pragma once
// The site run's work on the site database's tables, apart from the
// communications' own names (the two headers define the slot count alike).
#include <cstdint>
#include <string>
#include <vector>

class TDataModule;

// Fills a fresh site as an administrator would, through the module's open
// tables: the first controllers active, groups, holidays, access parameters
// and holders with access parameters on every controller, all marked for
// upload to the active controllers.
void BuildSite(TDataModule& dm, int controllerCount, int holderCount);

// How many "TXNs" rows each DeviceID 0 to 15 has, read through a table of
// its own.
std::vector<int> TransactionsPerController();
// How many "TXNs" rows are stamped from `start` to `end`, both included.
int TransactionsStampedBetween(double start, double end);

// A holder's row as far as the run changes it.
struct THolderState {
  std::string FirstName;
  int64_t Card = 0;
  int32_t Controllers = 0;
  bool operator==(const THolderState&) const = default;
};
// Holder `key` in the module's table; a card of -1 when there is none.
THolderState HolderState(TDataModule& dm, int key);
// Holder `key` edited and posted as the holder editor does: a new name and
// card, marked for upload to the controllers of `controllers`.
void ChangeHolder(TDataModule& dm, int key, int64_t card, uint32_t controllers);
