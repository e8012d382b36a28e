#pragma once
// Numbers that tell one state of a table file's definitions (its index
// descriptors, its field descriptors) from every other: each change takes a
// number no file object of the process has had before. A copy of a
// definition kept with the number it was taken under is the file's own for
// as long as the file still shows that number, whichever object the file
// is and however it changed in between.
#include <atomic>
#include <cstdint>

inline uint64_t NewDefinitionSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
