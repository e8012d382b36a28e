// The cursor's read and write brackets, its record lock and its buffer
// flushes, against other cursors, other sessions and another process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFileFormat.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

using Brackets = TCursorFixture;

uintmax_t FileSize(const std::string& name) { return std::filesystem::file_size(name); }

TEST_F(Brackets, AnExclusiveCursorTakesNoLocks) {
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  TDataTable* table = cursor->DataTable();
  EXPECT_FALSE(cursor->BeginRead());
  EXPECT_FALSE(table->ReadLocked());
  cursor->BeginWrite();
  EXPECT_FALSE(table->WriteLocked());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
  cursor->EndWrite();
  cursor->LockForQuery();
  EXPECT_FALSE(table->QueryLocked());
  cursor->LockRecord(5);
  EXPECT_EQ(0u, cursor->LockedRecordNumber());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(5)));
  EXPECT_NO_THROW(cursor->WriteUnlockRecord(5, false));
  EXPECT_FALSE(cursor->TableChanged());
}

TEST_F(Brackets, AnExclusiveCursorFlushesOnlyWhenForced) {
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  const uintmax_t before = FileSize(File("Holders.DAT"));
  // AppendRow flushes without force: the records stay in the cache.
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 2, "Bob");
  EXPECT_EQ(before, FileSize(File("Holders.DAT")));
  TDataFile& data = cursor->DataTable()->DataFile().File();
  EXPECT_TRUE(data.HeaderModified());
  cursor->FlushBuffers(true, false, true, true, false);
  EXPECT_EQ(before + 2 * 36, FileSize(File("Holders.DAT")));
  EXPECT_FALSE(data.HeaderModified());
  EXPECT_FALSE(cursor->TableChanged());
}

TEST_F(Brackets, ASharedCursorWritesItsChangesAndDoesNotTakeThemForAnothers) {
  const uintmax_t before = FileSize(File("Holders.DAT"));
  const uint32_t counter = cursor->DataTable()->GetDataChangeCount();
  AppendRow(*cursor, 1, "Ann");
  EXPECT_EQ(before + 36, FileSize(File("Holders.DAT")));
  EXPECT_NE(counter, cursor->DataTable()->GetDataChangeCount());
  EXPECT_FALSE(cursor->TableChanged());
  EXPECT_FALSE(cursor->DataTable()->WriteLocked());
}

