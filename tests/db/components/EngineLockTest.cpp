// The process-wide engine lock around the datasets' engine calls: held
// while the engine calls back (filters, calculated fields, maintenance
// progress), released on every road out, failures included, and two
// threads working on their own tables through one database neither
// deadlock nor lose a record.
#include <gtest/gtest.h>

#include <thread>

#include "db/components/ZEFTARBlobStream.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"
#include "tests/db/components/ComponentTestSupport.h"

namespace {

// True when another thread cannot take the engine lock now.
bool HeldElsewhere() {
  // The attempt runs on a thread of its own because the calling thread may hold the lock itself,
  // and a lock that can be taken again would let it in. It uses try_lock since a blocking lock
  // would never return while the caller waits in join. After the join, taken can be read without a
  // race.
  bool taken = false;
  std::thread probe([&] {
    taken = EngineAccessLock().try_lock();
    if (taken) EngineAccessLock().unlock();
  });
  probe.join();
  return !taken;
}

class EngineLockTest : public TComponentFixture {
 protected:
  // Makes two tables of the same shape, each with the records 1 to 3 and the memos "memo 1" to
  // "memo 3". Each table component is deleted afterwards, so no test starts with a table still
  // open.
  void SetUp() override {
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("DB");
    database->SetDirectory(folder.path().string());
    for (const char* name : {"First", "Second"}) {
      TZEFTARTable* t = NewTable(name);
      t->FieldDefs().Add("Id", ftInteger, 0, true);
      t->FieldDefs().Add("Memo", ftMemo);
      t->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
      t->CreateTable();
      t->Open();
      for (int id = 1; id <= 3; ++id) {
        t->Append();
        t->FieldByName("Id")->SetAsInteger(id);
        t->FieldByName("Memo")->SetAsString("memo " + std::to_string(id));
        t->Post();
      }
      delete t;
    }
  }
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    TComponentFixture::TearDown();
  }
  // Without an owner the table belongs to the module and goes in TearDown, even when a test fails
  // halfway.
  TZEFTARTable* NewTable(const std::string& name, TComponent* owner = nullptr) {
    auto* t = new TZEFTARTable(owner ? owner : &module);
    t->SetDatabaseName("DB");
    t->SetTableName(name);
    return t;
  }
  // Checks both sides: another thread can take the lock, and the session counts no lock as still
  // open.
  void ExpectReleased() {
    EXPECT_FALSE(HeldElsewhere());
    EXPECT_EQ(DefaultSession()->LockCount(), 0);
  }

  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
};

