// Optimising a closed table: a complete copy is built in a temporary table
// with the records in the order of one index and no deleted slots, then the
// copy takes the table's place and the old files become its backups.
//
// Until the table is replaced nothing of it changes: a failure during the
// copy leaves the table as it was and the partly built copy under its
// temporary name.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/MaintenanceProgress.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"

namespace {

// The name the in-memory database is opened under.
constexpr const char* kMemoryDirectory = "Memory";

// The walk of the source in index order keeps the upper levels of its
// index, whatever the table's size.
constexpr size_t kMaintenanceIndexPages = 256;

}  // namespace

// ---- Services of the copying operations ------------------------------------------

TDataDirectory* TDataCursor::OpenWorkDirectory() {
  TDataSession* session = Session();
  if (inMemory_) {
    std::string path;
    session->DoGetMemoryDirectory(path);
    return session->OpenDataDir(kMemoryDirectory, path, false);
  }
  return session->OpenDataDir("", session->GetPrivateDir(), false);
}

void TDataCursor::CopyBlobField(TDataCursor& source, uint16_t sourceField, uint8_t* sourceRecord,
                                uint16_t targetField, uint8_t* image) {
  // The reference the image took over belongs to the source's BLOB file.
  const TFieldDescriptor& target = Field(targetField);
  PutRecordFieldValue(target, image, nullptr, false, languageId_, sortId_);
  bool isNull = true;
  int32_t reference = 0;
  GetRecordFieldValue(source.Field(sourceField), sourceRecord, isNull, &reference);
  if (isNull || reference == 0) return;
  uint32_t size = 0;
  source.CheckBlobCode(source.OpenBlob(sourceField, sourceRecord, 1, true, true, size));
  std::vector<uint8_t> bytes(size);
  uint32_t read = 0;
  if (size > 0) source.CheckBlobCode(source.GetBlob(sourceField, sourceRecord, 0, bytes.data(), size, read, true));
  uint32_t opened = 0;
  CheckBlobCode(OpenBlob(targetField, image, 2, true, true, opened));
  if (size > 0) CheckBlobCode(PutBlob(targetField, image, 0, bytes.data(), size, true));
}

void TDataCursor::AppendCopiedRecord(uint8_t* image, bool withKeys) {
  TRecord* record = nullptr;
  while (!AllocateRecord(record)) {
  }
  try {
    const uint32_t n = record->RecordNumber();
    image[RecordSlot::Status] = 0;
    record->SetDeleted(false);
    record->SetData(image);
    record->SetAutoIncValue(GetRecordAutoIncValue(image));
    record->SetModified(true);
    uint8_t* buffer = record->GetBuffer();
    if (withKeys) {
      const int duplicate = DuplicateKeyIndex(buffer);
      if (duplicate >= 0) RaiseKeyViolationIn(uint8_t(duplicate));
    }
    if (dataTable_->HasBlobFields()) {
      AssignBlobIDs(image, true);
      WriteBlobs();
      PutBlobReferences(image, true);
      FreeAllBlobs(false, false);
      record->SetData(image);
    }
    if (withKeys) InsertRecordKeys(buffer, n);
    BuildTextIndexEntries(buffer);
    IndexFile().IncRecordCount();
  } catch (...) {
    // The slot goes back as a free one with its status key: every slot has
    // one. The BLOBs opened on the image go unwritten.
    FreeAllBlobs(false, false);
    DeallocateRecord(record);
    record->SetModified(true);
    try {
      if (withKeys) InsertStatusKey(record->GetBuffer(), record->RecordNumber());
    } catch (...) {
    }
    ReleaseRecord(record);
    throw;
  }
  ReleaseRecord(record);
}

void TDataCursor::LoadCopiedKeys() {
  const auto none = [](uint32_t) {};
  for (uint8_t i : KeyIndexes())
    if (!indexManager_->LoadSortedKeys(i, false, none).empty()) RaiseKeyViolationIn(i);
  indexManager_->LoadSortedKeys(IndexNumber::Deleted, true, none);
}

// ---- OptimizeTable ---------------------------------------------------------------

