#pragma once
// The dataset model every table and query is seen through: a ring of record
// buffers, a state machine, field objects, bookmarks, events, data sources
// and the data links that edits and grids attach to, and SQL parameters.
// docs/DATASET.md gives the states and the order of events.
//
// A subclass supplies the records (GetRecord, the Internal* operations and
// the buffer layout); this class owns navigation over the ring, editing,
// calculated and lookup fields, and notifying the links.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Component.h"
#include "platform/DatabaseError.h"
#include "platform/Variant.h"

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

enum TDataSetState {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};

enum TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd
};

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

enum TDataEvent {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
  deFocusControl, deParentScroll, deConnectChange, deDisabledStateChange
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction { daFail, daAbort, daRetry };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// Locate options (bit set).
enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };
// Filter options (bit set).
enum TFilterOption : unsigned { foCaseInsensitive = 1, foNoPartialCompare = 2 };
// Resync modes (bit set).
enum TResyncMode : unsigned { rmExact = 1, rmCenter = 2 };

using TRecordBuffer = uint8_t*;
using TBookmarkData = std::vector<uint8_t>;

bool IsBlobFieldType(TFieldType type);
// Bytes of a field's value in a record buffer: the value image the engine
// uses too (string null-terminated; date and time 32-bit; date-time a double
// of milliseconds; boolean 16-bit ...). BLOB fields hold no value there.
size_t FieldDataSize(TFieldType type, int size);

// Day numbers and time stamps of the value images: 1 January of year 1 is
// day 1; the program's date values count days from 30 December 1899.
constexpr int32_t kDateDelta = 693594;
// The day numbers the calendar conversions hold: 1 January of year 1 to
// 31 December 9999. A stored value outside them can only come from a
// damaged or foreign file.
constexpr int32_t kFirstDayNumber = 1;
constexpr int32_t kLastDayNumber = 3652059;
// False for a date that does not exist.
bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber);
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);

// Raises the platform's database error (EDatabaseError); "%s" in the text
// takes the arguments in order, inserted as they stand.
[[noreturn]] void DatabaseError(const std::string& text, const std::vector<std::string>& args = {});

namespace DataSetMessages {
inline constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* kDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* kDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* kDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* kDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* kFieldRequired = "Field '%s' must have a value";
inline constexpr const char* kFieldNotFound = "Field '%s' not found";
inline constexpr const char* kRecordNotFound = "Record not found";
inline constexpr const char* kFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* kValueTooLong = "Value '%s' is too long for field '%s'";
inline constexpr const char* kInvalidInteger = "'%s' is not a valid integer value for field '%s'";
inline constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value for field '%s'";
inline constexpr const char* kInvalidDate = "'%s' is not a valid date for field '%s'";
inline constexpr const char* kInvalidTime = "'%s' is not a valid time for field '%s'";
inline constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean value for field '%s'";
inline constexpr const char* kFieldRange = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* kFieldTypeMismatch = "Type mismatch for field '%s'";
inline constexpr const char* kStoredDateOutOfRange = "Field '%s' holds a date outside the years 1 to 9999";
inline constexpr const char* kStoredTimeOutOfRange = "Field '%s' holds a time outside 00:00:00 to 23:59:59";
inline constexpr const char* kCircularDataLink = "Circular data links are not allowed.";
inline constexpr const char* kParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* kNoIndexForFields = "No index for fields '%s'";
}  // namespace DataSetMessages

// ---------------------------------------------------------------------------
// Fields.

class TField {
 public:
  TField(TDataSet* dataSet, const std::string& fieldName, TFieldType type, int size = 0,
         TFieldKind kind = fkData);
  virtual ~TField() = default;

