// Index B-tree: inserting keys in random order, finding them again, walking
// the index with a cursor, and deleting them, per compression mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/base/KeyImages.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"

namespace {

// A table with one 30-character text field, whose index keys are built
// directly; records never need reading.
class TBenchTable : public TIndexFileOwner, public TIndexPositionHost, public TIndexNavigatorHost {
 public:
  TBenchTable() {
    field_.SetFieldNumber(1);
    field_.SetName("Name");
    field_.SetDataType(DataType::String);
    field_.SetDeclaredSize(30);
    field_.ComputePhysicalSize();
    // 524288 bytes. The 100000 keys of the larger runs come to 3.2 million bytes at 32 bytes each
    // before compression, so an uncompressed tree cannot stay in the buffer as a whole.
    settings_.IndexBufferBytes = 64 * 8192;
    settings_.StrictChangeDetection = true;
  }
  std::string GetDatabaseName() const override { return "Bench"; }
  std::string GetTableName() const override { return "Bench"; }
  bool InTransaction() const override { return false; }
  bool Written() const override { return written_; }
  void SetWritten() override { written_ = true; }
  const TStorageSessionSettings& SessionSettings() const override { return settings_; }
  bool Encrypted() const override { return false; }
  bool FindFieldByNumber(uint16_t n, TFieldDescriptor& dest) const override {
    // Field 1 is the one field there is; for another number dest is left as it was.
    if (n != 1) return false;
    dest = field_;
    return true;
  }
  const TFieldDescriptor* FieldByNumber(uint16_t n) const override { return n == 1 ? &field_ : nullptr; }
  void GetTableField(uint16_t, const uint8_t*, bool& isNull, uint8_t*) override { isNull = true; }
  bool GetTableFieldDescriptor(uint16_t n, TFieldDescriptor& dest) override { return FindFieldByNumber(n, dest); }
  bool BeginRead() override { return false; }
  // Accepts each record, so a walk has no entries to pass over because of a filter.
  bool RecordInFilter(uint32_t) override { return true; }
  int32_t FilteredCount() override { return 0; }
  void UpdateFilter() override {}
  void UpdateFilterForRecord(uint32_t, const uint8_t*) override {}
  void RemoveRecordFromFilter(uint32_t) override {}
  const uint8_t* CurrentRecord() override { return nullptr; }

 private:
  TFieldDescriptor field_;
  TStorageSessionSettings settings_;
  bool written_ = false;
};

// Keys "KEY-nnnnnnnnn" in a 31-byte text image behind its presence byte:
// long shared prefixes and zero tails, as names and codes give them.
std::vector<std::vector<uint8_t>> MakeKeys(size_t count, uint16_t keyLength) {
  std::vector<std::vector<uint8_t>> keys(count, std::vector<uint8_t>(keyLength, 0));
  for (size_t i = 0; i < count; ++i) {
    keys[i][0] = 1;
    std::snprintf(reinterpret_cast<char*>(keys[i].data() + 1), 31, "KEY-%09zu", i * 7);
    // Non-unique keys carry four more bytes, 32 to 35, with an integer behind the text. The length
    // 36 must agree with the one set in TBenchIndex.
    if (keyLength == 36) IntegerToKey(int32_t(i), keys[i].data() + 32);
  }
  return keys;
}

class TBenchIndex {
 public:
  // Builds the parts in the order they depend on each other: the file with its index, then the
  // position set to index 1, then the tree and the navigator. These last two work through the same
  // position object.
  TBenchIndex(uint8_t compression, bool unique) {
    // An array and not a string literal, because mkdtemp writes the generated name into it. Each
    // index thus gets a directory of its own.
    char pattern[] = "/tmp/qvbench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    file_ = std::make_unique<TIndexFile>(table_);
    file_->SetFileName(dir_ + "/BENCH.IDX");
    file_->CreateFile();
    TIndexDescriptor d;
    d.SetName("ByName");
    d.SetFieldNumber(0, 1);
    d.SetFieldCount(1);
    d.SetUnique(unique);
    d.SetCompression(compression);
    // Callers pass KeyLength() on to MakeKeys, so the keys they build have the size the index was
    // declared with.
    d.SetKeyLength(unique ? 32 : 36);
    file_->AddSecondaryIndex(d);
    position_ = std::make_unique<TIndexPosition>(*file_, table_);
    position_->SetCurrentIndex(1);
    tree_ = std::make_unique<TIndexTree>(*position_);
    navigator_ = std::make_unique<TIndexNavigator>(*position_, table_);
  }
  // Takes the objects down in reverse order of construction, since each refers to one made before
  // it. The file is closed before its directory is removed, and the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~TBenchIndex() {
    navigator_.reset();
    tree_.reset();
    position_.reset();
    file_->Close();
    file_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TIndexFile& File() { return *file_; }
  TIndexTree& Tree() { return *tree_; }
  TIndexNavigator& Navigator() { return *navigator_; }
  uint16_t KeyLength() const { return position_->KeyLength(); }

