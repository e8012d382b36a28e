// A SELECT's private result table outlives its statement as a spare of the
// session, opened again by the next statement whose result has the same
// layout. Whatever the earlier statement, its rows or its caller did with
// the table, the next statement must see only its own rows, and no table
// file may be left behind once the session is gone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"
#include "tests/db/sql/SqlRunSupport.h"

namespace {

namespace fs = std::filesystem;

class SpareResults : public sqlrun::TSqlRunFixture {
 protected:
  void SetUp() override {
    TSqlRunFixture::SetUp();
    Holder(1, "Ann");
    Holder(2, "Bob");
    Holder(3, "Cy");
    privateDir = folder.path() / "private";
    fs::create_directories(privateDir);
    own = std::make_unique<TDataSession>(false);
    own->SetPrivateDir(privateDir.string());
    ownDir = own->OpenDataDir("Own", folder.path().string(), false);
  }
  void TearDown() override {
    own.reset();
    TSqlRunFixture::TearDown();
  }

  // The rows of text run once in the session with its own private folder;
  // the statement is freed before the rows are given back. Made on the
  // heap, as a statement prepared for each run is, so that its block comes
  // from its kind's shelf (RecycledBlocks.h).
  std::vector<std::string> Once(const std::string& text) {
    auto s = std::make_unique<TQueryStatement>(ownDir);
    s->Prepare(text);
    TDataCursor* result = nullptr;
    s->Execute(result, 0, 0, nullptr, nullptr);
    return Rows(result);
  }

  // Table files of the private folder whose names are temporary ones
  // (digits only).
  std::vector<fs::path> TemporaryTables() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(privateDir)) {
      const fs::path& p = entry.path();
      if (p.extension() != ".DAT") continue;
      const std::string stem = p.stem().string();
      bool digits = !stem.empty();
      for (char ch : stem) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
      if (digits) found.push_back(p);
    }
    return found;
  }

  fs::path privateDir;
  std::unique_ptr<TDataSession> own;
  TDataDirectory* ownDir = nullptr;
};

struct TShapeCase {
  const char* Sql;
  std::vector<std::string> Rows;
};

