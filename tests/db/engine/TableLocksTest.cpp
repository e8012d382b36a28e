// Record locks and table locks between two sessions of one process and
// between two processes, and the lock bytes as another process sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/engine/EngineTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

using namespace std::chrono;

class TableLocks : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    Create("Holders");
    TDataTable* t = Open(dir, "Holders", true);
    for (int i = 1; i <= 10; ++i) AppendRecord(Data(t), i);
    dir->CloseTable(t, false, false, false);
    a = Open(dir, "Holders");
    b = Open(OtherUser(), "Holders");
  }
  std::string DataFile() const { return File("Holders.DAT"); }

  TDataTable* a = nullptr;
  TDataTable* b = nullptr;
};

TEST_F(TableLocks, ARecordHeldByAnotherSessionFailsAfterTheRetries) {
  a->LockRecord(5);
  a->ReadUnlock();
  const auto start = steady_clock::now();
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { b->LockRecord(5); }));
  // Three retries 10 ms apart.
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_FALSE(b->IsRecordLocked(5));
  // The failed attempt left no read lock behind.
  EXPECT_FALSE(b->ReadLocked());
  EXPECT_NO_THROW(b->LockRecord(6));
  b->ReadUnlock();
}

TEST_F(TableLocks, ARecordReleasedInTimeIsLocked) {
  b->Session()->SetLockRetryCount(100);
  a->LockRecord(5);
  a->ReadUnlock();
  std::atomic<bool> waiting{false};
  std::thread holder([&] {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(30));
    a->UnlockRecord(5);
  });
  waiting = true;
  EXPECT_NO_THROW(b->LockRecord(5));
  holder.join();
  EXPECT_TRUE(b->IsRecordLocked(5));
  b->ReadUnlock();
  b->UnlockRecord(5);
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(5)));
}

TEST_F(TableLocks, NoRetriesFailsAtTheFirstRefusal) {
  b->Session()->SetLockRetryCount(0);
  b->Session()->SetLockWaitTime(60000);
  a->LockRecord(2);
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { b->LockRecord(2); }));
}

TEST_F(TableLocks, RecordLockArguments) {
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { a->LockRecord(0); }));
  EXPECT_EQ(ZEFTAR_UNLOCKFAILED, ErrorCodeOf([&] { a->UnlockRecord(0); }));
  EXPECT_EQ(ZEFTAR_UNLOCKFAILED, ErrorCodeOf([&] { a->UnlockRecord(4); }));
  // A record far past the bitmaps' first size.
  EXPECT_NO_THROW(a->LockRecord(100000));
  EXPECT_TRUE(a->IsRecordLocked(100000));
  a->ReadUnlock();
  EXPECT_NO_THROW(a->UnlockRecord(100000));
}

TEST_F(TableLocks, ARecordLockReportsAnotherWritersChange) {
  b->WriteLock();
  AppendRecord(Data(b), 11);
  b->FlushBuffers(false, false, false, false, false);
  b->WriteUnlock();
  EXPECT_TRUE(a->LockRecord(1));
  a->ReadUnlock();
  EXPECT_FALSE(a->LockRecord(2));
  a->ReadUnlock();
  EXPECT_EQ(11u, Data(a).GetPhysicalRecordCount());
}

TEST_F(TableLocks, UnlocksInATransactionWaitForItsEnd) {
  for (bool final : {false, true}) {
    dir->StartTxn(false);
    a->LockRecord(3);
    a->UnlockRecord(3);
    EXPECT_TRUE(a->IsRecordLocked(3));
    EXPECT_FALSE(ByteFree(DataFile(), DataFileLocks::RecordLock(3)));
    // Locking it again inside the transaction keeps the one lock.
    EXPECT_FALSE(a->LockRecord(3));
    a->UnlockRecord(3);
    dir->CommitTxn(final, false, false);
    EXPECT_FALSE(a->IsRecordLocked(3)) << final;
    EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(3))) << final;
    EXPECT_EQ(!final, dir->InTransaction());
    if (!final) dir->RollbackTxn(false);
  }
  dir->StartTxn(false);
  a->LockRecord(4);
  a->UnlockRecord(4);
  dir->RollbackTxn(false);
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(4)));
}

