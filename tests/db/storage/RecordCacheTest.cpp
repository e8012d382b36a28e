// The record cache: reads with read-ahead, recycling, write-back in runs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/storage/FileWriteHook.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Record.h"
#include "db/storage/SlabPool.h"
#include "tests/db/storage/DataFileTestSupport.h"

namespace {

class TCacheCountingCursor : public TStorageCursor {
 public:
  bool BeginRead() override {
    ++reads;
    return resync;
  }
  uint32_t GetReadAheadCount(uint32_t max, bool forward) override { return std::min(max, allow); }
  int reads = 0;
  bool resync = false;
  uint32_t allow = 1;
};

// The record as a cursor moving onto it takes it (CopyRecord): from the
// cache, from the run last read, or from a new run.
int32_t CopyId(TDataFile& f, TStorageCursor& cursor, uint32_t n, bool forward) {
  TRecord copy(&f);
  EXPECT_TRUE(f.CopyRecord(&cursor, n, forward, copy));
  EXPECT_EQ(copy.RecordNumber(), n);
  return GetId(copy);
}

// A cursor's walk of up to `steps` records from n on, one way, each record
// checked against the model as the walk reaches it.
void WalkAgainst(const std::map<uint32_t, int32_t>& model, TDataFile& f, TStorageCursor& cursor, uint32_t n,
                 int steps, bool forward, int step) {
  for (int i = 0; i < steps && n >= 1 && n <= model.size(); ++i, forward ? ++n : --n)
    ASSERT_EQ(CopyId(f, cursor, n, forward), model.at(n)) << "record " << n << " walked at step " << step;
}

// A table with a cache of `limit` records of 36 bytes.
struct TSmallCacheTable : TTestTable {
  TSmallCacheTable(const std::string& path, int limit) : TTestTable(path) {
    owner.settings.RecordCacheBytes = 36 * limit;
    Create(IdNameFields());
  }
};

TEST(RecordCache, SizesFollowTheRecordSize) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  // 9 + 91 = 100-byte records.
  t.Create(Layout({MakeField("Text", DataType::String, 89)}));
  t.Reopen();
  EXPECT_EQ(t.file->GetRecordSize(), 100);
  EXPECT_EQ(t.file->ReadAheadCount(), 81u);
  EXPECT_EQ(t.file->CacheCapacity(), 163u);
  t.owner.settings.RecordCacheCount = 10;
  t.Reopen();
  EXPECT_EQ(t.file->CacheCapacity(), 10u);
}

// A table's record objects take its record size when they are made, the
// image inside the object up to its inline room and in a buffer of its own
// past it: the whole image is theirs, and a clear zeroes all of it.
TEST(RecordCache, RecordObjectsHoldTheirTablesWholeImages) {
  for (const uint16_t size : {20, 63, 64, 65, 120}) {
    SCOPED_TRACE(size);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    // 9 bytes of slot header, the text's bytes and its two of length.
    t.Create(Layout({MakeField("Text", DataType::String, uint8_t(size - 11))}));
    ASSERT_EQ(t.file->GetRecordSize(), size);
    std::unique_ptr<TRecord> a = t.file->NewRecordObject();
    std::unique_ptr<TRecord> b = t.file->NewRecordObject();
    ASSERT_EQ(a->RecordSize(), size);
    std::memset(a->GetBuffer(), 0xAB, size);
    std::memset(b->GetBuffer(), 0xCD, size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(a->GetBuffer()[i], 0xAB) << i;
    a->Clear(false);
    for (size_t i = 0; i < size; ++i)
      if (i < RecordSlot::Link || i >= RecordSlot::Link + 4) {
        ASSERT_EQ(a->GetBuffer()[i], 0) << i;
      }
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b->GetBuffer()[i], 0xCD) << i;
    t.file->DisposeRecordObject(a);
    t.file->DisposeRecordObject(b);
  }
}

TEST(RecordCache, SecondAskHitsTheCacheAndCountsUsers) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  for (int i = 1; i <= 3; ++i) AppendRecord(*t.file, i * 10);
  t.Commit();
  t.Reopen();
  TCacheCountingCursor cursor;
  TRecord* a = nullptr;
  TRecord* b = nullptr;
  ASSERT_TRUE(t.file->GetRecord(&cursor, 2, false, false, true, a));
  ASSERT_TRUE(t.file->GetRecord(&cursor, 2, false, false, true, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->UseCount(), 2);
  EXPECT_EQ(cursor.reads, 1) << "only the disk read begins a read view";
  t.file->ReleaseRecord(a);
  t.file->ReleaseRecord(b);
  t.file->ReleaseRecord(b);
  EXPECT_EQ(a->UseCount(), 0) << "never below 0";
}

TEST(RecordCache, ResynchronisingCursorGetsNoRecord) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(1);
  TCacheCountingCursor cursor;
  cursor.resync = true;
  TRecord* r = nullptr;
  EXPECT_FALSE(t.file->GetRecord(&cursor, 1, true, false, true, r));
  EXPECT_EQ(r, nullptr);
  t.owner.settings.StrictChangeDetection = true;
  EXPECT_TRUE(t.file->GetRecord(&cursor, 1, true, false, true, r)) << "strict detection checked before";
  t.file->ReleaseRecord(r);
}

TEST(RecordCache, ReadAheadFillsTheCacheWithNeighbours) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(20);
  EXPECT_EQ(ReadId(*t.file, 5), 5);
  EXPECT_EQ(t.file->CachedRecordCount(), 16u) << "slots 5 to 20 in one read";
  TCacheCountingCursor cursor;
  cursor.allow = 3;
  TRecord* r = nullptr;
  ASSERT_TRUE(t.file->GetRecord(&cursor, 4, true, true, false, r));
  EXPECT_EQ(GetId(*r), 4);
  t.file->ReleaseRecord(r);
  EXPECT_EQ(t.file->CachedRecordCount(), 19u) << "slots 2 to 4 read backwards";
}

