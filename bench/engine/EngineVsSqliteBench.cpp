// The engine beside SQLite on the same work: rows of an integer primary key
// ID, a 30-character Name with a secondary index, an integer Amount and a
// timestamp Stamp. Each side runs the whole workload in a child process of
// its own (so that its peak memory is its own), once with everything in one
// transaction and once with a commit per write; the parent prints both
// times per operation, their ratio (engine over SQLite) and each side's
// peak memory, in each phase and over the whole run.
//
// SQLite runs with synchronous=OFF: this engine does not sync a commit to
// the disk either.
//
// By default the tables hold 100,000 rows; --large adds 1,000,000, and
// --rows=N runs that size alone. Each side keeps its own default caches
// (SQLite about 2 MB, the engine 16 KB of records and 16 KB of pages per
// index); --cache-kb=N gives both sides N KB of record cache and N KB of
// page cache (per index for the engine, which caches per index; its record
// cache then holds as many records as the bytes allow).
//
// The update and delete phases change 10% of the rows each, in one
// transaction too; --txn-changes=N caps the rows they change in one
// transaction (for comparing with builds whose cost grew with the changes
// a transaction held locked). --txn-buffer-kb=N sets how much of a
// transaction's changes each table file keeps in memory before the rest
// goes to the session's temporary file (0: all of them in memory; without
// it the product's default).
//
// Beside the times it prints each side's lock calls (fcntl) and file
// transfers per operation (bench/SystemCalls.h).
//
// --profile=N runs only the engine's side, in this process and in one
// transaction (with --profile-commits, a commit per write), over N rows, and
// prints its phases: for a profiler or a heap tracker, which follow no child.
// --profile-inserts stops it after the inserts, so that a profile holds them
// alone; --profile-lookups after the lookups; --profile-filter after the
// filter on Amount. --profile-sqlite runs SQLite's
// side the same way instead, so that both sides' system calls and profiles
// can be counted alike. --scan-repeat=K closes, reopens and scans the table
// K times in the last phase (its time is the K scans'), so that a profiler
// attached once the phase starts ("reopened scans start" on stderr) sees
// that scan alone. --filter-repeat=K runs the filter on Amount K times (its
// time is the K runs'); the engine's filter runs in RunEngineFilter, and its
// deletes in RunEngineDeletes and the reopened scans in RunEngineReopenedScans,
// which a profiler can collect alone (callgrind --toggle-collect). Under
// callgrind each phase is also dumped on its own ("callgrind.out.PID.K", the
// phase's name in the dump's description), its counts started afresh when
// the phase starts, so that one run gives every phase's instructions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "bench/ProcessMemory.h"
#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/IndexManager.h"
#include "tests/support/TempDir.h"
#include "bench/SystemCalls.h"
#include "bench/engine/ChildRun.h"
#include "bench/engine/HoldersTable.h"

