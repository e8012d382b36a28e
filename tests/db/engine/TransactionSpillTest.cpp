// Transactions larger than what a session keeps of them in memory: past its
// transaction buffer size each table file's changed records, index pages
// and BLOB blocks go to a private temporary file and are read back from
// there. The transaction must still read its own changes, commit and roll
// back exactly as one held in memory, and another process must see nothing
// of it before the commit, nor after the writer is killed in its middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/MappedReads.h"
#include "db/storage/Page.h"
#include "db/storage/SpillFile.h"
#include "tests/db/HeaderClock.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

namespace Col {
constexpr uint16_t Id = 1, Name = 2, Notes = 3;
}

// "Big": Id (primary), Name (index ByName), Notes (memo, 512-byte blocks).
TTableDefinition BigDefinition() {
  std::vector<TFieldDescriptor> fields = {MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20),
                                          MakeField("Notes", DataType::Blob, 0, SubType::Memo)};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions indexes{};
  indexes[0].SetFieldNumber(0, Col::Id);
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, Col::Name);
  TTableDefinitionChecks("Test", "Big", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 1, false,
                                                                       false);
  TTableDefinition d;
  d.Fields = fields;
  d.BlobBlockSize = 512;
  d.IndexDescriptors = {indexes[0], indexes[1]};
  return d;
}

