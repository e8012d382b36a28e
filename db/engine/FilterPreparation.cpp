#include "db/engine/FilterPreparation.h"

#include "db/base/EngineErrors.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"

TExpToken* ParseFilterText(TExpressionParser& Parser, std::string_view Text, const std::string& DatabaseName,
                           const std::string& TableName) {
  Parser.ErrorCode = ZEFTAR_INVALIDFILTER;
  Parser.ErrorTableName = TableName;
  Parser.ContextName = kFilterContext;
  Parser.SetText(Text);
  // The parser would complain about the missing operand in its own words;
  // an empty filter has a message of its own.
  if (Parser.NextToken() == TokenKind::End) {
    Parser.ClearText();
    RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", DatabaseName, TableName, "", "", "filter expression is empty");
  }
  TExpressionTreePtr tree(Parser.ParseOrExpression(ParseFlag::Filter));
  // Words after a whole expression ("Id = 1 Name = 'x'") would otherwise be
  // dropped without a word, and the filter would select more than was asked.
  if (!Parser.IsTokenType(TokenKind::End))
    Parser.RaiseParseError("Unknown or unexpected symbol '" + Parser.GetTokenText() + "' found in " +
                           Parser.ContextName);
  Parser.ClearText();
  if (!tree)
    RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", DatabaseName, TableName, "", "", "filter expression is empty");
  return tree.release();
}

void ResolveFilterTree(TExpToken* Tree, const std::string& DatabaseName, const std::string& TableName, void* Data,
                       TResolveColumnCallback Binder) {
  // A condition: a boolean column or function standing alone means "= TRUE";
  // a quoted name of a column may stand for that column.
  ResolveExpression(ZEFTAR_INVALIDFILTER, DatabaseName, TableName, kFilterContext, Tree, nullptr, Data, Binder,
                    true, true);
  if (Tree->DataType != DataType::Boolean)
    RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", DatabaseName, TableName, "", "",
                     "filter expression must be a boolean expression");
}

bool BindFilterColumn(TExpToken* Node, const TFieldDescriptor* Field) {
  if (!Field) return false;
  Node->FieldNumber = Field->FieldNumber();
  Node->SourceTable = nullptr;
  Node->DataType = Field->DataType();
  Node->SubType = Field->SubType();
  Node->SetValueSize(Field->PhysicalSize());
  Node->Scale = Field->PhysicalDecimals();
  return true;
}

void NormalizeFilterComparisons(TExpToken* Node) {
  if (!Node) return;
  if (Node->Kind == ExpKind::Unary) return NormalizeFilterComparisons(Node->Left);
  if (Node->Kind != ExpKind::Binary || Node->Code < ExpCode::Equal || Node->Code > ExpCode::LessEqual) return;
  if (ContainsColumnReference(Node->Right) && !ContainsColumnReference(Node->Left)) ReverseComparison(Node);
}
