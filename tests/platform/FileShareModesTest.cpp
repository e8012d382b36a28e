#include "platform/FileShareModes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileNames.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class FileShareModesTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string path = dir.file("Table.dat");
  void SetUp() override { WriteFileText(path, "contents"); }

  // Runs a child that opens the file as asked, reports 'opened' and holds it
  // until told to let go.
  int HoldInChild(TForkedChild& self, bool exclusive) {
    int fd = OpenSharedFile(path, true, exclusive);
    if (fd < 0) return 20;
    self.Signal();
    self.Wait();
    ::close(fd);
    return 0;
  }
};

TEST_F(FileShareModesTest, OpensOfTwoProcessesFollowTheShareModes) {
  struct Case {
    bool childExclusive, ourExclusive, granted;
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
      {true, true, false},
  };
  for (const Case& c : cases) {
    TForkedChild child([&](TForkedChild& self) { return HoldInChild(self, c.childExclusive); });
    ASSERT_TRUE(child.Wait());
    errno = 0;
    int fd = OpenSharedFile(path, true, c.ourExclusive);
    EXPECT_EQ(fd >= 0, c.granted) << c.childExclusive << c.ourExclusive;
    if (fd >= 0) ::close(fd);
    else EXPECT_EQ(errno, EBUSY);
    // A read-only open is held to the same modes.
    fd = OpenSharedFile(path, false, c.ourExclusive);
    EXPECT_EQ(fd >= 0, c.granted);
    if (fd >= 0) ::close(fd);
    child.Signal();
    EXPECT_EQ(child.Join(), 0);
  }
}

TEST_F(FileShareModesTest, AFileInUseElsewhereCannotBeDeletedRenamedOrRecreated) {
  TForkedChild child([&](TForkedChild& self) { return HoldInChild(self, false); });
  ASSERT_TRUE(child.Wait());
  EXPECT_TRUE(IsFileInUse(path));
  errno = 0;
  EXPECT_FALSE(DeleteSharedFile(path));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(RenameSharedFile(path, dir.file("Other.dat")));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_LT(CreateSharedFile(path), 0);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(ReadFileText(path), "contents") << "the refused create emptied the file";

  child.Signal();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_FALSE(IsFileInUse(path));
  EXPECT_TRUE(RenameSharedFile(path, dir.file("Other.dat")));
  EXPECT_TRUE(DeleteSharedFile(dir.file("Other.dat")));
  EXPECT_FALSE(fs::exists(dir.file("Other.dat")));
}

TEST_F(FileShareModesTest, AnotherOpenInThisProcessAlsoHoldsTheFile) {
  int fd = OpenSharedFile(path, true, false);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(DeleteSharedFile(path));
  EXPECT_LT(OpenSharedFile(path, true, true), 0);
  int second = OpenSharedFile(path, false, false);
  EXPECT_GE(second, 0);
  ::close(second);
  ::close(fd);
  EXPECT_TRUE(DeleteSharedFile(path));
}

