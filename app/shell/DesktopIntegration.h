#pragma once
// The desktop's knowledge of the program for one user: the backup
// (".zrkdb") and memory-image (".zrkbin") files as shared-MIME-info types and
// a .desktop entry that opens them, under the user's XDG data folder
// ($XDG_DATA_HOME, else ~/.local/share). Installed copies of the same files
// come with `cmake --install`.
#include <string>

inline constexpr char kBackupMimeType[] = "application/x-quorvix-vanto-database-backup";
inline constexpr char kMemoryImageMimeType[] = "application/x-quorvix-vanto-binary-backup";
inline constexpr char kDesktopEntryName[] = "quorvix-vanto-administrator.desktop";
inline constexpr char kMimePackageName[] = "quorvix-vanto.xml";

// The user's XDG data folder, without a trailing '/'.
std::string XdgDataHome();
// The shared-MIME-info package text and the .desktop entry for a program at
// executablePath.
std::string MimePackageText();
std::string DesktopEntryText(const std::string& executablePath);

// Writes both files under XdgDataHome() (atomically; unchanged files are not
// rewritten) and refreshes the user's MIME database when the tool for it is
// installed. Throws std::runtime_error when a file cannot be written.
void RegisterDesktopFileTypes();
