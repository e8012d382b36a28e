#pragma once
// The shape of an index's B-tree: keys inserted and removed with the pages
// split, merged and rebalanced on the way, and the parent entries kept right.
//
//   root branch      [K1 P1 C1 | K2 P2 C2 | ...]
//                     |               |
//   leaves       [k k k] <-> [k k k] <-> [k k k]     (each level a linked list)
//
// Invariants kept by every operation:
// - the key of a branch entry is the first key of its child page, so every
//   key under entry i lies between key i and key i + 1;
// - unless the index keeps no key counts (the text index, or the descriptor's
//   flag), the count of a branch entry is the number of leaf keys below it,
//   which is what lets a cursor go to the n-th key in one descent;
// - an uncompressed page other than the root stays at least half full; a
//   compressed leaf is kept until it is empty (its capacity depends on its
//   keys, so it never merges).
//
// A descent records its path in the index position: per level the entry
// taken and the page number of the parent, so that splits and merges climb
// back up. Key counts are changed on the way down, before the leaf is touched.
// Every page taken from the index file is given back before an operation
// returns, also when it raises.
#include <array>
#include <cstdint>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/storage/IndexPosition.h"

class TPage;

// A page taken from the index file, given back when the holder goes.
class TPageHold {
 public:
  TPageHold(TIndexPosition& position, TPage* page = nullptr) : position_(position), page_(page) {}
  ~TPageHold() { position_.ReleasePage(page_); }
  TPageHold(const TPageHold&) = delete;
  TPageHold& operator=(const TPageHold&) = delete;
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  TPage* get() const { return page_; }
  void reset(TPage* page) {
    position_.ReleasePage(page_);
    page_ = page;
  }

 private:
  TIndexPosition& position_;
  TPage* page_;
};

// Makes an index current for the life of the holder, then the one before.
class TCurrentIndexHold {
 public:
  TCurrentIndexHold(TIndexPosition& position, uint8_t index) : position_(position), saved_(position.CurrentIndex()) {
    position_.SetCurrentIndex(index);
  }
  ~TCurrentIndexHold() {
    // The saved index may have lost its slot meanwhile (a deleted index);
    // whoever chooses the next index loads its definition then.
    try {
      position_.SetCurrentIndex(saved_);
    } catch (...) {
    }
  }
  TCurrentIndexHold(const TCurrentIndexHold&) = delete;
  TCurrentIndexHold& operator=(const TCurrentIndexHold&) = delete;

 private:
  TIndexPosition& position_;
  uint8_t saved_;
};

