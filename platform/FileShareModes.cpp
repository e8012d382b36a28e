#include "platform/FileShareModes.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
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

// Descriptors of closed files kept for their next open. A statement that
// opens a table, reads a row and closes it again would otherwise pay an open
// and a close a file each time; a parked descriptor holds no lock at all, so
// no other opener can tell it from a closed one.
constexpr size_t kMaxParkedFiles = 4;

struct TParkedFile {
  int fd;
  uint64_t device;
  uint64_t inode;
  bool writable;
  TParkedKeep keep;
};

void Release(const TParkedKeep& keep) {
  if (keep.data && keep.release) keep.release(keep.data);
}

// A parked descriptor leaving the list for good.
void CloseParkedFile(const TParkedFile& f) {
  ::close(f.fd);
  Release(f.keep);
}

struct TParkedFiles {
  std::mutex lock;
  std::vector<TParkedFile> files;  // oldest first
  std::atomic<size_t> count{0};    // a look without the mutex when none is parked
  bool on = true;
};

TParkedFiles& Parked();

// A forked child shares each parked descriptor's open file description, and
// with it the locks the parent takes through it: the child closes its copies
// rather than ever lock through them. What was kept with them is the
// parent's (freeing memory here is not safe in a child of a threaded
// program); the child's copies of it are only dropped.
void LockParkedBeforeFork() { Parked().lock.lock(); }
void UnlockParkedInParent() { Parked().lock.unlock(); }
void CloseParkedInChild() {
  TParkedFiles& parked = Parked();
  for (const TParkedFile& f : parked.files) ::close(f.fd);
  parked.files.clear();
  parked.count.store(0, std::memory_order_relaxed);
  parked.lock.unlock();
}

// Never destroyed: files may be closed by destructors of other statics at exit.
TParkedFiles& Parked() {
  static TParkedFiles* parked = [] {
    auto* made = new TParkedFiles;
    ::pthread_atfork(LockParkedBeforeFork, UnlockParkedInParent, CloseParkedInChild);
    return made;
  }();
  return *parked;
}

// The parked descriptor of that file and access, taken out of the list with
// what was kept with it; -1 when none.
int TakeParked(uint64_t device, uint64_t inode, bool writable, TParkedKeep& keep) {
  TParkedFiles& parked = Parked();
  if (parked.count.load(std::memory_order_relaxed) == 0) return -1;
  std::lock_guard<std::mutex> guard(parked.lock);
  for (auto it = parked.files.begin(); it != parked.files.end(); ++it) {
    if (it->device != device || it->inode != inode || it->writable != writable) continue;
    const int fd = it->fd;
    keep = it->keep;
    parked.files.erase(it);
    parked.count.store(parked.files.size(), std::memory_order_relaxed);
    return fd;
  }
  return -1;
}

// Closes the parked descriptors of a file (its name is going away).
void CloseParked(uint64_t device, uint64_t inode) {
  TParkedFiles& parked = Parked();
  if (parked.count.load(std::memory_order_relaxed) == 0) return;
  std::vector<TParkedFile> closing;
  {
    std::lock_guard<std::mutex> guard(parked.lock);
    std::erase_if(parked.files, [&](const TParkedFile& f) {
      if (f.device != device || f.inode != inode) return false;
      closing.push_back(f);
      return true;
    });
    parked.count.store(parked.files.size(), std::memory_order_relaxed);
  }
  for (const TParkedFile& f : closing) CloseParkedFile(f);
}

}  // namespace

void ParkSharedFile(int fd, const TSharedFileIdentity& identity, bool writable, TParkedKeep keep) {
  if (fd < 0) {
    Release(keep);
    return;
  }
  TParkedFiles& parked = Parked();
  // Every lock of the description off, as its close would take them: of the
  // whole file, the only unlock here that spans it.
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  all.l_start = 0;
  all.l_len = 0;
  TParkedFile closing{fd, identity.device, identity.inode, writable, keep};
  if (::fcntl(fd, F_OFD_SETLK, &all) == 0) {
    std::lock_guard<std::mutex> guard(parked.lock);
    if (parked.on) {
      const TParkedFile parking = closing;
      closing.fd = -1;
      if (parked.files.size() >= kMaxParkedFiles) {
        closing = parked.files.front();
        parked.files.erase(parked.files.begin());
      }
      parked.files.push_back(parking);
      parked.count.store(parked.files.size(), std::memory_order_relaxed);
    }
  }
  if (closing.fd >= 0) CloseParkedFile(closing);
}

void SetParkingSharedFiles(bool on) {
  TParkedFiles& parked = Parked();
  std::vector<TParkedFile> closing;
  {
    std::lock_guard<std::mutex> guard(parked.lock);
    parked.on = on;
    if (!on) closing.swap(parked.files);
    parked.count.store(parked.files.size(), std::memory_order_relaxed);
  }
  for (const TParkedFile& f : closing) CloseParkedFile(f);
}

size_t ParkedSharedFileCount() { return Parked().count.load(std::memory_order_relaxed); }

int OpenSharedFileByAttribute(const std::string& name, bool exclusive, bool& readOnlyAttribute,
                              TSharedFileIdentity& identity) {
  // Every table file's open comes here: the path's room is kept for the
  // thread's next one.
  thread_local std::string path;
  struct stat st;
  readOnlyAttribute = false;
  identity = TSharedFileIdentity{};
  if (!StatFileName(name, st, path)) return -1;
  readOnlyAttribute = !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
  identity.device = uint64_t(st.st_dev);
  identity.inode = uint64_t(st.st_ino);
  if (!S_ISDIR(st.st_mode)) {
    // The name still leads to the parked file itself (a file replaced by a
    // restore or an optimise is another inode): its descriptor reads what a
    // new one would.
    TParkedKeep keep;
    const int fd = TakeParked(identity.device, identity.inode, !readOnlyAttribute, keep);
    if (fd >= 0) {
      if (!TakeShareMode(fd, !readOnlyAttribute, exclusive)) {
        const int saved = errno;
        CloseParkedFile(TParkedFile{fd, identity.device, identity.inode, !readOnlyAttribute, keep});
        errno = saved;
        return -1;
      }
      identity.reused = true;
      identity.kept = keep.data;
      return fd;
    }
  }
  return OpenStatedFile(path, st, !readOnlyAttribute, exclusive);
}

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
  // A parked descriptor would keep the deleted file's space.
  if (ok) CloseParked(uint64_t(st.st_dev), uint64_t(st.st_ino));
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
