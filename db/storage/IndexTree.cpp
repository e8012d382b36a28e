#include "db/storage/IndexTree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/Page.h"

namespace {

// Puts the path level back as it was when the holder was made.
class TLevelHold {
 public:
  explicit TLevelHold(TIndexPosition& position) : position_(position), level_(position.PathLevel()) {}
  ~TLevelHold() { position_.SetPathLevel(level_); }

 private:
  TIndexPosition& position_;
  uint8_t level_;
};

// The pages of one descent, root first, each in use until the descent
// settles, and the entry taken on each; given back on every way out.
// Settle moves every page's key count on the way by delta and keeps only
// the leaf in use, as the insert and the removal each work on the leaf.
struct THeldPath {
  TIndexPosition& position;
  // Only the first count of each are ever read: not cleared first.
  std::array<TPage*, TIndexPosition::MaxPathLevel + 1> pages;
  std::array<int, TIndexPosition::MaxPathLevel + 1> entries;
  int count = 0;

  THeldPath(TIndexPosition& p, TPage* root) : position(p) {
    pages[0] = root;
    count = 1;
    position.SetPathLevel(1);
    position.ClearPathEntries();
    position.ClearPathPages();
  }
  ~THeldPath() {
    for (int i = 0; i < count; ++i) position.ReleasePage(pages[size_t(i)]);
  }
  THeldPath(const THeldPath&) = delete;
  THeldPath& operator=(const THeldPath&) = delete;

  TPage& Last() { return *pages[size_t(count - 1)]; }
  void Descend(int at, TPage* child) {
    entries[size_t(count - 1)] = at;
    position.SetPathPage(Last().PageNumber());
    pages[size_t(count++)] = child;
  }
  // The leaf's first entry is going and another takes its place: its key
  // goes into the parent entries above it while the descent still holds
  // them (what PropagateFirstKey does through the cache afterwards). Keys
  // removed in ascending order take a leaf's first entry every time.
  bool PlaceNextFirstKey(int leafEntry) {
    TPage& leaf = Last();
    if (leafEntry != 1 || leaf.EntryCount() < 2 || count < 2) return false;
    const uint8_t* key = std::as_const(leaf).GetEntry(2);
    for (int i = count - 2; i >= 0; --i) {
      const int at = std::max(1, entries[size_t(i)]);
      pages[size_t(i)]->SetKeyAt(at, key);
      if (at != 1) break;
    }
    return true;
  }
  TPage* Settle(int delta) {
    for (int i = 0; i + 1 < count; ++i) {
      TPage& page = *pages[size_t(i)];
      const int at = entries[size_t(i)];
      page.AddToEntryKeyCount(at, delta);
    }
    TPage* leaf = pages[size_t(count - 1)];
    for (int i = 0; i + 1 < count; ++i) position.ReleasePage(pages[size_t(i)]);
    pages[0] = leaf;
    count = 1;
    return leaf;
  }
};

// Moves entry n of source to position `at` (0: the front) of dest.
void MoveEntry(TPage& source, int n, TPage& dest, int at) {
  std::vector<uint8_t> key(source.GetEntry(n), source.GetEntry(n) + source.KeyLength());
  uint32_t reference = source.GetEntryReference(n), count = source.GetEntryKeyCount(n);
  dest.InsertKeyAt(key.data(), at);
  dest.SetEntryReference(at, reference);
  dest.SetEntryKeyCount(at, count);
  source.RemoveEntryAt(n);
}

bool Fits(const TPage& page) { return !page.IsOverfull(); }

// The entry of a page a new key goes after (0: before the first), as the
// page's own search finds it. A key above the last entry of the rightmost
// page of its level is placed there after one comparison: keys arriving in
// ascending order (record numbers, auto-increment values, counters) land
// there every time, and each level of the descent costs one comparison in
// place of a whole binary search. Other keys pay one comparison more, and
// only on the pages along the right edge of the tree.
// CompareKeys, with memcmp called here for an index ordered by its key bytes.
int CompareEntry(const TIndexPosition& position, const uint8_t* entry, const uint8_t* key, int length) {
  if (!position.ComparesBytes()) return position.CompareKeys(entry, key, length);
  const int raw = std::memcmp(entry, key, size_t(length));
  if (raw == 0) return 0;
  return (raw > 0) != position.BytesDescending() ? 1 : -1;
}

int InsertSlot(const TIndexPosition& position, const TPage& page, const uint8_t* key) {
  const int count = page.EntryCount();
  if (count > 0 && page.NextPage() == 0 && CompareEntry(position, page.GetEntry(count), key, page.KeyLength()) < 0)
    return count;
  int at = 0;
  page.FindInsertPosition(position, key, at);
  return at;
}

std::atomic<bool> gKeepAppendPaths{true};
std::atomic<bool> gStoreLeftHalves{true};

}  // namespace

void TIndexTree::KeepAppendPaths(bool keep) { gKeepAppendPaths.store(keep, std::memory_order_relaxed); }

void TIndexTree::StoreLeftHalvesCompactly(bool compact) {
  gStoreLeftHalves.store(compact, std::memory_order_relaxed);
}