TEST_F(SpareResults, EachStatementSeesOnlyItsOwnRows) {
  // Same layouts side by side (a spare fits), different ones in between
  // (a spare must not): another type, another name, another count.
  const std::vector<TShapeCase> cases = {
      {"SELECT Id FROM Holders ORDER BY Id", {"1", "2", "3"}},
      {"SELECT Id FROM Holders WHERE Id > 1 ORDER BY Id", {"2", "3"}},
      {"SELECT Id FROM Holders WHERE Id = 99", {}},
      {"SELECT Name FROM Holders ORDER BY Name", {"Ann", "Bob", "Cy"}},
      {"SELECT Id AS Other FROM Holders WHERE Id = 2", {"2"}},
      {"SELECT Id, Name FROM Holders WHERE Id = 3", {"3|Cy"}},
      {"SELECT Name, Id FROM Holders WHERE Id = 3", {"Cy|3"}},
      {"SELECT COUNT(*) FROM Holders", {"3"}},
      {"SELECT AVG(Id) FROM Holders", {"2"}},
      {"SELECT Id FROM Holders WHERE Id < 3 ORDER BY Id DESC", {"2", "1"}},
  };
  for (int round = 0; round < 3; ++round) {
    for (const TShapeCase& c : cases) {
      SCOPED_TRACE(std::string(c.Sql) + " / round " + std::to_string(round));
      EXPECT_EQ(Once(c.Sql), c.Rows);
    }
    EXPECT_LE(TemporaryTables().size(), TDataDirectory::kMaxSpareTables);
  }
  // A change of the source between two statements of the same layout.
  Holder(4, "Dee");
  EXPECT_EQ(Once("SELECT Id FROM Holders ORDER BY Id"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_FALSE(TemporaryTables().empty());
  own.reset();
  EXPECT_TRUE(TemporaryTables().empty());
}

// Statements of one layout one after another open the one spare again and
// again: the key it is kept under is the key the next statement asks for.
TEST_F(SpareResults, StatementsOfOneLayoutOneAfterAnotherShareOneTable) {
  const std::vector<TShapeCase> cases = {
      {"SELECT Id, Name FROM Holders WHERE Id = 1", {"1|Ann"}},
      {"SELECT Id, Name FROM Holders WHERE Id = 2", {"2|Bob"}},
      {"SELECT Id, Name FROM Holders WHERE Id = 9", {}},
      {"SELECT Id, Name FROM Holders WHERE Id > 1", {"2|Bob", "3|Cy"}},
      {"SELECT Id, Name FROM Holders WHERE Id = 3", {"3|Cy"}},
  };
  for (const TShapeCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Once(c.Sql), c.Rows);
    EXPECT_EQ(TemporaryTables().size(), 1u);
  }
}

// A spare opened again takes the signature it was kept with instead of
// building it: with two layouts taking turns (two spares), each statement's
// signature is its own table's as the long way builds it, and each layout
// keeps opening its one table.
TEST_F(SpareResults, ASpareOpenedAgainHasItsOwnTablesSignature) {
  struct TCase {
    int Layout;
    TShapeCase Shape;
  };
  // Each layout in turn the older and the newer spare.
  const std::vector<TCase> cases = {
      {0, {"SELECT Id, Name FROM Holders WHERE Id = 1", {"1|Ann"}}},
      {1, {"SELECT Name, Id * 2 AS Twice FROM Holders WHERE Id = 2", {"Bob|4"}}},
      {1, {"SELECT Name, Id * 2 AS Twice FROM Holders WHERE Id = 1", {"Ann|2"}}},
      {0, {"SELECT Id, Name FROM Holders WHERE Id = 3", {"3|Cy"}}},
      {0, {"SELECT Id, Name FROM Holders WHERE Id > 1", {"2|Bob", "3|Cy"}}},
      {1, {"SELECT Name, Id * 2 AS Twice FROM Holders WHERE Id = 3", {"Cy|6"}}},
  };
  std::string tableOf[2];
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shape.Sql);
    auto s = std::make_unique<TQueryStatement>(ownDir);
    s->Prepare(c.Shape.Sql);
    TDataQuery& q = *s->MasterQuery;
    ASSERT_NE(q.ResultCursor, nullptr);
    EXPECT_FALSE(q.ResultSignature.empty());
    EXPECT_TRUE(q.ResultSignature == TDataQuery::ResultTableSignature(*q.ResultCursor));
    std::string& table = tableOf[c.Layout];
    if (!table.empty()) { EXPECT_EQ(q.ResultCursor->TableName(), table); }
    table = q.ResultCursor->TableName();
    TDataCursor* result = nullptr;
    s->Execute(result, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Rows(result), c.Shape.Rows);
    s.reset();
  }
  EXPECT_NE(tableOf[0], tableOf[1]);
  EXPECT_EQ(TemporaryTables().size(), 2u);
}

TEST_F(SpareResults, MemoColumnsAndRowsWrittenBeforeDoNotShowAgain) {
  Run("INSERT INTO Items (Id, Name, Notes) VALUES (1, 'a', 'first note')");
  Run("INSERT INTO Items (Id, Name, Notes) VALUES (2, 'b', 'second note')");
  Run("INSERT INTO Items (Id, Name) VALUES (3, 'c')");
  const std::vector<TShapeCase> cases = {
      {"SELECT Id, Notes FROM Items ORDER BY Id", {"1|first note", "2|second note", "3|NULL"}},
      {"SELECT Id, Notes FROM Items WHERE Id = 2", {"2|second note"}},
      {"SELECT Id, Notes FROM Items WHERE Id = 3", {"3|NULL"}},
      {"SELECT Id, Notes FROM Items WHERE Id = 7", {}},
  };
  for (int round = 0; round < 2; ++round)
    for (const TShapeCase& c : cases) {
      SCOPED_TRACE(c.Sql);
      EXPECT_EQ(Once(c.Sql), c.Rows);
    }
}