struct TRow {
  std::string name;
  std::string memo;
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;

// Memos from none to three blocks and more, so that chains grow, shrink and
// go.
TRow MakeRow(int32_t id, int version) {
  static const size_t kLengths[] = {0, 40, 700, 1500};
  TRow row;
  row.name = "n" + std::to_string((id * 7919 + version * 104729) % 100000);
  const std::string word = "w" + std::to_string(id) + "v" + std::to_string(version) + " ";
  while (row.memo.size() < kLengths[size_t(id + version) % 4]) row.memo += word;
  row.memo.resize(kLengths[size_t(id + version) % 4]);
  return row;
}

void Check(uint16_t code) {
  if (code != 0) throw EZEFTAREngineError(code);
}

std::unique_ptr<TDataCursor> OpenBig(TDataDirectory* dir) {
  auto c = std::make_unique<TDataCursor>(dir);
  c->SetTableName("Big");
  c->OpenCursor();
  return c;
}

void PutRow(TDataCursor& c, std::vector<uint8_t>& b, int32_t id, const TRow& row) {
  c.PutField(Col::Id, b.data(), &id);
  c.PutField(Col::Name, b.data(), row.name.c_str());
  uint32_t size = 0;
  Check(c.OpenBlob(Col::Notes, b.data(), 2, false, true, size));
  if (!row.memo.empty()) Check(c.PutBlob(Col::Notes, b.data(), 0, row.memo.data(), uint32_t(row.memo.size())));
  if (size > row.memo.size()) Check(c.TruncateBlob(Col::Notes, b.data(), uint32_t(row.memo.size())));
}

// Stands on the row with that Id, its record in b.
bool FindRow(TDataCursor& c, std::vector<uint8_t>& b, int32_t id) {
  c.SwitchIndex(IndexNumber::Primary);
  std::vector<uint8_t> key(c.RecordBufferSize());
  c.ClearRecordBuffer(key.data());
  c.PutField(Col::Id, key.data(), &id);
  return c.Find(false, key.data(), 1, false, 0, b.data());
}

void Append(TDataCursor& c, int32_t id, const TRow& row) {
  std::vector<uint8_t> b(c.RecordBufferSize());
  c.InitRecord(b.data());
  PutRow(c, b, id, row);
  c.AppendRecord(b.data());
}

void Modify(TDataCursor& c, int32_t id, const TRow& row) {
  std::vector<uint8_t> b(c.RecordBufferSize());
  if (!FindRow(c, b, id)) throw std::runtime_error("row " + std::to_string(id) + " not found");
  PutRow(c, b, id, row);
  c.ModifyRecord(b.data());
}

void Delete(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> b(c.RecordBufferSize());
  if (!FindRow(c, b, id)) throw std::runtime_error("row " + std::to_string(id) + " not found");
  c.DeleteRecord(b.data());
}

// The rows as the table gives them through the primary index, memos
// included; ByName must give the same rows and the record count agree, else
// the result is empty with a row 0 that says what differed.
TRows ReadRows(TDataCursor& c) {
  TRows rows;
  std::vector<uint8_t> b(c.RecordBufferSize());
  auto ids = [&](uint8_t index) {
    std::vector<int32_t> found;
    c.SwitchIndex(index);
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
      bool isNull = true;
      int32_t id = 0;
      c.GetField(Col::Id, b.data(), isNull, &id);
      found.push_back(id);
      if (index != IndexNumber::Primary) continue;
      TRow row;
      char name[32] = {};
      c.GetField(Col::Name, b.data(), isNull, name);
      row.name = name;
      uint32_t size = 0;
      Check(c.OpenBlob(Col::Notes, b.data(), 1, false, false, size));
      row.memo.assign(size, '\0');
      uint32_t got = 0;
      if (size) Check(c.GetBlob(Col::Notes, b.data(), 0, row.memo.data(), size, got));
      c.FreeBlob(Col::Notes, b.data(), false);
      rows[id] = row;
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<int32_t> primary = ids(IndexNumber::Primary);
  const std::vector<int32_t> byName = ids(1);
  if (primary != byName || primary.size() != rows.size() || rows.size() != c.GetTableRecordCount())
    return {{0, {"indexes disagree", ""}}};
  return rows;
}

// The rows as another program sees them: a session of its own.
TRows ReadRowsElsewhere(const std::string& folder) {
  TDataSession s(false);
  TDataDirectory* d = s.OpenDataDir("Test", folder, false);
  auto c = OpenBig(d);
  TRows rows = ReadRows(*c);
  c->CloseCursor();
  return rows;
}

// The work of one transaction over the rows the model holds, done on the
// model and, when there is a cursor, on the table: new versions of rows
// carry the given version number.
enum class TWork { Insert, Update, Delete, Mixed };
constexpr int32_t kBaseRows = 800;

void DoWork(TWork work, TDataCursor* c, TRows& model, int version) {
  std::vector<int32_t> ids;
  for (const auto& [id, row] : model) ids.push_back(id);
  const int32_t next = ids.empty() ? 1 : ids.back() + 1;
  auto insert = [&](int32_t count) {
    for (int32_t id = next; id < next + count; ++id) {
      model[id] = MakeRow(id, version);
      if (c) Append(*c, id, model[id]);
    }
  };
  // The rows whose place among the ids leaves remainder r divided by m.
  auto each = [&](size_t m, size_t r, const std::function<void(int32_t)>& f) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (i % m == r) f(ids[i]);
  };
  auto update = [&](int32_t id) {
    model[id] = MakeRow(id, version);
    if (c) Modify(*c, id, model[id]);
  };
  auto remove = [&](int32_t id) {
    model.erase(id);
    if (c) Delete(*c, id);
  };
  switch (work) {
    case TWork::Insert: insert(kBaseRows); break;
    case TWork::Update: each(1, 0, update); break;
    case TWork::Delete:
      for (size_t r : {1, 2, 3}) each(4, r, remove);
      break;
    case TWork::Mixed:
      each(3, 0, remove);
      each(3, 1, update);
      insert(kBaseRows / 2);
      break;
  }
}

// The table's three files copied from one folder into a new one, to.
void CopyTableFiles(const std::string& table, const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directory(to);
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) std::filesystem::copy_file(from / (table + ext), to / (table + ext));
}

