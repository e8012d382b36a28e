// The in-place sort of a result table, in memory and through temporary runs.
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

#include "db/storage/FileList.h"
#include "tests/db/storage/DataFileTestSupport.h"

namespace {

struct TRow {
  int32_t id;
  std::string name;
};

// Counts the directory's entries by walking from the first to the end iterator, which is what the
// default-constructed one is. A folder that does not exist makes the constructor throw.
size_t FilesIn(const std::filesystem::path& dir) {
  return size_t(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// A result table of Id and Name rows. With `small` the cache holds 4 records
// and a sort run 7, so that a sort has to go through temporary files.
struct TSortTable : TTestTable {
  // A folder apart from the table's own, so that anything FilesIn finds here is a temporary file
  // of the sort.
  TTempDir privateDir;
  std::vector<TFieldDescriptor> fields = IdNameFields();

  TSortTable(const std::string& path, bool small, bool memory = false) : TTestTable(path, memory) {
    owner.settings.PrivateDir = privateDir.path().string();
    owner.internalPrimary = true;
    if (small) {
      // A record of this table takes 36 bytes, so 144 bytes are room for four.
      owner.settings.RecordCacheBytes = 36 * 4;
      owner.settings.RecordCacheCount = 7;
    }
    Create(fields);
  }
  void Fill(const std::vector<TRow>& rows) {
    for (const TRow& r : rows) AppendRecord(*file, r.id, r.name);
    Commit();
  }
  // Reads the slots in file order and checks on the way that a record's auto-increment value and
  // the number in its image equal its slot number. After a sort this shows that the records were
  // renumbered 1, 2, 3 and not moved with their old numbers.
  std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    for (uint32_t n = 1; n <= file->GetPhysicalRecordCount(); ++n) {
      TRecord* r = nullptr;
      EXPECT_TRUE(file->GetRecord(nullptr, n, true, false, true, r));
      EXPECT_EQ(r->GetAutoIncValue(), n) << "renumbered";
      EXPECT_EQ(LoadU32(r->GetBuffer() + 1), n);
      rows.push_back({GetId(*r), GetName(*r)});
      file->ReleaseRecord(r);
    }
    return rows;
  }
  // Sorts by the named fields (a leading '-' sorts that field descending).
  void Sort(std::vector<std::string> by, bool distinct = false, int32_t limit = -1, bool grouping = false,
            TSortCallback group = nullptr, TSortCallback filter = nullptr, void* data = nullptr) {
    std::vector<TFieldDescriptor> sortFields;
    for (std::string name : by) {
      bool descending = name[0] == '-';
      if (descending) name.erase(0, 1);
      TFieldDescriptor d;
      EXPECT_TRUE(file->FindFieldByName(name, d));
      d.SetDescending(descending);
      sortFields.push_back(d);
    }
    // The pointers are collected after sortFields is complete: push_back can move the descriptors
    // to new storage, which would leave earlier pointers dangling.
    std::vector<const TFieldDescriptor*> pointers;
    for (const auto& d : sortFields) pointers.push_back(&d);
    file->SortRecords(uint16_t(pointers.size()), pointers.data(), false, distinct, data, grouping, group, false,
                      nullptr, filter != nullptr, filter, limit);
    // Writes the header the sort left in memory, so that a reopened table has the new record
    // count.
    file->WriteHeader(false);
  }
};

// The same seed gives the same rows on every run, as the output of mt19937 is fixed by the
// standard. Ids go from -500 to 499, so signed order matters, and names repeat once count exceeds
// distinctNames.
std::vector<TRow> RandomRows(int count, int distinctNames, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TRow> rows;
  for (int i = 0; i < count; ++i)
    rows.push_back({int32_t(rng() % 1000) - 500, "name" + std::to_string(rng() % unsigned(distinctNames))});
  return rows;
}

bool SameRows(const std::vector<TRow>& a, const std::vector<TRow>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const TRow& x, const TRow& y) {
           return x.id == y.id && x.name == y.name;
         });
}

