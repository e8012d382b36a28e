// Reads served from a mapping of a table file return what a read call
// returns, bytes and count, whatever another program did to the file in
// between: each case reads a file's pages twice (the second time from the
// mapping), lets another opener change the file, and reads again through
// the handler with mapped reads on and off, both held to a read call of
// that other opener.
#include "db/storage/MappedReads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/storage/FileHandler.h"
#include "db/storage/PhysicalFile.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int32_t kPage = 4096;
constexpr int32_t kPages = 5;

std::vector<uint8_t> Pattern(int32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t(length), 0);
  for (int32_t i = 0; i < length; ++i) bytes[size_t(i)] = uint8_t(seed + i * 7 + i / kPage);
  return bytes;
}

struct TMappedCase {
  const char* name;
  // What happens between the reads: another opener's descriptor, and the
  // engine's own handler.
  std::function<void(int other, TFileHandler& own)> change;
  // The engine noticed the other program's change (its change counters
  // moved) before reading again.
  bool noticed;
  int64_t offset;
  int32_t count;
};

void Put(int fd, int64_t offset, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), offset));
}

const TMappedCase kCases[] = {
    {"nothing changed", [](int, TFileHandler&) {}, false, kPage, kPage},
    {"a record inside a page", [](int, TFileHandler&) {}, false, 2 * kPage + 100, 60},
    {"a run across pages", [](int, TFileHandler&) {}, false, kPage - 10, 2 * kPage},
    {"another program overwrote the page",
     [](int other, TFileHandler&) { Put(other, kPage + 900, Pattern(300, 99)); }, false, kPage, kPage},
    {"another program appended pages",
     [](int other, TFileHandler&) { Put(other, kPages * kPage, Pattern(3 * kPage, 5)); }, false,
     (kPages - 1) * kPage, 3 * kPage},
    {"another program cut the file inside the page read",
     [](int other, TFileHandler&) { ASSERT_EQ(0, ::ftruncate(other, 2 * kPage + 1000)); }, true, 2 * kPage, kPage},
    {"another program cut whole pages, not yet noticed",
     [](int other, TFileHandler&) { ASSERT_EQ(0, ::ftruncate(other, 2 * kPage)); }, false, 3 * kPage, kPage},
    {"another program emptied the file, not yet noticed",
     [](int other, TFileHandler&) { ASSERT_EQ(0, ::ftruncate(other, 0)); }, false, 0, 100},
    {"another program cut the file and wrote it again",
     [](int other, TFileHandler&) {
       ASSERT_EQ(0, ::ftruncate(other, kPage));
       Put(other, kPage, Pattern(kPage + 500, 41));
     },
     true, kPage, kPage},
    {"this process wrote past the end",
     [](int, TFileHandler& own) {
       const auto bytes = Pattern(kPage, 17);
       own.WriteAt(kPages * kPage + 200, bytes.data(), kPage);
     },
     false, kPages * kPage, 2 * kPage},
    {"this process cut the file",
     [](int, TFileHandler& own) {
       own.CutAt(kPage + 1904);
     },
     false, kPage, kPage},
};

class MappedReads : public ::testing::TestWithParam<TMappedCase> {
 protected:
  void SetUp() override { TMappedReads::SetRepeatsBeforeMapping(0); }
  void TearDown() override {
    TMappedReads::SetRepeatsBeforeMapping(256);
    TMappedReads::SetEnabled(true);
  }

