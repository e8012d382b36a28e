#pragma once
// Splitting a ';'-separated SQL script into its statements, without parsing
// them: for callers that list, log or run a script statement by statement.
// The engine itself parses a script in one pass (TQueryStatement); this
// splitter follows the same lexis, so a ';' inside a quoted string, a
// bracketed name or a /* */ comment does not end a statement.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TScriptStatement {
  std::string Text;  // as written, without the ';' and the blanks and comments around it
  size_t Offset = 0; // where the statement begins in the script
};

// Pieces holding nothing but blanks and comments are left out. An
// unterminated string, name or comment runs to the end of the script (the
// parser then names the fault).
std::vector<TScriptStatement> SplitSqlScript(std::string_view script);

// The statement kind of one statement text (StatementKind::Select, ...),
// recognised from its first keywords; raises ZEFTAR_SQLPARSE with the
// dispatcher's complaint when it is none.
uint8_t GetScriptStatementKind(std::string_view statement);
