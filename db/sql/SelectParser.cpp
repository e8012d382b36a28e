// SELECT: the select list, FROM with its joins, the clauses, the options and
// the UNION chain.
#include <memory>

#include "db/base/Languages.h"
#include "db/expr/ExpressionParser.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// Words that end a FROM source instead of naming its correlation (views of
// literals: a name token is held against each, and their lengths answer most).
const std::vector<std::string_view> kSelectSourceStopWords = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING",
    "TOP", "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION"};
// In the SELECT of INSERT ... SELECT the INSERT's own options follow too.
const std::vector<std::string_view> kInsertSelectSourceStopWords = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP",
    "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION", "NOAUTOINC", "COMMIT"};
// ParseJoins demands ON after every joined table, so ON is the one word that must not be taken for
// that table's correlation.
const std::vector<std::string_view> kJoinStopWords = {"ON"};

// Room for the select items at once: a "*" expanded over a table of a few
// columns then fits where it was written, and a longer list grows in fewer
// steps.
constexpr size_t kSelectItemsReserved = 8;

}  // namespace

// Expects SELECT as the current token and steps over it. The parts are read in one fixed order,
// each clause method returning at once when its keyword is not there. A clause written out of
// order is therefore not picked up and is left for the closing checks.
void TDataQuery::ParseSelect() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  if (lexer.IsKeyword("ALL")) {
    // ALL is what a SELECT does anyway, so the word is skipped and Distinct stays as it was.
    lexer.NextToken();
  } else if (lexer.IsKeyword("DISTINCT")) {
    Distinct = 1;
    lexer.NextToken();
  }

  ResultFields.reserve(kSelectItemsReserved);
  for (;;) {
    ResultFields.push_back(std::make_unique<TResultField>(this));
    // The pointer stays good while the list grows: the vector moves its unique_ptrs, not the items
    // they own.
    TResultField* item = ResultFields.back().get();
    ParseSelectItem(item);
    bool alias = false;
    if (lexer.IsKeyword("AS")) {
      lexer.NextToken();
      if (!lexer.IsNameToken()) RaiseFound("Symbol or string expected after AS keyword, instead found '");
      // After AS every name token is taken, INTO and FROM included. Without AS those two words end
      // the item instead, or "SELECT a FROM t" would name its column FROM.
      alias = true;
    } else if (lexer.IsNameToken() && !lexer.IsKeyword("INTO") && !lexer.IsKeyword("FROM")) {
      alias = true;
    }
    if (alias) {
      item->Alias = lexer.GetTokenText().substr(0, kMaxSqlName);
      item->AliasIsDefault = 0;
      lexer.NextToken();
      // A qualified alias keeps only its last part: for "x AS t.total" Alias is first t, then
      // overwritten with total.
      if (lexer.IsTokenType('.')) {
        lexer.NextToken();
        if (!lexer.IsNameToken())
          RaiseFound("Symbol or string expected after table correlation name, instead found '");
        item->Alias = lexer.GetTokenText().substr(0, kMaxSqlName);
        lexer.NextToken();
      }
    }
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
  // Set only for a lone "*"; "*, a" has two items and leaves it 0.
  SelectStar = ResultFields.size() == 1 && ResultFields.front()->ColumnName == "*" ? 1 : 0;

  if (lexer.IsKeyword("INTO")) ParseInto();

  if (!lexer.IsKeyword("FROM")) RaiseFound("FROM keyword expected, instead found '");
  lexer.NextToken();
  bool insertSelect = false;
  // The query does not know that it feeds an INSERT; the INSERT query points at it. Only then do
  // NOAUTOINC and COMMIT end a source, while in a plain SELECT they may name a correlation.
  for (auto& query : Statement->Queries)
    if (query->InsertSelectQuery == this) insertSelect = true;
  ParseSourceList(insertSelect ? kInsertSelectSourceStopWords : kSelectSourceStopWords,
                  "Table name expected after FROM keyword, instead found '");

  ParseWhere();
  // Most statements end here. At the end of the text no clause, option or
  // UNION can follow, and the end needs no check: only a parenthesized
  // SELECT still wants its closing parenthesis.
  if (lexer.IsTokenType(TokenKind::End) && !Parenthesized) return;
  ParseGroupBy();
  ParseHaving();
  // A part of a UNION leaves ORDER BY unread, since it sorts the whole chain: in "SELECT a FROM t
  // UNION SELECT a FROM u ORDER BY a" the first query reads it below, once ParseUnion has
  // returned.
  if (!IsUnionPart) ParseOrderBy();
  ParseSelectOptions();
  // The parenthesis is closed before UNION is looked for, so that a parenthesized SELECT can still
  // be followed by one.
  if (Parenthesized) {
    if (!lexer.IsTokenType(')'))
      RaiseFound("Right parentheses expected after SELECT statement, instead found '");
    lexer.NextToken();
  }
  ParseUnion();
  // Only the query that starts the chain reads the closing ORDER BY and TOP and checks the end of
  // the statement. A sub-query checks no end, because the text of the query around it follows.
  if (HasUnion && !IsUnionPart) {
    ParseOrderBy();
    ParseTop();
    if (!IsSubQuery) CheckStatementEnd();
  } else if (!IsSubQuery && !HasUnion && !IsUnionPart) {
    CheckStatementEnd();
  }
}

