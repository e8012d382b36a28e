#pragma once
// A database: one data directory of a session (a folder of table files,
// the in-memory directory "Memory", or a database on a server), holding the
// engine's handle on it (TDataDirectory) while connected. Tables and queries
// find their database by DatabaseName through their session and take the
// handle from it for every cursor and statement.
//
// Databases of the same name with HandleShared set share one handle: the
// first to connect opens the directory, the others borrow its handle, and
// closing a borrower leaves the directory open. Transactions run on every
// open table of the directory.
#include <cstdint>
#include <string>
#include <vector>

#include "db/components/ZEFTARSession.h"

class TZEFTARDataSetLink;

// A database name as it is stored: cut to 255 characters, every '/' made
// '\'. Names are looked up in this form.
std::string NormalizeDatabaseName(const std::string& name);

class TZEFTARDatabase : public TComponent {
 public:
  // The session is the owner when that is a session, else DefaultSession(),
  // unless a session with an automatic name in the same owner took it.
  explicit TZEFTARDatabase(TComponent* owner = nullptr);
  ~TZEFTARDatabase() override;

  void Loaded() override;

  void Open();
  void Close();
  bool Connected() const { return handle_ != nullptr; }
  void SetConnected(bool value);

  void StartTransaction();
  // Commits the transaction of the directory; flush has the system write
  // the files through.
  void Commit(bool flush = false);
  void Rollback();
  bool InTransaction() const;

  // ---- For the datasets --------------------------------------------------
  TDataDirectory* Handle() const { return handle_; }
  TZEFTARSession* Session() const { return session_; }
  void AddDataSet(TZEFTARDataSetLink* dataSet);
  void RemoveDataSet(TZEFTARDataSetLink* dataSet);
  int DataSetCount() const { return static_cast<int>(dataSets_.size()); }
  bool HandleBorrowed() const { return borrowedHandle_; }

  // ---- For the session -----------------------------------------------------
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  int32_t RefCount() const { return refCount_; }
  void AddReference() { ++refCount_; }
  void ReleaseReference() {
    if (refCount_ > 0) --refCount_;
  }
  // A session with an automatic name claims the databases of its owner.
  void AssignSession(TZEFTARSession* session);

  // ---- Properties ------------------------------------------------------
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  // Local sessions: the folder of the table files.
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& directory);
  // Remote sessions: the database's name on the server.
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value);
  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool value) { handleShared_ = value; }
  std::string EngineVersion() const { return kZEFTAREngineVersion; }
  void SetEngineVersion(const std::string&) {}

  TNotifyEvent BeforeConnect;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void ResolveSession(bool required);
  void ValidateName(const std::string& name);
  void CheckClosed() const;
  void CheckConnected() const;
  void MoveToSession(TZEFTARSession* session);

  std::vector<TZEFTARDataSetLink*> dataSets_;
  bool keepConnection_ = true;
  bool temporary_ = false;
  bool streamedConnected_ = false;
  bool borrowedHandle_ = false;
  bool handleShared_ = false;
  int32_t refCount_ = 0;
  TDataDirectory* handle_ = nullptr;
  TZEFTARSession* session_ = nullptr;
  std::string sessionName_;
  std::string databaseName_;
  std::string directory_;
  std::string remoteDatabase_;
};
