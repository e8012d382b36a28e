#pragma once
// The base of the three table files (data, index and BLOB file): one opener
// of one shared file of the file list. The owning table fills in the name,
// kind and flags, then creates or opens the file; transfers are a seek and a
// read or write under the shared file's guard (TFileHandlerGuard), so that
// other openers of the file cannot move the position in between.
//
// Unlike the file layer below it, the handler raises engine errors, always
// with its file name as the table argument:
//   ZEFTAR_OSENOENT   open of a file that does not exist
//   ZEFTAR_OSEACCES   sharing conflict or access denied, and the other
//                     mapped system errors of the file list
//   ZEFTAR_OSUNKNOWN  a file name longer than MaxFileNameLength (system
//                     error ENAMETOOLONG): it is refused, never cut
//   ZEFTAR_READERR    read with no file open, a short read unless allowed,
//                     a failed read
//   ZEFTAR_WRITEERR   write with no file open, a short or failed write, a
//                     failed flush
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/storage/FileList.h"

class TSpillFile;

class TFileHandler {
 public:
  TFileHandler();
  // Closes the handle. A subclass that overrides Close calls it from its own
  // destructor.
  virtual ~TFileHandler();
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  // Opens a handle on the existing file; nothing when already open.
  // Afterwards ReadOnly() and ReadOnlyAttribute() tell how it was opened.
  virtual void Open();
  // Releases the handle; harmless when closed.
  virtual void Close();
  // Creates the file, or empties an existing one nobody holds, for
  // exclusive use, and holds a handle on it.
  virtual void CreateFile();
  // On a closed file.
  virtual void DeleteFile();
  // On a closed file; the handler keeps the new name.
  virtual void RenameFile(const std::string& newName);
  // Copies the open file to a new file of the same kind.
  virtual void SaveToFile(const std::string& targetName, const TProgressCallback& progress = {},
                          uint16_t progressStep = 0);
  // Copies a named file over the open file, which then ends where the copy
  // ends.
  virtual void LoadFromFile(const std::string& sourceName,
                            const TProgressCallback& progress = {}, uint16_t progressStep = 0);
  // Reads count bytes at the file's position for this handle; the bytes
  // read. Fewer than count only with allowShort, at the end of the file.
  virtual int32_t Read(void* buffer, int32_t count, bool allowShort);
  // A count of 0 sets the end of the file at the position.
  virtual void Write(const void* buffer, int32_t count);
  // Sets the end of the file at offset and the position there. A file on
  // disk that this handle alone has open, exclusively, and that it cut at
  // the same offset with nothing written since, ends there already and is
  // not cut again: a result table emptied for every run of a statement.
  void CutAt(int64_t offset);
  virtual void Flush();

