// The table component over real table files: created from its definitions
// and opened by name, editing with the events in order, values refused by
// their field, navigation against a std::map, filters, ranges and
// master/detail, key search and locate, calculated and lookup fields,
// BLOB streams, block reads, repair and optimise with their events, and the
// database attached while the table needs it.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <random>

#include "db/components/ZEFTARBlobStream.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/DataCursor.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tests/support/ErrorText.h"

namespace {

class TableTest : public TTableComponentFixture {
 protected:
  void SetUp() override {
    OpenDatabase();
    Create("Holders");
  }

  // Holders: Id (primary), Name (index ByName), Memo, Born, Grp (index ByGroup).
  void Create(const std::string& name) {
    TZEFTARTable* t = NewTable(name);
    t->FieldDefs().Add("Id", ftInteger, 0, true);
    t->FieldDefs().Add("Name", ftString, 20);
    t->FieldDefs().Add("Memo", ftMemo);
    t->FieldDefs().Add("Born", ftDate);
    t->FieldDefs().Add("Grp", ftInteger);
    // The primary index listed second still becomes index 0.
    t->IndexDefs().Add("ByName", "Name", 0);
    t->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
    t->IndexDefs().Add("ByGroup", "Grp;Id", 0);
    t->CreateTable();
    delete t;
  }

  void AddRows(TZEFTARTable* t, const std::vector<std::pair<int, std::string>>& rows, int group = 1) {
    for (auto& [id, name] : rows) {
      t->Append();
      t->FieldByName("Id")->SetAsInteger(id);
      t->FieldByName("Name")->SetAsString(name);
      t->FieldByName("Grp")->SetAsInteger(group);
      t->Post();
    }
  }

  std::vector<int> Ids(TZEFTARTable* t) {
    std::vector<int> ids;
    t->First();
    while (!t->Eof()) {
      ids.push_back(t->FieldByName("Id")->AsInteger());
      t->Next();
    }
    return ids;
  }

};

// ---- Opening by name ----------------------------------------------------------

TEST_F(TableTest, OpensByNameWithItsFieldsAndIndexes) {
  TZEFTARTable* t = NewTable("holders");
  EXPECT_FALSE(database->Connected());
  t->Open();
  EXPECT_TRUE(database->Connected());
  ASSERT_EQ(t->FieldCount(), 5);
  EXPECT_EQ(t->Fields(0)->FieldName(), "Id");
  EXPECT_EQ(t->Fields(1)->DataType(), ftString);
  EXPECT_EQ(t->Fields(1)->Size(), 20);
  EXPECT_EQ(t->Fields(2)->DataType(), ftMemo);
  EXPECT_TRUE(t->Fields(0)->Required());
  t->UpdateIndexDefs();
  ASSERT_EQ(t->IndexDefs().Count(), 3);
  EXPECT_EQ(t->IndexDefs()[0].Fields, "Id");
  EXPECT_TRUE(t->IndexDefs()[0].Options & ixPrimary);
  EXPECT_EQ(t->IndexDefs()[1].Name, "ByName");
  EXPECT_EQ(t->IndexDefs()[2].Fields, "Grp;Id");
  EXPECT_TRUE(t->Exists());
  t->Close();
  // The database keeps no connection: the last table closing closes it.
  EXPECT_FALSE(database->Connected());
  EXPECT_TRUE(t->Exists());
  EXPECT_FALSE(database->Connected());
}

TEST_F(TableTest, FullPathSplitsIntoDatabaseAndTable) {
  auto* t = new TZEFTARTable(&module);
  t->SetTableName(folder.path().string() + "/Holders");
  EXPECT_EQ(t->TableName(), "Holders");
  std::string expected = folder.path().string();
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(t->DatabaseName(), expected);
  t->Open();
  EXPECT_EQ(t->RecordCount(), 0);
  t->Close();
}

TEST_F(TableTest, OpenFailuresLeaveTheTableClosedAndDetached) {
  struct Case {
    const char* table;
    std::string error;
  };
  for (Case c : {Case{"", "Missing table name."}, Case{"Nowhere", "(engine)"}}) {
    TZEFTARTable* t = NewTable(c.table);
    std::string error;
    try {
      t->Open();
    } catch (const EZEFTAREngineError& e) {
      error = "(engine)";
    } catch (const EDatabaseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->Database(), nullptr);
    EXPECT_FALSE(database->Connected());
    delete t;
  }
}

// ---- Editing --------------------------------------------------------------------

TEST_F(TableTest, EditingPostsAndCancelsWithEventsInOrder) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  std::vector<std::string> log;
  auto rec = [&log](const char* n) { return [&log, n](TDataSet&) { log.push_back(n); }; };
  t->BeforeInsert = rec("BeforeInsert");
  t->OnNewRecord = rec("OnNewRecord");
  t->AfterInsert = rec("AfterInsert");
  t->BeforePost = rec("BeforePost");
  t->AfterPost = rec("AfterPost");
  t->BeforeEdit = rec("BeforeEdit");
  t->AfterEdit = rec("AfterEdit");
  t->BeforeCancel = rec("BeforeCancel");
  t->AfterCancel = rec("AfterCancel");
  AddRows(t, {{1, "Smith"}});
  t->Edit();
  t->FieldByName("Name")->SetAsString("Jones");
  t->Cancel();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Smith");
  t->Edit();
  t->FieldByName("Name")->SetAsString("Jones");
  t->Post();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeInsert", "OnNewRecord", "AfterInsert", "BeforePost", "AfterPost",
                                           "BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel", "BeforeEdit",
                                           "AfterEdit", "BeforePost", "AfterPost"}));
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Jones");
  EXPECT_EQ(ErrorOf([&] { t->FieldByName("Name")->SetAsString("x"); }), "Table is not in edit or insert mode.");
}

