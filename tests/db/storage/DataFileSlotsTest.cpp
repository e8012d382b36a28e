// Record slots, the free chain, emptying, locks and a second process.
#include <filesystem>

#include "tests/db/storage/DataFileTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

// Returns the number of whichever slot AllocateRecord hands out, which is how the tests tell reuse
// of a freed slot from growth of the file. The number is read while r is still held, before
// ReleaseRecord.
uint32_t Allocate(TDataFile& f, int32_t id) {
  TRecord* r = nullptr;
  EXPECT_TRUE(f.AllocateRecord(nullptr, r));
  r->SetDeleted(false);
  SetId(*r, id);
  uint32_t n = r->RecordNumber();
  f.ReleaseRecord(r);
  return n;
}

// ASSERT_TRUE needs a void function and leaves just this helper when it fails, so the calling test
// goes on.
void Deallocate(TDataFile& f, uint32_t n) {
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, n, false, false, true, r));
  f.DeallocateRecord(r);
  f.ReleaseRecord(r);
}

// Slots 1 to 10 hold the Ids 1 to 10, so slot 11 is the first one past the end. The owner's flag
// is set before the allocations, as it decides whether freed slots are reused.
struct TTenRecords : TTestTable {
  TTenRecords(const std::string& path, bool internalPrimary) : TTestTable(path) {
    owner.internalPrimary = internalPrimary;
    Create(IdNameFields());
    for (int i = 1; i <= 10; ++i) Allocate(*file, i);
    Commit();
  }
};

TEST(RecordSlots, FreedSlotsAreReusedLastFreedFirst) {
  TTempDir dir;
  TTenRecords t(dir.file("T.DAT"), false);
  TDataFile& f = *t.file;
  // Freeing 3 and then 7 gives the chain 7, 3, 0: the header names 7 and slot 7 names 3.
  Deallocate(f, 3);
  Deallocate(f, 7);
  EXPECT_EQ(f.GetHeader().FirstFreeRecord(), 7u);
  t.Commit();
  t.Reopen();  // the chain lives in the file
  EXPECT_EQ(t.file->GetNextFreeRecord(), 7u);
  EXPECT_EQ(Allocate(*t.file, 70), 7u);
  EXPECT_EQ(Allocate(*t.file, 30), 3u);
  EXPECT_EQ(Allocate(*t.file, 110), 11u) << "chain empty: append";
  EXPECT_EQ(t.file->GetHeader().FirstFreeRecord(), 0u);
  t.Commit();
  t.Reopen();
  EXPECT_EQ(ReadId(*t.file, 7), 70);
  EXPECT_EQ(ReadId(*t.file, 3), 30);
  EXPECT_EQ(t.file->GetPhysicalRecordCount(), 11u);
}

TEST(RecordSlots, FreedSlotKeepsItsBytesAndLinksTheChain) {
  TTempDir dir;
  TTenRecords t(dir.file("T.DAT"), false);
  Deallocate(*t.file, 3);
  Deallocate(*t.file, 7);
  t.Commit();
  t.Reopen();
  TRecord* r = nullptr;
  ASSERT_TRUE(t.file->GetRecord(nullptr, 7, false, false, true, r));
  EXPECT_TRUE(r->IsDeleted());
  EXPECT_EQ(r->GetNextFreeRecord(), 3u);
  // The link is kept apart from the field data, so the old Id is still readable in the freed slot.
  EXPECT_EQ(GetId(*r), 7);
  t.file->ReleaseRecord(r);
  ASSERT_TRUE(t.file->GetRecord(nullptr, 3, false, false, true, r));
  EXPECT_EQ(r->GetNextFreeRecord(), 0u) << "end of the chain";
  t.file->ReleaseRecord(r);
}

TEST(RecordSlots, InternalPrimaryIndexAlwaysAppendsAndClearsTheChain) {
  TTempDir dir;
  TTenRecords t(dir.file("T.DAT"), true);
  Deallocate(*t.file, 3);
  Deallocate(*t.file, 7);
  // With internalPrimary set, the freed slots 7 and 3 are passed over and the number after the
  // last slot is given.
  EXPECT_EQ(t.file->GetNextFreeRecord(), 11u);
  EXPECT_EQ(Allocate(*t.file, 11), 11u);
  EXPECT_EQ(t.file->GetHeader().FirstFreeRecord(), 0u);
  EXPECT_EQ(Allocate(*t.file, 12), 12u);
}

TEST(RecordSlots, EmptyingLeavesHeaderAndDescriptorsOnly) {
  TTempDir dir;
  TTenRecords t(dir.file("T.DAT"), false);
  Deallocate(*t.file, 4);
  t.Commit();
  t.file->EmptyRecords();
  t.file->WriteHeader(false);
  // 127 header bytes and two descriptors of 768 bytes make 1663, with no record slot left behind
  // them.
  EXPECT_EQ(std::filesystem::file_size(t.path), 127u + 2 * 768);
  EXPECT_EQ(t.file->GetHeader().NextRecordNumber(), 1u);
  EXPECT_EQ(t.file->GetHeader().FirstFreeRecord(), 0u);
  EXPECT_EQ(t.file->NextAutoIncValue(), 1u);
  EXPECT_EQ(t.file->CachedRecordCount(), 0u);
  EXPECT_EQ(Allocate(*t.file, 5), 1u);
}

