/*
 * Drives one transactions page through a fixed series of steps, timing each and then checking what
 * it left. The page, its view and the checks share one row source, so the row count read after a
 * step is what the page shows. Each step starts from the state the one before left, so their order
 * matters: the filter must be off again before the scroll and the sorts expect the full log.
 * Faults are printed and counted and the run goes on, so one call can report several.
 */
#include "bench/site/SiteTransactionsPage.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QScrollBar>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "app/data/TxnReportRows.h"
#include "app/pages/PageRules.h"
#include "app/pages/TransactionsPage.h"
#include "bench/site/PageSteps.h"
#include "bench/site/SiteTables.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/gui/ReportView.h"

namespace {

// A time over the goal is only marked in the printed line; it does not add to the faults.
constexpr double kGoalSeconds = 0.1;

// The verdict uses the unrounded time, so 0.101 s is OVER although it would print as 0.10.
std::string Goal(const TStepMeasure& m) {
  char text[64];
  std::snprintf(text, sizeof text, "goal %.2f s %s", kGoalSeconds, m.Seconds <= kGoalSeconds ? "ok" : "OVER");
  return text;
}

// Counts newline bytes, so a last line without one is not counted and a file that cannot be opened
// gives 0. An export of 200 rows must give 203, the three heading lines included.
int64_t LinesOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  int64_t lines = 0;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) lines += *it == '\n';
  return lines;
}

}  // namespace

