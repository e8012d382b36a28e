// The data module on real tables: a new site database, opening an older one,
// start-up truncation with a fixed clock, table maintenance and the
// update-due tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/AppTexts.h"
#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "comms/MemoryCommsSiteData.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "app/data/BackupFile.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/Engine.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/DataSet.h"
#include "platform/Language.h"
#include "platform/Messages.h"
#include "platform/Registry.h"
#include "platform/FileNames.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Base fixture: a temporary program folder, a scoped registry and a recorder for messages surround
// one data module that is made on demand. A test plays a program restart by closing the database,
// resetting dm and calling Module() again.
class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: DataFolder() appends "Data" to this string without a separator.
    appPath = (work.path() / "prog").string() + "/";
    fs::create_directories(appPath);
    RegisterApplicationTexts();
    // Messages are recorded and answered with OK, so a test can check what the user would have
    // been told. The previous sink is kept for TearDown.
    oldSink = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r);
      return int(mrOk);
    });
  }
  // The module goes first, while its sessions still exist. Only then is the session list finalized
  // and the engine expected to be down. The test clock is lifted here too, or a fixed date would
  // reach the next test.
  void TearDown() override {
    dm.reset();
    SetTestDateTime(std::nullopt);
    SetMessageSink(oldSink);
    FinalizeSessionList();
    EXPECT_FALSE(EngineInitialized());
  }
  // Writes through a toolbox of its own under the data module's application name, so the module
  // meets the value as a stored setting. The assertion leaves only this helper when the write
  // fails; the calling test runs on.
  void SetSetting(const std::string& name, const TVariant& value) {
    TZRKToolbox store;
    store.SetApplicationName(kDataAppName);
    ASSERT_TRUE(store.WriteValue(name, value));
  }
  // Builds the module at first use. Settings and files a test prepares before its first call, or
  // between dm.reset() and the next call, are therefore in place when the new module starts.
  TDataModule& Module() {
    if (!dm) dm = std::make_unique<TDataModule>(appPath);
    return *dm;
  }
  std::string DataFolder() const { return appPath + "Data"; }
  // Runs one statement on the database in folder.
  void Exec(const std::string& folder, const std::string& sql) {
    // The query is freed with this local owner when the function returns, so nothing of it still
    // holds the folder when a module opens the same files. The folder path itself serves as the
    // database name.
    TComponent owner(nullptr);
    auto* q = new TZEFTARQuery(&owner);
    q->SetDatabaseName(folder);
    q->SetSQL(sql);
    q->ExecSQL();
  }
  // Uses EXPECT rather than ASSERT because the function returns a value. A missing table gives -1,
  // which no expected count equals.
  int Count(const std::string& table) {
    TZEFTARTable* t = Module().Table(table);
    EXPECT_NE(t, nullptr) << table;
    return t ? t->RecordCount() : -1;
  }
  // Changes the row through the module's own table, so its cursor is left on this controller. The
  // row must exist; column names one further flag to set, and null leaves the other columns alone.
  void SetController(int id, bool active, const char* column = nullptr, bool value = false) {
    TZEFTARTable* t = Module().Table(kTableControllers);
    ASSERT_TRUE(t->Locate(kColDeviceID, TVariant::Integer(id), 0));
    t->Edit();
    t->FieldByName(kColActive)->SetAsBoolean(active);
    if (column) t->FieldByName(column)->SetAsBoolean(value);
    t->Post();
  }

  // Members are destroyed in reverse order, so this folder outlives the registry and the module
  // that use it.
  TTempDir work;
  TScopedRegistry registry;
  std::string appPath;
  std::unique_ptr<TDataModule> dm;
  std::vector<TMessageRequest> messages;
  TMessageSink oldSink;
};

TEST_F(DataModuleTest, OpenOnAMissingFolderCreatesTheFreshSite) {
  Module().OpenDatabase();
  EXPECT_TRUE(Module().DatabaseCreated());
  EXPECT_EQ(Module().DataFolder(), DataFolder());
  EXPECT_EQ(Module().ConfiguredDataFolder(), DataFolder());

  TZEFTARTable* c = Module().Table(kTableControllers);
  ASSERT_EQ(c->RecordCount(), 16);
  int n = 0;
  // The counter runs along with the rows, so this checks the order as well as the content: row n
  // must be device n, with doors "Door nA" and "Door nB".
  for (c->First(); !c->Eof(); c->Next(), ++n) {
    EXPECT_EQ(c->FieldByName(kColDeviceID)->AsInteger(), n);
    EXPECT_EQ(c->FieldByName(kColReaderA)->AsString(), "Door " + std::to_string(n) + "A");
    EXPECT_EQ(c->FieldByName(kColReaderB)->AsString(), "Door " + std::to_string(n) + "B");
    EXPECT_FALSE(c->FieldByName(kColActive)->AsBoolean());
    EXPECT_EQ(c->FieldByName(kColDoorAState)->AsInteger(), 0);
  }
  EXPECT_EQ(Count(kTableAccessP), 10);
  EXPECT_EQ(Count(kTableHolders), 0);
  EXPECT_EQ(Count(kTableHolidays), 0);
  for (int g = 1; g <= kGroupCount; ++g) EXPECT_EQ(Count(GroupTableName(g)), 0);
  ASSERT_EQ(Count(kTableUsers), 1);
  ASSERT_NE(Module().Transactions(), nullptr);
  EXPECT_TRUE(Module().Transactions()->Active());

  auto users = Module().ReadUsers(DataFolder());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Name, kDefaultAdministratorName);
  EXPECT_EQ(users[0].Password, kDefaultAdministratorPassword);
  EXPECT_EQ(users[0].AccessLevel, kAccessAdministrator);
  auto activity = Module().ReadControllerActivity();
  ASSERT_EQ(activity.size(), 16u);
  EXPECT_EQ(activity[15].DeviceID, 15);

  // A second start opens what the first made and makes nothing new.
  Module().CloseDatabase();
  dm.reset();
  Module().OpenDatabase();
  EXPECT_FALSE(Module().DatabaseCreated());
  EXPECT_EQ(Count(kTableControllers), 16);
}

// Creation must be all or nothing. A folder that was there before the call is refused and stays;
// folders made by the call itself go again when it fails.
TEST_F(DataModuleTest, CreateRefusesAnExistingFolderAndLeavesNothingOnFailure) {
  fs::create_directories(DataFolder());
  EXPECT_THROW(Module().CreateDatabase(DataFolder()), ESiteDataError);
  EXPECT_TRUE(fs::exists(DataFolder()));

  // A setting the engine refuses makes the script fail: the folders this
  // call made, parents included, are gone again and no folder is stored.
  SetSetting(kUsersTablePassword, TVariant::String("   "));
  const std::string deep = (work.path() / "new" / "deeper" / "Data").string();
  EXPECT_THROW(Module().CreateDatabase(deep), ESiteDataError);
  // Looks at the topmost of the three new folders, "new/deeper/Data", since removing only the last
  // one would leave its parents behind.
  EXPECT_FALSE(fs::exists(work.path() / "new"));
  EXPECT_EQ(Module().ConfiguredDataFolder(), DataFolder());
}

// The password holds a byte above 127 and a semicolon, so a conversion or a split on the way to
// the table or back would show. An unknown user and a missing folder must both raise the module's
// own error.
TEST_F(DataModuleTest, UserPasswordsAreStoredInTheEncryptedTable) {
  Module().CreateDatabase(DataFolder());
  Module().SetUserPassword(DataFolder(), kDefaultAdministratorName, "n\xE9w;pw");
  EXPECT_EQ(Module().ReadUsers(DataFolder())[0].Password, "n\xE9w;pw");
  EXPECT_THROW(Module().SetUserPassword(DataFolder(), "Nobody", "x"), ESiteDataError);
  EXPECT_THROW(Module().ReadUsers((work.path() / "none").string()), ESiteDataError);
}

TEST_F(DataModuleTest, ControllersWithoutDoorStatesAreUpgradedWithRowsKept) {
  Module().OpenDatabase();
  // One active controller marks the data: after the upgrade only row 4 may be active, which a
  // table rebuilt with default rows would fail.
  SetController(4, true);
  Module().CloseDatabase();
  dm.reset();
  // Dropping both state columns turns the new table into one of the older layout. The module is
  // closed and gone by now, so the statement has the table to itself.
  Exec(DataFolder(), "ALTER TABLE Controllers DROP \"Door A State\", DROP \"Door B State\"");

  Module().OpenDatabase();
  TZEFTARTable* c = Module().Table(kTableControllers);
  ASSERT_NE(c->FindField(kColDoorAState), nullptr);
  ASSERT_NE(c->FindField(kColDoorBState), nullptr);
  ASSERT_EQ(c->RecordCount(), 16);
  // The added columns must read 0 in the old rows, and each row must still pair its device number
  // with its own activity.
  for (c->First(); !c->Eof(); c->Next()) {
    EXPECT_EQ(c->FieldByName(kColDoorAState)->AsInteger(), 0);
    EXPECT_EQ(c->FieldByName(kColDoorBState)->AsInteger(), 0);
    EXPECT_EQ(c->FieldByName(kColActive)->AsBoolean(), c->FieldByName(kColDeviceID)->AsInteger() == 4);
  }
}

// An upgrade attempt on an unreadable table could destroy what is left of it. The files are cut to
// 7 bytes while closed and must still be 7 bytes long after the refused opening.
TEST_F(DataModuleTest, ADamagedControllersTableIsNotAlteredButReported) {
  Module().OpenDatabase();
  Module().CloseDatabase();
  dm.reset();
  // Every file of the Controllers table cut to a few bytes.
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(DataFolder()))
    if (e.path().stem() == kTableControllers) {
      fs::resize_file(e.path(), 7);
      ++damaged;
    }
  // Guards the test itself: if no file carried the table's name, nothing would be damaged and the
  // checks below would prove nothing.
  ASSERT_GT(damaged, 0);
  try {
    Module().OpenDatabase();
    FAIL() << "a damaged table opened";
  } catch (const ESiteDataError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  for (const auto& e : fs::directory_iterator(DataFolder()))
    if (e.path().stem() == kTableControllers) {
      EXPECT_EQ(fs::file_size(e.path()), 7u) << e.path();
    }
}

// Adds to the base fixture a way to put transactions in behind the view and one to read back the
// codes it shows. A code here simply labels a row, so that expected lists stay short.
class TruncationTest : public DataModuleTest {
 protected:
  // The table is opened by the site's database name, so the module must have opened its database
  // first. Posting and closing before the owner goes leaves the row stored and the table released.
  void AddTransaction(double stamp, int code) {
    // TXNs is shown through the view; rows come through a work table.
    TComponent owner(nullptr);
    auto* w = new TZEFTARTable(&owner);
    w->SetDatabaseName(kSiteDatabaseName);
    w->SetTableName(kTableTXNs);
    w->Open();
    w->Append();
    w->FieldByName(kColDatestamp)->SetAsDateTime(stamp);
    w->FieldByName(kColTxnCode)->SetAsInteger(code);
    w->Post();
    w->Close();
  }
  // Gives the codes in the view's own order, so a comparison checks sorting and filtering
  // together. It leaves the query at its end.
  std::vector<int> ViewCodes() {
    std::vector<int> codes;
    TZEFTARQuery* q = Module().Transactions();
    for (q->First(); !q->Eof(); q->Next()) codes.push_back(q->FieldByName(kColTxnCode)->AsInteger());
    return codes;
  }
};

TEST_F(TruncationTest, StartUpDeletesWhatIsOlderThanTheDaysKept) {
  // 13 September is 91 days before 13 December: 17 days left in September, 31, 30 and 13. With 90
  // days kept, the limit is midnight at the start of that day.
  const double sep13 = EncodeDateValue(2026, 9, 13);
  SetTestDateTime(EncodeDateValue(2026, 12, 13) + 0.5);
  Module().OpenDatabase();
  AddTransaction(sep13 - 1.0 / 86400, 1);  // 12 Sep 23:59:59: goes
  AddTransaction(sep13 - 30, 2);           // goes
  AddTransaction(sep13, 3);                // 13 Sep 00:00: stays
  AddTransaction(EncodeDateValue(2026, 12, 13) + 0.25, 4);
  Module().SetTransactionFilter("");
  // The view sorts by stamp, not by order of entry: code 2 is stamped 14 August and so comes
  // before code 1.
  EXPECT_EQ(ViewCodes(), (std::vector<int>{2, 1, 3, 4}));
  // Counting uses the same limit as deleting but removes nothing; the next start still finds four
  // rows.
  EXPECT_EQ(Module().CountTransactionsToTruncate(90), 2);
  Module().CloseDatabase();
  dm.reset();

  // Without the setting nothing goes.
  Module().OpenDatabase();
  EXPECT_EQ(ViewCodes().size(), 4u);
  Module().CloseDatabase();
  dm.reset();

  SetSetting("AutoTruncate", TVariant::Boolean(true));  // any case of the name
  // Truncation happens while the database opens, so a new module is needed for the setting to act.
  // It asks nothing, hence no message.
  Module().OpenDatabase();
  EXPECT_EQ(ViewCodes(), (std::vector<int>{3, 4}));
  EXPECT_TRUE(messages.empty());
}

