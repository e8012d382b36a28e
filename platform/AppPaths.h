#pragma once
#include <string>

// Folder of the program with exactly one trailing '/': QUORVIX_HOME when set;
// else the folder of the running executable when this process may write
// there (a build tree); else the user's XDG data folder for the program
// ($XDG_DATA_HOME/quorvix-vanto, by default ~/.local/share/quorvix-vanto),
// created when missing, so an installed program never writes beside its
// binary. "Data", "Backups", the language files, "Defaults.ini" and
// "Login.jpg" are found there.
std::string AppPath();
// Full path of the running executable.
std::string ExecutablePath();
// The folder AppPath chooses, from explicit inputs: home is QUORVIX_HOME (may
// be empty), exeFolder the executable's folder, xdgDataHome the user's XDG
// data folder. Creates nothing.
std::string ChooseAppPath(const std::string& home, const std::string& exeFolder,
                          bool exeFolderWritable, const std::string& xdgDataHome);
