#pragma once
// What the shared table object (TDataTable) asks of its three files: the
// data file (.DAT), the index file (.IDX) and the BLOB file (.BLB).
//
// The files themselves live in db/storage. The table reaches them through
// these small links so that the engine's bookkeeping (opens, locks, write
// back and transactions) does not depend on how each file keeps its header,
// cache and lock ranges; a link forwards each call to its storage object.
// Every file is a TFileHandler (Handler()), through which the table names,
// opens, closes, creates, deletes and renames it.
//
// Lock positions belong to the files (DataFileFormat.h and the index and
// BLOB formats): the record lock is the byte at 0xFFFFFFFE minus the record
// number and the write mutex the byte at 0xFFFFFFFF of the .DAT; the write
// lock is the 65,536 bytes that end at 0xFFFFFFFE of the .IDX and the .BLB,
// and a read lock one byte of that range. The table only decides when they
// are taken.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/storage/DataFileFormat.h"
#include "db/storage/FileHandler.h"
#include "db/storage/IndexFormat.h"

class TTableFileOwner;
class TIndexFileOwner;
class TDataFile;
class TIndexFile;
class TBlobFile;

// A table as CreateTable receives it. The first of IndexDescriptors is the
// primary index (none, or one without key fields: the internal one), the
// others the secondary ones in order; TextIndex, when given, is stored as
// index 32.
struct TTableDefinition {
  uint16_t LanguageId = 0;
  uint16_t SortId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  uint32_t BlobBlockSize = 0;
  std::vector<TFieldDescriptor> Fields;
  std::vector<TIndexDescriptor> IndexDescriptors;
  std::optional<TIndexDescriptor> TextIndex;

  // Memo, binary and graphic fields: the table then has a BLOB file.
  uint16_t BlobFieldCount() const;
};

// Header, cache and locks of one table file.
class TTableFileLink {
 public:
  virtual ~TTableFileLink() = default;

  virtual TFileHandler& Handler() = 0;

  virtual void ReadHeader() = 0;
  // Re-reads the header; True when another writer moved its change counter.
  virtual bool HeaderChanged() = 0;
  // Writes the header when forced or modified; True when it wrote.
  virtual bool WriteHeader(bool force) = 0;
  // Raises the change counter and flags the header for the next write.
  virtual void SetHeaderModified() = 0;
  // Raises the version or corruption error of a bad header.
  virtual void ValidateHeader() = 0;
  virtual uint32_t GetChangeCount() const = 0;

  // Writes back the modified cached entries; True when anything was written.
  virtual bool FlushCache() = 0;
  // Drops every cached entry without writing.
  virtual void ClearCache() = 0;
  // Drops reusable entries down to the session's budget.
  virtual void TrimCache() = 0;
  // Cuts the file back to its header (and definition): no entries left.
  virtual void EmptyFile() = 0;
  // A closed file made anew in place for its table's next open, as a new
  // link would hold it, with only memory kept (the storage files' spare
  // pages, records and emptied tables). False when the link cannot, and
  // then the table object is freed instead.
  virtual bool Renew() noexcept { return false; }
};

class TDataFileLink : public TTableFileLink {
 public:
  // The file itself, for the cursors' record work.
  virtual TDataFile& File() = 0;
  // Writes a new file from the definition: header and field descriptors.
  virtual void CreateTableFile(const TTableDefinition& definition) = 0;
  virtual bool WriteFieldDescriptors() = 0;
  virtual uint16_t GetBlobFieldCount() const = 0;
  // 512 when the header holds 0.
  virtual uint16_t GetBlobBlockSize() const = 0;
  // Slots in the file, free ones included.
  virtual uint32_t GetPhysicalRecordCount() const = 0;
  virtual bool GetEncrypted() const = 0;
  virtual bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const = 0;
  // In place, null when none; valid until the descriptors are read or changed.
  virtual const TFieldDescriptor* FieldByNumber(uint16_t number) const = 0;

  // One attempt each; False when refused.
  virtual bool LockRecord(uint32_t recordNumber) = 0;
  virtual bool UnlockRecord(uint32_t recordNumber) = 0;
  // All at once; the ones it could not unlock, highest first.
  virtual std::vector<uint32_t> UnlockRecords(const std::vector<uint32_t>& recordNumbers) = 0;
  // The mutex waits inside the file (up to 32,767 attempts 3 ms apart).
  virtual bool LockWriteMutex() = 0;
  virtual bool UnlockWriteMutex() = 0;
};

// The index and BLOB files share the write range and the read bytes.
class TLockRangeFileLink : public TTableFileLink {
 public:
  // Both wait inside the file (up to 32,767 attempts 3 ms apart).
  virtual bool LockWriteRange() = 0;
  virtual bool UnlockWriteRange() = 0;
  // Locks one byte of the range chosen at random and returns which.
  virtual bool LockReadByte(uint16_t& position) = 0;
  virtual bool UnlockReadByte(uint16_t position) = 0;
};

class TIndexFileLink : public TLockRangeFileLink {
 public:
  // The file itself, for the cursors' key and page work.
  virtual TIndexFile& File() = 0;
  // Defines the primary, secondary and text indexes of a new table.
  virtual void DefineIndexes(const TTableDefinition& definition) = 0;
  // The pages of temporary indexes, which a transaction treats apart.
  virtual bool FlushTemporaryPages() = 0;
  virtual void ClearTemporaryPages() = 0;
  virtual bool IsPrimaryIndexInternal() const = 0;
  virtual void SetRecordCount(uint32_t count) = 0;
};

class TBlobFileLink : public TLockRangeFileLink {
 public:
  // The file itself, for the cursors' BLOB work.
  virtual TBlobFile& File() = 0;
  // Set from the data header before the file is opened or created.
  virtual void SetLayout(uint16_t blockSize, bool encrypted) = 0;
};

// Makes the three files of one table; each file reads the owner's flags
// and session settings.
class TTableFileFactory {
 public:
  virtual ~TTableFileFactory() = default;
  virtual std::unique_ptr<TDataFileLink> NewDataFile(TTableFileOwner& owner) = 0;
  virtual std::unique_ptr<TIndexFileLink> NewIndexFile(TIndexFileOwner& owner) = 0;
  virtual std::unique_ptr<TBlobFileLink> NewBlobFile(TTableFileOwner& owner) = 0;
};

// A table file of that name exists: known to the shared file list, or on
// disk (the name resolved without regard to case) for a file that is not in
// memory.
bool TableFileExists(const std::string& name, bool inMemory);

// The factory every new table uses: the one installed (not owned), else
// the storage files with their own lock waits. Tests install their own.
void SetTableFileFactory(TTableFileFactory* factory);
TTableFileFactory& GetTableFileFactory();