TEST_F(TableTest, ValuesThatDoNotFitAreRefusedAndNothingIsWritten) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  AddRows(t, {{1, "Smith"}});
  t->Edit();
  struct Case {
    const char* field;
    std::string text, error;
  };
  std::vector<Case> cases = {
      {"Name", std::string(21, 'x'), "Value '" + std::string(21, 'x') + "' is too long for field 'Name'"},
      {"Id", "4000000000", "4000000000 is not a valid value for field 'Id'. The allowed range is -2147483648 to 2147483647"},
      {"Id", "twelve", "'twelve' is not a valid integer value for field 'Id'"},
      {"Born", "2023-02-29", "'2023-02-29' is not a valid date for field 'Born'"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { t->FieldByName(c.field)->SetAsString(c.text); }), c.error);
    EXPECT_EQ(t->State(), dsEdit);
  }
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Smith");
  t->Post();
  // A required field left empty stops the post and keeps the new record.
  t->Append();
  t->FieldByName("Name")->SetAsString("NoId");
  EXPECT_EQ(ErrorOf([&] { t->Post(); }), "Field 'Id' must have a value");
  EXPECT_EQ(t->State(), dsInsert);
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 1);
  // A duplicate primary key fails in the engine, and the record stays in
  // insert state with its values.
  t->Append();
  t->FieldByName("Id")->SetAsInteger(1);
  EXPECT_THROW(t->Post(), EZEFTAREngineError);
  EXPECT_EQ(t->State(), dsInsert);
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 1);
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 1);
}

// ---- Navigation against a model ----------------------------------------------------

TEST_F(TableTest, RandomEditsKeepIndexOrderLikeAMap) {
  TZEFTARTable* t = NewTable("Holders");
  t->SetIndexName("ByName");
  t->Open();
  TDataSource source;
  source.SetDataSet(t);
  std::mt19937 rng(77);
  std::map<std::string, int> model;  // Name -> Id, names unique here
  int nextId = 1;
  auto name = [&] { return "N" + std::to_string(rng() % 400); };
  for (int step = 0; step < 400; ++step) {
    int op = rng() % 4;
    if (op <= 1 || model.empty()) {
      std::string n = name();
      if (model.count(n)) continue;
      t->Append();
      t->FieldByName("Id")->SetAsInteger(nextId);
      t->FieldByName("Name")->SetAsString(n);
      t->Post();
      model[n] = nextId++;
    } else if (op == 2) {
      auto it = std::next(model.begin(), rng() % model.size());
      ASSERT_TRUE(t->Locate("Name", TVariant::String(it->first), 0));
      ASSERT_EQ(t->FieldByName("Id")->AsInteger(), it->second);
      t->Delete();
      model.erase(it);
    } else {
      auto it = std::next(model.begin(), rng() % model.size());
      std::string n = name();
      if (model.count(n)) continue;
      ASSERT_TRUE(t->Locate("Name", TVariant::String(it->first), 0));
      t->Edit();
      t->FieldByName("Name")->SetAsString(n);
      t->Post();
      model[n] = it->second;
      model.erase(it);
      ASSERT_EQ(t->FieldByName("Name")->AsString(), n);
    }
    if (step % 50 == 0) {
      std::vector<int> want;
      for (auto& [k, v] : model) want.push_back(v);
      ASSERT_EQ(Ids(t), want) << "step " << step;
      ASSERT_EQ(t->RecordCount(), static_cast<int>(model.size()));
    }
  }
}

