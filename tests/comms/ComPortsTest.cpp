/*
 * Lists serial ports from the registry and maps port numbers to device paths. The scoped registry
 * has to exist before anything is registered or refreshed, because the list and the map both work
 * on it. A refresh takes its devices from an environment variable, and the lookups after it answer
 * from what that refresh left behind.
 */
#include "comms/ComPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Registry.h"
#include "tests/support/TempDir.h"

namespace {

using Names = std::vector<std::string>;

void Register(const std::vector<std::pair<std::string, std::string>>& values) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Hardware\\DeviceMap\\SerialComm", true));
  for (const auto& [name, data] : values) reg.WriteString(name, data);
}

// The order is by character, so "COM10" comes before "COM2" because '1' is less than '2'. Cutting
// the prefix keeps that order, "None" goes in front of it, and "LPT1" is left out as it is no COM
// name.
TEST(ComPortList, SortedAsPlainTextWithOrWithoutPrefixAndNone) {
  TScopedRegistry scope;
  Register({{"/dev/a", "COM1"}, {"/dev/b", "COM10"}, {"/dev/c", "COM2"}, {"/dev/d", "LPT1"}});
  struct Case {
    bool includeNone, fullNames;
    Names want;
  } cases[] = {
      {false, true, {"COM1", "COM10", "COM2"}},
      {false, false, {"1", "10", "2"}},
      {true, true, {"None", "COM1", "COM10", "COM2"}},
      {true, false, {"None", "1", "10", "2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetComPortList(c.includeNone, c.fullNames), c.want);
}

TEST(ComPortList, NoRegisteredPortsGivesAnEmptyListEvenWithNone) {
  TScopedRegistry scope;
  EXPECT_TRUE(GetComPortList(true, true).empty());
  EXPECT_EQ(ComPortDevice(1), "");
}

class ComPortMap : public ::testing::Test {
 protected:
  TScopedRegistry scope;
  std::string a = scope.dir().file("ptyA"), b = scope.dir().file("ptyB"), c = scope.dir().file("ptyC");

  // The variable exists just for the length of the refresh, so a later lookup cannot be reading it
  // directly.
  void Refresh(const std::string& ports) {
    ::setenv("QUORVIX_SERIAL_PORTS", ports.c_str(), 1);
    RefreshComPortMap();
    ::unsetenv("QUORVIX_SERIAL_PORTS");
  }
};

TEST_F(ComPortMap, DevicesNamedInTheEnvironmentComeFirst) {
  Refresh(a + ":" + b);
  EXPECT_EQ(ComPortDevice(1), a);
  EXPECT_EQ(ComPortDevice(2), b);
  Names list = GetComPortList(false, true);
  EXPECT_NE(std::find(list.begin(), list.end(), "COM1"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "COM2"), list.end());
}

// The first refresh gives a number 1 and b number 2. Number 1 then stays reserved while a is away,
// and a gets it back on return.
TEST_F(ComPortMap, ADeviceKeepsItsNumberWhenOthersComeAndGo) {
  Refresh(a + ":" + b);
  Refresh(b);
  EXPECT_EQ(ComPortDevice(2), b);
  EXPECT_EQ(ComPortDevice(1), "");  // a is gone for now
  Refresh(c + ":" + b);
  EXPECT_EQ(ComPortDevice(2), b);
  EXPECT_EQ(ComPortDevice(1), "");  // still a's number, not handed to c
  Names list = GetComPortList(false, false);
  EXPECT_EQ(std::find(list.begin(), list.end(), "1"), list.end());
  Refresh(a);
  EXPECT_EQ(ComPortDevice(1), a);
}

}  // namespace
