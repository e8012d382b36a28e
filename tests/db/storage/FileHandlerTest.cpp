#include "db/storage/FileHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>

#include "db/base/EngineErrors.h"
#include "db/storage/FileWriteHook.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kLockBase = 0xFFFFFFF0LL;

// The engine error a call raises, 0 when it raises none; the table argument
// of the error goes to *table.
uint16_t ErrorOf(const std::function<void()>& call, std::string* table = nullptr) {
  try {
    call();
  } catch (const EZEFTAREngineError& e) {
    if (table) *table = e.ErrorTable();
    return e.ErrorCode();
  }
  return 0;
}

class FileHandlerTest : public ::testing::TestWithParam<bool> {
 protected:
  TTempDir dir;
  bool inMemory() const { return GetParam(); }
  void Name(TFileHandler& h, const std::string& file) {
    h.SetInMemory(inMemory());
    h.SetFileName(dir.file(file));
  }
  // A file of that name holding text, closed again.
  void Make(const std::string& file, const std::string& text) {
    TFileHandler h;
    Name(h, file);
    h.CreateFile();
    h.Write(text.data(), static_cast<int32_t>(text.size()));
  }
  std::string ReadAll(TFileHandler& h) {
    std::string s(static_cast<size_t>(h.GetFileSize()), '\0');
    h.Seek(0, 0);
    h.Read(s.data(), static_cast<int32_t>(s.size()), false);
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, FileHandlerTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("InMemory") : std::string("OnDisk");
                         });

TEST_P(FileHandlerTest, OpenAndCloseAreIdempotent) {
  Make("T.DAT", "abc");
  TFileHandler h;
  Name(h, "T.DAT");
  h.SetReadOnly(true);
  h.Open();
  int32_t id = h.HandleId();
  h.Open();
  EXPECT_EQ(h.HandleId(), id);
  EXPECT_EQ(h.File()->OpenCount(), 1);
  EXPECT_FALSE(h.ReadOnly()) << "the open replaces what the owner set";
  h.Close();
  h.Close();
  EXPECT_FALSE(h.IsOpen());
  EXPECT_EQ(h.HandleId(), 0);
}

TEST_P(FileHandlerTest, ShortReadsRaiseUnlessAllowed) {
  Make("T.DAT", "0123456789");
  TFileHandler h;
  Name(h, "T.DAT");
  h.Open();
  char buf[8];
  TFileHandlerGuard guard(h);
  h.Seek(0, 6);
  EXPECT_EQ(h.Read(buf, 8, true), 4);
  h.Seek(0, 6);
  std::string table;
  EXPECT_EQ(ErrorOf([&] { h.Read(buf, 8, false); }, &table), ZEFTAR_READERR);
  EXPECT_EQ(table, dir.file("T.DAT"));
}

TEST_P(FileHandlerTest, EmptyWriteCutsAtTheSeekAndSizeKeepsThePosition) {
  Make("T.DAT", "0123456789");
  TFileHandler h;
  Name(h, "T.DAT");
  h.Open();
  h.Seek(0, 3);
  EXPECT_EQ(h.GetFileSize(), 10);
  EXPECT_EQ(h.Seek(1, 0), 3);
  h.Write(nullptr, 0);
  EXPECT_EQ(h.GetFileSize(), 3);
  EXPECT_EQ(ReadAll(h), "012");
}

// A cut leaves the end of the file and the position at the offset. A file
// on disk held by this handle alone, exclusively, cut there before with
// nothing written since, is not cut again (a result table emptied for
// every run); any other file is, whoever may have written it.
TEST_P(FileHandlerTest, ACutIsMadeAgainOnlyWhereTheFileMayHaveGrown) {
  static int cuts = 0;
  SetFileWriteHook([](const std::string&, int32_t count) { cuts += count == 0; });
  struct Case {
    bool exclusive, writeBetween;
    int cuts;
  } cases[] = {{true, false, 1}, {true, true, 2}, {false, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exclusive) + std::to_string(c.writeBetween));
    Make("T.DAT", "0123456789");
    TFileHandler h;
    Name(h, "T.DAT");
    h.SetExclusive(c.exclusive);
    h.Open();
    cuts = 0;
    h.CutAt(4);
    if (c.writeBetween) h.WriteAt(8, "xy", 2);
    h.Seek(0, 1);
    h.CutAt(4);
    EXPECT_EQ(h.Seek(1, 0), 4);
    EXPECT_EQ(h.GetFileSize(), 4);
    EXPECT_EQ(ReadAll(h), "0123");
    // Files in memory have no hook to count.
    if (!inMemory()) { EXPECT_EQ(cuts, c.cuts); }
  }
  SetFileWriteHook(nullptr);
}

