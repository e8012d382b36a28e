// The join graph of a query over several tables and the nested loops that
// walk it.
//
// Every source table holds the joins to the tables that depend on it; the
// first source table drives. For each row of a table, a typed join installs
// on its target's cursor a filter that admits only the rows matching that
// row (the join condition with every operand of another table replaced by
// its current value), and the target is walked under it, recursively. The
// joins of one table behave as the digits of a counter: the last advances
// fastest. A left outer join yields a combination also when its target has
// no match; the target then stands past its end and reads as NULLs.
#include <exception>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/ConditionTrees.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SourceTable.h"

namespace {

using sqlconditions::IsComparison;
using sqlconditions::NewAndNode;

// Walks through unary nodes and through binary nodes that are not
// comparisons, mirroring every comparison it meets.
void MirrorComparisons(TExpToken* node) {
  if (!node) return;
  if (IsComparison(node)) {
    ReverseComparison(node);
    return;
  }
  if (node->Kind == ExpKind::Unary) MirrorComparisons(node->Left);
  else if (node->Kind == ExpKind::Binary) {
    MirrorComparisons(node->Left);
    MirrorComparisons(node->Right);
  }
}

// A shallow copy of node with an emptied argument list and no links.
TExpToken* CopyNode(const TExpToken* node) {
  TExpToken* copy = NewExpToken();
  copy->Assign(*node);
  copy->Arguments.clear();
  copy->Left = copy->Right = nullptr;
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJoin

TJoin::TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t joinType)
    : Source(source), JoinType(joinType), Target(target), Condition(condition) {}

TJoin::~TJoin() {
  // A destructor passes no failure on: the cursor frees its filters when
  // it closes at the latest.
  try {
    DropFilter();
  } catch (const std::exception&) {
  }
  FreeExpressionTree(Condition);
}

void TJoin::AddCondition(uint8_t joinType, TExpToken* condition) {
  if (!condition) return;
  if (JoinType == 0 || !Condition) {
    JoinType = joinType;
    if (Condition) {
      // An untyped join carries no condition; keep nothing behind.
      Condition = NewAndNode(Condition, condition);
    } else {
      Condition = condition;
      condition->Parent = nullptr;
    }
    return;
  }
  // Conditions reach a join only from JOIN ... ON and from the AND chains of
  // WHERE (an OR over two tables goes to the multi-table condition), so
  // they combine with AND.
  Condition = NewAndNode(Condition, condition);
}

void TJoin::ReverseComparisons() {
  if (JoinType != 0) MirrorComparisons(Condition);
}

void TJoin::DropFilter() {
  if (!Filter) return;
  TFilter* filter = Filter;
  Filter = nullptr;
  if (Target && Target->Cursor && Target->Cursor->IsOpen()) Target->Cursor->DropFilter(filter);
}

void TJoin::ApplyFilter() {
  TExpressionTreePtr tree(BuildFilterExpression(Condition));
  if (!tree) return;
  TDataCursor& cursor = *Target->Cursor;
  if (Filter) {
    cursor.ReplaceFilterExpression(Filter, tree.release());
    return;
  }
  TFilter* filter = cursor.AddFilter(nullptr, nullptr, tree.get(), true, nullptr, true, false, false, false, false);
  tree.release();
  Filter = filter;
  cursor.ActivateFilter(filter);
}

TExpToken* TJoin::BuildFilterExpression(const TExpToken* node) {
  if (!node) return nullptr;
  TDataQuery* query = Source->Query;
  const uint16_t language = query->LanguageId;
  const uint16_t sort = query->SortId;
  auto optimize = [&](const TExpToken* n) {
    TExpToken* made = OptimizeExpression(n, query, &TDataQuery::GetSourceColumnValue, language, sort, false, false);
    // Rebuilt for every row of the source: its parameters hold their
    // values for this run, and an index range may use them.
    FreezeParameters(made);
    return made;
  };
  auto constant = [&](const TExpToken* reference, const TExpToken* operand) {
    return EvaluateConstantOperand(reference, operand, query, sort, language, &TDataQuery::GetSourceColumnValue);
  };
  if (node->Kind == ExpKind::Unary) {
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
    return copy.release();
  }
  if (node->Kind == ExpKind::Binary && !IsComparison(node)) {
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
    copy->Right = BuildFilterExpression(node->Right);
    if (copy->Right) copy->Right->Parent = copy.get();
    return copy.release();
  }
  if (!IsComparison(node)) return optimize(node);

  const bool leftHas = ContainsColumnReference(node->Left);
  const bool rightHas = ContainsColumnReference(node->Right);
  if (leftHas && rightHas) {
    TExpToken* l = FindColumnToken(node->Left);
    TExpToken* r = FindColumnToken(node->Right);
    if (l->SourceTable == r->SourceTable) {
      if (l->SourceTable == Target) return optimize(node);
      TExpressionTreePtr copy(CopyNode(node));
      copy->Left = constant(node->Left, node->Left);
      copy->Left->Parent = copy.get();
      copy->Right = constant(node->Left, node->Right);
      copy->Right->Parent = copy.get();
      return copy.release();
    }
    // Columns of two tables: the target's side becomes the left operand,
    // the other side its value for the current row.
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Right);
    copy->Left->Parent = copy.get();
    copy->Right = constant(node->Right, node->Left);
    copy->Right->Parent = copy.get();
    MirrorComparisonOperator(copy.get());
    if ((node->Code == ExpCode::Equal || node->Code == ExpCode::NotEqual) && node->Left->IsCaseFunctionOfColumn() &&
        node->Right->IsCaseFunctionOfColumn() && node->Left->Code == node->Right->Code) {
      copy->Kind = ExpKind::PartialCompare;
      copy->CompareLength = 0;
      copy->CaseInsensitive = 1;
    }
    return copy.release();
  }
  if (!leftHas && !rightHas) {
    // Nothing of any table: a constant comparison, worked out once.
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = constant(node->Left, node->Left);
    copy->Left->Parent = copy.get();
    copy->Right = constant(node->Left, node->Right);
    copy->Right->Parent = copy.get();
    return copy.release();
  }
  // One side with columns: that side is looked at first.
  const TExpToken* columnSide = leftHas ? node->Left : node->Right;
  const TExpToken* otherSide = leftHas ? node->Right : node->Left;
  const TExpToken* column = FindColumnToken(const_cast<TExpToken*>(columnSide));
  if (column->SourceTable == Target) {
    if (leftHas) return optimize(node);
    // Optimise the comparison turned round, without touching the stored
    // condition.
    TExpressionTreePtr turned(CopyNode(node));
    turned->Left = const_cast<TExpToken*>(columnSide);
    turned->Right = const_cast<TExpToken*>(otherSide);
    MirrorComparisonOperator(turned.get());
    TExpToken* result = optimize(turned.get());
    turned->Left = turned->Right = nullptr;
    return result;
  }
  TExpressionTreePtr copy(CopyNode(node));
  copy->Left = constant(columnSide, columnSide);
  copy->Left->Parent = copy.get();
  copy->Right = constant(columnSide, otherSide);
  copy->Right->Parent = copy.get();
  if (!leftHas) MirrorComparisonOperator(copy.get());
  return copy.release();
}

