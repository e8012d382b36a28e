/*
 * Exercises a registry store that keeps its keys and values in a text file in .reg form. The
 * fixture sets up a scoped settings file and one store object rooted at HKEY_LOCAL_MACHINE. The
 * tests write through that object, then check the result through a second object, in the raw bytes
 * of the file or in exported text. A key has to be open before a value is written, so the tests
 * start with OpenKey, whose second argument says whether a missing key is created.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

namespace {

// Binary mode keeps the carriage returns, so searches see the bytes as stored. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadAll(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RegistryTest : public ::testing::Test {
 protected:
  // Members are built in order and destroyed in reverse, so the scope is in place before reg
  // exists and outlasts it.
  TScopedRegistry scope;
  TRegistry reg;
  void SetUp() override { reg.SetRootKey(HKEY_LOCAL_MACHINE); }
};

TEST_F(RegistryTest, TypedValuesSurviveAFreshReadFromTheFile) {
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\ZRK\\App", true));
  reg.WriteInteger("Int", -7);
  reg.WriteBool("Flag", true);
  reg.WriteString("Text", "a \"quoted\" \\ path");
  reg.WriteFloat("Real", 45000.25);
  reg.WriteCurrency("Money", 123456789);
  reg.WriteBinaryData("Blob", {0, 1, 255});
  // The empty name is the key's default value, which is read back below under the same empty name.
  reg.WriteString("", "default value");

  // A second store object reads what the first wrote through the file.
  TRegistry other;
  other.SetRootKey(HKEY_LOCAL_MACHINE);
  // The leading backslash starts from the root, and the changed case shows that key lookup ignores
  // case.
  ASSERT_TRUE(other.OpenKey("\\software\\zrk\\APP", false));
  EXPECT_EQ(other.ReadInteger("int"), -7);
  EXPECT_TRUE(other.ReadBool("FLAG"));
  EXPECT_EQ(other.ReadString("Text"), "a \"quoted\" \\ path");
  EXPECT_DOUBLE_EQ(other.ReadFloat("Real"), 45000.25);
  EXPECT_EQ(other.ReadCurrency("Money"), 123456789);
  // The outer parentheses stop the preprocessor from splitting the braces at their commas into
  // extra macro arguments.
  EXPECT_EQ(other.ReadBinaryData("Blob"), (std::vector<uint8_t>{0, 1, 255}));
  EXPECT_EQ(other.ReadString(""), "default value");
  EXPECT_EQ(other.GetDataType("Int"), TRegDataType::rdInteger);
  // A float is kept as raw bytes, so its reported type is the same as a blob's and the caller has
  // to know which one to read.
  EXPECT_EQ(other.GetDataType("Real"), TRegDataType::rdBinary);
  EXPECT_EQ(other.GetDataType("missing"), TRegDataType::rdUnknown);
}

TEST_F(RegistryTest, ControlCharactersInStringsAndNamesComeBackAndPlantNothing) {
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\ZRK\\App", true));
  // A value that, written as it stands, would end its line and start a key
  // of its own with a value in it.
  const std::string planted = "x\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]\r\n\"Admin\"=\"yes";
  // The explicit lengths matter for the NUL case: without the 3, the string would end after "a".
  // The "Backslash x" value is a literal backslash followed by x41, which must not come back as
  // the letter A.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Planted", planted},
      {"Tab", "a\tb"},
      {"Controls", std::string("\x01\x1f\x7f end", 7)},
      {"Backslash x", "\\x41 stays"},
      {"Line\nbreak name", "value"},
      {"Nul", std::string("a\0b", 3)},
  };
  for (const auto& [name, value] : cases) reg.WriteString(name, value);
  const std::string file = ReadAll(scope.file());
  // In the file the quote has a backslash before it, and CR and LF are the two-character texts \r
  // and \n, so the value stays on one line.
  EXPECT_NE(std::string::npos, file.find("x\\\"\\r\\n[HKEY_LOCAL_MACHINE")) << file;
  // Only a real line break before the bracket would make this a key heading; the escaped text does
  // not match.
  EXPECT_EQ(std::string::npos, file.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]"));
  // A copy of the file under another name is parsed afresh.
  const std::string copy = scope.dir().file("copy.reg");
  std::filesystem::copy_file(scope.file(), copy);
  ::setenv("QUORVIX_REGISTRY", copy.c_str(), 1);

  TRegistry other;
  other.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(other.KeyExists("SOFTWARE\\Evil"));
  ASSERT_TRUE(other.OpenKey("SOFTWARE\\ZRK\\App", false));
  for (const auto& [name, value] : cases) EXPECT_EQ(value, other.ReadString(name)) << name;
  EXPECT_FALSE(other.ValueExists("Admin"));
  // The count catches a stray value under any name: six cases must give exactly six names.
  EXPECT_EQ(cases.size(), other.GetValueNames().size());
}

TEST_F(RegistryTest, ReadingAnotherKindOrAMissingValueRaises) {
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\X", true));
  reg.WriteString("S", "5");
  reg.WriteInteger("I", 5);
  // The text "5" is not converted to a number, nor is the integer below widened to a float.
  EXPECT_THROW(reg.ReadInteger("S"), ERegistryException);
  EXPECT_THROW(reg.ReadFloat("I"), ERegistryException);
  EXPECT_THROW(reg.ReadInteger("missing"), ERegistryException);
  // Strings differ from integers here: a missing one reads as empty instead of raising.
  EXPECT_EQ(reg.ReadString("missing"), "");
}

TEST_F(RegistryTest, KeysOpenRelativeToTheOpenKeyAndKeepTheirCase) {
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\ZRK\\Quorvix Vanto", true));
  // Without a leading backslash the path continues from the open key, so this creates Data below
  // Quorvix Vanto.
  ASSERT_TRUE(reg.OpenKey("Data", true));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\ZRK\\Quorvix Vanto\\Data");
  EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Nowhere", false));
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK", false));
  // Only direct children are listed, in the case they were created with; Data lies one level
  // deeper and does not appear.
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Quorvix Vanto"});
  EXPECT_TRUE(reg.KeyExists("\\software\\zrk\\quorvix vanto\\data"));
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubtreeAndNothingElse) {
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\A\\Data\\Views", true));
  reg.WriteInteger("v", 1);
  // DataOther begins with the letters of Data, so a deletion that compared bare path prefixes
  // would remove it too.
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\A\\DataOther", true));
  reg.WriteInteger("w", 2);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\A", false));
  EXPECT_TRUE(reg.DeleteKey("Data"));
  EXPECT_FALSE(reg.KeyExists("\\SOFTWARE\\ZRK\\A\\Data\\Views"));
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\ZRK\\A\\DataOther"));
  EXPECT_FALSE(reg.DeleteKey("Data"));
}

TEST_F(RegistryTest, WritesReplaceTheFileAtomically) {
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Z", true));
  reg.WriteInteger("n", 1);
  std::string before = ReadAll(scope.file());
  EXPECT_NE(before.find("\"n\"=dword:00000001"), std::string::npos);
  // No temporary files are left beside the settings file.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(scope.dir().path())) (void)e, ++files;
  // The single entry is the settings file itself.
  EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, ExportWritesOnlyTheSubtreeInRegForm) {
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\Quorvix Vanto\\Data", true));
  reg.WriteInteger("TruncDays", 90);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Other", true));
  reg.WriteInteger("x", 1);
  std::string text;
  // The export takes its own root and path, so it does not matter that reg now has Other open.
  ASSERT_TRUE(RegistryExportText(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRK\\Quorvix Vanto", text));
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZRK\\Quorvix Vanto\\Data]"), std::string::npos);
  // 90 is 5 * 16 + 10, hence 5a, padded to eight hex digits.
  EXPECT_NE(text.find("\"TruncDays\"=dword:0000005a"), std::string::npos);
  EXPECT_EQ(text.find("Other"), std::string::npos);
  EXPECT_FALSE(RegistryExportText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", text));
}

TEST_F(RegistryTest, ImportMergesAnExportedText) {
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\Q", true));
  reg.WriteString("Name", "one");
  reg.WriteFloat("When", 1.5);
  std::string text;
  ASSERT_TRUE(RegistryExportText(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRK\\Q", text));
  // With no key open, the deletion and the reopening both depend on the absolute path.
  reg.CloseKey();
  ASSERT_TRUE(reg.DeleteKey("\\SOFTWARE\\ZRK\\Q"));
  RegistryImportText(text);
  // Create is false, so this succeeds only if the import brought the key back.
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\ZRK\\Q", false));
  EXPECT_EQ(reg.ReadString("Name"), "one");
  EXPECT_DOUBLE_EQ(reg.ReadFloat("When"), 1.5);
}

TEST_F(RegistryTest, AHandEditedFileWithContinuationsAndJunkIsRead) {
  {
    // The enclosing block closes the stream, which flushes the text before OpenKey needs it. The
    // store object already exists when the file is written.
    std::ofstream out(scope.file(), std::ios::binary);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
           "; a comment\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\H]\r\n"
           "\"Bin\"=hex:01,02,\\\r\n  03\r\n"
           "garbage line\r\n"
           "\"D\"=dword:0000000a\r\n";
  }
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\H", false));
  // The trailing backslash joins the next line, so 01,02 and the indented 03 form one value.
  EXPECT_EQ(reg.ReadBinaryData("Bin"), (std::vector<uint8_t>{1, 2, 3}));
  // This value follows the garbage line, so junk is skipped without ending the key; hex 0a is 10.
  EXPECT_EQ(reg.ReadInteger("D"), 10);
}

TEST_F(RegistryTest, WritingWithNoOpenKeyRaises) {
  // SetUp chose a root key, but a root alone is not enough for a write.
  EXPECT_THROW(reg.WriteInteger("x", 1), ERegistryException);
}

}  // namespace
