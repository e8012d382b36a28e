#pragma once
// The program's pages and reports driven at size as an operator drives
// them, shared by the benchmarks that time them: a move on a report view
// settled until painted, the transactions page's services as the program's
// assembly gives them, a view printed to a PDF file and the log exported,
// each with its progress counted, and a step's time with its peak of
// resident memory.
#include <cstdint>
#include <functional>
#include <string>

#include "app/pages/PageServices.h"

class QWidget;
class TDataModule;
class TReportView;
class TTxnReportRows;

// Everything the last input caused is painted before the clock stops.
void Settle(QWidget& w);
// A click on the middle of a column's header: sorts by it, or turns the sort.
void ClickColumnHeader(TReportView& view, int column);
// Ctrl+End in the view: to the last row.
void KeyToLastRow(TReportView& view);

// What the program's assembly does for the transactions page: the module's
// view reopened with the condition, the rows read again.
class TBenchTxnPageServices : public TTransactionsPageServices {
 public:
  TBenchTxnPageServices(TDataModule& site, TTxnReportRows& rows) : Site_(site), Rows_(rows) {}
  int64_t SetTransactionFilter(const std::string& where, double start, double end) override;
  void AutoTxnRefreshChanged(bool) override {}
  // Nobody stops a sort in a bench: every step goes on.
  bool StepRowsSorted(int64_t, int64_t) override { return true; }

 private:
  TDataModule& Site_;
  TTxnReportRows& Rows_;
};

// A step's wall time, and the resident memory at its start and at its peak
// (the high-water mark starts again at the step).
struct TStepMeasure {
  double Seconds = 0;
  long StartKiB = 0;
  long PeakKiB = 0;
};
TStepMeasure MeasureStep(const std::function<void()>& step);
// One line for the step: its name, time, what it is set beside (a bound,
// a goal, a comparison) and its peak of resident memory with the rise.
void PrintMeasured(const char* step, const TStepMeasure& m, const std::string& beside);

// The view printed to a PDF file with the page footer the program prints;
// every page told to the progress counter as the progress window hears it.
struct TPrintOutcome {
  bool Done = false;
  int Pages = 0;
  int Reports = 0;
  uintmax_t Bytes = 0;
};
TPrintOutcome PrintViewToPdf(TReportView& view, const std::string& pdf);

// The transaction view exported for a spreadsheet through the data module;
// returns the progress reports it gave.
int ExportTransactionsCounted(TDataModule& dm, const std::string& csv);
