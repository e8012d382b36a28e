#pragma once
// The read view around a cursor's read-type operations (navigation, key
// search, ranges, record reads): CheckForChanges first, which brings the
// cursor up to date with other writers (and with strict change detection
// takes the table's read lock), and EndRead afterwards, which releases a
// read lock the operation took, also when the operation raises.
#include <type_traits>
#include <utility>

#include "db/engine/DataCursor.h"

namespace CursorReadView {

// Releases the read lock on the way out of a failed operation; the
// operation's own error is the one that travels.
inline void EndReadAfterFailure(TDataCursor& cursor) noexcept {
  try {
    cursor.EndRead();
  } catch (...) {
  }
}

// Runs operation between cursor.CheckForChanges() and cursor.EndRead() and
// returns what it returns. Without checkFirst the caller has just brought the
// cursor up to date itself: only EndRead follows.
template <class TOperation>
decltype(auto) Run(TDataCursor& cursor, TOperation&& operation, bool checkFirst = true) {
  try {
    if (checkFirst) cursor.CheckForChanges();
    if constexpr (std::is_void_v<std::invoke_result_t<TOperation&>>) {
      operation();
      cursor.EndRead();
    } else {
      auto result = operation();
      cursor.EndRead();
      return result;
    }
  } catch (...) {
    EndReadAfterFailure(cursor);
    throw;
  }
}

}  // namespace CursorReadView
