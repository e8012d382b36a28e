#pragma once
// A session of the engine: the settings every table and cursor of it
// consults (lock retries and wait, change detection, buffer flushing,
// progress steps, the folder for temporary files), the table passwords it
// may use, the cache budgets of its table files, and its open data
// directories, shared by path.
//
// A session works locally on table files, or, with Remote set, through a
// database server. The remote client is not part of this library yet: every
// operation keeps its remote path apart (the Remote... members), and those
// paths refuse with ZEFTAR_REMOTECONNECT until the client is added.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TDataDirectory;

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
  void SetLockProtocol(uint8_t value);

  // Cache budgets of every table file of the session, fixed at creation.
  uint32_t RecordBufferSize() const { return 16384; }
  uint32_t MaxRecordBuffers() const { return 8192; }
  uint32_t IndexBufferSize() const { return 16384; }
  uint32_t BlobBufferSize() const { return 32768; }
  uint32_t MaxBlobBuffers() const { return 8192; }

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
  // The login; the password is kept only for the login exchange.
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value) { remoteUser_ = value; }
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& value) { remotePassword_ = value; }
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value) { remoteTrace_ = value; }
  // Seconds a request waits for its reply.
  uint32_t RemoteTimeout() const { return remoteTimeout_; }
  void SetRemoteTimeout(uint32_t value) { remoteTimeout_ = value; }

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

  // What every remote path of the session and its directories answers
  // until the remote client is added: no connection to the server.
  [[noreturn]] void RaiseRemoteUnavailable() const;

 private:
  void ParamsChanged();
  TDataDirectory* RemoteOpenDataDir(const std::string& name, bool noRequest);
  void RemoteCloseDataDir(TDataDirectory* directory);

  bool serverSide_;
  std::vector<TDataDirectory*> dataDirectories_;
  std::string workingDir_;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  uint8_t lockProtocol_ = lpPessimistic;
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
};
