/*
 * Turns a condition on an index's first field into a start and an end key, and counts the keys or
 * marks the records between two such keys. BuildConstantPart writes the constant's null byte and
 * image, SetConditionKeys widens that into a pair with the help of the lowest, highest, padding
 * and stepping routines, and the two walks take a pair in index order. Nothing about the index is
 * cached: layout, language and direction are read from position_ on each call, so a key is only
 * meaningful while the position stays on the index it was built for.
 */
#include "db/engine/FilterKeys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/base/KeyImages.h"
#include "db/base/RecordsBitmap.h"
#include "db/expr/ExpToken.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexPosition.h"

namespace {

// Text index key: type byte, field number, word, suffix.
constexpr int kTextWordOffset = 3;
constexpr int kTextSuffixOffset = 64;

// A navigator of its own walks between two keys without touching the
// cursor's position or range; it never filters, so nothing is asked of it.
class TPlainNavigatorHost : public TIndexNavigatorHost {
 public:
  bool RecordInFilter(uint32_t) override { return true; }
  int32_t FilteredCount() override { return 0; }
  void UpdateFilter() override {}
  void UpdateFilterForRecord(uint32_t, const uint8_t*) override {}
  void RemoveRecordFromFilter(uint32_t) override {}
  const uint8_t* CurrentRecord() override { return nullptr; }
};

// The host is declared ahead of the navigator because members are built in that order: the
// navigator receives a finished host and is destroyed before it.
struct TRangeWalk {
  TPlainNavigatorHost host;
  TIndexNavigator navigator;
  TRangeWalk(TIndexPosition& position, const uint8_t* low, const uint8_t* high) : navigator(position, host) {
    navigator.SetRangeStartKey(low);
    navigator.SetRangeEndKey(high);
    navigator.ActivateRange();
  }
};

}  // namespace

TFilterKeys::TFilterKeys(TIndexPosition& position, const TCharMap& charOrder)
    : position_(position), order_(charOrder) {}

bool TFilterKeys::Locale() const { return position_.LanguageId() != 0; }

// Finds the part by adding up sizes from the first field, one null byte plus the image each. With
// a first image of 4 bytes, offsets 0 to 4 belong to field 0 and offset 5, the next null byte,
// already gives the type of field 1. The auto-increment suffix lies past the last field and gives
// 0.
uint8_t TFilterKeys::GetKeyFieldType(int offset) const {
  if (offset < 0) return 0;
  uint8_t index = position_.CurrentIndex();
  if (index == IndexNumber::Text) {
    if (offset < kTextWordOffset) return DataType::Word;
    if (offset < kTextSuffixOffset) return DataType::String;
    return offset < SystemIndex::TextKeyLength ? DataType::Integer : 0;
  }
  if (index == IndexNumber::Deleted || index == IndexNumber::RecordOrder) return 0;
  int start = 0;
  for (int k = 0; k < position_.KeyFieldCount(); ++k) {
    const TIndexKeyField& f = position_.KeyField(k);
    int end = start + 1 + GetFieldKeySize(f.DataType(), f.PhysicalSize());
    if (offset < end) return f.DataType();
    start = end;
  }
  return 0;
}

// StepKey and CanStep ask this for each byte to choose between collation order and plain byte
// order, so it must agree with the part layout that PadParts fills.
bool TFilterKeys::IsLocaleTextByte(int offset) const {
  if (!Locale()) return false;
  uint8_t index = position_.CurrentIndex();
  if (index == IndexNumber::Deleted) return false;
  if (index == IndexNumber::Text) return offset >= kTextWordOffset && offset < kTextSuffixOffset;
  // The null byte of a text part compares as a byte.
  int start = 0;
  for (int k = 0; k < position_.KeyFieldCount(); ++k) {
    const TIndexKeyField& f = position_.KeyField(k);
    int end = start + 1 + GetFieldKeySize(f.DataType(), f.PhysicalSize());
    if (offset < end) return offset > start && f.DataType() == DataType::String;
    start = end;
  }
  return false;
}

// --- Characters ---

uint8_t TFilterKeys::GetCharOrderPosition(uint8_t c) const {
  // A character missing from the order gets position 0, the same as the lowest one.
  auto it = std::find(order_.begin(), order_.end(), c);
  return it == order_.end() ? 0 : uint8_t(it - order_.begin());
}

