#pragma once
// A small database server for tests of the engine's remote client: it
// speaks the client's messages over a real TCP socket on 127.0.0.1 and
// answers what can be answered without cursors: connect and reconnect,
// login and logout, session parameters, passwords, opening and closing
// databases, transactions and whether a table exists, and the SQL statement
// requests for databases given a folder: those run in a real local session
// of the engine, whose progress and password questions go to the client as
// callbacks. Anything else is refused with ZEFTAR_REMOTEINVREQUEST.
//
// A test tool, not a feature: one connection at a time, state in memory.
// Its framing is written apart from the client's, so that the two check
// each other. A hook lets a test answer a request its own way: a damaged or
// cut reply, a callback before the final reply, a delay, a refusal.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// One request as it arrived.
struct TTestServerRequest {
  uint16_t code = 0;
  uint32_t totalSize = 0;    // as sent (compressed when it was)
  uint32_t payloadSize = 0;  // as sent
  bool compressed = false;
  std::vector<std::string> blocks;  // inflated
};

// Little-endian blocks for replies.
std::string TestBlockU8(uint8_t value);
std::string TestBlockU16(uint16_t value);
std::string TestBlockU32(uint32_t value);
std::string TestBlockI64(int64_t value);
uint32_t TestBlockAsU32(const std::string& block);
int64_t TestBlockAsI64(const std::string& block);

class TTestServerConnection {
 public:
  TTestServerConnection(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  // The next request; False when the client closed, the server stops or the
  // request is damaged.
  bool ReadRequest(TTestServerRequest& request);
  // A whole message with these blocks, compressed when the session is on
  // the Internet and the message is not part of the connect exchange.
  std::string Message(uint16_t code, const std::vector<std::string>& blocks) const;
  void Reply(uint16_t code, const std::vector<std::string>& blocks = {});
  // An error reply: code and the six texts (user, database, table, field,
  // index, message).
  void ReplyError(uint16_t code, const std::string& message, const std::string& user = {},
                  const std::string& database = {}, const std::string& table = {});
  // Bytes as they are.
  void SendRaw(const std::string& bytes);
  // Waits until the client closes (or the server stops).
  void WaitUntilClosed();
  void Close();
  bool Closed() const { return fd_ < 0; }

  // Set by the server while it answers.
  bool lan = true;
  bool inConnectExchange = false;
  uint16_t requestCode = 0;  // of the request being answered
  // Sees (and may change) every reply and callback before it goes out.
  std::function<void(uint16_t requestCode, uint16_t& replyCode, std::vector<std::string>& blocks)> replyFilter;

 private:
  bool ReadExactly(uint8_t* data, size_t size);

  int fd_;
  int wakeFd_;
};

struct TTestServerOptions {
  std::string user;
  std::string password;
  int64_t version = 32700;  // 3.27 as a currency value
  bool sendVersion = true;  // False: the connect reply carries the session id only
  // Database name → its tables.
  std::map<std::string, std::set<std::string>> databases;
  // Database name → the folder of its table files (the database must be
  // listed above too). Cursor requests on it are answered from a local
  // session of this engine over those tables (TestSessionBackend.h), and
  // SQL statements run on it in a local session per client session.
  std::map<std::string, std::string> folders;
};

class TDataCursor;
class TDataSession;
class TQueryStatement;
class TTestSessionBackend;

class TTestDatabaseServer {
 public:
  explicit TTestDatabaseServer(TTestServerOptions options);
  ~TTestDatabaseServer();
  TTestDatabaseServer(const TTestDatabaseServer&) = delete;
  TTestDatabaseServer& operator=(const TTestDatabaseServer&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one). Throws std::runtime_error.
  void Listen(uint16_t port = 0);
  uint16_t Port() const { return port_; }
  // Serves on a thread of its own until Stop.
  void Start();
  // Serves on the calling thread until Stop.
  void Run();
  void Stop();

  // Runs for every request before the standard answer, on the server's
  // thread; True when the hook answered (or chose to answer nothing).
  using THook = std::function<bool(TTestServerConnection& connection, const TTestServerRequest& request)>;
  void SetHook(THook hook);
  // Runs on every reply and callback of the standard answers (and of a hook
  // that replies through Reply) before it is sent: a test damages a reply
  // it could not build itself, such as a result with its table headers.
  using TReplyFilter =
      std::function<void(uint16_t requestCode, uint16_t& replyCode, std::vector<std::string>& blocks)>;
  void SetReplyFilter(TReplyFilter filter);
  // Every request received so far, in order.
  std::vector<TTestServerRequest> Requests() const;
  std::vector<uint16_t> RequestCodes() const;
  int Connections() const;
  // The session parameters last received (the blocks of REQUEST_SESSIONPARAMS).
  std::vector<std::string> SessionParams() const;
  std::set<std::string> Passwords() const;

 private:
  struct TSession {
    bool lan = true;
    bool loggedIn = false;
    std::set<std::string> passwords;
    std::map<uint32_t, std::string> directories;  // handle → database
    std::set<uint32_t> inTransaction;
    std::vector<std::string> params;
    // The local engine behind the SQL statements, made at the first one.
    std::shared_ptr<TDataSession> engine;
    std::map<uint32_t, std::shared_ptr<TQueryStatement>> statements;
    std::map<uint32_t, uint32_t> statementDirectory;  // statement → directory handle
    // Parameters of SETSTMTPARAMS for the next EXECUTESTMT.
    std::map<uint32_t, std::vector<std::string>> parameterBlocks;
    // statement → the cursor handle its last SELECT result is served under.
    std::map<uint32_t, uint32_t> resultHandles;
  };

  void ForgetResult(TSession& session, uint32_t statementId);
  void ResultBlocks(TSession& session, uint32_t statementId, TQueryStatement& s, TDataCursor* result,
                    std::vector<std::string>& reply);
  void ResultStateBlocks(TSession& session, uint32_t statementId, TDataCursor* result,
                         std::vector<std::string>& reply);
  // The statement requests (76 to 80); false when the request is not one.
  bool AnswerStatement(TTestServerConnection& connection, const TTestServerRequest& request, TSession& session,
                       std::unique_lock<std::mutex>& lock);
  // Sends a callback and waits for its answer (other requests in between,
  // such as a password added, are answered on the way). False when the
  // connection went.
  bool Callback(TTestServerConnection& connection, TSession& session, const std::vector<std::string>& blocks,
                std::string& answer);

  void Serve(int fd);
  void Answer(TTestServerConnection& connection, const TTestServerRequest& request, uint32_t& sessionId);
  bool KnownDatabase(const std::string& name, std::string& canonical) const;

  TTestServerOptions options_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  THook hook_;
  TReplyFilter replyFilter_;
  std::vector<TTestServerRequest> requests_;
  int connections_ = 0;
  std::map<uint32_t, TSession> sessions_;
  uint32_t nextSessionId_ = 1001;
  uint32_t nextHandle_ = 501;
  std::unique_ptr<TTestSessionBackend> backend_;
};
