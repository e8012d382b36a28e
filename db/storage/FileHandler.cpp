/*
 * Passes the work of one opener to a shared file object obtained from the global file list, and
 * turns failed results into engine errors that carry the file name. Open or CreateFile has to come
 * first, since the object and handle number stored there serve the later transfers. A spill file
 * can sit on top: it takes WriteAt's bytes while spilling is on, and ReadAt lays its content over
 * the file's. Two remembered offsets, cutAt_ and position_, let CutAt skip a repeated cut, so code
 * that may change the content or move the position has to reset them to -1.
 */
#include "db/storage/FileHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "db/base/EngineErrors.h"
#include "db/storage/SpillFile.h"

TFileHandler::TFileHandler() = default;

TFileHandler::~TFileHandler() {
  // The subclass part is already gone here, so only this class's Close can run; open_ keeps a
  // handler its subclass has closed from being closed twice.
  if (open_) TFileHandler::Close();
}

void TFileHandler::ResetClosed() {
  inMemory_ = false;
  file_ = nullptr;
  cutAt_ = -1;
  position_ = -1;
  fileName_.clear();
  handleId_ = 0;
  exclusive_ = readOnly_ = readOnlyAttribute_ = open_ = temporary_ = false;
  spill_.reset();
  spilling_ = false;
}

void TFileHandler::RaiseFileError(uint32_t code) const {
  RaiseEngineError(code, "", "", "", fileName_);
}

void TFileHandler::CheckResult(int32_t result) const {
  // File-list errors arrive as negated engine codes: a result of -5 raises code 5, while zero and
  // positive handle numbers pass.
  if (result < 0) RaiseFileError(static_cast<uint32_t>(-result));
}

void TFileHandler::CheckFileName(const std::string& name) const {
  if (name.size() <= MaxFileNameLength) return;
  SetLastOSError(ENAMETOOLONG);
  RaiseFileError(ZEFTAR_OSUNKNOWN);
}

void TFileHandler::Open() {
  cutAt_ = -1;
  position_ = -1;
  if (open_) return;
  CheckFileName(fileName_);
  readOnlyAttribute_ = false;
  // The open looks at the name once; only when it fails is a missing file
  // told apart from the other refusals.
  handleId_ = GlobalFileList().OpenFile(fileName_, Kind(), temporary_, exclusive_, readOnly_,
                                        readOnlyAttribute_, file_);
  if (handleId_ < 0 && !FileExists()) RaiseFileError(ZEFTAR_OSENOENT);
  // On failure this raises before open_ is set, leaving the negative result in handleId_, where
  // Close takes it for no handle.
  CheckResult(handleId_);
  open_ = true;
}

void TFileHandler::Close() {
  cutAt_ = -1;
  position_ = -1;
  // Spilled changes not yet applied are dropped here, so a commit must call ApplySpill before
  // closing.
  spill_.reset();
  spilling_ = false;
  // Needs file_ and handleId_ as they were, hence before both are cleared; ids below 1 mean closed
  // or a failed open and have nothing to release.
  if (handleId_ >= 1 && file_) GlobalFileList().CloseFile(file_, Kind(), handleId_);
  file_ = nullptr;
  handleId_ = 0;
  open_ = false;
}

void TFileHandler::CreateFile() {
  cutAt_ = -1;
  position_ = -1;
  CheckFileName(fileName_);
  handleId_ = GlobalFileList().CreateFile(fileName_, Kind(), temporary_, file_);
  CheckResult(handleId_);
  // Flags left from an earlier open would otherwise describe the new file as read-only.
  readOnly_ = false;
  readOnlyAttribute_ = false;
  open_ = true;
}

void TFileHandler::DeleteFile() {
  CheckFileName(fileName_);
  CheckResult(GlobalFileList().DeleteFile(fileName_, Kind()));
}

void TFileHandler::RenameFile(const std::string& newName) {
  CheckFileName(fileName_);
  CheckFileName(newName);
  CheckResult(GlobalFileList().RenameFile(fileName_, Kind(), newName));
  // Reached only when the list accepted the rename, so after a failure the handler still names the
  // old file, and the error does too.
  fileName_ = newName;
}

void TFileHandler::SaveToFile(const std::string& targetName, const TProgressCallback& progress,
                              uint16_t progressStep) {
  if (!open_) return;
  // The copy may move the position, but it leaves this file's content alone, so cutAt_ stays
  // valid.
  position_ = -1;
  CheckFileName(targetName);
  CheckResult(GlobalFileList().SaveToFile(file_, handleId_, Kind(), targetName, progress,
                                          progressStep));
}

void TFileHandler::LoadFromFile(const std::string& sourceName, const TProgressCallback& progress,
                                uint16_t progressStep) {
  if (!open_) return;
  cutAt_ = -1;
  position_ = -1;
  CheckFileName(sourceName);
  CheckResult(GlobalFileList().LoadFromFile(file_, handleId_, Kind(), sourceName, progress,
                                            progressStep));
}

