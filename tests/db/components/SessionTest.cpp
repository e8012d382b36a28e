// Sessions: the session list and the default session, activation and the
// engine session behind it, settings, table passwords, the session lock,
// automatic names and the remote connection.
#include <gtest/gtest.h>

#include <future>

#include "db/components/ComponentErrors.h"
#include "db/engine/DataSession.h"
#include "tests/db/components/ComponentTestSupport.h"

namespace {

// Drives session components through their public methods and compares what they report with the
// engine session each one holds while active. A session keeps its name and settings itself; Open
// passes the settings to an engine session, starting the default session first, and Close gives
// that engine session up. The session list, the engine and its access lock are shared by the whole
// process, so the tests also check what a step leaves behind there: list counts, the current
// engine session, lock counts. Names must be settled before Open, since an active session refuses
// a new one.
class SessionTest : public TComponentFixture {};

// ---- List and default session ----------------------------------------------

TEST_F(SessionTest, TheListStartsWithTheDefaultSessionFoundByAnEmptyOrAnyCaseName) {
  TZEFTARSessionList& list = SessionList();
  ASSERT_EQ(list.Count(), 1);
  TZEFTARSession* def = DefaultSession();
  EXPECT_EQ(list.Sessions(0), def);
  EXPECT_EQ(def->SessionName(), "Default");
  EXPECT_TRUE(def->IsDefault());
  EXPECT_FALSE(def->Active());
  EXPECT_EQ(list.FindSession(""), def);
  EXPECT_EQ(list.FindSession("dEFAULT"), def);
  EXPECT_EQ(list.FindSession("Other"), nullptr);
  // GetSession raises for an unknown name where FindSession returns null, so callers choose
  // between the two by whether a missing session is an error.
  EXPECT_EQ(DatabaseErrorText([&] { list.GetSession("Other"); }), "Session name Other is not valid.");

  TZEFTARSession second;
  second.SetSessionName("39461");
  EXPECT_FALSE(second.IsDefault());
  // A session enters the list when it is constructed, even without an owner and without being
  // opened: the default one plus this one make 2.
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetSession("39461"), &second);
}

TEST_F(SessionTest, ActivatingASecondSessionStartsTheDefaultOneFirst) {
  TZEFTARSession* def = DefaultSession();
  TZEFTARSession second;
  second.SetSessionName("39461");
  second.Open();
  ASSERT_TRUE(def->Active());
  ASSERT_TRUE(second.Active());
  EXPECT_TRUE(EngineInitialized());
  // Each active session has an engine session of its own; sharing one would mix their settings and
  // passwords.
  EXPECT_NE(second.EngineSession(), def->EngineSession());

  // The second session's lock makes its engine session the current one.
  second.Lock();
  EXPECT_EQ(GetDefaultSession(), second.EngineSession());
  second.Unlock();

  second.Close();
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(def->Active());
  // The lock had made the second engine session the current one. Closing that session must hand
  // the role back to the default one, or the engine would go on pointing at a session that is
  // gone.
  EXPECT_EQ(GetDefaultSession(), def->EngineSession());

  // Only the default session stops the engine.
  def->Close();
  EXPECT_FALSE(EngineInitialized());
}

TEST_F(SessionTest, ASessionWithoutANameStaysInactive) {
  TZEFTARSession s;
  bool started = false;
  // OnStartup runs before the name is checked, which lets a handler still supply one. The handler
  // here only records the call, so Open fails after it.
  s.OnStartup = [&](TComponent& sender) { started = &sender == &s; };
  EXPECT_EQ(DatabaseErrorText([&] { s.Open(); }), "Session name is missing.");
  EXPECT_TRUE(started);
  EXPECT_FALSE(s.Active());
}

