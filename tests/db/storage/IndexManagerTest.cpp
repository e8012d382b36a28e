// Adding, building, deleting, dropping and switching indexes.
#include <cctype>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>

#include "db/base/EngineErrors.h"
#include "db/storage/FileWriteHook.h"
#include "tests/db/storage/BTreeTestSupport.h"

namespace {

class IndexManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = f.table.AddField(DataType::String, 20);
    number_ = f.table.AddField(DataType::Integer);
    blob_ = f.table.AddField(DataType::Blob, 0);
    f.Create();
  }
  uint32_t AddRow(const std::string& name, int32_t number) {
    uint32_t slot = uint32_t(f.table.slots.size() + 1);
    std::vector<uint8_t> r = f.table.NewRecord(slot);
    f.table.Put(r, name_, name.c_str(), name.size() + 1);
    f.table.Put(r, number_, &number, sizeof number);
    return f.table.AddRecord(r);
  }
  // A definition as a caller gives it: fields and flags, no key length.
  TIndexDescriptor Definition(const std::string& name, std::vector<uint16_t> fields, bool unique = false) {
    TIndexDescriptor d;
    d.SetName(name);
    for (size_t k = 0; k < fields.size(); ++k) d.SetFieldNumber(int(k), fields[k]);
    d.SetUnique(unique);
    d.SetCompression(KeyCompression::Both);
    return d;
  }
  std::vector<uint32_t> IndexRecords() { return WalkTree(f).records; }

  BTreeFixture f;
  uint16_t name_ = 0, number_ = 0, blob_ = 0;
};

TEST_F(IndexManagerTest, ANewIndexGetsTheKeysOfEveryRecordInUse) {
  for (int i = 0; i < 500; ++i) AddRow("R" + std::to_string(900 - i), i);
  f.table.slots[9][RecordSlot::Status] = RecordSlot::Free;  // slot 10 is free
  f.position->SetCurrentIndex(IndexNumber::Primary);
  int index = f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  EXPECT_EQ(1, index);
  TIndexDescriptor d = f.file->GetIndexDescriptor(index);
  EXPECT_EQ(21 + 1 + 4, d.KeyLength());
  EXPECT_EQ(1, d.FieldCount());
  // The cursor keeps its index; the new one holds 499 keys in name order.
  EXPECT_EQ(IndexNumber::Primary, f.position->CurrentIndex());
  f.position->SetCurrentIndex(uint8_t(index));
  std::vector<uint32_t> records = IndexRecords();
  ASSERT_EQ(499u, records.size());
  EXPECT_EQ(500u, records.front());
  EXPECT_EQ(1u, records.back());
  EXPECT_EQ(0, f.table.recordsHeld);
  // Progress rises by at least the step and ends with 100.
  ASSERT_FALSE(f.table.progress.empty());
  EXPECT_EQ(100, f.table.progress.back());
  for (size_t i = 1; i < f.table.progress.size(); ++i)
    EXPECT_GE(f.table.progress[i] - f.table.progress[i - 1], f.table.progressStep);
  // And it survives closing and opening the file.
  f.Reopen();
  EXPECT_EQ(records, IndexRecords());
}

TEST_F(IndexManagerTest, AUniqueIndexKeepsTheFirstRecordOfEachKey) {
  for (int i = 1; i <= 10; ++i) AddRow("X", i == 7 ? 3 : i);
  f.manager->AddSecondaryIndex(Definition("ByNumber", {number_}, true));
  EXPECT_EQ(std::vector<uint32_t>{7}, f.table.purged);
  f.position->SetCurrentIndex(1);
  std::vector<uint32_t> records = IndexRecords();
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}), records);
}

