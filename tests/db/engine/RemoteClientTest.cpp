// The remote client end to end: a session against the test database server
// over a real socket on 127.0.0.1, the server on a thread of the test (or in
// a child process ended by its id). Hooks on the server make it refuse,
// cut, damage, delay or interrupt its replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/base/EngineErrors.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "platform/Abort.h"
#include "tests/db/engine/RemoteTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

// The same two values go to the server through ServerOptions and to the session in the tests, so a
// login is accepted unless a test swaps one of them for another.
constexpr const char* kUser = "clerk";
constexpr const char* kPassword = "Tr0ub4dor&3";

// The defaults describe a server that reports version 32700 and holds one database with two
// tables. Tests on table names depend on exactly these: "Holders" and "Txns" exist in "Main",
// while "Nothing" and the database "Archive" do not.
TTestServerOptions ServerOptions(int64_t version = 32700, bool sendVersion = true) {
  TTestServerOptions o;
  o.user = kUser;
  o.password = kPassword;
  o.version = version;
  o.sendVersion = sendVersion;
  o.databases["Main"] = {"Holders", "Txns"};
  return o;
}

// Polls a condition for up to five seconds.
bool WaitFor(const std::function<bool()>& condition) {
  // 500 rounds of 10 ms make the five seconds, plus whatever the condition itself takes. The check
  // after the loop counts a condition that came true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  // The probe listens only to obtain a port number and is not started. The number is copied out
  // before the probe is destroyed at the return, and callers rely on that destruction to give the
  // port up.
  TTestDatabaseServer probe(ServerOptions());
  probe.Listen();
  return probe.Port();
}

// Gives each test its own running server and a session pointed at it but not yet connected, so a
// test can still change the port, time-out, credentials or hook before the first request. Requests
// are then checked on the server's side, through its recorded codes and blocks.
class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    session_.SetRemote(true);
    session_.SetRemoteAddress("127.0.0.1");
    session_.SetRemotePort(server_.Port());
    session_.SetRemoteTimeout(5);
    session_.SetTraceCallback([this](const std::string& line) { trace_.push_back(line); });
  }

  // The credentials have to be there by Login, not by Connect; some tests set them between the two
  // calls or let the login callback supply them.
  void ConnectAndLogIn() {
    session_.SetRemoteUser(kUser);
    session_.SetRemotePassword(kPassword);
    session_.Connect();
    session_.Login();
  }

  // Codes the server received, from the n-th request on.
  std::vector<uint16_t> CodesFrom(size_t n) const {
    // The start is clamped to the list's size, so an n beyond the last request gives an empty list
    // instead of an iterator past the end.
    std::vector<uint16_t> codes = server_.RequestCodes();
    return std::vector<uint16_t>(codes.begin() + std::min(n, codes.size()), codes.end());
  }

  // The server answers the first `times` requests with this code its own
  // way, and every other request as usual.
  void HookCode(uint16_t code, int times, std::function<void(TTestServerConnection&)> answer) {
    // The hook is copied when it is stored as a function object, so the count lives behind a
    // shared pointer and all copies use one counter. With times = 1 the first match sees 1 and
    // answers, the next sees 0 and returns false, which leaves the request to the server. Requests
    // with another code are turned away before the counter is touched.
    auto left = std::make_shared<std::atomic<int>>(times);
    server_.SetHook([=](TTestServerConnection& c, const TTestServerRequest& r) {
      if (r.code != code || left->fetch_sub(1) <= 0) return false;
      answer(c);
      return true;
    });
  }

  // Members are destroyed in reverse order, so the session is gone before the server it talks to.
  TTestDatabaseServer server_{ServerOptions()};
  TDataSession session_{false};
  std::vector<std::string> trace_;
};

}  // namespace

