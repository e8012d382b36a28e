// The shared table object and the directory's table operations: sharing and
// use counts, exclusive opens, a lost index file, renames, deletes, and
// transactions over real data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFormat.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

using TableObject = TEngineFixture;

TEST_F(TableObject, CursorsShareOneTableWithItsUseCount) {
  Create("Holders");
  TDataTable* a = Open(dir, "Holders");
  TDataTable* b = Open(dir, " HOLDERS ");
  ASSERT_EQ(a, b);
  EXPECT_EQ(2, a->UseCount());
  EXPECT_EQ(2, a->PlainCursorCount());
  EXPECT_EQ(1u, dir->Tables().size());
  EXPECT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_EQ(1, a->UseCount());
  EXPECT_EQ(1, a->PlainCursorCount());
  EXPECT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_TRUE(dir->Tables().empty());
  // The table object has gone; closing it again is refused.
  EXPECT_EQ(kTableNotFound, dir->CloseTable(a, false, false, false));
}

TEST_F(TableObject, AnExclusiveOpenIsRefusedWhileTheTableIsUsed) {
  Create("Holders");
  TDataTable* shared = Open(dir, "Holders");
  TDataTable* t = nullptr;
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, true, false, false, false, false, false));
  EXPECT_EQ(1, shared->UseCount());
  dir->CloseTable(shared, false, false, false);

  TDataTable* exclusive = Open(dir, "Holders", true);
  EXPECT_TRUE(exclusive->Exclusive());
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, false, false, false, false, false, false));
  // A clone of the exclusive cursor joins its table.
  ASSERT_EQ(0, dir->OpenTable("Holders", t, false, true, false, false, false, false));
  EXPECT_EQ(exclusive, t);
  EXPECT_EQ(2, exclusive->UseCount());
}

TEST_F(TableObject, AnExclusiveOpenIsRefusedToAnotherSession) {
  Create("Holders");
  TDataTable* mine = Open(dir, "Holders");
  ASSERT_NE(nullptr, mine);
  TDataTable* t = nullptr;
  TDataDirectory* other = OtherUser();
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { other->OpenTable("Holders", t, true, false, false, false, false, false); }));
  EXPECT_TRUE(other->Tables().empty());
  dir->CloseTable(mine, false, false, false);
  Open(dir, "Holders", true);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { other->OpenTable("Holders", t, false, false, false, false, false, false); }));
}

TEST_F(TableObject, AnExclusiveOpenIsRefusedToAnotherProcess) {
  Create("Holders");
  // The child starts before anything is open here, so that it shares none
  // of this process's open files.
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Test", folder.path().string(), false);
    TDataTable* x = nullptr;
    if (!self.Wait()) return 2;  // open here, shared
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, true, false, false, false, false, false); }) !=
        ZEFTAR_OSEACCES)
      return 3;
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, false, false, false, false, false, false); }) != 0) return 4;
    d->CloseTable(x, false, false, false);
    self.Signal();
    if (!self.Wait()) return 5;  // open here, exclusively
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, false, false, false, false, false, false); }) !=
        ZEFTAR_OSEACCES)
      return 6;
    return 0;
  });
  TDataTable* mine = Open(dir, "Holders");
  child.Signal();
  ASSERT_TRUE(child.Wait());
  dir->CloseTable(mine, false, false, false);
  Open(dir, "Holders", true);
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

TEST_F(TableObject, ALostIndexFileIsMadeAnewOnOpen) {
  Create("Holders");
  std::filesystem::remove(File("Holders.IDX"));
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(t->IndexRecreated());
  EXPECT_TRUE(std::filesystem::exists(File("Holders.IDX")));
  EXPECT_NO_THROW(t->ValidateHeaders());
  dir->CloseTable(t, false, false, false);
  TDataTable* again = Open(dir, "Holders");
  EXPECT_FALSE(again->IndexRecreated());
}

