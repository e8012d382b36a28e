#pragma once
// Little-endian integers, floats and short strings inside on-disk images.
// Every stored structure of the table files is a byte array; these are the
// only way its fields are read and written, so the layout never depends on
// the compiler's struct packing or on the machine's byte order.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadU64(const uint8_t* p) { return uint64_t(LoadU32(p)) | uint64_t(LoadU32(p + 4)) << 32; }
inline int16_t LoadI16(const uint8_t* p) { return int16_t(LoadU16(p)); }
inline int32_t LoadI32(const uint8_t* p) { return int32_t(LoadU32(p)); }
inline int64_t LoadI64(const uint8_t* p) { return int64_t(LoadU64(p)); }
inline double LoadF64(const uint8_t* p) { return std::bit_cast<double>(LoadU64(p)); }

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, uint32_t(v));
  StoreU32(p + 4, uint32_t(v >> 32));
}
inline void StoreI16(uint8_t* p, int16_t v) { StoreU16(p, uint16_t(v)); }
inline void StoreI32(uint8_t* p, int32_t v) { StoreU32(p, uint32_t(v)); }
inline void StoreI64(uint8_t* p, int64_t v) { StoreU64(p, uint64_t(v)); }
inline void StoreF64(uint8_t* p, double v) { StoreU64(p, std::bit_cast<uint64_t>(v)); }

// A short string of capacity n takes n + 1 bytes: a length byte, then the
// characters. A length byte above the capacity (a damaged image) reads as the
// capacity, so a reader never runs past the field.
inline std::string LoadShortString(const uint8_t* p, size_t capacity) {
  size_t len = p[0] < capacity ? p[0] : capacity;
  return std::string(reinterpret_cast<const char*>(p + 1), len);
}
// The characters in place, for a look that needs no string of its own.
inline std::string_view ShortStringView(const uint8_t* p, size_t capacity) {
  size_t len = p[0] < capacity ? p[0] : capacity;
  return std::string_view(reinterpret_cast<const char*>(p + 1), len);
}
// Stores the text cut to the capacity; the bytes past it are zeroed.
inline void StoreShortString(uint8_t* p, size_t capacity, std::string_view text) {
  size_t len = text.size() < capacity ? text.size() : capacity;
  p[0] = uint8_t(len);
  std::memcpy(p + 1, text.data(), len);
  std::memset(p + 1 + len, 0, capacity - len);
}
// Stores first, the separator and second as one text cut to the capacity,
// the same bytes as the joined text stored, without joining it first.
inline void StoreJoinedShortString(uint8_t* p, size_t capacity, std::string_view first, char separator,
                                   std::string_view second) {
  size_t len = first.size() < capacity ? first.size() : capacity;
  std::memcpy(p + 1, first.data(), len);
  if (len < capacity) p[1 + len++] = uint8_t(separator);
  const size_t rest = second.size() < capacity - len ? second.size() : capacity - len;
  std::memcpy(p + 1 + len, second.data(), rest);
  len += rest;
  p[0] = uint8_t(len);
  std::memset(p + 1 + len, 0, capacity - len);
}
