/*
 * Keeps the process's database sessions in one list and drives their life: activation obtains an
 * engine session, pushes the stored settings into it and, for a remote type, connects and logs in.
 * Methods that need the engine take the session lock first, which activates the session on demand,
 * so their bodies can use engineSession_ without a null test. Stopping closes the databases before
 * the engine session is released. Where both locks are needed, the engine lock is taken before the
 * list lock. Settings stored while inactive reach the engine at the next start; the connection
 * settings, apart from the trace flag, can be changed only while inactive.
 */
#include "db/components/ZEFTARSession.h"

#include <algorithm>
#include <exception>

#include "db/components/ComponentErrors.h"
#include "db/components/DataSetLink.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/engine/Engine.h"
#include "platform/Messages.h"

namespace {

// Texts handed to the engine are cut to this many characters.
constexpr size_t kEngineTextLength = 255;
constexpr uint16_t kMaxProgressSteps = 100;
constexpr const char* kDefaultSessionName = "Default";
constexpr const char* kMemoryDatabase = "Memory";

TZEFTARSessionList* gSessionList = nullptr;
TZEFTARSession* gDefaultSession = nullptr;
TPasswordDialogFunction gPasswordDialog;
TRemoteLoginDialogFunction gRemoteLoginDialog;

// Shortens only the copy given to the engine; the session's fields keep the full text. A 300-byte
// string yields its first 255 bytes, and one of exactly 255 passes unchanged.
std::string Cut(const std::string& text) {
  return text.size() > kEngineTextLength ? text.substr(0, kEngineTextLength) : text;
}

// Folds only a to z, independent of the locale, so bytes outside ASCII must match exactly in a
// name comparison.
char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The sessions of an owner other than the one given.
template <typename Visit>
void ForSiblingSessions(const TZEFTARSession& self, Visit visit) {
  // A session without an owner has no siblings, so the visitor is not called at all.
  TComponent* owner = self.Owner();
  if (!owner) return;
  for (int i = 0; i < owner->ComponentCount(); ++i)
    if (auto* other = dynamic_cast<TZEFTARSession*>(owner->Components(i)); other && other != &self)
      visit(*other);
}

}  // namespace

bool SameComponentName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

// After the swap the parameter holds the former dialog, which goes back to the caller so that it
// can be reinstalled later. Passing an empty function uninstalls the dialog.
TPasswordDialogFunction SetPasswordDialogFunction(TPasswordDialogFunction dialog) {
  std::swap(gPasswordDialog, dialog);
  return dialog;
}

TRemoteLoginDialogFunction SetRemoteLoginDialogFunction(TRemoteLoginDialogFunction dialog) {
  std::swap(gRemoteLoginDialog, dialog);
  return dialog;
}

std::recursive_mutex& EngineAccessLock() {
  // Re-entrance is required: Lock holds this mutex while StartSession takes it again, and starting
  // one session may start the default one inside the same call.
  static std::recursive_mutex lock;
  return lock;
}

// ---- Globals ---------------------------------------------------------------

TZEFTARSessionList& SessionList() {
  if (!gSessionList) {
    // The pointer must be set before the default session is built, because the session's
    // constructor and SetSessionName both call SessionList() again; with the pointer still null
    // that would recurse without end. Building the default session here also makes it the first
    // one added, which is what gives it isDefault_.
    gSessionList = new TZEFTARSessionList;
    gDefaultSession = new TZEFTARSession(nullptr);
    gDefaultSession->SetSessionName(kDefaultSessionName);
  }
  return *gSessionList;
}

TZEFTARSession* DefaultSession() {
  // Called for its side effect of creating the list and the default session on first use.
  SessionList();
  return gDefaultSession;
}

void FinalizeSessionList() {
  TZEFTARSessionList* list = gSessionList;
  if (!list) return;
  // The global pointers are cleared after the delete, not before, since the destructor of a listed
  // session still reaches the list through gSessionList to release its automatic number and take
  // itself out.
  delete list;
  gSessionList = nullptr;
  gDefaultSession = nullptr;
}

// ---- TZEFTARSessionList ----------------------------------------------------

TZEFTARSessionList::~TZEFTARSessionList() { FreeAllSessions(); }

void TZEFTARSessionList::AddSession(TZEFTARSession* session) {
  std::lock_guard guard(mu_);
  // The flag stays set when sessions leave, so a session added after the default one has gone does
  // not inherit its role. Only a new list starts over.
  if (!hadSession_) {
    hadSession_ = true;
    session->isDefault_ = true;
  }
  sessions_.push_back(session);
}

