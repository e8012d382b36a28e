#pragma once
// Key images: order-preserving byte images of field values, so that indexes
// compare keys as plain byte strings wherever they can. Every image is
// big-endian (most significant byte first); signed numbers have their top
// bit inverted so that byte order equals numeric order.
//
// In a key every field takes one null byte (1 = has a value, 0 = null)
// followed by its key image of GetFieldKeySize bytes.
#include <cstddef>
#include <cstdint>

#include "db/base/Currency.h"

// Field data types, as the type byte of a field descriptor holds them.
enum TFieldDataType : uint8_t {
  fldString = 1,     // zero-terminated text, physical size = declared + 1
  fldDate = 2,       // 32-bit day number
  fldBlob = 3,       // 8-byte reference into the BLOB file
  fldBoolean = 4,    // 16-bit
  fldSmallInt = 5,   // 16-bit signed
  fldInteger = 6,    // 32-bit signed
  fldFloat = 7,      // 64-bit float
  fldBcd = 8,        // 34-byte BCD (see NumberConversions.h)
  fldBytes = 9,      // raw bytes of the declared size
  fldTime = 10,      // 32-bit milliseconds of the day
  fldTimeStamp = 11, // 64-bit float of milliseconds
  fldWord = 12,      // 16-bit unsigned
  fldLargeInt = 18,  // 64-bit signed
};

// Key image size of a field: 8 for BCD (its value as currency), otherwise the
// physical size.
uint8_t GetFieldKeySize(uint8_t dataType, uint8_t physicalSize);

void IntegerToKey(int32_t value, uint8_t* dest);     // 4 bytes
void SmallIntToKey(int16_t value, uint8_t* dest);    // 2 bytes
void WordToKey(uint16_t value, uint8_t* dest);       // 2 bytes, unchanged
void LargeIntToKey(int64_t value, uint8_t* dest);    // 8 bytes
void ScaledCurrencyToKey(TCurrency value, uint8_t* dest);  // 8 bytes
// 8 bytes of the bit pattern; a negative value has every bit inverted,
// others only the sign bit set. Minus zero gives the image of zero.
void FloatToKey(double value, uint8_t* dest);
void InvertKeyBytes(uint8_t* key, size_t count);

// Writes the image of the field value at key[1] onwards; key[0] is the
// field's null byte, already set by the caller (a null value's image is that
// of a zeroed value buffer). value holds the field as a record stores it
// (little-endian numbers, a BCD record, a zero-terminated string of at most
// physicalSize bytes).
//
// caseInsensitive upper-cases a string value first, in the caller's buffer,
// by the collation of the ids. descending takes effect only for language 0:
// the null byte and the image are inverted (for a string, all image bytes
// but the last). With any other language the index comparison orders the
// field downwards instead. A string image is the text and its terminator; the
// bytes after it stay as the caller prepared them (zero).
// A BCD value that does not fit a currency value raises an engine error.
void BuildFieldKeyImage(uint8_t dataType, uint8_t physicalSize, uint8_t* value, uint8_t* key,
                        bool caseInsensitive, bool descending, uint16_t languageId,
                        uint16_t sortId);

// Compares up to length bytes: 0 when equal, else 1 when s1's first differing
// byte is greater and -1 when smaller, reversed when descending. A missing s1
// gives 1.
int CompareKeyBytes(const uint8_t* s1, const uint8_t* s2, uint16_t length, bool descending);
// Equal leading bytes of a and b, at most length and at most 254 (prefix
// compression of index keys).
uint8_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t length);
// Zero bytes at the end of a key, counted back from its last byte, at most
// length and at most 254 (trailing-byte compression).
uint8_t TrailingZeroCount(const uint8_t* lastByte, size_t length);

// Ordering of the record, page and block caches by their 32-bit numbers:
// -1 when wanted is greater than the entry's number, 1 when smaller, 0 equal.
inline int CompareCachedNumber(uint32_t entryNumber, uint32_t wanted) {
  return wanted > entryNumber ? -1 : wanted < entryNumber ? 1 : 0;
}

// -value; turns an open BLOB's negative reference in a record buffer into
// the BLOB buffer's reference and back.
inline int32_t NegateInteger(int32_t value) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}