// A statement's held delete or change inside its transaction moves the
// table's change counters as the write bracket's flush does, and takes them
// as the cursor's own: its next step sees no change by others, while
// another cursor of the table does. Each case is run the long way too
// (DeleteRecord and ModifyRecord with the short cuts off), whose counters
// the held way must leave alike.
TEST_F(Brackets, AHeldWriteInATransactionCountsAsTheCursorsOwnChange) {
  struct TCase {
    const char* name;
    bool withMemo;
    bool change;  // else a delete
  };
  const TCase cases[] = {
      {"delete", false, false},
      {"delete in a table with a BLOB file", true, false},
      {"change of a column no index holds", false, true},
  };
  struct TCounters {
    uint32_t data = 0, index = 0, blob = 0;
    bool operator==(const TCounters&) const = default;
  };
  const auto countersOf = [](const TDataTable& t) {
    return TCounters{t.GetDataChangeCount(), t.GetIndexChangeCount(), t.GetBlobChangeCount()};
  };
  // The short cuts come back on however the test ends.
  struct TShortCutsBack {
    ~TShortCutsBack() { TDataCursor::UseWriteShortCuts(true); }
  } shortCutsBack;
  int table = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TCounters moved[2];
    for (const bool shortCuts : {false, true}) {
      SCOPED_TRACE(shortCuts ? "held way" : "long way");
      const std::string name = "Held" + std::to_string(++table);
      TTableDefinition d = HoldersDefinition(test.withMemo);
      std::vector<TFieldDescriptor> fields = d.Fields;
      fields.push_back(MakeField("Score", DataType::Integer));
      d.Fields = Layout(fields);
      TDataTable* created = nullptr;
      ASSERT_EQ(0, dir->CreateTable(name, d, false, false, created));
      ASSERT_EQ(0, dir->CloseTable(created, false, false, false));
      auto writer = NewCursor(dir, name);
      auto other = NewCursor(dir, name);
      for (int32_t id = 1; id <= 3; ++id) AppendRow(*writer, id, "Row" + std::to_string(id));
      const uint16_t score = uint16_t(d.Fields.size());
      std::vector<uint8_t> b(writer->RecordBufferSize());
      // A change of no key first: the data file's counter then stands apart
      // from the index file's, so that one taken for the other shows.
      writer->SetToBegin();
      ASSERT_EQ(ZEFTAR_NONE, writer->GetNextRecord(b.data()));
      const int32_t first = 5;
      writer->PutField(score, b.data(), &first);
      writer->ModifyRecord(b.data(), true, false);
      ASSERT_NE(writer->DataTable()->GetDataChangeCount(), writer->DataTable()->GetIndexChangeCount());
      other->SaveChangeCounts();
      TDataCursor::UseWriteShortCuts(shortCuts);
      dir->StartTxn(false);
      writer->HoldWriteLock();
      writer->HoldKeyByteRanges();
      writer->SetToBegin();
      ASSERT_EQ(ZEFTAR_NONE, writer->GetNextRecord(b.data()));
      ASSERT_EQ(ZEFTAR_NONE, writer->GetNextRecord(b.data()));
      const TCounters before = countersOf(*writer->DataTable());
      if (test.change) {
        const int32_t value = 77;
        writer->PutField(score, b.data(), &value);
        if (!shortCuts || !writer->ModifyHeldRecord(b.data())) {
          EXPECT_FALSE(shortCuts) << "the held change was refused";
          writer->ModifyRecord(b.data(), true, false);
        }
      } else if (!shortCuts || !writer->DeleteHeldRecord()) {
        EXPECT_FALSE(shortCuts) << "the held delete was refused";
        writer->DeleteRecord(b.data(), false);
      }
      const TCounters after = countersOf(*writer->DataTable());
      moved[shortCuts] = {after.data - before.data, after.index - before.index, after.blob - before.blob};
      EXPECT_FALSE(writer->LocalTableChanged());
      EXPECT_EQ(after, (TCounters{writer->DataChangeCount(), writer->IndexChangeCount(), writer->BlobChangeCount()}));
      EXPECT_TRUE(other->LocalTableChanged());
      // The write's bracket ends as the long way's does: a change another
      // cursor of the table makes next is one the writer's read view then
      // brings it up to date with.
      std::vector<uint8_t> o(other->RecordBufferSize());
      other->SetToBegin();
      ASSERT_EQ(ZEFTAR_NONE, other->GetNextRecord(o.data()));
      const int32_t others = 9;
      other->PutField(score, o.data(), &others);
      other->ModifyRecord(o.data(), true, false);
      EXPECT_TRUE(writer->BeginRead());
      writer->EndRead();
      writer->ReleaseKeyByteRanges();
      writer->ReleaseWriteHold();
      dir->CommitTxn(true, false, false);
      TDataCursor::UseWriteShortCuts(true);
      auto reader = NewCursor(dir, name);
      EXPECT_EQ(test.change ? (std::vector<int32_t>{1, 2, 3}) : (std::vector<int32_t>{1, 3}), IdsFromFirst(*reader));
    }
    EXPECT_EQ(moved[false], moved[true]);
    EXPECT_NE(0u, moved[true].data);
  }
}

TEST_F(Brackets, TheReadBracketHoldsTheReadLockUntilEndRead) {
  TDataTable* table = cursor->DataTable();
  EXPECT_FALSE(cursor->BeginRead());
  EXPECT_TRUE(table->ReadLocked());
  // A writer of another session waits for the reader, then gives up.
  auto other = NewCursor(OtherUser(), "Holders");
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { other->BeginWrite(); }));
  EXPECT_FALSE(other->DataTable()->WriteLocked());
  // Two readers share the table.
  EXPECT_NO_THROW(other->BeginRead());
  other->EndRead();
  cursor->EndRead();
  EXPECT_FALSE(table->ReadLocked());
  EXPECT_NO_THROW(other->BeginWrite());
  other->EndWrite();
}

TEST_F(Brackets, AReaderWaitsForAWriterOfAnotherSessionThenGivesUp) {
  auto other = NewCursor(OtherUser(), "Holders");
  other->BeginWrite();
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { cursor->BeginRead(); }));
  EXPECT_FALSE(cursor->DataTable()->ReadLocked());
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { cursor->LockForQuery(); }));
  EXPECT_FALSE(cursor->DataTable()->QueryLocked());
  other->EndWrite();
  EXPECT_FALSE(cursor->BeginRead());
  cursor->EndRead();
}

TEST_F(Brackets, StrictChangeDetectionTakesTheReadLockBeforeEveryRead) {
  TDataTable* table = cursor->DataTable();
  cursor->CheckForChanges();
  EXPECT_FALSE(table->ReadLocked());
  session->SetStrictChangeDetection(true);
  cursor->CheckForChanges();
  EXPECT_TRUE(table->ReadLocked());
  cursor->EndRead();
  EXPECT_FALSE(table->ReadLocked());
}