  // The bytes and count the handler reads after the case's change.
  std::pair<std::vector<uint8_t>, int32_t> ReadAfterChange(bool mapped, std::vector<uint8_t>& expected,
                                                           int32_t& expectedCount) {
    TMappedReads::SetEnabled(mapped);
    TTempDir dir;
    const std::string path = dir.file(mapped ? "mapped.dat" : "plain.dat");
    const TMappedCase& c = GetParam();
    TFileHandler own;
    own.SetFileName(path);
    own.CreateFile();
    const auto initial = Pattern(kPages * kPage, 3);
    own.WriteAt(0, initial.data(), int32_t(initial.size()));
    // Every page read twice: the second read comes from the mapping.
    std::vector<uint8_t> page(static_cast<size_t>(kPage));
    for (int round = 0; round < 2; ++round)
      for (int32_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(kPage, own.ReadAt(int64_t(p) * kPage, page.data(), kPage, false));
        EXPECT_EQ(0, std::memcmp(page.data(), initial.data() + size_t(p) * kPage, size_t(kPage)));
      }
    auto* physical = dynamic_cast<TPhysicalFile*>(own.File());
    EXPECT_NE(nullptr, physical);
    if (physical) {
      EXPECT_EQ(mapped, physical->ReadsMapped());
    }

    const int other = ::open(path.c_str(), O_RDWR);
    EXPECT_GE(other, 0);
    c.change(other, own);
    if (c.noticed) own.File()->SizeMayHaveChanged();
    // Read twice again: once the way the state above gives, once more
    // after that read taught the file what it holds.
    std::vector<uint8_t> got(size_t(c.count), 0xEE);
    int32_t n = 0;
    for (int round = 0; round < 2; ++round) {
      std::fill(got.begin(), got.end(), 0xEE);
      n = own.ReadAt(c.offset, got.data(), c.count, true);
      expected.assign(size_t(c.count), 0xEE);
      expectedCount = int32_t(::pread(other, expected.data(), size_t(c.count), c.offset));
      EXPECT_EQ(expectedCount, n) << (mapped ? "mapped" : "plain") << " read " << round;
      got.resize(size_t(std::max(n, 0)));
      expected.resize(size_t(std::max(expectedCount, 0)));
      EXPECT_EQ(expected, got) << (mapped ? "mapped" : "plain") << " read " << round;
      got.resize(size_t(c.count));
    }
    ::close(other);
    own.Close();
    got.resize(size_t(std::max(n, 0)));
    return {got, n};
  }
};