TEST_F(SessionTest, SessionNamesAreUniqueAndFixedWhileActive) {
  TZEFTARSession a, b;
  a.SetSessionName("Work");
  EXPECT_EQ(DatabaseErrorText([&] { b.SetSessionName("WORK"); }), "Session name WORK already exists.");
  // Names are compared without regard to case, and the default session's name is taken like any
  // other.
  EXPECT_EQ(DatabaseErrorText([&] { b.SetSessionName("default"); }), "Session name default already exists.");
  b.SetSessionName("");  // an empty name is nobody's
  // Setting a session's own name again is no duplicate: the check must leave out the session
  // itself.
  a.SetSessionName("Work");
  a.Open();
  EXPECT_EQ(DatabaseErrorText([&] { a.SetSessionName("Other"); }),
            "Cannot perform this operation on an active session.");
  EXPECT_EQ(a.SessionName(), "Work");
}

TEST_F(SessionTest, FreeingTheListFreesEverySessionAndStopsTheEngine) {
  auto owner = NewOwner("DM");
  auto* owned = new TZEFTARSession(owner.get());
  owned->SetSessionName("39461");
  owned->Open();
  EXPECT_EQ(owner->ComponentCount(), 1);
  // This deletes the session although it has an owner, so the pointer in owned is dead from here
  // on. The owner must have dropped it too, or it would delete it a second time at the end of the
  // test.
  FinalizeSessionList();
  EXPECT_FALSE(EngineInitialized());
  // The owned session left its owner as it went.
  EXPECT_EQ(owner->ComponentCount(), 0);
  // The next use starts afresh.
  EXPECT_EQ(SessionList().Count(), 1);
}

TEST_F(SessionTest, AnOwnerFreesItsSessionAndTheListForgetsIt) {
  {
    auto owner = NewOwner("DM");
    auto* owned = new TZEFTARSession(owner.get());
    owned->SetSessionName("39461");
    owned->Open();
    EXPECT_EQ(SessionList().Count(), 2);
  }
  EXPECT_EQ(SessionList().Count(), 1);
  EXPECT_EQ(SessionList().FindSession("39461"), nullptr);
}

TEST_F(SessionTest, ActiveReadFromAFormIsAppliedWhenLoaded) {
  TZEFTARSession s;
  s.BeginLoading();
  s.SetSessionName("Loaded");
  s.SetActive(true);
  // Between BeginLoading and Loaded the wish to be active is only remembered, as the properties
  // may arrive in any order and the name could still be missing.
  EXPECT_FALSE(s.Active());
  s.Loaded();
  EXPECT_TRUE(s.Active());
}

// ---- Settings ----------------------------------------------------------------

TEST_F(SessionTest, SettingsReachTheEngineSessionAtActivationAndAtOnceWhileActive) {
  TZEFTARSession s;
  s.SetSessionName("39461");
  EXPECT_EQ(s.LockRetryCount(), 15);
  EXPECT_EQ(s.LockWaitTime(), 100);
  EXPECT_EQ(s.ProgressSteps(), 20);
  EXPECT_EQ(s.LockProtocol(), lpPessimistic);
  EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s.RemotePort(), 12005);
  EXPECT_EQ(s.EngineVersion(), "3.27");
  // The setter takes a value and drops it, so a stored property can be read back in without
  // changing the version reported.
  s.SetEngineVersion("9.99");
  EXPECT_EQ(s.EngineVersion(), "3.27");

  const std::string privateDir = folder.path().string();
  s.SetForceBufferFlush(true);
  s.SetLockWaitTime(250);
  s.SetPrivateDir(privateDir);
  s.Open();
  TDataSession* engine = s.EngineSession();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->ForceBufferFlush());
  EXPECT_EQ(engine->LockWaitTime(), 250);
  // The engine session returns the directory with a closing slash, which the component was not
  // given.
  EXPECT_EQ(engine->GetPrivateDir(), privateDir + "/");
  EXPECT_EQ(engine->LockRetryCount(), 15);
  EXPECT_FALSE(engine->Remote());

  s.SetLockWaitTime(40);
  s.SetLockRetryCount(3);
  s.SetStrictChangeDetection(true);
  s.SetLockProtocol(lpOptimistic);
  s.SetProgressSteps(101);  // ignored
  EXPECT_EQ(s.ProgressSteps(), 20);
  // The top of the range is accepted: 100 gets through where 101 left the old 20 in place.
  s.SetProgressSteps(100);
  s.SetForceBufferFlush(false);
  EXPECT_EQ(engine->LockWaitTime(), 40);
  EXPECT_EQ(engine->LockRetryCount(), 3);
  EXPECT_TRUE(engine->StrictChangeDetection());
  EXPECT_EQ(engine->LockProtocol(), lpOptimistic);
  EXPECT_EQ(engine->ProgressSteps(), 100);
  EXPECT_FALSE(engine->ForceBufferFlush());
  // A setter used on an active session must not leave a lock behind, or other threads would stay
  // shut out of the engine.
  EXPECT_EQ(s.LockCount(), 0);

  // Reactivation hands the stored values to a new engine session.
  s.Close();
  s.SetLockWaitTime(75);
  s.Open();
  // The engine session is fetched anew here because the pointer taken before Close belongs to the
  // earlier activation.
  EXPECT_EQ(s.EngineSession()->LockWaitTime(), 75);
  EXPECT_EQ(s.EngineSession()->LockRetryCount(), 3);
}