// A transaction's record locks come off together at its end; one it still
// holds (not unlocked during the transaction) stays, between the others.
TEST_F(TableLocks, ATransactionReleasesItsRecordLocksTogetherAndKeepsTheRest) {
  dir->StartTxn(false);
  for (uint32_t n = 1; n <= 60; ++n) {
    a->LockRecord(n);
    a->ReadUnlock();
    if (n != 7 && n != 30) a->UnlockRecord(n);
  }
  for (uint32_t n : {uint32_t(5), uint32_t(30), uint32_t(60)})
    EXPECT_FALSE(ByteFree(DataFile(), DataFileLocks::RecordLock(n))) << n;
  dir->CommitTxn(true, false, false);
  for (uint32_t n = 1; n <= 61; ++n) {
    const bool kept = n == 7 || n == 30;
    EXPECT_EQ(a->IsRecordLocked(n), kept) << n;
    EXPECT_EQ(ByteFree(DataFile(), DataFileLocks::RecordLock(n)), !kept) << n;
  }
  a->UnlockRecord(7);
  a->UnlockRecord(30);
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(7)));
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(30)));
}

TEST_F(TableLocks, AnExclusiveTableTakesNoFileLocks) {
  dir->CloseTable(a, false, false, false);
  OtherUser();  // keep b's session alive, close b's table
  b->DataDirectory()->CloseTable(b, false, false, false);
  TDataTable* x = Open(dir, "Holders", true);
  EXPECT_FALSE(x->LockRecord(1));
  EXPECT_FALSE(x->IsRecordLocked(1));
  EXPECT_NO_THROW(x->UnlockRecord(1));
  EXPECT_FALSE(x->ReadLock());
  EXPECT_FALSE(x->WriteLock());
  dir->StartTxn(false);
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(1)));
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  dir->RollbackTxn(false);
}

TEST_F(TableLocks, ReadersShareAndAWriterWaitsForThem) {
  EXPECT_FALSE(a->ReadLock());
  EXPECT_FALSE(b->ReadLock());
  EXPECT_TRUE(a->ReadLocked());
  EXPECT_TRUE(b->ReadLocked());
  EXPECT_NE(0, a->ReadLockIndexByte());
  TDataTable* c = Open(OtherUser(), "Holders");
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { c->WriteLock(); }));
  EXPECT_FALSE(c->WriteLocked());
  a->ReadUnlock();
  b->ReadUnlock();
  EXPECT_FALSE(c->WriteLock());
  // A write lock held: a reader is refused, and the holder's own read lock
  // takes nothing.
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { a->ReadLock(); }));
  EXPECT_FALSE(c->ReadLock());
  EXPECT_FALSE(c->ReadLocked());
  c->WriteUnlock();
  EXPECT_FALSE(a->ReadLock());
}

TEST_F(TableLocks, AFailedWriteLockGivesBackTheMutex) {
  b->ReadLock();  // holds one byte of the index file's range
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { a->WriteLock(); }));
  // The write mutex a took first is free again: other writers go on.
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  b->ReadUnlock();
  EXPECT_NO_THROW(b->WriteLock());
  b->WriteUnlock();
}

class BlobTableLocks : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    Create("Notes", true);
    a = Open(dir, "Notes");
    b = Open(OtherUser(), "Notes");
  }
  TDataTable* a = nullptr;
  TDataTable* b = nullptr;
};

