#pragma once
// A few bytes copied, or held against others for equality, inline for 4 to
// 16 bytes (an index's key of integers, record numbers or short codes; a
// join's kept image of a few fields) as two loads and two stores or
// compares that may overlap in the middle: a call to the library's copy or
// compare for a handful of bytes costs more than the bytes do. A copy of
// fewer than 4 bytes (a compressed key's kept bytes or suffix) is done byte
// by byte inline too. Other lengths go to the library.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ShortBytes {

namespace detail {
// The first and the last sizeof(Word) bytes of length (sizeof(Word) to
// twice that).
template <typename Word>
inline void CopyEnds(uint8_t* to, const uint8_t* from, size_t length) {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + length - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + length - sizeof tail, &tail, sizeof tail);
}
template <typename Word>
inline bool EqualEnds(const uint8_t* a, const uint8_t* b, size_t length) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof a0);
  std::memcpy(&a1, a + length - sizeof a1, sizeof a1);
  std::memcpy(&b0, b, sizeof b0);
  std::memcpy(&b1, b + length - sizeof b1, sizeof b1);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
}  // namespace detail

inline void Copy(uint8_t* to, const uint8_t* from, size_t length) {
  if (length >= 4 && length <= 8) detail::CopyEnds<uint32_t>(to, from, length);
  else if (length > 8 && length <= 16) detail::CopyEnds<uint64_t>(to, from, length);
  else if (length < 4) {
    if (length != 0) {
      to[0] = from[0];
      to[length / 2] = from[length / 2];
      to[length - 1] = from[length - 1];
    }
  } else {
    std::memcpy(to, from, length);
  }
}

inline bool Equal(const uint8_t* a, const uint8_t* b, size_t length) {
  if (length >= 4 && length <= 8) return detail::EqualEnds<uint32_t>(a, b, length);
  if (length > 8 && length <= 16) return detail::EqualEnds<uint64_t>(a, b, length);
  return std::memcmp(a, b, length) == 0;
}

}  // namespace ShortBytes
