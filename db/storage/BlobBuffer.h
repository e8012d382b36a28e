#pragma once
// One open BLOB value of a cursor: the whole contents in memory. Reads,
// writes and truncations work on the buffer; posting the record writes it
// back over the value's block chain, reusing its blocks, taking more (from
// the free chain first) and freeing the rest. A copy of the contents taken
// at open lets the text index compare old and new words.
//
// The cursor owns its buffers and supplies the BLOB file, its read view and,
// in a remote session, the request and reply through TBlobBufferHost.
//
// Errors carry the cursor's database and table names:
//   ZEFTAR_KEYORRECDELETED  a block of the chain belongs to another value
//                           while reading (changed or deleted elsewhere)
//   ZEFTAR_MEMOCORRUPT      a block reached twice, a link out of range
//   ZEFTAR_ENDOFBLOB        the chain ends before Size bytes
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/storage/BlobFileFormat.h"

class TBlobFile;
class TBlock;
class TStorageCursor;

// What the owning cursor supplies.
class TBlobBufferHost {
 public:
  virtual ~TBlobBufferHost() = default;
  // The table's BLOB file when the table has BLOB fields and the file is
  // open; null otherwise, and in a remote session.
  virtual TBlobFile* GetBlobFile() = 0;
  // The cursor on whose behalf blocks are read (its read view).
  virtual TStorageCursor* GetStorageCursor() = 0;
  virtual std::string GetDatabaseName() const = 0;
  virtual std::string GetTableName() const = 0;
  virtual bool IsRemote() const { return false; }
  // Remote sessions: appends to the request being built, reads the reply.
  virtual void WriteRequestData(const void* data, size_t length) {}
  virtual void ReadReplyData(void* destination, size_t length) {}
  // What is left of the reply: a BLOB size above it is a damaged reply,
  // refused before anything is allocated for it. A host that cannot tell
  // leaves the check to ReadReplyData.
  virtual size_t RemainingReplyData() const { return SIZE_MAX; }
};

class TBlobBuffer {
 public:
  explicit TBlobBuffer(TBlobBufferHost& cursor) : cursor_(cursor) {}
  TBlobBuffer(const TBlobBuffer&) = delete;
  TBlobBuffer& operator=(const TBlobBuffer&) = delete;

  // Takes the field's reference: the chain it names carries its BLOB id.
  void SetReference(const TBlobReference& reference);
  TBlobReference Reference() const { return {firstBlock_, blobId_}; }

  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  // The id the value will carry; the cursor gives a modified value a new one
  // before writing it. The blocks on disk keep the old id until then.
  uint32_t BlobId() const { return blobId_; }
  void SetBlobId(uint32_t id) { blobId_ = id; }
  uint32_t RecordNumber() const { return recordNumber_; }
  void SetRecordNumber(uint32_t n) { recordNumber_ = n; }
  uint16_t FieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(uint16_t n) { fieldNumber_ = n; }
  uint32_t FirstBlock() const { return firstBlock_; }
  uint8_t OpenMode() const { return openMode_; }
  void SetOpenMode(uint8_t mode) { openMode_ = mode; }
  uint16_t OpenCount() const { return openCount_; }
  void IncOpenCount() { ++openCount_; }
  void DecOpenCount() {
    if (openCount_ > 0) --openCount_;
  }
  uint8_t OpenFlag() const { return openFlag_; }
  void SetOpenFlag(uint8_t flag) { openFlag_ = flag; }
  uint32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(uint32_t handle) { remoteHandle_ = handle; }

  uint32_t Size() const { return uint32_t(data_.size()); }
  // Exactly size bytes: the first ones kept, zeros added; Modified when the
  // size changes. 0 frees the contents.
  void SetSize(uint32_t size);
  uint8_t* GetData() { return data_.data(); }
  const uint8_t* GetData() const { return data_.data(); }
  const uint8_t* GetPriorData() const { return priorData_.data(); }
  uint32_t PriorDataSize() const { return uint32_t(priorData_.size()); }
  // Copies the contents as they are now into the prior data.
  void SavePriorData();

  // The largest value a buffer holds: its size is a signed 32-bit count.
  static constexpr uint32_t MaxSize = 0x7FFFFFFF;
  // Copies the bytes of [offset, offset + length) that exist into dest and
  // counts them in bytesRead: 0, or ZEFTAR_ENDOFBLOB when the range passes
  // the end.
  uint16_t GetRange(uint32_t offset, void* dest, uint32_t length, uint32_t& bytesRead) const;
  // Copies length bytes in at offset, growing the value (zero-filled) when
  // the range passes its end, and marks the value modified: 0, or
  // ZEFTAR_INVALIDBLOBLEN (nothing changed) when the end would pass MaxSize.
  uint16_t PutRange(uint32_t offset, const void* source, uint32_t length);

  // Loads the contents from the chain at FirstBlock (nothing when 0).
  void ReadBlob();
  // Stores non-empty modified contents over the chain.
  void WriteBlob();
  // For a value made empty: frees its whole chain; FirstBlock becomes 0.
  void FreeBlocks();

 private:
  [[noreturn]] void RaiseError(uint16_t code) const;
  TBlobFile& File() const;
  TBlock* Fetch(uint32_t n, uint32_t count, bool useReadAhead) const;
  // ZEFTAR_MEMOCORRUPT unless link names a block of the file.
  void CheckLink(uint32_t link) const;
  // false when the cursor re-read the table and the read must start again.
  bool TryReadBlob();

  TBlobBufferHost& cursor_;
  bool modified_ = false;
  uint32_t blobId_ = 0;
  // The id the blocks of the chain on disk carry.
  uint32_t chainBlobId_ = 0;
  uint32_t recordNumber_ = 0;
  uint16_t fieldNumber_ = 0;
  uint32_t firstBlock_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> priorData_;
  uint8_t openMode_ = 0;
  uint16_t openCount_ = 0;
  uint8_t openFlag_ = 0;
  uint32_t remoteHandle_ = 0;
};
