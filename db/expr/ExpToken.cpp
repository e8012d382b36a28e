/*
 * Manages expression nodes through their life: growing and resetting the value buffer, copying and
 * comparing nodes, turning a node into a byte record and back, and recycling nodes through a
 * locked pool. The two record writers share one routine for the first sixteen fields and differ in
 * what follows; the reader takes the argument-list form. Writing and reading move along
 * WritePosition and ReadPosition kept in the node, and the offset fields must be filled before a
 * record is written. A node given back to the pool is cleared when it is taken out again, so Clear
 * has to reset every field that Pop promises as new.
 */
#include "db/expr/ExpToken.h"

#include <cstdlib>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/expr/ExpressionInternal.h"

namespace {

// Clear compares a node's capacity with this to tell an ungrown buffer, so the initial request
// must round up to exactly one step: 251 becomes 256.
constexpr int64_t kValueGranularity = 256;
// A new node asks for the 251 bytes of the engine's value buffer.
constexpr int64_t kInitialValueRequest = 251;

// Writes the low byte first whatever the host's byte order, so 0x0102 in two bytes becomes 02 01.
// Bits above Width bytes are dropped.
void PutLe(uint8_t* Dest, uint64_t Value, uint32_t Width) {
  for (uint32_t i = 0; i < Width; ++i) Dest[i] = uint8_t(Value >> (8 * i));
}

// Zeroes a buffer of the first size in sixteen-byte stores. Every node taken
// from the pool has its buffer zeroed, and the repeated string store a
// compiler picks for a plain memset of this size takes a start-up of its own
// longer than these sixteen stores, and one step for every eight bytes.
void ZeroInitialValueBuffer(uint8_t* Value) {
  typedef uint64_t TBlock __attribute__((vector_size(16)));
  const TBlock zero = {};
  static_assert(kValueGranularity % sizeof(TBlock) == 0);
#pragma GCC unroll 16
  // 256 / 16 gives 16 rounds, the same as the unroll count; change both together. The memcpy form
  // needs no alignment of Value, but the buffer must hold the full 256 bytes.
  for (size_t i = 0; i < size_t(kValueGranularity); i += sizeof(TBlock)) std::memcpy(Value + i, &zero, sizeof(TBlock));
}

uint64_t GetLe(const uint8_t* Source, uint32_t Width) {
  uint64_t v = 0;
  // The byte is widened to 64 bits before the shift, so no shift reaches the sign bit of an int.
  for (uint32_t i = 0; i < Width; ++i) v |= uint64_t(Source[i]) << (8 * i);
  return v;
}

}  // namespace

TExpToken::TExpToken() { SetBufferSize(kInitialValueRequest); }

TExpToken::~TExpToken() { SetBufferSize(0); }

void TExpToken::SetBufferSize(int64_t Size) {
  // The capacity is a 32-bit field: a value can never need more.
  if (Size > INT32_MAX - kValueGranularity) RaiseEngineError(ZEFTAR_OSENOMEM);
  // The shared helper works on a void pointer and a 64-bit capacity, so both go through locals and
  // are stored back. The limit above leaves room for rounding: the largest size let through,
  // 2147483391, rounds up to 2147483392 and still fits the 32-bit field.
  void* buffer = Value;
  int64_t capacity = ValueCapacity;
  ::SetBufferSize(Size, kValueGranularity, buffer, capacity);
  Value = static_cast<uint8_t*>(buffer);
  ValueCapacity = int32_t(capacity);
}

// Gives each field the value its initialiser in the class gives it; a field added to the class
// needs a line here too, or a pooled node carries the old value into its next use. Linked nodes
// and arguments are only forgotten, not released.
void TExpToken::Clear() {
  Text.clear();
  Kind = Code = OptimizeLevel = OptimizeFlag = 0;
  OptimizeValue = -1;
  EstimatedCount = -1;
  OptimizeCost = 0;
  OptimizeTag = KeepConverted = 0;
  ColumnName.clear();
  FieldNumber = 0;
  TableName.clear();
  SourceTable = nullptr;
  TextSearcher = nullptr;
  SubQuery = nullptr;
  IsNull = IsParameter = 0;
  CompareLength = 0;
  CaseInsensitive = DataType = SubType = 0;
  ValueSize = 0;
  Scale = WasConstant = SavedDataType = SavedSubType = 0;
  SavedValueSize = 0;
  SavedScale = 0;
  Parent = Left = Right = Third = nullptr;
  Arguments.clear();
  LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = 0;
  WritePosition = ReadPosition = 0;
  // A grown buffer goes back so that pooled nodes stay small.
  if (ValueCapacity != kValueGranularity) {
    // The buffer must be freed first because SetBufferSize does not shrink: asking a 512-byte
    // buffer for 251 bytes would leave it at 512. A node whose buffer was freed, with capacity 0,
    // also gets its initial one here.
    SetBufferSize(0);
    SetBufferSize(kInitialValueRequest);
  } else {
    // The common case reuses the buffer and makes no allocation.
    ZeroInitialValueBuffer(Value);
  }
}

