#pragma once
// The site store tests' work on the site database's tables, apart from the
// communications' names (the two headers define the slot count alike).
#include <cstdint>
#include <set>
#include <string>
#include <utility>

class TDataModule;

// A transaction as the log holds it: its controller and its time stamp in
// whole seconds.
using TLogged = std::pair<int, int64_t>;

int64_t StampSeconds(double dateTime);
// Every "TXNs" row, read through a table of its own.
std::multiset<TLogged> LoggedTransactions();
// A holder row as the administrator's page writes it: marked for the
// controllers in mask.
void PutHolder(TDataModule& dm, int key, int64_t card, int32_t mask);
// Makes the closed site's transaction log as long as a table may grow.
void FillLogToItsLimit(const std::string& dataFolder);
