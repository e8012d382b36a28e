#include "db/sql/QueryStatement.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/expr/ExpToken.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SqlExpressionServices.h"

namespace {

// Copies each bound value into its parameter node (BindParameters, local).
void BindLocalParameters(std::vector<TExpToken*>& parameters, uint16_t count,
                         const TFieldDescriptor* const* descriptors, const uint8_t* values);

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory* directory)
    : Directory(directory), Lexer(std::make_unique<TExpressionParser>(this, this)) {
  InstallSqlExpressionServices();
  CreateQueries();
}

TQueryStatement::~TQueryStatement() {
  // The result's cursor lives on the server's statement: let go first.
  CloseRetiredResults();
  CloseRemoteResult();
  if (RemoteStatementId) RemoteFree();
  FreeQueries();
}

TDataSession* TQueryStatement::GetSession() const { return Directory ? Directory->DataSession() : nullptr; }

bool TQueryStatement::IsRemote() const {
  TDataSession* session = GetSession();
  return session && session->Remote();
}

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

void TQueryStatement::AddParameter(TExpToken* node) {
  // Only the first statement of a script is bound; a parameter of a later
  // one, or one beyond the values given, holds NULL rather than an untyped
  // value that the evaluator would read as something.
  node->IsNull = 1;
  Parameters.push_back(node);
}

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

// ---------------------------------------------------------------------------
// Preparing and running

void TQueryStatement::Prepare(std::string_view text) {
  if (IsRemote()) return RemotePrepare(text);
  LiveResult = ResultIsSourceCursor = SelectStar = 0;
  ParseText(text);
  PrepareQueries();
}

void TQueryStatement::PrepareQueries() {
  TDataQuery& master = *MasterQuery;
  StatementKind = master.StatementKind;
  if (master.StatementKind == StatementKind::Select) {
    master.RequestLive = RequestLive;
    master.MaxRowCount = MaxRowCount;
  } else {
    master.RequestLive = 1;
    master.MaxRowCount = -1;
  }
  // Sub-selects and later UNION parts are ready before the queries that use
  // them. Preparing a query may add none to the list, but index, not
  // iterator, in case a step ever does.
  for (size_t i = Queries.size(); i-- > 0;) Queries[i]->Prepare();
  LiveResult = master.LiveResult;
  ResultIsSourceCursor = master.ResultIsSourceCursor;
  SelectStar = master.SelectStar;
  DoStatementInfoCallback();
}

bool TQueryStatement::AnyUnion() const {
  return std::any_of(Queries.begin(), Queries.end(),
                     [](const std::unique_ptr<TDataQuery>& q) { return q->HasUnion || q->IsUnionPart; });
}

void TQueryStatement::RunQuery(TDataQuery& query, TDataCursor*& result) {
  if (executor_) executor_(query, result);
  else query.Execute(result);
}

void TQueryStatement::ExecuteQueries(TDataCursor*& result) {
  double time = 0;
  TDataQuery& master = *MasterQuery;
  // A lone query (the master) answers for itself: no walk of the list for
  // a statement run once a row.
  const bool anyUnion = Queries.size() == 1 ? (master.HasUnion || master.IsUnionPart) : AnyUnion();
  for (size_t i = Queries.size(); i-- > 1;) {
    TDataQuery& query = *Queries[i];
    TDataCursor* scratch = nullptr;
    RunQuery(query, scratch);
    if (anyUnion && query.HasUnion && !query.IsUnionPart) {
      query.AppendUnionResults();
      query.SortResultForOrderBy();
    }
    time += query.ExecutionTime;
  }
  RunQuery(master, result);
  time += master.ExecutionTime;
  // A UNION's master adds the rows of its parts to its own: its result
  // then holds every row the statement gives.
  if (anyUnion && master.StatementKind == StatementKind::Select && master.HasUnion && !master.IsUnionPart) {
    master.AppendUnionResults();
    master.SortResultForOrderBy();
  }
  ExecutionTime = time;
  RowsAffected = master.RowsAffected;
}