void TZEFTARSessionList::RemoveSession(TZEFTARSession* session) {
  std::lock_guard guard(mu_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it != sessions_.end()) sessions_.erase(it);
}

TZEFTARSession* TZEFTARSessionList::FindSession(const std::string& name) const {
  // Returns the global directly without searching, so the result is null once the default session
  // has been freed.
  if (name.empty()) return gDefaultSession;
  std::lock_guard guard(mu_);
  for (TZEFTARSession* session : sessions_)
    if (SameComponentName(session->SessionName(), name)) return session;
  return nullptr;
}

TZEFTARSession* TZEFTARSessionList::GetSession(const std::string& name) const {
  TZEFTARSession* session = FindSession(name);
  if (!session) RaiseDatabaseError(ComponentErrors::kSessionNameInvalid, name);
  return session;
}

void TZEFTARSessionList::FreeAllSessions() {
  for (;;) {
    TZEFTARSession* last = nullptr;
    {
      std::lock_guard guard(mu_);
      if (sessions_.empty()) break;
      last = sessions_.back();
      // A session owned by another component is freed here all the same:
      // the list outlives nothing it holds. It leaves its owner as it goes.
      if (last == gDefaultSession) gDefaultSession = nullptr;
    }
    // Freed outside the list lock: a session going takes the engine lock,
    // and whoever holds the engine lock may be looking a session up.
    delete last;  // takes itself out of the list
    // Keeps the loop moving: if the destructor left the pointer in the list, it is dropped here,
    // as otherwise the next pass would delete the same session twice.
    std::lock_guard guard(mu_);
    if (!sessions_.empty() && sessions_.back() == last) sessions_.pop_back();
  }
}

int TZEFTARSessionList::Count() const {
  std::lock_guard guard(mu_);
  return static_cast<int>(sessions_.size());
}

TZEFTARSession* TZEFTARSessionList::Sessions(int index) const {
  std::lock_guard guard(mu_);
  // The bounds-checked access throws std::out_of_range for a bad index, including a negative one,
  // which converts to a huge unsigned value.
  return sessions_.at(index);
}

int TZEFTARSessionList::TakeAutoSessionNumber() {
  std::lock_guard guard(mu_);
  // Slots are reused before the vector grows. With {true, false, true} the result is 1; with
  // {true, true} it is 2 and a third slot is added. The number is computed before push_back, which
  // may invalidate the iterator.
  auto free = std::find(autoNumbers_.begin(), autoNumbers_.end(), false);
  const int number = static_cast<int>(free - autoNumbers_.begin());
  if (free == autoNumbers_.end()) autoNumbers_.push_back(true);
  else *free = true;
  return number;
}

void TZEFTARSessionList::ReleaseAutoSessionNumber(int number) {
  std::lock_guard guard(mu_);
  // The range test lets a session without a number, which holds -1, be released harmlessly.
  if (number >= 0 && number < static_cast<int>(autoNumbers_.size())) autoNumbers_[number] = false;
}

// ---- TZEFTARSession: life ----------------------------------------------------

TComponent* TZEFTARSession::CheckOwner(TComponent* owner) {
  // Runs while the base class argument is evaluated, so a refusal throws before the new session is
  // attached to its owner or put in the list.
  if (!owner) return owner;
  for (int i = 0; i < owner->ComponentCount(); ++i)
    if (auto* other = dynamic_cast<TZEFTARSession*>(owner->Components(i)); other && other->AutoSessionName())
      RaiseDatabaseError(ComponentErrors::kAutoSessionExists);
  return owner;
}

TZEFTARSession::TZEFTARSession(TComponent* owner) : TComponent(CheckOwner(owner)) {
  SessionList().AddSession(this);
  AnnounceInsertion();
}