class TIndexTree {
 public:
  // Made and freed with every cursor's open and close (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TIndexTree>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TIndexTree>::Give(block, size);
  }
  explicit TIndexTree(TIndexPosition& position) : position_(position) {}

  // Whether inserts keep their path for the next key along the right edge
  // (see TAppendPath), and removals the pages they went down (see
  // TRemovalPages); on unless turned off. Off, every insert descends from
  // the root and every removal asks the cache for each page: the way the
  // kept paths must match, for comparisons.
  static void KeepAppendPaths(bool keep);
  // Whether, inside a transaction, the leaf a split at the right edge
  // leaves behind keeps its entries as stored (TPage::StoreCompactly); on
  // unless turned off. Off, it keeps its slots: the way the files must
  // match, for comparisons.
  static void StoreLeftHalvesCompactly(bool compact);

  // --- Keys of the current index ---
  void InsertKey(const uint8_t* key, uint32_t record) { InsertKeyIntoIndex(key, record); }
  void InsertKeyIntoIndex(const uint8_t* key, uint32_t record);
  // IsDuplicateKey, then InsertKeyIntoIndex: false, nothing changed, when
  // the index refuses the key as a duplicate. Inside a transaction both go
  // down one descent, whose pages stay in use until the key is in (there
  // the cache writes nothing back before the commit, so holding them moves
  // no write); outside one, the two descents as they are.
  bool InsertKeyUnlessDuplicate(const uint8_t* key, uint32_t record);
  // The key must be in the index: ZEFTAR_INDEXCORRUPT, with nothing changed, when not.
  void DeleteKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t record);
  void RemoveKeyFromIndex(const uint8_t* key);
  // Inside a transaction, finds key and removes it in one descent: the
  // index is changed only once the key is found (ZEFTAR_INDEXCORRUPT when
  // it is missing). False, with nothing changed, outside a transaction or
  // when a page could not be read for another process's change.
  bool RemoveExistingKey(const uint8_t* key);
  // True when the index refuses a second copy of the key (a unique index or
  // a system index) and the key is there.
  bool IsDuplicateKey(const uint8_t* key);
  [[noreturn]] void RaiseKeyViolation() const;
  bool KeyExists(const uint8_t* key);
  bool KeyExistsForRecord(const uint8_t* key, uint32_t record);

  // --- Page operations along the recorded path ---
  // Inserts after the path position of the current level; splits an
  // overfull page, up to a new root.
  void InsertEntry(TPage& page, const uint8_t* key, uint32_t keyCount, uint32_t reference);
  // Carries a page's new first key into the parent entries above it.
  void PropagateFirstKey(TPage& page, const uint8_t* key);
  // Moves the upper half of the entries into the empty page, which becomes
  // the right sibling.
  void Split(TPage& page, TPage& newPage);
  // Deletes the entry at the path position; frees, merges or rebalances a
  // page that became too empty, down to collapsing the root. With
  // firstKeyPlaced the parents already hold the page's new first key.
  void DeleteEntry(TPage& page, bool firstKeyPlaced = false);
  // Entry moves between siblings; links and modified flags kept.
  void MergeIntoLeft(TPage& page, TPage& left);
  void MergeIntoRight(TPage& page, TPage& right);
  static void BorrowFromLeft(TPage& page, TPage& left);
  static void BorrowFromRight(TPage& page, TPage& right);

  // Frees page n and, on a branch, every page below it.
  void FreeIndexPages(uint32_t pageNumber);

 private:
  // A page for a write: the table is held under its write lock, so a page
  // read cannot report another writer's change; one that does is refused.
  TPage* WritePage(uint32_t pageNumber);
  template <typename ChildOf, typename AtLeaf>
  bool DescendToLeaf(ChildOf childOf, AtLeaf atLeaf);
  // Descends with exact searches; the leaf's answer and its entry's record.
  bool FindLeafKey(const uint8_t* key, uint32_t& record);
  // Whether the key is in the index, found along the path an insert takes.
  bool FindInsertLeafKey(const uint8_t* key);
  void Unlink(TPage& page);
  void MergeInto(TPage& page, TPage& sibling, bool siblingIsLeft);
  void RemoveEmptyPage(TPage& page);
  void Rebalance(TPage& page);
  void CollapseRoot(TPage& root);
  // The entry the last removal from this index took on each level: a
  // guess, tried on the next removal before a binary search, and taken
  // only when the page's keys prove it the entry the search would find.
  // Keys removed in key order (a delete walking an index) take the same
  // entry of the same branches, and of their leaf, again and again.
  bool TryRemovalGuess(const TPage& page, const uint8_t* key, size_t level, int& at, bool& found) const;
  // One descent of RemoveExistingKey, inside a transaction. With
  // followGuesses the branch entries are the guessed ones, unsearched, and
  // a leaf without the key is Missed, nothing changed.
  enum class TRemoval : uint8_t { Removed, Refused, Missed };
  TRemoval RemoveAlongPath(const uint8_t* key, bool followGuesses);
  // RemoveAlongPath for a key that is the first entry of the leaf the last
  // removal from the index went down, that leaf reached from the root by
  // the first entry of each page kept. False, nothing changed, otherwise.
  bool RemoveFirstAlongKeptPages(const uint8_t* key);

  static constexpr size_t kGuessLevels = 6;
  TIndexPosition& position_;
  std::array<std::array<uint16_t, kGuessLevels>, IndexNumber::Text + 1> removalGuesses_{};
  // Per index: the last removal's branch entries were the guessed ones
  // (followed, or searched and found the same), so the next follows them.
  std::array<bool, IndexNumber::Text + 1> pathRepeats_{};
  // The pages the last removal from an index went down, root first, with
  // the index's page serial after it (TIndexFile::PageSerial). While the
  // serial stands still each is still the cache's object for its page
  // number, whatever changed in it since: a descent whose parent entry
  // names a kept page's number takes that page without asking the cache,
  // as a cache hit would give it. Keys removed in key order go down the
  // same pages again and again.
  // Only the levels (removalLevels_) are set when a tree is made: the rest
  // is read only while they are not 0, and the pages only up to them.
  struct TRemovalPages {
    uint64_t serial;
    // The index file's tree shape mark (TIndexFile::TreeShapeMark) when
    // each kept branch page's first entry was last seen to name the next
    // kept page: while it stands still, it still does.
    uint64_t shape;
    uint32_t root;
    std::array<TPage*, kGuessLevels + 1> pages;
  };
  // The kept pages of the current index when they may be used, else null.
  TRemovalPages* KeptRemovalPages();
  // After a removal down path (root first): its pages kept for the next.
  void KeepRemovalPages(const std::array<TPage*, kGuessLevels + 1>& pages, size_t levels);
  std::array<TRemovalPages, IndexNumber::Text + 1> removalPages_;
  // Per index, the levels of its kept removal pages and of its kept append
  // path, 0 where none is kept. Apart from the pages, so that a tree made
  // for each cursor opened clears 66 bytes, not a field of each of 66
  // entries.
  std::array<uint8_t, IndexNumber::Text + 1> removalLevels_{};
  std::array<uint8_t, IndexNumber::Text + 1> appendLevels_{};

  // Keys inserted in ascending order (record numbers, counters, keys of
  // rows added in key order) each go to the end of the rightmost leaf. An
  // insert that went there without a split leaves its path here, with the
  // index's page serial after it (TIndexFile::PageSerial): while the serial
  // stands still, the kept pages are still the cache's objects for their
  // page numbers, and once their contents show them still the right edge
  // from the root down (removals elsewhere in the index may have changed
  // them), the next such key takes the same pages, entries and changes as
  // a descent would, without the descent. Inside a transaction only, where
  // changed pages stay in the cache.
  static constexpr size_t kAppendLevels = 8;
  // As the removal pages: only the levels (appendLevels_) are set when a
  // tree is made.
  struct TAppendPath {
    uint64_t serial;
    // The index file's tree shape mark (TIndexFile::TreeShapeMark) when
    // the pages were last seen to be the right edge: while it stands still,
    // they still are.
    uint64_t shape;
    uint32_t root;
    std::array<TPage*, kAppendLevels> pages;
  };
  // The kept path taken for key, when the key sorts after every key of the
  // index: true once it is in. False, with nothing changed, otherwise.
  bool AppendAlongRightEdge(const uint8_t* key, uint32_t record);
  // After a descent to the end of the rightmost leaf (pages, root first):
  // InsertEntry there, and the path kept when no page was split.
  void InsertAtRightEdge(const std::array<TPage*, kAppendLevels>& pages, size_t levels, TPage& leaf,
                         const uint8_t* key, uint32_t record);
  std::array<TAppendPath, IndexNumber::Text + 1> appendPaths_;
  // Before a change to the shape of an index's tree: kept
  // right-edge paths, this cursor's and other cursors', are looked at again.
  void ShapeChanged();
};

