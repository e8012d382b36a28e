#pragma once
// What the BLOB and text-index cursor tests share: a "Memos" table with an
// integer "Id" (primary index), a 20-character "Name" (index "ByName"), the
// memo "Notes" and a 30-character "Title", optionally text-indexed over
// Name, Notes and Title; a cursor on it; and records built as images and
// stored with their keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/engine/TableDefinitionChecks.h"
#include "db/storage/LittleEndian.h"
#include "tests/db/engine/CursorTestSupport.h"

namespace MemoFields {
constexpr uint16_t Id = 1, Name = 2, Notes = 3, Title = 4;
}

// The definition completed by the table-definition checks (offsets, key
// lengths), as table creation hands it on.
inline TTableDefinition MemosDefinition(bool textIndexed) {
  std::vector<TFieldDescriptor> fields = {MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20),
                                          MakeField("Notes", DataType::Blob, 0, SubType::Memo),
                                          MakeField("Title", DataType::String, 30)};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions indexes{};
  indexes[0].SetFieldNumber(0, MemoFields::Id);
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, MemoFields::Name);
  if (textIndexed) {
    TIndexDescriptor& text = indexes[IndexNumber::Text];
    text.SetName(std::string(SystemIndex::TextName));
    text.SetCompression(SystemIndex::TextCompression);
    text.SetFieldNumber(0, MemoFields::Name);
    text.SetFieldNumber(1, MemoFields::Notes);
    text.SetFieldNumber(2, MemoFields::Title);
  }
  TTableDefinitionChecks("Test", "Memos", 0, 0)
      .ValidateTableDefinition(false, "", 512, 0, fields, indexes, 1, false, false);
  TTableDefinition d;
  d.Fields = fields;
  d.BlobBlockSize = 512;
  d.IndexDescriptors = {indexes[0], indexes[1]};
  if (textIndexed) d.TextIndex = indexes[IndexNumber::Text];
  return d;
}

class TMemoFixture : public TCursorFixture {
 protected:
  void SetUpMemos(bool textIndexed) {
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Memos", MemosDefinition(textIndexed), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    memos = NewCursor(dir, "Memos");
  }
  void TearDown() override {
    memos.reset();
    TCursorFixture::TearDown();
  }

  // A zeroed record buffer with the fields given (null when empty).
  std::vector<uint8_t> NewImage(int32_t id, const std::string& name = {}, const std::string& title = {}) const {
    std::vector<uint8_t> image(memos->RecordBufferSize());
    SetText(image, MemoFields::Name, name);
    SetText(image, MemoFields::Title, title);
    uint8_t* at = image.data() + memos->Field(MemoFields::Id).RecordOffset();
    at[0] = 1;
    StoreI32(at + 1, id);
    return image;
  }
  void SetText(std::vector<uint8_t>& image, uint16_t field, const std::string& text) const {
    const TFieldDescriptor& f = memos->Field(field);
    uint8_t* at = image.data() + f.RecordOffset();
    std::memset(at, 0, f.PhysicalSize() + 1u);
    at[0] = text.empty() ? 0 : 1;
    std::memcpy(at + 1, text.data(), std::min<size_t>(text.size(), f.PhysicalSize() - 1u));
  }

  // Stores the image as a new record with its keys in the primary, ByName
  // and deleted-records indexes; the image takes its record number and
  // auto-increment value.
  uint32_t Insert(std::vector<uint8_t>& image) {
    return AppendFilled(*memos, [&](TRecord& r) {
      r.SetData(image.data());
      std::memcpy(image.data(), r.GetBuffer(), RecordSlot::FirstField);
    });
  }

  // A copy of the stored record, as a dataset's record buffer holds it.
  static std::vector<uint8_t> Image(TDataCursor& c, uint32_t n) {
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    std::vector<uint8_t> image(r->GetBuffer(), r->GetBuffer() + c.RecordBufferSize());
    c.ReleaseRecord(r);
    // A read from the file took the read view; another writer waits for it.
    c.EndRead();
    return image;
  }

  // Posts the record's open BLOBs and its image as record editing does: new
  // ids, the blocks written, the references put back, the record stored.
  static void Post(TDataCursor& c, uint32_t n, std::vector<uint8_t>& image) {
    c.BeginWrite();
    c.AssignBlobIDs(image.data(), false);
    const bool written = c.WriteBlobs();
    c.PutBlobReferences(image.data(), false);
    c.FreeAllBlobs(false, false);
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    r->SetData(image.data());
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, false, written);
    c.EndWrite();
  }

  static std::string Pattern(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
    return s;
  }

  std::unique_ptr<TDataCursor> memos;
};
