#pragma once
// A lock its holder may take again, for structures that nearly always one
// thread alone touches: the storage files' guards and the pools of nodes and
// bitmaps every statement draws from. A statement takes them hundreds of
// times, so the free lock is taken by one compare-and-swap and given back by
// one exchange; a recursive mutex cost each of those about 30 instructions
// more. A thread that finds it held sleeps in the kernel until the holder
// lets go, as it would on a mutex.
#include <atomic>
#include <cstdint>

class TReentrantLock {
 public:
  TReentrantLock() = default;
  TReentrantLock(const TReentrantLock&) = delete;
  TReentrantLock& operator=(const TReentrantLock&) = delete;

  void Enter() {
    const void* self = ThreadMarker();
    // Only this thread ever stores its own marker, so seeing it needs no order.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      WaitAndEnter();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void Leave() {
    if (--depth_ != 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }
  // So that std::lock_guard and std::unique_lock take it.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;  // kWaited: held, and someone may sleep on it

  // An address no other living thread shares.
  static const void* ThreadMarker() {
    static thread_local char marker;
    return &marker;
  }
  // Marks the lock waited for, then sleeps until it is free and takes it
  // (still marked waited: the release after it wakes whoever else sleeps).
  void WaitAndEnter() {
    uint32_t seen = state_.exchange(kWaited, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
  std::atomic<const void*> owner_{nullptr};
  uint32_t depth_ = 0;  // the holder's alone
};
