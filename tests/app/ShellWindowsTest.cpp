// The start-up, the login dialog and the main window's frame, on the
// offscreen platform. Each window a test looks at is saved as a PNG in the
// build folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>

#include <QApplication>
#include <QClipboard>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPrinter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include "app/shell/ComponentDialogs.h"
#include "app/shell/DebugLog.h"
#include "app/widgets/HeaderBand.h"
#include "app/editors/InputQuery.h"
#include "app/shell/Loading.h"
#include "app/shell/Progress.h"
#include "app/shell/Login.h"
#include "app/shell/MainWindow.h"
#include "app/data/Settings.h"
#include "app/shell/Startup.h"
#include "app/data/ZRKToolbox.h"
#include "platform/Clock.h"
#include "platform/Language.h"
#include "platform/Registry.h"
#include "platform/gui/NavigationBar.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/gui/ZEFTARPasswordDialog.h"
#include "tests/app/ShellFixture.h"
#include "tests/app/FakePageServices.h"
#include "tests/support/ModalDialog.h"

namespace {

// Ends a dialog that a failing test left open, so the run fails instead of
// hanging. Call before exec().
void Watchdog(QDialog& d) {
  // The timer can fire after the test has gone on and its stack dialog is destroyed. A QPointer
  // turns null at that moment, so the late shot does nothing instead of touching a dead object.
  QPointer<QDialog> p(&d);
  QTimer::singleShot(30000, [p] {
    if (p && p->isVisible()) {
      ADD_FAILURE() << "dialog left open";
      // 0 is none of the results the tests expect from exec(), which are 1 for an accepted login
      // and 2 for a refused or cancelled one, so the test's own check fails as well.
      p->done(0);
    }
  });
}

// grab() renders the widget itself, so a dialog can be pictured before it is shown. The result of
// save() is dropped, so a picture that cannot be written does not fail a test.
void SavePng(QWidget& w, const char* name) {
  w.grab().save(QString(QV_TEST_BINARY_DIR) + "/" + name);
}

// The order is part of the check. The logout test also cuts this list by position: entries 5 to 13
// and 15 to 18, leaving out entry 14, "Main Form Created". A line added or removed here moves
// those offsets.
const std::vector<std::string> kNormalStartLines = {
    "Login Freed", "Creating Loading", "Loading Shown", "Data module initialised",
    "Calling Application.CreateForm(TFMain,FMain)", "In TFMain.FormCreate",
    "Creating/initialising ZRK Toolbox", "ZRK Toolbox initialised", "ZRK Registry initialised",
    "Language manager initialised", "Registry loaded", "Holder View refreshed",
    "Transaction range updated", "Transactions shown", "Main Form Created", "Showing Main Form",
    "COM Port handled", "Active Page selected", "Main Form Shown"};

// ---- Start-up ----------------------------------------------------------------

class StartupTest : public ShellFixture {
 protected:
  // Builds start-up options that need no operator and no hardware: the login is answered by a
  // lambda that counts its calls and notes the created flag, and the communications are a fake.
  // The lambda keeps a pointer to the fixture, so the options must not outlive the test.
  TStartupOptions Options(bool accept = true, int level = 2) {
    TStartupOptions o;
    o.Login = [this, accept, level](TSiteData&, bool created) {
      ++logins;
      createdSeen = created;
      return TLoginResult{accept, level};
    };
    o.MakeComms = [] { return std::make_unique<TFakeComms>(); };
    // Without the event loop Run returns once the start-up is done, with the main window still
    // alive for the test to look at.
    o.RunEventLoop = false;
    return o;
  }
  // close() on its own asks for confirmation, as ClosingAnsweredNoKeepsTheWindowOpen shows, so the
  // window is marked as terminating first. There is no main window after a refused login or a
  // failed start, hence the null test.
  void Finish(TStartup& s) {
    if (TFMain* m = s.MainWindow()) {
      m->SetTerminating();
      m->close();
    }
  }
  TMemorySiteData data;
  int logins = 0;
  bool createdSeen = false;
};

TEST_F(StartupTest, NormalStartWritesTheLogLinesInOrder) {
  std::filesystem::create_directories(Home() + "Data");
  TStartup s(data, Options());
  EXPECT_EQ(s.Run({}), 0);
  // An ASSERT, because the lines below dereference the window.
  ASSERT_NE(s.MainWindow(), nullptr);
  EXPECT_EQ(DebugMessages(), kNormalStartLines);
  EXPECT_TRUE(data.Open);
  SavePng(*s.MainWindow(), "shell-main-window.png");
  Finish(s);
}

TEST_F(StartupTest, CreateTwiceTheSecondIsRefusedAndLeavesTheLogEmpty) {
  {
    TStartup s(data, Options(false));  // the login is then refused
    // The command word is given in lower case here, in upper case below and as "Delete" in the
    // delete tests, so its case must not matter.
    EXPECT_EQ(s.Run({"create"}), 0);
    EXPECT_TRUE(createdSeen);
    EXPECT_TRUE(std::filesystem::is_directory(Home() + "Data"));
    // A refused login still ends with code 0. The log stops after its first line, since nothing
    // past the login was started.
    EXPECT_EQ(DebugMessages(), std::vector<std::string>{"Login Freed"});
    EXPECT_EQ(s.MainWindow(), nullptr);
  }
  // The first run has already counted one login, so the counter is cleared to show that the second
  // run asks for none.
  logins = 0;
  TStartup again(data, Options());
  // The Data folder left by the first run is what makes this one fail. The extra word after the
  // command changes nothing.
  EXPECT_EQ(again.Run({"CREATE", "ignored"}), 1);
  EXPECT_EQ(logins, 0);
  // The first run's "Login Freed" must be gone too, so a run begins with an empty log even when it
  // stops before the login.
  EXPECT_EQ(DebugText(), "");
  ASSERT_EQ(Constants(), std::vector<std::string>{"sDataAlreadyExists"});
  EXPECT_NE(messages[0].text.find("\r\n" + LangText("sTerminating")), std::string::npos);
}

TEST_F(StartupTest, AFailedCreateShowsItsMessageAndStops) {
  // With FailWith set, the in-memory data fails with this text. The text must reach the operator
  // inside the message, and no login may follow.
  data.FailWith = "disk full";
  TStartup s(data, Options());
  EXPECT_EQ(s.Run({"CREATE"}), 1);
  EXPECT_EQ(logins, 0);
  ASSERT_EQ(Constants(), std::vector<std::string>{"sProblemCreatingTables"});
  EXPECT_NE(messages[0].text.find("disk full"), std::string::npos);
}

TEST_F(StartupTest, ADatabaseThatCannotBeOpenedEndsCleanlyWithItsMessage) {
  std::filesystem::create_directories(Home() + "Data");
  TStartupOptions o = Options();
  // The fault is planted inside the login, so everything up to that point works and only the
  // opening that follows an accepted login fails.
  o.Login = [this](TSiteData&, bool) {
    data.FailWith = "header damaged";
    return TLoginResult{true, 2};
  };
  TStartup s(data, o);
  EXPECT_EQ(s.Run({}), 1);
  EXPECT_EQ(s.MainWindow(), nullptr);
  ASSERT_EQ(Constants(), std::vector<std::string>{"sProblemOpeningTables"});
  EXPECT_NE(messages[0].text.find(LangText("sContactAdminForHelp")), std::string::npos);
}

TEST_F(StartupTest, UnknownCommandWordIsReportedAndTheLoginFollows) {
  std::filesystem::create_directories(Home() + "Data");
  TStartup s(data, Options(false));
  // A mistyped command is not fatal: the message quotes the word, the login is then asked for, and
  // the 0 comes from that login being refused.
  EXPECT_EQ(s.Run({"bakup"}), 0);
  EXPECT_EQ(logins, 1);
  ASSERT_EQ(Constants(), std::vector<std::string>{"sUnknownCommandWord"});
  EXPECT_NE(messages[0].text.find("\"bakup\""), std::string::npos);
}

TEST_F(StartupTest, AnUnwritableDebugLogDoesNotStopTheProgram) {
  std::filesystem::create_directories(Home() + "Data");
  // A folder where the log should be: no process can write the file.
  std::filesystem::create_directories(work.path() / "cwd" / "Debug.txt");
  TStartup s(data, Options());
  EXPECT_EQ(s.Run({}), 0);
  EXPECT_NE(s.MainWindow(), nullptr);
  Finish(s);
}

// One row of the delete table: what is on disk and in the settings beforehand, how the operator
// answers, and what must be left afterwards.
struct DeleteCase {
  const char* name;
  // Used up in order. {mrYes, mrOk} answers the confirmation and then the message that reports the
  // outcome.
  std::vector<int> answers;     // to the questions asked
  // The placeholders are replaced inside the test, because the fixture's folders are not known yet
  // when the table is built.
  std::string storedFolder;     // "" = none stored; "<home>", "<program>", "<data>"
  bool makeDataFolder;
  bool failRemoval;
  int rc;                       // -1: the login follows
  // The last entry also tells the test whether the deletion succeeded, which decides if the
  // settings key must be gone.
  std::vector<std::string> constants;
  // Speaks of the Data folder below the program folder, even when the stored folder is a different
  // one.
  bool dataFolderRemains;
};

class DeleteTest : public StartupTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, ShowsTheFolderRefusesWhatMustStayAndReportsFailures) {
  const DeleteCase& c = GetParam();
  if (c.makeDataFolder) {
    // A file inside a subfolder, so the removal succeeds only if it goes through the whole tree.
    std::filesystem::create_directories(Home() + "Data/sub");
    std::ofstream(Home() + "Data/sub/Users.dat") << "rows";
  }
  // With no folder stored, the question is expected to name this default.
  std::string folder = Home() + "Data";
  if (!c.storedFolder.empty()) {
    if (c.storedFolder == "<home>") folder = std::getenv("HOME");
    else if (c.storedFolder == "<program>") folder = Home();
    else if (c.storedFolder == "<data>") folder = Home() + "Data";
    TZRKToolbox b;
    b.SetApplicationName(kDataAppName);
    b.WriteValue(kDataFolder, TVariant::String(folder));
    // A second value beside the folder, so the key checked at the end holds more than the path
    // that was deleted.
    b.WriteValue(kCompanyName, TVariant::String("Kept Ltd"));
  }
  for (int a : c.answers) answers.push_back(a);
  // The login is refused, so the cases that fall through to it end there without building a main
  // window.
  TStartupOptions o = Options(false);
  // Only the failing case replaces the removal. The others keep the default of the options and
  // really delete, inside the test's own folders.
  if (c.failRemoval)
    o.RemoveFolder = [](const std::string&, std::error_code& ec) {
      // The failure is handed back through the error code, not thrown, so the caller has to look
      // at it.
      ec = std::make_error_code(std::errc::device_or_resource_busy);
    };
  TStartup s(data, o);
  int rc = s.Run({"Delete"});
  EXPECT_EQ(Constants(), c.constants);
  ASSERT_FALSE(messages.empty());
  // The question shows the folder it is about.
  EXPECT_NE(messages[0].text.find(folder), std::string::npos);
  // For -1 the return code is not compared. That the login was reached once is the whole
  // expectation.
  if (c.rc < 0) {
    EXPECT_EQ(logins, 1);
  } else {
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(logins, 0);
  }
  EXPECT_EQ(std::filesystem::exists(Home() + "Data"), c.dataFolderRemains);
  // The program folder itself must survive in every case, also when it is the one stored as the
  // data folder.
  EXPECT_TRUE(std::filesystem::is_directory(Home()));
  const bool deleted = c.constants.back() == "sDeletedAllData";
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // The key is looked at only where this test wrote it. It must vanish with a successful deletion
  // and stay after a refusal, a failure or a No, so that the program still knows its data folder.
  if (!c.storedFolder.empty()) {
    EXPECT_EQ(reg.KeyExists("\\SOFTWARE\\ZRK\\Quorvix Vanto\\Data"), !deleted);
  }
}

