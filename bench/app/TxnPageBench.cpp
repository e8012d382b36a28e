// The transactions page at the size of a whole site: a site database with
// 16 controllers, 1,999 holders and N transactions (a million by default),
// the page made as the program makes it and shown offscreen, then each of
// the operator's moves timed from the input to the rows painted:
//
//   show         the page read and painted, the newest row current (the
//                page is made before, as the program makes its pages at
//                start-up, and a window stands for the main window the
//                program has up by then)
//   scroll end   from the first rows to the last
//   sort         a click on a column header, per column of the view, within
//                the week's range and over the whole log (once each: that
//                reads every row)
//   by holder    the "List by Holder" view within the week's range and
//                over the whole log
//   quick range  each quick range picked from the filter panel
//   refresh      rows appended as a download does, then the refresh
//
// Each move runs a few times; its median and worst time print beside the
// goal of 100 ms, and the resident memory after it beside the memory before
// the page was made, so growth with the log shows.
//
// Then the holders page over the same site (a full holder table, each
// holder on all 16 controllers), the same way:
//
//   show         the page made, read and painted
//   scroll end   from the first rows to the last
//   sort         a click on a column header, per column of the view
//   refresh      one holder edited and posted, then the page's refresh
//
//   qv_txnpage_bench [--small] [--events N] [--runs N] [--log-runs N] [--db FOLDER] [--show-only] [--log-only]
//
// --small (a few thousand transactions) is meant for a sanitizer build.
// --db keeps the site database in FOLDER and uses it again on the next run
// with the same sizes, instead of filling a fresh one (minutes at a million
// rows). --show-only stops after the page is shown, for a profiler;
// --log-only after the moves over the whole log. --log-runs N repeats each
// move over the whole log N times (once by default: each reads every row).
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "app/data/Schema.h"
#include "app/data/TxnReportRows.h"
#include "app/pages/HoldersPage.h"
#include "app/pages/PageRules.h"
#include "app/pages/PageServices.h"
#include "app/pages/TransactionsPage.h"
#include "app/shell/AppTexts.h"
#include "bench/site/PageSteps.h"
#include "bench/site/SiteTables.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Messages.h"
#include "platform/gui/ReportView.h"
#include "tests/support/TempDir.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr double kGoalMs = 100;

struct TOptions {
  int Events = 1000000;
  int Holders = 1999;
  int Runs = 5;
  int LogRuns = 1;  // each move over the whole log reads every row
  bool LogOnly = false;
  std::string Db;
  bool ShowOnly = false;
};

bool ParseArgs(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int& into, int low, int high) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < low || v > high) return false;
      into = static_cast<int>(v);
      return true;
    };
    if (a == "--small") {
      o.Events = 3000;
      o.Holders = 50;
      o.Runs = 2;
    } else if (a == "--events") {
      if (!number(o.Events, 0, 20000000)) return false;
    } else if (a == "--runs") {
      if (!number(o.Runs, 1, 100)) return false;
    } else if (a == "--log-runs") {
      if (!number(o.LogRuns, 1, 100)) return false;
    } else if (a == "--log-only") {
      o.LogOnly = true;
    } else if (a == "--show-only") {
      o.ShowOnly = true;
    } else if (a == "--db") {
      if (i + 1 >= argc) return false;
      o.Db = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

double MsSince(TClock::time_point t) {
  return std::chrono::duration<double, std::milli>(TClock::now() - t).count();
}

// Resident set now, and its peak, in MiB.
double RssMiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
double PeakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

double g_baseRss = 0;

void Report(const char* move, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double worst = ms.back();
  std::printf("%-28s median %9.1f ms  worst %9.1f ms  goal %5.0f ms  %-4s  rss %7.1f MiB (+%.1f)\n", move, median,
              worst, kGoalMs, worst <= kGoalMs ? "ok" : "OVER", RssMiB(), RssMiB() - g_baseRss);
}

std::vector<double> Time(int runs, const std::function<void()>& before, const std::function<void()>& move) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    if (before) before();
    const auto t = TClock::now();
    move();
    ms.push_back(MsSince(t));
  }
  return ms;
}

