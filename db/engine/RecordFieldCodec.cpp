#include "db/engine/RecordFieldCodec.h"

#include <algorithm>
#include <cstring>

#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/storage/LittleEndian.h"

namespace {

constexpr uint8_t kNotNull = 1;
constexpr uint8_t kNull = 0;

// Case conversion codes of a field descriptor.
constexpr uint8_t kLowerCase = 1;
constexpr uint8_t kUpperCase = 2;

void PutString(const TFieldDescriptor& field, uint8_t* buffer, const char* value, uint16_t languageId,
               uint16_t sortId) {
  const size_t size = field.PhysicalSize();
  char work[kFieldWorkAreaSize + 1] = {};
  // A caller's text may be shorter than the field: read up to its
  // terminator, never past the field's size.
  std::memcpy(work, value, strnlen(value, size));
  if (size > 0) work[size - 1] = '\0';
  StrTrimCharRight(work, ' ');
  if (field.CharCase() == kLowerCase) LowerCaseLocale(languageId, sortId, work);
  else if (field.CharCase() == kUpperCase) UpperCaseLocale(languageId, sortId, work);
  uint8_t* slot = buffer + field.RecordOffset();
  slot[0] = work[0] != '\0' ? kNotNull : kNull;
  std::memcpy(slot + 1, work, size);
}

}  // namespace

bool FieldFitsRecord(const TFieldDescriptor& field, size_t bufferSize) {
  const size_t offset = field.RecordOffset();
  const size_t bytes = field.IsAutoInc() ? field.PhysicalSize()
                       : field.DataType() == DataType::Blob
                           ? 1u + std::max<size_t>(field.PhysicalSize(), kBlobReferenceSize)
                           : 1u + field.PhysicalSize();
  return offset + bytes <= bufferSize;
}

void GetRecordFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, bool& isNull, void* value) {
  const uint8_t* slot = buffer + field.RecordOffset();
  if (field.IsAutoInc()) {
    isNull = false;
    if (value) std::memcpy(value, slot, field.PhysicalSize());
    return;
  }
  isNull = slot[0] == kNull;
  if (!value) return;
  const size_t size = field.DataType() == DataType::Blob ? kBlobReferenceSize : field.PhysicalSize();
  std::memcpy(value, slot + 1, size);
}

void PutRecordFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value, bool emptyFlag,
                         uint16_t languageId, uint16_t sortId) {
  uint8_t* slot = buffer + field.RecordOffset();
  const uint8_t type = field.DataType();
  if (field.IsAutoInc()) {
    if (value) std::memcpy(slot, value, field.PhysicalSize());
    return;
  }
  if (!value) {
    slot[0] = kNull;
    std::memset(slot + 1, 0, type == DataType::Blob ? kBlobReferenceSize : field.PhysicalSize());
    return;
  }
  switch (type) {
    case DataType::String:
      PutString(field, buffer, static_cast<const char*>(value), languageId, sortId);
      return;
    case DataType::Blob: {
      const int32_t reference = LoadI32(static_cast<const uint8_t*>(value));
      slot[0] = reference > 0 || (reference < 0 && !emptyFlag) ? kNotNull : kNull;
      StoreI32(slot + 1, reference);
      return;
    }
    case DataType::Boolean:
      slot[0] = kNotNull;
      StoreU16(slot + 1, LoadU16(static_cast<const uint8_t*>(value)) != 0 ? 1 : 0);
      return;
    default:
      slot[0] = kNotNull;
      std::memcpy(slot + 1, value, field.PhysicalSize());
      return;
  }
}
