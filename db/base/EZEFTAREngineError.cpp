/*
 * Turns the engine's shared last-error record into a C++ exception. The public constructor hands
 * its code to Collect, which reads the message, the numbers and the context items, and the private
 * constructor moves them into the exception. The exception holds its own copies, so a later engine
 * error does not change one already thrown.
 */
#include "db/base/EZEFTAREngineError.h"

#include <charconv>

#include "db/base/EngineErrors.h"

namespace {

// The record holds the numbers as decimal text; read them back strictly.
int32_t DecimalItem(int item) {
  const std::string text = GetEngineErrorContext(item);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "-5" gives -5, while "", "12x" and "3000000000" all
  // give 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

struct EZEFTAREngineError::TParts {
  uint16_t code = 0;
  int32_t osError = 0;
  int32_t socketError = 0;
  std::string message;
  std::string items[7];
};

EZEFTAREngineError::TParts EZEFTAREngineError::Collect(uint32_t code) {
  // One bracket for the message and every item, so that they all belong to
  // the same recorded error.
  TEngineErrorLock lock;
  TParts parts;
  parts.code = static_cast<uint16_t>(code);
  parts.message = "ZEFTAR Engine Error # " + std::to_string(parts.code) + " " +
                  GetEngineErrorMessage(parts.code);
  parts.osError = DecimalItem(eiOSError);
  parts.socketError = DecimalItem(eiSocketError);
  // A text's slot here is its item number, so the constructor can pick each one by its ei
  // constant.
  for (int i = 0; i < 7; ++i) parts.items[i] = GetEngineErrorContext(i);
  return parts;
}

EZEFTAREngineError::EZEFTAREngineError(uint32_t code) : EZEFTAREngineError(Collect(code)) {}

EZEFTAREngineError::EZEFTAREngineError(TParts&& parts)
    : EDatabaseError(parts.message),
      errorCode_(parts.code),
      osErrorCode_(parts.osError),
      socketErrorCode_(parts.socketError),
      server_(std::move(parts.items[eiServer])),
      user_(std::move(parts.items[eiUser])),
      database_(std::move(parts.items[eiDatabase])),
      table_(std::move(parts.items[eiTable])),
      field_(std::move(parts.items[eiField])),
      index_(std::move(parts.items[eiIndex])),
      argument_(std::move(parts.items[eiMessage])) {}

void RaiseZEFTAREngineError(uint32_t code) { throw EZEFTAREngineError(code); }