TEST_F(TruncationTest, TheDaysSettingAndTheViewFilter) {
  SetTestDateTime(EncodeDateValue(2026, 12, 13) + 0.5);
  Module().OpenDatabase();
  // Forty rows at noon, one per day backwards; the code is the age in days.
  for (int d = 0; d < 40; ++d) AddTransaction(EncodeDateValue(2026, 12, 13) - d + 0.5, d);
  Module().SetTransactionFilter("WHERE T.\"Datestamp\" >= :StartDate AND T.\"Datestamp\" < :EndDate",
                                EncodeDateValue(2026, 12, 11), EncodeDateValue(2026, 12, 13));
  // The range runs from 11 December up to but not including 13 December. Noon of the 11th is code
  // 2 and noon of the 12th is code 1, listed oldest first.
  EXPECT_EQ(ViewCodes(), (std::vector<int>{2, 1}));
  Module().CloseDatabase();
  dm.reset();
  SetSetting(kAutotruncate, TVariant::Boolean(true));
  SetSetting(kTruncDays, TVariant::Integer(30));
  Module().OpenDatabase();
  // What is stamped from midnight 31 days before today on stays: days 0 to 31.
  EXPECT_EQ(ViewCodes().size(), 32u);
  // Days 0 keeps today and yesterday, with the deletion's progress shown
  // step by step up to its end.
  std::vector<int> progress;
  Module().OnTableProgress = [&progress](int percent) { progress.push_back(percent); };
  // With 0 days kept the limit is yesterday's midnight. Of the 32 rows left, codes 0 and 1 stay,
  // so 30 are deleted and returned as the count.
  EXPECT_EQ(Module().TruncateTransactions(0), 30);
  Module().OnTableProgress = nullptr;
  EXPECT_EQ(ViewCodes(), (std::vector<int>{1, 0}));
  // At least two reports, rising, with 100 reached once and last: a single jump to 100 at the end
  // or an early 100 would fail.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_LT(progress[progress.size() - 2], 100);
  // A negative number would put the limit after today's midnight, so it must be refused before any
  // row is touched.
  EXPECT_THROW(Module().TruncateTransactions(-1), std::exception);
  EXPECT_EQ(ViewCodes(), (std::vector<int>{1, 0}));
}

TEST_F(DataModuleTest, MaintenanceProcessesEveryTableAndLeavesTheDatabaseClosed) {
  Module().OpenDatabase();
  std::vector<std::string> log;
  Module().OnLog = [&](const std::string& line) { log.push_back(line); };
  // Both passes work on the same site. Each leaves the database closed, so the tables are opened
  // again inside the loop, both to check the rows and to set up the next pass.
  for (bool repair : {false, true}) {
    log.clear();
    auto results = repair ? Module().RepairTables() : Module().OptimizeTables();
    EXPECT_FALSE(Module().TablesOpen());
    ASSERT_EQ(results.size(), 10u);
    ASSERT_EQ(log.size(), 10u);
    const std::string verb = repair ? "Repair " : "Optimize ";
    // The fixed order is part of the contract: five groups first, then Holders at index 5, and
    // Holidays last. Other tests pick results by these indexes.
    EXPECT_EQ(log.front(), verb + "Group1");
    EXPECT_EQ(log[5], verb + "Holders");
    EXPECT_EQ(log.back(), verb + "Holidays");
    for (const auto& r : results) EXPECT_EQ(r.Error, "") << r.Table;
    Module().OpenTables();
    EXPECT_EQ(Count(kTableControllers), 16);
    EXPECT_EQ(Count(kTableAccessP), 10);
  }
  EXPECT_TRUE(messages.empty());
}

// One failure must not end the run. Group3 is cut to 5 bytes while closed; its result, index 2,
// carries an error, the other nine are empty, and the user gets one message naming the table.
TEST_F(DataModuleTest, ATableThatFailsIsReportedAndTheOthersFollow) {
  Module().OpenDatabase();
  Module().CloseDatabase();
  for (const auto& e : fs::directory_iterator(DataFolder()))
    if (e.path().stem() == "Group3") fs::resize_file(e.path(), 5);
  // Runs from the closed state on purpose: maintenance must open what it needs by itself.
  auto results = Module().OptimizeTables();
  ASSERT_EQ(results.size(), 10u);
  int failed = 0;
  for (const auto& r : results) failed += !r.Error.empty();
  EXPECT_EQ(failed, 1);
  EXPECT_NE(results[2].Error, "");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sErrorOptimizingTable");
  EXPECT_NE(messages[0].text.find(LangText("sErrorOptimizingTable") + " (Group3)\r\n\r\n"), std::string::npos);
}

// An update is due when a row's mask of waiting controllers meets an active controller, or when an
// active controller's own flag is set. The test walks each kind from not due to due by changing
// one side at a time.
TEST_F(DataModuleTest, UpdateDueTestsCountOnlyActiveControllers) {
  Module().OpenDatabase();
  EXPECT_FALSE(Module().HoldersUpdateDue());
  EXPECT_FALSE(Module().AccessParametersUpdateDue());
  EXPECT_FALSE(Module().HolidaysUpdateDue());
  EXPECT_FALSE(Module().ConfigUpdateDue());

  // A holder with mask 4 waits for controller 2.
  TZEFTARTable* h = Module().Table(kTableHolders);
  h->Append();
  h->FieldByName(kColKey)->SetAsInteger(7);
  // Bit n of the mask stands for controller n, so 4, which is 1 shifted by 2, means controller 2.
  // Nothing is due until that controller is active, and it stops being due when it is switched off
  // again.
  h->FieldByName(kColControllers)->SetAsInteger(4);
  h->Post();
  EXPECT_FALSE(Module().HoldersUpdateDue());
  SetController(2, true);
  EXPECT_TRUE(Module().HoldersUpdateDue());
  SetController(2, false);
  EXPECT_FALSE(Module().HoldersUpdateDue());

  TZEFTARTable* a = Module().Table(kTableAccessP);
  ASSERT_TRUE(a->Locate(kColKey, TVariant::Integer(3), 0));
  a->Edit();
  // The top bit, for controller 15, checks the far end of the 16-bit mask.
  a->FieldByName(kColControllers)->SetAsInteger(1 << 15);
  a->Post();
  EXPECT_FALSE(Module().AccessParametersUpdateDue());
  SetController(15, true);
  EXPECT_TRUE(Module().AccessParametersUpdateDue());

  // Flags of inactive controllers do not count.
  SetController(5, false, kColCfgRequired, true);
  SetController(6, false, kColHolidaysRequired, true);
  EXPECT_FALSE(Module().ConfigUpdateDue());
  EXPECT_FALSE(Module().HolidaysUpdateDue());
  // Activating controller 5 makes its waiting flag count for the configuration, while controller 6
  // stays inactive and so still keeps the holidays from being due.
  SetController(5, true, kColCfgRequired, true);
  EXPECT_TRUE(Module().ConfigUpdateDue());
  EXPECT_FALSE(Module().HolidaysUpdateDue());

  // Marking asks the active controllers (5 and 15) only.
  Module().MarkHolidaysRequired();
  EXPECT_TRUE(Module().HolidaysUpdateDue());
  std::vector<int> marked;
  TZEFTARTable* c = Module().Table(kTableControllers);
  for (c->First(); !c->Eof(); c->Next())
    if (c->FieldByName(kColHolidaysRequired)->AsBoolean()) marked.push_back(c->FieldByName(kColDeviceID)->AsInteger());
  // Controller 6 had its holiday flag set above while inactive, yet it is missing here. Marking
  // therefore also takes the flag from inactive controllers instead of merely adding it to active
  // ones.
  EXPECT_EQ(marked, (std::vector<int>{5, 15}));
  // The date and time alike, each flag by its own column.
  SetController(6, false, kColDateTimeRequired, true);
  Module().MarkDateTimeRequired();
  std::vector<int> dated;
  for (c->First(); !c->Eof(); c->Next())
    if (c->FieldByName(kColDateTimeRequired)->AsBoolean()) dated.push_back(c->FieldByName(kColDeviceID)->AsInteger());
  // Again 6 was flagged by hand just before and has lost the flag, while 5 and 15 gained it.
  EXPECT_EQ(dated, (std::vector<int>{5, 15}));
}

// The button logic without a database. The first wanted value is true for two doors only, the
// second repeats the activity, and the last two come from the states: 1 gives Lock, 2 gives
// Unlock, and 0, 3 and -1 give Normal.
TEST(DoorButtonsTest, DoorsActivityAndStatesDecideTheButtons) {
  using B = TDataModule::TDoorButton;
  struct TCase {
    int doors;
    bool active;
    int a, b;
    TDataModule::TDoorButtons want;
  };
  for (const TCase& c : std::vector<TCase>{
           {1, true, 0, 0, {false, true, B::Normal, B::Normal}},
           {2, true, 1, 2, {true, true, B::Lock, B::Unlock}},
           {2, false, 2, 1, {true, false, B::Unlock, B::Lock}},
           {1, false, 3, -1, {false, false, B::Normal, B::Normal}},  // unknown states: normal
           {0, true, 1, 1, {false, true, B::Lock, B::Lock}},
       }) {
    // The table row is put into every failure message, as the same expectation serves all cases.
    SCOPED_TRACE(std::to_string(c.doors) + (c.active ? " active " : " inactive ") + std::to_string(c.a) + "/" +
                 std::to_string(c.b));
    EXPECT_EQ(TDataModule::DoorButtonsFor(c.doors, c.active, c.a, c.b), c.want);
  }
}

// The same logic fed from the row the Controllers table stands on. With the database closed there
// is no row, and the default value is returned instead of an error.
TEST_F(DataModuleTest, TheDoorButtonsFollowTheCurrentControllerRow) {
  EXPECT_EQ(Module().CurrentDoorButtons(), TDataModule::TDoorButtons{});  // closed
  Module().OpenDatabase();
  TZEFTARTable* t = Module().Table(kTableControllers);
  ASSERT_TRUE(t->Locate(kColDeviceID, TVariant::Integer(5), 0));
  t->Edit();
  t->FieldByName(kColActive)->SetAsBoolean(true);
  t->FieldByName(kColDoors)->SetAsInteger(2);
  t->FieldByName(kColDoorAState)->SetAsInteger(2);
  t->FieldByName(kColDoorBState)->SetAsInteger(1);
  t->Post();
  using B = TDataModule::TDoorButton;
  EXPECT_EQ(Module().CurrentDoorButtons(), (TDataModule::TDoorButtons{true, true, B::Unlock, B::Lock}));
  t->Edit();
  t->FieldByName(kColDoors)->SetAsInteger(1);
  t->FieldByName(kColActive)->SetAsBoolean(false);
  t->FieldByName(kColDoorAState)->Clear();
  t->Post();
  // Door A's state is now null and reads as Normal, while door B keeps the 1 posted before and
  // still shows Lock. With one door and no activity both flags are false.
  EXPECT_EQ(Module().CurrentDoorButtons(), (TDataModule::TDoorButtons{false, false, B::Normal, B::Lock}));
}

TEST_F(DataModuleTest, ViewLayoutsAreKeptPerViewAndComeBackUnchanged) {
  // Quotes, a lone LF, a CR LF, backslashes, a control byte and 0xFF: a layout is stored as bytes,
  // and escaping or line-end conversion would alter it.
  const std::string text = "name=\"Holders\"\ncolumns=1,2;3\r\nwidths=\\100\\ \x01\xff end";
  EXPECT_EQ(TDataModule::LoadViewLayout("HolderView"), "");
  TDataModule::SaveViewLayout("HolderView", text);
  TDataModule::SaveViewLayout("TXNView", "other");
  EXPECT_EQ(TDataModule::LoadViewLayout("HolderView"), text);
  EXPECT_EQ(TDataModule::LoadViewLayout("holderview"), text);  // names without regard to case
  EXPECT_EQ(TDataModule::LoadViewLayout("TXNView"), "other");
  // Below the site's settings key, so they travel in its export.
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(reg.KeyExists("\\Software\\ZRK\\Quorvix Vanto\\Data\\Views"));
  // A value of another kind there is no layout.
  ASSERT_TRUE(reg.OpenKey("\\Software\\ZRK\\Quorvix Vanto\\Data\\Views", false));
  // A plain string stands where a layout would be. Loading must check the kind of value and fall
  // back to the empty text, the same answer as for a view never saved.
  reg.WriteString("Odd", "x");
  EXPECT_EQ(TDataModule::LoadViewLayout("Odd"), "");
}

// The calls are made before any opening. They must raise the module's own error, which callers can
// show, rather than run into tables that are not there.
TEST_F(DataModuleTest, ClosedDatabaseGivesAClearError) {
  EXPECT_THROW(Module().ReadControllerActivity(), ESiteDataError);
  EXPECT_THROW(Module().HoldersUpdateDue(), ESiteDataError);
  EXPECT_THROW(Module().ConfigUpdateDue(), ESiteDataError);
  EXPECT_THROW(Module().SetTransactionFilter(""), ESiteDataError);
}