TEST(RecordSort, InMemoryWhenEveryRecordIsCached) {
  TTempDir dir;
  TSortTable t(dir.file("R.DAT"), false);
  auto rows = RandomRows(40, 5, 1);
  t.Fill(rows);
  ASSERT_EQ(t.file->CachedRecordCount(), 40u);
  t.Sort({"Name", "-Id"});
  auto expect = rows;
  std::stable_sort(expect.begin(), expect.end(), [](const TRow& a, const TRow& b) {
    return a.name != b.name ? a.name < b.name : a.id > b.id;
  });
  t.Reopen();
  EXPECT_TRUE(SameRows(t.Rows(), expect));
  EXPECT_EQ(FilesIn(t.privateDir.path()), 0u);
  EXPECT_EQ(t.owner.recordCount, -1) << "a plain sort keeps every record";
}

TEST(RecordSort, ThroughRunsEqualValuesKeepInsertionOrder) {
  TTempDir dir;
  TSortTable t(dir.file("R.DAT"), true);
  // With 100 rows and six names, many rows tie on Name, and their Ids show whether ties kept their
  // order. At 7 records a run this takes 15 runs.
  auto rows = RandomRows(100, 6, 2);
  t.Fill(rows);
  ASSERT_LT(t.file->CachedRecordCount(), 100u);
  t.Sort({"Name"});
  auto expect = rows;
  std::stable_sort(expect.begin(), expect.end(), [](const TRow& a, const TRow& b) { return a.name < b.name; });
  t.Reopen();
  EXPECT_TRUE(SameRows(t.Rows(), expect));
  EXPECT_EQ(FilesIn(t.privateDir.path()), 0u) << "every run file is deleted";
}

TEST(RecordSort, DistinctAndLimitCutTheFile) {
  struct Case {
    bool small;
    bool distinct;
    int32_t limit;
  } cases[] = {{false, true, -1}, {true, true, -1}, {true, true, 4}, {false, false, 3}, {true, false, 3},
               {true, false, 0}, {false, false, 0}, {true, false, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "runs " << c.small << " distinct " << c.distinct << " limit " << c.limit);
    TTempDir dir;
    TSortTable t(dir.file("R.DAT"), c.small);
    auto rows = RandomRows(60, 9, 3);
    t.Fill(rows);
    t.Sort({"Name"}, c.distinct, c.limit);
    auto expect = rows;
    std::stable_sort(expect.begin(), expect.end(), [](const TRow& a, const TRow& b) { return a.name < b.name; });
    // std::unique keeps the first row of each name, which after the stable sort is the one
    // inserted first; the distinct sort has to keep the same row.
    if (c.distinct)
      expect.erase(std::unique(expect.begin(), expect.end(), [](const TRow& a, const TRow& b) { return a.name == b.name; }),
                   expect.end());
    // The limit counts the rows left after duplicates are gone. -1 means no limit, while 0 is a
    // real limit and empties the table.
    if (c.limit >= 0 && expect.size() > size_t(c.limit)) expect.resize(size_t(c.limit));
    // A distinct or limited sort reports its count even when nothing is cut: the limit of 1000
    // leaves all 60 rows and gives 60, where a plain sort leaves -1.
    EXPECT_EQ(t.owner.recordCount, int64_t(expect.size()));
    EXPECT_EQ(t.file->GetHeader().NextRecordNumber(), expect.size() + 1);
    // A limit of 3 leaves 127 + 1536 + 108 = 1771 bytes: the slots past the kept rows are cut off
    // the file.
    EXPECT_EQ(std::filesystem::file_size(t.path), 127 + 2 * 768 + expect.size() * 36);
    t.Reopen();
    EXPECT_TRUE(SameRows(t.Rows(), expect));
    EXPECT_EQ(FilesIn(t.privateDir.path()), 0u);
  }
}

