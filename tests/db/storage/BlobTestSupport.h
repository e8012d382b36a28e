#pragma once
// A BLOB file on its own, with the table, cursor and cursor-host stand-ins
// the engine would otherwise supply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/storage/BlobBuffer.h"
#include "db/storage/BlobFile.h"
#include "db/storage/TableFileOwner.h"
#include "tests/support/TempDir.h"

// The engine error a call raises, 0 when it raises none.
inline uint16_t ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

class TTestTable : public TTableFileOwner {
 public:
  std::string GetDatabaseName() const override { return "TestDb"; }
  std::string GetTableName() const override { return "Memos"; }
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override {
    written = true;
    ++writes;
  }
  const TStorageSessionSettings& SessionSettings() const override { return settings; }

  TStorageSessionSettings settings;
  bool inTransaction = false;
  bool written = false;
  // Every header write and every run of blocks written counts one.
  int writes = 0;
};

class TTestCursor : public TStorageCursor {
 public:
  bool BeginRead() override {
    ++beginReads;
    if (resyncOnce) {
      resyncOnce = false;
      return true;
    }
    return false;
  }
  int beginReads = 0;
  bool resyncOnce = false;
};

class TTestHost : public TBlobBufferHost {
 public:
  explicit TTestHost(TBlobFile* file) : file_(file) {}
  TBlobFile* GetBlobFile() override { return file_; }
  TStorageCursor* GetStorageCursor() override { return &cursor; }
  std::string GetDatabaseName() const override { return "TestDb"; }
  std::string GetTableName() const override { return "Memos"; }
  TTestCursor cursor;

 private:
  TBlobFile* file_;
};

// One table's BLOB file in a fresh folder.
class TBlobFixture {
 public:
  explicit TBlobFixture(uint16_t blockSize = 512, bool inMemory = false)
      : blockSize_(blockSize), inMemory_(inMemory) {}

  std::string Path() const { return dir.file("Memos.BLB"); }
  std::unique_ptr<TBlobFile> MakeFile() {
    auto f = std::make_unique<TBlobFile>(&table);
    f->SetInMemory(inMemory_);
    f->SetFileName(Path());
    f->SetBlockSize(blockSize_);
    f->SetEncrypted(encrypted);
    return f;
  }
  // A new, empty file with its header on disk.
  TBlobFile& Create() {
    file = MakeFile();
    file->CreateFile();
    file->WriteHeader(true);
    host = std::make_unique<TTestHost>(file.get());
    return *file;
  }
  TBlobFile& Reopen() {
    if (file) Commit();
    file.reset();
    file = MakeFile();
    file->Open();
    host = std::make_unique<TTestHost>(file.get());
    return *file;
  }
  // What the table does when it ends a write.
  void Commit() {
    file->FlushBlocks();
    file->WriteHeader(false);
  }

  // Writes a value as the cursor does at posting; returns its reference.
  TBlobReference Write(const std::string& value, TBlobReference old = {}, uint32_t newId = 0) {
    TBlobBuffer b(*host);
    b.SetReference(old);
    b.SetBlobId(newId ? newId : ++lastId);
    b.SetSize(uint32_t(value.size()));
    std::copy(value.begin(), value.end(), b.GetData());
    if (b.Size() == 0) b.FreeBlocks();
    else b.WriteBlob();
    return b.Reference();
  }
  std::string Read(TBlobReference ref) {
    TBlobBuffer b(*host);
    b.SetReference(ref);
    b.ReadBlob();
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.Size());
  }
  // The block as the cache sees it (the caller's use is released).
  TBlock* Peek(uint32_t n) {
    TBlock* b = nullptr;
    file->GetBlock(nullptr, n, b, 1, false);
    file->ReleaseBlock(b);
    return b;
  }
  // Block numbers of the free chain, head first.
  std::vector<uint32_t> FreeChain() {
    std::vector<uint32_t> chain;
    for (uint32_t n = file->Header().FirstFreeBlock(); n && chain.size() <= file->GetBlockCount();
         n = Peek(n)->NextBlock())
      chain.push_back(n);
    return chain;
  }
  // Block numbers of a value's chain.
  std::vector<uint32_t> Chain(uint32_t first) {
    std::vector<uint32_t> chain;
    for (uint32_t n = first; n && chain.size() <= file->GetBlockCount(); n = Peek(n)->NextBlock())
      chain.push_back(n);
    return chain;
  }

  TTempDir dir;
  TTestTable table;
  bool encrypted = false;
  std::unique_ptr<TBlobFile> file;
  std::unique_ptr<TTestHost> host;
  uint32_t lastId = 0;

 private:
  uint16_t blockSize_;
  bool inMemory_;
};

// n bytes of a pattern that differs from block to block.
inline std::string Pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 97) % 23);
  return s;
}
