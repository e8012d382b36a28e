// TDataQuery: the object model (construction, reset, lists), the statement
// dispatcher and the shapes every statement parser shares.
#include "db/sql/DataQuery.h"

#include <algorithm>
#include <cstdint>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/QueryStatement.h"

std::string GetStatementKindName(uint8_t kind) {
  switch (kind) {
    case StatementKind::Select: return "SELECT";
    case StatementKind::Insert: return "INSERT";
    case StatementKind::Update: return "UPDATE";
    case StatementKind::Delete: return "DELETE";
    case StatementKind::CreateTable: return "CREATE TABLE";
    case StatementKind::AlterTable: return "ALTER TABLE";
    case StatementKind::DropTable: return "DROP TABLE";
    case StatementKind::CreateIndex: return "CREATE INDEX";
    case StatementKind::DropIndex: return "DROP INDEX";
    case StatementKind::StartTransaction: return "START TRANSACTION";
    case StatementKind::Rollback: return "ROLLBACK";
    case StatementKind::Commit: return "COMMIT";
    default: return "UNKNOWN";
  }
}

void RaiseSqlError(const std::string& message) {
  RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", message);
}

// ---------------------------------------------------------------------------
// Object model

TDataQuery::TDataQuery(TQueryStatement* statement) : Statement(statement) {}

// The query may be only partly filled when a complaint ended its parse, so any of the lists can be
// empty here. CloseResult may follow FreeSourceTables because it does not touch a result cursor
// that belongs to a source table; it only drops the pointer.
TDataQuery::~TDataQuery() {
  StopWords.clear();
  FreeSourceTables();
  FreeAutoIncTables();
  FreeJoinExpressions();
  // A destructor passes no failure on; the session frees the directory with
  // itself at the latest.
  try {
    CloseResult();
  } catch (const std::exception&) {
  }
  FreeResultFields();
  FreeUpdateFields();
  FreeUpdateValues();
  FreeCreateFields();
  FreeCreateIndexes();
  FreeOrderByFields();
  FreeGroupByFields();
  // The expression trees hang on raw pointers, so unlike the lists nothing would free them by
  // itself.
  FreeExpressionTree(WhereExpression);
  FreeExpressionTree(HavingExpression);
  FreeExpressionTree(MultiTableCondition);
  FreeResidualCondition();
  FreePendingWhereFilters();
}

namespace {

// Frees the objects of a list from the last to the first.
template <typename T>
void FreeBackwards(std::vector<std::unique_ptr<T>>& list) {
  while (!list.empty()) list.pop_back();
}

}  // namespace

void TDataQuery::FreeSourceTables() {
  // A join's destruction drops its filter from its target's cursor, so every
  // join goes before any table.
  for (auto& source : SourceTables) source->FreeJoins();
  // The tables go from first to last while the vector keeps its length, so the slots already freed
  // are null until the clear below.
  for (auto& source : SourceTables) source.reset();
  SourceTables.clear();
}

void TDataQuery::FreeAutoIncTables() { FreeBackwards(AutoIncTables); }

void TDataQuery::FreeJoinExpressions() { FreeBackwards(JoinExpressions); }
void TDataQuery::FreeResultFields() { FreeBackwards(ResultFields); }
void TDataQuery::FreeUpdateFields() { FreeBackwards(UpdateFields); }
void TDataQuery::FreeUpdateValues() { FreeBackwards(UpdateValues); }
void TDataQuery::FreeCreateFields() { FreeBackwards(CreateFields); }

void TDataQuery::FreeCreateIndexes() {
  FreeBackwards(CreateIndexes);
  // The text index is held apart from the list, so emptying CreateIndexes does not reach it.
  TextIndex.reset();
}

void TDataQuery::FreeOrderByFields() { FreeBackwards(OrderByFields); }
void TDataQuery::FreeGroupByFields() { FreeBackwards(GroupByFields); }

