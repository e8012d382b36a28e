#pragma once
// The resolver: binds the columns of a parsed tree, checks every operand
// and argument type and gives every node its final DataType, SubType,
// ValueSize and Scale, so that evaluation never meets an unchecked pair.
//
// It changes the tree in place: parent links, bindings, types, string
// constants turned into columns (and back), date, time and timestamp
// literals read into their images, and, for conditions, a boolean standing
// alone rewritten into "= TRUE". A tree is resolved once. Every problem
// raises engine error ErrorCode with the database and table names given;
// the tree is then left half resolved and the caller discards it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/expr/ExpToken.h"

// Binds a column node (or a string constant offered as a column name) to a
// column of the caller's tables: sets FieldNumber, DataType, SubType,
// ValueSize and Scale (in SQL also SourceTable and TableName) and returns
// true; false when there is no such column.
using TResolveColumnCallback = bool (*)(void* CallbackData, TExpToken* Node);

// ErrorCode: ZEFTAR_SQLPARSE for SQL, ZEFTAR_INVALIDFILTER for filters.
// ContextName ends every message ("SQL statement", "filter expression").
// Without a callback, column nodes stay unbound and string constants stay
// constants. WrapBooleans: conditions (filters set it). ConstantsAsColumns:
// a string constant that names a column becomes that column; a comparison
// whose other side is a column turns it back into a constant.
void ResolveExpression(uint16_t ErrorCode, const std::string& DatabaseName,
                       const std::string& TableName, const std::string& ContextName,
                       TExpToken* Node, TExpToken* Parent, void* CallbackData,
                       TResolveColumnCallback ColumnCallback, bool WrapBooleans,
                       bool ConstantsAsColumns);

// Types IF, IFNULL (FirstIndex 1) and COALESCE (FirstIndex 0) from their
// value arguments.
void ResolveCommonArgumentType(const std::string& Name, uint16_t ErrorCode,
                               const std::string& DatabaseName, bool WrapBooleans,
                               TExpToken* Node, size_t FirstIndex, const std::string& ContextName,
                               const std::string& TableName);

// Checks the arguments of a declared data type (CAST, column definitions)
// and sets Node's ValueSize, and SubType or Scale where they apply.
void CheckDataTypeArguments(uint16_t ErrorCode, const std::string& DatabaseName,
                            const std::string& TableName, TExpToken* Node,
                            const std::string& ContextName);

// Turns Node, in place, into the comparison of a copy of Node with TRUE.
void WrapAsEqualsTrue(TExpToken* Node);
