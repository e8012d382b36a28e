#pragma once
// A serial port whose far end is the program itself: tests put bytes on the
// line with Receive and see what was sent through OnSent or TakeSent. It
// lets the receiver and the sequencer run without a device.
#include <string>

#include "comms/SerialPort.h"

class TMemorySerialPort : public TSerialPort {
 public:
  void Open(const std::string& device) override;
  void Close() override;
  bool IsOpen() const override { return Open_; }
  void Send(std::string_view bytes) override;
  std::optional<uint8_t> ReadByte() override;
  void DiscardInput() override;

  // Bytes arriving from the line; fires OnDataAvailable when the port is
  // open. Bytes arriving at a closed port are lost, as on a real line.
  void Receive(std::string_view bytes);
  // Everything sent since the last call.
  std::string TakeSent();
  int DiscardCount() const { return Discards_; }

  // Called with each Send, after the bytes are recorded; a fake peer
  // answers from here.
  std::function<void(std::string_view)> OnSent;

 private:
  bool Open_ = false;
  std::string Incoming_;
  size_t IncomingPos_ = 0;
  std::string Sent_;
  int Discards_ = 0;
};
