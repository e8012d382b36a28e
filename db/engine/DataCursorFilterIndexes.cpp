// Which parts of a filter an index can answer, and whether that is cheaper
// than reading the records: every node of an expression filter gets a level
// (0 evaluated record by record, 1 partly, 2 wholly by index ranges), an
// estimate of the keys its index ranges hold, and the AND terms are ordered
// cheapest first, so that the scans that remain touch only what the index
// steps left.
//
// A condition can use an index when it compares a column (or, for a
// case-insensitive comparison, UPPER or LOWER of one) with constants of the
// column's own type, and an index begins with that column. Null tests are
// the comparisons with NULL. The bounds of a condition are two keys of that
// index (FilterKeys.h); the records between them are its records.
#include <algorithm>
#include <cmath>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/Filter.h"
#include "db/expr/ExprValue.h"
#include "db/storage/IndexFile.h"

namespace {

// In record-number order a condition selecting more than this share of the
// table is read record by record instead: an index walk would visit nearly
// every record anyway, in a worse order.
constexpr double kCostFraction = 0.9;

bool IsRangeCode(uint8_t code) {
  return (code >= ExpCode::Greater && code <= ExpCode::LessEqual) || code == ExpCode::Between ||
         code == ExpCode::NotBetween;
}

bool IsConstant(const TExpToken* node) {
  return node && node->Kind == ExpKind::Constant && !node->IsParameter;
}

}  // namespace

TDataCursor::TIndexRestore::TIndexRestore(TDataCursor& cursor)
    : position_(*cursor.position_), saved_(cursor.position_->CurrentIndex()) {}

TDataCursor::TIndexRestore::~TIndexRestore() {
  try {
    if (position_.CurrentIndex() != saved_) position_.SetCurrentIndex(saved_);
  } catch (...) {
    // The saved index may have lost its slot meanwhile; whoever chooses the
    // next index loads its definition then.
  }
}

TFilterKeys TDataCursor::FilterKeys() { return TFilterKeys(*position_, charOrder_); }

// ---- Index choice -----------------------------------------------------------------

bool TDataCursor::FindIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase) {
  TIndexFile& file = IndexFile();
  TFieldDescriptor field;
  if (fieldNumber == 0 || !GetTableFieldDescriptor(fieldNumber, field)) return false;
  const int last = file.GetIndexCount();
  for (int i = dataTable_->IsPrimaryIndexInternal() ? 1 : 0; i <= last; ++i) {
    TIndexDescriptor d = file.GetIndexDescriptor(i);
    if (d.FieldCount() == 0 || d.FieldNumber(0) != fieldNumber) continue;
    if (!anyCase && d.CaseInsensitive() != caseInsensitive && field.DataType() == DataType::String) continue;
    // With byte order a descending field of an ascending index is stored
    // inverted: bounds built from values would not hold its keys.
    if (languageId_ == 0 && !d.Descending() && d.FieldDescending(0)) continue;
    position_->SetCurrentIndex(uint8_t(i));
    return true;
  }
  return false;
}

