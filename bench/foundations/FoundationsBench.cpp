// Costs of the engine foundations on the hot paths: text comparison by
// language, key images, LIKE and records-bitmap walks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/base/RecordsBitmap.h"

namespace {

// The two texts differ in letter case from the first character and otherwise just in the last
// digit, so with case ignored the comparison has to reach the end to tell them apart.
void BM_CompareLocaleText(benchmark::State& state) {
  const auto languageId = static_cast<uint16_t>(state.range(0));
  const bool noCase = state.range(1) != 0;
  const char* a = "Holder Surname Firstname 0001";
  const char* b = "holder surname firstname 0002";
  for (auto _ : state) benchmark::DoNotOptimize(CompareLocaleText(languageId, 0, a, noCase, 0, b));
}
BENCHMARK(BM_CompareLocaleText)->Args({0, 0})->Args({0, 1})->Args({0x0407, 0})->Args({0x0407, 1});

void BM_StringKeyImage(benchmark::State& state) {
  uint8_t value[31] = "Holder Surname";
  // One byte longer than the 31-byte field, with the first byte set to 1 and the rest zero. The
  // same buffer is rebuilt in every pass.
  uint8_t key[32] = {1};
  for (auto _ : state) {
    BuildFieldKeyImage(fldString, 31, value, key, true, false, 0, 0);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_StringKeyImage);

void BM_MatchLikePattern(benchmark::State& state) {
  const char* text = "the quick brown fox jumps over the lazy dog";
  // The pattern matches: an "o" in "brown", an "e" in "over", then "dog" at the end.
  for (auto _ : state) benchmark::DoNotOptimize(MatchLikePattern(0, 0, text, "%o%e%dog"));
}
BENCHMARK(BM_MatchLikePattern);

// Moving a filtered cursor by one page of records through a large table.
void BM_BitmapFindNext(benchmark::State& state) {
  TRecordsBitmap bitmap;
  constexpr int32_t kRecords = 1'000'000;
  bitmap.SetSize(kRecords);
  // The fixed seed gives the same bitmap on every run. Records count from 1, and density is a
  // percentage: 1 sets about one record in a hundred, 100 sets them all.
  std::mt19937 random(1);
  const auto density = static_cast<uint32_t>(state.range(0));
  for (int32_t r = 1; r <= kRecords; ++r)
    if (random() % 100 < density) bitmap.SetBit(r);
  for (auto _ : state) {
    int32_t recNo = 0, counter = 0;
    // The loop needs no body, as it relies on FindNext to advance and finally return false.
    // Position and counter restart at zero, so passes are comparable.
    while (bitmap.FindNext(recNo, 1000, counter)) {
    }
    benchmark::DoNotOptimize(counter);
  }
}
BENCHMARK(BM_BitmapFindNext)->Arg(1)->Arg(50)->Arg(100);

void BM_BitmapCountSet(benchmark::State& state) {
  TRecordsBitmap bitmap;
  bitmap.SetSize(1'000'000);
  bitmap.SetAll();
  for (auto _ : state) benchmark::DoNotOptimize(bitmap.CountSet());
}
BENCHMARK(BM_BitmapCountSet);

}  // namespace
