/*
 * Runs the expression parser over short texts and compares the trees it builds, written out as
 * one-line strings by Dump, with the expected ones. The fixture holds one parser and a small
 * statement object that receives parameters and sub-selects; its helpers load a text, read the
 * first token, parse, and then free the tree or return the error text. The tests cover precedence,
 * predicates, functions, result types, data type names and exact error messages. Others look at
 * the life of the nodes, which are taken from a shared pool and must go back to it once each, also
 * when a parse fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/expr/ExpToken.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "platform/Clock.h"

// The SQL engine's query object, as far as these tests need one.
class TDataQuery {
 public:
  // Holds the tokens of the sub-select joined by single blanks, which Dump prints between SELECT<
  // and >.
  std::string Text;
};

namespace {

// Allows LIKE, BETWEEN, IN and IS NULL, but no parameters, aggregates, * or sub-selects, as the
// filter tests below check.
constexpr uint8_t kFilter = ParseFlag::Filter;
constexpr uint8_t kAll = ParseFlag::Aggregates | ParseFlag::AllColumns | ParseFlag::ExtendedPredicates |
                         ParseFlag::Parameters | ParseFlag::SubSelects;

// A statement that collects parameters and parses a sub-select by skipping
// to its closing parenthesis, as the SQL engine's parser leaves the lexer.
class TFakeStatement : public TStatementParseHost {
 public:
  // These pointers are the tree's own nodes, not copies, so they may be used only until the tree
  // is freed.
  std::vector<TExpToken*> Parameters;
  // Owns the queries for the life of the fixture. The tree keeps a plain pointer to the query,
  // which stays good when the vector grows because only the unique_ptr objects move.
  std::vector<std::unique_ptr<TDataQuery>> Queries;

  void AddParameter(TExpToken* Node) override { Parameters.push_back(Node); }
  TDataQuery* ParseSubSelect(TExpressionParser& Parser) override {
    auto query = std::make_unique<TDataQuery>();
    int depth = 0;
    // Stopping at the end of the text keeps a missing parenthesis from looping forever; the parser
    // then reports it, as for "a IN (SELECT b".
    while (!Parser.IsTokenType(TokenKind::End)) {
      if (Parser.IsTokenType('(')) ++depth;
      // Only the parenthesis that closes the sub-select itself ends the loop, and it stays the
      // current token for the parser to check. In "SELECT id FROM t WHERE (k > 1))" the inner one
      // finds depth 1 and lowers it to 0; the next finds 0 and stops.
      if (Parser.IsTokenType(')') && depth-- == 0) break;
      query->Text += (query->Text.empty() ? "" : " ") + Parser.GetTokenText();
      Parser.NextToken();
    }
    Queries.push_back(std::move(query));
    return Queries.back().get();
  }
};

std::string Dump(const TExpToken* n);

// Writes a constant so that its type shows: 1 is an Integer, 1L a LargeInt, 1f a Float and '1' a
// String. The value lies in a byte buffer, so it is copied out with memcpy in the width of its
// type.
std::string DumpConstant(const TExpToken* n) {
  // This has to come first, because a parameter has no value yet that could be printed.
  if (n->IsParameter) return "?";
  // The type is tested too, because an empty string constant is also marked null but keeps the
  // type String and must print as ''.
  if (n->IsNull && n->DataType == 0) return "NULL";
  switch (n->DataType) {
    case DataType::Integer: {
      int32_t v;
      std::memcpy(&v, n->Value, 4);
      return std::to_string(v);
    }
    case DataType::LargeInt: {
      int64_t v;
      std::memcpy(&v, n->Value, 8);
      return std::to_string(v) + "L";
    }
    case DataType::Float: {
      double v;
      std::memcpy(&v, n->Value, 8);
      return FormatFloatLiteral(v) + "f";
    }
    case DataType::Boolean: {
      // A Boolean constant takes two bytes, in line with the value size that the result type test
      // expects for TRUE.
      int16_t v;
      std::memcpy(&v, n->Value, 2);
      return v ? "TRUE" : "FALSE";
    }
    case DataType::String:
      // Relies on the zero byte that ends the stored text; the value size counts it, so 'ab' has
      // size 3.
      return "'" + std::string(reinterpret_cast<const char*>(n->Value)) + "'";
    default:
      return "type" + std::to_string(n->DataType);
  }
}

// Operators: (code text operands); functions and predicates:
// {code text arguments} with '-' for an empty slot; columns by name.
std::string Dump(const TExpToken* n) {
  // An empty child or argument slot is printed rather than skipped, so that a missing operand
  // cannot pass for a shorter list. It also ends the recursion.
  if (!n) return "-";
  switch (n->Kind) {
    case ExpKind::Column:
      return n->TableName.empty() ? n->ColumnName : n->TableName + "." + n->ColumnName;
    case ExpKind::Constant:
      return DumpConstant(n);
    case ExpKind::SubSelect:
      return "SELECT<" + (n->SubQuery ? n->SubQuery->Text : std::string("?")) + ">";
    case ExpKind::Unary:
      return "(" + std::to_string(n->Code) + " " + n->Text + " " + Dump(n->Left) + ")";
    case ExpKind::Binary:
      return "(" + std::to_string(n->Code) + " " + n->Text + " " + Dump(n->Left) + " " + Dump(n->Right) + ")";
    // Functions and predicates keep their operands in Arguments and not in Left and Right, and the
    // braces make that difference visible in the expected texts.
    default: {
      std::string s = "{" + std::to_string(n->Code) + " " + n->Text;
      for (const TExpToken* a : n->Arguments) s += " " + Dump(a);
      return s + "}";
    }
  }
}

// GoogleTest builds a new fixture for each test, so collected parameters, queries and parser
// settings do not carry over from one test to the next.
class ParserTest : public ::testing::Test {
 protected:
  // Declared before the parser because members are built in this order and the parser is given its
  // address.
  TFakeStatement statement_;
  TExpressionParser parser_{nullptr, &statement_};

  // Sets the same four fields as UseSql, so that a test can switch between the two at will.
  // Without a statement the parser has nobody to hand a sub-select to. ContextName is the phrase
  // that ends the error messages.
  void UseFilter() {
    parser_.Statement = nullptr;
    parser_.ErrorCode = ZEFTAR_INVALIDFILTER;
    parser_.ErrorTableName = "Holders";
    parser_.ContextName = "filter expression";
  }
  void UseSql() {
    parser_.Statement = &statement_;
    parser_.ErrorCode = ZEFTAR_SQLPARSE;
    parser_.ErrorTableName = "";
    parser_.ContextName = "SQL statement";
  }
  // The SQL settings are the default, which is why expected messages end in "in SQL statement"
  // unless a test calls UseFilter.
  void SetUp() override { UseSql(); }

  // Parses the whole text; what is left after the expression is appended as
  // " | rest".
  TExpToken* Parse(const std::string& text, uint8_t flags) {
    // The parser works from its current token, so the first one has to be read between setting the
    // text and parsing. The caller owns the tree that comes back.
    parser_.SetText(text);
    parser_.NextToken();
    return parser_.ParseOrExpression(flags);
  }
  std::string Tree(const std::string& text, uint8_t flags) {
    TExpToken* tree = Parse(text, flags);
    std::string out = Dump(tree);
    // Only the next token is shown, not the whole remainder: "a = 1 = 2" gives "(3 = a 1) | =".
    if (!parser_.IsTokenType(TokenKind::End)) out += " | " + parser_.GetTokenText();
    FreeExpressionTree(tree);
    return out;
  }
  // Returns the argument of the engine error, which is the message without the number and table in
  // front of it, and checks the code and table on the way. Text left over after a complete
  // expression is not an error here, so such a text gives "(no error)".
  std::string Error(const std::string& text, uint8_t flags) {
    try {
      TExpToken* tree = Parse(text, flags);
      // Reached only when nothing was raised; the tree still has to be freed or the failing test
      // would leak as well.
      FreeExpressionTree(tree);
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), parser_.ErrorCode) << text;
      EXPECT_EQ(e.ErrorTable(), parser_.ErrorTableName) << text;
      return e.ErrorArgument();
    }
    return "(no error)";
  }
};

struct TTreeCase {
  const char* Text;
  uint8_t Flags;
  const char* Expected;
};

}  // namespace

TEST_F(ParserTest, OperatorPrecedenceAndShape) {
  // From loose to tight the levels are OR, AND, NOT, comparison, then + - and ||, then * and /,
  // then the signs. Equal levels group to the left, so 10 - 4 - 3 is (10 - 4) - 3. The operator ||
  // shares code 17 and its level with +, and only the text tells them apart. Two-character
  // comparisons are read as two tokens, which is why blanks or a comment may stand between them
  // and their text holds a blank. After one NOT, a second one is taken as a column name.
  const TTreeCase cases[] = {
      {"a = b AND c = d OR e = f", kFilter, "(11 OR (10 AND (3 = a b) (3 = c d)) (3 = e f))"},
      {"a = b or c = d and e = f", kFilter, "(11 or (3 = a b) (10 and (3 = c d) (3 = e f)))"},
      {"NOT a = b", kFilter, "(9 NOT (3 = a b))"},
      {"NOT a = b AND c", kFilter, "(10 AND (9 NOT (3 = a b)) c)"},
      {"1 + 2 * 3", kFilter, "(17 + 1 (19 * 2 3))"},
      {"10 - 4 - 3", kFilter, "(18 - (18 - 10 4) 3)"},
      {"(1 + 2) * 3", kFilter, "(19 * (17 + 1 2) 3)"},
      {"8 / 4 * 2", kFilter, "(19 * (20 / 8 4) 2)"},
      {"-a * +b", kFilter, "(19 * (15 - a) (16 + b))"},
      {"'x' || 'y' + z", kFilter, "(17 + (17 || 'x' 'y') z)"},
      {"a < > b", kFilter, "(4 < > a b)"},
      {"a<>b", kFilter, "(4 < > a b)"},
      {"a < /* c */ = b", kFilter, "(8 < = a b)"},
      {"a >= b", kFilter, "(7 > = a b)"},
      {"a > b", kFilter, "(5 > a b)"},
      {"a < b", kFilter, "(6 < a b)"},
      {"a = -1", kFilter, "(3 = a (15 - 1))"},
      // Comparisons do not chain and NOT and signs do not repeat: the rest
      // is left to the caller.
      {"a = 1 = 2", kFilter, "(3 = a 1) | ="},
      {"NOT NOT a", kFilter, "(9 NOT NOT) | a"},
      {"1 2", kFilter, "1 | 2"},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.Text, c.Flags), c.Expected) << c.Text;
}

