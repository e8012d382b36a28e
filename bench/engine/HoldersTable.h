// The table both engine benchmarks run on: ID integer primary key, Name
// string(30) with a secondary index, Amount integer, Stamp timestamp.
#pragma once

#include <cstdint>

#include "db/engine/DataTable.h"

namespace bench_holders {

namespace Field {
// Positions counted from 1 in the order HoldersDefinition lists the fields, where entry i is given
// number i + 1; a field moved there has to move here too.
constexpr uint16_t Id = 1, Name = 2, Amount = 3, Stamp = 4;
}

inline TFieldDescriptor MakeField(const char* name, uint8_t type, uint8_t size = 0) {
  TFieldDescriptor d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetDeclaredSize(size);
  d.ComputePhysicalSize();
  return d;
}

inline TTableDefinition HoldersDefinition() {
  TTableDefinition d;
  d.Fields = {MakeField("ID", DataType::Integer), MakeField("Name", DataType::String, 30),
              MakeField("Amount", DataType::Integer), MakeField("Stamp", DataType::TimeStamp)};
  uint16_t offset = RecordSlot::FirstField;
  // Each field begins where the stored bytes of the one before it end, so the order of the list
  // fixes the record layout. MakeField computes the physical size of a field before this sum runs.
  for (size_t i = 0; i < d.Fields.size(); ++i) {
    d.Fields[i].SetFieldNumber(uint16_t(i + 1));
    d.Fields[i].SetRecordOffset(offset);
    offset = uint16_t(offset + d.Fields[i].StoredSize());
  }
  TIndexDescriptor primary, byName;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, Field::Id);
  primary.SetUnique(true);
  primary.SetKeyLength(1 + 4);
  byName.SetName("ByName");
  byName.SetFieldCount(1);
  byName.SetFieldNumber(0, Field::Name);
  byName.SetKeyLength(1 + 31 + 4);
  d.IndexDescriptors = {primary, byName};
  return d;
}

}  // namespace bench_holders
