// Engine start and stop, session settings and passwords, and how sessions
// share data directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataTable.h"
#include "db/engine/Engine.h"
#include "db/engine/TableFiles.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

// Runs the action and turns a thrown engine error into its code, while a normal return gives 0.
// Expecting a nonzero code therefore also proves that the action threw. An exception of another
// type is not caught here and fails the test.
uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

TEST(EngineEntryPoints, StartAndStopTwice) {
  // The test needs a process in which no engine is running, so a test that starts the engine must
  // also stop it.
  ASSERT_FALSE(EngineInitialized());
  EXPECT_EQ(ZEFTAR_NOTINITIALIZED, CodeOf([] { GetDefaultSession(); }));
  ShutdownEngine();  // a stopped engine: nothing happens
  // The second round shows that a stopped engine can be started again and behaves as it did the
  // first time.
  for (int round = 0; round < 2; ++round) {
    InitializeEngine();
    TDataSession* first = GetDefaultSession();
    ASSERT_NE(nullptr, first);
    EXPECT_FALSE(first->ServerSide());
    InitializeEngine();  // a second start keeps the first session
    EXPECT_EQ(first, GetDefaultSession());
    ShutdownEngine();
    EXPECT_FALSE(EngineInitialized());
    EXPECT_EQ(ZEFTAR_NOTINITIALIZED, CodeOf([] { GetDefaultSession(); }));
  }
}

TEST(EngineEntryPoints, ReplacedDefaultSessionIsNotFreed) {
  InitializeEngine();
  TDataSession* original = GetDefaultSession();
  TDataSession* mine = nullptr;
  CreateDataSession(mine, true);
  EXPECT_TRUE(mine->ServerSide());
  SetDefaultSession(mine);
  EXPECT_EQ(mine, GetDefaultSession());
  // With original as the default again, the engine no longer refers to mine when it stops, and the
  // test has to free mine itself.
  SetDefaultSession(original);
  ShutdownEngine();  // frees original
  EXPECT_TRUE(mine->ServerSide());  // still alive
  FreeDataSession(mine);
  // The session pointer is passed by reference and cleared, so the second call below really
  // receives null.
  EXPECT_EQ(nullptr, mine);
  FreeDataSession(mine);  // null is accepted
}

TEST(DataSession, Defaults) {
  TDataSession s(false);
  EXPECT_EQ(AddTrailingPathDelimiter(std::filesystem::current_path().string()), s.WorkingDir());
  EXPECT_FALSE(s.PrivateDir().empty());
  EXPECT_EQ(20, s.ProgressSteps());
  EXPECT_FALSE(s.ForceBufferFlush());
  EXPECT_FALSE(s.StrictChangeDetection());
  EXPECT_EQ(15, s.LockRetryCount());
  EXPECT_EQ(100, s.LockWaitTime());
  EXPECT_EQ(lpPessimistic, s.LockProtocol());
  EXPECT_FALSE(s.Remote());
  EXPECT_TRUE(s.RemoteLAN());
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ("127.0.0.1", s.RemoteAddress());
  EXPECT_EQ(12005, s.RemotePort());
  EXPECT_EQ(300u, s.RemoteTimeout());
  EXPECT_EQ("", s.RemoteHost());
  EXPECT_FALSE(s.RemoteTrace());
  EXPECT_EQ(16384u, s.RecordBufferSize());
  EXPECT_EQ(8192u, s.MaxRecordBuffers());
  EXPECT_EQ(16384u, s.IndexBufferSize());
  EXPECT_EQ(32768u, s.BlobBufferSize());
  EXPECT_EQ(8192u, s.MaxBlobBuffers());
  EXPECT_TRUE(s.DataDirectories().empty());
}

TEST(DataSession, TemporaryFilesStayInAPrivateFolder) {
  TDataSession s(false);
  struct stat info {};
  ASSERT_EQ(0, ::stat(s.GetPrivateDir().c_str(), &info));
  // The mask drops the file type bits and keeps the permissions: 0700 lets only the owner list,
  // enter or change the folder.
  EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST(DataSession, PrivateDirFallsBackToTheWorkingDirOfCreation) {
  TTempDir elsewhere;
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  const auto before = std::filesystem::current_path();
  TDataSession s(false);
  s.SetPrivateDir("  /some/where  ");
  EXPECT_EQ("/some/where/", s.GetPrivateDir());
  // The process has to move before the empty value is set. Otherwise the directory of creation and
  // the current one would be the same, and the check below could not tell which was used.
  std::filesystem::current_path(elsewhere.path());
  s.SetPrivateDir("");
  EXPECT_EQ(AddTrailingPathDelimiter(before.string()), s.GetPrivateDir());
  std::filesystem::current_path(before);
}

TEST(DataSession, ProgressStepPercent) {
  // The percentage is 100 divided by the steps, rounded down: 3 steps give 33 and 200 give 0. Zero
  // steps count as one, giving 100, so nothing is divided by zero.
  struct {
    uint16_t steps, percent;
  } cases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {200, 0}};
  TDataSession s(false);
  for (auto c : cases) {
    s.SetProgressSteps(c.steps);
    EXPECT_EQ(c.percent, s.GetProgressStepPercent()) << c.steps;
  }
}

