#pragma once
// TDataQuery: one parsed SQL query.
//
// A query is the statement itself (the master query of a TQueryStatement), a
// part after UNION, a sub-select inside an expression, or the SELECT of an
// INSERT. Every query belongs to its statement's query list. The parsers
// below fill the parse fields from the statement's one lexer; preparation and
// execution complete the rest (the fields they own are marked so).
//
// Parsing is recursive descent, one parser per statement kind, pulling
// tokens from the lexer. There is no keyword table and no reserved word: a
// word is a keyword only where a parser asks for it, and only when written
// as a bare identifier ([ORDER] or "ORDER" is always a name). Every
// complaint raises ZEFTAR_SQLPARSE with the complaint as its message; the
// first one ends the parse and leaves the query partly filled (it is freed
// with the statement's queries).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/base/TextWords.h"
#include "db/expr/CompiledCondition.h"
#include "db/expr/CompiledValue.h"
#include "db/sql/CreateDefinitions.h"
#include "db/sql/QueryFields.h"
#include "db/sql/SourceTable.h"

class TDataCursor;
class TDataDirectory;
class TIndexDescriptor;
class TExpToken;
class TExpressionParser;
class TFilter;
class TQueryStatement;

// Statement kinds.
namespace StatementKind {
constexpr uint8_t None = 0;
constexpr uint8_t Select = 1;
constexpr uint8_t Insert = 2;
constexpr uint8_t Update = 3;
constexpr uint8_t Delete = 4;
constexpr uint8_t CreateTable = 5;
constexpr uint8_t AlterTable = 6;
constexpr uint8_t DropTable = 7;
constexpr uint8_t CreateIndex = 8;
constexpr uint8_t DropIndex = 9;
constexpr uint8_t StartTransaction = 10;
constexpr uint8_t Rollback = 11;
constexpr uint8_t Commit = 12;
}  // namespace StatementKind

// "SELECT", "INSERT", ... "COMMIT"; "UNKNOWN" for any other value.
std::string GetStatementKindName(uint8_t kind);

// Raises ZEFTAR_SQLPARSE with message as the error's message item: the one
// road of every complaint of preparation.
[[noreturn]] void RaiseSqlError(const std::string& message);

// Marks the parameters of an optimised copy as plain constants: the copy
// is made for one run, after the values are bound.
void FreezeParameters(TExpToken* node);

// Names, texts and passwords of the query objects keep at most this many
// characters.
constexpr size_t kMaxSqlName = 255;

