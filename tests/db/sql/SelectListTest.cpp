// Select lists over real tables: "*" expanded over one and several tables,
// result names and types, the naming rule and the select-list errors, and
// the result table built from the columns.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/db/sql/SqlPrepareSupport.h"
#include "tests/support/TempDir.h"

namespace {

using T = TSqlPrepareFixture;

TEST_F(T, StarExpandsOverOneTableWithItsNamesAndTypes) {
  TDataQuery& q = Prepare("SELECT * FROM Holders");
  EXPECT_EQ(Columns(q), "Id:6,Name:1");
  EXPECT_EQ(q.ResultFields[1]->Size, 21);  // 20 characters and the terminator
  EXPECT_EQ(q.ResultFields[1]->ResultFieldNumber, 2);
  EXPECT_EQ(q.ResultFields[1]->TableName, "Holders");
  EXPECT_FALSE(q.LiveResult);
  EXPECT_TRUE(statement->SelectStar);
}

TEST_F(T, StarOverSeveralTablesFollowsFromOrderAndSuffixesClashingNames) {
  TDataQuery& q = Prepare("SELECT * FROM Holders h, Items i");
  EXPECT_EQ(Columns(q), "Id:6,Name:1,Seq:6,Id_1:6,Name_1:1,Notes:3,Day:2,Qty:6");
  EXPECT_EQ(q.ResultFields[3]->TableName, "i");
  EXPECT_EQ(q.ResultFields[3]->ColumnName, "Id");
  EXPECT_EQ(q.ResultFields[3]->FieldNumber, 2);
  // The auto-increment column arrives as a plain integer.
  EXPECT_EQ(q.ResultFields[2]->SubType, 0);
  EXPECT_TRUE(q.HasBlobColumns);
  EXPECT_FALSE(q.HasBlobExpressionColumn);
}

TEST_F(T, QualifiedStarKeepsItemsAroundIt) {
  TDataQuery& q = Prepare("SELECT Qty, h.*, Day FROM Holders h, Items");
  EXPECT_EQ(Columns(q), "Qty:6,Id:6,Name:1,Day:2");
  for (size_t i = 0; i < q.ResultFields.size(); ++i) EXPECT_EQ(q.ResultFields[i]->ResultFieldNumber, i + 1);
}

TEST_F(T, ResultColumnNames) {
  struct Case {
    const char* sql;
    const char* columns;
  } cases[] = {
      {"SELECT Id * 2, UPPER(Name) FROM Holders", "Expression:6,Expression_1:1"},
      {"SELECT Name AS Id, Id FROM Holders", "Id_1:1,Id:6"},  // the first to clash is renamed
      // A suffixed name that clashes again takes the next suffix.
      {"SELECT Name AS Id, Id AS Id_1, Id FROM Holders", "Id_2:1,Id_1:6,Id:6"},
      {"SELECT Id AS Id_1, * FROM Holders h, Items i", "Id_1:6,Id:6,Name:1,Seq:6,Id_2:6,Name_1:1,Notes:3,Day:2,Qty:6"},
      {"SELECT COUNT(*) FROM Holders", "Count Of *:6"},
      {"SELECT SUM(Qty) FROM Items", "Sum Of Qty:18"},
      {"SELECT SUM(\"Qty\") FROM Items", "Qty:18"},
      {"SELECT SUM(Qty * 2), MAX(Day) AS Latest FROM Items", "Sum Of Expr:18,Latest:2"},
      {"SELECT COUNT(*), 1 FROM Holders", "Count Of *:6,Expression:6"},
      {"SELECT Name AS ABCDEFGHIJKLMNOPQRSTUVWXYZ1234, Id AS ABCDEFGHIJKLMNOPQRSTUVWXYZ1234 FROM Holders",
       "CDEFGHIJKLMNOPQRSTUVWXYZ1234_1:1,ABCDEFGHIJKLMNOPQRSTUVWXYZ1234:6"},
      // A longer alias keeps its last 30 characters, whether or not they clash.
      {"SELECT Name AS ABCDEFGHIJKLMNOPQRSTUVWXYZ123456 FROM Holders", "CDEFGHIJKLMNOPQRSTUVWXYZ123456:1"},
      {"SELECT Name AS XYCDEFGHIJKLMNOPQRSTUVWXYZ123456, Id AS CDEFGHIJKLMNOPQRSTUVWXYZ123456 FROM Holders",
       "EFGHIJKLMNOPQRSTUVWXYZ123456_1:1,CDEFGHIJKLMNOPQRSTUVWXYZ123456:6"},
      // Names clash whatever their case; the name keeps the case it was written in.
      {"SELECT Name AS iD, Id FROM Holders", "iD_1:1,Id:6"},
      {"SELECT *, * FROM Holders", "Id:6,Name:1,Id_1:6,Name_1:1"},
      // A column "*" brings in is renamed where it meets a name already in the list.
      {"SELECT Id AS Name, * FROM Holders", "Name:6,Id:6,Name_1:1"},
      {"SELECT h.*, Id FROM Holders h", "Id_1:6,Name:1,Id:6"},
      // A string that names a column takes the column's name as the list is
      // bound: it meets the names "*" brought in after they were given.
      {"SELECT *, 'Name' FROM Holders", "Id:6,Name_1:1,Name:1"},
      {"SELECT 'Id', * FROM Holders", "Id_1:6,Id:6,Name:1"},
      {"SELECT h.*, 'Name', i.* FROM Holders h, Items i", "Id:6,Name_2:1,Name:1,Seq:6,Id_1:6,Name_1:1,Notes:3,Day:2,Qty:6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Columns(Prepare(c.sql)), c.columns);
  }
}

TEST_F(T, NamingRuleSuffixesWithinThirtyCharacters) {
  std::string name;
  TDataQuery::SuffixResultColumnName("Name", 12, name);
  EXPECT_EQ(name, "Name_12");
  TDataQuery::SuffixResultColumnName(std::string(30, 'x') + "yz", 3, name);
  EXPECT_EQ(name, std::string(26, 'x') + "yz_3");
  EXPECT_EQ(name.size(), 30u);
}

TEST_F(T, SelectListErrors) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT * AS x FROM Holders", "Invalid use of column correlation name 'x' for '*' specified in source columns"},
      {"SELECT z.* FROM Holders", "Invalid column name '*' or table correlation name 'z' specified in source columns"},
      {"SELECT Nope FROM Holders",
       "Invalid column name 'Nope' or table correlation name '' specified in source columns"},
      {"SELECT h.Qty FROM Holders h, Items i",
       "Invalid column name 'Qty' or table correlation name 'h' specified in source columns"},
      {"SELECT COUNT(*), Name FROM Holders",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT Id FROM Holders UNION SELECT Id, Name FROM Holders",
       "The number of columns  in the UNION query must match the  number of columns in the master query"},
      {"SELECT Id FROM Holders UNION ALL SELECT Name FROM Holders",
       "Type mismatch between column expression 'Name' in the UNION ALL query and column expression 'Id' in the "
       "master query"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.sql), c.message) << c.sql;
}

