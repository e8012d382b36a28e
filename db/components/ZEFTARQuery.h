#pragma once
// SQL text run through the engine's statement; a statement that returns
// rows is presented as a dataset. Parameters are written ":name" in the
// text, become '?' for the engine, and are passed in one value buffer that
// 768-byte parameter descriptors place:
//
//   descriptor offset  size  content
//   0                  2     parameter number (position + 1)
//   2                  31    name, at most 30 characters
//   84                 1     engine type (0 refused)
//   85                 1     BLOB subtype
//   88                 1     data size of the value in the buffer
//   89                 1     4 for BCD
//   90                 2     offset of the parameter's entry in the buffer
//
// Each entry of the buffer is a not-null byte and the value. A long text or
// BLOB value is 12 bytes: its 32-bit length and a 64-bit address of the
// bytes, which the query keeps alive until the statement has run. Sizes sit
// in one byte and offsets in two: a value over 255 bytes (other than a text
// or BLOB), a buffer over 65535 bytes or more than 1023 parameters is
// refused with a database error rather than misdescribed.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/components/ZEFTARDBDataSet.h"

class TQueryStatement;

using TQueryProgressEvent = std::function<void(TComponent& sender, uint16_t percentDone, bool& abortQuery)>;

class TZEFTARQuery : public TZEFTARDBDataSet {
 public:
  static constexpr int kMaxParameters = 1023;
  static constexpr size_t kMaxValueBuffer = 65535;
  // Texts longer than this go as BLOB values.
  static constexpr size_t kMaxInlineText = 250;
  // A BLOB value's entry: 32-bit length and a 64-bit address.
  static constexpr uint8_t kBlobEntrySize = 12;

  explicit TZEFTARQuery(TComponent* owner = nullptr);
  ~TZEFTARQuery() override;

  // The text; lines are joined with line breaks.
  std::string SQL() const { return sql_; }
  void SetSQL(const std::string& text);
  void SetSQLLines(const std::vector<std::string>& lines);
  const std::string& EngineText() const { return engineText_; }
  TParams& Params() { return params_; }
  TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
  bool ParamCheck = true;
  bool RequestLive = false;
  int32_t MaxRowCount() const { return maxRowCount_; }
  void SetMaxRowCount(int32_t value);
  int32_t RowsAffected() const { return rowsAffected_; }
  double ExecutionTime() const { return executionTime_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Prepared() const { return statement_ != nullptr; }
  void Prepare();
  void Unprepare();
  void ExecSQL();
  void Disconnect() override;
  // Parameters not set take the master's field of the same name.
  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSource* GetDataSource() const override { return dataSource_; }
  std::string EngineVersion() const { return "3.27"; }
  TQueryProgressEvent OnQueryProgress;

  // ---- Form resource ----
  // "Data": a block of bytes read from the form and written back to it
  // unchanged; a new SQL text (outside loading) drops it. "ParamData": the
  // parameters with their types and values (TParams::SaveToBytes), written
  // when they are not empty, or, with an ancestor, when they differ from
  // its parameters. Damaged data raises EReadError and changes nothing.
  void DefineProperties(TFiler& filer) override;
  // The engine text once every property of the form is read (ParamCheck
  // may have come after SQL).
  void Loaded() override;
  const std::optional<std::string>& BinaryData() const { return binaryData_; }

 protected:
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override {}
  bool GetCanModify() override { return TZEFTARDBDataSet::GetCanModify() && !readOnly_; }
  void SetDBFlag(int flag, bool value) override;

 private:
  TDataCursor* Execute();
  void PrepareStatement();

  std::string sql_;
  std::string engineText_;
  TParams params_;
  std::unique_ptr<TQueryStatement> statement_;
  int32_t maxRowCount_ = -1;
  int32_t rowsAffected_ = 0;
  double executionTime_ = 0;
  bool readOnly_ = false;
  bool openingFromExecute_ = false;
  TDataCursor* executedCursor_ = nullptr;
  TDataSource* dataSource_ = nullptr;
  std::optional<std::string> binaryData_;
  // Follows the master: a new master record runs the query again.
  class TMasterLink;
  std::unique_ptr<TMasterLink> masterLink_;
};
