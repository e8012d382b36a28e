#pragma once
// Blocks of one size that a thread frees and takes again for every
// statement (a cursor, a table and its file objects): kept on a small shelf
// of the thread for the next one instead of going back to the allocator.
// The allocator caches only small blocks per thread; a larger block freed is
// merged with its free neighbours, and the next large request sweeps the
// small free blocks together first, some hundreds of instructions each way.
// A class takes its blocks from here through its own operator new and
// delete; a derived class, of another size, goes to the allocator.
//
// Only memory is kept, never an object: the constructor of whatever comes
// next builds it from scratch, as on a fresh block. At most Count blocks of
// a kind wait on a thread; the rest go back at once, and those waiting go
// back when the thread ends (a block given after that goes back at once).
// Under the address sanitizer a waiting block is poisoned, so that a use
// after its object's end is still reported.
#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

template <typename T, size_t Count = 4>
class TRecycledBlocks {
 public:
  static void* Take(size_t size) {
    if (size == sizeof(T) && shelf_.count > 0) {
      void* block = shelf_.blocks[--shelf_.count];
      Unpoison(block);
      return block;
    }
    return ::operator new(size);
  }

  static void Give(void* block, size_t size) noexcept {
    if (!block) return;
    if (size == sizeof(T) && shelf_.count < Count && !shelf_.closed) {
      // The first block kept on a thread arms the return of the shelf at
      // the thread's end.
      thread_local TDrain drain;
      (void)drain;
      Poison(block);
      shelf_.blocks[shelf_.count++] = block;
      return;
    }
    ::operator delete(block);
  }

  // Blocks waiting on this thread's shelf.
  static size_t Waiting() { return shelf_.count; }

 private:
  // Plain data, set up before the thread's first instruction: no guard on
  // the way in, and still readable after the drain at the thread's end.
  struct TShelf {
    void* blocks[Count];
    size_t count;
    bool closed;
  };
  struct TDrain {
    ~TDrain() {
      shelf_.closed = true;
      while (shelf_.count > 0) {
        void* block = shelf_.blocks[--shelf_.count];
        Unpoison(block);
        ::operator delete(block);
      }
    }
  };

  static void Poison([[maybe_unused]] void* block) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, sizeof(T));
#endif
  }
  static void Unpoison([[maybe_unused]] void* block) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T));
#endif
  }

  static constinit inline thread_local TShelf shelf_{};
};
