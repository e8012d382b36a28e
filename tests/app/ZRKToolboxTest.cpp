/*
 * Exercises a settings store kept in registry keys: typed writes, reads with a fallback, the
 * messages shown on failure, reads below the open key, version labels, zero padding and a
 * challenge with its response. Most tests take a toolbox whose application name has opened the
 * data key, write a value, read it back and compare. The default handed to a read also selects the
 * kind in which the stored data is interpreted, so many cases vary the default as well as the
 * value. Messages go to a list in the fixture, where tests check their number and wording.
 */
#include "app/data/ZRKToolbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/data/Settings.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/VersionInfo.h"
#include "tests/support/TempDir.h"

namespace {

// gtest builds a new fixture object for each test, so the message list starts empty and message
// counts begin at zero.
class ToolboxTest : public ::testing::Test {
 protected:
  TScopedRegistry scope;
  std::vector<std::string> messages;
  TMessageSink previous;

  void SetUp() override {
    // Answering mrOk at once lets the code that raised the message carry on without anyone
    // present.
    previous = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r.text);
      return int(mrOk);
    });
  }
  // The installed handler captures this fixture, so the earlier sink has to be back before the
  // fixture is destroyed.
  void TearDown() override { SetMessageSink(previous); }

  // The main window's toolbox: "Quorvix Vanto\Data".
  std::unique_ptr<TZRKToolbox> DataToolbox() {
    // Setting the name is what opens the key; a toolbox without one fails its writes.
    auto t = std::make_unique<TZRKToolbox>();
    t->SetApplicationName(kDataAppName);
    return t;
  }
};

TEST_F(ToolboxTest, MissingValuesReadAsTheirDefaults) {
  auto t = DataToolbox();
  TVariant v = t->ReadValue(kTruncDays, TVariant::Byte(90));
  // A missing value hands back the default with its own kind, here a byte. A stored one comes back
  // as varInteger, as the next test shows.
  EXPECT_EQ(v.VarType(), varByte);
  EXPECT_EQ(v.AsInteger(), 90);
  EXPECT_EQ(t->ReadValue(kCompanyName, TVariant::String("Company Name")).AsString(), "Company Name");
  EXPECT_TRUE(messages.empty());
}

TEST_F(ToolboxTest, AByteDefaultReadsBackAsAnIntegerStoredAsADword) {
  auto t = DataToolbox();
  ASSERT_TRUE(t->WriteValue(kTruncDays, TVariant::Byte(90)));
  EXPECT_EQ(t->Registry().GetDataType(kTruncDays), TRegDataType::rdInteger);
  // The default is 1, not 90, so falling back to it would be noticed.
  TVariant v = t->ReadValue(kTruncDays, TVariant::Byte(1));
  EXPECT_EQ(v.VarType(), varInteger);
  EXPECT_EQ(v.AsInteger(), 90);
}

TEST_F(ToolboxTest, BooleansAreDwordsAndAnyNonZeroIsTrue) {
  auto t = DataToolbox();
  ASSERT_TRUE(t->WriteValue(kAutoRepair, TVariant::Boolean(true)));
  EXPECT_EQ(t->Registry().ReadInteger(kAutoRepair), 1);
  // Stored directly because WriteValue turns true into 1 and could not produce a 5. Both reads
  // below use the opposite of the expected answer as their default.
  t->Registry().WriteInteger(kAutoOptimize, 5);
  EXPECT_TRUE(t->ReadValue(kAutoOptimize, TVariant::Boolean(false)).AsBoolean());
  t->Registry().WriteInteger(kAutoOptimize, 0);
  EXPECT_FALSE(t->ReadValue(kAutoOptimize, TVariant::Boolean(true)).AsBoolean());
}

