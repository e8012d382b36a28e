// The same SQL work on this engine and on SQLite, side by side: each
// benchmark runs one operation on both per iteration and reports the
// milliseconds of each (ours_ms, sqlite_ms) and their ratio (ours / sqlite;
// at or below 1 means this engine is at least as fast). The reported time
// is this engine's.
//
// Both work single-user on files in a fresh folder. SQLite runs without
// syncing to disk (synchronous OFF), as this engine's commits do not force
// the operating system's buffers out unless asked to (COMMIT ... FLUSH).
//
// Beside the times each benchmark prints both sides' file system calls per
// row changed (per run for a SELECT): ours_locks and sqlite_locks (fcntl),
// ours_io and sqlite_io (reads, writes, seeks, syncs), counted in this
// process (bench/SystemCalls.h).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/sql/QueryStatement.h"
#include "bench/SystemCalls.h"
#include "db/storage/DataFileFormat.h"
#include "tests/support/TempDir.h"

namespace {

// The items: 100,000 unless QV_SQL_BENCH_ITEMS says how many (1,000,000
// shows whether a row's cost grows with the table). The operations that
// change or join a tenth of them take a tenth of this count.
int ItemCount() {
  static const int count = [] {
    const char* text = std::getenv("QV_SQL_BENCH_ITEMS");
    const int n = text ? std::atoi(text) : 0;
    return n >= 10000 && n <= 10000000 ? n : 100000;
  }();
  return count;
}
int TenthOfItems() { return ItemCount() / 10; }
constexpr int kGroups = 100;
constexpr int kFewItems = 1000;
// An item's val: every value below 100,000 as often as any other, so that
// val < 1000 keeps one item in a hundred at any count (in 64 bits: the
// product passes 2^31 beyond 271,000 items).
int32_t ItemValue(int i) { return int32_t(int64_t(i) * 7919 % 100000); }
// The application's transactions: 200,000 unless QV_SQL_BENCH_TRANSACTIONS
// says fewer (a profiler run of the other operations need not build them all).
int TransactionCount() {
  static const int count = [] {
    const char* text = std::getenv("QV_SQL_BENCH_TRANSACTIONS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 && n < 200000 ? n : 200000;
  }();
  return count;
}
constexpr int kSetupBatch = 5000;
constexpr double kDayMs = 86400000.0;
constexpr double kFirstDay = 739000.0;  // days since year 1
// 200,000 transactions over 200 days: 1,000 a day.
constexpr double kTxnStepMs = kDayMs / 1000.0;

using TClock = std::chrono::steady_clock;
double Seconds(TClock::time_point a, TClock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ---- This engine -------------------------------------------------------------

// Parameter values of one statement run.
struct TParams {
  std::vector<TFieldDescriptor> descriptors;
  std::vector<const TFieldDescriptor*> pointers;
  std::vector<uint8_t> record = std::vector<uint8_t>(512, 0);
  uint16_t offset = 0;

  template <typename V>
  TParams& Add(uint8_t type, V value) {
    TFieldDescriptor d;
    d.SetDataType(type);
    d.SetPhysicalSize(uint8_t(sizeof value));
    d.SetRecordOffset(offset);
    record[offset] = 1;
    std::memcpy(&record[offset + 1], &value, sizeof value);
    offset = uint16_t(offset + sizeof value + 1);
    descriptors.push_back(d);
    return *this;
  }
  TParams& Text(const std::string& s) {
    TFieldDescriptor d;
    d.SetDataType(DataType::String);
    d.SetPhysicalSize(uint8_t(s.size() + 1));
    d.SetRecordOffset(offset);
    record[offset] = 1;
    std::memcpy(&record[offset + 1], s.c_str(), s.size() + 1);
    offset = uint16_t(offset + s.size() + 2);
    descriptors.push_back(d);
    return *this;
  }
  void Clear() {
    descriptors.clear();
    offset = 0;
  }
  // A row's values put in place of the last row's, the descriptors made
  // once: as a caller binding a prepared statement row by row would, and as
  // SQLite's side binds, without four 768-byte descriptors made each row.
  template <typename V>
  void Put(size_t field, V value) {
    std::memcpy(&record[descriptors[field].RecordOffset() + 1], &value, sizeof value);
  }
  // Only the last field's text may change its length: the fields before it
  // keep their offsets.
  void PutText(size_t field, const std::string& s) {
    TFieldDescriptor& d = descriptors[field];
    d.SetPhysicalSize(uint8_t(s.size() + 1));
    std::memcpy(&record[d.RecordOffset() + 1], s.c_str(), s.size() + 1);
  }
  const TFieldDescriptor* const* Pointers() {
    pointers.clear();
    for (auto& d : descriptors) pointers.push_back(&d);
    return pointers.data();
  }
};

struct TOurs {
  TTempDir folder;
  TDataSession session{false};
  TDataDirectory* dir = nullptr;

  TOurs() {
    session.SetPrivateDir(folder.path().string());
    dir = session.OpenDataDir("Bench", folder.path().string(), false);
  }
  std::unique_ptr<TQueryStatement> Prepare(const std::string& sql, bool live = false) {
    auto s = std::make_unique<TQueryStatement>(dir);
    s->RequestLive = live ? 1 : 0;
    s->Prepare(sql);
    return s;
  }
  // Runs the statement and walks its result; the rows seen (or affected).
  static int64_t Run(TQueryStatement& s, TParams* p = nullptr) {
    TDataCursor* result = nullptr;
    if (p) s.Execute(result, uint16_t(p->descriptors.size()), 0, p->record.data(), p->Pointers());
    else s.Execute(result, 0, 0, nullptr, nullptr);
    if (!result) return s.RowsAffected;
    std::vector<uint8_t> row(result->RecordBufferSize(), 0);
    int64_t n = 0;
    result->SetToBegin();
    while (result->GetNextRecord(row.data()) == 0) ++n;
    return n;
  }
  void Exec(const std::string& sql) {
    auto s = Prepare(sql);
    Run(*s);
  }
};

// ---- SQLite ---------------------------------------------------------------------

struct TSqlite {
  TTempDir folder;
  sqlite3* db = nullptr;

  TSqlite() {
    if (sqlite3_open((folder.path() / "bench.db").string().c_str(), &db) != SQLITE_OK)
      throw std::runtime_error("sqlite3_open failed");
    Exec("PRAGMA synchronous=OFF");
  }
  ~TSqlite() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message + " in " + sql);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in " + sql);
    return s;
  }
  // Steps to the end reading every column; the rows seen, or the changes.
  int64_t Run(sqlite3_stmt* s) {
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      ++n;
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(s);
    return sqlite3_column_count(s) ? n : sqlite3_changes(db);
  }
};

struct TStmt {
  sqlite3_stmt* s = nullptr;
  explicit TStmt(sqlite3_stmt* stmt) : s(stmt) {}
  ~TStmt() { sqlite3_finalize(s); }
};

// ---- The shared data ----------------------------------------------------------------

const char* kItemsTable = "CREATE TABLE items (id INTEGER, grp INTEGER, val INTEGER, name CHAR(20), PRIMARY KEY (id))";
const char* kItemsTableSqlite =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, name VARCHAR(20))";