// What the caller of a statement may do to its result table before freeing
// the statement: the table must not serve the next statement in that state.
struct TCallerCase {
  const char* Name;
  std::function<void(TDataCursor&)> Act;
};

TEST_F(SpareResults, AResultChangedByItsCallerIsNotReusedAsItWas) {
  const std::vector<TCallerCase> cases = {
      {"nothing", [](TDataCursor&) {}},
      {"a row appended",
       [](TDataCursor& c) {
         std::vector<uint8_t> record(c.RecordBufferSize(), 0);
         c.InitRecord(record.data());
         const int32_t id = 77;
         c.PutField(1, record.data(), &id);
         c.AppendRecord(record.data(), false);
       }},
      {"an index added",
       [](TDataCursor& c) {
         TIndexDescriptor index;
         index.SetName("ById");
         index.SetFieldCount(1);
         index.SetFieldNumber(0, 1);
         c.AddSecondaryIndex(index);
       }},
      {"emptied", [](TDataCursor& c) { c.EmptyTable(); }},
      {"closed", [](TDataCursor& c) { c.CloseCursor(false); }},
      // The field descriptors themselves, where the keep check may take
      // them as known: the next statement must not get this name.
      {"a field renamed",
       [](TDataCursor& c) {
         TFieldDescriptor d;
         c.GetTableFieldDescriptorByPosition(1, d);
         d.SetName("Renamed");
         c.UpdateFieldDescriptor(1, d);
       }},
  };
  for (const TCallerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      TQueryStatement s(ownDir);
      s.Prepare("SELECT Id FROM Holders WHERE Id >= 2 ORDER BY Id");
      TDataCursor* result = nullptr;
      s.Execute(result, 0, 0, nullptr, nullptr);
      ASSERT_NE(result, nullptr);
      ASSERT_NO_THROW(c.Act(*result));
    }
    TQueryStatement next(ownDir);
    next.Prepare("SELECT Id FROM Holders WHERE Id <= 2 ORDER BY Id");
    TDataCursor* result = nullptr;
    next.Execute(result, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Rows(result), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(result->Field(1).Name(), "Id");
    TFieldDescriptor stored;
    result->GetTableFieldDescriptorByPosition(1, stored);
    EXPECT_EQ(stored.Name(), "Id");
    ASSERT_NE(result->IndexManager(), nullptr);
    EXPECT_EQ(result->IndexManager()->GetIndexCount(), 0);
  }
}

// What a result says of itself besides its rows: each column's name, type,
// subtype, sizes and decimals, as the cursor shows them.
std::vector<std::string> SpareResultColumns(TDataCursor* c) {
  std::vector<std::string> out;
  if (!c) return out;
  for (uint16_t i = 1; i <= c->FieldCount(); ++i) {
    const TFieldDescriptor& f = c->Field(i);
    out.push_back(f.Name() + ":" + std::to_string(f.DataType()) + "/" + std::to_string(f.SubType()) + "/" +
                  std::to_string(f.DeclaredSize()) + "/" + std::to_string(f.DeclaredDecimals()) + "/" +
                  std::to_string(f.PhysicalSize()) + (f.Internal() ? "/hidden" : ""));
  }
  return out;
}

struct TRunCase {
  const char* Note;
  const char* Before;  // run in the session first ("" for none)
  const char* Sql;
  // 1: the caller's progress callback throws once half the rows are read
  // (the first rows are in the table by then); 2: the run fails on its own
  // before it writes a row.
  int Fails;
};

