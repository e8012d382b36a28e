/*
 * Keeps a process-wide table of version records by file path, guarded by one mutex. Paths are
 * canonicalised on both store and lookup, so different spellings of one path meet in the same
 * entry.
 */
#include "platform/VersionInfo.h"

#include <filesystem>
#include <mutex>

namespace {
std::mutex g_mu;
std::map<std::string, TFileVersionInfo> g_infos;

std::string Canonical(const std::string& f) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(f, ec);
  return ec ? f : p.string();
}
}  // namespace

void RegisterFileVersionInfo(const std::string& fileName, TFileVersionInfo info) {
  std::lock_guard lock(g_mu);
  g_infos[Canonical(fileName)] = std::move(info);
}

std::optional<TFileVersionInfo> FindFileVersionInfo(const std::string& fileName) {
  std::error_code ec;
  // A registered file that no longer exists on disk yields nothing.
  if (!std::filesystem::exists(fileName, ec)) return std::nullopt;
  std::lock_guard lock(g_mu);
  auto it = g_infos.find(Canonical(fileName));
  if (it == g_infos.end()) return std::nullopt;
  return it->second;
}
