#pragma once
// Decoding of the JPEG pictures the login and loading windows show. A file
// that is damaged, cut short or not a JPEG at all is refused with EJpegError;
// nothing of a half-decoded picture is handed out.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EJpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Three bytes per pixel (red, green, blue), rows from the top, no padding.
struct TRgbPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
};

// Pictures larger than this many pixels are refused before any memory is
// taken for them: a header can claim 65535 by 65535, far beyond any picture
// these windows show.
inline constexpr int64_t MaxJpegPixels = int64_t(1) << 26;

TRgbPicture DecodeJpeg(const uint8_t* data, size_t size);
// The message of a refusal names the file.
TRgbPicture DecodeJpegFile(const std::string& fileName);
