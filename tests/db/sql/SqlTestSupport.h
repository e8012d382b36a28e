/*
 * Parses SQL text and turns the result into a one-line string, so that a test can compare a whole
 * statement with one literal. The fixture's Parse builds a new statement on a directory object
 * that has been given just a path and a database name, and returns its master query. Describe
 * walks that query and calls TreeText for expressions and Names for columns. Error goes through
 * the same Parse but returns the exception's message. A query reference from Parse points into the
 * fixture's current statement, so it must not be used after the next Parse or Error call.
 */
#pragma once
// A statement on a directory without files, and compact text forms of parsed
// queries and expression trees, so that a table of statements can state what
// each one must parse into.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/expr/ExpToken.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace sqltest {

// {x} for a tree: columns as written (t.c), constants by their text, '?' for
// parameters, operators in parentheses, functions and predicates as
// CODE(args), a sub-select as (SELECT).
inline std::string TreeText(const TExpToken* node) {
  // A missing operand or condition prints as "-", so a tree with a gap can still be compared
  // instead of crashing the test.
  if (!node) return "-";
  switch (node->Kind) {
    case ExpKind::Column:
      return node->TableName.empty() ? node->ColumnName : node->TableName + "." + node->ColumnName;
    case ExpKind::Constant:
      if (node->IsParameter) return "?";
      // The quotes keep a string apart from a number with the same text: '1' against 1.
      if (node->DataType == DataType::String) return "'" + node->Text + "'";
      return node->Text;
    case ExpKind::Unary:
      return "(" + node->Text + " " + TreeText(node->Left) + ")";
    case ExpKind::Binary:
      return "(" + TreeText(node->Left) + " " + node->Text + " " + TreeText(node->Right) + ")";
    case ExpKind::SubSelect:
      return "(SELECT)";
    // Text is the function's or predicate's name, with the arguments in square brackets and a
    // space between them. An IN with a column and a sub-select gives "IN[a (SELECT)]".
    default: {
      std::string text = node->Text + "[";
      for (size_t i = 0; i < node->Arguments.size(); ++i) text += (i ? " " : "") + TreeText(node->Arguments[i]);
      return text + "]";
    }
  }
}

// A column number other than 0 wins over both names, so number 2 prints as "2". Callers without a
// column number pass 0.
inline std::string Names(const std::string& table, const std::string& column, uint16_t number) {
  if (number) return std::to_string(number);
  return table.empty() ? column : table + "." + column;
}

