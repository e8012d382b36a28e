// qv_controller_sim: controllers 0 to 15 on a pseudo-terminal, for testing
// the program's communications without hardware. A test tool, not part of
// the product.
//
// It prints "pty <path>" as its first line, then reads control commands on
// standard input, one a line, and answers each with "ok" or "error <why>":
//   ping                 is it alive
//   load <file>          replace the whole state from a JSON file
//   state <json>         the same from JSON on the line
//   faults <json array>  replace the misbehaviour switches
//   dump <file>          write the state as JSON
//   hangup               close the line (answers not yet sent are lost),
//                        then offer a new one: "ok pty <path>"
//   quit                 end
// The end of standard input ends it too, so it never outlives the process
// that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comms/Frame.h"
#include "platform/AtomicFile.h"
#include "tools/controller_sim/ControllerSimulator.h"

namespace {

// One byte on the line: a start bit, 8 data bits, a stop bit at 19200 baud.
constexpr int64_t kBitsPerByte = 10;
constexpr int64_t kBaud = 19200;

// When the last bit of the first `bytes` bytes of an answer has left the
// line, counted from the moment its first start bit would begin. Rounded up:
// a byte is never handed to the reader before its ten bits could have
// arrived. (10 bits at 19200 baud are 520.83 us; rounding each byte down
// would let a long answer run ahead of the line.)
int64_t LineTimeUs(size_t bytes) {
  return (static_cast<int64_t>(bytes) * kBitsPerByte * 1000000 + kBaud - 1) / kBaud;
}

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 0;
  [[maybe_unused]] ssize_t n = ::write(SignalPipe[1], &c, 1);
}

struct TOptions {
  std::string StateFile;
  std::string DumpOnExit;
  std::string LogFile;
  std::string Link;
  bool Pace = false;
  bool Control = true;
};

const char kUsage[] =
    "usage: qv_controller_sim [--state FILE] [--dump-on-exit FILE] [--log FILE|-]\n"
    "                         [--pace] [--link PATH] [--no-control]\n";

bool ParseArgs(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--state") { if (!value(o.StateFile)) return false; }
    else if (a == "--dump-on-exit") { if (!value(o.DumpOnExit)) return false; }
    else if (a == "--log") { if (!value(o.LogFile)) return false; }
    else if (a == "--link") { if (!value(o.Link)) return false; }
    else if (a == "--pace") o.Pace = true;
    else if (a == "--no-control") o.Control = false;
    else return false;
  }
  return true;
}

class TLog {
 public:
  void Open(const std::string& path) {
    if (path.empty()) return;
    File_ = path == "-" ? stderr : std::fopen(path.c_str(), "a");
    if (!File_) throw std::runtime_error("cannot open log " + path + ": " + std::strerror(errno));
  }
  ~TLog() {
    if (File_ && File_ != stderr) std::fclose(File_);
  }
  void Line(const std::string& text) {
    if (!File_) return;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::fprintf(File_, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1000000, text.c_str());
    std::fflush(File_);
  }

 private:
  FILE* File_ = nullptr;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t LocalSecondsSince2000() {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  TControllerClock c;
  c.Year = local.tm_year + 1900;
  c.Month = local.tm_mon + 1;
  c.Day = local.tm_mday;
  c.Hour = local.tm_hour;
  c.Minute = local.tm_min;
  c.Second = local.tm_sec;
  return TControllerSimulator::SecondsOf(c);
}

// Answers waiting to go out, in order; a late answer holds back the ones
// behind it, as it would on one line.
struct TPendingOutput {
  int64_t DueUs;
  std::string Bytes;
  size_t Sent = 0;
};

class TSimulatorProcess {
 public:
  TSimulatorProcess(const TOptions& options) : Options_(options), Sim_(LocalSecondsSince2000()) {}

  int Run() {
    Log_.Open(Options_.LogFile);
    Sim_.Log = [this](const std::string& line) { Log_.Line(line); };
    if (!Options_.StateFile.empty()) Sim_.Load(TJson::Parse(ReadFile(Options_.StateFile)), 0);
    OpenPty();
    Start_ = std::chrono::steady_clock::now();
    std::printf("pty %s\n", SlavePath_.c_str());
    std::fflush(stdout);
    Log_.Line("started on " + SlavePath_);
    Loop();
    Log_.Line("ending");
    if (!Options_.DumpOnExit.empty()) DumpTo(Options_.DumpOnExit);
    if (!Options_.Link.empty()) ::unlink(Options_.Link.c_str());
    return 0;
  }

