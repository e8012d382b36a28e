#pragma once
// What the expression language asks of the SQL engine (ExprServices.h): the
// last auto-increment value of a source table, LASTAUTOINC() and
// IDENT_CURRENT() tables added to the query being resolved, and the binding
// of sub-selects.
#include <string>

#include "db/expr/ExprResolver.h"

class TDataQuery;
class TExpToken;

// Sets the SQL engine's services unless some are set already. Every
// statement calls it when it is made.
void InstallSqlExpressionServices();

// ResolveExpression on a tree of the query, with ZEFTAR_SQLPARSE, empty
// database and table names and the query as the binder's data. While it
// runs, the query is the one whose LASTAUTOINC() tables the services add
// (any other callback data is left alone: a cursor's filter binds through
// the same resolver).
void ResolveQueryExpression(TDataQuery& query, TExpToken* tree, const std::string& context,
                            TResolveColumnCallback binder, bool isCondition, bool bindStrings);
