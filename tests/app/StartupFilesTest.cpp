// The files around start-up: the JPEG picture, "Defaults.ini" and the
// start-up log "Debug.txt".
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/shell/DebugLog.h"
#include "app/data/IniFile.h"
#include "platform/JpegDecoder.h"
#include "tests/app/JpegFixture.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

// ---- JPEG decoder ----

TEST(JpegDecoder, DecodesColoursAndOrientation) {
  std::vector<uint8_t> jpeg = EncodeTestJpeg(40, 24);
  TRgbPicture p = DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(p.Width, 40);
  ASSERT_EQ(p.Height, 24);
  ASSERT_EQ(p.Pixels.size(), size_t(40 * 24 * 3));
  const uint8_t* left = &p.Pixels[(12 * 40 + 5) * 3];
  const uint8_t* right = &p.Pixels[(12 * 40 + 34) * 3];
  EXPECT_GT(left[0], 180);
  EXPECT_LT(left[2], 60);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(right[2], 180);
}

// Finds the width and height of the frame header (SOF0: FF C0, length,
// precision, then height and width big-endian).
size_t FrameSizeOffset(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return i + 5;
  return 0;
}

// The first byte of entropy-coded data, after the scan header (FF DA and
// its length).
size_t ScanStart(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 0; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  return 0;
}

TEST(JpegDecoder, RefusesDamagedPictures) {
  const std::vector<uint8_t> good = EncodeTestJpeg(64, 64);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', '\n'}});
  cases.push_back({"start marker only", {0xFF, 0xD8}});
  cases.push_back({"cut in half", {good.begin(), good.begin() + long(good.size() / 2)}});
  cases.push_back({"cut before the last byte", {good.begin(), good.end() - 1}});
  {
    std::vector<uint8_t> huge = good;
    size_t at = FrameSizeOffset(huge);
    EXPECT_NE(at, 0u);
    for (size_t k = 0; k < 4; ++k) huge[at + k] = 0xFF;  // 65535 by 65535
    cases.push_back({"claims 65535x65535", huge});
  }
  {
    std::vector<uint8_t> zero = good;
    size_t at = FrameSizeOffset(zero);
    zero[at] = zero[at + 1] = 0;  // height 0
    cases.push_back({"height 0", zero});
  }
  {
    // An end-of-picture marker in the middle of the scan.
    std::vector<uint8_t> early = good;
    size_t scan = ScanStart(early);
    ASSERT_NE(scan, 0u);
    size_t at = (scan + early.size() - 2) / 2;
    early[at] = 0xFF;
    early[at + 1] = 0xD9;
    cases.push_back({"end marker inside the scan", early});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(DecodeJpeg(c.bytes.data(), c.bytes.size()), EJpegError);
  }
}