TEST(RecordCache, RecordsSurviveEvictionAndReopen) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 4);
  for (int i = 1; i <= 50; ++i) AppendRecord(*t.file, i * 3, "n" + std::to_string(i));
  EXPECT_LE(t.file->CachedRecordCount(), 4u) << "clean records are recycled";
  t.Commit();
  std::mt19937 rng(7);
  for (int k = 0; k < 100; ++k) {
    uint32_t n = rng() % 50 + 1;
    ASSERT_EQ(ReadId(*t.file, n, k % 2 == 0), int32_t(n * 3));
  }
  EXPECT_LE(t.file->CachedRecordCount(), 4u);
  t.Reopen();
  EXPECT_EQ(t.file->GetPhysicalRecordCount(), 50u);
  for (uint32_t n = 50; n >= 1; --n) {
    TRecord* r = nullptr;
    ASSERT_TRUE(t.file->GetRecord(nullptr, n, true, false, false, r));
    EXPECT_EQ(GetId(*r), int32_t(n * 3));
    EXPECT_EQ(GetName(*r), "n" + std::to_string(n));
    EXPECT_EQ(r->RecordNumber(), n);
    t.file->ReleaseRecord(r);
  }
}

TEST(RecordCache, ModifiedRecordsAreWrittenBackToMakeRoom) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 4);
  for (int i = 1; i <= 12; ++i) AppendRecord(*t.file, i);
  // No flush by the caller: recycling had to write the records out.
  t.file->WriteHeader(false);
  EXPECT_GE(std::filesystem::file_size(t.path), 127 + 2 * 768 + 8 * 36u);
  t.file->FlushRecords();
  t.Reopen();
  for (uint32_t n = 1; n <= 12; ++n) EXPECT_EQ(ReadId(*t.file, n), int32_t(n));
}

TEST(RecordCache, InTransactionTheCacheGrowsInsteadOfWriting) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 4);
  t.Commit();
  auto size = std::filesystem::file_size(t.path);
  t.owner.inTransaction = true;
  for (int i = 1; i <= 5; ++i) AppendRecord(*t.file, i);
  EXPECT_EQ(std::filesystem::file_size(t.path), size) << "nothing written during the transaction";
  EXPECT_EQ(t.file->CacheCapacity(), 4u + 64u);
  EXPECT_EQ(t.file->CachedRecordCount(), 5u);
  t.file->FlushRecords();
  t.file->TrimRecordCache();
  EXPECT_EQ(t.file->CachedRecordCount(), 4u);
  EXPECT_EQ(t.file->CacheCapacity(), 4u);
}

TEST(RecordCache, RecordsInUseAreNeverRecycled) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 2);
  for (int i = 1; i <= 6; ++i) AppendRecord(*t.file, i);
  t.Commit();
  TRecord* held = nullptr;
  ASSERT_TRUE(t.file->GetRecord(nullptr, 1, false, false, true, held));
  SetId(*held, 100);
  for (uint32_t n = 2; n <= 6; ++n) EXPECT_EQ(ReadId(*t.file, n, false), int32_t(n));
  EXPECT_EQ(GetId(*held), 100);
  EXPECT_EQ(held->RecordNumber(), 1u);
  t.file->ReleaseRecord(held);
  t.Commit();
  t.Reopen();
  EXPECT_EQ(ReadId(*t.file, 1), 100);
}

// A full cache gives up its oldest record for the next one read, unless
// that record was asked for again since it came in, is in use, or holds a
// change a transaction has not written: it then stays, and the next
// oldest goes in its place.
TEST(RecordCache, TheOldestRecordGoesOnlyWhenNothingKeepsIt) {
  enum class TKeep { Nothing, AskedAgain, InUse, ChangedInTransaction };
  struct TCase {
    const char* name;
    TKeep keep;
  };
  const TCase cases[] = {
      {"nothing keeps it", TKeep::Nothing},
      {"asked for again", TKeep::AskedAgain},
      {"in use", TKeep::InUse},
      {"changed in a transaction", TKeep::ChangedInTransaction},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TSmallCacheTable t(dir.file("T.DAT"), 4);
    for (int i = 1; i <= 40; ++i) AppendRecord(*t.file, i);
    t.Commit();
    t.Reopen();
    const uint32_t full = uint32_t(t.file->CacheCapacity());
    ASSERT_GE(full, 2u);
    ASSERT_LT(full, 39u);
    for (uint32_t n = 1; n <= full; ++n) ASSERT_EQ(ReadId(*t.file, n, false), int32_t(n));
    ASSERT_EQ(t.file->CachedRecordCount(), full);
    TRecord* held = nullptr;
    switch (c.keep) {
      case TKeep::Nothing:
        break;
      case TKeep::AskedAgain:
        EXPECT_EQ(ReadId(*t.file, 1, false), 1);
        break;
      case TKeep::InUse:
        ASSERT_TRUE(t.file->GetRecord(nullptr, 1, false, false, true, held));
        break;
      case TKeep::ChangedInTransaction:
        t.owner.inTransaction = true;
        WriteId(*t.file, 1, 100);
        break;
    }
    EXPECT_EQ(ReadId(*t.file, full + 1, false), int32_t(full + 1));
    const bool kept = c.keep != TKeep::Nothing;
    EXPECT_EQ(t.file->HoldsRecord(1), kept);
    EXPECT_EQ(t.file->HoldsRecord(2), !kept);
    EXPECT_TRUE(t.file->HoldsRecord(full + 1));
    if (held) t.file->ReleaseRecord(held);
    t.owner.inTransaction = false;
  }
}

TEST(RecordCache, ReadAheadKeepsACachedChange) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(20);
  WriteId(*t.file, 12, 1200);
  EXPECT_EQ(ReadId(*t.file, 10), 10);  // reads 10 to 20 ahead
  EXPECT_EQ(ReadId(*t.file, 12), 1200);
}

