/*
 * Builds the names of controller memory images, reads an image whole and writes one block by
 * block. The reader returns exactly kMemorySize bytes or throws. The writer needs Create before
 * Append and can be used again for the next file.
 */
#include "comms/MemoryImage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

std::string MemoryImageFileName(const std::string& prefix, int controller) {
  return prefix + " Ctrl" + std::to_string(controller) + kMemoryImageExtension;
}

std::string MemoryDownloadPrefix(const std::string& backupFolder, const TDateStamp& now) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto two = [](int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v % 100);
    return std::string(buf);
  };
  std::string folder = backupFolder;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  // A month outside 1 to 12 would index past the table; 0 becomes Jan and 13 becomes Dec.
  int month = std::clamp(now.Date.Month, 1, 12);
  // Folder "/b" at 09:05 on 3 March 2024 gives "/b/DATA - 0905 03 Mar 2024".
  return folder + "DATA - " + two(now.Hour) + two(now.Minute) + " " + two(now.Date.Day) + " " +
         kMonths[month - 1] + " " + std::to_string(now.Date.Year);
}

bool IsMemoryImageName(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(kMemoryImageExtension) != std::string::npos;
}

std::vector<uint8_t> ReadMemoryImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EMemoryImageError("cannot open memory image " + path + ": " + std::strerror(errno));
  // One byte more than an image holds, so that a longer file is noticed; a buffer of the exact
  // size would accept its beginning.
  std::vector<uint8_t> image(kMemorySize + 1);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  std::streamsize got = in.gcount();
  // A file of the right length also hits end-of-file and sets failbit, so only badbit counts as a
  // read error and the byte count decides the rest.
  if (in.bad()) throw EMemoryImageError("cannot read memory image " + path);
  if (got != kMemorySize)
    throw EMemoryImageError("memory image " + path + " is not " + std::to_string(kMemorySize) +
                            " bytes long" + (got < kMemorySize ? " (" + std::to_string(got) + ")" : ""));
  image.resize(kMemorySize);
  return image;
}

void TMemoryImageWriter::Create(const std::string& path) {
  // Opening a file stream that is already open fails, so a previous image is closed first.
  Close();
  File_.open(path, std::ios::binary | std::ios::trunc);
  if (!File_) throw EMemoryImageError("cannot create memory image " + path + ": " + std::strerror(errno));
  Path_ = path;
}

void TMemoryImageWriter::Append(const TMemoryBlock& block) {
  if (!File_.is_open()) throw EMemoryImageError("memory image is not open");
  File_.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  if (!File_) throw EMemoryImageError("cannot write memory image " + Path_);
}

void TMemoryImageWriter::Close() {
  if (File_.is_open()) File_.close();
}
