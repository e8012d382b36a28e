#pragma once
// The controller line over Qt's serial port, for the program: its events
// arrive through the GUI thread's event loop like every other event of the
// communications window.
#include <QObject>
#include <QSerialPort>
#include <QByteArray>

#include "comms/SerialPort.h"

class TQtSerialPort : public QObject, public TSerialPort {
  Q_OBJECT
 public:
  explicit TQtSerialPort(QObject* parent = nullptr);
  ~TQtSerialPort() override;

  // A device path (/dev/ttyS0, a pseudo-terminal) or a port name.
  void Open(const std::string& device) override;
  void Close() override;
  bool IsOpen() const override { return Port_.isOpen(); }
  void Send(std::string_view bytes) override;
  std::optional<uint8_t> ReadByte() override;
  void DiscardInput() override;

 private:
  void OnReadyRead();
  void OnError(QSerialPort::SerialPortError error);
  // The other end is gone: hung up, or the device failed.
  bool LineGone();

  QSerialPort Port_;
  QByteArray Pending_;  // taken from the port, not yet read
  qsizetype PendingPos_ = 0;
  int Openings_ = 0;  // a close asked for by an error is for this opening only
};