void TDataCursor::OptimizeTable(const std::string& indexName, bool noBackup, bool serverProgress) {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  if (IsRemote()) return RemoteOptimizeTable(indexName, noBackup, serverProgress);
  // Closing the cursor clears its callbacks; the last report comes after.
  TMaintenanceProgress progress(GetProgressStep(),
                                [callback = onOptimizeProgress_, this](uint16_t percent) {
                                  if (callback) callback(*this, percent);
                                });
  TDataDirectory* work = nullptr;
  std::unique_ptr<TDataCursor> copy;
  auto cleanUp = [&] {
    copy.reset();
    if (work) Session()->CloseDataDir(work, false);
    work = nullptr;
  };
  try {
    OpenCursor();
    CheckNotReadOnly();
    SetIndexName(indexName);
    work = OpenWorkDirectory();
    copy = std::make_unique<TDataCursor>(work);
    std::string tempName;
    work->GetTempTableName(inMemory_, tempName);
    copy->SetTableName(tempName);
    copy->SetExclusive(true);
    copy->SetInMemory(inMemory_);

    // The same definition: fields, indexes, text index and header settings.
    std::vector<TFieldDescriptor> fields(fieldCount_);
    for (uint16_t p = 1; p <= fieldCount_; ++p) GetTableFieldDescriptorByPosition(p, fields[p - 1]);
    TIndexDefinitions indexes{};
    const uint8_t indexCount = uint8_t(IndexFile().GetIndexCount());
    for (int i = 0; i <= indexCount; ++i) indexes[i] = IndexFile().GetIndexDescriptor(i);
    indexes[IndexNumber::Text] = IndexFile().GetIndexDescriptor(IndexNumber::Text);
    for (TIndexDescriptor& d : indexes) {
      d.SetRootPage(0);
      d.SetFirstFreePage(0);
      d.SetDataRootPage(0);
    }
    const TLanguageStringList stopWords = GetStopWords();
    copy->CreateTable(GetLanguageID(), GetSortID(), GetUserMajorVersion(), GetUserMinorVersion(), GetEncrypted(),
                      GetPassword(), GetDescription(), GetBlobBlockSize(), fields, indexCount, indexes, true,
                      &stopWords, GetSpaceChars(), GetIncludeChars(), true);
    copy->OpenCursor();
    copy->SetIndexNumber(IndexNumber::RecordOrder);
    IndexFile().RaiseCacheCapacity(kMaintenanceIndexPages);

    // The records in the index's order; in record-number order the slots
    // in theirs, deleted ones left out.
    std::vector<uint32_t> order;
    if (IsRecordNumberOrder()) {
      for (uint32_t n = 1; n <= GetPhysicalRecordCount(); ++n) {
        TRecord* r = FetchRecord(n);
        if (!r->IsDeleted()) order.push_back(n);
        ReleaseRecord(r);
      }
    } else {
      navigator_->GotoFirstEntry();
      while (navigator_->HasEntry()) {
        order.push_back(navigator_->GetCurrentRecordNumber());
        if (!navigator_->NextIndexEntry()) break;
      }
    }
    std::vector<uint8_t> source(recordBufferSize_), image(copy->RecordBufferSize());
    for (size_t i = 0; i < order.size(); ++i) {
      TRecord* r = FetchRecord(order[i]);
      std::memcpy(source.data(), r->GetBuffer(), std::min<size_t>(source.size(), r->RecordSize()));
      ReleaseRecord(r);
      // A null field takes the default a new record gets (CURRENT_DATE and
      // the like included); the copy's layout is the table's.
      copy->InitRecord(image.data());
      SetRecordAutoIncValue(image.data(), GetRecordAutoIncValue(source.data()));
      for (uint16_t p = 1; p <= fieldCount_; ++p) {
        const TFieldDescriptor& f = Field(p);
        bool isNull = true;
        GetRecordFieldValue(f, source.data(), isNull, nullptr);
        if (isNull || !f.IsStored()) continue;
        if (f.DataType() == DataType::Blob)
          copy->CopyBlobField(*this, p, source.data(), p, image.data());
        else
          std::memcpy(image.data() + f.RecordOffset(), source.data() + f.RecordOffset(), f.StoredSize());
      }
      copy->AppendCopiedRecord(image.data(), false);
      FreeAllBlobs(true, false);
      progress.Report(i + 1, order.size());
    }
    // The copy's keys, every record in, bottom-up from their sorted order
    // rather than down the tree one by one.
    copy->LoadCopiedKeys();
    copy->SetLastAutoIncValue(GetLastAutoIncValue());
    copy->CloseCursor();
    CloseCursor();

    ReplaceTableWithCopy(*copy, noBackup);
    progress.Finish();
  } catch (...) {
    try {
      cleanUp();
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  cleanUp();
}

void TDataCursor::ReplaceTableWithCopy(TDataCursor& copy, bool noBackup) {
  auto probe = [this](THandOverStep step) {
    if (handOverProbe_) handOverProbe_(step);
  };
  const std::string target = dataDirectory_->DirectoryPath() + tableName_;
  // Deleting the table or turning it into backups first would lose it to a
  // failed move: the old files stay, under a name of their own, until the
  // copy is in place.
  TDataHeader header;
  ReadTableHeader(header);
  std::string aside;
  dataDirectory_->GetTempTableName(inMemory_, aside);
  probe(THandOverStep::MoveAside);
  int32_t result = dataDirectory_->RenameTable(tableName_, aside, inMemory_, false);
  if (result < 0) RaiseCursorError(uint16_t(-result));
  try {
    probe(THandOverStep::MoveCopyIn);
    copy.RenameTable(target);
  } catch (...) {
    try {
      dataDirectory_->RenameTable(aside, tableName_, inMemory_, false);
    } catch (const EZEFTAREngineError&) {
      // The failure that stopped the hand-over is the one the caller hears
      // of; the old files are still there under the other name.
    }
    throw;
  }
  try {
    if (noBackup) {
      probe(THandOverStep::DeleteOld);
      dataDirectory_->DeleteTable(aside, inMemory_);
    } else {
      // The old files become the table's backups, replacing older ones.
      probe(THandOverStep::KeepOldAsBackup);
      result = dataDirectory_->RenameTable(aside, tableName_, inMemory_, true);
      if (result < 0) RaiseCursorError(uint16_t(-result));
    }
  } catch (const EZEFTAREngineError&) {
    // The table is the copy now; what could not be deleted or turned into
    // backups is only the old files, left under the other name.
  }
}