// ---------------------------------------------------------------------------
// Backup and restore

std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  // Maps each file name to its bytes, read in binary so that two snapshots compare exactly. The
  // folder is not searched in depth.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A missing file gives an empty string, the same as an empty one, so tests that care about
// existence check it separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture for backup and restore: an open site, a folder for archives, and callbacks that count
// how often the module asks for a backup first and how often it reports restored settings. A test
// edits the site, restores an archive and checks rows, settings and leftovers.
class BackupTest : public DataModuleTest {
 protected:
  void SetUp() override {
    DataModuleTest::SetUp();
    Module().OpenDatabase();
    // The answer is read when the question comes, so a test can change backupFirst between two
    // restores.
    Module().AskBackupFirst = [this] { ++asked; return backupFirst; };
    Module().OnSettingsRestored = [this] { ++settingsRestored; };
    archives = work.path() / "archives";
    fs::create_directories(archives);
  }
  void AddHolder(int key, const std::string& last) {
    TZEFTARTable* h = Module().Table(kTableHolders);
    h->Append();
    h->FieldByName(kColKey)->SetAsInteger(key);
    h->FieldByName(kColLastName)->SetAsString(last);
    h->Post();
  }
  // Walks the module's own table, so its cursor ends past the last row. Names come in the table's
  // current order.
  std::vector<std::string> HolderNames() {
    std::vector<std::string> names;
    TZEFTARTable* h = Module().Table(kTableHolders);
    for (h->First(); !h->Eof(); h->Next()) names.push_back(h->FieldByName(kColLastName)->AsString());
    return names;
  }
  // Reads the stored setting, not one a module may hold. A setting never written gives the empty
  // string.
  std::string Setting(const std::string& name) {
    TZRKToolbox store;
    store.SetApplicationName(kDataAppName);
    return store.ReadValue(name, TVariant::String("")).AsString();
  }
  std::vector<std::string> Constants() {
    std::vector<std::string> c;
    for (const auto& m : messages) c.push_back(m.constant);
    return c;
  }
  // Leftovers of staging next to the data folder.
  int Siblings() {
    // Counts names beginning with ".Data." beside the data folder. Both working folders of a
    // restore, the staged one and the one holding the live files, have that beginning; 0 means
    // neither is left.
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(DataFolder()).parent_path()))
      n += e.path().filename().string().rfind(".Data.", 0) == 0;
    return n;
  }
  // An archive made by hand from a folder that holds a copy of the site's
  // table files plus whatever a test puts there.
  fs::path HandMadeArchive(const std::function<void(const fs::path&)>& change) {
    // The files are copied with the database closed, so the copy holds the stored state. The
    // tables are opened again at the end, and the caller goes on with a working site.
    Module().CloseDatabase();
    // The running number gives each archive its own source folder, so one test can make several.
    const std::string name = "handmade" + std::to_string(++handMade);
    const fs::path src = work.path() / name;
    fs::create_directories(src);
    // The settings file of an earlier backup is left out. The archive carries settings only when
    // change writes a file for them.
    for (const auto& e : fs::directory_iterator(DataFolder()))
      if (e.path().filename() != "RegBackup.zrkreg") fs::copy_file(e.path(), src / e.path().filename());
    change(src);
    TBackupFile b;
    const fs::path archive = archives / (name + ".ZRKDB");
    // Packed directly by the archive class, without the module's own preparation, so an archive
    // can hold what the module itself would not write.
    EXPECT_TRUE(b.Backup({(src / "*").string()}, archive.string()));
    Module().OpenTables();
    return archive;
  }

  fs::path archives;
  int asked = 0, settingsRestored = 0, handMade = 0;
  bool backupFirst = false;
};

// Two full rounds: back up, change rows, a controller and settings, restore, and find the state of
// the backup. The second round starts from a restored site and shows that it can be backed up in
// its turn.
TEST_F(BackupTest, ASiteRoundTripsWithItsSettings) {
  AddHolder(1, "Izo");
  // The equals sign inside the value checks that a settings line is split at its first "=" only.
  SetSetting(kCompanyName, TVariant::String("Acme=Ltd"));
  SetSetting(UseGroupName(2), TVariant::Boolean(true));
  const std::string archive = (archives / "site.ZRKDB").string();
  ASSERT_TRUE(Module().BackupDatabase(archive));
  EXPECT_TRUE(Module().TablesOpen());
  EXPECT_TRUE(messages.empty());
  const std::string settingsFile = ReadFile(fs::path(DataFolder()) / "RegBackup.zrkreg");
  EXPECT_EQ(settingsFile.rfind("[I]UseUDF1=0\r\n[I]UseGroup1=0\r\n[S]UDF1Description=\r\n[S]Group1Description=\r\n[I]UseUDF2=0\r\n[I]UseGroup2=1\r\n", 0), 0u);
  EXPECT_NE(settingsFile.find("[I]AutoTruncate=0\r\n[I]TruncDays=90\r\n[S]CompanyName=Acme=Ltd\r\n"), std::string::npos);
  EXPECT_EQ(TDataModule::SettingsLines().size(), 26u);

  // From here each change goes against the backup: a second holder, an active controller, another
  // company name and a group switched off. Any that survived the restore would show below.
  AddHolder(2, "Later");
  SetController(3, true);
  SetSetting(kCompanyName, TVariant::String("Changed"));
  SetSetting(UseGroupName(2), TVariant::Boolean(false));
  ASSERT_TRUE(Module().RestoreDatabase(archive));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(messages.empty()) << messages[0].text;
  EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo"}));
  EXPECT_FALSE(Module().ReadControllerActivity()[3].Active);
  EXPECT_EQ(Setting(kCompanyName), "Acme=Ltd");
  EXPECT_EQ(settingsRestored, 1);
  EXPECT_EQ(Siblings(), 0);
  EXPECT_EQ(Module().ReadUsers(DataFolder()).size(), 1u);

  // A second round from the restored site carries the settings of now.
  SetSetting(kCompanyName, TVariant::String("Second"));
  const std::string second = (archives / "second.ZRKDB").string();
  ASSERT_TRUE(Module().BackupDatabase(second));
  SetSetting(kCompanyName, TVariant::String("Third"));
  ASSERT_TRUE(Module().RestoreDatabase(second));
  EXPECT_EQ(Setting(kCompanyName), "Second");
  // Still one holder: the second backup was taken after the first restore had removed the other.
  EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo"}));
}

// The pages and the transaction rows hold the module's tables for the
// program's life: a restore, a repair and a logout close and open the same
// objects, and whoever watches them sees the rows of the site after it.
TEST_F(BackupTest, TablesStayTheSameObjectsAcrossCloseAndRestore) {
  AddHolder(1, "Izo");
  const std::string archive = (archives / "site.ZRKDB").string();
  ASSERT_TRUE(Module().BackupDatabase(archive));
  // These pointers are taken before the restore and compared afterwards. Anything that deleted and
  // rebuilt the tables would fail here, even with the right rows.
  TZEFTARTable* holders = Module().Table(kTableHolders);
  TZEFTARTable* controllers = Module().Table(kTableControllers);
  TZEFTARQuery* txns = Module().Transactions();
  ASSERT_NE(holders, nullptr);
  // A page's data source, as the windows attach one.
  TDataSource source;
  source.SetDataSet(holders);
  // Counts each change between open and closed that a window linked to this table would hear of.
  struct TActiveCount : TDataLink {
    int changes = 0;
    void ActiveChanged() override { ++changes; }
  } link;
  link.SetDataSource(&source);

  AddHolder(2, "Later");
  ASSERT_TRUE(Module().RestoreDatabase(archive));
  EXPECT_EQ(Module().Table(kTableHolders), holders);
  EXPECT_EQ(Module().Table(kTableControllers), controllers);
  EXPECT_EQ(Module().Transactions(), txns);
  EXPECT_TRUE(holders->Active());
  EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo"}));
  EXPECT_GE(link.changes, 2);  // closed, then open again
  // The calculated relay fields come back with the reopened table.
  EXPECT_EQ(controllers->FieldByName(kColDoorARelayFull)->AsString(), "Pulsed");

  Module().CloseDatabase();
  EXPECT_EQ(Module().Table(kTableHolders), nullptr);  // closed: nothing to use
  EXPECT_FALSE(holders->Active());
  EXPECT_THROW(Module().SetTransactionFilter(""), ESiteDataError);
  // Repair runs on the closed site and leaves it closed, so OpenTables follows. The holders table
  // must be the old object once more, with its one row.
  Module().RepairTables();
  Module().OpenTables();
  EXPECT_EQ(Module().Table(kTableHolders), holders);
  EXPECT_EQ(holders->RecordCount(), 1);
  // The link is taken off while the source it points to still exists.
  link.SetDataSource(nullptr);
}

// The names an archive holds, in order, with their contents.
std::vector<std::pair<std::string, std::string>> ArchiveEntries(const fs::path& archive, const fs::path& scratch) {
  // Restores the archive into a scratch folder through the archive class, without the data module,
  // so a test sees what was packed and not what a restore of the site made of it.
  fs::create_directories(scratch);
  std::vector<std::string> order;
  TBackupFile b;
  // Without full paths the files land directly in the scratch folder, where the loop below looks
  // for them by bare name.
  b.RestoreFullPath = false;
  // Called for each file in archive order. Only the name is noted here; the contents are read
  // after the restore has finished writing.
  b.OnRestoreFile = [&](TBackupFile&, std::string& fileName, int32_t, bool&) {
    order.push_back(fs::path(fileName).filename().string());
  };
  EXPECT_TRUE(b.Restore(archive.string(), scratch.string()));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& n : order) entries.emplace_back(n, ReadFile(scratch / n));
  return entries;
}

// Compares without regard to case. A restored file may be "data.reg" where the backup wrote
// "Data.reg", and an exact lookup on a case-sensitive file system would miss it.
bool HoldsNameLike(const fs::path& folder, const std::string& name) {
  for (const auto& e : fs::directory_iterator(folder))
    if (EqualFileNames(e.path().filename().string(), name)) return true;
  return false;
}

// Two carriers travel in the archive: the full registry export, for a person to use, and the
// settings file, which is what a restore applies. LastUser is in the first but not in the second,
// and so tells them apart.
TEST_F(BackupTest, TheSettingsKeyTravelsAsAnExportThatARestoreNeverApplies) {
  SetSetting(kCompanyName, TVariant::String("Acme"));
  // A setting outside the 26 a backup carries.
  SetSetting("LastUser", TVariant::Integer(4));
  const fs::path archive = archives / "site.ZRKDB";
  ASSERT_TRUE(Module().BackupDatabase(archive.string()));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(HoldsNameLike(DataFolder(), "Data.reg"));  // only for the length of the backup

  const auto entries = ArchiveEntries(archive, work.path() / "listing");
  ASSERT_GE(entries.size(), 3u);
  // Order and lower case are both checked: the export comes first, then the settings file, ahead
  // of the tables.
  EXPECT_EQ(entries[0].first, "data.reg");
  EXPECT_EQ(entries[1].first, "regbackup.zrkreg");
  const std::string& reg = entries[0].second;
  EXPECT_NE(reg.find("Quorvix Vanto\\Data]"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"CompanyName\"=\"Acme\""), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"LastUser\"=dword:00000004"), std::string::npos) << reg;

  SetSetting("LastUser", TVariant::Integer(7));
  SetSetting(kCompanyName, TVariant::String("Changed"));
  ASSERT_TRUE(Module().RestoreDatabase(archive.string()));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Setting(kCompanyName), "Acme");  // from the settings file
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  // The archive holds 4 for this setting in its export. Finding the 7 set after the backup proves
  // that the export was not read in.
  EXPECT_EQ(store.ReadValue("LastUser", TVariant::Integer(0)).AsInteger(), 7);  // the export is not applied
  EXPECT_TRUE(fs::exists(fs::path(DataFolder()) / "data.reg"));

  // The next backup takes a fresh export, never the one the restore left.
  SetSetting(kCompanyName, TVariant::String("Next"));
  const fs::path next = archives / "next.ZRKDB";
  ASSERT_TRUE(Module().BackupDatabase(next.string()));
  EXPECT_FALSE(HoldsNameLike(DataFolder(), "Data.reg"));
  const auto again = ArchiveEntries(next, work.path() / "listing2");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].first, "data.reg");
  EXPECT_NE(again[0].second.find("\"CompanyName\"=\"Next\""), std::string::npos);
  // The restored folder still held an export with "Acme" when this backup began. Neither its text
  // nor a second entry of the same name may appear.
  EXPECT_EQ(again[0].second.find("\"CompanyName\"=\"Acme\""), std::string::npos);
  int exports = 0;
  for (const auto& e : again) exports += EqualFileNames(e.first, "Data.reg");
  EXPECT_EQ(exports, 1);
}

