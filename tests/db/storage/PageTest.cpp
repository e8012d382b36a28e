// Index pages: entries packed and unpacked in every compression mode, damaged
// pages refused without reading past them, and the page searches.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "db/base/EngineErrors.h"
#include "db/base/RecordsBitmap.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"
#include "tests/db/storage/IndexTestSupport.h"

namespace {

using TKey = std::vector<uint8_t>;

// Pages of index 1 of an in-memory header, whose keys compare as bytes.
class PageFixture {
 public:
  PageFixture() : file(table), position(file, table) {}

  void Define(uint16_t keyLength, bool unique, uint8_t compression, bool noKeyCounts = false, int index = 1,
              bool descending = false) {
    TIndexDescriptor d;
    d.SetName("X");
    d.SetDescending(descending);
    d.SetKeyLength(keyLength);
    d.SetUnique(unique);
    d.SetCompression(compression);
    d.SetNoKeyCounts(noKeyCounts);
    file.SetIndexDescriptor(index, d);
    position.SetCurrentIndex(uint8_t(index));
  }
  std::unique_ptr<TPage> NewPage(uint8_t type, int index = 1) {
    auto p = std::make_unique<TPage>(&file);
    p->SetAttributes(uint8_t(index), file.GetIndexDescriptor(index));
    p->SetPageType(type);
    return p;
  }
  // Appends entries in order.
  static void Fill(TPage& p, const std::vector<TKey>& keys, uint32_t firstReference = 1) {
    for (const TKey& k : keys) {
      int at = p.EntryCount();
      p.InsertKeyAt(k.data(), at);
      p.SetEntryReference(at, firstReference++);
    }
  }
  static std::vector<TKey> Keys(const TPage& p) {
    std::vector<TKey> keys;
    for (int n = 1; n <= p.EntryCount(); ++n) keys.emplace_back(p.GetEntry(n), p.GetEntry(n) + p.KeyLength());
    return keys;
  }
  // The same entries: their count, keys, references and key counts.
  static ::testing::AssertionResult SameEntries(const TPage& a, const TPage& b) {
    if (a.EntryCount() != b.EntryCount())
      return ::testing::AssertionFailure() << "entry counts " << a.EntryCount() << " and " << b.EntryCount();
    if (Keys(a) != Keys(b)) return ::testing::AssertionFailure() << "the keys differ";
    for (int e = 1; e <= a.EntryCount(); ++e) {
      if (a.GetEntryReference(e) != b.GetEntryReference(e))
        return ::testing::AssertionFailure() << "entry " << e << ": references " << a.GetEntryReference(e) << " and "
                                             << b.GetEntryReference(e);
      if (a.GetEntryKeyCount(e) != b.GetEntryKeyCount(e))
        return ::testing::AssertionFailure() << "entry " << e << ": key counts " << a.GetEntryKeyCount(e) << " and "
                                             << b.GetEntryKeyCount(e);
    }
    return ::testing::AssertionSuccess();
  }
  // Saves p and loads the image into a fresh page.
  std::unique_ptr<TPage> RoundTrip(TPage& p, std::vector<uint8_t>* image = nullptr) {
    std::vector<uint8_t> block(IndexFileLimits::BlockSize);
    p.SaveToBuffer(block.data());
    if (image) *image = block;
    auto q = NewPage(0, p.IndexNumber());
    q->LoadFromBuffer(block.data(), false);
    return q;
  }

  TTestTable table;
  TIndexFile file;
  TIndexPosition position;
};

TKey Int32Key(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Sorted distinct keys of length k shaped to exercise both compressions:
// long shared prefixes, long zero tails, and (non-unique) an auto-increment
// suffix that itself holds zeros.
std::vector<TKey> ShapedKeys(std::mt19937& rng, uint16_t k, bool unique, size_t count) {
  std::set<TKey> keys;
  TKey previous(k, 0);
  // Short keys have few distinct values: stop trying after a while.
  for (size_t attempt = 0; keys.size() < count && attempt < 20 * count; ++attempt) {
    TKey key(k, 0);
    size_t body = unique ? k : k - 4;
    size_t shared = rng() % (body + 1);
    size_t zeros = rng() % (body + 1);
    for (size_t i = 0; i < body; ++i) key[i] = i < shared ? previous[i] : uint8_t(rng() % 3 == 0 ? 0 : rng());
    for (size_t i = body > zeros ? body - zeros : 0; i < body; ++i) key[i] = 0;
    if (!unique) {
      uint32_t autoInc = rng() % 2 ? uint32_t(rng()) : uint32_t(rng() % 4) << (8 * (rng() % 4));
      TKey suffix = Int32Key(autoInc ^ 0x80000000u);
      std::copy(suffix.begin(), suffix.end(), key.begin() + body);
    }
    keys.insert(key);
    previous = key;
  }
  return {keys.begin(), keys.end()};
}

// Entries of the given keys that fit one page of that kind.
std::vector<TKey> FitPage(PageFixture& f, TPage& p, const std::vector<TKey>& keys) {
  std::vector<TKey> kept;
  for (const TKey& k : keys) {
    kept.push_back(k);
    auto trial = f.NewPage(p.PageType());
    PageFixture::Fill(*trial, kept);
    trial->CalcCompression();
    if (trial->IsOverfull()) {
      kept.pop_back();
      break;
    }
  }
  return kept;
}

// The searches of a page whose keys compare as bytes, at key lengths on
// both sides of 8 (up to 8 bytes a key is compared as one number): every
// key is found at its place, and a key not there is placed after the keys
// that come before it, in either order, with bytes above 0x7F too.
TEST(PageByteOrderTest, KeysAreFoundAndPlacedAtEveryLength) {
  std::mt19937 rng(7);
  for (uint16_t length : {3, 4, 5, 6, 7, 8, 9, 12}) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (descending ? " descending" : " ascending"));
      PageFixture f;
      f.Define(length, true, 0, false, 1, descending);
      // Keys that differ only in their last byte, or only in their first,
      // beside random ones.
      std::set<TKey> distinct;
      while (distinct.size() < 60) {
        TKey k(length);
        for (uint8_t& b : k) b = uint8_t(rng());
        distinct.insert(k);
        TKey last = k;
        last.back() ^= 0x80;
        distinct.insert(last);
        TKey first = k;
        first.front() ^= 0x01;
        distinct.insert(first);
      }
      std::vector<TKey> all(distinct.begin(), distinct.end());
      std::shuffle(all.begin(), all.end(), rng);
      std::vector<TKey> held(all.begin(), all.begin() + all.size() / 2);
      const std::vector<TKey> absent(all.begin() + all.size() / 2, all.end());
      const auto before = [&](const TKey& a, const TKey& b) { return descending ? b < a : a < b; };
      std::sort(held.begin(), held.end(), before);
      auto page = f.NewPage(PageType::Leaf);
      PageFixture::Fill(*page, held);
      for (size_t i = 0; i < held.size(); ++i) {
        int at = 0;
        EXPECT_TRUE(page->FindKey(f.position, held[i].data(), at)) << i;
        EXPECT_EQ(int(i) + 1, at);
      }
      for (const TKey& k : absent) {
        int at = -1;
        EXPECT_FALSE(page->FindKey(f.position, k.data(), at));
        page->FindInsertPosition(f.position, k.data(), at);
        const auto place = std::lower_bound(held.begin(), held.end(), k, before);
        EXPECT_EQ(int(place - held.begin()), at);
      }
    }
  }
}

struct TPackCase {
  uint16_t keyLength;
  bool unique;
  uint8_t compression;
};

class PagePackTest : public ::testing::TestWithParam<TPackCase> {};

TEST_P(PagePackTest, EntriesComeBackInEveryMode) {
  const TPackCase c = GetParam();
  PageFixture f;
  f.Define(c.keyLength, c.unique, c.compression);
  std::mt19937 rng(c.keyLength * 31 + c.compression * 7 + c.unique);
  for (uint8_t type : {PageType::Leaf, PageType::RootLeaf}) {
    auto page = f.NewPage(type);
    std::vector<TKey> keys = FitPage(f, *page, ShapedKeys(rng, c.keyLength, c.unique, 900));
    ASSERT_GT(keys.size(), 1u);
    PageFixture::Fill(*page, keys, 1000);
    page->CalcCompression();

    uint32_t packed = 0;
    for (int n = 1; n <= page->EntryCount(); ++n) {
      uint32_t p = page->GetEntryPrefixCount(n), t = page->GetEntryTrailingCount(n);
      EXPECT_LE(p, 254u);
      EXPECT_LE(t, 254u);
      if (n == 1 || !(c.compression & KeyCompression::Prefix)) {
        EXPECT_EQ(p, 0u);
      }
      if (!(c.compression & KeyCompression::Trailing)) {
        EXPECT_EQ(t, 0u);
      }
      // The auto-increment suffix of a non-unique key is never trimmed.
      if (!c.unique) {
        EXPECT_LE(p + t + (c.keyLength - p > 4 ? 4 : c.keyLength - p), c.keyLength);
      }
      packed += page->PackedEntrySize(n);
    }
    if (c.compression) {
      EXPECT_EQ(page->PackedSize(), packed);
    }
    EXPECT_LE(packed, PageLayout::AreaSize);

    std::vector<uint8_t> image;
    auto back = f.RoundTrip(*page, &image);
    EXPECT_FALSE(back->Modified());
    EXPECT_EQ(back->PageType(), type);
    EXPECT_EQ(PageFixture::Keys(*back), keys);
    for (int n = 1; n <= back->EntryCount(); ++n) {
      EXPECT_EQ(back->GetEntryReference(n), 1000u + n - 1);
      EXPECT_EQ(back->GetEntryPrefixCount(n), page->GetEntryPrefixCount(n));
      EXPECT_EQ(back->GetEntryTrailingCount(n), page->GetEntryTrailingCount(n));
    }
    // The area past the packed entries is zero.
    size_t used = PageLayout::HeaderSize + (c.compression ? packed : keys.size() * (c.keyLength + 4u));
    EXPECT_TRUE(std::all_of(image.begin() + used, image.end(), [](uint8_t b) { return b == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PagePackTest,
    ::testing::Values(TPackCase{5, true, 0}, TPackCase{5, false, 1}, TPackCase{9, false, 2}, TPackCase{9, true, 2},
                      TPackCase{4, false, 3}, TPackCase{6, false, 3}, TPackCase{8, false, 3},
                      TPackCase{21, true, 3}, TPackCase{21, false, 3}, TPackCase{21, true, 1},
                      TPackCase{300, true, 3}, TPackCase{300, false, 3}, TPackCase{300, true, 2},
                      TPackCase{300, false, 1}, TPackCase{526, false, 0}));

// The index shapes the run-moving tests go through.
struct TMoveCase {
  uint16_t keyLength;
  bool unique;
  uint8_t compression;
  bool noKeyCounts;
};

// Moving a run of entries to another page in one pass gives the bytes that
// inserting them one by one gives: in memory and as stored, on leaves and
// branches (with and without key counts), in every compression mode, onto
// empty and partly filled pages; a run outside the page or from a page of
// another kind is refused.
TEST(PageMoveTest, AppendingARunMatchesEntryByEntryInserts) {
  const TMoveCase cases[] = {{5, true, 0, false}, {9, false, 2, false}, {21, false, 3, false},
                             {21, true, 1, true},  {300, true, 3, false}, {64, false, 0, true}};
  std::mt19937 rng(3301);
  for (const TMoveCase& c : cases) {
    for (uint8_t type : {PageType::Leaf, PageType::Branch}) {
      SCOPED_TRACE("key " + std::to_string(c.keyLength) + " compression " + std::to_string(c.compression) +
                   (type == PageType::Leaf ? " leaf" : " branch"));
      PageFixture f;
      f.Define(c.keyLength, c.unique, c.compression, c.noKeyCounts);
      auto source = f.NewPage(type);
      const std::vector<TKey> keys = ShapedKeys(rng, c.keyLength, c.unique, 120);
      const std::vector<TKey> fitted = FitPage(f, *source, keys);
      ASSERT_GE(fitted.size(), 2u);
      PageFixture::Fill(*source, fitted, 500);
      for (int n = 1; n <= source->EntryCount(); ++n) source->SetEntryKeyCount(n, uint32_t(rng() % 100000));
      source->CalcCompression();
      // The same entries read back from their stored image (an uncompressed
      // page read in keeps them as stored until written to).
      std::unique_ptr<TPage> readBack = f.RoundTrip(*source);
      for (int round = 0; round < 8; ++round) {
        TPage& from = round % 4 >= 2 ? *readBack : *source;
        const int count = source->EntryCount();
        int first = 1 + int(rng() % uint32_t(count)), last = first + int(rng() % uint32_t(count - first + 1));
        if (round == 0) first = 1, last = count;
        // Partly filled pages take keys that sort before the source's.
        const size_t already = round % 2 ? size_t(1 + rng() % 4) : 0;
        auto moved = f.NewPage(type), inserted = f.NewPage(type);
        for (auto* page : {moved.get(), inserted.get()}) {
          for (size_t i = 0; i < already; ++i) {
            int at = page->EntryCount();
            page->InsertKeyAt(TKey(c.keyLength, 0).data(), at);
            page->SetEntryReference(at, uint32_t(i + 1));
            page->SetEntryKeyCount(at, uint32_t(i + 7));
          }
          page->CalcCompression();
        }
        // A partly filled page read back from its image, too.
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 7) {
          ASSERT_NO_THROW(moved = f.RoundTrip(*moved));
        }
        ASSERT_NO_THROW(moved->AppendEntriesFrom(from, first, last));
        for (int n = first; n <= last; ++n) {
          int at = inserted->EntryCount();
          inserted->InsertKeyAt(source->GetEntry(n), at);
          inserted->SetEntryReference(at, source->GetEntryReference(n));
          inserted->SetEntryKeyCount(at, source->GetEntryKeyCount(n));
        }
        // Every byte of the slots, before packing counts them again: a run
        // copied in one block brings nothing of the source's packing counts,
        // nor a leaf's key counts.
        if (round != 7) {
          ASSERT_EQ(inserted->EntryCount(), moved->EntryCount());
          const size_t used = size_t(moved->EntryCount()) * moved->SlotSize();
          const uint8_t* x = std::as_const(*inserted).GetBuffer();
          const uint8_t* y = std::as_const(*moved).GetBuffer();
          ASSERT_EQ(0, std::memcmp(x, y, used));
        }
        moved->CalcCompression();
        inserted->CalcCompression();
        ASSERT_EQ(inserted->EntryCount(), moved->EntryCount());
        ASSERT_TRUE(moved->Modified());
        for (int n = 1; n <= moved->EntryCount(); ++n) {
          ASSERT_EQ(0, std::memcmp(inserted->GetEntry(n), moved->GetEntry(n), c.keyLength)) << "entry " << n;
          ASSERT_EQ(inserted->GetEntryReference(n), moved->GetEntryReference(n)) << "entry " << n;
          ASSERT_EQ(inserted->GetEntryKeyCount(n), moved->GetEntryKeyCount(n)) << "entry " << n;
          ASSERT_EQ(inserted->GetEntryPrefixCount(n), moved->GetEntryPrefixCount(n)) << "entry " << n;
        }
        // The stored images, where the page is not overfull (the prefilled
        // entries and the run may together be more than a page takes).
        ASSERT_EQ(inserted->IsOverfull(), moved->IsOverfull());
        if (inserted->IsOverfull()) continue;
        std::vector<uint8_t> a, b;
        ASSERT_NO_THROW(f.RoundTrip(*inserted, &a));
        ASSERT_NO_THROW(f.RoundTrip(*moved, &b));
        ASSERT_EQ(a, b);
      }
      auto other = f.NewPage(type == PageType::Leaf ? PageType::Branch : PageType::Leaf);
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { other->AppendEntriesFrom(*source, 1, 1); }));
      auto target = f.NewPage(type);
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { target->AppendEntriesFrom(*source, 0, 1); }));
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT,
                ErrorCodeOf([&] { target->AppendEntriesFrom(*source, 1, source->EntryCount() + 1); }));
      EXPECT_EQ(0, target->EntryCount());
    }
  }
}

