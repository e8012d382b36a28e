#pragma once
// A serial port over a POSIX tty or pseudo-terminal, opened raw with the
// controller line settings. It has no thread: the owner calls Poll from its
// own loop, and the data-available event fires from inside that call.
#include <string>

#include "comms/SerialPort.h"

class TPosixSerialPort : public TSerialPort {
 public:
  TPosixSerialPort() = default;
  ~TPosixSerialPort() override;
  TPosixSerialPort(const TPosixSerialPort&) = delete;
  TPosixSerialPort& operator=(const TPosixSerialPort&) = delete;

  // Refuses a device that is not a terminal, and a port that another
  // process holds open through this class, as a serial port is one line.
  void Open(const std::string& device) override;
  void Close() override;
  bool IsOpen() const override { return Fd_ >= 0; }
  void Send(std::string_view bytes) override;
  std::optional<uint8_t> ReadByte() override;
  void DiscardInput() override;

  // Waits up to timeoutMs for received bytes; when some are waiting, fires
  // OnDataAvailable and returns true. Throws ESerialPortError (and
  // LineClosed() turns true) when the other end has closed the line and
  // nothing received is left to read; the port stays open until closed.
  bool Poll(int timeoutMs);
  bool LineClosed() const { return LineClosed_; }
  const std::string& Device() const { return Device_; }

 private:
  bool Fill();

  int Fd_ = -1;
  std::string Device_;
  std::string Pending_;  // read from the device, not yet taken by ReadByte
  size_t PendingPos_ = 0;
  bool LineClosed_ = false;
};
