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
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// A waiting block is out of bounds for the address sanitizer until handed out.
inline void RecycledBlockPoison([[maybe_unused]] void* block, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
}
inline void RecycledBlockUnpoison([[maybe_unused]] void* block, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
}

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

  static void Poison(void* block) { RecycledBlockPoison(block, sizeof(T)); }
  static void Unpoison(void* block) { RecycledBlockUnpoison(block, sizeof(T)); }

  static constinit inline thread_local TShelf shelf_{};
};

// The storage of arrays whose length comes back from one statement to the
// next (a cursor's field descriptors, the same table opened for each
// statement): a freed block waits on a small shelf of the thread, with its
// length, for the next array of exactly that length. A full shelf lets its
// oldest block go for the newest; a block of more than MaxBytes never waits.
// As with TRecycledBlocks only memory is kept: the elements are made afresh
// by the container, and a waiting block is poisoned under the address
// sanitizer.
template <typename T, size_t Count = 4, size_t MaxBytes = 65536>
class TRecycledArrayAllocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = TRecycledArrayAllocator<U, Count, MaxBytes>;
  };

  TRecycledArrayAllocator() noexcept = default;
  template <typename U>
  TRecycledArrayAllocator(const TRecycledArrayAllocator<U, Count, MaxBytes>&) noexcept {}

  T* allocate(size_t n) {
    if (n > 0 && n <= MaxBytes / sizeof(T)) {
      // The newest first: the array freed last is the likeliest asked again.
      for (size_t i = shelf_.count; i-- > 0;) {
        if (shelf_.lengths[i] != n) continue;
        void* block = shelf_.blocks[i];
        Remove(i);
        Unpoison(block, n);
        return static_cast<T*>(block);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* block, size_t n) noexcept {
    if (!block) return;
    if (n == 0 || n > MaxBytes / sizeof(T) || shelf_.closed) {
      std::allocator<T>().deallocate(block, n);
      return;
    }
    // The first block kept on a thread arms the return of the shelf at the
    // thread's end.
    thread_local TDrain drain;
    (void)drain;
    if (shelf_.count == Count) {
      Unpoison(shelf_.blocks[0], shelf_.lengths[0]);
      std::allocator<T>().deallocate(static_cast<T*>(shelf_.blocks[0]), shelf_.lengths[0]);
      Remove(0);
    }
    Poison(block, n);
    shelf_.blocks[shelf_.count] = block;
    shelf_.lengths[shelf_.count] = n;
    ++shelf_.count;
  }

  // Blocks waiting on this thread's shelf.
  static size_t Waiting() { return shelf_.count; }

  friend bool operator==(const TRecycledArrayAllocator&, const TRecycledArrayAllocator&) noexcept { return true; }

 private:
  struct TShelf {
    void* blocks[Count];
    size_t lengths[Count];
    size_t count;
    bool closed;
  };
  struct TDrain {
    ~TDrain() {
      shelf_.closed = true;
      while (shelf_.count > 0) {
        --shelf_.count;
        Unpoison(shelf_.blocks[shelf_.count], shelf_.lengths[shelf_.count]);
        std::allocator<T>().deallocate(static_cast<T*>(shelf_.blocks[shelf_.count]), shelf_.lengths[shelf_.count]);
      }
    }
  };

  // Keeps the others in the order they came, the oldest first.
  static void Remove(size_t at) {
    for (size_t k = at + 1; k < shelf_.count; ++k) {
      shelf_.blocks[k - 1] = shelf_.blocks[k];
      shelf_.lengths[k - 1] = shelf_.lengths[k];
    }
    --shelf_.count;
  }
  static void Poison(void* block, size_t n) { RecycledBlockPoison(block, n * sizeof(T)); }
  static void Unpoison(void* block, size_t n) { RecycledBlockUnpoison(block, n * sizeof(T)); }

  static constinit inline thread_local TShelf shelf_{};
};