bool TDataCursor::PrepareCondition(const TExpToken* node, TCondition& condition) {
  condition = TCondition();
  if (!node || !position_ || !dataTable_) return false;
  // The column of an operand, seen through UPPER or LOWER when the node
  // compares without case.
  bool wrapped = false, lower = false;
  auto columnOf = [&](const TExpToken* operand) -> const TExpToken* {
    wrapped = lower = false;
    if (!operand) return nullptr;
    if (operand->Kind == ExpKind::Column) return operand->FieldNumber ? operand : nullptr;
    if (node->CaseInsensitive && operand->IsCaseFunctionOfColumn()) {
      const TExpToken* column = operand->GetArgument(0);
      wrapped = true;
      lower = operand->Code == ExpCode::Lower;
      return column && column->FieldNumber ? column : nullptr;
    }
    return nullptr;
  };
  const TExpToken* column = nullptr;
  bool nullTest = false;
  condition.Code = node->Code;
  switch (node->Kind) {
    case ExpKind::Binary: {
      if (node->Code < ExpCode::Equal || node->Code > ExpCode::LessEqual) return false;
      const TExpToken* left = node->Left;
      if (left && left->Kind == ExpKind::Function && left->IsTextSearchFunction()) {
        // Only "TEXTSEARCH(...) = TRUE" means the records holding the words.
        const TExpToken* search = left->GetArgument(0);
        const TExpToken* field = left->GetArgument(1);
        const TExpToken* truth = node->Right;
        if (node->Code != ExpCode::Equal || !IsConstant(truth) || truth->IsNull ||
            truth->DataType != DataType::Boolean || GetValue<uint16_t>(*truth) == 0)
          return false;
        if (!IsConstant(search) || search->IsNull || search->DataType != DataType::String) return false;
        if (!field || field->Kind != ExpKind::Column || !IsTextIndexField(field->FieldNumber))
          return false;
        condition.TextSearch = true;
        condition.Column = field;
        condition.Constants = {search};
        return true;
      }
      column = columnOf(left);
      if (!column || !IsConstant(node->Right)) return false;
      condition.Constants = {node->Right};
      if (node->Right->IsNull) {
        // "= NULL" and "<> NULL" are the null tests; a null bound of a
        // range compares by rules of its own and is left to evaluation.
        if (node->Code > ExpCode::NotEqual) return false;
        nullTest = true;
      }
      break;
    }
    case ExpKind::PartialCompare:
      if (node->Code != ExpCode::Equal && node->Code != ExpCode::NotEqual) return false;
      column = columnOf(node->Left);
      if (!column || column->DataType != DataType::String || !IsConstant(node->Right)) return false;
      condition.Constants = {node->Right};
      condition.PartialLength = node->CompareLength;
      // The filter's case-insensitive option marks a plain column too.
      wrapped = wrapped || node->CaseInsensitive;
      nullTest = node->Right->IsNull;
      break;
    case ExpKind::Predicate: {
      const bool between = node->Code == ExpCode::Between || node->Code == ExpCode::NotBetween;
      const bool inList = node->Code == ExpCode::InList || node->Code == ExpCode::NotInList;
      if (!between && !inList) return false;
      column = columnOf(node->GetArgument(0));
      if (!column || node->Arguments.size() < 2) return false;
      if (between && node->Arguments.size() != 3) return false;
      for (size_t i = 1; i < node->Arguments.size(); ++i) {
        const TExpToken* a = node->Arguments[i];
        if (!IsConstant(a) || (between && a->IsNull)) return false;
        condition.Constants.push_back(a);
      }
      break;
    }
    default:
      return false;
  }
  // LOWER orders some characters otherwise than the upper-cased keys.
  if (lower && IsRangeCode(node->Code)) return false;
  if (!FindIndexForField(column->FieldNumber, wrapped, nullTest)) return false;
  TFilterKeys keys = FilterKeys();
  TKeyBuffer image{};
  for (const TExpToken* constant : condition.Constants)
    if (!keys.BuildConstantPart(constant, image.data())) return false;
  condition.Column = column;
  return true;
}

// ---- Counting -----------------------------------------------------------------------

int32_t TDataCursor::CountKeysForCondition(uint8_t code, const TExpToken* column, uint32_t partialLength,
                                           const TExpToken* constant) {
  TFilterKeys keys = FilterKeys();
  TKeyBuffer low{}, high{};
  if (!constant || constant->IsNull) code = code == ExpCode::NotEqual || code == ExpCode::NotLike ? 2 : 1;
  keys.BuildConstantPart(code > 2 ? constant : nullptr, low.data());
  keys.SetConditionKeys(code, keys.FirstFieldType(), high.data(), low.data(), keys.ConditionDescending(),
                        int(partialLength), keys.FirstImageSize());
  for (int restarts = 0;; CountRestart(restarts)) {
    bool restart = false;
    int32_t count;
    try {
      count = keys.CountKeysInRange(low.data(), high.data(), restart);
    } catch (...) {
      EndRead();
      throw;
    }
    EndRead();
    if (!restart) return count;
  }
}

