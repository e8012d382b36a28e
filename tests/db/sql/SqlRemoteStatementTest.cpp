// Statements of a remote session against the test database server over a
// real socket; the server runs them in a local session of this engine on
// the fixture's folder, so what a statement did is read back from the files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>

#include "db/engine/RemoteRequests.h"
#include "db/expr/ExpressionTree.h"
#include "tests/db/sql/SqlChangeSupport.h"
#include "tests/support/ForkedChild.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

constexpr const char* kUser = "clerk";
constexpr const char* kPassword = "s3cret-login";

class SqlRemoteStatement : public TSqlChangeFixture {
 protected:
  void SetUp() override {
    TSqlChangeFixture::SetUp();
    StartServer(32700);
  }
  void TearDown() override {
    remoteStatement.reset();
    remote.reset();
    server.reset();
    TSqlChangeFixture::TearDown();
  }
  void StartServer(int64_t version) {
    remoteStatement.reset();
    remote.reset();
    server.reset();
    TTestServerOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.version = version;
    o.databases["Main"] = {};
    o.folders["Main"] = folder.path().string();
    server = std::make_unique<TTestDatabaseServer>(o);
    server->Start();
    remote = std::make_unique<TDataSession>(false);
    remote->SetRemote(true);
    remote->SetRemotePort(server->Port());
    remote->SetRemoteTimeout(5);
    remote->SetRemoteUser(kUser);
    remote->SetRemotePassword(kPassword);
    remote->Connect();
    remote->Login();
    main = remote->OpenDataDir("Main", "", false);
  }
  // Runs text on the server; the rows affected.
  int32_t RunRemote(const std::string& text, bool progress = false) {
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->Prepare(text);
    TDataCursor* result = nullptr;
    remoteStatement->Execute(result, 0, progress ? 1 : 0, nullptr, nullptr);
    EXPECT_EQ(result, nullptr);
    return remoteStatement->RowsAffected;
  }
  std::string RemoteError(const std::string& text) {
    try {
      RunRemote(text);
    } catch (const EZEFTAREngineError& e) {
      return std::to_string(e.ErrorCode()) + ": " + e.ErrorArgument();
    }
    return "(no error)";
  }
  size_t Count(uint16_t code) const {
    auto codes = server->RequestCodes();
    return size_t(std::count(codes.begin(), codes.end(), code));
  }

  std::unique_ptr<TTestDatabaseServer> server;
  std::unique_ptr<TDataSession> remote;
  TDataDirectory* main = nullptr;
  std::unique_ptr<TQueryStatement> remoteStatement;
};

TEST_F(SqlRemoteStatement, StatementsRunOnTheServerWithTheirRowCounts) {
  EXPECT_EQ(RunRemote("CREATE TABLE r (a INTEGER, b CHAR(8), PRIMARY KEY (a))"), 0);
  EXPECT_EQ(RunRemote("INSERT INTO r VALUES (1, 'one'); INSERT INTO r VALUES (2, 'two'); INSERT INTO r VALUES (3, 'x')"), 3);
  EXPECT_EQ(RunRemote("UPDATE r SET b = 'big' WHERE a >= 2"), 2);
  EXPECT_EQ(RunRemote("DELETE FROM r WHERE a = 1"), 1);
  remoteStatement.reset();
  EXPECT_EQ(Rows("r"), (std::vector<std::string>{"2|big", "3|big"}));
  // One statement on the server per statement here, freed with it.
  EXPECT_EQ(Count(REQUEST_CREATESTMT), 4u);
  EXPECT_EQ(Count(REQUEST_FREESTMT), 4u);
  EXPECT_EQ(Count(REQUEST_SETSTMTPARAMS), 0u);  // 3.27 sends them with EXECUTESTMT
}

TEST_F(SqlRemoteStatement, TheServersErrorsArriveWithTheirExactText) {
  RunRemote("CREATE TABLE r (a INTEGER)");
  EXPECT_EQ(RemoteError("ALTER TABLE r DROP x"), std::to_string(ZEFTAR_SQLPARSE) + ": Column x not found");
  EXPECT_EQ(RemoteError("SELEKT 1"), std::to_string(ZEFTAR_SQLPARSE) + ": " +
                                         [this] {
                                           try {
                                             Run("SELEKT 1");
                                           } catch (const EZEFTAREngineError& e) {
                                             return e.ErrorArgument();
                                           }
                                           return std::string();
                                         }());
  // A SELECT that fails on the server fails here with the server's error.
  const std::string local = [this] {
    try {
      Run("SELECT * FROM nothere");
    } catch (const EZEFTAREngineError& e) {
      return std::to_string(e.ErrorCode()) + ": " + e.ErrorArgument();
    }
    return std::string("(no error)");
  }();
  EXPECT_NE(local, "(no error)");
  EXPECT_EQ(RemoteError("SELECT * FROM nothere"), local);
  // The connection is still good for the next statement.
  EXPECT_EQ(RunRemote("INSERT INTO r VALUES (5)"), 1);
}

