/*
 * Helpers for cutting and replacing text, taking paths apart, making temporary files, reckoning
 * dates, matching LIKE patterns and growing raw buffers. Two things are shared process-wide: the
 * installed file-list lookup, which file checks ask before the disk, and a private temporary
 * folder, made on first use and removed at program exit. Dates are day counts from 30 December
 * 1899 with the time as a fraction; the calendar routines drop the fraction and convert through
 * one pair of formulas. Failed file calls are mapped from errno to an engine code and raised,
 * while the text searches answer 0 when nothing is found.
 */
#include "db/base/EngineUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <filesystem>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"

namespace {

// Position of the extension's '.', or npos: the last '.' after the last
// delimiter.
size_t ExtensionStart(const std::string& fileName) {
  // Stopping at a delimiter keeps a '.' in a folder name from counting: "data.v2/orders" gives
  // npos.
  for (size_t i = fileName.size(); i-- > 0;) {
    if (fileName[i] == '.') return i;
    if (IsPathDelimiter(fileName[i]) || fileName[i] == kDriveDelimiter) break;
  }
  return std::string::npos;
}

// Atomic because it may be installed on one thread while another checks a file; null means no
// lookup is installed.
std::atomic<TFileListLookup> fileListLookup{nullptr};

// The engine code of a failed file call.
EngineErrorCode EngineErrorForErrno(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: return ZEFTAR_OSENOENT;
    case EACCES: case EPERM: case EROFS: return ZEFTAR_OSEACCES;
    case EMFILE: case ENFILE: return ZEFTAR_OSEMFILE;
    case ENOMEM: return ZEFTAR_OSENOMEM;
    case ENODEV: case ENXIO: return ZEFTAR_OSENODEV;
    // The text of this code shows the captured error number, so the caller must capture errno
    // before raising or the number is lost.
    default: return ZEFTAR_OSUNKNOWN;
  }
}

// The first five digits of the calling thread's number.
std::string ThreadPrefix() {
  // Threads can share a prefix: 1234560 and 1234567 both give "12345". The counter in the name,
  // not the prefix, is what makes names differ.
  return std::to_string(static_cast<long long>(::gettid()) & 0x7FFFFFFF).substr(0, 5);
}

constexpr int kTempNameCount = 65536;

std::string TempName(const std::string& directory, const std::string& prefix, int counter,
                     const std::string& ext) {
  // An empty directory selects the private folder, which the first such call creates, so this can
  // raise.
  const std::string folder = directory.empty() ? EnginePrivateTempDir() : directory;
  return AddTrailingPathDelimiter(folder) + prefix + std::to_string(counter) + ext;
}

// Days from 1 January 1970 to a civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March, so January and February belong to the year before and the leap
  // day falls last. For 1 January 1970 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Constant-initialised, so date routines called from other files' static
// initialisers see it.
constexpr int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);
// Day 0 is tied to this offset: the weekday formula below relies on day 0 being a Saturday.
static_assert(kDelphiEpochDays == -25569);

// Clamped so that every calendar computation on the result stays within
// its integer types (years of some millions at most).
constexpr double kWholeDaysLimit = 1e9;
int64_t WholeDays(double dateTime) {
  // Casting NaN to an integer is undefined, and clamp would let it through, so it counts as day 0.
  // Truncation goes toward zero: -1.75 is day -1, not -2.
  if (std::isnan(dateTime)) return 0;
  return static_cast<int64_t>(std::trunc(std::clamp(dateTime, -kWholeDaysLimit, kWholeDaysLimit)));
}

}  // namespace

// ---- Text ------------------------------------------------------------------

std::vector<std::string> SplitOnBlanks(const std::string& text) {
  std::vector<std::string> parts;
  std::string rest = text, part;
  // Adjacent blanks yield empty parts, a final blank does not: "a  b " gives "a", "", "b".
  while (!rest.empty()) {
    ExtractDelimitedPart(rest, " ", part);
    parts.push_back(part);
  }
  return parts;
}