// Each text parses to the tree of the same text with every operation in
// parentheses, and to the tree spelled out: precedence and associativity
// across all levels, over literals of each kind.
TEST_F(ParserTest, PrecedenceGivesTheTreeOfTheFullyParenthesizedText) {
  struct TCase {
    const char* Text;
    const char* Parenthesized;
    const char* Expected;
  };
  // Parentheses leave no node of their own, so both texts can give the same tree. In "a BETWEEN b
  // - 1 AND c * 2 AND d" the first AND belongs to BETWEEN, whose bounds are parsed below the AND
  // level; only the second one joins two conditions. #9 is a one-character string holding a tab.
  const TCase cases[] = {
      {"-a * b + c", "((-a) * b) + c", "(17 + (19 * (15 - a) b) c)"},
      {"a - -1 - +b", "(a - (-1)) - (+b)", "(18 - (18 - a (15 - 1)) (16 + b))"},
      {"NOT a = 1 OR b", "(NOT (a = 1)) OR b", "(11 OR (9 NOT (3 = a 1)) b)"},
      {"a OR b AND NOT c OR d", "(a OR (b AND (NOT c))) OR d", "(11 OR (11 OR a (10 AND b (9 NOT c))) d)"},
      {"'x' || y || 'z' = w", "(('x' || y) || 'z') = w", "(3 = (17 || (17 || 'x' y) 'z') w)"},
      {"a * b / c - d + e", "(((a * b) / c) - d) + e", "(17 + (18 - (20 / (19 * a b) c) d) e)"},
      {"a + 1 < b * 2 AND c >= d", "((a + 1) < (b * 2)) AND (c >= d)",
       "(10 AND (6 < (17 + a 1) (19 * b 2)) (7 > = c d))"},
      {"a IN (1, b + 2, 'x') OR c NOT IN (#65, 2.5)", "(a IN (1, (b + 2), 'x')) OR (c NOT IN (#65, 2.5))",
       "(11 OR {33 IN a 1 (17 + b 2) 'x'} {44 NOT IN c 'A' 2.5f})"},
      {"a BETWEEN b - 1 AND c * 2 AND d", "(a BETWEEN (b - 1) AND (c * 2)) AND d",
       "(10 AND {41 BETWEEN a (18 - b 1) (19 * c 2)} d)"},
      {"a || 'b' LIKE 'x%' || c", "(a || 'b') LIKE ('x%' || c)", "{32 LIKE (17 || a 'b') (17 || 'x%' c)}"},
      {"a NOT LIKE [b''c] OR d IS NOT NULL", "(a NOT LIKE [b''c]) OR (d IS NOT NULL)",
       "(11 OR {43 NOT LIKE a b'c} (4 IS NOT NULL d NULL))"},
      {"2147483648 + 1.5e3 * #9 - \"q\"\"r\" + TRUE + NULL", "(((2147483648 + (1.5e3 * #9)) - \"q\"\"r\") + TRUE) + NULL",
       "(17 + (17 + (18 - (17 + 2147483648L (19 * 1500f '\t')) 'q\"r') TRUE) NULL)"},
      {"((a)) = (((7)))", "a = 7", "(3 = a 7)"},
  };
  // A text that raises gives its message, so that the other cases still run.
  auto treeOrError = [&](const char* text) {
    try {
      return Tree(text, kFilter);
    } catch (const EZEFTAREngineError& e) {
      return "error: " + e.ErrorArgument();
    }
  };
  for (const TCase& c : cases) {
    // Adds the text of the case to each failure message below, since neither comparison prints it.
    SCOPED_TRACE(c.Text);
    const std::string tree = treeOrError(c.Text);
    EXPECT_EQ(tree, c.Expected);
    // Compared with the tree just built and not with the expected text, so this still tells
    // whether the two spellings agree when the first check fails.
    EXPECT_EQ(treeOrError(c.Parenthesized), tree);
  }
}

