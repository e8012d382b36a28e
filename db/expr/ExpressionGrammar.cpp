// The grammar half of TExpressionParser: text at the lexer's current token
// into a tree of TExpToken nodes.
#include <cstring>
#include <limits>
#include <memory>

#include "db/base/EngineUtils.h"
#include "db/expr/ExpressionInternal.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "platform/Clock.h"

namespace {

// Builds a node already held by an owning pointer, so a parse error raised later frees it. The
// parse methods return plain pointers, and release() marks the point where ownership passes to the
// caller or parent node. DataType 0 means the type is not decided yet.
TExpressionTreePtr NewNode(uint8_t Kind, uint8_t Code, std::string Text, uint8_t DataType = 0) {
  TExpressionTreePtr node(NewExpToken());
  node->Kind = Kind;
  node->Code = Code;
  node->Text = std::move(Text);
  node->DataType = DataType;
  return node;
}

// Stores a constant as the raw bytes of T, so the type the caller passes fixes the stored width:
// int32_t gives 4 bytes, int64_t gives 8. T must be trivially copyable, and the size is set before
// the bytes are written.
template <typename T>
void SetValue(TExpToken& Node, uint8_t DataType, const T& Value) {
  Node.DataType = DataType;
  Node.SetValueSize(sizeof(T));
  std::memcpy(Node.Value, &Value, sizeof(T));
}

// The correlation name without a directory part and without ".DAT".
std::string CorrelationTableName(const std::string& Name) {
  // A longer name is cut, not refused. Callers keep the name as it was written in the node's Text.
  return ExtractBaseName(Name, ".DAT").substr(0, kMaxShortString);
}

// Functions of the language: the word, its code and the result type the
// parser sets (0: left to the resolver). TRIM and EXTRACT take their code
// from the word after '('; CAST and ROUND take their type from what they read.
struct TFunctionWord {
  std::string_view Word;  // its length known here: each identifier is held against every word
  // Also selects the case in ParseFunction, so TrimBoth and ExtractYear stand there for the whole
  // TRIM and EXTRACT syntax.
  uint8_t Code;
  uint8_t DataType;
};
// ParsePrimary passes a row's index to ParseFunction as a uint8_t, so the table must stay within
// that range. A new row also needs a case in ParseFunction's switch; without one, the ')' is
// expected straight after the '('.
constexpr TFunctionWord kFunctions[] = {
    {"LOWER", ExpCode::Lower, DataType::String},
    {"UPPER", ExpCode::Upper, DataType::String},
    {"LENGTH", ExpCode::Length, DataType::Integer},
    {"SUBSTRING", ExpCode::Substring, DataType::String},
    {"REPLACE", ExpCode::Replace, DataType::String},
    {"POS", ExpCode::Pos, DataType::Integer},
    {"OCCURS", ExpCode::Occurs, DataType::Integer},
    {"CAST", ExpCode::Cast, 0},
    {"TRIM", ExpCode::TrimBoth, DataType::String},
    {"EXTRACT", ExpCode::ExtractYear, DataType::Integer},
    {"ABS", ExpCode::Abs, 0},
    {"ROUND", ExpCode::Round, 0},
    {"IF", ExpCode::If, 0},
    {"IFNULL", ExpCode::IfNull, 0},
    {"COALESCE", ExpCode::Coalesce, 0},
    {"TEXTSEARCH", ExpCode::TextSearch, DataType::Boolean},
    {"TEXTOCCURS", ExpCode::TextOccurs, DataType::Word},
    {"LASTAUTOINC", ExpCode::LastAutoInc, DataType::Integer},
    {"IDENT_CURRENT", ExpCode::IdentCurrent, DataType::Integer},
};

// The aggregates, held against the current token as the function words are
// (the same words and codes GetAggregateCode knows, without a copy of the
// token's text to compare).
struct TAggregateWord {
  std::string_view Word;
  uint8_t Code;
};
// ParsePrimary uses code 0 for "not an aggregate", so no row may carry a code of 0.
constexpr TAggregateWord kAggregateWords[] = {{"SUM", ExpCode::Sum}, {"RUNSUM", ExpCode::RunSum},
                                              {"AVG", ExpCode::Avg}, {"MIN", ExpCode::Min},
                                              {"MAX", ExpCode::Max}, {"COUNT", ExpCode::Count}};

// A word read after the '(' of TRIM or EXTRACT. Its code replaces the one the node got from
// kFunctions.
struct TPartWord {
  const char* Word;
  uint8_t Code;
};
constexpr TPartWord kTrimWords[] = {
    {"LEADING", ExpCode::TrimLeading}, {"TRAILING", ExpCode::TrimTrailing}, {"BOTH", ExpCode::TrimBoth}};
// The part to extract is kept in the node's Code alone: EXTRACT(MONTH FROM D) has the code
// ExtractMonth and D as its single argument.
constexpr TPartWord kExtractWords[] = {
    {"YEAR", ExpCode::ExtractYear},           {"MONTH", ExpCode::ExtractMonth},
    {"WEEK", ExpCode::ExtractWeek},           {"DAY", ExpCode::ExtractDay},
    {"DAYOFWEEK", ExpCode::ExtractDayOfWeek}, {"DAYOFYEAR", ExpCode::ExtractDayOfYear},
    {"HOUR", ExpCode::ExtractHour},           {"MINUTE", ExpCode::ExtractMinute},
    {"SECOND", ExpCode::ExtractSecond}};

// SQL data type words and what their arguments look like.
enum class TTypeArgs { None, Precision, Length, Blob };
struct TTypeWord {
  const char* Word;
  uint8_t DataType;
  // Refines DataType, for example Money within Float. 0 means no refinement.
  uint8_t SubType;
  // Tells ParseDataTypeName whether parentheses are refused, optional or required after the word,
  // and how many arguments they hold.
  TTypeArgs Args;
};
// Several words share one row content: CHAR and VARCHAR both give String with SubType 0, so
// nothing set from this table tells them apart later.
constexpr TTypeWord kTypeWords[] = {
    {"SMALLINT", DataType::SmallInt, 0, TTypeArgs::None},
    {"WORD", DataType::Word, 0, TTypeArgs::None},
    {"INTEGER", DataType::Integer, 0, TTypeArgs::None},
    {"INT", DataType::Integer, 0, TTypeArgs::None},
    {"LARGEINT", DataType::LargeInt, 0, TTypeArgs::None},
    {"AUTOINC", DataType::Integer, SubType::AutoInc, TTypeArgs::None},
    {"DECIMAL", DataType::Bcd, 0, TTypeArgs::Precision},
    {"NUMERIC", DataType::Bcd, 0, TTypeArgs::Precision},
    {"FLOAT", DataType::Float, 0, TTypeArgs::Precision},
    {"MONEY", DataType::Float, SubType::Money, TTypeArgs::None},
    {"CHARACTER", DataType::String, 0, TTypeArgs::Length},
    {"CHAR", DataType::String, 0, TTypeArgs::Length},
    {"VARCHAR", DataType::String, 0, TTypeArgs::Length},
    {"BYTES", DataType::Bytes, 0, TTypeArgs::Length},
    {"VARBYTES", DataType::Bytes, 0, TTypeArgs::Length},
    {"BINARY", DataType::Bytes, 0, TTypeArgs::Length},
    {"VARBINARY", DataType::Bytes, 0, TTypeArgs::Length},
    {"DATE", DataType::Date, 0, TTypeArgs::None},
    {"TIME", DataType::Time, 0, TTypeArgs::None},
    {"TIMESTAMP", DataType::TimeStamp, 0, TTypeArgs::None},
    {"BOOLEAN", DataType::Boolean, 0, TTypeArgs::None},
    {"BOOL", DataType::Boolean, 0, TTypeArgs::None},
    {"BIT", DataType::Boolean, 0, TTypeArgs::None},
    {"BLOB", DataType::Blob, SubType::Binary, TTypeArgs::Blob},
    {"LONGVARBINARY", DataType::Blob, SubType::Binary, TTypeArgs::None},
    {"LONGVARCHAR", DataType::Blob, SubType::Memo, TTypeArgs::None},
    {"MEMO", DataType::Blob, SubType::Memo, TTypeArgs::None},
    {"GRAPHIC", DataType::Blob, SubType::Graphic, TTypeArgs::None},
};

// Guards the depth of nested parentheses and function arguments, so that a
// hostile text cannot exhaust the stack.
class TNestingGuard {
 public:
  // Counts one level for the life of the guard. The counter belongs to the parser and is shared by
  // all nested calls.
  TNestingGuard(int& Depth) : depth_(Depth) { ++depth_; }
  // Runs on a raised parse error too, so the count returns to its old value however the level is
  // left.
  ~TNestingGuard() { --depth_; }
  // A copy would take the level back twice.
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Messages

std::string TExpressionParser::Expected(const std::string& What) const {
  // What must end with an opening quote, which is closed here after the token: "Right parentheses
  // expected, instead found '" with the token THEN gives "... found 'THEN' in " and the context
  // name. The current token is quoted, so call this before moving past the offending one.
  return What + GetTokenText() + "'" + " in " + ContextName;
}

// Flag is a single bit and Flags is the set the caller allows. Passing 0 as Flags refuses the
// construct unconditionally, which ParseInList uses when there is no statement.
void TExpressionParser::RequireFlag(uint8_t Flags, uint8_t Flag) const {
  if (Flags & Flag) return;
  const char* what = "";
  switch (Flag) {
    case ParseFlag::Aggregates: what = "Aggregate functions are not allowed in "; break;
    case ParseFlag::AllColumns: what = "* (all columns) symbol is not allowed in "; break;
    case ParseFlag::ExtendedPredicates:
      what = "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in ";
      break;
    case ParseFlag::Parameters: what = "Parameters are not allowed in "; break;
    case ParseFlag::SubSelects: what = "Sub-select queries are not allowed in "; break;
  }
  RaiseParseError(what + ContextName);
}

// ---------------------------------------------------------------------------
// Operator levels

bool TExpressionParser::AtOperatorAfterOperand() const {
  // Must recognize the first token of each operator that the levels below ParseOrExpression
  // handle. If one were missing here, the shortcut in ParseOrExpression would return the operand
  // alone and leave the operator unread. NOT is listed because of NOT LIKE, NOT BETWEEN and NOT
  // IN.
  switch (TokenKind_) {
    case '*': case '/': case '+': case '-': case '|': case '=': case '<': case '>':
      return true;
    case TokenKind::Identifier:
      return IsKeyword("IS") || IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("NOT") ||
             IsKeyword("AND") || IsKeyword("OR");
    default:
      return false;
  }
}

// Entry point for a full expression and the loosest level. Each level reads its operands from the
// next tighter one: OR, AND, NOT, comparison, additive, multiplicative, sign, primary. The result
// belongs to the caller, and the current token is then the first one that is not part of the
// expression.
TExpToken* TExpressionParser::ParseOrExpression(uint8_t Flags) {
  // Most expressions are one operand (a select item, a value, a list entry):
  // with no operator after it, it is the whole tree, without a call through
  // each level. Otherwise it goes down as the leftmost operand of the levels.
  TExpressionTreePtr first;
  // These prefixes belong to ParseNotExpression and ParseUnary. ParsePrimary does not handle them
  // as operators, so such text has to go down through the levels.
  if (!IsKeyword("NOT") && !IsTokenType('+') && !IsTokenType('-')) {
    first.reset(ParsePrimary(Flags));
    if (!AtOperatorAfterOperand()) return first.release();
  }
  // For A + 1 = 2 the operand A is already read and the current token is '+'. A travels down in
  // first until ParseMultiplicative takes it as its left operand, and each level then continues
  // with its own operators.
  TExpressionTreePtr left(ParseAndExpression(Flags, first));
  // The tree so far becomes the left child of each new node, so A OR B OR C is built as (A OR B)
  // OR C.
  while (IsKeyword("OR")) {
    TExpressionTreePtr node = NewNode(ExpKind::Binary, ExpCode::Or, GetTokenText(), DataType::Boolean);
    node->Left = left.release();
    // The new node is owned by left before the right side is parsed, so an error there frees the
    // whole tree built so far.
    left = std::move(node);
    NextToken();
    // first is empty by now, because ParseMultiplicative has taken what it held. The right operand
    // is therefore read from the tokens.
    left->Right = ParseAndExpression(Flags, first);
  }
  return left.release();
}

// For callers with no operand read in advance: an empty First makes the lower levels start at the
// current token.
TExpToken* TExpressionParser::ParseAndExpression(uint8_t Flags) {
  TExpressionTreePtr first;
  return ParseAndExpression(Flags, first);
}

// AND binds tighter than OR because its loop runs inside one OR operand: A OR B AND C becomes
// OR(A, AND(B, C)). First, if set, is used up by the first operand.
TExpToken* TExpressionParser::ParseAndExpression(uint8_t Flags, TExpressionTreePtr& First) {
  TExpressionTreePtr left(ParseNotExpression(Flags, First));
  while (IsKeyword("AND")) {
    TExpressionTreePtr node = NewNode(ExpKind::Binary, ExpCode::And, GetTokenText(), DataType::Boolean);
    node->Left = left.release();
    left = std::move(node);
    NextToken();
    left->Right = ParseNotExpression(Flags, First);
  }
  return left.release();
}

TExpToken* TExpressionParser::ParseNotExpression(uint8_t Flags) {
  TExpressionTreePtr first;
  return ParseNotExpression(Flags, first);
}

TExpToken* TExpressionParser::ParseNotExpression(uint8_t Flags, TExpressionTreePtr& First) {
  // With First set, the operand before the current token has been read, so a NOT here begins NOT
  // LIKE, NOT BETWEEN or NOT IN and is left to ParseComparison. Only without First is it a prefix.
  if (First || !IsKeyword("NOT")) return ParseComparison(Flags, First);
  TExpressionTreePtr node = NewNode(ExpKind::Unary, ExpCode::Not, GetTokenText(), DataType::Boolean);
  NextToken();
  // NOT covers one whole comparison but no AND: NOT A = B AND C becomes AND(NOT(A = B), C).
  node->Left = ParseComparison(Flags, First);
  return node.release();
}

TExpToken* TExpressionParser::ParseComparison(uint8_t Flags) {
  TExpressionTreePtr first;
  return ParseComparison(Flags, first);
}

// Reads at most one comparison, without a loop: in A = B = C the second '=' stays unread for the
// caller. Both sides are additive expressions, so AND, OR or another comparison can stand inside
// an operand only within parentheses.
TExpToken* TExpressionParser::ParseComparison(uint8_t Flags, TExpressionTreePtr& First) {
  TExpressionTreePtr left(ParseAdditive(Flags, First));
  // Most operands stand alone (a value in a list, a select item): their
  // next token's text is taken only when it is an operator.
  if (!IsTokenType('=') && !IsTokenType('<') && !IsTokenType('>') && !IsKeyword("IS") && !IsKeyword("LIKE") &&
      !IsKeyword("BETWEEN") && !IsKeyword("IN") && !IsKeyword("NOT"))
    return left.release();
  TExpressionTreePtr node;
  // Taken before the token moves on, since the node's Text shows the operator as it was read.
  std::string text = GetTokenText();
  // Call this while the current token is the last character of the operator. It steps past that
  // token and then reads the right operand.
  auto binary = [&](uint8_t code, std::string nodeText) {
    node = NewNode(ExpKind::Binary, code, std::move(nodeText), DataType::Boolean);
    NextToken();
    node->Left = left.release();
    node->Right = ParseAdditive(Flags);
  };
  if (IsTokenType('=')) {
    binary(ExpCode::Equal, std::move(text));
  } else if (IsTokenType('<')) {
    // The lexer delivers '<' as a token of its own, so the token after it decides between <>, <=
    // and plain <. For A <> B the node's Text becomes "< >", with a space between the parts.
    NextToken();
    if (IsTokenType('>')) binary(ExpCode::NotEqual, text + " " + GetTokenText());
    else if (IsTokenType('=')) binary(ExpCode::LessEqual, text + " " + GetTokenText());
    else {
      // The current token already starts the right operand here. Using binary() would skip it with
      // its NextToken().
      node = NewNode(ExpKind::Binary, ExpCode::Less, text, DataType::Boolean);
      node->Left = left.release();
      node->Right = ParseAdditive(Flags);
    }
  } else if (IsTokenType('>')) {
    NextToken();
    if (IsTokenType('=')) binary(ExpCode::GreaterEqual, text + " " + GetTokenText());
    else {
      // As with plain '<', the operator is already behind the current token, so the node is built
      // without another step.
      node = NewNode(ExpKind::Binary, ExpCode::Greater, text, DataType::Boolean);
      node->Left = left.release();
      node->Right = ParseAdditive(Flags);
    }
  } else if (IsKeyword("IS")) {
    RequireFlag(Flags, ParseFlag::ExtendedPredicates);
    NextToken();
    // IS NULL becomes an Equal node, and IS NOT NULL a NotEqual node, whose right side is a
    // constant with IsNull set. There is no separate operator code for them.
    uint8_t code = ExpCode::Equal;
    if (IsKeyword("NOT")) {
      text += " " + GetTokenText();
      code = ExpCode::NotEqual;
      NextToken();
    }
    if (!IsKeyword("NULL"))
      RaiseParseError("Unknown or unexpected symbol '" + GetTokenText() + "'" + " found in " +
                      ContextName);
    text += " " + GetTokenText();
    NextToken();
    node = NewNode(ExpKind::Binary, code, text, DataType::Boolean);
    node->Left = left.release();
    // Built by hand because the NULL keyword was already consumed. It has the same shape as the
    // NULL constant of ParsePrimary, with no data type.
    TExpressionTreePtr null = NewNode(ExpKind::Constant, 0, "NULL");
    null->IsNull = 1;
    node->Right = null.release();
  } else if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("NOT")) {
    RequireFlag(Flags, ParseFlag::ExtendedPredicates);
    bool negated = false;
    if (IsKeyword("NOT")) {
      negated = true;
      NextToken();
      // After an operand, NOT has a meaning only in front of these three words.
      if (!IsKeyword("LIKE") && !IsKeyword("BETWEEN") && !IsKeyword("IN"))
        RaiseParseError(Expected("Unknown or unexpected symbol '"));
      // Adds the second word, so Text reads "NOT LIKE" and the like. From here on the current
      // token is the predicate word, with or without NOT.
      text += " " + GetTokenText();
    }
    if (IsKeyword("LIKE")) {
      node = NewNode(ExpKind::Predicate, negated ? ExpCode::NotLike : ExpCode::Like, text,
                     DataType::Boolean);
      NextToken();
      // Predicate nodes keep their operands in the argument list, the tested value at index 0, and
      // not in Left and Right as binary nodes do.
      node->SetArgument(0, left.release());
      node->SetArgument(1, ParseAdditive(Flags));
    } else if (IsKeyword("BETWEEN")) {
      node = NewNode(ExpKind::Predicate, negated ? ExpCode::NotBetween : ExpCode::Between, text,
                     DataType::Boolean);
      NextToken();
      node->SetArgument(0, left.release());
      // The bounds are read at the additive level, which stops at AND. That makes the first AND
      // the separator: A BETWEEN 1 AND 5 AND B gives the bounds 1 and 5, and the second AND is
      // left to ParseAndExpression.
      node->SetArgument(1, ParseAdditive(Flags));
      if (!IsKeyword("AND"))
        RaiseParseError(Expected(negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                                         : "Expected AND operator in BETWEEN operator, instead found '"));
      NextToken();
      node->SetArgument(2, ParseAdditive(Flags));
    } else {
      node = NewNode(ExpKind::Predicate, negated ? ExpCode::NotInList : ExpCode::InList, text,
                     DataType::Boolean);
      NextToken();
      node->SetArgument(0, left.release());
      // Ownership passes to ParseInList, which puts the node under an owning pointer again at
      // once.
      return ParseInList(Flags, node.release(), negated);
    }
  } else {
    return left.release();
  }
  return node.release();
}

// Takes ownership of PredicateNode, whose argument 0 already holds the tested operand. The current
// token is the one after IN, and on return it is the one after the closing parenthesis.
TExpToken* TExpressionParser::ParseInList(uint8_t Flags, TExpToken* PredicateNode, bool Negated) {
  TExpressionTreePtr node(PredicateNode);
  if (!IsTokenType('('))
    RaiseParseError(Expected(Negated ? "Expected left parentheses for NOT IN operator, instead found '"
                                     : "Expected left parentheses for IN operator, instead found '"));
  NextToken();
  if (IsKeyword("SELECT")) {
    RequireFlag(Flags, ParseFlag::SubSelects);
    // Without a statement behind the parser there is no one to parse the
    // sub-select: it is refused as not allowed here.
    if (!Statement) RequireFlag(0, ParseFlag::SubSelects);
    // The node was created with the list code. Only the SELECT after the parenthesis shows that it
    // is a sub-select.
    node->Code = Negated ? ExpCode::NotInSubSelect : ExpCode::InSubSelect;
    node->SetArgument(1, NewNode(ExpKind::SubSelect, 0, GetTokenText()).release());
    // The statement reads the query through this same parser and has to stop at the closing
    // parenthesis, which is checked next.
    node->GetArgument(1)->SubQuery = Statement->ParseSubSelect(*this);
    if (!IsTokenType(')'))
      RaiseParseError(Expected(Negated ? "Expected right parentheses for NOT IN operator, instead found '"
                                       : "Expected right parentheses for IN operator, instead found '"));
    NextToken();
    return node.release();
  }
  // List entries start at index 1, since index 0 is the tested operand: X IN (7, 8) stores X, 7,
  // 8. An empty list is an error, because ParseAdditive finds ')' where an operand must stand.
  for (size_t i = 1;; ++i) {
    node->SetArgument(i, ParseAdditive(Flags));
    if (!IsTokenType(',')) break;
    NextToken();
  }
  if (!IsTokenType(')'))
    RaiseParseError(Expected(Negated ? "Expected right parentheses after NOT IN operator, instead found '"
                                     : "Expected right parentheses after IN operator, instead found '"));
  NextToken();
  return node.release();
}

TExpToken* TExpressionParser::ParseAdditive(uint8_t Flags) {
  TExpressionTreePtr first;
  return ParseAdditive(Flags, first);
}

// Handles +, - and the two-token ||, grouping from the left: 10 - 4 - 3 becomes (10 - 4) - 3,
// which is 3. Grouping from the right would give 9.
TExpToken* TExpressionParser::ParseAdditive(uint8_t Flags, TExpressionTreePtr& First) {
  TExpressionTreePtr left(ParseMultiplicative(Flags, First));
  for (;;) {
    if (!IsTokenType('+') && !IsTokenType('-') && !IsTokenType('|')) return left.release();
    uint8_t code;
    std::string text = GetTokenText();
    if (IsTokenType('+')) {
      code = ExpCode::Add;
    } else if (IsTokenType('-')) {
      code = ExpCode::Subtract;
    } else if (IsTokenType('|')) {
      // Concatenation arrives as two '|' tokens, and a single one is an error.
      NextToken();
      if (!IsTokenType('|'))
        RaiseParseError(Expected(
            "Second concatenation symbol '|' expected after first concatentation symbol, instead found '"));
      // Concatenation shares its code with addition. Within the node, only the Text "||" tells A
      // || B from A + B.
      code = ExpCode::Add;
      text = "||";
    } else {
      return left.release();
    }
    // The type is a first value copied from the left operand, and it must be read before left is
    // released. It is 0 when that operand has no type yet, as with a column.
    TExpressionTreePtr node = NewNode(ExpKind::Binary, code, text, left->DataType);
    node->Left = left.release();
    left = std::move(node);
    NextToken();
    left->Right = ParseMultiplicative(Flags);
  }
}

TExpToken* TExpressionParser::ParseMultiplicative(uint8_t Flags) {
  TExpressionTreePtr first;
  return ParseMultiplicative(Flags, first);
}

TExpToken* TExpressionParser::ParseMultiplicative(uint8_t Flags, TExpressionTreePtr& First) {
  // The end of the way for First: it is taken over as the left operand and left empty, so later
  // operands of the outer levels are read from the tokens.
  TExpressionTreePtr left(First ? First.release() : ParseUnary(Flags));
  // A '*' is multiplication only here, after an operand. Where an operand should start,
  // ParsePrimary reads it as the all-columns symbol.
  while (IsTokenType('*') || IsTokenType('/')) {
    uint8_t code = IsTokenType('*') ? ExpCode::Multiply : ExpCode::Divide;
    TExpressionTreePtr node = NewNode(ExpKind::Binary, code, GetTokenText(), left->DataType);
    node->Left = left.release();
    left = std::move(node);
    NextToken();
    // A sign is allowed after the operator, so 2 * -3 is accepted.
    left->Right = ParseUnary(Flags);
  }
  return left.release();
}

// A sign applies to one primary, so -A * B is (-A) * B. Two signs in a row are an error, because
// ParsePrimary does not accept the second.
TExpToken* TExpressionParser::ParseUnary(uint8_t Flags) {
  if (!IsTokenType('+') && !IsTokenType('-')) return ParsePrimary(Flags);
  // The sign stays a node of its own and is not folded into the constant. In -2147483648 the
  // digits alone exceed the 32-bit range, so the operand is a LargeInt under a Negate node.
  TExpressionTreePtr node = NewNode(ExpKind::Unary, IsTokenType('-') ? ExpCode::Negate : ExpCode::UnaryPlus,
                             GetTokenText());
  NextToken();
  node->Left = ParsePrimary(Flags);
  // Only known once the operand has been parsed, so it is filled in afterwards.
  node->DataType = node->Left->DataType;
  return node.release();
}

// ---------------------------------------------------------------------------
// Operands

TExpToken* TExpressionParser::ParseNumber(std::string Digits, bool IsFloat) {
  // Digits is moved into the node, and text below refers to that copy. The current token is not
  // advanced here; ParsePrimary does that.
  TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, std::move(Digits));
  const std::string& text = node->Text;
  if (!IsFloat) {
    // Integer tokens are digits only: a 32-bit, else a 64-bit integer, else
    // a float when the value is too large for either.
    unsigned __int128 v = 0;
    bool fits64 = true;
    for (char c : text) {
      v = v * 10 + unsigned(c - '0');
      // Stopping at the first value beyond 64 bits also keeps v from overflowing, however many
      // digits follow. 9223372036854775807 still fits, while 9223372036854775808 goes on to become
      // a float.
      if (v > std::numeric_limits<int64_t>::max()) {
        fits64 = false;
        break;
      }
    }
    // 2147483647 is the last Integer, and 2147483648 becomes a LargeInt. There is no lower limit
    // to test, because a minus sign is never part of the digits.
    if (fits64 && v <= std::numeric_limits<int32_t>::max()) {
      SetValue(*node, DataType::Integer, int32_t(v));
      return node.release();
    }
    if (fits64) {
      SetValue(*node, DataType::LargeInt, int64_t(v));
      return node.release();
    }
  }
  try {
    // Reached by float tokens and by integers too large for 64 bits. A failed conversion is turned
    // into a parse error that names the context.
    SetValue(*node, DataType::Float, ParseFloatLiteral(text));
  } catch (const EConvertError&) {
    RaiseParseError("Constant '" + text + "'" + " is not a valid number " + " in " + ContextName);
  }
  return node.release();
}

