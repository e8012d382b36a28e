#pragma once
// Exclusive and shared opens, as the table files expect of the system.
//
// The storage layer relies on an exclusive open keeping every other opener
// out, and on a file in use being safe from delete, rename and re-creation.
// Linux enforces none of that, so each open takes an OFD lock on one byte far
// beyond every lock area of the table files (kShareModeLockOffset): shared
// for a shared open, exclusive for an exclusive one. Delete, rename and
// create-over-an-existing-file first take that byte exclusively themselves,
// and fail with errno EBUSY (in use) when anyone holds it, in this process
// through another descriptor or in another process.
//
// One limit: a descriptor opened read-only can only hold a shared lock. An
// exclusive read-only open (a file whose read-only attribute is set) refuses
// to start while anyone else holds the file, but cannot keep later shared
// openers out; it still keeps out writers, deletes and renames.
//
// Names may use '\' or '/' and are resolved case-insensitively
// (platform/FileNames.h). Every function reports failure as the system calls
// do: -1 or false with errno set.
#include <cstdint>
#include <string>

// Byte 2^33: above the table files' lock areas, which lie below 2^32.
constexpr int64_t kShareModeLockOffset = int64_t{1} << 33;

// Read-only here means the file's owner may not write it: the stand-in for
// the read-only attribute.
bool HasReadOnlyAttribute(const std::string& name);

// Opens an existing file. A directory gives EACCES. exclusive: no other open
// may exist or follow while this one lasts (EBUSY otherwise).
int OpenSharedFile(const std::string& name, bool readWrite, bool exclusive);
// The same, for reading and writing unless the file carries the read-only
// attribute (then for reading only), with one look at the name for both:
// readOnlyAttribute tells which.
int OpenSharedFileByAttribute(const std::string& name, bool exclusive, bool& readOnlyAttribute);

// What an open saw of its file, to know the same file again: its device and
// inode, and whether the descriptor is one kept from an earlier open
// (reused; its file pointer may stand anywhere).
struct TSharedFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool reused = false;
  // What its last user parked with a reused descriptor (ParkSharedFile's
  // kept), now the opener's; null otherwise.
  void* kept = nullptr;
};
// Something an opener keeps with a parked descriptor for the next open of
// the same file (the storage layer's mapping of it): handed to that open,
// or given to release when the descriptor is closed instead.
struct TParkedKeep {
  void* data = nullptr;
  void (*release)(void*) = nullptr;
};
// OpenSharedFileByAttribute, giving the file's identity. When a descriptor
// of the same file (same device and inode as the look at the name sees now,
// and the same access) was parked, it is taken instead of opening the file
// again: the same bytes, an open and a close fewer.
int OpenSharedFileByAttribute(const std::string& name, bool exclusive, bool& readOnlyAttribute,
                              TSharedFileIdentity& identity);
// Instead of closing a descriptor that OpenSharedFileByAttribute gave: gives
// back every lock it holds in one call, share byte included, so that for
// every other opener it is as closed, and keeps it for the next open of the
// same file. A few are kept, the oldest closed first; a delete of the file
// here closes its parked descriptor, and a forked child closes its copies.
// A file deleted or replaced by another program stays allocated until its
// parked descriptor is closed. When parking is off, simply closes. keep goes
// with the descriptor (released when it is closed, or at once when it is
// not parked); a forked child drops its copies unreleased.
void ParkSharedFile(int fd, const TSharedFileIdentity& identity, bool writable, TParkedKeep keep = {});
// Parking on (the default) or off (every close closes); off closes the
// parked descriptors.
void SetParkingSharedFiles(bool on);
size_t ParkedSharedFileCount();

// Creates the file for reading and writing, exclusively, or empties an
// existing one; EBUSY when another open holds it, EACCES when it carries the
// read-only attribute or is a directory.
int CreateSharedFile(const std::string& name);
// Creates a file that must not exist yet (temporary files under generated
// names): never replaces, empties or follows an existing file or link, and
// only its owner may read it. Held exclusively like CreateSharedFile.
int CreateNewSharedFile(const std::string& name);

// EBUSY when another open holds the file, EACCES for a directory or a file
// with the read-only attribute.
bool DeleteSharedFile(const std::string& name);

// Moves a file to a new name, never over an existing file (EEXIST), also
// across file systems (by copy and delete). EBUSY when another open holds the
// source.
bool RenameSharedFile(const std::string& from, const std::string& to);

// True when some open, here or in another process, holds the file.
bool IsFileInUse(const std::string& name);
