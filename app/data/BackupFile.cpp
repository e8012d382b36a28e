// Backup archives.
//
// All integers are 32-bit signed little-endian; a string is its length
// followed by its bytes, without terminator.
//
//   archive   size  item
//             4     title length T
//             T     title
//             4     total bytes: the sizes of the files stored, plus the
//                   length of the file-ID list's text
//             4     file count, the file-ID list not counted
//                   entries, one per file, in the order of the file list
//             4     0: the end of the archive
//
//   entry     4     name length N > 0
//             N     the file's full path in lower case, or "FILE:LIST"
//             4     file date: packed DOS date (high 16 bits) and time (low)
//                   parts, more than one only where the file goes on in the
//                   next volume
//
//   part      4     signature 'E' 'C' '2' 0
//                   blocks
//             4     0: the end of the part
//
//   block     4     L
//             |L|   L > 0: one complete zlib stream (header, deflate data,
//                   checksum) of one input block; L < 0: the -L bytes of the
//                   input block as they are, because deflate did not fit in
//                   one block of output
//
// A file is cut into input blocks of 16384 bytes, the last one shorter, so
// |L| never exceeds 16384 and no block inflates to more; an empty file has
// one part without blocks.
//
// Volumes: where a volume is full in the middle of a file, the part ends and
// a volume change record takes the place of the next entry's name: length 12
// and "NEXT:DISK" with the three-digit number of the next volume. That
// volume, a file named as the archive with the extension ".002" and so on,
// starts directly with the next part of the same file.
//
// File-ID list: a text of one line per file, each the full path, a TAB, the
// DOS date in decimal, "=", the size in decimal and CR LF.
#include "app/data/BackupFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <unordered_set>

#include "app/data/ArchiveAttribute.h"
#include "platform/Messages.h"

namespace fs = std::filesystem;

namespace {

// ---- Format ---------------------------------------------------------------

constexpr size_t kBlockSize = 16384;
constexpr int32_t kMaxBlockLength = static_cast<int32_t>(kBlockSize);
constexpr char kPartSignature[4] = {'E', 'C', '2', 0};
constexpr const char* kSignatureText = "EC2";
constexpr const char* kFileListName = "FILE:LIST";
constexpr const char* kVolumeChange = "NEXT:DISK";
constexpr size_t kVolumeChangeLength = 12;  // "NEXT:DISK" and three digits
constexpr int kMaxVolume = 999;
// A block is written only while the volume stays below MaxSize minus this:
// the block itself with its length (16388 bytes), the part end and a volume
// change record (20 bytes), and room to spare.
constexpr int64_t kVolumeReserve = 16484;
// What may follow a block in the same volume when its file ends there: the
// part end, the next entry's name length, date, signature and part end, and
// the volume change record: 36 bytes besides that entry's name. The spare
// room in kVolumeReserve covers names of up to 61 bytes; a longer name raises
// the reserve by its extra length.
constexpr int64_t kEntryAfterBlock = 36;
constexpr int64_t kBlockRecordSize = 4 + static_cast<int64_t>(kBlockSize);
// A continuation volume holds a part signature before its first block.
constexpr int64_t kSignatureSize = sizeof kPartSignature;

void PutInt32(unsigned char* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t GetInt32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

std::string VolumeDigits(int volume) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", volume);
  return text;
}

// ---- Texts ----------------------------------------------------------------

struct TErrorText {
  const char* Constant;
  const char* Text;
};

constexpr TErrorText kErrorTexts[] = {
    {"sBackupCannotReadFile", "Cannot read file"},
    {"sBackupOverwritingFailed", "Overwriting file failed"},
    {"sBackupCannotReadArchive", "Cannot read archive"},
    {"sBackupCannotWriteArchive", "Cannot write to archive"},
    {"sBackupInvalidArchive", "Invalid archive type"},
    {"sBackupCompressionError", "Compression error"},
    {"sBackupCannotCreateFileIDs", "Cannot create temporary file to save the file IDs"},
};

constexpr const char* kInsertDiskConstant = "sBackupInsertDisk";
constexpr const char* kInsertDiskText = "Please insert disk %s and click OK to continue.";
constexpr const char* kStreamReadError = "Stream read error";
constexpr const char* kBusyText = "The archive component is already running";
constexpr const char* kVolumeTooSmallText =
    "The maximum volume size leaves no room for a block of the archive";

// ---- File names -----------------------------------------------------------

// File names match without regard to case; only ASCII letters fold, so that
// UTF-8 names stay intact.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The name with its extension replaced (or added): "backup.zrkdb" and ".002"
// give "backup.002".
std::string ChangeFileExt(const std::string& name, const std::string& ext) {
  size_t p = name.find_last_of("./\\");
  if (p != std::string::npos && name[p] == '.') return name.substr(0, p) + ext;
  return name + ext;
}

// Windows wildcards: '*' any run of characters, '?' one character, without
// regard to case; "*.*" takes every name and "name.*" also the bare "name".
bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (pattern.size() > 2 && pattern.ends_with(".*") && name.find('.') == std::string::npos &&
      MatchesPattern(name, pattern.substr(0, pattern.size() - 2)))
    return true;
  size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++n, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++, starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1, n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The path with each component that exists replaced by the directory entry
// that matches it without regard to case (an exact match first, else the
// first in name order); from the first component that matches nothing on,
// the case given stays, as for a file about to be created.
std::string ResolveNoCase(const std::string& name) {
  fs::path given(name);
  fs::path result;
  bool resolving = true;
  for (const fs::path& part : given) {
    std::string text = part.string();
    if (!resolving || text.empty() || text == "/" || text == "." || text == "..") {
      result /= part;
      continue;
    }
    std::error_code ec;
    fs::path exact = result / part;
    if (fs::exists(fs::symlink_status(exact, ec))) {
      result = exact;
      continue;
    }
    std::string found;
    fs::directory_iterator it(result.empty() ? fs::path(".") : result, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (SameName(entry, text) && (found.empty() || entry < found)) found = entry;
    }
    if (found.empty()) {
      resolving = false;
      result /= part;
    } else {
      result /= found;
    }
  }
  return result.string();
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A file of its own, not a link to one: a backup never takes what a link
// among the files points at.
bool IsPlainFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// ---- Dates ----------------------------------------------------------------

// Packed DOS date and time in local time, 2-second resolution, 1980 to 2107.
uint32_t DosDateTime(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  if (year < 1980) return (1u << 21) | (1u << 16);
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  return (uint32_t(year - 1980) << 25) | (uint32_t(lt.tm_mon + 1) << 21) | (uint32_t(lt.tm_mday) << 16) |
         (uint32_t(lt.tm_hour) << 11) | (uint32_t(lt.tm_min) << 5) | uint32_t(lt.tm_sec / 2);
}

time_t TimeOfDosDateTime(uint32_t d) {
  struct tm lt {};
  lt.tm_year = int(d >> 25) + 80;
  lt.tm_mon = int((d >> 21) & 15) - 1;
  lt.tm_mday = int((d >> 16) & 31);
  lt.tm_hour = int((d >> 11) & 31);
  lt.tm_min = int((d >> 5) & 63);
  lt.tm_sec = int(d & 31) * 2;
  lt.tm_isdst = -1;
  return mktime(&lt);
}

// The date of a file of its own at path; false for a link or anything else.
bool FileDosDate(const std::string& path, uint32_t& date) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  date = DosDateTime(st.st_mtim.tv_sec);
  return true;
}

void SetFileDosDate(int fd, uint32_t date) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {TimeOfDosDateTime(date), 0}};
  ::futimens(fd, times);
}

