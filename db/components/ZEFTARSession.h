#pragma once
// Sessions: the client's handle on one engine session (TDataSession). A
// session carries the settings the engine session works with, the table
// passwords, and, for a remote session, the connection settings and login.
// Databases and datasets name their session; every engine call they make
// goes through the session's lock.
//
// All sessions of the process are in SessionList(). The first session ever
// added, DefaultSession() ("Default"), owns the engine's global state: its
// activation starts the engine and its deactivation stops it; activating
// any other session activates it first.
//
// One re-entrant engine access lock serialises every engine call of every
// session. Lock() enters it (and activates the session, or makes its engine
// session the current one, on the first level); Unlock() leaves it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/engine/DataSession.h"
#include "platform/Component.h"

class TDataCursor;
class TDataDirectory;
class TZEFTARDatabase;
class TZEFTARSession;

enum TSessionType : uint8_t { stLocal, stRemote };
// rtLAN sends the remote payloads as they are, rtInternet compressed.
enum TRemoteType : uint8_t { rtLAN, rtInternet };

// What every component's EngineVersion property reads.
inline constexpr const char* kZEFTAREngineVersion = "3.27";

using TNotifyEvent = std::function<void(TComponent& sender)>;
// Asked when an encrypted table needs a password the session lacks; set
// Continue to retry the open with the session's passwords.
using TZEFTARPasswordEvent = std::function<void(TZEFTARSession& sender, bool& Continue)>;
using TLoginEvent = std::function<void(TZEFTARSession& sender, std::string& userName,
                                       std::string& password, bool& Continue)>;
using TTraceEvent = std::function<void(TZEFTARSession& sender, const std::string& traceMessage)>;

// The table-password dialog and the remote-login dialog live in the window
// layer, which installs them; without one the session answers "do not
// retry". Each setter returns the one installed before.
using TPasswordDialogFunction = std::function<bool(TZEFTARSession& session)>;
using TRemoteLoginDialogFunction = std::function<bool(std::string& userName, std::string& password)>;
TPasswordDialogFunction SetPasswordDialogFunction(TPasswordDialogFunction dialog);
TRemoteLoginDialogFunction SetRemoteLoginDialogFunction(TRemoteLoginDialogFunction dialog);

// Names of sessions and databases compare without regard to ASCII case.
bool SameComponentName(const std::string& a, const std::string& b);

class TZEFTARSessionList {
 public:
  TZEFTARSessionList() = default;
  // Frees every session still listed, last first.
  ~TZEFTARSessionList();
  TZEFTARSessionList(const TZEFTARSessionList&) = delete;
  TZEFTARSessionList& operator=(const TZEFTARSessionList&) = delete;

  // The first session ever added becomes the default session.
  void AddSession(TZEFTARSession* session);
  void RemoveSession(TZEFTARSession* session);
  // '' gives DefaultSession(); otherwise a search without regard to case.
  TZEFTARSession* FindSession(const std::string& name) const;
  // FindSession, failing with "Session name %s is not valid.".
  TZEFTARSession* GetSession(const std::string& name) const;
  void FreeAllSessions();
  int Count() const;
  TZEFTARSession* Sessions(int index) const;

  // The automatic-name numbers in use: the lowest free one is taken.
  int TakeAutoSessionNumber();
  void ReleaseAutoSessionNumber(int number);

 private:
  mutable std::recursive_mutex mu_;
  std::vector<TZEFTARSession*> sessions_;
  std::vector<bool> autoNumbers_;
  bool hadSession_ = false;
};

// The process's session list and default session, made on first use (list
// first, then the session named "Default").
TZEFTARSessionList& SessionList();
TZEFTARSession* DefaultSession();
// Frees the list and with it every session (the default one last, which
// stops the engine). The next use makes them anew.
void FinalizeSessionList();
// The one lock every engine call of every session is made under.
std::recursive_mutex& EngineAccessLock();

class TZEFTARSession : public TComponent {
 public:
  // Fails with "This auto-session already exists." when the owner already
  // owns a session with an automatic name.
  explicit TZEFTARSession(TComponent* owner = nullptr);
  // Deactivates, leaves the session list, frees what it owns.
  ~TZEFTARSession() override;

