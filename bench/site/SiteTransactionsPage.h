#pragma once
// The site run's transactions page over the log the download left: the
// page made as the program makes it and shown offscreen, a quick range
// picked, the filter off again, a scroll to the last row and a sort by a
// column, each timed from the input to the rows painted beside the goal of
// a tenth of a second; then the page's view printed to a PDF file and the
// log exported, each with its progress counted. Every step prints its
// time, its bound or goal and its peak of resident memory.
#include <string>

class TDataModule;

// logRows: the rows the log must hold. Returns the faults found (rows
// missing from the page, a range that shows other rows than the log holds
// for it, a print or export that did not finish or lost rows).
int BrowseTransactionsPage(TDataModule& dm, int logRows, const std::string& workFolder);
