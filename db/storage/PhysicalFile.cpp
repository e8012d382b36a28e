#include "db/storage/PhysicalFile.h"

#include <cerrno>
#include <vector>

#include "db/storage/FileWriteHook.h"

namespace {

// Read calls a handle makes before it asks the system for a larger
// read-ahead: more than a point lookup's header, counters and key path.
constexpr uint32_t kReadsBeforeSequentialHint = 16;

void ReleaseParkedReads(void* parked) { TMappedReads::ReleaseParked(static_cast<TMappedReads*>(parked)); }

}  // namespace

TPhysicalFile::~TPhysicalFile() { CloseOSHandle(); }

void TPhysicalFile::AttachHandle(TOSHandle handle, bool readOnly) {
  handle_ = handle;
  sizeAsOfLastRead_ = -1;
  pendingPointer_ = -1;
  systemReads_ = 0;
  locks_.Clear();
  locks_.Attach(handle, readOnly);
  mapped_.Attach(handle);
}

void TPhysicalFile::CloseOSHandle() {
  if (handle_ == kNoOSHandle) return;
  written_.Keep(0);
  // A handle that was given the read-ahead hint is closed: a new one has
  // none, and a parked one must read as a new one would. What its reads
  // learned, the mapping above all, goes with a parked one.
  if (parkable_ && systemReads_ <= kReadsBeforeSequentialHint) {
    TMappedReads* kept = mapped_.Park();
    ParkOSFile(handle_, identity_, !readOnly_, TParkedKeep{kept, kept ? ReleaseParkedReads : nullptr});
  } else {
    mapped_.Detach();
    CloseOSFile(handle_);
  }
  parkable_ = false;
  handle_ = kNoOSHandle;
  sizeAsOfLastRead_ = -1;
  pendingPointer_ = -1;
  locks_.Detach();
}

bool TPhysicalFile::ResetClosed() {
  TCriticalSectionLock lock(guard_);
  if (openCount_ != 0 || handle_ != kNoOSHandle) return false;
  exclusive_ = readOnly_ = readOnlyAttribute_ = temporary_ = false;
  size_ = 0;
  locks_.Detach();
  handles_.clear();
  lastHandleId_ = 0;
  pendingPointer_ = -1;
  systemReads_ = 0;
  parkable_ = false;
  identity_ = {};
  mapped_.Detach();
  written_ = TWrittenImage();
  return true;
}

int64_t TPhysicalFile::GetSize() {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) return 0;
  const int64_t size = GetOSFileSize(handle_);
  // The length now: what the mapping may serve, cuts from outside included.
  if (size >= 0) mapped_.SizeIs(size);
  return size;
}

int64_t TPhysicalFile::GetSizeAsOfLastRead() {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) return 0;
  // The first read of a file opened again asks its length just before it
  // copies the bytes: asking again right after tells nothing more to a
  // caller that holds off writers over both (the header check).
  if (sizeAsOfLastRead_ >= 0) return sizeAsOfLastRead_;
  const int64_t size = GetOSFileSize(handle_);
  if (size >= 0) mapped_.SizeIs(size);
  return size;
}

int32_t TPhysicalFile::CreateNew() {
  TCriticalSectionLock lock(guard_);
  CloseOSHandle();
  TOSHandle h = CreateOSFile(name_, temporary_);
  if (h == kNoOSHandle) return -MapOSError();
  AttachHandle(h, false);
  parkable_ = false;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  int32_t id = TAbstractFile::CreateNew();
  if (id < 0) CloseOSHandle();
  return id;
}

int32_t TPhysicalFile::Open() {
  TCriticalSectionLock lock(guard_);
  if (openCount_ == 0) {
    CloseOSHandle();
    readOnly_ = false;
    readOnlyAttribute_ = false;
    uint8_t sharing = exclusive_ ? fmShareExclusive : fmShareDenyNone;
    bool attribute = false;
    TOSHandle h = OpenOSFileByAttribute(name_, sharing, temporary_, attribute, identity_);
    if (attribute) readOnly_ = readOnlyAttribute_ = true;
    bool parkable = h != kNoOSHandle && !temporary_;
    if (h == kNoOSHandle) {
      if (readOnly_) return -MapOSError();
      h = OpenOSFile(name_, sharing | fmOpenRead, temporary_);
      if (h == kNoOSHandle) return -MapOSError();
      readOnly_ = true;
    }
    AttachHandle(h, readOnly_);
    if (identity_.kept) {
      auto* kept = static_cast<TMappedReads*>(identity_.kept);
      identity_.kept = nullptr;
      mapped_.Adopt(*kept);
      ReleaseParkedReads(kept);
    }
    parkable_ = parkable;
    // A kept handle's pointer stands where its last user left it; a new
    // handle's at the start.
    if (identity_.reused) pendingPointer_ = 0;
  }
  int32_t id = TAbstractFile::Open();
  if (id < 0 && openCount_ == 0) CloseOSHandle();
  return id;
}

void TPhysicalFile::Close(int32_t handleId) {
  TCriticalSectionLock lock(guard_);
  TAbstractFile::Close(handleId);
  if (openCount_ == 0) CloseOSHandle();
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
  TCriticalSectionLock lock(guard_);
  if (!RenameOSFile(name_, newName)) return -MapOSError();
  name_ = newName;
  return 0;
}

