#pragma once
// The index file (".IDX") of a table: every index of the table is a B-tree of
// pages in this one file, beside the data file.
//
//   offset       size   content
//   0            4096   header
//   n x 4096     4096   page n, n = 1, 2, ... (0 stands for "no page")
//
// The file holds (next page number - 1) pages. Integers are little-endian;
// only the keys inside the pages are big-endian images (see IndexKeys.h).
// A short string[n] is a length byte followed by n characters.
//
// The 65,536 bytes from 4,294,901,759 to 4,294,967,294 are the table's lock
// area (IndexFile.h): never data, which the size limits below guarantee.
//
// Header (4096 bytes):
//   0     4      change counter; raised before every header write
//   4     4      reserved, 0
//   8     1      format version, 5
//   9     4      next page number: the number the next appended page gets
//   13    1      number of secondary indexes, 0 to 30
//   14    33x120 index descriptors 0 to 32 (descriptor i at 14 + 120 x i)
//   3974  4      active record count of the table (deleted ones not counted)
//   3978  1      internal primary index: the table has no user primary key
//   3979  1      header-modified flag as it stood when written; in memory, the
//                flag that the header needs writing; cleared on reading
//   3980  116    reserved, 0
//
// Descriptor slots: 0 the primary index (empty name; all zero when the
// primary index is internal); 1 to count the secondary indexes in creation
// order; the slot just past the count may keep the bytes of the last deleted
// secondary index, so that the next index created there takes over its
// free-page chain; 31 "sys Deleted", the deleted-records index; 32
// "sys Text", the text index.
//
// Index descriptor (120 bytes; also the index definition passed around):
//   0     31  name, short string[30]; compared case-insensitively
//   31    2   key length K in bytes
//   33    1   descending: the whole index runs downwards
//   34    1   case-insensitive: text key fields upper-cased by the locale
//   35    1   unique (the primary index always is)
//   36    1   compression of the leaf pages: 0 none, 1 duplicate prefix,
//             2 trailing zeros, 3 both
//   37    1   number of key fields, 0 to 16
//   38    16  per-field descending flags
//   54    32  key field numbers, 16 x u16; unused slots 0, no 0 before a used one
//   86    4   root page; 0 when the index is empty
//   90    4   head of the index's free-page chain; 0 when empty
//   94    1   reserved, written 0
//   95    1   scratch flag of header verification, otherwise 0
//   96    4   first data page (the text index keeps its parameters there)
//   100   1   branch entries carry no key counts
//   101   1   temporary: pages in a separate temporary file, descriptor
//             never written to disk
//   102   18  reserved, 0
//
// The page layout and the entry layouts are drawn in Page.h; the key layouts
// in IndexKeys.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/storage/LittleEndian.h"

namespace IndexFileLimits {
constexpr uint32_t BlockSize = 4096;
constexpr uint32_t HeaderSize = BlockSize;
constexpr uint8_t FormatVersion = 5;
constexpr uint32_t DescriptorSize = 120;
constexpr int DescriptorCount = 33;
constexpr int MaxSecondaryIndexes = 30;
constexpr int MaxKeyFields = 16;
constexpr size_t MaxIndexNameLength = 30;
// The sum of (key size + 1) over the key fields of one index.
constexpr uint16_t MaxKeyFieldBytes = 522;
// The auto-increment suffix that makes every key of a non-unique index distinct.
constexpr uint16_t UniqueSuffixSize = 4;
// The longest key: 522 bytes of fields plus the suffix of a non-unique index.
constexpr uint16_t MaxKeyLength = MaxKeyFieldBytes + UniqueSuffixSize;
// Growing the file stops before either limit, which keeps every page below
// the lock area.
constexpr uint32_t MaxPageNumber = 2000000000u;
constexpr uint64_t MaxFileBytes = 4000000000ull;
}  // namespace IndexFileLimits

// Index numbers of a table.
namespace IndexNumber {
constexpr uint8_t Primary = 0;
constexpr uint8_t FirstSecondary = 1;
constexpr uint8_t LastSecondary = 30;
constexpr uint8_t Deleted = 31;
constexpr uint8_t Text = 32;
// A cursor's current index in record-number order: no index at all.
constexpr uint8_t RecordOrder = 255;
}  // namespace IndexNumber

// The two system indexes as every new or repaired header defines them.
namespace SystemIndex {
constexpr std::string_view DeletedName = "sys Deleted";
constexpr uint16_t DeletedKeyLength = 5;
constexpr std::string_view TextName = "sys Text";
constexpr uint16_t TextKeyLength = 68;
constexpr uint8_t TextCompression = 3;
}  // namespace SystemIndex