// Take RemovalFails: Yes confirms, the replaced removal reports busy, OK closes the failure
// message, Run gives 1, and folder and key stay. In NoFolder the Yes finds nothing to delete, so
// no second message comes and the login follows. The names become part of the test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteTest,
    ::testing::Values(
        DeleteCase{"AnsweredNo", {mrNo}, "<data>", true, false, -1, {"sConfirmDeleteAllData"}, true},
        DeleteCase{"NoFolder", {mrYes}, "", false, false, -1, {"sConfirmDeleteAllData"}, false},
        DeleteCase{"Deleted", {mrYes, mrOk}, "<data>", true, false, 0,
                   {"sConfirmDeleteAllData", "sDeletedAllData"}, false},
        DeleteCase{"DefaultFolder", {mrYes, mrOk}, "", true, false, 0,
                   {"sConfirmDeleteAllData", "sDeletedAllData"}, false},
        DeleteCase{"ProgramFolder", {mrYes, mrOk}, "<program>", true, false, 1,
                   {"sConfirmDeleteAllData", "sRefuseDeleteFolder"}, true},
        DeleteCase{"HomeFolder", {mrYes, mrOk}, "<home>", true, false, 1,
                   {"sConfirmDeleteAllData", "sRefuseDeleteFolder"}, true},
        DeleteCase{"RemovalFails", {mrYes, mrOk}, "<data>", true, true, 1,
                   {"sConfirmDeleteAllData", "sDeleteDataFolderFailed"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Login dialog ------------------------------------------------------------

class LoginDialogTest : public ShellFixture {
 protected:
  void SetUp() override {
    // The base comes first, because Home() is used right after it.
    ShellFixture::SetUp();
    std::filesystem::create_directories(Home() + "Data");
    // The order gives the positions in the login's list: 0 is the Administrator with level 2, 1 is
    // anna with level 0, 2 is bob with level 1. The tests below select by these numbers.
    data.Users = {{"Administrator", "tulip", 2}, {"anna", "Secret", 0}, {"bob", "pw", 1}};
    data.OpenDatabase();
  }
  TMemorySiteData data;
};

TEST_F(LoginDialogTest, ThreeWrongPasswordsRefuseWithTheCounter) {
  TFLogin dialog(data, false);
  dialog.cbList->setCurrentIndex(1);
  std::vector<QString> counters;
  // Registered before exec(), which blocks until the dialog is closed; the handler works the
  // dialog from inside that call.
  WhenModal<TFLogin>([&](TFLogin& d) {
    // The stored password is "Secret". The first two entries differ from it in case alone, so the
    // comparison must respect case.
    for (const char* typed : {"secret", "SECRET", "x"}) {
      d.edPassword->setText(typed);
      QTest::mouseClick(d.OKButton, Qt::LeftButton);
      // Read after every click, the last one included: the third failure ends the dialog, but the
      // object is on the test's stack and still holds its label.
      counters.push_back(d.Label6->text());
      if (counters.size() == 2) SavePng(d, "shell-login-two-failures.png");
    }
  });
  Watchdog(dialog);
  EXPECT_EQ(dialog.exec(), 2);
  EXPECT_EQ(counters, (std::vector<QString>{"(1/3)", "(2/3)", "(3/3)"}));
  // The third failure ends the program: the operator is told so, once.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].constant, "sLoginRefused");
}

TEST_F(LoginDialogTest, EnterWithTheRightPasswordAfterTwoFailuresAccepts) {
  TFLogin dialog(data, false);
  dialog.cbList->setCurrentIndex(2);
  WhenModal<TFLogin>([&](TFLogin& d) {
    // The stored password is "pw". One wrong entry differs in case and the other by a trailing
    // blank, so the input must not be trimmed either.
    for (const char* typed : {"PW", "pw "}) {
      d.edPassword->setText(typed);
      QTest::mouseClick(d.OKButton, Qt::LeftButton);
    }
    d.edPassword->setText("pw");
    d.edPassword->setFocus();
    // Return in the password field must do what the OK button does.
    QTest::keyClick(d.edPassword, Qt::Key_Return);
  });
  Watchdog(dialog);
  EXPECT_EQ(dialog.exec(), 1);
  EXPECT_EQ(dialog.AcceptedLevel(), 1);
  // The successful third try leaves the counter as it was after the second failure.
  EXPECT_EQ(dialog.Label6->text(), "(2/3)");
}

TEST_F(LoginDialogTest, AfterCreateTheBuiltInPasswordIsTypedInAndMustBeReplaced) {
  // The second argument says that the tables have just been created. Only then is the password
  // filled in, masked, and its replacement demanded.
  TFLogin dialog(data, true);
  EXPECT_EQ(dialog.edPassword->text(), "tulip");
  EXPECT_EQ(dialog.edPassword->echoMode(), QLineEdit::Password);
  SavePng(dialog, "shell-login.png");
  WhenModal<TFLogin>([&](TFLogin& d) {
    // Each handler is registered before the click that brings its dialog up, because that click
    // starts a nested modal loop and does not return until the loop has ended. That is why the
    // handlers sit inside one another.
    WhenModal<TFChangePassword>([&](TFChangePassword& p) {
      SavePng(p, "shell-change-password.png");
      p.edNew->setText("Gate-42");
      p.edRepeat->setText("Gate-43");
      // Waits for the second showing of the change dialog, which follows the click below because
      // the two entries differ.
      WhenModal<TFChangePassword>([&](TFChangePassword& again) {
        again.edNew->setText("Gate-42");
        again.edRepeat->setText("Gate-42");
        QTest::mouseClick(again.OKButton, Qt::LeftButton);
      });
      QTest::mouseClick(p.OKButton, Qt::LeftButton);
    });
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
  });
  Watchdog(dialog);
  EXPECT_EQ(dialog.exec(), 1);
  // The level is the Administrator's own 2, and it is given only after the new password has been
  // stored.
  EXPECT_EQ(dialog.AcceptedLevel(), 2);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sPasswordsDiffer"});
  EXPECT_EQ(data.Users[0].Password, "Gate-42");
  // No message ever carries a password.
  for (const auto& m : messages)
    for (const char* p : {"tulip", "Gate-42", "Gate-43"}) EXPECT_EQ(m.text.find(p), std::string::npos);
}

TEST_F(LoginDialogTest, GivingUpThePasswordChangeKeepsTheDialogOpen) {
  TFLogin dialog(data, true);
  WhenModal<TFLogin>([&](TFLogin& d) {
    WhenModal<TFChangePassword>([](TFChangePassword& p) { QTest::mouseClick(p.CancelButton, Qt::LeftButton); });
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
    // Cancelling the change leads back to the login, not out of it, and does not count as a failed
    // attempt.
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.Logic().FailedAttempts(), 0);
    // Without this the login would stay open and exec() would not return until the watchdog ended
    // it.
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
  });
  Watchdog(dialog);
  EXPECT_EQ(dialog.exec(), 2);
  EXPECT_EQ(data.Users[0].Password, "tulip");
}

TEST_F(LoginDialogTest, ServiceModeIsOffWithoutASecretAndOnWithOne) {
  TFLogin off(data, false);
  off.show();
  // With no secret stored, the double click must leave the field alone: still masked, still empty,
  // tag 0.
  QTest::mouseDClick(off.edPassword, Qt::LeftButton);
  EXPECT_EQ(off.edPassword->property("tag").toInt(), 0);
  EXPECT_EQ(off.edPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(off.edPassword->text().isEmpty());
  off.hide();

  TZRKToolbox a;
  a.SetApplicationName(kAppName);
  a.WriteValue(kServiceSecret, TVariant::String("north gate"));
  // A new dialog is made once the secret is in the settings; the one above was built without it.
  TFLogin dialog(data, false);
  dialog.cbList->setCurrentIndex(1);
  WhenModal<TFLogin>([&](TFLogin& d) {
    QTest::mouseDClick(d.edPassword, Qt::LeftButton);
    EXPECT_EQ(d.edPassword->property("tag").toInt(), 1);
    // The challenge takes the place of the password in the field. It has five characters, is
    // selected, and is also put on the clipboard so it can be passed on.
    const QString challenge = d.edPassword->text();
    EXPECT_EQ(challenge.size(), 5);
    EXPECT_EQ(d.edPassword->selectedText(), challenge);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), challenge);
    SavePng(d, "shell-login-service.png");
    // The answer is worked out from the secret and this very challenge, so it cannot be a fixed
    // text in the test.
    d.edPassword->setText(QString::fromStdString(
        TZRKToolbox::ServiceResponse("north gate", challenge.toStdString())));
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
  });
  Watchdog(dialog);
  EXPECT_EQ(dialog.exec(), 1);
  // The level is that of the selected user, anna, so the service login here gives her 0.
  EXPECT_EQ(dialog.AcceptedLevel(), 0);
}

TEST_F(LoginDialogTest, LastUserIsWrittenOnSelectionAndAnOutOfRangeOneSelectsNothing) {
  {
    TFLogin dialog(data, false);
    EXPECT_EQ(dialog.cbList->currentIndex(), 0);
    // The dialog is never run or accepted, so the choice must be stored by the selection itself.
    // The blocks destroy one dialog before the next one reads the setting.
    dialog.cbList->setCurrentIndex(2);
  }
  {
    TFLogin dialog(data, false);
    EXPECT_EQ(dialog.cbList->currentIndex(), 2);
  }
  TZRKToolbox a;
  a.SetApplicationName(kAppName);
  // Only positions 0 to 2 exist, so 7 points past the list and must leave it without a selection.
  a.WriteValue(kLastUser, TVariant::Integer(7));
  TFLogin dialog(data, false);
  EXPECT_EQ(dialog.cbList->currentIndex(), -1);
  dialog.edPassword->setText("tulip");
  dialog.OKButtonClick();  // no user: nothing counted, nothing accepted
  EXPECT_EQ(dialog.Logic().FailedAttempts(), 0);
  EXPECT_TRUE(dialog.Label6->text().isEmpty());
}

TEST_F(LoginDialogTest, UsersThatCannotBeReadAreReportedNotCrashed) {
  // Set after SetUp has opened the data, so it is the reading of the users in the constructor that
  // fails. The error is kept in LoadError() and the list stays empty.
  data.FailWith = "Users.dat damaged";
  TFLogin dialog(data, false);
  EXPECT_EQ(dialog.LoadError(), "Users.dat damaged");
  EXPECT_EQ(dialog.cbList->count(), 0);
}

// ---- Main window -------------------------------------------------------------

class MainWindowTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    data.OpenDatabase();
  }
  // Builds and shows a main window for the given access level. The login callback is what Logout()
  // calls for the next user, so tests that do not log out leave it null.
  std::unique_ptr<TFMain> Make(int level, std::function<TLoginResult()> login = nullptr) {
    auto comms = std::make_unique<TFakeComms>();
    // The plain pointer is taken before the ownership moves into the window. It may be used only
    // while that window lives, and every call of Make replaces it.
    fake = comms.get();
    auto w = std::make_unique<TFMain>(data, level, std::move(comms), std::move(login));
    w->show();
    return w;
  }
  // The counterpart of Finish for windows built here: the terminating mark goes first, so that
  // close() does not ask.
  static void Done(TFMain& w) {
    w.SetTerminating();
    w.close();
  }
  TMemorySiteData data;
  TFakeComms* fake = nullptr;
};