TEST_F(RemoteClient, ConnectLoginAndSessionParameters) {
  session_.SetRemoteTrace(true);
  session_.SetLockRetryCount(7);
  session_.SetLockProtocol(lpOptimistic);
  ConnectAndLogIn();
  EXPECT_TRUE(session_.Connected());
  EXPECT_TRUE(session_.LoggedIn());
  EXPECT_EQ(1001u, session_.RemoteSessionId());
  EXPECT_EQ(32700, session_.ServerVersion());
  session_.SendSessionParams();
  // The retry count and protocol were set before the login, yet only one parameter request
  // appears: setters send nothing until the session is logged in.
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS}), CodesFrom(0));

  const auto requests = server_.Requests();
  // The connect parameters: version 3.27, LAN, identification, thread id.
  ASSERT_EQ(4u, requests[0].blocks.size());
  EXPECT_EQ(kClientEngineVersion, TestBlockAsI64(requests[0].blocks[0]));
  EXPECT_EQ(std::string(1, '\1'), requests[0].blocks[1]);
  EXPECT_NE(std::string::npos, requests[0].blocks[2].find(std::to_string(::getpid())));
  EXPECT_EQ((std::vector<std::string>{kUser, kPassword}), requests[1].blocks);
  // Flush, strict detection, retries, wait, protocol (a 3.27 server), steps.
  EXPECT_EQ((std::vector<std::string>{TestBlockU8(0), TestBlockU8(0), TestBlockU8(7), TestBlockU16(100),
                                      TestBlockU8(lpOptimistic), TestBlockU16(20)}),
            server_.SessionParams());
  // A setter sends them again while logged in.
  session_.SetProgressSteps(4);
  // The progress steps are the last of the six blocks, hence back().
  EXPECT_EQ(TestBlockU16(4), server_.SessionParams().back());

  ASSERT_FALSE(trace_.empty());
  EXPECT_EQ(0u, trace_[0].rfind("Connection to port " + std::to_string(server_.Port()) + " at host 127.0.0.1 completed in ", 0))
      << trace_[0];
  // Two checks belong together here: no line may hold the password, and the login request must
  // have been traced, so the first check cannot pass merely because the login left no line.
  bool sawLogin = false;
  for (const std::string& line : trace_) {
    EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
    sawLogin |= line.rfind("Send request - Code: REQUEST_LOGIN Size: ", 0) == 0;
  }
  EXPECT_TRUE(sawLogin);
  // A size of 10 is a reply with no payload: 4 bytes of total size, 2 of code and 4 of payload
  // size.
  EXPECT_EQ(0u, trace_.back().rfind("Receive reply - Code: ZEFTAR_NONE Size: 10 Total Time: ", 0)) << trace_.back();
}

TEST_F(RemoteClient, LoginBufferDoesNotKeepThePassword) {
  ConnectAndLogIn();
  const TRemoteMessage& request = session_.GetRequestBuffer();
  // The search covers the buffer's whole capacity, not just the current message, so leftovers
  // behind the message's end count too. Building the string with a length keeps zero bytes from
  // ending it early.
  const std::string bytes(reinterpret_cast<const char*>(request.Data()), request.Capacity());
  EXPECT_EQ(std::string::npos, bytes.find(kPassword));
}

TEST(RemoteClientVersions, OldServersGetTheOldParameterLayout) {
  struct TCase {
    int64_t version;
    bool sendVersion;
    int64_t seen;
    size_t paramBlocks;
  };
  // A server that reports no version is taken for 30300. Versions up to that get five parameter
  // blocks; 30400 gets a sixth, the lock protocol.
  const TCase cases[] = {{0, false, 30300, 5}, {30300, true, 30300, 5}, {30400, true, 30400, 6}};
  for (const TCase& c : cases) {
    TTestDatabaseServer server(ServerOptions(c.version, c.sendVersion));
    server.Start();
    TDataSession session(false);
    session.SetRemote(true);
    session.SetRemotePort(server.Port());
    session.SetRemoteUser(kUser);
    session.SetRemotePassword(kPassword);
    session.Connect();
    session.Login();
    session.SendSessionParams();
    EXPECT_EQ(c.seen, session.ServerVersion());
    EXPECT_EQ(c.paramBlocks, server.SessionParams().size());
    // Only a server that takes the protocol hears of a change of it.
    const size_t before = server.Requests().size();
    session.SetLockProtocol(lpOptimistic);
    // With six blocks the changed protocol causes one more request; with five the setter must stay
    // silent, so the count is unchanged.
    EXPECT_EQ(before + (c.paramBlocks == 6 ? 1 : 0), server.Requests().size());
  }
}

