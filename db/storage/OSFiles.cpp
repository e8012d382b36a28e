/*
 * Opens, transfers, locks, parks and closes files through POSIX calls and the platform's
 * shared-file functions. Failed and Succeeded capture a call's error at once, and MapOSError later
 * turns the last captured error into an engine code. Handles opened as temporary are entered in
 * one process-wide table, guarded by its own mutex, which closing and parking consult so that the
 * file is removed with its handle. Reads and writes repeat interrupted and partial calls, and a
 * short count means something different for each.
 */
#include "db/storage/OSFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "db/base/EngineUtils.h"
#include "platform/FileLocks.h"
#include "platform/FileNames.h"
#include "platform/FileShareModes.h"

namespace {

// Handles opened as temporary files, with the path to remove when each is
// closed.
struct TDeleteOnClose {
  std::mutex lock;
  std::map<TOSHandle, std::string> paths;
};

// Never destroyed: files still open at exit (a session's kept result
// tables, say) are closed by the global file list's destructor, which may
// run after this table's would have.
TDeleteOnClose& DeleteOnClose() {
  static TDeleteOnClose* table = new TDeleteOnClose;
  return *table;
}

// Has to follow the failed call directly, before another call can change errno.
TOSHandle Failed() {
  CaptureOSError();
  return kNoOSHandle;
}

bool Succeeded(bool ok) {
  if (!ok) CaptureOSError();
  return ok;
}

}  // namespace

namespace {

TOSHandle AdoptOpenedFile(const std::string& name, TOSHandle fd, bool temporary);

}  // namespace

TOSHandle OpenOSFile(const std::string& name, uint8_t mode, bool temporary) {
  // Write-only access is widened to reading and writing: a shared open must
  // be able to hold its read lock on the share byte.
  bool readWrite = (mode & 3) != 0;
  // The high half of the mode byte holds the sharing: 0x12 gives 1, an exclusive open, and 0x42
  // gives 4, a shared one. Both have low bits 2, so both read and write.
  unsigned sharing = (mode & 0xF0) >> 4;
  bool exclusive = sharing <= 1;
  return AdoptOpenedFile(name, OpenSharedFile(name, readWrite, exclusive), temporary);
}

// The access bits of mode are not looked at here, only its sharing bits. readOnlyAttribute and
// identity are passed on to the open by attribute.
TOSHandle OpenOSFileByAttribute(const std::string& name, uint8_t mode, bool temporary, bool& readOnlyAttribute,
                                TSharedFileIdentity& identity) {
  unsigned sharing = (mode & 0xF0) >> 4;
  bool exclusive = sharing <= 1;
  return AdoptOpenedFile(name, OpenSharedFileByAttribute(name, exclusive, readOnlyAttribute, identity), temporary);
}

namespace {

TOSHandle AdoptOpenedFile(const std::string& name, TOSHandle fd, bool temporary) {
  if (fd < 0) return Failed();
  if (temporary) {
    TDeleteOnClose& table = DeleteOnClose();
    std::lock_guard<std::mutex> guard(table.lock);
    // The path is resolved now because CloseOSFile hands it to unlink as it stands. Assignment
    // replaces an entry left under the same descriptor number.
    table.paths[fd] = ResolveFileName(name);
  }
  return fd;
}

}  // namespace

TOSHandle CreateOSFile(const std::string& name, bool temporary) {
  // A temporary file's name was made up by us: whatever already stands under
  // it (a leftover, or a link planted in a shared folder) is not ours to
  // empty or follow.
  TOSHandle fd = temporary ? CreateNewSharedFile(name) : CreateSharedFile(name);
  if (fd < 0) return Failed();
  return fd;
}

