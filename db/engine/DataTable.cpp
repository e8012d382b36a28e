#include "db/engine/DataTable.h"

#include <exception>
#include <tuple>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/storage/DataFile.h"
#include "platform/FileNames.h"

namespace {

// Record bitmaps start out covering this many records.
constexpr int32_t kInitialBitmapRecords = 8192;
// The bytes of a private result table's file kept in memory at most: a
// result past it is read back from the file.
constexpr size_t kPrivateImageBytes = size_t(4) << 20;

// Runs every step even when one fails, then passes on the first failure:
// closing and ending a transaction must not stop half-way and leave files
// open or locks held.
class TFirstFailure {
 public:
  template <typename F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void Rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace

TDataTable::TDataTable(TDataDirectory* directory) : directory_(directory) {
  TTableFileFactory& factory = GetTableFileFactory();
  factory_ = &factory;
  dataFile_ = factory.NewDataFile(*this);
  indexFile_ = factory.NewIndexFile(*this);
  blobFile_ = factory.NewBlobFile(*this);
  for (TRecordsBitmap* bitmap : {&lockedRecords_, &editLockedRecords_, &deferredUnlocks_})
    bitmap->SetSize(kInitialBitmapRecords);
}

TDataTable::~TDataTable() {
  // The last chance to release this object's locks and close its files,
  // whatever uses are still counted (a session freed with cursors open): a
  // lock left behind would outlive the object. A failure here cannot be
  // reported.
  try {
    RollbackTxn();
  } catch (const std::exception&) {
  }
  useCount_ = 0;
  keptOpen_ = false;
  try {
    Close(true);
  } catch (const std::exception&) {
  }
}

bool TDataTable::Renew() {
  if (isOpen_ || useCount_ > 0 || inTransaction_ || transactionLocked_ || keptOpen_ || queryLocked_ || readLocked_ ||
      writeLocked_ || recordSpan_ != 0 || IsRemote() || factory_ != &GetTableFileFactory())
    return false;
  for (TTableFileLink* link : {static_cast<TTableFileLink*>(dataFile_.get()),
                               static_cast<TTableFileLink*>(indexFile_.get()),
                               static_cast<TTableFileLink*>(blobFile_.get())})
    if (!link->Renew()) return false;
  // Every field below as the constructor and the member initialisers leave
  // it (the record bitmaps read so); the directory, the factory and the
  // files stay. (The session
  // settings are a copy that each call of SessionSettings fills again.)
  useCount_ = 0;
  plainCursorCount_ = 0;
  tableName_.clear();
  exclusive_ = readOnly_ = noLocking_ = inMemory_ = temporaryTable_ = false;
  indexRecreated_ = false;
  indexWriteBackHolds_ = 0;
  // Every bit cleared. A bitmap within the storage an emptied one keeps
  // anyway keeps its size too: every mark is preceded by sizing the bitmap
  // for its record, and a clear bit reads the same inside or past the
  // size, so only the shrinking and regrowing at the next open is saved.
  // A larger one comes back to the first size, giving its storage up.
  for (TRecordsBitmap* bitmap : {&lockedRecords_, &editLockedRecords_, &deferredUnlocks_}) {
    if (size_t(bitmap->BufferSize()) <= TRecordsBitmap::kKeptStorageBytes) {
      bitmap->ClearAll();
    } else {
      bitmap->SetSize(0);
      bitmap->SetSize(kInitialBitmapRecords);
    }
  }
  readLockIndexByte_ = readLockBlobByte_ = queryLockIndexByte_ = queryLockBlobByte_ = 0;
  writeHolds_ = readHolds_ = 0;
  readHoldOver_ = false;
  readLockedAt_ = writeLockedAt_ = {};
  recordSpan_ = recordLocksTaken_ = nextSpanAttempt_ = spanFirstHolds_ = 0;
  reopenedSpare_ = false;
  changed_ = false;
  return true;
}

TDataSession* TDataTable::Session() const { return directory_->DataSession(); }

void TDataTable::DecPlainCursorCount() {
  if (plainCursorCount_ > 0) --plainCursorCount_;
}

bool TDataTable::BlobFileInUse() const { return HasBlobFields() && blobFile_->Handler().IsOpen(); }

void TDataTable::RaiseTableError(uint16_t code) const {
  RaiseEngineError(code, "", "", GetDatabaseName(), tableName_);
}

// ---- What the files ask ----------------------------------------------------

std::string TDataTable::GetDatabaseName() const { return directory_->GetDatabaseName(); }

bool TDataTable::IsRemote() const { return directory_->IsRemote(); }

void TDataTable::ReadReplyBlock(void* destination, size_t size) {
  if (size > UINT32_MAX) RaiseEngineError(ZEFTAR_UNCOMPRESS);
  directory_->DataSession()->ReadReplyValue(destination, uint32_t(size));
}

const TStorageSessionSettings& TDataTable::SessionSettings() const {
  const TDataSession& s = *Session();
  settings_.RecordCacheBytes = int32_t(s.RecordBufferSize());
  settings_.RecordCacheCount = int32_t(s.MaxRecordBuffers());
  settings_.IndexBufferBytes = int32_t(s.IndexBufferSize());
  settings_.BlobCacheBytes = int32_t(s.BlobBufferSize());
  settings_.BlobCacheCount = int32_t(s.MaxBlobBuffers());
  settings_.ForceBufferFlush = s.ForceBufferFlush();
  settings_.StrictChangeDetection = s.StrictChangeDetection();
  settings_.TransactionBufferBytes = s.TransactionBufferSize();
  // Asked for at every record and page read: the folder is copied only
  // when it changed.
  const std::string& privateDir = s.PrivateDir().empty() ? s.WorkingDir() : s.PrivateDir();
  if (settings_.PrivateDir != privateDir) settings_.PrivateDir = privateDir;
  return settings_;
}

bool TDataTable::StrictChangeDetection() const { return Session()->StrictChangeDetection(); }

bool TDataTable::IsPrimaryIndexInternal() const { return indexFile_->IsPrimaryIndexInternal(); }

void TDataTable::SetRecordCount(uint32_t count) { indexFile_->SetRecordCount(count); }

// ---- Files -----------------------------------------------------------------

std::string TDataTable::TableFileName(const char* ext) const {
  return directory_->DirectoryPath() + ChangeOrAppendFileExt(tableName_, TableFileExt::Data, ext);
}

void TDataTable::SetFileNames() {
  struct TNamed {
    TTableFileLink* link;
    const char* ext;
  };
  // The path without its extension made once for the three files, and
  // again only for another name or directory: each open of the table
  // names them again.
  const std::string& directory = directory_->DirectoryPath();
  if (stemTable_ != tableName_ || stemDirectory_ != directory) {
    filePath_ = directory;
    filePath_ += ChangeOrAppendFileExt(tableName_, TableFileExt::Data, "");
    stemLength_ = filePath_.size();
    stemTable_ = tableName_;
    stemDirectory_ = directory;
  }
  for (const TNamed& f : {TNamed{dataFile_.get(), TableFileExt::Data},
                          TNamed{indexFile_.get(), TableFileExt::Index},
                          TNamed{blobFile_.get(), TableFileExt::Blob}}) {
    TFileHandler& h = f.link->Handler();
    filePath_.resize(stemLength_);
    filePath_ += f.ext;
    h.SetFileName(filePath_);
    h.SetInMemory(inMemory_);
    h.SetExclusive(exclusive_);
    h.SetReadOnly(readOnly_);
    h.SetTemporary(temporaryTable_);
  }
}

void TDataTable::Open(bool readUnderLock) {
  ++useCount_;
  if (isOpen_) return;
  isOpen_ = true;
  if (IsRemote()) return;
  try {
    indexRecreated_ = false;
    openHeld_ = false;
    readLockIndexByte_ = readLockBlobByte_ = queryLockIndexByte_ = queryLockBlobByte_ = 0;
    SetFileNames();
    // A shared open whose cursor checks the headers reads them under the
    // read lock that check takes, held from here (TakeOpenReadHold): the
    // headers then show every writer's commit, and the check need not read
    // the change counters again. Otherwise the headers come as each file
    // opens, and the check's lock looks at the counters.
    readUnderLock = readUnderLock && !exclusive_ && HeadersUnderReadLock();
    TDataFile& data = dataFile_->File();
    if (readUnderLock)
      data.OpenUnread();
    else
      data.Open();
    try {
      if (readUnderLock) {
        indexFile_->File().OpenUnread();
        ReadOpenedUnderLock();
      } else {
        indexFile_->Handler().Open();
      }
    } catch (const EZEFTAREngineError& e) {
      if (e.ErrorCode() != ZEFTAR_OSENOENT || indexFile_->Handler().IsOpen()) throw;
      // Without an index file there is no lock to read the header under.
      if (readUnderLock) data.ReadOpened();
      // A lost index file is made anew, empty; the cursor that opens the
      // table rebuilds what it needs of it.
      indexRecreated_ = true;
      ForgetTextIndexParams();
      indexFile_->Handler().CreateFile();
      indexFile_->WriteHeader(true);
      indexFile_->Handler().Close();
      indexFile_->Handler().Open();
    }
    if (HasBlobFields()) {
      blobFile_->SetLayout(dataFile_->GetBlobBlockSize(), dataFile_->GetEncrypted());
      // A shared table's writes reach the files when each call returns, so
      // they are kept safe from a killed writer; an exclusive table writes
      // when it is flushed or closed and reuses freed blocks at once.
      blobFile_->File().SetHoldFrees(!exclusive_);
      blobFile_->Handler().Open();
    }
    readOnly_ = false;
    noLocking_ = false;
    for (TTableFileLink* link : {static_cast<TTableFileLink*>(dataFile_.get()),
                                 static_cast<TTableFileLink*>(indexFile_.get()),
                                 static_cast<TTableFileLink*>(blobFile_.get())}) {
      const TFileHandler& h = link->Handler();
      if (!h.IsOpen()) continue;
      readOnly_ = readOnly_ || h.ReadOnly();
      noLocking_ = noLocking_ || h.ReadOnlyAttribute();
    }
    if (noLocking_) readOnly_ = true;
    // A statement's private result: what the engine writes to it is read
    // back from memory (the files get every byte as before).
    if (temporaryTable_ && exclusive_ && !inMemory_ && !readOnly_)
      for (TTableFileLink* link : {static_cast<TTableFileLink*>(dataFile_.get()),
                                   static_cast<TTableFileLink*>(indexFile_.get())})
        if (link->Handler().IsOpen() && link->Handler().File())
          link->Handler().File()->KeepWrittenImage(kPrivateImageBytes);
  } catch (...) {
    if (std::exchange(openHeld_, false) && readHolds_ > 0) --readHolds_;
    // An index file its own failed read closed gave its locks back with
    // it: unlocking there again would fail and hide the failure that
    // stopped the open.
    if (readLocked_ && !indexFile_->Handler().IsOpen()) {
      readLocked_ = false;
      readLockIndexByte_ = 0;
    }
    Close(true);
    throw;
  }
}

void TDataTable::ReadOpenedUnderLock() {
  // The lock is taken as the check's would be; whether locks apply at all
  // is known once both handles are open.
  noLocking_ = dataFile_->Handler().ReadOnlyAttribute() || indexFile_->Handler().ReadOnlyAttribute();
  if (!noLocking_) HoldReadLockForOpen();
  dataFile_->File().ReadOpened();
  indexFile_->File().ReadOpened();
  // A table with BLOBs lets the lock go again: its check takes the index
  // file's and the BLOB file's read bytes together once the BLOB file is
  // open, in the order every reader takes them, and looks at the counters
  // as before.
  if (openHeld_ && HasBlobFields()) {
    openHeld_ = false;
    if (readHolds_ > 0) --readHolds_;
    ReadUnlock();
  }
}

void TDataTable::Close(bool force) {
  if (!isOpen_) return;
  // A use count already at 0 (a table kept open only by its transaction,
  // closed at the transaction's end or when freed) stays 0 and still gets
  // the whole close below.
  if (useCount_ > 0) --useCount_;
  if (inTransaction_ || useCount_ > 0 || keptOpen_) return;
  TFirstFailure steps;
  if (IsRemote()) {
    steps.Run([&] { UnlockRecords(false); });
    editLockedRecords_.ClearAll();
    isOpen_ = false;
    steps.Rethrow();
    return;
  }
  if (exclusive_ && !readOnly_) {
    steps.Run([&] {
      if (temporaryTable_ && force) DiscardBuffers(true, false);
      else FlushBuffers(true, false, false, false, false);
    });
  }
  // A table that holds no record lock (most closes: a read, or writes
  // whose locks went with their commits) has none to walk and hand to the
  // file.
  int32_t firstLocked = 0, counter = 0;
  if (recordSpan_ != 0 || lockedRecords_.FindNext(firstLocked, 1, counter))
    steps.Run([&] { UnlockRecords(false); });
  editLockedRecords_.ClearAll();
  steps.Run([&] { UnlockForQuery(); });
  steps.Run([&] { ReadUnlock(); });
  steps.Run([&] { WriteUnlock(); });
  readLockIndexByte_ = readLockBlobByte_ = queryLockIndexByte_ = queryLockBlobByte_ = 0;
  CloseFiles();
  indexRecreated_ = false;
  changed_ = false;
  isOpen_ = false;
  steps.Rethrow();
}

void TDataTable::CloseFiles() {
  if (indexFile_->Handler().IsOpen()) indexFile_->Handler().Close();
  if (blobFile_->Handler().IsOpen()) blobFile_->Handler().Close();
  if (dataFile_->Handler().IsOpen()) dataFile_->Handler().Close();
}

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  ++useCount_;
  isOpen_ = true;
  if (IsRemote()) return;
  try {
    indexRecreated_ = false;
    readOnly_ = false;
    noLocking_ = false;
    SetFileNames();
    dataFile_->CreateTableFile(definition);
    indexFile_->Handler().CreateFile();
    indexFile_->DefineIndexes(definition);
    if (definition.BlobFieldCount() > 0) {
      blobFile_->SetLayout(dataFile_->GetBlobBlockSize(), dataFile_->GetEncrypted());
      blobFile_->File().SetHoldFrees(!exclusive_);
      blobFile_->Handler().CreateFile();
      blobFile_->WriteHeader(true);
    }
  } catch (...) {
    Close(true);
    throw;
  }
}

void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  SetFileNames();
  dataFile_->Handler().DeleteFile();
  indexFile_->Handler().DeleteFile();
  if (blobFile_->Handler().FileExists()) blobFile_->Handler().DeleteFile();
}

