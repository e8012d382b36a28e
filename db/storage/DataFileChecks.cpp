// Consistency checks of a data file's header and field descriptors: the
// strict one an opener runs, and the verification that logs every problem
// and, when asked, repairs what can be repaired.
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/storage/DataFile.h"
#include "db/storage/LocaleIds.h"

namespace {

constexpr size_t kMaxNameLength = 30;
// The stored length byte of a descriptor's name; it may claim more than the
// name's room when the descriptor is damaged.
constexpr size_t kNameLengthByte = 2;

bool HasDeclaredSize(uint8_t type) {
  return type == DataType::String || type == DataType::Bytes || type == DataType::Type15;
}

std::string UpperName(const TFieldDescriptor& d) {
  std::string name = d.Name();
  UpperCaseLocale(0, 0, name);
  return name;
}

size_t StoredNameLength(const TFieldDescriptor& d) { return d.Data()[kNameLengthByte]; }

bool ValidLiteral(TLiteralCheck check, std::string_view text, uint8_t type) {
  return text.empty() || !check || check(text, type);
}

// Slot arithmetic on the file size; a record size of 0 (only ever seen by a
// verification that reports it) counts as no slots.
struct TSlotSpan {
  int64_t bytes;  // file size minus header and descriptors; may be negative
  int64_t Slots(uint16_t recordSize) const { return recordSize ? bytes / recordSize : 0; }
  int64_t Remainder(uint16_t recordSize) const { return recordSize && bytes > 0 ? bytes % recordSize : 0; }
};

}  // namespace

void TDataFile::ValidateHeader(TLiteralCheck isValidLiteral, bool withFileSize) {
  FieldDefinitionsChanged();
  if (header_.Version() != DataFileLimits::FormatVersion) Raise(ZEFTAR_OLDVERSION);
  if (GetLanguageID() != 0 && !IsLocaleInstalled(MakeLocaleId(GetLanguageID(), GetSortID())))
    Raise(ZEFTAR_CANNOTLOADLDDRV);
  const uint16_t count = GetFieldCount();
  // Only loaded descriptors are looked at: a count beyond them is damage.
  if (count > 0 && count >= descriptors_.size()) Raise(ZEFTAR_HEADERCORRUPT);
  // A table opened for each statement shows the same descriptors each
  // time, read again from the file: when every byte the checks below look
  // at is the one they passed last, they pass again. Another writer's
  // change, in whatever field, is checked in full.
  if (SameAsValidated(isValidLiteral, count)) {
    for (uint16_t p = 1; p <= count; ++p) descriptors_[p]->ComputePhysicalSize();
  } else {
    TakeValidatedImage(count);
    ValidateDescriptors(isValidLiteral, count);
    validated_.check = isValidLiteral;
    validated_.passed = true;
  }
  validated_.passedFieldSerial = fieldSerial_;
  if (!withFileSize) return;
  // Every slot the header counts must be in the file. The header is
  // written after the slots it counts, so a writer killed in between leaves
  // whole or partly written slots after them: space no record uses yet,
  // which the next append writes over (a repair counts whole ones in).
  const uint16_t recordSize = GetRecordSize();
  const TSlotSpan span{GetFileSizeAsOfLastRead() - DescriptorsEnd()};
  const int64_t counted = int64_t(header_.NextRecordNumber()) - 1;
  if (counted < 0 || span.Slots(recordSize) < counted) Raise(ZEFTAR_HEADERCORRUPT);
  const int32_t freeHead = int32_t(header_.FirstFreeRecord());
  if (freeHead < 0 || freeHead > counted) Raise(ZEFTAR_HEADERCORRUPT);
}

namespace {

constexpr size_t kImageHead = 4;

void StoreImageHead(uint8_t* at, uint16_t count, uint16_t recordSize) {
  std::memcpy(at, &count, sizeof count);
  std::memcpy(at + sizeof count, &recordSize, sizeof recordSize);
}

}  // namespace

bool TDataFile::SameAsValidated(TLiteralCheck isValidLiteral, uint16_t count) const {
  const std::vector<uint8_t>& image = validated_.bytes;
  if (!validated_.passed || validated_.check != isValidLiteral ||
      image.size() != kImageHead + size_t(count) * TFieldDescriptor::CheckedBytes)
    return false;
  uint8_t head[kImageHead];
  StoreImageHead(head, count, GetRecordSize());
  if (std::memcmp(head, image.data(), kImageHead) != 0) return false;
  for (uint16_t p = 1; p <= count; ++p) {
    const TFieldDescriptor* d = descriptors_[p].get();
    if (!d || std::memcmp(d->Data(), image.data() + kImageHead + size_t(p - 1) * TFieldDescriptor::CheckedBytes,
                          TFieldDescriptor::CheckedBytes) != 0)
      return false;
  }
  return true;
}