TZEFTARSession::~TZEFTARSession() {
  // A destructor must not let an exception out, and StopSession rethrows the first close or logout
  // failure once its teardown is done.
  try {
    SetActive(false);
  } catch (...) {
    // Going away regardless; the engine session is gone either way.
  }
  if (autoSessionName_) {
    // Takes the engine lock before the list lock inside ReleaseAutoSessionNumber, the same order
    // as in SetAutoSessionName; reversing it in one place could deadlock two threads.
    std::lock_guard engine(EngineAccessLock());
    if (gSessionList) gSessionList->ReleaseAutoSessionNumber(autoSessionNumber_);
  }
  // Databases that name this session let go of it while it can still answer.
  AnnounceRemoval();
  // Tests the pointer instead of calling SessionList(), which would build a new list and default
  // session during teardown.
  if (gSessionList) gSessionList->RemoveSession(this);
  if (gDefaultSession == this) gDefaultSession = nullptr;
  DestroyComponents();
  // Walks a copy, because a database that calls RemoveDatabase while being detached would
  // otherwise invalidate the iteration.
  for (TZEFTARDatabase* database : std::vector<TZEFTARDatabase*>(databases_)) database->AssignSession(nullptr);
  databases_.clear();
}

void TZEFTARSession::Loaded() {
  TComponent::Loaded();
  try {
    // The name comes before activation: SetSessionName refuses an active session, and StartSession
    // refuses an empty name.
    if (autoSessionName_) UpdateAutoSessionName();
    if (streamedActive_) SetActive(true);
  } catch (const std::exception& e) {
    // At design time the problem is shown and the form still loads.
    if (!IsDesigning()) throw;
    ShowMessage(e.what());
  }
}

void TZEFTARSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  // The automatic name is built from the component name, so it has to follow a rename.
  if (autoSessionName_) UpdateAutoSessionName();
}

void TZEFTARSession::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Only a session with an automatic name adopts newcomers, and only those with its own owner.
  // Datasets and databases added later are thus bound to it without naming it themselves, while
  // UpdateAutoSessionName handles those already present.
  if (!autoSessionName_ || operation != TOperation::opInsert || !component || component == this) return;
  if (component->Owner() != Owner()) return;
  if (auto* dataSet = dynamic_cast<TZEFTARDataSetLink*>(component))
    dataSet->SetDataSetSessionName(sessionName_);
  else if (auto* database = dynamic_cast<TZEFTARDatabase*>(component))
    database->AssignSession(this);
}

// ---- Activation ------------------------------------------------------------

void TZEFTARSession::SetActive(bool value) {
  // While properties are being loaded, the name and settings may not have arrived yet, so the wish
  // is only remembered and Loaded carries it out.
  if (IsLoading()) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) StartSession();
  else StopSession();
}

void TZEFTARSession::StartSession() {
  std::lock_guard engine(EngineAccessLock());
  // Runs before the name test, so a handler can still supply a session name or change settings
  // that are refused once the session is active.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) RaiseDatabaseError(ComponentErrors::kSessionNameMissing);
  // The engine has to be running before a further data session is created in it, and only the
  // default session's start initialises it. The comparison with this stops the default session
  // from activating itself recursively.
  if (TZEFTARSession* first = DefaultSession(); first && first != this) first->SetActive(true);
  if (isDefault_) {
    InitializeEngine();
    engineSession_ = GetDefaultSession();
  } else {
    CreateDataSession(engineSession_, false);
  }
  try {
    ApplySettings();
    if (sessionType_ == stLocal) engineSession_->SetRemote(false);
    else ConnectRemote();
  } catch (...) {
    // engineSession_ is already set here, so Active() would report true for a half-configured
    // session if this teardown were left out.
    StopSession();
    throw;
  }
}

// Covers the settings common to local and remote sessions. A setting that ChangeLive stores while
// the session is inactive must also be pushed here or in ConnectRemote, or it is lost at the next
// start.
void TZEFTARSession::ApplySettings() {
  engineSession_->SetPrivateDir(Cut(privateDir_));
  engineSession_->SetStrictChangeDetection(strictChangeDetection_);
  engineSession_->SetForceBufferFlush(forceBufferFlush_);
  engineSession_->SetLockRetryCount(lockRetryCount_);
  engineSession_->SetLockWaitTime(lockWaitTime_);
  engineSession_->SetLockProtocol(lockProtocol_);
  engineSession_->SetProgressSteps(progressSteps_);
  // The cache budgets stay at the engine session's own values, which are the
  // same defaults these hold; the engine session takes no others.
}

