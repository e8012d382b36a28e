// The cursor's field access on real tables: values by the cursor's and the
// table's descriptors, every field type through PutField and GetField,
// calculated-column space, descriptor lookups and their errors, index
// descriptors and the table-level counts.
#include "tests/db/engine/CursorTestSupport.h"

#include <array>

#include "db/base/NumberConversions.h"
#include "db/engine/DataTable.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/storage/LittleEndian.h"

namespace {

using CursorFields = TCursorFixture;

// Gives the code of the engine error that action raises, or 0 when it returns normally. An
// exception of another type passes through and fails the test. The strings are written only when
// an engine error was caught, so a string reused across calls keeps its earlier text if nothing
// was raised.
uint16_t ErrorOf(const std::function<void()>& action, std::string* field = nullptr, std::string* table = nullptr) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    if (field) *field = e.ErrorField();
    if (table) *table = e.ErrorTable();
    return e.ErrorCode();
  }
  return 0;
}

// Sized by the cursor's layout at the time of the call, so a buffer made before
// SetFieldDescriptors added calculated columns is too short afterwards: 36 bytes for the plain
// table, 50 with the two extra columns further down.
std::vector<uint8_t> Buffer(const TDataCursor& c) { return std::vector<uint8_t>(c.RecordBufferSize(), 0); }

// Reads up to the first zero byte, so it depends on GetField having ended the string. The bytes
// must stay alive only for the call, as the text is copied.
std::string Text(const std::vector<uint8_t>& value) { return reinterpret_cast<const char*>(value.data()); }

TEST_F(CursorFields, PutAndGetByTheCursorsDescriptors) {
  std::vector<uint8_t> record = Buffer(*cursor);
  const int32_t id = -42;
  cursor->PutField(1, record.data(), &id);
  // The trailing blanks do not survive the round trip: the value is read back as "Ann Smith"
  // through both descriptor sets.
  cursor->PutField(2, record.data(), "Ann Smith   ");
  // Filled with 0xEE instead of zeros so that a string GetField left without its closing zero
  // would show up as extra characters in the comparison.
  std::vector<uint8_t> value(256, 0xEE);
  bool isNull = true;
  cursor->GetField(1, record.data(), isNull, value.data());
  EXPECT_FALSE(isNull);
  EXPECT_EQ(-42, LoadI32(value.data()));
  cursor->GetField(2, record.data(), isNull, value.data());
  EXPECT_EQ("Ann Smith", Text(value));
  // The table's descriptors read the same bytes.
  cursor->GetTableField(2, record.data(), isNull, value.data());
  EXPECT_EQ("Ann Smith", Text(value));

  cursor->PutTableField(2, record.data(), nullptr);
  // With no value buffer GetField reports just the null state; the put of a null pointer above is
  // what set the field to null.
  cursor->GetField(2, record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  // A string longer than the field keeps its first 20 characters.
  cursor->PutField(2, record.data(), "abcdefghijklmnopqrstuvwxyz");
  cursor->GetField(2, record.data(), isNull, value.data());
  EXPECT_EQ("abcdefghijklmnopqrst", Text(value));
}

TEST_F(CursorFields, NumbersNoFieldHasAreRefusedByName) {
  std::vector<uint8_t> record = Buffer(*cursor);
  TFieldDescriptor d;
  std::string field, table;
  bool isNull;
  // Positions count from 1 and the table has two fields, so 0 and 3 are the nearest numbers on
  // either side of the valid range. The error carries the refused number as its field text and the
  // table's name.
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetFieldDescriptorByPosition(0, d); }, &field, &table));
  EXPECT_EQ("0", field);
  EXPECT_EQ("Holders", table);
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetFieldDescriptorByPosition(3, d); }, &field));
  EXPECT_EQ("3", field);
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetField(3, record.data(), isNull, nullptr); }, &field));
  EXPECT_EQ("3", field);
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->PutField(0, record.data(), nullptr); }, &field));
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetFieldDescriptorByNumber(7, d); }, &field));
  EXPECT_EQ("7", field);
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->FindFieldDescriptorByName("Nope", d); }, &field));
  EXPECT_EQ("Nope", field);
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetTableField(9, record.data(), isNull, record.data()); }, &field));
  EXPECT_EQ("9", field);
  // Unlike the calls above, this lookup answers false for a missing position and raises nothing,
  // so its callers have to check the result.
  EXPECT_FALSE(cursor->GetTableFieldDescriptor(3, d));
}

