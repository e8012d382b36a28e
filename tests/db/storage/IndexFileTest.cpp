// The index file: its header and definitions, its locks and its page cache.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "db/base/EngineErrors.h"
#include "tests/db/storage/IndexTestSupport.h"

namespace {

std::vector<uint8_t> FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PatchFile(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(name, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An index file that records every write it makes: (offset, bytes).
class TRecordingIndexFile : public TIndexFile {
 public:
  using TIndexFile::TIndexFile;
  void Write(const void* buffer, int32_t count) override {
    writes.emplace_back(Seek(1, 0), count);
    TIndexFile::Write(buffer, count);
  }
  void WriteAt(int64_t offset, const void* buffer, int32_t count) override {
    writes.emplace_back(offset, count);
    TIndexFile::WriteAt(offset, buffer, count);
  }
  std::vector<std::pair<int64_t, int32_t>> writes;
};

class IndexFileTest : public ::testing::Test {
 protected:
  IndexFileTest() {
    table.settings.PrivateDir = dir.path().string();
    name_ = table.AddField(DataType::String, 20, "Name");
    number_ = table.AddField(DataType::Integer, 0, "Number");
    blob_ = table.AddField(DataType::Blob, 0, "Notes");
  }
  std::unique_ptr<TRecordingIndexFile> NewFile() {
    auto f = std::make_unique<TRecordingIndexFile>(table);
    f->SetFileName(path);
    return f;
  }
  std::unique_ptr<TRecordingIndexFile> Created() {
    auto f = NewFile();
    f->CreateFile();
    f->WriteHeader(false);
    return f;
  }
  std::unique_ptr<TRecordingIndexFile> Reopened() {
    auto f = NewFile();
    f->Open();
    return f;
  }
  TIndexDescriptor Def(const std::string& n, std::vector<uint16_t> fields = {}, bool temporary = false) {
    TIndexDescriptor d = MakeDefinition(table, n, fields.empty() ? std::vector<uint16_t>{name_} : fields);
    d.SetTemporary(temporary);
    return d;
  }

  TTempDir dir;
  TTestTable table;
  std::string path = dir.file("T.IDX");
  uint16_t name_, number_, blob_;
};

// --- Header ---

TEST_F(IndexFileTest, NewFileHasItsHeaderAndTheTwoSystemDescriptors) {
  auto f = Created();
  EXPECT_FALSE(f->HeaderModified());
  f->Close();
  std::vector<uint8_t> b = FileBytes(path);
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(LoadU32(&b[0]), 1u);  // raised once by the first write
  EXPECT_EQ(b[8], 5);
  EXPECT_EQ(LoadU32(&b[9]), 1u);
  EXPECT_EQ(b[13], 0);
  EXPECT_EQ(b[3979], 1);  // written as it stood: the write was caused by a change
  const uint8_t* deleted = &b[14 + 120 * 31];
  EXPECT_EQ(LoadShortString(deleted, 30), "sys Deleted");
  EXPECT_EQ(LoadU16(deleted + 31), 5);
  EXPECT_EQ(deleted[36], 0);
  EXPECT_EQ(deleted[37], 0);
  const uint8_t* text = &b[14 + 120 * 32];
  EXPECT_EQ(LoadShortString(text, 30), "sys Text");
  EXPECT_EQ(LoadU16(text + 31), 68);
  EXPECT_EQ(text[36], 3);
  EXPECT_EQ(LoadU32(&b[3974]), 0u);

  auto g = Reopened();
  EXPECT_EQ(g->GetIndexCount(), 0);
  EXPECT_EQ(g->GetPageCount(), 0u);
  EXPECT_EQ(g->GetNextPageNumber(1), 1u);
  EXPECT_FALSE(g->HeaderModified());
  EXPECT_TRUE(g->IsValidPageNumber(0));
  EXPECT_FALSE(g->IsValidPageNumber(1));
}

TEST_F(IndexFileTest, OpenRefusesAWrongVersionAndTooManySecondaryIndexes) {
  Created()->Close();
  struct {
    size_t offset;
    uint8_t value;
    uint16_t code;
  } cases[] = {
      {8, 4, ZEFTAR_OLDVERSION},
      {13, 31, ZEFTAR_HEADERCORRUPT},  // only 30 secondary slots exist
      {13, 32, ZEFTAR_HEADERCORRUPT},
      {13, 255, ZEFTAR_HEADERCORRUPT},
      {13, 30, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> original = FileBytes(path);
    PatchFile(path, c.offset, {c.value});
    auto f = NewFile();
    EXPECT_EQ(ErrorCodeOf([&] { f->Open(); }), c.code) << int(c.value);
    EXPECT_EQ(f->IsOpen(), c.code == 0);
    f->Close();
    PatchFile(path, 0, original);
  }
}

TEST_F(IndexFileTest, HeaderChangeIsNoticedThroughTheCounter) {
  Created()->Close();
  auto a = Reopened();
  auto b = Reopened();
  EXPECT_FALSE(b->HeaderChanged());
  a->SetRecordCount(12);
  a->WriteHeader(false);
  EXPECT_TRUE(b->HeaderChanged());
  EXPECT_EQ(b->GetRecordCount(), 12u);
  EXPECT_FALSE(b->HeaderChanged());
  // A changed header with more secondary indexes than slots is refused, not taken.
  a->SetIndexCount(31);
  a->WriteHeader(false);
  EXPECT_EQ(ErrorCodeOf([&] { b->HeaderChanged(); }), ZEFTAR_HEADERCORRUPT);
  EXPECT_EQ(b->GetIndexCount(), 0);
}

TEST_F(IndexFileTest, EncryptedHeaderAndPagesAreScrambledOnDisk) {
  table.encrypted = true;
  auto f = Created();
  TIndexPosition pos(*f, table);
  f->AddSecondaryIndex(Def("ByName"));
  pos.SetCurrentIndex(1);
  TPage* p = f->AllocatePage(pos);
  p->SetPageType(PageType::RootLeaf);
  std::vector<uint8_t> key(pos.KeyLength(), 'k');
  int at = 0;
  p->InsertKeyAt(key.data(), at);
  f->SetRootPageNumber(1, p->PageNumber());
  f->ReleasePage(p);
  f->FlushPages(false);
  f->WriteHeader(false);
  f->Close();
  std::vector<uint8_t> raw = FileBytes(path);
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_NE(raw[8], 5);
  EXPECT_NE(raw[4096], PageType::RootLeaf);
  auto g = Reopened();
  TIndexPosition again(*g, table);
  again.SetCurrentIndex(1);
  TPage* root = nullptr;
  bool changed;
  ASSERT_TRUE(g->GetRootPage(again, root, changed));
  EXPECT_EQ(root->PageType(), PageType::RootLeaf);
  EXPECT_EQ(std::vector<uint8_t>(root->GetEntry(1), root->GetEntry(1) + key.size()), key);
  g->ReleasePage(root);
}

// An open reads the header as ReadHeader does, unscrambled and with the
// modified flag it was written with cleared; a failed read leaves no part
// of it behind.
TEST_F(IndexFileTest, TheHeaderAnOpenReadsIsTheOneReadHeaderGives) {
  for (const bool encrypted : {false, true}) {
    table.encrypted = encrypted;
    auto f = Created();
    f->AddSecondaryIndex(Def("ByName"));
    f->SetRecordCount(3);
    f->WriteHeader(false);
    f->Close();
    auto g = Reopened();
    const TIndexHeader opened = g->Header();
    g->ReadHeader();
    EXPECT_EQ(0, std::memcmp(opened.Data(), g->Header().Data(), TIndexHeader::Size)) << encrypted;
    EXPECT_FALSE(opened.Modified()) << encrypted;
    EXPECT_EQ(opened.IndexCount(), 1) << encrypted;
    EXPECT_EQ(opened.RecordCount(), 3u) << encrypted;
  }
  table.encrypted = false;
  {
    auto f = Created();
    f->Close();
  }
  std::filesystem::resize_file(path, 100);
  auto h = NewFile();
  EXPECT_EQ(ErrorCodeOf([&] { h->Open(); }), ZEFTAR_READERR);
  EXPECT_FALSE(h->IsOpen());
  const std::vector<uint8_t> zeros(TIndexHeader::Size, 0);
  EXPECT_EQ(0, std::memcmp(h->Header().Data(), zeros.data(), zeros.size()));
}

// --- Definitions ---

TEST_F(IndexFileTest, DefinitionsAreCheckedBeforeTheyAreStored) {
  auto f = Created();
  f->AddSecondaryIndex(Def("ByName"));
  TIndexDescriptor seventeen = Def("Wide");
  seventeen.SetFieldCount(17);
  TIndexDescriptor ghost = Def("Ghost");
  ghost.SetFieldNumber(0, 9);
  struct {
    const char* what;
    TIndexDescriptor d;
    uint16_t code;
  } cases[] = {
      {"too many key fields", seventeen, ZEFTAR_INDEXLIMIT},
      {"empty name", Def(""), ZEFTAR_INDEXNAMEREQUIRED},
      {"name starting with a digit", Def("1st"), ZEFTAR_INVALIDINDEXNAME},
      {"name starting with a space", Def(" Lead"), ZEFTAR_INVALIDINDEXNAME},
      {"same name in another case", Def("BYNAME"), ZEFTAR_INDEXEXISTS},
      {"BLOB key field", Def("ByNotes", {blob_}), ZEFTAR_SEARCHCOLREQD},
      {"field the table lacks", ghost, ZEFTAR_SEARCHCOLREQD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCodeOf([&] { f->AddSecondaryIndex(c.d); }), c.code) << c.what;
    EXPECT_EQ(f->GetIndexCount(), 1) << c.what;
  }
  // Letters, the underscore and the characters 128 to 254 may start a name.
  f->AddSecondaryIndex(Def("_Under"));
  f->AddSecondaryIndex(Def("\xC9t\xE9"));
  EXPECT_EQ(ErrorCodeOf([&] { f->AddSecondaryIndex(Def("\xFFx")); }), ZEFTAR_INVALIDINDEXNAME);
  for (int i = f->GetIndexCount(); i < 30; ++i) f->AddSecondaryIndex(Def("I" + std::to_string(i)));
  EXPECT_EQ(f->GetIndexCount(), 30);
  EXPECT_EQ(ErrorCodeOf([&] { f->AddSecondaryIndex(Def("OneTooMany")); }), ZEFTAR_INDEXLIMIT);
}

TEST_F(IndexFileTest, PrimaryIndexIsDefinedOnceOrIsInternal) {
  auto f = Created();
  f->AddPrimaryIndex(TIndexDescriptor{});
  EXPECT_TRUE(f->GetInternalPrimaryIndex());
  EXPECT_EQ(f->GetIndexDescriptor(0).KeyLength(), 0);
  TIndexDescriptor d = Def("ignored", {number_});
  d.SetUnique(false);
  f->AddPrimaryIndex(d);
  EXPECT_FALSE(f->GetInternalPrimaryIndex());
  TIndexDescriptor p = f->GetIndexDescriptor(0);
  EXPECT_EQ(p.Name(), "");
  EXPECT_TRUE(p.Unique());
  EXPECT_EQ(p.FieldNumber(0), number_);
  EXPECT_EQ(ErrorCodeOf([&] { f->AddPrimaryIndex(d); }), ZEFTAR_PRIMARYKEYREDEFINE);
  EXPECT_TRUE(f->IndexExists(""));
  f->DeleteIndexDescriptor(0, true);
  EXPECT_TRUE(f->GetInternalPrimaryIndex());
  EXPECT_EQ(f->GetIndexDescriptor(0).KeyLength(), 0);
  // Setting the flag as it stands changes nothing and writes nothing.
  f->WriteHeader(false);
  f->SetInternalPrimaryIndex(true);
  EXPECT_FALSE(f->HeaderModified());
  f->SetInternalPrimaryIndex(false);
  EXPECT_TRUE(f->HeaderModified());
  EXPECT_FALSE(f->GetInternalPrimaryIndex());
}

TEST_F(IndexFileTest, DeletedIndexLeavesItsSlotAndFreeChainToTheNext) {
  auto f = Created();
  for (int i = 1; i <= 5; ++i) f->AddSecondaryIndex(Def("I" + std::to_string(i)));
  f->SetNextPageNumber(1, 10);
  f->SetFirstFreePage(2, 7);
  f->DeleteIndexDescriptor(2, true);
  ASSERT_EQ(f->GetIndexCount(), 4);
  const char* names[] = {"", "I1", "I3", "I4", "I5", "I2"};
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(f->GetIndexDescriptor(i).Name(), names[i]);
  EXPECT_FALSE(f->IndexExists("I2"));  // readers go by the count
  f->AddSecondaryIndex(Def("New"));
  EXPECT_EQ(f->GetIndexDescriptor(5).Name(), "New");
  EXPECT_EQ(f->GetFirstFreePage(5), 7u);
  EXPECT_EQ(f->GetNextFreePage(5), 7u);
  EXPECT_TRUE(f->IndexExists("new"));
  EXPECT_FALSE(f->IndexExists(" new"));  // untrimmed

  // Deleting one of 30 keeps the other 29.
  for (int i = f->GetIndexCount(); i < 30; ++i) f->AddSecondaryIndex(Def("J" + std::to_string(i)));
  std::vector<std::string> before;
  for (int i = 1; i <= 30; ++i) before.push_back(f->GetIndexDescriptor(i).Name());
  f->DeleteIndexDescriptor(17, true);
  before.erase(before.begin() + 16);
  for (int i = 1; i <= 29; ++i) EXPECT_EQ(f->GetIndexDescriptor(i).Name(), before[i - 1]);
}

TEST_F(IndexFileTest, TemporaryIndexNeverReachesTheFile) {
  auto f = Created();
  f->AddSecondaryIndex(Def("Kept"));
  f->AddSecondaryIndex(Def("Scratch", {}, true));
  EXPECT_EQ(f->GetIndexCount(), 2);
  auto temporaryFiles = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) n += e.path().filename() != "T.IDX";
    return n;
  };
  EXPECT_EQ(temporaryFiles(), 1);

  // Its pages go to the temporary file, numbered from 1 there.
  TIndexPosition pos(*f, table);
  pos.SetCurrentIndex(2);
  TPage* p = f->AllocatePage(pos);
  EXPECT_EQ(p->PageNumber(), 1u);
  EXPECT_EQ(f->GetNextPageNumber(2), 2u);
  EXPECT_EQ(f->GetNextPageNumber(1), 1u);
  p->SetPageType(PageType::RootLeaf);
  f->ReleasePage(p);
  f->FlushPages(true);
  f->WriteHeader(true);
  EXPECT_EQ(FileBytes(path).size(), 4096u);
  EXPECT_EQ(FileBytes(path)[13], 1);

  f->Close();
  EXPECT_EQ(temporaryFiles(), 0);
  auto g = Reopened();
  EXPECT_EQ(g->GetIndexCount(), 1);
  EXPECT_FALSE(g->IndexExists("Scratch"));
  EXPECT_EQ(g->GetIndexDescriptor(2).Name(), "");
}

TEST_F(IndexFileTest, EmptyingKeepsDefinitionsAndDropsPages) {
  auto f = Created();
  f->AddSecondaryIndex(Def("ByName"));
  TIndexPosition pos(*f, table);
  pos.SetCurrentIndex(1);
  for (int i = 0; i < 3; ++i) {
    TPage* p = f->AllocatePage(pos);
    p->SetPageType(PageType::Leaf);
    f->ReleasePage(p);
  }
  f->SetRootPageNumber(1, 1);
  f->SetFirstFreePage(1, 2);
  f->SetRecordCount(9);
  f->FlushPages(false);
  f->WriteHeader(false);
  EXPECT_EQ(FileBytes(path).size(), 4 * 4096u);
  f->ClearPageCache(false);
  f->EmptyPages();
  EXPECT_EQ(FileBytes(path).size(), 4096u);
  EXPECT_EQ(f->GetRootPageNumber(1), 0u);
  EXPECT_EQ(f->GetFirstFreePage(1), 0u);
  EXPECT_EQ(f->GetRecordCount(), 0u);
  EXPECT_EQ(f->GetNextPageNumber(1), 1u);
  EXPECT_TRUE(f->IndexExists("ByName"));
  EXPECT_TRUE(f->HeaderModified());
}

// --- Locks ---

TEST_F(IndexFileTest, ReadLockBytesLieInTheWriteRangeAndAreNeverZero) {
  Created()->Close();
  auto f = Reopened();
  for (int i = 0; i < 2000; ++i) {
    uint16_t b = 0;
    ASSERT_TRUE(f->LockReadByte(b));
    ASSERT_NE(b, 0);
    int64_t at = IndexFileLocks::ReadByteBase - b;
    ASSERT_GE(at, IndexFileLocks::WriteRangeFirst);
    ASSERT_LE(at, 4294967294ll);
    ASSERT_TRUE(f->UnlockReadByte(b));
  }
}

// The child process tries the given lock on its own opening of the file and
// exits 1 when it got it.
int ChildTries(const std::string& path, TTestTable& table, bool write) {
  pid_t pid = fork();
  if (pid == 0) {
    TIndexFile f(table);
    f.SetFileName(path);
    f.Open();
    f.SetLockRetry(3, 1);
    uint16_t b;
    _exit(write ? f.LockWriteRange() : f.LockReadByte(b));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(IndexFileTest, WriterExcludesReadersAndWritersOfAnotherProcess) {
  Created()->Close();
  auto f = Reopened();
  f->SetLockRetry(3, 1);
  ASSERT_TRUE(f->LockWriteRange());
  EXPECT_EQ(ChildTries(path, table, false), 0);
  EXPECT_EQ(ChildTries(path, table, true), 0);
  EXPECT_FALSE(f->LockWriteRange()) << "a second write lock in the same process";
  ASSERT_TRUE(f->UnlockWriteRange());

  uint16_t b;
  ASSERT_TRUE(f->LockReadByte(b));
  EXPECT_EQ(ChildTries(path, table, true), 0) << "a reader keeps writers out";
  EXPECT_EQ(ChildTries(path, table, false), 1) << "readers share";
  ASSERT_TRUE(f->UnlockReadByte(b));
  EXPECT_EQ(ChildTries(path, table, true), 1);
}

// --- Page cache ---

class PageCacheTest : public IndexFileTest {
 protected:
  void SetUp() override {
    MakeFile();
    pos->SetCurrentIndex(1);
  }
  // A new file of two secondary indexes, A and B, and a position on it; the
  // file and position before it are gone first.
  void MakeFile() {
    pos.reset();
    file.reset();
    std::filesystem::remove(path);
    file = Created();
    file->AddSecondaryIndex(Def("A"));
    file->AddSecondaryIndex(Def("B"));
    pos = std::make_unique<TIndexPosition>(*file, table);
  }
  // A new leaf of index 1 holding one entry whose reference is its number.
  uint32_t NewLeaf(uint8_t index = 1) {
    pos->SetCurrentIndex(index);
    TPage* p = file->AllocatePage(*pos);
    p->SetPageType(PageType::Leaf);
    std::vector<uint8_t> key(pos->KeyLength(), uint8_t(p->PageNumber()));
    int at = 0;
    p->InsertKeyAt(key.data(), at);
    p->SetEntryReference(1, p->PageNumber() * 10);
    uint32_t n = p->PageNumber();
    file->ReleasePage(p);
    return n;
  }
  TPage* Get(uint32_t n) {
    TPage* p = nullptr;
    EXPECT_TRUE(file->GetPage(*pos, n, p));
    return p;
  }
  // Pages 1 to 8 cached, then a transaction begun that changes 1 to 3
  // (reference 5000 + n) and reads 4 to 8 again: 1 to 3 are the least
  // recently used, and changed.
  void ChangeThreeOfEightInATransaction() {
    for (uint32_t n = 1; n <= 8; ++n) file->ReleasePage(Get(n));
    table.inTransaction = true;
    for (uint32_t n : {1, 2, 3}) {
      TPage* p = Get(n);
      p->SetEntryReference(1, 5000 + n);
      file->ReleasePage(p);
    }
    for (uint32_t n = 4; n <= 8; ++n) file->ReleasePage(Get(n));
  }
  std::unique_ptr<TRecordingIndexFile> file;
  std::unique_ptr<TIndexPosition> pos;
};

TEST_F(PageCacheTest, FirstPageOfAnEmptyIndexIsNewAndNotRead) {
  EXPECT_EQ(file->GetNextFreePage(1), 1u);
  TPage* p = Get(1);
  EXPECT_EQ(p->PageNumber(), 1u);
  EXPECT_EQ(p->UseCount(), 1);
  EXPECT_EQ(file->GetNextPageNumber(1), 2u);
  EXPECT_TRUE(file->HeaderModified());
  EXPECT_EQ(FileBytes(path).size(), 4096u);
  file->ReleasePage(p);
  EXPECT_EQ(p->UseCount(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(*pos, 0, p); }), ZEFTAR_INDEXCORRUPT);
  // Record-number order has no index, so no root to look up in the header.
  pos->SetCurrentIndex(IndexNumber::RecordOrder);
  bool changed = false;
  EXPECT_EQ(ErrorCodeOf([&] { file->GetRootPage(*pos, p, changed); }), ZEFTAR_INDEXCORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { file->GetDataRootPage(*pos, p, changed); }), ZEFTAR_INDEXCORRUPT);
}

TEST_F(PageCacheTest, PagesAreWrittenBackAndFoundAfterReopening) {
  std::vector<uint32_t> pages;
  for (int i = 0; i < 30; ++i) pages.push_back(NewLeaf(i % 2 ? 2 : 1));
  file->FlushPages(false);
  file->WriteHeader(false);
  file->Close();
  EXPECT_EQ(FileBytes(path).size(), 31 * 4096u);

  file = Reopened();
  pos = std::make_unique<TIndexPosition>(*file, table);
  EXPECT_EQ(file->GetPageCount(), 30u);
  for (size_t i = 0; i < pages.size(); ++i) {
    pos->SetCurrentIndex(i % 2 ? 2 : 1);
    TPage* p = Get(pages[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PageType(), PageType::Leaf);
    EXPECT_EQ(p->GetEntryReference(1), pages[i] * 10);
    EXPECT_EQ(p->GetEntry(1)[0], uint8_t(pages[i]));
    file->ReleasePage(p);
  }
}

TEST_F(PageCacheTest, FlushWritesOneRunOfConsecutivePagesAtATime) {
  for (int i = 0; i < 9; ++i) NewLeaf();
  file->FlushPages(false);
  for (uint32_t n : {5, 6, 7, 9}) {
    TPage* p = Get(n);
    p->SetEntryReference(1, 1234);
    file->ReleasePage(p);
  }
  TPage* held = Get(8);  // modified but in use: stays behind
  held->SetEntryReference(1, 99);
  file->writes.clear();
  EXPECT_TRUE(file->FlushPages(false));
  std::vector<std::pair<int64_t, int32_t>> expected = {{20480, 12288}, {36864, 4096}};
  EXPECT_EQ(file->writes, expected);
  EXPECT_TRUE(held->Modified());
  file->ReleasePage(held);
  file->writes.clear();
  EXPECT_TRUE(file->FlushPages(false));
  EXPECT_EQ(file->writes.size(), 1u);
  EXPECT_FALSE(file->FlushPages(false));
}

TEST_F(PageCacheTest, FullCacheFlushesThenRecyclesTheLeastRecentPage) {
  ASSERT_EQ(file->CacheCapacity(1), 8u);
  for (int i = 0; i < 8; ++i) NewLeaf();
  file->writes.clear();
  uint32_t ninth = NewLeaf();
  EXPECT_EQ(file->CachedPageCount(1), 8u);
  EXPECT_FALSE(file->writes.empty()) << "every page was modified: the cache flushed first";
  EXPECT_EQ(file->FindCached(1, 1), nullptr) << "page 1 was the least recently used";
  EXPECT_NE(file->FindCached(1, ninth), nullptr);
  // The recycled page comes back from the file as it was written.
  TPage* p = Get(1);
  EXPECT_EQ(p->GetEntryReference(1), 10u);
  file->ReleasePage(p);
  EXPECT_EQ(file->CachedPageCount(1), 8u);
}

TEST_F(PageCacheTest, TheRootStaysWhileAnotherPageCanBeRecycled) {
  for (int i = 0; i < 8; ++i) NewLeaf();
  file->SetRootPageNumber(1, 1);
  file->FlushPages(false);
  // Page 1, the root, is the least recently used: page 2 goes in its place.
  uint32_t ninth = NewLeaf();
  EXPECT_NE(file->FindCached(1, 1), nullptr) << "the root stays";
  EXPECT_EQ(file->FindCached(1, 2), nullptr);
  EXPECT_NE(file->FindCached(1, ninth), nullptr);
  // With every other page held, the root is given up rather than the cache grown.
  std::vector<TPage*> held;
  for (uint32_t n = 3; n <= ninth; ++n) held.push_back(Get(n));
  file->FlushPages(false);
  uint32_t tenth = NewLeaf();
  EXPECT_EQ(file->FindCached(1, 1), nullptr);
  EXPECT_NE(file->FindCached(1, tenth), nullptr);
  EXPECT_EQ(file->CacheCapacity(1), 8u);
  for (TPage* p : held) file->ReleasePage(p);
}

TEST_F(PageCacheTest, InsideATransactionTheCacheGrowsInsteadOfFlushing) {
  table.inTransaction = true;
  for (int i = 0; i < 8; ++i) NewLeaf();
  file->writes.clear();
  NewLeaf();
  EXPECT_TRUE(file->writes.empty());
  EXPECT_EQ(file->CacheCapacity(1), 12u);
  EXPECT_EQ(file->CachedPageCount(1), 9u);
  for (int i = 0; i < 4; ++i) NewLeaf();
  EXPECT_EQ(file->CacheCapacity(1), 16u);
  table.inTransaction = false;
  file->FlushPages(false);
  file->TrimPageCache();
  EXPECT_EQ(file->CachedPageCount(1), 8u);
  EXPECT_EQ(file->CacheCapacity(1), 8u);
}

// A transaction's pages are written back at its end in runs of consecutive
// pages, at most 64 pages (256 KB) per transfer.
TEST_F(PageCacheTest, ALargeWriteBackGoesInBoundedRuns) {
  table.inTransaction = true;
  for (int i = 0; i < 150; ++i) NewLeaf();
  table.inTransaction = false;
  file->writes.clear();
  EXPECT_TRUE(file->FlushPages(false));
  const std::vector<std::pair<int64_t, int32_t>> expected = {
      {4096, 64 * 4096}, {65 * 4096, 64 * 4096}, {129 * 4096, 22 * 4096}};
  EXPECT_EQ(file->writes, expected);
  file->ClearPageCache(false);
  for (uint32_t n : {1u, 64u, 65u, 128u, 129u, 150u}) {
    TPage* p = Get(n);
    EXPECT_EQ(p->GetEntryReference(1), n * 10);
    file->ReleasePage(p);
  }
}

// Inside a transaction changed pages cannot be written: the search for a
// page to reuse passes them (and once passed, never walks them again) and
// takes the least recently used unchanged page; written at the commit, they
// are the first to be reused, oldest first.
TEST_F(PageCacheTest, ChangedPagesWaitAsideUntilWrittenThenGoFirst) {
  for (int i = 0; i < 12; ++i) NewLeaf();
  file->FlushPages(false);
  file->ClearPageCache(false);
  ChangeThreeOfEightInATransaction();
  file->writes.clear();
  struct Step {
    uint32_t read;     // a page not cached
    uint32_t dropped;  // the page it replaces
  };
  for (const Step& s : {Step{9, 4}, Step{10, 5}, Step{11, 6}}) {
    file->ReleasePage(Get(s.read));
    EXPECT_EQ(file->FindCached(1, s.dropped), nullptr) << s.read;
    for (uint32_t n : {1u, 2u, 3u, s.read}) EXPECT_NE(file->FindCached(1, n), nullptr) << s.read << " " << n;
    EXPECT_EQ(file->CachedPageCount(1), 8u);
  }
  EXPECT_TRUE(file->writes.empty());
  // Pages 1 to 3 touched again while aside come back into the recency list.
  file->ReleasePage(Get(2));
  table.inTransaction = false;
  EXPECT_TRUE(file->FlushPages(false));
  struct After {
    uint32_t read, dropped;
  };
  for (const After& a : {After{12, 1}, After{4, 3}, After{5, 7}, After{6, 8}, After{1, 9}}) {
    file->ReleasePage(Get(a.read));
    EXPECT_EQ(file->FindCached(1, a.dropped), nullptr) << a.read;
    EXPECT_EQ(file->CachedPageCount(1), 8u);
  }
  EXPECT_NE(file->FindCached(1, 2), nullptr) << "page 2 was used last in the transaction";
  // What they held reached the file.
  file->ClearPageCache(false);
  for (uint32_t n : {1, 2, 3}) {
    TPage* p = Get(n);
    EXPECT_EQ(p->GetEntryReference(1), 5000 + n);
    file->ReleasePage(p);
  }
}

// A cache emptied while it holds changed pages set aside among the others
// is used again as a new object's cache: the same pages read, kept and
// recycled at every step.
TEST_F(PageCacheTest, AnEmptiedCacheIsUsedAgainAsANewObjectsCache) {
  for (int i = 0; i < 12; ++i) NewLeaf();
  file->FlushPages(false);
  file->WriteHeader(false);
  file->Close();
  file->Open();
  auto made = Reopened();
  TIndexPosition madePos(*made, table);
  madePos.SetCurrentIndex(1);
  std::minstd_rand draw(7);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    file->ClearPageCache(false);
    ChangeThreeOfEightInATransaction();
    // The changed pages, least recently used, are set aside as these come in.
    for (uint32_t n = 9; n <= 11; ++n) file->ReleasePage(Get(n));
    ASSERT_EQ(file->CachedPageCount(1), 8u);
    // The transaction's pages dropped, as a rollback drops them.
    file->ClearPageCache(false);
    table.inTransaction = false;
    EXPECT_EQ(file->CachedPageCount(1), 0u);
    made->ClearPageCache(false);
    for (int step = 0; step < 40; ++step) {
      const uint32_t n = 1 + draw() % 12;
      uint32_t seen[2] = {};
      int k = 0;
      for (auto [f, at] : {std::pair<TIndexFile*, TIndexPosition*>{file.get(), pos.get()}, {made.get(), &madePos}}) {
        TPage* p = nullptr;
        ASSERT_TRUE(f->GetPage(*at, n, p));
        seen[k++] = p->GetEntryReference(1);
        f->ReleasePage(p);
      }
      ASSERT_EQ(seen[0], seen[1]) << "page " << n << ", step " << step;
      EXPECT_EQ(seen[0], n * 10) << "page " << n << ", step " << step;
      ASSERT_EQ(file->CachedPageCount(1), made->CachedPageCount(1)) << step;
      for (uint32_t m = 1; m <= 12; ++m)
        ASSERT_EQ(file->FindCached(1, m) != nullptr, made->FindCached(1, m) != nullptr)
            << "page " << m << ", step " << step;
    }
  }
}

TEST_F(PageCacheTest, FreedPageIsReusedOnlyByItsOwnIndex) {
  uint32_t a = NewLeaf(1);
  NewLeaf(1);
  pos->SetCurrentIndex(1);
  TPage* p = Get(a);
  file->DeallocatePage(*pos, p);
  file->ReleasePage(p);
  EXPECT_EQ(file->GetFirstFreePage(1), a);
  EXPECT_EQ(file->GetNextFreePage(2), 3u);
  EXPECT_EQ(NewLeaf(2), 3u);
  // Through the file too: the free page is read for its header only.
  file->FlushPages(false);
  file->ClearPageCache(false);
  EXPECT_EQ(NewLeaf(1), a);
  EXPECT_EQ(file->GetFirstFreePage(1), 0u);
  EXPECT_EQ(file->GetNextFreePage(1), 4u);
}

TEST_F(PageCacheTest, ReadingAPageNoticesAnotherWritersChange) {
  uint32_t n = NewLeaf();
  file->FlushPages(false);
  table.settings.StrictChangeDetection = false;
  TPage* p = nullptr;
  EXPECT_TRUE(file->GetPage(*pos, n, p)) << "a cached page needs no read view";
  file->ReleasePage(p);
  EXPECT_EQ(table.beginReads, 0);
  file->ClearPageCache(false);
  table.reportChange = true;
  EXPECT_FALSE(file->GetPage(*pos, n, p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(table.beginReads, 1);
  table.reportChange = false;
  EXPECT_TRUE(file->GetPage(*pos, n, p));
  file->ReleasePage(p);
}

TEST_F(PageCacheTest, GrowingPastTheLimitsIsTableFull) {
  struct {
    uint32_t next;
    uint16_t code;
  } cases[] = {{2000000001u, ZEFTAR_TABLEFULL}, {976563u, ZEFTAR_TABLEFULL}, {976561u, 0}};
  for (const auto& c : cases) {
    file->SetNextPageNumber(1, c.next);
    TPage* p = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(*pos, c.next, p); }), c.code) << c.next;
    file->ReleasePage(p);
    file->ClearPageCache(false);
  }
}

TEST_F(PageCacheTest, DamagedPageOnDiskIsRefusedEveryTime) {
  uint32_t n = NewLeaf();
  file->FlushPages(false);
  file->ClearPageCache(false);
  PatchFile(path, n * 4096 + 1, {0xFF, 0xFF});  // entry count
  for (int i = 0; i < 2; ++i) {
    TPage* p = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(*pos, n, p); }), ZEFTAR_INDEXCORRUPT);
    EXPECT_EQ(file->FindCached(1, n), nullptr);
  }
}