// Random damage anywhere in the file: each damaged copy either decodes to a
// whole picture or is refused; the sanitizers catch any read or write out
// of bounds on the way.
TEST(JpegDecoder, RandomDamageIsDecodedWholeOrRefused) {
  const std::vector<uint8_t> good = EncodeTestJpeg(48, 32);
  std::mt19937 random(20261214);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = good;
    int flips = 1 + int(random() % 4);
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = uint8_t(random());
    if (round % 3 == 0) bad.resize(random() % bad.size());
    try {
      TRgbPicture p = DecodeJpeg(bad.data(), bad.size());
      EXPECT_EQ(p.Pixels.size(), size_t(p.Width) * p.Height * 3);
      EXPECT_GT(p.Width, 0);
      EXPECT_GT(p.Height, 0);
    } catch (const EJpegError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(JpegDecoder, FileErrorsNameTheFile) {
  TTempDir dir;
  std::string missing = dir.file("Login.jpg");
  try {
    DecodeJpegFile(missing);
    FAIL() << "a missing file was decoded";
  } catch (const EJpegError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  std::vector<uint8_t> good = EncodeTestJpeg(16, 16);
  WriteBytes(missing, {good.begin(), good.begin() + 100});
  EXPECT_THROW(DecodeJpegFile(missing), EJpegError);
  WriteBytes(missing, good);
  EXPECT_EQ(DecodeJpegFile(missing).Width, 16);
  // A folder of that name is no picture either.
  std::filesystem::create_directory(dir.file("Folder.jpg"));
  EXPECT_THROW(DecodeJpegFile(dir.file("Folder.jpg")), EJpegError);
}

// ---- INI reader ----

TEST(IniFile, ReadsValuesAsTheSettingsFilesAreWritten) {
  TTempDir dir;
  std::string file = dir.file("Defaults.ini");
  std::ofstream(file, std::ios::binary) << "Orphan=outside any section\r\n"
                                        << "; comment=ignored\r\n"
                                        << "[Company]\r\n"
                                        << "Title = Acme Doors Ltd \r\n"
                                        << "Quoted=\"  spaced  \"\r\n"
                                        << "Empty=\r\n"
                                        << "Title=second one loses\r\n"
                                        << "Ansi=T\xFCren\r\n"
                                        << "[ Other ]\n"
                                        << "Title=other\n"
                                        << "[Broken\n"
                                        << "Title=in a broken section\n";
  TIniFile ini(file);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Company", "Title", "Acme Doors Ltd"},
      {"COMPANY", "title", "Acme Doors Ltd"},
      {"Company", "Quoted", "  spaced  "},
      {"Company", "Empty", ""},
      {"Company", "Ansi", "T\xFCren"},
      {"Other", "Title", "other"},
      {"Company", "Missing", "<default>"},
      {"Nowhere", "Title", "<default>"},
      {"", "Orphan", "<default>"},
      {"Company", "; comment", "<default>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
  }
}

TEST(IniFile, MissingFileGivesDefaults) {
  TTempDir dir;
  EXPECT_EQ(TIniFile(dir.file("Defaults.ini")).ReadString("Company", "Title", ""), "");
}

// ---- Debug log ----

// Runs in a fresh working directory, as the log goes to the working
// directory and not to the program folder.
class DebugLogTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::filesystem::path old = std::filesystem::current_path();
  void SetUp() override { std::filesystem::current_path(dir.path()); }
  void TearDown() override { std::filesystem::current_path(old); }
  std::string Log() const { return ReadFileText(dir.file("Debug.txt")); }
};

TEST_F(DebugLogTest, LinesAreTicksCommaMessageCrLf) {
  DebugLogReset();
  EXPECT_TRUE(std::filesystem::exists(dir.file("Debug.txt")));
  EXPECT_EQ(Log(), "");
  DebugLog("Login Freed");
  DebugLog("Calling Application.CreateForm(TFMain,FMain)");
  DebugLog("");
  std::string log = Log();
  // Each line: ticks without leading zeros, a comma, the message, CR LF.
  std::vector<std::string> messages;
  std::vector<unsigned long> ticks;
  for (size_t at = 0; at < log.size();) {
    const size_t comma = log.find(',', at);
    const size_t end = log.find("\r\n", at);
    if (comma == std::string::npos || end == std::string::npos || comma > end) break;
    const std::string digits = log.substr(at, comma - at);
    const bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                        (digits == "0" || digits[0] != '0');
    const std::string message = log.substr(comma + 1, end - comma - 1);
    if (!number || message.find_first_of("\r\n") != std::string::npos) break;
    ticks.push_back(std::stoul(digits));
    messages.push_back(message);
    at = end + 2;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Login Freed", "Calling Application.CreateForm(TFMain,FMain)", ""}));
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i)
    joined += std::to_string(ticks[i]) + "," + messages[i] + "\r\n";
  EXPECT_EQ(log, joined) << "nothing but the lines";
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LE(ticks[i - 1], ticks[i]);
}

TEST_F(DebugLogTest, ResetEmptiesWhatAnEarlierRunLeft) {
  std::ofstream(dir.file("Debug.txt")) << "1,earlier run\r\n";
  DebugLogReset();
  EXPECT_EQ(Log(), "");
  DebugLog("Login Freed");
  std::string log = Log();
  EXPECT_EQ(log.find("earlier run"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(DebugLogTest, EveryLineIsOnDiskWhenTheCallReturns) {
  DebugLogReset();
  for (int i = 0; i < 3; ++i) {
    DebugLog("line " + std::to_string(i));
    std::string log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), i + 1);
  }
}

TEST_F(DebugLogTest, IoFailuresThrow) {
  std::filesystem::create_directory(dir.file("Debug.txt"));
  EXPECT_THROW(DebugLogReset(), std::system_error);
  EXPECT_THROW(DebugLog("Login Freed"), std::system_error);
}

}  // namespace
