/*
 * Checks how a text is split into counted words, and the default stop words and character sets
 * that go with this. The Words helper runs one extraction into a fresh list and flattens the list
 * into pairs of word and count, so a whole result can be compared in list order. The remaining
 * tests call the default parameters, the character set conversions and the list comparison
 * directly.
 */
#include "db/base/TextWords.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using TWordCounts = std::vector<std::pair<std::string, intptr_t>>;

TWordCounts Words(const std::string& text, bool wildcards = false, uint16_t languageId = 0) {
  TLanguageStringList words(languageId, 0);
  ExtractTextWords(text.data(), text.size(), words, wildcards, GetDefaultIncludeChars(),
                   GetDefaultSpaceChars());
  TWordCounts out;
  for (int i = 0; i < words.Count(); ++i) out.emplace_back(words.Strings(i), words.Objects(i));
  return out;
}

TEST(TextWords, ExtractionCases) {
  struct TCase {
    std::string text;
    bool wildcards;
    TWordCounts expected;
  };
  // A repeated word keeps the spelling met first: "The" and "the" become one entry "The" with
  // count 2, listed after "mail" because the order ignores case as well. Overlong words are cut,
  // not dropped: 70 letters leave 61.
  const TCase cases[] = {
      {"The e-mail, the E-MAIL", false, {{"e", 2}, {"mail", 2}, {"The", 2}}},
      {"don't", false, {{"dont", 1}}},
      {"abc*", true, {{"abc*", 1}}},
      {"abc*", false, {{"abc", 1}}},
      {"", false, {}},
      {" ,;-  ", false, {}},
      {std::string(70, 'x'), false, {{std::string(61, 'x'), 1}}},
      {std::string("a\0b c", 5), false, {{"ab", 1}, {"c", 1}}},  // a zero byte does not end the text
      {"red green\tblue\nred", false, {{"blue", 1}, {"green", 1}, {"red", 2}}},
      {"(x) !y?\xFF" "z", false, {{"x", 1}, {"yz", 1}}},  // skipped characters do not end a word
      {"caf\xE9 CAF\xC9", false, {{"caf\xE9", 2}}},  // case never counts
      {"caf\xE9 CAFE", false, {{"CAFE", 1}, {"caf\xE9", 1}}},  // language 0: accents do
  };
  for (const TCase& c : cases) EXPECT_EQ(Words(c.text, c.wildcards), c.expected) << c.text;
  // A language whose collation ignores case and accents sees one word.
  EXPECT_EQ(Words("caf\xE9 CAFE", false, 0x040C), (TWordCounts{{"caf\xE9", 2}}));
}

TEST(TextWords, CountsStopAtTheLimit) {
  std::string text;
  // 65540 words are five more than the count can show. It stays at 65535 and does not wrap round
  // to 4.
  for (int i = 0; i < 65540; ++i) text += "w ";
  EXPECT_EQ(Words(text), (TWordCounts{{"w", 65535}}));
}

TEST(TextWords, DefaultParameters) {
  TLanguageStringList stopWords;
  TCharSet space, include;
  GetDefaultTextIndexParams(stopWords, space, include);
  ASSERT_EQ(stopWords.Count(), 22);
  EXPECT_EQ(stopWords.Strings(0), "A");
  EXPECT_EQ(stopWords.Strings(13), "THE");
  EXPECT_EQ(stopWords.Strings(21), "WILL");

  const std::string spaceMembers = CharSetToString(space);
  std::string expectedSpace;
  // The space set starts at 1: byte 0 is no separator, which is why "a\0b" above comes out as the
  // single word "ab".
  for (int c = 1; c <= 32; ++c) expectedSpace += char(c);
  expectedSpace += "*+,-./:;<=>\\`";
  EXPECT_EQ(spaceMembers, expectedSpace);
  // The counter is an int because an unsigned char could never reach 256 and end the loop. Byte
  // 255 is left out of the include set.
  for (int c = 0; c < 256; ++c) {
    const bool identifier = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '_' || (c >= 128 && c <= 254);
    EXPECT_EQ(include.Contains(static_cast<unsigned char>(c)), identifier) << c;
  }
  EXPECT_TRUE(IsDefaultSpaceChar('`'));
  EXPECT_FALSE(IsDefaultSpaceChar('!'));
  EXPECT_FALSE(IsDefaultSpaceChar(0));
  EXPECT_EQ(StringToCharSet(spaceMembers), space);
  EXPECT_EQ(CharSetToString(StringToCharSet("cba")), "abc");
}

TEST(TextWords, SameStringLists) {
  TLanguageStringList a, b;
  // Two empty lists are equal, but a filled list never equals a null one, whichever side it is on.
  EXPECT_TRUE(SameStringLists(0, 0, &a, &b));
  a.Add("The"), a.Add("of");
  b.Add("THE"), b.Add("OF");
  EXPECT_TRUE(SameStringLists(0, 0, &a, &b));
  b.Add("and");
  EXPECT_FALSE(SameStringLists(0, 0, &a, &b));
  EXPECT_FALSE(SameStringLists(0, 0, &a, nullptr));
  EXPECT_FALSE(SameStringLists(0, 0, nullptr, &a));
  TLanguageStringList c;
  c.Add("of"), c.Add("the");
  EXPECT_FALSE(SameStringLists(0, 0, &a, &c));  // the order counts
}

}  // namespace
