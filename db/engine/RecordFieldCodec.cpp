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

// length: the text's bytes up to its terminator, or up to the bytes the
// caller may read, never more than the field's size.
void PutText(const TFieldDescriptor& field, uint8_t* buffer, const char* value, size_t length, uint16_t languageId,
             uint16_t sortId) {
  const size_t size = field.PhysicalSize();
  uint8_t* slot = buffer + field.RecordOffset();
  if (PlainTextField(field)) return PutPlainText(slot, size, value, length);
  char work[kFieldWorkAreaSize + 1] = {};
  std::memcpy(work, value, length);
  if (size > 0) work[size - 1] = '\0';
  StrTrimCharRight(work, ' ');
  if (field.CharCase() == kLowerCase) LowerCaseLocale(languageId, sortId, work);
  else if (field.CharCase() == kUpperCase) UpperCaseLocale(languageId, sortId, work);
  slot[0] = work[0] != '\0' ? kNotNull : kNull;
  std::memcpy(slot + 1, work, size);
}

}  // namespace

bool PlainTextField(const TFieldDescriptor& field) {
  return field.DataType() == DataType::String && field.CharCase() != kLowerCase && field.CharCase() != kUpperCase &&
         field.PhysicalSize() <= kFieldWorkAreaSize;
}

void PutPlainText(uint8_t* slot, size_t size, const char* value, size_t length) {
  // Every text a row holds goes through here: cut, trimmed and stored in
  // place, without a work area to clear and copy twice. The last byte of
  // the field is always the terminator.
  size_t kept = size > 0 ? std::min(length, size - 1) : 0;
  while (kept > 0 && value[kept - 1] == ' ') --kept;
  // The caller's text may lie in the record itself.
  std::memmove(slot + 1, value, kept);
  std::memset(slot + 1 + kept, 0, size - kept);
  slot[0] = kept > 0 ? kNotNull : kNull;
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
    case DataType::String: {
      // A caller's text may be shorter than the field: read up to its
      // terminator, never past the field's size.
      const char* text = static_cast<const char*>(value);
      PutText(field, buffer, text, strnlen(text, field.PhysicalSize()), languageId, sortId);
      return;
    }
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

void PutRecordTextValue(const TFieldDescriptor& field, uint8_t* buffer, const char* text, size_t available,
                        uint16_t languageId, uint16_t sortId) {
  PutText(field, buffer, text, strnlen(text, std::min<size_t>(available, field.PhysicalSize())), languageId, sortId);
}