// Reading ahead into slots that so far exist only in the cache (appended,
// not yet written back) is no error; the slot asked for must be in the file.
TEST(RecordCache, ReadAheadMayRunIntoSlotsNotYetWritten) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(3);
  AppendRecord(*t.file, 40);
  AppendRecord(*t.file, 50);
  EXPECT_EQ(ReadId(*t.file, 2), 2);
  EXPECT_EQ(ReadId(*t.file, 4), 40);
  EXPECT_EQ(ReadId(*t.file, 5), 50);
  t.Commit();
  t.Reopen();
  EXPECT_EQ(ReadId(*t.file, 5), 50);
}

// A transaction's records wait in the cache until its end; the write-back
// then carries at most 256 KB per transfer. Runs just under, at and over
// that size, and a slot changed between runs, all reach the file.
TEST(RecordCache, ALargeWriteBackArrivesWholeInBoundedTransfers) {
  struct Case {
    int appended;
    uint32_t changedAfter;  // a slot of the committed rows changed in the same transaction; 0 none
  };
  // 36-byte records: 7,281 fill 256 KB.
  for (const Case& c : {Case{7000, 0}, Case{7281, 0}, Case{7282, 0}, Case{20000, 0}, Case{20000, 7282}}) {
    SCOPED_TRACE(c.appended);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    t.CreateNumbered(2);
    t.owner.inTransaction = true;
    for (int i = 1; i <= c.appended; ++i) AppendRecord(*t.file, i + 2, "n" + std::to_string(i));
    if (c.changedAfter) WriteId(*t.file, c.changedAfter, -7);
    t.owner.inTransaction = false;
    t.Commit();
    t.Reopen();
    ASSERT_EQ(t.file->GetPhysicalRecordCount(), uint32_t(c.appended + 2));
    for (uint32_t n = 1; n <= uint32_t(c.appended + 2); ++n) {
      const int32_t expected = n == c.changedAfter ? -7 : int32_t(n);
      ASSERT_EQ(ReadId(*t.file, n), expected) << n;
    }
  }
}

TEST(RecordCache, WriteBackCoalescesRunsAndKeepsOtherSlots) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(10);
  for (uint32_t n : {5u, 6u, 7u, 9u}) WriteId(*t.file, n, int32_t(n * 100));
  EXPECT_TRUE(t.file->FlushRecords());
  EXPECT_FALSE(t.file->FlushRecords()) << "nothing left to write";
  t.Reopen();
  for (uint32_t n = 1; n <= 10; ++n)
    EXPECT_EQ(ReadId(*t.file, n), (n >= 5 && n <= 7) || n == 9 ? int32_t(n * 100) : int32_t(n));
}

// Records changed in any order go back in slot order, each run of
// neighbours in one transfer: touched ascending (the order appends come in),
// descending, shuffled, or in two runs with a gap.
std::vector<int32_t> gWrites;
void RecordWrite(const std::string& name, int32_t count) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".DAT") == 0) gWrites.push_back(count);
}

TEST(RecordCache, ChangedRecordsGoBackInSlotOrderWhateverTheOrderOfTheChanges) {
  struct Case {
    const char* name;
    std::vector<uint32_t> touched;
    std::vector<int> runs;  // records per transfer, in order
  };
  std::vector<uint32_t> up, down, shuffled, twoRuns;
  for (uint32_t n = 10; n <= 30; ++n) up.push_back(n);
  down.assign(up.rbegin(), up.rend());
  shuffled = up;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (uint32_t n : {25u, 24u, 23u, 22u, 21u, 20u, 15u, 14u, 13u, 12u, 11u, 10u}) twoRuns.push_back(n);
  for (const Case& c : {Case{"ascending", up, {21}}, Case{"descending", down, {21}}, Case{"shuffled", shuffled, {21}},
                        Case{"two runs", twoRuns, {6, 6}}}) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    t.CreateNumbered(40);
    t.owner.inTransaction = true;
    for (uint32_t n : c.touched) WriteId(*t.file, n, -int32_t(n));
    t.owner.inTransaction = false;
    gWrites.clear();
    SetFileWriteHook(&RecordWrite);
    const bool wrote = t.file->FlushRecords();
    SetFileWriteHook(nullptr);
    EXPECT_TRUE(wrote);
    std::vector<int32_t> expected;
    for (int records : c.runs) expected.push_back(records * int32_t(t.file->GetRecordSize()));
    EXPECT_EQ(expected, gWrites);
    t.Reopen();
    for (uint32_t n = 1; n <= 40; ++n) {
      const bool changed = std::find(c.touched.begin(), c.touched.end(), n) != c.touched.end();
      ASSERT_EQ(changed ? -int32_t(n) : int32_t(n), ReadId(*t.file, n)) << n;
    }
  }
}

TEST(RecordCache, ClearingTheCacheDropsUnwrittenChanges) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  AppendRecord(*t.file, 1);
  t.Commit();
  WriteId(*t.file, 1, 99);
  t.file->ClearRecordCache();
  EXPECT_EQ(t.file->CachedRecordCount(), 0u);
  EXPECT_EQ(ReadId(*t.file, 1), 1);
}