// A statement prepared for each run, as the point selects are, whose runs
// differ: rows, none, a run that fails on its second row, and runs after
// its source changed its columns' type, size or name. Each run must give
// the rows and the columns a statement in a session of its own gives (no
// spare there), and a table kept for one layout never serves another.
TEST_F(SpareResults, EachRunGivesWhatAFreshStatementGives) {
  Run("CREATE TABLE Src (Id INTEGER, Label CHAR(10), Amount LARGEINT)");
  Run("INSERT INTO Src VALUES (1, 'one', 10)");
  Run("INSERT INTO Src VALUES (2, 'two', 9000000000000000000)");
  Run("INSERT INTO Src VALUES (2, 'two', 9000000000000000000)");
  Run("INSERT INTO Src VALUES (3, 'three', 30)");
  const std::vector<TRunCase> cases = {
      {"a row", "", "SELECT * FROM Src WHERE Id = 1", 0},
      {"another row", "", "SELECT * FROM Src WHERE Id = 3", 0},
      {"no row", "", "SELECT * FROM Src WHERE Id = 7", 0},
      {"stopped halfway", "", "SELECT * FROM Src WHERE Id > 0", 1},
      {"the same layout after it", "", "SELECT * FROM Src WHERE Id = 3", 0},
      // The sum of the second group is beyond its range.
      {"an overflow", "", "SELECT Id, SUM(Amount) AS Total FROM Src GROUP BY Id", 2},
      {"the same layout after it", "", "SELECT Id, SUM(Amount) AS Total FROM Src WHERE Id <> 2 GROUP BY Id", 0},
      {"rows again", "", "SELECT * FROM Src WHERE Id >= 2", 0},
      {"a longer label", "ALTER TABLE Src REDEFINE Label CHAR(20)", "SELECT * FROM Src WHERE Id = 2", 0},
      {"an integer label", "ALTER TABLE Src DROP Label, ADD Label INTEGER AT 2", "SELECT * FROM Src WHERE Id = 3", 0},
      {"the label renamed", "ALTER TABLE Src REDEFINE Label Tag INTEGER", "SELECT * FROM Src WHERE Id = 1", 0},
      {"rows of the last layout", "", "SELECT * FROM Src WHERE Id < 3", 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const TRunCase& c : cases) {
      SCOPED_TRACE(std::string(c.Note) + " / round " + std::to_string(round));
      if (*c.Before && round == 0) Run(c.Before);
      // The long way: a session with no table kept from before.
      fs::path alone = folder.path() / ("alone" + std::to_string(round));
      fs::create_directories(alone);
      auto fresh = std::make_unique<TDataSession>(false);
      fresh->SetPrivateDir(alone.string());
      TDataDirectory* freshDir = fresh->OpenDataDir("Fresh", folder.path().string(), false);
      std::vector<std::string> wantRows, wantColumns;
      bool freshFailed = false;
      auto stopHalfway = [](TQueryStatement&, uint16_t percent, uint8_t&) {
        if (percent >= 50 && percent < 100) throw std::runtime_error("stopped by the caller");
      };
      {
        TQueryStatement s(freshDir);
        s.Prepare(c.Sql);
        if (c.Fails == 1) s.SetProgressCallback(stopHalfway);
        TDataCursor* result = nullptr;
        try {
          s.Execute(result, 0, 0, nullptr, nullptr);
          wantRows = Rows(result);
          wantColumns = SpareResultColumns(result);
        } catch (const std::exception&) {
          freshFailed = true;
        }
      }
      fresh.reset();
      EXPECT_EQ(freshFailed, c.Fails != 0);
      TQueryStatement s(ownDir);
      s.Prepare(c.Sql);
      if (c.Fails == 1) s.SetProgressCallback(stopHalfway);
      TDataCursor* result = nullptr;
      bool failed = false;
      try {
        s.Execute(result, 0, 0, nullptr, nullptr);
      } catch (const std::exception&) {
        failed = true;
        // The case is the one meant: the rows read before the stop are in
        // the table that is kept.
        if (c.Fails == 1 && s.MasterQuery->ResultCursor) {
          EXPECT_GT(s.MasterQuery->ResultCursor->GetPhysicalRecordCount(), 0u);
        }
      }
      EXPECT_EQ(failed, c.Fails != 0);
      if (failed || c.Fails) continue;
      EXPECT_EQ(Rows(result), wantRows);
      EXPECT_EQ(SpareResultColumns(result), wantColumns);
      // Its own table's descriptors, not only the cursor's.
      for (uint16_t i = 1; i <= result->FieldCount(); ++i) {
        TFieldDescriptor stored;
        result->GetTableFieldDescriptorByPosition(i, stored);
        EXPECT_EQ(stored.Name(), result->Field(i).Name());
        EXPECT_EQ(stored.DataType(), result->Field(i).DataType());
        EXPECT_EQ(stored.PhysicalSize(), result->Field(i).PhysicalSize());
      }
    }
  }
}