void TDataFile::TakeValidatedImage(uint16_t count) {
  validated_.passed = false;
  validated_.serial = NewDefinitionSerial();
  std::vector<uint8_t>& image = validated_.bytes;
  image.resize(kImageHead + size_t(count) * TFieldDescriptor::CheckedBytes);
  StoreImageHead(image.data(), count, GetRecordSize());
  for (uint16_t p = 1; p <= count; ++p) {
    // A slot the load left empty is no image: the checks below look at it
    // as they always have.
    if (!descriptors_[p]) {
      image.clear();
      return;
    }
    std::memcpy(image.data() + kImageHead + size_t(p - 1) * TFieldDescriptor::CheckedBytes, descriptors_[p]->Data(),
                TFieldDescriptor::CheckedBytes);
  }
}

void TDataFile::ValidateDescriptors(TLiteralCheck isValidLiteral, uint16_t count) {
  uint32_t offset = RecordSlot::FirstField;
  // Every open compares each name with every other: each is taken out of
  // its descriptor and trimmed once, not once for every other field.
  // The names are looked at where the descriptors hold them: the compare
  // folds case itself, so only the first character is upper-cased.
  // A table of a few fields keeps them on the stack: each open runs this.
  std::array<std::string_view, 16> fewNames;
  std::vector<std::string_view> manyNames;
  std::string_view* trimmed = fewNames.data();
  if (size_t(count) + 1 > fewNames.size()) {
    manyNames.resize(size_t(count) + 1);
    trimmed = manyNames.data();
  }
  for (uint16_t q = 1; q <= count; ++q) trimmed[q] = TrimTextView(descriptors_[q]->NameView());
  for (uint16_t p = 1; p <= count; ++p) {
    TFieldDescriptor& d = *descriptors_[p];
    d.ComputePhysicalSize();
    const std::string_view name = d.NameView();
    if (name.empty() || !IsIdentStartChar(char(AnsiUpperChar(uint8_t(name[0])))) ||
        StoredNameLength(d) > kMaxNameLength)
      Raise(ZEFTAR_HEADERCORRUPT);
    for (uint16_t q = 1; q <= count; ++q) {
      if (q == p) continue;
      if (SameAnsiText(trimmed[q], name)) Raise(ZEFTAR_HEADERCORRUPT);
      if (descriptors_[q]->FieldNumber() == d.FieldNumber()) Raise(ZEFTAR_HEADERCORRUPT);
    }
    const uint8_t type = d.DataType();
    if (type == DataType::Invalid) Raise(ZEFTAR_HEADERCORRUPT);
    if (HasDeclaredSize(type) ? d.DeclaredSize() > DataFileLimits::MaxDeclaredSize : d.DeclaredSize() != 0)
      Raise(ZEFTAR_HEADERCORRUPT);
    if (!ValidLiteral(isValidLiteral, d.DefaultValueView(), type) ||
        !ValidLiteral(isValidLiteral, d.MinValueView(), type) || !ValidLiteral(isValidLiteral, d.MaxValueView(), type))
      Raise(ZEFTAR_HEADERCORRUPT);
    if (type != DataType::Bcd && d.DeclaredDecimals() != 0) Raise(ZEFTAR_HEADERCORRUPT);
    if (d.IsAutoInc()) {
      if (d.RecordOffset() != RecordSlot::AutoInc) Raise(ZEFTAR_HEADERCORRUPT);
    } else {
      if (d.RecordOffset() != offset) Raise(ZEFTAR_HEADERCORRUPT);
      offset += d.PhysicalSize() + 1u;
    }
    if (d.FieldNumber() != p) Raise(ZEFTAR_HEADERCORRUPT);
  }
  if (GetRecordSize() != offset) Raise(ZEFTAR_HEADERCORRUPT);
}

