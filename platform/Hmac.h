#pragma once
// Keyed message digests through the system's cryptography library; nothing
// of the algorithm is ours.
#include <array>
#include <cstdint>
#include <string_view>

using TSha256Digest = std::array<uint8_t, 32>;

// HMAC with SHA-256 of message under key; both are taken as raw bytes.
TSha256Digest HmacSha256(std::string_view key, std::string_view message);