// Pages fetched in random order, a few of them often, through a cache far
// smaller than the index, inside and outside transactions: pages come and
// go, so the places in the cache where pages were last found move under the
// cache. Every fetch gives the page asked for with its latest content,
// written back or not. A small cache keeps its recency list in exact order;
// a large one marks the pages asked for and gives them a second chance:
// either way a transaction's changed pages reach the file only at its end,
// and outside a transaction the cache stays within its budget.
TEST_F(PageCacheTest, RandomFetchesThroughARecyclingCacheGiveThePageAskedFor) {
  struct TCase {
    uint32_t pageBuffers;
    int indexPages;
  };
  for (const TCase c : {TCase{8, 150}, TCase{100, 400}}) {
    SCOPED_TRACE(std::to_string(c.pageBuffers) + " page buffers");
    table.settings.IndexBufferBytes = int32_t(c.pageBuffers * 8192);
    pos.reset();
    file->Close();
    file.reset();
    file = Created();
    file->AddSecondaryIndex(Def("A"));
    file->AddSecondaryIndex(Def("B"));
    pos = std::make_unique<TIndexPosition>(*file, table);
    pos->SetCurrentIndex(1);
    ASSERT_EQ(file->CacheCapacity(1), c.pageBuffers);
    std::vector<uint32_t> pages;
    std::map<uint32_t, uint32_t> model;  // page number -> its entry's reference
    for (int i = 0; i < c.indexPages; ++i) {
      pages.push_back(NewLeaf());
      model[pages.back()] = pages.back() * 10;
    }
    file->FlushPages(false);
    file->TrimPageCache();
    std::mt19937 random(20);
    for (int step = 0; step < 6000; ++step) {
      if (step % 500 == 0) {
        table.inTransaction = !table.inTransaction;
        if (!table.inTransaction) {
          ASSERT_TRUE(file->writes.empty()) << "a page changed in the transaction was written before its end";
          file->FlushPages(false);
          file->TrimPageCache();
        }
        file->writes.clear();
      }
      // Half the fetches go to five pages, as every descent fetches the root.
      const uint32_t n = random() % 2 ? pages[random() % 5] : pages[random() % pages.size()];
      TPage* p = Get(n);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->PageNumber(), n) << "step " << step;
      ASSERT_EQ(p->GetEntryReference(1), model[n]) << "step " << step << ", page " << n;
      ASSERT_EQ(file->FindCached(1, n), p);
      if (random() % 4 == 0) {
        model[n] = uint32_t(random());
        p->SetEntryReference(1, model[n]);
        p->SetModified(true);
      }
      file->ReleasePage(p);
      if (!table.inTransaction) {
        ASSERT_EQ(file->CacheCapacity(1), c.pageBuffers) << "step " << step;
        ASSERT_LE(file->CachedPageCount(1), c.pageBuffers) << "step " << step;
      }
    }
    table.inTransaction = false;
    file->FlushPages(false);
    file->TrimPageCache();
    file->ClearPageCache(false);
    for (const auto& [n, reference] : model) {
      TPage* p = Get(n);
      ASSERT_EQ(p->GetEntryReference(1), reference) << "page " << n;
      file->ReleasePage(p);
    }
  }
}

