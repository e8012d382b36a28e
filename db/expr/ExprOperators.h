#pragma once
// One operator application on values the evaluator has already produced.
//
// Each routine reads the operands' DataType, IsNull and value images and
// writes the value (and where needed IsNull) of Result, whose DataType,
// ValueSize and Scale the caller has set. Booleans are written 0 or 1.
//
// NULL rules, kept on purpose because stored filters rely on them:
//   =          one operand NULL: FALSE; both: TRUE
//   <>         one operand NULL: TRUE;  both: FALSE
//   > < >= <=  left string or BLOB: NULL counts as the empty string;
//              otherwise one NULL: FALSE, both: the zero values compared
//   AND, OR    no NULL test: a NULL counts as FALSE
//   NOT        NOT NULL is TRUE
//   + with a string or BLOB operand: NULL counts as the empty string;
//   otherwise any NULL operand of a sign or arithmetic operator: NULL
//
// Integer arithmetic wraps silently in 32 bits (64 with a largeint
// operand); a division by zero gives NULL. A float result beyond the double
// range, or a BCD value beyond the currency range, raises engine error
// ZEFTAR_SQLPARSE with the message kArithmeticOverflowMessage.
#include <cstdint>

#include "db/expr/ExpToken.h"

constexpr const char* kArithmeticOverflowMessage = "Arithmetic overflow in expression";
[[noreturn]] void RaiseArithmeticOverflow();

void EvaluateUnaryOperator(uint8_t Code, const TExpToken& Operand, TExpToken& Result);
void EvaluateBinaryOperator(uint8_t Code, TExpToken& Left, TExpToken& Right, TExpToken& Result,
                            uint16_t LanguageId, uint16_t SortId);
// Code 3 (=) or 4 (<>) over the first CompareLength characters (0: whole
// strings), ignoring case when CaseInsensitive is set.
void EvaluatePartialCompare(uint8_t Code, uint32_t CompareLength, uint8_t CaseInsensitive,
                            TExpToken& Left, TExpToken& Right, TExpToken& Result,
                            uint16_t LanguageId, uint16_t SortId);

// The order of two non-NULL values of comparable types (-1, 0, 1), by the
// widening rules of the comparison operators; nullopt for a pair without a
// rule. Booleans and bytes give only 0 or 1 (equal or not).
struct TCompareOutcome {
  bool Known = false;
  int Order = 0;
};
TCompareOutcome CompareValues(TExpToken& Left, TExpToken& Right, uint16_t LanguageId,
                              uint16_t SortId);
