#pragma once
// What the cursor tests share: a "Holders" table in a fresh folder with an
// integer "Id" (the primary index), a 20-character "Name" (the secondary
// index "ByName"), and a session with its directory and an open cursor on
// the table.
//
// Rows are appended through the cursor's storage services (AppendRow), the
// way record insertion stores them: the slot, a key in every index, the
// active record count, all under the write bracket.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/KeyImages.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExprResolver.h"
#include "db/expr/ExpressionParser.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"
#include "tests/db/engine/EngineTestSupport.h"

// Holders: Id (primary index), Name (index "ByName"); withMemo adds a memo
// field, which gives the table a BLOB file.
inline TTableDefinition HoldersDefinition(bool withMemo = false) {
  TTableDefinition d = IdNameDefinition(withMemo);
  TIndexDescriptor primary, byName;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetUnique(true);
  byName.SetName("ByName");
  byName.SetFieldCount(1);
  byName.SetFieldNumber(0, 2);
  // A key: per field its presence byte and key image; a non-unique index
  // adds the auto-increment image.
  auto keyLength = [&](uint16_t field, bool unique) {
    const TFieldDescriptor& f = d.Fields[field - 1];
    return uint16_t(1 + GetFieldKeySize(f.DataType(), f.PhysicalSize()) + (unique ? 0 : 4));
  };
  primary.SetKeyLength(keyLength(1, true));
  byName.SetKeyLength(keyLength(2, false));
  d.IndexDescriptors = {primary, byName};
  return d;
}

// The Holders table in a fresh folder, no cursor open yet: a test that
// forks a second process does so before it opens anything, so that the two
// processes share no open file and meet only through the file locks.
class TCursorTableFixture : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    CreateHolders("Holders");
  }

  void CreateHolders(const std::string& name, bool withMemo = false) {
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable(name, HoldersDefinition(withMemo), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }

  // An open cursor on the table in that directory.
  static std::unique_ptr<TDataCursor> NewCursor(TDataDirectory* d, const std::string& name, bool exclusive = false,
                                                bool recordNumberOrder = false) {
    auto c = std::make_unique<TDataCursor>(d);
    c->SetTableName(name);
    c->SetExclusive(exclusive);
    c->SetRecordNumberOrder(recordNumberOrder);
    c->OpenCursor();
    return c;
  }

  // Appends a row as record insertion does; returns its record number.
  static uint32_t AppendRow(TDataCursor& c, int32_t id, const std::string& name) {
    return AppendFilled(c, [&](TRecord& r) {
      SetId(r, id);
      SetName(r, name);
    });
  }
  // The same for a record whose fields fill sets; the slot's record number
  // and auto-increment value are in place when it is called.
  static uint32_t AppendFilled(TDataCursor& c, const std::function<void(TRecord&)>& fill) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.AllocateRecord(r)) {
    }
    r->SetDeleted(false);
    r->SetAutoIncValue(c.NextAutoIncValue());
    fill(*r);
    const uint32_t n = r->RecordNumber();
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
    for (uint8_t index : {IndexNumber::Primary, uint8_t(1), IndexNumber::Deleted}) {
      TCurrentIndexHold hold(*c.Position(), index);
      if (index == IndexNumber::Deleted)
        c.Position()->BuildDeletedKey(r->GetBuffer(), key.data());
      else
        c.Position()->BuildKey(r->GetBuffer(), key.data());
      c.Tree()->InsertKey(key.data(), n);
    }
    c.IndexFile().IncRecordCount();
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
    return n;
  }

  // Deletes record n as record deletion does: its keys, its slot and the
  // active record count, under the write bracket.
  static void DeleteRow(TDataCursor& c, uint32_t n) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength), freed(IndexFileLimits::MaxKeyLength);
    for (uint8_t index : {IndexNumber::Primary, uint8_t(1)}) {
      TCurrentIndexHold hold(*c.Position(), index);
      c.Position()->BuildKey(r->GetBuffer(), key.data());
      c.Tree()->DeleteKey(key.data());
    }
    {
      TCurrentIndexHold hold(*c.Position(), IndexNumber::Deleted);
      c.Position()->BuildDeletedKey(r->GetBuffer(), key.data());
      c.DeallocateRecord(r);
      c.Position()->BuildDeletedKey(r->GetBuffer(), freed.data());
      c.Tree()->ReplaceKey(key.data(), freed.data(), n);
    }
    c.IndexFile().DecRecordCount();
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
  }

  // The Ids in the order of the cursor's current index, from the first on.
  static std::vector<int32_t> IdsFromFirst(TDataCursor& c) {
    std::vector<int32_t> ids;
    TIndexNavigator& nav = *c.Navigator();
    nav.GotoFirstEntry();
    while (nav.HasEntry()) {
      TRecord* r = nullptr;
      while (!c.GetRecord(nav.GetCurrentRecordNumber(), false, true, r)) {
      }
      ids.push_back(GetId(*r));
      c.ReleaseRecord(r);
      if (!nav.NextIndexEntry()) break;
    }
    // A read from the files took the table's read lock.
    c.EndRead();
    return ids;
  }

  // The Id of the record under the cursor; 0 without one.
  static int32_t CurrentId(TDataCursor& c) {
    const uint32_t n = c.Navigator()->GetCurrentRecordNumber();
    if (n == 0) return 0;
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    const int32_t id = GetId(*r);
    c.ReleaseRecord(r);
    c.EndRead();
    return id;
  }
};

// The same with a cursor open on the table.
class TCursorFixture : public TCursorTableFixture {
 protected:
  void SetUp() override {
    TCursorTableFixture::SetUp();
    cursor = NewCursor(dir, "Holders");
  }
  void TearDown() override {
    cursor.reset();
    TCursorTableFixture::TearDown();
  }

  std::unique_ptr<TDataCursor> cursor;
};

// Binds column names to the cursor's fields by position.
inline bool BindToCursor(void* data, TExpToken* node) {
  auto* c = static_cast<TDataCursor*>(data);
  for (uint16_t n = 1; n <= c->FieldCount(); ++n) {
    const TFieldDescriptor& f = c->Field(n);
    if (strcasecmp(f.Name().c_str(), node->ColumnName.c_str()) != 0) continue;
    node->FieldNumber = n;
    node->DataType = f.DataType();
    node->SubType = f.SubType();
    node->ValueSize = f.DataType() == DataType::String ? f.PhysicalSize() : FixedImageSize(f.DataType());
    return true;
  }
  return false;
}

// An expression over the cursor's fields, compiled as a calculated column's.
inline TExpressionTreePtr CompileFor(TDataCursor& c, const std::string& text) {
  TExpressionParser parser;
  parser.ErrorCode = ZEFTAR_SQLPARSE;
  parser.ContextName = "SQL statement";
  parser.SetText(text);
  parser.NextToken();
  TExpToken* root = parser.ParseOrExpression(ParseFlag::ExtendedPredicates);
  ResolveExpression(ZEFTAR_SQLPARSE, "", "Holders", "SQL statement", root, nullptr, &c, &BindToCursor, false, false);
  return TExpressionTreePtr(root);
}