TEST_F(Brackets, AReadBracketAfterAnotherSessionsWriteResynchronises) {
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 3, "Cid");
  auto other = NewCursor(OtherUser(), "Holders");
  other->Navigator()->GotoFirstEntry();
  other->Navigator()->NextIndexEntry();
  ASSERT_EQ(3, CurrentId(*other));
  AppendRow(*cursor, 2, "Bob");
  other->DataDirectory()->DataSession()->SetStrictChangeDetection(true);
  other->CheckForChanges();
  other->EndRead();
  // Still on its record, with the new one before it.
  EXPECT_EQ(3, CurrentId(*other));
  EXPECT_EQ(3, other->Navigator()->GetRecordPosition());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), IdsFromFirst(*other));
}

TEST_F(Brackets, AResynchronisationAfterTheRecordWasDeletedLandsOnTheNextOne) {
  AppendRow(*cursor, 1, "Ann");
  const uint32_t bob = AppendRow(*cursor, 2, "Bob");
  AppendRow(*cursor, 3, "Cid");
  auto other = NewCursor(OtherUser(), "Holders");
  other->Navigator()->GotoFirstEntry();
  other->Navigator()->NextIndexEntry();
  ASSERT_EQ(2, CurrentId(*other));
  DeleteRow(*cursor, bob);
  other->DataDirectory()->DataSession()->SetStrictChangeDetection(true);
  other->CheckForChanges();
  other->EndRead();
  EXPECT_EQ(3, CurrentId(*other));
  EXPECT_FALSE(other->Navigator()->Bof());
  EXPECT_FALSE(other->Navigator()->Eof());
  EXPECT_EQ(2, other->Navigator()->GetRecordCount());
  EXPECT_EQ((std::vector<int32_t>{1, 3}), IdsFromFirst(*other));
}

TEST_F(Brackets, TheStatementLockKeepsWritersOutForTheWholeStatement) {
  TDataTable* table = cursor->DataTable();
  cursor->LockForQuery();
  EXPECT_TRUE(table->QueryLocked());
  // The per-operation bracket takes nothing more meanwhile.
  cursor->BeginRead();
  EXPECT_FALSE(table->ReadLocked());
  cursor->EndRead();
  auto other = NewCursor(OtherUser(), "Holders");
  EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { other->BeginWrite(); }));
  cursor->UnlockForQuery();
  EXPECT_FALSE(table->QueryLocked());
  EXPECT_NO_THROW(other->BeginWrite());
  other->EndWrite();
}

// A statement's held write lock outlives its write brackets, but a bracket's
// end after the hold's while lets it go, so that other programs' readers get
// their turn. The loop's bound lies far beyond that while: only a hold that
// never ends (a clock that does not move) runs out of it.
TEST_F(Brackets, AHeldWriteLockIsLetGoByABracketsEndInTheEnd) {
  TDataTable* table = cursor->DataTable();
  cursor->HoldWriteLock();
  bool letGo = false;
  for (int i = 0; i < 1000 && !letGo; ++i) {
    cursor->BeginWrite();
    cursor->EndWrite();
    letGo = !table->WriteLocked();
    if (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(letGo);
  cursor->ReleaseWriteHold();
  EXPECT_FALSE(table->WriteLocked());
}

TEST_F(Brackets, TwoCursorsOfOneTableCannotLockTheSameRecord) {
  AppendRow(*cursor, 1, "Ann");
  auto second = NewCursor(dir, "Holders");
  cursor->LockRecord(1);
  EXPECT_EQ(1u, cursor->LockedRecordNumber());
  EXPECT_FALSE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { second->LockRecord(1); }));
  EXPECT_EQ(0u, second->LockedRecordNumber());
  // Nor the same cursor twice.
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { cursor->LockRecord(1); }));
  cursor->WriteUnlockRecord(1, false);
  EXPECT_EQ(0u, cursor->LockedRecordNumber());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  second->LockRecord(1);
  EXPECT_EQ(1u, second->LockedRecordNumber());
  second->WriteUnlockRecord(1, false);
  cursor->EndRead();
}

TEST_F(Brackets, ACursorCannotReleaseTheRecordAnotherCursorEdits) {
  AppendRow(*cursor, 1, "Ann");
  auto second = NewCursor(dir, "Holders");
  cursor->LockRecord(1);
  EXPECT_EQ(ZEFTAR_UNLOCKFAILED, ErrorCodeOf([&] { second->WriteUnlockRecord(1, false); }));
  EXPECT_TRUE(cursor->DataTable()->IsRecordEditLocked(1));
  EXPECT_FALSE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  cursor->WriteUnlockRecord(1, false);
  cursor->EndRead();
}

