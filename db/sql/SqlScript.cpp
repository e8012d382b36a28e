#include "db/sql/SqlScript.h"

#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/expr/ExpressionParser.h"
#include "db/sql/DataQuery.h"

namespace {

bool IsBlank(char c) { return uint8_t(c) >= 1 && uint8_t(c) <= 32; }

// The position after a quoted string or bracketed name starting at i; two
// quotes in a row stand for one (not in a bracketed name).
size_t SkipQuoted(std::string_view s, size_t i, char close) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

}  // namespace

std::vector<TScriptStatement> SplitSqlScript(std::string_view script) {
  // The lexer reads a text up to its first zero byte; so does the splitter.
  script = script.substr(0, std::min(script.find('\0'), script.size()));
  std::vector<TScriptStatement> statements;
  size_t start = std::string_view::npos;  // first character of the statement
  size_t end = 0;                          // after its last token
  auto emit = [&]() {
    if (start != std::string_view::npos) statements.push_back({std::string(script.substr(start, end - start)), start});
    start = std::string_view::npos;
  };
  size_t i = 0;
  while (i < script.size()) {
    char c = script[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
      size_t close = script.find("*/", i + 2);
      i = close == std::string_view::npos ? script.size() : close + 2;
      continue;
    }
    if (c == ';') {
      emit();
      ++i;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    if (c == '\'' || c == '"') i = SkipQuoted(script, i, c);
    else if (c == '[') i = SkipQuoted(script, i, ']');
    else ++i;
    end = i;
  }
  emit();
  return statements;
}

uint8_t GetScriptStatementKind(std::string_view statement) {
  TExpressionParser lexer;
  lexer.ErrorCode = ZEFTAR_SQLPARSE;
  lexer.ContextName = "SQL statement";
  lexer.SetText(statement);
  lexer.NextToken();
  return TDataQuery::RecognizeStatementKind(lexer);
}
