/*
 * Runs a small database server on the loopback interface for tests, serving one connection at a
 * time until it ends. Each request is read, recorded and offered to the hook, and only if that
 * declines it goes to the session logic, then to the SQL statements and last to the backend.
 * Sessions belong to the server and not to the connection, so a later connection can take one up
 * again by its id. The mutex guards the recorded requests and settings and is released while the
 * engine or the backend works, because they may wait for the client in the middle of a request. A
 * byte written to the wake pipe ends the waits for input.
 */
#include "tools/test_server/TestDatabaseServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/storage/Compression.h"
#include "tools/test_server/TestSessionBackend.h"

namespace {

// The header holds the total size (4 bytes), the code (2) and the payload size (4), and the total
// size counts these ten bytes too.
constexpr size_t kHeader = 10;

// The lowest byte comes first: 258 in two bytes gives 02 01. Bits beyond the given count are
// dropped.
std::string LittleEndian(uint64_t value, int bytes) {
  std::string out(size_t(bytes), '\0');
  for (int i = 0; i < bytes; ++i) out[size_t(i)] = char(uint8_t(value >> (8 * i)));
  return out;
}

// Goes from the last byte to the first, so 02 01 becomes 1, then 1 * 256 + 2 = 258. An empty
// string gives 0, and of more than eight bytes only the first eight count.
uint64_t FromLittleEndian(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | uint8_t(bytes[i]);
  return value;
}

// These two exchanges settle whether the connection compresses, so they travel uncompressed in
// both directions.
bool IsConnectExchange(uint16_t code) { return code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT; }

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up would
  // give where char is signed.
  for (char& c : text) c = char(std::tolower(uint8_t(c)));
  return text;
}

}  // namespace

std::string TestBlockU8(uint8_t value) { return LittleEndian(value, 1); }
std::string TestBlockU16(uint16_t value) { return LittleEndian(value, 2); }
std::string TestBlockU32(uint32_t value) { return LittleEndian(value, 4); }
// The sign survives the trip through the unsigned type: -1 is sent as eight FF bytes and read back
// as -1.
std::string TestBlockI64(int64_t value) { return LittleEndian(uint64_t(value), 8); }
// The size is not checked here: a short block reads as if filled up with zeros, a long one is cut
// to its first four bytes. Callers that need exactly four bytes test that first.
uint32_t TestBlockAsU32(const std::string& block) { return uint32_t(FromLittleEndian(block)); }
int64_t TestBlockAsI64(const std::string& block) { return int64_t(FromLittleEndian(block)); }

// ---- One connection ------------------------------------------------------------

bool TTestServerConnection::ReadExactly(uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size && fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the socket, so a stop wins over data that is waiting. The wake byte is left in
    // the pipe for the other waits to see.
    if (p[1].revents) return false;
    const ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return got == size;
}

// Returns false both for a closed connection and for a malformed request; Serve ends the
// connection in either case, as the start of the next request could no longer be found.
bool TTestServerConnection::ReadRequest(TTestServerRequest& request) {
  uint8_t header[kHeader];
  if (!ReadExactly(header, kHeader)) return false;
  const std::string head(reinterpret_cast<char*>(header), kHeader);
  // The caller reuses one object for all its requests, so the blocks of the previous one must go
  // first.
  request = {};
  request.totalSize = uint32_t(FromLittleEndian(head.substr(0, 4)));
  request.code = uint16_t(FromLittleEndian(head.substr(4, 2)));
  request.payloadSize = uint32_t(FromLittleEndian(head.substr(6, 4)));
  // Requests of a test are small; anything else is a damaged request.
  if (request.totalSize != kHeader + request.payloadSize || request.payloadSize > (64u << 20)) return false;
  // The size has passed the limit of 64 MiB by now, so a damaged header cannot ask for a huge
  // buffer.
  std::string payload(request.payloadSize, '\0');
  if (!ReadExactly(reinterpret_cast<uint8_t*>(payload.data()), payload.size())) return false;
  // Must follow the same rule as Message, or the two directions would disagree. An empty payload
  // is not unpacked.
  request.compressed = !lan && !IsConnectExchange(request.code) && !payload.empty();
  if (request.compressed) {
    try {
      const TByteBuffer plain = DecompressData(payload.data(), int32_t(payload.size()));
      payload.assign(plain.begin(), plain.end());
    } catch (const std::exception&) {
      return false;
    }
  }
  // The payload is a row of blocks, each with a 4-byte length before its bytes. For 02 00 00 00 41
  // 42 the length is 2, the block is "AB" and the position moves from 0 to 6, the end. A length of
  // 0 gives an empty block, which still counts.
  for (size_t at = 0; at < payload.size();) {
    if (payload.size() - at < 4) return false;
    const uint32_t length = uint32_t(FromLittleEndian(payload.substr(at, 4)));
    // Compares with what is left instead of adding the length to the position, so a very large
    // length cannot wrap round.
    if (payload.size() - at - 4 < length) return false;
    request.blocks.push_back(payload.substr(at + 4, length));
    at += 4 + length;
  }
  return true;
}

