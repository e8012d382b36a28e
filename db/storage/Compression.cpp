#include "db/storage/Compression.h"

#include <zlib.h>

#include <limits>
#include <string>

#include "db/base/EngineErrors.h"

namespace {

constexpr size_t kGranule = 256;

size_t RoundUp(size_t n, size_t granule) { return (n + granule - 1) / granule * granule; }

std::string ZlibText(int code) {
  const char* text = zError(code);
  return text ? text : "";
}

// The stream's end runs even when the work in between raises.
template <typename End>
struct TStreamEnd {
  z_stream& stream;
  End end;
  ~TStreamEnd() { end(&stream); }
};

void CheckSize(int32_t size, int (*check)(int)) {
  if (size < 0) check(Z_STREAM_ERROR);
}

}  // namespace

int CompressCheck(int code) {
  if (code < 0) throw ECompressionError("Compression error: " + ZlibText(code));
  return code;
}

int DecompressCheck(int code) {
  if (code < 0) throw ECompressionError("Decompression error: " + ZlibText(code));
  return code;
}

TByteBuffer CompressBuffer(const void* source, int32_t size, int level) {
  CheckSize(size, CompressCheck);
  size_t n = static_cast<size_t>(size);
  // Close to the final size at once; deflate's bound for stored data is
  // below a tenth more.
  TByteBuffer out(RoundUp(n + n / 10 + 12, kGranule));
  z_stream stream{};
  CompressCheck(deflateInit(&stream, level));
  TStreamEnd<int (*)(z_streamp)> end{stream, deflateEnd};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  stream.avail_in = static_cast<uInt>(n);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  while (CompressCheck(deflate(&stream, Z_FINISH)) != Z_STREAM_END) {
    out.resize(stream.total_out + kGranule);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(kGranule);
  }
  out.resize(stream.total_out);
  return out;
}

TByteBuffer DecompressBuffer(const void* source, int32_t size, size_t maxSize) {
  CheckSize(size, DecompressCheck);
  const size_t limit = std::min(maxSize, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  // An empty source still gets a step, so the loop always has room to ask
  // for more input. The buffer never grows past one byte over the limit:
  // a byte there means the stream is longer than allowed.
  size_t step = std::max(RoundUp(static_cast<size_t>(size), kGranule), kGranule);
  TByteBuffer out(std::min(step, limit + 1));
  z_stream stream{};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  stream.avail_in = static_cast<uInt>(size);
  DecompressCheck(inflateInit(&stream));
  TStreamEnd<int (*)(z_streamp)> end{stream, inflateEnd};
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    int code = DecompressCheck(inflate(&stream, Z_NO_FLUSH));
    if (stream.total_out > limit) DecompressCheck(Z_BUF_ERROR);
    if (code == Z_STREAM_END) break;
    // A stream that asks for a preset dictionary cannot be read here; asking
    // again would return the same answer for ever.
    if (code == Z_NEED_DICT) DecompressCheck(Z_DATA_ERROR);
    const size_t next = std::min(static_cast<size_t>(stream.total_out) + step, limit + 1);
    if (next <= stream.total_out) DecompressCheck(Z_BUF_ERROR);
    out.resize(next);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(next - stream.total_out);
  }
  out.resize(stream.total_out);
  return out;
}

TByteBuffer CompressData(const void* source, int32_t size) {
  try {
    return CompressBuffer(source, size, Z_BEST_COMPRESSION);
  } catch (...) {
    RaiseEngineError(ZEFTAR_COMPRESS);
  }
}

TByteBuffer DecompressData(const void* source, int32_t size, size_t maxSize) {
  try {
    return DecompressBuffer(source, size, maxSize);
  } catch (...) {
    RaiseEngineError(ZEFTAR_UNCOMPRESS);
  }
}
