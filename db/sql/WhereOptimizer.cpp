// TDataQuery: the WHERE clause handed to its tables before every run.
//
// What preparation leaves in WhereExpression joins, through AND, conditions
// that each concern one table. Each becomes a filter on its table's cursor,
// so that the cursor visits only qualifying records and can use an index,
// or goes into the residual condition, tested on every row combination,
// where a cursor filter would change the meaning of an outer join or could
// not use an index anyway. Pass 1 places what an index serves; the join
// order may then change; pass 2 places the rest. The WHERE tree itself is
// never changed: the placed conditions are optimised copies.
#include <algorithm>
#include <optional>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/engine/Filter.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/ConditionTrees.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SpareFieldDescriptor.h"
#include "db/storage/IndexFormat.h"

namespace {

using sqlconditions::IsComparison;

[[noreturn]] void RaiseFilterError() { RaiseSqlError("Internal table filter error"); }

}  // namespace

void FreezeParameters(TExpToken* node) {
  if (!node) return;
  // A NULL or a value never bound stays a parameter: "= NULL" is a null
  // test the cursor answers by rules of its own.
  if (node->Kind == ExpKind::Constant && node->IsParameter && !node->IsNull && node->DataType != 0)
    node->IsParameter = 0;
  FreezeParameters(node->Left);
  FreezeParameters(node->Right);
  for (TExpToken* argument : node->Arguments) FreezeParameters(argument);
}

bool TDataQuery::CombineReferencedTables(const std::string& a, const std::string& b, std::string& name) {
  if (!a.empty() && !b.empty()) {
    if (a == b) {
      name = a;
      return false;
    }
    name.clear();
    return true;
  }
  name = a.empty() ? b : a;
  return false;
}

bool TDataQuery::GetReferencedTable(std::string& name, TExpToken* node) {
  name.clear();
  if (!node) return false;
  switch (node->Kind) {
    case ExpKind::Unary:
      return GetReferencedTable(name, node->Left);
    case ExpKind::Binary:
    case ExpKind::PartialCompare: {
      std::string left, right;
      const bool leftMany = GetReferencedTable(left, node->Left);
      const bool rightMany = GetReferencedTable(right, node->Right);
      if (leftMany || rightMany) return true;
      return CombineReferencedTables(left, right, name);
    }
    case ExpKind::Column: {
      uint16_t fieldNumber = 0;
      TSourceTable* source = FindColumnSource(node->TableName, node->ColumnName, fieldNumber);
      node->SourceTable = source;
      if (source) {
        node->TableName = source->CorrelationName;
        node->FieldNumber = fieldNumber;
      }
      name = node->TableName;
      return false;
    }
    case ExpKind::Constant: {
      // A quoted name may be a column: it belongs to that column's table.
      if (node->DataType == DataType::String && !node->IsParameter && !node->IsNull && !node->Text.empty())
        if (TSourceTable* source = FindColumnSource(node->TableName, node->Text)) name = source->CorrelationName;
      return false;
    }
    case ExpKind::Function:
    case ExpKind::Predicate: {
      std::string running;
      for (TExpToken* argument : node->Arguments) {
        std::string argumentName;
        if (GetReferencedTable(argumentName, argument)) return true;
        std::string combined;
        if (CombineReferencedTables(running, argumentName, combined)) return true;
        running = combined;
      }
      name = running;
      return false;
    }
    default:
      return false;
  }
}

bool TDataQuery::IsJoinComparison(TExpToken* node) {
  if (!node) return false;
  if (node->Kind == ExpKind::Unary) return IsJoinComparison(node->Left);
  if (node->Kind == ExpKind::Binary && (node->Code == ExpCode::And || node->Code == ExpCode::Or))
    return IsJoinComparison(node->Left) || IsJoinComparison(node->Right);
  if (!IsComparison(node)) return false;
  std::string name;
  return GetReferencedTable(name, node) && ContainsColumnReference(node->Left) && ContainsColumnReference(node->Right);
}

