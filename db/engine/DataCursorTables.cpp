// The cursor's work on a table as a whole: checking a definition, creating
// a table from it, deleting, renaming and backing up a closed table,
// emptying an open one, the index-file backup around a rebuild, the header
// settings, and the data header of a table that is not open.
//
// The file work belongs to the directory and the shared table object; the
// cursor brings its settings (table name, in-memory, exclusive, read-only)
// and the checks. Each operation that a database server would carry out
// keeps its remote path apart; those paths refuse until the remote client
// is added.
#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/DataTable.h"
#include "db/engine/TableFiles.h"
#include "db/storage/FileHandler.h"
#include "db/storage/Scrambler.h"

namespace {

bool HasKeyFields(const TIndexDescriptor& index) { return index.FieldNumber(0) != 0; }

}  // namespace

// ---- Definition checks -------------------------------------------------------

void TDataCursor::ValidateTableDefinition(uint16_t languageId, uint16_t sortId, bool encrypted,
                                          const std::string& password, uint16_t blobBlockSize, int32_t lastAutoInc,
                                          std::span<TFieldDescriptor> fields, TIndexDefinitions& indexes,
                                          uint8_t indexCount, bool allowInternalPrimary, bool allowCalculated) const {
  TTableDefinitionChecks(GetDatabaseName(), tableName_, languageId, sortId)
      .ValidateTableDefinition(encrypted, password, blobBlockSize, lastAutoInc, fields, indexes, indexCount,
                               allowInternalPrimary, allowCalculated);
}

void TDataCursor::ValidateFieldDefinitions(bool allowCalculated, std::span<TFieldDescriptor> fields,
                                           bool assignOffsets) const {
  TTableDefinitionChecks(GetDatabaseName(), tableName_, languageId_, sortId_)
      .ValidateFieldDefinitions(allowCalculated, fields, assignOffsets);
}

void TDataCursor::ValidateIndexDefinitions(bool allowInternalPrimary, TIndexDefinitions& indexes,
                                           uint8_t indexCount, std::span<const TFieldDescriptor> fields) const {
  TTableDefinitionChecks(GetDatabaseName(), tableName_, languageId_, sortId_)
      .ValidateIndexDefinitions(allowInternalPrimary, indexes, indexCount, fields);
}

// ---- Creating ----------------------------------------------------------------

