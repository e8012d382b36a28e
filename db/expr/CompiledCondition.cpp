/*
 * Flattens a condition tree into two arrays, operands and steps, and tests records against them
 * without walking the tree again. CompileNode works from the leaves up: CompileOperand copies
 * constants and column slots into operands_, then the step that uses them is appended, so a
 * parent's index is above its children's. Anything it cannot express returns -1 up to Compile,
 * which then gives no object. Test recurses from root_ through the steps, and Comparison loads
 * both operands with Fetch, turns them into an order of -1, 0 or 1 and asks Holds about it.
 */
#include "db/expr/CompiledCondition.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/StoredNumbers.h"

namespace T = DataType;
namespace C = ExpCode;

namespace {

using TCompare = TCompiledCondition::TCompare;
using TOperand = TCompiledCondition::TOperand;

// The longest string value and its terminator.
constexpr size_t kTextLimit = 251;

using StoredNumbers::IntegerImage;
using StoredNumbers::IsInteger;
using StoredNumbers::IsPlainNumber;
using StoredNumbers::Load;
// A range test, so it relies on the comparison codes being numbered in a row, with Equal lowest
// and LessEqual highest.
bool IsComparisonCode(uint8_t code) { return code >= C::Equal && code <= C::LessEqual; }

// The image size a column of the type must have at least.
uint32_t ImageSize(uint8_t t) {
  // Types without a fixed image here, texts among them, give 0. CompileOperand takes 0 as a
  // refusal for a column, after dealing with texts on its own.
  switch (t) {
    case T::SmallInt:
    case T::Word:
    case T::Boolean: return 2;
    case T::Integer:
    case T::Date:
    case T::Time: return 4;
    case T::LargeInt:
    case T::Float:
    case T::TimeStamp: return 8;
  }
  return 0;
}

// The comparison the operators make of two non-NULL values of these types,
// in the order they test the type pairs; nullopt where the pair is not one
// of the plain cases (BCD, bytes, BLOBs, mixed kinds).
std::optional<TCompare> ChooseCompare(uint8_t lt, uint8_t rt) {
  // Tested before the floating cases so that two 64-bit integers are compared exactly and not
  // through a rounded form.
  if (IsInteger(lt) && IsInteger(rt)) return TCompare::Integer;
  if (lt == T::Bcd || rt == T::Bcd) return std::nullopt;
  // At least one side is not an integer type by now. A LargeInt above 2^53 may not fit a double
  // exactly, so its presence asks for long double; SmallInt against Float needs only double.
  if (IsPlainNumber(lt) && IsPlainNumber(rt))
    return lt == T::LargeInt || rt == T::LargeInt ? TCompare::LongDouble : TCompare::Double;
  if ((lt == T::Date && rt == T::Date) || (lt == T::Time && rt == T::Time)) return TCompare::Int32;
  // Two dates have left on the line above, so at least one side is a TimeStamp here. DoubleImage
  // scales the date side to milliseconds to bring both to one unit.
  if ((lt == T::Date || lt == T::TimeStamp) && (rt == T::Date || rt == T::TimeStamp)) return TCompare::Double;
  if (lt == T::Boolean && rt == T::Boolean) return TCompare::Boolean;
  if (lt == T::String && rt == T::String) return TCompare::Text;
  return std::nullopt;
}

// A number as a double, dates as milliseconds: as the operators widen it.
double DoubleImage(uint8_t type, const uint8_t* at) {
  if (type == T::Float || type == T::TimeStamp) return Load<double>(at);
  // Day 3 becomes 3 * kMsPerDay, the same scaling CompileOperand gives a constant date. The two
  // must stay alike, or a column and a constant of the same day would differ.
  if (type == T::Date) return double(Load<int32_t>(at)) * double(kMsPerDay);
  return double(IntegerImage(type, at));
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Turns a three-way order into the answer for one operator: order -1 satisfies <>, < and <=. A
// code that is no comparison gives false.
bool Holds(uint8_t code, int order) {
  switch (code) {
    case C::Equal: return order == 0;
    case C::NotEqual: return order != 0;
    case C::Greater: return order > 0;
    case C::Less: return order < 0;
    case C::GreaterEqual: return order >= 0;
    case C::LessEqual: return order <= 0;
  }
  return false;
}

// One operand's value for one record.
struct TValue {
  bool IsNull = false;
  int64_t Integer = 0;
  double Float = 0;
  long double Wide = 0;
  // Borrowed, not owned: it points into the record, the operand's string or the caller's scratch
  // buffer, and is valid only as long as that is.
  const char* Text = nullptr;
};

// A string column's text, terminated: in the record when a terminator lies
// within the field, else copied to scratch.
const char* ColumnText(const TOperand& o, const uint8_t* at, char* scratch) {
  const size_t size = o.Slot.Size;
  // With Size 5, the bytes "ab" and a zero are used in place, while five letters without a zero
  // are copied and closed at scratch[5]. So scratch needs Size + 1 bytes, which kTextLimit + 1
  // covers because CompileOperand refuses larger text slots.
  if (std::memchr(at, 0, size)) return reinterpret_cast<const char*>(at);
  std::memcpy(scratch, at, size);
  scratch[size] = 0;
  return scratch;
}

// Fills the null flag and the one value field that `how` reads; the other fields keep their zero
// defaults. The caller must therefore compare with the same `how` it fetched with.
TValue Fetch(const TOperand& o, TCompare how, const uint8_t* record, char* scratch) {
  TValue v;
  if (!o.IsColumn) {
    // Only the form the comparison reads: a constant is fetched once per
    // record, and the wide form costs a conversion each time.
    v.IsNull = o.IsNull;
    switch (how) {
      case TCompare::Integer:
      case TCompare::Int32:
      case TCompare::Boolean: v.Integer = o.Integer; break;
      case TCompare::Double: v.Float = o.Float; break;
      case TCompare::LongDouble:
        // Integers are widened from the 64-bit form, not from o.Float, which may already have been
        // rounded to a double.
        v.Wide = o.Type == T::Float ? (long double)o.Float : (long double)o.Integer;
        break;
      case TCompare::Text: v.Text = o.Text.c_str(); break;
    }
    return v;
  }
  // Offset names the not-null byte of a nullable column and the value itself of a NeverNull one,
  // hence the step forward below in the first case only.
  const uint8_t* at = record + o.Slot.Offset;
  if (!o.Slot.NeverNull) {
    // The stored bytes count also under a NULL flag, as the evaluator reads
    // them.
    v.IsNull = at[0] == 0;
    ++at;
  }
  switch (how) {
    case TCompare::Integer: v.Integer = IntegerImage(o.Type, at); break;
    case TCompare::Double: v.Float = DoubleImage(o.Type, at); break;
    case TCompare::LongDouble:
      v.Wide = o.Type == T::Float ? (long double)Load<double>(at) : (long double)IntegerImage(o.Type, at);
      break;
    case TCompare::Int32: v.Integer = Load<int32_t>(at); break;
    case TCompare::Boolean: v.Integer = Load<uint16_t>(at); break;
    case TCompare::Text: v.Text = ColumnText(o, at, scratch); break;
  }
  return v;
}

}  // namespace

// Keeps no pointer into the tree: constants and slots are copied into the operands, so the tree is
// not needed after this returns. If the root is a single comparison of a 32-bit column with a
// non-NULL constant, int32Root_ is filled as well, and Passes then answers without calling Test.
std::unique_ptr<TCompiledCondition> TCompiledCondition::Compile(const TExpToken* Tree, void* Owner,
                                                                TColumnSlotLocator Locate, uint16_t LanguageId,
                                                                uint16_t SortId) {
  if (!Tree || !Locate) return nullptr;
  std::unique_ptr<TCompiledCondition> compiled(new TCompiledCondition(LanguageId, SortId));
  compiled->root_ = compiled->CompileNode(Tree, Owner, Locate);
  if (compiled->root_ < 0) return nullptr;
  const TStep& s = compiled->steps_[size_t(compiled->root_)];
  if (s.Op == TOp::Compare) {
    // The same test as the step's own fast path in Test.
    const TOperand& l = compiled->operands_[size_t(s.Operands[0])];
    const TOperand& r = compiled->operands_[size_t(s.Operands[1])];
    const bool int32Column =
        s.Compares[0] == TCompare::Int32 || (s.Compares[0] == TCompare::Integer && l.Type == T::Integer);
    // A NULL constant stays on the general path, because TInt32Root can describe a NULL column
    // value but not a NULL constant.
    if (int32Column && l.IsColumn && !r.IsColumn && !r.IsNull) {
      TInt32Root& f = compiled->int32Root_;
      f.Active = true;
      f.NeverNull = l.Slot.NeverNull;
      // With one NULL side, only <> is true; = and the order comparisons are false.
      f.NullPasses = s.Code == C::NotEqual;
      // One bit for each order, read by Passes as Outcomes >> (order + 1). For <= the orders -1
      // and 0 hold, giving 1 | 2 = 3: an equal value reads bit 1 and passes, a greater one reads
      // bit 2 and fails.
      f.Outcomes = uint8_t((Holds(s.Code, -1) ? 1 : 0) | (Holds(s.Code, 0) ? 2 : 0) | (Holds(s.Code, 1) ? 4 : 0));
      f.Offset = l.Slot.Offset;
      // Kept in 64 bits, so a LargeInt constant such as 5000000000 compares as greater than any
      // column value instead of being cut to 32 bits.
      f.Constant = r.Integer;
    }
  }
  return compiled;
}

// Appends one column or constant to operands_ and returns its index, or -1 for anything that
// cannot be read directly. Nothing is appended on failure. All checks on slot size and type happen
// here, since Fetch reads the record without checking again.
int32_t TCompiledCondition::CompileOperand(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate) {
  if (!Node) return -1;
  TOperand o;
  o.Type = Node->DataType;
  if (Node->Kind == ExpKind::Column) {
    if (!Locate(Owner, *Node, o.Slot)) return -1;
    o.IsColumn = true;
    if (o.Type == T::String) {
      // The upper bound protects the scratch buffers of kTextLimit + 1 bytes that ColumnText
      // writes to.
      if (o.Slot.Size == 0 || o.Slot.Size > kTextLimit || o.Slot.NeverNull) return -1;
    } else if (ImageSize(o.Type) == 0 || o.Slot.Size < ImageSize(o.Type)) {
      return -1;
    }
  } else if (Node->Kind == ExpKind::Constant) {
    // The evaluator works on a copy of the constant: its value bytes, read
    // the way the operators read them.
    o.IsNull = Node->IsNull != 0;
    switch (o.Type) {
      case T::SmallInt: o.Integer = GetValue<int16_t>(*Node); break;
      case T::Word: o.Integer = GetValue<uint16_t>(*Node); break;
      case T::Integer:
      case T::Date:
      case T::Time: o.Integer = GetValue<int32_t>(*Node); break;
      case T::LargeInt: o.Integer = GetValue<int64_t>(*Node); break;
      case T::Boolean: o.Integer = GetValue<uint16_t>(*Node); break;
      case T::Float:
      case T::TimeStamp: break;
      case T::String: {
        // The text ends at the first zero byte or at the smaller of size and capacity: ValueSize
        // 10 with capacity 4 takes at most 4 bytes. A negative capacity counts as 0, as the cast
        // to size_t would otherwise make it huge.
        const size_t limit = std::min<size_t>(Node->ValueSize, size_t(std::max(Node->ValueCapacity, 0)));
        const char* text = reinterpret_cast<const char*>(Node->Value);
        o.Text.assign(text ? text : "", text ? strnlen(text, limit) : 0);
        break;
      }
      default:
        // A NULL of any type: = and <> look only at the flags.
        if (!o.IsNull) return -1;
        break;
    }
    // The double form is prepared once here so that Fetch need not convert the constant for each
    // record. A date is stored in milliseconds to meet a TimeStamp.
    if (o.Type == T::Float || o.Type == T::TimeStamp)
      o.Float = GetValue<double>(*Node);
    else if (o.Type == T::Date)
      o.Float = double(o.Integer) * double(kMsPerDay);
    else
      o.Float = double(o.Integer);
  } else {
    return -1;
  }
  // Steps refer to operands by index because growing the vector can move its elements and leave
  // pointers dangling.
  operands_.push_back(std::move(o));
  return int32_t(operands_.size() - 1);
}

// Compiles children first and appends its own step last. For a = 1 AND b = 2 the comparisons
// become steps 0 and 1, and the AND becomes step 2 with Left 0 and Right 1. After a failure,
// entries already appended stay behind, but Compile drops the whole object.
int32_t TCompiledCondition::CompileNode(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate) {
  if (!Node) return -1;
  TStep step;
  auto operand = [&](const TExpToken* n) {
    const int32_t at = CompileOperand(n, Owner, Locate);
    if (at >= 0) step.Operands.push_back(at);
    return at >= 0;
  };
  // A comparison between the operands at a and b, when their types have a
  // plain rule.
  auto compare = [&](uint8_t code, size_t a, size_t b) {
    const TOperand& l = operands_[size_t(step.Operands[a])];
    const TOperand& r = operands_[size_t(step.Operands[b])];
    // = and <> with a NULL constant look only at the NULL flags.
    const bool nullConstant = (!l.IsColumn && l.IsNull) || (!r.IsColumn && r.IsNull);
    std::optional<TCompare> how = ChooseCompare(l.Type, r.Type);
    // The kind chosen here does not affect the answer: Comparison settles = and <> from the flags
    // as soon as one side is NULL. An order comparison gets no such exception and must have a
    // plain type pair.
    if (!how && nullConstant && (code == C::Equal || code == C::NotEqual)) how = TCompare::Integer;
    if (how) step.Compares.push_back(*how);
    return how.has_value();
  };
  switch (Node->Kind) {
    case ExpKind::Unary:
      if (Node->Code != C::Not) return -1;
      step.Op = TOp::Not;
      step.Left = CompileNode(Node->Left, Owner, Locate);
      if (step.Left < 0) return -1;
      break;
    case ExpKind::Binary:
      if (Node->Code == C::And || Node->Code == C::Or) {
        step.Op = Node->Code == C::And ? TOp::And : TOp::Or;
        step.Left = CompileNode(Node->Left, Owner, Locate);
        if (step.Left < 0) return -1;
        step.Right = CompileNode(Node->Right, Owner, Locate);
        if (step.Right < 0) return -1;
        break;
      }
      if (!IsComparisonCode(Node->Code)) return -1;
      step.Op = TOp::Compare;
      step.Code = Node->Code;
      // Both operands must be added before compare runs, since it looks them up through
      // step.Operands.
      if (!operand(Node->Left) || !operand(Node->Right) || !compare(Node->Code, 0, 1)) return -1;
      break;
    case ExpKind::PartialCompare: {
      step.Code = Node->Code;
      if (!operand(Node->Left) || !operand(Node->Right)) return -1;
      const uint8_t lt = operands_[size_t(step.Operands[0])].Type;
      const uint8_t rt = operands_[size_t(step.Operands[1])].Type;
      if (lt == T::String) {
        // Texts over their first characters; another right operand is
        // left to the evaluator.
        if (rt != T::String) return -1;
        step.Op = TOp::PartialCompare;
        step.CaseInsensitive = Node->CaseInsensitive != 0;
        // Length is signed; the cap keeps a larger unsigned length from turning negative.
        step.Length = int32_t(std::min<uint32_t>(Node->CompareLength, INT32_MAX));
        break;
      }
      // For other types the partial length plays no part and the step becomes an ordinary Compare.
      // Blob is refused by name because a NULL constant could otherwise get through the exception
      // in compare.
      if (lt == T::Blob || !IsComparisonCode(Node->Code) || !compare(Node->Code, 0, 1)) return -1;
      step.Op = TOp::Compare;
      break;
    }
    case ExpKind::Predicate:
      switch (Node->Code) {
        case C::Like:
        case C::NotLike:
          step.Op = TOp::Like;
          step.Negated = Node->Code == C::NotLike;
          if (!operand(Node->GetArgument(0)) || !operand(Node->GetArgument(1))) return -1;
          for (int32_t at : step.Operands)
            if (operands_[size_t(at)].Type != T::String) return -1;
          break;
        case C::Between:
        case C::NotBetween:
          step.Op = TOp::Between;
          step.Negated = Node->Code == C::NotBetween;
          for (size_t i = 0; i < 3; ++i)
            if (!operand(Node->GetArgument(i))) return -1;
          // Compares[0] belongs to the lower bound and Compares[1] to the upper one. They are
          // chosen separately, as the bounds may differ in type.
          if (!compare(C::GreaterEqual, 0, 1) || !compare(C::LessEqual, 0, 2)) return -1;
          break;
        case C::InList:
        case C::NotInList:
          step.Op = TOp::InList;
          step.Negated = Node->Code == C::NotInList;
          for (size_t i = 0; i < Node->Arguments.size(); ++i)
            if (!operand(Node->GetArgument(i))) return -1;
          // Test reads operand 0 without a check, so at least the tested value must exist. A list
          // with no further entries is accepted and matches nothing.
          if (step.Operands.empty()) return -1;
          // Compares is one shorter than Operands: the kind for operand i lies at i - 1.
          for (size_t i = 1; i < step.Operands.size(); ++i)
            if (!compare(C::Equal, 0, i)) return -1;
          break;
        default:
          return -1;
      }
      break;
    case ExpKind::Column:
    case ExpKind::Constant:
      // A condition of its own: the first two bytes of its value.
      if (Node->DataType != T::Boolean || !operand(Node)) return -1;
      step.Op = TOp::Truth;
      break;
    default:
      return -1;
  }
  steps_.push_back(std::move(step));
  return int32_t(steps_.size() - 1);
}

// Loads both sides in the form How names, applies the NULL rules, then reduces the values to an
// order for Holds. How must be the kind compiled for this pair of operands.
bool TCompiledCondition::Comparison(uint8_t Code, TCompare How, const TOperand& Left, const TOperand& Right,
                                    const uint8_t* Record) const {
  // One buffer per side, because both operands may be unterminated columns and must stay readable
  // together until the comparison is done.
  char leftText[kTextLimit + 1], rightText[kTextLimit + 1];
  const TValue l = Fetch(Left, How, Record, leftText);
  const TValue r = Fetch(Right, How, Record, rightText);
  // The operators' NULL rules: = and <> compare the flags; an order
  // comparison with one NULL is false except for texts, where NULL is the
  // empty text (its stored bytes); two NULLs compare their stored values.
  if (Code == C::Equal || Code == C::NotEqual) {
    // NULL = NULL is true and NULL = 5 is false; <> gives the opposite in both cases.
    if (l.IsNull || r.IsNull) return (l.IsNull && r.IsNull) == (Code == C::Equal);
  } else if (Left.Type != T::String && l.IsNull != r.IsNull) {
    return false;
  }
  int order = 0;
  switch (How) {
    case TCompare::Integer:
    case TCompare::Int32: order = Sign(l.Integer, r.Integer); break;
    case TCompare::Double: order = Sign(l.Float, r.Float); break;
    case TCompare::LongDouble: order = Sign(l.Wide, r.Wide); break;
    // Any nonzero value counts as true, so stored 1 and 2 are equal.
    case TCompare::Boolean: order = (l.Integer != 0) == (r.Integer != 0) ? 0 : 1; break;
    case TCompare::Text: order = CompareLocaleText(language_, sort_, l.Text, false, 0, r.Text); break;
  }
  return Holds(Code, order);
}

// Evaluates one step and, through its indexes, the steps below it. Index must come from
// CompileNode, as it is not checked.
bool TCompiledCondition::Test(int32_t Index, const uint8_t* Record) const {
  const TStep& s = steps_[size_t(Index)];
  auto at = [&](size_t i) -> const TOperand& { return operands_[size_t(s.Operands[i])]; };
  switch (s.Op) {
    case TOp::And:
      // The right operand first, as the evaluator takes it.
      return Test(s.Right, Record) && Test(s.Left, Record);
    case TOp::Or:
      return Test(s.Right, Record) || Test(s.Left, Record);
    case TOp::Not:
      // Plain inversion is enough, since NULL comparisons have already become true or false: for a
      // NULL integer x, x > 5 is false and NOT (x > 5) passes.
      return !Test(s.Left, Record);
    case TOp::Compare: {
      const TOperand& l = at(0);
      const TOperand& r = at(1);
      // Keep this condition in step with the one in Compile. That one serves a comparison at the
      // root; this one serves comparisons below AND, OR and NOT.
      const bool int32Column =
          s.Compares[0] == TCompare::Int32 || (s.Compares[0] == TCompare::Integer && l.Type == T::Integer);
      if (int32Column && l.IsColumn && !r.IsColumn && !r.IsNull) {
        // The usual filter, an integer column against a number: the same
        // rules as Comparison without its general fetch.
        const uint8_t* value = Record + l.Slot.Offset;
        const bool isNull = !l.Slot.NeverNull && value[0] == 0;
        if (!l.Slot.NeverNull) ++value;
        if (isNull) return s.Code == C::NotEqual;
        return Holds(s.Code, Sign(int64_t(Load<int32_t>(value)), r.Integer));
      }
      return Comparison(s.Code, s.Compares[0], l, r, Record);
    }
    case TOp::PartialCompare: {
      char leftText[kTextLimit + 1], rightText[kTextLimit + 1];
      const TValue l = Fetch(at(0), TCompare::Text, Record, leftText);
      const TValue r = Fetch(at(1), TCompare::Text, Record, rightText);
      if (l.IsNull || r.IsNull) return (l.IsNull && r.IsNull) == (s.Code == C::Equal);
      const int order = CompareLocaleText(language_, sort_, l.Text, s.CaseInsensitive, s.Length, r.Text);
      return (order == 0) == (s.Code == C::Equal);
    }
    case TOp::Between: {
      // The upper bound is not looked at when the lower one fails. For 5 BETWEEN 1 AND 3 the first
      // test holds and the second does not, so the outcome is false and NOT BETWEEN passes.
      bool outcome = Comparison(C::GreaterEqual, s.Compares[0], at(0), at(1), Record) &&
                     Comparison(C::LessEqual, s.Compares[1], at(0), at(2), Record);
      return s.Negated != outcome;
    }
    case TOp::InList: {
      bool outcome = false;
      // Stops at the first match, so later list entries cost nothing.
      for (size_t i = 1; i < s.Operands.size() && !outcome; ++i)
        outcome = Comparison(C::Equal, s.Compares[i - 1], at(0), at(i), Record);
      return s.Negated != outcome;
    }
    case TOp::Like: {
      char valueText[kTextLimit + 1], patternText[kTextLimit + 1];
      const TValue v = Fetch(at(0), TCompare::Text, Record, valueText);
      const TValue p = Fetch(at(1), TCompare::Text, Record, patternText);
      // A NULL on either side makes the outcome false before the pattern is tried, and the
      // negation below then lets NOT LIKE pass.
      bool outcome = !v.IsNull && !p.IsNull && MatchLikePattern(language_, sort_, v.Text, p.Text);
      return s.Negated != outcome;
    }
    case TOp::Truth: {
      const TOperand& o = at(0);
      // The null flag is not consulted, for a constant or a column: the stored value alone
      // decides.
      if (!o.IsColumn) return o.Integer != 0;
      const uint8_t* value = Record + o.Slot.Offset + (o.Slot.NeverNull ? 0 : 1);
      return Load<uint16_t>(value) != 0;
    }
  }
  return false;
}
