// A statement's result table takes its rows through the cursor's lean
// append. Two twin tables go through the same random appends and deletes,
// one by the lean append and one by the full one; they must hold the same
// rows in the same record order, with the same counts, with rows deleted in
// between, and files a verification finds whole. A table the lean append does not cover
// (one with a key of its own) falls back to the full append, key checks
// included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/LittleEndian.h"
#include "tests/db/HeaderClock.h"
#include "tests/db/sql/SqlRunSupport.h"

namespace {

class ResultAppend : public sqlrun::TSqlRunFixture {
 protected:
  // The same statement and the same uses of its result with a short cut
  // (set) off and on: the caller sees the same, and the files, once the
  // result's keys are in, hold the same bytes. on and off name the two.
  void CompareResultUses(const char* on, const char* off, void (*set)(bool));
  // Record numbers and rows of a table in record order.
  static std::vector<std::string> Contents(TDataCursor& c) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == ZEFTAR_NONE)
      rows.push_back(std::to_string(c.GetCurrentRecordNumber()) + ":" + Cell(c, 1, record.data()) + "|" +
                     Cell(c, 2, record.data()));
    return rows;
  }

  static void Append(TDataCursor& c, bool lean, int32_t id, const std::string& name) {
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.InitRecord(record.data());
    c.PutField(1, record.data(), &id);
    char text[21] = {};
    name.copy(text, 20);
    c.PutField(2, record.data(), name.empty() ? nullptr : text);
    if (lean) c.AppendResultRecord(record.data());
    else c.AppendRecord(record.data(), false);
    // Neither moves the cursor: it learns of the row as the statement's
    // run does at its end.
    c.Refresh();
  }

  // One row appended one by one to byOne and through the run to byRun.
  static void AppendToBoth(TDataCursor& byOne, TDataCursor& byRun, TDataCursor::TResultAppendRun& appends,
                           std::vector<uint8_t>& record, int32_t id, const char* text) {
    for (TDataCursor* t : {&byOne, &byRun}) {
      t->InitRecord(record.data());
      t->PutField(1, record.data(), &id);
      t->PutField(2, record.data(), text);
      if (t == &byRun) appends.Append(record.data());
      else t->AppendResultRecord(record.data());
    }
  }

  // Result tables a test makes one after another in the session's private
  // folder: each is dropped before the next run, since a spare's files
  // would carry the counts of the runs before.
  class TMadeResults {
   public:
    explicit TMadeResults(TDataSession& session)
        : session_(session), folder_(session.OpenDataDir("", session.GetPrivateDir(), false)) {}
    ~TMadeResults() {
      DropAll();
      session_.CloseDataDir(folder_, false);
    }
    TMadeResults(const TMadeResults&) = delete;
    TMadeResults& operator=(const TMadeResults&) = delete;
    void Made(const TDataCursor& result) { made_.push_back(result.TableName()); }
    void DropAll() {
      // A table not kept is gone already.
      for (const std::string& name : made_) {
        try {
          folder_->DeleteTable(name, false);
        } catch (const EZEFTAREngineError&) {
        }
      }
      made_.clear();
    }

   private:
    TDataSession& session_;
    TDataDirectory* folder_;
    std::vector<std::string> made_;
  };

  // A result's data and index files as another program would find them:
  // its keys in, everything written, the header's clock zeroed.
  static void TakeFiles(TDataCursor& result, std::string (&files)[2]);

  static void ExpectSameFiles(const std::string (&got)[2], const std::string (&want)[2]) {
    for (int f = 0; f < 2; ++f) {
      const std::string& a = got[f];
      const std::string& b = want[f];
      ASSERT_EQ(a.size(), b.size()) << (f ? ".IDX" : ".DAT");
      size_t differing = 0;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ++differing <= 5) ADD_FAILURE() << (f ? ".IDX" : ".DAT") << " byte " << i;
      EXPECT_EQ(differing, 0u) << (f ? ".IDX" : ".DAT");
    }
  }

  // Deletes the n-th visible record (1-based).
  static void DeleteNth(TDataCursor& c, uint32_t n) {
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.SetToBegin();
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(c.GetNextRecord(record.data()), ZEFTAR_NONE);
    c.DeleteRecord(record.data(), false);
    c.Refresh();
  }
};