namespace {

// The operations, in the order the workload runs them.
enum TPhase : int {
  Insert,
  Lookup,
  NameRange,
  AmountFilter,
  CreateIndex,
  NameOrder,
  Update,
  Delete,
  ReopenScan,
  PhaseCount
};
constexpr std::array<const char*, PhaseCount> kPhaseNames = {
    "insert N rows",           "100k random lookups by ID",  "range scan of 10% on Name",
    "filter on Amount (no index)", "create index on Amount", "ordered scan on Name",
    "update 10% of rows",      "delete 10% of rows",         "full scan after reopening"};
constexpr int kLookups = 100000;
// --cache-kb: 0 keeps each side's default caches.
int gCacheKb = 0;
// --txn-changes: rows changed by each of update and delete in one
// transaction at most; 0 all of them.
int gTxnChanges = 0;
// --txn-buffer-kb: the session's transaction buffer; -1 its default.
int gTxnBufferKb = -1;
// Only the inserts of the engine's side (--profile-inserts).
bool gInsertsOnly = false;
// Only the inserts and the lookups (--profile-lookups).
bool gLookupsOnly = false;
bool gFilterOnly = false;
// Times the last phase closes, reopens and scans the table (--scan-repeat).
int gScanRepeat = 1;
int gFilterRepeat = 1;

void AnnounceReopenedScans() {
  if (gScanRepeat <= 1) return;
  std::fprintf(stderr, "reopened scans start (pid %d)\n", int(getpid()));
  std::fflush(stderr);
}

// What one side measured: seconds per phase, rows each phase saw (the two
// sides must agree), and its peak memory above what it started with.
struct TResult {
  std::array<double, PhaseCount> seconds{};
  std::array<double, PhaseCount> userSeconds{}, systemSeconds{};
  std::array<int64_t, PhaseCount> rows{};
  // File system calls in each phase: lock calls (fcntl) and transfers.
  std::array<int64_t, PhaseCount> lockCalls{}, ioCalls{};
  // Page faults in each phase (printed by --profile): first touches of
  // fresh memory and of a mapped file's pages.
  std::array<int64_t, PhaseCount> pageFaults{};
  int64_t peakKb = 0;
  // Peak resident memory in each phase, above what the side started with.
  std::array<int64_t, PhaseCount> phasePeakKb{};
  int64_t baseKb = 0;
  bool ok = false;
  char error[200] = {};
};

// The rows: ID 1..n, Name from a shuffled 1..n so that its order differs
// from ID order, Amount uniform in [0, 1,000,000), Stamp a moment per row.
struct TWork {
  int n = 0;
  bool oneTransaction = false;
  std::vector<uint32_t> nameOf;  // index ID-1
  std::vector<int32_t> amountOf;
  std::vector<int32_t> lookups;  // IDs
  std::vector<int32_t> updates;  // IDs, 10%
  std::vector<int32_t> deletes;  // IDs, 10%, none of them updated
  std::string rangeLow, rangeHigh;
  int32_t amountLimit = 100000;  // Amount < limit: about 10%

  TWork(int rows, bool txn) : n(rows), oneTransaction(txn) {
    std::mt19937_64 random(20261214);
    nameOf.resize(size_t(n));
    std::iota(nameOf.begin(), nameOf.end(), 1u);
    std::shuffle(nameOf.begin(), nameOf.end(), random);
    amountOf.resize(size_t(n));
    std::uniform_int_distribution<int32_t> amount(0, 999999);
    for (auto& a : amountOf) a = amount(random);
    std::uniform_int_distribution<int32_t> id(1, n);
    lookups.resize(kLookups);
    for (auto& l : lookups) l = id(random);
    std::vector<int32_t> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), random);
    const int changes = txn && gTxnChanges > 0 ? std::min(n / 10, gTxnChanges) : n / 10;
    updates.assign(ids.begin(), ids.begin() + changes);
    deletes.assign(ids.begin() + n / 10, ids.begin() + n / 10 + changes);
    rangeLow = Name(uint32_t(n) * 45 / 100);
    rangeHigh = Name(uint32_t(n) * 55 / 100);
  }
  static std::string Name(uint32_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "Holder %010u", v);
    return text;
  }
  static double Stamp(int id) { return 63900000000000.0 + double(id) * 1000.0; }
};

// Peak resident memory, restarted from now: the child starts from the
// parent's pages, which are not its own work.

// A phase's wall time, the processor time this process and the kernel on
// its behalf spent in it (printed by --profile), and its peak memory.
double ProcessorSeconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }
class TTimer {
 public:
  TTimer(TResult& r, TPhase phase)
      : r_(r), phase_(phase), calls_(SystemCallsNow()), start_(std::chrono::steady_clock::now()) {
    getrusage(RUSAGE_SELF, &usage_);
    ResetPeakResident();
    CALLGRIND_ZERO_STATS;
  }
  ~TTimer() {
    CALLGRIND_DUMP_STATS_AT(kPhaseNames[phase_]);
    r_.phasePeakKb[phase_] = std::max<int64_t>(ProcessStatusKiB("VmHWM:") - r_.baseKb, 0);
    const TSystemCalls calls = SystemCallsNow() - calls_;
    r_.lockCalls[phase_] = calls.Locks;
    r_.ioCalls[phase_] = calls.Io;
    r_.seconds[phase_] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    r_.userSeconds[phase_] = ProcessorSeconds(now.ru_utime) - ProcessorSeconds(usage_.ru_utime);
    r_.systemSeconds[phase_] = ProcessorSeconds(now.ru_stime) - ProcessorSeconds(usage_.ru_stime);
    r_.pageFaults[phase_] = (now.ru_minflt + now.ru_majflt) - (usage_.ru_minflt + usage_.ru_majflt);
  }

