#include "db/sql/QueryStatement.h"

#include <stdexcept>

#include "db/base/EngineErrors.h"
#include "db/engine/DataDirectory.h"
#include "db/sql/DataQuery.h"

TQueryStatement::TQueryStatement(TDataDirectory* directory)
    : Directory(directory), Lexer(std::make_unique<TExpressionParser>(this, this)) {
  CreateQueries();
}

TQueryStatement::~TQueryStatement() { FreeQueries(); }

TDataSession* TQueryStatement::GetSession() const { return Directory ? Directory->DataSession() : nullptr; }

void TQueryStatement::CreateQueries() {
  FreeQueries();
  Queries.push_back(std::make_unique<TDataQuery>(this));
  MasterQuery = Queries.front().get();
}

void TQueryStatement::FreeQueries() {
  // The parameter nodes live in the queries' trees.
  Parameters.clear();
  while (!Queries.empty()) Queries.pop_back();
  MasterQuery = nullptr;
}

void TQueryStatement::AddQuery(std::unique_ptr<TDataQuery> query) { Queries.push_back(std::move(query)); }

void TQueryStatement::SetMaxRowCount(int32_t count) {
  if (count == MaxRowCount) return;
  MaxRowCount = count;
  if (MasterQuery) MasterQuery->MaxRowCount = count;
}

void TQueryStatement::ParseMaster() {
  Parameters.clear();
  try {
    MasterQuery->ParseStatement(0, 0, nullptr);
  } catch (...) {
    // The failed trees went back to the pool with their '?' nodes.
    Parameters.clear();
    throw;
  }
  StatementKind = MasterQuery->StatementKind;
}

void TQueryStatement::ParseText(std::string_view text) {
  Lexer->ErrorCode = ZEFTAR_SQLPARSE;
  Lexer->ErrorTableName.clear();
  Lexer->ContextName = "SQL statement";
  if (!MasterQuery || MasterQuery->StatementKind != 0 || Queries.size() > 1) CreateQueries();
  InScript = 0;
  Lexer->SetText(text);
  Lexer->NextToken();
  ParseMaster();
}

bool TQueryStatement::AtEndOfText() const { return Lexer->IsTokenType(TokenKind::End); }

bool TQueryStatement::ParseNextStatement() {
  if (AtEndOfText()) return false;
  InScript = 1;
  CreateQueries();
  Lexer->ContextName = "SQL statement";
  ParseMaster();
  return true;
}

void TQueryStatement::AddParameter(TExpToken* node) { Parameters.push_back(node); }

TDataQuery* TQueryStatement::ParseSubSelect(TExpressionParser& parser) {
  // Every query of the statement reads from its one lexer.
  if (&parser != Lexer.get()) throw std::logic_error("a sub-select parsed from another statement's text");
  auto query = std::make_unique<TDataQuery>(this);
  TDataQuery* subQuery = query.get();
  AddQuery(std::move(query));
  subQuery->IsSubQuery = 1;
  subQuery->ParseStatement(1, 0, nullptr);
  return subQuery;
}
