#pragma once
// Byte-range locks that behave as the table files expect, on Linux.
//
// The storage layer was designed for locks that belong to one open file,
// refuse an overlapping lock even from the same opener, and come off only by
// the exact region that was locked. fcntl locks do none of that: a process
// never conflicts with itself, overlapping locks merge, and an unlock cuts
// any sub-range out. So every shared open file keeps an in-process table
// that decides overlap and exact unlock; behind it, open-file-description
// (OFD) locks on the file's descriptor keep every other descriptor out, in
// this process or another, and survive the closing of unrelated descriptors.
//
// A lock of length 0 would mean "to the end of every file" to fcntl, so it is
// refused, as is any range that reaches the share-mode byte
// (kShareModeLockOffset, platform/FileShareModes.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// One locked range: First..Last inclusive, Last = First + Length - 1.
struct TLockRange {
  int64_t First;
  int64_t Last;
  int64_t Length;
};

// Not thread-safe by itself: the open file that owns it serialises the calls.
// The held ranges never overlap, so ordered by their first byte they form
// an interval map: a lock or an unlock costs a logarithm of what is held,
// however many record locks a transaction gathers. Ranges of one length
// that follow each other without a gap (the record locks of rows appended
// in one transaction) share one entry of the map, a run; each range of a
// run is still locked and unlocked on its own.
class TByteRangeLocks {
 public:
  TByteRangeLocks() = default;
  TByteRangeLocks(const TByteRangeLocks&) = delete;
  TByteRangeLocks& operator=(const TByteRangeLocks&) = delete;

  // The descriptor whose OFD locks back the table; without one (a file in
  // memory) only the table itself is kept.
  // Its access mode is read once here, not on every lock.
  void Attach(int fd);
  // The same for a descriptor whose access mode its opener knows: no call
  // to ask the system for it.
  void Attach(int fd, bool readOnly);
  void Detach();

  // Refused (false) when the range is invalid, overlaps a held one, or the
  // OFD lock is refused.
  bool Lock(int64_t first, int64_t length);
  // Only a region locked exactly so; false otherwise.
  bool Unlock(int64_t first, int64_t length);
  // Unlocks each of the regions (each must be held exactly so), the OFD
  // locks in as few calls as the held ranges between them allow: one for
  // all of them when nothing else held lies among them. The regions it
  // could not unlock (not held so, or refused), ascending.
  std::vector<TLockRange> UnlockEach(std::vector<TLockRange> regions);
  // Locks one span over ranges the caller already holds: each held range
  // that overlaps the span must lie wholly inside it and be one the caller
  // owns (owned(first, length)), or the span is refused and nothing
  // changes. The OFD lock of the span is one call and merges the caller's
  // own locks inside it; afterwards the span is one held range. This is how
  // a holder of many small locks trades them for one, so that neither this
  // table nor the kernel's list of the file's locks grows with their number.
  template <typename Owned>
  bool LockOver(int64_t first, int64_t length, Owned&& owned);
  // Unlocks a span held exactly so except for the regions in keep
  // (ascending, inside the span, not overlapping), which stay held, each as
  // a range of its own. Only the bytes between them are unlocked, so a kept
  // range is never free for a moment. False when the span is not held so
  // or a region is not inside it, or an OFD unlock is refused (the span is
  // then still held whole here).
  bool UnlockKeeping(int64_t first, int64_t length, const std::vector<TLockRange>& keep);
  void Clear() {
    runs_.clear();
    count_ = 0;
  }

  bool Overlaps(int64_t first, int64_t length) const;
  // Ascending by first byte.
  std::vector<TLockRange> Ranges() const;
  size_t Count() const { return count_; }

 private:
  // Count ranges of Length bytes each, the first at the key of the map.
  struct TRun {
    int64_t Length;
    int64_t Count;
  };
  using TRuns = std::map<int64_t, TRun>;
  static int64_t LastOf(TRuns::const_iterator run) {
    return run->first + run->second.Length * run->second.Count - 1;
  }
  // The run holding exactly that range, or end.
  TRuns::iterator FindHeld(int64_t first, int64_t length);
  // after: the first run starting at or after first.
  void Add(TRuns::iterator after, int64_t first, int64_t length);
  void Remove(TRuns::iterator run, int64_t first);

  bool LockSpanOverHeld(int64_t first, int64_t length, TRuns::iterator from, TRuns::iterator to);

  // By first byte.
  TRuns runs_;
  size_t count_ = 0;
  int fd_ = -1;
  bool readOnly_ = false;
};

template <typename Owned>
bool TByteRangeLocks::LockOver(int64_t first, int64_t length, Owned&& owned) {
  int64_t last = 0;
  if (length <= 0 || __builtin_add_overflow(first, length - 1, &last)) return false;
  auto from = runs_.lower_bound(first);
  if (from != runs_.begin() && LastOf(std::prev(from)) >= first) return false;
  auto to = from;
  for (; to != runs_.end() && to->first <= last; ++to) {
    if (LastOf(to) > last) return false;
    for (int64_t i = 0; i < to->second.Count; ++i)
      if (!owned(to->first + i * to->second.Length, to->second.Length)) return false;
  }
  return LockSpanOverHeld(first, length, from, to);
}

// The OFD lock calls themselves (F_RDLCK on a read-only descriptor,
// F_WRLCK otherwise); false with errno set on failure.
bool LockFileRegion(int fd, int64_t first, int64_t length);
bool UnlockFileRegion(int fd, int64_t first, int64_t length);
