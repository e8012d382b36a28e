/*
 * Turns an arithmetic tree over numeric columns and constants into an array of steps and computes
 * its value for one record after another. CompileNode appends operands before the operator that
 * uses them, and Compute follows the indexes back down, with Leaf reading values and Combine
 * applying operators. Evaluate returns the result as a token, while ComputeNumberImage writes only
 * its bytes and takes shorter paths when both leaves are integers. Constants are kept as pointers
 * to their tree nodes, so the tree must outlive the compiled value.
 */
#include "db/expr/CompiledValue.h"

#include <cmath>
#include <cstring>

#include "db/expr/ExprConvert.h"
#include "db/expr/ExprOperators.h"
#include "db/expr/ExprValue.h"
#include "db/expr/StoredNumbers.h"

namespace T = DataType;
namespace C = ExpCode;

namespace {

using StoredNumbers::IntegerImage;
using StoredNumbers::IsInteger;
using StoredNumbers::IsPlainNumber;
using StoredNumbers::Load;

bool IsArithmetic(uint8_t code) {
  return code == C::Add || code == C::Subtract || code == C::Multiply || code == C::Divide;
}

// A constant's value read as the operators read a node's buffer.
int64_t IntegerConstant(const TExpToken& node) {
  // Covers the integer types only; anything else gives 0, so callers read a Float constant
  // separately.
  switch (node.DataType) {
    case T::SmallInt: return GetValue<int16_t>(node);
    case T::Word: return GetValue<uint16_t>(node);
    case T::Integer: return GetValue<int32_t>(node);
    case T::LargeInt: return GetValue<int64_t>(node);
  }
  return 0;
}

}  // namespace

// Gives null when some part of the tree cannot be computed here. Otherwise the result token is
// built once, with type, subtype and buffer size fixed from the root step, so that Evaluate has
// only a value and a null flag to set.
std::unique_ptr<TCompiledValue> TCompiledValue::Compile(const TExpToken* Tree, void* Owner,
                                                        TColumnSlotLocator Locate) {
  if (!Tree) return nullptr;
  std::unique_ptr<TCompiledValue> compiled(new TCompiledValue());
  // A lone constant may be of any type, unlike one inside arithmetic. No result_ is made for it,
  // and Evaluate recognises the case by that.
  if (Tree->Kind == ExpKind::Constant) {
    // The evaluator's result is a copy of the node: the node itself serves.
    TStep s;
    s.Kind = TKind::Constant;
    s.Type = Tree->DataType;
    s.Node = Tree;
    compiled->steps_.push_back(s);
    compiled->root_ = 0;
    return compiled;
  }
  compiled->root_ = compiled->CompileNode(Tree, Owner, Locate);
  if (compiled->root_ < 0) return nullptr;
  compiled->result_ = std::make_unique<TExpToken>();
  const TStep& root = compiled->steps_[size_t(compiled->root_)];
  TExpToken& r = *compiled->result_;
  r.Kind = ExpKind::Constant;
  r.DataType = root.Type;
  // Only computed steps carry a subtype of their own; for a bare column it comes from the tree
  // node.
  r.SubType = root.Kind == TKind::Arithmetic || root.Kind == TKind::Sign ? root.SubType : Tree->SubType;
  r.Scale = 0;
  r.ValueSize = FixedImageSize(root.Type);
  r.SetBufferSize(r.ValueSize);
  if (root.Kind == TKind::Arithmetic && (root.Type == T::Integer || root.Type == T::LargeInt)) {
    const TStep& a = compiled->steps_[size_t(root.Left)];
    const TStep& b = compiled->steps_[size_t(root.Right)];
    // The test Kind <= Column relies on Constant and Column being the first kinds in TKind. A kind
    // placed before them would be taken for a leaf.
    compiled->integerLeaves_ =
        a.Kind <= TKind::Column && b.Kind <= TKind::Column && IsInteger(a.Type) && IsInteger(b.Type);
    compiled->ChooseInt32Image();
  }
  return compiled;
}

