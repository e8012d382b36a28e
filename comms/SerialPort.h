#pragma once
// The serial line to the controllers, as the protocol code sees it. The
// receiver and the sequencer know only this interface, so they run over a
// tty, a pseudo-terminal, an in-memory pipe or the Qt serial port alike.
//
// Events are delivered on the thread that owns the port (the GUI thread in
// the program); implementations never call them from a thread of their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The line settings of the controller bus. Controllers are fixed to them.
struct TSerialLineSettings {
  int BaudRate = 19200;
  int DataBits = 8;
  char Parity = 'N';
  int StopBits = 1;
  int ReceiveBufferSize = 4096;
  int TransmitBufferSize = 4096;
  bool HardwareFlowControl = false;
  bool SoftwareFlowControl = false;
  bool RaiseDTR = true;
  bool RaiseRTS = true;
};

// A port that cannot be opened, configured or written.
class ESerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSerialPort {
 public:
  virtual ~TSerialPort() = default;

  // Opens the device (a path such as /dev/ttyS0) with the controller line
  // settings; throws ESerialPortError when it cannot. Fires OnOpened.
  virtual void Open(const std::string& device) = 0;
  // Closes the port if open and fires OnClosed; bytes not yet read are lost.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Queues the bytes for transmission; throws ESerialPortError when the port
  // is closed or the line is gone.
  virtual void Send(std::string_view bytes) = 0;
  // The next received byte, or nothing when none is waiting (or the port is
  // closed).
  virtual std::optional<uint8_t> ReadByte() = 0;
  // Throws away everything received and not yet read.
  virtual void DiscardInput() = 0;

  // Received bytes are waiting to be read.
  std::function<void()> OnDataAvailable;
  std::function<void()> OnOpened;
  std::function<void()> OnClosed;

  const TSerialLineSettings& LineSettings() const { return Settings_; }

 protected:
  TSerialLineSettings Settings_;
};
