/*
 * Owns the table objects that one session's cursors share in a directory and decides when each is
 * made, shared, kept or freed. Opening looks in tables_ first, so a second open of a name reuses
 * the object already there; closing drops a use, and the last one unlists the object unless a
 * transaction or its place as a spare still holds it. Transactions run over that same list, which
 * is why a table without cursors can stay listed until commit or rollback. For a remote directory,
 * the transaction calls and the existence check also send a request through the session, starting
 * with the directory's handle.
 */
#include "db/engine/DataDirectory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "db/base/EngineUtils.h"
#include "db/base/RecycledBlocks.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/TableFiles.h"
#include "platform/FileNames.h"

namespace {

// Table names compare trimmed and without regard to case, as the file names
// they stand for do ('\' and '/' alike).
bool SameTableName(const std::string& a, const std::string& b) {
  return EqualFileNames(TrimTextView(a), TrimTextView(b));
}

// Temporary names start with the calling thread's number, cut to 5 digits.
std::string TempNamePrefix() {
  // Thread 1234567 gives "12345", and so does thread 1234568, so the prefix alone does not make a
  // name unique; the search in FindFreeTempTableName does.
  return std::to_string(static_cast<long long>(::gettid()) & 0x7FFFFFFF).substr(0, 5);
}

constexpr uint32_t kTempNameCounters = 65536;

// A table object is made and freed with each statement that opens its table
// alone; its memory waits on the thread's shelf for the next one. Every
// table object of a directory is made and freed through these two.
using TTableBlocks = TRecycledBlocks<TDataTable>;

TDataTable* NewTable(TDataDirectory* directory) {
  void* block = TTableBlocks::Take(sizeof(TDataTable));
  try {
    return new (block) TDataTable(directory);
  } catch (...) {
    // A constructor that throws leaves no object to destroy, but the block has been taken already
    // and must go back here or it is lost.
    TTableBlocks::Give(block, sizeof(TDataTable));
    throw;
  }
}

void FreeTable(TDataTable* table) noexcept {
  if (!table) return;
  // The object was built in a raw block, so it is destroyed by hand and the block given back with
  // the size it was taken with; a plain delete would not match.
  table->~TDataTable();
  TTableBlocks::Give(table, sizeof(TDataTable));
}

struct TTableFreer {
  void operator()(TDataTable* table) const noexcept { FreeTable(table); }
};
using TNewTable = std::unique_ptr<TDataTable, TTableFreer>;

// One switch for all directories of the process. Relaxed order is enough because no other data is
// published through it.
std::atomic<bool> gKeepClosedTable{true};

}  // namespace

std::string FindFreeTempTableName(const std::string& prefix,
                                  const std::function<bool(const std::string& name)>& taken) {
  std::string name;
  for (uint32_t counter = 0; counter < kTempNameCounters; ++counter) {
    // Prefix "12345" with counter 0 gives "123450.DAT". Prefix "1234" with counter 50 gives the
    // same text, so each candidate is checked against the tables that exist. The name is only
    // probed, not reserved.
    name = prefix + std::to_string(counter) + TableFileExt::Data;
    if (!taken(name)) return name;
  }
  // One full cycle of the 16-bit counter found every name taken: searching
  // on would never end.
  RaiseEngineError(ZEFTAR_TABLEEXISTS, "", "", "", name);
}

TDataDirectory::TDataDirectory(TDataSession* session) : session_(session) {}

TDataDirectory::~TDataDirectory() {
  if (!IsRemote()) {
    // A destructor cannot pass a failure on; the tables are freed below,
    // which releases their locks all the same.
    try {
      RollbackTxn(false);
    } catch (const EZEFTAREngineError&) {
    }
  }
  while (!clients_.empty()) {
    // Taken off the list before it is deleted, so a client that calls RemoveClient while it is
    // destroyed finds nothing to erase. Clients go before the tables, which they may still be
    // using.
    TDirectoryClient* client = clients_.back();
    clients_.pop_back();
    delete client;
  }
  while (!tables_.empty()) {
    TDataTable* table = tables_.back();
    tables_.pop_back();
    FreeTable(table);
  }
  // The kept object is not in tables_, so the loop above does not reach it.
  FreeTable(std::exchange(kept_, nullptr));
}

void TDataDirectory::SetKeepClosedTable(bool keep) { gKeepClosedTable.store(keep, std::memory_order_relaxed); }