TEST_F(BlobTableLocks, APartlyTakenLockIsGivenBack) {
  // Someone holds the BLOB file's whole range (another process's writer
  // would); a's read lock gets its index byte, then fails on the BLOB file.
  TFileHandler blob;
  blob.SetFileName(File("Notes.BLB"));
  blob.Open();
  ASSERT_TRUE(blob.LockRegion(true, BlobFileLocks::WriteRangeFirst, BlobFileLocks::WriteRangeLength));
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { a->ReadLock(); }));
  EXPECT_FALSE(a->ReadLocked());
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { a->WriteLock(); }));
  EXPECT_FALSE(a->WriteLocked());
  // Neither the index byte nor the index range nor the mutex stayed held.
  EXPECT_TRUE(ByteFree(File("Notes.IDX"), IndexFileLocks::WriteRangeFirst));
  EXPECT_TRUE(ByteFree(File("Notes.DAT"), DataFileLocks::WriteMutex));
  for (int64_t offset = IndexFileLocks::WriteRangeFirst; offset <= IndexFileLocks::ReadByteBase - 1; offset += 4096)
    ASSERT_TRUE(ByteFree(File("Notes.IDX"), offset));
  blob.LockRegion(false, BlobFileLocks::WriteRangeFirst, BlobFileLocks::WriteRangeLength);
  EXPECT_FALSE(b->WriteLock());
  b->WriteUnlock();
}

// The other process forks before this one opens anything, so that the two
// share no open file and meet only through the locks on the files.
class ProcessLocks : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    Create("Holders", true);
  }
  // The child's own session and table on the same files.
  static TDataTable* ChildTable(const std::string& folder, TDataSession& s) {
    TDataDirectory* d = s.OpenDataDir("Test", folder, false);
    TDataTable* t = nullptr;
    d->OpenTable("Holders", t, false, false, false, false, false, false);
    return t;
  }
};

TEST_F(ProcessLocks, ARecordHeldByAnotherProcessFailsThenSucceedsWhenReleased) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    TDataTable* t = ChildTable(path, s);
    t->LockRecord(7);
    t->ReadUnlock();
    self.Signal();  // holding record 7
    if (!self.Wait()) return 2;
    t->UnlockRecord(7);
    self.Signal();  // released
    return self.Wait() ? 0 : 3;
  });
  ASSERT_TRUE(child.Wait());
  TDataTable* a = Open(dir, "Holders");
  // The lock byte sits where the data file puts it.
  EXPECT_FALSE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(7)));
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(8)));
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { a->LockRecord(7); }));
  child.Signal();
  ASSERT_TRUE(child.Wait());
  EXPECT_NO_THROW(a->LockRecord(7));
  a->ReadUnlock();
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

TEST_F(ProcessLocks, ARecordReleasedInTimeByAnotherProcess) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    TDataTable* t = ChildTable(path, s);
    t->LockRecord(9);
    t->ReadUnlock();
    self.Signal();
    std::this_thread::sleep_for(milliseconds(50));
    t->UnlockRecord(9);
    return self.Wait() ? 0 : 2;
  });
  ASSERT_TRUE(child.Wait());
  session->SetLockRetryCount(200);
  TDataTable* a = Open(dir, "Holders");
  EXPECT_NO_THROW(a->LockRecord(9));
  EXPECT_TRUE(a->IsRecordLocked(9));
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

TEST_F(ProcessLocks, TheWriteLockIsVisibleToAnotherProcess) {
  const std::string path = folder.path().string();
  const std::string data = File("Holders.DAT"), index = File("Holders.IDX"), blobs = File("Holders.BLB");
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait()) return 2;  // the parent holds the write lock
    const bool mutexHeld = !ByteFree(data, DataFileLocks::WriteMutex);
    const bool rangeHeld = !ByteFree(index, IndexFileLocks::WriteRangeFirst) &&
                           !ByteFree(index, IndexFileLocks::ReadByteBase - 1) &&
                           !ByteFree(blobs, BlobFileLocks::WriteRangeFirst) &&
                           !ByteFree(blobs, BlobFileLocks::ReadByte(1)) &&
                           ByteFree(blobs, BlobFileLocks::WriteRangeFirst - 1);
    const bool recordsFree = ByteFree(data, DataFileLocks::RecordLock(1));
    TDataSession s(false);
    TDataTable* t = ChildTable(path, s);
    const bool writeRefused = ErrorCodeOf([&] { t->WriteLock(); }) == ZEFTAR_LOCKTIMEOUT;
    const bool readRefused = ErrorCodeOf([&] { t->ReadLock(); }) == ZEFTAR_LOCKTIMEOUT;
    self.Signal();
    if (!self.Wait()) return 3;  // released
    const bool writeTaken = ErrorCodeOf([&] { t->WriteLock(); }) == 0;
    t->WriteUnlock();
    return mutexHeld && rangeHeld && recordsFree && writeRefused && readRefused && writeTaken ? 0 : 1;
  });
  TDataTable* a = Open(dir, "Holders");
  a->WriteLock();
  child.Signal();
  ASSERT_TRUE(child.Wait());
  a->WriteUnlock();
  EXPECT_TRUE(ByteFree(data, DataFileLocks::WriteMutex));
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

