// B-tree shape: keys inserted and deleted against a std::multimap model in
// every compression mode, through splits, merges, borrows, root growth and
// collapse, a small page cache and close and reopen; and the edge cases of
// the page operations.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "db/base/EngineErrors.h"
#include "tests/db/storage/BTreeTestSupport.h"

namespace {

// --- The model test ---

struct TModelCase {
  uint8_t compression;
  bool unique;
};

std::string CaseName(const testing::TestParamInfo<TModelCase>& info) {
  return "Compression" + std::to_string(info.param.compression) + (info.param.unique ? "Unique" : "NonUnique");
}

class BTreeModelTest : public testing::TestWithParam<TModelCase> {};

// Records of a table with a text field and an integer field, indexed on
// both. The model maps (text, number) to the record; equal pairs keep their
// insertion order, as the auto-increment suffix orders them in the index.
class TModelTable {
 public:
  using TValue = std::pair<std::string, int32_t>;

  explicit TModelTable(BTreeFixture& f) : f_(f) {
    name_ = f.table.AddField(DataType::String, 120);
    number_ = f.table.AddField(DataType::Integer);
  }
  uint16_t Name() const { return name_; }
  uint16_t Number() const { return number_; }

  std::vector<uint8_t> Record(const TValue& v, uint32_t autoInc) const {
    std::vector<uint8_t> r = f_.table.NewRecord(autoInc);
    f_.table.Put(r, name_, v.first.c_str(), v.first.size() + 1);
    f_.table.Put(r, number_, &v.second, sizeof v.second);
    return r;
  }

  struct TRow {
    uint32_t record;
    uint32_t autoInc;
  };
  std::multimap<TValue, TRow> model;

