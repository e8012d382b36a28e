/*
 * Compares, searches and case-maps single-byte text by a language id and a sort id, and holds the
 * table of known languages. Language 0 works on raw bytes with a fixed case table. Other ids go
 * through LocaleFor, which builds ICU collators and 256-entry tables on first use and caches them
 * for the life of the process. The character maps and the sorted string list are built on the
 * comparison routines, so the ids decide their order. The locale cache and the map cache each have
 * a lock; the string list methods take none.
 */
#include "db/base/Languages.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "db/base/Win1252.h"

namespace {

// The index of an entry is its language position, as LanguageAt takes it and IndexOfLanguageId
// returns it. The German positions below depend on this order, so inserting or moving an entry
// means adjusting them.
constexpr TLanguageEntry kLanguages[kLanguageCount] = {
    {"ANSI Standard", 0x0000},  // 0
    {"Afrikaans", 0x0436},  // 1
    {"Albanian", 0x041C},  // 2
    {"Arabic (Saudi Arabia)", 0x0401},  // 3
    {"Arabic (Iraq)", 0x0801},  // 4
    {"Arabic (Egypt)", 0x0C01},  // 5
    {"Arabic (Libya)", 0x1001},  // 6
    {"Arabic (Algeria)", 0x1401},  // 7
    {"Arabic (Morocco)", 0x1801},  // 8
    {"Arabic (Tunisia)", 0x1C01},  // 9
    {"Arabic (Oman)", 0x2001},  // 10
    {"Arabic (Yemen)", 0x2401},  // 11
    {"Arabic (Syria)", 0x2801},  // 12
    {"Arabic (Jordan)", 0x2C01},  // 13
    {"Arabic (Lebanon)", 0x3001},  // 14
    {"Arabic (Kuwait)", 0x3401},  // 15
    {"Arabic (U.A.E)", 0x3801},  // 16
    {"Arabic (Bahrain)", 0x3C01},  // 17
    {"Arabic (Qatar)", 0x4001},  // 18
    {"Basque", 0x042D},  // 19
    {"Belarusian", 0x0423},  // 20
    {"Bulgarian", 0x0402},  // 21
    {"Catalan", 0x0403},  // 22
    {"Croatian", 0x041A},  // 23
    {"Czech", 0x0405},  // 24
    {"Danish", 0x0406},  // 25
    {"Dutch (Standard)", 0x0413},  // 26
    {"Dutch (Belgian)", 0x0813},  // 27
    {"English (USA)", 0x0409},  // 28
    {"English (UK)", 0x0809},  // 29
    {"English (Australian)", 0x0C09},  // 30
    {"English (Canadian)", 0x1009},  // 31
    {"English (New Zealand)", 0x1409},  // 32
    {"English (Irish)", 0x1809},  // 33
    {"English (South Africa)", 0x1C09},  // 34
    {"English (Jamaica)", 0x2009},  // 35
    {"English (Caribbean)", 0x2409},  // 36
    {"English (Belize)", 0x2809},  // 37
    {"English (Trinidad)", 0x2C09},  // 38
    {"Estonian", 0x0425},  // 39
    {"Faeroese", 0x0438},  // 40
    {"Farsi", 0x0429},  // 41
    {"Finnish", 0x040B},  // 42
    {"French (Standard)", 0x040C},  // 43
    {"French (Belgian)", 0x080C},  // 44
    {"French (Canadian)", 0x0C0C},  // 45
    {"French (Swiss)", 0x100C},  // 46
    {"French (Luxembourg)", 0x140C},  // 47
    {"German (Standard)", 0x0407},  // 48
    {"German (Swiss)", 0x0807},  // 49
    {"German (Austrian)", 0x0C07},  // 50
    {"German (Luxembourg)", 0x1007},  // 51
    {"German (Liechtenstein)", 0x1407},  // 52
    {"Greek", 0x0408},  // 53
    {"Hebrew", 0x040D},  // 54
    {"Hungarian", 0x040E},  // 55
    {"Icelandic", 0x040F},  // 56
    {"Indonesian", 0x0421},  // 57
    {"Italian (Standard)", 0x0410},  // 58
    {"Italian (Swiss)", 0x0810},  // 59
    {"Latvian", 0x0426},  // 60
    {"Lithuanian", 0x0427},  // 61
    {"Norwegian (Bokmal)", 0x0414},  // 62
    {"Norwegian (Nynorsk)", 0x0814},  // 63
    {"Polish", 0x0415},  // 64
    {"Portuguese (Standard)", 0x0816},  // 65
    {"Portuguese (Brazilian)", 0x0416},  // 66
    {"Romanian", 0x0418},  // 67
    {"Russian", 0x0419},  // 68
    {"Serbian (Latin)", 0x081A},  // 69
    {"Serbian (Cyrillic)", 0x0C1A},  // 70
    {"Slovak", 0x041B},  // 71
    {"Slovenian", 0x0424},  // 72
    {"Spanish (Castilian)", 0x040A},  // 73
    {"Spanish (Mexican)", 0x080A},  // 74
    {"Spanish (Modern)", 0x0C0A},  // 75
    {"Spanish (Guatemala)", 0x100A},  // 76
    {"Spanish (Costa Rica)", 0x140A},  // 77
    {"Spanish (Panama)", 0x180A},  // 78
    {"Spanish (Dominican Republic)", 0x1C0A},  // 79
    {"Spanish (Venezuela)", 0x200A},  // 80
    {"Spanish (Colombia)", 0x240A},  // 81
    {"Spanish (Peru)", 0x280A},  // 82
    {"Spanish (Argentina)", 0x2C0A},  // 83
    {"Spanish (Ecuador)", 0x300A},  // 84
    {"Spanish (Chile)", 0x340A},  // 85
    {"Spanish (Uruguay)", 0x380A},  // 86
    {"Spanish (Paraguay)", 0x3C0A},  // 87
    {"Spanish (Bolivia)", 0x400A},  // 88
    {"Spanish (El Salvador)", 0x440A},  // 89
    {"Spanish (Honduras)", 0x480A},  // 90
    {"Spanish (Nicaragua)", 0x4C0A},  // 91
    {"Spanish (Puerto Rico)", 0x500A},  // 92
    {"Swedish (Standard)", 0x041D},  // 93
    {"Swedish (Finland)", 0x081D},  // 94
    {"Thai", 0x041E},  // 95
    {"Turkish", 0x041F},  // 96
    {"Ukranian", 0x0422},  // 97
    {"Vietnamese", 0x042A},  // 98
};

// Positions 48 to 52 are the five German entries, the ones GetSortOrderNames offers a second sort
// order for.
constexpr int kFirstGermanPosition = 48;
constexpr int kLastGermanPosition = 52;

// ---- Language 0: the fixed Windows-1252 case table -------------------------

constexpr unsigned char UpperOf(unsigned c) {
  // The accented letters lie 0x20 apart like the ASCII ones: 0xE9 becomes 0xC9. 0xF7 is the
  // division sign and has no upper case; sharp s (0xDF) lies below the range and stays as it is.
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return static_cast<unsigned char>(c);
  }
}

