// TDataQuery::Execute and the UNION steps of a run: each statement kind goes
// to its executor. A kind whose executor is not part of the engine yet is
// refused with a clear error instead of doing part of its work.
#include <chrono>

#include "db/base/EngineErrors.h"
#include "db/sql/DataQuery.h"

namespace {

[[noreturn]] void RaiseNotRunnable(uint8_t kind) {
  RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", GetStatementKindName(kind) + " statements cannot be executed yet");
}

}  // namespace

void TDataQuery::Execute(TDataCursor*& result) {
  result = nullptr;
  ExecutionTime = 0;
  RowsAffected = 0;
  const auto start = std::chrono::steady_clock::now();
  switch (StatementKind) {
    case StatementKind::Insert:
      if (InsertFromSelect) {
        RefreshSourceTables();
        RefreshAutoIncTables();
        ExecuteInsertSelect();
      } else {
        ExecuteInsertValues();
      }
      break;
    case StatementKind::Update:
    case StatementKind::Delete:
      // Joined targets wait for the join walk.
      if (MultipleSources) RaiseNotRunnable(StatementKind);
      if (HasWhere) CheckWhereExpression();
      RefreshSourceTables();
      RefreshAutoIncTables();
      if (StatementKind == StatementKind::Update) ExecuteUpdate();
      else ExecuteDelete();
      break;
    case StatementKind::CreateTable: ExecuteCreateTable(); break;
    case StatementKind::AlterTable: ExecuteAlterTable(); break;
    case StatementKind::DropTable: ExecuteDropTable(); break;
    case StatementKind::CreateIndex: ExecuteCreateIndex(); break;
    case StatementKind::DropIndex: ExecuteDropIndex(); break;
    case StatementKind::StartTransaction: ExecuteStartTransaction(); break;
    case StatementKind::Rollback: ExecuteRollback(); break;
    case StatementKind::Commit: ExecuteCommit(); break;
    default: RaiseNotRunnable(StatementKind);
  }
  ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TDataQuery::AppendUnionResults() { RaiseNotRunnable(StatementKind); }

void TDataQuery::SortResultForOrderBy() { RaiseNotRunnable(StatementKind); }