TEST_F(MainWindowTest, FoldersFollowTheAccessLevel) {
  struct Case {
    int level;
    std::vector<bool> enabled;  // folders 0 to 6
  };
  const Case cases[] = {
      {0, {false, true, false, true, false, false, true}},
      {1, {false, true, false, true, true, false, true}},
      {2, {true, true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    auto w = Make(c.level);
    // Level 0 opens folders 1, 3 and 6, level 1 adds folder 4, and level 2 opens all seven. The
    // level and folder are streamed out so a failure names the pair.
    for (int f = 0; f < 7; ++f) EXPECT_EQ(w->Bar->FolderEnabled(f), c.enabled[size_t(f)]) << c.level << "/" << f;
    // Only an Administrator sees the first-time panel; the others open on
    // the transactions with "No Grouping" highlighted.
    if (c.level < 2) {
      EXPECT_EQ(w->Bar->ActiveFolder(), fdTransactions);
      EXPECT_EQ(w->Bar->HighlightedItem(), 3);
      EXPECT_EQ(w->PageControl1->currentWidget(), w->tsTransactions);
      EXPECT_FALSE(w->FirstTimePanel->isVisible());
    } else {
      EXPECT_EQ(w->Bar->ActiveFolder(), fdAdministration);
      EXPECT_EQ(w->PageControl1->currentWidget(), w->tsProgramSettings);
      EXPECT_TRUE(w->FirstTimePanel->isVisible());
    }
    Done(*w);
  }
}

TEST_F(MainWindowTest, AnOperatorReachesOnlyWhatLevelZeroAllows) {
  auto w = Make(0);
  messages.clear();
  // A refused change returns false and leaves the bar on the folder it had.
  EXPECT_FALSE(w->Bar->SetActiveFolder(fdConfiguration));
  EXPECT_EQ(Constants(), std::vector<std::string>{"sAccessNotAllowedToFeature"});
  EXPECT_EQ(w->Bar->ActiveFolder(), fdTransactions);
  ASSERT_TRUE(w->Bar->SetActiveFolder(fdCardHolders));
  // Puts another page in front while the card holders folder stays active, so the page switch made
  // by the item click below can be seen.
  w->PageControl1->setCurrentWidget(w->tsTransactions);
  messages.clear();
  w->ItemClick(fdCardHolders, 0);  // Add: the holder page first, then refused
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsHolders);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sAccessNotAllowedToFeature"});
  messages.clear();
  w->ItemClick(fdCardHolders, 5);  // Grouping is open to everyone
  EXPECT_TRUE(messages.empty());
  SavePng(*w, "shell-main-operator.png");
  Done(*w);
}

// Sending to the controllers is the Configuration folder's: the header's
// "Upload Required" and the holders page's "Send" ask for its level too.
TEST_F(MainWindowTest, UploadButtonsNeedTheConfigurationLevel) {
  for (int level : {kAccessLevelOperator, kAccessLevelManager, kAccessLevelAdministrator}) {
    auto w = Make(level);
    // Something must be due, or the buttons stay disabled and click() on a disabled button does
    // nothing.
    data.HoldersDue = true;
    w->UpdateUploadIndicators();
    for (QToolButton* b : {w->sbUploadRequired, w->sbSendHolders}) {
      // The count is taken anew for each button, since an allowed click raises it by one.
      const int shown = fake->Shown;
      messages.clear();
      // click() works on a button whose page is not in front, which is so for the holders page's
      // button here.
      b->click();
      const bool allowed = level == kAccessLevelAdministrator;
      EXPECT_EQ(fake->Shown, shown + (allowed ? 1 : 0)) << b->objectName().toStdString() << " " << level;
      EXPECT_EQ(Constants(), allowed ? std::vector<std::string>{} : std::vector<std::string>{"sAccessNotAllowedToFeature"})
          << b->objectName().toStdString() << " " << level;
    }
    Done(*w);
  }
}

TEST_F(MainWindowTest, AManagerUsesReportsButNotTheConfigurationBehindThem) {
  auto w = Make(1);
  ASSERT_TRUE(w->Bar->SetActiveFolder(fdReports));
  messages.clear();
  // This item belongs to the configuration, so the manager is refused although the Reports folder
  // is open to this level.
  w->ItemClick(fdReports, 0);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sAccessNotAllowedToFeature"});
  EXPECT_EQ(w->Bar->ActiveFolder(), fdReports);
  messages.clear();
  w->ItemClick(fdReports, 3);  // Transactions by Holder
  EXPECT_TRUE(messages.empty());
  // The report is a grouped view of the transactions, so the click leaves the Reports folder and
  // moves the bar, the view and the highlighted item together.
  EXPECT_EQ(w->Bar->ActiveFolder(), fdTransactions);
  EXPECT_EQ(w->TXNView->ActiveView(), "GroupOwner");
  EXPECT_EQ(w->Bar->HighlightedItem(), 5);
  Done(*w);
}

TEST_F(MainWindowTest, TheGroupsFolderWithNoGroupInUseOffersTheGroupSettings) {
  auto w = Make(2);
  answers = {mrYes};
  messages.clear();
  // The result is false although the operator said Yes: the Groups folder was not opened. The Yes
  // led to the group settings in the Administration folder instead.
  EXPECT_FALSE(w->Bar->SetActiveFolder(fdGroups));
  EXPECT_EQ(Constants(), std::vector<std::string>{"sGroupsNotDefinedDefineNow"});
  EXPECT_EQ(w->Bar->ActiveFolder(), fdAdministration);
  EXPECT_EQ(w->Bar->HighlightedItem(), 3);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsGroups);
  // One group in use is enough for the folder to open without a question.
  w->Toolbox().WriteValue(UseGroupName(2), TVariant::Boolean(true));
  EXPECT_TRUE(w->Bar->SetActiveFolder(fdGroups));
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsGroupLists);
  Done(*w);
}

