#include "platform/Hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

TSha256Digest HmacSha256(std::string_view key, std::string_view message) {
  TSha256Digest out{};
  unsigned int length = 0;
  // An empty key is a valid HMAC key; give the library a non-null pointer.
  static const unsigned char kNoKey = 0;
  const void* keyData = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
            &length) ||
      length != out.size())
    throw std::runtime_error("HMAC-SHA-256 failed in the cryptography library");
  return out;
}
