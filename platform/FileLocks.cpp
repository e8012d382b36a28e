#include "platform/FileLocks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileShareModes.h"

namespace {

// The range must be one fcntl can hold without meaning "to the end", and it
// must stay clear of the share-mode byte, which the same descriptor holds:
// locking or unlocking over it would merge with or cut the share lock.
bool ValidRange(int64_t first, int64_t length) {
  if (first < 0 || length <= 0) return false;
  int64_t last = 0;
  if (__builtin_add_overflow(first, length - 1, &last)) return false;
  return last < kShareModeLockOffset || first > kShareModeLockOffset;
}

bool SetOFDLock(int fd, short type, int64_t first, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = first;
  fl.l_len = length;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) errno = EBUSY;
    return false;
  }
  return true;
}

bool IsReadOnlyDescriptor(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

}  // namespace

bool LockFileRegion(int fd, int64_t first, int64_t length) {
  if (!ValidRange(first, length)) {
    errno = EINVAL;
    return false;
  }
  return SetOFDLock(fd, IsReadOnlyDescriptor(fd) ? F_RDLCK : F_WRLCK, first, length);
}

bool UnlockFileRegion(int fd, int64_t first, int64_t length) {
  if (!ValidRange(first, length)) {
    errno = EINVAL;
    return false;
  }
  return SetOFDLock(fd, F_UNLCK, first, length);
}

void TByteRangeLocks::Attach(int fd) {
  fd_ = fd;
  readOnly_ = fd >= 0 && IsReadOnlyDescriptor(fd);
}

void TByteRangeLocks::Attach(int fd, bool readOnly) {
  fd_ = fd;
  readOnly_ = fd >= 0 && readOnly;
}

void TByteRangeLocks::Detach() {
  fd_ = -1;
  readOnly_ = false;
  Clear();
}

bool TByteRangeLocks::Overlaps(int64_t first, int64_t length) const {
  int64_t last = 0;
  if (length <= 0 || __builtin_add_overflow(first, length - 1, &last)) return false;
  // The held run starting at or after first overlaps when it starts by
  // last; the one before it when it reaches first.
  auto after = runs_.lower_bound(first);
  if (after != runs_.end() && after->first <= last) return true;
  if (after == runs_.begin()) return false;
  return LastOf(std::prev(after)) >= first;
}

std::vector<TLockRange> TByteRangeLocks::Ranges() const {
  std::vector<TLockRange> list;
  list.reserve(count_);
  for (const auto& [first, run] : runs_)
    for (int64_t i = 0; i < run.Count; ++i) {
      const int64_t at = first + i * run.Length;
      list.push_back({at, at + run.Length - 1, run.Length});
    }
  return list;
}

TByteRangeLocks::TRuns::iterator TByteRangeLocks::FindHeld(int64_t first, int64_t length) {
  auto run = runs_.upper_bound(first);
  if (run == runs_.begin()) return runs_.end();
  --run;
  if (first > LastOf(run) || run->second.Length != length || (first - run->first) % length != 0) return runs_.end();
  return run;
}

// The range joins the run that ends just before it and the one that starts
// just after it, when they have its length.
void TByteRangeLocks::Add(TRuns::iterator after, int64_t first, int64_t length) {
  ++count_;
  const bool joinsAfter = after != runs_.end() && after->first == first + length && after->second.Length == length;
  if (after != runs_.begin()) {
    auto before = std::prev(after);
    if (before->second.Length == length && LastOf(before) + 1 == first) {
      ++before->second.Count;
      if (joinsAfter) {
        before->second.Count += after->second.Count;
        runs_.erase(after);
      }
      return;
    }
  }
  if (joinsAfter) {
    auto node = runs_.extract(after);
    node.key() = first;
    ++node.mapped().Count;
    runs_.insert(std::move(node));
    return;
  }
  runs_.emplace_hint(after, first, TRun{length, 1});
}

void TByteRangeLocks::Remove(TRuns::iterator run, int64_t first) {
  --count_;
  const int64_t length = run->second.Length;
  const int64_t k = (first - run->first) / length;
  const int64_t count = run->second.Count;
  if (count == 1) {
    runs_.erase(run);
  } else if (k == 0) {
    auto node = runs_.extract(run);
    node.key() = first + length;
    --node.mapped().Count;
    runs_.insert(std::move(node));
  } else {
    run->second.Count = k;
    if (k + 1 < count) runs_.emplace(first + length, TRun{length, count - k - 1});
  }
}

