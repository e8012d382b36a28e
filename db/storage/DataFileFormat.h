#pragma once
// The data file (".DAT") of a table: every row of the table lives here.
//
//   offset                                         size
//   0                                              127           header
//   127                                            768 x fields  field descriptors, field 1 first
//   127 + 768 x fields + (n - 1) x record size     record size   record slot n (n from 1)
//
// All integers are little-endian. A short string[n] is a length byte and n
// bytes of characters; the bytes past the length are not significant.
//
// Two regions far beyond any real data are only ever locked, never written:
// the byte 0xFFFFFFFF is the table's write mutex, and the byte
// 0xFFFFFFFE - n is the lock of record n. A data file never grows past
// 4,000,000,000 bytes and never holds more than 200,000,000 slots, so the
// lock bytes (4,094,967,294 to 4,294,967,293) never touch data.
//
// Header (127 bytes):
//   0    4  change counter: raised by every header write, 0 when emptied;
//           the only thing another opener compares to notice a change
//   4    4  BLOB block size in bytes; 0 means 512; only the low 16 bits count
//   8    1  file format version, 5
//   9    4  head of the free-slot chain: the most recently freed slot, or 0
//   13   4  next record number = slots in the file + 1
//   17   4  last auto-increment value given out (after 0x7FFFFFFF comes 1)
//   21   2  record size in bytes
//   23   2  field count, 1 to 1024
//   25   2  number of BLOB fields, at most 128
//   27   8  time of the last header write: float days since 1899-12-30, local
//           time, minus 693594.0
//   35   51 table description, short string[50]; characters scrambled when
//           the table is encrypted
//   86   1  encrypted flag
//   87   16 table password, short string[15]; characters scrambled; empty
//           when the table is not encrypted
//   103  2  language id of the collation (0 = byte order)
//   105  2  sort id of the collation
//   107  2  user major version (the application's own)
//   109  2  user minor version
//   111  1  header-modified flag as it stood when written; ignored on read
//   112  4  last BLOB id given out (after 0x7FFFFFFF comes 1)
//   116  8  version of the engine that last wrote the header, signed 64-bit
//           fixed point with four decimals (32700 = 3.27)
//   124  3  reserved, zero
//
// Field descriptor (768 bytes; the same image travels through the engine):
//   0    2  field number = the field's position, 1 to field count
//   2    31 name, short string[30]
//   33   51 description, short string[50]
//   84   1  data type (DataType below; 0 is invalid)
//   85   1  subtype (SubType below)
//   86   1  declared size: 1 to 250 for string, bytes and type 15; else 0
//   87   1  declared decimals (BCD only)
//   88   1  physical size (FieldPhysicalSize)
//   89   1  physical decimals, a copy of the declared decimals
//   90   2  offset of the field in the record
//   92   1  required flag
//   93   1  character case: 0 as entered, 1 lower, 2 upper
//   94   51 minimum value text, short string[50]
//   145  51 maximum value text, short string[50]
//   196  51 default value text, short string[50]
//   247  1  calculated-column flag (no space in the record)
//   248  4  in memory: handle of the compiled calculated expression in its
//           side table; always 0 in the file
//   252  1  internal-field flag (SQL auxiliary columns); 0 in the file
//   253  1  descending flag, when the descriptor names a sort field
//   254  101 origin text, short string[100] ("table.field" for result columns)
//   355  2  origin field number
//   357  2  field position, filled in copies returned by field lookups
//   359  101 origin database name, short string[100]
//   460  308 reserved, zero
//
// Record slot (record size bytes):
//   0    1  status: 0 active, 1 free
//   1    4  active: its own record number; free: the next free slot, 0 at end
//   5    4  auto-increment value (every auto-increment field lives here)
//   9    .. each stored field in descriptor order (neither auto-increment nor
//           calculated): an indicator byte (1 value, 0 null), then the
//           physical-size value bytes
//
// Record size = 9 + sum over stored fields of (physical size + 1).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "db/base/KeyImages.h"
#include "db/storage/LittleEndian.h"

