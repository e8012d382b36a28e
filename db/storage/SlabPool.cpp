#include "db/storage/SlabPool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A piece given back is poisoned until it is handed out again, so that a
// use after it was freed is still caught.
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace slab_pool {
namespace {

constexpr size_t kBlockBytes = size_t(2) << 20;
constexpr size_t kHeaderBytes = 64;
// What a size's first block serves (see NewBlock); room for 15 of the
// largest pieces.
constexpr size_t kFirstBlockBytes = size_t(256) << 10;
constexpr size_t kSmallStep = 64, kLargeStep = 1024;
// 64, 128 ... 1024, then 2048 ... 16384.
constexpr size_t kSmallClasses = kLargeStep / kSmallStep;
constexpr size_t kClasses = kSmallClasses + MaxBytes / kLargeStep - 1;

size_t ClassOf(size_t bytes) {
  if (bytes <= kLargeStep) return (bytes + kSmallStep - 1) / kSmallStep - 1;
  return kSmallClasses + (bytes + kLargeStep - 1) / kLargeStep - 2;
}
size_t PieceBytes(size_t sizeClass) {
  return sizeClass < kSmallClasses ? (sizeClass + 1) * kSmallStep : (sizeClass - kSmallClasses + 2) * kLargeStep;
}

struct TBlock {
  // Among its size's blocks with room.
  TBlock* prev = nullptr;
  TBlock* next = nullptr;
  // Pieces given back, linked through their first bytes.
  void* freed = nullptr;
  uint32_t live = 0;
  // Pieces ever handed out from the untouched end.
  uint32_t bumped = 0;
  uint32_t capacity = 0;
  uint32_t pieceBytes = 0;
  bool listed = false;
  // A size's first block, which serves only kFirstBlockBytes.
  bool partial = false;
};
static_assert(sizeof(TBlock) <= kHeaderBytes);

// The pool's lock is held for a few pointer moves (a block's memory taken
// or given back to the system now and then): an uncontended take and
// release cost a few instructions, where a mutex's calls cost about 50 on
// each of the tens of thousands of records a large transaction keeps and
// its trim gives back. A waiter spins a while, then gives up its time
// slice, so that a holder that lost its processor gets it back.
class TPoolLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins)
        if (spins >= 100) {
          sched_yield();
          spins = 0;
        }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct TPool {
  TPoolLock mutex;
  std::array<TBlock*, kClasses> withRoom{};
  // Blocks of each size, and of all.
  std::array<size_t, kClasses> sizeBlocks{};
  size_t blocks = 0;
  // Blocks with no piece in use (a new block until its first piece goes
  // out), and how many bytes of them may stay (KeepEmptyBlocks).
  size_t emptyBlocks = 0;
  size_t keepEmptyBytes = 0;

  void Link(size_t c, TBlock* b) {
    b->prev = nullptr;
    b->next = withRoom[c];
    if (b->next) b->next->prev = b;
    withRoom[c] = b;
    b->listed = true;
  }
  void Unlink(size_t c, TBlock* b) {
    if (b->prev) b->prev->next = b->next;
    else withRoom[c] = b->next;
    if (b->next) b->next->prev = b->prev;
    b->prev = b->next = nullptr;
    b->listed = false;
  }
  [[gnu::noinline]] TBlock* NewBlock(size_t c) {
    void* memory = std::aligned_alloc(kBlockBytes, kBlockBytes);
    if (!memory) throw std::bad_alloc();
    // A size's first block takes its memory 4 KB at a time as pieces are
    // handed out, and only its first kFirstBlockBytes are used: a few cached
    // records or pages cost what they use, and the first touch of each of
    // those pages is a fault of its own (tens of microseconds each on a
    // virtual machine), so a size in heavy use should not pay 512 of them
    // before it reaches huge pages. From its second block on a size is in
    // heavy use, and its blocks come whole as huge pages. Only a hint: where
    // the system gives none the block works the same. The first block's
    // unused rest is never touched and so takes no memory.
    const bool first = sizeBlocks[c] == 0;
    if (!first) madvise(memory, kBlockBytes, MADV_HUGEPAGE);
    auto* b = new (memory) TBlock;
    b->pieceBytes = uint32_t(PieceBytes(c));
    b->capacity = uint32_t(((first ? kFirstBlockBytes : kBlockBytes) - kHeaderBytes) / b->pieceBytes);
    b->partial = first;
    ++sizeBlocks[c];
    ++blocks;
    ++emptyBlocks;
    Link(c, b);
    return b;
  }
};

TPool& Pool();

TPool* MakePool() {
  auto* pool = new TPool;
  // A process forked while another thread held the lock would find it held
  // for ever: the fork waits for it, and both sides go on unlocked.
  pthread_atfork([] { Pool().mutex.lock(); }, [] { Pool().mutex.unlock(); }, [] { Pool().mutex.unlock(); });
  return pool;
}

TPool& Pool() {
  // Never destroyed: pieces may be given back by objects that outlive every
  // other static.
  static TPool* pool = MakePool();
  return *pool;
}

TBlock* BlockOf(void* piece) {
  return reinterpret_cast<TBlock*>(reinterpret_cast<uintptr_t>(piece) & ~uintptr_t(kBlockBytes - 1));
}

}  // namespace

