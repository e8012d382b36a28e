#include "db/storage/BlobBuffer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/storage/BlobFile.h"

void TBlobBuffer::RaiseError(uint16_t code) const {
  RaiseEngineError(code, "", "", cursor_.GetDatabaseName(), cursor_.GetTableName());
}

TBlobFile& TBlobBuffer::File() const {
  TBlobFile* file = cursor_.GetBlobFile();
  // A reference into a BLOB file that the table does not have.
  if (!file) RaiseError(ZEFTAR_MEMOCORRUPT);
  return *file;
}

TBlock* TBlobBuffer::Fetch(uint32_t n, uint32_t count, bool useReadAhead) const {
  TBlock* block = nullptr;
  while (!File().GetBlock(cursor_.GetStorageCursor(), n, block, count, useReadAhead)) {
  }
  return block;
}

void TBlobBuffer::CheckLink(uint32_t link) const {
  if (link < 1 || link > File().GetBlockCount()) RaiseError(ZEFTAR_MEMOCORRUPT);
}

void TBlobBuffer::SetReference(const TBlobReference& reference) {
  firstBlock_ = reference.FirstBlock;
  blobId_ = chainBlobId_ = reference.BlobId;
}

void TBlobBuffer::SetSize(uint32_t size) {
  if (size == data_.size()) return;
  modified_ = true;
  if (size == 0) {
    std::vector<uint8_t>().swap(data_);
    return;
  }
  data_.resize(size, 0);
}

void TBlobBuffer::SavePriorData() { priorData_.assign(data_.begin(), data_.end()); }

uint16_t TBlobBuffer::GetRange(uint32_t offset, void* dest, uint32_t length,
                               uint32_t& bytesRead) const {
  const uint32_t size = Size();
  bytesRead = offset < size ? std::min(length, size - offset) : 0;
  if (bytesRead) std::memcpy(dest, data_.data() + offset, bytesRead);
  return uint64_t(offset) + length <= size ? 0 : ZEFTAR_ENDOFBLOB;
}

uint16_t TBlobBuffer::PutRange(uint32_t offset, const void* source, uint32_t length) {
  const uint64_t end = uint64_t(offset) + length;
  if (end > MaxSize) return ZEFTAR_INVALIDBLOBLEN;
  if (end > Size()) SetSize(uint32_t(end));
  if (length == 0) return 0;
  std::memcpy(data_.data() + offset, source, length);
  // Bytes changed inside the old size are as much a change as a new size:
  // a value not marked would not be written at posting.
  modified_ = true;
  return 0;
}

void TBlobBuffer::ReadBlob() {
  if (cursor_.IsRemote()) {
    uint8_t sizeBytes[4];
    cursor_.ReadReplyData(sizeBytes, sizeof sizeBytes);
    const uint32_t size = LoadU32(sizeBytes);
    if (size > MaxSize || size > cursor_.RemainingReplyData()) RaiseError(ZEFTAR_UNCOMPRESS);
    data_.assign(size, 0);
    if (!data_.empty()) cursor_.ReadReplyData(data_.data(), data_.size());
    modified_ = false;
    return;
  }
  if (firstBlock_ == 0) return;
  while (!TryReadBlob()) {
  }
}

bool TBlobBuffer::TryReadBlob() {
  TBlobFile& file = File();
  TStorageCursor* cursor = cursor_.GetStorageCursor();
  CheckLink(firstBlock_);
  TBlock* first = nullptr;
  if (!file.GetBlock(cursor, firstBlock_, first, 1, false)) return false;
  TBlockHold current(first);
  if (current->BlobId() != blobId_) RaiseError(ZEFTAR_KEYORRECDELETED);
  const uint32_t size = current->BlobSize();
  const uint32_t dataSize = file.GetBlockDataSize();
  // A size the whole file could not hold is a broken chain, found before
  // its bytes are allocated.
  if (size > uint64_t(file.GetBlockCount()) * dataSize) RaiseError(ZEFTAR_ENDOFBLOB);
  data_.assign(size, 0);

  uint32_t position = 0;
  std::unordered_set<uint32_t> seen{firstBlock_};
  for (;;) {
    if (current->BlobId() != blobId_) RaiseError(ZEFTAR_KEYORRECDELETED);
    if (current->UseCount() != 1) RaiseError(ZEFTAR_MEMOCORRUPT);
    uint32_t wanted = std::min(dataSize, size - position);
    uint32_t copied = wanted ? current->ReadData(0, wanted, data_.data() + position) : 0;
    position += copied;
    if (copied == 0 || copied < wanted || position == size || current->NextBlock() == 0) break;
    uint32_t next = current->NextBlock();
    CheckLink(next);
    // A chain that comes back to one of its own blocks.
    if (!seen.insert(next).second) RaiseError(ZEFTAR_MEMOCORRUPT);
    TBlock* block = nullptr;
    if (!file.GetBlock(cursor, next, block, file.GetBlocksNeeded(size - position), true))
      return false;
    current.reset(block);
  }
  modified_ = false;
  if (position != size) RaiseError(ZEFTAR_ENDOFBLOB);
  return true;
}