void TZEFTARSession::ConnectRemote() {
  engineSession_->SetRemoteLAN(remoteType_ == rtLAN);
  engineSession_->SetRemoteHost(Cut(remoteHost_));
  engineSession_->SetRemoteAddress(Cut(remoteAddress_));
  engineSession_->SetRemotePort(remotePort_);
  engineSession_->SetRemoteService(Cut(remoteService_));
  engineSession_->SetRemoteTrace(remoteTrace_);
  engineSession_->SetRemoteUser(Cut(remoteUser_));
  engineSession_->SetRemotePassword(Cut(remotePassword_));
  // The host, port and credentials are handed over before the session is switched to remote and
  // connected; the login then follows on the open connection.
  engineSession_->SetRemote(true);
  engineSession_->Connect();
  // The lambda holds a plain pointer to this session, so StopSession withdraws it before the
  // engine session is let go.
  engineSession_->SetTraceCallback([this](const std::string& text) { RemoteTraceCallback(text); });
  // The login callback is offered only for the length of the login, and
  // withdrawn also when the login fails.
  engineSession_->SetLoginCallback(
      [this](std::string& user, std::string& password) { return RemoteLoginCallback(user, password); });
  loginCallbackSet_ = true;
  try {
    engineSession_->Login();
    engineSession_->SendSessionParams();
  } catch (...) {
    engineSession_->SetLoginCallback(nullptr);
    loginCallbackSet_ = false;
    throw;
  }
  engineSession_->SetLoginCallback(nullptr);
  loginCallbackSet_ = false;
}