void TDataQuery::AddResidualCondition(TExpToken* condition) {
  sqlconditions::AndInto(ResidualCondition, condition);
  CompiledResidual.reset();
  ResidualCompileTried = false;
}

void TDataQuery::ApplyWhereToSources(bool firstPass) {
  if (firstPass) IndexedWhereConditions.clear();
  if (!HasWhere || !WhereExpression) return;
  FreePendingWhereFilters();
  try {
    ApplyWhereNode(firstPass, WhereExpression);
    InstallPendingWhereFilters();
  } catch (...) {
    FreePendingWhereFilters();
    throw;
  }
}

void TDataQuery::FreePendingWhereFilters() {
  for (auto& [table, tree] : PendingWhereFilters) FreeExpressionTree(tree);
  PendingWhereFilters.clear();
}

void TDataQuery::InstallPendingWhereFilters() {
  // The conditions of one table go into one filter, ANDed: a cursor holds
  // only so many filters, and one filter lets its optimiser weigh every
  // condition at once.
  while (!PendingWhereFilters.empty()) {
    TSourceTable* table = PendingWhereFilters.front().first;
    TExpressionTreePtr tree;
    for (auto it = PendingWhereFilters.begin(); it != PendingWhereFilters.end();) {
      if (it->first != table) {
        ++it;
        continue;
      }
      TExpToken* condition = it->second;
      it = PendingWhereFilters.erase(it);
      if (!tree) {
        tree.reset(condition);
        continue;
      }
      TExpToken* node = NewExpToken();
      node->Kind = ExpKind::Binary;
      node->Code = ExpCode::And;
      node->Text = "AND";
      node->DataType = DataType::Boolean;
      node->SetValueSize(2);
      node->Left = tree.release();
      node->Right = condition;
      node->Left->Parent = node;
      condition->Parent = node;
      tree.reset(node);
    }
    TDataCursor& cursor = *table->Cursor;
    TFilter* filter = cursor.AddFilter(nullptr, nullptr, tree.get(), true, nullptr, false, false, false, false, true);
    tree.release();
    WhereFilter = filter;
    cursor.ActivateFilter(filter);
  }
}

void TDataQuery::ApplyWhereNode(bool firstPass, TExpToken* node) {
  if (!node) return;
  auto tableOf = [&](const std::string& name) {
    TSourceTable* table = FindSourceTable(name);
    if (!table)
      RaiseSqlError("Table correlation name '" + name + "' referenced in WHERE clause is not defined in the FROM clause");
    return table;
  };
  std::string name;
  if (node->Kind == ExpKind::Unary && node->Code == ExpCode::Not) {
    if (!GetReferencedTable(name, node->Left) && !IsJoinComparison(node->Left)) {
      ApplyConditionToSource(firstPass, node, tableOf(name));
      return;
    }
    ApplyWhereNode(firstPass, node->Left);
    return;
  }
  if (node->Kind == ExpKind::Binary && (node->Code == ExpCode::And || node->Code == ExpCode::Or)) {
    std::string left, right;
    const bool leftSingle = !GetReferencedTable(left, node->Left) && !IsJoinComparison(node->Left);
    const bool rightSingle = !GetReferencedTable(right, node->Right) && !IsJoinComparison(node->Right);
    if (leftSingle && rightSingle && (left.empty() || right.empty() || left == right)) {
      ApplyConditionToSource(firstPass, node, tableOf(left.empty() ? right : left));
      return;
    }
    // An OR is placed only whole: its operands on their own would each
    // restrict the result.
    if (node->Code == ExpCode::Or) RaiseFilterError();
    ApplyWhereNode(firstPass, node->Left);
    ApplyWhereNode(firstPass, node->Right);
    return;
  }
  if (IsComparison(node)) {
    const bool leftHas = ContainsColumnReference(node->Left);
    const bool rightHas = ContainsColumnReference(node->Right);
    if (leftHas && rightHas) {
      std::string left, right;
      if (GetReferencedTable(left, node->Left) || GetReferencedTable(right, node->Right) ||
          (!left.empty() && !right.empty() && left != right))
        RaiseFilterError();
      ApplyConditionToSource(firstPass, node, tableOf(left.empty() ? right : left));
      return;
    }
    if (leftHas || rightHas) {
      if (GetReferencedTable(name, leftHas ? node->Left : node->Right)) RaiseFilterError();
      ApplyConditionToSource(firstPass, node, tableOf(name));
      return;
    }
    ApplyConditionToSource(firstPass, node, FirstSourceTable());
    return;
  }
  if (node->Kind == ExpKind::Predicate) {
    if (GetReferencedTable(name, node->GetArgument(0))) RaiseFilterError();
    ApplyConditionToSource(firstPass, node, tableOf(name));
    return;
  }
  // Anything else that stands as a condition (a boolean function or column)
  // restricts the rows of the table its arguments name, like a predicate.
  if (GetReferencedTable(name, node)) RaiseFilterError();
  ApplyConditionToSource(firstPass, node, tableOf(name));
}

