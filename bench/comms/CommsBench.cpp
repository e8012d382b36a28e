// The sequencer against the controller simulator pacing the line at 19200
// baud both ways: a full update of 16 controllers with full holder tables,
// and a download of 10,000 transactions. Each prints its time beside the
// line's own bound: the wire time of the same frames (bytes x 10 bits /
// 19200) plus the protocol's own waits (the 1.5 s pause after each step of
// a full update).
//
// QV_BENCH_HOLDERS and QV_BENCH_EVENTS make the tables smaller for a quick
// look (the full run takes about eleven minutes, nearly all of it the line).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "comms/CommsSequencer.h"
#include "comms/MemoryCommsSiteData.h"
#include "comms/PosixSerialPort.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

using namespace qvcomms;

// An unset or empty variable gives def; other text goes through atoi, so "500" gives 500.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// The line as the sequencer sees it, counting every byte that crosses it
// (the statistics count a reply's data bytes only, not its envelope).
class TCountingPort : public TSerialPort {
 public:
  // Takes over the line's data event and passes it on. OnDataAvailable is looked up at each event,
  // so a handler assigned after construction is still reached. The lambda holds this, so the line
  // must not deliver data once the wrapper is gone.
  explicit TCountingPort(TPosixSerialPort& line) : Line_(line) {
    Line_.OnDataAvailable = [this] {
      if (OnDataAvailable) OnDataAvailable();
    };
  }
  void Open(const std::string& device) override { Line_.Open(device); }
  void Close() override { Line_.Close(); }
  bool IsOpen() const override { return Line_.IsOpen(); }
  void Send(std::string_view bytes) override {
    Bytes += static_cast<int64_t>(bytes.size());
    Line_.Send(bytes);
  }
  std::optional<uint8_t> ReadByte() override {
    std::optional<uint8_t> b = Line_.ReadByte();
    // An empty result means no byte was there and adds nothing. Sent and received bytes share the
    // one total.
    if (b) ++Bytes;
    return b;
  }
  void DiscardInput() override { Line_.DiscardInput(); }
  // Runs on for the life of the port and is not reset; a caller notes it before a run and
  // subtracts.
  int64_t Bytes = 0;

 private:
  // Not owned: the line must be declared before the wrapper so that it outlives it.
  TPosixSerialPort& Line_;
};

// Drives a started sequencer from this one thread: it ticks when a tick is due and otherwise polls
// the port until the next one. It must follow the call that starts the operation, since it returns
// at once when the sequencer is not busy. It takes the real line because the counting wrapper has
// no Poll.
void RunToEnd(TCommsSequencer& seq, TPosixSerialPort& port) {
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
  while (seq.Busy()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      seq.Tick();
      // Counted from the last due time, not from now, so a late tick does not shift the later
      // ones. After a long poll the continue lets overdue ticks run one after another before the
      // port is polled again.
      next += std::chrono::milliseconds(kTickMs);
      continue;
    }
    // The cast drops the fraction, so one is added: 7.6 ms left gives 8, and 0.4 ms gives 1
    // instead of a zero wait that would spin.
    port.Poll(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1);
  }
}

// A ratio of 1 means the run took just the bound. For example, 19,200 bytes are 192,000 bits or 10
// s; with 7.5 s of waits the bound is 17.5 s, and a run of 21 s gives 1.2.
void Report(benchmark::State& state, double bytes, double waitsSeconds, double seconds) {
  const double bound = bytes * 10 / 19200 + waitsSeconds;
  state.counters["line_bytes"] = bytes;
  state.counters["bound_s"] = bound;
  state.counters["took_s"] = seconds;
  state.counters["ratio"] = seconds / bound;
}

// Writes the simulator's starting state and returns its path; the caller removes the file. The
// process ID keeps two bench processes apart, but both benchmarks in one process use the same
// name, so each must be done with the file before the next writes it.
std::string StateFile(const nlohmann::json& state) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("qv-comms-bench-" + std::to_string(::getpid()) + ".json")).string();
  std::ofstream(path) << state.dump();
  return path;
}

