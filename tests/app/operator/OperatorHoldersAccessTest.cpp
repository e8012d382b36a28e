// Holders, accounts and logins as an operator meets them: the first login
// and its new password, logging out and in again, three wrong passwords,
// holders added, edited, cloned and deleted with their access parameters
// and a group, and an Operator account kept from what only an
// Administrator may do.
#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableView>

#include "app/data/Schema.h"
#include "app/editors/AddEditHolder.h"
#include "app/editors/AddEditUser.h"
#include "app/editors/EditController.h"
#include "app/editors/InputQuery.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/GroupSettingsPage.h"
#include "app/pages/HoldersPage.h"
#include "app/pages/UsersPage.h"
#include "app/shell/Login.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Language.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

QString Text(const char* constant) { return QString::fromStdString(LangText(constant)); }

class OperatorHoldersAccess : public OperatorFixture {
 protected:
  // The modal dialog of kind T that is up now, whether or not a step had it.
  template <typename T>
  static T* Modal() {
    QWidget* w = QApplication::activeModalWidget();
    return w && w->isVisible() ? qobject_cast<T*>(w) : nullptr;
  }
  // A step on the dialog of kind T that is up again (after a message it
  // showed was answered).
  template <typename T>
  void ThenAgain(std::string what, std::function<void(T&)> act) {
    Then(std::move(what), [] { return Modal<T>() != nullptr; }, [act] { act(*Modal<T>()); });
  }

  // Logs out from the bar: confirmed, then the login dialog's steps.
  void ThenLogout(std::function<void(TFLogin&)> login) {
    Do("logout", [this] { ClickFolder("Logout"); });
    ThenMessage(Text("sConfirmLogout"), QMessageBox::Yes);
    ThenModal<TFLogin>("login after logout", std::move(login));
  }
  static void LogIn(TFLogin& d, const QString& user, const QString& password) {
    Choose(d.cbList, user);
    TypeInto(d, "edPassword", password);
    Click(d.OKButton);
  }


  // Clicks the holder's row in the holder view (by first name).
  void ClickHolder(TFMain& main, const QString& firstName) {
    TReportView* view = main.HolderView;
    Settle(view);
    const QAbstractItemModel* m = view->model();
    std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
      for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        if (i.data(TReportGroupingModel::SourceRowRole).toInt() >= 0 && i.data().toString() == firstName) return i;
        if (const QModelIndex inner = find(i); inner.isValid()) return inner;
      }
      return {};
    };
    const QModelIndex at = find({});
    ASSERT_TRUE(at.isValid()) << "no holder " << firstName.toStdString();
    view->scrollTo(at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(at).center());
  }

  // The holder's row as stored.
  struct THolderRow {
    bool Found = false;
    std::string LastName;
    int64_t Card = -1;
    bool Deleted = false;
    std::optional<int64_t> Group1;
    std::vector<int> Access;  // AP0A, AP0B, AP1A, ...
    int Controllers = 0;
  };
  THolderRow Holder(const std::string& firstName) {
    THolderRow row;
    TDataSet* t = program->Site().Table(kTableHolders);
    for (t->First(); !t->Eof(); t->Next()) {
      if (t->FieldByName(kColFirstName)->AsString() != firstName) continue;
      row.Found = true;
      row.LastName = t->FieldByName(kColLastName)->AsString();
      row.Card = t->FieldByName(kColCardNumber)->AsLargeInt();
      row.Deleted = t->FieldByName(kColDelete)->AsBoolean();
      if (!t->FieldByName(GroupColumnName(1))->IsNull()) row.Group1 = t->FieldByName(GroupColumnName(1))->AsInteger();
      for (int c = 0; c < kControllerCount; ++c)
        for (char r : {'A', 'B'})
          row.Access.push_back(static_cast<int>(t->FieldByName(AccessParameterColumnName(c, r))->AsInteger()));
      row.Controllers = static_cast<int>(t->FieldByName(kColControllers)->AsInteger());
      break;
    }
    return row;
  }
  int HolderCount() { return program->Site().Table(kTableHolders)->RecordCount(); }

  // The editor's steps up to its card page: names, the group, Next twice.
  static void FillNamesAndGroup(TFAddEditHolder& e, const QString& first, const QString& last, const QString& group) {
    EXPECT_EQ(QApplication::focusWidget(), e.edFirstName);
    QTest::keyClicks(e.edFirstName, first);
    QTest::keyClick(e.edFirstName, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), e.edLastName);
    QTest::keyClicks(e.edLastName, last);
    QTest::keyClick(e.edLastName, Qt::Key_Return);  // Enter: Next
    EXPECT_EQ(e.PageControl->currentIndex(), 1);
    // After Next the focus is on the new page's first field: group 1's box
    // when that group is in use, else Next.
    EXPECT_EQ(QApplication::focusWidget(),
              e.GroupData[0]->isEnabled() ? static_cast<QWidget*>(e.GroupData[0]) : e.NextButton);
    if (!group.isEmpty()) Choose(e.GroupData[0], group);
    Click(e.NextButton);
    EXPECT_EQ(e.PageControl->currentIndex(), 2);
    EXPECT_EQ(QApplication::focusWidget(), e.dbeCardNumber);
  }
  static void TypeCard(TFAddEditHolder& e, const QString& card) {
    e.dbeCardNumber->setFocus();
    QTest::keyClick(e.dbeCardNumber, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(e.dbeCardNumber, Qt::Key_Delete);
    QTest::keyClicks(e.dbeCardNumber, card);
  }
};

