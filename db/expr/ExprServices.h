#pragma once
// What the resolver and the evaluator need from the layers above them: the
// text search of a cursor, a table's last auto-increment value and the
// sub-selects of the SQL engine.
//
// The text functions reach their cursor through the column node they read:
// whoever fills a column's value (a cursor's filter or calculated field, a
// query's source column) puts the cursor the value came from in the node's
// TextSearcher. A column filled by no cursor finds nothing.
//
// The rest comes from one object that the SQL engine supplies
// (SetExpressionServices, when its first statement is made); without one,
// LASTAUTOINC gives 0 and sub-selects are refused.
#include <cstdint>
#include <string>

#include "db/expr/ExpToken.h"

// TEXTSEARCH and TEXTOCCURS over one column text, by the word rules (stop
// words, space and include characters) of the cursor that answers.
class TTextSearcher {
 public:
  virtual ~TTextSearcher() = default;
  // Every search word is among the column's words (a word ending in '*' as
  // a prefix; stop words skipped).
  virtual bool TextSearch(const char* SearchText, int SearchLength, const char* ColumnText, int ColumnLength) = 0;
  // The occurrences in the column of the distinct search words.
  virtual int32_t TextOccurs(const char* SearchText, int SearchLength, const char* ColumnText,
                             int ColumnLength) = 0;
};

class TExpressionServices {
 public:
  virtual ~TExpressionServices() = default;

  // The last auto-increment value of a source table's cursor; 0 when Source
  // is not a source table of a query.
  virtual int32_t GetLastAutoIncValue(TSourceTable* Source) = 0;

  // LASTAUTOINC and IDENT_CURRENT in SQL: when CallbackData is the query
  // being resolved, a new source table named TableName, added to its list of
  // source tables; null otherwise.
  virtual TSourceTable* AddAutoIncSourceTable(void* CallbackData, const std::string& TableName) = 0;

  // Sub-selects: the number of result columns of the query, and the binding
  // of a sub-select node to its single column (false when it cannot be
  // found).
  virtual int SubSelectColumnCount(TDataQuery* Query) = 0;
  virtual bool BindSubSelectColumn(TDataQuery* Query, TExpToken* Node) = 0;

  // IN with a sub-select: puts Comparison (an = of the outer value and the
  // evaluated sub-select node; copy what is kept) as the result filter of
  // the query and tells whether any row passes it.
  virtual bool SubSelectHasMatch(TDataQuery* Query, TExpToken* Comparison) = 0;
};

// The process-wide services; null when none are set. Set once at engine
// start, before any expression is resolved or evaluated.
void SetExpressionServices(TExpressionServices* Services);
TExpressionServices* GetExpressionServices();
