// A whole site run: a fresh site database filled through the data module
// (controllers, holders with access parameters, holidays, groups), Update
// Everything through the program's sequencer, its site database store and
// its Qt serial port against the controller simulator pacing the line at
// 19200 baud, then a transaction download. Each step prints its time beside
// its bound (the wire time of the same bytes at 10 bits a byte, plus the
// waits the protocol prescribes) and the host's turnaround per exchange
// (from a reply's last byte read to the next frame sent) with its spread,
// first holders against last holders. The simulator's state is then
// compared with the database; any difference fails the run.
//
// Then the transactions page over the downloaded log, shown offscreen as
// the program shows it: a quick range, the filter off, a scroll to the end
// and a sort, each beside the goal of a tenth of a second; the page printed
// to PDF and the log exported, with their progress counted. Then a backup,
// a holder edited through the data module and sent to the controllers, a
// restore: the database must be the backed-up one again, and an Update
// Everything after it must bring the controllers back to it (compared with
// the simulator again). Last, the maintenance steps. Every step prints the
// peak of resident memory it reached.
//
//   qv_site_bench [--small] [--controllers N] [--holders N] [--events N] [--extra-log N]
//
// The full size is 16 controllers, 1,999 holders each and 100,000
// transactions (about 50 minutes of line); --small is the run CI makes.
#include <QApplication>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "app/shell/AppTexts.h"
#include "bench/site/PageSteps.h"
#include "bench/site/SiteMaintenance.h"
#include "bench/site/SiteTransactionsPage.h"
#include "bench/site/SiteTables.h"
#include "comms/CommsSequencer.h"
#include "comms/Frame.h"
#include "comms/gui/QtSerialPort.h"
#include "db/components/ZEFTARSession.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "db/base/EngineUtils.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;
using TClock = std::chrono::steady_clock;

struct TSize {
  int Controllers = kCommsControllerCount;
  int Holders = 1999;
  int Events = 100000;
  // Rows added to the log through the store, not over the line, after the
  // download: the page and the maintenance steps see a log of the size a
  // site reaches over the years.
  int ExtraLog = 0;
};

// The line as the sequencer sees it: every byte that crosses it is counted,
// and the gap between the last byte of an answer read and the next frame
// sent is the host's turnaround for that exchange.
class TTimedPort : public TSerialPort {
 public:
  struct TExchange {
    int Address = -1;
    char Command = 0;
    double TurnaroundMs = 0;
  };

  explicit TTimedPort(TSerialPort& line) : Line_(line) {
    Line_.OnDataAvailable = [this] {
      if (OnDataAvailable) OnDataAvailable();
    };
  }
  void Open(const std::string& device) override { Line_.Open(device); }
  void Close() override { Line_.Close(); }
  bool IsOpen() const override { return Line_.IsOpen(); }
  void Send(std::string_view bytes) override {
    const auto now = TClock::now();
    if (ReadSinceSend_ && bytes.size() > qvframe::kDataOffset) {
      TExchange e;
      e.Address = static_cast<uint8_t>(bytes[qvframe::kHeaderOffset + 1]);
      e.Command = bytes[qvframe::kDataOffset];
      e.TurnaroundMs = std::chrono::duration<double, std::milli>(now - LastRead_).count();
      Exchanges.push_back(e);
    }
    ReadSinceSend_ = false;
    if (bytes.size() > qvframe::kDataOffset) ++Frames_[bytes[qvframe::kDataOffset]];
    Bytes += static_cast<int64_t>(bytes.size());
    if (Trace) Stamp("send", LastRead_, now);
    Line_.Send(bytes);
  }
  std::optional<uint8_t> ReadByte() override {
    std::optional<uint8_t> b = Line_.ReadByte();
    if (b) {
      ++Bytes;
      LastRead_ = TClock::now();
      ReadSinceSend_ = true;
    }
    return b;
  }
  void DiscardInput() override { Line_.DiscardInput(); }
  // How many frames of each command went out.
  int FramesOf(char command) const {
    auto it = Frames_.find(command);
    return it == Frames_.end() ? 0 : it->second;
  }
  // A new step: its first frame follows no answer of its own.
  void StartStep() {
    Exchanges.clear();
    ReadSinceSend_ = false;
  }

  int64_t Bytes = 0;
  std::vector<TExchange> Exchanges;
  // With QV_BENCH_TRACE, each frame sent, with the wall-clock times of the
  // last byte read before it and of the send, to lay beside the simulator's
  // log (QV_BENCH_SIM_LOG).
  FILE* Trace = nullptr;

