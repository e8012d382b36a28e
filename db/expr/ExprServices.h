#pragma once
// What the resolver and the evaluator need from the layers above them: the
// text index of a cursor, a table's last auto-increment value and the
// sub-selects of the SQL engine. The engine core and the SQL engine supply
// one object (SetExpressionServices, at engine start); without one, text
// searches find nothing, LASTAUTOINC gives 0 and sub-selects are refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/expr/ExpToken.h"

class TExpressionServices {
 public:
  virtual ~TExpressionServices() = default;

  // TEXTSEARCH and TEXTOCCURS. Source is the SourceTable of the evaluated
  // column node: a source table of a query, or (filters) the cursor itself.
  // Returns false when Source leads to no cursor; otherwise Count receives
  // the cursor's answer: for a search 1 or 0, for an occurrence count the
  // number of occurrences.
  virtual bool TextSearch(TSourceTable* Source, std::string_view SearchText,
                          std::string_view ColumnText, bool CountOccurrences, int32_t& Count) = 0;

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