class TransactionSpill : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    privateDir = folder.path() / "private";
    std::filesystem::create_directory(privateDir);
    session->SetPrivateDir(privateDir.string());
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Big", BigDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    // The rows to start from, in one transaction that stays in memory.
    auto c = OpenBig(dir);
    dir->StartTxn(false);
    for (int32_t id = 1; id <= kBaseRows; ++id) Append(*c, id, before[id] = MakeRow(id, 0));
    dir->CommitTxn(true, false, false);
    c->CloseCursor();
    // Small enough that every file of the table spills in each case.
    session->SetTransactionBufferSize(8 * 1024);
  }
  // Bytes each of the table's files holds in its spill file.
  static std::array<int64_t, 3> Spilled(TDataCursor& c) {
    TDataTable* t = c.DataTable();
    return {t->DataFile().Handler().SpillBytes(), t->IndexFile().Handler().SpillBytes(),
            t->BlobFile().Handler().SpillBytes()};
  }
  bool Verified() {
    TDataCursor c(dir);
    c.SetTableName("Big");
    c.SetExclusive(true);
    std::string log;
    c.SetLogCallback([&](TDataCursor&, const std::string& line) { log += line + "\n"; });
    const bool ok = c.RepairTable(true, false, false, false, false);
    EXPECT_TRUE(ok) << log;
    return ok;
  }

  std::filesystem::path privateDir;
  TRows before;
};

TEST_F(TransactionSpill, ALargeTransactionCommitsAndRollsBackAsOneHeldInMemory) {
  struct TCase {
    const char* name;
    TWork work;
    bool commit;
    // Which files must have spilled: data, index, BLOB.
    std::array<bool, 3> spills;
  } cases[] = {
      // Each case starts from what the one before left.
      {"insert, rollback", TWork::Insert, false, {true, true, true}},
      {"insert, commit", TWork::Insert, true, {true, true, true}},
      {"update, rollback", TWork::Update, false, {true, true, true}},
      {"update, commit", TWork::Update, true, {true, true, true}},
      {"delete, rollback", TWork::Delete, false, {true, true, false}},
      {"delete, commit", TWork::Delete, true, {true, true, false}},
      {"delete, update and insert, rollback", TWork::Mixed, false, {true, true, true}},
      {"delete, update and insert, commit", TWork::Mixed, true, {true, true, true}},
  };
  const std::string path = folder.path().string();
  int version = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    ++version;
    const TRows start = ReadRowsElsewhere(path);
    ASSERT_TRUE(start == before);
    TRows changed = start;
    DoWork(k.work, nullptr, changed, version);
    const TRows after = k.commit ? changed : start;
    TForkedChild other([&](TForkedChild& self) {
      if (!self.Wait(60000)) return 2;
      const bool unchanged = ReadRowsElsewhere(path) == start;
      self.Signal();
      if (!self.Wait(60000)) return 3;
      return unchanged ? (ReadRowsElsewhere(path) == after ? 0 : 4) : 1;
    });
    auto c = OpenBig(dir);
    dir->StartTxn(false);
    TRows model = start;
    DoWork(k.work, c.get(), model, version);
    const std::array<int64_t, 3> spilled = Spilled(*c);
    for (size_t f = 0; f < 3; ++f)
      if (k.spills[f]) { EXPECT_GT(spilled[f], 0) << "file " << f << " kept all its changes in memory"; }
    // The transaction reads its own changes back, from memory and from the
    // spill file alike.
    EXPECT_TRUE(ReadRows(*c) == model);
    // Nothing named in the private folder: a kill leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(privateDir));
    other.Signal();
    ASSERT_TRUE(other.Wait(60000));
    if (k.commit)
      dir->CommitTxn(true, false, false);
    else
      dir->RollbackTxn(false);
    EXPECT_EQ((std::array<int64_t, 3>{0, 0, 0}), Spilled(*c));
    EXPECT_TRUE(ReadRows(*c) == after);
    c->CloseCursor();
    other.Signal();
    EXPECT_EQ(0, other.Join()) << "1: the other process saw the transaction before its commit; 4: not the rows after";
    EXPECT_TRUE(Verified());
    if (HasFailure()) return;
    before = after;
  }
}