// Both passes use the same session, and the Logout at the end of the first lets the second connect
// afresh. Requests pile up in one list on the server, so each pass looks only at those from its
// own start index on.
TEST_F(RemoteClient, DirectoriesPasswordsAndTransactionsOnTheLANAndTheInternet) {
  for (bool lan : {true, false}) {
    SCOPED_TRACE(lan ? "LAN" : "Internet");
    session_.SetRemoteLAN(lan);
    ConnectAndLogIn();
    const size_t first = server_.Requests().size();

    TDataDirectory* main = session_.OpenDataDir("Main", "", false);
    const uint32_t handle = main->RemoteHandle();
    EXPECT_NE(0u, handle);
    EXPECT_EQ("Main", main->GetDatabaseName());
    // Shared by name, without a request.
    EXPECT_EQ(main, session_.OpenDataDir(" main ", "", false));
    EXPECT_TRUE(main->TableExists("holders", false));
    EXPECT_FALSE(main->TableExists("Nothing", false));
    main->StartTxn(false);
    main->CommitTxn(false, true, false);
    // The commit was sent with Final = 0, so the transaction stays open after it and the rollback
    // is what ends it.
    EXPECT_TRUE(main->InTransaction());
    main->RollbackTxn(false);
    EXPECT_FALSE(main->InTransaction());
    session_.AddPassword("table-pw");
    EXPECT_EQ(std::set<std::string>{"table-pw"}, server_.Passwords());
    // In a remote session the password is kept by the server, and the session's own list does not
    // learn of it.
    EXPECT_FALSE(session_.HasPassword("table-pw"));
    session_.DelAllPasswords();
    EXPECT_TRUE(server_.Passwords().empty());
    // The directory was opened twice under one object, so it takes two closes. The code list below
    // shows that just one open and one close reached the server.
    session_.CloseDataDir(main, false);
    session_.CloseDataDir(main, false);
    EXPECT_TRUE(session_.DataDirectories().empty());

    const auto requests = server_.Requests();
    std::vector<uint16_t> codes;
    for (size_t i = first; i < requests.size(); ++i) {
      codes.push_back(requests[i].code);
      // Requests are compressed on the Internet setting and sent plain on the LAN setting.
      EXPECT_EQ(!lan, requests[i].compressed) << requests[i].code;
    }
    EXPECT_EQ((std::vector<uint16_t>{REQUEST_OPENDATADIR, REQUEST_TABLEEXISTS, REQUEST_TABLEEXISTS,
                                     REQUEST_STARTTXN, REQUEST_COMMITTXN, REQUEST_ROLLBACKTXN,
                                     REQUEST_ADDPASSWORD, REQUEST_DELALLPASSWORDS, REQUEST_CLOSEDATADIR}),
              codes);
    // The commit: handle, Final, ForceFlush.
    EXPECT_EQ((std::vector<std::string>{TestBlockU32(handle), TestBlockU8(0), TestBlockU8(1)}),
              requests[first + 4].blocks);
    session_.Logout();
    EXPECT_FALSE(session_.Connected());
    EXPECT_FALSE(session_.LoggedIn());
    // No reply is awaited: the server may take a moment to see it.
    EXPECT_TRUE(WaitFor([&] { return server_.RequestCodes().back() == REQUEST_LOGOUT; }));
  }
}

