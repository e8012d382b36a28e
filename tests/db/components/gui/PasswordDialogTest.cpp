// The table-password and remote-login dialogs on the offscreen platform,
// against a real session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "db/components/ZEFTARSession.h"
#include "db/components/gui/ZEFTARPasswordDialog.h"
#include "db/engine/DataSession.h"
#include "db/engine/Engine.h"
#include "platform/Messages.h"
#include "tests/support/ModalDialog.h"

namespace {

// Each test gets its own open session. The dialogs are modal and block their caller, so the tests
// register the WhenModal steps first and then make the call that opens the dialog; the checks on
// the session follow once it has closed.
class PasswordDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = new TZEFTARSession;
    session->SetSessionName("39461");
    session->Open();
  }
  void TearDown() override {
    // The failure test installs a sink that captures its local variables by reference. They are
    // gone once the test body returns, so the sink is dropped before the sessions are finalized.
    SetMessageSink(nullptr);
    // The tests never delete the sessions they create, the remote one included. The engine is
    // expected to be down once the list is finalized, so no state reaches the next test.
    FinalizeSessionList();
    EXPECT_FALSE(EngineInitialized());
  }
  // Counts in the engine session, so it shows what really arrived there and not what the dialog
  // believes.
  size_t Passwords() const { return session->EngineSession()->PasswordCount(); }

  TZEFTARSession* session = nullptr;
};

TEST_F(PasswordDialogTest, TypingAPasswordAndPressingEnterAddsItAndReturnsTrue) {
  WhenModal<TZEFTARPasswordDialog>([](TZEFTARPasswordDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Enter password");
    EXPECT_EQ(d.size(), QSize(273, 132));
    EXPECT_EQ(d.GroupBox1->title(), "Password");
    EXPECT_EQ(d.focusWidget(), d.Edit);
    // What is typed is never shown.
    EXPECT_EQ(d.Edit->echoMode(), QLineEdit::Password);
    // With nothing typed and nothing added, OK, Add and Remove are disabled. Remove All needs no
    // text, so it is enabled from the start.
    EXPECT_FALSE(d.OKButton->isEnabled());
    EXPECT_FALSE(d.AddButton->isEnabled());
    EXPECT_FALSE(d.RemoveButton->isEnabled());
    EXPECT_TRUE(d.RemoveAllButton->isEnabled());
    QTest::keyClicks(d.Edit, "k3y");
    EXPECT_TRUE(d.OKButton->isEnabled());
    EXPECT_TRUE(d.AddButton->isEnabled());
    EXPECT_TRUE(d.RemoveButton->isEnabled());
    // Enter acts as OK: the text still in the edit is added without a click on Add.
    QTest::keyClick(d.Edit, Qt::Key_Return);
  });
  EXPECT_TRUE(PasswordDialog(*session));
  EXPECT_TRUE(session->HasTablePassword("k3y"));
  EXPECT_EQ(Passwords(), 1u);
}

TEST_F(PasswordDialogTest, PasswordsAddedWithAddAreConfirmedByOKWithAnEmptyEdit) {
  WhenModal<TZEFTARPasswordDialog>([](TZEFTARPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "one");
    QTest::mouseClick(d.AddButton, Qt::LeftButton);
    // Add clears the edit and gives it the focus back, so the next password can be typed at once.
    EXPECT_TRUE(d.Edit->text().isEmpty());
    EXPECT_EQ(d.focusWidget(), d.Edit);
    QTest::keyClicks(d.Edit, "two");
    QTest::mouseClick(d.AddButton, Qt::LeftButton);
    // Nothing typed, but passwords were added: OK confirms them.
    EXPECT_FALSE(d.AddButton->isEnabled());
    EXPECT_TRUE(d.OKButton->isEnabled());
    EXPECT_TRUE(d.PasswordAdded());
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
  });
  EXPECT_TRUE(PasswordDialog(*session));
  EXPECT_TRUE(session->HasTablePassword("one"));
  EXPECT_TRUE(session->HasTablePassword("two"));
  EXPECT_EQ(Passwords(), 2u);  // the empty text OK passed on is not a password
}

TEST_F(PasswordDialogTest, CancelAndEscapeReturnFalseAndKeepWhatWasAdded) {
  // Both passes share one session, so the Escape pass adds "kept" when it is already there.
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    WhenModal<TZEFTARPasswordDialog>([escape](TZEFTARPasswordDialog& d) {
      QTest::keyClicks(d.Edit, "kept");
      QTest::mouseClick(d.AddButton, Qt::LeftButton);
      QTest::keyClicks(d.Edit, "typed only");
      if (escape) QTest::keyClick(d.Edit, Qt::Key_Escape);
      else QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    });
    // The result tells how the dialog was closed, not whether the session changed: an Add takes
    // effect at once and is not rolled back.
    EXPECT_FALSE(PasswordDialog(*session));
    EXPECT_TRUE(session->HasTablePassword("kept"));
    EXPECT_FALSE(session->HasTablePassword("typed only"));
  }
}

