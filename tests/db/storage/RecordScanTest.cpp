// A pass over many records through the scan buffer (TDataFile::ScanRecords):
// it must see every record exactly as GetRecord would, cached changes of an
// open transaction included, and begin a read only for runs it takes from
// the file.
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "db/base/RecordsBitmap.h"
#include "db/storage/Record.h"
#include "tests/db/storage/DataFileTestSupport.h"

namespace {

class TCountingCursor : public TStorageCursor {
 public:
  bool BeginRead() override {
    ++reads;
    return resync;
  }
  int reads = 0;
  bool resync = false;
};

// Wants the records of a set (all of them when `all`), and keeps what it
// saw: each record's status and Id.
struct TRecordingScan : TDataFile::TSlotScan {
  std::set<uint32_t> wanted;
  bool all = false;
  uint32_t last = 0;
  std::map<uint32_t, std::pair<bool, int32_t>> seen;
  std::function<void(uint32_t)> onVisit;
  // The same records named by a bitmap, found a word at a time.
  const TRecordsBitmap* bits = nullptr;

  const TRecordsBitmap* WantedRecords() override { return bits; }

  uint32_t NextWanted(uint32_t after) override {
    if (all) return after < last ? after + 1 : 0;
    auto it = wanted.upper_bound(after);
    return it == wanted.end() ? 0 : *it;
  }
  void Visit(uint32_t n, const uint8_t* image) override {
    EXPECT_EQ(seen.count(n), 0u) << "record " << n << " visited twice";
    if (onVisit) onVisit(n);
    const bool active = image[RecordSlot::Status] == RecordSlot::Active;
    if (active) {
      EXPECT_EQ(LoadU32(image + RecordSlot::Link), n) << "an active record carries its number";
    }
    seen[n] = {active, LoadI32(image + 10)};
  }
};

struct TScanTable : TTestTable {
  TScanTable(const std::string& path, int cacheRecords, bool encrypted) : TTestTable(path) {
    owner.settings.RecordCacheBytes = 36 * cacheRecords;
    Create(IdNameFields(), encrypted, encrypted ? "secret" : "");
  }
};

// What GetRecord gives for record n: active flag and Id.
std::pair<bool, int32_t> ReadThroughCache(TDataFile& f, uint32_t n) {
  TRecord* r = nullptr;
  EXPECT_TRUE(f.GetRecord(nullptr, n, false, false, true, r));
  std::pair<bool, int32_t> out{!r->IsDeleted(), GetId(*r)};
  f.ReleaseRecord(r);
  return out;
}

// Appends, changes, deletes, transactions with their changes held in the
// cache (and appended slots not yet in the file), write-backs, trims and
// reopens, against a map; every so often a pass over all records or a
// random part of them, plain and encrypted, with a cache of a few records.
TEST(RecordScan, AgreesWithAMapAndWithTheCache) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TTempDir dir;
    TScanTable t(dir.file("T.DAT"), 6, encrypted);
    std::map<uint32_t, std::pair<bool, int32_t>> model;
    std::mt19937 rng(encrypted ? 99 : 42), byBitmap(7);
    TRecordsBitmap wantedBits;
    for (int step = 0; step < 700; ++step) {
      const int op = int(rng() % 100);
      if (op < 30 || model.empty()) {
        // Bursts of appends so that passes span several runs.
        for (int k = int(rng() % 25); k >= 0; --k) {
          const int32_t id = int32_t(rng());
          model[AppendRecord(*t.file, id)] = {true, id};
        }
      } else if (op < 50) {
        const uint32_t n = rng() % model.size() + 1;
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->GetRecord(nullptr, n, rng() % 2, false, true, r));
        if (!r->IsDeleted()) {
          const int32_t id = int32_t(rng());
          SetId(*r, id);
          model[n] = {true, id};
        }
        t.file->ReleaseRecord(r);
      } else if (op < 58) {
        const uint32_t n = rng() % model.size() + 1;
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->GetRecord(nullptr, n, false, false, true, r));
        if (!r->IsDeleted()) {
          t.file->DeallocateRecord(r);
          model[n].first = false;
        }
        t.file->ReleaseRecord(r);
      } else if (op < 80) {
        TRecordingScan scan;
        TCountingCursor cursor;
        if (rng() % 3 == 0) {
          scan.all = true;
          scan.last = uint32_t(model.size());
        } else {
          const uint32_t spread = 1 + rng() % 40;
          for (uint32_t n = 1 + rng() % spread; n <= model.size(); n += 1 + rng() % spread) scan.wanted.insert(n);
        }
        if (byBitmap() % 2) {
          // The same records as the set bits of a bitmap of the table's
          // slots, a few bits past its size set too (never wanted).
          wantedBits.SetSize(int32_t(model.size()));
          wantedBits.ClearAll();
          for (uint32_t n = 1; n <= model.size(); ++n)
            if (scan.all || scan.wanted.count(n)) wantedBits.SetBit(int32_t(n));
          for (int32_t n = int32_t(model.size()) + 1; n <= wantedBits.BufferSize() * 8 && n <= int32_t(model.size()) + 3;
               ++n)
            wantedBits.SetBit(n);
          scan.bits = &wantedBits;
        }
        ASSERT_TRUE(t.file->ScanRecords(&cursor, scan));
        const size_t expected = scan.all ? model.size() : scan.wanted.size();
        ASSERT_EQ(scan.seen.size(), expected) << "at step " << step;
        for (const auto& [n, what] : scan.seen) {
          const auto& stored = model.at(n);
          ASSERT_EQ(what.first, stored.first) << "record " << n << " at step " << step;
          if (stored.first) {
            ASSERT_EQ(what.second, stored.second) << "record " << n << " at step " << step;
          }
          const auto cached = ReadThroughCache(*t.file, n);
          ASSERT_EQ(what.first, cached.first);
          if (what.first) {
            ASSERT_EQ(what.second, cached.second);
          }
        }
      } else if (op < 88) {
        t.Churn(TTestTable::TChurn::ToggleTransaction);
      } else if (op < 94) {
        t.Churn(TTestTable::TChurn::TrimCache);
      } else {
        t.Churn(TTestTable::TChurn::Reopen);
      }
    }
  }
}

