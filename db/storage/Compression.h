#pragma once
// Whole-buffer compression: each call makes or reads one complete standard
// zlib stream (RFC 1950 around deflate data), so buffers compressed apart
// stay independent. Used for the remote client's payloads.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

using TByteBuffer = std::vector<uint8_t>;

// The workers' failure: "Compression error: " or "Decompression error: "
// followed by zlib's text for its result code.
class ECompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Level 9, the best compression. Any failure raises ZEFTAR_COMPRESS.
TByteBuffer CompressData(const void* source, int32_t size);
// Any failure (a damaged or cut stream, a result over 2 GiB or over
// maxSize, no memory) raises ZEFTAR_UNCOMPRESS. maxSize is what the caller
// can need: a stream that inflates past it stops there, so a small hostile
// stream cannot claim gigabytes.
TByteBuffer DecompressData(const void* source, int32_t size, size_t maxSize = SIZE_MAX);

// The workers; they raise ECompressionError (or std::bad_alloc).
TByteBuffer CompressBuffer(const void* source, int32_t size, int level);
TByteBuffer DecompressBuffer(const void* source, int32_t size, size_t maxSize = SIZE_MAX);
// The code when it is 0 or positive; a negative code raises.
int CompressCheck(int code);
int DecompressCheck(int code);
