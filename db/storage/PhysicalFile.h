#pragma once
// A table file on disk. All handles of the one shared object use one
// operating-system handle and so one file pointer; their own positions stay
// 0, and a caller that seeks and then transfers holds the file's guard over
// both. Its byte-range locks are backed by OFD locks on that handle, which
// keep every other opener, in this process or another, out. The object is
// set aside by the file list when its last handle closes.
#include "db/storage/AbstractFile.h"
#include "db/storage/MappedReads.h"
#include "db/storage/OSFiles.h"
#include "db/storage/WrittenImage.h"

class TPhysicalFile : public TAbstractFile {
 public:
  using TAbstractFile::TAbstractFile;
  ~TPhysicalFile() override;
  TFileKind Kind() const override { return TFileKind::fkOSFile; }

  int64_t GetSize() override;
  int64_t GetSizeAsOfLastRead() override;
  int32_t CreateNew() override;
  // The first open decides the mode: read-only when the file carries the
  // read-only attribute or a read-write open is refused (ReadOnly() tells).
  int32_t Open() override;
  void Close(int32_t handleId) override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  int32_t Read(int32_t handleId, void* buffer, int32_t count) override;
  int32_t Write(int32_t handleId, const void* buffer, int32_t count) override;
  bool Flush(int32_t handleId) override;
  // -1 when the system refuses the position (before the start of the file).
  int64_t Seek(int32_t handleId, uint16_t origin, int64_t offset) override;
  int32_t ReadAt(int32_t handleId, int64_t offset, void* buffer, int32_t count) override;
  int32_t WriteAt(int32_t handleId, int64_t offset, const void* buffer, int32_t count) override;
  void SizeMayHaveChanged() override;
  void KeepWrittenImage(size_t limit) override;
  int32_t ViewWritten(int32_t handleId, int64_t offset, int32_t count, const uint8_t*& at,
                      std::shared_ptr<const uint8_t[]>& keep) override;

  uint8_t* StageWrite(int32_t handleId, int64_t offset, int32_t count, std::shared_ptr<uint8_t[]>& keep) override;

  // A closed object set back as a new one is, but for its name and the
  // memory it keeps for the next file (its name's, its handle list's): the
  // file list keeps a few rather than free one at each last close and make
  // one at the next first open, which a table opened for one statement does
  // for each of its files. False, and nothing changed, while it is open.
  bool ResetClosed();
  // A closed object takes another file's name (nothing changes on disk).
  void NameClosed(const std::string& name) { name_.assign(name); }

  TOSHandle OSHandle() const { return handle_; }
  // Reads are being served from a mapping of the file.
  bool ReadsMapped() const { return mapped_.Mapped(); }

 private:
  // readOnly: the handle was opened for reading only.
  void AttachHandle(TOSHandle handle, bool readOnly);
  void CloseOSHandle();
  // A cut at an offset leaves the file pointer there as a seek would, but
  // only the transfers through the pointer (Read, Write, Seek from the
  // current position) need it: they set it first.
  void PlacePendingPointer();
  // Counts a read that goes to the system; gives the read-ahead hint once
  // the handle has made enough of them.
  void CountSystemRead();
  // Reads the file's first size bytes into the written image.
  void LearnWhole(int64_t size);

  TOSHandle handle_ = kNoOSHandle;
  int64_t pendingPointer_ = -1;
  // Read calls made through this handle, up to the one that gives the
  // sequential-read hint. An open that reads a header and a few pages (a
  // statement looking up one key) never needs the hint and is spared the
  // call; a walk gets it after its first few reads.
  uint32_t systemReads_ = 0;
  // The handle came from an open by attribute of a file that is not
  // temporary: its last close parks it (OSFiles.h) instead of closing it.
  bool parkable_ = false;
  TSharedFileIdentity identity_;
  // Positioned reads come from here where it can serve them.
  TMappedReads mapped_;
  // Before it, bytes this process wrote (a private file that asked).
  TWrittenImage written_;
  // The length asked for the last positioned read, when nothing was read,
  // written or cut since; else -1.
  int64_t sizeAsOfLastRead_ = -1;
};