void TDataTable::RenameFiles(const std::string& newName, bool asBackup) {
  if (IsRemote()) return;
  SetFileNames();
  const std::string base =
      IsPathQualified(newName) || inMemory_ ? newName : directory_->DirectoryPath() + newName;
  struct TMove {
    TFileHandler* file;
    std::string from;
    std::string to;
  };
  auto target = [&](const char* ext, const char* backupExt) {
    return ChangeOrAppendFileExt(base, TableFileExt::Data, asBackup ? backupExt : ext);
  };
  std::vector<TMove> moves;
  for (auto [link, ext, backupExt] :
       {std::tuple<TTableFileLink*, const char*, const char*>{dataFile_.get(), TableFileExt::Data,
                                                              TableFileExt::DataBackup},
        {indexFile_.get(), TableFileExt::Index, TableFileExt::IndexBackup},
        {blobFile_.get(), TableFileExt::Blob, TableFileExt::BlobBackup}}) {
    TFileHandler& h = link->Handler();
    moves.push_back({&h, h.FileName(), target(ext, backupExt)});
  }

  for (TMove& m : moves) {
    if (EqualFileNames(m.from, m.to) || !TableFileExists(m.to, inMemory_)) continue;
    if (!asBackup) {
      // Another table's file has that name: renaming over it would destroy
      // that table. Nothing has moved yet.
      RaiseEngineError(ZEFTAR_TABLEEXISTS, "", "", GetDatabaseName(), newName);
    }
  }
  for (TMove& m : moves) {
    if (!asBackup || EqualFileNames(m.from, m.to) || !TableFileExists(m.to, inMemory_)) continue;
    // An older backup of the same name gives way to the new one.
    TFileHandler old;
    old.SetInMemory(inMemory_);
    old.SetFileName(m.to);
    old.DeleteFile();
  }
  std::erase_if(moves, [](TMove& m) { return EqualFileNames(m.from, m.to) || !m.file->FileExists(); });

  // Either every file moves or none does: a half-renamed table would be
  // two broken tables.
  size_t done = 0;
  try {
    for (; done < moves.size(); ++done) moves[done].file->RenameFile(moves[done].to);
  } catch (...) {
    while (done-- > 0) {
      try {
        moves[done].file->RenameFile(moves[done].from);
      } catch (const EZEFTAREngineError&) {
      }
    }
    throw;
  }
}

