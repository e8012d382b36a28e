/*
 * Adapts the three storage files to the interfaces the shared table works through. The factory at
 * the end makes the links, and each link holds its file by value, so the two are created and
 * destroyed together. The table's calls pass through the virtual methods to the file, while a
 * cursor takes the file from File() and works on it directly; both therefore act on the same
 * header, cache and locks. A link's memory comes from recycled blocks, and Renew() lets a closed
 * link serve again without being freed at all.
 */
#pragma once
// The links from the shared table object to its storage files: each
// forwards the table's calls to its file and gives the cursor the file
// itself (File()).
#include "db/base/RecycledBlocks.h"
#include "db/engine/TableFiles.h"
#include "db/expr/ExprConvert.h"
#include "db/storage/BlobFile.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexFile.h"

class TStorageDataFileLink : public TDataFileLink {
 public:
  // Made and freed with its table, every statement.
  static void* operator new(size_t size) { return TRecycledBlocks<TStorageDataFileLink>::Take(size); }
  // The base has a virtual destructor, so a delete through a TDataFileLink pointer still ends
  // here, with this class's size. Take and Give must stay a pair on the same TRecycledBlocks type,
  // or a block would go back to a place it did not come from.
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TStorageDataFileLink>::Give(block, size);
  }
  explicit TStorageDataFileLink(TTableFileOwner& owner) : file_(&owner) {}

  TDataFile& File() override { return file_; }
  // The same object as File(), seen as its base class: a close or rename made through this
  // reference acts on the very file the cursors hold.
  TFileHandler& Handler() override { return file_; }

  void ReadHeader() override { file_.ReadHeader(); }
  bool HeaderChanged() override { return file_.HeaderChanged(); }
  bool WriteHeader(bool force) override { return file_.WriteHeader(force); }
  void SetHeaderModified() override { file_.SetHeaderModified(); }
  // Hands the file the literal check that CheckField applies to a new definition's default,
  // minimum and maximum values, so stored and new definitions go by one rule.
  void ValidateHeader() override { file_.ValidateHeader(&IsValidLiteralForType); }
  uint32_t GetChangeCount() const override { return file_.GetChangeCount(); }
  bool FlushCache() override { return file_.FlushRecords(); }
  void ClearCache() override { file_.ClearRecordCache(); }
  void TrimCache() override { file_.TrimRecordCache(); }
  void EmptyFile() override { file_.EmptyRecords(); }
  bool Renew() noexcept override;

  void CreateTableFile(const TTableDefinition& definition) override;
  bool WriteFieldDescriptors() override { return file_.WriteFieldDescriptors(); }
  uint16_t GetBlobFieldCount() const override { return file_.GetBlobFieldCount(); }
  uint16_t GetBlobBlockSize() const override { return file_.GetBlobBlockSize(); }
  uint32_t GetPhysicalRecordCount() const override { return file_.GetPhysicalRecordCount(); }
  bool GetEncrypted() const override { return file_.GetEncrypted(); }
  bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const override {
    return file_.FindFieldByNumber(number, dest);
  }
  const TFieldDescriptor* FieldByNumber(uint16_t number) const override { return file_.FieldByNumber(number); }
  bool LockRecord(uint32_t recordNumber) override { return file_.LockRecord(recordNumber); }
  bool UnlockRecord(uint32_t recordNumber) override { return file_.UnlockRecord(recordNumber); }
  // The result lists the failures: an empty vector means that all the locks were released.
  std::vector<uint32_t> UnlockRecords(const std::vector<uint32_t>& recordNumbers) override {
    return file_.UnlockRecords(recordNumbers);
  }
  bool LockWriteMutex() override { return file_.LockWriteMutex(); }
  bool UnlockWriteMutex() override { return file_.UnlockWriteMutex(); }

 private:
  // Held by value, so references taken from File() or Handler() end with the link.
  TDataFile file_;
};

class TStorageIndexFileLink : public TIndexFileLink {
 public:
  // Made and freed with its table, every statement.
  static void* operator new(size_t size) { return TRecycledBlocks<TStorageIndexFileLink>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TStorageIndexFileLink>::Give(block, size);
  }
  explicit TStorageIndexFileLink(TIndexFileOwner& owner) : file_(owner) {}

  TIndexFile& File() override { return file_; }
  TFileHandler& Handler() override { return file_; }