// Offset 0 with length 0 covers the whole file. This is only a hint to the kernel, so its result
// is ignored.
void AdviseSequentialOSFile(TOSHandle handle) { ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool CloseOSFile(TOSHandle handle) {
  std::string removeAfter;
  {
    // The entry is taken out before the close. Once closed, the descriptor number can be given to
    // another thread's open, and erasing by number then could remove that file's entry. The block
    // also ends the lock before the system calls.
    TDeleteOnClose& table = DeleteOnClose();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.paths.find(handle);
    if (it != table.paths.end()) {
      removeAfter = it->second;
      table.paths.erase(it);
    }
  }
  bool ok = Succeeded(::close(handle) == 0);
  // Removal comes after the close and does not affect the result, which tells only whether the
  // close succeeded.
  if (!removeAfter.empty()) ::unlink(removeAfter.c_str());
  return ok;
}

void ParkOSFile(TOSHandle handle, const TSharedFileIdentity& identity, bool writable, TParkedKeep keep) {
  bool temporary = false;
  {
    // The lock is held for the look-up alone: CloseOSFile takes the same mutex, which is not
    // recursive, so calling it from inside this block would deadlock.
    TDeleteOnClose& table = DeleteOnClose();
    std::lock_guard<std::mutex> guard(table.lock);
    temporary = table.paths.count(handle) != 0;
  }
  // A temporary file goes when its handle closes.
  if (temporary) {
    CloseOSFile(handle);
    // Nothing is parked for a temporary file, so its kept data is released here. Otherwise keep
    // goes along with the descriptor to ParkSharedFile.
    if (keep.data && keep.release) keep.release(keep.data);
  } else {
    ParkSharedFile(handle, identity, writable, keep);
  }
}

bool DeleteOSFile(const std::string& name) { return Succeeded(DeleteSharedFile(name)); }

bool RenameOSFile(const std::string& name, const std::string& newName) {
  return Succeeded(RenameSharedFile(name, newName));
}

bool LockOSFileRegion(TOSHandle handle, int64_t first, int64_t length) {
  return Succeeded(LockFileRegion(handle, first, length));
}

bool UnlockOSFileRegion(TOSHandle handle, int64_t first, int64_t length) {
  return Succeeded(UnlockFileRegion(handle, first, length));
}

int64_t SeekOSFile(TOSHandle handle, uint16_t origin, int64_t offset) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    SetLastOSError(EINVAL);
    return -1;
  }
  off_t pos = ::lseek(handle, offset, whence);
  if (pos < 0) CaptureOSError();
  return pos;
}

