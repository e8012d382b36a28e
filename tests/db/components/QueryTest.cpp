// The query component: parameters parsed from the text and passed in the
// value buffer (long texts by address, blanks as null, oversized values
// refused), statements with and without rows, scripts, and failures that
// leave the query closed and its database detached.
#include <gtest/gtest.h>

#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARTable.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tests/support/ErrorText.h"
#include "platform/Filer.h"

namespace {

class QueryTest : public TComponentFixture {
 protected:
  void SetUp() override {
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("DB");
    database->SetKeepConnection(false);
    database->SetDirectory(folder.path().string());
    query = new TZEFTARQuery(&module);
    query->SetDatabaseName("DB");
    Run("CREATE TABLE \"Log\" (\"Id\" INTEGER, \"Stamp\" TIMESTAMP, \"Note\" VARCHAR(40), \"Text\" MEMO, "
        "PRIMARY KEY (\"Id\"))");
  }
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    TComponentFixture::TearDown();
  }
  void Run(const std::string& sql) {
    query->SetSQL(sql);
    query->ExecSQL();
  }
  void Insert(int id, double stamp, const std::string& note) {
    query->SetSQL("INSERT INTO \"Log\" (\"Id\", \"Stamp\", \"Note\") VALUES (:Id, :Stamp, :Note)");
    query->ParamByName("Id").SetAsInteger(id);
    query->ParamByName("Stamp").SetAsDateTime(stamp);
    query->ParamByName("Note").SetAsString(note);
    query->ExecSQL();
  }

  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
  TZEFTARQuery* query = nullptr;
};

TEST_F(QueryTest, ParametersBecomeQuestionMarks) {
  query->SetSQL("SELECT * FROM \"Log\" WHERE \"Stamp\" >= :D1");
  EXPECT_EQ(query->EngineText(), "SELECT * FROM \"Log\" WHERE \"Stamp\" >= ?");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params()[0].Name, "D1");
  // Values survive a new text that names the same parameter.
  query->ParamByName("D1").SetAsInteger(5);
  query->SetSQL("SELECT * FROM \"Log\" WHERE \"Id\" = :D1");
  EXPECT_EQ(query->ParamByName("D1").Value.AsInteger(), 5);
  query->ParamCheck = false;
  query->SetSQL("SELECT ':x' FROM \"Log\"");
  EXPECT_EQ(query->EngineText(), "SELECT ':x' FROM \"Log\"");
  EXPECT_EQ(query->Params().Count(), 1);  // the old list stays untouched
}

TEST_F(QueryTest, SelectWithDateParametersOpensOnTheResult) {
  for (int day = 1; day <= 10; ++day) Insert(day, 45000 + day + 0.5, "n" + std::to_string(day));
  query->SetSQL("SELECT * FROM \"Log\" T WHERE T.\"Stamp\" >= :StartDate AND T.\"Stamp\" <= :EndDate "
                "ORDER BY T.\"Stamp\"");
  query->ParamByName("StartDate").SetAsDateTime(45003);
  query->ParamByName("EndDate").SetAsDateTime(45006);
  query->Open();
  std::vector<int> ids;
  while (!query->Eof()) {
    ids.push_back(query->FieldByName("Id")->AsInteger());
    query->Next();
  }
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(query->RecordCount(), 3);
  // A query has no index to search: locate goes through a filter.
  EXPECT_TRUE(query->Locate("Note", TVariant::String("N4"), loCaseInsensitive));
  EXPECT_EQ(query->FieldByName("Id")->AsInteger(), 4);
  EXPECT_FALSE(query->Locate("Note", TVariant::String("n9"), 0));
  // A partial value ending in '*' compares the characters before it.
  struct Case {
    const char* fields;
    TVariant value;
    unsigned options;
    int id;  // 0: not found
  };
  const std::vector<Case> cases = {
      {"Note", TVariant::String("n*"), loPartialKey, 3},
      {"Note", TVariant::String("n5*"), loPartialKey, 5},
      {"Note", TVariant::String("N5*"), loPartialKey | loCaseInsensitive, 5},
      {"Note", TVariant::String("N5*"), loPartialKey, 0},
      {"Note", TVariant::String("n5*"), 0, 0},
      {"Id;Note", TVariant::Array({TVariant::Integer(4), TVariant::String("n4")}), 0, 4},
      {"Id;Note", TVariant::Array({TVariant::Integer(4), TVariant::String("n5")}), 0, 0},
  };
  for (const Case& c : cases) {
    query->Last();
    SCOPED_TRACE(std::string(c.fields) + " " + (c.value.IsArray() ? std::string("(array)") : c.value.AsString()));
    EXPECT_EQ(query->Locate(c.fields, c.value, c.options), c.id != 0);
    if (c.id) { EXPECT_EQ(query->FieldByName("Id")->AsInteger(), c.id); }
  }
  EXPECT_EQ(query->Lookup("Note", TVariant::String("n5"), "Id").AsInteger(), 5);
  query->Close();
  EXPECT_FALSE(database->Connected());
}