// batch: rows per transaction (the bulk benchmark: all in one).
void FillItems(TOurs& ours, int batch = 0) {
  const int items = ItemCount();
  if (batch == 0) batch = items;
  auto insert = ours.Prepare("INSERT INTO items VALUES (?, ?, ?, ?)");
  ours.Exec("START TRANSACTION");
  TParams p;
  p.Add(DataType::Integer, int32_t(0)).Add(DataType::Integer, int32_t(0)).Add(DataType::Integer, int32_t(0));
  p.Text("");
  for (int i = 1; i <= items; ++i) {
    if (i % batch == 0) {
      ours.Exec("COMMIT");
      ours.Exec("START TRANSACTION");
    }
    p.Put(0, int32_t(i));
    p.Put(1, int32_t(i % kGroups));
    p.Put(2, ItemValue(i));
    p.PutText(3, "item " + std::to_string(i));
    TOurs::Run(*insert, &p);
  }
  ours.Exec("COMMIT");
}

void FillItems(TSqlite& lite) {
  TStmt insert(lite.Prepare("INSERT INTO items VALUES (?, ?, ?, ?)"));
  lite.Exec("BEGIN");
  const int items = ItemCount();
  for (int i = 1; i <= items; ++i) {
    sqlite3_bind_int(insert.s, 1, i);
    sqlite3_bind_int(insert.s, 2, i % kGroups);
    sqlite3_bind_int(insert.s, 3, ItemValue(i));
    const std::string name = "item " + std::to_string(i);
    sqlite3_bind_text(insert.s, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    lite.Run(insert.s);
  }
  lite.Exec("COMMIT");
}

// Both databases with the items, the groups and the transactions, made once.
struct TData {
  TOurs ours;
  TSqlite lite;

  TData() {
    ours.Exec(kItemsTable);
    ours.Exec("CREATE INDEX ByGroup ON items (grp)");
    // The shared data goes in by transactions of a few thousand rows: one
    // transaction of all of them costs what BM_BulkInsert100k measures.
    FillItems(ours, kSetupBatch);
    lite.Exec(kItemsTableSqlite);
    lite.Exec("CREATE INDEX ByGroup ON items (grp)");
    FillItems(lite);

    // The same rows, 1,000 of them: a lookup by key should cost what it
    // costs in the large table.
    ours.Exec("CREATE TABLE few (id INTEGER, grp INTEGER, val INTEGER, name CHAR(20), PRIMARY KEY (id))");
    lite.Exec("CREATE TABLE few (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, name VARCHAR(20))");
    ours.Exec("INSERT INTO few SELECT * FROM items WHERE id <= " + std::to_string(kFewItems));
    lite.Exec("INSERT INTO few SELECT * FROM items WHERE id <= " + std::to_string(kFewItems));

    ours.Exec("CREATE TABLE groups (grp INTEGER, label CHAR(20), PRIMARY KEY (grp))");
    lite.Exec("CREATE TABLE groups (grp INTEGER PRIMARY KEY, label VARCHAR(20))");
    for (int g = 0; g < kGroups; ++g) {
      ours.Exec("INSERT INTO groups VALUES (" + std::to_string(g) + ", 'group " + std::to_string(g) + "')");
      lite.Exec("INSERT INTO groups VALUES (" + std::to_string(g) + ", 'group " + std::to_string(g) + "')");
    }

    // The application's transactions table: a time stamp with its index.
    ours.Exec("CREATE TABLE TXNS (\"Key\" AUTOINC, \"Datestamp\" TIMESTAMP, \"System\" BOOLEAN, \"Card Number\" LARGEINT, "
              "\"Device ID\" INTEGER, \"Txn Code\" INTEGER, \"First Name\" CHAR(50), \"Last Name\" CHAR(50), "
              "PRIMARY KEY (\"Key\"))");
    ours.Exec("CREATE INDEX \"Datestamp\" ON TXNS (\"Datestamp\")");
    lite.Exec("CREATE TABLE TXNS (Key INTEGER PRIMARY KEY, Datestamp REAL, System INTEGER, CardNumber INTEGER, "
              "DeviceID INTEGER, TxnCode INTEGER, FirstName VARCHAR(50), LastName VARCHAR(50))");
    lite.Exec("CREATE INDEX Datestamp ON TXNS (Datestamp)");
    auto insert = ours.Prepare("INSERT INTO TXNS (\"Datestamp\", \"System\", \"Card Number\", \"Device ID\", "
                               "\"Txn Code\", \"First Name\", \"Last Name\") VALUES (?, FALSE, ?, ?, 17, 'Ann', 'Smith')");
    TStmt liteInsert(lite.Prepare("INSERT INTO TXNS (Datestamp, System, CardNumber, DeviceID, TxnCode, FirstName, "
                                  "LastName) VALUES (?, 0, ?, ?, 17, 'Ann', 'Smith')"));
    ours.Exec("START TRANSACTION");
    lite.Exec("BEGIN");
    TParams p;
    for (int i = 0; i < TransactionCount(); ++i) {
      if (i > 0 && i % kSetupBatch == 0) {
        ours.Exec("COMMIT");
        ours.Exec("START TRANSACTION");
      }
      const double stamp = kFirstDay * kDayMs + i * kTxnStepMs;
      p.Clear();
      p.Add(DataType::TimeStamp, stamp).Add(DataType::LargeInt, int64_t(1000000 + i % 5000)).Add(DataType::Integer, int32_t(i % 64));
      TOurs::Run(*insert, &p);
      sqlite3_bind_double(liteInsert.s, 1, stamp);
      sqlite3_bind_int64(liteInsert.s, 2, 1000000 + i % 5000);
      sqlite3_bind_int(liteInsert.s, 3, i % 64);
      lite.Run(liteInsert.s);
    }
    ours.Exec("COMMIT");
    lite.Exec("COMMIT");
  }
};

TData& Data() {
  static TData data;
  return data;
}

// Both sides' system calls over the benchmark's runs.
struct TCallCounts {
  TSystemCalls ours, lite;
  void Report(benchmark::State& state, double rows) const {
    state.counters["ours_locks"] = double(ours.Locks) / rows;
    state.counters["sqlite_locks"] = double(lite.Locks) / rows;
    state.counters["ours_io"] = double(ours.Io) / rows;
    state.counters["sqlite_io"] = double(lite.Io) / rows;
  }
};

// Each side's work of one iteration in a call of its own, so that a
// profiler can count one side alone (callgrind --toggle-collect='*OursSide*').
template <typename Work>
[[gnu::noinline]] int64_t OursSide(Work& work) {
  return work();
}
template <typename Work>
[[gnu::noinline]] int64_t SqliteSide(Work& work) {
  return work();
}

// One iteration: this engine's work, then SQLite's; the counters give both.
// rowsPerRun: the rows one run changes, for the calls per row (1: per run).
template <typename Ours, typename Lite>
void SideBySide(benchmark::State& state, Ours ours, Lite lite, double rowsPerRun = 1) {
  double oursTotal = 0, liteTotal = 0;
  TCallCounts calls;
  for (auto _ : state) {
    const TSystemCalls before = SystemCallsNow();
    const auto a = TClock::now();
    benchmark::DoNotOptimize(OursSide(ours));
    const auto b = TClock::now();
    const TSystemCalls between = SystemCallsNow();
    benchmark::DoNotOptimize(SqliteSide(lite));
    const auto c = TClock::now();
    const TSystemCalls after = SystemCallsNow();
    calls.ours = calls.ours + (between - before);
    calls.lite = calls.lite + (after - between);
    oursTotal += Seconds(a, b);
    liteTotal += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = oursTotal / n * 1000.0;
  state.counters["sqlite_ms"] = liteTotal / n * 1000.0;
  state.counters["ratio"] = liteTotal > 0 ? oursTotal / liteTotal : 0;
  calls.Report(state, n * rowsPerRun);
}

// ---- The operations -------------------------------------------------------------------

// All the items in one transaction (the name stays that of the default count).
void BM_BulkInsert100k(benchmark::State& state) {
  int round = 0;
  double oursTotal = 0, liteTotal = 0;
  TCallCounts calls;
  for (auto _ : state) {
    TOurs ours;
    TSqlite lite;
    ours.Exec(kItemsTable);
    lite.Exec(kItemsTableSqlite);
    const TSystemCalls before = SystemCallsNow();
    const auto a = TClock::now();
    FillItems(ours);
    const auto b = TClock::now();
    const TSystemCalls between = SystemCallsNow();
    FillItems(lite);
    const auto c = TClock::now();
    calls.ours = calls.ours + (between - before);
    calls.lite = calls.lite + (SystemCallsNow() - between);
    oursTotal += Seconds(a, b);
    liteTotal += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
    ++round;
  }
  state.counters["ours_ms"] = oursTotal / round * 1000.0;
  state.counters["sqlite_ms"] = liteTotal / round * 1000.0;
  state.counters["ratio"] = oursTotal / liteTotal;
  calls.Report(state, double(round) * ItemCount());
}
BENCHMARK(BM_BulkInsert100k)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// range(0): the rows of the table looked in (items, or the 1,000 of few).
void BM_PointSelectByKey(benchmark::State& state) {
  TData& d = Data();
  const int rows = int(state.range(0));
  const std::string sql = std::string("SELECT * FROM ") + (rows == ItemCount() ? "items" : "few") + " WHERE id = ?";
  auto ours = d.ours.Prepare(sql);
  TStmt lite(d.lite.Prepare(sql));
  int key = 0;
  SideBySide(
      state,
      [&] {
        key = key % rows + 7;
        TParams p;
        p.Add(DataType::Integer, int32_t(key));
        return TOurs::Run(*ours, &p);
      },
      [&] {
        sqlite3_bind_int(lite.s, 1, key);
        return d.lite.Run(lite.s);
      });
}
BENCHMARK(BM_PointSelectByKey)
    ->Arg(ItemCount())
    ->Arg(kFewItems)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The same lookup with the key written into the text, prepared each time.
void BM_PointSelectByKeyLiteral(benchmark::State& state) {
  TData& d = Data();
  int key = 0;
  SideBySide(
      state,
      [&] {
        key = key % ItemCount() + 7;
        auto ours = d.ours.Prepare("SELECT * FROM items WHERE id = " + std::to_string(key));
        return TOurs::Run(*ours);
      },
      [&] {
        TStmt lite(d.lite.Prepare("SELECT * FROM items WHERE id = " + std::to_string(key)));
        return d.lite.Run(lite.s);
      });
}
BENCHMARK(BM_PointSelectByKeyLiteral)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// One row inserted with its values written into the text, prepared each
// time, outside a transaction (a commit per row on both sides). The keys
// go above the shared rows, into a table of their own so that the other
// operations read the same data whichever ran first.
void BM_InsertLiteral(benchmark::State& state) {
  TData& d = Data();
  static bool made = false;
  if (!made) {
    d.ours.Exec("CREATE TABLE added (id INTEGER, grp INTEGER, val INTEGER, name CHAR(20), PRIMARY KEY (id))");
    d.lite.Exec("CREATE TABLE added (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, name VARCHAR(20))");
    made = true;
  }
  static int key = 0;
  SideBySide(
      state,
      [&] {
        ++key;
        const std::string sql = "INSERT INTO added VALUES (" + std::to_string(key) + ", " + std::to_string(key % kGroups) +
                                ", " + std::to_string((key * 7919) % 100000) + ", 'item " + std::to_string(key) + "')";
        auto ours = d.ours.Prepare(sql);
        return TOurs::Run(*ours);
      },
      [&] {
        const std::string sql = "INSERT INTO added VALUES (" + std::to_string(key) + ", " + std::to_string(key % kGroups) +
                                ", " + std::to_string((key * 7919) % 100000) + ", 'item " + std::to_string(key) + "')";
        TStmt lite(d.lite.Prepare(sql));
        return d.lite.Run(lite.s);
      });
}
BENCHMARK(BM_InsertLiteral)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// One statement, prepared once on each side, run side by side.
void SameStatementOnBoth(benchmark::State& state, const char* sql) {
  TData& d = Data();
  auto ours = d.ours.Prepare(sql);
  TStmt lite(d.lite.Prepare(sql));
  SideBySide(state, [&] { return TOurs::Run(*ours); }, [&] { return d.lite.Run(lite.s); });
}

void BM_IndexedRangeSelect(benchmark::State& state) {
  SameStatementOnBoth(state, "SELECT * FROM items WHERE grp BETWEEN 10 AND 11");
}
BENCHMARK(BM_IndexedRangeSelect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_UnindexedWhereSelect(benchmark::State& state) {
  SameStatementOnBoth(state, "SELECT * FROM items WHERE val < 1000");
}
BENCHMARK(BM_UnindexedWhereSelect)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GroupByCountSum(benchmark::State& state) {
  SameStatementOnBoth(state, "SELECT grp, COUNT(*), SUM(val) FROM items GROUP BY grp");
}
BENCHMARK(BM_GroupByCountSum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_JoinOnIndexedColumn(benchmark::State& state) {
  TData& d = Data();
  const std::string sql =
      "SELECT i.id, g.label FROM items i, groups g WHERE i.grp = g.grp AND i.id <= " + std::to_string(TenthOfItems());
  auto ours = d.ours.Prepare(sql);
  TStmt lite(d.lite.Prepare(sql));
  SideBySide(state, [&] { return TOurs::Run(*ours); }, [&] { return d.lite.Run(lite.s); });
}
BENCHMARK(BM_JoinOnIndexedColumn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OrderByIndex(benchmark::State& state) {
  TData& d = Data();
  auto ours = d.ours.Prepare("SELECT * FROM items ORDER BY grp", true);
  TStmt lite(d.lite.Prepare("SELECT * FROM items ORDER BY grp"));
  SideBySide(state, [&] { return TOurs::Run(*ours); }, [&] { return d.lite.Run(lite.s); });
}
BENCHMARK(BM_OrderByIndex)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The application's transaction view: one week of 200,000 transactions, as
// a live result ordered by the time stamp.
void BM_TransactionsQuery(benchmark::State& state) {
  TData& d = Data();
  auto ours = d.ours.Prepare("SELECT * FROM TXNS T WHERE T.\"Datestamp\" BETWEEN ? AND ? ORDER BY T.\"DATESTAMP\"", true);
  TStmt lite(d.lite.Prepare("SELECT * FROM TXNS T WHERE T.Datestamp BETWEEN ? AND ? ORDER BY T.Datestamp"));
  const double from = (kFirstDay + 100) * kDayMs, to = (kFirstDay + 107) * kDayMs;
  SideBySide(
      state,
      [&] {
        TParams p;
        p.Add(DataType::TimeStamp, from).Add(DataType::TimeStamp, to);
        return TOurs::Run(*ours, &p);
      },
      [&] {
        sqlite3_bind_double(lite.s, 1, from);
        sqlite3_bind_double(lite.s, 2, to);
        return d.lite.Run(lite.s);
      });
}
BENCHMARK(BM_TransactionsQuery)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Update10Percent(benchmark::State& state) {
  TData& d = Data();
  const std::string sql = "UPDATE items SET val = val + 1 WHERE id <= " + std::to_string(TenthOfItems());
  auto ours = d.ours.Prepare(sql);
  TStmt lite(d.lite.Prepare(sql));
  SideBySide(state, [&] { return TOurs::Run(*ours); }, [&] { return d.lite.Run(lite.s); }, TenthOfItems());
}
BENCHMARK(BM_Update10Percent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Delete10Percent(benchmark::State& state) {
  double oursTotal = 0, liteTotal = 0;
  int round = 0;
  TCallCounts calls;
  for (auto _ : state) {
    TOurs ours;
    TSqlite lite;
    ours.Exec(kItemsTable);
    lite.Exec(kItemsTableSqlite);
    FillItems(ours, kSetupBatch);
    FillItems(lite);
    const TSystemCalls before = SystemCallsNow();
    const auto a = TClock::now();
    ours.Exec("DELETE FROM items WHERE id <= " + std::to_string(TenthOfItems()));
    const auto b = TClock::now();
    const TSystemCalls between = SystemCallsNow();
    lite.Exec("DELETE FROM items WHERE id <= " + std::to_string(TenthOfItems()));
    const auto c = TClock::now();
    calls.ours = calls.ours + (between - before);
    calls.lite = calls.lite + (SystemCallsNow() - between);
    oursTotal += Seconds(a, b);
    liteTotal += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
    ++round;
  }
  state.counters["ours_ms"] = oursTotal / round * 1000.0;
  state.counters["sqlite_ms"] = liteTotal / round * 1000.0;
  state.counters["ratio"] = oursTotal / liteTotal;
  calls.Report(state, double(round) * TenthOfItems());
}
BENCHMARK(BM_Delete10Percent)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
