/*
 * Pins the byte layout of the data file's header and field descriptors, and the arithmetic for
 * record slots and lock bytes. Most image tests fill a TDataHeader or TFieldDescriptor through its
 * setters and compare the raw bytes with literal values, so an error shared by a setter and its
 * getter still shows. Others compare two ways of building the same descriptor. A failure here
 * means that existing files would be read or written differently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/storage/DataFileFormat.h"

namespace {

// Each header field lands at its documented offset, little-endian.
TEST(DataHeaderImage, FieldsSitAtTheirOffsets) {
  TDataHeader h;
  // The bytes within a value differ, so a reversed order shows up at once: 0x04030201 must be
  // stored as 1, 2, 3, 4.
  h.SetChangeCount(0x04030201);
  h.SetBlobBlockSizeField(0x00010400);
  h.SetVersion(5);
  h.SetFirstFreeRecord(0x11121314);
  h.SetNextRecordNumber(0x21222324);
  h.SetLastAutoIncValue(0x31323334);
  h.SetRecordSize(0x4142);
  h.SetFieldCount(0x0403);
  h.SetBlobFieldCount(0x0080);
  h.SetEncrypted(true);
  h.SetLanguageId(0x5152);
  h.SetSortId(0x6162);
  h.SetUserMajorVersion(0x7172);
  h.SetUserMinorVersion(0x8182);
  h.SetModified(true);
  h.SetLastBlobId(0x91929394);
  // 32700 is 0x7FBC, stored as BC 7F and followed by six zero bytes: the field takes eight bytes,
  // 116 to 123.
  h.SetEngineVersion(32700);
  const uint8_t* b = h.Data();
  struct Case { size_t off; std::vector<uint8_t> bytes; } cases[] = {
      {0, {1, 2, 3, 4}},       {4, {0x00, 0x04, 0x01, 0}}, {8, {5}},
      {9, {0x14, 0x13, 0x12, 0x11}}, {13, {0x24, 0x23, 0x22, 0x21}}, {17, {0x34, 0x33, 0x32, 0x31}},
      {21, {0x42, 0x41}},      {23, {0x03, 0x04}},          {25, {0x80, 0}},
      {86, {1}},               {103, {0x52, 0x51}},         {105, {0x62, 0x61}},
      {107, {0x72, 0x71}},     {109, {0x82, 0x81}},         {111, {1}},
      {112, {0x94, 0x93, 0x92, 0x91}}, {116, {0xBC, 0x7F, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(0, std::memcmp(b + c.off, c.bytes.data(), c.bytes.size())) << "offset " << c.off;
  EXPECT_EQ(h.BlobBlockSize(), 0x0400) << "only the low 16 bits count";
  // No setter reaches the last three of the header's 127 bytes, so they must still be zero.
  for (size_t i = 124; i < 127; ++i) EXPECT_EQ(b[i], 0);
}

TEST(DataHeaderImage, BlobBlockSizeZeroReadsAs512) {
  TDataHeader h;
  EXPECT_EQ(h.BlobBlockSize(), 512);
  // The whole field is not zero here, but the part that counts is; the fallback to 512 has to test
  // the low 16 bits.
  h.SetBlobBlockSizeField(0x10000);  // low 16 bits zero
  EXPECT_EQ(h.BlobBlockSize(), 512);
}

TEST(DataHeaderImage, TextsAreShortStringsCutToCapacity) {
  TDataHeader h;
  h.SetStoredDescription(std::string(60, 'd'));
  h.SetStoredPassword("0123456789abcdefghij");
  // Each text is a length byte followed by its characters. The cut protects the neighbours: 35 + 1
  // + 50 ends at the encryption flag at 86, and 87 + 1 + 15 at the language id at 103.
  EXPECT_EQ(h.Data()[35], 50);
  EXPECT_EQ(h.Data()[87], 15);
  EXPECT_EQ(h.StoredDescription(), std::string(50, 'd'));
  EXPECT_EQ(h.StoredPassword(), "0123456789abcde");
  EXPECT_EQ(h.Data()[TDataHeader::kPasswordChars], '0');
  EXPECT_EQ(h.Data()[TDataHeader::kDescriptionChars], 'd');
  // A damaged length byte never reads past the field.
  h.Data()[87] = 200;
  EXPECT_EQ(h.StoredPassword().size(), 15u);
}

TEST(DataHeaderImage, LastWriteTimeIsALittleEndianDouble) {
  TDataHeader h;
  h.SetLastWriteTime(1.5);
  // 1.5 is 0x3FF8000000000000 as an IEEE double, so the two nonzero bytes come last.
  uint8_t expect[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  EXPECT_EQ(0, std::memcmp(h.Data() + 27, expect, 8));
  EXPECT_EQ(h.LastWriteTime(), 1.5);
}

TEST(FieldDescriptorImage, FieldsSitAtTheirOffsets) {
  TFieldDescriptor d;
  d.SetFieldNumber(0x0201);
  d.SetName("Name");
  d.SetDescription("Desc");
  d.SetDataType(DataType::Bcd);
  d.SetSubType(SubType::Money);
  d.SetDeclaredSize(0);
  d.SetDeclaredDecimals(4);
  d.SetPhysicalSize(34);
  d.SetPhysicalDecimals(4);
  d.SetRecordOffset(0x1234);
  d.SetRequired(true);
  d.SetCharCase(2);
  d.SetMinValue("1");
  d.SetMaxValue("99");
  d.SetDefaultValue("5");
  d.SetCalculated(true);
  d.SetCalcExpressionHandle(0xA1A2A3A4);
  d.SetInternal(true);
  d.SetDescending(true);
  d.SetOrigin("T.F");
  d.SetOriginFieldNumber(0x0706);
  d.SetPosition(0x0908);
  d.SetOriginDatabase("DB");
  const uint8_t* b = d.Data();
  // The texts reserve their full capacity whatever they hold: the name at 2 has room for 30
  // characters and the next field starts at 33; the origin at 254 has room for 100 and ends at
  // 355.
  struct Case { size_t off; std::vector<uint8_t> bytes; } cases[] = {
      {0, {1, 2}}, {2, {4, 'N', 'a', 'm', 'e'}}, {33, {4, 'D', 'e', 's', 'c'}}, {84, {8, 21, 0, 4, 34, 4}},
      {90, {0x34, 0x12}}, {92, {1, 2}}, {94, {1, '1'}}, {145, {2, '9', '9'}}, {196, {1, '5'}},
      {247, {1, 0xA4, 0xA3, 0xA2, 0xA1, 1, 1}}, {254, {3, 'T', '.', 'F'}}, {355, {6, 7, 8, 9}},
      {359, {2, 'D', 'B'}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(0, std::memcmp(b + c.off, c.bytes.data(), c.bytes.size())) << "offset " << c.off;
  for (size_t i = 460; i < 768; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(d.Name(), "Name");
  EXPECT_EQ(d.Origin(), "T.F");
}

// An origin stored from its table and column lays the same bytes as the
// joined text stored, at every length around the capacity's cut, over a
// descriptor whose origin held a longer text before.
TEST(FieldDescriptorImage, OriginFromTableAndColumnMatchesTheJoinedText) {
  // The joined text is cut at 100 characters. 98 + 1 + 1 just fits, 98 and 5 keep one column
  // character, 99 leaves room for the dot alone, and from 100 on even the dot is lost.
  struct Case { size_t table, column; } cases[] = {
      {5, 4}, {0, 7}, {6, 0}, {0, 0}, {98, 1}, {98, 5}, {99, 0}, {99, 3}, {100, 2}, {101, 9}, {150, 30}, {60, 30},
  };
  for (const auto& c : cases) {
    const std::string table(c.table, 'T'), column(c.column, 'c');
    TFieldDescriptor joined, direct;
    // The longer text leaves bytes behind it, so the comparison also covers what each setter does
    // with the room after a shorter origin.
    joined.SetOrigin(std::string(100, 'x'));
    direct.SetOrigin(std::string(100, 'x'));
    joined.SetOrigin((table + "." + column).substr(0, 100));
    direct.SetOrigin(table, column);
    EXPECT_EQ(0, std::memcmp(joined.Data(), direct.Data(), TFieldDescriptor::Size))
        << "table " << c.table << ", column " << c.column;
  }
  TFieldDescriptor d;
  d.SetName("Badge");
  EXPECT_EQ(d.NameView(), "Badge");
  d.SetOrigin("Holders", d.NameView());
  EXPECT_EQ(d.Origin(), "Holders.Badge");
}

// The copy made with its origin in place has the bytes of the copy with its
// origin, origin field and origin database set afterwards: over a stored
// descriptor with every byte set (an origin left in the file, a reserved tail
// written by someone else), at names and texts around the capacities' cuts.
TEST(FieldDescriptorImage, CopyWithOriginMatchesCopyThenSetOrigin) {
  struct Case { size_t table, name, database; } cases[] = {
      {5, 4, 2}, {0, 0, 0}, {0, 30, 100}, {98, 1, 99}, {99, 3, 101}, {100, 30, 150}, {150, 0, 0}, {69, 30, 40},
  };
  for (const auto& c : cases) {
    TFieldDescriptor stored;
    // Neighbouring bytes differ, so a misplaced copy is noticed. The pattern puts 0x8E into the
    // name's length byte, which is why a real name is set next.
    for (size_t i = 0; i < TFieldDescriptor::Size; ++i) stored.Bytes[i] = uint8_t(0x80 + i * 7);
    stored.SetName(std::string(c.name, 'n'));
    // The number varies with the case and its two bytes differ, so the origin field number must
    // really come from this descriptor.
    stored.SetFieldNumber(uint16_t(0x0300 + c.name));
    const std::string table(c.table, 'T'), database(c.database, 'D');
    TFieldDescriptor longWay(stored);
    // The view reads the name inside the same descriptor that is being written; name and origin
    // occupy separate bytes, so the write does not disturb it.
    longWay.SetOrigin(table, longWay.NameView());
    longWay.SetOriginFieldNumber(longWay.FieldNumber());
    longWay.SetOriginDatabase(database);
    const TFieldDescriptor direct(stored, TFieldDescriptor::TableOrigin(table, database));
    for (size_t i = 0; i < TFieldDescriptor::Size; ++i)
      ASSERT_EQ(longWay.Bytes[i], direct.Bytes[i])
          << "byte " << i << ", table " << c.table << ", name " << c.name << ", database " << c.database;
  }
}

TEST(FieldDescriptorImage, PhysicalSizeByType) {
  // Three rules appear: type 1 adds a length byte to its declared size, types 0, 9, 15, 16, 17 and
  // 19 use the declared size as it is, and the others have a fixed size.
  struct Case { uint8_t type, declared, physical; } cases[] = {
      {1, 20, 21}, {1, 250, 251}, {2, 0, 4},  {3, 0, 8},  {4, 0, 2},   {5, 0, 2},  {6, 0, 4},
      {7, 0, 8},   {8, 0, 34},    {9, 17, 17}, {10, 0, 4}, {11, 0, 8},  {12, 0, 2}, {13, 0, 4},
      {14, 0, 10}, {15, 9, 9},    {16, 7, 7},  {17, 3, 3}, {18, 0, 8},  {0, 5, 5},  {19, 6, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldPhysicalSize(c.type, c.declared), c.physical) << int(c.type);
    TFieldDescriptor d;
    d.SetDataType(c.type);
    d.SetDeclaredSize(c.declared);
    d.SetDeclaredDecimals(2);
    d.ComputePhysicalSize();
    EXPECT_EQ(d.PhysicalSize(), c.physical);
    EXPECT_EQ(d.PhysicalDecimals(), 2);
  }
}

TEST(FieldDescriptorImage, StoredSizeLeavesOutAutoIncAndCalculated) {
  TFieldDescriptor d;
  d.SetDataType(DataType::Integer);
  d.ComputePhysicalSize();
  // An integer's four bytes plus one more per stored field. Auto-increment and calculated fields
  // count as 0 in this sum.
  EXPECT_EQ(d.StoredSize(), 5u);
  d.SetSubType(SubType::AutoInc);
  EXPECT_TRUE(d.IsAutoInc());
  EXPECT_EQ(d.StoredSize(), 0u);
  d.SetSubType(0);
  d.SetCalculated(true);
  EXPECT_EQ(d.StoredSize(), 0u);
}

TEST(DataFileLayout, SlotsAndLockBytes) {
  EXPECT_EQ(RecordSlotOffset(2, 100, 1), 127 + 1536);
  // The product is about 13 * 10^12, far past 32 bits, so the offset has to be computed in 64
  // bits.
  EXPECT_EQ(RecordSlotOffset(1024, 65535, 200000000), 127 + 768ll * 1024 + 199999999ll * 65535);
  EXPECT_EQ(DataFileLocks::RecordLock(1), 4294967293ll);
  EXPECT_EQ(DataFileLocks::WriteMutex, 4294967295ll);
  // Record 1's lock is the last byte of the range covering all records, and the write mutex two
  // bytes above it lies outside that range.
  EXPECT_EQ(DataFileLocks::AllRecordsFirst + DataFileLocks::AllRecordsLength - 1, DataFileLocks::RecordLock(1));
}

}  // namespace