// An entry appended after the last (keys arriving in order, a bulk load)
// leaves every byte of its slot as inserting it there, setting its
// reference and its key count and packing the page leave them: on leaves
// and branches, with and without key counts, in every compression mode,
// onto a page with a front gap; a full page refuses it unchanged.
TEST(PageMoveTest, AppendingAnEntryMatchesInsertingItAtTheEnd) {
  const TMoveCase cases[] = {{4, true, 0, false}, {9, false, 2, false}, {21, false, 3, false}, {6, true, 1, true}};
  std::mt19937 rng(5407);
  for (const TMoveCase& c : cases) {
    for (uint8_t type : {PageType::Leaf, PageType::Branch}) {
      SCOPED_TRACE("key " + std::to_string(c.keyLength) + " compression " + std::to_string(c.compression) +
                   (type == PageType::Leaf ? " leaf" : " branch"));
      PageFixture f;
      f.Define(c.keyLength, c.unique, c.compression, c.noKeyCounts);
      auto appended = f.NewPage(type), inserted = f.NewPage(type);
      const std::vector<TKey> keys = ShapedKeys(rng, c.keyLength, c.unique, 600);
      size_t i = 0;
      for (; i < keys.size(); ++i) {
        const uint32_t reference = uint32_t(i + 1), keyCount = uint32_t(rng() % 1000 + 1);
        if (!appended->AppendEntry(keys[i].data(), reference, keyCount)) break;
        int at = inserted->EntryCount();
        inserted->InsertKeyAt(keys[i].data(), at);
        inserted->SetEntryReference(at, reference);
        inserted->SetEntryKeyCount(at, keyCount);
        inserted->CalcCompression();
        ASSERT_EQ(inserted->PackedSize(), appended->PackedSize()) << "entry " << i;
        // The first removed once the page holds a few: appends then go
        // onto a page whose entries start past a gap.
        if (i == 3) {
          for (TPage* page : {appended.get(), inserted.get()}) {
            int first = 1;
            page->RemoveEntryAndPack(first);
          }
        }
      }
      ASSERT_LT(i, keys.size());
      ASSERT_GT(appended->EntryCount(), 8);
      ASSERT_EQ(inserted->EntryCount(), appended->EntryCount());
      const size_t used = size_t(appended->EntryCount()) * appended->SlotSize();
      ASSERT_EQ(0, std::memcmp(std::as_const(*inserted).GetBuffer(), std::as_const(*appended).GetBuffer(), used));
      // Refused: the page as it was.
      const std::vector<uint8_t> before(std::as_const(*appended).GetBuffer(),
                                        std::as_const(*appended).GetBuffer() + used);
      EXPECT_FALSE(appended->AppendEntry(keys[i].data(), 1, 1));
      ASSERT_EQ(inserted->EntryCount(), appended->EntryCount());
      EXPECT_EQ(0, std::memcmp(before.data(), std::as_const(*appended).GetBuffer(), used));
    }
  }
}

// A key and a key count changed in one step leave the page as SetKeyAt and
// then AddToEntryKeyCount leave it: on branches with and without key
// counts and on leaves, in slots and as stored, on the first entry and
// another, for a count that rises, falls, or is 0 and would fall.
TEST(PageMoveTest, AKeyAndCountSetTogetherMatchSettingThemInTurn) {
  const TMoveCase cases[] = {{4, true, 0, false}, {9, false, 0, true}, {21, true, 0, false}};
  std::mt19937 rng(6113);
  for (const TMoveCase& c : cases) {
    for (uint8_t type : {PageType::Leaf, PageType::Branch}) {
      for (bool stored : {false, true}) {
        SCOPED_TRACE("key " + std::to_string(c.keyLength) + (c.noKeyCounts ? " no counts" : "") +
                     (type == PageType::Leaf ? " leaf" : " branch") + (stored ? " as stored" : " in slots"));
        PageFixture f;
        f.Define(c.keyLength, c.unique, c.compression, c.noKeyCounts);
        auto source = f.NewPage(type);
        PageFixture::Fill(*source, FitPage(f, *source, ShapedKeys(rng, c.keyLength, c.unique, 40)), 100);
        ASSERT_GE(source->EntryCount(), 3);
        for (int n = 1; n <= source->EntryCount(); ++n) source->SetEntryKeyCount(n, n == 2 ? 0u : uint32_t(n * 11));
        const TKey key(c.keyLength, 0x5a);
        for (int n : {1, 2, 3}) {
          for (int delta : {-1, 1}) {
            SCOPED_TRACE("entry " + std::to_string(n) + " delta " + std::to_string(delta));
            std::unique_ptr<TPage> together = f.RoundTrip(*source), inTurn = f.RoundTrip(*source);
            if (!stored) together->GetBuffer(), inTurn->GetBuffer();
            ASSERT_EQ(stored, together->InStoredLayout());
            together->SetModified(false);
            inTurn->SetModified(false);
            together->SetKeyAndAddToEntryKeyCount(n, key.data(), delta);
            inTurn->SetKeyAt(n, key.data());
            inTurn->AddToEntryKeyCount(n, delta);
            EXPECT_EQ(inTurn->Modified(), together->Modified());
            EXPECT_EQ(inTurn->InStoredLayout(), together->InStoredLayout());
            EXPECT_EQ(inTurn->GetEntryKeyCount(n), together->GetEntryKeyCount(n));
            EXPECT_EQ(inTurn->GetTotalKeyCount(), together->GetTotalKeyCount());
            std::vector<uint8_t> a, b;
            ASSERT_NO_THROW(f.RoundTrip(*inTurn, &a));
            ASSERT_NO_THROW(f.RoundTrip(*together, &b));
            EXPECT_EQ(a, b);
            const size_t used = size_t(inTurn->EntryCount()) * inTurn->SlotSize();
            EXPECT_EQ(0, std::memcmp(std::as_const(*inTurn).GetBuffer(), std::as_const(*together).GetBuffer(), used));
          }
        }
      }
    }
  }
}

// Two siblings sharing their entries (a page under half full borrowing from
// a neighbour, or emptied into it) move runs between them in one pass; the
// pages must come out as taking every entry of both in key order and putting
// them back one by one left them: in memory and as stored, on leaves and
// branches, in every compression mode, from pages in slots and pages still
// in their stored layout, for every way the entries can be shared.
TEST(PageMoveTest, SharingEntriesBetweenSiblingsMatchesEntryByEntryPuts) {
  const TMoveCase cases[] = {{5, true, 0, false}, {9, false, 2, false}, {21, false, 3, false},
                             {21, true, 1, true}, {64, false, 0, true}};
  struct TEntry {
    TKey key;
    uint32_t reference, keyCount;
  };
  // The way entries were shared out before: every entry taken, the pages
  // emptied, and the entries put back one by one.
  auto take = [](const TPage& p, std::vector<TEntry>& into) {
    for (int n = 1; n <= p.EntryCount(); ++n)
      into.push_back({TKey(p.GetEntry(n), p.GetEntry(n) + p.KeyLength()), p.GetEntryReference(n),
                      p.GetEntryKeyCount(n)});
  };
  auto put = [](TPage& p, const std::vector<TEntry>& entries, size_t first, size_t last) {
    p.SetEntryCount(0);
    for (size_t i = first; i < last; ++i) {
      int at = p.EntryCount();
      p.InsertKeyAt(entries[i].key.data(), at);
      p.SetEntryReference(at, entries[i].reference);
      p.SetEntryKeyCount(at, entries[i].keyCount);
    }
    p.CalcCompression();
  };
  std::mt19937 rng(4409);
  for (const TMoveCase& c : cases) {
    for (uint8_t type : {PageType::Leaf, PageType::Branch}) {
      SCOPED_TRACE("key " + std::to_string(c.keyLength) + " compression " + std::to_string(c.compression) +
                   (type == PageType::Leaf ? " leaf" : " branch"));
      PageFixture f;
      f.Define(c.keyLength, c.unique, c.compression, c.noKeyCounts);
      const std::vector<TKey> keys = ShapedKeys(rng, c.keyLength, c.unique, 160);
      ASSERT_GE(keys.size(), 8u);
      for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Left takes the lower keys, right the upper; either may be empty.
        const size_t total = std::min<size_t>(keys.size(), 2 + rng() % 120);
        const size_t split = round < 3 ? (round == 0 ? 0 : round == 1 ? total : total / 2) : rng() % (total + 1);
        const std::vector<TKey> lower(keys.begin(), keys.begin() + long(split));
        const std::vector<TKey> upper(keys.begin() + long(split), keys.begin() + long(total));
        auto make = [&](const std::vector<TKey>& part, uint32_t reference) {
          auto p = f.NewPage(type);
          PageFixture::Fill(*p, part, reference);
          for (int n = 1; n <= p->EntryCount(); ++n) p->SetEntryKeyCount(n, uint32_t(n * 3 + reference));
          p->CalcCompression();
          p->SetModified(false);
          return p;
        };
        auto left = make(lower, 100), right = make(upper, 900);
        auto refLeft = make(lower, 100), refRight = make(upper, 900);
        // A page read in keeps its stored layout: both pages so, or one.
        if (round % 3 == 1 && !left->IsOverfull() && !right->IsOverfull()) {
          left = f.RoundTrip(*left);
          right = f.RoundTrip(*right);
        } else if (round % 3 == 2 && !left->IsOverfull() && !right->IsOverfull()) {
          (round % 2 ? left : right) = f.RoundTrip(round % 2 ? *left : *right);
        }
        const size_t t = total;
        std::vector<TEntry> entries;
        take(*refLeft, entries);
        take(*refRight, entries);
        const int way = round % 4;
        size_t leftShare = 0;
        if (way == 0) {
          // The right page borrows from its left sibling.
          leftShare = t - t / 2;
          TIndexTree::BorrowFromLeft(*right, *left);
        } else if (way == 1) {
          // The left page borrows from its right sibling.
          leftShare = t / 2;
          TIndexTree::BorrowFromRight(*left, *right);
        } else {
          // Fewer than half on both sides: the first page keeps them all, or
          // the second.
          leftShare = way == 2 ? t : 0;
          const size_t move = way == 2 ? right->EntryCount() : left->EntryCount();
          if (way == 2 && move > 0) {
            left->AppendEntriesFrom(*right, 1, int(move));
            right->RemoveFirstEntries(int(move));
          } else if (way == 3 && move > 0) {
            right->PrependEntriesFrom(*left, 1, int(move));
            left->SetEntryCount(0);
          }
          left->CalcCompression();
          right->CalcCompression();
        }
        put(*refLeft, entries, 0, leftShare);
        put(*refRight, entries, leftShare, t);
        for (auto [moved, reference] : {std::pair{left.get(), refLeft.get()}, std::pair{right.get(), refRight.get()}}) {
          ASSERT_EQ(reference->EntryCount(), moved->EntryCount());
          if (way < 2) {
            EXPECT_EQ(reference->Modified(), moved->Modified());
          }
          ASSERT_EQ(PageFixture::Keys(*reference), PageFixture::Keys(*moved));
          for (int n = 1; n <= moved->EntryCount(); ++n) {
            ASSERT_EQ(reference->GetEntryReference(n), moved->GetEntryReference(n)) << "entry " << n;
            ASSERT_EQ(reference->GetEntryKeyCount(n), moved->GetEntryKeyCount(n)) << "entry " << n;
            ASSERT_EQ(reference->GetEntryPrefixCount(n), moved->GetEntryPrefixCount(n)) << "entry " << n;
            ASSERT_EQ(reference->GetEntryTrailingCount(n), moved->GetEntryTrailingCount(n)) << "entry " << n;
          }
          ASSERT_EQ(reference->PackedSize(), moved->PackedSize());
          // Every slot past the entries is zero again.
          const uint8_t* slots = moved->GetBuffer();
          const size_t used = size_t(moved->EntryCount()) * moved->SlotSize();
          ASSERT_TRUE(std::all_of(slots + used, slots + moved->BufferSize(), [](uint8_t b) { return b == 0; }));
          ASSERT_EQ(reference->IsOverfull(), moved->IsOverfull());
          if (reference->IsOverfull()) continue;
          std::vector<uint8_t> a, b;
          ASSERT_NO_THROW(f.RoundTrip(*reference, &a));
          ASSERT_NO_THROW(f.RoundTrip(*moved, &b));
          ASSERT_EQ(a, b);
        }
      }
      // Runs outside the page, or onto the page itself, are refused.
      auto page = f.NewPage(type);
      PageFixture::Fill(*page, {keys[0], keys[1]});
      auto other = f.NewPage(type);
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { other->PrependEntriesFrom(*page, 1, 3); }));
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { page->PrependEntriesFrom(*page, 1, 1); }));
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorCodeOf([&] { page->RemoveFirstEntries(3); }));
      EXPECT_EQ(2, page->EntryCount());
      EXPECT_EQ(0, other->EntryCount());
    }
  }
}

