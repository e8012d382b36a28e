#pragma once
// Closes a cursor bracket (EndRead, EndWrite, a record lock, ...) when the
// holder goes, however the operation ends. When the operation raises, a
// failure of the closing call gives way to the operation's own error;
// otherwise it is passed on.
#include <exception>
#include <functional>
#include <utility>

class TDataCursor;

class TCursorBracketEnd {
 public:
  using TEnd = void (TDataCursor::*)();
  TCursorBracketEnd(TDataCursor& cursor, TEnd end) : TCursorBracketEnd([&cursor, end] { (cursor.*end)(); }) {}
  explicit TCursorBracketEnd(std::function<void()> end)
      : end_(std::move(end)), exceptions_(std::uncaught_exceptions()) {}
  ~TCursorBracketEnd() noexcept(false) {
    if (!end_) return;
    if (std::uncaught_exceptions() == exceptions_) {
      end_();
      return;
    }
    try {
      end_();
    } catch (...) {
    }
  }
  // The bracket is closed already, or was never opened.
  void Dismiss() { end_ = nullptr; }
  // A bracket opened after the holder was made.
  void Arm(std::function<void()> end) { end_ = std::move(end); }
  TCursorBracketEnd(const TCursorBracketEnd&) = delete;
  TCursorBracketEnd& operator=(const TCursorBracketEnd&) = delete;

 private:
  std::function<void()> end_;
  int exceptions_;
};