uint8_t TDataCursor::RateCondition(TExpToken* node, const TCondition& condition, bool estimateCounts,
                                   bool costTest) {
  node->OptimizeLevel = FilterLevel::Index;
  if (condition.TextSearch || !estimateCounts) return node->OptimizeLevel;
  int32_t count;
  const auto& constants = condition.Constants;
  if (node->Kind == ExpKind::Predicate && (node->Code == ExpCode::Between || node->Code == ExpCode::NotBetween)) {
    count = std::min(CountKeysForCondition(ExpCode::GreaterEqual, condition.Column, 0, constants[0]),
                     CountKeysForCondition(ExpCode::LessEqual, condition.Column, 0, constants[1]));
  } else if (node->Kind == ExpKind::Predicate) {
    count = INT32_MAX;
    for (const TExpToken* c : constants)
      count = std::min(count, CountKeysForCondition(ExpCode::Equal, condition.Column, 0, c));
  } else {
    count = CountKeysForCondition(node->Code, condition.Column, condition.PartialLength, constants[0]);
  }
  node->EstimatedCount = count;
  node->OptimizeValue = int32_t(std::min<int64_t>(int64_t(count) * position_->KeyLength(), INT32_MAX));
  if (costTest && count > int32_t(std::trunc(double(ActiveRecordCount()) * kCostFraction))) {
    node->OptimizeLevel = FilterLevel::Scan;
    node->OptimizeFlag = 1;
  }
  return node->OptimizeLevel;
}

// ---- Optimising a tree --------------------------------------------------------------------

namespace {

// The level of an AND or OR node from its operands'. With promote, an
// operand demoted by the cost test next to a wholly indexed one is promoted
// back: the indexed side leaves few candidates, and the index step of the
// other costs no more than reading them.
void CombineLevels(TExpToken* node, bool promote) {
  TExpToken* l = node->Left;
  TExpToken* r = node->Right;
  if (!l || !r) {
    node->OptimizeLevel = FilterLevel::Scan;
    return;
  }
  const bool isAnd = node->Code == ExpCode::And;
  const int32_t cl = l->EstimatedCount, cr = r->EstimatedCount;
  if (cl >= 0 && cr >= 0)
    node->EstimatedCount = isAnd ? std::min(cl, cr) : std::max(cl, cr);
  else
    node->EstimatedCount = isAnd ? std::max(cl, cr) : -1;
  node->OptimizeValue = (l->OptimizeValue >= 0 && r->OptimizeValue >= 0) ? l->OptimizeValue + r->OptimizeValue : -1;
  if (promote) {
    for (auto [a, b] : {std::pair{l, r}, std::pair{r, l}}) {
      if (a->OptimizeLevel == FilterLevel::Index && b->OptimizeLevel == FilterLevel::Scan && b->OptimizeFlag) {
        b->OptimizeLevel = FilterLevel::Index;
        b->OptimizeFlag = 0;
      }
    }
  }
  const uint8_t ll = l->OptimizeLevel, rl = r->OptimizeLevel;
  if (ll == FilterLevel::Index && rl == FilterLevel::Index)
    node->OptimizeLevel = FilterLevel::Index;
  else if (isAnd && (ll != FilterLevel::Scan || rl != FilterLevel::Scan))
    node->OptimizeLevel = FilterLevel::Partial;
  else
    node->OptimizeLevel = FilterLevel::Scan;
}

}  // namespace

uint8_t TDataCursor::OptimizeFilterNode(TExpToken* node, bool estimateCounts, bool costTest) {
  if (!node || !position_) return FilterLevel::Scan;
  TIndexRestore restore(*this);
  node->OptimizeLevel = FilterLevel::Scan;
  node->OptimizeFlag = 0;
  node->EstimatedCount = -1;
  node->OptimizeValue = -1;
  switch (node->Kind) {
    case ExpKind::Unary:
      if (node->Left && (node->Code == ExpCode::Not || node->Code == ExpCode::Negate ||
                         node->Code == ExpCode::UnaryPlus)) {
        OptimizeFilterNode(node->Left, estimateCounts, costTest);
        node->OptimizeLevel = node->Left->OptimizeLevel;
        node->EstimatedCount = node->Left->EstimatedCount;
        node->OptimizeValue = node->Left->OptimizeValue;
      }
      break;
    case ExpKind::Binary:
      if (node->Code == ExpCode::And || node->Code == ExpCode::Or) {
        OptimizeFilterNode(node->Left, estimateCounts, costTest);
        OptimizeFilterNode(node->Right, estimateCounts, costTest);
        CombineLevels(node, costTest);
        // The better side first.
        if (node->Code == ExpCode::And && node->Left && node->Right &&
            node->Left->OptimizeLevel < node->Right->OptimizeLevel && node->OptimizeLevel == FilterLevel::Partial)
          std::swap(node->Left, node->Right);
        break;
      }
      [[fallthrough]];
    case ExpKind::PartialCompare:
    case ExpKind::Predicate: {
      TCondition condition;
      if (PrepareCondition(node, condition)) RateCondition(node, condition, estimateCounts, costTest);
      break;
    }
    default:
      break;
  }
  return node->OptimizeLevel;
}