TEST_F(TableLocks, ATransactionHoldsTheMutexAcrossWrites) {
  dir->StartTxn(false);
  EXPECT_FALSE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  EXPECT_FALSE(a->WriteLock());  // takes only the ranges
  a->WriteUnlock();
  EXPECT_FALSE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { b->WriteLock(); }));
  dir->CommitTxn(true, false, false);
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  EXPECT_NO_THROW(b->WriteLock());
}

}  // namespace

namespace {

TEST_F(TableLocks, AFreedSessionLeavesNoLockBehind) {
  TDataTable* again = Open(dir, "Holders");  // a second use of a
  ASSERT_EQ(a, again);
  a->LockRecord(4);
  dir->StartTxn(false);
  ASSERT_FALSE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  sessions.front().reset();  // with its directory, its table and two uses
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(4)));
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  EXPECT_NO_THROW(b->LockRecord(4));
  b->ReadUnlock();
  EXPECT_NO_THROW(b->WriteLock());
}

}  // namespace

namespace {

TEST_F(TableLocks, ATableThatCannotJoinTheTransactionIsNotOpened) {
  Create("People");
  TDataTable* other = Open(OtherUser(), "People");
  other->WriteLock();  // holds the mutex the transaction would need
  dir->StartTxn(false);
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { dir->OpenTable("People", t, false, false, false, false, false, false); }));
  EXPECT_EQ(nullptr, dir->FindTable("People", false));
  other->WriteUnlock();
  EXPECT_NO_THROW(Open(dir, "People"));
  dir->CommitTxn(true, false, false);
}

}  // namespace

namespace {

TEST_F(TableLocks, StrictChangeDetectionLeavesTheReadLockToTheCursor) {
  a->Session()->SetStrictChangeDetection(true);
  EXPECT_FALSE(a->LockRecord(1));
  EXPECT_FALSE(a->ReadLocked());
  a->UnlockRecord(1);
}

TEST_F(TableLocks, TheStatementReadLockStandsApart) {
  EXPECT_FALSE(a->LockForQuery());
  EXPECT_TRUE(a->QueryLocked());
  // While it is held, the object's read lock takes nothing more.
  EXPECT_FALSE(a->ReadLock());
  EXPECT_FALSE(a->ReadLocked());
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { b->WriteLock(); }));
  a->UnlockForQuery();
  EXPECT_FALSE(a->QueryLocked());
  EXPECT_NO_THROW(b->WriteLock());
  b->WriteUnlock();
}

TEST_F(TableLocks, AFailedCommitStillReleasesTheTransactionsLocks) {
  dir->StartTxn(false);
  a->LockRecord(2);
  a->ReadUnlock();
  a->UnlockRecord(2);
  b->ReadLock();  // the commit's write lock cannot be had
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { dir->CommitTxn(true, false, false); }));
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(a->TransactionLocked());
  EXPECT_FALSE(a->WriteLocked());
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::WriteMutex));
  EXPECT_TRUE(ByteFree(DataFile(), DataFileLocks::RecordLock(2)));
  b->ReadUnlock();
}

}  // namespace

