#pragma once
// One cached block of a BLOB file, and the small pool that keeps spare block
// objects so that the cache does not reallocate data buffers.
//
// A block keeps the 18-byte header image as last read or written and working
// copies of its fields; the setters mark the block modified, and saving puts
// the working copies back into the image. A block in use (use count above 0)
// is never recycled or written back.
#include <cstdint>
#include <memory>
#include <vector>

#include "db/storage/BlobFileFormat.h"

class TBlobFile;

class TBlock {
 public:
  // A zero block whose data part holds dataSize bytes.
  TBlock(TBlobFile* owner, uint32_t dataSize);
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;

  TBlobFile* Owner() const { return owner_; }
  bool Modified() const { return modified_; }
  void SetModified() { modified_ = true; }
  uint16_t UseCount() const { return useCount_; }
  void IncUseCount() { ++useCount_; }
  void DecUseCount() {
    if (useCount_ > 0) --useCount_;
  }
  void ResetUseCount() { useCount_ = 0; }
  uint32_t BlockNumber() const { return blockNumber_; }
  void SetBlockNumber(uint32_t n) { blockNumber_ = n; }
  uint32_t DataSize() const { return uint32_t(data_.size()); }
  const uint8_t* Data() const { return data_.data(); }
  const TBlockHeader& BlockHeader() const { return header_; }

  uint16_t UsedBytes() const { return usedBytes_; }
  uint32_t BlobId() const { return blobId_; }
  uint32_t BlobSize() const { return blobSize_; }
  uint32_t PrevBlock() const { return prevBlock_; }
  uint32_t NextBlock() const { return nextBlock_; }
  void SetBlobSize(uint32_t v);
  void SetBlobID(uint32_t v);
  void SetPrevBlock(uint32_t v);
  void SetNextBlock(uint32_t v);

  // Not modified; header, data and working fields zero.
  void Clear();
  // buffer holds a whole block as stored (header then data); it is
  // unscrambled in place when the table is encrypted.
  void LoadFromBuffer(uint8_t* buffer);
  // Writes the whole block as stored into buffer; clears Modified.
  void SaveToBuffer(uint8_t* buffer);
  // Copies Min(count, used bytes) data bytes from offset; the bytes copied.
  // ZEFTAR_INVALIDBLOBLEN when the range passes the data part.
  uint32_t ReadData(uint32_t offset, uint32_t count, void* dest) const;
  // Makes offset + count the used bytes and copies count bytes in; returns
  // count. ZEFTAR_INVALIDBLOBLEN when the range passes the data part.
  uint32_t WriteData(uint32_t offset, uint32_t count, const void* source);

 private:
  friend class TBlobFile;
  friend class TBlockStack;
  void TakeWorkingFields();
  void CheckRange(uint32_t offset, uint32_t count) const;

  TBlobFile* owner_;
  bool modified_ = false;
  uint16_t useCount_ = 0;
  uint32_t blockNumber_ = 0;
  TBlockHeader header_;
  std::vector<uint8_t> data_;
  uint16_t usedBytes_ = 0;
  uint32_t blobId_ = 0;
  uint32_t blobSize_ = 0;
  uint32_t prevBlock_ = 0;
  uint32_t nextBlock_ = 0;
  // The most-recently-used chain of the owner's cache: MRUNext is the next
  // less recently used block, MRUPrev the next more recently used one.
  TBlock* mruNext_ = nullptr;
  TBlock* mruPrev_ = nullptr;
};

// Spare block objects of one BLOB file, at most Capacity of them.
class TBlockStack {
 public:
  static constexpr size_t Capacity = 32;

  explicit TBlockStack(TBlobFile* owner) : owner_(owner) {}
  // A cleared spare block with no users, or a new one; blocks of a data size
  // other than dataSize (the block size changed) are let go.
  std::unique_ptr<TBlock> Pop(uint32_t dataSize);
  // Keeps the block while fewer than Capacity are held, else frees it; the
  // variable is empty afterwards. An empty variable is allowed.
  void Push(std::unique_ptr<TBlock>& block);
  void Clear() { free_.clear(); }
  size_t Count() const { return free_.size(); }

 private:
  TBlobFile* owner_;
  std::vector<std::unique_ptr<TBlock>> free_;
};

// Holds one use of a block and gives it back however the scope ends.
class TBlockHold {
 public:
  TBlockHold() = default;
  explicit TBlockHold(TBlock* block) : block_(block) {}
  ~TBlockHold() { reset(); }
  TBlockHold(const TBlockHold&) = delete;
  TBlockHold& operator=(const TBlockHold&) = delete;

  TBlock* get() const { return block_; }
  TBlock* operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // Gives back the block held and holds block instead.
  void reset(TBlock* block = nullptr) {
    if (block_) block_->DecUseCount();
    block_ = block;
  }
  // Stops holding without giving back the use.
  TBlock* release() {
    TBlock* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  TBlock* block_ = nullptr;
};
