/*
 * Gives expression code its way back to queries and source tables: last autoinc values, tables
 * that only an expression names, and the columns and matches of sub-selects. One static object
 * serves all threads, so the query being resolved is kept per thread, set by
 * ResolveQueryExpression for the length of its call. Matching against a sub-select needs one that
 * has been executed.
 */
#include "db/sql/SqlExpressionServices.h"

#include <memory>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprServices.h"
#include "db/sql/DataQuery.h"

namespace {

// The query whose expression the resolver is working on, on this thread.
thread_local TDataQuery* tResolvingQuery = nullptr;

class TSqlExpressionServices : public TExpressionServices {
 public:
  int32_t GetLastAutoIncValue(TSourceTable* source) override {
    if (!source || !source->Cursor || !source->Cursor->IsOpen()) return 0;
    return int32_t(source->Cursor->GetLastAutoIncValue());
  }

  TSourceTable* AddAutoIncSourceTable(void* callbackData, const std::string& tableName) override {
    TDataQuery* query = tResolvingQuery;
    // A table is added only for the query now being resolved on this thread. That query owns it;
    // the caller gets a plain pointer.
    if (!query || callbackData != query) return nullptr;
    auto source = std::make_unique<TSourceTable>(query);
    source->SetTableName(tableName);
    query->AutoIncTables.push_back(std::move(source));
    return query->AutoIncTables.back().get();
  }

  int SubSelectColumnCount(TDataQuery* query) override { return query ? int(query->ResultFields.size()) : 0; }

  bool BindSubSelectColumn(TDataQuery* query, TExpToken* node) override {
    return query && !query->ResultFields.empty() && TDataQuery::BindSubSelectColumn(query, node);
  }

  bool SubSelectHasMatch(TDataQuery* query, TExpToken* comparison) override {
    if (!query || !query->Executed || !query->ResultCursor)
      RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "Internal error: Sub-select query specified illegally");
    query->ApplyResultFilter(comparison);
    return query->ResultCursor->GetRecordCount() > 0;
  }
};

}  // namespace

void InstallSqlExpressionServices() {
  static TSqlExpressionServices services;
  // Services already set are kept, so a repeated call changes nothing.
  if (!GetExpressionServices()) SetExpressionServices(&services);
}

void ResolveQueryExpression(TDataQuery& query, TExpToken* tree, const std::string& context,
                            TResolveColumnCallback binder, bool isCondition, bool bindStrings) {
  // Puts the previous query back even when resolving throws, so a nested call returns to the outer
  // query.
  struct TScope {
    TDataQuery* Saved;
    explicit TScope(TDataQuery* q) : Saved(tResolvingQuery) { tResolvingQuery = q; }
    ~TScope() { tResolvingQuery = Saved; }
  } scope(&query);
  ResolveExpression(ZEFTAR_SQLPARSE, "", "", context, tree, nullptr, &query, binder, isCondition, bindStrings);
}