TExpToken* TExpressionParser::ParseQualifiedColumn(uint8_t Flags, const std::string& Correlation) {
  // The current token is the '.' after the correlation name.
  NextToken();
  std::string column;
  // Accepts T.* under the same flag as a plain '*'.
  if (IsTokenType('*')) {
    RequireFlag(Flags, ParseFlag::AllColumns);
    column = "*";
  } else if (IsNameToken()) {
    column = GetTokenText();
  } else {
    RaiseParseError(Expected(
        "Symbol or string expression expected after table correlation name separator '.', instead found '"));
  }
  NextToken();
  // Text keeps the full qualified name as written, while ColumnName and TableName are cut to
  // kMaxShortString.
  TExpressionTreePtr node = NewNode(ExpKind::Column, 0, Correlation + "." + column);
  node->ColumnName = column.substr(0, kMaxShortString);
  node->TableName = CorrelationTableName(Correlation);
  return node.release();
}

// Reads one operand and leaves the current token just after it. Keywords are tested before column
// names, so a column named like a function or an aggregate has to be written in brackets or after
// a correlation name.
TExpToken* TExpressionParser::ParsePrimary(uint8_t Flags) {
  // Nested parentheses and function arguments all come back through this method, so counting here
  // bounds the recursion of the whole grammar.
  TNestingGuard nesting(Nesting_);
  if (Nesting_ > kMaxNesting) RaiseParseError("Expression nested too deeply in " + ContextName);

  // Copied first, because the cases below move to the next token and still need this one's text.
  std::string text = GetTokenText();
  switch (TokenKind_) {
    case TokenKind::Integer:
    case TokenKind::Float: {
      bool isFloat = TokenKind_ == TokenKind::Float;
      TExpressionTreePtr node(ParseNumber(std::move(text), isFloat));
      NextToken();
      return node.release();
    }
    case TokenKind::SingleQuoted:
    case TokenKind::DoubleQuoted: {
      NextToken();
      // A quoted text followed by '.' is a correlation name. Without the dot, either kind of
      // quotes makes a string constant.
      if (IsTokenType('.')) return ParseQualifiedColumn(Flags, text);
      TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, std::move(text), DataType::String);
      const std::string& value = node->Text;
      // The stored value includes the terminating zero: 'abc' takes 4 bytes.
      node->SetValueSize(uint32_t(value.size() + 1));
      std::memcpy(node->Value, value.c_str(), value.size() + 1);
      // An empty string constant counts as NULL, though its value still holds the terminating
      // zero.
      node->IsNull = value.empty() ? 1 : 0;
      return node.release();
    }
    case TokenKind::CharCode: {
      // Drops the leading '#'.
      std::string digits = text.substr(1);
      // No digits, or a number past 255 however many digits it has, is the
      // range error (never a run-time conversion failure).
      size_t first = digits.find_first_not_of('0');
      std::string_view significant =
          first == std::string::npos ? std::string_view() : std::string_view(digits).substr(first);
      int code = -1;
      // Leading zeros do not count: #0065 is 65, and #0 has no significant digits and gives 0.
      // With at most three digits the int cannot overflow. #256 is computed and then refused,
      // while #1000 and a bare '#' leave code at -1 and are refused by the same test.
      if (!digits.empty() && significant.size() <= 3) {
        code = 0;
        for (char c : significant) code = code * 10 + (c - '0');
      }
      if (code < 0 || code > 255)
        RaiseParseError("Character constants (#) must be within the range of " + std::string("0") +
                        " to " + "255" + " in " + ContextName);
      TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, digits, DataType::String);
      // One character and the terminating zero.
      node->SetValueSize(2);
      node->Value[0] = uint8_t(code);
      node->Value[1] = 0;
      NextToken();
      return node.release();
    }
    case TokenKind::BracketedName: {
      // Bracketed names are never compared with keywords, so [SUM] is a column.
      NextToken();
      if (IsTokenType('.')) return ParseQualifiedColumn(Flags, text);
      TExpressionTreePtr node = NewNode(ExpKind::Column, 0, std::string());
      // ColumnName is copied before text is moved away in the next step.
      node->ColumnName = text.substr(0, kMaxShortString);
      node->Text = std::move(text);
      return node.release();
    }
    case '(': {
      NextToken();
      // Restarts at the loosest level. No node is made for the parentheses themselves; the
      // grouping survives only in the shape of the tree.
      TExpressionTreePtr inner(ParseOrExpression(Flags));
      if (!IsTokenType(')')) RaiseParseError(Expected("Right parentheses expected, instead found '"));
      NextToken();
      return inner.release();
    }
    case '*': {
      RequireFlag(Flags, ParseFlag::AllColumns);
      TExpressionTreePtr node = NewNode(ExpKind::Column, 0, "*");
      node->ColumnName = "*";
      NextToken();
      return node.release();
    }
    case '?': {
      RequireFlag(Flags, ParseFlag::Parameters);
      TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, "?");
      // The constant has no value or type yet. With a statement present, the node is also
      // registered there by plain pointer while the tree keeps ownership.
      node->IsParameter = 1;
      if (Statement) Statement->AddParameter(node.get());
      NextToken();
      return node.release();
    }
    case TokenKind::Identifier:
      break;
    default:
      RaiseParseError("Unknown or unexpected symbol '" + text + "'" + " found in " + ContextName);
  }

  // An identifier: an aggregate, a function, a keyword constant or a column.
  uint8_t aggregate = 0;
  for (const TAggregateWord& a : kAggregateWords)
    if (IsKeyword(a.Word)) {
      aggregate = a.Code;
      break;
    }
  if (aggregate) {
    // Tested before the '(' is looked for, so an aggregate word is refused as an aggregate where
    // none are allowed, even when it stands alone.
    RequireFlag(Flags, ParseFlag::Aggregates);
    NextToken();
    if (!IsTokenType('('))
      RaiseParseError(Expected("Left parentheses expected after aggregate function '" + text + "'" +
                               ", instead found " + "'"));
    NextToken();
    TExpressionTreePtr node = NewNode(ExpKind::Function, aggregate, text);
    if (aggregate == ExpCode::Count && IsTokenType('*')) {
      // COUNT(*) counts rows wherever an aggregate may stand (HAVING too);
      // a '*' anywhere else still needs the all-columns flag.
      TExpressionTreePtr star = NewNode(ExpKind::Column, 0, "*");
      star->ColumnName = "*";
      NextToken();
      node->SetArgument(0, star.release());
    } else {
      node->SetArgument(0, ParseAdditive(Flags));
    }
    if (!IsTokenType(')'))
      RaiseParseError(Expected("Right parentheses expected after aggregate " + text +
                               " function argument, instead found " + "'"));
    NextToken();
    return node.release();
  }
  for (uint8_t slot = 0; slot < std::size(kFunctions); ++slot)
    if (IsKeyword(kFunctions[slot].Word)) return ParseFunction(Flags, text, slot);

  if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
    TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, text);
    // Booleans are stored as a 16-bit 1 or 0. The word is tested before NextToken(), while it is
    // still the current token.
    SetValue(*node, DataType::Boolean, int16_t(IsKeyword("TRUE") ? 1 : 0));
    NextToken();
    return node.release();
  }
  if (IsKeyword("NULL")) {
    TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, text);
    // A NULL constant carries no data type, only the mark.
    node->IsNull = 1;
    NextToken();
    return node.release();
  }
  // CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP take the date and time
  // of parsing, not of evaluation, and may be followed by "()".
  static constexpr std::string_view kCurrentWords[] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"};
  for (int which = 0; which < 3; ++which) {
    if (!IsKeyword(kCurrentWords[which])) continue;
    double now = NowDateTime();
    TExpressionTreePtr node = NewNode(ExpKind::Constant, 0, text);
    // The result type of each conversion function fixes how many bytes SetValue stores.
    if (which == 0) SetValue(*node, DataType::Date, DateTimeToDayNumber(now));
    else if (which == 1) SetValue(*node, DataType::Time, DateTimeToTimeMs(now));
    else SetValue(*node, DataType::TimeStamp, DateTimeToTimeStampMs(now));
    NextToken();
    // Once the '(' is there, the ')' must follow directly, as these words take no arguments.
    if (IsTokenType('(')) {
      NextToken();
      if (!IsTokenType(')'))
        RaiseParseError(Expected("Right parentheses expected after first " + std::string(kCurrentWords[which]) +
                                 " function parentheses, instead found '"));
      NextToken();
    }
    return node.release();
  }

  NextToken();
  // Known functions were handled above, so a remaining word before '(' is an unknown function and
  // not a column.
  if (IsTokenType('('))
    RaiseParseError("Unknown or unexpected function '" + text + "'" + " found in " + ContextName);
  if (IsTokenType('.')) return ParseQualifiedColumn(Flags, text);
  TExpressionTreePtr node = NewNode(ExpKind::Column, 0, std::string());
  node->ColumnName.assign(text, 0, kMaxShortString);
  node->Text = std::move(text);
  return node.release();
}