TEST_F(PageCacheTest, DeletingAnIndexMovesTheCachedPagesWithTheirIndexes) {
  uint32_t ofB = NewLeaf(2);
  pos->SetCurrentIndex(2);
  TPage* p = Get(ofB);
  p->SetEntryReference(1, 4321);  // only in the cache
  file->ReleasePage(p);
  file->DeleteIndexDescriptor(1, true);
  pos->SetCurrentIndex(1);
  EXPECT_EQ(pos->IndexName(), "B");
  p = Get(ofB);
  EXPECT_EQ(p->GetEntryReference(1), 4321u);
  file->ReleasePage(p);
}

// A trim leaves every cache, used or not, at most the session's capacity
// in pages and that capacity, whichever caches the file went through: a
// cache raised, grown or moved without a page of its own too.
TEST_F(PageCacheTest, ATrimLeavesEveryCacheAtTheSessionsCapacity) {
  struct TCase {
    const char* name;
    std::function<void()> use;
  };
  const std::vector<TCase> cases = {
      {"every cache raised for a large write, one used",
       [&] {
         file->RaiseCacheCapacity(200);
         for (int i = 0; i < 3; ++i) NewLeaf(1);
       }},
      {"a cache grown in a transaction",
       [&] {
         table.inTransaction = true;
         for (int i = 0; i < 12; ++i) NewLeaf(2);
         table.inTransaction = false;
       }},
      {"a grown cache moved to the slot of a deleted index that had none",
       [&] {
         table.inTransaction = true;
         for (int i = 0; i < 12; ++i) NewLeaf(2);
         table.inTransaction = false;
         file->FlushPages(false);
         file->DeleteIndexDescriptor(1, true);
       }},
  };
  const size_t sessionPages = TRecordingIndexFile(table).CacheCapacity(0);
  ASSERT_GT(sessionPages, 0u);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile();
    c.use();
    file->FlushPages(false);
    file->TrimPageCache();
    for (int i = 0; i < IndexFileLimits::DescriptorCount; ++i) {
      EXPECT_LE(file->CachedPageCount(i), sessionPages) << "index " << i;
      EXPECT_EQ(file->CacheCapacity(i), sessionPages) << "index " << i;
    }
    file->Close();
  }
}