TEST(RecordCache, BadRecordNumbersAndFullTables) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(1);
  TRecord* r = nullptr;
  EXPECT_EQ(ErrorCodeOf([&] { t.file->GetRecord(nullptr, 0, false, false, true, r); }), ZEFTAR_FILECORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { t.file->GetRecord(nullptr, 5, false, false, true, r); }), ZEFTAR_READERR)
      << "a slot past the end is not in the file";
  t.file->Close();

  struct Case {
    uint32_t next;
    uint16_t error;
  } cases[] = {{200000001, ZEFTAR_TABLEFULL}, {111111111, ZEFTAR_TABLEFULL}, {111111000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    std::fstream io(t.path, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t bytes[4];
    StoreU32(bytes, c.next);
    io.seekp(13);
    io.write(reinterpret_cast<const char*>(bytes), 4);
    io.close();
    t.Reset();
    t.file->Open();
    EXPECT_EQ(ErrorCodeOf([&] {
                TRecord* appended = nullptr;
                t.file->GetRecord(nullptr, c.next, false, false, true, appended);
                t.file->ReleaseRecord(appended);
              }),
              c.error);
    t.file->ClearRecordCache();
    t.file->Close();
  }
}

// The cache against a plain map, through appends, changes, write-backs,
// trims, cache clears after write-back, and reopens; reads by record and
// by a cursor's walks, which take runs the cache does not keep.
TEST(RecordCache, AgreesWithAMapUnderRandomUse) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 5);
  std::map<uint32_t, int32_t> model;
  std::mt19937 rng(12345);
  TCacheCountingCursor cursor;
  cursor.allow = 1000;
  for (int step = 0; step < 3000; ++step) {
    int op = int(rng() % 100);
    if (op < 25 || model.empty()) {
      int32_t id = int32_t(rng());
      model[AppendRecord(*t.file, id)] = id;
    } else if (op < 55) {
      uint32_t n = rng() % model.size() + 1;
      TRecord* r = nullptr;
      ASSERT_TRUE(t.file->GetRecord(nullptr, n, rng() % 2, false, rng() % 2, r));
      int32_t id = int32_t(rng());
      SetId(*r, id);
      model[n] = id;
      t.file->ReleaseRecord(r);
    } else if (op < 75) {
      uint32_t n = rng() % model.size() + 1;
      ASSERT_EQ(ReadId(*t.file, n, rng() % 2), model[n]) << "record " << n << " at step " << step;
    } else if (op < 90) {
      WalkAgainst(model, *t.file, cursor, rng() % model.size() + 1, int(rng() % 40), rng() % 2, step);
    } else if (op < 94) {
      t.file->FlushRecords();
    } else if (op < 97) {
      t.file->TrimRecordCache();
    } else if (op < 99) {
      t.Commit();
      t.file->ClearRecordCache();
    } else {
      t.Commit();
      t.Reopen();
    }
  }
  t.Commit();
  t.Reopen();
  ASSERT_EQ(t.file->GetPhysicalRecordCount(), model.size());
  for (const auto& [n, id] : model) ASSERT_EQ(ReadId(*t.file, n), id);
}

// Reads through a cursor take runs only while they follow each other
// through the file (each a few slots on from the last at most): a jump
// reads the one slot asked for.
TEST(RecordCache, ReadAheadFollowsTheAccessPattern) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(600);
  TCacheCountingCursor cursor;
  cursor.allow = 1000;  // the cursor would take any run
  auto read = [&](uint32_t n, bool forward) {
    TRecord* r = nullptr;
    EXPECT_TRUE(t.file->GetRecord(&cursor, n, true, true, forward, r));
    EXPECT_EQ(GetId(*r), int32_t(n));
    t.file->ReleaseRecord(r);
  };
  // Point reads: one slot each.
  std::mt19937 rng(3);
  for (int i = 0; i < 50; ++i) read(rng() % 600 + 1, true);
  EXPECT_LE(t.file->CachedRecordCount(), 50u);
  t.file->ClearRecordCache();
  // A scan forward and one backward: few disk reads for many records.
  cursor.reads = 0;
  for (uint32_t n = 1; n <= 300; ++n) read(n, true);
  EXPECT_LE(cursor.reads, 12) << "300 records in growing runs";
  cursor.reads = 0;
  for (uint32_t n = 600; n > 300; --n) read(n, false);
  EXPECT_LE(cursor.reads, 12) << "backwards too";
  // A walk that skips a few slots at a time (a filter letting every tenth
  // record through) still follows the file.
  t.file->ClearRecordCache();
  cursor.reads = 0;
  for (uint32_t n = 1; n <= 600; n += 10) read(n, true);
  EXPECT_LE(cursor.reads, 12) << "60 records ten slots apart";
  cursor.reads = 0;
  for (uint32_t n = 600; n >= 10; n -= 10) read(n, false);
  EXPECT_LE(cursor.reads, 12) << "and backwards";
  // The cursor's bound still holds: it knows where its next records lie.
  t.file->ClearRecordCache();
  cursor.allow = 2;
  cursor.reads = 0;
  for (uint32_t n = 1; n <= 40; ++n) read(n, true);
  EXPECT_GE(cursor.reads, 20);
}

// Records changed in a transaction stay until the commit; reads meanwhile
// reuse the clean ones, and after the commit's write-back the changed ones
// are reusable again, so the cache shrinks back to its setting.
TEST(RecordCache, ChangesHeldForATransactionLeaveRoomAndComeBackAfterTheCommit) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 4);
  for (int i = 1; i <= 400; ++i) AppendRecord(*t.file, i);
  t.Commit();
  t.owner.inTransaction = true;
  for (uint32_t n = 1; n <= 200; ++n) WriteId(*t.file, n, int32_t(n) + 1000);
  const size_t capacity = t.file->CacheCapacity();
  EXPECT_GE(capacity, 200u);
  // Reads of other records recycle the clean slots: no further growth.
  for (uint32_t n = 201; n <= 400; ++n) EXPECT_EQ(ReadId(*t.file, n, false), int32_t(n));
  EXPECT_EQ(t.file->CacheCapacity(), capacity);
  for (uint32_t n = 1; n <= 200; ++n) ASSERT_EQ(ReadId(*t.file, n, false), int32_t(n) + 1000);
  t.owner.inTransaction = false;
  t.Commit();
  t.file->TrimRecordCache();
  EXPECT_EQ(t.file->CachedRecordCount(), 4u);
  EXPECT_EQ(t.file->CacheCapacity(), 4u);
  t.Reopen();
  for (uint32_t n = 1; n <= 400; ++n) ASSERT_EQ(ReadId(*t.file, n), int32_t(n) + (n <= 200 ? 1000 : 0));
}