void TExpToken::Assign(const TExpToken& Source) {
  if (&Source == this) return;
  Text = Source.Text;
  Kind = Source.Kind;
  Code = Source.Code;
  OptimizeLevel = Source.OptimizeLevel;
  OptimizeFlag = Source.OptimizeFlag;
  OptimizeValue = Source.OptimizeValue;
  EstimatedCount = Source.EstimatedCount;
  OptimizeCost = Source.OptimizeCost;
  OptimizeTag = Source.OptimizeTag;
  KeepConverted = Source.KeepConverted;
  ColumnName = Source.ColumnName;
  FieldNumber = Source.FieldNumber;
  TableName = Source.TableName;
  SourceTable = Source.SourceTable;
  TextSearcher = Source.TextSearcher;
  SubQuery = Source.SubQuery;
  if (Source.ValueCapacity > 0) {
    // Copies the source's whole capacity, not just ValueSize bytes. This node's buffer may already
    // be larger; it then keeps its size, and the bytes past the source's capacity stay as they
    // were.
    SetBufferSize(Source.ValueCapacity);
    std::memcpy(Value, Source.Value, size_t(Source.ValueCapacity));
  }
  IsNull = Source.IsNull;
  IsParameter = Source.IsParameter;
  CompareLength = Source.CompareLength;
  CaseInsensitive = Source.CaseInsensitive;
  DataType = Source.DataType;
  SubType = Source.SubType;
  ValueSize = Source.ValueSize;
  Scale = Source.Scale;
  WasConstant = Source.WasConstant;
  SavedDataType = Source.SavedDataType;
  SavedSubType = Source.SavedSubType;
  SavedValueSize = Source.SavedValueSize;
  SavedScale = Source.SavedScale;
  // Both nodes now point to the same parent, children and arguments, so only one of them may be
  // freed as the owner of that subtree.
  Parent = Source.Parent;
  Left = Source.Left;
  Right = Source.Right;
  Arguments = Source.Arguments;
}

// Compares this one node: children and arguments are not visited, and FieldNumber is not looked
// at, so a bound column can equal an unbound one. Names are compared without regard to case.
bool TExpToken::SameAs(const TExpToken& Other) const {
  if (Kind != Other.Kind || Code != Other.Code) return false;
  if (!SameTextIgnoringCase(ColumnName, Other.ColumnName)) return false;
  if (!SameTextIgnoringCase(TableName, Other.TableName)) return false;
  if (IsParameter != Other.IsParameter || CompareLength != Other.CompareLength ||
      CaseInsensitive != Other.CaseInsensitive || DataType != Other.DataType ||
      SubType != Other.SubType || ValueSize != Other.ValueSize || Scale != Other.Scale)
    return false;
  // For other kinds the value buffer is no part of the node's identity.
  if (Kind != ExpKind::Constant) return true;
  if (IsNull != Other.IsNull) return false;
  // Both buffers hold at least ValueSize bytes when the node is consistent;
  // compare no further than either buffer reaches.
  uint32_t n = ValueSize;
  // A constant whose ValueSize exceeds its buffer equals no other node, not even one with the same
  // fields.
  if (int64_t(n) > ValueCapacity || int64_t(n) > Other.ValueCapacity) return false;
  // The comparison is bytewise, so string constants differ by case, and two NULL constants of
  // equal size still need equal bytes.
  return n == 0 || std::memcmp(Value, Other.Value, n) == 0;
}

// Null means either that the index is past the end or that the slot is empty; callers cannot tell
// which.
TExpToken* TExpToken::GetArgument(size_t Index) const {
  return Index < Arguments.size() ? Arguments[Index] : nullptr;
}

// Setting index 2 on an empty list gives three entries, the first two null. A node already in the
// slot is overwritten without being released.
void TExpToken::SetArgument(size_t Index, TExpToken* Node) {
  if (Index >= Arguments.size()) Arguments.resize(Index + 1, nullptr);
  Arguments[Index] = Node;
}

