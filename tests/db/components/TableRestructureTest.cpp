// Restructuring a table through the table component's restructure lists:
// fields renamed, added, dropped and converted with their values carried by
// number, indexes changed, the data-lost question and its answers, progress,
// and definitions that are refused before anything changes.
#include <gtest/gtest.h>

#include "db/components/ZEFTARTable.h"
#include "db/engine/DataCursor.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tests/support/ErrorText.h"

namespace {

// Edits the restructure lists of a small table, applies them and reads the result back through a
// second table component. LoadRestructureDefs fills the lists from the table as it stands, a test
// alters them, and RestructureTable carries them out. Build makes the table afresh for cases that
// change it, while Contents and IndexList turn the outcome into text for comparison. Because those
// helpers use their own component, reading back does not disturb the lists or handlers of the one
// under test.
class TableRestructureTest : public TTableComponentFixture {
 protected:
  void SetUp() override {
    OpenDatabase();
    table = NewTable("Holders");
    Build();
  }
  // The table with three records, made afresh.
  void Build() {
    // Build runs several times in one test, and an earlier case may have left the table with other
    // fields, so it is deleted and not reused.
    if (table->Exists()) table->DeleteTable();
    table->FieldDefs().Clear();
    table->IndexDefs().Clear();
    // A handler set by an earlier case refers to that case's local variables, so it must be
    // removed before the next case starts.
    table->OnDataLost = nullptr;
    table->FieldDefs().Add("Id", ftInteger, 0, true);
    table->FieldDefs().Add("Name", ftString, 20);
    table->FieldDefs().Add("Code", ftString, 6);
    table->FieldDefs().Add("Grp", ftInteger);
    table->IndexDefs().Add("", "Id", ixPrimary | ixUnique);
    table->IndexDefs().Add("ByName", "Name", 0);
    table->IndexDefs().Add("ByGroup", "Grp;Id", 0);
    table->CreateTable();
    table->Open();
    // The values are chosen for the loss cases: "x7" is the only Code that is not a number, and
    // group 1 occurs twice, which breaks a unique index on Grp.
    const std::vector<std::tuple<int, std::string, std::string, int>> rows = {
        {1, "Ann", "12", 1}, {2, "Bob", "x7", 2}, {3, "Cid", "30", 1}};
    for (auto& [id, name, code, grp] : rows) {
      table->Append();
      table->FieldByName("Id")->SetAsInteger(id);
      table->FieldByName("Name")->SetAsString(name);
      table->FieldByName("Code")->SetAsString(code);
      table->FieldByName("Grp")->SetAsInteger(grp);
      table->Post();
    }
    // RestructureTable refuses an open dataset, so the table is handed to the tests closed.
    table->Close();
  }

  // Field names, then each record's values as text, in primary order.
  std::vector<std::string> Contents() {
    std::vector<std::string> out;
    TZEFTARTable* t = NewTable("Holders");
    t->Open();
    std::string names;
    for (int i = 0; i < t->FieldCount(); ++i) names += (i ? "," : "") + t->Fields(i)->FieldName();
    out.push_back(names);
    for (t->First(); !t->Eof(); t->Next()) {
      std::string row;
      for (int i = 0; i < t->FieldCount(); ++i)
        row += (i ? "," : "") + (t->Fields(i)->IsNull() ? std::string("-") : t->Fields(i)->AsString());
      out.push_back(row);
    }
    // Left open, this component would count as another user of the table, and the next restructure
    // would fail.
    delete t;
    return out;
  }

  // Gives each index as name:fields. The primary index has no name, so it appears as ":Id".
  std::vector<std::string> IndexList() {
    TZEFTARTable* t = NewTable("Holders");
    t->UpdateIndexDefs();
    std::vector<std::string> out;
    for (int i = 0; i < t->IndexDefs().Count(); ++i)
      out.push_back(t->IndexDefs()[i].Name + ":" + t->IndexDefs()[i].Fields);
    delete t;
    return out;
  }