 private:
  void Stamp(const char* what, TClock::time_point lastRead, TClock::time_point now) {
    const auto wall = std::chrono::system_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
    const double sinceRead = std::chrono::duration<double, std::milli>(now - lastRead).count();
    std::fprintf(Trace, "%.3f %s (last byte read %.3f ms before)\n", ms, what, sinceRead);
  }

  TSerialPort& Line_;
  std::map<char, int> Frames_;
  TClock::time_point LastRead_;
  bool ReadSinceSend_ = false;
};

double WireSeconds(int64_t bytes) { return double(bytes) * 10 / 19200; }

// Returns the seconds over the bound.
double PrintLineStep(const char* step, const TStepMeasure& m, int64_t bytes, double waits) {
  const double bound = WireSeconds(bytes) + waits;
  char beside[128];
  std::snprintf(beside, sizeof beside, "bound %.2f s (wire %.2f s + waits %.1f s, %lld bytes), ratio %.3f", bound,
                WireSeconds(bytes), waits, static_cast<long long>(bytes), m.Seconds / bound);
  PrintMeasured(step, m, beside);
  return m.Seconds - bound;
}

// Where the time over the bound went, per exchange: the host's turnaround
// (measured here), the simulator's pacing (how late it wrote each answer's
// last byte after its line time, as it reports), and the rest: the bytes'
// way between the two processes through the pseudo-terminal, each side
// woken by the system when they arrive.
// The gaps that hold the full update's pauses are the bound's waits, not
// the host's turnaround, and are left out of its mean.
void PrintTimeOverBound(TControllerSimulatorProcess& sim, const std::vector<TTimedPort::TExchange>& exchanges,
                        double overSeconds) {
  if (exchanges.empty()) return;
  const std::string pacing = sim.Command("pacing");
  long long answers = 0, lateMeanUs = 0;
  std::sscanf(pacing.c_str(), "ok answers %lld late_us mean %lld", &answers, &lateMeanUs);
  double host = 0;
  int turns = 0;
  for (const auto& e : exchanges)
    if (e.TurnaroundMs < kFullUpdatePauseMs / 2) {
      host += e.TurnaroundMs;
      ++turns;
    }
  host /= std::max(turns, 1);
  const double over = overSeconds * 1000 / double(exchanges.size());
  const double simulator = double(lateMeanUs) / 1000;
  std::printf("  over the bound per exchange %.3f ms: host turnaround %.3f ms, simulator pacing %.3f ms, "
              "delivery between the processes %.3f ms\n",
              over, host, simulator, over - host - simulator);
  std::printf("  simulator: %s\n", pacing.c_str() + (pacing.rfind("ok ", 0) == 0 ? 3 : 0));
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * double(v.size() - 1))];
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

void PrintTurnaround(const std::vector<TTimedPort::TExchange>& exchanges, char firstLast) {
  std::vector<double> all;
  for (const auto& e : exchanges) all.push_back(e.TurnaroundMs);
  std::printf("  turnaround per exchange (%zu): median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", all.size(),
              Quantile(all, 0.5), Quantile(all, 0.9), Quantile(all, 0.99), Quantile(all, 1.0));
  if (!firstLast) return;
  // Per controller, the first tenth of its frames of that command against
  // the last tenth: a store that walks its table grows from one to the other.
  std::map<int, std::vector<double>> byAddress;
  for (const auto& e : exchanges)
    if (e.Command == firstLast) byAddress[e.Address].push_back(e.TurnaroundMs);
  std::vector<double> first, last;
  for (auto& [address, v] : byAddress) {
    const size_t tenth = std::max<size_t>(1, v.size() / 10);
    if (v.size() < 2) continue;
    first.insert(first.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(tenth));
    last.insert(last.end(), v.end() - static_cast<std::ptrdiff_t>(tenth), v.end());
  }
  std::printf("  '%c' frames, first tenth of each controller: median %.2f ms, mean %.2f ms, p90 %.2f ms\n", firstLast,
              Quantile(first, 0.5), Mean(first), Quantile(first, 0.9));
  std::printf("  '%c' frames, last tenth of each controller:  median %.2f ms, mean %.2f ms, p90 %.2f ms\n", firstLast,
              Quantile(last, 0.5), Mean(last), Quantile(last, 0.9));
}