class TDataQuery {
 public:
  // Made and freed with every statement prepared: its block waits on a
  // shelf of the thread for the next statement's (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TDataQuery>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TDataQuery>::Give(block, size); }
  explicit TDataQuery(TQueryStatement* statement);
  ~TDataQuery();
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // A query is made for every statement: its members are placed to leave
  // few padding holes, which keeps it within the allocator's small blocks
  // (1,032 bytes with glibc), a cheaper allocation than a larger one.
  TQueryStatement* Statement = nullptr;
  TDataDirectory* ResultDirectory = nullptr;  // preparation: result or target table's directory
  uint8_t Executed = 0;  // while set, ParseStatement leaves the query unchanged
  uint8_t IsSubQuery = 0;
  uint8_t StatementKind = StatementKind::None;
  uint8_t Parenthesized = 0;
  uint8_t RequestLive = 0;
  int32_t RowsAffected = 0;
  int32_t MaxRowCount = -1;
  double ExecutionTime = 0;
  uint8_t Distinct = 0;
  uint8_t HasAverage = 0;
  uint16_t AverageCountColumns = 0;
  uint8_t HasExpressionColumns = 0;
  uint8_t HasBlobExpressionColumn = 0;
  uint8_t HasMultiTableCondition = 0;
  uint8_t HasResidualCondition = 0;
  uint8_t MultipleSources = 0;
  uint8_t NoJoinOptimize = 0;
  uint8_t HasWhere = 0;
  uint8_t HasHaving = 0;
  uint8_t HasOrderBy = 0;
  uint8_t OrderByFromIndex = 0;
  uint8_t OrderByIndex = 255;  // 255: record order
  uint8_t OrderByOnExpression = 0;
  std::vector<std::unique_ptr<TOrderByField>> OrderByFields;
  uint8_t OrderByNoCase = 0;
  uint8_t HasGroupBy = 0;
  std::vector<std::unique_ptr<TGroupByField>> GroupByFields;
  uint8_t OrderByMatchesGrouping = 0;
  uint8_t AggregatesOnly = 0;
  uint8_t CountStarOnly = 0;
  uint8_t HavingPresent = 0;
  uint8_t LiveResult = 0;
  uint8_t ResultIsSourceCursor = 0;
  // A live result whose WHERE narrowed its cursor's key range: the range
  // goes before the next run places the conditions again.
  uint8_t RangeFromWhere = 0;
  uint8_t InMemory = 0;
  uint8_t InsertFromSelect = 0;
  // The last run was INSERT ... VALUES, after the sources' reset: they
  // hold nothing a next such run would reset.
  uint8_t SourcesLeftReset = 0;
  TDataQuery* InsertSelectQuery = nullptr;  // owned by the statement's queries
  uint8_t IsUnionPart = 0;
  uint8_t HasUnion = 0;
  uint8_t UnionAll = 1;
  TDataQuery* UnionQuery = nullptr;   // the query after this one's UNION
  TDataQuery* UnionMaster = nullptr;  // the query before this UNION part
  std::string TargetTableName;
  std::string IndexName;
  TDataCursor* ResultCursor = nullptr;  // owned unless ResultIsSourceCursor (see CloseResult)
  uint8_t HasBlobColumns = 0;
  uint8_t WithLocks = 0;
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;  // in order of appearance
  std::vector<std::unique_ptr<TSourceTable>> AutoIncTables;
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
  std::vector<std::unique_ptr<TCreateField>> CreateFields;
  std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  TExpToken* WhereExpression = nullptr;      // owned
  TExpToken* HavingExpression = nullptr;     // owned
  TExpToken* MultiTableCondition = nullptr;  // owned; preparation
  TExpToken* ResidualCondition = nullptr;    // owned; preparation
  // The residual condition flattened for a single source, built at its
  // first row of a run; null when it does not compile (the tree serves).
  std::unique_ptr<TCompiledCondition> CompiledResidual;
  bool ResidualCompileTried = false;
  // The record INSERT ... VALUES builds, kept between runs (a run per row
  // of a bulk insert).
  std::vector<uint8_t> InsertRecord;
  uint32_t WhereFilterHandle = 0;
  uint32_t ResultFilterHandle = 0;
  TFilter* WhereFilter = nullptr;   // the last WHERE filter added to a source cursor
  TFilter* ResultFilter = nullptr;  // an IN sub-select's filter on ResultCursor
  // The conditions of one WHERE pass bound for cursor filters, one filter
  // per table once the pass is done (owned until then).
  std::vector<std::pair<TSourceTable*, TExpToken*>> PendingWhereFilters;
  // The WHERE conditions of this run that an index serves, placed by the
  // first pass: the second pass, which places the others, passes them by.
  std::vector<const TExpToken*> IndexedWhereConditions;
  std::string Password;
  uint16_t LanguageId = 0;
  uint16_t SortId = 0;
  uint16_t BlobBlockSize = 512;
  uint8_t Encrypted = 0;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoInc = -1;  // -1: not given
  uint8_t NoAutoInc = 0;
  uint8_t NoBackup = 0;
  int32_t CommitInterval = 0;
  uint8_t CommitFlush = 0;
  uint8_t EncryptionGiven = 0;
  uint8_t LanguageGiven = 0;
  uint8_t SortGiven = 0;
  uint8_t BlobBlockSizeGiven = 0;
  uint8_t DescriptionGiven = 0;
  uint8_t UserMajorVersionGiven = 0;
  uint8_t UserMinorVersionGiven = 0;
  uint8_t CommitIntervalGiven = 0;
  int32_t TopCount = -1;  // -1: no TOP
  uint8_t IfExists = 0;
  uint8_t IfNotExists = 0;
  uint8_t FirstAggregateRow = 0;
  std::vector<std::string> StopWords;
  uint8_t StopWordsGiven = 0;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
  uint8_t SelectStar = 0;