 private:
  TResult& r_;
  TPhase phase_;
  TSystemCalls calls_;
  std::chrono::steady_clock::time_point start_;
  rusage usage_{};
};

// ---- SQLite ---------------------------------------------------------------

void Check(sqlite3* db, int rc, int expected = SQLITE_OK) {
  if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}
void Exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

struct TStatement {
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  TStatement(sqlite3* d, const char* sql) : db(d) { Check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr)); }
  ~TStatement() { sqlite3_finalize(s); }
  // Steps through every row; the number of rows.
  int64_t Rows() {
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      benchmark::DoNotOptimize(sqlite3_column_int(s, 2));
    }
    Check(db, rc, SQLITE_DONE);
    sqlite3_reset(s);
    return rows;
  }
};

sqlite3* OpenSqlite(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  Exec(db, "PRAGMA synchronous=OFF");
  if (gCacheKb > 0) Exec(db, ("PRAGMA cache_size=-" + std::to_string(gCacheKb)).c_str());
  return db;
}

void RunSqlite(const TWork& w, const std::string& folder, TResult& r) {
  const std::string file = folder + "/bench.sqlite";
  sqlite3* db = OpenSqlite(file);
  Exec(db,
       "CREATE TABLE Holders (ID INTEGER PRIMARY KEY, Name VARCHAR(30), Amount INTEGER, Stamp TIMESTAMP);"
       "CREATE INDEX ByName ON Holders(Name)");
  auto begin = [&] {
    if (w.oneTransaction) Exec(db, "BEGIN");
  };
  auto commit = [&] {
    if (w.oneTransaction) Exec(db, "COMMIT");
  };
  {
    TTimer t(r, Insert);
    begin();
    TStatement s(db, "INSERT INTO Holders VALUES (?, ?, ?, ?)");
    for (int id = 1; id <= w.n; ++id) {
      const std::string name = TWork::Name(w.nameOf[size_t(id - 1)]);
      sqlite3_bind_int(s.s, 1, id);
      sqlite3_bind_text(s.s, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(s.s, 3, w.amountOf[size_t(id - 1)]);
      sqlite3_bind_double(s.s, 4, TWork::Stamp(id));
      r.rows[Insert] += s.Rows() == 0;
    }
    commit();
  }
  if (gInsertsOnly) return;
  {
    TTimer t(r, Lookup);
    begin();
    TStatement s(db, "SELECT ID, Name, Amount, Stamp FROM Holders WHERE ID = ?");
    for (int32_t id : w.lookups) {
      sqlite3_bind_int(s.s, 1, id);
      r.rows[Lookup] += s.Rows();
    }
    commit();
  }
  if (gLookupsOnly) {
    sqlite3_close(db);
    return;
  }
  {
    TTimer t(r, NameRange);
    begin();
    TStatement s(db, "SELECT ID, Name, Amount, Stamp FROM Holders WHERE Name >= ? AND Name <= ? ORDER BY Name");
    sqlite3_bind_text(s.s, 1, w.rangeLow.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.s, 2, w.rangeHigh.c_str(), -1, SQLITE_TRANSIENT);
    r.rows[NameRange] = s.Rows();
    commit();
  }
  {
    TTimer t(r, AmountFilter);
    for (int k = 0; k < gFilterRepeat; ++k) {
      begin();
      TStatement s(db, "SELECT ID, Name, Amount, Stamp FROM Holders WHERE Amount < ?");
      sqlite3_bind_int(s.s, 1, w.amountLimit);
      r.rows[AmountFilter] = s.Rows();
      commit();
    }
  }
  if (gFilterOnly) {
    sqlite3_close(db);
    return;
  }
  {
    TTimer t(r, CreateIndex);
    begin();
    Exec(db, "CREATE INDEX ByAmount ON Holders(Amount)");
    commit();
  }
  {
    TTimer t(r, NameOrder);
    begin();
    TStatement s(db, "SELECT ID, Name, Amount, Stamp FROM Holders ORDER BY Name");
    r.rows[NameOrder] = s.Rows();
    commit();
  }
  {
    TTimer t(r, Update);
    begin();
    TStatement s(db, "UPDATE Holders SET Amount = Amount + 1, Stamp = ? WHERE ID = ?");
    for (int32_t id : w.updates) {
      sqlite3_bind_double(s.s, 1, TWork::Stamp(id) + 1.0);
      sqlite3_bind_int(s.s, 2, id);
      s.Rows();
      r.rows[Update] += sqlite3_changes(db);
    }
    commit();
  }
  {
    TTimer t(r, Delete);
    begin();
    TStatement s(db, "DELETE FROM Holders WHERE ID = ?");
    for (int32_t id : w.deletes) {
      sqlite3_bind_int(s.s, 1, id);
      s.Rows();
      r.rows[Delete] += sqlite3_changes(db);
    }
    commit();
  }
  sqlite3_close(db);
  AnnounceReopenedScans();
  {
    TTimer t(r, ReopenScan);
    for (int k = 0; k < gScanRepeat; ++k) {
      if (k > 0) sqlite3_close(db);
      db = OpenSqlite(file);
      begin();
      {
        TStatement s(db, "SELECT ID, Name, Amount, Stamp FROM Holders");
        r.rows[ReopenScan] = s.Rows();
      }
      commit();
    }
  }
  sqlite3_close(db);
}

// ---- The engine -------------------------------------------------------------

using namespace bench_holders;

struct TEngineSide {
  TDataSession session{false};
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  std::vector<uint8_t> buffer, key;
  bool oneTransaction = false;

  TEngineSide(const std::string& folder, bool txn) : oneTransaction(txn) {
    if (gCacheKb > 0) {
      session.SetRecordBufferSize(uint32_t(gCacheKb) * 1024);
      session.SetIndexBufferSize(uint32_t(gCacheKb) * 1024);
      // The bytes decide how many records the cache holds, not the default
      // count of 8,192 record buffers (about 480 KB of this table's records).
      session.SetMaxRecordBuffers(1u << 24);
    }
    if (gTxnBufferKb >= 0) session.SetTransactionBufferSize(uint32_t(gTxnBufferKb) * 1024);
    dir = session.OpenDataDir("Bench", folder, false);
    TDataTable* t = nullptr;
    dir->CreateTable("Holders", HoldersDefinition(), false, false, t);
    dir->CloseTable(t, false, false, false);
    Open(false);
  }
  void Open(bool exclusive) {
    cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName("Holders");
    cursor->SetExclusive(exclusive);
    cursor->OpenCursor();
    buffer.assign(cursor->RecordBufferSize(), 0);
    key.assign(cursor->RecordBufferSize(), 0);
  }
  void Close() {
    cursor->CloseCursor();
    cursor.reset();
  }
  void Begin() {
    if (oneTransaction) dir->StartTxn(false);
  }
  void Commit() {
    if (oneTransaction) dir->CommitTxn(true, false, false);
  }
  int32_t Int(uint16_t field) {
    bool isNull = false;
    int32_t v = 0;
    cursor->GetField(field, buffer.data(), isNull, &v);
    return v;
  }
  int64_t ScanRows() {
    int64_t rows = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(buffer.data()) == ZEFTAR_NONE) {
      ++rows;
      benchmark::DoNotOptimize(Int(Field::Amount));
    }
    return rows;
  }
  // Stands on the row with that ID, read into the buffer.
  bool FindId(int32_t id) {
    cursor->ClearRecordBuffer(key.data());
    cursor->PutField(Field::Id, key.data(), &id);
    return cursor->Find(false, key.data(), 1, false, 0, buffer.data());
  }
};