// ---- Filters, ranges, master/detail -------------------------------------------------

TEST_F(TableTest, FilterTextAndFilterEvent) {
  TZEFTARTable* t = NewTable("Holders");
  t->SetFilter("Id > 3");  // stored only while closed
  t->Open();
  AddRows(t, {{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}});
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  t->SetFiltered(true);
  EXPECT_EQ(Ids(t), (std::vector<int>{4, 5, 6}));
  t->SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("Id")->AsInteger() != 5; });
  EXPECT_EQ(Ids(t), (std::vector<int>{4, 6}));
  // A bad filter text fails in the engine and the old filter stays.
  EXPECT_THROW(t->SetFilter("Id >"), EZEFTAREngineError);
  EXPECT_EQ(Ids(t), (std::vector<int>{4, 6}));
  t->SetFiltered(false);
  EXPECT_EQ(t->RecordCount(), 6);
  // FindFirst honours the filters without activating them.
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 4);
  EXPECT_FALSE(t->Filtered());
}

TEST_F(TableTest, MasterDetailShowsOnlyTheMastersRecords) {
  Create("Groups");
  TZEFTARTable* groups = NewTable("Groups");
  groups->Open();
  AddRows(groups, {{1, "Staff"}, {2, "Visitors"}, {3, "Empty"}});
  TZEFTARTable* holders = NewTable("Holders");
  holders->Open();
  AddRows(holders, {{10, "a"}, {11, "b"}}, 1);
  AddRows(holders, {{20, "c"}}, 2);
  AddRows(holders, {{12, "d"}}, 1);
  holders->Close();
  TDataSource master;
  master.SetDataSet(groups);
  holders->SetIndexFieldNames("Grp");
  holders->SetMasterSource(&master);
  holders->SetMasterFields("Id");
  holders->Open();
  groups->First();
  EXPECT_EQ(Ids(holders), (std::vector<int>{10, 11, 12}));
  groups->Next();
  EXPECT_EQ(Ids(holders), (std::vector<int>{20}));
  // A new detail record takes the master's key.
  holders->Append();
  holders->FieldByName("Id")->SetAsInteger(21);
  holders->Post();
  EXPECT_EQ(holders->FieldByName("Grp")->AsInteger(), 2);
  groups->Next();
  EXPECT_TRUE(holders->IsEmpty());
  EXPECT_EQ(ErrorOf([&] { master.SetDataSet(holders); }), "Circular data links are not allowed.");
}

// ---- Key search, locate, lookup ----------------------------------------------------

TEST_F(TableTest, KeySearchWithWholeAndNearestKeys) {
  TZEFTARTable* t = NewTable("Holders");
  t->SetIndexName("ByName");
  t->Open();
  AddRows(t, {{1, "Adams"}, {2, "Smith"}, {3, "Smythe"}, {4, "Young"}});
  int scrolls = 0;
  t->AfterScroll = [&](TDataSet&) { ++scrolls; };
  t->StartSearchKey();
  t->FieldByName("Name")->SetAsString("Smythe");
  EXPECT_TRUE(t->SeekSearchKey());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 3);
  scrolls = 0;
  t->StartSearchKey();
  t->FieldByName("Name")->SetAsString("Nobody");
  EXPECT_FALSE(t->SeekSearchKey());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 3);
  EXPECT_EQ(scrolls, 0);
  t->StartSearchKey();
  t->FieldByName("Name")->SetAsString("Smt");
  t->SeekNearestSearchKey();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Smythe");
  EXPECT_EQ(scrolls, 1);
  // Beyond the last key: at the end, and the scroll is still reported.
  t->StartSearchKey();
  t->FieldByName("Name")->SetAsString("Zz");
  t->SeekNearestSearchKey();
  EXPECT_EQ(scrolls, 2);
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Young");
  // Only key fields may be set while composing a key; Cancel restores it.
  t->StartSearchKey();
  EXPECT_EQ(ErrorOf([&] { t->FieldByName("Id")->SetAsInteger(1); }), "Field Id is not in the current index.");
  t->Cancel();
  EXPECT_EQ(t->State(), dsBrowse);
}