void TDataDirectory::KeepOrFree(TDataTable* table) {
  // Takes over the object in every case: it ends up in the single slot or is freed, and the caller
  // must not touch it afterwards. Running out of memory while renewing counts as not renewed.
  if (!kept_ && gKeepClosedTable.load(std::memory_order_relaxed) && !IsRemote()) {
    bool renewed = false;
    try {
      renewed = table->Renew();
    } catch (const std::bad_alloc&) {
    }
    if (renewed) {
      kept_ = table;
      return;
    }
  }
  FreeTable(table);
}

void TDataDirectory::AddRef() { ++useCount_; }

void TDataDirectory::Release() {
  // The counter is an unsigned 16-bit value: without the test, a release at 0 would wrap to 65535.
  if (useCount_ > 0) --useCount_;
}

std::string TDataDirectory::GetDatabaseName() const {
  return IsRemote() || session_->ServerSide() ? databaseName_ : directoryPath_;
}

void TDataDirectory::AddClient(TDirectoryClient* client) {
  // In other sessions the client is not listed, so the directory does not free it.
  if (session_->ServerSide()) clients_.push_back(client);
}

void TDataDirectory::RemoveClient(TDirectoryClient* client) {
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it != clients_.end()) clients_.erase(it);
}

// ---- Tables ----------------------------------------------------------------

TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
  for (TDataTable* table : tables_) {
    // The in-memory flag is part of the identity: a table on disk and one in memory may have the
    // same name and stay two objects.
    if (table->InMemory() == inMemory && SameTableName(table->TableName(), name)) return table;
  }
  return nullptr;
}

void TDataDirectory::RemoveTable(TDataTable* table) {
  auto it = std::find(tables_.begin(), tables_.end(), table);
  if (it != tables_.end()) tables_.erase(it);
}

// Does nothing for a table that is not a spare, so CloseTable can call it without asking. The
// table's KeptOpen mark is left alone; callers that go on using the table clear it themselves.
void TDataDirectory::ForgetSpare(TDataTable* table) {
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (it->table != table) continue;
    spares_.erase(it);
    // The directory's own hold: a use of the directory by the caller of
    // the open that ended the spare, or of the close, still remains.
    Release();
    return;
  }
}

bool TDataDirectory::DropSpare(const std::string& name, bool inMemory) {
  TDataTable* found = FindTable(name, inMemory);
  if (!found || !found->KeptOpen()) return false;
  ForgetSpare(found);
  found->SetKeptOpen(false);
  // A table marked as a spare may still have its last cursor, or be held by a transaction. It then
  // lives on as an ordinary table, and false tells the caller that the name is still occupied.
  if (found->UseCount() > 0 || found->IsInTransaction()) return false;
  RemoveTable(found);
  FreeTable(found);
  return true;
}

bool TDataDirectory::KeepSpareTable(TDataTable* table, std::string key, std::string signature) {
  // Must be called while the owner's cursor is still the one use. The CloseTable that follows then
  // finds the mark and leaves the table open instead of freeing it.
  if (IsRemote() || inTransaction_ || !table || !table->IsOpen() || !table->TemporaryTable() ||
      !table->Exclusive() || table->IsInTransaction() || table->KeptOpen() || table->UseCount() != 1)
    return false;
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) return false;
  // With four spares kept, a fifth pushes out the front one. If that one is still in use it only
  // loses its mark, and its last close frees it in the usual way.
  if (spares_.size() >= kMaxSpareTables) {
    TDataTable* oldest = spares_.front().table;
    ForgetSpare(oldest);
    oldest->SetKeptOpen(false);
    if (oldest->UseCount() == 0 && !oldest->IsInTransaction()) {
      RemoveTable(oldest);
      FreeTable(oldest);
    }
  }
  table->SetKeptOpen(true);
  spares_.push_back(TSpare{std::move(key), table, std::move(signature)});
  // Pairs with the Release in ForgetSpare; one without the other would leave the directory's use
  // count wrong.
  AddRef();
  return true;
}

std::string TDataDirectory::TakeSpareTable(const std::string& key) const {
  // Only names the spare and changes nothing. It stays listed until OpenTable is called with that
  // name. A spare whose last cursor has not closed yet is passed over.
  for (const TSpare& spare : spares_)
    if (spare.key == key && spare.table->UseCount() == 0 && spare.table->IsOpen()) return spare.table->TableName();
  return {};
}

