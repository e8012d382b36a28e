#include "platform/AppPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string AppPath() {
  std::string dir;
  if (const char* home = std::getenv("QUORVIX_HOME"); home && *home) {
    dir = home;
  } else {
    dir = std::filesystem::path(ExecutablePath()).parent_path().string();
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}
