#pragma once
// TExpressionParser: the lexer and the recursive-descent parser of the
// expression language, in one object.
//
// The engine core's filters own one per cursor and parse a whole filter text
// as one expression; the SQL engine owns one per statement, drives the lexer
// itself for its statement grammar and calls the expression grammar wherever
// an expression stands. The parser only builds trees of TExpToken nodes
// (ExpToken.h); names are bound and types computed later by the resolver.
//
// Typical use (a filter):
//   TExpressionParser p(cursor);
//   p.ErrorCode = ZEFTAR_INVALIDFILTER; p.ErrorTableName = table;
//   p.ContextName = "filter expression";
//   p.SetText(text); p.NextToken();
//   TExpToken* tree = p.ParseOrExpression(ParseFlag::ExtendedPredicates);
//
// Every lexical and syntax error is raised with RaiseEngineError(ErrorCode,
// table = ErrorTableName, message = the complaint cut to 255 characters);
// the partial tree is freed.
//
// Grammar, lowest precedence first (binary levels are left-associative):
//   or-expr    := and-expr { OR and-expr }
//   and-expr   := not-expr { AND not-expr }
//   not-expr   := [ NOT ] comparison
//   comparison := additive [ = | < > | < = | < | > = | > additive
//                          | [NOT] LIKE additive | [NOT] BETWEEN additive AND additive
//                          | [NOT] IN ( additive {, additive} ) | [NOT] IN ( SELECT ... )
//                          | IS [NOT] NULL ]
//   additive   := multiplicative { ( + | - | '|' '|' ) multiplicative }
//   multiplicative := unary { ( * | / ) unary }
//   unary      := [ + | - ] primary
// Comparisons do not chain, NOT and signs do not repeat, and two-character
// operators are two tokens (blanks may stand between them).
//
// Arguments of function and predicate nodes, in order:
//   LIKE / NOT LIKE            0 operand, 1 pattern
//   BETWEEN / NOT BETWEEN      0 operand, 1 low, 2 high
//   IN / NOT IN (list)         0 operand, 1.. the values
//   IN / NOT IN (sub-select)   0 operand, 1 the sub-select node (kind 6)
//   aggregates, LOWER, UPPER, LENGTH, ABS   0 the operand
//   SUBSTRING(a FROM b [FOR c])  0 a, 1 b, 2 c (absent without FOR)
//   REPLACE(a WITH b IN c)     0 a, 1 b, 2 c
//   POS / OCCURS(a IN b)       0 a, 1 b
//   CAST(a AS type)            0 a, 1 and 2 the type's arguments (may be absent)
//   TRIM(LEADING|TRAILING|BOTH c FROM a)  0 c, 1 a
//   EXTRACT(part FROM a)       0 a (the part is the code)
//   ROUND(a [TO n])            0 a, 1 n
//   IF(c THEN a ELSE b), IFNULL(x THEN a ELSE b)   0 c or x, 1 a, 2 b
//   COALESCE(a, b, ...)        the values in order
//   TEXTSEARCH / TEXTOCCURS(w IN col)   0 w, 1 col
//   LASTAUTOINC(t), IDENT_CURRENT(t)    0 t
#include <cstdint>
#include <string>
#include <string_view>

#include "db/expr/ExpToken.h"
#include "db/expr/ExpressionTree.h"

class TExpressionParser;

// Parse flags: constructs a caller allows. A construct whose bit is missing
// is refused with a message naming it.
namespace ParseFlag {
constexpr uint8_t Aggregates = 1;
constexpr uint8_t AllColumns = 2;          // '*'
constexpr uint8_t ExtendedPredicates = 4;  // LIKE, BETWEEN, IN, IS NULL
constexpr uint8_t Parameters = 8;          // '?'
constexpr uint8_t SubSelects = 16;
constexpr uint8_t Filter = ExtendedPredicates;  // what a cursor's filter allows
}  // namespace ParseFlag

// Token kinds of the lexer. Any other value is a single character, the kind
// being its code ('(' is 40, '=' is 61, ...).
namespace TokenKind {
constexpr uint8_t End = 0;
constexpr uint8_t Identifier = 1;
constexpr uint8_t BracketedName = 2;  // [name]
constexpr uint8_t SingleQuoted = 3;   // 'text'
constexpr uint8_t DoubleQuoted = 4;   // "text"
constexpr uint8_t CharCode = 5;       // #65
constexpr uint8_t Integer = 6;
constexpr uint8_t Float = 7;
}  // namespace TokenKind

// What the parser needs of the SQL statement that owns it. The SQL engine
// implements it; a cursor's filter parser has none, and then parameters are
// not collected and sub-selects cannot be parsed.
class TStatementParseHost {
 public:
  virtual ~TStatementParseHost() = default;
  // Appends a '?' node to the statement's parameter list (in order of
  // appearance). The node stays owned by the tree: when the parse then fails,
  // the tree is freed and the statement must drop what it received.
  virtual void AddParameter(TExpToken* Node) = 0;
  // Creates a query of the statement, adds it to the statement's query list
  // (the statement owns it), flags it as a sub-query and parses one statement
  // from Parser's current token (the SELECT keyword). Returns with Parser on
  // the first token after the sub-select.
  virtual TDataQuery* ParseSubSelect(TExpressionParser& Parser) = 0;
};