// Returns the index of the step appended for this node, or -1 if it or anything below it is
// unsupported. Operands are appended first, so their indexes are known when the operator's step is
// filled in.
int32_t TCompiledValue::CompileNode(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate) {
  if (!Node) return -1;
  TStep s;
  s.Type = Node->DataType;
  switch (Node->Kind) {
    case ExpKind::Constant:
      // Inside arithmetic only numbers: their values are read per record.
      if (!IsPlainNumber(Node->DataType)) return -1;
      s.Kind = TKind::Constant;
      s.Node = Node;
      break;
    case ExpKind::Column:
      if (!Locate || !IsPlainNumber(Node->DataType) || Node->WasConstant) return -1;
      if (!Locate(Owner, *Node, s.Slot)) return -1;
      // The value is read whole from the slot, as the column's own image.
      if (s.Slot.Size != FixedImageSize(Node->DataType)) return -1;
      s.Kind = TKind::Column;
      break;
    case ExpKind::Binary: {
      if (!IsArithmetic(Node->Code)) return -1;
      const int32_t left = CompileNode(Node->Left, Owner, Locate);
      if (left < 0) return -1;
      const int32_t right = CompileNode(Node->Right, Owner, Locate);
      if (right < 0) return -1;
      // These references point into steps_ and would dangle after an append, so the new step is
      // pushed only at the end, when they are no longer used.
      const TStep& l = steps_[size_t(left)];
      const TStep& r = steps_[size_t(right)];
      // The type the evaluator gives the step from its operands' types.
      const uint8_t type = GetBinaryResultType(Node->Code, l.Type, r.Type);
      // Combine computes in these three types only; any other result type is declined.
      if (type != T::Integer && type != T::LargeInt && type != T::Float) return -1;
      s.Kind = TKind::Arithmetic;
      s.Code = Node->Code;
      s.Type = type;
      const auto computed = [](const TStep& step) { return step.Kind == TKind::Arithmetic || step.Kind == TKind::Sign; };
      // A leaf step has no subtype set, so it is taken from the tree node. For a computed operand
      // the step's own subtype counts, as it was derived from the operands.
      const uint8_t leftSub = computed(l) ? l.SubType : Node->Left->SubType;
      const uint8_t rightSub = computed(r) ? r.SubType : Node->Right->SubType;
      s.SubType = GetBinaryResultSubType(Node->Code, l.Type, leftSub, r.Type, rightSub);
      s.Left = left;
      s.Right = right;
      break;
    }
    case ExpKind::Unary: {
      if (Node->Code != C::Negate && Node->Code != C::UnaryPlus) return -1;
      const int32_t operand = CompileNode(Node->Left, Owner, Locate);
      if (operand < 0) return -1;
      // The evaluator writes the operand's image under the node's own type:
      // only where both are the same number type.
      const uint8_t type = steps_[size_t(operand)].Type;
      if (type != Node->DataType || Node->ValueSize != FixedImageSize(type)) return -1;
      s.Kind = TKind::Sign;
      s.Code = Node->Code;
      s.Type = type;
      // The evaluator's result node is a copy of this node, subtype included.
      s.SubType = Node->SubType;
      s.Left = operand;
      break;
    }
    default:
      return -1;
  }
  steps_.push_back(s);
  return int32_t(steps_.size() - 1);
}

// Reads one constant or column into a TNumber, with Float values in n.Float and integers in
// n.Integer. A constant is read from its node on each call, so a value changed in the node after
// Compile is seen.
TCompiledValue::TNumber TCompiledValue::Leaf(const TStep& s, const uint8_t* Record) const {
  TNumber n;
  if (s.Kind == TKind::Constant) {
    n.IsNull = s.Node->IsNull != 0;
    if (s.Type == T::Float) n.Float = GetValue<double>(*s.Node);
    else n.Integer = IntegerConstant(*s.Node);
    return n;
  }
  const uint8_t* at = Record + s.Slot.Offset;
  if (!s.Slot.NeverNull) {
    n.IsNull = at[0] == 0;
    ++at;
  }
  if (s.Type == T::Float) n.Float = Load<double>(at);
  else n.Integer = IntegerImage(s.Type, at);
  return n;
}

