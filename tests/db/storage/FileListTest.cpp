/*
 * Exercises the list through which table files are opened, created, renamed, copied and closed,
 * and the disk and memory files behind it. Most tests of the list go through a small opener that
 * keeps the file object and handle from its last open or create, so that several openers on one
 * list act as users of one shared file. The parameterized tests run once for each kind of file;
 * the others cover what one kind does alone. Checks against another process fork a child first and
 * pass turns by signals. The rest covers locale ids, error mapping, file attributes and the
 * storage guard.
 */
#include "db/storage/FileList.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <random>
#include <thread>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/storage/LocaleIds.h"
#include "db/storage/MemoryFile.h"
#include "db/storage/OSFiles.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using K = TFileKind;

// The list returns a positive handle from an open or create, 0 from its other calls when they
// succeed, and a negated engine error when they fail. Tests therefore compare with negative codes.
constexpr int32_t kNoEnt = -ZEFTAR_OSENOENT;
constexpr int32_t kAccess = -ZEFTAR_OSEACCES;
// Where table files take their locks: just below 4 GiB.
constexpr int64_t kListLockBase = 0xFFFFFFF0LL;

// Sets access and modification time alike, with no nanoseconds, so that a time read back has no
// fraction to round.
void SetModified(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// One opener of a file in a list of its own.
struct TOpener {
  // Not owned: openers on the same list get the same file object for the same name, which is how
  // the sharing tests work.
  TFileList& list;
  TAbstractFile* file = nullptr;
  // The result of the last open or create, a negative error included. Close leaves it and the file
  // pointer as they are, so a test can close the same handle twice.
  int32_t id = 0;
  bool readOnly = false, readOnlyAttribute = false;

  // Opens the file as not temporary. The two read-only flags are filled in here alone; Create
  // leaves them untouched.
  int32_t Open(const std::string& name, K kind, bool exclusive = false) {
    id = list.OpenFile(name, kind, false, exclusive, readOnly, readOnlyAttribute, file);
    return id;
  }
  int32_t Create(const std::string& name, K kind) { return id = list.CreateFile(name, kind, false, file); }
  // Asks the file for its kind, so it may be called only after an open or create that gave a file.
  int32_t Close() { return list.CloseFile(file, file->Kind(), id); }
  // Writes at the current position. An empty string becomes a write of zero bytes, which moves the
  // end of the file to that position.
  int32_t Write(const std::string& s) {
    return file->Write(id, s.data(), static_cast<int32_t>(s.size()));
  }
  // Returns only the bytes that were there. A negative result is raised to 0, so a refused read
  // looks the same as a read at the end: both give an empty string.
  std::string Read(int32_t count) {
    std::string s(static_cast<size_t>(count), '\0');
    int32_t n = file->Read(id, s.data(), count);
    s.resize(static_cast<size_t>(std::max(n, 0)));
    return s;
  }
};

class FileListTest : public ::testing::TestWithParam<K> {
 protected:
  // Declared first: the name below is built from it, and members are destroyed in reverse order,
  // so the list goes before its directory is removed.
  TTempDir dir;
  TFileList list;
  std::string name = dir.file("Table.DAT");
  K kind() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, FileListTest, ::testing::Values(K::fkOSFile, K::fkMemoryFile),
                         [](const auto& info) {
                           return info.param == K::fkOSFile ? std::string("OSFile")
                                                            : std::string("MemoryFile");
                         });

// Of the four combinations only shared with shared succeeds. The 2 in that row merely marks
// success: the test expects the handle after the first one, because a memory file goes on
// counting. After the create took 1, its two openers get 2 and 3, while a disk file starts again
// at 1 and gives 1 and 2.
TEST_P(FileListTest, SharedOpensCountAndExclusiveUseConflicts) {
  struct Case {
    bool firstExclusive, secondExclusive;
    int32_t second;
  } cases[] = {
      {false, false, 2}, {false, true, kAccess}, {true, false, kAccess}, {true, true, kAccess}};
  for (const Case& c : cases) {
    // Closed before the opens below, since a created file is held exclusively and would refuse
    // them both.
    TOpener creator{list};
    ASSERT_GT(creator.Create(name, kind()), 0);
    ASSERT_EQ(creator.Close(), 0);
    TOpener a{list}, b{list};
    int32_t first = a.Open(name, kind(), c.firstExclusive);
    ASSERT_GT(first, 0);
    EXPECT_EQ(b.Open(name, kind(), c.secondExclusive), c.second < 0 ? c.second : first + 1);
    EXPECT_EQ(b.file, c.second < 0 ? nullptr : a.file);
    // A refused open left a null file, which Close would dereference.
    if (b.id > 0) b.Close();
    a.Close();
  }
}

TEST_P(FileListTest, ClosingAnUnknownHandleIsRefusedAndKeepsTheOthers) {
  TOpener a{list}, b{list};
  ASSERT_GT(a.Create(name, kind()), 0);
  ASSERT_EQ(a.Close(), 0);
  ASSERT_GT(a.Open(name, kind()), 0);
  ASSERT_GT(b.Open(name, kind()), 0);
  ASSERT_EQ(b.Close(), 0);
  EXPECT_EQ(b.Close(), kNoEnt) << "the same handle closed twice";
  EXPECT_EQ(list.CloseFile(a.file, kind(), a.id + 100), kNoEnt);
  // Neither refused close may have lowered the count, or the file would be released while a still
  // uses it.
  EXPECT_EQ(a.file->OpenCount(), 1);
  EXPECT_EQ(a.Close(), 0);
}

TEST_P(FileListTest, NamesMatchWithoutRegardToCaseBlanksOrSeparator) {
  TOpener a{list}, b{list};
  ASSERT_GT(a.Create(name, kind()), 0);
  std::string other = " " + name + "\t";
  // Every letter is raised and every slash turned round. The open must then fail with an access
  // error, not a missing file: that shows the altered name led to the entry already held.
  for (char& c : other) c = static_cast<char>(c == '/' ? '\\' : std::toupper(c));
  ASSERT_EQ(b.Open(other, kind()), kAccess) << "a created file is held exclusively";
  EXPECT_TRUE(list.FileExists(other, kind()));
  EXPECT_EQ(list.Count(), 1u);
}

TEST_P(FileListTest, ReadsStopAtTheEndAndAnEmptyWriteSetsIt) {
  TOpener f{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  ASSERT_EQ(f.Write("0123456789"), 10);
  EXPECT_EQ(f.file->GetSize(), 10);
  // Origin 2 counts from the end, so 10 - 4 gives 6; origin 0 counts from the start and 1 from the
  // current position.
  EXPECT_EQ(f.file->Seek(f.id, 2, -4), 6);
  EXPECT_EQ(f.Read(10), "6789") << "a read across the end gives the bytes up to it";
  EXPECT_EQ(f.Read(10), "");
  f.file->Seek(f.id, 0, 20);
  EXPECT_EQ(f.Read(1), "") << "reading beyond the end";
  f.file->Seek(f.id, 0, 4);
  EXPECT_EQ(f.Write(""), 0);
  EXPECT_EQ(f.file->GetSize(), 4);
  f.file->Seek(f.id, 0, 0);
  EXPECT_EQ(f.Read(10), "0123");
  // An empty write beyond the end extends the file with zeros.
  f.file->Seek(f.id, 0, 6);
  EXPECT_EQ(f.Write(""), 0);
  f.file->Seek(f.id, 0, 0);
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(f.Read(10), std::string("0123\0\0", 6));
}

// 100 bytes are cut to 10, then one byte is written at 50. The gap from 10 to 49 must read as 40
// zeros, with none of the old x bytes showing again, and the file ends at 51.
TEST_P(FileListTest, CutAndExtendedAgainReadsZerosNotOldBytes) {
  TOpener f{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  f.Write(std::string(100, 'x'));
  f.file->Seek(f.id, 0, 10);
  f.Write("");
  f.file->Seek(f.id, 0, 50);
  f.Write("y");
  f.file->Seek(f.id, 0, 0);
  EXPECT_EQ(f.Read(100), std::string(10, 'x') + std::string(40, '\0') + "y");
}

// The first lock covers four bytes from the base. A request at base + 3 overlaps its last byte and
// is refused, one at base + 4 only touches it and is granted. Unlocking two of the four bytes
// fails, as an unlock must name the same start and length as the lock. Two one-byte locks remain
// at the end.
TEST_P(FileListTest, LocksRefuseOverlapEvenForTheirHolderAndUnlockOnlyExactly) {
  TOpener f{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  ASSERT_TRUE(f.file->LockRegion(kListLockBase, 4));
  EXPECT_FALSE(f.file->LockRegion(kListLockBase + 3, 2));
  EXPECT_FALSE(f.file->UnlockRegion(kListLockBase, 2));
  EXPECT_FALSE(f.file->LockRegion(kListLockBase, 1)) << "a refused unlock keeps the lock";
  EXPECT_TRUE(f.file->LockRegion(kListLockBase + 4, 1));
  EXPECT_TRUE(f.file->UnlockRegion(kListLockBase, 4));
  EXPECT_TRUE(f.file->LockRegion(kListLockBase, 1));
  EXPECT_EQ(f.file->Locks().size(), 2u);
}

TEST_P(FileListTest, OpenFilesCannotBeRenamedDeletedOrRecreated) {
  TOpener f{list}, g{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  EXPECT_EQ(list.RenameFile(name, kind(), dir.file("New.DAT")), kAccess);
  EXPECT_EQ(list.DeleteFile(name, kind()), kAccess);
  EXPECT_EQ(g.Create(name, kind()), kAccess);
  f.Close();
  EXPECT_EQ(list.RenameFile(name, kind(), dir.file("New.DAT")), 0);
  EXPECT_FALSE(list.FileExists(name, kind()));
  EXPECT_TRUE(list.FileExists(dir.file("new.dat"), kind()));
  EXPECT_EQ(list.DeleteFile(dir.file("New.DAT"), kind()), 0);
  EXPECT_FALSE(list.FileExists(dir.file("New.DAT"), kind()));
  EXPECT_EQ(list.DeleteFile(dir.file("New.DAT"), kind()), kNoEnt);
}

// The target differs from the existing file in case alone. A case-sensitive file system would see
// no clash there, so the list has to find it.
TEST_P(FileListTest, RenameNeverReplacesAnotherFile) {
  TOpener f{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  f.Write("mine");
  f.Close();
  ASSERT_GT(f.Create(dir.file("Other.DAT"), kind()), 0);
  f.Write("other");
  f.Close();
  EXPECT_LT(list.RenameFile(name, kind(), dir.file("OTHER.dat")), 0);
  ASSERT_GT(f.Open(dir.file("Other.DAT"), kind()), 0);
  EXPECT_EQ(f.Read(10), "other");
}

TEST_P(FileListTest, NamesOverTheLimitAreRefusedNotCut) {
  std::string base = dir.path().string() + "/";
  // Pads the full path, directory included, to exactly the limit. One more character must fail: a
  // name cut to the limit would mean this existing file, and the delete below would remove it.
  std::string atLimit = base + std::string(MaxFileNameLength - base.size(), 'n');
  std::string overLimit = atLimit + "x";
  TOpener f{list};
  ASSERT_GT(f.Create(atLimit, kind()), 0);
  f.Close();
  TOpener g{list};
  EXPECT_EQ(g.Open(overLimit, kind()), -ZEFTAR_OSUNKNOWN);
  // Read straight after the open, before another call can replace it. The engine code says only
  // that the error is unknown; the system error tells the reason.
  EXPECT_EQ(GetLastOSError(), uint32_t(ENAMETOOLONG));
  EXPECT_EQ(g.Create(overLimit, kind()), -ZEFTAR_OSUNKNOWN);
  EXPECT_EQ(list.DeleteFile(overLimit, kind()), -ZEFTAR_OSUNKNOWN);
  EXPECT_EQ(list.RenameFile(atLimit, kind(), overLimit), -ZEFTAR_OSUNKNOWN);
  EXPECT_FALSE(list.FileExists(overLimit, kind()));
  EXPECT_TRUE(list.FileExists(atLimit, kind()));
}

TEST_P(FileListTest, CopiesMoveEveryByteAndLoadingCutsTheLongerTarget) {
  std::string payload;
  // The pattern repeats every 251 bytes, which does not divide the 65,536-byte block, so a block
  // that is skipped, repeated or misplaced changes the content.
  for (int i = 0; i < 150000; ++i) payload += static_cast<char>(i * 7 % 251);
  TOpener src{list};
  ASSERT_GT(src.Create(name, kind()), 0);
  src.Write(payload);
  std::vector<uint16_t> reported;
  EXPECT_EQ(list.SaveToFile(src.file, src.id, kind(), dir.file("Copy.DAT"),
                            [&](uint16_t p) { reported.push_back(p); }, 40),
            0);
  // The second report is 131,072 of 150,000, or 87%. The block that completes the copy reports
  // nothing, so a caller must not wait for 100.
  EXPECT_EQ(reported, (std::vector<uint16_t>{43, 87})) << "65,536 of 150,000 is 43%";
  EXPECT_EQ(list.Count(), 2u) << "the copy stays registered, closed";
  TOpener copy{list};
  ASSERT_GT(copy.Open(dir.file("Copy.DAT"), kind()), 0);
  // Asks for more than was copied, so surplus bytes at the end would show as well.
  EXPECT_EQ(copy.Read(200000), payload);
  copy.Close();

  // A short file loaded over the long one leaves no stale tail.
  TOpener shortFile{list};
  ASSERT_GT(shortFile.Create(dir.file("Short.DAT"), kind()), 0);
  shortFile.Write("short");
  shortFile.Close();
  // Leaves the position in the middle of the old content: the load must still replace the file
  // from its first byte.
  src.file->Seek(src.id, 0, 1234);
  EXPECT_EQ(list.LoadFromFile(src.file, src.id, kind(), dir.file("Short.DAT")), 0);
  EXPECT_EQ(src.file->GetSize(), 5);
  src.file->Seek(src.id, 0, 0);
  EXPECT_EQ(src.Read(100), "short");

  // Neither copy works on a file that is open.
  EXPECT_EQ(list.LoadFromFile(src.file, src.id, kind(), name), kAccess);
  // The name is that of the source itself, so this would also copy the file onto itself.
  EXPECT_EQ(list.SaveToFile(src.file, src.id, kind(), name), kAccess);
  EXPECT_EQ(list.LoadFromFile(src.file, src.id, kind(), dir.file("Missing.DAT")), kNoEnt);
}

TEST(MemoryFile, KeepsItsBytesAndCountsIdsOnAfterTheLastClose) {
  TFileList list;
  TOpener f{list};
  EXPECT_EQ(f.Open("Memory\\T.DAT", K::fkMemoryFile), kNoEnt) << "memory files are created first";
  ASSERT_EQ(f.Create("Memory\\T.DAT", K::fkMemoryFile), 1);
  f.Write("kept");
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(f.Close(), kNoEnt) << "closing a file with no handle";
  EXPECT_EQ(list.Count(), 1u);
  // The closed file keeps its object in the list, so this handle is 2. The first write left the
  // position at 4, yet the read below starts at the beginning: opening the file anew starts at 0.
  ASSERT_EQ(f.Open("MEMORY/t.dat", K::fkMemoryFile), 2);
  EXPECT_EQ(f.file->GetSize(), 4);
  EXPECT_EQ(f.Read(10), "kept");
  // The kinds are apart: the same name on disk does not exist.
  TOpener disk{list};
  EXPECT_EQ(disk.Open("Memory\\T.DAT", K::fkOSFile), kNoEnt);
  auto* memory = static_cast<TMemoryFile*>(f.file);
  EXPECT_EQ(memory->Capacity(), TMemoryFile::kGrowStep);
  // A byte at 4096 makes the file 4097 bytes long, and the buffer grows by a whole step, not by
  // the one byte needed.
  f.file->Seek(f.id, 0, 4096);
  f.Write("z");
  EXPECT_EQ(memory->Capacity(), 2 * TMemoryFile::kGrowStep);
  f.file->Seek(f.id, 0, 0);
  f.Write("");
  EXPECT_EQ(memory->Capacity(), 0) << "cut to nothing frees the buffer";
}

TEST(MemoryFile, PositionsBeforeTheStartOrPastTheLimitWriteNothing) {
  TFileList list;
  TOpener f{list};
  ASSERT_GT(f.Create("M.DAT", K::fkMemoryFile), 0);
  f.Write("abc");
  // The seek itself accepts a negative position; it is the transfers that refuse it, even the
  // empty write that would otherwise set the end.
  EXPECT_EQ(f.file->Seek(f.id, 0, -5), -5);
  EXPECT_EQ(f.Write("x"), -1);
  EXPECT_EQ(f.Write(""), -1);
  EXPECT_EQ(f.Read(3), "");
  // A byte at this position would make the file one byte larger than the limit.
  f.file->Seek(f.id, 0, TMemoryFile::kMaxSize);
  EXPECT_EQ(f.Write("x"), -1);
  EXPECT_EQ(f.file->GetSize(), 3);
  EXPECT_EQ(f.file->Seek(f.id, 1, INT64_MAX), TMemoryFile::kMaxSize) << "an overflowing seek stays";
}

// Random reads, writes, seeks and cuts against a string holding what the file
// should hold.
TEST_P(FileListTest, BehavesLikeAStringUnderRandomUse) {
  TOpener f{list};
  ASSERT_GT(f.Create(name, kind()), 0);
  std::string model;
  int64_t pos = 0;
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 rng(4242);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 3000; ++step) {
    switch (pick(4)) {
      case 0: {
        // Up to 299 bytes past the end, so that writes leave gaps and reads start beyond the
        // content.
        pos = pick(static_cast<int>(model.size()) + 300);
        ASSERT_EQ(f.file->Seek(f.id, 0, pos), pos);
        break;
      }
      case 1: {
        std::string data(static_cast<size_t>(pick(200) + 1), static_cast<char>('a' + pick(26)));
        ASSERT_EQ(f.Write(data), static_cast<int32_t>(data.size()));
        // Fills the gap with zeros as the file must. With 10 bytes and a position of 15, writing 3
        // gives 18 bytes, of which 10 to 14 are zero.
        if (model.size() < size_t(pos) + data.size()) model.resize(size_t(pos) + data.size(), '\0');
        model.replace(size_t(pos), data.size(), data);
        pos += static_cast<int64_t>(data.size());
        break;
      }
      case 2: {
        int32_t count = pick(300);
        // The check comes first because substr throws when the start lies past the end.
        std::string expected =
            size_t(pos) >= model.size() ? "" : model.substr(size_t(pos), size_t(count));
        ASSERT_EQ(f.Read(count), expected) << "step " << step;
        // The position moves by the bytes received, not by those asked for.
        pos += static_cast<int64_t>(expected.size());
        break;
      }
      case 3:
        // Cuts happen in about one step of 32, so the file has time to grow between them.
        if (pick(8) == 0) {
          ASSERT_EQ(f.Write(""), 0);
          model.resize(size_t(pos), '\0');
        }
        break;
    }
    ASSERT_EQ(f.file->GetSize(), static_cast<int64_t>(model.size()));
  }
}

TEST(PhysicalFile, ReadOnlyAttributeOpensReadOnlyAndRefusesWrites) {
  TTempDir dir;
  std::string name = dir.file("RO.DAT");
  WriteFileText(name, "fixed");
  ::chmod(name.c_str(), 0444);
  TFileList list;
  TOpener f{list};
  ASSERT_GT(f.Open(name, K::fkOSFile), 0);
  EXPECT_TRUE(f.readOnly);
  EXPECT_TRUE(f.readOnlyAttribute);
  EXPECT_EQ(f.Write("x"), -1);
  EXPECT_EQ(f.Read(10), "fixed");
  f.Close();
  // The file is closed by now, so it is the attribute that refuses the delete. Linux itself would
  // allow it, as removing a file needs write permission on the directory only.
  EXPECT_EQ(list.DeleteFile(name, K::fkOSFile), kAccess);
  EXPECT_EQ(ReadFileText(name), "fixed");
}

TEST(PhysicalFile, ClosingTheLastHandleUnregistersAndUnlocks) {
  TTempDir dir;
  std::string name = dir.file("T.DAT");
  TFileList list;
  TOpener a{list}, b{list};
  ASSERT_EQ(a.Create(name, K::fkOSFile), 1);
  a.Close();
  EXPECT_EQ(list.Count(), 0u);
  ASSERT_EQ(a.Open(name, K::fkOSFile), 1) << "a new object counts from 1 again";
  ASSERT_EQ(b.Open(name, K::fkOSFile), 2);
  ASSERT_TRUE(a.file->LockRegion(kListLockBase, 2));
  // Both handles share one position: the file pointer.
  a.Write("ab");
  // A seek of zero from the current position reports it without moving it.
  EXPECT_EQ(b.file->Seek(b.id, 1, 0), 2);
  a.Close();
  EXPECT_FALSE(b.file->LockRegion(kListLockBase, 1)) << "the lock belongs to the file, not to a";
  b.Close();
  EXPECT_EQ(list.Count(), 0u);

  // A second list knows nothing of the first one's entries, so its lock succeeds only if the last
  // close really released the region on the file.
  TFileList other;
  TOpener c{other};
  ASSERT_GT(c.Open(name, K::fkOSFile), 0);
  EXPECT_TRUE(c.file->LockRegion(kListLockBase, 2));
}

// The list keeps the objects of closed files for the next ones: whatever a
// file was used for, the next file opened through its object must open,
// read, write, lock and number its handles as through a new object.
TEST(PhysicalFile, AnObjectKeptFromAnotherFileActsAsANewOne) {
  struct TUse {
    const char* what;
    std::function<void(TFileList&, const std::string&)> use;
  };
  const std::vector<TUse> uses = {
      {"created temporary",
       [](TFileList& list, const std::string& name) {
         TAbstractFile* file = nullptr;
         int32_t id = list.CreateFile(name, K::fkOSFile, true, file);
         ASSERT_GT(id, 0);
         file->Write(id, "temp", 4);
         list.CloseFile(file, K::fkOSFile, id);
       }},
      {"read-only attribute, two handles, a lock",
       [](TFileList& list, const std::string& name) {
         WriteFileText(name, "fixed");
         ::chmod(name.c_str(), 0444);
         TOpener a{list}, b{list};
         ASSERT_GT(a.Open(name, K::fkOSFile), 0);
         ASSERT_GT(b.Open(name, K::fkOSFile), 0);
         // Left in place at the close on purpose, like the position after the read: the next file
         // opened through this object must see neither.
         ASSERT_TRUE(a.file->LockRegion(kListLockBase, 3));
         a.Read(5);
         b.Close();
         a.Close();
       }},
      {"exclusive, its writes kept and read back many times",
       [](TFileList& list, const std::string& name) {
         WriteFileText(name, std::string(9000, 'a'));
         TOpener a{list};
         ASSERT_GT(a.Open(name, K::fkOSFile, true), 0);
         a.file->KeepWrittenImage(1 << 16);
         a.file->WriteAt(a.id, 100, "zzzz", 4);
         char bytes[64];
         // The offsets run through 16 blocks from 0 to 7680 and come round again, so each place is
         // read at least twice. The last read ends at 7744, inside the 9000 bytes.
         for (int i = 0; i < 40; ++i) a.file->ReadAt(a.id, (i * 512) % 8192, bytes, sizeof bytes);
         a.file->Seek(a.id, 0, 77);
         a.Close();
       }},
  };
  // What an opener of the second file sees, from its open to its close.
  auto observe = [](TFileList& list, const std::string& name) {
    std::ostringstream seen;
    TOpener b{list}, c{list};
    // Operands of chained shifts are evaluated from left to right since C++17, so b opens before c
    // and the flags are read after both opens.
    seen << b.Open(name, K::fkOSFile) << c.Open(name, K::fkOSFile) << b.readOnly << b.readOnlyAttribute
         << b.file->Exclusive() << b.file->Temporary() << b.file->Locks().size() << '|' << b.Read(20) << '|';
    char bytes[8] = {};
    seen << b.file->ReadAt(b.id, 3, bytes, 5) << std::string(bytes) << b.file->GetSize();
    seen << b.file->LockRegion(kListLockBase, 3) << c.file->LockRegion(kListLockBase + 1, 1);
    // The file holds 19 bytes, so writing at 20 leaves one zero byte between and makes the size
    // 24.
    seen << b.file->WriteAt(b.id, 20, "tail", 4) << b.file->GetSize();
    c.Close();
    b.Close();
    // Whether the file still exists matters: an object that stayed temporary would delete it at
    // the last close.
    seen << list.Count() << fs::exists(name) << '|' << ReadFileText(name);
    return seen.str();
  };
  for (const TUse& use : uses) {
    SCOPED_TRACE(use.what);
    TTempDir dir;
    const std::string first = dir.file("First.DAT"), second = dir.file("Second.DAT");
    TFileList list;
    use.use(list, first);
    EXPECT_EQ(list.Count(), 0u);
    WriteFileText(second, "second file's bytes");
    const std::string kept = observe(list, second);
    // Restores the content, since the first observation appended to the file. The fresh list then
    // supplies the result a new object gives.
    WriteFileText(second, "second file's bytes");
    TFileList fresh;
    EXPECT_EQ(kept, observe(fresh, second));
  }
}

TEST(PhysicalFile, TemporaryFilesAreDeletedWhenClosed) {
  TTempDir dir;
  std::string name = dir.file("Tmp.DAT");
  TFileList list;
  TAbstractFile* file = nullptr;
  ASSERT_GT(list.CreateFile(name, K::fkOSFile, true, file), 0);
  // A new object gives its first handle the number 1.
  list.CloseFile(file, K::fkOSFile, 1);
  ASSERT_TRUE(fs::exists(name)) << "creating a temporary file only hints the cache";
  bool ro, roa;
  int32_t id = list.OpenFile(name, K::fkOSFile, true, false, ro, roa, file);
  ASSERT_GT(id, 0);
  list.CloseFile(file, K::fkOSFile, id);
  EXPECT_FALSE(fs::exists(name));
}

// The child is forked before the parent opens anything: descriptors open at
// the fork would be shared with the child, and their locks with them.
TEST(PhysicalFile, AnotherProcessIsKeptOutByLocksAndExclusiveOpens) {
  TTempDir dir;
  std::string name = dir.file("Shared.DAT");
  WriteFileText(name, "data");
  // Each failed check returns its own code, so the value from Join names the step that went wrong.
  // The child uses a list of its own, and every refusal it meets must therefore come through the
  // operating system.
  TForkedChild child([&](TForkedChild& self) {
    TFileList own;
    TOpener c{own};
    if (!self.Wait()) return 9;  // the parent holds a lock
    if (c.Open(name, K::fkOSFile) <= 0) return 10;
    // The parent holds four bytes from the base: base + 3 is the last of them and base + 4 the
    // first free one.
    if (c.file->LockRegion(kListLockBase + 3, 1)) return 11;
    if (!c.file->LockRegion(kListLockBase + 4, 1)) return 12;
    if (!c.file->UnlockRegion(kListLockBase + 4, 1)) return 13;
    // Closed before the signal, because the parent's exclusive open would fail while this process
    // still has the file open.
    c.Close();
    self.Signal();
    if (!self.Wait()) return 19;  // the parent holds the file exclusively
    TOpener d{own};
    if (d.Open(name, K::fkOSFile) != kAccess) return 14;
    if (own.DeleteFile(name, K::fkOSFile) != kAccess) return 15;
    if (own.RenameFile(name, K::fkOSFile, dir.file("Moved.DAT")) != kAccess) return 16;
    if (d.Create(name, K::fkOSFile) != kAccess) return 17;
    return 0;
  });
  TFileList list;
  TOpener a{list}, b{list};
  ASSERT_GT(a.Open(name, K::fkOSFile), 0);
  // Opened only to be closed once the lock is held. An ordinary POSIX record lock is lost when its
  // process closes any descriptor of the file, and the lock here must outlast that.
  ASSERT_GT(b.Open(name, K::fkOSFile), 0);
  ASSERT_TRUE(a.file->LockRegion(kListLockBase, 4));
  b.Close();  // closing another handle of the file keeps the lock
  child.Signal();
  ASSERT_TRUE(child.Wait());
  a.Close();
  TOpener e{list};
  ASSERT_GT(e.Open(name, K::fkOSFile, true), 0);
  child.Signal();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(e.Read(10), "data");
  e.Close();
}

TEST(PhysicalFile, AFailedCopyIsReportedAndLeavesNoCopy) {
  TTempDir dir;
  std::string name = dir.file("Big.DAT");
  WriteFileText(name, std::string(300000, 'b'));
  // Done in a child because the limit applies to the whole process and an ordinary process cannot
  // raise its hard limit again. The source is written before the fork, free of the limit.
  TForkedChild child([&](TForkedChild&) {
    // Files of this process may not grow past 100,000 bytes.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. The first block of 65,536 bytes fits; the second would end at 131,072.
    rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    TFileList own;
    TOpener src{own};
    if (src.Open(name, K::fkOSFile) <= 0) return 11;
    if (own.SaveToFile(src.file, src.id, K::fkOSFile, dir.file("Copy.DAT")) != -ZEFTAR_WRITEERR)
      return 12;
    return fs::exists(dir.file("Copy.DAT")) ? 13 : 0;
  });
  EXPECT_EQ(child.Join(), 0);
}

// Uses the global list because the name and existence helpers take no list of their own and look
// there for memory files. No such file is on disk, so only that list can tell that the name is
// taken. The list outlives the test, hence the delete at the end.
TEST(GlobalFileList, TemporaryNamesAvoidItsFiles) {
  TTempDir dir;
  std::string taken = MakeTempFileName(dir.path().string(), ".DAT", kMemoryFileKind);
  TAbstractFile* file = nullptr;
  ASSERT_GT(GlobalFileList().CreateFile(taken, K::fkMemoryFile, false, file), 0);
  EXPECT_TRUE(EngineFileExists(taken, kMemoryFileKind));
  EXPECT_NE(MakeTempFileName(dir.path().string(), ".DAT", kMemoryFileKind), taken);
  GlobalFileList().CloseFile(file, K::fkMemoryFile, 1);
  EXPECT_EQ(GlobalFileList().DeleteFile(taken, K::fkMemoryFile), 0);
  EXPECT_FALSE(EngineFileExists(taken, kMemoryFileKind));
}

TEST(LocaleIds, PackLanguageAndSortIds) {
  // The sublanguage is shifted by 10 bits: 0x01 becomes 0x0400, and adding 0x07 gives 0x0407. The
  // sort order goes above the low 16 bits of a locale id.
  EXPECT_EQ(MakeLanguageId(0x07, 0x01), 0x0407);
  EXPECT_EQ(MakeLanguageId(0x109, 0x102), 0x0809) << "only the low bytes count";
  EXPECT_EQ(MakeLocaleId(0x0407, 1), 0x00010407u);
  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(0, 0)));
  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(0x0407, 1))) << "German phone book order";
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(0x0409, 1)));
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(0x7777, 0)));
}

