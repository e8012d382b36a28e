#include "db/sql/SourceTable.h"

#include <stdexcept>

#include "db/base/EngineUtils.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SpareFieldDescriptor.h"

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

TSourceTable::~TSourceTable() {
  FreeJoins();
  FreeRecordBuffer();
  Cursor.reset();  // closes it
  if (Directory) {
    // A destructor passes no failure on; the session frees the directory
    // with itself at the latest.
    try {
      Directory->DataSession()->CloseDataDir(Directory, false);
    } catch (const std::exception&) {
    }
    Directory = nullptr;
  }
}

bool TSourceTable::CursorIsOpen() const { return Cursor && Cursor->IsOpen(); }

void TSourceTable::OpenCursor(const std::function<bool(TDataCursor&)>& passwordCallback, bool requestLive) {
  TDataDirectory* home = Query && Query->Statement ? Query->Statement->Directory : nullptr;
  TDataSession* session = home ? home->DataSession() : nullptr;
  // Only a statement made to be parsed alone has no directory.
  if (!session) throw std::logic_error("a source table opened for a statement without a directory");
  if (!Directory) {
    std::string path;
    if (InMemory) {
      session->DoGetMemoryDirectory(path);
      Directory = session->OpenDataDir(DatabaseName, path, false);
    } else if (session->ServerSide()) {
      session->DoGetDatabaseDirectory(DatabaseName, path);
      Directory = session->OpenDataDir(DatabaseName, path, false);
    } else {
      Directory = session->OpenDataDir("", DatabaseName, false);
    }
  }
  Cursor = std::make_unique<TDataCursor>(Directory);
  Cursor->SetTableName(TableName);
  Cursor->SetReadOnly(!requestLive);
  Cursor->SetExclusive(false);
  Cursor->SetInMemory(InMemory != 0);
  Cursor->SetRecordNumberOrder(true);
  // A statement moves its sources before it reads them (a key lookup, a
  // scan from the start, a write's return to its place); only a live
  // SELECT result is handed to the caller as it stands after the open, on
  // its first record. (Writing statements ask for live cursors too.)
  const bool handedOver = !Query || (Query->StatementKind == StatementKind::Select && Query->RequestLive);
  Cursor->SetOpenUnread(!handedOver);
  Cursor->SetPasswordCallback(passwordCallback);
  try {
    Cursor->OpenCursor();
  } catch (...) {
    Cursor->SetPasswordCallback(nullptr);
    throw;
  }
  Cursor->SetPasswordCallback(nullptr);
  FreeRecordBuffer();
}

uint16_t TSourceTable::GetFieldPosition(std::string_view name) const {
  return Cursor ? Cursor->GetTableFieldPosition(name) : 0;
}

void TSourceTable::GetFirstField(uint16_t& number, std::string& name) const {
  number = 0;
  name.clear();
  TSpareFieldDescriptor spare;
  if (const TFieldDescriptor* field = Cursor ? Cursor->TableFieldDescriptor(1, spare) : nullptr) {
    number = 1;
    name = field->Name();
  }
}

void TSourceTable::AllocateRecordBuffer() {
  FreeRecordBuffer();
  if (!Cursor) return;
  RecordSize = Cursor->RecordBufferSize();
  RecordBuffer.assign(RecordSize, 0);
}

void TSourceTable::SetTableName(const std::string& name) {
  if (CursorIsOpen()) return;
  // Cut and converted in the one copy: a statement names its tables afresh
  // on every preparation.
  std::string path = ConvertPathDelimiters(std::string(name, 0, kMaxSqlName));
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