// Builds the whole message in memory, as the header needs the payload's size after compression. A
// plain message without blocks is just the header, with a total size of 10 and a payload size of
// 0.
std::string TTestServerConnection::Message(uint16_t code, const std::vector<std::string>& blocks) const {
  std::string payload;
  for (const std::string& block : blocks) payload += TestBlockU32(uint32_t(block.size())) + block;
  // The connect exchange needs its own flag: Answer has already set the new mode when it replies,
  // but that reply must still go out plain.
  if (!lan && !inConnectExchange) {
    const TByteBuffer packed = CompressData(payload.data(), int32_t(payload.size()));
    payload.assign(packed.begin(), packed.end());
  }
  return TestBlockU32(uint32_t(kHeader + payload.size())) + TestBlockU16(code) +
         TestBlockU32(uint32_t(payload.size())) + payload;
}

// The filter works on a copy of the blocks and before the message is built, so the lengths and the
// header fit whatever it leaves there.
void TTestServerConnection::Reply(uint16_t code, const std::vector<std::string>& blocks) {
  if (!replyFilter) return SendRaw(Message(code, blocks));
  std::vector<std::string> changed = blocks;
  replyFilter(requestCode, code, changed);
  SendRaw(Message(code, changed));
}

void TTestServerConnection::ReplyError(uint16_t code, const std::string& message, const std::string& user,
                                       const std::string& database, const std::string& table) {
  // The same six places as in an engine error's reply; the two empty ones are the field and the
  // index, and the message takes the argument's place.
  Reply(code, {user, database, table, "", "", message});
}

// Sends the bytes as they are, without header or compression, so a hook can also send a message of
// its own making. A failed send is not reported; the next read notices the closed connection.
void TTestServerConnection::SendRaw(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size() && fd_ >= 0;) {
    // send may take only a part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Keeps reading and throws the data away, because the peer's close shows only as a recv of 0 once
// everything before it has been read. A stop of the server ends the wait as well.
void TTestServerConnection::WaitUntilClosed() {
  char scratch[4096];
  while (fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents && ::recv(fd_, scratch, sizeof scratch, 0) <= 0) return;
  }
}

void TTestServerConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close harmless and ends the loops above that test the descriptor.
  fd_ = -1;
}

// ---- The server ------------------------------------------------------------------

TTestDatabaseServer::TTestDatabaseServer(TTestServerOptions options) : options_(std::move(options)) {
  // Stop writes to one end; Run and the waits of each connection poll the other beside their
  // socket.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Without folders there is no engine data to serve: requests that Answer does not handle itself
  // are then refused as invalid.
  if (!options_.folders.empty()) backend_ = std::make_unique<TTestSessionBackend>(options_.folders, options_.version);
}

TTestDatabaseServer::~TTestDatabaseServer() {
  // The thread must have ended before the backend, the socket and the pipe go, since it uses all
  // of them.
  Stop();
  backend_.reset();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TTestDatabaseServer::Listen(uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only clients on this machine can connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  // Read back from the socket and not copied from the argument, because with port 0 the system
  // picks a free one.
  port_ = ntohs(address.sin_port);
}

void TTestDatabaseServer::Start() {
  // Listening starts in the caller's thread: a failure is thrown to the caller, and clients can
  // connect as soon as Start returns, even before the thread runs.
  if (listenFd_ < 0) Listen();
  thread_ = std::thread([this] { Run(); });
}

// Can also be called directly, in which case it blocks its caller until Stop is called from
// elsewhere. A second client waits in the listen queue until Serve has finished with the first.
void TTestDatabaseServer::Run() {
  if (listenFd_ < 0) Listen();
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may give up between poll and accept; that must not end the server.
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    Serve(fd);
  }
}

// The byte is never taken out again, so the stop is final: a later Run returns at its first poll.
// Only a thread made by Start is waited for. Calling it twice is fine, as a joined thread is no
// longer joinable.
void TTestDatabaseServer::Stop() {
  const char wake = 1;
  if (::write(wake_[1], &wake, 1) < 0) {
    // The pipe is full only when a stop is already under way.
  }
  if (thread_.joinable()) thread_.join();
}

