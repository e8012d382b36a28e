// Searches, steps, key positions, ranges and Find over an index on disk.
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "db/base/EngineErrors.h"
#include "db/base/RecordsBitmap.h"
#include "tests/db/storage/BTreeTestSupport.h"

namespace {

// A table of (Name, Number) rows, indexed on one or both fields.
class NavigatorTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = f.table.AddField(DataType::String, 20);
    number_ = f.table.AddField(DataType::Integer);
    f.Create();
  }
  std::vector<uint8_t> Row(const std::string& name, int32_t number, uint32_t autoInc = 1) {
    std::vector<uint8_t> r = f.table.NewRecord(autoInc);
    f.table.Put(r, name_, name.c_str(), name.size() + 1);
    f.table.Put(r, number_, &number, sizeof number);
    return r;
  }
  // Stores a row in the next slot and its key in the current index.
  uint32_t Add(const std::string& name, int32_t number) {
    uint32_t slot = uint32_t(f.table.slots.size() + 1);
    std::vector<uint8_t> r = Row(name, number, slot);
    f.table.AddRecord(r);
    f.tree->InsertKey(f.KeyOf(r).data(), slot);
    f.file->SetRecordCount(slot);
    return slot;
  }
  TKey Key(const std::string& name, int32_t number, uint32_t autoInc = 1) { return f.KeyOf(Row(name, number, autoInc)); }
  // The records of the cursor from its first to its last, by steps.
  std::vector<uint32_t> Records() {
    std::vector<uint32_t> out;
    TIndexNavigator& n = *f.navigator;
    n.GotoFirstEntry();
    if (!n.HasEntry()) return out;
    do out.push_back(n.GetCurrentRecordNumber());
    while (n.SkipEntries(1));
    return out;
  }

  BTreeFixture f;
  uint16_t name_ = 0, number_ = 0;
};

// Numbers 10, 20, ..., 10 n in a unique index on Number.
class NumberIndexTest : public NavigatorTest {
 protected:
  void Fill(int n) {
    f.Define({number_}, true, 0);
    for (int i = 1; i <= n; ++i) Add("", i * 10);
    f.navigator->CalcRangeBounds();
  }
  TKey NumberKey(int32_t v) { return Key("", v); }
};

TEST_F(NumberIndexTest, ExactSearchFindsTheKeyAtItsRankAndLeavesAMissAlone) {
  Fill(2000);
  TIndexNavigator& n = *f.navigator;
  ASSERT_TRUE(n.SearchKey(NumberKey(12340).data(), false, false));
  EXPECT_EQ(1234, n.KeyPosition());
  EXPECT_EQ(1234u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.Bof() || n.Eof());
  EXPECT_FALSE(n.SearchKey(NumberKey(12345).data(), false, false));
  EXPECT_EQ(1234u, n.GetCurrentRecordNumber());
}

TEST_F(NumberIndexTest, NearestSearchStandsOnTheNextKeyOrAtEofOnTheLast) {
  Fill(2000);
  TIndexNavigator& n = *f.navigator;
  EXPECT_FALSE(n.SearchKey(NumberKey(12345).data(), true, false));
  EXPECT_EQ(1235u, n.GetCurrentRecordNumber());
  EXPECT_EQ(1235, n.KeyPosition());
  EXPECT_FALSE(n.SearchKey(NumberKey(-5).data(), true, false));
  EXPECT_EQ(1u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.SearchKey(NumberKey(999999).data(), true, false));
  EXPECT_EQ(2000u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.Eof());
}

// Without strict change detection another process's change is noticed at the
// first page that has to come from disk; the search starts again from the root.
TEST_F(NumberIndexTest, AChangeNoticedWhileReadingRestartsFromTheRoot) {
  Fill(3000);
  f.Reopen();
  f.table.settings.StrictChangeDetection = false;
  f.table.changeReports = 1;
  TIndexNavigator& n = *f.navigator;
  ASSERT_TRUE(n.SearchKey(NumberKey(20000).data(), false, false));
  EXPECT_EQ(2000, n.KeyPosition());
  EXPECT_EQ(0, f.table.changeReports);
  EXPECT_GT(f.table.beginReads, 1);
  f.table.changeReports = 1;
  EXPECT_TRUE(f.tree->KeyExists(NumberKey(29990).data()));
  // A step onto a page not yet read reports the restart to its caller.
  f.Reopen();
  TIndexNavigator& fresh = *f.navigator;
  ASSERT_TRUE(fresh.SearchKey(NumberKey(10).data(), false, false));
  f.table.changeReports = 1;
  int steps = 0;
  while (fresh.NextIndexEntry()) ++steps;
  EXPECT_TRUE(fresh.Restarted());
  EXPECT_LT(steps, 2999);
}

// A skip that meets a change part-way starts again from where it began: the
// host's resynchronisation must see the position the skip started from.
TEST_F(NumberIndexTest, ASkipThatRestartsLandsWhereAnUndisturbedSkipWould) {
  Fill(3000);
  f.Reopen();
  f.table.settings.StrictChangeDetection = false;
  TIndexNavigator& n = *f.navigator;
  ASSERT_TRUE(n.SearchKey(NumberKey(10).data(), false, false));
  f.table.changeReports = 1;
  EXPECT_TRUE(n.SkipEntries(1500));
  EXPECT_EQ(0, f.table.changeReports);
  EXPECT_EQ(1501u, n.GetCurrentRecordNumber());
  EXPECT_EQ(1501, n.KeyPosition());
  EXPECT_FALSE(n.Bof() || n.Eof());
}

// A host that reports a change at every read would have every operation
// start again for ever: past the bound the operation gives up.
TEST_F(NumberIndexTest, AHostThatAlwaysReportsAChangeEndsInALockFailure) {
  Fill(3000);
  f.table.settings.StrictChangeDetection = false;
  TKey start = NumberKey(100), end = NumberKey(25000), key = NumberKey(20000);
  struct TCase {
    const char* name;
    bool positioned;  // starts on record 1, its pages cached
    std::function<void(TIndexNavigator&)> run;
  };
  const std::vector<TCase> cases = {
      {"search", false, [&](TIndexNavigator& n) { n.SearchKey(key.data(), true, false); }},
      {"first", false, [](TIndexNavigator& n) { n.GotoFirstEntry(); }},
      {"last", true, [](TIndexNavigator& n) { n.GotoLastEntry(); }},
      {"key position", true, [](TIndexNavigator& n) { n.GotoKeyPosition(1700); }},
      {"range", false, [&](TIndexNavigator& n) { n.SetRange(true, start.data(), 0, end.data(), 0); }},
      {"skip", true, [](TIndexNavigator& n) { n.SkipEntries(2500); }},
  };
  for (const TCase& c : cases) {
    f.Reopen();
    TIndexNavigator& n = *f.navigator;
    if (c.positioned) {
      ASSERT_TRUE(n.SearchKey(NumberKey(10).data(), false, false)) << c.name;
    }
    f.table.changeReports = 1 << 30;
    f.table.beginReads = 0;
    EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, ErrorCodeOf([&] { c.run(n); })) << c.name;
    EXPECT_EQ(TStorageCursor::MaxRestarts, f.table.beginReads) << c.name;
    f.table.changeReports = 0;
  }
}

