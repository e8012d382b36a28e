// Small helpers over the boolean condition trees that preparation splits
// and recombines (join conditions, multi-table and residual conditions).
#pragma once

#include "db/expr/ExpressionTree.h"

namespace sqlconditions {

inline bool IsComparison(const TExpToken* node) {
  return node && node->Kind == ExpKind::Binary && node->Code >= ExpCode::Equal && node->Code <= ExpCode::LessEqual;
}

// A new AND node over left and right, which it adopts.
inline TExpToken* NewAndNode(TExpToken* left, TExpToken* right) {
  TExpToken* node = NewExpToken();
  node->Kind = ExpKind::Binary;
  node->Code = ExpCode::And;
  node->Text = "AND";
  node->DataType = DataType::Boolean;
  node->SetValueSize(2);
  node->Left = left;
  node->Right = right;
  left->Parent = node;
  right->Parent = node;
  return node;
}

// Conditions taken off the AND chains of WHERE combine with AND: the slot
// takes the condition alone, or an AND of what it held and the condition.
inline void AndInto(TExpToken*& slot, TExpToken* condition) {
  condition->Parent = nullptr;
  slot = slot ? NewAndNode(slot, condition) : condition;
}

}  // namespace sqlconditions
