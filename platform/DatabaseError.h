#pragma once
// The platform's plain database error: the base of every exception that the
// database layers raise. Its text is what the user is shown.
#include <stdexcept>
#include <string>

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message, int helpContext = 0)
      : std::runtime_error(message), helpContext_(helpContext) {}
  const char* Message() const { return what(); }
  int HelpContext() const { return helpContext_; }

 private:
  int helpContext_;
};
