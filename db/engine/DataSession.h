#pragma once
// A session of the engine: the settings every table and cursor of it
// consults (lock retries and wait, change detection, buffer flushing,
// progress steps, the folder for temporary files), the table passwords it
// may use, the cache budgets of its table files, and its open data
// directories, shared by path.
//
// A session works locally on table files, or, with Remote set, through a
// database server over one TCP connection: every operation of its
// directories, tables, cursors and statements is then one numbered request
// (RemoteRequests.h) built and sent with the primitives of the remote
// client below, and the reply carries the results. The message layout is
// RemoteMessage.h's.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "db/engine/RemoteMessage.h"

class TClientSocket;
class TDataDirectory;

// Asked for a login when the session has none: fills user and password
// (each at most 255 characters) and answers False to cancel.
using TRemoteLoginEvent = std::function<bool(std::string& user, std::string& password)>;
// Told each trace line of a session with RemoteTrace set.
using TRemoteTraceEvent = std::function<void(const std::string& text)>;
// Runs for each callback a server asks for while a request is pending
// (a reply with code ZEFTAR_REMOTECALLBACK): gets the kind (the reply's
// first block, already read), reads the kind's further blocks from the
// session's reply and answers with SendCallbackResponse when the kind wants
// an answer.
using TRemoteCallbackHandler = std::function<void(uint16_t kind)>;

enum TLockProtocol : uint8_t {
  lpPessimistic = 0,  // a record is locked while it is edited
  lpOptimistic = 1,   // locked only while a posted change is written
};

