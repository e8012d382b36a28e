/*
 * Runs one backup component against real files in a temporary folder and judges it by the bytes,
 * dates, names and error codes that come out. Archives are checked without the component's own
 * reader: one helper takes an archive's bytes apart field by field, another puts bytes together by
 * hand for paths, damage and header values that a normal run would not give. The fixture gathers
 * reported error codes and message box requests in two lists, which the tests read after a run.
 * Handlers and settings stay on the component until a test changes them, so the order of steps
 * inside a test matters. After each test the fixture checks that the component is idle and that no
 * file descriptor was left open.
 */
#include "app/data/BackupFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "app/data/ArchiveAttribute.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The most file data one archive block holds. Expected block counts, partial file sizes and
// percentages below are worked out from it: 40000 bytes make blocks of 16384, 16384 and 7232.
constexpr size_t kBlock = 16384;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file that cannot be opened reads as an empty string. Comparing with text that is not empty
// therefore also proves that the file is there; for an empty expectation, existence has to be
// checked separately.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before a caller goes on to set the file's date.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Takes local wall-clock time. With tm_isdst at -1 mktime works out itself whether summer time
// applies; a fixed 0 would shift summer dates such as kStamp by an hour in many time zones.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
  return mktime(&t);
}

// Packs a date into 32 bits: years since 1980 from bit 25, month from 21, day from 16, hour from
// 11, minute from 5, and seconds halved. 2020-06-15 10:00:00 gives 40, 6, 15, 10, 0, 0, which is
// 0x50CF5000. Halving loses an odd second, and from 2044 on the result is negative as an int32_t.
int32_t DosDate(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<int32_t>((uint32_t(year - 1980) << 25) | (uint32_t(month) << 21) | (uint32_t(day) << 16) |
                              (uint32_t(hour) << 11) | (uint32_t(minute) << 5) | uint32_t(second / 2));
}

// The second is even, so the two-second grain of the packed date loses nothing and a restored file
// can be compared for exactly this time.
const time_t kStamp = LocalTime(2020, 6, 15, 10, 0, 0);
const int32_t kStampDos = DosDate(2020, 6, 15, 10, 0, 0);

// Sets access and modification time alike. ASSERT_EQ needs a function returning void and leaves
// just this helper: after a failure the calling test goes on, marked as failed.
void SetMTime(const fs::path& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

time_t MTime(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// The same seed gives the same bytes, as the standard fixes what mt19937 produces. Tests use this
// to make the expected content a second time instead of keeping it. The bytes are practically
// incompressible, which forces stored blocks and predictable volume sizes.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Adds numbered lines until there are at least n bytes, then cuts to exactly n, often in the
// middle of a line. The repeated words compress well, in contrast to RandomBytes.
std::string TextBytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "holder " + std::to_string(i) + " card " + std::to_string(i * 7) + "\n";
  s.resize(n);
  return s;
}

// compressBound gives the worst-case size, so compress2 cannot run out of room. It takes the room
// in size and leaves the length used there, to which the string is then cut.
std::string Deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 1);
  out.resize(size);
  return out;
}

// Has room for four blocks, 65536 bytes. A longer result makes uncompress report an error, which
// fails the test here; a correct archive block gives 16384 at most.
std::string Inflate(const std::string& data) {
  std::string out(4 * kBlock, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// Builds archive bytes by hand, for layouts that the component never writes.
struct TArchiveBytes {
  // The archive so far; tests read it directly once the chain of calls is done. Each call appends
  // and returns the same object, so the order of calls is the order of the bytes.
  std::string Bytes;
  // Lowest byte first. The value is shifted as unsigned so that negative lengths come out as plain
  // two's complement: -5 becomes FB FF FF FF.
  TArchiveBytes& I32(int32_t v) {
    for (int i = 0; i < 4; ++i) Bytes += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    return *this;
  }
  TArchiveBytes& Raw(const std::string& s) {
    Bytes += s;
    return *this;
  }
  // A length followed by that many bytes, the form shared by titles, names and compressed blocks.
  // Str of the 12 letters NEXT:DISK002 makes 16 bytes.
  TArchiveBytes& Str(const std::string& s) { return I32(static_cast<int32_t>(s.size())).Raw(s); }
  // The title is empty, so the header is 12 bytes: a title length of 0, the total of file bytes
  // and the file count. Neither number is worked out from the entries added later, so a test can
  // give values that do not match them.
  TArchiveBytes& Header(int32_t total = 0, int32_t count = 1) { return Str("").I32(total).I32(count); }
  TArchiveBytes& Entry(const std::string& name, int32_t date = kStampDos) { return Str(name).I32(date); }
  // The length 4 is given because the signature ends in a zero byte; a string made from the bare
  // literal would stop after three characters.
  TArchiveBytes& Signature() { return Raw(std::string("EC2\0", 4)); }
  TArchiveBytes& Stored(const std::string& data) { return I32(-static_cast<int32_t>(data.size())).Raw(data); }
  // A compressed block has a positive length in front of its zlib stream, which is just what Str
  // writes.
  TArchiveBytes& Zipped(const std::string& data) { return Str(Deflate(data)); }
  // One complete entry with a single block; the closing 0 ends the entry's part, not the archive.
  // The caller adds a further I32(0) after the last file, and leaving it out gives an archive that
  // is cut before its end.
  TArchiveBytes& File(const std::string& name, const std::string& data) {
    return Entry(name).Signature().Zipped(data).I32(0);
  }
};

// Reads an archive volume back the way the layout describes it.
struct TParsedBlock {
  // Positive for a zlib stream, negative for bytes stored as they are. It is not 0 here, since a 0
  // ends the part and is not kept as a block.
  int32_t Length;
  std::string Bytes;
};
struct TParsedEntry {
  std::string Name;
  int32_t Date = 0;
  std::vector<std::vector<TParsedBlock>> Parts;
};
struct TParsedArchive {
  std::string Title;
  // Taken from the header as written, not counted from the entries. They can differ: with a
  // file-ID list the archive has one entry more than Count.
  int32_t Total = 0, Count = 0;
  std::vector<TParsedEntry> Entries;
  // True when the closing 0 was read and nothing follows it. It stays false for a volume that ends
  // by naming the next one, and for bytes left over behind the end.
  bool Ended = false;
};

// A read position moving through the bytes; each read starts where the one before stopped, so
// fields must be asked for in the order they are stored. Its checks are EXPECTs, because ASSERTs
// cannot be used in functions that return a value.
class TReader {
 public:
  explicit TReader(std::string bytes) : B_(std::move(bytes)) {}
  // Puts the number together unsigned, so shifting into the top bit is well defined, and turns it
  // into a signed value at the end; that is how the negative length of a stored block comes back.
  int32_t I32() {
    EXPECT_LE(At_ + 4, B_.size());
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(B_[At_ + i])) << (8 * i);
    At_ += 4;
    return static_cast<int32_t>(v);
  }
  // Near the end of the bytes this returns fewer than n, while the position still moves on by n.
  // AtEnd compares with >= and so holds for a position beyond the end too.
  std::string Take(size_t n) {
    std::string s = B_.substr(At_, n);
    At_ += n;
    return s;
  }
  bool AtEnd() const { return At_ >= B_.size(); }
  std::vector<TParsedBlock> Part() {
    std::vector<TParsedBlock> blocks;
    EXPECT_EQ(Take(4), std::string("EC2\0", 4));
    // The 0 that ends the part is consumed as well, which leaves the position at the next entry's
    // name length. The AtEnd test stops the loop when the bytes run out before such a 0.
    for (int32_t l = I32(); l != 0 && !AtEnd(); l = I32()) blocks.push_back({l, Take(size_t(std::abs(l)))});
    return blocks;
  }
  TParsedArchive Archive() {
    TParsedArchive a;
    a.Title = Take(size_t(I32()));
    a.Total = I32();
    a.Count = I32();
    // A name length of 0 stands where the next entry would begin and ends the archive.
    for (int32_t n = I32(); n != 0; n = I32()) {
      TParsedEntry e;
      e.Name = Take(size_t(n));
      // The record that names the next volume is a name alone, with no date and no part behind it.
      // Reading on as for a file would run past the end of the volume, so the entries so far are
      // returned here with Ended still false.
      if (e.Name.starts_with("NEXT:DISK")) return a;
      e.Date = I32();
      e.Parts.push_back(Part());
      a.Entries.push_back(e);
    }
    a.Ended = AtEnd();
    return a;
  }

 private:
  std::string B_;
  size_t At_ = 0;
};

// Gives back the file content of a part, block after block. Compressed blocks can be inflated one
// at a time because each is a zlib stream of its own.
std::string Joined(const std::vector<TParsedBlock>& blocks) {
  std::string s;
  for (const auto& b : blocks) s += b.Length > 0 ? Inflate(b.Bytes) : b.Bytes;
  return s;
}

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor that the listing itself
// opens is counted too; since that happens at both measurements, the comparison still holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// GoogleTest makes a new object of this class for each test, so settings and handlers put on the
// component in one test do not reach the next.
class BackupTest : public ::testing::Test {
 protected:
  // Declared first, so the folder exists before the descriptors are counted and is destroyed after
  // the component. Whatever it holds open is part of the starting count.
  TTempDir dir;
  // Every run, however it ends, closes what it opened.
  size_t descriptorsAtStart = OpenDescriptors();
  TBackupFile bf;
  std::vector<int> errors;
  std::vector<TMessageRequest> messages;
  TMessageSink previousSink;

  void SetUp() override {
    // Records each box and answers it with OK, so a run that asks for the next disk goes on. The
    // sink in place before is kept, to be put back at the end.
    previousSink = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r);
      return int(mrOk);
    });
    // Errors arrive here as codes. A test that wants to see the error box instead has to clear
    // this handler first.
    bf.OnError = [this](TBackupFile&, int code, const std::string&) { errors.push_back(code); };
  }
  void TearDown() override {
    // The sink captures this fixture and must be gone before the fixture is. TearDown also runs
    // after a failed ASSERT, so the old sink comes back in that case too.
    SetMessageSink(previousSink);
    EXPECT_FALSE(bf.Busy());
    EXPECT_EQ(OpenDescriptors(), descriptorsAtStart);
  }

  fs::path P(const std::string& relative) const { return dir.path() / relative; }

  // The date is set after the content, because writing gives the file the current time. Used on an
  // existing file it replaces the content and still puts the date to mtime, kStamp unless told
  // otherwise.
  fs::path Put(const std::string& relative, const std::string& content, time_t mtime = kStamp) {
    fs::path p = P(relative);
    WriteBytes(p, content);
    SetMTime(p, mtime);
    return p;
  }

  // The file names a folder holds, recursively, relative to it.
  std::vector<std::string> Listing(const fs::path& folder) const {
    std::vector<std::string> names;
    // A folder that does not exist lists as empty instead of throwing, so a test can ask about a
    // destination that a refused run may not have made.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), folder).string());
    // Directory iteration has no defined order; sorting makes the list comparable with a fixed
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Names in archive order, not sorted, so tests can check the order of storing as well. It reads
  // a single volume and stops at a record naming the next one.
  std::vector<std::string> StoredNames(const fs::path& archive) const {
    std::vector<std::string> names;
    for (const auto& e : TReader(ReadFile(archive)).Archive().Entries) names.push_back(e.Name);
    return names;
  }

  // The form in which an archive keeps a file's name: the whole path in lower case. Expected names
  // go through it, as the temporary folder's own path may have capitals.
  std::string Stored(const fs::path& p) const { return Lower(p.string()); }
};

