// INSERT, UPDATE and DELETE. The first source table is always the table the
// statement changes.
#include <memory>

#include "db/base/Languages.h"
#include "db/base/EngineUtils.h"
#include "db/expr/ExpressionParser.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// The values an INSERT's list has room for before it grows.
constexpr size_t kValuesReserved = 8;

const std::vector<std::string_view> kInsertCorrelationStopWords = {"VALUES", "SELECT"};
// In UPDATE t SET ... the word after the table could as well be its correlation name. Without this
// entry ParseCorrelation would take SET for that name, and the check for the SET keyword would
// then stop at the column.
const std::vector<std::string_view> kUpdateCorrelationStopWords = {"SET"};
// No word is reserved, so each keyword that may follow a table in UPDATE's FROM clause has to be
// held back from serving as a correlation name. An option added to ParseUpdateOptions needs its
// first word here too.
const std::vector<std::string_view> kUpdateSourceStopWords = {"LEFT",  "RIGHT",     "INNER",  "JOIN",
                                                         "WHERE", "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE"};
const std::vector<std::string_view> kDeleteSourceStopWords = {"LEFT",  "RIGHT",  "INNER", "JOIN",
                                                         "WHERE", "COMMIT", "NOJOINOPTIMIZE"};

}  // namespace

// Entered with the lexer still on INSERT. The target goes into SourceTables, the columns into
// UpdateFields, and the rows come either from UpdateValues or from InsertSelectQuery, with
// InsertFromSelect telling which.
void TDataQuery::ParseInsert() {
  TExpressionParser& lexer = Lexer();
  // Reset leaves RequestLive as it was, so the parser has to set it itself.
  RequestLive = 1;
  lexer.NextToken();
  if (!lexer.IsKeyword("INTO")) RaiseFound("INTO keyword expected, instead found '");
  lexer.NextToken();
  if (!lexer.IsNameToken()) RaiseFound("Table name expected after INTO clause, instead found '");
  SourceTables.push_back(std::make_unique<TSourceTable>(this));
  TSourceTable* target = SourceTables.back().get();
  std::string name = ParseTableReference(&target->InMemory, "Table name expected after INTO keyword, instead found '");
  target->SetTableName(name);
  // VALUES and SELECT can follow the table name directly and would otherwise pass for a
  // correlation name.
  if (lexer.IsNameToken() && !lexer.IsKeyword("VALUES") && !lexer.IsKeyword("SELECT")) {
    target->SetCorrelationName(lexer.GetTokenText());
    lexer.NextToken();
  }

  // INSERT INTO t (SELECT ...): the parenthesis opens the SELECT, which
  // then fills all columns and must be closed again.
  bool selectInParentheses = false;
  if (lexer.IsTokenType('(')) {
    lexer.NextToken();
    // A bare SELECT right after the parenthesis settles that a query follows, so a first column of
    // that name has to be written quoted, as [SELECT].
    if (lexer.IsKeyword("SELECT")) {
      selectInParentheses = true;
      UpdateFields.push_back(std::make_unique<TUpdateField>(this));
      UpdateFields.back()->ColumnName = "*";
    } else {
      for (;;) {
        UpdateFields.push_back(std::make_unique<TUpdateField>(this));
        ParseInsertColumn(UpdateFields.back().get());
        if (!lexer.IsTokenType(',')) break;
        lexer.NextToken();
      }
      if (!lexer.IsTokenType(')'))
        RaiseFound("Right parentheses expected after list of table columns, instead found '");
      lexer.NextToken();
    }
  } else {
    // Without a column list a single "*" field stands for the whole table. INSERT INTO t VALUES
    // (1, 2) thus gives one update field and two update values, and the two lists must not be
    // paired by position before the "*" is dealt with.
    UpdateFields.push_back(std::make_unique<TUpdateField>(this));
    UpdateFields.back()->ColumnName = "*";
  }

  if (lexer.IsKeyword("VALUES")) {
    lexer.NextToken();
    if (!lexer.IsTokenType('(')) RaiseFound("Left parentheses expected after VALUES keyword, instead found '");
    lexer.NextToken();
    // A row of a handful of values is the rule: room for them at once
    // rather than the list grown at the first, second and fourth.
    UpdateValues.reserve(kValuesReserved);
    // A value is added before the comma is looked for, so an INSERT ... VALUES that parses has at
    // least one.
    for (;;) {
      UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
      ParseInsertValue(UpdateValues.back().get());
      if (!lexer.IsTokenType(',')) break;
      lexer.NextToken();
    }
    if (!lexer.IsTokenType(')')) RaiseFound("Right parentheses expected after list of values, instead found '");
    lexer.NextToken();
  } else if (lexer.IsKeyword("SELECT")) {
    InsertFromSelect = 1;
    auto select = std::make_unique<TDataQuery>(Statement);
    // Taken before the move below hands the query to the statement's list, which then owns it.
    InsertSelectQuery = select.get();
    // The rows to insert are always gathered into a result table first: a
    // SELECT that reads the target itself must not see the rows being
    // appended (it would never end), and the values are then read by
    // result column whatever the SELECT is.
    select->RequestLive = 0;
    // Added before it is parsed, so that a complaint halfway through leaves it to be freed with
    // the statement's other queries.
    Statement->AddQuery(std::move(select));
    // Runs on the same lexer, which already stands on SELECT. The Reset inside ParseStatement does
    // not touch RequestLive, so the 0 set above holds.
    InsertSelectQuery->ParseStatement(1, 0, nullptr);
    if (selectInParentheses) {
      if (!lexer.IsTokenType(')'))
        RaiseFound("Right parentheses expected after SELECT statement, instead found '");
      lexer.NextToken();
    }
  } else {
    RaiseFound("VALUES or SELECT  keyword expected, instead found '");
  }
  ParseInsertOptions();
  CheckStatementEnd();
}