TEST_P(MappedReads, ReturnWhatAReadCallReturns) {
  std::vector<uint8_t> expected;
  int32_t expectedCount = 0;
  const auto plain = ReadAfterChange(false, expected, expectedCount);
  const auto mapped = ReadAfterChange(true, expected, expectedCount);
  EXPECT_EQ(plain.second, mapped.second);
  EXPECT_EQ(plain.first, mapped.first);
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedReads, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace

// The header's change counter is read again at every read lock: a file
// whose first page is asked for a few dozen times is mapped long before the
// other pages' repeats would map it, and every read still returns what
// another program last wrote there. Any other page keeps its read calls
// that long.
TEST(MappedHeaderReads, AHeaderReadAgainMapsTheFileAndShowsAnotherProgramsWrites) {
  struct TCase {
    const char* name;
    int64_t offset;
    bool mapped;
  };
  const TCase cases[] = {{"the change counter", 0, true},
                         {"a page past the header", 2 * kPage + 16, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string path = dir.file("header.dat");
    TFileHandler own;
    own.SetFileName(path);
    own.CreateFile();
    const auto initial = Pattern(kPages * kPage, 3);
    own.WriteAt(0, initial.data(), int32_t(initial.size()));
    const int other = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    auto* physical = dynamic_cast<TPhysicalFile*>(own.File());
    ASSERT_NE(nullptr, physical);
    for (int i = 0; i < 60; ++i) {
      // Another program's commit moves the counter now and then.
      if (i % 7 == 3) Put(other, c.offset, Pattern(4, uint8_t(i)));
      uint8_t got[4] = {};
      uint8_t expected[4] = {};
      ASSERT_EQ(4, own.ReadAt(c.offset, got, 4, false)) << "read " << i;
      ASSERT_EQ(4, ::pread(other, expected, 4, c.offset));
      EXPECT_EQ(0, std::memcmp(got, expected, 4)) << "read " << i;
      if (i < 20) {
        EXPECT_FALSE(physical->ReadsMapped()) << "read " << i;
      }
    }
    EXPECT_EQ(c.mapped, physical->ReadsMapped());
    ::close(other);
    own.Close();
  }
}

// A private file attached writable (a transaction's spill file) takes
// writes of bytes it already holds through the mapping: a read call on the
// file then returns them at once. Anything else (a table file, bytes past
// the file's end, mapped reads off) is left to the write call, and the
// file is untouched by the refused copy. The bytes are copied in, or built
// in place by the writer's own function; a file cut under the mapping
// stops either (the fault is caught) and leaves them to the write call.
TEST(MappedWrites, LandInTheFileOrAreLeftToTheWriteCall) {
  struct TCase {
    const char* name;
    bool enabled;
    bool writable;
    int64_t offset;
    int32_t count;
    bool copied;
    // The file cut to this length behind the mapping's back (-1: not).
    int64_t cutTo = -1;
  };
  const TCase cases[] = {
      {"a page inside the file", true, true, kPage, kPage, true},
      {"a record across two pages", true, true, 2 * kPage - 30, 60, true},
      {"the file's last bytes", true, true, kPages * kPage - 100, 100, true},
      {"across the file's end", true, true, kPages * kPage - 100, 200, false},
      {"past the file's end", true, true, kPages * kPage + 10, 100, false},
      {"a table file", true, false, kPage, kPage, false},
      {"mapped reads off", false, true, kPage, kPage, false},
      {"a page the file was cut under", true, true, 3 * kPage, kPage, false, 2 * kPage},
  };
  TMappedReads::SetRepeatsBeforeMapping(0);
  for (const TCase& c : cases)
  for (const bool built : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (built ? ", built in place" : ", copied"));
    TMappedReads::SetEnabled(c.enabled);
    TTempDir dir;
    const std::string path = dir.file("private.tmp");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto initial = Pattern(kPages * kPage, 3);
    Put(fd, 0, initial);
    {
      TMappedReads mapped;
      mapped.Attach(fd, c.writable);
      mapped.Wrote(0, int32_t(initial.size()));
      // Read once the usual way and once more (from the mapping, where it
      // is on), as the spill file's pages are before they are written again.
      std::vector<uint8_t> page(static_cast<size_t>(kPage));
      for (int round = 0; round < 2; ++round)
        if (!mapped.Read(kPage, page.data(), kPage)) {
          ASSERT_EQ(kPage, ::pread(fd, page.data(), size_t(kPage), kPage));
          mapped.Learned(kPage, kPage, kPage);
        }
      const auto bytes = Pattern(c.count, 200);
      std::vector<uint8_t> expected = initial;
      if (c.cutTo >= 0) {
        ASSERT_EQ(0, ::ftruncate(fd, c.cutTo));
        expected.resize(size_t(c.cutTo));
      }
      if (built) {
        struct TFill {
          const std::vector<uint8_t>* bytes;
          int calls = 0;
        } fill{&bytes};
        EXPECT_EQ(c.copied, mapped.WriteThrough(
                                c.offset, c.count,
                                [](void* context, uint8_t* target) {
                                  auto* f = static_cast<TFill*>(context);
                                  ++f->calls;
                                  for (size_t i = 0; i < f->bytes->size(); ++i) target[i] = (*f->bytes)[i];
                                },
                                &fill));
        // Refused before the fill where nothing may be written; stopped in
        // it by the fault where the file was cut.
        EXPECT_EQ(c.copied || c.cutTo >= 0 ? 1 : 0, fill.calls);
      } else {
        EXPECT_EQ(c.copied, mapped.Write(c.offset, bytes.data(), c.count));
      }
      if (c.copied) std::copy(bytes.begin(), bytes.end(), expected.begin() + c.offset);
      std::vector<uint8_t> file(expected.size() + kPage, 0xEE);
      ASSERT_EQ(ssize_t(expected.size()), ::pread(fd, file.data(), file.size(), 0));
      file.resize(expected.size());
      EXPECT_EQ(expected, file);
      if (c.copied) {
        // Read back through the mapping too.
        std::vector<uint8_t> back(size_t(c.count));
        EXPECT_TRUE(mapped.Read(c.offset, back.data(), c.count));
        EXPECT_EQ(bytes, back);
      }
    }
    ::close(fd);
  }
  TMappedReads::SetRepeatsBeforeMapping(256);
  TMappedReads::SetEnabled(true);
}

// Only pages read the usual way before are served from the mapping. The
// pages an open has read are remembered in a short list first and in a bit
// per page past it: whichever holds them, a read is served exactly when
// every page it touches was read before, and a file attached again starts
// with nothing read, as a fresh object does, whatever the last open left.
TEST(MappedReadsBefore, ServeExactlyThePagesReadBefore) {
  constexpr int64_t kFilePages = 300;
  struct TRead {
    int64_t offset;
    int32_t count;
  };
  struct TCase {
    const char* name;
    std::vector<TRead> reads;
  };
  auto pages = [](std::initializer_list<int64_t> numbers) {
    std::vector<TRead> reads;
    for (int64_t p : numbers) reads.push_back({p * kPage + 40, 100});
    return reads;
  };
  auto many = [](int64_t count, int64_t step) {
    std::vector<TRead> reads;
    for (int64_t i = 0; i < count; ++i) reads.push_back({(i * step) % kFilePages * kPage, kPage});
    return reads;
  };
  const TCase cases[] = {
      {"nothing read", {}},
      {"a header, an index path and a record far apart", pages({0, 131, 7, 290, 0, 131})},
      {"as many pages as are listed", pages({1, 2, 3, 150, 151, 152, 298, 299})},
      {"one more than are listed, the last the farthest", pages({9, 2, 3, 150, 151, 152, 200, 201, 299})},
      {"one more than are listed, the last the nearest", pages({299, 2, 3, 150, 151, 152, 200, 201, 1})},
      {"a read across two pages, then more", {{kPage - 10, 20}, {5 * kPage + 4000, 8000}, {250 * kPage, 1}}},
      {"many pages, some twice", many(40, 37)},
      {"every page in one read", {{0, int32_t(kFilePages * kPage)}}},
  };
  TMappedReads::SetRepeatsBeforeMapping(0);
  TTempDir dir;
  const std::string path = dir.file("marks.dat");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const auto bytes = Pattern(int32_t(kFilePages * kPage), 11);
  Put(fd, 0, bytes);
  // What the mapping serves, of single pages and of runs across two.
  auto served = [&](TMappedReads& reads) {
    std::vector<bool> answers;
    std::vector<uint8_t> got(2 * kPage);
    for (int64_t p = 0; p < kFilePages; ++p)
      for (int32_t count : {kPage, kPage + 1}) {
        if ((p + 1) * kPage + 1 > kFilePages * kPage && count > kPage) continue;
        const bool copied = reads.Read(p * kPage, got.data(), count);
        if (copied) {
          EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + p * kPage, size_t(count))) << "page " << p;
        }
        answers.push_back(copied);
      }
    return answers;
  };
  TMappedReads kept;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> readBefore(kFilePages, false);
    TMappedReads fresh;
    fresh.Attach(fd);
    kept.Attach(fd);
    for (const TRead& r : c.reads) {
      for (TMappedReads* reads : {&fresh, &kept}) reads->Learned(r.offset, r.count, r.count);
      for (int64_t p = r.offset / kPage; p <= (r.offset + r.count - 1) / kPage; ++p) readBefore[size_t(p)] = true;
    }
    // Whatever was read, the file holds every page: the end is known.
    for (TMappedReads* reads : {&fresh, &kept}) reads->SizeIs(kFilePages * kPage);
    std::vector<bool> expected;
    for (int64_t p = 0; p < kFilePages; ++p)
      for (int32_t count : {kPage, kPage + 1}) {
        if ((p + 1) * kPage + 1 > kFilePages * kPage && count > kPage) continue;
        expected.push_back(readBefore[size_t(p)] && (count == kPage || readBefore[size_t(p + 1)]));
      }
    EXPECT_EQ(expected, served(fresh));
    EXPECT_EQ(expected, served(kept));
  }
  kept.Detach();
  ::close(fd);
  TMappedReads::SetRepeatsBeforeMapping(256);
}