TEST_F(QueryTest, DeleteLeavesTheQueryClosedWithRowsAffected) {
  for (int i = 1; i <= 5; ++i) Insert(i, 45000 + i, "x");
  query->SetSQL("DELETE FROM \"Log\" WHERE \"Id\" > :Above");
  query->ParamByName("Above").SetAsInteger(2);
  query->ExecSQL();
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->RowsAffected(), 3);
  EXPECT_FALSE(query->Prepared());
  EXPECT_FALSE(database->Connected());
  // Open of a statement without rows fails and leaves nothing attached.
  EXPECT_EQ(ErrorOf([&] { query->Open(); }), "Error creating table handle.");
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->Database(), nullptr);
}

TEST_F(QueryTest, LongTextsGoByAddressAndBlanksAsNull) {
  std::string longText(3000, 'L');
  for (size_t i = 0; i < longText.size(); i += 7) longText[i] = char('a' + i % 26);
  query->SetSQL("INSERT INTO \"Log\" (\"Id\", \"Note\", \"Text\") VALUES (:Id, :Note, :Text)");
  query->ParamByName("Id").SetAsInteger(1);
  query->ParamByName("Note").SetAsString("    ");
  query->ParamByName("Text").SetAsString(longText);
  query->ExecSQL();
  auto* t = new TZEFTARTable(&module);
  t->SetDatabaseName("DB");
  t->SetTableName("Log");
  t->Open();
  EXPECT_TRUE(t->FieldByName("Note")->IsNull());
  EXPECT_EQ(t->FieldByName("Text")->AsString(), longText);
  t->Close();
}

TEST_F(QueryTest, ValuesTheBufferCannotDescribeAreRefused) {
  struct Case {
    std::function<void(TParam&)> set;
    std::string error;
  };
  std::vector<Case> cases = {
      {[](TParam& p) { p.SetAsBytes(std::string(256, 'b')); }, "Value of parameter 'V' is too large"},
      {[](TParam&) {}, "No value for parameter 'V'"},
  };
  for (Case& c : cases) {
    query->SetSQL("SELECT * FROM \"Log\" WHERE \"Note\" = :V");
    query->Params()[0].DataType = ftUnknown;
    c.set(query->Params()[0]);
    EXPECT_EQ(ErrorOf([&] { query->Open(); }), c.error);
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->Database(), nullptr);
  }
  // More parameters than the descriptor array holds.
  std::string sql = "SELECT * FROM \"Log\" WHERE \"Id\" IN (";
  for (int i = 0; i < 1100; ++i) sql += (i ? ", :P" : ":P") + std::to_string(i);
  query->SetSQL(sql + ")");
  for (int i = 0; i < query->Params().Count(); ++i) query->Params()[i].SetAsInteger(i);
  EXPECT_EQ(ErrorOf([&] { query->Open(); }), "Too many parameters");
  EXPECT_FALSE(query->Active());
}

TEST_F(QueryTest, EngineErrorsLeaveTheQueryClosed) {
  query->SetSQL("SELEKT nothing");
  EXPECT_THROW(query->Open(), EZEFTAREngineError);
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->Database(), nullptr);
  query->SetSQL("");
  EXPECT_EQ(ErrorOf([&] { query->ExecSQL(); }), "No SQL statement available");
  EXPECT_EQ(query->Database(), nullptr);
}

TEST_F(QueryTest, ScriptsRunEveryStatement) {
  query->SetSQLLines({"INSERT INTO \"Log\" (\"Id\") VALUES (1);", "INSERT INTO \"Log\" (\"Id\") VALUES (2);",
                      "UPDATE \"Log\" SET \"Note\" = 'both';"});
  query->ExecSQL();
  EXPECT_EQ(query->RowsAffected(), 4);
  query->SetSQL("SELECT \"Note\" FROM \"Log\" WHERE \"Note\" = 'both'");
  query->Open();
  EXPECT_EQ(query->RecordCount(), 2);
  query->Close();
}

