// The engine core's lock and sharing paths, which every cursor read and
// write goes through: the table read lock, a record lock, the write lock,
// and opening a table another cursor already has open.
#include <benchmark/benchmark.h>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "tests/support/TempDir.h"

namespace {

// A session on a fresh folder with one table of an integer field, open
// shared.
struct TBenchTable {
  TTempDir folder;
  TDataSession session{false};
  TDataDirectory* dir = nullptr;
  TDataTable* table = nullptr;

  TBenchTable() {
    dir = session.OpenDataDir("Bench", folder.path().string(), false);
    TTableDefinition definition;
    TFieldDescriptor id;
    id.SetName("Id");
    id.SetFieldNumber(1);
    id.SetDataType(DataType::Integer);
    id.ComputePhysicalSize();
    id.SetRecordOffset(RecordSlot::FirstField);
    definition.Fields = {id};
    dir->CreateTable("Holders", definition, false, false, table);
    dir->CloseTable(table, false, false, false);
    dir->OpenTable("Holders", table, false, false, false, false, false, false);
  }
};

void BM_ReadLockCycle(benchmark::State& state) {
  TBenchTable b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.table->ReadLock());
    b.table->ReadUnlock();
  }
}
BENCHMARK(BM_ReadLockCycle);

void BM_RecordLockCycle(benchmark::State& state) {
  TBenchTable b;
  uint32_t n = 0;
  for (auto _ : state) {
    n = n % 1000 + 1;
    benchmark::DoNotOptimize(b.table->LockRecord(n));
    b.table->ReadUnlock();
    b.table->UnlockRecord(n);
  }
}
BENCHMARK(BM_RecordLockCycle);

void BM_WriteLockCycle(benchmark::State& state) {
  TBenchTable b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.table->WriteLock());
    b.table->WriteUnlock();
  }
}
BENCHMARK(BM_WriteLockCycle);

void BM_SharedOpenClose(benchmark::State& state) {
  TBenchTable b;
  for (auto _ : state) {
    TDataTable* t = nullptr;
    b.dir->OpenTable("Holders", t, false, false, false, false, false, false);
    b.dir->CloseTable(t, false, false, false);
  }
}
BENCHMARK(BM_SharedOpenClose);

void BM_FirstOpenClose(benchmark::State& state) {
  TBenchTable b;
  b.dir->CloseTable(b.table, false, false, false);
  for (auto _ : state) {
    TDataTable* t = nullptr;
    b.dir->OpenTable("Holders", t, false, false, false, false, false, false);
    b.dir->CloseTable(t, false, false, false);
  }
}
BENCHMARK(BM_FirstOpenClose);

}  // namespace
