// The cursor's BLOB access: BLOBs opened on record buffers, read, written
// and truncated in memory, and stored over their block chains when a record
// is posted.
//
// A BLOB field in a record buffer is its not-null byte and a TBlobReference
// (BlobFileFormat.h): the first-block word and the BLOB id. The word is 0
// for an empty BLOB, the first block of a stored one, and, while the BLOB is
// open in this cursor, the negated handle of its buffer; the not-null byte
// of an open BLOB says whether it has contents.
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/BlobFileFormat.h"
#include "db/storage/LittleEndian.h"

namespace {

constexpr uint8_t kOpenForWrite = 2;

// The first-block word of a BLOB field, after its not-null byte.
int32_t BlobWord(const TFieldDescriptor& f, const uint8_t* record) {
  bool isNull = false;
  int32_t word = 0;
  GetRecordFieldValue(f, record, isNull, &word);
  return word;
}

// A stored BLOB's field is null exactly when the word is 0.
void StoreBlobWord(const TFieldDescriptor& f, uint8_t* record, int32_t word, bool notNull) {
  PutRecordFieldValue(f, record, &word, !notNull, 0, 0);
}

void StoreBlobId(const TFieldDescriptor& f, uint8_t* record, uint32_t id) {
  StoreU32(record + f.RecordOffset() + 1 + kBlobReferenceSize, id);
}

// The field shows the open buffer: its handle, not null exactly while the
// BLOB has contents.
void StoreOpenBlob(const TFieldDescriptor& f, uint8_t* record, uint32_t handle, uint32_t size) {
  StoreBlobWord(f, record, OpenBlobWord(handle), size > 0);
}

}  // namespace

// ---- Lookups ---------------------------------------------------------------------

uint16_t TDataCursor::FindBlobField(uint16_t fieldNumber, bool useTableFields, TFieldDescriptor& field) {
  // The lookups of field access, answering instead of raising.
  bool found = false;
  if (useTableFields) {
    found = GetTableFieldDescriptor(fieldNumber, field);
  } else if (restructuring_) {
    for (uint16_t n = 1; n <= fieldCount_ && !found; ++n)
      if (Field(n).FieldNumber() == fieldNumber) field = Field(n), found = true;
  } else if (fieldNumber >= 1 && fieldNumber <= fieldCount_) {
    field = Field(fieldNumber);
    found = true;
  }
  if (!found) return ZEFTAR_OUTOFRANGE;
  return field.DataType() == DataType::Blob ? 0 : ZEFTAR_NOTABLOB;
}

uint16_t TDataCursor::FindOpenBlob(uint16_t fieldNumber, uint8_t* record, bool useTableFields,
                                   TFieldDescriptor& field, TBlobBuffer*& blob) {
  blob = nullptr;
  if (uint16_t code = FindBlobField(fieldNumber, useTableFields, field)) return code;
  blob = openBlobs_.Find(OpenBlobHandle(BlobWord(field, record)));
  return blob ? 0 : ZEFTAR_INVALIDBLOBHANDLE;
}

void TDataCursor::CheckBlobCode(uint16_t code) const {
  if (code != 0) RaiseCursorError(code);
}

// ---- Opening and freeing ---------------------------------------------------------