// ---- Files ----------------------------------------------------------------

class TFd {
 public:
  explicit TFd(int fd = -1) : Fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : Fd_(other.Fd_) { other.Fd_ = -1; }
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Reset();
      Fd_ = other.Fd_;
      other.Fd_ = -1;
    }
    return *this;
  }
  int Get() const { return Fd_; }
  explicit operator bool() const { return Fd_ >= 0; }
  // Closes and reports whether the close itself succeeded.
  bool Reset() {
    bool ok = Fd_ < 0 || ::close(Fd_) == 0;
    Fd_ = -1;
    return ok;
  }

 private:
  int Fd_;
};

// Reads up to size bytes, fewer only at the end of the file; -1 on failure.
ssize_t ReadFull(int fd, unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A new, empty file beside path, created with the modes the user's umask
// gives to any new file.
std::string CreateTemporaryBeside(const std::string& path, TFd& fd) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      fd = TFd(f);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return "";
}

enum class TOutputOpen { Opened, NoFolder, Failed };

// Opens a file to restore for reading and writing (made and emptied when
// create is set) without ever following a link inside the destination
// folder root: the folders below it are entered one by one, each made when
// missing, and a link in a folder's place leaves the file without a folder
// (NoFolder: the entry is skipped); a link in the file's own place is
// replaced by the file when create is set. So nothing outside the
// destination is written through a link planted in it. Outside root (a
// handler chose the name, or there is no destination) the folder is taken as
// named and only the file itself is never a link.
TOutputOpen OpenOutput(const std::string& root, const std::string& path, bool create, TFd& out) {
  std::error_code ec;
  const fs::path file = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec || !file.has_filename()) return TOutputOpen::Failed;
  fs::path base = file.parent_path();
  std::vector<std::string> folders;
  if (!root.empty()) {
    fs::path top = fs::absolute(fs::path(root), ec).lexically_normal();
    if (!top.has_filename()) top = top.parent_path();
    const fs::path below = base.lexically_relative(top);
    if (!ec && !below.empty() && *below.begin() != "..") {
      base = top;
      for (const fs::path& part : below)
        if (part != "." && !part.empty()) folders.push_back(part.string());
    }
  }
  if (create) fs::create_directories(base, ec);
  TFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return TOutputOpen::NoFolder;
  for (const std::string& folder : folders) {
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.Get(), folder.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create && ::mkdirat(dir.Get(), folder.c_str(), 0777) == 0)
      next = ::openat(dir.Get(), folder.c_str(), kFolderFlags);
    if (next < 0) return TOutputOpen::NoFolder;
    dir = TFd(next);
  }
  const std::string name = file.filename().string();
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  int fd = ::openat(dir.Get(), name.c_str(), flags, 0666);
  // O_NOFOLLOW refuses a link in the last place with ELOOP: the link goes,
  // never what it points at, and the file takes its place.
  if (fd < 0 && errno == ELOOP && create && ::unlinkat(dir.Get(), name.c_str(), 0) == 0)
    fd = ::openat(dir.Get(), name.c_str(), flags | O_EXCL, 0666);
  TFd opened(fd);
  struct stat st {};
  // A FIFO or a device in the file's place is not written either.
  if (!opened || ::fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return TOutputOpen::Failed;
  out = std::move(opened);
  return TOutputOpen::Opened;
}

