// Reading a table of 5000 holders three ways: through the table component
// (what every page does), through the bare engine cursor underneath it (the
// cost of the dataset model on top), and through SQLite stepping a SELECT
// over the same rows (what someone would use instead). Compare their items
// per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/DataCursor.h"
#include "tests/support/TempDir.h"

namespace {

// Sizes both tables and the item counts of all three benchmarks, which keeps their rates
// comparable.
constexpr int kRows = 5000;

// Holds the same rows twice, once in the engine's table and once in SQLite. The folder is declared
// first and so is destroyed last, after the module that is the owner of the database and table
// components.
struct TFixture {
  TTempDir folder;
  TComponent module{nullptr};
  TZEFTARTable* table = nullptr;
  sqlite3* db = nullptr;

  TFixture() {
    // The order matters: the database gets its name and directory before the table refers to it by
    // that name, and the fields and the primary index are defined before CreateTable uses them.
    auto* database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("Bench");
    database->SetDirectory(folder.path().string());
    table = new TZEFTARTable(&module);
    table->SetDatabaseName("Bench");
    table->SetTableName("Holders");
    table->FieldDefs().Add("Id", ftInteger);
    table->FieldDefs().Add("Name", ftString, 30);
    table->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
    table->CreateTable();
    table->Open();
    table->DisableControls();
    for (int i = 1; i <= kRows; ++i)
      table->AppendRecord({TVariant::Integer(i), TVariant::String("Holder " + std::to_string(i))});
    table->EnableControls();
    // The SQLite copy lives in memory, while the engine's table lives in the temporary folder;
    // keep that in mind when comparing the rates.
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE Holders (Id INTEGER PRIMARY KEY, Name TEXT)", nullptr, nullptr, nullptr);
    // One transaction around all the inserts; without it SQLite would commit each row by itself.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Holders VALUES (?, ?)", -1, &ins, nullptr);
    for (int i = 1; i <= kRows; ++i) {
      std::string name = "Holder " + std::to_string(i);
      sqlite3_bind_int(ins, 1, i);
      // SQLITE_TRANSIENT makes SQLite take its own copy, needed because name is gone at the end of
      // each pass.
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    // A statement left open would make the later sqlite3_close fail as busy.
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TFixture() {
    sqlite3_close(db);
    table->Close();
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so filling the tables
// is not measured. The pointer is never deleted, so the fixture lasts until the process ends.
TFixture& Fixture() {
  static TFixture* f = new TFixture();
  return *f;
}

void BM_ScanThroughTableComponent(benchmark::State& state) {
  TZEFTARTable* t = Fixture().table;
  // The fields are looked up once, outside the loop; their values follow the table's current
  // record as Next moves on.
  TField* id = t->FieldByName("Id");
  TField* name = t->FieldByName("Name");
  for (auto _ : state) {
    int64_t sum = 0;
    size_t chars = 0;
    t->First();
    while (!t->Eof()) {
      sum += id->AsInteger();
      chars += name->AsString().size();
      t->Next();
    }
    // Keeps the compiler from dropping the reads as unused. The IDs 1 to 5000 add up to
    // 12,502,500.
    benchmark::DoNotOptimize(sum + chars);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanThroughTableComponent)->Unit(benchmark::kMillisecond);

void BM_ScanThroughEngineCursor(benchmark::State& state) {
  // This is the table component's own cursor, not a second one, so a scan here moves it. Each scan
  // of either kind starts by going to the beginning and does not depend on where the last one
  // stopped.
  TDataCursor* c = Fixture().table->Handle();
  std::vector<uint8_t> record(c->RecordBufferSize());
  // Roomy enough for the 30-character Name and its terminator; strnlen below stays within it in
  // any case.
  char name[64];
  for (auto _ : state) {
    int64_t sum = 0;
    size_t chars = 0;
    c->SetToBegin();
    // Zero means a record was read into the buffer; any other result ends the scan.
    while (c->GetNextRecord(record.data()) == 0) {
      bool isNull = false;
      int32_t id = 0;
      // Fields go by number in the order they were defined: 1 is Id, 2 is Name. isNull is not
      // looked at because the fixture fills both fields in every row.
      c->GetField(1, record.data(), isNull, &id);
      c->GetField(2, record.data(), isNull, name);
      sum += id;
      chars += strnlen(name, sizeof name);
    }
    benchmark::DoNotOptimize(sum + chars);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanThroughEngineCursor)->Unit(benchmark::kMillisecond);

void BM_ScanThroughSqlite(benchmark::State& state) {
  sqlite3* db = Fixture().db;
  sqlite3_stmt* sel = nullptr;
  // Prepared once, so parsing is not timed. Id is the table's integer primary key, so SQLite can
  // walk the rows in this order without a sort.
  sqlite3_prepare_v2(db, "SELECT Id, Name FROM Holders ORDER BY Id", -1, &sel, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    size_t chars = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      sum += sqlite3_column_int(sel, 0);
      // The length comes from SQLite itself, with no text copied out.
      chars += static_cast<size_t>(sqlite3_column_bytes(sel, 1));
    }
    // Rewinds the finished statement so that the next iteration starts at the first row.
    sqlite3_reset(sel);
    benchmark::DoNotOptimize(sum + chars);
  }
  sqlite3_finalize(sel);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanThroughSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