TEST(RecordLocks, ARecordLocksOnceAndTheMutexIsItsOwnByte) {
  TTempDir dir;
  TTenRecords t(dir.file("T.DAT"), false);
  TDataFile& f = *t.file;
  EXPECT_TRUE(f.LockRecord(1));
  EXPECT_FALSE(f.LockRecord(1)) << "a second lock fails even in the same process";
  EXPECT_TRUE(f.LockRecord(2));
  EXPECT_TRUE(f.LockWriteMutex());
  EXPECT_TRUE(f.UnlockRecord(1));
  EXPECT_FALSE(f.UnlockRecord(1));
  EXPECT_TRUE(f.LockRecord(1));
  // UnlockAllRecords fails on locks taken one by one and leaves them held, as the two UnlockRecord
  // calls below show.
  EXPECT_FALSE(f.UnlockAllRecords()) << "only the exact region unlocks";
  EXPECT_TRUE(f.UnlockWriteMutex());
  EXPECT_TRUE(f.UnlockRecord(1));
  EXPECT_TRUE(f.UnlockRecord(2));
}

// Record locks and the write mutex of one process keep another out, and a
// released mutex is taken at the other's next attempt.
TEST(RecordLocks, ExcludeASecondProcess) {
  TTempDir dir;
  const std::string path = dir.file("T.DAT");
  {
    TTenRecords t(path, false);
  }
  // Fork before anything is open: open descriptors would share their locks.
  TForkedChild child([&](TForkedChild& p) {
    TTestTable t(path);
    t.file->Open();
    // Few attempts make the refused LockWriteMutex below give up early, as the parent keeps the
    // mutex through that step.
    t.file->SetWriteMutexAttempts(5);
    if (!p.Wait()) return 10;
    if (t.file->LockRecord(3)) return 11;
    if (!t.file->LockRecord(4)) return 12;
    if (t.file->LockWriteMutex()) return 13;
    p.Signal();
    if (!p.Wait()) return 14;
    if (!t.file->LockRecord(3)) return 15;
    // The default attempts are put back so that the last try can outlast the parent's pause.
    t.file->SetWriteMutexAttempts(TDataFile::WriteMutexAttempts);
    p.Signal();
    // The parent releases the mutex a little later; the retries wait for it.
    if (!t.file->LockWriteMutex()) return 16;
    return 0;
  });
  TTestTable t(path);
  t.file->Open();
  ASSERT_TRUE(t.file->LockRecord(3));
  ASSERT_TRUE(t.file->LockWriteMutex());
  child.Signal();
  ASSERT_TRUE(child.Wait());
  EXPECT_FALSE(t.file->LockRecord(4)) << "the child holds record 4";
  EXPECT_TRUE(t.file->UnlockRecord(3));
  child.Signal();
  ASSERT_TRUE(child.Wait());
  // 30 ms in which the child can start its retries. A child that comes later finds the mutex free
  // and passes as well.
  usleep(30000);
  EXPECT_TRUE(t.file->UnlockWriteMutex());
  EXPECT_EQ(child.Join(), 0);
}

// A second process that writes under the write mutex is noticed through the
// change counter, and the cache is then refreshed from the file.
TEST(ChangeCounter, ASecondProcessChangeIsNoticed) {
  TTempDir dir;
  const std::string path = dir.file("T.DAT");
  {
    TTenRecords t(path, false);
  }
  TForkedChild child([&](TForkedChild& p) {
    // The child waits before it opens the table, so that the parent has record 5 cached and the
    // old change count noted first.
    if (!p.Wait()) return 10;
    TTestTable t(path);
    t.file->Open();
    if (!t.file->LockWriteMutex()) return 11;
    t.file->HeaderChanged();
    TRecord* r = nullptr;
    if (!t.file->GetRecord(nullptr, 5, false, false, true, r)) return 12;
    SetId(*r, 555);
    t.file->ReleaseRecord(r);
    AppendRecord(*t.file, 11);
    t.Commit();
    // The mutex is given up after Commit, so the changed records and the header are in the file by
    // then.
    t.file->UnlockWriteMutex();
    t.file->Close();
    return 0;
  });
  TTestTable t(path);
  t.file->Open();
  EXPECT_EQ(ReadId(*t.file, 5), 5);
  EXPECT_FALSE(t.file->HeaderChanged());
  uint32_t before = t.file->GetChangeCount();
  child.Signal();
  ASSERT_EQ(child.Join(), 0);
  EXPECT_EQ(ReadId(*t.file, 5), 5) << "the cache still holds the old image";
  // Takes over the newer header, which is why the count below is 11; the cached record 5 is
  // dropped by ClearRecordCache.
  ASSERT_TRUE(t.file->HeaderChanged());
  EXPECT_GT(t.file->GetChangeCount(), before);
  EXPECT_EQ(t.file->GetPhysicalRecordCount(), 11u);
  t.file->ClearRecordCache();
  EXPECT_EQ(ReadId(*t.file, 5), 555);
  EXPECT_EQ(ReadId(*t.file, 11), 11);
  EXPECT_FALSE(t.file->HeaderChanged());
}

}  // namespace