  TDataSet* DataSet() const { return dataSet_; }
  const std::string& FieldName() const { return fieldName_; }
  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  TFieldKind FieldKind() const { return kind_; }
  bool Calculated() const { return kind_ != fkData; }
  bool Lookup() const { return kind_ == fkLookup; }
  bool IsBlob() const { return IsBlobFieldType(dataType_); }
  // Number of the field in the record (1-based); calculated and lookup
  // fields have 0 or less.
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int n) { fieldNo_ = n; }
  int Index() const;
  size_t DataSize() const { return FieldDataSize(dataType_, size_); }
  // Offset of a calculated or lookup field within the calculated area.
  size_t Offset() const { return offset_; }
  void SetOffset(size_t offset) { offset_ = offset; }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  std::string DisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& origin) { origin_ = origin; }
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  int DisplayWidth() const;
  // Numeric bounds; both 0 means none.
  void SetRange(double minValue, double maxValue) { minValue_ = minValue; maxValue_ = maxValue; }
  double MinValue() const { return minValue_; }
  double MaxValue() const { return maxValue_; }

  // Lookup fields: the key fields of this dataset (';'-separated), the
  // dataset looked in, its key fields and its result field.
  std::string KeyFields;
  TDataSet* LookupDataSet = nullptr;
  std::string LookupKeyFields;
  std::string LookupResultField;

  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;

  // Value access; reading goes through the dataset's active buffer. A null
  // value reads as 0, False or the empty text. A value that does not convert
  // (a text that is no number, a number beyond the type, a stored date or
  // time outside the calendar) raises EDatabaseError naming the field.
  bool IsNull() const;
  TVariant Value() const;
  std::string AsString() const;
  // The text of a value of this field, as AsString gives it.
  std::string TextOfValue(const TVariant& value) const;
  int64_t AsLargeInt() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  // Days since 30 December 1899, the fraction the time of day.
  double AsDateTime() const;
  // The text a grid shows and the text an edit starts from.
  std::string DisplayText() const { return AsString(); }
  std::string EditText() const { return AsString(); }

  // Writing checks the value against the field (type, length, bounds, a real
  // date), then OnValidate; a refused value raises EDatabaseError naming the
  // field and changes nothing.
  void SetValue(const TVariant& value);
  void SetAsString(const std::string& text);
  void SetAsInteger(int64_t value) { SetValue(TVariant::Int64(value)); }
  void SetAsFloat(double value) { SetValue(TVariant::Double(value)); }
  void SetAsBoolean(bool value) { SetValue(TVariant::Boolean(value)); }
  void SetAsDateTime(double value) { SetValue(TVariant::Date(value)); }
  void Clear();
  void Assign(const TField& source) { SetValue(source.Value()); }

  // Raw value image (DataSize bytes) of the active buffer; False when null.
  bool GetData(void* buffer) const;
  // A null image clears the field.
  void SetData(const void* buffer);

  // The image of a value for this field; raises for a value that does not fit.
  std::vector<uint8_t> ImageOf(const TVariant& value) const;
  TVariant ValueOfImage(const uint8_t* image) const;

 private:
  [[noreturn]] void RaiseInvalid(const char* text, const std::string& value) const;
  void CheckRange(double v, const std::string& text) const;

  TDataSet* dataSet_;
  std::string fieldName_;
  std::string name_;
  std::string displayLabel_;
  std::string origin_;
  TFieldType dataType_;
  int size_;
  TFieldKind kind_;
  int fieldNo_ = 0;
  size_t offset_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  double minValue_ = 0;
  double maxValue_ = 0;
};

// One field definition: what the subclass reads from its source before
// fields exist.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  int FieldNo = 0;
  bool Required = false;
  bool InternalCalcField = false;
};

class TFieldDefs {
 public:
  void Clear() { defs_.clear(); }
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  int Count() const { return static_cast<int>(defs_.size()); }
  TFieldDef& operator[](int i) { return defs_.at(i); }
  const TFieldDef& operator[](int i) const { return defs_.at(i); }
  // -1 when none; names compare without regard to case.
  int IndexOf(const std::string& name) const;
  bool Updated = false;

 private:
  std::vector<TFieldDef> defs_;
};

// ---------------------------------------------------------------------------
// Index definitions (tables).

enum TIndexOption : unsigned {
  ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8, ixExpression = 16
};

struct TIndexDefEntry {
  std::string Name;
  std::string Fields;  // ';'-separated
  unsigned Options = 0;
};

class TIndexDefs {
 public:
  void Clear() { defs_.clear(); }
  TIndexDefEntry& Add(const std::string& name, const std::string& fields, unsigned options);
  int Count() const { return static_cast<int>(defs_.size()); }
  TIndexDefEntry& operator[](int i) { return defs_.at(i); }
  const TIndexDefEntry& operator[](int i) const { return defs_.at(i); }
  int IndexOf(const std::string& name) const;
  // The first definition whose fields begin with fields (whole names);
  // "No index for fields '%s'" when none.
  const TIndexDefEntry& FindIndexForFields(const std::string& fields) const;
  bool Updated = false;

 private:
  std::vector<TIndexDefEntry> defs_;
};