// Data type codes of a field descriptor (offset 84): the engine-wide field
// types, plus the codes only the file format knows.
namespace DataType {
constexpr uint8_t Invalid = 0;
constexpr uint8_t String = fldString;
constexpr uint8_t Date = fldDate;
constexpr uint8_t Blob = fldBlob;
constexpr uint8_t Boolean = fldBoolean;
constexpr uint8_t SmallInt = fldSmallInt;
constexpr uint8_t Integer = fldInteger;
constexpr uint8_t Float = fldFloat;
constexpr uint8_t Bcd = fldBcd;
constexpr uint8_t Bytes = fldBytes;
constexpr uint8_t Time = fldTime;
constexpr uint8_t TimeStamp = fldTimeStamp;
constexpr uint8_t Word = fldWord;
constexpr uint8_t Type13 = 13;
constexpr uint8_t Type14 = 14;
constexpr uint8_t Type15 = 15;
constexpr uint8_t Type16 = 16;
constexpr uint8_t Type17 = 17;
constexpr uint8_t LargeInt = fldLargeInt;
}  // namespace DataType

// Subtype codes (offset 85).
namespace SubType {
constexpr uint8_t None = 0;
constexpr uint8_t Money = 21;
constexpr uint8_t Memo = 22;
constexpr uint8_t Binary = 23;
constexpr uint8_t Graphic = 26;
constexpr uint8_t AutoInc = 29;
}  // namespace SubType

namespace DataFileLimits {
constexpr uint32_t HeaderSize = 127;
constexpr uint32_t DescriptorSize = 768;
constexpr uint8_t FormatVersion = 5;
// 3.27 in four-decimal fixed point.
constexpr int64_t EngineVersion = 32700;
// Stored header times are the date-time value minus this many days.
constexpr double TimeBias = 693594.0;
constexpr uint16_t DefaultBlobBlockSize = 512;
constexpr uint16_t MaxFields = 1024;
constexpr uint16_t MaxBlobFields = 128;
constexpr uint32_t MaxRecordSize = 65535;
constexpr uint32_t MaxRecords = 200000000;
constexpr uint64_t MaxFileBytes = 4000000000ull;
// Declared sizes of string, bytes and type-15 fields run from 1 to this.
constexpr uint8_t MaxDeclaredSize = 250;
}  // namespace DataFileLimits

// Byte-range lock positions; never data.
namespace DataFileLocks {
constexpr int64_t WriteMutex = 0xFFFFFFFFll;
// The lock byte of record n (n from 1).
constexpr int64_t RecordLock(uint32_t n) { return 0xFFFFFFFEll - int64_t(n); }
// The whole record-lock area: the lock bytes of records 1 to 200,000,001.
constexpr int64_t AllRecordsFirst = RecordLock(DataFileLimits::MaxRecords + 1);
constexpr int64_t AllRecordsLength = int64_t(DataFileLimits::MaxRecords) + 1;
static_assert(AllRecordsFirst == 0xF4143DFDll);
static_assert(RecordLock(DataFileLimits::MaxRecords) > int64_t(DataFileLimits::MaxFileBytes));
}  // namespace DataFileLocks

// The offsets inside a record slot.
namespace RecordSlot {
constexpr uint32_t Status = 0;
constexpr uint32_t Link = 1;
constexpr uint32_t AutoInc = 5;
constexpr uint32_t FirstField = 9;
constexpr uint8_t Active = 0;
constexpr uint8_t Free = 1;
}  // namespace RecordSlot

// The physical size of a field of this type and declared size: the bytes of
// its value in a record slot, after its indicator byte.
uint8_t FieldPhysicalSize(uint8_t dataType, uint8_t declaredSize);

// Whole numbers, dates and times: held as integers, so equal values have
// equal bytes and their keys order as the values compare.
bool HoldsWholeNumber(uint8_t dataType);

