#pragma once
#include <string>

// Writes the whole file through a temporary beside it and a rename, so a
// reader sees the old content or the new, never half of it.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error);
