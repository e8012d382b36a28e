/*
 * Checks language and sort-order lookups, locale-aware comparison and case mapping, character
 * maps, a sorted string list, and conversion between Windows-1252 and Unicode. Language id 0 is
 * the baseline: it orders text by byte value, while the other ids read the bytes in the language's
 * own code page and order them by its rules. The character map tests build on this, asking the
 * comparison function whether each map is in order. Tables, lists and maps are locals of each
 * test, so no test here hands data to another.
 */
#include "db/base/Languages.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <set>
#include <thread>

#include "db/base/Win1252.h"

namespace {

// Checks that position and id lead to each other: LanguageAt turns a position into an entry, and
// IndexOfLanguageId must turn that entry's id back into the same position.
TEST(LanguageList, PositionsNamesAndIds) {
  struct TCase {
    int position;
    const char* name;
    uint16_t id;
  };
  const TCase cases[] = {
      {0, "ANSI Standard", 0x0000},       {1, "Afrikaans", 0x0436},
      {16, "Arabic (U.A.E)", 0x3801},     {28, "English (USA)", 0x0409},
      {48, "German (Standard)", 0x0407},  {52, "German (Liechtenstein)", 0x1407},
      {70, "Serbian (Cyrillic)", 0x0C1A}, {73, "Spanish (Castilian)", 0x040A},
      {97, "Ukranian", 0x0422},           {98, "Vietnamese", 0x042A},
  };
  for (const TCase& c : cases) {
    EXPECT_STREQ(LanguageAt(c.position).Name, c.name);
    EXPECT_EQ(LanguageAt(c.position).LanguageId, c.id);
    EXPECT_EQ(IndexOfLanguageId(c.id), c.position);
  }
  // A set drops repeats, so its size equals the list's only if no id occurs twice. A repeated id
  // would leave IndexOfLanguageId unable to return both positions.
  std::set<uint16_t> ids;
  for (int i = 0; i < kLanguageCount; ++i) ids.insert(LanguageAt(i).LanguageId);
  EXPECT_EQ(ids.size(), size_t(kLanguageCount));
  EXPECT_THROW(LanguageAt(kLanguageCount), std::out_of_range);
  EXPECT_THROW(LanguageAt(-1), std::out_of_range);
}

TEST(LanguageList, NameLookupsIgnoreCase) {
  struct TCase {
    const char* name;
    // Needed beside the id because GetLanguageId gives 0 for an unknown name, and 0 is also the
    // real id of "ANSI Standard". Only IsLanguageName tells the two apart.
    bool known;
    uint16_t id;
  };
  // Case is ignored but the whole name must match: the bare "English" fails, and so does "English
  // (USA) " with its trailing space.
  const TCase cases[] = {
      {"english (usa)", true, 0x0409}, {"ANSI STANDARD", true, 0},
      {"German (Swiss)", true, 0x0807}, {"FRENCH (CANADIAN)", true, 0x0C0C},
      {"Klingon", false, 0},            {"", false, 0},
      {"English", false, 0},            {"English (USA) ", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLanguageName(c.name), c.known);
    EXPECT_EQ(GetLanguageId(c.name), c.id);
  }
  // An id that is not in the list gives -1, whereas LanguageAt throws for a bad position.
  EXPECT_EQ(IndexOfLanguageId(0x1234), -1);
}

TEST(LanguageList, SortOrderNames) {
  struct TCase {
    uint16_t languageId;
    const char* name;
    // Sort id 0 stands both for the default order and for a name the language does not have, so
    // validity is checked separately.
    bool known;
    uint16_t sortId;
  };
  const TCase cases[] = {
      {0x0407, "German Phone Book Order", true, 1},
      {0x1407, "german phone book order", true, 1},
      {0x0409, "German Phone Book Order", false, 0},
      {0x0409, "default order", true, 0},
      {0x0407, "DEFAULT ORDER", true, 0},
      {0x0000, "Default Order", true, 0},
      {0x1234, "Default Order", true, 0},  // an id not in the list has the default only
      {0x1234, "German Phone Book Order", false, 0},
      {0x0407, "Phone Book", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSortOrderName(c.languageId, c.name), c.known);
    EXPECT_EQ(GetSortOrderId(c.languageId, c.name), c.sortId);
  }
  // These calls take a position in the list, not a language id. Positions 48 and 52 are German
  // entries with two orders; their neighbours 47 and 53 have the default alone, and so does the
  // invalid -1, which does not throw.
  EXPECT_EQ(GetSortOrderNames(47).size(), 1u);
  EXPECT_EQ(GetSortOrderNames(48).size(), 2u);
  EXPECT_EQ(GetSortOrderNames(52).size(), 2u);
  EXPECT_EQ(GetSortOrderNames(53).size(), 1u);
  EXPECT_EQ(GetSortOrderNames(-1).size(), 1u);
}

TEST(Collation, LanguageZeroComparesBytes) {
  struct TCase {
    const char* s1;
    const char* s2;
    bool noCase;
    // 0 compares the strings whole; a positive value compares at most that many characters. A
    // limit beyond the end is harmless: "ab" against "abc" with 5 still gives -1.
    int length;
    int expected;
  };
  const TCase cases[] = {
      {"abc", "abd", false, 0, -1}, {"abc", "abc", false, 0, 0},  {"ab", "abc", false, 0, -1},
      {"abc", "ab", false, 0, 1},   {"a", "B", false, 0, 1},      {"abc", "ABC", true, 0, 0},
      {"a", "B", true, 0, -1},      {"abx", "aby", false, 2, 0},  {"abx", "aby", false, 3, -1},
      {"ab", "abc", false, 5, -1},  {"", "", false, 0, 0},        {"", "a", false, 0, -1},
      {"\xE9", "\xC9", true, 0, 0},  // e acute against E acute
      {"\xFF", "\x9F", true, 0, 0},  // y diaeresis against Y diaeresis
      {"\xE9", "f", false, 0, 1},    // bytes, not letters: 0xE9 sorts after 'f'
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.s1) + " / " + c.s2);
    EXPECT_EQ(CompareLocaleText(0, 0, c.s1, c.noCase, c.length, c.s2), c.expected);
  }
}

