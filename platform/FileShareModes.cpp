#include "platform/FileShareModes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/FileNames.h"

namespace {

// Keeps errno across the close of a descriptor on a failure path.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

bool SetShareLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareModeLockOffset;
  fl.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) errno = EBUSY;
    return false;
  }
  return true;
}

// Whether a lock of the given type on the share byte would conflict with a
// lock some other descriptor holds. Asking needs no write access.
bool WouldConflict(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareModeLockOffset;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool TakeShareMode(int fd, bool writable, bool exclusive) {
  if (exclusive && writable) return SetShareLock(fd, F_WRLCK);
  if (exclusive && WouldConflict(fd, F_WRLCK)) {
    errno = EBUSY;
    return false;
  }
  return SetShareLock(fd, F_RDLCK);
}

// Opens the file and takes its share byte exclusively, so that nobody else
// holds it while the caller deletes, renames or empties it. A file that can
// only be read is asked instead. The descriptor is returned for the caller
// to close after its operation; -1 with errno on failure.
int ClaimFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (!TakeShareMode(fd, writable, true)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

// The last component of a name written with either separator.
std::string BaseName(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// What the system refuses to delete or replace: a directory, or a file with
// the read-only attribute.
bool Unchangeable(const struct stat& st) {
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0);
}

bool StatPath(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool CopyContents(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

// A rename to another file system: copy to a new file, then remove the source.
bool MoveAcrossFileSystems(const std::string& from, const std::string& to, int sourceFd) {
  struct stat st;
  if (::fstat(sourceFd, &st) != 0) return false;
  int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (target < 0) return false;
  bool ok = ::lseek(sourceFd, 0, SEEK_SET) == 0 && CopyContents(sourceFd, target) &&
            ::fsync(target) == 0;
  int saved = errno;
  if (::close(target) != 0 && ok) ok = false, saved = errno;
  if (ok && ::unlink(from.c_str()) != 0) ok = false, saved = errno;
  if (!ok) ::unlink(to.c_str());
  errno = saved;
  return ok;
}

}  // namespace

bool HasReadOnlyAttribute(const std::string& name) {
  struct stat st;
  return ::stat(ResolveFileName(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         (st.st_mode & S_IWUSR) == 0;
}

namespace {

int OpenStatedFile(const std::string& path, const struct stat& st, bool readWrite, bool exclusive) {
  if (S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  int fd = ::open(path.c_str(), (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (!TakeShareMode(fd, readWrite, exclusive)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenSharedFileByAttribute(const std::string& name, bool exclusive, bool& readOnlyAttribute) {
  std::string path;
  struct stat st;
  readOnlyAttribute = false;
  if (!StatFileName(name, st, path)) return -1;
  readOnlyAttribute = !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
  return OpenStatedFile(path, st, !readOnlyAttribute, exclusive);
}

int OpenSharedFile(const std::string& name, bool readWrite, bool exclusive) {
  std::string path;
  struct stat st;
  if (!StatFileName(name, st, path)) return -1;
  return OpenStatedFile(path, st, readWrite, exclusive);
}

int CreateSharedFile(const std::string& name) {
  std::string path = ResolveFileName(name);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && Unchangeable(st)) {
    errno = EACCES;
    return -1;
  }
  // Open without emptying first: the file must be ours before anything in it
  // is lost.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  if (!TakeShareMode(fd, true, true) ||
      (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int CreateNewSharedFile(const std::string& name) {
  std::string path = ResolveFileName(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  if (!TakeShareMode(fd, true, true)) {
    CloseKeepingErrno(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

bool DeleteSharedFile(const std::string& name) {
  std::string path = ResolveFileName(name);
  struct stat st;
  if (!StatPath(path, st)) return false;
  if (Unchangeable(st)) {
    errno = EACCES;
    return false;
  }
  if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
  int fd = ClaimFile(path);
  if (fd < 0) return false;
  bool ok = ::unlink(path.c_str()) == 0;
  CloseKeepingErrno(fd);
  return ok;
}

bool RenameSharedFile(const std::string& from, const std::string& to) {
  std::string source = ResolveFileName(from);
  std::string target = ResolveFileName(to);
  struct stat st, targetSt;
  if (!StatPath(source, st)) return false;
  // A name that differs from the source only in case is the source itself.
  if (StatPath(target, targetSt)) {
    if (targetSt.st_dev != st.st_dev || targetSt.st_ino != st.st_ino) {
      errno = EEXIST;
      return false;
    }
    target = target.substr(0, target.rfind('/') + 1) + BaseName(to);
  }
  int fd = -1;
  if (S_ISREG(st.st_mode) && (fd = ClaimFile(source)) < 0) return false;
  bool ok = true;
  if (target == source) {
    // Nothing to move.
  } else if (StatPath(target, targetSt)) {
    ok = ::rename(source.c_str(), target.c_str()) == 0;  // a change of case only
  } else if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    ok = false;
    if (errno == EINVAL)  // a file system that cannot refuse to replace; checked above
      ok = ::rename(source.c_str(), target.c_str()) == 0;
    else if (errno == EXDEV && fd >= 0)
      ok = MoveAcrossFileSystems(source, target, fd);
  }
  if (fd >= 0) CloseKeepingErrno(fd);
  return ok;
}

bool IsFileInUse(const std::string& name) {
  int fd = ::open(ResolveFileName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool inUse = WouldConflict(fd, F_WRLCK);
  ::close(fd);
  return inUse;
}
