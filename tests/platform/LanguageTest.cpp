/*
 * Checks the language manager from file to text: a test writes small .lng files to a temporary
 * folder, scans it, switches languages by index and compares what LangText returns. A text comes
 * from the active file, else from the registered defaults, else it is the constant's own name. The
 * fixture's tests share the manager that LangManager returns, so TearDown scans again to drop what
 * a test loaded. Placeholder formatting is checked without the fixture, and messages are caught by
 * a sink that is set for one test.
 */
#include "platform/Language.h"

#include <gtest/gtest.h>

#include <limits>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// Binary mode keeps line ends and odd bytes exactly as given. The stream is a temporary that
// closes at the end of the statement, so the file is complete before the scan.
void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The program's language manager over a fresh folder; the built-in language
// is active again afterwards.
class LanguageTest : public ::testing::Test {
 protected:
  TTempDir dir;
  TLanguageManager& lang = LangManager();

  // Runs once before the first test of the suite. Running it again is harmless, since equal texts
  // may be registered twice.
  static void SetUpTestSuite() {
    RegisterLanguageDefaults({
        {"sTestGreeting", "Hello %s"},
        {"sTestCount", "%d records of %s"},
        {"sTestOnlyDefault", "Only English"},
        {"sTestPlain", "Plain text"},
    });
  }
  // The folder "none" is not created by any test, so this scan leaves just the built-in language.
  void TearDown() override { lang.ScanForLangFiles(dir.file("none")); }

  void Scan() { lang.ScanForLangFiles(dir.path().string()); }
};

TEST_F(LanguageTest, DefaultsAndUnknownConstants) {
  EXPECT_EQ(LangText("sTestPlain"), "Plain text");
  EXPECT_EQ(LangText("STESTPLAIN"), "Plain text");  // names compare without case
  EXPECT_EQ(LangText("sNoSuchConstant"), "sNoSuchConstant");
  // LangText echoes an unknown name, while LanguageDefault returns an empty text, so a caller can
  // tell that no default exists.
  EXPECT_EQ(LanguageDefault("sNoSuchConstant"), "");
  // Registering the same text again is harmless: libraries register on use.
  EXPECT_NO_THROW(RegisterLanguageDefaults({{"sTestPlain", "Plain text"}}));
}

TEST_F(LanguageTest, ConflictingDefaultIsAProgrammingError) {
  EXPECT_THROW(RegisterLanguageDefaults({{"sTestPlain", "Other text"}}), ELanguageError);
  // The conflict is found although the name differs in case, and the first text stays in force.
  EXPECT_THROW(RegisterLanguageDefaults({{"stestplain", "Other text"}}), ELanguageError);
  EXPECT_EQ(LangText("sTestPlain"), "Plain text");
}

TEST_F(LanguageTest, FileOverridesDefaultsOfTheActiveLanguageOnly) {
  Write(dir.file("de.lng"),
        "[Language]\nName=Deutsch\n"
        "[Constants]\nsTestGreeting=Hallo %s\nsTestPlain=Schlichter Text \xC3\xA4\xC3\xB6\xC3\xBC\n");
  Scan();
  EXPECT_EQ(LangText("sTestPlain"), "Plain text");  // the built-in language is active after a scan
  // Index 0 is the built-in language, so the single file of the folder is index 1.
  lang.SetLanguageIndex(1);
  EXPECT_EQ(LangText("sTestPlain"), "Schlichter Text \xC3\xA4\xC3\xB6\xC3\xBC");
  EXPECT_EQ(LangText("sTestGreeting", {"Welt"}), "Hallo Welt");
  EXPECT_EQ(LangText("sTestOnlyDefault"), "Only English");
  EXPECT_EQ(LangText("sNoSuchConstant"), "sNoSuchConstant");
  lang.SetLanguageIndex(0);
  EXPECT_EQ(LangText("sTestGreeting", {"World"}), "Hello World");
}

TEST_F(LanguageTest, ScanFindsOnlyLanguageFilesOfTheFolderItself) {
  lang.ScanForLangFiles(dir.file("missing"));
  EXPECT_EQ(lang.LanguageNames(), std::vector<std::string>{"English"});

  // Neither the file in the subfolder, the directory named like a language file nor the .txt file
  // may be listed. UPPER.LNG counts because the extension is compared without case; the two files
  // that give no Name appear under their file names without extension.
  std::filesystem::create_directory(dir.file("sub"));
  Write(dir.file("sub/inner.lng"), "[Language]\nName=Inner\n");
  std::filesystem::create_directory(dir.file("folder.lng"));
  Write(dir.file("notes.txt"), "[Language]\nName=Notes\n");
  Write(dir.file("UPPER.LNG"), "[Language]\nName=Upper\n");
  Write(dir.file("noname.lng"), "[Constants]\nsTestPlain=x\n");
  Write(dir.file("empty.lng"), "");
  Scan();
  EXPECT_EQ(lang.LanguageNames(), (std::vector<std::string>{"English", "empty", "noname", "Upper"}));
}