TEST_F(MainWindowTest, LogoutAndLoginAgainReappliesRightsWithoutDoubledConnections) {
  int logins = 0;
  // The callback below needs the window, which exists only once Make has returned. It is filled in
  // before the first Logout(), the call that runs the callback.
  TFMain* window = nullptr;
  // Starts as true, so the check further down also fails if the callback never ran.
  bool pagesSeenAtLogin = true;
  auto w = Make(2, [&] {
    ++logins;
    pagesSeenAtLogin = window->centralWidget()->isVisible();
    return TLoginResult{true, 0};
  });
  window = w.get();
  ASSERT_TRUE(fake->Open);
  answers = {mrNo};
  w->Logout();  // answered No: nothing happens
  EXPECT_EQ(logins, 0);
  EXPECT_TRUE(fake->Open);
  answers = {mrYes};
  w->Logout();
  EXPECT_EQ(logins, 1);
  // The last user's page was hidden behind the login and is back after it.
  EXPECT_FALSE(pagesSeenAtLogin);
  EXPECT_TRUE(w->centralWidget()->isVisible());
  // The same window object is set up a second time, not replaced, which is why doubled signal
  // connections are a risk here.
  EXPECT_EQ(w->CreateCount(), 2);
  EXPECT_EQ(w->UserLevel(), 0);
  EXPECT_FALSE(w->Bar->FolderEnabled(fdConfiguration));
  EXPECT_TRUE(fake->Open);  // the port is opened again
  EXPECT_EQ(fake->Opens, 2);
  EXPECT_EQ(data.OpenCount, 2);
  // One click, one action: nothing was connected twice.
  const int before = w->ItemActions();
  // The signal is emitted directly, so the count shows how many handlers are attached: a second
  // connection would raise it by two.
  emit w->Bar->itemClicked(fdTransactions, 3);
  EXPECT_EQ(w->ItemActions(), before + 1);
  data.HoldersDue = true;
  w->UpdateUploadIndicators();
  const int shown = fake->Shown;
  messages.clear();
  QTest::mouseClick(w->sbUploadRequired, Qt::LeftButton);
  // The Operator now logged in may not send to the controllers: refused
  // once (the button is connected once), nothing started.
  EXPECT_EQ(fake->Shown, shown);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sAccessNotAllowedToFeature"});
  // The log gained the creation and showing lines once more.
  std::vector<std::string> again(kNormalStartLines.begin() + 5, kNormalStartLines.begin() + 14);
  again.insert(again.end(), kNormalStartLines.begin() + 15, kNormalStartLines.end());
  std::vector<std::string> expected(kNormalStartLines.begin() + 5, kNormalStartLines.begin() + 14);
  expected.insert(expected.end(), kNormalStartLines.begin() + 15, kNormalStartLines.end());
  expected.insert(expected.end(), again.begin(), again.end());
  EXPECT_EQ(DebugMessages(), expected);
  Done(*w);
}