TEST_F(CursorFields, LookupsByNameAndNumber) {
  TFieldDescriptor d;
  // Blanks around the name and its letter case are ignored, and the descriptor comes back with the
  // name as the table spells it.
  cursor->FindFieldDescriptorByName(" NAME ", d);
  EXPECT_EQ("Name", d.Name());
  cursor->GetFieldDescriptorByNumber(1, d);
  EXPECT_EQ("Id", d.Name());
  EXPECT_EQ(2, cursor->FindTableFieldByName("name", d));
  EXPECT_EQ(2, d.Position());
  // The FindTableField calls return a position, which starts at 1, and so can use 0 for "no such
  // field" where FindFieldDescriptorByName raises an error.
  EXPECT_EQ(0, cursor->FindTableFieldByName("Other", d));
  EXPECT_EQ(1, cursor->FindTableFieldByNumber(1, d));
  EXPECT_EQ(0, cursor->FindTableFieldByNumber(5, d));
  EXPECT_EQ(2, cursor->GetTableFieldPosition("NAME"));
  EXPECT_EQ(0, cursor->GetTableFieldPosition(""));
  // A column of the table itself comes from that table's field.
  ASSERT_TRUE(cursor->GetOriginFieldDescriptor("Name", d));
  EXPECT_EQ(2, d.FieldNumber());
}

TEST_F(CursorFields, IndexDescriptorsAndTableCounts) {
  TIndexDescriptor d;
  // Record order has no index behind it, so the answer is a blank descriptor and not an error.
  cursor->GetIndexDescriptor(IndexNumber::RecordOrder, d);
  EXPECT_EQ(TIndexDescriptor{}.Bytes, d.Bytes);
  cursor->GetIndexDescriptor(1, d);
  EXPECT_EQ("ByName", d.Name());
  std::array<uint16_t, IndexFileLimits::MaxKeyFields> fields{};
  cursor->GetIndexFields(1, fields);
  // Field numbers start at 1, which lets a 0 mark the end of the key: ByName is made of field 2
  // alone.
  EXPECT_EQ(2, fields[0]);
  EXPECT_EQ(0, fields[1]);
  EXPECT_FALSE(cursor->GetInternalPrimaryIndex());
  // Id takes a null flag and 4 bytes, Name a null flag and 21 bytes. That is 5 + 22 = 27 of the
  // 36, and the other 9 belong to no field.
  EXPECT_EQ(36, cursor->GetRecordSize());
  EXPECT_EQ(2, cursor->GetFieldCount());
  EXPECT_EQ(0, cursor->GetBlobFieldCount());
  // 512-byte blocks hold 494 bytes each.
  EXPECT_EQ(0u, cursor->GetBlocksNeeded(0));
  EXPECT_EQ(1u, cursor->GetBlocksNeeded(494));
  // The count is rounded up: one byte past a full block needs a second one, while exactly three
  // blocks' worth of data needs no fourth.
  EXPECT_EQ(2u, cursor->GetBlocksNeeded(495));
  EXPECT_EQ(3u, cursor->GetBlocksNeeded(3 * 494));

  cursor->CloseCursor();
  // On a closed cursor these calls raise an error, but GetRecordBuffer returns null, so code that
  // fetches the buffer must test the pointer.
  EXPECT_EQ(ZEFTAR_OSEBADF, ErrorOf([&] { cursor->GetRecordSize(); }));
  EXPECT_EQ(ZEFTAR_OSEBADF, ErrorOf([&] { cursor->GetIndexDescriptor(0, d); }));
  EXPECT_EQ(nullptr, cursor->GetRecordBuffer());
}