// Applies one operator to operands already computed. A Sign step changes its by-value copy of a
// and ignores b.
TCompiledValue::TNumber TCompiledValue::Combine(const TStep& s, TNumber a, const TNumber& b) const {
  if (s.Kind == TKind::Sign) {
    if (a.IsNull || s.Code == C::UnaryPlus) return a;
    // Wrapping negation in the operand's own width.
    switch (s.Type) {
      // Going through unsigned types keeps the wrap defined: negating the SmallInt -32768 gives
      // -32768 again, and negating the Word 1 gives 65535.
      case T::SmallInt: a.Integer = int16_t(uint16_t(0u - uint16_t(a.Integer))); break;
      case T::Word: a.Integer = uint16_t(0u - uint16_t(a.Integer)); break;
      case T::Integer: a.Integer = int32_t(0u - uint32_t(a.Integer)); break;
      case T::LargeInt: a.Integer = int64_t(0ull - uint64_t(a.Integer)); break;
      case T::Float: a.Float = -a.Float; break;
    }
    return a;
  }
  TNumber n;
  if (a.IsNull || b.IsNull) {
    n.IsNull = true;
    return n;
  }
  // The operand types tell which field of a and b holds the value; reading the other one would
  // give its default.
  const uint8_t lt = steps_[size_t(s.Left)].Type, rt = steps_[size_t(s.Right)].Type;
  if (s.Type == T::Float) {
    const double x = lt == T::Float ? a.Float : double(a.Integer);
    const double y = rt == T::Float ? b.Float : double(b.Integer);
    // Division by zero yields NULL and raises nothing. It has to be caught before the finite check
    // below, which would report the infinity as an overflow.
    if (s.Code == C::Divide && y == 0) {
      n.IsNull = true;
      return n;
    }
    // An integer division is exact and finite: only numbers with a FLOAT
    // among them can leave the double range.
    const bool checked = lt == T::Float || rt == T::Float;
    double v = 0;
    switch (s.Code) {
      case C::Add: v = x + y; break;
      case C::Subtract: v = x - y; break;
      case C::Multiply: v = x * y; break;
      case C::Divide: v = x / y; break;
    }
    if (checked && !std::isfinite(v)) RaiseArithmeticOverflow();
    n.Float = v;
    return n;
  }
  // Wrapping arithmetic on unsigned values, so that it is defined.
  const uint64_t x = uint64_t(a.Integer), y = uint64_t(b.Integer);
  uint64_t v = 0;
  switch (s.Code) {
    case C::Add: v = x + y; break;
    case C::Subtract: v = x - y; break;
    case C::Multiply: v = x * y; break;
  }
  // An Integer result keeps the low 32 bits, read as signed: 2147483647 + 1 becomes -2147483648.
  n.Integer = s.Type == T::LargeInt ? int64_t(v) : int64_t(int32_t(uint32_t(v)));
  return n;
}

TCompiledValue::TNumber TCompiledValue::Compute(int32_t Step, const uint8_t* Record) const {
  const TStep& s = steps_[size_t(Step)];
  switch (s.Kind) {
    case TKind::Constant:
    case TKind::Column: return Leaf(s, Record);
    // Combine does not read the second operand of a sign, so an empty number fills the place.
    case TKind::Sign: return Combine(s, Compute(s.Left, Record), TNumber{});
    case TKind::Arithmetic: break;
  }
  // Both sides are computed even if the left one is NULL, because an overflow inside the right one
  // must still be raised.
  const TNumber a = Compute(s.Left, Record);
  const TNumber b = Compute(s.Right, Record);
  return Combine(s, a, b);
}