void TDataCursor::CreateTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                              uint16_t userMinorVersion, bool encrypted, const std::string& password,
                              const std::string& description, uint16_t blobBlockSize,
                              std::span<TFieldDescriptor> fields, uint8_t indexCount, TIndexDefinitions& indexes,
                              bool allowInternalPrimary, const TLanguageStringList* stopWords,
                              const TCharSet& spaceChars, const TCharSet& includeChars, bool replaceExisting) {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  ValidateTableDefinition(languageId, sortId, encrypted, password, blobBlockSize, 0, fields, indexes, indexCount,
                          allowInternalPrimary, false);
  // Both refusals come before any file is touched: an existing table stays
  // as it is.
  const bool existed = dataDirectory_->TableExists(tableName_, inMemory_);
  if (existed && !replaceExisting) RaiseCursorError(ZEFTAR_TABLEEXISTS);

  TTableDefinition definition;
  definition.LanguageId = languageId;
  definition.SortId = sortId;
  definition.UserMajorVersion = userMajorVersion;
  definition.UserMinorVersion = userMinorVersion;
  definition.Encrypted = encrypted;
  definition.Password = password;
  definition.Description = description;
  definition.BlobBlockSize = blobBlockSize;
  definition.Fields.assign(fields.begin(), fields.end());
  definition.IndexDescriptors.assign(indexes.begin(), indexes.begin() + indexCount + 1);
  // The checks compare index names trimmed; the index file takes them as
  // they are stored, so they are stored trimmed.
  for (TIndexDescriptor& index : definition.IndexDescriptors) index.SetName(TrimText(index.Name()));
  const TIndexDescriptor& text = indexes[IndexNumber::Text];
  if (HasKeyFields(text)) {
    TIndexDescriptor stored = text;
    // The text index keeps the name and compression every index header
    // gives it; the caller chooses its fields.
    stored.SetName(SystemIndex::TextName);
    stored.SetCompression(SystemIndex::TextCompression);
    definition.TextIndex = stored;
  }

  TDataTable* table = nullptr;
  int32_t result = 0;
  try {
    result = dataDirectory_->CreateTable(tableName_, definition, inMemory_, temporaryTable_, table);
  } catch (const EZEFTAREngineError&) {
    // A table that did not exist is not left half made (a data file
    // without its index file): what was written goes again.
    if (!existed) RemovePartialTable();
    throw;
  }
  if (result < 0) RaiseCursorError(uint16_t(-result));
  if (IsRemote()) {
    // The table object is only registered here; the server makes the files.
    dataTable_ = table;
    isOpen_ = true;
    try {
      TDataSession& s = *Session();
      BeginCursorRequest(REQUEST_CREATETABLE);
      s.WriteRequestString(tableName_.substr(0, 255));
      s.WriteRequestBool(inMemory_);
      s.WriteRequestBool(temporaryTable_);
      WriteRequestDefinition(languageId, sortId, userMajorVersion, userMinorVersion, encrypted, password,
                             description, blobBlockSize, fields, indexCount, indexes, stopWords, spaceChars,
                             includeChars, allowInternalPrimary);
      s.WriteRequestBool(replaceExisting);
      SendSecretRequest();
    } catch (...) {
      try {
        CloseCursor(false);
      } catch (const EZEFTAREngineError&) {
      }
      throw;
    }
    CloseCursor(false);
    return;
  }
  try {
    AttachCreatedTable(table);
    TTextIndexParams params;
    params.StopWords = TLanguageStringList(languageId, sortId);
    params.StopWords.SetSorted(true);
    params.StopWords.Duplicates = TLanguageStringList::dupIgnore;
    GetDefaultTextIndexParams(params.StopWords, params.SpaceChars, params.IncludeChars);
    if (stopWords) {
      params.StopWords.Clear();
      for (int i = 0; i < stopWords->Count(); ++i) params.StopWords.Add(stopWords->Strings(i));
    }
    if (spaceChars != TCharSet{}) params.SpaceChars = spaceChars;
    if (includeChars != TCharSet{}) params.IncludeChars = includeChars;
    SetTextIndexParams(&params.StopWords, params.SpaceChars, params.IncludeChars);
  } catch (...) {
    try {
      CloseCursor(false);
    } catch (const EZEFTAREngineError&) {
      // The first failure is the one the caller hears of.
    }
    throw;
  }
  // Closing stores the text-index parameters in the new table.
  CloseCursor(false);
}

void TDataCursor::RemovePartialTable() {
  if (dataDirectory_->FindTable(tableName_, inMemory_)) return;
  TDataTable partial(dataDirectory_);
  partial.SetTableName(tableName_);
  partial.SetInMemory(inMemory_);
  partial.SetFileNames();
  // Without a data file nothing was written: whatever else bears the name
  // is not this creation's.
  if (!partial.DataFile().Handler().FileExists()) return;
  for (TTableFileLink* link : {static_cast<TTableFileLink*>(&partial.BlobFile()),
                               static_cast<TTableFileLink*>(&partial.IndexFile()),
                               static_cast<TTableFileLink*>(&partial.DataFile())}) {
    try {
      if (link->Handler().FileExists()) link->Handler().DeleteFile();
    } catch (const EZEFTAREngineError&) {
      // The failure that stopped the creation is the one the caller hears of.
    }
  }
}

void TDataCursor::AttachCreatedTable(TDataTable* table) {
  dataTable_ = table;
  isOpen_ = true;
  TDataFile& data = dataTable_->DataFile().File();
  languageId_ = data.GetLanguageID();
  sortId_ = data.GetSortID();
  GetLanguageCharMap(languageId_, sortId_, charOrder_);
  textIndexParams_.StopWords.LanguageId = languageId_;
  textIndexParams_.StopWords.SortId = sortId_;
  fieldCount_ = data.GetFieldCount();
  recordBufferSize_ = data.GetRecordSize();
  SaveChangeCounts();
  LoadFieldDescriptors();
  // The text-index parameters are stored through the index position when
  // the cursor closes.
  CreateStorageObjects();
}

// ---- Deleting, renaming, backing up ------------------------------------------

void TDataCursor::DeleteTable() {
  CheckNotOpen();
  // An encrypted table goes only with its password.
  TDataHeader header;
  ReadTableHeader(header);
  const int32_t result = dataDirectory_->DeleteTable(tableName_, inMemory_);
  if (result < 0) RaiseCursorError(uint16_t(-result));
  if (IsRemote()) RemoteDeleteTable();
}