// A stream on the file that fd holds open, whatever happens to its name
// meanwhile: through the process's own descriptor folder, else by the name
// that was opened a moment ago.
bool OpenStreamOn(const TFd& fd, const std::string& path, std::fstream& stream) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
  stream.open(self, std::ios::in | std::ios::out | std::ios::binary);
  if (!stream.is_open()) {
    stream.clear();
    stream.open(path, std::ios::in | std::ios::out | std::ios::binary);
  }
  return stream.is_open();
}

// ---- Archive output -------------------------------------------------------

struct TArchiveWriteFailure {};

class TArchiveSink {
 public:
  virtual ~TArchiveSink() = default;
  virtual void Write(const void* data, size_t size) = 0;
  // Everything written is on its way to the disk; throws when it is not.
  virtual void Close() = 0;
  // Bytes written to this volume.
  int64_t Position() const { return Written_; }

  void WriteInt32(int32_t value) {
    unsigned char b[4];
    PutInt32(b, value);
    Write(b, 4);
  }
  void WriteString(const std::string& s) {
    WriteInt32(static_cast<int32_t>(s.size()));
    Write(s.data(), s.size());
  }

 protected:
  int64_t Written_ = 0;
};

class TFileSink : public TArchiveSink {
 public:
  explicit TFileSink(TFd fd) : Fd_(std::move(fd)) { Buffer_.reserve(4 * kBlockSize); }
  ~TFileSink() override { Fd_.Reset(); }
  TFileSink(const TFileSink&) = delete;
  TFileSink& operator=(const TFileSink&) = delete;
  void Write(const void* data, size_t size) override {
    if (!Fd_) throw TArchiveWriteFailure{};
    const char* p = static_cast<const char*>(data);
    Buffer_.insert(Buffer_.end(), p, p + size);
    Written_ += static_cast<int64_t>(size);
    if (Buffer_.size() >= 4 * kBlockSize) Flush();
  }
  void Close() override {
    if (!Fd_) return;
    Flush();
    bool ok = ::fsync(Fd_.Get()) == 0;
    if (!Fd_.Reset() || !ok) throw TArchiveWriteFailure{};
  }

 private:
  void Flush() {
    if (!WriteFull(Fd_.Get(), Buffer_.data(), Buffer_.size())) throw TArchiveWriteFailure{};
    Buffer_.clear();
  }
  TFd Fd_;
  std::vector<char> Buffer_;
};

class TStreamSink : public TArchiveSink {
 public:
  explicit TStreamSink(std::ostream& out) : Out_(out) {}
  void Write(const void* data, size_t size) override {
    Out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!Out_) throw TArchiveWriteFailure{};
    Written_ += static_cast<int64_t>(size);
  }
  void Close() override {
    if (!Out_.flush()) throw TArchiveWriteFailure{};
  }

 private:
  std::ostream& Out_;
};

// ---- zlib -----------------------------------------------------------------

int ZlibLevel(TCompressionLevel level) {
  switch (level) {
    case clNone: return 0;
    case clDefault: return Z_DEFAULT_COMPRESSION;
    case clMax: return 9;
    case clFastest: break;
  }
  return 1;
}

enum class TDeflated { Compressed, DoesNotFit, Error };

// One zlib stream per input block, each into an output buffer of one block.
class TDeflater {
 public:
  explicit TDeflater(int level) { Ready_ = deflateInit(&Z_, level) == Z_OK; }
  ~TDeflater() {
    if (Ready_) deflateEnd(&Z_);
  }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  TDeflated Block(const unsigned char* in, size_t size, unsigned char* out, size_t& outSize) {
    if (!Ready_ || deflateReset(&Z_) != Z_OK) return TDeflated::Error;
    Z_.next_in = const_cast<Bytef*>(in);
    Z_.avail_in = static_cast<uInt>(size);
    Z_.next_out = out;
    Z_.avail_out = static_cast<uInt>(kBlockSize);
    int rc = deflate(&Z_, Z_FINISH);
    outSize = kBlockSize - Z_.avail_out;
    if (rc == Z_STREAM_END) return TDeflated::Compressed;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return TDeflated::DoesNotFit;
    return TDeflated::Error;
  }

 private:
  z_stream Z_{};
  bool Ready_ = false;
};

enum class TInflated { Ok, TooLong, Error };

