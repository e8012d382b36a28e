/*
 * Turns field values into byte strings whose memcmp order is the order of the values, and compares
 * and measures such keys. BuildFieldKeyImage picks the conversion by field type: little-endian
 * numbers are loaded from the record, adjusted so that negative values come first, and stored most
 * significant byte first. CompareKeyBytes relies on those images, while the two counting routines
 * find how many bytes at either end of a key can be left out.
 */
#include "db/base/KeyImages.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "db/base/Languages.h"
#include "db/base/NumberConversions.h"

namespace {

// Assembles the number from single bytes, so neither the alignment of p nor the byte order of the
// machine matters.
template <typename T>
T LoadLittle(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(p[i]) << (8 * i));
  return value;
}

void StoreBig(uint64_t value, size_t size, uint8_t* dest) {
  for (size_t i = 0; i < size; ++i) dest[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

// Keeps both counts within the uint8_t they are returned in.
constexpr uint8_t kMaxCompressedBytes = 254;

}  // namespace

uint8_t GetFieldKeySize(uint8_t dataType, uint8_t physicalSize) {
  return dataType == fldBcd ? 8 : physicalSize;
}

// Flipping the top bit moves negatives below positives: -1 becomes 7F FF FF FF, 0 becomes 80 00 00
// 00.
void IntegerToKey(int32_t value, uint8_t* dest) {
  StoreBig(static_cast<uint32_t>(value) ^ 0x80000000u, 4, dest);
}

void SmallIntToKey(int16_t value, uint8_t* dest) {
  StoreBig(static_cast<uint16_t>(value) ^ 0x8000u, 2, dest);
}

void WordToKey(uint16_t value, uint8_t* dest) { StoreBig(value, 2, dest); }

void LargeIntToKey(int64_t value, uint8_t* dest) {
  StoreBig(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, dest);
}

void ScaledCurrencyToKey(TCurrency value, uint8_t* dest) { LargeIntToKey(value, dest); }

void FloatToKey(double value, uint8_t* dest) {
  if (value == 0) value = 0;  // minus zero sorts as zero
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // A larger negative number has a larger magnitude pattern, so all its bits are inverted: -2.0
  // starts 3F FF, -1.0 starts 40 0F and 1.0 starts BF F0.
  bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
  StoreBig(bits, 8, dest);
}

void InvertKeyBytes(uint8_t* key, size_t count) {
  for (size_t i = 0; i < count; ++i) key[i] = static_cast<uint8_t>(~key[i]);
}

void BuildFieldKeyImage(uint8_t dataType, uint8_t physicalSize, uint8_t* value, uint8_t* key,
                        bool caseInsensitive, bool descending, uint16_t languageId,
                        uint16_t sortId) {
  uint8_t* image = key + 1;
  const uint8_t keySize = GetFieldKeySize(dataType, physicalSize);
  switch (dataType) {
    case fldString: {
      // Never read past the field, even when its terminator is missing.
      const size_t length = strnlen(reinterpret_cast<const char*>(value), physicalSize);
      if (caseInsensitive) {
        std::string text(reinterpret_cast<const char*>(value), length);
        UpperCaseLocale(languageId, sortId, text);
        // Case mapping works byte for byte, so the length is unchanged and the text fits back into
        // the field.
        std::memcpy(value, text.data(), length);
      }
      // Takes the terminator along when the field has one.
      std::memcpy(image, value, std::min<size_t>(length + 1, physicalSize));
      break;
    }
    case fldDate:
    case fldInteger:
    case fldTime:
      IntegerToKey(LoadLittle<int32_t>(value), image);
      break;
    case fldBoolean:
    case fldWord:
      WordToKey(LoadLittle<uint16_t>(value), image);
      break;
    case fldSmallInt:
      SmallIntToKey(LoadLittle<int16_t>(value), image);
      break;
    case fldFloat:
    case fldTimeStamp: {
      const uint64_t bits = LoadLittle<uint64_t>(value);
      double number;
      std::memcpy(&number, &bits, sizeof number);
      FloatToKey(number, image);
      break;
    }
    case fldBcd:
      ScaledCurrencyToKey(BcdToCurrency(value), image);
      break;
    case fldLargeInt:
      LargeIntToKey(LoadLittle<int64_t>(value), image);
      break;
    default:
      std::memcpy(image, value, physicalSize);
      break;
  }
  // Counting starts at the null byte: a string of physical size 5 inverts key[0] to key[4] and
  // leaves key[5], its last image byte, as it is.
  if (descending && languageId == 0)
    InvertKeyBytes(key, dataType == fldString ? keySize : size_t(keySize) + 1);
}

int CompareKeyBytes(const uint8_t* s1, const uint8_t* s2, uint16_t length, bool descending) {
  // Decided before the direction is applied, so a missing s1 gives 1 even when descending.
  if (!s1) return 1;
  // memcmp orders unsigned bytes as the key images are built to be ordered,
  // and is several times faster than a byte loop on every descent.
  const int raw = length ? std::memcmp(s1, s2, length) : 0;
  if (raw == 0) return 0;
  const int result = raw > 0 ? 1 : -1;
  return descending ? -result : result;
}

// Two equal keys of 300 bytes give 254.
uint8_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t length) {
  const size_t limit = std::min<size_t>(length, kMaxCompressedBytes);
  size_t count = 0;
  while (count < limit && a[count] == b[count]) ++count;
  return static_cast<uint8_t>(count);
}

// Walks backwards from lastByte; with length 0 nothing is read.
uint8_t TrailingZeroCount(const uint8_t* lastByte, size_t length) {
  const size_t limit = std::min<size_t>(length, kMaxCompressedBytes);
  size_t count = 0;
  while (count < limit && *(lastByte - count) == 0) ++count;
  return static_cast<uint8_t>(count);
}
