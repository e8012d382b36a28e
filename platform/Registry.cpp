/*
 * Keeps a registry-like tree of keys and typed values in a .reg text file. All TRegistry objects
 * and the free functions share one Store; each operation locks its mutex, calls Refresh to pick up
 * outside changes, works on the tree in memory and, after a change, calls Save to rewrite the
 * whole file. Parse and Render are the two halves of the file format. A TRegistry object holds
 * just a root, a path and an open flag, never a pointer into the tree, so a reload between two
 * calls cannot leave it dangling.
 */
#include "platform/Registry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/AtomicFile.h"

namespace {

// Folds ASCII letters only, byte by byte and independent of the locale. Names that differ in the
// case of a non-ASCII letter are therefore different keys.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns null for an unknown root; FullPath turns that into an exception.
const char* RootName(uint32_t root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    default: return nullptr;
  }
}

// Backslash-separated path without empty parts.
std::string NormalisePath(const std::string& p) {
  std::string out, part;
  auto flush = [&] {
    if (!part.empty()) {
      if (!out.empty()) out += '\\';
      out += part;
      part.clear();
    }
  };
  for (char c : p) {
    if (c == '\\') flush();
    else part += c;
  }
  flush();
  return out;
}

// The data is kept as raw bytes whatever the type: a string without its terminating zero, an
// integer as four bytes with the lowest first.
struct Value {
  std::string name;  // "" is the key's default value
  TRegDataType type = TRegDataType::rdUnknown;
  std::vector<uint8_t> data;
};

// The path keeps the spelling used at creation, for display and for the file, while the maps are
// searched by lower-case names.
struct Key {
  std::string path;  // full path with the root name, as created
  std::map<std::string, Value> values;  // by lower-case name
};

// The whole tree, kept in step with the file.
class Store {
 public:
  // Held by the callers, not by the methods below. It is not recursive, so code that holds it must
  // not call a TRegistry method that locks it again.
  std::mutex mu;

  // Brings the tree in step with the file at the current path.
  void Refresh() {
    std::string path = RegistryFilePath();
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    Stamp s{exists, exists ? st.st_mtim.tv_sec : 0, exists ? st.st_mtim.tv_nsec : 0,
            exists ? static_cast<long long>(st.st_size) : 0, exists ? st.st_ino : 0};
    // Time, size and inode together stand for the file's content; when they and the path are
    // unchanged the file is not read again. The path is compared too because RegistryFilePath
    // reads the environment on each call.
    if (path == path_ && s == stamp_) return;
    keys_.clear();
    path_ = path;
    stamp_ = s;
    // A missing file means an empty tree, so deleting the file also drops the keys held in memory.
    if (!exists) return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Parse(ss.str());
  }

  // Writes to the path that the last Refresh recorded, so Refresh has to run first under the same
  // lock.
  void Save() {
    std::string text = Render("");
    std::filesystem::path p(path_);
    std::error_code ec;
    // The error code is ignored here: if the folder could not be made, the write below fails and
    // reports it.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::string err;
    if (!WriteFileAtomically(path_, text, &err))
      throw ERegistryException("Failed to write the settings file " + path_ + ": " + err);
    struct stat st {};
    // Takes the stamp of the file just written, so that the next Refresh does not parse our own
    // output again.
    if (::stat(path_.c_str(), &st) == 0)
      stamp_ = Stamp{true, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long long>(st.st_size), st.st_ino};
  }

  Key* Find(const std::string& full) {
    auto it = keys_.find(Lower(full));
    return it == keys_.end() ? nullptr : &it->second;
  }