// The mapping's settings back however a test ends.
struct TMappingSettingsReset {
  ~TMappingSettingsReset() {
    TMappedReads::SetEnabled(true);
    TMappedReads::SetRepeatsBeforeMapping(256);
  }
};

// A file of kPages pages made by another program (its descriptor returned),
// opened by own and read through twice, page by page: with mapping on, the
// file is mapped and has its pages read before when own closes it.
int MadeElsewhereAndReadThrough(const std::string& path, TFileHandler& own) {
  const int other = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (other < 0) return other;
  Put(other, 0, Pattern(kPages * kPage, 3));
  own.SetFileName(path);
  own.Open();
  std::vector<uint8_t> page(static_cast<size_t>(kPage));
  for (int round = 0; round < 2; ++round)
    for (int32_t p = 0; p < kPages; ++p) EXPECT_EQ(kPage, own.ReadAt(int64_t(p) * kPage, page.data(), kPage, false));
  return other;
}

// A file closed by its last opener keeps its descriptor parked, holding no
// lock, and what its reads learned, the mapping with it; the next open of
// the same file takes both. While it was parked another program may have
// done anything to the file in place: every read after the open, from the
// mapping or not, returns what a read call of that other program returns.
TEST(MappedReadsParked, AFileOpenedAgainReadsWhatAReadCallReturns) {
  struct TCase {
    const char* name;
    std::function<void(int other)> change;
    int64_t offset;
    int32_t count;
  };
  const TCase cases[] = {
      {"nothing changed", [](int) {}, kPage, kPage},
      {"another program overwrote the page", [](int other) { Put(other, kPage + 900, Pattern(300, 99)); }, kPage,
       kPage},
      {"another program appended pages", [](int other) { Put(other, kPages * kPage, Pattern(3 * kPage, 5)); },
       (kPages - 1) * kPage, 3 * kPage},
      {"another program cut the file inside the page read",
       [](int other) { ASSERT_EQ(0, ::ftruncate(other, 2 * kPage + 1000)); }, 2 * kPage, kPage},
      {"another program cut whole pages", [](int other) { ASSERT_EQ(0, ::ftruncate(other, 2 * kPage)); }, 3 * kPage,
       kPage},
      {"another program emptied the file", [](int other) { ASSERT_EQ(0, ::ftruncate(other, 0)); }, 0, 100},
      {"another program wrote the file again, shorter",
       [](int other) {
         ASSERT_EQ(0, ::ftruncate(other, 0));
         Put(other, 0, Pattern(kPage + 700, 41));
       },
       0, 2 * kPage},
  };
  TMappingSettingsReset reset;
  TMappedReads::SetRepeatsBeforeMapping(0);
  // None parked by earlier tests: the count below is this file's.
  SetParkingSharedFiles(false);
  SetParkingSharedFiles(true);
  for (const TCase& c : cases) {
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : ", plain"));
      TMappedReads::SetEnabled(mapped);
      TTempDir dir;
      const size_t parkedBefore = ParkedSharedFileCount();
      TFileHandler own;
      const int other = MadeElsewhereAndReadThrough(dir.file("parked.dat"), own);
      ASSERT_GE(other, 0);
      auto* first = dynamic_cast<TPhysicalFile*>(own.File());
      ASSERT_NE(nullptr, first);
      EXPECT_EQ(mapped, first->ReadsMapped());
      own.Close();
      EXPECT_EQ(parkedBefore + 1, ParkedSharedFileCount());
      c.change(other);
      own.Open();
      EXPECT_EQ(parkedBefore, ParkedSharedFileCount());
      auto* physical = dynamic_cast<TPhysicalFile*>(own.File());
      ASSERT_NE(nullptr, physical);
      // The mapping came along with the descriptor.
      EXPECT_EQ(mapped, physical->ReadsMapped());
      for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> got(size_t(c.count), 0xEE);
        std::vector<uint8_t> expected(size_t(c.count), 0xEE);
        const int32_t n = own.ReadAt(c.offset, got.data(), c.count, true);
        const int32_t expectedCount = int32_t(::pread(other, expected.data(), size_t(c.count), c.offset));
        EXPECT_EQ(expectedCount, n) << "read " << round;
        got.resize(size_t(std::max(n, 0)));
        expected.resize(size_t(std::max(expectedCount, 0)));
        EXPECT_EQ(expected, got) << "read " << round;
      }
      own.Close();
      ::close(other);
      // Deleting the file closes its parked descriptor and unmaps it.
      own.DeleteFile();
      EXPECT_EQ(parkedBefore, ParkedSharedFileCount());
    }
  }
}

