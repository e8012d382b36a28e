// Reads of a private file served from what this process wrote to it give
// what a read call gives: each case writes, cuts and reads a file through
// the engine's handler with the image kept, then every probe read through
// the handler is held to a read call of another descriptor. Which probes
// come from memory is shown by overwriting the file behind the handler's
// back afterwards: a probe served from memory still gives the bytes before.
// (A probe that reads a whole page the usual way teaches it: the probes
// expected from the file read parts of pages.)
#include "db/storage/WrittenImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/FileHandler.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int32_t kPage = 4096;

std::vector<uint8_t> Pattern(int32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t(length), 0);
  for (int32_t i = 0; i < length; ++i) bytes[size_t(i)] = uint8_t(seed + i * 13 + i / 251);
  return bytes;
}

// One step through the handler.
struct TStep {
  // Stage: room asked for at offset (filled at once with a pattern, as a
  // writer fills it over time), which must be given; StageRefused: must
  // not be. WriteStaged: bytes of the room written from where they lie.
  enum TKind { Write, Cut, Read, Keep, PointerWrite, SizeMayHaveChanged, Stage, StageRefused, WriteStaged } kind;
  int64_t offset;
  int32_t count;  // Keep: the limit
};

struct TProbe {
  int64_t offset;
  int32_t count;
  bool fromMemory;
};

struct TImageCase {
  const char* name;
  std::vector<TStep> steps;
  std::vector<TProbe> probes;
};

constexpr size_t kLimit = 1 << 20;
// A result table's header and descriptors, then its records.
constexpr int64_t kHead = 1663;