TEST_F(PasswordDialogTest, RemoveTakesOnePasswordAndRemoveAllEvery) {
  session->AddTablePassword("a");
  session->AddTablePassword("b");
  session->AddTablePassword("c");
  WhenModal<TZEFTARPasswordDialog>([this](TZEFTARPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "b");
    QTest::mouseClick(d.RemoveButton, Qt::LeftButton);
    EXPECT_TRUE(d.Edit->text().isEmpty());
    EXPECT_FALSE(session->HasTablePassword("b"));
    EXPECT_EQ(Passwords(), 2u);
    // Nothing added: OK stays disabled, and Enter does nothing.
    EXPECT_FALSE(d.OKButton->isEnabled());
    QTest::keyClick(d.Edit, Qt::Key_Return);
    EXPECT_TRUE(d.isVisible());
    QTest::mouseClick(d.RemoveAllButton, Qt::LeftButton);
    EXPECT_EQ(Passwords(), 0u);
    EXPECT_EQ(d.focusWidget(), d.Edit);
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
  });
  EXPECT_FALSE(PasswordDialog(*session));
}

TEST_F(PasswordDialogTest, TheSessionAsksTheInstalledDialog) {
  InstallComponentDialogs();
  WhenModal<TZEFTARPasswordDialog>([](TZEFTARPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "asked");
    // Key_Enter is the keypad key, as opposed to Key_Return in the tests above; both must confirm.
    QTest::keyClick(d.Edit, Qt::Key_Enter);
  });
  EXPECT_TRUE(session->PasswordCallback());
  EXPECT_TRUE(session->HasTablePassword("asked"));
  // The dialog functions are not held by the fixture, so they are reset here to keep later tests
  // from finding them installed.
  SetPasswordDialogFunction(nullptr);
  SetRemoteLoginDialogFunction(nullptr);
}

TEST_F(PasswordDialogTest, ASessionFailureIsShownAndTheDialogStays) {
  // A remote session cannot be reached: adding a password fails.
  auto* remote = new TZEFTARSession;
  remote->SetSessionName("Remote");
  remote->SetSessionType(stRemote);
  remote->SetRemotePort(1);  // nothing listens there
  std::vector<TMessageRequest> shown;
  // Collects the messages and answers each with mrOk, so that no message box waits for a user.
  SetMessageSink([&](const TMessageRequest& r) {
    shown.push_back(r);
    return int(mrOk);
  });
  WhenModal<TZEFTARPasswordDialog>([&](TZEFTARPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "secret");
    QTest::mouseClick(d.AddButton, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.PasswordAdded());
    // The failed Add left the text in place, so OK is still enabled and tries the same password
    // again, which fails a second time.
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
  });
  EXPECT_FALSE(PasswordDialog(*remote));
  // One message comes from Add and one from OK. The assertion stops the test before shown[0] is
  // read from an empty vector.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].type, TMsgDlgType::mtError);
  EXPECT_NE(shown[0].text.find("ZEFTAR Engine Error # 11280"), std::string::npos);
  // The password typed is never part of the message.
  EXPECT_EQ(shown[0].text.find("secret"), std::string::npos);
}

TEST(RemoteLoginDialog, OKReturnsTheTypedLoginAndCancelNothing) {
  WhenModal<TRemoteLoginDialog>([](TRemoteLoginDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Remote Login");
    // The edit starts with the user name the caller passed in.
    EXPECT_EQ(d.UserNameEdit->text(), "admin");
    EXPECT_EQ(d.PasswordEdit->echoMode(), QLineEdit::Password);
    d.PasswordEdit->setText(QString::fromUtf8("p\xC3\xA4ss"));  // an a-umlaut
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
  });
  std::string user = "admin", password;
  EXPECT_TRUE(RemoteLoginDialog(user, password));
  EXPECT_EQ(user, "admin");
  // The two UTF-8 bytes C3 A4 become one character in the edit and come back as the single byte
  // E4.
  EXPECT_EQ(password, "p\xE4ss");  // Windows-1252

  WhenModal<TRemoteLoginDialog>([](TRemoteLoginDialog& d) {
    d.UserNameEdit->setText("other");
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
  });
  EXPECT_FALSE(RemoteLoginDialog(user, password));
  // The edit held "other", but Cancel leaves the caller's strings untouched.
  EXPECT_EQ(user, "admin");
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before any widget is created, so it is built before the tests
  // run and outlives them all.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