// Entries written into a page still laid out as stored (inserted, removed,
// their keys, references and key counts set or moved by one) give the page the same entries
// and the same stored image as the writes into slots give, the page stays as
// stored, and the running sums of the key counts follow every write: a
// random run of writes against a page in slots as the model.
TEST(PageMoveTest, WritesToAStoredPageMatchWritesToSlots) {
  struct TCase {
    uint16_t keyLength;
    uint8_t type;
    bool noKeyCounts;
  };
  const TCase cases[] = {{5, PageType::Leaf, false},   {21, PageType::Leaf, false}, {9, PageType::Branch, false},
                         {9, PageType::Branch, true},  {64, PageType::RootBranch, false}, {7, PageType::RootLeaf, false}};
  std::mt19937 rng(5171);
  for (const TCase& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.keyLength) + " type " + std::to_string(c.type) +
                 (c.noKeyCounts ? " no counts" : ""));
    PageFixture f;
    f.Define(c.keyLength, true, 0, c.noKeyCounts);
    auto randomKey = [&] {
      TKey k(c.keyLength);
      for (auto& b : k) b = uint8_t(rng() % 4 == 0 ? 0 : rng());
      return k;
    };
    auto start = f.NewPage(c.type);
    for (int i = 0; i < 20; ++i) {
      int at = int(rng() % uint32_t(start->EntryCount() + 1));
      start->InsertKeyAt(randomKey().data(), at);
      start->SetEntryReference(at, rng());
      start->SetEntryKeyCount(at, rng() % 1000);
    }
    start->CalcCompression();
    auto stored = f.RoundTrip(*start), slots = f.RoundTrip(*start);
    slots->GetBuffer();  // spread into slots
    ASSERT_TRUE(stored->InStoredLayout());
    ASSERT_FALSE(slots->InStoredLayout());
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int count = stored->EntryCount();
      const int op = count == 0 ? 0 : int(rng() % 5);
      const int n = count == 0 ? 0 : 1 + int(rng() % uint32_t(count));
      // More inserts than removals while the page is small, the other way
      // round once it is nearly full.
      const bool grow = count < stored->GetMaxEntries() - 2 && (count < 10 || rng() % 2);
      if (count == 0 || (op <= 1 && grow)) {
        const TKey k = randomKey();
        int a = int(rng() % uint32_t(count + 1)), b = a;
        stored->InsertKeyAt(k.data(), a);
        slots->InsertKeyAt(k.data(), b);
        ASSERT_EQ(a, b);
      } else if (op <= 1) {
        int a = n, b = n;
        stored->RemoveEntryAt(a);
        slots->RemoveEntryAt(b);
        ASSERT_EQ(a, b);
      } else if (op == 2) {
        const uint32_t v = rng();
        stored->SetEntryReference(n, v);
        slots->SetEntryReference(n, v);
      } else if (op == 3) {
        // Twice asked, the sums are kept until the next write.
        ASSERT_EQ(slots->CountKeysBefore(n), stored->CountKeysBefore(n));
        ASSERT_EQ(slots->CountKeysBefore(count), stored->CountKeysBefore(count));
        if (rng() % 3 != 0) {
          const uint32_t v = rng() % 8 == 0 ? 0 : rng() % 100000;
          stored->SetEntryKeyCount(n, v);
          slots->SetEntryKeyCount(n, v);
        } else {
          // A descent's step past the entry: a count of 0 is not lowered.
          const int delta = rng() % 2 ? 1 : -1;
          const uint32_t before = slots->GetEntryKeyCount(n);
          stored->AddToEntryKeyCount(n, delta);
          slots->AddToEntryKeyCount(n, delta);
          const bool counts = !slots->IsLeaf() && slots->KeepsKeyCounts();
          ASSERT_EQ(slots->GetEntryKeyCount(n), !counts || (delta < 0 && before == 0) ? before : before + uint32_t(delta));
        }
      } else {
        const TKey k = randomKey();
        stored->SetKeyAt(n, k.data());
        slots->SetKeyAt(n, k.data());
      }
      ASSERT_TRUE(stored->InStoredLayout());
      ASSERT_EQ(slots->Modified(), stored->Modified());
      ASSERT_TRUE(PageFixture::SameEntries(*slots, *stored));
      for (int e : {1, int(stored->EntryCount()) / 2, int(stored->EntryCount())})
        ASSERT_EQ(slots->CountKeysBefore(e), stored->CountKeysBefore(e)) << "entry " << e;
      if (step % 10 == 0) {
        std::vector<uint8_t> a, b;
        ASSERT_NO_THROW(f.RoundTrip(*slots, &a));
        ASSERT_NO_THROW(f.RoundTrip(*stored, &b));
        ASSERT_EQ(a, b);
      }
    }
    // Spread at last, the page holds in its slots what the model holds, and
    // nothing past them.
    auto copy = f.NewPage(c.type);
    copy->Assign(*stored);
    const uint8_t* x = copy->GetBuffer();
    const uint8_t* y = slots->GetBuffer();
    const size_t used = size_t(slots->EntryCount()) * slots->SlotSize();
    ASSERT_EQ(0, std::memcmp(x, y, used));
    ASSERT_TRUE(std::all_of(x + used, x + copy->BufferSize(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(PageLayoutTest, EntryBytesMatchTheStoredLayout) {
  PageFixture f;
  // Non-unique, K = 10: 6 bytes of fields and the 4-byte suffix.
  f.Define(10, false, KeyCompression::Both);
  auto page = f.NewPage(PageType::RootLeaf);
  TKey a = {'A', 'B', 'C', 0, 0, 0, 0x80, 0, 0, 1};
  TKey b = {'A', 'B', 'D', 'E', 0, 0, 0x80, 0, 0, 2};
  PageFixture::Fill(*page, {a, b}, 7);
  page->CalcCompression();
  std::vector<uint8_t> image;
  f.RoundTrip(*page, &image);
  // Header: type 3, 2 entries, no links, packed size.
  const uint8_t* h = image.data();
  EXPECT_EQ(h[0], PageType::RootLeaf);
  EXPECT_EQ(LoadU16(h + 1), 2);
  EXPECT_EQ(LoadU32(h + 3), 0u);
  EXPECT_EQ(LoadU32(h + 7), 0u);
  // a: p 0, t 3 -> 0 3 'A' 'B' 'C' suffix(4) record(4)   = 13 bytes (K + 6 - 0 - 3)
  // b: p 2, t 2 -> 2 2 'D' 'E' suffix(4) record(4)       = 12 bytes (K + 6 - 2 - 2)
  std::vector<uint8_t> expected = {0, 3, 'A', 'B', 'C', 0x80, 0, 0, 1, 7, 0, 0, 0,
                                   2, 2, 'D', 'E', 0x80, 0, 0, 2, 8, 0, 0, 0};
  EXPECT_EQ(LoadU16(h + 11), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(h + 13, h + 13 + expected.size()), expected);
}

TEST(PageLayoutTest, BranchEntriesWithAndWithoutKeyCounts) {
  for (bool noCounts : {false, true}) {
    PageFixture f;
    f.Define(4, true, KeyCompression::Both, noCounts);
    auto page = f.NewPage(PageType::RootBranch);
    PageFixture::Fill(*page, {Int32Key(10), Int32Key(20)}, 5);
    page->SetEntryKeyCount(1, 300);
    page->SetEntryKeyCount(2, 400);
    page->CalcCompression();
    EXPECT_EQ(page->PackedSize(), 0);  // branches are never compressed
    std::vector<uint8_t> image;
    auto back = f.RoundTrip(*page, &image);
    uint32_t entry = noCounts ? 8 : 12;
    EXPECT_EQ(LoadU32(image.data() + 13 + 4), 5u);
    EXPECT_EQ(LoadU32(image.data() + 13 + entry + 4), 6u);
    EXPECT_EQ(back->GetEntryKeyCount(2), noCounts ? 0u : 400u);
    EXPECT_EQ(back->GetTotalKeyCount(), noCounts ? 0u : 700u);
    EXPECT_EQ(back->GetMaxEntries(), int(4083 / entry));
  }
}

// Entries kept in slots go to the block one after the other as stored (key,
// reference, a branch's key count), at every entry size the copy treats
// differently (up to 8 bytes, up to 16, longer), over a block that held
// other bytes before: the image is the one spelled out byte by byte.
TEST(PageLayoutTest, EntriesInSlotsAreSavedAsStoredAtEverySize) {
  struct TSizeCase {
    uint8_t type;
    bool noKeyCounts;
  };
  const TSizeCase kinds[] = {{PageType::Leaf, false}, {PageType::Branch, false}, {PageType::Branch, true}};
  for (uint16_t k : {1, 3, 4, 5, 8, 9, 12, 13, 20, 40})
    for (const TSizeCase& kind : kinds) {
      SCOPED_TRACE(::testing::Message() << "key length " << k << ", page type " << int(kind.type)
                                        << (kind.noKeyCounts ? ", no key counts" : ""));
      PageFixture f;
      f.Define(k, true, 0, kind.noKeyCounts);
      auto page = f.NewPage(kind.type);
      const bool counts = kind.type == PageType::Branch && !kind.noKeyCounts;
      const size_t entry = size_t(k) + 4 + (counts ? 4 : 0);
      const int n = std::min(page->GetMaxEntries(), 200);
      std::vector<TKey> keys;
      for (int i = 0; i < n; ++i) {
        TKey key(k, 0);
        for (size_t b = 0; b + 2 < k; ++b) key[b] = uint8_t(0x41 + b * 13);
        key[k - 1] = uint8_t(i);
        if (k > 1) key[k - 2] = uint8_t(0x80 | (i >> 8));
        keys.push_back(key);
      }
      PageFixture::Fill(*page, keys, 0x01020300u);
      std::vector<uint8_t> expected;
      for (int i = 0; i < n; ++i) {
        if (counts) page->SetEntryKeyCount(i + 1, 0xA0B0C000u + uint32_t(i));
        expected.insert(expected.end(), keys[size_t(i)].begin(), keys[size_t(i)].end());
        const uint32_t reference = 0x01020300u + uint32_t(i), keyCount = 0xA0B0C000u + uint32_t(i);
        for (int b = 0; b < 4; ++b) expected.push_back(uint8_t(reference >> (8 * b)));
        if (counts)
          for (int b = 0; b < 4; ++b) expected.push_back(uint8_t(keyCount >> (8 * b)));
      }
      ASSERT_EQ(expected.size(), size_t(n) * entry);
      expected.resize(IndexFileLimits::BlockSize - PageLayout::HeaderSize, 0);
      std::vector<uint8_t> block(IndexFileLimits::BlockSize, 0xEE);
      page->SaveToBuffer(block.data());
      EXPECT_EQ(LoadU16(block.data() + 1), n);
      EXPECT_EQ(std::vector<uint8_t>(block.begin() + PageLayout::HeaderSize, block.end()), expected);
      auto back = f.NewPage(0);
      back->LoadFromBuffer(block.data(), false);
      EXPECT_TRUE(PageFixture::SameEntries(*page, *back));
    }
}

TEST(PageLayoutTest, TextIndexBranchesKeepNoCounts) {
  PageFixture f;
  f.Define(SystemIndex::TextKeyLength, false, SystemIndex::TextCompression, false, IndexNumber::Text);
  auto page = f.NewPage(PageType::Branch, IndexNumber::Text);
  PageFixture::Fill(*page, {TKey(68, 1)});
  page->SetEntryKeyCount(1, 9);
  EXPECT_EQ(page->GetEntryKeyCount(1), 0u);
  EXPECT_EQ(page->GetMaxEntries(), 4083 / 72);
}

TEST(PageLayoutTest, DataPageKeepsRawBytesAndFreePageNoEntries) {
  PageFixture f;
  f.Define(4, true, 0);
  auto data = f.NewPage(PageType::Data);
  data->SetDataBufferSize();
  for (uint32_t i = 0; i < PageLayout::AreaSize; ++i) data->GetBuffer()[i] = uint8_t(i * 7);
  data->SetNextPage(12);
  auto back = f.RoundTrip(*data);
  EXPECT_EQ(back->EntryCount(), 0);
  EXPECT_EQ(back->NextPage(), 12u);
  EXPECT_EQ(std::memcmp(back->GetBuffer(), data->GetBuffer(), PageLayout::AreaSize), 0);

  // A page read as free ignores the old entries still in its area.
  auto leaf = f.NewPage(PageType::Leaf);
  PageFixture::Fill(*leaf, {Int32Key(1), Int32Key(2)});
  leaf->SetPriorPage(3);
  std::vector<uint8_t> block(4096);
  leaf->SaveToBuffer(block.data());
  auto freed = f.NewPage(0);
  freed->LoadFromBuffer(block.data(), true);
  EXPECT_TRUE(freed->Free());
  EXPECT_EQ(freed->EntryCount(), 0);
  EXPECT_EQ(freed->PriorPage(), 3u);
  EXPECT_EQ(freed->PageType(), PageType::Leaf);
}

// A page is saved into a block that still holds an earlier page's bytes
// (the write buffer is reused and grows without being zeroed): every kind
// of page writes exactly the block it writes into a zeroed one, whatever
// lay there before.
TEST(PageLayoutTest, SavedBlockIsTheSameOverAnyEarlierBytes) {
  PageFixture f;
  struct TSaveCase {
    const char* name;
    uint16_t keyLength;
    bool unique;
    uint8_t compression;
    uint8_t type;
    size_t keys;  // 0: an empty page
    bool readIn;  // saved again as read, before any write to it
    bool free;
  };
  const TSaveCase cases[] = {
      {"leaf", 6, true, 0, PageType::Leaf, 40, false, false},
      {"full leaf", 6, true, 0, PageType::Leaf, 2000, false, false},
      {"leaf as read", 6, true, 0, PageType::Leaf, 40, true, false},
      {"branch with key counts", 8, true, 0, PageType::Branch, 30, false, false},
      {"branch as read", 8, true, 0, PageType::RootBranch, 30, true, false},
      {"compressed leaf", 40, false, KeyCompression::Both, PageType::RootLeaf, 2000, false, false},
      {"compressed leaf as read", 40, false, KeyCompression::Both, PageType::Leaf, 60, true, false},
      {"prefix-compressed leaf", 12, false, KeyCompression::Prefix, PageType::Leaf, 50, false, false},
      {"trailing-compressed leaf", 3, true, KeyCompression::Trailing, PageType::Leaf, 50, false, false},
      {"empty leaf", 6, true, 0, PageType::RootLeaf, 0, false, false},
      {"free page", 6, true, 0, PageType::Leaf, 40, false, true},
      {"data page", 6, true, 0, PageType::Data, 0, false, false},
  };
  std::mt19937 rng(5);
  for (const TSaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    f.Define(c.keyLength, c.unique, c.compression);
    auto page = f.NewPage(c.type);
    if (c.type == PageType::Data) {
      page->SetDataBufferSize();
      for (size_t b = 0; b < 100; ++b) page->DataAreaForWrite(b * 40, 1)[0] = uint8_t(1 + b);
    } else {
      uint32_t reference = 1;
      for (const TKey& key : ShapedKeys(rng, c.keyLength, c.unique, c.keys))
        if (!page->AppendEntry(key.data(), reference, 1000 + reference)) break;
        else ++reference;
      page->CalcCompression();
    }
    page->SetPriorPage(4);
    page->SetNextPage(9);
    if (c.free) page->SetFree(true);
    if (c.readIn) {
      std::vector<uint8_t> image(IndexFileLimits::BlockSize);
      page->SaveToBuffer(image.data());
      page = f.NewPage(0);
      page->LoadFromBuffer(image.data(), false);
      ASSERT_TRUE(page->InStoredLayout() || c.compression != 0);
    }
    std::vector<uint8_t> zeroed(IndexFileLimits::BlockSize, 0), used(IndexFileLimits::BlockSize);
    for (uint8_t& b : used) b = uint8_t(rng() | 1);
    page->SaveToBuffer(zeroed.data());
    page->SaveToBuffer(used.data());
    EXPECT_EQ(used, zeroed);
  }
}

TEST(PageLayoutTest, LongRunsAreCappedAt254) {
  PageFixture f;
  f.Define(300, true, KeyCompression::Both);
  auto page = f.NewPage(PageType::RootLeaf);
  TKey a(300, 0), b(300, 0);
  a[0] = 1;
  for (int i = 0; i < 280; ++i) b[i] = a[i];
  b[280] = 9;
  PageFixture::Fill(*page, {a, b});
  page->CalcCompression();
  EXPECT_EQ(page->GetEntryTrailingCount(1), 254);  // 299 zeros at the end of a
  EXPECT_EQ(page->GetEntryPrefixCount(2), 254);    // 280 bytes shared
  EXPECT_EQ(PageFixture::Keys(*f.RoundTrip(*page)), (std::vector<TKey>{a, b}));
}

// --- Damaged pages ---

struct TDamage {
  const char* name;
  uint16_t keyLength;
  bool unique;
  uint8_t compression;
  std::function<void(std::vector<uint8_t>&)> damage;
};

class DamagedPageTest : public ::testing::TestWithParam<TDamage> {};

TEST_P(DamagedPageTest, IsRefusedAsIndexCorrupt) {
  const TDamage& c = GetParam();
  PageFixture f;
  f.Define(c.keyLength, c.unique, c.compression);
  auto page = f.NewPage(PageType::Leaf);
  std::mt19937 rng(5);
  PageFixture::Fill(*page, FitPage(f, *page, ShapedKeys(rng, c.keyLength, c.unique, 12)));
  page->CalcCompression();
  std::vector<uint8_t> block(4096);
  page->SaveToBuffer(block.data());
  c.damage(block);
  // Only the 4096 bytes exist: ASan catches any read past them.
  auto exact = std::make_unique<uint8_t[]>(4096);
  std::memcpy(exact.get(), block.data(), 4096);
  auto back = f.NewPage(0);
  EXPECT_EQ(ErrorCodeOf([&] { back->LoadFromBuffer(exact.get(), false); }), ZEFTAR_INDEXCORRUPT) << c.name;
  EXPECT_EQ(back->EntryCount(), 0) << "no half-read entries remain";
}

void SetCount(std::vector<uint8_t>& b, uint16_t n) { StoreU16(b.data() + 1, n); }

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedPageTest,
    ::testing::Values(
        TDamage{"uncompressed count past the area", 8, true, 0, [](auto& b) { SetCount(b, 400); }},
        TDamage{"uncompressed count at its largest", 8, true, 0, [](auto& b) { SetCount(b, 65535); }},
        TDamage{"compressed count past the area", 8, true, 3, [](auto& b) { SetCount(b, 2000); }},
        TDamage{"compressed count beyond the packed bytes", 8, true, 1, [](auto& b) { SetCount(b, 800); }},
        TDamage{"first entry with a prefix", 8, true, 1, [](auto& b) { b[13] = 3; }},
        // Entry 1 takes K + 5 bytes, so entry 2 starts at 13 + 13.
        TDamage{"prefix longer than the key", 8, true, 1, [](auto& b) { b[13 + 13] = 200; }},
        TDamage{"trailing count beyond the key", 8, true, 2, [](auto& b) { b[13] = 9; }},
        TDamage{"trailing count eating the suffix", 12, false, 2, [](auto& b) { b[13] = 9; }},
        TDamage{"prefix and trailing together beyond the key", 8, true, 3, [](auto& b) {
                  uint32_t second = 13 + (8 + 6 - b[13] - b[14]);
                  b[second] = 6;
                  b[second + 1] = 6;
                }},
        TDamage{"packed size not what the entries take", 8, true, 3,
                [](auto& b) { StoreU16(b.data() + 11, uint16_t(LoadU16(b.data() + 11) + 1)); }},
        TDamage{"packed size past the area", 8, true, 3, [](auto& b) { StoreU16(b.data() + 11, 5000); }},
        TDamage{"unknown page type", 8, true, 0, [](auto& b) { b[0] = 9; }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return n;
    });

TEST(DamagedPageFuzzTest, RandomDamageIsLoadedOrRefusedNeverReadPast) {
  std::mt19937 rng(77);
  for (uint8_t compression = 0; compression <= 3; ++compression) {
    for (bool unique : {true, false}) {
      PageFixture f;
      f.Define(12, unique, compression);
      auto page = f.NewPage(PageType::Leaf);
      PageFixture::Fill(*page, FitPage(f, *page, ShapedKeys(rng, 12, unique, 300)));
      page->CalcCompression();
      std::vector<uint8_t> clean(4096);
      page->SaveToBuffer(clean.data());
      for (int trial = 0; trial < 400; ++trial) {
        auto exact = std::make_unique<uint8_t[]>(4096);
        std::memcpy(exact.get(), clean.data(), 4096);
        int hits = 1 + int(rng() % 4);
        for (int h = 0; h < hits; ++h) exact[rng() % (13 + 200)] = uint8_t(rng());
        auto back = f.NewPage(0);
        uint16_t code = ErrorCodeOf([&] { back->LoadFromBuffer(exact.get(), false); });
        ASSERT_TRUE(code == 0 || code == ZEFTAR_INDEXCORRUPT) << code;
        if (code == 0) {
          // Whatever was accepted packs back into one page.
          std::vector<uint8_t> again(4096);
          back->CalcCompression();
          if (!back->IsOverfull()) back->SaveToBuffer(again.data());
        }
      }
    }
  }
}

TEST(DamagedPageTest, OverfullPageIsNotWrittenPastItsArea) {
  PageFixture f;
  f.Define(8, true, KeyCompression::None);
  auto page = f.NewPage(PageType::Leaf);
  std::vector<TKey> keys;
  for (uint32_t i = 0; i < 400; ++i) keys.push_back({0, 0, 0, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
  PageFixture::Fill(*page, keys);
  EXPECT_TRUE(page->IsOverfull());
  std::vector<uint8_t> block(4096);
  EXPECT_EQ(ErrorCodeOf([&] { page->SaveToBuffer(block.data()); }), ZEFTAR_INDEXCORRUPT);
}

// --- Searches ---

class PageSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { f.Define(4, true, 0); }
  std::unique_ptr<TPage> Leaf(std::vector<uint32_t> values) {
    auto p = f.NewPage(PageType::Leaf);
    std::vector<TKey> keys;
    for (uint32_t v : values) keys.push_back(Int32Key(v));
    PageFixture::Fill(*p, keys, 100);
    return p;
  }
  PageFixture f;
};

TEST_F(PageSearchTest, BinarySearchesOnALeaf) {
  auto p = Leaf({10, 20, 30});
  struct {
    uint32_t key;
    int insert, del, keyPos, nearest, lower, upper;
    bool found;
  } cases[] = {
      // key insert delete exact nearest lower upper found
      {5, 0, 1, 1, 1, 1, 1, false},   {10, 1, 1, 1, 1, 1, 1, true}, {15, 1, 1, 1, 2, 2, 1, false},
      {20, 2, 2, 2, 2, 2, 2, true},   {25, 2, 2, 2, 3, 3, 2, false}, {30, 3, 3, 3, 3, 3, 3, true},
      {35, 3, 3, 3, 3, 3, 3, false},
  };
  for (const auto& c : cases) {
    TKey key = Int32Key(c.key);
    int pos = -1;
    p->FindInsertPosition(f.position, key.data(), pos);
    EXPECT_EQ(pos, c.insert) << c.key;
    p->FindDeletePosition(f.position, key.data(), pos);
    EXPECT_EQ(pos, c.del) << c.key;
    EXPECT_EQ(p->FindKey(f.position, key.data(), pos), c.found) << c.key;
    int32_t keyPos = 1;
    EXPECT_EQ(p->FindKeyPosition(f.position, key.data(), false, pos, keyPos), c.found);
    EXPECT_EQ(pos, c.keyPos) << c.key;
    EXPECT_EQ(keyPos, c.keyPos) << c.key;
    keyPos = 1;
    p->FindKeyPosition(f.position, key.data(), true, pos, keyPos);
    EXPECT_EQ(pos, c.nearest) << c.key;
    EXPECT_EQ(keyPos, c.nearest) << c.key;
    keyPos = 0;
    p->FindLowerBound(f.position, keyPos, key.data(), pos);
    EXPECT_EQ(pos, c.lower) << c.key;
    EXPECT_EQ(keyPos, c.lower - 1);
    p->FindUpperBound(f.position, keyPos, key.data(), pos);
    EXPECT_EQ(pos, c.upper) << c.key;
  }
}

TEST_F(PageSearchTest, BranchCountsKeysBefore) {
  auto p = f.NewPage(PageType::RootBranch);
  PageFixture::Fill(*p, {Int32Key(10), Int32Key(20), Int32Key(30)}, 50);
  p->SetEntryKeyCount(1, 5);
  p->SetEntryKeyCount(2, 7);
  p->SetEntryKeyCount(3, 2);
  EXPECT_EQ(p->GetTotalKeyCount(), 14u);
  EXPECT_EQ(p->CountKeysBefore(3), 12u);
  TKey key = Int32Key(25);
  int pos;
  int32_t keyPos = 1;
  // On a branch even nearest mode takes the child that holds the key.
  EXPECT_FALSE(p->FindKeyPosition(f.position, key.data(), true, pos, keyPos));
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(keyPos, 6);
  keyPos = 0;
  p->FindLowerBound(f.position, keyPos, key.data(), pos);
  EXPECT_EQ(pos, 2);
  p->SeekLast(keyPos = 1, pos);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(keyPos, 13);
}

TEST_F(PageSearchTest, SearchRangeStopsAtTheEndKey) {
  auto leaf = Leaf({10, 20, 30, 40});
  struct {
    uint32_t key, end;
    bool nearest;
    bool found;
    int position;
    int32_t keyPos;
  } cases[] = {
      {20, 35, false, true, 2, 2},  {25, 35, true, false, 3, 3},  {25, 35, false, false, 2, 2},
      {45, 35, true, false, 3, 3},  {5, 35, false, false, 1, 1},  {35, 50, true, false, 4, 4},
      {50, 50, true, false, 4, 4},
  };
  for (const auto& c : cases) {
    TKey key = Int32Key(c.key), end = Int32Key(c.end);
    int pos = 0;
    int32_t keyPos = 1;
    EXPECT_EQ(leaf->SearchRange(f.position, key.data(), c.nearest, pos, keyPos, end.data()), c.found) << c.key;
    EXPECT_EQ(pos, c.position) << c.key << "/" << c.end;
    EXPECT_EQ(keyPos, c.keyPos) << c.key << "/" << c.end;
  }
  auto branch = f.NewPage(PageType::Branch);
  PageFixture::Fill(*branch, {Int32Key(10), Int32Key(20), Int32Key(30)});
  for (int n = 1; n <= 3; ++n) branch->SetEntryKeyCount(n, 10);
  TKey key = Int32Key(25), end = Int32Key(28);
  int pos;
  int32_t keyPos = 1;
  EXPECT_FALSE(branch->SearchRange(f.position, key.data(), true, pos, keyPos, end.data()));
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(keyPos, 11);
}

TEST_F(PageSearchTest, EmptyPagesAndEntryRules) {
  auto empty = f.NewPage(PageType::Leaf);
  TKey key = Int32Key(1);
  int pos;
  int32_t keyPos = 0;
  EXPECT_EQ(ErrorCodeOf([&] { empty->FindKey(f.position, key.data(), pos); }), ZEFTAR_INDEXCORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { empty->CountContiguousRecords(5, 1, 1); }), ZEFTAR_INDEXCORRUPT);
  empty->FindLowerBound(f.position, keyPos, key.data(), pos);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(keyPos, 0);
  EXPECT_EQ(empty->GetEntryReference(1), 0u);

  auto p = Leaf({1, 2, 3});
  StoreU32(p->GetEntry(2) + 4 + 4, 77);  // whatever the slot holds
  EXPECT_EQ(p->GetEntryKeyCount(2), 1u);
  int last = 3;
  p->RemoveEntryAt(last);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(p->EntryCount(), 2);
  int first = 0;
  p->InsertKeyAt(Int32Key(0).data(), first);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p->GetEntryReference(1), 0u);
  EXPECT_EQ(ErrorCodeOf([&] { p->GetEntry(4); }), ZEFTAR_INDEXCORRUPT);
}

TEST_F(PageSearchTest, ContiguousRecordRuns) {
  auto p = f.NewPage(PageType::Leaf);
  PageFixture::Fill(*p, {Int32Key(1), Int32Key(2), Int32Key(3), Int32Key(4), Int32Key(5)});
  for (auto [n, r] : std::vector<std::pair<int, uint32_t>>{{1, 7}, {2, 8}, {3, 9}, {4, 3}, {5, 2}})
    p->SetEntryReference(n, r);
  EXPECT_EQ(p->CountContiguousRecords(10, 1, 1), 3);
  EXPECT_EQ(p->CountContiguousRecords(2, 1, 1), 2);
  EXPECT_EQ(p->CountContiguousRecords(10, 1, 4), 1);
  EXPECT_EQ(p->CountContiguousRecords(10, -1, 3), 3);
  EXPECT_EQ(p->CountContiguousRecords(10, -1, 5), 1);
}

TEST_F(PageSearchTest, MarksTheRecordsOfEntriesUpToAKey) {
  auto p = Leaf({10, 20, 30});  // records 100, 101, 102
  TRecordsBitmap bitmap;
  bitmap.SetSize(200);
  TKey key = Int32Key(25);
  int pos = 1;
  EXPECT_FALSE(p->MarkRecordsUpToKey(f.position, key.data(), pos, bitmap));
  EXPECT_EQ(pos, 3);
  EXPECT_TRUE(bitmap.IsSet(100) && bitmap.IsSet(101));
  EXPECT_FALSE(bitmap.IsSet(102));
  key = Int32Key(30);
  EXPECT_TRUE(p->MarkRecordsUpToKey(f.position, key.data(), pos, bitmap));
  EXPECT_TRUE(bitmap.IsSet(102));
  EXPECT_EQ(bitmap.CountSet(), 3);
}

// A page driven by random inserts and deletes stays in step with an ordered
// map, through packing and unpacking, in every compression mode.
TEST(PageModelTest, RandomEditsMatchAnOrderedMap) {
  std::mt19937 rng(2024);
  for (uint8_t compression = 0; compression <= 3; ++compression) {
    PageFixture f;
    f.Define(10, false, compression);
    auto page = f.NewPage(PageType::RootLeaf);
    std::map<TKey, uint32_t> model;
    for (int step = 0; step < 3000; ++step) {
      TKey key(10, 0);
      key[0] = uint8_t(rng() % 4);
      key[1] = uint8_t(rng() % 3);
      key[5] = uint8_t(rng() % 2);
      TKey suffix = Int32Key(uint32_t(rng() % 64) | 0x80000000u);
      std::copy(suffix.begin(), suffix.end(), key.begin() + 6);
      int pos = 0;
      bool present = page->EntryCount() > 0 && page->FindKey(f.position, key.data(), pos);
      ASSERT_EQ(present, model.count(key) == 1);
      if (present) {
        page->RemoveEntryAt(pos);
        model.erase(key);
      } else if (page->EntryCount() < 200) {
        if (page->EntryCount() > 0) page->FindInsertPosition(f.position, key.data(), pos);
        page->InsertKeyAt(key.data(), pos);
        page->SetEntryReference(pos, uint32_t(step));
        model[key] = uint32_t(step);
      }
      if (step % 97 == 0) {
        page->CalcCompression();
        if (page->IsOverfull()) continue;
        page = f.RoundTrip(*page);
      }
      if (step % 31 == 0) {
        ASSERT_EQ(page->EntryCount(), model.size());
        int n = 1;
        for (const auto& [k, r] : model) {
          ASSERT_EQ(TKey(page->GetEntry(n), page->GetEntry(n) + 10), k);
          ASSERT_EQ(page->GetEntryReference(n), r);
          ++n;
        }
      }
    }
  }
}

// Keys removed one by one from a compressed leaf pack only the entry that
// moves up behind a new neighbour; the page must come out with the bytes
// (counts, packed size, stored image) that packing the whole page after
// each removal gives: in every compression mode, for removals at the front
// (a delete in key order), the back and anywhere, on pages read back from
// their image, and when other writes to the page come between removals.
TEST(PageMoveTest, RemovingEntriesOneByOneMatchesPackingTheWholePage) {
  enum class Order { Front, Back, Random, FrontAfterReading, WithKeyWrites, WithInserts };
  struct TCase {
    TMoveCase page;
    Order order;
  };
  const TCase cases[] = {
      {{21, false, 3, false}, Order::Front},          {{21, false, 3, false}, Order::Back},
      {{21, false, 3, false}, Order::Random},         {{9, false, 2, false}, Order::Front},
      {{9, false, 2, false}, Order::Random},          {{21, true, 1, false}, Order::Front},
      {{21, true, 1, false}, Order::Random},          {{8, true, 3, false}, Order::Front},
      {{300, true, 3, false}, Order::Random},         {{21, false, 3, false}, Order::FrontAfterReading},
      {{21, false, 3, false}, Order::WithKeyWrites},  {{9, true, 1, false}, Order::WithKeyWrites},
      {{21, false, 3, false}, Order::WithInserts},    {{12, false, 0, false}, Order::Front},
  };
  std::mt19937 rng(4421);
  for (const TCase& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.page.keyLength) + " compression " + std::to_string(c.page.compression) +
                 " order " + std::to_string(int(c.order)));
    PageFixture f;
    f.Define(c.page.keyLength, c.page.unique, c.page.compression);
    auto packed = f.NewPage(PageType::Leaf);
    const std::vector<TKey> fitted = FitPage(f, *packed, ShapedKeys(rng, c.page.keyLength, c.page.unique, 400));
    ASSERT_GE(fitted.size(), 4u);
    PageFixture::Fill(*packed, fitted, 100);
    packed->CalcCompression();
    auto whole = f.RoundTrip(*packed);
    whole->CalcCompression();
    if (c.order == Order::FrontAfterReading) packed = f.RoundTrip(*packed);
    int step = 0;
    while (packed->EntryCount() > 0) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (c.order == Order::WithKeyWrites && step % 3 == 1 && packed->EntryCount() >= 2) {
        // A key rewritten in place changes its neighbour's prefix: the next
        // removal must not pack on counts made before it.
        const int n = 1 + int(rng() % uint32_t(packed->EntryCount() - 1));
        TKey key(std::as_const(*packed).GetEntry(n + 1), std::as_const(*packed).GetEntry(n + 1) + c.page.keyLength);
        key.back() = uint8_t(key.back() - 1);
        packed->SetKeyAt(n, key.data());
        whole->SetKeyAt(n, key.data());
      }
      if (c.order == Order::WithInserts && step % 4 == 2) {
        // The first entry's key again, in front of it, with a lower last byte.
        TKey key(std::as_const(*packed).GetEntry(1), std::as_const(*packed).GetEntry(1) + c.page.keyLength);
        if (key.back() > 0 && packed->PackedSize() + c.page.keyLength + 6u <= PageLayout::AreaSize) {
          key.back() = uint8_t(key.back() - 1);
          for (auto* page : {packed.get(), whole.get()}) {
            int at = 0;
            page->InsertKeyAt(key.data(), at);
            page->SetEntryReference(at, uint32_t(9000 + step));
          }
          whole->CalcCompression();
        }
      }
      const int count = packed->EntryCount();
      int n = 1;
      if (c.order == Order::Back) n = count;
      if (c.order == Order::Random || c.order == Order::WithKeyWrites || c.order == Order::WithInserts)
        n = 1 + int(rng() % uint32_t(count));
      int m = n;
      packed->RemoveEntryAndPack(n);
      whole->RemoveEntryAt(m);
      whole->CalcCompression();
      ASSERT_EQ(m, n);
      ASSERT_EQ(whole->EntryCount(), packed->EntryCount());
      ASSERT_EQ(whole->PackedSize(), packed->PackedSize());
      for (int e = 1; e <= packed->EntryCount(); ++e) {
        ASSERT_EQ(whole->GetEntryPrefixCount(e), packed->GetEntryPrefixCount(e)) << "entry " << e;
        ASSERT_EQ(whole->GetEntryTrailingCount(e), packed->GetEntryTrailingCount(e)) << "entry " << e;
      }
      std::vector<uint8_t> a, b;
      ASSERT_NO_THROW(f.RoundTrip(*whole, &a));
      ASSERT_NO_THROW(f.RoundTrip(*packed, &b));
      ASSERT_EQ(a, b);
      ++step;
    }
    EXPECT_EQ(0, packed->PackedSize());
  }
}

