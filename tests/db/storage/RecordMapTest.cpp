// The record cache's map from record numbers to records, against a model:
// inserts, removals, moves of a record to another number and lookups of
// scattered numbers and of the sliding windows of neighbouring numbers a
// scan produces, through growth and shrinking.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "db/storage/RecordMap.h"

namespace {

struct TWorkload {
  const char* name;
  uint32_t seed;
  // Numbers come from a window of this width that moves on by step every
  // round; width 0: anywhere in [1, 1,000,000].
  uint32_t width, step;
  // Nonzero: numbers of whole blocks of eight neighbours, the blocks picked
  // among this many far apart, so that full blocks meet and share runs.
  uint32_t blocks = 0;
};

class RecordMapTest : public ::testing::TestWithParam<TWorkload> {};

TEST_P(RecordMapTest, AgreesWithAModel) {
  const TWorkload w = GetParam();
  std::mt19937 random(w.seed);
  std::mt19937 moves(w.seed + 1000);
  TRecordMap map;
  std::map<uint32_t, TRecord*> model;
  uint32_t base = 1;
  auto pick = [&] {
    if (w.blocks) return uint32_t(random() % w.blocks) * 7919 * 8 + uint32_t(random() % 8);
    if (w.width == 0) return uint32_t(random() % 1000000 + 1);
    return base + uint32_t(random() % w.width);
  };
  for (int round = 0; round < 3000; ++round) {
    base += w.step;
    for (int i = 0; i < 20; ++i) {
      const uint32_t n = pick();
      switch (random() % 3) {
        case 0: {
          auto record = std::make_unique<TRecord>(nullptr);
          TRecord* raw = record.get();
          const bool added = map.Insert(n, record);
          ASSERT_EQ(added, !model.count(n)) << n;
          if (added) model[n] = raw;
          else ASSERT_EQ(record.get(), raw) << "a refused record stays with the caller";
          break;
        }
        case 1: {
          std::unique_ptr<TRecord> taken = map.Take(n);
          auto it = model.find(n);
          ASSERT_EQ(taken.get(), it == model.end() ? nullptr : it->second) << n;
          if (it != model.end()) model.erase(it);
          break;
        }
        default:
          ASSERT_EQ(map.Find(n), model.count(n) ? model[n] : nullptr) << n;
          // A miss is remembered until the number comes in.
          if (!model.count(n)) {
            ASSERT_TRUE(map.KnownAbsent(n)) << n;
          }
      }
      // Whatever came in since, a number known absent is not held.
      if (map.KnownAbsent(n)) {
        ASSERT_FALSE(model.count(n)) << n;
      }
      // A held record moved to another number, as a recycled cache slot
      // is (its own stream, so that the steps above stay as they were).
      if (moves() % 4 != 0 || model.empty()) continue;
      auto from = model.lower_bound(uint32_t(moves() % 1000000 + 1));
      if (from == model.end()) from = model.begin();
      // Into the workload's window, or to a near neighbour.
      const uint32_t far = w.width ? base + uint32_t(moves() % w.width) : uint32_t(moves() % 1000000 + 1);
      const uint32_t to = moves() % 2 ? far : from->first + 1 + uint32_t(moves() % 16);
      size_t slot = 0;
      ASSERT_TRUE(map.FindSlot(from->first, slot)) << from->first;
      ASSERT_EQ(map.AtSlot(slot).get(), from->second);
      TRecord* const moved = from->second;
      const bool went = map.Renumber(slot, to);
      if (to != from->first && model.count(to)) {
        ASSERT_FALSE(went) << "a number held already refuses the move: " << to;
        ASSERT_EQ(map.Find(from->first), moved) << "refused, the record stays under " << from->first;
        ASSERT_EQ(map.Find(to), model[to]) << to;
      } else {
        ASSERT_TRUE(went) << to;
        model.erase(from);
        model[to] = moved;
      }
      if (model.count(to)) {
        ASSERT_FALSE(map.KnownAbsent(to)) << to;
      }
    }
    ASSERT_EQ(map.size(), model.size());
    // The oldest numbers leave as a cache gives up its least recent records.
    while (model.size() > 300) {
      ASSERT_EQ(map.Take(model.begin()->first).get(), model.begin()->second);
      model.erase(model.begin());
    }
  }
  for (const auto& [n, r] : model) ASSERT_EQ(map.Find(n), r);
  size_t seen = 0;
  map.ForEach([&](TRecord* r) {
    ++seen;
    EXPECT_NE(r, nullptr);
  });
  EXPECT_EQ(seen, model.size());
  size_t drained = 0;
  map.Drain([&](std::unique_ptr<TRecord>& r) {
    ++drained;
    r.reset();
  });
  EXPECT_EQ(drained, model.size());
  EXPECT_EQ(map.size(), 0u);
  for (const auto& [n, r] : model) EXPECT_EQ(map.Find(n), nullptr);
}

// A number a lookup missed, then put in by each way a number comes in:
// the map must not answer from the miss any more.
TEST(RecordMap, AMissIsForgottenWhenTheNumberComesIn) {
  struct TCase {
    const char* name;
    // Puts 7 in (the map holds 1 to 20 but 7; 7 was just missed).
    void (*putIn)(TRecordMap& map, std::map<uint32_t, TRecord*>& model);
  };
  const TCase cases[] = {
      {"Insert",
       [](TRecordMap& map, std::map<uint32_t, TRecord*>& model) {
         auto record = std::make_unique<TRecord>(nullptr);
         model[7] = record.get();
         ASSERT_TRUE(map.Insert(7, record));
       }},
      {"RenumberedInto",
       [](TRecordMap& map, std::map<uint32_t, TRecord*>& model) {
         size_t slot = 0;
         ASSERT_TRUE(map.FindSlot(20, slot));
         ASSERT_TRUE(map.Renumber(slot, 7));
         model[7] = model[20];
         model.erase(20);
       }},
      {"InsertedWhileGrowing",
       [](TRecordMap& map, std::map<uint32_t, TRecord*>& model) {
         for (uint32_t n = 21; n <= 200; ++n) {
           auto record = std::make_unique<TRecord>(nullptr);
           model[n] = record.get();
           ASSERT_TRUE(map.Insert(n, record));
         }
         auto record = std::make_unique<TRecord>(nullptr);
         model[7] = record.get();
         ASSERT_TRUE(map.Insert(7, record));
       }},
      {"MovedFromAnotherMap",
       [](TRecordMap& map, std::map<uint32_t, TRecord*>& model) {
         TRecordMap other;
         auto record = std::make_unique<TRecord>(nullptr);
         TRecord* raw = record.get();
         ASSERT_TRUE(other.Insert(7, record));
         for (const auto& [n, r] : model) {
           std::unique_ptr<TRecord> taken = map.Take(n);
           ASSERT_TRUE(other.Insert(n, taken));
         }
         map = std::move(other);
         model[7] = raw;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordMap map;
    std::map<uint32_t, TRecord*> model;
    for (uint32_t n = 1; n <= 20; ++n) {
      if (n == 7) continue;
      auto record = std::make_unique<TRecord>(nullptr);
      model[n] = record.get();
      ASSERT_TRUE(map.Insert(n, record));
    }
    ASSERT_EQ(map.Find(7), nullptr);
    ASSERT_TRUE(map.KnownAbsent(7));
    c.putIn(map, model);
    EXPECT_FALSE(map.KnownAbsent(7));
    EXPECT_EQ(map.Find(7), model[7]);
    for (const auto& [n, r] : model) EXPECT_EQ(map.Find(n), r) << n;
  }
}

// A large transaction grows the map; afterwards it shrinks back with the
// cache and keeps every record it still holds.
TEST(RecordMap, GrowsForManyRecordsAndShrinksBack) {
  TRecordMap map;
  std::map<uint32_t, TRecord*> model;
  for (uint32_t n = 1; n <= 100000; ++n) {
    auto record = std::make_unique<TRecord>(nullptr);
    model[n] = record.get();
    ASSERT_TRUE(map.Insert(n, record));
  }
  for (uint32_t n = 1; n <= 99700; ++n) ASSERT_EQ(map.Take(n).get(), model[n]);
  EXPECT_EQ(map.size(), 300u);
  for (uint32_t n = 99701; n <= 100000; ++n) EXPECT_EQ(map.Find(n), model[n]);
  for (uint32_t n = 1; n <= 99700; n += 997) EXPECT_EQ(map.Find(n), nullptr);
}

// A trim that keeps few of many records lets the map go of them all at
// once (no walk of its table, nothing destroyed), and puts the kept ones in
// a map reserved for them: no growth on the way.
TEST(RecordMap, LetsGoOfItsObjectsAndTakesReservedOnesWithoutGrowing) {
  struct TCounted {
    int* destroyed;
    ~TCounted() { ++*destroyed; }
  };
  for (const uint32_t held : {10u, 5000u, 70000u}) {
    SCOPED_TRACE(held);
    int destroyed = 0;
    std::vector<TCounted*> objects;
    TNumberMap<TCounted> map;
    for (uint32_t n = 1; n <= held; ++n) {
      std::unique_ptr<TCounted> object(new TCounted{&destroyed});
      TCounted* raw = object.get();
      ASSERT_TRUE(map.Insert(n, object));
      objects.push_back(raw);
    }
    // At most half full, at least an eighth once grown.
    EXPECT_LE(map.size() * 2, map.TableSlots());
    if (map.TableSlots() > 64) {
      EXPECT_GE(map.size() * 8, map.TableSlots());
    }
    map.ReleaseAll();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.TableSlots(), 0u);
    EXPECT_EQ(map.Find(1), nullptr);
    // The kept ones (every third) go into a reserved map.
    const size_t keep = (held + 2) / 3;
    TNumberMap<TCounted> kept;
    kept.Reserve(keep);
    const size_t slots = kept.TableSlots();
    EXPECT_GE(slots, keep * 2);
    for (uint32_t n = 1; n <= held; n += 3) {
      std::unique_ptr<TCounted> object(std::exchange(objects[n - 1], nullptr));
      ASSERT_TRUE(kept.Insert(n, object));
    }
    EXPECT_EQ(kept.TableSlots(), slots) << "inserts up to the reserved count do not grow the table";
    for (uint32_t n = 1; n <= held; ++n) EXPECT_EQ(kept.Find(n) != nullptr, n % 3 == 1) << n;
    for (TCounted* object : objects) delete object;
    EXPECT_EQ(destroyed, int(held - keep));
    kept = TNumberMap<TCounted>();
    EXPECT_EQ(destroyed, int(held));
  }
}

// A table's memory, on either side of where it starts to come on huge
// pages: on a cache line, and all zero when it says so though tables of
// the same size were written over and given back just before (between
// others still held, so that their memory is there to be handed out again).
TEST(RecordMap, TableMemoryIsAlignedAndZeroWhereItSaysSo) {
  constexpr size_t kKB = 1024;
  for (const size_t bytes : {64 * kKB, 200 * kKB, 256 * kKB - 64, 256 * kKB, 256 * kKB + 64, 1024 * kKB, 3 * 1024 * kKB}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t*> held;
    auto take = [&] {
      bool zeroed = false;
      auto* table = static_cast<uint8_t*>(number_map_detail::AllocateTable(bytes, zeroed));
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) % 64);
      if (zeroed) {
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; ++i) nonzero += table[i] != 0;
        EXPECT_EQ(0u, nonzero);
      }
      std::memset(table, 0xA5, bytes);
      held.push_back(table);
    };
    for (int i = 0; i < 8; ++i) take();
    for (size_t i = 0; i < held.size(); i += 2) number_map_detail::FreeTable(std::exchange(held[i], nullptr), bytes);
    for (int i = 0; i < 4; ++i) take();
    for (uint8_t* table : held)
      if (table) number_map_detail::FreeTable(table, bytes);
  }
}