 private:
  std::string dir_;
  TBenchTable table_;
  std::unique_ptr<TIndexFile> file_;
  std::unique_ptr<TIndexPosition> position_;
  std::unique_ptr<TIndexTree> tree_;
  std::unique_ptr<TIndexNavigator> navigator_;
};

// Returns each number from 0 to count - 1 once. The seed is fixed, so two calls with the same
// count give the same order and runs can be compared.
std::vector<size_t> Shuffled(size_t count) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

void BM_InsertRandomOrder(benchmark::State& state) {
  const size_t count = size_t(state.range(0));
  const auto compression = uint8_t(state.range(1));
  std::vector<size_t> order = Shuffled(count);
  for (auto _ : state) {
    state.PauseTiming();
    // A new, empty index for each iteration; creating it and its keys is kept out of the time.
    TBenchIndex index(compression, false);
    auto keys = MakeKeys(count, index.KeyLength());
    state.ResumeTiming();
    for (size_t i : order) index.Tree().InsertKey(keys[i].data(), uint32_t(i + 1));
    // Flushed while the clock runs, so the cost of writing pages still held in the buffer counts
    // as part of the inserts.
    index.File().FlushPages(false);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_InsertRandomOrder)->ArgsProduct({{10000, 100000}, {0, 3}})->Unit(benchmark::kMillisecond);

void BM_SearchAndWalk(benchmark::State& state) {
  const size_t count = 100000;
  const auto compression = uint8_t(state.range(0));
  TBenchIndex index(compression, true);
  auto keys = MakeKeys(count, index.KeyLength());
  for (size_t i : Shuffled(count)) index.Tree().InsertKey(keys[i].data(), uint32_t(i + 1));
  // Set by hand, as no table does it here. The benchmarks that use the navigator do this before
  // their first call to it.
  index.File().SetRecordCount(uint32_t(count));
  std::vector<size_t> order = Shuffled(count);
  size_t next = 0;
  for (auto _ : state) {
    // Starts over after the last key. Each key was inserted above, so the search is for one that
    // exists.
    const auto& key = keys[order[next++ % count]];
    bool found = index.Navigator().SearchKey(key.data(), false, false);
    benchmark::DoNotOptimize(found);
    // One item is a search plus a walk of up to 16 entries. Near the end fewer follow: behind key
    // 99990 there are just nine.
    index.Navigator().SkipEntries(16);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SearchAndWalk)->Arg(0)->Arg(3);

void BM_GotoKeyPosition(benchmark::State& state) {
  const size_t count = 100000;
  TBenchIndex index(0, true);
  auto keys = MakeKeys(count, index.KeyLength());
  // Ascending order is enough here, because building the tree is not timed.
  for (size_t i = 0; i < count; ++i) index.Tree().InsertKey(keys[i].data(), uint32_t(i + 1));
  index.File().SetRecordCount(uint32_t(count));
  std::mt19937 rng(7);
  // Positions count from 1: a remainder of 0 gives 1, and 99999 gives 100000, the last key.
  for (auto _ : state) index.Navigator().GotoKeyPosition(int32_t(rng() % count + 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GotoKeyPosition);

void BM_DeleteAll(benchmark::State& state) {
  const size_t count = 50000;
  const auto compression = uint8_t(state.range(0));
  std::vector<size_t> order = Shuffled(count);
  for (auto _ : state) {
    state.PauseTiming();
    // The timed loop empties the tree, so each iteration needs a full one again. The index is
    // unique, so the key alone is enough to name the entry to remove.
    TBenchIndex index(compression, true);
    auto keys = MakeKeys(count, index.KeyLength());
    for (size_t i = 0; i < count; ++i) index.Tree().InsertKey(keys[i].data(), uint32_t(i + 1));
    state.ResumeTiming();
    for (size_t i : order) index.Tree().RemoveKeyFromIndex(keys[i].data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_DeleteAll)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