// Each assignment adds one entry to UpdateFields and one to UpdateValues, so in SET a = 1, b = 2
// entry 0 of both lists belongs to a and entry 1 to b.
void TDataQuery::ParseUpdate() {
  TExpressionParser& lexer = Lexer();
  RequestLive = 1;
  lexer.NextToken();
  const std::string tableMissing = "Table name expected, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  SourceTables.push_back(std::make_unique<TSourceTable>(this));
  TSourceTable* target = SourceTables.back().get();
  int parentheses = 0;
  CountOpenParentheses(parentheses);
  target->SetTableName(ParseTableReference(&target->InMemory, tableMissing));
  ParseCorrelation(target, kUpdateCorrelationStopWords);

  if (!lexer.IsKeyword("SET")) RaiseFound("SET keyword expected, instead found '");
  lexer.NextToken();
  for (;;) {
    UpdateFields.push_back(std::make_unique<TUpdateField>(this));
    ParseUpdateColumn(UpdateFields.back().get());
    if (!lexer.IsTokenType('='))
      RaiseFound("Assignment (=) operator expected after column name, instead found '");
    lexer.NextToken();
    UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
    ParseUpdateValue(UpdateValues.back().get());
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }

  // FROM names the updated table first once more, and that mention is only compared, not added.
  // UPDATE t SET a = u.b FROM t, u therefore ends with two source tables, t and u.
  if (lexer.IsKeyword("FROM")) {
    lexer.NextToken();
    const std::string mismatch =
        "The first source table specified in FROM clause must match the table being updated in the UPDATE "
        "statement";
    const std::string fromMissing = "Table name expected after FROM keyword, instead found '";
    for (bool first = true;; first = false) {
      if (first) {
        // The updated table again, as it was written after UPDATE.
        CountOpenParentheses(parentheses);
        uint8_t memory = 0;
        std::string name = ParseTableReference(&memory, fromMissing);
        // The test goes one way: MEMORY written here needs MEMORY after UPDATE, but once written
        // there it may be left out here.
        if (memory && !target->InMemory) Raise(mismatch);
        if (!SameAnsiText(ExtractBaseName(ConvertPathDelimiters(name), ".DAT"), target->TableName))
          Raise(mismatch);
        // The probe starts with the target's correlation name because ParseCorrelation changes
        // nothing when no name is written. After UPDATE t x both FROM t x and FROM t pass, while
        // FROM t y is refused, and the target itself stays untouched.
        TSourceTable probe(this);
        probe.SetCorrelationName(target->CorrelationName);
        ParseCorrelation(&probe, kUpdateSourceStopWords);
        if (!SameAnsiText(probe.CorrelationName, target->CorrelationName)) Raise(mismatch);
        CheckCorrelationName(target);
        ParseJoins(parentheses);
      } else {
        SourceTables.push_back(std::make_unique<TSourceTable>(this));
        TSourceTable* source = SourceTables.back().get();
        CountOpenParentheses(parentheses);
        source->SetTableName(ParseTableReference(&source->InMemory, fromMissing));
        ParseCorrelation(source, kUpdateSourceStopWords);
        CheckCorrelationName(source);
        ParseJoins(parentheses);
      }
      if (!lexer.IsTokenType(',')) break;
      MultipleSources = 1;
      lexer.NextToken();
    }
  }
  ParseWhere();
  ParseUpdateOptions();
  CheckStatementEnd();
}