  void ReadHeader() override { file_.ReadHeader(); }
  bool HeaderChanged() override { return file_.HeaderChanged(); }
  bool WriteHeader(bool force) override { return file_.WriteHeader(force); }
  void SetHeaderModified() override { file_.MarkHeaderModified(); }
  void ValidateHeader() override { file_.ValidateHeader(); }
  uint32_t GetChangeCount() const override { return file_.GetChangeCount(); }
  // The ordinary indexes; temporary ones have calls of their own.
  bool FlushCache() override { return file_.FlushPages(false); }
  // False picks the ordinary pages, as in FlushCache. Temporary indexes have their pages dropped
  // through ClearTemporaryPages, so a caller that wants both gone makes both calls.
  void ClearCache() override { file_.ClearPageCache(false); }
  void TrimCache() override { file_.TrimPageCache(); }
  void EmptyFile() override { file_.EmptyPages(); }
  bool Renew() noexcept override;

  bool LockWriteRange() override { return file_.LockWriteRange(); }
  bool UnlockWriteRange() override { return file_.UnlockWriteRange(); }
  // position is an output. The byte is chosen at random for each lock, so the caller has to keep
  // the number and give it back to UnlockReadByte.
  bool LockReadByte(uint16_t& position) override { return file_.LockReadByte(position); }
  bool UnlockReadByte(uint16_t position) override { return file_.UnlockReadByte(position); }

  void DefineIndexes(const TTableDefinition& definition) override;
  // True picks the pages of temporary indexes, so a transaction can write these and leave the
  // ordinary ones for FlushCache.
  bool FlushTemporaryPages() override { return file_.FlushPages(true); }
  void ClearTemporaryPages() override { file_.ClearPageCache(true); }
  bool IsPrimaryIndexInternal() const override { return file_.GetInternalPrimaryIndex(); }
  void SetRecordCount(uint32_t count) override { file_.SetRecordCount(count); }

 private:
  TIndexFile file_;
};

class TStorageBlobFileLink : public TBlobFileLink {
 public:
  // Made and freed with its table, every statement.
  static void* operator new(size_t size) { return TRecycledBlocks<TStorageBlobFileLink>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TStorageBlobFileLink>::Give(block, size);
  }
  explicit TStorageBlobFileLink(TTableFileOwner& owner) : file_(&owner) {}

  TBlobFile& File() override { return file_; }
  TFileHandler& Handler() override { return file_; }

  void ReadHeader() override { file_.ReadHeader(); }
  bool HeaderChanged() override { return file_.HeaderChanged(); }
  bool WriteHeader(bool force) override { return file_.WriteHeader(force); }
  void SetHeaderModified() override { file_.SetHeaderModified(); }
  void ValidateHeader() override { file_.ValidateHeader(); }
  uint32_t GetChangeCount() const override { return file_.GetChangeCount(); }
  bool FlushCache() override { return file_.FlushBlocks(); }
  void ClearCache() override { file_.ClearBlockCache(); }
  void TrimCache() override { file_.TrimBlockCache(); }
  void EmptyFile() override { file_.EmptyBlocks(); }
  bool Renew() noexcept override;

  bool LockWriteRange() override { return file_.LockWriteRange(); }
  // The interface wants a result, and here it is a fixed true: it says that the file's call came
  // back, nothing more. UnlockReadByte below does the same.
  bool UnlockWriteRange() override {
    file_.UnlockWriteRange();
    return true;
  }
  bool LockReadByte(uint16_t& position) override { return file_.LockReadByte(position); }
  bool UnlockReadByte(uint16_t position) override {
    file_.UnlockReadByte(position);
    return true;
  }

  // The data file link reports these two values through GetBlobBlockSize() and GetEncrypted(), so
  // the data header has to be known before this call.
  void SetLayout(uint16_t blockSize, bool encrypted) override {
    file_.SetBlockSize(blockSize);
    file_.SetEncrypted(encrypted);
  }

 private:
  TBlobFile file_;
};

// The storage files, with the lock waits they come with.
class TStorageTableFileFactory : public TTableFileFactory {
 public:
  // make_unique uses the link's own operator new, so the block is a recycled one. The caller owns
  // the link, and the owner passed in must outlive it, as the file reads its flags and settings.
  std::unique_ptr<TDataFileLink> NewDataFile(TTableFileOwner& owner) override {
    return std::make_unique<TStorageDataFileLink>(owner);
  }
  std::unique_ptr<TIndexFileLink> NewIndexFile(TIndexFileOwner& owner) override {
    return std::make_unique<TStorageIndexFileLink>(owner);
  }
  std::unique_ptr<TBlobFileLink> NewBlobFile(TTableFileOwner& owner) override {
    return std::make_unique<TStorageBlobFileLink>(owner);
  }
};