// The filter on Amount through the engine's own filter: built, walked,
// dropped. Not inlined, so that a profiler can collect it alone.
[[gnu::noinline]] int64_t RunEngineFilter(TEngineSide& e, int32_t amountLimit) {
  e.Begin();
  TDataCursor& c = *e.cursor;
  c.SwitchIndex(IndexNumber::Primary);
  const std::string text = "Amount < " + std::to_string(amountLimit);
  TFilter* f = c.AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, false, false);
  c.ActivateFilter(f);
  const int64_t rows = e.ScanRows();
  c.DropFilter(f);
  e.Commit();
  return rows;
}

// The deletes by ID and their commit. Not inlined, so that a profiler can
// collect them alone.
[[gnu::noinline]] int64_t RunEngineDeletes(TEngineSide& e, const std::vector<int32_t>& ids) {
  e.Begin();
  int64_t rows = 0;
  for (int32_t id : ids) {
    if (!e.FindId(id)) continue;
    e.cursor->DeleteRecord(e.buffer.data(), false);
    ++rows;
  }
  e.Commit();
  return rows;
}

// The table opened again and scanned (--scan-repeat times), each scan with
// its open. Not inlined, so that a profiler can collect it alone.
[[gnu::noinline]] int64_t RunEngineReopenedScans(TEngineSide& e) {
  int64_t rows = 0;
  for (int k = 0; k < gScanRepeat; ++k) {
    if (k > 0) e.Close();
    e.Open(false);
    e.Begin();
    rows = e.ScanRows();
    e.Commit();
  }
  return rows;
}