TEST_F(BackupTest, AnExportThatCannotBeWrittenIsReportedAndTheBackupGoesOn) {
  SetSetting(kCompanyName, TVariant::String("Acme"));
  // A folder of that name, not empty, stands where the export goes.
  fs::create_directories(fs::path(DataFolder()) / "Data.reg" / "inside");
  const fs::path archive = archives / "site.ZRKDB";
  // The export is an extra: failing to write it costs one message, while the backup succeeds, the
  // tables are open again and the settings file is still packed.
  EXPECT_TRUE(Module().BackupDatabase(archive.string()));
  EXPECT_EQ(Constants(), (std::vector<std::string>{"sErrorExportingRegistry"}));
  EXPECT_TRUE(Module().TablesOpen());
  bool settingsInArchive = false;
  for (const auto& e : ArchiveEntries(archive, work.path() / "listing"))
    settingsInArchive = settingsInArchive || e.first == "regbackup.zrkreg";
  EXPECT_TRUE(settingsInArchive);
}

// A restore from a broken archive must change nothing. After each attempt the rows, the folder's
// bytes and the absence of working folders are checked, and the same site serves for the next
// case.
TEST_F(BackupTest, AFailedRestoreLeavesTheLiveSiteAsItWas) {
  AddHolder(1, "Izo");
  const fs::path good = archives / "site.ZRKDB";
  ASSERT_TRUE(Module().BackupDatabase(good.string()));
  AddHolder(2, "Later");
  const std::string whole = ReadFile(good);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // Changes every seventh byte in the middle third. XOR with a value other than 0 alters each byte
  // it touches, and the length stays the same, so only a check of the contents can notice.
  for (size_t i = whole.size() / 3; i < whole.size() * 2 / 3; i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  const std::vector<Case> cases = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"damaged", flipped},
      {"not an archive", std::string(4096, 'x')},
      {"empty", ""},
  };
  // The snapshot is taken with the tables closed and is compared in the same state further down;
  // open tables could have unwritten or changed bytes.
  Module().CloseDatabase();
  const auto before = FolderContents(DataFolder());
  Module().OpenTables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    const fs::path bad = archives / (std::string(c.name) + ".ZRKDB");
    std::ofstream(bad, std::ios::binary) << c.bytes;
    EXPECT_FALSE(Module().RestoreDatabase(bad.string()));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().constant.empty(), false);
    EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo", "Later"}));
    EXPECT_EQ(Siblings(), 0);
    Module().CloseDatabase();
    EXPECT_EQ(FolderContents(DataFolder()), before);
    Module().OpenTables();
  }
  // A path that does not exist takes the same way out as a damaged archive: false and a message,
  // no exception.
  EXPECT_FALSE(Module().RestoreDatabase((archives / "missing.ZRKDB").string()));
  EXPECT_EQ(messages.back().constant, "sErrorUncompressingData");
}

// The steps of a restore's last phase by their kind ("aside", "in", ...),
// counted from 0 within each kind.
struct TStepPoint {
  // The first word of a step's text, such as "aside" or "in".
  std::string kind;
  int n;
  bool operator==(const TStepPoint&) const = default;
};
// Numbers the steps a restore reports. A test names a point by kind and count instead of by file,
// so it does not depend on the file names. A counter serves a single run; the next run needs a new
// one.
class TStepCounter {
 public:
  TStepPoint Next(const std::string& step) {
    // Without a blank, find gives npos and the whole text is the kind, so a one-word step such as
    // "commit" works too.
    const std::string kind = step.substr(0, step.find(' '));
    // The map creates a missing entry as 0 and the old count is returned before it is raised:
    // three "in" steps give 0, 1 and 2.
    return {kind, counts_[kind]++};
  }

 private:
  std::map<std::string, int> counts_;
};

// Fixture for failures in the last phase of a restore. The archive holds one holder and the
// company "Acme"; the live site has a second holder and "Changed". Either state is thus recognized
// at once, by rows, by setting and by the bytes in before.
class RestorePhaseTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    SetSetting(kCompanyName, TVariant::String("Acme"));
    AddHolder(1, "Izo");
    ASSERT_TRUE(Module().BackupDatabase(archive));
    AddHolder(2, "Later");
    SetSetting(kCompanyName, TVariant::String("Changed"));
    // Closed for the snapshot so that before holds the stored files, then opened again as the
    // restore will find it.
    Module().CloseDatabase();
    before = FolderContents(DataFolder());
    Module().OpenTables();
  }
  // A module made afresh, as the program makes one at its next start.
  TDataModule& FreshModule() {
    // The old module goes with its callbacks, including a failing OnRestoreStep. The answer to the
    // backup question has to be given again, since the new module knows nothing of it.
    dm.reset();
    Module().AskBackupFirst = [] { return false; };
    return Module();
  }
  // The names whose bytes differ from before (or that are new or missing).
  std::vector<std::string> ChangedFiles(const std::map<std::string, std::string>& now) {
    // The first loop finds files that are new or differ, the second those that have vanished. An
    // empty result therefore means two equal folders.
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : now)
      if (!before.count(name) || before.at(name) != bytes) changed.push_back(name);
    for (const auto& [name, bytes] : before)
      if (!now.count(name)) changed.push_back(name);
    return changed;
  }
  // The complete undone state: no working folder, both holders, the newer company name, and every
  // file byte for byte as in the snapshot. It opens the tables again, so the site must be open
  // when it is called and is open afterwards.
  void ExpectTheSiteAsBefore() {
    EXPECT_EQ(Siblings(), 0);
    EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo", "Later"}));
    EXPECT_EQ(Setting(kCompanyName), "Changed");
    Module().CloseDatabase();
    EXPECT_EQ(ChangedFiles(FolderContents(DataFolder())), std::vector<std::string>{});
    Module().OpenTables();
  }
  // Path of the folder to which a restore moved the live files, or an empty string when there is
  // none.
  std::string AsideFolder() {
    for (const auto& e : fs::directory_iterator(fs::path(DataFolder()).parent_path()))
      if (e.path().filename().string().rfind(".Data.before-restore-", 0) == 0) return e.path().string();
    return "";
  }
  // The pointer leads into messages and is valid only until that list changes; read what it points
  // to before clearing the list or running anything that may report.
  const TMessageRequest* Message(const std::string& constant) {
    for (const auto& m : messages)
      if (m.constant == constant) return &m;
    return nullptr;
  }

  // Initialized from the fixture's folder, which belongs to a base class and therefore exists
  // before this member.
  const std::string archive = (work.path() / "site.ZRKDB").string();
  std::map<std::string, std::string> before;
};

