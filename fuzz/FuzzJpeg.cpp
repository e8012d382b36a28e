// Pictures (the login picture, holders' photographs): decoded.
#include <cstdint>
#include <stdexcept>

#include "platform/JpegDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    DecodeJpeg(data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