// The 127-byte header image.
class TDataHeader {
 public:
  static constexpr size_t Size = DataFileLimits::HeaderSize;
  std::array<uint8_t, Size> Bytes{};

  uint8_t* Data() { return Bytes.data(); }
  const uint8_t* Data() const { return Bytes.data(); }
  void Clear() { Bytes.fill(0); }

  uint32_t ChangeCount() const { return LoadU32(at(kChangeCount)); }
  void SetChangeCount(uint32_t v) { StoreU32(at(kChangeCount), v); }
  uint32_t BlobBlockSizeField() const { return LoadU32(at(kBlobBlockSize)); }
  void SetBlobBlockSizeField(uint32_t v) { StoreU32(at(kBlobBlockSize), v); }
  // The block size a BLOB file of this table uses: 0 stands for 512.
  uint16_t BlobBlockSize() const {
    uint16_t v = uint16_t(BlobBlockSizeField());
    return v ? v : DataFileLimits::DefaultBlobBlockSize;
  }
  uint8_t Version() const { return Bytes[kVersion]; }
  void SetVersion(uint8_t v) { Bytes[kVersion] = v; }
  uint32_t FirstFreeRecord() const { return LoadU32(at(kFirstFree)); }
  void SetFirstFreeRecord(uint32_t v) { StoreU32(at(kFirstFree), v); }
  uint32_t NextRecordNumber() const { return LoadU32(at(kNextRecord)); }
  void SetNextRecordNumber(uint32_t v) { StoreU32(at(kNextRecord), v); }
  uint32_t LastAutoIncValue() const { return LoadU32(at(kLastAutoInc)); }
  void SetLastAutoIncValue(uint32_t v) { StoreU32(at(kLastAutoInc), v); }
  uint16_t RecordSize() const { return LoadU16(at(kRecordSize)); }
  void SetRecordSize(uint16_t v) { StoreU16(at(kRecordSize), v); }
  uint16_t FieldCount() const { return LoadU16(at(kFieldCount)); }
  void SetFieldCount(uint16_t v) { StoreU16(at(kFieldCount), v); }
  uint16_t BlobFieldCount() const { return LoadU16(at(kBlobFieldCount)); }
  void SetBlobFieldCount(uint16_t v) { StoreU16(at(kBlobFieldCount), v); }
  double LastWriteTime() const { return LoadF64(at(kLastWrite)); }
  void SetLastWriteTime(double v) { StoreF64(at(kLastWrite), v); }
  // Description and password as stored: characters still scrambled when the
  // table is encrypted.
  std::string StoredDescription() const { return LoadShortString(at(kDescription), kDescriptionLen); }
  void SetStoredDescription(std::string_view v) { StoreShortString(at(kDescription), kDescriptionLen, v); }
  bool Encrypted() const { return Bytes[kEncrypted] != 0; }
  void SetEncrypted(bool v) { Bytes[kEncrypted] = v ? 1 : 0; }
  std::string StoredPassword() const { return LoadShortString(at(kPassword), kPasswordLen); }
  void SetStoredPassword(std::string_view v) { StoreShortString(at(kPassword), kPasswordLen, v); }
  uint16_t LanguageId() const { return LoadU16(at(kLanguageId)); }
  void SetLanguageId(uint16_t v) { StoreU16(at(kLanguageId), v); }
  uint16_t SortId() const { return LoadU16(at(kSortId)); }
  void SetSortId(uint16_t v) { StoreU16(at(kSortId), v); }
  uint16_t UserMajorVersion() const { return LoadU16(at(kUserMajor)); }
  void SetUserMajorVersion(uint16_t v) { StoreU16(at(kUserMajor), v); }
  uint16_t UserMinorVersion() const { return LoadU16(at(kUserMinor)); }
  void SetUserMinorVersion(uint16_t v) { StoreU16(at(kUserMinor), v); }
  bool Modified() const { return Bytes[kModified] != 0; }
  void SetModified(bool v) { Bytes[kModified] = v ? 1 : 0; }
  uint32_t LastBlobId() const { return LoadU32(at(kLastBlobId)); }
  void SetLastBlobId(uint32_t v) { StoreU32(at(kLastBlobId), v); }
  int64_t EngineVersion() const { return LoadI64(at(kEngineVersion)); }
  void SetEngineVersion(int64_t v) { StoreI64(at(kEngineVersion), v); }