TEST_F(ToolboxTest, DatesAndDoublesShareTheirEightByteForm) {
  auto t = DataToolbox();
  // The date page writes the summer start back as a double.
  ASSERT_TRUE(t->WriteValue(kSummerStart, TVariant::Double(46100.0)));
  // The result takes its kind from the default: written as a double, it is read as a date.
  TVariant v = t->ReadValue(kSummerStart, TVariant::Date(1.0));
  EXPECT_EQ(v.VarType(), varDate);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 46100.0);
  ASSERT_TRUE(t->WriteValue(kWinterStart, TVariant::Date(46200.5)));
  // The .5 matters: a form holding whole days would give back 46200.
  EXPECT_EQ(t->Registry().GetDataSize(kWinterStart), 8);
  EXPECT_DOUBLE_EQ(t->ReadValue(kWinterStart, TVariant::Double(0)).AsDouble(), 46200.5);
  ASSERT_TRUE(t->WriteValue("Money", TVariant::CurrencyScaled(12345)));
  EXPECT_EQ(t->ReadValue("Money", TVariant::CurrencyScaled(0)).CurrencyScaledValue(), 12345);
}

TEST_F(ToolboxTest, AValueStoredAsAnotherKindReadsAsTheDefault) {
  auto t = DataToolbox();
  // The write succeeds whatever the kind, since a name is not bound to one. For example, "ninety"
  // is stored under TruncDays, but a read with a byte default yields byte 90.
  struct Case {
    const char* name;
    TVariant stored;
    TVariant def;
  } cases[] = {
      {"TruncDays", TVariant::String("ninety"), TVariant::Byte(90)},
      {"AutoRepair", TVariant::String("yes"), TVariant::Boolean(false)},
      {"CompanyName", TVariant::Integer(3), TVariant::String("Company Name")},
      {"SummerStart", TVariant::Integer(3), TVariant::Date(40000)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(t->WriteValue(c.name, c.stored)) << c.name;
    EXPECT_EQ(t->ReadValue(c.name, c.def), c.def) << c.name;
  }
}

TEST_F(ToolboxTest, TheKeysDefaultValueFallsBackWhenEmptyButNamedValuesDoNot) {
  auto t = DataToolbox();
  TVariant def = TVariant::String("/opt/qv/Data");
  EXPECT_EQ(t->ReadValue("", def).AsString(), "/opt/qv/Data");
  ASSERT_TRUE(t->WriteValue("", TVariant::String("")));
  EXPECT_EQ(t->ReadValue("", def).AsString(), "/opt/qv/Data");
  ASSERT_TRUE(t->WriteValue("", TVariant::String("/srv/data")));
  EXPECT_EQ(t->ReadValue("", def).AsString(), "/srv/data");
  // An empty string counts as absent for the unnamed value alone; here it is returned although the
  // default is "x".
  ASSERT_TRUE(t->WriteValue(GroupDescriptionName(1), TVariant::String("")));
  EXPECT_EQ(t->ReadValue(GroupDescriptionName(1), TVariant::String("x")).AsString(), "");
}

TEST_F(ToolboxTest, UnsupportedKindsShowTheirMessagesAndFail) {
  auto t = DataToolbox();
  // Stored first so that the last read can show that the refused writes left "x" in place.
  t->WriteValue("W", TVariant::String("x"));
  TVariant r = t->ReadValue("W", TVariant::OleStr("wide"));
  // An unsupported default kind gives an empty variant, not the default.
  EXPECT_TRUE(r.IsEmpty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "ZRKToolbox: Unable to load [W] as default type is unsupported");

  EXPECT_FALSE(t->WriteValue("W", TVariant::OfKind(varDispatch)));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "ZRKToolbox: Unable to write [W] as DataValue type is unsupported");
  // Kinds with no stored form write nothing and say so by their result.
  EXPECT_FALSE(t->WriteValue("W", TVariant::Int64(5)));
  EXPECT_EQ(t->ReadValue("W", TVariant::String("")).AsString(), "x");
}

TEST_F(ToolboxTest, AFailedWriteIsReportedAndReturnsFalse) {
  TZRKToolbox t;  // no application name: no key is open
  EXPECT_FALSE(t.WriteValue("X", TVariant::Integer(1)));
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the text after the line break open.
  EXPECT_EQ(messages[0].rfind("ZRKToolbox: Exception occured writing Registry value [X]\r\n", 0), 0u);
}