// The first read of a file opened again from its parked descriptor asks the
// file's length, and a header check right after it takes that answer
// instead of asking again. Whatever happened between (a cut or an append by
// another program while parked, by this process after the read, another
// read after another program's append), the length given is the file's at
// the last read or later: what a length asked right after that read says.
TEST(MappedReadsParked, TheLengthAsOfTheLastReadIsTheFilesAtThatRead) {
  struct TCase {
    const char* name;
    std::function<void(int other)> whileParked;
    // After the first read; returns the length the file has at the last
    // read or later (asked of the other program's descriptor).
    std::function<int64_t(int other, TFileHandler& own)> afterRead;
  };
  auto lengthOf = [](int fd) {
    struct stat st {};
    EXPECT_EQ(0, ::fstat(fd, &st));
    return int64_t(st.st_size);
  };
  const TCase cases[] = {
      {"nothing changed", [](int) {}, [&](int other, TFileHandler&) { return lengthOf(other); }},
      {"another program cut the file while parked", [](int other) { ASSERT_EQ(0, ::ftruncate(other, 3 * kPage)); },
       [&](int other, TFileHandler&) { return lengthOf(other); }},
      {"another program appended while parked", [](int other) { Put(other, kPages * kPage, Pattern(kPage, 8)); },
       [&](int other, TFileHandler&) { return lengthOf(other); }},
      {"this process appended after the read", [](int) {},
       [&](int other, TFileHandler& own) {
         const auto bytes = Pattern(kPage, 9);
         own.WriteAt(kPages * kPage, bytes.data(), kPage);
         return lengthOf(other);
       }},
      {"this process cut the file after the read", [](int) {},
       [&](int other, TFileHandler& own) {
         own.CutAt(2 * kPage);
         return lengthOf(other);
       }},
      {"read again after another program appended", [](int) {},
       [&](int other, TFileHandler& own) {
         Put(other, kPages * kPage, Pattern(2 * kPage, 4));
         std::vector<uint8_t> page(static_cast<size_t>(kPage));
         EXPECT_EQ(kPage, own.ReadAt(kPage, page.data(), kPage, false));
         return lengthOf(other);
       }},
  };
  TMappingSettingsReset reset;
  TMappedReads::SetRepeatsBeforeMapping(0);
  for (const TCase& c : cases) {
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : ", plain"));
      TMappedReads::SetEnabled(mapped);
      TTempDir dir;
      TFileHandler own;
      const int other = MadeElsewhereAndReadThrough(dir.file("length.dat"), own);
      ASSERT_GE(other, 0);
      std::vector<uint8_t> page(static_cast<size_t>(kPage));
      own.Close();
      c.whileParked(other);
      own.Open();
      EXPECT_EQ(kPage, own.ReadAt(0, page.data(), kPage, true));
      const int64_t expected = c.afterRead(other, own);
      EXPECT_EQ(expected, own.GetFileSizeAsOfLastRead());
      EXPECT_EQ(lengthOf(other), own.GetFileSize());
      own.Close();
      ::close(other);
      own.DeleteFile();
    }
  }
}