struct TLayoutCase {
  const char* Sql;
  bool Live;
};

// Each statement run after each other one, so that the spares it finds
// were kept by statements of every other layout (more or fewer fields,
// other types, sizes and names, the same name from another origin,
// calculated columns, a join, an order, an average's hidden columns, a
// live result): its result table holds byte for byte what a table made
// afresh for it holds.
TEST_F(SpareResults, AResultAfterAnyOtherLayoutIsTheTableMadeAfresh) {
  Insert("Orders", {{"OrderId", int64_t(10)}, {"HolderId", int64_t(2)}, {"Amount", 2.5}});
  Insert("Items", {{"Id", int64_t(1)}, {"Name", std::string("a")}});
  const std::vector<TLayoutCase> cases = {
      {"SELECT Id FROM Holders WHERE Id = 1", false},
      {"SELECT Id, Name FROM Holders WHERE Id = 1", false},
      {"SELECT Name, Id FROM Holders WHERE Id = 2", false},
      {"SELECT Id AS Other FROM Holders WHERE Id = 1", false},
      {"SELECT Id * 2 AS Id, Name FROM Holders WHERE Id = 3", false},
      {"SELECT Id * 2 AS Twice, Name || '!' AS Called FROM Holders WHERE Id = 3", false},
      {"SELECT Id, Name FROM Items", false},
      {"SELECT h.Id, o.Amount FROM Holders h JOIN Orders o ON o.HolderId = h.Id", false},
      {"SELECT Id, Name FROM Holders ORDER BY Name DESC", false},
      {"SELECT AVG(Id) FROM Holders", false},
      {"SELECT AVG(At), COUNT(*) FROM Orders", false},
      {"SELECT Id, Name FROM Holders WHERE Id = 2", true},
  };
  // What a result table is made of, byte for byte: each field's stored
  // descriptor and the cursor's own, the record size and the indexes, and
  // the rows. A descriptor's bytes in hexadecimal, a run of zeros as its
  // length, so that a difference reads.
  auto hex = [](const TFieldDescriptor& d) {
    std::string out;
    char digits[8];
    for (size_t i = 0; i < TFieldDescriptor::Size;) {
      size_t zeros = 0;
      while (i + zeros < TFieldDescriptor::Size && d.Data()[i + zeros] == 0) ++zeros;
      if (zeros > 0) {
        out += "(" + std::to_string(zeros) + " zeros)";
        i += zeros;
        continue;
      }
      std::snprintf(digits, sizeof digits, "%02x", d.Data()[i++]);
      out += digits;
    }
    return out;
  };
  auto tableBytes = [&hex](TDataCursor* c) {
    std::vector<std::string> out;
    if (!c) return out;
    const int indexCount = c->IndexManager() ? c->IndexManager()->GetIndexCount() : 0;
    out.push_back(std::to_string(c->GetFieldCount()) + " fields, " + std::to_string(c->RecordBufferSize()) +
                  " bytes a record, " + std::to_string(indexCount) + " indexes");
    for (uint16_t i = 1; i <= c->GetFieldCount(); ++i) {
      TFieldDescriptor stored;
      c->GetTableFieldDescriptorByPosition(i, stored);
      out.push_back(hex(stored));
    }
    for (uint16_t i = 1; i <= c->FieldCount(); ++i)
      out.push_back(hex(c->Field(i)));
    for (const std::string& row : Rows(c)) out.push_back("row " + row);
    return out;
  };
  auto run = [&tableBytes](TDataDirectory* directory, const TLayoutCase& c) {
    auto s = std::make_unique<TQueryStatement>(directory);
    s->RequestLive = c.Live ? 1 : 0;
    s->Prepare(c.Sql);
    TDataCursor* result = nullptr;
    s->Execute(result, 0, 0, nullptr, nullptr);
    return tableBytes(result);
  };
  // The long way: each statement in a session that keeps no table.
  std::vector<std::vector<std::string>> fresh;
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path alone = folder.path() / ("fresh" + std::to_string(i));
    fs::create_directories(alone);
    auto session = std::make_unique<TDataSession>(false);
    session->SetPrivateDir(alone.string());
    fresh.push_back(run(session->OpenDataDir("Fresh", folder.path().string(), false), cases[i]));
    ASSERT_GT(fresh.back().size(), 1u) << cases[i].Sql;
  }
  for (size_t before = 0; before < cases.size(); ++before)
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].Sql) + " after " + cases[before].Sql);
      run(ownDir, cases[before]);
      EXPECT_EQ(run(ownDir, cases[i]), fresh[i]);
    }
  EXPECT_LE(TemporaryTables().size(), TDataDirectory::kMaxSpareTables);
}