uint16_t TDataCursor::OpenBlob(uint16_t fieldNumber, uint8_t* record, uint8_t openMode, bool useTableFields,
                               bool freeWithRecord, uint32_t& size, bool cloneCopy) {
  size = 0;
  if (IsRemote()) RaiseRemoteUnavailable();
  // Only a remote cursor treats a clone's copies differently.
  (void)cloneCopy;
  CheckForChanges();
  TCursorBracketEnd read(*this, &TDataCursor::EndRead);
  TFieldDescriptor f;
  if (uint16_t code = FindBlobField(fieldNumber, useTableFields, f)) return code;
  const int32_t word = BlobWord(f, record);
  if (word < 0) {
    TBlobBuffer* open = openBlobs_.Find(OpenBlobHandle(word));
    // A handle of another cursor, or of a buffer freed meanwhile.
    if (!open) return ZEFTAR_INVALIDBLOBOFFSET;
    const bool wasFreeWithRecord = open->OpenFlag() != 0;
    if (openMode == kOpenForWrite && freeWithRecord != wasFreeWithRecord) {
      open->SetOpenFlag(freeWithRecord);
      if (freeWithRecord) open->IncOpenCount();
    } else {
      open->IncOpenCount();
    }
    size = open->Size();
    return 0;
  }
  if (openBlobs_.IsFull()) return ZEFTAR_OPENBLOBLIMIT;

  uint32_t handle = 0;
  TBlobBuffer* blob = openBlobs_.Add(handle);
  try {
    blob->SetFieldNumber(f.FieldNumber());
    blob->SetReference(TBlobReference::Load(record + f.RecordOffset() + 1));
    blob->SetOpenMode(openMode);
    blob->SetOpenFlag(freeWithRecord);
    blob->SetRecordNumber(GetBufferRecordNumber(record));
    if (word != 0) blob->ReadBlob();
    blob->IncOpenCount();
    size = blob->Size();
    // The text index compares the words of these contents with those of
    // the contents posted later.
    if (IsTextIndexField(f.FieldNumber())) blob->SavePriorData();
    StoreOpenBlob(f, record, handle, size);
  } catch (...) {
    openBlobs_.Remove(blob);
    throw;
  }
  return 0;
}

uint16_t TDataCursor::FreeBlob(uint16_t fieldNumber, uint8_t* record, bool useTableFields, bool serverFlag) {
  if (IsRemote()) RaiseRemoteUnavailable();
  (void)serverFlag;
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  blob->DecOpenCount();
  if (blob->OpenCount() > 0) {
    StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), blob->Size());
    return 0;
  }
  const uint32_t firstBlock = blob->FirstBlock();
  openBlobs_.Remove(blob);
  StoreBlobWord(f, record, int32_t(firstBlock), firstBlock != 0);
  return 0;
}

// ---- Contents --------------------------------------------------------------------

uint16_t TDataCursor::GetBlob(uint16_t fieldNumber, uint8_t* record, uint32_t offset, void* dest, uint32_t length,
                              uint32_t& bytesRead, bool useTableFields) {
  bytesRead = 0;
  if (IsRemote()) RaiseRemoteUnavailable();
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  return blob->GetRange(offset, dest, length, bytesRead);
}

uint16_t TDataCursor::PutBlob(uint16_t fieldNumber, uint8_t* record, uint32_t offset, const void* source,
                              uint32_t length, bool useTableFields) {
  if (IsRemote()) RaiseRemoteUnavailable();
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  // Any write marks the BLOB modified, also one inside its size: a BLOB
  // not marked would keep its old contents when the record is posted.
  if (uint16_t code = blob->PutRange(offset, source, length)) return code;
  StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), blob->Size());
  return 0;
}

uint16_t TDataCursor::TruncateBlob(uint16_t fieldNumber, uint8_t* record, uint32_t newSize, bool useTableFields) {
  if (IsRemote()) RaiseRemoteUnavailable();
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  // The size is a signed 32-bit count everywhere a BLOB travels.
  if (newSize > TBlobBuffer::MaxSize) return ZEFTAR_INVALIDBLOBLEN;
  blob->SetSize(newSize);
  StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), newSize);
  return 0;
}

uint16_t TDataCursor::GetBlobSize(uint16_t fieldNumber, uint8_t* record, uint32_t& size, bool useTableFields) {
  size = 0;
  if (IsRemote()) RaiseRemoteUnavailable();
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  size = blob->Size();
  return 0;
}

// ---- A record's BLOBs ------------------------------------------------------------

