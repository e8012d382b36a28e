#pragma once
// How text is cut into words for a table's text index, and the index's three
// parameters: stop words (no keys), space characters (end a word) and include
// characters (make up words). Characters in neither set are skipped without
// ending the word, so "don't" gives the word "dont".
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/base/Languages.h"

// A 256-bit set of characters as it is stored: character c is bit c mod 8 of
// byte c div 8.
struct TCharSet {
  std::array<uint8_t, 32> Bytes{};

  bool Contains(unsigned char c) const { return (Bytes[c / 8] >> (c % 8)) & 1u; }
  void Include(unsigned char c) { Bytes[c / 8] = static_cast<uint8_t>(Bytes[c / 8] | (1u << (c % 8))); }
  void Exclude(unsigned char c) { Bytes[c / 8] = static_cast<uint8_t>(Bytes[c / 8] & ~(1u << (c % 8))); }
  bool operator==(const TCharSet&) const = default;
};

// Words keep at most this many characters.
constexpr size_t kMaxTextWordLength = 61;
// A word's occurrence count stops here.
constexpr intptr_t kMaxTextWordCount = 65535;

// '*' '+' ',' '-' '.' '/' ':' ';' '<' '=' '>' '\' and the backquote.
bool IsDefaultSpaceChar(char c);
// Characters 1 to 32 and the default space characters.
TCharSet GetDefaultSpaceChars();
// Characters 33 to 255 that may stand in an identifier: A-Z, a-z, 0-9, '_'
// and 128 to 254.
TCharSet GetDefaultIncludeChars();
// The 22 default stop words (A, AN, AND, ... WILL), in their order, and the
// default sets. The stop-word list keeps its language and sort ids.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars);

// Clears words and fills it with the distinct words of the length bytes of
// text (a zero byte does not end it), each with its occurrence count as the
// entry's object. words is made sorted and finds in its own collation without
// regard to case; a word met again keeps its first spelling. With
// allowWildcard (search texts) '*' belongs to words. Words are not upper-cased.
void ExtractTextWords(const char* text, size_t length, TLanguageStringList& words,
                      bool allowWildcard, const TCharSet& includeChars, const TCharSet& spaceChars);

// Both lists hold equal strings in the same order (case-insensitive locale
// comparison); false when exactly one is missing or the counts differ.
bool SameStringLists(uint16_t languageId, uint16_t sortId, const TLanguageStringList* list1,
                     const TLanguageStringList* list2);

// The members 1 to 255 in ascending order, and back.
std::string CharSetToString(const TCharSet& set);
TCharSet StringToCharSet(const std::string& text);