  // Creates the key and every missing key above it.
  Key& Create(const std::string& full) {
    std::string prefix;
    Key* last = nullptr;
    std::string rest = full;
    size_t pos = 0;
    while (true) {
      size_t next = full.find('\\', pos);
      std::string part = full.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      prefix = prefix.empty() ? part : prefix + "\\" + part;
      auto& k = keys_[Lower(prefix)];
      // An existing key keeps its first spelling. A new key below it takes the caller's spelling
      // for the whole path, so parent and child may differ in case.
      if (k.path.empty()) k.path = prefix;
      last = &k;
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    return *last;
  }

  // Removes the key and everything below it. The backslash in the comparison keeps siblings apart:
  // erasing "a\b" takes "a\b\c" but not "a\bc". The whole map is scanned because descendants need
  // not be adjacent: "a\b c" sorts between "a\b" and "a\b\d", a blank being lower than a
  // backslash.
  void Erase(const std::string& full) {
    std::string low = Lower(full);
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->first == low || it->first.compare(0, low.size() + 1, low + "\\") == 0)
        it = keys_.erase(it);
      else
        ++it;
    }
  }

  // Returns the names of direct subkeys, without their path, in the order of their lower-case
  // names. A further backslash after the prefix marks a deeper descendant, which is left out.
  std::vector<std::string> Children(const std::string& full) {
    std::vector<std::string> names;
    std::string low = Lower(full) + "\\";
    for (auto& [k, key] : keys_) {
      // Lower keeps the length of a string, so a position in the lower-case path is also right in
      // the path as spelled.
      if (k.compare(0, low.size(), low) == 0 && k.find('\\', low.size()) == std::string::npos)
        names.push_back(key.path.substr(low.size()));
    }
    return names;
  }

  // The .reg text of the keys at or below full ("" for all).
  std::string Render(const std::string& full) {
    // Parse skips this heading because no key section is open yet when it is reached.
    std::string out = "Windows Registry Editor Version 5.00\r\n";
    std::string low = Lower(full);
    for (auto& [k, key] : keys_) {
      if (!low.empty() && k != low && k.compare(0, low.size() + 1, low + "\\") != 0) continue;
      out += "\r\n[" + key.path + "]\r\n";
      for (auto& [vn, v] : key.values) out += RenderValue(v) + "\r\n";
    }
    return out;
  }

  void Parse(const std::string& text);

 private:
  struct Stamp {
    bool exists = false;
    long long sec = 0, nsec = 0, size = 0;
    unsigned long long ino = 0;
    bool operator==(const Stamp&) const = default;
  };

  // A line break inside a value would end its line in the file, and the
  // text after it would be read back as keys and values of its own: every
  // control character is written as an escape, and read back by ReadQuoted.
  static std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '\\' || c == '"') {
        q += '\\';
        q += c;
      } else if (c == '\n') {
        q += "\\n";
      } else if (c == '\r') {
        q += "\\r";
      } else if (c == '\t') {
        // Bytes from 0x80 upwards are not escaped, so UTF-8 text stays readable in the file.
        q += "\\t";
      } else if (u < 0x20 || u == 0x7F) {
        char b[5];
        std::snprintf(b, sizeof b, "\\x%02x", u);
        q += b;
      } else {
        q += c;
      }
    }
    return q + "\"";
  }

  static std::string Hex(const std::vector<uint8_t>& d) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < d.size(); ++i) {
      std::snprintf(b, sizeof b, "%02x", d[i]);
      if (i) out += ',';
      out += b;
    }
    return out;
  }

  static std::string RenderValue(const Value& v) {
    std::string line = v.name.empty() ? "@" : Quote(v.name);
    line += '=';
    switch (v.type) {
      case TRegDataType::rdString:
        line += Quote(std::string(v.data.begin(), v.data.end()));
        break;
      case TRegDataType::rdInteger: {
        uint32_t x = 0;
        // Missing bytes count as zero and bytes after the fourth are ignored: the data 01 02 gives
        // "dword:00000201".
        for (size_t i = 0; i < 4 && i < v.data.size(); ++i) x |= uint32_t(v.data[i]) << (8 * i);
        char b[20];
        std::snprintf(b, sizeof b, "dword:%08x", x);
        line += b;
        break;
      }
      case TRegDataType::rdBinary:
        line += "hex:" + Hex(v.data);
        break;
      default: {
        char b[16];
        // Types without a notation of their own carry their number in the brackets, in
        // hexadecimal, and Parse turns it back into the type.
        std::snprintf(b, sizeof b, "hex(%x):", static_cast<unsigned>(v.type));
        line += b + Hex(v.data);
        break;
      }
    }
    return line;
  }

  std::map<std::string, Key> keys_;  // by lower-case full path
  std::string path_;
  Stamp stamp_;
};

// Created at the first call, which C++ makes thread-safe, and shared by the whole program.
Store& TheStore() {
  static Store s;
  return s;
}

// Reads a quoted .reg string starting at text[i] == '"'; i ends past it.
bool ReadQuoted(const std::string& text, size_t& i, std::string& out) {
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  out.clear();
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const char e = text[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      // Exactly two digits are taken, so "\x1f2" is the byte 1F followed by the character "2".
      // Without two digits the "x" falls through and stands for itself.
      out += '\t';
    } else if (e == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Any other escaped character stands for itself (a backslash, a quote).
      out += e;
    }
    ++i;
  }
  if (i >= text.size()) return false;
  ++i;
  return true;
}