// A cursor resting at BOF (EOF) that finds its key again stays at the crack
// although another writer put a record before the first (after the last):
// its next step is the new first (last) record.
TEST_F(NumberIndexTest, AKeptCrackStaysBeforeTheFirstOrAfterTheLastRecord) {
  Fill(100);
  TIndexNavigator& n = *f.navigator;
  n.GotoFirstEntry();
  n.SetBof(true);
  TKey first(n.GetCurrentEntry(), n.GetCurrentEntry() + f.position->KeyLength());
  f.tree->InsertKey(NumberKey(5).data(), 9001);
  n.SearchKey(first.data(), true, true);
  EXPECT_TRUE(n.Bof());
  EXPECT_FALSE(n.Eof());
  EXPECT_EQ(9001u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.SkipEntries(1));
  EXPECT_EQ(9001u, n.GetCurrentRecordNumber());

  n.GotoLastEntry();
  n.SetEof(true);
  TKey last(n.GetCurrentEntry(), n.GetCurrentEntry() + f.position->KeyLength());
  f.tree->InsertKey(NumberKey(5000).data(), 9002);
  n.SearchKey(last.data(), true, true);
  EXPECT_TRUE(n.Eof());
  EXPECT_FALSE(n.Bof());
  EXPECT_EQ(9002u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.SkipEntries(-1));
  EXPECT_EQ(9002u, n.GetCurrentRecordNumber());

  // Off the cracks the cursor stands on the key it searched, flags clear.
  n.SearchKey(NumberKey(500).data(), true, true);
  EXPECT_FALSE(n.Bof() || n.Eof());
  EXPECT_EQ(50u, n.GetCurrentRecordNumber());
}

TEST_F(NumberIndexTest, SearchInAnEmptyIndexLeavesNoRecord) {
  f.Define({number_}, true, 0);
  EXPECT_FALSE(f.navigator->SearchKey(NumberKey(5).data(), true, false));
  EXPECT_FALSE(f.navigator->HasEntry());
  EXPECT_TRUE(f.navigator->Bof() && f.navigator->Eof());
  EXPECT_EQ(0u, f.navigator->GetCurrentRecordNumber());
}

TEST_F(NumberIndexTest, StepsCrossLeafPagesBothWaysAndStopAtTheCracks) {
  Fill(1500);
  TIndexNavigator& n = *f.navigator;
  n.GotoFirstEntry();
  EXPECT_FALSE(n.SkipEntries(-1));
  EXPECT_TRUE(n.Bof());
  EXPECT_EQ(1u, n.GetCurrentRecordNumber());
  // From the crack the first step lands on the first record.
  EXPECT_TRUE(n.SkipEntries(1));
  EXPECT_EQ(1u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.SkipEntries(999));
  EXPECT_EQ(1000u, n.GetCurrentRecordNumber());
  EXPECT_EQ(1000, n.KeyPosition());
  EXPECT_TRUE(n.SkipEntries(-600));
  EXPECT_EQ(400u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.SkipEntries(5000));
  EXPECT_TRUE(n.Eof());
  EXPECT_EQ(1500u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.SkipEntries(-1));
  EXPECT_EQ(1500u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.Eof());
}

// A walk with no range and no filter takes each next entry as it comes; a
// walk in a range that holds every key looks at each key on the way. Both
// must stand on the same record at the same key position after every step,
// across leaves, from either crack and from an entry, and stop at the same
// end with the same crack.
TEST_F(NumberIndexTest, APlainWalkAndAWalkInARangeHoldingEveryKeyAgreeStepByStep) {
  constexpr int kRows = 1500;
  Fill(kRows);
  TIndexNavigator& n = *f.navigator;
  struct TStart {
    const char* name;
    int32_t keyPosition;  // 0: the first entry's crack, -1: the last entry's
    int step;
  };
  const TStart starts[] = {
      {"forward from the first crack", 0, 1},   {"back from the last crack", -1, -1},
      {"forward from an entry", 700, 1},        {"back from an entry", 700, -1},
      {"forward off the last entry", kRows, 1}, {"back off the first entry", 1, -1},
  };
  struct TState {
    uint32_t record;
    int32_t keyPosition;
    bool bof, eof, moved;
    bool operator==(const TState&) const = default;
  };
  const auto walk = [&](const TStart& s) {
    if (s.keyPosition == 0) {
      n.GotoFirstEntry();
      n.SkipEntries(-1);
    } else if (s.keyPosition < 0) {
      n.GotoLastEntry();
      n.SkipEntries(1);
    } else {
      n.GotoKeyPosition(s.keyPosition);
    }
    std::vector<TState> states;
    for (int i = 0; i <= kRows; ++i) {
      const bool moved = n.SkipEntries(s.step);
      states.push_back({n.GetCurrentRecordNumber(), n.KeyPosition(), n.Bof(), n.Eof(), moved});
      if (!moved) break;
    }
    return states;
  };
  const TKey low = NumberKey(0), high = NumberKey(10 * kRows + 10);
  for (const TStart& s : starts) {
    n.ResetRange();
    const std::vector<TState> plain = walk(s);
    n.SetRange(true, low.data(), 0, high.data(), 0);
    ASSERT_EQ(kRows, n.GetRecordCount()) << s.name;
    const std::vector<TState> ranged = walk(s);
    EXPECT_TRUE(plain == ranged) << s.name;
    // Every step moved by one record until the end.
    ASSERT_FALSE(plain.empty()) << s.name;
    EXPECT_FALSE(plain.back().moved) << s.name;
    for (size_t i = 0; i + 1 < plain.size(); ++i)
      EXPECT_EQ(plain[i].keyPosition, int32_t(plain[i].record)) << s.name << " step " << i;
  }
  n.ResetRange();
}