TEST(Collation, LanguageZeroOverAllBytes) {
  // Starts at 1 because a zero byte would end the one-character strings.
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      const char s1[2] = {char(a), 0}, s2[2] = {char(b), 0};
      // Worked out on ints from 1 to 255, so the order must be that of unsigned bytes. 0xE9
      // against 'f' is 233 against 102 and gives 1; where char is signed, comparing the chars
      // directly would give -1.
      const int expected = a < b ? -1 : a > b ? 1 : 0;
      ASSERT_EQ(CompareLocaleChar(0, 0, char(a), char(b)), expected);
      ASSERT_EQ(CompareLocaleText(0, 0, s1, false, 0, s2), expected);
      // Ignoring case means comparing the uppercase forms, and the direction matters for
      // characters between 'Z' and 'a': '_' (0x5F) sorts after 'a' folded to 0x41, but would sort
      // before it if both were lowercased.
      const int ua = AnsiUpperChar(a), ub = AnsiUpperChar(b);
      ASSERT_EQ(CompareLocaleText(0, 0, s1, true, 0, s2), ua < ub ? -1 : ua > ub ? 1 : 0);
    }
  }
}

// The fixed table agrees with Unicode's simple case mapping wherever the code
// page holds both cases, and leaves every other byte alone.
TEST(Collation, LanguageZeroCaseMappingOverAllBytes) {
  int changedUp = 0, changedDown = 0;
  for (int b = 1; b < 256; ++b) {
    const char32_t ch = Win1252ToUnicode(static_cast<unsigned char>(b));
    // Both start as the byte itself, so that a character whose other case has no byte in the code
    // page is expected to stay as it is.
    unsigned char up = static_cast<unsigned char>(b), down = up;
    UnicodeToWin1252(u_toupper(ch), up);
    UnicodeToWin1252(u_tolower(ch), down);
    if (up != b) ++changedUp;
    if (down != b) ++changedDown;
    SCOPED_TRACE(b);
    EXPECT_EQ(AnsiUpperChar(b), up);
    EXPECT_EQ(AnsiLowerChar(b), down);
    char text[2] = {char(b), 0};
    UpperCaseLocale(0, 0, text);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), up);
    LowerCaseLocale(0, 0, text);
    // The text was uppercased in place just above, so the expected value is the lowercase of that
    // result.
    EXPECT_EQ(static_cast<unsigned char>(text[0]), AnsiLowerChar(up));
  }
  // a-z, 30 accented letters, s/z caron, oe and y diaeresis
  EXPECT_EQ(changedUp, 26 + 30 + 4);
  // The same 60 pairs seen from the capitals. The totals guard the expected values themselves: if
  // the conversions back to bytes stopped working, up and down would stay equal to b and the
  // counts would be 0.
  EXPECT_EQ(changedDown, 26 + 30 + 4);
  EXPECT_EQ(AnsiUpperChar(0xB5), 0xB5);  // micro sign: its capital is not in the code page
  EXPECT_EQ(AnsiUpperChar(0xDF), 0xDF);  // sharp s keeps its length
  std::string text = "Hello W\xF6rld";
  UpperCaseLocale(0, 0, text);
  EXPECT_EQ(text, "HELLO W\xD6RLD");
}