TEST_F(Brackets, UnlockingARecordThatIsNotLockedFails) {
  EXPECT_EQ(ZEFTAR_UNLOCKFAILED, ErrorCodeOf([&] { cursor->WriteUnlockRecord(4, false); }));
  // 0 is the record object's, and there is none.
  EXPECT_EQ(ZEFTAR_UNLOCKFAILED, ErrorCodeOf([&] { cursor->WriteUnlockRecord(0, false); }));
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { cursor->LockRecord(0); }));
}

TEST_F(Brackets, ARecordLockedByAnotherSessionFailsAfterTheRetries) {
  AppendRow(*cursor, 1, "Ann");
  auto other = NewCursor(OtherUser(), "Holders");
  other->LockRecord(1);
  other->EndRead();
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { cursor->LockRecord(1); }));
  EXPECT_EQ(0u, cursor->LockedRecordNumber());
  EXPECT_FALSE(cursor->DataTable()->IsRecordEditLocked(1));
  other->WriteUnlockRecord(1, false);
  cursor->LockRecord(1);
  EXPECT_EQ(1u, cursor->LockedRecordNumber());
  cursor->WriteUnlockRecord(1, false);
  cursor->EndRead();
}

TEST_F(Brackets, InsideATransactionNothingIsWrittenAndUnlocksWaitForTheEnd) {
  AppendRow(*cursor, 1, "Ann");
  const uintmax_t before = FileSize(File("Holders.DAT"));
  dir->StartTxn(false);
  EXPECT_TRUE(cursor->InTransaction());
  AppendRow(*cursor, 2, "Bob");
  EXPECT_EQ(before, FileSize(File("Holders.DAT")));
  cursor->LockRecord(1);
  cursor->WriteUnlockRecord(1, false);
  EXPECT_EQ(0u, cursor->LockedRecordNumber());
  EXPECT_FALSE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  dir->CommitTxn(true, false, false);
  EXPECT_FALSE(cursor->InTransaction());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  EXPECT_EQ(before + 36, FileSize(File("Holders.DAT")));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*cursor));
}

// A transaction's writes stay in the caches until the commit, and its write
// mutex keeps every other writer out: a reader of another session holding
// its read lock does not stop them, and reads only what was committed.
TEST_F(Brackets, InsideATransactionWritesPassAReaderWhoSeesThemOnlyAfterTheCommit) {
  struct TCase {
    const char* name;
    std::function<void(TDataCursor&)> write;
    std::vector<int32_t> committed;
  };
  const std::vector<TCase> cases = {
      {"append", [](TDataCursor& c) { AppendRow(c, 3, "Cid"); }, {1, 2, 3}},
      {"delete", [](TDataCursor& c) { DeleteRow(c, 1); }, {2}},
      {"append and delete", [](TDataCursor& c) {
         AppendRow(c, 4, "Dee");
         DeleteRow(c, 2);
       },
       {1, 4}},
  };
  int table = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = "Holders" + std::to_string(++table);
    CreateHolders(name);
    auto writer = NewCursor(dir, name);
    AppendRow(*writer, 1, "Ann");
    AppendRow(*writer, 2, "Bob");
    auto reader = NewCursor(OtherUser(), name);
    dir->StartTxn(false);
    ASSERT_FALSE(reader->BeginRead());
    ASSERT_TRUE(reader->DataTable()->ReadLocked());
    EXPECT_NO_THROW(test.write(*writer));
    EXPECT_FALSE(writer->DataTable()->WriteLocked());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*reader));
    dir->CommitTxn(true, false, false);
    // The reader's next lock finds the commit.
    EXPECT_TRUE(reader->BeginRead());
    EXPECT_EQ(test.committed, IdsFromFirst(*reader));
    EXPECT_EQ(test.committed, IdsFromFirst(*writer));
  }
}

TEST_F(Brackets, DiscardingBuffersDropsUnwrittenRows) {
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  AppendRow(*cursor, 1, "Ann");
  cursor->FlushBuffers(true, true, true, true, false);
  AppendRow(*cursor, 2, "Bob");
  cursor->DiscardBuffers(true, true);
  EXPECT_EQ((std::vector<int32_t>{1}), IdsFromFirst(*cursor));
  EXPECT_EQ(1u, cursor->GetPhysicalRecordCount());
}