// Reads the comma-separated sources, each with the joins that hang on it. The count of open
// parentheses lives outside the loop: ParseJoins takes it down, and a source without joins passes
// it on to the next one.
void TDataQuery::ParseSourceList(const std::vector<std::string_view>& stopWords, const std::string& tableMissing) {
  TExpressionParser& lexer = Lexer();
  int parentheses = 0;
  for (;;) {
    SourceTables.push_back(std::make_unique<TSourceTable>(this));
    TSourceTable* source = SourceTables.back().get();
    CountOpenParentheses(parentheses);
    std::string name = ParseTableReference(&source->InMemory, tableMissing);
    // Must come after the reference is parsed and before the correlation: SetTableName picks the
    // database by InMemory, and makes the table name the correlation name while that is still
    // empty.
    source->SetTableName(name);
    ParseCorrelation(source, stopWords);
    CheckCorrelationName(source);
    ParseJoins(parentheses);
    if (!lexer.IsTokenType(',')) break;
    MultipleSources = 1;
    lexer.NextToken();
  }
}

void TDataQuery::ParseInto() {
  TExpressionParser& lexer = Lexer();
  if (!Statement || Statement->MasterQuery != this) Raise("The INTO clause can only be used with the master query");
  lexer.NextToken();
  // The rows go to a table of their own, so no live result is asked for.
  RequestLive = 0;
  if (lexer.IsKeyword("MEMORY")) {
    lexer.NextToken();
    InMemory = 1;
    // An empty name with InMemory set marks the nameless form.
    TargetTableName.clear();
    // The FROM that follows a nameless INTO MEMORY is no name (a table
    // called FROM can still be written in quotes or brackets).
    if (lexer.IsNameToken() && !lexer.IsKeyword("FROM")) {
      TargetTableName = lexer.GetTokenText().substr(0, kMaxSqlName);
      lexer.NextToken();
    }
    return;
  }
  TargetTableName = ParseTableReference(nullptr, "Result table name expected in INTO clause, instead found '");
}

void TDataQuery::CountOpenParentheses(int& counter) {
  TExpressionParser& lexer = Lexer();
  while (lexer.IsTokenType('(')) {
    ++counter;
    lexer.NextToken();
  }
}