TEST_F(CursorFields, UpdatingATableFieldKeepsItsStorage) {
  TFieldDescriptor d;
  cursor->GetTableFieldDescriptorByPosition(2, d);
  TFieldDescriptor changed = d;
  changed.SetName("FullName");
  changed.SetRequired(true);
  // The type and the offset are changed on purpose to values that must be ignored. The rows
  // already stored are laid out by the old ones and would be misread under new ones; only
  // properties such as the name and the required flag are taken over.
  changed.SetDataType(DataType::Integer);
  changed.SetRecordOffset(99);
  cursor->UpdateFieldDescriptor(2, changed);
  TFieldDescriptor now;
  EXPECT_EQ(2, cursor->FindTableFieldByName("fullname", now));
  EXPECT_TRUE(now.Required());
  EXPECT_EQ(DataType::String, now.DataType());
  EXPECT_EQ(d.RecordOffset(), now.RecordOffset());
}

TEST_F(CursorFields, WhileRestructuringFieldsAreFoundByTheirStoredNumbers) {
  // A result layout whose fields carry the numbers 2 and 1.
  TFieldDescriptor swapped[2] = {cursor->Field(1), cursor->Field(2)};
  // Position and number now disagree: position 1 holds Id with number 2, position 2 holds Name
  // with number 1. Asking for 1 therefore gives Id by position and, while restructuring, Name by
  // number.
  swapped[0].SetFieldNumber(2);
  swapped[1].SetFieldNumber(1);
  cursor->SetFieldDescriptors(2, swapped);
  TFieldDescriptor d;
  cursor->GetFieldDescriptor(1, d);
  EXPECT_EQ("Id", d.Name());
  cursor->SetRestructuring(true);
  cursor->GetFieldDescriptor(1, d);
  EXPECT_EQ("Name", d.Name());
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetFieldDescriptor(3, d); }));
  cursor->SetRestructuring(false);
}

TEST_F(CursorFields, CalculatedColumnsGetTheirOwnSpaceAndAreNotPutByDefault) {
  TFieldDescriptor layout[4] = {cursor->Field(1), cursor->Field(2), {}, {}};
  layout[2].SetFieldNumber(3);
  layout[2].SetName("Total");
  layout[2].SetDataType(DataType::Integer);
  layout[2].SetPhysicalSize(4);
  layout[2].SetCalculated(true);
  layout[3].SetFieldNumber(4);
  layout[3].SetName("Ratio");
  layout[3].SetDataType(DataType::Float);
  layout[3].SetPhysicalSize(8);
  layout[3].SetCalculated(true);
  cursor->SetFieldDescriptors(4, layout);
  // 4 + 1 and 8 + 1 bytes past the stored record of 36.
  EXPECT_EQ(36, cursor->Field(3).RecordOffset());
  EXPECT_EQ(41, cursor->Field(4).RecordOffset());
  EXPECT_EQ(50, cursor->RecordBufferSize());

  std::vector<uint8_t> record = Buffer(*cursor);
  const int32_t total = 7;
  cursor->PutField(3, record.data(), &total);
  // Without the last argument a put into a calculated column is silently skipped and raises
  // nothing; passing true is what forces the value in.
  EXPECT_EQ(std::vector<uint8_t>(50, 0), record) << "a calculated column is left alone";
  cursor->PutField(3, record.data(), &total, true);
  bool isNull = true;
  std::vector<uint8_t> value(8);
  cursor->GetField(3, record.data(), isNull, value.data());
  EXPECT_FALSE(isNull);
  EXPECT_EQ(7, LoadI32(value.data()));
  // The column's null flag sits at its record offset, 36, and the value follows it at 37. A flag
  // of 1 means that a value is present.
  EXPECT_EQ(1, record[36]);
  // The table's fields never reach it.
  cursor->PutTableField(2, record.data(), "x");
  EXPECT_EQ(7, LoadI32(record.data() + 37));
}