std::string TDataDirectory::TakeSpareTable(const std::string& key, std::string& signature, std::string* keptKey) {
  signature.clear();
  for (TSpare& spare : spares_)
    if (spare.key == key && spare.table->UseCount() == 0 && spare.table->IsOpen()) {
      signature = std::move(spare.signature);
      // A moved-from string has an unspecified value, so it is cleared to make sure that a later
      // call does not hand out leftovers.
      spare.signature.clear();
      if (keptKey) {
        *keptKey = std::move(spare.key);
        spare.key.clear();
      }
      return spare.table->TableName();
    }
  return {};
}

namespace {

// A table without cursors still counts as in use while a transaction holds its changes and locks.
bool InUse(const TDataTable* table) { return table->UseCount() > 0 || table->IsInTransaction(); }

}  // namespace

int32_t TDataDirectory::OpenTable(const std::string& name, TDataTable*& table, bool exclusive,
                                  bool shareExclusive, bool inMemory, bool temporaryTable,
                                  bool queryTable, bool recordNumberOrder, bool readUnderLock) {
  auto openUse = [&](TDataTable* t) {
    // Read before Open, because afterwards a first use could not be told from a further one. A
    // table already in use has joined the running transaction, so only a first use has to start
    // it.
    const bool wasInUse = InUse(t);
    // A table joining the running transaction checks its headers under the
    // transaction's lock, not a read lock held from here.
    t->Open(readUnderLock && !inTransaction_ && !wasInUse);
    if (inTransaction_ && !wasInUse) {
      // A table that cannot join the running transaction is not opened.
      try {
        t->StartTxn();
      } catch (...) {
        // Undone in this order, then passed on: the table leaves the transaction and is closed by
        // force, so no half-joined table remains open.
        t->RollbackTxn();
        t->Close(true);
        throw;
      }
    }
    // Counts when both flags are set or both are clear; a query table that is not in record number
    // order is not counted. CloseTable applies the same test, so a cursor must close with the
    // flags it opened with or the count drifts.
    if (queryTable == recordNumberOrder) t->IncPlainCursorCount();
  };

  if (TDataTable* found = FindTable(name, inMemory)) {
    if (found->KeptOpen()) {
      // A spare becomes an ordinary open table again.
      ForgetSpare(found);
      found->SetKeptOpen(false);
      openUse(found);
      found->SetReopenedSpare();
      table = found;
      return 0;
    }
    if (InUse(found)) {
      const bool lingering = found->IsInTransaction() && found->UseCount() == 0;
      // An exclusive table with one cursor refuses a plain request. The same table with no cursor,
      // held only by the transaction, lets it through, and so does shareExclusive. Two shared
      // opens never conflict.
      if ((found->Exclusive() || exclusive) && !lingering && !shareExclusive) return kTableInUse;
    } else {
      // Nobody uses the object, so the new opener's flags may replace the old ones; on a table in
      // use they stay as the first opener set them.
      found->SetExclusive(exclusive);
      found->SetInMemory(inMemory);
      found->SetTemporaryTable(temporaryTable);
    }
    openUse(found);
    table = found;
    return 0;
  }

  // Takes the kept object if there is one, which empties the slot. The holder frees the object if
  // the open below throws, and the table is listed only once it is open, so a failed open leaves
  // no entry behind.
  TNewTable created(kept_ ? std::exchange(kept_, nullptr) : NewTable(this));
  created->SetTableName(name);
  created->SetExclusive(exclusive);
  created->SetInMemory(inMemory);
  created->SetTemporaryTable(temporaryTable);
  openUse(created.get());
  table = created.release();
  tables_.push_back(table);
  return 0;
}

int32_t TDataDirectory::CreateTable(const std::string& name, const TTableDefinition& definition,
                                    bool inMemory, bool temporaryTable, TDataTable*& table) {
  // A spare of that name would otherwise be found below as an existing table.
  DropSpare(name, inMemory);
  TDataTable* found = FindTable(name, inMemory);
  if (found && InUse(found)) return kTableInUse;
  TNewTable created;
  TDataTable* target = found;
  if (!target) {
    created.reset(NewTable(this));
    created->SetTableName(name);
    target = created.get();
  }
  target->SetExclusive(true);
  target->SetInMemory(inMemory);
  target->SetTemporaryTable(temporaryTable);
  // Runs before a new object is listed, so if the files cannot be created the holder frees it and
  // tables_ is unchanged.
  target->CreateFiles(definition);
  if (created) tables_.push_back(created.release());
  table = target;
  return 0;
}