TEST_F(SqlRemoteStatement, ParametersTravelWithTheExecuteOrBeforeItOnOlderServers) {
  for (int64_t version : {32700, 30800}) {
    SCOPED_TRACE(version);
    StartServer(version);
    Run("DROP TABLE IF EXISTS p");
    Run("CREATE TABLE p (a INTEGER, n MEMO)");
    TFieldDescriptor d[2];
    std::vector<uint8_t> record(64, 0);
    d[0].SetDataType(DataType::Integer);
    d[0].SetPhysicalSize(4);
    d[0].SetRecordOffset(0);
    const int32_t a = 42;
    record[0] = 1;
    std::memcpy(&record[1], &a, 4);
    d[1].SetDataType(DataType::Blob);
    d[1].SetSubType(SubType::Memo);
    d[1].SetPhysicalSize(4 + sizeof(void*));
    d[1].SetRecordOffset(10);
    const std::string memo = "a memo sent along";
    const uint32_t length = uint32_t(memo.size());
    const char* bytes = memo.data();
    record[10] = 1;
    std::memcpy(&record[11], &length, 4);
    std::memcpy(&record[15], &bytes, sizeof bytes);
    const TFieldDescriptor* pointers[2] = {&d[0], &d[1]};
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->Prepare("INSERT INTO p VALUES (?, ?)");
    TDataCursor* result = nullptr;
    remoteStatement->Execute(result, 2, 0, record.data(), pointers);
    EXPECT_EQ(remoteStatement->RowsAffected, 1);
    EXPECT_EQ(Count(REQUEST_SETSTMTPARAMS), version < 30900 ? 1u : 0u);
    remoteStatement.reset();
    EXPECT_EQ(Rows("p"), (std::vector<std::string>{"42|a memo sent along"}));
  }
}

TEST_F(SqlRemoteStatement, ProgressReachesTheCallerWhoCanStopTheStatement) {
  Run("CREATE TABLE g (a INTEGER, PRIMARY KEY (a))");
  std::string values;
  for (int i = 1; i <= 40; ++i) Run("INSERT INTO g VALUES (" + std::to_string(i) + ")");
  statement.reset();
  std::vector<uint16_t> seen;
  remoteStatement = std::make_unique<TQueryStatement>(main);
  remoteStatement->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t& abort) {
    seen.push_back(percent);
    if (percent >= 50) abort = 1;
  });
  remoteStatement->Prepare("DELETE FROM g");
  TDataCursor* result = nullptr;
  remoteStatement->Execute(result, 0, 1, nullptr, nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.back(), 50);
  // Stopped half way: what was deleted is committed, the rest stays.
  const int32_t deleted = remoteStatement->RowsAffected;
  EXPECT_GT(deleted, 0);
  EXPECT_LT(deleted, 40);
  remoteStatement.reset();
  EXPECT_EQ(Rows("g").size(), size_t(40 - deleted));
  EXPECT_GE(Count(REQUEST_CALLBACKRESPONSE), seen.size());
}

TEST_F(SqlRemoteStatement, TransactionStatementsKeepTheLocalStateInStep) {
  Run("CREATE TABLE t (a INTEGER)");
  RunRemote("START TRANSACTION");
  EXPECT_TRUE(main->InTransaction());
  RunRemote("INSERT INTO t VALUES (1)");
  RunRemote("ROLLBACK");
  EXPECT_FALSE(main->InTransaction());
  EXPECT_TRUE(Rows("t").empty());
  RunRemote("START TRANSACTION");
  RunRemote("INSERT INTO t VALUES (2)");
  RunRemote("COMMIT");
  EXPECT_FALSE(main->InTransaction());
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"2"}));
  // A script that opens the transaction and goes on.
  RunRemote("START TRANSACTION; INSERT INTO t VALUES (3)");
  EXPECT_TRUE(main->InTransaction());
  RunRemote("INSERT INTO t VALUES (4); ROLLBACK");
  EXPECT_FALSE(main->InTransaction());
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"2"}));
}

TEST_F(SqlRemoteStatement, NotificationsAndStatementInformationArriveWhileARequestRuns) {
  Run("CREATE TABLE t (a INTEGER)");
  server->SetHook([](TTestServerConnection& c, const TTestServerRequest& r) {
    if (r.code == REQUEST_EXECUTESTMT) c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcStatementNotify), TestBlockU16(77)});
    return false;  // then the standard answer
  });
  std::vector<uint16_t> notes;
  std::vector<uint8_t> kinds;
  remoteStatement = std::make_unique<TQueryStatement>(main);
  remoteStatement->SetNotifyCallback([&](TQueryStatement&, uint16_t value) { notes.push_back(value); });
  remoteStatement->SetStatementInfoCallback(
      [&](TQueryStatement&, uint8_t kind, uint8_t, uint8_t, uint8_t) { kinds.push_back(kind); });
  remoteStatement->Prepare("INSERT INTO t VALUES (1); DELETE FROM t");
  TDataCursor* result = nullptr;
  remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(notes, (std::vector<uint16_t>{77}));
  // The script's later statement is described by the server as it starts.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{StatementKind::Delete}));
  EXPECT_EQ(remoteStatement->StatementKind, StatementKind::Delete);
  EXPECT_EQ(remoteStatement->RowsAffected, 2);
}

