#pragma once
// An index file on disk with one cursor's index objects over it (position,
// tree, navigator, manager, text index), records kept in memory as the data
// file would keep them, and a walk that checks every invariant of the tree.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/IndexManager.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"
#include "db/storage/TextIndex.h"
#include "tests/db/storage/IndexTestSupport.h"
#include "tests/support/TempDir.h"

using TKey = std::vector<uint8_t>;

// The table as the navigator and the manager see it: records in slots 1 to n,
// a filter as a set of record numbers, and the calls the manager makes.
class TBTreeTable : public TTestTable, public TIndexNavigatorHost, public TIndexManagerHost {
 public:
  // TIndexNavigatorHost
  bool RecordInFilter(uint32_t r) override { return filter.count(r) != 0; }
  int32_t FilteredCount() override { return int32_t(filter.size()); }
  void UpdateFilter() override { ++filterUpdates; }
  const uint8_t* CurrentRecord() override { return current.empty() ? nullptr : current.data(); }
  void UpdateFilterForRecord(uint32_t r, const uint8_t*) override { filter.insert(r); }
  void RemoveRecordFromFilter(uint32_t r) override { filter.erase(r); }

  // Reports another process's change to the next changeReports reads.
  bool BeginRead() override {
    ++beginReads;
    if (changeReports == 0) return false;
    --changeReports;
    return true;
  }

  // TIndexManagerHost
  void CheckExclusive() override {
    if (!exclusive) RaiseEngineError(ZEFTAR_NEEDEXCLACCESS);
  }
  void CheckNotReadOnly() override {
    if (readOnly) RaiseEngineError(ZEFTAR_OSEACCES);
  }
  uint32_t GetPhysicalRecordCount() override { return uint32_t(slots.size()); }
  const uint8_t* GetRecord(uint32_t r) override {
    if (r == failAtRecord) throw std::runtime_error("record cannot be read");
    ++recordsHeld;
    return slots.at(r - 1).data();
  }
  void ReleaseRecord(uint32_t) override { --recordsHeld; }
  void PurgeRecord(uint32_t r) override {
    purged.push_back(r);
    slots.at(r - 1)[RecordSlot::Status] = RecordSlot::Free;
  }
  bool AllowDuplicateRemoval(uint32_t r, bool& stopAsking) override {
    (void)stopAsking;
    announced.push_back(r);
    return r != refuseRemovalOf;
  }
  int GetProgressStep() override { return progressStep; }
  void DoIndexProgress(int percent) override { progress.push_back(percent); }
  void BeginWrite() override { ++writeLocks; }
  void EndWrite() override { --writeLocks; }
  void FlushBuffers() override { ++flushes; }
  void UpdateFilteredState() override {}

  // Appends a record slot and returns its number.
  uint32_t AddRecord(std::vector<uint8_t> record) {
    slots.push_back(std::move(record));
    return uint32_t(slots.size());
  }

  int changeReports = 0;
  std::set<uint32_t> filter;
  int filterUpdates = 0;
  std::vector<uint8_t> current;
  bool exclusive = true;
  bool readOnly = false;
  std::vector<std::vector<uint8_t>> slots;
  uint32_t failAtRecord = 0;
  int recordsHeld = 0;
  std::vector<uint32_t> purged;
  // Records whose removal as a duplicate was announced; one the build may not remove.
  std::vector<uint32_t> announced;
  uint32_t refuseRemovalOf = 0;
  int progressStep = 10;
  std::vector<int> progress;
  int writeLocks = 0;
  int flushes = 0;
};

class BTreeFixture {
 public:
  BTreeFixture() { table.settings.PrivateDir = dir.path().string(); }
  ~BTreeFixture() { DropCursor(); }

  void Create() {
    file = std::make_unique<TIndexFile>(table);
    file->SetFileName(dir.file("TABLE.IDX"));
    file->CreateFile();
    MakeCursor();
  }
  // Writes pages and header, closes the file, opens it again with a new
  // cursor on the same index.
  void Reopen() {
    uint8_t index = position->CurrentIndex();
    Flush();
    DropCursor();
    file->Close();
    file = std::make_unique<TIndexFile>(table);
    file->SetFileName(dir.file("TABLE.IDX"));
    file->Open();
    MakeCursor();
    position->SetCurrentIndex(index);
  }
  void Flush() {
    file->FlushPages(false);
    file->WriteHeader(false);
  }
  // Defines a secondary index directly in the header and makes it current.
  int Define(const std::vector<uint16_t>& fields, bool unique, uint8_t compression, const std::string& name = "Ix",
             bool descending = false) {
    TIndexDescriptor d = MakeDefinition(table, name, fields, unique, compression);
    d.SetDescending(descending);
    file->AddSecondaryIndex(d);
    int index = file->GetIndexCount();
    position->SetCurrentIndex(uint8_t(index));
    return index;
  }
  TKey KeyOf(const std::vector<uint8_t>& record) {
    TKey key(position->KeyLength());
    position->BuildKey(record.data(), key.data());
    return key;
  }
  // Keys of the current index as the root page counts them.
  uint32_t RootKeyCount() {
    TPage* root = nullptr;
    bool changed = false;
    if (!position->GetRootPage(root, changed)) return 0;
    TPageHold hold(*position, root);
    return root->GetTotalKeyCount();
  }