TEST(Collation, OtherLanguagesGoThroughTheLocale) {
  constexpr uint16_t kGerman = 0x0407, kSwedish = 0x041D, kRussian = 0x0419;
  struct TCase {
    uint16_t languageId;
    uint16_t sortId;
    const char* s1;
    const char* s2;
    bool noCase;
    int expected;
  };
  // The "M\xFCller" rows show what the sort id changes. By default the umlaut counts as a plain u,
  // so 'l' meets 'e' in the third place and the result is 1; in phone book order it counts as "ue"
  // and the strings are equal.
  const TCase cases[] = {
      {kGerman, 0, "a", "B", false, -1},  // alphabetical, unlike byte order
      {kGerman, 0, "a", "A", false, -1},  // case counts unless ignored
      {kGerman, 0, "a", "A", true, 0},
      {kGerman, 0, "\xC4pfel", "Apfel", false, 0},  // accents never count
      {kGerman, 0, "M\xFCller", "Mueller", false, 1},
      {kGerman, kPhoneBookSortId, "M\xFCller", "Mueller", false, 0},
      {kGerman, 0, "\xF6", "z", false, -1},
      {kSwedish, 0, "\xF6", "z", false, 1},  // a letter of its own after z
      {kRussian, 0, "\xE0", "\xE1", false, -1},  // Cyrillic a before be (code page 1251)
      {kRussian, 0, "\xC0", "\xE0", true, 0},
      {kRussian, 0, "\xC0", "\xE0", false, 1},
      {0x0409, 0, "abc", "abd", false, -1},
      {0x0409, 0, "ab", "abc", false, -1},
      {0x1234, 0, "a", "b", false, -1},  // an unknown id still gives an order
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.languageId) + " " + c.s1 + " / " + c.s2);
    EXPECT_EQ(CompareLocaleText(c.languageId, c.sortId, c.s1, c.noCase, 0, c.s2), c.expected);
    // Swapping the strings must flip the sign, which also holds the results to exactly -1, 0 and
    // 1.
    EXPECT_EQ(CompareLocaleText(c.languageId, c.sortId, c.s2, c.noCase, 0, c.s1), -c.expected);
  }
  // Length limits both strings.
  EXPECT_EQ(CompareLocaleText(kGerman, 0, "abx", false, 2, "aby"), 0);
  EXPECT_EQ(CompareLocaleChar(kGerman, 0, 'a', 'B'), -1);

  std::string russian = "\xE0\xE1\xE2 abc";
  UpperCaseLocale(kRussian, 0, russian);
  EXPECT_EQ(russian, "\xC0\xC1\xC2 ABC");
  LowerCaseLocale(kRussian, 0, russian);
  EXPECT_EQ(russian, "\xE0\xE1\xE2 abc");
  // Turkish has its own case rule for this letter; the general mapping would give a plain "I".
  std::string turkish = "i";
  UpperCaseLocale(0x041F, 0, turkish);
  EXPECT_EQ(turkish, "\xDD");  // dotted capital I of code page 1254
}

TEST(CharMaps, IdentityForLanguageZeroAndLocaleOrderOtherwise) {
  TCharMap map{};
  GetLanguageCharMap(0, 0, map);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);

  GetLanguageCharMap(0x0407, 0, map);
  // 256 different values make the map a reordering of all the bytes, with none lost or repeated.
  std::set<int> seen(map.begin(), map.end());
  EXPECT_EQ(seen.size(), 256u);
  int position[256];
  // The map gives the byte at each place in the order; this inverts it to give the place of each
  // byte.
  for (int i = 0; i < 256; ++i) position[map[i]] = i;
  EXPECT_LT(position['a'], position['b']);
  EXPECT_LT(position['B'], position['c']);
  EXPECT_LT(position['9'], position['a']);
  // Neighbours may compare equal, since accents do not count, so the check is for at most 0.
  for (int i = 1; i < 256; ++i)
    EXPECT_LE(CompareLocaleChar(0x0407, 0, char(map[i - 1]), char(map[i])), 0) << i;
}

TEST(CharMaps, EachLocaleIsBuiltOnceEvenUnderThreads) {
  TLanguageCharMapsList maps;
  TCharMap first{}, second{};
  maps.GetCharMap(0, 0, first);
  maps.GetCharMap(0, 0, second);
  EXPECT_EQ(maps.Count(), 1u);
  EXPECT_EQ(first, second);

  std::vector<std::thread> threads;
  // Sized before the threads run, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<TCharMap> results(6);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&maps, &results, t] { maps.GetCharMap(0x040C, 0, results[t]); });
  for (auto& thread : threads) thread.join();
  // One map for language 0 and one for 0x040C, although six threads asked for the latter.
  EXPECT_EQ(maps.Count(), 2u);
  for (int t = 1; t < 6; ++t) EXPECT_EQ(results[t], results[0]);
  maps.Clear();
  EXPECT_EQ(maps.Count(), 0u);
}