// A table the server's session has no password for: the server asks the
// client's statement, whose answer (after adding the password to the
// session, a request of its own while the question waits) lets the
// statement go on; a refusal or no one to ask ends it with the server's
// error and nothing written.
TEST_F(SqlRemoteStatement, APasswordTheServerLacksIsAskedOfTheStatement) {
  dir->DataSession()->AddPassword("sesame");
  Run("CREATE TABLE s (a INTEGER, PRIMARY KEY (a) ENCRYPTED WITH 'sesame')");
  statement.reset();
  const struct {
    const char* name;
    bool callback;
    bool addPassword;
    bool answer;
    int32_t rows;  // -1: the statement fails
  } cases[] = {
      {"the password added and tried again", true, true, true, 1},
      {"tried again without the password", true, false, true, -1},
      {"refused", true, false, false, -1},
      {"no one to ask", false, false, false, -1},
  };
  int32_t inserted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(32700);
    int asked = 0;
    remoteStatement = std::make_unique<TQueryStatement>(main);
    if (c.callback)
      remoteStatement->SetPasswordCallback([&](TQueryStatement&) {
        // The server keeps asking while the answer is "try again" and the
        // password is still missing: the second time is refused.
        if (++asked > 1) return false;
        if (c.addPassword) remote->AddPassword("sesame");
        return c.answer;
      });
    // Preparing opens the table on the server: the question comes there.
    const auto run = [&] {
      remoteStatement->Prepare("INSERT INTO s VALUES (" + std::to_string(10 + inserted) + ")");
      TDataCursor* result = nullptr;
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    };
    if (c.rows < 0) {
      try {
        run();
        ADD_FAILURE() << "the statement ran without the password";
      } catch (const EZEFTAREngineError& e) {
        EXPECT_EQ(e.ErrorCode(), ZEFTAR_NOTSUFFTABLERIGHTS);
      }
    } else {
      run();
      EXPECT_EQ(remoteStatement->RowsAffected, c.rows);
      inserted += c.rows;
    }
    EXPECT_EQ(asked > 0, c.callback);
    // Every question is answered, "no" when no one is there to ask.
    EXPECT_EQ(Count(REQUEST_CALLBACKRESPONSE), size_t(c.callback ? asked : 1));
    remoteStatement.reset();
    EXPECT_EQ(Rows("s").size(), size_t(inserted));
  }
}

// A reply lost after the request went out: the server may have run the
// statement, so it is never sent a second time.
TEST_F(SqlRemoteStatement, AnExecuteWhoseReplyIsLostIsNotSentAgain) {
  Run("CREATE TABLE t (a INTEGER)");
  std::atomic<bool> drop{true};
  server->SetHook([&](TTestServerConnection& c, const TTestServerRequest& r) {
    if (r.code != REQUEST_EXECUTESTMT || !drop.exchange(false)) return false;
    c.Close();
    return true;
  });
  remoteStatement = std::make_unique<TQueryStatement>(main);
  remoteStatement->Prepare("INSERT INTO t VALUES (1)");
  TDataCursor* result = nullptr;
  try {
    remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    ADD_FAILURE() << "the lost reply went unnoticed";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_REMOTECOMMLOST);
  }
  EXPECT_EQ(Count(REQUEST_EXECUTESTMT), 1u);
  // The session reconnects for the next request.
  remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
  EXPECT_EQ(Count(REQUEST_EXECUTESTMT), 2u);
  remoteStatement.reset();
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1"}));
}