// ParseStatement calls this before it knows the statement's kind. The parsers append to the lists,
// which are not emptied here, so a query that is to be parsed again needs them freed first.
void TDataQuery::Reset() {
  IsSubQuery = 0;
  // The member and the namespace share a name. Before :: only namespaces and types are looked up,
  // so the right side still means the constant.
  StatementKind = StatementKind::None;
  Parenthesized = 0;
  ExecutionTime = 0;
  RowsAffected = 0;
  Distinct = 0;
  HasAverage = 0;
  AverageCountColumns = 0;
  HasExpressionColumns = 0;
  HasBlobExpressionColumn = 0;
  HasMultiTableCondition = 0;
  HasResidualCondition = 0;
  MultipleSources = 0;
  NoJoinOptimize = 0;
  HasWhere = 0;
  HasHaving = 0;
  HasOrderBy = 0;
  OrderByFromIndex = 0;
  OrderByIndex = 255;
  OrderByOnExpression = 0;
  HasGroupBy = 0;
  OrderByMatchesGrouping = 0;
  AggregatesOnly = 0;
  CountStarOnly = 0;
  HavingPresent = 0;
  LiveResult = 0;
  ResultIsSourceCursor = 0;
  InMemory = 0;
  InsertFromSelect = 0;
  SourcesLeftReset = 0;
  InsertSelectQuery = nullptr;
  IsUnionPart = 0;
  HasUnion = 0;
  UnionAll = 1;
  UnionQuery = nullptr;
  UnionMaster = nullptr;
  TargetTableName.clear();
  IndexName.clear();
  WithLocks = 0;
  Encrypted = 0;
  Password.clear();
  LanguageId = 0;
  SortId = 0;
  BlobBlockSize = 512;
  Description.clear();
  UserMajorVersion = 1;
  UserMinorVersion = 0;
  LastAutoInc = -1;
  NoAutoInc = 0;
  NoBackup = 0;
  // No clause can yield this 0, as ParseCommitInterval refuses anything below 1.
  CommitInterval = 0;
  CommitFlush = 0;
  // The Given flags tell a written clause from a default: a value equal to its default looks the
  // same in the field either way.
  EncryptionGiven = 0;
  LanguageGiven = 0;
  SortGiven = 0;
  BlobBlockSizeGiven = 0;
  DescriptionGiven = 0;
  UserMajorVersionGiven = 0;
  UserMinorVersionGiven = 0;
  CommitIntervalGiven = 0;
  TopCount = -1;
  IfExists = 0;
  IfNotExists = 0;
  FirstAggregateRow = 0;
  StopWords.clear();
  StopWordsGiven = 0;
  SpaceChars = TCharSet();
  IncludeChars = TCharSet();
  SelectStar = 0;
}

void TDataQuery::CloseResult() {
  if (!ResultIsSourceCursor) {
    // Must come before the delete and before the key and signature are cleared: whether the table
    // may stay as a spare is judged by them, on the open table.
    KeepResultTable();
    delete ResultCursor;  // closes it
  }
  ResultSpareKey.clear();
  ResultSignature.clear();
  ResultFieldSerial = 0;
  ResultCursor = nullptr;
  FillColumns.clear();
  // Cleared along with the columns: a later cursor could be allocated at the old one's address and
  // pass for the one FillColumns was worked out for.
  FillResult = nullptr;
  if (ResultDirectory) {
    TDataDirectory* directory = ResultDirectory;
    // Cleared before the call, so that if closing raises, a second CloseResult, such as the
    // destructor's, does not release the directory twice.
    ResultDirectory = nullptr;
    directory->DataSession()->CloseDataDir(directory, false);
  }
}

uint16_t TDataQuery::GetProgressStepPercent() const {
  TDataSession* session = Statement ? Statement->GetSession() : nullptr;
  return session ? session->GetProgressStepPercent() : 100;
}

