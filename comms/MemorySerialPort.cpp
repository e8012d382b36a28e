/*
 * Plays both ends of the line with two strings. Receive queues bytes and signals, and ReadByte
 * takes them one at a time; Send records bytes and hands them to OnSent, whose handler may answer
 * with Receive from inside the call.
 */
#include "comms/MemorySerialPort.h"

void TMemorySerialPort::Open(const std::string&) {
  Open_ = true;
  if (OnOpened) OnOpened();
}

void TMemorySerialPort::Close() {
  // A second Close fires no second OnClosed.
  if (!Open_) return;
  Open_ = false;
  Incoming_.clear();
  IncomingPos_ = 0;
  if (OnClosed) OnClosed();
}

void TMemorySerialPort::Send(std::string_view bytes) {
  if (!Open_) throw ESerialPortError("serial port is not open");
  Sent_.append(bytes);
  if (OnSent) OnSent(bytes);
}

std::optional<uint8_t> TMemorySerialPort::ReadByte() {
  if (!Open_ || IncomingPos_ >= Incoming_.size()) return std::nullopt;
  uint8_t b = static_cast<uint8_t>(Incoming_[IncomingPos_++]);
  // Starting afresh once the last byte is taken keeps the consumed bytes from piling up.
  if (IncomingPos_ == Incoming_.size()) {
    Incoming_.clear();
    IncomingPos_ = 0;
  }
  return b;
}

void TMemorySerialPort::DiscardInput() {
  Incoming_.clear();
  IncomingPos_ = 0;
  ++Discards_;
}

void TMemorySerialPort::Receive(std::string_view bytes) {
  if (!Open_) return;
  Incoming_.append(bytes);
  if (OnDataAvailable) OnDataAvailable();
}

std::string TMemorySerialPort::TakeSent() {
  std::string sent;
  sent.swap(Sent_);
  return sent;
}
