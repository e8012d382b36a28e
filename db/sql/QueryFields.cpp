/*
 * Frees the column objects' owned expression trees and defaults a select item's alias.
 */
#include "db/sql/QueryFields.h"

#include "db/expr/ExpressionTree.h"

TResultField::~TResultField() { FreeExpressionTree(Expression); }

void TResultField::SetColumnName(const std::string& name) {
  if (name == ColumnName) return;
  ColumnName = name;
  // Named A, then B, the item keeps alias A.
  if (Alias.empty() && name != "*") Alias = name;
}

TUpdateField::~TUpdateField() { FreeExpressionTree(Column); }

TUpdateValue::~TUpdateValue() { FreeExpressionTree(Value); }