// Serve copies the hook for each request, so a new one takes effect from the next request
// recorded, not for one already being handled.
void TTestDatabaseServer::SetHook(THook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void TTestDatabaseServer::SetReplyFilter(TReplyFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  replyFilter_ = std::move(filter);
}

// Returns a copy, since the serving thread may add to the list as soon as the lock is released.
std::vector<TTestServerRequest> TTestDatabaseServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<uint16_t> TTestDatabaseServer::RequestCodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint16_t> codes;
  for (const TTestServerRequest& r : requests_) codes.push_back(r.code);
  return codes;
}

int TTestDatabaseServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<std::string> TTestDatabaseServer::SessionParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes the last session in the map. A logout erases its session, so a test has to ask before
  // that.
  return sessions_.empty() ? std::vector<std::string>{} : sessions_.rbegin()->second.params;
}

std::set<std::string> TTestDatabaseServer::Passwords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.empty() ? std::set<std::string>{} : sessions_.rbegin()->second.passwords;
}

// The session id lives as long as this connection. When the connection drops without a logout, the
// session itself stays in the map and REQUEST_RECONNECT can find it.
void TTestDatabaseServer::Serve(int fd) {
  TTestServerConnection connection(fd, wake_[0]);
  uint32_t sessionId = 0;
  TTestServerRequest request;
  while (!connection.Closed() && connection.ReadRequest(request)) {
    // The hook is called after the lock is released, so it may itself call methods that lock, such
    // as Requests; the mutex is not recursive.
    THook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      hook = hook_;
      connection.replyFilter = replyFilter_;
    }
    connection.requestCode = request.code;
    connection.inConnectExchange = IsConnectExchange(request.code);
    // A hook that returns true has dealt with the request, and nothing more is sent for it.
    if (!hook || !hook(connection, request)) Answer(connection, request, sessionId);
  }
  connection.Close();
}

// Compares without regard to case but hands back the configured spelling, which the later lookups
// in the options need: "SALES" finds "Sales" and gives "Sales".
bool TTestDatabaseServer::KnownDatabase(const std::string& name, std::string& canonical) const {
  for (const auto& [database, tables] : options_.databases) {
    if (Lower(database) == Lower(name)) {
      canonical = database;
      return true;
    }
  }
  return false;
}