// A move of the last phase that fails puts the live files back; where a move
// back fails too, the folder holding them stays, the message says where it
// is, and the next opening of the site finishes putting them back.
TEST_F(RestorePhaseTest, AFailedMoveUndoesTheRestoreOrKeepsTheLiveFilesAndSaysWhere) {
  struct Case {
    const char* name;
    std::vector<TStepPoint> failAt;
    bool kept;
  };
  // Each case lists the steps that fail, counted from 0 within their kind: {"in", 3} is the fourth
  // file moved into the data folder. A single failure is undone at once; where the undoing fails
  // as well, kept is true and the live files must remain in their folder.
  const std::vector<Case> cases = {
      {"a move in fails", {{"in", 3}}, false},
      {"a move aside fails", {{"aside", 2}}, false},
      {"writing the end fails", {{"commit", 0}}, false},
      {"a move back fails too", {{"in", 3}, {"back", 1}}, true},
      {"every move back fails", {{"in", 0}, {"back", 0}, {"back", 1}, {"back", 2}}, true},
      {"a restored file cannot leave", {{"in", 3}, {"out", 1}}, true},
      {"moving aside and back fail", {{"aside", 2}, {"back", 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    // Lives for one pass of the loop, while the callback refers to it. That is why OnRestoreStep
    // is cleared before the pass ends.
    TStepCounter counter;
    Module().OnRestoreStep = [&](const std::string& step) {
      const TStepPoint at = counter.Next(step);
      // Throwing from the callback stands for a failed file operation at exactly this step, and
      // the step's text ends up in the message to the user.
      for (const TStepPoint& f : c.failAt)
        if (f == at) throw std::runtime_error("injected failure at " + step);
    };
    EXPECT_FALSE(Module().RestoreDatabase(archive));
    const TMessageRequest* m = Message("sErrorUncompressingData");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("injected failure"), std::string::npos) << m->text;
    const std::string aside = AsideFolder();
    if (c.kept) {
      // The live files that did not go back are there, whole.
      ASSERT_FALSE(aside.empty());
      EXPECT_NE(m->text.find(aside), std::string::npos) << m->text;
      auto inAside = FolderContents(aside);
      // The journal is no file of the site and is taken out first, so that the comparison with the
      // snapshot sees only live files.
      ASSERT_EQ(inAside.erase("restore.journal"), 1u);
      EXPECT_GE(inAside.size(), 1u);
      // ChangedFiles also lists files missing from the folder, which is allowed since they were
      // put back. A listed name that is present would be one with different bytes, and that is
      // what must not occur.
      for (const std::string& name : ChangedFiles(inAside)) EXPECT_FALSE(inAside.count(name)) << name;
      // Nothing opens a table while some of its files are aside.
      EXPECT_FALSE(Module().TablesOpen());
      EXPECT_EQ(Message("sProblemOpeningTables"), nullptr);
      // A start where a move back fails again keeps the site closed...
      FreshModule().OnRestoreStep = [](const std::string& step) {
        // Fails each move back but no other step, so this start can begin the recovery without
        // finishing it.
        if (step.rfind("back ", 0) == 0) throw std::runtime_error("still failing");
      };
      EXPECT_THROW(Module().OpenDatabase(), ESiteDataError);
      EXPECT_FALSE(Module().TablesOpen());
      EXPECT_NE(AsideFolder(), "");
      // ...and the next one puts them back before it opens anything.
      messages.clear();
      // A new module has no failing callback, so the recovery can now run to its end.
      FreshModule().OpenDatabase();
      ASSERT_EQ(Constants(), (std::vector<std::string>{"sErrorUncompressingData"}));
      EXPECT_NE(messages[0].text.find("as it was before"), std::string::npos) << messages[0].text;
    } else {
      EXPECT_EQ(aside, "");
      EXPECT_EQ(m->text.find("kept in"), std::string::npos) << m->text;
    }
    // Holds for both outcomes, at once or after the later start, and gives the next case the same
    // starting point.
    ExpectTheSiteAsBefore();
    Module().OnRestoreStep = nullptr;
  }
}

// The program killed at a chosen step of the last phase, in a child process:
// the next opening of the site undoes the restore, or finishes it once every
// restored file was in, before any table opens.
TEST_F(RestorePhaseTest, ARestoreCutShortIsUndoneOrFinishedAtTheNextOpening) {
  // The steps of this restore, from one that fails at its end and is undone.
  std::vector<TStepPoint> steps;
  // A trial run learns the steps. It stops at "commit", after every file has been moved in, so the
  // counts cover the whole phase and the site is put back for the real cases.
  TStepCounter counter;
  Module().OnRestoreStep = [&](const std::string& step) {
    steps.push_back(counter.Next(step));
    if (steps.back().kind == "commit") throw std::runtime_error("stop");
  };
  EXPECT_FALSE(Module().RestoreDatabase(archive));
  Module().OnRestoreStep = nullptr;
  ExpectTheSiteAsBefore();
  // Highest number reached by a kind, or -1 if it never came.
  auto last = [&](const std::string& kind) {
    int n = -1;
    for (const TStepPoint& s : steps) n = s.kind == kind ? std::max(n, s.n) : n;
    return n;
  };
  // With more than four steps of a kind, half of the last number lies strictly between the first
  // and the last, so the cases below are different moments.
  ASSERT_GT(last("aside"), 4);
  ASSERT_GT(last("in"), 4);
  // No module may be open in the parent when it forks. The child makes its own, and the parent
  // opens the site only after the child is dead.
  Module().CloseDatabase();
  dm.reset();

  // finished tells which way the next opening must go. The callback runs before its step's work,
  // so a kill at "commit" still counts as undone; from "settings" on the restore is completed
  // instead.
  struct Case {
    TStepPoint killAt;
    bool finished;
    bool byLogin;  // the login reads the users first
  };
  const std::vector<Case> cases = {
      {{"aside", 0}, false, false},
      {{"aside", last("aside") / 2}, false, true},
      {{"in", 0}, false, false},
      {{"in", last("in") / 2}, false, true},
      {{"in", last("in")}, false, false},
      {{"commit", 0}, false, false},
      {{"settings", 0}, true, false},
      {{"clean", 0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killAt.kind + " " + std::to_string(c.killAt.n));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child is a whole program of its own: it opens the site, starts the restore and kills
    // itself at the chosen step. Its messages are dropped, and it asks for no backup.
    if (child == 0) {
      TDataModule site(appPath);
      site.OnError = [](const std::string&, const std::string&) {};
      site.AskBackupFirst = [] { return false; };
      site.OpenDatabase();
      TStepCounter seen;
      site.OnRestoreStep = [&](const std::string& step) {
        // SIGKILL lets no destructor, handler or buffer flush run, so the folders stay exactly as
        // a crash would leave them.
        if (seen.Next(step) == c.killAt) ::kill(::getpid(), SIGKILL);
      };
      site.RestoreDatabase(archive);
      ::_exit(3);  // never reached the step
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that never met the step exits with 3 instead. Demanding death by SIGKILL keeps such
    // a case from passing for the wrong reason.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Siblings(), 2);  // the live files aside, the restored ones staged

    messages.clear();
    // Reading the users needs a table too, so the recovery must come first there as well. The
    // opening after it, by yet another module, finds the work done and adds no second message.
    if (c.byLogin) {
      EXPECT_EQ(FreshModule().ReadUsers(DataFolder()).size(), 1u);
    }
    FreshModule().OpenDatabase();
    if (c.finished) {
      // The restore is finished silently: the archive's holder and its company name are in place,
      // though the settings had not been applied when the child died at "settings".
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(Siblings(), 0);
      EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo"}));
      EXPECT_EQ(Setting(kCompanyName), "Acme");
    } else {
      ASSERT_EQ(Constants(), (std::vector<std::string>{"sErrorUncompressingData"}));
      // The user must learn that the restore did not happen and which archive it was, so the
      // message names both.
      EXPECT_NE(messages[0].text.find("cut short"), std::string::npos) << messages[0].text;
      EXPECT_NE(messages[0].text.find(archive), std::string::npos) << messages[0].text;
      ExpectTheSiteAsBefore();
    }
    // Closed and gone again before the next fork.
    Module().CloseDatabase();
    dm.reset();
  }
}

// A restore cut short before its last phase leaves only the folder it
// restored into; one running in another program is never touched.
TEST_F(RestorePhaseTest, LeftoversAreClearedButARunningRestoreIsLeftAlone) {
  Module().CloseDatabase();
  const fs::path parent = fs::path(DataFolder()).parent_path();
  // An abandoned working folder: nobody holds a lock on it, so it may be removed.
  const fs::path staged = parent / ".Data.restore-abc123";
  fs::create_directories(staged);
  std::ofstream(staged / "holders.dat") << "half";
  // The pair a restore in progress owns: the staged files and the live ones moved aside, joined by
  // the same ending.
  const fs::path running = parent / ".Data.restore-run123";
  const fs::path runningAside = parent / ".Data.before-restore-run123";
  fs::create_directories(running);
  fs::create_directories(runningAside);
  std::ofstream(runningAside / "Holders.DAT") << "live";
  // A folder of a like name beside, of another data folder.
  const fs::path other = parent / ".Data.before-restore-x.before-restore-1";
  fs::create_directories(other);
  std::ofstream(other / "Holders.DAT") << "not ours";

  // The locks are held by a child, as another program restoring would.
  int ready[2];
  // The pipe tells the parent when the locks are held. Opening the site before that could find the
  // folders unlocked and spoil the test.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The descriptors are left open on purpose, since closing one would release its lock. They go
    // when the child is killed.
    for (const fs::path& folder : {running, runningAside})
      if (::flock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY), LOCK_EX) != 0) ::_exit(2);
    char go = 1;
    // Written only after both locks are taken; the parent's read blocks until this byte arrives.
    if (::write(ready[1], &go, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char go = 0;
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  messages.clear();
  FreshModule().OpenDatabase();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (int fd : ready) ::close(fd);

  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(running));
  // The locked folder holds a live file of the other program's restore. Moving it back or deleting
  // it here would break that restore.
  EXPECT_EQ(ReadFile(runningAside / "Holders.DAT"), "live");
  // Without a journal, the other folder is reported, never emptied.
  EXPECT_EQ(ReadFile(other / "Holders.DAT"), "not ours");
  ASSERT_EQ(Constants(), (std::vector<std::string>{"sErrorUncompressingData"}));
  EXPECT_NE(messages[0].text.find(other.string()), std::string::npos) << messages[0].text;
  EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo", "Later"}));
}

TEST_F(BackupTest, AnArchiveWithADamagedOrMissingTableIsRefused) {
  AddHolder(1, "Izo");
  Module().CloseDatabase();
  Module().OpenTables();
  // Every file of Group3 becomes eight bytes of text. The archive itself is sound, so the restore
  // has to look into the tables to find the fault.
  const fs::path damaged = HandMadeArchive([](const fs::path& src) {
    for (const auto& e : fs::directory_iterator(src))
      if (e.path().stem() == "Group3") std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "garbage!";
  });
  // Here the archive is sound and each table in it too, but Holidays is not there at all.
  const fs::path partial = HandMadeArchive([](const fs::path& src) {
    for (const auto& e : fs::directory_iterator(src))
      if (e.path().stem() == "Holidays") fs::remove(e.path());
  });
  // Added after both archives were made, so a restore that went through would lose this holder.
  AddHolder(2, "Later");
  for (const fs::path& a : {damaged, partial}) {
    messages.clear();
    EXPECT_FALSE(Module().RestoreDatabase(a.string())) << a;
    ASSERT_EQ(Constants(), (std::vector<std::string>{"sErrorUncompressingData"}));
    EXPECT_NE(messages[0].text.find(a == damaged ? "Group3" : "Holidays"), std::string::npos) << messages[0].text;
    EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo", "Later"}));
  }
}

TEST_F(BackupTest, NothingIsWrittenOutsideTheDataFolderNorThroughALinkInIt) {
  const fs::path outside = work.path() / "outside.txt";
  std::ofstream(outside) << "keep me";
  // The first file begins with a table's name and counts as part of the site whatever its
  // extension; the second does not and must be left out.
  const fs::path archive = HandMadeArchive([](const fs::path& src) {
    std::ofstream(src / "Controllers.xyz") << "site file by its name";
    std::ofstream(src / "evil.sh") << "not a site file";
  });
  // The link has the name of an incoming file in another case and points outside the folder.
  // Opening it for writing would overwrite the file it leads to.
  fs::create_symlink(outside, fs::path(DataFolder()) / "controllers.XYZ");
  ASSERT_TRUE(Module().RestoreDatabase(archive.string()));
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_FALSE(fs::exists(fs::path(DataFolder()) / "evil.sh"));
  // The archive keeps names in lower case; the link itself was replaced.
  EXPECT_FALSE(fs::exists(fs::path(DataFolder()) / "controllers.XYZ"));
  const fs::path restored = fs::path(DataFolder()) / "controllers.xyz";
  EXPECT_FALSE(fs::is_symlink(restored));
  EXPECT_EQ(ReadFile(restored), "site file by its name");
  EXPECT_EQ(Module().ReadControllerActivity().size(), 16u);
}

// The two links bear names that look like site files, one leading to a file and one to a folder.
// Packing either would carry foreign contents away in the archive.
TEST_F(BackupTest, ABackupNeverTakesWhatALinkInTheDataFolderPointsAt) {
  const fs::path outside = work.path() / "secret.txt";
  std::ofstream(outside) << "not part of the site";
  fs::create_directories(work.path() / "elsewhere");
  std::ofstream(work.path() / "elsewhere" / "Holders.DAT") << "nor this";
  fs::create_symlink(outside, fs::path(DataFolder()) / "Holders.BAK");
  fs::create_symlink(work.path() / "elsewhere", fs::path(DataFolder()) / "Users.old");
  const fs::path archive = archives / "site.ZRKDB";
  ASSERT_TRUE(Module().BackupDatabase(archive.string()));
  const auto entries = ArchiveEntries(archive, work.path() / "listing");
  // Makes sure the archive is well filled, as the loop below would pass on an empty list.
  EXPECT_GT(entries.size(), 20u);
  for (const auto& [name, bytes] : entries) {
    EXPECT_FALSE(EqualFileNames(name, "Holders.BAK") || EqualFileNames(name, "Users.old")) << name;
    EXPECT_NE(bytes, "not part of the site");
    EXPECT_NE(bytes, "nor this");
  }
}

// The settings file of an earlier backup still lies in the data folder with "Old" in it. A restore
// must not mistake it for part of the archive: the current name stays, the user is told, and the
// file is set aside under ".old".
TEST_F(BackupTest, AnArchiveWithoutSettingsLeavesTheSettingsAndSaysSo) {
  SetSetting(kCompanyName, TVariant::String("Old"));
  ASSERT_TRUE(Module().BackupDatabase((archives / "first.ZRKDB").string()));  // leaves RegBackup.zrkreg
  SetSetting(kCompanyName, TVariant::String("Current"));
  const fs::path archive = HandMadeArchive([](const fs::path&) {});
  ASSERT_TRUE(Module().RestoreDatabase(archive.string()));
  EXPECT_EQ(Constants(), (std::vector<std::string>{"sNoRegsitryBackedUp"}));
  EXPECT_EQ(Setting(kCompanyName), "Current");
  EXPECT_EQ(settingsRestored, 0);
  EXPECT_FALSE(fs::exists(fs::path(DataFolder()) / "RegBackup.zrkreg"));
  EXPECT_TRUE(fs::exists(fs::path(DataFolder()) / "RegBackup.zrkreg.old"));
}

// The copy made before a restore goes beside the archive. Its name moves on to "(2)" when the
// plain one is the archive being restored, in any case, or exists already; otherwise the copy
// would overwrite the very file to be read.
TEST_F(BackupTest, TheBackupBeforeARestoreNeverTakesTheArchivesName) {
  const std::string dir = archives.string() + "/";
  EXPECT_EQ(TDataModule::BeforeRestoreName(dir + "site.ZRKDB"), dir + "Before Restore.ZRKDB");
  EXPECT_EQ(TDataModule::BeforeRestoreName(dir + "before restore.zrkdb"), dir + "Before Restore (2).ZRKDB");
  std::ofstream(dir + "Before Restore.ZRKDB") << "an earlier one";
  EXPECT_EQ(TDataModule::BeforeRestoreName(dir + "site.ZRKDB"), dir + "Before Restore (2).ZRKDB");

  // Restoring the earlier safety copy with a backup first keeps it intact.
  AddHolder(1, "Izo");
  const std::string saved = dir + "Before Restore.ZRKDB";
  ASSERT_TRUE(Module().BackupDatabase(saved));
  const std::string bytes = ReadFile(saved);
  AddHolder(2, "Later");
  // This time the question is answered with yes, so the module writes its copy before it reads the
  // archive.
  backupFirst = true;
  ASSERT_TRUE(Module().RestoreDatabase(saved));
  EXPECT_EQ(ReadFile(saved), bytes);
  EXPECT_TRUE(fs::exists(dir + "Before Restore (2).ZRKDB"));
  EXPECT_EQ(HolderNames(), (std::vector<std::string>{"Izo"}));
}

TEST_F(BackupTest, SettingLinesFromAnArchive) {
  struct Case {
    std::string line;
    bool ok;
    std::string name, value;  // the setting as read back after the line
  };
  // The cases run in order on one store, and value is what must be stored after the line. A
  // refused line therefore shows the value left by an earlier accepted one, such as 30 for
  // TruncDays.
  const std::vector<Case> cases = {
      {"[S]CompanyName=A=B", true, kCompanyName, "A=B"},
      {"[S]companyname=lower", true, kCompanyName, "lower"},
      {"[I]TruncDays=30", true, kTruncDays, "30"},
      {"[I]TruncDays=abc", false, kTruncDays, "30"},
      {"[I]TruncDays=12x", false, kTruncDays, "30"},
      // Beyond 32 bits: refused, never stored cut to 91 or 0.
      {"[I]TruncDays=4294967387", false, kTruncDays, "30"},
      {"[I]TruncDays=2147483648", false, kTruncDays, "30"},
      {"[I]TruncDays=-2147483649", false, kTruncDays, "30"},
      {"[I]TruncDays=99999999999999999999", false, kTruncDays, "30"},
      {"[I]TruncDays=2147483647", true, kTruncDays, "2147483647"},
      {"[I]TruncDays=30", true, kTruncDays, "30"},
      {"[I]AutoRepair=4294967296", false, kAutoRepair, ""},
      {"[S]=/somewhere/else", false, "", ""},  // would move the data folder
      {"[S]LastUser=x", false, kLastUser, ""},
      {"[S]CompanyName", false, kCompanyName, "lower"},
      {"", false, kCompanyName, "lower"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.ok) EXPECT_NO_THROW(TDataModule::RestoreSettingLine(c.line));
    else EXPECT_THROW(TDataModule::RestoreSettingLine(c.line), std::exception);
    // The case with no name and LastUser are checked only for the refusal, not read back.
    if (!c.name.empty() && c.name != kLastUser) {
      TZRKToolbox store;
      store.SetApplicationName(kDataAppName);
      // The default value decides the kind that is read: a number for TruncDays, text for the
      // others.
      const TVariant kind = c.name == kTruncDays ? TVariant::Integer(0) : TVariant::String("");
      EXPECT_EQ(store.ReadValue(c.name, kind).AsString(), c.value);
    }
  }
  // The line with an empty name was refused, so the stored data folder is the one from before.
  EXPECT_EQ(Module().ConfiguredDataFolder(), DataFolder());

  // A bad line stops the rest and is reported; lines before it stay applied.
  const fs::path archive = HandMadeArchive([](const fs::path& src) {
    // The second of three lines is bad. The first must be applied, the third must not, and the
    // restore of the tables counts as successful all the same.
    std::ofstream(src / "RegBackup.zrkreg", std::ios::binary)
        << "[S]CompanyName=First\r\n[I]TruncDays=abc\r\n[S]Group1Description=Never\r\n";
  });
  messages.clear();
  EXPECT_TRUE(Module().RestoreDatabase(archive.string()));
  EXPECT_EQ(Constants(), (std::vector<std::string>{"sErrorRestoringRegistry"}));
  EXPECT_EQ(Setting(kCompanyName), "First");
  EXPECT_EQ(Setting(GroupDescriptionName(1)), "");
}

// ---------------------------------------------------------------------------
// Exports

class ExportTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // 14 hours, 5 minutes and 9 seconds as a fraction of a day; the header shows them as 14:05.09.
    SetTestDateTime(EncodeDateValue(2026, 12, 13) + (14 * 3600 + 5 * 60 + 9) / 86400.0);
  }
  // Adds a holder with the given group keys; a group without a value stays null. Controller i gets
  // access i mod 10 at reader A and 9 at reader B, the pattern Readers() spells out.
  void Holder(int key, const std::string& first, const std::string& last, std::optional<int> g1,
              std::optional<int> g3, int64_t card) {
    TZEFTARTable* h = Module().Table(kTableHolders);
    h->Append();
    h->FieldByName(kColKey)->SetAsInteger(key);
    h->FieldByName(kColFirstName)->SetAsString(first);
    h->FieldByName(kColLastName)->SetAsString(last);
    h->FieldByName(kColContactNumber)->SetAsString("555");
    if (g1) h->FieldByName(GroupColumnName(1))->SetAsInteger(*g1);
    if (g3) h->FieldByName(GroupColumnName(3))->SetAsInteger(*g3);
    h->FieldByName(kColCardNumber)->SetAsInteger(card);
    for (int i = 0; i < kControllerCount; ++i) {
      h->FieldByName(AccessParameterColumnName(i, 'A'))->SetAsInteger(i % 10);
      h->FieldByName(AccessParameterColumnName(i, 'B'))->SetAsInteger(9);
    }
    h->Post();
  }
  // The item's "Key" is the table's own.
  int GroupItem(int group, const std::string& description) {
    // Returns the key the table gave the new item. It is read after Post, while the cursor still
    // stands on that row.
    TZEFTARTable* g = Module().Table(GroupTableName(group));
    g->Append();
    g->FieldByName(kColDescription)->SetAsString(description);
    g->Post();
    return g->FieldByName(kColKey)->AsInteger();
  }
  // The expected reader columns of a holder: "0;9;1;9;2;9;" and so on for 16 controllers, starting
  // again at 0 after 9.
  std::string Readers(const std::string& a) {
    std::string s;
    for (int i = 0; i < kControllerCount; ++i) s += std::to_string(i % 10) + ";" + a + ";";
    return s;
  }
};

TEST_F(ExportTest, HoldersHeaderAndLinesByteForByte) {
  SetSetting(UseGroupName(1), TVariant::Boolean(true));
  SetSetting(GroupDescriptionName(1), TVariant::String("Dept"));
  SetSetting(UseGroupName(3), TVariant::Boolean(true));
  SetSetting(GroupDescriptionName(3), TVariant::String("Sit\xC3\xA9"));  // UTF-8 in the settings
  // Group 2 has a description but is not switched on, so it must get no column.
  SetSetting(GroupDescriptionName(2), TVariant::String("unused"));
  // An item ahead of "Sales", so that looking up the name by anything but the key would give the
  // wrong text.
  GroupItem(1, "Spare");
  const int sales = GroupItem(1, "Sales");
  const int north = GroupItem(3, "North");
  Holder(2, "Dad", "Iz\xE9", sales, north, 4660);            // Windows-1252 in the table
  // Two ways to an empty column: no group 1 key at all, and a group 3 key for which no item
  // exists.
  Holder(5, "Ann", "Bo;b", std::nullopt, north + 7, 12);     // no group 1 item, a key without item
  const std::string file = (work.path() / "holders.txt").string();
  Module().ExportHolders(file, "Quorvix Vanto Administrator", "Acme \xE2\x82\xAC");
  // The company name goes in as UTF-8 and comes out in Windows-1252, where the euro sign is the
  // byte 0x80. The count is followed by two blanks in this title, but by one in that of the
  // transactions.
  std::string expected = "2  HOLDERS. Exported data from Quorvix Vanto Administrator. Acme \x80\r\n";
  expected += "Generated 14:05.09  Sun 13 Dec 2026\r\n";
  expected += "Key;First Name;Last Name;Contact Number;Dept;Sit\xE9;Card Number;";
  for (int i = 0; i < 16; ++i) expected += std::to_string(i) + "A;" + std::to_string(i) + "B;";
  expected += "\r\n";
  expected += "2;Dad;Iz\xE9;555;Sales;North;4660;" + Readers("9") + "\r\n";
  // The last name holds the separator and is the only field of the line in quotes.
  expected += "5;Ann;\"Bo;b\";555;;;12;" + Readers("9") + "\r\n";
  EXPECT_EQ(ReadFile(file), expected);
  ASSERT_EQ(Constants(), (std::vector<std::string>{"sExportedTo"}));
  EXPECT_EQ(messages[0].text, "Exported successfully to " + file);
}

// Reads ';'-separated text as a spreadsheet does: a quoted field may hold
// the separator, doubled quotes and line breaks; a record ends at CR LF
// outside quotes.
std::vector<std::vector<std::string>> SpreadsheetRecords(const std::string& text) {
  // Starts with one record of one empty field, so records.back().back() is valid from the first
  // character on.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      // Inside quotes two quotes make one and the second is skipped; a single one ends the quoted
      // part. Separators and line breaks are plain text here.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += c, ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"' && field.empty()) {
      // A quote opens a quoted field only at the field's start; later in the field it is ordinary
      // text.
      quoted = true;
    } else if (c == ';') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The LF of the pair is passed over. A CR or LF by itself belongs to the field.
      ++i;
      records.emplace_back(1);
    } else {
      field += c;
    }
  }
  EXPECT_FALSE(quoted) << "a quote was left open";
  // A text ending in CR LF leaves one empty record behind: "a;b" with its line end gives {a, b}
  // and {""}. That last one is no record and is dropped.
  if (records.back() == std::vector<std::string>(1)) records.pop_back();
  return records;
}

