// The transaction log as the program grows it, beside SQLite: a table of the
// log's shape (an auto-increment Key as compressed primary key, a Datestamp
// with an index of its own, the card, controller, reader, code, the holder's names
// and five group numbers), opened shared, one row appended per commit, the
// way a download stores each transaction it receives.
//
// The table grows to each size asked for (--sizes=20000,200000,1000000 by
// default); the last --window rows (2,000 by default) before each size are
// timed, one commit each, and each side's lock calls and file transfers in
// them counted. At each size the newest tenth of the log is then read in
// Datestamp order (a range on the index, as the transactions page reads a
// quick range) and the whole log once in that order. Rows between the
// windows go in one commit each too, unless --fill-batch=N puts N in each
// commit (the windows always commit per row), which brings a million rows
// within minutes on a side whose appends slow down.
//
// SQLite runs with its rollback journal (no WAL) and synchronous=OFF: this
// engine does not sync a commit either. Each side runs in a child process
// of its own.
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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/SystemCalls.h"
#include "bench/engine/ChildRun.h"
#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/TableDefinitionChecks.h"
#include "tests/support/TempDir.h"

namespace {

// Bounds the result array in TResult, so ParseSizes turns away a longer list.
constexpr int kMaxSizes = 8;
std::vector<int> gSizes = {20000, 200000, 1000000};
int gWindow = 2000;
int gFillBatch = 1;

// The work measured at one size.
enum TStep : int { Append, Range, Ordered, StepCount };
// In the order of TStep, whose values index this array when the table is printed.
constexpr std::array<const char*, StepCount> kStepNames = {"append, a commit each", "newest 10% by Datestamp",
                                                          "all by Datestamp"};

// Totals for one step at one size. TMeasure fills all but rows, which the side sets itself;
// PrintComparisons divides by rows to get the figures per row.
struct TFigures {
  double seconds = 0;
  // Processor time, this process's and the kernel's on its behalf: on a
  // loaded machine the wall time is mostly waiting for a processor.
  double cpuSeconds = 0;
  int64_t rows = 0, locks = 0, io = 0;
};

// Holds plain values and fixed arrays, no pointers, so its contents mean the same outside the
// child process that fills them.
struct TResult {
  std::array<std::array<TFigures, StepCount>, kMaxSizes> at{};
  bool ok = false;
  char error[200] = {};
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Measures the scope it lives in: the figures are written when it is destroyed, so the braces
// around it decide what is counted.
class TMeasure {
 public:
  explicit TMeasure(TFigures& f)
      : f_(f), calls_(SystemCallsNow()), cpu_(CpuSeconds()), start_(std::chrono::steady_clock::now()) {}
  ~TMeasure() {
    // The clock is read first here and last in the constructor, which keeps the cost of reading
    // the other counters out of the wall time.
    f_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    f_.cpuSeconds = CpuSeconds() - cpu_;
    const TSystemCalls calls = SystemCallsNow() - calls_;
    f_.locks = calls.Locks;
    f_.io = calls.Io;
  }