// Reads on until count bytes are in or the file ends, so a short result means the end of the file:
// with 1000 bytes left, asking for 4096 gives 1000. An error part way fails the whole read,
// although the file position has already moved past the bytes read before it.
int32_t ReadOSFile(TOSHandle handle, void* buffer, int32_t count) {
  if (count < 0) {
    SetLastOSError(EINVAL);
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(handle, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed();
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t WriteOSFile(TOSHandle handle, const void* buffer, int32_t count) {
  if (count < 0) {
    SetLastOSError(EINVAL);
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(handle, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CaptureOSError();
      // Unlike a read, a write that fails part way returns the bytes already written, with the
      // error captured. Callers must compare the result with count, not just test for -1.
      return done > 0 ? done : -1;
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

// pread takes its own offset and leaves the handle's file position alone, so this does not disturb
// a sequence of SeekOSFile and ReadOSFile. Short results and errors mean the same as in
// ReadOSFile.
int32_t ReadOSFileAt(TOSHandle handle, int64_t offset, void* buffer, int32_t count) {
  if (count < 0 || offset < 0) {
    SetLastOSError(EINVAL);
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(handle, p + done, static_cast<size_t>(count - done), off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed();
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t WriteOSFileAt(TOSHandle handle, int64_t offset, const void* buffer, int32_t count) {
  if (count < 0 || offset < 0) {
    SetLastOSError(EINVAL);
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(handle, p + done, static_cast<size_t>(count - done), off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CaptureOSError();
      // As in WriteOSFile, a count below the one asked for signals an error after some bytes went
      // out.
      return done > 0 ? done : -1;
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

// Cuts at the handle's current position, so the caller seeks first. A position past the end
// lengthens the file with zeros instead.
bool TruncateOSFile(TOSHandle handle) {
  off_t pos = ::lseek(handle, 0, SEEK_CUR);
  return Succeeded(pos >= 0 && ::ftruncate(handle, pos) == 0);
}

bool TruncateOSFileAt(TOSHandle handle, int64_t offset) {
  return Succeeded(offset >= 0 && ::ftruncate(handle, off_t(offset)) == 0);
}

bool FlushOSFile(TOSHandle handle) { return Succeeded(::fsync(handle) == 0); }

int64_t GetOSFileSize(TOSHandle handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return Failed();
  return st.st_size;
}

int32_t GetFileAttributesOf(const std::string& name) {
  struct stat st;
  std::string path;
  if (!StatFileName(name, st, path)) return Failed();
  if (S_ISDIR(st.st_mode)) return faDirectory;
  // Only the owner's write bit decides, not whether this process may in fact write to the file.
  return (st.st_mode & S_IWUSR) ? faNormal : faReadOnly;
}

int32_t GetFileDosDateTime(const std::string& name) {
  struct stat st;
  if (::stat(ResolveFileName(name).c_str(), &st) != 0) return Failed();
  if (S_ISDIR(st.st_mode)) return -1;
  struct tm t {};
  if (!::localtime_r(&st.st_mtime, &t)) return -1;
  int year = t.tm_year + 1900;
  // The year has seven bits counted from 1980, so 1980 + 127 = 2107 is the last that fits.
  if (year < 1980 || year > 2107) return -1;
  uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(t.tm_mon + 1) << 5 | uint32_t(t.tm_mday);
  // Seconds are stored in units of two: 14:30:45 becomes 14 << 11 | 30 << 5 | 22 and reads back as
  // 14:30:44. From the year 2044 on the date's top bit is set, so a valid result can be negative.
  uint32_t time = uint32_t(t.tm_hour) << 11 | uint32_t(t.tm_min) << 5 | uint32_t(t.tm_sec / 2);
  return static_cast<int32_t>(date << 16 | time);
}

bool FileExistsOnDisk(const std::string& name) {
  struct stat st;
  std::string path;
  return StatFileName(name, st, path) && !S_ISDIR(st.st_mode);
}

std::string GetCurrentDirectoryName() {
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) {
    CaptureOSError();
    return {};
  }
  return buffer;
}

std::string GetTempDirectoryName() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps dir non-empty for the back() below.
  std::string dir = env && *env ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string GetComputerNameText() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // gethostname may leave a cut name unterminated. The last byte of the zeroed buffer is withheld
  // from it, so the text still ends.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    CaptureOSError();
    return {};
  }
  return std::string(buffer).substr(0, 15);
}

std::string GetPathDelimiter() { return std::string(1, kPathDelimiter); }
std::string GetAltPathDelimiter() { return std::string(1, kAltPathDelimiter); }
std::string GetDriveDelimiter() { return std::string(1, kDriveDelimiter); }
std::string GetExtensionDelimiter() { return "."; }

// Reads the last captured error, so it must be called before another failing operation replaces
// it. Several causes share a code: a read-only file system, a busy file and a missing permission
// all give ZEFTAR_OSEACCES.
EngineErrorCode MapOSError() {
  switch (GetLastOSError()) {
    case ENOENT:
    case ENOTDIR:
      return ZEFTAR_OSENOENT;
    case EMFILE:
    case ENFILE:
      return ZEFTAR_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
      return ZEFTAR_OSEACCES;
    case EBADF:
      return ZEFTAR_OSEBADF;
    case ENOMEM:
      return ZEFTAR_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return ZEFTAR_OSENODEV;
    case EXDEV:
      return ZEFTAR_OSENOTSAM;
    default:
      return ZEFTAR_OSUNKNOWN;
  }
}
