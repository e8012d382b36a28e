/*
 * Cuts text into distinct, counted words for a text index and supplies the default stop words and
 * character sets. ExtractTextWords scans the bytes once, gathering a word in a buffer that EndWord
 * files into the sorted list at each space character and once more after the last byte. The word
 * count travels as the list entry's object.
 */
#include "db/base/TextWords.h"

#include <cstring>

#include "db/base/EngineUtils.h"

namespace {

constexpr const char* kDefaultStopWords[] = {
    "A",   "AN",   "AND", "BE",   "FOR",  "HOW",  "IN",   "IS",    "IT",  "OF",   "ON",
    "OR",  "THAT", "THE", "THIS", "TO",   "WAS",  "WHAT", "WHEN", "WHICH", "WHY", "WILL",
};

// An empty buffer is ignored, so a run of separators such as ", " adds no word. The buffer is
// emptied after filing, ready for the next word.
void EndWord(std::string& word, TLanguageStringList& words) {
  if (word.empty()) return;
  int index = 0;
  if (words.Find(word, index)) {
    // Only the count of a word already listed changes, and at 65535 it stays there instead of
    // growing.
    if (words.Objects(index) < kMaxTextWordCount) words.SetObject(index, words.Objects(index) + 1);
  } else {
    words.Add(word, 1);
  }
  word.clear();
}

}  // namespace

// strchr also finds the string's closing zero, so without the first test character 0 would count
// as a space character.
bool IsDefaultSpaceChar(char c) { return c != 0 && std::strchr("*+,-./:;<=>\\`", c) != nullptr; }

TCharSet GetDefaultSpaceChars() {
  TCharSet set;
  for (int c = 1; c < 256; ++c)
    if (c <= 32 || IsDefaultSpaceChar(static_cast<char>(c))) set.Include(static_cast<unsigned char>(c));
  return set;
}

TCharSet GetDefaultIncludeChars() {
  TCharSet set;
  for (int c = 33; c < 256; ++c)
    if (IsIdentChar(static_cast<char>(c))) set.Include(static_cast<unsigned char>(c));
  return set;
}

void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars) {
  stopWords.Clear();
  for (const char* word : kDefaultStopWords) stopWords.Add(word);
  spaceChars = GetDefaultSpaceChars();
  includeChars = GetDefaultIncludeChars();
}

void ExtractTextWords(const char* text, size_t length, TLanguageStringList& words,
                      bool allowWildcard, const TCharSet& includeChars, const TCharSet& spaceChars) {
  words.Clear();
  words.Duplicates = TLanguageStringList::dupIgnore;
  words.SetSorted(true);
  std::string word;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool wildcard = allowWildcard && c == '*';
    // The space set is tested first, so a character in both sets ends the word. '*' is a default
    // space character and must bypass this test to stay in a search word.
    if (spaceChars.Contains(c) && !wildcard) {
      EndWord(word, words);
    } else if (includeChars.Contains(c) || wildcard) {
      // Characters past the limit are dropped but the word goes on: of 70 letters the first 61 are
      // kept, and the other 9 do not start a second word.
      if (word.size() < kMaxTextWordLength) word += static_cast<char>(c);
    }
  }
  // Text need not end in a space character, so the last word is still in the buffer here.
  EndWord(word, words);
}

bool SameStringLists(uint16_t languageId, uint16_t sortId, const TLanguageStringList* list1,
                     const TLanguageStringList* list2) {
  if (!list1 || !list2) return !list1 && !list2;
  if (list1->Count() != list2->Count()) return false;
  for (int i = 0; i < list1->Count(); ++i)
    if (CompareLocaleText(languageId, sortId, list1->Strings(i).c_str(), true, 0,
                          list2->Strings(i).c_str()) != 0)
      return false;
  return true;
}

std::string CharSetToString(const TCharSet& set) {
  std::string text;
  // Starts at 1 because StringToCharSet skips zero bytes as well; character 0 does not pass
  // through the text form.
  for (int c = 1; c < 256; ++c)
    if (set.Contains(static_cast<unsigned char>(c))) text += static_cast<char>(c);
  return text;
}

TCharSet StringToCharSet(const std::string& text) {
  TCharSet set;
  for (char c : text)
    if (c != 0) set.Include(static_cast<unsigned char>(c));
  return set;
}
