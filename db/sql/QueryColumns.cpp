// TDataQuery: finding tables and columns by name, the column binders and
// column-value callbacks through which the expression language reaches a
// query, the clause checks and evaluators built on them, and the password
// and progress forwarders to the statement.
#include <cstring>
#include <optional>
#include <string>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpToken.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SpareFieldDescriptor.h"
#include "db/sql/SqlExpressionServices.h"

namespace {

bool IsAll(const std::string& columnName) { return columnName.empty() || columnName == "*"; }


// Fills token with the value of field f (number n, by the table's or the
// cursor's descriptors) of the record, as the expression language wants it:
// strings sized to their text and terminator, BLOBs read whole (memos with
// a terminator). Returns the null flag.
bool ReadColumn(TDataCursor& cursor, const TFieldDescriptor& f, uint16_t n, bool useTableFields, uint8_t* record,
                TExpToken* token) {
  bool isNull = true;
  if (f.DataType() == DataType::Blob) {
    token->SetValueSize(0);
    cursor.GetFieldValue(f, record, isNull, nullptr);
    if (isNull) return true;
    // Taken before the BLOB is opened: f may be the table's own descriptor,
    // which a read of the table brought up to date replaces.
    const bool memo = f.SubType() == SubType::Memo;
    uint32_t size = 0;
    if (uint16_t code = cursor.OpenBlob(n, record, 1, useTableFields, false, size))
      RaiseEngineError(code, "", "", cursor.GetDatabaseName(), cursor.TableName());
    uint16_t code = 0;
    try {
      token->SetValueSize(size + (memo ? 1 : 0));
      uint32_t read = 0;
      if (size) code = cursor.GetBlob(n, record, 0, token->Value, size, read, useTableFields);
      if (memo) token->Value[size] = 0;
    } catch (...) {
      cursor.FreeBlob(n, record, useTableFields);
      throw;
    }
    cursor.FreeBlob(n, record, useTableFields);
    if (code) RaiseEngineError(code, "", "", cursor.GetDatabaseName(), cursor.TableName());
    return false;
  }
  if (f.DataType() == DataType::String) {
    token->SetValueSize(uint32_t(f.PhysicalSize()) + 1);
    cursor.GetFieldValue(f, record, isNull, token->Value);
    token->Value[f.PhysicalSize()] = 0;
    token->SetValueSize(uint32_t(strnlen(reinterpret_cast<const char*>(token->Value), f.PhysicalSize()) + 1));
    return isNull;
  }
  token->SetValueSize(f.PhysicalSize());
  cursor.GetFieldValue(f, record, isNull, token->Value);
  return isNull;
}

// Gives a pooled result token back on every way out.
struct TResultToken {
  TExpToken* Token;
  explicit TResultToken(TExpToken* token) : Token(token) {}
  ~TResultToken() { ReleaseExpToken(Token); }
  bool IsTrue() const { return Token && Token->ValueCapacity >= 2 && (Token->Value[0] | Token->Value[1]) != 0; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

TSourceTable* TDataQuery::FindSourceTable(const std::string& correlationName) const {
  if (correlationName.empty()) return FirstSourceTable();
  for (auto& source : SourceTables)
    if (SameAnsiText(source->CorrelationName, correlationName)) return source.get();
  return nullptr;
}

TSourceTable* TDataQuery::FindColumnSource(const std::string& correlationName, const std::string& columnName,
                                           uint16_t& fieldNumber) const {
  // Every field named here is noted on its table (all of them for "*"):
  // a join's lookup keeps only those of the rows it holds.
  if (correlationName.empty()) {
    if (IsAll(columnName)) {
      TSourceTable* first = FirstSourceTable();
      if (first && columnName == "*") first->AllFieldsNamed = true;
      return first;
    }
    for (auto& source : SourceTables)
      if (uint16_t position = source->GetFieldPosition(columnName)) {
        fieldNumber = position;
        source->NoteFieldNamed(position);
        return source.get();
      }
    return nullptr;
  }
  for (auto& source : SourceTables) {
    if (!SameAnsiText(source->CorrelationName, correlationName)) continue;
    if (IsAll(columnName)) {
      if (columnName == "*") source->AllFieldsNamed = true;
      return source.get();
    }
    if (uint16_t position = source->GetFieldPosition(columnName)) {
      fieldNumber = position;
      source->NoteFieldNamed(position);
      return source.get();
    }
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindColumnSource(const std::string& correlationName, const std::string& columnName) const {
  uint16_t unused = 0;
  return FindColumnSource(correlationName, columnName, unused);
}

TResultField* TDataQuery::FindResultField(bool includeAggregates, const std::string& columnName,
                                          uint16_t& resultFieldNumber, const std::string& correlationName) const {
  for (auto& field : ResultFields) {
    const bool passes = includeAggregates || field->AggregateKind == AggregateKind::None;
    bool match;
    if (!correlationName.empty())
      match = passes && SameAnsiText(field->TableName, correlationName) && SameAnsiText(field->ColumnName, columnName);
    else
      match = (passes && SameAnsiText(field->ColumnName, columnName)) || SameAnsiText(field->Alias, columnName);
    if (match) {
      resultFieldNumber = field->ResultFieldNumber;
      return field.get();
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Binders

bool TDataQuery::BindSourceField(TSourceTable* source, uint16_t fieldNumber, TExpToken* token) {
  token->SourceTable = source;
  if (!source->Cursor) return false;
  TSpareFieldDescriptor spare;
  const TFieldDescriptor* field = source->Cursor->TableFieldDescriptor(fieldNumber, spare);
  if (!field) return false;
  const TFieldDescriptor& f = *field;
  token->FieldNumber = fieldNumber;
  token->TableName = source->CorrelationName;
  token->DataType = f.DataType();
  token->SubType = f.SubType();
  token->SetValueSize(f.PhysicalSize());
  token->Scale = f.PhysicalDecimals();
  return true;
}

bool TDataQuery::BindSourceColumn(void* data, TExpToken* token) {
  auto* query = static_cast<TDataQuery*>(data);
  uint16_t fieldNumber = 0;
  TSourceTable* source = query->FindColumnSource(token->TableName, token->ColumnName, fieldNumber);
  token->SourceTable = source;
  if (!source) return false;
  return BindSourceField(source, fieldNumber, token);
}

bool TDataQuery::BindResultColumn(void* data, TExpToken* token) {
  auto* query = static_cast<TDataQuery*>(data);
  uint16_t number = 0;
  TResultField* field = query->FindResultField(true, token->ColumnName, number, token->TableName);
  if (!field) return false;
  token->FieldNumber = number;
  token->TableName = field->TableName;
  token->DataType = field->DataType;
  token->SubType = field->SubType;
  token->SetValueSize(field->Size);
  token->Scale = field->Decimals;
  token->SourceTable = nullptr;
  return true;
}

bool TDataQuery::BindSubSelectColumn(void* data, TExpToken* token) {
  auto* query = static_cast<TDataQuery*>(data);
  if (query->ResultFields.empty()) return false;
  TResultField& field = *query->ResultFields.front();
  if (query->LiveResult) {
    uint16_t fieldNumber = 0;
    TSourceTable* source = query->FindColumnSource(token->TableName, field.ColumnName, fieldNumber);
    token->SourceTable = source;
    if (!source) return false;
    return BindSourceField(source, fieldNumber, token);
  }
  token->FieldNumber = field.ResultFieldNumber;
  token->TableName = field.TableName;
  token->DataType = field.SourceType;
  token->SubType = field.SourceSubType;
  token->SetValueSize(field.SourceSize);
  token->Scale = field.SourceDecimals;
  return true;
}

// ---------------------------------------------------------------------------
// Column values

void TDataQuery::GetSourceColumnValue(void*, void*, TExpToken* token) {
  TSourceTable* source = token->SourceTable;
  if (!source || !source->Cursor || source->RecordBuffer.empty()) {
    SetNullValue(*token);
    return;
  }
  // The text functions search by the word rules of the column's table.
  token->TextSearcher = source->Cursor.get();
  // Read in place: this runs for every column value of every row the tree
  // evaluator reads, and a copy is 768 bytes.
  TSpareFieldDescriptor spare;
  const TFieldDescriptor* f = source->Cursor->TableFieldDescriptor(token->FieldNumber, spare);
  if (!f) source->Cursor->RaiseCursorError(ZEFTAR_OUTOFRANGE, token->ColumnName);
  // The unmatched side of an outer join has no row: its auto-increment
  // column, which lives outside the null-flagged fields, reads NULL too.
  const bool autoInc = f->IsAutoInc();
  bool isNull = ReadColumn(*source->Cursor, *f, token->FieldNumber, true, source->RecordBuffer.data(), token);
  if (autoInc && source->AtEnd) isNull = true;
  token->IsNull = isNull ? 1 : 0;
}

void TDataQuery::GetResultColumnValue(void* data, void* record, TExpToken* token) {
  auto* query = static_cast<TDataQuery*>(data);
  TDataCursor* cursor = query->ResultCursor;
  if (!cursor || !record || token->FieldNumber < 1 || token->FieldNumber > cursor->FieldCount()) {
    SetNullValue(*token);
    return;
  }
  token->IsNull =
      ReadColumn(*cursor, cursor->Field(token->FieldNumber), token->FieldNumber, false, static_cast<uint8_t*>(record), token)
          ? 1
          : 0;
}

// ---------------------------------------------------------------------------
// Checks and evaluators

namespace {

void CheckBoolean(const TExpToken* tree, const char* message) {
  if (tree && tree->DataType != DataType::Boolean) RaiseSqlError(message);
}

// The resolver's context of the conditions, made once: longer than a string
// holds without a block of its own, and every WHERE is resolved with it.
const std::string& ConditionContext() {
  static const std::string context = "WHERE or JOIN clause";
  return context;
}

}  // namespace

void TDataQuery::CheckWhereExpression() {
  if (!WhereExpression) return;
  ResolveQueryExpression(*this, WhereExpression, ConditionContext(), &BindSourceColumn, true, true);
  CheckBoolean(WhereExpression, "WHERE or JOIN clause must be a boolean expression");
}

void TDataQuery::CheckMultiTableCondition() {
  if (!MultiTableCondition) return;
  ResolveQueryExpression(*this, MultiTableCondition, ConditionContext(), &BindSourceColumn, true, true);
  CheckBoolean(MultiTableCondition, "WHERE or JOIN clause must be a boolean expression");
}

void TDataQuery::CheckJoinCondition(TExpToken* condition) {
  if (!condition) return;
  ResolveQueryExpression(*this, condition, ConditionContext(), &BindSourceColumn, true, true);
  CheckBoolean(condition, "WHERE or JOIN clause must be a boolean expression");
}

void TDataQuery::CheckJoinConditions() {
  for (auto& source : SourceTables)
    for (auto& join : source->Joins)
      if (join->JoinType != 0) CheckJoinCondition(join->Condition);
}

void TDataQuery::CheckHavingExpression() {
  if (!HavingExpression) return;
  ResolveQueryExpression(*this, HavingExpression, "HAVING clause", &BindResultColumn, true, true);
  CheckBoolean(HavingExpression, "HAVING clause must be a boolean expression");
}

bool TDataQuery::EvaluateMultiTableCondition() {
  TResultToken result(EvaluateSourceExpression(MultiTableCondition));
  return result.IsTrue();
}

namespace {

// A column of the query's only source, read where the source keeps its row.
// Anything the tree evaluator reads differently (a calculated or BLOB
// column, a remote cursor, a field outside the row buffer) stays with it.
bool LocateSourceColumn(void* owner, const TExpToken& column, TColumnSlot& slot) {
  const auto* query = static_cast<const TDataQuery*>(owner);
  if (query->SourceTables.size() != 1) return false;
  TSourceTable* source = query->SourceTables.front().get();
  if (column.SourceTable != source || !source->Cursor || source->Cursor->IsRemote()) return false;
  TDataCursor& cursor = *source->Cursor;
  TSpareFieldDescriptor spare;
  const TFieldDescriptor* f = cursor.TableFieldDescriptor(column.FieldNumber, spare);
  if (!f || f->Calculated()) return false;
  const uint16_t offset = f->RecordOffset();
  if (!cursor.FilterColumnSlot(column, slot) || slot.Offset != offset) return false;
  return size_t(slot.Offset) + 1 + slot.Size <= source->RecordBuffer.size();
}

}  // namespace

void TDataQuery::FreeResidualCondition() {
  FreeExpressionTree(ResidualCondition);
  CompiledResidual.reset();
  ResidualCompileTried = false;
}

const TCompiledCondition* TDataQuery::SourceResidual() {
  // A single source's row is one buffer: the flat form reads it in place,
  // with the tree evaluator's answer.
  if (!ResidualCompileTried) {
    ResidualCompileTried = true;
    if (SourceTables.size() == 1 && !MultipleSources && !SourceTables.front()->RecordBuffer.empty())
      CompiledResidual = TCompiledCondition::Compile(ResidualCondition, this, &LocateSourceColumn, LanguageId, SortId);
  }
  return CompiledResidual && !SourceTables.front()->RecordBuffer.empty() ? CompiledResidual.get() : nullptr;
}

bool TDataQuery::EvaluateResidualCondition() {
  if (const TCompiledCondition* compiled = SourceResidual())
    return compiled->Passes(SourceTables.front()->RecordBuffer.data());
  TResultToken result(EvaluateSourceExpression(ResidualCondition));
  return result.IsTrue();
}

std::unique_ptr<TCompiledValue> TDataQuery::CompileSourceValue(const TExpToken* expression) {
  if (SourceTables.size() != 1 || MultipleSources || SourceTables.front()->RecordBuffer.empty()) return nullptr;
  return TCompiledValue::Compile(expression, this, &LocateSourceColumn);
}

bool TDataQuery::EvaluateHaving(uint8_t* record) {
  TResultToken result(EvaluateResultExpression(*this, record, HavingExpression));
  return result.IsTrue();
}

TExpToken* TDataQuery::EvaluateSourceExpression(const TExpToken* expression) {
  return EvaluateExpression(expression, nullptr, this, &GetSourceColumnValue, LanguageId, SortId);
}

TExpToken* TDataQuery::EvaluateResultExpression(TDataQuery& query, uint8_t* record, const TExpToken* expression) {
  return EvaluateExpression(expression, record, &query, &GetResultColumnValue, query.LanguageId, query.SortId);
}

TExpToken* TDataQuery::EvaluateConstantExpression(const TExpToken* expression) {
  return EvaluateExpression(expression, nullptr, this, nullptr, LanguageId, SortId);
}

// ---------------------------------------------------------------------------
// Forwarders

bool TDataQuery::RequestPassword() { return Statement && Statement->DoPasswordCallback(); }

void TDataQuery::ReportProgress(uint16_t percent, uint8_t& abort) {
  if (!Statement || !Statement->ProgressCallback) return;
  // The caller's code may take its time, or write the tables: no lock of
  // the run stays held meanwhile.
  const bool held = SourceReadsHeld != 0;
  if (held) ReleaseSourceReads();
  Statement->DoProgressCallback(percent, abort);
  // At 100 the reading is over: what little may follow takes its own locks.
  if (held && percent < 100) HoldSourceReads();
}
