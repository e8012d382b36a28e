// The simulator as a process: started and ended by its starter, its state
// file, its log, its link and its answers to signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex.h>
#include <cstdio>
#include <sstream>

#include "comms/ControllerMessages.h"
#include "tests/support/HostLine.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/Json.h"
#include "tools/controller_sim/SimulatorClient.h"

namespace {

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so false
// means that the child has ended and was also waited for.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when one whole line of the log matches the extended expression.
// The C library's matcher keeps the test quick to compile.
bool LogHasLine(const std::string& log, const std::string& pattern) {
  regex_t re;
  // REG_NEWLINE lets the added ^ and $ match at line breaks, so the pattern must cover one entire
  // log line. A pattern that does not compile gives false, just like a missing line.
  if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) return false;
  const bool found = regexec(&re, log.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

TEST(SimulatorProcessTest, EndsWhenItsStarterLetsGo) {
  pid_t pid;
  {
    TControllerSimulatorProcess sim;
    // The pid is copied out because the check at the end runs after sim is gone.
    pid = sim.Pid();
    EXPECT_TRUE(Alive(pid));
    EXPECT_EQ(sim.Command("ping"), "ok");
    int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_FALSE(Alive(pid));  // reaped, not a zombie
}

TEST(SimulatorProcessTest, StateFileAtStartAndDumpOnRequest) {
  TTempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator reads it.
  std::ofstream(dir.file("state.json")) << R"({"controllers": [{"address": 5, "version": "207"}]})";
  TControllerSimulatorProcess::TOptions options;
  options.StateFile = dir.file("state.json");
  TControllerSimulatorProcess sim(options);
  THostLine line(sim.PtyPath());
  // 56 is 'V', 32 30 37 the text "207", and 00 80 the memory size with its low byte first: 0x8000
  // or 32768, the default, since the state file names none.
  EXPECT_EQ(line.Exchange(5, EncodeRequest('v')), "reply 56 32 30 37 00 80");
  EXPECT_EQ(line.Exchange(0, EncodeRequest('v'), 200), "");

  TJson dump = TJson::Parse(sim.DumpState(dir.file("dump.json")));
  // The dump lists all 16 addresses in order, absent ones too, so the index is the address.
  const TJson& five = dump.Find("controllers")->Items()[5];
  EXPECT_TRUE(five.Find("present")->AsBool());
  EXPECT_EQ(five.Find("received")->Find("v")->AsInt(), 1);
  EXPECT_FALSE(dump.Find("controllers")->Items()[0].Find("present")->AsBool());

  EXPECT_THROW(sim.Command("load " + dir.file("missing.json")), std::runtime_error);
  EXPECT_THROW(sim.Command("state {\"controllers\": 7}"), std::runtime_error);
  EXPECT_THROW(sim.Command("explode"), std::runtime_error);
  // Still serving after the refusals, with the state it had.
  EXPECT_EQ(line.Exchange(5, EncodeRequest('v')), "reply 56 32 30 37 00 80");
}

TEST(SimulatorProcessTest, BrokenStateFileStopsTheStart) {
  TTempDir dir;
  // Addresses run from 0 to 15, so 99 makes the load throw, and the failure must reach the starter
  // as an exception.
  std::ofstream(dir.file("state.json")) << R"({"controllers": [{"address": 99}]})";
  TControllerSimulatorProcess::TOptions options;
  options.StateFile = dir.file("state.json");
  EXPECT_THROW(TControllerSimulatorProcess{options}, std::runtime_error);
}

TEST(SimulatorProcessTest, LogsEveryFrameWithATimeStamp) {
  TTempDir dir;
  TControllerSimulatorProcess::TOptions options;
  options.LogFile = dir.file("sim.log");
  TControllerSimulatorProcess sim(options);
  {
    THostLine line(sim.PtyPath());
    ASSERT_EQ(line.Exchange(3, EncodeRequest('a')), "reply 41 00 00 00 00");
    // 7F cannot start a frame, so it is logged as noise while the frame behind it is still
    // answered.
    ASSERT_EQ(line.SendRaw("\x7F" + BuildCommandFrame(3, EncodePrepare())), "ACK");
  }
  sim.Stop();
  // The log is read after Stop, when the process has ended and can add nothing more.
  const std::string log = ReadAll(dir.file("sim.log"));
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3} ";
  // The last byte of each logged frame is the exclusive or of its data bytes: 61 and 05 give 64,
  // and in 4C 08 08 the two 08 cancel and leave 4C.
  for (const std::string& line : {
           stamp + "RX 3 a 04 08 03 08 03 02 00 02 61 05 03 64",
           stamp + "TX 04 00 00 00 00 05 00 02 41 00 00 00 00 03 41",
           stamp + "RX noise 7F",
           stamp + "RX 3 L 04 08 03 08 03 03 00 02 4C 08 08 03 4C",
           stamp + "TX 06",
       })
    EXPECT_TRUE(LogHasLine(log, line)) << line << "\nin:\n" << log;
}

// Paced, each answer's last byte is counted with how late it went out
// after its line time (never early), and each report starts the count
// again; unpaced there is nothing to count.
TEST(SimulatorProcessTest, PacingReportCountsAnswersSinceTheLastReport) {
  struct TCase {
    bool pace;
    int answers;
  };
  for (const TCase& c : {TCase{true, 2}, TCase{false, 0}}) {
    SCOPED_TRACE(c.pace ? "paced" : "unpaced");
    TControllerSimulatorProcess::TOptions options;
    options.Pace = c.pace;
    TControllerSimulatorProcess sim(options);
    {
      THostLine line(sim.PtyPath());
      ASSERT_EQ(line.Exchange(3, EncodeRequest('a')), "reply 41 00 00 00 00");
      ASSERT_EQ(line.SendRaw(BuildCommandFrame(3, EncodePrepare())), "ACK");
    }
    const std::string first = sim.Command("pacing");
    long long answers = -1, figures[4] = {-1, -1, -1, -1}, max = -1;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result, hence six
    // conversions for seven arguments. Comparing it with the length rejects text after the last
    // figure.
    ASSERT_EQ(std::sscanf(first.c_str(), "ok answers %lld late_us mean %lld median %lld p90 %lld p99 %lld max %lld%n",
                          &answers, &figures[0], &figures[1], &figures[2], &figures[3], &max, &used),
              6)
        << first;
    ASSERT_EQ(static_cast<size_t>(used), first.size()) << first;
    EXPECT_EQ(answers, c.answers);
    for (long long figure : figures) EXPECT_GE(figure, 0) << first;
    EXPECT_GE(max, 0) << first;
    // The first report has reset the count and no answer has gone out since, so even the paced
    // case reads 0 here. Searching backwards from position 0 tests the prefix only.
    EXPECT_EQ(sim.Command("pacing").rfind("ok answers 0 ", 0), 0u);
    sim.Stop();
  }
}

TEST(SimulatorProcessTest, LinkAndDumpOnExitWhenTerminated) {
  TTempDir dir;
  const std::string link = dir.file("ttyCTRL");
  TControllerSimulatorProcess::TOptions options;
  options.ExtraArgs = {"--link", link, "--dump-on-exit", dir.file("last.json")};
  TControllerSimulatorProcess sim(options);
  EXPECT_EQ(std::filesystem::read_symlink(link), sim.PtyPath());
  {
    THostLine line(link);
    EXPECT_EQ(line.Exchange(2, EncodeHolder({4, 1234, false, 1, 2})), "ACK");
  }
  ASSERT_EQ(::kill(sim.Pid(), SIGTERM), 0);
  // WIFEXITED is false for a process killed by a signal, so this shows that SIGTERM was handled
  // and led to an ordinary exit.
  int status = sim.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // symlink_status looks at the link itself. Following it would report a link left behind as
  // missing once the terminal it names is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  TJson last = TJson::Parse(ReadAll(dir.file("last.json")));
  EXPECT_EQ(last.Find("controllers")->Items()[2].Find("holders")->Items()[0].Find("card")->AsInt(), 1234);
}

TEST(SimulatorProcessTest, HostCanReopenTheLine) {
  TControllerSimulatorProcess sim;
  // The line closes at the end of each round and is opened again by the next. The round also
  // serves as the address, so controllers 0, 1 and 2 answer in turn.
  for (int round = 0; round < 3; ++round) {
    THostLine line(sim.PtyPath());
    EXPECT_EQ(line.Exchange(round, EncodeRequest('a')), "reply 41 00 00 00 00") << round;
  }
}

}  // namespace
