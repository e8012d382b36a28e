/*
 * Compares names by length first and then byte by byte, and throws the exception that stands for a
 * damaged tree.
 */
#include "db/expr/ExpressionInternal.h"

#include "db/base/Languages.h"
#include "db/expr/ExpToken.h"

bool SameTextIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i] && AnsiUpperChar(uint8_t(A[i])) != AnsiUpperChar(uint8_t(B[i]))) return false;
  return true;
}

void RaiseDamagedExpressionTree(const char* What) { throw EDamagedExpressionTree(What); }