bool TExpToken::IsUpperFunction() const {
  return Kind == ExpKind::Function && Code == ExpCode::Upper;
}

bool TExpToken::IsTextSearchFunction() const {
  return Kind == ExpKind::Function && Code == ExpCode::TextSearch;
}

bool TExpToken::IsCaseFunctionOfColumn() const {
  if (Kind != ExpKind::Function || (Code != ExpCode::Upper && Code != ExpCode::Lower))
    return false;
  return Arguments.size() == 1 && Arguments[0] && Arguments[0]->Kind == ExpKind::Column;
}

// ---------------------------------------------------------------------------
// Serialisation

void TExpToken::WriteStreamField(std::vector<uint8_t>& Buffer, uint32_t Length, const void* Data) {
  // With WritePosition 10 and Length 2, the prefix takes bytes 10 to 13, the data 14 and 15, and
  // the position moves to 16. The sum is made in size_t so that it does not wrap at 32 bits where
  // size_t is wider.
  size_t end = size_t(WritePosition) + kStreamLengthPrefix + Length;
  // A buffer that is already long enough keeps its size and is overwritten in place.
  if (Buffer.size() < end) Buffer.resize(end);
  PutLe(Buffer.data() + WritePosition, Length, kStreamLengthPrefix);
  if (Length > 0) std::memcpy(Buffer.data() + WritePosition + kStreamLengthPrefix, Data, Length);
  WritePosition = uint32_t(end);
}

// Must agree field by field with WriteCommonFields. The sixteen prefixes take 64 bytes and the
// fixed-width fields 26, so a node needs 90 bytes plus its text, column name and value: 96 for the
// text "12" with a 4-byte value and no column name.
uint32_t TExpToken::CommonFieldsSize() const {
  // Fields 1 to 16: text, kind, code, level, column name, field number, value
  // size, value, null, compare length, case, type, subtype, scale and the
  // left and right offsets.
  return StreamFieldSize(uint32_t(Text.size())) + 3 * StreamFieldSize(1) +
         StreamFieldSize(uint32_t(ColumnName.size())) + StreamFieldSize(2) +
         StreamFieldSize(4) + StreamFieldSize(ValueSize) + StreamFieldSize(1) +
         StreamFieldSize(4) + 4 * StreamFieldSize(1) + 2 * StreamFieldSize(4);
}

// The argument count and ArgumentsOffset add 8 bytes each, so the 96 bytes of that example become
// 112.
uint32_t TExpToken::GetStreamSize() const { return CommonFieldsSize() + 2 * StreamFieldSize(4); }

// Only ThirdOffset follows the common fields here, which makes the same example 104 bytes.
uint32_t TExpToken::GetLinkedStreamSize() const { return CommonFieldsSize() + StreamFieldSize(4); }

// The order of these calls is the record format, and ReadFromStream takes the fields in the same
// order. The lambdas can share b because WriteStreamField copies the bytes out before the next
// value is put there.
void TExpToken::WriteCommonFields(std::vector<uint8_t>& Buffer) {
  uint8_t b[4];
  auto u8 = [&](uint8_t v) { WriteStreamField(Buffer, 1, &v); };
  auto u16 = [&](uint16_t v) { PutLe(b, v, 2); WriteStreamField(Buffer, 2, b); };
  auto u32 = [&](uint32_t v) { PutLe(b, v, 4); WriteStreamField(Buffer, 4, b); };
  WriteStreamField(Buffer, uint32_t(Text.size()), Text.data());
  u8(Kind);
  u8(Code);
  u8(OptimizeLevel);
  WriteStreamField(Buffer, uint32_t(ColumnName.size()), ColumnName.data());
  u16(FieldNumber);
  u32(ValueSize);
  if (int64_t(ValueSize) <= ValueCapacity) {
    WriteStreamField(Buffer, ValueSize, Value);
  } else {
    // ValueSize set without growing the buffer: the field still has
    // ValueSize bytes, the missing ones zeros, and nothing is read past the
    // buffer.
    std::vector<uint8_t> value(ValueSize, 0);
    // Value is null after the buffer was freed; the field is then all zeros. In this branch the
    // capacity is below ValueSize, so the copy fits.
    if (Value) std::memcpy(value.data(), Value, size_t(ValueCapacity));
    WriteStreamField(Buffer, ValueSize, value.data());
  }
  u8(IsNull);
  u32(CompareLength);
  u8(CaseInsensitive);
  u8(DataType);
  u8(SubType);
  u8(Scale);
  u32(LeftOffset);
  u32(RightOffset);
}