int BrowseTransactionsPage(TDataModule& dm, int logRows, const std::string& workFolder) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::printf("  ERROR %s\n", what.c_str());
    ++faults;
  };
  // The rows and services are declared before the page, which holds on to them, so that the page
  // is destroyed first.
  TTxnReportRows rows(dm.Transactions(), dm.Table(kTableControllers));
  TBenchTxnPageServices services(dm, rows);
  std::unique_ptr<TTransactionsPage> page;
  // The time includes constructing the page, not just showing it, and ends once the page has
  // settled.
  const TStepMeasure shown = MeasureStep([&] {
    page = std::make_unique<TTransactionsPage>(&rows, services);
    page->resize(1000, 700);
    page->show();
    page->ShowPage();
    Settle(*page);
  });
  PrintMeasured("show the transactions page", shown, Goal(shown));
  TReportView& view = *page->TXNView;
  // Rows count from 0 with the newest last, so a log of 200 rows must open on row 199. An empty
  // log has no current row to check.
  if (rows.RowCount() != logRows)
    fault("the page shows " + std::to_string(rows.RowCount()) + " rows of " + std::to_string(logRows));
  else if (logRows > 0 && view.CurrentRow() != logRows - 1)
    fault("the page opens on row " + std::to_string(view.CurrentRow()) + ", not on the newest");

  // Last month: the log spans the months before today, so it has rows.
  constexpr int kLastMonth = 5;
  // Filtering is switched on and settled outside the measurement, so the timed step holds only the
  // choice of the range.
  page->SetFiltering(true);
  Settle(*page);
  const TStepMeasure ranged = MeasureStep([&] {
    // Emitting the signal stands for a user picking that entry; the index must mean the same range
    // to the combo box and to QuickRangeDates below.
    emit page->cbQuickrange->activated(kLastMonth);
    Settle(*page);
  });
  const TDateRange month = *QuickRangeDates(kLastMonth, TodayDate());
  // The expected count comes from a separate walk of the log with both ends included, so it does
  // not depend on the page's filter.
  const int inMonth = TransactionsStampedBetween(FilterDateTime(month.Start, kQuickRangeStartTime),
                                                 FilterDateTime(month.End, kQuickRangeEndTime));
  PrintMeasured("quick range Last month", ranged, Goal(ranged) + ", " + std::to_string(rows.RowCount()) + " rows");
  if (rows.RowCount() != inMonth)
    fault("last month shows " + std::to_string(rows.RowCount()) + " rows; the log has " + std::to_string(inMonth));
  const TStepMeasure unfiltered = MeasureStep([&] {
    page->SetFiltering(false);
    Settle(*page);
  });
  PrintMeasured("filter off", unfiltered, Goal(unfiltered));
  if (rows.RowCount() != logRows) fault("with the filter off the page shows " + std::to_string(rows.RowCount()));

  // Going back to the first row, untimed, makes the key press cross the whole log.
  view.SetCurrentRow(0);
  Settle(*page);
  const TStepMeasure scrolled = MeasureStep([&] {
    KeyToLastRow(view);
    Settle(*page);
  });
  PrintMeasured("scroll to the end", scrolled, Goal(scrolled));
  if (logRows > 0 && view.CurrentRow() != logRows - 1)
    fault("Ctrl+End went to row " + std::to_string(view.CurrentRow()) + " of " + std::to_string(logRows));

  // The date column (kept in order by the log's index) and a name column.
  for (const char* field : {"Datestamp", "Last Name"}) {
    // A missing column is a fault of its own and skips the click, so the other column is still
    // tried.
    const int column = view.ActiveLayout().ColumnIndex(field);
    if (column < 0) {
      fault(std::string("the page has no column ") + field);
      continue;
    }
    const std::string step = "sort by " + view.model()->headerData(column, Qt::Horizontal).toString().toStdString();
    const TStepMeasure sorted = MeasureStep([&] {
      ClickColumnHeader(view, column);
      Settle(*page);
    });
    PrintMeasured(step.c_str(), sorted, Goal(sorted));
    // Checks the layout's sort field only; the order of the rows is not compared.
    if (view.ActiveLayout().sortField != field) fault("the click did not sort by " + std::string(field));
  }

  const std::string pdf = workFolder + "/transactions.pdf";
  TPrintOutcome printed;
  const TStepMeasure print = MeasureStep([&] { printed = PrintViewToPdf(view, pdf); });
  char beside[128];
  // With no pages the time per page is given as 0 rather than divided; 2 s for 40 pages prints
  // 50.0 ms. Megabytes are of 1,000,000 bytes.
  std::snprintf(beside, sizeof beside, "%d pages, %.1f ms a page, %.1f MB, progress reports %d", printed.Pages,
                printed.Pages ? print.Seconds * 1000 / printed.Pages : 0.0, printed.Bytes / 1e6, printed.Reports);
  PrintMeasured("print the page to PDF", print, beside);
  // Told before each page and once after the last.
  if (!printed.Done || printed.Bytes == 0 || printed.Reports != printed.Pages + 1)
    fault("the print to PDF did not finish (" + std::to_string(printed.Reports) + " reports, " +
          std::to_string(printed.Pages) + " pages)");
  std::filesystem::remove(pdf);

  const std::string csv = workFolder + "/transactions.CSV";
  int reports = 0;
  const TStepMeasure exported = MeasureStep([&] { reports = ExportTransactionsCounted(dm, csv); });
  // The export is read into memory before the comparison is timed, so that measures writing alone.
  std::string bytes;
  {
    std::ifstream in(csv, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The bound: the same bytes written to a file at once.
  const TStepMeasure plain = MeasureStep([&] {
    // The stream is closed as the lambda ends, so opening, flushing and closing the file all fall
    // within the time.
    std::ofstream out(workFolder + "/plain.CSV", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  // The floor of 1e-9 s keeps the ratio finite when the plain write is too quick to measure; 1.2 s
  // against 0.05 s gives 24.0.
  std::snprintf(beside, sizeof beside, "same bytes written at once %.2f s, ratio %.1f, progress reports %d",
                plain.Seconds, exported.Seconds / std::max(plain.Seconds, 1e-9), reports);
  PrintMeasured("export the log", exported, beside);
  // A title, the company and the column names above the rows.
  if (LinesOf(csv) != logRows + 3 || reports == 0)
    fault("the export holds " + std::to_string(LinesOf(csv)) + " lines for " + std::to_string(logRows) + " rows");
  // Removed only now, as the line count above reads the file again.
  std::filesystem::remove(csv);
  std::filesystem::remove(workFolder + "/plain.CSV");
  return faults;
}