  // ---- Object model ------------------------------------------------------
  // Sets back every parse field (not the lists, the result cursor and
  // directory, RequestLive, MaxRowCount, Executed and OrderByNoCase).
  void Reset();
  TSourceTable* FirstSourceTable() const;
  // Closes and frees the result cursor unless it belongs to a source table,
  // and releases the result directory.
  void CloseResult();
  uint16_t GetProgressStepPercent() const;
  // Tells the session's statement hook which kind of statement runs in
  // directory (nothing for the transaction statements).
  void NotifyStatement(TDataDirectory* directory) const;
  TExpressionParser& Lexer() const;
  void FreeSourceTables();
  void FreeAutoIncTables();
  void FreeJoinExpressions();
  void FreeResultFields();
  void FreeUpdateFields();
  void FreeUpdateValues();
  void FreeCreateFields();
  void FreeCreateIndexes();
  void FreeOrderByFields();
  void FreeGroupByFields();

  // ---- Dispatch ------------------------------------------------------------
  // Parses one statement from the lexer's current token. Sub-selects and the
  // SELECT of an INSERT pass IsSubQuery 1; the part after UNION passes
  // IsUnionPart 1 and the query before it.
  void ParseStatement(uint8_t isSubQuery, uint8_t isUnionPart, TDataQuery* unionMaster);
  // A ';' (consumed) or the end of the text must stand here.
  void CheckStatementEnd();
  // Recognises the statement kind on the lexer's current token, leaving the
  // lexer where the kind's parser starts (see ParseStatement). Raises the
  // dispatcher's complaints.
  static uint8_t RecognizeStatementKind(TExpressionParser& lexer, uint8_t* parenthesized = nullptr);

  // ---- SELECT --------------------------------------------------------------
  void ParseSelect();
  void ParseInto();
  void CountOpenParentheses(int& counter);
  void ParseJoins(int& counter);
  void ParseWhere();
  void ParseGroupBy();
  void ParseHaving();
  void ParseOrderBy();
  void ParseSelectOptions();
  void ParseTop();
  void ParseWithLocks();
  void ParseLanguage();
  void ParseEncryption();
  void ParseNoJoinOptimize();
  void ParseUnion();
  // Another source table of the query with the same correlation name.
  void CheckCorrelationName(TSourceTable* source);

  // ---- INSERT, UPDATE, DELETE --------------------------------------------
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseNoAutoInc();
  void ParseCommitInterval();
  void ParseInsertOptions();
  void ParseUpdateOptions();
  void ParseDeleteOptions();

  // ---- Clause expressions -------------------------------------------------
  void ParseSelectItem(TResultField* item);
  void ParseInsertColumn(TUpdateField* field);
  void ParseUpdateColumn(TUpdateField* field);
  void ParseInsertValue(TUpdateValue* value);
  void ParseUpdateValue(TUpdateValue* value);
  void ParseCreateColumn(TCreateField* field, uint8_t typeRequired);
  void ParseIndexColumn(TCreateIndex* index);
  int32_t ParseNextAutoInc();
  void ParseStopWords(std::string& text);
  void ParseCharSet(std::string& text);
  void ParseIndexName(std::string& tableName, std::string& indexName);
  TExpToken* ParseJoinCondition();
  void ParseWhereExpression(uint8_t allowSubSelects);
  void ParseHavingExpression();

  // ---- CREATE TABLE, CREATE INDEX ----------------------------------------
  void ParseCreateTable();
  void ParseCreateIndex();
  void ParseCreateTableOptions();
  void ParseTextIndexClause();
  void ParseDescriptionClause();
  void ParseBlobBlockSizeClause();
  void ParseUserVersionClause();
  void ParseLastAutoIncClause();
  void ParseIndexOptions(TCreateIndex* index);
  void ParseIndexColumns(TCreateIndex* index);
  void ParseCompressClause(TCreateIndex* index);

