#pragma once
// The read view around a cursor's read-type operations (navigation, key
// search, ranges, record reads): CheckForChanges first, which brings the
// cursor up to date with other writers (and with strict change detection
// takes the table's read lock), and EndRead afterwards, which releases a
// read lock the operation took, also when the operation raises.
#include <utility>

#include "db/engine/CursorBracket.h"
#include "db/engine/DataCursor.h"

namespace CursorReadView {

// Runs operation between cursor.CheckForChanges() and cursor.EndRead() and
// returns what it returns. Without checkFirst the caller has just brought the
// cursor up to date itself: only EndRead follows.
template <class TOperation>
decltype(auto) Run(TDataCursor& cursor, TOperation&& operation, bool checkFirst = true) {
  TCursorBracketEnd end(cursor, &TDataCursor::EndRead);
  if (checkFirst) cursor.CheckForChanges();
  return std::forward<TOperation>(operation)();
}

}  // namespace CursorReadView