constexpr unsigned char LowerOf(unsigned c) {
  // The mirror of UpperOf; 0xD7 is the multiplication sign and must not turn into 0xF7.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return static_cast<unsigned char>(c);
  }
}

// ---- Other languages: code page, ICU collators and case tables -------------

// The single-byte Windows code page of a language.
const char* CodePageOf(uint16_t languageId) {
  // A Windows language id holds the primary language in its low 10 bits and the country or script
  // variant above them: 0x0C1A gives primary 0x1A and variant 3, Serbian in Cyrillic, while 0x081A
  // gives variant 2, Serbian in Latin letters.
  const unsigned primary = languageId & 0x3FF;
  const unsigned sub = languageId >> 10;
  switch (primary) {
    case 0x01: case 0x29: return "windows-1256";                      // Arabic, Farsi
    case 0x02: case 0x19: case 0x22: case 0x23: return "windows-1251";  // Cyrillic
    case 0x1A: return sub == 3 ? "windows-1251" : "windows-1250";     // Serbian Cyrillic / Latin
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24:
      return "windows-1250";  // Central European
    case 0x08: return "windows-1253";
    case 0x0D: return "windows-1255";
    case 0x1F: return "windows-1254";
    case 0x1E: return "windows-874";
    case 0x2A: return "windows-1258";
    case 0x25: case 0x26: case 0x27: return "windows-1257";  // Baltic
    default: return "windows-1252";
  }
}