void TDataTable::EmptyTable() {
  ForgetTextIndexParams();
  if (dataFile_->Handler().IsOpen()) dataFile_->EmptyFile();
  if (indexFile_->Handler().IsOpen()) indexFile_->EmptyFile();
  if (BlobFileInUse()) blobFile_->EmptyFile();
  DiscardBuffers(true, false);
}

void TDataTable::KeepTextIndexParams(const TTextIndexParams& params) {
  if (!temporaryTable_ || inTransaction_ || IsRemote()) return ForgetTextIndexParams();
  keptTextIndexParams_ = params;
  keptTextIndexCount_ = indexFile_->GetChangeCount();
}

void TDataTable::EmptyIndexes() {
  ForgetTextIndexParams();
  indexFile_->EmptyFile();
  indexFile_->ClearCache();
}

uint64_t TDataTable::CheckedFieldsImage() const { return dataFile_->File().CheckedFieldsImage(); }

void TDataTable::ValidateHeaders() {
  dataFile_->ValidateHeader();
  if (!indexRecreated_) indexFile_->ValidateHeader();
  if (HasBlobFields()) blobFile_->ValidateHeader();
}

void TDataTable::BackupIndexFile() {
  FlushBuffers(false, false, false, false, false);
  indexFile_->Handler().SaveToFile(TableFileName(TableFileExt::IndexBackup));
}

