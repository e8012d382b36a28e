// The settings file as found on disk: read, every key and value listed and
// read as each kind, one value written back and the file read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/Registry.h"

namespace {

// Visits the key at path and the keys below it down to depth 8; a key that cannot be opened ends
// its branch. Each kind of read has a try of its own, so a value that refuses one is still read as
// the next.
void ReadTree(TRegistry& reg, const std::string& path, int depth) {
  if (depth > 8 || !reg.OpenKey(path, false)) return;
  for (const std::string& name : reg.GetValueNames()) {
    try {
      reg.GetDataType(name);
      reg.ReadString(name);
    } catch (const std::exception&) {
    }
    try {
      reg.ReadInteger(name);
    } catch (const std::exception&) {
    }
    try {
      reg.ReadBinaryData(name);
    } catch (const std::exception&) {
    }
  }
  // The names are taken and the key closed first, because the calls below open other keys on the
  // same reg.
  const std::vector<std::string> keys = reg.GetKeyNames();
  reg.CloseKey();
  for (const std::string& k : keys) ReadTree(reg, path.empty() ? k : path + "\\" + k, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    const std::string f = FuzzFolder().File("settings.reg");
    ::setenv("QUORVIX_REGISTRY", f.c_str(), 1);
    return f;
  }();
  FuzzFolder().Write("settings.reg", std::string_view(reinterpret_cast<const char*>(data), size));
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    ReadTree(reg, "", 0);
    // At most 64 bytes of raw input become the value, with whatever line breaks and quotes they
    // hold.
    if (reg.OpenKey("SOFTWARE\\Fuzz", true)) reg.WriteString("Back", std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
    reg.CloseKey();
    TRegistry again;
    again.SetRootKey(HKEY_LOCAL_MACHINE);
    if (again.OpenKey("SOFTWARE\\Fuzz", false)) again.ReadString("Back");
  } catch (const std::exception&) {
  }
  return 0;
}