void TDataCursor::RenameTable(const std::string& newName) {
  CheckNotOpen();
  // No name at all would put the files in the process's working folder
  // under nothing but their extensions.
  if (TrimText(RemoveFileExt(TrimText(newName), TableFileExt::Data)).empty())
    RaiseEngineError(ZEFTAR_OSEACCES, "", "", GetDatabaseName(), newName);
  TDataHeader header;
  ReadTableHeader(header);
  const int32_t result = dataDirectory_->RenameTable(tableName_, TrimText(newName), inMemory_, false);
  if (result < 0) RaiseCursorError(uint16_t(-result));
  if (IsRemote()) RemoteRenameTable(TrimText(newName));
}

void TDataCursor::BackupTable() {
  CheckNotOpen();
  const int32_t result = dataDirectory_->RenameTable(tableName_, tableName_, inMemory_, true);
  if (result < 0) RaiseCursorError(uint16_t(-result));
}

// ---- Emptying and the index backup -------------------------------------------

void TDataCursor::CheckOpen() const {
  // These operations work on the open table; a closed cursor has none.
  if (!isOpen_ || !dataTable_) RaiseCursorError(ZEFTAR_OSEBADF);
}

void TDataCursor::EmptyTable() {
  CheckOpen();
  CheckExclusive();
  CheckNotReadOnly();
  if (IsRemote()) return RemoteEmptyTable();
  // Emptying the index file also frees the pages the stored parameters
  // live in: they are read first and written back when the cursor closes.
  LoadTextIndexParams();
  dataTable_->EmptyTable();
  // Keys waiting for slots that are gone.
  DropWaitingResultKeys();
  textIndexParamsChanged_ = true;
  UpdateRangeAndFilter();
  SetToBegin();
}

void TDataCursor::BackupIndexes() {
  CheckOpen();
  CheckExclusive();
  CheckNotReadOnly();
  dataTable_->BackupIndexFile();
}

void TDataCursor::EndIndexBackup(bool success, bool deleteBackup) {
  CheckOpen();
  CheckExclusive();
  dataTable_->RestoreIndexFile(success, deleteBackup);
  if (success) return;
  // The file now holds the copy: what the index file cached of the failed
  // work (pages and header) must not be written over it.
  TIndexFileLink& index = dataTable_->IndexFile();
  index.ClearTemporaryPages();
  index.ClearCache();
  index.ReadHeader();
  SaveChangeCounts();
  if (position_) position_->LoadIndexDefinition();
}

void TDataCursor::SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastAutoInc,
                                uint16_t userMajorVersion, uint16_t userMinorVersion) {
  CheckOpen();
  dataTable_->DataFile().File().SetHeaderInfo(password, description, uint32_t(lastAutoInc), userMajorVersion,
                                              userMinorVersion);
}

// ---- The data header of a closed table ---------------------------------------

void TDataCursor::ReadTableHeader(TDataHeader& header) {
  if (isOpen_ && dataTable_) {
    header = dataTable_->DataFile().File().GetHeader();
    return;
  }
  // The server checks the session's right to the table.
  if (IsRemote()) return RemoteReadTableHeader(header);
  TFileHandler file;
  file.SetFileName(dataDirectory_->DirectoryPath() +
                   ChangeOrAppendFileExt(tableName_, TableFileExt::Data, TableFileExt::Data));
  file.SetInMemory(inMemory_);
  file.SetExclusive(false);
  file.SetReadOnly(true);
  file.Open();
  try {
    TFileHandlerGuard guard(file);
    file.Seek(0, 0);
    file.Read(header.Data(), int32_t(TDataHeader::Size), false);
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  if (header.Version() != DataFileLimits::FormatVersion) {
    // Nothing of another version's header is read but its version.
    const uint8_t version = header.Version();
    header.Clear();
    header.SetVersion(version);
    return;
  }
  if (!header.Encrypted()) return;
  std::string password = header.StoredPassword();
  UnscrambleBytes(password.data(), uint32_t(password.size()), TextScrambleSeeds);
  while (!Session()->HasPassword(password))
    if (!DoPassword()) RaiseCursorError(ZEFTAR_NOTSUFFTABLERIGHTS);
}
