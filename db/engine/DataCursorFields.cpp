// The cursor's record buffer and field access: field values by the cursor's
// or the table's descriptors, descriptor lookups by position, stored number
// and name, and the table-level counts.
//
// The cursor's own descriptors (Field) may differ from the table's: an SQL
// result table adds calculated columns, and while a table is restructured
// its fields are found by their stored numbers instead of their positions.
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/IndexFile.h"
#include "db/storage/Record.h"

namespace {

// Column names compare trimmed and without regard to case.
bool SameFieldName(const std::string& stored, const std::string& wanted) {
  return SameAnsiText(TrimText(stored), TrimText(wanted));
}

}  // namespace

// ---- Field values ------------------------------------------------------------

void TDataCursor::CheckFieldFits(const TFieldDescriptor& field) const {
  // A descriptor that reaches past the record buffer (one of another
  // cursor, or damaged) would read or write memory that is not the record.
  if (!FieldFitsRecord(field, recordBufferSize_)) RaiseCursorError(ZEFTAR_OUTOFRANGE, field.Name());
}

void TDataCursor::GetFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, bool& isNull,
                                void* value) const {
  CheckFieldFits(field);
  GetRecordFieldValue(field, buffer, isNull, value);
}

void TDataCursor::PutFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value,
                                bool allowCalculated, bool emptyFlag) {
  if (field.Calculated() && !allowCalculated) return;
  CheckFieldFits(field);
  PutRecordFieldValue(field, buffer, value, emptyFlag, languageId_, sortId_);
  // Tested here too: each field a caller puts comes here, and the call
  // alone cost more than the test it makes first.
  if (hasCalculatedFields_ && !field.Calculated()) CalculateFields(buffer);
}

void TDataCursor::GetField(uint16_t fieldNumber, const uint8_t* buffer, bool& isNull, void* value) {
  GetFieldValue(CursorField(fieldNumber), buffer, isNull, value);
}

void TDataCursor::PutField(uint16_t fieldNumber, uint8_t* buffer, const void* value, bool allowCalculated,
                           bool emptyFlag) {
  const TFieldDescriptor& field = CursorField(fieldNumber);
  // Without calculated columns the put runs nothing that could move the
  // descriptor: it is read in place (every row a caller fills comes here
  // once for each field, and a descriptor is 768 bytes).
  if (!hasCalculatedFields_) return PutFieldValue(field, buffer, value, allowCalculated, emptyFlag);
  // A copy: computing the calculated columns may not move the descriptor
  // under the put.
  const TFieldDescriptor copy = field;
  PutFieldValue(copy, buffer, value, allowCalculated, emptyFlag);
}

const TFieldDescriptor* TDataCursor::PlainPutField(uint16_t fieldNumber) const {
  if (hasCalculatedFields_ || restructuring_ || fieldNumber < 1 || fieldNumber > fieldCount_) return nullptr;
  const TFieldDescriptor& field = fields_[fieldNumber - 1];
  return field.Calculated() || !FieldFitsRecord(field, recordBufferSize_) ? nullptr : &field;
}

void TDataCursor::GetTableField(uint16_t fieldNumber, const uint8_t* record, bool& isNull, uint8_t* value) {
  // Every key built from a record comes here for each key field (a lookup
  // by a record buffer, each insert and change): the descriptor is read in
  // place instead of copied.
  if (!restructuring_ && !IsRemote() && fieldNumber >= 1 && fieldNumber <= GetFieldCount())
    if (const TFieldDescriptor* f = TableDataFile().FieldDescriptorAt(fieldNumber))
      return GetFieldValue(*f, record, isNull, value);
  TFieldDescriptor field;
  if (!GetTableFieldDescriptor(fieldNumber, field)) RaiseCursorError(ZEFTAR_OUTOFRANGE, std::to_string(fieldNumber));
  GetFieldValue(field, record, isNull, value);
}

void TDataCursor::PutTableField(uint16_t fieldNumber, uint8_t* buffer, const void* value, bool emptyFlag) {
  TFieldDescriptor field;
  if (!GetTableFieldDescriptor(fieldNumber, field)) RaiseCursorError(ZEFTAR_OUTOFRANGE, std::to_string(fieldNumber));
  PutFieldValue(field, buffer, value, false, emptyFlag);
}