void TDataQuery::ApplyConditionToSource(bool firstPass, const TExpToken* condition, TSourceTable* table) {
  if (!table || !table->Cursor) RaiseFilterError();
  TDataCursor& cursor = *table->Cursor;
  PendingWhereFilters.reserve(PendingWhereFilters.size() + 1);
  const bool alwaysFilter = ResultIsSourceCursor || CountStarOnly;
  // A bare COUNT(*) places every condition in pass 1.
  if (alwaysFilter && !ResultIsSourceCursor && !firstPass) return;
  // Pass 1 found an index for it (the table's indexes are the same now).
  if (!firstPass && std::find(IndexedWhereConditions.begin(), IndexedWhereConditions.end(), condition) !=
                        IndexedWhereConditions.end())
    return;
  TExpressionTreePtr opt(
      OptimizeExpression(condition, this, &TDataQuery::GetSourceColumnValue, LanguageId, SortId, false, true));
  // The copy serves this run only, with the values bound for it: to the
  // cursor its parameters are constants an index range can use.
  FreezeParameters(opt.get());
  auto toFilter = [&] {
    PendingWhereFilters.emplace_back(table, opt.get());
    opt.release();
  };
  auto toResidual = [&] {
    AddResidualCondition(opt.release());
    HasResidualCondition = 1;
  };
  if (alwaysFilter) {
    // A live result in index order visits a range of that index instead of
    // testing every record it passes: what the range takes needs no filter.
    if (ResultIsSourceCursor && NarrowRangeToCondition(cursor, opt.get())) return;
    toFilter();
    return;
  }
  const uint8_t level = cursor.OptimizeFilterNode(opt.get(), false, false);
  const bool outerTarget = IsJoinTarget(2, nullptr, table);
  if (firstPass) {
    if (level == FilterLevel::Scan) return;
    IndexedWhereConditions.push_back(condition);
    if (MultipleSources && outerTarget) toResidual();
    else toFilter();
    return;
  }
  if (level != FilterLevel::Scan) return;
  if (SourceTables.size() == 1 || IsInnerJoinTarget(nullptr, table) || outerTarget) toResidual();
  else toFilter();
}