TEST_F(ParserTest, PredicatesAndTheirNodes) {
  // LIKE, BETWEEN and IN become predicate nodes whose first argument is the tested value. Their
  // NOT forms have codes of their own, 43 against 32 for LIKE, and are not wrapped in a NOT node.
  // IN with a sub-select also has its own code, 34 against 33 for a list. IS NULL and IS NOT NULL
  // are instead plain comparisons, codes 3 and 4, with a NULL constant on the right.
  const TTreeCase cases[] = {
      {"a LIKE 'J%'", kFilter, "{32 LIKE a 'J%'}"},
      {"a not like 'J%'", kFilter, "{43 not like a 'J%'}"},
      {"a BETWEEN 1 AND 2 + 3", kFilter, "{41 BETWEEN a 1 (17 + 2 3)}"},
      {"a NOT BETWEEN 1 AND 2 AND b", kFilter, "(10 AND {42 NOT BETWEEN a 1 2} b)"},
      {"a IN (1, 'x', b)", kFilter, "{33 IN a 1 'x' b}"},
      {"a NOT IN (1)", kFilter, "{44 NOT IN a 1}"},
      {"a IS NULL", kFilter, "(3 IS NULL a NULL)"},
      {"a is not null", kFilter, "(4 is not null a NULL)"},
      {"x IN (SELECT id FROM t WHERE (k > 1))", kAll, "{34 IN x SELECT<SELECT id FROM t WHERE ( k > 1 )>}"},
      {"x NOT IN (SELECT id FROM t)", kAll, "{45 NOT IN x SELECT<SELECT id FROM t>}"},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.Text, c.Flags), c.Expected) << c.Text;
}

TEST_F(ParserTest, OperandsAndFunctions) {
  // A whole number takes the first type that holds it: 2147483647 is an Integer, one more is a
  // LargeInt, and twenty nines become a Float. A table given as a file path is cut to its name
  // without folder and extension. Brackets turn a reserved word such as SUM into a column. TRIM
  // and EXTRACT choose their code from the keyword inside, so LEADING, TRAILING and BOTH give 50,
  // 51 and 52. CAST lists its value first and then the numbers of the data type; the type itself
  // is not printed.
  const TTreeCase cases[] = {
      {"2147483647", kFilter, "2147483647"},
      {"2147483648", kFilter, "2147483648L"},
      {"99999999999999999999", kFilter, "1E20f"},
      {"1.5e3", kFilter, "1500f"},
      {".25", kFilter, "0.25f"},
      {"#65", kFilter, "'A'"},
      {"#0065", kFilter, "'A'"},
      {"\"Door \"\"A\"\"\"", kFilter, "'Door \"A\"'"},
      {"[Full Name]", kFilter, "Full Name"},
      {"[SUM]", kFilter, "SUM"},
      {"Holders.Name", kFilter, "Holders.Name"},
      {"'C:\\data\\Holders.DAT'.Name", kFilter, "Holders.Name"},
      {"\"sub/Holders.dat\".[Full Name]", kFilter, "Holders.Full Name"},
      {"t.*", kAll, "t.*"},
      {"*", kAll, "*"},
      {"TRUE", kFilter, "TRUE"},
      {"false", kFilter, "FALSE"},
      {"NULL", kFilter, "NULL"},
      {"?", kAll, "?"},
      {"SUM(a + 1)", kAll, "{23 SUM (17 + a 1)}"},
      {"count(*)", kAll, "{25 count *}"},
      {"RunSum(x) + Avg(y) + MIN(z) + MAX(w)", kAll,
       "(17 + (17 + (17 + {24 RunSum x} {28 Avg y}) {26 MIN z}) {27 MAX w})"},
      {"LOWER(a)", kFilter, "{37 LOWER a}"},
      {"upper(a || b)", kFilter, "{36 upper (17 || a b)}"},
      {"LENGTH(a)", kFilter, "{53 LENGTH a}"},
      {"SUBSTRING(a FROM 2)", kFilter, "{46 SUBSTRING a 2}"},
      {"SUBSTRING(a FROM 2 FOR 3)", kFilter, "{46 SUBSTRING a 2 3}"},
      {"REPLACE('a' WITH 'b' IN c)", kFilter, "{47 REPLACE 'a' 'b' c}"},
      {"POS('a' IN b)", kFilter, "{48 POS 'a' b}"},
      {"OCCURS('a' IN b)", kFilter, "{49 OCCURS 'a' b}"},
      {"TRIM(BOTH ' ' FROM name)", kFilter, "{52 TRIM ' ' name}"},
      {"TRIM(LEADING 'x' FROM name)", kFilter, "{50 TRIM 'x' name}"},
      {"TRIM(trailing 'x' FROM name)", kFilter, "{51 TRIM 'x' name}"},
      {"EXTRACT(YEAR FROM d)", kFilter, "{55 EXTRACT d}"},
      {"EXTRACT(DAYOFYEAR FROM d)", kFilter, "{60 EXTRACT d}"},
      {"EXTRACT(second FROM d)", kFilter, "{63 EXTRACT d}"},
      {"ABS(-a)", kFilter, "{67 ABS (15 - a)}"},
      {"ROUND(a)", kFilter, "{68 ROUND a}"},
      {"ROUND(a TO 2)", kFilter, "{68 ROUND a 2}"},
      {"IF(a > 1, 'x', 'y')", kFilter, "{64 IF (5 > a 1) 'x' 'y'}"},
      {"IF(a LIKE 'b%' THEN 1 ELSE 2)", kAll, "{64 IF {32 LIKE a 'b%'} 1 2}"},
      {"IFNULL(a THEN 1 ELSE 2)", kFilter, "{66 IFNULL a 1 2}"},
      {"COALESCE(a, b, 3)", kFilter, "{65 COALESCE a b 3}"},
      {"COALESCE(a)", kFilter, "{65 COALESCE a}"},
      {"TEXTSEARCH('door' IN Notes)", kFilter, "{69 TEXTSEARCH 'door' Notes}"},
      {"TEXTOCCURS('door' IN Notes)", kFilter, "{70 TEXTOCCURS 'door' Notes}"},
      {"LASTAUTOINC(Holders)", kFilter, "{71 LASTAUTOINC Holders}"},
      {"IDENT_CURRENT('Holders')", kFilter, "{72 IDENT_CURRENT 'Holders'}"},
      {"CAST(a AS INTEGER)", kFilter, "{54 CAST a}"},
      {"CAST(a AS DECIMAL(10))", kFilter, "{54 CAST a 10}"},
      {"CAST(a AS NUMERIC(10, 2))", kFilter, "{54 CAST a 10 2}"},
      {"CAST(a AS CHAR(20))", kFilter, "{54 CAST a 20}"},
      {"CAST(a AS BLOB(1, 2))", kFilter, "{54 CAST a 1 2}"},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.Text, c.Flags), c.Expected) << c.Text;
}

