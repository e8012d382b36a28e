#pragma once
// What the shell's window tests share: a fresh program folder, settings file,
// working directory and desktop data folder per test, message requests
// captured and answered from a script, and communications that only count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/CommsGlue.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"

class TFakeComms : public TCommsControl {
 public:
  bool BusyFlag = false, VisibleFlag = false, Open = false;
  int Number = 0;
  std::vector<int> Refused;  // port numbers that will not open
  int Shown = 0, Activated = 0, Started = 0, Cancelled = 0, Opens = 0;
  std::vector<int> StartedOperations;

  bool Busy() const override { return BusyFlag; }
  bool Visible() const override { return VisibleFlag; }
  int PortNumber() const override { return Number; }
  void SetPortNumber(int n) override { Number = n; }
  bool PortOpen() const override { return Open; }
  // A refused port throws before anything changes, so Open and Opens keep their values and
  // OnCOMOpen stays silent. Otherwise Open is set first, and the handler already sees an open
  // port.
  void OpenPort() override {
    for (int r : Refused)
      if (r == Number) throw std::runtime_error("port refused");
    Open = true;
    ++Opens;
    if (OnCOMOpen) OnCOMOpen();
  }
  void ClosePort() override {
    Open = false;
    if (OnCOMClose) OnCOMClose();
  }
  // Returns at once instead of blocking. It shares StartedOperations with sbOKClick, so the list
  // keeps the order of both kinds of start; the end comes when the test calls Finish.
  void ShowModal() override { ++Shown; StartedOperations.push_back(Operation); }
  void FormActivate() override { ++Activated; }
  void sbOKClick() override { ++Started; StartedOperations.push_back(Operation); }
  void sbCancelClick() override { ++Cancelled; }
  // The operation set last ends, as the communications window reports it.
  void Finish(bool silent) {
    if (OnFinished) OnFinished(Operation, silent);
  }
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    std::filesystem::create_directories(work.path() / "cwd");
    std::filesystem::create_directories(work.path() / "home");
    std::filesystem::create_directories(work.path() / "xdg");
    EXPECT_EQ(::chdir((work.path() / "cwd").c_str()), 0);
    Set("QUORVIX_HOME", (work.path() / "home").string());
    Set("XDG_DATA_HOME", (work.path() / "xdg").string());
    Set("QUORVIX_SERIAL_PORTS", "");
    oldSink_ = SetMessageSink([this](const TMessageRequest& r) {
      messages.push_back(r);
      // With no answer queued, a request that offers No gets No and others get Ok, so an
      // unscripted question is declined.
      if (answers.empty()) return int(r.buttons & mbNo ? mrNo : mrOk);
      int a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  void TearDown() override {
    // The installed sink captures this fixture, so it must be replaced before the fixture goes
    // away.
    SetMessageSink(oldSink_);
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    for (auto& [name, value] : saved_) {
      if (value.first) ::setenv(name.c_str(), value.second.c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    // Only the first change of a name is saved, so repeated calls still restore the value from
    // before the test. The flag tells an unset variable from an empty one.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string Home() const { return (work.path() / "home").string() + "/"; }
  std::string DebugText() const {
    std::ifstream in(work.path() / "cwd" / "Debug.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The messages of the start-up log, without the tick counts.
  std::vector<std::string> DebugMessages() const {
    std::vector<std::string> lines;
    std::stringstream s(DebugText());
    for (std::string line; std::getline(s, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "120,Ready" gives "Ready"; without a comma, npos + 1 wraps to 0 and the line stays whole.
      lines.push_back(line.substr(line.find(',') + 1));
    }
    return lines;
  }
  std::vector<std::string> Constants() const {
    std::vector<std::string> c;
    for (const auto& m : messages) c.push_back(m.constant);
    return c;
  }

  TScopedRegistry registry;
  TTempDir work;
  std::vector<TMessageRequest> messages;
  std::deque<int> answers;

 private:
  std::string oldCwd_;
  TMessageSink oldSink_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};