TEST_F(MainWindowTest, ARefusedLoginAfterLogoutEndsTheProgram) {
  auto w = Make(2, [] { return TLoginResult{false, 0}; });
  // One answer is given, for the logout question. The refused login then closes the window and the
  // port.
  answers = {mrYes};
  w->Logout();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(fake->Open);
}

TEST_F(MainWindowTest, ClosingAnsweredNoKeepsTheWindowOpen) {
  auto w = Make(2);
  answers = {mrNo};
  // close() returns false when the window declines the close event, so a No must lead to exactly
  // that.
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isVisible());
  answers = {mrYes};
  EXPECT_TRUE(w->close());
  EXPECT_EQ(Constants(), (std::vector<std::string>{"sConfirmClosure", "sConfirmClosure"}));
}

TEST_F(MainWindowTest, ActiveControllerMaskHasBitNForActiveControllerN) {
  auto w = Make(2);
  struct Case {
    std::vector<int> active;
    uint16_t mask;
  };
  // The mask is a sum of powers of two: controllers 0 and 2 give 1 + 4 = 5, controller 15 alone
  // gives 0x8000, and all sixteen fill the 16 bits.
  const Case cases[] = {{{0, 2}, 5}, {{}, 0}, {{15}, 0x8000}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0xFFFF}};
  for (const auto& c : cases) {
    for (auto& row : data.Controllers) row.Active = false;
    for (int n : c.active) data.Controllers[size_t(n)].Active = true;
    EXPECT_EQ(w->GetActiveControllerMask(), c.mask);
  }
  data.FailWith = "locked";
  // A table that cannot be read gives an empty mask, not an exception.
  EXPECT_EQ(w->GetActiveControllerMask(), 0);
  data.FailWith.reset();
  Done(*w);
}

TEST_F(MainWindowTest, UploadRequiredFollowsTheUpdateDueTests) {
  auto w = Make(2);
  struct Case {
    bool holders, aps, holidays, config;
    // True when one or more of the four is due. The configuration has no send button checked here,
    // so this flag is its only sign.
    bool required;
  };
  const Case cases[] = {
      {false, false, false, false, false}, {false, false, true, false, true},
      {true, false, false, false, true},   {false, true, false, false, true},
      {false, false, false, true, true},
  };
  for (const auto& c : cases) {
    data.HoldersDue = c.holders;
    data.AccessParametersDue = c.aps;
    data.HolidaysDue = c.holidays;
    data.ConfigDue = c.config;
    w->UpdateUploadIndicators();
    EXPECT_EQ(w->sbSendHolders->isEnabled(), c.holders);
    EXPECT_EQ(w->sbSendAccessParameters->isEnabled(), c.aps);
    EXPECT_EQ(w->sbSendHolidays->isEnabled(), c.holidays);
    EXPECT_EQ(w->sbUploadRequired->isVisible(), c.required);
  }
  data.FailWith = "locked";  // a table that cannot be read shows nothing due
  w->UpdateUploadIndicators();
  EXPECT_FALSE(w->sbUploadRequired->isVisible());
  // The fault is taken away before the window is closed, so it cannot disturb the closing.
  data.FailWith.reset();
  Done(*w);
}

TEST_F(MainWindowTest, OperationsNeedAnOpenPortAndInteractiveOnesCancelABusyOne) {
  auto w = Make(2);
  fake->Open = false;
  messages.clear();
  // The second argument says whether the operator started the operation. A silent one that finds
  // the port closed gives up without a message, while an interactive one reports it.
  w->RunCommsOp(opUploadAll, false);
  EXPECT_TRUE(messages.empty());
  w->RunCommsOp(opUploadAll, true);
  EXPECT_EQ(Constants(), std::vector<std::string>{"sCommsUnavailable"});
  EXPECT_TRUE(fake->StartedOperations.empty());
  fake->Open = true;
  fake->BusyFlag = true;
  w->RunCommsOp(opDownloadTransactions, false);  // silent: no cancel
  EXPECT_EQ(fake->Cancelled, 0);
  EXPECT_EQ(fake->Activated, 1);
  w->RunCommsOp(opUploadAll, true);
  EXPECT_EQ(fake->Cancelled, 1);
  // Both operations reach the communications object in the order of the calls: 8 is
  // opDownloadTransactions and 2 is opUploadAll.
  EXPECT_EQ(fake->StartedOperations, (std::vector<int>{8, 2}));
  Done(*w);
}