class TInflater {
 public:
  TInflater() { Ready_ = inflateInit(&Z_) == Z_OK; }
  ~TInflater() {
    if (Ready_) inflateEnd(&Z_);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // TooLong: the stream holds more than one block of output, which no
  // archive written by this component does.
  TInflated Block(const unsigned char* in, size_t size, unsigned char* out, size_t& outSize) {
    if (!Ready_ || inflateReset(&Z_) != Z_OK) return TInflated::Error;
    Z_.next_in = const_cast<Bytef*>(in);
    Z_.avail_in = static_cast<uInt>(size);
    Z_.next_out = out;
    Z_.avail_out = static_cast<uInt>(kBlockSize);
    int rc = inflate(&Z_, Z_FINISH);
    outSize = kBlockSize - Z_.avail_out;
    if (rc == Z_STREAM_END) return Z_.avail_in == 0 ? TInflated::Ok : TInflated::Error;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && Z_.avail_out == 0) return TInflated::TooLong;
    return TInflated::Error;
  }

 private:
  z_stream Z_{};
  bool Ready_ = false;
};

}  // namespace

// ---- Public texts ---------------------------------------------------------

const int64_t TBackupFile::kMinVolumeSize = kVolumeReserve + kSignatureSize + 1;

std::string BackupErrorText(int code) {
  if (code < 1 || code > 7) return "";
  return kErrorTexts[code - 1].Text;
}

std::string BackupErrorConstant(int code) {
  if (code < 1 || code > 7) return "";
  return kErrorTexts[code - 1].Constant;
}

void TBackupFile::SetBackupMode(TBackupMode mode) {
  BackupMode_ = mode;
  if (mode == bmIncremental) SetArchiveFlag = true;
}

void TBackupFile::DoBackupError(int code) {
  std::string text = BackupErrorText(code);
  if (OnError) {
    OnError(*this, code, text);
    return;
  }
  ShowMessageBox(TMessageRequest{BackupErrorConstant(code), text, TMsgDlgType::mtError, mbOK});
}

// ---- One run --------------------------------------------------------------

// What a backup and a restore share: the busy flag, held for the life of the
// run whatever way it ends, the continue flag, the first error code and the
// progress.
class TArchiveRun {
 public:
  explicit TArchiveRun(TBackupFile& owner) : Owner(owner) {
    if (owner.Busy_) throw EBackupError(kBusyText);
    owner.Busy_ = true;
    owner.ErrorCode_ = 0;
  }
  ~TArchiveRun() { Owner.Busy_ = false; }
  TArchiveRun(const TArchiveRun&) = delete;
  TArchiveRun& operator=(const TArchiveRun&) = delete;

 protected:
  TBackupFile& Owner;
  bool Continue = true;
  int64_t TotalBytes = 0;
  int64_t BytesDone = 0;
  std::string CurrentFile;
  std::vector<unsigned char> InBuffer = std::vector<unsigned char>(kBlockSize);
  std::vector<unsigned char> OutBuffer = std::vector<unsigned char>(kBlockSize);

  void Fail(int code) {
    if (Owner.ErrorCode_ == 0) Owner.ErrorCode_ = code;
    Continue = false;
  }
  int ErrorCode() const { return Owner.ErrorCode_; }

  void Progress(const std::string& fileName, TPercentage percent) {
    if (Owner.OnProgress) Owner.OnProgress(Owner, fileName, percent, Continue);
  }

  // Nothing to do counts as all done; bytes done may pass the total where a
  // file grew or an archive's header is wrong.
  TPercentage Percent() const {
    if (TotalBytes <= 0) return 100;
    double p = std::round(static_cast<double>(BytesDone) * 100.0 / static_cast<double>(TotalBytes));
    return static_cast<TPercentage>(std::clamp(p, 0.0, 100.0));
  }

  // After every block: let the application service its events, then report.
  void BlockDone() {
    if (Owner.OnProcessMessages) Owner.OnProcessMessages(Owner);
    Progress(CurrentFile, Percent());
  }

  void AskForDisk(int volume) {
    if (Owner.OnNeedDisk) {
      Owner.OnNeedDisk(Owner, static_cast<uint16_t>(volume), Continue);
      return;
    }
    std::string text = kInsertDiskText;
    text.replace(text.find("%s"), 2, std::to_string(volume));
    int answer = ShowMessageBox(
        TMessageRequest{kInsertDiskConstant, text, TMsgDlgType::mtConfirmation, mbOK | mbCancel});
    Continue = answer == mrOk;
  }

  // The end of every run that was not ended by an exception.
  void Finish() {
    Progress("", 100);
    Owner.Busy_ = false;
    if (ErrorCode() != 0) Owner.DoBackupError(ErrorCode());
  }
};

namespace {

// ---- Backup ---------------------------------------------------------------

struct TListedFile {
  std::string Path;  // as found on disk
  std::string Name;  // as stored
  bool IsFileIDList = false;
};

struct TVolumeFile {
  std::string Temporary;
  std::string Final;
};

class TBackupRun : public TArchiveRun {
 public:
  TBackupRun(TBackupFile& owner, const std::string& archiveName)
      : TArchiveRun(owner), ArchiveName_(archiveName), ToStream_(archiveName == TBackupFile::kStreamArchive) {
    if (!ToStream_) ArchiveKey_ = LowerCase(fs::absolute(ResolveNoCase(archiveName)).lexically_normal().string());
  }
  ~TBackupRun() { Release(); }