void TDataQuery::NotifyStatement(TDataDirectory* directory) const {
  TDataSession* session = Statement ? Statement->GetSession() : nullptr;
  if (!session) return;
  // Indexed by statement kind. CREATE INDEX (8) shares category 4 with CREATE TABLE (5), and DROP
  // INDEX (9) shares 6 with DROP TABLE (7).
  static constexpr int8_t kCategory[] = {-1, 0, 1, 2, 3, 4, 5, 6, 4, 6};
  // The lower bound keeps the -1 of kind 0 from being passed on as 255; the upper one keeps the
  // transaction kinds, 10 to 12, from reading past the table's end.
  if (StatementKind >= 1 && StatementKind <= 9) session->DoStatementNotify(directory, uint8_t(kCategory[StatementKind]));
}

TSourceTable* TDataQuery::FirstSourceTable() const {
  return SourceTables.empty() ? nullptr : SourceTables.front().get();
}

// All queries of a statement share this lexer, so a parser that calls ParseStatement for a nested
// query goes on at the token where that one stopped.
TExpressionParser& TDataQuery::Lexer() const { return *Statement->Lexer; }

// ---------------------------------------------------------------------------
// Common shapes

void TDataQuery::Raise(const std::string& message) const { Lexer().RaiseParseError(message); }

// The prefix brings the opening quote and this adds the token and the closing one: on the token
// FOO, ParseInsert complains "INTO keyword expected, instead found 'FOO'". Call it before the
// lexer moves past the offending token.
void TDataQuery::RaiseFound(const std::string& prefix) const {
  Raise(prefix + Lexer().GetTokenText() + "'");
}

int32_t TDataQuery::TokenInteger() const {
  // Integer tokens are digits only; one too large for 32 bits is the run
  // time's conversion failure, as for any integer text.
  std::string text = Lexer().GetTokenText();
  // The limit is checked after each digit, so at most 2147483647 is ever multiplied by ten. That
  // stays far inside 64 bits however long the token is.
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) RaiseConvertError("'%s' is not a valid integer value", text);
  }
  return int32_t(value);
}

uint16_t TDataQuery::TokenWord(const std::string& tooLarge) const {
  // A number beyond 16 bits is refused with the clause's own complaint
  // rather than cut to some other, valid-looking value.
  const std::string text = Lexer().GetTokenText();
  uint32_t value = 0;
  for (char c : text) {
    // Stops anything but plain digits, a sign or a decimal point included, with the same complaint
    // as a number that is too large.
    if (c < '0' || c > '9') RaiseFound(tooLarge);
    value = value * 10 + uint32_t(c - '0');
    // 65535 passes and 65536 does not. As the value is at most 65535 before each step, the largest
    // sum is 655359, which 32 bits hold easily.
    if (value > UINT16_MAX) RaiseFound(tooLarge);
  }
  return uint16_t(value);
}

// Leaves the lexer on the token after the reference. *inMemory is only ever set, not cleared, so
// the caller has to start it at 0.
std::string TDataQuery::ParseTableReference(uint8_t* inMemory, const std::string& prefix) {
  TExpressionParser& lexer = Lexer();
  // A bare MEMORY is taken as the keyword here, so a table of that name has to be written quoted,
  // as [MEMORY].
  if (lexer.IsKeyword("MEMORY")) {
    if (inMemory) *inMemory = 1;
    lexer.NextToken();
  }
  if (!lexer.IsNameToken()) RaiseFound(prefix);
  // Each part is cut on its own, so a name in two parts can reach 255 + 1 + 255 = 511 characters.
  std::string text = lexer.GetTokenText().substr(0, kMaxSqlName);
  lexer.NextToken();
  if (lexer.IsTokenType('\\')) {
    lexer.NextToken();
    if (!lexer.IsNameToken()) RaiseFound(prefix);
    text += "\\" + lexer.GetTokenText().substr(0, kMaxSqlName);
    lexer.NextToken();
  }
  return text;
}

