// TDataQuery: the join graph built at preparation from the FROM list, the
// JOIN ... ON clauses and the comparisons between two tables in WHERE, and
// the choice of the driving table at run time.
//
// FROM a, b links a to b without a condition (a cross product). Each JOIN
// ... ON becomes a typed join from its partner, the earlier table its
// condition names. A RIGHT OUTER join is turned into a LEFT OUTER one by
// making its target the root of the path leading to it. A comparison
// between the columns of two tables in WHERE becomes (part of) an inner
// join; every other condition over several tables becomes the multi-table
// condition, tested on every row combination.
#include <algorithm>
#include <set>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/ConditionTrees.h"
#include "db/sql/DataQuery.h"

namespace {

using sqlconditions::IsComparison;

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// ---------------------------------------------------------------------------
// Building the graph

void TDataQuery::LinkSourceTables() {
  for (size_t i = 0; i + 1 < SourceTables.size(); ++i)
    SourceTables[i]->AddJoin(0, nullptr, SourceTables[i + 1].get());
}

TSourceTable* TDataQuery::FindJoinPartner(TExpToken* condition, TSourceTable* target) {
  if (!condition) return nullptr;
  if (condition->Kind == ExpKind::Unary && condition->Code == ExpCode::Not)
    return FindJoinPartner(condition->Left, target);
  if (condition->Kind == ExpKind::Binary && (condition->Code == ExpCode::And || condition->Code == ExpCode::Or)) {
    TSourceTable* left = FindJoinPartner(condition->Left, target);
    TSourceTable* right = FindJoinPartner(condition->Right, target);
    if (left && right) return left->JoinLevel > right->JoinLevel ? left : right;
    return left ? left : right;
  }
  if (!IsComparison(condition)) return nullptr;
  if (!ContainsColumnReference(condition->Left) || !ContainsColumnReference(condition->Right)) return nullptr;
  TExpToken* lc = FindColumnToken(condition->Left);
  TExpToken* rc = FindColumnToken(condition->Right);
  TSourceTable* l = FindColumnSource(lc->TableName, lc->ColumnName);
  TSourceTable* r = FindColumnSource(rc->TableName, rc->ColumnName);
  if (l && l != target) return l;
  if (!r || r == target) return nullptr;
  if (!l) return r;
  // The target's column stands left: the partner's comes first.
  ReverseComparison(condition);
  return r;
}

void TDataQuery::ApplyJoinExpressions() {
  for (auto& entry : JoinExpressions) {
    TJoinExpression& e = *entry;
    TSourceTable* partner = FindJoinPartner(e.Condition, e.Source);
    if (!partner)
      RaiseSqlError("Internal join error - JOIN clause expression for table " + Quoted(e.Source->CorrelationName) +
                    " is invalid");
    if (partner->JoinLevel >= e.Source->JoinLevel)
      RaiseSqlError("Internal join error - table correlation name " + Quoted(partner->CorrelationName) +
                    " in JOIN clause expression is invalid");
    TExpToken* condition = e.Condition;
    e.Condition = nullptr;
    partner->AddJoin(e.JoinType, condition, e.Source);
  }
}

void TDataQuery::ResolveRightOuterJoins() {
  for (bool again = true; again;) {
    again = false;
    for (auto& sourcePtr : SourceTables) {
      TSourceTable* s = sourcePtr.get();
      if (!IsJoinTarget(3, nullptr, s)) continue;
      if ((StatementKind == StatementKind::Update || StatementKind == StatementKind::Delete) &&
          FindJoinSource(3, s) == FirstSourceTable())
        RaiseSqlError("Internal join error - table correlation name " + Quoted(s->CorrelationName) +
                      " cannot be the target of a RIGHT OUTER JOIN");
      ReverseJoin(3, s);
      NumberSourceTables();
      again = true;
      break;
    }
  }
}

void TDataQuery::ReverseJoin(uint8_t joinType, TSourceTable* table) {
  // Each step of the recursion moves the root one join closer to table; a
  // graph damaged into a cycle must not recurse for ever.
  struct TDepth {
    int& Value;
    explicit TDepth(int& v) : Value(v) { ++Value; }
    ~TDepth() { --Value; }
  };
  static thread_local int depth = 0;
  TDepth guard(depth);
  if (depth > int(SourceTables.size()) + 1) RaiseSqlError("Internal join optimization error");

  TSourceTable* p = FindJoinSource(joinType, table);
  if (!p && joinType == 1) p = FindJoinSource(0, table);
  if (!p) return;
  ReverseJoin(joinType, p);
  const bool moveBefore = p->Joins.size() > 1;
  auto it = std::find_if(p->Joins.begin(), p->Joins.end(),
                         [&](const std::unique_ptr<TJoin>& j) { return j->Target == table; });
  if (it == p->Joins.end()) RaiseSqlError("Internal join optimization error");
  std::unique_ptr<TJoin> join = std::move(*it);
  p->Joins.erase(it);
  join->DropFilter();
  join->Source = table;
  join->Target = p;
  join->ReverseComparisons();
  if (join->JoinType == 3) join->JoinType = 2;
  table->Joins.push_back(std::move(join));
  MoveSourceTable(p, table, moveBefore);
}

void TDataQuery::MoveSourceTable(TSourceTable* a, TSourceTable* b, bool moveBefore) {
  auto find = [&](TSourceTable* t) {
    return std::find_if(SourceTables.begin(), SourceTables.end(),
                        [&](const std::unique_ptr<TSourceTable>& s) { return s.get() == t; });
  };
  auto ia = find(a);
  auto ib = find(b);
  if (ia == SourceTables.end() || ib == SourceTables.end()) RaiseSqlError("Internal join optimization error");
  if (!moveBefore) {
    std::iter_swap(ia, ib);
    return;
  }
  const size_t at = size_t(ia - SourceTables.begin());
  std::unique_ptr<TSourceTable> moved = std::move(*ib);
  SourceTables.erase(ib);
  SourceTables.insert(SourceTables.begin() + std::ptrdiff_t(std::min(at, SourceTables.size())), std::move(moved));
}

void TDataQuery::SwapJoinSides(TExpToken* node, TSourceTable*& left, TSourceTable*& right) {
  ReverseComparison(node);
  std::swap(left, right);
}

bool TDataQuery::IsJoinedTo(TSourceTable* from, TSourceTable* to) const {
  std::set<const TSourceTable*> seen;
  std::vector<TSourceTable*> pending{from};
  while (!pending.empty()) {
    TSourceTable* t = pending.back();
    pending.pop_back();
    if (!seen.insert(t).second) continue;
    for (auto& join : t->Joins) {
      if (join->JoinType == 0) continue;
      if (join->Target == to) return true;
      pending.push_back(join->Target);
    }
  }
  return false;
}

void TDataQuery::AddMultiTableCondition(TExpToken* condition) {
  sqlconditions::AndInto(MultiTableCondition, condition);
}

void TDataQuery::MirrorConstantFirstComparisons(TExpToken* node) {
  if (!node) return;
  if (IsComparison(node)) {
    if (!ContainsColumnReference(node->Left) && ContainsColumnReference(node->Right)) ReverseComparison(node);
    return;
  }
  if (node->Kind == ExpKind::Unary) MirrorConstantFirstComparisons(node->Left);
  else if (node->Kind == ExpKind::Binary) {
    MirrorConstantFirstComparisons(node->Left);
    MirrorConstantFirstComparisons(node->Right);
  }
}

void TDataQuery::ExtractWhereJoins() {
  if (!WhereExpression) return;
  if (ExtractJoinNode(WhereExpression, nullptr)) {
    WhereExpression = nullptr;
    HasWhere = 0;
  }
}

bool TDataQuery::ExtractJoinNode(TExpToken* node, TExpToken* parent) {
  if (!node) return false;
  node->Parent = parent;
  auto moveToMulti = [&] {
    AddMultiTableCondition(node);
    HasMultiTableCondition = 1;
    return true;
  };
  std::string name;
  if (node->Kind == ExpKind::Unary && node->Code == ExpCode::Not) {
    // A NOT over anything that spans tables is tested whole on every row
    // combination: taking its operand apart would lose the negation.
    if (GetReferencedTable(name, node)) return moveToMulti();
    MirrorConstantFirstComparisons(node->Left);
    return false;
  }
  if (node->Kind == ExpKind::Binary && (node->Code == ExpCode::And || node->Code == ExpCode::Or)) {
    if (node->Code == ExpCode::Or || IsOrOperation(node)) {
      if (GetReferencedTable(name, node)) return moveToMulti();
      MirrorConstantFirstComparisons(node);
      return false;
    }
    // An operand that left belongs to a join or the multi-table condition
    // at once: a complaint about the other operand must not leave the tree
    // pointing at it. An operand that stays may have put its own stayer in
    // its place: node's links are read again after each step.
    const bool leftGone = ExtractJoinNode(node->Left, node);
    if (leftGone) node->Left = nullptr;
    const bool rightGone = ExtractJoinNode(node->Right, node);
    if (rightGone) node->Right = nullptr;
    if (leftGone && rightGone) {
      ReleaseExpToken(node);
      return true;
    }
    if (leftGone || rightGone) {
      // The operand that stays takes the node's place. The node is not
      // overwritten with a copy of it: a parameter's node must stay the one
      // the statement binds.
      TExpToken* kept = leftGone ? node->Right : node->Left;
      kept->Parent = parent;
      if (!parent) WhereExpression = kept;
      else if (parent->Left == node) parent->Left = kept;
      else if (parent->Right == node) parent->Right = kept;
      node->Left = node->Right = nullptr;
      ReleaseExpToken(node);
    }
    return false;
  }
  if (IsComparison(node)) {
    const bool leftHas = ContainsColumnReference(node->Left);
    const bool rightHas = ContainsColumnReference(node->Right);
    if (leftHas && rightHas && MultipleSources) {
      std::string nl, nr;
      if (GetReferencedTable(nl, node->Left) || GetReferencedTable(nr, node->Right))
        RaiseSqlError(
            "The join condition cannot contain multiple table correlation names in either the left or right operand in "
            "WHERE or JOIN clause");
      // A column that names no table is unknown: binding tells so by name.
      if (nl.empty() || nr.empty() || SameAnsiText(nl, nr)) return false;
      TSourceTable* l = FindSourceTable(nl);
      TSourceTable* r = FindSourceTable(nr);
      if (!l || !r)
        RaiseSqlError("Internal join error attempting to validate table correlation names involved in join");
      if (l == r) return false;
      if (l->JoinLevel > r->JoinLevel) SwapJoinSides(node, l, r);
      node->Parent = nullptr;
      if (l->HasJoin(1, r)) {
        l->AddJoin(1, node, r);
        return true;
      }
      if (l->HasJoin(2, r) || r->HasJoin(2, l)) return moveToMulti();
      if (r->HasJoin(1, l)) {
        SwapJoinSides(node, l, r);
        l->AddJoin(1, node, r);
        return true;
      }
      const bool rTargeted = IsJoinTargetElsewhere(nullptr, r);
      if (rTargeted && IsJoinedTo(l, r)) {
        if (!IsInnerJoinTarget(nullptr, r)) return moveToMulti();
        TSourceTable* source = FindJoinSource(1, r);
        TJoin* join = source ? source->FindJoin(1, r) : nullptr;
        if (!join) RaiseSqlError("Internal join error attempting to combine join expressions");
        join->AddCondition(1, node);
        return true;
      }
      if (rTargeted && !IsJoinTargetElsewhere(nullptr, l)) {
        if ((StatementKind == StatementKind::Update || StatementKind == StatementKind::Delete) && l->JoinLevel == 1) {
          ReverseJoin(1, r);
          NumberSourceTables();
          l->AddJoin(1, node, r);
          return true;
        }
        SwapJoinSides(node, l, r);
        l->AddJoin(1, node, r);
        r->JoinLevel = uint16_t(l->JoinLevel + 1);
        r->SetJoinLevels();
        return true;
      }
      l->AddJoin(1, node, r);
      return true;
    }
    if (leftHas != rightHas && rightHas) ReverseComparison(node);
    if (GetReferencedTable(name, node)) return moveToMulti();
    return false;
  }
  if (node->Kind == ExpKind::Function || node->Kind == ExpKind::Predicate || node->Kind == ExpKind::Column) {
    if (GetReferencedTable(name, node)) return moveToMulti();
    return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Order and checks

void TDataQuery::NumberSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->JoinLevel = uint16_t(i + 1);
}

void TDataQuery::SortSourceTables() {
  // A lone table is in order already; the sort would still take and give
  // back a buffer on every preparation.
  if (SourceTables.size() > 1)
    std::stable_sort(SourceTables.begin(), SourceTables.end(),
                     [](const std::unique_ptr<TSourceTable>& a, const std::unique_ptr<TSourceTable>& b) {
                       return a->JoinLevel < b->JoinLevel;
                     });
  NumberSourceTables();
}

void TDataQuery::CheckJoinTargets() {
  for (auto& sourcePtr : SourceTables) {
    TSourceTable& source = *sourcePtr;
    for (size_t i = source.Joins.size(); i-- > 0;) {
      TJoin* join = source.Joins[i].get();
      if (!IsJoinTargetElsewhere(join, join->Target)) {
        if (join->JoinType == 0 && join->Target->JoinLevel == 1) source.Joins.erase(source.Joins.begin() + std::ptrdiff_t(i));
        continue;
      }
      if (join->JoinType != 0)
        RaiseSqlError("Internal join error - table correlation name " + Quoted(join->Target->CorrelationName) +
                      " is target of multiple join conditions in WHERE or JOIN clause");
      source.Joins.erase(source.Joins.begin() + std::ptrdiff_t(i));
    }
  }
  if (SourceTables.empty()) return;
  // Every table must be reached from the driving table, exactly once: a
  // table that the steps above left without an incoming join joins the
  // driving table's row combinations as a cross product, and a cycle (which
  // the navigation would follow for ever) is refused.
  TSourceTable* first = FirstSourceTable();
  // A lone table that joins nothing is reached once by being the driver; the
  // walk below would take two heap blocks on every preparation to say so.
  if (SourceTables.size() == 1 && first->Joins.empty()) return;
  for (auto& sourcePtr : SourceTables) {
    TSourceTable* t = sourcePtr.get();
    if (t == first) continue;
    bool targeted = false;
    for (auto& other : SourceTables)
      for (auto& join : other->Joins)
        if (join->Target == t) targeted = true;
    if (!targeted) first->AddJoin(0, nullptr, t);
  }
  std::set<const TSourceTable*> seen;
  std::vector<const TSourceTable*> pending{first};
  while (!pending.empty()) {
    const TSourceTable* t = pending.back();
    pending.pop_back();
    if (!seen.insert(t).second) RaiseSqlError("Internal join optimization error");
    for (auto& join : t->Joins) pending.push_back(join->Target);
  }
  if (seen.size() != SourceTables.size()) RaiseSqlError("Internal join optimization error");
}

bool TDataQuery::IsJoinTarget(uint8_t joinType, const TJoin* except, const TSourceTable* table) const {
  for (auto& source : SourceTables)
    for (auto& join : source->Joins)
      if (join.get() != except && join->Target == table && join->JoinType == joinType) return true;
  return false;
}

bool TDataQuery::IsJoinTargetElsewhere(const TJoin* except, const TSourceTable* table) const {
  for (auto& source : SourceTables)
    for (auto& join : source->Joins)
      if (join.get() != except && join->Target == table && join->JoinType != 0) return true;
  return false;
}

bool TDataQuery::IsInnerJoinTarget(const TJoin* except, const TSourceTable* table) const {
  return IsJoinTarget(1, except, table);
}

TSourceTable* TDataQuery::FindJoinSource(uint8_t joinType, const TSourceTable* table) const {
  for (auto& source : SourceTables)
    if (source->HasJoin(joinType, table)) return source.get();
  return nullptr;
}

TSourceTable* TDataQuery::FindInnerJoinRoot(TSourceTable* table) const {
  TSourceTable* t = table;
  for (size_t steps = 0; steps <= SourceTables.size(); ++steps) {
    TSourceTable* source = FindJoinSource(1, t);
    if (!source) return t;
    t = source;
  }
  return t;
}

// ---------------------------------------------------------------------------
// The driving table at run time

namespace {

// The path from the driving table down to table holds only inner joins and
// untyped links: making table the root keeps the meaning of the query.
bool PathHasOnlyInnerJoins(const TDataQuery& query, const TSourceTable* table) {
  const TSourceTable* t = table;
  for (size_t steps = 0; steps <= query.SourceTables.size(); ++steps) {
    const TSourceTable* source = nullptr;
    const TJoin* leading = nullptr;
    for (auto& s : query.SourceTables)
      for (auto& join : s->Joins)
        if (join->Target == t) {
          source = s.get();
          leading = join.get();
        }
    if (!source) return true;
    if (leading->JoinType != 0 && leading->JoinType != 1) return false;
    t = source;
  }
  return false;
}

TSourceTable* BestDrivingTable(TDataQuery& query) {
  TSourceTable* first = query.FirstSourceTable();
  TSourceTable* best = nullptr;
  uint32_t bestCount = 0;
  const bool changing =
      query.StatementKind == StatementKind::Update || query.StatementKind == StatementKind::Delete;
  for (auto& sourcePtr : query.SourceTables) {
    TSourceTable* s = sourcePtr.get();
    if (s == first || !query.IsInnerJoinTarget(nullptr, s)) continue;
    TSourceTable* source = query.FindJoinSource(1, s);
    if (!source || query.IsJoinTarget(2, nullptr, source)) continue;
    if (changing && query.FindInnerJoinRoot(s) == first) continue;
    if (!PathHasOnlyInnerJoins(query, s)) continue;
    const uint32_t count = s->Cursor->GetRecordCount();
    if (!best || count < bestCount) {
      best = s;
      bestCount = count;
    }
  }
  if (best && bestCount < first->Cursor->GetRecordCount()) return best;
  return nullptr;
}

}  // namespace

bool TDataQuery::ShouldReorderJoins() {
  if (NoJoinOptimize || SourceTables.size() < 2) return false;
  return BestDrivingTable(*this) != nullptr;
}

void TDataQuery::ReorderJoins() {
  if (TSourceTable* best = BestDrivingTable(*this)) {
    ReverseJoin(1, best);
    NumberSourceTables();
  }
}

bool TDataQuery::FirstJoinedRow() {
  TSourceTable* first = FirstSourceTable();
  return first && first->JoinFirst(0);
}

bool TDataQuery::NextJoinedRow() {
  TSourceTable* first = FirstSourceTable();
  return first && first->JoinNext();
}

bool TDataQuery::NextDriverRow() {
  TSourceTable* first = FirstSourceTable();
  return first && first->JoinNextTop();
}