// The rows of a SELECT read through the cursor the server made for it: the
// application's transactions query with two time stamps gives remotely what
// it gives locally, live and as a result table, run twice with other bounds.
TEST_F(SqlRemoteStatement, ASelectsRowsAreReadThroughTheServersResultCursor) {
  constexpr double kDayMs = 86400000.0;
  Run("CREATE TABLE \"TXNS\" (\"TxnId\" INTEGER, \"Datestamp\" TIMESTAMP, \"Door\" CHAR(20), PRIMARY KEY (\"TxnId\"))");
  Run("CREATE INDEX \"ByStamp\" ON \"TXNS\" (\"Datestamp\")");
  const auto run = [&](TQueryStatement& st, std::vector<double> stamps) {
    TFieldDescriptor d[2];
    std::vector<uint8_t> record(18, 0);
    const TFieldDescriptor* pointers[2] = {&d[0], &d[1]};
    for (size_t i = 0; i < stamps.size() && i < 2; ++i) {
      d[i].SetDataType(DataType::TimeStamp);
      d[i].SetPhysicalSize(8);
      d[i].SetRecordOffset(uint16_t(9 * i));
      record[9 * i] = 1;
      std::memcpy(&record[9 * i + 1], &stamps[i], 8);
    }
    TDataCursor* result = nullptr;
    st.Execute(result, uint16_t(stamps.size()), 0, record.data(), pointers);
    if (!result) return std::vector<std::string>{"(no result)"};
    return CursorRows(*result);
  };
  // Days 10 to 14 of the engine's calendar at noon, entered out of order.
  const int days[] = {12, 10, 14, 11, 13};
  for (int i = 0; i < 5; ++i) {
    Run("INSERT INTO \"TXNS\" (\"TxnId\", \"Door\") VALUES (" + std::to_string(i + 1) + ", 'Door " +
        char('A' + i) + "')");
    TQueryStatement stamp(dir);
    stamp.Prepare("UPDATE \"TXNS\" SET \"Datestamp\" = ? WHERE \"TxnId\" = " + std::to_string(i + 1));
    run(stamp, {(738000 + days[i] + 0.5) * kDayMs});
    ASSERT_EQ(stamp.RowsAffected, 1);
  }
  statement.reset();
  const std::string text =
      "SELECT * FROM \"TXNS\" T WHERE T.\"Datestamp\" >= ? AND T.\"Datestamp\" <= ? ORDER BY T.\"DATESTAMP\"";
  const auto at = [&](int d) { return (738000 + d) * kDayMs; };
  for (int64_t version : {32700, 30900, 30800, 30600, 30500}) {
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (live ? " live" : " table"));
      StartServer(version);
      TQueryStatement local(dir);
      local.RequestLive = live;
      local.Prepare(text);
      remoteStatement = std::make_unique<TQueryStatement>(main);
      remoteStatement->RequestLive = live;
      remoteStatement->Prepare(text);
      EXPECT_EQ(remoteStatement->StatementKind, StatementKind::Select);
      // From 3.09 the prepare's reply opens the result; the executes only
      // bring its state.
      EXPECT_EQ(remoteStatement->RemoteResultCursor != nullptr, version >= 30900);
      EXPECT_EQ(local.LiveResult, live ? 1 : 0);
      EXPECT_EQ(remoteStatement->LiveResult, local.LiveResult);
      const auto expected = run(local, {at(11), at(14)});
      ASSERT_EQ(expected.size(), 3u);
      EXPECT_EQ(run(*remoteStatement, {at(11), at(14)}), expected);
      EXPECT_EQ(remoteStatement->RowsAffected, 3);
      // Again with other bounds: the new result replaces the old one.
      const auto second = run(local, {0.0, at(11)});
      ASSERT_EQ(second.size(), 1u);
      EXPECT_EQ(run(*remoteStatement, {0.0, at(11)}), second);
      // An empty range gives an empty result, not an error.
      EXPECT_TRUE(run(*remoteStatement, {1.0, 2.0}).empty());
      remoteStatement.reset();
      // The server let go of the statement and its result.
      EXPECT_EQ(Count(REQUEST_FREESTMT), 1u);
    }
  }
}

// A live result of chosen columns carries its fields: the client shows the
// same columns as a local run, on servers that name the result and older ones.
TEST_F(SqlRemoteStatement, ALiveResultOfSomeColumnsShowsThoseColumns) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10); INSERT INTO t VALUES (2, 'two', 20)");
  statement.reset();
  for (int64_t version : {32700, 30800, 30500}) {
    SCOPED_TRACE(version);
    StartServer(version);
    TQueryStatement local(dir);
    local.RequestLive = 1;
    local.Prepare("SELECT c, b FROM t");
    TDataCursor* localResult = nullptr;
    local.Execute(localResult, 0, 0, nullptr, nullptr);
    ASSERT_NE(localResult, nullptr);
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->RequestLive = 1;
    remoteStatement->Prepare("SELECT c, b FROM t");
    EXPECT_EQ(local.LiveResult, 1);
    EXPECT_EQ(remoteStatement->SelectStar, 0);
    EXPECT_EQ(remoteStatement->LiveResult, local.LiveResult);
    TDataCursor* result = nullptr;
    remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->FieldCount(), localResult->FieldCount());
    for (uint16_t n = 1; n <= result->FieldCount(); ++n) EXPECT_EQ(result->Field(n).Name(), localResult->Field(n).Name());
    EXPECT_EQ(CursorRows(*result), CursorRows(*localResult));
    remoteStatement.reset();
  }
}

// A server whose reply is cut short after the row count: the client reports
// a damaged reply and keeps no half-opened result.
TEST_F(SqlRemoteStatement, AResultCutShortIsRefused) {
  StartServer(30800);
  Run("CREATE TABLE t (a INTEGER)");
  Run("INSERT INTO t VALUES (1)");
  server->SetHook([](TTestServerConnection& c, const TTestServerRequest& r) {
    if (r.code != REQUEST_EXECUTESTMT) return false;
    c.Reply(0, {TestBlockI64(0), TestBlockU32(1), TestBlockU32(9999)});
    return true;
  });
  remoteStatement = std::make_unique<TQueryStatement>(main);
  remoteStatement->Prepare("SELECT a FROM t");
  TDataCursor* result = nullptr;
  EXPECT_THROW(remoteStatement->Execute(result, 0, 0, nullptr, nullptr), EZEFTAREngineError);
  EXPECT_EQ(remoteStatement->RemoteResultCursor, nullptr);
  EXPECT_EQ(remoteStatement->RemoteResultDirectory, nullptr);
}

