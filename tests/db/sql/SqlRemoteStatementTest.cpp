// Statements of a remote session against the test database server over a
// real socket; the server runs them in a local session of this engine on
// the fixture's folder, so what a statement did is read back from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "db/engine/RemoteRequests.h"
#include "tests/db/sql/SqlChangeSupport.h"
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
  for (int64_t version : {30800, 30600, 30500}) {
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
  for (int64_t version : {30800, 30500}) {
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

}  // namespace
