// Data file: cached record access, sequential reads with read-ahead, and the
// sort in memory and through temporary runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "db/storage/DataFile.h"
#include "tests/support/TempDir.h"

namespace {

// Drives a TDataFile through its record interface against a table built in a temporary directory.
// Each benchmark constructs a TTestTable, calls Create and then Fill, and after that works on the
// numbered records with GetRecord and ReleaseRecord pairs or with SortRecords. The file object
// reaches its session settings through its owner, and BM_Sort changes them there to choose between
// its two cases.
class TBenchTable : public TTableFileOwner {
 public:
  std::string GetDatabaseName() const override { return "Bench"; }
  std::string GetTableName() const override { return "Table"; }
  bool InTransaction() const override { return false; }
  bool Written() const override { return written_; }
  void SetWritten() override { written_ = true; }
  const TStorageSessionSettings& SessionSettings() const override { return settings; }
  TStorageSessionSettings settings;

 private:
  bool written_ = false;
};

TFieldDescriptor Field(const char* name, uint8_t type, uint8_t size, uint16_t number, uint16_t offset) {
  TFieldDescriptor d;
  d.SetFieldNumber(number);
  d.SetName(name);
  d.SetDataType(type);
  d.SetDeclaredSize(size);
  d.ComputePhysicalSize();
  d.SetRecordOffset(offset);
  return d;
}

// An integer Id at 9 and a 20-character Name at 14: 36-byte records.
struct TTestTable {
  // Declared before the file so that it is destroyed after it: the file keeps working through this
  // pointer until it is gone.
  TBenchTable owner;
  std::unique_ptr<TDataFile> file;
  std::string path;
  explicit TTestTable(std::string p) : path(std::move(p)) {
    file = std::make_unique<TDataFile>(&owner);
    file->SetFileName(path);
  }
  void Create() {
    // Each field starts with a flag byte: Id takes 9 to 13 (flag plus four bytes), so Name starts
    // at 14.
    TFieldDescriptor fields[] = {Field("Id", DataType::Integer, 0, 1, 9), Field("Name", DataType::String, 20, 2, 14)};
    file->CreateTableFile(0, 0, 0, 0, false, "", "", 0, 2, fields);
    file->WriteHeader(true);
    file->WriteFieldDescriptors();
  }
};

void Fill(TTestTable& t, int count) {
  std::mt19937 rng(1);
  for (int i = 1; i <= count; ++i) {
    TRecord* r = nullptr;
    t.file->GetRecord(nullptr, uint32_t(i), false, false, true, r);
    r->SetAutoIncValue(t.file->NextAutoIncValue());
    uint8_t* b = r->GetBuffer();
    b[9] = 1;
    StoreI32(b + 10, int32_t(rng()));
    b[14] = 1;
    // At most four characters ("n999"), well inside the field. With 1000 possible names, the 5000
    // records of BM_Sort are bound to hold equal sort keys.
    std::string name = "n" + std::to_string(rng() % 1000);
    std::memcpy(b + 15, name.data(), name.size());
    r->SetModified(true);
    t.file->ReleaseRecord(r);
  }
  t.file->FlushRecords();
  t.file->WriteHeader(false);
}

void BM_CachedRecordHit(benchmark::State& state) {
  TTempDir dir;
  TTestTable t(dir.file("B.DAT"));
  t.Create();
  Fill(t, 100);
  uint32_t n = 1;
  for (auto _ : state) {
    TRecord* r = nullptr;
    t.file->GetRecord(nullptr, n, true, false, true, r);
    benchmark::DoNotOptimize(r->GetBuffer());
    t.file->ReleaseRecord(r);
    // Cycles through 1 to 100: 99 gives 100, and 100 gives 1, so n stays on records that Fill
    // wrote.
    n = n % 100 + 1;
  }
}
BENCHMARK(BM_CachedRecordHit);

void BM_SequentialScan(benchmark::State& state) {
  TTempDir dir;
  TTestTable t(dir.file("B.DAT"));
  t.Create();
  Fill(t, 20000);
  for (auto _ : state) {
    // Without this, a pass could find records that the pass before it left in the cache.
    t.file->ClearRecordCache();
    for (uint32_t n = 1; n <= 20000; ++n) {
      TRecord* r = nullptr;
      t.file->GetRecord(nullptr, n, state.range(0) != 0, false, true, r);
      t.file->ReleaseRecord(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_SequentialScan)->Arg(0)->Arg(1);

void BM_Sort(benchmark::State& state) {
  const bool throughRuns = state.range(0) != 0;
  TTempDir dir;
  TTempDir privateDir;
  for (auto _ : state) {
    // The table is rebuilt untimed in each iteration, so that no sort starts from records an
    // earlier one has already ordered.
    state.PauseTiming();
    TTestTable t(dir.file("S.DAT"));
    t.owner.settings.PrivateDir = privateDir.path().string();
    // The 5000 records take 180000 bytes. 1 << 20 bytes and 8192 records hold them all; 3600 bytes
    // have room for just 100, which forces the sort out of memory.
    t.owner.settings.RecordCacheBytes = throughRuns ? 36 * 100 : 1 << 20;
    t.owner.settings.RecordCacheCount = throughRuns ? 1000 : 8192;
    t.Create();
    Fill(t, 5000);
    TFieldDescriptor name;
    t.file->FindFieldByName("Name", name);
    const TFieldDescriptor* fields[] = {&name};
    state.ResumeTiming();
    t.file->SortRecords(1, fields, false, false, nullptr, false, nullptr, false, nullptr, false, nullptr, -1);
    state.PauseTiming();
    t.file->Close();
    std::filesystem::remove(t.path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Sort)->Arg(0)->Arg(1);

}  // namespace