void TDataTable::RestoreIndexFile(bool skip, bool deleteBackup) {
  ForgetTextIndexParams();
  const std::string backup = TableFileName(TableFileExt::IndexBackup);
  if (!skip) indexFile_->Handler().LoadFromFile(backup);
  if (deleteBackup && TableFileExists(backup, false)) {
    TFileHandler file;
    file.SetFileName(backup);
    file.DeleteFile();
  }
}

// ---- Forwarders --------------------------------------------------------------

bool TDataTable::FreeBlob(TStorageCursor* cursor, uint32_t& firstBlock, bool correctIds, uint32_t blobId) {
  if (BlobFileInUse()) blobFile_->File().FreeBlob(cursor, firstBlock, correctIds, blobId);
  return true;
}

bool TDataTable::FreeBlockChain(TStorageCursor* cursor, TBlock* first, bool correctIds, uint32_t blobId,
                                uint32_t blocksNeeded) {
  if (BlobFileInUse()) blobFile_->File().FreeBlockChain(cursor, first, correctIds, blobId, blocksNeeded);
  return true;
}

bool TDataTable::VerifyBlob(const TStorageLog& log, bool verifyOnly, bool correctIds, uint32_t recordNumber,
                            uint32_t blobId, uint32_t& firstBlock) {
  if (!BlobFileInUse()) return true;
  return blobFile_->File().VerifyBlob(log, verifyOnly, correctIds, recordNumber, blobId, firstBlock);
}