TEST_F(CursorFields, PuttingAStoredFieldRecomputesTheCalculatedColumns) {
  TFieldDescriptor twice = MakeField("Twice", DataType::Integer);
  twice.SetFieldNumber(3);
  twice.SetCalculated(true);
  std::vector<TFieldDescriptor> fields = {cursor->Field(1), cursor->Field(2), twice};
  cursor->SetFieldDescriptors(3, fields.data());
  // Attached after the layout, because the expression is assigned by position and column 3 does
  // not exist before SetFieldDescriptors.
  cursor->SetCalculatedExpression(3, CompileFor(*cursor, "Id * 2"));
  std::vector<uint8_t> record = Buffer(*cursor);
  const int32_t id = 21;
  cursor->PutField(1, record.data(), &id);
  bool isNull = true;
  int32_t value = 0;
  cursor->GetField(3, record.data(), isNull, &value);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(42, value);
  // A put through the table's descriptors triggers the computation too, and a null operand makes
  // the product null, not 0.
  cursor->PutTableField(1, record.data(), nullptr);
  cursor->GetField(3, record.data(), isNull, &value);
  EXPECT_TRUE(isNull);
  // A value put into the calculated column itself stays until the next
  // put of a stored field computes it again.
  const int32_t seven = 7;
  cursor->PutField(3, record.data(), &seven, true);
  cursor->GetField(3, record.data(), isNull, &value);
  EXPECT_EQ(7, value);
  cursor->PutField(1, record.data(), &id);
  cursor->GetField(3, record.data(), isNull, &value);
  EXPECT_EQ(42, value);
}

TEST_F(CursorFields, ADescriptorReachingPastTheBufferIsRefused) {
  std::vector<uint8_t> record = Buffer(*cursor);
  TFieldDescriptor foreign = cursor->Field(2);
  foreign.SetRecordOffset(30);  // 30 + 1 + 21 > 36
  bool isNull;
  std::string field;
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->PutFieldValue(foreign, record.data(), "abc", false, false); }, &field));
  EXPECT_EQ("Name", field);
  // The range check does not depend on a value being wanted: a read of just the null flag through
  // the same descriptor is refused as well.
  EXPECT_EQ(ZEFTAR_OUTOFRANGE, ErrorOf([&] { cursor->GetFieldValue(foreign, record.data(), isNull, nullptr); }));
}

TEST_F(CursorFields, ClearingTheRecordBufferAndTheCursorsOwnRecord) {
  // Four bytes more than the record needs act as a guard: they must keep 0xAB, which shows that
  // clearing stops at the record's end.
  std::vector<uint8_t> record(cursor->RecordBufferSize() + 4, 0xAB);
  cursor->ClearRecordBuffer(record.data());
  EXPECT_EQ(std::vector<uint8_t>(36, 0), std::vector<uint8_t>(record.begin(), record.begin() + 36));
  EXPECT_EQ(0xAB, record[36]);
  EXPECT_NE(nullptr, cursor->GetRecordBuffer());
}

