// The shell's rules without windows: command line, data-folder removal,
// program folder, serial-port list, automatic download, login, texts,
// version and desktop registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app/shell/AppTexts.h"
#include "app/shell/CommsGlue.h"
#include "app/shell/DesktopIntegration.h"
#include "app/shell/Login.h"
#include "app/data/Settings.h"
#include "app/data/SiteData.h"
#include "app/shell/Startup.h"
#include "app/data/ZRKToolbox.h"
#include "platform/AppPaths.h"
#include "platform/Language.h"
#include "tests/support/TempDir.h"

namespace {

// The word is matched whole, so "CREATEX" is Unknown. An empty argument still counts as a word and
// gives Unknown, while no argument at all gives None. Arguments that begin with dashes are passed
// over, known or not, which is why "--login-stdin" may stand before "create".
TEST(CommandLine, FirstNonOptionArgumentIsTheWordInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    TCommandWord word;
    bool stdinLogin;
    std::string snapshot;
  };
  const Case cases[] = {
      {{}, TCommandWord::None, false, ""},
      {{"CREATE"}, TCommandWord::Create, false, ""},
      {{"create"}, TCommandWord::Create, false, ""},
      {{"Create", "DELETE"}, TCommandWord::Create, false, ""},  // a second word is ignored
      {{"delete"}, TCommandWord::Delete, false, ""},
      {{"DELETE", "whatever"}, TCommandWord::Delete, false, ""},
      {{"backup"}, TCommandWord::Unknown, false, ""},
      {{"CREATEX"}, TCommandWord::Unknown, false, ""},
      {{""}, TCommandWord::Unknown, false, ""},
      {{"--login-stdin", "create"}, TCommandWord::Create, true, ""},
      {{"--snapshot=/tmp/a b.png"}, TCommandWord::None, false, "/tmp/a b.png"},
      {{"--unknown-option"}, TCommandWord::None, false, ""},
  };
  for (const auto& c : cases) {
    TCommandLine l = ParseCommandLine(c.args);
    EXPECT_EQ(l.Word, c.word) << testing::PrintToString(c.args);
    EXPECT_EQ(l.LoginFromStdin, c.stdinLogin);
    EXPECT_EQ(l.SnapshotFile, c.snapshot);
  }
}

// The guard covers the two folders themselves and whatever contains them, not what lies inside:
// program/Data and home/site may go. The "elsewhere" folder is never created here, so a folder
// that does not exist is not refused for that reason.
TEST(DataFolderRemoval, RefusesRootHomeAndTheProgramFolderAndWhatHoldsThem) {
  TTempDir t;
  const std::string program = t.file("prog");
  const std::string home = t.file("home");
  std::filesystem::create_directories(program + "/Data");
  std::filesystem::create_directories(home + "/site");
  // The link's path shares no text with home's, so the refusal has to come from resolving the
  // path, not from comparing strings.
  std::filesystem::create_symlink(home, t.file("link-to-home"));
  struct Case {
    std::string folder;
    bool refused;
  };
  const Case cases[] = {
      {"/", true},
      {"//", true},
      {"/tmp/..", true},
      {"", true},
      {"Data", true},  // relative: depends on the working directory
      {home, true},
      {home + "/", true},
      {home + "/site/..", true},
      {t.file("link-to-home"), true},
      {program, true},
      {program + "/", true},
      {t.path().string(), true},  // holds both
      {program + "/Data", false},
      {home + "/site", false},
      {t.file("elsewhere"), false},
  };
  // An empty refusal text means removal is allowed. The program folder is passed with a trailing
  // slash while the table names it both with and without one, so the spelling must not matter.
  for (const auto& c : cases)
    EXPECT_EQ(!DataFolderRemovalRefusal(c.folder, program + "/", home).empty(), c.refused) << c.folder;
}

