#include "comms/PosixSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// A write that cannot go out within this time means the line is stuck
// (a pseudo-terminal whose other end stopped reading).
constexpr int kSendTimeoutMs = 5000;

std::string SystemError(const std::string& what, const std::string& device) {
  return what + " " + device + ": " + std::strerror(errno);
}

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

void ApplyLineSettings(int fd, const TSerialLineSettings& s, const std::string& device) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) throw ESerialPortError(SystemError("not a serial device:", device));
  ::cfmakeraw(&tio);
  speed_t speed = SpeedOf(s.BaudRate);
  if (speed == B0) throw ESerialPortError("unsupported baud rate for " + device);
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (s.DataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  if (s.Parity == 'E' || s.Parity == 'O') tio.c_cflag |= PARENB;
  if (s.Parity == 'O') tio.c_cflag |= PARODD;
  if (s.StopBits == 2) tio.c_cflag |= CSTOPB;
  if (s.HardwareFlowControl) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (s.SoftwareFlowControl) tio.c_iflag |= IXON | IXOFF;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0)
    throw ESerialPortError(SystemError("cannot configure", device));
  // Pseudo-terminals have no modem lines; a refusal there is expected.
  int lines = (s.RaiseDTR ? TIOCM_DTR : 0) | (s.RaiseRTS ? TIOCM_RTS : 0);
  if (lines) ::ioctl(fd, TIOCMBIS, &lines);
}
}  // namespace

TPosixSerialPort::~TPosixSerialPort() {
  if (Fd_ >= 0) {
    ::close(Fd_);
    Fd_ = -1;
  }
}

void TPosixSerialPort::Open(const std::string& device) {
  if (IsOpen()) Close();
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ESerialPortError(SystemError("cannot open", device));
  // The lock goes with the descriptor, so a crashed holder never leaves the
  // port locked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    throw ESerialPortError(err == EWOULDBLOCK ? "serial port " + device + " is in use"
                                              : SystemError("cannot lock", device));
  }
  try {
    ApplyLineSettings(fd, Settings_, device);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::tcflush(fd, TCIOFLUSH);
  Fd_ = fd;
  Device_ = device;
  LineClosed_ = false;
  Pending_.clear();
  PendingPos_ = 0;
  if (OnOpened) OnOpened();
}

void TPosixSerialPort::Close() {
  if (Fd_ < 0) return;
  ::close(Fd_);
  Fd_ = -1;
  Pending_.clear();
  PendingPos_ = 0;
  if (OnClosed) OnClosed();
}

void TPosixSerialPort::Send(std::string_view bytes) {
  if (Fd_ < 0) throw ESerialPortError("serial port is not open");
  while (!bytes.empty()) {
    ssize_t n = ::write(Fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw ESerialPortError(SystemError("cannot write to", Device_));
    pollfd p{Fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, kSendTimeoutMs);
    if (r == 0) throw ESerialPortError("serial port " + Device_ + " does not accept data");
    if (r < 0 && errno != EINTR) throw ESerialPortError(SystemError("cannot write to", Device_));
  }
}

bool TPosixSerialPort::Fill() {
  if (PendingPos_ < Pending_.size()) return true;
  Pending_.clear();
  PendingPos_ = 0;
  if (Fd_ < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(Fd_, buf, sizeof buf);
    if (n > 0) {
      Pending_.assign(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing waiting; EIO: the other end of a pseudo-terminal is
    // gone. Either way there is nothing to read now.
    return false;
  }
}

std::optional<uint8_t> TPosixSerialPort::ReadByte() {
  if (!Fill()) return std::nullopt;
  return static_cast<uint8_t>(Pending_[PendingPos_++]);
}

void TPosixSerialPort::DiscardInput() {
  Pending_.clear();
  PendingPos_ = 0;
  if (Fd_ >= 0) ::tcflush(Fd_, TCIFLUSH);
}

bool TPosixSerialPort::Poll(int timeoutMs) {
  if (Fd_ < 0) return false;
  if (PendingPos_ >= Pending_.size()) {
    pollfd p{Fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) return false;
      throw ESerialPortError(SystemError("cannot wait on", Device_));
    }
    if (r == 0) return false;
    // A hung-up line still delivers what was received before the hang-up;
    // only when nothing is left does the caller hear that the line is gone,
    // instead of a poll that returns at once for ever.
    if (!Fill()) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        LineClosed_ = true;
        throw ESerialPortError("serial line " + Device_ + " was closed by the other end");
      }
      return false;
    }
  }
  if (OnDataAvailable) OnDataAvailable();
  return true;
}