// Words a letter longer or shorter than a keyword, a function or an
// aggregate, or holding one at their start, are columns; the keyword in
// any case is the keyword.
TEST_F(ParserTest, OnlyTheWholeWordIsAKeyword) {
  // Where an operator would be expected, a longer word simply ends the expression: in "a NOTE b"
  // the tree is a, and NOTE is left for the caller.
  const TTreeCase cases[] = {
      {"NULLS", kFilter, "NULLS"},
      {"NUL", kFilter, "NUL"},
      {"nuLL", kFilter, "NULL"},
      {"TRUEST", kFilter, "TRUEST"},
      {"FALS = tru", kFilter, "(3 = FALS tru)"},
      {"CURRENT_DAT", kFilter, "CURRENT_DAT"},
      {"CURRENT_TIMES", kFilter, "CURRENT_TIMES"},
      {"Counts + Sums + MINIMUM + AV", kAll, "(17 + (17 + (17 + Counts Sums) MINIMUM) AV)"},
      {"LOWERED || UPPE || LENGTHS", kFilter, "(17 || (17 || LOWERED UPPE) LENGTHS)"},
      {"a NOTE b", kFilter, "a | NOTE"},
      {"a IN_ b", kFilter, "a | IN_"},
      {"a ANDY b", kFilter, "a | ANDY"},
  };
  for (const TTreeCase& c : cases) EXPECT_EQ(Tree(c.Text, c.Flags), c.Expected) << c.Text;
}

TEST_F(ParserTest, ResultTypesSetWhileParsing) {
  struct TCase {
    const char* Text;
    uint8_t DataType;
    uint32_t ValueSize;
  };
  // Types come from what is known while parsing. Arithmetic takes the type of its left operand, so
  // 1 + 2.5 is Integer and 2.5 + 1 is Float. A size is given to constants, and ROUND takes both
  // type and size from its argument. A column has no type yet, and COALESCE leaves its own open
  // even over a constant. String sizes count the closing zero byte, so '' has size 1.
  const TCase cases[] = {
      {"a = 1", DataType::Boolean, 0},     {"a AND b", DataType::Boolean, 0},
      {"NOT a", DataType::Boolean, 0},     {"a LIKE 'x'", DataType::Boolean, 0},
      {"1 + 2.5", DataType::Integer, 0},   {"2.5 + 1", DataType::Float, 0},
      {"-1.5", DataType::Float, 0},        {"'ab'", DataType::String, 3},
      {"''", DataType::String, 1},         {"#7", DataType::String, 2},
      {"1", DataType::Integer, 4},         {"TRUE", DataType::Boolean, 2},
      {"ROUND(1.5 TO 1)", DataType::Float, 8}, {"UPPER(a)", DataType::String, 0},
      {"POS('a' IN b)", DataType::Integer, 0}, {"TEXTOCCURS('a' IN b)", DataType::Word, 0},
      {"TEXTSEARCH('a' IN b)", DataType::Boolean, 0}, {"COALESCE(1)", 0, 0},
      {"EXTRACT(HOUR FROM t)", DataType::Integer, 0},
  };
  for (const TCase& c : cases) {
    TExpToken* tree = Parse(c.Text, kFilter);
    EXPECT_EQ(tree->DataType, c.DataType) << c.Text;
    EXPECT_EQ(tree->ValueSize, c.ValueSize) << c.Text;
    FreeExpressionTree(tree);
  }
  TExpToken* empty = Parse("''", kFilter);
  EXPECT_EQ(empty->IsNull, 1);  // an empty string constant is NULL
  FreeExpressionTree(empty);
}