// Removing a page's first entry only moves where its entries start (the
// front gap), and the entries move back before anything that needs them at
// the front. A page with gaps and its twin without them, given the same
// writes, must hold the same entries, pack to the same image, hand out the
// same buffer with nothing behind the entries, and compare alike after a
// copy, a trade of contents or a read into the same object: on leaves and
// branches, as stored and in slots, in every compression mode, with runs of
// front removals broken by every other kind of write.
TEST(PageMoveTest, FrontGapsWriteWhatMovingTheEntriesUpWrites) {
  struct TCase {
    TMoveCase index;
    uint8_t type;
    bool stored;  // read back from its image, entries as stored
  };
  const TCase cases[] = {
      {{4, true, 0, false}, PageType::Leaf, true},           {{4, true, 0, false}, PageType::Leaf, false},
      {{5, true, 0, false}, PageType::RootLeaf, true},       {{21, false, 3, false}, PageType::Leaf, false},
      {{21, false, 3, false}, PageType::Leaf, true},         {{9, false, 2, false}, PageType::Leaf, false},
      {{21, true, 1, false}, PageType::RootLeaf, false},     {{9, true, 0, false}, PageType::Branch, true},
      {{9, true, 0, true}, PageType::Branch, false},         {{64, true, 0, false}, PageType::RootBranch, true},
  };
  std::mt19937 rng(6613);
  const int index = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.index.keyLength) + " compression " + std::to_string(c.index.compression) +
                 " type " + std::to_string(c.type) + (c.stored ? " as stored" : " in slots"));
    PageFixture f;
    f.Define(c.index.keyLength, c.index.unique, c.index.compression, c.index.noKeyCounts, index);
    const std::vector<TKey> keys = ShapedKeys(rng, c.index.keyLength, c.index.unique, 1200);
    auto start = f.NewPage(c.type, index);
    const bool compressed = start->IsCompressedLeaf();
    auto fits = [&](const TPage& p) {
      // A key put between two entries may also cost its successor its prefix.
      return compressed ? p.PackedSize() + 2u * (c.index.keyLength + 6u) <= PageLayout::AreaSize
                        : p.EntryCount() + 1 < p.GetMaxEntries();
    };
    size_t next = 0;
    for (; next < keys.size() && fits(*start); ++next) {
      if (!start->AppendEntry(keys[next].data(), uint32_t(next + 1), uint32_t(next % 97))) break;
    }
    start->CalcCompression();
    std::unique_ptr<TPage> gap = f.RoundTrip(*start), plain = f.RoundTrip(*start);
    if (!c.stored) gap->GetBuffer(), plain->GetBuffer();
    if (compressed) gap->CalcCompression(), plain->CalcCompression();
    // The same write to both pages, the gaps kept only on the first.
    auto both = [&](const std::function<void(TPage&)>& write) {
      TPage::KeepFrontGaps(true);
      write(*gap);
      TPage::KeepFrontGaps(false);
      write(*plain);
      TPage::KeepFrontGaps(true);
    };
    auto expectSame = [&](int step) {
      ASSERT_TRUE(PageFixture::SameEntries(*plain, *gap)) << step;
      ASSERT_EQ(plain->PackedSize(), gap->PackedSize()) << step;
      ASSERT_EQ(plain->Modified(), gap->Modified()) << step;
      for (int e : {1, int(gap->EntryCount()) / 2, int(gap->EntryCount())})
        ASSERT_EQ(plain->CountKeysBefore(e), gap->CountKeysBefore(e)) << step << " entry " << e;
      // The image written, from copies: the pages themselves keep their gaps.
      auto a = f.NewPage(0, index), b = f.NewPage(0, index);
      a->Assign(*plain);
      b->Assign(*gap);
      std::vector<uint8_t> x(IndexFileLimits::BlockSize), y(IndexFileLimits::BlockSize);
      a->SaveToBuffer(x.data());
      b->SaveToBuffer(y.data());
      ASSERT_EQ(x, y) << step;
      // The whole buffer handed out: the entries at the front, zero behind.
      const uint8_t* p = a->GetBuffer();
      const uint8_t* q = b->GetBuffer();
      const size_t used = size_t(a->EntryCount()) * a->SlotSize();
      ASSERT_EQ(0, std::memcmp(p, q, used)) << step;
      ASSERT_TRUE(std::all_of(q + used, q + b->BufferSize(), [](uint8_t v) { return v == 0; })) << step;
    };
    for (int step = 0; step < 700 && !::testing::Test::HasFatalFailure(); ++step) {
      const int count = gap->EntryCount();
      const int op = int(rng() % 20);
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " count " + std::to_string(count));
      try {
      if (next >= keys.size() && count == 0) break;
      if (next < keys.size() && (count == 0 || (op == 0 && fits(*gap)))) {
        // A key of this page's range in front of its first entry, or anywhere.
        const TKey& key = keys[next++];
        const int where = count == 0 || rng() % 2 ? 0 : int(rng() % uint32_t(count + 1));
        both([&](TPage& p) {
          int at = where;
          p.InsertKeyAt(key.data(), at);
          p.SetEntryReference(at, uint32_t(5000 + step));
          p.SetEntryKeyCount(at, uint32_t(step));
          p.CalcCompression();
        });
      } else if (op <= 11) {  // the first entry, in runs
        both([](TPage& p) {
          int n = 1;
          p.RemoveEntryAndPack(n);
        });
      } else if (op == 12) {  // any entry
        const int n = 1 + int(rng() % uint32_t(count));
        both([&](TPage& p) {
          int at = n;
          p.RemoveEntryAt(at);
          p.CalcCompression();
        });
      } else if (op == 13) {  // a key, reference and count written in place
        const int n = 1 + int(rng() % uint32_t(count));
        TKey key(std::as_const(*gap).GetEntry(n), std::as_const(*gap).GetEntry(n) + c.index.keyLength);
        both([&](TPage& p) {
          p.SetKeyAt(n, key.data());
          p.SetEntryReference(n, uint32_t(step));
          p.SetEntryKeyCount(n, uint32_t(step) * 3);
          p.CalcCompression();
        });
      } else if (op == 14) {  // the entries cut short, or to one or none (a page merged away)
        const int keep = rng() % 3 == 0 ? int(rng() % 2) : count - count / 4;
        both([&](TPage& p) {
          p.SetEntryCount(uint16_t(keep));
          p.CalcCompression();
        });
      } else if (op == 15 && count >= 2) {  // a run moved to a sibling and back
        const int run = 1 + int(rng() % uint32_t(count - 1));
        const bool front = rng() % 2;
        both([&](TPage& p) {
          auto sibling = f.NewPage(c.type, index);
          if (front) {
            sibling->AppendEntriesFrom(p, 1, run);
            p.RemoveFirstEntries(run);
            p.PrependEntriesFrom(*sibling, 1, run);
          } else {
            sibling->AppendEntriesFrom(p, count - run + 1, count);
            int at = count;
            for (int i = 0; i < run; ++i) p.RemoveEntryAt(at);
            p.AppendEntriesFrom(*sibling, 1, run);
          }
          p.CalcCompression();
        });
      } else if (op == 16) {  // a copy, or a trade of contents, in its place
        const bool trade = rng() % 2;
        auto swap = [&](std::unique_ptr<TPage>& p) {
          auto other = f.NewPage(0, index);
          if (trade)
            other->SwapContents(*p);
          else
            other->Assign(*p);
          p = std::move(other);
        };
        swap(gap);
        swap(plain);
      } else if (op == 17) {  // written and read back into the same object
        both([&](TPage& p) {
          std::vector<uint8_t> block(IndexFileLimits::BlockSize);
          p.SaveToBuffer(block.data());
          p.LoadFromBuffer(block.data(), false);
          if (!c.stored) p.GetBuffer();
          p.CalcCompression();
        });
      } else if (op == 18) {  // searched
        const int n = 1 + int(rng() % uint32_t(count));
        const TKey wanted(std::as_const(*gap).GetEntry(n), std::as_const(*gap).GetEntry(n) + c.index.keyLength);
        int x = 0, y = 0;
        const bool a = gap->FindKey(f.position, wanted.data(), x), b = plain->FindKey(f.position, wanted.data(), y);
        ASSERT_EQ(b, a) << step;
        ASSERT_EQ(y, x) << step;
      } else {  // the whole buffer asked for: the gap closes
        both([](TPage& p) { p.GetBuffer(); });
      }
      expectSame(step);
      } catch (const EZEFTAREngineError& e) {
        FAIL() << e.what();
      }
    }
  }
}