// Another process on the same files: it forks before this one opens
// anything, so that the two meet only through the locks and the change
// counters in the files.
using ProcessBrackets = TCursorTableFixture;

TEST_F(ProcessBrackets, ARowAppendedByAnotherProcessShowsWhereItsKeySorts) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    self.Signal();  // open: the parent's short lock waits need no luck
    if (!self.Wait()) return 2;  // the parent has its rows
    AppendRow(*c, 2, "Bob");
    self.Signal();
    return self.Wait() ? 0 : 3;
  });
  ASSERT_TRUE(child.Wait());
  AppendRow(*NewCursor(dir, "Holders"), 1, "Ann");
  auto c = NewCursor(dir, "Holders");
  AppendRow(*c, 3, "Cid");
  c->Navigator()->GotoLastEntry();
  c->EndRead();
  ASSERT_EQ(3, CurrentId(*c));
  child.Signal();
  ASSERT_TRUE(child.Wait());
  // Without strict change detection nothing is looked at until a lock is
  // taken; this write bracket takes one and finds the other process's row.
  AppendRow(*c, 4, "Dan");
  EXPECT_EQ(3, CurrentId(*c));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), IdsFromFirst(*c));
  EXPECT_EQ(4, c->Navigator()->GetRecordCount());
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

// A walk in record order takes each record where the data file holds it,
// outside a read view; a record the file holds nowhere is read after all,
// under the table's read lock. When that read fails (the file is shorter
// than its header says, as after a cut behind the engine's back) the lock
// goes as the view's end would let it go, whichever way the walk steps:
// left behind, it would keep every writer out.
TEST_F(ProcessBrackets, AWalkWhoseReadFailsLetsGoOfTheReadLock) {
  constexpr int32_t kRows = 1500;
  constexpr uint32_t kKept = 700;  // slots left in the file
  const std::string path = folder.path().string();
  {
    // Written by another process: nothing this one wrote serves the reads.
    TForkedChild child([&](TForkedChild&) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      auto c = NewCursor(d, "Holders");
      d->StartTxn(false);
      for (int32_t id = 1; id <= kRows; ++id) AppendRow(*c, id, "N" + std::to_string(id));
      d->CommitTxn(true, false, false);
      return 0;
    });
    ASSERT_EQ(0, child.Join());
  }
  struct TWay {
    const char* name;
    std::function<uint16_t(TDataCursor&, uint8_t*, bool)> step;
  };
  const TWay ways[] = {
      {"the common step", [](TDataCursor& c, uint8_t* b, bool) { return c.GetNextRecord(b); }},
      {"a statement's own step", [](TDataCursor& c, uint8_t* b, bool first) { return c.GetNextOwnRecord(b, !first); }},
  };
  // Open and at their first record before the cut: an open checks the
  // file's length against its header.
  std::vector<std::unique_ptr<TDataCursor>> walkers;
  for (size_t i = 0; i < std::size(ways); ++i) {
    walkers.push_back(NewCursor(dir, "Holders", false, true));
    walkers.back()->SetToBegin();
    walkers.back()->EndRead();
  }
  {
    const std::string data = File("Holders.DAT");
    std::ifstream f(data, std::ios::binary);
    TDataHeader header;
    f.read(reinterpret_cast<char*>(header.Data()), TDataHeader::Size);
    ASSERT_TRUE(f);
    ASSERT_EQ(uint32_t(kRows) + 1, header.NextRecordNumber());
    const uint64_t base = TDataHeader::Size + uint64_t(header.FieldCount()) * DataFileLimits::DescriptorSize;
    f.close();
    std::filesystem::resize_file(data, base + uint64_t(kKept) * header.RecordSize());
  }
  for (size_t i = 0; i < std::size(ways); ++i) {
    const TWay& way = ways[i];
    SCOPED_TRACE(way.name);
    TDataCursor* c = walkers[i].get();
    std::vector<uint8_t> b(c->RecordBufferSize());
    uint32_t steps = 0;
    const uint16_t error = ErrorCodeOf([&] {
      while (way.step(*c, b.data(), steps == 0) == ZEFTAR_NONE) ++steps;
    });
    EXPECT_EQ(ZEFTAR_READERR, error);
    EXPECT_EQ(kKept, steps);
    EXPECT_FALSE(c->DataTable()->ReadLocked());
  }
}