// The order of the tests is the protocol's order: connect or reconnect, then login, then
// everything else. Replies made here go out with the mutex held, so a reply filter must not call a
// method of the server that locks it. Block counts and sizes are tested before the blocks are
// read.
void TTestDatabaseServer::Answer(TTestServerConnection& c, const TTestServerRequest& r, uint32_t& sessionId) {
  const auto& b = r.blocks;
  const auto invalid = [&] { c.ReplyError(ZEFTAR_REMOTEINVREQUEST, "Invalid request"); };
  std::unique_lock<std::mutex> lock(mutex_);
  if (r.code == REQUEST_CONNECTPARAMS) {
    if (b.size() != 4 || b[0].size() != 8 || b[1].size() != 1 || b[3].size() != 4) return invalid();
    sessionId = nextSessionId_++;
    TSession& session = sessions_[sessionId];
    session.lan = b[1][0] != 0;
    // Takes effect with the next request; this reply is still part of the connect exchange.
    c.lan = session.lan;
    std::vector<std::string> reply{TestBlockU32(sessionId)};
    if (options_.sendVersion) reply.push_back(TestBlockI64(options_.version));
    return c.Reply(0, reply);
  }
  if (r.code == REQUEST_RECONNECT) {
    if (b.size() != 5 || b[0].size() != 8 || b[1].size() != 4 || b[2].size() != 1 || b[4].size() != 4)
      return invalid();
    // The session keeps its login, passwords, handles and statements, so the client goes on
    // without logging in again. Only the compression mode is set anew.
    const uint32_t id = TestBlockAsU32(b[1]);
    if (!sessions_.count(id)) return invalid();
    sessionId = id;
    sessions_[id].lan = b[2][0] != 0;
    c.lan = sessions_[id].lan;
    return c.Reply(0);
  }
  if (!sessions_.count(sessionId)) return invalid();
  TSession& session = sessions_[sessionId];
  if (r.code == REQUEST_LOGIN) {
    if (b.size() != 2) return invalid();
    // Both are compared exactly, case included. A failed attempt leaves the session's login state
    // as it was.
    if (b[0] != options_.user || b[1] != options_.password)
      return c.ReplyError(ZEFTAR_REMOTEINVLOGIN, "Invalid login", b[0]);
    session.loggedIn = true;
    return c.Reply(0);
  }
  if (!session.loggedIn) return c.ReplyError(ZEFTAR_REMOTENOTAUTH, "Not logged in");
  if (AnswerStatement(c, r, session, lock)) return;
  // Finds the database for the directory handle in the first block; false covers a missing block,
  // a wrong size and an unknown handle alike.
  const auto directory = [&](std::string& name) {
    if (b.empty() || b[0].size() != 4) return false;
    auto it = session.directories.find(TestBlockAsU32(b[0]));
    if (it == session.directories.end()) return false;
    name = it->second;
    return true;
  };
  std::string database;
  switch (r.code) {
    case REQUEST_LOGOUT:
      // The results served from the session's statements go with it.
      while (!session.resultHandles.empty()) ForgetResult(session, session.resultHandles.begin()->first);
      // The reference to the session is invalid from here on, so only the id and the connection
      // may still be touched.
      sessions_.erase(sessionId);
      sessionId = 0;
      return c.Close();  // no reply is awaited
    case REQUEST_SESSIONPARAMS:
      if (b.size() != 5 && b.size() != 6) return invalid();
      session.params = b;
      return c.Reply(0);
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
      if (b.size() != 1) return invalid();
      if (r.code == REQUEST_ADDPASSWORD) session.passwords.insert(b[0]);
      else session.passwords.erase(b[0]);
      // Before the first statement there is no engine session; passwords added until then are
      // handed over when it is made.
      if (session.engine && r.code == REQUEST_ADDPASSWORD) session.engine->AddPassword(b[0]);
      return c.Reply(0);
    case REQUEST_DELALLPASSWORDS:
      session.passwords.clear();
      return c.Reply(0);
    case REQUEST_OPENDATADIR:
      if (b.size() != 1) return invalid();
      if (!KnownDatabase(b[0], database))
        return c.ReplyError(ZEFTAR_REMOTENODB, "No such database", options_.user, b[0]);
      // Opening a database twice gives two handles. Statements take their numbers from the same
      // counter, so a directory and a statement never share one.
      session.directories[nextHandle_] = database;
      return c.Reply(0, {TestBlockU32(nextHandle_++)});
    case REQUEST_CLOSEDATADIR:
      if (b.size() != 1 || !directory(database)) return invalid();
      session.directories.erase(TestBlockAsU32(b[0]));
      return c.Reply(0);
    case REQUEST_STARTTXN:
    case REQUEST_ROLLBACKTXN:
    case REQUEST_COMMITTXN: {
      // A commit carries two blocks after the handle, the other two requests only the handle.
      const size_t blocks = r.code == REQUEST_COMMITTXN ? 3 : 1;
      if (b.size() != blocks || !directory(database)) return invalid();
      const uint32_t handle = TestBlockAsU32(b[0]);
      // A commit whose second block is a single zero byte leaves the transaction open: the handle
      // stays in the set and a further commit or a rollback is accepted. Any other value ends it,
      // as a rollback does.
      const bool final = r.code != REQUEST_COMMITTXN || b[1] != std::string(1, '\0');
      if (r.code == REQUEST_STARTTXN) session.inTransaction.insert(handle);
      else if (!session.inTransaction.count(handle))
        return c.ReplyError(ZEFTAR_REMOTEINVREQUEST, "No transaction", options_.user, database);
      else if (final) session.inTransaction.erase(handle);
      return c.Reply(0);
    }
    case REQUEST_TABLEEXISTS: {
      if (b.size() != 3 || b[2].size() != 1 || !directory(database)) return invalid();
      // The name comes from KnownDatabase in the configured spelling, so this finds the existing
      // entry and does not add an empty one.
      const auto& tables = options_.databases[database];
      const bool exists = std::any_of(tables.begin(), tables.end(),
                                      [&](const std::string& t) { return Lower(t) == Lower(b[1]); });
      return c.Reply(0, {TestBlockU8(exists ? 1 : 0)});
    }
    default:
      break;
  }
  if (backend_) {
    // The backend runs without the server's lock: a data-lost question
    // waits for the client's answer.
    const std::map<uint32_t, std::string> directories = session.directories;
    // The directories were copied above so that the lookup below does not depend on the session
    // while the lock is open.
    lock.unlock();
    const auto databaseOf = [&](uint32_t handle) {
      auto it = directories.find(handle);
      return it == directories.end() ? std::string() : it->second;
    };
    // False means that the backend did not answer, so the refusal below is still due.
    if (backend_->Answer(c, r, databaseOf)) return;
    lock.lock();
  }
  return invalid();
}

// ---- SQL statements --------------------------------------------------------------