// The same against a map with transactions coming and going: changes made
// in one are written only at its end.
TEST(RecordCache, AgreesWithAMapThroughTransactions) {
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 5);
  std::map<uint32_t, int32_t> model;
  std::mt19937 rng(777);
  TCacheCountingCursor cursor;
  cursor.allow = 1000;
  for (int step = 0; step < 4000; ++step) {
    const int op = int(rng() % 100);
    if (op < 20 || model.empty()) {
      const int32_t id = int32_t(rng());
      model[AppendRecord(*t.file, id)] = id;
    } else if (op < 50) {
      const uint32_t n = rng() % model.size() + 1;
      const int32_t id = int32_t(rng());
      WriteId(*t.file, n, id);
      model[n] = id;
    } else if (op < 78) {
      const uint32_t n = rng() % model.size() + 1;
      ASSERT_EQ(ReadId(*t.file, n, rng() % 2), model[n]) << "record " << n << " at step " << step;
    } else if (op < 92) {
      WalkAgainst(model, *t.file, cursor, rng() % model.size() + 1, int(rng() % 40), rng() % 2, step);
    } else if (op < 96) {
      t.Churn(TTestTable::TChurn::ToggleTransaction);
    } else if (op < 98) {
      t.Churn(TTestTable::TChurn::TrimCache);
    } else {
      t.Churn(TTestTable::TChurn::Reopen);
    }
  }
  t.owner.inTransaction = false;
  t.Commit();
  t.Reopen();
  ASSERT_EQ(t.file->GetPhysicalRecordCount(), model.size());
  for (const auto& [n, id] : model) ASSERT_EQ(ReadId(*t.file, n), id);
}

// Records asked for again get a second chance instead of moving to the
// head of the recency chain on every ask. Against a map, over caches of a
// few records to a few hundred, with a hot set asked for again and again,
// sweeps of many records, transactions, and a second opener of the file
// changing records between them: a record changed in a transaction
// survives any amount of reading and reaches the file only at its end (the
// other opener sees the committed values meanwhile), the cache keeps its
// budget outside a transaction and grows inside one only for changed
// records, and the other opener's changes are seen once the change counter
// shows them.
TEST(RecordCache, SecondChancesKeepChangesBudgetAndOtherWritersChanges) {
  constexpr uint32_t kRecords = 1000;
  for (const int limit : {5, 64, 400}) {
    SCOPED_TRACE(std::to_string(limit) + " records cached");
    TTempDir dir;
    TSmallCacheTable t(dir.file("T.DAT"), limit);
    for (uint32_t n = 1; n <= kRecords; ++n) AppendRecord(*t.file, int32_t(n));
    t.Commit();
    // Opened again as the table opens it (created, it is this opener's alone).
    t.Reopen();
    TTestTable other(t.path);
    other.owner.settings.RecordCacheBytes = 36 * 7;
    other.file->Open();
    std::map<uint32_t, int32_t> model, committed;
    for (uint32_t n = 1; n <= kRecords; ++n) model[n] = committed[n] = int32_t(n);
    std::set<uint32_t> changedInTransaction;
    std::mt19937 rng(uint32_t(limit) * 7919u);
    auto anyRecord = [&] { return uint32_t(rng() % kRecords + 1); };
    // Sixteen records every other read asks for.
    auto hotRecord = [&] { return uint32_t(rng() % 16 * 61 + 1); };
    // What a table does before a read outside a transaction: another
    // writer's change empties the cache.
    auto noticeOtherWriter = [](TTestTable& table) {
      if (!table.owner.inTransaction && table.file->HeaderChanged()) table.file->ClearRecordCache();
    };
    for (int step = 0; step < 2000; ++step) {
      const std::string where = "step " + std::to_string(step);
      noticeOtherWriter(t);
      const int op = int(rng() % 100);
      if (op < 45) {
        const uint32_t n = rng() % 2 ? hotRecord() : anyRecord();
        ASSERT_EQ(ReadId(*t.file, n, rng() % 2), model[n]) << "record " << n << " at " << where;
      } else if (op < 50) {
        // A sweep: more records than the cache holds.
        for (int i = 0; i < limit + 20; ++i) {
          const uint32_t n = anyRecord();
          ASSERT_EQ(ReadId(*t.file, n, rng() % 2), model[n]) << "record " << n << " in a sweep at " << where;
        }
      } else if (op < 68) {
        const uint32_t n = rng() % 3 ? hotRecord() : anyRecord();
        const int32_t id = int32_t(rng());
        WriteId(*t.file, n, id);
        t.file->SetHeaderModified();
        model[n] = id;
        if (t.owner.inTransaction) {
          changedInTransaction.insert(n);
        } else {
          t.Commit();
          committed[n] = id;
        }
      } else if (op < 73) {
        t.owner.inTransaction = !t.owner.inTransaction;
        if (!t.owner.inTransaction) {
          t.Commit();
          t.file->TrimRecordCache();
          committed = model;
          changedInTransaction.clear();
        }
      } else if (op < 88) {
        // The other opener reads what the file holds: never a change of
        // the open transaction.
        noticeOtherWriter(other);
        const uint32_t n = rng() % 2 ? hotRecord() : anyRecord();
        ASSERT_EQ(ReadId(*other.file, n, rng() % 2), committed[n]) << "record " << n << " at " << where;
      } else if (op < 93 && !t.owner.inTransaction) {
        // The other opener changes a few records (the table lock keeps it
        // out while a transaction is open).
        noticeOtherWriter(other);
        for (int i = 0; i < 3; ++i) {
          const uint32_t n = rng() % 2 ? hotRecord() : anyRecord();
          const int32_t id = int32_t(rng());
          WriteId(*other.file, n, id);
          other.file->SetHeaderModified();
          model[n] = committed[n] = id;
        }
        other.Commit();
      } else if (!t.owner.inTransaction) {
        t.file->TrimRecordCache();
      }
      const size_t budget = size_t(limit);
      if (t.owner.inTransaction) {
        // Grown only when every cached record was changed, 64 at a time.
        ASSERT_LE(t.file->CacheCapacity(), std::max(budget, changedInTransaction.size() + 64)) << where;
      } else {
        ASSERT_LE(t.file->CachedRecordCount(), t.file->CacheCapacity()) << where;
        ASSERT_EQ(t.file->CacheCapacity(), budget) << where;
      }
    }
    t.owner.inTransaction = false;
    t.Commit();
    t.Reopen();
    for (const auto& [n, id] : model) ASSERT_EQ(ReadId(*t.file, n), id) << "record " << n;
    other.file->Close();
  }
}

}  // namespace