// ---- Round trips and layout ------------------------------------------------

TEST_F(BackupTest, FilesOfEverySizeAndKindComeBackWithTheirDates) {
  // Sizes on both sides of the block edge: nothing, less than a block, exactly 16384, one byte
  // more, and 100000, which is six full blocks and 1696 bytes. The random file adds content that
  // compression cannot shrink.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.dat", ""},
      {"small.txt", "hello"},
      {"one-block.dat", TextBytes(kBlock)},
      {"block-and-one.dat", TextBytes(kBlock + 1)},
      {"several.dat", TextBytes(100000)},
      {"random.bin", RandomBytes(40000, 1)},
  };
  for (TCompressionLevel level : {clFastest, clNone, clDefault, clMax}) {
    SCOPED_TRACE(level);
    // Each level gets its own folder, so a file restored at an earlier level cannot pass for a
    // result of this one.
    TTempDir work;
    std::vector<std::string> specs;
    for (const auto& [name, content] : cases) {
      fs::path p = work.path() / "src" / name;
      WriteBytes(p, content);
      SetMTime(p, kStamp);
    }
    bf.CompressionLevel = level;
    ASSERT_TRUE(bf.Backup({(work.path() / "src" / "*.*").string()}, work.file("site.zrkdb")));
    ASSERT_TRUE(bf.Restore(work.file("site.zrkdb"), work.file("out")));
    for (const auto& [name, content] : cases) {
      fs::path out = work.path() / "out" / name;
      EXPECT_EQ(ReadFile(out), content) << name;
      EXPECT_EQ(MTime(out), kStamp) << name;
    }
  }
  EXPECT_TRUE(errors.empty());
}

// Reads the fields one by one instead of calling Archive, so a change in the order or width of any
// field shows up here at the place where it happens.
TEST_F(BackupTest, ASmallArchiveHasTheDocumentedBytes) {
  fs::path small = Put("Data/Small.TXT", "hello hello hello hello");
  fs::path empty = Put("Data/Empty.dat", "");
  bf.BackupTitle = "Site";
  ASSERT_TRUE(bf.Backup({small.string(), empty.string()}, dir.file("a.zrkdb")));

  std::string bytes = ReadFile(P("a.zrkdb"));
  TReader r(bytes);
  EXPECT_EQ(r.I32(), 4);
  EXPECT_EQ(r.Take(4), "Site");
  // Four words of five letters with three blanks between them are 23 bytes; the empty file adds
  // nothing.
  EXPECT_EQ(r.I32(), 23);  // total bytes
  EXPECT_EQ(r.I32(), 2);   // file count
  // The first entry: lower-case full path, DOS date, one part of one zlib block.
  std::string name = Stored(small);
  // Makes sure the path really has capitals. Without them the lower-case check that follows would
  // hold even for a name stored unchanged.
  EXPECT_NE(name, small.string());
  EXPECT_EQ(r.I32(), int32_t(name.size()));
  EXPECT_EQ(r.Take(name.size()), name);
  EXPECT_EQ(r.I32(), kStampDos);
  EXPECT_EQ(r.Take(4), std::string("EC2\0", 4));
  int32_t length = r.I32();
  // This has to stop the test: a negative length cast to size_t would become a huge count in the
  // Take that follows.
  ASSERT_GT(length, 0);
  std::string zlib = r.Take(size_t(length));
  EXPECT_EQ(static_cast<unsigned char>(zlib[0]) & 0x0F, 8);  // a zlib header: deflate
  EXPECT_EQ(Inflate(zlib), "hello hello hello hello");
  EXPECT_EQ(r.I32(), 0);
  // The empty file: name, date, signature and a single 0.
  EXPECT_EQ(r.Take(4 + Stored(empty).size()).substr(4), Stored(empty));
  EXPECT_EQ(r.I32(), kStampDos);
  EXPECT_EQ(r.Take(4), std::string("EC2\0", 4));
  EXPECT_EQ(r.I32(), 0);
  EXPECT_EQ(r.I32(), 0);  // the end of the archive
  EXPECT_TRUE(r.AtEnd());
}