  void Loaded() override;
  void SetName(const std::string& name) override;

  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return engineSession_ != nullptr; }
  void SetActive(bool value);
  // The engine session while active, else null.
  TDataSession* EngineSession() const { return engineSession_; }
  bool IsDefault() const { return isDefault_; }

  // ---- Session lock ----------------------------------------------------
  void Lock();
  void Unlock();
  int32_t LockCount() const { return lockCount_; }

  // ---- Table passwords (each at most 255 characters) -------------------
  void AddTablePassword(const std::string& password);
  void RemoveTablePassword(const std::string& password);
  void ClearTablePasswords();
  // The session holds that table password (case-sensitive).
  bool HasTablePassword(const std::string& password);

  // The engine asks this when an encrypted table needs a password; True
  // retries the open. OnPassword decides when assigned, else the installed
  // password dialog.
  bool PasswordCallback();
  // PasswordCallback in the form a cursor takes.
  std::function<bool(TDataCursor& cursor)> CursorPasswordCallback();
  // The engine asks these during a remote login and for every trace.
  bool RemoteLoginCallback(std::string& userName, std::string& password);
  bool RemoteTraceCallback(const std::string& traceMessage);
  // True while the engine may call RemoteLoginCallback (during the login).
  bool LoginCallbackSet() const { return loginCallbackSet_; }

  // ---- Databases -------------------------------------------------------
  // A database of that name used once more: an existing one, or a temporary
  // one made on the spot; it is opened.
  TZEFTARDatabase* OpenDatabase(const std::string& name, TComponent* owner = nullptr);
  // One use less; the last closes it (or frees it, when temporary) unless it
  // keeps its connection.
  void CloseDatabase(TZEFTARDatabase* database);
  TZEFTARDatabase* FindDatabase(const std::string& name) const;
  TZEFTARDatabase* DoFindDatabase(const std::string& name, TComponent* owner) const;
  TDataDirectory* FindSharedHandle(const std::string& name) const;
  void AddDatabase(TZEFTARDatabase* database);
  void RemoveDatabase(TZEFTARDatabase* database);
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TZEFTARDatabase* Databases(int index) const { return databases_.at(index); }

  // ---- Properties ------------------------------------------------------
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  int32_t AutoSessionNumber() const { return autoSessionNumber_; }
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool value) { keepConnections_ = value; }
  std::string EngineVersion() const { return kZEFTAREngineVersion; }
  void SetEngineVersion(const std::string&) {}

  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  // Values above 100 are ignored.
  void SetProgressSteps(uint16_t value);
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);

  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);
  TRemoteType RemoteType() const { return remoteType_; }
  void SetRemoteType(TRemoteType value);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  // Kept only to log in; never written to a log or shown.
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& value);

  // The cache budgets the engine session's table files size their caches
  // by; they have no property of their own.
  int32_t RecordCacheBytes() const { return recordCacheBytes_; }
  int32_t RecordCacheCount() const { return recordCacheCount_; }
  int32_t IndexBufferBytes() const { return indexBufferBytes_; }
  int32_t BlobCacheBytes() const { return blobCacheBytes_; }
  int32_t BlobCacheCount() const { return blobCacheCount_; }

  TNotifyEvent OnStartup;
  TZEFTARPasswordEvent OnPassword;
  TLoginEvent OnRemoteLogin;
  TTraceEvent OnRemoteTrace;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TZEFTARSessionList;
  static TComponent* CheckOwner(TComponent* owner);

  void StartSession();
  void StopSession();
  void ApplySettings();
  void ConnectRemote();
  void UpdateAutoSessionName();
  void CheckInactive() const;
  // Stores a setting that an active engine session takes at once.
  template <typename T>
  void ChangeLive(T& field, T value, void (TZEFTARSession::*apply)());
  void ApplyPrivateDir();
  void ApplyProgressSteps();
  void ApplyForceBufferFlush();
  void ApplyStrictChangeDetection();
  void ApplyLockRetryCount();
  void ApplyLockWaitTime();
  void ApplyLockProtocol();
  void ApplyRemoteTrace();

  TDataSession* engineSession_ = nullptr;
  std::vector<TZEFTARDatabase*> databases_;
  bool streamedActive_ = false;
  bool keepConnections_ = true;
  bool isDefault_ = false;
  bool autoSessionName_ = false;
  bool updatingAutoName_ = false;
  std::string sessionName_;
  int32_t autoSessionNumber_ = -1;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  int32_t lockCount_ = 0;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  TSessionType sessionType_ = stLocal;
  TRemoteType remoteType_ = rtLAN;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  bool loginCallbackSet_ = false;
  int32_t recordCacheBytes_ = 16384;
  int32_t recordCacheCount_ = 8192;
  int32_t indexBufferBytes_ = 16384;
  int32_t blobCacheBytes_ = 32768;
  int32_t blobCacheCount_ = 8192;
};

// Holds a session's lock for a scope.
class TZEFTARSessionLock {
 public:
  explicit TZEFTARSessionLock(TZEFTARSession& session) : session_(session) { session_.Lock(); }
  ~TZEFTARSessionLock() { session_.Unlock(); }
  TZEFTARSessionLock(const TZEFTARSessionLock&) = delete;
  TZEFTARSessionLock& operator=(const TZEFTARSessionLock&) = delete;

 private:
  TZEFTARSession& session_;
};
