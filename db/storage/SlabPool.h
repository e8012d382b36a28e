#pragma once
// Memory for the small objects a table file's cache keeps by the ten
// thousand: record objects and their images.
//
// A transaction keeps every record it appended or changed in memory (up to
// the session's transaction buffer), so a large one asks for megabytes of
// fresh memory in pieces of a few hundred bytes. From the general heap
// each piece is an allocation of its own, and the first touch of each 4 KB
// page of it a page fault: with the index pages' memory, a quarter of the
// time of a transaction of inserts went there. Here pieces of one size come from
// blocks of 2 MB laid on a huge-page boundary; once a size needs more than
// one block, its further blocks are marked for huge pages, so that the
// first touch of such a block faults once, not 512 times (a size's first
// block takes memory as it is used and serves only its first 256 KB, so
// small caches stay small and a size in heavy use pays at most 64 faults
// before it reaches huge pages). A piece is taken and given back with a
// few pointer moves.
//
// Sizes up to MaxBytes are served (rounded up to 64 bytes below 1 KB and to
// 1 KB above); larger ones go to the general heap. A block with no piece in
// use goes back to the heap unless it is its size's only block with room
// or the pool keeps empty blocks (KeepEmptyBlocks).
// Thread-safe: sessions on several threads share the blocks.
//
// Index pages' slot buffers stay on the general heap: they grow by the KB,
// and pieces of many sizes, each size in blocks of its own, held on to more
// memory after a transaction of random changes (11 MB more at 1,000,000
// rows).
#include <cstddef>
#include <new>

namespace slab_pool {

constexpr size_t MaxBytes = 16 * 1024;

// bytes > 0; at most MaxBytes, else the general heap.
void* Allocate(size_t bytes);
// What Allocate gave for the same byte count.
void Free(void* piece, size_t bytes) noexcept;
// Free for count pieces of the same byte count, under one take of the
// pool's lock: a trim after a large transaction gives back tens of
// thousands.
void FreeMany(void* const* pieces, size_t count, size_t bytes) noexcept;

// Lets up to bytes of blocks with no piece in use stay in the pool, for the
// next pieces of their size, instead of going back to the heap: a large
// transaction's records are freed at its end, and the next one's, taken
// from blocks given back and asked for again, were fresh memory again,
// faulted in again. The pool is the process's: its callers raise the bound
// to their sessions' transaction buffer, never lower it (0 at the start:
// every empty block goes back but for its size's only one with room).
void KeepEmptyBlocks(size_t bytes);
size_t EmptyBlockBytesKept();

// Blocks held now (for tests: a block given back leaves the count), and of
// them those with no piece in use.
size_t BlockCount();
size_t EmptyBlockCount();

}  // namespace slab_pool

// For containers of bytes kept by the cache (a record's larger image).
template <class T>
struct TSlabAllocator {
  using value_type = T;
  TSlabAllocator() noexcept = default;
  template <class U>
  TSlabAllocator(const TSlabAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(slab_pool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { slab_pool::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TSlabAllocator<U>&) const noexcept {
    return true;
  }
};