TEST_F(NumberIndexTest, KeyPositionsGoToTheNthRecordAndMarkTheEnds) {
  Fill(3000);
  TIndexNavigator& n = *f.navigator;
  for (int32_t k : {1, 2, 453, 454, 1500, 2999, 3000}) {
    n.GotoKeyPosition(k);
    EXPECT_EQ(uint32_t(k), n.GetCurrentRecordNumber()) << k;
    EXPECT_EQ(k, n.GetRecordPosition()) << k;
    EXPECT_FALSE(n.Bof() || n.Eof()) << k;
  }
  n.GotoKeyPosition(0);
  EXPECT_TRUE(n.Bof());
  n.GotoKeyPosition(3001);
  EXPECT_TRUE(n.Eof());
}

// A navigator makes its leaf copies as it first needs them, and hands them
// from one position to another as it moves: whatever a cursor does first,
// and a second move after it, land where they land on a navigator that has
// moved before.
TEST_F(NumberIndexTest, EveryFirstMoveOfANewNavigatorLandsAsOnAUsedOne) {
  Fill(1500);
  struct TMove {
    const char* name;
    std::function<void(TIndexNavigator&)> move;
  };
  const std::vector<TMove> moves = {
      {"clear", [](TIndexNavigator& n) { n.ClearPosition(); }},
      {"first", [](TIndexNavigator& n) { n.GotoFirstEntry(); }},
      {"last", [](TIndexNavigator& n) { n.GotoLastEntry(); }},
      {"next", [](TIndexNavigator& n) { n.NextIndexEntry(); }},
      {"prior", [](TIndexNavigator& n) { n.PriorIndexEntry(); }},
      {"skip", [](TIndexNavigator& n) { n.SkipEntries(700); }},
      {"skip back", [](TIndexNavigator& n) { n.SkipEntries(-3); }},
      {"exact", [this](TIndexNavigator& n) { n.SearchKey(NumberKey(7770).data(), false, false); }},
      {"miss", [this](TIndexNavigator& n) { n.SearchKey(NumberKey(7775).data(), false, false); }},
      {"nearest", [this](TIndexNavigator& n) { n.SearchKey(NumberKey(7775).data(), true, false); }},
      {"past the end",
       [this](TIndexNavigator& n) { n.SearchKey(NumberKey(99999).data(), true, false); }},
      {"rank", [](TIndexNavigator& n) { n.GotoKeyPosition(1234); }},
      {"count", [](TIndexNavigator& n) { n.CountPosition(); }},
      {"bounds", [](TIndexNavigator& n) { n.CalcRangeBounds(); }},
  };
  const auto state = [](TIndexNavigator& n) {
    return std::tuple(n.HasEntry(), n.GetCurrentRecordNumber(), n.Bof(), n.Eof());
  };
  for (const TMove& a : moves) {
    for (const TMove& b : moves) {
      TIndexNavigator fresh(*f.position, f.table);
      TIndexNavigator& used = *f.navigator;
      used.GotoKeyPosition(500);
      used.SkipEntries(2);
      used.ClearPosition();
      a.move(fresh);
      a.move(used);
      ASSERT_EQ(state(used), state(fresh)) << a.name;
      b.move(fresh);
      b.move(used);
      ASSERT_EQ(state(used), state(fresh)) << a.name << " then " << b.name;
      if (fresh.HasEntry()) {
        EXPECT_EQ(used.GetRecordPosition(), fresh.GetRecordPosition()) << a.name << " then " << b.name;
      }
    }
  }
}

TEST_F(NumberIndexTest, RangeBoundsCountTheKeysInsideAndStepsStayInside) {
  Fill(2000);
  TIndexNavigator& n = *f.navigator;
  TKey start = NumberKey(1005), end = NumberKey(15000);
  n.SetRange(true, start.data(), 0, end.data(), 0);
  EXPECT_EQ(101, n.RangeFirst());
  EXPECT_EQ(1500, n.RangeLast());
  EXPECT_EQ(1400, n.GetRecordCount());
  std::vector<uint32_t> records = Records();
  ASSERT_EQ(1400u, records.size());
  EXPECT_EQ(101u, records.front());
  EXPECT_EQ(1500u, records.back());
  n.GotoFirstEntry();
  EXPECT_EQ(1, n.GetRecordPosition());
  n.GotoKeyPosition(10);
  EXPECT_EQ(110u, n.GetCurrentRecordNumber());
  // A key between two keys of the range: the next one in the range.
  EXPECT_FALSE(n.SearchKey(NumberKey(5005).data(), true, false));
  EXPECT_EQ(501u, n.GetCurrentRecordNumber());
  // Outside the range: its first or last record.
  EXPECT_FALSE(n.SearchKey(NumberKey(10).data(), true, false));
  EXPECT_EQ(101u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.SearchKey(NumberKey(19000).data(), true, false));
  EXPECT_EQ(1500u, n.GetCurrentRecordNumber());
  // The bounds follow the table's changes.
  TKey inside = NumberKey(1006);
  f.tree->InsertKey(inside.data(), 9001);
  n.UpdateAfterRecordChange(9001, nullptr);
  EXPECT_EQ(1401, n.GetRecordCount());
  f.tree->DeleteKey(NumberKey(5000).data());
  f.tree->DeleteKey(NumberKey(20).data());
  n.UpdateAfterRecordDelete(2);
  EXPECT_EQ(100, n.RangeFirst());
  EXPECT_EQ(1400, n.GetRecordCount());
  f.tree->InsertKey(NumberKey(20).data(), 2);
  f.tree->InsertKey(NumberKey(5000).data(), 500);
  f.tree->DeleteKey(inside.data());
  n.CalcRangeBounds();
  // Resetting restores the whole table.
  n.ResetRange();
  EXPECT_EQ(2000, n.GetRecordCount());
  EXPECT_EQ(2000u, Records().size());
}

TEST_F(NumberIndexTest, ARangeWhoseStartIsAboveItsEndHoldsNothing) {
  Fill(100);
  TIndexNavigator& n = *f.navigator;
  TKey start = NumberKey(500), end = NumberKey(400);
  n.SetRange(true, start.data(), 0, end.data(), 0);
  EXPECT_EQ(0, n.GetRecordCount());
  EXPECT_TRUE(Records().empty());
  // Between two keys, with none inside.
  TKey s2 = NumberKey(501), e2 = NumberKey(509);
  n.SetRange(true, s2.data(), 0, e2.data(), 0);
  EXPECT_EQ(0, n.GetRecordCount());
  EXPECT_TRUE(Records().empty());
}