// Collects hexadecimal digits up to each comma and ignores other characters, blanks included: "01,
// ff" gives the bytes 1 and 255. An empty item adds no byte, so empty text gives empty data.
std::vector<uint8_t> ParseHex(const std::string& s) {
  std::vector<uint8_t> out;
  std::string tok;
  auto flush = [&] {
    if (!tok.empty()) out.push_back(static_cast<uint8_t>(std::strtoul(tok.c_str(), nullptr, 16)));
    tok.clear();
  };
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) tok += c;
    else if (c == ',') flush();
  }
  flush();
  return out;
}

// Merges the text into the present tree rather than replacing it; Refresh clears the tree first,
// RegistryImportText does not. Lines that cannot be understood are skipped without an error.
void Store::Parse(const std::string& text) {
  // Join continuation lines (a trailing backslash after hex data).
  std::vector<std::string> lines;
  std::string cur;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!cur.empty()) {
      size_t p = line.find_first_not_of(" \t");
      line = p == std::string::npos ? "" : line.substr(p);
    }
    cur += line;
    if (!cur.empty() && cur.back() == '\\' && cur.find('=') != std::string::npos &&
        cur.find("=\"") == std::string::npos) {
      cur.pop_back();
      continue;
    }
    lines.push_back(cur);
    cur.clear();
  }
  if (!cur.empty()) lines.push_back(cur);

  Key* key = nullptr;
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      // The last bracket ends the path, so a key name may itself contain "]".
      size_t end = l.rfind(']');
      if (end == std::string::npos) { key = nullptr; continue; }
      std::string path = l.substr(1, end - 1);
      if (!path.empty() && path[0] == '-') {
        // A header of the form [-path] deletes the key with its subkeys. Clearing the pointer
        // afterwards makes the value lines that follow be skipped, and avoids using a key that was
        // just erased.
        Erase(NormalisePath(path.substr(1)));
        key = nullptr;
      } else {
        key = &Create(NormalisePath(path));
      }
      continue;
    }
    if (!key) continue;
    size_t i = 0;
    Value v;
    // "@" stands for the key's default value, whose name stays empty.
    if (l[0] == '@') {
      i = 1;
    } else if (!ReadQuoted(l, i, v.name)) {
      continue;
    }
    if (i >= l.size() || l[i] != '=') continue;
    ++i;
    std::string rest = l.substr(i);
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      std::string s;
      if (!ReadQuoted(rest, j, s)) continue;
      v.type = TRegDataType::rdString;
      v.data.assign(s.begin(), s.end());
    } else if (rest.rfind("dword:", 0) == 0) {
      uint32_t x = static_cast<uint32_t>(std::strtoul(rest.c_str() + 6, nullptr, 16));
      v.type = TRegDataType::rdInteger;
      // Lowest byte first, the same layout that WriteInteger stores and ReadInteger expects.
      for (int b = 0; b < 4; ++b) v.data.push_back(static_cast<uint8_t>(x >> (8 * b)));
    } else if (rest.rfind("hex:", 0) == 0) {
      v.type = TRegDataType::rdBinary;
      v.data = ParseHex(rest.substr(4));
    } else if (rest.rfind("hex(", 0) == 0) {
      size_t close = rest.find("):");
      if (close == std::string::npos) continue;
      v.type = static_cast<TRegDataType>(std::strtoul(rest.c_str() + 4, nullptr, 16));
      v.data = ParseHex(rest.substr(close + 2));
    } else if (rest == "-") {
      // A bare "-" after the '=' deletes the value.
      key->values.erase(Lower(v.name));
      continue;
    } else {
      continue;
    }
    // The last of several lines for one name wins, together with its spelling of the name.
    key->values[Lower(v.name)] = std::move(v);
  }
}

std::string FullPath(uint32_t root, const std::string& path) {
  const char* r = RootName(root);
  if (!r) throw ERegistryException("Unknown root key");
  return path.empty() ? std::string(r) : std::string(r) + "\\" + path;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

// The first variable that is set and not empty decides: QUORVIX_REGISTRY names the file itself,
// while XDG_CONFIG_HOME and HOME only give the folder above it. With none of them the file lies
// below the current directory.
std::string RegistryFilePath() {
  if (const char* e = std::getenv("QUORVIX_REGISTRY"); e && *e) return e;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = ".";
  return base + "/quorvix/registry.reg";
}

bool RegistryExportText(uint32_t root, const std::string& path, std::string& text) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  std::string full = FullPath(root, NormalisePath(path));
  // A root key is in the tree only once something was created below it, so exporting an untouched
  // root returns false.
  if (!s.Find(full)) return false;
  text = s.Render(full);
  return true;
}