// A transaction that has taken many record locks one by one trades them
// for one lock over every record's byte: another user finds each record of
// the table locked, as it would a record the transaction changed, and reads
// on; the transaction's end releases them as it would the single locks.
namespace {

class RecordLockSpans : public TableLocks {
 protected:
  void SetUp() override {
    TableLocks::SetUp();
    session->SetLockEscalationCount(4);
    b->Session()->SetLockRetryCount(0);
  }
  // Locks the records and releases them, as an edit in a transaction does
  // (the release waits for the transaction's end).
  void Edit(std::initializer_list<uint32_t> records) {
    for (uint32_t n : records) {
      a->LockRecord(n);
      a->ReadUnlock();
      a->UnlockRecord(n);
    }
  }
  bool RecordFree(uint32_t n) const { return ByteFree(DataFile(), DataFileLocks::RecordLock(n)); }
};

TEST_F(RecordLockSpans, ATransactionsRecordLocksBecomeOneAndAllComeOffAtItsEnd) {
  enum class End { Commit, IntervalCommit, Rollback };
  for (End end : {End::Commit, End::IntervalCommit, End::Rollback}) {
    SCOPED_TRACE(int(end));
    dir->StartTxn(false);
    Edit({2, 4, 6, 8});
    EXPECT_EQ(0u, a->RecordLockSpan());
    EXPECT_TRUE(RecordFree(9));
    // An edit lock that outlives the transaction.
    a->LockRecord(3);
    a->ReadUnlock();
    EXPECT_GE(a->RecordLockSpan(), 10u);
    // Every record of the table is held by the one lock: a record the
    // transaction never touched too.
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_FALSE(RecordFree(n)) << n;
    EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { b->LockRecord(9); }));
    EXPECT_FALSE(b->IsRecordLocked(9));
    // Readers are not kept out.
    EXPECT_NO_THROW(b->ReadLock());
    b->ReadUnlock();
    // Records locked inside the span take no lock of their own; the bitmap
    // still says which this object locked.
    Edit({9});
    EXPECT_TRUE(a->IsRecordLocked(9));
    EXPECT_FALSE(a->IsRecordLocked(10));
    // The span and the mutex: nothing else is held on the data file.
    EXPECT_EQ(2u, Data(a).HeldLocks().size());
    if (end == End::Rollback) dir->RollbackTxn(false);
    else dir->CommitTxn(end == End::Commit, false, false);
    EXPECT_EQ(0u, a->RecordLockSpan());
    for (uint32_t n = 1; n <= 11; ++n) {
      EXPECT_EQ(n == 3, a->IsRecordLocked(n)) << n;
      EXPECT_EQ(n != 3, RecordFree(n)) << n;
    }
    EXPECT_NO_THROW(b->LockRecord(9));
    b->ReadUnlock();
    b->UnlockRecord(9);
    if (end == End::IntervalCommit) {
      // Still the same large transaction: its next record lock takes the
      // span again.
      Edit({1});
      EXPECT_GE(a->RecordLockSpan(), 10u);
      EXPECT_FALSE(RecordFree(9));
      dir->CommitTxn(true, false, false);
      EXPECT_TRUE(RecordFree(9));
      // A new transaction counts afresh.
      dir->StartTxn(false);
      Edit({1, 2});
      EXPECT_EQ(0u, a->RecordLockSpan());
      dir->CommitTxn(true, false, false);
    }
    a->UnlockRecord(3);
    EXPECT_TRUE(RecordFree(3));
  }
}

TEST_F(RecordLockSpans, ARecordAnotherUserHoldsKeepsTheLocksApartUntilItIsReleased) {
  b->LockRecord(7);
  b->ReadUnlock();
  dir->StartTxn(false);
  Edit({1, 2, 3, 4, 5});
  EXPECT_EQ(0u, a->RecordLockSpan());
  EXPECT_TRUE(RecordFree(6));
  b->UnlockRecord(7);
  // Tried again once as many more were taken one by one.
  Edit({6, 8, 9});
  EXPECT_EQ(0u, a->RecordLockSpan());
  Edit({10});
  EXPECT_GE(a->RecordLockSpan(), 10u);
  EXPECT_FALSE(RecordFree(7));
  dir->CommitTxn(true, false, false);
  for (uint32_t n = 1; n <= 10; ++n) EXPECT_TRUE(RecordFree(n)) << n;
}

