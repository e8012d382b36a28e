// A condition on the first field of the cursor's current index taken as a
// key range: the cursor then visits only that stretch of the index, counts
// it from the key counts of the branch pages, and finds its n-th record by
// descending the tree, where a filter over the same condition would mark a
// bit per record and walk the index entries it passes over.
//
// Only conditions whose records are exactly the keys between two bounds
// qualify: =, <, <=, >, >= and BETWEEN of a column of a type other than
// text, against constants that are not null. Text under a collation, null
// bounds and the rest need the record-by-record rules a filter has.
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/FilterKeys.h"
#include "db/storage/IndexPosition.h"

namespace {

bool IsBoundCondition(const TExpToken& node) {
  if (node.Kind == ExpKind::Predicate) return node.Code == ExpCode::Between && node.Arguments.size() == 3;
  if (node.Kind != ExpKind::Binary) return false;
  return node.Code == ExpCode::Equal ||
         (node.Code >= ExpCode::Greater && node.Code <= ExpCode::LessEqual);
}

}  // namespace

bool TDataCursor::NarrowRangeToCondition(const TExpToken* node) {
  if (!node || !position_ || !navigator_ || IsRemote() || IsRecordNumberOrder()) return false;
  if (!IsBoundCondition(*node) || node->CaseInsensitive) return false;
  const uint8_t current = position_->CurrentIndex();
  TKeyBuffer low{}, high{};
  {
    TIndexRestore restore(*this);
    TCondition condition;
    if (!PrepareCondition(node, condition) || condition.TextSearch) return false;
    // The first index on that column may be another than the one the
    // cursor walks.
    if (position_->CurrentIndex() != current) return false;
    TFilterKeys keys = FilterKeys();
    if (keys.FirstFieldType() == DataType::String || !keys.FirstFieldBoundable()) return false;
    for (const TExpToken* constant : condition.Constants)
      if (!constant || constant->IsNull) return false;
    const bool between = node->Kind == ExpKind::Predicate;
    if (!keys.BuildConstantPart(condition.Constants[0], low.data())) return false;
    if (between && !keys.BuildConstantPart(condition.Constants[1], high.data())) return false;
    keys.SetConditionKeys(between ? ExpCode::Between : node->Code, keys.FirstFieldType(), high.data(), low.data(),
                          keys.ConditionDescending(), 0, keys.FirstImageSize());
  }
  const int length = GetKeyLength();
  CursorReadView::Run(*this, [&] {
    // A range set before (another condition of the same WHERE) keeps what
    // both let through.
    if (RangeActive()) {
      if (CompareKeys(RangeStartKey(), low.data(), length) > 0) std::memcpy(low.data(), RangeStartKey(), size_t(length));
      if (CompareKeys(RangeEndKey(), high.data(), length) < 0) std::memcpy(high.data(), RangeEndKey(), size_t(length));
    }
    SetRangeStartKey(low.data());
    SetRangeEndKey(high.data());
    ActivateRange();
    UpdateRangeAndFilter();
    ResyncPosition();
  });
  return true;
}