TCompiledValue::TNumber TCompiledValue::ComputeRoot(const uint8_t* Record) const {
  // The commonest trees, a column or a constant on each side of one
  // operator (SET a = a + 1), computed without a call per step: the same
  // steps in the same order as the recursion.
  const TStep& root = steps_[size_t(root_)];
  if (root.Kind == TKind::Arithmetic) {
    const TStep& l = steps_[size_t(root.Left)];
    const TStep& r = steps_[size_t(root.Right)];
    if (l.Kind <= TKind::Column && r.Kind <= TKind::Column) return Combine(root, Leaf(l, Record), Leaf(r, Record));
  }
  return Compute(root_, Record);
}

// 0 means that there is no number type to offer, which is also the answer for a constant root,
// whatever its type.
uint8_t TCompiledValue::NumberType() const {
  const TStep& root = steps_[size_t(root_)];
  if (root.Kind == TKind::Constant) return 0;
  switch (root.Type) {
    case T::SmallInt:
    case T::Word:
    case T::Integer:
    case T::LargeInt:
    case T::Float: return root.Type;
  }
  return 0;
}

// A constant root has no result token, so the size is 0 exactly where that root makes NumberType
// give 0.
uint32_t TCompiledValue::NumberImageSize() const { return result_ ? result_->ValueSize : 0; }

// Returns false for NULL and leaves value as it was.
bool TCompiledValue::IntegerLeaf(const TStep& s, const uint8_t* Record, int64_t& value) const {
  if (s.Kind == TKind::Constant) {
    if (s.Node->IsNull) return false;
    value = IntegerConstant(*s.Node);
    return true;
  }
  const uint8_t* at = Record + s.Slot.Offset;
  // The increment happens only for a nullable column, so `at` ends on the value in both cases.
  if (!s.Slot.NeverNull && *at++ == 0) return false;
  value = IntegerImage(s.Type, at);
  return true;
}

// The leaf kinds and the operator are template arguments, so the choices between them are made at
// compile time and not for each record. Returns false for NULL, with Out left unwritten.
template <bool LeftColumn, bool RightColumn, uint8_t Code>
bool TCompiledValue::Int32Image(const TCompiledValue& Value, const uint8_t* Record, uint8_t* Out) {
  const TStep& root = Value.steps_[size_t(Value.root_)];
  const TStep* leaves[2] = {&Value.steps_[size_t(root.Left)], &Value.steps_[size_t(root.Right)]};
  constexpr bool columns[2] = {LeftColumn, RightColumn};
  uint32_t operands[2];
  for (int i = 0; i < 2; ++i) {
    const TStep& s = *leaves[i];
    if (columns[i]) {
      const uint8_t* at = Record + s.Slot.Offset;
      if (!s.Slot.NeverNull && *at++ == 0) return false;
      operands[i] = uint32_t(Load<int32_t>(at));
    } else {
      // The constant's node is read anew for each record and may have changed type since Compile.
      // The general integer path reads it by its current type.
      if (s.Node->DataType != T::Integer) return Value.IntegerLeavesImage(Record, Out);
      if (s.Node->IsNull) return false;
      operands[i] = uint32_t(GetValue<int32_t>(*s.Node));
    }
  }
  // Wrapping in 32 bits, as Combine's integer case.
  uint32_t v;
  // Unsigned operands make overflow wrap instead of being undefined: 2147483647 + 1 is stored as
  // -2147483648.
  if constexpr (Code == C::Add) v = operands[0] + operands[1];
  else if constexpr (Code == C::Subtract) v = operands[0] - operands[1];
  else v = operands[0] * operands[1];
  WriteImage(Out, int32_t(v));
  return true;
}

