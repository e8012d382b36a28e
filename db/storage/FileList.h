#pragma once
// The registry of shared open files: one object per name and kind for the
// whole process (GlobalFileList), so that every opener of a table file shares
// its handle bookkeeping, its guard and its locks.
//
// A name matches a registered file of the same kind when both, with leading
// and trailing blanks and control characters trimmed, are equal without
// regard to case ('\' and '/' alike); the same name may be registered once as
// each kind. Names longer than MaxFileNameLength are refused, never cut, so
// that a long name cannot stand for a shorter one.
//
// Results are handle ids (at least 1), 0, or negative engine error codes:
// -ZEFTAR_OSENOENT for an unknown file or handle, -ZEFTAR_OSEACCES for a
// sharing conflict (exclusive use asked or held; rename, delete or re-create
// of an open file), -ZEFTAR_OSUNKNOWN for a name that is too long (with the
// system error ENAMETOOLONG), else minus MapOSError. Nothing here raises.
//
// Every operation runs under the list's guard and takes a file's guard
// inside it, never the other way round.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/AbstractFile.h"
#include "db/storage/CriticalSection.h"

constexpr size_t MaxFileNameLength = 255;

// Receives the share of a copy done so far, 0 to 100.
using TProgressCallback = std::function<void(uint16_t percent)>;

class TFileList {
 public:
  // Bytes moved per step of a copy.
  static constexpr int32_t kCopyChunk = 65536;

  TFileList() = default;
  ~TFileList();
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  // Creates (or empties) the file for exclusive use.
  int32_t CreateFile(const std::string& name, TFileKind kind, bool temporary, TAbstractFile*& file);
  int32_t OpenFile(const std::string& name, TFileKind kind, bool temporary, bool exclusive,
                   bool& readOnly, bool& readOnlyAttribute, TAbstractFile*& file);
  // The file is found by identity. When its last handle closes, an
  // operating-system file is freed; a memory file stays with its bytes.
  // -ZEFTAR_OSENOENT for a file or handle that is not open.
  int32_t CloseFile(TAbstractFile* file, TFileKind kind, int32_t handleId);
  // Never over an existing file.
  int32_t RenameFile(const std::string& name, TFileKind kind, const std::string& newName);
  int32_t DeleteFile(const std::string& name, TFileKind kind);
  bool FileExists(const std::string& name, TFileKind kind);

  // Copies an open file to a new file of the same kind, which is left
  // registered and closed. A failed read or write gives its error and
  // removes the incomplete copy.
  int32_t SaveToFile(TAbstractFile* source, int32_t sourceHandle, TFileKind kind,
                     const std::string& targetName, const TProgressCallback& progress = {},
                     uint16_t progressStep = 0);
  // Copies a named file over an open file, which ends where the copy ends.
  int32_t LoadFromFile(TAbstractFile* target, int32_t targetHandle, TFileKind kind,
                       const std::string& sourceName, const TProgressCallback& progress = {},
                       uint16_t progressStep = 0);

  void EnterGuard() { guard_.Enter(); }
  void LeaveGuard() { guard_.Leave(); }
  size_t Count();
  // The registered file of that name and kind, or none.
  TAbstractFile* Find(const std::string& name, TFileKind kind);

 private:
  std::unique_ptr<TAbstractFile> MakeFile(const std::string& name, TFileKind kind);
  void Unregister(TAbstractFile* file);
  // A disk file's object at its last close: kept for the next file when
  // there is room, else freed.
  void SetAside(std::unique_ptr<TAbstractFile> file);

  // Closed disk files' objects, set back as new (a table's three files, and
  // a second table's): registered for no name, found by no lookup.
  static constexpr size_t kSpareFiles = 6;

  TCriticalSection guard_;
  std::vector<std::unique_ptr<TAbstractFile>> files_;
  std::vector<std::unique_ptr<TAbstractFile>> spare_;
};

// The one list of the process; it frees every registered file at exit.
TFileList& GlobalFileList();