TEST_F(ResultAppend, LeanAndFullAppendsLeaveTheSameTable) {
  Run("CREATE TABLE Lean (Id INTEGER, Name CHAR(20))");
  Run("CREATE TABLE Full (Id INTEGER, Name CHAR(20))");
  auto lean = NewCursor(dir, "Lean", true, true);
  auto full = NewCursor(dir, "Full", true, true);
  lean->SetQueryTable(true);
  full->SetQueryTable(true);
  ASSERT_TRUE(lean->ResultAppendIsLean());
  std::mt19937 random(99);
  int32_t next = 1;
  for (int step = 0; step < 400; ++step) {
    const uint32_t count = lean->GetRecordCount();
    if (count > 0 && random() % 3 == 0) {
      const uint32_t n = 1 + uint32_t(random() % count);
      DeleteNth(*lean, n);
      DeleteNth(*full, n);
    } else {
      const std::string name = random() % 5 == 0 ? "" : "row " + std::to_string(next);
      Append(*lean, true, next, name);
      Append(*full, false, next, name);
      ++next;
    }
    ASSERT_EQ(lean->GetRecordCount(), full->GetRecordCount()) << "step " << step;
  }
  const std::vector<std::string> rows = Contents(*lean);
  EXPECT_GT(rows.size(), 50u);
  EXPECT_EQ(rows, Contents(*full));
  // What the files hold, not only what the cursors saw.
  lean.reset();
  full.reset();
  EXPECT_EQ(Rows(Run("SELECT * FROM Lean")), Rows(Run("SELECT * FROM Full")));
  statement.reset();
  // Every record slot agrees with the headers and the deleted-records index.
  for (const char* table : {"Lean", "Full"}) {
    TDataCursor check(dir);
    check.SetTableName(table);
    check.SetExclusive(true);
    EXPECT_TRUE(check.RepairTable(true, false, false, false, false)) << table;
  }
}

TEST_F(ResultAppend, TablesWithKeysTakeTheFullAppend) {
  Run("CREATE TABLE Keyed (Id INTEGER, Name CHAR(20), PRIMARY KEY (Id))");
  auto c = NewCursor(dir, "Keyed", true, true);
  c->SetQueryTable(false);
  EXPECT_FALSE(c->ResultAppendIsLean());  // not a result table
  c->SetQueryTable(true);
  EXPECT_FALSE(c->ResultAppendIsLean());  // a key of its own
  Append(*c, true, 1, "a");
  Append(*c, true, 2, "b");
  EXPECT_EQ(c->GetRecordCount(), 2u);
  // The full append's key check still runs for such a table.
  c->SetQueryTable(false);
  EXPECT_THROW(Append(*c, true, 1, "again"), EZEFTAREngineError);
  EXPECT_EQ(Contents(*c), (std::vector<std::string>{"1:1|a", "2:2|b"}));
}

}  // namespace

namespace {

// Stored fields as other programs may leave them: text with bytes after its
// end, trailing blanks, only blanks, marked present but empty; values
// marked NULL over non-zero bytes. A result row must hold, byte for byte,
// what reading each value and putting it into the result's field leaves,
// whichever way the statement fills its rows.
TEST_F(ResultAppend, ResultRowsHoldWhatAPutOfEachValueLeaves) {
  Run("CREATE TABLE Odd (Id INTEGER, Name CHAR(12), Amount FLOAT, Big LARGEINT, Day DATE, Small SMALLINT, "
      "Flag BOOLEAN, Stamp TIMESTAMP)");
  statement.reset();
  struct TStored {
    const char* what;
    uint8_t nameFlag;
    std::string nameBytes;  // up to the field's 12 bytes
    bool numbersNull;
  };
  const TStored rows[] = {
      {"plain", 1, "Ann", false},
      {"bytes after the end", 1, std::string("Bo\0xyz", 6), false},
      {"trailing blanks", 1, "Cy   ", false},
      {"only blanks", 1, "    ", false},
      {"present but empty", 1, "", false},
      {"the whole field, no end", 1, "ABCDEFGHIJKL", false},
      {"NULL over bytes", 0, "ghost", true},
  };
  {
    auto c = NewCursor(dir, "Odd", true, true);
    int32_t id = 0;
    for (const TStored& row : rows) {
      std::vector<uint8_t> record(c->RecordBufferSize(), 0);
      c->InitRecord(record.data());
      ++id;
      c->PutField(1, record.data(), &id);
      uint8_t* name = record.data() + c->Field(2).RecordOffset();
      name[0] = row.nameFlag;
      std::memcpy(name + 1, row.nameBytes.data(), std::min<size_t>(row.nameBytes.size(), 12));
      for (uint16_t n = 3; n <= 8; ++n) {
        uint8_t* slot = record.data() + c->Field(n).RecordOffset();
        slot[0] = row.numbersNull ? 0 : 1;
        for (size_t b = 0; b < c->Field(n).PhysicalSize(); ++b) slot[1 + b] = uint8_t(0x11 * (n + b) + id);
      }
      c->AppendRecord(record.data(), false);
    }
  }
  for (const char* sql : {"SELECT * FROM Odd", "SELECT Stamp, Name, Id, Day FROM Odd WHERE Id > 0",
                          "SELECT o.Name, o.Stamp FROM Odd o, Odd p WHERE o.Id = p.Id"}) {
    SCOPED_TRACE(sql);
    TDataCursor* result = Run(sql);
    ASSERT_NE(result, nullptr);
    auto source = NewCursor(dir, "Odd");
    std::vector<uint8_t> got(result->RecordBufferSize(), 0), want(result->RecordBufferSize(), 0);
    std::vector<uint8_t> from(source->RecordBufferSize(), 0);
    result->SetToBegin();
    source->SetToBegin();
    size_t seen = 0;
    while (result->GetNextRecord(got.data()) == ZEFTAR_NONE) {
      ASSERT_EQ(source->GetNextRecord(from.data()), ZEFTAR_NONE);
      SCOPED_TRACE(rows[seen].what);
      ++seen;
      result->InitRecord(want.data());
      for (uint16_t n = 1; n <= result->FieldCount(); ++n) {
        const uint16_t at = source->GetTableFieldPosition(result->Field(n).Name());
        ASSERT_NE(at, 0);
        uint8_t value[256] = {};
        bool isNull = true;
        source->GetTableField(at, from.data(), isNull, value);
        result->PutField(n, want.data(), isNull ? nullptr : value);
        const TFieldDescriptor& f = result->Field(n);
        const size_t offset = f.RecordOffset();
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + ptrdiff_t(offset), got.begin() + ptrdiff_t(offset + 1 + f.PhysicalSize())),
                  std::vector<uint8_t>(want.begin() + ptrdiff_t(offset), want.begin() + ptrdiff_t(offset + 1 + f.PhysicalSize())))
            << f.Name();
      }
    }
    EXPECT_EQ(seen, std::size(rows));
    statement.reset();
  }
}

}  // namespace

