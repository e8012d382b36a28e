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
  int64_t last = first + length - 1;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const TLockRange& r) {
    return (r.First <= first && r.Last >= first) || (r.First >= first && r.First <= last);
  });
}

bool TByteRangeLocks::Lock(int64_t first, int64_t length) {
  if (!ValidRange(first, length) || Overlaps(first, length)) return false;
  if (fd_ >= 0 && !LockFileRegion(fd_, first, length)) return false;
  ranges_.push_back({first, first + length - 1, length});
  return true;
}

bool TByteRangeLocks::Unlock(int64_t first, int64_t length) {
  auto it = std::find_if(ranges_.begin(), ranges_.end(), [&](const TLockRange& r) {
    return r.First == first && r.Length == length;
  });
  if (it == ranges_.end()) return false;
  if (fd_ >= 0 && !UnlockFileRegion(fd_, first, length)) return false;
  ranges_.erase(it);
  return true;
}