// The count comes from the argument list itself, while ArgumentsOffset, like the left and right
// offsets, is written as the caller left it. Null slots count as well.
uint32_t TExpToken::WriteToStream(std::vector<uint8_t>& Buffer, uint32_t Position) {
  SetWritePosition(Position);
  WriteCommonFields(Buffer);
  uint8_t b[4];
  PutLe(b, uint32_t(Arguments.size()), 4);
  WriteStreamField(Buffer, 4, b);
  PutLe(b, ArgumentsOffset, 4);
  WriteStreamField(Buffer, 4, b);
  return WritePosition;
}

// Arguments are not written in this layout; children beyond Left and Right are reachable only
// through ThirdOffset.
uint32_t TExpToken::WriteLinked(std::vector<uint8_t>& Buffer, uint32_t Position) {
  SetWritePosition(Position);
  WriteCommonFields(Buffer);
  uint8_t b[4];
  PutLe(b, ThirdOffset, 4);
  WriteStreamField(Buffer, 4, b);
  return WritePosition;
}

// Checks only that the four prefix bytes are inside the buffer; whether the field's own bytes fit
// is for the caller to test.
uint32_t TExpToken::PeekStreamLength(const uint8_t* Buffer, size_t BufferLength) const {
  if (size_t(ReadPosition) + kStreamLengthPrefix > BufferLength)
    RaiseDamagedExpressionTree("a field length lies past the end of the buffer");
  return uint32_t(GetLe(Buffer + ReadPosition, kStreamLengthPrefix));
}

uint32_t TExpToken::ReadStreamField(const uint8_t* Buffer, size_t BufferLength, void* Dest,
                                    uint32_t DestCapacity) {
  uint32_t length = PeekStreamLength(Buffer, BufferLength);
  size_t start = size_t(ReadPosition) + kStreamLengthPrefix;
  // The subtraction cannot wrap, because the peek has shown that start is within the buffer.
  // Comparing with the bytes left also avoids adding an unchecked length to a position.
  if (length > BufferLength - start)
    RaiseDamagedExpressionTree("a field runs past the end of the buffer");
  if (length > DestCapacity) RaiseDamagedExpressionTree("a field is longer than it may be");
  if (length > 0) std::memcpy(Dest, Buffer + start, length);
  // Moves on only after the copy, so a field that is refused leaves ReadPosition at its prefix.
  ReadPosition = uint32_t(start + length);
  return length;
}