// A list in such memory, grown through both kinds, keeps what it holds.
TEST(RecordMap, ListsInTableMemoryKeepTheirEntries) {
  std::vector<std::pair<uint32_t, uint64_t>, number_map_detail::TTableAllocator<std::pair<uint32_t, uint64_t>>> list;
  for (uint32_t i = 0; i < 300000; ++i) list.emplace_back(i, uint64_t(i) * 7919);
  for (uint32_t i = 0; i < 300000; ++i) ASSERT_EQ(list[i], std::make_pair(i, uint64_t(i) * 7919)) << i;
  std::vector<uint8_t, number_map_detail::TTableAllocator<uint8_t>> bytes;
  for (size_t size : {100u, 5000u, 300000u, 1500000u}) {
    const size_t had = bytes.size();
    bytes.resize(size);
    for (size_t i = had; i < size; ++i) bytes[i] = uint8_t(i * 31);
  }
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(uint8_t(i * 31), bytes[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Workloads, RecordMapTest,
                         ::testing::Values(TWorkload{"Scattered", 1, 0, 0}, TWorkload{"SlidingScan", 2, 400, 7},
                                           TWorkload{"DenseWindow", 3, 64, 1},
                                           TWorkload{"WrappingWindow", 4, 5000, 4096},
                                           // Neighbours of a few blocks at a time, as appends fill them.
                                           TWorkload{"AppendedBlocks", 5, 24, 8},
                                           TWorkload{"AppendedDense", 6, 8, 2},
                                           TWorkload{"CrowdedBlocks", 7, 0, 0, 40},
                                           TWorkload{"ManyBlocks", 8, 0, 0, 400}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
