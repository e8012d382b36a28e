#pragma once
// What the engine core tests share: the table files they run on, a session
// on a fresh folder, and table definitions.
//
// The files are the storage layer's own, with their lock waits cut short
// so that refusals come quickly.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/StorageFileLinks.h"
#include "tests/db/storage/DataFileTestSupport.h"
#include "tests/support/TempDir.h"

// Every table lock gives up after `attempts` tries 1 ms apart instead of
// about 98 seconds.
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
    auto link = std::make_unique<TStorageBlobFileLink>(owner);
    link->File().SetLockRetry(attempts, 1);
    return link;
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
  static TDataFile& Data(TDataTable* t) { return t->DataFile().File(); }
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
