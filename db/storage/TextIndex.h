#pragma once
// The words of a table's text index (index 32, "sys Text"): how a text is cut
// into words, the key each word gets, keeping the keys of a record in step
// with its text, and the two text functions of the expression language.
//
// Words are cut by the table's text-index parameters (db/base/TextWords.h);
// for search texts '*' belongs to words, so that "mail*" is a prefix.
//
// Text-index key (68 bytes):
//   0   1   the value 1
//   1   2   field number, big-endian
//   3   61  the word, upper-cased by the table's locale, zero-padded
//   64  4   the record's auto-increment value, big-endian with the sign bit
//           flipped
// Stop words get no key.
#include <cstdint>
#include <functional>
#include <string>

#include "db/base/Languages.h"
#include "db/base/TextWords.h"

class TIndexPosition;
class TIndexTree;

// The text-index key is 68 bytes, the key length of index 32.
constexpr int kTextIndexKeyLength = 68;

struct TTextIndexParams {
  TLanguageStringList StopWords;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
};

// The text index of one cursor: its parameters and the key upkeep, through
// the cursor's index position (index 32 is made current for each update).
class TTextIndex {
 public:
  TTextIndex(TIndexPosition& position, TIndexTree& tree);

  // The table's parameters, as the engine keeps them; the defaults until set.
  void SetParams(const TTextIndexParams& params);
  const TTextIndexParams& Params();

  void ExtractWords(const char* text, int length, bool wildcards, TLanguageStringList& words);
  void AddTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                         uint32_t autoIncValue);
  // A missing key is a damaged index: ZEFTAR_INDEXCORRUPT.
  void DeleteTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue);
  // True when a key was deleted or inserted. Words in both texts of the same
  // record keep their keys.
  bool UpdateTextIndexWords(uint16_t fieldNumber, const char* oldText, int oldLength, const char* newText,
                            int newLength, uint32_t recordNumber, uint32_t oldAutoInc, uint32_t newAutoInc);
  // True when every word's key is there and points at the record.
  bool VerifyTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                            uint32_t autoIncValue);
  // TEXTSEARCH: every search word (a word ending in '*' as a prefix; stop
  // words skipped) is among the column's words. An empty search is true.
  bool TextSearch(const char* searchText, int searchLength, const char* columnText, int columnLength);
  // TEXTOCCURS: occurrences in the column of the distinct search words.
  int32_t TextOccurs(const char* searchText, int searchLength, const char* columnText, int columnLength);
  bool IsTextIndexField(uint16_t fieldNumber) const;
  bool IsStopWord(const std::string& word);
  // Calls key with the key of every word of the text that the index holds
  // (stop words left out), as AddTextIndexWords would insert them.
  void ForEachTextKey(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue,
                      const std::function<void(const uint8_t* key)>& key);
  // The key of a word (68 bytes).
  void BuildTextKey(uint16_t fieldNumber, const std::string& word, uint32_t autoIncValue, uint8_t* key) const;

 private:
  TLanguageStringList NewWordList() const;
  TLanguageStringList WordsOf(const char* text, int length);
  // Calls action with the key of every word that is not a stop word, index
  // 32 current meanwhile; stops when action answers false.
  bool ForEachWordKey(uint16_t fieldNumber, const TLanguageStringList& words, uint32_t autoIncValue,
                      const std::function<bool(const uint8_t* key)>& action);

  TIndexPosition& position_;
  TIndexTree& tree_;
  TTextIndexParams params_;
  bool paramsLoaded_ = false;
};