void* Allocate(size_t bytes) {
  if (bytes == 0 || bytes > MaxBytes) return ::operator new(bytes == 0 ? 1 : bytes);
  const size_t c = ClassOf(bytes);
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  TBlock* b = pool.withRoom[c];
  if (!b) b = pool.NewBlock(c);
  void* piece;
  if (b->freed) {
    piece = b->freed;
    QV_UNPOISON(piece, b->pieceBytes);
    b->freed = *static_cast<void**>(piece);
  } else {
    piece = reinterpret_cast<uint8_t*>(b) + kHeaderBytes + size_t(b->bumped) * b->pieceBytes;
    ++b->bumped;
  }
  if (b->live++ == 0) --pool.emptyBlocks;
  if (!b->freed && b->bumped == b->capacity) pool.Unlink(c, b);
  return piece;
}

namespace {
// A piece back into its block, the pool's lock held.
[[gnu::always_inline]] inline void FreeLocked(TPool& pool, size_t c, void* piece) noexcept {
  TBlock* b = BlockOf(piece);
  *static_cast<void**>(piece) = b->freed;
  b->freed = piece;
  QV_POISON(piece, b->pieceBytes);
  --b->live;
  if (!b->listed) pool.Link(c, b);
  if (b->live > 0) return;
  // An empty block goes back unless its size has no other block with room
  // (a cache that takes and gives back one piece over and over keeps one),
  // or empty blocks are kept (KeepEmptyBlocks) and there is room for it.
  // Blocks are kept whole: a size's first one, which serves few pieces,
  // goes back once others have room.
  if ((b->prev || b->next) && (b->partial || (pool.emptyBlocks + 1) * kBlockBytes > pool.keepEmptyBytes)) {
    pool.Unlink(c, b);
    --pool.sizeBlocks[c];
    --pool.blocks;
    QV_UNPOISON(b, kBlockBytes);
    b->~TBlock();
    std::free(b);
    return;
  }
  // Handed out from its start again, as a new block is: the next pieces lie
  // side by side in the order they are asked for, not in the order the last
  // ones were given back.
  b->freed = nullptr;
  b->bumped = 0;
  QV_UNPOISON(reinterpret_cast<uint8_t*>(b) + kHeaderBytes, kBlockBytes - kHeaderBytes);
  ++pool.emptyBlocks;
}
}  // namespace

void Free(void* piece, size_t bytes) noexcept {
  if (!piece) return;
  if (bytes == 0 || bytes > MaxBytes) {
    ::operator delete(piece);
    return;
  }
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  FreeLocked(pool, ClassOf(bytes), piece);
}

void FreeMany(void* const* pieces, size_t count, size_t bytes) noexcept {
  if (bytes == 0 || bytes > MaxBytes) {
    for (size_t i = 0; i < count; ++i) ::operator delete(pieces[i]);
    return;
  }
  const size_t c = ClassOf(bytes);
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  for (size_t i = 0; i < count; ++i)
    if (pieces[i]) FreeLocked(pool, c, pieces[i]);
}

void KeepEmptyBlocks(size_t bytes) {
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  pool.keepEmptyBytes = bytes;
}

size_t EmptyBlockBytesKept() {
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  return pool.keepEmptyBytes;
}

size_t EmptyBlockCount() {
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  return pool.emptyBlocks;
}

size_t BlockCount() {
  TPool& pool = Pool();
  std::lock_guard<TPoolLock> guard(pool.mutex);
  return pool.blocks;
}

}  // namespace slab_pool
