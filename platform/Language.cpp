/*
 * Supplies the program's texts by name, from built-in defaults or from a language file that
 * replaces them. RegisterLanguageDefaults fills one process-wide table; ScanForLangFiles loads the
 * .lng files of a folder, and SetLanguageIndex picks one, where 0 means the built-in texts and i
 * means files_[i - 1]. ConstantValue asks the active file first and the defaults second, and
 * LangText passes the result through FormatText when there are arguments. The defaults have a
 * mutex of their own; mu_ guards the files, the active index and the listeners, and is released
 * before listeners are called.
 */
#include "platform/Language.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Language files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxLanguageFileSize = 4u << 20;
// Keeps a translator's "%999999999d" from asking for a giant buffer.
constexpr int kMaxFieldWidth = 1024;

// Folds ASCII letters and leaves other bytes alone, so UTF-8 sequences stay whole and the result
// does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

struct TDefaults {
  std::mutex mu;
  std::map<std::string, std::string, TNameLess> texts;
};

TDefaults& Defaults() {
  // Built on the first call, so the table exists even when a registration runs during the static
  // initialisation of another source file.
  static TDefaults defaults;
  return defaults;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte tells how many continuation bytes follow, and each of those adds six bits. E2
    // 82 AC starts with 2, becomes 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
    else return false;
    // The last continuation byte would stand at i + extra, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A pair is consumed as a whole, so two backslashes followed by n give a backslash and an n,
    // not a line break. A backslash before another character, or at the end, stays as written.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts a UTF-8 text to at most n characters.
std::string FirstChars(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps over one lead byte and then its continuation bytes, so the cut cannot fall inside a
    // character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

size_t CharCount(const std::string& s) {
  // Counts the bytes that begin a character, skipping continuation bytes (10xxxxxx).
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string Printf(const char* format, int precision, long long v) {
  // The caller holds precision to 100, so digits, sign and terminator fit.
  char buf[128];
  std::snprintf(buf, sizeof buf, format, precision, v);
  return buf;
}

std::string PrintFloat(char type, int precision, double v) {
  char buf[512];
  if (precision < 0) precision = (type == 'g') ? 15 : 2;
  // With 100 decimals the largest double needs 309 digits, a point, a sign and the terminator, 412
  // bytes in all, which fits the buffer.
  precision = std::min(precision, 100);
  std::snprintf(buf, sizeof buf, type == 'g' ? "%.*g" : "%.*f", precision, v);
  std::string s = buf;
  if (type != 'n') return s;
  // Thousands separators in the integer part.
  const size_t start = (s[0] == '-') ? 1 : 0;
  size_t end = s.find('.');
  if (end == std::string::npos) end = s.size();
  // Works from the right, so an inserted comma does not shift the positions still to come:
  // 1234567.00 has end 7, gets commas at 4 and then 1, and becomes 1,234,567.00. Counting from
  // start keeps -123.00 from turning into -,123.00.
  for (size_t pos = end; pos > start + 3; pos -= 3) s.insert(pos - 3, ",");
  return s;
}

// One argument formatted for a placeholder of the given type.
std::string FormatArg(const TFormatArg& arg, char type, int precision) {
  // A text argument is shown whatever the placeholder's type, so a translator's %d for a text
  // still prints it; a precision shortens it for %s alone.
  if (arg.kind() == TFormatArg::kText) {
    return (type == 's' && precision >= 0) ? FirstChars(arg.text(), size_t(precision)) : arg.text();
  }
  const bool isFloat = arg.kind() == TFormatArg::kFloat;
  switch (type) {
    case 'd':
    case 'u':
    case 'x': {
      // A floating argument goes into an integer placeholder only when it
      // fits (truncated toward zero); NaN, an infinity or a value past the
      // 64-bit range is shown as the number it is rather than converted.
      if (isFloat) {
        const double f = arg.floating();
        // Written as a negated range so that NaN, which fails every comparison, lands here too.
        // The upper bound is exclusive because 2^63 itself does not fit a long long.
        if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return PrintFloat('g', -1, f);
      }
      const long long v = isFloat ? static_cast<long long>(arg.floating()) : arg.integer();
      // Without a precision a value shows at least one digit: "%.0d" of 0
      // would print nothing, and "Delete 0 transactions?" lose its count.
      const int p = precision < 0 ? 1 : std::clamp(precision, 0, 100);
      if (type == 'd') return Printf("%.*lld", p, v);
      // Delphi style: a negative value prints as its 32-bit two's complement.
      const unsigned long long u = v < 0 && v >= INT32_MIN ? uint32_t(v) : static_cast<unsigned long long>(v);
      char buf[128];
      // With the conversion above, -1 prints as 4294967295 for u and FFFFFFFF for x; a value below
      // INT32_MIN shows all its 64 bits.
      std::snprintf(buf, sizeof buf, type == 'u' ? "%.*llu" : "%.*llX", p, u);
      return buf;
    }
    case 'f':
    case 'g':
    case 'n':
    case 'm':
      // The type m prints like f, with two decimals by default and no currency sign.
      return PrintFloat(type == 'm' ? 'f' : type,
                        precision, isFloat ? arg.floating() : static_cast<double>(arg.integer()));
    default: {  // 's'
      if (isFloat) return PrintFloat('g', -1, arg.floating());
      std::string s = std::to_string(arg.integer());
      // For an integer under %s the precision cuts characters, as it does for text: %.2s of 1234
      // gives 12.
      return precision >= 0 ? s.substr(0, size_t(precision)) : s;
    }
  }
}

// Reads a decimal number at pos; -1 when there is none.
int ReadNumber(const std::string& s, size_t& pos) {
  // pos stays where it was when there is no digit, which lets callers treat the number as
  // optional.
  if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return -1;
  long long n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Capped at 2^20 so that a long run of digits cannot overflow, while the loop still consumes
    // all of them.
    n = std::min<long long>(n * 10 + (s[pos] - '0'), 1 << 20);
    ++pos;
  }
  return static_cast<int>(n);
}

}  // namespace

bool TNameLess::operator()(const std::string& a, const std::string& b) const {
  // Must fold case the same way as EqualNoCase; a map ordered by this takes OK and ok for one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

void RegisterLanguageDefaults(std::initializer_list<TLanguageDefault> table) {
  auto& d = Defaults();
  std::lock_guard lock(d.mu);
  for (const auto& entry : table) {
    // emplace leaves an existing entry alone, so the same text may be registered again harmlessly.
    // On a conflict the first text stays, as do the entries of this table added before the throw.
    const auto [it, added] = d.texts.emplace(entry.name, entry.text);
    if (!added && it->second != entry.text)
      throw ELanguageError("language constant " + std::string(entry.name) + " registered twice with different texts");
  }
}

std::string LanguageDefault(const std::string& name) {
  auto& d = Defaults();
  std::lock_guard lock(d.mu);
  const auto it = d.texts.find(name);
  // An unknown name and one registered with an empty text look the same to the caller.
  return it == d.texts.end() ? std::string() : it->second;
}

bool TLanguageManager::LoadFile(const std::string& path, const std::string& fallbackName, TLangFile& out) {
  std::ifstream in(path, std::ios::binary);
  // False is returned for a file that cannot be opened or read; a malformed line is skipped and
  // the rest still counts.
  if (!in) return false;
  std::string line;
  std::string section;
  bool inSection = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    // The file is opened as binary, so the carriage return of a CR LF line end is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      // A damaged header must not pour its lines into the previous section.
      inSection = trimmed.back() == ']' && trimmed.size() > 2;
      if (inSection) section = Trim(trimmed.substr(1, trimmed.size() - 2));
      continue;
    }
    // Splits the untrimmed line at its first '=', so a value may contain further ones and keeps
    // its leading and trailing blanks. The key is trimmed.
    const auto eq = line.find('=');
    if (!inSection || eq == std::string::npos || !IsValidUtf8(line)) continue;
    const std::string key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string value = Unescape(line.substr(eq + 1));
    if (EqualNoCase(section, "Language")) {
      if (EqualNoCase(key, "Name") && out.name.empty()) out.name = Trim(value);
    } else if (EqualNoCase(section, "Constants")) {
      out.constants.emplace(key, std::move(value));
    } else {
      // Any other section name is taken as a form. Its entries stay in file order, and the first
      // of several equal keys wins.
      auto& entries = out.forms[section];
      const bool known = std::any_of(entries.begin(), entries.end(),
                                     [&](const TFormEntry& e) { return EqualNoCase(e.first, key); });
      if (!known) entries.emplace_back(key, std::move(value));
    }
  }
  // Reaching the end sets eof and fail but not bad, so this catches real read errors; the caller
  // then drops the partly filled out.
  if (in.bad()) return false;
  if (out.name.empty()) out.name = fallbackName;
  return true;
}

