// A temporary table kept open by its directory as a spare: the close of its
// last use leaves it open and its files in place, the next open of its name
// makes it an ordinary table again, and every other road (deleting,
// renaming or creating that name, more spares than are kept, the session's
// end) closes it and deletes its files as a temporary table's close would.
#include <filesystem>
#include <functional>

#include "tests/db/engine/EngineTestSupport.h"

namespace {

namespace fs = std::filesystem;

class SpareTables : public TEngineFixture {
 protected:
  // A temporary table created, then opened with one use, as a statement's
  // result is (the open is what makes its close delete the files).
  TDataTable* Temporary(const std::string& name, bool temporary = true) {
    TDataTable* t = nullptr;
    EXPECT_EQ(0, dir->CreateTable(name, IdNameDefinition(), false, temporary, t));
    EXPECT_EQ(0, dir->CloseTable(t, false, true, false));
    EXPECT_EQ(0, dir->OpenTable(name, t, true, false, false, temporary, true, false));
    return t;
  }
  // Kept under key, then its use closed as a cursor's destructor does.
  void KeepAndClose(TDataTable* t, const std::string& key) {
    ASSERT_TRUE(dir->KeepSpareTable(t, key));
    ASSERT_EQ(0, dir->CloseTable(t, true, true, false));
  }
  bool Exists(const std::string& name) const { return fs::exists(File(name + ".DAT")); }
};

TEST_F(SpareTables, AKeptTableStaysOpenUntilItsNameIsOpenedAgain) {
  TDataTable* t = Temporary("T1");
  KeepAndClose(t, "layout");
  EXPECT_TRUE(Exists("T1"));
  EXPECT_EQ(dir->FindTable("T1", false), t);
  EXPECT_TRUE(t->IsOpen());
  EXPECT_EQ(t->UseCount(), 0);
  EXPECT_EQ(dir->TakeSpareTable("layout"), "T1");
  EXPECT_EQ(dir->TakeSpareTable("other"), "");

  TDataTable* again = nullptr;
  ASSERT_EQ(0, dir->OpenTable("T1", again, true, false, false, true, true, false));
  EXPECT_EQ(again, t);
  EXPECT_FALSE(t->KeptOpen());
  EXPECT_EQ(dir->SpareTableCount(), 0u);
  EXPECT_EQ(dir->TakeSpareTable("layout"), "");
  // An ordinary temporary table again: its close deletes it.
  ASSERT_EQ(0, dir->CloseTable(t, true, true, false));
  EXPECT_EQ(dir->FindTable("T1", false), nullptr);
  EXPECT_FALSE(Exists("T1"));
}

struct TRefusalCase {
  const char* Name;
  std::function<TDataTable*()> Make;
};

TEST_F(SpareTables, OnlyATemporaryTableWithOneUseOutsideATransactionIsKept) {
  const std::vector<TRefusalCase> cases = {
      {"not temporary", [this] { return Temporary("R1", false); }},
      {"two uses",
       [this] {
         TDataTable* t = Temporary("R2");
         TDataTable* second = nullptr;
         EXPECT_EQ(0, dir->OpenTable("R2", second, true, true, false, true, true, false));
         return t;
       }},
      {"in a transaction",
       [this] {
         dir->StartTxn(false);
         return Temporary("R3");
       }},
  };
  for (const TRefusalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataTable* t = c.Make();
    EXPECT_FALSE(dir->KeepSpareTable(t, "layout"));
    EXPECT_FALSE(t->KeptOpen());
    EXPECT_EQ(dir->SpareTableCount(), 0u);
    const std::string name = t->TableName();
    if (dir->InTransaction()) dir->RollbackTxn(false);
    while (TDataTable* open = dir->FindTable(name, false)) dir->CloseTable(open, true, true, false);
  }
}

struct TEndCase {
  const char* Name;
  std::function<void()> End;
};

TEST_F(SpareTables, EveryOtherRoadClosesTheSpareAndDeletesItsFiles) {
  const std::vector<TEndCase> cases = {
      {"deleted", [this] { EXPECT_EQ(0, dir->DeleteTable("S1", false)); }},
      // Nobody else knows a spare's name: it is gone before the rename,
      // which finds nothing to move.
      {"renamed",
       [this] {
         try {
           dir->RenameTable("S1", "Renamed", false, false);
         } catch (const EZEFTAREngineError&) {
         }
         EXPECT_FALSE(Exists("Renamed"));
       }},
      {"created again",
       [this] {
         TDataTable* t = nullptr;
         EXPECT_EQ(0, dir->CreateTable("S1", IdNameDefinition(true), false, true, t));
         EXPECT_FALSE(t->KeptOpen());
         EXPECT_TRUE(fs::exists(File("S1.BLB")));
         EXPECT_EQ(0, dir->CloseTable(t, true, true, false));
         EXPECT_EQ(0, dir->DeleteTable("S1", false));
       }},
      {"a transaction rolled back and one committed",
       [this] {
         dir->StartTxn(false);
         dir->RollbackTxn(false);
         dir->StartTxn(false);
         dir->CommitTxn(true, false, false);
         EXPECT_TRUE(Exists("S1"));
         EXPECT_EQ(dir->TakeSpareTable("layout"), "S1");
         EXPECT_EQ(0, dir->DeleteTable("S1", false));
       }},
  };
  for (const TEndCase& c : cases) {
    SCOPED_TRACE(c.Name);
    KeepAndClose(Temporary("S1"), "layout");
    c.End();
    EXPECT_EQ(dir->SpareTableCount(), 0u);
    EXPECT_EQ(dir->FindTable("S1", false), nullptr);
    EXPECT_FALSE(Exists("S1"));
  }
}

TEST_F(SpareTables, TheOldestSpareGoesWhenTooManyAreKept) {
  const size_t n = TDataDirectory::kMaxSpareTables + 2;
  for (size_t i = 0; i < n; ++i) KeepAndClose(Temporary("K" + std::to_string(i)), "layout" + std::to_string(i));
  EXPECT_EQ(dir->SpareTableCount(), TDataDirectory::kMaxSpareTables);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const bool kept = i >= n - TDataDirectory::kMaxSpareTables;
    EXPECT_EQ(Exists("K" + std::to_string(i)), kept);
    EXPECT_EQ(dir->TakeSpareTable("layout" + std::to_string(i)), kept ? "K" + std::to_string(i) : "");
  }
}

TEST_F(SpareTables, ASpareHoldsItsDirectoryUntilTheSessionEnds) {
  TDataSession* other = MakeSession();
  TDataDirectory* d = other->OpenDataDir("Other", folder.path().string() + "/", false);
  TDataTable* t = nullptr;
  ASSERT_EQ(0, d->CreateTable("H1", IdNameDefinition(), false, true, t));
  ASSERT_EQ(0, d->CloseTable(t, false, true, false));
  ASSERT_EQ(0, d->OpenTable("H1", t, true, false, false, true, true, false));
  ASSERT_TRUE(d->KeepSpareTable(t, "layout"));
  ASSERT_EQ(0, d->CloseTable(t, true, true, false));
  // The last user lets go: the spare keeps the directory alive.
  other->CloseDataDir(d, false);
  EXPECT_EQ(other->OpenDataDir("Other", folder.path().string(), false), d);
  EXPECT_EQ(d->TakeSpareTable("layout"), "H1");
  other->CloseDataDir(d, false);
  EXPECT_TRUE(Exists("H1"));
  sessions.pop_back();
  EXPECT_FALSE(Exists("H1"));
}

}  // namespace
