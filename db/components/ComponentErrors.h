#pragma once
// Failures the components find themselves (a missing name, an operation in
// the wrong state) are the platform's plain database error, not engine
// errors. Their texts, exactly as the user sees them; "%s" takes one name.
#include <string>

#include "platform/DatabaseError.h"

namespace ComponentErrors {
inline constexpr const char* kSessionNameInvalid = "Session name %s is not valid.";
inline constexpr const char* kSessionNameExists = "Session name %s already exists.";
inline constexpr const char* kSessionNameMissing = "Session name is missing.";
inline constexpr const char* kSessionActive = "Cannot perform this operation on an active session.";
inline constexpr const char* kAutoSessionActive =
    "Cannot perform this operation on the active auto-session.";
inline constexpr const char* kAutoSessionOnly =
    "The active auto-session can be the only active session.";
inline constexpr const char* kAutoSessionExists = "This auto-session already exists.";

inline constexpr const char* kDatabaseClosed = "Cannot perform this operation on a closed database.";
inline constexpr const char* kDatabaseOpen = "Cannot perform this operation on an open database.";
inline constexpr const char* kDatabaseNameMissing = "Database name is missing.";
inline constexpr const char* kDatabaseNameInvalid = "Database name %s is not valid.";
inline constexpr const char* kDatabaseNameExists = "Database name %s already exists.";
inline constexpr const char* kTransactionActive = "Database %s already has an active transaction.";
inline constexpr const char* kNoTransaction = "Database %s has no active transaction.";
}  // namespace ComponentErrors

// Throws EDatabaseError with the text, its "%s" replaced by name. The name
// is inserted as it stands: a '%' in it is never read as a placeholder.
[[noreturn]] void RaiseDatabaseError(const char* text, const std::string& name = {});
