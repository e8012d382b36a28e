// The clause parsers: every place where a statement holds an expression, a
// column reference or a constant goes through one of these to the
// expression parser, with the context name its complaints end with, the
// constructs the clause allows, and what is kept of the result.
#include <cstring>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprResolver.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// Puts a clause's context name on the lexer and gives the previous one back
// when the clause is done. A sub-select inside a WHERE clause thus hands
// "WHERE clause" back to the rest of the condition.
class TClauseContext {
 public:
  // Build this before the clause's first token is parsed: the capture begun here is what
  // CapturedClauseText later returns. saved_ takes its own copy of the old name before the new one
  // overwrites it.
  TClauseContext(TExpressionParser& lexer, const char* context) : lexer_(lexer), saved_(lexer.ContextName) {
    lexer_.ContextName = context;
    lexer_.BeginCapture();
  }
  // Runs on every way out, an exception included, so an abandoned clause does not leave its name
  // on the lexer. Only the name is put back; the capture is not touched.
  ~TClauseContext() { lexer_.ContextName = saved_; }
  TClauseContext(const TClauseContext&) = delete;
  TClauseContext& operator=(const TClauseContext&) = delete;

 private:
  TExpressionParser& lexer_;
  std::string saved_;
};

// Whether the current token can begin an expression: when it cannot, the
// clause is empty and says so in its own words.
bool CanBeginExpression(const TExpressionParser& lexer) {
  uint8_t kind = lexer.GetTokenKind();
  // Depends on the numeric order of TokenKind: whatever is numbered from Identifier through Float
  // counts, so a kind inserted between them would be accepted here too.
  if (kind >= TokenKind::Identifier && kind <= TokenKind::Float) return true;
  // These tokens carry their character as their kind. Passing here only means that the clause is
  // not empty; whether '*' or '?' may stand in this clause is left to the flags given to the
  // parser.
  return kind == '(' || kind == '*' || kind == '?' || kind == '+' || kind == '-';
}

// A quoted string standing where a name is expected. Parameters and NULL are excluded because
// neither has text that could serve as a name.
bool IsNamingString(const TExpToken* node) {
  return node->Kind == ExpKind::Constant && node->DataType == DataType::String && !node->IsParameter &&
         !node->IsNull;
}

// The clause as written (line breaks removed), cut to a name's length: the
// text kept beside a select item, column or value.
std::string CapturedClauseText(const TExpressionParser& lexer) {
  // Callers take this directly after their parse call, while the capture covers just the clause.
  // The cut counts bytes.
  std::string text = lexer.GetCapturedText();
  if (text.size() > kMaxSqlName) text.resize(kMaxSqlName);
  return text;
}

// The value may fill ValueSize without a terminating zero, so the length is whichever ends first:
// a size of 4 holding "abc" and a zero gives "abc", a size of 3 without the zero gives the same.
std::string StringValue(const TExpToken* node) {
  if (!node->Value || node->ValueSize == 0) return "";
  return std::string(reinterpret_cast<const char*>(node->Value), strnlen(reinterpret_cast<const char*>(node->Value), node->ValueSize));
}

}  // namespace