TEST(LanguageStringList, FindsInCollationIgnoringCase) {
  TLanguageStringList list;
  list.Duplicates = TLanguageStringList::dupAccept;
  for (const char* s : {"a", "b", "b", "c"}) list.Add(s);
  list.SetSorted(true);
  int index = -1;
  EXPECT_TRUE(list.Find("B", index));
  // With equal entries, Find gives the first of them.
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find("bb", index));
  // On a miss the index is where the string would be inserted: after both "b" entries and before
  // "c".
  EXPECT_EQ(index, 3);

  TLanguageStringList words;
  for (const char* s : {"b", "abd", "aa", "abc"}) words.Add(s);
  words.SetSorted(true);
  ASSERT_EQ(words.Count(), 4);
  EXPECT_EQ(words.Strings(0), "aa");
  EXPECT_EQ(words.Strings(3), "b");
  index = 0;
  // The index goes in as the place to start and comes out as the match. The sorted words are aa,
  // abc, abd, b, so a search from 0 stops at 1, while one from 3 sees only "b" and does not wrap
  // round.
  EXPECT_TRUE(words.FindPrefix("ab", index, 2));
  EXPECT_EQ(index, 1);
  index = 3;
  EXPECT_FALSE(words.FindPrefix("ab", index, 2));
  index = 0;
  EXPECT_FALSE(words.FindPrefix("ac", index, 2));
}

TEST(LanguageStringList, DuplicatesAndObjects) {
  TLanguageStringList list(0x0407, 0);
  list.SetSorted(true);
  EXPECT_EQ(list.Add("Zebra", 1), 0);
  EXPECT_EQ(list.Add("apfel", 2), 0);
  EXPECT_EQ(list.Add("APFEL", 3), 0);  // ignored: equal without regard to case
  EXPECT_EQ(list.Count(), 2);
  // The ignored duplicate returned the existing entry's position, but its object 3 was dropped and
  // the 2 stayed.
  EXPECT_EQ(list.Objects(0), 2);
  list.SetObject(0, 7);
  EXPECT_EQ(list.Objects(list.IndexOf("Apfel")), 7);
  EXPECT_EQ(list.IndexOf("birne"), -1);
  list.Duplicates = TLanguageStringList::dupError;
  EXPECT_THROW(list.Add("ZEBRA"), std::invalid_argument);
  list.Delete(0);
  EXPECT_EQ(list.Strings(0), "Zebra");
  EXPECT_THROW(list.Delete(5), std::out_of_range);
}

TEST(Win1252, EveryByteSurvivesUnicodeRoundTrips) {
  // Includes bytes such as 0x81 and 0x8D, to which the code page assigns no character; they too
  // must come back unchanged.
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(all)), all);
  EXPECT_EQ(Utf16ToWin1252(Win1252ToUtf16(all)), all);
}

TEST(Win1252, ConversionCases) {
  EXPECT_EQ(Win1252ToUtf8("\x80 \xE9"), "\xE2\x82\xAC \xC3\xA9");
  EXPECT_EQ(Win1252ToUtf16("\x80\x9F"), u"\u20AC\u0178");
  EXPECT_EQ(Utf8ToWin1252("\xE2\x82\xAC\xC3\xA9"), "\x80\xE9");
  EXPECT_EQ(Utf8ToWin1252("\xD0\x96"), "?");              // Cyrillic Zhe: no byte
  EXPECT_EQ(Utf8ToWin1252("\xF0\x9F\x98\x80x"), "?x");    // outside the basic plane
  EXPECT_EQ(Utf8ToWin1252("a\xC3"), "a?");                // cut in half
  EXPECT_EQ(Utf8ToWin1252("\xC0\xAF"), "??");             // over-long form
  EXPECT_EQ(Utf8ToWin1252("\xED\xA0\x80"), "???");        // encoded surrogate
  EXPECT_EQ(Utf16ToWin1252(u"\U0001F600x"), "?x");
  // Built from a number because a literal cannot name a lone surrogate. The "y" after it must
  // survive and not be taken as the second half of a pair.
  EXPECT_EQ(Utf16ToWin1252(std::u16string(1, char16_t(0xD800)) + u"y"), "?y");
  EXPECT_EQ(Utf16ToWin1252(u"\u2122"), "\x99");
}

}  // namespace
