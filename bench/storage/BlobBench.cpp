// BLOB file: writing values over their chains, and reading them from a cold
// and a warm block cache.
#include <benchmark/benchmark.h>

#include "tests/db/storage/BlobTestSupport.h"

namespace {

void BM_WriteValue(benchmark::State& state) {
  TBlobFixture fx;
  fx.Create();
  const std::string value = Pattern(size_t(state.range(0)));
  TBlobReference ref;
  for (auto _ : state) {
    ref = fx.Write(value, ref);
    fx.Commit();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteValue)->Arg(400)->Arg(10 * 494)->Arg(200 * 494);

void BM_ReadValueCold(benchmark::State& state) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference ref = fx.Write(Pattern(size_t(state.range(0))));
  fx.Commit();
  for (auto _ : state) {
    fx.file->ClearBlockCache();
    benchmark::DoNotOptimize(fx.Read(ref));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadValueCold)->Arg(10 * 494)->Arg(60 * 494);

void BM_ReadValueWarm(benchmark::State& state) {
  TBlobFixture fx;
  fx.Create();
  TBlobReference ref = fx.Write(Pattern(size_t(state.range(0))));
  fx.Commit();
  for (auto _ : state) benchmark::DoNotOptimize(fx.Read(ref));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadValueWarm)->Arg(10 * 494)->Arg(60 * 494);

// A value that grows and shrinks by turns: blocks go to the free chain and
// come back from it.
void BM_GrowAndShrink(benchmark::State& state) {
  TBlobFixture fx;
  fx.Create();
  const std::string big = Pattern(20 * 494), small = Pattern(100);
  TBlobReference ref;
  bool grow = true;
  for (auto _ : state) {
    ref = fx.Write(grow ? big : small, ref);
    grow = !grow;
  }
  fx.Commit();
}
BENCHMARK(BM_GrowAndShrink);

}  // namespace
