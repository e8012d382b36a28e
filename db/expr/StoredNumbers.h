#pragma once
// Number types and stored number images, as the compiled conditions and
// compiled values both read them straight from a record.

#include <cstdint>
#include <cstring>

#include "db/storage/DataFileFormat.h"

namespace StoredNumbers {

inline bool IsInteger(uint8_t t) {
  return t == DataType::SmallInt || t == DataType::Integer || t == DataType::Word || t == DataType::LargeInt;
}
// The numbers compiled forms handle: BCD is left to the tree evaluator.
inline bool IsPlainNumber(uint8_t t) { return IsInteger(t) || t == DataType::Float; }

template <typename V>
V Load(const uint8_t* at) {
  V v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline int64_t IntegerImage(uint8_t type, const uint8_t* at) {
  switch (type) {
    case DataType::SmallInt: return Load<int16_t>(at);
    case DataType::Word: return Load<uint16_t>(at);
    case DataType::Integer: return Load<int32_t>(at);
    case DataType::LargeInt: return Load<int64_t>(at);
  }
  return 0;
}

}  // namespace StoredNumbers
