/*
 * Turns column text into text-index keys and answers word searches straight from text. Updates cut
 * the text into a word list, skip stop words, build one key per remaining word and pass it to the
 * index tree, with the text index held current meanwhile. The two search functions never touch the
 * tree: they cut both texts and compare the word lists. Both paths share the cursor's language and
 * sort order and one set of parameters, which falls back to the defaults on first use unless set
 * before.
 */
#include "db/storage/TextIndex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "db/base/KeyImages.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"

namespace {

// Text-index key layout.
constexpr int kKeyMarker = 0, kKeyField = 1, kKeyWord = 3, kKeySuffix = 64;
// The word area runs from byte 3 up to the suffix at 64, so the longest word is 61 bytes; changing
// that limit moves the suffix and the key length.
static_assert(kKeySuffix == kKeyWord + int(kMaxTextWordLength));
static_assert(kKeySuffix + 4 == kTextIndexKeyLength);

// A lone '*' counts as well and leaves an empty prefix.
bool IsPrefixWord(const std::string& word) { return !word.empty() && word.back() == '*'; }

// The column words that begin with prefix, as a range [first, last).
void PrefixMatches(const TLanguageStringList& words, const std::string& prefix, int& first, int& last) {
  int length = int(prefix.size());
  auto matches = [&](int i) {
    return CompareLocaleText(words.LanguageId, words.SortId, words.Strings(i).c_str(), true, length,
                             prefix.c_str()) == 0;
  };
  // An empty prefix matches every word, so a search for '*' fails only on a column without words.
  if (prefix.empty()) {
    first = 0, last = words.Count();
    return;
  }
  int at = 0;
  first = last = 0;
  // The bounds test comes before matches(at), which reads the word at that position. On failure
  // the range stays 0, 0, which callers see as empty.
  if (!words.FindPrefix(prefix, at, length) || at >= words.Count() || !matches(at)) return;
  // The matches of a sorted list lie together around the one found.
  first = at;
  while (first > 0 && matches(first - 1)) --first;
  // With mail, mailbox, mailer, map and the prefix mail, a hit at 1 widens to first 0 and last 3.
  last = at + 1;
  while (last < words.Count() && matches(last)) ++last;
}

}  // namespace

// --- Text index of a cursor ---

TTextIndex::TTextIndex(TIndexPosition& position, TIndexTree& tree) : position_(position), tree_(tree) {}

void TTextIndex::SetParams(const TTextIndexParams& params) {
  params_.StopWords.Clear();
  // Sorting is off while the words are appended and is switched on once at the end, because
  // IsStopWord needs a sorted list.
  params_.StopWords.SetSorted(false);
  for (int i = 0; i < params.StopWords.Count(); ++i) params_.StopWords.Add(params.StopWords.Strings(i));
  params_.StopWords.SetSorted(true);
  params_.SpaceChars = params.SpaceChars;
  params_.IncludeChars = params.IncludeChars;
  // Keeps Params() from replacing these values with the defaults.
  paramsLoaded_ = true;
}

const TTextIndexParams& TTextIndex::Params() {
  if (!paramsLoaded_) {
    params_.StopWords.SetSorted(false);
    GetDefaultTextIndexParams(params_.StopWords, params_.SpaceChars, params_.IncludeChars);
    // Stop words are looked up by binary search.
    params_.StopWords.SetSorted(true);
    paramsLoaded_ = true;
  }
  return params_;
}

TLanguageStringList TTextIndex::NewWordList() const {
  return TLanguageStringList(position_.LanguageId(), position_.SortId());
}

// The list takes the cursor's language and sort order before it is filled, so later lookups
// compare by the same rules. A negative length counts as an empty text. Stop words stay in the
// list; callers skip them.
void TTextIndex::ExtractWords(const char* text, int length, bool wildcards, TLanguageStringList& words) {
  const TTextIndexParams& p = Params();
  words.LanguageId = position_.LanguageId();
  words.SortId = position_.SortId();
  ExtractTextWords(text, size_t(std::max(length, 0)), words, wildcards, p.IncludeChars, p.SpaceChars);
}

bool TTextIndex::IsStopWord(const std::string& word) {
  int index = 0;
  return Params().StopWords.Find(word, index);
}

// Field number 0 ends the descriptor's list of key fields, so it can't itself be a match.
bool TTextIndex::IsTextIndexField(uint16_t fieldNumber) const {
  if (fieldNumber == 0) return false;
  TIndexDescriptor d = position_.File().GetIndexDescriptor(IndexNumber::Text);
  for (int k = 0; k < IndexFileLimits::MaxKeyFields && d.FieldNumber(k) != 0; ++k)
    if (d.FieldNumber(k) == fieldNumber) return true;
  return false;
}

// Field 258 is stored as bytes 1, 2. The auto-increment value comes last, so keys of one field and
// word lie together and the same word in two records still gets two different keys.
void TTextIndex::BuildTextKey(uint16_t fieldNumber, const std::string& word, uint32_t autoIncValue,
                              uint8_t* key) const {
  std::memset(key, 0, kTextIndexKeyLength);
  key[kKeyMarker] = 1;
  key[kKeyField] = uint8_t(fieldNumber >> 8);
  key[kKeyField + 1] = uint8_t(fieldNumber);
  // One byte more than the word for the terminator the case mapping needs.
  std::array<char, kMaxTextWordLength + 1> text{};
  // Copies at most 61 bytes into a zeroed buffer of 62, so a terminator always follows and shorter
  // words come out zero-padded.
  std::memcpy(text.data(), word.data(), std::min(word.size(), kMaxTextWordLength));
  UpperCaseLocale(position_.LanguageId(), position_.SortId(), text.data());
  std::memcpy(key + kKeyWord, text.data(), kMaxTextWordLength);
  IntegerToKey(int32_t(autoIncValue), key + kKeySuffix);
}