TEST_F(RemoteClient, AnErrorReplyBecomesTheEngineErrorWithItsTexts) {
  ConnectAndLogIn();
  // The server's own refusal, for a database it does not have.
  EZEFTAREngineError missing = ErrorOf([&] { session_.OpenDataDir("Archive", "", false); });
  EXPECT_EQ(ZEFTAR_REMOTENODB, missing.ErrorCode());
  EXPECT_EQ("Archive", missing.ErrorDatabase());
  EXPECT_EQ("127.0.0.1", missing.ErrorServer());
  EXPECT_NE(std::string::npos, std::string(missing.what()).find("The database 'Archive' does not exist"));
  EXPECT_TRUE(session_.Connected());
  EXPECT_TRUE(session_.DataDirectories().empty());

  // Every one of the six texts lands in its item; an over-long one is cut.
  const std::string longText(300, 'm');
  // The hook answers once, with the six texts in the order user, database, table, field, index,
  // argument. It uses longText by reference, which is why that string is declared in the test's
  // own scope.
  HookCode(REQUEST_TABLEEXISTS, 1, [&](TTestServerConnection& c) {
    c.Reply(ZEFTAR_KEYVIOL, {"someone", "Main", "Holders", "Id", "ByName", longText});
  });
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  EZEFTAREngineError e = ErrorOf([&] { main->TableExists("Holders", false); });
  EXPECT_EQ(ZEFTAR_KEYVIOL, e.ErrorCode());
  EXPECT_EQ("someone", e.ErrorUser());
  EXPECT_EQ("Main", e.ErrorDatabase());
  EXPECT_EQ("Holders", e.ErrorTable());
  EXPECT_EQ("Id", e.ErrorField());
  EXPECT_EQ("ByName", e.ErrorIndex());
  EXPECT_EQ(longText.substr(0, 255), e.ErrorArgument());
  // The connection carries on.
  EXPECT_TRUE(main->TableExists("Holders", false));
  session_.CloseDataDir(main, false);
}

TEST_F(RemoteClient, AnErrorReplyWithoutItsTextsIsADamagedReply) {
  ConnectAndLogIn();
  HookCode(REQUEST_OPENDATADIR, 1, [](TTestServerConnection& c) { c.Reply(ZEFTAR_REMOTENODB, {"user", "Main"}); });
  // An error code followed by two texts instead of six must not surface as that error; the reply
  // itself is reported as damaged.
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { session_.OpenDataDir("Main", "", false); }).ErrorCode());
  // A success reply without the handle it owes is damaged too.
  HookCode(REQUEST_OPENDATADIR, 1, [](TTestServerConnection& c) { c.Reply(0, {TestBlockU16(5)}); });
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { session_.OpenDataDir("Main", "", false); }).ErrorCode());
  // Neither failed open may leave a directory registered in the session.
  EXPECT_TRUE(session_.DataDirectories().empty());
}

// The first attempt uses the password set here, and the callback is asked before the second and
// the third. That makes two questions for three login requests, after which the session gives up
// and disconnects.
TEST_F(RemoteClient, ThreeWrongLoginsAskTheCallbackInBetween) {
  session_.Connect();
  session_.SetRemoteUser(kUser);
  session_.SetRemotePassword("wrong");
  int asked = 0;
  session_.SetLoginCallback([&](std::string& user, std::string& password) {
    ++asked;
    EXPECT_EQ("", password);  // a refused password is forgotten
    user = kUser;
    password = "still wrong";
    return true;
  });
  EZEFTAREngineError e = ErrorOf([&] { session_.Login(); });
  EXPECT_EQ(ZEFTAR_REMOTEINVLOGIN, e.ErrorCode());
  EXPECT_EQ("127.0.0.1", e.ErrorServer());
  // Searching for "wrong" covers both refused passwords, since "still wrong" contains it.
  EXPECT_EQ(std::string::npos, std::string(e.what()).find("wrong"));
  EXPECT_EQ(2, asked);
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_LOGIN, REQUEST_LOGIN}),
            server_.RequestCodes());
  EXPECT_FALSE(session_.Connected());
  EXPECT_FALSE(session_.LoggedIn());
}

TEST_F(RemoteClient, TheCallbackCanSupplyTheLoginOrCancelIt) {
  session_.Connect();
  session_.SetLoginCallback([](std::string& user, std::string& password) {
    user = kUser;
    password = kPassword;
    return true;
  });
  session_.Login();
  EXPECT_TRUE(session_.LoggedIn());
  session_.Logout();

  // The password from the first login is cleared, because a session that already has its
  // credentials would have no reason to ask the callback.
  session_.SetRemotePassword("");
  session_.Connect();
  session_.SetLoginCallback([](std::string&, std::string&) { return false; });
  const size_t before = server_.Requests().size();
  EXPECT_THROW(session_.Login(), EAbort);
  EXPECT_FALSE(session_.Connected());
  // Cancelling raises EAbort rather than an engine error, and no login request goes out.
  EXPECT_EQ(before, server_.Requests().size());
}