void TDataCursor::ClearRecordBuffer(uint8_t* buffer) const { std::memset(buffer, 0, recordBufferSize_); }

uint8_t* TDataCursor::GetRecordBuffer() const { return recordObject_ ? recordObject_->GetBuffer() : nullptr; }

// ---- The cursor's descriptors ------------------------------------------------

const TFieldDescriptor& TDataCursor::CursorField(uint16_t fieldNumber) const {
  if (restructuring_ && !IsRemote()) {
    for (const TFieldDescriptor& f : fields_)
      if (f.FieldNumber() == fieldNumber) return f;
  } else if (fieldNumber >= 1 && fieldNumber <= fieldCount_) {
    return fields_[fieldNumber - 1];
  }
  RaiseCursorError(ZEFTAR_OUTOFRANGE, std::to_string(fieldNumber));
}

void TDataCursor::GetFieldDescriptor(uint16_t fieldNumber, TFieldDescriptor& dest) const {
  dest = CursorField(fieldNumber);
}

void TDataCursor::GetFieldDescriptorByPosition(uint16_t position, TFieldDescriptor& dest) const {
  if (position < 1 || position > fieldCount_) RaiseCursorError(ZEFTAR_OUTOFRANGE, std::to_string(position));
  dest = fields_[position - 1];
}

void TDataCursor::GetFieldDescriptorByNumber(uint16_t number, TFieldDescriptor& dest) const {
  for (uint16_t p = 0; p < fieldCount_; ++p) {
    if (fields_[p].FieldNumber() == number) {
      dest = fields_[p];
      return;
    }
  }
  RaiseCursorError(ZEFTAR_OUTOFRANGE, std::to_string(number));
}

void TDataCursor::FindFieldDescriptorByName(const std::string& name, TFieldDescriptor& dest) const {
  for (uint16_t p = 0; p < fieldCount_; ++p) {
    if (SameFieldName(fields_[p].Name(), name)) {
      dest = fields_[p];
      return;
    }
  }
  RaiseCursorError(ZEFTAR_OUTOFRANGE, name);
}

bool TDataCursor::GetOriginFieldDescriptor(const std::string& name, TFieldDescriptor& dest) {
  TFieldDescriptor field;
  FindFieldDescriptorByName(name, field);
  if (field.OriginFieldNumber() == 0) return false;
  return FindTableFieldByNumber(field.OriginFieldNumber(), dest) != 0;
}

// ---- The table's descriptors -------------------------------------------------

bool TDataCursor::GetTableFieldDescriptor(uint16_t fieldNumber, TFieldDescriptor& dest) {
  if (restructuring_ && !IsRemote()) return FindTableFieldByNumber(fieldNumber, dest) != 0;
  if (fieldNumber < 1 || fieldNumber > GetFieldCount()) return false;
  GetTableFieldDescriptorByPosition(fieldNumber, dest);
  return true;
}

const TFieldDescriptor* TDataCursor::TableFieldDescriptor(uint16_t fieldNumber,
                                                          std::optional<TFieldDescriptor>& spare) {
  if (!restructuring_ || IsRemote()) {
    if (fieldNumber < 1 || fieldNumber > GetFieldCount()) return nullptr;
    if (const TFieldDescriptor* f = TableDataFile().FieldDescriptorAt(fieldNumber)) return f;
  }
  return GetTableFieldDescriptor(fieldNumber, spare.emplace()) ? &*spare : nullptr;
}