  bool Run(const std::vector<std::string>& fileList) {
    for (const std::string& fileSpec : fileList) AddFileSpec(fileSpec);
    ReserveForNames();
    Continue = true;
    Progress("", 0);
    if (Continue) SumSizes();
    if (Continue) OpenArchive();
    for (const TListedFile& file : Files_) {
      if (!Continue) break;
      if (IsPlainFile(file.Path)) StoreFile(file);
    }
    bool result = Continue && Complete();
    Release();
    if (result && Owner.SetArchiveFlag)
      for (const auto& [path, st] : Stored_) ClearArchiveAttribute(path, st);
    Finish();
    return result;
  }

 private:
  std::vector<TListedFile> Files_;
  std::unordered_set<std::string> Listed_;
  std::string ArchiveName_;  // of the volume being written
  std::string ArchiveKey_;   // the archive's own full name in lower case, never stored
  bool ToStream_;
  int Volume_ = 1;
  std::unique_ptr<TArchiveSink> Sink_;
  std::vector<TVolumeFile> Volumes_;  // renamed into place once the archive is complete
  bool Completed_ = false;
  std::string FileIDList_;
  std::vector<std::pair<std::string, struct stat>> Stored_;
  TDeflater Deflater_{ZlibLevel(Owner.CompressionLevel)};
  int64_t Reserve_ = kVolumeReserve;

