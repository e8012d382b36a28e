/*
 * Parses the file once in the constructor into a map from section and key to value, and ReadString
 * answers from that map alone. Stored entries and lookups build their map key with the same
 * helper, so trimming and upper-casing always agree.
 */
#include "app/data/IniFile.h"

#include <fstream>

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// ASCII only: bytes of 0x80 and above are left alone, as the names of the
// settings files are plain ASCII.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string Slot(const std::string& section, const std::string& key) {
  // Lines come from getline and hold no '\n', so the separator keeps "A" + "BC" apart from "AB" +
  // "C".
  return Upper(Trim(section)) + '\n' + Upper(Trim(key));
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::string section;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A header without ']' ends the current section, so the keys below it are skipped.
      inSection = close != std::string::npos;
      if (inSection) section = t.substr(1, close - 1);
      continue;
    }
    size_t eq = t.find('=');
    if (!inSection || eq == std::string::npos) continue;
    std::string value = Trim(t.substr(eq + 1));
    // The length test leaves a lone quote, both front and back at once, as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    Values_.emplace(Slot(section, t.substr(0, eq)), value);
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  auto it = Values_.find(Slot(section, key));
  return it == Values_.end() ? defaultValue : it->second;
}