// After a cut the position is at the cut for every transfer through it, as
// after a seek there, however many transfers at an offset came between on
// the disk (where those leave the position alone; in memory they move it).
TEST_P(FileHandlerTest, TransfersThroughThePositionStartAtTheLastCut) {
  struct Case {
    const char* name;
    std::function<void(TFileHandler&)> after;
    const char* content;
    bool onDiskOnly = false;
  } cases[] = {
      {"a write", [](TFileHandler& h) { h.Write("xy", 2); }, "012345xy"},
      {"a read at an offset, then a write",
       [](TFileHandler& h) {
         char b[2];
         h.ReadAt(0, b, 2, false);
         h.Write("xy", 2);
       },
       "012345xy", true},
      {"a write at an offset, then a cut at the position",
       [](TFileHandler& h) {
         h.WriteAt(8, "zz", 2);
         h.Write(nullptr, 0);
       },
       "012345", true},
      {"a seek from the position",
       [](TFileHandler& h) {
         EXPECT_EQ(h.Seek(1, -2), 4);
         h.Write("ab", 2);
       },
       "0123ab"},
      {"a read",
       [](TFileHandler& h) {
         h.Seek(1, -3);
         char b[3] = {};
         EXPECT_EQ(h.Read(b, 3, true), 3);
         EXPECT_EQ(std::string(b, 3), "345");
       },
       "012345"},
  };
  for (const Case& c : cases) {
    if (c.onDiskOnly && inMemory()) continue;
    SCOPED_TRACE(c.name);
    Make("T.DAT", "0123456789");
    TFileHandler h;
    Name(h, "T.DAT");
    h.Open();
    // The position is elsewhere before the cut.
    h.Seek(0, 2);
    TFileHandlerGuard guard(h);
    h.CutAt(6);
    c.after(h);
    EXPECT_EQ(ReadAll(h), c.content);
  }
}

// A transfer at an offset gives what a seek and a transfer give: the same
// bytes, short reads at the end, a write past the end growing the file, a
// write of nothing cutting it there, and the same errors.
TEST_P(FileHandlerTest, TransfersAtAnOffsetActAsSeekThenTransfer) {
  Make("T.DAT", "0123456789");
  TFileHandler h;
  Name(h, "T.DAT");
  h.Open();
  struct Case {
    int64_t offset;
    int32_t count;
    bool allowShort;
    std::string bytes;  // read
    uint16_t error;
  } cases[] = {
      {0, 4, false, "0123", 0},  {6, 4, false, "6789", 0}, {6, 8, true, "6789", 0},
      {6, 8, false, "", ZEFTAR_READERR}, {10, 1, true, "", 0}, {20, 1, true, "", 0},
  };
  for (const Case& c : cases) {
    std::string buf(size_t(c.count), '\0');
    int32_t got = -1;
    EXPECT_EQ(ErrorOf([&] { got = h.ReadAt(c.offset, buf.data(), c.count, c.allowShort); }), c.error)
        << c.offset << "+" << c.count;
    if (c.error == 0) {
      EXPECT_EQ(buf.substr(0, size_t(got)), c.bytes) << c.offset << "+" << c.count;
    }
  }
  h.WriteAt(8, "AB", 2);
  h.WriteAt(12, "Z", 1);
  EXPECT_EQ(h.GetFileSize(), 13);
  std::string all = ReadAll(h);
  EXPECT_EQ(all.substr(0, 10), "01234567AB");
  EXPECT_EQ(all[12], 'Z');
  h.WriteAt(5, nullptr, 0);
  EXPECT_EQ(ReadAll(h), "01234");
  h.Close();
  EXPECT_EQ(ErrorOf([&] { h.WriteAt(0, "x", 1); }), ZEFTAR_WRITEERR);
  char c;
  EXPECT_EQ(ErrorOf([&] { h.ReadAt(0, &c, 1, true); }), ZEFTAR_READERR);
}

TEST_P(FileHandlerTest, AClosedHandlerAnswersQuietlyButRefusesTransfers) {
  TFileHandler h;
  Name(h, "T.DAT");
  EXPECT_EQ(h.Seek(2, 0), 0);
  EXPECT_EQ(h.GetFileSize(), 0);
  EXPECT_FALSE(h.LockRegion(true, kLockBase, 1));
  h.Flush();
  char c = 0;
  EXPECT_EQ(ErrorOf([&] { h.Read(&c, 1, true); }), ZEFTAR_READERR);
  EXPECT_EQ(ErrorOf([&] { h.Write(&c, 1); }), ZEFTAR_WRITEERR);
  std::string table;
  EXPECT_EQ(ErrorOf([&] { h.Open(); }, &table), ZEFTAR_OSENOENT);
  EXPECT_EQ(table, dir.file("T.DAT"));
  EXPECT_FALSE(h.IsOpen());
  EXPECT_FALSE(h.FileExists());
}

