#pragma once
// The application's compiled-in English texts of its language constants, and
// the version the program registers for its own executable.
#include <string>
#include <vector>

// Registers the English defaults of every "s..." constant the windows and the
// data module show. Idempotent; the program calls it at start-up and every
// window that shows a constant calls it before the first use.
void RegisterApplicationTexts();
// The names of the registered constants (for tests that check no message is
// left without a text).
std::vector<std::string> ApplicationTextNames();

// Registers the running executable's version as a file version resource would
// carry it: "FileVersion" = major.minor.patch.build from the build's project
// version, so the version labels read "Version 1.00" and "Build: n".
void RegisterProgramVersion();
// The version text registered, "1.0.0.1"-style.
std::string ProgramFileVersion();
