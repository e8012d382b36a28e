/*
 * Keeps the last engine error of the process and a table of error codes with their message texts.
 * RaiseEngineError takes the calling thread's pending OS and socket error numbers, writes them
 * with the context to the shared record and throws an exception built from that record.
 * GetEngineErrorMessage fills a text's placeholders from the same record, so its result fits a
 * code only while the record still holds that error's context.
 */
#include "db/base/EngineErrors.h"

#include <cerrno>
#include <mutex>
#include <string_view>

namespace {

struct TErrorText {
  EngineErrorCode code;
  const char* name;
  const char* text;
  TEngineErrorItem items[3];  // fill the text's %s placeholders, in order
  int itemCount;
};

// More than three items fail to compile; with fewer, itemCount tells how many slots of the array
// are in use.
template <typename... Items>
constexpr TErrorText MakeErrorText(EngineErrorCode code, const char* name, const char* text,
                                   Items... items) {
  return TErrorText{code, name, text, {items...}, static_cast<int>(sizeof...(items))};
}

// __VA_OPT__ leaves out the comma for an error without items, whose text has nothing to fill in.
#define QV_ERROR_TEXT(name, value, text, ...) \
  MakeErrorText(value, #name, text __VA_OPT__(, ) __VA_ARGS__),
constexpr TErrorText kErrorTexts[] = {QV_ENGINE_ERRORS(QV_ERROR_TEXT)};
#undef QV_ERROR_TEXT

constexpr const char* kUnknownErrorText = "An unknown error occurred";

// Compares the low 16 bits only and returns null for a code that is not in the table.
const TErrorText* FindErrorText(uint32_t code) {
  const uint16_t wanted = static_cast<uint16_t>(code);
  for (const TErrorText& entry : kErrorTexts)
    if (entry.code == wanted) return &entry;
  return nullptr;
}

// The one last-error record of the process.
struct TLastError {
  EngineErrorCode code = 0;
  uint32_t osError = 0;
  uint32_t socketError = 0;
  std::string items[7];
};

// Function-local statics, so that errors raised before the engine is started
// (or from static initialisers) still find the record and its lock.
std::recursive_mutex& ErrorLock() {
  // Recursive because RaiseEngineError holds it while the functions it calls lock it again; a
  // plain mutex would deadlock there.
  static std::recursive_mutex lock;
  return lock;
}

TLastError& LastError() {
  static TLastError record;
  return record;
}

// Kept per thread, so a system failure in one thread is not reported with another thread's engine
// error.
thread_local uint32_t tlsOSError = 0;
thread_local uint32_t tlsSocketError = 0;

std::string Cut(const std::string& text, size_t length) {
  return text.size() > length ? text.substr(0, length) : text;
}

// The record keeps the numbers unsigned, but readers expect signed text: 0xFFFFFFFF becomes "-1",
// where "4294967295" would not fit an int32_t.
std::string SignedText(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }

}  // namespace

void EnterEngineErrorLock() { ErrorLock().lock(); }
void LeaveEngineErrorLock() { ErrorLock().unlock(); }

void SetEngineError(uint32_t code, uint32_t osError, uint32_t socketError,
                    const std::string& server, const std::string& user,
                    const std::string& database, const std::string& table,
                    const std::string& field, const std::string& index,
                    const std::string& message) {
  std::lock_guard guard(ErrorLock());
  TLastError& record = LastError();
  record.code = static_cast<EngineErrorCode>(code);
  record.osError = osError;
  record.socketError = socketError;
  const std::string* values[7] = {&server, &user, &database, &table, &field, &index, &message};
  for (int i = 0; i < 7; ++i) record.items[i] = Cut(*values[i], kEngineErrorItemLength);
}

void ClearEngineError() {
  std::lock_guard guard(ErrorLock());
  LastError() = TLastError{};
}

void RaiseEngineError(uint32_t code, const std::string& server, const std::string& user,
                      const std::string& database, const std::string& table,
                      const std::string& field, const std::string& index,
                      const std::string& message) {
  // Held until the exception leaves this function, so no other thread can replace the record
  // between filling and reading it.
  std::lock_guard guard(ErrorLock());
  ClearEngineError();
  const uint32_t socketError = tlsSocketError;
  const uint32_t osError = tlsOSError;
  // Taken once and reset, so that a later error without a system failure does not repeat these
  // numbers.
  tlsSocketError = 0;
  tlsOSError = 0;
  SetEngineError(code & 0xFFFF, osError, socketError, server, user, database, table, field, index,
                 message);
  // The exception is built from the record before the guard lets go.
  RaiseZEFTAREngineError(code);
}

std::string GetEngineErrorContext(int item) {
  std::lock_guard guard(ErrorLock());
  const TLastError& record = LastError();
  if (item >= 0 && item <= 6) return record.items[item];
  if (item == eiOSError) return SignedText(record.osError);
  if (item == eiSocketError) return SignedText(record.socketError);
  return {};
}

std::string GetEngineErrorMessage(uint32_t code) {
  const TErrorText* entry = FindErrorText(code);
  if (!entry || entry->code == ZEFTAR_NONE || entry->code == ZEFTAR_REMOTECALLBACK)
    return kUnknownErrorText;

  std::lock_guard guard(ErrorLock());
  // Placeholders are filled by hand, never through a format routine: the
  // context items are names and texts from outside and may hold '%'.
  std::string result;
  std::string_view text = entry->text;
  int next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Inserted text is not scanned again: "no %s" with the item "a%s" gives "no a%s". A "%s"
    // beyond the entry's items stays as written.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next < entry->itemCount) {
      result += GetEngineErrorContext(entry->items[next++]);
      ++i;
    } else {
      result += text[i];
    }
  }
  return Cut(result, kEngineErrorMessageLength);
}

EngineErrorCode GetEngineErrorCode() {
  std::lock_guard guard(ErrorLock());
  return LastError().code;
}

// Returns an empty string for a code that is not in the table.
std::string GetErrorCodeName(uint32_t code) {
  const TErrorText* entry = FindErrorText(code);
  return entry ? entry->name : "";
}

bool IsEngineErrorCode(uint32_t code) { return FindErrorText(code) != nullptr; }

void SetLastOSError(uint32_t error) { tlsOSError = error; }
uint32_t GetLastOSError() { return tlsOSError; }
// Call this directly after the failing system call, since later library calls may change errno.
void CaptureOSError() { tlsOSError = static_cast<uint32_t>(errno); }
void SetLastSocketError(uint32_t error) { tlsSocketError = error; }
uint32_t GetLastSocketError() { return tlsSocketError; }
