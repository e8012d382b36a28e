#pragma once
// Read-only access to the small INI files beside the program ("Defaults.ini"):
// "[Section]" lines and "Key=Value" lines. Section and key names match
// without regard to case, spaces around names and values are dropped, and a
// value wrapped in one pair of double quotes loses them. Lines starting with
// ';' are comments. Values are Windows-1252 bytes as they stand in the file.
#include <map>
#include <string>

class TIniFile {
 public:
  // A missing or unreadable file reads as an empty one.
  explicit TIniFile(const std::string& fileName);

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;

 private:
  // Upper-cased "section" + '\n' + "key"; the first occurrence wins.
  std::map<std::string, std::string> Values_;
};