namespace {

std::string FileBytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string bytes;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

void ResultAppend::TakeFiles(TDataCursor& result, std::string (&files)[2]) {
  result.SettleResultKeys();
  result.FlushBuffers(true, false, true, true, false);
  TDataTable* table = result.DataTable();
  ASSERT_NE(table, nullptr);
  files[0] = FileBytes(table->TableFileName(TableFileExt::Data));
  files[1] = FileBytes(table->TableFileName(TableFileExt::Index));
  ZeroHeaderClock(files[0]);
}

// A run of appends (the rows of one statement's run) must leave the table's
// files byte for byte as the same rows appended one by one do: a table that
// held rows already or none, rows enough to fill the write buffer and the
// record cache many times over and to split index pages at every level.
TEST_F(ResultAppend, ARunOfAppendsWritesWhatOneByOneWrites) {
  struct TCase {
    const char* what;
    int before;  // rows appended one by one first, on both
    int rows;    // then these: one by one on one table, as a run on the other
  };
  const TCase cases[] = {
      {"an empty table, one row", 0, 1},
      {"an empty table, two rows", 0, 2},
      {"an empty table, a few rows", 0, 3},
      {"an empty table, many rows", 0, 30000},
      {"after rows already there", 250, 5000},
      {"one row after rows already there", 250, 1},
      {"an empty run", 10, 0},
  };
  int tableNumber = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string one = "One" + std::to_string(++tableNumber), run = "Run" + std::to_string(tableNumber);
    Run("CREATE TABLE " + one + " (Id INTEGER, Name CHAR(60), Amount FLOAT)");
    Run("CREATE TABLE " + run + " (Id INTEGER, Name CHAR(60), Amount FLOAT)");
    statement.reset();
    {
      auto byOne = NewCursor(dir, one, true, true);
      auto byRun = NewCursor(dir, run, true, true);
      byOne->SetQueryTable(true);
      byRun->SetQueryTable(true);
      auto fill = [](TDataCursor& t, std::vector<uint8_t>& record, int32_t id) {
        t.InitRecord(record.data());
        t.PutField(1, record.data(), &id);
        if (id % 7 != 0) {
          char text[61] = {};
          std::snprintf(text, sizeof text, "row %d %s", id, std::string(size_t(id % 50), 'x').c_str());
          t.PutField(2, record.data(), text);
        }
        const double amount = id * 0.25;
        t.PutField(3, record.data(), id % 5 == 0 ? nullptr : &amount);
      };
      std::vector<uint8_t> a(byOne->RecordBufferSize(), 0), b(byRun->RecordBufferSize(), 0);
      int32_t id = 0;
      for (int i = 0; i < c.before; ++i) {
        ++id;
        fill(*byOne, a, id);
        byOne->AppendResultRecord(a.data());
        fill(*byRun, b, id);
        byRun->AppendResultRecord(b.data());
      }
      {
        TDataCursor::TResultAppendRun appends(*byRun);
        for (int i = 0; i < c.rows; ++i) {
          ++id;
          fill(*byOne, a, id);
          byOne->AppendResultRecord(a.data());
          fill(*byRun, b, id);
          appends.Append(b.data());
          // The buffer takes the row's auto-increment value, as one by one.
          ASSERT_EQ(LoadU32(a.data() + RecordSlot::AutoInc), LoadU32(b.data() + RecordSlot::AutoInc));
        }
      }
      // The run ends on the record the last append left current, image and all.
      EXPECT_EQ(byRun->GetCurrentRecordNumber(), byOne->GetCurrentRecordNumber());
      if (c.rows > 0) {
        const TRecord& x = *byOne->RecordObject();
        const TRecord& y = *byRun->RecordObject();
        ASSERT_EQ(y.RecordNumber(), x.RecordNumber());
        ASSERT_EQ(y.RecordSize(), x.RecordSize());
        EXPECT_EQ(std::memcmp(y.GetBuffer(), x.GetBuffer(), x.RecordSize()), 0);
      }
      byOne->Refresh();
      byRun->Refresh();
      EXPECT_EQ(byRun->GetRecordCount(), uint32_t(c.before + c.rows));
      const std::vector<std::string> rows = Contents(*byRun);
      ASSERT_EQ(rows.size(), size_t(c.before + c.rows));
      EXPECT_EQ(rows, Contents(*byOne));
    }
    for (const char* extension : {".DAT", ".IDX"}) {
      const std::string path = dir->DirectoryPath() + "/";
      std::string a = FileBytes(path + run + extension), b = FileBytes(path + one + extension);
      ASSERT_EQ(a.size(), b.size()) << extension;
      // The clock time of the last header write is all that may differ.
      if (std::string(extension) == ".DAT")
        for (std::string* bytes : {&a, &b}) ZeroHeaderClock(*bytes);
      size_t differing = 0;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ++differing <= 5) ADD_FAILURE() << extension << " byte " << i;
      EXPECT_EQ(differing, 0u) << extension;
    }
    TDataCursor check(dir);
    check.SetTableName(run);
    check.SetExclusive(true);
    EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
  }
}

}  // namespace