// ---- Write-back and change detection ---------------------------------------

bool TDataTable::DetectChanges() {
  bool changed = false;
  auto checkBlobs = [&] {
    if (BlobFileInUse() && blobFile_->HeaderChanged()) {
      changed = true;
      blobFile_->ClearCache();
    }
  };
  if (indexFile_->HeaderChanged()) {
    changed = true;
    indexFile_->ClearCache();
    dataFile_->ReadHeader();
    dataFile_->ClearCache();
    checkBlobs();
  } else if (dataFile_->HeaderChanged()) {
    changed = true;
    dataFile_->ClearCache();
    checkBlobs();
  } else {
    checkBlobs();
  }
  if (changed) {
    // Another program wrote: reads served from a mapping of the files learn
    // their lengths again (an emptied table's files are shorter).
    for (TFileHandler* handler : {&indexFile_->Handler(), &dataFile_->Handler()})
      if (TAbstractFile* file = handler->File()) file->SizeMayHaveChanged();
    if (BlobFileInUse())
      if (TAbstractFile* file = blobFile_->Handler().File()) file->SizeMayHaveChanged();
  }
  return changed;
}

void TDataTable::FlushBuffers(bool trim, bool dataHeader, bool forceFlush, bool blobHeader,
                              bool indexHeader) {
  if (readOnly_) return;
  if (inTransaction_) {
    // Nothing reaches the files before the commit; the headers asked for
    // are only flagged, so that the commit writes them. Each write of a
    // transaction comes here: only the files asked for are looked at.
    if (dataHeader && dataFile_->Handler().IsOpen()) dataFile_->SetHeaderModified();
    if (indexHeader && indexFile_->Handler().IsOpen()) indexFile_->SetHeaderModified();
    if (blobHeader && BlobFileInUse()) blobFile_->SetHeaderModified();
    return;
  }
  WriteOutBuffers(trim, dataHeader, forceFlush, blobHeader, indexHeader);
}

