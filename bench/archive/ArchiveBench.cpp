// Backup and restore throughput of the archive component over a site of
// table-like files: text that compresses well and bytes that do not.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "app/data/BackupFile.h"
#include "tests/support/TempDir.h"

namespace {

// 4 << 20 is 4,194,304 bytes. The same constant sizes the source file and the throughput figure,
// so the two stay in step.
constexpr size_t kFileSize = 4 << 20;

void MakeSite(const TTempDir& dir, bool random) {
  std::string bytes(kFileSize, '\0');
  std::mt19937 rng(1);
  // The literal is exactly 30 characters with its newline, so i % 30 covers 0 to 29 and never
  // picks up the terminating zero. The random bytes come from a fixed seed and are the same on
  // each run.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = random ? static_cast<char>(rng()) : "holder card 0123456789 door A\n"[i % 30];
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a backup reads it.
  std::ofstream(dir.file("site.dat"), std::ios::binary) << bytes;
}

void BM_Backup(benchmark::State& state) {
  TTempDir dir;
  MakeSite(dir, state.range(0) != 0);
  TBackupFile archive;
  for (auto _ : state) archive.Backup({dir.file("site.dat")}, dir.file("site.zrkdb"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->ArgName("random")->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  TTempDir dir;
  MakeSite(dir, state.range(0) != 0);
  TBackupFile archive;
  // Made once outside the timed loop, so only Restore is measured.
  archive.Backup({dir.file("site.dat")}, dir.file("site.zrkdb"));
  for (auto _ : state) archive.Restore(dir.file("site.zrkdb"), dir.file("out"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->ArgName("random")->Unit(benchmark::kMillisecond);

}  // namespace