namespace {

// The "column = value" term of an AND chain on a field of source that a
// unique single-field index leads with (the index the cursor's conditions
// would pick for that field), the index's number in index.
const TExpToken* FindPointTerm(const TExpToken* node, const TSourceTable& source, TDataCursor& cursor, uint8_t& index,
                              std::optional<TFieldDescriptor>& spare) {
  if (!node) return nullptr;
  if (node->Kind == ExpKind::Binary && node->Code == ExpCode::And) {
    if (const TExpToken* left = FindPointTerm(node->Left, source, cursor, index, spare)) return left;
    return FindPointTerm(node->Right, source, cursor, index, spare);
  }
  if (node->Kind != ExpKind::Binary || node->Code != ExpCode::Equal || node->CaseInsensitive) return nullptr;
  const TExpToken* column = node->Left;
  const TExpToken* value = node->Right;
  if (!column || !value || column->Kind != ExpKind::Column || column->SourceTable != &source ||
      column->FieldNumber == 0)
    return nullptr;
  if (value->Kind != ExpKind::Constant || value->IsParameter || value->IsNull) return nullptr;
  // Only where keys order as the values compare does the key of "= value"
  // hold precisely the records equal to it.
  const TFieldDescriptor* field = cursor.TableFieldDescriptor(column->FieldNumber, spare);
  if (!field || field->Calculated() || !HoldsWholeNumber(field->DataType()) || column->DataType != field->DataType() ||
      value->DataType != field->DataType())
    return nullptr;
  // The first index that begins with the field is the one a condition on
  // it uses; it serves only when it holds that field alone, once a value.
  const int last = cursor.GetIndexCount();
  for (int i = cursor.GetInternalPrimaryIndex() ? 1 : 0; i <= last && i <= IndexNumber::LastSecondary; ++i) {
    TIndexDescriptor d;
    cursor.GetIndexDescriptor(uint8_t(i), d);
    if (d.FieldCount() == 0 || d.FieldNumber(0) != column->FieldNumber) continue;
    if (d.FieldCount() != 1 || (i != IndexNumber::Primary && !d.Unique())) return nullptr;
    index = uint8_t(i);
    return node;
  }
  return nullptr;
}

// Before anything is worked out: whether the WHERE as written ANDs a
// comparison of a column of source with a constant or a parameter, either
// way round. Only then is its optimised copy made (which may run
// sub-selects), so that other WHEREs cost nothing more.
bool MayHavePointTerm(const TExpToken* node, const TSourceTable& source) {
  if (!node) return false;
  if (node->Kind == ExpKind::Binary && node->Code == ExpCode::And)
    return MayHavePointTerm(node->Left, source) || MayHavePointTerm(node->Right, source);
  if (node->Kind != ExpKind::Binary || node->Code != ExpCode::Equal || !node->Left || !node->Right) return false;
  auto column = [&](const TExpToken* t) { return t->Kind == ExpKind::Column && t->SourceTable == &source; };
  auto constant = [](const TExpToken* t) { return t->Kind == ExpKind::Constant; };
  return (column(node->Left) && constant(node->Right)) || (constant(node->Left) && column(node->Right));
}

// A WHERE that is "column = constant" alone, the constant written in the
// text (no parameter, no NULL) and already of the column's type: what the
// optimiser makes of it is a copy of the same two tokens.
bool IsBarePointTerm(const TExpToken* node) {
  if (!node || node->Kind != ExpKind::Binary || node->Code != ExpCode::Equal || node->CaseInsensitive) return false;
  const TExpToken* column = node->Left;
  const TExpToken* value = node->Right;
  return column && value && column->Kind == ExpKind::Column && value->Kind == ExpKind::Constant &&
         !value->IsParameter && !value->IsNull && value->DataType == column->DataType;
}

}  // namespace

bool TDataQuery::PointLookupMayServe() const {
  TSourceTable* source = FirstSourceTable();
  TDataCursor* cursor = source ? source->Cursor.get() : nullptr;
  return cursor && cursor->IsOpen() && !ResultIsSourceCursor && !CountStarOnly && !WithLocks && !MultipleSources &&
         SourceTables.size() == 1 && JoinExpressions.empty() && source->Joins.empty() && HasWhere && WhereExpression &&
         !cursor->IsRemote() && cursor->FilterCount() == 0 && MayHavePointTerm(WhereExpression, *source);
}

