#pragma once
// A table for the filter tests, "Items": Id (integer, the primary index),
// Name (20 characters), Amount (integer), each nullable, with the secondary
// indexes "ByName" and "ByAmount" (or none, for a table read record by
// record); rows written, changed and deleted through the cursor's storage
// services the way record editing does, and a model of what is stored.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/engine/DataCursor.h"
#include "db/engine/Filter.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"
#include "tests/db/engine/EngineTestSupport.h"

struct TItem {
  std::optional<int32_t> Id;
  std::optional<std::string> Name;
  std::optional<int32_t> Amount;
  bool Deleted = false;
};

namespace ItemField {
constexpr uint16_t Id = 1, Name = 2, Amount = 3;
}

class TFilterFixture : public TEngineFixture {
 protected:
  void TearDown() override {
    cursors.clear();
    TEngineFixture::TearDown();
  }

  // indexes: secondary indexes on Name and Amount; keyedPrimary: Id is the
  // primary index (else the primary index is internal: record order);
  // nameCaseInsensitive: ByName ignores case; descending: both secondary
  // indexes run downwards; languageId: the table's collation.
  void CreateItems(const std::string& name, bool indexes = true, bool keyedPrimary = true,
                   bool nameCaseInsensitive = false, bool descending = false, uint16_t languageId = 0) {
    TTableDefinition d;
    d.LanguageId = languageId;
    d.Fields = Layout({MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20),
                       MakeField("Amount", DataType::Integer)});
    TIndexDescriptor primary;
    if (keyedPrimary) {
      primary.SetFieldCount(1);
      primary.SetFieldNumber(0, ItemField::Id);
      primary.SetUnique(true);
      primary.SetKeyLength(5);
    }
    d.IndexDescriptors = {primary};
    if (indexes) {
      TIndexDescriptor byName, byAmount;
      byName.SetName("ByName");
      byName.SetFieldCount(1);
      byName.SetFieldNumber(0, ItemField::Name);
      byName.SetCaseInsensitive(nameCaseInsensitive);
      byName.SetDescending(descending);
      byName.SetKeyLength(1 + 21 + 4);
      byAmount.SetName("ByAmount");
      byAmount.SetFieldCount(1);
      byAmount.SetFieldNumber(0, ItemField::Amount);
      byAmount.SetDescending(descending);
      byAmount.SetKeyLength(1 + 4 + 4);
      d.IndexDescriptors.push_back(byName);
      d.IndexDescriptors.push_back(byAmount);
    }
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable(name, d, false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }

  TDataCursor& Open(const std::string& name, bool recordNumberOrder = false) {
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName(name);
    c->SetRecordNumberOrder(recordNumberOrder);
    c->OpenCursor();
    cursors.push_back(std::move(c));
    return *cursors.back();
  }

  static void PutInt(TDataCursor& c, uint8_t* buffer, uint16_t field, std::optional<int32_t> v) {
    uint8_t* at = buffer + c.Field(field).RecordOffset();
    std::memset(at, 0, c.Field(field).StoredSize());
    if (!v) return;
    at[0] = 1;
    std::memcpy(at + 1, &*v, 4);
  }
  static void PutText(TDataCursor& c, uint8_t* buffer, uint16_t field, const std::optional<std::string>& v) {
    uint8_t* at = buffer + c.Field(field).RecordOffset();
    std::memset(at, 0, c.Field(field).StoredSize());
    if (!v) return;
    at[0] = 1;
    std::memcpy(at + 1, v->c_str(), std::min<size_t>(v->size(), c.Field(field).PhysicalSize() - 1));
  }

