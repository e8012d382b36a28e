#pragma once
// Controller memory image files: the whole 32 KiB memory of one controller,
// byte i of the file being the byte at address i. No header, no checksum,
// so the size is the only check a file can pass.
//
// Names: prefix + " Ctrl" + controller index + ".ZRKBIN". A download's
// prefix is the backup folder + "DATA - " + "hhnn dd mmm yyyy" of the moment
// it started, so one download of several controllers gives files with a
// common prefix.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "comms/ControllerMessages.h"
#include "comms/SiteData.h"

inline constexpr char kMemoryImageExtension[] = ".ZRKBIN";

// A file that cannot be created, read or written, or is no image.
class EMemoryImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string MemoryImageFileName(const std::string& prefix, int controller);
// The folder gets a trailing '/' when it has none.
std::string MemoryDownloadPrefix(const std::string& backupFolder, const TDateStamp& now);
// ".ZRKBIN" anywhere in the upper-cased name.
bool IsMemoryImageName(const std::string& name);

// The whole image; a file of any other size than 32768 bytes is refused
// before anything of it is used.
std::vector<uint8_t> ReadMemoryImage(const std::string& path);

// A download in progress: blocks appended in address order. A download cut
// short leaves the blocks received so far.
class TMemoryImageWriter {
 public:
  // Creates (or empties) the file; throws EMemoryImageError.
  void Create(const std::string& path);
  void Append(const TMemoryBlock& block);
  void Close();
  bool IsOpen() const { return File_.is_open(); }
  const std::string& Path() const { return Path_; }

 private:
  std::ofstream File_;
  std::string Path_;
};
