// TDataQuery: names and numbers of ORDER BY, GROUP BY and the target
// columns of INSERT and UPDATE resolved to result columns and table fields;
// DISTINCT's result columns checked; the values of INSERT and UPDATE bound
// and their constants checked against their target columns.
#include <optional>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SpareFieldDescriptor.h"
#include "db/sql/SqlExpressionServices.h"

namespace {

// Entries of ORDER BY, GROUP BY and of a DISTINCT result.
constexpr size_t kMaxClauseColumns = 1024;


// Being noreturn, it lets callers use the looked-up pointer directly after their null check.
[[noreturn]] void RaiseInvalidName(const std::string& column, const std::string& table, const std::string& where) {
  RaiseSqlError("Invalid column name '" + column + "' or table correlation name '" + table + "' specified in " + where);
}

}  // namespace

// Leaves each entry with a 1-based result column number. The result columns must be complete with
// their source types beforehand. Running it again is harmless, since resolved names then take the
// number path.
void TDataQuery::ResolveOrderBy() {
  if (OrderByFields.size() > kMaxClauseColumns) RaiseSqlError("Maximum number of columns (1024) in ORDER BY clause exceeded");
  for (auto& entryPtr : OrderByFields) {
    TOrderByField& entry = *entryPtr;
    if (entry.ColumnNumber != 0) {
      const uint16_t n = entry.ColumnNumber;
      // The range test comes first and guards the index: with three result columns, 3 reads
      // ResultFields[2] and 4 raises without touching the list.
      if (n > ResultFields.size() || ResultFields[n - 1]->SourceType == DataType::Blob)
        RaiseSqlError("Invalid column number '" + std::to_string(n) + "' specified in ORDER BY clause");
      continue;
    }
    // A written 0 leaves neither a number nor a name.
    if (entry.ColumnName.empty() && entry.TableName.empty())
      RaiseSqlError("Invalid column number '0' specified in ORDER BY clause");
    uint16_t number = 0;
    // Fills number with the column's position as well as returning the field; the null test must
    // precede any use of either.
    TResultField* field = FindResultField(false, entry.ColumnName, number, entry.TableName);
    if (!field) RaiseInvalidName(entry.ColumnName, entry.TableName, "ORDER BY clause");
    if (field->SourceType == DataType::Blob)
      RaiseSqlError("Invalid BLOB column '" + field->ColumnName + "' specified in ORDER BY clause");
    entry.ColumnNumber = number;
  }
}

// Works like ResolveOrderBy, but on a list handed in by the caller, so it is not tied to one
// member.
void TDataQuery::ResolveGroupBy(std::vector<std::unique_ptr<TGroupByField>>& list) {
  if (list.size() > kMaxClauseColumns) RaiseSqlError("Maximum number of columns (1024) in GROUP BY clause exceeded");
  for (auto& entryPtr : list) {
    TGroupByField& entry = *entryPtr;
    if (entry.ColumnNumber != 0) {
      const uint16_t n = entry.ColumnNumber;
      if (n > ResultFields.size())
        RaiseSqlError("Invalid column number '" + std::to_string(n) + "' specified in GROUP BY clause");
      // Tested apart from the range, because this message names the column and can do so only once
      // the number is known to be valid.
      if (ResultFields[n - 1]->SourceType == DataType::Blob)
        RaiseSqlError("Invalid BLOB column '" + ResultFields[n - 1]->ColumnName + "' specified in GROUP BY clause");
      continue;
    }
    // Without this test a written 0 would be looked up as an empty name and reported as an invalid
    // name instead of an invalid number.
    if (entry.ColumnName.empty() && entry.TableName.empty())
      RaiseSqlError("Invalid column number '0' specified in GROUP BY clause");
    uint16_t number = 0;
    TResultField* field = FindResultField(false, entry.ColumnName, number, entry.TableName);
    if (!field) RaiseInvalidName(entry.ColumnName, entry.TableName, "GROUP BY clause");
    entry.ColumnNumber = number;
    if (field->SourceType == DataType::Blob)
      RaiseSqlError("Invalid BLOB column '" + field->ColumnName + "' specified in GROUP BY clause");
  }
}