namespace {

// The parameters as the client sent them: count (2), descriptors (768 each),
// then per parameter its record bytes (flag and value; a BLOB's flag, length
// and pointer followed by a block of its bytes), rebuilt into one record.
struct TServerParameters {
  std::vector<TFieldDescriptor> descriptors;
  // Points into the descriptors, so it is filled only when that vector has stopped growing. For
  // the same reason the object must stay in place until the statement has run.
  std::vector<const TFieldDescriptor*> pointers;
  std::vector<uint8_t> record;
  // A deque and not a vector: adding to it does not move the earlier strings, and the record holds
  // the addresses of their bytes. A vector that grows would move short strings together with their
  // bytes.
  std::deque<std::string> blobs;

  // Starts at the given block and leaves the position after the last one used, so the caller can
  // check what follows. It adds to the members and therefore needs a fresh object each time.
  bool Parse(const std::vector<std::string>& b, size_t& at) {
    if (at >= b.size() || b[at].size() != 2) return false;
    const size_t count = size_t(FromLittleEndian(b[at++]));
    // Limits the count before anything is stored for it; the values are checked one by one further
    // down.
    if (count > TQueryStatement::kMaxParameters || b.size() < at + count) return false;
    size_t end = 0;
    for (size_t i = 0; i < count; ++i, ++at) {
      if (b[at].size() != TFieldDescriptor::Size) return false;
      TFieldDescriptor d;
      std::memcpy(d.Data(), b[at].data(), TFieldDescriptor::Size);
      descriptors.push_back(d);
    }
    // Made even for a count of 0, so after a successful parse the record is never empty. The zeros
    // stand for places that no parameter fills.
    record.assign(65536 + 32, 0);
    for (size_t i = 0; i < count; ++i) {
      const TFieldDescriptor& d = descriptors[i];
      if (at >= b.size()) return false;
      const std::string& value = b[at++];
      const bool blob = d.DataType() == DataType::Blob;
      // An ordinary value is its flag and its bytes, so a 4-byte one takes 5. A BLOB has the flag,
      // a 4-byte length and a pointer, 13 bytes where pointers have 8.
      const size_t size = blob ? 1 + 4 + sizeof(void*) : size_t(d.PhysicalSize()) + 1;
      // Offset and size come from the client, so the end is checked against the record before the
      // copy.
      if (value.size() != size || size_t(d.RecordOffset()) + size > record.size()) return false;
      std::memcpy(&record[d.RecordOffset()], value.data(), size);
      end = std::max(end, size_t(d.RecordOffset()) + size);
      if (!blob) continue;
      if (at >= b.size()) return false;
      blobs.push_back(b[at++]);
      // The pointer the client sent means nothing in this process. Length (after the flag, at 1)
      // and address (at 5) are replaced by those of the bytes received here.
      const uint32_t length = uint32_t(blobs.back().size());
      const char* bytes = blobs.back().data();
      std::memcpy(&record[d.RecordOffset() + 1], &length, 4);
      std::memcpy(&record[d.RecordOffset() + 5], &bytes, sizeof bytes);
    }
    for (auto& d : descriptors) pointers.push_back(&d);
    return true;
  }
};

// The result cursor of the statement's (current) first query, made when it
// was prepared.
TDataCursor* MasterResult(TQueryStatement& s) { return s.MasterQuery ? s.MasterQuery->ResultCursor : nullptr; }

// Sends the bits of the number, not its rounded value: 1.0 goes out as 00 00 00 00 00 00 F0 3F.
std::string DoubleBlock(double value) {
  int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return TestBlockI64(bits);
}

}  // namespace

// Asks the client something in the middle of its request and reads on until the answer arrives.
// The caller must not hold the mutex, as it is locked here for the record. False means that the
// connection ended, and then no final reply is possible either. Requests read here are recorded
// but do not pass the hook.
bool TTestDatabaseServer::Callback(TTestServerConnection& c, TSession& session, const std::vector<std::string>& blocks,
                                   std::string& answer) {
  c.Reply(ZEFTAR_REMOTECALLBACK, blocks);
  TTestServerRequest next;
  while (!c.Closed() && c.ReadRequest(next)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(next);
    }
    if (next.code == REQUEST_CALLBACKRESPONSE) {
      // A response without blocks counts as an empty answer, which the callers take as no.
      answer = next.blocks.empty() ? std::string() : next.blocks[0];
      return true;
    }
    if (next.code == REQUEST_ADDPASSWORD && next.blocks.size() == 1) {
      session.passwords.insert(next.blocks[0]);
      // The engine gets the password at once, before the client's answer lets the statement go on.
      if (session.engine) session.engine->AddPassword(next.blocks[0]);
      c.Reply(0);
      continue;
    }
    c.ReplyError(ZEFTAR_REMOTEINVREQUEST, "Invalid request");
  }
  return false;
}

