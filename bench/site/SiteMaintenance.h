#pragma once
// The site run's maintenance steps on the site as the communications left
// it: the truncation of the older half of the log beside SQLite deleting
// the same rows from a table of the same shape, repair and optimise beside
// SQLite checking and rebuilding that table, and backup and restore of the
// whole site beside zlib compressing and expanding the same bytes. Each
// step prints its time beside its comparison, the peak of resident memory
// during the step and the progress reports it gave.
#include <string>

class TDataModule;
class TDatabaseCommsSiteData;

// Adds rows to the log through the store, spread evenly over the 200 days
// before today, the DeviceIDs taking turns among the controllers.
void GrowLog(TDatabaseCommsSiteData& data, int rows, int controllers);

// Returns the number of faults (a step that failed, a restore that did not
// bring back the backed-up rows).
int RunMaintenance(TDataModule& dm, const std::string& workFolder, int truncDays);
