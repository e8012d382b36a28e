#pragma once
// Stand-in for the version resources of program files: Linux executables
// carry none, so the program registers its own at start-up and every other
// file has none.
#include <map>
#include <optional>
#include <string>

struct TFileVersionInfo {
  std::string translation;                   // eight hex digits, language then code page
  std::map<std::string, std::string> items;  // "FileVersion", "ProductName", ...
};

void RegisterFileVersionInfo(const std::string& fileName, TFileVersionInfo info);
std::optional<TFileVersionInfo> FindFileVersionInfo(const std::string& fileName);