  // Origin 0 beginning, 1 current, 2 end: the new position; 0 when closed.
  int64_t Seek(uint16_t origin, int64_t offset);
  // Seek then Read (Write) as one step of the file, with the same errors.
  virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort);
  virtual void WriteAt(int64_t offset, const void* buffer, int32_t count);
  // Where the bytes ReadAt would read lie in memory the file keeps of what
  // this process wrote (TAbstractFile::ViewWritten): the count a read
  // would give, or -1 when they must be read (a transaction's spilled bytes
  // lie over the file's).
  int32_t ViewWrittenAt(int64_t offset, int32_t count, const uint8_t*& at, std::shared_ptr<const uint8_t[]>& keep);
  // Room for count bytes at offset, filled in place and then written with
  // WriteAt from there (TAbstractFile::StageWrite); null when there is none
  // (nothing kept, or a transaction's spill takes the writes). Count 0
  // gives it up.
  uint8_t* StageWriteAt(int64_t offset, int32_t count, std::shared_ptr<uint8_t[]>& keep);
  // 0 when closed; the position stays where it was.
  int64_t GetFileSize();
  // The same at the file's last read or later (TAbstractFile::
  // GetSizeAsOfLastRead): a check of what that read gave, run under the
  // read lock it was read under.
  int64_t GetFileSizeAsOfLastRead();
  // Locks (lock true) or unlocks a range of the shared file; false on a
  // conflict, an inexact unlock, or when closed. Locks belong to the shared
  // file, not to this handle.
  bool LockRegion(bool lock, int64_t first, int64_t length);
  // Unlocks many regions at once; those it could not unlock, ascending.
  std::vector<::TLockRange> UnlockRegions(std::vector<::TLockRange> regions);
  // One span over regions this file's caller holds, and its release but for
  // the regions kept (TAbstractFile::LockSpan, UnlockSpan); false when closed.
  bool LockSpan(int64_t first, int64_t length, const std::function<bool(int64_t, int64_t)>& owned);
  bool UnlockSpan(int64_t first, int64_t length, const std::vector<::TLockRange>& keep);
  // What the shared file holds, by every opener in this process; ascending.
  std::vector<::TLockRange> HeldLocks() const;
  // Tries to lock up to `tries` times, pausing `pauseMs` between tries; the
  // region of each try comes from `region`, so a read byte can be drawn anew
  // every time.
  struct TLockRange {
    int64_t first, length;
  };
  bool LockRegionWithRetry(int tries, int pauseMs, const std::function<TLockRange()>& region);
  // Registered under this name and kind, or, for an operating-system file,
  // present on disk.
  bool FileExists();
  void EnterGuard();
  void LeaveGuard();

  // A transaction's changes past what the caches may hold go to a private
  // temporary file instead of this file (SpillFile.h): between BeginSpill
  // and EndSpill every write lands there, and every read of this handler
  // sees it over the file's own bytes (GetFileSize too), while other
  // openers see the file as it was. ApplySpill writes it into the file (the
  // commit, at the point where the cache's own write-back begins);
  // DiscardSpill drops it (a rollback, the cache dropped, the file closed).
  // Headers are never written while spilling: the caches leave them to the
  // commit. unitSize: the caller writes whole units of that size lying one
  // after the other from unitOrigin (TSpillFile::SetUnit); 0 when it does
  // not.
  void BeginSpill(const std::string& folder, int64_t unitOrigin = 0, int32_t unitSize = 0);
  void EndSpill() { spilling_ = false; }
  bool Spilling() const { return spilling_; }
  bool HasSpill() const;
  // The first byte held, in this file; 0 when none.
  int64_t SpillFirst() const;
  // Bytes of the temporary file in use.
  int64_t SpillBytes() const;
  // While spilling: count bytes at offset built by fill straight into
  // their place in the temporary file (TSpillFile::WriteThrough); false
  // when they must be written the usual way.
  bool SpillThrough(int64_t offset, int32_t count, void (*fill)(void* context, uint8_t* target), void* context);
  // True when anything was written.
  bool ApplySpill();
  void DiscardSpill();

  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool value) { inMemory_ = value; }
  TFileKind Kind() const { return inMemory_ ? TFileKind::fkMemoryFile : TFileKind::fkOSFile; }
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& name) { fileName_ = name; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  // Open replaces what the owner set with how the file was opened.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  bool IsOpen() const { return open_; }
  // 0 when closed; after a failed open, the negative result until the next
  // open or close.
  int32_t HandleId() const { return handleId_; }
  TAbstractFile* File() const { return file_; }

 protected:
  // A closed handler back to a new one's state, for a subclass that resets
  // itself in place rather than being made anew (the caller has closed it:
  // no handle is let go here).
  void ResetClosed();
  // Raises code with the file name as the table argument.
  [[noreturn]] void RaiseFileError(uint32_t code) const;
  // Raises the engine error of a negative file-list result.
  void CheckResult(int32_t result) const;
  void CheckFileName(const std::string& name) const;

 private:
  bool inMemory_ = false;
  TAbstractFile* file_ = nullptr;
  // Where CutAt last cut the file, -1 once anything was written or the
  // handle changed since.
  int64_t cutAt_ = -1;
  // The position as this handle's last seek left it, -1 when a transfer or
  // a copy may have moved it since: a cut that finds the file ended and
  // the position where it cuts makes no call at all.
  int64_t position_ = -1;
  std::string fileName_;
  int32_t handleId_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool open_ = false;
  bool temporary_ = false;
  std::unique_ptr<TSpillFile> spill_;
  bool spilling_ = false;
};

// Spills the writes of one write-back (TFileHandler::BeginSpill).
class TSpillScope {
 public:
  TSpillScope(TFileHandler& handler, const std::string& folder, int64_t unitOrigin = 0, int32_t unitSize = 0)
      : handler_(handler) {
    handler.BeginSpill(folder, unitOrigin, unitSize);
  }
  ~TSpillScope() { handler_.EndSpill(); }
  TSpillScope(const TSpillScope&) = delete;
  TSpillScope& operator=(const TSpillScope&) = delete;

 private:
  TFileHandler& handler_;
};

// Holds the shared file's guard for a seek and the transfers that follow
// (nothing when the handler is closed). The handler stays open meanwhile.
class TFileHandlerGuard {
 public:
  explicit TFileHandlerGuard(const TFileHandler& handler) : file_(handler.File()) {
    if (file_) file_->EnterGuard();
  }
  ~TFileHandlerGuard() {
    if (file_) file_->LeaveGuard();
  }
  TFileHandlerGuard(const TFileHandlerGuard&) = delete;
  TFileHandlerGuard& operator=(const TFileHandlerGuard&) = delete;

 private:
  TAbstractFile* file_;
};
