#include "db/storage/RecordMap.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace number_map_detail {
namespace {
constexpr size_t kLine = 64;
constexpr size_t kHugePage = size_t(2) << 20;
// kMappedFrom: each first touch of a 4 KB page is a fault of its own, tens
// of microseconds on a virtual machine; a table of a quarter of a MB
// faulted 64 times, one of 1 MB 256 times, where a huge page faults once.
// At most 1.75 MB more of memory, and only for caches that hold thousands
// of records already.

size_t Rounded(size_t bytes, size_t step) { return (bytes + step - 1) / step * step; }

// One huge page's table given back, kept for the next: a statement that
// fills a few thousand records (a join's result, say) makes and drops such
// a table every run, and a fresh mapping is a fault and 2 MB cleared each
// time, where the heap's reused memory was neither.
std::atomic<void*> gSpareTable{nullptr};
}  // namespace

void* AllocateTable(size_t bytes, bool& zeroed) {
  if (bytes < kMappedFrom) {
    void* table = std::aligned_alloc(kLine, Rounded(bytes, kLine));
    if (!table) throw std::bad_alloc();
    zeroed = false;
    return table;
  }
  // A large table is mapped from the system on a huge-page boundary: its
  // fresh pages are zero, and a table that grows to a quarter of a million
  // slots need not clear them one by one (from the heap they could hold
  // what an earlier table left).
  const size_t length = Rounded(bytes, kHugePage);
  if (length == kHugePage) {
    if (void* spare = gSpareTable.exchange(nullptr, std::memory_order_acquire)) {
      zeroed = false;
      return spare;
    }
  }
  void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<uint8_t*>(mapped);
  auto* table = reinterpret_cast<uint8_t*>(Rounded(reinterpret_cast<uintptr_t>(start), kHugePage));
  if (table > start) munmap(start, size_t(table - start));
  munmap(table + length, size_t(start + kHugePage - table));
  // Only a hint: where the system gives no huge pages the table works the same.
  madvise(table, length, MADV_HUGEPAGE);
  zeroed = true;
  return table;
}

void FreeTable(void* table, size_t bytes) noexcept {
  if (bytes < kMappedFrom) return std::free(table);
  const size_t length = Rounded(bytes, kHugePage);
  if (length == kHugePage) {
    void* none = nullptr;
    if (gSpareTable.compare_exchange_strong(none, table, std::memory_order_release)) return;
  }
  munmap(table, length);
}
}  // namespace number_map_detail