// A year of the log up to now, evenly spaced: card events of the holders,
// with some denied, unknown cards, system events and alarms between them.
void FillTransactions(int events, int holders, double now) {
  TComponent owner(nullptr);
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(kTableTXNs);
  // Alone on the table while it fills: no record locks, writes cached.
  t->SetExclusive(true);
  t->Open();
  const double span = 365.0;
  for (int i = 0; i < events; ++i) {
    const double stamp = now - span + span * (double(i) + 0.5) / double(std::max(events, 1));
    // Whole seconds, as a controller stamps them.
    const double seconds = std::floor(stamp * 86400.0);
    const int holder = static_cast<int>(int64_t(i) * 7919 % std::max(holders, 1));
    const int kind = i % 50;
    t->Append();
    t->FieldByName(kColDatestamp)->SetAsDateTime(seconds / 86400.0);
    t->FieldByName(kColDeviceID)->SetAsInteger(i % 16);
    if (kind == 0) {
      t->FieldByName(kColSystem)->SetAsBoolean(true);
      t->FieldByName(kColAlarm)->SetAsBoolean(false);
      t->FieldByName(kColTxnCode)->SetAsInteger(20);
    } else if (kind == 1) {
      t->FieldByName(kColSystem)->SetAsBoolean(false);
      t->FieldByName(kColAlarm)->SetAsBoolean(true);
      t->FieldByName(kColTxnCode)->SetAsInteger(32);
      t->FieldByName(kColReader)->SetAsString("A");
    } else {
      t->FieldByName(kColSystem)->SetAsBoolean(false);
      t->FieldByName(kColAlarm)->SetAsBoolean(false);
      t->FieldByName(kColReader)->SetAsString(i % 2 ? "A" : "B");
      t->FieldByName(kColTxnCode)->SetAsInteger(kind == 2 ? 2 : kind < 6 ? 4 : 0);
      t->FieldByName(kColCardNumber)->SetAsInteger(1000000 + 7 * int64_t(holder));
      if (kind != 2) {
        t->FieldByName(kColFirstName)->SetAsString("First" + std::to_string(holder));
        t->FieldByName(kColLastName)->SetAsString("Last" + std::to_string(holder % 97));
        t->FieldByName(GroupColumnName(1))->SetAsInteger(1 + (holder + 1) % 4);
      }
    }
    t->Post();
    if (i > 0 && i % 100000 == 0) std::printf("  %d transactions\n", i);
  }
  t->Close();
}

// Clicks the header of each column of the view twice (up, then down).
void SortEachColumn(QWidget& page, TReportView& view, int runs, const char* prefix) {
  for (int column = 0; column < view.model()->columnCount(); ++column) {
    const QString caption = view.model()->headerData(column, Qt::Horizontal).toString();
    const std::string move = prefix + caption.toStdString();
    Report(move.c_str(), Time(runs, nullptr, [&] {
             ClickColumnHeader(view, column);
             Settle(page);
           }));
  }
}

void ScrollToEnd(QWidget& page, TReportView& view, int runs) {
  QScrollBar* bar = view.verticalScrollBar();
  Report("scroll to the end", Time(runs, [&] {
           bar->setValue(bar->minimum());
           Settle(page);
         },
                                   [&] {
                                     KeyToLastRow(view);
                                     Settle(page);
                                   }));
}

