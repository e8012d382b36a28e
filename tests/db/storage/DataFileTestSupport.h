#pragma once
// A stand-in for the engine's table object and the helpers the data file
// tests share: field layouts and a table created on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/storage/DataFile.h"
#include "tests/support/TempDir.h"

class TFakeTable : public TTableFileOwner {
 public:
  std::string GetDatabaseName() const override { return "TestDB"; }
  std::string GetTableName() const override { return "Table"; }
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  const TStorageSessionSettings& SessionSettings() const override { return settings; }
  bool IsPrimaryIndexInternal() const override { return internalPrimary; }
  void SetRecordCount(uint32_t count) override { recordCount = count; }

  TStorageSessionSettings settings;
  bool inTransaction = false;
  bool written = false;
  bool internalPrimary = false;
  int64_t recordCount = -1;
};

// A field of the given type; offsets are laid out by Layout().
inline TFieldDescriptor MakeField(const std::string& name, uint8_t type, uint8_t declaredSize = 0,
                                  uint8_t subType = 0) {
  TFieldDescriptor d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  d.SetDeclaredSize(declaredSize);
  d.ComputePhysicalSize();
  return d;
}

// Numbers the fields and sets their record offsets as the data file lays
// them out: auto-increment fields at 5, the others from 9 in order.
inline std::vector<TFieldDescriptor> Layout(std::vector<TFieldDescriptor> fields) {
  uint16_t offset = RecordSlot::FirstField;
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i].SetFieldNumber(uint16_t(i + 1));
    if (fields[i].IsAutoInc()) {
      fields[i].SetRecordOffset(RecordSlot::AutoInc);
    } else if (fields[i].IsStored()) {
      fields[i].SetRecordOffset(offset);
      offset = uint16_t(offset + fields[i].StoredSize());
    }
  }
  return fields;
}

// The usual test table: an integer "Id" and a 20-character string "Name";
// record size 9 + 5 + 22 = 36.
inline std::vector<TFieldDescriptor> IdNameFields() {
  return Layout({MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20)});
}

struct TTestTable {
  TFakeTable owner;
  std::unique_ptr<TDataFile> file;
  std::string path;
  // A memory file of the global file list instead of a file on disk.
  bool inMemory = false;

  explicit TTestTable(const std::string& filePath, bool memory = false) : path(filePath), inMemory(memory) {
    Reset();
  }
  void Reset() {
    file = std::make_unique<TDataFile>(&owner);
    file->SetFileName(path);
    file->SetInMemory(inMemory);
  }
  void Create(const std::vector<TFieldDescriptor>& fields, bool encrypted = false, const std::string& password = "",
              const std::string& description = "", uint16_t languageId = 0) {
    file->CreateTableFile(languageId, 0, 1, 2, encrypted, password, description, 0, uint16_t(fields.size()),
                          fields.data());
    file->WriteHeader(true);
    file->WriteFieldDescriptors();
  }
  // The Id and Name table with records 1 to count whose Id is their number,
  // written back and opened anew with an empty cache.
  void CreateNumbered(int count);
  void Reopen() {
    file->Close();
    Reset();
    file->Open();
  }
  // Writes back records and header, as the table does after each change.
  void Commit() {
    file->FlushRecords();
    file->WriteHeader(false);
  }
  // What a random test mixes between its reads and writes: enter or leave
  // a transaction (committing on leaving), trim the record cache, or
  // reopen the file (only outside a transaction). Outside a transaction
  // each writes back first, as the table would.
  enum class TChurn { ToggleTransaction, TrimCache, Reopen };
  void Churn(TChurn what) {
    switch (what) {
      case TChurn::ToggleTransaction:
        owner.inTransaction = !owner.inTransaction;
        if (!owner.inTransaction) Commit();
        break;
      case TChurn::TrimCache:
        if (!owner.inTransaction) Commit();
        file->TrimRecordCache();
        break;
      case TChurn::Reopen:
        if (owner.inTransaction) break;
        Commit();
        Reopen();
        break;
    }
  }
};

// Record access through the IdName layout.
inline void SetId(TRecord& r, int32_t id) {
  r.GetBuffer()[9] = 1;
  StoreI32(r.GetBuffer() + 10, id);
  r.SetModified(true);
}
inline int32_t GetId(const TRecord& r) { return LoadI32(r.GetBuffer() + 10); }
inline void SetName(TRecord& r, const std::string& name) {
  uint8_t* p = r.GetBuffer() + 14;
  p[0] = 1;
  std::memset(p + 1, 0, 21);
  std::memcpy(p + 1, name.data(), std::min<size_t>(name.size(), 20));
  r.SetModified(true);
}
inline std::string GetName(const TRecord& r) { return reinterpret_cast<const char*>(r.GetBuffer() + 15); }

// Appends a record with the given id (and name) and releases it.
inline uint32_t AppendRecord(TDataFile& f, int32_t id, const std::string& name = "") {
  TRecord* r = nullptr;
  uint32_t n = f.GetPhysicalRecordCount() + 1;
  EXPECT_TRUE(f.GetRecord(nullptr, n, false, false, true, r));
  r->SetAutoIncValue(f.NextAutoIncValue());
  SetId(*r, id);
  if (!name.empty()) SetName(*r, name);
  f.ReleaseRecord(r);
  return n;
}

// Changes the Id of record n in the cache.
inline void WriteId(TDataFile& f, uint32_t n, int32_t id) {
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, n, false, false, true, r));
  SetId(*r, id);
  f.ReleaseRecord(r);
}

inline void TTestTable::CreateNumbered(int count) {
  Create(IdNameFields());
  for (int i = 1; i <= count; ++i) AppendRecord(*file, i);
  Commit();
  Reopen();
}

inline int32_t ReadId(TDataFile& f, uint32_t n, bool readAhead = true) {
  TRecord* r = nullptr;
  EXPECT_TRUE(f.GetRecord(nullptr, n, readAhead, false, true, r));
  int32_t id = GetId(*r);
  f.ReleaseRecord(r);
  return id;
}

inline uint16_t ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}