TEST(DataSession, Passwords) {
  TDataSession s(false);
  s.AddPassword("");
  EXPECT_EQ(0u, s.PasswordCount());
  s.AddPassword("Secret");
  // Adding a password again keeps one copy, so a single DelPassword further down is enough to
  // remove it.
  s.AddPassword("Secret");
  EXPECT_EQ(1u, s.PasswordCount());
  EXPECT_TRUE(s.HasPassword("Secret"));
  EXPECT_FALSE(s.HasPassword("secret"));
  s.AddPassword("Other");
  // Deleting a password that was never added changes nothing, and the count stays at 2.
  s.DelPassword("Missing");
  EXPECT_EQ(2u, s.PasswordCount());
  s.DelPassword("Secret");
  EXPECT_FALSE(s.HasPassword("Secret"));
  EXPECT_TRUE(s.HasPassword("Other"));
  s.DelAllPasswords();
  EXPECT_EQ(0u, s.PasswordCount());
}

TEST(DataSession, RemotePathsWithoutAServerCannotConnect) {
  TDataSession s(false);
  s.SetRemote(true);
  s.SetRemotePort(1);  // nothing listens there
  EXPECT_TRUE(s.Remote());
  // This question is answered without a connection. If it needed the server, it would throw here
  // as the two calls below do.
  EXPECT_FALSE(s.HasPassword("x"));
  EXPECT_EQ(ZEFTAR_REMOTECONNECT, CodeOf([&] { s.AddPassword("x"); }));
  EXPECT_EQ(ZEFTAR_REMOTECONNECT, CodeOf([&] { s.OpenDataDir("Main", "", false); }));
  // Without a request, a remote directory is only mirrored locally.
  TDataDirectory* d = s.OpenDataDir("Remote_Query", "", true);
  // The name is matched without regard to case, and the second open returns the same directory
  // with one more use.
  EXPECT_EQ(d, s.OpenDataDir("remote_query", "", true));
  EXPECT_EQ(2, d->UseCount());
  EXPECT_EQ("", d->DirectoryPath());
  EXPECT_EQ("Remote_Query", d->GetDatabaseName());
  // Two closes balance the two opens. The directory leaves the list only when its last use ends.
  s.CloseDataDir(d, true);
  s.CloseDataDir(d, true);
  EXPECT_TRUE(s.DataDirectories().empty());
  s.SetRemote(false);
}

TEST(DataDirectories, MemoryDirectoryIsSharedWithAnEmptyPath) {
  TDataSession s(false);
  TDataDirectory* a = s.OpenDataDir("Memory", "", false);
  // The name alone selects the memory directory, in any case, and a path of blanks counts as
  // empty.
  TDataDirectory* b = s.OpenDataDir("MEMORY", "  ", false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->UseCount());
  EXPECT_EQ("", a->DirectoryPath());
  s.CloseDataDir(a, false);
  EXPECT_EQ(1u, s.DataDirectories().size());
  s.CloseDataDir(a, false);
  EXPECT_TRUE(s.DataDirectories().empty());
}

TEST(DataDirectories, EmptyPathMeansTheWorkingDir) {
  TDataSession s(false);
  TDataDirectory* d = s.OpenDataDir("Main", "", false);
  EXPECT_EQ(s.WorkingDir(), d->DirectoryPath());
  // A directory with a path reports that path as its database name, not the name "Main" it was
  // opened with.
  EXPECT_EQ(d->DirectoryPath(), d->GetDatabaseName());
}

TEST(DataDirectories, SharedByPathKeepingTheFirstName) {
  TDataSession s(false);
  TDataDirectory* a = s.OpenDataDir("First", "/Data/Site", false);
  // The path decides, not the name. Blanks are cut off, the backslash left at the end counts as a
  // separator, and case is ignored, so this is the folder opened above. Its first name and first
  // spelling stay.
  TDataDirectory* b = s.OpenDataDir("Second", "  /data/SITE\\ ", false);
  EXPECT_EQ(a, b);
  EXPECT_EQ("First", a->DatabaseName());
  EXPECT_EQ("/Data/Site/", a->DirectoryPath());
  EXPECT_NE(a, s.OpenDataDir("Third", "/Data/Other", false));
  EXPECT_EQ(2u, s.DataDirectories().size());
}

