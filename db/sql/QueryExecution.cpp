// TDataQuery::Execute and the UNION steps of a run. The executors of each
// statement kind are not part of the engine yet: until they are, running a
// prepared statement other than a transaction statement is refused with a
// clear error instead of doing part of its work.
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
  RaiseNotRunnable(StatementKind);
}

void TDataQuery::AppendUnionResults() { RaiseNotRunnable(StatementKind); }

void TDataQuery::SortResultForOrderBy() { RaiseNotRunnable(StatementKind); }