TEST_F(ToolboxTest, ABlankApplicationNameChangesNothing) {
  TZRKToolbox t;
  t.SetApplicationName("");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "ZRKToolbox: Registry not initialised - blank 'ApplicationName' argument");
  EXPECT_EQ(t.ApplicationKey(), "");
  EXPECT_FALSE(t.Registry().HasOpenKey());
}

TEST_F(ToolboxTest, ReadSubKeyValueReadsBelowAndReturnsToTheOpenKey) {
  auto data = DataToolbox();
  // Written through the data key's own toolbox, then read by one opened on the parent key, so both
  // routes must reach the same value.
  ASSERT_TRUE(data->WriteValue("", TVariant::String("/srv/qv/Data")));
  TZRKToolbox t;
  t.SetApplicationName(kAppName);
  EXPECT_EQ(t.ReadSubKeyValue(kDataSubKey, "", TVariant::String("fallback")).AsString(), "/srv/qv/Data");
  EXPECT_EQ(t.Registry().CurrentPath(), "SOFTWARE\\ZRK\\Quorvix Vanto");
  EXPECT_EQ(t.ReadSubKeyValue("Missing", "", TVariant::String("fallback")).AsString(), "fallback");
  EXPECT_EQ(t.Registry().CurrentPath(), "SOFTWARE\\ZRK\\Quorvix Vanto");
  // Looking for an absent sub-key must not create it.
  EXPECT_FALSE(t.Registry().KeyExists("\\SOFTWARE\\ZRK\\Quorvix Vanto\\Missing"));
}

TEST_F(ToolboxTest, EverySettingSurvivesAWriteAndAFreshRead) {
  // The clock is held while the defaults are built, so a default taken from it would be fixed;
  // nullopt releases it.
  SetTestDateTime(46000.0);
  std::vector<TSettingDef> table = AllSettings("/opt/qv/");
  SetTestDateTime(std::nullopt);
  // Gives a value unlike the default, so a read that falls back is caught. Bytes become integers
  // because that is how they read back: 90 turns into integer 97.
  auto changed = [](const TVariant& d) -> TVariant {
    switch (d.VarType()) {
      case varByte: return TVariant::Integer(d.AsInteger() + 7);
      case varBoolean: return TVariant::Boolean(!d.AsBoolean());
      case varDate: return TVariant::Date(d.AsDouble() + 10.25);
      default: return TVariant::String(d.AsString() + " changed");
    }
  };
  {
    // This pair is destroyed at the end of the block, so the second pair has to find the values in
    // the registry.
    TZRKToolbox a, b;
    a.SetApplicationName(kAppName);
    b.SetApplicationName(kDataAppName);
    for (const TSettingDef& s : table)
      ASSERT_TRUE((s.key == TSettingKey::A ? a : b).WriteValue(s.name, changed(s.defaultValue))) << s.name;
  }
  TZRKToolbox a, b;
  a.SetApplicationName(kAppName);
  b.SetApplicationName(kDataAppName);
  for (const TSettingDef& s : table) {
    TVariant got = (s.key == TSettingKey::A ? a : b).ReadValue(s.name, s.defaultValue);
    TVariant want = changed(s.defaultValue);
    // Compared as text, so this check does not depend on the variant kind.
    EXPECT_EQ(got.AsString(), want.AsString()) << s.name;
  }
}

TEST_F(ToolboxTest, SettingNamesMatchWithoutRegardToCase) {
  auto t = DataToolbox();
  ASSERT_TRUE(t->WriteValue("AutoTruncate", TVariant::Boolean(true)));
  EXPECT_TRUE(t->ReadValue(kAutotruncate, TVariant::Boolean(false)).AsBoolean());
}