bool TByteRangeLocks::Lock(int64_t first, int64_t length) {
  if (!ValidRange(first, length)) return false;
  // One search of the held runs serves the overlap test and the insert: a
  // transaction holds a lock for every record it changed.
  const int64_t last = first + length - 1;
  auto after = runs_.lower_bound(first);
  if (after != runs_.end() && after->first <= last) return false;
  if (after != runs_.begin() && LastOf(std::prev(after)) >= first) return false;
  if (fd_ >= 0 && !SetOFDLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, first, length)) return false;
  Add(after, first, length);
  return true;
}

bool TByteRangeLocks::Unlock(int64_t first, int64_t length) {
  auto run = FindHeld(first, length);
  if (run == runs_.end()) return false;
  if (fd_ >= 0 && !UnlockFileRegion(fd_, first, length)) return false;
  Remove(run, first);
  return true;
}

std::vector<TLockRange> TByteRangeLocks::UnlockEach(std::vector<TLockRange> regions) {
  std::sort(regions.begin(), regions.end(),
            [](const TLockRange& a, const TLockRange& b) { return a.First < b.First; });
  // Only regions held exactly as given; a region given twice counts once.
  std::vector<TLockRange> left, held;
  held.reserve(regions.size());
  for (const TLockRange& r : regions) {
    if (!held.empty() && held.back().First == r.First) continue;
    if (FindHeld(r.First, r.Length) != runs_.end())
      held.push_back({r.First, r.First + r.Length - 1, r.Length});
    else
      left.push_back(r);
  }
  // Runs of regions with no other held range among them, found before
  // anything is released: the bytes between them are not this
  // descriptor's, so one unlock covers all.
  std::vector<size_t> ends;
  for (size_t i = 1; i <= held.size(); ++i) {
    if (i == held.size()) {
      ends.push_back(i);
      break;
    }
    const int64_t gap = held[i].First - held[i - 1].Last - 1;
    if (gap > 0 && Overlaps(held[i - 1].Last + 1, gap)) ends.push_back(i);
  }
  size_t i = 0;
  for (size_t j : ends) {
    const int64_t first = held[i].First;
    const int64_t last = held[j - 1].Last;
    // The share-mode byte is held by the same descriptor but not listed.
    const bool coversShareByte = first < kShareModeLockOffset && last > kShareModeLockOffset;
    const bool together = fd_ < 0 || (!coversShareByte && UnlockFileRegion(fd_, first, last - first + 1));
    for (size_t k = i; k < j; ++k) {
      // Region by region when they could not go together, so that each one
      // left is still held in full.
      if (together || UnlockFileRegion(fd_, held[k].First, held[k].Length))
        Remove(FindHeld(held[k].First, held[k].Length), held[k].First);
      else
        left.push_back(held[k]);
    }
    i = j;
  }
  std::sort(left.begin(), left.end(), [](const TLockRange& a, const TLockRange& b) { return a.First < b.First; });
  return left;
}

bool TByteRangeLocks::LockSpanOverHeld(int64_t first, int64_t length, TRuns::iterator from, TRuns::iterator to) {
  if (!ValidRange(first, length)) return false;
  if (fd_ >= 0 && !SetOFDLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, first, length)) return false;
  for (auto run = from; run != to; ++run) count_ -= size_t(run->second.Count);
  runs_.erase(from, to);
  auto after = runs_.lower_bound(first);
  // A span never joins its neighbours: it is unlocked by its own extent.
  runs_.emplace_hint(after, first, TRun{length, 1});
  ++count_;
  return true;
}

bool TByteRangeLocks::UnlockKeeping(int64_t first, int64_t length, const std::vector<TLockRange>& keep) {
  auto span = runs_.find(first);
  if (span == runs_.end() || span->second.Length != length || span->second.Count != 1) return false;
  const int64_t last = first + length - 1;
  int64_t next = first;
  for (const TLockRange& k : keep)
    if (k.Length <= 0 || k.First < next || k.First + k.Length - 1 > last) return false;
    else next = k.First + k.Length;
  if (fd_ >= 0) {
    // The gaps go from the highest down; when one is refused, what was
    // already unlocked lies above it and is taken again, so the span stays
    // held whole as the table says.
    int64_t end = last;
    for (size_t i = keep.size() + 1; i-- > 0;) {
      const int64_t from = i == 0 ? first : keep[i - 1].First + keep[i - 1].Length;
      if (end >= from && !UnlockFileRegion(fd_, from, end - from + 1)) {
        if (end < last) SetOFDLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, end + 1, last - end);
        return false;
      }
      if (i > 0) end = keep[i - 1].First - 1;
    }
  }
  runs_.erase(span);
  --count_;
  for (const TLockRange& k : keep) Add(runs_.lower_bound(k.First), k.First, k.Length);
  return true;
}
