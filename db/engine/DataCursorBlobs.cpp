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
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/BlobFile.h"
#include "db/storage/BlobFileFormat.h"
#include "db/engine/StorageFileLinks.h"
#include "db/storage/LittleEndian.h"

namespace {

// CheckRoomForBlobs' count of what the open BLOBs will write, apart: every
// append of a table without BLOBs passes the check, and takes no frame
// with a list in it.
[[gnu::noinline]] void CheckRoomForOpenBlobs(const TOpenBlobList& blobs, TBlobFile& file) {
  std::vector<uint32_t> sizes;
  for (size_t i = 0; i < blobs.Count(); ++i) {
    const TBlobBuffer* blob = blobs.At(i);
    if (blob->Modified() && blob->Size() > 0) sizes.push_back(blob->Size());
  }
  if (!sizes.empty()) file.CheckRoomForValues(sizes);
}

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
  if (BlobsOnServer()) return RemoteOpenBlobOnServer(fieldNumber, record, openMode, useTableFields, freeWithRecord);
  const bool remote = IsRemote();
  CheckForChanges();
  TCursorBracketEnd read(*this, &TDataCursor::EndRead);
  TFieldDescriptor f;
  if (uint16_t code = FindBlobField(fieldNumber, useTableFields, f)) return code;
  const int32_t word = BlobWord(f, record);
  TBlobBuffer* open = word < 0 ? openBlobs_.Find(OpenBlobHandle(word)) : nullptr;
  if (open) {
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
  // A handle of another cursor, or of a buffer freed meanwhile. A remote
  // clone's copy names the server's BLOB instead, and is opened below.
  if (word < 0 && !(remote && cloneCopy)) return ZEFTAR_INVALIDBLOBOFFSET;
  if (openBlobs_.IsFull()) return ZEFTAR_OPENBLOBLIMIT;

  uint32_t remoteHandle = 0;
  if (remote && !cloneCopy) {
    TDataSession& s = *Session();
    BeginBlobRequest(REQUEST_OPENBLOB, fieldNumber, record, false);
    s.WriteRequestU8(openMode);
    s.WriteRequestBool(useTableFields);
    s.WriteRequestBool(freeWithRecord);
    // The reply carries the whole BLOB.
    s.SetReplyLimit(uint64_t(kDefaultReplyLimit) + TBlobBuffer::MaxSize);
    SendCursorRequest();
    const uint16_t code = s.ReadReplyU16();
    if (code != 0) return code;
    remoteHandle = ReadRemoteBlobHandle(f);
  } else if (remote) {
    // The copy names the server's BLOB of the record it was cloned from.
    remoteHandle = OpenBlobHandle(word);
  }

  uint32_t handle = 0;
  TBlobBuffer* blob = openBlobs_.Add(handle);
  try {
    blob->SetFieldNumber(f.FieldNumber());
    blob->SetReference(TBlobReference::Load(record + f.RecordOffset() + 1));
    blob->SetOpenMode(openMode);
    blob->SetOpenFlag(freeWithRecord);
    blob->SetRecordNumber(GetBufferRecordNumber(record));
    blob->SetRemoteHandle(remoteHandle);
    if (remote) {
      // The first-block word of a clone's copy is the server's handle, not
      // a block: the contents come with the open reply only.
      if (word > 0 && !cloneCopy) blob->ReadBlob();
    } else if (word != 0) {
      blob->ReadBlob();
    }
    blob->IncOpenCount();
    size = blob->Size();
    // The text index compares the words of these contents with those of
    // the contents posted later (the server keeps its own index).
    if (!remote && IsTextIndexField(f.FieldNumber())) blob->SavePriorData();
    StoreOpenBlob(f, record, handle, size);
  } catch (...) {
    openBlobs_.Remove(blob);
    throw;
  }
  return 0;
}

uint16_t TDataCursor::FreeBlob(uint16_t fieldNumber, uint8_t* record, bool useTableFields, bool serverFlag) {
  if (BlobsOnServer()) {
    BeginBlobRequest(REQUEST_FREEBLOB, fieldNumber, record, false);
    Session()->WriteRequestBool(useTableFields);
    Session()->WriteRequestBool(serverFlag);
    SendCursorRequest();
    return ReadBlobReplyRecord(record);
  }
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  blob->DecOpenCount();
  if (blob->OpenCount() > 0) {
    StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), blob->Size());
    return 0;
  }
  if (IsRemote()) {
    // The server frees its BLOB first; while it refuses, the BLOB stays
    // open here and the field keeps naming it.
    StoreBlobWord(f, record, OpenBlobWord(blob->RemoteHandle()), blob->Size() > 0);
    uint16_t code = 0;
    try {
      BeginBlobRequest(REQUEST_FREEBLOB, fieldNumber, record, false);
      Session()->WriteRequestBool(useTableFields);
      Session()->WriteRequestBool(serverFlag);
      SendCursorRequest();
      code = Session()->ReadReplyU16();
    } catch (...) {
      blob->IncOpenCount();
      StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), blob->Size());
      throw;
    }
    if (code != 0) {
      blob->IncOpenCount();
      StoreOpenBlob(f, record, openBlobs_.HandleOf(blob), blob->Size());
      return code;
    }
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
  if (BlobsOnServer())
    return RemoteGetBlobOnServer(fieldNumber, record, offset, dest, length, bytesRead, useTableFields);
  TFieldDescriptor f;
  TBlobBuffer* blob = nullptr;
  if (uint16_t code = FindOpenBlob(fieldNumber, record, useTableFields, f, blob)) return code;
  return blob->GetRange(offset, dest, length, bytesRead);
}

