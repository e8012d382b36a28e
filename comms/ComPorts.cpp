/*
 * Gives each serial device of the machine a lasting COM number and answers questions about the
 * ports from the registry. RefreshComPortMap scans /dev, looks up or assigns the numbers under one
 * key that survives runs, then rebuilds a second key holding just the devices present.
 * GetComPortList and ComPortDevice read that second key without scanning, so they show the state
 * of the last refresh.
 */
#include "comms/ComPorts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/Registry.h"

namespace {

constexpr char kDeviceMapKey[] = "\\Hardware\\DeviceMap\\SerialComm";
// Numbers handed out so far, device path -> number; kept across runs.
constexpr char kAssignmentKey[] = "\\SOFTWARE\\ZRK\\SerialPortNumbers";

// A ttyS node exists for every possible 8250 port; only those whose port
// type is known have hardware behind them.
bool IsRealLegacyPort(const std::string& name) {
  // A file that is missing or holds no number fails the extraction and counts as no port.
  std::ifstream type("/sys/class/tty/" + name + "/type");
  int t = 0;
  return type >> t && t != 0;
}

std::vector<std::string> ScanDevices() {
  std::vector<std::string> devices;
  if (const char* extra = std::getenv("QUORVIX_SERIAL_PORTS")) {
    std::string list = extra;
    size_t pos = 0;
    // An empty item is dropped, so "a::b" gives a and b; after the last item pos becomes size + 1,
    // which ends the loop.
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string::npos) end = list.size();
      std::string d = list.substr(pos, end - pos);
      if (!d.empty()) devices.push_back(d);
      pos = end + 1;
    }
  }
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code passed, a /dev that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = entry.path().filename().string();
    bool legacy = name.rfind("ttyS", 0) == 0;
    if (legacy ? IsRealLegacyPort(name) : (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0))
      found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  for (const std::string& d : found)
    if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
  return devices;
}

}  // namespace

void RefreshComPortMap() {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kAssignmentKey, true)) return;
  std::set<int> used;
  for (const std::string& device : reg.GetValueNames())
    if (reg.GetDataType(device) == TRegDataType::rdInteger) used.insert(reg.ReadInteger(device));

  std::vector<std::pair<std::string, int>> present;
  for (const std::string& device : ScanDevices()) {
    int n;
    if (reg.GetDataType(device) == TRegDataType::rdInteger) {
      n = reg.ReadInteger(device);
    } else {
      // Numbers of absent devices are in the set too: with 1 and 3 taken, a new device gets 2 even
      // if device 3 is unplugged.
      n = 1;
      while (used.count(n)) ++n;
      used.insert(n);
      reg.WriteInteger(device, n);
    }
    present.emplace_back(device, n);
  }
  reg.CloseKey();
  // The device map shows only what is there now.
  reg.DeleteKey(kDeviceMapKey);
  if (!reg.OpenKey(kDeviceMapKey, true)) return;
  for (const auto& [device, n] : present) reg.WriteString(device, "COM" + std::to_string(n));
}

std::vector<std::string> GetComPortList(bool includeNone, bool fullNames) {
  std::vector<std::string> result;
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kDeviceMapKey, false)) return result;
  for (const std::string& name : reg.GetValueNames()) {
    if (reg.GetDataType(name) != TRegDataType::rdString) continue;
    std::string text = reg.ReadString(name);
    if (text.compare(0, 3, "COM") != 0) continue;
    result.push_back(fullNames ? text : text.substr(3));
  }
  // The order is that of text, so COM10 stands before COM2; "None" is put in after the sort to
  // stay in front.
  std::sort(result.begin(), result.end());
  if (includeNone) result.insert(result.begin(), "None");
  return result;
}

std::string ComPortDevice(int number) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kDeviceMapKey, false)) return "";
  std::string want = "COM" + std::to_string(number);
  for (const std::string& name : reg.GetValueNames())
    if (reg.GetDataType(name) == TRegDataType::rdString && reg.ReadString(name) == want) return name;
  return "";
}
