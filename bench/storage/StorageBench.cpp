// The file layer under the table files: positioned page transfers through a
// handler (memory and disk), the lock and unlock pair every record edit
// makes, and whole-buffer compression of a remote payload.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "db/storage/Compression.h"
#include "db/storage/FileHandler.h"
#include "db/storage/Scrambler.h"
#include "tests/support/TempDir.h"

namespace {

// Exercises a TFileHandler and the byte transforms used on stored and sent data. TPagedFile writes
// a file of equal pages, and the read and write benchmarks then seek to a random page and transfer
// it whole, while the lock benchmark uses the same file for its region locks. For these three the
// argument selects disk (0) or memory (1). The transforms need no file and run on buffers built
// beforehand.
constexpr int32_t kPage = 8192;
constexpr int kPages = 256;

// A handler on a fresh file of kPages pages, on disk or in memory.
struct TPagedFile {
  TTempDir dir;
  TFileHandler handler;
  explicit TPagedFile(bool inMemory) {
    // Chosen before CreateFile, which has to know where the file is to live.
    handler.SetInMemory(inMemory);
    handler.SetFileName(dir.file("Bench.IDX"));
    handler.CreateFile();
    std::vector<char> page(kPage, 'p');
    // Written one after another without a Seek, 256 * 8192 = 2097152 bytes in all, so any page
    // number below kPages can be read in full.
    for (int i = 0; i < kPages; ++i) handler.Write(page.data(), kPage);
  }
  ~TPagedFile() {
    handler.Close();
    handler.DeleteFile();
  }
};

void BM_PageRead(benchmark::State& state) {
  TPagedFile file(state.range(0) != 0);
  std::vector<char> page(kPage);
  std::mt19937 rng(5);
  for (auto _ : state) {
    // Held over both calls, so that the transfer happens at the position the Seek has set.
    TFileHandlerGuard guard(file.handler);
    file.handler.Seek(0, int64_t(rng() % kPages) * kPage);
    file.handler.Read(page.data(), kPage, false);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPage);
}
BENCHMARK(BM_PageRead)->Arg(0)->Arg(1)->ArgName("memory");

void BM_PageWrite(benchmark::State& state) {
  TPagedFile file(state.range(0) != 0);
  std::vector<char> page(kPage, 'w');
  std::mt19937 rng(6);
  for (auto _ : state) {
    TFileHandlerGuard guard(file.handler);
    file.handler.Seek(0, int64_t(rng() % kPages) * kPage);
    file.handler.Write(page.data(), kPage);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPage);
}
BENCHMARK(BM_PageWrite)->Arg(0)->Arg(1)->ArgName("memory");

// With some records already locked, as under a busy table.
void BM_RecordLockPair(benchmark::State& state) {
  TPagedFile file(state.range(0) != 0);
  constexpr int64_t kTop = 0xFFFFFFFELL;
  // These 32 locks lie at kTop - 1001 down to kTop - 1032, clear of the one at kTop - 1 used
  // below. All are far beyond the file's 2 MiB, so they cover no page data.
  for (int64_t n = 1; n <= 32; ++n) file.handler.LockRegion(true, kTop - 1000 - n, 1);
  for (auto _ : state) {
    file.handler.LockRegion(true, kTop - 1, 1);
    // Releases the same offset and length, so each iteration starts with the same 32 locks held.
    file.handler.LockRegion(false, kTop - 1, 1);
  }
}
BENCHMARK(BM_RecordLockPair)->Arg(0)->Arg(1)->ArgName("memory");

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> bytes(n);
  const char* row = "00042|Holder name      |Group 1|AP0A=3|Controllers=65535|";
  // 57 is the length of row without its terminator, so byte 57 starts the row again. It must be
  // changed together with the text. The repetition makes the payload highly compressible.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(row[i % 57]);
  return bytes;
}

void BM_CompressPayload(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(CompressData(data.data(), int32_t(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompressPayload)->Arg(4096)->Arg(65536);

void BM_DecompressPayload(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(size_t(state.range(0)));
  TByteBuffer packed = CompressData(data.data(), int32_t(data.size()));
  for (auto _ : state)
    benchmark::DoNotOptimize(DecompressData(packed.data(), int32_t(packed.size())));
  // Counts the unpacked size and not the packed one, so the rate can be compared with that of
  // BM_CompressPayload.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecompressPayload)->Arg(4096)->Arg(65536);

void BM_ScramblePage(benchmark::State& state) {
  std::vector<uint8_t> page(kPage, 0x41);
  for (auto _ : state) {
    // Works in place, so each iteration scrambles what the one before it left in the page.
    ScrambleBytes(page.data(), kPage, DataScrambleSeeds);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPage);
}
BENCHMARK(BM_ScramblePage);

}  // namespace
