// Remote sessions against the test database server on 127.0.0.1: the
// connection and login at activation, the login asked of the event, table
// passwords and databases on the server, and the logout at deactivation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "platform/Abort.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

// The one login pair the tests count on as accepted; any test that should be refused changes only
// the password.
constexpr const char* kUser = "clerk";
constexpr const char* kPassword = "Tr0ub4dor&3";

// One account and one database, Main, with the single table Holders. A test that needs a missing
// database simply names another one.
TTestServerOptions ServerOptions() {
  TTestServerOptions o;
  o.user = kUser;
  o.password = kPassword;
  o.databases["Main"] = {"Holders"};
  return o;
}

// A port on 127.0.0.1 where nothing listens any more.
uint16_t ClosedPort() {
  // The probe listens only to be given a port. The return value is read while it still exists; its
  // destruction at the end of the function then frees the port.
  TTestDatabaseServer probe(ServerOptions());
  probe.Listen();
  return probe.Port();
}

// Polls up to 500 times with 10 ms between tries, so it gives up after about five seconds. A
// condition that already holds costs no sleep. It is evaluated once more for the result, so it
// must be repeatable.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

class RemoteSessionTest : public TComponentFixture {
 protected:
  void SetUp() override {
    // The server starts before its port is read for the session below.
    server.Start();
    session = new TZEFTARSession;
    session->SetSessionName("Remote");
    session->SetSessionType(stRemote);
    session->SetRemotePort(server.Port());
  }
  void TearDown() override {
    // The base teardown runs while the server is still up, so whatever it closes can still reach
    // it.
    TComponentFixture::TearDown();
    server.Stop();
  }

  TTestDatabaseServer server{ServerOptions()};
  TZEFTARSession* session = nullptr;
};

TEST_F(RemoteSessionTest, ActivationConnectsLogsInAndSendsTheSettings) {
  session->SetRemoteUser(kUser);
  session->SetRemotePassword(kPassword);
  session->SetRemoteType(rtInternet);
  session->SetLockRetryCount(7);
  std::vector<std::string> trace;
  session->OnRemoteTrace = [&](TZEFTARSession&, const std::string& line) { trace.push_back(line); };
  session->SetRemoteTrace(true);
  session->Open();
  ASSERT_TRUE(session->Active());
  // The login callback is in place only while the session opens; AMissingLoginIsAskedOfTheEvent
  // sees it set from inside the event.
  EXPECT_FALSE(session->LoginCallbackSet());
  TDataSession* engine = session->EngineSession();
  EXPECT_TRUE(engine->Remote());
  EXPECT_FALSE(engine->RemoteLAN());
  EXPECT_TRUE(engine->LoggedIn());
  // The order matters: the login follows the connection parameters, and the settings go out only
  // once logged in.
  EXPECT_EQ(server.RequestCodes(),
            (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS}));
  // The lock retry count set before Open arrives third among the session parameters, as the single
  // byte 7.
  EXPECT_EQ(server.SessionParams().at(2), TestBlockU8(7));
  // Without this check an empty trace would let the password search below pass without looking at
  // anything.
  ASSERT_FALSE(trace.empty());
  for (const std::string& line : trace) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;

  // A live setting goes to the server at once.
  session->SetProgressSteps(4);
  // The new value is appended to those sent at activation, here as two bytes.
  EXPECT_EQ(server.SessionParams().back(), TestBlockU16(4));

  session->AddTablePassword("table-pw");
  EXPECT_EQ(server.Passwords(), std::set<std::string>{"table-pw"});
  session->ClearTablePasswords();
  EXPECT_TRUE(server.Passwords().empty());

  session->Close();
  EXPECT_FALSE(session->Active());
  // The logout may be recorded only after Close has returned, so it is waited for.
  EXPECT_TRUE(WaitFor([&] { return server.RequestCodes().back() == REQUEST_LOGOUT; }));
}