TEST_F(TransactionSpill, AWriterKilledInALargeTransactionLeavesTheTableAsBefore) {
  const std::string path = folder.path().string();
  const std::string privatePath = privateDir.string();
  TForkedChild writer([&](TForkedChild& self) {
    TDataSession s(false);
    s.SetPrivateDir(privatePath);
    s.SetTransactionBufferSize(8 * 1024);
    TDataDirectory* d = s.OpenDataDir("Test", path, false);
    auto c = OpenBig(d);
    d->StartTxn(false);
    TRows model = before;
    DoWork(TWork::Mixed, c.get(), model, 1);
    const std::array<int64_t, 3> spilled = Spilled(*c);
    if (spilled[0] == 0 || spilled[1] == 0 || spilled[2] == 0) return 1;
    self.Signal();  // in the middle of the transaction, its changes spilled
    for (;;) self.Wait(60000);
  });
  ASSERT_TRUE(writer.Wait(120000));
  EXPECT_TRUE(std::filesystem::is_empty(privateDir));
  writer.Kill();
  EXPECT_EQ(-1, writer.Join());
  EXPECT_TRUE(std::filesystem::is_empty(privateDir));
  EXPECT_TRUE(Verified());
  EXPECT_TRUE(ReadRowsElsewhere(path) == before);
  // The kill took the write mutex with it: the next writer goes on.
  auto c = OpenBig(dir);
  dir->StartTxn(false);
  Modify(*c, 5, before[5] = MakeRow(5, 9));
  dir->CommitTxn(true, false, false);
  c->CloseCursor();
  EXPECT_TRUE(ReadRowsElsewhere(path) == before);
}


// The table's files as another program reads them, but for the clock time
// of the last header write; with counters, also each file's change counter
// (the four bytes that lead it), which moves once more for every header
// write a spilled commit adds.
std::string TableBytes(const std::filesystem::path& folder, bool counters = true) {
  auto bytes = [&](const char* ext) {
    std::ifstream in(folder / (std::string("Big") + ext), std::ios::binary);
    std::string file(std::istreambuf_iterator<char>(in), {});
    if (!counters && file.size() >= 4) file.replace(0, 4, 4, '\0');
    return file;
  };
  std::string data = bytes(".DAT");
  ZeroHeaderClock(data);
  return data + "|IDX|" + bytes(".IDX") + "|BLB|" + bytes(".BLB");
}

// A transaction reads its memos back while the BLOB file's last blocks lie
// in the cache alone, past the file's end and past what its spill file
// holds: a read of a block ahead of them comes back short, as it may for
// this process's own appended blocks, and is no read error.
TEST_F(TransactionSpill, MemosReadBackPastTheSpilledBlobBlocks) {
  TDataSession s(false);
  s.SetPrivateDir(privateDir.string());
  s.SetTransactionBufferSize(8 * 1024);
  TDataDirectory* d = s.OpenDataDir("Same", folder.path().string(), false);
  TRows model = before;
  int version = 0;
  for (const TWork work : {TWork::Mixed, TWork::Delete, TWork::Update, TWork::Insert, TWork::Mixed}) {
    for (const bool commit : {false, true}) {
      ++version;
      SCOPED_TRACE("version " + std::to_string(version));
      auto c = OpenBig(d);
      TRows changed = model;
      d->StartTxn(false);
      DoWork(work, c.get(), changed, version);
      bool same = false;
      EXPECT_NO_THROW(same = ReadRows(*c) == changed);
      EXPECT_TRUE(same);
      if (commit) {
        d->CommitTxn(true, false, false);
        model = changed;
      } else {
        d->RollbackTxn(false);
      }
      c->CloseCursor();
    }
  }
  EXPECT_TRUE(ReadRowsElsewhere(folder.path().string()) == model);
}

