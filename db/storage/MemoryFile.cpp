/*
 * Keeps a file's bytes in one zero-filled buffer while the base class does the handle and position
 * bookkeeping. Read and Write let the base act and then copy the bytes it counted. Write takes
 * guard_ and calls SetSize, which takes it again, so the lock must be re-entrant.
 */
#include "db/storage/MemoryFile.h"

#include <algorithm>
#include <cstring>
#include <new>

bool TMemoryFile::SetSize(int64_t size) {
  TCriticalSectionLock lock(guard_);
  if (size < 0 || size > kMaxSize) return false;
  if (size == 0) {
    std::vector<uint8_t>().swap(data_);
    return true;
  }
  // Rounds up to whole steps: 5000 bytes take 8192. kMaxSize is itself a multiple, so rounding
  // never passes it.
  int64_t capacity = (size + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (capacity <= static_cast<int64_t>(data_.size())) return true;
  try {
    data_.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t TMemoryFile::CreateNew() {
  TCriticalSectionLock lock(guard_);
  std::vector<uint8_t>().swap(data_);
  return TAbstractFile::CreateNew();
}

int32_t TMemoryFile::Read(int32_t handleId, void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  int32_t n = TAbstractFile::Read(handleId, buffer, count);
  if (n > 0) {
    // The base has already moved the position past the bytes read, so they start at end - n.
    int64_t end = handles_[static_cast<size_t>(FindHandle(handleId))].Position;
    std::memcpy(buffer, data_.data() + (end - n), static_cast<size_t>(n));
  }
  return n;
}

int32_t TMemoryFile::Write(int32_t handleId, const void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  int32_t index = FindHandle(handleId);
  if (index < 0 || count < 0) return -1;
  int64_t p = handles_[static_cast<size_t>(index)].Position;
  if (p < 0 || p > kMaxSize - count) return -1;
  int64_t oldSize = size_;
  if (count == 0) {
    if (!SetSize(p)) return -1;
    if (p < oldSize && !data_.empty())
      std::fill(data_.begin() + p, data_.begin() + std::min<int64_t>(oldSize, Capacity()), 0);
    return TAbstractFile::Write(handleId, buffer, 0);
  }
  if (p + count > oldSize && !SetSize(p + count)) return -1;
  int32_t n = TAbstractFile::Write(handleId, buffer, count);
  if (n > 0) std::memcpy(data_.data() + p, buffer, static_cast<size_t>(n));
  return n;
}