TPage* TIndexTree::WritePage(uint32_t pageNumber) {
  TPage* page = nullptr;
  if (!position_.GetPage(pageNumber, false, page)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  return page;
}

inline void TIndexTree::ShapeChanged() { position_.File().AdvanceTreeShapeMark(); }

// --- Keys ---

void TIndexTree::InsertKeyIntoIndex(const uint8_t* key, uint32_t record) {
  if (AppendAlongRightEdge(key, record)) return;
  TPage* root = nullptr;
  bool changed = false;
  if (!position_.GetRootPage(root, changed)) {
    TPageHold page(position_, position_.AllocatePage());
    page->SetPageType(PageType::RootLeaf);
    int at = 0;
    page->InsertKeyAt(key, at);
    page->SetEntryReference(at, record);
    page->CalcCompression();
    position_.SetRootPageNumber(page->PageNumber());
    return;
  }
  if (changed) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  TPageHold page(position_, root);
  position_.SetPathLevel(1);
  position_.ClearPathEntries();
  position_.ClearPathPages();
  std::array<TPage*, kAppendLevels> edge;
  size_t levels = 0;
  bool rightEdge = true;
  for (;;) {
    int at = InsertSlot(position_, *page, key);
    rightEdge = rightEdge && levels < kAppendLevels && at > 0 && at == page->EntryCount() && page->NextPage() == 0;
    if (rightEdge) edge[levels++] = page.get();
    if (page->IsLeaf()) {
      position_.SetPathEntry(at);
      break;
    }
    // A key below every key goes into the first child, whose first key it
    // becomes; the branch operations then work on entry 1.
    if (at == 0) at = 1;
    position_.SetPathEntry(at);
    page->AddToEntryKeyCount(at, 1);
    TPage* child = WritePage(page->GetEntryReference(at));
    uint32_t parent = page->PageNumber();
    page.reset(child);
    position_.IncPathLevel();
    position_.SetPathPage(parent);
  }
  if (rightEdge) return InsertAtRightEdge(edge, levels, *page, key, record);
  InsertEntry(*page, key, 0, record);
}

bool TIndexTree::InsertKeyUnlessDuplicate(const uint8_t* key, uint32_t record) {
  // A key above every key of the index is no duplicate.
  if (AppendAlongRightEdge(key, record)) return true;
  const uint8_t index = position_.CurrentIndex();
  const bool refusesDuplicates = position_.Unique() || index == IndexNumber::Deleted || index == IndexNumber::Text;
  if (!refusesDuplicates || !position_.File().Owner().InTransaction()) {
    if (IsDuplicateKey(key)) return false;
    InsertKeyIntoIndex(key, record);
    return true;
  }
  TPage* root = nullptr;
  bool changed = false;
  if (!position_.GetRootPage(root, changed)) {
    // An empty index holds no duplicate.
    InsertKeyIntoIndex(key, record);
    return true;
  }
  if (changed) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  THeldPath path(position_, root);
  std::array<TPage*, kAppendLevels> edge;
  size_t levels = 0;
  bool rightEdge = true;
  // The descent InsertKeyIntoIndex takes, its key counts left for later;
  // the duplicate test is FindInsertLeafKey's at the leaf.
  for (;;) {
    TPage& page = path.Last();
    int at = InsertSlot(position_, page, key);
    rightEdge = rightEdge && levels < kAppendLevels && at > 0 && at == page.EntryCount() && page.NextPage() == 0;
    if (rightEdge) edge[levels++] = &page;
    if (page.IsLeaf()) {
      if (at > 0 && CompareEntry(position_, page.GetEntry(at), key, page.KeyLength()) == 0) return false;
      position_.SetPathEntry(at);
      break;
    }
    if (at == 0) at = 1;
    position_.SetPathEntry(at);
    // Past 64 levels the tree is damaged: IncPathLevel refuses it before
    // the array would fill.
    position_.IncPathLevel();
    path.Descend(at, WritePage(page.GetEntryReference(at)));
  }
  TPage* leaf = path.Settle(+1);
  if (rightEdge) {
    InsertAtRightEdge(edge, levels, *leaf, key, record);
    return true;
  }
  InsertEntry(*leaf, key, 0, record);
  return true;
}

bool TIndexTree::AppendAlongRightEdge(const uint8_t* key, uint32_t record) {
  const uint8_t index = position_.CurrentIndex();
  if (index >= appendPaths_.size()) return false;
  TAppendPath& path = appendPaths_[index];
  if (appendLevels_[index] == 0) return false;
  TIndexFile& file = position_.File();
  if (path.serial != file.PageSerial(index) || path.root != file.GetRootPageNumber(index) ||
      !file.Owner().InTransaction()) {
    appendLevels_[index] = 0;
    return false;
  }
  // Each page still the last of its level and the next one down its last
  // entry's child, and the key above the leaf's last entry. A branch's
  // entries are the first keys of its children, so the key is above the
  // last entry of each page on the way too: the slot InsertSlot gives on
  // every level is the last entry, as the descent would take it.
  // Unless the tree kept its shape since the path was last proven so:
  // keys put in or taken out elsewhere may have changed the pages'
  // entries, but each is still the last page of its level, and the next
  // one down its last entry's child.
  const TPage& last = *path.pages[appendLevels_[index] - 1];
  const uint64_t shape = file.TreeShapeMark();
  if (path.shape != shape) {
    if (path.pages[0]->PageNumber() != path.root) return false;
    for (size_t i = 0; i + 1 < appendLevels_[index]; ++i) {
      const TPage& page = *path.pages[i];
      const int count = page.EntryCount();
      if (count == 0 || page.NextPage() != 0 || page.IsLeaf() ||
          page.GetEntryReference(count) != path.pages[i + 1]->PageNumber())
        return false;
    }
    if (last.NextPage() != 0 || !last.IsLeaf()) return false;
    path.shape = shape;
  }
  if (last.EntryCount() == 0 ||
      CompareEntry(position_, last.GetEntry(last.EntryCount()), key, last.KeyLength()) >= 0)
    return false;
  // The descent's changes on the way: its path and the key counts.
  position_.ResetPath(uint8_t(appendLevels_[index]));
  uint32_t parent = 0;
  for (size_t i = 0; i + 1 < appendLevels_[index]; ++i) {
    TPage& page = *path.pages[i];
    const int at = page.EntryCount();
    position_.SetPathStep(uint8_t(i + 1), at, parent);
    parent = page.PageNumber();
    page.AddToEntryKeyCount(at, 1);
  }
  TPage& leaf = *path.pages[appendLevels_[index] - 1];
  position_.SetPathStep(uint8_t(appendLevels_[index]), leaf.EntryCount(), parent);
  // An uncompressed leaf with room takes the key after its last entry, as
  // InsertAtRightEdge would: no page splits, the serial and root stand,
  // and the path it would keep again is this one, kept already. Nothing
  // here asks the cache, so the leaf need not be marked in use.
  if (!leaf.IsCompressedLeaf() && gKeepAppendPaths.load(std::memory_order_relaxed) &&
      leaf.AppendEntry(key, record, 0)) {
    position_.SetPathEntry(leaf.EntryCount());
    return true;
  }
  // In use while the entry goes in, as the descent's leaf is.
  leaf.IncUseCount();
  TPageHold hold(position_, &leaf);
  // The kept path's own pages: nothing but InsertAtRightEdge changes them,
  // and it takes them as given before it keeps them again.
  InsertAtRightEdge(path.pages, appendLevels_[index], leaf, key, record);
  return true;
}

void TIndexTree::InsertAtRightEdge(const std::array<TPage*, kAppendLevels>& pages, size_t levels, TPage& leaf,
                                   const uint8_t* key, uint32_t record) {
  const uint8_t index = position_.CurrentIndex();
  TIndexFile& file = position_.File();
  const bool keep = index < appendPaths_.size() && file.Owner().InTransaction() &&
                    gKeepAppendPaths.load(std::memory_order_relaxed);
  if (keep) appendLevels_[index] = 0;
  const uint64_t serial = file.PageSerial(index);
  const uint32_t root = file.GetRootPageNumber(index);
  // An uncompressed leaf with room takes the key after its last entry in
  // one step, with the entry InsertEntry would make there: no split, no
  // new first key, and no packing to count again.
  const int count = leaf.EntryCount();
  if (keep && count > 0 && !leaf.IsCompressedLeaf() && position_.GetPathEntry() == count &&
      leaf.AppendEntry(key, record, 0))
    position_.SetPathEntry(count + 1);
  else
    InsertEntry(leaf, key, 0, record);
  // A leaf split here keeps the lower half, and keys in order go on into
  // the new right sibling: in a transaction, which holds the leaf until its
  // commit, its entries wait in their stored size rather than in slots.
  if (leaf.IsLeaf() && leaf.NextPage() != 0 && file.Owner().InTransaction() &&
      gStoreLeftHalves.load(std::memory_order_relaxed))
    leaf.StoreCompactly(file.FindCached(index, leaf.NextPage()));
  // A split gave the leaf a right sibling (and maybe the tree a new root):
  // the next key descends.
  if (!keep || file.PageSerial(index) != serial || leaf.NextPage() != 0 || file.GetRootPageNumber(index) != root)
    return;
  TAppendPath& path = appendPaths_[index];
  path.serial = serial;
  path.shape = file.TreeShapeMark();
  path.root = file.GetRootPageNumber(index);
  if (&path.pages != &pages) path.pages = pages;
  appendLevels_[index] = uint8_t(levels);
}

void TIndexTree::RemoveKeyFromIndex(const uint8_t* key) {
  TPage* root = nullptr;
  bool changed = false;
  if (!position_.GetRootPage(root, changed) || changed) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  TPageHold page(position_, root);
  position_.SetPathLevel(1);
  position_.ClearPathEntries();
  position_.ClearPathPages();
  for (;;) {
    int at = 1;
    page->FindDeletePosition(position_, key, at);
    position_.SetPathEntry(at);
    if (page->IsLeaf()) break;
    page->AddToEntryKeyCount(at, -1);
    TPage* child = WritePage(page->GetEntryReference(at));
    uint32_t parent = page->PageNumber();
    page.reset(child);
    position_.IncPathLevel();
    position_.SetPathPage(parent);
  }
  DeleteEntry(*page);
}

bool TIndexTree::RemoveExistingKey(const uint8_t* key) {
  // Outside a transaction the cache may write pages back while the descent
  // holds them: there the two descents stay, and the order of the writes
  // with them.
  if (!position_.File().Owner().InTransaction()) return false;
  const uint8_t index = position_.CurrentIndex();
  // In an index whose keys are all distinct a key lies in one leaf only, and
  // one path leads there from the root: a leaf reached down the branch
  // entries the last removal took, and holding the key, is the leaf the
  // searching descent reaches, down the same entries. Keys removed in key
  // order (a DELETE walking its table's key) take the same branch entries
  // again and again: they are followed without comparing a key, and only
  // the leaf is searched. A leaf without the key sends the removal down
  // the searching descent, nothing changed; the entries are followed again
  // once a searching descent took the same ones twice running, so that
  // removals in no order do not pay for a descent that misses every time.
  const bool distinctKeys = index == IndexNumber::Deleted || position_.Unique();
  if (distinctKeys && index < removalGuesses_.size() && RemoveFirstAlongKeptPages(key)) return true;
  if (distinctKeys && index < removalGuesses_.size() && pathRepeats_[index]) {
    switch (RemoveAlongPath(key, true)) {
      case TRemoval::Removed: return true;
      case TRemoval::Refused: return false;
      case TRemoval::Missed: pathRepeats_[index] = false; break;
    }
  }
  return RemoveAlongPath(key, false) == TRemoval::Removed;
}

TIndexTree::TRemovalPages* TIndexTree::KeptRemovalPages() {
  const uint8_t index = position_.CurrentIndex();
  if (index >= removalPages_.size()) return nullptr;
  TRemovalPages& kept = removalPages_[index];
  if (removalLevels_[index] == 0) return nullptr;
  const TIndexFile& file = position_.File();
  if (kept.serial != file.PageSerial(index) || kept.root != file.GetRootPageNumber(index) ||
      kept.pages[0]->PageNumber() != kept.root || !gKeepAppendPaths.load(std::memory_order_relaxed)) {
    removalLevels_[index] = 0;
    return nullptr;
  }
  return &kept;
}

void TIndexTree::KeepRemovalPages(const std::array<TPage*, kGuessLevels + 1>& pages, size_t levels) {
  const uint8_t index = position_.CurrentIndex();
  if (index >= removalPages_.size()) return;
  TRemovalPages& kept = removalPages_[index];
  const TIndexFile& file = position_.File();
  kept.serial = file.PageSerial(index);
  kept.root = file.GetRootPageNumber(index);
  // The pages of a searching descent, maybe merged or rebalanced by its
  // removal since: not yet proven a chain of first entries.
  kept.shape = file.TreeShapeMark() - 1;
  kept.pages = pages;
  removalLevels_[index] = kept.root != 0 && gKeepAppendPaths.load(std::memory_order_relaxed) ? uint8_t(levels) : 0;
}

TIndexTree::TRemoval TIndexTree::RemoveAlongPath(const uint8_t* key, bool followGuesses) {
  // Each page is the kept one when its parent entry names it (the root:
  // when the index's root is still the kept root), else the cache's.
  TRemovalPages* kept = KeptRemovalPages();
  TPage* root = nullptr;
  if (kept) {
    root = kept->pages[0];
    root->IncUseCount();
  } else {
    bool changed = false;
    if (!position_.GetRootPage(root, changed)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    if (changed) return TRemoval::Refused;
  }
  // Nothing changes before the leaf is known to hold the key.
  THeldPath path(position_, root);
  const uint8_t index = position_.CurrentIndex();
  const bool guessed = index < removalGuesses_.size();
  // RemoveKeyFromIndex's descent (the search KeyExists makes too), its key
  // counts left for later.
  bool sameEntries = true;
  for (;;) {
    TPage& page = path.Last();
    const size_t level = size_t(path.count - 1);
    int at = 1;
    bool found = false;
    if (followGuesses && !page.IsLeaf() && guessed && level < kGuessLevels) {
      at = removalGuesses_[index][level];
      if (at < 1 || at > page.EntryCount()) return TRemoval::Missed;
    } else {
      if (!TryRemovalGuess(page, key, level, at, found)) found = page.FindKey(position_, key, at);
      if (guessed && level < kGuessLevels) {
        if (!page.IsLeaf() && removalGuesses_[index][level] != at) sameEntries = false;
        removalGuesses_[index][level] = uint16_t(at);
      }
    }
    position_.SetPathEntry(at);
    if (page.IsLeaf()) {
      if (found) break;
      if (followGuesses) return TRemoval::Missed;
      position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    }
    position_.IncPathLevel();
    TPage* child = nullptr;
    const uint32_t childNumber = page.GetEntryReference(at);
    const size_t next = level + 1;
    if (kept && next < removalLevels_[index] && kept->pages[next]->PageNumber() == childNumber) {
      child = kept->pages[next];
      child->IncUseCount();
    } else if (!position_.GetPage(childNumber, false, child)) {
      return TRemoval::Refused;
    }
    path.Descend(at, child);
  }
  std::array<TPage*, kGuessLevels + 1> pages;
  const size_t levels = std::min(size_t(path.count), pages.size());
  std::copy_n(path.pages.begin(), levels, pages.begin());
  const bool placed = path.PlaceNextFirstKey(position_.GetPathEntry());
  TPage* leaf = path.Settle(-1);
  DeleteEntry(*leaf, placed);
  // The serial read after the removal's own merges, frees and reads.
  KeepRemovalPages(pages, levels);
  if (guessed && !followGuesses) pathRepeats_[index] = sameEntries;
  return TRemoval::Removed;
}

// Keys removed in key order from the front of an index (a DELETE walking
// its table's key from the start, the free-slot index's entries of active
// records in record order) take the first entry of the same pages every
// time. When each kept branch page's first entry names the next kept page
// and the leaf's first entry is the key, that leaf is the one the searching
// descent reaches (keys are distinct: the key lies below each branch's
// second entry), so the removal goes down those first entries without
// looking at the guesses or asking the cache, and makes the same changes,
// path and page holds as RemoveAlongPath.
bool TIndexTree::RemoveFirstAlongKeptPages(const uint8_t* key) {
  TRemovalPages* kept = KeptRemovalPages();
  if (!kept) return false;
  const size_t levels = removalLevels_[position_.CurrentIndex()];
  TPage& leaf = *kept->pages[levels - 1];
  // The chain first: a kept page its parent no longer names (merged away)
  // is not looked into. Unless the tree kept its shape since the chain was
  // last proven: keys put in or taken out without a page allocated, freed,
  // split, merged or rebalanced change no branch's first child, and turn no
  // branch into a leaf nor a leaf into a branch.
  const uint64_t shape = position_.File().TreeShapeMark();
  if (kept->shape != shape) {
    for (size_t i = 0; i + 1 < levels; ++i) {
      const TPage& page = *kept->pages[i];
      if (page.IsLeaf() || page.EntryCount() == 0 || page.GetEntryReference(1) != kept->pages[i + 1]->PageNumber())
        return false;
    }
    if (!leaf.IsLeaf()) return false;
    kept->shape = shape;
  }
  if (leaf.EntryCount() == 0) return false;
  // Equal keys are equal bytes in an index ordered by its key bytes.
  if (position_.ComparesBytes() ? !ShortBytes::Equal(std::as_const(leaf).GetEntry(1), key, leaf.KeyLength())
                                : leaf.CompareEntryKey(position_, 1, key) != 0)
    return false;
  // The path the searching descent leaves: entry 1 on every level.
  position_.ResetPath(uint8_t(levels));
  position_.SetPathStep(1, 1, 0);
  for (size_t i = 1; i < levels; ++i) position_.SetPathStep(uint8_t(i + 1), 1, kept->pages[i - 1]->PageNumber());
  // The branches are changed and given back before the leaf is touched,
  // with nothing between that could let the cache see them unused: their
  // use counts are left as they are. The leaf is in use while its entry goes.
  leaf.IncUseCount();
  TPageHold hold(position_, &leaf);
  // The leaf's second key becomes its first: it goes into the first entry
  // of every branch above (keys removed in ascending order take a leaf's
  // first entry every time), whose key counts drop by the key removed.
  const bool placed = levels >= 2 && leaf.EntryCount() >= 2;
  const uint8_t* next = placed ? std::as_const(leaf).GetEntry(2) : nullptr;
  for (size_t i = 0; i + 1 < levels; ++i) {
    TPage& branch = *kept->pages[i];
    if (placed)
      branch.SetKeyAndAddToEntryKeyCount(1, next, -1);
    else
      branch.AddToEntryKeyCount(1, -1);
  }
  DeleteEntry(leaf, placed);
  // A removal that merged, freed or moved no page keeps what was kept.
  const TIndexFile& file = position_.File();
  const uint8_t index = position_.CurrentIndex();
  if (file.PageSerial(index) != kept->serial || file.GetRootPageNumber(index) != kept->root)
    KeepRemovalPages(kept->pages, levels);
  return true;
}

// The guessed entry e, or the one after it, is FindKey's answer when the
// key is its key (a leaf), or lies from its key up to the next entry's (a
// branch, whose keys are distinct: the search stops on the last entry not
// above the key).
bool TIndexTree::TryRemovalGuess(const TPage& page, const uint8_t* key, size_t level, int& at, bool& found) const {
  const uint8_t index = position_.CurrentIndex();
  if (index >= removalGuesses_.size() || level >= kGuessLevels) return false;
  const int count = page.EntryCount();
  const int guess = removalGuesses_[index][level];
  for (int e = std::max(guess, 1); e <= guess + 1 && e <= count; ++e) {
    const int r = page.CompareEntryKey(position_, e, key);
    if (page.IsLeaf()) {
      if (r != 0) continue;
      at = e;
      found = true;
      return true;
    }
    if (r > 0) return false;
    if (e < count && page.CompareEntryKey(position_, e + 1, key) <= 0) continue;
    at = e;
    found = false;
    return true;
  }
  return false;
}

void TIndexTree::DeleteKey(const uint8_t* key) {
  // One descent that finds the key and then removes it; a descent that met
  // another process's change takes the checked way of two.
  if (RemoveExistingKey(key)) return;
  if (!KeyExists(key)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  RemoveKeyFromIndex(key);
}

void TIndexTree::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t record) {
  if (!RemoveExistingKey(oldKey)) {
    if (!KeyExists(oldKey)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    RemoveKeyFromIndex(oldKey);
  }
  InsertKeyIntoIndex(newKey, record);
}

bool TIndexTree::IsDuplicateKey(const uint8_t* key) {
  uint8_t index = position_.CurrentIndex();
  if (!position_.Unique() && index != IndexNumber::Deleted && index != IndexNumber::Text) return false;
  return FindInsertLeafKey(key);
}

// Walks from the root to a leaf: `childOf` names the page to descend to from
// a branch, `atLeaf` gives the answer at the leaf. A descent that meets
// another process's change (the cursor resynchronised) starts over from the
// root; false when the root cannot be read.
template <typename ChildOf, typename AtLeaf>
bool TIndexTree::DescendToLeaf(ChildOf childOf, AtLeaf atLeaf) {
  for (;;) {
    TPage* root = nullptr;
    bool changed = false;
    if (!position_.GetRootPage(root, changed)) return false;
    if (changed) continue;
    TPageHold page(position_, root);
    for (;;) {
      if (page->IsLeaf()) return atLeaf(*page);
      TPage* child = nullptr;
      if (!position_.GetPage(childOf(*page), false, child)) break;
      page.reset(child);
    }
  }
}

// The descent of an insert, without its changes: the entry the key would
// follow in each page, and at the leaf whether that entry is the key. An
// equal key is the entry the leaf's search stops on, and the branch entry
// taken is the last one not above the key (the first for a key below all),
// so the answer is that of an exact search.
bool TIndexTree::FindInsertLeafKey(const uint8_t* key) {
  return DescendToLeaf(
      [&](const TPage& page) {
        const int at = InsertSlot(position_, page, key);
        return page.GetEntryReference(at == 0 ? 1 : at);
      },
      [&](const TPage& leaf) {
        const int at = InsertSlot(position_, leaf, key);
        return at > 0 && CompareEntry(position_, leaf.GetEntry(at), key, leaf.KeyLength()) == 0;
      });
}

void TIndexTree::RaiseKeyViolation() const { position_.RaiseError(ZEFTAR_KEYVIOL); }

bool TIndexTree::KeyExists(const uint8_t* key) {
  uint32_t record;
  return FindLeafKey(key, record);
}

bool TIndexTree::KeyExistsForRecord(const uint8_t* key, uint32_t record) {
  uint32_t found;
  return FindLeafKey(key, found) && found == record;
}

bool TIndexTree::FindLeafKey(const uint8_t* key, uint32_t& record) {
  return DescendToLeaf(
      [&](const TPage& page) {
        int at = 1;
        page.FindKey(position_, key, at);
        return page.GetEntryReference(at);
      },
      [&](const TPage& leaf) {
        int at = 1;
        const bool found = leaf.FindKey(position_, key, at);
        record = leaf.GetEntryReference(at);
        return found;
      });
}

// --- Insertion and splits ---

void TIndexTree::InsertEntry(TPage& page, const uint8_t* key, uint32_t keyCount, uint32_t reference) {
  int at = position_.GetPathEntry();
  page.InsertKeyAt(key, at);
  position_.SetPathEntry(at);
  page.SetEntryReference(at, reference);
  page.SetEntryKeyCount(at, keyCount);
  page.CalcCompression();
  // Only a new first entry changes the parents (keys going in at the end
  // of a leaf, most of them, do not).
  if (at == 1) PropagateFirstKey(page, key);
  if (!page.IsOverfull()) return;

  bool wasRoot = page.IsRoot();
  TPageHold right(position_, position_.AllocatePage());
  Split(page, *right);
  if (wasRoot) {
    // Only the top of the path can grow the tree by a level.
    if (position_.PathLevel() != 1) position_.RaiseError(ZEFTAR_TABLEFULL);
    TPageHold root(position_, position_.AllocatePage());
    root->SetPageType(PageType::RootBranch);
    position_.SetRootPageNumber(root->PageNumber());
    for (TPage* child : {&page, right.get()}) {
      int n = root->EntryCount();
      root->InsertKeyAt(child->GetEntry(1), n);
      root->SetEntryReference(n, child->PageNumber());
      root->SetEntryKeyCount(n, child->GetTotalKeyCount());
    }
    root->CalcCompression();
    position_.SetPathEntry(2);
    return;
  }
  uint32_t parentNumber = position_.GetPathPage();
  if (parentNumber == 0) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  TPageHold parent(position_, WritePage(parentNumber));
  TLevelHold level(position_);
  position_.DecPathLevel();
  parent->SetEntryKeyCount(position_.GetPathEntry(), page.GetTotalKeyCount());
  std::vector<uint8_t> first(right->GetEntry(1), right->GetEntry(1) + right->KeyLength());
  InsertEntry(*parent, first.data(), right->GetTotalKeyCount(), right->PageNumber());
}

void TIndexTree::PropagateFirstKey(TPage& page, const uint8_t* key) {
  (void)page;
  TLevelHold level(position_);
  // Climb while the changed entry is the first of its page.
  while (position_.GetPathPage() != 0 && position_.GetPathEntry() == 1) {
    TPageHold parent(position_, WritePage(position_.GetPathPage()));
    position_.DecPathLevel();
    if (position_.GetPathEntry() == 0) position_.SetPathEntry(1);
    parent->SetKeyAt(position_.GetPathEntry(), key);
  }
}

void TIndexTree::Split(TPage& page, TPage& newPage) {
  ShapeChanged();
  int n = page.EntryCount();
  int keep = n - n / 2;
  bool leaf = page.IsLeaf();
  page.SetPageType(leaf ? PageType::Leaf : PageType::Branch);
  newPage.SetPageType(leaf ? PageType::Leaf : PageType::Branch);
  // The upper half goes straight across in one pass: copying the whole page
  // aside first cost an allocation per entry on every split, and inserting
  // the entries one by one a search of the slot buffer's size each.
  newPage.SetEntryCount(0);
  newPage.AppendEntriesFrom(page, keep + 1, n);
  newPage.CalcCompression();
  page.SetEntryCount(uint16_t(keep));
  page.CalcCompression();

  if (uint32_t next = page.NextPage()) {
    TPageHold after(position_, WritePage(next));
    after->SetPriorPage(newPage.PageNumber());
  }
  newPage.SetNextPage(page.NextPage());
  page.SetNextPage(newPage.PageNumber());
  newPage.SetPriorPage(page.PageNumber());
  page.SetModified(true);
  newPage.SetModified(true);

  // Compressed leaves share by packed size, not by count.
  if (!page.IsCompressedLeaf()) return;
  while (!Fits(page) && page.EntryCount() > 1) {
    MoveEntry(page, page.EntryCount(), newPage, 0);
    page.CalcCompression();
    newPage.CalcCompression();
  }
  while (!Fits(newPage) && newPage.EntryCount() > 1) {
    MoveEntry(newPage, 1, page, page.EntryCount());
    page.CalcCompression();
    newPage.CalcCompression();
  }
  if (!Fits(page) || !Fits(newPage)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
}

// --- Deletion, merges and borrows ---

void TIndexTree::Unlink(TPage& page) {
  if (uint32_t next = page.NextPage()) {
    TPageHold after(position_, WritePage(next));
    after->SetPriorPage(page.PriorPage());
  }
  if (uint32_t prior = page.PriorPage()) {
    TPageHold before(position_, WritePage(prior));
    before->SetNextPage(page.NextPage());
  }
  page.SetPriorPage(0);
  page.SetNextPage(0);
}

// An empty page leaves the tree: its parent entry goes, or the index becomes empty.
void TIndexTree::RemoveEmptyPage(TPage& page) {
  if (position_.GetPathPage() == 0) {
    page.SetPriorPage(0);
    page.SetNextPage(0);
    position_.DeallocatePage(&page);
    position_.SetRootPageNumber(0);
    return;
  }
  TPageHold parent(position_, WritePage(position_.GetPathPage()));
  TLevelHold level(position_);
  position_.DecPathLevel();
  Unlink(page);
  position_.DeallocatePage(&page);
  DeleteEntry(*parent);
}

void TIndexTree::DeleteEntry(TPage& page, bool firstKeyPlaced) {
  int at = position_.GetPathEntry();
  if (at < 1) at = 1;
  page.RemoveEntryAndPack(at);
  position_.SetPathEntry(at);
  if (page.EntryCount() > 0 && !firstKeyPlaced) {
    // Read through the page as it is laid out: a page still as stored stays so.
    const TPage& kept = page;
    // On the stack: a removal allocates nothing for the copy.
    std::array<uint8_t, IndexFileLimits::MaxKeyLength> first;
    const size_t length = std::min<size_t>(size_t(page.KeyLength()), first.size());
    std::memcpy(first.data(), kept.GetEntry(at), length);
    PropagateFirstKey(page, first.data());
  }
  if (page.IsCompressedLeaf()) {
    if (page.EntryCount() == 0) RemoveEmptyPage(page);
    return;
  }
  if (page.EntryCount() >= page.GetMaxEntries() / 2) return;
  if (position_.GetPathPage() != 0) return Rebalance(page);
  if (page.PageType() == PageType::RootBranch && page.EntryCount() == 1) return CollapseRoot(page);
  if (page.EntryCount() == 0) RemoveEmptyPage(page);
}

void TIndexTree::CollapseRoot(TPage& root) {
  ShapeChanged();
  TPageHold child(position_, WritePage(root.GetEntryReference(1)));
  position_.SetRootPageNumber(child->PageNumber());
  root.SetPriorPage(0);
  root.SetNextPage(0);
  position_.DeallocatePage(&root);
  child->SetPageType(child->IsLeaf() ? PageType::RootLeaf : PageType::RootBranch);
  child->SetPriorPage(0);
  child->SetNextPage(0);
  // A leaf that becomes the root packs the same way; only its type changed.
  child->CalcCompression();
}

// A page below half of its capacity is merged into a sibling under the same
// parent when both fit in one page, else the two share their entries.
void TIndexTree::Rebalance(TPage& page) {
  ShapeChanged();
  TPageHold parent(position_, WritePage(position_.GetPathPage()));
  TLevelHold level(position_);
  position_.DecPathLevel();
  int q = position_.GetPathEntry();
  if (q < 1) q = 1, position_.SetPathEntry(1);
  int count = parent->EntryCount();
  if (count == 1) {
    // The only child of its parent has no sibling under that parent; its
    // neighbours belong to other parents. Keep it unless it is empty.
    if (page.EntryCount() == 0) {
      Unlink(page);
      position_.DeallocatePage(&page);
      DeleteEntry(*parent);
    }
    return;
  }
  int max = page.GetMaxEntries();
  if (q != 1) {
    if (page.PriorPage() == 0) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
    TPageHold left(position_, WritePage(page.PriorPage()));
    if (max > page.EntryCount() + left->EntryCount()) {
      MergeIntoLeft(page, *left);
      position_.DeallocatePage(&page);
      parent->SetEntryKeyCount(q - 1, left->GetTotalKeyCount());
      DeleteEntry(*parent);
    } else {
      BorrowFromLeft(page, *left);
      parent->SetKeyAt(q, std::as_const(page).GetEntry(1));
      parent->SetEntryKeyCount(q, page.GetTotalKeyCount());
      parent->SetEntryKeyCount(q - 1, left->GetTotalKeyCount());
    }
    return;
  }
  if (page.NextPage() == 0) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
  TPageHold right(position_, WritePage(page.NextPage()));
  if (max > page.EntryCount() + right->EntryCount()) {
    MergeIntoRight(page, *right);
    position_.DeallocatePage(&page);
    parent->SetKeyAt(q + 1, std::as_const(*right).GetEntry(1));
    parent->SetEntryKeyCount(q + 1, right->GetTotalKeyCount());
    DeleteEntry(*parent);
  } else {
    BorrowFromRight(page, *right);
    parent->SetEntryKeyCount(q, page.GetTotalKeyCount());
    parent->SetKeyAt(q + 1, std::as_const(*right).GetEntry(1));
    parent->SetEntryKeyCount(q + 1, right->GetTotalKeyCount());
    // An emptied page takes new first keys from its sibling.
    std::vector<uint8_t> first(std::as_const(page).GetEntry(1), std::as_const(page).GetEntry(1) + page.KeyLength());
    if (std::memcmp(std::as_const(*parent).GetEntry(q), first.data(), first.size()) != 0) {
      parent->SetKeyAt(q, first.data());
      PropagateFirstKey(*parent, first.data());
    }
  }
}

void TIndexTree::MergeIntoLeft(TPage& page, TPage& left) { MergeInto(page, left, true); }

void TIndexTree::MergeIntoRight(TPage& page, TPage& right) { MergeInto(page, right, false); }

// Entries move between siblings as runs, in one pass each, with the bytes
// taking every entry of both pages in key order and putting them back one by
// one gave (a page's entries, then the packing counts, recomputed).
namespace {

// The last `count` entries of left go in front of right's.
void ShiftRight(TPage& left, TPage& right, int count) {
  if (count <= 0) return;
  const int n = left.EntryCount();
  right.PrependEntriesFrom(left, n - count + 1, n);
  left.SetEntryCount(uint16_t(n - count));
}

// The first `count` entries of right go after left's.
void ShiftLeft(TPage& left, TPage& right, int count) {
  if (count <= 0) return;
  left.AppendEntriesFrom(right, 1, count);
  right.RemoveFirstEntries(count);
}

// left and right share their t entries: left keeps the first `leftShare`.
void Share(TPage& left, TPage& right, int leftShare) {
  const bool leftHad = left.EntryCount() > 0, rightHad = right.EntryCount() > 0;
  const int moveRight = left.EntryCount() - leftShare;
  if (moveRight > 0) ShiftRight(left, right, moveRight);
  else ShiftLeft(left, right, -moveRight);
  // A page that held or now holds entries was written out whole.
  if (leftHad || left.EntryCount() > 0) left.SetModified(true);
  if (rightHad || right.EntryCount() > 0) right.SetModified(true);
  left.CalcCompression();
  right.CalcCompression();
}

}  // namespace

// The sibling takes every entry in key order; the emptied page leaves its
// level, whose links then run straight from the sibling to its other side.
void TIndexTree::MergeInto(TPage& page, TPage& sibling, bool siblingIsLeft) {
  ShapeChanged();
  if (siblingIsLeft)
    Share(sibling, page, sibling.EntryCount() + page.EntryCount());
  else
    Share(page, sibling, 0);
  page.SetEntryCount(0);
  page.CalcCompression();
  Unlink(page);
  page.SetModified(true);
  sibling.SetModified(true);
}

void TIndexTree::BorrowFromLeft(TPage& page, TPage& left) {
  const int t = left.EntryCount() + page.EntryCount();
  Share(left, page, t - t / 2);
}

void TIndexTree::BorrowFromRight(TPage& page, TPage& right) {
  const int t = page.EntryCount() + right.EntryCount();
  Share(page, right, t / 2);
}

void TIndexTree::FreeIndexPages(uint32_t pageNumber) {
  ShapeChanged();
  TPageHold page(position_, WritePage(pageNumber));
  if (!page->IsLeaf())
    for (int n = 1; n <= page->EntryCount(); ++n) FreeIndexPages(page->GetEntryReference(n));
  position_.DeallocatePage(page.get());
}

// --- Bottom-up loading ---

TIndexBulkLoad::~TIndexBulkLoad() {
  if (!finished_) GiveBack();
}

TPage* TIndexBulkLoad::NewPage(size_t level) {
  TPage* page = position_.AllocatePage();
  taken_.push_back(page->PageNumber());
  page->SetPageType(level == 0 ? PageType::Leaf : PageType::Branch);
  return page;
}

void TIndexBulkLoad::AppendAt(size_t level, const uint8_t* key, uint32_t keyCount, uint32_t reference) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  // Closing a page appends one level up, which may grow levels_: its
  // entries are looked up again after every Close.
  if (!levels_[level].current) levels_[level].current = NewPage(level);
  if (levels_[level].current->AppendEntry(key, reference, keyCount)) return;
  // The page is full: the one before it gets its parent entry now (the last
  // two of a level stay open, so that Finish can even them out).
  if (levels_[level].done) Close(level, levels_[level].done);
  TPage* next = NewPage(level);
  TLevel& l = levels_[level];
  l.current->SetNextPage(next->PageNumber());
  next->SetPriorPage(l.current->PageNumber());
  l.done = l.current;
  l.current = next;
  if (!next->AppendEntry(key, reference, keyCount)) position_.RaiseError(ZEFTAR_INDEXCORRUPT);
}

void TIndexBulkLoad::Close(size_t level, TPage*& page) {
  TPage* closing = page;
  page = nullptr;
  TPageHold hold(position_, closing);
  std::vector<uint8_t> first(closing->GetEntry(1), closing->GetEntry(1) + closing->KeyLength());
  AppendAt(level + 1, first.data(), closing->GetTotalKeyCount(), closing->PageNumber());
}

void TIndexBulkLoad::Finish() {
  for (size_t level = 0; level < levels_.size(); ++level) {
    // levels_ may grow below; no reference into it is kept across a Close.
    TPage* done = levels_[level].done;
    TPage* current = levels_[level].current;
    if (!current) continue;
    if (done && !current->IsCompressedLeaf() && current->EntryCount() < current->GetMaxEntries() / 2)
      TIndexTree::BorrowFromLeft(*current, *done);
    if (done) Close(level, levels_[level].done);
    if (level + 1 == levels_.size()) {
      current->SetPageType(level == 0 ? PageType::RootLeaf : PageType::RootBranch);
      current->CalcCompression();
      position_.SetRootPageNumber(current->PageNumber());
      levels_[level].current = nullptr;
      position_.ReleasePage(current);
      break;
    }
    Close(level, levels_[level].current);
  }
  finished_ = true;
  levels_.clear();
  taken_.clear();
}

void TIndexBulkLoad::GiveBack() {
  try {
    for (TLevel& l : levels_)
      for (TPage* page : {l.done, l.current})
        if (page) position_.ReleasePage(page);
    levels_.clear();
    for (uint32_t number : taken_) {
      TPage* page = nullptr;
      if (!position_.GetPage(number, false, page) || !page) continue;
      TPageHold hold(position_, page);
      page->SetEntryCount(0);
      page->SetPriorPage(0);
      position_.DeallocatePage(page);
    }
  } catch (...) {
    // The pages not given back stay unreachable; the index is still empty.
  }
  taken_.clear();
}
