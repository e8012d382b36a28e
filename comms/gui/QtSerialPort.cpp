#include "comms/gui/QtSerialPort.h"

#include <poll.h>

TQtSerialPort::TQtSerialPort(QObject* parent) : QObject(parent) {
  connect(&Port_, &QSerialPort::readyRead, this, &TQtSerialPort::OnReadyRead);
  connect(&Port_, &QSerialPort::errorOccurred, this, &TQtSerialPort::OnError);
}

TQtSerialPort::~TQtSerialPort() {
  Port_.disconnect(this);
  if (Port_.isOpen()) Port_.close();
}

void TQtSerialPort::Open(const std::string& device) {
  if (IsOpen()) Close();
  Port_.setPortName(QString::fromStdString(device));
  Port_.setReadBufferSize(Settings_.ReceiveBufferSize);
  if (!Port_.open(QIODevice::ReadWrite))
    throw ESerialPortError("cannot open " + device + ": " + Port_.errorString().toStdString());
  bool ok = Port_.setBaudRate(Settings_.BaudRate) && Port_.setDataBits(QSerialPort::Data8) &&
            Port_.setParity(QSerialPort::NoParity) && Port_.setStopBits(QSerialPort::OneStop) &&
            Port_.setFlowControl(QSerialPort::NoFlowControl);
  if (!ok) {
    std::string why = Port_.errorString().toStdString();
    Port_.close();
    throw ESerialPortError("cannot configure " + device + ": " + why);
  }
  // A pseudo-terminal has no modem lines; their refusal is no failure.
  Port_.setDataTerminalReady(Settings_.RaiseDTR);
  Port_.setRequestToSend(Settings_.RaiseRTS);
  Port_.clearError();
  ++Openings_;
  Pending_.clear();
  PendingPos_ = 0;
  if (OnOpened) OnOpened();
}

void TQtSerialPort::Close() {
  if (!Port_.isOpen()) return;
  Port_.close();
  Pending_.clear();
  PendingPos_ = 0;
  if (OnClosed) OnClosed();
}

void TQtSerialPort::Send(std::string_view bytes) {
  if (!Port_.isOpen()) throw ESerialPortError("serial port is not open");
  qint64 n = Port_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  if (n != static_cast<qint64>(bytes.size()))
    throw ESerialPortError("cannot write to " + Port_.portName().toStdString() + ": " +
                           Port_.errorString().toStdString());
  // Out now rather than on a later turn of the event loop: a repaint of the
  // window would otherwise stand between every answer and the next frame.
  Port_.flush();
}

std::optional<uint8_t> TQtSerialPort::ReadByte() {
  if (PendingPos_ >= Pending_.size()) {
    if (!Port_.isOpen()) return std::nullopt;
    Pending_ = Port_.readAll();
    PendingPos_ = 0;
    if (Pending_.isEmpty()) return std::nullopt;
  }
  return static_cast<uint8_t>(Pending_[PendingPos_++]);
}

void TQtSerialPort::DiscardInput() {
  Pending_.clear();
  PendingPos_ = 0;
  if (!Port_.isOpen()) return;
  Port_.clear(QSerialPort::Input);
  Port_.readAll();
}

void TQtSerialPort::OnReadyRead() {
  if (OnDataAvailable) OnDataAvailable();
}

void TQtSerialPort::OnError(QSerialPort::SerialPortError error) {
  // The device went away (unplugged, the other end of a pseudo-terminal
  // closed): the port is closed, which the main window shows, rather than
  // left open on a descriptor that reports the same failure for ever.
  // Closed from the event loop, not from inside the port's own read or
  // write that reported it, and with whatever was received still readable
  // until then.
  if (error != QSerialPort::ResourceError) return;
  QMetaObject::invokeMethod(
      this,
      [this, opening = Openings_] {
        if (opening != Openings_) return;  // a port opened since
        if (LineGone()) {
          Close();
          return;
        }
        // A read that found nothing after all (input discarded between the
        // wake-up and the read) is reported the same way; the line is still
        // there and stays open.
        Port_.clearError();
      },
      Qt::QueuedConnection);
}

bool TQtSerialPort::LineGone() {
  if (!Port_.isOpen()) return false;
  pollfd p{static_cast<int>(Port_.handle()), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