TEST_F(BackupTest, FilesAreCutIntoBlocksAndStoredWhereDeflateDoesNotFit) {
  struct TCase {
    std::string content;
    bool compressed;
  };
  for (const TCase& c : {TCase{TextBytes(40000), true}, TCase{RandomBytes(40000, 2), false}}) {
    fs::path f = Put("f.dat", c.content);
    ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
    TParsedArchive a = TReader(ReadFile(P("a.zrkdb"))).Archive();
    ASSERT_EQ(a.Entries.size(), 1u);
    const auto& blocks = a.Entries[0].Parts[0];
    ASSERT_EQ(blocks.size(), 3u);
    // 40000 is 2 x 16384 + 7232.
    const size_t sizes[] = {16384, 16384, 7232};
    // A random full block does not fit in a block of deflate output; the
    // shorter last one does, if only just.
    for (size_t i = 0; i < 3; ++i) {
      if (c.compressed || i == 2) {
        EXPECT_GT(blocks[i].Length, 0);
        EXPECT_EQ(Inflate(blocks[i].Bytes).size(), sizes[i]);
      } else {
        // A stored block carries its size negated, -16384 for a full one, and its bytes are the
        // file's own.
        EXPECT_EQ(blocks[i].Length, -int32_t(sizes[i]));
      }
    }
    EXPECT_EQ(Joined(blocks), c.content);
  }
}

TEST_F(BackupTest, StreamArchivesRoundTrip) {
  fs::path f = Put("f.dat", TextBytes(50000));
  std::stringstream archive;
  bf.OutStream = &archive;
  ASSERT_TRUE(bf.Backup({f.string()}, TBackupFile::kStreamArchive));
  // With a stream as the target no archive file appears in the folder, and no temporary file stays
  // behind.
  EXPECT_TRUE(Listing(dir.path()) == std::vector<std::string>{"f.dat"});
  archive.seekg(0);
  bf.InStream = &archive;
  ASSERT_TRUE(bf.Restore(TBackupFile::kStreamArchive, dir.file("out")));
  EXPECT_EQ(ReadFile(P("out/f.dat")), TextBytes(50000));
}

// ---- Volumes ---------------------------------------------------------------

TEST_F(BackupTest, AMaximumSizeSpreadsTheArchiveOverVolumes) {
  // Random content keeps its size in the archive, so a million bytes in volumes below 100000 bytes
  // need at least eleven of them.
  std::string content = RandomBytes(1000000, 3);
  fs::path f = Put("big.bin", content);
  bf.MaxSize = 100000;
  std::vector<int> asked;
  // Leaves the continue flag as it comes in, which lets the run go on, and notes which disk was
  // asked for.
  bf.OnNeedDisk = [&](TBackupFile&, uint16_t disk, bool&) { asked.push_back(disk); };
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("site.ZRKDB")));

  std::string first = ReadFile(P("site.ZRKDB"));
  EXPECT_LT(first.size(), 100000u);
  // The volume ends with the next one's name as a length of 4 bytes and 12 letters, 16 bytes in
  // all, and nothing after it.
  EXPECT_EQ(first.substr(first.size() - 16), TArchiveBytes().Str("NEXT:DISK002").Bytes);
  // A continuation volume has no title, total or count. It begins with the block signature and
  // carries on with the file that was cut.
  EXPECT_EQ(ReadFile(P("site.002")).substr(0, 4), std::string("EC2\0", 4));
  ASSERT_FALSE(asked.empty());
  // The first volume is not asked for, so numbering starts at 2: entry 0 of the list is disk 2 and
  // belongs to the file ending in .002.
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i], i + 2);
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03zu", i + 2);
    EXPECT_LT(fs::file_size(P(std::string("site") + ext)), 100000u);
  }

  std::vector<int> restoreAsked;
  bf.OnNeedDisk = [&](TBackupFile&, uint16_t disk, bool&) { restoreAsked.push_back(disk); };
  ASSERT_TRUE(bf.Restore(dir.file("site.ZRKDB"), dir.file("out")));
  EXPECT_EQ(restoreAsked, asked);
  // Compared inside EXPECT_TRUE so that a failure does not print a million bytes of random data.
  EXPECT_TRUE(ReadFile(P("out/big.bin")) == content);
  EXPECT_TRUE(errors.empty());
}

TEST_F(BackupTest, AVolumeSizeWithNoRoomForABlockIsRefused) {
  fs::path f = Put("f.bin", RandomBytes(3 * kBlock, 4));
  // Zero is not among the refused sizes: the test with random sites passes it and expects the
  // backup to succeed.
  for (int64_t size : {int64_t(-1), int64_t(1), TBackupFile::kMinVolumeSize - 1}) {
    bf.MaxSize = size;
    EXPECT_THROW(bf.Backup({f.string()}, dir.file("a.zrkdb")), EBackupError) << size;
    // The exception has to clear the running state as well, or the next Backup on the same
    // component would be refused.
    EXPECT_FALSE(bf.Busy());
  }
  // The smallest size allowed makes progress: one block per volume at least.
  bf.MaxSize = TBackupFile::kMinVolumeSize;
  int disks = 0;
  bf.OnNeedDisk = [&](TBackupFile&, uint16_t, bool&) { ++disks; };
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  // With one block to a volume, three blocks take two disk changes when the first volume has room
  // for a block behind its header and name, and three when it has not.
  EXPECT_GE(disks, 2);
  EXPECT_LE(disks, 3);
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  EXPECT_TRUE(ReadFile(P("out/f.bin")) == RandomBytes(3 * kBlock, 4));
}

// The entry that follows a volume's last block has to fit below the maximum
// too, however long its name.
TEST_F(BackupTest, LongStoredNamesKeepEveryVolumeWithinTheMaximum) {
  // A folder name of 150 letters makes each stored path long while the files themselves stay one
  // block in size.
  const std::string folder = "src/" + std::string(150, 'd') + "/";
  std::map<std::string, std::string> model;
  std::vector<std::string> specs;
  for (int i = 0; i < 6; ++i) {
    std::string name = std::to_string(i) + ".bin";
    model[name] = RandomBytes(kBlock, 30 + i);  // one stored block each, 16388 bytes with its length
    specs.push_back(Put(folder + name, model[name]).string());
  }
  const size_t longest = Stored(P(folder + "0.bin")).size();
  ASSERT_GT(longest, 150u);
  // The smallest size allowed grows by a byte for each byte of the longest stored name beyond 61.
  // A name of 200 bytes, for example, needs 139 bytes more than kMinVolumeSize. The test checks
  // both sides of this limit: one byte less is refused, exactly this much works.
  const int64_t needed = TBackupFile::kMinVolumeSize + int64_t(longest) - 61;

  bf.MaxSize = needed - 1;
  EXPECT_THROW(bf.Backup(specs, dir.file("v.zrkdb")), EBackupError);
  // The listing still holds just the six sources, so the refusal came before anything was written.
  EXPECT_EQ(Listing(dir.path()).size(), model.size());

  // The middle size just lets a volume take a second block after an entry,
  // so the next entry has to fit behind that block.
  for (int64_t size : {needed, int64_t(2 * kBlock + 125 + longest), int64_t(3 * kBlock)}) {
    SCOPED_TRACE(size);
    bf.MaxSize = size;
    ASSERT_TRUE(bf.Backup(specs, dir.file("v.zrkdb")));
    // Not recursive, so it meets the volumes beside the src folder and not the source files below
    // it.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_regular_file()) {
        EXPECT_LE(e.file_size(), uintmax_t(size)) << e.path();
      }
    }
    fs::remove_all(P("out"));
    ASSERT_TRUE(bf.Restore(dir.file("v.zrkdb"), dir.file("out")));
    std::map<std::string, std::string> restored;
    for (const auto& e : fs::directory_iterator(P("out"))) restored[e.path().filename().string()] = ReadFile(e.path());
    EXPECT_TRUE(restored == model);
  }
  EXPECT_TRUE(errors.empty());
}