void TLanguageManager::ScanForLangFiles(const std::string& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // A missing folder or an error on the way ends the loop without a throw, and the files found so
  // far are still used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code sec;
    if (!EqualNoCase(p.extension().string(), ".lng") || !fs::is_regular_file(p, sec)) continue;
    const auto size = fs::file_size(p, sec);
    if (sec || size > kMaxLanguageFileSize) continue;
    paths.push_back(p);
  }
  // Directory iteration has no specified order, so the list, and with it the language indexes, is
  // ordered by file name.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return TNameLess{}(a.filename().string(), b.filename().string());
  });
  std::vector<TLangFile> files;
  for (const auto& p : paths) {
    TLangFile f;
    // Files are read into a local list without the lock, so other threads go on using the old
    // texts meanwhile.
    if (LoadFile(p.string(), p.stem().string(), f)) files.push_back(std::move(f));
  }
  {
    std::lock_guard lock(mu_);
    files_ = std::move(files);
    // Reset under the same lock as the swap, since the old index could point past the new list. A
    // caller that wants its language back has to select it again after a scan.
    active_ = 0;
  }
  NotifyListeners();
}

std::vector<std::string> TLanguageManager::LanguageNames() const {
  std::lock_guard lock(mu_);
  // The built-in entry comes first so that positions here match LanguageIndex.
  std::vector<std::string> names{kBuiltInName};
  for (const auto& f : files_) names.push_back(f.name);
  return names;
}

