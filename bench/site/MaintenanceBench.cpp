// The site's maintenance steps alone, on a site whose log is grown through
// the store to the size a site reaches over years: truncation of the older
// half, repair, optimise, backup and restore, each beside SQLite or zlib.
// Growing a million-row log takes minutes, so --keep FOLDER builds the site
// once into FOLDER and later runs start from a copy of it.
//
//   qv_maint_bench [--log N] [--keep FOLDER]
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/data/DataModule.h"
#include "app/data/DatabaseCommsSiteData.h"
#include "app/shell/AppTexts.h"
#include "bench/site/SiteMaintenance.h"
#include "bench/site/SiteTables.h"
#include "db/components/ZEFTARSession.h"
#include "platform/Messages.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTruncDays = 99;  // the older half of the log's 200 days

double Seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool ParseArgs(int argc, char** argv, int& log, std::string& keep) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < 0 || v > 10000000) return false;
      log = static_cast<int>(v);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

void CopyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  int log = 1000000;
  std::string keep;
  if (!ParseArgs(argc, argv, log, keep)) {
    std::fprintf(stderr, "usage: %s [--log N] [--keep FOLDER]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  RegisterApplicationTexts();
  TTempDir work;
  TScopedRegistry registry;
  auto oldSink = SetMessageSink([](const TMessageRequest&) { return int(mrOk); });
  int faults = 0;
  try {
    const std::string kept = keep.empty() ? std::string() : keep + "/log-" + std::to_string(log);
    const bool reuse = !kept.empty() && fs::exists(kept + "/.complete");
    TDataModule dm(work.path().string() + "/");
    if (reuse) {
      // The module's own data folder, filled from the kept copy before it opens.
      CopyFolder(kept, dm.ConfiguredDataFolder());
      dm.OpenDatabase();
      std::printf("site copied from %s\n", kept.c_str());
    } else {
      dm.OpenDatabase();
      BuildSite(dm, 1, 20);
      const auto start = std::chrono::steady_clock::now();
      TDatabaseCommsSiteData data(dm);
      GrowLog(data, log, 1);
      std::printf("%-28s %9.2f s   (%d rows through the store)\n", "grow the log", Seconds(start), log);
      if (!kept.empty()) {
        dm.CloseDatabase();
        CopyFolder(dm.DataFolder(), kept);
        std::fclose(std::fopen((kept + "/.complete").c_str(), "w"));
        dm.OpenDatabase();
      }
    }
    faults += RunMaintenance(dm, work.path().string(), kTruncDays);
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    ++faults;
  }
  SetMessageSink(oldSink);
  FinalizeSessionList();
  std::printf(faults ? "maintenance: %d faults\n" : "maintenance: every step sound\n", faults);
  return faults ? 1 : 0;
}