// A build fills an empty index bottom-up: from memory when one batch of
// sorted keys holds them all, else by merging sorted runs spilled to a
// temporary file. Whatever the batches, the index must give the rows of a
// key-by-key build (each key inserted in record order), keep every
// invariant of the tree (WalkTree), survive reopening and later inserts and
// deletes, remove the same later duplicates of a unique index, each one
// announced first, and leave no temporary file behind.
TEST(IndexBuild, BottomUpBuildsGiveTheRowsOfAKeyByKeyBuild) {
  struct Case {
    const char* name;
    int rows;
    int distinct;  // names drawn from this many
    bool unique;
    uint8_t compression;
    bool descending;
    bool byNumberFirst;  // key (number, name) instead of (name)
    size_t batchBytes;   // 0: the default, one batch; else many runs
    // Names of one long stem (the first eight key bytes alike: the rest
    // decides), names in both cases, numbers below zero too.
    const char* stem = "K";
    bool caseInsensitive = false;
    bool negative = false;
  };
  const Case cases[] = {
      {"one row", 1, 1, false, KeyCompression::None, false, false, 0},
      {"one leaf", 40, 40, false, KeyCompression::None, false, false, 0},
      {"plain", 3000, 3000, false, KeyCompression::None, false, false, 0},
      {"prefix", 3000, 500, false, KeyCompression::Prefix, false, false, 0},
      {"trailing", 3000, 500, false, KeyCompression::Trailing, false, false, 0},
      {"both, descending", 3000, 500, false, KeyCompression::Both, true, false, 0},
      {"unique with duplicates", 3000, 1200, true, KeyCompression::None, false, false, 0},
      {"unique, compressed", 3000, 1200, true, KeyCompression::Both, false, false, 0},
      {"unique, descending", 2000, 300, true, KeyCompression::None, true, false, 0},
      {"two fields", 3000, 50, false, KeyCompression::None, false, true, 0},
      {"three levels", 12000, 12000, false, KeyCompression::None, false, false, 0},
      {"later batches", 3000, 900, true, KeyCompression::Both, false, false, 8192},
      {"later batches, plain", 3000, 3000, false, KeyCompression::None, false, false, 8192},
      {"many runs, two fields, descending", 3000, 50, false, KeyCompression::Both, true, true, 600},
      {"many runs, unique, descending", 3000, 400, true, KeyCompression::Prefix, true, false, 1000},
      {"many runs, unique, two fields", 3000, 40, true, KeyCompression::Trailing, false, true, 700},
      {"many runs, three levels", 12000, 12000, false, KeyCompression::None, false, false, 65536},
      {"one stem", 3000, 3000, false, KeyCompression::None, false, false, 0, "Holder Nr "},
      {"many runs, one stem, descending", 3000, 700, false, KeyCompression::Prefix, true, false, 2000, "Holder Nr "},
      {"many runs, one stem, unique", 3000, 700, true, KeyCompression::None, false, false, 1500, "Holder Nr "},
      {"case-insensitive", 3000, 400, false, KeyCompression::None, false, false, 0, "k", true},
      {"many runs, case-insensitive, unique", 3000, 400, true, KeyCompression::Both, false, false, 900, "k", true},
      {"many runs, case-insensitive, descending", 3000, 400, false, KeyCompression::None, true, false, 900, "hOLDER ", true},
      {"many runs, numbers below zero first", 3000, 60, false, KeyCompression::None, false, true, 800, "K", false, true},
      {"many runs, numbers below zero, descending, unique", 3000, 60, true, KeyCompression::Trailing, true, true, 800,
       "K", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(uint32_t(c.rows * 7 + c.distinct));
    std::vector<std::pair<std::string, int32_t>> rows;
    for (int i = 0; i < c.rows; ++i) {
      std::string text = c.stem + std::to_string(random() % uint32_t(c.distinct));
      // Each letter of the stem in either case.
      if (c.caseInsensitive)
        for (char& ch : text)
          if (std::isalpha(uint8_t(ch)) && random() % 2) ch = char(ch ^ 0x20);
      rows.push_back({text, int32_t(random() % 7) - (c.negative ? 3 : 0)});
    }
    struct Built {
      std::vector<uint32_t> records, purged, announced;
      int pages = 0;
    };
    // batchBytes 0: the key-by-key reference, built by inserting each key
    // through the tree in record order into an index defined on the empty table.
    auto build = [&](size_t batchBytes, bool keyByKey, bool changeAfter) {
      BTreeFixture f;
      const uint16_t name = f.table.AddField(DataType::String, 20);
      const uint16_t number = f.table.AddField(DataType::Integer);
      f.Create();
      auto addRows = [&] {
        for (const auto& [text, value] : rows) {
          std::vector<uint8_t> r = f.table.NewRecord(uint32_t(f.table.slots.size() + 1));
          f.table.Put(r, name, text.c_str(), text.size() + 1);
          f.table.Put(r, number, &value, sizeof value);
          f.table.AddRecord(r);
        }
      };
      if (!keyByKey) addRows();
      TIndexDescriptor d;
      d.SetName("Ix");
      d.SetFieldNumber(0, c.byNumberFirst ? number : name);
      if (c.byNumberFirst) d.SetFieldNumber(1, name);
      d.SetUnique(c.unique);
      d.SetCompression(c.compression);
      d.SetDescending(c.descending);
      d.SetCaseInsensitive(c.caseInsensitive);
      if (batchBytes) f.manager->SetKeyBatchBytes(batchBytes);
      const int index = f.manager->AddSecondaryIndex(d);
      if (keyByKey) {
        addRows();
        f.position->SetCurrentIndex(uint8_t(index));
        for (uint32_t r = 1; r <= f.table.slots.size(); ++r) {
          TKey key = f.KeyOf(f.table.slots[r - 1]);
          if (f.tree->IsDuplicateKey(key.data()))
            f.table.PurgeRecord(r);
          else
            f.tree->InsertKey(key.data(), r);
        }
        f.table.announced = f.table.purged;
      }
      // The runs' file is gone: only the index file stays in the folder.
      std::vector<std::string> files;
      for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
        files.push_back(entry.path().filename().string());
      EXPECT_EQ(std::vector<std::string>{"TABLE.IDX"}, files);
      f.position->SetCurrentIndex(uint8_t(index));
      Built b;
      TTreeWalk walk = WalkTree(f);
      b.records = walk.records;
      b.pages = walk.pages;
      b.purged = f.table.purged;
      b.announced = f.table.announced;
      f.Reopen();
      EXPECT_EQ(b.records, WalkTree(f).records);
      if (changeAfter) {
        // The full pages of the build split and merge as any others: take
        // every other key out, then put them back.
        std::vector<std::pair<TKey, uint32_t>> taken;
        for (uint32_t r : b.records)
          if (r % 2 == 0) taken.push_back({f.KeyOf(f.table.slots[r - 1]), r});
        for (auto& [key, r] : taken) f.tree->DeleteKey(key.data());
        EXPECT_EQ(b.records.size() - taken.size(), WalkTree(f).records.size());
        for (auto& [key, r] : taken) f.tree->InsertKey(key.data(), r);
        EXPECT_EQ(b.records, WalkTree(f).records);
      }
      return b;
    };
    const Built bulk = build(c.batchBytes, false, true);
    const Built oneByOne = build(0, true, false);
    // One key per run: the most runs a merge can meet.
    const Built keyPerRun = build(1, false, false);
    EXPECT_EQ(oneByOne.records, bulk.records);
    EXPECT_EQ(oneByOne.purged, bulk.purged);
    EXPECT_EQ(bulk.purged, bulk.announced);
    EXPECT_EQ(oneByOne.records, keyPerRun.records);
    EXPECT_EQ(oneByOne.purged, keyPerRun.purged);
    EXPECT_EQ(keyPerRun.purged, keyPerRun.announced);
    EXPECT_EQ(bulk.pages, keyPerRun.pages);
    // The rows a model of the index gives: sorted by key, the first row of
    // each key in a unique index.
    std::vector<uint32_t> order(rows.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    auto keyOf = [&](uint32_t r) {
      const auto& row = rows[r - 1];
      std::string text = row.first;
      if (c.caseInsensitive)
        for (char& ch : text) ch = char(std::toupper(uint8_t(ch)));
      return c.byNumberFirst ? std::make_tuple(row.second, text) : std::make_tuple(0, text);
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keyOf(a) < keyOf(b); });
    std::vector<uint32_t> expected, duplicates;
    for (uint32_t r : order) {
      if (c.unique && !expected.empty() && keyOf(expected.back()) == keyOf(r))
        duplicates.push_back(r);
      else
        expected.push_back(r);
    }
    if (c.descending) std::reverse(expected.begin(), expected.end());
    std::sort(duplicates.begin(), duplicates.end());
    EXPECT_EQ(expected, bulk.records);
    EXPECT_EQ(duplicates, bulk.purged);
    // Full pages take fewer of them than a key-by-key build.
    if (oneByOne.pages > 4) {
      EXPECT_LT(bulk.pages, oneByOne.pages);
    }
  }
}

// A load given up before Finish leaves the index empty and its pages on the
// index's free chain, where the next load takes them again.
TEST(IndexBuild, ALoadGivenUpGivesItsPagesBack) {
  BTreeFixture f;
  const uint16_t number = f.table.AddField(DataType::Integer);
  f.Create();
  f.Define({number}, true, KeyCompression::None);
  auto keyOf = [&](int32_t v) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    f.table.Put(r, number, &v, sizeof v);
    return f.KeyOf(r);
  };
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish);
    {
      TIndexBulkLoad load(*f.position);
      for (int32_t v = 0; v < 5000; ++v) load.Append(keyOf(v).data(), uint32_t(v + 1));
      if (finish) load.Finish();
    }
    if (!finish) {
      EXPECT_EQ(0u, f.file->GetRootPageNumber(1));
      EXPECT_NE(0u, f.file->GetFirstFreePage(1));
      EXPECT_TRUE(WalkTree(f).records.empty());
    }
  }
  const uint32_t pages = f.file->GetPageCount();
  TTreeWalk walk = WalkTree(f);
  ASSERT_EQ(5000u, walk.records.size());
  EXPECT_EQ(2, walk.depth);
  EXPECT_EQ(0u, f.file->GetFirstFreePage(1));
  EXPECT_EQ(uint32_t(walk.pages), pages);
  f.Reopen();
  EXPECT_EQ(walk.records, WalkTree(f).records);
}