  // Capacities of the two texts, in characters.
  static constexpr size_t kDescriptionLen = 50;
  static constexpr size_t kPasswordLen = 15;
  // Where the characters of the two texts start (past their length bytes),
  // for scrambling them in place.
  static constexpr size_t kDescriptionChars = 36;
  static constexpr size_t kPasswordChars = 88;

 private:
  static constexpr size_t kChangeCount = 0, kBlobBlockSize = 4, kVersion = 8, kFirstFree = 9,
                          kNextRecord = 13, kLastAutoInc = 17, kRecordSize = 21, kFieldCount = 23,
                          kBlobFieldCount = 25, kLastWrite = 27, kDescription = 35, kEncrypted = 86,
                          kPassword = 87, kLanguageId = 103, kSortId = 105, kUserMajor = 107,
                          kUserMinor = 109, kModified = 111, kLastBlobId = 112, kEngineVersion = 116,
                          kReserved = 124;
  static_assert(kDescription + 1 == kDescriptionChars && kPassword + 1 == kPasswordChars);
  static_assert(kReserved + 3 == Size);
  uint8_t* at(size_t off) { return Bytes.data() + off; }
  const uint8_t* at(size_t off) const { return Bytes.data() + off; }
};
static_assert(sizeof(TDataHeader) == 127);

// One 768-byte field descriptor, on disk and in memory alike.
class TFieldDescriptor {
 public:
  static constexpr size_t Size = DataFileLimits::DescriptorSize;
  // What a table field's origin shares with every other field of its table,
  // as stored: the text "table." (cut as the joined origin cuts it) over
  // zeros, its length, and the origin database.
  struct TTableOrigin {
    std::array<uint8_t, 101> Table{};
    size_t TableLength = 0;
    std::array<uint8_t, 101> Database{};
  };
  std::array<uint8_t, Size> Bytes{};

  uint8_t* Data() { return Bytes.data(); }
  const uint8_t* Data() const { return Bytes.data(); }
  void Clear() { Bytes.fill(0); }

  TFieldDescriptor() = default;
  // A stored descriptor with the origin "table.column" (its own name as the
  // column, its own number as the origin field) and the origin database set:
  // the same bytes as a copy followed by SetOrigin, SetOriginFieldNumber and
  // SetOriginDatabase, each byte written once. A cursor makes one for every
  // field at every open.
  TFieldDescriptor(const TFieldDescriptor& stored, const TTableOrigin& origin) : Bytes(WithOrigin(stored, origin)) {}
  static TTableOrigin TableOrigin(std::string_view table, std::string_view database) {
    TTableOrigin origin;
    size_t length = std::min(table.size(), origin.Table.size() - 1);
    std::memcpy(origin.Table.data() + 1, table.data(), length);
    if (length < origin.Table.size() - 1) origin.Table[1 + length++] = '.';
    origin.TableLength = length;
    StoreShortString(origin.Database.data(), origin.Database.size() - 1, database);
    return origin;
  }