 private:
  BTreeFixture& f_;
  uint16_t name_ = 0, number_ = 0;
};

// Long shared prefixes, zero tails of every length, and collisions.
TModelTable::TValue RandomValue(std::mt19937& rng) {
  static const char* prefixes[] = {"", "ALPHA", "ALPHABET", "ALPHABETICAL-ORDER-OF-THINGS", "Z"};
  std::string text = prefixes[rng() % 5];
  int extra = int(rng() % 9);
  for (int i = 0; i < extra; ++i) text.push_back("ABC"[rng() % 3]);
  if (rng() % 17 == 0) text.assign(100 + rng() % 20, 'Q');
  return {text, int32_t(rng() % 40) - 5};
}

void CheckAgainstModel(BTreeFixture& f, TModelTable& t, bool walkBackward) {
  TTreeWalk walk = WalkTree(f);
  ASSERT_EQ(t.model.size(), walk.keys.size());
  ASSERT_EQ(t.model.size(), f.RootKeyCount());
  size_t i = 0;
  for (const auto& [value, row] : t.model) {
    ASSERT_EQ(f.KeyOf(t.Record(value, row.autoInc)), walk.keys[i]) << "entry " << i;
    ASSERT_EQ(row.record, walk.records[i]) << "entry " << i;
    ++i;
  }
  // The cursor sees the same order, forwards and backwards, with key positions.
  TIndexNavigator& n = *f.navigator;
  n.CalcRangeBounds();
  n.GotoFirstEntry();
  i = 0;
  for (const auto& [value, row] : t.model) {
    ASSERT_TRUE(n.HasEntry());
    ASSERT_EQ(row.record, n.GetCurrentRecordNumber()) << "step " << i;
    ASSERT_EQ(int32_t(i + 1), n.KeyPosition());
    bool moved = n.SkipEntries(1);
    ASSERT_EQ(i + 1 < t.model.size(), moved);
    ++i;
  }
  if (!t.model.empty()) {
    EXPECT_TRUE(n.Eof());
  }
  if (!walkBackward) return;
  n.GotoLastEntry();
  i = t.model.size();
  for (auto it = t.model.rbegin(); it != t.model.rend(); ++it) {
    ASSERT_EQ(it->second.record, n.GetCurrentRecordNumber());
    ASSERT_EQ(int32_t(i), n.KeyPosition());
    n.SkipEntries(-1);
    --i;
  }
  if (!t.model.empty()) {
    EXPECT_TRUE(n.Bof());
  }
}

TEST_P(BTreeModelTest, RandomInsertsAndDeletesMatchAMultimap) {
  const TModelCase c = GetParam();
  BTreeFixture f;
  TModelTable t(f);
  f.Create();
  f.Define({t.Name(), t.Number()}, c.unique, c.compression);
  std::mt19937 rng(7919u + c.compression * 31u + (c.unique ? 1u : 0u));
  uint32_t nextRecord = 1, nextAutoInc = 1;
  int maxDepth = 0, duplicatesRefused = 0;
  const int steps = 4000;
  for (int step = 0; step < steps; ++step) {
    // Stretches inside a transaction, where a delete finds and removes its
    // key in one descent, and outside one, where it takes two.
    f.table.inTransaction = (step / 250) % 2 == 1;
    // Grow first, then shrink back to a few keys so that merges and root
    // collapse get their turn.
    int insertPercent = step < steps / 2 ? 70 : 25;
    if (t.model.empty() || int(rng() % 100) < insertPercent) {
      TModelTable::TValue v = RandomValue(rng);
      uint32_t autoInc = nextAutoInc++;
      TKey key = f.KeyOf(t.Record(v, autoInc));
      bool present = t.model.count(v) > 0;
      if (c.unique) {
        ASSERT_EQ(present, f.tree->IsDuplicateKey(key.data())) << "step " << step;
        if (present) {
          ++duplicatesRefused;
          continue;
        }
      } else {
        ASSERT_FALSE(f.tree->IsDuplicateKey(key.data()));
      }
      uint32_t record = nextRecord++;
      f.tree->InsertKey(key.data(), record);
      auto it = t.model.insert({v, {record, autoInc}});
      f.file->SetRecordCount(uint32_t(t.model.size()));
      // The new key is found at its rank.
      ASSERT_TRUE(f.navigator->SearchKey(key.data(), false, false)) << "step " << step;
      ASSERT_EQ(int32_t(std::distance(t.model.begin(), it) + 1), f.navigator->KeyPosition()) << "step " << step;
      ASSERT_EQ(record, f.navigator->GetCurrentRecordNumber());
    } else {
      auto it = t.model.begin();
      std::advance(it, rng() % t.model.size());
      TKey key = f.KeyOf(t.Record(it->first, it->second.autoInc));
      f.tree->DeleteKey(key.data());
      t.model.erase(it);
      f.file->SetRecordCount(uint32_t(t.model.size()));
      ASSERT_FALSE(f.tree->KeyExists(key.data())) << "step " << step;
      ASSERT_FALSE(f.navigator->SearchKey(key.data(), false, false)) << "step " << step;
    }
    ASSERT_EQ(t.model.size(), f.RootKeyCount()) << "step " << step;
    if (step % 200 == 0 || step == steps - 1) {
      maxDepth = std::max(maxDepth, WalkTree(f).depth);
      CheckAgainstModel(f, t, step % 400 == 0);
      if (HasFatalFailure()) return;
    }
    if (step == steps / 4 || step == steps / 2 || step == steps - 1) {
      f.table.inTransaction = false;
      f.Reopen();
      CheckAgainstModel(f, t, true);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(maxDepth, 2);
  if (c.unique) {
    EXPECT_GT(duplicatesRefused, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCompression, BTreeModelTest,
                         testing::Values(TModelCase{0, false}, TModelCase{1, false}, TModelCase{2, false},
                                         TModelCase{3, false}, TModelCase{0, true}, TModelCase{1, true},
                                         TModelCase{2, true}, TModelCase{3, true}),
                         CaseName);

// --- Keys arriving in order ---

// Keys that arrive ascending or descending, in ascending runs from random
// starting points, or at random, against the model: inserts at the right end
// of the tree take a shorter way to their place, which must give the tree
// the same keys in the same places as the full search, through splits at
// every level, deletions in between, duplicate refusals and reopening.
enum class TArrival { Ascending, Descending, Runs, Random };

struct TArrivalCase {
  TArrival arrival;
  uint8_t compression;
  bool unique;
};

std::string ArrivalName(const testing::TestParamInfo<TArrivalCase>& info) {
  static const char* names[] = {"Ascending", "Descending", "Runs", "Random"};
  return std::string(names[int(info.param.arrival)]) + "Compression" + std::to_string(info.param.compression) +
         (info.param.unique ? "Unique" : "NonUnique");
}

class BTreeArrivalTest : public testing::TestWithParam<TArrivalCase> {};

TEST_P(BTreeArrivalTest, KeysInAnyArrivalOrderMatchAMultimap) {
  const TArrivalCase c = GetParam();
  BTreeFixture f;
  TModelTable t(f);
  f.Create();
  f.Define({t.Name(), t.Number()}, c.unique, c.compression);
  std::mt19937 rng(4099u + unsigned(c.arrival) * 17u + c.compression * 5u + (c.unique ? 1u : 0u));
  auto valueOf = [](uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08u", n);
    return TModelTable::TValue{text, int32_t(n % 7) - 3};
  };
  uint32_t counter = 0, runLeft = 0, nextRecord = 1, nextAutoInc = 1;
  auto nextValue = [&]() -> uint32_t {
    switch (c.arrival) {
      case TArrival::Ascending:
        return counter += 1 + rng() % 3;
      case TArrival::Descending:
        return 90000000u - (counter += 1 + rng() % 3);
      case TArrival::Runs:
        if (runLeft == 0) runLeft = 20 + rng() % 60, counter = rng() % 80000000u;
        --runLeft;
        return counter += 1 + rng() % 2;
      case TArrival::Random:
        break;
    }
    return rng() % 80000000u;
  };
  int refused = 0, deleted = 0, refusedInOneCall = 0;
  const int steps = 2500;
  for (int step = 0; step < steps; ++step) {
    // Stretches inside a transaction, where the check and the insert of
    // InsertKeyUnlessDuplicate share one descent, and outside one.
    f.table.inTransaction = (step / 300) % 2 == 1;
    if (!t.model.empty() && step > 100 && rng() % 100 < 15) {
      auto it = t.model.begin();
      std::advance(it, rng() % t.model.size());
      TKey key = f.KeyOf(t.Record(it->first, it->second.autoInc));
      f.tree->DeleteKey(key.data());
      t.model.erase(it);
      ++deleted;
    } else {
      // Now and then a value the index holds already, taken at random or the
      // last one (the right end of the tree for keys arriving ascending).
      TModelTable::TValue v;
      if (!t.model.empty() && rng() % 10 == 0)
        v = rng() % 2 ? std::prev(t.model.end())->first : std::next(t.model.begin(), rng() % t.model.size())->first;
      else
        v = valueOf(nextValue());
      const uint32_t autoInc = nextAutoInc++;
      TKey key = f.KeyOf(t.Record(v, autoInc));
      const bool present = t.model.count(v) > 0;
      if (step % 2 == 1) {
        // The check and the insert in one call: a refused key changes
        // nothing, key counts included (the root's count below, each
        // branch's in CheckAgainstModel).
        const uint32_t record = nextRecord;
        ASSERT_EQ(!(c.unique && present), f.tree->InsertKeyUnlessDuplicate(key.data(), record)) << "step " << step;
        if (c.unique && present) {
          ++refused, ++refusedInOneCall;
        } else {
          ++nextRecord;
          auto it = t.model.insert({v, {record, autoInc}});
          f.file->SetRecordCount(uint32_t(t.model.size()));
          ASSERT_TRUE(f.navigator->SearchKey(key.data(), false, false)) << "step " << step;
          ASSERT_EQ(int32_t(std::distance(t.model.begin(), it) + 1), f.navigator->KeyPosition()) << "step " << step;
        }
        ASSERT_EQ(t.model.size(), f.RootKeyCount()) << "step " << step;
        continue;
      }
      // The insert's own descent and the exact search agree.
      ASSERT_EQ(c.unique && present, f.tree->IsDuplicateKey(key.data())) << "step " << step;
      ASSERT_EQ(c.unique && present, f.tree->KeyExists(key.data())) << "step " << step;
      if (c.unique && present) {
        ++refused;
        continue;
      }
      const uint32_t record = nextRecord++;
      f.tree->InsertKey(key.data(), record);
      auto it = t.model.insert({v, {record, autoInc}});
      f.file->SetRecordCount(uint32_t(t.model.size()));
      ASSERT_TRUE(f.navigator->SearchKey(key.data(), false, false)) << "step " << step;
      ASSERT_EQ(int32_t(std::distance(t.model.begin(), it) + 1), f.navigator->KeyPosition()) << "step " << step;
    }
    f.file->SetRecordCount(uint32_t(t.model.size()));
    ASSERT_EQ(t.model.size(), f.RootKeyCount()) << "step " << step;
    if (step % 250 == 249) {
      CheckAgainstModel(f, t, step % 1000 == 999);
      if (HasFatalFailure()) return;
    }
  }
  f.table.inTransaction = false;
  const TTreeWalk walk = WalkTree(f);
  // Uncompressed leaves of these keys hold about 30 entries: three levels of
  // branches and leaves, each split on the way.
  EXPECT_GE(walk.depth, c.compression == 0 ? 3 : 2);
  f.Reopen();
  CheckAgainstModel(f, t, true);
  EXPECT_GT(deleted, 0);
  if (c.unique) {
    EXPECT_GT(refused, 0);
  }
  if (c.unique) {
    EXPECT_GT(refusedInOneCall, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryArrival, BTreeArrivalTest,
    testing::Values(TArrivalCase{TArrival::Ascending, 0, true}, TArrivalCase{TArrival::Ascending, 3, false},
                    TArrivalCase{TArrival::Ascending, 0, false}, TArrivalCase{TArrival::Descending, 0, true},
                    TArrivalCase{TArrival::Descending, 2, false}, TArrivalCase{TArrival::Runs, 0, true},
                    TArrivalCase{TArrival::Runs, 1, false}, TArrivalCase{TArrival::Random, 0, true},
                    TArrivalCase{TArrival::Random, 3, true}),
    ArrivalName);

// Keys removed in key order, as a delete of many records walking an index
// removes them: each removal takes a leaf's first entry, whose successor's
// key goes up into the branches (inside a transaction while the removal's
// own descent still holds them). The tree must keep its branch keys, counts
// and links right (WalkTree) and its keys those of the model, in every
// compression mode, for runs from the start, from random places, and from
// the end backwards, in and out of a transaction.
TEST(BTreeOrderedRemovalTest, KeysRemovedInKeyOrderKeepTheTreeSound) {
  enum class TOrder { FromTheStart, RunsFromRandomPlaces, FromTheEnd };
  struct TCase {
    uint8_t compression;
    bool unique;
    TOrder order;
  };
  const TCase cases[] = {{0, true, TOrder::FromTheStart},         {3, false, TOrder::FromTheStart},
                         {1, true, TOrder::FromTheStart},         {2, false, TOrder::RunsFromRandomPlaces},
                         {0, false, TOrder::RunsFromRandomPlaces}, {3, true, TOrder::RunsFromRandomPlaces},
                         {0, true, TOrder::FromTheEnd},           {3, false, TOrder::FromTheEnd}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("compression " + std::to_string(c.compression) + (c.unique ? " unique" : " non-unique") +
                 " order " + std::to_string(int(c.order)));
    BTreeFixture f;
    TModelTable t(f);
    f.Create();
    f.Define({t.Name(), t.Number()}, c.unique, c.compression);
    std::mt19937 rng(6007u + c.compression * 13u + unsigned(c.order));
    const uint32_t count = 3000;
    for (uint32_t n = 1; n <= count; ++n) {
      char text[16];
      std::snprintf(text, sizeof text, "%08u", (n * 7919u) % 100000u);
      const TModelTable::TValue v{text, int32_t(n % 5)};
      f.tree->InsertKey(f.KeyOf(t.Record(v, n)).data(), n);
      t.model.insert({v, {n, n}});
    }
    f.file->SetRecordCount(count);
    ASSERT_GE(WalkTree(f).depth, 2);
    int step = 0;
    while (t.model.size() > 40) {
      f.table.inTransaction = (step / 400) % 2 == 0;
      auto it = c.order == TOrder::FromTheEnd ? std::prev(t.model.end()) : t.model.begin();
      size_t run = 200;
      if (c.order == TOrder::RunsFromRandomPlaces) {
        it = std::next(t.model.begin(), long(rng() % t.model.size()));
        run = 5 + rng() % 60;
      }
      for (; run > 0 && t.model.size() > 40; --run, ++step) {
        const TKey key = f.KeyOf(t.Record(it->first, it->second.autoInc));
        f.tree->DeleteKey(key.data());
        if (c.order == TOrder::FromTheEnd) {
          it = t.model.erase(it);
          if (it == t.model.begin()) break;
          --it;
        } else {
          it = t.model.erase(it);
          if (it == t.model.end()) break;
        }
      }
      f.file->SetRecordCount(uint32_t(t.model.size()));
      ASSERT_EQ(t.model.size(), f.RootKeyCount()) << "step " << step;
      CheckAgainstModel(f, t, false);
      if (HasFatalFailure()) return;
    }
    f.table.inTransaction = false;
    f.Reopen();
    CheckAgainstModel(f, t, true);
  }
}

// A whole file's bytes ("" when it cannot be read).
std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

// The same inserts and removals on twin indexes, one inside a transaction
// (a removal from an index of distinct keys goes down the branch entries
// the one before took, unsearched, and searches the leaf alone) and one
// outside (every removal searches each page, in two descents): the files
// must come out the same, byte for byte, and the tree sound. The orders
// keep the guessed path right (keys in order), make it wrong now and then
// (inserts that split the leaf or its branches ahead of the removals, a
// removal elsewhere, keys from the end), or wrong nearly every time.
TEST(BTreeOrderedRemovalTest, RemovalsDownTheLastPathWriteWhatSearchedRemovalsWrite) {
  enum class TOrder { Ascending, Descending, RunsFromRandomPlaces, AscendingWithInsertsAhead, FrontOutBackIn, EveryThird,
                      Random };
  struct TCase {
    TOrder order;
    uint8_t compression;
    bool unique;
  };
  const TCase cases[] = {{TOrder::Ascending, 0, true},
                         {TOrder::Ascending, 3, true},
                         {TOrder::Ascending, 0, false},
                         {TOrder::Descending, 0, true},
                         {TOrder::RunsFromRandomPlaces, 1, true},
                         {TOrder::AscendingWithInsertsAhead, 0, true},
                         {TOrder::AscendingWithInsertsAhead, 2, true},
                         {TOrder::FrontOutBackIn, 0, true},
                         {TOrder::EveryThird, 3, true},
                         {TOrder::Random, 0, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("order " + std::to_string(int(c.order)) + " compression " + std::to_string(c.compression) +
                 (c.unique ? " unique" : " non-unique"));
    // The operations, made once against a model: true inserts the value.
    std::set<int32_t> model;
    std::vector<std::pair<bool, int32_t>> ops;
    for (int32_t v = 1; v <= 4000; ++v) {
      model.insert(v * 10);
      ops.emplace_back(true, v * 10);
    }
    std::mt19937 rng(4409u + unsigned(c.order) * 7u + c.compression);
    auto remove = [&](std::set<int32_t>::iterator it) {
      ops.emplace_back(false, *it);
      return model.erase(it);
    };
    auto insert = [&](int32_t v) {
      if (model.insert(v).second) ops.emplace_back(true, v);
    };
    for (int step = 0; model.size() > 60 && step < 3900; ++step) {
      switch (c.order) {
        case TOrder::Ascending: remove(model.begin()); break;
        case TOrder::Descending: remove(std::prev(model.end())); break;
        case TOrder::RunsFromRandomPlaces: {
          auto it = std::next(model.begin(), long(rng() % model.size()));
          for (int run = 5 + int(rng() % 60); run > 0 && it != model.end() && model.size() > 60; --run) it = remove(it);
          break;
        }
        case TOrder::AscendingWithInsertsAhead: {
          const int32_t first = *model.begin();
          remove(model.begin());
          // Into the leaf the next removals take, and somewhere further on.
          if (step % 3 == 0)
            for (int32_t v = first + 1; v < first + 9; ++v) insert(v);
          if (step % 11 == 0) insert(int32_t(rng() % 40000) | 1);
          break;
        }
        case TOrder::FrontOutBackIn:
          // The deleted-records index of a delete in record order: the
          // record's entry leaves the front, its free entry goes in at the back.
          insert(*std::prev(model.end()) + 10);
          remove(model.begin());
          remove(model.begin());
          break;
        case TOrder::EveryThird: {
          auto it = model.begin();
          for (int skip = step % 3; skip > 0 && std::next(it) != model.end(); --skip) ++it;
          remove(it);
          break;
        }
        case TOrder::Random: remove(std::next(model.begin(), long(rng() % model.size()))); break;
      }
    }
    std::string files[2];
    for (int twin = 0; twin < 2; ++twin) {
      BTreeFixture f;
      const uint16_t text = f.table.AddField(DataType::String, 60);
      f.Create();
      f.Define({text}, c.unique, c.compression);
      f.table.inTransaction = twin == 0;
      uint32_t record = 0;
      for (const auto& [insertIt, value] : ops) {
        char image[16];
        std::snprintf(image, sizeof image, "%08d", value);
        std::vector<uint8_t> r = f.table.NewRecord(uint32_t(value));
        f.table.Put(r, text, image, std::strlen(image) + 1);
        const TKey key = f.KeyOf(r);
        if (insertIt) f.tree->InsertKey(key.data(), ++record);
        else f.tree->DeleteKey(key.data());
      }
      f.file->SetRecordCount(uint32_t(model.size()));
      const TTreeWalk walk = WalkTree(f);
      EXPECT_EQ(model.size(), walk.keys.size());
      EXPECT_EQ(model.size(), f.RootKeyCount());
      f.table.inTransaction = false;
      f.Flush();
      files[twin] = ReadFileBytes(f.dir.file("TABLE.IDX"));
    }
    EXPECT_FALSE(files[0].empty());
    EXPECT_TRUE(files[0] == files[1]) << "sizes " << files[0].size() << " and " << files[1].size();
    if (HasFailure()) return;
  }
}

// Leaves of the current index whose cached page holds its entries as
// stored rather than in slots.
size_t StoredLeaves(BTreeFixture& f) {
  size_t stored = 0;
  const int index = f.position->CurrentIndex();
  for (uint32_t n = 1; n <= f.file->GetPageCount(); ++n)
    if (const TPage* page = f.file->FindCached(index, n)) stored += page->IsLeaf() && page->InStoredLayout();
  return stored;
}

// Keys appended in order inside a transaction leave the lower half of each
// leaf split at the right edge in its stored layout, its slot buffer handed
// to the new right sibling (TIndexTree::StoreLeftHalvesCompactly). Twins,
// with it and without, take the same appends and then the same work on
// those leaves before the commit: lookups that read them as stored, keys
// put between their entries (spread again, split again), removals (merges
// and borrows beside stored neighbours), a write-back midway that writes
// them from the stored layout and then more appends, or the transaction's
// pages dropped and the work done again. The files must come out the same,
// byte for byte, and the tree hold the model's keys.
TEST(BTreeAppendTest, LeavesLeftBehindByAppendsWriteWhatLeavesInSlotsWrite) {
  enum class TThen { Nothing, LookUp, InsertBetween, RemoveEveryOther, RemoveRunsAndRefill, WriteMidway, DropAndAgain };
  struct TCase {
    TThen then;
    uint8_t compression;
    bool unique;
    bool descending;
  };
  const TCase cases[] = {{TThen::Nothing, 0, true, false},
                         {TThen::LookUp, 0, true, false},
                         {TThen::LookUp, 0, false, true},
                         {TThen::InsertBetween, 0, true, false},
                         {TThen::InsertBetween, 0, false, false},
                         {TThen::InsertBetween, 0, true, true},
                         {TThen::RemoveEveryOther, 0, true, false},
                         {TThen::RemoveRunsAndRefill, 0, false, false},
                         {TThen::WriteMidway, 0, true, false},
                         {TThen::DropAndAgain, 0, true, false},
                         // A compressed leaf has no stored layout in memory: nothing changes.
                         {TThen::InsertBetween, 3, true, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("then " + std::to_string(int(c.then)) + " compression " + std::to_string(c.compression) +
                 (c.unique ? " unique" : " non-unique") + (c.descending ? " descending" : ""));
    std::string files[2];
    std::vector<uint32_t> expected[2];
    for (int twin = 0; twin < 2; ++twin) {
      TIndexTree::StoreLeftHalvesCompactly(twin == 0);
      BTreeFixture f;
      const uint16_t text = f.table.AddField(DataType::String, 20);
      f.Create();
      f.Define({text}, c.unique, c.compression, "Ix", c.descending);
      f.table.inTransaction = true;
      // Value to record; the record numbers follow the values, so that the
      // index's order is theirs.
      std::map<int32_t, uint32_t> model;
      auto keyOf = [&](int32_t value) {
        char image[16];
        std::snprintf(image, sizeof image, "%08d", value);
        std::vector<uint8_t> r = f.table.NewRecord(uint32_t(value));
        f.table.Put(r, text, image, std::strlen(image) + 1);
        return f.KeyOf(r);
      };
      auto insert = [&](int32_t value) {
        if (!model.emplace(value, uint32_t(value)).second) return;
        f.tree->InsertKey(keyOf(value).data(), uint32_t(value));
      };
      auto remove = [&](int32_t value) {
        if (model.erase(value) == 0) return;
        f.tree->DeleteKey(keyOf(value).data());
      };
      // In the index's order: the right edge takes every key.
      auto append = [&](int32_t first, int32_t count) {
        for (int32_t i = 0; i < count; ++i) insert(c.descending ? 90000000 - (first + i) * 10 : (first + i) * 10);
      };
      append(1, 2000);
      if (twin == 0 && c.compression == 0) {
        EXPECT_GE(StoredLeaves(f), 5u) << "no leaf left behind was stored compactly";
      }
      std::mt19937 rng(5501u + unsigned(c.then));
      std::vector<int32_t> values;
      for (const auto& [value, record] : model) values.push_back(value);
      switch (c.then) {
        case TThen::Nothing: break;
        case TThen::LookUp:
          f.file->SetRecordCount(uint32_t(model.size()));
          f.navigator->CalcRangeBounds();
          for (int32_t value : values) {
            ASSERT_TRUE(f.navigator->SearchKey(keyOf(value).data(), false, false)) << value;
            ASSERT_EQ(uint32_t(value), f.navigator->GetCurrentRecordNumber()) << value;
          }
          if (twin == 0) {
            EXPECT_GE(StoredLeaves(f), 5u) << "a lookup spread the leaves it read";
          }
          break;
        case TThen::InsertBetween:
          // Into the stored leaves, enough of them to split some again.
          for (size_t i = 0; i < values.size(); ++i)
            if (i < values.size() / 2 || rng() % 4 == 0) insert(values[i] + 1 + int32_t(rng() % 9));
          break;
        case TThen::RemoveEveryOther:
          for (size_t i = 0; i < values.size(); i += 2) remove(values[i]);
          break;
        case TThen::RemoveRunsAndRefill:
          for (int run = 0; run < 12; ++run) {
            const size_t at = rng() % values.size();
            for (size_t i = at; i < std::min(values.size(), at + 200); ++i) remove(values[i]);
          }
          for (int32_t value : values)
            if (rng() % 3 == 0) insert(value);
          break;
        case TThen::WriteMidway:
          f.table.inTransaction = false;
          f.Flush();
          f.table.inTransaction = true;
          append(2001, 1000);
          for (size_t i = 0; i < values.size(); i += 7) insert(values[i] + 3);
          break;
        case TThen::DropAndAgain: {
          // Written as a commit would; then a transaction that appends and
          // puts keys between is dropped as a rollback drops it (the pages
          // it changed unwritten, the header read again), and done again.
          f.table.inTransaction = false;
          f.Flush();
          f.table.inTransaction = true;
          const std::map<int32_t, uint32_t> committed = model;
          for (int again = 0; again < 2; ++again) {
            append(2001, 1000);
            for (size_t i = 0; i < values.size(); i += 5) insert(values[i] + 5);
            if (again == 1) break;
            f.file->ClearPageCache(false);
            f.file->TrimPageCache();
            f.file->ReadHeader();
            model = committed;
          }
          break;
        }
      }
      f.table.inTransaction = false;
      f.Flush();
      files[twin] = ReadFileBytes(f.dir.file("TABLE.IDX"));
      f.file->SetRecordCount(uint32_t(model.size()));
      const TTreeWalk walk = WalkTree(f);
      EXPECT_EQ(model.size(), walk.keys.size());
      EXPECT_EQ(model.size(), f.RootKeyCount());
      for (const auto& [value, record] : model) expected[twin].push_back(record);
      if (c.descending) std::reverse(expected[twin].begin(), expected[twin].end());
      EXPECT_EQ(expected[twin], walk.records);
      if (HasFailure()) break;
    }
    TIndexTree::StoreLeftHalvesCompactly(true);
    EXPECT_FALSE(files[0].empty());
    EXPECT_TRUE(files[0] == files[1]) << "sizes " << files[0].size() << " and " << files[1].size();
    if (HasFailure()) return;
  }
}

// An index in descending order puts the highest value at its left end: keys
// arriving in descending order go to the right end, ascending ones to the
// left, and every key lands where the order puts it either way.
TEST(BTreeDescendingTest, KeysOfADescendingIndexLandInItsOrder) {
  // Each key checked and inserted apart, or in one call inside a transaction
  // (one descent for both).
  const char* arrivals[] = {"ascending", "descending", "random"};
  for (int run = 0; run < 6; ++run) {
    const bool oneCall = run >= 3;
    const char* arrival = arrivals[run % 3];
    SCOPED_TRACE(std::string(arrival) + (oneCall ? ", one call" : ""));
    BTreeFixture f;
    f.table.inTransaction = oneCall;
    const uint16_t text = f.table.AddField(DataType::String, 120);
    f.Create();
    f.Define({text}, true, 0, "Down", true);
    std::mt19937 rng(61);
    std::map<std::string, uint32_t> model;  // value to record
    for (uint32_t i = 0; i < 1500; ++i) {
      uint32_t n = i * 3 + 1;
      if (arrival[0] == 'd') n = 90000 - n;
      if (arrival[0] == 'r') n = rng() % 90000;
      char value[16];
      std::snprintf(value, sizeof value, "%08u", n);
      std::vector<uint8_t> r = f.table.NewRecord(i + 1);
      f.table.Put(r, text, value, std::strlen(value) + 1);
      const TKey key = f.KeyOf(r);
      const bool present = model.count(value) > 0;
      if (oneCall) {
        ASSERT_EQ(!present, f.tree->InsertKeyUnlessDuplicate(key.data(), i + 1)) << value;
        if (!present) model[value] = i + 1;
        continue;
      }
      ASSERT_EQ(present, f.tree->IsDuplicateKey(key.data())) << value;
      ASSERT_EQ(present, f.tree->KeyExists(key.data())) << value;
      if (present) continue;
      f.tree->InsertKey(key.data(), i + 1);
      model[value] = i + 1;
    }
    f.table.inTransaction = false;
    f.file->SetRecordCount(uint32_t(model.size()));
    EXPECT_EQ(model.size(), f.RootKeyCount());
    const TTreeWalk walk = WalkTree(f);
    std::vector<uint32_t> expected;
    for (auto it = model.rbegin(); it != model.rend(); ++it) expected.push_back(it->second);
    EXPECT_EQ(expected, walk.records);
    EXPECT_GE(walk.depth, 3);
  }
}

// --- Edge cases of the page operations ---

// An index on one 4-byte integer key of a unique index: K = 5, so a leaf
// holds 4083 / 9 = 453 entries and a branch 4083 / 13 = 314.
class BTreeShapeTest : public testing::Test {
 protected:
  void SetUp() override {
    number_ = f.table.AddField(DataType::Integer);
    f.Create();
    f.Define({number_}, true, 0);
  }
  TKey Key(int32_t v) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    f.table.Put(r, number_, &v, sizeof v);
    return f.KeyOf(r);
  }
  void Insert(int32_t v) { f.tree->InsertKey(Key(v).data(), uint32_t(v + 1000)); }
  TPage* Root() {
    TPage* root = nullptr;
    bool changed;
    f.position->GetRootPage(root, changed);
    f.position->ReleasePage(root);
    return root;
  }

  BTreeFixture f;
  uint16_t number_ = 0;
};

TEST_F(BTreeShapeTest, FirstKeyMakesARootLeafWithOneEntry) {
  Insert(5);
  TPage* root = Root();
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(PageType::RootLeaf, root->PageType());
  EXPECT_EQ(1, root->EntryCount());
  EXPECT_EQ(1005u, root->GetEntryReference(1));
}

TEST_F(BTreeShapeTest, AnOverfullRootLeafSplitsIntoTwoCountedHalves) {
  const int max = 4083 / 9;
  for (int v = 0; v <= max; ++v) Insert(v);
  TPage* root = Root();
  ASSERT_EQ(PageType::RootBranch, root->PageType());
  ASSERT_EQ(2, root->EntryCount());
  // n entries split into n - n div 2 and n div 2.
  const int n = max + 1, kept = n - n / 2;
  EXPECT_EQ(uint32_t(kept), root->GetEntryKeyCount(1));
  EXPECT_EQ(uint32_t(n / 2), root->GetEntryKeyCount(2));
  EXPECT_EQ(Key(0), TKey(root->GetEntry(1), root->GetEntry(1) + 5));
  EXPECT_EQ(Key(kept), TKey(root->GetEntry(2), root->GetEntry(2) + 5));
  EXPECT_EQ(uint32_t(n), root->GetTotalKeyCount());
  WalkTree(f);
}

TEST_F(BTreeShapeTest, AKeyBelowEveryKeyBecomesTheFirstKeyOnTheLeftmostPath) {
  for (int v = 0; v < 3000; ++v) Insert(v * 2);
  ASSERT_GE(WalkTree(f).depth, 2);
  uint32_t before = Root()->GetEntryKeyCount(1);
  Insert(-7);
  TPage* root = Root();
  EXPECT_EQ(Key(-7), TKey(root->GetEntry(1), root->GetEntry(1) + 5));
  EXPECT_EQ(before + 1, root->GetEntryKeyCount(1));
  TTreeWalk walk = WalkTree(f);
  EXPECT_EQ(Key(-7), walk.keys.front());
}

TEST_F(BTreeShapeTest, DeletingAMissingKeyIsCorruptionAndChangesNothing) {
  for (int v = 0; v < 1000; ++v) Insert(v * 2);
  // Outside a transaction (a check, then the removal) and inside one (one
  // descent that changes nothing before the leaf holds the key): missing
  // keys below, among and above the index's keys.
  for (const bool inTransaction : {false, true}) {
    f.table.inTransaction = inTransaction;
    TTreeWalk before = WalkTree(f);
    const uint32_t count = f.RootKeyCount();
    for (const int32_t missing : {-5, 7, 999, 5001}) {
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { f.tree->DeleteKey(Key(missing).data()); })) << missing;
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { f.tree->ReplaceKey(Key(missing).data(), Key(8).data(), 1); }))
          << missing;
    }
    TTreeWalk after = WalkTree(f);
    EXPECT_EQ(before.keys, after.keys);
    EXPECT_EQ(before.records, after.records);
    // The key counts too (the walk checks each branch's): a failed removal
    // lowers none.
    EXPECT_EQ(count, f.RootKeyCount()) << inTransaction;
  }
}

TEST_F(BTreeShapeTest, RemovingFromAnEmptyIndexIsCorruption) {
  EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { f.tree->RemoveKeyFromIndex(Key(1).data()); }));
  EXPECT_FALSE(f.tree->KeyExists(Key(1).data()));
}

TEST_F(BTreeShapeTest, ReplacingAKeyWithItselfLeavesTheIndexUnchanged) {
  for (int v = 0; v < 800; ++v) Insert(v);
  TTreeWalk before = WalkTree(f);
  f.tree->ReplaceKey(Key(400).data(), Key(400).data(), 1400);
  TTreeWalk after = WalkTree(f);
  EXPECT_EQ(before.keys, after.keys);
  EXPECT_EQ(before.records, after.records);
}

TEST_F(BTreeShapeTest, DuplicatesAreRefusedOnlyWhereTheIndexForbidsThem) {
  Insert(3);
  EXPECT_TRUE(f.tree->IsDuplicateKey(Key(3).data()));
  EXPECT_FALSE(f.tree->IsDuplicateKey(Key(4).data()));
  EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorCodeOf([&] { f.tree->RaiseKeyViolation(); }));
  // A non-unique index never reports a duplicate.
  uint16_t other = f.table.AddField(DataType::Integer);
  f.Define({other}, false, 0, "Other");
  std::vector<uint8_t> r = f.table.NewRecord(9);
  TKey key = f.KeyOf(r);
  f.tree->InsertKey(key.data(), 1);
  EXPECT_FALSE(f.tree->IsDuplicateKey(key.data()));
}

// Long keys (K = 202: 19 entries a page) make a deep tree from few keys.
TEST(BTreeDepthTest, DeletingEverythingCollapsesTheTreeLevelByLevel) {
  BTreeFixture f;
  uint16_t name = f.table.AddField(DataType::String, 200);
  f.Create();
  f.Define({name}, true, 0);
  auto key = [&](int v) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    std::string text = std::to_string(100000 + v);
    f.table.Put(r, name, text.c_str(), text.size() + 1);
    return f.KeyOf(r);
  };
  const int count = 4000;
  std::vector<int> order(count);
  for (int v = 0; v < count; ++v) order[v] = (v * 7919) % count;
  for (int v : order) f.tree->InsertKey(key(v).data(), uint32_t(v + 1));
  int depth = WalkTree(f).depth;
  ASSERT_GE(depth, 3);
  uint32_t pagesInFile = f.file->GetPageCount();
  int seen = depth;
  for (int i = 0; i < count; ++i) {
    f.tree->DeleteKey(key(order[i]).data());
    if (i % 250 == 0 || i > count - 30) {
      TTreeWalk walk = WalkTree(f);
      EXPECT_LE(walk.depth, seen);
      seen = walk.depth;
      ASSERT_EQ(size_t(count - i - 1), walk.keys.size());
    }
  }
  EXPECT_EQ(0u, f.file->GetRootPageNumber(f.position->CurrentIndex()));
  // Freed pages are taken again before the file grows.
  for (int v : order) f.tree->InsertKey(key(v).data(), uint32_t(v + 1));
  EXPECT_EQ(pagesInFile, f.file->GetPageCount());
  EXPECT_EQ(size_t(count), WalkTree(f).keys.size());
}

