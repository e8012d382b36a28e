// The record cache's pool of small pieces: every live piece keeps its bytes while
// others of its size and of other sizes come and go, across many blocks and
// from several threads, and in a process forked meanwhile; blocks left
// empty go back, but for those it is told to keep, which serve the next
// pieces as new blocks would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "db/storage/Record.h"
#include "db/storage/SlabPool.h"

namespace {

struct TPiece {
  uint8_t* bytes;
  size_t size;
  uint8_t fill;
};

bool Intact(const TPiece& p) {
  for (size_t i = 0; i < p.size; ++i)
    if (p.bytes[i] != p.fill) return false;
  return true;
}

TPiece Take(size_t size, uint8_t fill) {
  auto* bytes = static_cast<uint8_t*>(slab_pool::Allocate(size));
  std::memset(bytes, fill, size);
  return {bytes, size, fill};
}

// Takes and gives back pieces of the sizes at random against a list of the
// live ones; every live piece is checked at the end and given back.
void Churn(uint32_t seed, const std::vector<size_t>& sizes, int rounds, int keep) {
  std::mt19937 random(seed);
  std::vector<TPiece> live;
  for (int round = 0; round < rounds; ++round) {
    if (!live.empty() && (int(live.size()) >= keep || random() % 3 == 0)) {
      const size_t at = random() % live.size();
      ASSERT_TRUE(Intact(live[at])) << "size " << live[at].size;
      slab_pool::Free(live[at].bytes, live[at].size);
      live[at] = live.back();
      live.pop_back();
    } else {
      live.push_back(Take(sizes[random() % sizes.size()], uint8_t(random())));
    }
  }
  for (const TPiece& p : live) {
    EXPECT_TRUE(Intact(p)) << "size " << p.size;
    slab_pool::Free(p.bytes, p.size);
  }
}

TEST(SlabPool, PiecesOfEverySizeKeepTheirBytes) {
  struct TCase {
    const char* name;
    std::vector<size_t> sizes;
    int rounds, keep;
  } cases[] = {
      {"class edges", {1, 63, 64, 65, 1023, 1024, 1025, 2048, 16383, 16384}, 20000, 500},
      {"beyond the pool", {16385, 40000, 100}, 2000, 50},
      // A record object's size over several blocks' worth.
      {"many of one size", {sizeof(TRecord)}, 60000, 30000},
      {"sizes by the KB", {1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192}, 20000, 2000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Churn(7, c.sizes, c.rounds, c.keep);
  }
}

TEST(SlabPool, PiecesAreAlignedAndApart) {
  std::vector<TPiece> pieces;
  for (size_t size : {8, 64, 192, 1000, 4096})
    for (int i = 0; i < 100; ++i) pieces.push_back(Take(size, uint8_t(i)));
  for (const TPiece& p : pieces) {
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p.bytes) % 64) << p.size;
    EXPECT_TRUE(Intact(p));
  }
  for (const TPiece& p : pieces) slab_pool::Free(p.bytes, p.size);
}

TEST(SlabPool, EmptyBlocksGoBack) {
  // Given back one by one, or in batches (as a trim gives back records).
  for (const bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "in batches" : "one by one");
    // With no empty blocks to keep (a large transaction's trim in another
    // test may have asked for some).
    slab_pool::KeepEmptyBlocks(0);
    const size_t before = slab_pool::BlockCount();
    std::vector<TPiece> pieces;
    // Four blocks' worth of the largest size, which the caches seldom use:
    // at most one block of it had room before.
    for (int i = 0; i < 4 * 127; ++i) pieces.push_back(Take(slab_pool::MaxBytes, 1));
    EXPECT_GE(slab_pool::BlockCount(), before + 3);
    if (batches) {
      std::vector<void*> bytes;
      for (const TPiece& p : pieces) bytes.push_back(p.bytes);
      for (size_t at = 0; at < bytes.size(); at += 100)
        slab_pool::FreeMany(&bytes[at], std::min<size_t>(100, bytes.size() - at), slab_pool::MaxBytes);
    } else {
      for (const TPiece& p : pieces) slab_pool::Free(p.bytes, p.size);
    }
    // One block with room may stay for the next piece of that size.
    EXPECT_LE(slab_pool::BlockCount(), before + 1);
  }
}

// Runs body in a child process, whose pool settings end with it (the pool
// is the process's).
void InChild(void (*body)()) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (its output above)";
}