// Everything needed to compare and case-map text for one pair of ids. BuildLocale fills it once;
// afterwards it is only read, which lets threads share it without a lock.
struct TLocale {
  std::unique_ptr<icu::Collator> caseSensitive;
  std::unique_ptr<icu::Collator> caseInsensitive;
  // One UTF-16 unit for each byte value of the language's code page.
  std::array<char16_t, 256> decode{};
  // Case tables from byte to byte, so that mapping never changes the length of a text.
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
};

std::unique_ptr<icu::Collator> MakeCollator(const icu::Locale& locale, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    // ICU calls return at once when status already holds a failure, so it must be cleared before
    // the root collator is tried.
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  // Accents never count; case counts unless asked to ignore it. Punctuation
  // is compared, not skipped.
  collator->setStrength(icu::Collator::PRIMARY);
  // At primary strength "a" and "A" are equal; the extra case level tells them apart again without
  // bringing accents back. A result of 0 therefore does not mean that the bytes are the same, even
  // in the case-sensitive collator.
  collator->setAttribute(UCOL_CASE_LEVEL, caseInsensitive ? UCOL_OFF : UCOL_ON, status);
  collator->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
  return collator;
}

// Needs result.decode filled first, because it maps each byte to Unicode, changes the case there
// and looks for the byte that stands for the result.
void BuildCaseTables(const icu::Locale& locale, TLocale& result) {
  auto encode = [&result](char16_t ch, unsigned char fallback) {
    // Starts at 1 so that no letter can ever map to the terminator.
    for (int b = 1; b < 256; ++b)
      if (result.decode[b] == ch) return static_cast<unsigned char>(b);
    return fallback;
  };
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    icu::UnicodeString up(result.decode[b]), down(result.decode[b]);
    up.toUpper(locale);
    down.toLower(locale);
    // A byte keeps its value when its other case is longer than one unit (sharp s becomes "SS") or
    // is absent from the code page (the micro sign's capital is a Greek letter, which windows-1252
    // lacks). Byte 0 maps to itself.
    result.upper[b] = b && up.length() == 1 ? encode(up.charAt(0), byte) : byte;
    result.lower[b] = b && down.length() == 1 ? encode(down.charAt(0), byte) : byte;
  }
}

