/*
 * Walks the current index's tree depth first from its root, hands each leaf entry's key and
 * reference to a callback, and checks page links and key counts on the way. Run resets the shared
 * state, then WalkPage recurses, passing each subtree's key count up to its parent entry. A false
 * result means either a fault, described in fault_, or a callback that ended the walk, marked by
 * stopped_.
 */
#include "db/storage/IndexWalk.h"

#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/Page.h"

namespace {

constexpr int kMaxDepth = 64;

// The page held for the walk, given back when it goes.
class TPageHold {
 public:
  TPageHold(TIndexPosition& position, TPage* page) : position_(position), page_(page) {}
  ~TPageHold() { position_.ReleasePage(page_); }
  TPageHold(const TPageHold&) = delete;
  TPageHold& operator=(const TPageHold&) = delete;
  TPage* operator->() const { return page_; }

 private:
  TIndexPosition& position_;
  TPage* page_;
};

}  // namespace

TPage* TIndexWalk::Fetch(uint32_t n) {
  TPage* page = nullptr;
  // A false from GetPage means asking again, with no limit on the tries.
  while (!position_.GetPage(n, false, page)) {
  }
  return page;
}

bool TIndexWalk::Run(const TEntry& entry) {
  TIndexFile& file = position_.File();
  const int index = position_.CurrentIndex();
  // One flag per page number below the next: with 10 next, a link to 9 passes and one to 10 is
  // refused.
  visited_.assign(file.GetNextPageNumber(index), false);
  fault_.clear();
  stopped_ = false;
  const uint32_t root = file.GetRootPageNumber(index);
  if (root == 0) return true;
  uint64_t keys = 0;
  return WalkPage(root, 0, entry, keys);
}

bool TIndexWalk::WalkPage(uint32_t n, int depth, const TEntry& entry, uint64_t& keys) {
  // Page numbers at or past the next one would be appended, not read.
  if (n == 0 || n >= visited_.size()) {
    fault_ = "a link to page " + std::to_string(n) + ", past the end of the index";
    return false;
  }
  if (visited_[n]) {
    fault_ = "page " + std::to_string(n) + " reached twice";
    return false;
  }
  if (depth > kMaxDepth) {
    fault_ = "a tree deeper than any index grows";
    return false;
  }
  // Marked before going down, so a link back to an ancestor is caught too, not just a page with
  // two parents.
  visited_[n] = true;
  // Held through the recursion, so one page per level stays in use.
  TPageHold page(position_, Fetch(n));
  if (page->Free()) {
    fault_ = "free page " + std::to_string(n) + " in the tree";
    return false;
  }
  keys = 0;
  if (page->IsLeaf()) {
    for (int i = 1; i <= page->EntryCount(); ++i) {
      ++keys;
      if (!entry(page->GetEntryKey(i), page->GetEntryReference(i))) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }
  for (int i = 1; i <= page->EntryCount(); ++i) {
    uint64_t below = 0;
    if (!WalkPage(page->GetEntryReference(i), depth + 1, entry, below)) return false;
    // An entry counting 12 over leaves of 7 and 4 keys fails here, as below is 11.
    if (page->KeepsKeyCounts() && page->GetEntryKeyCount(i) != below) {
      fault_ = "a branch entry on page " + std::to_string(n) + " counting " +
               std::to_string(page->GetEntryKeyCount(i)) + " keys with " + std::to_string(below) + " below it";
      return false;
    }
    keys += below;
  }
  return true;
}
