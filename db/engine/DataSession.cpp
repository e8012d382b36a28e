/*
 * Holds the part of a session that works without a server: its settings, its table passwords and
 * its list of open directories. With remote_ set, password and directory calls are turned into
 * requests instead, and a changed setting is sent on once the session is logged in. Directories
 * are counted by use: OpenDataDir shares or creates one, CloseDataDir gives one use back, and the
 * session owns whatever is still listed when it is destroyed. Remote mode has to be chosen before
 * connecting, since it is fixed while a connection is open.
 */
#include "db/engine/DataSession.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/RemoteSocket.h"
#include "platform/FileNames.h"

namespace {

constexpr const char* kMemoryDatabase = "Memory";

std::string CurrentDirectory() {
  // The error_code overload does not throw, so a current directory that cannot be read leaves an
  // empty path here instead of failing the constructor.
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  return AddTrailingPathDelimiter(TrimText(dir));
}

bool IsMemoryName(const std::string& name) { return EqualFileNames(TrimText(name), kMemoryDatabase); }

}  // namespace

TDataSession::TDataSession(bool serverSide)
    : serverSide_(serverSide), workingDir_(CurrentDirectory()) {
  // Temporary tables and work files go to this process's private folder
  // (mode 0700) rather than straight into the shared temporary folder,
  // where another user could plant a file or link under a name we predict.
  try {
    privateDir_ = AddTrailingPathDelimiter(EnginePrivateTempDir());
  } catch (const EZEFTAREngineError&) {
    std::error_code ec;
    privateDir_ = AddTrailingPathDelimiter(std::filesystem::temp_directory_path(ec).string());
  }
}

TDataSession::~TDataSession() {
  // A remote session is not logged out here: its owner does that first.
  Disconnect();
  request_.Release();
  reply_.Release();
  side_.Release();
  // Skipped for a remote session because DelAllPasswords would send a request there, and
  // CheckConnected would open again the connection just closed.
  if (!remote_) DelAllPasswords();
  passwords_.clear();
  FreeDataDirs();
}

// ---- Settings --------------------------------------------------------------

std::string TDataSession::GetPrivateDir() const {
  return privateDir_.empty() ? workingDir_ : privateDir_;
}

void TDataSession::SetPrivateDir(const std::string& value) {
  if (value.empty()) {
    privateDir_.clear();
    return;
  }
  std::string dir = AddTrailingPathDelimiter(TrimText(value));
  if (dir != privateDir_) privateDir_ = dir;
}

uint16_t TDataSession::GetProgressStepPercent() const {
  // Whole-number division: the default 20 steps give 5, 30 give 3, and more than 100 steps give 0.
  return progressSteps_ == 0 ? 100 : uint16_t(100 / progressSteps_);
}

void TDataSession::ParamsChanged() {
  // A server gets the session's parameters again once logged in.
  if (remote_ && loggedIn_) SendSessionParams();
}

void TDataSession::SetProgressSteps(uint16_t value) {
  if (value == progressSteps_) return;
  progressSteps_ = value;
  ParamsChanged();
}

void TDataSession::SetForceBufferFlush(bool value) {
  if (value == forceBufferFlush_) return;
  forceBufferFlush_ = value;
  ParamsChanged();
}

void TDataSession::SetStrictChangeDetection(bool value) {
  if (value == strictChangeDetection_) return;
  strictChangeDetection_ = value;
  ParamsChanged();
}

void TDataSession::SetLockRetryCount(uint8_t value) {
  if (value == lockRetryCount_) return;
  lockRetryCount_ = value;
  ParamsChanged();
}

void TDataSession::SetLockWaitTime(uint16_t value) {
  if (value == lockWaitTime_) return;
  lockWaitTime_ = value;
  ParamsChanged();
}

void TDataSession::SetLockProtocol(uint8_t value) {
  if (value == lockProtocol_) return;
  lockProtocol_ = value;
  // SendSessionParams leaves the lock protocol out for servers below this version, so sending
  // again would tell them nothing new.
  if (ServerVersionAtLeast(kServerVersion304)) ParamsChanged();
}

void TDataSession::SetRemote(bool value) {
  if (!connected_) remote_ = value;
}

void TDataSession::SetRemoteLAN(bool value) {
  // Compressing() depends on this flag and the server is told it only in the connect exchange, so
  // both ends must keep the same value for the whole connection.
  if (!connected_) remoteLAN_ = value;
}

// ---- Passwords -------------------------------------------------------------

void TDataSession::AddPassword(const std::string& password) {
  if (remote_) return SendTextRequest(REQUEST_ADDPASSWORD, password);
  // Refusing duplicates is what lets DelPassword remove a password completely by erasing a single
  // entry.
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(password);
}

