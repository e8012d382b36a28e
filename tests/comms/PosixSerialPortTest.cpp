// The tty implementation of the serial port, against a pseudo-terminal
// whose master side the test holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "comms/PosixSerialPort.h"
#include "tests/support/ByteText.h"
#include "tests/support/TempDir.h"

namespace {

class TPtyMaster {
 public:
  TPtyMaster() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) std::abort();
    path_ = ::ptsname(fd_);
  }
  ~TPtyMaster() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& SlavePath() const { return path_; }
  void Write(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Reads what the slave side wrote, waiting up to a second for `n` bytes.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      char buf[256];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Everything that a tty in cooked mode would change or swallow: EOF (04),
// interrupt (03), XON/XOFF (11, 13), CR and LF, erase (7F) and NUL.
const std::string kAwkwardBytes = Bytes("04 03 11 13 0D 0A 7F 00 15 06 FF 1A 1C");

TEST(PosixSerialPortTest, RawBytesBothWays) {
  TPtyMaster master;
  TPosixSerialPort port;
  int opened = 0, closed = 0, available = 0;
  port.OnOpened = [&] { ++opened; };
  port.OnClosed = [&] { ++closed; };
  port.OnDataAvailable = [&] { ++available; };
  port.Open(master.SlavePath());
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(port.IsOpen());

  port.Send(kAwkwardBytes);
  EXPECT_EQ(Hex(master.Read(kAwkwardBytes.size())), Hex(kAwkwardBytes));

  EXPECT_FALSE(port.ReadByte());
  EXPECT_FALSE(port.Poll(0));
  master.Write(kAwkwardBytes);
  std::string got;
  while (got.size() < kAwkwardBytes.size() && port.Poll(1000))
    while (std::optional<uint8_t> b = port.ReadByte()) got.push_back(static_cast<char>(*b));
  EXPECT_EQ(Hex(got), Hex(kAwkwardBytes));
  EXPECT_GE(available, 1);

  port.Close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_THROW(port.Send("x"), ESerialPortError);
  EXPECT_FALSE(port.ReadByte());
}

TEST(PosixSerialPortTest, DiscardInputDropsWhatWaits) {
  TPtyMaster master;
  TPosixSerialPort port;
  port.Open(master.SlavePath());
  master.Write("stale");
  ASSERT_TRUE(port.Poll(1000));
  port.DiscardInput();
  EXPECT_FALSE(port.ReadByte());
  master.Write("new");
  ASSERT_TRUE(port.Poll(1000));
  EXPECT_EQ(port.ReadByte(), uint8_t('n'));
}

TEST(PosixSerialPortTest, RefusesWhatIsNoLine) {
  TTempDir dir;
  std::ofstream(dir.file("plain")) << "not a tty";
  TPosixSerialPort port;
  EXPECT_THROW(port.Open(dir.file("plain")), ESerialPortError);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_THROW(port.Open(dir.file("missing")), ESerialPortError);
  EXPECT_FALSE(port.IsOpen());
}

TEST(PosixSerialPortTest, OneLineOneOwner) {
  TPtyMaster master;
  TPosixSerialPort first, second;
  first.Open(master.SlavePath());
  try {
    second.Open(master.SlavePath());
    FAIL() << "a second open of the same line succeeded";
  } catch (const ESerialPortError& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  first.Close();
  EXPECT_NO_THROW(second.Open(master.SlavePath()));
}

TEST(PosixSerialPortTest, LineClosedByTheOtherEndIsReported) {
  TPtyMaster master;
  TPosixSerialPort port;
  port.Open(master.SlavePath());
  master.Write("last");
  // Give the bytes time to cross before the other end goes away.
  ASSERT_TRUE(port.Poll(1000));
  master.Close();
  std::string got;
  while (std::optional<uint8_t> b = port.ReadByte()) got.push_back(static_cast<char>(*b));
  EXPECT_EQ(got, "last");
  EXPECT_FALSE(port.LineClosed());
  // A caller waiting with a long time-out hears of it at once, every time,
  // instead of a poll that returns false without waiting.
  for (int i = 0; i < 2; ++i) {
    try {
      port.Poll(60000);
      FAIL() << "a hung-up line was polled without an error";
    } catch (const ESerialPortError& e) {
      EXPECT_NE(std::string(e.what()).find("closed by the other end"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(port.LineClosed());
  EXPECT_TRUE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.LineClosed() && port.IsOpen());
}

}  // namespace