// Apart from FlushBuffers, so that a transaction's write, which only flags
// the headers, does not pay for this part's frame.
[[gnu::noinline]] void TDataTable::WriteOutBuffers(bool trim, bool dataHeader, bool forceFlush, bool blobHeader,
                                                   bool indexHeader) {
  const bool dataOpen = dataFile_->Handler().IsOpen();
  const bool indexOpen = indexFile_->Handler().IsOpen();
  const bool blobOpen = BlobFileInUse();
  const bool osFlush = forceFlush || Session()->ForceBufferFlush();
  // The files go out in the order that lets a writer killed at any moment
  // leave only unused space behind: BLOB blocks before the records that
  // point at them, records before their index keys, each header after its
  // file's contents. Blocks the written records no longer use are freed
  // last.
  auto flushFile = [&](TTableFileLink& file, bool forceHeader) {
    bool wrote = file.FlushCache();
    wrote = file.WriteHeader(forceHeader) || wrote;
    if (wrote && osFlush) file.Handler().Flush();
  };
  if (blobOpen) flushFile(*blobFile_, false);
  if (dataOpen) {
    bool wrote = dataFile_->FlushCache();
    wrote = dataFile_->WriteFieldDescriptors() || wrote;
    wrote = dataFile_->WriteHeader(dataHeader) || wrote;
    if (wrote && osFlush) dataFile_->Handler().Flush();
    if (trim) dataFile_->TrimCache();
  }
  if (indexOpen) {
    flushFile(*indexFile_, indexHeader);
    if (trim) indexFile_->TrimCache();
  }
  if (blobOpen) {
    blobFile_->File().ReleaseHeldFrees(nullptr);
    flushFile(*blobFile_, blobHeader);
    if (trim) blobFile_->TrimCache();
  }
}

void TDataTable::WriteBeforeRecords() {
  if (readOnly_ || inTransaction_ || !BlobFileInUse()) return;
  blobFile_->FlushCache();
  blobFile_->WriteHeader(false);
}