// Writes names full of separators, quotes and line breaks and reads the file back as a spreadsheet
// would. Group and field titles, group items, holder names and the title line all pass the same
// way.
TEST_F(ExportTest, NamesWithSeparatorsQuotesAndLineBreaksKeepTheirColumns) {
  SetSetting(UseGroupName(1), TVariant::Boolean(true));
  SetSetting(GroupDescriptionName(1), TVariant::String("Dept;Floor"));
  SetSetting(UseGroupName(3), TVariant::Boolean(true));
  // The code page's byte for é is stored directly here. Further down the same name is stored as
  // UTF-8, and both must give the same byte in the file.
  SetSetting(GroupDescriptionName(3), TVariant::String("Caf\xE9"));  // as the settings page stores it
  SetSetting(UseUDFName(2), TVariant::Boolean(true));
  SetSetting(UDFDescriptionName(2), TVariant::String("Badge \"No\"\xA7"));
  const int lab = GroupItem(1, "R&D; Lab");
  const int nord = GroupItem(3, "Caf\xE9 \"Nord\"");
  struct Case {
    std::string first, last, udf;
  };
  // Covers a value that is only a separator or only a quote, an empty text beside a lone LF and
  // CR, and plain blanks that must come back untrimmed.
  const std::vector<Case> cases = {
      {"Ann", "Plain", ""},
      {"Bo;b", ";", "x;y"},
      {"Say \"hi\"", "\"", "\"\""},
      {"Line\r\nBreak", "Lone\nLF", "Lone\rCR"},
      {" lead", "mid dle", "\xE9;\xFC"},
  };
  TZEFTARTable* h = Module().Table(kTableHolders);
  for (size_t k = 0; k < cases.size(); ++k) {
    h->Append();
    h->FieldByName(kColKey)->SetAsInteger(static_cast<int>(k));
    h->FieldByName(kColFirstName)->SetAsString(cases[k].first);
    h->FieldByName(kColLastName)->SetAsString(cases[k].last);
    h->FieldByName(GroupColumnName(1))->SetAsInteger(lab);
    h->FieldByName(GroupColumnName(3))->SetAsInteger(nord);
    h->FieldByName(UDFColumnName(2))->SetAsString(cases[k].udf);
    h->Post();
  }
  const std::string file = (work.path() / "holders.txt").string();
  Module().ExportHolders(file, "Cap", "Acme; \"Ltd\"");
  const auto records = SpreadsheetRecords(ReadFile(file));
  // The title, the time and the column names, then one record for each holder. A line break taken
  // for the end of a record would raise the count.
  ASSERT_EQ(records.size(), 3 + cases.size());
  // The whole title is one field, although the company name contains a separator and quotes.
  EXPECT_EQ(records[0], (std::vector<std::string>{"5  HOLDERS. Exported data from Cap. Acme; \"Ltd\""}));
  // 4 fixed, 2 groups, 1 field, the card and 32 readers, each closed by ';'.
  const size_t columns = 4 + 2 + 1 + 1 + 32 + 1;
  ASSERT_EQ(records[2].size(), columns);
  EXPECT_EQ((std::vector<std::string>(records[2].begin() + 4, records[2].begin() + 8)),
            (std::vector<std::string>{"Dept;Floor", "Caf\xE9", "Badge \"No\"\xA7", "Card Number"}));
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<std::string>& r = records[3 + k];
    ASSERT_EQ(r.size(), columns);
    // In order: key, first name, last name, the empty contact number, the two group items by name
    // and the user field.
    EXPECT_EQ((std::vector<std::string>(r.begin(), r.begin() + 7)),
              (std::vector<std::string>{std::to_string(k), cases[k].first, cases[k].last, "", "R&D; Lab",
                                        "Caf\xE9 \"Nord\"", cases[k].udf}));
    EXPECT_EQ(r.back(), "");
  }
  // A field without any of them is written as it is.
  EXPECT_NE(ReadFile(file).find("\r\n0;Ann;Plain;;"), std::string::npos);

  // The group names as older settings may hold them, in UTF-8, come out in
  // the file's code page too.
  SetSetting(GroupDescriptionName(3), TVariant::String("Caf\xC3\xA9"));
  Module().ExportHolders(file, "Cap", "Co");
  EXPECT_EQ(SpreadsheetRecords(ReadFile(file))[2][5], "Caf\xE9");

  // Transactions: a holder's name with a separator stays in its column.
  TComponent owner(nullptr);
  auto* w = new TZEFTARTable(&owner);
  w->SetDatabaseName(kSiteDatabaseName);
  w->SetTableName(kTableTXNs);
  w->Open();
  w->Append();
  w->FieldByName(kColDatestamp)->SetAsDateTime(EncodeDateValue(2026, 12, 13) + 0.5);
  w->FieldByName(kColTxnCode)->SetAsInteger(0);
  w->FieldByName(kColFirstName)->SetAsString("Bo;b");
  w->FieldByName(kColLastName)->SetAsString("O\"Neil\r\n");
  w->Post();
  w->Close();
  // Setting the filter makes the view read the row that came in through the other table.
  Module().SetTransactionFilter("");
  const std::string txns = (work.path() / "txns.txt").string();
  Module().ExportTransactions(txns, "Cap", "Co");
  const auto txnRecords = SpreadsheetRecords(ReadFile(txns));
  ASSERT_EQ(txnRecords.size(), 4u);
  // Seven columns and the empty field after the last ';'. Index 3 and 4 are the names, 6 the
  // description, which is "Accepted" for code 0.
  ASSERT_EQ(txnRecords[3].size(), 8u);
  EXPECT_EQ(txnRecords[3][3], "Bo;b");
  EXPECT_EQ(txnRecords[3][4], "O\"Neil\r\n");
  EXPECT_EQ(txnRecords[3][6], "Accepted");
}

// No groups or fields are switched on in this site, so the column line goes from the contact
// number straight to the card.
TEST_F(ExportTest, AnEmptyTableWritesTheThreeHeaderLines) {
  const std::string file = (work.path() / "holders.txt").string();
  Module().ExportHolders(file, "Cap", "Co");
  std::string expected = "0  HOLDERS. Exported data from Cap. Co\r\nGenerated 14:05.09  Sun 13 Dec 2026\r\n"
                         "Key;First Name;Last Name;Contact Number;Card Number;";
  for (int i = 0; i < 16; ++i) expected += std::to_string(i) + "A;" + std::to_string(i) + "B;";
  EXPECT_EQ(ReadFile(file), expected + "\r\n");
}

