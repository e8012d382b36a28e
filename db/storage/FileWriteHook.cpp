/*
 * Holds one hook pointer atomically, so it can be swapped while other threads write; null means no
 * call.
 */
#include "db/storage/FileWriteHook.h"

#include <atomic>

namespace {
std::atomic<TFileWriteHook> writeHook{nullptr};
}

void SetFileWriteHook(TFileWriteHook hook) { writeHook.store(hook); }

void CallFileWriteHook(const std::string& fileName, int32_t count) {
  if (TFileWriteHook hook = writeHook.load(std::memory_order_relaxed)) hook(fileName, count);
}