void RunEngine(const TWork& w, const std::string& folder, TResult& r) {
  TEngineSide e(folder, w.oneTransaction);
  {
    TTimer t(r, Insert);
    e.Begin();
    for (int id = 1; id <= w.n; ++id) {
      TDataCursor& c = *e.cursor;
      c.InitRecord(e.buffer.data());
      const std::string name = TWork::Name(w.nameOf[size_t(id - 1)]);
      const double stamp = TWork::Stamp(id);
      c.PutField(Field::Id, e.buffer.data(), &id);
      c.PutField(Field::Name, e.buffer.data(), name.c_str());
      c.PutField(Field::Amount, e.buffer.data(), &w.amountOf[size_t(id - 1)]);
      c.PutField(Field::Stamp, e.buffer.data(), &stamp);
      c.AppendRecord(e.buffer.data(), false);
      ++r.rows[Insert];
    }
    e.Commit();
  }
  if (gInsertsOnly) return;
  {
    TTimer t(r, Lookup);
    e.Begin();
    e.cursor->SwitchIndex(IndexNumber::Primary);
    for (int32_t id : w.lookups) r.rows[Lookup] += e.FindId(id) && e.Int(Field::Id) == id;
    e.Commit();
  }
  if (gLookupsOnly) return;
  {
    TTimer t(r, NameRange);
    e.Begin();
    TDataCursor& c = *e.cursor;
    c.SetIndexName("ByName");
    std::vector<uint8_t> low(c.RecordBufferSize()), high(c.RecordBufferSize());
    c.ClearRecordBuffer(low.data());
    c.ClearRecordBuffer(high.data());
    c.PutField(Field::Name, low.data(), w.rangeLow.c_str());
    c.PutField(Field::Name, high.data(), w.rangeHigh.c_str());
    c.SetRange(false, low.data(), 1, high.data(), 1);
    r.rows[NameRange] = e.ScanRows();
    c.ResetRange();
    e.Commit();
  }
  {
    TTimer t(r, AmountFilter);
    for (int k = 0; k < gFilterRepeat; ++k) r.rows[AmountFilter] = RunEngineFilter(e, w.amountLimit);
  }
  if (gFilterOnly) return;
  {
    TTimer t(r, CreateIndex);
    // Adding an index takes the table for itself.
    e.Close();
    e.Open(true);
    TIndexDescriptor byAmount;
    byAmount.SetName("ByAmount");
    byAmount.SetFieldCount(1);
    byAmount.SetFieldNumber(0, Field::Amount);
    e.cursor->IndexManager()->AddSecondaryIndex(byAmount);
    e.Close();
    e.Open(false);
    r.rows[CreateIndex] = e.cursor->GetIndexCount();
  }
  {
    TTimer t(r, NameOrder);
    e.Begin();
    e.cursor->SetIndexName("ByName");
    r.rows[NameOrder] = e.ScanRows();
    e.Commit();
  }
  {
    TTimer t(r, Update);
    e.Begin();
    TDataCursor& c = *e.cursor;
    c.SwitchIndex(IndexNumber::Primary);
    for (int32_t id : w.updates) {
      if (!e.FindId(id)) continue;
      const int32_t amount = e.Int(Field::Amount) + 1;
      const double stamp = TWork::Stamp(id) + 1.0;
      c.PutField(Field::Amount, e.buffer.data(), &amount);
      c.PutField(Field::Stamp, e.buffer.data(), &stamp);
      c.ModifyRecord(e.buffer.data(), true, false);
      ++r.rows[Update];
    }
    e.Commit();
  }
  {
    TTimer t(r, Delete);
    r.rows[Delete] = RunEngineDeletes(e, w.deletes);
  }
  e.Close();
  AnnounceReopenedScans();
  {
    TTimer t(r, ReopenScan);
    r.rows[ReopenScan] = RunEngineReopenedScans(e);
  }
  e.Close();
}