void TDataCursor::EmptyRecordBlobs(uint8_t* record) {
  TDataFile& data = dataTable_->DataFile().File();
  for (uint16_t n = 1; n <= data.GetFieldCount(); ++n) {
    TFieldDescriptor f;
    data.GetFieldDescriptor(n, f);
    if (f.DataType() != DataType::Blob) continue;
    uint32_t size = 0;
    CheckBlobCode(OpenBlob(f.FieldNumber(), record, kOpenForWrite, true, true, size));
    CheckBlobCode(TruncateBlob(f.FieldNumber(), record, 0, true));
  }
}

void TDataCursor::PutBlobReferences(uint8_t* record, bool useTableFields, bool forDeletedRecord) {
  for (size_t i = 0; i < openBlobs_.Count(); ++i) {
    TBlobBuffer* blob = openBlobs_.At(i);
    TFieldDescriptor f;
    if (FindBlobField(blob->FieldNumber(), useTableFields, f) != 0) continue;
    // Only the BLOB this record's field refers to: the cursor may hold BLOBs
    // of the same field open on other record buffers.
    if (OpenBlobHandle(BlobWord(f, record)) != openBlobs_.HandleOf(blob)) continue;
    // A deleted record keeps no BLOB: its blocks go when the BLOBs are written.
    const uint32_t firstBlock = forDeletedRecord ? 0 : blob->FirstBlock();
    StoreBlobWord(f, record, int32_t(firstBlock), firstBlock != 0);
    StoreBlobId(f, record, forDeletedRecord ? 0 : blob->BlobId());
  }
}

void TDataCursor::AssignBlobIDs(uint8_t* record, bool useTableFields, bool forDeletedRecord) {
  // The BLOBs of a deleted record are emptied: their blocks are freed under
  // the ids they carry, and nothing is stored under a new one.
  if (forDeletedRecord) return;
  for (size_t i = 0; i < openBlobs_.Count(); ++i) {
    TBlobBuffer* blob = openBlobs_.At(i);
    if (!blob->Modified()) continue;
    TFieldDescriptor f;
    if (FindBlobField(blob->FieldNumber(), useTableFields, f) != 0) continue;
    if (OpenBlobHandle(BlobWord(f, record)) != openBlobs_.HandleOf(blob)) continue;
    blob->SetBlobId(NextBlobID());
    StoreBlobId(f, record, blob->BlobId());
  }
}

bool TDataCursor::WriteBlobs() {
  if (IsRemote()) RaiseRemoteUnavailable();
  // All belong to one record, checked before anything is written: BLOBs of
  // two records would be posted with one of them.
  uint32_t recordNumber = 0;
  bool modified = false;
  for (size_t i = 0; i < openBlobs_.Count(); ++i) {
    const TBlobBuffer* blob = openBlobs_.At(i);
    if (!blob->Modified()) continue;
    modified = true;
    if (blob->RecordNumber() == 0) continue;
    if (recordNumber != 0 && blob->RecordNumber() != recordNumber) RaiseCursorError(ZEFTAR_MEMOCORRUPT);
    recordNumber = blob->RecordNumber();
  }
  for (size_t i = 0; i < openBlobs_.Count(); ++i) {
    TBlobBuffer* blob = openBlobs_.At(i);
    if (!blob->Modified()) continue;
    if (blob->Size() == 0) {
      blob->FreeBlocks();
      blob->SetModified(false);
    } else {
      blob->WriteBlob();
    }
  }
  return modified;
}

void TDataCursor::FreeRecordBlobs(uint8_t* record) {
  for (uint16_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& f = Field(n);
    if (f.DataType() != DataType::Blob || f.Calculated()) continue;
    // An open BLOB without contents has its not-null byte clear; it is
    // freed all the same, or it would stay open for the cursor's life.
    if (BlobWord(f, record) >= 0) continue;
    CheckBlobCode(FreeBlob(restructuring_ ? f.FieldNumber() : n, record, false, true));
  }
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
  if (IsRemote() && !noRequest) RaiseRemoteUnavailable();
  for (size_t i = openBlobs_.Count(); i-- > 0;) {
    TBlobBuffer* blob = openBlobs_.At(i);
    if (all || blob->OpenFlag() != 0) openBlobs_.Remove(blob);
  }
}