  // Subfolders (with " /s") before the folder's own files, each in name order.
  void AddFileSpec(const std::string& line) {
    std::string fileSpec = Trim(line);
    bool subfolders = false;
    if (fileSpec.size() >= 2 && SameName(fileSpec.substr(fileSpec.size() - 2), "/s") &&
        (fileSpec.size() == 2 || fileSpec[fileSpec.size() - 3] == ' ' || fileSpec[fileSpec.size() - 3] == '\t')) {
      subfolders = true;
      fileSpec = Trim(fileSpec.substr(0, fileSpec.size() - 2));
    }
    fileSpec = ForwardSlashes(fileSpec);
    if (fileSpec.empty()) return;
    size_t slash = fileSpec.rfind('/');
    std::string folderText = slash == std::string::npos ? "." : fileSpec.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? fileSpec : fileSpec.substr(slash + 1);
    std::error_code ec;
    fs::path folder = fs::absolute(ResolveNoCase(folderText), ec).lexically_normal();
    if (ec || !fs::is_directory(folder, ec)) return;

    struct TEntry {
      std::string Name;
      bool Folder;
    };
    std::vector<TEntry> entries;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Links are neither followed into folders nor taken as files.
      const fs::file_status st = it->symlink_status(sec);
      const bool isFolder = fs::is_directory(st);
      if (isFolder || fs::is_regular_file(st)) entries.push_back({it->path().filename().string(), isFolder});
    }
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
      std::string la = LowerCase(a.Name), lb = LowerCase(b.Name);
      return la != lb ? la < lb : a.Name < b.Name;
    });
    if (subfolders)
      for (const TEntry& e : entries)
        if (e.Folder) AddFileSpec((folder / e.Name / pattern).string() + " /s");
    for (const TEntry& e : entries) {
      if (e.Folder || !MatchesPattern(e.Name, pattern)) continue;
      std::string path = (folder / e.Name).string();
      std::string name = LowerCase(path);
      if (Listed_.count(name) || name == ArchiveKey_) continue;
      if (Owner.BackupMode() == bmIncremental && !HasArchiveAttribute(path)) continue;
      Listed_.insert(name);
      Files_.push_back({path, name});
    }
  }

  // Long stored names need more room kept free, or the entry that follows a
  // volume's last block could carry the volume past MaxSize. A volume must
  // still hold its part signature and one block.
  void ReserveForNames() {
    size_t longest = std::strlen(kFileListName);
    for (const TListedFile& file : Files_) longest = std::max(longest, file.Name.size());
    Reserve_ = std::max(kVolumeReserve, kBlockRecordSize + kEntryAfterBlock + static_cast<int64_t>(longest) - 1);
    if (!ToStream_ && Owner.MaxSize > 0 && Owner.MaxSize < Reserve_ + kSignatureSize + 1)
      throw EBackupError(kVolumeTooSmallText);
  }

  void SumSizes() {
    std::string fileIDs;
    for (const TListedFile& file : Files_) {
      if (!IsPlainFile(file.Path)) continue;
      TFd fd(::open(file.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.Get(), &st) != 0)
        throw EBackupError("Cannot open file \"" + file.Path + "\". " + std::strerror(errno));
      TotalBytes += st.st_size;
      if (Owner.SaveFileID)
        fileIDs += file.Name + "\t" + std::to_string(static_cast<int32_t>(DosDateTime(st.st_mtim.tv_sec))) +
                   "=" + std::to_string(st.st_size) + "\r\n";
    }
    if (!Owner.SaveFileID) return;
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) return Fail(beCannotCreateFileIDList);
    std::string tmpl = (folder / "FIDXXXXXX").string();
    TFd fd(::mkstemp(tmpl.data()));
    if (!fd) return Fail(beCannotCreateFileIDList);
    FileIDList_ = tmpl;
    if (!WriteFull(fd.Get(), fileIDs.data(), fileIDs.size()) || !fd.Reset()) return Fail(beCannotCreateFileIDList);
    Files_.insert(Files_.begin(), TListedFile{FileIDList_, kFileListName, true});
    TotalBytes += static_cast<int64_t>(fileIDs.size());
  }

  bool OpenVolume() {
    if (ToStream_) {
      if (!Owner.OutStream) return false;
      Sink_ = std::make_unique<TStreamSink>(*Owner.OutStream);
      return true;
    }
    std::string final = ResolveNoCase(ArchiveName_);
    TFd fd;
    std::string temporary = CreateTemporaryBeside(final, fd);
    if (temporary.empty()) return false;
    Volumes_.push_back({temporary, final});
    Sink_ = std::make_unique<TFileSink>(std::move(fd));
    return true;
  }

  void OpenArchive() {
    if (!OpenVolume()) return Fail(beCannotWriteArchive);
    int32_t count = static_cast<int32_t>(Files_.size()) - (Owner.SaveFileID ? 1 : 0);
    try {
      Sink_->WriteString(Owner.BackupTitle);
      // Sizes beyond 2 GB wrap, as the field is 32 bits wide; readers take it unsigned.
      Sink_->WriteInt32(static_cast<int32_t>(static_cast<uint32_t>(TotalBytes)));
      Sink_->WriteInt32(count);
    } catch (const TArchiveWriteFailure&) {
      Fail(beCannotWriteArchive);
    }
  }

  void StoreFile(const TListedFile& file) {
    CurrentFile = file.Name;
    try {
      Sink_->WriteString(file.Name);
    } catch (const TArchiveWriteFailure&) {
      return Fail(beCannotWriteArchive);
    }
    // A link put in the file's place since it was listed is not read either.
    TFd fd(::open(file.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(beCannotReadFile);
    try {
      Sink_->WriteInt32(static_cast<int32_t>(DosDateTime(st.st_mtim.tv_sec)));
    } catch (const TArchiveWriteFailure&) {
      return Fail(beCannotReadFile);
    }
    int64_t remaining = st.st_size;
    do CompressFilePart(fd.Get(), remaining);
    while (remaining > 0 && Continue);
    if (remaining == 0 && Continue && !file.IsFileIDList) Stored_.emplace_back(file.Path, st);
  }

  bool VolumeHasRoom() const {
    int64_t max = ToStream_ ? 0 : Owner.MaxSize;
    return max == 0 || Sink_->Position() < max - Reserve_;
  }

  void CompressFilePart(int fd, int64_t& remaining) {
    try {
      Sink_->Write(kPartSignature, sizeof kPartSignature);
      while (remaining > 0 && Continue && VolumeHasRoom()) {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kBlockSize));
        ssize_t n = ReadFull(fd, InBuffer.data(), want);
        // A file that shrank since its size was taken ends early: never
        // write an empty block for the bytes that are not there.
        if (n <= 0) return Fail(beCannotReadFile);
        remaining -= n;
        BytesDone += n;
        size_t size = 0;
        switch (Deflater_.Block(InBuffer.data(), static_cast<size_t>(n), OutBuffer.data(), size)) {
          case TDeflated::Compressed:
            Sink_->WriteInt32(static_cast<int32_t>(size));
            Sink_->Write(OutBuffer.data(), size);
            break;
          case TDeflated::DoesNotFit:
            Sink_->WriteInt32(-static_cast<int32_t>(n));
            Sink_->Write(InBuffer.data(), static_cast<size_t>(n));
            break;
          case TDeflated::Error:
            return Fail(beCompressionError);
        }
        BlockDone();
      }
      Sink_->WriteInt32(0);
      if (remaining > 0 && Continue) NextVolume();
    } catch (const TArchiveWriteFailure&) {
      Fail(beCannotWriteArchive);
    }
  }

  void NextVolume() {
    // The volume change record has room for three digits only.
    if (Volume_ >= kMaxVolume) return Fail(beCannotWriteArchive);
    ++Volume_;
    std::string digits = VolumeDigits(Volume_);
    Sink_->WriteString(kVolumeChange + digits);
    Sink_->Close();
    AskForDisk(Volume_);
    if (!Continue) return;
    ArchiveName_ = ChangeFileExt(ArchiveName_, "." + digits);
    if (!OpenVolume()) Fail(beCannotWriteArchive);
  }

  // The final 0, then every volume renamed over any earlier file of its name.
  bool Complete() {
    try {
      Sink_->WriteInt32(0);
      Sink_->Close();
    } catch (const TArchiveWriteFailure&) {
      Fail(beCannotWriteArchive);
      return false;
    }
    for (const TVolumeFile& v : Volumes_) {
      if (::rename(v.Temporary.c_str(), v.Final.c_str()) != 0) {
        Fail(beCannotWriteArchive);
        return false;
      }
    }
    Completed_ = true;
    return true;
  }

  // Closes the archive; an archive that was not completed leaves no file
  // behind, so an earlier archive of the same name stays as it was.
  void Release() {
    Sink_.reset();
    if (!Completed_)
      for (const TVolumeFile& v : Volumes_) ::unlink(v.Temporary.c_str());
    Volumes_.clear();
    if (!FileIDList_.empty()) ::unlink(FileIDList_.c_str());
    FileIDList_.clear();
  }
};

// ---- Restore --------------------------------------------------------------

struct TOutputWriteFailure {};