// ---- Running each side in a child ---------------------------------------

using TSide = void (*)(const TWork&, const std::string&, TResult&);

TResult RunInChild(TSide side, int rows, bool txn) {
  return RunInChildProcess<TResult>([&](TResult& r) {
    TWork w(rows, txn);
    TTempDir folder;
    ResetPeakResident();
    r.baseKb = ProcessStatusKiB("VmRSS:");
    side(w, folder.path().string(), r);
    r.peakKb = *std::max_element(r.phasePeakKb.begin(), r.phasePeakKb.end());
  });
}

struct TComparison {
  int rows;
  bool txn;
  TResult engine, sqlite;
};
std::vector<TComparison> comparisons;

void BM_EngineVsSqlite(benchmark::State& state) {
  const int rows = int(state.range(0));
  const bool txn = state.range(1) != 0;
  for (auto _ : state) {
    TComparison c{rows, txn, RunInChild(&RunEngine, rows, txn), RunInChild(&RunSqlite, rows, txn)};
    if (!c.engine.ok || !c.sqlite.ok) {
      state.SkipWithError(c.engine.ok ? c.sqlite.error : c.engine.error);
      comparisons.push_back(c);
      break;
    }
    double engineTotal = 0, sqliteTotal = 0;
    for (int p = 0; p < PhaseCount; ++p) {
      engineTotal += c.engine.seconds[size_t(p)];
      sqliteTotal += c.sqlite.seconds[size_t(p)];
    }
    state.SetIterationTime(engineTotal);
    state.counters["sqlite_s"] = sqliteTotal;
    state.counters["ratio"] = sqliteTotal > 0 ? engineTotal / sqliteTotal : 0;
    state.counters["engine_MB"] = double(c.engine.peakKb) / 1024.0;
    state.counters["sqlite_MB"] = double(c.sqlite.peakKb) / 1024.0;
    comparisons.push_back(c);
  }
}

