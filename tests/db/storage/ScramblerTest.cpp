/*
 * Runs the scrambler over buffers of several lengths and seed pairs and back again, then pins down
 * the value each byte is mixed with and the counts that leave a buffer unchanged.
 */
#include "db/storage/Scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Sample(size_t n) {
  std::mt19937 rng(11);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Scrambler, UnscramblingGivesBackTheBytes) {
  for (size_t n : {1u, 18u, 127u, 768u, 4096u, 65537u}) {
    for (TScrambleSeeds seeds : {TextScrambleSeeds, DataScrambleSeeds, TScrambleSeeds{0, 0}}) {
      std::vector<uint8_t> original = Sample(n), v = original;
      ScrambleBytes(v.data(), static_cast<uint32_t>(n), seeds);
      if (n > 4) {
        EXPECT_NE(v, original) << n;
      }
      UnscrambleBytes(v.data(), static_cast<uint32_t>(n), seeds);
      EXPECT_EQ(v, original) << n;
    }
  }
}

TEST(Scrambler, SeedsRollByteByByte) {
  // On zero bytes the result is the two seeds' XOR itself, so each step shows.
  std::vector<uint8_t> v(256, 0);
  ScrambleBytes(v.data(), 256, 0x10, 0x02);
  EXPECT_EQ(v[0], 0x10 ^ 0x02);
  EXPECT_EQ(v[1], 0x11 ^ 0x01);
  EXPECT_EQ(v[2], 0x12 ^ 0x00);
  EXPECT_EQ(v[3], 0x13 ^ 0xFF) << "the second seed wraps below 0";
  // 0x10 + 255 wraps to 0x0F and 0x02 - 255 to 0x03, which gives 0x0C.
  EXPECT_EQ(v[255], uint8_t(0x10 + 255) ^ uint8_t(0x02 - 255)) << "the first wraps above 255";
}

TEST(Scrambler, CountsWithNoLow16BitsLeaveTheBytesAlone) {
  // A descriptor block of 256 fields is 196,608 bytes.
  for (uint32_t n : {0u, 65536u, 196608u}) {
    std::vector<uint8_t> original = Sample(n), v = original;
    ScrambleBytes(v.data(), n, DataScrambleSeeds);
    EXPECT_EQ(v, original) << n;
  }
  // The low 16 bits of 65537 are 1, yet the last byte must change too.
  std::vector<uint8_t> v(65537, 0);
  ScrambleBytes(v.data(), 65537, 1, 2);
  EXPECT_NE(v[65536], 0) << "every byte of a count with low bits set";
}

}  // namespace