// Each result column names the folder of its own table, whichever table the
// column before it came from; an expression names none.
TEST_F(T, ResultColumnsNameTheFolderOfTheirOwnTable) {
  TTempDir elsewhere;
  TDataDirectory* other = session->OpenDataDir("", elsewhere.path().string(), false);
  TDataTable* t = nullptr;
  ASSERT_EQ(0, other->CreateTable("Far", HoldersDefinition(), false, false, t));
  ASSERT_EQ(0, other->CloseTable(t, false, false, false));
  const std::string far = elsewhere.path().string() + "/Far";
  TDataQuery& q = Prepare("SELECT h.Name, f.Name, h.Id * 2 AS Twice, f.Id, h.Id FROM Holders h, \"" + far + "\" f");
  ASSERT_NE(q.ResultCursor, nullptr);
  TDataCursor& r = *q.ResultCursor;
  ASSERT_EQ(r.FieldCount(), 5);
  const std::string here = dir->DirectoryPath().substr(0, 100), there = other->DirectoryPath().substr(0, 100);
  ASSERT_NE(here, there);
  const std::string expected[] = {here, there, "", there, here};
  for (uint16_t i = 1; i <= 5; ++i) EXPECT_EQ(r.Field(i).OriginDatabase(), expected[i - 1]) << "column " << i;
  EXPECT_EQ(r.Field(2).Origin(), "Far.Name");
  EXPECT_EQ(r.Field(3).Origin(), "");
  statement.reset();
  session->CloseDataDir(other, false);
}