// From 3.09 the result comes with the prepare's reply and each execute's
// reply brings its state. A reply cut short anywhere there raises the
// damaged reply error, leaves no result and no directory of one open, runs
// nothing more on the server, and the statement prepared again reads its rows.
TEST_F(SqlRemoteStatement, ACutShortResultOfALaterServerLeavesNothingHalfOpen) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10); INSERT INTO t VALUES (2, 'two', 20)");
  statement.reset();
  using TCut = std::function<void(std::vector<std::string>&)>;
  const struct {
    const char* name;
    bool live;
    uint16_t request;  // whose reply is cut
    TCut cut;
  } cases[] = {
      {"prepare, in the cursor's settings", false, REQUEST_PREPARESTMT, [](auto& b) { b.resize(7); }},
      {"prepare, in the table headers", false, REQUEST_PREPARESTMT, [](auto& b) { b.resize(13); }},
      {"prepare, a field descriptor of a live result", true, REQUEST_PREPARESTMT,
       [](auto& b) { b.back().resize(b.back().size() / 2); }},
      {"prepare, the field count of a live result", true, REQUEST_PREPARESTMT,
       [](auto& b) { b.resize(b.size() - 3); }},
      {"execute, in the cursor state", false, REQUEST_EXECUTESTMT, [](auto& b) { b.resize(5); }},
      {"execute, without the cursor state", true, REQUEST_EXECUTESTMT, [](auto& b) { b.resize(2); }},
  };
  const std::string text = "SELECT c, b FROM t";
  TQueryStatement local(dir);
  local.Prepare(text);
  TDataCursor* localResult = nullptr;
  local.Execute(localResult, 0, 0, nullptr, nullptr);
  ASSERT_NE(localResult, nullptr);
  const auto expected = CursorRows(*localResult);
  ASSERT_EQ(expected.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(32700);
    const size_t directories = remote->DataDirectories().size();
    server->SetReplyFilter([&](uint16_t request, uint16_t& code, std::vector<std::string>& blocks) {
      if (request == c.request && code == 0) c.cut(blocks);
    });
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->RequestLive = c.live;
    TDataCursor* result = nullptr;
    try {
      remoteStatement->Prepare(text);
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
      ADD_FAILURE() << "the cut reply went unnoticed";
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_UNCOMPRESS);
    }
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(remoteStatement->RemoteResultCursor, nullptr);
    EXPECT_EQ(remoteStatement->RemoteResultDirectory, nullptr);
    EXPECT_EQ(remote->DataDirectories().size(), directories);
    server->SetReplyFilter({});
    // Without its result the statement is not run again for nothing.
    const size_t executes = Count(REQUEST_EXECUTESTMT);
    EXPECT_THROW(remoteStatement->Execute(result, 0, 0, nullptr, nullptr), EZEFTAREngineError);
    EXPECT_EQ(Count(REQUEST_EXECUTESTMT), executes);
    // Prepared again, it reads its rows.
    remoteStatement->Prepare(text);
    remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(CursorRows(*result), expected);
    remoteStatement.reset();
    EXPECT_EQ(remote->DataDirectories().size(), directories);
  }
}

// A script's later SELECT brings its result while the execute's reply is
// still being read: the result before it is let go only after that reply,
// and the rows read are the later SELECT's, on servers before and after 3.09.
TEST_F(SqlRemoteStatement, AScriptsLaterSelectReplacesTheResultWhileTheReplyIsRead) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), PRIMARY KEY (a))");
  Run("CREATE TABLE u (x INTEGER, y CHAR(8), PRIMARY KEY (x))");
  Run("INSERT INTO t VALUES (1, 'one'); INSERT INTO t VALUES (2, 'two')");
  Run("INSERT INTO u VALUES (1, 'ein'); INSERT INTO u VALUES (2, 'zwei'); INSERT INTO u VALUES (3, 'drei')");
  statement.reset();
  const std::string later = "SELECT y FROM u WHERE x > 1";
  for (int64_t version : {32700, 30900, 30800}) {
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (live ? " live" : " table"));
      StartServer(version);
      TQueryStatement local(dir);
      local.RequestLive = live;
      local.Prepare(later);
      TDataCursor* localResult = nullptr;
      local.Execute(localResult, 0, 0, nullptr, nullptr);
      ASSERT_NE(localResult, nullptr);
      const size_t directories = remote->DataDirectories().size();
      remoteStatement = std::make_unique<TQueryStatement>(main);
      remoteStatement->RequestLive = live;
      // The first result passed off as a cursor of the server's own, not a
      // query table, which the client must close and free on the server.
      if (version >= 30900 && !live)
        server->SetReplyFilter([](uint16_t request, uint16_t& code, std::vector<std::string>& blocks) {
          constexpr size_t kQueryTableBlock = 9;  // kind, live, source, star, handle, table, 3 flags
          if (request == REQUEST_PREPARESTMT && code == 0 && blocks.size() > kQueryTableBlock)
            blocks[kQueryTableBlock] = TestBlockU8(0);
        });
      SCOPED_TRACE("prepare");
      remoteStatement->Prepare("SELECT * FROM t; " + later);
      server->SetReplyFilter({});
      SCOPED_TRACE("execute");
      const TDataCursor* first = remoteStatement->RemoteResultCursor.get();
      EXPECT_EQ(first != nullptr, version >= 30900);
      // The server's cursor of the first result is let go after the reply
      // (a query table of the server's goes with its statement).
      const uint32_t firstHandle = first && !first->QueryTable() ? first->RemoteHandle() : 0;
      EXPECT_EQ(firstHandle != 0, version >= 30900 && !live);
      const size_t before = server->Requests().size();
      TDataCursor* result = nullptr;
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
      if (firstHandle) {
        const auto requests = server->Requests();
        std::vector<uint16_t> after;
        for (size_t i = before; i < requests.size(); ++i)
          if (!requests[i].blocks.empty() && requests[i].blocks[0] == TestBlockU32(firstHandle))
            after.push_back(requests[i].code);
        EXPECT_EQ(after, (std::vector<uint16_t>{REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}));
      }
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result, remoteStatement->RemoteResultCursor.get());
      EXPECT_TRUE(remoteStatement->RetiredResults.empty());
      EXPECT_EQ(CursorRows(*result), CursorRows(*localResult));
      EXPECT_EQ(CursorRows(*result), (std::vector<std::string>{"zwei", "drei"}));
      // A script ending in another statement: no result, and the server
      // has let go of the SELECT's.
      remoteStatement = std::make_unique<TQueryStatement>(main);
      remoteStatement->Prepare("SELECT * FROM t; UPDATE u SET y = 'drei' WHERE x = 3");
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(remoteStatement->StatementKind, StatementKind::Update);
      remoteStatement.reset();
      EXPECT_EQ(remote->DataDirectories().size(), directories);
    }
  }
}

