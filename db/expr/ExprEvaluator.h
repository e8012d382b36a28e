#pragma once
// The evaluator: the value of a resolved (and possibly optimised) tree for
// the current record or row.
//
// The result is a fresh node from the pool (kind 5, or 4 for a sub-select)
// that the caller gives back with ReleaseExpToken. The tree itself is never
// changed, so one tree serves every record. Every intermediate node goes
// back to the pool as soon as it has been used, also when an error ends the
// evaluation half-way.
#include <cstdint>

#include "db/expr/ExpToken.h"

// Fills the value and IsNull of a copy of a column node (a NULL value with
// zero bytes). The engine core passes its cursor as Owner and the record
// buffer as Context; the optimiser passes no Context.
using TColumnValueCallback = void (*)(void* Owner, void* Context, TExpToken* Node);

// Column nodes without a callback raise ZEFTAR_SQLPARSE ("Internal error:
// Column '...' specified illegally"), except those the resolver made from a
// string constant, which keep their text. Errors of the callback, of the
// text index and of sub-selects, and arithmetic overflow, reach the caller.
TExpToken* EvaluateExpression(const TExpToken* Token, void* Context, void* Owner,
                              TColumnValueCallback ColumnCallback, uint16_t LanguageId,
                              uint16_t SortId);