int32_t TPhysicalFile::Delete() {
  TCriticalSectionLock lock(guard_);
  return DeleteOSFile(name_) ? 0 : -MapOSError();
}

void TPhysicalFile::CountSystemRead() {
  if (systemReads_ > kReadsBeforeSequentialHint) return;
  if (++systemReads_ > kReadsBeforeSequentialHint) AdviseSequentialOSFile(handle_);
}

void TPhysicalFile::PlacePendingPointer() {
  if (pendingPointer_ < 0) return;
  const int64_t at = pendingPointer_;
  pendingPointer_ = -1;
  SeekOSFile(handle_, 0, at);
}

int32_t TPhysicalFile::Read(int32_t, void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) {
    SetLastOSError(EBADF);
    return -1;
  }
  sizeAsOfLastRead_ = -1;
  PlacePendingPointer();
  CountSystemRead();
  return ReadOSFile(handle_, buffer, count);
}

int32_t TPhysicalFile::Write(int32_t, const void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) {
    SetLastOSError(EBADF);
    return -1;
  }
  sizeAsOfLastRead_ = -1;
  PlacePendingPointer();
  CallFileWriteHook(name_, count);
  // Where the pointer stands is not followed.
  written_.Forget();
  if (count == 0) {
    const bool cut = TruncateOSFile(handle_);
    mapped_.SizeIs(GetOSFileSize(handle_));
    return cut ? 0 : -1;
  }
  return WriteOSFile(handle_, buffer, count);
}

int32_t TPhysicalFile::ReadAt(int32_t, int64_t offset, void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) {
    SetLastOSError(EBADF);
    return -1;
  }
  sizeAsOfLastRead_ = -1;
  if (written_.Read(offset, buffer, count)) return count;
  const bool lengthUnasked = mapped_.LengthUnasked();
  if (mapped_.Read(offset, buffer, count)) {
    // This read asked the length: the file's just before the copy.
    if (lengthUnasked && !mapped_.LengthUnasked()) sizeAsOfLastRead_ = mapped_.KnownLength();
    written_.Learned(offset, buffer, count, count);
    return count;
  }
  CountSystemRead();
  const int32_t got = ReadOSFileAt(handle_, offset, buffer, count);
  mapped_.Learned(offset, count, got);
  written_.Learned(offset, buffer, count, got);
  return got;
}

int32_t TPhysicalFile::WriteAt(int32_t handleId, int64_t offset, const void* buffer, int32_t count) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) {
    SetLastOSError(EBADF);
    return -1;
  }
  sizeAsOfLastRead_ = -1;
  // A write of nothing cuts the file at the offset and leaves the pointer
  // there, as Seek then Write would: one call, the pointer set when a
  // transfer through it comes.
  if (count == 0) {
    CallFileWriteHook(name_, count);
    if (!TruncateOSFileAt(handle_, offset)) {
      written_.Forget();
      return -1;
    }
    mapped_.SizeIs(offset);
    pendingPointer_ = offset;
    if (written_.SizeIs(offset)) LearnWhole(offset);
    return 0;
  }
  CallFileWriteHook(name_, count);
  const int32_t got = WriteOSFileAt(handle_, offset, buffer, count);
  mapped_.Wrote(offset, got);
  written_.Wrote(offset, buffer, count, got);
  return got;
}

void TPhysicalFile::SizeMayHaveChanged() {
  TCriticalSectionLock lock(guard_);
  written_.Forget();
  sizeAsOfLastRead_ = -1;
  if (handle_ != kNoOSHandle && mapped_.Active()) mapped_.SizeIs(GetOSFileSize(handle_));
}

void TPhysicalFile::KeepWrittenImage(size_t limit) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle || readOnly_ || !exclusive_) limit = 0;
  written_.Keep(limit);
}

int32_t TPhysicalFile::ViewWritten(int32_t, int64_t offset, int32_t count, const uint8_t*& at,
                                   std::shared_ptr<const uint8_t[]>& keep) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) return -1;
  sizeAsOfLastRead_ = -1;
  return written_.View(offset, count, at, keep);
}

uint8_t* TPhysicalFile::StageWrite(int32_t, int64_t offset, int32_t count, std::shared_ptr<uint8_t[]>& keep) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle || count < 0) return nullptr;
  sizeAsOfLastRead_ = -1;
  return written_.Stage(offset, size_t(count), keep);
}

void TPhysicalFile::LearnWhole(int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const int32_t got = ReadOSFileAt(handle_, 0, bytes.data(), int32_t(size));
  if (got < 0) return written_.Forget();
  mapped_.Learned(0, int32_t(size), got);
  written_.Learned(0, bytes.data(), int32_t(size), got);
}

bool TPhysicalFile::Flush(int32_t) {
  TCriticalSectionLock lock(guard_);
  return handle_ != kNoOSHandle && FlushOSFile(handle_);
}

int64_t TPhysicalFile::Seek(int32_t, uint16_t origin, int64_t offset) {
  TCriticalSectionLock lock(guard_);
  if (handle_ == kNoOSHandle) return 0;
  if (origin == 0) pendingPointer_ = -1;
  else PlacePendingPointer();
  return SeekOSFile(handle_, origin, offset);
}