TEST_F(SessionTest, ConnectionSettingsChangeOnlyWhileInactive) {
  TZEFTARSession s;
  s.SetSessionName("S");
  s.Open();
  const std::function<void()> changes[] = {
      [&] { s.SetSessionType(stRemote); },     [&] { s.SetRemoteType(rtInternet); },
      [&] { s.SetRemoteHost("server"); },      [&] { s.SetRemoteAddress("10.0.0.1"); },
      [&] { s.SetRemotePort(1); },             [&] { s.SetRemoteService("svc"); },
      [&] { s.SetRemoteUser("admin"); },       [&] { s.SetRemotePassword("pw"); },
  };
  for (const auto& change : changes)
    EXPECT_EQ(DatabaseErrorText(change), "Cannot perform this operation on an active session.");
  // The refusal has to come before the value is stored; otherwise the session would show a type or
  // host that its running engine session does not use.
  EXPECT_EQ(s.SessionType(), stLocal);
  EXPECT_EQ(s.RemoteHost(), "");
  EXPECT_EQ(s.RemotePassword(), "");
  // The trace flag is a live setting.
  s.SetRemoteTrace(true);
  EXPECT_TRUE(s.EngineSession()->RemoteTrace());
}

TEST_F(SessionTest, RemoteLoginAndTraceCallbacksAskTheEventsOrTheDialog) {
  TZEFTARSession s;
  std::string user = "u", password;
  // Without an event or a dialog the login does not go on.
  EXPECT_FALSE(s.RemoteLoginCallback(user, password));
  s.OnRemoteLogin = [](TZEFTARSession&, std::string& u, std::string& p, bool& go) {
    // The login starts with go true, unlike the password event, which starts with false. This
    // handler never touches go, and the callback still returns true.
    EXPECT_TRUE(go);
    u = "admin";
    p = std::string(300, 'p');
  };
  EXPECT_TRUE(s.RemoteLoginCallback(user, password));
  EXPECT_EQ(user, "admin");
  // The 300 characters set by the handler are cut to 255 before they reach the caller.
  EXPECT_EQ(password.size(), 255u);

  std::string traced;
  s.OnRemoteTrace = [&](TZEFTARSession&, const std::string& text) { traced = text; };
  EXPECT_TRUE(s.RemoteTraceCallback("REQUEST_LOGIN"));
  EXPECT_EQ(traced, "REQUEST_LOGIN");
  s.OnRemoteTrace = nullptr;
  EXPECT_TRUE(s.RemoteTraceCallback("x"));
}

// ---- Lock ----------------------------------------------------------------------