// The later SELECT's result cut short in the statement information, while
// the execute still waits for its final reply: the damaged reply error, the
// result before it and the half-read one both let go, nothing sent in the
// middle of the exchange; the session goes on over a new connection.
TEST_F(SqlRemoteStatement, ALaterResultCutShortWhileTheReplyIsReadLeavesNothingOpen) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one'); INSERT INTO t VALUES (2, 'two')");
  statement.reset();
  StartServer(32700);
  const size_t directories = remote->DataDirectories().size();
  server->SetReplyFilter([](uint16_t request, uint16_t& code, std::vector<std::string>& blocks) {
    if (request == REQUEST_EXECUTESTMT && code == ZEFTAR_REMOTECALLBACK && !blocks.empty() &&
        blocks[0] == TestBlockU16(rcStatementInfo))
      blocks.resize(8);  // callback kind, four flags, the result's handle, table name, one setting
  });
  remoteStatement = std::make_unique<TQueryStatement>(main);
  remoteStatement->Prepare("SELECT * FROM t; SELECT b FROM t WHERE a = 2");
  ASSERT_NE(remoteStatement->RemoteResultCursor, nullptr);
  TDataCursor* result = nullptr;
  try {
    remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    ADD_FAILURE() << "the cut result went unnoticed";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_UNCOMPRESS);
  }
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(remoteStatement->RemoteResultCursor, nullptr);
  EXPECT_TRUE(remoteStatement->RetiredResults.empty());
  EXPECT_EQ(remote->DataDirectories().size(), directories);
  server->SetReplyFilter({});
  remoteStatement->Prepare("SELECT b FROM t WHERE a = 2");
  remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(CursorRows(*result), (std::vector<std::string>{"two"}));
}

// A live result's calculated column is computed here from the cursor's own
// fields once the server sends its expression (3.08 on): a value put into a
// record recomputes it without a request. An older server's values are
// taken as they come. Both read the same rows as a local run.
TEST_F(SqlRemoteStatement, ACalculatedColumnOfALiveResultIsComputedHere) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10); INSERT INTO t VALUES (2, 'two', 20); INSERT INTO t VALUES (3, NULL, NULL)");
  statement.reset();
  const std::string text = "SELECT a, c, c * 2 + a AS calc, UPPER(b) AS shout FROM t";
  TQueryStatement local(dir);
  local.RequestLive = 1;
  local.Prepare(text);
  TDataCursor* localResult = nullptr;
  local.Execute(localResult, 0, 0, nullptr, nullptr);
  ASSERT_NE(localResult, nullptr);
  ASSERT_EQ(local.LiveResult, 1);
  const auto expected = CursorRows(*localResult);
  // The hidden field last: c * 2 + a and UPPER(b) read b, which the list
  // does not show.
  ASSERT_EQ(expected, (std::vector<std::string>{"1|10|21|ONE|one", "2|20|42|TWO|two", "3|-|-|-|-"}));
  for (int64_t version : {32700, 30900, 30800, 30700, 30600}) {
    SCOPED_TRACE(version);
    StartServer(version);
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->RequestLive = 1;
    remoteStatement->Prepare(text);
    TDataCursor* result = nullptr;
    remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    ASSERT_GE(result->FieldCount(), 4);
    EXPECT_TRUE(result->Field(3).Calculated());
    EXPECT_EQ(result->GetCalculatedExpression(3) != nullptr, version >= 30800);
    EXPECT_EQ(CursorRows(*result), expected);
    // c := 7 in the first row's record.
    std::vector<uint8_t> record(result->RecordBufferSize(), 0);
    result->SetToBegin();
    ASSERT_EQ(result->GetNextRecord(record.data()), 0);
    const size_t requests = server->Requests().size();
    const int32_t seven = 7;
    result->PutField(2, record.data(), &seven);
    EXPECT_EQ(server->Requests().size(), requests);
    EXPECT_EQ(ValueText(*result, 3, record), version >= 30800 ? "15" : "21");
    EXPECT_EQ(ValueText(*result, 4, record), "ONE");
    if (version == 32700) {
      // Posted through the live result: the table has the value, and the
      // server's column agrees with the one computed here.
      result->SetToBegin();
      ASSERT_EQ(result->GetNextRecord(record.data()), 0);
      ASSERT_EQ(result->GetCurRecord(record.data(), false), 0);
      result->PutField(2, record.data(), &seven);
      result->ModifyRecord(record.data());
      EXPECT_EQ(CursorRows(*result).front(), "1|7|15|ONE|one");
      EXPECT_EQ(Rows("t").front(), "1|one|7");
      // Back as it was for the next server.
      const int32_t ten = 10;
      result->SetToBegin();
      ASSERT_EQ(result->GetNextRecord(record.data()), 0);
      ASSERT_EQ(result->GetCurRecord(record.data(), false), 0);
      result->PutField(2, record.data(), &ten);
      result->ModifyRecord(record.data());
    }
    remoteStatement.reset();
  }
}

