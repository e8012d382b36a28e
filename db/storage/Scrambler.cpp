/*
 * Xors a buffer in place with a key byte recomputed at each step, one routine serving both
 * directions.
 */
#include "db/storage/Scrambler.h"

void ScrambleBytes(void* buffer, uint32_t count, uint8_t lo, uint8_t hi) {
  if ((count & 0xFFFF) == 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    p[i] ^= static_cast<uint8_t>(lo ^ hi);
    ++lo;
    --hi;
  }
}

void UnscrambleBytes(void* buffer, uint32_t count, uint8_t lo, uint8_t hi) {
  ScrambleBytes(buffer, count, lo, hi);
}