bool TJoin::Step() {
  if (JoinType != 0) ApplyFilter();
  bool found = Target->JoinFirst(JoinType);
  if (!found && JoinType == 2) found = true;
  return found;
}

// ---------------------------------------------------------------------------
// TSourceTable: the graph

void TSourceTable::AddJoin(uint8_t joinType, TExpToken* condition, TSourceTable* target) {
  for (auto& join : Joins)
    if (join->Target == target && (join->JoinType == joinType || join->JoinType == 0)) {
      join->AddCondition(joinType, condition);
      return;
    }
  TExpressionTreePtr owned(condition);
  if (condition) condition->Parent = nullptr;
  Joins.push_back(std::make_unique<TJoin>(this, target, condition, joinType));
  owned.release();
}

bool TSourceTable::HasJoin(uint8_t joinType, const TSourceTable* target) const {
  return FindJoin(joinType, target) != nullptr;
}

TJoin* TSourceTable::FindJoin(uint8_t joinType, const TSourceTable* target) const {
  for (auto& join : Joins)
    if (join->JoinType == joinType && join->Target == target) return join.get();
  return nullptr;
}

void TSourceTable::SetJoinLevels() {
  // No level lies deeper than the number of tables: deeper, the joins would
  // run in a circle.
  if (Query && JoinLevel > Query->SourceTables.size() + 1) return;
  for (auto& join : Joins) {
    if (join->JoinType == 0 || join->Target == this) continue;
    join->Target->JoinLevel = uint16_t(JoinLevel + 1);
    join->Target->SetJoinLevels();
  }
}

void TSourceTable::CheckJoinConditions() {
  for (auto& join : Joins)
    if (join->JoinType != 0) Query->CheckJoinCondition(join->Condition);
}

// ---------------------------------------------------------------------------
// TSourceTable: navigation

void TSourceTable::ReadFirst() {
  Cursor->SetToBegin();
  ReadNext();
}

void TSourceTable::ReadNext() {
  if (RecordBuffer.empty()) AllocateRecordBuffer();
  AtEnd = Cursor->GetNextRecord(RecordBuffer.data()) == ZEFTAR_EOF ? 1 : 0;
}

namespace {

// Steps every join of table in order; false at the first that finds nothing.
bool StepAllJoins(TSourceTable& table) {
  for (auto& join : table.Joins)
    if (!join->Step()) return false;
  return true;
}

// Advances table until all its joins find rows or it runs out.
bool SettleJoins(TSourceTable& table) {
  while (!table.AtEnd) {
    if (StepAllJoins(table)) return true;
    table.ReadNext();
  }
  return false;
}

// A table past its end: the tables below it are positioned too (past their
// end, or on their own outer rows).
void StepAfterEnd(TSourceTable& table) {
  for (auto& join : table.Joins) join->Step();
}

}  // namespace

bool TSourceTable::JoinFirst(uint8_t joinType) {
  ReadFirst();
  if (AtEnd) {
    if (joinType == 2) StepAfterEnd(*this);
    return false;
  }
  if (Joins.empty()) return true;
  return SettleJoins(*this);
}

bool TSourceTable::JoinNext() {
  if (Joins.empty()) {
    ReadNext();
    return !AtEnd;
  }
  if (JoinNextChild(int(Joins.size()) - 1)) return true;
  ReadNext();
  return SettleJoins(*this);
}

bool TSourceTable::JoinNextChild(int index) {
  if (index < 0) return false;
  TJoin& join = *Joins[size_t(index)];
  // An outer row past the target's end has no next row of its own.
  if (!join.Target->AtEnd && join.Target->JoinNext()) return true;
  if (!JoinNextChild(index - 1)) return false;
  // The row of this table has not changed: the join's filter stays.
  bool found = join.Target->JoinFirst(join.JoinType);
  if (!found && join.JoinType == 2) found = true;
  return found;
}

bool TSourceTable::JoinNextTop() {
  ReadNext();
  if (AtEnd) {
    StepAfterEnd(*this);
    return false;
  }
  if (Joins.empty()) return true;
  return SettleJoins(*this);
}
