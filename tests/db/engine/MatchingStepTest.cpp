// GetNextMatchingRecord steps as GetNextRecord steps, passing over the
// records its test turns down: each case walks a table with it and, beside
// it, with GetNextRecord and the same test record by record, and holds the
// two to the same records, positions, ends and counts after every call,
// while another process changes the table between calls (or this one does,
// in a transaction), with record caches of a few records so that the calls
// read the file and see the other's change in the middle of a call.
#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/db/engine/FilterTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

using TMatch = TDataCursor::TMatchResult;

// The test every case asks: Amount below a bound, a null never passes.
struct TBelow {
  uint16_t offset = 0;
  int32_t bound = 0;
  static bool Passes(const void* context, const uint8_t* record) {
    const auto& t = *static_cast<const TBelow*>(context);
    if (record[t.offset] == 0) return false;
    int32_t v;
    std::memcpy(&v, record + t.offset + 1, sizeof v);
    return v < t.bound;
  }
};

// What GetNextMatchingRecord promises, one GetNextRecord at a time.
TMatch StepByStep(TDataCursor& c, uint8_t* buffer, const TDataCursor::TRecordTest& test, uint32_t limit,
                  uint32_t& passedOver) {
  for (uint32_t passed = 0;;) {
    if (c.GetNextRecord(buffer) != ZEFTAR_NONE) return TMatch::End;
    if (test(buffer)) return TMatch::Found;
    ++passedOver;
    if (++passed >= limit) return TMatch::Limit;
  }
}

// The rows of the other writer's round k (Ids from 100,000 on): five
// appended, the Amount of rows spread over the table changed (some to pass
// the bound, some to fail it), and rows deleted, among them rows the
// walking cursors stand on or are about to reach.
constexpr int32_t kRows = 700;
int32_t NewId(int round, int i) { return 100000 + round * 10 + i; }
int32_t ChangedId(int round, int i) { return 1 + (round * 131 + i * 97) % kRows; }
int32_t DeletedId(int round, int i) { return 1 + (round * 53 + i * 211 + 7) % kRows; }

struct TStepCase {
  const char* name;
  const char* index;    // "" for record order, else the index walked
  const char* filter;   // a filter on the cursors, or null
  bool range;           // a range on the index (Name from "N1" to "N6")
  int32_t bound;        // the test: Amount < bound
  uint32_t limit;       // records a call may pass over
  uint32_t cacheRecords;  // record cache, in records (0: the default)
  bool calculated;      // a calculated column: the record buffer is not the stored record
  bool strict;          // strict change detection
  bool ownTransaction;  // this process changes the table, in a transaction, between calls
};

const TStepCase kCases[] = {
    {"record order, one in ten passes", "", nullptr, false, 10, 256, 8, false, false, false},
    {"record order, a call passes over few", "", nullptr, false, 10, 3, 8, false, false, false},
    {"record order, nothing passes", "", nullptr, false, -1000, 64, 8, false, false, false},
    {"record order, everything passes", "", nullptr, false, 1000, 256, 8, false, false, false},
    {"record order, a filter on the cursor", "", "Id > 40 AND Id < 650", false, 30, 256, 8, false, false, false},
    {"record order, the default cache", "", nullptr, false, 20, 256, 0, false, false, false},
    {"record order, strict change detection", "", nullptr, false, 10, 256, 8, false, true, false},
    {"record order, a calculated column", "", nullptr, false, 10, 256, 8, true, false, false},
    {"record order, in a transaction", "", nullptr, false, 10, 256, 8, false, false, true},
    {"primary index", "Primary", nullptr, false, 10, 256, 8, false, false, false},
    {"primary index with a filter", "Primary", "Amount <> 5", false, 15, 17, 8, false, false, false},
    // Few rows a leaf pass: a step's read takes the next leaves along.
    {"primary index, a sparse filter", "Primary", "Amount < 12", false, 50, 256, 8, false, false, false},
    {"primary index, a sparse filter, in a transaction", "Primary", "Amount < 12", false, 50, 256, 8, false, false,
     true},
    {"secondary index, a sparse filter", "ByName", "Amount < 12", false, 6, 256, 8, false, false, false},
    {"secondary index", "ByName", nullptr, false, 10, 256, 8, false, false, false},
    {"secondary index, a range", "ByName", nullptr, true, 50, 256, 8, false, false, false},
    {"secondary index, strict", "ByName", nullptr, false, 10, 5, 8, false, true, false},
    {"secondary index, in a transaction", "ByAmount", nullptr, false, 60, 256, 8, false, false, true},
};