// What a caller can see of an index file object, by name: how its handle
// is set, its header's bytes and every cache.
std::vector<std::pair<std::string, std::string>> IndexFileState(TIndexFile& f) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto put = [&](const std::string& what, const auto& value) {
    std::ostringstream text;
    text << value;
    seen.emplace_back(what, text.str());
  };
  put("open", f.IsOpen());
  put("file name", f.FileName());
  put("in memory", f.InMemory());
  put("exclusive", f.Exclusive());
  put("temporary", f.Temporary());
  put("read-only", f.ReadOnly());
  put("read-only attribute", f.ReadOnlyAttribute());
  // (Two open handles on one file have handles of their own.)
  if (!f.IsOpen()) put("handle", f.HandleId());
  put("spilling", f.Spilling());
  put("spill", f.HasSpill());
  put("header modified", f.HeaderModified());
  put("header", std::string(reinterpret_cast<const char*>(f.Header().Data()), TIndexHeader::Size));
  for (int i = 0; i < IndexFileLimits::DescriptorCount; ++i) {
    const std::string index = "index " + std::to_string(i);
    put(index + " cached pages", f.CachedPageCount(i));
    put(index + " cache capacity", f.CacheCapacity(i));
    put(index + " page serial", f.PageSerial(i));
  }
  put("lock tries", f.LockTries());
  put("lock pause", f.LockPauseMs());
  put("write-back deferred", f.TakeDeferredWriteBack());
  return seen;
}