// The same transactions on copies of the table, one kept in memory whole,
// the others past a small buffer with the spill file read back through
// read calls or through a mapping of it, and written again through read
// calls or that mapping (new bytes reach the spill file after 2 KB rather
// than 256 KB, so that pages written again find their old place there):
// every copy's files end byte for byte alike, and until each commit
// another process reads the tables as they were. The spilled index pages
// are found by their units' probe, or (one copy) through the ranges' map
// alone. Each index's cache spills alone when it needs room, the others
// keeping their changed pages in memory, or (the last copy) every index's
// changed pages go at each spill.
TEST_F(TransactionSpill, SpilledTransactionsLeaveTheFilesOneInMemoryLeaves) {
  struct TVariant {
    const char* name;
    int32_t buffer;
    bool mapped;
    size_t pending;
    bool units;
    bool spillByIndex;
  };
  const TVariant variants[] = {
      {"spilled, read calls", 8 * 1024, false, 0, true, true},
      {"spilled, mapped", 8 * 1024, true, 0, true, true},
      {"in memory", 0, false, 0, true, true},
      {"spilled, written again through write calls", 8 * 1024, false, 2048, true, true},
      {"spilled, written again through the mapping", 8 * 1024, true, 2048, true, true},
      {"spilled, mapped, found through the map alone", 8 * 1024, true, 2048, false, true},
      {"spilled, every index's pages at each spill", 8 * 1024, true, 2048, true, false}};
  const TWork works[] = {TWork::Mixed, TWork::Delete};
  std::vector<std::string> results, counted;
  for (const TVariant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::filesystem::path copy = folder.path() / ("copy" + std::to_string(&v - variants));
    CopyTableFiles("Big", folder.path(), copy);
    TMappedReads::SetEnabled(v.mapped);
    TMappedReads::SetRepeatsBeforeMapping(0);
    TSpillFile::SetDefaultPendingBytes(v.pending);
    TSpillFile::SetUnitsEnabled(v.units);
    TIndexFile::SetSpillByIndex(v.spillByIndex);
    TDataSession s(false);
    s.SetPrivateDir(privateDir.string());
    s.SetTransactionBufferSize(v.buffer);
    TDataDirectory* d = s.OpenDataDir("Copy", copy.string(), false);
    TRows model = before;
    int version = 0;
    for (const TWork work : works) {
      for (const bool commit : {false, true}) {
        ++version;
        SCOPED_TRACE("version " + std::to_string(version));
        const TRows start = ReadRowsElsewhere(copy.string());
        const std::string files = TableBytes(copy);
        TForkedChild other([&](TForkedChild& self) {
          if (!self.Wait(60000)) return 2;
          return ReadRowsElsewhere(copy.string()) == start ? 0 : 1;
        });
        auto c = OpenBig(d);
        TRows changed = model;
        d->StartTxn(false);
        DoWork(work, c.get(), changed, version);
        EXPECT_EQ(v.buffer != 0, Spilled(*c)[1] > 0) << "version " << version;
        EXPECT_TRUE(ReadRows(*c) == changed) << "version " << version;
        EXPECT_EQ(files, TableBytes(copy)) << "version " << version;
        other.Signal();
        EXPECT_EQ(0, other.Join()) << "version " << version;
        if (commit) {
          d->CommitTxn(true, false, false);
          model = changed;
        } else {
          d->RollbackTxn(false);
          EXPECT_EQ(files, TableBytes(copy)) << "version " << version;
        }
        EXPECT_TRUE(ReadRows(*c) == model) << "version " << version;
        c->CloseCursor();
      }
    }
    results.push_back(TableBytes(copy));
    counted.push_back(TableBytes(copy, false));
  }
  TMappedReads::SetRepeatsBeforeMapping(256);
  TMappedReads::SetEnabled(true);
  TSpillFile::SetDefaultPendingBytes(0);
  TSpillFile::SetUnitsEnabled(true);
  TIndexFile::SetSpillByIndex(true);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_TRUE(results[3] == results[0]) << "written again through write calls";
  EXPECT_TRUE(results[4] == results[0]) << "written again through the mapping";
  EXPECT_TRUE(results[5] == results[0]) << "found through the map alone";
  EXPECT_TRUE(results[6] == results[0]) << "every index's pages at each spill";
  // Both spilled copies alike, change counters too; the one held in memory
  // alike but for its counters.
  EXPECT_TRUE(results[1] == results[0]) << "spilled with a mapping";
  EXPECT_TRUE(counted[2] == counted[0]) << "held in memory";
}


