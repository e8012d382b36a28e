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

void TByteRangeLocks::Detach() {
  fd_ = -1;
  ranges_.clear();
}

bool TByteRangeLocks::Overlaps(int64_t first, int64_t length) const {
  int64_t last = 0;
  if (length <= 0 || __builtin_add_overflow(first, length - 1, &last)) return false;
  // The held range starting at or after first overlaps when it starts by
  // last; the one before it when it reaches first.
  auto after = ranges_.lower_bound(first);
  if (after != ranges_.end() && after->second.First <= last) return true;
  if (after == ranges_.begin()) return false;
  return std::prev(after)->second.Last >= first;
}

std::vector<TLockRange> TByteRangeLocks::Ranges() const {
  std::vector<TLockRange> list;
  list.reserve(ranges_.size());
  for (const auto& entry : ranges_) list.push_back(entry.second);
  return list;
}

bool TByteRangeLocks::Lock(int64_t first, int64_t length) {
  if (!ValidRange(first, length) || Overlaps(first, length)) return false;
  if (fd_ >= 0 && !LockFileRegion(fd_, first, length)) return false;
  ranges_.emplace(first, TLockRange{first, first + length - 1, length});
  return true;
}

bool TByteRangeLocks::Unlock(int64_t first, int64_t length) {
  auto it = ranges_.find(first);
  if (it == ranges_.end() || it->second.Length != length) return false;
  if (fd_ >= 0 && !UnlockFileRegion(fd_, first, length)) return false;
  ranges_.erase(it);
  return true;
}

std::vector<TLockRange> TByteRangeLocks::UnlockEach(std::vector<TLockRange> regions) {
  std::sort(regions.begin(), regions.end(),
            [](const TLockRange& a, const TLockRange& b) { return a.First < b.First; });
  // Only regions held exactly as given.
  std::vector<TLockRange> left;
  std::vector<std::map<int64_t, TLockRange>::iterator> held;
  held.reserve(regions.size());
  for (const TLockRange& r : regions) {
    auto it = ranges_.find(r.First);
    if (it != ranges_.end() && it->second.Length == r.Length && (held.empty() || held.back() != it))
      held.push_back(it);
    else if (held.empty() || held.back() != it)
      left.push_back(r);
  }
  for (size_t i = 0; i < held.size();) {
    // A run of regions with no other held range among them: the bytes
    // between them are not this descriptor's, so one unlock covers all.
    size_t j = i + 1;
    while (j < held.size() && std::next(held[j - 1]) == held[j]) ++j;
    const int64_t first = held[i]->second.First;
    const int64_t last = held[j - 1]->second.Last;
    // The share-mode byte is held by the same descriptor but not listed.
    const bool coversShareByte = first < kShareModeLockOffset && last > kShareModeLockOffset;
    if (fd_ >= 0 && (coversShareByte || !UnlockFileRegion(fd_, first, last - first + 1))) {
      // Region by region, so that each one left is still held in full.
      for (size_t k = i; k < j; ++k) {
        if (UnlockFileRegion(fd_, held[k]->second.First, held[k]->second.Length))
          ranges_.erase(held[k]);
        else
          left.push_back(held[k]->second);
      }
    } else {
      for (size_t k = i; k < j; ++k) ranges_.erase(held[k]);
    }
    i = j;
  }
  std::sort(left.begin(), left.end(), [](const TLockRange& a, const TLockRange& b) { return a.First < b.First; });
  return left;
}