// No OnNeedDisk handler is set here, so the request reaches the message sink. The fixture answers
// it with OK, and that is why the backup still succeeds.
TEST_F(BackupTest, WithoutADiskHandlerTheNextVolumeIsAskedForInABox) {
  fs::path f = Put("f.bin", RandomBytes(3 * kBlock, 5));
  bf.MaxSize = TBackupFile::kMinVolumeSize;
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].constant, "sBackupInsertDisk");
  EXPECT_EQ(messages[0].text, "Please insert disk 2 and click OK to continue.");
  EXPECT_EQ(messages[0].buttons, unsigned(mbOK | mbCancel));
}

TEST_F(BackupTest, RefusingTheNextDiskEndsTheRunWithoutAnError) {
  std::string content = RandomBytes(3 * kBlock, 6);
  fs::path f = Put("f.bin", content);
  bf.MaxSize = TBackupFile::kMinVolumeSize;
  // There is no disk handler yet, so the fixture's OK answers carry this first backup through all
  // its volumes. The refusing handler must be set after it.
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));

  // Restore: the file holds what the first volume had, and the run is false.
  bf.OnNeedDisk = [](TBackupFile&, uint16_t, bool& go) { go = false; };
  EXPECT_FALSE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  std::string partial = ReadFile(P("out/f.bin"));
  EXPECT_LT(partial.size(), content.size());
  // What was restored must be an unbroken beginning of the file. An empty file would pass as well,
  // because at the smallest size the first volume can be too full for a block.
  EXPECT_TRUE(content.starts_with(partial));

  // Backup: nothing of the new archive is left, the old one stays.
  fs::remove_all(P("out"));
  WriteBytes(P("b.zrkdb"), "OLD");
  EXPECT_FALSE(bf.Backup({f.string()}, dir.file("b.zrkdb")));
  EXPECT_EQ(ReadFile(P("b.zrkdb")), "OLD");
  EXPECT_FALSE(fs::exists(P("b.002")));
  EXPECT_TRUE(errors.empty());
}

TEST_F(BackupTest, ADamagedContinuationVolumeEndsTheRestoreWithAnException) {
  fs::path f = Put("f.bin", RandomBytes(3 * kBlock, 8));
  bf.MaxSize = TBackupFile::kMinVolumeSize;
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  // The first volume has no room left for a block after its header, so the
  // second holds the first block and the third the next.
  std::string third = ReadFile(P("a.003"));
  // Changes the third letter of the signature that opens the volume, so EC2 becomes ECX.
  third[2] = 'X';
  WriteBytes(P("a.003"), third);
  try {
    bf.Restore(dir.file("a.zrkdb"), dir.file("out"));
    ADD_FAILURE() << "no exception";
  } catch (const EBackupError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid archive type");
  }
  // One block came from the second volume before the third was found damaged. It stays on disk, so
  // an exception here can leave a partly restored file.
  EXPECT_EQ(fs::file_size(P("out/f.bin")), kBlock);
}

// ---- File specifications and modes --------------------------------------------

TEST_F(BackupTest, SubfolderSpecsListSubfoldersFirstAndEveryFileOnce) {
  Put("root/a.dat", "a");
  Put("root/b.txt", "b");
  Put("root/sub1/c.dat", "c");
  Put("root/sub2/D.DAT", "d");
  Put("root/sub2/deep/e.dat", "e");
  Put("root/Site.DAT", "the old archive");
  std::string root = P("root").string();
  // The second and third specifications name a.dat again, in other case, and must not add a second
  // entry. Site.DAT fits *.dat but is the target itself when case is ignored, so it has to stay
  // out of its own archive.
  ASSERT_TRUE(bf.Backup({root + "/*.dat /s", root + "/A.DAT", Lower(root) + "/a.dat"}, root + "/site.dat"));
  std::string lower = Lower(root);
  // Subfolders come before a folder's own files at each depth, so deep/e.dat stands before d.dat
  // of sub2, and a.dat of the root comes last.
  EXPECT_EQ(StoredNames(P("root/Site.DAT")),
            (std::vector<std::string>{lower + "/sub1/c.dat", lower + "/sub2/deep/e.dat", lower + "/sub2/d.dat",
                                      lower + "/a.dat"}));
  // The archive replaced the file that differs only in case.
  EXPECT_FALSE(fs::exists(P("root/site.dat")));
}

TEST_F(BackupTest, ASpecPathThroughAFolderStartingWithSIsNoSubfolderSwitch) {
  Put("src/a.dat", "a");
  Put("src/inner/b.dat", "b");
  // The path contains /s as the beginning of /src, which must not be read as the switch;
  // inner/b.dat would be stored if it were. The second specification names a folder that does not
  // exist and neither adds anything nor fails the run.
  ASSERT_TRUE(bf.Backup({P("src").string() + "/*.dat", P("missing").string() + "/*.dat"}, dir.file("x.zrkdb")));
  EXPECT_EQ(StoredNames(P("x.zrkdb")), std::vector<std::string>{Stored(P("src/a.dat"))});
}

TEST_F(BackupTest, EveryRestoreModeDecidesByExistenceAndDate) {
  fs::path f = Put("src/f.dat", "archived");
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  // These values index the four columns of the table below, so both must keep the same order.
  enum TState { Missing, Older, Same, Newer };
  // Expected restore for the states Missing, Older, Same, Newer.
  const std::map<TRestoreMode, std::array<bool, 4>> expected = {
      {rmAll, {true, true, true, true}},
      {rmNoOverwrite, {true, false, false, false}},
      {rmNewer, {true, true, false, false}},
      {rmExisting, {false, true, true, true}},
      {rmExistingNewer, {false, true, false, false}},
  };
  for (const auto& [mode, restores] : expected) {
    for (TState state : {Missing, Older, Same, Newer}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " state " << state);
      fs::remove_all(P("out"));
      // A whole day of difference is far beyond the two-second grain of the stored date, so Older
      // and Newer cannot be taken for Same.
      if (state != Missing) Put("out/f.dat", "current", kStamp + (state == Older ? -86400 : state == Newer ? 86400 : 0));
      bf.RestoreMode = mode;
      // An entry that the mode leaves out is no failure: the run returns true in all twenty
      // combinations.
      EXPECT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
      std::string now = fs::exists(P("out/f.dat")) ? ReadFile(P("out/f.dat")) : "<none>";
      EXPECT_EQ(now, restores[state] ? "archived" : state == Missing ? "<none>" : "current");
    }
  }
}

TEST_F(BackupTest, ARestoredNameReplacesTheFileThatDiffersOnlyInCase) {
  fs::path f = Put("src/holders.dat", "new rows");
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  Put("out/Holders.dat", "old rows", kStamp - 86400);
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  // The file keeps the spelling it had on disk, not the lower-case name from the archive, and no
  // second file appears beside it.
  EXPECT_EQ(Listing(P("out")), std::vector<std::string>{"Holders.dat"});
  EXPECT_EQ(ReadFile(P("out/Holders.dat")), "new rows");

  // rmNoOverwrite sees HOLDERS.DAT as the same file.
  fs::remove_all(P("out"));
  Put("out/HOLDERS.DAT", "kept");
  bf.RestoreMode = rmNoOverwrite;
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  EXPECT_EQ(Listing(P("out")), std::vector<std::string>{"HOLDERS.DAT"});
  EXPECT_EQ(ReadFile(P("out/HOLDERS.DAT")), "kept");
}