// Random damage to the expression's bytes: refused with an engine error, or
// taken and then evaluated here without harm (the sanitizers watch), never
// anything else. The same connection serves every round.
TEST_F(SqlRemoteStatement, RandomlyDamagedExpressionsAreRefusedOrEvaluatedSafely) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10)");
  statement.reset();
  std::mt19937 random(1809);
  server->SetReplyFilter([&](uint16_t request, uint16_t& code, std::vector<std::string>& blocks) {
    if (request != REQUEST_PREPARESTMT || code != 0 || blocks.size() < 2 || blocks.back().empty()) return;
    std::string& tree = blocks.back();
    const int flips = 1 + int(random() % 3);
    for (int i = 0; i < flips; ++i) tree[random() % tree.size()] = char(random() % 256);
  });
  int taken = 0, refused = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->RequestLive = 1;
    try {
      remoteStatement->Prepare("SELECT a, c, UPPER(b) || 'x' AS calc, c * 2 + a AS sum FROM t");
      TDataCursor* result = nullptr;
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
      ASSERT_NE(result, nullptr);
      std::vector<uint8_t> record(result->RecordBufferSize(), 0);
      result->SetToBegin();
      ASSERT_EQ(result->GetNextRecord(record.data()), 0);
      const int32_t seven = 7;
      result->PutField(2, record.data(), &seven);
      ++taken;
    } catch (const EZEFTAREngineError&) {
      ++refused;
      EXPECT_EQ(remoteStatement->RemoteResultCursor, nullptr);
    }
    remoteStatement.reset();
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0) << refused;
  EXPECT_EQ(taken + refused, 150);
}

// A clone of a remote result (the grids read rows through one) has the
// result's fields, not its table's: the same columns and rows, and a
// calculated column still computed here.
TEST_F(SqlRemoteStatement, ACloneOfAResultHasTheResultsFields) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10); INSERT INTO t VALUES (2, 'two', 20)");
  statement.reset();
  for (int64_t version : {32700, 30800, 30700}) {
    for (bool live : {true, false}) {
      SCOPED_TRACE(std::to_string(version) + (live ? " live" : " table"));
      StartServer(version);
      remoteStatement = std::make_unique<TQueryStatement>(main);
      remoteStatement->RequestLive = live;
      remoteStatement->Prepare("SELECT a, c, c * 2 + a AS calc, UPPER(b) AS shout FROM t");
      TDataCursor* result = nullptr;
      remoteStatement->Execute(result, 0, 0, nullptr, nullptr);
      ASSERT_NE(result, nullptr);
      const auto rows = CursorRows(*result);
      EXPECT_EQ(rows.size(), 2u);
      std::unique_ptr<TDataCursor> clone = result->CloneCursor();
      ASSERT_EQ(clone->FieldCount(), result->FieldCount());
      EXPECT_EQ(clone->RecordBufferSize(), result->RecordBufferSize());
      for (uint16_t n = 1; n <= clone->FieldCount(); ++n) EXPECT_EQ(clone->Field(n).Name(), result->Field(n).Name());
      EXPECT_EQ(CursorRows(*clone), rows);
      EXPECT_EQ(remoteStatement->LiveResult, live ? 1 : 0);
      EXPECT_EQ(result->GetCalculatedExpression(3) != nullptr, live && version >= 30800);
      EXPECT_EQ(clone->GetCalculatedExpression(3) != nullptr, live && version >= 30800);
      clone.reset();
      remoteStatement.reset();
    }
  }
}

