#include "platform/FileLocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/FileShareModes.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace {

// Table files lock bytes just below 4 GiB; keep the tests there.
constexpr int64_t kBase = 0xFFFFFF00LL;

class FileLocksTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string path = dir.file("locks.dat");
  int Open(int flags = O_RDWR) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return fd;
  }
};

TEST(ByteRangeLocks, OverlapIsRefusedAndAdjacentRangesAreNot) {
  struct Case {
    int64_t first, length;
    bool granted;
  } cases[] = {
      {100, 10, false},  // the same range
      {105, 1, false},   // inside
      {90, 30, false},   // around it
      {90, 11, false},   // reaching its first byte
      {109, 5, false},   // starting on its last byte
      {90, 10, true},    // ending just before it
      {110, 4, true},    // starting just after it
  };
  for (const Case& c : cases) {
    TByteRangeLocks locks;
    ASSERT_TRUE(locks.Lock(100, 10));
    EXPECT_EQ(locks.Lock(c.first, c.length), c.granted) << c.first << "+" << c.length;
    EXPECT_EQ(locks.Count(), c.granted ? 2u : 1u);
  }
}

TEST(ByteRangeLocks, UnlockNeedsTheExactRegion) {
  TByteRangeLocks locks;
  ASSERT_TRUE(locks.Lock(100, 10));
  EXPECT_FALSE(locks.Unlock(100, 5));
  EXPECT_FALSE(locks.Unlock(101, 9));
  EXPECT_FALSE(locks.Unlock(100, 11));
  EXPECT_TRUE(locks.Lock(200, 1));
  EXPECT_FALSE(locks.Lock(105, 1)) << "the lock stayed after the refused unlocks";
  EXPECT_TRUE(locks.Unlock(100, 10));
  EXPECT_FALSE(locks.Unlock(100, 10));
  EXPECT_TRUE(locks.Lock(105, 1));
}

TEST(ByteRangeLocks, EmptyNegativeAndShareByteRangesAreRefused) {
  TByteRangeLocks locks;
  EXPECT_FALSE(locks.Lock(10, 0));
  EXPECT_FALSE(locks.Lock(10, -1));
  EXPECT_FALSE(locks.Lock(-1, 1));
  EXPECT_FALSE(locks.Lock(kShareModeLockOffset, 1));
  EXPECT_FALSE(locks.Lock(kShareModeLockOffset - 1, 2));
  EXPECT_FALSE(locks.Lock(INT64_MAX, 2));
  EXPECT_TRUE(locks.Lock(kShareModeLockOffset - 1, 1));
  EXPECT_TRUE(locks.Lock(kShareModeLockOffset + 1, 1));
  EXPECT_EQ(locks.Count(), 2u);
}

TEST_F(FileLocksTest, AnotherDescriptorInThisProcessIsKeptOut) {
  int a = Open(), b = Open();
  TByteRangeLocks first, second;
  first.Attach(a);
  second.Attach(b);
  ASSERT_TRUE(first.Lock(kBase, 16));
  EXPECT_FALSE(second.Lock(kBase + 15, 1));
  EXPECT_EQ(second.Count(), 0u) << "a refused lock leaves no record";
  EXPECT_TRUE(second.Lock(kBase + 16, 1));
  ASSERT_TRUE(first.Unlock(kBase, 16));
  EXPECT_TRUE(second.Lock(kBase, 8));
  ::close(a);
  ::close(b);
}

TEST_F(FileLocksTest, SecondProcessCannotTakeALockedByteUntilItIsUnlocked) {
  int fd = Open();
  TByteRangeLocks locks;
  locks.Attach(fd);
  ASSERT_TRUE(locks.Lock(kBase, 4));
  // Closing another descriptor of the same file must not drop the lock, as
  // it would with process-owned fcntl locks.
  ::close(Open());

  TForkedChild child([&](TForkedChild& self) {
    int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return 10;
    if (LockFileRegion(own, kBase + 3, 1)) return 11;
    if (errno != EBUSY) return 12;
    if (!LockFileRegion(own, kBase + 4, 1)) return 13;
    self.Signal();
    if (!self.Wait()) return 14;
    return LockFileRegion(own, kBase + 3, 1) ? 0 : 15;
  });
  ASSERT_TRUE(child.Wait());
  ASSERT_TRUE(locks.Unlock(kBase, 4));
  child.Signal();
  EXPECT_EQ(child.Join(), 0);
  ::close(fd);
}

TEST_F(FileLocksTest, ReadOnlyDescriptorsShareTheirLocksAndKeepWritersOut) {
  ::close(Open());
  int r1 = Open(O_RDONLY), r2 = Open(O_RDONLY), w = Open(O_RDWR);
  EXPECT_TRUE(LockFileRegion(r1, kBase, 2));
  EXPECT_TRUE(LockFileRegion(r2, kBase, 2));
  EXPECT_FALSE(LockFileRegion(w, kBase + 1, 1));
  ::close(r1);
  ::close(r2);
  EXPECT_TRUE(LockFileRegion(w, kBase + 1, 1));
  ::close(w);
}

