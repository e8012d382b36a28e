#pragma once
// The links from the shared table object to the storage files that exist:
// each forwards the table's calls to its file and gives the cursor the file
// itself (File()).
#include "db/engine/TableFiles.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexFile.h"

class TStorageDataFileLink : public TDataFileLink {
 public:
  explicit TStorageDataFileLink(TTableFileOwner& owner) : file_(&owner) {}

  TDataFile& File() { return file_; }
  TFileHandler& Handler() override { return file_; }

  void ReadHeader() override { file_.ReadHeader(); }
  bool HeaderChanged() override { return file_.HeaderChanged(); }
  bool WriteHeader(bool force) override { return file_.WriteHeader(force); }
  void SetHeaderModified() override { file_.SetHeaderModified(); }
  void ValidateHeader() override { file_.CheckVersion(); }
  uint32_t GetChangeCount() const override { return file_.GetChangeCount(); }
  bool FlushCache() override { return file_.FlushRecords(); }
  void ClearCache() override { file_.ClearRecordCache(); }
  void TrimCache() override { file_.TrimRecordCache(); }
  void EmptyFile() override { file_.EmptyRecords(); }

  void CreateTableFile(const TTableDefinition& definition) override;
  bool WriteFieldDescriptors() override { return file_.WriteFieldDescriptors(); }
  uint16_t GetBlobFieldCount() const override { return file_.GetBlobFieldCount(); }
  uint16_t GetBlobBlockSize() const override { return file_.GetBlobBlockSize(); }
  uint32_t GetPhysicalRecordCount() const override { return file_.GetPhysicalRecordCount(); }
  bool GetEncrypted() const override { return file_.GetEncrypted(); }
  bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const override {
    return file_.FindFieldByNumber(number, dest);
  }
  bool LockRecord(uint32_t recordNumber) override { return file_.LockRecord(recordNumber); }
  bool UnlockRecord(uint32_t recordNumber) override { return file_.UnlockRecord(recordNumber); }
  bool LockWriteMutex() override { return file_.LockWriteMutex(); }
  bool UnlockWriteMutex() override { return file_.UnlockWriteMutex(); }

 private:
  TDataFile file_;
};

class TStorageIndexFileLink : public TIndexFileLink {
 public:
  explicit TStorageIndexFileLink(TIndexFileOwner& owner) : file_(owner) {}

  TIndexFile& File() { return file_; }
  TFileHandler& Handler() override { return file_; }

  void ReadHeader() override { file_.ReadHeader(); }
  bool HeaderChanged() override { return file_.HeaderChanged(); }
  bool WriteHeader(bool force) override { return file_.WriteHeader(force); }
  void SetHeaderModified() override { file_.MarkHeaderModified(); }
  void ValidateHeader() override { file_.CheckVersion(); }
  uint32_t GetChangeCount() const override { return file_.GetChangeCount(); }
  // The ordinary indexes; temporary ones have calls of their own.
  bool FlushCache() override { return file_.FlushPages(false); }
  void ClearCache() override { file_.ClearPageCache(false); }
  void TrimCache() override { file_.TrimPageCache(); }
  void EmptyFile() override { file_.EmptyPages(); }

  bool LockWriteRange() override { return file_.LockWriteRange(); }
  bool UnlockWriteRange() override { return file_.UnlockWriteRange(); }
  bool LockReadByte(uint16_t& position) override { return file_.LockReadByte(position); }
  bool UnlockReadByte(uint16_t position) override { return file_.UnlockReadByte(position); }

  void DefineIndexes(const TTableDefinition& definition) override;
  bool FlushTemporaryPages() override { return file_.FlushPages(true); }
  void ClearTemporaryPages() override { file_.ClearPageCache(true); }
  bool IsPrimaryIndexInternal() const override { return file_.GetInternalPrimaryIndex(); }
  void SetRecordCount(uint32_t count) override { file_.SetRecordCount(count); }

 private:
  TIndexFile file_;
};
