#pragma once
// Turning a filter text into the tree a cursor filter evaluates: parsed with
// the filter grammar (no parameters, aggregates, "*" or sub-selects), its
// columns bound to the table's fields, required to be a condition, and its
// simple comparisons brought into the column-operator-constant shape the
// filter optimiser matches against indexes.
//
// The cursor's ParseFilterExpression, ResolveFilterExpression,
// ResolveFilterColumn and NormalizeFilterComparisons are these routines with
// the cursor's parser, names and fields. Every failure raises
// ZEFTAR_INVALIDFILTER with the table and database names.
#include <string>
#include <string_view>

#include "db/expr/ExprResolver.h"
#include "db/expr/ExpToken.h"
#include "db/storage/DataFileFormat.h"

class TExpressionParser;

// The last words of every message about a filter text.
inline constexpr const char* kFilterContext = "filter expression";

// The parsed tree (the caller owns it). An empty text, or one holding only
// blanks and comments, raises "filter expression is empty". Syntax errors
// and forbidden constructs are raised by the parser with its own messages.
TExpToken* ParseFilterText(TExpressionParser& Parser, std::string_view Text, const std::string& DatabaseName,
                           const std::string& TableName);

// Binds and types Tree in place through Binder (Data passed along); the
// result must be boolean ("filter expression must be a boolean expression").
// A failure leaves the tree half resolved: the caller frees it.
void ResolveFilterTree(TExpToken* Tree, const std::string& DatabaseName, const std::string& TableName, void* Data,
                       TResolveColumnCallback Binder);

// Gives a column node the number, type, size and scale of Field; false when
// there is no field (null).
bool BindFilterColumn(TExpToken* Node, const TFieldDescriptor* Field);

// From the root down through NOT and unary signs only: a comparison whose
// column stands on the right (5 < Amount) gets its operands exchanged and its
// operator mirrored (Amount > 5). AND, OR and everything else are left as
// they are and not descended into.
void NormalizeFilterComparisons(TExpToken* Node);