// An editable grid over chosen columns with a WHERE clause: the live
// request is granted, and an edit reaches the table with the columns the
// grid does not show left as they were. A live request the engine has to
// answer with a result table of its own says that result is read-only.
TEST_F(QueryTest, ALiveRequestIsEditableOrSaysItIsReadOnly) {
  for (int i = 1; i <= 4; ++i) Insert(i, 45000 + i, "n" + std::to_string(i));
  auto* live = new TZEFTARQuery(&module);
  live->SetDatabaseName("DB");
  live->RequestLive = true;
  live->SetSQL("SELECT \"Note\" FROM \"Log\" WHERE \"Id\" > 2");
  live->Open();
  EXPECT_FALSE(live->ReadOnly());
  EXPECT_TRUE(live->CanModify());
  EXPECT_EQ(live->RecordCount(), 2);
  EXPECT_EQ(live->FieldByName("Note")->AsString(), "n3");
  live->Edit();
  live->FieldByName("Note")->SetAsString("changed");
  live->Post();
  live->Close();
  delete live;

  query->SetSQL("SELECT \"Id\", \"Stamp\", \"Note\" FROM \"Log\" ORDER BY \"Id\"");
  query->Open();
  std::vector<std::string> rows;
  for (; !query->Eof(); query->Next())
    rows.push_back(query->FieldByName("Id")->AsString() + "|" + std::to_string(int(query->FieldByName("Stamp")->AsFloat())) +
                   "|" + query->FieldByName("Note")->AsString());
  query->Close();
  EXPECT_EQ(rows, (std::vector<std::string>{"1|45001|n1", "2|45002|n2", "3|45003|changed", "4|45004|n4"}));

  for (const char* sql : {"SELECT DISTINCT \"Note\" FROM \"Log\"", "SELECT \"Note\" FROM \"Log\" ORDER BY \"Note\"",
                          "SELECT COUNT(*) FROM \"Log\""}) {
    SCOPED_TRACE(sql);
    auto* fallback = new TZEFTARQuery(&module);
    fallback->SetDatabaseName("DB");
    fallback->RequestLive = true;
    fallback->SetSQL(sql);
    fallback->Open();
    EXPECT_TRUE(fallback->ReadOnly());
    EXPECT_FALSE(fallback->CanModify());
    fallback->Close();
    delete fallback;
  }
}

TEST_F(QueryTest, ParametersFollowTheMasterRecord) {
  for (int i = 1; i <= 3; ++i) Insert(i, 45000 + i, "note" + std::to_string(i));
  auto* master = new TZEFTARTable(&module);
  master->SetDatabaseName("DB");
  master->SetTableName("Log");
  master->Open();
  TDataSource source;
  source.SetDataSet(master);
  auto* detail = new TZEFTARQuery(&module);
  detail->SetDatabaseName("DB");
  detail->SetSQL("SELECT \"Note\" FROM \"Log\" WHERE \"Id\" = :Id");
  detail->SetDataSource(&source);
  detail->Open();
  EXPECT_EQ(detail->FieldByName("Note")->AsString(), "note1");
  master->Next();
  EXPECT_EQ(detail->FieldByName("Note")->AsString(), "note2");
  master->Last();
  EXPECT_EQ(detail->FieldByName("Note")->AsString(), "note3");
  // The detail's own source cannot be made to show the detail.
  EXPECT_EQ(ErrorOf([&] { source.SetDataSet(detail); }), "Circular data links are not allowed.");
  detail->Close();
  detail->SetDataSource(nullptr);
  master->Close();
}

