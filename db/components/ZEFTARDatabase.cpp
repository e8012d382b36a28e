#include "db/components/ZEFTARDatabase.h"

#include <algorithm>

#include "db/base/EngineUtils.h"
#include "db/components/ComponentErrors.h"
#include "db/components/DataSetLink.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"

namespace {

constexpr size_t kNameLength = 255;

std::string CutName(const std::string& name) {
  return name.size() > kNameLength ? name.substr(0, kNameLength) : name;
}

// A name with a delimiter or a drive is a path, not a name.
bool IsPathName(const std::string& name) {
  return name.find(':') != std::string::npos || name.find('\\') != std::string::npos;
}

// The server's name of a database has no delimiters around it.
std::string NormalizeRemoteName(const std::string& name) {
  std::string out = NormalizeDatabaseName(name);
  for (;;) {
    const std::string trimmed = TrimText(out);
    size_t first = trimmed.find_first_not_of('\\');
    if (first == std::string::npos) return {};
    size_t last = trimmed.find_last_not_of('\\');
    std::string inner = trimmed.substr(first, last - first + 1);
    if (inner == out) return out;
    out = inner;
  }
}

}  // namespace

std::string NormalizeDatabaseName(const std::string& name) {
  std::string out = CutName(name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

TZEFTARDatabase::TZEFTARDatabase(TComponent* owner) : TComponent(owner) {
  // A session with an automatic name in the same owner claims us here.
  AnnounceInsertion();
  if (!session_) {
    auto* ownerSession = dynamic_cast<TZEFTARSession*>(owner);
    AssignSession(ownerSession ? ownerSession : DefaultSession());
  }
  if (session_) sessionName_ = session_->SessionName();
}

TZEFTARDatabase::~TZEFTARDatabase() {
  AnnounceRemoval();
  try {
    Close();
  } catch (...) {
    // The directory handle is gone with the session either way.
  }
  dataSets_.clear();
  if (session_) {
    session_->RemoveDatabase(this);
    session_->RemoveFreeNotification(this);
    session_ = nullptr;
  }
}

void TZEFTARDatabase::AssignSession(TZEFTARSession* session) {
  if (session == session_) return;
  if (session_) {
    session_->RemoveDatabase(this);
    session_->RemoveFreeNotification(this);
  }
  session_ = session;
  if (session_) {
    session_->FreeNotification(this);
    session_->AddDatabase(this);
  }
}

void TZEFTARDatabase::Loaded() {
  TComponent::Loaded();
  if (streamedConnected_) Open();
  else ResolveSession(false);
}

void TZEFTARDatabase::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != TOperation::opRemove || !component || component != session_) return;
  // The session is going: it has closed us already. It can no longer be
  // asked anything, so it is dropped before we look for another one.
  const bool wasDefault = session_->IsDefault();
  handle_ = nullptr;
  borrowedHandle_ = false;
  refCount_ = 0;
  session_->RemoveDatabase(this);
  session_ = nullptr;
  if (wasDefault) return;
  sessionName_.clear();
  try {
    ResolveSession(false);
  } catch (...) {
    // Another database of the default session has our name: we stay
    // without a session until one is named.
  }
}

// ---- Session ---------------------------------------------------------------

void TZEFTARDatabase::ResolveSession(bool required) {
  TZEFTARSession* found = required ? SessionList().GetSession(sessionName_) : SessionList().FindSession(sessionName_);
  if (found && found != session_) AssignSession(found);
  ValidateName(databaseName_);
  if (required && session_) session_->SetActive(true);
}

void TZEFTARDatabase::ValidateName(const std::string& name) {
  if (name.empty() || !session_) return;
  TZEFTARDatabase* other = session_->FindDatabase(name);
  if (!other || other == this) return;
  if (other->handleShared_ && handleShared_) return;
  if (!other->temporary_ || other->refCount_ > 0) RaiseDatabaseError(ComponentErrors::kDatabaseNameExists, name);
  delete other;
}

// ---- Open and close ----------------------------------------------------------

void TZEFTARDatabase::SetConnected(bool value) {
  if (IsLoading()) {
    streamedConnected_ = value;
    return;
  }
  if (value) Open();
  else Close();
}

