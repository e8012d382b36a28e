/*
 * Serves rows kept as byte images in a vector, through a cursor that the overrides move and
 * GetRecord reads from. Opening works out the column offsets and the record size, on which all
 * buffer arithmetic depends. Posting copies the active buffer back into a row, found by its id or
 * newly stored. To read a row that is not current, filterBuffer_ is pointed at a scratch image and
 * the state set to dsFilter, so the ordinary field code reads from there; the filter event,
 * Locate, Lookup and the row reader work this way.
 */
#pragma once
// A small dataset over rows held in memory, to drive the dataset model
// without a database: rows in insertion order, a 4-byte row id as bookmark,
// the filter event honoured while Filtered, linear Locate and Lookup, and
// switches that make the next open or post fail.
//
// Record image: per field one null byte (1 = has a value) and the value.
// Buffer: the record image, the calculated area, then the row id (4 bytes)
// and the bookmark flag (1 byte).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/DataSet.h"

// Rows outlive Close, so a dataset can be closed and opened again with its data. Positions count
// stored rows, including those the filter hides.
class TMemoryDataSet : public TDataSet {
 public:
  explicit TMemoryDataSet(TComponent* owner = nullptr) : TDataSet(owner) {}
  // Closes here because the overrides that closing calls are gone once the base destructor runs.
  // An exception leaving a destructor would end the program, so it is dropped.
  ~TMemoryDataSet() override {
    try {
      Close();
    } catch (...) {
    }
  }

  // Field definitions to open with (set while closed).
  struct TColumn {
    std::string Name;
    TFieldType Type;
    int Size = 0;
    bool Required = false;
  };
  std::vector<TColumn> Columns;
  bool FailNextOpen = false;
  int FailPosts = 0;  // posts still to fail
  bool ReadOnlyData = false;

  // Rows written through the dataset, in order, as their images.
  size_t RowCount() const { return rows_.size(); }
  // The stored value of field (0-based column) in row, as the field reads it.
  TVariant Stored(size_t row, int column) {
    TRecordBuffer saved = filterBuffer_;
    // Sized as a whole buffer, not just the record image, so the calculated area and the bookmark
    // lie inside it too, as zeros.
    std::vector<uint8_t> image(BufferSize(), 0);
    std::memcpy(image.data(), rows_.at(row).image.data(), recordSize_);
    filterBuffer_ = image.data();
    TVariant v;
    {
      // The inner block ends the dsFilter state before filterBuffer_ is put back, so the two are
      // never out of step.
      TTempState temp(*this, dsFilter);
      v = Fields(column)->Value();
    }
    filterBuffer_ = saved;
    return v;
  }