bool TDataCursor::GetTableKeyField(uint16_t fieldNumber, TIndexKeyField& dest) {
  // While restructuring, numbers and positions part: the search above does it.
  if (restructuring_ || IsRemote()) return TIndexPositionHost::GetTableKeyField(fieldNumber, dest);
  if (fieldNumber < 1 || fieldNumber > GetFieldCount()) return false;
  // Read in place: each index switch comes here for every key field.
  const TFieldDescriptor* f = TableDataFile().FieldDescriptorAt(fieldNumber);
  dest = f ? TIndexKeyField::Of(*f) : TIndexKeyField{};
  // The bytes GetTableField copies from this same descriptor, for a field
  // that has its null flag and fits the record: a key is built from them
  // without the call (but for the twin tests' long way).
  if (f && !f->IsAutoInc() && f->DataType() != DataType::Blob && f->RecordOffset() > 0 &&
      FieldFitsRecord(*f, recordBufferSize_) && WriteShortCuts())
    dest.Slot = f->RecordOffset();
  return true;
}

void TDataCursor::GetTableFieldDescriptorByPosition(uint16_t position, TFieldDescriptor& dest) const {
  TableDataFile().GetFieldDescriptor(position, dest);
}

uint16_t TDataCursor::FindTableFieldByNumber(uint16_t number, TFieldDescriptor& dest) const {
  if (!TableDataFile().FindFieldByNumber(number, dest)) return 0;
  return dest.Position();
}

uint16_t TDataCursor::FindTableFieldByName(const std::string& name, TFieldDescriptor& dest) const {
  if (!TableDataFile().FindFieldByName(TrimText(name), dest)) return 0;
  return dest.Position();
}

uint16_t TDataCursor::GetTableFieldPosition(std::string_view name) const {
  // Asked once a column while `*` expands: the trimmed view compares the
  // same as a trimmed copy would, without building one.
  return TableDataFile().GetFieldPosition(TrimTextView(name));
}

void TDataCursor::UpdateFieldDescriptor(uint16_t position, const TFieldDescriptor& descriptor) {
  TableDataFile().UpdateFieldDescriptor(position, descriptor);
}

// ---- Indexes and counts ------------------------------------------------------

void TDataCursor::GetIndexDescriptor(uint8_t indexNumber, TIndexDescriptor& dest) const {
  if (indexNumber == IndexNumber::RecordOrder) {
    dest.Clear();
    return;
  }
  if (indexNumber > IndexNumber::Text) RaiseCursorError(ZEFTAR_OUTOFRANGE, "", std::to_string(indexNumber));
  dest = TableIndexFile().GetIndexDescriptor(indexNumber);
}

void TDataCursor::GetIndexFields(uint8_t indexNumber, std::array<uint16_t, IndexFileLimits::MaxKeyFields>& fields) const {
  TIndexDescriptor d;
  GetIndexDescriptor(indexNumber, d);
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k) fields[k] = d.FieldNumber(k);
}

bool TDataCursor::GetInternalPrimaryIndex() const { return TableIndexFile().GetInternalPrimaryIndex(); }

void TDataCursor::SetInternalPrimaryIndex(bool value) { TableIndexFile().SetInternalPrimaryIndex(value); }

void TDataCursor::SetIndexCount(uint8_t count) { TableIndexFile().SetIndexCount(count); }

uint16_t TDataCursor::GetRecordSize() const { return TableDataFile().GetRecordSize(); }

uint16_t TDataCursor::GetFieldCount() const { return TableDataFile().GetFieldCount(); }

uint16_t TDataCursor::GetBlobFieldCount() const { return TableDataFile().GetBlobFieldCount(); }

uint32_t TDataCursor::GetBlocksNeeded(uint32_t bytes) {
  const uint32_t perBlock = GetBlobBlockDataSize();
  // A damaged header may leave no room for data in a block: no count of
  // blocks would hold the bytes.
  if (perBlock == 0) {
    if (bytes == 0) return 0;
    RaiseCursorError(ZEFTAR_HEADERCORRUPT);
  }
  return bytes / perBlock + (bytes % perBlock != 0 ? 1 : 0);
}

// The table's files exist only while the cursor is open: a closed cursor
// answers as a closed file handle would.
TDataFile& TDataCursor::TableDataFile() const {
  if (!dataTable_) RaiseCursorError(ZEFTAR_OSEBADF);
  return dataTable_->DataFile().File();
}

TIndexFile& TDataCursor::TableIndexFile() const {
  if (!dataTable_) RaiseCursorError(ZEFTAR_OSEBADF);
  return dataTable_->IndexFile().File();
}
