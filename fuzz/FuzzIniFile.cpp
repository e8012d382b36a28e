// The defaults file beside the program: read and looked up.
#include <cstdint>
#include <string_view>

#include "app/data/IniFile.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFolder().Write("Defaults.ini", std::string_view(reinterpret_cast<const char*>(data), size));
  TIniFile ini(FuzzFolder().File("Defaults.ini"));
  ini.ReadString("General", "Language", "");
  ini.ReadString("", "", "none");
  return 0;
}