// The first login replaces the built-in password (the fixture's start);
// logging out hides the pages behind the login, where the built-in
// password no longer works and the new one does; the title's attempt
// counter reads whole.
TEST_F(OperatorHoldersAccess, FirstLoginNewPasswordLogoutAndLoginAgain) {
  TFMain& main = StartNewSite();
  EXPECT_EQ(main.UserLevel(), kAccessAdministrator);
  SavePng(&main, "after-first-login");
  bool pagesHidden = false;
  ThenLogout([&](TFLogin& d) {
    pagesHidden = !main.PageControl1->isVisible() && !main.Bar->isVisible();
    LogIn(d, "Administrator", "tulip");  // the built-in password is gone
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.Label6->text(), "(1/3)");
    // The counter is drawn whole beside the title.
    EXPECT_GE(d.Label6->width(), d.Label6->fontMetrics().horizontalAdvance("(1/3)"));
    EXPECT_GE(d.Label6->geometry().right(), d.Label6->geometry().left());
    EXPECT_LE(d.Label6->geometry().right(), d.width());
    SavePng(&d, "login-one-failure");
    LogIn(d, "Administrator", kAdminPassword);
  });
  ASSERT_TRUE(RunScript());
  EXPECT_TRUE(pagesHidden) << "the last user's page showed behind the login";
  ASSERT_TRUE(WaitFor([&] { return main.PageControl1->isVisible(); }, 5000));
  EXPECT_EQ(main.UserLevel(), kAccessAdministrator);
  EXPECT_TRUE(main.Bar->FolderEnabled(fdConfiguration));
}

// Three wrong passwords at the login after a logout: the operator is told
// the program closes, and it does.
TEST_F(OperatorHoldersAccess, ThreeFailedLoginsEndTheProgramWithAMessage) {
  TFMain& main = StartNewSite();
  ThenLogout([](TFLogin& d) {
    for (const char* wrong : {"rose", "Rose", "ROSE"}) {
      if (!d.isVisible()) break;
      LogIn(d, "Administrator", wrong);  // the third opens the message: runs on below
    }
  });
  ThenMessage(Text("sLoginRefused"));
  ASSERT_TRUE(RunScript());
  EXPECT_TRUE(messageTexts.back().contains("three times")) << messageTexts.back().toStdString();
  EXPECT_TRUE(WaitFor([&] { return !main.isVisible(); }, 5000)) << "the program stayed open";
}