uint16_t TDataCursor::PutBlob(uint16_t fieldNumber, uint8_t* record, uint32_t offset, const void* source,
                              uint32_t length, bool useTableFields) {
  if (BlobsOnServer()) {
    TDataSession& s = *Session();
    BeginBlobRequest(REQUEST_PUTBLOB, fieldNumber, record, false);
    s.WriteRequestU32(offset);
    s.WriteRequestU32(length);
    s.WriteRequestBlock(source, length);
    s.WriteRequestBool(useTableFields);
    SendCursorRequest();
    return ReadBlobReplyRecord(record);
  }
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
  if (BlobsOnServer()) {
    BeginBlobRequest(REQUEST_TRUNCATEBLOB, fieldNumber, record, false);
    Session()->WriteRequestU32(newSize);
    Session()->WriteRequestBool(useTableFields);
    SendCursorRequest();
    return ReadBlobReplyRecord(record);
  }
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
  if (BlobsOnServer()) {
    TDataSession& s = *Session();
    BeginBlobRequest(REQUEST_GETBLOBSIZE, fieldNumber, record, false);
    s.WriteRequestBool(useTableFields);
    SendCursorRequest();
    const uint16_t code = s.ReadReplyU16();
    const uint32_t value = s.ReadReplyU32();
    size = value;
    return code;
  }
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
  // A server before 3.11 keeps the BLOBs and stores them itself.
  if (BlobsOnServer()) return false;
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
  if (IsRemote()) {
    uint32_t count = 0;
    for (size_t i = 0; i < openBlobs_.Count(); ++i) count += openBlobs_.At(i)->Modified() ? 1 : 0;
    Session()->WriteRequestU32(count);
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

void TDataCursor::CheckRoomForBlobs() {
  // A remote cursor's server checks its own files (BlobsOnServer asks
  // IsRemote first); a record with no open BLOB writes no block.
  if (IsRemote() || openBlobs_.Count() == 0 || !dataTable_->HasBlobFields()) return;
  CheckRoomForOpenBlobs(openBlobs_, dataTable_->BlobFile().File());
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
  // NoRequest (a closing cursor) asks nothing, whatever the server's
  // version: closing the server's cursor frees its BLOBs too.
  if (IsRemote() && !noRequest) {
    BeginCursorRequest(REQUEST_FREEALLBLOBS);
    Session()->WriteRequestBool(all);
    SendCursorRequest();
  }
  if (BlobsOnServer()) return;
  for (size_t i = openBlobs_.Count(); i-- > 0;) {
    TBlobBuffer* blob = openBlobs_.At(i);
    if (all || blob->OpenFlag() != 0) openBlobs_.Remove(blob);
  }
}

// ---- Remote cursors --------------------------------------------------------------

bool TDataCursor::BlobsOnServer() const {
  return IsRemote() && !Session()->ServerVersionAtLeast(kServerVersion311);
}

void TDataCursor::BeginBlobRequest(uint16_t code, uint16_t fieldNumber, const uint8_t* record, bool withPosition) {
  TDataSession& s = *Session();
  BeginCursorRequest(code);
  if (withPosition) WriteRequestPosition();
  s.WriteRequestU16(fieldNumber);
  s.WriteRequestBlock(record, recordBufferSize_);
}

uint16_t TDataCursor::ReadBlobReplyRecord(uint8_t* record) {
  TDataSession& s = *Session();
  const uint16_t code = s.ReadReplyU16();
  // A record of any other size is refused before the caller's is touched.
  s.ReadReplyValue(record, recordBufferSize_);
  return code;
}

uint16_t TDataCursor::RemoteOpenBlobOnServer(uint16_t fieldNumber, uint8_t* record, uint8_t openMode,
                                             bool useTableFields, bool freeWithRecord) {
  TDataSession& s = *Session();
  // This request alone carries the cursor's position.
  BeginBlobRequest(REQUEST_OPENBLOB, fieldNumber, record, true);
  s.WriteRequestU8(openMode);
  s.WriteRequestBool(useTableFields);
  s.WriteRequestBool(freeWithRecord);
  SendCursorRequest();
  const uint16_t code = s.ReadReplyU16();
  std::vector<uint8_t> changed(recordBufferSize_);
  s.ReadReplyValue(changed.data(), recordBufferSize_);
  // The record changes only once the whole reply has proved sound.
  ReadCursorState();
  std::memcpy(record, changed.data(), recordBufferSize_);
  return code;
}

uint16_t TDataCursor::RemoteGetBlobOnServer(uint16_t fieldNumber, uint8_t* record, uint32_t offset, void* dest,
                                            uint32_t length, uint32_t& bytesRead, bool useTableFields) {
  TDataSession& s = *Session();
  BeginBlobRequest(REQUEST_GETBLOB, fieldNumber, record, false);
  s.WriteRequestU32(offset);
  s.WriteRequestU32(length);
  s.WriteRequestBool(useTableFields);
  s.SetReplyLimit(uint64_t(kDefaultReplyLimit) + length);
  SendCursorRequest();
  const uint16_t code = s.ReadReplyU16();
  const uint32_t count = s.ReadReplyU32();
  // Never more than asked for: dest holds length bytes.
  if (count > length) RaiseEngineError(ZEFTAR_UNCOMPRESS);
  s.ReadReplyValue(dest, count);
  bytesRead = count;
  return code;
}

uint32_t TDataCursor::ReadRemoteBlobHandle(const TFieldDescriptor& field) {
  std::vector<uint8_t> changed(recordBufferSize_);
  Session()->ReadReplyValue(changed.data(), recordBufferSize_);
  const uint32_t handle = OpenBlobHandle(BlobWord(field, changed.data()));
  // The server names its open BLOB by a negative word; anything else is no
  // open BLOB.
  if (handle == 0) RaiseEngineError(ZEFTAR_UNCOMPRESS);
  return handle;
}

void TDataCursor::WriteRequestData(const void* data, size_t length) {
  if (length > UINT32_MAX) RaiseEngineError(ZEFTAR_INVALIDBLOBLEN);
  Session()->WriteRequestBlock(data, uint32_t(length));
}

void TDataCursor::ReadReplyData(void* destination, size_t length) {
  if (length > UINT32_MAX) RaiseEngineError(ZEFTAR_UNCOMPRESS);
  Session()->ReadReplyValue(destination, uint32_t(length));
}

size_t TDataCursor::RemainingReplyData() const { return Session()->GetReplyBuffer().Remaining(); }