  // ---- Preparation and running -------------------------------------------
  // Prepares the parsed query once for any number of runs: opens its
  // tables, binds its names, checks its clauses and decides how a SELECT
  // delivers its rows (the source cursor itself, or a result table).
  void Prepare();
  // Runs the prepared query; sets ExecutionTime and RowsAffected and gives
  // the result cursor (null for a statement without one).
  void Execute(TDataCursor*& result);
  // The rows of the UNION parts after this query, added to its result, and
  // the result put in ORDER BY order.
  void AppendUnionResults();
  void SortResultForOrderBy();
  // Every select item is an aggregate or an expression without columns.
  bool HasOnlyAggregates() const;
  // The select list is COUNT(*) alone.
  bool IsCountStarOnly() const;

  // ---- Column lookup -------------------------------------------------------
  // Names compare without regard to case. Lookups never raise.
  // An empty name gives the first source table.
  TSourceTable* FindSourceTable(const std::string& correlationName) const;
  // The source table that has the column (the first in source order without
  // a correlation name); FieldNumber receives its position. "*" or an empty
  // column gives the table alone.
  TSourceTable* FindColumnSource(const std::string& correlationName, const std::string& columnName,
                                 uint16_t& fieldNumber) const;
  TSourceTable* FindColumnSource(const std::string& correlationName, const std::string& columnName) const;
  // Without a correlation name a result column also matches by its result
  // name (Alias), aggregates included.
  TResultField* FindResultField(bool includeAggregates, const std::string& columnName, uint16_t& resultFieldNumber,
                                const std::string& correlationName) const;

  // ---- Expression callbacks --------------------------------------------------
  // Column binders of ResolveExpression (data: the query).
  static bool BindSourceColumn(void* query, TExpToken* token);
  // The token takes field fieldNumber of source: its table, number and type.
  static bool BindSourceField(TSourceTable* source, uint16_t fieldNumber, TExpToken* token);
  static bool BindResultColumn(void* query, TExpToken* token);
  // Data: the sub-select; binds the token to its one result column.
  static bool BindSubSelectColumn(void* query, TExpToken* token);
  // Column-value callbacks of EvaluateExpression (owner: the query). The
  // source one reads the token's table at its current record; the result
  // one reads the record buffer given as context with ResultCursor.
  static void GetSourceColumnValue(void* query, void* record, TExpToken* token);
  static void GetResultColumnValue(void* query, void* record, TExpToken* token);

  // ---- Clause checks and evaluators ----------------------------------------
  void CheckWhereExpression();
  void CheckMultiTableCondition();
  void CheckJoinCondition(TExpToken* condition);
  void CheckJoinConditions();
  void CheckHavingExpression();
  bool EvaluateMultiTableCondition();
  bool EvaluateResidualCondition();
  // The residual condition flattened for the single source's row buffer
  // (compiled at the first ask of a run); null when the tree evaluator
  // serves it.
  const TCompiledCondition* SourceResidual();
  void FreeResidualCondition();
  bool EvaluateHaving(uint8_t* record);
  // The caller releases the token (ReleaseExpToken).
  TExpToken* EvaluateSourceExpression(const TExpToken* expression);
  static TExpToken* EvaluateResultExpression(TDataQuery& query, uint8_t* record, const TExpToken* expression);
  TExpToken* EvaluateConstantExpression(const TExpToken* expression);
  // The expression flattened to read the single source's row buffer in
  // place; null when it does not compile (the tree evaluator serves).
  std::unique_ptr<TCompiledValue> CompileSourceValue(const TExpToken* expression);

  // ---- The statement's callbacks ----------------------------------------------
  // The password callback of every source cursor: the statement's answer.
  bool RequestPassword();
  // Passes a running query's progress on; abort becomes non-zero when the
  // caller asks to stop.
  void ReportProgress(uint16_t percent, uint8_t& abort);

