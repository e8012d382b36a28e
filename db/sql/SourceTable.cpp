#include "db/sql/SourceTable.h"

#include "db/base/EngineUtils.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

TJoin::TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t joinType)
    : Source(source), JoinType(joinType), Target(target), Condition(condition) {}

TJoin::~TJoin() { FreeExpressionTree(Condition); }

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

TSourceTable::~TSourceTable() {
  FreeJoins();
  FreeRecordBuffer();
}

bool TSourceTable::CursorIsOpen() const { return Cursor != nullptr; }

void TSourceTable::SetTableName(const std::string& name) {
  if (CursorIsOpen()) return;
  std::string path = ConvertPathDelimiters(name.substr(0, kMaxSqlName));
  if (path == TableName) return;
  TDataDirectory* directory = Query && Query->Statement ? Query->Statement->Directory : nullptr;
  TDataSession* session = directory ? directory->DataSession() : nullptr;
  bool serverSide = session && session->ServerSide();

  TableName = ExtractBaseName(path, ".DAT");
  if (InMemory) {
    DatabaseName = "Memory";
  } else if (IsPathQualified(path)) {
    size_t end = path.size();
    while (end > 0 && !IsPathDelimiter(path[end - 1]) && path[end - 1] != kDriveDelimiter) --end;
    std::string folder = path.substr(0, end);
    while (!folder.empty() && IsPathDelimiter(folder.back())) folder.pop_back();
    if (serverSide)
      while (!folder.empty() && IsPathDelimiter(folder.front())) folder.erase(0, 1);
    DatabaseName = folder;
  } else if (directory) {
    DatabaseName = serverSide ? directory->DatabaseName() : directory->DirectoryPath();
  } else {
    DatabaseName.clear();
  }
  if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
  if (CursorIsOpen()) return;
  CorrelationName = name.substr(0, kMaxSqlName);
}

void TSourceTable::FreeJoins() {
  while (!Joins.empty()) Joins.pop_back();
}

void TSourceTable::FreeRecordBuffer() {
  RecordBuffer.clear();
  RecordBuffer.shrink_to_fit();
  RecordSize = 0;
}

TJoinExpression::TJoinExpression(TDataQuery* query, TSourceTable* source, TExpToken* condition,
                                 uint8_t joinType)
    : Query(query), JoinType(joinType), Source(source), Condition(condition) {}

TJoinExpression::~TJoinExpression() { FreeExpressionTree(Condition); }