// Refusing a duplicate's removal stops the build after the whole bottom-up
// tree stood: its pages go back to the slot's free chain, no row is removed.
TEST_F(IndexManagerTest, ARefusedDuplicateRemovalTakesTheBuiltIndexOutAgain) {
  for (int i = 1; i <= 2000; ++i) AddRow("X", i % 1500);
  f.table.refuseRemovalOf = 1700;
  EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorCodeOf([&] { f.manager->AddSecondaryIndex(Definition("ByNumber", {number_}, true)); }));
  EXPECT_EQ(0, f.manager->GetIndexCount());
  EXPECT_TRUE(f.table.purged.empty());
  EXPECT_NE(0u, f.file->GetIndexDescriptor(1).FirstFreePage());
  const uint32_t pages = f.file->GetPageCount();
  f.table.refuseRemovalOf = 0;
  f.manager->AddSecondaryIndex(Definition("ByNumber", {number_}, true));
  EXPECT_EQ(pages, f.file->GetPageCount());
  EXPECT_EQ(500u, f.table.purged.size());
}

TEST_F(IndexManagerTest, AnIndexOnAnEmptyTableOnlyWritesItsDefinition) {
  f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  EXPECT_EQ(1, f.manager->GetIndexCount());
  EXPECT_EQ(0u, f.file->GetRootPageNumber(1));
  EXPECT_EQ(0u, f.file->GetPageCount());
  EXPECT_TRUE(f.table.progress.empty());
}