void ExtractDelimitedPart(std::string& text, const std::string& delimiter, std::string& part) {
  const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  // With no delimiter left the whole text becomes the part and text is emptied, which is what ends
  // a caller's loop such as the one in SplitOnBlanks.
  if (at == std::string::npos) {
    part = text;
    text.clear();
  } else {
    part = text.substr(0, at);
    text.erase(0, at + delimiter.size());
  }
}

std::string PadLeft(const std::string& text, size_t length, char ch) {
  // Longer text is returned uncut; "7" padded to 3 with '0' gives "007".
  return text.size() >= length ? text : std::string(length - text.size(), ch) + text;
}

std::string LeftChars(const std::string& text, size_t count) { return text.substr(0, count); }

std::string RightChars(const std::string& text, size_t count) {
  return count >= text.size() ? text : text.substr(text.size() - count);
}

size_t LastPos(const std::string& sub, const std::string& text) {
  // Positions are 1-based so that 0 can mean not found: "b" in "abab" gives 4.
  if (sub.empty() || text.empty()) return 0;
  const size_t at = text.rfind(sub);
  return at == std::string::npos ? 0 : at + 1;
}

// Trims control characters as well as blanks. The unsigned comparison keeps bytes from 0x80 up,
// which would be negative where char is signed. The result points into the caller's storage and
// must not outlive it.
std::string_view TrimTextView(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

std::string TrimText(std::string_view text) { return std::string(TrimTextView(text)); }

void StrTrimCharLeft(char* text, char ch) {
  // A zero ch would match the terminator and run the loop below past the end of the string.
  if (ch == 0) return;
  size_t skip = 0;
  while (text[skip] == ch) ++skip;
  // Source and destination overlap, hence memmove; the extra byte moves the terminator too.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

void StrTrimCharRight(char* text, char ch) {
  if (ch == 0) return;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ch) text[--length] = 0;
}

void StrTrimChar(char* text, char ch) {
  StrTrimCharLeft(text, ch);
  StrTrimCharRight(text, ch);
}

int32_t StrPosIndex(const char* sub, const char* text) {
  if (!*sub) return 0;
  const char* at = std::strstr(text, sub);
  return at ? static_cast<int32_t>(at - text) + 1 : 0;
}

int32_t StrCountOccurrences(const char* sub, const char* text) {
  const size_t length = std::strlen(sub);
  if (length == 0) return 0;
  int32_t count = 0;
  // The search resumes after the whole match, so occurrences do not overlap: "aa" is found once in
  // "aaa". StrReplaceAll steps the same way, which keeps StrReplacedLength exact.
  for (const char* at = std::strstr(text, sub); at; at = std::strstr(at + length, sub)) ++count;
  return count;
}

size_t StrReplacedLength(const char* search, const char* replace, const char* text) {
  const size_t length = std::strlen(text);
  const size_t from = std::strlen(search), to = std::strlen(replace);
  if (from == 0) return length;
  const size_t count = static_cast<size_t>(StrCountOccurrences(search, text));
  // The terminator is not counted. Replacing "." by "--" in "a.b.c" gives 5 - 2 + 4 = 7.
  // Subtracting first cannot wrap below zero, because the matches are part of the text.
  return length - count * from + count * to;
}

// dest needs StrReplacedLength + 1 bytes and, when a real replacement is made, must not overlap
// text. Inserted text is not searched again, since the scan moves only through the source.
void StrReplaceAll(const char* search, const char* replace, const char* text, char* dest) {
  const size_t from = std::strlen(search), to = std::strlen(replace);
  if (from == 0 || std::strcmp(search, replace) == 0) {
    // Nothing changes here, so memmove lets dest be text itself.
    std::memmove(dest, text, std::strlen(text) + 1);
    return;
  }
  const char* at;
  while ((at = std::strstr(text, search)) != nullptr) {
    std::memcpy(dest, text, static_cast<size_t>(at - text));
    dest += at - text;
    std::memcpy(dest, replace, to);
    dest += to;
    text = at + from;
  }
  std::memcpy(dest, text, std::strlen(text) + 1);
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string RemoveDoubledQuotes(char quote, std::string text) {
  // Any quote argument other than the two quote characters selects both kinds; a pair must still
  // be two of the same kind.
  const bool anyKind = quote != '\'' && quote != '"';
  std::string out = std::move(text);
  // Working from the end means an erase does not shift the characters still to be examined. Four
  // quotes in a row become two and three become two; without the extra step back below, a reduced
  // run would be paired again and shrink too far.
  for (size_t i = out.size(); i >= 2; --i) {
    const char c = out[i - 1];
    const bool isQuote = anyKind ? (c == '\'' || c == '"') : c == quote;
    if (isQuote && out[i - 2] == c) {
      out.erase(i - 1, 1);
      --i;  // the pair is done; go on before it
    }
  }
  return out;
}

// ---- Paths -----------------------------------------------------------------

std::string ConvertPathDelimiters(std::string path) {
  std::replace(path.begin(), path.end(), kAltPathDelimiter, kPathDelimiter);
  return path;
}

std::string RemoveFileExt(const std::string& fileName, const std::string& ext) {
  const size_t at = ExtensionStart(fileName);
  if (at == std::string::npos) return fileName;
  // ext is compared with its dot included; an empty ext strips whatever extension is there.
  if (!ext.empty() && !SameAnsiText(std::string_view(fileName).substr(at), ext)) return fileName;
  return fileName.substr(0, at);
}

std::string ChangeOrAppendFileExt(const std::string& fileName, const std::string& oldExt,
                                  const std::string& newExt) {
  const std::string name = TrimText(fileName);
  const size_t at = ExtensionStart(name);
  // Only a matching old extension is replaced: with ".dat" to ".idx", "a.dat" becomes "a.idx" but
  // "a.b" becomes "a.b.idx".
  if (at != std::string::npos && SameAnsiText(std::string_view(name).substr(at), oldExt))
    return name.substr(0, at) + newExt;
  return name + newExt;
}

std::string AddTrailingPathDelimiter(const std::string& path) {
  std::string out = TrimText(path);
  // An empty path stays empty; adding a delimiter would turn it into the root folder.
  if (!out.empty() && !IsPathDelimiter(out.back())) out += kPathDelimiter;
  return out;
}

std::string RemoveTrailingPathDelimiter(const std::string& path) {
  std::string out = TrimText(path);
  if (!out.empty() && IsPathDelimiter(out.back())) out.pop_back();
  return out;
}

std::string RemoveLeadingPathDelimiter(const std::string& path) {
  std::string out = TrimText(path);
  if (!out.empty() && IsPathDelimiter(out.front())) out.erase(0, 1);
  return out;
}

std::string RemoveTrailingPathDelimiters(const std::string& path) {
  std::string out = TrimText(path);
  while (!out.empty() && IsPathDelimiter(out.back())) out.pop_back();
  return out;
}

std::string RemoveLeadingPathDelimiters(const std::string& path) {
  std::string out = TrimText(path);
  size_t skip = 0;
  while (skip < out.size() && IsPathDelimiter(out[skip])) ++skip;
  return out.substr(skip);
}

std::string StripPathDelimiters(const std::string& path) {
  return RemoveTrailingPathDelimiters(RemoveLeadingPathDelimiters(path));
}

bool IsPathQualified(const std::string& name) {
  // An empty name counts as qualified.
  if (name.empty()) return true;
  for (char c : name)
    if (c == kDriveDelimiter || IsPathDelimiter(c)) return true;
  return false;
}

std::string ExtractBaseName(const std::string& path, const std::string& ext) {
  size_t start = path.size();
  while (start > 0 && !IsPathDelimiter(path[start - 1]) && path[start - 1] != kDriveDelimiter)
    --start;
  // Looked at in place and copied once: every statement names its tables.
  const std::string_view base = std::string_view(path).substr(start);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && (ext.empty() || SameAnsiText(base.substr(dot), ext)))
    return std::string(base.substr(0, dot));
  return std::string(base);
}

// ---- Files -----------------------------------------------------------------

void SetEngineFileListLookup(TFileListLookup lookup) { fileListLookup = lookup; }

bool EngineFileExists(const std::string& name, uint8_t kind) {
  // The pointer is loaded once, so the one tested is the one called even if another thread
  // replaces it meanwhile. The lookup is asked for every kind of file, the disk only for
  // kOSFileKind.
  if (TFileListLookup lookup = fileListLookup.load(); lookup && lookup(name, kind)) return true;
  if (kind != kOSFileKind) return false;
  struct stat info;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
  // name.
  return ::lstat(ConvertPathDelimiters(name).c_str(), &info) == 0;
}

const std::string& EnginePrivateTempDir() {
  struct TPrivateDir {
    std::string path;
    TPrivateDir() {
      std::error_code ec;
      std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      if (ec) base = "/tmp";
      std::string pattern = (base / "quorvix-XXXXXX").string();
      // mkdtemp makes the folder with mode 0700, under a fresh unique name.
      if (!::mkdtemp(pattern.data())) {
        CaptureOSError();
        RaiseEngineError(EngineErrorForErrno(errno), "", "", "", pattern);
      }
      path = pattern;
    }
    ~TPrivateDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Initialised once even when threads race to it. If the constructor raises, the next call tries
  // again.
  static TPrivateDir dir;
  return dir.path;
}

// Finds a name that is free at the time of the check and creates nothing; CreateEngineTempFile is
// the one that claims its name.
std::string MakeTempFileName(const std::string& directory, const std::string& ext, uint8_t kind) {
  const std::string prefix = ThreadPrefix();
  std::string name;
  for (int counter = 0; counter < kTempNameCount; ++counter) {
    name = TempName(directory, prefix, counter, ext);
    if (!EngineFileExists(name, kind)) return name;
  }
  // Every name of this thread's prefix is taken: say so instead of searching
  // for ever.
  RaiseEngineError(ZEFTAR_TABLEEXISTS, "", "", "", name);
}

// Returns an open descriptor that the caller must close, with the chosen path in name. The
// existence check also covers names known only to the file-list lookup; O_EXCL then makes the
// claim atomic on disk.
int CreateEngineTempFile(const std::string& directory, const std::string& ext, std::string& name) {
  const std::string prefix = ThreadPrefix();
  for (int counter = 0; counter < kTempNameCount; ++counter) {
    name = TempName(directory, prefix, counter, ext);
    if (EngineFileExists(name, kOSFileKind)) continue;
    const int fd = ::open(ConvertPathDelimiters(name).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;  // taken since the check: try the next name
    // Copied because the capture and later calls may change errno before it is mapped.
    const int error = errno;
    CaptureOSError();
    RaiseEngineError(EngineErrorForErrno(error), "", "", "", name);
  }
  RaiseEngineError(ZEFTAR_TABLEEXISTS, "", "", "", name);
}

// ---- Dates -----------------------------------------------------------------

bool IsDateValueInRange(double dateTime) {
  if (!std::isfinite(dateTime)) return false;
  // Truncated first so that any time on the last permitted day is still in range.
  const double day = std::trunc(dateTime);
  return day >= kMinDateValue && day <= kMaxDateValue;
}

double EncodeDateValue(int year, int month, int day) {
  return static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpochDays);
}

void DecodeDateValue(double dateTime, int& year, int& month, int& day) {
  // z counts days from 1 March of year 0, undoing DaysFromCivil. For day 2, z is 693901, era 4,
  // doe 109513, yoe 299, doy 306 and mp 10, which gives 1 January 1900.
  const int64_t z = WholeDays(dateTime) + kDelphiEpochDays + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days accumulated within the era, so that dividing by 365 gives the right
  // year even on its last day.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so one is added back.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

namespace {

int IsoDayOfWeekOfDays(int64_t days) {
  // Day 0, 30 December 1899, was a Saturday.
  return static_cast<int>(((days % 7) + 7 + 5) % 7) + 1;
}

}  // namespace

int GetIsoDayOfWeek(double date) { return IsoDayOfWeekOfDays(WholeDays(date)); }

int GetDayOfYear(double date) {
  int year, month, day;
  DecodeDateValue(date, year, month, day);
  return static_cast<int>(WholeDays(date) - WholeDays(EncodeDateValue(year, 1, 1))) + 1;
}

double GetIsoWeek1Start(int year) {
  // The first Monday on or after 1 January, computed rather than stepped
  // to: every year has one, whatever the clamping above does to its days.
  const double january1 = EncodeDateValue(year, 1, 1);
  double start = january1 + (8 - IsoDayOfWeekOfDays(static_cast<int64_t>(january1))) % 7;
  // ISO week 1 is the week containing 4 January. In 2020, 1 January is a Wednesday, so the first
  // Monday is the 6th; that is past the 4th, and week 1 starts on 30 December 2019.
  if (start > EncodeDateValue(year, 1, 4)) start -= 7;
  return start;
}

int GetIsoWeekOfYear(double date) {
  const double day = static_cast<double>(WholeDays(date));
  int year, month, dayOfMonth;
  DecodeDateValue(day, year, month, dayOfMonth);
  double start = GetIsoWeek1Start(year);
  // The last days of December can belong to week 1 of the next year, and the first days of January
  // to the last week of the previous one. 1 January 2021 lies before 4 January, so it counts from
  // 30 December 2019: n is 369, week 53.
  if (day >= GetIsoWeek1Start(year + 1)) start = GetIsoWeek1Start(year + 1);
  else if (day < start) start = GetIsoWeek1Start(year - 1);
  const int n = static_cast<int>(day - start) + 1;
  return n / 7 + (n % 7 != 0 ? 1 : 0);
}

// ---- LIKE ------------------------------------------------------------------

bool MatchLikePattern(uint16_t languageId, uint16_t sortId, const char* text, const char* pattern) {
  // Matches greedily with one remembered '%': it first stands for nothing and takes one more
  // character after each mismatch. Remembering only the latest is enough, because whatever an
  // earlier '%' could absorb a later one can too. With "%b" on "abcb", the first 'b' matches but
  // text remains, so the '%' grows until the final 'b' ends both.
  const char* t = text;
  const char* p = pattern;
  const char* starPattern = nullptr;  // the most recent '%'
  const char* starText = nullptr;     // where the text stood when it was met
  for (;;) {
    // A rest made only of '%' matches whatever text is left.
    const char* rest = p;
    while (*rest == '%') ++rest;
    if (*rest == 0 && rest != p) return true;

    // When the text has run out but the pattern has not, control drops to the mismatch step.
    if (*t != 0 || *p == 0) {
      if (*t == 0 && *p == 0) return true;
      if (*p == '%') {
        starPattern = p++;
        starText = t;
        continue;
      }
      if (*p != 0 && (*p == '_' || CompareLocaleChar(languageId, sortId, *p, *t) == 0)) {
        ++p, ++t;
        continue;
      }
    }
    // Mismatch: let the last '%' take one more character, if there is one.
    if (!starPattern || *starText == 0) return false;
    p = starPattern;
    t = starText + 1;
    // p is back on the '%', so the next pass records it again with the new text position. If the
    // text is used up there, the null makes that pass return false.
    starPattern = nullptr;
  }
}

// ---- Buffers ---------------------------------------------------------------

void SetBufferSize(int64_t size, int64_t granularity, void*& buffer, int64_t& capacity) {
  // A size of zero or less releases the buffer; otherwise it only grows, so a smaller request
  // keeps the present block.
  if (size <= 0) {
    if (capacity > 0 || buffer) std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    return;
  }
  if (granularity < 1) granularity = 1;
  // Rounds up to a multiple of granularity: 100 with 64 gives 128.
  size = (size + granularity - 1) / granularity * granularity;
  if (size <= capacity) return;
  void* grown = std::realloc(capacity > 0 ? buffer : nullptr, static_cast<size_t>(size));
  // buffer and capacity are still untouched here, so after the error the caller keeps its old
  // block, which a failed realloc leaves valid.
  if (!grown) RaiseEngineError(ZEFTAR_OSENOMEM);
  // Only the added bytes are cleared; the old contents were carried over by realloc.
  std::memset(static_cast<char*>(grown) + capacity, 0, static_cast<size_t>(size - capacity));
  buffer = grown;
  capacity = size;
}

void ZeroFillBytes(void* p, uint8_t count) { std::memset(p, 0, count); }
