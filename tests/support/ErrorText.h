// The text of the database error an action raises, or "(no error)", so that
// tests compare the whole message a user would see.
#pragma once

#include <functional>
#include <string>

#include "platform/DatabaseError.h"

inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return "(no error)";
}