// Fails the chosen write to a file whose name ends so (once), for a build
// stopped in the phase that writes it.
struct TFailingWrite {
  static inline std::string suffix;
  static inline int countdown = 0;
  static void Hook(const std::string& name, int32_t) {
    if (countdown <= 0 || name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      return;
    if (--countdown == 0) throw std::runtime_error("disk full");
  }
};

// Building once stopped half way and left the index defined with the keys
// built so far, silently missing rows. A failure in any phase of the build
// (reading the records, writing the sorted runs, loading the pages) leaves
// no half-built index and no temporary file; the pages it took wait on its
// slot's free chain, and the next build does not grow the file beyond them.
TEST(IndexBuild, AFailureWhileBuildingRemovesTheHalfBuiltIndex) {
  struct Case {
    const char* phase;
    uint32_t failAtRecord;
    const char* fileSuffix;  // else the write that fails
    int failingWrite;
    bool pagesTaken;
  };
  const Case cases[] = {
      {"reading a record", 2500, "", 0, false},
      {"writing a run", 0, ".TMP", 3, false},
      {"loading the pages", 0, "TABLE.IDX", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    BTreeFixture f;
    const uint16_t name = f.table.AddField(DataType::String, 20);
    const uint16_t number = f.table.AddField(DataType::Integer);
    f.Create();
    for (int32_t i = 0; i < 3000; ++i) {
      std::vector<uint8_t> r = f.table.NewRecord(uint32_t(i + 1));
      const std::string text = "Row" + std::to_string(i);
      f.table.Put(r, name, text.c_str(), text.size() + 1);
      f.table.Put(r, number, &i, sizeof i);
      f.table.AddRecord(r);
    }
    auto definition = [&](const char* title, uint16_t field) {
      TIndexDescriptor d;
      d.SetName(title);
      d.SetFieldNumber(0, field);
      d.SetCompression(KeyCompression::Both);
      return d;
    };
    f.manager->AddSecondaryIndex(definition("First", number));
    f.position->SetCurrentIndex(1);
    f.Flush();
    const uint32_t before = f.file->GetPageCount();
    // Keys go in a batch at a time: small batches, so that runs are written
    // and merged.
    f.manager->SetKeyBatchBytes(4096);
    f.table.failAtRecord = c.failAtRecord;
    TFailingWrite::suffix = c.fileSuffix;
    TFailingWrite::countdown = c.failingWrite;
    SetFileWriteHook(&TFailingWrite::Hook);
    EXPECT_THROW(f.manager->AddSecondaryIndex(definition("Second", name)), std::runtime_error);
    SetFileWriteHook(nullptr);
    EXPECT_EQ(0, TFailingWrite::countdown);
    EXPECT_EQ(1, f.manager->GetIndexCount());
    EXPECT_FALSE(f.manager->IndexExists("Second"));
    EXPECT_EQ(1, f.position->CurrentIndex());
    EXPECT_EQ(0, f.table.recordsHeld);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"TABLE.IDX"}, files);
    // The pages it had taken wait on its slot's free chain for the next
    // index; a build stopped before its load took none.
    const uint32_t pages = f.file->GetPageCount();
    if (c.pagesTaken)
      EXPECT_NE(0u, f.file->GetIndexDescriptor(2).FirstFreePage());
    else
      EXPECT_EQ(0u, f.file->GetIndexDescriptor(2).FirstFreePage());
    f.table.failAtRecord = 0;
    EXPECT_EQ(2, f.manager->AddSecondaryIndex(definition("Second", name)));
    f.position->SetCurrentIndex(2);
    const TTreeWalk walk = WalkTree(f);
    EXPECT_EQ(3000u, walk.records.size());
    EXPECT_LE(f.file->GetPageCount(), c.pagesTaken ? pages + 2 : before + uint32_t(walk.pages));
    f.Reopen();
    EXPECT_EQ(3000u, WalkTree(f).records.size());
  }
}