TEST_F(ExportTest, TransactionsOfTheCurrentFilterOldestFirst) {
  TComponent owner(nullptr);
  auto* w = new TZEFTARTable(&owner);
  w->SetDatabaseName(kSiteDatabaseName);
  w->SetTableName(kTableTXNs);
  w->Open();
  const double today = EncodeDateValue(2026, 12, 13);
  struct Row { double stamp; int code; const char* first; const char* last; std::optional<int64_t> card; };
  // Entered out of order: this evening, yesterday noon, this morning. The filter removes yesterday
  // and the export must put the morning first. The last row has no names and no card, which become
  // empty columns.
  for (const Row& r : std::vector<Row>{{today + 0.75, 0, "Dad", "Iz\xE9", 4660},
                                       {today - 1 + 0.5, 4, "Old", "Day", 1},
                                       {today + 0.25, 20, "", "", std::nullopt}}) {
    w->Append();
    w->FieldByName(kColDatestamp)->SetAsDateTime(r.stamp);
    w->FieldByName(kColTxnCode)->SetAsInteger(r.code);
    w->FieldByName(kColFirstName)->SetAsString(r.first);
    w->FieldByName(kColLastName)->SetAsString(r.last);
    if (r.card) w->FieldByName(kColCardNumber)->SetAsInteger(*r.card);
    w->Post();
  }
  w->Close();
  Module().SetTransactionFilter("WHERE T.\"Datestamp\" >= :StartDate AND T.\"Datestamp\" < :EndDate", today,
                                today + 1);
  const std::string file = (work.path() / "txns.txt").string();
  Module().ExportTransactions(file, "Cap", "Co");
  const std::string text = ReadFile(file);
  const std::string head = "2 TRANSACTIONS. Exported data from Cap. Co\r\nGenerated 14:05.09  Sun 13 Dec 2026\r\n"
                           "Key;Date;Time;Holder First Name;Holder Last Name;Card Number;Description;\r\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Keys are the table's own; the rest of each line byte for byte.
  std::vector<std::string> lines;
  // Cuts each line after its first ';', since the keys come from the table and are not fixed. A
  // line without CR LF stops the test.
  for (size_t p = head.size(); p < text.size();) {
    size_t e = text.find("\r\n", p);
    ASSERT_NE(e, std::string::npos);
    lines.push_back(text.substr(text.find(';', p) + 1, e - text.find(';', p) - 1));
    p = e + 2;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"2026-12-13;06:00:00;;;;Power up;",
                                             "2026-12-13;18:00:00;Dad;Iz\xE9;4660;Accepted;"}));
}

// A failed export must leave the table usable: controls enabled again and the cursor on the row
// where the user was.
TEST_F(ExportTest, AFailedExportReleasesTheTableAndKeepsAnEarlierFile) {
  Holder(1, "A", "B", std::nullopt, std::nullopt, 1);
  Holder(2, "C", "D", std::nullopt, std::nullopt, 2);
  TZEFTARTable* h = Module().Table(kTableHolders);
  // Puts the cursor on the second holder, key 2, so that a return to the first row would be
  // noticed.
  h->First();
  h->Next();
  const std::string noFolder = (work.path() / "missing" / "holders.txt").string();
  EXPECT_THROW(Module().ExportHolders(noFolder, "Cap", "Co"), ESiteDataError);
  EXPECT_FALSE(h->ControlsDisabled());
  EXPECT_EQ(h->FieldByName(kColKey)->AsInteger(), 2);
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(fs::exists(noFolder));

  // A folder in the place of the file: the export fails, nothing is lost.
  const fs::path dirInPlace = work.path() / "taken";
  // The folder is not empty, so replacing it by a file cannot succeed and its content must still
  // be there afterwards.
  fs::create_directories(dirInPlace / "inside");
  EXPECT_THROW(Module().ExportTransactions(dirInPlace.string(), "Cap", "Co"), ESiteDataError);
  EXPECT_TRUE(fs::is_directory(dirInPlace / "inside"));
  EXPECT_FALSE(Module().Transactions()->ControlsDisabled());
}

// The progress of both exports: every report counts rows written of all,
// and a stop at any point leaves no file (an earlier one of that name as it
// was, no temporary beside it), the dataset where it was, and says so.
TEST_F(ExportTest, ProgressCountsRowsAndACancelWritesNoFile) {
  for (int k = 0; k < 250; ++k) Holder(k, "First" + std::to_string(k), "Last", std::nullopt, std::nullopt, k);
  TComponent owner(nullptr);
  auto* w = new TZEFTARTable(&owner);
  w->SetDatabaseName(kSiteDatabaseName);
  w->SetTableName(kTableTXNs);
  w->Open();
  for (int k = 0; k < 250; ++k) {
    w->Append();
    // A thousandth of a day apart, so all 250 fall on the same day in a definite order.
    w->FieldByName(kColDatestamp)->SetAsDateTime(EncodeDateValue(2026, 12, 1) + k / 1000.0);
    w->FieldByName(kColTxnCode)->SetAsInteger(0);
    w->Post();
  }
  w->Close();
  Module().SetTransactionFilter("");
  struct Export {
    const char* name;
    std::function<void(const std::string&)> run;
    TDataSet* rows;
  };
  // Both exports behind one signature, each with the dataset whose cursor and controls it has to
  // leave alone.
  const std::vector<Export> exports = {
      {"holders", [this](const std::string& f) { Module().ExportHolders(f, "Cap", "Co"); },
       Module().Table(kTableHolders)},
      {"transactions", [this](const std::string& f) { Module().ExportTransactions(f, "Cap", "Co"); },
       Module().Transactions()},
  };
  // -1: never stopped; otherwise the report (by rows done) that stops.
  for (int stopAt : {-1, 0, 100, 250}) {
    for (const Export& e : exports) {
      SCOPED_TRACE(std::string(e.name) + " stopped at " + std::to_string(stopAt));
      const fs::path folder = work.path() / ("out-" + std::string(e.name) + std::to_string(stopAt));
      fs::create_directories(folder);
      const std::string file = (folder / "export.CSV").string();
      std::ofstream(file, std::ios::binary) << "earlier";
      e.rows->First();
      // Moves off the first row, as a return to the start would otherwise go unnoticed.
      e.rows->MoveBy(7);
      const int place = e.rows->RecNo();
      std::vector<std::pair<int64_t, int64_t>> heard;
      // done never equals -1, so that pass runs through; otherwise go turns false at the chosen
      // report.
      Module().OnExportProgress = [&](int64_t done, int64_t total, bool& go) {
        heard.emplace_back(done, total);
        go = done != stopAt;
      };
      messages.clear();
      e.run(file);
      Module().OnExportProgress = nullptr;
      ASSERT_FALSE(heard.empty());
      // The first report comes before any row and already knows the total. The loop then demands
      // rising counts and an unchanged total.
      EXPECT_EQ(heard.front(), (std::pair<int64_t, int64_t>(0, 250)));
      for (size_t i = 1; i < heard.size(); ++i) {
        EXPECT_GT(heard[i].first, heard[i - 1].first);
        EXPECT_EQ(heard[i].second, 250);
      }
      EXPECT_EQ(e.rows->RecNo(), place);
      EXPECT_FALSE(e.rows->ControlsDisabled());
      // One entry in the folder: the file itself, with no temporary one left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
      if (stopAt < 0) {
        EXPECT_EQ(heard.back().first, 250);
        const std::string text = ReadFile(file);
        // Three header lines and one for each row.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 250);
        EXPECT_EQ(text.substr(0, 4), "250 ");
        EXPECT_EQ(Constants(), std::vector<std::string>{"sExportedTo"});
        continue;
      }
      EXPECT_EQ(heard.back().first, stopAt);
      EXPECT_EQ(ReadFile(file), "earlier");
      ASSERT_EQ(Constants(), std::vector<std::string>{"sExportCancelled"});
      EXPECT_EQ(messages[0].text, "The export was cancelled; " + file + " was not written.");
    }
  }
  // A stopped export of a name not taken leaves no file at all.
  const std::string fresh = (work.path() / "fresh.CSV").string();
  Module().OnExportProgress = [](int64_t, int64_t, bool& go) { go = false; };
  Module().ExportTransactions(fresh, "Cap", "Co");
  Module().OnExportProgress = nullptr;
  EXPECT_FALSE(fs::exists(fresh));
}

// The title's count is the count of lines that follow, even when rows come
// or go while the export runs (another workstation on the same site).
TEST_F(ExportTest, TheTitleCountsTheLinesWrittenWhenRowsChangeMeanwhile) {
  // 95 rows, 20 more (a longer count than the one written first), then 30
  // fewer (a shorter one).
  for (int k = 0; k < 95; ++k) Holder(k, "A", "B", std::nullopt, std::nullopt, k);
  TComponent owner(nullptr);
  auto* other = new TZEFTARTable(&owner);
  other->SetDatabaseName(kSiteDatabaseName);
  other->SetTableName(kTableHolders);
  other->Open();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"added", [&] {
         for (int k = 500; k < 520; ++k) {
           other->Append();
           other->FieldByName(kColKey)->SetAsInteger(k);
           other->Post();
         }
       }},
      {"removed", [&] {
         // Deletes from the end, since the cursor falls back to the new last row each time.
         other->Last();
         for (int k = 0; k < 30; ++k) other->Delete();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    Module().OnExportProgress = [&](int64_t done, int64_t, bool& go) {
      // The change happens once, in the middle of the export, through a table object of its own
      // like another user's.
      if (done >= 50 && !changed) c.change(), changed = true;
      go = true;
    };
    const std::string file = (work.path() / (std::string(c.name) + ".CSV")).string();
    Module().ExportHolders(file, "Cap", "Co");
    Module().OnExportProgress = nullptr;
    ASSERT_TRUE(changed);
    const std::string text = ReadFile(file);
    // Counts the lines really in the file, less the three of the header, and holds the title's
    // number against that rather than against a number of rows.
    const int64_t lines = std::count(text.begin(), text.end(), '\n') - 3;
    EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(lines)) << text.substr(0, 80);
    EXPECT_EQ(text.substr(text.find(' '), 10), "  HOLDERS.");
  }
}

// ---------------------------------------------------------------------------
// The communications' view of the tables, against the in-memory model

class CommsSiteDataTest : public DataModuleTest {
 protected:
  void SetUp() override {
    DataModuleTest::SetUp();
    Module().OpenDatabase();
  }
  // Writes a holder as the holder pages would.
  void InsertHolder(const THolderRow& r) {
    // Writes each field of the row, but a group only when it has a value, so an empty one stays
    // null in the table. Groups counts from 0 and the column names from 1.
    TZEFTARTable* h = Module().Table(kTableHolders);
    h->Append();
    h->FieldByName(kColKey)->SetAsInteger(r.Key);
    h->FieldByName(kColCardNumber)->SetAsInteger(r.CardNumber);
    h->FieldByName(kColActive)->SetAsBoolean(r.Active);
    h->FieldByName(kColAPB)->SetAsBoolean(r.Apb);
    h->FieldByName(kColDelete)->SetAsBoolean(r.Delete);
    for (int i = 0; i < 16; ++i) {
      h->FieldByName(AccessParameterColumnName(i, 'A'))->SetAsInteger(r.AccessA[i]);
      h->FieldByName(AccessParameterColumnName(i, 'B'))->SetAsInteger(r.AccessB[i]);
    }
    h->FieldByName(kColControllers)->SetAsInteger(r.Controllers);
    h->FieldByName(kColFirstName)->SetAsString(r.FirstName);
    h->FieldByName(kColLastName)->SetAsString(r.LastName);
    for (int g = 0; g < 5; ++g)
      if (r.Groups[g]) h->FieldByName(GroupColumnName(g + 1))->SetAsInteger(*r.Groups[g]);
    h->Post();
  }
};