bool TFilterKeys::IsLowestChar(uint8_t c) const { return c == order_.front(); }
bool TFilterKeys::IsHighestChar(uint8_t c) const { return c == order_.back(); }

// Skips characters that collate equal to c, since a key stepped to one of them would still compare
// equal and the bound would not move. If the order runs a, A, b and the locale treats a and A
// alike, the character after a is b. The last position is accepted without a comparison, so the
// search ends there even when that character equals c.
uint8_t TFilterKeys::NextCharInOrder(uint8_t c) const {
  uint16_t language = position_.LanguageId(), sort = position_.SortId();
  for (int i = GetCharOrderPosition(c) + 1; i < 256; ++i)
    if (i == 255 || CompareLocaleChar(language, sort, char(order_[i]), char(c)) != 0) return order_[i];
  return order_.back();
}

uint8_t TFilterKeys::PriorCharInOrder(uint8_t c) const {
  uint16_t language = position_.LanguageId(), sort = position_.SortId();
  for (int i = GetCharOrderPosition(c) - 1; i >= 0; --i)
    if (i == 0 || CompareLocaleChar(language, sort, char(order_[i]), char(c)) != 0) return order_[i];
  return order_.front();
}

// --- Whole keys ---

void TFilterKeys::PadParts(uint8_t* key, int givenLength, bool high) const {
  const int length = position_.KeyLength();
  const uint8_t filler = high ? 0xFF : 0;
  const uint8_t character = high ? order_.back() : order_.front();
  int start = 0;
  for (int k = 0; k < position_.KeyFieldCount() && start < length; ++k) {
    const TIndexKeyField& f = position_.KeyField(k);
    int end = std::min(length, start + 1 + int(GetFieldKeySize(f.DataType(), f.PhysicalSize())));
    // Bytes before givenLength are kept, even when it falls in the middle of a part. The null byte
    // at start takes the plain filler even in a text part, because it compares as a byte.
    for (int i = std::max(start, givenLength); i < end; ++i)
      key[i] = (i > start && f.DataType() == DataType::String) ? character : filler;
    start = end;
  }
  // What remains after the last field is the suffix, which has no characters and takes the byte
  // filler.
  for (int i = std::max(start, givenLength); i < length; ++i) key[i] = filler;
}

void TFilterKeys::PadKey(uint8_t* key, int givenLength, bool high) const {
  givenLength = std::max(givenLength, 0);
  const int length = position_.KeyLength();
  const uint8_t index = position_.CurrentIndex();
  if (index == IndexNumber::Text) {
    const uint8_t character = high ? order_.back() : order_.front();
    for (int i = std::max(givenLength + 2, kTextWordOffset); i < kTextSuffixOffset; ++i) key[i] = character;
    for (int i = std::max(givenLength, kTextSuffixOffset); i < length; ++i) key[i] = high ? 0xFF : 0;
  } else if (Locale() && index != IndexNumber::Deleted) {
    PadParts(key, givenLength, high);
  } else if (givenLength < length) {
    std::memset(key + givenLength, high ? 0xFF : 0, size_t(length - givenLength));
  }
}

void TFilterKeys::PadKeyLow(uint8_t* key, int givenLength) const { PadKey(key, givenLength, false); }

void TFilterKeys::PadKeyHigh(uint8_t* key, int givenLength) const { PadKey(key, givenLength, true); }

void TFilterKeys::SetLowestKey(uint8_t* key) const {
  // The text index branch of PadKey never writes the first three bytes, so the type byte and field
  // number get their value from this memset.
  std::memset(key, 0, position_.KeyLength());
  if (position_.CurrentIndex() == IndexNumber::Text || Locale()) PadKeyLow(key, 0);
}

void TFilterKeys::SetHighestKey(uint8_t* key) const {
  const int length = position_.KeyLength();
  std::memset(key, 0xFF, size_t(length));
  if (position_.CurrentIndex() == IndexNumber::Text || Locale()) {
    // PadKeyHigh also puts 0xFF into the null bytes, so the loop that sets them to 1 has to come
    // after it.
    PadKeyHigh(key, 0);
    // A key that exists at all has its null bytes 0 or 1.
    if (position_.CurrentIndex() != IndexNumber::Text && position_.CurrentIndex() != IndexNumber::Deleted) {
      int start = 0;
      for (int k = 0; k < position_.KeyFieldCount() && start < length; ++k) {
        const TIndexKeyField& f = position_.KeyField(k);
        key[start] = 1;
        start += 1 + GetFieldKeySize(f.DataType(), f.PhysicalSize());
      }
    }
  }
}

