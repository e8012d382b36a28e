#pragma once
// The BLOB file (".BLB") of a table: the contents of its memo, binary and
// graphic fields, each value a chain of fixed-size blocks linked both ways.
//
//   offset                      size   content
//   0                           512    header
//   512 + (n - 1) x B           B      block n (n = 1, 2, ...)
//
// B is the table's BLOB block size, taken from the data file header (0 there
// stands for 512). All integers are little-endian.
//
// Header (512 bytes; bytes not listed are zero):
//   0    4  change counter: raised by every header write and every
//           SetHeaderModified; other openers compare it to notice changes
//   4    4  zero
//   8    1  file format version, 5
//   9    4  first free block: head of the free chain, 0 when none is free
//   13   4  next block number: the number the next appended block gets;
//           the file holds next - 1 blocks
//   17   1  header-modified flag as it stood in memory when written;
//           ignored on reading
//   18   494 zero
//
// Block (B bytes): an 18-byte block header, then B - 18 data bytes:
//   0    4  previous block of the same value, 0 for the first
//   4    4  next block of the same value, 0 for the last; in a free block the
//           next free block (0 ends the free chain)
//   8    2  data bytes used in this block
//   10   4  BLOB id of the value that owns the block; it must equal the id
//           kept in the record's field
//   14   4  total size of the value in bytes, in its first block only; the
//           other blocks of a chain hold 0
//
// A record's BLOB field holds 8 value bytes (TBlobReference): the value's
// first block and its BLOB id. The free chain is last in, first out; freed
// blocks keep their bytes, and the file never shrinks except when the table
// is emptied or repaired.
//
// Encrypted tables scramble the header, and each block's header and data
// part as two separate runs, with the data seed pair.
//
// Two byte ranges far beyond any real block are only ever locked: the 65,536
// bytes ending at 0xFFFFFFFE are the table's write lock, and one byte inside
// them, picked at random by each reader, is that reader's read lock. A file
// never grows past 4,000,000,000 bytes, so no block ever reaches them.
#include <array>
#include <cstdint>

#include "db/storage/LittleEndian.h"

namespace BlobFileLimits {
constexpr uint32_t HeaderSize = 512;
constexpr uint32_t BlockHeaderSize = 18;
constexpr uint8_t FormatVersion = 5;
constexpr uint16_t DefaultBlockSize = 512;
// A block must hold at least one data byte; anything smaller would leave a
// data size of zero or below.
constexpr uint16_t MinBlockSize = BlockHeaderSize + 1;
constexpr uint32_t MaxBlocks = 2000000000;
constexpr uint64_t MaxFileBytes = 4000000000ull;
}  // namespace BlobFileLimits

// Byte-range lock positions; never data.
namespace BlobFileLocks {
// The write lock: the 65,536 bytes from 0xFFFEFFFF to 0xFFFFFFFE.
constexpr int64_t WriteRangeFirst = 0xFFFEFFFFll;
constexpr int64_t WriteRangeLength = 65536;
// A reader's byte; lockByte runs from 1 to 65,535, so the byte lies inside
// the write range.
constexpr int64_t ReadByte(uint16_t lockByte) { return 0xFFFFFFFFll - lockByte; }
static_assert(WriteRangeFirst + WriteRangeLength - 1 == 0xFFFFFFFEll);
static_assert(ReadByte(1) == 0xFFFFFFFEll && ReadByte(65535) == WriteRangeFirst + 1);
static_assert(WriteRangeFirst > int64_t(BlobFileLimits::MaxFileBytes));
}  // namespace BlobFileLocks

// A stored structure of N bytes, read and written as it lies on disk.
template <size_t N>
class TBlobImage {
 public:
  static constexpr size_t Size = N;
  std::array<uint8_t, N> Bytes{};

  uint8_t* Data() { return Bytes.data(); }
  const uint8_t* Data() const { return Bytes.data(); }
  void Clear() { Bytes.fill(0); }