  // ---- Select list -----------------------------------------------------------
  // "*" and "t.*" expanded, every item bound, typed and named; the limits
  // and the aggregate and UNION rules checked.
  void ExpandSelectList();
  // One result column per visible field of source, inserted at position
  // (which advances).
  void AddSourceColumns(TSourceTable* source, size_t& position);
  void MakeResultColumnName(const std::string& columnName, const std::string& alias, std::string& name,
                            const TResultField* self, uint8_t aggregateKind) const;
  static void SuffixResultColumnName(const std::string& base, uint32_t suffix, std::string& name);

  // ---- Source and result tables --------------------------------------------
  void OpenSourceTables();
  void OpenAutoIncTables();
  void AllocateSourceBuffers();
  void RefreshSourceTables();
  void RefreshAutoIncTables();
  void LocateTargetTable();
  void CreateResultTable();
  // A private result table is made once per layout and session, not once
  // per statement: the statement's end keeps it open in its directory as a
  // spare (TDataDirectory::KeepSpareTable) and the next statement with the
  // same result layout opens that. Key: the layout ("" when the result is
  // not kept); signature: the table's own fields and indexes as opened,
  // which must be unchanged for the table to be kept.
  std::string ResultSpareKey;
  std::string ResultSignature;
  // The data file's field definition serial under which the signature's
  // field descriptors were the table's (0: none known). While the file
  // still shows it, its descriptors are those bytes, and the keep check
  // compares the rest of the signature only.
  uint64_t ResultFieldSerial = 0;
  // The result table's fields and indexes as the open cursor has them.
  static std::string ResultTableSignature(TDataCursor& cursor);
  // Whether the open cursor's table has that signature. fieldSerial: as
  // ResultFieldSerial, for the signature's field descriptors.
  static bool HasResultTableSignature(TDataCursor& cursor, std::string_view signature, uint64_t fieldSerial = 0);
  // Keeps the result table as a spare when it may be; never raises.
  void KeepResultTable() noexcept;
  bool ComputeOrderByMatchesGrouping() const;
  bool CanReturnLiveResult() const;
  void FindOrderByIndex();
  static bool IndexMatchesOrderBy(TSourceTable* source, const TIndexDescriptor& wanted, bool allowLonger,
                                  const TIndexDescriptor& candidate);
  void SetLiveResultFields();

  // ---- Column resolution ---------------------------------------------------
  void ResolveOrderBy();
  void ResolveGroupBy(std::vector<std::unique_ptr<TGroupByField>>& list);
  void CheckDistinctColumns();
  void AddInsertSelectValues();
  void ResolveUpdateFields(bool expandStar);
  void AddUpdateFields(TSourceTable* source);
  void ResolveUpdateValues();

  // ---- Running INSERT, UPDATE and DELETE (DataChangeExecution.cpp) -------
  // The target is the first source table. Outside a transaction the bulk
  // executors run in a transaction of their own that commits every
  // CommitInterval records.
  // Resets the filters, binds the clauses again and refreshes the tables as
  // the statement kind needs, then runs its executor.
  void ExecuteDataChangeRun();
  void ExecuteInsertValues();
  void ExecuteInsertSelect();
  void ExecuteUpdate();
  void ExecuteDelete();

  // ---- Running definition and transaction statements (DefinitionExecution.cpp)
  void ExecuteCreateTable();
  void ExecuteAlterTable();
  void ExecuteDropTable();
  void ExecuteCreateIndex();
  void ExecuteDropIndex();
  void ExecuteStartTransaction();
  void ExecuteRollback();
  void ExecuteCommit();
  // The located target cursor set up for a definition statement.
  void PrepareDefinitionCursor();
  TDataDirectory* TransactionDirectory() const;

