#pragma once
// A second process for tests: runs a function in a forked child and lets
// parent and child wait for each other's signals over a pair of pipes. The
// child's exit code is the function's result (125 when it throws), so
// children report through codes, never through test assertions. A child
// still running when the object goes is ended by its process id.
//
// Descriptors open at the fork stay shared with the child, and with them
// their open-file-description locks: fork before opening the files whose
// locks the test is about.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

class TForkedChild {
 public:
  explicit TForkedChild(const std::function<int(TForkedChild&)>& body) {
    if (::pipe(toChild_) != 0 || ::pipe(toParent_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      inChild_ = true;
      ::close(toChild_[1]);
      ::close(toParent_[0]);
      int code = 125;
      try {
        code = body(*this);
      } catch (...) {
      }
      ::_exit(code);
    }
    ::close(toChild_[0]);
    ::close(toParent_[1]);
  }
  ~TForkedChild() {
    if (pid_ > 0 && !joined_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(inChild_ ? toChild_[0] : toChild_[1]);
    ::close(inChild_ ? toParent_[1] : toParent_[0]);
  }
  TForkedChild(const TForkedChild&) = delete;
  TForkedChild& operator=(const TForkedChild&) = delete;

  // Wakes the other side once.
  void Signal() {
    char b = 1;
    (void)!::write(inChild_ ? toParent_[1] : toChild_[1], &b, 1);
  }
  // Waits for one signal from the other side; false on time-out or when the
  // other side has gone.
  bool Wait(int timeoutMs = 10000) {
    pollfd p{inChild_ ? toChild_[0] : toParent_[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char b;
    return ::read(p.fd, &b, 1) == 1;
  }
  // Parent only: ends the child at once, by its process id.
  void Kill() {
    if (pid_ > 0 && !joined_) ::kill(pid_, SIGKILL);
  }
  // Parent only: waits for the child to end; its exit code, or -1 when it
  // was killed by a signal.
  int Join() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int toChild_[2]{-1, -1};
  int toParent_[2]{-1, -1};
  pid_t pid_ = -1;
  bool inChild_ = false;
  bool joined_ = false;
};