// Sorts the item into three cases by the root of its tree: an aggregate function, some other
// expression, or a plain column. The later steps read IsExpression and the names set here instead
// of looking at the tree's shape again.
void TDataQuery::ParseSelectItem(TResultField* item) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "source column expression");
  if (!CanBeginExpression(lexer)) Raise("Source column expression is empty");
  // The tree is stored in the item before the checks below, so when one of them raises, the item
  // already holds it. Parameters are not among the allowed constructs here, unlike in WHERE and in
  // values.
  item->Expression = lexer.ParseOrExpression(ParseFlag::Aggregates | ParseFlag::AllColumns |
                                             ParseFlag::ExtendedPredicates);
  TExpToken* expression = item->Expression;
  std::string text = CapturedClauseText(lexer);
  if (expression->Kind == ExpKind::Function && ExpCode::IsAggregate(expression->Code)) {
    switch (expression->Code) {
      case ExpCode::Sum: item->AggregateKind = AggregateKind::Sum; break;
      case ExpCode::RunSum: item->AggregateKind = AggregateKind::RunSum; break;
      case ExpCode::Count: item->AggregateKind = AggregateKind::Count; break;
      case ExpCode::Min: item->AggregateKind = AggregateKind::Min; break;
      case ExpCode::Max: item->AggregateKind = AggregateKind::Max; break;
      case ExpCode::Avg:
        item->AggregateKind = AggregateKind::Avg;
        // Set for the whole query, not the item, and not cleared here by a later item without an
        // average.
        HasAverage = 1;
        break;
    }
    // Without a first argument only AggregateKind is set, and the item's names, text and
    // IsExpression stay as they came in.
    if (TExpToken* argument = expression->GetArgument(0)) {
      // The argument is searched, not the root, which is an aggregate itself. SUM(a + MAX(b)) is
      // refused here.
      if (ContainsAggregate(argument)) Raise("Aggregate functions cannot be nested");
      // SUM(price) is kept as column price plus an aggregate kind, while SUM(price * 2) has to be
      // computed for each row and goes the expression way.
      if (argument->Kind == ExpKind::Column) {
        item->IsExpression = 0;
        item->TableName = argument->TableName;
        item->SetColumnName(argument->ColumnName);
        // The aggregate's result name is made when the select list is expanded.
        item->Alias.clear();
      } else {
        item->IsExpression = 1;
        item->ExpressionText = text;
        HasExpressionColumns = 1;
      }
    }
  } else if (expression->Kind != ExpKind::Column) {
    // An aggregate at the root took the branch above, so one found here lies below another node,
    // as in SUM(a) + 1.
    if (ContainsAggregate(expression)) Raise("Aggregate functions cannot be used within expressions");
    item->IsExpression = 1;
    item->ExpressionText = text;
    HasExpressionColumns = 1;
  } else {
    item->IsExpression = 0;
    item->ExpressionText = text;
    item->TableName = expression->TableName;
    item->SetColumnName(expression->ColumnName);
  }
}

namespace {

// A string constant in a column's place names the column.
void MakeNamedColumn(TExpToken* node) {
  // Any other node, a column included, passes through unchanged, so callers can apply this to
  // whatever they parsed.
  if (!IsNamingString(node)) return;
  std::string name = StringValue(node).substr(0, kMaxSqlName);
  // Stored before the test for empty: the constant '' ends with an empty ColumnName and stays a
  // constant.
  node->ColumnName = name;
  if (name.empty()) return;
  node->Kind = ExpKind::Column;
  // The type described the string literal, not the column; the column's real type comes from the
  // table when the name is resolved.
  node->DataType = 0;
  node->SubType = 0;
  node->Scale = 0;
  node->ValueSize = 0;
}

}  // namespace

void TDataQuery::ParseInsertColumn(TUpdateField* field) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "table column");
  if (!CanBeginExpression(lexer)) Raise("Table column name is empty");
  // The kind of node is not checked here. The names it carries go to ResolveUpdateFields, which
  // raises when no source table has such a column.
  field->Column = lexer.ParseOrExpression(0);
  MakeNamedColumn(field->Column);
  field->ColumnText = CapturedClauseText(lexer);
  field->TableName = field->Column->TableName;
  field->ColumnName = field->Column->ColumnName;
}

void TDataQuery::ParseUpdateColumn(TUpdateField* field) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "table column");
  if (!CanBeginExpression(lexer)) Raise("Table column name is empty");
  // Only a primary is read, so parsing ends at the name: in SET a = 1 a full expression would take
  // in the equals sign as a comparison.
  field->Column = lexer.ParsePrimary(0);
  MakeNamedColumn(field->Column);
  field->ColumnText = CapturedClauseText(lexer);
  field->TableName = field->Column->TableName;
  field->ColumnName = field->Column->ColumnName;
}

