#pragma once
// The guard of every shared structure of the storage files: the file list,
// each shared open file, the caches. It is re-entrant, because a caller that
// makes a seek and the following transfer one step holds the file's guard
// while the file's own operations take it again. Where two guards are held,
// the file list's is always taken before a file's.
#include <mutex>

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // So that std::lock_guard and std::unique_lock take it.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

using TCriticalSectionLock = std::lock_guard<TCriticalSection>;
