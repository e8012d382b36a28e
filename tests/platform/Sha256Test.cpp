/*
 * Checks the SHA-256 and HMAC functions against known digests, compared as lowercase hex.
 */
#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const TSha256Digest& d) {
  static const char* x = "0123456789abcdef";
  std::string s;
  // The high half comes first, so byte 0xe3 gives "e" and then "3". The comma keeps both appends
  // inside the loop.
  for (uint8_t b : d) s += x[b >> 4], s += x[b & 15];
  return s;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padded block.
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, HmacKnownVectors) {
  // This three-byte key is shorter than the 64-byte block, so HMAC pads it with zeros instead of
  // hashing it.
  EXPECT_EQ(Hex(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // A key longer than a block is hashed first.
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
