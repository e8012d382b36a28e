#include "platform/FileNames.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

char FoldFileNameChar(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c == '\\') return '/';
  return c;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& entry) {
  if (dir.empty()) return entry;
  if (dir.back() == '/') return dir + entry;
  return dir + "/" + entry;
}

// The directory's entry that names the same file as wanted, ignoring case.
std::optional<std::string> FindEntry(const std::string& dir, const std::string& wanted) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (!EqualFileNames(entry, wanted)) continue;
    if (!best || entry < *best) best = std::string(entry);
  }
  ::closedir(d);
  return best;
}

}  // namespace

bool EqualFileNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are compared on every table's open against each open file and
  // folder; most of their characters are the same as written, and only
  // those that differ are folded. From the end: the files of one folder
  // share their whole path and differ in the last few characters.
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i] && FoldFileNameChar(a[i]) != FoldFileNameChar(b[i])) return false;
  return true;
}

std::string ResolveFileName(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || Exists(path) || errno != ENOENT) return path;

  std::string result = path.front() == '/' ? "/" : "";
  size_t pos = result.size();
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == "." || component == "..") {
      if (!component.empty()) result = Join(result, component);
      continue;
    }
    std::string exact = Join(result, component);
    if (Exists(exact)) {
      result = exact;
      continue;
    }
    std::optional<std::string> entry = FindEntry(result, component);
    if (!entry) {
      // Nothing further down can exist: keep the rest as written.
      result = exact;
      if (pos < path.size()) result = Join(result, path.substr(pos));
      return result;
    }
    result = Join(result, *entry);
  }
  if (path.back() == '/' && result.back() != '/') result += '/';
  return result;
}

bool StatFileName(const std::string& name, struct stat& st, std::string& path) {
  path = name;
  // Each table file's open comes here with a name that has no backslash.
  if (path.find('\\') != std::string::npos) std::replace(path.begin(), path.end(), '\\', '/');
  // Any failure but a missing name is the one the resolved path gives:
  // ResolveFileName keeps such a name as written.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return true;
  if (!path.empty() && errno != ENOENT) return false;
  path = ResolveFileName(name);
  return ::stat(path.c_str(), &st) == 0;
}