// Rows appended in one transaction leave the lower half of each primary
// index leaf split at the right edge stored compactly
// (TIndexTree::StoreLeftHalvesCompactly); the same transaction then reads,
// changes and deletes rows in those leaves, and in the leaves read in from
// the files, which keep their entries as stored in buffers of that size
// (TPage::KeepStoredPagesSmall) until a write spreads them. Copies of the
// table, with each and without, roll the transaction back and then commit
// it again: each reads its own rows, a rollback leaves the files as they
// were, and every copy's files end alike byte for byte.
TEST_F(TransactionSpill, RowsAppendedAndChangedAgainInOneTransactionLeaveTheFilesAlike) {
  struct TVariant {
    const char* name;
    bool compact;
    bool smallReads;
  };
  const TVariant variants[] = {{"left halves stored compactly", true, true},
                               {"left halves in slots", false, true},
                               {"pages read in take room for their slots", true, false}};
  // Enough for several splits of the primary index's right-edge leaf.
  constexpr int32_t kAppended = 1200;
  std::vector<std::string> results;
  for (const TVariant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::filesystem::path copy = folder.path() / ("append" + std::to_string(&v - variants));
    CopyTableFiles("Big", folder.path(), copy);
    TIndexTree::StoreLeftHalvesCompactly(v.compact);
    TPage::KeepStoredPagesSmall(v.smallReads);
    TDataSession s(false);
    s.SetPrivateDir(privateDir.string());
    s.SetTransactionBufferSize(0);
    TDataDirectory* d = s.OpenDataDir("Copy", copy.string(), false);
    TRows model = before;
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "commit" : "rollback");
      const std::string files = TableBytes(copy);
      auto c = OpenBig(d);
      TRows changed = model;
      d->StartTxn(false);
      for (int32_t id = kBaseRows + 1; id <= kBaseRows + kAppended; ++id) Append(*c, id, changed[id] = MakeRow(id, 1));
      for (int32_t id = kBaseRows + 1; id <= kBaseRows + kAppended; ++id) {
        if (id % 7 == 0) {
          Delete(*c, id);
          changed.erase(id);
        } else if (id % 5 == 0) {
          Modify(*c, id, changed[id] = MakeRow(id, 2));
        }
      }
      // Rows the table held before, in pages read in from the files.
      for (int32_t id = 1; id <= kBaseRows; ++id) {
        if (id % 4 == 0) {
          Delete(*c, id);
          changed.erase(id);
        } else if (id % 9 == 0) {
          Modify(*c, id, changed[id] = MakeRow(id, 3));
        }
      }
      EXPECT_TRUE(ReadRows(*c) == changed);
      if (commit) {
        d->CommitTxn(true, false, false);
        model = changed;
      } else {
        d->RollbackTxn(false);
        EXPECT_EQ(files, TableBytes(copy));
      }
      EXPECT_TRUE(ReadRows(*c) == model);
      c->CloseCursor();
    }
    TIndexTree::StoreLeftHalvesCompactly(true);
    TPage::KeepStoredPagesSmall(true);
    results.push_back(TableBytes(copy));
    if (HasFailure()) return;
  }
  EXPECT_TRUE(ReadRowsElsewhere((folder.path() / "append0").string()).size() > size_t(kBaseRows + kAppended / 2));
  EXPECT_TRUE(results[1] == results[0]) << "left halves in slots";
  EXPECT_TRUE(results[2] == results[0]) << "pages read in take room for their slots";
}

}  // namespace