class TExpressionParser {
 public:
  // Owner: the TQueryStatement or TDataCursor the parser belongs to (not
  // owned). Statement: the statement's services, null for a filter.
  explicit TExpressionParser(void* Owner = nullptr, TStatementParseHost* Statement = nullptr);
  virtual ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  void* Owner = nullptr;
  TStatementParseHost* Statement = nullptr;
  // Set by the owner before the text: the engine error code of every syntax
  // error (ZEFTAR_SQLPARSE for SQL, ZEFTAR_INVALIDFILTER for filters), the
  // table name passed with it, and what is being parsed, the last words of
  // every message ("SQL statement", "filter expression").
  uint16_t ErrorCode = 0;
  std::string ErrorTableName;
  std::string ContextName;

  // --- Lexer -------------------------------------------------------------
  // Takes a private copy of Text up to its first zero byte and puts every
  // position at its start; call NextToken to read the first token.
  void SetText(std::string_view Text);
  void ClearText();
  // Reads the next token (blanks and /* */ comments skipped); returns its kind.
  uint8_t NextToken();
  // The current token's text: quoted strings and bracketed names without
  // their delimiters and with doubled quotes made single.
  std::string GetTokenText() const;
  bool IsTokenType(uint8_t Kind) const { return TokenKind_ == Kind; }
  uint8_t GetTokenKind() const { return TokenKind_; }
  bool IsNameToken() const { return TokenKind_ >= TokenKind::Identifier && TokenKind_ <= TokenKind::DoubleQuoted; }
  // An identifier equal to Word ignoring case; strings and bracketed names
  // never are keywords. A token is held against many keywords in turn, and
  // most of them differ from it in length: that is answered here without a
  // call (nor a length counted, where Word is a literal). Two ASCII bytes
  // are the same letter when they differ only in the case bit; a byte from
  // 0x80 up has its own pairs in the case table, so the token is then held
  // against Word the long way.
  bool IsKeyword(std::string_view Word) const {
    if (TokenKind_ != TokenKind::Identifier || Position_ - TokenStart_ != Word.size()) return false;
    const char* text = Text_.data() + TokenStart_;
    for (size_t i = 0; i < Word.size(); ++i) {
      const unsigned a = uint8_t(text[i]), b = uint8_t(Word[i]);
      if (a == b) continue;
      if ((a | b) >= 0x80) return TokenTextIs(Word);
      if ((a ^ b) != 0x20 || (a | 0x20) - 'a' > unsigned('z' - 'a')) return false;
    }
    return true;
  }
  // Capture of source text: from the current token's start to the end of the
  // token before the current one, carriage returns and line feeds removed.
  void BeginCapture() { CaptureStart_ = TokenStart_; }
  std::string GetCapturedText() const;
  void SkipBlanks();
  void SkipComments();

  // Raises the parser's error with Message (cut to 255 characters).
  [[noreturn]] void RaiseParseError(const std::string& Message) const;

  // --- Grammar -------------------------------------------------------------
  // Each routine parses from the current token, returns the tree (never
  // null) and leaves the lexer on the first token it did not use.
  TExpToken* ParseOrExpression(uint8_t Flags);
  TExpToken* ParseAndExpression(uint8_t Flags);
  TExpToken* ParseNotExpression(uint8_t Flags);
  TExpToken* ParseComparison(uint8_t Flags);
  TExpToken* ParseAdditive(uint8_t Flags);
  TExpToken* ParseMultiplicative(uint8_t Flags);
  TExpToken* ParseUnary(uint8_t Flags);
  TExpToken* ParsePrimary(uint8_t Flags);
  // Reads an SQL type name into Node's DataType and SubType and its
  // arguments into arguments 1 and 2. Without a type name: raises, or with
  // Optional returns having read nothing.
  void ParseDataTypeName(TExpToken* Node, uint8_t Flags, bool Optional);

  // Deepest nesting of parentheses and function arguments accepted.
  static constexpr int kMaxNesting = 200;

 private:
  char At(size_t Index) const { return Index < Text_.size() ? Text_[Index] : '\0'; }
  void ScanQuoted(char Quote, uint8_t Kind, const char* Missing);
  std::string Expected(const std::string& What) const;
  void RequireFlag(uint8_t Flags, uint8_t Flag) const;
  TExpToken* ParseFunction(uint8_t Flags, const std::string& Word, uint8_t Slot);
  TExpToken* ParseQualifiedColumn(uint8_t Flags, const std::string& Correlation);
  TExpToken* ParseInList(uint8_t Flags, TExpToken* Node, bool Negated);
  TExpToken* ParseNumber(std::string Digits, bool IsFloat);
  // The levels below OR, given the leftmost operand already parsed (or an
  // empty First to parse it themselves): the one taking it empties First.
  TExpToken* ParseAndExpression(uint8_t Flags, TExpressionTreePtr& First);
  TExpToken* ParseNotExpression(uint8_t Flags, TExpressionTreePtr& First);
  TExpToken* ParseComparison(uint8_t Flags, TExpressionTreePtr& First);
  TExpToken* ParseAdditive(uint8_t Flags, TExpressionTreePtr& First);
  TExpToken* ParseMultiplicative(uint8_t Flags, TExpressionTreePtr& First);
  // Whether the current token is an operator that may follow an operand at
  // some level (when it is not, the operand is the whole expression).
  bool AtOperatorAfterOperand() const;

  // The current token's text equal to Word (of the same length) ignoring case.
  bool TokenTextIs(std::string_view Word) const;
  std::string Text_;  // the private copy; empty when no text is set
  bool HasText_ = false;
  size_t Position_ = 0;     // first character after the current token
  size_t TokenStart_ = 0;   // first character of the current token
  uint8_t TokenKind_ = 0;
  size_t TokenEnd_ = 0;     // quoted and bracketed: after the closing delimiter
  size_t CaptureStart_ = 0;
  size_t PreviousEnd_ = 0;  // where the current token's search began
  int Nesting_ = 0;
};