// A missing end bound used to be a key of zeros, which admits nothing.
TEST_F(NumberIndexTest, AMissingBoundLeavesThatEndOfTheRangeOpen) {
  Fill(300);
  TIndexNavigator& n = *f.navigator;
  TKey start = NumberKey(2000);
  n.SetRange(true, start.data(), 0, nullptr, 0);
  EXPECT_EQ(101, n.GetRecordCount());
  EXPECT_EQ(200u, Records().front());
  EXPECT_EQ(300u, Records().back());
  TKey end = NumberKey(95);
  n.SetRange(true, nullptr, 0, end.data(), 0);
  EXPECT_EQ(9, n.GetRecordCount());
  n.SetRange(true, nullptr, 0, nullptr, 0);
  EXPECT_EQ(300, n.GetRecordCount());
}

// A bound not set since the range was last cleared is open, whatever an
// earlier range (of this navigator, or of one freed before it was made)
// held: read through the navigator, and walked when the range is activated
// with only the other end set.
TEST_F(NumberIndexTest, ABoundNotSetSinceTheLastClearIsOpen) {
  Fill(50);
  const std::vector<uint8_t> low(IndexFileLimits::MaxKeyLength, 0x00), high(IndexFileLimits::MaxKeyLength, 0xFF);
  auto bounds = [&](const TIndexNavigator& n) {
    return std::make_pair(std::vector<uint8_t>(n.RangeStartKey(), n.RangeStartKey() + low.size()),
                          std::vector<uint8_t>(n.RangeEndKey(), n.RangeEndKey() + high.size()));
  };
  // The records from `from` to `to` (by Number), the long way.
  auto between = [](int from, int to) {
    std::vector<uint32_t> out;
    for (int i = 1; i <= 50; ++i)
      if (i * 10 >= from && i * 10 <= to) out.push_back(uint32_t(i));
    return out;
  };
  const TKey start = NumberKey(120), end = NumberKey(200);
  struct TCase {
    const char* name;
    bool setStart, setEnd;
    int from, to;
  };
  const TCase cases[] = {{"start only", true, false, 120, 500},
                         {"end only", false, true, 10, 200},
                         {"neither", false, false, 10, 500},
                         {"both", true, true, 120, 200}};
  for (bool fresh : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fresh ? ", new navigator" : ""));
      // A narrow range first, then cleared (or its navigator freed).
      TKey a = NumberKey(300), b = NumberKey(310);
      f.navigator->SetRangeStartKey(a.data());
      f.navigator->SetRangeEndKey(b.data());
      f.navigator->ActivateRange();
      f.navigator->CalcRangeBounds();
      ASSERT_EQ(between(300, 310), Records());
      if (fresh) {
        f.navigator.reset();
        f.navigator = std::make_unique<TIndexNavigator>(*f.position, f.table);
      } else {
        f.navigator->ClearRange();
      }
      EXPECT_EQ(bounds(*f.navigator), std::make_pair(low, high));
      if (c.setStart) f.navigator->SetRangeStartKey(start.data());
      if (c.setEnd) f.navigator->SetRangeEndKey(end.data());
      f.navigator->ActivateRange();
      f.navigator->CalcRangeBounds();
      EXPECT_EQ(between(c.from, c.to), Records());
      EXPECT_EQ(int32_t(between(c.from, c.to).size()), f.navigator->GetRecordCount());
      f.navigator->ClearRange();
    }
  }
}

TEST_F(NavigatorTest, OpenEndsWorkInADescendingIndexToo) {
  f.Define({number_}, true, 0, "Down", true);
  for (int i = 1; i <= 50; ++i) Add("", i);
  TKey start = Key("", 20);
  f.navigator->SetRange(true, start.data(), 0, nullptr, 0);
  std::vector<uint32_t> records = Records();
  ASSERT_EQ(20u, records.size());
  EXPECT_EQ(20u, records.front());
  EXPECT_EQ(1u, records.back());
}