  // The indexes that hold a key of every record.
  static std::vector<uint8_t> KeyedIndexes(TDataCursor& c) {
    std::vector<uint8_t> out;
    if (!c.IndexFile().GetInternalPrimaryIndex()) out.push_back(IndexNumber::Primary);
    for (int i = 1; i <= c.IndexFile().GetIndexCount(); ++i) out.push_back(uint8_t(i));
    out.push_back(IndexNumber::Deleted);
    return out;
  }
  static void Keys(TDataCursor& c, const uint8_t* record, bool insert) {
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
    for (uint8_t index : KeyedIndexes(c)) {
      TCurrentIndexHold hold(*c.Position(), index);
      if (index == IndexNumber::Deleted)
        c.Position()->BuildDeletedKey(record, key.data());
      else
        c.Position()->BuildKey(record, key.data());
      if (insert)
        c.Tree()->InsertKey(key.data(), LoadU32(record + RecordSlot::Link));
      else
        c.Tree()->DeleteKey(key.data());
    }
  }

  // Stores the row as record insertion does, and tells the cursor's filter
  // as the insertion would; returns the record number.
  uint32_t Append(TDataCursor& c, const TItem& item) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.AllocateRecord(r)) {
    }
    r->SetDeleted(false);
    r->SetAutoIncValue(c.NextAutoIncValue());
    uint8_t* b = r->GetBuffer();
    PutInt(c, b, ItemField::Id, item.Id);
    PutText(c, b, ItemField::Name, item.Name);
    PutInt(c, b, ItemField::Amount, item.Amount);
    const uint32_t n = r->RecordNumber();
    StoreU32(b + RecordSlot::Link, n);
    Keys(c, b, true);
    c.IndexFile().IncRecordCount();
    std::vector<uint8_t> copy(b, b + c.RecordBufferSize());
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
    c.Navigator()->UpdateAfterRecordChange(n, copy.data());
    if (items.size() < n) items.resize(n);
    items[n - 1] = item;
    return n;
  }

  void Change(TDataCursor& c, uint32_t n, const TItem& item) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    uint8_t* b = r->GetBuffer();
    Keys(c, b, false);
    PutInt(c, b, ItemField::Id, item.Id);
    PutText(c, b, ItemField::Name, item.Name);
    PutInt(c, b, ItemField::Amount, item.Amount);
    Keys(c, b, true);
    r->SetModified(true);
    std::vector<uint8_t> copy(b, b + c.RecordBufferSize());
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
    c.Navigator()->UpdateAfterRecordChange(n, copy.data());
    items[n - 1] = item;
  }

  void Delete(TDataCursor& c, uint32_t n) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    uint8_t* b = r->GetBuffer();
    Keys(c, b, false);
    r->SetDeleted(true);
    {
      std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
      TCurrentIndexHold hold(*c.Position(), IndexNumber::Deleted);
      c.Position()->BuildDeletedKey(b, key.data());
      c.Tree()->InsertKey(key.data(), n);
    }
    c.IndexFile().DecRecordCount();
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
    c.Navigator()->UpdateAfterRecordDelete(n);
    items[n - 1].Deleted = true;
  }

  // The Ids of the records the cursor may visit.
  std::multiset<int32_t> Visible(TDataCursor& c) const {
    std::multiset<int32_t> out;
    const TRecordsBitmap* b = c.ResultBitmap();
    for (int32_t r = 1; b && r <= b->RecordCount(); ++r)
      if (b->IsSet(r)) out.insert(items.at(size_t(r - 1)).Id.value_or(-1));
    return out;
  }
  std::multiset<int32_t> Expected(const std::function<bool(const TItem&)>& passes) const {
    std::multiset<int32_t> out;
    for (const TItem& i : items)
      if (!i.Deleted && passes(i)) out.insert(i.Id.value_or(-1));
    return out;
  }

  std::vector<TItem> items;
  std::vector<std::unique_ptr<TDataCursor>> cursors;
};

// The engine error a call raises: its code and its whole text.
struct TRaised {
  uint16_t Code = 0;
  std::string Text;
};
inline TRaised RaisedBy(const std::function<void()>& f) {
  TRaised r;
  try {
    f();
  } catch (const EZEFTAREngineError& e) {
    r.Code = e.ErrorCode();
    r.Text = e.what();
  }
  return r;
}