TEST_F(QueryTest, TextsAtTheInlineLimitAndPastIt) {
  // 250 characters go in the buffer, 251 and more by address; both arrive whole.
  int id = 0;
  for (size_t length : {size_t(1), size_t(250), size_t(251), size_t(3000)}) {
    std::string text(length, 'p');
    text.back() = 'E';
    query->SetSQL("INSERT INTO \"Log\" (\"Id\", \"Text\") VALUES (:Id, :Text)");
    query->ParamByName("Id").SetAsInteger(++id);
    query->ParamByName("Text").SetAsString(text);
    query->ExecSQL();
    query->SetSQL("SELECT \"Text\" FROM \"Log\" WHERE \"Id\" = :Id");
    query->ParamByName("Id").SetAsInteger(id);
    // ExecSQL of a SELECT opens the query on its result.
    query->ExecSQL();
    ASSERT_TRUE(query->Active());
    EXPECT_EQ(query->FieldByName("Text")->AsString(), text) << length;
    // The same text again changes nothing: the query stays open.
    query->SetSQL("SELECT \"Text\" FROM \"Log\" WHERE \"Id\" = :Id");
    EXPECT_TRUE(query->Active());
    query->Close();
  }
  // A text past 64 KiB arrives whole in the table.
  std::string big(70000, 'b');
  big.back() = 'E';
  query->SetSQL("INSERT INTO \"Log\" (\"Id\", \"Text\") VALUES (:Id, :Text)");
  query->ParamByName("Id").SetAsInteger(100);
  query->ParamByName("Text").SetAsString(big);
  query->ExecSQL();
  auto* t = new TZEFTARTable(&module);
  t->SetDatabaseName("DB");
  t->SetTableName("Log");
  t->Open();
  ASSERT_TRUE(t->Locate("Id", TVariant::Integer(100), 0));
  EXPECT_EQ(t->FieldByName("Text")->AsString(), big);
  t->Close();
}

TEST_F(QueryTest, FormDataKeepsTheParametersAndTheBinaryBlock) {
  for (int day = 1; day <= 10; ++day) Insert(day, 45000 + day + 0.5, "n" + std::to_string(day));
  const std::string sql = "SELECT * FROM \"Log\" T WHERE T.\"Stamp\" >= :StartDate AND T.\"Stamp\" <= :EndDate "
                          "ORDER BY T.\"Stamp\"";
  query->SetSQL(sql);
  query->ParamByName("StartDate").SetAsDateTime(45003);
  query->ParamByName("EndDate").SetAsDateTime(45006);
  // The block read from a form goes back unchanged.
  std::string block;
  AppendU8(block, 4);
  block += "Data";
  AppendU32(block, 5);
  block += std::string("\0\x01kept", 5);
  block += '\0';
  ReadDefinedProperties(*query, block);
  ASSERT_TRUE(query->BinaryData().has_value());
  const std::string form = WriteDefinedProperties(*query);
  EXPECT_NE(form.find(std::string("\0\x01kept", 5)), std::string::npos);

  // A query read from that form runs with the streamed values.
  auto* loaded = new TZEFTARQuery(&module);
  loaded->BeginLoading();
  loaded->SetDatabaseName("DB");
  loaded->SetSQL(sql);
  ReadDefinedProperties(*loaded, form);
  loaded->Loaded();
  EXPECT_EQ(loaded->EngineText(), query->EngineText());
  EXPECT_TRUE(loaded->Params() == query->Params());
  EXPECT_EQ(loaded->BinaryData(), query->BinaryData());
  loaded->Open();
  std::vector<int> ids;
  for (; !loaded->Eof(); loaded->Next()) ids.push_back(loaded->FieldByName("Id")->AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 5}));
  loaded->Close();

  // Against an ancestor with the same parameters nothing of them is written;
  // with other values they are.
  EXPECT_EQ(WriteDefinedProperties(*loaded, query).find("ParamData"), std::string::npos);
  loaded->ParamByName("EndDate").SetAsDateTime(45009);
  EXPECT_NE(WriteDefinedProperties(*loaded, query).find("ParamData"), std::string::npos);
  // A new text drops the block.
  loaded->SetSQL("SELECT * FROM \"Log\"");
  EXPECT_FALSE(loaded->BinaryData().has_value());
  EXPECT_EQ(WriteDefinedProperties(*loaded).find(std::string("\x04") + "Data"), std::string::npos);

  // Damaged parameters in a form: refused, the parameters as they were.
  std::string damaged = form;
  const size_t at = damaged.find("ParamData");
  ASSERT_NE(at, std::string::npos);
  damaged[at + 9 + 4 + 1] = 9;  // an unknown count in its four bytes
  TParams before = query->Params();
  EXPECT_THROW(ReadDefinedProperties(*query, damaged), EReadError);
  EXPECT_TRUE(query->Params() == before);
}

}  // namespace