TEST_F(ProcessBrackets, WithStrictChangeDetectionEveryReadLooksFirst) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    self.Signal();
    if (!self.Wait()) return 2;
    AppendRow(*c, 1, "Ann");
    self.Signal();
    return self.Wait() ? 0 : 3;
  });
  ASSERT_TRUE(child.Wait());
  session->SetStrictChangeDetection(true);
  auto c = NewCursor(dir, "Holders");
  AppendRow(*c, 2, "Bob");
  child.Signal();
  ASSERT_TRUE(child.Wait());
  c->CheckForChanges();
  c->EndRead();
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*c));
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

// The Name of the row with this Id, found by the primary index; "" when
// there is none.
std::string NameById(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> key(c.RecordBufferSize()), row(c.RecordBufferSize());
  c.SwitchIndex(IndexNumber::Primary);
  c.ClearRecordBuffer(key.data());
  c.PutField(1, key.data(), &id);
  if (!c.Find(false, key.data(), 1, false, 0, row.data())) return "";
  char name[32] = {};
  bool isNull = true;
  c.GetField(2, row.data(), isNull, name);
  return name;
}

void RenameById(TDataCursor& c, int32_t id, const std::string& name) {
  std::vector<uint8_t> key(c.RecordBufferSize()), row(c.RecordBufferSize());
  c.SwitchIndex(IndexNumber::Primary);
  c.ClearRecordBuffer(key.data());
  c.PutField(1, key.data(), &id);
  if (!c.Find(false, key.data(), 1, false, 0, row.data())) throw std::runtime_error("no row " + std::to_string(id));
  c.PutField(2, row.data(), name.c_str());
  c.ModifyRecord(row.data());
}

// With caches large enough that a row asked for again is marked rather than
// moved (a record cache of a few hundred rows, 64 page buffers per index),
// another process's changes to rows this one keeps asking for are seen at
// once; rows this process changed in a transaction survive any amount of
// reading until the commit, and the other process reads them after it.
TEST_F(ProcessBrackets, LargeCachesSeeAnotherProcesssChangesToRowsAskedForAgain) {
  constexpr int32_t kRows = 1200, kHot = 24, kRounds = 4;
  auto changedName = [](int round, int32_t id, char by) {
    return std::string(1, by) + std::to_string(round) + "-" + std::to_string(id);
  };
  // Changed in each round: the hot rows of even Id and every 37th row.
  auto changedInRound = [&](int32_t id) { return (id <= kHot && id % 2 == 0) || id % 37 == 0; };
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait(60000)) return 2;  // the parent has its rows
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    for (int round = 0; round < kRounds; ++round) {
      for (int32_t id = 1; id <= kRows; ++id)
        if (changedInRound(id)) RenameById(*c, id, changedName(round, id, 'C'));
      self.Signal();
      if (!self.Wait(60000)) return 3;  // the parent committed its own changes
      for (int32_t id = 1; id <= kHot; ++id)
        if (id % 2 == 1 && NameById(*c, id) != changedName(round, id, 'P')) return 10 + round;
      self.Signal();
      if (round + 1 < kRounds && !self.Wait(60000)) return 4;
    }
    return 0;
  });
  session->SetRecordBufferSize(300 * 36);
  session->SetIndexBufferSize(64 * 8192);
  auto c = NewCursor(dir, "Holders");
  std::map<int32_t, std::string> model;
  dir->StartTxn(false);
  for (int32_t id = 1; id <= kRows; ++id) {
    AppendRow(*c, id, "N" + std::to_string(id));
    model[id] = "N" + std::to_string(id);
  }
  dir->CommitTxn(true, false, false);
  std::mt19937 random(20261215);
  // Hot rows twice for every other row: they stay marked in the caches.
  auto readMany = [&](int count, const std::string& where) {
    for (int i = 0; i < count; ++i) {
      const int32_t id = i % 3 ? int32_t(random() % kHot + 1) : int32_t(random() % kRows + 1);
      ASSERT_EQ(model[id], NameById(*c, id)) << "Id " << id << " " << where;
    }
  };
  readMany(2000, "before the other process changed anything");
  child.Signal();
  for (int round = 0; round < kRounds; ++round) {
    const std::string where = "in round " + std::to_string(round);
    ASSERT_TRUE(child.Wait(60000)) << where << ", exit " << (child.Kill(), child.Join());
    for (int32_t id = 1; id <= kRows; ++id)
      if (changedInRound(id)) model[id] = changedName(round, id, 'C');
    readMany(1500, "after the other process's changes " + where);
    dir->StartTxn(false);
    for (int32_t id = 1; id <= kHot; id += 2) {
      RenameById(*c, id, changedName(round, id, 'P'));
      model[id] = changedName(round, id, 'P');
    }
    readMany(1500, "inside this process's transaction " + where);
    dir->CommitTxn(true, false, false);
    c->EndRead();
    child.Signal();
    ASSERT_TRUE(child.Wait(60000)) << where << ", exit " << (child.Kill(), child.Join());
    if (round + 1 < kRounds) child.Signal();
  }
  EXPECT_EQ(0, child.Join());
}

