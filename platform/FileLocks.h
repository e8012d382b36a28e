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
#include <vector>

// One locked range: First..Last inclusive, Last = First + Length - 1.
struct TLockRange {
  int64_t First;
  int64_t Last;
  int64_t Length;
};

// Not thread-safe by itself: the open file that owns it serialises the calls.
class TByteRangeLocks {
 public:
  TByteRangeLocks() = default;
  TByteRangeLocks(const TByteRangeLocks&) = delete;
  TByteRangeLocks& operator=(const TByteRangeLocks&) = delete;

  // The descriptor whose OFD locks back the table; -1 (the default) keeps the
  // locks in this table only, as for a file held in memory. A descriptor
  // opened read-only takes shared locks, the only kind it may hold.
  void Attach(int fd) { fd_ = fd; }
  // Forgets every range: called when the descriptor is closed, which drops
  // its OFD locks with it.
  void Detach();

  // False, changing nothing, when the range is empty, negative, reaches the
  // share-mode byte, overlaps a locked range, or another descriptor holds a
  // conflicting lock.
  bool Lock(int64_t first, int64_t length);
  // False, changing nothing, unless exactly this range is locked.
  bool Unlock(int64_t first, int64_t length);
  void Clear() { ranges_.clear(); }

  bool Overlaps(int64_t first, int64_t length) const;
  const std::vector<TLockRange>& Ranges() const { return ranges_; }
  size_t Count() const { return ranges_.size(); }

 private:
  std::vector<TLockRange> ranges_;
  int fd_ = -1;
};

// The OFD lock calls alone, for callers that keep their own table. They never
// wait. LockFileRegion takes a shared lock on a read-only descriptor and an
// exclusive one otherwise; false with errno EBUSY when another descriptor
// holds a conflicting lock, EINVAL for an empty or negative range.
bool LockFileRegion(int fd, int64_t first, int64_t length);
bool UnlockFileRegion(int fd, int64_t first, int64_t length);