// Only a refusal for wrong credentials is worth another try. The hook refuses just once, so a
// session that tried again would get in and the last check would fail.
TEST_F(RemoteClient, AnotherLoginRefusalEndsAtOnceWithTheUser) {
  session_.Connect();
  HookCode(REQUEST_LOGIN, 1, [](TTestServerConnection& c) { c.ReplyError(ZEFTAR_REMOTENOLOGIN, "closed"); });
  session_.SetRemoteUser(kUser);
  session_.SetRemotePassword(kPassword);
  EZEFTAREngineError e = ErrorOf([&] { session_.Login(); });
  EXPECT_EQ(ZEFTAR_REMOTENOLOGIN, e.ErrorCode());
  EXPECT_EQ(kUser, e.ErrorUser());
  EXPECT_FALSE(session_.Connected());
}

TEST_F(RemoteClient, ConnectionRefusedAndRefusedByTheServer) {
  session_.SetRemotePort(ClosedPort());
  EZEFTAREngineError refused = ErrorOf([&] { session_.Connect(); });
  EXPECT_EQ(ZEFTAR_REMOTECONNECT, refused.ErrorCode());
  EXPECT_EQ("127.0.0.1", refused.ErrorServer());
  EXPECT_NE(0, refused.SocketErrorCode());
  EXPECT_FALSE(session_.Connected());
  // A host name that is given wins over the address, in the messages too.
  session_.SetRemoteHost("localhost");
  EXPECT_EQ("localhost", ErrorOf([&] { session_.Connect(); }).ErrorServer());
  // The host name is cleared so that the address takes effect again for the rest of the test.
  session_.SetRemoteHost("");

  session_.SetRemotePort(server_.Port());
  HookCode(REQUEST_CONNECTPARAMS, 1, [](TTestServerConnection& c) { c.Reply(ZEFTAR_REMOTEMAXCONNECT); });
  EXPECT_EQ(ZEFTAR_REMOTEMAXCONNECT, ErrorOf([&] { session_.Connect(); }).ErrorCode());
  EXPECT_FALSE(session_.Connected());
  session_.Connect();
  EXPECT_TRUE(session_.Connected());
}

// A dropped connection is handled inside the request: the session reconnects under its old id and
// sends the same request again. With one drop the caller notices nothing; with two in a row the
// resend fails as well and the error reaches the caller.
TEST_F(RemoteClient, ALostConnectionIsResumedAndTheRequestSentOnce) {
  ConnectAndLogIn();
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  const uint32_t id = session_.RemoteSessionId();
  // The server drops the connection instead of answering, once.
  HookCode(REQUEST_TABLEEXISTS, 1, [](TTestServerConnection& c) { c.Close(); });
  const size_t before = server_.Requests().size();
  EXPECT_TRUE(main->TableExists("Txns", false));
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_TABLEEXISTS, REQUEST_RECONNECT, REQUEST_TABLEEXISTS}), CodesFrom(before));
  const auto requests = server_.Requests();
  EXPECT_EQ(id, TestBlockAsU32(requests[before + 1].blocks[1]));
  EXPECT_EQ(requests[before].blocks, requests[before + 2].blocks);
  EXPECT_EQ(id, session_.RemoteSessionId());

  // Twice in a row: the second failure is the caller's.
  HookCode(REQUEST_TABLEEXISTS, 2, [](TTestServerConnection& c) { c.Close(); });
  EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf([&] { main->TableExists("Txns", false); }).ErrorCode());
  EXPECT_FALSE(session_.Connected());
  // The next request reconnects first.
  EXPECT_TRUE(main->TableExists("Txns", false));
  session_.CloseDataDir(main, false);
}

