#pragma once
// Counts the file system calls of this process, ours and SQLite's alike:
// the executable that includes this header (in exactly one source file)
// defines the C library's file calls itself, counts each one and passes
// it straight to the kernel. The SQLite library binds to these
// definitions too, since an executable's own symbols come first.
//
// Figures that rest on a cheap system call are not an engine's speed: a
// benchmark prints these counts per row beside its times, so that a machine
// whose calls cost more shows why.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

struct TSystemCalls {
  int64_t Locks = 0;  // fcntl
  int64_t Io = 0;     // read, write, pread, pwrite, lseek, fsync, fdatasync, ftruncate
};

namespace system_call_count {
inline std::atomic<int64_t> locks{0};
inline std::atomic<int64_t> io{0};
}  // namespace system_call_count

inline TSystemCalls SystemCallsNow() {
  return {system_call_count::locks.load(std::memory_order_relaxed),
          system_call_count::io.load(std::memory_order_relaxed)};
}
inline TSystemCalls operator-(const TSystemCalls& a, const TSystemCalls& b) {
  return {a.Locks - b.Locks, a.Io - b.Io};
}
inline TSystemCalls operator+(const TSystemCalls& a, const TSystemCalls& b) {
  return {a.Locks + b.Locks, a.Io + b.Io};
}

namespace system_call_count {
inline long Io(long result) {
  io.fetch_add(1, std::memory_order_relaxed);
  return result;
}
}  // namespace system_call_count

extern "C" {

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  system_call_count::locks.fetch_add(1, std::memory_order_relaxed);
  return int(syscall(SYS_fcntl, fd, cmd, arg));
}
int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  system_call_count::locks.fetch_add(1, std::memory_order_relaxed);
  return int(syscall(SYS_fcntl, fd, cmd, arg));
}
ssize_t read(int fd, void* buffer, size_t count) {
  return system_call_count::Io(syscall(SYS_read, fd, buffer, count));
}
ssize_t write(int fd, const void* buffer, size_t count) {
  return system_call_count::Io(syscall(SYS_write, fd, buffer, count));
}
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return system_call_count::Io(syscall(SYS_pread64, fd, buffer, count, offset));
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return system_call_count::Io(syscall(SYS_pread64, fd, buffer, count, offset));
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return system_call_count::Io(syscall(SYS_pwrite64, fd, buffer, count, offset));
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  return system_call_count::Io(syscall(SYS_pwrite64, fd, buffer, count, offset));
}
off_t lseek(int fd, off_t offset, int whence) { return system_call_count::Io(syscall(SYS_lseek, fd, offset, whence)); }
off_t lseek64(int fd, off_t offset, int whence) {
  return system_call_count::Io(syscall(SYS_lseek, fd, offset, whence));
}
int fsync(int fd) { return int(system_call_count::Io(syscall(SYS_fsync, fd))); }
int fdatasync(int fd) { return int(system_call_count::Io(syscall(SYS_fdatasync, fd))); }
int ftruncate(int fd, off_t length) { return int(system_call_count::Io(syscall(SYS_ftruncate, fd, length))); }
int ftruncate64(int fd, off_t length) { return int(system_call_count::Io(syscall(SYS_ftruncate, fd, length))); }

}  // extern "C"