TEST_F(IndexManagerTest, DefinitionsWithoutKeyBytesOrWithTooManyAreRefused) {
  AddRow("A", 1);
  EXPECT_EQ(ZEFTAR_INVALIDKEY, ErrorCodeOf([&] { f.manager->AddSecondaryIndex(Definition("None", {})); }));
  BTreeFixture wide;
  std::vector<uint16_t> fields;
  for (int i = 0; i < 3; ++i) fields.push_back(wide.table.AddField(DataType::String, 250));
  wide.Create();
  EXPECT_EQ(ZEFTAR_INVALIDKEY, ErrorCodeOf([&] { wide.manager->AddSecondaryIndex(Definition("Wide", fields)); }));
  EXPECT_EQ(ZEFTAR_SEARCHCOLREQD, ErrorCodeOf([&] { f.manager->AddSecondaryIndex(Definition("Blob", {blob_})); }));
  EXPECT_EQ(0, f.manager->GetIndexCount());
  // The access checks come first.
  f.table.exclusive = false;
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS,
            ErrorCodeOf([&] { f.manager->AddSecondaryIndex(Definition("ByName", {name_})); }));
  f.table.exclusive = true;
  f.table.readOnly = true;
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { f.manager->DeleteIndex("ByName"); }));
}

TEST_F(IndexManagerTest, DeletingTheCurrentIndexLeavesTheCursorOnThePrimaryBeforeTheFirst) {
  for (int i = 0; i < 200; ++i) AddRow("N" + std::to_string(i), i);
  f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  f.manager->AddSecondaryIndex(Definition("ByNumber", {number_}, true));
  f.manager->SetIndexName("ByName");
  ASSERT_EQ(1, f.position->CurrentIndex());
  f.manager->DeleteIndex(" byname ");
  EXPECT_EQ(IndexNumber::Primary, f.position->CurrentIndex());
  EXPECT_EQ(1, f.manager->GetIndexCount());
  EXPECT_EQ("ByNumber", f.file->GetIndexDescriptor(1).Name());
  // Its pages wait on the slot past the count, for the next index there.
  uint32_t pages = f.file->GetPageCount();
  EXPECT_NE(0u, f.file->GetIndexDescriptor(2).FirstFreePage());
  f.manager->AddSecondaryIndex(Definition("ByName2", {name_}));
  EXPECT_EQ(pages, f.file->GetPageCount());
  EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, ErrorCodeOf([&] { f.manager->DeleteIndex("Nothing"); }));
}