TEST_F(RecordLockSpans, AppendsWidenTheSpan) {
  dir->StartTxn(false);
  Edit({1, 2, 3, 4, 5});
  const uint32_t span = a->RecordLockSpan();
  ASSERT_GE(span, 10u);
  Edit({span + 1});
  EXPECT_GT(a->RecordLockSpan(), span + 1);
  EXPECT_FALSE(RecordFree(span + 1));
  EXPECT_EQ(2u, Data(a).HeldLocks().size());
  dir->CommitTxn(true, false, false);
  EXPECT_TRUE(RecordFree(span + 1));
  EXPECT_TRUE(RecordFree(1));
}

// A write inside a transaction that holds its record's lock byte already
// marks the record as the lock and unlock calls would leave it, without
// them; in every other case it marks nothing and the calls are made. The
// marks and the lock bytes as another program sees them, during the
// transaction and after it, are compared with the calls'.
TEST_F(RecordLockSpans, AWriteMarkedInItsTransactionLeavesWhatTheCallsLeave) {
  struct TCase {
    const char* name;
    bool txn;
    std::vector<uint32_t> before;  // records edited first in the transaction
    bool editing;                  // the record is a cursor's edit
    uint32_t record;
    bool marked;
  };
  const TCase cases[] = {
      {"outside a transaction", false, {}, false, 3, false},
      {"no span, the record not locked before", true, {1, 2}, false, 3, false},
      {"no span, the record locked before", true, {1, 3}, false, 3, true},
      {"in the span", true, {1, 2, 3, 4, 5}, false, 9, true},
      {"in the span, locked before", true, {1, 2, 3, 4, 5}, false, 4, true},
      {"in the span, a cursor's edit", true, {1, 2, 3, 4, 5}, true, 9, false},
      {"past the span", true, {1, 2, 3, 4, 5}, false, 100000, false},
  };
  auto state = [&] {
    std::string marks;
    for (uint32_t n = 1; n <= 12; ++n) {
      marks += a->IsRecordLocked(n) ? 'l' : '-';
      marks += RecordFree(n) ? '-' : 'L';
      marks += a->IsRecordEditLocked(n) ? 'e' : '-';
      marks += ' ';
    }
    return marks;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string during[2], after[2];
    for (int side = 0; side < 2; ++side) {
      if (c.txn) dir->StartTxn(false);
      for (uint32_t n : c.before) Edit({n});
      if (c.editing) {
        a->LockRecord(c.record);
        a->ReadUnlock();
        a->SetRecordEditLocked(c.record);
      }
      const std::string was = state();
      const bool marked = side == 0 && a->MarkRecordWrittenInTransaction(c.record);
      if (side == 0) {
        EXPECT_EQ(c.marked, marked);
        if (!marked) {
          EXPECT_EQ(was, state());
        }
      }
      // The calls, where nothing was marked; a cursor's own edit keeps its
      // lock and takes none.
      if (!marked && !c.editing && c.record <= 12) Edit({c.record});
      during[side] = state();
      if (c.txn) dir->CommitTxn(true, false, false);
      after[side] = state();
      if (c.editing) {
        a->ClearRecordEditLocked(c.record);
        a->UnlockRecord(c.record);
      }
    }
    EXPECT_EQ(during[0], during[1]);
    EXPECT_EQ(after[0], after[1]);
  }
  for (uint32_t n = 1; n <= 12; ++n) EXPECT_TRUE(RecordFree(n)) << n;
}

