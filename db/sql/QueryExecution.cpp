// TDataQuery::Execute: one prepared query run and timed, by statement kind:
// SELECT (SelectExecution.cpp), INSERT, UPDATE and DELETE
// (DataChangeExecution.cpp), the definition and transaction statements
// (DefinitionExecution.cpp). A kind whose executor is not part of the
// engine yet is refused with a clear error instead of doing part of its
// work.
#include "db/base/EngineErrors.h"
#include "db/sql/DataQuery.h"
#include "platform/Clock.h"

namespace {

[[noreturn]] void RaiseNotRunnable(uint8_t kind) {
  RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", GetStatementKindName(kind) + " statements cannot be executed yet");
}

}  // namespace

void TDataQuery::Execute(TDataCursor*& result) {
  result = nullptr;
  ExecutionTime = 0;
  RowsAffected = 0;
  const uint32_t start = GetTickCount();
  switch (StatementKind) {
    case StatementKind::Select:
      ExecuteSelectRun();
      result = ResultCursor;
      break;
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
      ExecuteDataChangeRun();
      break;
    case StatementKind::CreateTable: ExecuteCreateTable(); break;
    case StatementKind::AlterTable: ExecuteAlterTable(); break;
    case StatementKind::DropTable: ExecuteDropTable(); break;
    case StatementKind::CreateIndex: ExecuteCreateIndex(); break;
    case StatementKind::DropIndex: ExecuteDropIndex(); break;
    case StatementKind::StartTransaction: ExecuteStartTransaction(); break;
    case StatementKind::Rollback: ExecuteRollback(); break;
    case StatementKind::Commit: ExecuteCommit(); break;
    default:
      RaiseNotRunnable(StatementKind);
  }
  const uint32_t end = GetTickCount();
  ExecutionTime = end > start ? (end - start) / 1000.0 : 0;
}