namespace {

TEST(RecordBuffer, SlotFieldsAndNumbers) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  std::unique_ptr<TRecord> r = t.file->NewRecordObject();
  EXPECT_EQ(r->RecordSize(), 36);
  r->SetRecordNumber(7);
  EXPECT_EQ(LoadU32(r->GetBuffer() + 1), 7u) << "an active record carries its number";
  r->Clear(true);
  EXPECT_EQ(r->GetAutoIncValue(), 1u);
  EXPECT_EQ(LoadU32(r->GetBuffer() + 1), 7u);
  EXPECT_FALSE(r->Modified());
  EXPECT_EQ(r->GetNextFreeRecord(), 0u) << "active records are not in the chain";

  r->SetDeleted(true);
  r->SetNextFreeRecord(3);
  EXPECT_TRUE(r->Modified());
  r->SetRecordNumber(9);
  EXPECT_EQ(r->GetNextFreeRecord(), 3u) << "a free slot keeps its link when renumbered";

  // Loading a slot image: the link of an active slot is its own number.
  uint8_t image[36] = {};
  StoreU32(image + 1, 1234);
  image[9] = 1;
  StoreI32(image + 10, 77);
  r->LoadFromBuffer(image);
  EXPECT_EQ(LoadU32(r->GetBuffer() + 1), 9u);
  EXPECT_EQ(GetId(*r), 77);
  EXPECT_FALSE(r->Modified());

  std::unique_ptr<TRecord> other = t.file->NewRecordObject();
  uint8_t data[36];
  std::memset(data, 0xAB, sizeof data);
  other->SetData(data);
  EXPECT_EQ(other->GetBuffer()[8], 0) << "status, link and auto-increment value stay";
  EXPECT_EQ(other->GetBuffer()[9], 0xAB);
  other->Assign(*r);
  EXPECT_TRUE(other->IsEqual(r->GetBuffer()));
  EXPECT_EQ(other->RecordNumber(), 9u);
  t.file->DisposeRecordObject(r);
  EXPECT_EQ(r, nullptr);
  t.file->DisposeRecordObject(other);
}

TEST(RecordBuffer, DescriptorHandlesNeverReachTheFile) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  auto fields = IdNameFields();
  fields[1].SetCalcExpressionHandle(0x01020304);
  fields[1].SetInternal(true);
  t.Create(fields);
  t.Reopen();
  TFieldDescriptor d;
  t.file->GetFieldDescriptor(2, d);
  EXPECT_EQ(d.CalcExpressionHandle(), 0u);
  EXPECT_FALSE(d.Internal());
}

}  // namespace

namespace {

// A record's image across the sizes a table's records take, small ones kept
// inside the record object and larger ones beside it: growing keeps every
// byte written and zeroes the new ones, a smaller size never shrinks what
// the record can hold, and Clear and Assign reach the whole image.
TEST(RecordImage, GrowsAcrossInlineAndHeldImagesKeepingItsBytes) {
  const std::vector<uint16_t> sizes = {0, 9, 40, 63, 64, 65, 128, 64, 9, 300, 1000, 70};
  for (size_t start = 0; start < sizes.size(); ++start) {
    SCOPED_TRACE("from size " + std::to_string(sizes[start]));
    TRecord r(nullptr);
    std::vector<uint8_t> model;  // the bytes the record must hold
    uint8_t next = 1;
    for (size_t i = start; i < sizes.size(); ++i) {
      const uint16_t size = sizes[i];
      r.SetRecordSize(size);
      EXPECT_EQ(size, r.RecordSize());
      const size_t have = std::max<size_t>(size, RecordSlot::FirstField);
      if (model.size() < have) model.resize(have, 0);
      ASSERT_EQ(0, std::memcmp(r.GetBuffer(), model.data(), have)) << "at size " << size;
      for (size_t b = 0; b < have; ++b) r.GetBuffer()[b] = model[b] = next++;
    }
    r.SetRecordNumber(77);
    r.SetDeleted(false);
    r.SetAutoIncValue(0x01020304);
    EXPECT_EQ(0x01020304u, r.GetAutoIncValue());
    EXPECT_FALSE(r.IsDeleted());
    r.SetDeleted(true);
    r.SetNextFreeRecord(5);
    EXPECT_EQ(5u, r.GetNextFreeRecord());

    // Assign copies the common part both ways between a small and a large image.
    TRecord small(nullptr);
    small.SetRecordSize(20);
    small.Assign(r);
    EXPECT_EQ(0, std::memcmp(small.GetBuffer(), r.GetBuffer(), std::min<size_t>(20, r.RecordSize())));
    TRecord large(nullptr);
    large.SetRecordSize(500);
    std::memset(large.GetBuffer(), 0xAB, 500);
    large.Assign(small);
    EXPECT_EQ(0, std::memcmp(large.GetBuffer(), small.GetBuffer(), std::min<size_t>(20, r.RecordSize())));

    r.Clear(false);
    const size_t have = std::max<size_t>(r.RecordSize(), RecordSlot::FirstField);
    for (size_t b = 0; b < have; ++b)
      if (b < RecordSlot::Link || b >= RecordSlot::Link + 4) {
        ASSERT_EQ(0, r.GetBuffer()[b]) << b;
      }
    EXPECT_EQ(77u, LoadU32(r.GetBuffer() + RecordSlot::Link));
  }
}

// The records a large transaction kept leave the cache together at its
// trim; the pool then keeps as many empty blocks as the session's
// transaction buffer for the next transaction's records.
TEST(RecordCache, ALargeTrimLetsThePoolKeepATransactionsWorthOfBlocks) {
  slab_pool::KeepEmptyBlocks(0);
  TTempDir dir;
  TSmallCacheTable t(dir.file("T.DAT"), 4);
  t.owner.settings.TransactionBufferBytes = int64_t(6) << 20;
  t.Commit();
  t.owner.inTransaction = true;
  for (int i = 1; i <= 3000; ++i) AppendRecord(*t.file, i);
  t.owner.inTransaction = false;
  t.Commit();
  t.file->TrimRecordCache();
  EXPECT_EQ(4u, t.file->CachedRecordCount());
  EXPECT_EQ(size_t(6) << 20, slab_pool::EmptyBlockBytesKept());
  slab_pool::KeepEmptyBlocks(0);
}

// What a sort keeps with a record (its key and its run) is there from the
// first time it is given, and kept as the key grows.
TEST(RecordImage, SortKeyAndRunComeWithTheirFirstUse) {
  TRecord r(nullptr);
  EXPECT_EQ(nullptr, r.GetKeyBuffer());
  EXPECT_EQ(0, r.KeySize());
  EXPECT_EQ(0, r.RunNumber());
  r.SetRunNumber(0);
  EXPECT_EQ(0, r.RunNumber());
  r.SetRunNumber(-3);
  EXPECT_EQ(-3, r.RunNumber());
  EXPECT_EQ(nullptr, r.GetKeyBuffer());
  r.SetKeySize(10);
  ASSERT_NE(nullptr, r.GetKeyBuffer());
  std::memset(r.GetKeyBuffer(), 7, 10);
  r.SetKeySize(5);
  EXPECT_EQ(10, r.KeySize());
  r.SetKeySize(100);
  EXPECT_EQ(100, r.KeySize());
  for (size_t b = 0; b < 10; ++b) ASSERT_EQ(7, r.GetKeyBuffer()[b]) << b;
  EXPECT_EQ(-3, r.RunNumber());
}

}  // namespace