TEST_F(BackupTest, WithoutADestinationEntriesGoBackToTheirStoredPaths) {
  // The stored path is in lower case; the real folders are not.
  fs::path f = Put("Site/Data/Holders.dat", "saved");
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  Put("Site/Data/Holders.dat", "changed since");
  // The archive is a.zrkdb on disk, so its own name has to be found without regard to case too.
  ASSERT_TRUE(bf.Restore(dir.file("A.ZRKDB"), ""));
  EXPECT_EQ(ReadFile(f), "saved");
  // A lower-case data folder created beside Data would show up as a second entry here.
  EXPECT_EQ(Listing(P("Site")), std::vector<std::string>{"Data/Holders.dat"});
}

TEST_F(BackupTest, FullPathRestoresDropTheDriveOrRoot) {
  TArchiveBytes a;
  // Built by hand to have a path with a drive and backslashes next to one with a root and slashes
  // in the same archive.
  a.Header(10, 2).File("c:\\qv\\data\\holders.dat", "windows").File("/srv/qv/users.dat", "linux").I32(0);
  WriteBytes(P("a.zrkdb"), a.Bytes);
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("flat")));
  // Without RestoreFullPath the last part of the name is what counts, and both files land directly
  // in the destination.
  EXPECT_EQ(Listing(P("flat")), (std::vector<std::string>{"holders.dat", "users.dat"}));
  bf.RestoreFullPath = true;
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("full")));
  EXPECT_EQ(Listing(P("full")), (std::vector<std::string>{"qv/data/holders.dat", "srv/qv/users.dat"}));
  EXPECT_EQ(ReadFile(P("full/qv/data/holders.dat")), "windows");
}

TEST_F(BackupTest, RestoreHandlersCanRenameSkipAndSeeTheWrittenStream) {
  fs::path a = Put("src/a.dat", "alpha");
  fs::path b = Put("src/b.dat", "beta");
  ASSERT_TRUE(bf.Backup({P("src").string() + "/*.dat"}, dir.file("x.zrkdb")));
  std::vector<int32_t> dates;
  // Called for both entries, including the one it then turns down, so two dates are noted. A name
  // it changes is used as given: a.dat goes to another folder and keeps the capital in A2.dat.
  bf.OnRestoreFile = [&](TBackupFile&, std::string& name, int32_t date, bool& doRestore) {
    dates.push_back(date);
    if (name.ends_with("a.dat")) name = dir.file("renamed/A2.dat");
    if (name.ends_with("b.dat")) doRestore = false;
  };
  std::string seen;
  bf.OnFileRestored = [&](TBackupFile&, std::string&, std::fstream& stream) {
    // Goes to the start first, so the whole content is read whatever position the stream arrives
    // in.
    stream.seekg(0);
    seen.assign(std::istreambuf_iterator<char>(stream), {});
  };
  ASSERT_TRUE(bf.Restore(dir.file("x.zrkdb"), dir.file("out")));
  EXPECT_EQ(dates, (std::vector<int32_t>{kStampDos, kStampDos}));
  EXPECT_EQ(ReadFile(P("renamed/A2.dat")), "alpha");
  EXPECT_EQ(seen, "alpha");
  EXPECT_FALSE(fs::exists(P("out/b.dat")));
}

// ---- Incremental mode and the file-ID list -----------------------------------------

TEST_F(BackupTest, IncrementalRunsStoreOnlyWhatChangedSinceTheLastOne) {
  fs::path a = Put("src/a.dat", "a");
  fs::path b = Put("src/b.dat", "b");
  ::chmod(b.c_str(), 0444);
  bf.SetBackupMode(bmIncremental);
  // SetArchiveFlag is not set by the test; choosing the incremental mode turns it on.
  EXPECT_TRUE(bf.SetArchiveFlag);
  std::string fileSpec = P("src").string() + "/*.dat";

  // A stopped run clears nothing.
  bf.OnProgress = [](TBackupFile&, const std::string& file, TPercentage, bool& go) {
    // The call with an empty name opens the run and is let through. The stop comes with the first
    // call that names a file, when part of the backup is already done.
    if (!file.empty()) go = false;
  };
  EXPECT_FALSE(bf.Backup({fileSpec}, dir.file("i0.zrkdb")));
  EXPECT_TRUE(HasArchiveAttribute(a.string()));
  bf.OnProgress = nullptr;

  ASSERT_TRUE(bf.Backup({fileSpec}, dir.file("i1.zrkdb")));
  EXPECT_EQ(StoredNames(P("i1.zrkdb")), (std::vector<std::string>{Stored(a), Stored(b)}));
  EXPECT_EQ(fs::status(b).permissions() & fs::perms::all, fs::perms(0444));

  ASSERT_TRUE(bf.Backup({fileSpec}, dir.file("i2.zrkdb")));
  // With nothing changed the run still succeeds and writes an archive without entries.
  EXPECT_TRUE(StoredNames(P("i2.zrkdb")).empty());

  // Put sets kStamp again, so the file has to count as changed although its date is the same as
  // before.
  Put("src/a.dat", "a changed");
  ASSERT_TRUE(bf.Backup({fileSpec}, dir.file("i3.zrkdb")));
  EXPECT_EQ(StoredNames(P("i3.zrkdb")), std::vector<std::string>{Stored(a)});

  // A restored file counts as changed again.
  ASSERT_TRUE(bf.Restore(dir.file("i1.zrkdb"), P("src").string()));
  ASSERT_TRUE(bf.Backup({fileSpec}, dir.file("i4.zrkdb")));
  // The first incremental archive held both files, so both are marked again after the restore, the
  // read-only one among them.
  EXPECT_EQ(StoredNames(P("i4.zrkdb")).size(), 2u);
}

// Points TMPDIR at another folder for as long as the object lives. The environment belongs to the
// whole process, so the destructor has to put it back for the tests that follow.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& path) {
    // Copies the old value before setenv changes it, since the pointer from getenv may not outlive
    // that call.
    if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  // Tells a TMPDIR that was set to an empty value from one that was not set; the first is
  // restored, the second removed again.
  bool had_ = false;
};

TEST_F(BackupTest, TheFileIDListComesFirstAndIsNeverRestored) {
  fs::create_directories(P("tmp"));
  // Temporary files go to a folder of the test's own, so a list file left behind would show in the
  // listing after the backup.
  ScopedTmpDir tmp(P("tmp").string());
  fs::path a = Put("src/a.dat", "12345");
  fs::path b = Put("src/b.dat", "");
  bf.SaveFileID = true;
  ASSERT_TRUE(bf.Backup({a.string(), b.string()}, dir.file("x.zrkdb")));
  EXPECT_TRUE(Listing(P("tmp")).empty());

  TParsedArchive x = TReader(ReadFile(P("x.zrkdb"))).Archive();
  // One line per file: stored name, tab, date as a decimal number, an equals sign, size in bytes,
  // and CR LF.
  std::string ids = Stored(a) + "\t" + std::to_string(kStampDos) + "=5\r\n" + Stored(b) + "\t" +
                    std::to_string(kStampDos) + "=0\r\n";
  ASSERT_EQ(x.Entries.size(), 3u);
  // The list is an entry but is not counted as a file, whereas the total does include its bytes: 5
  // for a.dat, 0 for b.dat, and the length of the list.
  EXPECT_EQ(x.Count, 2);
  EXPECT_EQ(x.Total, int32_t(5 + ids.size()));
  EXPECT_EQ(x.Entries[0].Name, "FILE:LIST");
  EXPECT_EQ(Joined(x.Entries[0].Parts[0]), ids);

  ASSERT_TRUE(bf.Restore(dir.file("x.zrkdb"), dir.file("out")));
  EXPECT_EQ(Listing(P("out")), (std::vector<std::string>{"a.dat", "b.dat"}));
}

