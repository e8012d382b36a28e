#pragma once
// TBackupFile writes a set of files into one compressed archive, optionally
// spread over several volume files, and restores files from such an archive.
// The byte layout of the archive is drawn at the head of BackupFile.cpp.
//
// The component itself knows nothing of windows: the application supplies
// the prompt for the next volume (OnNeedDisk) and the servicing of its event
// queue (OnProcessMessages); without a prompt handler the question goes to a
// message box through ShowMessageBox, as do errors without an OnError handler.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

class TBackupFile;

enum TBackupMode { bmAll, bmIncremental };
enum TRestoreMode { rmAll, rmNoOverwrite, rmNewer, rmExisting, rmExistingNewer };
enum TCompressionLevel { clFastest, clNone, clDefault, clMax };
using TPercentage = int;  // 0 to 100

// The codes the component reports through OnError. Codes 3 and 5 are never
// reported as codes: their texts are the messages of the exceptions that a
// restore raises for an unreadable header and for a damaged part.
enum TBackupErrorCode : int {
  beCannotReadFile = 1,
  beOverwritingFailed = 2,
  beCannotReadArchive = 3,
  beCannotWriteArchive = 4,
  beInvalidArchive = 5,
  beCompressionError = 6,
  beCannotCreateFileIDList = 7,
};

// The text of an error code, "" for a code outside 1 to 7.
std::string BackupErrorText(int code);
// The language constant under which the text of an error code is shown.
std::string BackupErrorConstant(int code);

// Raised for an archive that cannot be read or is not a valid archive, for a
// file that cannot be opened while a backup sums the sizes, for a volume size
// too small to hold a block, and for a second run started while one runs.
class EBackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TProgressEvent = std::function<void(TBackupFile& sender, const std::string& fileName,
                                          TPercentage percent, bool& Continue)>;
// DiskID is the number of the volume wanted (2 for the second).
using TNeedDiskEvent = std::function<void(TBackupFile& sender, uint16_t diskId, bool& Continue)>;
// fileDate is the stored date in the packed DOS form.
using TRestoreFileEvent = std::function<void(TBackupFile& sender, std::string& fileName,
                                             int32_t fileDate, bool& doRestore)>;
using TFileRestoredEvent =
    std::function<void(TBackupFile& sender, std::string& fileName, std::fstream& stream)>;
using TBackupErrorEvent =
    std::function<void(TBackupFile& sender, int error, const std::string& errString)>;
using TProcessMessagesEvent = std::function<void(TBackupFile& sender)>;

class TBackupFile {
 public:
  // The archive name that makes Backup write OutStream and Restore read InStream.
  static constexpr const char* kStreamArchive = ":STREAM";
  // The smallest MaxSize that leaves room in a volume for one block. Stored
  // names longer than 61 bytes need one byte more for each byte beyond.
  static const int64_t kMinVolumeSize;

  TBackupFile() = default;
  TBackupFile(const TBackupFile&) = delete;
  TBackupFile& operator=(const TBackupFile&) = delete;

  std::string Version() const { return "5.10"; }

  TBackupMode BackupMode() const { return BackupMode_; }
  // bmIncremental also sets SetArchiveFlag.
  void SetBackupMode(TBackupMode mode);

  std::string BackupTitle;
  TCompressionLevel CompressionLevel = clFastest;
  TRestoreMode RestoreMode = rmAll;
  // Maximum size in bytes of one volume file; 0 writes a single file. Not
  // used when writing to OutStream, which has no volumes.
  int64_t MaxSize = 0;
  // After a complete backup, clear the archive attribute of every file stored.
  bool SetArchiveFlag = false;
  // Restore below the destination folder with the stored path (without its
  // drive or root) instead of the bare file name.
  bool RestoreFullPath = false;
  // Store a list of the files' dates and sizes as the first entry.
  bool SaveFileID = false;

  TProgressEvent OnProgress;
  TNeedDiskEvent OnNeedDisk;
  TRestoreFileEvent OnRestoreFile;
  TFileRestoredEvent OnFileRestored;
  TBackupErrorEvent OnError;
  TProcessMessagesEvent OnProcessMessages;

  // Owned by the caller; used when the archive name is kStreamArchive.
  std::ostream* OutStream = nullptr;
  std::istream* InStream = nullptr;

  // Each line of fileList is a path whose file name may hold the wildcards
  // '*' and '?', optionally followed by a blank and "/s" to take the same
  // pattern in every subfolder too. True when the archive was completed; the
  // archive replaces an earlier file of that name only then.
  bool Backup(const std::vector<std::string>& fileList, const std::string& archiveName);
  // destDir may be empty: every entry then goes to its stored path. False
  // when the archive does not exist, an error was reported or the run was
  // stopped.
  bool Restore(const std::string& archiveName, const std::string& destDir);

  // Hands the code and its text to OnError, or shows them in an error box.
  void DoBackupError(int code);

  bool Busy() const { return Busy_; }
  // The code of the last run, 0 when it reported no error.
  int ErrorCode() const { return ErrorCode_; }

 private:
  friend class TArchiveRun;

  TBackupMode BackupMode_ = bmAll;
  bool Busy_ = false;
  int ErrorCode_ = 0;
};