// A statement about to lock more records than the escalation count holds
// the span from the transaction's first record lock, and from the first
// after each intermediate commit; fewer records, spans turned off or
// another user's record lock in the way leave the locks one by one. The
// hold ends with its release: the next transaction counts again.
TEST_F(RecordLockSpans, AStatementOfManyRecordsTakesTheSpanAtItsFirstLock) {
  struct TCase {
    uint32_t escalation;
    uint32_t records;  // the statement's records
    uint32_t theirs;   // a record the other user keeps locked (0: none)
    bool held;         // the hold applies
    bool spans;        // the first record lock takes the span
  };
  const TCase cases[] = {
      {4, 10, 0, true, true}, {4, 5, 0, true, true},   {4, 4, 0, false, false},
      {0, 100, 0, false, false}, {4, 10, 7, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.escalation) + " " + std::to_string(c.records) + " " + std::to_string(c.theirs));
    session->SetLockEscalationCount(c.escalation);
    if (c.theirs) {
      b->LockRecord(c.theirs);
      b->ReadUnlock();
    }
    dir->StartTxn(false);
    EXPECT_EQ(c.held, a->HoldRecordSpanFirst(c.records));
    Edit({2});
    EXPECT_EQ(c.spans, a->RecordLockSpan() != 0);
    EXPECT_EQ(!c.spans, RecordFree(9));
    // The intermediate commit releases everything; the interval's first
    // lock takes the span again.
    dir->CommitTxn(false, false, false);
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(n != c.theirs, RecordFree(n)) << n;
    Edit({5});
    EXPECT_EQ(c.spans, a->RecordLockSpan() != 0);
    EXPECT_FALSE(RecordFree(5));
    if (c.held) a->ReleaseRecordSpanFirst();
    dir->CommitTxn(true, false, false);
    // Without the hold, one lock a record again.
    dir->StartTxn(false);
    Edit({2});
    EXPECT_EQ(0u, a->RecordLockSpan());
    EXPECT_TRUE(RecordFree(9));
    dir->CommitTxn(true, false, false);
    if (c.theirs) b->UnlockRecord(c.theirs);
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_TRUE(RecordFree(n)) << n;
  }
}

TEST_F(RecordLockSpans, NoSpanWhenTurnedOff) {
  session->SetLockEscalationCount(0);
  dir->StartTxn(false);
  Edit({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(0u, a->RecordLockSpan());
  EXPECT_TRUE(RecordFree(9));
  dir->CommitTxn(true, false, false);
}

// Another process during a transaction that took the span: its record
// locks are refused, its reads go on, its write lock waits for the
// transaction as during any transaction; afterwards everything is free.
TEST_F(ProcessLocks, AnotherProcessDuringARecordLockSpan) {
  const std::string path = folder.path().string();
  const std::string data = File("Holders.DAT");
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait()) return 2;  // the parent's transaction holds the span
    TDataSession s(false);
    s.SetLockRetryCount(0);
    TDataTable* t = ChildTable(path, s);
    const bool recordRefused = ErrorCodeOf([&] { t->LockRecord(40); }) == ZEFTAR_RECLOCKFAILED;
    const bool readTaken = ErrorCodeOf([&] { t->ReadLock(); }) == 0;
    t->ReadUnlock();
    const bool mutexHeld = !ByteFree(data, DataFileLocks::WriteMutex);
    self.Signal();
    if (!self.Wait()) return 3;  // committed
    const bool recordTaken = ErrorCodeOf([&] { t->LockRecord(40); }) == 0;
    t->ReadUnlock();
    t->UnlockRecord(40);
    return recordRefused && readTaken && mutexHeld && recordTaken ? 0 : 1;
  });
  session->SetLockEscalationCount(16);
  TDataTable* a = Open(dir, "Holders");
  a->WriteLock();
  for (int i = 1; i <= 50; ++i) AppendRecord(Data(a), i);
  a->FlushBuffers(false, false, false, false, false);
  a->WriteUnlock();
  dir->StartTxn(false);
  for (uint32_t n = 1; n <= 20; ++n) {
    a->LockRecord(n);
    a->UnlockRecord(n);
  }
  ASSERT_GE(a->RecordLockSpan(), 50u);
  child.Signal();
  ASSERT_TRUE(child.Wait());
  dir->CommitTxn(true, false, false);
  child.Signal();
  EXPECT_EQ(0, child.Join());
  EXPECT_TRUE(ByteFree(data, DataFileLocks::RecordLock(40)));
}

}  // namespace