TEST_F(TableTest, LocateAndLookupOnIndexesAndOtherFields) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  AddRows(t, {{1, "Adams"}, {2, "Smith"}, {3, "Smythe"}, {4, "young"}});
  struct Case {
    const char* fields;
    TVariant value;
    unsigned options;
    int id;  // 0: not found
  };
  std::vector<Case> cases = {
      {"Id", TVariant::Integer(3), 0, 3},                         // the current index
      {"Name", TVariant::String("Smith"), 0, 2},                  // a second cursor on ByName
      {"Name", TVariant::String("Sm"), loPartialKey, 2},          // the first that starts with Sm
      {"Name", TVariant::String("Smy"), loPartialKey, 3},
      {"Name", TVariant::String("Young"), loCaseInsensitive, 4},  // no fitting index: a filter
      {"Name", TVariant::String("Nobody"), 0, 0},
      {"Name", TVariant::String(std::string(256, 'S')), loPartialKey, 0},  // longer than the field
      {"Grp;Id", TVariant::Array({TVariant::Integer(1), TVariant::Integer(4)}), 0, 4},
  };
  for (Case& c : cases) {
    t->First();
    bool found = t->Locate(c.fields, c.value, c.options);
    EXPECT_EQ(found, c.id != 0) << c.fields << " " << c.value.AsString().substr(0, 10);
    if (c.id) {
      EXPECT_EQ(t->FieldByName("Id")->AsInteger(), c.id) << c.fields;
    } else {
      EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 1);
    }
  }
  // The second cursor made for Name is kept for the next locate on Name.
  t->Locate("Name", TVariant::String("Smith"), 0);
  TDataCursor* lookup = t->LookupCursorForTest();
  ASSERT_NE(lookup, nullptr);
  t->Locate("Name", TVariant::String("Adams"), 0);
  EXPECT_EQ(t->LookupCursorForTest(), lookup);
  t->Last();
  EXPECT_EQ(t->Lookup("Name", TVariant::String("Smythe"), "Id").AsInteger(), 3);
  EXPECT_TRUE(t->Lookup("Name", TVariant::String("Nobody"), "Id").IsEmpty());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 4);
}

// Where no index fits (a field without one, or a case the index does not
// have), locate builds a temporary filter of comparisons: strings compare
// as the options say, a trailing '*' of a partial value is left out, an
// empty text or a null value finds a record without a value.
TEST_F(TableTest, LocateWithoutAFittingIndexComparesThroughAFilter) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  AddRows(t, {{1, "Adams"}, {2, "Smith"}, {3, "Smythe"}, {4, "young"}, {5, ""}});
  ASSERT_TRUE(t->Locate("Id", TVariant::Integer(3), 0));
  t->Edit();
  t->FieldByName("Born")->SetAsString("2024-03-04");
  t->Post();
  const unsigned ci = loCaseInsensitive, partial = loPartialKey;
  struct Case {
    const char* fields;
    TVariant value;
    unsigned options;
    int id;  // 0: not found
  };
  const std::vector<Case> cases = {
      {"Name", TVariant::String("sm*"), ci | partial, 2},
      {"Name", TVariant::String("SMY*"), ci | partial, 3},
      {"Name", TVariant::String("smy"), ci | partial, 3},
      {"Name", TVariant::String("sm*"), ci, 0},  // without the partial option '*' is a character
      {"Name", TVariant::String("YOUNG"), ci, 4},
      {"Name", TVariant::String("SMITH"), ci, 2},
      {"Name", TVariant::String("Smit"), ci, 0},
      {"Name", TVariant::String(""), ci, 5},
      {"Name", TVariant::Null(), ci, 5},
      {"Born", TVariant::String("2024-03-04"), 0, 3},
      {"Born", TVariant::Date(45355), 0, 3},  // 4 March 2024
      {"Born", TVariant::Null(), 0, 1},
      {"Name;Born", TVariant::Array({TVariant::String("smythe"), TVariant::String("2024-03-04")}), ci, 3},
      {"Name;Born", TVariant::Array({TVariant::String("smith"), TVariant::String("2024-03-04")}), ci, 0},
      {"Grp;Name", TVariant::Array({TVariant::Integer(1), TVariant::String("Y*")}), ci | partial, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " " + (c.value.IsArray() ? std::string("(array)") : c.value.AsString()));
    t->Last();
    bool found = t->Locate(c.fields, c.value, c.options);
    EXPECT_EQ(found, c.id != 0);
    if (c.id) { EXPECT_EQ(t->FieldByName("Id")->AsInteger(), c.id); }
    // No filter is left behind: every record is there again.
    EXPECT_EQ(t->RecordCount(), 5);
  }
  EXPECT_EQ(ErrorOf([&] { t->Locate("Born", TVariant::String("someday"), 0); }),
            "'someday' is not a valid date for field 'Born'");
}

