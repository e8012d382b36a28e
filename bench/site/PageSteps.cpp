/*
 * Plays the operator's part with synthetic Qt input, and runs the print and export calls to their
 * end while counting their progress callbacks. MeasureStep wraps any such step given to it as a
 * function, and PrintMeasured turns its result into a line. Input helpers return without waiting
 * for painting, so a timed step should end with Settle.
 */
#include "bench/site/PageSteps.h"

#include <QApplication>
#include <QHeaderView>
#include <QPrinter>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/data/DataModule.h"
#include "app/data/TxnReportRows.h"
#include "bench/ProcessMemory.h"
#include "platform/gui/ReportView.h"

void Settle(QWidget& w) {
  // The first pass handles queued events, repaint draws at once, and the second pass handles what
  // the drawing itself posted.
  QApplication::processEvents();
  w.repaint();
  QApplication::processEvents();
}

void ClickColumnHeader(TReportView& view, int column) {
  QHeaderView* h = view.header();
  // The middle of the section in viewport coordinates: a section at 90 that is 90 wide is clicked
  // at 135. The column must be scrolled into view for the click to land.
  const int x = h->sectionViewportPosition(column) + h->sectionSize(column) / 2;
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
}

void KeyToLastRow(TReportView& view) { QTest::keyClick(view.viewport(), Qt::Key_End, Qt::ControlModifier); }

int64_t TBenchTxnPageServices::SetTransactionFilter(const std::string& where, double start, double end) {
  Site_.SetTransactionFilter(where, start, end);
  // Reload has to follow the filter change, or the count returned would be that of the previous
  // condition.
  Rows_.Reload();
  return static_cast<int64_t>(Rows_.RowCount());
}

TStepMeasure MeasureStep(const std::function<void()>& step) {
  TStepMeasure m;
  // The peak is reset before the starting size is read, and both memory readings stay outside the
  // timed span.
  ResetPeakResident();
  m.StartKiB = ProcessStatusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  step();
  m.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.PeakKiB = ProcessStatusKiB("VmHWM:");
  return m;
}

void PrintMeasured(const char* step, const TStepMeasure& m, const std::string& beside) {
  // A start of 10240 KiB and a peak of 15360 prints as 15.0 (+5.0).
  std::printf("%-28s %9.2f s   %-70s peak RSS %7.1f MiB (%+.1f)\n", step, m.Seconds, beside.c_str(), m.PeakKiB / 1024.0,
              (m.PeakKiB - m.StartKiB) / 1024.0);
}

TPrintOutcome PrintViewToPdf(TReportView& view, const std::string& pdf) {
  TPrintOutcome outcome;
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(QString::fromStdString(pdf));
  TReportPrintSettings settings;
  settings.progress = [&](int, int pages) {
    ++outcome.Reports;
    outcome.Pages = pages;
    // Returning true lets printing go on; Pages keeps the total from the latest report.
    return true;
  };
  settings.footer = [](int line, int page, int pages, TReportPrintSettings::TLine& text) {
    if (line == 1) text.right = QString("Page %1 of %2").arg(page).arg(pages);
  };
  outcome.Done = view.Print(printer, settings);
  std::error_code ec;
  outcome.Bytes = std::filesystem::file_size(pdf, ec);
  // On failure file_size yields the largest uintmax_t, so it is replaced by 0.
  if (ec) outcome.Bytes = 0;
  return outcome;
}

int ExportTransactionsCounted(TDataModule& dm, const std::string& csv) {
  int reports = 0;
  dm.OnExportProgress = [&](int64_t, int64_t, bool& go) {
    ++reports;
    go = true;
  };
  dm.ExportTransactions(csv, "Quorvix Vanto Administrator", "Bench");
  // The handler refers to the local counter, so it must be detached before this function returns.
  dm.OnExportProgress = nullptr;
  return reports;
}