// Records what ShowVersion sets; show starts false, so a true value proves the call was made.
class FakeLabel : public TVersionLabel {
 public:
  std::string caption, hint;
  bool show = false;
  void SetCaption(const std::string& c) override { caption = c; }
  void SetHint(const std::string& h) override { hint = h; }
  void SetShowHint(bool s) override { show = s; }
};

TEST_F(ToolboxTest, ShowVersionShowsMajorDotPaddedReleaseAndTheBuild) {
  struct Case { const char* version; const char* caption; const char* hint; } cases[] = {
      {"1.0.5.123", "Version 1.05", "Build: 123"},
      {"2.1.3.45", "Version 2.03", "Build: 45"},
      {"3.0.12.0", "Version 3.12", "Build: 0"},
  };
  for (const Case& c : cases) {
    std::string file = scope.dir().file("prog");
    // The temporary stream closes at the end of the statement, so the file exists before its
    // version is registered. The path is the same for each case, so a later registration must
    // replace the earlier one.
    std::ofstream(file) << "x";
    RegisterFileVersionInfo(file, {"040904E4", {{"FileVersion", c.version}}});
    FakeLabel label;
    TZRKToolbox::ShowVersion(file, label);
    EXPECT_EQ(label.caption, c.caption);
    EXPECT_EQ(label.hint, c.hint);
    EXPECT_TRUE(label.show);
    EXPECT_EQ(TZRKToolbox::GetVersionTranslation(file), "040904E4");
  }
  // A file that does not exist yields empty strings.
  EXPECT_EQ(TZRKToolbox::GetVersionTranslation(scope.dir().file("none")), "");
  EXPECT_EQ(TZRKToolbox::GetVersionString(scope.dir().file("none"), "FileVersion"), "");
}

TEST_F(ToolboxTest, ZeroPad) {
  // Padding only widens: 5 at width 3 becomes "005", but "123" at width 2 is not cut. A double
  // gives an empty string.
  EXPECT_EQ(TZRKToolbox::ZeroPad(TVariant::Integer(5), 3), "005");
  EXPECT_EQ(TZRKToolbox::ZeroPad(TVariant::String("12"), 2), "12");
  EXPECT_EQ(TZRKToolbox::ZeroPad(TVariant::String("123"), 2), "123");
  EXPECT_EQ(TZRKToolbox::ZeroPad(TVariant::Double(1.5), 4), "");
}

TEST_F(ToolboxTest, ServiceModeIsOffWithoutASiteSecret) {
  // Repeated because one challenge says little about the range: five digits without a leading
  // zero, so 10000 to 65534.
  for (int i = 0; i < 200; ++i) {
    TServiceChallenge c = TZRKToolbox::NewServiceChallenge();
    ASSERT_EQ(c.Challenge.size(), 5u);
    EXPECT_NE(c.Challenge[0], '0');
    EXPECT_LE(std::stoi(c.Challenge), 65534);
    EXPECT_FALSE(c.Enabled());
  }
}

TEST_F(ToolboxTest, TheServiceResponseDependsOnTheSiteSecret) {
  TZRKToolbox a;
  a.SetApplicationName(kAppName);
  // The static NewServiceChallenge is given no toolbox; it has to find the secret stored under
  // this key.
  ASSERT_TRUE(a.WriteValue(kServiceSecret, TVariant::String("site secret")));
  TServiceChallenge c = TZRKToolbox::NewServiceChallenge();
  ASSERT_TRUE(c.Enabled());
  EXPECT_EQ(c.Response.size(), 5u);
  EXPECT_EQ(c.Response, TZRKToolbox::ServiceResponse("site secret", c.Challenge));
  // Another site's secret answers differently for most challenges.
  int same = 0;
  for (int n = 10000; n < 10100; ++n)
    same += TZRKToolbox::ServiceResponse("site secret", std::to_string(n)) ==
            TZRKToolbox::ServiceResponse("other secret", std::to_string(n));
  // Two secrets may agree on a five-character response by chance, so up to 4 matches in 100
  // challenges are accepted.
  EXPECT_LT(same, 5);
}

}  // namespace