// Many held ranges, locked, unlocked and released in groups at random,
// against a plain list of what should be held; a second descriptor checks
// that the file's own locks agree byte by byte.
TEST_F(FileLocksTest, HeldRangesAgreeWithAListUnderRandomUse) {
  int fd = Open(), probe = Open();
  TByteRangeLocks locks;
  locks.Attach(fd);
  std::vector<TLockRange> model;
  auto modelOverlaps = [&](int64_t first, int64_t length) {
    for (const TLockRange& r : model)
      if (first <= r.Last && first + length - 1 >= r.First) return true;
    return false;
  };
  auto heldInFile = [&](int64_t at) {
    if (LockFileRegion(probe, at, 1)) {
      UnlockFileRegion(probe, at, 1);
      return false;
    }
    return true;
  };
  std::mt19937 random(7);
  constexpr int64_t kSpan = 96;
  for (int step = 0; step < 3000; ++step) {
    const int64_t first = kBase + int64_t(random() % kSpan);
    const int64_t length = 1 + int64_t(random() % 4);
    switch (random() % 4) {
      case 0:
      case 1: {
        const bool expected = !modelOverlaps(first, length);
        ASSERT_EQ(locks.Lock(first, length), expected) << step;
        if (expected) model.push_back({first, first + length - 1, length});
        break;
      }
      case 2: {
        auto it = std::find_if(model.begin(), model.end(),
                               [&](const TLockRange& r) { return r.First == first && r.Length == length; });
        ASSERT_EQ(locks.Unlock(first, length), it != model.end()) << step;
        if (it != model.end()) model.erase(it);
        break;
      }
      default: {
        // Some held ranges and some that are not (wrong length, or free).
        std::vector<TLockRange> asked, expectedLeft;
        for (const TLockRange& r : model)
          if (random() % 2) asked.push_back(r);
        for (int extra = int(random() % 3); extra > 0; --extra) {
          const int64_t at = kBase + int64_t(random() % kSpan);
          const TLockRange r{at, at + 1, 2};
          bool held = false;
          for (const TLockRange& m : model) held = held || (m.First == r.First && m.Length == r.Length);
          bool listed = false;
          for (const TLockRange& a : asked) listed = listed || a.First == r.First;
          if (held || listed) continue;
          asked.push_back(r);
          expectedLeft.push_back(r);
        }
        std::vector<TLockRange> left = locks.UnlockEach(asked);
        ASSERT_EQ(left.size(), expectedLeft.size()) << step;
        for (const TLockRange& a : asked)
          std::erase_if(model, [&](const TLockRange& r) { return r.First == a.First && r.Length == a.Length; });
      }
    }
    ASSERT_EQ(locks.Count(), model.size()) << step;
    // Neighbours of one length share a run inside; each is still listed.
    std::vector<TLockRange> sorted = model;
    std::sort(sorted.begin(), sorted.end(), [](const TLockRange& a, const TLockRange& b) { return a.First < b.First; });
    const std::vector<TLockRange> listed = locks.Ranges();
    ASSERT_EQ(listed.size(), sorted.size()) << step;
    for (size_t i = 0; i < sorted.size(); ++i)
      ASSERT_TRUE(listed[i].First == sorted[i].First && listed[i].Length == sorted[i].Length &&
                  listed[i].Last == sorted[i].Last)
          << step << " range " << i;
    if (step % 100 == 0) {
      for (int64_t at = kBase; at < kBase + kSpan + 4; ++at)
        ASSERT_EQ(heldInFile(at), modelOverlaps(at, 1)) << "byte " << at - kBase << " at step " << step;
    }
  }
  ::close(fd);
  ::close(probe);
}

