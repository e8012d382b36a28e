/*
 * Checks the engine's small helpers against expected results: short byte runs, LIKE patterns,
 * dates, text and paths, temporary names, buffers and recycled storage. Most of it is table
 * driven: a local struct pairs an input with its answer, and one loop runs the routine over the
 * rows and names the row that fails. Two parts depend on state that outlives a single call. The
 * temporary name checks install a file lookup that has to be cleared again, and the shelf checks
 * run their cases in order on one thread, each starting with the blocks the earlier ones left
 * waiting.
 */
#include "db/base/EngineUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>
#include <fstream>

#include "db/base/EngineErrors.h"
#include "db/base/RecycledBlocks.h"
#include "db/base/ShortBytes.h"
#include "tests/support/TempDir.h"

namespace {

// Bytes copied and held against each other inline for short runs, at
// every length around the inline ones' edges (4, 8, 16): a copy writes the
// run's bytes and nothing past them, and two runs are equal exactly when
// the library's compare says so, whichever byte differs and by which bits.
TEST(ShortBytes, CopyAndEqualAgreeWithTheLibraryAtEveryLength) {
  // The seed is fixed, so a failure comes back with the same bytes on the next run.
  std::mt19937 rng(4409);
  // Room kept on both sides of the destination and filled with 0xA5. A copy that wrote a full
  // eight bytes for a length of 5 would spoil three bytes of the rear guard.
  constexpr size_t kGuard = 8;
  for (size_t length = 0; length <= 24; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> key(length);
    // A run of no bytes still points at room, as one in a page does: the
    // library's copy and compare are not given a null pointer.
    key.reserve(1);
    for (uint8_t& b : key) b = uint8_t(rng());
    std::vector<uint8_t> to(length + 2 * kGuard, 0xA5);
    ShortBytes::Copy(to.data() + kGuard, key.data(), length);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), to.begin() + kGuard));
    EXPECT_TRUE(std::all_of(to.begin(), to.begin() + kGuard, [](uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(std::all_of(to.end() - kGuard, to.end(), [](uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(ShortBytes::Equal(key.data(), to.data() + kGuard, length));
    for (size_t at = 0; at < length; ++at) {
      // 0x01 and 0x80 change one bit at either end of the byte and 0xFF changes all eight, so a
      // comparison that loses bits on the way to its answer shows up. Both argument orders are
      // tried.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> other = key;
        other[at] ^= flip;
        EXPECT_FALSE(ShortBytes::Equal(key.data(), other.data(), length)) << "byte " << at << " flip " << int(flip);
        EXPECT_FALSE(ShortBytes::Equal(other.data(), key.data(), length)) << "byte " << at << " flip " << int(flip);
      }
    }
  }
}

TEST(LikePattern, LanguageZeroCases) {
  struct TCase {
    const char* text;
    const char* pattern;
    bool matches;
  };
  // `%` stands for any run, even an empty one, and `_` for exactly one character, so "ab%_" takes
  // "abc" but not "ab". Some rows need a second attempt after a first fit: in "abcabc" the first
  // "bc" is not at the end, so "%bc" must go on to the later one. The last row shows that a byte
  // above 0x7F counts as one character.
  const TCase cases[] = {
      {"abc", "a%", true},       {"abc", "%c", true},      {"abc", "a_c", true},
      {"abc", "%", true},        {"abc", "abc", true},     {"abc", "ab", false},
      {"abc", "A%", false},      {"abc", "abcd", false},   {"", "%", true},
      {"", "_", false},          {"", "", true},           {"a", "", false},
      {"axxbyyc", "a%b%c", true}, {"axxbyy", "a%b%c", false},
      {"abc", "abc%%", true},    {"abc", "abc%%%", true},  {"abc", "%%", true},
      {"abc", "a%%c", true},     {"abc", "ab%_", true},    {"ab", "ab%_", false},
      {"abcabc", "%bc", true},   {"abcab", "%bc", false},  {"aXbXc", "a%X%c", true},
      {"mississippi", "m%iss%pi", true}, {"mississippi", "m%iss%x", false},
      {"100%", "100%", true},    {"a_b", "a_b", true},     {"\xE9t\xE9", "_t_", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
    EXPECT_EQ(MatchLikePattern(0, 0, c.text, c.pattern), c.matches);
  }
}

TEST(LikePattern, OtherLanguagesCompareCharactersByTheirCollation) {
  // Accents do not count in the locale's comparison of single characters.
  EXPECT_TRUE(MatchLikePattern(0x040C, 0, "\xE9t\xE9", "et%"));
  // The same text and pattern under language 0 do not match, so the answer above turns on the
  // language alone.
  EXPECT_FALSE(MatchLikePattern(0, 0, "\xE9t\xE9", "et%"));
  EXPECT_FALSE(MatchLikePattern(0x040C, 0, "abc", "A%"));  // still case-sensitive
}

TEST(IsoDates, WeeksAndDays) {
  struct TCase {
    int year, month, day;
    int isoWeek, dayOfWeek, dayOfYear;
  };
  // ISO weeks run from Monday (1) to Sunday (7), and week 1 is the one holding 4 January, so days
  // around New Year can belong to the neighbouring year: 3 January 2016 is a Sunday in week 53 of
  // 2015. The 1800 row lies before day zero and in a year that is not a leap year, so 1 March is
  // day 31 + 28 + 1 = 60.
  const TCase cases[] = {
      {2021, 1, 1, 53, 5, 1},     // a Friday, in the last week of 2020
      {2021, 1, 4, 1, 1, 4},
      {2024, 12, 31, 1, 2, 366},  // a Tuesday, in week 1 of 2025
      {2024, 12, 29, 52, 7, 364}, // a Sunday
      {2026, 12, 14, 51, 1, 348},
      {2020, 12, 31, 53, 4, 366},
      {2015, 12, 31, 53, 4, 365},
      {2016, 1, 3, 53, 7, 3},
      {2018, 12, 31, 1, 1, 365},
      {1899, 12, 30, 52, 6, 364},
      {1900, 1, 1, 1, 1, 1},
      {1800, 3, 1, 9, 6, 60},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    const double date = EncodeDateValue(c.year, c.month, c.day);
    EXPECT_EQ(GetIsoWeekOfYear(date), c.isoWeek);
    EXPECT_EQ(GetIsoDayOfWeek(date), c.dayOfWeek);
    EXPECT_EQ(GetDayOfYear(date), c.dayOfYear);
    // The time of day does not move a date (before 1899 the value runs
    // negative and the time is its fraction taken away from zero).
    const double evening = date + (date < 0 ? -0.99 : 0.99);
    EXPECT_EQ(GetIsoWeekOfYear(evening), c.isoWeek);
    EXPECT_EQ(GetIsoDayOfWeek(evening), c.dayOfWeek);
    int y, m, d;
    DecodeDateValue(evening, y, m, d);
    // Packing the three parts into one number, such as 20210104, lets a single failure show the
    // whole date.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.year * 10000 + c.month * 100 + c.day);
  }
  EXPECT_EQ(EncodeDateValue(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateValue(1900, 1, 1), 2.0);
  // The start is the Monday of the week holding 4 January. In 2021 that day is itself a Monday; in
  // 2026 it is a Sunday, so the start falls six days earlier, on 29 December 2025.
  EXPECT_EQ(GetIsoWeek1Start(2021), EncodeDateValue(2021, 1, 4));
  EXPECT_EQ(GetIsoWeek1Start(2025), EncodeDateValue(2024, 12, 30));
  EXPECT_EQ(GetIsoWeek1Start(2026), EncodeDateValue(2025, 12, 29));
}

// The calendar the conversions hold, and what the date routines do with a
// value outside it: a meaningless date, never undefined behaviour (the
// sanitizers of the test build would stop on it).
TEST(Dates, TheCalendarRangeAndValuesBeyondIt) {
  // The range covers whole days at both ends. The first day's value is negative, so taking away
  // half a day stays within that day and only a full day leaves the range; at the top, 0.999 is
  // still the last day and 1 is not.
  struct TCase {
    double value;
    bool inRange;
  } cases[] = {
      {EncodeDateValue(1, 1, 1), true},
      {EncodeDateValue(9999, 12, 31) + 0.999, true},
      {EncodeDateValue(1, 1, 1) - 0.5, true},  // the first day's time of day
      {EncodeDateValue(1, 1, 1) - 1, false},
      {EncodeDateValue(9999, 12, 31) + 1, false},
      {1e300, false},
      {-1e300, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsDateValueInRange(c.value), c.inRange);
    int y = 0, m = 0, d = 0;
    DecodeDateValue(c.value, y, m, d);
    // The results are dropped on purpose. The calls are made so that an unchecked conversion of
    // NaN or 1e300 to an integer inside them would stop the run.
    GetIsoWeekOfYear(c.value);
    GetIsoDayOfWeek(c.value);
    GetDayOfYear(c.value);
    if (!c.inRange) continue;
    EXPECT_GE(y, 1);
    EXPECT_LE(y, 9999);
  }
  EXPECT_EQ(EncodeDateValue(1, 1, 1), kMinDateValue);
  EXPECT_EQ(EncodeDateValue(9999, 12, 31), kMaxDateValue);
}

TEST(TextRoutines, Cases) {
  // Each blank separates, so two in a row give an empty part between them, while an empty text
  // gives no parts at all rather than one empty part.
  EXPECT_EQ(SplitOnBlanks("a  b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitOnBlanks(""), std::vector<std::string>{});
  EXPECT_EQ(SplitOnBlanks("one"), std::vector<std::string>{"one"});

  std::string text = "key=value=x", part;
  // Cuts at the first delimiter only: the piece before it goes to `part` and the rest stays in
  // `text`. Without a delimiter the whole text moves to `part` and `text` ends empty, so a caller
  // can loop until nothing is left.
  ExtractDelimitedPart(text, "=", part);
  EXPECT_EQ(part, "key");
  EXPECT_EQ(text, "value=x");
  text = "plain";
  ExtractDelimitedPart(text, "=", part);
  EXPECT_EQ(part, "plain");
  EXPECT_EQ(text, "");

  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // The width is a minimum: a longer text is returned whole, not cut.
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(LeftChars("abcdef", 2), "ab");
  EXPECT_EQ(LeftChars("ab", 5), "ab");
  EXPECT_EQ(RightChars("abcdef", 2), "ef");
  EXPECT_EQ(RightChars("ab", 5), "ab");
  // Positions count from 1, which leaves 0 free to mean not found: the last "ab" of "abxab" starts
  // at offset 3 and is reported as 4.
  EXPECT_EQ(LastPos("ab", "abxab"), 4u);
  EXPECT_EQ(LastPos("zz", "abxab"), 0u);
  EXPECT_EQ(LastPos("a", ""), 0u);

  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");

  struct TQuoteCase {
    char quote;
    const char* in;
    const char* out;
  };
  // Pairs collapse from left to right, so four quotes become two, and three also become two: one
  // pair reduced to a single quote, then a lone one. Only the given quote is touched; a quote of 0
  // reduces both kinds.
  const TQuoteCase quotes[] = {
      {'\'', "it''s", "it's"},       {'\'', "say \"\"hi\"\"", "say \"\"hi\"\""},
      {'"', "say \"\"hi\"\"", "say \"hi\""}, {'"', "it''s", "it''s"},
      {'\'', "''''", "''"},          {'\'', "'''", "''"},
      {0, "a''b\"\"c", "a'b\"c"},    {0, "", ""},
  };
  for (const TQuoteCase& c : quotes) EXPECT_EQ(RemoveDoubledQuotes(c.quote, c.in), c.out) << c.in;
}

TEST(TextRoutines, ZeroTerminatedInPlace) {
  char buffer[32];
  std::strcpy(buffer, "xxabcxx");
  StrTrimCharLeft(buffer, 'x');
  EXPECT_STREQ(buffer, "abcxx");
  StrTrimCharRight(buffer, 'x');
  EXPECT_STREQ(buffer, "abc");
  // Only the ends are trimmed, so the star between a and b stays.
  std::strcpy(buffer, "**a*b**");
  StrTrimChar(buffer, '*');
  EXPECT_STREQ(buffer, "a*b");
  // Nothing but trim characters: the trim has to stop at the end of the string and leave it empty.
  std::strcpy(buffer, "xxxx");
  StrTrimChar(buffer, 'x');
  EXPECT_STREQ(buffer, "");

  // The searched piece comes first and the text second. Positions count from 1, and 0 answers both
  // a piece that is absent and an empty one.
  EXPECT_EQ(StrPosIndex("lo", "hello"), 4);
  EXPECT_EQ(StrPosIndex("z", "hello"), 0);
  EXPECT_EQ(StrPosIndex("", "hello"), 0);
  EXPECT_EQ(StrCountOccurrences("aa", "aaaaa"), 2);  // non-overlapping
  EXPECT_EQ(StrCountOccurrences("b", "abcb"), 2);
  EXPECT_EQ(StrCountOccurrences("", "abc"), 0);

  struct TReplaceCase {
    const char* search;
    const char* replace;
    const char* text;
    const char* out;
  };
  // Matches do not overlap: in "aaaaa" two pairs become "bb" and the last a is kept, giving "bba".
  // An empty search changes nothing, and an empty replacement may leave an empty text.
  const TReplaceCase cases[] = {
      {"aa", "b", "aaaaa", "bba"},   {"a", "xyz", "banana", "bxyznxyznxyz"},
      {"na", "na", "banana", "banana"}, {"", "x", "abc", "abc"},
      {"q", "x", "abc", "abc"},      {"abc", "", "abcabc", ""},
  };
  for (const TReplaceCase& c : cases) {
    // The two routines are used as a pair: the first gives the length without the terminator, and
    // the caller provides one byte more. The buffer starts full of '#', so a terminator left out
    // would show as a '#' at the end of the text compared.
    const size_t length = StrReplacedLength(c.search, c.replace, c.text);
    EXPECT_EQ(length, std::strlen(c.out)) << c.text;
    std::string dest(length + 1, '#');
    StrReplaceAll(c.search, c.replace, c.text, dest.data());
    EXPECT_STREQ(dest.c_str(), c.out);
  }
}

TEST(PathRoutines, Cases) {
  EXPECT_EQ(ConvertPathDelimiters("data\\sub/x"), "data/sub/x");
  struct TExtCase {
    const char* name;
    const char* ext;
    const char* out;
  };
  // A given extension is removed only if the name ends in it, ignoring case; an empty one means
  // whatever extension is there. Only the last extension goes, so "holders.tar.gz" keeps ".tar",
  // and a dot in a folder name such as "data.old" does not count.
  const TExtCase exts[] = {
      {"C:\\data\\holders.dat", ".IDX", "C:\\data\\holders.dat"},
      {"C:\\data\\holders.dat", ".DAT", "C:\\data\\holders"},
      {"C:\\data\\holders.dat", "", "C:\\data\\holders"},
      {"C:\\data.old\\holders", "", "C:\\data.old\\holders"},
      {"/srv/data.old/holders", "", "/srv/data.old/holders"},
      {"holders.tar.gz", "", "holders.tar"},
      {"holders", ".DAT", "holders"},
  };
  for (const TExtCase& c : exts) EXPECT_EQ(RemoveFileExt(c.name, c.ext), c.out) << c.name;

  // Surrounding blanks are dropped. The old extension is replaced where it matches; a different
  // one is kept and the new one added after it, so "holders.idx" becomes "holders.idx.DBK".
  EXPECT_EQ(ChangeOrAppendFileExt(" holders.DAT ", ".dat", ".DBK"), "holders.DBK");
  EXPECT_EQ(ChangeOrAppendFileExt("holders", ".dat", ".DBK"), "holders.DBK");
  EXPECT_EQ(ChangeOrAppendFileExt("holders.idx", ".dat", ".DBK"), "holders.idx.DBK");

  EXPECT_EQ(AddTrailingPathDelimiter(" /data "), "/data/");
  EXPECT_EQ(AddTrailingPathDelimiter("/data/"), "/data/");
  EXPECT_EQ(AddTrailingPathDelimiter("C:\\data\\"), "C:\\data\\");
  // A name of blanks only stays empty. Adding the delimiter would turn it into the root folder.
  EXPECT_EQ(AddTrailingPathDelimiter("  "), "");
  // The singular forms take off one delimiter, leaving "/data/" from "/data//"; the plural forms
  // take off the whole run, of either kind.
  EXPECT_EQ(RemoveTrailingPathDelimiter("/data//"), "/data/");
  EXPECT_EQ(RemoveLeadingPathDelimiter("\\\\x"), "\\x");
  EXPECT_EQ(RemoveTrailingPathDelimiters(" data\\/\\ "), "data");
  EXPECT_EQ(RemoveLeadingPathDelimiters("\\/x/"), "x/");
  EXPECT_EQ(StripPathDelimiters(" \\holders\\ "), "holders");

  struct TQualifiedCase {
    const char* name;
    bool qualified;
  };
  // A delimiter or a drive colon anywhere makes a name qualified, while a dot does not. An empty
  // name also counts as qualified.
  const TQualifiedCase names[] = {{"", true},         {"holders", false}, {"C:holders", true},
                                  {"data\\x", true},  {"/srv/x", true},   {"x.dat", false}};
  for (const TQualifiedCase& c : names) EXPECT_EQ(IsPathQualified(c.name), c.qualified) << c.name;

  EXPECT_EQ(ExtractBaseName("C:\\data\\holders.dat", ".DAT"), "holders");
  EXPECT_EQ(ExtractBaseName("/srv/data/holders.dat", ""), "holders");
  EXPECT_EQ(ExtractBaseName("holders.idx", ".DAT"), "holders.idx");
}

TEST(TempNames, CounterMovesPastTakenNames) {
  TTempDir dir;
  const std::string first = MakeTempFileName(dir.path().string(), ".tmp", kOSFileKind);
  ASSERT_EQ(first.substr(0, dir.path().string().size() + 1), dir.path().string() + "/");
  // The counter begins at 0. "0.tmp" is five characters long, which is why five are cut below to
  // put the next number in.
  ASSERT_EQ(first.substr(first.size() - 5), "0.tmp");
  // The stream is a temporary, so the file is created and closed by the end of this statement,
  // before the next name is asked for.
  std::ofstream(first) << "taken";
  const std::string second = MakeTempFileName(dir.path().string(), ".tmp", kOSFileKind);
  EXPECT_EQ(second, first.substr(0, first.size() - 5) + "1.tmp");
  // A memory file of the name is not on disk: the first name is free for it.
  EXPECT_EQ(MakeTempFileName(dir.path().string(), ".tmp", kMemoryFileKind), first);
}

TEST(TempNames, SearchEndsWithAnEngineErrorWhenEveryNameIsTaken) {
  // The lookup says yes to every name, so no counter value is free and the search has to give up
  // instead of running forever. The error carries the last name tried, the one with 65535.
  SetEngineFileListLookup([](const std::string&, uint8_t) { return true; });
  try {
    MakeTempFileName("/nowhere", ".tmp", kMemoryFileKind);
    ADD_FAILURE() << "no error";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_TABLEEXISTS);
    EXPECT_NE(e.ErrorTable().find("65535.tmp"), std::string::npos);
  }
  std::string name;
  EXPECT_THROW(CreateEngineTempFile("/nowhere", ".tmp", name), EZEFTAREngineError);
  // Left in place, the lookup would go on reporting every name as taken after this test has ended.
  SetEngineFileListLookup(nullptr);
}

TEST(TempNames, FilesAreCreatedExclusivelyAndNeverThroughALink) {
  TTempDir dir;
  const std::string folder = dir.path().string();
  const std::string first = MakeTempFileName(folder, ".srt", kOSFileKind);
  // Someone plants a link under the first name, pointing where we must not write.
  const std::string target = dir.file("victim");
  // The target does not exist, so a check that follows links would find nothing under this name.
  // Creation must still refuse the link, move on to the next name and leave the target uncreated.
  ASSERT_EQ(::symlink(target.c_str(), first.c_str()), 0);

  std::string name;
  const int fd = CreateEngineTempFile(folder, ".srt", name);
  ASSERT_GE(fd, 0);
  EXPECT_NE(name, first);
  EXPECT_FALSE(std::filesystem::exists(target));
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  // Readable and writable by the owner alone, since temporary files can hold table data.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  ::close(fd);

  // A missing folder is reported, not created.
  try {
    CreateEngineTempFile(folder + "/missing", ".srt", name);
    ADD_FAILURE() << "no error";
  } catch (const EZEFTAREngineError& e) {
    // The error carries both codes, the engine's own and the system's errno, so a caller can act
    // on either.
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_OSENOENT);
    EXPECT_EQ(e.OSErrorCode(), ENOENT);
  }
}

TEST(TempNames, PrivateFolderIsOnlyOurs) {
  const std::string& folder = EnginePrivateTempDir();
  // Comparing addresses shows that both calls return the same string object, so the folder's name
  // is settled once and references to it stay good.
  EXPECT_EQ(&folder, &EnginePrivateTempDir());
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An empty folder argument means the private folder. The `rfind` from position 0 below can match
  // only at the very start, so it works as a prefix check.
  const std::string name = MakeTempFileName("", ".idx", kOSFileKind);
  EXPECT_EQ(name.rfind(folder + "/", 0), 0u);
}

TEST(Buffers, GrowOnlyAndZeroFilled) {
  void* buffer = nullptr;
  int64_t capacity = 0;
  // The size asked for is rounded up to whole blocks: 100 becomes one block of 4096, and 5000
  // becomes two, 8192.
  SetBufferSize(100, 4096, buffer, capacity);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(capacity, 4096);
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0);
  std::memset(buffer, 0xAB, 4096);
  SetBufferSize(5000, 4096, buffer, capacity);
  EXPECT_EQ(capacity, 8192);
  // Growing may move the buffer, so the pointer is taken again. The old 4096 bytes must come along
  // unchanged, and only the added half is zeroed.
  bytes = static_cast<unsigned char*>(buffer);
  EXPECT_EQ(bytes[4095], 0xAB);
  for (int i = 4096; i < 8192; ++i) ASSERT_EQ(bytes[i], 0);
  SetBufferSize(10, 4096, buffer, capacity);  // never shrinks
  EXPECT_EQ(capacity, 8192);
  EXPECT_EQ(bytes[0], 0xAB);
  // A size of 0 releases the buffer and clears both pointer and capacity, so this call is also the
  // cleanup. A negative size acts the same way, even on a buffer already null.
  SetBufferSize(0, 4096, buffer, capacity);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(capacity, 0);
  SetBufferSize(-5, 4096, buffer, capacity);
  EXPECT_EQ(buffer, nullptr);

  unsigned char small[8];
  std::memset(small, 1, sizeof small);
  ZeroFillBytes(small, 4);
  EXPECT_EQ(small[3], 0);
  EXPECT_EQ(small[4], 1);
}

TEST(Buffers, AssignListCopiesItemsAndRoom) {
  int a = 1, b = 2, c = 3;
  std::vector<int*> source{&a, &b, &c};
  // The target takes over the source's reserved room as well as its items: three items, yet a
  // capacity of at least 64.
  source.reserve(64);
  std::vector<int*> dest{&c, &c, &c, &c, &c};  // longer than the source: the rest goes
  AssignList(source, dest);
  EXPECT_EQ(dest, source);
  EXPECT_GE(dest.capacity(), 64u);
  // Assigning a list to itself must keep its items, which a routine that clears the target first
  // would lose.
  AssignList(dest, dest);
  EXPECT_EQ(dest, source);
  AssignList(std::vector<int*>{}, dest);
  EXPECT_TRUE(dest.empty());
}

TEST(CharacterClassesAndMinMax, Cases) {
  for (int c = 0; c < 256; ++c) {
    // Plain char may be signed, so bytes from 128 up can arrive negative. The expected answers are
    // worked out from the int instead.
    const char ch = static_cast<char>(c);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Bytes 128 to 254 may start an identifier; 255 is the one high byte left out.
    EXPECT_EQ(IsIdentStartChar(ch), letter || c == '_' || (c >= 128 && c <= 254)) << c;
    EXPECT_EQ(IsDigitChar(ch), c >= '0' && c <= '9') << c;
    EXPECT_EQ(IsIdentChar(ch), IsIdentStartChar(ch) || IsDigitChar(ch)) << c;
    EXPECT_EQ(IsIdentExtraChar(ch), c == '!' || c == '$' || c == '@') << c;
  }
  EXPECT_EQ(MaxInteger(-1, 3), 3);
  EXPECT_EQ(MinInteger(-1, 3), -1);
  // The two extremes show that the comparison is direct: a difference between them would overflow.
  EXPECT_EQ(MaxInt64(INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(MinWord(65535, 2), 2);
  EXPECT_EQ(MaxSmallInt(-32768, -2), -2);
  EXPECT_EQ(MinCurrency(30400, -1), -1);
  EXPECT_EQ(MaxFloat(1.5L, -2.0L), 1.5L);
  EXPECT_EQ(MaxByte(200, 201), 201);
}

// Blocks a class hands back wait on its thread's shelf for the next object
// of the class; an object made there starts as on a fresh block, and
// nothing else takes them.
struct TShelved {
  // The nonzero default tells an object that was constructed anew from one that merely shows what
  // the block held before.
  int32_t value = 7;
  char bytes[200] = {};
  static void* operator new(size_t size) { return TRecycledBlocks<TShelved, 2>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TShelved, 2>::Give(block, size); }
};
// Inherits both operators, so its 304 bytes are asked of a shelf whose blocks hold 204. Built on a
// kept block, the object would run past the end.
struct TLargerShelved : TShelved {
  char more[100] = {};
};

TEST(RecycledBlocks, FreedBlocksWaitForTheNextObjectOfTheirClassOnly) {
  using TShelf = TRecycledBlocks<TShelved, 2>;
  struct TCase {
    const char* name;
    std::function<bool()> holds;
  };
  // The cases share this thread's shelf, so their order matters. The first expects 0 waiting once
  // its second object is made, which needs an empty shelf at the start; it leaves one block, and
  // the third fills the shelf to its limit of 2.
  const std::vector<TCase> cases = {
      {"the block freed last is the next one made",
       [] {
         TShelved* a = new TShelved;
         void* at = a;
         delete a;
         TShelved* b = new TShelved;
         const bool same = static_cast<void*>(b) == at && TShelf::Waiting() == 0;
         delete b;
         return same;
       }},
      {"an object made on a kept block starts as on a fresh one",
       [] {
         TShelved* a = new TShelved;
         a->value = 99;
         a->bytes[10] = 'x';
         delete a;
         TShelved* b = new TShelved;
         const bool fresh = b->value == 7 && b->bytes[10] == 0;
         delete b;
         return fresh;
       }},
      {"no more than the shelf's size wait; the rest go back",
       [] {
         std::vector<TShelved*> made;
         for (int i = 0; i < 5; ++i) made.push_back(new TShelved);
         for (TShelved* m : made) delete m;
         return TShelf::Waiting() == 2;
       }},
      {"a derived class of another size is not kept",
       [] {
         const size_t before = TShelf::Waiting();
         TLargerShelved* d = new TLargerShelved;
         const bool fromAllocator = TShelf::Waiting() == before;
         delete d;
         return fromAllocator && TShelf::Waiting() == before;
       }},
      {"another thread keeps its own and gives them back when it ends",
       [] {
         const size_t before = TShelf::Waiting();
         size_t inThread = 0;
         std::thread t([&] {
           // A new thread starts with an empty shelf, so one object made and deleted leaves
           // exactly 1 there, whatever the outer thread holds.
           delete new TShelved;
           inThread = TShelf::Waiting();
         });
         t.join();
         return inThread == 1 && TShelf::Waiting() == before;
       }},
      {"a null block is nothing", [] {
         const size_t before = TShelf::Waiting();
         TShelf::Give(nullptr, sizeof(TShelved));
         return TShelf::Waiting() == before;
       }},
  };
  for (const TCase& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

// Arrays whose storage waits on the thread's shelf for the next array of
// exactly its length: two arrays alive at once never share a block, the
// elements are made afresh, and the shelf holds a bounded number of blocks
// of a bounded size.
struct TArrayItem {
  // With its 60 bytes of text an item takes 64 bytes, so the shelf's bound of 64 * 10 admits
  // arrays of up to ten items.
  int32_t value = 5;
  char bytes[60] = {};
};
using TArrayShelf = TRecycledArrayAllocator<TArrayItem, 3, 64 * 10>;
using TShelvedArray = std::vector<TArrayItem, TArrayShelf>;

TEST(RecycledArrayAllocator, FreedStorageWaitsForTheNextArrayOfItsLengthOnly) {
  struct TCase {
    const char* name;
    std::function<bool()> holds;
  };
  const std::vector<TCase> cases = {
      {"the storage freed is the next array's of that length, made afresh",
       [] {
         const void* at = nullptr;
         {
           TShelvedArray a(4);
           a[2].value = 99;
           at = a.data();
         }
         TShelvedArray b(4);
         return b.data() == at && b[2].value == 5;
       }},
      {"two arrays alive at once have blocks of their own",
       [] {
         { TShelvedArray a(4), b(4); }
         TShelvedArray c(4), d(4);
         for (TArrayItem& i : c) i.value = 1;
         for (TArrayItem& i : d) i.value = 2;
         return c.data() != d.data() &&
                std::all_of(c.begin(), c.end(), [](const TArrayItem& i) { return i.value == 1; });
       }},
      {"another length is not given a waiting block",
       [] {
         const void* at = nullptr;
         {
           TShelvedArray a(4);
           at = a.data();
         }
         // Three items would fit into the waiting block of four, but lengths must match exactly.
         // The block is still there for the array of four that follows.
         TShelvedArray b(3);
         TShelvedArray c(4);
         return b.data() != at && c.data() == at;
       }},
      {"a full shelf lets its oldest go for the newest",
       [] {
         // Held by pointer so that the order of freeing can be chosen; plain locals would go in
         // reverse.
         auto a = std::make_unique<TShelvedArray>(1);
         auto b = std::make_unique<TShelvedArray>(2);
         auto c = std::make_unique<TShelvedArray>(3);
         auto d = std::make_unique<TShelvedArray>(6);
         const void* last = d->data();
         for (auto* freed : {&a, &b, &c, &d}) freed->reset();
         const bool full = TArrayShelf::Waiting() == 3;
         // The shelf holds three, so freeing the fourth array pushed out the block of length 1.
         // This array therefore gets fresh storage and the count stays at 3, while the array of
         // six takes the newest block and brings it to 2.
         TShelvedArray oldest(1);
         const bool oldestGone = TArrayShelf::Waiting() == 3;
         TShelvedArray newest(6);
         return full && oldestGone && newest.data() == last && TArrayShelf::Waiting() == 2;
       }},
      {"a block past the size bound never waits",
       [] {
         const size_t before = TArrayShelf::Waiting();
         { TShelvedArray large(11); }
         // Eleven items take 704 bytes, past the bound of 640, so the storage goes straight back.
         return TArrayShelf::Waiting() == before;
       }},
      {"another thread keeps its own and gives them back when it ends",
       [] {
         const size_t before = TArrayShelf::Waiting();
         size_t inThread = 0;
         std::thread t([&] {
           { TShelvedArray a(2); }
           inThread = TArrayShelf::Waiting();
         });
         t.join();
         return inThread == 1 && TArrayShelf::Waiting() == before;
       }},
  };
  for (const TCase& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

}  // namespace