class MatchingStepTest : public TFilterFixture, public ::testing::WithParamInterface<TStepCase> {
 protected:
  static std::vector<uint8_t> Row(TDataCursor& c, int32_t id, std::optional<int32_t> amount) {
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.InitRecord(b.data());
    PutInt(c, b.data(), ItemField::Id, id);
    PutText(c, b.data(), ItemField::Name, "N" + std::to_string(id % 9) + "-" + std::to_string(id));
    PutInt(c, b.data(), ItemField::Amount, amount);
    return b;
  }
  static bool FindRow(TDataCursor& c, int32_t id, std::vector<uint8_t>& b) {
    std::vector<uint8_t> key(c.RecordBufferSize());
    c.ClearRecordBuffer(key.data());
    PutInt(c, key.data(), ItemField::Id, id);
    b.assign(c.RecordBufferSize(), 0);
    return c.Find(false, key.data(), 1, false, 0, b.data());
  }
  // Round k of the changes, through cursor w (primary index).
  static void ChangeRound(TDataCursor& w, int round) {
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> b = Row(w, NewId(round, i), (round * 7 + i * 3) % 40);
      w.AppendRecord(b.data(), false);
    }
    std::vector<uint8_t> b;
    for (int i = 0; i < 6; ++i) {
      if (!FindRow(w, ChangedId(round, i), b)) continue;
      PutInt(w, b.data(), ItemField::Amount, (round + i) % 2 ? 3 : 90);
      w.ModifyRecord(b.data(), true, false);
    }
    for (int i = 0; i < 4; ++i)
      if (FindRow(w, DeletedId(round, i), b)) w.DeleteRecord(b.data(), false);
  }

  TDataCursor& Walker(TDataDirectory* d, const TStepCase& k) {
    auto c = std::make_unique<TDataCursor>(d);
    c->SetTableName("Items");
    c->SetRecordNumberOrder(std::strlen(k.index) == 0);
    c->OpenCursor();
    if (std::strcmp(k.index, "Primary") == 0) c->SwitchIndex(IndexNumber::Primary);
    else if (std::strlen(k.index) > 0) c->SetIndexName(k.index);
    if (k.calculated) {
      TFieldDescriptor twice = MakeField("Twice", DataType::Integer);
      std::vector<TFieldDescriptor> fields = {c->Field(1), c->Field(2), c->Field(3), twice};
      fields[3].SetFieldNumber(4);
      fields[3].SetCalculated(true);
      c->SetFieldDescriptors(4, fields.data());
      c->SetCalculatedExpression(4, CompileFor(*c, "Amount * 2"));
    }
    if (k.range) {
      std::vector<uint8_t> low(c->RecordBufferSize()), high(c->RecordBufferSize());
      c->ClearRecordBuffer(low.data());
      c->ClearRecordBuffer(high.data());
      PutText(*c, low.data(), ItemField::Name, std::string("N1"));
      PutText(*c, high.data(), ItemField::Name, std::string("N6"));
      c->SetRange(false, low.data(), 1, high.data(), 1);
    }
    if (k.filter)
      c->ActivateFilter(c->AddFilter(nullptr, k.filter, nullptr, false, nullptr, false, true, true, false, false));
    c->SetToBegin();
    cursors.push_back(std::move(c));
    return *cursors.back();
  }
};