// A complete reply starts with 10 bytes: 4 of total size, 2 of code, 4 of payload size. So a cut
// at 2 falls in the size, at 7 in the header and at 14 in the payload. In the mismatch case a
// total of 15 leaves 5 payload bytes while the header says 1. In the last case 0xFFFFFFF0 less 10
// is 0xFFFFFFE6, so the two sizes agree and only their magnitude is wrong.
TEST_F(RemoteClient, RepliesCutShortOrDamagedLoseTheConnection) {
  ConnectAndLogIn();
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  const auto good = [](TTestServerConnection& c) { return c.Message(0, {TestBlockU8(1)}); };
  struct TCase {
    const char* what;
    std::function<std::string(TTestServerConnection&)> reply;
  };
  const TCase cases[] = {
      {"cut in the size", [&](TTestServerConnection& c) { return good(c).substr(0, 2); }},
      {"cut in the header", [&](TTestServerConnection& c) { return good(c).substr(0, 7); }},
      {"cut in the payload", [&](TTestServerConnection& c) { return good(c).substr(0, 14); }},
      {"size below a header", [](TTestServerConnection&) { return TestBlockU32(6) + "\0\0"; }},
      {"payload size disagrees",
       [](TTestServerConnection&) { return TestBlockU32(15) + TestBlockU16(0) + TestBlockU32(1) + "12345"; }},
      {"a size of 4 GiB",
       [](TTestServerConnection&) { return TestBlockU32(0xFFFFFFF0) + TestBlockU16(0) + TestBlockU32(0xFFFFFFE6); }},
  };
  for (const TCase& c : cases) {
    // The bad reply is given twice because the first loss is repaired by reconnecting and
    // resending; only the second one reaches the caller.
    HookCode(REQUEST_TABLEEXISTS, 2, [&](TTestServerConnection& connection) {
      connection.SendRaw(c.reply(connection));
      connection.Close();
    });
    EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf([&] { main->TableExists("Txns", false); }).ErrorCode()) << c.what;
    EXPECT_FALSE(session_.Connected()) << c.what;
    // Nothing of a size the server only claimed was set aside.
    EXPECT_LE(session_.GetReplyBuffer().Capacity(), 4 * kMessageBufferStep) << c.what;
    // After the failure no part of the broken reply may be readable as a value.
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { session_.ReadReplyU8(); }).ErrorCode()) << c.what;
  }
  server_.SetHook({});
  EXPECT_TRUE(main->TableExists("Txns", false));
  session_.CloseDataDir(main, false);
}

TEST_F(RemoteClient, TimeOutsEndAStalledReplyButNotASlowServer) {
  session_.SetRemoteTimeout(1);
  ConnectAndLogIn();
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  // Slower than the time-out before it answers: the client waits again.
  HookCode(REQUEST_TABLEEXISTS, 1, [](TTestServerConnection& c) {
    // 1300 ms exceeds the one-second time-out, but no byte of the reply has arrived yet, so the
    // client goes on waiting rather than resending.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.Reply(0, {TestBlockU8(1)});
  });
  EXPECT_TRUE(main->TableExists("Txns", false));
  // Half a message, then nothing for longer than the time-out, twice.
  HookCode(REQUEST_TABLEEXISTS, 2, [](TTestServerConnection& c) {
    // Twelve bytes are the whole header and two bytes of payload. The server then holds the
    // connection open, so it is the client's time-out that has to end the wait.
    c.SendRaw(c.Message(0, {TestBlockU8(1)}).substr(0, 12));
    c.WaitUntilClosed();
  });
  const auto start = std::chrono::steady_clock::now();
  EZEFTAREngineError e = ErrorOf([&] { main->TableExists("Txns", false); });
  EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, e.ErrorCode());
  EXPECT_EQ("127.0.0.1", e.ErrorServer());
  // Two stalls of about a second each, the first try and the resend, should add up to some 2000
  // ms; the limit of 1900 leaves room for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  server_.SetHook({});
  session_.CloseDataDir(main, false);
}

