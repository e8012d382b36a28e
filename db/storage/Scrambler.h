#pragma once
// The byte scrambler of encrypted tables: it keeps stored bytes from being
// readable as plain text; it is not encryption. Each byte is xor-ed with
// both seed bytes, the first seed rising and the second falling by one
// (modulo 256) after every byte. Applying it twice with the same seeds gives
// back the original bytes, so the same routine serves for writing and
// reading, but the result depends on where a run starts: a run is always
// unscrambled exactly as it was scrambled (a whole record slot, the whole
// descriptor block, an index header or page, the BLOB header, a block's
// header and its data as two runs, the characters of a text).
//
// A count whose low 16 bits are all zero (0, 65,536, 131,072, ...) leaves
// the bytes as they are; stored files depend on that, so it stays.
#include <cstdint>

struct TScrambleSeeds {
  uint8_t Lo;
  uint8_t Hi;
};

// Every table uses the same two pairs: the text pair for the table's
// description and password, the data pair for everything else stored.
constexpr TScrambleSeeds TextScrambleSeeds{0x5B, 0xC6};
constexpr TScrambleSeeds DataScrambleSeeds{0x3D, 0xA9};

// Before bytes are written.
void ScrambleBytes(void* buffer, uint32_t count, uint8_t lo, uint8_t hi);
// After bytes are read; the same transform.
void UnscrambleBytes(void* buffer, uint32_t count, uint8_t lo, uint8_t hi);

inline void ScrambleBytes(void* buffer, uint32_t count, TScrambleSeeds seeds) {
  ScrambleBytes(buffer, count, seeds.Lo, seeds.Hi);
}
inline void UnscrambleBytes(void* buffer, uint32_t count, TScrambleSeeds seeds) {
  UnscrambleBytes(buffer, count, seeds.Lo, seeds.Hi);
}