bool RegistryExportFile(uint32_t root, const std::string& path, const std::string& fileName) {
  std::string text;
  if (!RegistryExportText(root, path, text)) return false;
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the test lets a write error that shows up only now, such as a full disk, count
  // as failure.
  return static_cast<bool>(out.flush());
}

void RegistryImportText(const std::string& text) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  // Parsing after Refresh adds the text to the file's current content; keys and values the text
  // does not mention survive.
  s.Parse(text);
  s.Save();
}

void TRegistry::SetRootKey(uint32_t root) {
  // Setting the same root again leaves the open key open; a different root closes it, as its path
  // belonged to the old root.
  if (root == root_) return;
  CloseKey();
  root_ = root;
}

// A leading backslash makes the key absolute below the root; otherwise it is relative to the open
// key. With "Software\App" open, "Cfg" gives "Software\App\Cfg", "\Cfg" gives "Cfg", and an empty
// name gives the open key itself.
std::string TRegistry::Resolve(const std::string& key) const {
  if (!key.empty() && key[0] == '\\') return NormalisePath(key);
  if (open_ && !path_.empty()) return NormalisePath(path_ + "\\" + key);
  return NormalisePath(key);
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  std::string path = Resolve(key);
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  std::string full = FullPath(root_, path);
  // An empty path is the root itself, which can be opened even if the tree has no entry for it.
  // When the key is missing and may not be created, the previously open key stays open.
  if (!path.empty() && !s.Find(full)) {
    if (!canCreate) return false;
    s.Create(full);
    s.Save();
  }
  open_ = true;
  path_ = path;
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) { return OpenKey(key, false); }

void TRegistry::CloseKey() {
  open_ = false;
  path_.clear();
}

bool TRegistry::KeyExists(const std::string& key) const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  std::string path = Resolve(key);
  return path.empty() || s.Find(FullPath(root_, path)) != nullptr;
}

bool TRegistry::DeleteKey(const std::string& key) {
  std::string path = Resolve(key);
  // The root cannot be deleted. An empty name with a key open does delete that open key; the
  // object stays open on its path, and a later write creates the key anew.
  if (path.empty()) return false;
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  std::string full = FullPath(root_, path);
  if (!s.Find(full)) return false;
  s.Erase(full);
  s.Save();
  return true;
}

std::vector<std::string> TRegistry::GetKeyNames() const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  if (!open_) return {};
  return s.Children(FullPath(root_, path_));
}

std::vector<std::string> TRegistry::GetValueNames() const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  std::vector<std::string> names;
  if (!open_) return names;
  if (Key* k = s.Find(FullPath(root_, path_)))
    for (auto& [low, v] : k->values) names.push_back(v.name);
  return names;
}

bool TRegistry::ValueExists(const std::string& name) const {
  // An existing value without data has size 0, so only the negative result means that it is
  // missing.
  return GetDataSize(name) >= 0;
}

bool TRegistry::DeleteValue(const std::string& name) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  if (!open_) return false;
  Key* k = s.Find(FullPath(root_, path_));
  // The file is rewritten only if a value was really removed.
  if (!k || k->values.erase(Lower(name)) == 0) return false;
  s.Save();
  return true;
}

TRegDataType TRegistry::GetDataType(const std::string& name) const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  if (!open_) return TRegDataType::rdUnknown;
  Key* k = s.Find(FullPath(root_, path_));
  if (!k) return TRegDataType::rdUnknown;
  auto it = k->values.find(Lower(name));
  return it == k->values.end() ? TRegDataType::rdUnknown : it->second.type;
}

int TRegistry::GetDataSize(const std::string& name) const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  if (!open_) return -1;
  Key* k = s.Find(FullPath(root_, path_));
  if (!k) return -1;
  auto it = k->values.find(Lower(name));
  if (it == k->values.end()) return -1;
  // A stored string counts its terminating zero, as the platform reports it.
  int extra = it->second.type == TRegDataType::rdString ? 1 : 0;
  return static_cast<int>(it->second.data.size()) + extra;
}

