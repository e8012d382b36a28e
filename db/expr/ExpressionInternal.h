#pragma once
// Helpers shared by the files of the expression library; not for callers
// outside db/expr.
#include <string_view>

// Names (columns, correlation names, keywords) compare without regard to
// case, the way the engine's language 0 maps case.
bool SameTextIgnoringCase(std::string_view A, std::string_view B);

// A serialised tree that does not hold together: throws
// EDamagedExpressionTree, which ReadExpressionTree reports as an engine error.
[[noreturn]] void RaiseDamagedExpressionTree(const char* What);