// The Ids in primary order as record reading delivers them, and the count
// the cursor reports.
std::pair<std::vector<int32_t>, uint32_t> ReadIds(TDataCursor& c) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> b(c.RecordBufferSize());
  c.SetToBegin();
  while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
    int32_t id = 0;
    bool isNull = true;
    c.GetField(1, b.data(), isNull, &id);
    ids.push_back(id);
  }
  const uint32_t count = c.GetRecordCount();
  c.EndRead();
  return {ids, count};
}

// Deletes the rows with these Ids through record editing; inside a
// transaction of the cursor's directory when asked, committed at the end.
void DeleteIds(TDataCursor& c, std::initializer_list<int32_t> ids, bool transaction) {
  if (transaction) c.DataDirectory()->StartTxn(false);
  std::vector<uint8_t> b(c.RecordBufferSize());
  for (int32_t wanted : ids) {
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
      int32_t id = 0;
      bool isNull = true;
      c.GetField(1, b.data(), isNull, &id);
      if (id != wanted) continue;
      c.DeleteRecord(b.data());
      break;
    }
    c.EndRead();
  }
  if (transaction) c.DataDirectory()->CommitTxn(true, false, false);
}

using SessionVisibility = TCursorTableFixture;

TEST_F(SessionVisibility, ANewCursorSeesWhatAnotherSessionCommittedWhileTheTableStayedOpen) {
  const std::pair<std::vector<int32_t>, uint32_t> left{{1, 3, 5}, 3};
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "without a transaction");
    const std::string table = transaction ? "InTxn" : "Plain";
    CreateHolders(table);
    // This session keeps the table open, as a prepared statement does.
    auto held = NewCursor(dir, table);
    for (int32_t id = 1; id <= 5; ++id) AppendRow(*held, id, "N" + std::to_string(id));
    ASSERT_EQ((std::pair<std::vector<int32_t>, uint32_t>{{1, 2, 3, 4, 5}, 5}), ReadIds(*held));
    auto other = NewCursor(OtherUser(), table);
    DeleteIds(*other, {2, 4}, transaction);
    EXPECT_EQ(left, ReadIds(*other));
    auto fresh = NewCursor(dir, table);
    EXPECT_EQ(left, ReadIds(*fresh));
    EXPECT_EQ(left, ReadIds(*held));
  }
}

TEST_F(ProcessBrackets, ANewCursorSeesWhatAnotherProcessCommittedWhileTheTableStayedOpen) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    self.Signal();
    if (!self.Wait()) return 2;  // the parent has its rows
    DeleteIds(*c, {2, 4}, true);
    if (ReadIds(*c).second != 3) return 4;
    self.Signal();
    return self.Wait() ? 0 : 3;
  });
  ASSERT_TRUE(child.Wait());
  auto held = NewCursor(dir, "Holders");
  for (int32_t id = 1; id <= 5; ++id) AppendRow(*held, id, "N" + std::to_string(id));
  ASSERT_EQ(5u, ReadIds(*held).second);
  child.Signal();
  ASSERT_TRUE(child.Wait());
  const std::pair<std::vector<int32_t>, uint32_t> left{{1, 3, 5}, 3};
  auto fresh = NewCursor(dir, "Holders");
  EXPECT_EQ(left, ReadIds(*fresh));
  EXPECT_EQ(left, ReadIds(*held));
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