// Works like adding or subtracting one with a carry: from the last byte backwards, a byte at its
// end wraps and the step moves on to the one before. Upwards, 01 00 FF becomes 01 01 00. Bytes
// beyond length are not touched by a step that succeeds.
void TFilterKeys::StepKey(uint8_t* key, int length, bool up) const {
  length = std::min<int>(length, position_.KeyLength());
  if (length <= 0) return;
  // The end a byte cannot step past, and what it wraps to when it carries.
  const uint8_t byteEnd = up ? 0xFF : 0, byteWrap = up ? 0 : 0xFF;
  if (Locale() && position_.CurrentIndex() != IndexNumber::Deleted) {
    const uint8_t charEnd = up ? order_.back() : order_.front(), charWrap = up ? order_.front() : order_.back();
    // The wrapping below overwrites bytes before it is known whether any can step, so the given
    // bytes are kept to be put back.
    TKeyBuffer original{};
    std::memcpy(original.data(), key, size_t(length));
    for (int p = length - 1; p >= 0; --p) {
      const bool text = IsLocaleTextByte(p);
      if (key[p] != (text ? charEnd : byteEnd)) {
        if (text)
          key[p] = up ? NextCharInOrder(key[p]) : PriorCharInOrder(key[p]);
        else
          key[p] = uint8_t(up ? key[p] + 1 : key[p] - 1);
        return;
      }
      key[p] = text ? charWrap : byteWrap;
    }
    // Nothing can step: the key stays the highest (lowest) of its leading bytes.
    std::memcpy(key, original.data(), size_t(length));
    // With the leading bytes at their limit, the rest of the key is filled in the same direction,
    // so this case does write beyond length.
    PadKey(key, length, up);
    return;
  }
  for (int p = length - 1; p >= 0; --p) {
    if (key[p] != byteEnd) {
      key[p] = uint8_t(up ? key[p] + 1 : key[p] - 1);
      return;
    }
    key[p] = byteWrap;
  }
  // Reaching this point means that every byte stood at its end and was wrapped; this puts them
  // back.
  std::memset(key, byteEnd, size_t(length));
}

void TFilterKeys::IncrementKey(uint8_t* key, int length) const { StepKey(key, length, true); }

void TFilterKeys::DecrementKey(uint8_t* key, int length) const { StepKey(key, length, false); }

void TFilterKeys::SetConditionKeys(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low, bool descending,
                                   int partialLength, int imageSize) const {
  constexpr uint8_t kIsNull = 1, kIsNotNull = 2, kBetween = 41, kNotBetween = 42;
  const int keyLength = position_.KeyLength();
  bool nothing = false;
  if (code != kBetween && code != kNotBetween) {
    // The length counts the null byte. For a text it therefore stops one byte short of the image's
    // end, and the step falls on a character before that last byte.
    int length = fieldType == DataType::String ? imageSize : imageSize + 1;
    // Above the highest (below the lowest) value there is no value: the step
    // would carry into the null byte and take in the null keys instead.
    if (code == ExpCode::Greater) nothing = !CanStep(low, length, true), IncrementKey(low, length);
    // CanStep has to look at low before DecrementKey changes it; the comma keeps that order and
    // puts both under the condition.
    if (code == ExpCode::Less) nothing = !CanStep(low, length, false), DecrementKey(low, length);
    if (code == ExpCode::Less || code == ExpCode::LessEqual) {
      std::memcpy(high, low, size_t(keyLength));
      SetLowestKey(low);
    } else {
      SetHighestKey(high);
    }
  }
  // SetLowestKey and SetHighestKey may leave other values in the null byte. Setting both to 1
  // keeps null keys out of each range except that of IS NULL.
  if (code != kIsNull) low[0] = high[0] = 1;
  // Counts the leading bytes that stay fixed. A 4-byte image gives 5, leaving later fields and the
  // suffix open; a partial length of 3 gives 4, so the text's remaining characters are open too.
  // IS NULL and IS NOT NULL fix the null byte alone: IS NOT NULL runs from 01 followed by the
  // lowest values to 01 followed by the highest.
  int pad = (code == kIsNull || code == kIsNotNull) ? 1 : (partialLength != 0 ? partialLength : imageSize) + 1;
  // Up to NotEqual both ends start as the same key and only the padding separates them, so a
  // descending order needs no exchange here.
  if (code <= ExpCode::NotEqual)
    std::memcpy(high, low, size_t(keyLength));
  else if (descending)
    std::swap_ranges(low, low + keyLength, high);
  // In descending order larger keys come first, so the start of the range is padded high and its
  // end low.
  if (descending) {
    PadKeyHigh(low, pad);
    PadKeyLow(high, pad);
  } else {
    PadKeyLow(low, pad);
    PadKeyHigh(high, pad);
  }
  if (nothing) {
    // An empty range: its start sorts above its end in the index's order.
    SetHighestKey(low);
    SetLowestKey(high);
    // Where the highest key sorts first, the pair just set would span the whole index instead of
    // nothing. After the exchange CompareKeys is positive, which is what both walks test before
    // they return empty.
    if (position_.CompareKeys(low, high, keyLength) <= 0) std::swap_ranges(low, low + keyLength, high);
  }
}

