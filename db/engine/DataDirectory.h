#pragma once
// One database of a session: a folder of table files, the in-memory
// database, or a database on a server. All cursors of the session that open
// the same table in a directory share one TDataTable, and with it one set of
// open files, caches and locks. The directory also creates, renames and
// deletes tables, hands out names for temporary tables, and runs
// transactions over every table it has open.
//
// Results of the table operations are 0 or a negative file-layer code:
// kTableNotFound (-11010) and kTableInUse (-11013); callers raise them as
// ZEFTAR_OSENOENT and ZEFTAR_OSEACCES with the table and database names.
// Failures of the files themselves raise engine errors.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataSession.h"

class TDataSession;
class TDataTable;
struct TTableDefinition;

constexpr int32_t kTableNotFound = -int32_t(ZEFTAR_OSENOENT);
constexpr int32_t kTableInUse = -int32_t(ZEFTAR_OSEACCES);

// A cursor or statement a server-side directory keeps and frees with itself.
class TDirectoryClient {
 public:
  virtual ~TDirectoryClient() = default;
};

class TDataDirectory {
 public:
  explicit TDataDirectory(TDataSession* session);
  // Rolls back a local transaction, then frees the registered clients and
  // every table.
  virtual ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession* DataSession() const { return session_; }
  uint32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(uint32_t handle) { remoteHandle_ = handle; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name) { databaseName_ = name; }
  // Trimmed, with a trailing delimiter; '' for the in-memory database and
  // for remote directories.
  const std::string& DirectoryPath() const { return directoryPath_; }
  void SetDirectoryPath(const std::string& path) { directoryPath_ = path; }
  uint16_t UseCount() const { return useCount_; }
  bool InTransaction() const { return inTransaction_; }
  const std::vector<TDataTable*>& Tables() const { return tables_; }

  void AddRef();
  // Never below 0.
  void Release();
  // Inline: every read and write of a cursor asks, several times a record.
  bool IsRemote() const { return session_->Remote(); }
  // The name every engine error of the directory's tables carries: the
  // database name for remote and server-side directories, else the path.
  std::string GetDatabaseName() const;

  // Server-side sessions only; the directory frees what is still listed.
  void AddClient(TDirectoryClient* client);
  void RemoveClient(TDirectoryClient* client);

  // ---- Tables ----------------------------------------------------------
  // Shares the open table of that name and in-memory flag, or opens it. An
  // exclusive table, or an exclusive request, refuses a second user
  // (kTableInUse) unless shareExclusive (a clone joining its cursor's
  // table) or the table only lingers in a transaction. readUnderLock: a
  // first open outside a transaction reads the headers under the read lock
  // and leaves it held for the caller (TDataTable::TakeOpenReadHold).
  int32_t OpenTable(const std::string& name, TDataTable*& table, bool exclusive, bool shareExclusive,
                    bool inMemory, bool temporaryTable, bool queryTable, bool recordNumberOrder,
                    bool readUnderLock = false);
  // Creates the table's files and leaves it open, exclusively, with one use.
  int32_t CreateTable(const std::string& name, const TTableDefinition& definition, bool inMemory,
                      bool temporaryTable, TDataTable*& table);
  // Releases one use; the last frees the table unless a transaction still
  // holds it. kTableNotFound when the object is not one of this directory's.
  int32_t CloseTable(TDataTable* table, bool force, bool queryTable, bool recordNumberOrder);
  // Never over another table's files (raises ZEFTAR_TABLEEXISTS); as a
  // backup, the table's own older backups are replaced.
  int32_t RenameTable(const std::string& oldName, const std::string& newName, bool inMemory,
                      bool asBackup);
  int32_t DeleteTable(const std::string& name, bool inMemory);
  bool TableExists(const std::string& name, bool inMemory);
  // A name (with ".DAT") that no table of the kind has: the thread's number
  // (at most 5 digits) and a counter. Raises ZEFTAR_TABLEEXISTS when all
  // 65,536 counters are taken.
  void GetTempTableName(bool inMemory, std::string& name);
  // The table object open under that name, or none.
  TDataTable* FindTable(const std::string& name, bool inMemory) const;