TEST_F(SessionTest, TheLockNestsActivatesAndKeepsOtherThreadsOut) {
  TZEFTARSession s;
  s.SetSessionName("S");
  // Locking a closed session opens it first, so a caller need not call Open before Lock.
  s.Lock();
  EXPECT_TRUE(s.Active());
  s.Lock();
  EXPECT_EQ(s.LockCount(), 2);
  auto tryFromOtherThread = [] {
    // The probe needs a real second thread. With the deferred policy the lambda would run inside
    // get() on the thread that already holds the lock. It releases at once what it gets, so
    // probing changes nothing.
    return std::async(std::launch::async, [] {
             const bool free = EngineAccessLock().try_lock();
             if (free) EngineAccessLock().unlock();
             return free;
           })
        .get();
  };
  EXPECT_FALSE(tryFromOtherThread());
  s.Unlock();
  // One of two nested locks is undone, so the count is 1 and the engine stays closed to others
  // until the last Unlock.
  EXPECT_FALSE(tryFromOtherThread());
  s.Unlock();
  EXPECT_EQ(s.LockCount(), 0);
  EXPECT_TRUE(tryFromOtherThread());
  // An unbalanced unlock is harmless.
  s.Unlock();
  EXPECT_EQ(s.LockCount(), 0);
  EXPECT_TRUE(tryFromOtherThread());
}

// ---- Passwords ---------------------------------------------------------------

TEST_F(SessionTest, TablePasswordsAreAddedOnceRemovedAndCleared) {
  TZEFTARSession s;
  s.SetSessionName("S");
  s.AddTablePassword("alpha");  // starts the session
  ASSERT_TRUE(s.Active());
  s.AddTablePassword("alpha");
  s.AddTablePassword("Beta");
  s.AddTablePassword("");
  // Four calls leave two passwords: the second "alpha" is a duplicate and the empty one is
  // ignored.
  EXPECT_EQ(s.EngineSession()->PasswordCount(), 2u);
  EXPECT_TRUE(s.HasTablePassword("alpha"));
  EXPECT_FALSE(s.HasTablePassword("beta"));  // passwords keep their case
  s.RemoveTablePassword("alpha");
  EXPECT_FALSE(s.HasTablePassword("alpha"));
  EXPECT_TRUE(s.HasTablePassword("Beta"));
  s.RemoveTablePassword("never added");
  s.ClearTablePasswords();
  EXPECT_EQ(s.EngineSession()->PasswordCount(), 0u);

  // The engine takes at most 255 characters.
  const std::string longPassword(300, 'x');
  s.AddTablePassword(longPassword);
  // The engine is asked directly with 255 characters, which shows that the stored password itself
  // was cut and not merely the text being compared.
  EXPECT_TRUE(s.EngineSession()->HasPassword(std::string(255, 'x')));
  EXPECT_EQ(s.LockCount(), 0);
}

TEST_F(SessionTest, ThePasswordCallbackAsksTheEventElseTheDialog) {
  TZEFTARSession s;
  s.SetSessionName("S");
  EXPECT_FALSE(s.PasswordCallback());  // nobody to ask

  int dialogShown = 0;
  SetPasswordDialogFunction([&](TZEFTARSession& session) {
    ++dialogShown;
    session.AddTablePassword("fromDialog");
    return true;
  });
  EXPECT_TRUE(s.PasswordCallback());
  EXPECT_EQ(dialogShown, 1);
  EXPECT_TRUE(s.HasTablePassword("fromDialog"));

  // An event takes the dialog's place; Continue starts False.
  bool startedAs = true;
  // startedAs begins true, so only a go that arrives as false can change it. As the handler leaves
  // go alone, the callback then returns false.
  s.OnPassword = [&](TZEFTARSession&, bool& go) { startedAs = go; };
  EXPECT_FALSE(s.PasswordCallback());
  EXPECT_FALSE(startedAs);
  s.OnPassword = [](TZEFTARSession&, bool& go) { go = true; };
  EXPECT_TRUE(s.PasswordCallback());
  // Still 1 from the earlier call: while an event is assigned the dialog is not shown, whichever
  // answer the event gives.
  EXPECT_EQ(dialogShown, 1);
}

