#pragma once
// The archive attribute of a file, which incremental backups select on.
//
// Windows sets a file's archive attribute whenever the file is written, and a
// backup clears it. Linux keeps no such bit, so the clearing is recorded in
// an extended attribute of the file holding the state the file had when it
// was stored (inode, modification time, size). The attribute counts as set
// when that record is missing or no longer matches the file: any write
// since, a replacement or a restore sets it again. Where the file system
// keeps no extended attributes the attribute stays set, so an incremental
// backup then stores the file every time rather than miss a change.
#include <sys/stat.h>

#include <string>

bool HasArchiveAttribute(const std::string& path);
// Clears the attribute for the file as it was when stored (stat taken then):
// a file changed since keeps its attribute. Mode bits, read-only included,
// stay as they are. False when the record could not be written.
bool ClearArchiveAttribute(const std::string& path, const struct stat& asStored);
// Sets the attribute again, as writing the file does.
void SetArchiveAttribute(const std::string& path);
// The same for the file open on fd.
void SetArchiveAttribute(int fd);
// A link is no file of its own: its name neither reads nor records the
// attribute of what it points at.