// Controller `address`'s share of `total` rows dealt out in turn.
int ShareOf(int total, const TSize& size, int address) {
  return total / size.Controllers + (address < total % size.Controllers ? 1 : 0);
}

int EventsOf(const TSize& size, int address) { return ShareOf(size.Events, size, address); }

// Each controller's log spans the 200 days before today, oldest first, so
// that truncating what is older than 99 days takes half of it.
constexpr int kLogDays = 200;
constexpr int kTruncDays = 99;

std::string SimulatorState(const TSize& size) {
  const double today = TodayDate();
  nlohmann::json controllers = nlohmann::json::array();
  for (int n = 0; n < size.Controllers; ++n) {
    nlohmann::json events = nlohmann::json::array();
    const int count = EventsOf(size, n);
    for (int e = 0; e < count; ++e) {
      int y = 0, m = 0, d = 0;
      DecodeDateValue(today - kLogDays + static_cast<int64_t>(e) * kLogDays / count, y, m, d);
      char time[32];
      std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, e / 3600 % 24, e / 60 % 60, e % 60);
      events.push_back({{"time", time}, {"flags", e % 3 == 0 ? 0x40 : 0x80}, {"slot", e % size.Holders}});
    }
    controllers.push_back(
        {{"address", n}, {"transactions", {{"first", count}, {"second", 0}, {"events", events}}}});
  }
  return nlohmann::json{{"controllers", controllers}}.dump();
}

// Spreads the extra rows over the same 200 days as the controllers' logs.
// Prints what a row cost in each tenth of them: an append whose cost grows
// with the log shows as a rising column.
void GrowLog(TDatabaseCommsSiteData& data, const TSize& size) {
  const double today = TodayDate();
  TTransactionRow row;
  row.TxnCode = 1;
  const int tenth = std::max(size.ExtraLog / 10, 1);
  auto stretch = TClock::now();
  for (int i = 0; i < size.ExtraLog; ++i) {
    if (i > 0 && i % tenth == 0) {
      const auto now = TClock::now();
      std::printf("  rows %d to %d: %.1f us a row\n", i - tenth + 1, i,
                  std::chrono::duration<double, std::micro>(now - stretch).count() / tenth);
      std::fflush(stdout);
      stretch = now;
    }
    int y = 0, m = 0, d = 0;
    DecodeDateValue(today - kLogDays + static_cast<int64_t>(i) * kLogDays / size.ExtraLog, y, m, d);
    row.Datestamp = {{y, m, d}, i / 3600 % 24, i / 60 % 60, i % 60};
    row.DeviceID = i % size.Controllers;
    data.AppendTransaction(row);
  }
  data.OperationEnded();
}

