// Index pages: what a page costs when it is written (pack) and read back
// (unpack) in each compression mode, and a key search on an unpacked leaf.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/Page.h"

namespace {

// Works on a single leaf page in memory, without creating an index file. Each benchmark builds a
// TFullLeaf, which ties a table stub, an index file, a position and a page together and appends
// sorted keys until one no longer fits. Packing saves that page to a block, unpacking loads such a
// block into a second page, and the search looks up keys from the list of those that stayed on the
// page. The entries counter shows how many keys a mode got onto the page, which the times have to
// be read against.
constexpr uint16_t kKeyLength = 26;  // a 20-character name in a non-unique index

// Answers with fixed values: no encryption, no transaction, no fields. That is enough because the
// keys are handed over as finished bytes and are not built from records.
struct TBenchTable : TIndexFileOwner, TIndexPositionHost {
  std::string GetTableName() const override { return "Bench"; }
  std::string GetDatabaseName() const override { return "Bench"; }
  bool Encrypted() const override { return false; }
  bool InTransaction() const override { return false; }
  bool Written() const override { return false; }
  void SetWritten() override {}
  const TStorageSessionSettings& SessionSettings() const override { return settings; }
  bool FindFieldByNumber(uint16_t, TFieldDescriptor&) const override { return false; }
  const TFieldDescriptor* FieldByNumber(uint16_t) const override { return nullptr; }
  void GetTableField(uint16_t, const uint8_t*, bool& isNull, uint8_t*) override { isNull = true; }
  bool GetTableFieldDescriptor(uint16_t, TFieldDescriptor&) override { return false; }
  bool BeginRead() override { return false; }
  TStorageSessionSettings settings;
};

// A leaf of one compression mode filled with names that share prefixes and
// end in zeros, as text keys do.
struct TFullLeaf {
  // The order of these members matters: the file is constructed from the table, the position from
  // both, and the page from the file. Destruction runs the other way round.
  TBenchTable table;
  TIndexFile file{table};
  TIndexPosition position{file, table};
  TPage page{&file};
  std::vector<std::vector<uint8_t>> keys;

  explicit TFullLeaf(uint8_t compression) {
    TIndexDescriptor d;
    d.SetName("ByName");
    d.SetKeyLength(kKeyLength);
    d.SetCompression(compression);
    // The descriptor has to be in place under number 1 before the position selects that index.
    file.SetIndexDescriptor(1, d);
    position.SetCurrentIndex(1);
    page.SetAttributes(1, d);
    page.SetPageType(PageType::Leaf);
    std::mt19937 rng(9);
    std::set<std::vector<uint8_t>> sorted;
    while (sorted.size() < 600) {
      std::vector<uint8_t> key(kKeyLength, 0);
      key[0] = 1;
      size_t length = 4 + rng() % 12;
      // The first two letters come from A to C, which gives nine possible beginnings. A name has 4
      // to 15 letters, so bytes 16 to 21 are zero in each key.
      for (size_t i = 1; i <= length; ++i) key[i] = uint8_t('A' + rng() % (i < 3 ? 3 : 26));
      // Flipping the top bit and storing the high byte first makes byte order follow signed order:
      // 5 becomes 80 00 00 05, while -1 would become 7F FF FF FF. The set's size grows with each
      // insert, so no two keys are equal.
      uint32_t autoInc = uint32_t(sorted.size()) ^ 0x80000000u;
      for (int i = 0; i < 4; ++i) key[kKeyLength - 4 + i] = uint8_t(autoInc >> (24 - 8 * i));
      sorted.insert(key);
    }
    for (const auto& key : sorted) {
      // The set yields its keys in ascending order, so appending at the end keeps the page sorted.
      int at = page.EntryCount();
      page.InsertKeyAt(key.data(), at);
      page.CalcCompression();
      if (page.IsOverfull() || (compression == 0 && page.EntryCount() > page.GetMaxEntries())) {
        // Takes back the key that went over the limit and recomputes the sizes, so the page is
        // valid again and keys lists exactly its entries.
        page.RemoveEntryAt(at);
        page.CalcCompression();
        break;
      }
      keys.push_back(key);
    }
  }
};

void BM_PackLeaf(benchmark::State& state) {
  TFullLeaf leaf(uint8_t(state.range(0)));
  std::vector<uint8_t> block(IndexFileLimits::BlockSize);
  for (auto _ : state) {
    leaf.page.SaveToBuffer(block.data());
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["entries"] = leaf.page.EntryCount();
}
BENCHMARK(BM_PackLeaf)->DenseRange(0, 3);

void BM_UnpackLeaf(benchmark::State& state) {
  TFullLeaf leaf(uint8_t(state.range(0)));
  std::vector<uint8_t> block(IndexFileLimits::BlockSize), copy(IndexFileLimits::BlockSize);
  leaf.page.SaveToBuffer(block.data());
  TPage target(&leaf.file);
  target.SetAttributes(1, leaf.file.GetIndexDescriptor(1));
  for (auto _ : state) {
    // A fresh copy for each load keeps block as SaveToBuffer wrote it, whatever the load does to
    // its buffer. The copying is part of the measured time.
    copy = block;
    target.LoadFromBuffer(copy.data(), false);
    benchmark::DoNotOptimize(target.GetBuffer());
  }
  state.counters["entries"] = leaf.page.EntryCount();
}
BENCHMARK(BM_UnpackLeaf)->DenseRange(0, 3);

void BM_FindKeyOnLeaf(benchmark::State& state) {
  TFullLeaf leaf(3);
  std::mt19937 rng(3);
  for (auto _ : state) {
    // Picks from the keys kept on the page, so the search is for one that is present.
    const auto& key = leaf.keys[rng() % leaf.keys.size()];
    int position = 0;
    int32_t keyPosition = 1;
    benchmark::DoNotOptimize(leaf.page.FindKeyPosition(leaf.position, key.data(), true, position, keyPosition));
  }
}
BENCHMARK(BM_FindKeyOnLeaf);

}  // namespace