TEST_F(ParserTest, DataTypeNames) {
  struct TCase {
    const char* Text;
    uint8_t DataType;
    uint8_t SubType;
    size_t Arguments;
  };
  // The three numbers are data type, subtype and length of the argument list. That length is one
  // more than the numbers written, because slot 0 is kept for the value that CAST converts:
  // NUMERIC(5) gives 2 and DECIMAL(10,2) gives 3. A plain BLOB has subtype 23, but BLOB(1, 2)
  // leaves the subtype at 0.
  const TCase cases[] = {
      {"SMALLINT", 5, 0, 0},   {"WORD", 12, 0, 0},       {"INTEGER", 6, 0, 0},
      {"INT", 6, 0, 0},        {"LARGEINT", 18, 0, 0},   {"AUTOINC", 6, 29, 0},
      {"DECIMAL", 8, 0, 0},    {"NUMERIC(5)", 8, 0, 2},  {"DECIMAL(10,2)", 8, 0, 3},
      {"FLOAT", 7, 0, 0},      {"FLOAT(8, 2)", 7, 0, 3}, {"MONEY", 7, 21, 0},
      {"CHARACTER(3)", 1, 0, 2}, {"CHAR(3)", 1, 0, 2},   {"VARCHAR(3)", 1, 0, 2},
      {"BYTES(3)", 9, 0, 2},   {"VARBYTES(3)", 9, 0, 2}, {"BINARY(3)", 9, 0, 2},
      {"VARBINARY(3)", 9, 0, 2}, {"DATE", 2, 0, 0},      {"TIME", 10, 0, 0},
      {"TIMESTAMP", 11, 0, 0}, {"BOOLEAN", 4, 0, 0},     {"BOOL", 4, 0, 0},
      {"BIT", 4, 0, 0},        {"BLOB", 3, 23, 0},       {"BLOB(1, 2)", 3, 0, 3},
      {"LONGVARBINARY", 3, 23, 0}, {"LONGVARCHAR", 3, 22, 0}, {"MEMO", 3, 22, 0},
      {"GRAPHIC", 3, 26, 0},
  };
  for (const TCase& c : cases) {
    parser_.SetText(c.Text);
    parser_.NextToken();
    TExpToken* node = NewExpToken();
    // The parser fills a node made by the caller instead of making one, so the node must be freed
    // here. With false as the last argument a type word is required.
    parser_.ParseDataTypeName(node, kAll, false);
    // Shows that the closing parenthesis was read as well, and that nothing of the type is left
    // for the caller.
    EXPECT_TRUE(parser_.IsTokenType(TokenKind::End)) << c.Text;
    EXPECT_EQ(node->DataType, c.DataType) << c.Text;
    EXPECT_EQ(node->SubType, c.SubType) << c.Text;
    EXPECT_EQ(node->Arguments.size(), c.Arguments) << c.Text;
    FreeExpressionTree(node);
  }
  // Optional: nothing read when no type word stands there.
  parser_.SetText("PRIMARY KEY");
  parser_.NextToken();
  TExpToken* node = NewExpToken();
  parser_.ParseDataTypeName(node, kAll, true);
  // The word must still be the current token, so that the caller can go on and read it as
  // something other than a type.
  EXPECT_TRUE(parser_.IsKeyword("PRIMARY"));
  EXPECT_EQ(node->DataType, 0);
  FreeExpressionTree(node);
}

TEST_F(ParserTest, NodeTextsAsWritten) {
  // Operator texts are the words as typed, joined by single blanks, while a string's text is its
  // content with doubled quotes already made single.
  TExpToken* tree = Parse("t.x <= 'it''s' AND y IS NOT NULL", kFilter);
  EXPECT_EQ(tree->Text, "AND");
  EXPECT_EQ(tree->Left->Text, "< =");
  EXPECT_EQ(tree->Left->Left->Text, "t.x");
  EXPECT_EQ(tree->Left->Left->TableName, "t");
  EXPECT_EQ(tree->Left->Right->Text, "it's");
  EXPECT_EQ(tree->Right->Text, "IS NOT NULL");
  // The right side of IS NOT NULL is a constant that the parser adds, so it carries the text NULL
  // and not the whole operator.
  EXPECT_EQ(tree->Right->Right->Text, "NULL");
  EXPECT_EQ(tree->Right->Right->IsNull, 1);
  FreeExpressionTree(tree);
  tree = Parse("#65 || a", kFilter);
  EXPECT_EQ(tree->Text, "||");
  // The text keeps the number as typed, although the value of this constant is the character 'A'.
  EXPECT_EQ(tree->Left->Text, "65");
  FreeExpressionTree(tree);
}

// A column's name is kept to a short string, its text as written, however
// the name is written and whatever its length.
TEST_F(ParserTest, ColumnNamesKeepAShortStringOfTheName) {
  // The lengths step across the 255 characters of a short string. The longest name uses two
  // letters, so that a cut at the wrong end would show: its start is all d and its end all e.
  const std::string n254(254, 'a'), n255(255, 'b'), n256(256, 'c'), n300 = std::string(150, 'd') + std::string(150, 'e');
  struct TCase {
    std::string Text, Name, Table;
  };
  const TCase cases[] = {
      {"x", "x", ""},
      {n254, n254, ""},
      {n255, n255, ""},
      {n256, n256, ""},
      {n300, n300, ""},
      {"[" + n300 + "]", n300, ""},
      {"t." + n300, n300, "t"},
  };
  for (const TCase& c : cases) {
    TExpToken* tree = Parse(c.Text, kFilter);
    // The checks below read column fields, so the test stops here if the node is of another kind.
    ASSERT_EQ(tree->Kind, ExpKind::Column) << c.Text;
    // For names within the limit substr returns the whole name, so one line covers both the short
    // and the cut cases.
    EXPECT_EQ(tree->ColumnName, c.Name.substr(0, kMaxShortString)) << c.Text;
    EXPECT_EQ(tree->TableName, c.Table) << c.Text;
    // Unlike ColumnName, the text is never cut, and it includes the table in front of the point.
    EXPECT_EQ(tree->Text, c.Table.empty() ? c.Name : c.Table + "." + c.Name) << c.Text;
    FreeExpressionTree(tree);
  }
}