// Runs the sequencer under the event loop, ticking as the program's window
// does. The loop sleeps until the next event as the program's does: with a
// time limit, processEvents never sleeps, and a process that never sleeps
// is woken late by the system for the next byte on the line.
void RunToEnd(TCommsSequencer& seq) {
  QTimer ticks;
  ticks.setInterval(kTickMs);
  QObject::connect(&ticks, &QTimer::timeout, [&] { seq.Tick(); });
  ticks.start();
  while (seq.Busy()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The simulator's holders against the database's, controller by
// controller; what the database still marks as not accepted; the log, the
// downloaded transactions and `grownLog` rows added to it since.
int Compare(TControllerSimulatorProcess& sim, TDatabaseCommsSiteData& data, const TSize& size,
            const std::string& scratch, int grownLog) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    if (++faults <= 20) std::printf("  MISMATCH %s\n", what.c_str());
  };
  const nlohmann::json state = nlohmann::json::parse(sim.DumpState(scratch));
  const std::vector<THolderRow> holders = data.Holders();
  if (static_cast<int>(holders.size()) != size.Holders) fault("holder rows: " + std::to_string(holders.size()));
  for (const nlohmann::json& c : state.at("controllers")) {
    const int n = c.at("address").get<int>();
    // The addresses beyond the site's controllers stay absent and untouched.
    if (n >= size.Controllers) {
      if (c.value("present", true) && !c.value("holders", nlohmann::json::array()).empty())
        fault("controller " + std::to_string(n) + ": holders at an address the site does not use");
      continue;
    }
    std::map<int, nlohmann::json> bySlot;
    for (const nlohmann::json& h : c.value("holders", nlohmann::json::array())) bySlot[h.at("slot").get<int>()] = h;
    for (const THolderRow& h : holders) {
      auto it = bySlot.find(h.Key);
      const std::string where = "controller " + std::to_string(n) + " holder " + std::to_string(h.Key);
      if (it == bySlot.end()) {
        fault(where + ": not in the controller");
        continue;
      }
      const nlohmann::json& s = it->second;
      if (s.value("card", int64_t(-1)) != h.CardNumber) fault(where + ": card");
      if (s.value("apb", false) != h.Apb) fault(where + ": apb");
      if (s.value("accessA", -1) != h.AccessA[n]) fault(where + ": access A");
      if (s.value("accessB", -1) != h.AccessB[n]) fault(where + ": access B");
      if (h.Controllers != 0) fault(where + ": still marked for the controller");
    }
    if (bySlot.size() != holders.size()) fault("controller " + std::to_string(n) + ": holder count " +
                                               std::to_string(bySlot.size()));
    const nlohmann::json& t = c.at("transactions");
    if (t.at("second") != t.at("first")) fault("controller " + std::to_string(n) + ": transactions left");
  }
  for (const TAccessParameterRow& ap : data.AccessParameters())
    if (ap.Controllers != 0) fault("access parameter " + std::to_string(ap.Key) + ": still marked");
  for (const TControllerRow& c : data.Controllers())
    if (c.Active && (c.CfgRequired || c.HolidaysRequired || c.DateTimeRequired))
      fault("controller " + std::to_string(c.DeviceID) + ": update still required");

  // Every transaction once: the count of each controller's rows.
  const std::vector<int> perController = TransactionsPerController();
  for (int n = 0; n < size.Controllers; ++n) {
    const int expected = EventsOf(size, n) + ShareOf(grownLog, size, n);
    if (perController[n] != expected)
      fault("controller " + std::to_string(n) + ": " + std::to_string(perController[n]) + " transactions stored of " +
            std::to_string(expected));
  }
  return faults;
}

bool ParseArgs(int argc, char** argv, TSize& size) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](int& into, int low, int high) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < low || v > high) return false;
      into = static_cast<int>(v);
      return true;
    };
    if (a == "--small") size = {3, 40, 300};
    else if (a == "--controllers") {
      if (!value(size.Controllers, 1, kCommsControllerCount)) return false;
    } else if (a == "--holders") {
      if (!value(size.Holders, 1, 1999)) return false;
    } else if (a == "--events") {
      if (!value(size.Events, 0, 10000000)) return false;
    } else if (a == "--extra-log") {
      if (!value(size.ExtraLog, 0, 10000000)) return false;
    } else return false;
  }
  return true;
}

// Starts an operation on every active controller as the window's Start
// button does, with its full-update box as `updateAll` (it stays as the
// last operation left it otherwise), and runs it to its end.
void RunOperation(TCommsSequencer& seq, int operation, bool updateAll) {
  seq.Operation = operation;
  seq.Activate();
  seq.UpdateAll = updateAll;
  seq.RefillUpdateColumn();
  seq.AllControllers = true;
  seq.Start();
  RunToEnd(seq);
}

// Update Everything, timed beside its bound; a failed controller is a fault.
int UpdateEverything(const char* step, TCommsSequencer& seq, TTimedPort& port, TDatabaseCommsSiteData& data,
                     TControllerSimulatorProcess& sim) {
  sim.Command("pacing");
  const int64_t before = port.Bytes;
  const int64_t openingsBefore = data.TableOpenings();
  port.StartStep();
  const TStepMeasure m = MeasureStep([&] { RunOperation(seq, kOpUploadAll, true); });
  // A pause follows each of the five steps of a full update.
  const double waits = 5 * kFullUpdatePauseMs / 1000.0;
  const double over = PrintLineStep(step, m, port.Bytes - before, waits);
  PrintTurnaround(port.Exchanges, 'T');
  PrintTimeOverBound(sim, port.Exchanges, over);
  std::printf("  tables opened by the store: %lld\n", static_cast<long long>(data.TableOpenings() - openingsBefore));
  if (!seq.AnyError()) return 0;
  std::printf("  ERROR a controller failed the update\n");
  return 1;
}