TEST(OSErrors, SystemErrorsMapToEngineCodes) {
  struct Case {
    uint32_t os;
    EngineErrorCode engine;
  } cases[] = {
      {ENOENT, ZEFTAR_OSENOENT}, {ENOTDIR, ZEFTAR_OSENOENT},  {EMFILE, ZEFTAR_OSEMFILE},
      {EACCES, ZEFTAR_OSEACCES}, {EBUSY, ZEFTAR_OSEACCES},    {EPERM, ZEFTAR_OSEACCES},
      {EBADF, ZEFTAR_OSEBADF},   {ENOMEM, ZEFTAR_OSENOMEM},   {ENODEV, ZEFTAR_OSENODEV},
      {EXDEV, ZEFTAR_OSENOTSAM}, {ENOSPC, ZEFTAR_OSUNKNOWN},  {EEXIST, ZEFTAR_OSUNKNOWN},
  };
  for (const Case& c : cases) {
    SetLastOSError(c.os);
    EXPECT_EQ(MapOSError(), c.engine) << c.os;
  }
}

TEST(OSFiles, AttributesTimesAndNames) {
  TTempDir dir;
  std::string name = dir.file("A.DAT");
  EXPECT_LT(GetFileAttributesOf(name), 0);
  EXPECT_EQ(GetFileDosDateTime(name), -1);
  WriteFileText(name, "a");
  EXPECT_EQ(GetFileAttributesOf(dir.file("a.dat")), faNormal);
  EXPECT_EQ(GetFileAttributesOf(dir.path().string()), faDirectory);
  EXPECT_EQ(GetFileDosDateTime(dir.path().string()), -1);

  // 2 March 2021, 13:45:58 local time.
  struct tm t {};
  // The year counts from 1900 and the month from 0. The -1 below leaves it to mktime to decide
  // whether daylight saving applies.
  t.tm_year = 121, t.tm_mon = 2, t.tm_mday = 2, t.tm_hour = 13, t.tm_min = 45, t.tm_sec = 58;
  t.tm_isdst = -1;
  SetModified(name, ::mktime(&t));
  // The packed date counts years from 1980, so 2021 is 41, and stores seconds halved, so 58
  // becomes 29. The date fills the upper 16 bits, the time the lower.
  EXPECT_EQ(uint32_t(GetFileDosDateTime(name)),
            uint32_t((41 << 9 | 3 << 5 | 2) << 16 | (13 << 11 | 45 << 5 | 29)));
  // Before 1980 there is no packed time, but the file still exists.
  SetModified(name, 0);
  EXPECT_EQ(GetFileDosDateTime(name), -1);
  EXPECT_TRUE(FileExistsOnDisk(name));
  EXPECT_FALSE(FileExistsOnDisk(dir.path().string()));

  EXPECT_EQ(GetTempDirectoryName().back(), '/');
  EXPECT_LE(GetComputerNameText().size(), 15u);
  EXPECT_EQ(GetPathDelimiter() + GetAltPathDelimiter() + GetDriveDelimiter() +
                GetExtensionDelimiter(),
            "/\\:.");
}