// Freeing a tree gives every node back to the pool exactly once, whether the
// list of nodes still to free stays short or grows past what is kept on the
// stack (a wide argument list, many branches pending at once).
TEST_F(ParserTest, FreeingGivesEveryNodeBackOnce) {
  // Writes the item count times with the joint between, so joined("COALESCE(", "x", ", ", 33, ")")
  // is a call with 33 arguments.
  auto joined = [](const std::string& head, const std::string& item, const std::string& joint,
                   int count, const std::string& tail) {
    std::string text = head + item;
    for (int i = 1; i < count; ++i) text += joint + item;
    return text + tail;
  };
  const std::vector<std::string> cases = {
      "x",
      "a = 1 AND b = 2",
      joined("", "x", " + ", 100, ""),                       // deep, one branch pending
      joined("COALESCE(", "x", ", ", 31, ")"),               // just below the stack's share
      joined("COALESCE(", "x", ", ", 33, ")"),               // just past it
      joined("COALESCE(", "x", ", ", 120, ")"),              // wide
      joined("COALESCE(", "COALESCE(x, y, z)", ", ", 50, ")"),  // wide and nested
      joined("", "(a = 1 OR b = 2)", " AND ", 30, ""),
  };
  TExpTokenStack& pool = GlobalExpTokenStack();
  for (const std::string& text : cases) {
    TExpToken* tree = Parse(text, kFilter);
    // The nodes are collected by address before freeing, since the tree cannot be walked
    // afterwards. From then on the pointers serve only for comparison.
    std::set<TExpToken*> nodes;
    std::vector<TExpToken*> walk{tree};
    while (!walk.empty()) {
      TExpToken* node = walk.back();
      walk.pop_back();
      if (!node) continue;
      // A second insert of the same address would mean that two parents share a node, which
      // freeing would then give back twice.
      EXPECT_TRUE(nodes.insert(node).second) << text;
      // All three child links and the arguments are followed whatever the kind of node; unused
      // links are null and are skipped above.
      walk.insert(walk.end(), {node->Left, node->Right, node->Third});
      walk.insert(walk.end(), node->Arguments.begin(), node->Arguments.end());
    }
    // The pool can hold only kCapacity nodes, so a larger tree could not be counted through it.
    // The biggest case here, thirty OR pairs joined by AND, has 30 * 7 + 29 = 239 nodes.
    ASSERT_LE(nodes.size(), TExpTokenStack::kCapacity) << text;
    // The pool is shared by the whole program, so it is emptied first; after that its count comes
    // from this tree alone.
    pool.Clear();
    FreeExpressionTree(tree);
    // FreeExpressionTree takes the pointer by reference and clears it, so the variable cannot be
    // used by mistake afterwards.
    EXPECT_EQ(tree, nullptr);
    ASSERT_EQ(pool.HeldCount(), nodes.size()) << text;
    std::set<TExpToken*> back;
    for (size_t i = 0; i < nodes.size(); ++i) back.insert(pool.Pop());
    // The count alone would miss one node given back twice and another lost. Popping into a set
    // shows that, because the repeated address is stored only once and the sets then differ.
    EXPECT_EQ(back, nodes) << text;
    // Popping made the test the holder of these nodes, so they are handed back to the pool and not
    // leaked.
    for (TExpToken* node : back) {
      TExpToken* n = node;
      pool.Push(n);
    }
  }
}

TEST_F(ParserTest, ParametersAreCollectedInOrder) {
  TExpToken* tree = Parse("a = ? AND b BETWEEN ? AND ?", kAll);
  // An ASSERT, because the lines below index the list and would read past its end if a parameter
  // were missing.
  ASSERT_EQ(statement_.Parameters.size(), 3u);
  EXPECT_EQ(statement_.Parameters[0], tree->Left->Right);
  // Argument 0 of BETWEEN is the tested value b, so the two bounds are arguments 1 and 2.
  EXPECT_EQ(statement_.Parameters[1], tree->Right->Arguments[1]);
  EXPECT_EQ(statement_.Parameters[2], tree->Right->Arguments[2]);
  EXPECT_EQ(tree->Left->Right->IsParameter, 1);
  FreeExpressionTree(tree);
}

TEST_F(ParserTest, CurrentDateAndTimeAreTakenAtParsing) {
  // Fixes the clock at 2024-03-07 13:15:02.007, so that the three values can be compared exactly.
  double now = EncodeDate(2024, 3, 7) + EncodeTime(13, 15, 2, 7);
  SetTestDateTime(now);
  TExpToken* tree = Parse("CURRENT_DATE() + CURRENT_TIME + current_timestamp()", kFilter);
  // The clock is released before the values are read, so they pass only if the parser stored them
  // in the nodes while parsing.
  SetTestDateTime(std::nullopt);
  // The sum groups to the left, so the date is two levels down and the timestamp is the right
  // operand of the top node.
  const TExpToken* date = tree->Left->Left;
  const TExpToken* time = tree->Left->Right;
  const TExpToken* stamp = tree->Right;
  // Dates and times are stored as 4-byte whole numbers, a day number and the milliseconds since
  // midnight; a timestamp is one double that joins both.
  int32_t day, ms;
  double ts;
  std::memcpy(&day, date->Value, 4);
  std::memcpy(&ms, time->Value, 4);
  std::memcpy(&ts, stamp->Value, 8);
  EXPECT_EQ(date->DataType, DataType::Date);
  EXPECT_EQ(day, DateTimeToDayNumber(now));
  EXPECT_EQ(time->DataType, DataType::Time);
  // 13:15:02.007 is 47702 seconds and 7 milliseconds.
  EXPECT_EQ(ms, 47702007);
  EXPECT_EQ(stamp->DataType, DataType::TimeStamp);
  EXPECT_EQ(stamp->ValueSize, 8u);
  EXPECT_DOUBLE_EQ(ts, double(day) * 86400000.0 + ms);
  FreeExpressionTree(tree);
}