TEST_F(IndexManagerTest, IndexNamesChooseIndexesButNotTheSystemOnes) {
  f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  f.manager->SetIndexName("BYNAME");
  EXPECT_EQ(1, f.position->CurrentIndex());
  f.manager->SetIndexName("");
  EXPECT_EQ(IndexNumber::Primary, f.position->CurrentIndex());
  EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, ErrorCodeOf([&] { f.manager->SetIndexName("sys Deleted"); }));
  EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, ErrorCodeOf([&] { f.manager->SetIndexName("sys Text"); }));
  EXPECT_EQ(IndexNumber::Primary, f.position->CurrentIndex());
  EXPECT_TRUE(f.manager->IndexExists(""));
  EXPECT_TRUE(f.manager->IndexExists("byname"));
}

TEST_F(IndexManagerTest, DroppingAnIndexFreesItsPages) {
  for (int i = 0; i < 1000; ++i) AddRow("N" + std::to_string(i), i);
  f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  f.manager->AddSecondaryIndex(Definition("ByNumber", {number_}));
  uint32_t pages = f.file->GetPageCount();
  f.manager->DropIndex(1, true);
  EXPECT_EQ(1, f.manager->GetIndexCount());
  EXPECT_EQ("ByNumber", f.file->GetIndexDescriptor(1).Name());
  f.manager->AddSecondaryIndex(Definition("Again", {name_}));
  EXPECT_EQ(pages, f.file->GetPageCount());
}

TEST_F(IndexManagerTest, TheDeletedRecordsIndexIsRebuiltOverEverySlot) {
  for (int i = 0; i < 300; ++i) AddRow("N", i);
  for (uint32_t r = 5; r <= 300; r += 5) f.table.slots[r - 1][RecordSlot::Status] = RecordSlot::Free;
  f.manager->BuildDeletedIndex();
  EXPECT_EQ(240u, f.file->GetRecordCount());
  EXPECT_TRUE(f.file->GetInternalPrimaryIndex());
  EXPECT_EQ(0, f.table.writeLocks);
  EXPECT_EQ(1, f.table.flushes);
  f.position->SetCurrentIndex(IndexNumber::Deleted);
  TTreeWalk walk = WalkTree(f);
  ASSERT_EQ(300u, walk.keys.size());
  // In use (status 0) before free (status 1), each by insertion.
  EXPECT_EQ(0, walk.keys.front()[0]);
  EXPECT_EQ(1, walk.keys.back()[0]);
  EXPECT_EQ(5u, walk.records[240]);
}

}  // namespace
