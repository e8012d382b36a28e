#pragma once
// Closes a cursor bracket (EndRead, EndWrite, ...) when the holder goes,
// however the operation ends. When the operation raises, a failure of the
// closing call gives way to the operation's own error; otherwise it is
// passed on.
#include <exception>

class TDataCursor;

class TCursorBracketEnd {
 public:
  using TEnd = void (TDataCursor::*)();
  TCursorBracketEnd(TDataCursor& cursor, TEnd end)
      : cursor_(cursor), end_(end), exceptions_(std::uncaught_exceptions()) {}
  ~TCursorBracketEnd() noexcept(false) {
    if (std::uncaught_exceptions() == exceptions_) {
      (cursor_.*end_)();
      return;
    }
    try {
      (cursor_.*end_)();
    } catch (...) {
    }
  }
  TCursorBracketEnd(const TCursorBracketEnd&) = delete;
  TCursorBracketEnd& operator=(const TCursorBracketEnd&) = delete;

 private:
  TDataCursor& cursor_;
  TEnd end_;
  int exceptions_;
};