namespace {

// A run that starts on an empty temporary result table holds its rows'
// deleted-records keys back and loads them in one pass at its end (or, past
// the held-key limit, loads those and inserts the rest one by one; or, cut
// short, loads what it holds as it unwinds). The table must hold what the
// same rows appended one by one leave, in the same record order, take
// deletes and appends after the run, and verify whole; its index file comes
// out smaller, its pages full. A table that held rows before keeps the one-
// by-one keys.
TEST_F(ResultAppend, ATemporaryResultLoadsItsKeysAtTheRunsEnd) {
  struct TCase {
    const char* what;
    int before;      // rows appended one by one first, on both
    int rows;        // then these: one by one on one table, as a run on the other
    uint32_t limit;  // keys held at most
    bool finished;   // the run ends by Finish, not by unwinding
    bool smaller;    // the run's index file comes out smaller
  };
  const uint32_t limit = TDataCursor::TResultAppendRun::HeldKeyLimit;
  const TCase cases[] = {
      {"one row", 0, 1, limit, true, false},
      {"one row, the run cut short", 0, 1, limit, false, false},
      {"two rows", 0, 2, limit, true, false},
      {"a few rows", 0, 3, limit, true, false},
      {"many rows, branches on several levels", 0, 30000, limit, true, true},
      {"more rows than are held", 0, 6000, 1000, true, true},
      {"a run cut short", 0, 4000, limit, false, true},
      {"an empty run", 0, 0, limit, true, false},
      {"rows there before", 40, 3000, limit, true, false},
  };
  int tableNumber = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string one = "Single" + std::to_string(++tableNumber), run = "Held" + std::to_string(tableNumber),
                      copy = "Copied" + std::to_string(tableNumber);
    const std::string path = dir->DirectoryPath() + "/";
    Run("CREATE TABLE " + one + " (Id INTEGER, Name CHAR(40))");
    Run("CREATE TABLE " + run + " (Id INTEGER, Name CHAR(40))");
    statement.reset();
    {
      auto byOne = NewCursor(dir, one, true, true);
      byOne->SetQueryTable(true);
      TDataCursor byRun(dir);
      byRun.SetTableName(run);
      byRun.SetExclusive(true);
      byRun.SetRecordNumberOrder(true);
      byRun.SetTemporaryTable(true);
      byRun.OpenCursor();
      byRun.SetQueryTable(true);
      int32_t id = 0;
      for (int i = 0; i < c.before; ++i, ++id) {
        Append(*byOne, true, id, "before " + std::to_string(id));
        Append(byRun, true, id, "before " + std::to_string(id));
      }
      {
        TDataCursor::TResultAppendRun::HeldKeyLimit = c.limit;
        TDataCursor::TResultAppendRun appends(byRun);
        std::vector<uint8_t> record(byRun.RecordBufferSize(), 0);
        for (int i = 0; i < c.rows; ++i, ++id) {
          char text[41] = {};
          std::snprintf(text, sizeof text, "row %d", id);
          AppendToBoth(*byOne, byRun, appends, record, id, text);
        }
        if (c.finished) appends.Finish();
      }
      byOne->Refresh();
      TDataCursor::TResultAppendRun::HeldKeyLimit = limit;
      byRun.Refresh();
      ASSERT_EQ(byRun.GetRecordCount(), uint32_t(c.before + c.rows));
      EXPECT_EQ(Contents(byRun), Contents(*byOne));
      // Deletes find each row's key (a missing one fails the delete);
      // appends after the run add to the index.
      const uint32_t stride = byRun.GetRecordCount() / 40 + 1;
      for (uint32_t n = 1; n <= byRun.GetRecordCount(); n += stride) {
        DeleteNth(byRun, n);
        DeleteNth(*byOne, n);
      }
      for (int i = 0; i < 5; ++i, ++id) {
        Append(*byOne, true, id, "after");
        Append(byRun, true, id, "after");
      }
      EXPECT_EQ(Contents(byRun), Contents(*byOne));
      // The table's files go with it when it closes: a copy is verified.
      byRun.FlushBuffers(true, false, true, true, true);
      for (const char* extension : {".DAT", ".IDX"})
        std::filesystem::copy_file(path + run + extension, path + copy + extension);
    }
    const size_t heldBytes = FileBytes(path + copy + ".IDX").size(), oneBytes = FileBytes(path + one + ".IDX").size();
    if (c.smaller) EXPECT_LT(heldBytes, oneBytes);
    else EXPECT_EQ(heldBytes, oneBytes);
    for (const std::string& table : {copy, one}) {
      TDataCursor check(dir);
      check.SetTableName(table);
      check.SetExclusive(true);
      EXPECT_TRUE(check.RepairTable(true, false, false, false, false)) << table;
    }
  }
}