 protected:
  uint8_t* at(size_t off) { return Bytes.data() + off; }
  const uint8_t* at(size_t off) const { return Bytes.data() + off; }
};

// The 512-byte header image.
class TBlobHeader : public TBlobImage<BlobFileLimits::HeaderSize> {
 public:
  uint32_t ChangeCount() const { return LoadU32(at(kChangeCount)); }
  void SetChangeCount(uint32_t v) { StoreU32(at(kChangeCount), v); }
  uint8_t Version() const { return Bytes[kVersion]; }
  void SetVersion(uint8_t v) { Bytes[kVersion] = v; }
  uint32_t FirstFreeBlock() const { return LoadU32(at(kFirstFree)); }
  void SetFirstFreeBlock(uint32_t v) { StoreU32(at(kFirstFree), v); }
  uint32_t NextBlockNumber() const { return LoadU32(at(kNextBlock)); }
  void SetNextBlockNumber(uint32_t v) { StoreU32(at(kNextBlock), v); }
  bool Modified() const { return Bytes[kModified] != 0; }
  void SetModified(bool v) { Bytes[kModified] = v ? 1 : 0; }

 private:
  static constexpr size_t kChangeCount = 0, kVersion = 8, kFirstFree = 9, kNextBlock = 13,
                          kModified = 17, kZero = 18;
  static_assert(kZero + 494 == Size);
};
static_assert(sizeof(TBlobHeader) == 512);

// The 18-byte header in front of every block's data.
class TBlockHeader : public TBlobImage<BlobFileLimits::BlockHeaderSize> {
 public:
  uint32_t PrevBlock() const { return LoadU32(at(kPrev)); }
  void SetPrevBlock(uint32_t v) { StoreU32(at(kPrev), v); }
  uint32_t NextBlock() const { return LoadU32(at(kNext)); }
  void SetNextBlock(uint32_t v) { StoreU32(at(kNext), v); }
  uint16_t UsedBytes() const { return LoadU16(at(kUsed)); }
  void SetUsedBytes(uint16_t v) { StoreU16(at(kUsed), v); }
  uint32_t BlobId() const { return LoadU32(at(kBlobId)); }
  void SetBlobId(uint32_t v) { StoreU32(at(kBlobId), v); }
  uint32_t BlobSize() const { return LoadU32(at(kBlobSize)); }
  void SetBlobSize(uint32_t v) { StoreU32(at(kBlobSize), v); }

 private:
  static constexpr size_t kPrev = 0, kNext = 4, kUsed = 8, kBlobId = 10, kBlobSize = 14;
  static_assert(kBlobSize + 4 == Size);
};
static_assert(sizeof(TBlockHeader) == 18);

// The 8 value bytes of a BLOB field in a record: where the value's chain
// starts and the id every block of it carries. A first block of 0 is an empty
// value.
struct TBlobReference {
  static constexpr size_t Size = 8;
  uint32_t FirstBlock = 0;
  uint32_t BlobId = 0;

  static TBlobReference Load(const uint8_t* p) { return {LoadU32(p), LoadU32(p + 4)}; }
  void Store(uint8_t* p) const {
    StoreU32(p, FirstBlock);
    StoreU32(p + 4, BlobId);
  }
};

// Byte offset of block n (from 1) for block size b, in 64 bits.
constexpr int64_t BlockOffset(uint16_t blockSize, uint32_t n) {
  return int64_t(BlobFileLimits::HeaderSize) + (int64_t(n) - 1) * blockSize;
}
// The data bytes a block of size b holds.
constexpr uint32_t BlockDataSize(uint16_t blockSize) {
  return blockSize > BlobFileLimits::BlockHeaderSize ? blockSize - BlobFileLimits::BlockHeaderSize
                                                     : 0;
}
// True when a block of this size holds at least one data byte.
constexpr bool IsValidBlockSize(uint16_t blockSize) {
  return blockSize >= BlobFileLimits::MinBlockSize;
}
