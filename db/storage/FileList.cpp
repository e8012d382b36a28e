/*
 * Shares open files by keeping one object per name and kind in files_, and copies contents between
 * files. Operations take guard_, refuse overlong names, look the name up with Find and then act on
 * the registered object or on a fresh one. A fresh object joins files_ only after its create or
 * open succeeded. Public methods call each other while holding guard_, so the guard must admit a
 * thread that already holds it. Disk-file objects leave files_ at their last CloseFile and may
 * wait in spare_ for MakeFile to reuse.
 */
#include "db/storage/FileList.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/storage/MemoryFile.h"
#include "db/storage/OSFiles.h"
#include "db/storage/PhysicalFile.h"
#include "platform/FileNames.h"

namespace {

std::string_view Trimmed(std::string_view name) {
  // Without the cast, bytes from 128 up would be negative where char is signed, and accented
  // letters would be trimmed as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  return name;
}

// A name the list refuses, with the system's reason recorded for the error.
bool RefusedName(const std::string& name) {
  // The untrimmed length counts: 255 bytes pass, 256 are refused even if some are blanks.
  if (name.size() <= MaxFileNameLength) return false;
  SetLastOSError(ENAMETOOLONG);
  return true;
}

// Copies the source from its start over the target from its start, a chunk
// at a time, and reports progress. 0, or -ZEFTAR_READERR / -ZEFTAR_WRITEERR.
int32_t CopyContents(TAbstractFile* source, int32_t sourceHandle, TAbstractFile* target,
                     int32_t targetHandle, const TProgressCallback& progress,
                     uint16_t progressStep) {
  std::vector<char> buffer(TFileList::kCopyChunk);
  // Seeking to the end yields the size, which serves only the progress figures. With an empty
  // source it is 0 and the division below is skipped.
  int64_t size = source->Seek(sourceHandle, 2, 0);
  source->Seek(sourceHandle, 0, 0);
  target->Seek(targetHandle, 0, 0);
  int64_t total = 0;
  int64_t lastPercent = 0;
  for (;;) {
    int32_t n = source->Read(sourceHandle, buffer.data(), TFileList::kCopyChunk);
    if (n < 0) return -ZEFTAR_READERR;
    if (n > 0) {
      if (target->Write(targetHandle, buffer.data(), n) != n) return -ZEFTAR_WRITEERR;
      total += n;
      if (progress && size > 0) {
        int64_t percent = std::min<int64_t>(total * 100 / size, 100);
        // The step is measured from the last percentage reported: with a step of 10, after a
        // report at 12 the next comes at 22 or above. A step of 0 reports after each chunk.
        if (percent >= lastPercent + progressStep) {
          progress(static_cast<uint16_t>(percent));
          lastPercent = percent;
        }
      }
    }
    // A short read marks the end. A source of exactly 65536 bytes therefore takes a second read,
    // which returns 0 and writes nothing.
    if (n < TFileList::kCopyChunk) return 0;
  }
}

}  // namespace

TFileList::~TFileList() {
  TCriticalSectionLock lock(guard_);
  files_.clear();
  spare_.clear();
}

size_t TFileList::Count() {
  TCriticalSectionLock lock(guard_);
  return files_.size();
}

TAbstractFile* TFileList::Find(const std::string& name, TFileKind kind) {
  TCriticalSectionLock lock(guard_);
  std::string_view wanted = Trimmed(name);
  for (const auto& file : files_)
    if (file->Kind() == kind && EqualFileNames(Trimmed(file->Name()), wanted)) return file.get();
  return nullptr;
}

std::unique_ptr<TAbstractFile> TFileList::MakeFile(const std::string& name, TFileKind kind) {
  if (kind == TFileKind::fkMemoryFile) return std::make_unique<TMemoryFile>(name);
  if (spare_.empty()) return std::make_unique<TPhysicalFile>(name);
  std::unique_ptr<TAbstractFile> file = std::move(spare_.back());
  spare_.pop_back();
  // Spare objects are physical files only, which makes the cast valid; the object takes its new
  // name here, while still closed.
  static_cast<TPhysicalFile*>(file.get())->NameClosed(name);
  return file;
}