// Runs of many sizes, one after another on one temporary result emptied
// before each (a prepared statement's reruns): each run's keys go where the
// run before left its memory, and each must hold what the same rows
// appended one by one leave, its deletes finding every row's key.
TEST_F(ResultAppend, RunsAfterRunsOfOtherSizesKeepEveryKey) {
  Run("CREATE TABLE Each (Id INTEGER, Name CHAR(40))");
  Run("CREATE TABLE Again (Id INTEGER, Name CHAR(40))");
  statement.reset();
  auto byOne = NewCursor(dir, "Each", true, true);
  byOne->SetQueryTable(true);
  TDataCursor byRun(dir);
  byRun.SetTableName("Again");
  byRun.SetExclusive(true);
  byRun.SetRecordNumberOrder(true);
  byRun.SetTemporaryTable(true);
  byRun.OpenCursor();
  byRun.SetQueryTable(true);
  // Past the few that go in one by one, then those few, then one more.
  for (const int rows : {3000, 5, 40, 16, 17, 2500}) {
    SCOPED_TRACE(rows);
    byOne->EmptyTable();
    byRun.EmptyTable();
    {
      TDataCursor::TResultAppendRun appends(byRun);
      std::vector<uint8_t> record(byRun.RecordBufferSize(), 0);
      for (int32_t id = 0; id < rows; ++id) {
        char text[41] = {};
        std::snprintf(text, sizeof text, "row %d of %d", id, rows);
        AppendToBoth(*byOne, byRun, appends, record, id, text);
      }
      appends.Finish();
    }
    // The run ends on its last row, image and all, read back from where
    // the run left it.
    ASSERT_EQ(byRun.GetCurrentRecordNumber(), byOne->GetCurrentRecordNumber());
    ASSERT_EQ(byRun.RecordObject()->RecordSize(), byOne->RecordObject()->RecordSize());
    EXPECT_EQ(std::memcmp(byRun.RecordObject()->GetBuffer(), byOne->RecordObject()->GetBuffer(),
                          byOne->RecordObject()->RecordSize()),
              0);
    byOne->Refresh();
    byRun.Refresh();
    ASSERT_EQ(byRun.GetRecordCount(), uint32_t(rows));
    EXPECT_EQ(Contents(byRun), Contents(*byOne));
    // Each delete looks its row's key up (a missing one fails it).
    for (uint32_t n = 1; n <= byRun.GetRecordCount(); n += 3) {
      DeleteNth(byRun, n);
      DeleteNth(*byOne, n);
    }
    EXPECT_EQ(Contents(byRun), Contents(*byOne));
  }
}

}  // namespace

namespace {

// Joins whose rows a statement's run appends to its result table, checked
// against the same join worked out here: NULL join keys, keys with two
// matches, keys with none, join columns of two types (SMALLINT and
// INTEGER), result columns of every kind (a memo among them, which takes
// the full append), long text, an outer join's NULL rows, and a result of
// many megabytes, past every buffer the appends fill.
class ResultJoins : public ResultAppend {
 protected:
  static constexpr int kRows = 1500;
  static constexpr int kKeys = 40;  // keys of A; G has 0..29 (5 twice) and a NULL
  static bool KeyIsNull(int id) { return id % 11 == 0; }
  static int KeyOf(int id) { return id % kKeys; }
  static std::string NameOf(int id) { return "name " + std::to_string(id) + " " + std::string(150, char('a' + id % 26)); }
  static std::string LabelOf(int key, int copy) { return "g" + std::to_string(key) + (copy ? "b" : ""); }

  void SetUp() override {
    ResultAppend::SetUp();
    Run("CREATE TABLE A (Id INTEGER, K INTEGER, Name CHAR(200), Notes MEMO, Amount FLOAT, Day DATE, Big LARGEINT)");
    Run("CREATE TABLE G (K SMALLINT, Label CHAR(20))");
    statement.reset();
    for (int id = 1; id <= kRows; ++id) {
      sqlrun::TRow row = {{"Id", int64_t(id)},
                          {"K", KeyIsNull(id) ? sqlrun::Null : sqlrun::TValue(int64_t(KeyOf(id)))},
                          {"Name", NameOf(id)},
                          {"Amount", id * 1.5},
                          {"Day", int64_t(739000 + id)},
                          {"Big", int64_t(id) * 1000000007LL}};
      if (id % 3 != 0) row.push_back({"Notes", "note " + std::to_string(id)});
      Insert("A", row);
    }
    for (int key = 0; key < 30; ++key) Insert("G", {{"K", int64_t(key)}, {"Label", LabelOf(key, 0)}});
    Insert("G", {{"K", int64_t(5)}, {"Label", LabelOf(5, 1)}});
    Insert("G", {{"K", sqlrun::Null}, {"Label", std::string("no key")}});
  }