std::unique_ptr<TLocale> BuildLocale(uint16_t languageId, uint16_t sortId) {
  auto result = std::make_unique<TLocale>();
  char name[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  // A Windows locale id carries the sort id above the 16-bit language id: sort id 1 with 0x0407
  // gives 0x00010407.
  const uint32_t localeId = uint32_t(sortId) << 16 | languageId;
  uloc_getLocaleForLCID(localeId, name, sizeof name, &status);
  if (U_FAILURE(status)) name[0] = 0;  // unknown ids compare by the root order
  const icu::Locale locale(name);
  result->caseSensitive = MakeCollator(locale, false);
  result->caseInsensitive = MakeCollator(locale, true);

  // An unknown locale id leaves a failure in status, and ucnv_open would then open nothing.
  status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(CodePageOf(languageId), &status);
  for (int b = 0; b < 256; ++b) {
    char16_t unit = 0xFFFD;
    // Without a converter for the code page the bytes are read as Windows-1252.
    if (converter) {
      const char byte = static_cast<char>(b);
      UErrorCode one = U_ZERO_ERROR;
      // Each byte is converted on its own, from a fresh converter state, so an undefined byte
      // cannot affect the next one.
      ucnv_reset(converter);
      if (ucnv_toUChars(converter, reinterpret_cast<UChar*>(&unit), 1, &byte, 1, &one) != 1)
        unit = 0xFFFD;
    } else {
      unit = static_cast<char16_t>(Win1252ToUnicode(static_cast<unsigned char>(b)));
    }
    // A byte the code page leaves undefined keeps its own number.
    result->decode[b] = unit == 0xFFFD || unit == 0x1A ? char16_t(b) : unit;
  }
  if (converter) ucnv_close(converter);
  // Comes last since it reads the decode table filled above.
  BuildCaseTables(locale, *result);
  return result;
}

// Locales are built on first use and kept; entries are never removed, so a
// reference stays valid without holding the lock. ICU collators are safe to
// use from several threads at once for comparing.
const TLocale& LocaleFor(uint16_t languageId, uint16_t sortId) {
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<TLocale>> locales;
  // A table compares in one locale many times running: remember the last
  // one per thread and skip the shared lock.
  thread_local uint32_t lastKey = 0;
  thread_local const TLocale* last = nullptr;
  const uint32_t key = uint32_t(sortId) << 16 | languageId;
  // The null test is needed because lastKey starts as 0, which is no proof that a locale was ever
  // remembered.
  if (last && lastKey == key) return *last;
  std::lock_guard guard(lock);
  // The lock stays held while a locale is built, so two threads asking for the same new pair build
  // it once. If building throws, the slot stays empty and the next call tries again.
  auto& slot = locales[key];
  if (!slot) slot = BuildLocale(languageId, sortId);
  lastKey = key;
  last = slot.get();
  return *slot;
}

// One unit comes out for each byte, so a byte length is also the length of the result.
std::u16string Decode(const TLocale& locale, const char* text, size_t length) {
  std::u16string out(length, u'\0');
  for (size_t i = 0; i < length; ++i) out[i] = locale.decode[static_cast<unsigned char>(text[i])];
  return out;
}

// Zero or a negative length means the whole string; a positive one is a limit, and a shorter
// string still ends at its terminator.
size_t LimitedLength(const char* text, int32_t length) {
  return length > 0 ? strnlen(text, static_cast<size_t>(length)) : strlen(text);
}

int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

// Compares without regard to case by the fixed language 0 table, whatever language is in use.
// Differing sizes can be refused at once because that table maps one byte to one byte.
bool SameAnsiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AnsiUpperChar(static_cast<unsigned char>(a[i])) !=
                            AnsiUpperChar(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// ---- Language list ---------------------------------------------------------

const TLanguageEntry& LanguageAt(int position) {
  // An unknown id gives position -1 from IndexOfLanguageId, which throws here, so check the
  // position before passing it on.
  if (position < 0 || position >= kLanguageCount) throw std::out_of_range("language position");
  return kLanguages[position];
}

bool IsLanguageName(std::string_view name) {
  for (const TLanguageEntry& entry : kLanguages)
    if (SameAnsiText(entry.Name, name)) return true;
  return false;
}

// An unknown name gives 0, which is also the id of "ANSI Standard"; IsLanguageName tells the two
// cases apart.
uint16_t GetLanguageId(std::string_view name) {
  for (const TLanguageEntry& entry : kLanguages)
    if (SameAnsiText(entry.Name, name)) return entry.LanguageId;
  return 0;
}

int IndexOfLanguageId(uint16_t languageId) {
  for (int i = 0; i < kLanguageCount; ++i)
    if (kLanguages[i].LanguageId == languageId) return i;
  return -1;
}

// Accepts any position, including the -1 of an unknown language, and then gives just the default
// order.
std::vector<std::pair<std::string, uint16_t>> GetSortOrderNames(int position) {
  std::vector<std::pair<std::string, uint16_t>> names{{"Default Order", kDefaultSortId}};
  if (position >= kFirstGermanPosition && position <= kLastGermanPosition)
    names.emplace_back("German Phone Book Order", kPhoneBookSortId);
  return names;
}

bool IsSortOrderName(uint16_t languageId, std::string_view name) {
  for (const auto& [sortName, id] : GetSortOrderNames(IndexOfLanguageId(languageId)))
    if (SameAnsiText(sortName, name)) return true;
  return false;
}

// Gives 0 when the language does not offer that order: the phone book name with 0x0409, English
// (USA), is not found.
uint16_t GetSortOrderId(uint16_t languageId, std::string_view name) {
  for (const auto& [sortName, id] : GetSortOrderNames(IndexOfLanguageId(languageId)))
    if (SameAnsiText(sortName, name)) return id;
  return 0;
}

// ---- Comparison and case ---------------------------------------------------

unsigned char AnsiUpperChar(unsigned char c) { return UpperOf(c); }
unsigned char AnsiLowerChar(unsigned char c) { return LowerOf(c); }

// Compares s1 with s2 and gives -1, 0 or 1. Language 0 orders by byte value and stops at the first
// difference or shared terminator; other languages decode both texts and ask the collator. With
// length 3, "abcd" and "abc" are equal; with length 0, "abcd" is greater.
int CompareLocaleText(uint16_t languageId, uint16_t sortId, const char* s1, bool caseInsensitive,
                      int32_t length, const char* s2) {
  if (languageId == 0) {
    // Over Length bytes, or the whole of s1 with its terminator; a string that
    // ends early compares by its terminator byte.
    const size_t count = length > 0 ? static_cast<size_t>(length) : strlen(s1) + 1;
    for (size_t i = 0; i < count; ++i) {
      // Unsigned, so that accented letters from 0x80 up sort after ASCII instead of before it.
      unsigned char a = static_cast<unsigned char>(s1[i]);
      unsigned char b = static_cast<unsigned char>(s2[i]);
      if (caseInsensitive) a = UpperOf(a), b = UpperOf(b);
      // When s2 is the shorter string, its terminator differs from the byte of s1 and the loop
      // ends here, before anything past s2 is read.
      if (a != b) return a < b ? -1 : 1;
      if (a == 0) return 0;
    }
    return 0;
  }
  const TLocale& locale = LocaleFor(languageId, sortId);
  const std::u16string a = Decode(locale, s1, LimitedLength(s1, length));
  const std::u16string b = Decode(locale, s2, LimitedLength(s2, length));
  const icu::Collator& collator = caseInsensitive ? *locale.caseInsensitive : *locale.caseSensitive;
  UErrorCode status = U_ZERO_ERROR;
  const auto* ua = reinterpret_cast<const UChar*>(a.data());
  const auto* ub = reinterpret_cast<const UChar*>(b.data());
  return Sign(collator.compare(ua, int32_t(a.size()), ub, int32_t(b.size()), status));
}

// Case always counts here. Outside language 0, two different bytes can still compare equal, such
// as a letter with and without its accent.
int CompareLocaleChar(uint16_t languageId, uint16_t sortId, char c1, char c2) {
  if (languageId == 0) {
    const auto a = static_cast<unsigned char>(c1), b = static_cast<unsigned char>(c2);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  const TLocale& locale = LocaleFor(languageId, sortId);
  const UChar a = locale.decode[static_cast<unsigned char>(c1)];
  const UChar b = locale.decode[static_cast<unsigned char>(c2)];
  UErrorCode status = U_ZERO_ERROR;
  return Sign(locale.caseSensitive->compare(&a, 1, &b, 1, status));
}

namespace {

// Shared by the four routines below. Works in place up to the first zero byte; since no nonzero
// byte maps to zero, the text keeps its length.
void MapCase(uint16_t languageId, uint16_t sortId, char* text, bool upper) {
  if (languageId == 0) {
    for (; *text; ++text) {
      const auto c = static_cast<unsigned char>(*text);
      *text = static_cast<char>(upper ? UpperOf(c) : LowerOf(c));
    }
    return;
  }
  const TLocale& locale = LocaleFor(languageId, sortId);
  const auto& table = upper ? locale.upper : locale.lower;
  for (; *text; ++text) *text = static_cast<char>(table[static_cast<unsigned char>(*text)]);
}

}  // namespace

void UpperCaseLocale(uint16_t languageId, uint16_t sortId, char* text) {
  MapCase(languageId, sortId, text, true);
}
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, char* text) {
  MapCase(languageId, sortId, text, false);
}
// Relies on the terminator that std::string keeps after its text; a zero byte inside the string
// ends the mapping there.
void UpperCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text) {
  MapCase(languageId, sortId, text.data(), true);
}
void LowerCaseLocale(uint16_t languageId, uint16_t sortId, std::string& text) {
  MapCase(languageId, sortId, text.data(), false);
}

// ---- Character maps --------------------------------------------------------

void TLanguageCharMapsList::BuildCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
  // Starts from byte order and sorts from there, so map[p] ends up as the byte value that stands
  // at place p in the language's order.
  for (int i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(i);
  if (languageId == 0) return;
  // The sort is stable, so bytes that the collation holds equal, such as an accented and a plain
  // letter, stay in byte order and the map comes out the same each time.
  std::stable_sort(map.begin(), map.end(), [&](uint8_t a, uint8_t b) {
    return CompareLocaleChar(languageId, sortId, char(a), char(b)) < 0;
  });
}

void TLanguageCharMapsList::GetCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
  // Held through BuildCharMap too, so a pair of ids is entered once. Building takes the locale
  // lock inside this one; code that runs under the locale lock must therefore not ask for a
  // character map.
  std::lock_guard guard(lock_);
  for (const TEntry& entry : entries_) {
    if (entry.LanguageId == languageId && entry.SortId == sortId) {
      // The caller gets a copy, which a later Clear does not touch.
      map = entry.Map;
      return;
    }
  }
  BuildCharMap(languageId, sortId, map);
  entries_.push_back({languageId, sortId, map});
}