void ExpectSameState(TIndexFile& reset, TIndexFile& made) {
  const auto a = IndexFileState(reset), b = IndexFileState(made);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].second, b[i].second) << a[i].first;
}

// A closed file reset in place is the object a new one would be, before
// its next open and after, whatever it went through before its close; and
// it reads what another writer left in the file meanwhile, never a page it
// held before.
TEST_F(PageCacheTest, AResetFileIsWhatANewObjectIsWhateverItWentThrough) {
  struct TCase {
    const char* name;
    std::function<void()> use;  // on the open file, pages of indexes 1 and 2 on disk
  };
  std::vector<uint32_t> pages;  // of index 1, then of index 2
  auto readAll = [&](TIndexFile& f, TIndexPosition& at) {
    std::vector<uint32_t> references;
    for (size_t k = 0; k < pages.size(); ++k) {
      at.SetCurrentIndex(k < pages.size() / 2 ? 1 : 2);
      TPage* p = nullptr;
      EXPECT_TRUE(f.GetPage(at, pages[k], p));
      if (!p) return references;
      references.push_back(p->GetEntryReference(1));
      f.ReleasePage(p);
    }
    return references;
  };
  const std::vector<TCase> cases = {
      {"opened and closed", [] {}},
      {"pages of two indexes read", [&] { readAll(*file, *pos); }},
      {"pages changed and never written",
       [&] {
         readAll(*file, *pos);
         for (int i = 0; i < 3; ++i) NewLeaf(2);
         pos->SetCurrentIndex(1);
         TPage* p = Get(pages[0]);
         p->SetEntryReference(1, 555);
         file->ReleasePage(p);
       }},
      {"a cache raised and grown past its first table, the buffers grown",
       [&] {
         file->RaiseCacheCapacity(200);
         for (int i = 0; i < 90; ++i) NewLeaf(2);
         file->FlushPages(false);
         file->SetReadBufferSize(64 * 4096);
         file->SetWriteBufferSize(64 * 4096);
       }},
      {"a temporary index with pages",
       [&] {
         file->AddSecondaryIndex(Def("T", {}, true));
         NewLeaf(3);
         NewLeaf(3);
       }},
      {"an index deleted, the next one's pages moved to its slot",
       [&] {
         pos->SetCurrentIndex(2);
         for (size_t k = pages.size() / 2; k < pages.size(); ++k) file->ReleasePage(Get(pages[k]));
         file->DeleteIndexDescriptor(1, true);
         EXPECT_EQ(file->CachedPageCount(1), pages.size() / 2);
       }},
      {"pages dropped by a discard, then read again",
       [&] {
         table.inTransaction = true;
         NewLeaf(1);
         readAll(*file, *pos);
         file->ClearPageCache(false);
         table.inTransaction = false;
         for (int i : {1, 2}) EXPECT_EQ(file->CachedPageCount(i), 0u) << "index " << i;
         readAll(*file, *pos);
       }},
      {"opened exclusive and read-only",
       [&] {
         file->Close();
         file->SetExclusive(true);
         file->SetReadOnly(true);
         file->Open();
         readAll(*file, *pos);
       }},
      {"the session's index buffers smaller for the next open",
       [&] {
         readAll(*file, *pos);
         table.settings.IndexBufferBytes = 3 * 8192;
       }},
  };
  const int defaultBuffers = table.settings.IndexBufferBytes;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    table.settings.IndexBufferBytes = defaultBuffers;
    MakeFile();
    pages.clear();
    for (uint8_t index : {1, 1, 1, 2, 2, 2}) pages.push_back(NewLeaf(index));
    file->FlushPages(false);
    file->WriteHeader(false);
    file->Close();
    // From a reset object, as the next open of a kept table is.
    ASSERT_TRUE(file->ResetClosed());
    file->SetFileName(path);
    file->Open();

    c.use();
    const uint64_t definitions = file->DefinitionSerial();
    EXPECT_FALSE(file->ResetClosed()) << "refused while open";
    file->Close();

    // Another writer changes a page of each index.
    {
      auto other = Reopened();
      TIndexPosition at(*other, table);
      for (size_t k : {size_t(0), pages.size() - 1}) {
        at.SetCurrentIndex(k == 0 ? 1 : 2);
        TPage* p = nullptr;
        ASSERT_TRUE(other->GetPage(at, pages[k], p));
        p->SetEntryReference(1, 9000 + uint32_t(k));
        other->ReleasePage(p);
      }
      other->FlushPages(false);
      other->WriteHeader(true);
    }

    ASSERT_TRUE(file->ResetClosed());
    EXPECT_NE(file->DefinitionSerial(), definitions);
    auto made = std::make_unique<TRecordingIndexFile>(table);
    ExpectSameState(*file, *made);

    for (TIndexFile* f : {static_cast<TIndexFile*>(file.get()), static_cast<TIndexFile*>(made.get())}) {
      f->SetFileName(path);
      f->Open();
    }
    ExpectSameState(*file, *made);
    pos = std::make_unique<TIndexPosition>(*file, table);
    TIndexPosition madePos(*made, table);
    const auto fromReset = readAll(*file, *pos);
    EXPECT_EQ(fromReset, readAll(*made, madePos));
    ASSERT_EQ(fromReset.size(), pages.size());
    EXPECT_EQ(fromReset.front(), 9000u);
    EXPECT_EQ(fromReset.back(), 9000u + pages.size() - 1);
    ExpectSameState(*file, *made);
    made->Close();
    file->Close();
  }
  table.settings.IndexBufferBytes = defaultBuffers;
  // A file never opened resets too.
  pos.reset();
  file = NewFile();
  ASSERT_TRUE(file->ResetClosed());
  auto made = std::make_unique<TRecordingIndexFile>(table);
  ExpectSameState(*file, *made);
}