TEST_F(RemoteSessionTest, AMissingLoginIsAskedOfTheEvent) {
  int asked = 0;
  // No user or password was set on the session, which is what makes Open turn to this event.
  session->OnRemoteLogin = [&](TZEFTARSession& s, std::string& user, std::string& password, bool& go) {
    ++asked;
    EXPECT_TRUE(s.LoginCallbackSet());
    user = kUser;
    password = kPassword;
    go = true;
  };
  session->Open();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(session->LoginCallbackSet());
}

TEST_F(RemoteSessionTest, ARefusedOrCancelledLoginLeavesTheSessionInactive) {
  int asked = 0;
  // The last argument is left as it arrives, and the login is still attempted.
  session->OnRemoteLogin = [&](TZEFTARSession&, std::string& user, std::string& password, bool&) {
    ++asked;
    user = kUser;
    password = "wrong";
  };
  EZEFTAREngineError refused = EngineErrorOf([&] { session->Open(); });
  EXPECT_EQ(refused.ErrorCode(), ZEFTAR_REMOTEINVLOGIN);
  EXPECT_EQ(std::string(refused.what()).find("wrong"), std::string::npos);
  // The event is asked again after each refusal; the third refused login ends Open with the engine
  // error.
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(session->LoginCallbackSet());

  // No event and no dialog: the login is cancelled, silently.
  session->OnRemoteLogin = nullptr;
  EXPECT_THROW(session->Open(), EAbort);
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(session->LoginCallbackSet());
}

TEST_F(RemoteSessionTest, AServerThatIsNotThereIsAnEngineError) {
  // Replaces the port from SetUp. The login is complete, so the failure can only come from the
  // connection.
  session->SetRemotePort(ClosedPort());
  session->SetRemoteUser(kUser);
  session->SetRemotePassword(kPassword);
  EZEFTAREngineError e = EngineErrorOf([&] { session->Open(); });
  EXPECT_EQ(e.ErrorCode(), ZEFTAR_REMOTECONNECT);
  EXPECT_EQ(e.ErrorServer(), "127.0.0.1");
  EXPECT_STREQ(e.what(),
               "ZEFTAR Engine Error # 11280 A connection to the database server at '127.0.0.1' cannot be "
               "established");
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(session->LoginCallbackSet());
  // The default session was started first, and stays.
  EXPECT_TRUE(DefaultSession()->Active());
  // The lock tries to start the session, and fails the same way without
  // keeping the lock.
  EXPECT_EQ(EngineErrorOf([&] { session->Lock(); }).ErrorCode(), ZEFTAR_REMOTECONNECT);
  EXPECT_EQ(session->LockCount(), 0);
}

TEST_F(RemoteSessionTest, ADatabaseOpensItsRemoteDatabaseAndRunsTransactionsThere) {
  session->SetRemoteUser(kUser);
  session->SetRemotePassword(kPassword);
  TZEFTARDatabase database;
  database.SetSessionName("Remote");
  database.SetDatabaseName("Site");
  // The backslashes around the name do not matter: the server still finds Main.
  database.SetRemoteDatabase("\\Main\\");
  database.Open();
  ASSERT_TRUE(database.Connected());
  EXPECT_NE(database.Handle()->RemoteHandle(), 0u);
  EXPECT_TRUE(database.Handle()->TableExists("Holders", false));
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  database.Commit();
  database.StartTransaction();
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
  database.Close();
  const std::vector<uint16_t> codes = server.RequestCodes();
  // The first three codes belong to the session's activation (connection parameters, login,
  // settings), so the comparison starts at index 3 with the opening of the database. InTransaction
  // adds no request of its own.
  EXPECT_EQ(std::vector<uint16_t>(codes.begin() + 3, codes.end()),
            (std::vector<uint16_t>{REQUEST_OPENDATADIR, REQUEST_TABLEEXISTS, REQUEST_STARTTXN, REQUEST_COMMITTXN,
                                   REQUEST_STARTTXN, REQUEST_ROLLBACKTXN, REQUEST_CLOSEDATADIR}));

  // A database the server does not have.
  database.SetRemoteDatabase("Elsewhere");
  EZEFTAREngineError e = EngineErrorOf([&] { database.Open(); });
  EXPECT_EQ(e.ErrorCode(), ZEFTAR_REMOTENODB);
  EXPECT_FALSE(database.Connected());
}

}  // namespace