TEST_F(LanguageTest, ListIsBuiltInFirstThenByFileName) {
  Write(dir.file("b.lng"), "[Language]\nName=Alpha\n");
  Write(dir.file("a.lng"), "[Language]\nName=Zulu\n");
  Write(dir.file("C.lng"), "[Language]\nName=Mid\n");
  Scan();
  // The files sort as a, b, C whatever their language names are. C comes after b, so case does not
  // matter in the order.
  EXPECT_EQ(lang.LanguageNames(), (std::vector<std::string>{"English", "Zulu", "Alpha", "Mid"}));
  EXPECT_EQ(lang.LanguageCount(), 4);
}

TEST_F(LanguageTest, DamagedLinesAreSkippedAndTheRestKept) {
  // Starts with a UTF-8 byte order mark. A header without its closing bracket ends the section
  // before it, so the lines below it are lost until the next good header.
  Write(dir.file("bad.lng"),
        "\xEF\xBB\xBFsTestPlain=before any section\r\n"
        "[Language]\r\nName=Broken\r\n"
        "[Constants]\r\n"
        "no equals sign here\r\n"
        "=value without key\r\n"
        "sTestGreeting=\xFF\xFE not UTF-8 %s\r\n"
        "sTestCount=over long \xC0\xAF\r\n"
        "  sTestOnlyDefault  =  kept blanks  \r\n"
        "sTestPlain=first\r\n"
        "sTestPlain=second\r\n"
        "sEscapes=a\\nb\\\\n\\x\r\n"
        "[Constants\r\n"
        "sInBrokenSection=lost\r\n"
        "[Constants]\r\n"
        "sAfter=found\r\n"
        "sTruncated=no newline at the end");
  Scan();
  ASSERT_EQ(lang.LanguageNames(), (std::vector<std::string>{"English", "Broken"}));
  lang.SetLanguageIndex(1);
  EXPECT_EQ(LangText("sTestOnlyDefault"), "  kept blanks  ");
  EXPECT_EQ(LangText("sTestPlain"), "first");
  EXPECT_EQ(LangText("sTestGreeting"), "Hello %s");  // the invalid line fell back to English
  EXPECT_EQ(LangText("sTestCount"), "%d records of %s");
  // The file holds a\nb\\n\x: the first pair becomes a line break, the double backslash becomes
  // one and leaves the n as a letter, and the unknown \x stays as written.
  EXPECT_EQ(LangText("sEscapes"), "a\nb\\n\\x");
  EXPECT_EQ(LangText("sInBrokenSection"), "sInBrokenSection");
  EXPECT_EQ(LangText("sAfter"), "found");
  EXPECT_EQ(LangText("sTruncated"), "no newline at the end");
}

TEST_F(LanguageTest, SwitchingOutsideTheListSelectsTheBuiltInLanguage) {
  Write(dir.file("a.lng"), "[Language]\nName=A\n[Constants]\nsTestPlain=A text\n");
  Write(dir.file("b.lng"), "[Language]\nName=B\n[Constants]\nsTestPlain=B text\n");
  Scan();
  int changes = 0;
  const int id = lang.AddChangeListener([&] { ++changes; });
  // The count goes up only when the active index really changes: with indexes 0 to 2 valid, 3
  // falls back to 0 and counts, while 99 right after -1 finds 0 already active and does not.
  struct Case { int index; int active; const char* text; int changes; };
  const Case cases[] = {
      {2, 2, "B text", 1}, {2, 2, "B text", 1},  // the same language again tells nobody
      {3, 0, "Plain text", 2}, {1, 1, "A text", 3}, {-1, 0, "Plain text", 4}, {99, 0, "Plain text", 4},
  };
  for (const auto& c : cases) {
    lang.SetLanguageIndex(c.index);
    EXPECT_EQ(lang.LanguageIndex(), c.active) << c.index;
    EXPECT_EQ(LangText("sTestPlain"), c.text) << c.index;
    EXPECT_EQ(changes, c.changes) << c.index;
  }
  lang.SetLanguageIndex(1);
  Scan();  // a new scan starts again with the built-in language
  EXPECT_EQ(lang.LanguageIndex(), 0);
  // Four changes from the table, one for the switch to 1 and one for the scan that goes back to 0.
  EXPECT_EQ(changes, 6);
  lang.RemoveChangeListener(id);
  lang.SetLanguageIndex(1);
  EXPECT_EQ(changes, 6);
}

