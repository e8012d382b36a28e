#include "platform/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return. It jumps back to Decode, whose frame holds nothing that needs a
// destructor between setjmp and the jump; the message is kept for the throw.
struct TErrorManager {
  jpeg_error_mgr Base;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<TErrorManager*>(info->err);
  (*info->err->format_message)(info, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings are damaged data (a file cut short, a broken Huffman stream) that
// libjpeg would paint grey and carry on with; a picture with holes in it is
// refused like any other damaged file. Trace messages (level > 0) are not
// faults.
void EmitMessage(j_common_ptr info, int level) {
  if (level < 0) ErrorExit(info);
}

// Returns false with the message in err when libjpeg gave up. out and the
// decompressor live in the caller's frame, so nothing here is left
// indeterminate by the jump.
bool Decode(jpeg_decompress_struct& cinfo, TErrorManager& err, const uint8_t* data, size_t size,
            TRgbPicture& out) {
  if (setjmp(err.Jump)) return false;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_width == 0 || cinfo.output_height == 0 ||
      int64_t(cinfo.output_width) * cinfo.output_height > MaxJpegPixels) {
    std::snprintf(err.Message, sizeof err.Message, "picture of %ux%u pixels is too large",
                  cinfo.output_width, cinfo.output_height);
    return false;
  }
  out.Width = int(cinfo.output_width);
  out.Height = int(cinfo.output_height);
  out.Pixels.assign(size_t(out.Width) * out.Height * 3, 0);
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.Pixels.data() + size_t(cinfo.output_scanline) * out.Width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

TRgbPicture DecodeJpeg(const uint8_t* data, size_t size) {
  if (size == 0) throw EJpegError("empty file");
  jpeg_decompress_struct cinfo{};
  TErrorManager err{};
  cinfo.err = jpeg_std_error(&err.Base);
  err.Base.error_exit = ErrorExit;
  err.Base.emit_message = EmitMessage;
  jpeg_create_decompress(&cinfo);
  TRgbPicture out;
  bool ok = Decode(cinfo, err, data, size, out);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw EJpegError(err.Message);
  return out;
}

TRgbPicture DecodeJpegFile(const std::string& fileName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec))
    throw EJpegError(fileName + ": no such file");
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw EJpegError(fileName + ": cannot be opened");
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    throw EJpegError(fileName + ": cannot be read");
  }
  if (in.bad()) throw EJpegError(fileName + ": cannot be read");
  try {
    return DecodeJpeg(bytes.data(), bytes.size());
  } catch (const EJpegError& e) {
    throw EJpegError(fileName + ": " + e.what());
  }
}