TEST_F(ParserTest, FilterFlagsRefuseWhatFiltersMayNotHold) {
  UseFilter();
  EXPECT_EQ(Error("a = ?", kFilter), "Parameters are not allowed in filter expression");
  EXPECT_EQ(Error("*", kFilter), "* (all columns) symbol is not allowed in filter expression");
  EXPECT_EQ(Error("t.*", kFilter), "* (all columns) symbol is not allowed in filter expression");
  EXPECT_EQ(Error("SUM(a) > 1", kFilter), "Aggregate functions are not allowed in filter expression");
  // The aggregate's name is refused even without a parenthesis after it, so a column called count
  // has to be written in brackets in a filter, as [SUM] is above.
  EXPECT_EQ(Error("count = 5", kFilter), "Aggregate functions are not allowed in filter expression");
  EXPECT_EQ(Error("a IN (SELECT b FROM t)", kFilter), "Sub-select queries are not allowed in filter expression");
  // Even with the flag, a parser without a statement cannot take a sub-select.
  EXPECT_EQ(Error("a IN (SELECT b FROM t)", kAll), "Sub-select queries are not allowed in filter expression");
  const char* extended = "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression";
  // Zero clears the filter flag as well, which is what allows these predicates in the other cases.
  EXPECT_EQ(Error("a LIKE 'x'", 0), extended);
  EXPECT_EQ(Error("a BETWEEN 1 AND 2", 0), extended);
  EXPECT_EQ(Error("a IN (1)", 0), extended);
  EXPECT_EQ(Error("a IS NULL", 0), extended);
  EXPECT_EQ(Error("a NOT LIKE 'x'", 0), extended);
  // The condition of IF allows only the extended predicates.
  UseSql();
  // The flags given by the caller are not passed on to the condition of IF, so the sub-select is
  // refused here even though kAll allows it.
  EXPECT_EQ(Error("IF(x IN (SELECT a FROM t) THEN 1 ELSE 2)", kAll),
            "Sub-select queries are not allowed in SQL statement");
  EXPECT_EQ(Error("IF(? > 1 THEN 1 ELSE 2)", kAll), "Parameters are not allowed in SQL statement");
  // IFNULL passes the caller's flags on to its first argument, so a parameter is accepted there.
  EXPECT_EQ(Tree("IFNULL(? THEN 1 ELSE 2)", kAll), "{66 IFNULL ? 1 2}");
}

TEST_F(ParserTest, SyntaxErrorsRaiseTheirExactMessages) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  // Messages are compared character for character, including double blanks and spelling, so a
  // change of wording in the parser has to be made here too. An empty pair of quotes after "found"
  // means that the text ended. Functions are named in capitals however they were typed, as
  // idEnt_current shows, but an aggregate is quoted as written, as in 'Sum'.
  const TCase cases[] = {
      {"", "Unknown or unexpected symbol '' found in SQL statement"},
      {"a = )", "Unknown or unexpected symbol ')' found in SQL statement"},
      {"a | b", "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in SQL statement"},
      {"(a = 1", "Right parentheses expected, instead found '' in SQL statement"},
      {"a NOT b", "Unknown or unexpected symbol 'b' in SQL statement"},
      {"a IS b", "Unknown or unexpected symbol 'b' found in SQL statement"},
      {"a IS NOT 1", "Unknown or unexpected symbol '1' found in SQL statement"},
      {"a BETWEEN 1 OR 2", "Expected AND operator in BETWEEN operator, instead found 'OR' in SQL statement"},
      {"a NOT BETWEEN 1, 2", "Expected AND operator in NOT BETWEEN operator, instead found ',' in SQL statement"},
      {"a IN 1", "Expected left parentheses for IN operator, instead found '1' in SQL statement"},
      {"a IN (1, 2", "Expected right parentheses after IN operator, instead found '' in SQL statement"},
      {"a NOT IN 1", "Expected left parentheses for NOT IN operator, instead found '1' in SQL statement"},
      {"a NOT IN (1 2)", "Expected right parentheses after NOT IN operator, instead found '2' in SQL statement"},
      {"a IN (SELECT b", "Expected right parentheses for IN operator, instead found '' in SQL statement"},
      {"a NOT IN (SELECT b", "Expected right parentheses for NOT IN operator, instead found '' in SQL statement"},
      {"1.2.3", "Constant '1.2.3' is not a valid number  in SQL statement"},
      {"1e", "Constant '1e' is not a valid number  in SQL statement"},
      {"#300", "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      // No digits, or too many for any integer: the range error, not a failure
      // of the run time's integer conversion.
      {"#", "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"# 65", "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"#99999999999999999999999", "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"#256", "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"t.)", "Symbol or string expression expected after table correlation name separator '.', instead found ')' in SQL statement"},
      {"FOO(1)", "Unknown or unexpected function 'FOO' found in SQL statement"},
      {"Sum 1", "Left parentheses expected after aggregate function 'Sum', instead found '1' in SQL statement"},
      {"Sum(1", "Right parentheses expected after aggregate Sum function argument, instead found '' in SQL statement"},
      {"LOWER 1", "Left parentheses expected after LOWER keyword, instead found '1' in SQL statement"},
      {"idEnt_current x", "Left parentheses expected after IDENT_CURRENT keyword, instead found 'x' in SQL statement"},
      {"LOWER(a b)", "Right parentheses expected after LOWER function argument, instead found 'b' in SQL statement"},
      {"UPPER(a", "Right parentheses expected after UPPER function argument, instead found '' in SQL statement"},
      {"LENGTH(a,", "Right parentheses expected after LENGTH function argument, instead found ',' in SQL statement"},
      {"SUBSTRING(a, 1)", "FROM keyword expected after first SUBSTRING function argument, instead found ',' in SQL statement"},
      {"SUBSTRING(a FROM 1, 2)", "Right parentheses expected after SUBSTRING function arguments, instead found ',' in SQL statement"},
      {"REPLACE(a, b IN c)", "WITH keyword expected after first REPLACE function argument, instead found ',' in SQL statement"},
      {"REPLACE(a WITH b, c)", "IN keyword expected after second REPLACE function argument, instead found ',' in SQL statement"},
      {"REPLACE(a WITH b IN c d)", "Right parentheses expected after REPLACE function arguments, instead found 'd' in SQL statement"},
      {"POS(a, b)", "IN keyword expected after first POS function argument, instead found ',' in SQL statement"},
      {"POS(a IN b c)", "Right parentheses expected after POS function arguments, instead found 'c' in SQL statement"},
      {"OCCURS(a, b)", "IN keyword expected after first OCCURS function argument, instead found ',' in SQL statement"},
      {"OCCURS(a IN b c)", "Right parentheses expected after OCCURS function arguments, instead found 'c' in SQL statement"},
      {"CAST(a INTEGER)", "AS keyword expected after first CAST function argument, instead found 'INTEGER' in SQL statement"},
      {"CAST(a AS STRING)", "SQL data type keyword expected, instead found 'STRING' in SQL statement"},
      {"CAST(a AS INTEGER b)", "Right parentheses expected after CAST function arguments, instead found 'b' in SQL statement"},
      {"CAST(a AS DECIMAL(10 2))", "Comma expected after first DECIMAL argument, instead found '2' in SQL statement"},
      {"CAST(a AS NUMERIC(10, 2 x))", "Right parentheses expected after NUMERIC data type arguments, instead found 'x' in SQL statement"},
      {"CAST(a AS FLOAT(10 2))", "Comma expected after first FLOAT argument, instead found '2' in SQL statement"},
      {"CAST(a AS FLOAT(10, 2 3))", "Right parentheses expected after FLOAT data type arguments, instead found '3' in SQL statement"},
      {"CAST(a AS VARCHAR 10)", "Left parentheses expected after VARCHAR data type, instead found '10' in SQL statement"},
      {"CAST(a AS CHAR(10, 2))", "Right parentheses expected after CHAR data type arguments, instead found ',' in SQL statement"},
      {"CAST(a AS BINARY)", "Left parentheses expected after BINARY data type, instead found ')' in SQL statement"},
      {"CAST(a AS BLOB(1))", "Comma expected after first BLOB argument, instead found ')' in SQL statement"},
      {"CAST(a AS BLOB(1, 2 3))", "Right parentheses expected after BLOB data type arguments, instead found '3' in SQL statement"},
      {"TRIM(a FROM b)", "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'a' in SQL statement"},
      {"TRIM(BOTH a, b)", "FROM keyword expected after second TRIM function argument, instead found ',' in SQL statement"},
      {"TRIM(BOTH a FROM b c)", "Right parentheses expected after TRIM function arguments, instead found 'c' in SQL statement"},
      {"EXTRACT(CENTURY FROM d)", "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in SQL statement"},
      {"EXTRACT(YEAR d)", "FROM keyword expected after second EXTRACT function argument, instead found 'd' in SQL statement"},
      {"EXTRACT(YEAR FROM d e)", "Right parentheses expected after EXTRACT function arguments, instead found 'e' in SQL statement"},
      {"ABS(a b)", "Right parentheses expected after ABS function argument, instead found 'b' in SQL statement"},
      {"ROUND(a, 2)", "Right parentheses expected after ROUND function arguments, instead found ',' in SQL statement"},
      {"IF(a 1 ELSE 2)", "THEN keyword or comma expected after first IF function argument, instead found '1' in SQL statement"},
      {"IF(a THEN 1 2)", "ELSE keyword or comma expected after second IF function argument, instead found '2' in SQL statement"},
      {"IF(a THEN 1 ELSE 2 3)", "Right parentheses expected after IF function arguments, instead found '3' in SQL statement"},
      {"IFNULL(a 1 ELSE 2)", "THEN keyword or comma expected after first IFNULL function argument, instead found '1' in SQL statement"},
      {"IFNULL(a, 1 2)", "ELSE keyword or comma expected after second IFNULL function argument, instead found '2' in SQL statement"},
      {"IFNULL(a, 1, 2 3)", "Right parentheses expected after IFNULL function arguments, instead found '3' in SQL statement"},
      {"COALESCE(a b)", "Expected right parentheses after COALESCE expression arguments, instead found 'b' in SQL statement"},
      {"TEXTSEARCH(a, b)", "IN keyword expected after first TEXTSEARCH function argument, instead found ',' in SQL statement"},
      {"TEXTSEARCH(a IN b c)", "Right parentheses expected after TEXTSEARCH function argument, instead found 'c' in SQL statement"},
      {"TEXTOCCURS(a, b)", "IN keyword expected after first TEXTOCCURS function argument, instead found ',' in SQL statement"},
      {"TEXTOCCURS(a IN b c)", "Right parentheses expected after TEXTOCCURS function argument, instead found 'c' in SQL statement"},
      {"LASTAUTOINC(a b)", "Right parentheses expected after LASTAUTOINC function argument, instead found 'b' in SQL statement"},
      {"IDENT_CURRENT(a b)", "Right parentheses expected after IDENT_CURRENT function argument, instead found 'b' in SQL statement"},
      {"CURRENT_DATE(1)", "Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in SQL statement"},
      {"CURRENT_TIME(", "Right parentheses expected after first CURRENT_TIME function parentheses, instead found '' in SQL statement"},
      {"current_timestamp(x)", "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead found 'x' in SQL statement"},
      {"'abc", "Missing single quote after 'abc' in SQL statement"},
  };
  // Parsed with kAll, so that no case is refused for a missing flag before it reaches the syntax
  // error it is meant to show.
  for (const TCase& c : cases) EXPECT_EQ(Error(c.Text, kAll), c.Message) << c.Text;
}

TEST_F(ParserTest, FilterErrorsCarryTheTableAndTheFilterCode) {
  UseFilter();
  try {
    // The blank after the equals sign leaves no right operand, so the symbol reported as
    // unexpected is the empty end of the text.
    Parse("Name = ", kFilter);
    FAIL() << "no error";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_INVALIDFILTER);
    // The full text puts the error number, the filter phrase and the table name in front of the
    // argument, which is the only part that the Error helper returns.
    EXPECT_STREQ(e.what(),
                 "ZEFTAR Engine Error # 10051 Filter error for the table 'Holders' - Unknown or "
                 "unexpected symbol '' found in filter expression");
  }
}