  bool Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) override {
    CheckBrowseMode();
    int i = FindRow(keyFields, keyValues, options);
    // Without a match nothing moves and no scroll event fires.
    if (i < 0) return false;
    DoBeforeScroll();
    // The cursor has to be set before Resync, since GetRecord reads relative to it.
    pos_ = i;
    Resync(rmExact | rmCenter);
    DoAfterScroll();
    return true;
  }

  TVariant Lookup(const std::string& keyFields, const TVariant& keyValues, const std::string& resultFields) override {
    // Options 0 ask for a full match with case. The cursor stays where it is.
    int i = FindRow(keyFields, keyValues, 0);
    if (i < 0) return {};
    std::vector<uint8_t> image(BufferSize(), 0);
    std::memcpy(image.data(), rows_[i].image.data(), recordSize_);
    TRecordBuffer saved = filterBuffer_;
    filterBuffer_ = image.data();
    TVariant v;
    try {
      TTempState temp(*this, dsFilter);
      v = FieldValues(resultFields);
    } catch (...) {
      // The image dies with this call, so the pointer must not outlive it, even when a field name
      // is refused.
      filterBuffer_ = saved;
      throw;
    }
    filterBuffer_ = saved;
    return v;
  }

  int RecordCount() override {
    CheckActive();
    int n = 0;
    for (size_t i = 0; i < rows_.size(); ++i) n += Visible(static_cast<int>(i)) ? 1 : 0;
    return n;
  }

  // Position among the visible rows, from 1; 0 when there is no record. With three rows and the
  // second hidden, the third stored row has index 2 and number 2.
  int RecNo() override {
    CheckActive();
    TRecordBuffer b = ActiveBuffer();
    if (!b || BufferedRecordCount() == 0) return 0;
    int i = IndexOfId(IdOf(b));
    int n = 0;
    for (int k = 0; k <= i; ++k) n += Visible(k) ? 1 : 0;
    return n;
  }

  void SetFiltered(bool value) override {
    TDataSet::SetFiltered(value);
    // Rows already buffered may not fit the new setting, so reading starts again at the first row.
    if (Active()) First();
  }

  TRecordBuffer GetActiveRecordBuffer() const override {
    if (state_ == dsFilter) return filterBuffer_;
    return TDataSet::GetActiveRecordBuffer();
  }

  bool GetFieldData(const TField& field, void* buffer) override {
    // Fields without a column in the row image have a FieldNo below 1 and are left to the base
    // class. Column fields count from 1, hence the minus one below.
    if (field.FieldNo() < 1) return TDataSet::GetFieldData(field, buffer);
    TRecordBuffer rec = GetActiveRecordBuffer();
    if (!rec) return false;
    const uint8_t* p = rec + offsets_.at(field.FieldNo() - 1);
    if (p[0] && buffer) std::memcpy(buffer, p + 1, field.DataSize());
    return p[0] != 0;
  }

  void SetFieldData(TField& field, const void* buffer) override {
    if (field.FieldNo() < 1) {
      TDataSet::SetFieldData(field, buffer);
      return;
    }
    TDataSetState s = State();
    if (s != dsEdit && s != dsInsert && s != dsFilter && s != dsSetKey)
      DatabaseError(DataSetMessages::kNotEditing);
    if (field.ReadOnly()) DatabaseError(DataSetMessages::kFieldReadOnly, {field.DisplayName()});
    uint8_t* p = GetActiveRecordBuffer() + offsets_.at(field.FieldNo() - 1);
    // Keeps the null byte and the value together. The new value is stored before OnValidate so
    // that the handler sees it, and this copy brings back the old one if the handler throws.
    std::vector<uint8_t> old(p, p + 1 + field.DataSize());
    p[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(p + 1, buffer, field.DataSize());
    else std::memset(p + 1, 0, field.DataSize());
    try {
      if (field.OnValidate) field.OnValidate(field);
    } catch (...) {
      std::memcpy(p, old.data(), old.size());
      throw;
    }
    DataEventFromField(field);
  }

  std::unique_ptr<TDataSetRowReader> CreateRowReader() override;

 protected:
  TRecordBuffer AllocRecordBuffer() override { return new uint8_t[BufferSize()](); }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  size_t GetRecordSize() override { return recordSize_; }
  size_t BookmarkSize() const override { return 4; }
  bool IsCursorOpen() const override { return open_; }
  bool GetCanModify() override { return !ReadOnlyData; }

  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const TColumn& c : Columns) FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
  }

  void InternalOpen() override {
    // Fails before anything is changed and clears the switch, so the following open goes through.
    if (FailNextOpen) {
      FailNextOpen = false;
      DatabaseError("Cannot open the rows");
    }
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    offsets_.clear();
    recordSize_ = 0;
    // Each column takes one null byte and its data: if the first holds 4 data bytes, the second
    // starts at offset 5.
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      offsets_.push_back(recordSize_);
      recordSize_ += 1 + FieldDataSize(FieldDefs()[i].DataType, FieldDefs()[i].Size);
    }
    // Rows from an earlier open are made to fit the new size. Added bytes are zero, which reads as
    // null, so a column added at the end is null in old rows.
    for (Row& r : rows_) r.image.resize(recordSize_, 0);
    pos_ = -1;
    open_ = true;
  }

  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyDefaultFields();
    open_ = false;
  }

  // Moves the cursor past hidden rows and copies the row found. With rows 0, 1 and 2 and row 1
  // hidden, gmNext from -1 gives 0, then 2, then grEOF with the cursor at 3.
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override {
    int n = static_cast<int>(rows_.size());
    switch (mode) {
      case gmNext:
        do ++pos_;
        while (pos_ < n && !Visible(pos_));
        if (pos_ >= n) {
          // Held at one past the end, so further calls do not drift away and one gmPrior reaches
          // the last row again.
          pos_ = n;
          return grEOF;
        }
        break;
      case gmPrior:
        do --pos_;
        while (pos_ >= 0 && !Visible(pos_));
        if (pos_ < 0) {
          pos_ = -1;
          return grBOF;
        }
        break;
      case gmCurrent:
        if (pos_ < 0 || pos_ >= n || !Visible(pos_)) {
          if (doCheck) DatabaseError(DataSetMessages::kRecordNotFound);
          return grError;
        }
        break;
    }
    std::memcpy(buffer, rows_[pos_].image.data(), recordSize_);
    SetId(buffer, rows_[pos_].id);
    SetBookmarkFlag(buffer, bfCurrent);
    // Comes last, when the row image is already in the buffer for calculated fields to draw on.
    GetCalcFields(buffer);
    return grOK;
  }

  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int>(rows_.size()); }
  // Zero null bytes make every column of a new record null.
  void InternalInitRecord(TRecordBuffer buffer) override { std::memset(buffer, 0, recordSize_); }
  void ClearCalcFields(TRecordBuffer buffer) override { std::memset(buffer + recordSize_, 0, CalcFieldsSize()); }

  void InternalAddRecord(TRecordBuffer buffer, bool append) override { Store(buffer, append); }

  void InternalPost() override {
    TDataSet::InternalPost();
    if (FailPosts > 0) {
      --FailPosts;
      DatabaseError("The row cannot be written");
    }
    TRecordBuffer b = ActiveBuffer();
    // An edited row is found by its id rather than by pos_, which filling other buffers may have
    // moved.
    if (State() == dsEdit) {
      int i = IndexOfId(IdOf(b));
      std::memcpy(rows_.at(i).image.data(), b, recordSize_);
      pos_ = i;
    } else {
      Store(b, GetBookmarkFlag(b) == bfEOF);
    }
  }

  void InternalDelete() override {
    int i = IndexOfId(IdOf(ActiveBuffer()));
    rows_.erase(rows_.begin() + i);
    // The row after the deleted one has moved into this index; after deleting the last row the
    // cursor stands past the end.
    pos_ = i;
  }

  void InternalGotoBookmark(const uint8_t* bookmark) override {
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    int i = IndexOfId(id);
    if (i < 0) DatabaseError(DataSetMessages::kRecordNotFound);
    pos_ = i;
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { InternalGotoBookmark(buffer + BufferSize() - 5); }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override {
    return static_cast<TBookmarkFlag>(buffer[BufferSize() - 1]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[BufferSize() - 1] = static_cast<uint8_t>(flag);
  }
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) override { std::memcpy(data, buffer + BufferSize() - 5, 4); }
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override {
    std::memcpy(buffer + BufferSize() - 5, data, 4);
  }

 private:
  friend class TMemoryRowReader;
  struct Row {
    int32_t id;
    std::vector<uint8_t> image;
  };

  // The 5 is the row id of 4 bytes and the flag byte. With a record of 20 and a calculated area of
  // 8 the size is 33, the id is at 28 and the flag at 32.
  size_t BufferSize() const { return recordSize_ + CalcFieldsSize() + 5; }
  int32_t IdOf(TRecordBuffer b) const {
    int32_t id;
    std::memcpy(&id, b + BufferSize() - 5, 4);
    return id;
  }
  void SetId(TRecordBuffer b, int32_t id) const { std::memcpy(b + BufferSize() - 5, &id, 4); }
  int IndexOfId(int32_t id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
  }

  // An inserted record carries the id of the row it goes before. With ids 1, 2, 3 and bookmark 2,
  // the new row gets id 4 and the order is 1, 4, 2, 3. If that row is gone, or no place is given,
  // it goes to the end.
  void Store(TRecordBuffer b, bool append) {
    Row r{nextId_++, std::vector<uint8_t>(b, b + recordSize_)};
    int at = static_cast<int>(rows_.size());
    if (!append && GetBookmarkFlag(b) == bfInserted) {
      int32_t before;
      std::memcpy(&before, b + BufferSize() - 5, 4);
      int i = IndexOfId(before);
      if (i >= 0) at = i;
    } else if (!append && GetBookmarkFlag(b) == bfBOF) {
      at = 0;
    }
    rows_.insert(rows_.begin() + at, std::move(r));
    pos_ = at;
  }

  bool Visible(int i) {
    if (!Filtered() || !OnFilterRecord()) return true;
    std::vector<uint8_t> image(BufferSize(), 0);
    std::memcpy(image.data(), rows_[i].image.data(), recordSize_);
    TRecordBuffer saved = filterBuffer_;
    filterBuffer_ = image.data();
    // A handler that leaves the flag alone accepts the row.
    bool accept = true;
    try {
      TTempState temp(*this, dsFilter);
      OnFilterRecord()(*this, accept);
    } catch (...) {
      filterBuffer_ = saved;
      throw;
    }
    filterBuffer_ = saved;
    return accept;
  }

  // Returns the index of the first visible row that matches, or -1. Values are compared as text.
  // One key field may take a plain value; several need an array with an item for each, and too
  // short an array throws. With loPartialKey, "Mi" finds "Miller", and this holds for every key
  // field.
  int FindRow(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
    std::vector<TField*> fields;
    GetFieldList(fields, keyFields);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (!Visible(static_cast<int>(i))) continue;
      bool match = true;
      for (size_t k = 0; k < fields.size() && match; ++k) {
        TVariant want = fields.size() == 1 && !keyValues.IsArray() ? keyValues : keyValues.Items().at(k);
        std::string have = Stored(i, fields[k]->Index()).AsString();
        std::string w = want.AsString();
        if (options & loCaseInsensitive) {
          std::transform(have.begin(), have.end(), have.begin(), ::tolower);
          std::transform(w.begin(), w.end(), w.begin(), ::tolower);
        }
        match = (options & loPartialKey) ? have.compare(0, w.size(), w) == 0 : have == w;
      }
      if (match) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<Row> rows_;
  std::vector<size_t> offsets_;
  size_t recordSize_ = 0;
  int pos_ = -1;
  // Counts up and is not set back on close, so a deleted row's bookmark does not find a newer row.
  int32_t nextId_ = 1;
  bool open_ = false;
  // Not owned: points to a local image for the length of one read.
  TRecordBuffer filterBuffer_ = nullptr;
};

// Reads visible rows by number without moving the dataset's cursor. It keeps a reference, so the
// dataset must outlive it.
class TMemoryRowReader : public TDataSetRowReader {
 public:
  explicit TMemoryRowReader(TMemoryDataSet& ds) : ds_(ds) {}
  int RowCount() override { return ds_.RecordCount(); }
  bool ReadRow(int row) override {
    // Starts at -1 so that the first visible row counts as 0. If the row does not exist, index_
    // keeps its former value.
    int n = -1;
    for (size_t i = 0; i < ds_.rows_.size(); ++i) {
      if (ds_.Visible(static_cast<int>(i)) && ++n == row) {
        index_ = i;
        return true;
      }
    }
    return false;
  }
  TVariant FieldValue(const TField& field) override {
    if (field.FieldNo() < 1) return {};
    return ds_.Stored(index_, field.Index());
  }
  // RecNo counts from 1 and the reader from 0; without a current record this gives -1.
  int RowOfCurrent() override { return ds_.RecNo() - 1; }

 private:
  TMemoryDataSet& ds_;
  size_t index_ = 0;
};

// Stands after the reader because make_unique needs the complete type, and is inline because
// several sources may include this header.
inline std::unique_ptr<TDataSetRowReader> TMemoryDataSet::CreateRowReader() {
  return std::make_unique<TMemoryRowReader>(*this);
}