// The holders page as the program makes it, over the module's tables, with
// every group and field in use so that all columns show.
int HoldersPageMoves(TDataModule& dm, const TOptions& options) {
  int faults = 0;
  TZEFTARTable* holders = dm.Table(kTableHolders);
  std::array<TDataSet*, kGroupCount> groups{};
  for (int n = 1; n <= kGroupCount; ++n) groups[n - 1] = dm.Table(GroupTableName(n));
  THolderSettings settings;
  settings.UseGroup.fill(true);
  settings.UseUDF.fill(true);
  for (int n = 1; n <= kGroupCount; ++n) settings.GroupDescription[n - 1] = "Group " + std::to_string(n);
  for (int n = 1; n <= kUDFCount; ++n) settings.UDFDescription[n - 1] = "Field " + std::to_string(n);
  struct TServices : THoldersPageServices {
    TControllerMask ActiveControllerMask() override { return kAllControllersMask; }
    void PendingRowsChanged() override {}
    void StoreLastView(int) override {}
    bool HasAccessLevel(int) override { return true; }
  } services;
  g_baseRss = RssMiB();
  std::printf("holders page: %d holders, each on %d controllers\n", options.Holders, kControllerCount);
  std::printf("%-28s rss %7.1f MiB, peak %7.1f MiB\n", "before the page", g_baseRss, PeakRssMiB());
  THoldersPage* page = nullptr;
  Report("show (first time)", Time(1, nullptr, [&] {
           page = new THoldersPage(holders, groups, dm.Table(kTableAccessP), settings, services);
           page->resize(1000, 700);
           page->show();
           page->ShowPage();
           Settle(*page);
         }));
  Report("show again", Time(options.Runs, nullptr, [&] {
           page->ShowPage();
           Settle(*page);
         }));
  if (page->Rows().RowCount() != options.Holders) {
    std::printf("  ERROR the page shows %d holders of %d\n", page->Rows().RowCount(), options.Holders);
    ++faults;
  }
  TReportView& view = *page->HolderView;
  ScrollToEnd(*page, view, options.Runs);
  SortEachColumn(*page, view, options.Runs, "sort by ");
  int edits = 0;
  Report("refresh after an edit", Time(options.Runs, [&] {
           // A holder edited as the editor leaves it: posted, then the page
           // reads its rows again.
           const int key = options.Holders / 2;
           if (!holders->Locate(kColKey, TVariant::Integer(key), 0)) throw std::runtime_error("no holder to edit");
           holders->Edit();
           holders->FieldByName(kColLastName)->SetAsString("Edited" + std::to_string(++edits));
           holders->Post();
         },
                                       [&] {
                                         page->Refresh();
                                         Settle(*page);
                                       }));
  bool edited = false;
  const int field = page->Rows().FieldIndex("HolderViewLastName");
  for (int row = 0; row < page->Rows().RowCount() && !edited; ++row)
    edited = page->Rows().Value(row, field).toString() == QString("Edited%1").arg(edits);
  if (!edited) {
    std::printf("  ERROR the page does not show the edited holder\n");
    ++faults;
  }
  delete page;
  std::printf("%-28s rss %7.1f MiB, peak %7.1f MiB\n", "after", RssMiB(), PeakRssMiB());
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--small] [--events N] [--runs N] [--log-runs N] [--db FOLDER] [--show-only] "
                 "[--log-only]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  RegisterApplicationTexts();
  TTempDir work;
  TScopedRegistry registry;
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  int faults = 0;
  try {
    std::printf("transactions page: %d holders, %d transactions, %d runs a move\n", options.Holders, options.Events,
                options.Runs);
    const std::string folder = options.Db.empty() ? work.path().string() : options.Db;
    const std::string marker = folder + "/bench-sizes.txt";
    const std::string sizes = std::to_string(options.Holders) + " " + std::to_string(options.Events);
    std::string kept;
    std::getline(std::ifstream(marker), kept);
    const bool reuse = !options.Db.empty() && kept == sizes;
    if (!options.Db.empty()) std::filesystem::create_directories(folder);
    TDataModule dm(folder + "/");
    auto start = TClock::now();
    dm.OpenDatabase();
    if (!reuse) {
      BuildSite(dm, kControllerCount, options.Holders);
      dm.Transactions()->Close();
      FillTransactions(options.Events, options.Holders, NowDateTime());
      dm.SetTransactionFilter("");
      if (!options.Db.empty()) std::ofstream(marker) << sizes << "\n";
    }
    std::printf("%-28s %9.1f s%s\n", "site database", MsSince(start) / 1000, reuse ? " (kept from before)" : "");
    g_baseRss = RssMiB();
    std::printf("%-28s rss %7.1f MiB, peak %7.1f MiB\n", "before the page", g_baseRss, PeakRssMiB());

    TTxnReportRows rows(dm.Transactions(), dm.Table(kTableControllers));
    TBenchTxnPageServices services(dm, rows);
    // The program's own start-up: its main window up, its pages made.
    {
      QWidget window;
      window.resize(400, 300);
      window.show();
      Settle(window);
    }
    auto* page = new TTransactionsPage(&rows, services);
    page->resize(1000, 700);
    std::vector<double> shown = Time(1, nullptr, [&] {
      page->show();
      page->ShowPage();
      Settle(*page);
    });
    Report("show (first time)", shown);
    Report("show again", Time(options.Runs, nullptr, [&] {
             page->ShowPage();
             Settle(*page);
           }));
    // A kept database holds the rows earlier runs' downloads added too.
    const int logRows = rows.RowCount();
    if (logRows < options.Events || (!reuse && logRows != options.Events)) {
      std::printf("  ERROR the page shows %d rows of %d\n", logRows, options.Events);
      ++faults;
    }

    if (options.ShowOnly) {
      delete page;
      SetMessageSink(oldSink);
      FinalizeSessionList();
      return faults ? 1 : 0;
    }
    TReportView& view = *page->TXNView;
    ScrollToEnd(*page, view, options.Runs);
    // Back to the order the page opens with.
    const TReportLayout opening = view.ActiveLayout();
    auto unsorted = [&] {
      TReportLayout layout = opening;
      layout.sortField.clear();
      view.AddView(layout);
      Settle(*page);
    };
    // From ungrouped to the list by holder, timed; ungrouped again after.
    auto listByHolder = [&](const char* label, int runs) {
      Report(label, Time(runs, [&] {
               view.SetActiveView("Ungrouped");
               Settle(*page);
             },
                         [&] {
                           view.SetActiveView("GroupOwner");
                           Settle(*page);
                         }));
      view.SetActiveView("Ungrouped");
      Settle(*page);
    };

    page->SetFiltering(true);
    Settle(*page);
    for (int range = 0; range < page->cbQuickrange->count() - 1; ++range) {
      const std::string move = "quick range " + page->cbQuickrange->itemText(range).toStdString();
      Report(move.c_str(), Time(options.Runs, nullptr, [&] {
               emit page->cbQuickrange->activated(range);
               Settle(*page);
             }));
    }
    // This week: each column, then the list by holder.
    emit page->cbQuickrange->activated(2);
    Settle(*page);
    std::printf("this week: %d rows\n", rows.RowCount());
    SortEachColumn(*page, view, options.Runs, "week, sort by ");
    unsorted();
    listByHolder("week, list by holder", options.Runs);
    Report("filter off", Time(options.Runs, [&] {
             page->SetFiltering(true);
             Settle(*page);
           },
                              [&] {
                                page->SetFiltering(false);
                                Settle(*page);
                              }));
    // The whole log: every row is read to sort by a column other than the
    // date or to list by holder.
    SortEachColumn(*page, view, options.LogRuns, "log, sort by ");
    unsorted();
    listByHolder("log, list by holder", options.LogRuns);
    if (options.LogOnly) {
      delete page;
      SetMessageSink(oldSink);
      FinalizeSessionList();
      return faults ? 1 : 0;
    }

    TDatabaseCommsSiteData data(dm);
    int appended = 0;
    Report("refresh after a download", Time(options.Runs, [&] {
             for (int i = 0; i < 100; ++i, ++appended) {
               TTransactionRow row;
               const double now = NowDateTime();
               int y = 0, m = 0, d = 0;
               DecodeDateValue(now, y, m, d);
               row.Datestamp.Date = {y, m, d};
               const int second = static_cast<int>((now - std::floor(now)) * 86400.0);
               row.Datestamp.Hour = second / 3600;
               row.Datestamp.Minute = second / 60 % 60;
               row.Datestamp.Second = second % 60;
               row.TxnCode = 1;
               row.DeviceID = i % 16;
               row.Reader = "A";
               data.AppendTransaction(row);
             }
           },
                                            [&] {
                                              page->ShowPage();
                                              Settle(*page);
                                            }));
    if (rows.RowCount() != logRows + appended) {
      std::printf("  ERROR the page shows %d rows of %d after the download\n", rows.RowCount(),
                  logRows + appended);
      ++faults;
    }
    delete page;
    std::printf("%-28s rss %7.1f MiB, peak %7.1f MiB\n", "after", RssMiB(), PeakRssMiB());
    faults += HoldersPageMoves(dm, options);
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    ++faults;
  }
  SetMessageSink(oldSink);
  FinalizeSessionList();
  return faults ? 1 : 0;
}
