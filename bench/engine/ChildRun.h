#pragma once
// Each side of a comparison runs in a child process of its own, so that
// neither inherits the other's memory, caches or peak resident size.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "db/base/EZEFTAREngineError.h"

// Runs `work(result)` in a forked child and hands back the plain-data
// result it filled (`ok` set when it returned, `error` when it threw).
template <class TResult, class TWorkFn>
TResult RunInChildProcess(TWorkFn&& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    TResult r;
    try {
      work(r);
      r.ok = true;
    } catch (const EZEFTAREngineError& e) {
      std::snprintf(r.error, sizeof r.error, "engine error %u: %s", unsigned(e.ErrorCode()), e.what());
    } catch (const std::exception& e) {
      std::snprintf(r.error, sizeof r.error, "%s", e.what());
    }
    const ssize_t written = ::write(fds[1], &r, sizeof r);
    ::_exit(written == ssize_t(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  TResult r;
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof r) {
    r = TResult{};
    std::snprintf(r.error, sizeof r.error, "child ended without a result (status %d)", status);
  }
  return r;
}
