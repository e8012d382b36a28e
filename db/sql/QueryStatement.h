#pragma once
// TQueryStatement: the engine's handle of one SQL text, one statement or a
// ';'-separated script.
//
// This part of the class is its parse side: the one lexer that every query
// of the statement reads from (sub-selects included), the list of queries it
// owns (the master query first, then every UNION part, sub-select and
// INSERT ... SELECT in creation order) and the '?' parameters in order of
// appearance. It is also the expression parser's host for sub-selects and
// parameters. Preparing and running the queries are built on top of it.
//
//   TQueryStatement s(directory);
//   s.ParseText(text);                 // the first statement of the text
//   ... prepare and run s.MasterQuery ...
//   while (s.ParseNextStatement()) {}  // each further statement of a script
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/expr/ExpressionParser.h"

class TDataDirectory;
class TDataQuery;
class TDataSession;
class TExpToken;

class TQueryStatement : public TStatementParseHost {
 public:
  // Directory: the database the statement runs in (not owned); may be null
  // for a statement that is only parsed.
  explicit TQueryStatement(TDataDirectory* directory);
  ~TQueryStatement() override;
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TExpressionParser> Lexer;
  TDataQuery* MasterQuery = nullptr;                  // Queries[0]
  std::vector<std::unique_ptr<TDataQuery>> Queries;   // freed last to first
  // The '?' nodes of the statement in order of appearance; they belong to the
  // queries' trees.
  std::vector<TExpToken*> Parameters;
  uint8_t StatementKind = 0;  // of the statement most recently parsed
  uint8_t RequestLive = 0;
  int32_t MaxRowCount = -1;
  uint8_t InScript = 0;       // 1 once a further statement of the script is parsed
  // Queries being parsed inside one another (sub-selects, UNION parts, the
  // SELECT of an INSERT); deeper nesting than the limit is refused.
  int ParseDepth = 0;
  static constexpr int kMaxQueryNesting = 200;

  TDataSession* GetSession() const;
  // A new query list holding one new master query.
  void CreateQueries();
  // Frees every query from the last to the first, so that sub-selects and
  // UNION parts go before the queries that refer to them.
  void FreeQueries();
  // The statement takes ownership.
  void AddQuery(std::unique_ptr<TDataQuery> query);
  void SetMaxRowCount(int32_t count);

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

 private:
  void ParseMaster();
};
