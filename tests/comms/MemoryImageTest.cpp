// Memory image files: names, and the size that is their only check.
#include <gtest/gtest.h>

#include <fstream>

#include "comms/MemoryImage.h"
#include "tests/support/TempDir.h"

namespace {

TEST(MemoryImageTest, Names) {
  std::string prefix = MemoryDownloadPrefix("/backups", {{2026, 12, 13}, 15, 30, 0});
  EXPECT_EQ(prefix, "/backups/DATA - 1530 13 Dec 2026");
  EXPECT_EQ(MemoryImageFileName(prefix, 4), "/backups/DATA - 1530 13 Dec 2026 Ctrl4.ZRKBIN");
  // Hours, minutes and day are padded to two digits (3:04 on the 2nd gives 0304 and 02), the 5
  // seconds are dropped, and a folder already ending in a slash gets no second one.
  EXPECT_EQ(MemoryDownloadPrefix("/b/", {{2026, 1, 2}, 3, 4, 5}), "/b/DATA - 0304 02 Jan 2026");
  EXPECT_TRUE(IsMemoryImageName("/x/a Ctrl0.zrkbin"));
  // The extension counts in any letter case and need not end the name.
  EXPECT_TRUE(IsMemoryImageName("a.ZrKbIn.old"));
  EXPECT_FALSE(IsMemoryImageName("a.zrk"));
}

TEST(MemoryImageTest, OnlyAWholeImageIsRead) {
  TTempDir dir;
  auto write = [&](const std::string& name, size_t size) {
    std::ofstream out(dir.file(name), std::ios::binary);
    // Byte i holds i * 7 cut to eight bits, so the content varies with the position: the byte at
    // 32767 is 229369 mod 256, which is 249.
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return dir.file(name);
  };
  std::vector<uint8_t> image = ReadMemoryImage(write("whole", kMemorySize));
  ASSERT_EQ(image.size(), size_t(kMemorySize));
  EXPECT_EQ(image[32767], uint8_t(32767 * 7));
  for (size_t size : {size_t(0), size_t(8), size_t(kMemorySize - 1), size_t(kMemorySize + 1)})
    EXPECT_THROW(ReadMemoryImage(write("n" + std::to_string(size), size)), EMemoryImageError) << size;
  EXPECT_THROW(ReadMemoryImage(dir.file("missing")), EMemoryImageError);
}

TEST(MemoryImageTest, WriterAppendsInOrderAndRefusesAFolderItCannotWrite) {
  TTempDir dir;
  TMemoryImageWriter w;
  w.Create(dir.file("img"));
  w.Append({1, 2, 3, 4, 5, 6, 7, 8});
  w.Append({9, 9, 9, 9, 9, 9, 9, 9});
  w.Close();
  std::ifstream in(dir.file("img"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[8], 9);
  EXPECT_THROW(w.Create(dir.file("no/such/folder/img")), EMemoryImageError);
  // The failed Create left no open file, so this append has to throw rather than reach the file
  // closed earlier.
  EXPECT_THROW(w.Append({}), EMemoryImageError);
}

}  // namespace