void TDataQuery::ParseInsertValue(TUpdateValue* value) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "value expression");
  if (!CanBeginExpression(lexer)) Raise("Value expression is empty");
  // Parameters are the only extra construct allowed. The text kept below is what
  // ResolveUpdateValues quotes when a constant does not fit its column.
  value->Value = lexer.ParseOrExpression(ParseFlag::Parameters);
  value->ValueText = CapturedClauseText(lexer);
}

void TDataQuery::ParseUpdateValue(TUpdateValue* value) { ParseInsertValue(value); }

void TDataQuery::ParseCreateColumn(TCreateField* field, uint8_t typeRequired) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "table column");
  if (!CanBeginExpression(lexer)) Raise("Table column name is empty");
  // Held by the smart pointer until the kind is checked, so that the node is freed if the check
  // raises.
  TExpressionTreePtr column(lexer.ParsePrimary(0));
  // The node's Left is taken for the old name of a REDEFINE, so only a name
  // may stand here.
  if (column->Kind != ExpKind::Column && !IsNamingString(column.get()))
    Raise("Unknown or unexpected symbol '" + column->Text + "'" + " found in " + lexer.ContextName);
  // The quoted name remains a Constant node; only its ColumnName is filled, which is where
  // TCreateField::AssignColumn reads the name.
  if (IsNamingString(column.get())) column->ColumnName = StringValue(column.get()).substr(0, kMaxSqlName);
  // Clears the type of a quoted name. Otherwise the test after ParseDataTypeName would take the
  // string type for a declared one.
  column->DataType = 0;
  // For REDEFINE this runs twice on the same field: the first call stores the old name, the second
  // puts the new name on top with the old one as its Left. AssignColumn relies on that order.
  column->Left = field->Column;
  // From here the field owns the chain, and its destructor frees it even if reading the type
  // raises.
  field->Column = column.release();
  TExpToken* node = field->Column;
  lexer.ParseDataTypeName(node, 0, !typeRequired);
  // A DataType still 0 means that no type was written, so there are no arguments to check.
  if (node->DataType != 0)
    CheckDataTypeArguments(ZEFTAR_SQLPARSE, "", TargetTableName, node, lexer.ContextName);
  field->ColumnText = CapturedClauseText(lexer);
}

void TDataQuery::ParseIndexColumn(TCreateIndex* index) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "index column");
  if (!CanBeginExpression(lexer)) Raise("Index column name is empty");
  TExpressionTreePtr column(lexer.ParsePrimary(0));
  // Columns are chained through their Left links: only a name may stand here.
  if (column->Kind != ExpKind::Column && !IsNamingString(column.get()))
    Raise("Unknown or unexpected symbol '" + column->Text + "'" + " found in " + lexer.ContextName);
  // Ownership passes to the index. The kind check has to come first, because an operator node
  // would bring its own operand in Left and be read as two columns.
  index->AppendColumn(column.release());
  // Overwritten on each call, so it holds the text of the column parsed last.
  index->ColumnText = CapturedClauseText(lexer);
}

int32_t TDataQuery::ParseNextAutoInc() {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "next auto-increment number");
  if (!CanBeginExpression(lexer)) Raise("Next auto-increment number is empty");
  TExpressionTreePtr tree(lexer.ParseUnary(0));
  const TExpToken* constant = tree.get();
  bool negate = false;
  // One sign is accepted: -5 arrives as Negate over the constant 5 and returns -5. In a doubled
  // sign the operand is itself a Unary node and is refused below.
  if (tree->Kind == ExpKind::Unary && (tree->Code == ExpCode::Negate || tree->Code == ExpCode::UnaryPlus)) {
    negate = tree->Code == ExpCode::Negate;
    constant = tree->Left;
  }
  if (!constant || constant->Kind != ExpKind::Constant || constant->DataType != DataType::Integer ||
      constant->IsParameter || constant->IsNull)
    Raise("Integer constant expected after AUTOINC keyword, instead found '" + tree->Text + "'");
  int32_t value;
  // Value is a byte buffer, so the number is copied out instead of being read through a cast
  // pointer, which could be misaligned.
  std::memcpy(&value, constant->Value, sizeof value);
  return negate ? -value : value;
}