bool TDataFile::VerifyHeader(const THeaderLog& log, bool verifyOnly, TLiteralCheck isValidLiteral,
                             bool correctInMemory) {
  FieldDefinitionsChanged();
  bool ok = true;
  // One line per problem; the repair runs only when not verifying, or in
  // memory when asked (a field offset past the record, a slot count far
  // beyond the file must not reach the record pass).
  auto problem = [&](const std::string& text, bool fixable) {
    ok = false;
    if (verifyOnly) {
      log(text);
      return fixable && correctInMemory;
    }
    log(text + (fixable ? ", error fixed" : ", error cannot be fixed"));
    return fixable;
  };
  const uint16_t count = GetFieldCount();
  if (count > 0 && count >= descriptors_.size()) Raise(ZEFTAR_HEADERCORRUPT);
  uint32_t offset = RecordSlot::FirstField;
  uint16_t blobFields = 0;
  for (uint16_t p = 1; p <= count; ++p) {
    TFieldDescriptor& d = *descriptors_[p];
    d.ComputePhysicalSize();
    const std::string upper = UpperName(d);
    const std::string number = std::to_string(d.FieldNumber());
    const std::string inHeader = " in table header";
    if (upper.empty()) {
      if (problem("Invalid field name (blank) for field # " + number + inHeader, true))
        d.SetName("Repaired_Fld" + number);
    } else if (!IsIdentStartChar(upper[0])) {
      if (problem("Invalid field name (first character) for field " + d.Name() + inHeader, true))
        d.SetName(("_" + d.Name()).substr(0, kMaxNameLength));
    }
    if (StoredNameLength(d) > kMaxNameLength) {
      if (problem("Invalid field name (too long) for field " + d.Name() + inHeader, true))
        d.SetName(d.Name().substr(0, kMaxNameLength));
    }
    for (uint16_t q = 1; q <= count; ++q) {
      if (q == p || !SameAnsiText(TrimText(descriptors_[q]->Name()), upper)) continue;
      if (problem("Invalid field name (duplicate) for field " + d.Name() + inHeader, true))
        d.SetName((std::to_string(d.FieldNumber()) + d.Name()).substr(0, kMaxNameLength));
    }
    const uint8_t type = d.DataType();
    if (type == DataType::Invalid) problem("Invalid field data type (Unknown) for field " + d.Name() + inHeader, false);
    if (type == DataType::Blob) ++blobFields;
    const uint8_t size = d.DeclaredSize();
    if (!HasDeclaredSize(type)) {
      if (size != 0 && problem("Invalid field length for field " + d.Name() + inHeader, true)) {
        d.SetDeclaredSize(0);
        d.ComputePhysicalSize();
      }
    } else if (size > DataFileLimits::MaxDeclaredSize || size == 0) {
      const bool fixable = size != 0;
      if (problem("Invalid field length for field " + d.Name() + inHeader + " (" + std::to_string(size) + ")", fixable)) {
        d.SetDeclaredSize(DataFileLimits::MaxDeclaredSize);
        d.ComputePhysicalSize();
      }
    }
    if (!ValidLiteral(isValidLiteral, d.DefaultValue(), type) &&
        problem("Invalid default value for field " + d.Name() + inHeader, true))
      d.SetDefaultValue("");
    if (!ValidLiteral(isValidLiteral, d.MinValue(), type) &&
        problem("Invalid minimum value for field " + d.Name() + inHeader, true))
      d.SetMinValue("");
    if (!ValidLiteral(isValidLiteral, d.MaxValue(), type) &&
        problem("Invalid maximum value for field " + d.Name() + inHeader, true))
      d.SetMaxValue("");
    if (type != DataType::Bcd && d.DeclaredDecimals() != 0 &&
        problem("Invalid field decimals for field " + d.Name() + inHeader, true)) {
      d.SetDeclaredDecimals(0);
      d.ComputePhysicalSize();
    }
    const uint32_t expected = d.IsAutoInc() ? RecordSlot::AutoInc : offset;
    if (d.RecordOffset() != expected && problem("Invalid field offset for field " + d.Name() + inHeader, true))
      d.SetRecordOffset(uint16_t(expected));
    if (!d.IsAutoInc()) offset += d.PhysicalSize() + 1u;
    if (d.FieldNumber() != p && problem("Invalid field number for field " + d.Name() + inHeader, true))
      d.SetFieldNumber(p);
  }

  if (GetRecordSize() != offset && problem("Invalid physical record length in table header", true))
    header_.SetRecordSize(uint16_t(offset));
  const uint16_t recordSize = GetRecordSize();
  int64_t fileSize = GetFileSize();
  const int64_t cut = TSlotSpan{fileSize - DescriptorsEnd()}.Remainder(recordSize);
  if (cut != 0 && problem("Physical records not aligned on even record size boundaries", true)) {
    if (!verifyOnly) {
      TruncateAt(fileSize - cut);
      if (Settings().ForceBufferFlush) Flush();
    }
    fileSize -= cut;
  }
  const int64_t slots = TSlotSpan{fileSize - DescriptorsEnd()}.Slots(recordSize);
  if (int64_t(header_.NextRecordNumber()) != slots + 1 && problem("Physical record count not correct", true))
    header_.SetNextRecordNumber(uint32_t(slots + 1));
  const int32_t freeHead = int32_t(header_.FirstFreeRecord());
  if ((freeHead < 0 || freeHead > slots) && problem("Invalid next free record pointer", true))
    header_.SetFirstFreeRecord(0);
  if (GetBlobFieldCount() != blobFields && problem("Invalid BLOB field count in table header", true))
    header_.SetBlobFieldCount(blobFields);

  if (!verifyOnly) {
    header_.SetVersion(DataFileLimits::FormatVersion);
    // Freed slots stay unused until the table is rebuilt: the chain through
    // them may be what was damaged.
    header_.SetFirstFreeRecord(0);
    MarkHeaderModified();
    descriptorsModified_ = true;
  }
  return ok;
}
