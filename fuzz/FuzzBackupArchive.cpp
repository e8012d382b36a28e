// Backup archives: restored from the input into a folder of the fuzzer's.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/data/BackupFile.h"
#include "fuzz/FuzzSupport.h"

// The restore folder is emptied before each input, so that files restored from one input do not
// mix with the next. Errors given to OnError are dropped, and an exception ends only the current
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dest = FuzzFolder().File("restore");
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  std::filesystem::create_directories(dest, ec);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  TBackupFile backup;
  backup.InStream = &in;
  backup.OnError = [](TBackupFile&, int, const std::string&) {};
  try {
    backup.Restore(TBackupFile::kStreamArchive, dest);
  } catch (const std::exception&) {
  }
  return 0;
}