TEST_F(BackupTest, AFileIDListThatCannotBeWrittenIsErrorSeven) {
  // The folder is deliberately not created, so the list has nowhere to be written and the run must
  // fail before an archive appears.
  ScopedTmpDir tmp(P("no such folder").string());
  fs::path a = Put("src/a.dat", "a");
  bf.SaveFileID = true;
  EXPECT_FALSE(bf.Backup({a.string()}, dir.file("x.zrkdb")));
  EXPECT_EQ(errors, std::vector<int>{beCannotCreateFileIDList});
  EXPECT_FALSE(fs::exists(P("x.zrkdb")));
}

// ---- Failed and stopped backups --------------------------------------------------

TEST_F(BackupTest, AFailedOrStoppedBackupLeavesTheEarlierArchiveAndNoTemporary) {
  fs::path big = Put("src/big.dat", TextBytes(5 * kBlock));
  fs::path second = Put("src/second.dat", TextBytes(3 * kBlock));
  const std::vector<std::string> specs = {big.string(), second.string()};
  // Lists the whole folder, so a leftover temporary file fails the check wherever it lies. It is
  // called after each of the three ways a run can end early.
  auto expectOldArchiveOnly = [&] {
    EXPECT_EQ(ReadFile(P("site.zrkdb")), "OLD");
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"site.zrkdb", "src/big.dat", "src/second.dat"}));
    EXPECT_FALSE(bf.Busy());
  };
  WriteBytes(P("site.zrkdb"), "OLD");

  // Stopped through the continue flag: no error reported.
  bf.OnProgress = [](TBackupFile&, const std::string& file, TPercentage, bool& go) { go = file.empty(); };
  EXPECT_FALSE(bf.Backup(specs, dir.file("site.zrkdb")));
  EXPECT_TRUE(errors.empty());
  expectOldArchiveOnly();

  // A handler that throws.
  bf.OnProgress = [](TBackupFile&, const std::string& file, TPercentage, bool&) {
    // The handler's exception must reach the caller with its own type, not turned into an error
    // code or an EBackupError.
    if (!file.empty()) throw std::runtime_error("window closed");
  };
  EXPECT_THROW(bf.Backup(specs, dir.file("site.zrkdb")), std::runtime_error);
  expectOldArchiveOnly();

  // A file that shrinks while it is stored: a read error, not endless empty blocks.
  bf.OnProgress = [&](TBackupFile&, const std::string& file, TPercentage, bool&) {
    // The first call naming this file comes after its first block. Cutting the file to 100 bytes
    // then leaves the next read, at 16384, behind the end of the file.
    if (file == Stored(second)) fs::resize_file(second, 100);
  };
  EXPECT_FALSE(bf.Backup(specs, dir.file("site.zrkdb")));
  EXPECT_EQ(errors, std::vector<int>{beCannotReadFile});
  // Brings the file back to full length, since the last backup in this test stores it again.
  WriteBytes(second, TextBytes(3 * kBlock));
  expectOldArchiveOnly();

  // Once the handlers behave, the same component completes a backup.
  bf.OnProgress = nullptr;
  EXPECT_TRUE(bf.Backup(specs, dir.file("site.zrkdb")));
  EXPECT_EQ(StoredNames(P("site.zrkdb")).size(), 2u);
}

// A stream target that takes room_ characters and then fails. It sets up no buffer, so each
// character passes through overflow; the end-of-file value returned there is what makes the
// ostream report an error.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t room) : room_(room) {}

 protected:
  int_type overflow(int_type c) override {
    if (room_ == 0 || c == traits_type::eof()) return traits_type::eof();
    --room_;
    return c;
  }

 private:
  size_t room_;
};

TEST_F(BackupTest, AnArchiveThatCannotBeWrittenIsErrorFourShownInABox) {
  fs::path f = Put("f.dat", RandomBytes(3 * kBlock, 7));
  bf.OnError = nullptr;
  // The three sizes fail at different places: at the first byte, within the header or the first
  // name, and inside the first stored block, which takes 16388 bytes with its length.
  for (size_t room : {size_t(0), size_t(20), size_t(kBlock)}) {
    FailingBuf buf(room);
    std::ostream out(&buf);
    bf.OutStream = &out;
    messages.clear();
    EXPECT_FALSE(bf.Backup({f.string()}, TBackupFile::kStreamArchive)) << room;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].constant, "sBackupCannotWriteArchive");
    EXPECT_EQ(messages[0].text, "Cannot write to archive");
    EXPECT_EQ(messages[0].type, TMsgDlgType::mtError);
  }
  messages.clear();
  // A file that cannot be created must give the same message as a stream that stops accepting
  // data.
  EXPECT_FALSE(bf.Backup({f.string()}, dir.file("no folder/a.zrkdb")));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Cannot write to archive");
}

TEST_F(BackupTest, AFileThatCannotBeRestoredIsErrorOneAndEndsTheRun) {
  fs::path a = Put("src/a.dat", "a");
  fs::path b = Put("src/b.dat", "b");
  ASSERT_TRUE(bf.Backup({a.string(), b.string()}, dir.file("x.zrkdb")));
  fs::create_directories(P("out/a.dat"));  // a folder where the file should go
  EXPECT_FALSE(bf.Restore(dir.file("x.zrkdb"), dir.file("out")));
  EXPECT_EQ(errors, std::vector<int>{beCannotReadFile});
  // The run ends at the entry that failed, so b.dat, next in the archive, is not reached.
  EXPECT_FALSE(fs::exists(P("out/b.dat")));
}

TEST_F(BackupTest, ASecondRunWhileOneRunsIsRefused) {
  fs::path f = Put("f.dat", TextBytes(2 * kBlock));
  bool refused = false;
  bf.OnProgress = [&](TBackupFile& sender, const std::string& file, TPercentage, bool&) {
    // Passes over the opening call with its empty name and tries the second run once; after the
    // first refusal the remaining calls do nothing.
    if (file.empty() || refused) return;
    EXPECT_TRUE(sender.Busy());
    try {
      sender.Restore(dir.file("a.zrkdb"), dir.file("out"));
    } catch (const EBackupError&) {
      refused = true;
    }
  };
  // The refused Restore must not disturb the run it was called from, which still finishes
  // successfully.
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  EXPECT_TRUE(refused);
}

// ---- Progress ---------------------------------------------------------------

TEST_F(BackupTest, ProgressRunsFromZeroToOneHundredAndCanStopARestore) {
  fs::path f = Put("f.dat", TextBytes(4 * kBlock));
  std::vector<std::pair<std::string, int>> seen;
  int pumped = 0;
  bf.OnProcessMessages = [&](TBackupFile&) { ++pumped; };
  bf.OnProgress = [&](TBackupFile&, const std::string& file, TPercentage p, bool&) { seen.emplace_back(file, p); };
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("a.zrkdb")));
  // Four full blocks are 65536 bytes, so each one adds 25 percent. Calls with an empty name frame
  // the run at 0 and 100.
  const std::vector<std::pair<std::string, int>> expected = {
      {"", 0}, {Stored(f), 25}, {Stored(f), 50}, {Stored(f), 75}, {Stored(f), 100}, {"", 100}};
  EXPECT_EQ(seen, expected);
  // Messages are pumped once for each block, not for the opening and closing calls.
  EXPECT_EQ(pumped, 4);

  seen.clear();
  bf.OnProgress = [&](TBackupFile&, const std::string& file, TPercentage p, bool& go) {
    seen.emplace_back(file, p);
    go = false;
  };
  EXPECT_FALSE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  // A restore makes no opening call with 0. The closing call with 100 comes even though the
  // handler stopped the run after the first block.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, 25);
  EXPECT_EQ(seen[1], (std::pair<std::string, int>{"", 100}));
  EXPECT_EQ(fs::file_size(P("out/f.dat")), kBlock);
  EXPECT_TRUE(errors.empty());
}