TEST_P(MatchingStepTest, StepsAsGetNextRecordDoesWhileTheTableChanges) {
  const TStepCase& k = GetParam();
  CreateItems("Items", true);
  // The other process changes a round of rows each time it is told to; it
  // opens its own files once told to, before the parent opens any.
  TForkedChild other([&](TForkedChild& self) -> int {
    const pid_t parent = ::getppid();
    auto waitForParent = [&] {
      while (!self.Wait(1000))
        if (::getppid() != parent) return false;
      return true;
    };
    if (!waitForParent()) return 0;
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Test", folder.path().string(), false);
    TDataCursor w(d);
    w.SetTableName("Items");
    w.OpenCursor();
    w.SwitchIndex(IndexNumber::Primary);
    for (int round = 0;; ++round) {
      if (round > 0 && !waitForParent()) return 0;
      ChangeRound(w, round);
      self.Signal();
    }
  });
  struct TIgnorePipeSignal {
    void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~TIgnorePipeSignal() { ::signal(SIGPIPE, was); }
  } ignorePipeSignal;

  {
    TDataCursor& w = Open("Items");
    w.SwitchIndex(IndexNumber::Primary);
    std::mt19937 rng(7);
    for (int32_t id = 1; id <= kRows; ++id) {
      const std::optional<int32_t> amount =
          rng() % 12 ? std::optional<int32_t>(int32_t(rng() % 100)) : std::nullopt;
      std::vector<uint8_t> b = Row(w, id, amount);
      w.AppendRecord(b.data(), false);
    }
  }
  // Each walker in a session of its own: each sees the other process's
  // change at its own reads, as it would alone. In a transaction both are
  // this session's, and a third cursor changes the rows.
  TDataDirectory* mine = dir;
  TDataDirectory* theirs = k.ownTransaction ? dir : OtherUser();
  for (TDataDirectory* d : {mine, theirs}) {
    TDataSession* s = d->DataSession();
    if (k.cacheRecords) s->SetRecordBufferSize(k.cacheRecords * 41);
    s->SetStrictChangeDetection(k.strict);
  }
  TDataCursor* writer = nullptr;
  if (k.ownTransaction) {
    writer = &Open("Items");
    writer->SwitchIndex(IndexNumber::Primary);
    dir->StartTxn(false);
  }
  TDataCursor& fast = Walker(mine, k);
  TDataCursor& slow = Walker(theirs, k);
  TBelow below{fast.Field(ItemField::Amount).RecordOffset(), k.bound};
  const TDataCursor::TRecordTest test{&TBelow::Passes, &below};
  std::vector<uint8_t> a(fast.RecordBufferSize()), b(slow.RecordBufferSize());
  int round = 0, calls = 0, found = 0;
  uint32_t passedFast = 0, passedSlow = 0;
  for (;; ++calls) {
    ASSERT_LT(calls, 100000) << k.name;
    const std::string where = std::string(k.name) + ", call " + std::to_string(calls);
    std::fill(a.begin(), a.end(), uint8_t(0xA5));
    const TMatch x = fast.GetNextMatchingRecord(a.data(), test, k.limit, passedFast);
    const TMatch y = StepByStep(slow, b.data(), test, k.limit, passedSlow);
    ASSERT_EQ(int(x), int(y)) << where;
    ASSERT_EQ(passedFast, passedSlow) << where;
    // After a call that only passed over records the buffer is not the
    // record's: the caller gets none.
    if (x != TMatch::Limit) { ASSERT_TRUE(a == b) << where << ", result " << int(x); }
    ASSERT_EQ(fast.GetCurrentRecordNumber(), slow.GetCurrentRecordNumber()) << where;
    ASSERT_EQ(fast.GetKeyPosition(), slow.GetKeyPosition()) << where;
    ASSERT_EQ(fast.AtEOF(), slow.AtEOF()) << where;
    ASSERT_EQ(fast.AtBOF(), slow.AtBOF()) << where;
    if (x == TMatch::Found) {
      ++found;
      EXPECT_TRUE(test(a.data())) << where;
    }
    if (x == TMatch::End) break;
    // A round of changes every few calls.
    if (calls % 3 == 1 && round < 12) {
      if (k.ownTransaction) {
        ChangeRound(*writer, round++);
      } else {
        other.Signal();
        ASSERT_TRUE(other.Wait(600 * 1000)) << "the other process stopped at " << where;
        ++round;
      }
    }
  }
  // After the end both stand after the same last record, and come back to
  // it the same way.
  ASSERT_EQ(fast.GetPriorRecord(a.data()), slow.GetPriorRecord(b.data())) << k.name;
  EXPECT_TRUE(a == b) << k.name;
  EXPECT_GT(round, 0) << k.name << ": the table changed along the walk";
  if (k.bound > 0) { EXPECT_GT(found, 0) << k.name; }
  if (k.ownTransaction) dir->CommitTxn(true, false, false);
  other.Kill();
  other.Join();
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchingStepTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TStepCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