// The stored name's part that goes below a destination folder: the bare file
// name, or the whole path without its drive ("c:\") or root.
std::string PathBelowDestination(const std::string& stored, bool fullPath) {
  std::string name = ForwardSlashes(stored);
  if (!fullPath) return name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  size_t start = 0;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) start = 2;
  while (start < name.size() && name[start] == '/') ++start;
  return name.substr(start);
}

// A stored name is a full path as a backup found it, so it never climbs to a
// parent folder; one that does would lead a restore out of its destination.
bool ClimbsToAParent(const std::string& name) {
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (name.compare(begin, end - begin, "..") == 0) return true;
    begin = end + 1;
  }
  return false;
}

// The last part names a file, not the folder itself.
bool NamesAFile(const std::string& relative) {
  size_t slash = relative.rfind('/');
  std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

class TRestoreRun : public TArchiveRun {
 public:
  // An empty archive path reads InStream.
  TRestoreRun(TBackupFile& owner, const std::string& archivePath, const std::string& destDir)
      : TArchiveRun(owner), ArchivePath_(archivePath), FromStream_(archivePath.empty()), Dest_(destDir) {
    if (!Dest_.empty() && !IsSeparator(Dest_.back())) Dest_ += '/';
    Dest_ = ForwardSlashes(Dest_);
  }

  bool Run() {
    OpenArchive();
    while (Continue) {
      int32_t length = ReadInt32();
      if (length == 0) break;
      if (length < 0) throw EBackupError(BackupErrorText(beInvalidArchive));
      std::string name = ReadBytes(static_cast<size_t>(length));
      if (name.starts_with(kVolumeChange))
        ChangeVolume(name);
      else
        RestoreEntry(name);
    }
    File_.close();
    bool result = ErrorCode() == 0 && Continue;
    Finish();
    return result;
  }

 private:
  std::string ArchivePath_;
  bool FromStream_;
  std::string Dest_;
  std::ifstream File_;
  std::istream* In_ = nullptr;
  TInflater Inflater_;
  // The file the last part belonged to, which the next volume continues.
  struct {
    bool Restoring = false;
    std::string Path;
    uint32_t Date = 0;
  } Last_;

  void ReadExact(void* data, size_t size) {
    In_->read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    if (static_cast<size_t>(In_->gcount()) != size) throw EBackupError(kStreamReadError);
  }
  int32_t ReadInt32() {
    unsigned char b[4];
    ReadExact(b, 4);
    return GetInt32(b);
  }
  // In pieces, so that a damaged length fails at the end of the archive
  // instead of asking for gigabytes first.
  std::string ReadBytes(size_t size) {
    std::string s;
    while (s.size() < size) {
      size_t piece = std::min(size - s.size(), size_t(1) << 16);
      size_t at = s.size();
      s.resize(at + piece);
      ReadExact(s.data() + at, piece);
    }
    return s;
  }
  void SkipBytes(size_t size) {
    In_->ignore(static_cast<std::streamsize>(size));
    if (static_cast<size_t>(In_->gcount()) != size) throw EBackupError(kStreamReadError);
  }

  void OpenArchive() {
    if (FromStream_) {
      In_ = Owner.InStream;
    } else {
      File_.open(ArchivePath_, std::ios::binary);
      if (File_) In_ = &File_;
    }
    try {
      if (!In_) throw EBackupError(kStreamReadError);
      int32_t titleLength = ReadInt32();
      if (titleLength < 0) throw EBackupError(BackupErrorText(beCannotReadArchive));
      SkipBytes(static_cast<size_t>(titleLength));
      TotalBytes = static_cast<uint32_t>(ReadInt32());
      ReadInt32();  // the file count: the entries end with their own 0
    } catch (const EBackupError&) {
      throw EBackupError(BackupErrorText(beCannotReadArchive));
    }
    BytesDone = 0;
  }

  std::string OutputName(const std::string& stored) const {
    if (Dest_.empty()) return ForwardSlashes(stored);
    std::string below = PathBelowDestination(stored, Owner.RestoreFullPath);
    // Checked without the drive, so that a drive-relative "c:..\x" counts too.
    if (ClimbsToAParent(PathBelowDestination(stored, true)) || !NamesAFile(below))
      throw EBackupError(BackupErrorText(beInvalidArchive));
    return Dest_ + below;
  }

  // "Exists" is anything in the file's place, a link included; only a file
  // of its own can be older.
  bool WantsFile(const std::string& path, uint32_t date) const {
    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(path, ec));
    uint32_t current = 0;
    bool older = exists && FileDosDate(path, current) && current < date;
    switch (Owner.RestoreMode) {
      case rmAll: return true;
      case rmNoOverwrite: return !exists;
      case rmNewer: return !exists || older;
      case rmExisting: return exists;
      case rmExistingNewer: return exists && older;
    }
    return false;
  }

  std::string Root() const { return Dest_.empty() ? std::string() : ResolveNoCase(Dest_); }

  void RestoreEntry(const std::string& name) {
    uint32_t date = static_cast<uint32_t>(ReadInt32());
    Last_ = {};
    if (name == kFileListName) return DecompressFilePart(nullptr);
    std::string path = ResolveNoCase(OutputName(name));
    bool doRestore = WantsFile(path, date);
    if (Owner.OnRestoreFile) {
      Owner.OnRestoreFile(Owner, path, static_cast<int32_t>(date), doRestore);
      path = ResolveNoCase(path);
    }
    TFd fd;
    const TOutputOpen opened = doRestore ? OpenOutput(Root(), path, true, fd) : TOutputOpen::NoFolder;
    // Without a folder to write into, the entry is skipped.
    if (opened == TOutputOpen::NoFolder) return DecompressFilePart(nullptr);

    CurrentFile = path;
    std::fstream out;
    try {
      if (opened != TOutputOpen::Opened || !OpenStreamOn(fd, path, out)) throw TOutputWriteFailure{};
      DecompressFilePart(&out);
    } catch (const EBackupError&) {
      Fail(beCannotReadFile);
    } catch (const TOutputWriteFailure&) {
      Fail(beCannotReadFile);
    }
    if (!out.is_open()) return;
    FileWritten(path, out, date, fd);
    Last_.Restoring = true;
    Last_.Path = path;
    Last_.Date = date;
  }

  // The date and the archive attribute go to the file written, through its
  // descriptor, whatever its name has become.
  void FileWritten(std::string path, std::fstream& out, uint32_t date, const TFd& fd) {
    if (Owner.OnFileRestored) Owner.OnFileRestored(Owner, path, out);
    if (out.is_open()) {
      out.close();
      if (out.fail()) Fail(beCannotReadFile);
    }
    SetFileDosDate(fd.Get(), date);
    SetArchiveAttribute(fd.Get());
  }

  void ChangeVolume(const std::string& record) {
    std::string digits = record.substr(std::strlen(kVolumeChange));
    if (record.size() != kVolumeChangeLength ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw EBackupError(BackupErrorText(beInvalidArchive));
    // A stream is a single volume.
    if (FromStream_) throw EBackupError(BackupErrorText(beInvalidArchive));
    File_.close();
    In_ = nullptr;
    int volume = std::stoi(digits);
    std::string next;
    do {
      AskForDisk(volume);
      ArchivePath_ = ChangeFileExt(ArchivePath_, "." + digits);
      next = ResolveNoCase(ArchivePath_);
    } while (!IsRegularFile(next) && Continue);
    if (!Continue) return;
    File_.clear();
    File_.open(next, std::ios::binary);
    if (!File_) throw EBackupError(BackupErrorText(beCannotReadArchive));
    In_ = &File_;
    if (!Last_.Restoring) return DecompressFilePart(nullptr);

    TFd fd;
    std::fstream out;
    if (OpenOutput(Root(), Last_.Path, false, fd) != TOutputOpen::Opened || !OpenStreamOn(fd, Last_.Path, out))
      return Fail(beCannotReadFile);
    out.seekp(0, std::ios::end);
    CurrentFile = Last_.Path;
    try {
      DecompressFilePart(&out);
    } catch (const TOutputWriteFailure&) {
      Fail(beCannotReadFile);
    }
    FileWritten(Last_.Path, out, Last_.Date, fd);
  }

  // One part into out, or stepped over when out is null.
  void DecompressFilePart(std::ostream* out) {
    char signature[sizeof kPartSignature];
    ReadExact(signature, sizeof signature);
    if (std::string(signature, strnlen(signature, sizeof signature)) != kSignatureText)
      throw EBackupError(BackupErrorText(beInvalidArchive));
    while (Continue) {
      int32_t length = ReadInt32();
      if (length == 0) break;
      if (length > kMaxBlockLength || length < -kMaxBlockLength) throw EBackupError(BackupErrorText(beInvalidArchive));
      size_t size = static_cast<size_t>(length < 0 ? -length : length);
      if (!out) {
        SkipBytes(size);
        continue;
      }
      ReadExact(InBuffer.data(), size);
      const unsigned char* data = InBuffer.data();
      if (length > 0) {
        switch (Inflater_.Block(InBuffer.data(), size, OutBuffer.data(), size)) {
          case TInflated::Ok: break;
          case TInflated::TooLong: throw EBackupError(BackupErrorText(beInvalidArchive));
          case TInflated::Error: return Fail(beCompressionError);
        }
        data = OutBuffer.data();
      }
      out->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      if (!*out) throw TOutputWriteFailure{};
      BytesDone += static_cast<int64_t>(size);
      BlockDone();
    }
  }
};

}  // namespace

bool TBackupFile::Backup(const std::vector<std::string>& fileList, const std::string& archiveName) {
  if (Busy_) throw EBackupError(kBusyText);
  // A volume must hold its part signature and one block, or every new volume
  // would end before its first block and ask for the next for ever.
  if (MaxSize < 0 || (MaxSize > 0 && MaxSize < kMinVolumeSize)) throw EBackupError(kVolumeTooSmallText);
  TBackupRun run(*this, archiveName);
  return run.Run(fileList);
}

bool TBackupFile::Restore(const std::string& archiveName, const std::string& destDir) {
  if (Busy_) throw EBackupError(kBusyText);
  ErrorCode_ = 0;
  std::string path;
  if (archiveName != kStreamArchive) {
    path = ResolveNoCase(archiveName);
    if (!IsRegularFile(path)) return false;
  }
  TRestoreRun run(*this, path, destDir);
  return run.Run();
}