void BM_FullUpdateOf16Controllers(benchmark::State& state) {
  const int holders = EnvInt("QV_BENCH_HOLDERS", kHolderSlots);
  nlohmann::json controllers = nlohmann::json::array();
  for (int n = 0; n < kCommsControllerCount; ++n) controllers.push_back({{"address", n}});
  std::string file = StateFile({{"controllers", controllers}});
  TControllerSimulatorProcess::TOptions options;
  options.Pace = true;
  options.StateFile = file;
  if (const char* log = std::getenv("QV_BENCH_SIM_LOG")) options.LogFile = log;
  TControllerSimulatorProcess sim(options);
  // Relies on the simulator having read its state by the time its constructor returns.
  std::filesystem::remove(file);

  TPosixSerialPort port;
  port.Open(sim.PtyPath());
  TMemoryCommsSiteData data;
  for (int n = 0; n < kCommsControllerCount; ++n) {
    TControllerRow row;
    row.DeviceID = n;
    row.Active = true;
    data.ControllerRows[n] = row;
  }
  for (int k = 0; k < holders; ++k) {
    THolderRow h;
    h.Key = k;
    // Each holder gets a card number of its own: 100000 for key 0, 100001 for key 1 and so on.
    h.CardNumber = 100000 + k;
    h.AccessA.fill(1);
    h.AccessB.fill(2);
    data.HolderRows[k] = h;
  }
  for (int k = 0; k <= 9; ++k) {
    TAccessParameterRow ap;
    ap.Key = k;
    // 12 * 3600 * 1000 is 43,200,000 ms, which is noon counted from midnight.
    for (auto& day : ap.BreakTimeMs) day.fill(12 * 3600 * 1000);
    data.AccessParameterRows[k] = ap;
  }
  data.HolidayDates = {{1900, 12, 25}, {1900, 1, 1}};
  TCountingPort counting(port);
  TCommsSequencer seq(counting, data);
  // A fixed date and time in place of the clock, so that repeated runs are given the same settings
  // to send.
  seq.DateTimeSource = [] {
    TDateTimeSettings p;
    p.CurrentDate = {2026, 12, 14};
    p.CurrentTime = "12:00:00";
    p.SummerStart = {2026, 3, 29};
    p.WinterStart = {2026, 10, 25};
    p.Today = {2026, 12, 14};
    return p;
  };
  // Answers the confirmation with yes, as nobody is there to ask.
  seq.ConfirmUpdateAll = [] { return true; };
  for (auto _ : state) {
    const int64_t before = counting.Bytes;
    auto start = std::chrono::steady_clock::now();
    // All the choices are made before Start, with UpdateAll set before the column is refilled.
    // RunToEnd follows directly because nothing else here ticks the sequencer or polls the port.
    seq.Operation = kOpUploadAll;
    seq.Activate();
    seq.UpdateAll = true;
    seq.RefillUpdateColumn();
    seq.AllControllers = true;
    seq.Start();
    RunToEnd(seq, port);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // A pause follows each of the five steps, the last one before the result.
    Report(state, double(counting.Bytes - before), 5 * kFullUpdatePauseMs / 1000.0, seconds);
    if (seq.AnyError()) state.SkipWithError("a controller failed");
  }
  state.counters["holders"] = holders;
}
// The time reported is the one given to SetIterationTime. Iterations(1) stops the library from
// repeating a run that lasts minutes to steady its figures.
BENCHMARK(BM_FullUpdateOf16Controllers)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_TransactionDownload(benchmark::State& state) {
  const int events = EnvInt("QV_BENCH_EVENTS", 10000);
  nlohmann::json list = nlohmann::json::array();
  for (int e = 0; e < events; ++e) {
    char time[32];
    // Builds a valid time from the event number, with the day kept within 1 to 28. Event 9999
    // becomes 2026-12-04 02:46:39.
    std::snprintf(time, sizeof time, "2026-12-%02d %02d:%02d:%02d", 1 + e % 28, e / 3600 % 24, e / 60 % 60, e % 60);
    // Every third event, starting with event 0, carries 0x40 and the others 0x80. Slots run from 0
    // to 1998 and then start again.
    list.push_back({{"time", time}, {"flags", e % 3 == 0 ? 0x40 : 0x80}, {"slot", e % 1999}});
  }
  nlohmann::json controller = {{"address", 0},
                               {"transactions", {{"first", events}, {"second", 0}, {"events", list}}}};
  std::string file = StateFile({{"controllers", {controller}}});
  TControllerSimulatorProcess::TOptions options;
  options.Pace = true;
  options.StateFile = file;
  if (const char* log = std::getenv("QV_BENCH_SIM_LOG")) options.LogFile = log;
  TControllerSimulatorProcess sim(options);
  std::filesystem::remove(file);

  TPosixSerialPort port;
  port.Open(sim.PtyPath());
  TMemoryCommsSiteData data;
  TControllerRow row;
  row.DeviceID = 0;
  row.Active = true;
  data.ControllerRows[0] = row;
  // Only even keys get a holder, so the events' slots include numbers with a holder row and
  // numbers without one.
  for (int k = 0; k < kHolderSlots; k += 2) {
    THolderRow h;
    h.Key = k;
    h.FirstName = "Holder";
    data.HolderRows[k] = h;
  }
  TCountingPort counting(port);
  TCommsSequencer seq(counting, data);
  for (auto _ : state) {
    const int64_t before = counting.Bytes;
    auto start = std::chrono::steady_clock::now();
    seq.AllControllers = true;
    seq.RunSilent(kOpDownloadTransactions);
    RunToEnd(seq, port);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // No waits are added: the pauses belong to the full update, so the bound here is the wire time
    // alone.
    Report(state, double(counting.Bytes - before), 0, seconds);
    // Guards the timing against an incomplete download. The site data is created outside the loop,
    // so the check counts on the single iteration set below.
    if (data.TransactionRows.size() != static_cast<size_t>(events)) state.SkipWithError("transactions lost");
  }
  state.counters["events"] = events;
}
BENCHMARK(BM_TransactionDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