// The card a controller holds for a holder's slot; -1 when it has none.
int64_t SimulatorCard(TControllerSimulatorProcess& sim, const std::string& scratch, int address, int slot) {
  const nlohmann::json state = nlohmann::json::parse(sim.DumpState(scratch));
  for (const nlohmann::json& c : state.at("controllers")) {
    if (c.at("address").get<int>() != address) continue;
    for (const nlohmann::json& h : c.value("holders", nlohmann::json::array()))
      if (h.at("slot").get<int>() == slot) return h.value("card", int64_t(-1));
  }
  return -1;
}

// Every file of the site folder copied to `to`: what a backup or a restore
// cannot do in less time.
void CopySiteFiles(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.is_regular_file())
      std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
}

// A backup, a holder edited through the data module and sent to the
// controllers, a restore of the backup: the database must be the backed-up
// one, and an Update Everything must bring the controllers back to it.
int BackupChangeRestore(TDataModule& dm, TCommsSequencer& seq, TTimedPort& port, TDatabaseCommsSiteData& data,
                        TControllerSimulatorProcess& sim, const TSize& size, const TTempDir& work) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::printf("  ERROR %s\n", what.c_str());
    ++faults;
  };
  long progress = 0;
  dm.OnArchiveProgress = [&](const std::string&, int, bool&) { ++progress; };
  dm.OnError = [&](const std::string&, const std::string& text) { fault(text); };
  const int key = size.Holders / 2;
  const THolderState kept = HolderState(dm, key);
  const std::vector<int> logKept = TransactionsPerController();

  const std::string archive = work.file("site-run.ZRKDB");
  bool backedUp = false;
  const TStepMeasure backup = MeasureStep([&] { backedUp = dm.BackupDatabase(archive); });
  const long backupProgress = progress;
  const TStepMeasure copy = MeasureStep([&] { CopySiteFiles(dm.DataFolder(), work.file("copy")); });
  char beside[128];
  std::snprintf(beside, sizeof beside, "copying the same files %.2f s, ratio %.1f, archive %.1f MiB, progress %ld",
                copy.Seconds, backup.Seconds / std::max(copy.Seconds, 1e-9),
                backedUp ? std::filesystem::file_size(archive) / 1048576.0 : 0.0, backupProgress);
  PrintMeasured("backup", backup, beside);
  if (!backedUp) fault("the backup failed");

  // The holder editor's post: a new card, marked for every active controller.
  const int64_t newCard = kept.Card + 3;
  const TStepMeasure edit = MeasureStep([&] { ChangeHolder(dm, key, newCard, (1u << size.Controllers) - 1); });
  PrintMeasured("change a holder", edit, "");
  const int64_t sent = port.Bytes;
  const int holderFrames = port.FramesOf('T');
  port.StartStep();
  const TStepMeasure upload = MeasureStep([&] { RunOperation(seq, kOpUploadHolders, false); });
  PrintLineStep("send the change", upload, port.Bytes - sent, 0);
  if (seq.AnyError()) fault("a controller failed the holder upload");
  // The one changed holder to each controller, nothing else.
  if (port.FramesOf('T') - holderFrames != size.Controllers)
    fault("the change took " + std::to_string(port.FramesOf('T') - holderFrames) + " holder frames for " +
          std::to_string(size.Controllers) + " controllers");
  if (SimulatorCard(sim, work.file("sim-dump.json"), 0, key) != newCard)
    fault("the changed card did not reach controller 0");
  ::malloc_trim(0);  // the simulator's state as read, gone again

  progress = 0;
  bool restored = false;
  const TStepMeasure restore = MeasureStep([&] { restored = dm.RestoreDatabase(archive); });
  const long restoreProgress = progress;
  const TStepMeasure copyBack = MeasureStep([&] { CopySiteFiles(work.file("copy"), work.file("copy-back")); });
  std::snprintf(beside, sizeof beside, "copying the same files %.2f s, ratio %.1f, progress %ld", copyBack.Seconds,
                restore.Seconds / std::max(copyBack.Seconds, 1e-9), restoreProgress);
  PrintMeasured("restore", restore, beside);
  if (!restored) fault("the restore failed");
  const THolderState now = HolderState(dm, key);
  if (!(now == kept))
    fault("after the restore holder " + std::to_string(key) + " is " + now.FirstName + ", card " +
          std::to_string(now.Card) + ", marked " + std::to_string(now.Controllers) + "; it was " + kept.FirstName +
          ", card " + std::to_string(kept.Card) + ", marked " + std::to_string(kept.Controllers));
  if (TransactionsPerController() != logKept) fault("after the restore the log is not the backed-up one");
  std::filesystem::remove_all(work.file("copy"));
  std::filesystem::remove_all(work.file("copy-back"));
  dm.OnArchiveProgress = nullptr;
  dm.OnError = nullptr;

  // The controllers still hold the change; the restored database wins.
  return faults + UpdateEverything("update everything again", seq, port, data, sim);
}

}  // namespace