// Fills an empty index from keys given in key order, bottom-up: leaves are
// filled one after the other, and each finished page adds its entry to the
// level above, which fills the same way. Every page but the last of a level
// is full; the last two of an uncompressed level share their entries when
// the last would be less than half full, so the tree keeps every invariant
// of one built key by key. The root is set only by Finish: a load given up
// before (an exception, or Finish never reached) gives back every page it
// took to the index's free chain, leaving the index empty.
//
// The index must be current and empty while the load lasts, and nothing
// else may change it meanwhile.
class TIndexBulkLoad {
 public:
  explicit TIndexBulkLoad(TIndexPosition& position) : position_(position) {}
  ~TIndexBulkLoad();
  TIndexBulkLoad(const TIndexBulkLoad&) = delete;
  TIndexBulkLoad& operator=(const TIndexBulkLoad&) = delete;

  // The next leaf key, not below the one before.
  void Append(const uint8_t* key, uint32_t record) { AppendAt(0, key, 0, record); }
  // Closes every level and makes the top page the root.
  void Finish();

 private:
  struct TLevel {
    TPage* done = nullptr;     // full, its parent entry not yet made
    TPage* current = nullptr;  // being filled
  };
  void AppendAt(size_t level, const uint8_t* key, uint32_t keyCount, uint32_t reference);
  TPage* NewPage(size_t level);
  // Adds the parent entry of a finished page one level up and gives the page back.
  void Close(size_t level, TPage*& page);
  void GiveBack();

  TIndexPosition& position_;
  std::vector<TLevel> levels_;
  std::vector<uint32_t> taken_;
  bool finished_ = false;
};
