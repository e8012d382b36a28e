#pragma once
// One shared open file of the table storage: an operating-system file
// (TPhysicalFile) or a file held wholly in memory (TMemoryFile). Every opener
// in the process shares the one object of a name and kind through the file
// list (TFileList), which counts the opens and gives each a handle id.
//
// Nothing here raises: failures come back as negative engine error codes,
// -1 or false, and the table file handler (TFileHandler) raises them.
//
// Byte-range locks belong to the shared file, not to a handle: a second lock
// that overlaps a locked range fails even for the opener that holds it, and
// only the exact range locked can be unlocked.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/CriticalSection.h"
#include "platform/FileLocks.h"

enum class TFileKind : uint8_t {
  fkOSFile = 0,
  fkMemoryFile = 1,
};

class TAbstractFile {
 public:
  // One opener: its id and, for memory files, its position.
  struct THandle {
    int32_t Id;
    int64_t Position;
  };

  explicit TAbstractFile(std::string name);
  virtual ~TAbstractFile();
  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  virtual TFileKind Kind() const = 0;

  // Index of the handle in Handles(), -1 when no handle has that id.
  int32_t FindHandle(int32_t handleId) const;
  virtual int64_t GetSize();
  // The file's length at its last read or later: for a caller that holds
  // off every writer from before that read (a read lock), the length now.
  // A file may answer with the length it asked for that read.
  virtual int64_t GetSizeAsOfLastRead() { return GetSize(); }
  // Empties the file and adds a handle: the new handle id, or a negative
  // engine error code.
  virtual int32_t CreateNew();
  // Adds a handle: its id, or a negative engine error code.
  virtual int32_t Open();
  // Drops the handle (nothing for an unknown id).
  virtual void Close(int32_t handleId);
  // 0, or a negative engine error code.
  virtual int32_t Rename(const std::string& newName);
  virtual int32_t Delete();
  // The bytes transferred, -1 on failure. Fewer bytes than asked is not a
  // failure: reading stops at the end of the file.
  virtual int32_t Read(int32_t handleId, void* buffer, int32_t count);
  // A count of 0 sets the end of the file at the handle's position.
  virtual int32_t Write(int32_t handleId, const void* buffer, int32_t count);
  virtual bool Flush(int32_t handleId);
  // Origin 0 beginning, 1 current, 2 end: the new position; 0 for an
  // unknown handle.
  virtual int64_t Seek(int32_t handleId, uint16_t origin, int64_t offset);
  // A transfer at an offset: the result of Seek then Read (Write). Files
  // on the disk do it in one call and leave the handle's position alone.
  virtual int32_t ReadAt(int32_t handleId, int64_t offset, void* buffer, int32_t count);
  virtual int32_t WriteAt(int32_t handleId, int64_t offset, const void* buffer, int32_t count);
  // Another program may have changed the file's length (its change
  // counters moved): what the file knows of its size is asked again.
  virtual void SizeMayHaveChanged() {}
  // The file is one only this process writes: what is written may be kept
  // in memory (up to limit bytes; 0 stops) to serve reading it back.
  virtual void KeepWrittenImage(size_t limit) { (void)limit; }
  // Where the count bytes at offset that ReadAt would give lie in what is
  // kept of them (KeepWrittenImage), for a reader that looks at them in
  // place: the bytes a read would give, or -1 when they must be read.
  // keep holds their memory; they stay the file's until it is written there.
  virtual int32_t ViewWritten(int32_t handleId, int64_t offset, int32_t count, const uint8_t*& at,
                              std::shared_ptr<const uint8_t[]>& keep) {
    (void)handleId, (void)offset, (void)count, (void)at, (void)keep;
    return -1;
  }
  // Room in what is kept of the written bytes (KeepWrittenImage) for count
  // bytes at offset, at or past the file's end, for a writer that fills
  // them there and then writes them with WriteAt from the pointer given:
  // the bytes are then kept without a copy. Null when there is no such room.
  // keep holds its memory for the writer. Count 0 gives up the room.
  virtual uint8_t* StageWrite(int32_t handleId, int64_t offset, int32_t count, std::shared_ptr<uint8_t[]>& keep) {
    (void)handleId, (void)offset, (void)count, (void)keep;
    return nullptr;
  }
  virtual bool LockRegion(int64_t first, int64_t length);
  virtual bool UnlockRegion(int64_t first, int64_t length);
  // Unlocks many regions at once; those it could not unlock, ascending.
  std::vector<TLockRange> UnlockRegions(std::vector<TLockRange> regions);
  // One span over regions the caller holds (TByteRangeLocks::LockOver);
  // owned(first, length) names the caller's own.
  bool LockSpan(int64_t first, int64_t length, const std::function<bool(int64_t, int64_t)>& owned);
  // The span unlocked but for the regions kept (TByteRangeLocks::UnlockKeeping).
  bool UnlockSpan(int64_t first, int64_t length, const std::vector<TLockRange>& keep);

  // Makes a seek and the following transfer one step for a caller; the
  // guard is re-entrant, so the operations nest inside.
  void EnterGuard() { guard_.Enter(); }
  void LeaveGuard() { guard_.Leave(); }
  void ClearLocks();
  void ClearHandles();

  const std::string& Name() const { return name_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  uint16_t OpenCount() const { return openCount_; }
  const std::vector<THandle>& Handles() const { return handles_; }
  std::vector<TLockRange> Locks() const { return locks_.Ranges(); }

 protected:
  // Adds a handle record and counts the open: its id, or a negative engine
  // error code when the count is full. The caller holds the guard.
  int32_t AddHandle();
  THandle* HandleOf(int32_t handleId);

  TCriticalSection guard_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool temporary_ = false;
  std::string name_;
  int64_t size_ = 0;
  TByteRangeLocks locks_;
  uint16_t openCount_ = 0;
  std::vector<THandle> handles_;
  // Ids start at 1 and are never given out twice by one object.
  int32_t lastHandleId_ = 0;
};