// The arguments are the home variable, the executable's folder, whether that folder is writable,
// and the XDG data folder. The variable wins even over a writable folder, and an empty executable
// folder is passed over although the flag says writable. Each result ends in exactly one slash,
// whether or not the input had one.
TEST(ProgramFolder, HomeVariableThenWritableExecutableFolderThenXdgData) {
  EXPECT_EQ(ChooseAppPath("/opt/site", "/usr/bin", true, "/home/u/.local/share"), "/opt/site/");
  EXPECT_EQ(ChooseAppPath("/opt/site/", "/usr/bin", false, "/x"), "/opt/site/");
  EXPECT_EQ(ChooseAppPath("", "/build/app", true, "/home/u/.local/share"), "/build/app/");
  EXPECT_EQ(ChooseAppPath("", "/usr/bin", false, "/home/u/.local/share"),
            "/home/u/.local/share/quorvix-vanto/");
  EXPECT_EQ(ChooseAppPath("", "", true, "/d/"), "/d/quorvix-vanto/");
}

TEST(ComPorts, EntryIsFoundFromTheEndAndNumbersComeFromTheFourthCharacter) {
  const std::vector<std::string> list = {"COM1", "COM10", "COM3", "COM3"};
  // COM3 stands at 2 and 3, and the search from the end returns 3. The result is an index into the
  // list, not a port number, and -1 means no entry.
  EXPECT_EQ(ComPortEntryFor(list, 3), 3);
  // Port 1 must not stop at "COM10", which a search from the end meets first; the whole number has
  // to match.
  EXPECT_EQ(ComPortEntryFor(list, 1), 0);
  EXPECT_EQ(ComPortEntryFor(list, 10), 1);
  EXPECT_EQ(ComPortEntryFor(list, 2), -1);
  EXPECT_EQ(ComPortEntryFor({}, 1), -1);
  EXPECT_EQ(ComPortNumberOf("COM7"), 7);
  EXPECT_EQ(ComPortNumberOf("COM12"), 12);
  // Everything after the third character must be digits that fit an int. EXPECT_THROW takes only
  // invalid_argument or a class derived from it, so the out_of_range that std::stoi throws for the
  // long number would fail here.
  for (const char* bad : {"", "COM", "COMx", "COM-1", "COM1 ", "COM99999999999"})
    EXPECT_THROW(ComPortNumberOf(bad), std::invalid_argument) << bad;
}

// The captions are built from registered texts, so registration comes first. Port 0 stands for no
// port and leaves the number out.
TEST(ComPorts, StatusCaptionsUseTheLanguageTextsInUpperCase) {
  RegisterApplicationTexts();
  EXPECT_EQ(PortStatusCaption(3, true), "COM3 OPEN");
  EXPECT_EQ(PortStatusCaption(3, false), "COM3 CLOSED");
  EXPECT_EQ(PortStatusCaption(0, false), "COM CLOSED");
}

// ---- Automatic download ----

TEST(DownloadCountdown, RateBelowOneMinuteCountsAsOneMinute) {
  // The upper limit keeps the seconds within an int: INT32_MAX / 60 is 35791394, and 60 times that
  // is 2147483640, just below INT32_MAX.
  const std::pair<int, int> cases[] = {{-5, 1}, {0, 1}, {1, 1}, {240, 240}, {INT32_MAX, INT32_MAX / 60}};
  for (auto [stored, minutes] : cases) {
    EXPECT_EQ(EffectiveDownloadRateMinutes(stored), minutes) << stored;
    TDownloadCountdown c;
    c.Restart(stored);
    EXPECT_EQ(c.Seconds, minutes * 60) << stored;
  }
}

// All three rates count as one minute. The 60th tick itself returns true and reloads the countdown
// from the rate it is given, with no call to Restart, so 200 ticks start downloads at 60, 120 and
// 180 and leave the fourth minute unfinished.
TEST(DownloadCountdown, StartsAfterTheRateAndNotEverySecondWithRateZero) {
  for (int rate : {0, -1, 1}) {
    TDownloadCountdown c;
    c.Restart(rate);
    std::vector<int> starts;
    for (int second = 1; second <= 200; ++second)
      if (c.Tick(true, true, rate)) starts.push_back(second);
    EXPECT_EQ(starts, (std::vector<int>{60, 120, 180})) << rate;
  }
}