void TDataQuery::ParseDelete() {
  TExpressionParser& lexer = Lexer();
  RequestLive = 1;
  lexer.NextToken();
  if (!lexer.IsKeyword("FROM")) RaiseFound("FROM keyword expected, instead found '");
  lexer.NextToken();
  ParseSourceList(kDeleteSourceStopWords, "Table name expected after FROM keyword, instead found '");
  ParseWhere();
  ParseDeleteOptions();
  CheckStatementEnd();
}

// When the keyword is absent the lexer does not move, which lets the option parsers be called one
// after another on the same token.
void TDataQuery::ParseNoAutoInc() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("NOAUTOINC")) return;
  NoAutoInc = 1;
  lexer.NextToken();
}

// Takes COMMIT INTERVAL n, COMMIT INTERVAL n FLUSH or COMMIT FLUSH. The last leaves CommitInterval
// at the 0 from Reset, with CommitIntervalGiven unset.
void TDataQuery::ParseCommitInterval() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("COMMIT")) return;
  lexer.NextToken();
  if (lexer.IsKeyword("INTERVAL")) {
    lexer.NextToken();
    if (!lexer.IsTokenType(TokenKind::Integer))
      RaiseFound("Integer value expected after INTERVAL keyword, instead found '");
    // TokenInteger reads the current token, so the lexer may move on only afterwards.
    CommitInterval = TokenInteger();
    // An interval of 0 would commit after no record at all (and divide by
    // zero); it is no interval.
    if (CommitInterval < 1) RaiseFound("Integer value greater than 0 expected after INTERVAL keyword, instead found '");
    CommitIntervalGiven = 1;
    lexer.NextToken();
    if (lexer.IsKeyword("FLUSH")) {
      CommitFlush = 1;
      lexer.NextToken();
    }
  } else if (lexer.IsKeyword("FLUSH")) {
    CommitFlush = 1;
    lexer.NextToken();
  } else {
    RaiseFound("INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
  }
}

// The clauses have a fixed order. NOAUTOINC COMMIT FLUSH parses, but in COMMIT FLUSH NOAUTOINC the
// last word is left over and CheckStatementEnd complains of it.
void TDataQuery::ParseInsertOptions() {
  ParseNoAutoInc();
  ParseCommitInterval();
}

void TDataQuery::ParseUpdateOptions() {
  ParseNoAutoInc();
  ParseCommitInterval();
  ParseNoJoinOptimize();
}

// There is no NOAUTOINC clause here, which is why the word is also absent from
// kDeleteSourceStopWords.
void TDataQuery::ParseDeleteOptions() {
  ParseCommitInterval();
  ParseNoJoinOptimize();
}