namespace {

// Evaluates a constant text expression at once; the result as text of at
// most 255 characters.
std::string EvaluateText(TExpressionParser& lexer, TExpToken* tree, const std::string& tableName) {
  // Resolving must come before evaluating. No column binder or row is supplied, since the text has
  // to be known while the statement is being parsed.
  ResolveExpression(lexer.ErrorCode, "", tableName, lexer.ContextName, tree, nullptr, nullptr, nullptr,
                    false, false);
  TExpToken* result = EvaluateExpression(tree, nullptr, nullptr, nullptr, 0, 0);
  std::string text;
  // A NULL or empty result gives an empty text, not an error.
  if (!result->IsNull && result->Value && result->ValueSize > 0) {
    if (result->DataType == DataType::String) {
      text = StringValue(result);
    } else {
      // ConvertValue replaces the buffer's contents, so it works on a copy of the node's value.
      // The extra byte in the size leaves room for the terminating zero.
      std::vector<uint8_t> buffer(result->Value, result->Value + result->ValueSize);
      if (ConvertValue(result->DataType, result->ValueSize, result->Scale, DataType::String, kMaxSqlName + 1, 0,
                       buffer))
        text = std::string(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
    }
  }
  // The text has been copied out by now; the node's Value must not be read after this.
  ReleaseExpToken(result);
  return text.substr(0, kMaxSqlName);
}

}  // namespace

void TDataQuery::ParseStopWords(std::string& text) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "stop words");
  // Cleared first, so a clause that raises leaves an empty text instead of the previous one.
  text.clear();
  if (!CanBeginExpression(lexer)) Raise("Stop words are empty");
  TExpressionTreePtr tree(lexer.ParseAdditive(0));
  text = EvaluateText(lexer, tree.get(), TargetTableName);
}

void TDataQuery::ParseCharSet(std::string& text) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "character set");
  text.clear();
  if (!CanBeginExpression(lexer)) Raise("Character set is empty");
  // Parsed at the additive level, so a comparison or AND after the text is not drawn into it.
  TExpressionTreePtr tree(lexer.ParseAdditive(0));
  text = EvaluateText(lexer, tree.get(), TargetTableName);
}

void TDataQuery::ParseIndexName(std::string& tableName, std::string& indexName) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "index name expression");
  if (!CanBeginExpression(lexer)) Raise("Index name expression is empty");
  TExpressionTreePtr node(lexer.ParsePrimary(0));
  // Both names are copied because the node is freed on return. tableName stays empty when the
  // index name was written without a qualifier.
  tableName = node->TableName;
  indexName = node->ColumnName;
}

TExpToken* TDataQuery::ParseJoinCondition() {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "JOIN clause");
  if (!CanBeginExpression(lexer)) Raise("JOIN clause is empty");
  // The caller receives the tree and has to free it. Sub-selects are not allowed in a join
  // condition.
  return lexer.ParseOrExpression(ParseFlag::ExtendedPredicates | ParseFlag::Parameters);
}

void TDataQuery::ParseWhereExpression(uint8_t allowSubSelects) {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "WHERE clause");
  if (!CanBeginExpression(lexer)) Raise("WHERE clause is empty");
  uint8_t flags = ParseFlag::ExtendedPredicates | ParseFlag::Parameters;
  // Sub-selects depend on the caller; without this flag the condition is parsed with the same
  // constructs as a JOIN clause.
  if (allowSubSelects) flags |= ParseFlag::SubSelects;
  FreeExpressionTree(WhereExpression);
  WhereExpression = lexer.ParseOrExpression(flags);
}

void TDataQuery::ParseHavingExpression() {
  TExpressionParser& lexer = Lexer();
  TClauseContext context(lexer, "HAVING clause");
  if (!CanBeginExpression(lexer)) Raise("HAVING clause is empty");
  FreeExpressionTree(HavingExpression);
  // HAVING allows aggregates but, unlike WHERE, neither parameters nor extended predicates.
  HavingExpression = lexer.ParseOrExpression(ParseFlag::Aggregates);
}
