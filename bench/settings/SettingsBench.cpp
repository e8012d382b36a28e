// Reading a setting re-checks the settings file for changes made by another
// process; this keeps an eye on what that costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"

static void BM_ReadValue(benchmark::State& state) {
  auto file = std::filesystem::temp_directory_path() / "qv-bench-registry.reg";
  ::setenv("QUORVIX_REGISTRY", file.c_str(), 1);
  TZRKToolbox t;
  t.SetApplicationName(kDataAppName);
  t.WriteValue(kTruncDays, TVariant::Byte(90));
  for (auto _ : state) benchmark::DoNotOptimize(t.ReadValue(kTruncDays, TVariant::Byte(1)));
  std::filesystem::remove(file);
}
BENCHMARK(BM_ReadValue);