// Group callbacks count the group's records into the output record's Id; the
// filter keeps groups of at least two.
bool CountGroup(void*, bool newGroup, uint8_t* a, uint8_t* b) {
  // Offset 10 of the output record b is the Id's value. The first row of a group overwrites its Id
  // with 1 and later rows add to it, so three rows give 1, 2, 3.
  if (newGroup) StoreI32(b + 10, 1);
  else StoreI32(b + 10, LoadI32(b + 10) + 1);
  return true;
}
struct TFilterLog {
  int calls = 0;
  // Files in the private folder while the output was being merged.
  std::filesystem::path privateDir;
  size_t mostFiles = 0;
  // Files registered in the process's file list meanwhile.
  size_t mostRegistered = 0;
};
bool AtLeastTwo(void* data, bool, uint8_t* a, uint8_t*) {
  auto& log = *static_cast<TFilterLog*>(data);
  ++log.calls;
  log.mostFiles = std::max(log.mostFiles, FilesIn(log.privateDir));
  log.mostRegistered = std::max(log.mostRegistered, GlobalFileList().Count());
  // The filter gets the finished group in a, so its Id already holds the row count.
  return LoadI32(a + 10) >= 2;
}

TEST(RecordSort, GroupingCountsAndFiltersGroups) {
  for (bool small : {false, true}) {
    for (int32_t limit : {-1, 2}) {
      SCOPED_TRACE(testing::Message() << "runs " << small << " limit " << limit);
      TTempDir dir;
      TSortTable t(dir.file("R.DAT"), small);
      auto rows = RandomRows(50, 12, 4);
      // One row whose name sorts behind the others makes a group of one at the very end, which the
      // filter has to drop.
      rows.push_back({0, "zsingle"});
      t.Fill(rows);
      TFilterLog log;
      log.privateDir = t.privateDir.path();
      t.Sort({"Name"}, false, limit, true, CountGroup, AtLeastTwo, &log);
      std::map<std::string, int> counts;
      for (const TRow& r : rows) ++counts[r.name];
      std::vector<TRow> expect;
      for (const auto& [name, n] : counts)
        if (n >= 2) expect.push_back({n, name});
      // At least two groups have to pass the filter here, as resize would fill up with empty rows.
      if (limit >= 0) expect.resize(size_t(limit));
      t.Reopen();
      EXPECT_TRUE(SameRows(t.Rows(), expect)) << "the last group kept has counted all its records";
      EXPECT_EQ(t.owner.recordCount, int64_t(expect.size()));
      EXPECT_GT(log.calls, 0);
      // 51 records in runs of 7: 8 temporary files; none for a sort in memory.
      EXPECT_EQ(log.mostFiles, small ? 8u : 0u);
      EXPECT_EQ(FilesIn(t.privateDir.path()), 0u);
    }
  }
}

TEST(RecordSort, FreeSlotsAreNotSortedIn) {
  for (bool small : {false, true}) {
    SCOPED_TRACE(small);
    TTempDir dir;
    TSortTable t(dir.file("R.DAT"), small);
    // The constructor turned internalPrimary on, which passes freed slots over; with it off the
    // table keeps an ordinary free chain.
    t.owner.internalPrimary = false;
    t.Fill(RandomRows(30, 30, 5));
    for (uint32_t n : {4u, 9u, 20u}) {
      TRecord* r = nullptr;
      ASSERT_TRUE(t.file->GetRecord(nullptr, n, false, false, true, r));
      t.file->DeallocateRecord(r);
      t.file->ReleaseRecord(r);
    }
    t.Commit();
    t.Sort({"Id"});
    // 30 rows less the three freed slots. Skipping free slots changes the count, so the owner is
    // told it even without distinct or a limit.
    EXPECT_EQ(t.owner.recordCount, 27);
    EXPECT_EQ(t.file->GetHeader().FirstFreeRecord(), 0u) << "no stale chain into the new order";
    t.Reopen();
    auto out = t.Rows();
    ASSERT_EQ(out.size(), 27u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const TRow& a, const TRow& b) { return a.id < b.id; }));
  }
}

TEST(RecordSort, EncryptedResultTableSortsThroughRuns) {
  TTempDir dir;
  TSortTable t(dir.file("R.DAT"), true);
  t.file->Close();
  std::filesystem::remove(t.path);
  t.Reset();
  t.Create(t.fields, true, "pw", "");
  auto rows = RandomRows(40, 40, 6);
  t.Fill(rows);
  t.Sort({"-Id"});
  auto expect = rows;
  std::stable_sort(expect.begin(), expect.end(), [](const TRow& a, const TRow& b) { return a.id > b.id; });
  t.Reopen();
  EXPECT_TRUE(SameRows(t.Rows(), expect));
}