TEST_F(MainWindowTest, AutomaticDownloadCountsDownRetriesAndNeverRunsEverySecond) {
  TZRKToolbox b;
  b.SetApplicationName(kDataAppName);
  b.WriteValue(kTxnDownloadRate, TVariant::Integer(0));  // counts as a minute
  auto w = Make(2);
  w->SetAutoTxnDownload(true);
  EXPECT_EQ(w->DownloadCountdown().Seconds, 60);
  auto seconds = [&](int n) {
    // Four ticks of the event timer make one second.
    for (int i = 0; i < 4 * n; ++i) w->EventTimerTick();
  };
  // The countdown starts at 60, so after 59 seconds one is left and nothing may have started.
  seconds(59);
  EXPECT_TRUE(fake->StartedOperations.empty());
  fake->VisibleFlag = true;  // the operator has the communications window up
  // The first of these seconds brings the countdown to 0. It then stays at 0 and waits, because
  // the visible window holds the download back.
  seconds(3);
  EXPECT_TRUE(fake->StartedOperations.empty());
  EXPECT_EQ(w->DownloadCountdown().Seconds, 0);
  fake->VisibleFlag = false;
  // The window is gone and the countdown is still at 0, so the next second starts the download and
  // sets the countdown back to 60.
  seconds(1);
  EXPECT_EQ(fake->StartedOperations, std::vector<int>{opDownloadTransactions});
  // Shows the full minute between two downloads: nothing after 59 seconds, the second one at the
  // 60th.
  seconds(59);
  EXPECT_EQ(fake->StartedOperations.size(), 1u);
  seconds(1);
  EXPECT_EQ(fake->StartedOperations.size(), 2u);
  Done(*w);
}

TEST_F(MainWindowTest, AStoredPortThatIsGoneSelectsNothingAndShowsTheLineClosed) {
  TZRKToolbox b;
  b.SetApplicationName(kDataAppName);
  b.WriteValue(kCOMPort, TVariant::Integer(9999));
  auto w = Make(2);
  EXPECT_EQ(w->cbComPort->currentIndex(), -1);
  // The default passed here is 1, so the 0 must have been written by the window when it did not
  // find the stored port.
  EXPECT_EQ(w->Toolbox().ReadValue(kCOMPort, TVariant::Byte(1)).AsInteger(), 0);
  EXPECT_FALSE(fake->Open);
  EXPECT_TRUE(w->pCOMStatus->text().endsWith("CLOSED"));
  Done(*w);
}

TEST_F(MainWindowTest, APortThatWillNotOpenFallsBackToThePreviousOne) {
  // Two pseudo-terminals give the list two entries that exist everywhere.
  int masters[2];
  std::string names;
  for (int& m : masters) {
    m = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(::grantpt(m), 0);
    ASSERT_EQ(::unlockpt(m), 0);
    // ptsname() returns a buffer that its next call overwrites, so the name is copied at once. The
    // names are joined with colons into one list.
    names += (names.empty() ? "" : ":") + std::string(::ptsname(m));
  }
  // Must be set before the window is made, as the window's port list is checked right after that.
  Set("QUORVIX_SERIAL_PORTS", names);
  auto w = Make(2);
  ASSERT_GE(w->cbComPort->count(), 2);
  const int first = w->cbComPort->currentIndex();
  ASSERT_GE(first, 0);
  const QString good = w->cbComPort->currentText();
  ASSERT_TRUE(fake->Open);
  const int other = first == 0 ? 1 : 0;
  // The fake refuses the port about to be chosen, so the opening fails and the window has to go
  // back.
  fake->Refused = {ComPortNumberOf(w->cbComPort->itemText(other).toStdString())};
  w->cbComPort->setCurrentIndex(other);
  // The list's index was set from code, so the handler for the operator's choice is called by
  // hand.
  w->ComPortChanged();
  EXPECT_TRUE(fake->Open);
  EXPECT_EQ(w->cbComPort->currentText(), good);
  // The port's name in the list is "COM" and the number the fake was given, so all three must
  // agree again after the fallback.
  EXPECT_EQ("COM" + std::to_string(fake->Number), good.toStdString());
  EXPECT_EQ(w->pCOMStatus->text(), good + " OPEN");
  Done(*w);
  for (int m : masters) ::close(m);
}