TEST_F(RemoteClient, CallbacksBeforeTheFinalReply) {
  ConnectAndLogIn();
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  // A progress report (no answer), a password question (answered), then the
  // final reply.
  std::atomic<bool> answered{false};
  HookCode(REQUEST_TABLEEXISTS, 1, [&](TTestServerConnection& c) {
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcSteppedProgress), "Step one", TestBlockU16(40)});
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(99)});  // unknown kind: ignored
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcPassword)});
    TTestServerRequest answer;
    // The request is read first; its code and blocks are compared only if that succeeded. The flag
    // is set before the final reply goes out, so the test can check it once SendReceive has
    // returned.
    answered = c.ReadRequest(answer) && answer.code == REQUEST_CALLBACKRESPONSE &&
               answer.blocks == std::vector<std::string>{TestBlockU8(1)};
    c.Reply(0, {TestBlockU8(1)});
  });
  std::vector<std::string> seen;
  // The request is built by hand because TableExists offers no way to pass a handler. The order
  // matters: code, begin, then the values handle, name and flag, then finish.
  session_.SetRequestCode(REQUEST_TABLEEXISTS);
  session_.BeginRequest();
  session_.WriteRequestU32(main->RemoteHandle());
  session_.WriteRequestString("Txns");
  session_.WriteRequestBool(false);
  session_.FinishRequest();
  session_.SendReceive([&](uint16_t kind) {
    // The handler is called for each callback, the unknown kind 99 included, and the list records
    // both the kinds and the order in which they came.
    seen.push_back(std::to_string(kind));
    if (kind == rcSteppedProgress) {
      seen.push_back(session_.ReadReplyString());
      seen.push_back(std::to_string(session_.ReadReplyU16()));
    }
    if (kind == rcPassword) session_.SendCallbackResponse({1});
  });
  session_.CheckReplyError();
  EXPECT_TRUE(session_.ReadReplyBool());
  EXPECT_TRUE(answered);
  EXPECT_EQ((std::vector<std::string>{"2", "Step one", "40", "99", "0"}), seen);
  // The answer was built apart: the request is still the one that was sent.
  EXPECT_EQ(REQUEST_TABLEEXISTS, session_.GetRequestCode());

  // Without a handler, a question is answered with False so the server goes on.
  HookCode(REQUEST_TABLEEXISTS, 1, [&](TTestServerConnection& c) {
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcPassword)});
    TTestServerRequest answer;
    answered = c.ReadRequest(answer) && answer.blocks == std::vector<std::string>{TestBlockU8(0)};
    c.Reply(0, {TestBlockU8(0)});
  });
  EXPECT_FALSE(main->TableExists("Txns", false));
  EXPECT_TRUE(answered);
  session_.CloseDataDir(main, false);
}

// The client has answered a question when the connection breaks, so the last thing it sent is the
// answer. What it must repeat after reconnecting is the original request, block for block.
TEST_F(RemoteClient, AConnectionLostAfterACallbackResendsTheRequestNotTheAnswer) {
  ConnectAndLogIn();
  TDataDirectory* main = session_.OpenDataDir("Main", "", false);
  std::atomic<bool> answered{false};
  HookCode(REQUEST_TABLEEXISTS, 1, [&](TTestServerConnection& c) {
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcPassword)});
    TTestServerRequest answer;
    answered = c.ReadRequest(answer) && answer.code == REQUEST_CALLBACKRESPONSE;
    c.Close();
  });
  const size_t before = server_.Requests().size();
  EXPECT_TRUE(main->TableExists("Txns", false));
  EXPECT_TRUE(answered);
  // (The hook read the answer itself, so the server's list lacks it.)
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_TABLEEXISTS, REQUEST_RECONNECT, REQUEST_TABLEEXISTS}), CodesFrom(before));
  const auto requests = server_.Requests();
  EXPECT_EQ(requests[before].blocks, requests[before + 2].blocks);
  session_.CloseDataDir(main, false);
}

TEST_F(RemoteClient, AFailingCallbackHandlerLeavesNoHalfAnsweredConnection) {
  ConnectAndLogIn();
  HookCode(REQUEST_SESSIONPARAMS, 1, [](TTestServerConnection& c) {
    c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcLog)});  // the text is missing
    c.WaitUntilClosed();
  });
  session_.SetRequestCode(REQUEST_SESSIONPARAMS);
  session_.BeginRequest();
  session_.FinishRequest();
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] {
              // The handler reads a text the callback does not carry, so the error is raised
              // inside SendReceive while the server still has no final reply sent. The session
              // must drop the connection, since a later request could not be matched to its reply;
              // this also releases the server from its wait.
              session_.SendReceive([&](uint16_t) { session_.ReadReplyString(); });
            }).ErrorCode());
  EXPECT_FALSE(session_.Connected());
  // The next request resumes the session on a new connection.
  session_.SendSessionParams();
  EXPECT_TRUE(session_.Connected());
}