TEST(DownloadCountdown, ACountdownThatRunsOutWhileBlockedRetriesOnALaterTick) {
  TDownloadCountdown c;
  c.Restart(1);
  // 59 ticks bring 60 seconds down to 1, so the next tick is the one that runs out.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(c.Tick(true, true, 1));
  // The communications window is showing when the minute is up.
  EXPECT_FALSE(c.Tick(true, false, 1));
  // The countdown waits at 0; it neither goes negative nor reloads until a download really starts.
  EXPECT_EQ(c.Seconds, 0);
  EXPECT_FALSE(c.Tick(true, false, 1));
  // It closes: the next second starts the download and a new minute.
  EXPECT_TRUE(c.Tick(true, true, 1));
  EXPECT_EQ(c.Seconds, 60);
}

// Being switched off blocks the start but not the counting. After 60 of the 100 ticks the
// countdown rests at 0, so the first tick after switching on starts a download at once instead of
// waiting another minute.
TEST(DownloadCountdown, CountsDownWhileOffAndStartsNothing) {
  TDownloadCountdown c;
  c.Restart(1);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(c.Tick(false, true, 1));
  EXPECT_EQ(c.Seconds, 0);
  EXPECT_TRUE(c.Tick(true, true, 1));
}

// A random walk of ticks against a plain model: a download starts exactly
// when automatic download is on, the countdown is out and it can start.
TEST(DownloadCountdown, MatchesASimpleModelOverRandomTicks) {
  // The fixed seed gives the same walk in every run, so a failing step number can be reproduced.
  std::mt19937 gen(7);
  TDownloadCountdown c;
  c.Restart(2);
  int model = 120;
  for (int i = 0; i < 20000; ++i) {
    bool on = gen() % 4 != 0, can = gen() % 3 != 0;
    // The model counts down before it tests, so a rate of 2 can start on the 120th tick and not on
    // the 121st.
    if (model > 0) --model;
    bool expect = on && model < 1 && can;
    if (expect) model = 120;
    // Stops at the first difference, since the steps after it would only repeat the same
    // divergence.
    ASSERT_EQ(c.Tick(on, can, 2), expect) << i;
    ASSERT_EQ(c.Seconds, model);
  }
}

// ---- Login rules ----

class LoginLogicTest : public ::testing::Test {
 protected:
  // Assigns the whole user table, so calling it again within a test undoes password changes. Each
  // user is a name, a password and an access level. The Data folder must exist because Load throws
  // for a missing one.
  void SetUp() override {
    std::filesystem::create_directories(dir.file("Data"));
    data.Users = {{"Administrator", "tulip", 2}, {"anna", "Secret", 0}, {"bob", "", 1}};
  }
  TScopedRegistry registry;
  TTempDir dir;
  TMemorySiteData data;
};

// A password that differs only in case counts as a failure like any other. Refused stays false
// through the second failure and turns true with the third.
TEST_F(LoginLogicTest, ThreeFailuresRefuseAndTheCounterReadsNOfThree) {
  TLoginLogic logic(data, dir.file("Data"));
  logic.Load();
  auto a = logic.Attempt("anna", "x");
  EXPECT_TRUE(a.Counted);
  EXPECT_FALSE(a.Accepted);
  EXPECT_EQ(a.CounterText, "(1/3)");
  a = logic.Attempt("anna", "secret");  // case matters
  EXPECT_EQ(a.CounterText, "(2/3)");
  EXPECT_FALSE(a.Refused);
  a = logic.Attempt("anna", "SECRET");
  EXPECT_EQ(a.CounterText, "(3/3)");
  EXPECT_TRUE(a.Refused);
}

// Success does not add to the counter text or clear it: after two failures it still reads (2/3).
// The level comes from anna's row, where it is 0.
TEST_F(LoginLogicTest, CorrectPasswordAfterTwoFailuresIsAcceptedAtTheUsersLevel) {
  TLoginLogic logic(data, dir.file("Data"));
  logic.Load();
  logic.Attempt("anna", "a");
  logic.Attempt("anna", "b");
  auto a = logic.Attempt("anna", "Secret");
  EXPECT_TRUE(a.Accepted);
  EXPECT_FALSE(a.MustChangePassword);
  EXPECT_EQ(a.AccessLevel, 0);
  EXPECT_EQ(a.CounterText, "(2/3)");
}

