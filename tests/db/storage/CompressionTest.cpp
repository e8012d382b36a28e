/*
 * Runs the compression functions against zlib itself, in both directions. CompressData and
 * DecompressData are given good data, damaged streams and negative lengths, and their failures
 * must arrive as engine error codes. The check functions and DecompressBuffer are also called
 * directly, where a failure must arrive as ECompressionError; for the check functions its text
 * must carry zlib's own wording.
 */
#include "db/storage/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "db/base/EngineErrors.h"

namespace {

TByteBuffer TextBytes(const std::string& s) { return TByteBuffer(s.begin(), s.end()); }

// Returns 0 when the call throws nothing. An exception not derived from EZEFTAREngineError passes
// through and fails the test.
uint16_t CompressionErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The seed fixes the sequence, so every run tests the same bytes; each one is the low eight bits
// of a generator value.
TByteBuffer RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  TByteBuffer b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Compression, RoundTripsBuffersOfEveryShape) {
  struct Case {
    const char* what;
    TByteBuffer data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"text", TextBytes("SELECT * FROM Holders WHERE Key < 100")},
      {"1 MB of zeros", TByteBuffer(1 << 20, 0)},
      {"incompressible", RandomBytes(100000, 7)},
  };
  for (const Case& c : cases) {
    TByteBuffer packed = CompressData(c.data.data(), static_cast<int32_t>(c.data.size()));
    EXPECT_GT(packed.size(), 0u) << c.what;
    TByteBuffer unpacked = DecompressData(packed.data(), static_cast<int32_t>(packed.size()));
    EXPECT_EQ(unpacked, c.data) << c.what;
    // Any standard reader takes the stream.
    uLongf n = static_cast<uLongf>(c.data.size());
    // An empty vector may hand out a null pointer, so the empty case still gets one byte of room
    // while n stays 0.
    TByteBuffer check(std::max<size_t>(c.data.size(), 1));
    EXPECT_EQ(uncompress(check.data(), &n, packed.data(), packed.size()), Z_OK) << c.what;
    EXPECT_EQ(n, c.data.size());
  }
  // Index 3 is the zeros case. A row inserted before it would put other data here, and the fixed
  // length could then run past its end.
  EXPECT_LT(CompressData(cases[3].data.data(), 1 << 20).size(), 2000u) << "level 9 on zeros";
}

TEST(Compression, ReadsStreamsOfOtherEncoders) {
  TByteBuffer data = RandomBytes(5000, 3);
  data.insert(data.end(), 5000, 'a');
  for (int level : {0, 1, 6}) {
    // compressBound gives worst-case room, and compress2 then overwrites n with the real length,
    // so n and not packed.size() measures the stream.
    uLongf n = compressBound(data.size());
    TByteBuffer packed(n);
    ASSERT_EQ(compress2(packed.data(), &n, data.data(), data.size(), level), Z_OK);
    EXPECT_EQ(DecompressData(packed.data(), static_cast<int32_t>(n)), data) << level;
  }
}

TEST(Compression, DamagedStreamsRaiseTheUncompressError) {
  TByteBuffer data = TextBytes(std::string(3000, 'q') + "tail of the buffer");
  TByteBuffer packed = CompressData(data.data(), static_cast<int32_t>(data.size()));
  TByteBuffer cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  TByteBuffer flipped = packed;
  // The stream's last four bytes are its Adler-32, so the data still inflates and only the final
  // comparison fails.
  flipped[flipped.size() - 2] ^= 0x40;  // inside the checksum
  TByteBuffer garbage = TextBytes("this is not a zlib stream at all");
  // A valid header asking for a preset dictionary the reader cannot have.
  TByteBuffer dictionary = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
  struct Case {
    const char* what;
    TByteBuffer stream;
  } cases[] = {{"cut in half", cut},       {"flipped byte", flipped}, {"garbage", garbage},
               {"empty", {}},              {"header only", {0x78, 0xDA}},
               {"preset dictionary", dictionary}};
  for (const Case& c : cases)
    EXPECT_EQ(CompressionErrorOf([&] { DecompressData(c.stream.data(), static_cast<int32_t>(c.stream.size())); }),
              ZEFTAR_UNCOMPRESS)
        << c.what;
  EXPECT_EQ(CompressionErrorOf([&] { DecompressData(packed.data(), -1); }), ZEFTAR_UNCOMPRESS);
  EXPECT_EQ(CompressionErrorOf([&] { CompressData(data.data(), -1); }), ZEFTAR_COMPRESS);
}

TEST(Compression, WorkersRaiseZlibsText) {
  EXPECT_EQ(CompressCheck(Z_STREAM_END), Z_STREAM_END);
  // Z_NEED_DICT is a positive code and comes back as a status here, although DecompressData must
  // end in an error for such a stream.
  EXPECT_EQ(DecompressCheck(Z_NEED_DICT), Z_NEED_DICT);
  try {
    DecompressCheck(Z_DATA_ERROR);
    FAIL();
  } catch (const ECompressionError& e) {
    EXPECT_STREQ(e.what(), "Decompression error: data error");
  }
  try {
    CompressCheck(Z_MEM_ERROR);
    FAIL();
  } catch (const ECompressionError& e) {
    EXPECT_STREQ(e.what(), "Compression error: insufficient memory");
  }
  TByteBuffer garbage = TextBytes("nonsense");
  EXPECT_THROW(DecompressBuffer(garbage.data(), 8), ECompressionError);
}

}  // namespace