void TZEFTARSession::StopSession() {
  std::lock_guard engine(EngineAccessLock());
  // Makes this engine session the current one, since another session may have been current until
  // now, before its databases are closed.
  SetDefaultSession(engineSession_);
  // Every database is closed (temporary ones freed) even when one fails; the
  // first failure is reported afterwards.
  std::exception_ptr failure;
  // Walks backwards by index because deleting or closing a database can shrink the vector. If the
  // step at index 2 of three entries leaves just one, index 1 is now out of range and is skipped
  // by the test below, and index 0 is still handled.
  for (size_t i = databases_.size(); i-- > 0;) {
    if (i >= databases_.size()) continue;
    TZEFTARDatabase* database = databases_[i];
    try {
      if (database->Temporary() && !database->IsDestroying()) delete database;
      else database->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // The type still matches the one used at the start, because SetSessionType refuses an active
  // session.
  if (sessionType_ == stRemote && engineSession_) {
    try {
      engineSession_->Logout();
    } catch (...) {
      // The server may be gone already; the session ends all the same.
      if (!failure) failure = std::current_exception();
    }
    engineSession_->SetTraceCallback(nullptr);
  }
  if (isDefault_) {
    ShutdownEngine();
  } else {
    FreeDataSession(engineSession_);
    // Hands the current role back to the default session's engine session, so that the freed one
    // is not left current. The global is read directly, as DefaultSession() could create a new
    // session here.
    TZEFTARSession* first = gDefaultSession;
    SetDefaultSession(first && first != this ? first->engineSession_ : nullptr);
  }
  // Cleared before the rethrow, so the session counts as inactive even when the caller receives a
  // failure.
  engineSession_ = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// ---- Lock ------------------------------------------------------------------

void TZEFTARSession::Lock() {
  // Every level enters the re-entrant lock, so a second thread using the
  // same session waits for the first one's last Unlock.
  EngineAccessLock().lock();
  // The count is changed only while the engine lock is held. Nested levels skip the setup because
  // the first one has already activated the session or made it current.
  if (++lockCount_ > 1) return;
  try {
    if (engineSession_) SetDefaultSession(engineSession_);
    else SetActive(true);
  } catch (...) {
    // Undoes both the count and the mutex, so a failed Lock must not be paired with an Unlock.
    // TZEFTARSessionLock meets this by itself: when its constructor throws, its destructor does
    // not run.
    --lockCount_;
    EngineAccessLock().unlock();
    throw;
  }
}

void TZEFTARSession::Unlock() {
  // A surplus call is ignored without touching the mutex. Otherwise the call must come from the
  // thread that locked. The session stays active after the last level, even if Lock was what
  // activated it.
  if (lockCount_ <= 0) return;
  --lockCount_;
  EngineAccessLock().unlock();
}

// ---- Passwords -------------------------------------------------------------

void TZEFTARSession::AddTablePassword(const std::string& password) {
  // An inactive session is activated by this lock, so adding a password can start the engine and,
  // for a remote session, trigger a login.
  TZEFTARSessionLock lock(*this);
  engineSession_->AddPassword(Cut(password));
}

void TZEFTARSession::RemoveTablePassword(const std::string& password) {
  TZEFTARSessionLock lock(*this);
  engineSession_->DelPassword(Cut(password));
}

void TZEFTARSession::ClearTablePasswords() {
  TZEFTARSessionLock lock(*this);
  engineSession_->DelAllPasswords();
}

bool TZEFTARSession::HasTablePassword(const std::string& password) {
  TZEFTARSessionLock lock(*this);
  // Cut the same way as when adding, so a 300-byte password that was added is found again; two
  // passwords that share their first 255 bytes count as one.
  return engineSession_->HasPassword(Cut(password));
}

bool TZEFTARSession::PasswordCallback() {
  if (OnPassword) {
    // Starts as false, so a handler that leaves the flag alone declines the retry.
    bool retry = false;
    OnPassword(*this, retry);
    return retry;
  }
  return gPasswordDialog ? gPasswordDialog(*this) : false;
}

std::function<bool(TDataCursor& cursor)> TZEFTARSession::CursorPasswordCallback() {
  // The returned function captures this session by pointer and must not be called after the
  // session is destroyed.
  return [this](TDataCursor&) { return PasswordCallback(); };
}

bool TZEFTARSession::RemoteLoginCallback(std::string& userName, std::string& password) {
  // Starts as true, unlike in PasswordCallback: a handler that only fills in the user and password
  // lets the login go ahead. With neither handler nor dialog the login is declined.
  bool go = true;
  if (OnRemoteLogin) OnRemoteLogin(*this, userName, password, go);
  else go = gRemoteLoginDialog ? gRemoteLoginDialog(userName, password) : false;
  userName = Cut(userName);
  password = Cut(password);
  return go;
}

bool TZEFTARSession::RemoteTraceCallback(const std::string& traceMessage) {
  if (OnRemoteTrace) OnRemoteTrace(*this, traceMessage);
  return true;
}

// ---- Databases -------------------------------------------------------------

TZEFTARDatabase* TZEFTARSession::OpenDatabase(const std::string& name, TComponent* owner) {
  // Held for the whole call, so finding, creating and opening form one step as far as other users
  // of the lock are concerned.
  TZEFTARSessionLock lock(*this);
  TZEFTARDatabase* database = DoFindDatabase(name, owner);
  bool made = false;
  if (!database) {
    // Owned by this session, so DestroyComponents in the destructor frees it if nothing has done
    // so earlier.
    database = new TZEFTARDatabase(this);
    made = true;
    try {
      database->SetTemporary(true);
      database->SetDatabaseName(name);
      const bool remote = sessionType_ == stRemote;
      // The name Memory, in any ASCII case, gets no directory in a local session. Other names are
      // used as the directory locally, and as the remote database name in a remote session.
      if (SameComponentName(name, kMemoryDatabase)) {
        if (remote) database->SetRemoteDatabase(name);
      } else if (remote) {
        database->SetRemoteDatabase(name);
      } else {
        database->SetDirectory(name);
      }
      // With the default of true, CloseDatabase leaves the temporary database open at zero uses,
      // ready for the next OpenDatabase, and StopSession frees it.
      database->SetKeepConnection(keepConnections_);
    } catch (...) {
      delete database;
      throw;
    }
  }
  try {
    database->Open();
  } catch (...) {
    // A database made for this call and never opened is not left behind.
    if (made) delete database;
    throw;
  }
  // Counted only after a successful open, so a caller that received an exception has nothing to
  // give back through CloseDatabase.
  database->AddReference();
  return database;
}

void TZEFTARSession::CloseDatabase(TZEFTARDatabase* database) {
  if (!database) return;
  database->ReleaseReference();
  // With two uses, the first call drops the count to one and stops here; the second reaches zero
  // and goes on unless the connection is to be kept. A temporary database may be deleted below, so
  // the caller must not use the pointer afterwards.
  if (database->RefCount() > 0 || database->KeepConnection()) return;
  if (database->Temporary() && !database->IsDestroying()) delete database;
  else database->Close();
}

TZEFTARDatabase* TZEFTARSession::FindDatabase(const std::string& wanted) const {
  const std::string name = NormalizeDatabaseName(wanted);
  for (TZEFTARDatabase* database : databases_) {
    // Passes over permanent databases that have no name yet, which an empty search name would
    // otherwise match.
    if (database->DatabaseName().empty() && !database->Temporary()) continue;
    if (SameComponentName(database->DatabaseName(), name)) return database;
  }
  return nullptr;
}

TZEFTARDatabase* TZEFTARSession::DoFindDatabase(const std::string& wanted, TComponent* owner) const {
  const std::string name = NormalizeDatabaseName(wanted);
  // A database of the same owner that shares its handle takes precedence over an equally named one
  // elsewhere in the session; without such a match the plain search by name decides.
  if (owner) {
    for (TZEFTARDatabase* database : databases_)
      if (database->Owner() == owner && database->HandleShared() &&
          SameComponentName(database->DatabaseName(), name))
        return database;
  }
  return FindDatabase(name);
}

// Lets a caller reuse a directory that is already open. Only connected databases that share their
// handle qualify, and null means there is none to borrow.
TDataDirectory* TZEFTARSession::FindSharedHandle(const std::string& wanted) const {
  const std::string name = NormalizeDatabaseName(wanted);
  for (TZEFTARDatabase* database : databases_)
    if (database->Connected() && database->HandleShared() && SameComponentName(database->DatabaseName(), name))
      return database->Handle();
  return nullptr;
}

void TZEFTARSession::AddDatabase(TZEFTARDatabase* database) {
  // A repeated add is ignored, so one RemoveDatabase is enough to take the pointer out.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end())
    databases_.push_back(database);
}

void TZEFTARSession::RemoveDatabase(TZEFTARDatabase* database) {
  auto it = std::find(databases_.begin(), databases_.end(), database);
  if (it != databases_.end()) databases_.erase(it);
}

// ---- Names -----------------------------------------------------------------

void TZEFTARSession::SetSessionName(const std::string& name) {
  // A generated name cannot be overwritten by hand; updatingAutoName_ lets UpdateAutoSessionName
  // through this test.
  if (autoSessionName_ && !updatingAutoName_) RaiseDatabaseError(ComponentErrors::kAutoSessionActive);
  CheckInactive();
  // An empty name skips the duplicate test because FindSession answers it with the default
  // session, which would look like a conflict. Finding this session itself is no conflict, so a
  // change from Main to MAIN is accepted.
  if (!name.empty()) {
    TZEFTARSession* holder = SessionList().FindSession(name);
    if (holder && holder != this) RaiseDatabaseError(ComponentErrors::kSessionNameExists, name);
  }
  sessionName_ = name;
}

void TZEFTARSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  if (value) {
    CheckInactive();
    // The visitor throws for the first sibling found, so automatic naming needs to be the owner's
    // only session. CheckOwner keeps later sessions out from then on.
    ForSiblingSessions(*this, [](TZEFTARSession&) { RaiseDatabaseError(ComponentErrors::kAutoSessionOnly); });
    {
      std::lock_guard engine(EngineAccessLock());
      autoSessionNumber_ = SessionList().TakeAutoSessionNumber();
    }
    autoSessionName_ = true;
    UpdateAutoSessionName();
  } else {
    std::lock_guard engine(EngineAccessLock());
    // The number becomes free for another session, while the generated session name stays in place
    // and can now be changed by hand.
    SessionList().ReleaseAutoSessionNumber(autoSessionNumber_);
    autoSessionNumber_ = -1;
    autoSessionName_ = false;
  }
}

void TZEFTARSession::UpdateAutoSessionName() {
  // Numbers are kept from zero but shown from one: a component named Session1 that holds number 0
  // becomes Session1_1.
  const std::string name = Name() + "_" + std::to_string(autoSessionNumber_ + 1);
  updatingAutoName_ = true;
  try {
    SetSessionName(name);
  } catch (...) {
    // Reset on failure too, or later manual changes would slip past the test in SetSessionName.
    updatingAutoName_ = false;
    throw;
  }
  updatingAutoName_ = false;
  TComponent* owner = Owner();
  if (!owner) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TComponent* component = owner->Components(i);
    if (auto* dataSet = dynamic_cast<TZEFTARDataSetLink*>(component)) {
      // Assigned only where the name really differs, so components already bound to this session
      // are not disturbed.
      if (!SameComponentName(dataSet->DataSetSessionName(), sessionName_)) dataSet->SetDataSetSessionName(sessionName_);
    } else if (auto* database = dynamic_cast<TZEFTARDatabase*>(component)) {
      if (!SameComponentName(database->SessionName(), sessionName_)) database->SetSessionName(sessionName_);
    }
  }
}

void TZEFTARSession::CheckInactive() const {
  if (Active()) RaiseDatabaseError(ComponentErrors::kSessionActive);
}

// ---- Settings --------------------------------------------------------------

template <typename T>
void TZEFTARSession::ChangeLive(T& field, T value, void (TZEFTARSession::*apply)()) {
  // An inactive session only stores the value, without taking the lock, because Lock would
  // activate it.
  if (!Active()) {
    field = value;
    return;
  }
  TZEFTARSessionLock lock(*this);
  // An equal value costs no engine call. The field is written before apply runs, since the Apply
  // methods read the field and take no argument.
  if (field == value) return;
  field = value;
  (this->*apply)();
}

void TZEFTARSession::ApplyPrivateDir() { engineSession_->SetPrivateDir(Cut(privateDir_)); }
void TZEFTARSession::ApplyProgressSteps() { engineSession_->SetProgressSteps(progressSteps_); }
void TZEFTARSession::ApplyForceBufferFlush() { engineSession_->SetForceBufferFlush(forceBufferFlush_); }
void TZEFTARSession::ApplyStrictChangeDetection() {
  engineSession_->SetStrictChangeDetection(strictChangeDetection_);
}
void TZEFTARSession::ApplyLockRetryCount() { engineSession_->SetLockRetryCount(lockRetryCount_); }
void TZEFTARSession::ApplyLockWaitTime() { engineSession_->SetLockWaitTime(lockWaitTime_); }
void TZEFTARSession::ApplyLockProtocol() { engineSession_->SetLockProtocol(lockProtocol_); }
void TZEFTARSession::ApplyRemoteTrace() { engineSession_->SetRemoteTrace(remoteTrace_); }

void TZEFTARSession::SetPrivateDir(const std::string& value) {
  ChangeLive(privateDir_, value, &TZEFTARSession::ApplyPrivateDir);
}

void TZEFTARSession::SetProgressSteps(uint16_t value) {
  // An excessive value is dropped silently and the previous one stays: 100 is stored, 101 is not.
  if (value > kMaxProgressSteps) return;
  ChangeLive(progressSteps_, value, &TZEFTARSession::ApplyProgressSteps);
}

void TZEFTARSession::SetForceBufferFlush(bool value) {
  ChangeLive(forceBufferFlush_, value, &TZEFTARSession::ApplyForceBufferFlush);
}

void TZEFTARSession::SetStrictChangeDetection(bool value) {
  ChangeLive(strictChangeDetection_, value, &TZEFTARSession::ApplyStrictChangeDetection);
}

void TZEFTARSession::SetLockRetryCount(uint8_t value) {
  ChangeLive(lockRetryCount_, value, &TZEFTARSession::ApplyLockRetryCount);
}

void TZEFTARSession::SetLockWaitTime(uint16_t value) {
  ChangeLive(lockWaitTime_, value, &TZEFTARSession::ApplyLockWaitTime);
}

void TZEFTARSession::SetLockProtocol(TLockProtocol value) {
  ChangeLive(lockProtocol_, value, &TZEFTARSession::ApplyLockProtocol);
}

void TZEFTARSession::SetRemoteTrace(bool value) {
  // For an inactive session the stored flag is handed over by ConnectRemote, not ApplySettings, so
  // the next start passes it on only if the session is remote.
  ChangeLive(remoteTrace_, value, &TZEFTARSession::ApplyRemoteTrace);
}

void TZEFTARSession::SetSessionType(TSessionType value) {
  // This and the connection setters below refuse an active session, because their values are read
  // while the session starts and a later change would not reach the open connection.
  CheckInactive();
  sessionType_ = value;
}

void TZEFTARSession::SetRemoteType(TRemoteType value) {
  CheckInactive();
  remoteType_ = value;
}

void TZEFTARSession::SetRemoteHost(const std::string& value) {
  CheckInactive();
  remoteHost_ = value;
}

void TZEFTARSession::SetRemoteAddress(const std::string& value) {
  CheckInactive();
  remoteAddress_ = value;
}

void TZEFTARSession::SetRemotePort(int32_t value) {
  CheckInactive();
  remotePort_ = value;
}

void TZEFTARSession::SetRemoteService(const std::string& value) {
  CheckInactive();
  remoteService_ = value;
}

void TZEFTARSession::SetRemoteUser(const std::string& value) {
  CheckInactive();
  remoteUser_ = value;
}

void TZEFTARSession::SetRemotePassword(const std::string& value) {
  CheckInactive();
  remotePassword_ = value;
}