TEST_F(FileShareModesTest, CreateEmptiesAFreeFileAndHoldsItExclusively) {
  int fd = CreateSharedFile(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_LT(OpenSharedFile(path, false, false), 0);
  ::close(fd);
  int fresh = CreateSharedFile(dir.file("New.dat"));
  EXPECT_GE(fresh, 0);
  ::close(fresh);
}

TEST_F(FileShareModesTest, ANewFileNeverReplacesOrFollowsWhatStandsUnderItsName) {
  // A file already there and a link planted under a temporary name are both
  // left as they are.
  std::string target = dir.file("victim.dat");
  WriteFileText(target, "precious");
  std::string link = dir.file("run1.tmp");
  fs::create_symlink(target, link);
  EXPECT_LT(CreateNewSharedFile(path), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFileText(path), "contents");
  EXPECT_LT(CreateNewSharedFile(link), 0);
  EXPECT_EQ(ReadFileText(target), "precious");

  int fd = CreateNewSharedFile(dir.file("run2.tmp"));
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LT(OpenSharedFile(dir.file("run2.tmp"), false, false), 0);  // held exclusively
  ::close(fd);
}

TEST_F(FileShareModesTest, ReadOnlyAttributeAndDirectoriesRefuseChange) {
  ::chmod(path.c_str(), 0444);
  EXPECT_TRUE(HasReadOnlyAttribute(path));
  errno = 0;
  EXPECT_FALSE(DeleteSharedFile(path));
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(CreateSharedFile(path), 0);
  EXPECT_EQ(errno, EACCES);
  int fd = OpenSharedFile(path, false, true);
  EXPECT_GE(fd, 0) << "a read-only file still opens for reading";
  ::close(fd);

  fs::create_directory(dir.file("Sub"));
  EXPECT_FALSE(HasReadOnlyAttribute(dir.file("Sub")));
  EXPECT_LT(OpenSharedFile(dir.file("Sub"), false, false), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(DeleteSharedFile(dir.file("Sub")));
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(OpenSharedFile(dir.file("Missing.dat"), false, false), 0);
  EXPECT_EQ(errno, ENOENT);
}

// The open that takes the access the file's attribute allows gives what
// the attribute and a plain open of that access would: the name found
// whatever its case, reading only where the owner may not write, the
// refusals of a missing name and of a directory.
TEST_F(FileShareModesTest, AnOpenByAttributeTakesTheAccessTheFileAllows) {
  WriteFileText(dir.file("Locked.dat"), "ro");
  fs::permissions(dir.file("Locked.dat"), fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory(dir.file("Folder"));
  struct Case {
    std::string name;
    bool opens, readOnly;
    int error;
  } cases[] = {
      {path, true, false, 0},
      {dir.file("TABLE.DAT"), true, false, 0},
      {dir.file("Locked.dat"), true, true, 0},
      {dir.file("Missing.dat"), false, false, ENOENT},
      {dir.file("Folder"), false, false, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool readOnly = !c.readOnly;
    errno = 0;
    const int fd = OpenSharedFileByAttribute(c.name, false, readOnly);
    EXPECT_EQ(c.opens, fd >= 0);
    EXPECT_EQ(c.readOnly, readOnly);
    if (fd < 0) {
      EXPECT_EQ(c.error, errno);
      continue;
    }
    EXPECT_EQ(c.readOnly ? O_RDONLY : O_RDWR, ::fcntl(fd, F_GETFL) & O_ACCMODE);
    ::close(fd);
  }
}

TEST_F(FileShareModesTest, RenameNeverReplacesAFile) {
  WriteFileText(dir.file("other.DAT"), "other");
  errno = 0;
  EXPECT_FALSE(RenameSharedFile(path, dir.file("OTHER.dat")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFileText(dir.file("other.DAT")), "other");
  EXPECT_EQ(ReadFileText(path), "contents");
  // A change of case only renames the file itself.
  EXPECT_TRUE(RenameSharedFile(path, dir.file("TABLE.DAT")));
  EXPECT_EQ(ReadFileText(dir.file("TABLE.DAT")), "contents");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileShareModesTest, RenameAcrossFileSystemsCopiesAndDeletes) {
  struct stat a, b;
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  std::string target = "/dev/shm/qv-rename-" + std::to_string(::getpid()) + ".dat";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(RenameSharedFile(path, target));
  EXPECT_EQ(ReadFileText(target), "contents");
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(::stat(target.c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 0777, 0640u);
  ::unlink(target.c_str());
}

TEST_F(FileShareModesTest, NamesResolveWithoutRegardToCaseOrSeparator) {
  fs::create_directory(dir.file("Data"));
  WriteFileText(dir.file("Data/Holders.DAT"), "h");
  std::string given = dir.path().string() + "\\DATA\\holders.dat";
  EXPECT_EQ(ResolveFileName(given), dir.file("Data/Holders.DAT"));
  int fd = OpenSharedFile(given, false, false);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // A new file keeps the case given, in the directory found.
  EXPECT_EQ(ResolveFileName(dir.path().string() + "/data/New.Dat"), dir.file("Data/New.Dat"));
  EXPECT_TRUE(EqualFileNames("C:\\Data/x.DAT", "c:/data\\X.dat"));
  EXPECT_FALSE(EqualFileNames("x.dat", "x.dat "));
}

// Two names of one file differ only in the case of ASCII letters and in the
// separator; any other character, even one next to the letters in the code
// table or a letter outside ASCII, names another file, wherever it stands.
TEST(FileNameComparison, OnlyLetterCaseAndSeparatorsAreIgnored) {
  struct TCase {
    const char* a;
    const char* b;
    bool same;
  };
  const TCase cases[] = {
      {"/data/site/Holders.DAT", "/data/site/Holders.DAT", true},
      {"/data/site/holders.dat", "/DATA/SITE/HOLDERS.DAT", true},
      {"/data/site\\x.dat", "\\data/site/x.dat", true},
      {"", "", true},
      {"/data/site/x.dat", "/data/site/y.dat", false},
      {"/data/site/x.dat", "/data/site/x.daz", false},
      {"X/data/site/x.dat", "Y/data/site/x.dat", false},
      {"x.dat", "x.dat ", false},
      {"/data/a@b", "/data/a`b", false},
      {"/data/a[b", "/data/a{b", false},
      {"/data/\xe9t\xe9", "/data/\xc9T\xc9", false},
      {"/data/a/b", "/data/a|b", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.same, EqualFileNames(c.a, c.b)) << c.a << " | " << c.b;
    EXPECT_EQ(c.same, EqualFileNames(c.b, c.a)) << c.b << " | " << c.a;
  }
}

// The one-call status of a name gives what ResolveFileName and a stat() of
// its path give, whether the name is right as written, needs its case or
// separators resolved, is missing, names a directory or a dangling link.
TEST_F(FileShareModesTest, StatusOfANameIsThatOfItsResolvedPath) {
  fs::create_directory(dir.file("Data"));
  WriteFileText(dir.file("Data/Holders.DAT"), "holders");
  ASSERT_EQ(::symlink(dir.file("Data/Gone.DAT").c_str(), dir.file("Data/Link.DAT").c_str()), 0);
  const std::string base = dir.path().string();
  const std::vector<std::string> names = {
      base + "/Data/Holders.DAT", base + "\\DATA\\holders.dat", base + "/data/HOLDERS.DAT",
      base + "/Data/Missing.DAT", base + "/Data",                   base + "/Data/Link.DAT",
      base + "/Data/Holders.DAT/x", "",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat expected {}, got {};
    errno = 0;
    const std::string resolved = ResolveFileName(name);
    const bool expectedOk = ::stat(resolved.c_str(), &expected) == 0;
    const int expectedErrno = errno;
    std::string path;
    errno = 0;
    const bool ok = StatFileName(name, got, path);
    EXPECT_EQ(ok, expectedOk);
    if (ok) {
      EXPECT_EQ(path, resolved);
      EXPECT_EQ(got.st_ino, expected.st_ino);
      EXPECT_EQ(got.st_size, expected.st_size);
    } else {
      EXPECT_EQ(errno, expectedErrno);
    }
  }
}

}  // namespace

namespace {

// What an opener keeps with a parked descriptor: the next open of the same
// file gets it back, and every other way the descriptor leaves the list
// releases it exactly once (a leaked mapping would keep a deleted file's
// space; a double release would free memory twice).
struct TKeepCase {
  const char* name;
  // After the file's descriptor was parked with the keep: the open or
  // other act the case is about; true when that open got the keep back.
  std::function<bool(const std::string& path, const std::string& others)> act;
  bool handedBack;
};

int gReleased = 0;
int gKeptValue = 7;
void CountRelease(void* data) {
  EXPECT_EQ(&gKeptValue, data);
  ++gReleased;
}

}  // namespace

TEST_F(FileShareModesTest, WhatIsKeptWithAParkedDescriptorIsHandedBackOrReleasedOnce) {
  auto openByAttribute = [](const std::string& name, bool exclusive, TSharedFileIdentity& identity) {
    bool readOnly = false;
    return OpenSharedFileByAttribute(name, exclusive, readOnly, identity);
  };
  const TKeepCase cases[] = {
      {"the same file opened again",
       [&](const std::string& p, const std::string&) {
         TSharedFileIdentity identity;
         const int fd = openByAttribute(p, false, identity);
         EXPECT_GE(fd, 0);
         EXPECT_TRUE(identity.reused);
         const bool back = identity.kept == &gKeptValue;
         ::close(fd);
         return back;
       },
       true},
      {"another file opened", [&](const std::string&, const std::string& others) {
         TSharedFileIdentity identity;
         const int fd = openByAttribute(others + "0", false, identity);
         EXPECT_GE(fd, 0);
         const bool back = identity.kept != nullptr;
         ::close(fd);
         return back;
       },
       false},
      {"the file deleted", [](const std::string& p, const std::string&) {
         EXPECT_TRUE(DeleteSharedFile(p));
         return false;
       },
       false},
      {"parking switched off", [](const std::string&, const std::string&) {
         SetParkingSharedFiles(false);
         SetParkingSharedFiles(true);
         return false;
       },
       false},
      {"pushed out by newer parked descriptors",
       [&](const std::string&, const std::string& others) {
         for (int i = 0; i < 6; ++i) {
           TSharedFileIdentity identity;
           const int fd = openByAttribute(others + std::to_string(i), false, identity);
           EXPECT_GE(fd, 0);
           ParkSharedFile(fd, identity, true);
         }
         return false;
       },
       false},
      {"the reopen refused (held exclusively elsewhere)",
       [&](const std::string& p, const std::string&) {
         TForkedChild holder([&](TForkedChild& self) {
           const int fd = OpenSharedFile(p, true, true);
           if (fd < 0) return 20;
           self.Signal();
           self.Wait();
           ::close(fd);
           return 0;
         });
         EXPECT_TRUE(holder.Wait());
         TSharedFileIdentity identity;
         EXPECT_LT(openByAttribute(p, false, identity), 0);
         holder.Signal();
         EXPECT_EQ(0, holder.Join());
         return identity.kept != nullptr;
       },
       false},
  };
  for (const TKeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetParkingSharedFiles(false);
    SetParkingSharedFiles(true);
    const std::string others = dir.file("other");
    for (int i = 0; i < 6; ++i) WriteFileText(others + std::to_string(i), "other");
    WriteFileText(path, "contents");
    gReleased = 0;
    TSharedFileIdentity identity;
    const int fd = openByAttribute(path, false, identity);
    ASSERT_GE(fd, 0);
    ParkSharedFile(fd, identity, true, TParkedKeep{&gKeptValue, CountRelease});
    EXPECT_EQ(0, gReleased);
    EXPECT_EQ(c.handedBack, c.act(path, others));
    // Whatever is still parked goes now: the keep is released once in all.
    SetParkingSharedFiles(false);
    SetParkingSharedFiles(true);
    EXPECT_EQ(c.handedBack ? 0 : 1, gReleased);
  }
}