void TBlobBuffer::WriteBlob() {
  const uint32_t size = Size();
  if (cursor_.IsRemote()) {
    uint8_t head[9];
    StoreU32(head, remoteHandle_);
    head[4] = openFlag_;
    StoreU32(head + 5, size);
    cursor_.WriteRequestData(head, sizeof head);
    if (size) cursor_.WriteRequestData(data_.data(), size);
    modified_ = false;
    return;
  }
  TBlobFile& file = File();
  TStorageCursor* cursor = cursor_.GetStorageCursor();
  const uint32_t dataSize = file.GetBlockDataSize();

  if (firstBlock_ && file.HoldsFrees()) {
    // The old chain stays as it is on disk until the record that points at
    // the new one is written; its blocks are freed once that is done.
    uint32_t old = firstBlock_;
    try {
      file.FreeBlob(cursor, old, false, chainBlobId_);
    } catch (const EZEFTAREngineError&) {
      // A broken old chain is left where it is, unused, for repair to
      // reclaim; the value goes to new blocks all the same.
    }
    firstBlock_ = 0;
  }
  TBlockHold current;
  uint32_t oldSize = 0;
  if (firstBlock_) {
    CheckLink(firstBlock_);
    current.reset(Fetch(firstBlock_, 1, false));
    oldSize = current->BlobSize();
  } else {
    current.reset(file.AllocateBlock(cursor));
    firstBlock_ = current->BlockNumber();
  }
  current->SetBlobID(blobId_);
  current->SetBlobSize(size);

  uint32_t position = 0;
  // Blocks written so far: an old chain that links back to one of them is
  // broken, and following it would overwrite what was just written.
  std::unordered_set<uint32_t> written{firstBlock_};
  auto checkOldLink = [&](uint32_t link) {
    CheckLink(link);
    if (written.count(link)) RaiseError(ZEFTAR_MEMOCORRUPT);
  };
  for (;;) {
    uint32_t count = std::min(dataSize, size - position);
    if (current->WriteData(0, count, data_.data() + position) == 0) break;
    position += count;
    if (position == size) break;
    TBlock* next = nullptr;
    if (uint32_t link = current->NextBlock()) {
      checkOldLink(link);
      uint32_t oldBlocks = oldSize > position ? file.GetBlocksNeeded(oldSize - position) : 1;
      next = Fetch(link, oldBlocks, true);
    } else {
      next = file.AllocateBlock(cursor);
    }
    written.insert(next->BlockNumber());
    current->SetNextBlock(next->BlockNumber());
    next->SetPrevBlock(current->BlockNumber());
    next->SetBlobID(blobId_);
    next->SetBlobSize(0);
    current.reset(next);
  }
  if (position != size) RaiseError(ZEFTAR_ENDOFBLOB);

  if (uint32_t tail = current->NextBlock()) {
    // The old chain was longer. Its tail still carries the id the chain had
    // before this write, so that is the id the freeing checks it against.
    checkOldLink(tail);
    TBlock* tailBlock = Fetch(tail, 1, false);
    uint32_t tailBlocks = oldSize > position ? file.GetBlocksNeeded(oldSize - position) : 1;
    file.FreeBlockChain(cursor, tailBlock, false, chainBlobId_, tailBlocks);
    current->SetNextBlock(0);
  }
  chainBlobId_ = blobId_;
  modified_ = false;
}

void TBlobBuffer::FreeBlocks() {
  if (cursor_.IsRemote()) {
    uint8_t head[9];
    StoreU32(head, remoteHandle_);
    head[4] = openFlag_;
    StoreU32(head + 5, Size());
    cursor_.WriteRequestData(head, sizeof head);
    return;
  }
  if (firstBlock_ == 0) return;
  // The blocks on disk carry the id the chain was read with, not the new
  // one the cursor may have given the emptied value.
  File().FreeBlob(cursor_.GetStorageCursor(), firstBlock_, false, chainBlobId_);
  firstBlock_ = 0;
}