TEST_F(TableObject, ADamagedIndexHeaderFailsValidation) {
  Create("Holders");
  {
    // The text index's root page put far past the end of the file.
    std::fstream f(File("Holders.IDX"), std::ios::binary | std::ios::in | std::ios::out);
    TIndexHeader h;
    std::vector<uint8_t> block(TIndexHeader::Size);
    f.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
    h.CopyFrom(block.data());
    h.Descriptor(IndexNumber::Text).SetRootPage(100000);
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(h.Data()), std::streamsize(TIndexHeader::Size));
  }
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { t->ValidateHeaders(); }));
}

TEST_F(TableObject, ADamagedFieldDescriptorFailsValidation) {
  Create("Holders");
  {
    // The first field renamed to start with a digit.
    std::fstream f(File("Holders.DAT"), std::ios::binary | std::ios::in | std::ios::out);
    TFieldDescriptor d;
    f.seekg(TDataHeader::Size);
    f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
    d.SetName("9Name");
    f.seekp(TDataHeader::Size);
    f.write(reinterpret_cast<const char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
  }
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { t->ValidateHeaders(); }));
}

TEST_F(TableObject, AMissingDataFileFailsTheOpenAndLeavesNothingBehind) {
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_OSENOENT, ErrorCodeOf([&] { dir->OpenTable("Nothing", t, false, false, false, false, false, false); }));
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(File("Nothing.IDX")));
}

TEST_F(TableObject, ADamagedDataFileFailsTheOpenAndTheUseCountStays) {
  WriteFileText(File("Bad.DAT"), std::string(127, '\0'));
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_OLDVERSION, ErrorCodeOf([&] { dir->OpenTable("Bad", t, false, false, false, false, false, false); }));
  EXPECT_TRUE(dir->Tables().empty());

  // A table already open elsewhere in the session keeps its count when a
  // second, refused open comes along.
  Create("Holders");
  TDataTable* shared = Open(dir, "Holders");
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, true, false, false, false, false, false));
  EXPECT_EQ(1, shared->UseCount());
  EXPECT_TRUE(shared->IsOpen());
}

TEST_F(TableObject, ReadOnlyAttributeMeansNoLocking) {
  Create("Holders");
  for (auto ext : {".DAT", ".IDX"})
    std::filesystem::permissions(File(std::string("Holders") + ext), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(t->NoLocking());
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_FALSE(t->LockRecord(1));
  EXPECT_FALSE(t->ReadLock());
  EXPECT_FALSE(t->WriteLock());
}

TEST_F(TableObject, DeleteAndRenameOfAnOpenTableAreRefused) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  EXPECT_EQ(kTableInUse, dir->DeleteTable("Holders", false));
  EXPECT_EQ(kTableInUse, dir->RenameTable("Holders", "People", false, false));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DAT")));
  dir->CloseTable(t, false, false, false);
  EXPECT_EQ(0, dir->DeleteTable("Holders", false));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.DAT")));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IDX")));
  EXPECT_FALSE(dir->TableExists("Holders", false));
}

TEST_F(TableObject, TableExistsLooksAtOpenTablesAndFiles) {
  EXPECT_FALSE(dir->TableExists("Holders", false));
  Create("Holders", true);
  EXPECT_TRUE(dir->TableExists("holders.dat", false));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.BLB")));
  EXPECT_FALSE(dir->TableExists("Holders", true));
}

TEST_F(TableObject, RenameMovesEveryFile) {
  Create("Holders", true);
  ASSERT_EQ(0, dir->RenameTable("Holders", "People", false, false));
  for (auto ext : {".DAT", ".IDX", ".BLB"}) {
    EXPECT_FALSE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
    EXPECT_TRUE(std::filesystem::exists(File(std::string("People") + ext))) << ext;
  }
  EXPECT_NE(nullptr, Open(dir, "People"));
}

TEST_F(TableObject, RenameNeverReplacesAnotherTable) {
  Create("Holders", true);
  Create("People");
  const std::string peopleData = ReadFileText(File("People.DAT"));
  // Only a stray BLOB file has the new name: it is someone's all the same.
  WriteFileText(File("Others.BLB"), "keep me");
  for (const char* target : {"People", "Others"}) {
    EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorCodeOf([&] { dir->RenameTable("Holders", target, false, false); }))
        << target;
    // Nothing moved.
    for (auto ext : {".DAT", ".IDX", ".BLB"})
      EXPECT_TRUE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
  }
  EXPECT_EQ(peopleData, ReadFileText(File("People.DAT")));
  EXPECT_EQ("keep me", ReadFileText(File("Others.BLB")));
}