// ---------------------------------------------------------------------------
// Data sources and data links.

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  // The rows this link shows; the dataset's ring is as large as the largest.
  int BufferCount() const { return bufferCount_; }
  void SetBufferCount(int count);
  // Position of the active record among this link's rows.
  int ActiveRecord() const;
  void SetActiveRecord(int row);
  // Rows this link can show now.
  int RecordCount() const;
  bool ReadOnly = false;
  // Puts the dataset into edit state; False when it cannot be edited.
  bool Edit();
  void UpdateRecord();

 protected:
  friend class TDataSource;
  friend class TDataSet;
  virtual void ActiveChanged() {}
  virtual void EditingChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  virtual void FocusControl(TField* field) {}
  virtual void DataEvent(TDataEvent event, intptr_t info);

 private:
  void UpdateState();
  void UpdateRange();
  TDataSource* dataSource_ = nullptr;
  int bufferCount_ = 1;
  int firstRecord_ = 0;
  bool active_ = false;
  bool editing_ = false;
  bool updating_ = false;
};

class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  TDataSetState State() const { return state_; }
  bool AutoEdit = true;
  // Puts the dataset into edit state when AutoEdit allows it.
  void Edit();
  // True when this source leads (through masters) to dataSet.
  bool IsLinkedTo(const TDataSet* dataSet) const;

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

  const std::vector<TDataLink*>& Links() const { return links_; }

 private:
  friend class TDataLink;
  friend class TDataSet;
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);
  void NotifyDataLinks(TDataEvent event, intptr_t info);
  void DataEvent(TDataEvent event, intptr_t info);
  void UpdateState();

  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;
  bool enabled_ = true;
  TDataSetState state_ = dsInactive;
};

// A link to a master dataset by field names, for master/detail.
class TMasterDataLink : public TDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& names);
  // The master's fields named by FieldNames (resolved while active).
  const std::vector<TField*>& Fields() const { return fields_; }
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void ResolveFields();
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

// ---------------------------------------------------------------------------
// SQL parameters.

enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptInput;
  bool Bound = false;
  TVariant Value;
  bool IsNull() const { return Value.IsEmptyOrNull(); }
  // Setting a value fixes the type when none was given.
  void SetValue(const TVariant& value, TFieldType type);
  void SetAsString(const std::string& v) { SetValue(TVariant::String(v), ftString); }
  void SetAsInteger(int32_t v) { SetValue(TVariant::Integer(v), ftInteger); }
  void SetAsFloat(double v) { SetValue(TVariant::Double(v), ftFloat); }
  void SetAsBoolean(bool v) { SetValue(TVariant::Boolean(v), ftBoolean); }
  void SetAsDate(double v) { SetValue(TVariant::Date(v), ftDate); }
  void SetAsDateTime(double v) { SetValue(TVariant::Date(v), ftDateTime); }
  void SetAsMemo(const std::string& v) { SetValue(TVariant::String(v), ftMemo); }
  void SetAsBlob(const std::string& v) { SetValue(TVariant::String(v), ftBlob); }
  void SetAsBytes(const std::string& v) { SetValue(TVariant::String(v), ftBytes); }
  void Clear() { Value = TVariant::Null(); }
  std::string AsString() const { return Value.IsEmptyOrNull() ? std::string() : Value.AsString(); }
  // Bytes of the value image (FieldDataSize of the type; strings their length + 1).
  size_t GetDataSize() const;
  // Writes the value image (GetDataSize bytes).
  void GetData(uint8_t* buffer) const;
};

class TParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TParam& operator[](int i) { return items_.at(i); }
  const TParam& operator[](int i) const { return items_.at(i); }
  TParam& CreateParam(TFieldType type, const std::string& name, TParamType paramType = ptInput);
  // Null when none; names compare without regard to case.
  TParam* FindParam(const std::string& name);
  // "Parameter '%s' not found" when none.
  TParam& ParamByName(const std::string& name);
  void Clear() { items_.clear(); }
  // Values (and types) of same-named parameters of source.
  void AssignValues(const TParams& source);
  // Replaces every ':name' outside quoted text by '?'; "::" stands for one
  // ':'. With doCreate, one parameter per reference is added in text order
  // (a name used twice gives two parameters).
  std::string ParseSQL(const std::string& sql, bool doCreate);

  // The list as a block of bytes, as a form resource keeps it: each
  // parameter's name, field type, parameter type, bound flag and value
  // with its kind. A value of a kind that cannot be kept (an interface,
  // an error code ...) raises EDatabaseError naming the parameter.
  //
  //   size   content (integers little-endian)
  //   1      format version, 1
  //   4      parameter count
  //   per parameter:
  //   1+n    name length and name
  //   1      field type (TFieldType), 1 parameter type (TParamType),
  //   1      bound flag (0 or 1)
  //   2      value kind (TVarType), then by kind: nothing (empty, null);
  //          8-byte integer (ordinal kinds, currency scaled by 10,000);
  //          8-byte double (single, double, date); 4-byte length and the
  //          bytes (strings); 4-byte count and the items (arrays)
  std::string SaveToBytes() const;
  // Replaces the list by the one the bytes hold; damaged data raises
  // EReadError and leaves the list as it was.
  void LoadFromBytes(const std::string& data);
  // Same names, types, parameter types, bound flags and values in order.
  bool operator==(const TParams& other) const;

 private:
  std::vector<TParam> items_;
};