 private:
  TFigures& f_;
  TSystemCalls calls_;
  double cpu_;
  // Members are initialised in the order they are declared, so this one stays last for the clock
  // to start after the other readings.
  std::chrono::steady_clock::time_point start_;
};

// Row i's values: stamps a second apart, so that the log is in Datestamp
// order as a download leaves it.
struct TRowValues {
  double stamp;
  int64_t card;
  int32_t device, code, group;
  bool system, alarm;
  char reader[2];
  char first[24], last[24];
  // Everything follows from i alone, so both sides store the same rows without sharing data. Row
  // 2000, for example, gets card 1000001, "First 0001", device 0, code 5, group 0 and reader B.
  explicit TRowValues(int64_t i) {
    stamp = 63900000000000.0 + double(i) * 1000.0;
    card = 1000000 + i % 1999;
    device = int32_t(i % 16);
    code = int32_t(i % 7);
    group = int32_t(i % 5);
    system = i % 11 == 0;
    alarm = i % 13 == 0;
    reader[0] = i % 2 ? 'A' : 'B';
    reader[1] = 0;
    std::snprintf(first, sizeof first, "First %04d", int(i % 1999));
    std::snprintf(last, sizeof last, "Last %04d", int(i % 1999));
  }
};
double StampOf(int64_t i) { return TRowValues(i).stamp; }

// ---- SQLite -----------------------------------------------------------------

void Check(sqlite3* db, int rc, int expected = SQLITE_OK) {
  // SQLite reports success in more than one way: a finished statement gives SQLITE_DONE, not
  // SQLITE_OK, so callers that step name the code they expect.
  if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}
void Exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

void RunSqlite(const std::string& folder, TResult& r) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/log.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db,
       "CREATE TABLE TXNs (Key INTEGER PRIMARY KEY AUTOINCREMENT, Datestamp TIMESTAMP, System BOOLEAN, "
       "Alarm BOOLEAN, CardNumber BIGINT, DeviceID INTEGER, Reader CHAR(1), TxnCode INTEGER, "
       "FirstName CHAR(50), LastName CHAR(50), Group1 INTEGER, Group2 INTEGER, Group3 INTEGER, "
       "Group4 INTEGER, Group5 INTEGER);"
       "CREATE INDEX ByDatestamp ON TXNs(Datestamp)");
  // Prepared once and reused for each row, so parsing the SQL is not part of the append time. Key
  // is left out of the columns for SQLite to assign.
  sqlite3_stmt* insert = nullptr;
  Check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO TXNs (Datestamp, System, Alarm, CardNumber, DeviceID, Reader, TxnCode, "
                               "FirstName, LastName, Group1, Group2, Group3, Group4, Group5) "
                               "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                               -1, &insert, nullptr));
  sqlite3_stmt* range = nullptr;
  // The index on Datestamp can supply the order without a sort, but SELECT * still has to look up
  // the table row behind each index entry.
  Check(db, sqlite3_prepare_v2(db, "SELECT * FROM TXNs WHERE Datestamp >= ? ORDER BY Datestamp", -1, &range, nullptr));
  sqlite3_stmt* all = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT * FROM TXNs ORDER BY Datestamp", -1, &all, nullptr));
  // Outside an explicit BEGIN the step is a transaction of its own, so the commit falls inside
  // this call and inside the time measured around it.
  auto append = [&](int64_t i) {
    const TRowValues v(i);
    sqlite3_bind_double(insert, 1, v.stamp);
    sqlite3_bind_int(insert, 2, v.system);
    sqlite3_bind_int(insert, 3, v.alarm);
    sqlite3_bind_int64(insert, 4, v.card);
    sqlite3_bind_int(insert, 5, v.device);
    // SQLITE_TRANSIENT has SQLite copy the text. Bindings survive the reset below, while v is gone
    // once this lambda returns.
    sqlite3_bind_text(insert, 6, v.reader, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 7, v.code);
    sqlite3_bind_text(insert, 8, v.first, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, v.last, -1, SQLITE_TRANSIENT);
    // Parameters 10 to 14 take five consecutive numbers: row 7 has group 2 and stores 2, 3, 4, 5
    // and 6.
    for (int g = 0; g < 5; ++g) sqlite3_bind_int(insert, 10 + g, v.group + g);
    Check(db, sqlite3_step(insert), SQLITE_DONE);
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(insert);
  };
  auto rows = [&](sqlite3_stmt* s) {
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++n;
      // Columns count from 0 here, so 7 is TxnCode, the same field the engine side reads from each
      // record.
      benchmark::DoNotOptimize(sqlite3_column_int(s, 7));
    }
    // The loop stops on any code other than SQLITE_ROW; this tells the end of the rows from an
    // error.
    Check(db, rc, SQLITE_DONE);
    sqlite3_reset(s);
    return n;
  };
  // Both the number of rows stored and the index of the next one to append; it carries over from
  // size to size, since the table is never emptied.
  int64_t held = 0;
  for (size_t k = 0; k < gSizes.size(); ++k) {
    const int64_t size = gSizes[k];
    // With a window of 2,000 the size 20,000 is timed from row 18,000. Where the window reaches
    // back past the rows already held, held wins: sizes 1,000 and 1,500 time 1,000 rows and then
    // 500. A size given twice times none the second time.
    const int64_t windowStart = std::max<int64_t>(held, size - gWindow);
    while (held < windowStart) {
      // The last batch is cut short to stop exactly at the window: filling 18,000 rows by 5,000
      // commits 5,000 three times and then 3,000.
      const int64_t batch = std::min<int64_t>(gFillBatch, windowStart - held);
      if (batch > 1) Exec(db, "BEGIN");
      for (int64_t b = 0; b < batch; ++b) append(held++);
      if (batch > 1) Exec(db, "COMMIT");
    }
    auto& at = r.at[k];
    {
      TMeasure m(at[Append]);
      while (held < size) append(held++);
    }
    // The fill loop has left held equal to windowStart, so this is the number of rows appended in
    // the timed block.
    at[Append].rows = size - windowStart;
    {
      TMeasure m(at[Range]);
      // Rows count from 0, so at size 20,000 the range starts at the stamp of row 18,000 and
      // returns the 2,000 rows up to 19,999.
      sqlite3_bind_double(range, 1, StampOf(size - size / 10));
      at[Range].rows = rows(range);
    }
    {
      TMeasure m(at[Ordered]);
      at[Ordered].rows = rows(all);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(range);
  sqlite3_finalize(all);
  sqlite3_close(db);
}

// ---- The engine -------------------------------------------------------------

namespace Col {
// These must match the order of the fields in LogDefinition, which numbers them from 1. Group1 to
// Group5 take 11 to 15 and are reached as Group1 + g.
constexpr uint16_t Key = 1, Datestamp = 2, System = 3, Alarm = 4, Card = 5, Device = 6, Reader = 7, Code = 8,
                   First = 9, Last = 10, Group1 = 11;
}

TFieldDescriptor MakeField(const char* name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
  TFieldDescriptor d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  d.SetDeclaredSize(size);
  return d;
}

TTableDefinition LogDefinition() {
  std::vector<TFieldDescriptor> fields = {
      MakeField("Key", DataType::Integer, 0, SubType::AutoInc), MakeField("Datestamp", DataType::TimeStamp),
      MakeField("System", DataType::Boolean),                   MakeField("Alarm", DataType::Boolean),
      MakeField("Card Number", DataType::LargeInt),             MakeField("DeviceID", DataType::Integer),
      MakeField("Reader", DataType::String, 1),                 MakeField("Txn Code", DataType::Integer),
      MakeField("First Name", DataType::String, 50),            MakeField("Last Name", DataType::String, 50)};
  for (int g = 1; g <= 5; ++g) fields.push_back(MakeField(("Group" + std::to_string(g)).c_str(), DataType::Integer));
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions indexes{};
  // The log's primary index is created with COMPRESS FULL, its Datestamp
  // index without compression.
  indexes[0].SetFieldNumber(0, Col::Key);
  indexes[0].SetCompression(KeyCompression::Both);
  indexes[1].SetName("Datestamp");
  indexes[1].SetFieldNumber(0, Col::Datestamp);
  // Runs before the lists are copied into d, so the definition holds the fields and indexes as
  // this call leaves them.
  TTableDefinitionChecks("Bench", "TXNs", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 1, false,
                                                                         false);
  TTableDefinition d;
  d.Fields = fields;
  d.IndexDescriptors = {indexes[0], indexes[1]};
  return d;
}

void RunEngine(const std::string& folder, TResult& r) {
  TDataSession session{false};
  TDataDirectory* dir = session.OpenDataDir("Bench", folder, false);
  {
    TDataTable* t = nullptr;
    dir->CreateTable("TXNs", LogDefinition(), false, false, t);
    dir->CloseTable(t, false, false, false);
  }
  // Opened shared, as the program opens its tables.
  TDataCursor log(dir);
  log.SetTableName("TXNs");
  log.OpenCursor();
  // A second cursor on the same table: the index, the range and the reading position are set on
  // this one, apart from the cursor that appends.
  TDataCursor reader(dir);
  reader.SetTableName("TXNs");
  reader.OpenCursor();
  reader.SetIndexName("Datestamp");
  // The append and read lambdas share buffer. That works because an append initialises it before
  // use and neither relies on what the other left there.
  std::vector<uint8_t> buffer(log.RecordBufferSize()), low(log.RecordBufferSize()), high(log.RecordBufferSize());
  auto append = [&](int64_t i) {
    const TRowValues v(i);
    // Clears what the previous row or read left in the buffer. Key is not put afterwards, as it is
    // the auto-increment field.
    log.InitRecord(buffer.data());
    // PutField takes the address of a value, so the flags are widened into 16-bit variables
    // instead of passing the address of a one-byte bool.
    const uint16_t system = v.system, alarm = v.alarm;
    log.PutField(Col::Datestamp, buffer.data(), &v.stamp);
    log.PutField(Col::System, buffer.data(), &system);
    log.PutField(Col::Alarm, buffer.data(), &alarm);
    log.PutField(Col::Card, buffer.data(), &v.card);
    log.PutField(Col::Device, buffer.data(), &v.device);
    log.PutField(Col::Reader, buffer.data(), v.reader);
    log.PutField(Col::Code, buffer.data(), &v.code);
    log.PutField(Col::First, buffer.data(), v.first);
    log.PutField(Col::Last, buffer.data(), v.last);
    for (int g = 0; g < 5; ++g) {
      const int32_t group = v.group + g;
      log.PutField(uint16_t(Col::Group1 + g), buffer.data(), &group);
    }
    log.AppendRecord(buffer.data(), false);
  };
  // Walks whatever range is set on the reader, or the whole index when there is none. The count is
  // compared with SQLite's when the results are printed.
  auto rows = [&] {
    int64_t n = 0;
    reader.SetToBegin();
    while (reader.GetNextRecord(buffer.data()) == ZEFTAR_NONE) {
      ++n;
      bool isNull = false;
      int32_t code = 0;
      reader.GetField(Col::Code, buffer.data(), isNull, &code);
      benchmark::DoNotOptimize(code);
    }
    return n;
  };
  int64_t held = 0;
  for (size_t k = 0; k < gSizes.size(); ++k) {
    const int64_t size = gSizes[k];
    const int64_t windowStart = std::max<int64_t>(held, size - gWindow);
    while (held < windowStart) {
      const int64_t batch = std::min<int64_t>(gFillBatch, windowStart - held);
      // As on the SQLite side, a batch of one row gets no explicit transaction, so both fill the
      // table in the same commit pattern.
      if (batch > 1) dir->StartTxn(false);
      for (int64_t b = 0; b < batch; ++b) append(held++);
      if (batch > 1) dir->CommitTxn(true, false, false);
    }
    auto& at = r.at[k];
    {
      TMeasure m(at[Append]);
      while (held < size) append(held++);
    }
    at[Append].rows = size - windowStart;
    {
      TMeasure m(at[Range]);
      reader.ClearRecordBuffer(low.data());
      reader.ClearRecordBuffer(high.data());
      // The upper bound is the stamp of a row not yet written, one second after the newest, so the
      // range takes in the last row and matches SQLite's query, which has no upper bound.
      const double from = StampOf(size - size / 10), to = StampOf(size);
      reader.PutField(Col::Datestamp, low.data(), &from);
      reader.PutField(Col::Datestamp, high.data(), &to);
      reader.SetRange(false, low.data(), 1, high.data(), 1);
      at[Range].rows = rows();
      // Without this the ordered walk below would still be held to the newest tenth.
      reader.ResetRange();
    }
    {
      TMeasure m(at[Ordered]);
      at[Ordered].rows = rows();
    }
  }
  reader.CloseCursor();
  log.CloseCursor();
}

// ---- Each side in a child ---------------------------------------------------

using TSide = void (*)(const std::string&, TResult&);

// The folder is created inside the child, so each side starts with an empty directory, which goes
// out of scope when the side returns.
TResult RunInChild(TSide side) {
  return RunInChildProcess<TResult>([&](TResult& r) {
    TTempDir folder;
    side(folder.path().string(), r);
  });
}

struct TComparison {
  TResult engine, sqlite;
};
// Kept until the benchmark library has printed its own report; PrintComparisons then reads it.
std::vector<TComparison> comparisons;

void BM_LogGrowth(benchmark::State& state) {
  for (auto _ : state) {
    // Braced initialisers are evaluated left to right, so the engine's run comes before SQLite's.
    TComparison c{RunInChild(&RunEngine), RunInChild(&RunSqlite)};
    // Stored before the check for failure, so that PrintComparisons can show the errors of both
    // sides.
    comparisons.push_back(c);
    if (!c.engine.ok || !c.sqlite.ok) {
      state.SkipWithError(c.engine.ok ? c.sqlite.error : c.engine.error);
      break;
    }
    double engine = 0, sqlite = 0;
    for (size_t k = 0; k < gSizes.size(); ++k) {
      engine += c.engine.at[k][Append].seconds;
      sqlite += c.sqlite.at[k][Append].seconds;
    }
    // The time reported is the engine's timed appends summed over the sizes; filling, reading and
    // the whole SQLite run stay out of it. The ratio covers the same appends: 3 s against 2 s
    // gives 1.5.
    state.SetIterationTime(engine);
    state.counters["ratio"] = sqlite > 0 ? engine / sqlite : 0;
  }
}

void PrintComparisons() {
  for (const TComparison& c : comparisons) {
    std::printf("\nthe log opened shared, %d rows timed before each size\n", gWindow);
    if (!c.engine.ok || !c.sqlite.ok) {
      std::printf("  failed: engine: %s; sqlite: %s\n", c.engine.error, c.sqlite.error);
      continue;
    }
    std::printf("  %9s %-26s %10s %10s %7s %17s %17s %17s %9s\n", "rows", "work", "eng us/row", "sql us/row", "ratio",
                "cpu us/row eng sql", "locks/row eng sql", "io/row eng sql", "rows");
    for (size_t k = 0; k < gSizes.size(); ++k) {
      for (int s = 0; s < StepCount; ++s) {
        const TFigures& e = c.engine.at[k][size_t(s)];
        const TFigures& q = c.sqlite.at[k][size_t(s)];
        // At least 1, because a step may have handled no rows, as when a size is repeated.
        const double rows = double(std::max<int64_t>(e.rows, 1));
        const double qrows = double(std::max<int64_t>(q.rows, 1));
        // Seconds become microseconds per row: 0.05 s over 2,000 rows prints as 25.00. The first
        // column is the size of the table, the last the number of rows the engine handled in that
        // step.
        std::printf("  %9d %-26s %10.2f %10.2f %7.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %9" PRId64 "%s\n", gSizes[k],
                    kStepNames[size_t(s)], e.seconds * 1e6 / rows, q.seconds * 1e6 / qrows,
                    q.seconds > 0 ? e.seconds / q.seconds : 0.0, e.cpuSeconds * 1e6 / rows,
                    q.cpuSeconds * 1e6 / qrows, double(e.locks) / rows, double(q.locks) / qrows,
                    double(e.io) / rows, double(q.io) / qrows, e.rows,
                    e.rows == q.rows ? "" : "  ROWS DIFFER FROM SQLITE");
      }
    }
  }
}

std::vector<int> ParseSizes(const char* text) {
  std::vector<int> sizes;
  while (*text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Catches text that is not a number, such as the gap in "5,,6", where strtol consumes nothing.
    if (end == text || v <= 0) throw std::invalid_argument("--sizes: positive row counts separated by commas");
    sizes.push_back(int(v));
    // Skips one comma. Other trailing text is left for the next round, so "5x" fails there, while
    // "5," simply ends the list.
    text = *end == ',' ? end + 1 : end;
  }
  // The table only grows, so the sizes have to be visited from the smallest up, whatever order
  // they were given in.
  std::sort(sizes.begin(), sizes.end());
  if (sizes.empty() || sizes.size() > size_t(kMaxSizes)) throw std::invalid_argument("--sizes: 1 to 8 sizes");
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  // Options of this program are taken out here; the rest, with the program name first, goes on to
  // the benchmark library.
  std::vector<char*> args;
  try {
    for (int i = 0; i < argc; ++i) {
      if (std::strncmp(argv[i], "--sizes=", 8) == 0)
        gSizes = ParseSizes(argv[i] + 8);
      else if (std::strncmp(argv[i], "--window=", 9) == 0)
        gWindow = std::max(1, int(std::strtol(argv[i] + 9, nullptr, 10)));
      else if (std::strncmp(argv[i], "--fill-batch=", 13) == 0)
        gFillBatch = std::max(1, int(std::strtol(argv[i] + 13, nullptr, 10)));
      else
        args.push_back(argv[i]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  int count = int(args.size());
  // One iteration, since each one builds both logs from nothing. Manual time makes the library
  // report what BM_LogGrowth sets instead of the time the children take.
  benchmark::RegisterBenchmark("LogGrowth", BM_LogGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintComparisons();
  return 0;
}