// Holders with access parameters and a group, all through the windows:
// added (a card is required and may not be another active holder's),
// edited, a clone master set and cloned into another, deleted. The
// navigation bar runs its items from the keyboard too, and Escape cancels
// the editor.
TEST_F(OperatorHoldersAccess, HoldersAddedEditedClonedAndDeleted) {
  TFMain& main = StartNewSite();
  ActivateController(main, 0);

  // A group in use, named, with one item.
  ClickItem("Administration", "Group\\UDF Settings");
  TGroupSettingsPage& groups = *main.GroupSettingsPage;
  Click(groups.UseGroup[0]);
  groups.GroupName[0]->setFocus();
  QTest::keyClicks(groups.GroupName[0], "Shift");
  Do("add group item", [&] { ClickItem("Groups", "Add"); });
  ThenModal<TFInputQuery>("group item", [](TFInputQuery& q) {
    QTest::keyClicks(q.Edit1, "Night");
    QTest::keyClick(q.Edit1, Qt::Key_Return);
  });
  ASSERT_TRUE(RunScript());

  // Add: no card, then another's card, are refused naming the field.
  std::vector<QString> descriptions;
  Do("add Ann", [&] { ClickItem("Card Holders", "Add"); });
  ThenModal<TFAddEditHolder>("editor for Ann", [&](TFAddEditHolder& e) {
    FillNamesAndGroup(e, "Ann", "Lee", "Night");
    // 0A: the descriptions while dropped down, the number after.
    TAccessParameterBox* box = e.AccessParameter[0];
    Click(box);
    EXPECT_TRUE(WaitFor([box] { return box->view()->isVisible(); }, 5000));
    for (int k = 0; k < box->count(); ++k) descriptions.push_back(box->itemText(k));
    SavePng(box->view()->window(), "holder-access-parameter-list");
    QTest::keyClick(box->view(), Qt::Key_Escape);
    Choose(box, "5");
    Choose(e.AccessParameter[3], "0");  // 1B
    Click(e.OKButton);  // no card yet
  });
  ThenMessage("Card Number: every holder needs a card number");
  ThenAgain<TFAddEditHolder>("card for Ann", [](TFAddEditHolder& e) {
    // Back from the message, the card number has the editor's focus.
    EXPECT_EQ(e.focusWidget(), e.dbeCardNumber);
    TypeCard(e, "1001");
    SavePng(&e, "holder-editor-card");
    QTest::keyClick(e.dbeCardNumber, Qt::Key_Return);  // Enter: OK
  });
  Do("add Bob", [&] { ClickItem("Card Holders", "Add"); });
  ThenModal<TFAddEditHolder>("editor for Bob", [](TFAddEditHolder& e) {
    FillNamesAndGroup(e, "Bob", "Ray", "");
    TypeCard(e, "1001");
    Click(e.OKButton);
  });
  ThenMessage("Card Number: 1001 is the card of the active holder in slot 0");
  ThenAgain<TFAddEditHolder>("another card for Bob", [](TFAddEditHolder& e) {
    TypeCard(e, "1002");
    Click(e.OKButton);
  });
  ASSERT_TRUE(RunScript());
  ASSERT_EQ(descriptions.size(), 10u);
  EXPECT_EQ(descriptions[0], "Never Allowed");
  EXPECT_EQ(descriptions[3], "Access Parameters #3");
  EXPECT_EQ(descriptions[9], "Always Allowed");
  THolderRow ann = Holder("Ann"), bob = Holder("Bob");
  ASSERT_TRUE(ann.Found && bob.Found);
  EXPECT_EQ(ann.Card, 1001);
  EXPECT_EQ(bob.Card, 1002);
  EXPECT_EQ(ann.Access[0], 5);
  EXPECT_EQ(ann.Access[3], 0);
  EXPECT_EQ(ann.Access[1], 9);
  EXPECT_TRUE(ann.Group1.has_value());
  EXPECT_FALSE(bob.Group1.has_value());
  EXPECT_EQ(ann.Controllers, 1);  // pending for controller 0, the active one
  EXPECT_EQ(bob.Access, std::vector<int>(32, 9));

  // Edit Ann from the keyboard: the bar's Edit item with Enter.
  ClickHolder(main, "Ann");
  ClickFolder("Card Holders");
  QListWidget* items = main.Bar->ItemList();
  Do("edit Ann by keyboard", [&] {
    items->setFocus(Qt::TabFocusReason);
    QTest::keyClick(items, Qt::Key_Home);  // Add
    QTest::keyClick(items, Qt::Key_Down);  // Edit
    QTest::keyClick(items, Qt::Key_Return);
  });
  ThenModal<TFAddEditHolder>("editor for Ann again", [](TFAddEditHolder& e) {
    e.edLastName->setFocus();
    QTest::keyClick(e.edLastName, Qt::Key_End);
    QTest::keyClicks(e.edLastName, "-Smith");
    Click(e.NextButton);
    Click(e.NextButton);
    Choose(e.AccessParameter[4], "7");  // 2A
    Click(e.OKButton);
  });
  ASSERT_TRUE(RunScript());
  ann = Holder("Ann");
  EXPECT_EQ(ann.LastName, "Lee-Smith");
  EXPECT_EQ(ann.Access[4], 7);

  // Space on Add opens the editor; Escape leaves without a holder.
  const int before = HolderCount();
  Do("add by Space", [&] {
    items->setFocus(Qt::TabFocusReason);
    QTest::keyClick(items, Qt::Key_Home);  // Add
    QTest::keyClick(items, Qt::Key_Space);
  });
  ThenModal<TFAddEditHolder>("editor cancelled", [](TFAddEditHolder& e) {
    QTest::keyClicks(e.edFirstName, "Zed");
    QTest::keyClick(e.edFirstName, Qt::Key_Escape);
  });
  ASSERT_TRUE(RunScript());
  EXPECT_EQ(HolderCount(), before);

  // Ann is the clone master; Bob takes her access parameters and group.
  ClickHolder(main, "Ann");
  ClickItem("Card Holders", "Set Clone Master");
  ClickHolder(main, "Bob");
  Do("clone", [&] { ClickItem("Card Holders", "Clone"); });
  ThenModal<TFHolderCloneControl>("clone dialog", [](TFHolderCloneControl& d) {
    EXPECT_EQ(d.lCloneMaster->text(), "Ann Lee-Smith");
    Click(d.cbAccessParameters);
    Click(d.cbGroups);
    SavePng(&d, "holder-clone");
    QTest::keyClick(d.cbGroups, Qt::Key_Return);  // Enter: OK
  });
  ASSERT_TRUE(RunScript());
  bob = Holder("Bob");
  ann = Holder("Ann");
  EXPECT_EQ(bob.Access, ann.Access);
  EXPECT_EQ(bob.Group1, ann.Group1);
  EXPECT_EQ(bob.Card, 1002);  // never cloned
  EXPECT_EQ(bob.LastName, "Ray");

  // Delete Bob: confirmed; the row stays, flagged, with card 0.
  ClickHolder(main, "Bob");
  Do("delete", [&] { ClickItem("Card Holders", "Delete"); });
  ThenMessage("Bob Ray", QMessageBox::Yes);
  ASSERT_TRUE(RunScript());
  bob = Holder("Bob");
  EXPECT_TRUE(bob.Deleted);
  EXPECT_EQ(bob.Card, 0);
  EXPECT_EQ(HolderCount(), 2);
  SavePng(&main, "holders");
}