// The read lock and change check come with each run read from the file, as
// with a cache miss; a pass over cached records needs neither, and a cursor
// that resynchronises stops the pass before anything is seen.
TEST(RecordScan, BeginsAReadForEachRunFromTheFile) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(5000);
  const uint32_t runSlots = uint32_t(TDataFile::ScanRunBytes / 36);
  struct TCase {
    const char* what;
    std::function<void(TRecordingScan&)> want;
    int reads;
    size_t seen;
  };
  const TCase cases[] = {
      {"every record", [](TRecordingScan& s) { s.all = true, s.last = 5000; }, int((5000 + runSlots - 1) / runSlots),
       5000},
      {"every 16th record: the gaps are read along",
       [](TRecordingScan& s) {
         for (uint32_t n = 1; n <= 5000; n += 16) s.wanted.insert(n);
       },
       int((5000 + runSlots - 1) / runSlots), 313},
      {"every 17th record: each a run of its own",
       [](TRecordingScan& s) {
         for (uint32_t n = 1; n <= 5000; n += 17) s.wanted.insert(n);
       },
       295, 295},
      {"records past the last slot are not there",
       [](TRecordingScan& s) { s.wanted = {4999, 5000, 5001, 9000}; }, 1, 2},
      {"nothing", [](TRecordingScan&) {}, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    t.file->ClearRecordCache();
    TRecordingScan scan;
    c.want(scan);
    TCountingCursor cursor;
    ASSERT_TRUE(t.file->ScanRecords(&cursor, scan));
    EXPECT_EQ(cursor.reads, c.reads);
    EXPECT_EQ(scan.seen.size(), c.seen);
    for (const auto& [n, what] : scan.seen) ASSERT_EQ(what.second, int32_t(n));
    EXPECT_EQ(t.file->CachedRecordCount(), 0u) << "the pass takes no cache slots";
    EXPECT_EQ(t.file->GetPhysicalRecordCount(), 5000u) << "nothing appended";
  }
  // Records in the cache are taken from there: no read at all.
  t.file->ClearRecordCache();
  for (uint32_t n = 10; n <= 12; ++n) ReadId(*t.file, n, false);
  {
    TRecordingScan scan;
    scan.wanted = {10, 11, 12};
    TCountingCursor cursor;
    ASSERT_TRUE(t.file->ScanRecords(&cursor, scan));
    EXPECT_EQ(cursor.reads, 0);
    EXPECT_EQ(scan.seen.size(), 3u);
  }
  // A cursor that resynchronises: nothing seen, the caller starts again.
  {
    TRecordingScan scan;
    scan.all = true;
    scan.last = 5000;
    TCountingCursor cursor;
    cursor.resync = true;
    EXPECT_FALSE(t.file->ScanRecords(&cursor, scan));
    EXPECT_TRUE(scan.seen.empty());
  }
}

// A cached change (of an open transaction, never written) is what the pass
// sees, not the slot in the file; a record the visit fails on is let go.
TEST(RecordScan, CachedChangesWinAndAFailedVisitLetsGo) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(300);
  t.owner.inTransaction = true;
  WriteId(*t.file, 7, 7007);
  WriteId(*t.file, 250, 250250);
  // Appended in the cache only: past the end of the file.
  const uint32_t appended = AppendRecord(*t.file, 301301);
  TRecordingScan scan;
  scan.all = true;
  scan.last = appended;
  TCountingCursor cursor;
  ASSERT_TRUE(t.file->ScanRecords(&cursor, scan));
  ASSERT_EQ(scan.seen.size(), size_t(appended));
  EXPECT_EQ(scan.seen[7].second, 7007);
  EXPECT_EQ(scan.seen[250].second, 250250);
  EXPECT_EQ(scan.seen[appended].second, 301301);
  EXPECT_EQ(scan.seen[8].second, 8);

  TRecordingScan failing;
  failing.wanted = {6, 7, 8};
  failing.onVisit = [](uint32_t n) {
    if (n == 7) throw std::runtime_error("visit failed");
  };
  EXPECT_THROW(t.file->ScanRecords(&cursor, failing), std::runtime_error);
  TRecord* r = nullptr;
  ASSERT_TRUE(t.file->GetRecord(nullptr, 7, false, false, true, r));
  EXPECT_EQ(r->UseCount(), 1) << "the pass gave record 7 back";
  t.file->ReleaseRecord(r);
}