int main(int argc, char** argv) {
  TSize size;
  if (!ParseArgs(argc, argv, size)) {
    std::fprintf(stderr,
                 "usage: %s [--small] [--controllers 1-16] [--holders 1-1999] [--events N] [--extra-log N]\n",
                 argv[0]);
    return 2;
  }
  // Each step's line shows as it ends, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  RegisterApplicationTexts();
  TTempDir work;
  TScopedRegistry registry;
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  int faults = 0;
  try {
    std::printf("site: %d controllers, %d holders each, %d transactions\n", size.Controllers, size.Holders,
                size.Events);
    TDataModule dm(work.path().string() + "/");
    const TStepMeasure built = MeasureStep([&] {
      dm.OpenDatabase();
      BuildSite(dm, size.Controllers, size.Holders);
    });
    PrintMeasured("fresh site database", built, "");

    TControllerSimulatorProcess::TOptions options;
    options.Pace = true;
    options.StateFile = work.file("sim-state.json");
    std::ofstream(options.StateFile) << SimulatorState(size);
    // The state's text and tree are gone; their pages go back to the system
    // too, so that the peaks the steps print are the steps' own.
    ::malloc_trim(0);
    if (const char* log = std::getenv("QV_BENCH_SIM_LOG")) options.LogFile = log;
    TControllerSimulatorProcess sim(options);

    TDatabaseCommsSiteData data(dm);
    TQtSerialPort line;
    TTimedPort port(line);
    if (const char* trace = std::getenv("QV_BENCH_TRACE")) port.Trace = std::fopen(trace, "w");
    port.Open(sim.PtyPath());
    TCommsSequencer seq(port, data);
    seq.Today = [] { return TCalendarDate{2026, 12, 14}; };
    seq.DateTimeSource = [] {
      TDateTimeSettings p;
      p.CurrentDate = {2026, 12, 14};
      p.CurrentTime = "12:00:00";
      p.SummerStart = {2026, 3, 29};
      p.WinterStart = {2026, 10, 25};
      p.Today = {2026, 12, 14};
      return p;
    };
    seq.ConfirmUpdateAll = [] { return true; };

    faults += UpdateEverything("update everything", seq, port, data, sim);

    // The transaction download.
    const int64_t before = port.Bytes;
    const int64_t openingsBefore = data.TableOpenings();
    port.StartStep();
    sim.Command("pacing");
    const TStepMeasure download = MeasureStep([&] {
      seq.AllControllers = true;
      seq.RunSilent(kOpDownloadTransactions);
      RunToEnd(seq);
    });
    const double over = PrintLineStep("download transactions", download, port.Bytes - before, 0);
    PrintTurnaround(port.Exchanges, 0);
    PrintTimeOverBound(sim, port.Exchanges, over);
    std::printf("  tables opened by the store: %lld\n", static_cast<long long>(data.TableOpenings() - openingsBefore));
    if (seq.AnyError()) {
      std::printf("  ERROR a controller failed the download\n");
      ++faults;
    }
    faults += Compare(sim, data, size, work.file("sim-dump.json"), 0);
    ::malloc_trim(0);

    if (size.ExtraLog > 0) {
      const TStepMeasure grown = MeasureStep([&] { GrowLog(data, size); });
      PrintMeasured("grow the log", grown, std::to_string(size.ExtraLog) + " rows through the store");
    }
    faults += BrowseTransactionsPage(dm, size.Events + size.ExtraLog, work.path().string());
    faults += BackupChangeRestore(dm, seq, port, data, sim, size, work);
    faults += Compare(sim, data, size, work.file("sim-dump.json"), size.ExtraLog);
    port.Close();
    sim.Stop();

    // Maintenance of the site as it now stands.
    faults += RunMaintenance(dm, work.path().string(), kTruncDays);
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    ++faults;
  }
  SetMessageSink(oldSink);
  FinalizeSessionList();
  std::printf(faults ? "site: %d mismatches\n" : "site: simulator and database agree\n", faults);
  return faults ? 1 : 0;
}
