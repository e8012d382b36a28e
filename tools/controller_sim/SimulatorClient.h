#pragma once
// Starts the controller simulator as a child process for a test, talks to
// it over its control channel, and ends it by its process id when done,
// so that no simulator outlives the test that started it.
#include <sys/types.h>

#include <string>
#include <vector>

class TControllerSimulatorProcess {
 public:
  struct TOptions {
    std::string StateFile;  // --state
    std::string LogFile;    // --log
    bool Pace = false;      // --pace
    std::vector<std::string> ExtraArgs;
  };

  // Starts the simulator and waits until its pseudo-terminal is there.
  // Throws std::runtime_error when it cannot start.
  TControllerSimulatorProcess() : TControllerSimulatorProcess(TOptions{}) {}
  explicit TControllerSimulatorProcess(const TOptions& options);
  ~TControllerSimulatorProcess();
  TControllerSimulatorProcess(const TControllerSimulatorProcess&) = delete;
  TControllerSimulatorProcess& operator=(const TControllerSimulatorProcess&) = delete;

  const std::string& PtyPath() const { return PtyPath_; }
  pid_t Pid() const { return Pid_; }

  // Sends one control line and returns the simulator's answer; throws
  // std::runtime_error when it answers with an error or not in time.
  std::string Command(const std::string& line);
  void LoadState(const std::string& json) { Command("state " + OneLine(json)); }
  void SetFaults(const std::string& jsonArray) { Command("faults " + OneLine(jsonArray)); }
  // Closes the line under whoever has it open, as a cable pulled out would,
  // and offers a new one (PtyPath changes); the controllers keep their state.
  void HangUp();
  // The state as JSON text, written through a file beside `scratchFile`.
  std::string DumpState(const std::string& scratchFile);

  // Asks the simulator to end, and kills it if it does not within a second.
  // Returns its exit status as waitpid gives it.
  int Stop();

  // Where the executable is: QUORVIX_CONTROLLER_SIM, else the build's copy.
  static std::string ExecutablePath();

 private:
  static std::string OneLine(const std::string& json);
  std::string ReadLine(int timeoutMs);

  pid_t Pid_ = -1;
  int ToChild_ = -1;
  int FromChild_ = -1;
  std::string Buffer_;
  std::string PtyPath_;
  int Status_ = 0;
};