void TDataSession::DelPassword(const std::string& password) {
  if (remote_) return SendTextRequest(REQUEST_DELPASSWORD, password);
  auto it = std::find(passwords_.begin(), passwords_.end(), password);
  if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::DelAllPasswords() {
  if (remote_) return SendTextRequest(REQUEST_DELALLPASSWORDS, {});
  while (!passwords_.empty()) passwords_.pop_back();
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// ---- Directories -----------------------------------------------------------

TDataDirectory* TDataSession::OpenDataDir(const std::string& name, const std::string& path,
                                          bool noRequest) {
  // The path is not used remotely: there, directories are matched by name alone.
  if (remote_) return RemoteOpenDataDir(name, noRequest);
  // Paths are compared trimmed in place, the delimiter a new directory's
  // path would end with counted without a copy: every statement's open
  // looks for its folder here.
  std::string_view wanted = TrimTextView(path);
  const bool given = !wanted.empty();
  // Without a path, the memory name looks for a directory whose path is empty, and other names
  // look for the working directory.
  if (!given) wanted = IsMemoryName(name) ? std::string_view() : TrimTextView(workingDir_);
  const bool delimiterAdded = given && !IsPathDelimiter(wanted.back());
  for (TDataDirectory* dir : dataDirectories_) {
    const std::string_view held = TrimTextView(dir->DirectoryPath());
    // Given "/data/db" (8 characters), a held "/data/db/" has 9, which is 8 + 1; its last
    // character must be a delimiter and its first 8 are compared. This test also ensures that held
    // is not empty when back() is called on it below.
    if (held.size() != wanted.size() + (delimiterAdded ? 1 : 0)) continue;
    if (delimiterAdded && !IsPathDelimiter(held.back())) continue;
    if (EqualFileNames(held.substr(0, wanted.size()), wanted)) {
      dir->AddRef();
      return dir;
    }
  }
  if (given) return AddDataDir(name, AddTrailingPathDelimiter(path));  // trims it
  return AddDataDir(name, IsMemoryName(name) ? std::string() : workingDir_);
}

TDataDirectory* TDataSession::AddDataDir(const std::string& name, const std::string& path) {
  // The unique_ptr frees the directory if a step before push_back throws; release() then leaves
  // the listed raw pointer as the owner.
  auto dir = std::make_unique<TDataDirectory>(this);
  dir->SetDatabaseName(name);
  dir->SetDirectoryPath(path);
  dataDirectories_.push_back(dir.get());
  dir->AddRef();
  return dir.release();
}

void TDataSession::CloseDataDir(TDataDirectory* directory, bool noRequest) {
  auto it = std::find(dataDirectories_.begin(), dataDirectories_.end(), directory);
  // The list is searched by pointer value before UseCount() is called, so a directory no longer
  // listed is ignored without being dereferenced.
  if (!directory || it == dataDirectories_.end() || directory->UseCount() == 0) return;
  directory->Release();
  if (directory->UseCount() > 0) return;
  // A directory opened with noRequest has handle 0 and is unknown to the server, so it should be
  // closed with noRequest too.
  if (remote_ && !noRequest) {
    // The directory goes all the same when the server cannot be told.
    try {
      RemoteCloseDataDir(directory);
    } catch (const EZEFTAREngineError&) {
    }
  }
  dataDirectories_.erase(it);
  delete directory;
}

void TDataSession::FreeDataDirs() {
  // Each directory's destructor may still reach the session (its tables ask
  // for the settings), so it leaves the list only once it is gone.
  while (!dataDirectories_.empty()) {
    // Use counts are ignored and no close request is sent, so pointers handed out by OpenDataDir
    // are invalid afterwards.
    TDataDirectory* dir = dataDirectories_.front();
    delete dir;
    dataDirectories_.erase(dataDirectories_.begin());
  }
}

// ---- Hooks -----------------------------------------------------------------

void TDataSession::DoGetMemoryDirectory(std::string& directory) const {
  // Calling an empty std::function throws bad_function_call, hence the test in each of these
  // hooks.
  if (OnGetMemoryDirectory) OnGetMemoryDirectory(directory);
}

void TDataSession::DoGetDatabaseDirectory(const std::string& database, std::string& directory) const {
  if (OnGetDatabaseDirectory) OnGetDatabaseDirectory(database, directory);
}

void TDataSession::DoGetDatabaseFlag(const std::string& database, uint8_t& flag) const {
  if (OnGetDatabaseFlag) OnGetDatabaseFlag(database, flag);
}

void TDataSession::DoStatementNotify(TDataDirectory* directory, uint8_t category) const {
  if (OnStatementNotify) OnStatementNotify(directory, category);
}

// ---- Remote paths ----------------------------------------------------------

void TDataSession::RaiseRemoteUnavailable() const {
  RaiseEngineError(ZEFTAR_REMOTECONNECT, remoteHost_.empty() ? remoteAddress_ : remoteHost_);
}