int32_t TDataDirectory::CloseTable(TDataTable* table, bool force, bool queryTable,
                                   bool recordNumberOrder) {
  // Compares addresses only, so a pointer to an object already freed is turned away before it is
  // read.
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) return kTableNotFound;
  // The count may already be 0: commit and rollback call this just to clear away tables whose
  // cursors closed during the transaction.
  if (table->UseCount() > 0) table->Close(force);
  // While a transaction holds the table it stays listed, even without cursors, so that commit or
  // rollback can still reach it.
  if (table->UseCount() == 0 && !table->IsInTransaction()) {
    if (table->KeptOpen() && table->IsOpen()) {
      // Kept as a spare: its next open counts the cursor again.
      if (queryTable == recordNumberOrder) table->DecPlainCursorCount();
      return 0;
    }
    ForgetSpare(table);
    RemoveTable(table);
    // From here on the caller's pointer is dead: the object is either freed or renewed for another
    // table.
    KeepOrFree(table);
  } else if (queryTable == recordNumberOrder) {
    table->DecPlainCursorCount();
  }
  return 0;
}

int32_t TDataDirectory::RenameTable(const std::string& oldName, const std::string& newName,
                                    bool inMemory, bool asBackup) {
  DropSpare(oldName, inMemory);
  TDataTable* found = FindTable(oldName, inMemory);
  // Only cursors block a rename. A table that merely lingers in a transaction is renamed through
  // its own object.
  if (found && found->UseCount() > 0) return kTableInUse;
  if (found) {
    found->RenameFiles(newName, asBackup);
    return 0;
  }
  // No object is listed for the name, so a short-lived one does the work and never enters tables_.
  TDataTable temporary(this);
  temporary.SetTableName(oldName);
  temporary.SetInMemory(inMemory);
  temporary.RenameFiles(newName, asBackup);
  return 0;
}

int32_t TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
  // A spare's files go with it.
  if (DropSpare(name, inMemory) && !TableExists(name, inMemory)) return 0;
  TDataTable* found = FindTable(name, inMemory);
  if (found && found->UseCount() > 0) return kTableInUse;
  if (found) {
    // The files go first: if that raises an error, the object is still listed and still owned by
    // the directory.
    found->DeleteFiles();
    RemoveTable(found);
    FreeTable(found);
    return 0;
  }
  TDataTable temporary(this);
  temporary.SetTableName(name);
  temporary.SetInMemory(inMemory);
  temporary.DeleteFiles();
  return 0;
}

bool TDataDirectory::TableExists(const std::string& name, bool inMemory) {
  // Table names are compared without the extension, so "ORDERS.DAT" and "ORDERS" ask for the same
  // table.
  const std::string bare = RemoveFileExt(TrimText(name), TableFileExt::Data);
  // A table open here answers without going to the server or the disk.
  if (FindTable(bare, inMemory)) return true;
  if (IsRemote()) {
    CheckConnected();
    BeginDirectoryRequest(REQUEST_TABLEEXISTS);
    // The values follow the directory's handle in this order: the name, cut to 255 characters,
    // then the in-memory flag.
    session_->WriteRequestString(name.substr(0, 255));
    session_->WriteRequestBool(inMemory);
    SendDirectoryRequest();
    return session_->ReadReplyBool();
  }
  const std::string file =
      directoryPath_ + ChangeOrAppendFileExt(bare, TableFileExt::Data, TableFileExt::Data);
  return TableFileExists(file, inMemory);
}

void TDataDirectory::GetTempTableName(bool inMemory, std::string& name) {
  // In a remote directory each candidate that is not open here costs one request to the server.
  name = FindFreeTempTableName(TempNamePrefix(),
                               [&](const std::string& candidate) { return TableExists(candidate, inMemory); });
}

// ---- Transactions ----------------------------------------------------------