// The thread's shelf of blocks of one kind, emptied for the allocator's
// own blocks, or filled with blocks full of a byte no object is built on,
// as a block left by anything before may be.
template <typename T>
struct TShelfOf {
  std::vector<void*> held;
  void Empty() {
    while (TRecycledBlocks<T>::Waiting() > 0) held.push_back(TRecycledBlocks<T>::Take(sizeof(T)));
  }
  void FillWithLitter() {
    Empty();
    for (int i = 0; i < 8; ++i) held.push_back(::operator new(sizeof(T)));
    for (void* block : held) {
      std::memset(block, 0xA5, sizeof(T));
      TRecycledBlocks<T>::Give(block, sizeof(T));  // what the shelf cannot keep goes back
    }
    held.clear();
    EXPECT_GT(TRecycledBlocks<T>::Waiting(), 0u);
  }
  ~TShelfOf() {
    for (void* block : held) ::operator delete(block);
  }
};

struct TCursorShelves {
  TShelfOf<TDataCursor> cursors;
  TShelfOf<TIndexPosition> positions;
  TShelfOf<TIndexNavigator> navigators;
  TShelfOf<TIndexTree> trees;
  TShelfOf<TQueryStatement> statements;
  TShelfOf<TDataQuery> queries;
  TShelfOf<TSourceTable> sources;
  void Empty() {
    cursors.Empty();
    positions.Empty();
    navigators.Empty();
    trees.Empty();
    statements.Empty();
    queries.Empty();
    sources.Empty();
  }
  void FillWithLitter() {
    cursors.FillWithLitter();
    positions.FillWithLitter();
    navigators.FillWithLitter();
    trees.FillWithLitter();
    statements.FillWithLitter();
    queries.FillWithLitter();
    sources.FillWithLitter();
  }
};