  TZEFTARTable* table = nullptr;
};

// Must match the rows and fields made by Build; the first entry is the line of field names.
const std::vector<std::string> kOriginal = {"Id,Name,Code,Grp", "1,Ann,12,1", "2,Bob,x7,2", "3,Cid,30,1"};

TEST_F(TableRestructureTest, LoadedListsDescribeTheTableAsItStands) {
  table->LoadRestructureDefs();
  const TRestructureFieldDefs& f = table->RestructureFieldDefs();
  ASSERT_EQ(f.Count(), 4);
  EXPECT_EQ(f[1].Name, "Name");
  EXPECT_EQ(f[1].DataType, ftString);
  EXPECT_EQ(f[1].Size, 20);
  // Field numbers count from 1 and list positions from 0, so the field at position 1 has number 2.
  EXPECT_EQ(f[1].FieldNo, 2);
  EXPECT_TRUE(f[0].Required);
  ASSERT_EQ(table->RestructureIndexDefs().Count(), 3);
  EXPECT_EQ(table->RestructureIndexDefs()[2].Fields, "Grp;Id");
  EXPECT_EQ(table->RestructureFieldDefs().FieldByName("code").FieldNo, 3);
  EXPECT_EQ(ErrorOf([&] { table->RestructureFieldDefs().FieldByName("Nope"); }), "Field 'Nope' not found");
  // Restructuring to the same structure changes nothing.
  table->RestructureTable();
  EXPECT_EQ(Contents(), kOriginal);
  // Another table (a property change) empties both lists.
  table->SetTableName("Other");
  // The lists describe one particular table, so changing the name drops them; kept, they could be
  // applied to a table they were not read from.
  EXPECT_EQ(table->RestructureFieldDefs().Count(), 0);
  EXPECT_EQ(table->RestructureIndexDefs().Count(), 0);
  EXPECT_FALSE(table->RestructureFieldDefs().Updated);
}

TEST_F(TableRestructureTest, FieldsAndIndexesChangeAndValuesFollowTheirFields) {
  struct Case {
    const char* what;
    std::function<void(TRestructureFieldDefs&, TRestructureIndexDefs&)> change;
    std::vector<std::string> contents;
    std::vector<std::string> indexes;
  };
  const std::vector<std::string> allIndexes = {":Id", "ByName:Name", "ByGroup:Grp;Id"};
  const Case cases[] = {
      {"a field renamed, its index follows",
       [](TRestructureFieldDefs& f, TRestructureIndexDefs& x) {
         // Only the name changes. FieldNo stays 2, and that number is what ties the new field to
         // the old values.
         f.FieldByName("Name").Name = "FullName";
         // The index definition names its fields, so it has to be changed along with the field;
         // with the old name left in, it would point to a field that is not listed.
         x[1].Fields = "FullName";
       },
       {"Id,FullName,Code,Grp", "1,Ann,12,1", "2,Bob,x7,2", "3,Cid,30,1"},
       {":Id", "ByName:FullName", "ByGroup:Grp;Id"}},
      {"a field added in the middle",
       [](TRestructureFieldDefs& f, TRestructureIndexDefs&) {
         // Add puts a field at the end, so inserting one means copying the list, clearing it and
         // adding everything again. At i = 2 Note goes in ahead of Code. It is given no field
         // number, takes over no values, and is null in every record.
         TRestructureFieldDefs copy = f;
         f.Clear();
         for (int i = 0; i < copy.Count(); ++i) {
           if (i == 2) f.Add("Note", ftString, 10);
           // Passing the old FieldNo on is essential: without it the field would count as new and
           // its values would not be carried over.
           f.Add(copy[i].Name, copy[i].DataType, copy[i].Size, copy[i].Required, copy[i].FieldNo);
         }
       },
       {"Id,Name,Note,Code,Grp", "1,Ann,-,12,1", "2,Bob,-,x7,2", "3,Cid,-,30,1"},
       allIndexes},
      {"fields reordered keep their values",
       [](TRestructureFieldDefs& f, TRestructureIndexDefs&) {
         // Copied by value because the entry is deleted from the list on the next line. Added back
         // first, Grp still has number 4 and so keeps its values in the new place.
         TRestructureFieldDef grp = f[3];
         f.Delete(3);
         TRestructureFieldDefs copy = f;
         f.Clear();
         f.Add(grp.Name, grp.DataType, grp.Size, grp.Required, grp.FieldNo);
         for (int i = 0; i < copy.Count(); ++i)
           f.Add(copy[i].Name, copy[i].DataType, copy[i].Size, copy[i].Required, copy[i].FieldNo);
       },
       {"Grp,Id,Name,Code", "1,1,Ann,12", "2,2,Bob,x7", "1,3,Cid,30"},
       allIndexes},
      {"a string made longer",
       [](TRestructureFieldDefs& f, TRestructureIndexDefs&) { f.FieldByName("Code").Size = 40; },
       kOriginal, allIndexes},
      {"an index added, another dropped",
       [](TRestructureFieldDefs&, TRestructureIndexDefs& x) {
         x.Delete(x.IndexOf("ByGroup"));
         x.Add("ByCode", "Code;Name", ixCaseInsensitive);
       },
       kOriginal, {":Id", "ByName:Name", "ByCode:Code;Name"}},
      {"the primary key moved to another field",
       [](TRestructureFieldDefs&, TRestructureIndexDefs& x) {
         // Contents reads in primary order, now by Name. Ann, Bob and Cid sort as their Ids 1, 2
         // and 3 do, so the expected rows stay in the same order.
         x[0].Fields = "Name";
         x[0].Options = ixPrimary | ixUnique;
       },
       {"Id,Name,Code,Grp", "1,Ann,12,1", "2,Bob,x7,2", "3,Cid,30,1"},
       {":Name", "ByName:Name", "ByGroup:Grp;Id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    table->LoadRestructureDefs();
    c.change(table->RestructureFieldDefs(), table->RestructureIndexDefs());
    table->RestructureTable();
    EXPECT_EQ(Contents(), c.contents);
    EXPECT_EQ(IndexList(), c.indexes);
    // The database is attached just for the work; a successful restructure must detach the table
    // and let the connection close.
    EXPECT_EQ(table->Database(), nullptr);
    EXPECT_FALSE(database->Connected());
  }
}

TEST_F(TableRestructureTest, LossesAreAskedAndAStopLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    std::function<void(TRestructureFieldDefs&, TRestructureIndexDefs&)> change;
    bool go;
    bool stopAsking;
    std::vector<std::pair<TDataLossCause, std::string>> asked;
    std::vector<std::string> contents;
  };
  auto dropCode = [](TRestructureFieldDefs& f, TRestructureIndexDefs&) { f.Delete(f.IndexOf("Code")); };
  auto codeToInteger = [](TRestructureFieldDefs& f, TRestructureIndexDefs&) {
    f.FieldByName("Code").DataType = ftInteger;
    // The loaded size of 6 belongs to the string type and is reset, as an integer field is defined
    // with size 0.
    f.FieldByName("Code").Size = 0;
  };
  // A dropped field is asked about once for each record, so three times, unless the handler sets
  // stopAsking, which leaves one question. A conversion asks only where it fails: "12" and "30"
  // convert, "x7" asks and becomes 0 when the work goes on. Records 1 and 3 share group 1, which
  // causes the key violation.
  const Case cases[] = {
      {"a dropped field, going on", dropCode, true, false,
       {{dlFieldDeletion, "Code"}, {dlFieldDeletion, "Code"}, {dlFieldDeletion, "Code"}},
       {"Id,Name,Grp", "1,Ann,1", "2,Bob,2", "3,Cid,1"}},
      {"a dropped field, asked once", dropCode, true, true, {{dlFieldDeletion, "Code"}},
       {"Id,Name,Grp", "1,Ann,1", "2,Bob,2", "3,Cid,1"}},
      {"a dropped field, stopped", dropCode, false, false, {{dlFieldDeletion, "Code"}}, kOriginal},
      {"a value that does not convert, going on", codeToInteger, true, false, {{dlFieldConversion, "Code"}},
       {"Id,Name,Code,Grp", "1,Ann,12,1", "2,Bob,0,2", "3,Cid,30,1"}},
      {"a value that does not convert, stopped", codeToInteger, false, false, {{dlFieldConversion, "Code"}},
       kOriginal},
      {"a new unique index over duplicates, stopped",
       [](TRestructureFieldDefs&, TRestructureIndexDefs& x) { x.Add("OneGroup", "Grp", ixUnique); }, false, false,
       {{dlKeyViolation, "OneGroup"}}, kOriginal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    std::vector<std::pair<TDataLossCause, std::string>> asked;
    table->OnDataLost = [&](TComponent& sender, TDataLossCause cause, const std::string& context, bool& go,
                            bool& stopAsking) {
      EXPECT_EQ(&sender, table);
      asked.emplace_back(cause, context);
      go = c.go;
      stopAsking = c.stopAsking;
    };
    table->LoadRestructureDefs();
    c.change(table->RestructureFieldDefs(), table->RestructureIndexDefs());
    try {
      table->RestructureTable();
    } catch (const std::exception&) {
      // Stopping may be reported as a failure; the table is checked below.
    }
    // The whole list is compared, so a question too many fails the case as surely as a missing one
    // or a wrong cause.
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(Contents(), c.contents);
    EXPECT_EQ(table->Database(), nullptr);
  }
}

TEST_F(TableRestructureTest, ACopyReportsProgress) {
  std::vector<uint16_t> percents;
  table->OnRestructureProgress = [&](TComponent&, uint16_t percent) { percents.push_back(percent); };
  table->LoadRestructureDefs();
  table->RestructureFieldDefs().Add("Note", ftString, 10);
  table->RestructureTable();
  // Stops the test here if nothing was reported, because back() on an empty vector is undefined.
  ASSERT_FALSE(percents.empty());
  // Equal neighbours pass this check, so a percentage may be reported twice, but it must never
  // fall.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LE(percents.back(), 100);
}

TEST_F(TableRestructureTest, DefinitionsThatCannotBeRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(TZEFTARTable&)> change;
    std::string error;
  };
  // The table has fields 1 to 4, so number 9 does not exist, and number 1 is already taken over by
  // Id. The name "name" clashes with "Name" because case is ignored.
  const Case cases[] = {
      {"no fields", [](TZEFTARTable& t) { t.RestructureFieldDefs().Clear(); },
       "Table 'Holders' cannot be restructured to no fields"},
      {"a field listed twice",
       [](TZEFTARTable& t) { t.RestructureFieldDefs().Add("name", ftString, 5); }, "Field 'name' is listed twice"},
      {"a field number the table lacks",
       [](TZEFTARTable& t) { t.RestructureFieldDefs().Add("Ghost", ftInteger, 0, false, 9); },
       "Field 'Ghost' takes over field number 9, which the table lacks or another field takes over"},
      {"one field taken over twice",
       [](TZEFTARTable& t) { t.RestructureFieldDefs().Add("Again", ftInteger, 0, false, 1); },
       "Field 'Again' takes over field number 1, which the table lacks or another field takes over"},
      {"a field of no type", [](TZEFTARTable& t) { t.RestructureFieldDefs().Add("Odd", ftUnknown); },
       "Type mismatch for field 'Odd'"},
      {"an index on a field that is not listed",
       [](TZEFTARTable& t) { t.RestructureIndexDefs().Add("ByGhost", "Ghost", 0); }, "Field 'Ghost' not found"},
      {"too many indexes",
       [](TZEFTARTable& t) {
         // The lists already hold 3 indexes, so 31 more make 34. All are on an existing field, so
         // their number is the only thing wrong.
         for (int i = 0; i < 31; ++i) t.RestructureIndexDefs().Add("X" + std::to_string(i), "Grp", 0);
       },
       "Too many field or index definitions for table 'Holders'"},
      {"an open table",
       [](TZEFTARTable& t) { t.Open(); }, "Cannot perform this operation on an open dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Loading again replaces the faulty definitions of the previous case. The table itself is not
    // rebuilt, since each case has to leave it unchanged.
    table->LoadRestructureDefs();
    c.change(*table);
    EXPECT_EQ(ErrorOf([&] { table->RestructureTable(); }), c.error);
    // Needed for the last case, which opens the table itself; it must be closed before the check
    // that no database is attached.
    table->Close();
    EXPECT_EQ(table->Database(), nullptr);
    EXPECT_EQ(Contents(), kOriginal);
  }
}

TEST_F(TableRestructureTest, ATableOpenElsewhereIsNotRestructured) {
  TZEFTARTable* other = NewTable("Holders");
  other->Open();
  table->LoadRestructureDefs();
  // Position 2 is Code, so the request is a real change, and the final check would show the column
  // missing if any of it had been carried out.
  table->RestructureFieldDefs().Delete(2);
  EXPECT_THROW(table->RestructureTable(), EZEFTAREngineError);
  EXPECT_EQ(table->Database(), nullptr);
  other->Close();
  EXPECT_EQ(Contents(), kOriginal);
}

}  // namespace
