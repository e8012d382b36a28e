#pragma once
// Small routines the whole engine shares: text and path routines, the SQL
// LIKE matcher, ISO dates and weeks, temporary file names, the grow-only
// buffer, identifier character classes and minimum/maximum.
//
// Strings are Windows-1252 bytes. Routines on "zero-terminated" strings work
// on char buffers in place, as the expression values and record fields are
// kept; the others take and give std::string.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/Currency.h"

// ---- Text ------------------------------------------------------------------

// The parts of text between single blanks, in order; two adjacent blanks give
// an empty part; an empty text gives no part.
std::vector<std::string> SplitOnBlanks(const std::string& text);
// part = text up to the first delimiter, text = the rest after it; without a
// delimiter part = text and text = "".
void ExtractDelimitedPart(std::string& text, const std::string& delimiter, std::string& part);
std::string PadLeft(const std::string& text, size_t length, char ch);
std::string LeftChars(const std::string& text, size_t count);
std::string RightChars(const std::string& text, size_t count);
// 1-based position of the last occurrence of sub, 0 when none.
size_t LastPos(const std::string& sub, const std::string& text);
// Blanks and control characters removed from both ends.
std::string TrimText(std::string_view text);
// The same text trimmed in place, for a comparison that needs no copy.
std::string_view TrimTextView(std::string_view text);

// In place on zero-terminated strings: every leading / trailing / both.
void StrTrimCharLeft(char* text, char ch);
void StrTrimCharRight(char* text, char ch);
void StrTrimChar(char* text, char ch);
// 1-based index of the first occurrence of sub in text, 0 when none or when
// sub is empty.
int32_t StrPosIndex(const char* sub, const char* text);
// Non-overlapping occurrences, each search going on after the previous match;
// 0 for an empty sub.
int32_t StrCountOccurrences(const char* sub, const char* text);
// Length of text after every occurrence of search is replaced.
size_t StrReplacedLength(const char* search, const char* replace, const char* text);
// Writes text into dest with every non-overlapping occurrence of search
// replaced, left to right, and a terminator; dest must hold
// StrReplacedLength + 1 bytes. An empty search, or search equal to replace,
// copies.
void StrReplaceAll(const char* search, const char* replace, const char* text, char* dest);

std::string RemoveLineBreaks(std::string_view text);
// Collapses doubled quote characters into one, pairing from the end of the
// text (four quotes become two): quote '\'' single quotes only, '"' double
// quotes only, any other value both kinds. Taken by value: a token's text
// cut from the statement is worked on where it lies, not copied again.
std::string RemoveDoubledQuotes(char quote, std::string text);

// ---- Paths -----------------------------------------------------------------
// Table and directory references accept both '\' and '/' as delimiters; the
// delimiter written is this system's own, '/'. Routines that say so trim
// blanks first.

constexpr char kPathDelimiter = '/';
constexpr char kAltPathDelimiter = '\\';
constexpr char kDriveDelimiter = ':';
inline bool IsPathDelimiter(char c) { return c == kPathDelimiter || c == kAltPathDelimiter; }

// Every '\' made '/'.
std::string ConvertPathDelimiters(std::string path);
// Without the extension (from the last '.' after the last delimiter); with a
// non-empty ext (given with its '.') only an extension equal to it, without
// regard to case, is removed.
std::string RemoveFileExt(const std::string& fileName, const std::string& ext);
// Trimmed; an extension equal to oldExt becomes newExt, otherwise newExt is
// appended.
std::string ChangeOrAppendFileExt(const std::string& fileName, const std::string& oldExt,
                                  const std::string& newExt);
// Trimmed; a delimiter appended unless there is one; "" stays "".
std::string AddTrailingPathDelimiter(const std::string& path);
// Trimmed; one delimiter removed at that end.
std::string RemoveTrailingPathDelimiter(const std::string& path);
std::string RemoveLeadingPathDelimiter(const std::string& path);
// Trimmed; every delimiter removed at that end.
std::string RemoveTrailingPathDelimiters(const std::string& path);
std::string RemoveLeadingPathDelimiters(const std::string& path);
// Trimmed; all leading, then all trailing delimiters removed.
std::string StripPathDelimiters(const std::string& path);
// Empty, or holding a drive or path delimiter: used as given rather than
// placed under the database directory.
bool IsPathQualified(const std::string& name);
// The file-name part of path with RemoveFileExt(ext) applied.
std::string ExtractBaseName(const std::string& path, const std::string& ext);

// ---- Files: existence and temporary names ----------------------------------

// File kinds of the shared open-file list.
constexpr uint8_t kOSFileKind = 0;
constexpr uint8_t kMemoryFileKind = 1;

// The storage layer's open-file list registers its lookup here, so that the
// names below avoid files it holds (memory files among them).
using TFileListLookup = bool (*)(const std::string& name, uint8_t kind);
void SetEngineFileListLookup(TFileListLookup lookup);
// Known to the open-file list, or, for an operating-system file, present on
// disk (a dangling link counts as present).
bool EngineFileExists(const std::string& name, uint8_t kind);

