/*
 * Keeps a text snapshot of inode, modification time and size in an extended attribute of the file,
 * and compares it byte for byte with one built from a fresh lstat.
 */
#include "app/data/ArchiveAttribute.h"

#include <sys/xattr.h>

#include <cstdio>

namespace {

constexpr const char* kAttributeName = "user.quorvix.archived";

std::string StateRecord(const struct stat& st) {
  // At most 20 + 1 + 20 + 1 + 9 + 1 + 20 = 72 characters plus the terminator, so nothing is cut
  // off.
  char text[96];
  std::snprintf(text, sizeof text, "%llu:%lld.%09ld:%lld", static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<long long>(st.st_size));
  return text;
}

}  // namespace

bool HasArchiveAttribute(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  char stored[96];
  ssize_t n = ::lgetxattr(path.c_str(), kAttributeName, stored, sizeof stored);
  // A missing, empty or oversized record (ERANGE) counts as set.
  if (n <= 0) return true;
  return std::string(stored, static_cast<size_t>(n)) != StateRecord(st);
}

bool ClearArchiveAttribute(const std::string& path, const struct stat& asStored) {
  std::string record = StateRecord(asStored);
  // Flags 0 create the record or replace an older one.
  return ::lsetxattr(path.c_str(), kAttributeName, record.data(), record.size(), 0) == 0;
}

void SetArchiveAttribute(const std::string& path) { ::lremovexattr(path.c_str(), kAttributeName); }

void SetArchiveAttribute(int fd) { ::fremovexattr(fd, kAttributeName); }
