// Restructuring a closed table: bringing it to a complete new definition.
// Names, descriptions and header settings change in place; any other change
// copies every record into a new table of the new structure, matching the
// fields by number and converting their values, and the copy then takes the
// table's place as optimising does.
//
// Whatever cannot come along (a dropped field, a value that does not
// convert, a record the new keys or checks refuse) is put to the data-lost
// callback; stopping there deletes the copy and leaves the table as it was.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/DataTable.h"
#include "db/engine/MaintenanceProgress.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprConvert.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexManager.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"

// The definition a restructure brings the table to, as the caller gave it
// (field numbers matching the table's for the fields that stay) and checked.
struct TDataCursor::TNewDefinition {
  uint16_t LanguageId = 0;
  uint16_t SortId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  uint16_t BlobBlockSize = 0;
  std::vector<TFieldDescriptor> Fields;
  uint8_t IndexCount = 0;
  TIndexDefinitions Indexes{};
  bool AllowInternalPrimary = false;
  int32_t LastAutoInc = -1;
  TLanguageStringList StopWords;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
  bool NoBackup = false;

  // The position (1-based) of the new field with that number; 0 when none.
  uint16_t PositionOf(uint16_t number) const {
    for (size_t i = 0; i < Fields.size(); ++i)
      if (Fields[i].FieldNumber() == number) return uint16_t(i + 1);
    return 0;
  }
};

namespace {

bool SameText(const std::string& a, const std::string& b) { return SameAnsiText(a, b); }

// The parts of an index definition that decide its keys.
bool SameKeys(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  if (a.FieldCount() != b.FieldCount() || a.Descending() != b.Descending() ||
      a.CaseInsensitive() != b.CaseInsensitive() || a.Unique() != b.Unique() || a.Compression() != b.Compression())
    return false;
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k)
    if (a.FieldNumber(k) != b.FieldNumber(k) || a.FieldDescending(k) != b.FieldDescending(k)) return false;
  return true;
}

// The record IDs of the records a copy has kept so far. An ID is a
// positive 32-bit value no other record has.
struct TRecordIds {
  std::unordered_set<uint32_t> Taken;
  uint32_t Highest = 0;

  bool Free(uint32_t id) const { return int32_t(id) > 0 && !Taken.count(id); }
  void Take(uint32_t id) {
    Taken.insert(id);
    Highest = std::max(Highest, id);
  }
};

bool SameWords(const TLanguageStringList& a, const TLanguageStringList& b) {
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i)
    if (!SameText(a.Strings(i), b.Strings(i))) return false;
  return true;
}

}  // namespace