void TZEFTARDatabase::Open() {
  if (Connected()) return;
  if (BeforeConnect) BeforeConnect(*this);
  if (databaseName_.empty() && !temporary_) RaiseDatabaseError(ComponentErrors::kDatabaseNameMissing);
  ResolveSession(true);
  TZEFTARSessionLock lock(*session_);
  if (handleShared_) {
    if (TDataDirectory* shared = session_->FindSharedHandle(databaseName_)) {
      // The borrower holds a use of the directory, so that the lender
      // closing first does not free it from under the borrower.
      shared->AddRef();
      handle_ = shared;
      borrowedHandle_ = true;
      return;
    }
  }
  const std::string alias = databaseName_.empty() || IsPathName(databaseName_) ? std::string() : databaseName_;
  if (TDataSession* engine = session_->EngineSession()) {
    if (session_->SessionType() == stRemote) handle_ = engine->OpenDataDir(remoteDatabase_, "", false);
    else handle_ = engine->OpenDataDir(alias, directory_, false);
  }
}

void TZEFTARDatabase::Close() {
  if (!Connected()) return;
  // A dataset that does not detach itself is detached here, so the loop ends.
  while (!dataSets_.empty()) {
    TZEFTARDataSetLink* last = dataSets_.back();
    last->CloseForDatabase();
    RemoveDataSet(last);
  }
  // A borrowed handle gives back the use it took; the last use frees the
  // directory.
  if (session_ && session_->EngineSession()) {
    TZEFTARSessionLock lock(*session_);
    session_->EngineSession()->CloseDataDir(handle_, false);
  }
  borrowedHandle_ = false;
  handle_ = nullptr;
  refCount_ = 0;
}

void TZEFTARDatabase::AddDataSet(TZEFTARDataSetLink* dataSet) {
  if (dataSet && std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end())
    dataSets_.push_back(dataSet);
}

void TZEFTARDatabase::RemoveDataSet(TZEFTARDataSetLink* dataSet) {
  auto it = std::find(dataSets_.begin(), dataSets_.end(), dataSet);
  if (it != dataSets_.end()) dataSets_.erase(it);
}

// ---- Transactions ------------------------------------------------------------

void TZEFTARDatabase::CheckConnected() const {
  if (!Connected()) RaiseDatabaseError(ComponentErrors::kDatabaseClosed);
}

void TZEFTARDatabase::CheckClosed() const {
  if (Connected()) RaiseDatabaseError(ComponentErrors::kDatabaseOpen);
}

bool TZEFTARDatabase::InTransaction() const { return handle_ && handle_->InTransaction(); }

void TZEFTARDatabase::StartTransaction() {
  CheckConnected();
  if (handle_->InTransaction()) RaiseDatabaseError(ComponentErrors::kTransactionActive, databaseName_);
  TZEFTARSessionLock lock(*session_);
  handle_->StartTxn(false);
}

void TZEFTARDatabase::Commit(bool flush) {
  CheckConnected();
  if (!handle_->InTransaction()) RaiseDatabaseError(ComponentErrors::kNoTransaction, databaseName_);
  TZEFTARSessionLock lock(*session_);
  handle_->CommitTxn(true, flush, false);
}

void TZEFTARDatabase::Rollback() {
  CheckConnected();
  if (!handle_->InTransaction()) RaiseDatabaseError(ComponentErrors::kNoTransaction, databaseName_);
  TZEFTARSessionLock lock(*session_);
  handle_->RollbackTxn(false);
}

// ---- Properties --------------------------------------------------------------

void TZEFTARDatabase::SetDatabaseName(const std::string& name) {
  const std::string value = NormalizeDatabaseName(name);
  if (IsLoading()) {
    databaseName_ = value;
    return;
  }
  if (value == databaseName_) return;
  CheckClosed();
  if (!value.empty() && IsPathName(value) && !temporary_)
    RaiseDatabaseError(ComponentErrors::kDatabaseNameInvalid, value);
  ValidateName(value);
  databaseName_ = value;
}

void TZEFTARDatabase::SetDirectory(const std::string& directory) {
  // The folder stays as given: on this system '/' is the path delimiter
  // and the engine takes either.
  const std::string value = CutName(directory);
  if (IsLoading()) {
    directory_ = value;
    return;
  }
  if (value == directory_) return;
  CheckClosed();
  directory_ = value;
}

void TZEFTARDatabase::SetRemoteDatabase(const std::string& name) {
  const std::string value = NormalizeRemoteName(name);
  if (IsLoading()) {
    remoteDatabase_ = value;
    return;
  }
  if (value == remoteDatabase_) return;
  CheckClosed();
  remoteDatabase_ = value;
}

void TZEFTARDatabase::SetSessionName(const std::string& name) {
  if (IsLoading()) {
    sessionName_ = name;
    return;
  }
  CheckClosed();
  if (name == sessionName_ && session_) return;
  sessionName_ = name;
  ResolveSession(false);
}

void TZEFTARDatabase::SetKeepConnection(bool value) {
  if (value == keepConnection_) return;
  keepConnection_ = value;
  if (!value && !IsLoading() && refCount_ == 0) Close();
}