// Text order follows the table's collation; nulls sort first, and last when
// descending.
TEST(RecordSort, TextOrderFollowsTheTableLanguage) {
  struct Case {
    // Language 0 orders by byte value: Z is 0x5A, a is 0x61 and the accented letter 0xE4 comes
    // last. With 0x0407 the letters follow the alphabet whatever their case.
    uint16_t languageId;
    bool descending;
    std::vector<std::string> order;  // "" stands for null
  } cases[] = {
      {0, false, {"", "Z", "a", "b", "\xE4"}},
      {0, true, {"\xE4", "b", "a", "Z", ""}},
      // The collation ignores accents: "\xE4" equals "a" and, inserted
      // first, stays in front of it either way.
      {0x0407, false, {"", "\xE4", "a", "b", "Z"}},
      {0x0407, true, {"Z", "b", "\xE4", "a", ""}},
  };
  for (const auto& c : cases) {
    for (bool small : {false, true}) {
      SCOPED_TRACE(testing::Message() << "language " << c.languageId << " descending " << c.descending << " runs "
                                      << small);
      TTempDir dir;
      TSortTable t(dir.file("R.DAT"), small);
      t.file->Close();
      t.file->DeleteFile();
      t.Reset();
      t.Create(t.fields, false, "", "", c.languageId);
      t.Fill({{1, "b"}, {2, ""}, {3, "\xE4"}, {4, "Z"}, {5, "a"}, {6, "b"}});
      t.Sort({c.descending ? "-Name" : "Name"});
      t.Reopen();
      std::vector<std::string> names;
      // Neighbouring equal names are folded into one, so the two b rows give five names from six
      // rows. Equal names that did not end up side by side would show twice and fail the
      // comparison.
      for (const TRow& r : t.Rows())
        if (names.empty() || names.back() != r.name) names.push_back(r.name);
      EXPECT_EQ(names, c.order);
    }
  }
}

// Result tables of an in-memory directory sort through memory files that
// are deleted from the file list afterwards.
TEST(RecordSort, MemoryTableSortsThroughMemoryRuns) {
  TSortTable t("MEMORY\\R.DAT", true, true);
  auto rows = RandomRows(60, 7, 8);
  t.Fill(rows);
  // Taken after the table is filled, so that the difference during the sort is the run files
  // alone: eight runs of 7 and one of 4.
  size_t filesBefore = GlobalFileList().Count();
  TFilterLog log;
  log.privateDir = t.privateDir.path();
  t.Sort({"Name"}, false, -1, true, CountGroup, AtLeastTwo, &log);
  EXPECT_EQ(GlobalFileList().Count(), filesBefore);
  EXPECT_EQ(log.mostFiles, 0u) << "nothing on disk";
  EXPECT_EQ(log.mostRegistered, filesBefore + 9) << "60 records in runs of 7";
  std::map<std::string, int> counts;
  for (const TRow& r : rows) ++counts[r.name];
  std::vector<TRow> expect;
  for (const auto& [name, n] : counts)
    if (n >= 2) expect.push_back({n, name});
  t.Reopen();
  EXPECT_TRUE(SameRows(t.Rows(), expect));
  t.file->Close();
  t.file->DeleteFile();
}

bool Explode(void*, bool, uint8_t*, uint8_t*) { throw std::runtime_error("callback failed"); }

TEST(RecordSort, FailureLeavesNoTemporaryFile) {
  TTempDir dir;
  TSortTable t(dir.file("R.DAT"), true);
  t.Fill(RandomRows(50, 5, 7));
  // The exception from the callback has to reach the caller unchanged, with the runs of the 50
  // rows deleted on the way.
  EXPECT_THROW(t.Sort({"Name"}, false, -1, true, Explode), std::runtime_error);
  EXPECT_EQ(FilesIn(t.privateDir.path()), 0u);
  // The private folder gone: the first run cannot be created.
  TTempDir other;
  t.owner.settings.PrivateDir = (other.path() / "missing").string();
  // ErrorCodeOf gives 0 when nothing is raised, so this asks for some error without fixing which
  // one.
  EXPECT_NE(ErrorCodeOf([&] { t.Sort({"Name"}); }), 0);
}

}  // namespace