TEST_F(BackupTest, ATotalOfZeroInTheHeaderGivesSanePercentages) {
  TArchiveBytes a;
  // The header states a total of 0 although the file has 100 bytes, so a percentage taken straight
  // from it would divide by zero. Both the block and the end of the run are expected to report
  // 100.
  a.Header(0, 1).File("/x/f.dat", TextBytes(100)).I32(0);
  WriteBytes(P("a.zrkdb"), a.Bytes);
  std::vector<int> percents;
  bf.OnProgress = [&](TBackupFile&, const std::string&, TPercentage p, bool&) { percents.push_back(p); };
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
  EXPECT_EQ(percents, (std::vector<int>{100, 100}));
}

// A missing archive shows in the return value alone: there is no progress call, no box and no
// error code.
TEST_F(BackupTest, RestoringAMissingArchiveIsFalseAndSilent) {
  int progress = 0;
  bf.OnProgress = [&](TBackupFile&, const std::string&, TPercentage, bool&) { ++progress; };
  EXPECT_FALSE(bf.Restore(dir.file("none.zrkdb"), dir.file("out")));
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(errors.empty());
}

// ---- Damaged and hostile archives ----------------------------------------------

struct THostileCase {
  const char* what;
  std::string bytes;
  // Restoring the damaged entry reports this code; 0: the run throws.
  int code;
  // The exact text of the exception; it is compared just for the cases whose code is 0.
  std::string thrown;
  // Stepping over the entry unrestored meets the damage too.
  bool seenWhenSkipped = true;
};

std::vector<THostileCase> HostileCases() {
  const std::string good = TextBytes(100);
  // Stops after the name and date, so each case writes its own part behind them, correct or not.
  auto entry = [](const std::string& name) { return TArchiveBytes().Header().Entry(name); };
  // Three blocks of text in one zlib stream. The length written before it gives nothing away; the
  // excess shows when the data is inflated, which does not happen for a skipped entry.
  std::string big = TextBytes(3 * kBlock);
  // Several cases sit right at a limit: 16385 is one byte over a block, INT32_MIN has no positive
  // counterpart in 32 bits, and the header cut to 7 bytes has a whole title length but three of
  // its five letters.
  std::vector<THostileCase> cases = {
      {"bad signature", entry("/x/f.dat").Raw("EC3").I32(0).I32(0).I32(0).Bytes, 1, ""},
      {"block over a block long", entry("/x/f.dat").Signature().I32(16385).Raw(std::string(16385, 'x')).I32(0).I32(0).Bytes,
       1, ""},
      {"most negative block", entry("/x/f.dat").Signature().I32(INT32_MIN).Raw("xxxx").I32(0).I32(0).Bytes, 1, ""},
      {"block inflating past a block", entry("/x/f.dat").Signature().Zipped(big).I32(0).I32(0).Bytes, 1, "", false},
      {"damaged zlib data", entry("/x/f.dat").Signature().Str("\x78\x01garbage!").I32(0).I32(0).Bytes, 6, ""},
      {"cut inside a block", entry("/x/f.dat").Signature().I32(100).Raw("short").Bytes, 1, ""},
      {"cut before the end", TArchiveBytes().Header().File("/x/f.dat", good).Bytes, 0, "Stream read error"},
      {"cut in the header", TArchiveBytes().Str("title").Bytes.substr(0, 7), 0, "Cannot read archive"},
      {"negative title length", TArchiveBytes().I32(-5).I32(0).I32(0).I32(0).Bytes, 0, "Cannot read archive"},
      {"negative name length", TArchiveBytes().Header().I32(-3).Bytes, 0, "Invalid archive type"},
      {"parent folder name", TArchiveBytes().Header().File("/x/../../escaped.dat", good).I32(0).Bytes, 0,
       "Invalid archive type"},
      {"bare parent name", TArchiveBytes().Header().File("c:\\data\\..", good).I32(0).Bytes, 0, "Invalid archive type"},
      {"drive-relative parent name", TArchiveBytes().Header().File("c:..\\escaped.dat", good).I32(0).Bytes, 0,
       "Invalid archive type"},
      {"volume record with letters", TArchiveBytes().Header().Str("NEXT:DISK0/2").Bytes, 0, "Invalid archive type"},
  };
  return cases;
}

TEST_F(BackupTest, DamagedArchivesAreRefusedWithTheirError) {
  for (bool fullPath : {false, true})
  for (const THostileCase& c : HostileCases()) {
    SCOPED_TRACE(testing::Message() << c.what << (fullPath ? ", full path" : ""));
    bf.RestoreFullPath = fullPath;
    TTempDir work;
    WriteBytes(work.path() / "a.zrkdb", c.bytes);
    errors.clear();
    // Two levels below the working folder, so a name that climbs out by a level or two still lands
    // where the listing at the end can see it.
    std::string dest = (work.path() / "dest" / "inner").string();
    // Damage to the archive's own structure throws, while damage within one file's data is
    // reported as a code and makes Restore return false.
    if (c.code == 0) {
      try {
        bf.Restore(work.file("a.zrkdb"), dest);
        ADD_FAILURE() << "no exception";
      } catch (const EBackupError& e) {
        EXPECT_EQ(std::string(e.what()), c.thrown);
      }
    } else {
      EXPECT_FALSE(bf.Restore(work.file("a.zrkdb"), dest));
      EXPECT_EQ(errors, std::vector<int>{c.code});
      // What was written stays within a block of output.
      for (const auto& name : Listing(dest)) EXPECT_LE(fs::file_size(fs::path(dest) / name), kBlock);
    }
    EXPECT_FALSE(bf.Busy());
    // Nothing lands beside the destination folder.
    for (const auto& name : Listing(work.path())) EXPECT_TRUE(name == "a.zrkdb" || name.starts_with("dest/inner/")) << name;
  }
}

TEST_F(BackupTest, ADamagedPartOfASkippedEntryEndsTheRunWithAnException) {
  for (const THostileCase& c : HostileCases()) {
    // Error 6 is left out because bad zlib data is noticed on inflating, and stepping over an
    // entry does not inflate it. The cases with code 0 throw in any event and are covered above.
    if (c.code != 1 || !c.seenWhenSkipped) continue;
    SCOPED_TRACE(c.what);
    WriteBytes(P("a.zrkdb"), c.bytes);
    bf.RestoreMode = rmExisting;  // the entry is skipped: nothing of it exists
    // The same damage that gives error 1 while a file is being restored has to throw here, where
    // no file is being written.
    EXPECT_THROW(bf.Restore(dir.file("a.zrkdb"), dir.file("dest")), EBackupError);
    EXPECT_FALSE(fs::exists(P("dest/f.dat")));
  }
}

TEST_F(BackupTest, WithoutADestinationAStoredFullPathIsTakenAsItIs) {
  // With a destination folder a name containing a parent step is refused; without one the same
  // kind of path is accepted and followed.
  std::string target = P("x/../y.dat").string();
  TArchiveBytes a;
  a.Header().File(target, "by design").I32(0);
  WriteBytes(P("a.zrkdb"), a.Bytes);
  ASSERT_TRUE(bf.Restore(dir.file("a.zrkdb"), ""));
  EXPECT_EQ(ReadFile(P("y.dat")), "by design");
}

// ---- Links ----------------------------------------------------------------------

