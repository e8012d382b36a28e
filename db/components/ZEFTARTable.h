#pragma once
// The dataset over one table of a database: opened by TableName, ordered by
// IndexName or IndexFieldNames, following a master dataset through a key
// range, with a second cursor kept for locating on another index, key
// searches, and the operations on the whole (closed) table: optimise,
// repair, create, delete and the existence test.
#include <functional>
#include <memory>
#include <string>

#include "db/components/ZEFTARDBDataSet.h"

using TTableSteppedProgressEvent = std::function<void(TComponent& sender, const std::string& step, uint16_t percentDone)>;
using TTableLogEvent = std::function<void(TComponent& sender, const std::string& logMessage)>;
using TTableProgressEvent = std::function<void(TComponent& sender, uint16_t percentDone)>;

class TZEFTARTable : public TZEFTARDBDataSet {
 public:
  explicit TZEFTARTable(TComponent* owner = nullptr);
  ~TZEFTARTable() override;

  // ---- Properties ----
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  void SetDatabaseName(const std::string& name) override;
  std::string IndexName() const { return fieldsIndex_ ? std::string() : indexText_; }
  void SetIndexName(const std::string& name) { SetIndex(name, false); }
  std::string IndexFieldNames() const { return fieldsIndex_ ? indexText_ : std::string(); }
  void SetIndexFieldNames(const std::string& names) { SetIndex(names, !names.empty()); }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool InMemory() const { return inMemory_; }
  TIndexDefs& IndexDefs() { return indexDefs_; }
  void UpdateIndexDefs();
  // Field definitions read from the table, also while closed.
  void InitFieldDefs();
  TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& names) { masterLink_.SetFieldNames(names); }
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }
  std::string EngineVersion() const { return "3.27"; }

  // ---- Key search ----
  void StartSearchKey() { SetKeyBuffer(kiLookup, true); }
  bool SeekSearchKey() { return SeekKey(false); }
  void SeekNearestSearchKey() { SeekKey(true); }
  // The last auto-increment value stored, read without opening the table.
  int64_t GetLastAutoIncValue();

  // ---- Whole-table operations (on a closed table) ----
  void OptimizeTable(const std::string& indexName, int option);
  bool RepairTable(bool forceIndexRebuild);
  void CreateTable();
  void DeleteTable();
  bool Exists();

  TTableSteppedProgressEvent OnRepairProgress;
  TTableLogEvent OnRepairLog;
  TTableProgressEvent OnOptimizeProgress;
  // Stored for the forms that set them; no operation here fires them.
  TTableSteppedProgressEvent OnVerifyProgress, OnUpgradeProgress;
  TTableLogEvent OnVerifyLog, OnUpgradeLog;
  TTableProgressEvent OnIndexProgress, OnCopyProgress, OnRestructureProgress;

  // The second cursor's state, for tests.
  TDataCursor* LookupCursorForTest() const { return lookupCursor_.get(); }

 protected:
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  void DestroyLookupCursor() override;
  TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override;
  void InitMasterRange() override;
  void InternalRefresh() override;
  void DoOnNewRecord() override;
  bool GetCanModify() override;
  void DatabaseNameChanged() override;

 private:
  // A cursor on the table; opened when asked. Released by the caller.
  std::unique_ptr<TDataCursor> MakeCursor(bool exclusive, bool open);
  void SetIndex(const std::string& text, bool fieldsIndex);
  void CheckMasterRange();
  void MasterChanged();
  void MasterDisabled();
  // An index definition whose fields are, or begin with, the fields; -1.
  int FindIndexForLocate(const std::string& fields, bool caseInsensitive);
  std::string IndexNameOfText();
  // The index definitions and field definitions as the cursor has them.
  void ReadIndexDefs(TDataCursor& cursor);

  std::string tableName_;
  std::string indexText_;
  bool fieldsIndex_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool inMemory_ = false;
  TIndexDefs indexDefs_;
  TMasterDataLink masterLink_;
  std::unique_ptr<TDataCursor> cursor_owned_;
  std::unique_ptr<TDataCursor> lookupCursor_;
  std::string lookupKeyFields_;
  bool lookupCaseInsensitive_ = false;
};
