#pragma once
// The dataset over one engine cursor: the common base of the table and the
// query. Every record a grid, an editor or the program reads or writes is
// copied between the cursor and a record buffer of this layout:
//
//   offset               size              content
//   0                    record size       the engine's record image
//   record size          calc area size    calculated and lookup fields: at
//                                          each one's offset a has-value byte
//                                          and the value
//   info offset          4                 record position (-1 in a new record)
//   info offset + 4      4                 bookmark flag (first byte)
//   bookmark offset      bookmark size     the current key, or in record-number
//                                          order the 4-byte record number
//
// with info offset = record size + calc area size and bookmark offset =
// info offset + 8. Every size and offset is full width: a large record with
// large calculated fields never wraps into the record image.
//
// Filters go to the engine (the Filter text as an expression filter,
// OnFilterRecord as a callback filter); Locate and Lookup search the current
// index, an index of a second cursor (the table's), or a temporary filter
// built as an expression tree.
// Six key buffers hold search keys and ranges composed in the key-editing
// state.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/components/ComponentErrors.h"
#include "db/expr/ExpressionTree.h"
#include "platform/DataSet.h"

class TDataCursor;
class TFilter;
class TFieldDescriptor;

namespace ComponentErrors {
inline constexpr const char* kCreateHandle = "Error creating table handle.";
inline constexpr const char* kNotEditMode = "Table is not in edit or insert mode.";
inline constexpr const char* kFieldCannotBeModified = "Field %s cannot be modified.";
inline constexpr const char* kFieldNotInIndex = "Field %s is not in the current index.";
inline constexpr const char* kFieldIndexOutOfRange = "Field index out of range.";
inline constexpr const char* kNoIndexField = "Cannot access index field %s.";
inline constexpr const char* kMissingTableName = "Missing table name.";
inline constexpr const char* kNoSQLStatement = "No SQL statement available";
inline constexpr const char* kNoParameterValue = "No value for parameter '%s'";
inline constexpr const char* kParameterTooLarge = "Value of parameter '%s' is too large";
inline constexpr const char* kTooManyParameters = "Too many parameters";
inline constexpr const char* kDesignTimeMemoryTableFields =
    "You must define at least one field before you can open an in-memory table at design-time";
inline constexpr const char* kNoRestructureFields = "Table '%s' cannot be restructured to no fields";
inline constexpr const char* kDuplicateRestructureField = "Field '%s' is listed twice";
inline constexpr const char* kBadRestructureFieldNo = "Field '%s' takes over field number %s, which the table lacks or another field takes over";
inline constexpr const char* kTooManyDefinitions = "Too many field or index definitions for table '%s'";
}  // namespace ComponentErrors

// The field type of an engine field type and subtype; ftUnknown for none.
TFieldType FieldTypeOfEngineType(uint8_t type, uint8_t subType);
// The engine type and subtype of a field type.
void EngineTypeOfFieldType(TFieldType fieldType, uint8_t& type, uint8_t& subType);

class TZEFTARBlobStream;
class TZEFTARSession;

class TZEFTARDataSet : public TDataSet {
 public:
  explicit TZEFTARDataSet(TComponent* owner = nullptr);
  ~TZEFTARDataSet() override;

  TDataCursor* Handle() const { return cursor_; }

  // ---- Records ----
  int RecordCount() override;
  int RecNo() override;
  void SetRecNo(int n) override;
  bool BookmarkValid(const TBookmarkData& bookmark) override;
  int CompareBookmarks(const TBookmarkData* a, const TBookmarkData* b) override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  bool IsSequenced() override;
  std::unique_ptr<TDataSetRowReader> CreateRowReader() override;
  std::unique_ptr<TDataSetRowReader> CreateIndexRowReader(const std::string& indexName) override;
  // Writes cached changes of an exclusive table and has the system write the
  // files through; the program calls it after posts that must reach the disk.
  void FlushCursorBuffers();
  bool CopyOnAppend = false;
  // Records the cursor reads ahead by default (a remote cursor fetches that
  // many per request); handed to the cursor at open, at least 1. While the
  // dataset fills its buffers the cursor reads as many as it has buffers.
  int ReadAheadCount() const { return readAheadCount_; }
  void SetReadAheadCount(int count);
  // Copies the text unchanged (the engine's texts and the program's share
  // one character set) into dest, cut to destSize - 1 bytes and always
  // terminated; the length copied. toOem is kept for callers that convert
  // both ways. A null source gives an empty text.
  virtual int Translate(const char* source, char* dest, size_t destSize, bool toOem);
  std::string Translate(const std::string& source, bool toOem);
  bool AutoDisplayLabels() const { return autoDisplayLabels_; }
  void SetAutoDisplayLabels(bool value);