// A path finds the folder already open when it differs only by blanks or
// control characters at either end, a trailing separator or the case of
// letters; any other difference opens another folder.
TEST(DataDirectories, PathsOfAnOpenFolderFindIt) {
  struct TCase {
    const char* path;
    bool same;
  };
  const TCase cases[] = {
      {"/Data/Site", true},       {"/Data/Site/", true},  {"\t/Data/Site\n", true}, {"  /data/SITE\\ ", true},
      {"/Data/Site2", false},     {"/Data/Sit", false},   {"/Data/ Site", false},   {"/Data/Site/x", false},
      {"/Data/Sit/e", false},
  };
  for (const TCase& c : cases) {
    // Each case gets a session of its own, so a folder opened by an earlier case cannot be found
    // by a later one.
    TDataSession s(false);
    TDataDirectory* first = s.OpenDataDir("First", "/Data/Site", false);
    TDataDirectory* again = s.OpenDataDir("Again", c.path, false);
    EXPECT_EQ(c.same, again == first) << c.path;
    EXPECT_EQ(c.same ? 1u : 2u, s.DataDirectories().size()) << c.path;
  }
}

TEST(DataDirectories, ClosingUnknownOrReleasedDirectoriesDoesNothing) {
  TDataSession s(false), other(false);
  TDataDirectory* mine = s.OpenDataDir("A", "/a", false);
  TDataDirectory* foreign = other.OpenDataDir("B", "/b", false);
  s.CloseDataDir(nullptr, false);
  // Each session knows only the directories it opened itself, so closing one of another session
  // leaves its use count at 1.
  s.CloseDataDir(foreign, false);
  EXPECT_EQ(1, foreign->UseCount());
  // Release lowers the use count but leaves the directory in the session's list.
  mine->Release();
  mine->Release();  // never below 0
  EXPECT_EQ(0, mine->UseCount());
  s.CloseDataDir(mine, false);  // use count already 0: stays listed
  EXPECT_EQ(1u, s.DataDirectories().size());
}

TEST(TempTableNames, ThreadPrefixCounterAndExtension) {
  TTempDir folder;
  TDataSession s(false);
  TDataDirectory* d = s.OpenDataDir("Test", folder.path().string(), false);
  std::string name;
  d->GetTempTableName(false, name);
  // The prefix is made of the first five digits of the calling thread's id: thread 1234567 gives
  // 12345, and its first name is 123450.DAT. A shorter id is used whole.
  const std::string prefix = std::to_string(::gettid()).substr(0, 5);
  EXPECT_EQ(prefix + "0.DAT", name);
  // With the files for counters 0 and 1 in the folder, the search has to pass both and stop at 2.
  WriteFileText(folder.file(prefix + "0.DAT"), "x");
  WriteFileText(folder.file(prefix + "1.DAT"), "x");
  d->GetTempTableName(false, name);
  EXPECT_EQ(prefix + "2.DAT", name);
}

TEST(TempTableNames, EveryNameTakenEndsWithAnErrorAfterOneCycle) {
  int asked = 0;
  std::set<std::string> seen;
  EXPECT_EQ(ZEFTAR_TABLEEXISTS, CodeOf([&] {
              FindFreeTempTableName("12345", [&](const std::string& n) {
                ++asked;
                seen.insert(n);
                // True means that the name is taken, so the search never finds a free one and has
                // to give up by itself.
                return true;
              });
            }));
  EXPECT_EQ(65536, asked);
  // As many different names as questions means that no name was tried twice before the error.
  EXPECT_EQ(65536u, seen.size());
  // Only the name with counter 7 is free here, and the search returns it.
  EXPECT_EQ("123457.DAT", FindFreeTempTableName("12345", [](const std::string& n) {
              return n != "123457.DAT";
            }));
}

}  // namespace

namespace {

TEST(EngineEntryPoints, TheDefaultSessionWorksOnTheStorageFiles) {
  TTempDir folder;
  InitializeEngine();
  TDataDirectory* d = GetDefaultSession()->OpenDataDir("Main", folder.path().string(), false);
  TTableDefinition definition;
  TFieldDescriptor id;
  id.SetName("Id");
  id.SetFieldNumber(1);
  id.SetDataType(DataType::Integer);
  id.ComputePhysicalSize();
  // The only field starts where field data begins in the record. A second field would need an
  // offset behind this one.
  id.SetRecordOffset(RecordSlot::FirstField);
  definition.Fields = {id};
  TDataTable* t = nullptr;
  ASSERT_EQ(0, d->CreateTable("Holders", definition, false, false, t));
  EXPECT_EQ(0, d->CloseTable(t, false, false, false));
  EXPECT_TRUE(d->TableExists("Holders", false));
  ASSERT_EQ(0, d->OpenTable("Holders", t, false, false, false, false, false, false));
  // False is not a refusal here: the next line finds record 1 locked, although no record has been
  // added.
  EXPECT_FALSE(t->LockRecord(1));
  EXPECT_TRUE(t->IsRecordLocked(1));
  ShutdownEngine();  // frees the session, its directory and the open table
  // Only the disk can be checked now, since d and t were freed with the session.
  EXPECT_TRUE(std::filesystem::exists(folder.file("Holders.IDX")));
}

}  // namespace
