#pragma once
// A walk over every entry of the current index's tree, for verification:
// from the root down, each branch entry's count of keys below it compared
// with the keys actually found there, and every page number checked before
// it is read, so that a damaged tree (a loop, a link past the file, a count
// that does not add up) is reported instead of followed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TIndexPosition;
class TPage;

class TIndexWalk {
 public:
  // Called for each leaf entry in key order with the key (the index's key
  // length) and its record number; answering false ends the walk.
  using TEntry = std::function<bool(const uint8_t* key, uint32_t recordNumber)>;

  explicit TIndexWalk(TIndexPosition& position) : position_(position) {}

  // Walks the position's current index. False at the first fault of the
  // tree (Fault() says which) or when entry answered false.
  bool Run(const TEntry& entry);
  const std::string& Fault() const { return fault_; }

 private:
  // The keys below page n; false on a fault or a stop.
  bool WalkPage(uint32_t n, int depth, const TEntry& entry, uint64_t& keys);
  TPage* Fetch(uint32_t n);

  TIndexPosition& position_;
  std::vector<bool> visited_;
  std::string fault_;
  bool stopped_ = false;
};