// Starts at 1 because a carry into the null byte would leave the values altogether. One byte short
// of its end is enough: 01 00 FF can go up, 01 FF FF cannot.
bool TFilterKeys::CanStep(const uint8_t* key, int length, bool up) const {
  length = std::min<int>(length, position_.KeyLength());
  for (int p = 1; p < length; ++p) {
    bool text = IsLocaleTextByte(p);
    uint8_t end = up ? (text ? order_.back() : 0xFF) : (text ? order_.front() : 0);
    if (key[p] != end) return true;
  }
  return false;
}

// --- Neighbours in index order (byte order) ---

void TFilterKeys::SetFirstKey(uint8_t* key) const {
  // A descending index begins with its largest key, hence all 0xFF there.
  std::memset(key, position_.Descending() ? 0xFF : 0, position_.KeyLength());
}

void TFilterKeys::SetLastKey(uint8_t* key) const {
  std::memset(key, position_.Descending() ? 0 : 0xFF, position_.KeyLength());
}

namespace {

// Steps a big-endian number of length bytes one up (down); false, leaving it
// unchanged, at the end of the range.
bool StepBytes(uint8_t* key, int length, bool up) {
  const uint8_t end = up ? 0xFF : 0;
  // Testing this first means that the loop below is sure to find a byte to step, so no wrapped
  // bytes ever need restoring.
  if (std::all_of(key, key + length, [end](uint8_t b) { return b == end; })) return false;
  for (int p = length - 1; p >= 0; --p) {
    if (key[p] != end) {
      key[p] = uint8_t(up ? key[p] + 1 : key[p] - 1);
      return true;
    }
    key[p] = up ? 0 : 0xFF;
  }
  return true;
}

}  // namespace

// The preceding key in a descending index is the larger one: before 00 05 comes 00 06. When there
// is none, before is left as a copy of key.
bool TFilterKeys::KeyBefore(const uint8_t* key, uint8_t* before) const {
  const int length = position_.KeyLength();
  std::memcpy(before, key, size_t(length));
  return StepBytes(before, length, position_.Descending());
}

bool TFilterKeys::KeyAfter(const uint8_t* key, uint8_t* after) const {
  const int length = position_.KeyLength();
  std::memcpy(after, key, size_t(length));
  return StepBytes(after, length, !position_.Descending());
}

// --- Condition bounds ---

uint8_t TFilterKeys::FirstFieldType() const {
  return position_.KeyFieldCount() > 0 ? position_.KeyField(0).DataType() : 0;
}

int TFilterKeys::FirstImageSize() const {
  if (position_.KeyFieldCount() == 0) return 0;
  const TIndexKeyField& f = position_.KeyField(0);
  return GetFieldKeySize(f.DataType(), f.PhysicalSize());
}

bool TFilterKeys::ConditionDescending() const {
  return position_.Descending() || (Locale() && position_.KeyFieldCount() > 0 && position_.KeyFieldDescending(0));
}