 private:
  int64_t NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start_)
        .count();
  }

  void OpenPty() {
    Master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (Master_ < 0 || ::grantpt(Master_) != 0 || ::unlockpt(Master_) != 0)
      throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    SlavePath_ = ::ptsname(Master_);
    // Holding the other end open keeps the line up between the host's
    // opens; raw from the start, so that no byte is echoed or translated
    // before the host configures it.
    Slave_ = ::open(SlavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Slave_ < 0) throw std::runtime_error("cannot open " + SlavePath_);
    termios tio{};
    ::tcgetattr(Slave_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    ::tcsetattr(Slave_, TCSANOW, &tio);
    if (!Options_.Link.empty()) {
      ::unlink(Options_.Link.c_str());
      if (::symlink(SlavePath_.c_str(), Options_.Link.c_str()) != 0)
        throw std::runtime_error("cannot link " + Options_.Link + ": " + std::strerror(errno));
    }
  }

  // The far end of the line goes away: the host's open device reports it,
  // and whatever was still to go out never arrives. The controllers keep
  // their state; a new line takes its place.
  void HangUp() {
    Log_.Line("hang up " + SlavePath_);
    ::close(Master_);
    ::close(Slave_);
    Master_ = Slave_ = -1;
    Out_.clear();
    InboundFreeUs_ = 0;
    OpenPty();
    Log_.Line("line " + SlavePath_);
  }

  void DumpTo(const std::string& path) {
    std::string error;
    if (!WriteFileAtomically(path, Sim_.Dump(NowUs() / 1000).Dump(), &error)) throw std::runtime_error(error);
  }

  std::string Command(const std::string& line) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    const int64_t nowMs = NowUs() / 1000;
    if (verb == "ping") return "ok";
    if (verb == "quit") {
      Running_ = false;
      return "ok";
    }
    if (verb == "pacing") return PacingReport();
    if (verb == "hangup") {
      HangUp();
      return "ok pty " + SlavePath_;
    }
    if (verb == "load") Sim_.Load(TJson::Parse(ReadFile(arg)), nowMs);
    else if (verb == "state") Sim_.Load(TJson::Parse(arg), nowMs);
    else if (verb == "faults") Sim_.Faults() = TControllerSimulator::LoadFaults(TJson::Parse(arg));
    else if (verb == "dump") DumpTo(arg);
    else return "error unknown command " + verb;
    Log_.Line("control: " + verb);
    return "ok";
  }

  void ReadControl() {
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      Running_ = false;  // whoever started us is gone
      return;
    }
    ControlLine_.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = ControlLine_.find('\n')) != std::string::npos) {
      std::string line = ControlLine_.substr(0, eol);
      ControlLine_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string reply;
      try {
        reply = Command(line);
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what();
      }
      std::printf("%s\n", reply.c_str());
      std::fflush(stdout);
    }
  }

  void ReadLine() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(Master_, buf, sizeof buf);
      if (n > 0) {
        const int64_t nowUs = NowUs();
        // Paced, the controllers hear the host at line speed too: the bytes
        // of a pseudo-terminal arrive at once, but an answer can start only
        // once the frame it answers could have arrived whole.
        int64_t heardUs = nowUs;
        if (Options_.Pace) {
          InboundFreeUs_ = std::max(InboundFreeUs_, nowUs) + LineTimeUs(static_cast<size_t>(n));
          heardUs = InboundFreeUs_;
        }
        for (TSimulatorOutput& o : Sim_.Receive(std::string_view(buf, static_cast<size_t>(n)), nowUs / 1000))
          Queue(std::max(o.DueMs * 1000, heardUs), std::move(o.Bytes));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  void Queue(int64_t dueUs, std::string bytes) {
    if (bytes.empty()) return;
    if (!Out_.empty()) dueUs = std::max(dueUs, Out_.back().DueUs);
    Out_.push_back({dueUs, std::move(bytes)});
  }

  // Writes what is due; returns microseconds until more falls due, or -1.
  int64_t WriteDue() {
    while (!Out_.empty()) {
      TPendingOutput& o = Out_.front();
      const int64_t nowUs = NowUs();
      if (nowUs < o.DueUs) return o.DueUs - nowUs;
      size_t allowed = o.Bytes.size() - o.Sent;
      if (Options_.Pace) {
        // A byte reaches the reader only once all of its bits are on the
        // line: the first one LineTimeUs(1) after the answer falls due.
        size_t whole = o.Sent;
        while (whole < o.Bytes.size() && o.DueUs + LineTimeUs(whole + 1) <= nowUs) ++whole;
        allowed = whole - o.Sent;
        if (allowed == 0) return o.DueUs + LineTimeUs(o.Sent + 1) - nowUs;
      }
      ssize_t n = ::write(Master_, o.Bytes.data() + o.Sent, allowed);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return 1000;
        Log_.Line(std::string("TX failed: ") + std::strerror(errno));
        Out_.pop_front();
        continue;
      }
      if (o.Sent == 0) Log_.Line("TX " + HexBytes(o.Bytes));
      o.Sent += static_cast<size_t>(n);
      if (o.Sent < o.Bytes.size()) continue;
      int64_t end = Options_.Pace ? o.DueUs + LineTimeUs(o.Bytes.size()) : nowUs;
      if (Options_.Pace) LastByteLateUs_.push_back(nowUs - end);
      Out_.pop_front();
      // Paced bytes keep their spacing across answers.
      if (!Out_.empty()) Out_.front().DueUs = std::max(Out_.front().DueUs, end);
    }
    return -1;
  }

  // How late the last byte of each answer went out after its line time, since
  // the last report: what the pacing adds to every exchange beyond the line.
  std::string PacingReport() {
    std::vector<int64_t> late;
    late.swap(LastByteLateUs_);
    std::sort(late.begin(), late.end());
    auto at = [&](double q) { return late.empty() ? 0 : late[static_cast<size_t>(q * double(late.size() - 1))]; };
    int64_t sum = 0;
    for (int64_t l : late) sum += l;
    return "ok answers " + std::to_string(late.size()) + " late_us mean " +
           std::to_string(late.empty() ? 0 : sum / static_cast<int64_t>(late.size())) + " median " +
           std::to_string(at(0.5)) + " p90 " + std::to_string(at(0.9)) + " p99 " + std::to_string(at(0.99)) +
           " max " + std::to_string(at(1.0));
  }

  void Loop() {
    while (Running_) {
      int64_t waitUs = WriteDue();
      if (Sim_.HasPartialFrame()) {
        int64_t gapUs = TControllerSimulator::kFrameGapMs * 1000;
        waitUs = waitUs < 0 ? gapUs : std::min(waitUs, gapUs);
      }
      pollfd fds[3] = {{Master_, POLLIN, 0}, {SignalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      nfds_t count = Options_.Control ? 3 : 2;
      timespec ts{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000 * 1000)};
      int r = ::ppoll(fds, count, waitUs < 0 ? nullptr : &ts, nullptr);
      if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      if (r > 0) {
        if (fds[1].revents) {
          Running_ = false;
          break;
        }
        if (fds[0].revents & POLLIN) ReadLine();
        if (count == 3 && fds[2].revents) ReadControl();
      }
      Sim_.Idle(NowUs() / 1000);
    }
  }

  TOptions Options_;
  TControllerSimulator Sim_;
  TLog Log_;
  int Master_ = -1;
  int Slave_ = -1;
  std::string SlavePath_;
  std::chrono::steady_clock::time_point Start_;
  std::deque<TPendingOutput> Out_;
  int64_t InboundFreeUs_ = 0;  // when the host's bytes so far have all arrived
  std::vector<int64_t> LastByteLateUs_;
  std::string ControlLine_;
  bool Running_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Paced, each byte falls due at its own microsecond: the system's default
  // slack for timed waits (50 us) would come on top of every answer.
  if (options.Pace) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  try {
    return TSimulatorProcess(options).Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_controller_sim: %s\n", e.what());
    return 1;
  }
}
