#pragma once
// Statements prepared over real tables: the cursor tests' "Holders" table
// (Id integer, Name string of 20, primary index on Id, index "ByName" on
// Name) and an "Items" table with an auto-increment, a memo and a date,
// in a fresh folder that is also the session's private directory.
#include <memory>
#include <string>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "tests/db/engine/CursorTestSupport.h"

class TSqlPrepareFixture : public TCursorTableFixture {
 protected:
  void SetUp() override {
    TCursorTableFixture::SetUp();
    session->SetPrivateDir(folder.path().string());
    TTableDefinition items;
    items.Fields = Layout({MakeField("Seq", DataType::Integer, 0, SubType::AutoInc), MakeField("Id", DataType::Integer),
                           MakeField("Name", DataType::String, 30), MakeField("Notes", DataType::Blob, 0, SubType::Memo),
                           MakeField("Day", DataType::Date), MakeField("Qty", DataType::Integer)});
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Items", items, false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }
  void TearDown() override {
    statement.reset();
    TCursorTableFixture::TearDown();
  }

  // Parses and prepares text; the statement keeps the queries.
  TDataQuery& Prepare(const std::string& text, bool live = false) {
    statement = std::make_unique<TQueryStatement>(dir);
    statement->RequestLive = live ? 1 : 0;
    statement->Prepare(text);
    return *statement->MasterQuery;
  }

  // The message of a statement whose preparation must fail with
  // ZEFTAR_SQLPARSE; "(no error)" when it prepares.
  std::string Error(const std::string& text, bool live = false) {
    try {
      Prepare(text, live);
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << text << ": " << e.what();
      return e.ErrorArgument();
    }
    return "(no error)";
  }

  // "Alias:type" of every result column.
  static std::string Columns(const TDataQuery& q) {
    std::string s;
    for (auto& f : q.ResultFields) s += (s.empty() ? "" : ",") + f->Alias + ":" + std::to_string(f->DataType);
    return s;
  }

  std::unique_ptr<TQueryStatement> statement;
};
