#pragma once
// The site run's work on the site database's tables, apart from the
// communications' own names (the two headers define the slot count alike).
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
