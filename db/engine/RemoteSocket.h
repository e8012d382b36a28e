#pragma once
// The blocking TCP client a remote session talks to its database server
// through. Every wait is bounded by a time-out in milliseconds (0: no
// bound); a socket error is recorded (SetLastSocketError) where it happens
// so the engine error raised for it carries the number.
#include <cstddef>
#include <cstdint>
#include <string>

class TClientSocket {
 public:
  TClientSocket() = default;
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  // Connects to host (else address) at service (else port), trying every
  // address the name resolves to, each within the time-out. False when none
  // answers.
  bool Open(const std::string& host, const std::string& address, int32_t port,
            const std::string& service, uint32_t timeoutMs);
  void Close();
  // Open, and the peer has not been seen to close.
  bool Connected() const { return fd_ >= 0 && !peerClosed_; }

  // Sends all of it unless the connection fails or no byte can be sent for
  // a whole time-out; returns the bytes sent.
  size_t Send(const void* data, size_t size, uint32_t timeoutMs);

  enum class TWait { Data, TimedOut, Closed };
  // Data: bytes (or the peer's close) can be read now. Closed: the
  // connection is gone.
  TWait WaitForData(uint32_t timeoutMs);
  // What is there, at most size bytes, after WaitForData said Data; 0 when
  // the peer closed or the read failed (the socket then counts as closed).
  size_t Receive(void* buffer, size_t size);

 private:
  int fd_ = -1;
  bool peerClosed_ = false;
};