  TTempDir dir;
  TBTreeTable table;
  std::unique_ptr<TIndexFile> file;
  std::unique_ptr<TIndexPosition> position;
  std::unique_ptr<TIndexTree> tree;
  std::unique_ptr<TIndexNavigator> navigator;
  std::unique_ptr<TIndexManager> manager;
  std::unique_ptr<TTextIndex> text;

 private:
  void MakeCursor() {
    position = std::make_unique<TIndexPosition>(*file, table);
    tree = std::make_unique<TIndexTree>(*position);
    navigator = std::make_unique<TIndexNavigator>(*position, table);
    manager = std::make_unique<TIndexManager>(*position, *tree, *navigator, table);
    text = std::make_unique<TTextIndex>(*position, *tree);
  }
  void DropCursor() {
    text.reset();
    manager.reset();
    navigator.reset();
    tree.reset();
    position.reset();
  }
};

// What a walk of the whole tree found.
struct TTreeWalk {
  std::vector<TKey> keys;           // leaf keys in level order
  std::vector<uint32_t> records;    // their record numbers
  int depth = 0;
  int pages = 0;
};

// Walks the current index from its root and checks, with gtest failures:
// branch keys are the first keys of their children, key counts are the keys
// below, each level is a doubly linked list in key order, keys ascend,
// uncompressed pages other than the root are at least half full, and page
// types fit their place.
inline TTreeWalk WalkTree(BTreeFixture& f) {
  TTreeWalk walk;
  TIndexPosition& p = *f.position;
  uint32_t root = f.file->GetRootPageNumber(p.CurrentIndex());
  if (root == 0) return walk;
  std::vector<std::vector<uint32_t>> levels;
  std::function<uint32_t(uint32_t, size_t, const uint8_t*)> visit = [&](uint32_t n, size_t level,
                                                                        const uint8_t* firstKey) -> uint32_t {
    TPage* raw = nullptr;
    EXPECT_TRUE(p.GetPage(n, false, raw));
    TPageHold page(p, raw);
    ++walk.pages;
    if (levels.size() <= level) levels.resize(level + 1);
    levels[level].push_back(n);
    EXPECT_GT(page->EntryCount(), 0) << "page " << n;
    if (page->EntryCount() == 0) return 0;
    bool isRoot = level == 0;
    if (isRoot)
      EXPECT_TRUE(page->PageType() == PageType::RootBranch || page->PageType() == PageType::RootLeaf);
    else
      EXPECT_TRUE(page->PageType() == PageType::Branch || page->PageType() == PageType::Leaf) << "page " << n;
    if (firstKey) {
      EXPECT_EQ(0, std::memcmp(firstKey, page->GetEntry(1), page->KeyLength())) << "page " << n;
    }
    if (!isRoot && !page->IsCompressedLeaf()) {
      EXPECT_GE(page->EntryCount(), page->GetMaxEntries() / 2) << "page " << n;
    }
    if (page->IsCompressedLeaf()) {
      EXPECT_LE(page->PackedSize(), PageLayout::AreaSize);
    }
    if (page->IsLeaf()) {
      walk.depth = std::max(walk.depth, int(level) + 1);
      for (int e = 1; e <= page->EntryCount(); ++e) {
        walk.keys.emplace_back(page->GetEntry(e), page->GetEntry(e) + page->KeyLength());
        walk.records.push_back(page->GetEntryReference(e));
      }
      return page->EntryCount();
    }
    uint32_t total = 0;
    for (int e = 1; e <= page->EntryCount(); ++e) {
      TKey key(page->GetEntry(e), page->GetEntry(e) + page->KeyLength());
      uint32_t below = visit(page->GetEntryReference(e), level + 1, key.data());
      if (page->KeepsKeyCounts()) {
        EXPECT_EQ(below, page->GetEntryKeyCount(e)) << "page " << n << " entry " << e;
      }
      total += below;
    }
    return total;
  };
  visit(root, 0, nullptr);
  for (auto& level : levels) {
    for (size_t i = 0; i < level.size(); ++i) {
      TPage* raw = nullptr;
      EXPECT_TRUE(p.GetPage(level[i], false, raw));
      TPageHold page(p, raw);
      EXPECT_EQ(i == 0 ? 0u : level[i - 1], page->PriorPage()) << "page " << level[i];
      EXPECT_EQ(i + 1 == level.size() ? 0u : level[i + 1], page->NextPage()) << "page " << level[i];
    }
  }
  for (size_t i = 1; i < walk.keys.size(); ++i)
    EXPECT_LT(p.CompareKeys(walk.keys[i - 1].data(), walk.keys[i].data(), p.KeyLength()), 0) << "key " << i;
  return walk;
}