namespace {

// A trim that gives up most of a large cache at once (after a transaction)
// keeps the same records, holds the same count and leaves the cache to
// work on as one giving them up one by one. Twin tables take the same
// transaction (appends, changes, reads asked for again so that some get a
// second chance, records held in use), one trimmed together, the other
// one by one; then both go on being read and changed.
TEST(RecordCache, ATrimOfManyRecordsKeepsWhatOneByOneKeeps) {
  struct TCase {
    const char* name;
    int limit;
    int appends;
    int changes;     // of the records there before the transaction
    int askedAgain;  // records read twice before the commit
    int inUse;       // records held by a caller across the trim
    // Records appended early in the transaction, changed again after its
    // commit and not yet written when the trim comes: the trim's search
    // passes them first and sets them aside (kept, changed).
    int unwritten = 0;
  };
  const TCase cases[] = {
      {"appends only", 4, 3000, 0, 0, 0},
      {"appends and changes", 6, 2500, 400, 0, 0},
      {"records asked for again", 5, 2500, 0, 300, 0},
      {"records in use", 4, 2200, 100, 50, 3},
      {"just past the bound", 4, 1034, 0, 0, 0},
      {"changes not yet written", 6, 2500, 100, 40, 0, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    std::vector<std::unique_ptr<TSmallCacheTable>> twins;
    std::vector<std::vector<TRecord*>> held(2);
    for (int side = 0; side < 2; ++side) {
      twins.push_back(std::make_unique<TSmallCacheTable>(dir.file(side ? "B.DAT" : "A.DAT"), c.limit));
      TSmallCacheTable& t = *twins.back();
      for (int i = 1; i <= 300; ++i) AppendRecord(*t.file, i);
      t.Commit();
      t.owner.inTransaction = true;
      for (int i = 1; i <= c.appends; ++i) AppendRecord(*t.file, 1000 + i);
      for (int i = 1; i <= c.changes; ++i) WriteId(*t.file, uint32_t(1 + (i * 7) % 300), 5000 + i);
      for (int i = 1; i <= c.askedAgain; ++i) {
        const uint32_t n = uint32_t(300 + (i * 13) % c.appends + 1);
        ReadId(*t.file, n, false);
        ReadId(*t.file, n, false);
      }
      for (int i = 1; i <= c.inUse; ++i) {
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->GetRecord(nullptr, uint32_t(300 + i * 11), false, false, false, r));
        held[size_t(side)].push_back(r);
      }
      t.owner.inTransaction = false;
      t.Commit();
      for (int i = 1; i <= c.unwritten; ++i) WriteId(*t.file, uint32_t(300 + i), 9000 + i);
      TDataFile::DropTogetherPast(side == 0 ? 0 : SIZE_MAX);
      t.file->TrimRecordCache();
      TDataFile::DropTogetherPast(1024);
    }
    TDataFile& a = *twins[0]->file;
    TDataFile& b = *twins[1]->file;
    EXPECT_EQ(a.CachedRecordCount(), b.CachedRecordCount());
    EXPECT_EQ(a.CacheCapacity(), b.CacheCapacity());
    const uint32_t slots = a.GetPhysicalRecordCount();
    ASSERT_EQ(slots, b.GetPhysicalRecordCount());
    for (uint32_t n = 1; n <= slots; ++n) ASSERT_EQ(a.HoldsRecord(n), b.HoldsRecord(n)) << "record " << n;
    for (int side = 0; side < 2; ++side)
      for (TRecord* r : held[size_t(side)]) twins[size_t(side)]->file->ReleaseRecord(r);
    // The cache goes on working alike: reads, changes and a reopen.
    std::mt19937 rng(5);
    for (int step = 0; step < 400; ++step) {
      const uint32_t n = rng() % slots + 1;
      if (step % 3 == 0) {
        WriteId(a, n, step);
        WriteId(b, n, step);
      }
      ASSERT_EQ(ReadId(a, n), ReadId(b, n)) << "record " << n;
    }
    for (auto& t : twins) t->Commit();
    for (uint32_t n = 1; n <= slots; ++n) ASSERT_EQ(a.HoldsRecord(n), b.HoldsRecord(n)) << "record " << n;
    for (auto& t : twins) t->Reopen();
    for (uint32_t n = 1; n <= slots; ++n) ASSERT_EQ(ReadId(*twins[0]->file, n), ReadId(*twins[1]->file, n)) << n;
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

// A record recycled for another number moves to it in the cache's map in
// one step; twin tables taking it out and putting it in again must keep the
// same records cached, the same count and capacity, and read the same
// values, through the ways a slot is recycled: reads past a full cache,
// changes in a transaction beside reads, a cursor's walk keeping the
// slots it reads, appends past a spill, records deleted and their slots
// taken again in the same transaction while another record is held, and
// the trim after a commit.
TEST(RecordCache, ARecycledRecordMovedToItsNumberKeepsWhatTakeAndInsertKeep) {
  struct TCase {
    const char* name;
    int limit;
    int appends;      // in the transaction, past the 400 records there
    int changes;      // of the records there, in the transaction
    int reads;        // scattered reads in between
    int walk;         // records a cursor walks from record 1
    int64_t spillKb;  // the transaction buffer (0: none)
    int deletes = 0;  // records deleted in the transaction, their slots then taken again
    bool held = false;  // record 5 held (in use) from before the deletes to the commit
  };
  const TCase cases[] = {
      {"reads past a full cache", 5, 0, 0, 900, 0, 0},
      {"changes beside reads", 6, 0, 300, 600, 0, 0},
      {"a walk keeping its slots", 8, 0, 50, 100, 400, 0},
      {"appends past a spill", 4, 1500, 100, 200, 0, 16},
      {"appends and changes", 64, 700, 250, 300, 120, 0},
      {"deletes reused past a spill, a record held", 4, 300, 50, 200, 0, 16, 150, true},
      {"deletes reused in a growing cache", 6, 100, 120, 100, 60, 0, 200, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    std::vector<std::unique_ptr<TSmallCacheTable>> twins;
    std::vector<int32_t> seen[2];
    for (int side = 0; side < 2; ++side) {
      twins.push_back(std::make_unique<TSmallCacheTable>(dir.file(side ? "B.DAT" : "A.DAT"), c.limit));
      TSmallCacheTable& t = *twins.back();
      t.owner.settings.PrivateDir = dir.path().string();
      t.owner.settings.TransactionBufferBytes = c.spillKb * 1024;
      for (int i = 1; i <= 400; ++i) AppendRecord(*t.file, i);
      t.Commit();
      TDataFile::SetRenumberInPlace(side == 0);
      std::mt19937 rng(41);
      TCacheCountingCursor cursor;
      cursor.allow = 1000;
      t.owner.inTransaction = true;
      for (int i = 1; i <= c.changes; ++i) WriteId(*t.file, uint32_t(1 + (i * 7) % 400), 5000 + i);
      for (int i = 1; i <= c.reads; ++i) seen[side].push_back(ReadId(*t.file, rng() % 400 + 1, i % 3 == 0));
      for (uint32_t n = 1; n <= uint32_t(c.walk); ++n) seen[side].push_back(CopyId(*t.file, cursor, n, true));
      TRecord* held = nullptr;
      int32_t heldId = 0;
      if (c.held) {
        ASSERT_TRUE(t.file->GetRecord(nullptr, 5, false, false, true, held));
        heldId = GetId(*held);
      }
      for (int i = 1; i <= c.deletes; ++i) {
        // Distinct numbers (11 and 400 have no common factor), record 5 left.
        const uint32_t n = 1 + uint32_t(i * 11) % 400;
        if (n == 5) continue;
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->GetRecord(nullptr, n, false, false, true, r));
        t.file->DeallocateRecord(r);
        t.file->ReleaseRecord(r);
        if (i % 3 == 0) seen[side].push_back(ReadId(*t.file, rng() % 400 + 1, false));
      }
      for (int i = 1; i <= c.deletes; ++i) {
        if (1 + uint32_t(i * 11) % 400 == 5) continue;
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->AllocateRecord(nullptr, r));
        r->SetDeleted(false);
        SetId(*r, 2000 + i);
        seen[side].push_back(int32_t(r->RecordNumber()));
        t.file->ReleaseRecord(r);
      }
      for (int i = 1; i <= c.appends; ++i) AppendRecord(*t.file, 1000 + i);
      if (held) {
        // Never reused while held: still record 5, as it was.
        EXPECT_EQ(held->RecordNumber(), 5u);
        EXPECT_EQ(GetId(*held), heldId);
        t.file->ReleaseRecord(held);
      }
      t.owner.inTransaction = false;
      t.Commit();
      t.file->TrimRecordCache();
      for (int i = 1; i <= c.reads; ++i) seen[side].push_back(ReadId(*t.file, rng() % 400 + 1, false));
      TDataFile::SetRenumberInPlace(true);
    }
    TDataFile& a = *twins[0]->file;
    TDataFile& b = *twins[1]->file;
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(a.CachedRecordCount(), b.CachedRecordCount());
    EXPECT_EQ(a.CacheCapacity(), b.CacheCapacity());
    const uint32_t slots = a.GetPhysicalRecordCount();
    ASSERT_EQ(slots, b.GetPhysicalRecordCount());
    for (uint32_t n = 1; n <= slots; ++n) ASSERT_EQ(a.HoldsRecord(n), b.HoldsRecord(n)) << "record " << n;
    for (auto& t : twins) t->Reopen();
    for (uint32_t n = 1; n <= slots; ++n) ASSERT_EQ(ReadId(*twins[0]->file, n), ReadId(*twins[1]->file, n)) << n;
    if (HasFailure()) return;
  }
}

}  // namespace
