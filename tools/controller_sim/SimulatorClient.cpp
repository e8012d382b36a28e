/*
 * Runs the simulator as a child process with a pipe to its standard input and another from its
 * standard output. The constructor forks it and waits for the line naming its pseudo-terminal;
 * after that each Command writes one line and reads one line back, so requests and answers stay
 * paired. ReadLine keeps surplus bytes in Buffer_ for the next call. Stop closes the input pipe,
 * which the simulator takes as its end, and collects the exit status.
 */
#include "tools/controller_sim/SimulatorClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
// Generous: a sanitizer build on a busy machine starts slowly.
constexpr int kStartTimeoutMs = 20000;
constexpr int kCommandTimeoutMs = 10000;
// A sanitizer build checks for leaks on the way out, which takes seconds on a
// loaded machine: only a simulator that is really stuck gets killed.
constexpr int kStopTimeoutMs = 15000;

// Setting the descriptor to -1 makes a second call harmless; the number may by then belong to
// another open file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for the child to end, up to timeoutMs; true when it has.
bool WaitFor(pid_t pid, int& status, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR, such as there being
    // no such child, also ends the wait, and status then keeps its former value.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}
}  // namespace

std::string TControllerSimulatorProcess::ExecutablePath() {
  // The result goes to execv, which does not search PATH, so the variable has to hold a path and
  // not a bare program name.
  if (const char* env = std::getenv("QUORVIX_CONTROLLER_SIM")) return env;
  return QV_CONTROLLER_SIM_PATH;
}

TControllerSimulatorProcess::TControllerSimulatorProcess(const TOptions& options) {
  std::vector<std::string> args{ExecutablePath()};
  if (!options.StateFile.empty()) args.insert(args.end(), {"--state", options.StateFile});
  if (!options.LogFile.empty()) args.insert(args.end(), {"--log", options.LogFile});
  if (options.Pace) args.push_back("--pace");
  // These come last, and the simulator lets a repeated option overwrite the earlier one, so
  // ExtraArgs can override the options above.
  args.insert(args.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs this process starts. A stray copy of
  // the write end would keep the simulator from seeing its input end. The copies dup2 makes below
  // lack the flag and survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  // Taken before the fork so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  Pid_ = ::fork();
  if (Pid_ < 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (Pid_ == 0) {
    // Should the test die without ending us, the kernel does it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal any more; the changed parent id
    // gives that away.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ToChild_ = in[1];
  FromChild_ = out[0];
  try {
    std::string first = ReadLine(kStartTimeoutMs);
    // "pty /dev/pts/5" leaves "/dev/pts/5" once the four leading characters are cut.
    if (first.rfind("pty ", 0) != 0) throw std::runtime_error("controller simulator said: " + first);
    PtyPath_ = first.substr(4);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the child and both pipes are
    // cleaned up here.
    Stop();
    throw;
  }
}

TControllerSimulatorProcess::~TControllerSimulatorProcess() { Stop(); }

std::string TControllerSimulatorProcess::ReadLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t eol = Buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = Buffer_.substr(0, eol);
      Buffer_.erase(0, eol + 1);
      return line;
    }
    // Worked out anew on each pass, so interrupted polls and partial lines do not stretch the
    // total wait beyond timeoutMs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("controller simulator does not answer");
    pollfd p{FromChild_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes round once more, and the check above then throws.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(FromChild_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the simulator's end of the pipe is closed.
    if (n <= 0) throw std::runtime_error("controller simulator ended");
    Buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string TControllerSimulatorProcess::Command(const std::string& line) {
  if (Pid_ < 0) throw std::runtime_error("controller simulator is not running");
  std::string text = line + "\n";
  // A pipe may take only part of a long line, such as a whole state, so writing goes on from where
  // it stopped.
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(ToChild_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("controller simulator does not listen");
    at += static_cast<size_t>(n);
  }
  std::string reply = ReadLine(kCommandTimeoutMs);
  if (reply.rfind("error", 0) == 0) throw std::runtime_error("controller simulator: " + reply);
  return reply;
}

void TControllerSimulatorProcess::HangUp() {
  const std::string reply = Command("hangup");
  if (reply.rfind("ok pty ", 0) != 0) throw std::runtime_error("controller simulator said: " + reply);
  PtyPath_ = reply.substr(7);
}

std::string TControllerSimulatorProcess::DumpState(const std::string& scratchFile) {
  // The simulator answers only after writing the file, so it can be read as soon as Command
  // returns.
  Command("dump " + scratchFile);
  std::ifstream in(scratchFile);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The control channel takes one command per line. JSON allows raw line breaks only between tokens,
// where a space means the same.
std::string TControllerSimulatorProcess::OneLine(const std::string& json) {
  std::string out = json;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

int TControllerSimulatorProcess::Stop() {
  // Later calls, the destructor's among them, return the status already collected.
  if (Pid_ < 0) return Status_;
  // Closing its standard input is the polite way to end it.
  CloseFd(ToChild_);
  if (!WaitFor(Pid_, Status_, kStopTimeoutMs)) {
    ::kill(Pid_, SIGKILL);
    WaitFor(Pid_, Status_, kStopTimeoutMs);
  }
  // Closed only after the wait, so that the simulator can still write its last answers while it
  // ends.
  CloseFd(FromChild_);
  Pid_ = -1;
  return Status_;
}
