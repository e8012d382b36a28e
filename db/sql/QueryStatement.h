#pragma once
// TQueryStatement: the engine's handle of one SQL text, one statement or a
// ';'-separated script.
//
// The statement owns the one lexer that every query of the text reads from
// (sub-selects included), the list of queries of the statement being run
// (the master query first, then every UNION part, sub-select and
// INSERT ... SELECT in creation order) and the '?' parameters in order of
// appearance. It is also the expression parser's host for sub-selects and
// parameters.
//
//   TQueryStatement s(directory);
//   s.Prepare(text);                     // parses and prepares the first statement
//   TDataCursor* result = nullptr;
//   s.Execute(result, count, false, values, descriptors);
//   // s.RowsAffected, s.ExecutionTime: summed over the script
//
// Execute binds the parameters to the first statement only, runs it and
// then parses, prepares and runs every further statement of the script in
// turn; the result is the cursor of the last statement when that is a
// SELECT. A statement of a remote session is a proxy of a statement on a
// database server (RemoteStatement.cpp): the server's statement is created
// at the first Prepare, every operation is one request, and the server's
// password, progress, statement and notification callbacks are served while
// a request runs. A SELECT's rows are not read over the connection yet: a
// remote SELECT is refused once the server reports its kind.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/expr/ExpressionParser.h"

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TDataSession;
class TExpToken;
class TFieldDescriptor;
class TQueryStatement;

// Asks for a table password; true when the caller has added one to the
// session and the open is to be tried again.
using TStatementPasswordEvent = std::function<bool(TQueryStatement& sender)>;
// Percentage done; setting abort non-zero stops the running statement.
using TStatementProgressEvent = std::function<void(TQueryStatement& sender, uint16_t percent, uint8_t& abort)>;
using TStatementInfoEvent = std::function<void(TQueryStatement& sender, uint8_t kind, uint8_t liveResult,
                                               uint8_t resultIsSourceCursor, uint8_t selectStar)>;
using TStatementNotifyEvent = std::function<void(TQueryStatement& sender, uint16_t value)>;
// Runs one prepared query: sets its ExecutionTime and RowsAffected and
// gives its result cursor (null for a statement without one).
using TQueryExecutor = std::function<void(TDataQuery& query, TDataCursor*& result)>;

class TQueryStatement : public TStatementParseHost {
 public:
  // At most this many parameter descriptors go with one Execute.
  static constexpr uint16_t kMaxParameters = 1024;

  // Directory: the database the statement runs in (not owned); may be null
  // for a statement that is only parsed.
  explicit TQueryStatement(TDataDirectory* directory);
  ~TQueryStatement() override;
  // A statement prepared for each run is made and freed as often: its
  // block waits on a shelf of the thread for the next one
  // (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TQueryStatement>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TQueryStatement>::Give(block, size); }
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TExpressionParser> Lexer;
  TDataQuery* MasterQuery = nullptr;                  // Queries[0]
  std::vector<std::unique_ptr<TDataQuery>> Queries;   // freed last to first
  // The '?' nodes of the statement in order of appearance; they belong to the
  // queries' trees.
  std::vector<TExpToken*> Parameters;
  TStatementPasswordEvent PasswordCallback;
  TStatementProgressEvent ProgressCallback;
  TStatementInfoEvent StatementInfoCallback;
  TStatementNotifyEvent NotifyCallback;
  uint8_t StatementKind = 0;  // of the statement most recently parsed
  double ExecutionTime = 0;   // seconds of the last Execute, summed over a script
  uint8_t RequestLive = 0;    // set by the caller before Prepare
  int32_t MaxRowCount = -1;   // -1: no limit
  // After preparation: the SELECT's result is the source table's own
  // cursor, the result cursor belongs to the source table, the select list
  // is exactly "*".
  uint8_t LiveResult = 0;
  uint8_t ResultIsSourceCursor = 0;
  uint8_t SelectStar = 0;
  int32_t RowsAffected = 0;   // of the last Execute, summed over a script
  uint8_t InScript = 0;       // 1 once a further statement of the script is run
  uint32_t RemoteStatementId = 0;  // the server's handle of the statement; 0 before the first Prepare
  uint8_t RemoteExecuting = 0;     // an EXECUTESTMT is waiting for its final reply
  uint8_t InRemoteCallback = 0;    // a callback of a pending request is being served
  // The result of a remote SELECT: a cursor the server created, on a table of
  // a directory opened here without a request under the name the server
  // gives (or "Remote_Query").
  std::string RemoteResultName;
  TDataDirectory* RemoteResultDirectory = nullptr;
  std::unique_ptr<TDataCursor> RemoteResultCursor;
  // Results replaced while a reply is read: let go here at once, their
  // server cursors (handle; not for the server's query tables) once the
  // reply has been read.
  struct TRetiredResult {
    uint32_t handle = 0;
    bool release = false;
  };
  std::vector<TRetiredResult> RetiredResults;
  // Queries being parsed inside one another (sub-selects, UNION parts, the
  // SELECT of an INSERT); deeper nesting than the limit is refused.
  int ParseDepth = 0;
  static constexpr int kMaxQueryNesting = 200;