// The common path of the typed readers. A missing value, a closed key and a wrong type all raise
// the same exception. The bytes are returned as a copy because the tree may be reloaded once the
// lock is released.
std::vector<uint8_t> TRegistry::ReadTyped(const std::string& name, TRegDataType want) const {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  const Value* v = nullptr;
  if (open_) {
    if (Key* k = s.Find(FullPath(root_, path_))) {
      auto it = k->values.find(Lower(name));
      if (it != k->values.end()) v = &it->second;
    }
  }
  // An expandable string may be read as a string, and comes back as stored, with its variables not
  // expanded. Other types have to match exactly.
  bool stringish = want == TRegDataType::rdString &&
                   v && (v->type == TRegDataType::rdString || v->type == TRegDataType::rdExpandString);
  if (!v || (v->type != want && !stringish))
    throw ERegistryException("Invalid data type for '" + name + "'");
  return v->data;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
  auto d = ReadTyped(name, TRegDataType::rdInteger);
  if (d.size() != 4) throw ERegistryException("Invalid data type for '" + name + "'");
  // The top byte is widened to unsigned before the shift, so it cannot run into the sign bit of an
  // int. The bytes FE FF FF FF give 0xFFFFFFFE, which is returned as -2.
  uint32_t x = d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24);
  return static_cast<int32_t>(x);
}

bool TRegistry::ReadBool(const std::string& name) const { return ReadInteger(name) != 0; }

std::string TRegistry::ReadString(const std::string& name) const {
  // A missing value reads as an empty string, unlike in the other readers, which throw; a value of
  // another type still throws here.
  if (GetDataSize(name) < 0) return "";
  auto d = ReadTyped(name, TRegDataType::rdString);
  return std::string(d.begin(), d.end());
}

static double ReadEight(const TRegistry& r, const std::string& name, std::vector<uint8_t> d) {
  if (d.size() != 8) throw ERegistryException("Invalid data type for '" + name + "'");
  double x;
  // Copying the bytes avoids reading a double through a pointer that may not be aligned for it.
  std::memcpy(&x, d.data(), 8);
  return x;
}

double TRegistry::ReadFloat(const std::string& name) const {
  return ReadEight(*this, name, ReadTyped(name, TRegDataType::rdBinary));
}

double TRegistry::ReadDate(const std::string& name) const { return ReadFloat(name); }

// Returns the scaled integer as WriteCurrency received it. Currency, float and date values are all
// eight bytes of binary data with nothing to tell them apart, so the caller has to read with the
// method that matches the write.
int64_t TRegistry::ReadCurrency(const std::string& name) const {
  auto d = ReadTyped(name, TRegDataType::rdBinary);
  if (d.size() != 8) throw ERegistryException("Invalid data type for '" + name + "'");
  int64_t x;
  std::memcpy(&x, d.data(), 8);
  return x;
}

std::vector<uint8_t> TRegistry::ReadBinaryData(const std::string& name) const {
  return ReadTyped(name, TRegDataType::rdBinary);
}

void TRegistry::WriteTyped(const std::string& name, TRegDataType type, std::vector<uint8_t> data) {
  if (!open_) throw ERegistryException("Failed to set data for '" + name + "': no key is open");
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.Refresh();
  // Creates the key again if it was deleted since it was opened, so a write to an open key does
  // not depend on the key still being there.
  Key& k = s.Create(FullPath(root_, path_));
  Value& v = k.values[Lower(name)];
  // Overwriting keeps the spelling of the name from the first write; only a new value takes the
  // caller's.
  if (v.name.empty()) v.name = name;
  v.type = type;
  v.data = std::move(data);
  s.Save();
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  uint32_t x = static_cast<uint32_t>(value);
  WriteTyped(name, TRegDataType::rdInteger,
             {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}

void TRegistry::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  WriteTyped(name, TRegDataType::rdString, std::vector<uint8_t>(value.begin(), value.end()));
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  WriteTyped(name, TRegDataType::rdExpandString, std::vector<uint8_t>(value.begin(), value.end()));
}

void TRegistry::WriteFloat(const std::string& name, double value) {
  // The bytes go in as they lie in memory, so the file holds them in this machine's byte order.
  WriteTyped(name, TRegDataType::rdBinary, Bytes(&value, 8));
}

void TRegistry::WriteDate(const std::string& name, double value) { WriteFloat(name, value); }

void TRegistry::WriteCurrency(const std::string& name, int64_t scaled) {
  WriteTyped(name, TRegDataType::rdBinary, Bytes(&scaled, 8));
}

void TRegistry::WriteBinaryData(const std::string& name, const std::vector<uint8_t>& data) {
  WriteTyped(name, TRegDataType::rdBinary, data);
}
