#pragma once
// The optimiser: a copy of a resolved filter or WHERE tree that is cheaper
// to evaluate once per record and easier for the range planners to read.
//
// - Comparison operands, function arguments and predicate arguments that do
//   not depend on the record are evaluated once and kept as constants, in
//   the type of the value they are compared with where that keeps the value
//   exactly. Where it does not (IntCol >= 2.5, SmallCol = 70000), the
//   comparison is rewritten so that it keeps its meaning: IntCol >= 3, and a
//   constant FALSE for an equality the column's type cannot hold.
// - UPPER(column) compared with an UPPER value is flagged case-insensitive.
// - Name = 'Sm*' and Name LIKE 'Sm%' become partial compares (kind 3) of the
//   first two characters; the filter option CaseInsensitive makes string
//   equalities case-insensitive partial compares as well.
//
// The source tree is not changed. The caller owns the new tree and frees it
// with FreeExpressionTree; constants are evaluated when the tree is built,
// so a parameter or sub-select needs a new optimisation when it changes.
#include <cstdint>
#include <string_view>

#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExpToken.h"

TExpToken* OptimizeExpression(const TExpToken* Token, void* Owner,
                              TColumnValueCallback ColumnCallback, uint16_t LanguageId,
                              uint16_t SortId, bool CaseInsensitive, bool NoPartialCompare);

// Operand evaluated once (kind 5, or 4 for a sub-select). A value that is not
// NULL, not a string and of another type than Reference is given
// Reference's DataType, SubType, ValueSize and Scale when the conversion
// keeps its value exactly; otherwise it keeps its own type, which the
// comparison operators compare correctly.
TExpToken* EvaluateConstantOperand(const TExpToken* Reference, const TExpToken* Operand, void* Owner,
                                   uint16_t SortId, uint16_t LanguageId,
                                   TColumnValueCallback ColumnCallback);

// Not empty, not beginning with Wildcard, and every Wildcard in one run at
// the end: 'ab*', 'ab**', 'a*' pass; '*', 'a*b', 'abc' do not.
bool IsTrailingWildcardPattern(std::string_view Text, char Wildcard);

// The comparison's code for exchanged operands (> and <, >= and <= swap),
// stored in Node and returned.
uint8_t MirrorComparisonOperator(TExpToken* Node);
void SwapOperands(TExpToken* Node);
// Mirror, then swap: the comparison keeps its meaning.
TExpToken* ReverseComparison(TExpToken* Node);
// A and B (both with a parent) change places in the tree.
void ExchangeTreeNodes(TExpToken* A, TExpToken* B);
