#pragma once
// The start-up log "Debug.txt" in the working directory (not the program
// folder): one line per call, the millisecond tick count, a comma and the
// message, CR LF. Each call opens, appends and closes the file, so a line is
// on disk before the call returns even if the program dies right after.
// An I/O failure throws std::system_error to the caller.
#include <string>

// Creates the log or empties it; done once at every start.
void DebugLogReset();
void DebugLog(const std::string& message);

// The same for the program's start-up and main window: a log that cannot be
// written (read-only folder, disk full) must not stop the program, so these
// drop the line instead of throwing.
void StartupLogReset() noexcept;
void StartupLog(const std::string& message) noexcept;