void TDataQuery::CheckDistinctColumns() {
  if (ResultFields.size() > kMaxClauseColumns) RaiseSqlError("Maximum number of columns (1024) in DISTINCT clause exceeded");
  // DISTINCT covers the whole result row, so a single BLOB column anywhere in the select list is
  // enough to refuse it.
  for (auto& field : ResultFields)
    if (field->SourceType == DataType::Blob)
      RaiseSqlError("Invalid BLOB column '" + field->ColumnName + "' specified in DISTINCT clause");
}

// Appends one value for each result column of the SELECT, in order, because values and target
// columns are paired by position. Must run before ResolveUpdateFields compares the two counts, and
// does nothing for other statements.
void TDataQuery::AddInsertSelectValues() {
  if (!InsertSelectQuery) return;
  TDataQuery& select = *InsertSelectQuery;
  for (auto& resultPtr : select.ResultFields) {
    TResultField& r = *resultPtr;
    auto value = std::make_unique<TUpdateValue>(this);
    value->ValueText = r.ExpressionText;
    if (select.LiveResult) {
      // With a live result the value is the select item's own expression. It is copied because the
      // select keeps its tree and each side frees its own.
      value->Value = CopyExpressionTree(r.Expression);
    } else {
      // Otherwise the value is a column reference into the SELECT's result: it carries the result
      // field number and alias, with the type, size and scale of the source.
      TExpToken* column = NewExpToken();
      column->Kind = ExpKind::Column;
      column->Text = r.Alias;
      column->FieldNumber = r.ResultFieldNumber;
      column->ColumnName = r.Alias;
      column->TableName = r.TableName;
      column->DataType = r.SourceType;
      column->SubType = r.SourceSubType;
      column->SetValueSize(r.SourceSize);
      column->Scale = r.SourceDecimals;
      value->Value = column;
    }
    UpdateValues.push_back(std::move(value));
  }
}

void TDataQuery::AddUpdateFields(TSourceTable* source) {
  TDataCursor& cursor = *source->Cursor;
  const uint16_t count = cursor.GetFieldCount();
  // Room for every field at once, not the list grown at the second and the
  // fourth of an INSERT prepared for each row.
  UpdateFields.reserve(UpdateFields.size() + count);
  for (uint16_t n = 1; n <= count; ++n) {
    // Read where the table holds it: an INSERT without a column list comes
    // here for every field at each preparation, and a copy is 768 bytes.
    TSpareFieldDescriptor spare;
    // The descriptor may point into spare, so it is good for this pass of the loop only;
    // everything needed is copied into the new field below.
    const TFieldDescriptor* descriptor = cursor.TableFieldDescriptor(n, spare);
    // Skipped fields still use up their number: if field 3 of 4 is internal, the list gets
    // FieldNumber 1, 2 and 4.
    if (!descriptor || descriptor->Internal()) continue;
    const TFieldDescriptor& f = *descriptor;
    auto field = std::make_unique<TUpdateField>(this);
    field->Source = source;
    field->TableName = source->CorrelationName;
    field->ColumnName = field->ColumnText = f.Name();
    field->FieldNumber = n;
    field->DataType = f.DataType();
    field->SubType = f.SubType();
    field->Size = f.PhysicalSize();
    field->Decimals = f.PhysicalDecimals();
    UpdateFields.push_back(std::move(field));
  }
}