TEST(PageStackTest, KeepsAtMostFourSparePages) {
  TPageStack stack;
  std::vector<std::unique_ptr<TPage>> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(stack.Pop());
  pages[0]->IncUseCount();
  pages[0]->SetPageType(PageType::Branch);
  TPage* first = pages[0].get();
  for (auto& p : pages) {
    stack.Push(p);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(stack.Count(), TPageStack::Capacity);
  std::unique_ptr<TPage> again;
  for (int i = 0; i < 4; ++i) again = stack.Pop();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->UseCount(), 0);
  EXPECT_EQ(again->PageType(), 0);
  EXPECT_FALSE(again->Modified());
}


// --- A page object used again ---

// The same page object is read into, copied over, edited and cleared again
// and again, holding pages of indexes with other key lengths, compressed
// leaves, branches, data and free pages in turn. After every step it must
// hold exactly what a new page given the same steps since its last read
// holds: no byte of an earlier page may survive past its entries.
TEST(PageReuseTest, ReusedPageHoldsNothingOfItsEarlierPages) {
  PageFixture f;
  struct TKind {
    int index;
    uint16_t keyLength;
    bool unique;
    uint8_t compression;
    uint8_t type;
  };
  const std::vector<TKind> kinds = {
      {1, 6, true, 0, PageType::Leaf},           {2, 40, false, KeyCompression::Both, PageType::RootLeaf},
      {3, 8, true, 0, PageType::Branch},         {4, 12, false, KeyCompression::Prefix, PageType::Leaf},
      {5, 3, true, KeyCompression::Trailing, PageType::Leaf}, {1, 6, true, 0, PageType::Data},
  };
  for (const TKind& k : kinds) f.Define(k.keyLength, k.unique, k.compression, false, k.index);
  std::mt19937 rng(11);
  // Images of each kind, full and nearly empty, to read in.
  struct TImage {
    size_t kind;
    bool free;
    std::vector<uint8_t> block;
  };
  std::vector<TImage> images;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const TKind& k = kinds[i];
    for (size_t count : {size_t(2), size_t(2000)}) {
      auto page = f.NewPage(k.type, k.index);
      if (k.type == PageType::Data) {
        page->SetDataBufferSize();
        for (uint32_t b = 0; b < PageLayout::AreaSize; ++b) page->GetBuffer()[b] = uint8_t(0xA0 + b % 7);
      } else {
        uint32_t reference = 100;
        for (const TKey& key : ShapedKeys(rng, k.keyLength, k.unique, count))
          if (!page->AppendEntry(key.data(), reference, 1000 + reference + 1)) break;
          else ++reference;
        page->CalcCompression();
      }
      std::vector<uint8_t> block(IndexFileLimits::BlockSize);
      page->SaveToBuffer(block.data());
      images.push_back({i, false, block});
      images.push_back({i, true, block});
    }
  }
  auto expectSame = [&](const TPage& reused, const TPage& fresh, int step) {
    ASSERT_EQ(reused.EntryCount(), fresh.EntryCount()) << step;
    ASSERT_EQ(reused.PackedSize(), fresh.PackedSize()) << step;
    // Both in slots first, as reading their buffers leaves them: a page as
    // stored holds a buffer of that size until it is spread.
    reused.GetBuffer();
    fresh.GetBuffer();
    ASSERT_GE(reused.BufferSize(), fresh.BufferSize()) << step;
    for (size_t b = 0; b < reused.BufferSize(); ++b) {
      const uint8_t want = b < fresh.BufferSize() ? fresh.GetBuffer()[b] : 0;
      ASSERT_EQ(reused.GetBuffer()[b], want) << "step " << step << " byte " << b;
    }
  };
  auto reused = f.NewPage(0);
  // Goes through the same steps, but takes another page's contents by
  // trading them (the read of a branch into the cache) where reused copies.
  auto swapped = f.NewPage(0);
  std::unique_ptr<TPage> fresh;
  auto readInto = [&](TPage& page, const TImage& image) {
    const TKind& k = kinds[image.kind];
    page.SetAttributes(uint8_t(k.index), f.file.GetIndexDescriptor(k.index));
    std::vector<uint8_t> copy = image.block;
    page.LoadFromBuffer(copy.data(), image.free);
  };
  for (int step = 0; step < 700; ++step) {
    const int op = fresh ? int(rng() % 7) : 0;
    if (op == 0) {  // read a page in
      const TImage& image = images[rng() % images.size()];
      readInto(*reused, image);
      readInto(*swapped, image);
      fresh = f.NewPage(0);
      readInto(*fresh, image);
    } else if (op == 1) {  // become a copy of another page
      const TImage& image = images[rng() % images.size()];
      auto source = f.NewPage(0);
      readInto(*source, image);
      reused->Assign(*source);
      auto traded = f.NewPage(0);
      readInto(*traded, image);
      swapped->SwapContents(*traded);
      fresh = f.NewPage(0);
      fresh->Assign(*source);
      // What the trade left behind is still fit to read a page into.
      readInto(*traded, image);
      expectSame(*traded, *source, step);
    } else if (op == 2 && reused->EntryCount() > 0 && reused->PageType() != PageType::Data) {  // remove one
      int n = int(rng() % reused->EntryCount()) + 1, m = n, o = n;
      reused->RemoveEntryAt(n);
      swapped->RemoveEntryAt(o);
      fresh->RemoveEntryAt(m);
    } else if (op == 3 && reused->PageType() != PageType::Data && !reused->Free()) {  // insert one
      TKey key(reused->KeyLength());
      for (auto& b : key) b = uint8_t(rng());
      int n = int(rng() % (reused->EntryCount() + 1)), m = n, o = n;
      reused->InsertKeyAt(key.data(), n);
      swapped->InsertKeyAt(key.data(), o);
      fresh->InsertKeyAt(key.data(), m);
      reused->SetEntryReference(n, 7);
      swapped->SetEntryReference(o, 7);
      fresh->SetEntryReference(m, 7);
    } else if (op == 4 && reused->PageType() != PageType::Data) {  // cut the entries
      const uint16_t count = uint16_t(reused->EntryCount() / 2);
      reused->SetEntryCount(count);
      swapped->SetEntryCount(count);
      fresh->SetEntryCount(count);
    } else if (op == 5) {
      reused->Clear();
      swapped->Clear();
      fresh->Clear();
      // Cleared, a page holds no byte of anything written to it before,
      // however it was written (and the first read of a new page writes its
      // entries over bytes that were never cleared).
      for (const TPage* p : {reused.get(), swapped.get(), fresh.get()})
        for (size_t b = 0; b < p->BufferSize(); ++b) ASSERT_EQ(p->GetBuffer()[b], 0) << "step " << step << " byte " << b;
    } else if (op == 6 && reused->PageType() == PageType::Data && !reused->Free()) {  // write part of a data page's area
      const size_t size = 1 + rng() % 40, offset = rng() % (PageLayout::AreaSize - size);
      for (TPage* p : {reused.get(), swapped.get(), fresh.get()})
        for (size_t b = 0; b < size; ++b) p->DataAreaForWrite(offset, size)[b] = uint8_t(0x31 + b);
    }
    expectSame(*reused, *fresh, step);
    if (::testing::Test::HasFatalFailure()) return;
    expectSame(*swapped, *fresh, step);
    ASSERT_EQ(swapped->Modified(), fresh->Modified()) << step;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A damaged image read into a page that held a full one leaves no entry and
// no byte of either behind.
TEST(PageReuseTest, DamagedReadLeavesTheBufferClear) {
  PageFixture f;
  f.Define(10, true, KeyCompression::Both);
  std::mt19937 rng(3);
  auto page = f.NewPage(PageType::Leaf);
  PageFixture::Fill(*page, FitPage(f, *page, ShapedKeys(rng, 10, true, 500)));
  page->CalcCompression();
  std::vector<uint8_t> good(IndexFileLimits::BlockSize), bad;
  page->SaveToBuffer(good.data());
  bad = good;
  bad[11] = 0xFF, bad[12] = 0x0F;  // packed size beyond the area
  auto reused = f.NewPage(PageType::Leaf);
  std::vector<uint8_t> copy = good;
  reused->LoadFromBuffer(copy.data(), false);
  ASSERT_GT(reused->EntryCount(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { reused->LoadFromBuffer(bad.data(), false); }), ZEFTAR_INDEXCORRUPT);
  EXPECT_EQ(reused->EntryCount(), 0);
  for (size_t b = 0; b < reused->BufferSize(); ++b) ASSERT_EQ(reused->GetBuffer()[b], 0) << b;
}

// A spare page taken for a read is not cleared first: whatever it held
// (a full page, uncompressed or compressed, a branch), the read leaves it
// as a new page reading the same image.
TEST(PageReuseTest, SparePageTakenForAReadHoldsWhatANewOneReads) {
  PageFixture f;
  f.Define(10, true, KeyCompression::Both);
  std::mt19937 rng(5);
  struct Case {
    uint8_t heldType, readType;
    size_t heldKeys, readKeys;
    bool compressHeld;
  } cases[] = {
      {PageType::Leaf, PageType::Leaf, 500, 3, false},
      {PageType::Leaf, PageType::Leaf, 500, 3, true},
      {PageType::Leaf, PageType::Leaf, 3, 500, true},
      {PageType::Leaf, PageType::Leaf, 500, 0, false},
      {PageType::Branch, PageType::Leaf, 200, 40, false},
      {PageType::Leaf, PageType::Branch, 500, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.heldKeys) + " held, " + std::to_string(c.readKeys) + " read");
    auto held = f.NewPage(c.heldType);
    PageFixture::Fill(*held, FitPage(f, *held, ShapedKeys(rng, 10, true, c.heldKeys)));
    if (c.compressHeld) held->CalcCompression();
    held->IncUseCount();
    auto source = f.NewPage(c.readType);
    PageFixture::Fill(*source, FitPage(f, *source, ShapedKeys(rng, 10, true, c.readKeys)));
    source->CalcCompression();
    std::vector<uint8_t> image(IndexFileLimits::BlockSize);
    source->SaveToBuffer(image.data());
    TPageStack stack;
    stack.Push(held);
    std::unique_ptr<TPage> taken = stack.Pop(false);
    auto fresh = f.NewPage(c.readType);
    for (TPage* p : {taken.get(), fresh.get()}) {
      std::vector<uint8_t> copy = image;
      p->LoadFromBuffer(copy.data(), false);
    }
    EXPECT_EQ(taken->UseCount(), 0);
    EXPECT_FALSE(taken->Modified());
    ASSERT_EQ(taken->EntryCount(), fresh->EntryCount());
    EXPECT_EQ(taken->PageType(), fresh->PageType());
    std::vector<uint8_t> a(IndexFileLimits::BlockSize), b(IndexFileLimits::BlockSize);
    for (auto [p, to] : {std::pair{taken.get(), &a}, std::pair{fresh.get(), &b}}) {
      p->CalcCompression();
      p->SaveToBuffer(to->data());
    }
    EXPECT_TRUE(a == image);
    EXPECT_TRUE(b == image);
    // A larger buffer kept from before holds zeros past the new one's.
    const uint8_t* x = taken->GetBuffer();
    const uint8_t* y = fresh->GetBuffer();
    for (size_t i = 0; i < std::max(taken->BufferSize(), fresh->BufferSize()); ++i)
      ASSERT_EQ(i < taken->BufferSize() ? x[i] : 0, i < fresh->BufferSize() ? y[i] : 0) << i;
  }
}