void TDataTable::WriteBeforeIndexPages() {
  if (readOnly_ || inTransaction_) return;
  WriteBeforeRecords();
  if (!dataFile_->Handler().IsOpen()) return;
  dataFile_->FlushCache();
  dataFile_->WriteFieldDescriptors();
  dataFile_->WriteHeader(false);
}

void TDataTable::WriteDeferredIndexPages() {
  if (!indexFile_->Handler().IsOpen() || !indexFile_->File().TakeDeferredWriteBack()) return;
  WriteBeforeIndexPages();
  indexFile_->FlushCache();
  indexFile_->TrimCache();
}

void TDataTable::WriteRemovedKeyPages() {
  if (!indexFile_->Handler().IsOpen()) return;
  indexFile_->FlushCache();
  indexFile_->WriteHeader(false);
}

void TDataTable::DiscardBuffers(bool trim, bool rereadHeaders) {
  ForgetTextIndexParams();
  auto discard = [&](TTableFileLink& file) {
    file.ClearCache();
    if (trim) file.TrimCache();
    if (rereadHeaders) file.ReadHeader();
  };
  if (dataFile_->Handler().IsOpen()) discard(*dataFile_);
  if (indexFile_->Handler().IsOpen()) discard(*indexFile_);
  if (BlobFileInUse()) discard(*blobFile_);
}

void TDataTable::FlushOSBuffers() {
  if (readOnly_ || Session()->ForceBufferFlush()) return;
  if (dataFile_->Handler().IsOpen()) dataFile_->Handler().Flush();
  if (indexFile_->Handler().IsOpen()) indexFile_->Handler().Flush();
  if (BlobFileInUse()) blobFile_->Handler().Flush();
}

// ---- Transactions ----------------------------------------------------------

void TDataTable::StartTxn() {
  if (readOnly_ || inTransaction_) return;
  if (!IsRemote()) {
    // From here on nothing is written until the commit, so what an
    // exclusive table still caches goes out first: a rollback must not
    // take it with it.
    if (exclusive_) FlushBuffers(false, false, false, false, false);
    if (indexFile_->Handler().IsOpen()) indexFile_->FlushTemporaryPages();
  }
  inTransaction_ = true;
  TransactionLock();
}

void TDataTable::RollbackTxn() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  TFirstFailure steps;
  if (!IsRemote()) {
    steps.Run([&] { DiscardBuffers(true, true); });
    steps.Run([&] {
      if (indexFile_->Handler().IsOpen()) indexFile_->ClearTemporaryPages();
    });
  }
  // The write mutex goes even when re-reading a header failed: held on, it
  // would stop every writer of the table in every program.
  steps.Run([&] { TransactionUnlock(); });
  steps.Rethrow();
}

void TDataTable::CommitLock() {
  if (readOnly_ || !inTransaction_ || IsRemote()) return;
  WriteLock();
}

void TDataTable::CommitWrite(bool final, bool forceFlush) {
  if (readOnly_ || !inTransaction_ || IsRemote()) return;
  inTransaction_ = false;
  try {
    FlushBuffers(final, false, forceFlush, false, false);
    if (indexFile_->Handler().IsOpen()) indexFile_->FlushTemporaryPages();
  } catch (...) {
    inTransaction_ = true;
    throw;
  }
  inTransaction_ = true;
}

void TDataTable::CommitEnd(bool final) {
  if (readOnly_ || !inTransaction_) return;
  TFirstFailure steps;
  if (final) {
    if (!IsRemote()) steps.Run([&] { WriteUnlock(); });
    steps.Run([&] { TransactionUnlock(); });
    inTransaction_ = false;
    steps.Rethrow();
    return;
  }
  // The record unlocks deferred so far go now, as outside a transaction;
  // the table stays in the transaction and keeps its write mutex.
  transactionLocked_ = false;
  steps.Run([&] { UnlockRecords(true); });
  transactionLocked_ = true;
  if (!IsRemote()) steps.Run([&] { WriteUnlock(); });
  steps.Rethrow();
}