  // The labels of G that the key of A's row id meets. In this engine's
  // comparisons NULL equals NULL: a NULL key meets G's NULL key.
  static std::vector<std::string> LabelsFor(int id) {
    if (KeyIsNull(id)) return {"no key"};
    if (KeyOf(id) >= 30) return {};
    std::vector<std::string> labels{LabelOf(KeyOf(id), 0)};
    if (KeyOf(id) == 5) labels.push_back(LabelOf(5, 1));
    return labels;
  }

  static std::string Number(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
  }
};

TEST_F(ResultJoins, RowsAreThoseOfTheJoin) {
  struct TCase {
    const char* sql;
    bool ordered;  // the rows' order is the statement's
    std::vector<std::string> (*expected)();
  };
  const TCase cases[] = {
      {"SELECT a.Id, g.Label FROM A a, G g WHERE a.K = g.K", false,
       [] {
         std::vector<std::string> rows;
         for (int id = 1; id <= kRows; ++id)
           for (const std::string& label : LabelsFor(id)) rows.push_back(std::to_string(id) + "|" + label);
         return rows;
       }},
      {"SELECT a.Id, g.Label FROM A a, G g WHERE a.K = g.K ORDER BY a.Id DESC, g.Label", true,
       [] {
         std::vector<std::string> rows;
         for (int id = kRows; id >= 1; --id)
           for (const std::string& label : LabelsFor(id)) rows.push_back(std::to_string(id) + "|" + label);
         return rows;
       }},
      {"SELECT a.Id, a.Name, a.Notes, a.Amount, a.Day, a.Big, g.K, g.Label FROM A a, G g WHERE a.K = g.K", false,
       [] {
         std::vector<std::string> rows;
         for (int id = 1; id <= kRows; ++id)
           for (const std::string& label : LabelsFor(id))
             rows.push_back(std::to_string(id) + "|" + NameOf(id) + "|" +
                            (id % 3 != 0 ? "note " + std::to_string(id) : std::string("NULL")) + "|" +
                            Number(id * 1.5) + "|" + std::to_string(739000 + id) + "|" +
                            std::to_string(int64_t(id) * 1000000007LL) + "|" +
                            (KeyIsNull(id) ? std::string("NULL") : std::to_string(KeyOf(id))) + "|" + label);
         return rows;
       }},
      {"SELECT a.Id, g.Label FROM A a LEFT OUTER JOIN G g ON a.K = g.K", false,
       [] {
         std::vector<std::string> rows;
         for (int id = 1; id <= kRows; ++id) {
           const std::vector<std::string> labels = LabelsFor(id);
           if (labels.empty()) rows.push_back(std::to_string(id) + "|NULL");
           for (const std::string& label : labels) rows.push_back(std::to_string(id) + "|" + label);
         }
         return rows;
       }},
      {"SELECT a.Id, b.Id, a.Name FROM A a, A b WHERE a.K = b.K", false,
       [] {
         std::vector<std::string> rows;
         for (int id = 1; id <= kRows; ++id)
           for (int other = 1; other <= kRows; ++other)
             if (KeyIsNull(id) ? KeyIsNull(other) : !KeyIsNull(other) && KeyOf(id) == KeyOf(other))
               rows.push_back(std::to_string(id) + "|" + std::to_string(other) + "|" + NameOf(id));
         return rows;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> got = Rows(Run(c.sql));
    std::vector<std::string> want = c.expected();
    ASSERT_FALSE(want.empty());
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // A second run of the prepared statement empties the table first.
    TDataCursor* again = nullptr;
    statement->Execute(again, 0, 0, nullptr, nullptr);
    EXPECT_EQ(again->GetRecordCount(), uint32_t(want.size()));
    statement.reset();
  }
}

// A private result's appended rows are filled where its data file keeps
// what it writes and written from there, instead of gathered in a buffer and
// copied: the same rows and the same files, for joins, groups and orders,
// text, memo and NULL columns, results of a row or two, results past what
// the file keeps in memory, and each again by a second run of the statement.
TEST_F(ResultJoins, AppendsFilledInTheWrittenImageLeaveWhatABufferLeaves) {
  const char* const statements[] = {
      "SELECT a.Id, a.Name FROM A a WHERE a.Id <= 1",
      "SELECT a.Id, a.Name FROM A a WHERE a.Id <= 2",
      "SELECT a.Id, g.Label FROM A a, G g WHERE a.K = g.K",
      "SELECT a.Id, a.Name, a.Amount, a.Day, a.Big, g.K, g.Label FROM A a LEFT OUTER JOIN G g ON a.K = g.K",
      "SELECT a.Id, a.Notes, g.Label FROM A a, G g WHERE a.K = g.K",
      "SELECT a.K, COUNT(*), SUM(a.Amount), MAX(a.Day) FROM A a GROUP BY a.K",
      "SELECT a.Id, a.Name, a.Big FROM A a ORDER BY a.Name DESC, a.Id",
      // About 12 MB: past the memory the file keeps, in many writes.
      "SELECT a.Id, b.Id, a.Name FROM A a, A b WHERE a.K = b.K",
  };
  struct TSwitchBack {
    ~TSwitchBack() { TDataFile::SetAppendsIntoWrittenImage(true); }
  } switchBack;
  // Every statement starts on a result table made for it.
  TDataSession* session = dir->DataSession();
  ASSERT_NE(session, nullptr);
  TMadeResults made(*session);
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    std::vector<std::string> rows[2][2];
    std::string files[2][2];
    for (const bool inImage : {false, true}) {
      SCOPED_TRACE(inImage ? "filled in the image" : "gathered in a buffer");
      TDataFile::SetAppendsIntoWrittenImage(inImage);
      made.DropAll();
      TDataCursor* result = Run(sql);
      ASSERT_NE(result, nullptr);
      made.Made(*result);
      rows[inImage][0] = Rows(result);
      statement->Execute(result, 0, 0, nullptr, nullptr);
      ASSERT_NE(result, nullptr);
      rows[inImage][1] = Rows(result);
      ASSERT_NO_FATAL_FAILURE(TakeFiles(*result, files[inImage]));
      statement.reset();
    }
    made.DropAll();
    ASSERT_FALSE(rows[0][0].empty());
    EXPECT_TRUE(rows[1][0] == rows[0][0]);
    EXPECT_TRUE(rows[1][1] == rows[0][1]);
    EXPECT_TRUE(rows[0][1] == rows[0][0]);
    ExpectSameFiles(files[1], files[0]);
  }
}

}  // namespace

namespace {

void ResultAppend::CompareResultUses(const char* on, const char* off, void (*set)(bool)) {
  enum class TAction {
    None,
    Change,
    Delete,
    Append,
    CloneDelete,
    BookmarkDelete,
    Sort,
    IndexAdded,
    RunAgain,
    Spare,
    ChangeRolledBack
  };
  struct TCase {
    const char* what;
    int rows;
    TAction action;
  };
  const TCase cases[] = {
      {"nothing done", 300, TAction::None},
      {"a row changed", 300, TAction::Change},
      {"a row deleted", 300, TAction::Delete},
      {"a row appended", 300, TAction::Append},
      {"a clone's walk, a row deleted", 300, TAction::CloneDelete},
      {"a row found by its bookmark and deleted", 300, TAction::BookmarkDelete},
      {"the rows sorted", 300, TAction::Sort},
      {"an index made on the result", 300, TAction::IndexAdded},
      {"the statement run again, a row deleted", 300, TAction::RunAgain},
      {"a spare taken by the next statement, a row deleted", 300, TAction::Spare},
      {"more rows than the record cache holds, a row deleted", 4000, TAction::Delete},
      {"one row past those that go in at once, a row deleted", 17, TAction::Delete},
      {"too few rows to wait, a row deleted", 16, TAction::Delete},
      {"a row changed in a transaction rolled back, then a row deleted", 300, TAction::ChangeRolledBack},
  };
  Run("CREATE TABLE W (Id INTEGER, K INTEGER, Name CHAR(30))");
  for (int id = 1; id <= 16; ++id)
    Run("INSERT INTO W VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) + ", 'name " + std::to_string(id) +
        "')");
  for (int size = 16; size < 4000; size *= 2)
    Run("INSERT INTO W SELECT Id + " + std::to_string(size) + ", K, Name FROM W");
  statement.reset();

  // Each row with its record number and its rank, then the count, a walk
  // back from the end and the rows a bookmark of the middle row leads to.
  auto trace = [](TDataCursor& c) {
    std::vector<std::string> lines;
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == ZEFTAR_NONE)
      lines.push_back(std::to_string(c.GetCurrentRecordNumber()) + "@" + std::to_string(c.GetRecordPosition()) + " " +
                      Cell(c, 1, record.data()) + "|" + Cell(c, 2, record.data()) + "|" + Cell(c, 3, record.data()));
    lines.push_back("count " + std::to_string(c.GetRecordCount()));
    c.SetToEnd();
    for (int i = 0; i < 3 && c.GetPriorRecord(record.data()) == ZEFTAR_NONE; ++i)
      lines.push_back("back " + std::to_string(c.GetCurrentRecordNumber()) + " " + Cell(c, 1, record.data()));
    if (c.GetRecordCount() > 2 && c.SetToRecNo(c.GetRecordCount() / 2)) {
      std::vector<uint8_t> bookmark(std::max<uint16_t>(c.GetKeyLength(), 4), 0);
      c.GetBookmark(bookmark.data());
      c.SetToBegin();
      c.SetToBookmark(bookmark.data(), false, false);
      lines.push_back("bookmark " + std::to_string(c.GetCurrentRecordNumber()));
    }
    return lines;
  };
  auto nth = [](TDataCursor& c, uint32_t n, std::vector<uint8_t>& record) {
    c.SetToBegin();
    for (uint32_t i = 0; i < n; ++i)
      if (c.GetNextRecord(record.data()) != ZEFTAR_NONE) return false;
    return true;
  };
  struct TSwitchBack {
    void (*set)(bool);
    ~TSwitchBack() { set(true); }
  } switchBack{set};
  // Every run starts on a table made for it.
  TDataSession* session = dir->DataSession();
  ASSERT_NE(session, nullptr);
  TMadeResults made(*session);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sql =
        "SELECT a.Id, a.Name, b.K FROM W a, W b WHERE a.Id = b.Id AND a.Id <= " + std::to_string(c.rows);
    std::vector<std::string> traces[2];
    std::string files[2][2];
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(wait ? on : off);
      set(wait);
      made.DropAll();
      TDataCursor* result = Run(sql);
      ASSERT_NE(result, nullptr);
      made.Made(*result);
      ASSERT_EQ(result->GetRecordCount(), uint32_t(c.rows));
      std::vector<std::string>& seen = traces[wait];
      seen = trace(*result);
      std::vector<uint8_t> record(result->RecordBufferSize(), 0);
      std::unique_ptr<TDataCursor> clone;
      auto act = [&] {
      switch (c.action) {
        case TAction::None:
          break;
        case TAction::Change: {
          ASSERT_TRUE(nth(*result, 2, record));
          const int32_t changed = -7;
          result->PutField(1, record.data(), &changed);
          result->ModifyRecord(record.data());
          break;
        }
        case TAction::Delete:
          ASSERT_TRUE(nth(*result, 4, record));
          result->DeleteRecord(record.data());
          break;
        case TAction::ChangeRolledBack: {
          // The rollback takes back keys loaded inside the transaction:
          // the next write must find them all the same.
          TDataDirectory* own = result->DataDirectory();
          own->StartTxn(false);
          ASSERT_TRUE(nth(*result, 2, record));
          const int32_t changed = -7;
          result->PutField(1, record.data(), &changed);
          result->ModifyRecord(record.data());
          own->RollbackTxn(false);
          ASSERT_TRUE(nth(*result, 4, record));
          result->DeleteRecord(record.data());
          break;
        }
        case TAction::Append: {
          result->InitRecord(record.data());
          const int32_t id = 99999;
          result->PutField(1, record.data(), &id);
          result->AppendRecord(record.data());
          break;
        }
        case TAction::CloneDelete:
          // The clone walks the table the cursor then deletes from.
          clone = result->CloneCursor();
          for (std::string& line : trace(*clone)) seen.push_back("clone " + line);
          ASSERT_TRUE(nth(*result, 5, record));
          result->DeleteRecord(record.data());
          for (std::string& line : trace(*clone)) seen.push_back("clone " + line);
          clone.reset();
          break;
        case TAction::BookmarkDelete: {
          ASSERT_TRUE(nth(*result, 6, record));
          std::vector<uint8_t> bookmark(std::max<uint16_t>(result->GetKeyLength(), 4), 0);
          result->GetBookmark(bookmark.data());
          result->SetToEnd();
          ASSERT_TRUE(result->SetToBookmark(bookmark.data(), false, false));
          ASSERT_EQ(result->GetCurRecord(record.data(), false), ZEFTAR_NONE);
          result->DeleteRecord(record.data());
          break;
        }
        case TAction::Sort: {
          const TFieldDescriptor* by[] = {&result->Field(2)};
          result->SortRecords(1, by, false, false, nullptr, false, nullptr, false, nullptr, false, nullptr, -1);
          result->Refresh();
          break;
        }
        case TAction::IndexAdded: {
          TIndexDescriptor index;
          index.SetName("ByName");
          index.SetFieldCount(1);
          index.SetFieldNumber(0, 2);
          result->AddSecondaryIndex(index);
          break;
        }
        case TAction::RunAgain:
        case TAction::Spare: {
          if (c.action == TAction::Spare) {
            statement.reset();
            result = Run(sql);
            ASSERT_NE(result, nullptr);
            made.Made(*result);
          } else {
            statement->Execute(result, 0, 0, nullptr, nullptr);
          }
          ASSERT_NE(result, nullptr);
          ASSERT_TRUE(nth(*result, 3, record));
          result->DeleteRecord(record.data());
          break;
        }
      }
      };
      ASSERT_NO_THROW(act());
      ASSERT_NE(result, nullptr);
      for (std::string& line : trace(*result)) seen.push_back(std::move(line));
      // The keys in, everything written: the files as another program
      // would find them.
      ASSERT_NO_FATAL_FAILURE(TakeFiles(*result, files[wait]));
      statement.reset();
    }
    made.DropAll();
    EXPECT_EQ(traces[1], traces[0]);
    ExpectSameFiles(files[1], files[0]);
  }
}

// A private result's deleted-records keys wait past the statement's run
// until a call needs their index. Whatever the caller does with the result
// then, it sees what it sees when the run loads the keys at its end, and
// the files, once the keys are in, hold the same bytes.
TEST_F(ResultAppend, KeysWaitingForUseLeaveWhatTheRunsEndLoads) {
  CompareResultUses("keys waiting", "keys loaded at the run's end",
                    [](bool on) { TDataCursor::TResultAppendRun::KeysWaitForUse = on; });
}

// The caller's walks of a private result look at the runs of slots where
// the data file keeps what it wrote, instead of copying them out first:
// the same rows, counts, bookmarks and files, whatever it does with the
// result meanwhile.
TEST_F(ResultAppend, RunsLookedAtWhereTheFileKeepsThemShowWhatCopiedRunsShow) {
  CompareResultUses("runs looked at in place", "runs copied", [](bool on) { TDataFile::SetRunsFromWrittenImage(on); });
}

}  // namespace
