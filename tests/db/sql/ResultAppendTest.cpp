// A statement's result table takes its rows through the cursor's lean
// append. Two twin tables go through the same random appends and deletes,
// one by the lean append and one by the full one; they must hold the same
// rows in the same record order, with the same counts, with rows deleted in
// between, and files a verification finds whole. A table the lean append does not cover
// (one with a key of its own) falls back to the full append, key checks
// included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "tests/db/sql/SqlRunSupport.h"

namespace {

class ResultAppend : public sqlrun::TSqlRunFixture {
 protected:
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
