/*
 * Finds the running executable and the folder the program keeps its files in. AppPath gathers the
 * environment and the folder's access rights, ChooseAppPath decides from these alone, and AppPath
 * then creates the folder if the choice fell to the user's data folder.
 */
#include "platform/AppPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string UserDataHome() {
  // A relative XDG_DATA_HOME is ignored. With HOME unset or empty the result is /tmp/.local/share.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share";
}

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ChooseAppPath(const std::string& home, const std::string& exeFolder,
                          bool exeFolderWritable, const std::string& xdgDataHome) {
  if (!home.empty()) return WithSlash(home);
  if (!exeFolder.empty() && exeFolderWritable) return WithSlash(exeFolder);
  return WithSlash(WithSlash(xdgDataHome) + "quorvix-vanto");
}

std::string AppPath() {
  const char* home = std::getenv("QUORVIX_HOME");
  const std::string exeFolder = std::filesystem::path(ExecutablePath()).parent_path().string();
  const bool writable = !exeFolder.empty() && ::access(exeFolder.c_str(), W_OK) == 0;
  std::string dir = ChooseAppPath(home ? home : "", exeFolder, writable, UserDataHome());
  // This condition repeats the choice made in ChooseAppPath; the two must change together.
  if (!(home && *home) && !writable) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows where the files are read
  }
  return dir;
}