  uint16_t FieldNumber() const { return LoadU16(at(kFieldNumber)); }
  void SetFieldNumber(uint16_t v) { StoreU16(at(kFieldNumber), v); }
  std::string Name() const { return LoadShortString(at(kName), 30); }
  std::string_view NameView() const { return ShortStringView(at(kName), 30); }
  void SetName(std::string_view v) { StoreShortString(at(kName), 30, v); }
  std::string Description() const { return LoadShortString(at(kDescription), 50); }
  void SetDescription(std::string_view v) { StoreShortString(at(kDescription), 50, v); }
  uint8_t DataType() const { return Bytes[kDataType]; }
  void SetDataType(uint8_t v) { Bytes[kDataType] = v; }
  uint8_t SubType() const { return Bytes[kSubType]; }
  void SetSubType(uint8_t v) { Bytes[kSubType] = v; }
  uint8_t DeclaredSize() const { return Bytes[kDeclaredSize]; }
  void SetDeclaredSize(uint8_t v) { Bytes[kDeclaredSize] = v; }
  uint8_t DeclaredDecimals() const { return Bytes[kDeclaredDecimals]; }
  void SetDeclaredDecimals(uint8_t v) { Bytes[kDeclaredDecimals] = v; }
  uint8_t PhysicalSize() const { return Bytes[kPhysicalSize]; }
  void SetPhysicalSize(uint8_t v) { Bytes[kPhysicalSize] = v; }
  uint8_t PhysicalDecimals() const { return Bytes[kPhysicalDecimals]; }
  void SetPhysicalDecimals(uint8_t v) { Bytes[kPhysicalDecimals] = v; }
  uint16_t RecordOffset() const { return LoadU16(at(kOffset)); }
  void SetRecordOffset(uint16_t v) { StoreU16(at(kOffset), v); }
  bool Required() const { return Bytes[kRequired] != 0; }
  void SetRequired(bool v) { Bytes[kRequired] = v ? 1 : 0; }
  uint8_t CharCase() const { return Bytes[kCharCase]; }
  void SetCharCase(uint8_t v) { Bytes[kCharCase] = v; }
  std::string MinValue() const { return LoadShortString(at(kMinValue), 50); }
  std::string_view MinValueView() const { return ShortStringView(at(kMinValue), 50); }
  void SetMinValue(std::string_view v) { StoreShortString(at(kMinValue), 50, v); }
  std::string MaxValue() const { return LoadShortString(at(kMaxValue), 50); }
  std::string_view MaxValueView() const { return ShortStringView(at(kMaxValue), 50); }
  void SetMaxValue(std::string_view v) { StoreShortString(at(kMaxValue), 50, v); }
  std::string DefaultValue() const { return LoadShortString(at(kDefaultValue), 50); }
  std::string_view DefaultValueView() const { return ShortStringView(at(kDefaultValue), 50); }
  void SetDefaultValue(std::string_view v) { StoreShortString(at(kDefaultValue), 50, v); }
  bool Calculated() const { return Bytes[kCalculated] != 0; }
  void SetCalculated(bool v) { Bytes[kCalculated] = v ? 1 : 0; }
  // Handle of the compiled calculated expression in its side table; 0 means
  // none and is what every stored descriptor holds.
  uint32_t CalcExpressionHandle() const { return LoadU32(at(kCalcHandle)); }
  void SetCalcExpressionHandle(uint32_t v) { StoreU32(at(kCalcHandle), v); }
  bool Internal() const { return Bytes[kInternal] != 0; }
  void SetInternal(bool v) { Bytes[kInternal] = v ? 1 : 0; }
  bool Descending() const { return Bytes[kDescending] != 0; }
  void SetDescending(bool v) { Bytes[kDescending] = v ? 1 : 0; }
  std::string Origin() const { return LoadShortString(at(kOrigin), 100); }
  void SetOrigin(std::string_view v) { StoreShortString(at(kOrigin), 100, v); }
  // The origin "table.column", cut to its capacity as the joined text would be.
  void SetOrigin(std::string_view table, std::string_view column) {
    StoreJoinedShortString(at(kOrigin), 100, table, '.', column);
  }
  uint16_t OriginFieldNumber() const { return LoadU16(at(kOriginField)); }
  void SetOriginFieldNumber(uint16_t v) { StoreU16(at(kOriginField), v); }
  uint16_t Position() const { return LoadU16(at(kPosition)); }
  void SetPosition(uint16_t v) { StoreU16(at(kPosition), v); }
  std::string OriginDatabase() const { return LoadShortString(at(kOriginDatabase), 100); }
  void SetOriginDatabase(std::string_view v) { StoreShortString(at(kOriginDatabase), 100, v); }

