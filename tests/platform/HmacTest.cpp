#include "platform/Hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const TSha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

// Catches a swapped key and message, a digest cut short, and keys with
// bytes that are not text.
TEST(Hmac, KnownVectors) {
  struct Case {
    std::string key, message, hex;
  };
  const Case cases[] = {
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.message)), c.hex) << c.message;
}

}  // namespace