TEST_P(FileHandlerTest, ExclusiveUseKeepsOtherOpenersOut) {
  Make("T.DAT", "x");
  TFileHandler a, b;
  Name(a, "T.DAT");
  Name(b, "t.dat");
  a.SetExclusive(true);
  a.Open();
  EXPECT_EQ(ErrorOf([&] { b.Open(); }), ZEFTAR_OSEACCES);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_LT(b.HandleId(), 0);
  a.Close();
  b.Open();
  EXPECT_EQ(ErrorOf([&] { a.Open(); }), ZEFTAR_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { a.DeleteFile(); }), ZEFTAR_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { a.RenameFile(dir.file("U.DAT")); }), ZEFTAR_OSEACCES);
}

TEST_P(FileHandlerTest, LocksBelongToTheSharedFileNotToAHandle) {
  Make("T.DAT", "x");
  TFileHandler a, b;
  Name(a, "T.DAT");
  Name(b, "T.DAT");
  a.Open();
  b.Open();
  ASSERT_TRUE(a.LockRegion(true, kLockBase, 2));
  EXPECT_FALSE(b.LockRegion(true, kLockBase + 1, 1));
  EXPECT_FALSE(a.LockRegion(true, kLockBase + 1, 1));
  EXPECT_FALSE(b.LockRegion(false, kLockBase, 1));
  b.Close();
  EXPECT_FALSE(a.LockRegion(true, kLockBase, 1)) << "closing b dropped a's lock";
  EXPECT_FALSE(b.LockRegion(false, kLockBase, 2)) << "b is closed";
  EXPECT_TRUE(a.LockRegion(false, kLockBase, 2));
}

TEST_P(FileHandlerTest, RenameKeepsTheNewNameAndDeleteRemoves) {
  Make("T.DAT", "abc");
  TFileHandler h;
  Name(h, "T.DAT");
  h.RenameFile(dir.file("U.DAT"));
  EXPECT_EQ(h.FileName(), dir.file("U.DAT"));
  EXPECT_TRUE(h.FileExists());
  h.Open();
  EXPECT_EQ(ReadAll(h), "abc");
  h.Close();
  h.DeleteFile();
  EXPECT_FALSE(h.FileExists());
  EXPECT_EQ(ErrorOf([&] { h.DeleteFile(); }), ZEFTAR_OSENOENT);
}

TEST_P(FileHandlerTest, LoadingAShorterFileLeavesNoStaleTail) {
  Make("Long.DAT", std::string(70000, 'L'));
  Make("Short.DAT", "short");
  TFileHandler h;
  Name(h, "Long.DAT");
  h.Open();
  h.LoadFromFile(dir.file("Short.DAT"));
  EXPECT_EQ(h.GetFileSize(), 5);
  EXPECT_EQ(ReadAll(h), "short");
  h.SaveToFile(dir.file("Saved.DAT"));
  TFileHandler saved;
  Name(saved, "Saved.DAT");
  saved.Open();
  EXPECT_EQ(ReadAll(saved), "short");
  EXPECT_EQ(ErrorOf([&] { h.LoadFromFile(dir.file("Saved.DAT")); }), ZEFTAR_OSEACCES)
      << "the source is open elsewhere";
  EXPECT_EQ(ErrorOf([&] { h.SaveToFile(dir.file("Saved.DAT")); }), ZEFTAR_OSEACCES);
}

// A name one character over the limit must not reach the file whose name is
// its first 255 characters.
TEST_P(FileHandlerTest, NamesOverTheLimitRaiseInsteadOfNamingAnotherFile) {
  std::string base = dir.path().string() + "/";
  std::string atLimit = base + std::string(MaxFileNameLength - base.size(), 'n');
  std::string overLimit = atLimit + ".DAT";
  {
    TFileHandler h;
    h.SetInMemory(inMemory());
    h.SetFileName(atLimit);
    h.CreateFile();
    h.Write("keep", 4);
  }
  TFileHandler h;
  h.SetInMemory(inMemory());
  h.SetFileName(overLimit);
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"open", [&] { h.Open(); }},
      {"create", [&] { h.CreateFile(); }},
      {"delete", [&] { h.DeleteFile(); }},
      {"rename from", [&] { h.RenameFile(dir.file("X.DAT")); }},
  };
  for (const Case& c : cases) {
    std::string table;
    EXPECT_EQ(ErrorOf(c.call, &table), ZEFTAR_OSUNKNOWN) << c.what;
    EXPECT_EQ(table.substr(0, 20), overLimit.substr(0, 20));
    EXPECT_FALSE(h.IsOpen());
  }
  TFileHandler kept;
  kept.SetInMemory(inMemory());
  kept.SetFileName(atLimit);
  EXPECT_EQ(ErrorOf([&] { kept.RenameFile(overLimit); }), ZEFTAR_OSUNKNOWN) << "rename to";
  kept.Open();
  EXPECT_EQ(ReadAll(kept), "keep");
  EXPECT_EQ(ErrorOf([&] { kept.SaveToFile(overLimit); }), ZEFTAR_OSUNKNOWN);
  EXPECT_EQ(ErrorOf([&] { kept.LoadFromFile(overLimit); }), ZEFTAR_OSUNKNOWN);
}

