/*
 * Replaces a file as a whole: the bytes go to a temporary beside it, are synced, and the temporary
 * is renamed over the path, so a failure before the rename leaves the old file as it was.
 * WriteFileAtomically does this in one call and returns false on failure. TAtomicFileWriter takes
 * the bytes piece by piece through a buffer and throws instead; nothing appears under the path
 * until Commit, and a writer destroyed without it drops its temporary.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  const char* p = content.data();
  size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Kept now because close and unlink may change errno.
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    if (error) *error = std::strerror(saved);
  }
  return ok;
}

namespace {

constexpr size_t kWriteBuffer = 1 << 16;

bool WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TAtomicFileWriter::TAtomicFileWriter(std::string path) : Path_(std::move(path)), Tmp_(Path_ + ".XXXXXX") {
  Fd_ = ::mkstemp(Tmp_.data());
  if (Fd_ < 0) {
    const int e = errno;
    // No file was made, so the name is cleared before Fail, whose Discard would otherwise unlink
    // it.
    Tmp_.clear();
    Fail("cannot be created", e);
  }
  Buffer_.reserve(kWriteBuffer);
}

TAtomicFileWriter::~TAtomicFileWriter() { Discard(); }

// Does not return, and callers rely on that. The temporary is dropped here because a constructor
// that throws gets no destructor call.
void TAtomicFileWriter::Fail(const std::string& what, int error) {
  const std::string text = Path_ + " " + what + ": " + std::strerror(error);
  Discard();
  throw std::runtime_error(text);
}

void TAtomicFileWriter::Write(const std::string& bytes) {
  if (Fd_ < 0) throw std::runtime_error(Path_ + " is no longer being written");
  Buffer_ += bytes;
  // Counts bytes still in the buffer too, so ReplaceHead can check against it before flushing.
  Written_ += bytes.size();
  if (Buffer_.size() >= kWriteBuffer) Flush();
}

void TAtomicFileWriter::Flush() {
  if (Buffer_.empty()) return;
  if (!WriteAll(Fd_, Buffer_.data(), Buffer_.size())) Fail("cannot be written", errno);
  Buffer_.clear();
}

void TAtomicFileWriter::ReplaceHead(uint64_t headLength, const std::string& head) {
  if (Fd_ < 0) throw std::runtime_error(Path_ + " is no longer being written");
  if (headLength > Written_) throw std::invalid_argument("head longer than the file");
  // The calls below see only what is in the file, so buffered bytes must go first. pwrite leaves
  // the file position at the end, where the next Flush goes on.
  Flush();
  if (head.size() == headLength) {
    // The same length: written over in place.
    for (size_t done = 0; done < head.size();) {
      const ssize_t n = ::pwrite(Fd_, head.data() + done, head.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot be written", errno);
      done += static_cast<size_t>(n);
    }
    return;
  }
  // Another length: a second temporary with the new head and the old rest.
  std::string next = Path_ + ".XXXXXX";
  const int fd = ::mkstemp(next.data());
  if (fd < 0) Fail("cannot be created", errno);
  bool ok = WriteAll(fd, head.data(), head.size());
  std::string chunk(kWriteBuffer, '\0');
  for (off_t at = static_cast<off_t>(headLength); ok;) {
    const ssize_t n = ::pread(Fd_, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes is the end of the old file and the only good way out of the loop.
      ok = n == 0;
      break;
    }
    ok = WriteAll(fd, chunk.data(), static_cast<size_t>(n));
    at += n;
  }
  const int e = errno;
  if (!ok) {
    ::close(fd);
    ::unlink(next.c_str());
    Fail("cannot be written", e);
  }
  ::close(Fd_);
  ::unlink(Tmp_.c_str());
  Fd_ = fd;
  Tmp_ = next;
  // With 100 bytes written, a head of 10 replaced by one of 14 gives 100 - 10 + 14 = 104.
  Written_ = Written_ - headLength + head.size();
}

void TAtomicFileWriter::Commit() {
  if (Fd_ < 0) throw std::runtime_error(Path_ + " is no longer being written");
  Flush();
  // Synced before the rename, so that the path does not come to name a file whose bytes are not
  // yet on disk.
  if (::fsync(Fd_) != 0) Fail("cannot be written", errno);
  // The temporary is made private by mkstemp; the file gets what a newly
  // created file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(Fd_, 0666 & ~mask);
  if (::close(Fd_) != 0) {
    // Cleared so that the Discard within Fail does not close the descriptor a second time.
    Fd_ = -1;
    Fail("cannot be written", errno);
  }
  Fd_ = -1;
  if (::rename(Tmp_.c_str(), Path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(Tmp_.c_str());
    Tmp_.clear();
    throw std::runtime_error(Path_ + " cannot be written: " + std::strerror(e));
  }
  // With no descriptor and no name left, the destructor has nothing to remove and a later Write
  // throws.
  Tmp_.clear();
}

void TAtomicFileWriter::Discard() {
  if (Fd_ >= 0) ::close(Fd_);
  Fd_ = -1;
  if (!Tmp_.empty()) ::unlink(Tmp_.c_str());
  Tmp_.clear();
  Buffer_.clear();
}