// With no correlation name written, the source keeps the one it has; the probe in ParseUpdate
// relies on that.
void TDataQuery::ParseCorrelation(TSourceTable* source, const std::vector<std::string_view>& stopWords) {
  TExpressionParser& lexer = Lexer();
  if (lexer.IsKeyword("AS")) {
    lexer.NextToken();
    if (!lexer.IsNameToken()) RaiseFound("Symbol or string expected after AS keyword, instead found '");
    // The stop words do not count after AS, where a name must follow: UPDATE t AS SET SET a = 1
    // gives t the correlation name SET.
    source->SetCorrelationName(lexer.GetTokenText());
    lexer.NextToken();
    return;
  }
  if (!lexer.IsNameToken()) return;
  // A stop word is left as the current token for the clause it starts. A quoted one such as
  // [WHERE] is no keyword and becomes the correlation name.
  for (std::string_view word : stopWords)
    if (lexer.IsKeyword(word)) return;
  source->SetCorrelationName(lexer.GetTokenText());
  lexer.NextToken();
}

// The source may stand in SourceTables itself, hence the comparison by address. Call this once its
// correlation name has been read, since an earlier call would test another name.
void TDataQuery::CheckCorrelationName(TSourceTable* source) {
  for (auto& other : SourceTables)
    if (other.get() != source && SameAnsiText(other->CorrelationName, source->CorrelationName))
      Raise("Duplicate table correlation name '" + source->CorrelationName + "' found in source tables");
}

// Depending on the form, t.c sets the table and column names, c the column name alone and 3 the
// column number alone. The other outputs are left as they were, so the caller must have given them
// their empty values.
void TDataQuery::ParseColumnReference(std::string& tableName, std::string& columnName,
                                      uint16_t& columnNumber, const std::string& missing) {
  TExpressionParser& lexer = Lexer();
  if (lexer.IsNameToken()) {
    std::string text = lexer.GetTokenText().substr(0, kMaxSqlName);
    lexer.NextToken();
    if (lexer.IsTokenType('.')) {
      tableName = text;
      lexer.NextToken();
      columnName = lexer.GetTokenText().substr(0, kMaxSqlName);
      lexer.NextToken();
    } else {
      columnName = text;
    }
  } else if (lexer.IsTokenType(TokenKind::Integer)) {
    // A position past 65535 cannot name a select item; it is kept as the
    // largest one, which preparation refuses, rather than cut to a smaller
    // position that would name some other column.
    columnNumber = uint16_t(std::min<int32_t>(TokenInteger(), UINT16_MAX));
    lexer.NextToken();
  } else {
    RaiseFound(missing);
  }
}

// ---------------------------------------------------------------------------
// Dispatch

uint8_t TDataQuery::RecognizeStatementKind(TExpressionParser& lexer, uint8_t* parenthesized) {
  // This function is static and has no query to call RaiseFound on, so the complaint is built here
  // from the lexer passed in.
  auto found = [&lexer](const std::string& prefix) {
    lexer.RaiseParseError(prefix + lexer.GetTokenText() + "'");
  };
  // The parenthesis is passed over, so ParseSelect starts on the SELECT keyword with or without
  // one; Parenthesized records that a closing one is due.
  if (lexer.IsTokenType('(')) {
    lexer.NextToken();
    if (parenthesized) *parenthesized = 1;
    if (!lexer.IsKeyword("SELECT")) found("SELECT keyword expected, instead found '");
    return StatementKind::Select;
  }
  if (lexer.IsKeyword("SELECT")) return StatementKind::Select;
  if (lexer.IsKeyword("INSERT")) return StatementKind::Insert;
  if (lexer.IsKeyword("UPDATE")) return StatementKind::Update;
  if (lexer.IsKeyword("DELETE")) return StatementKind::Delete;
  // Kinds told by two words leave the lexer on the second, not the first. For CREATE UNIQUE INDEX
  // that is UNIQUE, so ParseCreateIndex still sees the option.
  if (lexer.IsKeyword("CREATE")) {
    lexer.NextToken();
    if (lexer.IsKeyword("TABLE")) return StatementKind::CreateTable;
    for (const char* word : {"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"})
      if (lexer.IsKeyword(word)) return StatementKind::CreateIndex;
    found("TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, instead found '");
  }
  if (lexer.IsKeyword("ALTER")) {
    lexer.NextToken();
    if (lexer.IsKeyword("TABLE")) return StatementKind::AlterTable;
    found("TABLE keyword expected, instead found '");
  }
  if (lexer.IsKeyword("DROP")) {
    lexer.NextToken();
    if (lexer.IsKeyword("TABLE")) return StatementKind::DropTable;
    if (lexer.IsKeyword("INDEX")) return StatementKind::DropIndex;
    found("TABLE or INDEX keyword expected, instead found '");
  }
  if (lexer.IsKeyword("START")) {
    lexer.NextToken();
    if (lexer.IsKeyword("TRANSACTION")) return StatementKind::StartTransaction;
    found("TRANSACTION keyword expected, instead found '");
  }
  if (lexer.IsKeyword("ROLLBACK")) return StatementKind::Rollback;
  if (lexer.IsKeyword("COMMIT")) return StatementKind::Commit;
  found("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found '");
  return StatementKind::None;  // not reached
}

