#pragma once
// File names as the engine gives them, on a case-sensitive file system.
//
// Table, directory and file names compare without regard to case, and the
// engine writes paths with '\' as often as with '/'. A name is therefore
// looked up against the directory entries case-insensitively when it does
// not exist exactly as written; a file that does not exist yet is created
// with the case given. Letters compare by ASCII only: names on disk are in
// the file system's own encoding, where folding other bytes could pair
// unrelated characters.
#include <sys/stat.h>

#include <string>
#include <string_view>

// True when two names would name the same file: ASCII letters equal without
// regard to case, '\' and '/' equal.
bool EqualFileNames(std::string_view a, std::string_view b);

// The path to hand to the system for a name: '\' becomes '/', and when the
// name does not exist as written, each component is replaced by the
// directory's entry that matches it without regard to case (the smallest such
// entry when several do). Components that match nothing stay as given.
std::string ResolveFileName(const std::string& name);

// stat() of the file ResolveFileName finds for the name, with path set to
// the path it used; the usual case, a name right as written, costs one
// call instead of an lstat() and a stat(). False (errno set) as stat()
// fails on the resolved path.
bool StatFileName(const std::string& name, struct stat& st, std::string& path);
