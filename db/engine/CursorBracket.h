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
  // A cursor's own closing call is kept as it is: every read and write of
  // the cursor opens one, and a general callable would cost an allocation.
  TCursorBracketEnd(TDataCursor& cursor, TEnd end)
      : cursor_(&cursor), member_(end), exceptions_(std::uncaught_exceptions()) {}
  // An empty end (nullptr) is a holder armed later: it counts the
  // exceptions in flight when armed, in the same frame.
  explicit TCursorBracketEnd(std::function<void()> end)
      : end_(std::move(end)), exceptions_(end_ ? std::uncaught_exceptions() : 0) {}
  ~TCursorBracketEnd() noexcept(false) {
    if (!cursor_ && !end_) return;
    if (std::uncaught_exceptions() == exceptions_) {
      Close();
      return;
    }
    try {
      Close();
    } catch (...) {
    }
  }
  // The bracket is closed already, or was never opened.
  void Dismiss() {
    cursor_ = nullptr;
    end_ = nullptr;
  }
  // A bracket opened after the holder was made.
  void Arm(std::function<void()> end) {
    cursor_ = nullptr;
    end_ = std::move(end);
    exceptions_ = std::uncaught_exceptions();
  }
  TCursorBracketEnd(const TCursorBracketEnd&) = delete;
  TCursorBracketEnd& operator=(const TCursorBracketEnd&) = delete;

 private:
  void Close() {
    if (cursor_)
      (cursor_->*member_)();
    else
      end_();
  }

  TDataCursor* cursor_ = nullptr;
  TEnd member_ = nullptr;
  std::function<void()> end_;
  int exceptions_;
};

// Runs work inside a bracket the caller opened, then ends it as the holder
// above would: an end that fails while work's own error is on its way gives
// way to it. Without the holder's two counts of the exceptions under way, for
// the writes taken once a record.
template <typename Work, typename End>
[[gnu::always_inline]] inline void RunThenEnd(Work&& work, End&& end) {
  try {
    work();
  } catch (...) {
    try {
      end();
    } catch (...) {
    }
    throw;
  }
  end();
}

// RunThenEnd whose end is a close of the cursor's own.
template <typename Work>
void RunThenClose(TDataCursor& cursor, TCursorBracketEnd::TEnd close, Work&& work) {
  RunThenEnd(std::forward<Work>(work), [&] { (cursor.*close)(); });
}
