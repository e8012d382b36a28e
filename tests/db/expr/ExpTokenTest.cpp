/*
 * Exercises the expression tree node on its own and the pool that recycles nodes. Locally built
 * nodes cover how the value buffer grows, what a reset restores, what a copy shares, what equality
 * looks at, and a write to and read back from a byte vector. The pool tests take nodes with Pop or
 * NewExpToken and return them with Push or ReleaseExpToken, which must hand them out again as if
 * new. Tests link local nodes to one another freely, so a node must not free what its link fields
 * point to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "db/expr/ExpToken.h"
#include "db/expr/ExpressionTree.h"

namespace {

// The node comes from the global pool, so the caller has to give it back with ReleaseExpToken.
// SetValueSize runs before the copy because it both records the length and makes sure the buffer
// has room.
TExpToken* Constant(int32_t value) {
  TExpToken* node = NewExpToken();
  node->Kind = ExpKind::Constant;
  node->DataType = DataType::Integer;
  node->SetValueSize(4);
  std::memcpy(node->Value, &value, 4);
  return node;
}

}  // namespace

// Two fields start at -1 rather than 0, so resetting a node takes more than zeroing it.
TEST(ExpToken, NewNodeHasItsInitialState) {
  TExpToken node;
  EXPECT_EQ(node.ValueCapacity, 256);
  ASSERT_NE(node.Value, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(node.Value[i], 0);
  EXPECT_EQ(node.OptimizeValue, -1);
  EXPECT_EQ(node.EstimatedCount, -1);
  EXPECT_TRUE(node.Arguments.empty());
}

// Capacity is the request rounded up to a multiple of 256: 257 gives 512 and 1000 gives 1024. A
// smaller request leaves it alone.
TEST(ExpToken, BufferGrowsInStepsOf256AndOnlyGrows) {
  TExpToken node;
  // The last byte of the first buffer, so a copy that stops short while growing is caught.
  node.Value[255] = 7;
  node.SetBufferSize(257);
  EXPECT_EQ(node.ValueCapacity, 512);
  EXPECT_EQ(node.Value[255], 7);  // kept
  for (int i = 256; i < 512; ++i) ASSERT_EQ(node.Value[i], 0);  // new bytes zero
  node.SetBufferSize(10);
  EXPECT_EQ(node.ValueCapacity, 512);
  node.SetValueSize(1000);
  EXPECT_EQ(node.ValueSize, 1000u);
  EXPECT_EQ(node.ValueCapacity, 1024);
  node.SetValueSize(0);  // a NULL result: the buffer stays
  EXPECT_EQ(node.ValueSize, 0u);
  EXPECT_EQ(node.ValueCapacity, 1024);
  // Zero is the one request that shrinks: it drops the buffer and leaves Value null, whereas
  // SetValueSize(0) above changed only the length.
  node.SetBufferSize(0);
  EXPECT_EQ(node.ValueCapacity, 0);
  EXPECT_EQ(node.Value, nullptr);
}

TEST(ExpToken, ClearMakesAUsedNodeLikeNew) {
  TExpToken node;
  TExpToken other;
  node.Text = "x";
  node.Kind = ExpKind::Binary;
  node.Code = ExpCode::Add;
  node.OptimizeValue = 5;
  node.EstimatedCount = 9;
  node.ColumnName = "Name";
  node.Left = node.Right = node.Parent = node.Third = &other;
  node.LeftOffset = node.ReadPosition = 12;
  node.SetArgument(1, &other);
  // 5000 rounds up to 5120, so Clear has to bring the capacity back to 256 as well as zero the
  // bytes.
  node.SetValueSize(5000);
  node.Value[0] = 1;
  node.Clear();
  EXPECT_TRUE(node.Text.empty());
  EXPECT_EQ(node.Kind, 0);
  EXPECT_EQ(node.OptimizeValue, -1);
  EXPECT_EQ(node.EstimatedCount, -1);
  EXPECT_TRUE(node.ColumnName.empty());
  EXPECT_EQ(node.Left, nullptr);
  EXPECT_EQ(node.Right, nullptr);
  EXPECT_EQ(node.Parent, nullptr);
  EXPECT_EQ(node.Third, nullptr);
  EXPECT_EQ(node.LeftOffset, 0u);
  EXPECT_EQ(node.ReadPosition, 0u);
  EXPECT_TRUE(node.Arguments.empty());
  EXPECT_EQ(node.ValueSize, 0u);
  EXPECT_EQ(node.ValueCapacity, 256);  // the grown buffer went back
  EXPECT_EQ(node.Value[0], 0);
}

// A node cleared for reuse has every byte of its buffer zero again, as a new
// node's, wherever in the buffer a value was left and whether the node comes
// back from Clear or from the pool.
TEST(ExpToken, ClearedNodesHaveTheirWholeBufferZero) {
  // Offsets on both sides of 16-byte boundaries (15 and 16, 239 and 240) and at the very end,
  // where a clear working in blocks could miss a byte.
  const size_t written[] = {0, 1, 15, 16, 100, 128, 200, 239, 240, 254, 255};
  const TExpToken fresh;
  ASSERT_EQ(fresh.ValueCapacity, 256);
  for (int viaPool = 0; viaPool < 2; ++viaPool) {
    for (size_t at : written) {
      TExpTokenStack stack;
      TExpToken* node = stack.Pop();
      ASSERT_EQ(node->ValueCapacity, fresh.ValueCapacity);
      // At most 256, so the buffer never grows here and its capacity stays comparable with the
      // fresh node's.
      node->SetValueSize(uint32_t(at + 1));
      std::memset(node->Value, 0x5A, at + 1);
      node->Value[at] = 0xFF;
      if (viaPool) {
        // Push nulls the pointer it is given, so the address is saved first. Getting the same
        // address back proves the used node was cleared; a newly allocated one would be zero
        // anyway.
        TExpToken* kept = node;
        stack.Push(node);
        node = stack.Pop();
        ASSERT_EQ(node, kept);
      } else {
        node->Clear();
      }
      // Must hold before the memcmp, which reads that many bytes from both buffers.
      ASSERT_EQ(node->ValueCapacity, fresh.ValueCapacity) << at;
      EXPECT_EQ(std::memcmp(node->Value, fresh.Value, size_t(fresh.ValueCapacity)), 0)
          << "byte " << at << (viaPool ? " via the pool" : " via Clear");
      stack.Push(node);
    }
  }
}

// Reading past the end gives null just as an empty slot does, so only Arguments.size() tells the
// two apart.
TEST(ExpToken, ArgumentsExtendWithEmptySlots) {
  TExpToken node, a;
  EXPECT_EQ(node.GetArgument(0), nullptr);
  node.SetArgument(2, &a);
  ASSERT_EQ(node.Arguments.size(), 3u);
  EXPECT_EQ(node.GetArgument(0), nullptr);
  EXPECT_EQ(node.GetArgument(1), nullptr);
  EXPECT_EQ(node.GetArgument(2), &a);
  EXPECT_EQ(node.GetArgument(3), nullptr);
}

// The copy is shallow: Left, Right, Parent and the arguments point to the same nodes afterwards,
// so releasing the children through both copies would release them twice. Third and LeftOffset are
// not carried over.
TEST(ExpToken, AssignCopiesFieldsAndSharesLinks) {
  TExpToken source, target, child, third, argument;
  source.Text = "+";
  source.Kind = ExpKind::Binary;
  source.Code = ExpCode::Add;
  source.ColumnName = "c";
  source.TableName = "t";
  source.DataType = DataType::Integer;
  // Larger than the target's initial 256 bytes, so Assign must grow that buffer before copying;
  // byte 599 is the last one.
  source.SetValueSize(600);
  source.Value[599] = 0x5A;
  source.Left = &child;
  source.Right = &child;
  source.Parent = &child;
  source.Third = &third;
  source.LeftOffset = 40;
  source.SetArgument(0, &argument);
  target.Assign(source);
  EXPECT_EQ(target.Text, "+");
  EXPECT_EQ(target.Code, ExpCode::Add);
  EXPECT_EQ(target.ColumnName, "c");
  EXPECT_EQ(target.TableName, "t");
  EXPECT_EQ(target.ValueSize, 600u);
  EXPECT_EQ(target.Value[599], 0x5A);
  EXPECT_NE(target.Value, source.Value);
  EXPECT_EQ(target.Left, &child);
  EXPECT_EQ(target.Parent, &child);
  EXPECT_EQ(target.Third, nullptr);
  EXPECT_EQ(target.LeftOffset, 0u);
  ASSERT_EQ(target.Arguments.size(), 1u);
  EXPECT_EQ(target.Arguments[0], &argument);
}

TEST(ExpToken, SameAsComparesNamesIgnoringCaseAndValuesByBytes) {
  TExpToken a, b;
  a.Kind = b.Kind = ExpKind::Column;
  a.ColumnName = "Name";
  b.ColumnName = "NAME";
  a.Text = "Name";
  b.Text = "something else";  // not compared
  EXPECT_TRUE(a.SameAs(b));
  // A table name on one side only is enough to make two columns differ.
  b.TableName = "H";
  EXPECT_FALSE(a.SameAs(b));

  TExpToken c, d;
  c.Kind = d.Kind = ExpKind::Constant;
  c.DataType = d.DataType = DataType::Integer;
  c.SetValueSize(4);
  d.SetValueSize(4);
  c.Value[0] = 1;
  d.Value[0] = 1;
  EXPECT_TRUE(c.SameAs(d));
  d.Value[0] = 2;
  EXPECT_FALSE(c.SameAs(d));
  // NULL constants still compare their bytes.
  c.IsNull = d.IsNull = 1;
  EXPECT_FALSE(c.SameAs(d));
  d.Value[0] = 1;
  EXPECT_TRUE(c.SameAs(d));
  // The bytes are equal again here, so the NULL flag alone makes the difference.
  d.IsNull = 0;
  EXPECT_FALSE(c.SameAs(d));
}

TEST(ExpToken, NodeTestsOfTheOptimisers) {
  TExpToken upper, column, constant;
  column.Kind = ExpKind::Column;
  constant.Kind = ExpKind::Constant;
  upper.Kind = ExpKind::Function;
  upper.Code = ExpCode::Upper;
  upper.SetArgument(0, &column);
  EXPECT_TRUE(upper.IsUpperFunction());
  EXPECT_TRUE(upper.IsCaseFunctionOfColumn());
  upper.Code = ExpCode::Lower;
  EXPECT_FALSE(upper.IsUpperFunction());
  EXPECT_TRUE(upper.IsCaseFunctionOfColumn());
  upper.SetArgument(0, &constant);
  EXPECT_FALSE(upper.IsCaseFunctionOfColumn());
  upper.SetArgument(0, &column);
  // A second argument disqualifies the call even though both are columns: the test wants exactly
  // one.
  upper.SetArgument(1, &column);
  EXPECT_FALSE(upper.IsCaseFunctionOfColumn());
  upper.Code = ExpCode::TextSearch;
  EXPECT_TRUE(upper.IsTextSearchFunction());
}

TEST(ExpToken, OneRecordRoundTripsInTheArgumentListLayout) {
  TExpToken node;
  node.Text = "LIKE";
  node.Kind = ExpKind::Predicate;
  node.Code = ExpCode::Like;
  node.OptimizeLevel = 3;
  node.ColumnName = "Full Name";
  // 513 is 0x0201, so swapped bytes or a cut to one byte would change it; CompareLength below has
  // four distinct bytes for the same reason.
  node.FieldNumber = 513;
  node.DataType = DataType::String;
  node.SubType = SubType::Memo;
  node.Scale = 2;
  node.CompareLength = 0x01020304;
  node.CaseInsensitive = 1;
  node.IsNull = 1;
  node.SetValueSize(3);
  std::memcpy(node.Value, "ab", 3);
  TExpToken a0, a1;
  node.SetArgument(0, &a0);
  node.SetArgument(1, &a1);
  std::vector<uint8_t> buffer;
  uint32_t end = node.WriteToStream(buffer, 0);
  EXPECT_EQ(end, node.GetStreamSize());
  ASSERT_EQ(buffer.size(), end);
  EXPECT_EQ(node.GetLinkedStreamSize() + 8, node.GetStreamSize());
  // Room for the two argument records that follow in a whole tree.
  buffer.resize(buffer.size() + 2 * 200, 0);

  TExpToken back;
  // The end matches although the buffer is now longer, so the reader stops by the record's own
  // layout and not by the buffer size.
  EXPECT_EQ(back.ReadFromStream(buffer.data(), buffer.size(), 0), end);
  EXPECT_GT(back.ValueCapacity, 3);  // a zero always follows the value
  EXPECT_EQ(back.Text, "LIKE");
  EXPECT_EQ(back.OptimizeLevel, 3);
  EXPECT_EQ(back.FieldNumber, 513);
  EXPECT_EQ(back.CompareLength, 0x01020304u);
  EXPECT_EQ(back.Arguments.size(), 2u);
  // The record carries the number of arguments but not the nodes, so the slots come back null.
  EXPECT_EQ(back.Arguments[0], nullptr);
  // Holds although one node's slots are null and the other's are set, so SameAs does not look into
  // the arguments.
  EXPECT_TRUE(back.SameAs(node));
}

TEST(ExpTokenStack, PushNullDoesNothingAndPopClears) {
  TExpTokenStack stack;
  TExpToken* none = nullptr;
  stack.Push(none);
  EXPECT_EQ(stack.HeldCount(), 0u);

  TExpToken* node = stack.Pop();
  TExpToken* kept = node;
  node->Text = "old";
  node->OptimizeValue = 3;
  // The node links to itself, so clearing must drop links without following them.
  node->SetArgument(0, node);
  node->Left = node;
  stack.Push(node);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(stack.HeldCount(), 1u);
  TExpToken* again = stack.Pop();
  EXPECT_EQ(again, kept);  // reused
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->OptimizeValue, -1);
  EXPECT_EQ(again->EstimatedCount, -1);
  EXPECT_TRUE(again->Arguments.empty());
  EXPECT_EQ(again->Left, nullptr);
  stack.Push(again);
}

TEST(ExpTokenStack, KeepsAtMost256Nodes) {
  TExpTokenStack stack;
  std::vector<TExpToken*> nodes;
  // All 300 are taken before any goes back, so they are distinct nodes. The pool then keeps 256
  // and does not hold the other 44, yet Push nulls those pointers too.
  for (int i = 0; i < 300; ++i) nodes.push_back(stack.Pop());
  for (TExpToken*& node : nodes) {
    stack.Push(node);
    EXPECT_EQ(node, nullptr);
  }
  EXPECT_EQ(stack.HeldCount(), 256u);
  // The lock is re-entrant for its holder.
  stack.Lock();
  TExpToken* inside = stack.Pop();
  stack.Push(inside);
  stack.Unlock();
  stack.Clear();
  EXPECT_EQ(stack.HeldCount(), 0u);
}

// Several threads take and give back nodes of the global pool at once; a node
// handed to two threads shows up as a stamp changed under its holder.
TEST(ExpTokenStack, GlobalPoolServesSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<TExpToken*> held;
      for (int round = 0; round < kRounds; ++round) {
        TExpToken* node = NewExpToken();
        if (node->OptimizeValue != -1 || !node->Arguments.empty() || node->ValueSize != 0) ++faults;
        // The thread number can be recovered by division because rounds stay below 1000000: thread
        // 2 in round 5 stamps 2000005, and 2000005 / 1000000 is 2.
        int32_t stamp = t * 1000000 + round;
        node->SetValueSize(4);
        std::memcpy(node->Value, &stamp, 4);
        held.push_back(node);
        // Round 0 returns its node at once. Rounds 1 to 6 only collect, as the size then equals
        // round % 7, and round 7 returns seven together; the pattern repeats, so nodes stay held
        // while other threads use the pool.
        if (held.size() > size_t(round % 7)) {
          for (TExpToken*& h : held) {
            int32_t seen;
            std::memcpy(&seen, h->Value, 4);
            if (seen / 1000000 != t) ++faults;
            ReleaseExpToken(h);
          }
          held.clear();
        }
      }
      // The last full batch goes back in round 2996, which leaves the three nodes of rounds 2997
      // to 2999.
      for (TExpToken*& h : held) ReleaseExpToken(h);
    });
  }
  // The threads use faults by reference, so they must end before it is read or goes out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  // Only a bound can be checked, since the count depends on how the threads interleaved.
  EXPECT_LE(GlobalExpTokenStack().HeldCount(), TExpTokenStack::kCapacity);
  TExpToken* c = Constant(1);
  ReleaseExpToken(c);
}

// A value size set past the buffer (without SetValueSize) is written as
// zeros beyond the buffer, never read from past it.
TEST(ExpToken, ValueSizeBeyondTheBufferIsWrittenWithZeros) {
  TExpToken node;
  node.Kind = ExpKind::Constant;
  node.Value[0] = 9;
  node.ValueSize = 300;  // buffer holds 256
  std::vector<uint8_t> buffer;
  node.WriteToStream(buffer, 0);
  TExpToken back;
  back.ReadFromStream(buffer.data(), buffer.size(), 0);
  // Has to stop the test on failure, because Value[299] lies outside a 256-byte buffer. Of the 300
  // bytes written, 256 come from the buffer and 44 are filler zeros.
  ASSERT_EQ(back.ValueSize, 300u);
  EXPECT_EQ(back.Value[0], 9);
  EXPECT_EQ(back.Value[299], 0);
}