// ---- Automatic names -------------------------------------------------------

TEST_F(SessionTest, AnAutomaticNameIsTheComponentNameAndTheNumberPlusOne) {
  auto owner = NewOwner("DM");
  auto* s = new TZEFTARSession(owner.get());
  s->SetName("Sess");
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->AutoSessionNumber(), 0);
  // The number counts from 0 and the name from 1, so number 0 gives "Sess" + "_" + 1.
  EXPECT_EQ(s->SessionName(), "Sess_1");
  s->SetName("Renamed");
  EXPECT_EQ(s->SessionName(), "Renamed_1");
  EXPECT_EQ(DatabaseErrorText([&] { s->SetSessionName("Mine"); }),
            "Cannot perform this operation on the active auto-session.");

  // A second owner's automatic session takes the next free number; a freed
  // number is taken again.
  auto owner2 = NewOwner("Form2");
  auto* t = new TZEFTARSession(owner2.get());
  t->SetName("Sess");
  t->SetAutoSessionName(true);
  EXPECT_EQ(t->SessionName(), "Sess_2");
  s->SetAutoSessionName(false);
  // Turning the automatic name off sets the number to -1 and frees number 0. The third session
  // below takes it and becomes X_1, while Sess_2 keeps its number.
  EXPECT_EQ(s->AutoSessionNumber(), -1);
  auto owner3 = NewOwner("Form3");
  auto* u = new TZEFTARSession(owner3.get());
  u->SetName("X");
  u->SetAutoSessionName(true);
  EXPECT_EQ(u->SessionName(), "X_1");
}

TEST_F(SessionTest, AnAutomaticSessionIsTheOnlySessionOfItsOwner) {
  auto owner = NewOwner("DM");
  auto* s = new TZEFTARSession(owner.get());
  s->SetName("Sess");
  s->SetAutoSessionName(true);
  EXPECT_EQ(DatabaseErrorText([&] { new TZEFTARSession(owner.get()); }), "This auto-session already exists.");
  // The constructor fails after the owner is known, so the rejected session must not stay in the
  // owner's list.
  EXPECT_EQ(owner->ComponentCount(), 1);

  auto owner2 = NewOwner("Form2");
  auto* a = new TZEFTARSession(owner2.get());
  new TZEFTARSession(owner2.get());
  a->SetName("A");
  // Neither session is open here; a second session in the same owner is enough for the refusal,
  // and the flag must then stay off.
  EXPECT_EQ(DatabaseErrorText([&] { a->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session.");
  EXPECT_FALSE(a->AutoSessionName());

  // The owner is released from its smart pointer, so deleting it at the end of the test is what
  // frees both it and the session.
  auto* lone = new TZEFTARSession(NewOwner("F").release());
  lone->SetSessionName("Lone");
  lone->Open();
  EXPECT_EQ(DatabaseErrorText([&] { lone->SetAutoSessionName(true); }),
            "Cannot perform this operation on an active session.");
  delete lone->Owner();
}

TEST_F(SessionTest, AnAutomaticSessionClaimsTheDatabasesOfItsOwner) {
  auto owner = NewOwner("DM");
  auto* early = new TZEFTARDatabase(owner.get());
  EXPECT_EQ(early->Session(), DefaultSession());
  auto* s = new TZEFTARSession(owner.get());
  s->SetName("Sess");
  s->SetAutoSessionName(true);
  // Already there: renamed to the new session.
  EXPECT_EQ(early->SessionName(), "Sess_1");
  EXPECT_EQ(early->Session(), s);
  // Made later in the same owner: claimed while it is being made.
  auto* late = new TZEFTARDatabase(owner.get());
  EXPECT_EQ(late->Session(), s);
  EXPECT_EQ(late->SessionName(), "Sess_1");
  // Elsewhere: the default session.
  TZEFTARDatabase elsewhere;
  EXPECT_EQ(elsewhere.Session(), DefaultSession());
}

}  // namespace
