#pragma once
#include <string>

// Folder of the program with exactly one trailing '/': QUORVIX_HOME when set,
// else the folder of the running executable. "Data", "Backups", the language
// files, "Defaults.ini" and "Login.jpg" are found there.
std::string AppPath();
// Full path of the running executable.
std::string ExecutablePath();
