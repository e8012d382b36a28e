#pragma once
// The exception through which every engine error reaches the components and
// the application. It is built from the engine's last-error record at the
// moment of raising (see EngineErrors.h), and its text reads
// "ZEFTAR Engine Error # <code> <message>".
#include <cstdint>
#include <string>

#include "platform/DatabaseError.h"

class EZEFTAREngineError : public EDatabaseError {
 public:
  // Takes the low 16 bits of code, the code's message and the context of the
  // last recorded engine error.
  explicit EZEFTAREngineError(uint32_t code);

  uint16_t ErrorCode() const { return errorCode_; }
  int32_t OSErrorCode() const { return osErrorCode_; }
  int32_t SocketErrorCode() const { return socketErrorCode_; }
  const std::string& ErrorServer() const { return server_; }
  const std::string& ErrorUser() const { return user_; }
  const std::string& ErrorDatabase() const { return database_; }
  const std::string& ErrorTable() const { return table_; }
  const std::string& ErrorField() const { return field_; }
  const std::string& ErrorIndex() const { return index_; }
  const std::string& ErrorArgument() const { return argument_; }

 private:
  struct TParts;
  static TParts Collect(uint32_t code);
  explicit EZEFTAREngineError(TParts&& parts);

  uint16_t errorCode_ = 0;
  int32_t osErrorCode_ = 0;
  int32_t socketErrorCode_ = 0;
  std::string server_, user_, database_, table_, field_, index_, argument_;
};

// Builds EZEFTAREngineError for code from the last-error record and throws it.
// RaiseEngineError calls it with the record filled and the lock held; the
// BLOB stream calls it for a result code without a new record.
[[noreturn]] void RaiseZEFTAREngineError(uint32_t code);