  // ---- Block reads: raw record images read many at a time ----
  void SetBlockReadSize(int n);
  int BlockReadSize() const { return blockReadSize_; }
  // Moves to the next record of the block; False at the end.
  bool BlockReadNext();
  size_t BlockCapacity() const { return blockCapacity_; }
  size_t BlockBufferBytes() const { return blockBuffer_.size(); }

  // ---- Field access ----
  TRecordBuffer GetActiveRecordBuffer() const override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  bool ReadBlobField(const TField& field, std::string& bytes) override;
  void WriteBlobField(TField& field, const std::string& bytes) override;
  // The BLOB's bytes of the active record; its size.
  size_t GetBlobFieldData(int fieldNumber, std::vector<uint8_t>& data, const TField* field = nullptr);
  std::unique_ptr<TZEFTARBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

  // ---- Filters, locate, lookup ----
  void SetFiltered(bool value) override;
  void SetFilterOptions(unsigned options) override;
  void SetFilterText(const std::string& text) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;
  bool FindRecord(bool restart, bool goForward);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) override;
  TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                  const std::string& resultFields) override;

  // ---- Key buffers, ranges ----
  void Post() override;
  void Cancel() override;
  int IndexFieldCount() const { return indexFieldCount_; }
  TField* GetIndexField(int i) const;
  void SetIndexField(int i, const TVariant& value);
  bool IsIndexField(const TField& field) const;
  uint16_t KeyLength() const { return keyLength_; }
  // Key-buffer layout: modified byte, exclusive byte, 2 unused, 32-bit key
  // field count, then a record image.
  static constexpr size_t kKeyHeaderSize = 8;
  enum TKeyIndex { kiLookup = 0, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };

  // ---- Layout (tests read it) ----
  size_t RecordBufferSize() const { return bufferSize_; }
  size_t RecordSize() const { return recordSize_; }
  size_t InfoOffset() const { return infoOffset_; }

 protected:
  // ---- The engine lock ----
  // Every engine call of a dataset is made under the process-wide engine
  // lock, through the session of the dataset's database while one is
  // attached (which also makes that session the engine's current one).
  // The lock is re-entrant: operations that nest take it again.
  virtual TZEFTARSession* LockSession() const { return nullptr; }
  class TEngineLock {
   public:
    explicit TEngineLock(const TZEFTARDataSet& ds);
    ~TEngineLock();
    TEngineLock(const TEngineLock&) = delete;
    TEngineLock& operator=(const TEngineLock&) = delete;

   private:
    TZEFTARSession* session_;
  };

  // ---- New operations for the table and the query ----
  virtual TDataCursor* CreateHandle() { return nullptr; }
  virtual void DestroyHandle();
  virtual void DestroyLookupCursor() {}
  virtual TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) { return nullptr; }
  virtual void InitMasterRange() {}
  virtual void UpdateDisplayLabels();
  virtual void UpdateFieldOrigins();
  // True for a cursor the dataset must not close (an SQL result's).
  virtual bool CursorOwnedElsewhere() const { return false; }

  // ---- The dataset model's operations ----
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  size_t GetRecordSize() override { return recordSize_; }
  size_t CalcFieldsOffset() override { return recordSize_; }
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override;
  size_t BookmarkSize() const override { return bookmarkSize_; }
  bool GetCanModify() override { return canModify_; }
  void ClearCalcFields(TRecordBuffer buffer) override;
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void DoOnNewRecord() override;
  void InsertStarting() override;
  void InitRecord(TRecordBuffer buffer) override;
  int GetNextRecords() override;
  int GetPriorRecords() override;

  // Field definitions from the cursor's descriptors.
  void InitFieldDefsFrom(TDataCursor& cursor);
  // Buffer layout from the cursor, re-reading record and bookmark size.
  void ComputeLayout(bool readSizes);

  // ---- Key buffers (the table publishes the searches) ----
  void GetIndexInfo();
  void SwitchToIndex(const std::string& indexName);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  uint8_t* InitKeyBuffer(int index);
  void SetKeyBuffer(int index, bool clear);
  void PostKeyBuffer(bool commit);
  void SetLinkRanges(const std::vector<TField*>& masterFields);
  bool ApplyRange();
  bool CancelRange();
  bool RangeInForce() const;
  std::vector<uint8_t>& KeyBuffer(int index) { return keyBuffers_.at(index); }
  bool SeekKey(bool nearest);

  TDataCursor* cursor_ = nullptr;

 private:
  friend class TZEFTARBlobStream;
  friend class TZEFTARRowReader;
  TFilter* AddExpressionFilter(const std::string& text, unsigned options);
  TFilter* AddCallbackFilter();
  void ReplaceFilter(TFilter*& handle, TFilter* replacement);
  void ActivateFilters();
  void DeactivateFilters();
  static bool FilterCallback(void* data, TDataCursor& cursor, const uint8_t* buffer, uint32_t recordNumber);
  bool LocateRecord(const std::string& keyFields, const TVariant& keyValues, unsigned options, bool synchronise);
  bool MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const;
  // Where no index serves the search (a query's result, a field no index
  // leads with): a temporary engine filter, an expression tree of one
  // comparison per field joined by AND, each comparing the field's column
  // with the value converted to the field's image. Strings compare as the
  // options say: case-insensitive, and with the partial option only as many
  // characters as the value has (a trailing '*' left out). An empty text or
  // a null value finds records without a value. The tree is the caller's,
  // to free after the filter is dropped.
  bool LocateByFilter(const std::vector<TField*>& fields, const std::vector<TVariant>& values, unsigned options);
  TFilter* CreateLookupFilter(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                              unsigned options, TExpressionTreePtr& tree);
  void ConvertLookupValue(const TField& field, const TVariant& value, bool partial, TExpToken& comparison,
                          TExpToken& constant) const;
  uint16_t FetchCode(const std::function<uint16_t()>& fetch, std::string& message);
  void CommonFilterSetter(const std::string& text, unsigned options);

  TFilter* exprFilter_ = nullptr;
  TFilter* callbackFilter_ = nullptr;
  TRecordBuffer filterBuffer_ = nullptr;
  std::array<uint16_t, 16> indexFieldNumbers_{};
  int indexFieldCount_ = 0;
  bool indexCaseInsensitive_ = false;
  bool canModify_ = false;
  uint16_t keyLength_ = 0;
  std::vector<uint8_t> oldValueBuffer_;
  std::array<std::vector<uint8_t>, 6> keyBuffers_;
  int currentKeyBuffer_ = 0;
  size_t recordSize_ = 0;
  size_t bookmarkSize_ = 0;
  size_t infoOffset_ = 0;
  size_t bookmarkOffset_ = 0;
  size_t bufferSize_ = 0;
  bool autoDisplayLabels_ = false;
  int readAheadCount_ = 1;
  // Block reads.
  int blockReadSize_ = 0;
  size_t blockCapacity_ = 0;
  size_t blockPosition_ = 0;
  size_t blockCount_ = 0;
  std::vector<uint8_t> blockBuffer_;
  // BLOB fields of the active record written since the edit began.
  std::set<int> modifiedBlobs_;
  // CopyOnAppend: the record a new one starts as a copy of.
  TBookmarkData copySource_;
};