void TFileList::SetAside(std::unique_ptr<TAbstractFile> file) {
  // The cast relies on the caller passing disk files only, as CloseFile does by checking the kind
  // first.
  auto* physical = static_cast<TPhysicalFile*>(file.get());
  // An object not moved into spare_ is destroyed when this method returns.
  if (spare_.size() < kSpareFiles && physical->ResetClosed()) spare_.push_back(std::move(file));
}

void TFileList::Unregister(TAbstractFile* file) {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const std::unique_ptr<TAbstractFile>& f) { return f.get() == file; });
  if (it != files_.end()) files_.erase(it);
}

int32_t TFileList::CreateFile(const std::string& name, TFileKind kind, bool temporary,
                              TAbstractFile*& file) {
  TCriticalSectionLock lock(guard_);
  file = nullptr;
  if (RefusedName(name)) return -ZEFTAR_OSUNKNOWN;
  TAbstractFile* match = Find(name, kind);
  // A registered file without handles, such as a closed memory file, may be created again through
  // its existing object.
  if (match && match->OpenCount() > 0) return -ZEFTAR_OSEACCES;
  std::unique_ptr<TAbstractFile> created;
  if (!match) {
    created = MakeFile(name, kind);
    match = created.get();
  }
  match->SetExclusive(true);
  match->SetTemporary(temporary);
  int32_t result = match->CreateNew();
  if (result > 0) {
    // On failure this is skipped, and the new object is freed on return without ever being found
    // by a lookup.
    if (created) files_.push_back(std::move(created));
    file = match;
  }
  return result;
}

int32_t TFileList::OpenFile(const std::string& name, TFileKind kind, bool temporary,
                            bool exclusive, bool& readOnly, bool& readOnlyAttribute,
                            TAbstractFile*& file) {
  TCriticalSectionLock lock(guard_);
  file = nullptr;
  if (RefusedName(name)) return -ZEFTAR_OSUNKNOWN;
  TAbstractFile* match = Find(name, kind);
  std::unique_ptr<TAbstractFile> created;
  if (match && match->OpenCount() > 0) {
    // Sharing needs both sides to agree: neither the present openers nor the new one may want
    // exclusive use.
    if (match->Exclusive() || exclusive) return -ZEFTAR_OSEACCES;
  } else if (match) {
    // With no handle open, the flags of the previous use no longer bind anyone and are replaced.
    match->SetExclusive(exclusive);
    match->SetTemporary(temporary);
  } else if (kind == TFileKind::fkMemoryFile) {
    return -ZEFTAR_OSENOENT;  // a memory file must be created first
  } else {
    created = MakeFile(name, kind);
    created->SetExclusive(exclusive);
    created->SetTemporary(temporary);
    match = created.get();
  }
  int32_t result = match->Open();
  readOnly = match->ReadOnly();
  readOnlyAttribute = match->ReadOnlyAttribute();
  if (result > 0) {
    if (created) files_.push_back(std::move(created));
    file = match;
  }
  return result;
}

int32_t TFileList::CloseFile(TAbstractFile* file, TFileKind kind, int32_t handleId) {
  TCriticalSectionLock lock(guard_);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const std::unique_ptr<TAbstractFile>& f) {
    return f.get() == file && f->Kind() == kind;
  });
  // The pointer is dereferenced only after the search has found it in the list, so one whose
  // object is already gone gives an error instead of being read.
  if (it == files_.end() || file->OpenCount() == 0) return -ZEFTAR_OSENOENT;
  // A handle already closed, or never given out, must not pass for a close.
  if (file->FindHandle(handleId) < 0) return -ZEFTAR_OSENOENT;
  file->Close(handleId);
  if (file->OpenCount() == 0 && kind == TFileKind::fkOSFile) {
    // Ownership is taken out before the erase, which would otherwise destroy the object that
    // SetAside may keep.
    std::unique_ptr<TAbstractFile> closed = std::move(*it);
    files_.erase(it);
    SetAside(std::move(closed));
  }
  return 0;
}