// The inner scope ends the session while it is logged in. The fixture's own session does not
// connect here, so the server's list holds only what this one sent, and no logout is among it.
TEST_F(RemoteClient, DestroyingASessionDisconnectsWithoutLoggingOut) {
  {
    TDataSession other(false);
    other.SetRemote(true);
    other.SetRemotePort(server_.Port());
    other.SetRemoteUser(kUser);
    other.SetRemotePassword(kPassword);
    other.Connect();
    other.Login();
    other.SetRemote(false);  // ignored while connected
    EXPECT_TRUE(other.Remote());
  }
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN}), server_.RequestCodes());
}

// The server as a process of its own, ended by its id.
TEST(RemoteClientProcess, RoundTripWithAServerInAChildProcess) {
  TTestDatabaseServer server(ServerOptions());
  // The socket listens before the fork, so the parent knows the port and a connection attempt can
  // queue until the child starts serving.
  server.Listen();
  // The child serves on the socket the parent opened; it is killed by its
  // id when the test ends.
  TForkedChild child([&](TForkedChild&) {
    server.Run();
    return 0;
  });
  TDataSession session(false);
  session.SetRemote(true);
  session.SetRemoteLAN(false);
  session.SetRemotePort(server.Port());
  session.SetRemoteUser(kUser);
  session.SetRemotePassword(kPassword);
  session.Connect();
  session.Login();
  TDataDirectory* main = session.OpenDataDir("Main", "", false);
  EXPECT_TRUE(main->TableExists("Holders", false));
  EXPECT_FALSE(main->TableExists("Nothing", false));
  session.CloseDataDir(main, false);
  session.Logout();
  // Nothing of this went through the parent's copy of the server.
  EXPECT_TRUE(server.Requests().empty());
}

// The executable: options on the command line, the password from the
// environment, serving until its standard input closes.
TEST(RemoteClientProcess, TheServerProgramAnswersOnTheGivenPort) {
  const uint16_t port = ClosedPort();
  int input[2];
  // The pipe becomes the program's standard input and the parent keeps the write end. The child
  // closes its copy of that end, as an open one would keep the end of input from arriving when the
  // parent closes its own.
  ASSERT_EQ(0, ::pipe(input));
  ::setenv("QV_TEST_SERVER_PASSWORD", kPassword, 1);
  TForkedChild child([&](TForkedChild&) {
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    // The text needs a named variable, because the pointer passed to execl must stay valid until
    // the program is replaced.
    const std::string portText = std::to_string(port);
    ::execl(QV_TEST_SERVER_PATH, QV_TEST_SERVER_PATH, "--port", portText.c_str(), "--user", kUser, "--database",
            "Main:Holders,Txns", static_cast<char*>(nullptr));
    // Reached only if the program could not be started; 127 is the exit code shells use for a
    // command not found.
    return 127;
  });
  ::unsetenv("QV_TEST_SERVER_PASSWORD");
  ::close(input[0]);
  TDataSession session(false);
  session.SetRemote(true);
  session.SetRemotePort(port);
  session.SetRemoteUser(kUser);
  session.SetRemotePassword(kPassword);
  // It takes a moment to start listening.
  EXPECT_TRUE(WaitFor([&] {
    // A refused connection is expected until the program listens, so the error is swallowed and
    // WaitFor tries again.
    try {
      session.Connect();
    } catch (const EZEFTAREngineError&) {
    }
    return session.Connected();
  }));
  // If the program did not come up, the expectation above has already failed; skipping the rest
  // avoids further errors and still reaches the close of the pipe.
  if (session.Connected()) {
    session.Login();
    // Names are matched without regard to case, here "main" for "Main" and "TXNS" for "Txns", but
    // as a whole: "Holders.bak" is not taken for "Holders".
    TDataDirectory* main = session.OpenDataDir("main", "", false);
    EXPECT_TRUE(main->TableExists("TXNS", false));
    EXPECT_FALSE(main->TableExists("Holders.bak", false));
    session.CloseDataDir(main, false);
    session.Logout();
  }
  ::close(input[1]);
}