// Page objects gone hand their buffers on to the next ones made on the same
// thread. Whatever the page gone held (a full page of keys with every byte
// set, a data page), a page made after it and read, filled, copied into or
// sized for data holds what one made before it does, and writes the same
// block.
TEST(PageReuseTest, APageMadeAfterOthersWentHoldsWhatOneMadeBeforeHolds) {
  PageFixture f;
  f.Define(10, true, KeyCompression::Both);
  f.Define(4, false, 0, false, 2);
  std::mt19937 rng(11);
  const std::vector<TKey> keys = ShapedKeys(rng, 10, true, 60);
  auto built = f.NewPage(PageType::Leaf);
  PageFixture::Fill(*built, keys);
  built->CalcCompression();
  std::vector<uint8_t> image(IndexFileLimits::BlockSize);
  built->SaveToBuffer(image.data());
  struct TCase {
    const char* name;
    std::function<void(TPage&)> make;
  };
  const TCase cases[] = {
      {"read from a block",
       [&](TPage& p) {
         std::vector<uint8_t> copy = image;
         p.LoadFromBuffer(copy.data(), false);
       }},
      {"filled entry by entry", [&](TPage& p) { PageFixture::Fill(p, keys); }},
      {"copied from another page", [&](TPage& p) { p.Assign(*built); }},
      {"sized for data", [&](TPage& p) { p.SetDataBufferSize(); }},
  };
  // Pages gone that leave every byte of their buffers set.
  auto leaveDirtyBuffers = [&] {
    for (int i = 0; i < 6; ++i) {
      auto dirty = f.NewPage(PageType::Leaf, 2);
      std::vector<TKey> full;
      for (uint32_t n = 0; n < 400; ++n) full.push_back({0xFF, 0xFF, uint8_t(n >> 8), uint8_t(n)});
      PageFixture::Fill(*dirty, full, 0xFFFFFF00u);
      std::memset(dirty->GetBuffer(), 0xFF, dirty->BufferSize());
    }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = f.NewPage(PageType::Leaf);
    c.make(*before);
    leaveDirtyBuffers();
    auto after = f.NewPage(PageType::Leaf);
    c.make(*after);
    ASSERT_EQ(before->BufferSize(), after->BufferSize());
    EXPECT_TRUE(PageFixture::SameEntries(*before, *after));
    EXPECT_EQ(0, std::memcmp(std::as_const(*before).GetBuffer(), std::as_const(*after).GetBuffer(), before->BufferSize()));
    std::vector<uint8_t> a(IndexFileLimits::BlockSize), b(IndexFileLimits::BlockSize);
    before->CalcCompression();
    before->SaveToBuffer(a.data());
    after->CalcCompression();
    after->SaveToBuffer(b.data());
    EXPECT_TRUE(a == b);
  }
}

}  // namespace