  TDataSession* GetSession() const;
  bool IsRemote() const;
  // A new query list holding one new master query.
  void CreateQueries();
  // Frees every query from the last to the first, so that sub-selects and
  // UNION parts go before the queries that refer to them.
  void FreeQueries();
  // The statement takes ownership.
  void AddQuery(std::unique_ptr<TDataQuery> query);
  void SetMaxRowCount(int32_t count);
  void SetPasswordCallback(TStatementPasswordEvent callback) { PasswordCallback = std::move(callback); }
  void SetProgressCallback(TStatementProgressEvent callback) { ProgressCallback = std::move(callback); }
  void SetStatementInfoCallback(TStatementInfoEvent callback) { StatementInfoCallback = std::move(callback); }
  void SetNotifyCallback(TStatementNotifyEvent callback) { NotifyCallback = std::move(callback); }
  // What runs each prepared query; TDataQuery::Execute unless replaced.
  void SetQueryExecutor(TQueryExecutor executor) { executor_ = std::move(executor); }

  // ---- Running a text ------------------------------------------------------
  // Parses and prepares the first statement of Text.
  void Prepare(std::string_view text);
  // Binds the parameters (count 0 leaves the parameter nodes as they are),
  // runs the prepared statement and every further statement of the script.
  // Values: the parameter record; descriptors[i] places parameter i in it
  // (its data type, subtype, physical size and decimals and record offset).
  // Result: the cursor of the last statement run when it is a SELECT, else
  // null; it belongs to the statement's queries.
  void Execute(TDataCursor*& result, uint16_t count, uint8_t progressWanted, const uint8_t* values,
               const TFieldDescriptor* const* descriptors);
  // Copies parameter i's flag byte and value into Parameters[i]; values
  // beyond the list are ignored. A BLOB parameter's record holds a 32-bit
  // length and a pointer to the bytes. Returns 0.
  int32_t BindParameters(uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* values);
  // Prepares every query from the last to the first and publishes the
  // master's delivery flags.
  void PrepareQueries();
  // Runs the queries of the statement (sub-selects and UNION parts first);
  // ExecutionTime and RowsAffected are the statement's.
  void ExecuteQueries(TDataCursor*& result);
  bool AnyUnion() const;

  // Callback invokers; each does nothing (the password one answers false)
  // while its callback is unset.
  bool DoPasswordCallback();
  void DoProgressCallback(uint16_t percent, uint8_t& abort);
  void DoStatementInfoCallback();
  void DoNotifyCallback(uint16_t value);

  // ---- Parsing alone ---------------------------------------------------------
  // Parses the first statement of Text into MasterQuery (and the queries it
  // creates). A parse error raises ZEFTAR_SQLPARSE; Parameters are then
  // emptied, as the nodes went with the failed trees.
  void ParseText(std::string_view text);
  // When more of the script follows the statement last parsed: drops its
  // queries and parameters, parses the next statement into a new master
  // query and returns true. At the end of the text returns false.
  bool ParseNextStatement();
  bool AtEndOfText() const;

  // ---- TStatementParseHost ----------------------------------------------
  void AddParameter(TExpToken* node) override;
  TDataQuery* ParseSubSelect(TExpressionParser& parser) override;

  // ---- The remote path (RemoteStatement.cpp) ------------------------------
  void RemoteCreate();
  void RemotePrepare(std::string_view text);
  // Servers before 3.09 take the parameters in a request of their own.
  int32_t RemoteBindParameters(uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* values);
  void RemoteExecute(TDataCursor*& result, uint16_t count, uint8_t progressWanted, const uint8_t* values,
                     const TFieldDescriptor* const* descriptors);
  // Reads the result cursor's data that follows a reply and opens the
  // cursor on it; closes and frees it again.
  void OpenRemoteResult();
  void CloseRemoteResult() noexcept;
  void RetireRemoteResult();
  void CloseRetiredResults() noexcept;
  // Tells the server to free its statement; errors are swallowed.
  void RemoteFree() noexcept;
  // Writes the count, descriptor and value blocks of the parameters.
  void WriteParameterBlocks(uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* values);
  // Serves the statement callbacks (password, progress, statement
  // information, notification) until the final reply.
  void HandleRemoteCallback(uint16_t kind);
  // After the server ran a transaction statement, the directory's own
  // state follows without a request.
  void FollowRemoteTransaction(uint8_t kind, bool testState);

 private:
  void ParseMaster();
  void RunQuery(TDataQuery& query, TDataCursor*& result);

  TQueryExecutor executor_;
};