TEST_F(NavigatorTest, ARangeOnOneValueOfANonUniqueIndexHoldsEveryRecordWithIt) {
  f.Define({name_}, false, KeyCompression::Both);
  for (int i = 0; i < 600; ++i) Add(i % 3 == 0 ? "SMITH" : (i % 3 == 1 ? "JONES" : "BROWN"), i);
  TKey smith = Key("SMITH", 0, 77777);
  f.navigator->SetRange(true, smith.data(), 1, smith.data(), 1);
  EXPECT_EQ(200, f.navigator->GetRecordCount());
  std::vector<uint32_t> records = Records();
  ASSERT_EQ(200u, records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(uint32_t(3 * i + 1), records[i]);
  // The same through a record buffer.
  std::vector<uint8_t> row = Row("JONES", 5, 1);
  f.navigator->SetRange(false, row.data(), 0, row.data(), 0);
  EXPECT_EQ(200, f.navigator->GetRecordCount());
}

// The range buffers once held 522 bytes, four short of the longest key.
TEST(NavigatorLongKeyTest, TheLongestNonUniqueKeyIsKeptWholeAsARangeBound) {
  BTreeFixture f;
  uint16_t a = f.table.AddField(DataType::String, 250);
  uint16_t b = f.table.AddField(DataType::String, 250);
  uint16_t c = f.table.AddField(DataType::String, 16);
  f.Create();
  f.Define({a, b, c}, false, 0);
  ASSERT_EQ(IndexFileLimits::MaxKeyLength, f.position->KeyLength());
  std::vector<TKey> keys;
  for (uint32_t r = 1; r <= 5; ++r) {
    std::vector<uint8_t> row = f.table.NewRecord(r);
    std::string same(250, 'S');
    f.table.Put(row, a, same.c_str(), 251);
    f.table.Put(row, b, same.c_str(), 251);
    f.table.Put(row, c, "tail", 5);
    keys.push_back(f.KeyOf(row));
    f.tree->InsertKey(keys.back().data(), r);
  }
  f.file->SetRecordCount(5);
  // Keys that differ only in their auto-increment suffix bound the range.
  f.navigator->SetRangeStartKey(keys[1].data());
  f.navigator->SetRangeEndKey(keys[2].data());
  f.navigator->ActivateRange();
  f.navigator->CalcRangeBounds();
  EXPECT_EQ(2, f.navigator->RangeFirst());
  EXPECT_EQ(3, f.navigator->RangeLast());
  f.navigator->GotoFirstEntry();
  EXPECT_EQ(2u, f.navigator->GetCurrentRecordNumber());
  f.navigator->GotoLastEntry();
  EXPECT_EQ(3u, f.navigator->GetCurrentRecordNumber());
  // Through SetRange the bound covers every key with those fields.
  f.navigator->SetRange(true, keys[1].data(), 0, keys[2].data(), 0);
  EXPECT_EQ(5, f.navigator->GetRecordCount());
}

// With a locale collation the highest text is not a run of 0xFF bytes ("y"
// with diaeresis sorts beside "y"): a partial key in a descending index is
// padded with the language's highest character.
TEST_F(NavigatorTest, PartialTextUnderALocaleIsPaddedWithItsHighestCharacter) {
  f.position->SetCollation(0x0407, 0);
  f.Define({name_}, true, 0, "Down", true);
  Add("BAKER", 0);
  Add("BAZAAR", 0);
  Add("BALL", 0);
  Add("CARTER", 0);
  f.navigator->CalcRangeBounds();
  EXPECT_EQ((std::vector<uint32_t>{4, 2, 3, 1}), Records());
  std::vector<uint8_t> row = Row("BA", 0);
  EXPECT_TRUE(f.navigator->Find(false, row.data(), 0, false, 2));
  EXPECT_EQ(2u, f.navigator->GetCurrentRecordNumber());
}

TEST_F(NavigatorTest, AFilteredSearchSkipsRecordsThatDoNotPass) {
  f.Define({number_}, true, 0);
  for (int i = 1; i <= 100; ++i) Add("", i);
  f.navigator->CalcRangeBounds();
  for (uint32_t r = 2; r <= 100; r += 2) f.table.filter.insert(r);
  f.navigator->SetFiltered(true);
  TIndexNavigator& n = *f.navigator;
  EXPECT_FALSE(n.SearchKey(Key("", 33).data(), false, false));
  EXPECT_FALSE(n.SearchKey(Key("", 33).data(), true, false));
  EXPECT_EQ(34u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.SearchKey(Key("", 40).data(), false, false));
  std::vector<uint32_t> records = Records();
  ASSERT_EQ(50u, records.size());
  EXPECT_EQ(2u, records.front());
  EXPECT_EQ(100u, records.back());
  EXPECT_EQ(50, n.GetRecordCount());
  // Nothing passes beyond the last: the last that passes, at EOF.
  f.table.filter = {10, 20};
  EXPECT_FALSE(n.SearchKey(Key("", 50).data(), true, false));
  EXPECT_EQ(20u, n.GetCurrentRecordNumber());
  EXPECT_TRUE(n.Eof());
}

TEST_F(NavigatorTest, FindByLeadingFieldsAndPartialText) {
  f.Define({name_, number_}, true, 0);
  Add("BAKER", 2);
  Add("BAKER", 1);
  Add("BALL", 7);
  Add("CARTER", 3);
  f.navigator->CalcRangeBounds();
  TIndexNavigator& n = *f.navigator;
  // One of two key fields: the first key with that name.
  std::vector<uint8_t> row = Row("BAKER", 99);
  EXPECT_TRUE(n.Find(false, row.data(), 1, false, 0));
  EXPECT_EQ(2u, n.GetCurrentRecordNumber());
  // Three leading characters of the name.
  row = Row("BALLOON", 0);
  EXPECT_TRUE(n.Find(false, row.data(), 0, false, 3));
  EXPECT_EQ(3u, n.GetCurrentRecordNumber());
  row = Row("BAZ", 0);
  EXPECT_FALSE(n.Find(false, row.data(), 0, true, 3));
  EXPECT_EQ(4u, n.GetCurrentRecordNumber());
  // Whole keys.
  row = Row("BAKER", 2);
  EXPECT_TRUE(n.Find(false, row.data(), 2, false, 0));
  EXPECT_EQ(1u, n.GetCurrentRecordNumber());
  row = Row("ZEBRA", 0);
  EXPECT_FALSE(n.Find(false, row.data(), 2, true, 0));
  EXPECT_EQ(4u, n.GetCurrentRecordNumber());
  EXPECT_FALSE(n.Eof());
  EXPECT_FALSE(n.Find(false, nullptr, 2, true, 0));
}

TEST_F(NavigatorTest, FindWithPartialTextInADescendingIndex) {
  f.Define({name_}, true, 0, "Down", true);
  Add("BAKER", 0);
  Add("BALL", 0);
  Add("CARTER", 0);
  Add("ADAMS", 0);
  f.navigator->CalcRangeBounds();
  // In descending order BALL comes before BAKER: it is the first with "BA".
  std::vector<uint8_t> row = Row("BA", 0);
  EXPECT_TRUE(f.navigator->Find(false, row.data(), 0, false, 2));
  EXPECT_EQ(2u, f.navigator->GetCurrentRecordNumber());
  row = Row("BZ", 0);
  EXPECT_FALSE(f.navigator->Find(false, row.data(), 0, true, 2));
  EXPECT_EQ(2u, f.navigator->GetCurrentRecordNumber());
  EXPECT_EQ((std::vector<uint32_t>{3, 2, 1, 4}), Records());
}

TEST_F(NavigatorTest, FindOnANonUniqueIndexComparesTheFieldsOnly) {
  f.Define({name_}, false, KeyCompression::Prefix);
  Add("ADAMS", 0);
  Add("MILLER", 0);
  Add("MILLER", 0);
  Add("YOUNG", 0);
  f.navigator->CalcRangeBounds();
  std::vector<uint8_t> row = Row("MILLER", 0, 999);
  EXPECT_TRUE(f.navigator->Find(false, row.data(), 0, false, 0));
  EXPECT_EQ(2u, f.navigator->GetCurrentRecordNumber());
}

TEST_F(NavigatorTest, ResyncFindsTheCurrentRecordAfterTheIndexChanges) {
  f.Define({number_}, true, 0, "ByNumber");
  int byName = 0;
  std::vector<uint32_t> slots;
  for (int i = 0; i < 300; ++i) slots.push_back(Add("N" + std::to_string(900 - i), i));
  byName = f.Define({name_}, true, 0, "ByName");
  for (uint32_t r : slots) f.tree->InsertKey(f.KeyOf(f.table.slots[r - 1]).data(), r);
  f.position->SetCurrentIndex(1);
  f.navigator->CalcRangeBounds();
  f.navigator->GotoKeyPosition(100);
  uint32_t record = f.navigator->GetCurrentRecordNumber();
  ASSERT_EQ(100u, record);
  f.table.current = f.table.slots[record - 1];
  f.manager->SwitchIndex(uint8_t(byName));
  EXPECT_EQ(record, f.navigator->GetCurrentRecordNumber());
  EXPECT_EQ(300 - 100 + 1, f.navigator->KeyPosition());
  f.manager->SetIndexName("BYNUMBER");
  EXPECT_EQ(1, f.position->CurrentIndex());
  EXPECT_EQ(record, f.navigator->GetCurrentRecordNumber());
}

// A tree of long keys (200 characters wide: 19 to a page, so that a few
// thousand keys make three levels) under the product's two page buffers,
// with a model of its keys and their slots.
struct TLongKeyTree {
  BTreeFixture f;
  uint16_t text = 0;
  std::map<std::string, uint32_t> model;
  std::mt19937 random;

  TLongKeyTree(size_t keys, uint32_t range, uint32_t seed) : random(seed) {
    f.table.settings.IndexBufferBytes = 2 * 8192;
    text = f.table.AddField(DataType::String, 200);
    f.Create();
    f.Define({text}, true, 0);
    while (model.size() < keys) {
      const uint32_t v = random() % range;
      if (model.count(Name(v))) continue;
      const uint32_t slot = f.table.AddRecord(Row(Name(v)));
      f.tree->InsertKey(f.KeyOf(Row(Name(v))).data(), slot);
      model[Name(v)] = slot;
    }
    f.file->SetRecordCount(uint32_t(model.size()));
    f.Reopen();
    f.table.settings.StrictChangeDetection = false;
  }
  static std::string Name(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "K%07u", v);
    return std::string(b);
  }
  std::vector<uint8_t> Row(const std::string& value) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    f.table.Put(r, text, value.c_str(), value.size() + 1);
    return r;
  }
  // Looks the key of v up: found or not, the record and the rank are the
  // model's.
  void Check(uint32_t v, const std::string& where) {
    TIndexNavigator& n = *f.navigator;
    const std::string probe = Name(v);
    const bool found = n.SearchKey(f.KeyOf(Row(probe)).data(), true, false);
    auto it = model.lower_bound(probe);
    ASSERT_EQ(found, it != model.end() && it->first == probe) << where << " " << probe;
    if (it == model.end()) --it;
    ASSERT_EQ(n.GetCurrentRecordNumber(), it->second) << where << " " << probe;
    ASSERT_EQ(n.KeyPosition(), int32_t(std::distance(model.begin(), it) + 1)) << where << " " << probe;
  }
};