TEST_F(LoginLogicTest, ComparisonsAreExact) {
  struct Case {
    std::string user, typed;
    bool counted, accepted;
  };
  const Case cases[] = {
      {"bob", "", true, true},  // an empty stored password takes an empty text
      {"bob", " ", true, false},
      {"anna", "Secret ", true, false},
      {"Anna", "Secret", false, false},  // user names are exact too; nothing counts
      {"", "Secret", false, false},
      {"Administrator", "TULIP", true, false},
  };
  // A new logic object for each row keeps failures from adding up, so FailedAttempts can only be 0
  // or 1. An unknown or empty name is neither counted nor accepted.
  for (const auto& c : cases) {
    TLoginLogic logic(data, dir.file("Data"));
    logic.Load();
    auto a = logic.Attempt(c.user, c.typed);
    EXPECT_EQ(a.Counted, c.counted) << c.user << "/" << c.typed;
    EXPECT_EQ(a.Accepted, c.accepted) << c.user << "/" << c.typed;
    EXPECT_EQ(logic.FailedAttempts(), c.counted && !c.accepted ? 1 : 0);
  }
}

// Accepting the built-in password only raises MustChangePassword; the replacement is a separate
// call. ChangePassword returns the name of a text constant when it refuses and an empty string
// when it has stored the new password.
TEST_F(LoginLogicTest, BuiltInPasswordMustBeReplacedAndTheNewOneChecked) {
  TLoginLogic logic(data, dir.file("Data"));
  logic.Load();
  auto a = logic.Attempt("Administrator", "tulip");
  ASSERT_TRUE(a.Accepted);
  EXPECT_TRUE(a.MustChangePassword);
  std::string detail;
  struct Case {
    std::string fresh, repeated, constant;
  };
  // The refusals cover a mismatch, an empty password, the built-in one again, 21 characters and a
  // control character. Apart from the first row both entries agree, so the mismatch check cannot
  // be what refuses them.
  const Case refused[] = {
      {"abc", "abd", "sPasswordsDiffer"},
      {"", "", "sPasswordUnusable"},
      {"tulip", "tulip", "sPasswordUnusable"},
      {std::string(21, 'x'), std::string(21, 'x'), "sPasswordUnusable"},
      {"a\tb", "a\tb", "sPasswordUnusable"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(logic.ChangePassword("Administrator", c.fresh, c.repeated, detail), c.constant) << c.fresh;
    // The reason never repeats the password.
    if (!c.fresh.empty()) {
      // An empty string is found at position 0 of any text, so the empty row has to skip this
      // check.
      EXPECT_EQ(detail.find(c.fresh), std::string::npos);
    }
    // A refused change must leave the stored password as it was.
    EXPECT_EQ(data.Users[0].Password, "tulip");
  }
  EXPECT_EQ(logic.ChangePassword("Administrator", "N3w-pass", "N3w-pass", detail), "");
  EXPECT_EQ(data.Users[0].Password, "N3w-pass");
  // The next login with the new password asks nothing more.
  TLoginLogic again(data, dir.file("Data"));
  // A second logic object loads the table again, which shows that the new password reached the
  // data and not just the first object's memory.
  again.Load();
  EXPECT_FALSE(again.Attempt("Administrator", "tulip").Accepted);
  auto b = again.Attempt("Administrator", "N3w-pass");
  EXPECT_TRUE(b.Accepted);
  EXPECT_FALSE(b.MustChangePassword);
}

TEST_F(LoginLogicTest, AFailedStoreOfTheNewPasswordIsReported) {
  TLoginLogic logic(data, dir.file("Data"));
  logic.Load();
  // Set after Load, so reading the users succeeds and only the store fails. The underlying message
  // comes back in detail, apart from the returned constant.
  data.FailWith = "table locked";
  std::string detail;
  EXPECT_EQ(logic.ChangePassword("Administrator", "N3w-pass", "N3w-pass", detail), "sCannotOpenDatabase");
  EXPECT_EQ(detail, "table locked");
}

TEST_F(LoginLogicTest, ServiceModeNeedsASiteSecretAndOnlyTheLatestResponseCounts) {
  TLoginLogic logic(data, dir.file("Data"));
  logic.Load();
  // Without a stored secret there is no challenge to answer, and asking for one does not switch
  // service mode on.
  EXPECT_FALSE(logic.NewServiceChallenge().has_value());
  EXPECT_FALSE(logic.ServiceMode());

  TZRKToolbox store;
  store.SetApplicationName(kAppName);
  ASSERT_TRUE(store.WriteValue(kServiceSecret, TVariant::String("north gate")));
  auto first = logic.NewServiceChallenge();
  ASSERT_TRUE(first.has_value());
  std::string oldResponse = TZRKToolbox::ServiceResponse("north gate", *first);
  std::string challenge;
  // Two challenges could happen to share a response, and the old response would then rightly be
  // accepted. Drawing until the responses differ makes the rejection below depend on the challenge
  // alone.
  do challenge = *logic.NewServiceChallenge();
  while (TZRKToolbox::ServiceResponse("north gate", challenge) == oldResponse);
  const std::string response = TZRKToolbox::ServiceResponse("north gate", challenge);
  // The two wrong attempts here count as failures, so the right response arrives as the third and
  // last attempt before refusal.
  EXPECT_FALSE(logic.Attempt("anna", oldResponse).Accepted);
  EXPECT_FALSE(logic.Attempt("anna", challenge).Accepted);  // the challenge itself fails
  auto a = logic.Attempt("anna", response);
  EXPECT_TRUE(a.Accepted);
  // The response replaces only the password: the access level is still anna's own, 0.
  EXPECT_EQ(a.AccessLevel, 0);
  EXPECT_FALSE(a.MustChangePassword);
  // The stored password stays valid in service mode.
  TLoginLogic other(data, dir.file("Data"));
  other.Load();
  other.NewServiceChallenge();
  EXPECT_TRUE(other.Attempt("anna", "Secret").Accepted);
}

// A missing folder and a table that cannot be read raise the same exception from Load, so callers
// need one handler. FailWith is set before the second Load, unlike in the test of a failed store.
TEST_F(LoginLogicTest, UsersThatCannotBeReadAreAnError) {
  TLoginLogic missing(data, dir.file("NoSuchData"));
  EXPECT_THROW(missing.Load(), ESiteDataError);
  data.FailWith = "damaged table";
  TLoginLogic damaged(data, dir.file("Data"));
  EXPECT_THROW(damaged.Load(), ESiteDataError);
}

TEST_F(LoginLogicTest, ScriptedLoginChecksLikeTheDialog) {
  ::setenv("QUORVIX_HOME", dir.path().c_str(), 1);
  struct Case {
    std::string input;
    bool accepted;
    std::string adminPassword;
  };
  // The input is read as pairs of lines, name then password. After the built-in password two more
  // lines are needed, the new password and its repeat; without them the login fails and "tulip"
  // stays stored. In the second row the correct fourth pair comes too late.
  const Case cases[] = {
      {"anna\nSecret\n", true, "tulip"},
      {"anna\nx\nanna\ny\nanna\nz\nanna\nSecret\n", false, "tulip"},  // refused after three
      {"nobody\nx\nanna\nSecret\n", true, "tulip"},        // an unknown name does not count
      {"Administrator\ntulip\n", false, "tulip"},           // no new password given
      {"Administrator\ntulip\nabc1\nabc1\n", true, "abc1"},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so the table is reset for each; otherwise a password changed by
    // one row would carry over into the next.
    SetUp();
    std::istringstream in(c.input);
    EXPECT_EQ(LoginFromStream(data, in).Accepted, c.accepted) << c.input;
    EXPECT_EQ(data.Users[0].Password, c.adminPassword);
  }
  ::unsetenv("QUORVIX_HOME");
}

// ---- Texts and version ----

TEST(ApplicationTexts, EveryConstantHasItsEnglishTextAndFormatsCleanly) {
  RegisterApplicationTexts();
  RegisterApplicationTexts();  // twice is harmless
  const auto names = ApplicationTextNames();
  EXPECT_GE(names.size(), 64u);
  for (const auto& n : names) {
    const std::string text = LangText(n);
    EXPECT_FALSE(text.empty()) << n;
    // A text equal to its own constant name would show the user an identifier instead of a
    // sentence.
    EXPECT_NE(text, n) << n;
  }
  for (const char* n : {"sConfirmLogout", "sConfirmClosure", "sAccessNotAllowedToFeature",
                        "sCommsUnavailable", "sNonUploadableAP", "sDataAlreadyExists",
                        "sTerminating", "sConfirmDeleteAllData", "sDeletedAllData",
                        "sGroupsNotDefinedDefineNow", "sQVXAdministrator", "sOpen", "sClosed"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Numbers and strings both go in through the braced list and must replace their placeholders in
  // the finished sentence.
  EXPECT_EQ(LangText("sDeleteTransactionsPrompt", {12}), "Delete 12 transactions?");
  EXPECT_EQ(LangText("sCouldntDeleteRegistryEntry", {"Data"}),
            "The settings entry Data could not be deleted.");
  EXPECT_EQ(LangText("sUserTotal", {3}), "Contains 3 record(s)");
}

// Keeps the last value given to each setter. shown starts false, so a true value proves that the
// hint was switched on explicitly.
class VersionLabelSpy : public TVersionLabel {
 public:
  void SetCaption(const std::string& c) override { caption = c; }
  void SetHint(const std::string& h) override { hint = h; }
  void SetShowHint(bool s) override { shown = s; }
  std::string caption, hint;
  bool shown = false;
};

TEST(ProgramVersion, LabelsReadVersionMajorDotPatchAndTheBuild) {
  RegisterProgramVersion();
  VersionLabelSpy label;
  TZRKToolbox::ShowVersion(ExecutablePath(), label);
  std::string v = ProgramFileVersion();
  std::vector<std::string> parts;
  std::stringstream ss(v);
  // Splits the version at its dots; the checks below index up to parts[3], so the count is
  // asserted first.
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 4u) << v;
  EXPECT_EQ(label.caption, "Version " + parts[0] + "." + (parts[2].size() < 2 ? "0" : "") + parts[2]);
  // An empty major part would make the expected caption above equally wrong and still match, so it
  // is ruled out separately.
  EXPECT_EQ(label.caption.find("Version ."), std::string::npos);
  EXPECT_EQ(label.hint, "Build: " + parts[3]);
  EXPECT_TRUE(label.shown);
}

// ---- Desktop registration ----

TEST(DesktopRegistration, WritesTheMimeTypesAndTheEntryUnderTheUsersDataFolder) {
  TTempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves only
  // to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  RegisterDesktopFileTypes();
  RegisterDesktopFileTypes();  // again: nothing changes, nothing fails
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // search below.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string mime = read(dir.path() / "mime/packages" / kMimePackageName);
  EXPECT_NE(mime.find("*.zrkdb"), std::string::npos);
  EXPECT_NE(mime.find("*.zrkbin"), std::string::npos);
  EXPECT_NE(mime.find(kBackupMimeType), std::string::npos);
  const std::string entry = read(dir.path() / "applications" / kDesktopEntryName);
  EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"" + ExecutablePath() + "\""), std::string::npos);
  // Both types must stand in this order, each closed by a semicolon, as the desktop entry format
  // writes its lists.
  EXPECT_NE(entry.find(std::string("MimeType=") + kBackupMimeType + ";" + kMemoryImageMimeType + ";"),
            std::string::npos);
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

// A percent sign is doubled because a single one starts a field code in an Exec line. The dollar
// sign and the quote each get two backslashes in the file: reading the value as a string reduces
// them to one, and the quoting rules of Exec use up that one. The C++ literals double every
// backslash once more. The closing newline in each pattern makes sure nothing follows the quoted
// path.
TEST(DesktopRegistration, ExecLineQuotesOddProgramPaths) {
  EXPECT_NE(DesktopEntryText("/opt/my app/QV").find("Exec=\"/opt/my app/QV\"\n"), std::string::npos);
  EXPECT_NE(DesktopEntryText("/opt/a$b%c\"d/QV").find("Exec=\"/opt/a\\\\$b%%c\\\\\"d/QV\"\n"),
            std::string::npos);
}

}  // namespace