TEST_F(TableTest, CalculatedAndLookupFieldsOfATable) {
  Create("Groups");
  TZEFTARTable* groups = NewTable("Groups");
  groups->Open();
  AddRows(groups, {{1, "Staff"}, {2, "Visitors"}});
  TZEFTARTable* t = NewTable("Holders");
  t->AddField("Id", ftInteger);
  t->AddField("Name", ftString, 20);
  t->AddField("Grp", ftInteger);
  t->AddField("Label", ftString, 40, fkCalculated);
  TField* title = t->AddField("GroupName", ftString, 20, fkLookup);
  title->KeyFields = "Grp";
  title->LookupDataSet = groups;
  title->LookupKeyFields = "Id";
  title->LookupResultField = "Name";
  t->OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Label")->SetAsString(d.FieldByName("Id")->AsString() + ":" + d.FieldByName("Name")->AsString());
  };
  t->Open();
  AddRows(t, {{7, "Kim"}}, 2);
  t->First();
  EXPECT_EQ(t->FieldByName("Label")->AsString(), "7:Kim");
  EXPECT_EQ(t->FieldByName("GroupName")->AsString(), "Visitors");
  EXPECT_EQ(t->Lookup("Id", TVariant::Integer(7), "Name").AsString(), "Kim");
  // Looked up, a record's calculated and lookup fields have their values.
  AddRows(t, {{8, "Lee"}}, 1);
  t->First();
  EXPECT_EQ(t->Lookup("Id", TVariant::Integer(8), "Label").AsString(), "8:Lee");
  EXPECT_EQ(t->Lookup("Name", TVariant::String("Lee"), "GroupName").AsString(), "Staff");
  TVariant both = t->Lookup("Id", TVariant::Integer(7), "Label;GroupName;Name");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.Items()[0].AsString(), "7:Kim");
  EXPECT_EQ(both.Items()[1].AsString(), "Visitors");
  EXPECT_EQ(both.Items()[2].AsString(), "Kim");
  // The dataset's own record keeps its values.
  EXPECT_EQ(t->FieldByName("Label")->AsString(), "7:Kim");
  EXPECT_EQ(ErrorOf([&] { t->Locate("Label", TVariant::String("7:Kim"), 0); }), "Field 'Label' not found");
}

// ---- BLOB streams ------------------------------------------------------------------

TEST_F(TableTest, BlobStreamsReadAndWrite) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  AddRows(t, {{1, "Memo"}});
  TField* memo = t->FieldByName("Memo");
  std::string text(1000, 'q');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  t->Edit();
  {
    auto w = t->CreateBlobStream(*memo, bmWrite);
    EXPECT_EQ(w->Write(text.data(), 600), 600);
    EXPECT_EQ(w->Write(text.data() + 600, 400), 400);
  }
  t->Post();
  {
    auto r = t->CreateBlobStream(*memo, bmRead);
    std::vector<char> chunk(512);
    EXPECT_EQ(r->Read(chunk.data(), 512), 512);
    EXPECT_EQ(std::string(chunk.data(), 512), text.substr(0, 512));
    EXPECT_EQ(r->Read(chunk.data(), 512), 488);
    EXPECT_EQ(r->Read(chunk.data(), 512), 0);
    EXPECT_EQ(r->Seek(0, soEnd), 1000);
  }
  EXPECT_EQ(memo->AsString(), text);
  // A write stream starts empty; cancelling the edit drops the change.
  t->Edit();
  {
    auto w = t->CreateBlobStream(*memo, bmWrite);
    w->Write("short", 5);
  }
  EXPECT_EQ(memo->AsString(), "short");
  t->Cancel();
  EXPECT_EQ(memo->AsString(), text);
  EXPECT_EQ(ErrorOf([&] { t->CreateBlobStream(*memo, bmWrite); }), "Table is not in edit or insert mode.");
  t->Edit();
  memo->SetAsString("set through the field");
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "set through the field");
}

TEST_F(TableTest, BrowsingManyEmptyMemosLeavesNoBlobOpen) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  t->DisableControls();
  for (int i = 1; i <= 300; ++i) AddRows(t, {{i, "R" + std::to_string(i)}});
  t->EnableControls();
  // More records than the cursor may hold open BLOBs at once.
  int n = 0;
  t->First();
  while (!t->Eof()) {
    EXPECT_TRUE(t->FieldByName("Memo")->IsNull());
    EXPECT_EQ(t->FieldByName("Memo")->AsString(), "");
    t->Next();
    ++n;
  }
  EXPECT_EQ(n, 300);
  EXPECT_EQ(t->Handle()->OpenBlobs().Count(), 0u);
}