// An Operator account made on the users page logs in and is kept from the
// Administrator's work: the Configuration folder, adding holders, and the
// header's "Upload Required" and the holders page's "Send".
TEST_F(OperatorHoldersAccess, AnOperatorAccountCannotDoAdministratorWork) {
  TFMain& main = StartNewSite();
  ActivateController(main, 0);  // the configuration is pending now
  Do("add holder", [&] { ClickItem("Card Holders", "Add"); });
  ThenModal<TFAddEditHolder>("holder", [](TFAddEditHolder& e) {
    FillNamesAndGroup(e, "Cy", "Moe", "");
    TypeCard(e, "77");
    Click(e.OKButton);
  });
  ASSERT_TRUE(RunScript());

  ClickItem("Administration", "User Settings");
  Do("new user", [&] { Click(main.UsersPage->sbNewUser); });
  ThenModal<TFAddEditUser>("user editor", [](TFAddEditUser& u) {
    u.DBEdit1->setFocus();
    QTest::keyClicks(u.DBEdit1, "clerk");
    u.DBEdit2->setFocus();
    QTest::keyClicks(u.DBEdit2, "Desk-9");
    u.Edit1->setFocus();
    QTest::keyClicks(u.Edit1, "Desk-9");
    for (QAbstractButton* b : u.dbrgUserAccess->buttons())
      if (b->text() == "Operator") Click(b);
    Click(u.OKButton);
  });
  ThenLogout([](TFLogin& d) { LogIn(d, "clerk", "Desk-9"); });
  ASSERT_TRUE(RunScript());
  ASSERT_TRUE(WaitFor([&] { return main.PageControl1->isVisible(); }, 5000));
  EXPECT_EQ(main.UserLevel(), kAccessOperator);

  // The Configuration, Groups, Reports and Administration folders are shut.
  for (int folder : {fdConfiguration, fdGroups, fdReports, fdAdministration})
    EXPECT_FALSE(main.Bar->FolderButton(folder)->isEnabled()) << folder;
  // Adding a holder is refused with the access message.
  Do("add as operator", [&] { ClickItem("Card Holders", "Add"); });
  ThenMessage(Text("sAccessNotAllowedToFeature"));
  ASSERT_TRUE(RunScript());
  // The uploads that are due are the Configuration folder's to send.
  ClickFolder("Card Holders");
  ASSERT_TRUE(WaitFor([&] { return main.sbUploadRequired->isVisible(); }, 5000));
  ASSERT_TRUE(main.sbSendHolders->isVisible() && main.sbSendHolders->isEnabled());
  SavePng(&main, "operator-upload-due");
  for (QToolButton* button : {main.sbUploadRequired, main.sbSendHolders}) {
    Do("click " + button->objectName().toStdString(), [button] { Click(button); });
    ThenMessage(Text("sAccessNotAllowedToFeature"));
    ASSERT_TRUE(RunScript());
  }
  EXPECT_FALSE(main.Comms().Busy());
  EXPECT_EQ(Holder("Cy").Controllers, 1);  // still pending: nothing was sent
}

}  // namespace
