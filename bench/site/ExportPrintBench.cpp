// Export and print of the transaction log at size: the transactions export
// to CSV through the data module and the transactions page's report view
// printed to a PDF file, each with its progress reported as the program's
// progress window hears it. For each step: the time, the output's size,
// and the peak memory the step added over what the process held before it
// (VmHWM reset per step), at a tenth of the rows and at all of them, so
// that memory growing with the rows shows beside the output's own growth.
// The bound for the export is writing the same bytes to a file at once.
//
//   qv_export_print_bench [--rows N]      (100,000 by default)
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/data/DataModule.h"
#include "bench/site/PageSteps.h"
#include "app/data/Schema.h"
#include "app/data/TxnReportRows.h"
#include "app/shell/AppTexts.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Component.h"
#include "platform/Messages.h"
#include "platform/gui/ReportView.h"
#include "tests/support/TempDir.h"

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point since) { return std::chrono::duration<double>(TClock::now() - since).count(); }


struct TStep {
  double seconds = 0;
  long peakAddedKb = 0;
  uintmax_t bytes = 0;
  int reports = 0;
};

template <typename F>
TStep Measure(F&& run) {
  TStep s;
  const TStepMeasure m = MeasureStep([&] { run(s); });
  s.seconds = m.Seconds;
  s.peakAddedKb = m.PeakKiB - m.StartKiB;
  return s;
}

void AddTransactions(int from, int to) {
  TComponent owner(nullptr);
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(kTableTXNs);
  t->Open();
  const double day = EncodeDateValue(2026, 12, 1);
  for (int k = from; k < to; ++k) {
    t->Append();
    t->FieldByName(kColDatestamp)->SetAsDateTime(day + k / 86400.0);
    t->FieldByName(kColTxnCode)->SetAsInteger(k % 7 == 0 ? 4 : 0);
    t->FieldByName(kColDeviceID)->SetAsInteger(k % 16);
    t->FieldByName(kColFirstName)->SetAsString("First" + std::to_string(k % 1999));
    t->FieldByName(kColLastName)->SetAsString("Holder");
    t->FieldByName(kColCardNumber)->SetAsInteger(100000 + k % 1999);
    t->Post();
  }
  t->Close();
}

void PrintLine(const char* step, int rows, const TStep& s, const char* unit) {
  std::printf("%-26s %8d rows %8.2f s %10.1f us/row %9.1f MB out %8.1f MB peak added %6d %s\n", step, rows,
              s.seconds, s.seconds * 1e6 / std::max(rows, 1), s.bytes / 1e6, s.peakAddedKb / 1024.0, s.reports,
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rows N]\n", argv[0]);
      return 2;
    }
  }
  if (rows < 10) rows = 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  RegisterApplicationTexts();
  TTempDir work;
  TScopedRegistry registry;
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  int failures = 0;
  {
    TDataModule dm(work.path().string() + "/");
    dm.OpenDatabase();
    int present = 0;
    for (int size : {rows / 10, rows}) {
      const auto fill = TClock::now();
      AddTransactions(present, size);
      present = size;
      dm.SetTransactionFilter("");
      std::printf("%d transactions in the log (%.1f s to add)\n", size, Seconds(fill));

      const std::string csv = work.file("export-" + std::to_string(size) + ".CSV");
      const TStep exported = Measure([&](TStep& s) {
        s.reports = ExportTransactionsCounted(dm, csv);
        s.bytes = std::filesystem::file_size(csv);
      });
      PrintLine("export to CSV", size, exported, "progress reports");
      // The bound: the same bytes written to a file in one go.
      std::string bytes;
      {
        std::ifstream in(csv, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      const TStep plain = Measure([&](TStep& s) {
        std::ofstream out(work.file("plain.CSV"), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        s.bytes = bytes.size();
      });
      PrintLine("  same bytes written", size, plain, "-");
      std::printf("  export / bound %.1fx\n", exported.seconds / std::max(plain.seconds, 1e-9));
      if (std::count(bytes.begin(), bytes.end(), '\n') != size + 3) {
        std::printf("FAULT: the export holds %ld lines, not %d\n",
                    static_cast<long>(std::count(bytes.begin(), bytes.end(), '\n')), size + 3);
        ++failures;
      }
      bytes.clear();
      bytes.shrink_to_fit();

      // The page's rows and view as the program shows them, then printed.
      TTxnReportRows txnRows(dm.Transactions(), dm.Table(kTableControllers));
      const TStep loaded = Measure([&](TStep&) { txnRows.Reload(); });
      PrintLine("rows read for the page", size, loaded, "-");
      TReportView view;
      TReportLayout layout;
      layout.name = "Ungrouped";
      for (int f = 0; f < txnRows.FieldCount(); ++f)
        layout.columns.push_back(TReportColumn{txnRows.FieldName(f), "", 90, true});
      view.AddView(layout);
      view.SetActiveView("Ungrouped");
      view.SetRows(&txnRows);
      view.resize(1000, 600);
      view.Rebuild();
      const std::string pdf = work.file("print-" + std::to_string(size) + ".pdf");
      const TStep printed = Measure([&](TStep& s) {
        const TPrintOutcome outcome = PrintViewToPdf(view, pdf);
        if (!outcome.Done) ++failures;
        s.reports = outcome.Reports;
        s.bytes = outcome.Bytes;
      });
      PrintLine("print to PDF", size, printed, "page reports");
      std::filesystem::remove(pdf);
      std::filesystem::remove(csv);
    }
  }
  SetMessageSink(oldSink);
  FinalizeSessionList();
  std::printf("%s\n", failures ? "FAILED" : "done");
  return failures ? 1 : 0;
}
