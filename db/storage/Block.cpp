/*
 * Moves one BLOB file block between its stored form and memory, and recycles block objects.
 * Loading unscrambles the caller's buffer, splits it into header image and data, then copies the
 * header fields into working members. Setters and writes touch those members and the data, so the
 * header image is stale until saving puts them back.
 */
#include "db/storage/Block.h"

#include <algorithm>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/storage/BlobFile.h"

TBlock::TBlock(TBlobFile* owner, uint32_t dataSize) : owner_(owner), data_(dataSize, 0) {}

void TBlock::SetBlobSize(uint32_t v) {
  // Storing an equal value leaves the block unmodified, which spares a needless write-back.
  if (v != blobSize_) blobSize_ = v, modified_ = true;
}
void TBlock::SetBlobID(uint32_t v) {
  if (v != blobId_) blobId_ = v, modified_ = true;
}
void TBlock::SetPrevBlock(uint32_t v) {
  if (v != prevBlock_) prevBlock_ = v, modified_ = true;
}
void TBlock::SetNextBlock(uint32_t v) {
  if (v != nextBlock_) nextBlock_ = v, modified_ = true;
}

void TBlock::TakeWorkingFields() {
  usedBytes_ = header_.UsedBytes();
  blobId_ = header_.BlobId();
  blobSize_ = header_.BlobSize();
  prevBlock_ = header_.PrevBlock();
  nextBlock_ = header_.NextBlock();
}

void TBlock::Clear() {
  modified_ = false;
  header_.Clear();
  std::fill(data_.begin(), data_.end(), 0);
  TakeWorkingFields();
}

void TBlock::LoadFromBuffer(uint8_t* buffer) {
  owner_->UnscrambleInPlace(buffer, TBlockHeader::Size);
  owner_->UnscrambleInPlace(buffer + TBlockHeader::Size, DataSize());
  std::memcpy(header_.Data(), buffer, TBlockHeader::Size);
  std::memcpy(data_.data(), buffer + TBlockHeader::Size, DataSize());
  TakeWorkingFields();
  modified_ = false;
}

void TBlock::SaveToBuffer(uint8_t* buffer) {
  header_.SetPrevBlock(prevBlock_);
  header_.SetNextBlock(nextBlock_);
  header_.SetUsedBytes(usedBytes_);
  header_.SetBlobId(blobId_);
  header_.SetBlobSize(blobSize_);
  std::memcpy(buffer, header_.Data(), TBlockHeader::Size);
  std::memcpy(buffer + TBlockHeader::Size, data_.data(), DataSize());
  // Scrambling happens in the caller's buffer, so header_ and data_ stay readable. The header and
  // data are separate calls, as in LoadFromBuffer; keep both splits alike.
  owner_->ScrambleInPlace(buffer, TBlockHeader::Size);
  owner_->ScrambleInPlace(buffer + TBlockHeader::Size, DataSize());
  modified_ = false;
}

void TBlock::CheckRange(uint32_t offset, uint32_t count) const {
  // Testing count first keeps the subtraction from wrapping. Adding instead could wrap: offset
  // 0xFFFFFFF0 plus count 0x20 gives 0x10, which would pass.
  if (count > DataSize() || offset > DataSize() - count) owner_->RaiseError(ZEFTAR_INVALIDBLOBLEN);
}

uint32_t TBlock::ReadData(uint32_t offset, uint32_t count, void* dest) const {
  CheckRange(offset, count);
  // A damaged header may claim more used bytes than the block holds; the
  // range check above keeps the copy inside the data part either way.
  uint32_t n = std::min<uint32_t>(count, usedBytes_);
  std::memcpy(dest, data_.data() + offset, n);
  return n;
}

uint32_t TBlock::WriteData(uint32_t offset, uint32_t count, const void* source) {
  CheckRange(offset, count);
  // Set, not raised to a maximum: 20 bytes written at offset 100 leave 120 used, even if 500 were
  // used before.
  usedBytes_ = uint16_t(offset + count);
  std::memcpy(data_.data() + offset, source, count);
  modified_ = true;
  return count;
}

std::unique_ptr<TBlock> TBlockStack::Pop(uint32_t dataSize) {
  while (!free_.empty()) {
    std::unique_ptr<TBlock> block = std::move(free_.back());
    free_.pop_back();
    // A spare of another size is freed here as the loop moves on.
    if (block->DataSize() != dataSize) continue;
    block->Clear();
    block->ResetUseCount();
    block->SetBlockNumber(0);
    block->mruNext_ = block->mruPrev_ = nullptr;
    return block;
  }
  return std::make_unique<TBlock>(owner_, dataSize);
}

void TBlockStack::Push(std::unique_ptr<TBlock>& block) {
  if (block && free_.size() < Capacity) free_.push_back(std::move(block));
  // Frees the block when the pool was full; after a move it does nothing.
  block.reset();
}