// Appended records lock byte after byte: the ranges share one run, and
// taking one out of its middle, or a byte that is not a range's start,
// behaves as for ranges kept one by one.
TEST(ByteRangeLocks, NeighbouringRangesStayRangesOfTheirOwn) {
  struct Case {
    const char* name;
    int64_t first, length;
    bool unlocked;
  } cases[] = {
      {"the first", 1000, 2, true},     {"the last", 1018, 2, true},   {"a middle one", 1008, 2, true},
      {"half a range", 1009, 1, false}, {"two ranges", 1004, 4, false}, {"across two", 1005, 2, false},
      {"past the end", 1020, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TByteRangeLocks locks;
    for (int64_t at = 1000; at < 1020; at += 2) ASSERT_TRUE(locks.Lock(at, 2));
    EXPECT_FALSE(locks.Lock(1019, 2));
    EXPECT_EQ(c.unlocked, locks.Unlock(c.first, c.length));
    EXPECT_EQ(c.unlocked ? 9u : 10u, locks.Count());
    for (int64_t at = 1000; at < 1020; at += 2) {
      const bool free = c.unlocked && at == c.first;
      EXPECT_EQ(free, locks.Lock(at, 2)) << at;
      if (free) {
        EXPECT_TRUE(locks.Unlock(at, 2));
      }
    }
    // A range of another length beside the run does not join it.
    EXPECT_TRUE(locks.Lock(1020, 1));
    EXPECT_FALSE(locks.Unlock(1020, 2));
    EXPECT_TRUE(locks.Unlock(1020, 1));
  }
}

TEST_F(FileLocksTest, ReleasingManyRangesLeavesTheOthersHeld) {
  int fd = Open(), probe = Open();
  TByteRangeLocks locks;
  locks.Attach(fd);
  for (int64_t i = 0; i < 10; ++i) ASSERT_TRUE(locks.Lock(kBase + 2 * i, 1));
  // Every other one goes: the ones kept lie between them.
  std::vector<TLockRange> asked;
  for (int64_t i = 0; i < 10; i += 2) asked.push_back({kBase + 2 * i, kBase + 2 * i, 1});
  EXPECT_TRUE(locks.UnlockEach(asked).empty());
  EXPECT_EQ(locks.Count(), 5u);
  for (int64_t i = 0; i < 10; ++i) {
    const bool free = LockFileRegion(probe, kBase + 2 * i, 1);
    EXPECT_EQ(free, i % 2 == 0) << i;
    if (free) UnlockFileRegion(probe, kBase + 2 * i, 1);
  }
  ::close(fd);
  ::close(probe);
}

// One span over ranges the caller holds: taken only when every held range
// it overlaps is inside and the caller's own; released but for the ranges
// kept, whose bytes another descriptor never finds free meanwhile.
TEST_F(FileLocksTest, ASpanTakesTheCallersRangesAndGivesBackAllButTheKept) {
  struct Case {
    int64_t first, length;
    bool granted;
  } cases[] = {
      {kBase, 16, true},        // over the caller's 4 and 9
      {kBase + 6, 10, true},    // over 9 only
      {kBase, 21, false},       // over the stranger's 20
      {kBase + 3, 2, false},    // half of the caller's two-byte range at 4
      {kBase + 10, 10, true},   // over nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first - kBase);
    int fd = Open();
    TByteRangeLocks locks;
    locks.Attach(fd);
    ASSERT_TRUE(locks.Lock(kBase + 4, 2));
    ASSERT_TRUE(locks.Lock(kBase + 9, 1));
    ASSERT_TRUE(locks.Lock(kBase + 20, 1));
    const auto mine = [](int64_t first, int64_t) { return first != kBase + 20; };
    EXPECT_EQ(locks.LockOver(c.first, c.length, mine), c.granted);
    size_t inside = 0;
    for (int64_t at : {kBase + 4, kBase + 9}) inside += at >= c.first && at < c.first + c.length;
    EXPECT_EQ(locks.Count(), c.granted ? 4u - inside : 3u);
    ::close(fd);
  }
  int fd = Open(), probe = Open();
  TByteRangeLocks locks;
  locks.Attach(fd);
  ASSERT_TRUE(locks.Lock(kBase + 9, 1));
  ASSERT_TRUE(locks.LockOver(kBase, 32, [](int64_t, int64_t) { return true; }));
  EXPECT_FALSE(locks.Lock(kBase + 31, 1));
  EXPECT_FALSE(locks.Unlock(kBase + 9, 1)) << "inside the span, not a range of its own";
  EXPECT_FALSE(LockFileRegion(probe, kBase + 17, 1));
  EXPECT_FALSE(locks.UnlockKeeping(kBase, 31, {}));
  EXPECT_FALSE(locks.UnlockKeeping(kBase, 32, {{kBase + 40, kBase + 40, 1}}));
  ASSERT_TRUE(locks.UnlockKeeping(kBase, 32, {{kBase, kBase, 1}, {kBase + 9, kBase + 9, 1}, {kBase + 31, kBase + 31, 1}}));
  EXPECT_EQ(locks.Count(), 3u);
  for (int64_t i = 0; i < 32; ++i) {
    const bool kept = i == 0 || i == 9 || i == 31;
    const bool free = LockFileRegion(probe, kBase + i, 1);
    EXPECT_EQ(free, !kept) << i;
    if (free) UnlockFileRegion(probe, kBase + i, 1);
  }
  EXPECT_TRUE(locks.Unlock(kBase + 9, 1));
  EXPECT_TRUE(LockFileRegion(probe, kBase + 9, 1));
  ::close(fd);
  ::close(probe);
}

}  // namespace