  // ---- Join analysis (preparation) and join order (run) --------------------
  void LinkSourceTables();
  void ApplyJoinExpressions();
  TSourceTable* FindJoinPartner(TExpToken* condition, TSourceTable* target);
  void ResolveRightOuterJoins();
  void ExtractWhereJoins();
  bool ExtractJoinNode(TExpToken* node, TExpToken* parent);
  void SwapJoinSides(TExpToken* node, TSourceTable*& left, TSourceTable*& right);
  bool IsJoinedTo(TSourceTable* from, TSourceTable* to) const;
  void AddMultiTableCondition(TExpToken* condition);
  void SortSourceTables();
  void NumberSourceTables();
  void CheckJoinTargets();
  bool ShouldReorderJoins();
  void ReorderJoins();
  void ReverseJoin(uint8_t joinType, TSourceTable* table);
  void MoveSourceTable(TSourceTable* a, TSourceTable* b, bool moveBefore);
  bool IsJoinTargetElsewhere(const TJoin* except, const TSourceTable* table) const;
  bool IsInnerJoinTarget(const TJoin* except, const TSourceTable* table) const;
  bool IsJoinTarget(uint8_t joinType, const TJoin* except, const TSourceTable* table) const;
  TSourceTable* FindJoinSource(uint8_t joinType, const TSourceTable* table) const;
  TSourceTable* FindInnerJoinRoot(TSourceTable* table) const;
  bool FirstJoinedRow();
  bool NextJoinedRow();
  bool NextDriverRow();

  // ---- WHERE optimiser -------------------------------------------------------
  // Pass 1 (firstPass) places the conditions an index serves, pass 2 the rest.
  void ApplyWhereToSources(bool firstPass);
  void ApplyWhereNode(bool firstPass, TExpToken* node);
  void ApplyConditionToSource(bool firstPass, const TExpToken* condition, TSourceTable* table);
  // A live result's condition as key ranges of its cursor's index, term by
  // term of its ANDs; true when every term became one.
  bool NarrowRangeToCondition(TDataCursor& cursor, const TExpToken* condition);
  void InstallPendingWhereFilters();
  void FreePendingWhereFilters();
  // A SELECT of one table whose WHERE holds "column = value" (ANDed with
  // anything) on the single field of its primary or a unique index, with a
  // value that is not NULL, of a type whose keys order as its values do:
  // the record with that key is looked up in the index (no bitmap over the
  // table) and the whole WHERE is tested on it alone. True when the run
  // goes that way; otherwise the cursor is back in record order and
  // nothing is placed.
  bool ApplyPointLookup();
  // What ApplyPointLookup asks before it looks at the WHERE's values: false
  // when it surely takes the usual way.
  bool PointLookupMayServe() const;
  // The source cursor stands on the index the last point lookup used.
  uint8_t PointLookupIndexSet = 0;
  uint32_t PointRow = 0;
  // The record found (or none), served to the walk as keyed rows.
  TKeyedRows PointRows;
  // The key record the lookup is asked with, then the image it finds: one
  // block, as a statement prepared for one run makes them once.
  std::vector<uint8_t> PointBuffers;
  // True when the subtree refers to more than one table; name: the one it
  // refers to ("" for none). Binds the columns on the way.
  bool GetReferencedTable(std::string& name, TExpToken* node);
  static bool CombineReferencedTables(const std::string& a, const std::string& b, std::string& name);
  bool IsJoinComparison(TExpToken* node);
  void AddResidualCondition(TExpToken* condition);

  // ---- Aggregates and grouping ---------------------------------------------
  void ComputeExpressionColumns(uint8_t* record);
  static void AccumulateAggregateValue(uint8_t kind, uint8_t dataType, bool accumulatorIsNull, uint8_t* accumulator,
                                       const uint8_t* value, uint8_t decimals);
  void BindHavingAggregates();
  TResultField* FindAggregateResultField(const TExpToken* aggregate);
  static void ConvertAggregateInput(uint8_t aggregateKind, uint8_t dataType, uint8_t* value);
  // Sort callbacks (data: the query).
  static bool AccumulateAggregates(void* query, bool first, uint8_t* row, uint8_t* group);
  static bool FinishAverages(void* query, bool first, uint8_t* row, uint8_t* group);
  static bool HavingFilterCallback(void* query, bool first, uint8_t* row, uint8_t* group);

