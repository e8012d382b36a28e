// Adding, building, deleting, dropping and switching indexes.
#include <string>

#include "db/base/EngineErrors.h"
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

TEST_F(IndexManagerTest, AnIndexOnAnEmptyTableOnlyWritesItsDefinition) {
  f.manager->AddSecondaryIndex(Definition("ByName", {name_}));
  EXPECT_EQ(1, f.manager->GetIndexCount());
  EXPECT_EQ(0u, f.file->GetRootPageNumber(1));
  EXPECT_EQ(0u, f.file->GetPageCount());
  EXPECT_TRUE(f.table.progress.empty());
}

// Building once stopped half way and left the index defined with the keys
// built so far, silently missing rows.
TEST_F(IndexManagerTest, AFailureWhileBuildingRemovesTheHalfBuiltIndex) {
  for (int i = 0; i < 3000; ++i) AddRow("Row" + std::to_string(i), i);
  f.manager->AddSecondaryIndex(Definition("First", {number_}));
  f.position->SetCurrentIndex(1);
  // Keys go in a batch at a time: small batches, so that the failure comes
  // after pages were taken.
  f.manager->SetKeyBatchBytes(4096);
  f.table.failAtRecord = 2500;
  EXPECT_THROW(f.manager->AddSecondaryIndex(Definition("Second", {name_})), std::runtime_error);
  EXPECT_EQ(1, f.manager->GetIndexCount());
  EXPECT_FALSE(f.manager->IndexExists("Second"));
  EXPECT_EQ(1, f.position->CurrentIndex());
  EXPECT_EQ(0, f.table.recordsHeld);
  // The pages it had taken wait on its slot's free chain for the next index.
  uint32_t pages = f.file->GetPageCount();
  EXPECT_NE(0u, f.file->GetIndexDescriptor(2).FirstFreePage());
  f.table.failAtRecord = 0;
  EXPECT_EQ(2, f.manager->AddSecondaryIndex(Definition("Second", {name_})));
  f.position->SetCurrentIndex(2);
  EXPECT_EQ(3000u, IndexRecords().size());
  EXPECT_LE(f.file->GetPageCount(), pages + 2);
  f.Reopen();
  EXPECT_EQ(3000u, IndexRecords().size());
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