// Compression modes of leaf pages: bit 0 duplicate prefix, bit 1 trailing zeros.
namespace KeyCompression {
constexpr uint8_t None = 0;
constexpr uint8_t Prefix = 1;
constexpr uint8_t Trailing = 2;
constexpr uint8_t Both = 3;
}  // namespace KeyCompression

// One 120-byte index descriptor.
class TIndexDescriptor {
 public:
  static constexpr size_t Size = IndexFileLimits::DescriptorSize;
  std::array<uint8_t, Size> Bytes{};

  uint8_t* Data() { return Bytes.data(); }
  const uint8_t* Data() const { return Bytes.data(); }
  void Clear() { Bytes.fill(0); }

  std::string Name() const { return LoadShortString(at(kName), IndexFileLimits::MaxIndexNameLength); }
  std::string_view NameView() const { return ShortStringView(at(kName), IndexFileLimits::MaxIndexNameLength); }
  // Cut to 30 characters.
  void SetName(std::string_view v) { StoreShortString(at(kName), IndexFileLimits::MaxIndexNameLength, v); }
  uint16_t KeyLength() const { return LoadU16(at(kKeyLength)); }
  void SetKeyLength(uint16_t v) { StoreU16(at(kKeyLength), v); }
  bool Descending() const { return Bytes[kDescending] != 0; }
  void SetDescending(bool v) { Bytes[kDescending] = v; }
  bool CaseInsensitive() const { return Bytes[kCaseInsensitive] != 0; }
  void SetCaseInsensitive(bool v) { Bytes[kCaseInsensitive] = v; }
  bool Unique() const { return Bytes[kUnique] != 0; }
  void SetUnique(bool v) { Bytes[kUnique] = v; }
  uint8_t Compression() const { return Bytes[kCompression]; }
  void SetCompression(uint8_t v) { Bytes[kCompression] = v; }
  uint8_t FieldCount() const { return Bytes[kFieldCount]; }
  void SetFieldCount(uint8_t v) { Bytes[kFieldCount] = v; }
  // k from 0 to 15.
  bool FieldDescending(int k) const { return Bytes[kFieldDescending + k] != 0; }
  void SetFieldDescending(int k, bool v) { Bytes[kFieldDescending + k] = v; }
  uint16_t FieldNumber(int k) const { return LoadU16(at(kFieldNumbers + 2 * k)); }
  void SetFieldNumber(int k, uint16_t v) { StoreU16(at(kFieldNumbers + 2 * k), v); }
  uint32_t RootPage() const { return LoadU32(at(kRootPage)); }
  void SetRootPage(uint32_t v) { StoreU32(at(kRootPage), v); }
  uint32_t FirstFreePage() const { return LoadU32(at(kFreePage)); }
  void SetFirstFreePage(uint32_t v) { StoreU32(at(kFreePage), v); }
  uint8_t Reserved94() const { return Bytes[kReserved94]; }
  void SetReserved94(uint8_t v) { Bytes[kReserved94] = v; }
  bool RemovalFlag() const { return Bytes[kRemovalFlag] != 0; }
  void SetRemovalFlag(bool v) { Bytes[kRemovalFlag] = v; }
  uint32_t DataRootPage() const { return LoadU32(at(kDataRootPage)); }
  void SetDataRootPage(uint32_t v) { StoreU32(at(kDataRootPage), v); }
  bool NoKeyCounts() const { return Bytes[kNoKeyCounts] != 0; }
  void SetNoKeyCounts(bool v) { Bytes[kNoKeyCounts] = v; }
  bool Temporary() const { return Bytes[kTemporary] != 0; }
  void SetTemporary(bool v) { Bytes[kTemporary] = v; }
  // Zeroes the 18 reserved bytes at the end.
  void ClearTrailingReserved() { std::memset(at(kReserved), 0, Size - kReserved); }

  // Takes the definition of src: key length, flags, compression and key
  // fields; the name and the page pointers stay.
  void CopyDefinitionFrom(const TIndexDescriptor& src) {
    SetKeyLength(src.KeyLength());
    SetDescending(src.Descending());
    SetCaseInsensitive(src.CaseInsensitive());
    SetUnique(src.Unique());
    SetNoKeyCounts(src.NoKeyCounts());
    SetCompression(src.Compression());
    SetFieldCount(src.FieldCount());
    std::memcpy(at(kFieldDescending), src.at(kFieldDescending), IndexFileLimits::MaxKeyFields);
    SetFieldNumbers(src.FieldNumbers());
  }

