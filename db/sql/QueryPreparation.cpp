// TDataQuery::Prepare: a parsed query made ready to run, once for any
// number of runs. Tables are opened, names bound, clauses checked against
// each other, and a SELECT decides how it delivers its rows: the source
// cursor itself (a live result) or a result table.
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

bool TDataQuery::HasOnlyAggregates() const {
  if (ResultFields.empty()) return false;
  for (auto& field : ResultFields)
    if (field->AggregateKind == AggregateKind::None && !(field->IsExpression && !ContainsColumnReference(field->Expression)))
      return false;
  return true;
}

bool TDataQuery::IsCountStarOnly() const {
  return SourceTables.size() == 1 && ResultFields.size() == 1 &&
         ResultFields.front()->AggregateKind == AggregateKind::Count && ResultFields.front()->CountStar;
}

namespace {

// Binds the WHERE clause, the multi-table condition and every join
// condition over the source tables, once the join graph has taken the
// clause apart, so that their names and types are checked at preparation.
void BindConditions(TDataQuery& query) {
  if (query.HasWhere) query.CheckWhereExpression();
  query.CheckMultiTableCondition();
  query.CheckJoinConditions();
}

// The join graph of SELECT, UPDATE and DELETE, with WHERE taken apart into
// joins, the multi-table condition and the single-table conditions.
void BuildJoinGraph(TDataQuery& query) {
  // A constant written first (NULL = col, 1 < col) is turned round before
  // the conditions are typed, which look at the column first.
  for (auto& join : query.JoinExpressions) TDataQuery::MirrorConstantFirstComparisons(join->Condition);
  TDataQuery::MirrorConstantFirstComparisons(query.HavingExpression);
  query.LinkSourceTables();
  query.ApplyJoinExpressions();
  query.ResolveRightOuterJoins();
  if (query.HasWhere) query.ExtractWhereJoins();
}

}  // namespace

void TDataQuery::Prepare() {
  FillResult = nullptr;
  switch (StatementKind) {
    case StatementKind::Select: {
      if (Distinct && HasGroupBy) Distinct = 0;
      OpenSourceTables();
      ExpandSelectList();
      OpenAutoIncTables();
      if (!HasGroupBy) {
        if (HavingPresent) RaiseSqlError("A GROUP BY clause must exist in order to use the HAVING clause");
        AggregatesOnly = HasOnlyAggregates() ? 1 : 0;
        if (AggregatesOnly) HasGroupBy = 1;
        CountStarOnly = IsCountStarOnly() ? 1 : 0;
      }
      if (RequestLive) FindOrderByIndex();
      if (CanReturnLiveResult()) {
        LiveResult = ResultIsSourceCursor = 1;
        if (HasWhere) ExtractWhereJoins();
        SortSourceTables();
        BindConditions(*this);
        TSourceTable& source = *FirstSourceTable();
        TDataCursor& cursor = *source.Cursor;
        if (!IsSubQuery && !IsUnionPart) {
          cursor.SetQueryTable(true);
          if (cursor.QueryTable() == cursor.RecordNumberOrder() && cursor.DataTable())
            cursor.DataTable()->IncPlainCursorCount();
        }
        SetLiveResultFields();
        ResultCursor = &cursor;
        cursor.SetIndexNumber(OrderByIndex);
        break;
      }
      LiveResult = ResultIsSourceCursor = 0;
      AllocateSourceBuffers();
      BuildJoinGraph(*this);
      BindConditions(*this);
      if (HasHaving) {
        BindHavingAggregates();
        CheckHavingExpression();
      }
      SortSourceTables();
      CheckJoinTargets();
      if (HasOrderBy) ResolveOrderBy();
      if (HasGroupBy && !AggregatesOnly) ResolveGroupBy(GroupByFields);
      else if (Distinct) CheckDistinctColumns();
      LocateTargetTable();
      CreateResultTable();
      break;
    }
    case StatementKind::Insert: {
      OpenSourceTables();
      AllocateSourceBuffers();
      if (TSourceTable* target = FirstSourceTable()) NotifyStatement(target->Directory);
      if (InsertFromSelect) AddInsertSelectValues();
      ResolveUpdateFields(true);
      ResolveUpdateValues();
      OpenAutoIncTables();
      break;
    }
    case StatementKind::Update:
    case StatementKind::Delete: {
      OpenSourceTables();
      OpenAutoIncTables();
      AllocateSourceBuffers();
      BuildJoinGraph(*this);
      BindConditions(*this);
      if (HasHaving) {
        BindHavingAggregates();
        CheckHavingExpression();
      }
      SortSourceTables();
      if (TSourceTable* target = FirstSourceTable()) NotifyStatement(target->Directory);
      CheckJoinTargets();
      if (StatementKind == StatementKind::Update) {
        ResolveUpdateFields(false);
        ResolveUpdateValues();
      }
      OpenAutoIncTables();
      break;
    }
    case StatementKind::CreateTable:
    case StatementKind::AlterTable:
    case StatementKind::DropTable:
    case StatementKind::CreateIndex:
    case StatementKind::DropIndex:
      LocateTargetTable();
      break;
    default:
      break;
  }
}
