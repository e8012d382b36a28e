/*
 * Declares one-call SHA-256 and HMAC-SHA256, both returning 32 raw bytes.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

using TSha256Digest = std::array<uint8_t, 32>;

TSha256Digest Sha256(std::string_view data);
TSha256Digest HmacSha256(std::string_view key, std::string_view message);