TEST_F(LanguageTest, ListenerMayRemoveAnotherDuringNotification) {
  Write(dir.file("a.lng"), "[Language]\nName=A\n");
  Scan();
  int second = 0, secondId = 0;
  // Takes secondId by reference, because the second listener gets its id only after this one is
  // added. The removed listener must not be called in the round already under way.
  const int firstId = lang.AddChangeListener([&] { lang.RemoveChangeListener(secondId); });
  secondId = lang.AddChangeListener([&] { ++second; });
  lang.SetLanguageIndex(1);
  EXPECT_EQ(second, 0);
  // The listener refers to locals of this test, and the scan in TearDown changes the language once
  // more, so it has to go first.
  lang.RemoveChangeListener(firstId);
}

TEST(FormatTextTest, Placeholders) {
  struct Case { const char* format; std::vector<TFormatArg> args; const char* expected; };
  // An explicit index also moves the position for what follows: after %0:s the plain %s takes
  // argument 1, giving b. Precision in %.2s counts characters, so two letters of two bytes each
  // are kept. Placeholders without a matching argument stay as written.
  const Case cases[] = {
      {"%d records of %s", {12, "Holders"}, "12 records of Holders"},
      {"100%% done", {}, "100% done"},
      // A '%' inside an argument is text, never a placeholder.
      {"Name: %s, %d", {"50%s %d %%", 7}, "Name: 50%s %d %%, 7"},
      {"%1:s before %0:s, then %s", {"a", "b", "c"}, "b before a, then b"},
      {"[%5d][%-5d][%.3d]", {42, 42, 7}, "[   42][42   ][007]"},
      {"[%6s][%-6s][%.2s]", {"ab", "ab", "\xC3\xA4\xC3\xB6\xC3\xBC"}, "[    ab][ab    ][\xC3\xA4\xC3\xB6]"},
      {"%x %u", {255, -1}, "FF 4294967295"},
      {"%d %u %x of %d", {0, 0, 0, -0}, "0 0 0 of 0"},  // a zero still shows its digit
      {"%f %.1f %n %m", {1.5, 2.26, 1234567.891, 3}, "1.50 2.3 1,234,567.89 3.00"},
      {"%g", {0.1}, "0.1"},
      {"%s and %d", {5, "text"}, "5 and text"},  // mismatched types still show the values
      {"Missing %s and %d", {"one"}, "Missing one and %d"},
      {"Unknown %q and %", {"x"}, "Unknown %q and %"},
      {"%9:s", {"x"}, "%9:s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatText(c.format, c.args), c.expected) << c.format;
  // A floating argument in an integer placeholder: truncated when it fits,
  // shown as the number it is when it does not.
  const std::pair<double, const char*> floats[] = {
      {2.9, "2"},
      {-2.9, "-2"},
      {9.2e18, "9200000000000000000"},
      {9.3e18, "9.3e+18"},
      {-1e300, "-1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  // A signed 64-bit integer ends near 9.22e18, so 9.2e18 is still shown as an integer and 9.3e18
  // is not. For %x and %u the test asks only that some text comes back.
  for (const auto& [value, expected] : floats) {
    EXPECT_EQ(FormatText("%d", {value}), expected) << value;
    EXPECT_FALSE(FormatText("%x|%u", {value, value}).empty());
  }
  // A translator's absurd width is capped instead of filling memory.
  EXPECT_EQ(FormatText("%999999999999d|", {1}), std::string(1023, ' ') + "1|");
}

TEST_F(LanguageTest, MessageSinkSeesTheConstantName) {
  std::vector<TMessageRequest> shown;
  const TMessageSink previous = SetMessageSink([&](const TMessageRequest& r) {
    shown.push_back(r);
    return mrNo;
  });
  Write(dir.file("de.lng"), "[Language]\nName=Deutsch\n[Constants]\nsTestCount=%d S\xC3\xA4tze in %s\n");
  Scan();
  lang.SetLanguageIndex(1);
  EXPECT_EQ(ShowLangMessage("sTestCount", TMsgDlgType::mtConfirmation, mbYes | mbNo, {3, "50% of %s"}), mrNo);
  ShowLangMessage("sTestPlain");
  // Put back before the first ASSERT, which may leave the test early while the sink still refers
  // to the local list.
  SetMessageSink(previous);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].constant, "sTestCount");
  // The argument's own %s is not expanded, and the text comes from the file of the active
  // language.
  EXPECT_EQ(shown[0].text, "3 S\xC3\xA4tze in 50% of %s");
  EXPECT_EQ(shown[0].type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(shown[0].buttons, unsigned(mbYes | mbNo));
  EXPECT_EQ(shown[1].constant, "sTestPlain");
  EXPECT_EQ(shown[1].text, "Plain text");
  EXPECT_EQ(shown[1].buttons, unsigned(mbOK));
}

}  // namespace