int32_t TFileHandler::Read(void* buffer, int32_t count, bool allowShort) {
  if (!file_) RaiseFileError(ZEFTAR_READERR);
  position_ = -1;
  int32_t n = file_->Read(handleId_, buffer, count);
  // A failed read is an error even where a short one is allowed: it must not
  // pass for the end of the file.
  if (n < 0 || (n < count && !allowShort)) RaiseFileError(ZEFTAR_READERR);
  return n;
}

void TFileHandler::Write(const void* buffer, int32_t count) {
  cutAt_ = -1;
  // Setting the end leaves the position; a transfer moves it.
  if (count != 0) position_ = -1;
  if (!file_) RaiseFileError(ZEFTAR_WRITEERR);
  // With a count of 0 the expected result is 0 as well, so setting the end passes the same test as
  // a transfer.
  if (file_->Write(handleId_, buffer, count) != count) RaiseFileError(ZEFTAR_WRITEERR);
}

int32_t TFileHandler::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort) {
  if (!file_) RaiseFileError(ZEFTAR_READERR);
  // A file in memory reads at an offset through its position.
  if (inMemory_) position_ = -1;
  // A page or run the transaction spilled whole needs nothing of the file,
  // and the overlay below writes every byte of it.
  const bool covered = HasSpill() && spill_->Covers(offset, count);
  int32_t n = covered ? 0 : file_->ReadAt(handleId_, offset, buffer, count);
  // Example: 100 bytes wanted at 1000, the file ends at 1040 and the spill at 1080. The read gives
  // 40, the other 60 bytes are zeroed, and the overlay then puts the spilled ones in place.
  if (!covered && n >= 0 && n < count && HasSpill() && spill_->End() > offset) {
    // Slots or pages the transaction appended may lie in the temporary file
    // alone: what lies between is zeros, as a file grown there would hold.
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, size_t(count - n));
  }
  if (n >= 0 && HasSpill()) {
    const int32_t reach = spill_->Overlay(offset, buffer, count);
    if (reach < 0) {
      SetLastOSError(errno);
      RaiseFileError(ZEFTAR_READERR);
    }
    // The larger reach counts: spilled bytes that end before the file's own must not make the read
    // look short.
    n = std::max(n, reach);
  }
  if (n < 0 || (n < count && !allowShort)) RaiseFileError(ZEFTAR_READERR);
  return n;
}

int32_t TFileHandler::ViewWrittenAt(int64_t offset, int32_t count, const uint8_t*& at,
                                    std::shared_ptr<const uint8_t[]>& keep) {
  // A view would show the file's bytes without the spill laid over them, so it is refused while
  // any spill exists or is being written.
  if (!file_ || inMemory_ || HasSpill() || spilling_) return -1;
  return file_->ViewWritten(handleId_, offset, count, at, keep);
}

uint8_t* TFileHandler::StageWriteAt(int64_t offset, int32_t count, std::shared_ptr<uint8_t[]>& keep) {
  if (!file_ || inMemory_) return nullptr;
  // A count of 0 passes even during a spill, so that room staged earlier can still be given up.
  if (count > 0 && (HasSpill() || spilling_)) return nullptr;
  return file_->StageWrite(handleId_, offset, count, keep);
}

void TFileHandler::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  cutAt_ = -1;
  if (inMemory_) position_ = -1;
  if (!file_) RaiseFileError(ZEFTAR_WRITEERR);
  if (spilling_) {
    if (!spill_->Write(offset, buffer, count)) {
      SetLastOSError(errno);
      RaiseFileError(ZEFTAR_WRITEERR);
    }
    return;
  }
  if (file_->WriteAt(handleId_, offset, buffer, count) != count) RaiseFileError(ZEFTAR_WRITEERR);
  // Outside spilling the file takes the write, but bytes still held in the spill must follow it;
  // otherwise ReadAt would lay the older ones over it and ApplySpill would write them back.
  if (HasSpill() && !spill_->Update(offset, buffer, count)) {
    SetLastOSError(errno);
    RaiseFileError(ZEFTAR_WRITEERR);
  }
}

bool TFileHandler::HasSpill() const { return spill_ && !spill_->Empty(); }
int64_t TFileHandler::SpillFirst() const { return spill_ ? spill_->First() : 0; }
int64_t TFileHandler::SpillBytes() const { return spill_ ? spill_->Bytes() : 0; }

void TFileHandler::BeginSpill(const std::string& folder, int64_t unitOrigin, int32_t unitSize) {
  // A spill file from an earlier write-back is kept and added to, so folder matters only when none
  // exists yet.
  if (!spill_) spill_ = std::make_unique<TSpillFile>(folder);
  spill_->SetUnit(unitOrigin, unitSize);
  spilling_ = true;
}

bool TFileHandler::SpillThrough(int64_t offset, int32_t count, void (*fill)(void*, uint8_t*), void* context) {
  // Tested before any state changes, so after this false the caller can simply write the usual
  // way.
  if (!spilling_ || !spill_ || !file_) return false;
  cutAt_ = -1;
  if (inMemory_) position_ = -1;
  return spill_->WriteThrough(offset, count, fill, context);
}