  // The 16 field-number slots and the 16 per-field flags as whole blocks.
  static constexpr size_t FieldNumbersSize = 2 * IndexFileLimits::MaxKeyFields;
  const uint8_t* FieldNumbers() const { return at(kFieldNumbers); }
  void SetFieldNumbers(const uint8_t* src) { std::memcpy(at(kFieldNumbers), src, FieldNumbersSize); }

 private:
  static constexpr size_t kName = 0, kKeyLength = 31, kDescending = 33, kCaseInsensitive = 34,
                          kUnique = 35, kCompression = 36, kFieldCount = 37, kFieldDescending = 38,
                          kFieldNumbers = 54, kRootPage = 86, kFreePage = 90, kReserved94 = 94,
                          kRemovalFlag = 95, kDataRootPage = 96, kNoKeyCounts = 100, kTemporary = 101,
                          kReserved = 102;
  static_assert(kFieldDescending + 16 == kFieldNumbers && kFieldNumbers + 32 == kRootPage);
  static_assert(kReserved + 18 == Size);
  uint8_t* at(size_t off) { return Bytes.data() + off; }
  const uint8_t* at(size_t off) const { return Bytes.data() + off; }
};
static_assert(sizeof(TIndexDescriptor) == 120 && alignof(TIndexDescriptor) == 1);

// The 4096-byte header image. The descriptors are real objects inside it, so
// Descriptor(i) edits the image in place.
class TIndexHeader {
 public:
  static constexpr size_t Size = IndexFileLimits::HeaderSize;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this); }
  void Clear() { std::memset(Data(), 0, Size); }
  void CopyTo(uint8_t* dst) const { std::memcpy(dst, Data(), Size); }
  void CopyFrom(const uint8_t* src) { std::memcpy(Data(), src, Size); }

  uint32_t ChangeCount() const { return LoadU32(lead_.data() + kChangeCount); }
  void SetChangeCount(uint32_t v) { StoreU32(lead_.data() + kChangeCount, v); }
  uint8_t Version() const { return lead_[kVersion]; }
  void SetVersion(uint8_t v) { lead_[kVersion] = v; }
  uint32_t NextPageNumber() const { return LoadU32(lead_.data() + kNextPage); }
  void SetNextPageNumber(uint32_t v) { StoreU32(lead_.data() + kNextPage, v); }
  uint8_t IndexCount() const { return lead_[kIndexCount]; }
  void SetIndexCount(uint8_t v) { lead_[kIndexCount] = v; }

  // i from 0 to 32.
  TIndexDescriptor& Descriptor(int i) { return descriptors_[i]; }
  const TIndexDescriptor& Descriptor(int i) const { return descriptors_[i]; }

  uint32_t RecordCount() const { return LoadU32(trail_.data() + kRecordCount); }
  void SetRecordCount(uint32_t v) { StoreU32(trail_.data() + kRecordCount, v); }
  bool InternalPrimaryIndex() const { return trail_[kInternalPrimary] != 0; }
  void SetInternalPrimaryIndex(bool v) { trail_[kInternalPrimary] = v; }
  bool Modified() const { return trail_[kModified] != 0; }
  void SetModified(bool v) { trail_[kModified] = v; }

  // Byte offsets in the image of the version, of descriptor 0 and of the
  // internal primary index flag.
  static constexpr size_t VersionOffset = 8, DescriptorsOffset = 14, InternalPrimaryOffset = 3978;

 private:
  // Offsets within the part before the descriptors (0 to 13) ...
  static constexpr size_t kChangeCount = 0, kReserved4 = 4, kVersion = 8, kNextPage = 9,
                          kIndexCount = 13, kLeadSize = 14;
  // ... and within the part after them, which starts at 3974.
  static constexpr size_t kTrailStart = 3974;
  static constexpr size_t kRecordCount = 3974 - kTrailStart, kInternalPrimary = 3978 - kTrailStart,
                          kModified = 3979 - kTrailStart, kTrailSize = Size - kTrailStart;
  static_assert(kLeadSize + IndexFileLimits::DescriptorCount * TIndexDescriptor::Size == kTrailStart);
  static_assert(VersionOffset == kVersion && DescriptorsOffset == kLeadSize &&
                InternalPrimaryOffset == kTrailStart + kInternalPrimary);

  std::array<uint8_t, kLeadSize> lead_{};
  std::array<TIndexDescriptor, IndexFileLimits::DescriptorCount> descriptors_{};
  std::array<uint8_t, kTrailSize> trail_{};
};
static_assert(sizeof(TIndexHeader) == 4096 && alignof(TIndexHeader) == 1);
static_assert(std::is_trivially_copyable_v<TIndexHeader> && std::is_standard_layout_v<TIndexHeader>);