TEST(SlabPool, EmptyBlocksStayUpToWhatItIsToldToKeep) {
  InChild([] {
    constexpr size_t kBlock = size_t(2) << 20, kPerBlock = 127;
    // Four more than the blocks of other sizes left empty before.
    const size_t before = slab_pool::BlockCount();
    const size_t emptyBefore = slab_pool::EmptyBlockCount();
    slab_pool::KeepEmptyBlocks((emptyBefore + 4) * kBlock);
    // Six blocks' worth of the largest size, given back in another order
    // than they were taken.
    std::vector<void*> pieces;
    for (size_t i = 0; i < 6 * kPerBlock; ++i) pieces.push_back(slab_pool::Allocate(slab_pool::MaxBytes));
    EXPECT_GE(slab_pool::BlockCount(), before + 5);
    std::mt19937 random(3);
    std::shuffle(pieces.begin(), pieces.end(), random);
    slab_pool::FreeMany(pieces.data(), pieces.size(), slab_pool::MaxBytes);
    // Kept up to the bound, no further.
    EXPECT_LE(slab_pool::EmptyBlockCount(), emptyBefore + 4);
    EXPECT_GE(slab_pool::BlockCount(), before + 3);
    const size_t kept = slab_pool::BlockCount();
    // The next pieces come from a kept block, from its start and side by
    // side, as from a new one.
    std::vector<uint8_t*> again;
    for (size_t i = 0; i < kPerBlock; ++i)
      again.push_back(static_cast<uint8_t*>(slab_pool::Allocate(slab_pool::MaxBytes)));
    EXPECT_EQ(kept, slab_pool::BlockCount());
    for (size_t i = 1; i < again.size(); ++i)
      ASSERT_EQ(again[i - 1] + slab_pool::MaxBytes, again[i]) << i;
    for (uint8_t* p : again) slab_pool::Free(p, slab_pool::MaxBytes);
  });
}

TEST(SlabPool, ASizesFirstBlockServesFewPiecesAndTheNextOnesMany) {
  // A size no other test takes, in a child: its first block is made here.
  InChild([] {
    constexpr size_t kBlock = size_t(2) << 20, kSize = 13 * 1024, kCount = 200;
    std::vector<uint8_t*> pieces;
    for (size_t i = 0; i < kCount; ++i) {
      pieces.push_back(static_cast<uint8_t*>(slab_pool::Allocate(kSize)));
      std::memset(pieces.back(), int(i), kSize);
    }
    auto blockOf = [](const uint8_t* p) {
      return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kBlock - 1));
    };
    // The first block serves a small cache's few pieces, so that a size
    // in heavy use reaches whole blocks (huge pages) soon.
    const uint8_t* first = blockOf(pieces[0]);
    size_t inFirst = 0;
    for (const uint8_t* p : pieces) inFirst += blockOf(p) == first;
    EXPECT_GT(inFirst, 0u);
    EXPECT_LT(inFirst, kCount / 4);
    // The rest in whole blocks, which each hold many more.
    const uint8_t* last = blockOf(pieces.back());
    EXPECT_NE(first, last);
    EXPECT_GT(size_t(std::count_if(pieces.begin(), pieces.end(), [&](const uint8_t* p) { return blockOf(p) == last; })),
              inFirst);
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t b = 0; b < kSize; b += 997) ASSERT_EQ(uint8_t(i), pieces[i][b]) << i;
      slab_pool::Free(pieces[i], kSize);
    }
  });
}

TEST(SlabPool, ThreadsShareIt) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([t] { Churn(100 + t, {64, 192, 1024, 3072}, 20000, 1000); });
  for (std::thread& t : threads) t.join();
}

TEST(SlabPool, AProcessForkedWhileThreadsUseItCanUseItToo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&stop] {
      while (!stop) {
        void* p = slab_pool::Allocate(192);
        slab_pool::Free(p, 192);
      }
    });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A lock a thread of the parent held at the fork would stop this.
      void* p = slab_pool::Allocate(192);
      slab_pool::Free(p, 192);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

TEST(SlabPool, RecordObjectsKeepTheirImages) {
  // Images inside the object and in a buffer of their own.
  std::vector<std::unique_ptr<TRecord>> records;
  for (int i = 0; i < 3000; ++i) {
    records.push_back(std::make_unique<TRecord>(nullptr));
    records.back()->SetRecordSize(uint16_t(40 + i % 200));
    std::memset(records.back()->GetBuffer(), i & 0xFF, records.back()->RecordSize());
  }
  for (int i = 0; i < 3000; ++i) {
    const TRecord& r = *records[size_t(i)];
    for (size_t b = 0; b < r.RecordSize(); ++b) ASSERT_EQ(uint8_t(i & 0xFF), r.GetBuffer()[b]) << i;
  }
  records.clear();
}

}  // namespace