TEST_F(TableObject, BackupRenamesReplaceOlderBackups) {
  Create("Holders", true);
  for (auto ext : {".DBK", ".IBK", ".BBK"}) WriteFileText(File(std::string("Holders") + ext), "old backup");
  const std::string data = ReadFileText(File("Holders.DAT"));
  ASSERT_EQ(0, dir->RenameTable("Holders", "Holders", false, true));
  for (auto ext : {".DAT", ".IDX", ".BLB"})
    EXPECT_FALSE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
  EXPECT_EQ(data, ReadFileText(File("Holders.DBK")));
  EXPECT_NE("old backup", ReadFileText(File("Holders.IBK")));
  EXPECT_NE("old backup", ReadFileText(File("Holders.BBK")));
}

TEST_F(TableObject, BackupOfATableWithoutBlobsDropsAStaleBlobBackup) {
  Create("Holders");
  WriteFileText(File("Holders.BBK"), "old backup");
  ASSERT_EQ(0, dir->RenameTable("Holders", "Holders", false, true));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DBK")));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.IBK")));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.BBK")));
}

TEST_F(TableObject, IndexBackupAndRestore) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders", true);
  const std::string index = ReadFileText(File("Holders.IDX"));
  t->BackupIndexFile();
  EXPECT_EQ(index, ReadFileText(File("Holders.IBK")));
  t->IndexFile().WriteHeader(true);
  EXPECT_NE(index, ReadFileText(File("Holders.IDX")));
  t->RestoreIndexFile(false, true);
  EXPECT_EQ(index, ReadFileText(File("Holders.IDX")));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IBK")));
}

// ---- Transactions ------------------------------------------------------------

using Transactions = TEngineFixture;

// A BLOB block of a value, appended to the BLOB file's cache.
void AppendBlock(TDataTable* t, uint32_t blobId) {
  TBlobFile& blobs = t->BlobFile().File();
  TBlock* block = blobs.AllocateBlock(nullptr);
  block->SetBlobID(blobId);
  block->SetBlobSize(1);
  block->SetModified();
  blobs.ReleaseBlock(block);
}

TEST_F(Transactions, ACommitWritesAndARollbackLeavesTheFilesAsTheyWere) {
  Create("Holders", true);
  TDataTable* t = Open(dir, "Holders");
  t->WriteLock();
  AppendRecord(Data(t), 1, "Ann");
  AppendBlock(t, 1);
  t->FlushBuffers(false, false, false, false, false);
  t->WriteUnlock();
  std::map<std::string, std::string> before;
  for (auto ext : {".DAT", ".IDX", ".BLB"}) before[ext] = ReadFileText(File(std::string("Holders") + ext));
  auto unchanged = [&] {
    for (auto& [ext, bytes] : before) EXPECT_EQ(bytes, ReadFileText(File("Holders" + ext))) << ext;
  };

  dir->StartTxn(false);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(t->TransactionLocked());
  AppendRecord(Data(t), 2, "Bob");
  WriteId(Data(t), 1, 10);
  AppendBlock(t, 2);
  t->FlushBuffers(false, true, false, true, true);  // in a transaction: nothing written
  unchanged();
  dir->RollbackTxn(false);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(t->TransactionLocked());
  unchanged();
  EXPECT_EQ(1u, Data(t).GetPhysicalRecordCount());
  EXPECT_EQ(1, ReadId(Data(t), 1));
  EXPECT_EQ(1u, t->BlobFile().File().GetBlockCount());

  dir->StartTxn(false);
  AppendRecord(Data(t), 2, "Bob");
  WriteId(Data(t), 1, 10);
  AppendBlock(t, 2);
  dir->CommitTxn(true, true, false);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(t->WriteLocked());
  EXPECT_FALSE(t->TransactionLocked());
  // Another user sees the committed records and blocks on disk.
  TDataTable* other = Open(OtherUser(), "Holders");
  EXPECT_EQ(2u, Data(other).GetPhysicalRecordCount());
  EXPECT_EQ(10, ReadId(Data(other), 1));
  EXPECT_EQ(2, ReadId(Data(other), 2));
  EXPECT_EQ(2u, other->BlobFile().File().GetBlockCount());
}