// ---- Block reads -------------------------------------------------------------------

TEST_F(TableTest, BlockReadSizeIsCountedWideAndCapped) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  for (int i = 1; i <= 20; ++i) AddRows(t, {{i, "B"}});
  t->First();
  t->SetBlockReadSize(INT_MAX);
  EXPECT_EQ(t->BlockBufferBytes() / t->RecordSize(), t->BlockCapacity());
  EXPECT_EQ(t->BlockCapacity(), 65536u / t->RecordSize());
  std::vector<int> ids;
  do ids.push_back(t->FieldByName("Id")->AsInteger());
  while (t->BlockReadNext());
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 20);
  t->SetBlockReadSize(0);
  // A count whose byte size passes 32 bits is capped, not wrapped.
  t->First();
  t->SetBlockReadSize(INT_MAX - 1);
  EXPECT_LE(t->BlockBufferBytes(), size_t(4) << 20);
  EXPECT_GE(t->BlockCapacity(), 20u);
  t->SetBlockReadSize(0);
  EXPECT_EQ(t->State(), dsBrowse);
}

// A reader in another index's order, as a view sorted by that column reads:
// its rows stand in the index's order (that of the table switched to the
// index), the record the table stands on is found at its place there even
// among many equal keys, and the table neither moves nor changes order.
TEST_F(TableTest, AReaderInAnIndexsOrderFindsTheTablesRecordAmongEqualKeys) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  // Equal names on both sides of others, added out of order.
  AddRows(t, {{7, "Moe"}, {1, "Lee"}, {9, "Ann"}, {3, "Moe"}, {4, "Lee"}, {2, "Moe"}, {8, "ann"}, {6, "Moe"},
              {5, "Zed"}, {10, "Moe"}});
  TZEFTARTable* byName = NewTable("Holders");
  byName->SetIndexName("ByName");
  byName->Open();
  const std::vector<int> expected = Ids(byName);

  std::unique_ptr<TDataSetRowReader> reader = t->CreateIndexRowReader("ByName");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->RowCount(), static_cast<int>(expected.size()));
  TField* id = t->FieldByName("Id");
  std::vector<int> read;
  for (int row = 0; row < reader->RowCount(); ++row) {
    ASSERT_TRUE(reader->ReadRow(row));
    read.push_back(reader->FieldValue(*id).AsInteger());
  }
  EXPECT_EQ(read, expected);
  EXPECT_FALSE(reader->ReadRow(reader->RowCount()));

  // Each record found from wherever the reader stood last.
  for (int key : {10, 1, 6, 7, 3, 2, 9, 8, 5, 4}) {
    ASSERT_TRUE(t->Locate("Id", TVariant::Integer(key), 0));
    const int row = reader->RowOfCurrent();
    ASSERT_GE(row, 0) << key;
    ASSERT_TRUE(reader->ReadRow(row));
    EXPECT_EQ(reader->FieldValue(*id).AsInteger(), key);
    EXPECT_EQ(t->FieldByName("Id")->AsInteger(), key);
  }
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Without records there is no current row; a name no index has raises.
  EXPECT_THROW(t->CreateIndexRowReader("NoSuchIndex"), std::exception);
  for (t->First(); !t->Eof();) t->Delete();
  EXPECT_EQ(reader->RowOfCurrent(), -1);
}

// ---- Maintenance -------------------------------------------------------------------

TEST_F(TableTest, RepairAndOptimiseReportProgressAndLog) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  for (int i = 1; i <= 30; ++i) AddRows(t, {{i, "M" + std::to_string(31 - i)}});
  t->First();
  for (int i = 0; i < 10; ++i) t->Delete();
  t->Close();

  TZEFTARTable* work = NewTable("Holders");
  work->SetExclusive(true);
  std::vector<std::string> steps, lines;
  std::vector<int> optimise;
  work->OnRepairProgress = [&](TComponent&, const std::string& step, uint16_t) { steps.push_back(step); };
  work->OnRepairLog = [&](TComponent&, const std::string& line) { lines.push_back(line); };
  work->OnOptimizeProgress = [&](TComponent&, uint16_t p) { optimise.push_back(p); };
  EXPECT_TRUE(work->RepairTable(true));
  EXPECT_FALSE(steps.empty());
  EXPECT_FALSE(lines.empty());
  work->OptimizeTable("ByName", 0);
  EXPECT_FALSE(optimise.empty());
  EXPECT_FALSE(database->Connected());
  // An open table refuses, and the database is not left attached.
  t->Open();
  EXPECT_EQ(ErrorOf([&] { t->RepairTable(false); }), "Cannot perform this operation on an open dataset");
  // Another user holding the table: the exclusive work cursor is refused.
  EXPECT_THROW(work->RepairTable(false), EZEFTAREngineError);
  EXPECT_EQ(work->Database(), nullptr);
  t->SetIndexName("ByName");
  t->First();
  EXPECT_EQ(t->RecordCount(), 20);
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "M1");
  t->Close();
  work->DeleteTable();
  EXPECT_FALSE(work->Exists());
}