// Rows a transaction appends take no lock of their own: another process
// neither sees them nor can ask for them before the commit. So many appends
// never turn into one lock over every record, and the records that were
// there stay free for another process to edit meanwhile; once committed,
// the new rows are there and free too.
TEST_F(ProcessBrackets, AppendsInATransactionLeaveEveryRecordFreeToAnotherProcess) {
  const std::string path = folder.path().string();
  constexpr int kBefore = 2, kAppended = 40;
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    s.SetLockRetryCount(0);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    self.Signal();  // open
    if (!self.Wait()) return 2;  // the parent's transaction has appended
    const auto lockAndRelease = [&](uint32_t n) {
      const bool taken = ErrorCodeOf([&] { c->LockRecord(n); }) == 0;
      c->EndRead();
      if (taken) c->WriteUnlockRecord(n, false);
      return taken;
    };
    const bool oldFree = lockAndRelease(1);
    const bool seesCommitted = IdsFromFirst(*c).size() == size_t(kBefore);
    self.Signal();
    if (!self.Wait()) return 3;  // committed
    const bool newFree = lockAndRelease(kBefore + kAppended);
    const bool seesAll = IdsFromFirst(*c).size() == size_t(kBefore + kAppended);
    return oldFree && seesCommitted && newFree && seesAll ? 0 : 1;
  });
  ASSERT_TRUE(child.Wait());
  // Record locks taken one by one would soon become one over the table.
  session->SetLockEscalationCount(4);
  auto c = NewCursor(dir, "Holders");
  std::vector<uint8_t> b(c->RecordBufferSize());
  const auto append = [&](int32_t id) {
    c->InitRecord(b.data());
    c->PutField(1, b.data(), &id);
    c->PutField(2, b.data(), "Row");
    c->AppendRecord(b.data(), false);
  };
  for (int32_t id = 1; id <= kBefore; ++id) append(id);
  dir->StartTxn(false);
  for (int32_t id = kBefore + 1; id <= kBefore + kAppended; ++id) append(id);
  EXPECT_EQ(0u, c->DataTable()->RecordLockSpan());
  child.Signal();
  ASSERT_TRUE(child.Wait());
  dir->CommitTxn(true, false, false);
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

TEST_F(ProcessBrackets, ARecordLockedByAnotherProcess) {
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    AppendRow(*c, 1, "Ann");
    c->LockRecord(1);
    c->EndRead();
    self.Signal();  // holding record 1
    if (!self.Wait()) return 2;
    c->WriteUnlockRecord(1, false);
    self.Signal();  // released
    return self.Wait() ? 0 : 3;
  });
  ASSERT_TRUE(child.Wait());
  auto c = NewCursor(dir, "Holders");
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorCodeOf([&] { c->LockRecord(1); }));
  c->EndRead();
  child.Signal();
  ASSERT_TRUE(child.Wait());
  EXPECT_NO_THROW(c->LockRecord(1));
  EXPECT_EQ(1u, c->LockedRecordNumber());
  c->WriteUnlockRecord(1, false);
  c->EndRead();
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

}  // namespace

namespace {

// Random record locks and unlocks through two cursors of one table and a
// cursor of another session, against a model of who holds which record:
// a record is held by at most one cursor, only its holder releases it, and
// the lock byte in the file is taken exactly while somebody holds it.
TEST_F(Brackets, RecordLocksFollowAModelOfHolders) {
  for (int32_t id = 1; id <= 4; ++id) AppendRow(*cursor, id, "N");
  session->SetLockRetryCount(0);
  TDataDirectory* otherDir = OtherUser();
  otherDir->DataSession()->SetLockRetryCount(0);
  auto sameTable = NewCursor(dir, "Holders");
  auto otherSession = NewCursor(otherDir, "Holders");
  std::vector<TDataCursor*> cursors = {cursor.get(), sameTable.get(), otherSession.get()};
  std::vector<int> holderOf(5, -1);    // per record: the cursor holding it
  std::vector<uint32_t> held(3, 0);     // per cursor: the record it holds
  std::mt19937 random(20261214);
  for (int step = 0; step < 300; ++step) {
    const int c = int(random() % 3);
    const uint32_t n = 1 + random() % 4;
    TDataCursor& who = *cursors[size_t(c)];
    SCOPED_TRACE("step " + std::to_string(step) + " cursor " + std::to_string(c) + " record " + std::to_string(n));
    if (random() % 2 == 0 && held[size_t(c)] == 0) {
      const uint16_t code = ErrorCodeOf([&] { who.LockRecord(n); });
      who.EndRead();
      if (holderOf[n] < 0) {
        ASSERT_EQ(0, code);
        holderOf[n] = c;
        held[size_t(c)] = n;
      } else {
        ASSERT_EQ(ZEFTAR_RECLOCKFAILED, code);
      }
    } else {
      const uint16_t code = ErrorCodeOf([&] { who.WriteUnlockRecord(n, false); });
      if (holderOf[n] == c) {
        ASSERT_EQ(0, code);
        holderOf[n] = -1;
        held[size_t(c)] = 0;
      } else {
        ASSERT_EQ(ZEFTAR_UNLOCKFAILED, code);
      }
    }
    EXPECT_EQ(held[size_t(c)], who.LockedRecordNumber());
    for (uint32_t r = 1; r <= 4; ++r)
      ASSERT_EQ(holderOf[r] < 0, ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(r))) << "record " << r;
  }
}

}  // namespace