int32_t TFileList::RenameFile(const std::string& name, TFileKind kind, const std::string& newName) {
  TCriticalSectionLock lock(guard_);
  if (RefusedName(name) || RefusedName(newName)) return -ZEFTAR_OSUNKNOWN;
  TAbstractFile* match = Find(name, kind);
  if (match && match->OpenCount() > 0) return -ZEFTAR_OSEACCES;
  if (kind == TFileKind::fkMemoryFile) {
    if (!match) return -ZEFTAR_OSENOENT;
    // As on disk, a rename never replaces another file.
    TAbstractFile* existing = Find(newName, kind);
    // Finding the file itself is no conflict, so a rename that changes only the case of a name
    // goes through.
    if (existing && existing != match) {
      SetLastOSError(EEXIST);
      return -ZEFTAR_OSUNKNOWN;
    }
    return match->Rename(newName);
  }
  if (match) return match->Rename(newName);
  // An unregistered disk file needs no entry: a passing object does the rename and is gone
  // afterwards.
  return TPhysicalFile(name).Rename(newName);
}

int32_t TFileList::DeleteFile(const std::string& name, TFileKind kind) {
  TCriticalSectionLock lock(guard_);
  if (RefusedName(name)) return -ZEFTAR_OSUNKNOWN;
  TAbstractFile* match = Find(name, kind);
  if (match && match->OpenCount() > 0) return -ZEFTAR_OSEACCES;
  if (match) {
    int32_t result = match->Delete();
    // This destroys the object, so match must not be used after it.
    if (result == 0) Unregister(match);
    return result;
  }
  if (kind == TFileKind::fkMemoryFile) return -ZEFTAR_OSENOENT;
  return TPhysicalFile(name).Delete();
}

bool TFileList::FileExists(const std::string& name, TFileKind kind) {
  TCriticalSectionLock lock(guard_);
  if (name.size() > MaxFileNameLength) return false;
  if (Find(name, kind)) return true;
  return kind == TFileKind::fkOSFile && FileExistsOnDisk(name);
}

int32_t TFileList::SaveToFile(TAbstractFile* source, int32_t sourceHandle, TFileKind kind,
                              const std::string& targetName, const TProgressCallback& progress,
                              uint16_t progressStep) {
  TCriticalSectionLock lock(guard_);
  TAbstractFile* target = nullptr;
  int32_t targetHandle = CreateFile(targetName, kind, false, target);
  if (targetHandle < 0) return targetHandle;
  // Held across the whole copy, because each read continues from the position the previous one
  // left.
  source->EnterGuard();
  int32_t result = CopyContents(source, sourceHandle, target, targetHandle, progress, progressStep);
  source->LeaveGuard();
  // Closed on the object rather than through CloseFile, which would take a disk file off the list
  // while target is still needed below.
  target->Close(targetHandle);
  // Half a copy must not pass for a copy.
  if (result < 0 && target->Delete() == 0) Unregister(target);
  return result;
}

int32_t TFileList::LoadFromFile(TAbstractFile* target, int32_t targetHandle, TFileKind kind,
                                const std::string& sourceName, const TProgressCallback& progress,
                                uint16_t progressStep) {
  TCriticalSectionLock lock(guard_);
  TAbstractFile* source = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  // Exclusive use is asked, so a source that anyone has open is refused.
  int32_t sourceHandle = OpenFile(sourceName, kind, false, true, readOnly, readOnlyAttribute, source);
  if (sourceHandle < 0) return sourceHandle;
  target->EnterGuard();
  int32_t result = CopyContents(source, sourceHandle, target, targetHandle, progress, progressStep);
  // The target ends where the copy ends: a longer old content must not
  // survive as a tail behind it.
  if (result == 0 && target->Write(targetHandle, nullptr, 0) != 0) result = -ZEFTAR_WRITEERR;
  target->LeaveGuard();
  source->Close(sourceHandle);
  return result;
}

namespace {

bool KnownToGlobalFileList(const std::string& name, uint8_t kind) {
  return GlobalFileList().Find(name, static_cast<TFileKind>(kind)) != nullptr;
}

// The engine's temporary names avoid the files of the list while it lives.
struct TGlobalFileList {
  TFileList list;
  TGlobalFileList() { SetEngineFileListLookup(KnownToGlobalFileList); }
  // The lookup is withdrawn before the list member is destroyed, since a destructor's body runs
  // ahead of its members' destructors.
  ~TGlobalFileList() { SetEngineFileListLookup(nullptr); }
};

}  // namespace

TFileList& GlobalFileList() {
  // Built on the first call, once even if several threads arrive together.
  static TGlobalFileList global;
  return global.list;
}