// Called with the function word as the current token; returns with the token after the closing
// parenthesis. Slot is the row in kFunctions. Word, spelled as in the text, goes into the node,
// while error messages use the table's spelling.
TExpToken* TExpressionParser::ParseFunction(uint8_t Flags, const std::string& Word, uint8_t Slot) {
  const TFunctionWord& f = kFunctions[Slot];
  const std::string name(f.Word);
  TExpressionTreePtr node = NewNode(ExpKind::Function, f.Code, Word, f.DataType);
  NextToken();
  if (!IsTokenType('('))
    RaiseParseError(Expected("Left parentheses expected after " + name + " keyword, instead found '"));
  NextToken();

  // Requires one keyword and steps past it. The message must end with an opening quote, as
  // Expected closes it.
  auto keyword = [&](const char* word, const std::string& message) {
    if (!IsKeyword(word)) RaiseParseError(Expected(message));
    NextToken();
  };
  // Accepts either the keyword or a comma, so IF(A THEN B ELSE C) and IF(A, B, C) give the same
  // arguments.
  auto thenOrComma = [&](const char* word, const std::string& message) {
    if (!IsKeyword(word) && !IsTokenType(',')) RaiseParseError(Expected(message));
    NextToken();
  };
  std::string closing = "Right parentheses expected after " + name + " function arguments, instead found '";

  // Switches on the table's code and not on node->Code, which TRIM and EXTRACT overwrite below.
  switch (f.Code) {
    case ExpCode::Lower:
    case ExpCode::Upper:
    case ExpCode::Length:
    case ExpCode::Abs:
      node->SetArgument(0, ParseAdditive(Flags));
      closing = "Right parentheses expected after " + name + " function argument, instead found '";
      break;
    case ExpCode::Substring:
      node->SetArgument(0, ParseAdditive(Flags));
      keyword("FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
      node->SetArgument(1, ParseAdditive(Flags));
      // The length is optional: SUBSTRING(S FROM 2) gets two arguments, SUBSTRING(S FROM 2 FOR 3)
      // gets three.
      if (IsKeyword("FOR")) {
        NextToken();
        node->SetArgument(2, ParseAdditive(Flags));
      }
      break;
    case ExpCode::Replace:
      node->SetArgument(0, ParseAdditive(Flags));
      keyword("WITH", "WITH keyword expected after first REPLACE function argument, instead found '");
      node->SetArgument(1, ParseAdditive(Flags));
      keyword("IN", "IN keyword expected after second REPLACE function argument, instead found '");
      node->SetArgument(2, ParseAdditive(Flags));
      break;
    case ExpCode::Pos:
    case ExpCode::Occurs:
      // Read at the additive level on purpose of the syntax: ParseComparison would take the
      // following IN as a list predicate, while ParseAdditive leaves it as the separator. The same
      // holds for REPLACE, TEXTSEARCH and TEXTOCCURS.
      node->SetArgument(0, ParseAdditive(Flags));
      keyword("IN", "IN keyword expected after first " + name + " function argument, instead found '");
      node->SetArgument(1, ParseAdditive(Flags));
      break;
    case ExpCode::Cast:
      node->SetArgument(0, ParseAdditive(Flags));
      keyword("AS", "AS keyword expected after first CAST function argument, instead found '");
      // Sets the node's type and stores the type's own arguments after the operand: CAST(X AS
      // DECIMAL(10, 2)) holds X, 10, 2. Here the type name is required.
      ParseDataTypeName(node.get(), Flags, false);
      break;
    case ExpCode::TrimBoth: {
      bool found = false;
      for (const TPartWord& w : kTrimWords)
        if (IsKeyword(w.Word)) node->Code = w.Code, found = true;
      if (!found)
        RaiseParseError(Expected("LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '"));
      NextToken();
      // TRIM(LEADING '0' FROM S) stores '0' at index 0 and S at index 1. The first operand is a
      // single primary, so anything longer needs parentheses.
      node->SetArgument(0, ParsePrimary(Flags));
      keyword("FROM", "FROM keyword expected after second TRIM function argument, instead found '");
      node->SetArgument(1, ParseAdditive(Flags));
      break;
    }
    case ExpCode::ExtractYear: {
      bool found = false;
      for (const TPartWord& w : kExtractWords)
        if (IsKeyword(w.Word)) node->Code = w.Code, found = true;
      if (!found)
        RaiseParseError(Expected(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected "
            "after EXTRACT keyword, instead found '"));
      NextToken();
      keyword("FROM", "FROM keyword expected after second EXTRACT function argument, instead found '");
      node->SetArgument(0, ParseAdditive(Flags));
      break;
    }
    case ExpCode::Round: {
      TExpToken* value = ParseAdditive(Flags);
      // The node owns the operand from here on, and value stays usable as a plain pointer for the
      // copies below.
      node->SetArgument(0, value);
      node->DataType = value->DataType;
      node->SetValueSize(value->ValueSize);
      node->Scale = value->Scale;
      if (IsKeyword("TO")) {
        NextToken();
        // The TO part is optional; without it the node has one argument.
        node->SetArgument(1, ParsePrimary(Flags));
      }
      break;
    }
    case ExpCode::If:
    case ExpCode::IfNull:
      // The condition of IF allows the extended predicates and nothing else.
      node->SetArgument(0, ParseOrExpression(f.Code == ExpCode::If ? ParseFlag::ExtendedPredicates : Flags));
      thenOrComma("THEN", "THEN keyword or comma expected after first " + name + " function argument, instead found '");
      // The branches use the caller's Flags again, so the narrower set for the condition of IF
      // does not reach them.
      node->SetArgument(1, ParseAdditive(Flags));
      thenOrComma("ELSE", "ELSE keyword or comma expected after second " + name + " function argument, instead found '");
      node->SetArgument(2, ParseAdditive(Flags));
      break;
    case ExpCode::Coalesce:
      // At least one argument is required, and there is no upper limit here.
      for (size_t i = 0;; ++i) {
        node->SetArgument(i, ParseAdditive(Flags));
        if (!IsTokenType(',')) break;
        NextToken();
      }
      closing = "Expected right parentheses after COALESCE expression arguments, instead found '";
      break;
    case ExpCode::TextSearch:
    case ExpCode::TextOccurs:
      node->SetArgument(0, ParseAdditive(Flags));
      keyword("IN", "IN keyword expected after first " + name + " function argument, instead found '");
      // The second operand is a single primary, unlike the one of POS and OCCURS.
      node->SetArgument(1, ParsePrimary(Flags));
      closing = "Right parentheses expected after " + name + " function argument, instead found '";
      break;
    case ExpCode::LastAutoInc:
    case ExpCode::IdentCurrent:
      node->SetArgument(0, ParsePrimary(Flags));
      closing = "Right parentheses expected after " + name + " function argument, instead found '";
      break;
  }
  if (!IsTokenType(')')) RaiseParseError(Expected(closing));
  NextToken();
  return node.release();
}

// Writes the type into Node and puts any type arguments at index 1 and 2, leaving index 0 for the
// operand of CAST. With Optional set and no type word at the current token, neither the node nor
// the token changes.
void TExpressionParser::ParseDataTypeName(TExpToken* Node, uint8_t Flags, bool Optional) {
  const TTypeWord* type = nullptr;
  for (const TTypeWord& t : kTypeWords)
    if (IsKeyword(t.Word)) {
      type = &t;
      break;
    }
  if (!type) {
    if (Optional) return;
    RaiseParseError(Expected("SQL data type keyword expected, instead found '"));
  }
  const std::string name = type->Word;
  Node->DataType = type->DataType;
  Node->SubType = type->SubType;
  NextToken();
  auto closing = [&]() {
    if (!IsTokenType(')'))
      RaiseParseError(Expected("Right parentheses expected after " + name +
                               " data type arguments, instead found " + "'"));
    NextToken();
  };
  switch (type->Args) {
    case TTypeArgs::None:
      return;
    case TTypeArgs::Precision:
      // The parentheses may be left out. DECIMAL(10) sets only argument 1, and DECIMAL(10, 2) sets
      // both.
      if (!IsTokenType('(')) return;
      NextToken();
      Node->SetArgument(1, ParsePrimary(Flags));
      if (IsTokenType(')')) {
        NextToken();
        return;
      }
      if (!IsTokenType(','))
        RaiseParseError(Expected("Comma expected after first " + name + " argument, instead found " + "'"));
      NextToken();
      Node->SetArgument(2, ParsePrimary(Flags));
      closing();
      return;
    case TTypeArgs::Length:
      // Types with a length require it: CHAR without '(' is an error.
      if (!IsTokenType('('))
        RaiseParseError(Expected("Left parentheses expected after " + name + " data type, instead found " + "'"));
      NextToken();
      Node->SetArgument(1, ParsePrimary(Flags));
      closing();
      return;
    case TTypeArgs::Blob:
      if (!IsTokenType('(')) return;
      // The Binary subtype from the table holds only for BLOB without parentheses. With them,
      // SubType is cleared and both arguments are required and stored at index 1 and 2.
      Node->SubType = 0;
      NextToken();
      Node->SetArgument(1, ParsePrimary(Flags));
      if (!IsTokenType(','))
        RaiseParseError(Expected("Comma expected after first BLOB argument, instead found '"));
      NextToken();
      Node->SetArgument(2, ParsePrimary(Flags));
      closing();
      return;
  }
}
