#include "db/storage/RecordMap.h"

#include <sys/mman.h>

#include <cstdlib>

namespace number_map_detail {
namespace {
constexpr size_t kLine = 64;
constexpr size_t kHugePage = size_t(2) << 20;

size_t Rounded(size_t bytes, size_t step) { return (bytes + step - 1) / step * step; }
}  // namespace

void* AllocateTable(size_t bytes) {
  const bool huge = bytes >= kHugePage;
  const size_t align = huge ? kHugePage : kLine;
  void* table = std::aligned_alloc(align, Rounded(bytes, align));
  if (!table) throw std::bad_alloc();
  // Only a hint: where the system gives no huge pages the table works the same.
  if (huge) madvise(table, Rounded(bytes, align), MADV_HUGEPAGE);
  return table;
}

void FreeTable(void* table, size_t) noexcept { std::free(table); }
}  // namespace number_map_detail
