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

// Runs operation between cursor.CheckForChanges() and cursor.EndRead() and
// returns what it returns. Without checkFirst the caller has just brought the
// cursor up to date itself: only EndRead follows.
//
// When the operation raises, a failure of EndRead gives way to the
// operation's own error; otherwise it is passed on. Written with try and
// catch rather than a guard object: every step of a walk comes through
// here, and a guard asks the runtime for the count of exceptions in flight
// twice per call.
template <class TOperation>
decltype(auto) Run(TDataCursor& cursor, TOperation&& operation, bool checkFirst = true) {
  using TResult = decltype(std::forward<TOperation>(operation)());
  auto guarded = [&]() -> TResult {
    try {
      if (checkFirst) cursor.CheckForChanges();
      return std::forward<TOperation>(operation)();
    } catch (...) {
      try {
        cursor.EndRead();
      } catch (...) {
      }
      throw;
    }
  };
  if constexpr (std::is_void_v<TResult>) {
    guarded();
    cursor.EndRead();
  } else {
    TResult result = guarded();
    cursor.EndRead();
    return result;
  }
}

}  // namespace CursorReadView