// A descending index qualifies whatever its first field's own direction, as BuildConstantPart then
// builds the image without the field's inversion.
bool TFilterKeys::FirstFieldBoundable() const {
  if (position_.KeyFieldCount() == 0) return false;
  return Locale() || position_.Descending() || !position_.KeyFieldDescending(0);
}

bool TFilterKeys::BuildConstantPart(const TExpToken* constant, uint8_t* key) const {
  // Each return of false below leaves the key all zero, which looks just like a null part; only
  // the result tells the two apart.
  std::memset(key, 0, position_.KeyLength());
  if (position_.KeyFieldCount() == 0) return false;
  if (!constant || constant->IsNull) return true;
  const TIndexKeyField& f = position_.KeyField(0);
  // The extra zero byte ends a text constant that comes without a terminator, so the strnlen below
  // finds its true length.
  std::vector<uint8_t> value(std::max<size_t>(constant->ValueSize, 1) + 1, 0);
  if (constant->Value && constant->ValueSize) std::memcpy(value.data(), constant->Value, constant->ValueSize);
  // Only a value of the field's own type bounds keys exactly; the expression
  // optimiser gives constants that type wherever that keeps their value, and
  // any other is left to the record-by-record test.
  if (constant->DataType != f.DataType()) return false;
  // A BCD constant with another number of decimals is turned away although its type matches.
  if (f.DataType() == DataType::Bcd && constant->Scale != f.PhysicalDecimals()) return false;
  if (f.DataType() == DataType::String) {
    // A text longer than the field equals no stored value, and its cut form
    // would bound the wrong keys.
    size_t length = strnlen(reinterpret_cast<const char*>(value.data()), value.size());
    // The terminator counts towards the field's size: a size of 21 takes texts of up to 20
    // characters.
    if (length + 1 > f.PhysicalSize()) return false;
  }
  // Grown with zeros so that BuildFieldKeyImage is never handed fewer than ValueBufferSize bytes,
  // however short the constant.
  value.resize(std::max<size_t>(value.size(), TIndexPosition::ValueBufferSize), 0);
  key[0] = 1;
  BuildFieldKeyImage(f.DataType(), f.PhysicalSize(), value.data(), key, position_.CaseInsensitive(),
                     position_.Descending() ? false : position_.KeyFieldDescending(0), position_.LanguageId(),
                     position_.SortId());
  return true;
}

// --- Walks ---

int32_t TFilterKeys::CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart) {
  restart = false;
  // Compared in index order, so this also catches the reversed pair that SetConditionKeys returns
  // for a condition no value can meet.
  if (position_.CompareKeys(low, high, position_.KeyLength()) > 0) return 0;
  TRangeWalk walk(position_, low, high);
  if (position_.NoKeyCounts() || position_.CurrentIndex() == IndexNumber::Text) {
    // Without key counts in the branches, positions cannot be computed: count.
    int32_t count = 0;
    // The first entry is already inside the range, so it is counted before the first move; hence
    // the do loop.
    walk.navigator.GotoFirstEntry();
    if (!walk.navigator.HasEntry()) return 0;
    do {
      ++count;
    } while (walk.navigator.NextIndexEntryInRange());
    restart = walk.navigator.Restarted();
    return count;
  }
  walk.navigator.CalcRangeBounds();
  int32_t first = walk.navigator.RangeFirst(), last = walk.navigator.RangeLast();
  // Positions count from 1 and both ends belong to the range: first 11 and last 15 make 5 keys. A
  // first below 1 means that no key was found. No entries are walked on this path, and restart
  // stays false.
  return (first < 1 || last < first) ? 0 : last - first + 1;
}

void TFilterKeys::BuildKeyRangeBitmap(const uint8_t* low, const uint8_t* high, bool& restart,
                                      TRecordsBitmap& bitmap) {
  restart = false;
  // Cleared ahead of the range test, so an empty range gives an empty bitmap and not the caller's
  // old bits.
  bitmap.ClearAll();
  if (position_.CompareKeys(low, high, position_.KeyLength()) > 0) return;
  TRangeWalk walk(position_, low, high);
  walk.navigator.GotoFirstEntry();
  if (!walk.navigator.HasEntry()) return;
  walk.navigator.MarkRecordsToRangeEnd(bitmap);
  // Can only be read after the walk, since it tells whether the marking just done was cut short.
  restart = walk.navigator.Restarted();
}