class TDataSession {
 public:
  explicit TDataSession(bool serverSide);
  // Frees every directory (rolling back their transactions) and forgets the
  // passwords.
  virtual ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // ---- Settings ----------------------------------------------------------
  bool ServerSide() const { return serverSide_; }
  const std::string& WorkingDir() const { return workingDir_; }
  // PrivateDir when set, else the working directory captured at creation.
  // Every temporary file of the session goes there.
  std::string GetPrivateDir() const;
  // '' clears it; otherwise trimmed and given a trailing delimiter.
  void SetPrivateDir(const std::string& value);
  const std::string& PrivateDir() const { return privateDir_; }

  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t value);
  // 100 div ProgressSteps; 100 when it is 0.
  uint16_t GetProgressStepPercent() const;
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  // A refused record lock is tried again this many times, LockWaitTime
  // milliseconds apart, before it fails.
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  uint8_t LockProtocol() const { return lockProtocol_; }
  // Once a transaction holds this many record locks of one table taken one
  // by one, the table's next record lock takes the lock bytes of all its
  // records at once and keeps them until the transaction's record locks
  // are released (TDataTable::LockRecord). 0: never.
  uint32_t LockEscalationCount() const { return lockEscalationCount_; }
  void SetLockEscalationCount(uint32_t value) { lockEscalationCount_ = value; }
  void SetLockProtocol(uint8_t value);

  // Cache budgets of every table file of the session. The defaults are the
  // product's; a caller may give other budgets, best before it opens its
  // tables (a cache sizes itself when its file opens). 0 restores the
  // default; budgets stop at 1 GiB. A record cache holds as many records
  // as its bytes allow, up to MaxRecordBuffers (8,192 by default; at most
  // 16,777,216).
  uint32_t RecordBufferSize() const { return recordBufferSize_; }
  uint32_t MaxRecordBuffers() const { return maxRecordBuffers_; }
  void SetMaxRecordBuffers(uint32_t count) { maxRecordBuffers_ = count ? std::min(count, 1u << 24) : 8192; }
  uint32_t IndexBufferSize() const { return indexBufferSize_; }
  void SetRecordBufferSize(uint32_t bytes) { recordBufferSize_ = bytes ? std::min(bytes, 1u << 30) : 16384; }
  void SetIndexBufferSize(uint32_t bytes) { indexBufferSize_ = bytes ? std::min(bytes, 1u << 30) : 16384; }
  uint32_t BlobBufferSize() const { return 32768; }
  uint32_t MaxBlobBuffers() const { return 8192; }
  // Inside a transaction nothing reaches the table files before the commit.
  // Each table file's cache keeps the transaction's changes in memory up to
  // this many bytes (16 MiB by default); past it they go to a temporary
  // file of the session in its private folder, unnamed (a killed process
  // leaves none behind), read back as the transaction needs them and
  // written into the table file by the commit. 0 keeps them all in memory.
  uint32_t TransactionBufferSize() const { return transactionBufferSize_; }
  void SetTransactionBufferSize(uint32_t bytes) { transactionBufferSize_ = bytes; }

  // ---- Remote connection settings --------------------------------------
  bool Remote() const { return remote_; }
  // Ignored while connected.
  void SetRemote(bool value);
  bool RemoteLAN() const { return remoteLAN_; }
  void SetRemoteLAN(bool value);
  bool Connected() const { return connected_; }
  bool LoggedIn() const { return loggedIn_; }
  // The server's version times 10000 (3.04 is 30400); 0 until connected.
  int64_t ServerVersion() const { return serverVersion_; }
  uint32_t RemoteSessionId() const { return remoteSessionId_; }
  // Where the server is: its host name, else its address and port or
  // service.
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value) { remoteHost_ = value; }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value) { remoteAddress_ = value; }
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value) { remotePort_ = value; }
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value) { remoteService_ = value; }
  // The login. The password goes into no trace and no error, and the
  // request that carried it is wiped once sent.
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value) { remoteUser_ = value; }
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& value) { remotePassword_ = value; }
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value) { remoteTrace_ = value; }
  // Seconds a request waits for its reply.
  uint32_t RemoteTimeout() const { return remoteTimeout_; }
  void SetRemoteTimeout(uint32_t value) { remoteTimeout_ = value; }

  // ---- Remote client: building and sending requests --------------------
  // Every request goes: CheckConnected, SetRequestCode, BeginRequest, the
  // blocks, FinishRequest, SendReceive, CheckReplyError, then the reply's
  // blocks in order. One request at a time: the session's request and reply
  // buffers are reused for every message.
  void SetRequestCode(uint16_t code);
  uint16_t GetRequestCode() const;
  void BeginRequest();
  void WriteRequestBlock(const void* data, uint32_t length);
  void WriteRequestU8(uint8_t value) { WriteRequestBlock(&value, 1); }
  void WriteRequestBool(bool value) { WriteRequestU8(value ? 1 : 0); }
  void WriteRequestU16(uint16_t value);
  void WriteRequestU32(uint32_t value);
  void WriteRequestI64(int64_t value);
  // The characters only, no length byte.
  void WriteRequestString(const std::string& text);
  // Compresses the payload when compression applies and writes the header.
  void FinishRequest();
  // What the payload of the request's replies may inflate to (compressed
  // replies only): BeginRequest sets kDefaultReplyLimit; a request whose
  // reply can carry more (record blocks, BLOB contents) raises it after.
  void SetReplyLimit(uint64_t bytes);
  uint32_t ReplyLimit() const { return replyLimit_; }
  // The request as built, for a cursor or statement that keeps a copy of
  // its header.
  const TRemoteMessage& GetRequestBuffer() const { return request_; }
  // Zeroes the request buffer: one that carried a password.
  void WipeRequest() { request_.Wipe(); }
  // Sends the whole request. A failure disconnects and raises
  // ZEFTAR_REMOTECOMMLOST.
  void SendRequest();
  // Waits for, reads and unpacks one reply. A lost connection, a reply cut
  // short or damaged, or one that stops arriving for a whole RemoteTimeout
  // in the middle, disconnects and raises ZEFTAR_REMOTECOMMLOST.
  void ReceiveReply();
  // SendRequest, then replies until the final one, handing every callback
  // a server asks for to handler (or ignoring it without one). A failed
  // send reconnects and sends the same request once more (the server never
  // had all of it). A reply lost after the whole request went out does the
  // same only for a request that cannot have changed the server's state
  // (RequestChangesServerState); any other raises ZEFTAR_REMOTECOMMLOST, since
  // the server may have carried it out. A second failure passes on.
  void SendReceive(const TRemoteCallbackHandler& handler = {});
  // Replies until one that is not a callback (the request's final reply),
  // handing each callback to handler; returns the final reply's code.
  uint16_t ReceiveFinalReply(const TRemoteCallbackHandler& handler);
  // Answers a callback: REQUEST_CALLBACKRESPONSE with each byte as a block,
  // sent without waiting for a reply. It is built apart from the request,
  // so the request itself can still be sent again after a reconnect.
  void SendCallbackResponse(std::initializer_list<uint8_t> bytes);

  // ---- Remote client: reading the reply --------------------------------
  // 0, an engine error code, or ZEFTAR_REMOTECALLBACK.
  uint16_t GetReplyCode() const;
  // Each read raises ZEFTAR_UNCOMPRESS when the block, or its length, would
  // run past the reply's end.
  // Copies the next block into buffer (refusing one longer than capacity)
  // and returns its length.
  uint32_t ReadReplyBlock(void* buffer, uint32_t capacity);
  // The next block must be exactly size bytes.
  void ReadReplyValue(void* buffer, uint32_t size);
  uint8_t ReadReplyU8();
  bool ReadReplyBool() { return ReadReplyU8() != 0; }
  uint16_t ReadReplyU16();
  uint32_t ReadReplyU32();
  int64_t ReadReplyI64();
  std::string ReadReplyString();
  // The whole reply, for cursors that keep a record block for later reads.
  const TRemoteMessage& GetReplyBuffer() const { return reply_; }
  TRemoteMessage& GetReplyBuffer() { return reply_; }
  // A reply code other than 0 raises that engine error with the server's
  // name and the six texts the reply carries (user, database, table, field,
  // index, message).
  void CheckReplyError();

  // ---- Remote client: connection and login -----------------------------
  // Reconnects when the connection was lost.
  void CheckConnected();
  // RemoteHost when set, else RemoteAddress: the server in every message.
  std::string GetServerAddress() const;
  // Opens the connection and exchanges the connect parameters: the server
  // gives the session id and its version. Nothing when connected.
  void Connect();
  // Opens the connection again and resumes the server's session of the
  // same id. Nothing when connected.
  void Reconnect();
  void Disconnect();
  // Logs in with RemoteUser and RemotePassword, asking OnRemoteLogin when
  // either is missing; three refusals raise ZEFTAR_REMOTEINVLOGIN, and a
  // cancelled login raises EAbort (shown to nobody). Both end disconnected.
  void Login();
  // Tells the server, then disconnects.
  void Logout();
  // Sends the settings the server's cursors use.
  void SendSessionParams();
  void SetLoginCallback(TRemoteLoginEvent callback) { OnRemoteLogin = std::move(callback); }
  void SetTraceCallback(TRemoteTraceEvent callback) { OnRemoteTrace = std::move(callback); }
  bool DoLogin();
  // A trace callback that throws is ignored.
  void DoTrace(const std::string& text);
  // The server's version is at least this (a kServerVersion... constant).
  bool ServerVersionAtLeast(int64_t version) const { return serverVersion_ >= version; }
  TRemoteLoginEvent OnRemoteLogin;
  TRemoteTraceEvent OnRemoteTrace;

  // ---- Passwords -------------------------------------------------------
  // An empty password, or one already listed, is not added.
  void AddPassword(const std::string& password);
  // Removes the first entry equal to it.
  void DelPassword(const std::string& password);
  void DelAllPasswords();
  // Case-sensitive; a remote session keeps no list and answers False.
  bool HasPassword(const std::string& password) const;
  size_t PasswordCount() const { return passwords_.size(); }

  // ---- Data directories ------------------------------------------------
  // Opens the directory of that name and path, or shares the open one of
  // the same path (a second name for a path gets the first directory). The
  // name "Memory" with an empty path is the in-memory database.
  TDataDirectory* OpenDataDir(const std::string& name, const std::string& path, bool noRequest);
  // Releases one use; the last frees the directory.
  void CloseDataDir(TDataDirectory* directory, bool noRequest);
  void FreeDataDirs();
  const std::vector<TDataDirectory*>& DataDirectories() const { return dataDirectories_; }

  // ---- Hooks of the SQL engine -----------------------------------------
  // Each does nothing while unset, which leaves the default in place.
  // The path of the in-memory tables' directory ('' gives the in-memory one).
  std::function<void(std::string& directory)> OnGetMemoryDirectory;
  // The path of a database name written in a statement.
  std::function<void(const std::string& database, std::string& directory)> OnGetDatabaseDirectory;
  std::function<void(const std::string& database, uint8_t& flag)> OnGetDatabaseFlag;
  // Told before a statement runs: 0 SELECT, 1 INSERT, 2 UPDATE, 3 DELETE,
  // 4 CREATE, 5 ALTER, 6 DROP.
  std::function<void(TDataDirectory* directory, uint8_t category)> OnStatementNotify;
  void DoGetMemoryDirectory(std::string& directory) const;
  void DoGetDatabaseDirectory(const std::string& database, std::string& directory) const;
  void DoGetDatabaseFlag(const std::string& database, uint8_t& flag) const;
  void DoStatementNotify(TDataDirectory* directory, uint8_t category) const;

  // What a remote path that has no request yet answers (the cursor's, until
  // its requests are added): no connection to the server.
  [[noreturn]] void RaiseRemoteUnavailable() const;

 private:
  void ParamsChanged();
  TDataDirectory* RemoteOpenDataDir(const std::string& name, bool noRequest);
  void RemoteCloseDataDir(TDataDirectory* directory);
  // A request without blocks but the given text (passwords), checked.
  void SendTextRequest(uint16_t code, const std::string& text);
  bool Compressing() const;
  // A new directory of the list, with one use.
  TDataDirectory* AddDataDir(const std::string& name, const std::string& path);
  void OpenConnection(bool again);
  void ConnectExchange(void (TDataSession::*exchange)());
  void SendConnectParams();
  void SendReconnect();
  void WriteClientIdentification();
  void SendOnly(const TRemoteMessage& message);
  [[noreturn]] void RaiseCommLost();

  bool serverSide_;
  std::vector<TDataDirectory*> dataDirectories_;
  std::string workingDir_;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint32_t recordBufferSize_ = 16384;
  uint32_t maxRecordBuffers_ = 8192;
  uint32_t indexBufferSize_ = 16384;
  uint32_t transactionBufferSize_ = 16u << 20;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  uint8_t lockProtocol_ = lpPessimistic;
  uint32_t lockEscalationCount_ = 1000;
  bool remote_ = false;
  bool remoteLAN_ = true;
  bool connected_ = false;
  bool loggedIn_ = false;
  int64_t serverVersion_ = 0;
  uint32_t remoteSessionId_ = 0;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  int32_t remotePort_ = 12005;
  std::string remoteService_;
  std::string remoteUser_;
  std::string remotePassword_;
  bool remoteTrace_ = false;
  uint32_t remoteTimeout_ = 300;
  uint32_t replyLimit_ = kDefaultReplyLimit;
  std::unique_ptr<TClientSocket> clientSocket_;
  bool inConnectExchange_ = false;
  TRemoteMessage request_;
  TRemoteMessage reply_;
  // Callback answers and the reconnect request, built apart so that the
  // request they interrupt stays as it was.
  TRemoteMessage side_;
};
