#pragma once
// What the engine core tests share: the table files they run on, a session
// on a fresh folder, and table definitions.
//
// The data and index files are the storage layer's own. The BLOB file is a
// small stand-in with what the table object asks of it: a header whose
// change counter other openers compare, and the lock range of the index
// file (the 65,536 bytes ending at 0xFFFFFFFE, one read byte in it). Lock
// waits are cut short so that refusals come quickly.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/StorageFileLinks.h"
#include "tests/db/storage/DataFileTestSupport.h"
#include "tests/support/TempDir.h"

// The header of the stand-in BLOB file: its change counter, 4 bytes at
// offset 0.
class TStandInBlobFile : public TFileHandler, public TBlobFileLink {
 public:
  TStandInBlobFile(TTableFileOwner& owner, int attempts) : owner_(owner), attempts_(attempts) {}
  ~TStandInBlobFile() override { TFileHandler::Close(); }

  TFileHandler& Handler() override { return *this; }
  void Open() override {
    TFileHandler::Open();
    ReadHeader();
  }
  void CreateFile() override {
    TFileHandler::CreateFile();
    counter_ = 0;
    modified_ = true;
  }

  void ReadHeader() override {
    counter_ = StoredCounter();
    modified_ = false;
  }
  bool HeaderChanged() override {
    const uint32_t stored = StoredCounter();
    if (stored == counter_) return false;
    counter_ = stored;
    return true;
  }
  bool WriteHeader(bool force) override {
    if (!force && !modified_) return false;
    if (force) ++counter_;
    uint8_t bytes[4];
    StoreU32(bytes, counter_);
    TFileHandlerGuard guard(*this);
    Seek(0, 0);
    Write(bytes, 4);
    modified_ = false;
    owner_.SetWritten();
    return true;
  }
  void SetHeaderModified() override {
    ++counter_;
    modified_ = true;
    owner_.SetWritten();
  }
  void ValidateHeader() override {}
  uint32_t GetChangeCount() const override { return counter_; }
  bool FlushCache() override { return false; }
  void ClearCache() override { ++clears; }
  void TrimCache() override {}
  void EmptyFile() override {}

  bool LockWriteRange() override {
    return Retry([&] { return LockRegion(true, IndexFileLocks::WriteRangeFirst, IndexFileLocks::WriteRangeLength); });
  }
  bool UnlockWriteRange() override {
    return LockRegion(false, IndexFileLocks::WriteRangeFirst, IndexFileLocks::WriteRangeLength);
  }
  bool LockReadByte(uint16_t& position) override {
    return Retry([&] {
      position = uint16_t(1 + random_() % 65535);
      return LockRegion(true, IndexFileLocks::ReadByteBase - position, 1);
    });
  }
  bool UnlockReadByte(uint16_t position) override {
    return LockRegion(false, IndexFileLocks::ReadByteBase - position, 1);
  }

  void SetLayout(uint16_t size, bool) override { blockSize = size; }

  // How many times the cache was dropped, and the block size given.
  int clears = 0;
  uint16_t blockSize = 0;

 private:
  template <typename F>
  bool Retry(F&& attempt) {
    for (int i = 0; i < attempts_; ++i) {
      if (attempt()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  uint32_t StoredCounter() {
    uint8_t bytes[4] = {};
    TFileHandlerGuard guard(*this);
    Seek(0, 0);
    if (Read(bytes, 4, true) != 4) return 0;
    return LoadU32(bytes);
  }

  TTableFileOwner& owner_;
  int attempts_;
  uint32_t counter_ = 0;
  bool modified_ = false;
  std::minstd_rand random_{std::random_device{}()};
};


// Real data and index files, stand-in BLOB files; every table lock gives
// up after `attempts` tries instead of about 98 seconds.
class TTestFileFactory : public TTableFileFactory {
 public:
  std::unique_ptr<TDataFileLink> NewDataFile(TTableFileOwner& owner) override {
    auto link = std::make_unique<TStorageDataFileLink>(owner);
    link->File().SetWriteMutexAttempts(attempts);
    return link;
  }
  std::unique_ptr<TIndexFileLink> NewIndexFile(TIndexFileOwner& owner) override {
    auto link = std::make_unique<TStorageIndexFileLink>(owner);
    link->File().SetLockRetry(attempts, 1);
    return link;
  }
  std::unique_ptr<TBlobFileLink> NewBlobFile(TTableFileOwner& owner) override {
    return std::make_unique<TStandInBlobFile>(owner, attempts);
  }
  int attempts = 3;
};

// An Id and Name table; withMemo adds a memo field, which gives it a BLOB
// file.
inline TTableDefinition IdNameDefinition(bool withMemo = false) {
  TTableDefinition d;
  std::vector<TFieldDescriptor> fields = {MakeField("Id", DataType::Integer),
                                          MakeField("Name", DataType::String, 20)};
  if (withMemo) fields.push_back(MakeField("Notes", DataType::Blob, 0, SubType::Memo));
  d.Fields = Layout(fields);
  return d;
}

// A fresh folder with a session whose one directory is that folder. The
// record lock gives up after 3 retries 10 ms apart.
class TEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTableFileFactory(&factory);
    session = MakeSession();
    dir = session->OpenDataDir("Test", folder.path().string(), false);
  }
  void TearDown() override {
    sessions.clear();
    SetTableFileFactory(nullptr);
  }

  TDataSession* MakeSession() {
    sessions.push_back(std::make_unique<TDataSession>(false));
    sessions.back()->SetLockRetryCount(3);
    sessions.back()->SetLockWaitTime(10);
    return sessions.back().get();
  }
  // The same folder, in a session of its own: another user of the tables.
  TDataDirectory* OtherUser() { return MakeSession()->OpenDataDir("Test", folder.path().string(), false); }

  TDataTable* Create(const std::string& name, bool withMemo = false) {
    TDataTable* t = nullptr;
    EXPECT_EQ(0, dir->CreateTable(name, IdNameDefinition(withMemo), false, false, t));
    EXPECT_EQ(0, dir->CloseTable(t, false, false, false));
    return t;
  }
  static TDataTable* Open(TDataDirectory* d, const std::string& name, bool exclusive = false) {
    TDataTable* t = nullptr;
    EXPECT_EQ(0, d->OpenTable(name, t, exclusive, false, false, false, false, false));
    return t;
  }
  static TDataFile& Data(TDataTable* t) { return static_cast<TStorageDataFileLink&>(t->DataFile()).File(); }
  std::string File(const std::string& name) const { return folder.file(name); }

  TTempDir folder;
  TTestFileFactory factory;
  std::vector<std::unique_ptr<TDataSession>> sessions;
  TDataSession* session = nullptr;
  TDataDirectory* dir = nullptr;
};

// Whether another open file description may lock the byte: false when
// someone (this process or another) holds it.
inline bool ByteFree(const std::string& file, int64_t offset) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = offset;
  lk.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type == F_UNLCK;
  ::close(fd);
  return free;
}
