#pragma once
// A table file held wholly in memory (the tables of an in-memory directory).
// It stays registered in the file list with its bytes after its last handle
// closes, so that reopening the name finds them again, until it is deleted
// by name or the list goes. Its locks live only in the in-process table.
#include <cstdint>
#include <vector>

#include "db/storage/AbstractFile.h"

class TMemoryFile : public TAbstractFile {
 public:
  // The buffer grows in steps of this many bytes, zero-filled.
  static constexpr int64_t kGrowStep = 4096;
  // The most a memory file holds: its capacity is a signed 32-bit count.
  static constexpr int64_t kMaxSize = 0x7FFFFFFF / kGrowStep * kGrowStep;

  using TAbstractFile::TAbstractFile;
  TFileKind Kind() const override { return TFileKind::fkMemoryFile; }

  int32_t CreateNew() override;
  int32_t Read(int32_t handleId, void* buffer, int32_t count) override;
  int32_t Write(int32_t handleId, const void* buffer, int32_t count) override;

  // Makes the buffer hold at least size bytes (a multiple of kGrowStep);
  // 0 frees it. It never shrinks otherwise. False when size is negative,
  // above kMaxSize or cannot be allocated.
  bool SetSize(int64_t size);
  int32_t Capacity() const { return static_cast<int32_t>(data_.size()); }

 private:
  // Every byte at and beyond the logical size is zero, so that a file cut
  // short and extended again reads zeros there, not its old bytes.
  std::vector<uint8_t> data_;
};
