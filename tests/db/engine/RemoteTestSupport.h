#pragma once
// What the remote client's tests share.
#include <gtest/gtest.h>

#include <functional>

#include "db/base/EngineErrors.h"

// The engine error an action raises; the test fails when it raises none.
inline EZEFTAREngineError ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no engine error raised";
  return EZEFTAREngineError(0);
}