// A statement, its queries and their source tables, and a cursor and its
// index objects are built on blocks others of their kind gave back:
// whatever those blocks hold, each statement gives the rows it gives on
// blocks fresh from the allocator.
TEST_F(SpareResults, CursorsOnRecycledBlocksGiveTheRowsOfFreshOnes) {
  Run("CREATE TABLE Keyed (Id INTEGER, Name CHAR(12), PRIMARY KEY (Id))");
  Run("CREATE INDEX ByName ON Keyed (Name)");
  for (int i = 1; i <= 40; ++i)
    Run("INSERT INTO Keyed VALUES (" + std::to_string(i) + ", 'n" + std::to_string((i * 7) % 40) + "')");
  statement.reset();
  const std::vector<std::string> statements = {
      "SELECT * FROM Keyed WHERE Id = 17",
      "SELECT Id FROM Keyed WHERE Id BETWEEN 5 AND 9 ORDER BY Id DESC",
      "SELECT Name FROM Keyed WHERE Name >= 'n3' ORDER BY Name",
      "SELECT COUNT(*) FROM Keyed WHERE Id > 20",
      "UPDATE Keyed SET Name = 'changed' WHERE Id = 3",
      "INSERT INTO Keyed VALUES (41, 'n41')",
      "SELECT Id, Name FROM Keyed WHERE Name = 'changed' OR Id >= 40 ORDER BY Id",
      "DELETE FROM Keyed WHERE Id IN (3, 41)",
      "SELECT Id, Name FROM Keyed WHERE Id < 5",
      "SELECT * FROM Holders h, Keyed k WHERE k.Id = h.Id ORDER BY h.Id",
  };
  std::vector<std::vector<std::string>> fresh, recycled;
  for (bool litter : {false, true}) {
    for (const std::string& sql : statements) {
      TCursorShelves shelves;
      if (litter)
        shelves.FillWithLitter();
      else
        shelves.Empty();
      (litter ? recycled : fresh).push_back(Once(sql));
    }
    // Both passes start from the same table.
    if (!litter) Once("INSERT INTO Keyed VALUES (3, 'n21')");
  }
  ASSERT_EQ(recycled.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(recycled[i], fresh[i]) << statements[i];
  EXPECT_EQ(fresh[0], std::vector<std::string>{"17|n39"});
}

TEST_F(SpareResults, StatementsAliveTogetherHaveTablesOfTheirOwn) {
  Once("SELECT Id FROM Holders");  // leaves a spare of this layout
  std::vector<std::unique_ptr<TQueryStatement>> alive;
  std::vector<TDataCursor*> results;
  for (int id = 1; id <= 3; ++id) {
    alive.push_back(std::make_unique<TQueryStatement>(ownDir));
    alive.back()->Prepare("SELECT Id FROM Holders WHERE Id = " + std::to_string(id));
    TDataCursor* result = nullptr;
    alive.back()->Execute(result, 0, 0, nullptr, nullptr);
    results.push_back(result);
  }
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Rows(results[id - 1]), std::vector<std::string>{std::to_string(id)});
  EXPECT_NE(results[0]->TableName(), results[1]->TableName());
  EXPECT_NE(results[1]->TableName(), results[2]->TableName());
  // Freed together: more spares than are kept.
  alive.clear();
  EXPECT_LE(TemporaryTables().size(), TDataDirectory::kMaxSpareTables);
  EXPECT_EQ(Once("SELECT Id FROM Holders WHERE Id = 2"), std::vector<std::string>{"2"});
}

TEST_F(SpareResults, ALargeResultIsEmptiedBeforeItIsKept) {
  Run("CREATE TABLE N (Id INTEGER)");
  for (int i = 1; i <= 50; ++i) Run("INSERT INTO N VALUES (" + std::to_string(i) + ")");
  EXPECT_EQ(Once("SELECT a.Id, b.Id FROM N a, N b").size(), 2500u);
  const std::vector<fs::path> kept = TemporaryTables();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LT(fs::file_size(kept.front()), 16384u);
  EXPECT_EQ(Once("SELECT a.Id, b.Id FROM N a, N b WHERE a.Id = 3 AND b.Id = 4"), std::vector<std::string>{"3|4"});
}

struct TTransactionCase {
  const char* End;
  std::vector<std::string> After;
};

TEST_F(SpareResults, ASpareServesInsideATransactionAndAfterIt) {
  const std::vector<TTransactionCase> cases = {
      {"COMMIT", {"1", "2", "3", "9"}},
      {"ROLLBACK", {"1", "2", "3"}},
  };
  for (const TTransactionCase& c : cases) {
    SCOPED_TRACE(c.End);
    EXPECT_EQ(Once("SELECT Id FROM Holders ORDER BY Id"), (std::vector<std::string>{"1", "2", "3"}));
    Once("START TRANSACTION");
    Once("INSERT INTO Holders (Id, Name) VALUES (9, 'Ivy')");
    EXPECT_EQ(Once("SELECT Id FROM Holders ORDER BY Id"), (std::vector<std::string>{"1", "2", "3", "9"}));
    EXPECT_EQ(Once("SELECT Id FROM Holders WHERE Id = 9"), std::vector<std::string>{"9"});
    Once(c.End);
    EXPECT_EQ(Once("SELECT Id FROM Holders ORDER BY Id"), c.After);
    Once("DELETE FROM Holders WHERE Id = 9");
  }
  own.reset();
  EXPECT_TRUE(TemporaryTables().empty());
}

}  // namespace