// Lookups in a tree of more than two levels with the product's two page
// buffers per index: the root and the page above the leaves stay cached and
// each leaf is read into the cursor's own page, so that lookups under one
// branch read one page each. Every answer, and every rank, is the model's,
// also when a read notices another writer and the descent starts again.
TEST(NavigatorTwoBufferTest, LookupsUnderOneBranchReadOnlyTheirLeafAndAgreeWithAModel) {
  TLongKeyTree t(1500, 100000, 31);
  BTreeFixture& f = t.f;
  auto& model = t.model;
  auto& random = t.random;
  auto name = TLongKeyTree::Name;
  auto check = [&](uint32_t v, const std::string& where) { t.Check(v, where); };
  for (int i = 0; i < 400; ++i) {
    // Now and then a read reports another writer's change.
    if (i % 37 == 0) f.table.changeReports = 1;
    check(uint32_t(random() % 100000), "anywhere " + std::to_string(i));
    if (testing::Test::HasFatalFailure()) return;
  }
  f.table.changeReports = 0;
  // Keys of one stretch lie under one branch page; after the first lookup
  // there each reads its leaf alone.
  auto from = model.lower_bound(name(50000));
  const uint32_t low = uint32_t(std::stoul(from->first.substr(1)));
  std::advance(from, 8);
  const uint32_t high = uint32_t(std::stoul(from->first.substr(1)));
  check(low, "first");
  const int before = f.table.beginReads;
  for (int i = 0; i < 100; ++i) {
    check(low + uint32_t(random() % (high - low + 1)), "stretch " + std::to_string(i));
    if (testing::Test::HasFatalFailure()) return;
  }
  // A page read takes the read view once; leaves of the stretch may share
  // a page with the previous lookup, which needs none. Before, the branch
  // above the leaves went for every leaf: two reads a lookup.
  EXPECT_LE(f.table.beginReads - before, 100 + 2);
  // The two buffers, and the branch pages kept beside them.
  EXPECT_LE(f.file->CachedPageCount(f.position->CurrentIndex()), 2u + TIndexFile::BranchPagesBeyondBudget);
}

// Lookups spread over a whole tree whose second level holds several pages:
// once each branch page was read, a lookup reads its leaf alone, however
// many branches lie below the root. A tree with more branch pages than the
// index may keep beyond its buffers still answers every lookup as the
// model does, with the cache bounded; so do lookups whose reads notice
// another writer (the cache is emptied and filled again).
struct TBranchCase {
  const char* name;
  int keys;
  // Every branch page fits beside the two buffers.
  bool branchesFit;
  // Every how many lookups a read reports another writer's change (0: never).
  int changeEvery;
};

class NavigatorBranchCacheTest : public testing::TestWithParam<TBranchCase> {};

