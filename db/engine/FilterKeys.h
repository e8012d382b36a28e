#pragma once
// Key arithmetic of a cursor's current index for filters and key ranges: the
// lowest and highest keys, padding of a partial key, the next higher and
// lower key, the pair of keys that bound a comparison with a constant, and
// the two walks between such a pair (count the keys, mark their records).
//
// A key of an ordinary index is a run of key-field parts, each a null byte
// (0 null, 1 value) and the field's image, then, in a non-unique index, the
// 4-byte auto-increment suffix. With language 0 every byte compares as a
// byte, so the next key is byte arithmetic. With a locale collation text
// images compare as text in the locale, so the lowest and highest characters
// and the next character come from the collation order (CharOrder: the 256
// characters, lowest first).
//
// The text index (32) key: type byte, 2-byte field number, 61-byte word,
// 4-byte suffix. The deleted-records index (31) key: status byte and the
// 4-byte auto-increment image, always compared as bytes.
#include <array>
#include <cstdint>

#include "db/base/Languages.h"
#include "db/storage/IndexFormat.h"

class TExpToken;
class TIndexPosition;
class TRecordsBitmap;

using TKeyBuffer = std::array<uint8_t, IndexFileLimits::MaxKeyLength>;

class TFilterKeys {
 public:
  // Works on position's current index; both must outlive this object.
  TFilterKeys(TIndexPosition& position, const TCharMap& charOrder);

  // --- Whole keys (the current index's key length) ---
  void SetLowestKey(uint8_t* key) const;
  void SetHighestKey(uint8_t* key) const;
  // Fill every byte after the first givenLength with the lowest (highest)
  // values: 0 (0xFF), text images the collation's lowest (highest) character.
  void PadKeyLow(uint8_t* key, int givenLength) const;
  void PadKeyHigh(uint8_t* key, int givenLength) const;
  // The next higher (lower) key over the first length bytes; a key that has
  // none stays as high (low) as it gets.
  void IncrementKey(uint8_t* key, int length) const;
  void DecrementKey(uint8_t* key, int length) const;
  // The data type of the key field whose part holds the byte at offset
  // (counted from 0); 0 past the fields.
  uint8_t GetKeyFieldType(int offset) const;

  // The first (last) key of the index's order, and the key just before
  // (after) key in that order; false when there is none. Byte order only:
  // the complement walks that use them run with language 0.
  void SetFirstKey(uint8_t* key) const;
  void SetLastKey(uint8_t* key) const;
  bool KeyBefore(const uint8_t* key, uint8_t* before) const;
  bool KeyAfter(const uint8_t* key, uint8_t* after) const;

  // --- Characters in collation order ---
  uint8_t GetCharOrderPosition(uint8_t c) const;
  bool IsLowestChar(uint8_t c) const;
  bool IsHighestChar(uint8_t c) const;
  // The following (preceding) character that the locale tells apart from c;
  // the last (first) one when there is none.
  uint8_t NextCharInOrder(uint8_t c) const;
  uint8_t PriorCharInOrder(uint8_t c) const;

  // --- Bounds of a condition on the first key field ---
  // low holds the constant's null byte and image on entry, high zero; on
  // return [low, high] bound the keys of the condition in index order.
  // Codes: 1 IS NULL, 2 IS NOT NULL, 3 to 8 the comparisons (3 and 4 both
  // bound the equal keys), 41 and 42 BETWEEN (low and high hold both images).
  // partialLength: characters of a text compared, 0 the whole image.
  void SetConditionKeys(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low, bool descending,
                        int partialLength, int imageSize) const;

  // The constant's key part for the first key field into key (null byte and
  // image; the rest of the key zero): converted to the field's type, upper-
  // cased for a case-insensitive index. A null or missing constant gives a
  // null part. False when the value has no image in the field's type.
  bool BuildConstantPart(const TExpToken* constant, uint8_t* key) const;
  // The first key field's image size, and its data type.
  int FirstImageSize() const;
  uint8_t FirstFieldType() const;
  // Whether the bounds of a condition on the first key field run downwards
  // in index order: a descending index, or under a locale collation a
  // descending first field.
  bool ConditionDescending() const;
  // Whether conditions on the first key field can be turned into bounds: a
  // descending field whose image is stored inverted (language 0 in an
  // ascending index) cannot.
  bool FirstFieldBoundable() const;

  // --- Walks over the current index ---
  // Keys from the first not below low to the last not above high; 0 when low
  // sorts above high.
  int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart);
  // Clears bitmap, then sets the record of every key in [low, high].
  // restart: a page read found the table changed by another program; the
  // bitmap is then incomplete and the caller builds it again.
  void BuildKeyRangeBitmap(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);

 private:
  bool Locale() const;
  // The byte at offset is a character of a text image compared in the locale.
  bool IsLocaleTextByte(int offset) const;
  // Whether a value part (after the null byte) of length bytes has a next
  // higher (up) or lower value.
  bool CanStep(const uint8_t* key, int length, bool up) const;
  void PadKey(uint8_t* key, int givenLength, bool high) const;
  void StepKey(uint8_t* key, int length, bool up) const;
  // Fills the key-field parts of an ordinary index from givenLength on.
  void PadParts(uint8_t* key, int givenLength, bool high) const;

  TIndexPosition& position_;
  const TCharMap& order_;
};