// Does nothing for a statement without a served result, so callers need not check. The backend
// comes first, since the handle is lost with the entry.
void TTestDatabaseServer::ForgetResult(TSession& session, uint32_t statementId) {
  auto it = session.resultHandles.find(statementId);
  if (it == session.resultHandles.end()) return;
  if (backend_) backend_->Forget(it->second);
  session.resultHandles.erase(it);
}

// The result of a SELECT as the client reads it: [the result's name], the
// cursor's settings, its open (headers, state, index) and, for a live
// result not of "*", its fields (from 3.08 a calculated one with its
// expression). A server before 3.09 sends it after the execute reply, a
// later one after the prepare's (and with a script's statement
// information), the execute reply then carrying only the cursor's state.
// The cursor stays the statement's; it is served under a handle of its own
// until the statement is prepared again, moves on in a script or is freed.
void TTestDatabaseServer::ResultBlocks(TSession& session, uint32_t statementId, TQueryStatement& s,
                                       TDataCursor* result, std::vector<std::string>& reply) {
  // A statement has at most one served result; the old handle must go before a new one takes its
  // place.
  ForgetResult(session, statementId);
  if (!result || !backend_)
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "The SELECT gave no result to read");
  // The cursor keeps its statement and the statement's session alive.
  auto owner = std::make_shared<std::pair<std::shared_ptr<TDataSession>, std::shared_ptr<TQueryStatement>>>(
      session.engine, session.statements[statementId]);
  // This shared pointer points to the cursor but owns the pair. Letting go of it releases the
  // statement and then the engine session, and never deletes the cursor itself, which belongs to
  // the statement.
  const uint32_t handle = backend_->Adopt(std::shared_ptr<TDataCursor>(owner, result));
  session.resultHandles[statementId] = handle;
  if (options_.version >= kServerVersion306 && s.LiveResult) reply.push_back("Live_Result");
  reply.push_back(TestBlockU32(handle));
  reply.push_back(result->TableName());
  reply.push_back(TestBlockU8(result->Exclusive()));
  reply.push_back(TestBlockU8(result->InMemory()));
  reply.push_back(TestBlockU8(result->TemporaryTable()));
  reply.push_back(TestBlockU8(result->QueryTable()));
  reply.push_back(TestBlockU8(result->RecordNumberOrder()));
  for (std::string& b : backend_->AdoptedOpenBlocks(handle)) reply.push_back(std::move(b));
  // Before 3.06 the prepare reply does not tell the client about "*", so there the fields go along
  // with every live result.
  const bool fields = options_.version >= kServerVersion306 ? s.LiveResult && !s.SelectStar : s.LiveResult;
  if (!fields) return;
  reply.push_back(TestBlockU16(result->FieldCount()));
  // Field numbers start at 1, so the count itself is the last valid number.
  for (uint16_t n = 1; n <= result->FieldCount(); ++n) {
    const TFieldDescriptor& f = result->Field(n);
    reply.push_back(std::string(reinterpret_cast<const char*>(f.Data()), TFieldDescriptor::Size));
    if (!f.Calculated() || options_.version < kServerVersion308) continue;
    std::vector<uint8_t> tree;
    // A calculated field without an expression still gives its two blocks, a length of 0 and an
    // empty one, so the client's reading stays in step.
    if (const TExpToken* expression = result->GetCalculatedExpression(n)) {
      TExpressionTreePtr copy(CopyExpressionTree(expression));
      WriteExpressionTree(copy.get(), tree);
    }
    reply.push_back(TestBlockU32(uint32_t(tree.size())));
    reply.push_back(std::string(tree.begin(), tree.end()));
  }
}

// The cursor state of the statement's served result, after an execute of a
// server from 3.09 on.
void TTestDatabaseServer::ResultStateBlocks(TSession& session, uint32_t statementId, TDataCursor* result,
                                            std::vector<std::string>& reply) {
  // Needs the handle that ResultBlocks stored at the prepare or with a script's statement
  // information. The backend is asked with both handle and cursor, so a state is not sent for a
  // result the client was never given.
  auto it = session.resultHandles.find(statementId);
  if (!result || !backend_ || it == session.resultHandles.end() || !backend_->Adopted(it->second, result))
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "The SELECT's result was not handed over");
  for (std::string& b : backend_->AdoptedStateBlocks(it->second)) reply.push_back(std::move(b));
}