// --- Pages read in keep their entries as stored until written to ---

namespace {

// Entries of one page as an ordered map: key to reference and key count,
// ordered as the index orders them.
struct TKeyOrder {
  bool descending = false;
  bool operator()(const TKey& a, const TKey& b) const { return descending ? b < a : a < b; }
};
struct TEntryValue {
  uint32_t reference;
  uint32_t keyCount;
};
using TPageModel = std::map<TKey, TEntryValue, TKeyOrder>;

struct TStoredCase {
  const char* name;
  uint16_t keyLength;
  bool unique;
  uint8_t compression;
  bool descending;
  uint8_t type;
  bool noKeyCounts;
};

// A key whose field bytes come from a small alphabet, so that a non-unique
// index gets many keys equal but for their auto-increment suffix.
TKey DuplicateProneKey(std::mt19937& rng, const TStoredCase& c) {
  TKey key(c.keyLength, 0);
  const size_t body = c.unique ? c.keyLength : c.keyLength - 4u;
  const size_t used = rng() % (body + 1);
  static const uint8_t kAlphabet[] = {0, 1, 0x7F, 0xFF};
  for (size_t i = 0; i < used; ++i) key[i] = kAlphabet[rng() % (c.unique ? 4 : 2)];
  if (c.unique && rng() % 2) key[body - 1] = uint8_t(rng());
  if (!c.unique) {
    const TKey suffix = Int32Key(uint32_t(rng()) % 5000);
    std::copy(suffix.begin(), suffix.end(), key.begin() + body);
  }
  return key;
}

// What every read-only service of a page answers for one probe key; two
// pages holding the same entries must answer alike whatever layout they hold.
struct TProbeAnswers {
  bool found = false;
  int keyPosition = 0, insert = 0, remove = 0, exact = 0, nearest = 0, lower = 0, upper = 0, range = 0;
  int32_t exactRank = 0, nearestRank = 0, lowerRank = 0, upperRank = 0, rangeRank = 0;
  bool rangeFound = false, marked = false;
  int markedTo = 0;
  std::vector<int32_t> bits;
  bool operator==(const TProbeAnswers&) const = default;
};

TProbeAnswers Probe(const TPage& p, const TIndexPosition& c, const TKey& key, const TKey& end) {
  TProbeAnswers a;
  a.found = p.FindKey(c, key.data(), a.keyPosition);
  p.FindInsertPosition(c, key.data(), a.insert);
  p.FindDeletePosition(c, key.data(), a.remove);
  a.exactRank = 1;
  p.FindKeyPosition(c, key.data(), false, a.exact, a.exactRank);
  a.nearestRank = 1;
  p.FindKeyPosition(c, key.data(), true, a.nearest, a.nearestRank);
  p.FindLowerBound(c, a.lowerRank, key.data(), a.lower);
  p.FindUpperBound(c, a.upperRank, key.data(), a.upper);
  a.rangeRank = 1;
  a.rangeFound = p.SearchRange(c, key.data(), true, a.range, a.rangeRank, end.data());
  TRecordsBitmap bitmap;
  bitmap.SetSize(4096);
  a.markedTo = 1;
  a.marked = p.MarkRecordsUpToKey(c, key.data(), a.markedTo, bitmap);
  for (int32_t r = 1; r < 4096; ++r)
    if (bitmap.IsSet(r)) a.bits.push_back(r);
  return a;
}

class PageStoredTest : public ::testing::TestWithParam<TStoredCase> {
 protected:
  // The page's entries, counts and searches against the model, and against
  // a copy of the page spread into slots.
  void ExpectMatches(const TPage& page, const TPageModel& model, std::mt19937& rng, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(page.EntryCount(), int(model.size()));
    const bool leaf = page.IsLeaf();
    uint32_t before = 0;
    int n = 1;
    for (const auto& [key, value] : model) {
      ASSERT_EQ(TKey(page.GetEntryKey(n), page.GetEntryKey(n) + page.KeyLength()), key) << "entry " << n;
      ASSERT_EQ(page.GetEntryReference(n), value.reference) << "entry " << n;
      ASSERT_EQ(page.GetEntryKeyCount(n), leaf ? 1u : value.keyCount) << "entry " << n;
      ASSERT_EQ(page.CountKeysBefore(n), before) << "entry " << n;
      before += leaf ? 1u : value.keyCount;
      ++n;
    }
    ASSERT_EQ(page.CountKeysBefore(n), before);
    ASSERT_EQ(page.GetTotalKeyCount(), before);
    if (model.empty()) return;
    auto spread = f.NewPage(0, page.IndexNumber());
    spread->Assign(page);
    spread->GetBuffer();
    ASSERT_FALSE(spread->InStoredLayout());
    for (int e = 1; e <= page.EntryCount(); ++e) {
      ASSERT_EQ(page.GetEntryPrefixCount(e), spread->GetEntryPrefixCount(e));
      ASSERT_EQ(page.GetEntryTrailingCount(e), spread->GetEntryTrailingCount(e));
      ASSERT_EQ(page.PackedEntrySize(e), spread->PackedEntrySize(e));
      for (int maximum : {1, 3, 600})
        for (int direction : {1, 2})
          ASSERT_EQ(page.CountContiguousRecords(maximum, direction, e),
                    spread->CountContiguousRecords(maximum, direction, e));
    }
    std::vector<TKey> keys;
    for (const auto& [key, value] : model) keys.push_back(key);
    for (int i = 0; i < 40; ++i) {
      TKey probe = i % 3 == 0 ? DuplicateProneKey(rng, GetParam()) : keys[rng() % keys.size()];
      if (i % 3 == 2) probe[rng() % probe.size()] ^= uint8_t(1u << (rng() % 8));
      const TKey end = keys[rng() % keys.size()];
      const TProbeAnswers stored = Probe(page, f.position, probe, end);
      ASSERT_TRUE(stored == Probe(*spread, f.position, probe, end)) << "probe " << i;
      // A leaf finds exactly the model's keys, at their rank.
      if (leaf) {
        auto at = model.find(probe);
        ASSERT_EQ(stored.found, at != model.end()) << "probe " << i;
        if (stored.found) {
          ASSERT_EQ(stored.keyPosition, 1 + int(std::distance(model.begin(), at)));
        }
      }
    }
  }

