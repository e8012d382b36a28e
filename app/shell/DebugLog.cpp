/*
 * Keeps the start-up log. DebugLogReset and DebugLog both go through WriteLog and differ in the
 * open flags and the text; StartupLogReset and StartupLog call them and swallow whatever they
 * throw.
 */
#include "app/shell/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Clock.h"

namespace {

constexpr const char* LogFileName = "Debug.txt";

[[noreturn]] void ThrowIoError(const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + LogFileName);
}

// Opens, writes all of text and closes; a short write or a failed close is
// an I/O failure like a failed open.
void WriteLog(int flags, const std::string& text) {
  int fd = ::open(LogFileName, flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) ThrowIoError("cannot open");
  size_t done = 0;
  // write() may take just part of the text, so the loop goes on from done; an interrupting signal
  // means trying again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved because close() may change errno; a write of 0 bytes sets none, so EIO stands in.
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      errno = saved;
      ThrowIoError("cannot write");
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) ThrowIoError("cannot close");
}

}  // namespace

void DebugLogReset() { WriteLog(O_TRUNC, ""); }

void DebugLog(const std::string& message) {
  WriteLog(O_APPEND, std::to_string(GetTickCount()) + "," + message + "\r\n");
}

void StartupLogReset() noexcept {
  try {
    DebugLogReset();
  } catch (...) {
  }
}

void StartupLog(const std::string& message) noexcept {
  try {
    DebugLog(message);
  } catch (...) {
  }
}