TEST_F(MainWindowTest, PrintsAReportToPdfWithItsFooter) {
  auto w = Make(1);
  for (int i = 0; i < 3; ++i) w->HolderRows.AddRow({QString("Holder %1").arg(i), 1000 + i, "Staff"});
  w->HolderView->Rebuild();
  const QString file = QString(QV_TEST_BINARY_DIR) + "/shell-holder-report.pdf";
  // A file from an earlier run must not pass for this one's output.
  QFile::remove(file);
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(file);
  w->PrintView(*w->HolderView, printer);
  EXPECT_EQ(w->HolderView->PrintedPageCount(), 1);
  QFile pdf(file);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  const QByteArray bytes = pdf.readAll();
  EXPECT_TRUE(bytes.startsWith("%PDF"));
  // The character after "/Page" is part of the search, because "/Type /Pages", the page tree's own
  // entry, would otherwise be counted as well.
  EXPECT_EQ(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "), 1);
  // The texts the view prints on its one page.
  TReportPrintSettings s = w->PrintSettings(w->ReportTitle(*w->HolderView));
  TReportPrintSettings::TLine head, rule, foot;
  // The callbacks are called directly with the line, the page and the number of pages, as the
  // texts are not searched for in the PDF.
  s.header(0, 1, 1, head);
  s.footer(0, 1, 1, rule);
  s.footer(1, 1, 1, foot);
  EXPECT_EQ(head.left, "Holder Report");
  EXPECT_EQ(head.right, "Company Name");
  EXPECT_EQ(rule.left, QString(69, '_'));
  EXPECT_EQ(foot.right, "Page 1 of 1");
  EXPECT_EQ(s.jobTitle, "Quorvix Vanto Administrator");
  // An inch has 1440 twips and 2.54 cm, so 1 cm is 566.93 twips, rounded to 567. The margin of 567
  // twips is 10.001 mm, hence the tolerance below.
  EXPECT_EQ(TFMain::CmToTwips(1), 567);
  EXPECT_NEAR(s.marginMm, 10.0, 0.01);
  EXPECT_EQ(w->ReportTitle(*w->ConfigView).toStdString(), LangText("sCtrlConfigRep"));
  Done(*w);
}

TEST_F(MainWindowTest, ViewMenuGreysGroupingItemsForUngroupedViewsAndChecksTheScrollBars) {
  auto w = Make(2);
  // Searches the menu and one level of submenus by the visible text and gives null when nothing
  // matches. text() returns a copy, so taking out the "&" of the keyboard shortcut does not change
  // the action.
  auto find = [&](QMenu* menu, const QString& text) -> QAction* {
    for (QAction* a : menu->actions()) {
      if (a->text().remove(QLatin1Char('&')) == text) return a;
      if (a->menu())
        if (QAction* inner = [&] {
              for (QAction* b : a->menu()->actions())
                if (b->text().remove(QLatin1Char('&')) == text) return b;
              return static_cast<QAction*>(nullptr);
            }())
          return inner;
    }
    return nullptr;
  };
  w->PageControl1->setCurrentWidget(w->tsTransactions);
  w->TXNView->SetActiveView("Ungrouped");
  // The menu is filled again after every change of page or view, because its states belong to the
  // moment of filling. The actions are looked up anew each time for the same reason.
  w->PopulateViewMenu();
  EXPECT_FALSE(find(w->pumView, "Full Expand")->isEnabled());
  EXPECT_FALSE(find(w->pumView, "Full Collapse")->isEnabled());
  w->TXNView->SetActiveView("GroupOwner");
  w->PopulateViewMenu();
  EXPECT_TRUE(find(w->pumView, "Full Expand")->isEnabled());
  w->PageControl1->setCurrentWidget(w->tsHolders);
  w->PopulateViewMenu();
  find(w->pumView, "Vertical")->trigger();
  EXPECT_EQ(w->HolderView->ScrollBars(), TReportScrollBars::Vertical);
  w->PopulateViewMenu();
  EXPECT_TRUE(find(w->pumView, "Vertical")->isChecked());
  EXPECT_FALSE(find(w->pumView, "Both")->isChecked());
  w->PageControl1->setCurrentWidget(w->tsUsers);
  // The users page has no report view, so there is nothing the view menu could act on.
  EXPECT_EQ(w->ViewMenuTarget(), nullptr);
  Done(*w);
}

TEST_F(MainWindowTest, FirstTimePanelLinksLeadToTheirPagesAndClosingItIsRemembered) {
  auto w = Make(2);
  ASSERT_TRUE(w->FirstTimePanel->isVisible());
  auto* link = w->FirstTimePanel->findChild<QPushButton*>("Label90");
  ASSERT_NE(link, nullptr);
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(w->Bar->ActiveFolder(), fdAdministration);
  EXPECT_EQ(w->Bar->HighlightedItem(), 3);
  EXPECT_EQ(w->PageControl1->currentWidget(), w->tsGroups);
  EXPECT_EQ(w->pHeader->text(), "  Administration - Group\\UDF Settings");
  QTest::mouseClick(w->FirstTimePanel->findChild<QPushButton*>("FirstTimeCloseButton"), Qt::LeftButton);
  EXPECT_FALSE(w->FirstTimePanel->isVisible());
  Done(*w);
  auto again = Make(2);
  // The closing was stored in the settings, so a new Administrator's window now opens on the
  // transactions, as it does for the other levels.
  EXPECT_FALSE(again->FirstTimePanel->isVisible());
  EXPECT_EQ(again->PageControl1->currentWidget(), again->tsTransactions);
  Done(*again);
}

TEST_F(MainWindowTest, TheVersionLabelOpensTheAboutBoxThatClosesOnItsPanel) {
  auto w = Make(2);
  EXPECT_EQ(w->Frame21->Label7->text(), "Version 1.00");
  bool shown = false;
  // Registered before the click on the label, which returns only when the about box is closed; by
  // then the flag tells whether it came up.
  WhenModal<TFLoading>([&](TFLoading& about) {
    shown = true;
    QTest::mouseClick(about.Panel2, Qt::LeftButton, {}, QPoint(5, 5));
  });
  QTest::mouseClick(w->Frame21->Label7, Qt::LeftButton);
  EXPECT_TRUE(shown);
  Done(*w);
}

TEST_F(MainWindowTest, DamagedSettingsStartWithTheirDefaults) {
  // Stores values of the wrong type and a language position that does not exist. Each must fall
  // back by itself: 240 for the rate, off for the automatic download, the built-in language, and
  // the panel shown.
  TZRKToolbox b;
  b.SetApplicationName(kDataAppName);
  b.WriteValue(kCOMPort, TVariant::String("one"));
  b.WriteValue(kTxnDownloadRate, TVariant::String("often"));
  b.WriteValue(kAutoTxnDownload, TVariant::String("yes"));
  b.WriteValue(kShowFirstTimePanel, TVariant::Double(2.5));
  b.WriteValue(kLanguage, TVariant::Integer(99));
  auto w = Make(2);
  EXPECT_EQ(w->TxnDownloadRate(), 240);
  EXPECT_FALSE(w->AutoTxnDownload());
  EXPECT_EQ(LangManager().LanguageIndex(), 0);
  EXPECT_EQ(w->windowTitle(), "Quorvix Vanto Administrator");
  EXPECT_TRUE(w->FirstTimePanel->isVisible());
  Done(*w);
}

TEST_F(MainWindowTest, TheFirstShowingIsMaximisedAndStaysSo) {
  auto w = Make(2);
  EXPECT_TRUE(w->isMaximized());
  EXPECT_TRUE(w->timStartupTimer->isActive());
  QTest::qWait(400);  // the start-up timer's tick maximises once more and stops
  EXPECT_FALSE(w->timStartupTimer->isActive());
  EXPECT_TRUE(w->isMaximized());
  SavePng(*w, "main_window_maximised.png");
  Done(*w);
}

TEST_F(MainWindowTest, TheClockFollowsTheTimeSourceOncePerSecond) {
  const double day = 46005;  // 14 December 2025
  // The time of day is the fraction of a day: 13:14:15 is 47655 seconds, about 0.5516 of 86400.
  // Whole days count from 30 December 1899, the base date used in the check below.
  const double at = day + (13 * 3600 + 14 * 60 + 15) / 86400.0;
  SetTestDateTime(at);
  // Declared before the window, so it is destroyed after it.
  TFakeSitePageServices services;
  auto w = Make(2);
  w->InstallPages(TSitePageTables{}, services);
  ASSERT_NE(w->DateTimePage, nullptr);
  TDateTimePage& page = *w->DateTimePage;
  auto second = [&] {
    for (int i = 0; i < 4; ++i) w->EventTimerTick();
  };
  ASSERT_TRUE(fake->Open);
  // PC: the page shows the machine's time and date and nothing is asked of the line.
  second();
  EXPECT_EQ(page.edCurrentTime->text(), "13:14:15");
  EXPECT_EQ(page.dtpCurrentDate->date(), QDate(1899, 12, 30).addDays(qint64(day)));
  EXPECT_TRUE(fake->StartedOperations.empty());
  // Master Time Controller: the controller's time is read, but never over a
  // busy or open communications window.
  page.rgTimeDateSource->button(1)->click();
  // The machine's clock moves on by five seconds, yet the page keeps 13:14:15: with this source
  // the machine's time is no longer copied to it.
  SetTestDateTime(at + 5 / 86400.0);
  second();
  EXPECT_EQ(fake->StartedOperations, std::vector<int>{opReadControllerTime});
  EXPECT_EQ(page.edCurrentTime->text(), "13:14:15");
  // One flag is raised at a time and lowered again, so each of them alone must hold the reading
  // back.
  for (bool* flag : {&fake->BusyFlag, &fake->VisibleFlag}) {
    *flag = true;
    second();
    *flag = false;
  }
  EXPECT_EQ(fake->StartedOperations.size(), 1u);
  // The time the controller answered lands in the page's controls, and the
  // send button follows the change.
  page.sbSendDateTime->setEnabled(false);
  ASSERT_TRUE(fake->OnClockRead);
  // The test plays the controller: it calls the handler the window has put into the fake.
  fake->OnClockRead(TSendDate{2026, 12, 31}, "09:05:00");
  EXPECT_EQ(page.edCurrentTime->text(), "09:05:00");
  EXPECT_EQ(page.dtpCurrentDate->date(), QDate(2026, 12, 31));
  EXPECT_TRUE(page.sbSendDateTime->isEnabled());
  w->PageControl1->setCurrentWidget(w->tsDateTime);
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(QV_TEST_BINARY_DIR) + "/main-controller-time.png"));
  // Manual: what the operator typed stays.
  page.rgTimeDateSource->button(2)->click();
  page.edCurrentTime->setText("01:02:03");
  second();
  EXPECT_EQ(page.edCurrentTime->text(), "01:02:03");
  EXPECT_EQ(fake->StartedOperations.size(), 1u);
  // Gives up the fixed time, so that tests running later do not inherit it.
  SetTestDateTime(std::nullopt);
  Done(*w);
}

