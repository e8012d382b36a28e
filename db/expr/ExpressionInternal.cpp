#include "db/expr/ExpressionInternal.h"

#include "db/expr/ExpToken.h"

namespace {
unsigned char FoldCase(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
}  // namespace

bool SameTextIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (FoldCase(uint8_t(A[i])) != FoldCase(uint8_t(B[i]))) return false;
  return true;
}

void RaiseDamagedExpressionTree(const char* What) { throw EDamagedExpressionTree(What); }