bool TDataCursor::FieldDefinitionChanged(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const {
  return oldField.FieldNumber() != newField.FieldNumber() || oldField.DataType() != newField.DataType() ||
         oldField.SubType() != newField.SubType() || oldField.PhysicalSize() != newField.PhysicalSize() ||
         oldField.PhysicalDecimals() != newField.PhysicalDecimals() || oldField.Required() != newField.Required() ||
         oldField.CharCase() != newField.CharCase() || !SameText(oldField.DefaultValue(), newField.DefaultValue()) ||
         !SameText(oldField.MinValue(), newField.MinValue()) || !SameText(oldField.MaxValue(), newField.MaxValue());
}

void TDataCursor::RestructureTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                                   uint16_t userMinorVersion, bool encrypted, const std::string& password,
                                   const std::string& description, uint16_t blobBlockSize, uint16_t fieldCount,
                                   const TFieldDescriptor* fields, uint8_t indexCount,
                                   const TIndexDefinitions& indexes, bool allowInternalPrimary, int32_t lastAutoInc,
                                   const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                                   const TCharSet& includeChars, bool noBackup, bool serverProgress,
                                   bool serverDataLost) {
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  TNewDefinition d;
  d.LanguageId = languageId;
  d.SortId = sortId;
  d.UserMajorVersion = userMajorVersion;
  d.UserMinorVersion = userMinorVersion;
  d.Encrypted = encrypted;
  d.Password = password;
  d.Description = description;
  d.BlobBlockSize = blobBlockSize;
  d.Fields.assign(fields, fields + fieldCount);
  d.IndexCount = indexCount;
  d.Indexes = indexes;
  d.AllowInternalPrimary = allowInternalPrimary;
  d.LastAutoInc = lastAutoInc;
  d.NoBackup = noBackup;
  ValidateTableDefinition(languageId, sortId, encrypted, password, blobBlockSize, lastAutoInc, d.Fields, d.Indexes,
                          indexCount, allowInternalPrimary, false);
  // The checks complete the definition; the numbers that match the fields
  // are the caller's.
  for (uint16_t i = 0; i < fieldCount; ++i) d.Fields[i].SetFieldNumber(fields[i].FieldNumber());
  if (IsRemote()) {
    // The server restructures; its progress and data-lost questions come
    // back as callbacks while the request runs.
    TDataSession& s = *Session();
    BeginCursorRequest(REQUEST_RESTRUCTURETABLE);
    s.WriteRequestString(tableName_.substr(0, 255));
    s.WriteRequestBool(inMemory_);
    WriteRequestDefinition(languageId, sortId, userMajorVersion, userMinorVersion, encrypted, password, description,
                           blobBlockSize, d.Fields, indexCount, d.Indexes, stopWords, spaceChars, includeChars,
                           allowInternalPrimary);
    s.WriteRequestU32(uint32_t(lastAutoInc));
    s.WriteRequestBool(noBackup);
    s.WriteRequestBool(serverProgress);
    s.WriteRequestBool(serverDataLost);
    return SendSecretRequest();
  }

  OpenCursor();
  try {
    CheckNotReadOnly();
    if (d.LastAutoInc == -1) d.LastAutoInc = int32_t(GetLastAutoIncValue());
    if (d.BlobBlockSize == 0) d.BlobBlockSize = GetBlobBlockSize();
    d.StopWords.LanguageId = languageId;
    d.StopWords.SortId = sortId;
    d.StopWords.SetSorted(true);
    const TLanguageStringList& words = stopWords ? *stopWords : GetStopWords();
    for (int i = 0; i < words.Count(); ++i)
      if (d.StopWords.IndexOf(words.Strings(i)) < 0) d.StopWords.Add(words.Strings(i));
    d.SpaceChars = spaceChars == TCharSet{} ? GetSpaceChars() : spaceChars;
    d.IncludeChars = includeChars == TCharSet{} ? GetIncludeChars() : includeChars;

    bool copy = d.Encrypted != GetEncrypted() || d.BlobBlockSize != GetBlobBlockSize() ||
                d.LanguageId != languageId_ || d.SortId != sortId_ || fieldCount != fieldCount_;
    for (uint16_t p = 1; !copy && p <= fieldCount_; ++p) copy = FieldDefinitionChanged(Field(p), d.Fields[p - 1]);
    const bool internal = GetInternalPrimaryIndex();
    // The primary index, the text index and its parameters: every index is
    // built again.
    const bool primaryOrText =
        (internal ? d.Indexes[IndexNumber::Primary].FieldCount() != 0
                  : !SameKeys(d.Indexes[IndexNumber::Primary], IndexFile().GetIndexDescriptor(IndexNumber::Primary))) ||
        !SameWords(d.StopWords, GetStopWords()) || d.SpaceChars != GetSpaceChars() ||
        d.IncludeChars != GetIncludeChars() ||
        !SameKeys(d.Indexes[IndexNumber::Text], IndexFile().GetIndexDescriptor(IndexNumber::Text));
    bool indexes = primaryOrText || d.IndexCount != IndexFile().GetIndexCount();
    for (int i = IndexNumber::Primary + 1; !indexes && i <= d.IndexCount; ++i)
      indexes = !SameKeys(d.Indexes[i], IndexFile().GetIndexDescriptor(i));
    // Going over to an internal primary index is left to the copy, which
    // numbers the records afresh; so is a new primary or text index over
    // keys the table does not already keep unique, since rebuilding every
    // index has no record to leave out. New or changed secondary indexes,
    // unique ones included, are built in place: a record whose key is
    // already there is put to the data-lost callback and removed.
    const bool toInternal = !internal && d.Indexes[IndexNumber::Primary].FieldCount() == 0;
    if (copy || (indexes && (toInternal || (primaryOrText && !KeysStayUnique(d)))))
      RestructureByCopy(d);
    else if (indexes)
      RebuildIndexesWithBackup(d, primaryOrText);
    else
      UpdateDefinitionInPlace(d);
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  CloseCursor();
}

void TDataCursor::UpdateDefinitionInPlace(const TNewDefinition& d) {
  for (uint16_t p = 1; p <= fieldCount_; ++p) UpdateFieldDescriptor(p, d.Fields[p - 1]);
  const bool internal = GetInternalPrimaryIndex();
  for (int i = internal ? 1 : 0; i <= d.IndexCount; ++i) indexManager_->UpdateIndexDescriptor(i, d.Indexes[i]);
  SetHeaderInfo(d.Password, d.Description, d.LastAutoInc, d.UserMajorVersion, d.UserMinorVersion);
  FlushBuffers(false, false, true, true, false);
}

bool TDataCursor::KeysStayUnique(const TNewDefinition& d) {
  // Building a unique index over the records removes the later of two
  // records with one key; only the copy reports them. A unique index (the
  // primary one always is) can be built in place only where the table
  // already keeps its keys unique: an existing unique index over some of
  // its fields says so.
  for (int i = IndexNumber::Primary; i <= d.IndexCount; ++i) {
    const TIndexDescriptor& wanted = d.Indexes[i];
    if (i != IndexNumber::Primary && !wanted.Unique()) continue;
    if (i == IndexNumber::Primary && wanted.FieldCount() == 0) continue;
    bool kept = false;
    for (int j = IndexNumber::Primary; !kept && j <= IndexFile().GetIndexCount(); ++j) {
      if (j == IndexNumber::Primary && GetInternalPrimaryIndex()) continue;
      kept = KeysCoveredBy(wanted, IndexFile().GetIndexDescriptor(j), j == IndexNumber::Primary);
    }
    if (!kept) return false;
  }
  return true;
}

bool TDataCursor::KeysCoveredBy(const TIndexDescriptor& wanted, const TIndexDescriptor& existing,
                                bool existingPrimary) {
  if (!existingPrimary && !existing.Unique()) return false;
  const int count = std::min<int>(existing.FieldCount(), IndexFileLimits::MaxKeyFields);
  if (count == 0) return false;
  // Keys that fold case may meet where the existing keys differed in case.
  if (wanted.CaseInsensitive() && !existing.CaseInsensitive()) return false;
  const int wantedCount = std::min<int>(wanted.FieldCount(), IndexFileLimits::MaxKeyFields);
  for (int k = 0; k < count; ++k) {
    bool found = false;
    for (int w = 0; !found && w < wantedCount; ++w) found = wanted.FieldNumber(w) == existing.FieldNumber(k);
    if (!found) return false;
  }
  return true;
}

bool TDataCursor::ChangeNamesAndHeaderInPlace(const TNewDefinition& d) {
  // Names, descriptions and header settings change in place as without an
  // index change; the data file is written only when one of them changed.
  bool dataChanged = false;
  for (uint16_t p = 1; p <= fieldCount_; ++p) {
    const TFieldDescriptor& now = Field(p);
    const TFieldDescriptor& wanted = d.Fields[p - 1];
    if (now.Name() == wanted.Name() && now.Description() == wanted.Description()) continue;
    UpdateFieldDescriptor(p, wanted);
    dataChanged = true;
  }
  if (d.Password != GetPassword() || d.Description != GetDescription() ||
      uint32_t(d.LastAutoInc) != GetLastAutoIncValue() || d.UserMajorVersion != GetUserMajorVersion() ||
      d.UserMinorVersion != GetUserMinorVersion()) {
    SetHeaderInfo(d.Password, d.Description, d.LastAutoInc, d.UserMajorVersion, d.UserMinorVersion);
    dataChanged = true;
  }
  return dataChanged;
}

void TDataCursor::RebuildIndexesWithBackup(const TNewDefinition& d, bool all) {
  // The index file is saved beside the table first: a rebuild that fails
  // half-way, or that the data-lost callback stops, puts it back, so the
  // table opens with the indexes it had.
  BackupIndexes();
  bool keep = true;
  try {
    if (all)
      RebuildAllIndexes(d);
    else
      keep = RebuildSecondaryIndexes(d);
  } catch (...) {
    try {
      EndIndexBackup(false, true);
    } catch (const EZEFTAREngineError&) {
      // The failure that stopped the rebuild is the one the caller hears
      // of; the saved copy stays beside the table.
    }
    throw;
  }
  if (keep) {
    EndIndexBackup(true, d.NoBackup);
    return;
  }
  // Stopped: nothing of the data file was changed yet (removals wait for
  // the end of the pass); the index file goes back to the copy.
  EndIndexBackup(false, true);
  dataTable_->DiscardBuffers(false, true);
}

void TDataCursor::RebuildAllIndexes(const TNewDefinition& d) {
  const bool dataChanged = ChangeNamesAndHeaderInPlace(d);
  TMaintenanceProgress progress(GetProgressStep(), [callback = onRestructureProgress_, this](uint16_t percent) {
    if (callback) callback(*this, percent);
  });
  // Every index, the primary and the text index included, is built again
  // from the records where they are; the data file keeps its bytes.
  // Emptying the index file takes the stored text-index parameters with
  // it: the new ones are stored when the cursor closes.
  LoadTextIndexParams();
  indexManager_->SetIndexNumber(IndexNumber::Deleted);
  EmptyIndexes();
  TIndexFile& file = TableIndexFile();
  const TIndexDescriptor& primary = d.Indexes[IndexNumber::Primary];
  if (primary.FieldCount() != 0) {
    file.SetInternalPrimaryIndex(false);
    TIndexDescriptor index = primary;
    index.SetUnique(true);
    index.SetTemporary(false);
    indexManager_->SetIndexDescriptor(IndexNumber::Primary, index);
  }
  file.SetIndexCount(d.IndexCount);
  for (int i = IndexNumber::Primary + 1; i <= d.IndexCount; ++i) {
    TIndexDescriptor index = d.Indexes[i];
    index.SetTemporary(false);
    indexManager_->SetIndexDescriptor(i, index);
  }
  indexManager_->SetIndexDescriptor(IndexNumber::Text, d.Indexes[IndexNumber::Text]);
  SetTextIndexParams(&d.StopWords, d.SpaceChars, d.IncludeChars);
  uint32_t active = 0;
  for (uint32_t n = 1; n <= GetPhysicalRecordCount(); ++n) {
    TRecord* record = FetchRecord(n);
    try {
      uint8_t* buffer = record->GetBuffer();
      if (record->IsDeleted()) {
        InsertStatusKey(buffer, n);
      } else {
        // The checks above keep every unique key unique: no record can be
        // refused here.
        InsertRecordKeys(buffer, n);
        BuildTextIndexEntries(buffer);
        ++active;
      }
    } catch (...) {
      ReleaseRecord(record);
      throw;
    }
    ReleaseRecord(record);
    progress.Report(n, GetPhysicalRecordCount());
  }
  file.SetRecordCount(active);
  indexManager_->SetIndexNumber(EffectiveIndexNumber(IndexNumber::Primary));
  FlushBuffers(false, false, dataChanged, true, false);
  progress.Finish();
}

bool TDataCursor::RebuildSecondaryIndexes(const TNewDefinition& d) {
  TMaintenanceProgress progress(GetProgressStep(), [callback = onRestructureProgress_, this](uint16_t percent) {
    if (callback) callback(*this, percent);
  });
  bool continueRestructure = true, stopAsking = false;
  TIndexFile& file = TableIndexFile();
  const bool internal = GetInternalPrimaryIndex();
  indexManager_->SetIndexNumber(EffectiveIndexNumber(IndexNumber::Primary));

  // Only indexes that are new or whose keys change are built; the others
  // keep their pages. Surplus ones go from the highest number down.
  const int oldCount = file.GetIndexCount();
  for (int i = oldCount; i > d.IndexCount; --i) indexManager_->DropIndex(i, true);
  std::vector<uint8_t> built;
  if (d.IndexCount > oldCount) file.SetIndexCount(d.IndexCount);
  for (int i = d.IndexCount; i > IndexNumber::Primary; --i) {
    if (i <= oldCount) {
      if (SameKeys(d.Indexes[i], file.GetIndexDescriptor(i))) continue;
      // Emptied where it stands: its pages go to its own free chain.
      indexManager_->DropIndex(i, false);
    }
    TIndexDescriptor index = d.Indexes[i];
    index.SetTemporary(false);
    indexManager_->SetIndexDescriptor(i, index);
    built.push_back(uint8_t(i));
  }
  std::reverse(built.begin(), built.end());

  // One pass over the records builds the keys of every such index. A record
  // whose key a unique one already holds goes into none of them and is
  // removed once the pass is over; removing only then leaves the data file
  // untouched when a later question stops the restructure.
  std::vector<uint32_t> removed;
  if (!built.empty() && GetTableRecordCount() > 0) {
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
    const uint32_t count = GetPhysicalRecordCount();
    for (uint32_t n = 1; continueRestructure && n <= count; ++n) {
      TRecord* record = FetchRecord(n);
      try {
        if (!record->IsDeleted()) {
          const uint8_t* buffer = record->GetBuffer();
          int duplicate = -1;
          for (size_t k = 0; duplicate < 0 && k < built.size(); ++k) {
            TCurrentIndexHold hold(*position_, built[k]);
            position_->BuildKey(buffer, key.data());
            if (tree_->IsDuplicateKey(key.data())) duplicate = built[k];
          }
          if (duplicate >= 0) {
            if (!stopAsking && onDataLost_)
              onDataLost_(*this, dlKeyViolation, file.GetIndexDescriptor(duplicate).Name(), continueRestructure,
                          stopAsking);
            if (continueRestructure) removed.push_back(n);
          } else {
            for (uint8_t i : built) {
              TCurrentIndexHold hold(*position_, i);
              position_->BuildKey(buffer, key.data());
              tree_->InsertKey(key.data(), n);
            }
          }
        }
      } catch (...) {
        ReleaseRecord(record);
        throw;
      }
      ReleaseRecord(record);
      progress.Report(n, count);
    }
  }
  if (!continueRestructure) return false;

  // The removed records hold keys in the indexes kept, none in those built.
  for (uint32_t n : removed) PurgeRecord(n, built);
  for (int i = internal ? IndexNumber::Primary + 1 : IndexNumber::Primary; i <= d.IndexCount; ++i)
    if (std::find(built.begin(), built.end(), uint8_t(i)) == built.end())
      indexManager_->UpdateIndexDescriptor(i, d.Indexes[i]);
  const bool dataChanged = ChangeNamesAndHeaderInPlace(d) || !removed.empty();
  FlushBuffers(false, false, dataChanged, true, !removed.empty() && dataTable_->HasBlobFields());
  progress.Finish();
  return true;
}

void TDataCursor::RestructureByCopy(TNewDefinition& d) {
  // Closing the cursors clears their callbacks; the copy reports after.
  const TCursorDataLostEvent dataLost = onDataLost_;
  TMaintenanceProgress progress(GetProgressStep(), [callback = onRestructureProgress_, this](uint16_t percent) {
    if (callback) callback(*this, percent);
  });
  bool continueRestructure = true, stopAsking = false;
  // The answer to one loss; once asked to stop asking, the last answer
  // stands for every later one.
  auto lost = [&](TDataLossCause cause, const std::string& context) {
    if (!stopAsking && dataLost) dataLost(*this, cause, context, continueRestructure, stopAsking);
    return continueRestructure;
  };

  // The new table numbers its fields by position; its key fields follow.
  std::vector<TFieldDescriptor> created = d.Fields;
  for (size_t i = 0; i < created.size(); ++i) created[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions createdIndexes = d.Indexes;
  for (int i = 0; i < IndexFileLimits::DescriptorCount; ++i) {
    if (i > d.IndexCount && i != IndexNumber::Text) continue;
    TIndexDescriptor& index = createdIndexes[i];
    for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k)
      if (const uint16_t position = d.PositionOf(index.FieldNumber(k))) index.SetFieldNumber(k, position);
    index.SetRootPage(0);
    index.SetFirstFreePage(0);
    index.SetDataRootPage(0);
  }

  // A field that becomes the auto-increment field gives every record its
  // ID from its value.
  uint16_t autoIncPosition = 0;
  for (size_t i = 0; i < created.size(); ++i)
    if (created[i].IsAutoInc()) autoIncPosition = uint16_t(i + 1);
  TRecordIds ids;
  std::string refusedId;

  TDataSession* session = Session();
  const bool addPassword = d.Encrypted && !session->HasPassword(d.Password);
  TDataDirectory* work = nullptr;
  std::unique_ptr<TDataCursor> copy;
  auto cleanUp = [&] {
    copy.reset();
    if (work) session->CloseDataDir(work, false);
    work = nullptr;
    if (addPassword) session->DelPassword(d.Password);
  };
  try {
    if (addPassword) session->AddPassword(d.Password);
    work = OpenWorkDirectory();
    copy = std::make_unique<TDataCursor>(work);
    std::string tempName;
    work->GetTempTableName(inMemory_, tempName);
    copy->SetTableName(tempName);
    copy->SetExclusive(true);
    copy->SetInMemory(inMemory_);
    copy->CreateTable(d.LanguageId, d.SortId, d.UserMajorVersion, d.UserMinorVersion, d.Encrypted, d.Password,
                      d.Description, d.BlobBlockSize, created, d.IndexCount, createdIndexes, d.AllowInternalPrimary,
                      &d.StopWords, d.SpaceChars, d.IncludeChars, true);
    copy->OpenCursor();
    copy->SetIndexNumber(IndexNumber::RecordOrder);

    std::vector<uint8_t> source(recordBufferSize_), image(copy->RecordBufferSize());
    // A value image of any field type, with room for a text result.
    std::vector<uint8_t> value;
    for (uint32_t n = 1; continueRestructure && n <= GetPhysicalRecordCount(); ++n) {
      TRecord* r = FetchRecord(n);
      const bool deleted = r->IsDeleted();
      std::memcpy(source.data(), r->GetBuffer(), std::min<size_t>(source.size(), r->RecordSize()));
      ReleaseRecord(r);
      if (deleted) continue;
      // Defaults as a new record gets them (CURRENT_DATE and the like
      // included), then the values that come along.
      copy->InitRecord(image.data());
      // newId: the record's ID comes from a field that was not the table's
      // ID field before.
      bool carryId = true, newId = false, keep = true;
      for (uint16_t p = 1; keep && p <= fieldCount_; ++p) {
        const TFieldDescriptor& old = Field(p);
        const uint16_t target = d.PositionOf(old.FieldNumber());
        if (target == 0) {
          keep = lost(dlFieldDeletion, old.Name());
          continue;
        }
        const TFieldDescriptor& field = copy->Field(target);
        if (field.IsAutoInc()) {
          carryId = false;
          newId = !old.IsAutoInc();
        }
        bool isNull = true;
        value.assign(std::max<size_t>(old.PhysicalSize(), kFieldWorkAreaSize), 0);
        GetRecordFieldValue(old, source.data(), isNull, value.data());
        if (isNull) continue;
        const bool oldBlob = old.DataType() == DataType::Blob, newBlob = field.DataType() == DataType::Blob;
        if (oldBlob && newBlob) {
          copy->CopyBlobField(*this, p, source.data(), target, image.data());
        } else if (oldBlob || newBlob) {
          // A reference means nothing to a field of another kind.
          keep = lost(dlFieldConversion, old.Name());
        } else {
          const bool converted = ConvertValue(old.DataType(), old.PhysicalSize(), old.PhysicalDecimals(),
                                              field.DataType(), field.PhysicalSize(), field.PhysicalDecimals(), value);
          if (!converted) keep = lost(dlFieldConversion, old.Name());
          // Going on after a failed conversion stores the type's zero value.
          if (keep) PutRecordFieldValue(field, image.data(), value.data(), false, copy->languageId_, copy->sortId_);
        }
      }
      FreeAllBlobs(true, false);
      if (!keep) {
        copy->FreeAllBlobs(true, false);
        break;
      }
      if (carryId) {
        SetRecordAutoIncValue(image.data(), GetRecordAutoIncValue(source.data()));
      } else if (newId && !ids.Free(GetRecordAutoIncValue(image.data()))) {
        // Records that would share an ID, or have none, are no loss one
        // could accept: the table could not tell them apart. Nothing changes.
        copy->FreeAllBlobs(true, false);
        refusedId = created[autoIncPosition - 1].Name();
        continueRestructure = false;
        break;
      }
      try {
        // The new definition's rules for a record: required fields, and
        // minimum and maximum values; a row that no longer fits them is a
        // loss like any other.
        copy->CheckValidity(image.data());
        copy->AppendCopiedRecord(image.data());
        if (newId) ids.Take(GetRecordAutoIncValue(image.data()));
      } catch (const EZEFTAREngineError& e) {
        copy->FreeAllBlobs(true, false);
        if (stopAsking) continue;
        switch (e.ErrorCode()) {
          case ZEFTAR_KEYVIOL:
            lost(dlKeyViolation, e.ErrorIndex());
            break;
          case ZEFTAR_MINVALERR:
          case ZEFTAR_MAXVALERR:
          case ZEFTAR_REQDERR:
            lost(dlValidityCheckFail, e.ErrorField());
            break;
          default:
            lost(dlUnknown, "");
        }
      }
      progress.Report(n, GetPhysicalRecordCount());
    }

    // IDs taken from a field go on above the highest of them.
    copy->SetLastAutoIncValue(std::max(uint32_t(d.LastAutoInc), ids.Highest));
    copy->CloseCursor();
    CloseCursor();
    if (!continueRestructure) {
      copy->DeleteTable();
    } else {
      ReplaceTableWithCopy(*copy, inMemory_ || d.NoBackup);
    }
    progress.Finish();
  } catch (...) {
    try {
      cleanUp();
    } catch (...) {
    }
    throw;
  }
  cleanUp();
  if (!refusedId.empty()) RaiseCursorError(ZEFTAR_KEYVIOL, refusedId);
}