bool TDataCursor::CheaperTerm(const TExpToken* a, const TExpToken* b) {
  if (a->OptimizeValue >= 0 && b->OptimizeValue >= 0) return b->OptimizeValue < a->OptimizeValue;
  return b->OptimizeLevel > a->OptimizeLevel;
}

void TDataCursor::FindCheapestTerm(TExpToken** slot, int depth, TExpToken**& cheapest, int& cheapestDepth) {
  TExpToken* node = *slot;
  if (node->Kind == ExpKind::Binary && node->Code == ExpCode::And && node->Left && node->Right) {
    FindCheapestTerm(&node->Left, depth + 1, cheapest, cheapestDepth);
    FindCheapestTerm(&node->Right, depth + 1, cheapest, cheapestDepth);
    return;
  }
  if (!cheapest || CheaperTerm(*cheapest, node)) {
    cheapest = slot;
    cheapestDepth = depth;
  }
}

void TDataCursor::OrderFilterTerms(TExpToken* node) {
  if (!node || node->Kind != ExpKind::Binary || node->Code != ExpCode::And || !node->Left || !node->Right) return;
  // The leftmost term of the chain is evaluated first.
  TExpToken** first = &node->Left;
  while ((*first)->Kind == ExpKind::Binary && (*first)->Code == ExpCode::And && (*first)->Left)
    first = &(*first)->Left;
  TExpToken** cheapest = nullptr;
  int depth = 0;
  FindCheapestTerm(&node->Left, 1, cheapest, depth);
  FindCheapestTerm(&node->Right, 1, cheapest, depth);
  if (cheapest && cheapest != first) {
    TExpToken* a = *first;
    TExpToken* b = *cheapest;
    std::swap(a->Parent, b->Parent);
    *first = b;
    *cheapest = a;
  }
  OrderFilterTerms(node->Left);
  OrderFilterTerms(node->Right);
  // Terms moved between the AND nodes: their levels follow.
  CombineLevels(node, false);
}

// ---- Key ranges of the current index --------------------------------------------------------

int32_t TDataCursor::CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart) {
  return FilterKeys().CountKeysInRange(low, high, restart);
}

void TDataCursor::BuildKeyRangeBitmap(const uint8_t* low, const uint8_t* high, bool& restart,
                                      TRecordsBitmap& bitmap) {
  FilterKeys().BuildKeyRangeBitmap(low, high, restart, bitmap);
}

void TDataCursor::SetConditionKeys(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low, bool descending,
                                   int partialLength, int imageSize) {
  FilterKeys().SetConditionKeys(code, fieldType, high, low, descending, partialLength, imageSize);
}

void TDataCursor::SetLowestKey(uint8_t* key) { FilterKeys().SetLowestKey(key); }
void TDataCursor::SetHighestKey(uint8_t* key) { FilterKeys().SetHighestKey(key); }
void TDataCursor::PadKeyLow(uint8_t* key, int givenLength) { FilterKeys().PadKeyLow(key, givenLength); }
void TDataCursor::PadKeyHigh(uint8_t* key, int givenLength) { FilterKeys().PadKeyHigh(key, givenLength); }
void TDataCursor::IncrementKey(uint8_t* key, int length) { FilterKeys().IncrementKey(key, length); }
void TDataCursor::DecrementKey(uint8_t* key, int length) { FilterKeys().DecrementKey(key, length); }
uint8_t TDataCursor::GetKeyFieldType(int offset) { return FilterKeys().GetKeyFieldType(offset); }
uint8_t TDataCursor::GetCharOrderPosition(uint8_t c) { return FilterKeys().GetCharOrderPosition(c); }
bool TDataCursor::IsLowestChar(uint8_t c) { return FilterKeys().IsLowestChar(c); }
bool TDataCursor::IsHighestChar(uint8_t c) { return FilterKeys().IsHighestChar(c); }
uint8_t TDataCursor::PriorCharInOrder(uint8_t c) { return FilterKeys().PriorCharInOrder(c); }
uint8_t TDataCursor::NextCharInOrder(uint8_t c) { return FilterKeys().NextCharInOrder(c); }