// A link planted in the destination folder, to a file or a folder outside
// it, is never written through: a link in a file's place is replaced by the
// restored file (where the mode overwrites what is there), a link in a
// folder's place leaves the entry without a folder, so it is skipped.
TEST_F(BackupTest, ARestoreNeverWritesThroughALinkInTheDestination) {
  TArchiveBytes a;
  a.Header(20, 2).File("c:\\site\\f.dat", "archived").File("c:\\site\\sub\\g.dat", "below").I32(0);
  WriteBytes(P("a.zrkdb"), a.Bytes);
  struct Case {
    const char* name;
    TRestoreMode mode;
    bool fullPath;
    std::function<void()> plant;  // into P("out")
    std::string file;             // below out, looked at afterwards
    std::string content;          // "<link>" while the link stays, "<none>" when nothing is there
  };
  // The first argument is the link's own place below the destination, the second what it points
  // at. The target need not exist, which the dangling case uses.
  const auto link = [this](const std::string& from, const fs::path& to) {
    fs::create_directories(P("out/" + from).parent_path());
    fs::create_symlink(to, P("out/" + from));
  };
  const fs::path secret = P("outside/secret.txt");
  const std::vector<Case> cases = {
      {"file link", rmAll, false, [&] { link("f.dat", secret); }, "f.dat", "archived"},
      {"dangling link", rmAll, false, [&] { link("f.dat", P("outside/new.txt")); }, "f.dat", "archived"},
      {"link to a folder", rmAll, false, [&] { link("f.dat", P("outside")); }, "f.dat", "archived"},
      {"link in another case", rmAll, false, [&] { link("F.DAT", secret); }, "F.DAT", "archived"},
      {"no overwrite keeps the link", rmNoOverwrite, false, [&] { link("f.dat", secret); }, "f.dat", "<link>"},
      {"existing replaces the link", rmExisting, false, [&] { link("f.dat", secret); }, "f.dat", "archived"},
      {"a link is never older", rmNewer, false, [&] { link("f.dat", secret); }, "f.dat", "<link>"},
      {"folder link on the full path", rmAll, true, [&] { link("site", P("outside")); }, "site/f.dat", "<link>"},
      {"folder link below it", rmAll, true, [&] { link("site/sub", P("outside")); }, "site/f.dat", "archived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a planted link itself and not what it points at, so the outside folder is
    // cleared and filled again separately.
    fs::remove_all(P("out"));
    fs::remove_all(P("outside"));
    Put("outside/secret.txt", "keep me");
    c.plant();
    errors.clear();
    bf.RestoreMode = c.mode;
    bf.RestoreFullPath = c.fullPath;
    // An entry skipped because of a link is not a failure: the run returns true and reports no
    // code.
    EXPECT_TRUE(bf.Restore(dir.file("a.zrkdb"), dir.file("out")));
    EXPECT_TRUE(errors.empty());
    // Nothing outside changed.
    EXPECT_EQ(Listing(P("outside")), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadFile(secret), "keep me");
    const fs::path f = P("out/" + c.file);
    std::error_code ec;
    // is_symlink looks at the link itself, whereas exists follows it, so links have to be tested
    // first. The parent is tested too, because in one case the folder site is the link and f.dat
    // below it would seem to be an ordinary path.
    const std::string now = fs::is_symlink(f) || fs::is_symlink(f.parent_path()) ? "<link>"
                            : fs::exists(f, ec)                                  ? ReadFile(f)
                                                                                 : "<none>";
    EXPECT_EQ(now, c.content);
  }
  bf.RestoreMode = rmAll;
  bf.RestoreFullPath = false;
}

// A file that goes on in the next volume is reopened there; a link put in its
// place meanwhile is refused, not followed.
TEST_F(BackupTest, AContinuedFileIsNeverReopenedThroughALink) {
  // Random data of 200000 bytes cannot fit two volumes of 100000 once names and lengths are added,
  // so the file is sure to be continued.
  fs::path f = Put("big.bin", RandomBytes(200000, 5));
  bf.MaxSize = 100000;
  bf.OnNeedDisk = [](TBackupFile&, uint16_t, bool&) {};
  ASSERT_TRUE(bf.Backup({f.string()}, dir.file("site.ZRKDB")));
  Put("outside/secret.txt", "keep me");
  // Runs between two volumes, when the beginning of the file is already on disk, and swaps that
  // file for a link before writing goes on.
  bf.OnNeedDisk = [&](TBackupFile&, uint16_t, bool&) {
    fs::remove(P("out/big.bin"));
    fs::create_symlink(P("outside/secret.txt"), P("out/big.bin"));
  };
  EXPECT_FALSE(bf.Restore(dir.file("site.ZRKDB"), dir.file("out")));
  EXPECT_EQ(errors, std::vector<int>{beCannotReadFile});
  EXPECT_EQ(ReadFile(P("outside/secret.txt")), "keep me");
}

// A backup takes the files of the folder itself: a link to a file or a folder
// elsewhere is neither stored nor followed, whatever the file pattern names.
TEST_F(BackupTest, ABackupNeverTakesWhatALinkPointsAt) {
  Put("src/a.dat", "own");
  Put("outside/secret.dat", "not to travel");
  Put("outside/deeper/more.dat", "nor this");
  // Three kinds of link lie beside the real file: to a file, to a folder with files below it, and
  // to nothing. Two of them have names that fit *.dat.
  fs::create_symlink(P("outside/secret.dat"), P("src/link.dat"));
  fs::create_symlink(P("outside"), P("src/folder"));
  fs::create_symlink(P("outside/gone.dat"), P("src/dangling.dat"));
  struct Case {
    const char* name;
    std::vector<std::string> specs;
  };
  const std::vector<Case> cases = {
      {"every file", {P("src").string() + "/*.*"}},
      {"subfolders", {P("src").string() + "/*.dat /s"}},
      {"the link by its name", {P("src/a.dat").string(), P("src/link.dat").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bf.Backup(c.specs, dir.file("x.zrkdb")));
    EXPECT_EQ(StoredNames(P("x.zrkdb")), std::vector<std::string>{Stored(P("src/a.dat"))});
  }
  // Links are passed over silently, even when one is named outright: the backup succeeds and no
  // code is reported.
  EXPECT_TRUE(errors.empty());
}

// ---- A model of random sites -------------------------------------------------------

TEST_F(BackupTest, RandomSitesRoundTripThroughAnyVolumeSize) {
  // The fixed seed makes the same six sites in each run, so a failure can be repeated. Adding or
  // removing a call to rng changes what comes after it.
  std::mt19937 rng(12);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TTempDir work;
    std::map<std::string, std::string> model;
    int files = 1 + int(rng() % 6);
    for (int i = 0; i < files; ++i) {
      std::string name = "f" + std::to_string(i) + (rng() % 2 ? ".dat" : ".bin");
      // About a third of the files are empty; the others have up to 59999 bytes, which is at most
      // four blocks.
      size_t size = rng() % 3 == 0 ? 0 : rng() % 60000;
      model[name] = rng() % 2 ? RandomBytes(size, rng()) : TextBytes(size);
      WriteBytes(work.path() / "src" / name, model[name]);
    }
    // Half the time 0, for an archive in one piece; otherwise anything from the smallest volume
    // size to 59999 bytes above it.
    bf.MaxSize = rng() % 2 ? 0 : TBackupFile::kMinVolumeSize + int64_t(rng() % 60000);
    bf.CompressionLevel = TCompressionLevel(rng() % 4);
    // Without a handler the fixture's OK answers the requests for further volumes.
    bf.OnNeedDisk = nullptr;
    ASSERT_TRUE(bf.Backup({(work.path() / "src" / "*.*").string()}, work.file("r.zrkdb")));
    ASSERT_TRUE(bf.Restore(work.file("r.zrkdb"), work.file("out")));
    std::map<std::string, std::string> restored;
    for (const auto& e : fs::directory_iterator(work.path() / "out")) restored[e.path().filename().string()] = ReadFile(e.path());
    // Comparing the whole maps also catches files that are missing or that were not in the site.
    EXPECT_TRUE(restored == model);
  }
  EXPECT_TRUE(errors.empty());
}

}  // namespace