// An expression the client cannot evaluate over its own fields is a damaged
// result: refused whole, with nothing left open.
TEST_F(SqlRemoteStatement, ADamagedExpressionOfACalculatedColumnIsRefused) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), c INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one', 10)");
  statement.reset();
  const auto column = [](uint16_t field, uint8_t type) {
    TExpressionTreePtr node(NewExpToken());
    node->Kind = ExpKind::Column;
    node->ColumnName = "c";
    node->FieldNumber = field;
    node->DataType = type;
    std::vector<uint8_t> bytes;
    WriteExpressionTree(node.get(), bytes);
    return std::string(bytes.begin(), bytes.end());
  };
  const struct {
    const char* name;
    std::function<void(std::string& length, std::string& tree)> damage;
    uint16_t error;
  } cases[] = {
      {"a length that is not the tree's", [](auto& length, auto&) { length = TestBlockU32(TestBlockAsU32(length) + 1); },
       ZEFTAR_UNCOMPRESS},
      {"a tree cut in half", [](auto& length, auto& tree) {
         tree.resize(tree.size() / 2);
         length = TestBlockU32(uint32_t(tree.size()));
       }, ZEFTAR_REMOTEUNKNOWN},
      {"a column beyond the fields", [&](auto& length, auto& tree) {
         tree = column(9, DataType::Integer);
         length = TestBlockU32(uint32_t(tree.size()));
       }, ZEFTAR_UNCOMPRESS},
      {"a column of another type than its field", [&](auto& length, auto& tree) {
         tree = column(2, DataType::String);
         length = TestBlockU32(uint32_t(tree.size()));
       }, ZEFTAR_UNCOMPRESS},
      {"a column numbered 0", [&](auto& length, auto& tree) {
         tree = column(0, DataType::Integer);
         length = TestBlockU32(uint32_t(tree.size()));
       }, ZEFTAR_UNCOMPRESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(32700);
    const size_t directories = remote->DataDirectories().size();
    // The calculated column is the last: its expression's length and bytes
    // end the prepare's reply.
    server->SetReplyFilter([&](uint16_t request, uint16_t& code, std::vector<std::string>& blocks) {
      if (request == REQUEST_PREPARESTMT && code == 0 && blocks.size() > 2)
        c.damage(blocks[blocks.size() - 2], blocks.back());
    });
    remoteStatement = std::make_unique<TQueryStatement>(main);
    remoteStatement->RequestLive = 1;
    try {
      remoteStatement->Prepare("SELECT a, c, c * 2 AS calc FROM t");
      ADD_FAILURE() << "the damaged expression was taken";
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), c.error);
    }
    EXPECT_EQ(remoteStatement->RemoteResultCursor, nullptr);
    EXPECT_EQ(remote->DataDirectories().size(), directories);
    remoteStatement.reset();
  }
}

// The server as a program: --server-version decides where it hands a
// SELECT's result over, and the client reads the same rows either way. The
// program prints its port, and ends when its standard input closes.
TEST_F(SqlRemoteStatement, TheServerProgramServesASelectAsAnOlderOrALaterServer) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(8), PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 'one'); INSERT INTO t VALUES (2, 'two')");
  statement.reset();
  remoteStatement.reset();
  remote.reset();
  server.reset();
  for (const char* version : {"30800", "30900", "32700"}) {
    SCOPED_TRACE(version);
    int input[2], output[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(0, ::pipe(output));
    ::setenv("QV_TEST_SERVER_PASSWORD", kPassword, 1);
    const std::string folderOption = "Main=" + folder.path().string();
    TForkedChild child([&](TForkedChild&) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::close(input[1]);
      ::close(output[0]);
      ::execl(QV_TEST_SERVER_PATH, QV_TEST_SERVER_PATH, "--port", "0", "--user", kUser, "--database", "Main",
              "--folder", folderOption.c_str(), "--server-version", version, static_cast<char*>(nullptr));
      return 127;
    });
    ::unsetenv("QV_TEST_SERVER_PASSWORD");
    ::close(input[0]);
    ::close(output[1]);
    // "port N" once it listens.
    std::string line;
    for (char ch = 0; line.find('\n') == std::string::npos;) {
      pollfd p{output[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1 || ::read(output[0], &ch, 1) != 1) break;
      line += ch;
    }
    ::close(output[0]);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    const int port = std::stoi(line.substr(5));
    {
      TDataSession session(false);
      session.SetRemote(true);
      session.SetRemotePort(uint16_t(port));
      session.SetRemoteTimeout(5);
      session.SetRemoteUser(kUser);
      session.SetRemotePassword(kPassword);
      session.Connect();
      session.Login();
      TDataDirectory* on = session.OpenDataDir("Main", "", false);
      for (bool live : {false, true}) {
        TQueryStatement st(on);
        st.RequestLive = live;
        st.Prepare("SELECT b, a FROM t WHERE a >= 1");
        TDataCursor* result = nullptr;
        st.Execute(result, 0, 0, nullptr, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(CursorRows(*result), (std::vector<std::string>{"one|1", "two|2"}));
      }
      session.CloseDataDir(on, false);
      session.Logout();
    }
    ::close(input[1]);
    EXPECT_EQ(child.Join(), 0);
  }
}

// A version the program cannot take is refused before it listens.
TEST(SqlRemoteServerProgram, RefusesAVersionThatIsNotANumber) {
  for (const char* version : {"3.09", "", "30900x", "-1", "0"}) {
    SCOPED_TRACE(version);
    TForkedChild child([&](TForkedChild&) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
      }
      ::execl(QV_TEST_SERVER_PATH, QV_TEST_SERVER_PATH, "--server-version", version, static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(child.Join(), 2);
  }
}

}  // namespace