bool TDataQuery::ApplyPointLookup() {
  TSourceTable* source = FirstSourceTable();
  TDataCursor* cursor = source ? source->Cursor.get() : nullptr;
  if (!cursor || !cursor->IsOpen()) return false;
  auto recordOrder = [&] {
    if (!PointLookupIndexSet) return;
    PointLookupIndexSet = 0;
    cursor->SwitchIndex(IndexNumber::RecordOrder);
  };
  if (!PointLookupMayServe()) {
    recordOrder();
    return false;
  }
  TExpressionTreePtr opt;
  // One for the lookups below.
  TSpareFieldDescriptor spare;
  uint8_t index = IndexNumber::RecordOrder;
  const TExpToken* term = nullptr;
  if (IsBarePointTerm(WhereExpression)) {
    // The optimiser would hand back a copy of this WHERE as it stands (its
    // constant already of the column's type, nothing to fold or bind): the
    // term is read where it is.
    term = FindPointTerm(WhereExpression, *source, *cursor, index, spare);
    if (term != WhereExpression) term = nullptr;
  }
  if (!term) {
    try {
      opt.reset(OptimizeExpression(WhereExpression, this, &TDataQuery::GetSourceColumnValue, LanguageId, SortId,
                                   false, true));
    } catch (...) {
      // The usual placement optimises the terms one by one and reports
      // what fails there, as it always has.
      recordOrder();
      return false;
    }
    FreezeParameters(opt.get());
    term = FindPointTerm(opt.get(), *source, *cursor, index, spare);
  }
  if (!term) {
    recordOrder();
    return false;
  }
  const TExpToken* value = term->Right;
  const TFieldDescriptor* field = cursor->TableFieldDescriptor(term->Left->FieldNumber, spare);
  if (value->ValueSize != (field ? field->PhysicalSize() : 0)) {
    recordOrder();
    return false;
  }
  // The cursor stays on the index from run to run; another kind of run
  // puts it back in record order.
  if (cursor->GetIndexNumber() != index) {
    // The Find below positions the cursor.
    cursor->SwitchIndexUnpositioned(index);
    PointLookupIndexSet = 1;
  }
  if (cursor->GetIndexNumber() != index) {
    recordOrder();
    return false;
  }
  if (source->RecordBuffer.empty()) source->AllocateRecordBuffer();
  const size_t size = std::max<size_t>(source->RecordBuffer.size(), cursor->RecordBufferSize());
  // The image last, where a write past its end leaves the block.
  PointBuffers.assign(2 * size, 0);
  uint8_t* keyRecord = PointBuffers.data();
  uint8_t* image = keyRecord + size;
  cursor->InitRecord(keyRecord);
  cursor->PutTableField(term->Left->FieldNumber, keyRecord, value->Value);
  const bool found = cursor->Find(false, keyRecord, 1, false, 0, image);
  PointRow = 0;
  PointRows.Images = image;
  PointRows.Rows = &PointRow;
  PointRows.Count = found ? 1 : 0;
  PointRows.Next = 0;
  source->KeyedRows = &PointRows;
  // A WHERE that is the term alone needs no test: the index holds
  // precisely the records equal to the value (see FindPointTerm).
  if (!opt || term == opt.get()) return true;
  // Otherwise the index only finds the record: every condition is tested on it.
  AddResidualCondition(opt.release());
  HasResidualCondition = 1;
  return true;
}

bool TDataQuery::NarrowRangeToCondition(TDataCursor& cursor, const TExpToken* condition) {
  if (!condition) return false;
  if (condition->Kind == ExpKind::Binary && condition->Code == ExpCode::And) {
    // Both sides are tried: a term left over still narrows the range the
    // filter then tests.
    const bool left = NarrowRangeToCondition(cursor, condition->Left);
    const bool right = NarrowRangeToCondition(cursor, condition->Right);
    return left && right;
  }
  if (!cursor.NarrowRangeToCondition(condition)) return false;
  RangeFromWhere = 1;
  return true;
}
