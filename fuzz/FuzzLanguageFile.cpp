// A language file beside the program: scanned, made the active language,
// and a text of it formatted with arguments of every kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/Language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    RegisterLanguageDefaults({{"SFUZZTEXT", "Fuzz %d of %s at %f"}});
    return true;
  }();
  (void)registered;
  FuzzFolder().Write("Fuzz.lng", std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    TLanguageManager& m = LangManager();
    m.ScanForLangFiles(FuzzFolder().Path());
    if (m.LanguageNames().size() > 1) m.SetLanguageIndex(1);
    LangText("SFUZZTEXT", {1, "two", 3.5, 1e300, -7});
    m.SetLanguageIndex(0);
  } catch (const std::exception&) {
  }
  // The file's text as a format of its own.
  FormatText(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096)),
             {1, "two", 3.5, 1e300, -7, "x"});
  return 0;
}
