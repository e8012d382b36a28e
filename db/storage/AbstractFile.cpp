/*
 * Keeps the shared state of an open file: its handles with their positions, its size and its
 * byte-range locks. Read and Write here only do the arithmetic of a transfer, moving the position
 * and the size without touching the buffer. Each public operation that changes this state takes
 * the guard, finds the handle by id and then works on its record. The guard must be re-entrant,
 * because ReadAt and WriteAt hold it while they call Seek and Read or Write, which take it again.
 */
#include "db/storage/AbstractFile.h"

#include <algorithm>
#include <limits>

#include "db/base/EngineErrors.h"

TAbstractFile::TAbstractFile(std::string name) : name_(std::move(name)) {}

TAbstractFile::~TAbstractFile() {
  ClearLocks();
  ClearHandles();
}

int32_t TAbstractFile::FindHandle(int32_t handleId) const {
  if (openCount_ == 0) return -1;
  auto it = std::find_if(handles_.begin(), handles_.end(),
                         [&](const THandle& h) { return h.Id == handleId; });
  return it == handles_.end() ? -1 : static_cast<int32_t>(it - handles_.begin());
}

// The pointer leads into the handle vector, so it holds only under the guard and until a handle is
// added or erased.
TAbstractFile::THandle* TAbstractFile::HandleOf(int32_t handleId) {
  int32_t index = FindHandle(handleId);
  return index < 0 ? nullptr : &handles_[static_cast<size_t>(index)];
}

int32_t TAbstractFile::AddHandle() {
  // Both limits are tested before anything changes, so a refused open leaves the count and the ids
  // as they were.
  if (openCount_ == std::numeric_limits<uint16_t>::max() ||
      lastHandleId_ == std::numeric_limits<int32_t>::max())
    return -ZEFTAR_OSEMFILE;
  ++openCount_;
  handles_.push_back({++lastHandleId_, 0});
  return lastHandleId_;
}

int64_t TAbstractFile::GetSize() {
  TCriticalSectionLock lock(guard_);
  return size_;
}

int32_t TAbstractFile::CreateNew() {
  TCriticalSectionLock lock(guard_);
  size_ = 0;
  return AddHandle();
}

int32_t TAbstractFile::Open() {
  TCriticalSectionLock lock(guard_);
  return AddHandle();
}

void TAbstractFile::Close(int32_t handleId) {
  TCriticalSectionLock lock(guard_);
  int32_t index = FindHandle(handleId);
  if (index < 0) return;
  // Erasing shifts the later handles down, which is why callers keep ids and not indexes.
  handles_.erase(handles_.begin() + index);
  --openCount_;
  // Locks go with the last handle, as they would with the system's handle;
  // a lock left behind would refuse every later opener.
  if (openCount_ == 0) locks_.Clear();
}

int32_t TAbstractFile::Rename(const std::string& newName) {
  TCriticalSectionLock lock(guard_);
  name_ = newName;
  return 0;
}

int32_t TAbstractFile::Delete() { return 0; }

int32_t TAbstractFile::Read(int32_t handleId, void*, int32_t count) {
  TCriticalSectionLock lock(guard_);
  THandle* h = HandleOf(handleId);
  if (!h || count < 0) return -1;
  int64_t p = h->Position;
  // A position past the end reads nothing and stays where it is.
  if (p < 0 || p > size_) return 0;
  if (p + count <= size_) {
    h->Position = p + count;
    return count;
  }
  // Short read: with size 100, position 90 and count 20, the position becomes 100 and 10 is
  // returned.
  h->Position = size_;
  return static_cast<int32_t>(size_ - p);
}

int32_t TAbstractFile::Write(int32_t handleId, const void*, int32_t count) {
  TCriticalSectionLock lock(guard_);
  THandle* h = HandleOf(handleId);
  int64_t end = 0;
  // A position before the start names no byte of the file.
  if (!h || count < 0 || h->Position < 0 || __builtin_add_overflow(h->Position, count, &end))
    return -1;
  if (count == 0) {
    // This can shorten the file as well as extend it: at position 90 a size of 100 becomes 90.
    size_ = h->Position;
    return 0;
  }
  // Overwriting inside the file must not shrink it: 5 bytes at position 90 of 100 end at 95, and
  // the size stays 100.
  size_ = std::max(size_, end);
  h->Position = end;
  return count;
}

bool TAbstractFile::Flush(int32_t) { return true; }

int32_t TAbstractFile::ReadAt(int32_t handleId, int64_t offset, void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  // An unknown handle passes through Seek unnoticed; the Read that follows answers -1.
  Seek(handleId, 0, offset);
  return Read(handleId, buffer, count);
}

int32_t TAbstractFile::WriteAt(int32_t handleId, int64_t offset, const void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  Seek(handleId, 0, offset);
  return Write(handleId, buffer, count);
}

int64_t TAbstractFile::Seek(int32_t handleId, uint16_t origin, int64_t offset) {
  TCriticalSectionLock lock(guard_);
  THandle* h = HandleOf(handleId);
  if (!h) return 0;
  int64_t base = origin == 0 ? 0 : origin == 1 ? h->Position : origin == 2 ? size_ : -1;
  int64_t target = 0;
  // An unknown origin or an overflowing sum leaves the position unchanged. A negative target is
  // stored, and then Read gives 0 and Write -1.
  if (origin <= 2 && !__builtin_add_overflow(base, offset, &target)) h->Position = target;
  return h->Position;
}

bool TAbstractFile::LockRegion(int64_t first, int64_t length) {
  TCriticalSectionLock lock(guard_);
  return locks_.Lock(first, length);
}

bool TAbstractFile::UnlockRegion(int64_t first, int64_t length) {
  TCriticalSectionLock lock(guard_);
  return locks_.Unlock(first, length);
}

std::vector<TLockRange> TAbstractFile::UnlockRegions(std::vector<TLockRange> regions) {
  // One hold of the guard covers the whole batch, so no other lock call gets in between.
  TCriticalSectionLock lock(guard_);
  return locks_.UnlockEach(std::move(regions));
}

bool TAbstractFile::LockSpan(int64_t first, int64_t length, const std::function<bool(int64_t, int64_t)>& owned) {
  TCriticalSectionLock lock(guard_);
  return locks_.LockOver(first, length, owned);
}

bool TAbstractFile::UnlockSpan(int64_t first, int64_t length, const std::vector<TLockRange>& keep) {
  TCriticalSectionLock lock(guard_);
  return locks_.UnlockKeeping(first, length, keep);
}

void TAbstractFile::ClearLocks() {
  TCriticalSectionLock lock(guard_);
  locks_.Clear();
}

void TAbstractFile::ClearHandles() {
  TCriticalSectionLock lock(guard_);
  handles_.clear();
  openCount_ = 0;
}
