// TDataQuery: the select list turned into the final result columns: "*"
// and "t.*" expanded, every item bound to its table and typed, every
// result column given a unique name, and the dialect's rules on column
// counts, field sizes, aggregates without GROUP BY and UNION checked.
#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SqlExpressionServices.h"

namespace {

// Result columns of one query.
constexpr size_t kMaxResultColumns = 1024;
// Result names that get a suffix stay within this many characters.
constexpr size_t kMaxResultNameLength = 30;
// Sizes of result values are capped here: 250 characters and a terminator.
constexpr uint32_t kMaxResultValueSize = 251;


[[noreturn]] void RaiseInvalidColumn(const std::string& column, const std::string& table) {
  RaiseSqlError("Invalid column name '" + column + "' or table correlation name '" + table +
           "' specified in source columns");
}

uint8_t CappedSize(uint32_t size) { return uint8_t(std::min(size, kMaxResultValueSize)); }

std::string LastCharacters(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

void TDataQuery::SuffixResultColumnName(const std::string& base, uint32_t suffix, std::string& name) {
  const std::string s = "_" + std::to_string(suffix);
  if (base.size() + s.size() <= kMaxResultNameLength)
    name = base + s;
  else
    name = LastCharacters(base, kMaxResultNameLength - s.size()) + s;
}

void TDataQuery::MakeResultColumnName(const std::string& columnName, const std::string& alias, std::string& name,
                                      const TResultField* self, uint8_t aggregateKind) const {
  static const char* const kPrefixes[] = {"", "Sum Of ", "Running Sum Of ", "Min Of ", "Max Of ", "Average Of ", "Count Of "};
  static const char* const kExpressions[] = {"Expression", "Sum Of Expr", "Running Sum Of Expr", "Min Of Expr",
                                             "Max Of Expr", "Average Of Expr", "Count Of Expr"};
  const uint8_t kind = aggregateKind <= AggregateKind::Count ? aggregateKind : 0;
  auto clashes = [&](std::string_view candidate) {
    return std::any_of(ResultFields.begin(), ResultFields.end(), [&](const std::unique_ptr<TResultField>& f) {
      return f.get() != self && SameAnsiText(f->Alias, candidate);
    });
  };
  // Every column is named at least twice (as "*" expands and once the list
  // is bound), nearly always by an alias that clashes with none: that alias,
  // or its last characters, is then the name, and no string is made for it.
  if (!alias.empty()) {
    const std::string_view tail =
        alias.size() <= kMaxResultNameLength ? std::string_view(alias)
                                              : std::string_view(alias).substr(alias.size() - kMaxResultNameLength);
    if (!clashes(tail)) {
      if (&name == &alias)
        name.erase(0, alias.size() - tail.size());
      else
        name.assign(tail);
      return;
    }
  }
  std::string base = LastCharacters(alias, kMaxResultNameLength);
  if (base.empty() && !columnName.empty())
    base = (kPrefixes[kind] + columnName).substr(0, kMaxSqlName);
  else if (base.empty())
    base = kExpressions[kind];
  if (alias.empty() && !clashes(base)) {
    name = std::move(base);
    return;
  }
  uint32_t n = 0;
  do SuffixResultColumnName(base, ++n, name);
  while (clashes(name));
}

void TDataQuery::AddSourceColumns(TSourceTable* source, size_t& position) {
  TDataCursor& cursor = *source->Cursor;
  // Over one table, the binding by name finds that table and the first
  // field of the name: where that is the field itself, it is bound here
  // once instead of twice by name. A second field of the same name (a
  // table the check reports) is still bound by name, to the first.
  const bool onlySource = SourceTables.size() == 1 && SourceTables.front().get() == source;
  ResultFields.reserve(ResultFields.size() + cursor.FieldCount());
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& f = cursor.Field(n);
    if (f.Internal()) continue;
    ++position;
    auto item = std::make_unique<TResultField>(this);
    TResultField* field = item.get();
    ResultFields.insert(ResultFields.begin() + std::ptrdiff_t(position - 1), std::move(item));
    const std::string name = f.Name();
    field->Source = source;
    field->TableName = source->CorrelationName;
    // The alias is made unique just below: only the name is set here.
    field->ColumnName = name;
    field->FieldNumber = n;
    field->ResultFieldNumber = uint16_t(position);
    MakeResultColumnName(name, name, field->Alias, field, AggregateKind::None);
    field->ExpressionText = name;
    field->SourceType = f.DataType();
    field->SourceSubType = f.SubType();
    field->SourceSize = f.PhysicalSize();
    field->SourceDecimals = f.PhysicalDecimals();
    TExpToken* column = NewExpToken();
    column->Kind = ExpKind::Column;
    column->Text = name;
    column->ColumnName = name;
    field->Expression = column;
    // The binding names the token's table; a token left unbound is named here.
    if (onlySource && !name.empty() && name != "*" && source->GetFieldPosition(name) == n &&
        BindSourceField(source, n, column)) {
      source->NoteFieldNamed(n);
      field->BoundInExpansion = 1;
    } else {
      column->TableName = source->CorrelationName;
    }
  }
}

void TDataQuery::ExpandSelectList() {
  // Pass 1: star items.
  size_t position = 0;
  while (position < ResultFields.size()) {
    TResultField& item = *ResultFields[position];
    if (item.ColumnName != "*" || item.AggregateKind != AggregateKind::None) {
      ++position;
      continue;
    }
    if (!item.Alias.empty())
      RaiseSqlError("Invalid use of column correlation name '" + item.Alias + "' for '*' specified in source columns");
    if (!item.TableName.empty()) {
      TSourceTable* source = FindColumnSource(item.TableName, "*");
      if (!source) RaiseInvalidColumn("*", item.TableName);
      ResultFields.erase(ResultFields.begin() + std::ptrdiff_t(position));
      AddSourceColumns(source, position);
    } else {
      ResultFields.erase(ResultFields.begin() + std::ptrdiff_t(position));
      for (auto& source : SourceTables) AddSourceColumns(source.get(), position);
    }
  }
  if (ResultFields.size() > kMaxResultColumns) RaiseSqlError("Maximum number of columns (1024) in result set exceeded");

  // Pass 2: binding and types.
  HasBlobColumns = 0;
  // A name given here may meet a column "*" brought in (see pass 3).
  bool renamedInBinding = false;
  for (auto& itemPtr : ResultFields) {
    TResultField& item = *itemPtr;
    TExpToken* tree = item.Expression;
    if (!tree) continue;
    if (!item.BoundInExpansion) ResolveQueryExpression(*this, tree, "source columns", &BindSourceColumn, false, true);
    const bool aggregate = item.AggregateKind != AggregateKind::None && tree->Kind == ExpKind::Function;
    TExpToken* argument = aggregate ? tree->GetArgument(0) : nullptr;
    TExpToken* column = tree->Kind == ExpKind::Column ? tree
                        : argument && argument->Kind == ExpKind::Column ? argument
                                                                         : nullptr;
    if (item.IsExpression && column) {
      // A string constant that named a column: a plain column after all.
      item.IsExpression = 0;
      item.TableName = column->TableName;
      item.SetColumnName(column->ColumnName);
      item.FieldNumber = column->FieldNumber;
      if (item.AliasIsDefault) {
        item.Alias = item.ColumnName;
        renamedInBinding = true;
      }
    }
    const TExpToken& typed = aggregate && argument ? *argument : *tree;
    item.SourceType = typed.DataType;
    item.SourceSubType = typed.SubType;
    item.SourceSize = CappedSize(typed.ValueSize);
    item.SourceDecimals = typed.Scale;
    item.DataType = tree->DataType;
    item.SubType = tree->SubType == SubType::AutoInc ? SubType::None : tree->SubType;
    item.Size = CappedSize(tree->ValueSize);
    item.Decimals = tree->Scale;
    if (item.SourceType == DataType::Blob) {
      HasBlobColumns = 1;
      if (item.IsExpression) HasBlobExpressionColumn = 1;
    }
    if ((item.SourceType == DataType::Bytes || item.SourceType == 15) && item.SourceSize > 250)
      RaiseSqlError("Column expression '" + item.ExpressionText + "' exceeds the maximum allowable field size");
  }

  // Pass 3: sources, names and numbers.
  bool hasAggregate = false;
  bool hasPlainColumn = false;
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& item = *ResultFields[i];
    if (item.AggregateKind != AggregateKind::None) {
      hasAggregate = true;
      if (item.ColumnName == "*" && item.AggregateKind == AggregateKind::Count) {
        item.CountStar = 1;
        TSourceTable* source = FindColumnSource(item.TableName, "*");
        if (!source) RaiseInvalidColumn("*", item.TableName);
        const std::string kept = item.Alias;
        item.Source = source;
        item.TableName = source->CorrelationName;
        uint16_t first = 0;
        std::string firstName;
        source->GetFirstField(first, firstName);
        item.FieldNumber = 1;
        item.ColumnName = firstName;
        item.ResultFieldNumber = uint16_t(i + 1);
        MakeResultColumnName("*", kept, item.Alias, &item, AggregateKind::Count);
        continue;
      }
    } else if (!(item.IsExpression && !ContainsColumnReference(item.Expression))) {
      hasPlainColumn = true;
    }
    uint16_t fieldNumber = item.BoundInExpansion ? item.FieldNumber : 0;
    static const std::string kNoColumn;
    const std::string& column = item.IsExpression ? kNoColumn : item.ColumnName;
    TSourceTable* source =
        item.BoundInExpansion ? item.Source : FindColumnSource(item.TableName, column, fieldNumber);
    if (!source) RaiseInvalidColumn(item.ColumnName, item.TableName);
    item.Source = source;
    // A column "*" brought in was given its table's name as it was made.
    if (!item.BoundInExpansion) item.TableName = source->CorrelationName;
    item.ResultFieldNumber = uint16_t(i + 1);
    if (!item.IsExpression) item.FieldNumber = fieldNumber;
    // A column "*" brought in was named against every item of the list, and
    // the items named since (in pass 1 and in this pass) were named against it:
    // only a name the binding gave can meet it, and then it is named again.
    if (!item.BoundInExpansion || renamedInBinding)
      MakeResultColumnName(column, item.Alias, item.Alias, &item, item.AggregateKind);
    // Good for this expansion only: another would bind by name again.
    item.BoundInExpansion = 0;
  }

  // Pass 4: aggregates beside plain columns need GROUP BY.
  if (hasAggregate && hasPlainColumn && !HasGroupBy) {
    TDataQuery* master = Statement ? Statement->MasterQuery : this;
    if (master == this || (!IsSubQuery && !master->HasGroupBy))
      RaiseSqlError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }

  // Pass 5: a UNION's parts deliver the same columns.
  if (HasUnion && UnionQuery) {
    TDataQuery& other = *UnionQuery;
    // The parser keeps ALL on the query before the UNION keyword.
    const std::string label = UnionAll ? "UNION ALL" : "UNION";
    if (other.ResultFields.size() != ResultFields.size())
      RaiseSqlError("The number of columns  in the " + label + " query must match the  number of columns in the master query");
    for (size_t i = 0; i < ResultFields.size(); ++i)
      if (other.ResultFields[i]->DataType != ResultFields[i]->DataType)
        RaiseSqlError("Type mismatch between column expression '" + other.ResultFields[i]->ExpressionText + "' in the " +
                 label + " query and column expression '" + ResultFields[i]->ExpressionText +
                 "' in the master query");
  }
}