void TDataQuery::ParseStatement(uint8_t isSubQuery, uint8_t isUnionPart, TDataQuery* unionMaster) {
  // Returns before anything is reset and before the lexer moves.
  if (Executed) return;
  // Sub-selects and UNION parts parse recursively: a hostile text must not
  // be able to exhaust the stack.
  struct TDepth {
    // The counter belongs to the statement and is shared by its queries. The destructor gives the
    // level back even when a parser raises, so a failed parse does not use up depth for the next
    // one.
    int& Depth;
    explicit TDepth(int& depth) : Depth(++depth) {}
    ~TDepth() { --Depth; }
  } depth(Statement->ParseDepth);
  if (depth.Depth > TQueryStatement::kMaxQueryNesting) Raise("Queries nested too deeply in " + Lexer().ContextName);
  Reset();
  // Stored only now because Reset clears all three.
  IsSubQuery = isSubQuery;
  IsUnionPart = isUnionPart;
  UnionMaster = unionMaster;
  TExpressionParser& lexer = Lexer();
  // A part after UNION must be a query too: any other statement there would
  // run as part of what the caller takes for a SELECT.
  if (isUnionPart && !lexer.IsTokenType('(') && !lexer.IsKeyword("SELECT"))
    RaiseFound("SELECT keyword expected, instead found '");
  // Set before the kind's parser runs, as CheckStatementEnd names the statement by it.
  StatementKind = RecognizeStatementKind(lexer, &Parenthesized);
  switch (StatementKind) {
    case StatementKind::Select: ParseSelect(); break;
    case StatementKind::Insert: ParseInsert(); break;
    case StatementKind::Update: ParseUpdate(); break;
    case StatementKind::Delete: ParseDelete(); break;
    case StatementKind::CreateTable: ParseCreateTable(); break;
    case StatementKind::AlterTable: ParseAlterTable(); break;
    case StatementKind::DropTable: ParseDropTable(); break;
    case StatementKind::CreateIndex: ParseCreateIndex(); break;
    case StatementKind::DropIndex: ParseDropIndex(); break;
    case StatementKind::StartTransaction: ParseStartTransaction(); break;
    case StatementKind::Rollback: ParseRollback(); break;
    case StatementKind::Commit: ParseCommit(); break;
  }
}

// After a ';' the lexer stands on whatever follows, which is not examined here. For DELETE FROM t
// COMMIT FLUSH NOAUTOINC the complaint reads "End of DELETE statement expected, instead found
// 'NOAUTOINC'".
void TDataQuery::CheckStatementEnd() {
  TExpressionParser& lexer = Lexer();
  if (lexer.IsTokenType(';')) {
    lexer.NextToken();
    return;
  }
  if (lexer.IsTokenType(TokenKind::End)) return;
  Raise("End of " + GetStatementKindName(StatementKind) + " statement expected, " + "instead found '" +
        lexer.GetTokenText() + "'");
}