TEST_F(MainWindowTest, TheLanguageListSwitchesByPositionAndRemembersIt) {
  // The texts checked below expect this file at position 1 and the next one at position 2, after
  // the built-in language at 0.
  std::ofstream(Home() + "a_deutsch.lng") << "[Language]\nName=Deutsch\n"
                                             "[Constants]\nsQVXAdministrator=Verwaltung\n";
  std::ofstream(Home() + "b_francais.lng") << "[Language]\nName=Francais\n"
                                              "[Constants]\nsQVXAdministrator=Administration\n";
  struct Case {
    int stored;
    int selected;
  };
  // A stored position beyond the list (a damaged setting) falls back to the built-in language.
  for (const Case c : {Case{2, 2}, Case{1, 1}, Case{7, 0}, Case{0, 0}}) {
    TZRKToolbox b;
    b.SetApplicationName(kDataAppName);
    b.WriteValue(kLanguage, TVariant::Integer(c.stored));
    auto w = Make(2);
    ASSERT_EQ(w->cbLanguage->count(), 3);
    EXPECT_EQ(w->cbLanguage->itemText(0).toStdString(), TLanguageManager::kBuiltInName);
    EXPECT_EQ(w->cbLanguage->itemText(1), "Deutsch");
    EXPECT_EQ(w->cbLanguage->itemText(2), "Francais");
    EXPECT_EQ(w->cbLanguage->currentIndex(), c.selected) << c.stored;
    EXPECT_EQ(LangManager().LanguageIndex(), c.selected) << c.stored;
    Done(*w);
  }
  auto w = Make(2);
  w->cbLanguage->setCurrentIndex(1);
  // Setting the index from code does not emit activated, which Qt sends only for a choice by the
  // user, so the test emits it.
  emit w->cbLanguage->activated(1);
  EXPECT_EQ(LangManager().LanguageIndex(), 1);
  EXPECT_EQ(w->windowTitle(), "Verwaltung");
  EXPECT_EQ(w->Toolbox().ReadValue(kLanguage, TVariant::Integer(0)).AsInteger(), 1);
  SavePng(*w, "main_window_language.png");
  emit w->cbLanguage->activated(0);
  EXPECT_EQ(LangManager().LanguageIndex(), 0);
  // The default passed is 9, so a 0 can only be the stored position.
  EXPECT_EQ(w->Toolbox().ReadValue(kLanguage, TVariant::Integer(9)).AsInteger(), 0);
  Done(*w);
  // The language manager is shared by the whole process, so it is pointed at another folder before
  // the next test.
  LangManager().ScanForLangFiles(work.path().string());
}

TEST_F(LoginDialogTest, MissingPictureAndDefaultsStillShowTheDialog) {
  TFLogin dialog(data, false);
  // With no picture file the dialog must still have an image to show.
  EXPECT_FALSE(dialog.Image1->pixmap().isNull());
  EXPECT_TRUE(dialog.lCompanyName->text().isEmpty());
  std::ofstream(Home() + "Login.jpg") << "not a picture";
  std::ofstream(Home() + "Defaults.ini") << "[Company]\nTitle=Acme Doors\n";
  // Both files are written after the first dialog was built, so a second one is needed to read
  // them. The broken picture must lead to a usable image too.
  TFLogin again(data, false);
  EXPECT_FALSE(again.Image1->pixmap().isNull());
  EXPECT_EQ(again.lCompanyName->text(), "Acme Doors");
}

TEST_F(ShellFixture, SmallWindowsTakeTheirTextsFromTheLanguageFile) {
  // A section is named after the window and a key after the control and its property. For the
  // window's own title the control is the window's name.
  std::ofstream(Home() + "Deutsch.lng") << "[Language]\nName=Deutsch\n"
                                           "[FLoading]\nLabel1.text=Zutrittskontrolle\n"
                                           "[FProcessing]\nFProcessing.windowTitle=Verarbeitung...\n"
                                           "[FInputQuery]\nCancelButton.text=Abbrechen\n"
                                           "[FChangePassword]\nOKButton.text=Weiter\n";
  LangManager().ScanForLangFiles(Home());
  // The language is chosen before the windows are built, so their constructors must already apply
  // it.
  LangManager().SetLanguageIndex(1);
  TFLoading loading;
  TFProcessing processing;
  TFInputQuery input;
  TFChangePassword change;
  EXPECT_EQ(loading.Label1->text(), "Zutrittskontrolle");
  EXPECT_EQ(processing.windowTitle(), "Verarbeitung...");
  EXPECT_EQ(input.CancelButton->text(), "Abbrechen");
  EXPECT_EQ(change.OKButton->text(), "Weiter");
  LangManager().SetLanguageIndex(0);
  // This window was built in the other language and is still alive, so the switch must reach
  // existing windows and bring back the built-in text.
  EXPECT_EQ(loading.Label1->text(), "394-61 Quorvix Vanto Administrator");
  LangManager().ScanForLangFiles(work.path().string());
}

// The program's sessions ask the operator for a table password they lack
// through the components' own dialog once the program installed it.
TEST(SessionDialogs, AnEncryptedTableThePasswordOfWhichIsMissingIsAskedFor) {
  auto* session = new TZEFTARSession;
  session->SetSessionName("ProgramDialogs");
  session->Open();
  // Puts the program's dialogs behind the session callbacks. Without it the calls below would have
  // no such dialog to bring up.
  InstallSessionDialogs();
  WhenModal<TZEFTARPasswordDialog>([](TZEFTARPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "other-site");
    QTest::keyClick(d.Edit, Qt::Key_Return);
  });
  // The callback runs the dialog modally, so the handler above must be in place first. The
  // password typed there must then be known to the session.
  EXPECT_TRUE(session->PasswordCallback());
  EXPECT_TRUE(session->HasTablePassword("other-site"));
  // The remote login asks too: Escape gives no login.
  WhenModal<TRemoteLoginDialog>([](TRemoteLoginDialog& d) { QTest::keyClick(d.UserNameEdit, Qt::Key_Escape); });
  std::string user = "admin", password;
  // The setter returns the function installed before, which is called here at once. So this line
  // both tests the remote login dialog and uninstalls it.
  EXPECT_FALSE(SetRemoteLoginDialogFunction(nullptr)(user, password));
  // Takes the password dialog out again, so the installation does not outlast this test.
  SetPasswordDialogFunction(nullptr);
  FinalizeSessionList();
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before the first widget is made. It also takes its own
  // arguments, such as -platform, out of argv before the test library reads the rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The result is the exit code, so one failed test makes the whole run fail.
  return RUN_ALL_TESTS();
}