// The storage guard is re-entrant for its holder, kept from every other
// thread until the holder's last Leave, and lets one thread at a time in
// when several take it at once (some of them sleeping on it).
TEST(StorageGuard, ReentrantForItsHolderAndOneThreadAtATime) {
  TCriticalSection guard;
  guard.Enter();
  guard.Enter();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    TCriticalSectionLock lock(guard);
    taken = true;
  });
  // The first of two: the holder entered twice, so the other thread must still be kept out.
  guard.Leave();
  // Long enough for the other thread to get in if one Leave let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(taken.load());
  guard.Leave();
  other.join();
  EXPECT_TRUE(taken.load());

  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  int64_t count = 0;  // guarded, not atomic: a second thread inside loses increments
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        TCriticalSectionLock outer(guard);
        // Enters again while the others compete, so a guard that let go at the inner release would
        // let a second thread in.
        TCriticalSectionLock inner(guard);
        // The old value is not zero only when another thread is inside at the same moment.
        if (inside.fetch_add(1) != 0) ++overlaps;
        const int64_t seen = count;
        // Now and then held across a yield, so that others wait on it.
        if ((round + t) % 512 == 0) std::this_thread::yield();
        // Writing back the value read before the yield makes an overlap visible: two threads that
        // read the same count would lose an increment from the expected 80,000.
        count = seen + 1;
        inside.fetch_sub(1);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, int64_t(kThreads) * kRounds);
}

}  // namespace