const TImageCase kCases[] = {
    {"a fill after a cut, as a result run makes it",
     {{TStep::Write, 0, 3 * kPage},
      {TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, kHead, 0},
      {TStep::Write, kHead, 5 * kPage},
      {TStep::Write, kHead + 5 * kPage, 2 * kPage + 77},
      {TStep::Write, 0, 127}},
     {{kHead, 36, true},
      {0, 127, true},
      {kHead + 36, 8172, true},
      {kHead + 6 * kPage, kPage, true},
      {kHead + 7 * kPage + 70, 100, false}}},
    {"written before the size was known",
     {{TStep::Keep, 0, int32_t(kLimit)}, {TStep::Write, 0, 3 * kPage}},
     {{0, kPage, false}, {kPage, 10, false}}},
    {"a write past the end leaves a gap of zeros",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 100, 0},
      {TStep::Write, 3 * kPage + 10, 500}},
     {{200, 3000, true}, {0, 100, true}, {kPage, kPage, true}, {3 * kPage, 510, true}}},
    {"a cut inside written pages, then a fill again",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 4 * kPage},
      {TStep::Cut, kPage + 300, 0},
      {TStep::Write, kPage + 300, 2 * kPage}},
     {{0, kPage, true}, {kPage, kPage, true}, {kPage + 200, 2 * kPage + 100, true}, {3 * kPage, kPage, false}}},
    {"a cut that grows the file",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, kPage + 5},
      {TStep::Cut, 3 * kPage, 0}},
     {{0, kPage, true}, {kPage, 2 * kPage, true}, {2 * kPage, kPage + 1, false}}},
    {"a file grown past the limit is forgotten until the next cut",
     {{TStep::Keep, 0, 2 * kPage},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 3 * kPage}},
     {{0, kPage, false}}},
    {"known again after the cut that follows",
     {{TStep::Keep, 0, 2 * kPage},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 3 * kPage},
      {TStep::Cut, 100, 0},
      {TStep::Write, 100, 1000}},
     {{0, 1100, true}, {50, 100, true}}},
    {"a large image cut to little, then filled again",
     {{TStep::Keep, 0, 2 << 20},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 400 * kPage},
      {TStep::Cut, 1000, 0},
      {TStep::Write, 1000, 3 * kPage}},
     {{0, 1000, true}, {500, 2 * kPage, true}, {3 * kPage, 1000, true}}},
    {"a write through the file pointer",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 2 * kPage},
      {TStep::PointerWrite, kPage, 100}},
     {{0, kPage, false}, {kPage, 200, false}}},
    {"a size that may have changed behind the file",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 2 * kPage},
      {TStep::SizeMayHaveChanged, 0, 0}},
     {{0, kPage, false}}},
    {"a large file first known by a cut is learned by its reads",
     {{TStep::Write, 0, 30 * kPage},
      {TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 20 * kPage, 0},
      {TStep::Read, 2 * kPage, 2 * kPage}},
     {{2 * kPage, kPage, true}, {3 * kPage + 5, 100, true}, {0, 100, false}, {4 * kPage, 10, false}}},
    {"a partly written page is not served",
     {{TStep::Write, 0, 30 * kPage},
      {TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 20 * kPage, 0},
      {TStep::Write, kPage + 10, kPage}},
     {{kPage + 10, 100, false}, {kPage + 10, kPage, false}}},
    {"the image kept no more",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 2 * kPage},
      {TStep::Keep, 0, 0}},
     {{0, kPage, false}}},
    {"a room filled in place and written in two parts",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, kHead, 0},
      {TStep::Stage, kHead, 6 * kPage},
      {TStep::WriteStaged, kHead, 2 * kPage + 100},
      {TStep::Write, 0, 127},
      {TStep::WriteStaged, kHead + 2 * kPage + 100, 4 * kPage - 100}},
     {{0, 127, true}, {kHead, 6 * kPage, true}, {kHead + 3 * kPage, 40, true}}},
    {"a room written from where it was filled, its later part first",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, kHead, 0},
      {TStep::Stage, kHead, 4 * kPage},
      {TStep::WriteStaged, kHead + 2 * kPage, 2 * kPage},
      {TStep::WriteStaged, kHead, 2 * kPage}},
     {{kHead, 4 * kPage, true}}},
    {"a room past a gap, the bytes below it written after it",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, kHead, 0},
      {TStep::Stage, kHead + 500, 3 * kPage},
      {TStep::WriteStaged, kHead + 500, 3 * kPage},
      {TStep::Write, kHead, 500}},
     {{0, kPage, true}, {kHead, 3 * kPage + 500, true}}},
    {"a cut that grows the file while a room is open",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, kPage},
      {TStep::Stage, kPage, 3 * kPage},
      {TStep::Cut, 3 * kPage, 0},
      {TStep::WriteStaged, kPage, 3 * kPage}},
     {{0, 4 * kPage, true}, {2 * kPage + 7, 100, true}}},
    {"a write over a room before its own write",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Stage, 0, 4 * kPage},
      {TStep::Write, kPage, 100},
      {TStep::WriteStaged, 0, 4 * kPage}},
     {{0, 4 * kPage, true}}},
    {"a write past a room, over the gap it leaves",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      // Memory enough for the write that follows: it does not move.
      {TStep::Write, 0, 8 * kPage},
      {TStep::Cut, 0, 0},
      {TStep::Stage, 0, 2 * kPage},
      {TStep::Write, 3 * kPage, 100},
      {TStep::WriteStaged, 0, 2 * kPage}},
     {{0, 3 * kPage + 100, true}}},
    {"a room before the end or past the limit is refused",
     {{TStep::Keep, 0, 4 * kPage},
      {TStep::Cut, 0, 0},
      {TStep::Write, 0, 2 * kPage},
      {TStep::StageRefused, kPage, kPage},
      {TStep::StageRefused, 2 * kPage, 2 * kPage + 1},
      {TStep::Stage, 2 * kPage, 2 * kPage},
      {TStep::WriteStaged, 2 * kPage, 2 * kPage}},
     {{0, 4 * kPage, true}}},
    {"the image kept no more while a room is open",
     {{TStep::Keep, 0, int32_t(kLimit)},
      {TStep::Cut, 0, 0},
      {TStep::Stage, 0, 2 * kPage},
      {TStep::Keep, 0, 0},
      {TStep::WriteStaged, 0, 2 * kPage}},
     {{0, kPage, false}}},
    {"a large room forgotten, then written",
     {{TStep::Keep, 0, 4 << 20},
      {TStep::Cut, 0, 0},
      {TStep::Stage, 0, 2 << 20},
      {TStep::SizeMayHaveChanged, 0, 0},
      {TStep::WriteStaged, 0, 2 << 20}},
     {{0, kPage, false}, {(1 << 20) + 5, 300, false}}},
};

class WrittenImage : public ::testing::TestWithParam<TImageCase> {};

