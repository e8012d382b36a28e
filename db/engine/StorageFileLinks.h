#pragma once
// The links from the shared table object to the storage files that exist:
// each forwards the table's calls to its file and gives the cursor the file
// itself (File()).
#include "db/engine/TableFiles.h"
#include "db/storage/DataFile.h"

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
  bool LockRecord(uint32_t recordNumber) override { return file_.LockRecord(recordNumber); }
  bool UnlockRecord(uint32_t recordNumber) override { return file_.UnlockRecord(recordNumber); }
  bool LockWriteMutex() override { return file_.LockWriteMutex(); }
  bool UnlockWriteMutex() override { return file_.UnlockWriteMutex(); }

 private:
  TDataFile file_;
};