TEST_F(BTreeShapeTest, UnderfullPagesMergeOrShareWithASibling) {
  for (int v = 0; v < 5000; ++v) Insert(v);
  // Thin out a stretch in the middle: its pages must merge or borrow.
  for (int v = 1000; v < 3000; ++v)
    if (v % 7 != 0) f.tree->DeleteKey(Key(v).data());
  size_t kept = 0;
  for (int v = 1000; v < 3000; ++v) kept += v % 7 == 0;
  TTreeWalk walk = WalkTree(f);
  EXPECT_EQ(5000 - 2000 + kept, walk.keys.size());
}

// A compressed index keeps its leaves until they are empty.
TEST(BTreeCompressedTest, DeletingFromACompressedLeafNeverMerges) {
  BTreeFixture f;
  uint16_t number = f.table.AddField(DataType::Integer);
  f.Create();
  f.Define({number}, true, KeyCompression::Both);
  auto key = [&](int32_t v) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    f.table.Put(r, number, &v, sizeof v);
    return f.KeyOf(r);
  };
  for (int v = 0; v < 4000; ++v) f.tree->InsertKey(key(v).data(), uint32_t(v + 1));
  int pages = WalkTree(f).pages;
  ASSERT_GT(pages, 2);
  // Leave one key in every leaf: no page goes away.
  TTreeWalk full = WalkTree(f);
  for (int v = 0; v < 4000; ++v)
    if (v % 997 != 0) f.tree->DeleteKey(key(v).data());
  TTreeWalk thin = WalkTree(f);
  EXPECT_EQ(5u, thin.keys.size());
  EXPECT_LE(thin.pages, pages);
  for (int v = 0; v < 4000; v += 997) f.tree->DeleteKey(key(v).data());
  EXPECT_EQ(0u, f.file->GetRootPageNumber(f.position->CurrentIndex()));
}