// Reads a chain of joins, adding each joined table to the same SourceTables list as the FROM
// sources. counter holds the parentheses still open: "((a JOIN b ON x) JOIN c ON y)" enters with
// 2, drops to 1 after x and to 0 after y.
void TDataQuery::ParseJoins(int& counter) {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("JOIN") && !lexer.IsKeyword("INNER") && !lexer.IsKeyword("RIGHT") &&
      !lexer.IsKeyword("LEFT"))
    return;
  for (;;) {
    uint8_t joinType;
    if (lexer.IsKeyword("JOIN")) {
      joinType = 1;
    } else if (lexer.IsKeyword("INNER")) {
      lexer.NextToken();
      if (!lexer.IsKeyword("JOIN")) RaiseFound("JOIN keyword expected after INNER keyword, instead found '");
      joinType = 1;
    } else if (lexer.IsKeyword("LEFT") || lexer.IsKeyword("RIGHT")) {
      bool left = lexer.IsKeyword("LEFT");
      lexer.NextToken();
      if (lexer.IsKeyword("OUTER")) lexer.NextToken();
      if (!lexer.IsKeyword("JOIN"))
        RaiseFound(left ? "JOIN keyword expected after LEFT or OUTER keyword, instead found '"
                        : "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
      joinType = left ? 2 : 3;
    } else if (lexer.IsKeyword("FULL")) {
      Raise("Full outer joins are currently not supported in SQL SELECT statements");
    } else {
      break;
    }
    MultipleSources = 1;
    // Each branch that gets here has left JOIN as the current token, so one step reaches the table
    // name for all of them.
    lexer.NextToken();
    SourceTables.push_back(std::make_unique<TSourceTable>(this));
    TSourceTable* source = SourceTables.back().get();
    std::string name = ParseTableReference(&source->InMemory, "Table name expected after JOIN keyword, instead found '");
    source->SetTableName(name);
    ParseCorrelation(source, kJoinStopWords);
    CheckCorrelationName(source);
    if (!lexer.IsKeyword("ON")) RaiseFound("ON keyword expected in JOIN clause, instead found '");
    lexer.NextToken();
    TExpToken* condition = ParseJoinCondition();
    // The join expression takes over the condition tree and frees it unless preparation takes it
    // away.
    JoinExpressions.push_back(std::make_unique<TJoinExpression>(this, source, condition, joinType));
    // Only parentheses counted before the joins are closed here. One more belongs to whatever
    // encloses this SELECT and must stay unread.
    while (counter > 0 && lexer.IsTokenType(')')) {
      lexer.NextToken();
      --counter;
    }
  }
  if (counter != 0) Raise("Mismatched join parentheses");
}

void TDataQuery::ParseWhere() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("WHERE")) return;
  HasWhere = 1;
  lexer.NextToken();
  ParseWhereExpression(1);
}

void TDataQuery::ParseGroupBy() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("GROUP")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("BY")) RaiseFound("BY keyword expected after GROUP keyword, instead found '");
  lexer.NextToken();
  HasGroupBy = 1;
  for (;;) {
    GroupByFields.push_back(std::make_unique<TGroupByField>(this));
    TGroupByField* field = GroupByFields.back().get();
    ParseColumnReference(field->TableName, field->ColumnName, field->ColumnNumber,
                         "Column name or column number expected in GROUP BY clause, instead found '");
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
}

void TDataQuery::ParseHaving() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("HAVING")) return;
  lexer.NextToken();
  // HAVING does not depend on HasGroupBy here; it is read without a GROUP BY too.
  HasHaving = 1;
  HavingPresent = 1;
  ParseHavingExpression();
}

void TDataQuery::ParseOrderBy() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("ORDER")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("BY")) RaiseFound("BY keyword expected after ORDER keyword, instead found '");
  lexer.NextToken();
  HasOrderBy = 1;
  for (;;) {
    OrderByFields.push_back(std::make_unique<TOrderByField>(this));
    TOrderByField* field = OrderByFields.back().get();
    ParseColumnReference(field->TableName, field->ColumnName, field->ColumnNumber,
                         "Column name or column number expected in ORDER BY clause, instead found '");
    if (lexer.IsKeyword("ASC") || lexer.IsKeyword("ASCENDING")) {
      field->Descending = 0;
      lexer.NextToken();
    } else if (lexer.IsKeyword("DESC") || lexer.IsKeyword("DESCENDING")) {
      field->Descending = 1;
      lexer.NextToken();
    }
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
  // NOCASE stands once, after the last field, and holds for the whole ORDER BY, unlike the
  // direction, which belongs to its own field: "a DESC, b NOCASE" turns only a around.
  if (lexer.IsKeyword("NOCASE")) {
    OrderByNoCase = 1;
    lexer.NextToken();
  }
}

