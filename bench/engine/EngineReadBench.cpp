// The engine's read paths one at a time, on one table of 100,000 rows built
// once (or ENGINE_READ_ROWS): a filter without an index (and its first pass
// alone), an index built on Amount, a scan in primary-key order, a scan in
// the order of a secondary index, a range on it and lookups by primary key.
// The side-by-side comparison with SQLite (engine_vs_sqlite_bench) times the
// whole workload; this one lets a profiler look at a single read path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/IndexManager.h"
#include "tests/support/TempDir.h"
#include "bench/engine/HoldersTable.h"

namespace {

// ENGINE_READ_ROWS in the environment sets another table size.
const int kRows = std::getenv("ENGINE_READ_ROWS") ? std::atoi(std::getenv("ENGINE_READ_ROWS")) : 100000;

using namespace bench_holders;

std::string Name(uint32_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "Holder %010u", v);
  return text;
}

// ID 1..n, Name a shuffled 1..n, Amount uniform in [0, 1,000,000), Stamp a
// moment per row; indexes on ID (primary) and Name.
struct TReadTable {
  TTempDir folder;
  TDataSession session{false};
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  std::vector<uint8_t> buffer;

  TReadTable() {
    const TTableDefinition d = HoldersDefinition();
    dir = session.OpenDataDir("Bench", folder.path().string(), false);
    TDataTable* t = nullptr;
    dir->CreateTable("Holders", d, false, false, t);
    dir->CloseTable(t, false, false, false);
    Open();
    std::mt19937_64 random(20261214);
    std::vector<uint32_t> names(kRows);
    std::iota(names.begin(), names.end(), 1u);
    std::shuffle(names.begin(), names.end(), random);
    std::uniform_int_distribution<int32_t> amount(0, 999999);
    dir->StartTxn(false);
    for (int id = 1; id <= kRows; ++id) {
      cursor->InitRecord(buffer.data());
      const std::string name = Name(names[size_t(id - 1)]);
      const int32_t a = amount(random);
      const double stamp = 63900000000000.0 + double(id) * 1000.0;
      cursor->PutField(Field::Id, buffer.data(), &id);
      cursor->PutField(Field::Name, buffer.data(), name.c_str());
      cursor->PutField(Field::Amount, buffer.data(), &a);
      cursor->PutField(Field::Stamp, buffer.data(), &stamp);
      cursor->AppendRecord(buffer.data(), false);
    }
    dir->CommitTxn(true, false, false);
  }
  void Open() {
    cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName("Holders");
    cursor->OpenCursor();
    buffer.assign(cursor->RecordBufferSize(), 0);
  }
  int64_t Scan() {
    int64_t rows = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(buffer.data()) == ZEFTAR_NONE) ++rows;
    return rows;
  }
};

TReadTable& Table() {
  static TReadTable table;
  return table;
}

// Activates a filter on Amount (no index) in primary-key order and hands
// the cursor to `work` once per iteration.
template <typename Work>
void RunAmountFilter(benchmark::State& state, Work work) {
  TReadTable& t = Table();
  t.cursor->SwitchIndex(IndexNumber::Primary);
  for (auto _ : state) {
    TFilter* f = t.cursor->AddFilter(nullptr, "Amount < 100000", nullptr, false, nullptr, false, true, true, false,
                                     false);
    t.cursor->ActivateFilter(f);
    work(t);
    t.cursor->DropFilter(f);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FilterWithoutIndex(benchmark::State& state) {
  RunAmountFilter(state, [](TReadTable& t) { benchmark::DoNotOptimize(t.Scan()); });
}
BENCHMARK(BM_FilterWithoutIndex)->Unit(benchmark::kMillisecond);

// The filter's first pass alone: every record read and tested to build the
// bitmap that gives a filtered cursor its count and positions at once.
void BM_FilterBitmapOnly(benchmark::State& state) {
  RunAmountFilter(state, [](TReadTable& t) { benchmark::DoNotOptimize(t.cursor->FilteredRecordCount()); });
}
BENCHMARK(BM_FilterBitmapOnly)->Unit(benchmark::kMillisecond);

// An index on Amount built over the table (the table taken for itself, as
// adding an index needs) and deleted again: the sort of its keys, the runs
// through a temporary file once they pass the batch, the bottom-up load.
void BM_CreateIndex(benchmark::State& state) {
  TReadTable& t = Table();
  for (auto _ : state) {
    t.cursor->CloseCursor();
    t.cursor = std::make_unique<TDataCursor>(t.dir);
    t.cursor->SetTableName("Holders");
    t.cursor->SetExclusive(true);
    t.cursor->OpenCursor();
    TIndexDescriptor byAmount;
    byAmount.SetName("ByAmount");
    byAmount.SetFieldCount(1);
    byAmount.SetFieldNumber(0, Field::Amount);
    benchmark::DoNotOptimize(t.cursor->IndexManager()->AddSecondaryIndex(byAmount));
    state.PauseTiming();
    t.cursor->IndexManager()->DeleteIndex("ByAmount");
    t.cursor->CloseCursor();
    t.Open();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CreateIndex)->Unit(benchmark::kMillisecond);

void BM_ScanPrimaryOrder(benchmark::State& state) {
  TReadTable& t = Table();
  t.cursor->SwitchIndex(IndexNumber::Primary);
  for (auto _ : state) benchmark::DoNotOptimize(t.Scan());
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanPrimaryOrder)->Unit(benchmark::kMillisecond);

void BM_ScanAfterReopen(benchmark::State& state) {
  TReadTable& t = Table();
  for (auto _ : state) {
    t.cursor->CloseCursor();
    t.Open();
    benchmark::DoNotOptimize(t.Scan());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanAfterReopen)->Unit(benchmark::kMillisecond);

void BM_ScanNameOrder(benchmark::State& state) {
  TReadTable& t = Table();
  t.cursor->SetIndexName("ByName");
  for (auto _ : state) benchmark::DoNotOptimize(t.Scan());
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanNameOrder)->Unit(benchmark::kMillisecond);

void BM_LookupById(benchmark::State& state) {
  TReadTable& t = Table();
  t.cursor->SwitchIndex(IndexNumber::Primary);
  std::vector<uint8_t> key(t.cursor->RecordBufferSize());
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> id(1, kRows);
  for (auto _ : state) {
    int32_t wanted = id(random);
    t.cursor->ClearRecordBuffer(key.data());
    t.cursor->PutField(Field::Id, key.data(), &wanted);
    benchmark::DoNotOptimize(t.cursor->Find(false, key.data(), 1, false, 0, t.buffer.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupById);

}  // namespace