// A file shorter than its header says: outside a transaction a missing slot
// is a read error, as for GetRecord; wanted records out of order are refused.
TEST(RecordScan, DamagedFilesAndCallersAreRefused) {
  TTempDir dir;
  const std::string path = dir.file("T.DAT");
  {
    TTestTable t(path);
    t.CreateNumbered(100);
  }
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 36 * 10);
  TTestTable t(path);
  t.file->Open();
  {
    TRecordingScan scan;
    scan.all = true;
    scan.last = 100;
    TCountingCursor cursor;
    EXPECT_EQ(ErrorCodeOf([&] { t.file->ScanRecords(&cursor, scan); }), ZEFTAR_READERR);
    TRecordingScan early;
    early.wanted = {1, 2, 90};
    EXPECT_EQ(ErrorCodeOf([&] { t.file->ScanRecords(&cursor, early); }), 0) << "slots 91 to 100 are not wanted";
  }
  struct TBackwards : TDataFile::TSlotScan {
    uint32_t NextWanted(uint32_t after) override { return after == 0 ? 5 : (after == 5 ? 3 : 0); }
    void Visit(uint32_t, const uint8_t*) override {}
  } backwards;
  EXPECT_EQ(ErrorCodeOf([&] { t.file->ScanRecords(nullptr, backwards); }), ZEFTAR_FILECORRUPT);
}

// A walk whose cursor visits every tenth record (a filter): one read takes
// the slots of many visited records, the slots between read along but not
// kept in the cache; a record the cursor skipped is still read when asked.
TEST(RecordScan, AFilteredWalkReadsLongRunsAndKeepsWhatItVisits) {
  struct TFilteredCursor : TCountingCursor {
    // Given, the records visited are handed over as a bitmap, which the
    // run's merge walks a word at a time.
    const TRecordsBitmap* bitmap = nullptr;
    const TRecordsBitmap* VisitedRecords() override { return bitmap; }
    uint32_t GetReadAheadSpan(uint32_t max, bool) override { return max; }
    bool MayVisit(uint32_t n) override { return n % 10 == 1; }
    uint32_t VisitSpan(uint32_t from, uint32_t visits, uint32_t maxSlots, bool forward) override {
      uint32_t seen = 1, span = 1;
      for (uint32_t k = 1; k < maxSlots && seen < visits; ++k) {
        if (!forward && k >= from) break;
        span = k + 1;
        if (MayVisit(forward ? from + k : from - k)) ++seen;
      }
      return std::min(span, maxSlots);
    }
  };
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.CreateNumbered(5000);
  TRecordsBitmap everyTenth;
  everyTenth.SetSize(5000);
  everyTenth.ClearAll();
  for (int32_t n = 1; n <= 5000; n += 10) everyTenth.SetBit(n);
  for (const bool byBitmap : {false, true}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      SCOPED_TRACE(byBitmap ? "visits by bitmap" : "visits asked one by one");
      t.file->ClearRecordCache();
      TFilteredCursor cursor;
      if (byBitmap) cursor.bitmap = &everyTenth;
      int visited = 0;
      for (uint32_t k = 0; k < 500; ++k) {
        const uint32_t n = forward ? 1 + 10 * k : 4991 - 10 * k;
        TRecord* r = nullptr;
        ASSERT_TRUE(t.file->GetRecord(&cursor, n, true, true, forward, r));
        ASSERT_EQ(GetId(*r), int32_t(n));
        t.file->ReleaseRecord(r);
        ++visited;
      }
      EXPECT_EQ(visited, 500);
      EXPECT_LE(cursor.reads, 12) << "500 records a tenth of the slots apart";
      EXPECT_LE(t.file->CachedRecordCount(), t.file->CacheCapacity());
      const int before = cursor.reads;
      EXPECT_EQ(ReadId(*t.file, forward ? 4992 : 2, false), int32_t(forward ? 4992 : 2));
      TRecord* r = nullptr;
      ASSERT_TRUE(t.file->GetRecord(&cursor, forward ? 4993 : 3, false, true, forward, r));
      t.file->ReleaseRecord(r);
      EXPECT_EQ(cursor.reads, before + 1) << "a skipped slot was not kept";
      ASSERT_TRUE(t.file->GetRecord(&cursor, forward ? 4981 : 21, false, true, forward, r));
      EXPECT_EQ(GetId(*r), int32_t(forward ? 4981 : 21));
      t.file->ReleaseRecord(r);
      EXPECT_EQ(cursor.reads, before + 1) << "a visited record was kept";
    }
  }
}

}  // namespace