TEST_F(CommsSiteDataTest, RandomOperationsAgreeWithTheModel) {
  // The adapter on real tables and the model in memory begin with the same rows and then get the
  // same calls. Every answer, and after each step all three tables, must agree.
  TDatabaseCommsSiteData db(Module());
  TMemoryCommsSiteData model;
  for (const TControllerRow& c : db.Controllers()) model.ControllerRows[c.DeviceID] = c;
  for (const TAccessParameterRow& a : db.AccessParameters()) model.AccessParameterRows[a.Key] = a;
  ASSERT_EQ(model.ControllerRows.size(), 16u);
  ASSERT_EQ(model.AccessParameterRows.size(), 10u);
  // The fresh "Always Allowed" opens its first zone until 23:59, unused breaks read 23:59:59.
  EXPECT_EQ(model.AccessParameterRows[9].BreakTimeMs[0][0], (23 * 3600 + 59 * 60) * 1000);
  EXPECT_EQ(model.AccessParameterRows[9].BreakTimeMs[0][1], (23 * 3600 + 59 * 60 + 59) * 1000);

  // A fixed seed, so that a failing step comes again in the next run.
  std::mt19937 rng(20261213);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int key : {0, 3, 17, 500, 1998}) {
    THolderRow h;
    h.Key = key;
    // Up to 9000999999, beyond 32 bits, so a card number cut short on its way would show.
    h.CardNumber = 1000000000LL * pick(0, 9) + pick(0, 999999);
    h.Active = pick(0, 1);
    h.Apb = pick(0, 1);
    for (int i = 0; i < 16; ++i) h.AccessA[i] = pick(0, 9), h.AccessB[i] = pick(0, 9);
    h.Controllers = pick(0, 0xFFFF);
    h.FirstName = "F" + std::to_string(key);
    h.LastName = "L\xE9" + std::to_string(key);
    h.Groups[pick(0, 4)] = pick(1, 50);
    InsertHolder(h);
    model.HolderRows[key] = h;
  }
  // Of the five kinds of step four change data and one only looks up a holder. Keys are picked
  // partly outside the existing ones, so refusals are compared as well as successes.
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    switch (pick(0, 4)) {
      case 0: {
        const int id = pick(0, 17);  // 16 and 17 are no controllers
        std::optional<TControllerRow> row = db.FindController(id);
        ASSERT_EQ(row.has_value(), model.FindController(id).has_value());
        // Starts from the stored row when there is one, so columns not changed below keep their
        // values on both sides. For 16 and 17 an empty row is used, and both updates must give the
        // same answer.
        TControllerRow r = row ? *row : TControllerRow{};
        r.DeviceID = id;
        r.Active = pick(0, 1);
        r.CfgRequired = pick(0, 1);
        r.DoorAState = pick(0, 2);
        // From 0.0 to 9.9 in tenths, to see that fractions survive storage.
        r.DoorBStrikeTime = pick(0, 99) / 10.0;
        r.DoorARelay = pick(0, 1) ? "T" : "P";
        r.Version = std::to_string(pick(100, 9999));
        r.Memory = pick(0, 65535);
        EXPECT_EQ(db.UpdateController(r), model.UpdateController(r));
        break;
      }
      case 1: {
        // Half of the calls hit holder 17, which exists at first; the rest mostly hit keys without
        // a row.
        const int key = pick(0, 1) ? 17 : pick(0, 1998);
        const int32_t mask = pick(0, 0xFFFF);
        EXPECT_EQ(db.SetHolderControllers(key, mask), model.SetHolderControllers(key, mask));
        break;
      }
      case 2: {
        // Three of four calls take a key up to 20, the others 500. Holders vanish in this way, and
        // later steps meet keys that are gone.
        const int key = pick(0, 3) ? pick(0, 20) : 500;
        EXPECT_EQ(db.DeleteHolder(key), model.DeleteHolder(key));
        break;
      }
      case 3: {
        // Goes beyond the ten rows there are.
        const int key = pick(0, 11);
        const int32_t mask = pick(0, 0xFFFF);
        EXPECT_EQ(db.SetAccessParameterControllers(key, mask), model.SetAccessParameterControllers(key, mask));
        break;
      }
      case 4: {
        const int key = pick(0, 1998);
        EXPECT_EQ(db.FindHolder(key), model.FindHolder(key));
        break;
      }
    }
    // Compared in full after each step, so a change to a wrong row or column is found where it
    // happens.
    ASSERT_EQ(db.Controllers(), model.Controllers());
    ASSERT_EQ(db.Holders(), model.Holders());
    ASSERT_EQ(db.AccessParameters(), model.AccessParameters());
  }
}

TEST_F(CommsSiteDataTest, TransactionsAndHolidays) {
  TDatabaseCommsSiteData db(Module());
  TTransactionRow card;
  card.Datestamp = {{2026, 12, 13}, 23, 59, 58};
  card.TxnCode = 0;
  card.Reader = "B";
  card.DeviceID = 15;
  card.CardNumber = 4660;
  card.FirstName = "Dad";
  card.LastName = "Izo";
  card.Groups[2] = 7;
  TTransactionRow system;
  // Appended second but stamped earlier, so the view has to list it first.
  system.Datestamp = {{2026, 1, 1}, 0, 0, 0};
  system.TxnCode = 20;
  system.System = true;
  db.AppendTransaction(card);
  db.AppendTransaction(system);
  Module().SetTransactionFilter("");
  TZEFTARQuery* q = Module().Transactions();
  ASSERT_EQ(q->RecordCount(), 2);
  q->First();
  EXPECT_EQ(q->FieldByName(kColTxnCode)->AsInteger(), 20);
  // A system entry has no card. The column must be null and not 0, which would read as a card
  // number.
  EXPECT_TRUE(q->FieldByName(kColCardNumber)->IsNull());
  EXPECT_TRUE(q->FieldByName(kColSystem)->AsBoolean());
  q->Next();
  EXPECT_EQ(q->FieldByName(kColDatestamp)->AsString(), "2026-12-13 23:59:58");
  EXPECT_EQ(q->FieldByName(kColCardNumber)->AsLargeInt(), 4660);
  EXPECT_EQ(q->FieldByName(kColReader)->AsString(), "B");
  // Index 2 of the row is the column of group 3; the groups not set stay null.
  EXPECT_EQ(q->FieldByName(GroupColumnName(3))->AsInteger(), 7);
  EXPECT_TRUE(q->FieldByName(GroupColumnName(1))->IsNull());

  TZEFTARTable* h = Module().Table(kTableHolidays);
  // Entered out of order, with a date of 1900 among them; the list must come back sorted.
  for (double d : {EncodeDateValue(2026, 12, 25), EncodeDateValue(1900, 1, 1), EncodeDateValue(2026, 4, 3)}) {
    h->Append();
    h->FieldByName(kColDate)->SetAsDateTime(d);
    h->Post();
  }
  EXPECT_EQ(db.Holidays(), (std::vector<TCalendarDate>{{1900, 1, 1}, {2026, 4, 3}, {2026, 12, 25}}));

  Module().CloseDatabase();
  // The adapter holds no tables of its own beyond the module's life of them: once the database is
  // closed, both reading and appending raise the module's error.
  EXPECT_THROW(db.Controllers(), ESiteDataError);
  EXPECT_THROW(db.AppendTransaction(card), ESiteDataError);
}

TEST_F(TruncationTest, AskingShowsTheCountEvenWhenItIsZero) {
  SetTestDateTime(EncodeDateValue(2026, 12, 13) + 0.5);
  Module().OpenDatabase();
  std::deque<int> answers;
  // Replaces the fixture's recorder for this test. Answers are taken from a queue, and when it is
  // empty the answer is No, so an unplanned question deletes nothing.
  SetMessageSink([&](const TMessageRequest& r) {
    messages.push_back(r);
    int a = answers.empty() ? int(mrNo) : answers.front();
    if (!answers.empty()) answers.pop_front();
    return a;
  });
  // The question comes even with nothing to delete, and the function returns false when it is
  // declined.
  EXPECT_FALSE(Module().TruncateTransactionsAsking(90));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sDeleteTransactionsPrompt");
  EXPECT_EQ(messages[0].text, "Delete 0 transactions?");
  // Only this row is older than the limit of 13 September; the one of 12 December is not counted.
  AddTransaction(EncodeDateValue(2026, 1, 1), 7);
  AddTransaction(EncodeDateValue(2026, 12, 12), 8);
  answers = {mrNo};
  EXPECT_FALSE(Module().TruncateTransactionsAsking(90));
  EXPECT_EQ(messages.back().text, "Delete 1 transactions?");
  // After No both rows are still in the view; after Yes the old one alone is gone.
  EXPECT_EQ(ViewCodes(), (std::vector<int>{7, 8}));
  answers = {mrYes};
  EXPECT_TRUE(Module().TruncateTransactionsAsking(90));
  EXPECT_EQ(ViewCodes(), (std::vector<int>{8}));
}

// A restore is sent one way or the other by the file's extension. It is matched in any case and
// after the last separator of either kind, so a folder named like an image, an inner ".ZRKBIN" or
// a name without a dot does not count.
TEST(RestoreRouting, ByTheFileNameAlone) {
  const struct {
    const char* path;
    bool image;
  } cases[] = {
      {"/archives/ctrl3.ZRKBIN", true},
      {"/archives/ctrl3.zrkbin", true},
      {"c:\\archives\\ctrl3.ZrkBin", true},
      {"/archives/site.ZRKDB", false},
      {"/backups.ZRKBIN/site.ZRKDB", false},
      {"d:\\old.zrkbin\\site.ZRKDB", false},
      {"/archives/site.ZRKBIN.ZRKDB", false},
      {"/archives/ZRKBIN", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TDataModule::IsControllerImageFile(c.path), c.image) << c.path;
}

TEST_F(DataModuleTest, ATableHeldByAnotherUserIsReportedAndNotAltered) {
  Module().OpenDatabase();
  Module().CloseDatabase();
  dm.reset();
  // The second user opens the table directly by the folder's path, exclusively, so the module
  // cannot get at it.
  TComponent owner(nullptr);
  auto* holder = new TZEFTARTable(&owner);
  holder->SetDatabaseName(DataFolder());
  holder->SetTableName(kTableControllers);
  holder->SetExclusive(true);
  holder->Open();
  EXPECT_THROW(Module().OpenDatabase(), ESiteDataError);
  // Maintenance reports the one table it cannot have and goes on with the others.
  auto results = Module().OptimizeTables();
  EXPECT_NE(results[6].Error, "");  // Controllers
  EXPECT_EQ(results[5].Error, "");  // Holders
  holder->Close();
  // Once the other user has let go, the same module opens the site, with rows and state columns as
  // they were.
  Module().OpenTables();
  EXPECT_EQ(Count(kTableControllers), 16);
  EXPECT_NE(Module().Table(kTableControllers)->FindField(kColDoorAState), nullptr);
}

// The Controllers table computes each door's relay mode in words for the
// configuration report: "Toggle" only for "T".
TEST_F(DataModuleTest, ControllersCalculateTheRelayModeOfEachDoor) {
  Module().OpenDatabase();
  TZEFTARTable* c = Module().Table(kTableControllers);
  ASSERT_NE(c->FindField(kColDoorARelayFull), nullptr);
  EXPECT_EQ(c->FieldByName(kColDoorARelayFull)->Size(), 10);
  // A calculated field has no column in the file; its text is worked out from the relay column of
  // the row.
  EXPECT_TRUE(c->FieldByName(kColDoorBRelayFull)->Calculated());
  struct Case {
    std::optional<std::string> a, b;  // nullopt: the column is empty
    const char* textA;
    const char* textB;
  };
  // Anything but a capital "T" gives "Pulsed": a small "t", another letter and an empty column
  // included. The doors are varied separately, so that a mix-up of A and B shows.
  const Case cases[] = {
      {"P", "P", "Pulsed", "Pulsed"},   {"T", "P", "Toggle", "Pulsed"}, {"P", "T", "Pulsed", "Toggle"},
      {"T", "T", "Toggle", "Toggle"},   {"t", "x", "Pulsed", "Pulsed"}, {std::nullopt, "T", "Pulsed", "Toggle"},
      {"T", std::nullopt, "Toggle", "Pulsed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a.value_or("null") + "/" + k.b.value_or("null"));
    ASSERT_TRUE(c->Locate(kColDeviceID, TVariant::Integer(5), 0));
    c->Edit();
    // Sets each door's column, or clears it to null where the case has no value; an empty string
    // would be a different input.
    for (auto [column, value] : {std::pair{kColDoorARelay, k.a}, {kColDoorBRelay, k.b}}) {
      if (value) c->FieldByName(column)->SetAsString(*value);
      else c->FieldByName(column)->Clear();
    }
    // The edit buffer shows the new mode before it is posted...
    EXPECT_EQ(c->FieldByName(kColDoorARelayFull)->AsString(), k.textA);
    c->Post();
    // ...and the stored row after a read from the file.
    c->Refresh();
    // The cursor is placed again after the reread, so the checks surely look at controller 5.
    ASSERT_TRUE(c->Locate(kColDeviceID, TVariant::Integer(5), 0));
    EXPECT_EQ(c->FieldByName(kColDoorARelayFull)->AsString(), k.textA);
    EXPECT_EQ(c->FieldByName(kColDoorBRelayFull)->AsString(), k.textB);
  }
  // The neighbours keep their own mode.
  ASSERT_TRUE(c->Locate(kColDeviceID, TVariant::Integer(4), 0));
  EXPECT_EQ(c->FieldByName(kColDoorARelayFull)->AsString(), "Pulsed");
}

TEST(DisplayValues, DerivedFromARow) {
  // This test has no fixture to register the texts, and the level and relay names come from them.
  RegisterApplicationTexts();
  EXPECT_EQ(TDataModule::HolderFullName("Dad", "Izo"), "Dad Izo");
  // The blank between the names is there even when both are empty.
  EXPECT_EQ(TDataModule::HolderFullName("", ""), " ");
  // A level outside 0 to 2 gives an empty text instead of an error.
  const std::pair<int, const char*> levels[] = {
      {0, "Operator"}, {1, "Manager"}, {2, "Administrator"}, {3, ""}, {-1, ""}};
  for (const auto& [level, text] : levels) EXPECT_EQ(TDataModule::AccessLevelText(level), text) << level;
  const std::pair<const char*, const char*> relays[] = {{"T", "Toggle"}, {"P", "Pulsed"}, {"", "Pulsed"}, {"t", "Pulsed"}};
  for (const auto& [relay, text] : relays) EXPECT_EQ(TDataModule::RelayModeText(relay), text) << relay;
}

}  // namespace