TEST_F(EngineLockTest, CallbacksFromTheEngineRunUnderTheLock) {
  struct Case {
    const char* what;
    std::function<void(TZEFTARTable&, const std::function<void()>&)> run;
  };
  // Each case hooks the probe into one kind of callback and then starts the engine call that
  // triggers it. The restructure case adds a field so that there is something to change.
  const Case cases[] = {
      {"a filter callback",
       [](TZEFTARTable& t, const std::function<void()>& probe) {
         t.SetOnFilterRecord([&](TDataSet&, bool& accept) {
           probe();
           accept = true;
         });
         t.SetFiltered(true);
         t.Open();
         t.Close();
       }},
      {"calculated fields of a fetched record",
       [](TZEFTARTable& t, const std::function<void()>& probe) {
         t.AddField("Id", ftInteger);
         t.AddField("Twice", ftInteger, 0, fkCalculated);
         t.OnCalcFields = [&](TDataSet& ds) {
           probe();
           ds.FieldByName("Twice")->SetAsInteger(2 * ds.FieldByName("Id")->AsInteger());
         };
         t.Open();
         t.Last();
         t.Close();
       }},
      {"repair progress and log",
       [](TZEFTARTable& t, const std::function<void()>& probe) {
         t.OnRepairProgress = [&](TComponent&, const std::string&, uint16_t) { probe(); };
         t.OnRepairLog = [&](TComponent&, const std::string&) { probe(); };
         t.RepairTable(true);
       }},
      {"optimise progress",
       [](TZEFTARTable& t, const std::function<void()>& probe) {
         t.OnOptimizeProgress = [&](TComponent&, uint16_t) { probe(); };
         t.OptimizeTable("", 0);
       }},
      {"restructure progress",
       [](TZEFTARTable& t, const std::function<void()>& probe) {
         t.OnRestructureProgress = [&](TComponent&, uint16_t) { probe(); };
         t.LoadRestructureDefs();
         t.RestructureFieldDefs().Add("Note", ftString, 8);
         t.RestructureTable();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TZEFTARTable* t = NewTable("First");
    int calls = 0, held = 0;
    // The callback only counts, and the comparison waits until the engine call is over. Equal
    // numbers mean the lock was held in every callback, and the check for more than zero keeps a
    // callback that never ran from passing.
    c.run(*t, [&] {
      ++calls;
      if (HeldElsewhere() && DefaultSession()->LockCount() > 0) ++held;
    });
    EXPECT_GT(calls, 0);
    EXPECT_EQ(held, calls);
    ExpectReleased();
    // The handlers refer to the probe, which lives only as long as the run call, so the table is
    // not used again for the next case.
    delete t;
  }
}

TEST_F(EngineLockTest, EveryRoadOutReleasesTheLock) {
  // One table serves all cases, and their order matters: the duplicate key case opens it and it
  // stays open. The later cases need that, above all the repair of an open table and the
  // restructuring of one in use elsewhere.
  TZEFTARTable* t = NewTable("First");
  auto* q = new TZEFTARQuery(&module);
  q->SetDatabaseName("DB");
  struct Case {
    const char* what;
    std::function<void()> action;
  };
  const Case cases[] = {
      {"opening a table that is not there",
       [&] {
         TZEFTARTable* missing = NewTable("Nowhere");
         missing->Open();
       }},
      {"posting a duplicate key",
       [&] {
         t->Open();
         t->Append();
         // Record 1 exists from SetUp, so the post breaks the unique primary index.
         t->FieldByName("Id")->SetAsInteger(1);
         t->Post();
       }},
      {"a filter the engine refuses", [&] { t->SetFilter("Id ==== 1"); }},
      {"a filter callback that throws",
       [&] {
         t->SetOnFilterRecord([](TDataSet&, bool&) { throw std::runtime_error("refused in the callback"); });
         t->SetFiltered(true);
       }},
      {"an index the table lacks", [&] { t->SetIndexName("NoSuchIndex"); }},
      {"a write stream outside editing",
       [&] { t->CreateBlobStream(*t->FieldByName("Memo"), bmWrite); }},
      {"a key search on a field of no index",
       [&] {
         t->StartSearchKey();
         t->FieldByName("Memo")->SetAsString("x");
       }},
      {"SQL the engine refuses",
       [&] {
         q->SetSQL("SELEKT nothing");
         q->ExecSQL();
       }},
      {"repairing an open table", [&] { t->RepairTable(false); }},
      {"restructuring a table open elsewhere",
       [&] {
         TZEFTARTable* other = NewTable("First");
         other->LoadRestructureDefs();
         other->RestructureTable();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Any exception will do, since the cases fail with different types: the throwing callback
    // raises a std::runtime_error, not a database error.
    EXPECT_ANY_THROW(c.action());
    ExpectReleased();
    // Whatever state the failure left, the table goes back to browsing.
    if (t->Active()) {
      if (t->State() != dsBrowse) t->Cancel();
      // The callback goes before the filter is switched off, so the one that throws cannot run
      // again during the clean-up.
      t->SetOnFilterRecord(nullptr);
      t->SetFiltered(false);
    }
    ExpectReleased();
  }
  // And the plain roads.
  t->First();
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "memo 1");
  t->Close();
  ExpectReleased();
}

TEST_F(EngineLockTest, TwoThreadsWorkingOnTheirOwnTablesKeepEveryRecord) {
  // Opened and kept open in advance, so the connection does not come and go with the tables that
  // the threads close after each round.
  database->SetKeepConnection(true);
  database->Open();
  // Each thread's table has an owner of its own, apart from the module that holds the database.
  TComponent ownerA(nullptr), ownerB(nullptr);
  TZEFTARTable* tables[] = {NewTable("First", &ownerA), NewTable("Second", &ownerB)};
  // Each thread writes only its own slot, so the results need no lock. An exception must be caught
  // inside the thread, as one leaving it would end the whole process.
  std::vector<int> counts(2, 0);
  std::vector<std::string> failures(2);
  auto work = [&](int n) {
    try {
      TZEFTARTable* t = tables[n];
      for (int round = 0; round < 3; ++round) {
        t->Open();
        for (int i = 0; i < 60; ++i) {
          t->Append();
          // The rounds use 1000 to 1059, 2000 to 2059 and 3000 to 3059, clear of each other and of
          // the records 1 to 3.
          t->FieldByName("Id")->SetAsInteger(1000 * (round + 1) + i);
          t->FieldByName("Memo")->SetAsString("thread " + std::to_string(n));
          t->Post();
        }
        t->Close();
      }
      t->Open();
      for (t->First(); !t->Eof(); t->Next()) ++counts[n];
      t->Close();
    } catch (const std::exception& e) {
      failures[n] = e.what();
    }
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures, std::vector<std::string>(2));
  // Three records from SetUp and three rounds of 60 make 183 in each table.
  EXPECT_EQ(counts, (std::vector<int>{3 + 180, 3 + 180}));
  ExpectReleased();
}

}  // namespace