TEST_F(ParserTest, DeepNestingIsRefusedNotACrash) {
  // None of these parentheses is closed, so the nesting limit has to be noticed on the way down,
  // before the parser could complain about a missing one.
  std::string deep(TExpressionParser::kMaxNesting + 10, '(');
  deep += "1";
  EXPECT_EQ(Error(deep, kAll), "Expression nested too deeply in SQL statement");
  // Fifty levels must stay below the limit, and they leave no trace in the tree, which is the
  // single constant.
  std::string fine(50, '(');
  fine += "1" + std::string(50, ')');
  EXPECT_EQ(Tree(fine, kAll), "1");
}

TEST_F(ParserTest, FailedParsesGiveTheirNodesBack) {
  // Under the leak checker a lost partial tree shows up as a leak; here the
  // pool must not grow by more than the nodes a failed parse took.
  for (int i = 0; i < 3; ++i) {
    // Fails at y, where a comma or the closing parenthesis was due. By then the comparison, the
    // UPPER call and three list items exist and are not yet joined into one tree, so each pending
    // part has to be released.
    EXPECT_NE(Error("a = 1 AND UPPER(b || c) IN (1, 2, x y", kAll), "(no error)");
    // Here the text ends before the closing parenthesis, when IF already holds its three
    // arguments, one of them a finished SUBSTRING call with arguments of its own.
    EXPECT_NE(Error("IF(a THEN SUBSTRING(b FROM 1 FOR 2) ELSE 3", kAll), "(no error)");
  }
}