TEST_F(Transactions, StartTwiceRunsTheTableStepsOnce) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  dir->StartTxn(false);
  EXPECT_TRUE(t->IsInTransaction());
  dir->CommitTxn(true, false, false);
  EXPECT_FALSE(t->IsInTransaction());
  // The write mutex is free again.
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
}

TEST_F(Transactions, AFinalCommitIsNeededToLeave) {
  Create("Holders");
  Create("People");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  dir->CommitTxn(false, false, false);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(t->TransactionLocked());
  TDataTable* joined = Open(dir, "People");
  EXPECT_TRUE(joined->IsInTransaction());
  dir->RollbackTxn(false);
  EXPECT_FALSE(joined->IsInTransaction());
}

TEST_F(Transactions, ATableClosedInATransactionLingersUntilItsEnd) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  ASSERT_FALSE(t->LockRecord(1));
  EXPECT_EQ(0, dir->CloseTable(t, false, false, false));
  ASSERT_EQ(1u, dir->Tables().size());
  EXPECT_EQ(0, t->UseCount());
  // A lingering table is not in use in the exclusive sense.
  TDataTable* again = nullptr;
  EXPECT_EQ(0, dir->OpenTable("Holders", again, true, false, false, false, false, false));
  EXPECT_EQ(t, again);
  dir->CloseTable(again, false, false, false);
  dir->RollbackTxn(false);
  EXPECT_TRUE(dir->Tables().empty());
  // The rollback's close ran in full on a use count of 0: the record lock
  // and the write mutex are gone.
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
  TDataTable* other = Open(OtherUser(), "Holders");
  EXPECT_NO_THROW(other->LockRecord(1));
  other->ReadUnlock();
  EXPECT_NO_THROW(other->WriteLock());
}

TEST_F(Transactions, ClosingAtAUseCountOfZeroStillClosesInFull) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  t->LockRecord(3);
  dir->CloseTable(t, false, false, false);  // lingers with a use count of 0
  ASSERT_EQ(0, t->UseCount());
  dir->CommitTxn(true, false, false);
  // The commit's close released everything and freed the object.
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(3)));
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
  EXPECT_TRUE(ByteFree(File("Holders.IDX"), IndexFileLocks::WriteRangeFirst));
}

TEST_F(Transactions, AnExclusiveTableWritesItsCacheBeforeTheTransaction) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders", true);
  AppendRecord(Data(t), 1, "Ann");
  dir->StartTxn(false);
  AppendRecord(Data(t), 2, "Bob");
  dir->RollbackTxn(false);
  EXPECT_EQ(1u, Data(t).GetPhysicalRecordCount());
  dir->CloseTable(t, false, false, false);
  TDataTable* again = Open(dir, "Holders");
  EXPECT_EQ(1u, Data(again).GetPhysicalRecordCount());
}

}  // namespace

namespace {

TEST_F(TableObject, ANewTableKeepsItsIndexDefinitions) {
  TTableDefinition d = IdNameDefinition();
  TIndexDescriptor primary, byName;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  byName.SetName("ByName");
  byName.SetFieldCount(1);
  byName.SetFieldNumber(0, 2);
  d.IndexDescriptors = {primary, byName};
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Holders", d, false, false, t));
  EXPECT_TRUE(t->Exclusive());
  EXPECT_EQ(1, t->UseCount());
  // Created tables are exclusive: nobody else may join meanwhile.
  TDataTable* other = nullptr;
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", other, false, false, false, false, false, false));
  EXPECT_EQ(kTableInUse, dir->CreateTable("Holders", d, false, false, other));
  dir->CloseTable(t, false, false, false);

  TDataTable* shared = Open(OtherUser(), "Holders");
  auto& index = shared->IndexFile().File();
  EXPECT_FALSE(index.GetInternalPrimaryIndex());
  EXPECT_EQ(1, index.GetIndexCount());
  EXPECT_TRUE(index.IndexExists("byname"));
  EXPECT_EQ(2, index.GetIndexDescriptor(1).FieldNumber(0));
}

TEST_F(TableObject, AFailedCreateLeavesNoTableObject) {
  TTableDefinition d = IdNameDefinition();
  TIndexDescriptor unnamed;
  unnamed.SetFieldCount(1);
  unnamed.SetFieldNumber(0, 2);
  d.IndexDescriptors = {TIndexDescriptor{}, unnamed};
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_INDEXNAMEREQUIRED, ErrorCodeOf([&] { dir->CreateTable("Holders", d, false, false, t); }));
  EXPECT_TRUE(dir->Tables().empty());
}