// Sessions on several threads open, lock, write and close one shared file at
// once; each positioned write stays one step under the file's guard.
TEST_P(FileHandlerTest, ThreadsShareOneFileSafely) {
  Make("T.DAT", std::string(4 * 64, '.'));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        TFileHandler h;
        Name(h, "T.DAT");
        h.Open();
        if (!h.LockRegion(true, kLockBase - t, 1)) ++failures;
        std::string row(64, static_cast<char>('a' + t));
        {
          TFileHandlerGuard guard(h);
          h.Seek(0, t * 64);
          h.Write(row.data(), 64);
          h.Seek(0, t * 64);
          std::string back(64, '\0');
          h.Read(back.data(), 64, false);
          if (back != row) ++failures;
        }
        if (!h.LockRegion(false, kLockBase - t, 1)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  TFileHandler h;
  Name(h, "T.DAT");
  h.Open();
  EXPECT_EQ(ReadAll(h), std::string(64, 'a') + std::string(64, 'b') + std::string(64, 'c') +
                            std::string(64, 'd'));
}

TEST(FileHandlerOnDisk, ReadOnlyAttributeIsReported) {
  TTempDir dir;
  WriteFileText(dir.file("RO.DAT"), "ro");
  fs::permissions(dir.file("RO.DAT"), fs::perms::owner_read | fs::perms::group_read);
  TFileHandler h;
  h.SetFileName(dir.file("ro.dat"));
  h.Open();
  EXPECT_TRUE(h.ReadOnly());
  EXPECT_TRUE(h.ReadOnlyAttribute());
  EXPECT_EQ(ErrorOf([&] { h.Write("x", 1); }), ZEFTAR_WRITEERR);
}

// The running program cannot be opened for writing: the handler falls back
// to reading and says so, though the file has no read-only attribute.
TEST(FileHandlerOnDisk, ARefusedReadWriteOpenFallsBackToReadOnly) {
  TFileHandler h;
  h.SetFileName(fs::read_symlink("/proc/self/exe").string());
  h.Open();
  EXPECT_TRUE(h.ReadOnly());
  EXPECT_FALSE(h.ReadOnlyAttribute());
  char magic[4];
  h.Read(magic, 4, false);
  EXPECT_EQ(std::string(magic + 1, 3), "ELF");
}

// The child is forked first so that it shares none of the parent's
// descriptors (see ForkedChild.h).
TEST(FileHandlerOnDisk, AnotherProcessCannotOpenDeleteOrRenameAnExclusiveFile) {
  TTempDir dir;
  std::string name = dir.file("Holders.DAT");
  WriteFileText(name, "rows");
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait()) return 9;
    TFileHandler h;
    h.SetFileName(name);
    if (ErrorOf([&] { h.Open(); }) != ZEFTAR_OSEACCES) return 10;
    if (ErrorOf([&] { h.DeleteFile(); }) != ZEFTAR_OSEACCES) return 11;
    if (ErrorOf([&] { h.RenameFile(dir.file("Gone.DAT")); }) != ZEFTAR_OSEACCES) return 12;
    if (ErrorOf([&] { h.CreateFile(); }) != ZEFTAR_OSEACCES) return 13;
    self.Signal();
    if (!self.Wait()) return 14;  // now held shared: a lock decides
    h.Open();
    if (h.LockRegion(true, kLockBase, 1)) return 15;
    if (!h.LockRegion(true, kLockBase + 1, 1)) return 16;
    if (ErrorOf([&] { h.DeleteFile(); }) != ZEFTAR_OSEACCES) return 17;
    return 0;
  });
  TFileHandler h;
  h.SetFileName(name);
  h.SetExclusive(true);
  h.Open();
  child.Signal();
  ASSERT_TRUE(child.Wait());
  h.Close();
  h.SetExclusive(false);
  h.Open();
  ASSERT_TRUE(h.LockRegion(true, kLockBase, 1));
  child.Signal();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(ReadFileText(name), "rows");
}

}  // namespace