// Drops the maps only; the cached locales stay, and a map asked for again is rebuilt from them.
void TLanguageCharMapsList::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

size_t TLanguageCharMapsList::Count() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

TLanguageCharMapsList& LanguageCharMaps() {
  // Made on the first call; the language makes that first initialisation thread-safe.
  static TLanguageCharMapsList maps;
  return maps;
}

void GetLanguageCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
  LanguageCharMaps().GetCharMap(languageId, sortId, map);
}

// ---- TLanguageStringList ---------------------------------------------------

bool TLanguageStringList::Search(const std::string& text, int low, int length, int& index) const {
  // Binary search without regard to case; the items from low on must already be in the order of
  // the current ids. When nothing matches, index is the place where text would have to be
  // inserted.
  bool found = false;
  int high = Count() - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int c = CompareLocaleText(LanguageId, SortId, items_[mid].Text.c_str(), true, length,
                                    text.c_str());
    if (c < 0) {
      low = mid + 1;
    } else {
      // Going on to the left after a match finds the first of several equal items: searching b in
      // a, b, b, b, c probes 2, 0 and 1 and ends with index 1.
      high = mid - 1;
      if (c == 0) {
        found = true;
        // With duplicates not accepted, one match is enough: low = mid with high already at mid -
        // 1 ends the loop and makes mid the index.
        if (Duplicates != dupAccept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

bool TLanguageStringList::Find(const std::string& text, int& index) const {
  return Search(text, 0, 0, index);
}

bool TLanguageStringList::FindPrefix(const std::string& prefix, int& index, int length) const {
  // index is input and output: the search starts there, a negative value counting as 0, and it
  // returns the place found. A length of 0 compares whole strings rather than a prefix.
  return Search(prefix, std::max(index, 0), length, index);
}

void TLanguageStringList::Sort() {
  // Uses the same case-insensitive comparison as Search, which the binary search depends on. Items
  // differing only in case keep their earlier order.
  std::stable_sort(items_.begin(), items_.end(), [this](const TItem& a, const TItem& b) {
    return CompareLocaleText(LanguageId, SortId, a.Text.c_str(), true, 0, b.Text.c_str()) < 0;
  });
}

void TLanguageStringList::SetSorted(bool sorted) {
  // Sorts only when switched from off to on; setting it again on a sorted list does not sort anew,
  // even if the ids have changed since.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

int TLanguageStringList::Add(const std::string& text, intptr_t object) {
  // An unsorted list appends without looking at Duplicates.
  if (!sorted_) {
    items_.push_back({text, object});
    return Count() - 1;
  }
  int index = 0;
  if (Find(text, index)) {
    // The existing item stays as it is, and the object passed in is not stored.
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw std::invalid_argument("String list does not allow duplicates");
  }
  // index is the first equal item or the insertion place, so the list stays sorted without another
  // sort.
  items_.insert(items_.begin() + index, TItem{text, object});
  return index;
}

void TLanguageStringList::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("string list index");
  items_.erase(items_.begin() + index);
}

// Gives -1 when text is absent. Both branches ignore case; the unsorted one finds the first match
// by trying each item in turn.
int TLanguageStringList::IndexOf(const std::string& text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareLocaleText(LanguageId, SortId, items_[i].Text.c_str(), true, 0, text.c_str()) == 0)
      return i;
  return -1;
}