  PageFixture f;
};

// Pages of every kind are saved, read back into a page object that held
// other pages, searched, copied and edited in random steps; the results
// always match an ordered model, a copy taken before the edits keeps what
// it copied, and the bytes written back are those read when nothing changed.
TEST_P(PageStoredTest, ReadPagesMatchAModelThroughSearchesCopiesAndEdits) {
  const TStoredCase c = GetParam();
  f.Define(9, true, KeyCompression::Both, false, 2);
  // Defined last, the index the position compares by.
  f.Define(c.keyLength, c.unique, c.compression, c.noKeyCounts, 1, c.descending);
  std::mt19937 rng(c.keyLength * 131 + c.compression * 17 + c.type * 5 + c.descending);
  const bool leaf = c.type >= PageType::Leaf;
  auto reused = f.NewPage(0);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Fill a page in key order as far as it takes entries.
    TPageModel model(TKeyOrder{c.descending});
    const size_t want = round % 4 == 0 ? 1 + rng() % 4 : 50 + rng() % 700;
    for (size_t i = 0; i < want; ++i)
      model[DuplicateProneKey(rng, c)] = {uint32_t(rng() % 4000 + 1), uint32_t(rng() % 1000)};
    auto built = f.NewPage(c.type);
    for (auto it = model.begin(); it != model.end();) {
      if (!built->AppendEntry(it->first.data(), it->second.reference, it->second.keyCount)) {
        model.erase(it, model.end());
        break;
      }
      ++it;
    }
    for (auto& [key, value] : model)
      if (leaf || c.noKeyCounts) value.keyCount = leaf ? 1 : 0;
    built->CalcCompression();
    std::vector<uint8_t> block(IndexFileLimits::BlockSize);
    built->SaveToBuffer(block.data());

    // The object used again held a compressed leaf of another index last.
    if (round % 2) {
      auto other = f.NewPage(PageType::Leaf, 2);
      PageFixture::Fill(*other, ShapedKeys(rng, 9, true, 300));
      other->CalcCompression();
      if (other->IsOverfull()) other->SetEntryCount(100), other->CalcCompression();
      reused->Assign(*other);
    }
    reused->SetAttributes(1, f.file.GetIndexDescriptor(1));
    std::vector<uint8_t> image = block;
    reused->LoadFromBuffer(image.data(), false);
    ASSERT_EQ(reused->InStoredLayout(), c.compression == 0 || !leaf);
    ExpectMatches(*reused, model, rng, "read");
    if (HasFatalFailure()) return;
    // Untouched, it goes back byte for byte.
    std::vector<uint8_t> again(IndexFileLimits::BlockSize);
    {
      auto copy = f.NewPage(0);
      copy->Assign(*reused);
      copy->SaveToBuffer(again.data());
      ASSERT_EQ(again, block);
    }

    // A copy, as a cursor keeps of its leaf, before the cached page changes.
    auto held = f.NewPage(0);
    held->Assign(*reused);
    const TPageModel heldModel = model;
    for (int step = 0; step < 40; ++step) {
      const int op = int(rng() % 5);
      if (op == 0 && reused->EntryCount() > 1) {
        int at = int(rng() % reused->EntryCount()) + 1;
        const TKey key(reused->GetEntryKey(at), reused->GetEntryKey(at) + c.keyLength);
        reused->RemoveEntryAt(at);
        model.erase(key);
      } else if (op == 1) {
        const TKey key = DuplicateProneKey(rng, c);
        if (model.count(key)) continue;
        int at = 0;
        reused->FindInsertPosition(f.position, key.data(), at);
        reused->InsertKeyAt(key.data(), at);
        const uint32_t reference = uint32_t(rng() % 4000 + 1), count = uint32_t(rng() % 1000);
        reused->SetEntryReference(at, reference);
        reused->SetEntryKeyCount(at, count);
        model[key] = {reference, leaf ? 1u : (c.noKeyCounts ? 0u : count)};
        reused->CalcCompression();
        if (reused->IsOverfull()) {
          reused->RemoveEntryAt(at);
          model.erase(key);
        }
      } else if (op == 2 && reused->EntryCount() > 0) {
        const int at = int(rng() % reused->EntryCount()) + 1;
        const TKey key(reused->GetEntryKey(at), reused->GetEntryKey(at) + c.keyLength);
        model[key].reference = uint32_t(rng() % 4000 + 1);
        reused->SetEntryReference(at, model[key].reference);
      } else if (op == 3 && reused->EntryCount() > 0 && !leaf) {
        const int at = int(rng() % reused->EntryCount()) + 1;
        const TKey key(reused->GetEntryKey(at), reused->GetEntryKey(at) + c.keyLength);
        const uint32_t count = uint32_t(rng() % 1000);
        reused->SetEntryKeyCount(at, count);
        if (!c.noKeyCounts) model[key].keyCount = count;
      } else if (op == 4) {
        reused->SetPriorPage(uint32_t(rng()));
      }
    }
    reused->CalcCompression();
    ExpectMatches(*reused, model, rng, "edited");
    ExpectMatches(*held, heldModel, rng, "held copy");
    if (HasFatalFailure()) return;
    held->SaveToBuffer(again.data());
    ASSERT_EQ(again, block);
    // Written and read again.
    reused->SaveToBuffer(image.data());
    auto back = f.NewPage(0);
    back->SetAttributes(1, f.file.GetIndexDescriptor(1));
    back->LoadFromBuffer(image.data(), false);
    ExpectMatches(*back, model, rng, "written and read");
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PageStoredTest,
    ::testing::Values(
        TStoredCase{"LeafOfIntegers", 4, true, 0, false, PageType::Leaf, false},
        TStoredCase{"DescendingLeaf", 6, true, 0, true, PageType::RootLeaf, false},
        TStoredCase{"LeafWithDuplicates", 12, false, 0, false, PageType::Leaf, false},
        TStoredCase{"DescendingLeafWithDuplicates", 12, false, 0, true, PageType::Leaf, false},
        TStoredCase{"PrefixLeaf", 10, true, KeyCompression::Prefix, false, PageType::Leaf, false},
        TStoredCase{"TrailingLeafWithDuplicates", 9, false, KeyCompression::Trailing, false, PageType::Leaf, false},
        TStoredCase{"DescendingBothLeaf", 16, false, KeyCompression::Both, true, PageType::RootLeaf, false},
        TStoredCase{"BranchWithCounts", 8, true, 0, false, PageType::Branch, false},
        TStoredCase{"DescendingRootBranch", 6, false, KeyCompression::Both, true, PageType::RootBranch, false},
        TStoredCase{"BranchWithoutCounts", 8, true, 0, false, PageType::Branch, true}),
    [](const ::testing::TestParamInfo<TStoredCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A filtered walk finds the next entry whose record its bitmap holds by
// reading the leaf's references in place: the answer must be that of
// reading each entry's reference, from every entry, both ways, in the
// layout the page was built in and the one it is read back in.
TEST(PageBitmapWalkTest, FindsWhatEntryByEntryReadsFind) {
  std::mt19937 rng(1215);
  struct TCase {
    uint16_t keyLength;
    uint8_t compression;
  };
  for (const TCase c : {TCase{4, 0}, TCase{13, 0}, TCase{4, 3}}) {
    PageFixture f;
    f.Define(c.keyLength, true, c.compression);
    for (int round = 0; round < 20; ++round) {
      auto page = f.NewPage(PageType::Leaf);
      const int count = 1 + int(rng() % 200);
      std::vector<TKey> keys;
      for (int i = 0; i < count; ++i) {
        TKey k(c.keyLength, 0);
        const TKey v = Int32Key(uint32_t(i * 7 + 1));
        std::copy(v.begin(), v.end(), k.end() - 4);
        keys.push_back(k);
      }
      PageFixture::Fill(*page, keys);
      // References in and past the bitmap, 0, and numbers no record has.
      for (int n = 1; n <= count; ++n) {
        const uint32_t pick = rng() % 20;
        const uint32_t ref = pick == 0 ? 0u : pick == 1 ? 0x80000001u : pick == 2 ? 5000u : 1 + rng() % 600;
        page->SetEntryReference(n, ref);
      }
      TRecordsBitmap bitmap;
      bitmap.SetSize(int32_t(400 + rng() % 300));
      bitmap.ClearAll();
      const uint32_t density = 1 + rng() % 12;
      for (int32_t r = 1; r <= bitmap.RecordCount(); ++r)
        if (rng() % density == 0) bitmap.SetBit(r);
      SCOPED_TRACE("key length " + std::to_string(c.keyLength) + " compression " + std::to_string(c.compression) +
                   " entries " + std::to_string(count));
      page->CalcCompression();
      auto stored = f.RoundTrip(*page);
      for (const TPage* p : {page.get(), stored.get()}) {
        ASSERT_EQ(p->EntryCount(), count);
        for (int step : {1, -1})
          for (int from = 0; from <= count + 1; ++from) {
            int expected = 0;
            for (int e = from; e >= 1 && e <= count; e += step)
              if (bitmap.IsSet(int32_t(p->GetEntryReference(e)))) {
                expected = e;
                break;
              }
            ASSERT_EQ(p->FindEntryInBitmap(from, step, bitmap), expected)
                << "key length " << c.keyLength << " compression " << int(c.compression) << " from " << from
                << " step " << step << (p == stored.get() ? " read back" : " as built");
          }
      }
    }
  }
}


// A page put back into its stored layout (TPage::StoreCompactly) and its
// twin left in slots, given the same writes afterwards, hold the same
// entries and pack to the same image; the heir that takes the slot buffer
// keeps its entries (a front gap with them) with nothing but zeros behind
// them, or keeps its own buffer when that is the larger. A compressed leaf
// stays in slots and hands nothing over.
TEST(PageCompactTest, APageStoredCompactlyWritesWhatItsTwinInSlotsWrites) {
  struct TCase {
    TMoveCase index;
    uint8_t type;
    int heirEntries;
    bool heirGap;
  };
  const TCase cases[] = {
      {{5, true, 0, false}, PageType::Leaf, 20, false},    {{5, true, 0, false}, PageType::Leaf, 20, true},
      {{25, false, 0, false}, PageType::Leaf, 60, false},  {{5, true, 0, false}, PageType::RootLeaf, 3, false},
      {{9, true, 0, false}, PageType::Branch, 10, true},   {{9, true, 0, true}, PageType::Branch, 10, false},
      {{5, true, 0, false}, PageType::Leaf, 440, false},  // the heir's buffer is the larger
      {{21, false, 3, false}, PageType::Leaf, 20, false},
  };
  std::mt19937 rng(7127);
  for (const TCase& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.index.keyLength) + " compression " + std::to_string(c.index.compression) +
                 " type " + std::to_string(c.type) + " heir " + std::to_string(c.heirEntries) +
                 (c.heirGap ? " with a front gap" : ""));
    PageFixture f;
    f.Define(c.index.keyLength, c.index.unique, c.index.compression, c.index.noKeyCounts);
    const std::vector<TKey> keys = ShapedKeys(rng, c.index.keyLength, c.index.unique, 1200);
    auto fill = [&](TPage& p, size_t first, size_t count) {
      for (size_t i = first; i < first + count && i < keys.size(); ++i)
        if (!p.AppendEntry(keys[i].data(), uint32_t(i + 1), uint32_t(i % 89))) break;
      p.CalcCompression();
    };
    auto page = f.NewPage(c.type), twin = f.NewPage(c.type);
    const size_t half = page->IsCompressedLeaf() ? 100 : size_t(page->GetMaxEntries() / 2);
    fill(*page, 0, half);
    fill(*twin, 0, half);
    auto heir = f.NewPage(c.type), heirTwin = f.NewPage(c.type);
    fill(*heir, half, size_t(c.heirEntries));
    fill(*heirTwin, half, size_t(c.heirEntries));
    if (c.heirGap) {
      int first = 1;
      heir->RemoveEntryAt(first);
      first = 1;
      heirTwin->RemoveEntryAt(first);
    }
    ASSERT_GE(page->EntryCount(), 8) << keys.size();
    const size_t slots = page->BufferSize(), heirSlots = heir->BufferSize();
    page->StoreCompactly(heir.get());
    const bool compressed = page->IsCompressedLeaf();
    EXPECT_EQ(!compressed, page->InStoredLayout());
    if (!compressed) {
      EXPECT_LT(page->BufferSize(), slots);
    }
    EXPECT_EQ(compressed ? heirSlots : std::max(heirSlots, slots), heir->BufferSize());
    auto expectSame = [&](const char* step) {
      for (auto [p, t] : {std::pair{page.get(), twin.get()}, std::pair{heir.get(), heirTwin.get()}}) {
        ASSERT_TRUE(PageFixture::SameEntries(*t, *p)) << step;
        std::vector<uint8_t> image(IndexFileLimits::BlockSize), twinImage(IndexFileLimits::BlockSize);
        p->SaveToBuffer(image.data());
        t->SaveToBuffer(twinImage.data());
        ASSERT_TRUE(image == twinImage) << step;
      }
    };
    expectSame("as left");
    if (HasFatalFailure()) return;
    // Nothing behind the heir's entries once they lie in slots from the front.
    const uint8_t* buffer = heir->GetBuffer();
    const size_t used = size_t(heir->EntryCount()) * heir->SlotSize();
    EXPECT_TRUE(std::all_of(buffer + used, buffer + heir->BufferSize(), [](uint8_t b) { return b == 0; }));
    // Written to again: an entry put between two, the first removed, a
    // reference and a key count changed.
    for (TPage* p : {page.get(), twin.get()}) {
      int at = 3;
      p->InsertKeyAt(keys[2].data(), at);
      p->SetEntryReference(at, 9999);
      p->SetEntryKeyCount(at, 7);
      int first = 1;
      p->RemoveEntryAt(first);
      p->SetEntryReference(5, 4242);
      p->CalcCompression();
    }
    expectSame("written again");
  }
}

}  // namespace

namespace {

// A page read in keeps its entries as stored in a buffer of their size
// (TPage::KeepStoredPagesSmall); a page object that held larger pages before
// reads the same bytes into its larger buffer. Both take the same writes,
// those that keep the layout as stored and those that spread it into slots
// (which moves the small one into a new buffer), and write the same bytes
// at every step; spread, neither holds anything past its slots.
TEST(PageReadTest, APageReadIntoABufferOfItsStoredSizeWritesWhatALargerBufferWrites) {
  struct TCase {
    uint16_t keyLength;
    uint8_t type;
    bool noKeyCounts;
    bool full;
  };
  const TCase cases[] = {
      {5, PageType::Leaf, false, true},       {5, PageType::Leaf, false, false},  {36, PageType::Leaf, false, true},
      {9, PageType::Branch, false, true},     {9, PageType::Branch, true, false}, {13, PageType::RootBranch, false, true},
      {7, PageType::RootLeaf, false, false},
  };
  enum TOp { Insert, Remove, RemoveFirst, Reference, KeyCount, Merge, Cut, SpreadByEntry, SpreadByBuffer, Append };
  // Each script ends spread; the ones before spread at different points.
  const std::vector<std::vector<TOp>> scripts = {
      {Remove, RemoveFirst, Reference, KeyCount, Insert, Insert, SpreadByBuffer, Insert, Remove},
      {Insert, Insert, Insert, SpreadByEntry, Remove, Append},
      {RemoveFirst, Merge, KeyCount, Remove, Cut, SpreadByBuffer},
      {Cut, Insert, Merge, Append, Remove},
  };
  std::mt19937 rng(9241);
  for (const TCase& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.keyLength) + " type " + std::to_string(c.type) +
                 (c.noKeyCounts ? " no counts" : "") + (c.full ? " full" : " half full"));
    PageFixture f;
    f.Define(c.keyLength, true, 0, c.noKeyCounts);
    const std::vector<TKey> keys = ShapedKeys(rng, c.keyLength, true, 2000);
    auto source = f.NewPage(c.type);
    const size_t wanted = c.full ? size_t(source->GetMaxEntries()) : size_t(source->GetMaxEntries() / 2);
    for (size_t i = 0; i < wanted && i < keys.size(); ++i)
      ASSERT_TRUE(source->AppendEntry(keys[i].data(), uint32_t(i + 1), uint32_t(i % 97)));
    source->CalcCompression();
    std::vector<uint8_t> image(IndexFileLimits::BlockSize);
    source->SaveToBuffer(image.data());
    // A sibling to take entries from, as a merge does.
    auto sibling = f.NewPage(c.type);
    for (size_t i = 0; i < 12; ++i) sibling->AppendEntry(keys[wanted + i].data(), uint32_t(9000 + i), 3);
    for (size_t s = 0; s < scripts.size(); ++s) {
      SCOPED_TRACE("script " + std::to_string(s));
      auto small = f.NewPage(c.type);
      auto large = f.NewPage(c.type);
      // The larger buffer comes from a full page spread into slots first.
      std::vector<uint8_t> block = image;
      large->LoadFromBuffer(block.data(), false);
      large->GetBuffer();
      block = image;
      large->LoadFromBuffer(block.data(), false);
      block = image;
      small->LoadFromBuffer(block.data(), false);
      ASSERT_TRUE(small->InStoredLayout());
      ASSERT_TRUE(large->InStoredLayout());
      const size_t storedBytes = size_t(source->EntryCount()) * (c.keyLength + (small->IsLeaf() || c.noKeyCounts ? 4u : 8u));
      EXPECT_LT(small->BufferSize(), storedBytes + 1024);
      EXPECT_LT(small->BufferSize(), large->BufferSize());
      for (size_t o = 0; o < scripts[s].size(); ++o) {
        SCOPED_TRACE("op " + std::to_string(o));
        const int count = small->EntryCount();
        const int n = 1 + int(rng() % uint32_t(count));
        const TKey key = keys[rng() % keys.size()];
        const uint32_t value = rng() % 100000;
        for (TPage* p : {small.get(), large.get()}) {
          int at = n;
          switch (scripts[s][o]) {
            case Insert: p->InsertKeyAt(key.data(), at); p->SetEntryReference(at, value); break;
            case Remove: p->RemoveEntryAt(at); break;
            case RemoveFirst: at = 1; p->RemoveEntryAt(at); break;
            case Reference: p->SetEntryReference(n, value); break;
            case KeyCount: p->SetEntryKeyCount(n, value); p->AddToEntryKeyCount(1, 1); break;
            case Merge: p->AppendEntriesFrom(*sibling, 1, sibling->EntryCount()); break;
            case Cut: p->SetEntryCount(uint16_t(count / 2)); break;
            case SpreadByEntry: std::memcpy(p->GetEntry(n), key.data(), c.keyLength); break;
            case SpreadByBuffer: p->GetBuffer(); break;
            case Append: p->AppendEntry(key.data(), value, 5); break;
          }
        }
        ASSERT_EQ(large->InStoredLayout(), small->InStoredLayout());
        ASSERT_TRUE(PageFixture::SameEntries(*large, *small));
        std::vector<uint8_t> a(IndexFileLimits::BlockSize), b(IndexFileLimits::BlockSize);
        large->CalcCompression();
        small->CalcCompression();
        if (!large->IsOverfull()) {
          large->SaveToBuffer(a.data());
          small->SaveToBuffer(b.data());
          ASSERT_TRUE(a == b);
        }
      }
      ASSERT_FALSE(small->InStoredLayout());
      for (TPage* p : {small.get(), large.get()}) {
        const uint8_t* slots = p->GetBuffer();
        const size_t used = size_t(p->EntryCount()) * p->SlotSize();
        ASSERT_TRUE(std::all_of(slots + used, slots + p->BufferSize(), [](uint8_t v) { return v == 0; }));
      }
    }
  }
}

}  // namespace