// Emptying the pages clears the page pointers of every descriptor, however
// they came to point at a page: the header is the one before with all 33
// descriptors' root, free-chain and data-root pointers cleared one by one.
TEST_F(PageCacheTest, EmptiedPagesLeaveNoDescriptorPointingAtAPage) {
  struct TCase {
    const char* name;
    std::function<void()> use;
  };
  uint32_t leaf = 0;
  const std::vector<TCase> cases = {
      {"a root, a free chain and a data root set",
       [&] {
         file->SetRootPageNumber(1, leaf);
         file->SetFirstFreePage(2, 3);
         file->SetDataRootPageNumber(IndexNumber::Deleted, 4);
       }},
      {"a page freed",
       [&] {
         pos->SetCurrentIndex(1);
         file->DeallocatePage(*pos, Get(leaf));
       }},
      {"the header read again from the file",
       [&] {
         file->SetRootPageNumber(2, leaf);
         file->FlushPages(false);
         file->WriteHeader(true);
         file->Close();
         file->Open();
       }},
      {"another writer's header taken",
       [&] {
         file->FlushPages(false);
         file->WriteHeader(true);
         // Opened again as a shared file, beside the other writer.
         file->Close();
         file->Open();
         {
           auto other = Reopened();
           other->SetRootPageNumber(2, 5);
           other->SetFirstFreePage(IndexNumber::Text, 6);
           other->WriteHeader(true);
         }
         EXPECT_TRUE(file->HeaderChanged());
       }},
      {"an index deleted, the next one's root moved to its slot",
       [&] {
         file->SetRootPageNumber(2, leaf);
         file->DeleteIndexDescriptor(1, true);
       }},
      {"a header put back",
       [&] {
         TIndexHeader h = file->Header();
         h.Descriptor(7).SetRootPage(9);
         h.Descriptor(IndexNumber::Text).SetDataRootPage(8);
         file->RestoreHeader(h);
       }},
      {"a temporary index with a root",
       [&] {
         file->AddSecondaryIndex(Def("T", {}, true));
         file->SetRootPageNumber(3, 1);
       }},
      {"emptied once, then a root set again",
       [&] {
         file->SetRootPageNumber(1, leaf);
         file->EmptyPages();
         file->SetRootPageNumber(2, 3);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile();
    leaf = NewLeaf(1);
    NewLeaf(2);
    c.use();
    TIndexHeader expected = file->Header();
    for (int i = 0; i < IndexFileLimits::DescriptorCount; ++i) {
      TIndexDescriptor& d = expected.Descriptor(i);
      d.SetRootPage(0);
      d.SetFirstFreePage(0);
      d.SetDataRootPage(0);
    }
    expected.SetVersion(IndexFileLimits::FormatVersion);
    expected.SetNextPageNumber(1);
    expected.SetRecordCount(0);
    expected.SetModified(true);
    file->EmptyPages();
    const auto bytes = [](const TIndexHeader& h) {
      return std::vector<uint8_t>(h.Data(), h.Data() + TIndexHeader::Size);
    };
    EXPECT_TRUE(bytes(file->Header()) == bytes(expected));
  }
}

}  // namespace