void PrintComparisons() {
  for (const TComparison& c : comparisons) {
    std::printf("\n%d rows, %s\n", c.rows, c.txn ? "in one transaction" : "each write its own commit");
    if (c.txn && gTxnChanges > 0 && c.rows / 10 > gTxnChanges)
      std::printf("  (update and delete change %d rows each, not 10%%: --txn-changes)\n", gTxnChanges);
    if (!c.engine.ok || !c.sqlite.ok) {
      std::printf("  failed: engine: %s; sqlite: %s\n", c.engine.error, c.sqlite.error);
      continue;
    }
    std::printf("  %-30s %12s %12s %8s %12s %10s %17s %17s %17s\n", "work", "engine s", "sqlite s", "ratio",
                "engine us/op", "rows", "locks/op eng sql", "io/op eng sql", "peak MB eng sql");
    for (int p = 0; p < PhaseCount; ++p) {
      const double e = c.engine.seconds[size_t(p)], s = c.sqlite.seconds[size_t(p)];
      const bool same = p == CreateIndex || c.engine.rows[size_t(p)] == c.sqlite.rows[size_t(p)];
      // Per operation: a row written, looked up or deleted, a row the scan or
      // the index build went through.
      const double ops = p == Lookup ? kLookups
                         : p == NameRange || p == ReopenScan || p == Update || p == Delete
                             ? double(std::max<int64_t>(c.engine.rows[size_t(p)], 1))
                         : double(c.rows);
      // System calls per operation, each side's own.
      const auto per = [&](const std::array<int64_t, PhaseCount>& calls) { return double(calls[size_t(p)]) / ops; };
      const auto mb = [&](const TResult& side) { return double(side.phasePeakKb[size_t(p)]) / 1024.0; };
      std::printf("  %-30s %12.4f %12.4f %8.2f %12.3f %10" PRId64 " %8.2f %8.2f %8.2f %8.2f %8.1f %8.1f%s\n",
                  kPhaseNames[size_t(p)], e, s, s > 0 ? e / s : 0.0, e * 1e6 / ops, c.engine.rows[size_t(p)],
                  per(c.engine.lockCalls), per(c.sqlite.lockCalls), per(c.engine.ioCalls), per(c.sqlite.ioCalls),
                  mb(c.engine), mb(c.sqlite), same ? "" : "  ROWS DIFFER FROM SQLITE");
    }
    std::printf("  peak memory: engine %.1f MB, sqlite %.1f MB\n", double(c.engine.peakKb) / 1024.0,
                double(c.sqlite.peakKb) / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  int64_t only = 0, profile = 0;
  bool profileCommits = false, profileSqlite = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else if (std::strncmp(argv[i], "--rows=", 7) == 0)
      only = std::strtoll(argv[i] + 7, nullptr, 10);
    else if (std::strncmp(argv[i], "--cache-kb=", 11) == 0)
      gCacheKb = int(std::strtol(argv[i] + 11, nullptr, 10));
    else if (std::strcmp(argv[i], "--profile-commits") == 0)
      profileCommits = true;
    else if (std::strcmp(argv[i], "--profile-inserts") == 0)
      gInsertsOnly = true;
    else if (std::strcmp(argv[i], "--profile-lookups") == 0)
      gLookupsOnly = true;
    else if (std::strcmp(argv[i], "--profile-filter") == 0)
      gFilterOnly = true;
    else if (std::strcmp(argv[i], "--profile-sqlite") == 0)
      profileSqlite = true;
    else if (std::strncmp(argv[i], "--profile=", 10) == 0)
      profile = std::strtoll(argv[i] + 10, nullptr, 10);
    else if (std::strncmp(argv[i], "--scan-repeat=", 14) == 0)
      gScanRepeat = std::max(1, int(std::strtol(argv[i] + 14, nullptr, 10)));
    else if (std::strncmp(argv[i], "--filter-repeat=", 16) == 0)
      gFilterRepeat = std::max(1, int(std::strtol(argv[i] + 16, nullptr, 10)));
    else if (std::strncmp(argv[i], "--txn-buffer-kb=", 16) == 0)
      gTxnBufferKb = int(std::strtol(argv[i] + 16, nullptr, 10));
    else if (std::strncmp(argv[i], "--txn-changes=", 14) == 0)
      gTxnChanges = int(std::strtol(argv[i] + 14, nullptr, 10));
    else
      args.push_back(argv[i]);
  }
  if (profile > 0) {
    TWork w(int(profile), !profileCommits);
    TTempDir folder;
    TResult r;
    r.baseKb = ProcessStatusKiB("VmRSS:");
    if (profileSqlite)
      RunSqlite(w, folder.path().string(), r);
    else
      RunEngine(w, folder.path().string(), r);
    for (int p = 0; p < PhaseCount; ++p)
      std::printf("%-30s %10.4f s %10" PRId64 " rows %10.4f s user %10.4f s system %10" PRId64
                  " lock calls %10" PRId64 " io calls %8" PRId64 " faults %8.1f MB peak\n",
                  kPhaseNames[size_t(p)], r.seconds[size_t(p)], r.rows[size_t(p)], r.userSeconds[size_t(p)],
                  r.systemSeconds[size_t(p)], r.lockCalls[size_t(p)], r.ioCalls[size_t(p)],
                  r.pageFaults[size_t(p)], double(r.phasePeakKb[size_t(p)]) / 1024.0);
    return 0;
  }
  int count = int(args.size());
  auto* b = benchmark::RegisterBenchmark("EngineVsSqlite", BM_EngineVsSqlite);
  b->ArgNames({"rows", "txn"})->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  if (only > 0) {
    b->Args({only, 1})->Args({only, 0});
  } else {
    for (int64_t rows : {int64_t(100000), int64_t(1000000)}) {
      if (rows > 100000 && !large) continue;
      b->Args({rows, 1})->Args({rows, 0});
    }
  }
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintComparisons();
  return 0;
}
