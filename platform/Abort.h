#pragma once
// The platform's silent exception: an operation the user cancelled (a
// login dialog closed with Cancel) ends with it, and whoever shows errors
// to the user shows nothing for it.
#include <stdexcept>

class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};