bool TFileHandler::ApplySpill() {
  if (!HasSpill() || spilling_) return false;
  if (!file_) RaiseFileError(ZEFTAR_WRITEERR);
  // Writes through file_ rather than this class's WriteAt, which would update the spill while it
  // is being walked.
  const bool read = spill_->Apply([this](int64_t offset, const uint8_t* bytes, int32_t count) {
    cutAt_ = -1;
    if (file_->WriteAt(handleId_, offset, bytes, count) != count) RaiseFileError(ZEFTAR_WRITEERR);
  });
  if (!read) {
    SetLastOSError(errno);
    RaiseFileError(ZEFTAR_READERR);
  }
  // Cleared only after everything was written: if a write raises, the spilled bytes are still
  // held.
  spill_->Clear();
  return true;
}

void TFileHandler::DiscardSpill() {
  if (spill_) spill_->Clear();
}

void TFileHandler::CutAt(int64_t offset) {
  TFileHandlerGuard guard(*this);
  if (spill_) spill_->Cut(offset);
  // The remembered offset proves nothing if another opener could have grown the file since, hence
  // the exclusive, single-opener test. Example: a second CutAt(512) straight after the first finds
  // both offsets at 512 and returns without cutting or seeking.
  if (cutAt_ == offset && !inMemory_ && file_ && file_->Exclusive() && file_->OpenCount() == 1) {
    // Cut again where nothing was written since (a result table emptied
    // before every run of its statement): at most the position to set.
    if (position_ != offset) Seek(0, offset);
    return;
  }
  // One call: the file cut at the offset, the position left there.
  if (!file_) RaiseFileError(ZEFTAR_WRITEERR);
  if (file_->WriteAt(handleId_, offset, nullptr, 0) != 0) RaiseFileError(ZEFTAR_WRITEERR);
  position_ = offset;
  cutAt_ = offset;
}

void TFileHandler::Flush() {
  if (file_ && !file_->Flush(handleId_)) RaiseFileError(ZEFTAR_WRITEERR);
}

int64_t TFileHandler::Seek(uint16_t origin, int64_t offset) {
  if (!file_) return 0;
  const int64_t at = file_->Seek(handleId_, origin, offset);
  // Keeps the absolute position the file reports, so seeks from the current position or the end
  // can also be compared with a cut offset.
  position_ = at;
  return at;
}

int64_t TFileHandler::GetFileSize() {
  if (!file_) return 0;
  TFileHandlerGuard guard(*this);
  // The file's own size, one call, and its position left where it is (a
  // seek to the end and back took three).
  const int64_t size = file_->GetSize();
  // With 1000 bytes in the file, a spill ending at 1200 gives 1200 and one ending at 800 still
  // gives 1000.
  return HasSpill() ? std::max(size, spill_->End()) : size;
}

int64_t TFileHandler::GetFileSizeAsOfLastRead() {
  if (!file_) return 0;
  TFileHandlerGuard guard(*this);
  const int64_t size = file_->GetSizeAsOfLastRead();
  return HasSpill() ? std::max(size, spill_->End()) : size;
}

bool TFileHandler::LockRegionWithRetry(int tries, int pauseMs, const std::function<TLockRange()>& region) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The pause comes before each retry and not after the last failure: 3 tries at 10 ms sleep at
    // most twice. With tries at 0 or below, region is not called and the result is false.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    TLockRange r = region();
    if (LockRegion(true, r.first, r.length)) return true;
  }
  return false;
}

bool TFileHandler::LockRegion(bool lock, int64_t first, int64_t length) {
  if (!file_) return false;
  return lock ? file_->LockRegion(first, length) : file_->UnlockRegion(first, length);
}

std::vector<::TLockRange> TFileHandler::UnlockRegions(std::vector<::TLockRange> regions) {
  // With no file, every region comes back as not unlocked.
  if (!file_) return regions;
  return file_->UnlockRegions(std::move(regions));
}

bool TFileHandler::LockSpan(int64_t first, int64_t length, const std::function<bool(int64_t, int64_t)>& owned) {
  return file_ && file_->LockSpan(first, length, owned);
}

bool TFileHandler::UnlockSpan(int64_t first, int64_t length, const std::vector<::TLockRange>& keep) {
  return file_ && file_->UnlockSpan(first, length, keep);
}

std::vector<::TLockRange> TFileHandler::HeldLocks() const {
  return file_ ? file_->Locks() : std::vector<::TLockRange>{};
}

bool TFileHandler::FileExists() { return GlobalFileList().FileExists(fileName_, Kind()); }

void TFileHandler::EnterGuard() {
  // Enter and leave must meet the same file_: opening or closing the handler in between would
  // leave the first file's guard held.
  if (file_) file_->EnterGuard();
}

void TFileHandler::LeaveGuard() {
  if (file_) file_->LeaveGuard();
}
