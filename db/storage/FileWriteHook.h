#pragma once
// A point just before every write to a table file on disk, for tests that
// stop a writer at a chosen moment (a crash test kills it there by its
// process id). No hook is set in a program; setting one is process-wide.
#include <string>

// Called with the file's name and the number of bytes about to be written.
using TFileWriteHook = void (*)(const std::string& fileName, int32_t count);

void SetFileWriteHook(TFileWriteHook hook);
void CallFileWriteHook(const std::string& fileName, int32_t count);
