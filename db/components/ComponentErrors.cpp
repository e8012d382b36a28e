/*
 * Puts a name into a message text and throws the result as an EDatabaseError.
 */
#include "db/components/ComponentErrors.h"

void RaiseDatabaseError(const char* text, const std::string& name) {
  std::string message = text;
  const size_t at = message.find("%s");
  // Only the first "%s" is replaced; a text without one is thrown unchanged.
  if (at != std::string::npos) message.replace(at, 2, name);
  throw EDatabaseError(message);
}