// ---------------------------------------------------------------------------
// The dataset.

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const EDatabaseError&, TDataAction&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

// Reads the rows of a dataset by position without moving it, for grids:
// a second cursor over the same records.
class TDataSetRowReader {
 public:
  virtual ~TDataSetRowReader() = default;
  virtual int RowCount() = 0;
  // Moves to row (0-based); False when there is no such row.
  virtual bool ReadRow(int row) = 0;
  // The value of field (of the dataset) in the row read last.
  virtual TVariant FieldValue(const TField& field) = 0;
  // The 0-based row of the dataset's current record; -1 when none.
  virtual int RowOfCurrent() = 0;
  // Reads rows first, first + 1, ... (count of them, fewer at the end of the
  // rows) as ReadRow would one after another, but hands them to visit(row)
  // in an order of the reader's own (where their records lie, say), the
  // reader standing on that row meanwhile (FieldValue reads it). A row whose
  // record cannot be read is not handed on. Answers how many rows it went
  // over; -1 when this reader reads only row by row (the caller then does).
  virtual int ReadRows(int first, int count, const std::function<void(int row)>& visit) { return -1; }
  // The bytes of field in the row read last as TField::GetData gives them
  // (its image, ValueOfImage's input), into buffer, which holds
  // kFieldDataBytes; false, and nothing written, when the value is null. A
  // walk that compares rows by their bytes reads them so without making a
  // value of each.
  static constexpr size_t kFieldDataBytes = 512;
  virtual bool FieldData(const TField& field, uint8_t* buffer);
};

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // ---- Opening and closing ----
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // ---- Fields ----
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int i) const { return fields_.at(i).get(); }
  TField* FindField(const std::string& name) const;
  // kFieldNotFound when none.
  TField* FieldByName(const std::string& name) const;
  // Persistent fields: added before opening (calculated and lookup fields,
  // or data fields the dataset then binds by name). Owned by the dataset.
  TField* AddField(const std::string& name, TFieldType type, int size = 0, TFieldKind kind = fkData);
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  // ';'-separated names into fields; kFieldNotFound for a name that is none.
  void GetFieldList(std::vector<TField*>& list, const std::string& names) const;
  TVariant FieldValues(const std::string& names) const;
  size_t CalcFieldsSize() const { return calcFieldsSize_; }
  bool AutoCalcFields = true;

  // ---- Navigation ----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && recordCount_ == 0 && state_ != dsInsert; }
  virtual int RecordCount();
  virtual int RecNo();
  virtual void SetRecNo(int n) {}
  TBookmarkData Bookmark();
  void SetBookmark(const TBookmarkData& bookmark);
  void GotoBookmark(const TBookmarkData& bookmark) { SetBookmark(bookmark); }
  virtual bool BookmarkValid(const TBookmarkData& bookmark) { return false; }
  virtual int CompareBookmarks(const TBookmarkData* a, const TBookmarkData* b) { return 0; }
  void Resync(unsigned mode);
  void Refresh();
  virtual bool Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
    return false;
  }
  virtual TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                          const std::string& resultFields) {
    return {};
  }
  virtual bool IsSequenced() { return true; }
  virtual std::unique_ptr<TDataSetRowReader> CreateRowReader() { return nullptr; }
  // A reader whose rows stand in the order of the dataset's index of that
  // name, whatever order the dataset itself shows; its RowOfCurrent is the
  // current record's place in that order. Null when the dataset cannot.
  virtual std::unique_ptr<TDataSetRowReader> CreateIndexRowReader(const std::string& indexName) {
    return nullptr;
  }

  // ---- Editing ----
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  bool CanModify() { return GetCanModify(); }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  void UpdateRecord();
  void ClearFields();
  void InsertRecord(const std::vector<TVariant>& values);
  void AppendRecord(const std::vector<TVariant>& values);

  // ---- Filters ----
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value) { filtered_ = value; }
  unsigned FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(unsigned options) { filterOptions_ = options; }
  virtual void SetFilterText(const std::string& text) { filterText_ = text; }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }

  // ---- Controls ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }
  // Sends a data event to every data source of this dataset.
  virtual void DataEvent(TDataEvent event, intptr_t info);
  const std::vector<TDataSource*>& DataSources() const { return dataSources_; }
  // The master source of a detail dataset; null for none.
  virtual TDataSource* GetDataSource() const { return nullptr; }

  // ---- Events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields,
      OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

  // ---- Buffers (for links and subclasses) ----
  int BufferCount() const { return bufferCount_; }
  int ActiveRecordIndex() const { return activeRecord_; }
  int BufferedRecordCount() const { return recordCount_; }
  // The buffer of the current state (null when there is none).
  virtual TRecordBuffer ActiveBuffer() const;
  TRecordBuffer BufferAt(int i) const { return buffers_.at(i); }
  // The buffer field reads and writes go to in the current state.
  virtual TRecordBuffer GetActiveRecordBuffer() const;
  virtual bool GetFieldData(const TField& field, void* buffer);
  virtual void SetFieldData(TField& field, const void* buffer);
  virtual bool GetCurrentRecord(TRecordBuffer buffer) { return false; }
  // BLOB field contents of the active buffer; False when null.
  virtual bool ReadBlobField(const TField& field, std::string& bytes);
  virtual void WriteBlobField(TField& field, const std::string& bytes);
  void SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  // Enters a state for a scope, restoring the previous one also when an
  // exception passes.
  class TTempState {
   public:
    TTempState(TDataSet& ds, TDataSetState state) : ds_(ds), old_(ds.state_) { ds.SetTempState(state); }
    ~TTempState() { ds_.RestoreState(old_); }
    TTempState(const TTempState&) = delete;
    TTempState& operator=(const TTempState&) = delete;

   private:
    TDataSet& ds_;
    TDataSetState old_;
  };
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }
  TRecordBuffer TempBuffer() const { return buffers_.empty() ? nullptr : buffers_[recordCount_]; }
  void CheckActive() const;
  void CheckInactive() const;

 protected:
  // ---- What a subclass supplies ----
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual size_t GetRecordSize() = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalPost();
  virtual void InternalEdit() {}
  virtual void InternalCancel() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalHandleException() { throw; }
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) = 0;
  virtual size_t BookmarkSize() const = 0;
  virtual bool GetCanModify() { return true; }
  virtual void ClearCalcFields(TRecordBuffer buffer) {}
  // Where the calculated area of a buffer begins.
  virtual size_t CalcFieldsOffset() { return GetRecordSize(); }

  // ---- Hooks with base behaviour ----
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void DoBeforeClose();
  virtual void DoOnNewRecord();
  // A new record is about to be made; the active record is still the one
  // the user was on.
  virtual void InsertStarting() {}
  virtual void InitRecord(TRecordBuffer buffer);
  virtual void CalculateFields(TRecordBuffer buffer);
  virtual void GetCalcFields(TRecordBuffer buffer);
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  bool GetNextRecord();
  bool GetPriorRecord();
  virtual void DoAfterScroll();
  virtual void DoBeforeScroll();
  // Default fields from FieldDefs, persistent data fields bound by name.
  void CreateFields();
  void BindFields(bool binding);
  void DestroyDefaultFields();
  bool DefaultFields() const { return defaultFields_; }
  void SetState(TDataSetState state);
  void UpdateCursorPos();
  void CursorPosChanged() { currentRecord_ = -1; }
  void ClearBuffers();
  void ActivateBuffers();
  void SetBufferCount(int count);
  void UpdateBufferCount();
  // Every buffer freed and allocated again at the buffer's new size, the
  // ring emptied (an index switch changes the bookmark size).
  void RecreateBuffers();
  void SetCurrentRecord(int index);
  void CheckRequiredFields();
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  virtual void DataEventFromField(TField& field);
  // Calculated area offsets laid out for the calculated and lookup fields.
  void CalcFieldLayout();

  TDataSetState state_ = dsInactive;
  TRecordBuffer calcBuffer_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
  std::string filterText_;
  bool filtered_ = false;
  unsigned filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;

 private:
  friend class TField;
  friend class TDataSource;
  friend class TDataLink;
  void MoveBuffer(int curIndex, int newIndex);
  void BeginInsertAppend();
  void EndInsertAppend();
  void DoInternalOpen();
  void FreeFieldBuffers() {}
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void FreeBuffers();

  std::vector<std::unique_ptr<TField>> fields_;
  TFieldDefs fieldDefs_;
  bool defaultFields_ = false;
  size_t calcFieldsSize_ = 0;
  std::vector<TRecordBuffer> buffers_;
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  bool modified_ = false;
  int disableCount_ = 0;
  TDataSetState disableState_ = dsInactive;
  bool eventHeld_ = false;
  std::vector<TDataSource*> dataSources_;
};
