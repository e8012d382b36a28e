#pragma once
// Languages, sort orders and locale collation. Every table carries a language
// id and a sort id; together they decide how its text is ordered and
// compared: index keys, sorting, ranges and filters, LIKE, SQL comparisons and
// text-index words.
//
// Language 0, "ANSI Standard", is plain byte order with one fixed
// Windows-1252 case table; every table of the application uses it. Any other
// language decodes the bytes from that language's Windows code page and
// compares through an ICU collator for the locale (sort id 1 = German phone
// book order). Like the Windows locale functions these stand in for, the
// collation ignores accents, and ignores case only when asked.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Language list ---------------------------------------------------------

struct TLanguageEntry {
  const char* Name;
  uint16_t LanguageId;  // sub-language << 10 | primary language; 0 = ANSI Standard
};

// The fixed list, in order; positions matter (the German languages at 48 to
// 52 have a second sort order).
constexpr int kLanguageCount = 99;
const TLanguageEntry& LanguageAt(int position);

// Name lookups ignore case.
bool IsLanguageName(std::string_view name);
// The id of the first entry with that name; 0 when none.
uint16_t GetLanguageId(std::string_view name);
// The position of the first entry with that id; -1 when none.
int IndexOfLanguageId(uint16_t languageId);

constexpr uint16_t kDefaultSortId = 0;
constexpr uint16_t kPhoneBookSortId = 1;
// The sort-order names of the language at a position, each with its sort id:
// "Default Order" (0) for all, and "German Phone Book Order" (1) for 48..52.
std::vector<std::pair<std::string, uint16_t>> GetSortOrderNames(int position);
bool IsSortOrderName(uint16_t languageId, std::string_view name);
// The sort id of that name for the language; 0 when none matches.
uint16_t GetSortOrderId(uint16_t languageId, std::string_view name);

// ---- Comparison and case ---------------------------------------------------
// Strings are zero-terminated Windows-1252 (or the language's code page)
// bytes. Results are -1, 0 or 1.

// Length 0 compares the whole strings; otherwise at most Length characters of
// each, never past a terminator. Language 0 compares bytes, so a shorter
// string sorts before a longer one that begins with it.
int CompareLocaleText(uint16_t languageId, uint16_t sortId, const char* s1, bool caseInsensitive,
                      int32_t length, const char* s2);
// Case-sensitive order of two single characters.
int CompareLocaleChar(uint16_t languageId, uint16_t sortId, char c1, char c2);

// Case mapping in place; the length never changes (a character whose other
// case the code page lacks stays as it is). Language 0 uses the fixed table.
void UpperCaseLocale(uint16_t languageId, uint16_t sortId, char* text);
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, char* text);
void UpperCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text);
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text);
// The fixed language-0 mappings of one byte.
unsigned char AnsiUpperChar(unsigned char c);
// Equal texts when case is mapped with the fixed Windows-1252 table.
bool SameAnsiText(std::string_view a, std::string_view b);
unsigned char AnsiLowerChar(unsigned char c);

// ---- Character maps --------------------------------------------------------

// The 256 byte values in ascending collation order of one locale: map[0]
// sorts lowest, map[255] highest. Identity for language 0. Characters that
// compare equal keep no defined order among themselves.
using TCharMap = std::array<uint8_t, 256>;

// The process-wide cache; a map is built at most once per locale, even when
// several threads ask at once, and is kept for the life of the process.
class TLanguageCharMapsList {
 public:
  void GetCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);
  static void BuildCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);
  void Clear();
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  // How many locales have a map cached.
  size_t Count();

 private:
  struct TEntry {
    uint16_t LanguageId;
    uint16_t SortId;
    TCharMap Map;
  };
  std::recursive_mutex lock_;
  std::vector<TEntry> entries_;
};

TLanguageCharMapsList& LanguageCharMaps();
// The cached map of a locale (what a cursor takes for its table at open).
void GetLanguageCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);

// ---- Sorted string list in a locale's collation ----------------------------

// Keeps strings (each with an integer object, such as a word's occurrence
// count) and, when sorted, orders and finds them case-insensitively in the
// collation of its language and sort ids.
class TLanguageStringList {
 public:
  enum TDuplicates { dupIgnore, dupAccept, dupError };

  explicit TLanguageStringList(uint16_t languageId = 0, uint16_t sortId = 0)
      : LanguageId(languageId), SortId(sortId) {}

  uint16_t LanguageId;
  uint16_t SortId;
  TDuplicates Duplicates = dupIgnore;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const { return items_.at(index).Text; }
  intptr_t Objects(int index) const { return items_.at(index).Object; }
  void SetObject(int index, intptr_t object) { items_.at(index).Object = object; }

  // Sorted: inserted at its place (an equal entry with dupIgnore gives the
  // existing index; dupError throws std::invalid_argument). Unsorted: appended.
  int Add(const std::string& text, intptr_t object = 0);
  void Delete(int index);
  void Clear() { items_.clear(); }
  int IndexOf(const std::string& text) const;

  // Binary search of whole strings. Index is the position of the equal entry
  // (the first of a run with dupAccept), or where text would be inserted.
  bool Find(const std::string& text, int& index) const;
  // The same search from Index on, comparing the first Length characters.
  bool FindPrefix(const std::string& prefix, int& index, int length) const;
  void Sort();

 private:
  struct TItem {
    std::string Text;
    intptr_t Object;
  };
  bool Search(const std::string& text, int low, int length, int& index) const;

  std::vector<TItem> items_;
  bool sorted_ = false;
};