void TQueryStatement::Execute(TDataCursor*& result, uint16_t count, uint8_t progressWanted, const uint8_t* values,
                              const TFieldDescriptor* const* descriptors) {
  if (IsRemote()) return RemoteExecute(result, count, progressWanted, values, descriptors);
  (void)progressWanted;  // the remote request carries it; a local run always reports
  result = nullptr;
  InScript = 0;
  // Known local here: bound without asking again.
  if (count > 0) BindLocalParameters(Parameters, count, descriptors, values);
  ExecuteQueries(result);
  double time = ExecutionTime;
  int32_t rows = RowsAffected;
  int32_t saved = rows;
  while (!AtEndOfText()) {
    InScript = 1;
    // The cursor of an earlier statement goes with its queries.
    result = nullptr;
    CreateQueries();
    Lexer->ContextName = "SQL statement";
    ParseMaster();
    PrepareQueries();
    ExecuteQueries(result);
    time += ExecutionTime;
    switch (MasterQuery->StatementKind) {
      case StatementKind::StartTransaction: saved = rows; break;
      case StatementKind::Rollback: rows = saved; break;
      default: rows += RowsAffected; break;
    }
    ExecutionTime = time;
    RowsAffected = rows;
  }
}

int32_t TQueryStatement::BindParameters(uint16_t count, const TFieldDescriptor* const* descriptors,
                                        const uint8_t* values) {
  if (IsRemote()) return RemoteBindParameters(count, descriptors, values);
  BindLocalParameters(Parameters, count, descriptors, values);
  return 0;
}

namespace {

void BindLocalParameters(std::vector<TExpToken*>& parameters, uint16_t count,
                         const TFieldDescriptor* const* descriptors, const uint8_t* values) {
  constexpr uint16_t kMaxParameters = TQueryStatement::kMaxParameters;
  if (count > kMaxParameters)
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                     "Maximum number of parameters (" + std::to_string(kMaxParameters) + ") exceeded");
  const size_t n = std::min<size_t>(count, parameters.size());
  if (n > 0 && (!descriptors || !values))
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "Parameter values expected, instead found nothing");
  for (size_t i = 0; i < n; ++i) {
    const TFieldDescriptor* d = descriptors[i];
    if (!d)
      RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "Parameter descriptor expected for parameter " + std::to_string(i + 1));
    TExpToken* token = parameters[i];
    const uint8_t* at = values + d->RecordOffset();
    token->DataType = d->DataType();
    token->SubType = d->SubType();
    token->IsNull = at[0] == 0 ? 1 : 0;
    if (d->DataType() != DataType::Blob) {
      // A statement run once a row binds values of the same sizes each run.
      const uint8_t size = d->PhysicalSize();
      if (token->ValueSize != size) token->SetValueSize(size);
      token->Scale = d->PhysicalDecimals();
      // The common sizes as moves of their own: a copy of a size known only
      // at run time costs several times a 4- or 8-byte move, per parameter
      // per row.
      switch (size) {
        case 4: std::memcpy(token->Value, at + 1, 4); break;
        case 8: std::memcpy(token->Value, at + 1, 8); break;
        default: std::memcpy(token->Value, at + 1, size); break;
      }
      continue;
    }
    // A BLOB parameter: a 32-bit length and a pointer to the bytes.
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    std::memcpy(&length, at + 1, sizeof length);
    std::memcpy(&bytes, at + 1 + sizeof length, sizeof bytes);
    token->Scale = 0;
    if (length > 0 && !bytes) length = 0;  // a length without bytes reads as empty
    if (d->SubType() == SubType::Memo) {
      token->SetValueSize(length + 1);
      token->Value[length] = 0;
    } else {
      token->SetValueSize(length);
    }
    if (length) std::memcpy(token->Value, bytes, length);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Callback invokers

bool TQueryStatement::DoPasswordCallback() { return PasswordCallback ? PasswordCallback(*this) : false; }

void TQueryStatement::DoProgressCallback(uint16_t percent, uint8_t& abort) {
  if (ProgressCallback) ProgressCallback(*this, percent, abort);
}

void TQueryStatement::DoStatementInfoCallback() {
  if (StatementInfoCallback) StatementInfoCallback(*this, StatementKind, LiveResult, ResultIsSourceCursor, SelectStar);
}

void TQueryStatement::DoNotifyCallback(uint16_t value) {
  if (NotifyCallback) NotifyCallback(*this, value);
}