// A damaged tree is reported as index corruption, never read past.
TEST(BTreeDamageTest, AnEmptyPageInsideTheTreeIsRefused) {
  BTreeFixture f;
  uint16_t number = f.table.AddField(DataType::Integer);
  f.Create();
  f.Define({number}, true, 0);
  for (int32_t v = 0; v < 2000; ++v) {
    std::vector<uint8_t> r = f.table.NewRecord(1);
    f.table.Put(r, number, &v, sizeof v);
    f.tree->InsertKey(f.KeyOf(r).data(), uint32_t(v + 1));
  }
  TTreeWalk walk = WalkTree(f);
  ASSERT_GE(walk.depth, 2);
  // Empty the second leaf behind the tree's back.
  TPage* root = nullptr;
  bool changed;
  f.position->GetRootPage(root, changed);
  TPage* leaf = nullptr;
  f.position->GetPage(root->GetEntryReference(2), false, leaf);
  leaf->SetEntryCount(0);
  f.position->ReleasePage(leaf);
  TKey key(root->GetEntry(2), root->GetEntry(2) + root->KeyLength());
  f.position->ReleasePage(root);
  EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { f.tree->KeyExists(key.data()); }));
  EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { f.tree->InsertKey(key.data(), 1); }));
}

}  // namespace
