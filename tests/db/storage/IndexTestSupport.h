#pragma once
// A table as the index file and the index position see it, without the
// engine: fields with their descriptors, records in the data file's slot
// layout, and the table and cursor settings that the index code asks for.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/base/EZEFTAREngineError.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexPosition.h"
#include "tests/support/TempDir.h"

// The fields of a test table and records laid out as the data file keeps them.
class TTestTable : public TIndexFileOwner, public TIndexPositionHost {
 public:
  // Adds a stored field; returns its number.
  uint16_t AddField(uint8_t type, uint8_t declaredSize = 0, const std::string& name = "") {
    TFieldDescriptor f;
    uint16_t number = uint16_t(fields.size() + 1);
    f.SetFieldNumber(number);
    f.SetName(name.empty() ? "F" + std::to_string(number) : name);
    f.SetDataType(type);
    f.SetDeclaredSize(declaredSize);
    f.ComputePhysicalSize();
    f.SetRecordOffset(uint16_t(recordSize));
    recordSize += f.StoredSize();
    fields.push_back(f);
    return number;
  }
  std::vector<uint8_t> NewRecord(uint32_t autoInc, uint8_t status = RecordSlot::Active) const {
    std::vector<uint8_t> r(recordSize, 0);
    r[RecordSlot::Status] = status;
    StoreU32(r.data() + RecordSlot::AutoInc, autoInc);
    return r;
  }
  // Stores a value image (nullptr: null) into field number of record r.
  void Put(std::vector<uint8_t>& r, uint16_t number, const void* value, size_t size) const {
    const TFieldDescriptor& f = fields[number - 1];
    uint8_t* at = r.data() + f.RecordOffset();
    std::memset(at, 0, f.StoredSize());
    if (!value) return;
    at[0] = 1;
    std::memcpy(at + 1, value, std::min<size_t>(size, f.PhysicalSize()));
  }

  // TIndexFileOwner
  std::string GetTableName() const override { return "TestTable"; }
  std::string GetDatabaseName() const override { return "TestDb"; }
  bool Encrypted() const override { return encrypted; }
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  const TStorageSessionSettings& SessionSettings() const override { return settings; }
  bool FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const override {
    if (number < 1 || number > fields.size()) return false;
    dest = fields[number - 1];
    return true;
  }
  const TFieldDescriptor* FieldByNumber(uint16_t number) const override {
    return number < 1 || number > fields.size() ? nullptr : &fields[number - 1];
  }
  uint64_t CheckedFieldsImage() const override { return fieldsImage; }

  // TIndexPositionHost
  void GetTableField(uint16_t number, const uint8_t* record, bool& isNull, uint8_t* value) override {
    const TFieldDescriptor& f = fields[number - 1];
    const uint8_t* at = record + f.RecordOffset();
    isNull = at[0] == 0;
    if (!isNull) std::memcpy(value, at + 1, f.PhysicalSize());
  }
  bool GetTableFieldDescriptor(uint16_t number, TFieldDescriptor& dest) override {
    return FindFieldByNumber(number, dest);
  }
  // With inPlaceKeys, key fields name where records hold them, and keys
  // are built from there rather than through GetTableField.
  bool GetTableKeyField(uint16_t number, TIndexKeyField& dest) override {
    if (!TIndexPositionHost::GetTableKeyField(number, dest)) return false;
    if (inPlaceKeys) dest.Slot = fields[number - 1].RecordOffset();
    return true;
  }
  bool BeginRead() override {
    ++beginReads;
    return reportChange;
  }

  std::vector<TFieldDescriptor> fields;
  uint32_t recordSize = RecordSlot::FirstField;
  bool encrypted = false;
  bool inTransaction = false;
  bool written = false;
  bool reportChange = false;
  bool inPlaceKeys = false;
  // What the table claims of its fields (TIndexFileOwner::CheckedFieldsImage):
  // a test that changes fields moves it, as a data file's check would.
  uint64_t fieldsImage = 0;
  int beginReads = 0;
  TStorageSessionSettings settings = [] {
    TStorageSessionSettings s;
    s.IndexBufferBytes = 8 * 8192;  // 8 pages per index
    s.StrictChangeDetection = true;
    return s;
  }();
};

// An index definition over the given fields, with the key length the fields need.
inline TIndexDescriptor MakeDefinition(const TTestTable& t, const std::string& name,
                                       const std::vector<uint16_t>& fieldNumbers, bool unique = false,
                                       uint8_t compression = 0) {
  TIndexDescriptor d;
  d.SetName(name);
  uint16_t length = 0;
  for (size_t k = 0; k < fieldNumbers.size(); ++k) {
    d.SetFieldNumber(int(k), fieldNumbers[k]);
    const TFieldDescriptor& f = t.fields[fieldNumbers[k] - 1];
    length += uint16_t((f.DataType() == DataType::Bcd ? 8 : f.PhysicalSize()) + 1);
  }
  d.SetFieldCount(uint8_t(fieldNumbers.size()));
  d.SetUnique(unique);
  d.SetCompression(compression);
  d.SetKeyLength(uint16_t(length + (unique ? 0 : 4)));
  return d;
}

inline uint16_t ErrorCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}