int TLanguageManager::LanguageCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(files_.size()) + 1;
}

int TLanguageManager::LanguageIndex() const {
  std::lock_guard lock(mu_);
  return active_;
}

void TLanguageManager::SetLanguageIndex(int index) {
  {
    std::lock_guard lock(mu_);
    // files_.size() itself is valid, as index 0 is the built-in language: two files allow 0 to 2.
    if (index < 0 || index > static_cast<int>(files_.size())) index = 0;
    if (index == active_) return;
    active_ = index;
  }
  NotifyListeners();
}

std::string TLanguageManager::ConstantValue(const std::string& name) const {
  {
    std::lock_guard lock(mu_);
    if (active_ > 0) {
      const auto& constants = files_[active_ - 1].constants;
      const auto it = constants.find(name);
      // An empty translation found in the file is returned as it is; an empty default, by
      // contrast, gives way to the name, so a missing text shows up as its constant.
      if (it != constants.end()) return it->second;
    }
  }
  std::string text = LanguageDefault(name);
  return text.empty() ? name : text;
}

std::vector<TLanguageManager::TFormEntry> TLanguageManager::FormEntries(const std::string& form) const {
  std::lock_guard lock(mu_);
  if (active_ == 0) return {};
  const auto& forms = files_[active_ - 1].forms;
  const auto it = forms.find(form);
  // Returns a copy, which stays valid when a later scan replaces files_.
  return it == forms.end() ? std::vector<TFormEntry>{} : it->second;
}

int TLanguageManager::AddChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void TLanguageManager::RemoveChangeListener(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void TLanguageManager::NotifyListeners() {
  std::vector<int> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : listeners_) ids.push_back(id);
  }
  // Called without the lock, so that a listener may read texts, and looked
  // up again each time, so that one listener may remove another.
  for (int id : ids) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      const auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      // Copied so that a listener may remove itself while it runs. A removal from another thread
      // does not wait for a call already under way.
      fn = it->second;
    }
    fn();
  }
}

TLanguageManager& LangManager() {
  static TLanguageManager manager;
  return manager;
}

std::string FormatText(const std::string& format, const std::vector<TFormatArg>& args) {
  std::string out;
  size_t next = 0;  // the argument a placeholder without index takes
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    out.append(format, i, pct == std::string::npos ? std::string::npos : pct - i);
    if (pct == std::string::npos) break;
    if (pct + 1 < format.size() && format[pct + 1] == '%') {
      out += '%';
      i = pct + 2;
      continue;
    }
    size_t pos = pct + 1;
    size_t argIndex = next;
    const size_t save = pos;
    // Digits are an index when ':' follows; otherwise pos goes back and they are read again as the
    // width. So %1:d takes argument 1, and %5d pads to five characters.
    const int index = ReadNumber(format, pos);
    if (index >= 0 && pos < format.size() && format[pos] == ':') {
      argIndex = size_t(index);
      ++pos;
    } else {
      pos = save;
    }
    const bool left = pos < format.size() && format[pos] == '-';
    if (left) ++pos;
    // Stays -1 when no width is given, which the width > 0 test below treats as no padding.
    const int width = std::min(ReadNumber(format, pos), kMaxFieldWidth);
    int precision = -1;
    if (pos < format.size() && format[pos] == '.') {
      ++pos;
      // A point without digits means precision 0, unlike no point at all, which leaves -1 for the
      // type's default.
      precision = std::min(std::max(ReadNumber(format, pos), 0), kMaxFieldWidth);
    }
    const char type = pos < format.size() ? Lower(format[pos]) : '\0';
    const bool known = type != '\0' && std::string("duxsfgnm").find(type) != std::string::npos;
    if (!known || argIndex >= args.size()) {
      // Left as written; scanning goes on behind the '%'.
      out += '%';
      // The text behind the sign is then copied like any other, so "50% done" comes out unchanged,
      // as does a placeholder with no argument to fill it.
      i = pct + 1;
      continue;
    }
    std::string value = FormatArg(args[argIndex], type, precision);
    // The width counts characters, not bytes, so accented text lines up with plain text.
    const size_t chars = CharCount(value);
    if (width > 0 && chars < size_t(width)) {
      const std::string pad(size_t(width) - chars, ' ');
      value = left ? value + pad : pad + value;
    }
    out += value;
    // An explicit index also moves the sequence: in "%1:s %s" the second placeholder takes
    // argument 2.
    next = argIndex + 1;
    i = pos + 1;
  }
  return out;
}

std::string LangText(const std::string& constant, const std::vector<TFormatArg>& args) {
  const std::string text = LangManager().ConstantValue(constant);
  // Without arguments the text is not scanned at all, so a doubled %% stays doubled.
  return args.empty() ? text : FormatText(text, args);
}

int ShowLangMessage(const std::string& constant, TMsgDlgType type, unsigned buttons,
                    const std::vector<TFormatArg>& args) {
  return ShowMessageBox(TMessageRequest{constant, LangText(constant, args), type, buttons});
}