// The options are optional but their order is fixed: in "LANGUAGE ... TOP 5" the TOP is no longer
// looked for here.
void TDataQuery::ParseSelectOptions() {
  ParseTop();
  ParseWithLocks();
  ParseLanguage();
  ParseEncryption();
  ParseNoJoinOptimize();
}

void TDataQuery::ParseTop() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("TOP")) return;
  lexer.NextToken();
  if (!lexer.IsTokenType(TokenKind::Integer))
    RaiseFound("Integer value expected after TOP keyword, instead found '");
  // The first query of a UNION can get here twice, and the later value wins: "SELECT a FROM t TOP
  // 5 UNION SELECT a FROM u ORDER BY a TOP 10" leaves it with 10.
  TopCount = TokenInteger();
  lexer.NextToken();
}

void TDataQuery::ParseWithLocks() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("WITH")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("LOCKS")) RaiseFound("LOCKS keyword expected after WITH keyword, instead found '");
  lexer.NextToken();
  WithLocks = 1;
}

void TDataQuery::ParseLanguage() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("LANGUAGE")) return;
  lexer.NextToken();
  std::string text = lexer.GetTokenText();
  if (!IsLanguageName(text)) Raise("Invalid language constant '" + text + "' specified after LANGUAGE keyword");
  LanguageId = GetLanguageId(text);
  LanguageGiven = 1;
  lexer.NextToken();
  // SORT is read only behind a LANGUAGE, as its names are looked up within the language just set.
  if (!lexer.IsKeyword("SORT")) return;
  lexer.NextToken();
  text = lexer.GetTokenText();
  if (!IsSortOrderName(LanguageId, text)) Raise("Invalid sort constant '" + text + "' specified after SORT keyword");
  SortId = GetSortOrderId(LanguageId, text);
  SortGiven = 1;
  lexer.NextToken();
}

void TDataQuery::ParseEncryption() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("ENCRYPTED")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("WITH")) RaiseFound("WITH keyword expected after ENCRYPTED keyword, instead found '");
  lexer.NextToken();
  Password = lexer.GetTokenText().substr(0, kMaxSqlName);
  // EncryptionGiven records that the clause was written, Encrypted whether it gave a password; an
  // empty one sets only the first.
  Encrypted = Password.empty() ? 0 : 1;
  EncryptionGiven = 1;
  lexer.NextToken();
}

void TDataQuery::ParseNoJoinOptimize() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("NOJOINOPTIMIZE")) return;
  NoJoinOptimize = 1;
  lexer.NextToken();
}

void TDataQuery::ParseUnion() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("UNION")) return;
  // An ORDER BY read by now stood before the UNION, where it would sort one part instead of the
  // chain.
  if (HasOrderBy) Raise("You cannot use an ORDER BY clause within a UNIONed query");
  HasUnion = 1;
  RequestLive = 1;
  auto next = std::make_unique<TDataQuery>(Statement);
  // The statement owns the new query; UnionQuery only points at it, so it is taken before the move
  // empties next.
  UnionQuery = next.get();
  next->RequestLive = 1;
  Statement->AddQuery(std::move(next));
  lexer.NextToken();
  if (lexer.IsKeyword("ALL")) {
    // The flag sits on the left query of each link: in "a UNION ALL b UNION c" it is 1 on a and 0
    // on b.
    UnionAll = 1;
    lexer.NextToken();
  } else {
    UnionAll = 0;
  }
  UnionQuery->ParseStatement(0, 1, this);
}