  // An auto-increment field keeps its value in the slot's fixed place.
  bool IsAutoInc() const { return DataType() == DataType::Integer && SubType() == SubType::AutoInc; }
  // The field has its indicator and value bytes in the record.
  bool IsStored() const { return !IsAutoInc() && !Calculated(); }
  // The bytes the field takes in the record: indicator plus value.
  uint32_t StoredSize() const { return IsStored() ? PhysicalSize() + 1u : 0u; }
  // Sets the physical size and decimals from the type and declared values.
  void ComputePhysicalSize() {
    SetPhysicalSize(FieldPhysicalSize(DataType(), DeclaredSize()));
    SetPhysicalDecimals(DeclaredDecimals());
  }

 private:
  static constexpr size_t kFieldNumber = 0, kName = 2, kDescription = 33, kDataType = 84, kSubType = 85,
                          kDeclaredSize = 86, kDeclaredDecimals = 87, kPhysicalSize = 88,
                          kPhysicalDecimals = 89, kOffset = 90, kRequired = 92, kCharCase = 93,
                          kMinValue = 94, kMaxValue = 145, kDefaultValue = 196, kCalculated = 247,
                          kCalcHandle = 248, kInternal = 252, kDescending = 253, kOrigin = 254,
                          kOriginField = 355, kPosition = 357, kOriginDatabase = 359, kReserved = 460;
  static_assert(kOriginDatabase + 101 == kReserved && kReserved + 308 == Size);
  uint8_t* at(size_t off) { return Bytes.data() + off; }
  const uint8_t* at(size_t off) const { return Bytes.data() + off; }
  static_assert(kOriginField - kOrigin == std::tuple_size_v<decltype(TTableOrigin::Table)> &&
                kReserved - kOriginDatabase == std::tuple_size_v<decltype(TTableOrigin::Database)>);
  // Returned by name into the member: the bytes are not cleared first. The
  // origin's zeros come with the table's part; only the column is written.
  static std::array<uint8_t, Size> WithOrigin(const TFieldDescriptor& stored, const TTableOrigin& origin) {
    std::array<uint8_t, Size> bytes;
    uint8_t* b = bytes.data();
    std::memcpy(b, stored.at(0), kOrigin);
    std::memcpy(b + kOrigin, origin.Table.data(), origin.Table.size());
    const std::string_view column = stored.NameView();
    const size_t rest = std::min(column.size(), origin.Table.size() - 1 - origin.TableLength);
    std::memcpy(b + kOrigin + 1 + origin.TableLength, column.data(), rest);
    b[kOrigin] = uint8_t(origin.TableLength + rest);
    StoreU16(b + kOriginField, stored.FieldNumber());
    std::memcpy(b + kPosition, stored.at(kPosition), kOriginDatabase - kPosition);
    std::memcpy(b + kOriginDatabase, origin.Database.data(), origin.Database.size());
    std::memcpy(b + kReserved, stored.at(kReserved), Size - kReserved);
    return bytes;
  }

 public:
  // The leading bytes that hold everything an opener's header check reads
  // (number, name, type, sizes, offset, limit and default texts); the
  // calculated flag and what follows it are not looked at.
  static constexpr size_t CheckedBytes = kCalculated;
};
static_assert(sizeof(TFieldDescriptor) == 768);

// Byte offset of record slot n (from 1), in 64 bits.
inline int64_t RecordSlotOffset(uint16_t fieldCount, uint16_t recordSize, uint32_t n) {
  return int64_t(DataFileLimits::HeaderSize) + int64_t(DataFileLimits::DescriptorSize) * fieldCount +
         (int64_t(n) - 1) * recordSize;
}