  // A statement that opens a table alone makes and frees a table object
  // and its file objects each time. The last close of a table keeps its
  // object, closed and renewed (TDataTable::Renew: no file, lock or state
  // of its own left, only memory), for the next open of a table the
  // directory does not have open; one is kept at most, until the
  // directory's end. Tests switch the keeping off to compare.
  static void SetKeepClosedTable(bool keep);
  bool HasKeptTable() const { return kept_ != nullptr; }

  // ---- Spare temporary tables --------------------------------------------
  // A statement's private result table need not be made and deleted for
  // every statement: once its last cursor is about to close, its owner may
  // keep it open here as a spare (no other program ever opens it: it lies
  // in the session's private folder, held exclusively), under key, the
  // owner's description of its layout. A table created later with the same
  // key opens the spare instead (TakeSpareTable gives its name; the open
  // ends its time as a spare). At most kMaxSpareTables are kept, the
  // oldest going first; a spare holds the directory open until the
  // directory is freed with its session. Local directories only, outside
  // a transaction; false when the table is not kept.
  static constexpr size_t kMaxSpareTables = 4;
  // signature: what the owner checked the table against as it keeps it
  // (the spare is never closed, so the next open finds the same table);
  // handed back by the second TakeSpareTable.
  bool KeepSpareTable(TDataTable* table, std::string key, std::string signature = {});
  // The name of a spare of that key, or "" when none.
  std::string TakeSpareTable(const std::string& key) const;
  // The same, and the spare's signature moved to signature ("" when it was
  // kept without one or already handed out). With keptKey, the spare's own
  // copy of key is moved there too, for the caller to keep the table under
  // again without building another (the open that follows ends the
  // spare's time; a spare left without its key is never taken again).
  std::string TakeSpareTable(const std::string& key, std::string& signature, std::string* keptKey = nullptr);
  size_t SpareTableCount() const { return spares_.size(); }

  // ---- Transactions ----------------------------------------------------
  // Transactions do not nest: a second start does nothing.
  void StartTxn(bool noRequest);
  // A commit that is not final writes everything and releases the record
  // locks held for the transaction, but stays in it.
  void CommitTxn(bool final, bool forceFlush, bool noRequest);
  void RollbackTxn(bool noRequest);

  // ---- Requests of a remote directory ------------------------------------
  // The session's operations of the same names (DataSession.h).
  void SetRequestCode(uint16_t code);
  void BeginRequest();
  void WriteRequestBlock(const void* data, uint32_t length);
  void FinishRequest();
  void SendReceive();
  uint32_t ReadReplyBlock(void* buffer, uint32_t capacity);
  void CheckConnected();
  void CheckReplyError();

 private:
  void RemoveTable(TDataTable* table);
  // A table object no longer listed, after its last close: kept for the
  // next open when it can be renewed and none is kept yet, else freed.
  void KeepOrFree(TDataTable* table);
  // No longer a spare (the table itself stays as it is).
  void ForgetSpare(TDataTable* table);
  // A spare of that name closed and freed (its files go with it), so that
  // the name can be created, renamed or deleted as if it were not open.
  // True when there was one and it is gone.
  bool DropSpare(const std::string& name, bool inMemory);
  // A request that starts with the directory's handle; sent and checked.
  void BeginDirectoryRequest(uint16_t code);
  void SendDirectoryRequest();

  TDataSession* session_;
  uint32_t remoteHandle_ = 0;
  std::string databaseName_;
  std::string directoryPath_;
  std::vector<TDataTable*> tables_;
  std::vector<TDirectoryClient*> clients_;
  struct TSpare {
    std::string key;
    TDataTable* table = nullptr;
    std::string signature;
  };
  std::vector<TSpare> spares_;  // oldest first
  // A closed, renewed table object for the next open; none when null.
  TDataTable* kept_ = nullptr;
  uint16_t useCount_ = 0;
  bool inTransaction_ = false;
};

// The first counter value whose name (prefix + decimal counter + ".DAT") is
// not taken; ZEFTAR_TABLEEXISTS when all 65,536 are.
std::string FindFreeTempTableName(const std::string& prefix,
                                  const std::function<bool(const std::string& name)>& taken);