void TDataDirectory::StartTxn(bool noRequest) {
  if (inTransaction_) return;
  try {
    if (IsRemote() && !noRequest) {
      CheckConnected();
      BeginDirectoryRequest(REQUEST_STARTTXN);
      SendDirectoryRequest();
    }
    // The flag inTransaction_ is set only after every table has started, so a failure part way
    // leaves the directory outside a transaction, with all its tables rolled back.
    for (TDataTable* table : tables_) table->StartTxn();
  } catch (...) {
    for (TDataTable* table : tables_) {
      try {
        table->RollbackTxn();
      } catch (const EZEFTAREngineError&) {
        // The first failure is the one the caller hears of.
      }
    }
    throw;
  }
  inTransaction_ = true;
}

void TDataDirectory::CommitTxn(bool final, bool forceFlush, bool noRequest) {
  // The server is asked first. If it reports an error, the exception leaves before any local table
  // is touched, and the directory stays in its transaction.
  if (IsRemote() && !noRequest) {
    CheckConnected();
    BeginDirectoryRequest(REQUEST_COMMITTXN);
    session_->WriteRequestBool(final);
    session_->WriteRequestBool(forceFlush);
    SendDirectoryRequest();
  }
  // Pass 1 takes every write lock before pass 2 writes anything, so that no
  // reader sees one table of the transaction written and another not.
  std::exception_ptr failure;
  try {
    // If one lock cannot be had, the exception skips pass 2 altogether and no table is written.
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->CommitLock();
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->CommitWrite(final, forceFlush);
  } catch (...) {
    failure = std::current_exception();
  }
  // Pass 3 always runs: the locks go even when writing back failed.
  const std::vector<TDataTable*> tables(tables_.rbegin(), tables_.rend());
  // Walks a copy, because CloseTable takes tables out of tables_ and would upset an iteration over
  // it.
  for (TDataTable* table : tables) {
    try {
      table->CommitEnd(final);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    // Clears away a table whose last cursor closed during the transaction. If the table is still
    // in the transaction after a commit that is not final, CloseTable leaves it listed.
    if (table->UseCount() == 0) CloseTable(table, true, false, false);
  }
  // A final commit ends the transaction even when a pass failed; the first failure is raised only
  // after that.
  if (final) inTransaction_ = false;
  if (failure) std::rethrow_exception(failure);
}

void TDataDirectory::RollbackTxn(bool noRequest) {
  if (IsRemote() && !noRequest) {
    CheckConnected();
    BeginDirectoryRequest(REQUEST_ROLLBACKTXN);
    SendDirectoryRequest();
  }
  std::exception_ptr failure;
  const std::vector<TDataTable*> tables(tables_.rbegin(), tables_.rend());
  for (TDataTable* table : tables) {
    try {
      table->RollbackTxn();
    } catch (...) {
      // The first failure is remembered and the loop goes on, so one bad table does not keep the
      // others from being rolled back.
      if (!failure) failure = std::current_exception();
    }
    if (table->UseCount() == 0) CloseTable(table, true, false, false);
  }
  inTransaction_ = false;
  if (failure) std::rethrow_exception(failure);
}

// ---- Requests -----------------------------------------------------------------

void TDataDirectory::SetRequestCode(uint16_t code) { session_->SetRequestCode(code); }
void TDataDirectory::BeginRequest() { session_->BeginRequest(); }
void TDataDirectory::WriteRequestBlock(const void* data, uint32_t length) {
  session_->WriteRequestBlock(data, length);
}
void TDataDirectory::FinishRequest() { session_->FinishRequest(); }
void TDataDirectory::SendReceive() { session_->SendReceive(); }
uint32_t TDataDirectory::ReadReplyBlock(void* buffer, uint32_t capacity) {
  return session_->ReadReplyBlock(buffer, capacity);
}
void TDataDirectory::CheckConnected() { session_->CheckConnected(); }
void TDataDirectory::CheckReplyError() { session_->CheckReplyError(); }

// Opens the request with the handle as its first value. Callers add their own values next and then
// call SendDirectoryRequest.
void TDataDirectory::BeginDirectoryRequest(uint16_t code) {
  SetRequestCode(code);
  BeginRequest();
  session_->WriteRequestU32(remoteHandle_);
}

void TDataDirectory::SendDirectoryRequest() {
  FinishRequest();
  SendReceive();
  // The error check comes before the caller reads any result, so a reply that reports a failure is
  // not taken for data.
  CheckReplyError();
}