TEST_P(WrittenImage, ServesWhatAReadCallGives) {
  const TImageCase& c = GetParam();
  TTempDir dir;
  const std::string path = dir.file("private.dat");
  TFileHandler own;
  own.SetFileName(path);
  own.SetExclusive(true);
  own.SetTemporary(true);
  own.CreateFile();
  uint8_t seed = 1;
  // The open room: where it begins, its memory, what was filled in.
  int64_t roomAt = 0;
  uint8_t* room = nullptr;
  std::shared_ptr<uint8_t[]> roomKeep;
  std::vector<uint8_t> filled;
  for (const TStep& s : c.steps) {
    switch (s.kind) {
      case TStep::Write: {
        const auto bytes = Pattern(s.count, seed++);
        own.WriteAt(s.offset, bytes.data(), s.count);
        break;
      }
      case TStep::PointerWrite: {
        const auto bytes = Pattern(s.count, seed++);
        own.Seek(0, s.offset);
        own.Write(bytes.data(), s.count);
        break;
      }
      case TStep::Cut: own.CutAt(s.offset); break;
      case TStep::Read: {
        std::vector<uint8_t> bytes(size_t(s.count));
        own.ReadAt(s.offset, bytes.data(), s.count, true);
        break;
      }
      case TStep::Keep: own.File()->KeepWrittenImage(size_t(s.count)); break;
      case TStep::SizeMayHaveChanged: own.File()->SizeMayHaveChanged(); break;
      case TStep::Stage:
      case TStep::StageRefused: {
        std::shared_ptr<uint8_t[]> keep;
        uint8_t* at = own.StageWriteAt(s.offset, s.count, keep);
        if (s.kind == TStep::StageRefused) {
          EXPECT_EQ(at, nullptr) << "at " << s.offset;
          break;
        }
        ASSERT_NE(at, nullptr) << "at " << s.offset;
        roomAt = s.offset;
        room = at;
        roomKeep = std::move(keep);
        filled = Pattern(s.count, seed++);
        std::copy(filled.begin(), filled.end(), room);
        break;
      }
      case TStep::WriteStaged: {
        const uint8_t* from = room + (s.offset - roomAt);
        // What the writer put in its room is still there, whatever the
        // file went through meanwhile.
        ASSERT_TRUE(std::equal(from, from + s.count, filled.begin() + (s.offset - roomAt))) << "at " << s.offset;
        own.WriteAt(s.offset, from, s.count);
        break;
      }
    }
  }
  const int other = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  const off_t size = ::lseek(other, 0, SEEK_END);
  std::vector<std::vector<uint8_t>> before;
  for (const TProbe& p : c.probes) {
    std::vector<uint8_t> got(size_t(p.count), 0xEE), expected(size_t(p.count), 0xEE);
    const int32_t n = own.ReadAt(p.offset, got.data(), p.count, true);
    const int32_t m = int32_t(::pread(other, expected.data(), size_t(p.count), p.offset));
    EXPECT_EQ(m, n) << "at " << p.offset;
    EXPECT_EQ(expected, got) << "at " << p.offset;
    before.push_back(got);
    // Looked at in place, the same bytes, wherever memory serves them (and
    // short only at the file's end, as the read is).
    const uint8_t* at = nullptr;
    std::shared_ptr<const uint8_t[]> keep;
    const int32_t viewed = own.ViewWrittenAt(p.offset, p.count, at, keep);
    if (p.fromMemory) { EXPECT_EQ(viewed, p.count) << "at " << p.offset; }
    if (viewed >= 0) {
      ASSERT_EQ(viewed, m) << "at " << p.offset;
      EXPECT_TRUE(std::equal(at, at + viewed, expected.begin())) << "at " << p.offset;
    }
  }
  // The file changed behind the handler: what memory serves stays.
  const auto changed = Pattern(int32_t(size), 200);
  ASSERT_EQ(ssize_t(size), ::pwrite(other, changed.data(), size_t(size), 0));
  for (size_t i = 0; i < c.probes.size(); ++i) {
    const TProbe& p = c.probes[i];
    std::vector<uint8_t> got(size_t(p.count), 0xEE);
    own.ReadAt(p.offset, got.data(), p.count, true);
    EXPECT_EQ(p.fromMemory, got == before[i]) << "at " << p.offset;
  }
  ::close(other);
  own.Close();
}

// Bytes looked at in place stay readable, and as they were, after the
// image moves on: it grows into new memory, forgets all, or is kept no more.
TEST(WrittenImageView, OutlivesTheMemoryTheImageGivesUp) {
  enum class TThen { Grown, SizeMayHaveChanged, KeptNoMore };
  for (const TThen then : {TThen::Grown, TThen::SizeMayHaveChanged, TThen::KeptNoMore}) {
    SCOPED_TRACE(int(then));
    TTempDir dir;
    TFileHandler own;
    own.SetFileName(dir.file("private.dat"));
    own.SetExclusive(true);
    own.SetTemporary(true);
    own.CreateFile();
    own.File()->KeepWrittenImage(8 << 20);
    own.CutAt(0);
    // Past the size whose memory a forgetting image gives back.
    const int32_t length = (1 << 20) + 3 * kPage;
    const auto bytes = Pattern(length, 7);
    own.WriteAt(0, bytes.data(), length);
    const uint8_t* at = nullptr;
    std::shared_ptr<const uint8_t[]> keep;
    ASSERT_EQ(own.ViewWrittenAt(kPage, 2 * kPage, at, keep), 2 * kPage);
    switch (then) {
      case TThen::Grown: {
        const auto more = Pattern(4 * length, 9);
        own.WriteAt(length, more.data(), int32_t(more.size()));
        break;
      }
      case TThen::SizeMayHaveChanged: own.File()->SizeMayHaveChanged(); break;
      case TThen::KeptNoMore: own.File()->KeepWrittenImage(0); break;
    }
    EXPECT_TRUE(std::equal(at, at + 2 * kPage, bytes.begin() + kPage));
    // What the image no longer knows is read again.
    const uint8_t* later = nullptr;
    std::shared_ptr<const uint8_t[]> laterKeep;
    if (then != TThen::Grown) { EXPECT_EQ(own.ViewWrittenAt(kPage, kPage, later, laterKeep), -1); }
    own.Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WrittenImage, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