// This process's private folder for temporary files (mode 0700, made on
// first use, removed with its contents when the process ends). Raises an
// engine error when it cannot be made.
const std::string& EnginePrivateTempDir();
// A name in directory (the private folder when empty) with that extension
// that no file of that kind has: the thread's number (5 digits at most)
// followed by a counter 0..65535. Raises ZEFTAR_TABLEEXISTS when every
// counter is taken.
std::string MakeTempFileName(const std::string& directory, const std::string& ext, uint8_t kind);
// Creates a temporary operating-system file exclusively (never replacing an
// existing file or following a link), mode 0600, and returns its open
// descriptor; name receives its path. A name taken meanwhile by someone else
// moves on to the next counter. Raises the mapped engine error on failure.
int CreateEngineTempFile(const std::string& directory, const std::string& ext, std::string& name);

// ---- Dates -----------------------------------------------------------------
// Date-time values count days since 30 December 1899, the fraction being the
// time of day (as platform/Clock.h).

// The whole days (counted toward zero, as the date part of a date-time is)
// of the calendar the conversions hold: 1 January of year 1 to 31 December
// 9999. A stored value beyond them comes only from a damaged file.
constexpr double kMinDateValue = -693593.0;
constexpr double kMaxDateValue = 2958465.0;
// Finite, and its day within kMinDateValue to kMaxDateValue.
bool IsDateValueInRange(double dateTime);

// The routines below give a meaningless date for a value outside the
// calendar (days beyond +-1e9 are taken as +-1e9, NaN as day 0), never
// undefined behaviour: callers that show or compute with stored values
// check IsDateValueInRange first.
double EncodeDateValue(int year, int month, int day);
void DecodeDateValue(double dateTime, int& year, int& month, int& day);
// 1 for Monday to 7 for Sunday.
int GetIsoDayOfWeek(double date);
// 1 for 1 January.
int GetDayOfYear(double date);
// The Monday that begins week 1 of the year (the week holding 4 January).
double GetIsoWeek1Start(int year);
// ISO week: a date before week 1 belongs to the last week of the year before,
// one on or after next year's week 1 is in week 1.
int GetIsoWeekOfYear(double date);

// ---- LIKE ------------------------------------------------------------------

// SQL LIKE of zero-terminated text against pattern: '%' any run (also none),
// '_' one character, every other character compared by the collation of the
// ids (case-sensitive); no escape character.
bool MatchLikePattern(uint16_t languageId, uint16_t sortId, const char* text, const char* pattern);

// ---- Buffers ---------------------------------------------------------------

// Grow-only buffer: size rounded up to a multiple of granularity; when larger
// than capacity the buffer is allocated or grown, new bytes zero. size <= 0
// frees it. Raises ZEFTAR_OSENOMEM when memory runs out. Free with
// SetBufferSize(0, ...).
void SetBufferSize(int64_t size, int64_t granularity, void*& buffer, int64_t& capacity);
void ZeroFillBytes(void* p, uint8_t count);

// Makes dest an exact copy of the list source: the same items in the same
// order, and room for at least as many as source has room for.
template <typename T>
void AssignList(const std::vector<T>& source, std::vector<T>& dest) {
  if (&source == &dest) return;
  dest.clear();
  dest.reserve(source.capacity());
  dest.assign(source.begin(), source.end());
}

// ---- Character classes -----------------------------------------------------

inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
inline bool IsIdentStartChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 128 && u <= 254);
}
inline bool IsIdentChar(char c) { return IsIdentStartChar(c) || IsDigitChar(c); }
inline bool IsIdentExtraChar(char c) { return c == '!' || c == '$' || c == '@'; }

// ---- Minimum and maximum ---------------------------------------------------
// Each gives the first argument unless the second is strictly larger (max) or
// strictly smaller (min).

inline int32_t MaxInteger(int32_t a, int32_t b) { return b > a ? b : a; }
inline int32_t MinInteger(int32_t a, int32_t b) { return b < a ? b : a; }
inline int64_t MaxInt64(int64_t a, int64_t b) { return b > a ? b : a; }
inline int64_t MinInt64(int64_t a, int64_t b) { return b < a ? b : a; }
inline uint16_t MaxWord(uint16_t a, uint16_t b) { return b > a ? b : a; }
inline uint16_t MinWord(uint16_t a, uint16_t b) { return b < a ? b : a; }
inline int16_t MaxSmallInt(int16_t a, int16_t b) { return b > a ? b : a; }
inline int16_t MinSmallInt(int16_t a, int16_t b) { return b < a ? b : a; }
inline TCurrency MaxCurrency(TCurrency a, TCurrency b) { return b > a ? b : a; }
inline TCurrency MinCurrency(TCurrency a, TCurrency b) { return b < a ? b : a; }
inline long double MaxFloat(long double a, long double b) { return b > a ? b : a; }
inline long double MinFloat(long double a, long double b) { return b < a ? b : a; }
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return b > a ? b : a; }
