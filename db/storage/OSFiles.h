#pragma once
// The operating-system layer under the table files: thin calls that report
// failure by result (-1 or false) after capturing the system's error for
// MapOSError and for the engine error raised further up. They never raise.
//
// Names may use '\' or '/' and are matched case-insensitively against the
// disk (platform/FileNames.h); exclusive opens, and files in use, are
// protected as platform/FileShareModes.h describes.
#include <cstdint>
#include <string>

#include "db/base/EngineErrors.h"
#include "platform/FileShareModes.h"

using TOSHandle = int;
constexpr TOSHandle kNoOSHandle = -1;

// The mode byte of OpenOSFile: the low two bits the access (0 read, 1 write,
// 2 read and write), the high four the sharing (0 and 1 none, 2 others may
// read, 3 others may write, 4 others may read and write).
constexpr uint8_t fmOpenRead = 0x00;
constexpr uint8_t fmOpenReadWrite = 0x02;
constexpr uint8_t fmShareExclusive = 0x10;
constexpr uint8_t fmShareDenyNone = 0x40;

// Attribute bits of GetFileAttributesOf.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faNormal = 0x80;

// Opens an existing file. A temporary file is deleted when this handle is
// closed.
TOSHandle OpenOSFile(const std::string& name, uint8_t mode, bool temporary);
// The same with the access the file's attribute allows: reading and writing,
// or reading only when it carries the read-only attribute (readOnlyAttribute),
// found with the one look at the name the open makes anyway. Only the
// sharing bits of mode count. Gives the file's identity for ParkOSFile, and
// a handle parked for the same file where there is one
// (platform/FileShareModes.h).
TOSHandle OpenOSFileByAttribute(const std::string& name, uint8_t mode, bool temporary, bool& readOnlyAttribute,
                                TSharedFileIdentity& identity);
// Instead of CloseOSFile for a handle of the call above: as closed for every
// other opener (no lock left), kept for the next open of the same file. A
// temporary file's handle is closed (and its file deleted) instead. keep
// goes with the handle (FileShareModes.h).
void ParkOSFile(TOSHandle handle, const TSharedFileIdentity& identity, bool writable, TParkedKeep keep = {});
// Creates a file for reading and writing with no sharing, replacing any
// existing one that nobody holds. The temporary flag is a caching hint only.
TOSHandle CreateOSFile(const std::string& name, bool temporary);
// Tells the system that the file is read front to back (a larger
// read-ahead). A hint only: nothing another opener sees changes.
void AdviseSequentialOSFile(TOSHandle handle);
bool CloseOSFile(TOSHandle handle);
bool DeleteOSFile(const std::string& name);
// Never replaces an existing file.
bool RenameOSFile(const std::string& name, const std::string& newName);
// Byte-range locks of the descriptor, for callers that keep their own table
// of what they hold (platform/FileLocks.h).
bool LockOSFileRegion(TOSHandle handle, int64_t first, int64_t length);
bool UnlockOSFileRegion(TOSHandle handle, int64_t first, int64_t length);
// Origin 0 beginning, 1 current, 2 end. The new position, or -1.
int64_t SeekOSFile(TOSHandle handle, uint16_t origin, int64_t offset);
// Up to count bytes at the file pointer; fewer only at the end of the file.
// The bytes transferred, or -1.
int32_t ReadOSFile(TOSHandle handle, void* buffer, int32_t count);
int32_t WriteOSFile(TOSHandle handle, const void* buffer, int32_t count);
// The same at an offset, leaving the file pointer where it is: one call
// where a seek and a transfer would take two.
int32_t ReadOSFileAt(TOSHandle handle, int64_t offset, void* buffer, int32_t count);
int32_t WriteOSFileAt(TOSHandle handle, int64_t offset, const void* buffer, int32_t count);
// Sets the end of the file at the file pointer.
bool TruncateOSFile(TOSHandle handle);
// Sets the end of the file at offset; the file pointer stays where it was.
bool TruncateOSFileAt(TOSHandle handle, int64_t offset);
bool FlushOSFile(TOSHandle handle);
int64_t GetOSFileSize(TOSHandle handle);

// The attribute bits, -1 when the file does not exist.
int32_t GetFileAttributesOf(const std::string& name);
// The last-write time in local time as a packed date (high 16 bits: years
// since 1980 << 9 | month << 5 | day) and time (low 16 bits: hour << 11 |
// minute << 5 | seconds / 2); -1 when the file does not exist, is a
// directory, or its time lies outside 1980 to 2107.
int32_t GetFileDosDateTime(const std::string& name);
// True for an existing file that is not a directory, whatever its time.
bool FileExistsOnDisk(const std::string& name);

std::string GetCurrentDirectoryName();
// TMPDIR, else /tmp, with a trailing '/'.
std::string GetTempDirectoryName();
// At most 15 characters.
std::string GetComputerNameText();
// This system's own delimiter and the other one the engine accepts, as
// db/base/EngineUtils.h has them.
std::string GetPathDelimiter();       // "/"
std::string GetAltPathDelimiter();    // "\"
std::string GetDriveDelimiter();      // ":"
std::string GetExtensionDelimiter();  // "."

// The engine error for the last operating-system error captured on this
// thread (GetLastOSError): missing file or folder ZEFTAR_OSENOENT, too many
// open files ZEFTAR_OSEMFILE, access denied or file in use ZEFTAR_OSEACCES,
// bad handle ZEFTAR_OSEBADF, no memory ZEFTAR_OSENOMEM, no such device
// ZEFTAR_OSENODEV, another file system ZEFTAR_OSENOTSAM, else
// ZEFTAR_OSUNKNOWN.
EngineErrorCode MapOSError();
// The last operating-system and socket errors captured on this thread.
inline uint32_t GetOSLastError() { return GetLastOSError(); }
inline uint32_t GetSocketLastError() { return GetLastSocketError(); }