void TDataQuery::ResolveUpdateFields(bool expandStar) {
  // Entries appended for a "*" are complete: the walk stops before them.
  size_t i = 0;
  // With the columns (a, *), limit starts at 2. Resolving a moves i to 1; the star is erased,
  // limit drops to 1, its fields are appended and the walk ends without looking them up again.
  size_t limit = UpdateFields.size();
  while (i < limit) {
    TUpdateField& u = *UpdateFields[i];
    if (u.ColumnName != "*") {
      uint16_t fieldNumber = 0;
      TSourceTable* source = FindColumnSource(u.TableName, u.ColumnName, fieldNumber);
      u.Source = source;
      // Has to precede the use of source->Cursor below, as an unknown name leaves source null.
      if (!source) RaiseInvalidName(u.ColumnName, u.TableName, "table columns");
      TSpareFieldDescriptor spare;
      uint16_t position = 0;
      const TFieldDescriptor& f = TableFieldNamed(*source->Cursor, u.ColumnName, position, spare);
      // The written names are replaced by the table's correlation name and the field's own
      // spelling, so later messages quote those.
      u.TableName = source->CorrelationName;
      u.ColumnName = u.ColumnText = f.Name();
      // The position found by TableFieldNamed wins; 0 means it gave none, and the number from the
      // source lookup is used.
      u.FieldNumber = position ? position : fieldNumber;
      u.DataType = f.DataType();
      u.SubType = f.SubType();
      u.Size = f.PhysicalSize();
      u.Decimals = f.PhysicalDecimals();
      ++i;
      continue;
    }
    // When expandStar is false the star is treated as an unknown column and raises below.
    TSourceTable* source = expandStar ? FindColumnSource(u.TableName, "*") : nullptr;
    if (!source) RaiseInvalidName("*", u.TableName, "table columns");
    // This destroys the entry u refers to, so the lookup and the message that need its TableName
    // come first. i is not advanced, because the next entry has moved into its place.
    UpdateFields.erase(UpdateFields.begin() + std::ptrdiff_t(i));
    --limit;
    AddUpdateFields(source);
  }
  // Compared only after stars are expanded: a star over a table with three visible fields needs
  // three values.
  if (UpdateFields.size() != UpdateValues.size()) RaiseSqlError("The number of values must match the number of table columns");
  // Computed afresh from the final list, so a repeated preparation does not keep an old answer.
  HasBlobColumns = 0;
  for (auto& field : UpdateFields)
    if (field->DataType == DataType::Blob) HasBlobColumns = 1;
}

// Runs after ResolveUpdateFields, whose types and sizes the constants are checked against by
// position.
void TDataQuery::ResolveUpdateValues() {
  for (size_t i = 0; i < UpdateValues.size(); ++i) {
    TUpdateValue& v = *UpdateValues[i];
    if (!v.Value) continue;
    // Values of UPDATE may name columns of the source table and get a binder for them; those of a
    // plain INSERT have no row to read and get none. Values of INSERT from a SELECT describe that
    // query's result and are left alone.
    if (StatementKind == StatementKind::Update)
      ResolveQueryExpression(*this, v.Value, "update values", &BindSourceColumn, false, true);
    else if (!InsertFromSelect)
      ResolveQueryExpression(*this, v.Value, "insert values", nullptr, false, false);
    else
      continue;
    if (i >= UpdateFields.size()) continue;
    TUpdateField& target = *UpdateFields[i];
    TExpToken& value = *v.Value;
    // Only constants of a different type need work here. The kind is tested after resolving.
    if (value.Kind != ExpKind::Constant || value.DataType == target.DataType)
      continue;
    const bool dateColumn = target.DataType == DataType::Date || target.DataType == DataType::Time ||
                            target.DataType == DataType::TimeStamp;
    if (value.DataType == DataType::String && dateColumn) {
      // For a DATE column a string constant is turned into a date value within its own node. The
      // lines below then give the node the column's type, size and scale, so a second pass finds
      // equal types and leaves it alone.
      if (!ConvertDateTimeLiteral(value, target.DataType))
        RaiseSqlError("Date, time, or timestamp expression expected, instead found '" + v.ValueText + "' in update values");
      value.DataType = target.DataType;
      value.SetValueSize(target.Size);
      value.Scale = target.Decimals;
      continue;
    }
    // Other pairs are judged as if the statement compared the column with the constant: what could
    // not stand on both sides of an equals sign cannot be stored either.
    if (!AreValidBinaryOperandTypes(ExpCode::Equal, target.DataType, target.SubType, value.DataType, value.SubType))
      RaiseSqlError("Type mismatch between column '" + target.ColumnText + "' and constant '" + v.ValueText +
               "' in update values");
  }
}