TEST_F(TableTest, LastAutoIncValueIsReadWithoutOpening) {
  auto* t = NewTable("Counters");
  t->FieldDefs().Add("No", ftAutoInc);
  t->FieldDefs().Add("Text", ftString, 10);
  t->IndexDefs().Add("", "No", ixPrimary | ixUnique);
  t->CreateTable();
  t->Open();
  for (int i = 0; i < 3; ++i) {
    t->Append();
    t->FieldByName("Text")->SetAsString("x");
    t->Post();
  }
  t->Close();
  EXPECT_EQ(t->GetLastAutoIncValue(), 3);
  EXPECT_FALSE(t->Active());
  EXPECT_FALSE(database->Connected());
}

// ---- Layout, positions, copies ------------------------------------------------------

TEST_F(TableTest, LargeRecordsWithLargeCalculatedFieldsKeepFullWidthOffsets) {
  // A record near the engine's 64 KiB limit and 24 KiB of calculated
  // fields: the information after them lies past 65535, where a 16-bit
  // offset would wrap into the record image.
  auto* wide = NewTable("Wide");
  for (int i = 0; i < 240; ++i) wide->FieldDefs().Add("S" + std::to_string(i), ftString, 250);
  wide->FieldDefs().Add("Id", ftInteger);
  wide->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
  wide->CreateTable();
  delete wide;
  TZEFTARTable* t = NewTable("Wide");
  t->AddField("Id", ftInteger);
  t->AddField("S0", ftString, 250);
  t->AddField("S239", ftString, 250);
  for (int i = 0; i < 3; ++i) t->AddField("C" + std::to_string(i), ftString, 8000, fkCalculated);
  t->OnCalcFields = [](TDataSet& d) {
    std::string id = d.FieldByName("Id")->AsString();
    for (int i = 0; i < 3; ++i)
      d.FieldByName("C" + std::to_string(i))->SetAsString(std::string(8000 - id.size(), char('x' + i)) + id);
  };
  t->Open();
  EXPECT_GT(t->InfoOffset(), 65535u);
  for (int id = 1; id <= 4; ++id) {
    t->Append();
    t->FieldByName("Id")->SetAsInteger(id);
    t->FieldByName("S239")->SetAsString(std::string(250, char('a' + id)));
    t->Post();
  }
  t->First();
  t->Next();
  TBookmarkData bm = t->Bookmark();
  EXPECT_EQ(t->RecNo(), 2);
  t->Last();
  EXPECT_EQ(t->FieldByName("C2")->AsString().substr(7990), std::string(9, 'z') + "4");
  t->GotoBookmark(bm);
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 2);
  EXPECT_EQ(t->FieldByName("S239")->AsString(), std::string(250, 'c'));
  EXPECT_EQ(t->FieldByName("C0")->AsString(), std::string(7999, 'x') + "2");
  t->SetRecNo(3);
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 3);
}

TEST_F(TableTest, CopyOnAppendStartsFromTheCurrentRecordWithItsMemo) {
  TZEFTARTable* t = NewTable("Holders");
  t->Open();
  AddRows(t, {{1, "Source"}});
  t->Edit();
  t->FieldByName("Memo")->SetAsString("memo to copy");
  t->Post();
  t->CopyOnAppend = true;
  t->Append();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Source");
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "memo to copy");
  t->FieldByName("Id")->SetAsInteger(2);
  t->Post();
  t->Last();
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 2);
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "memo to copy");
  t->First();
  EXPECT_EQ(t->FieldByName("Memo")->AsString(), "memo to copy");
}