// The parse fields of a SELECT, INSERT, UPDATE or DELETE in one line.
inline std::string Describe(const TDataQuery& q) {
  // The parts follow in a fixed order, whatever their order in the SQL, and an optional part is
  // added when its field is set. An expected string therefore also checks that nothing else was
  // set.
  std::string s = GetStatementKindName(q.StatementKind);
  if (q.Distinct) s += " DISTINCT";
  if (!q.ResultFields.empty()) {
    s += " items=";
    for (size_t i = 0; i < q.ResultFields.size(); ++i) {
      const TResultField& f = *q.ResultFields[i];
      s += i ? "," : "";
      if (f.AggregateKind) s += "agg" + std::to_string(f.AggregateKind) + ":";
      s += f.IsExpression ? "{" + f.ExpressionText + "}" : Names(f.TableName, f.ColumnName, 0);
      if (!f.AliasIsDefault) s += " as " + f.Alias;
    }
  }
  if (q.SelectStar) s += " star";
  if (!q.TargetTableName.empty() || q.InMemory) s += std::string(" into=") + (q.InMemory ? "MEMORY:" : "") + q.TargetTableName;
  if (!q.SourceTables.empty()) {
    s += " from=";
    for (size_t i = 0; i < q.SourceTables.size(); ++i) {
      const TSourceTable& t = *q.SourceTables[i];
      s += i ? "," : "";
      s += (t.InMemory ? "MEMORY:" : "") + t.TableName;
      if (t.CorrelationName != t.TableName) s += " " + t.CorrelationName;
    }
  }
  for (auto& j : q.JoinExpressions)
    s += " join" + std::to_string(j->JoinType) + "(" + j->Source->CorrelationName + " ON " + TreeText(j->Condition) + ")";
  if (q.MultipleSources) s += " multi";
  if (!q.UpdateFields.empty()) {
    s += " cols=";
    for (size_t i = 0; i < q.UpdateFields.size(); ++i)
      s += (i ? "," : "") + Names(q.UpdateFields[i]->TableName, q.UpdateFields[i]->ColumnName, 0);
  }
  if (!q.UpdateValues.empty()) {
    s += " values=";
    for (size_t i = 0; i < q.UpdateValues.size(); ++i) s += (i ? "," : "") + TreeText(q.UpdateValues[i]->Value);
  }
  if (q.InsertFromSelect) s += " insert-select";
  if (q.HasWhere) s += " where=" + TreeText(q.WhereExpression);
  if (q.HasGroupBy) {
    s += " group=";
    for (size_t i = 0; i < q.GroupByFields.size(); ++i)
      s += (i ? "," : "") + Names(q.GroupByFields[i]->TableName, q.GroupByFields[i]->ColumnName, q.GroupByFields[i]->ColumnNumber);
  }
  if (q.HasHaving) s += " having=" + TreeText(q.HavingExpression);
  if (q.HasOrderBy) {
    s += " order=";
    for (size_t i = 0; i < q.OrderByFields.size(); ++i) {
      const TOrderByField& f = *q.OrderByFields[i];
      s += (i ? "," : "") + Names(f.TableName, f.ColumnName, f.ColumnNumber) + (f.Descending ? " DESC" : "");
    }
    if (q.OrderByNoCase) s += " NOCASE";
  }
  // A negative count means no TOP was given; 0 is a real value and prints as " top=0".
  if (q.TopCount >= 0) s += " top=" + std::to_string(q.TopCount);
  if (q.WithLocks) s += " locks";
  if (q.LanguageGiven) s += " lang=" + std::to_string(q.LanguageId);
  if (q.SortGiven) s += " sort=" + std::to_string(q.SortId);
  if (q.EncryptionGiven) s += std::string(" encrypted=") + (q.Encrypted ? q.Password : "(none)");
  if (q.NoJoinOptimize) s += " nojoinopt";
  if (q.NoAutoInc) s += " noautoinc";
  if (q.CommitIntervalGiven) s += " interval=" + std::to_string(q.CommitInterval);
  if (q.CommitFlush) s += " flush";
  if (q.HasUnion) s += std::string(" UNION") + (q.UnionAll ? " ALL " : " ") + Describe(*q.UnionQuery);
  return s;
}

class TSqlFixture : public ::testing::Test {
 protected:
  TSqlFixture() {
    directory_.SetDirectoryPath("/data/");
    directory_.SetDatabaseName("Site");
  }

  // Parses the first statement of text; the statement keeps the queries.
  TDataQuery& Parse(const std::string& text) {
    statement_ = std::make_unique<TQueryStatement>(&directory_);
    statement_->ParseText(text);
    return *statement_->MasterQuery;
  }

  // The complaint of a statement that must fail, "(no error)" when it parses.
  std::string Error(const std::string& text) {
    try {
      Parse(text);
    } catch (const EZEFTAREngineError& e) {
      // These are EXPECTs, so the message is still returned when the code is wrong. Parse stores
      // the statement before it parses, so statement_ is the one that failed, and it must hold no
      // parameters.
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << text;
      EXPECT_TRUE(statement_->Parameters.empty()) << text;
      return e.ErrorArgument();
    }
    return "(no error)";
  }

  // The order of these members matters: they are destroyed from last to first, so the statement
  // goes before the directory it points to, and the directory before its session.
  TDataSession session_{false};
  TDataDirectory directory_{&session_};
  std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace sqltest
