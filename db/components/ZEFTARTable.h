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

// The engine's causes of data loss (DataCursor.h): dlUnknown,
// dlKeyViolation, dlValidityCheckFail, dlFieldDeletion, dlFieldConversion.
enum TDataLossCause : uint8_t;

using TTableSteppedProgressEvent = std::function<void(TComponent& sender, const std::string& step, uint16_t percentDone)>;
using TTableLogEvent = std::function<void(TComponent& sender, const std::string& logMessage)>;
using TTableProgressEvent = std::function<void(TComponent& sender, uint16_t percentDone)>;
// A restructure is about to lose data (a field dropped, a value that does
// not convert, a record the new keys or checks refuse): clear
// continueRestructure to stop it with the table left as it was; set
// stopAsking to have the answer stand for every later loss.
using TTableDataLostEvent = std::function<void(TComponent& sender, TDataLossCause cause,
                                               const std::string& contextInfo, bool& continueRestructure,
                                               bool& stopAsking)>;

// One field of the structure a table is restructured to. FieldNo names the
// table's field (its number, as FieldDefs give it) whose values this field
// takes over; 0 for a new field.
struct TRestructureFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
  int FieldNo = 0;
};

class TRestructureFieldDefs {
 public:
  TRestructureFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false,
                            int fieldNo = 0);
  int Count() const { return static_cast<int>(defs_.size()); }
  TRestructureFieldDef& operator[](int i) { return defs_.at(i); }
  const TRestructureFieldDef& operator[](int i) const { return defs_.at(i); }
  void Clear() { defs_.clear(); }
  void Delete(int i) { defs_.erase(defs_.begin() + i); }
  // -1 when none; names compare without regard to case.
  int IndexOf(const std::string& name) const;
  // "Field '%s' not found" when none.
  TRestructureFieldDef& FieldByName(const std::string& name);
  bool Updated = false;

 private:
  std::vector<TRestructureFieldDef> defs_;
};

// The indexes of the structure a table is restructured to; fields are named
// (';'-separated) from the restructure field list.
class TRestructureIndexDefs {
 public:
  TIndexDefEntry& Add(const std::string& name, const std::string& fields, unsigned options);
  int Count() const { return static_cast<int>(defs_.size()); }
  TIndexDefEntry& operator[](int i) { return defs_.at(i); }
  const TIndexDefEntry& operator[](int i) const { return defs_.at(i); }
  void Clear() { defs_.clear(); }
  void Delete(int i) { defs_.erase(defs_.begin() + i); }
  int IndexOf(const std::string& name) const;
  bool Updated = false;

 private:
  std::vector<TIndexDefEntry> defs_;
};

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

  // ---- Restructuring ----
  // The structure to restructure to. Both lists are emptied whenever a
  // property of the table changes (another table, another database), so a
  // list made for one table never reaches another.
  TRestructureFieldDefs& RestructureFieldDefs() { return restructureFields_; }
  TRestructureIndexDefs& RestructureIndexDefs() { return restructureIndexes_; }
  // Fills both lists with the table's structure as it stands, each field
  // naming itself, ready to be changed.
  void LoadRestructureDefs();
  // Brings the closed table to the structure of the two lists through the
  // engine: fields keep their values by FieldNo (converted to a new type),
  // new fields get their defaults, indexes are built as listed (the one
  // with ixPrimary becomes the primary index; without one the table gets
  // an internal primary index). Header settings (language, password,
  // description, versions, BLOB block size, text index) stay as they are.
  // OnRestructureProgress reports, OnDataLost is asked before anything is
  // lost. noBackup: the old files are not kept as backup files.
  void RestructureTable(bool noBackup = false);
  TTableDataLostEvent OnDataLost;

  TTableSteppedProgressEvent OnRepairProgress;
  TTableLogEvent OnRepairLog;
  TTableProgressEvent OnOptimizeProgress;
  // Stored for the forms that set them; no operation here fires them.
  TTableSteppedProgressEvent OnVerifyProgress, OnUpgradeProgress;
  TTableLogEvent OnVerifyLog, OnUpgradeLog;
  TTableProgressEvent OnIndexProgress, OnCopyProgress;
  TTableProgressEvent OnRestructureProgress;

  // The second cursor's state, for tests.
  TDataCursor* LookupCursorForTest() const { return lookupCursor_.get(); }

 protected:
  // In a form designer an in-memory table is made when it is opened and
  // dropped when it is closed, so a form can be laid out against it.
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  void DestroyLookupCursor() override;
  TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override;
  void InitMasterRange() override;
  void InternalRefresh() override;
  void DoOnNewRecord() override;
  bool GetCanModify() override;
  void DatabaseNameChanged() override;
  void DataEvent(TDataEvent event, intptr_t info) override;

 private:
  // A cursor on the table; opened when asked. Released by the caller.
  std::unique_ptr<TDataCursor> MakeCursor(bool exclusive, bool open);
  void SetIndex(const std::string& text, bool fieldsIndex);
  // Asks the directory, also while the table is being opened or closed.
  bool ExistsInDirectory();
  // CreateTable without the closed-table check (the designer creates a
  // table while opening it).
  void DoCreateTable();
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
  TRestructureFieldDefs restructureFields_;
  TRestructureIndexDefs restructureIndexes_;
  TMasterDataLink masterLink_;
  std::unique_ptr<TDataCursor> cursor_owned_;
  std::unique_ptr<TDataCursor> lookupCursor_;
  std::string lookupKeyFields_;
  bool lookupCaseInsensitive_ = false;
};