// True means that the request was one of these and has been answered, be it with an error; false
// passes it back to Answer. The lock comes in held and is held again on a normal return, but is
// open while a statement is prepared or executed, because Callback locks the same mutex.
bool TTestDatabaseServer::AnswerStatement(TTestServerConnection& c, const TTestServerRequest& r, TSession& session,
                                          std::unique_lock<std::mutex>& lock) {
  const auto& b = r.blocks;
  const auto invalid = [&] { c.ReplyError(ZEFTAR_REMOTEINVREQUEST, "Invalid request"); };
  const auto engineError = [&](const EZEFTAREngineError& e) {
    c.Reply(e.ErrorCode(), {e.ErrorUser(), e.ErrorDatabase(), e.ErrorTable(), e.ErrorField(), e.ErrorIndex(),
                            e.ErrorArgument()});
  };
  // Returns a share of its own, which keeps the statement alive during the call; null for a
  // malformed or unknown handle.
  const auto statement = [&]() -> std::shared_ptr<TQueryStatement> {
    if (b.empty() || b[0].size() != 4) return nullptr;
    auto it = session.statements.find(TestBlockAsU32(b[0]));
    return it == session.statements.end() ? nullptr : it->second;
  };
  switch (r.code) {
    case REQUEST_CREATESTMT: {
      if (b.size() != 1 || b[0].size() != 4) return invalid(), true;
      const uint32_t handle = TestBlockAsU32(b[0]);
      auto dir = session.directories.find(handle);
      // A database can be opened by name alone, but statements need a folder with its data.
      if (dir == session.directories.end() || !options_.folders.count(dir->second)) return invalid(), true;
      try {
        // One engine session serves all statements of the client session. It is made on first need
        // and then gets the passwords collected so far.
        if (!session.engine) {
          session.engine = std::make_shared<TDataSession>(false);
          for (const std::string& password : session.passwords) session.engine->AddPassword(password);
        }
        TDataDirectory* directory = session.engine->OpenDataDir(dir->second, options_.folders[dir->second], false);
        const uint32_t id = nextHandle_++;
        session.statements[id] = std::make_shared<TQueryStatement>(directory);
        session.statementDirectory[id] = handle;
        c.Reply(0, {TestBlockU32(id)});
      } catch (const EZEFTAREngineError& e) {
        engineError(e);
      }
      return true;
    }
    case REQUEST_PREPARESTMT: {
      auto s = statement();
      // The text's length is sent separately and must match the block that follows it.
      if (!s || b.size() != 5 || b[1].size() != 4 || TestBlockAsU32(b[1]) != b[2].size() || b[3].size() != 1 ||
          b[4].size() != 4)
        return invalid(), true;
      // Preparing opens the tables: a password may be asked for here too.
      bool lost = false;
      // Once the connection is lost this refuses without asking again. The comma expression sets
      // the flag and returns false.
      s->SetPasswordCallback([&](TQueryStatement&) {
        std::string answer;
        if (lost || !Callback(c, session, {TestBlockU16(rcStatementPassword)}, answer)) return lost = true, false;
        return !answer.empty() && answer[0] != 0;
      });
      lock.unlock();
      try {
        s->RequestLive = uint8_t(b[3][0]);
        s->SetMaxRowCount(int32_t(TestBlockAsU32(b[4])));
        s->Prepare(b[2]);
        std::vector<std::string> reply{TestBlockU8(s->StatementKind), TestBlockU8(s->LiveResult),
                                       TestBlockU8(s->ResultIsSourceCursor)};
        if (options_.version >= kServerVersion306) reply.push_back(TestBlockU8(s->SelectStar));
        if (options_.version >= kServerVersion309 && s->StatementKind == StatementKind::Select)
          ResultBlocks(session, TestBlockAsU32(b[0]), *s, MasterResult(*s), reply);
        // After a lost connection nobody waits for a reply, so neither a result nor an error is
        // sent.
        if (!lost) c.Reply(0, reply);
      } catch (const EZEFTAREngineError& e) {
        if (!lost) engineError(e);
      }
      // The callback refers to local variables of this case and must not outlive them.
      s->SetPasswordCallback({});
      lock.lock();
      return true;
    }
    case REQUEST_SETSTMTPARAMS: {
      auto s = statement();
      if (!s) return invalid(), true;
      size_t at = 1;
      TServerParameters check;
      // Parsed only as a check, and nothing may be left over. The raw blocks are kept and parsed
      // again at each execute, because the rebuilt record points into its own parser object.
      if (!check.Parse(b, at) || at != b.size()) return invalid(), true;
      session.parameterBlocks[TestBlockAsU32(b[0])] = b;
      c.Reply(0);
      return true;
    }
    case REQUEST_EXECUTESTMT: {
      auto s = statement();
      if (!s || b.size() < 2) return invalid(), true;
      const uint32_t id = TestBlockAsU32(b[0]);
      TServerParameters params;
      size_t at = 1;
      // From 3.09 the parameters come with the execute request itself; before that they are those
      // of the last REQUEST_SETSTMTPARAMS, if there was one.
      if (options_.version >= kServerVersion309) {
        if (!params.Parse(b, at)) return invalid(), true;
      } else if (session.parameterBlocks.count(id)) {
        size_t from = 1;
        if (!params.Parse(session.parameterBlocks[id], from)) return invalid(), true;
      }
      // Exactly the progress flag must remain. Without parameters, a 3.09 request has handle,
      // count and flag: the position goes from 1 to 2 and there are 3 blocks. An older one has
      // handle and flag, with the position still at 1 and 2 blocks.
      if (at + 1 != b.size() || b[at].size() != 1) return invalid(), true;
      const bool progressWanted = b[at][0] != 0;
      bool lost = false;
      // Sends the percentage and the current abort value, and the client's answer decides the new
      // one. A lost connection counts as an abort, so a long statement does not run on for nobody.
      s->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t& abort) {
        if (!progressWanted || lost) return;
        std::string answer;
        if (!Callback(c, session, {TestBlockU16(rcStatementProgress), TestBlockU16(percent), TestBlockU8(abort)},
                      answer))
          lost = true;
        abort = lost || (!answer.empty() && answer[0] != 0) ? 1 : 0;
      });
      s->SetPasswordCallback([&](TQueryStatement&) {
        std::string answer;
        if (lost || !Callback(c, session, {TestBlockU16(rcStatementPassword)}, answer)) return lost = true, false;
        return !answer.empty() && answer[0] != 0;
      });
      // This is only a message: it uses the callback code but, unlike Callback, waits for no
      // answer.
      s->SetStatementInfoCallback([&](TQueryStatement&, uint8_t kind, uint8_t live, uint8_t source, uint8_t star) {
        if (lost) return;
        std::vector<std::string> blocks{TestBlockU16(rcStatementInfo), TestBlockU8(kind), TestBlockU8(live),
                                        TestBlockU8(source)};
        if (options_.version >= kServerVersion306) blocks.push_back(TestBlockU8(star));
        // The statement before has gone with its queries, and its result
        // with them; from 3.09 a SELECT's result comes with this message.
        ForgetResult(session, id);
        if (options_.version >= kServerVersion309 && kind == StatementKind::Select)
          ResultBlocks(session, id, *s, MasterResult(*s), blocks);
        c.Reply(ZEFTAR_REMOTECALLBACK, blocks);
      });
      lock.unlock();
      try {
        TDataCursor* result = nullptr;
        // The record and the pointers stay owned by the local parser object, which outlives the
        // call. Null is passed where nothing was parsed.
        s->Execute(result, uint16_t(params.descriptors.size()), progressWanted ? 1 : 0,
                   params.record.empty() ? nullptr : params.record.data(),
                   params.pointers.empty() ? nullptr : params.pointers.data());
        std::vector<std::string> reply{DoubleBlock(s->ExecutionTime), TestBlockU32(uint32_t(s->RowsAffected))};
        if (s->StatementKind == StatementKind::Select && !lost) {
          // From 3.09 the client already has the cursor's description, so the state is enough; an
          // older one gets the whole result here.
          if (options_.version >= kServerVersion309) ResultStateBlocks(session, id, result, reply);
          else ResultBlocks(session, id, *s, result, reply);
        }
        if (!lost) c.Reply(0, reply);
      } catch (const EZEFTAREngineError& e) {
        if (!lost) engineError(e);
      }
      // All three callbacks use local variables of this case by reference, so they are removed
      // before these go.
      s->SetProgressCallback({});
      s->SetPasswordCallback({});
      s->SetStatementInfoCallback({});
      lock.lock();
      return true;
    }
    case REQUEST_FREESTMT: {
      if (!statement()) return invalid(), true;
      const uint32_t id = TestBlockAsU32(b[0]);
      // The served cursor holds a share of the statement, so it is released first; erasing the
      // entry alone would leave the statement alive.
      ForgetResult(session, id);
      session.statements.erase(id);
      session.statementDirectory.erase(id);
      session.parameterBlocks.erase(id);
      c.Reply(0);
      return true;
    }
    default:
      return false;
  }
}