TEST_F(TableTest, IndexPropertiesOnOpenAndClosedTables) {
  TZEFTARTable* t = NewTable("Holders");
  t->SetIndexFieldNames("Memo");  // stored unchecked while closed
  EXPECT_EQ(t->IndexFieldNames(), "Memo");
  EXPECT_EQ(ErrorOf([&] { t->Open(); }), "No index for fields 'Memo'");
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->Database(), nullptr);
  t->SetIndexFieldNames("Name");
  t->Open();
  AddRows(t, {{1, "B"}, {2, "A"}});
  EXPECT_EQ(Ids(t), (std::vector<int>{2, 1}));
  EXPECT_EQ(ErrorOf([&] { t->SetIndexFieldNames("Born"); }), "No index for fields 'Born'");
  t->SetIndexName("");
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2}));
  EXPECT_EQ(ErrorOf([&] { t->SetExclusive(true); }), "Cannot perform this operation on an open dataset");
  t->Close();
  EXPECT_EQ(ErrorOf([&] { t->FlushCursorBuffers(); }), "Cannot perform this operation on a closed dataset");
}

TEST_F(TableTest, ARecordLockedByAnotherCursorRefusesTheEdit) {
  TZEFTARTable* first = NewTable("Holders");
  first->Open();
  AddRows(first, {{1, "Locked"}});
  TZEFTARTable* second = NewTable("Holders");
  second->Open();
  first->Edit();
  first->FieldByName("Name")->SetAsString("Mine");
  EXPECT_THROW(second->Edit(), EZEFTAREngineError);
  EXPECT_EQ(second->State(), dsBrowse);
  first->Post();
  // Once posted the other cursor edits the record as it now is.
  second->Refresh();
  second->Edit();
  EXPECT_EQ(second->FieldByName("Name")->AsString(), "Mine");
  second->Cancel();
  // Deleted under the first cursor's feet: the edit is refused, no change.
  second->Delete();
  EXPECT_THROW(first->Edit(), EZEFTAREngineError);
  EXPECT_EQ(first->State(), dsBrowse);
  first->Refresh();
  EXPECT_TRUE(first->IsEmpty());
}

TEST_F(TableTest, InMemoryTablesLiveInTheMemoryDatabase) {
  auto* t = new TZEFTARTable(&module);
  t->SetDatabaseName("memory");
  EXPECT_TRUE(t->InMemory());
  t->SetTableName("Work");
  t->FieldDefs().Add("Id", ftInteger);
  t->FieldDefs().Add("Name", ftString, 10);
  t->FieldDefs().Add("Grp", ftInteger);
  t->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
  t->CreateTable();
  EXPECT_TRUE(t->Exists());
  t->Open();
  AddRows(t, {{1, "one"}, {2, "two"}});
  EXPECT_EQ(t->RecordCount(), 2);
  t->Close();
  EXPECT_FALSE(std::filesystem::exists("Work.DAT"));
  t->DeleteTable();
  EXPECT_FALSE(t->Exists());
}

TEST_F(TableTest, DesignTimeInMemoryTablesAreMadeOnOpenAndDroppedOnClose) {
  auto* t = new TZEFTARTable(&module);
  t->SetDatabaseName("Memory");
  t->SetTableName("Layout");
  t->SetDesigning(true);
  // No fields: a plain failure (not a database error), the table closed.
  try {
    t->Open();
    ADD_FAILURE() << "opened without fields";
  } catch (const EDatabaseError& e) {
    ADD_FAILURE() << "a database error: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "You must define at least one field before you can open an in-memory table at design-time");
  }
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->Database(), nullptr);
  EXPECT_FALSE(t->Exists());

  t->FieldDefs().Add("Id", ftInteger);
  t->FieldDefs().Add("Name", ftString, 10);
  t->Open();
  EXPECT_TRUE(t->Exists());
  t->Append();
  t->FieldByName("Id")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 1);
  t->Close();
  EXPECT_FALSE(t->Exists());
  // Opened again it starts empty.
  t->Open();
  EXPECT_EQ(t->RecordCount(), 0);
  t->Close();

  // Outside the designer nothing is made or dropped.
  t->SetDesigning(false);
  EXPECT_THROW(t->Open(), EZEFTAREngineError);
  EXPECT_FALSE(t->Active());
  t->CreateTable();
  t->Open();
  t->Close();
  EXPECT_TRUE(t->Exists());
  t->DeleteTable();
  // A table on disk is never dropped by the designer.
  TZEFTARTable* disk = NewTable("Holders");
  disk->SetDesigning(true);
  disk->Open();
  disk->Close();
  EXPECT_TRUE(disk->Exists());
}

}  // namespace