TEST_P(NavigatorBranchCacheTest, LookupsAnywhereReadOnlyTheirLeafOnceTheBranchesAreCached) {
  const TBranchCase c = GetParam();
  TLongKeyTree t(size_t(c.keys), 1000000, 57);
  BTreeFixture& f = t.f;
  auto& model = t.model;
  auto& random = t.random;
  auto check = [&](uint32_t v, const std::string& where) { t.Check(v, where); };
  // Every fourth key in order: each branch page is met.
  int k = 0;
  for (auto it = model.begin(); it != model.end(); ++it, ++k) {
    if (k % 4 != 0) continue;
    check(uint32_t(std::stoul(it->first.substr(1))), "in order");
    if (testing::Test::HasFatalFailure()) return;
  }
  const int index = f.position->CurrentIndex();
  const int before = f.table.beginReads;
  const int lookups = 300;
  for (int i = 0; i < lookups; ++i) {
    if (c.changeEvery > 0 && i % c.changeEvery == 0) f.table.changeReports = 1;
    check(uint32_t(random() % 1000000), "anywhere " + std::to_string(i));
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_LE(f.file->CachedPageCount(index), 2u + TIndexFile::BranchPagesBeyondBudget) << i;
  }
  f.table.changeReports = 0;
  const int reads = f.table.beginReads - before;
  if (c.branchesFit && c.changeEvery == 0) {
    // A key past the last entry of its leaf also reads the next leaf (one
    // lookup in about thirteen); a branch page read again would cost most
    // lookups a second read.
    EXPECT_LE(reads, lookups + lookups / 8);
  } else {
    // Each lookup reads at least its leaf; a cache emptied by a change or
    // too small for every branch reads more, as before.
    EXPECT_GE(reads, lookups / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, NavigatorBranchCacheTest,
                         testing::Values(TBranchCase{"SomeBranches", 1500, true, 0},
                                         TBranchCase{"SomeBranchesAnotherWriter", 1500, true, 37},
                                         TBranchCase{"MoreBranchesThanKept", 12000, false, 0},
                                         TBranchCase{"MoreBranchesAnotherWriter", 12000, false, 23}),
                         [](const testing::TestParamInfo<TBranchCase>& info) { return info.param.name; });

// --- Ranks of exact lookups ---

struct TRankCase {
  uint8_t compression;
  bool unique;
  bool descending;
  // Page buffers of the index: two (the product's), or enough for some of
  // the leaves, so that lookups recycle buffers from anywhere in the cache.
  uint32_t pageBuffers = 2;
};

std::string RankCaseName(const testing::TestParamInfo<TRankCase>& info) {
  return "Compression" + std::to_string(info.param.compression) + (info.param.unique ? "Unique" : "NonUnique") +
         (info.param.descending ? "Descending" : "Ascending") + std::to_string(info.param.pageBuffers) + "Buffers";
}

class NavigatorRankTest : public testing::TestWithParam<TRankCase> {};

// An exact lookup leaves its rank to the first question about it. Asked
// right away, after keys were inserted and deleted around it (the looked-up
// key among them), after steps, after other lookups recycled every page
// buffer, and when the count's own reads notice another writer, the rank is
// the model's at the moment of the question. The model orders the keys as
// the index does: by their bytes, reversed for a descending index (language
// 0 compares bytes), non-unique keys apart by their auto-increment suffix.
TEST_P(NavigatorRankTest, ExactLookupsCountTheirRankWhenAskedAsTheIndexIsThen) {
  const TRankCase c = GetParam();
  BTreeFixture f;
  f.table.settings.IndexBufferBytes = int32_t(c.pageBuffers * 8192);
  // Long keys: about 19 to a page, so that 600 keys make three levels.
  const uint16_t name = f.table.AddField(DataType::String, 200);
  const uint16_t number = f.table.AddField(DataType::Integer);
  f.Create();
  f.Define({name, number}, c.unique, c.compression, "Ix", c.descending);
  f.table.settings.StrictChangeDetection = false;
  auto order = [descending = c.descending](const TKey& a, const TKey& b) { return descending ? b < a : a < b; };
  std::map<TKey, uint32_t, decltype(order)> model(order);
  std::mt19937 random(811u + c.compression * 7u + (c.unique ? 1u : 0u) + (c.descending ? 2u : 0u));
  uint32_t autoInc = 0;
  auto newKey = [&] {
    static const char* prefixes[] = {"", "SHARED-PREFIX-", "SHARED-PREFIX-LONGER-", "Z"};
    std::string text = prefixes[random() % 4];
    for (int i = int(random() % 6); i > 0; --i) text.push_back("ABC"[random() % 3]);
    const int32_t value = int32_t(random() % 30) - 5;
    std::vector<uint8_t> r = f.table.NewRecord(++autoInc);
    f.table.Put(r, name, text.c_str(), text.size() + 1);
    f.table.Put(r, number, &value, sizeof value);
    return f.KeyOf(r);
  };
  auto insert = [&] {
    const TKey key = newKey();
    if (model.count(key)) return;
    const uint32_t record = f.table.AddRecord({});
    f.tree->InsertKey(key.data(), record);
    model[key] = record;
    f.file->SetRecordCount(uint32_t(model.size()));
  };
  auto erase = [&](std::map<TKey, uint32_t, decltype(order)>::iterator it) {
    f.tree->DeleteKey(it->first.data());
    model.erase(it);
    f.file->SetRecordCount(uint32_t(model.size()));
  };
  auto pick = [&] { return std::next(model.begin(), long(random() % model.size())); };
  auto rankOf = [&](const TKey& key) { return int32_t(std::distance(model.begin(), model.lower_bound(key)) + 1); };
  while (model.size() < 600) insert();
  TIndexNavigator other(*f.position, f.table);
  int counted = 0;
  for (int step = 0; step < 1500; ++step) {
    const std::string at = "step " + std::to_string(step);
    if (random() % 3 == 0) insert();
    if (model.size() > 400 && random() % 4 == 0) erase(pick());
    TIndexNavigator& n = *f.navigator;
    n.CalcRangeBounds();
    const auto target = pick();
    const TKey key = target->first;
    const uint32_t record = target->second;
    ASSERT_TRUE(n.SearchKey(key.data(), false, false)) << at;
    ASSERT_EQ(n.GetCurrentRecordNumber(), record) << at;
    ASSERT_EQ(std::vector<uint8_t>(n.GetCurrentEntry(), n.GetCurrentEntry() + key.size()), key) << at;
    int32_t expected = rankOf(key);
    switch (step % 6) {
      case 0:  // asked right away
        break;
      case 1:  // keys inserted and deleted before the question
        for (int i = 0; i < 8; ++i) insert();
        for (int i = 0; i < 3; ++i) erase(pick());
        expected = rankOf(key);
        break;
      case 2:  // the looked-up key itself deleted: the place where it stood
        erase(model.find(key));
        expected = rankOf(key);
        break;
      case 3: {  // steps first, both ways
        const int32_t steps = int32_t(random() % 3) + 1;
        const bool forward = random() % 2 == 0;
        const int32_t room = forward ? int32_t(model.size()) - expected : expected - 1;
        if (room < steps) break;
        ASSERT_TRUE(n.SkipEntries(forward ? steps : -steps)) << at;
        expected += forward ? steps : -steps;
        break;
      }
      case 4:  // other lookups recycle every page buffer
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(other.SearchKey(pick()->first.data(), false, false)) << at;
        break;
      case 5:  // the count's reads notice another writer and start again
        f.table.changeReports = 1;
        break;
    }
    // Steps keep the rank uncounted.
    ASSERT_TRUE(n.PositionPending()) << at;
    ++counted;
    ASSERT_EQ(n.KeyPosition(), expected) << at;
    ASSERT_FALSE(n.PositionPending()) << at;
    ASSERT_EQ(n.GetRecordPosition(), expected) << at;
    f.table.changeReports = 0;
    // A counted rank moves with the steps.
    if (expected >= 1 && expected < int32_t(model.size()) && step % 6 != 2) {
      ASSERT_TRUE(n.SkipEntries(1)) << at;
      ASSERT_EQ(n.KeyPosition(), expected + 1) << at;
    }
  }
  EXPECT_EQ(counted, 1500);
}

INSTANTIATE_TEST_SUITE_P(EveryShape, NavigatorRankTest,
                         testing::Values(TRankCase{0, true, false}, TRankCase{0, false, false},
                                         TRankCase{0, true, true}, TRankCase{1, false, true},
                                         TRankCase{2, true, false}, TRankCase{3, false, false},
                                         TRankCase{3, true, true}, TRankCase{0, true, false, 12},
                                         TRankCase{2, false, true, 12}),
                         RankCaseName);

// A key range's records marked into a bitmap a leaf at a time stand for
// the walk that sets the current record's bit and steps by
// NextIndexEntryInRange until it fails: the same bits, the same last
// position and the same restart, whatever the index's order, collation and
// compression and wherever the range's ends fall among the leaves.
struct TMarkCase {
  const char* Name;
  bool OnName;
  bool Descending;
  uint16_t Language;
};

class NavigatorMarkTest : public NavigatorTest, public testing::WithParamInterface<TMarkCase> {
 protected:
  struct TWalked {
    std::vector<uint32_t> Records;
    bool Has = false;
    uint32_t Current = 0;
    int32_t Position = 0;
    bool Restarted = false;
    bool operator==(const TWalked&) const = default;
  };
  void Fill() {
    const TMarkCase& c = GetParam();
    f.position->SetCollation(c.Language, 0);
    f.Define({c.OnName ? name_ : number_}, !c.OnName, c.OnName ? KeyCompression::Both : 0, "Ix", c.Descending);
    const char* words[] = {"ADAMS", "baker", "BAKER", "JONES", "SMITH", "\xDC" "bel"};
    // Record order is not key order: the bits fall all over the bitmap.
    for (int i = 0; i < 3000; ++i) Add(words[i % 6], (i * 7919 % 3000) * 10 + 10);
  }
  // Bounds of the range: a key of the indexed field, or an open end.
  void Range(const std::optional<std::string>& low, const std::optional<std::string>& high) {
    const bool onName = GetParam().OnName;
    auto key = [&](const std::optional<std::string>& v) {
      return onName ? Key(*v, 0, 77777) : Key("", int32_t(std::stol(*v)));
    };
    TKey a = low ? key(low) : TKey{}, b = high ? key(high) : TKey{};
    f.navigator->SetRange(true, low ? a.data() : nullptr, onName ? 1 : 0, high ? b.data() : nullptr, onName ? 1 : 0);
  }
  // From the range's first entry; reports: another process's change shown
  // to that many reads after the first entry is found.
  TWalked Walk(bool marked, int reports = 0) {
    TIndexNavigator& n = *f.navigator;
    TRecordsBitmap bitmap;
    bitmap.SetSize(int32_t(f.table.slots.size()));
    n.GotoFirstEntry();
    f.table.changeReports = reports;
    if (n.HasEntry()) {
      if (marked) {
        n.MarkRecordsToRangeEnd(bitmap);
      } else {
        do bitmap.SetBit(int32_t(n.GetCurrentRecordNumber()));
        while (n.NextIndexEntryInRange());
      }
    }
    TWalked w;
    w.Restarted = n.Restarted();
    f.table.changeReports = 0;
    bitmap.ForEachSet(1, bitmap.RecordCount(), false, [&](int32_t r) {
      w.Records.push_back(uint32_t(r));
      return true;
    });
    w.Has = n.HasEntry();
    w.Current = n.GetCurrentRecordNumber();
    w.Position = n.KeyPosition();
    return w;
  }
};

TEST_P(NavigatorMarkTest, MarkingALeafAtATimeEndsWhereTheStepsEnd) {
  Fill();
  const bool onName = GetParam().OnName;
  std::vector<std::optional<std::string>> bounds;
  if (onName)
    bounds = {std::nullopt, "A", "BAKER", "JONES", "SMITH", "ZZZ"};
  else
    bounds = {std::nullopt, "10", "15", "4530", "4540", "9070", "15005", "29990", "30000", "40000"};
  for (const auto& low : bounds) {
    for (const auto& high : bounds) {
      Range(low, high);
      const std::string what = low.value_or("open") + " to " + high.value_or("open");
      const TWalked stepped = Walk(false);
      EXPECT_EQ(stepped, Walk(true)) << what;
    }
  }
  // Every end over the first few leaves, so that some end on a leaf's last
  // key and some on the next leaf's first.
  if (!onName) {
    for (int end = 10; end <= 10000; end += 10) {
      Range("10", std::to_string(end));
      const TWalked stepped = Walk(false);
      ASSERT_EQ(stepped, Walk(true)) << end;
    }
    // Keys removed in key order leave the cached leaves' first entries
    // behind a front gap: marking reads from where the entries start now.
    for (int removed = 10; removed <= 500; removed += 10) f.tree->DeleteKey(Key("", removed).data());
    for (int removed = 4600; removed <= 6000; removed += 10) f.tree->DeleteKey(Key("", removed).data());
    for (const auto& low : bounds) {
      for (const auto& high : bounds) {
        Range(low, high);
        const std::string what = "after removals, " + low.value_or("open") + " to " + high.value_or("open");
        const TWalked stepped = Walk(false);
        EXPECT_EQ(stepped, Walk(true)) << what;
      }
    }
  }
  // A change of another process met on the way to a later leaf: both stop
  // at the same leaf and report the restart.
  auto reopened = [&] {
    f.Reopen();
    f.position->SetCollation(GetParam().Language, 0);
    f.table.settings.StrictChangeDetection = false;
    Range(std::nullopt, std::nullopt);
  };
  for (int reports : {1, 2}) {
    reopened();
    const TWalked stepped = Walk(false, reports);
    reopened();
    const TWalked marked = Walk(true, reports);
    EXPECT_EQ(stepped, marked) << reports;
    EXPECT_TRUE(marked.Restarted) << reports;
    EXPECT_LT(marked.Records.size(), f.table.slots.size()) << reports;
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, NavigatorMarkTest,
                         testing::Values(TMarkCase{"NumberUp", false, false, 0}, TMarkCase{"NumberDown", false, true, 0},
                                         TMarkCase{"NameUp", true, false, 0},
                                         TMarkCase{"NameLocaleDown", true, true, 0x0407}),
                         [](const testing::TestParamInfo<TMarkCase>& info) { return std::string(info.param.Name); });

}  // namespace