TEST_F(T, ResultTableTakesTheColumnsAndAHiddenAverageCount) {
  TDataQuery& q = Prepare("SELECT Name, Id * 2 AS Twice, AVG(Qty), Seq FROM Items GROUP BY Name, Twice, Seq");
  ASSERT_NE(q.ResultCursor, nullptr);
  TDataCursor& r = *q.ResultCursor;
  ASSERT_TRUE(r.IsOpen());
  EXPECT_TRUE(r.TemporaryTable());
  ASSERT_EQ(r.FieldCount(), 5);
  EXPECT_EQ(r.Field(1).Name(), "Name");
  EXPECT_EQ(r.Field(1).DataType(), DataType::String);
  EXPECT_EQ(r.Field(1).PhysicalSize(), 31);
  EXPECT_EQ(r.Field(1).Origin(), "Items.Name");
  EXPECT_EQ(r.Field(2).Name(), "Twice");
  EXPECT_EQ(r.Field(2).DataType(), DataType::Integer);
  EXPECT_FALSE(r.Field(2).Calculated());
  EXPECT_EQ(r.Field(2).Origin(), "");
  EXPECT_EQ(r.Field(3).Name(), "Average Of Qty");
  EXPECT_EQ(r.Field(4).Name(), "Seq");
  EXPECT_EQ(r.Field(4).SubType(), 0);  // no auto-increment in a result
  EXPECT_EQ(r.Field(5).Name(), "Sys__Avg__Count5");
  EXPECT_TRUE(r.Field(5).Internal());
  EXPECT_EQ(q.AverageCountColumns, 1);
  EXPECT_EQ(q.ResultFields[2]->AverageCountField, 5);

  // A SELECT * over that result table shows only the visible columns.
  TDataQuery star(statement.get());
  auto source = std::make_unique<TSourceTable>(&star);
  source->Cursor = std::unique_ptr<TDataCursor>(q.ResultCursor);
  q.ResultCursor = nullptr;
  source->CorrelationName = "r";
  TSourceTable* s = source.get();
  star.SourceTables.push_back(std::move(source));
  size_t position = 0;
  star.AddSourceColumns(s, position);
  EXPECT_EQ(position, 4u);
}

TEST_F(T, SelectIntoNamesTheTableAndReplacesAnExistingOne) {
  Prepare("SELECT Id, Name INTO Copied FROM Holders");
  EXPECT_EQ(statement->MasterQuery->ResultCursor->TableName(), "Copied");
  EXPECT_FALSE(statement->MasterQuery->ResultCursor->TemporaryTable());
  statement.reset();
  ASSERT_TRUE(dir->TableExists("Copied", false));
  TDataQuery& q = Prepare("SELECT Qty INTO Copied FROM Items");
  ASSERT_EQ(q.ResultCursor->FieldCount(), 1);
  EXPECT_EQ(q.ResultCursor->Field(1).Name(), "Qty");
}

}  // namespace

// "*" over one table binds its columns while it expands them; over two it
// leaves them to the binding by name. Both must give the same columns,
// whatever the field names: case or accents apart, blanks, a keyword, a
// name another item's alias takes, a name stored with a blank at its end.
TEST_F(T, StarOverOneTableBindsTheFieldsTheBindingByNameWould) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> fields;  // name, string size (0: integer)
    std::string items;                                // before o.*
    size_t extra;                                     // columns the items add
  };
  const std::vector<Case> cases = {
      {"case apart", {{"code", 0}, {"CODE1", 6}, {"Code_1", 9}}, "CODE, code_1 AS Code1, ", 2},
      {"accents apart", {{"\xE9mile", 4}, {"EMILE", 7}, {"\xC9mil", 0}}, "\xC9MILE, \xE9MIL, ", 2},
      {"inner blanks", {{"Mid dle", 5}, {"A  B", 0}, {"A B", 3}}, "", 0},
      {"keywords", {{"Select", 0}, {"From", 5}, {"Order", 8}}, "", 0},
      {"alias clash", {{"Qty", 0}, {"Qty_1", 4}, {"Name", 6}}, "Qty AS Name, 1 AS Qty, ", 2},
      // Names compare trimmed: a stored name may end in a blank where the
      // cut to 30 characters fell after one.
      {"stored with a blank last", {{"Trail ", 0}, {std::string(29, 'a') + " bcdef", 5}}, "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "Odd" + std::to_string(++n);
    TTableDefinition def;
    std::vector<TFieldDescriptor> fields;
    for (auto& [name, size] : c.fields)
      fields.push_back(size ? MakeField(name, DataType::String, size) : MakeField(name, DataType::Integer));
    def.Fields = Layout(fields);
    TDataTable* t = nullptr;
    int created = dir->CreateTable(table, def, false, false, t);
    if (created != 0) {
      ADD_FAILURE() << "not created: " << created;
      continue;
    }
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    auto columns = [&](const std::string& sql) {
      TDataQuery& q = Prepare(sql);
      std::vector<std::string> out;
      for (auto& f : q.ResultFields) {
        const TExpToken* e = f->Expression;
        out.push_back(f->Alias + "|" + f->ColumnName + "|" + std::to_string(f->DataType) + "|" +
                      std::to_string(f->Size) + "|" + std::to_string(e ? e->FieldNumber : 0));
      }
      return out;
    };
    const std::vector<std::string> one = columns("SELECT " + c.items + "o.* FROM " + table + " o");
    const std::vector<std::string> two = columns("SELECT " + c.items + "o.* FROM " + table + " o, Holders h");
    EXPECT_EQ(one, two);
    EXPECT_EQ(one.size(), c.fields.size() + c.extra);
    statement.reset();
  }
}