// Picks the Int32Image instance for this root. It depends on integerLeaves_, so Compile must set
// that first. When a type is not Integer it returns early, and ComputeNumberImage goes on to the
// more general paths.
void TCompiledValue::ChooseInt32Image() {
  const TStep& root = steps_[size_t(root_)];
  const TStep& a = steps_[size_t(root.Left)];
  const TStep& b = steps_[size_t(root.Right)];
  if (!integerLeaves_ || root.Type != T::Integer || a.Type != T::Integer || b.Type != T::Integer) return;
  const auto pick = [&]<bool L, bool R>() -> TInt32Image {
    switch (root.Code) {
      case C::Add: return &Int32Image<L, R, C::Add>;
      case C::Subtract: return &Int32Image<L, R, C::Subtract>;
      case C::Multiply: return &Int32Image<L, R, C::Multiply>;
    }
    return nullptr;
  };
  const bool l = a.Kind == TKind::Column, r = b.Kind == TKind::Column;
  // Maps the two leaf kinds known only at run time onto template arguments: a column plus a
  // constant selects pick<true, false>, whose switch then gives Int32Image<true, false, Add>.
  int32Image_ = l ? (r ? pick.operator()<true, true>() : pick.operator()<true, false>())
                  : (r ? pick.operator()<false, true>() : pick.operator()<false, false>());
}

// Handles two integer leaves of possibly different widths. Both are widened to 64 bits, combined
// with wrapping, and cut to the root's width only when written.
bool TCompiledValue::IntegerLeavesImage(const uint8_t* Record, uint8_t* Out) const {
  const TStep& root = steps_[size_t(root_)];
  // Combine's integer case: reading an operand has no effect, so a NULL
  // one ends the step at once.
  int64_t a = 0, b = 0;
  if (!IntegerLeaf(steps_[size_t(root.Left)], Record, a) || !IntegerLeaf(steps_[size_t(root.Right)], Record, b))
    return false;
  const uint64_t x = uint64_t(a), y = uint64_t(b);
  uint64_t v = 0;
  switch (root.Code) {
    case C::Add: v = x + y; break;
    case C::Subtract: v = x - y; break;
    case C::Multiply: v = x * y; break;
  }
  if (root.Type == T::LargeInt) WriteImage(Out, int64_t(v));
  else WriteImage(Out, int32_t(uint32_t(v)));
  return true;
}

// Tries the most specialised path first, and all paths must give the same bytes. Returns false for
// NULL without touching Out; otherwise Out receives the image of the root's type and must have
// room for it.
bool TCompiledValue::ComputeNumberImage(const uint8_t* Record, uint8_t* Out) const {
  if (int32Image_) return int32Image_(*this, Record, Out);
  if (integerLeaves_) return IntegerLeavesImage(Record, Out);
  const TStep& root = steps_[size_t(root_)];
  const TNumber n = ComputeRoot(Record);
  if (n.IsNull) return false;
  // Evaluate's images, type for type.
  switch (root.Type) {
    case T::SmallInt: WriteImage(Out, int16_t(n.Integer)); break;
    case T::Word: WriteImage(Out, uint16_t(n.Integer)); break;
    case T::Integer: WriteImage(Out, int32_t(n.Integer)); break;
    case T::LargeInt: WriteImage(Out, int64_t(n.Integer)); break;
    case T::Float: WriteImage(Out, n.Float); break;
  }
  return true;
}

// Returns a reference to the one result token, which the next call overwrites, so a caller that
// needs the value longer must copy it. For a constant root the reference is to the tree's own
// node.
const TExpToken& TCompiledValue::Evaluate(const uint8_t* Record) {
  const TStep& root = steps_[size_t(root_)];
  if (root.Kind == TKind::Constant && !result_) return *root.Node;
  TExpToken& r = *result_;
  const TNumber n = ComputeRoot(Record);
  if (n.IsNull) {
    SetNullValue(r);
    return r;
  }
  // The token is reused, so a NULL from an earlier record has to be cleared before a value is
  // stored.
  r.IsNull = 0;
  switch (root.Type) {
    case T::SmallInt: PutValue(r, int16_t(n.Integer)); break;
    case T::Word: PutValue(r, uint16_t(n.Integer)); break;
    case T::Integer: PutValue(r, int32_t(n.Integer)); break;
    case T::LargeInt: PutValue(r, int64_t(n.Integer)); break;
    case T::Float: PutValue(r, n.Float); break;
  }
  return r;
}