// Random opens and closes against a model of the use counts: a table object
// lives exactly while its count is above 0, exclusive opens are refused
// while a table is used, and plain cursors are counted apart.
TEST_F(TableObject, UseCountsFollowAModel) {
  const std::vector<std::string> names = {"A", "B", "C"};
  for (const auto& n : names) Create(n);
  struct TUse {
    TDataTable* table;
    bool plain;
  };
  std::map<std::string, std::vector<TUse>> model;
  std::map<std::string, bool> exclusiveModel;
  std::mt19937 random(20261214);
  for (int step = 0; step < 400; ++step) {
    const std::string& name = names[random() % names.size()];
    auto& uses = model[name];
    const bool close = !uses.empty() && random() % 2 == 0;
    if (close) {
      const size_t k = random() % uses.size();
      const TUse use = uses[k];
      uses.erase(uses.begin() + long(k));
      ASSERT_EQ(0, dir->CloseTable(use.table, false, !use.plain, false));
    } else {
      const bool exclusive = random() % 4 == 0;
      const bool plain = random() % 3 != 0;
      TDataTable* t = nullptr;
      const int32_t result = dir->OpenTable(name, t, exclusive, false, false, false, !plain, false);
      const bool refused = !uses.empty() && (exclusive || exclusiveModel[name]);
      ASSERT_EQ(refused ? kTableInUse : 0, result) << step;
      if (!refused) {
        if (uses.empty()) exclusiveModel[name] = exclusive;
        uses.push_back({t, plain});
      }
    }
    for (const auto& n : names) {
      TDataTable* t = dir->FindTable(n, false);
      const auto& u = model[n];
      ASSERT_EQ(u.empty(), t == nullptr) << step << " " << n;
      if (!t) continue;
      ASSERT_EQ(u.size(), t->UseCount()) << step;
      ASSERT_EQ(size_t(std::count_if(u.begin(), u.end(), [](const TUse& x) { return x.plain; })),
                t->PlainCursorCount())
          << step;
      for (const TUse& x : u) ASSERT_EQ(t, x.table);
    }
  }
}

}  // namespace

namespace {

TEST_F(TableObject, BlobForwardersOfATableWithoutBlobs) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  uint32_t first = 7;
  EXPECT_TRUE(t->FreeBlob(nullptr, first, false, 1));
  EXPECT_TRUE(t->FreeBlockChain(nullptr, nullptr, false, 1, 1));
  EXPECT_TRUE(t->VerifyBlob({}, true, false, 1, 1, first));
  EXPECT_EQ(7u, first);
  EXPECT_EQ(0u, t->GetBlobChangeCount());
  EXPECT_FALSE(t->BlobFile().Handler().IsOpen());
}

TEST_F(TableObject, BlobForwardersReachTheBlobFile) {
  Create("Notes", true);
  TDataTable* t = Open(dir, "Notes", true);
  // A chain that starts past the end of the file is damaged.
  uint32_t first = 999;
  EXPECT_FALSE(t->VerifyBlob({}, true, false, 1, 5, first));
  EXPECT_EQ(t->BlobFile().GetChangeCount(), t->GetBlobChangeCount());
  const uint32_t data = t->GetDataChangeCount(), index = t->GetIndexChangeCount();
  t->FlushBuffers(false, true, false, true, true);
  EXPECT_EQ(data + 1, t->GetDataChangeCount());
  EXPECT_EQ(index + 1, t->GetIndexChangeCount());
}

}  // namespace