// A table with one field of every type, created through the directory
// from a checked definition.
class AllTypes : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    std::vector<TFieldDescriptor> fields;
    auto add = [&](const char* name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
      fields.push_back(MakeField(name, type, size, subType));
      // The number is the list's size after the push, so fields are numbered from 1 in the order
      // of the calls below. The values in the test refer to them by these numbers.
      fields.back().SetFieldNumber(uint16_t(fields.size()));
    };
    add("S", DataType::String, 30);
    add("D", DataType::Date);
    add("M", DataType::Blob, 0, SubType::Memo);
    add("L", DataType::Boolean);
    add("SI", DataType::SmallInt);
    add("I", DataType::Integer);
    add("F", DataType::Float);
    add("N", DataType::Bcd);
    add("Y", DataType::Bytes, 6);
    add("T", DataType::Time);
    add("TS", DataType::TimeStamp);
    add("W", DataType::Word);
    add("LI", DataType::LargeInt);
    add("A", DataType::Integer, 0, SubType::AutoInc);
    add("Money", DataType::Float, 0, SubType::Money);
    fields[7].SetDeclaredDecimals(2);
    TTableDefinitionChecks("DB", "AllTypes", 0, 0).ValidateFieldDefinitions(false, fields, true);
    TTableDefinition d;
    d.Fields = fields;
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("AllTypes", d, false, false, t));
    // CreateTable hands back an open table. It is closed here so that the cursor below opens it
    // from its files.
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    all = NewCursor(dir, "AllTypes");
  }
  void TearDown() override {
    // The cursor must go before the base class takes down the directory that it was made from.
    all.reset();
    TCursorFixture::TearDown();
  }
  std::unique_ptr<TDataCursor> all;
};

// Lays out the low n bytes of v with the least significant first, whatever the host's byte order:
// 40000 is 0x9C40 and becomes 40 9C.
std::vector<uint8_t> LittleEndian(uint64_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

TEST_F(AllTypes, EveryTypeThroughPutFieldAndGetField) {
  uint8_t bcd[kBcdSize];
  CurrencyToBcd(2, bcd, -98765);  // -9.8765 as two decimals
  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> values = {
      {1, {'h', 'e', 'l', 'l', 'o', 0}},
      {2, LittleEndian(730120, 4)},
      {3, LittleEndian(5, 4)},
      {4, LittleEndian(1, 2)},
      {5, LittleEndian(uint16_t(-32768), 2)},
      {6, LittleEndian(uint32_t(INT32_MIN), 4)},
      {7, LittleEndian(std::bit_cast<uint64_t>(1e300), 8)},
      {8, std::vector<uint8_t>(bcd, bcd + kBcdSize)},
      {9, {1, 2, 3, 0, 5, 6}},
      {10, LittleEndian(43200000, 4)},
      {11, LittleEndian(std::bit_cast<uint64_t>(6.3e13), 8)},
      {12, LittleEndian(40000, 2)},
      {13, LittleEndian(uint64_t(INT64_MAX), 8)},
      {14, LittleEndian(77, 4)},
      {15, LittleEndian(std::bit_cast<uint64_t>(12.5), 8)},
  };
  std::vector<uint8_t> record = Buffer(*all);
  ASSERT_EQ(all->GetRecordSize(), all->RecordBufferSize());
  // The fields are all put before the first one is read back, so a put that spilled into a
  // neighbouring field would be caught by that neighbour's comparison.
  for (const auto& [n, image] : values) all->PutField(n, record.data(), image.data());
  for (const auto& [n, image] : values) {
    std::vector<uint8_t> value(256, 0);
    bool isNull = true;
    all->GetField(n, record.data(), isNull, value.data());
    EXPECT_FALSE(isNull) << n;
    EXPECT_EQ(image, std::vector<uint8_t>(value.begin(), value.begin() + image.size())) << n;
  }
  // Field 14 has no storage of its own among the fields: its value is kept in the record's
  // auto-increment slot. Putting null into it changes nothing, so it still reads as 77 and not
  // null below.
  EXPECT_EQ(77u, LoadU32(record.data() + RecordSlot::AutoInc));
  // Null for all of them, the auto-increment field excepted.
  for (const auto& [n, image] : values) all->PutField(n, record.data(), nullptr);
  for (const auto& [n, image] : values) {
    bool isNull = false;
    all->GetField(n, record.data(), isNull, nullptr);
    EXPECT_EQ(n != 14, isNull) << n;
  }
  EXPECT_EQ(77u, LoadU32(record.data() + RecordSlot::AutoInc));
  EXPECT_EQ(1u, all->GetBlobFieldCount());
}

}  // namespace
