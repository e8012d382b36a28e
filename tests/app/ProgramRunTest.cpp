// The built program itself, started offscreen on a fresh folder: CREATE,
// a scripted login that replaces the built-in password, the main window
// saved as a PNG, and the program ending on its own. A second CREATE on the
// same folder is refused without a login.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

struct TRun {
  int exitCode = -1;
  std::string stderrText;
};

// Runs the program with the arguments and standard input, in folder cwd with
// the given environment additions; ends it by its process id if it outlives
// the time limit.
TRun RunProgram(const std::vector<std::string>& args, const std::string& input,
                const std::filesystem::path& cwd, const std::vector<std::string>& env) {
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    ::close(in[1]);
    ::close(err[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& e : env) {
      if (e[0] == '-') ::unsetenv(e.c_str() + 1);  // "-NAME" removes NAME
      else ::putenv(const_cast<char*>(e.c_str()));
    }
    std::vector<char*> argv;
    std::string program = QV_PROGRAM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  TRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) run.stderrText.append(buf, size_t(n));
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end; stderr:\n" << run.stderrText;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(err[0]);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProgramRun, CreatesLogsInShowsTheMainWindowAndQuits) {
  TTempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "cwd");
  // A pseudo-terminal as the one serial line, so no real port is touched.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",
      "QUORVIX_HOME=" + (dir.path() / "home").string(),
      "QUORVIX_REGISTRY=" + (dir.path() / "settings.reg").string(),
      "XDG_DATA_HOME=" + (dir.path() / "xdg").string(),
      "XDG_RUNTIME_DIR=" + dir.path().string(),
      std::string("QUORVIX_SERIAL_PORTS=") + ::ptsname(master),
  };
  const std::string png = std::string(QV_TEST_BINARY_DIR) + "/program-main-window.png";
  std::filesystem::remove(png);
  TRun first = RunProgram({"CREATE", "--login-stdin", "--snapshot=" + png},
                          "Administrator\ntulip\nFirst-Gate1\nFirst-Gate1\n", dir.path() / "cwd", env);
  EXPECT_EQ(first.exitCode, 0) << first.stderrText;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "home" / "Data"));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  const std::string log = ReadFile(dir.path() / "cwd" / "Debug.txt");
  EXPECT_NE(log.find(",Login Freed\r\n"), std::string::npos);
  EXPECT_NE(log.find(",Main Form Shown\r\n"), std::string::npos);
  for (const char* secret : {"tulip", "First-Gate1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(first.stderrText.find(secret), std::string::npos);
  }
  // The first-time registration of the file types.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "xdg" / "applications" /
                                      "quorvix-vanto-administrator.desktop"));

  TRun second = RunProgram({"create", "--login-stdin"}, "", dir.path() / "cwd", env);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.stderrText.find("sDataAlreadyExists"), std::string::npos) << second.stderrText;
  EXPECT_EQ(ReadFile(dir.path() / "cwd" / "Debug.txt"), "");
  ::close(master);
}

TEST(ProgramRun, WithoutADisplaySaysHowToRunOffscreen) {
  TTempDir dir;
  TRun run = RunProgram({}, "", dir.path(),
                        {"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY",
                         "QUORVIX_HOME=" + dir.path().string(),
                         "QUORVIX_REGISTRY=" + (dir.path() / "settings.reg").string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.stderrText.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << run.stderrText;
}

}  // namespace