// Fields are stored as they are read, so an exception leaves the node partly filled. Fields the
// record does not carry, such as TableName and IsParameter, keep what the node held before, and
// the links are left alone: only their offsets are read.
uint32_t TExpToken::ReadFromStream(const uint8_t* Buffer, size_t BufferLength, uint32_t Position) {
  SetReadPosition(Position);
  auto fixed = [&](uint32_t width) -> uint64_t {
    uint8_t b[4] = {0, 0, 0, 0};
    // The width must match exactly, not just fit, and may be at most 4, the size of b.
    if (PeekStreamLength(Buffer, BufferLength) != width)
      RaiseDamagedExpressionTree("a fixed-width field has the wrong length");
    ReadStreamField(Buffer, BufferLength, b, width);
    return GetLe(b, width);
  };
  auto text = [&](std::string& dest, uint32_t cap) {
    uint32_t length = PeekStreamLength(Buffer, BufferLength);
    if (length > cap) RaiseDamagedExpressionTree("a name is longer than 255 characters");
    // Tested before the resize, so that a damaged length cannot ask for a huge string.
    if (size_t(ReadPosition) + kStreamLengthPrefix + length > BufferLength)
      RaiseDamagedExpressionTree("a field runs past the end of the buffer");
    dest.resize(length);
    ReadStreamField(Buffer, BufferLength, dest.data(), length);
  };

  // The source text has no limit of its own; only the end of the buffer bounds it.
  text(Text, UINT32_MAX);
  Kind = uint8_t(fixed(1));
  Code = uint8_t(fixed(1));
  OptimizeLevel = uint8_t(fixed(1));
  text(ColumnName, uint32_t(kMaxShortString));
  FieldNumber = uint16_t(fixed(2));
  uint32_t valueSize = uint32_t(fixed(4));
  // The value's size is in the record twice, as field 7 and as the prefix of field 8, and the two
  // must agree before the buffer is sized from them.
  if (PeekStreamLength(Buffer, BufferLength) != valueSize)
    RaiseDamagedExpressionTree("the value does not have the size its record gives");
  if (size_t(ReadPosition) + kStreamLengthPrefix + valueSize > BufferLength)
    RaiseDamagedExpressionTree("a field runs past the end of the buffer");
  // One byte more than the value, so that a string value always ends in a
  // zero inside the buffer even when the sender left its terminator out.
  SetBufferSize(int64_t(valueSize) + 1);
  ValueSize = valueSize;
  ReadStreamField(Buffer, BufferLength, Value, valueSize);
  IsNull = uint8_t(fixed(1));
  CompareLength = uint32_t(fixed(4));
  CaseInsensitive = uint8_t(fixed(1));
  DataType = uint8_t(fixed(1));
  SubType = uint8_t(fixed(1));
  Scale = uint8_t(fixed(1));
  LeftOffset = uint32_t(fixed(4));
  RightOffset = uint32_t(fixed(4));
  uint32_t count = uint32_t(fixed(4));
  // Read before the count is tested, so that ReadPosition is already past this record. With 200
  // bytes left and at least 72 for each argument's record, a count of 2 passes and 3 is refused
  // before the list is allocated.
  ArgumentsOffset = uint32_t(fixed(4));
  // Every argument needs at least one record of 18 length prefixes after
  // this one: a larger count cannot be genuine.
  if (count > (BufferLength - ReadPosition) / (kArgumentListFieldCount * kStreamLengthPrefix))
    RaiseDamagedExpressionTree("the argument count exceeds what the buffer can hold");
  Arguments.assign(count, nullptr);
  return ReadPosition;
}

// ---------------------------------------------------------------------------
// Pool

namespace {

// Holds the pool's lock for a scope, so that the early return in Push and any exception release it
// too.
class TPoolGuard {
 public:
  explicit TPoolGuard(TExpTokenStack& Stack) : stack_(Stack) { stack_.Lock(); }
  ~TPoolGuard() { stack_.Unlock(); }
  TPoolGuard(const TPoolGuard&) = delete;
  TPoolGuard& operator=(const TPoolGuard&) = delete;

 private:
  TExpTokenStack& stack_;
};

}  // namespace

// Reserving the full capacity up front means that push_back under the lock does not reallocate.
TExpTokenStack::TExpTokenStack() { held_.reserve(kCapacity); }

TExpTokenStack::~TExpTokenStack() { Clear(); }

// Takes the node released last. The lock covers only the removal from the list; clearing or
// allocating the node happens after it is released, so other threads do not wait for that work.
TExpToken* TExpTokenStack::Pop() {
  TExpToken* node = nullptr;
  {
    TPoolGuard guard(*this);
    if (!held_.empty()) {
      node = held_.back();
      held_.pop_back();
    }
  }
  if (!node) return new TExpToken();
  // Push does not clear, so a held node keeps its old contents and any grown buffer until this
  // point.
  node->Clear();
  return node;
}

// Takes over the one node and does not follow its links. Only the caller's pointer is set to null;
// pushing the same node again through another pointer would put it in the pool twice.
void TExpTokenStack::Push(TExpToken*& Node) {
  if (!Node) return;
  TExpToken* node = Node;
  Node = nullptr;
  {
    TPoolGuard guard(*this);
    if (held_.size() < kCapacity) {
      held_.push_back(node);
      return;
    }
  }
  // Reached when 256 nodes are already held; the guard's scope has ended, so the memory is freed
  // outside the lock.
  delete node;
}

// Nodes handed out by Pop are not tracked, so those still in use are unaffected and may be pushed
// back later.
void TExpTokenStack::Clear() {
  TPoolGuard guard(*this);
  while (!held_.empty()) {
    delete held_.back();
    held_.pop_back();
  }
}

// The count may be out of date as soon as the lock is released, unless the caller holds the lock
// itself.
size_t TExpTokenStack::HeldCount() {
  TPoolGuard guard(*this);
  return held_.size();
}

// The local static is initialised once even when several threads make the first call together.
TExpTokenStack& GlobalExpTokenStack() {
  // Never destroyed: nodes may be released from static destructors of other
  // units after this one's would have run.
  static TExpTokenStack* stack = new TExpTokenStack();
  return *stack;
}
