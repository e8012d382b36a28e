/*
 * Connects, sends and receives over one TCP socket, with poll bounding each wait for the
 * connection or for data. Open tries the resolved addresses in turn and keeps the first that
 * connects. After that a caller alternates Send, WaitForData and Receive. These share fd_ and
 * peerClosed_: a failed transfer sets peerClosed_, which makes Connected() false and ends later
 * calls early, while the descriptor stays open until Close.
 */
#include "db/engine/RemoteSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "db/base/EngineErrors.h"

namespace {

int PollTimeout(uint32_t timeoutMs) {
  // poll takes a negative time-out as "wait without limit", which is what 0 means here. Larger
  // values are capped to fit an int: 3,000,000,000 ms becomes 2,147,483,647.
  if (timeoutMs == 0) return -1;
  return timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : int(timeoutMs);
}

void CaptureSocketError(int error) { SetLastSocketError(uint32_t(error)); }

// One poll, retried when a signal interrupts it. Returns poll's result.
int PollOne(int fd, short events, uint32_t timeoutMs, short& revents) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, PollTimeout(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  revents = p.revents;
  return rc;
}

// A non-blocking connect bounded by the time-out; the socket is blocking
// again afterwards.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, uint32_t timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, address, length);
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
    CaptureSocketError(errno);
    return false;
  }
  // The connection is still under way, even after EINTR: calling connect again would not resume
  // it, so the code waits for the socket to become writable.
  if (rc < 0) {
    short revents = 0;
    rc = PollOne(fd, POLLOUT, timeoutMs, revents);
    if (rc <= 0) {
      CaptureSocketError(rc == 0 ? ETIMEDOUT : errno);
      return false;
    }
    // Writable only says that the attempt has ended. SO_ERROR tells how, so a refused connection
    // is caught here and not taken for a good one.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0) {
      CaptureSocketError(error ? error : errno);
      return false;
    }
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

struct TAddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

TClientSocket::~TClientSocket() { Close(); }

bool TClientSocket::Open(const std::string& host, const std::string& address, int32_t port,
                         const std::string& service, uint32_t timeoutMs) {
  // Drops the former connection first, so a failed Open leaves the socket closed.
  Close();
  const std::string node = host.empty() ? address : host;
  const std::string serviceName = service.empty() ? std::to_string(port) : service;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(node.empty() ? nullptr : node.c_str(), serviceName.c_str(), &hints, &found) != 0) {
    CaptureSocketError(EHOSTUNREACH);
    return false;
  }
  std::unique_ptr<addrinfo, TAddrInfoFree> list(found);
  // Each address gets the full time-out: three silent ones at 2000 ms can take about 6 seconds.
  // The error recorded last is the one that remains.
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      CaptureSocketError(errno);
      continue;
    }
    if (ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutMs)) {
      // Requests are whole messages written at once: send them without
      // waiting to gather more.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = fd;
      peerClosed_ = false;
      return true;
    }
    ::close(fd);
  }
  return false;
}

void TClientSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  peerClosed_ = false;
}

size_t TClientSocket::Send(const void* data, size_t size, uint32_t timeoutMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (Connected() && sent < size) {
    short revents = 0;
    const int rc = PollOne(fd_, POLLOUT, timeoutMs, revents);
    // A time-out ends the send but leaves the socket connected, so a short count alone does not
    // mean that the peer has gone.
    if (rc <= 0) {
      CaptureSocketError(rc == 0 ? ETIMEDOUT : errno);
      break;
    }
    // MSG_NOSIGNAL: a server that went away is a failed send, not SIGPIPE.
    const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      CaptureSocketError(n < 0 ? errno : EPIPE);
      peerClosed_ = true;
      break;
    }
    sent += size_t(n);
  }
  return sent;
}

TClientSocket::TWait TClientSocket::WaitForData(uint32_t timeoutMs) {
  if (!Connected()) return TWait::Closed;
  short revents = 0;
  const int rc = PollOne(fd_, POLLIN, timeoutMs, revents);
  if (rc < 0) {
    CaptureSocketError(errno);
    peerClosed_ = true;
    return TWait::Closed;
  }
  if (rc == 0) return TWait::TimedOut;
  // A hang-up with bytes still queued reads them first; Receive sees the end.
  if (revents & (POLLIN | POLLHUP | POLLERR)) return TWait::Data;
  return TWait::TimedOut;
}

size_t TClientSocket::Receive(void* buffer, size_t size) {
  if (!Connected()) return 0;
  for (;;) {
    // size must be above 0: recv answers 0 for an empty buffer too, and that would be taken for
    // the peer's close.
    const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n < 0 && errno == EINTR) continue;
    // Nothing was queued after all. The result is 0 but the socket still counts as connected, so
    // Connected() tells this from a close.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    CaptureSocketError(n < 0 ? errno : ECONNRESET);
    peerClosed_ = true;
    return 0;
  }
}