TLanguageStringList TTextIndex::WordsOf(const char* text, int length) {
  TLanguageStringList words = NewWordList();
  ExtractWords(text, length, false, words);
  return words;
}

// The key buffer is reused for each word, so an action must not keep the pointer. The result is
// also true when there are no words or only stop words.
bool TTextIndex::ForEachWordKey(uint16_t fieldNumber, const TLanguageStringList& words, uint32_t autoIncValue,
                                const std::function<bool(const uint8_t* key)>& action) {
  TCurrentIndexHold scope(position_, IndexNumber::Text);
  uint8_t key[kTextIndexKeyLength];
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words.Strings(i))) continue;
    BuildTextKey(fieldNumber, words.Strings(i), autoIncValue, key);
    if (!action(key)) return false;
  }
  return true;
}

void TTextIndex::ForEachTextKey(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue,
                                const std::function<void(const uint8_t* key)>& key) {
  ForEachWordKey(fieldNumber, WordsOf(text, length), autoIncValue, [&](const uint8_t* k) {
    key(k);
    return true;
  });
}

void TTextIndex::AddTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                                   uint32_t autoIncValue) {
  ForEachWordKey(fieldNumber, WordsOf(text, length), autoIncValue, [&](const uint8_t* key) {
    tree_.InsertKey(key, recordNumber);
    return true;
  });
}

// Keys are rebuilt from the text, not looked up by record, so the text and auto-increment value
// must be those the keys were inserted with.
void TTextIndex::DeleteTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue) {
  ForEachWordKey(fieldNumber, WordsOf(text, length), autoIncValue, [&](const uint8_t* key) {
    tree_.DeleteKey(key);
    return true;
  });
}

bool TTextIndex::UpdateTextIndexWords(uint16_t fieldNumber, const char* oldText, int oldLength,
                                      const char* newText, int newLength, uint32_t recordNumber,
                                      uint32_t oldAutoInc, uint32_t newAutoInc) {
  TLanguageStringList oldWords = WordsOf(oldText, oldLength), newWords = WordsOf(newText, newLength);
  // Going from "red blue" to "blue green" drops blue from both lists, then deletes red and inserts
  // green. If the auto-increment value changed, every key differs in its last four bytes, so
  // nothing can be kept.
  if (oldAutoInc == newAutoInc) {
    // Runs backwards so that deleting an entry doesn't shift those still to be visited.
    for (int i = oldWords.Count() - 1; i >= 0; --i) {
      int at = 0;
      if (newWords.Find(oldWords.Strings(i), at)) {
        newWords.Delete(at);
        oldWords.Delete(i);
      }
    }
  }
  // Stop words have no keys to change.
  bool changed = false;
  ForEachWordKey(fieldNumber, oldWords, oldAutoInc, [&](const uint8_t* key) {
    tree_.DeleteKey(key);
    // The assignment also yields true, which keeps the walk going.
    return changed = true;
  });
  ForEachWordKey(fieldNumber, newWords, newAutoInc, [&](const uint8_t* key) {
    tree_.InsertKey(key, recordNumber);
    return changed = true;
  });
  return changed;
}

// Stops at the first key that fails. It checks only the keys this text calls for, so surplus keys
// in the index go unnoticed.
bool TTextIndex::VerifyTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                                      uint32_t autoIncValue) {
  return ForEachWordKey(fieldNumber, WordsOf(text, length), autoIncValue,
                        [&](const uint8_t* key) { return tree_.KeyExistsForRecord(key, recordNumber); });
}

bool TTextIndex::TextSearch(const char* searchText, int searchLength, const char* columnText, int columnLength) {
  TLanguageStringList search = NewWordList(), column = NewWordList();
  ExtractWords(searchText, searchLength, true, search);
  ExtractWords(columnText, columnLength, false, column);
  for (int i = 0; i < search.Count(); ++i) {
    const std::string& word = search.Strings(i);
    // Tested before the stop words, so a prefix may also match a stop word in the column.
    if (IsPrefixWord(word)) {
      int first, last;
      PrefixMatches(column, word.substr(0, word.size() - 1), first, last);
      if (first == last) return false;
      continue;
    }
    if (IsStopWord(word)) continue;
    int at = 0;
    if (!column.Find(word, at)) return false;
  }
  return true;
}

// Each column word carries its number of occurrences in Objects. For the column "mail mailbox
// mail", the search "mail*" gives 2 + 1 = 3. A column word matched by two search words is counted
// for both.
int32_t TTextIndex::TextOccurs(const char* searchText, int searchLength, const char* columnText, int columnLength) {
  TLanguageStringList search = NewWordList(), column = NewWordList();
  ExtractWords(searchText, searchLength, true, search);
  ExtractWords(columnText, columnLength, false, column);
  int32_t total = 0;
  for (int i = 0; i < search.Count(); ++i) {
    const std::string& word = search.Strings(i);
    if (IsPrefixWord(word)) {
      int first, last;
      PrefixMatches(column, word.substr(0, word.size() - 1), first, last);
      for (int c = first; c < last; ++c) total += int32_t(column.Objects(c));
      continue;
    }
    if (IsStopWord(word)) continue;
    int at = 0;
    if (column.Find(word, at)) total += int32_t(column.Objects(at));
  }
  return total;
}