  // ---- SELECT execution ------------------------------------------------------
  // The memory a GROUP BY run may hold its groups in while it reads; past
  // it the rest of the rows go to the result table one by one.
  static size_t GroupFoldBytes;
  // INSERT and UPDATE store a column's value straight into the row where
  // the cursor's put would do nothing more (on by default; tests turn it
  // off to compare the files with those of the cursor's put).
  static bool PlainFieldPuts;
  void ExecuteSelectRun();
  void ExecuteSelect();
  void ExecuteAggregateSelect();
  void RemoveUnionDuplicates();
  void FillResultRecord(uint8_t* record);
  // The source field types FillResultRecord copies from, one per result
  // field, read once per run rather than once per row.
  struct TFillColumn {
    uint8_t Present = 0;  // the source table has the field
    uint8_t DataType = 0;
    uint8_t AutoInc = 0;
    // A plain column whose result field is laid out as its source field:
    // its stored bytes are carried over as reading and putting the value
    // would leave them (1: fixed width, 2: text), without either call.
    uint8_t Carry = 0;
    uint8_t Size = 0;
    uint16_t From = 0;  // the field's offset in the source's record buffer
    uint16_t To = 0;    // and in the result's
  };
  std::vector<TFillColumn> FillColumns;
  // What FillColumns was worked out for: the runs of a prepared statement
  // keep it while the result cursor and the sources' row buffers stay (a
  // table's fields do not change while the statement holds it open).
  const TDataCursor* FillResult = nullptr;
  size_t FillSourceBytes = 0;
  void PrepareResultFill();
  // PrepareResultFill unless FillColumns still serves.
  void PrepareResultFillOnce();
  void LockSources();
  void UnlockSources();
  // A SELECT's run keeps each source table's read lock from its first read
  // to its end (TDataCursor::HoldReadLock), and lets it go while the
  // progress callback runs.
  void HoldSourceReads();
  void ReleaseSourceReads();
  uint8_t SourceReadsHeld = 0;
  void ResetSourceFilters();
  void ReleaseSourceBlobs();
  // Restricts the result to the rows that satisfy expression over its one
  // column (IN and NOT IN with a sub-select).
  void ApplyResultFilter(const TExpToken* expression);
  TExpToken* BuildResultFilterExpression(const TExpToken* node);
  // Comparisons that have their only column reference on the right turned
  // round, so that typing sees the column first.
  static void MirrorConstantFirstComparisons(TExpToken* node);

  // ---- ALTER TABLE, DROP, transactions ------------------------------------
  void ParseAlterTable();
  void ParseAlterTableOptions();
  void ParseNoBackupClause();
  void ParseDropTable();
  void ParseDropIndex();
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();

 private:
  // The common shapes of the statement parsers.
  [[noreturn]] void RaiseFound(const std::string& prefix) const;
  [[noreturn]] void Raise(const std::string& message) const;
  // A table reference: [MEMORY] name [ \ name ]. Sets MEMORY on *inMemory;
  // complains with prefix (the text before the token) when a name is missing.
  std::string ParseTableReference(uint8_t* inMemory, const std::string& prefix);
  // Bare correlation names must not be any of the stop words.
  void ParseCorrelation(TSourceTable* source, const std::vector<std::string_view>& stopWords);
  void ParseSourceList(const std::vector<std::string_view>& stopWords, const std::string& tableMissing);
  void ParseColumnReference(std::string& tableName, std::string& columnName, uint16_t& columnNumber,
                            const std::string& missing);
  void ParseColumnClauses(TCreateField* field, bool alter);
  std::string ParseColumnValue(const std::string& missing);
  // [CONSTRAINT name] [options] PRIMARY KEY [(columns) [COMPRESS ...]]: a
  // definition has options, columns and compression, a DROP none of them.
  TCreateIndex* ParsePrimaryKey(bool definition);
  void ParseIfNotExists();
  void ParseIfExists();
  int32_t TokenInteger() const;
  // The integer token as 16 bits; tooLarge is the complaint's prefix for a
  // number that does not fit.
  uint16_t TokenWord(const std::string& tooLarge) const;
};
