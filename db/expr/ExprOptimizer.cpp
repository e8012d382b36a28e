/*
 * Turns a resolved expression tree into a separate one in which operands that do not depend on the
 * record are already constants and some string tests are prefix compares. OptimizeExpression
 * starts a TOptimizer, whose Optimize copies one node at a time and hands comparisons and
 * predicates to routines of their own. These go back into Optimize for operands that read a column
 * and into EvaluateConstantOperand for the rest. A constant may come back in its own type, so
 * KeepComparisonMeaning has to run once both operands are in place and before the string rewrites
 * look at the node. The functions at the end change a tree in place by exchanging codes and
 * pointers.
 */
#include "db/expr/ExprOptimizer.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "db/expr/ExprConvert.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExprOperators.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/ExpressionTree.h"

namespace T = DataType;
namespace C = ExpCode;

namespace {

// The comparison codes form one run from Equal to LessEqual, so two bounds are enough. A
// comparison code outside that run would miss the constant rewrites in TOptimizer::Comparison.
bool IsComparisonCode(uint8_t Code) { return Code >= C::Equal && Code <= C::LessEqual; }

// UPPER or LOWER of a column on the left and an UPPER of the same code on
// the right.
bool CaseFunctionPair(const TExpToken* Left, const TExpToken* Right) {
  return Left && Right && Left->IsCaseFunctionOfColumn() && Right->IsUpperFunction() &&
         Left->Code == Right->Code;
}

// The range of whole values a type holds, for the comparison rewrite.
bool WholeRange(uint8_t Type, long double& Low, long double& High) {
  // Types without a case, such as Float, Bcd and String, return false and leave Low and High
  // unset, so the caller must test the result before reading them.
  switch (Type) {
    case T::SmallInt: Low = INT16_MIN; High = INT16_MAX; return true;
    case T::Word: Low = 0; High = UINT16_MAX; return true;
    case T::Integer: case T::Date: Low = INT32_MIN; High = INT32_MAX; return true;
    case T::LargeInt: Low = (long double)INT64_MIN; High = (long double)INT64_MAX; return true;
  }
  return false;
}

// The constant's exact value in the units of a whole-valued reference type
// (days for a date): its floor and ceiling.
bool WholeBounds(uint8_t ReferenceType, const TExpToken& Constant, long double& Floor,
                 long double& Ceil) {
  const uint8_t t = Constant.DataType;
  if (ReferenceType == T::Date) {
    // A date is counted in days and a timestamp in milliseconds, hence the division. A timestamp
    // 2.5 days from the origin gives floor 2 and ceiling 3.
    if (t != T::TimeStamp) return false;
    double days = GetValue<double>(Constant) / double(kMsPerDay);
    Floor = std::floor((long double)GetValue<double>(Constant) / kMsPerDay);
    Ceil = std::ceil((long double)GetValue<double>(Constant) / kMsPerDay);
    return std::isfinite(days);
  }
  switch (t) {
    case T::SmallInt: case T::Word: case T::Integer: case T::LargeInt: {
      int64_t v = t == T::SmallInt ? GetValue<int16_t>(Constant)
                : t == T::Word     ? GetValue<uint16_t>(Constant)
                : t == T::Integer  ? GetValue<int32_t>(Constant)
                                   : GetValue<int64_t>(Constant);
      // A whole number is its own floor and ceiling. KeepComparisonMeaning uses that equality to
      // tell a whole constant from a fractional one.
      Floor = Ceil = (long double)v;
      return true;
    }
    case T::Float: {
      double v = GetValue<double>(Constant);
      // An infinity or NaN has no whole neighbours; false makes the caller leave the comparison as
      // it stands.
      if (!std::isfinite(v)) return false;
      Floor = std::floor((long double)v);
      Ceil = std::ceil((long double)v);
      return true;
    }
    case T::Bcd: {
      auto c = TryBcdToCurrency(Constant.Value);
      if (!c) return false;
      // The currency value counts ten-thousandths, and integer division truncates toward zero, so
      // the sign of the remainder tells which side to correct. For -2.5, *c is -25000, q is -2 and
      // r is -5000: floor -3, ceiling -2. For 2.5 the floor is 2 and the ceiling 3.
      int64_t q = *c / 10000, r = *c % 10000;
      Floor = (long double)(r < 0 ? q - 1 : q);
      Ceil = (long double)(r > 0 ? q + 1 : q);
      return true;
    }
  }
  return false;
}

// Turns the comparison node itself into the constant, so pointers to the node stay valid. Both
// operands are detached and then freed; a caller must not use them afterwards.
void MakeBooleanConstant(TExpToken* Node, bool Value) {
  TExpToken* left = Node->Left;
  TExpToken* right = Node->Right;
  Node->Left = Node->Right = nullptr;
  FreeExpressionTree(left);
  FreeExpressionTree(right);
  Node->Kind = ExpKind::Constant;
  Node->Code = 0;
  Node->Text = Value ? "True" : "False";
  Node->DataType = T::Boolean;
  Node->SubType = 0;
  Node->Scale = 0;
  Node->IsNull = 0;
  Node->SetValueSize(2);
  PutValue(*Node, uint16_t(Value ? 1 : 0));
}

// The casts need a v that Type can hold, because converting a floating value outside the integer's
// range is undefined in C++. KeepComparisonMeaning therefore rejects or clamps the bound first.
void PutWhole(TExpToken& Node, uint8_t Type, long double v) {
  switch (Type) {
    case T::SmallInt: PutValue(Node, int16_t(v)); break;
    case T::Word: PutValue(Node, uint16_t(v)); break;
    case T::Integer: case T::Date: PutValue(Node, int32_t(v)); break;
    case T::LargeInt: PutValue(Node, int64_t(v)); break;
  }
}

// The constant on the right of Node kept a type other than the value it is
// compared with, because that type cannot hold it exactly. For whole-valued
// types the comparison is rewritten into one with a constant of that type
// and the same outcome for every value, NULL included:
//   > v  is  >= floor(v) + 1      >= v  is  >= ceil(v)
//   < v  is  <= ceil(v) - 1       <= v  is  <= floor(v)
//   = v  is FALSE and <> v TRUE when v is no whole value in range
// and a bound beyond the type's range becomes FALSE or the range's end.
void KeepComparisonMeaning(TExpToken* Node) {
  TExpToken* left = Node->Left;
  TExpToken* right = Node->Right;
  // A constant of the left side's type needs no rewrite, and a NULL has no floor or ceiling and is
  // left to the operators' own NULL rules.
  if (right->Kind != ExpKind::Constant || right->IsNull || right->DataType == left->DataType) return;
  long double low, high, floor, ceil;
  if (!WholeRange(left->DataType, low, high)) return;
  if (!WholeBounds(left->DataType, *right, floor, ceil)) return;
  long double bound = 0;
  uint8_t code = Node->Code;
  switch (code) {
    case C::Equal:
    case C::NotEqual:
      // No integer equals 2.5 and no smallint equals 70000, so = is FALSE and <> is TRUE for every
      // record. A NULL column agrees, since the operators give these same results when one operand
      // is NULL.
      if (floor != ceil || floor < low || floor > high) return MakeBooleanConstant(Node, code == C::NotEqual);
      bound = floor;
      break;
    // Strict operators become inclusive ones, so only two directions remain to be clamped below.
    // IntCol > 2.5 has floor 2 and becomes >= 3; IntCol < 2.5 has ceiling 3 and becomes <= 2.
    case C::Greater: code = C::GreaterEqual; bound = floor + 1; break;
    case C::GreaterEqual: bound = ceil; break;
    case C::Less: code = C::LessEqual; bound = ceil - 1; break;
    case C::LessEqual: bound = floor; break;
    default: return;
  }
  // SmallCol >= 70000 lies above 32767 and is FALSE. SmallCol >= -70000 becomes >= -32768 and not
  // a constant TRUE, because a NULL column must still give FALSE.
  if (code == C::GreaterEqual) {
    if (bound > high) return MakeBooleanConstant(Node, false);
    if (bound < low) bound = low;
  } else if (code == C::LessEqual) {
    if (bound < low) return MakeBooleanConstant(Node, false);
    if (bound > high) bound = high;
  }
  Node->Code = code;
  // The constant changes type only here, after WholeBounds has read its value in the old type.
  right->DataType = left->DataType;
  right->SubType = left->SubType;
  right->Scale = 0;
  right->SetValueSize(FixedImageSize(left->DataType));
  // The whole buffer is cleared, not just the new image, so that no bytes of a wider old value
  // stay behind.
  std::memset(right->Value, 0, size_t(right->ValueCapacity));
  PutWhole(*right, left->DataType, bound);
}

// The trailing wildcards of a constant's text are dropped; CompareLength
// becomes the length that remains.
void StripTrailingWildcards(TExpToken* Constant, char Wildcard, TExpToken* Compare) {
  // 'Sm**' becomes 'Sm' with a CompareLength of 2, so the partial compare looks at two characters
  // only.
  std::string text = TerminatedText(*Constant);
  while (!text.empty() && text.back() == Wildcard) text.pop_back();
  SetTextValue(*Constant, text);
  Compare->CompareLength = uint32_t(text.size());
}

// Carries the evaluation context of one optimisation through the recursion. The owner, callback,
// language and sort order are needed to evaluate constants; the two flags steer the string rewrite
// in Comparison.
class TOptimizer {
 public:
  TOptimizer(void* Owner, TColumnValueCallback Callback, uint16_t LanguageId, uint16_t SortId,
             bool CaseInsensitive, bool NoPartialCompare)
      : owner_(Owner), callback_(Callback), language_(LanguageId), sort_(SortId),
        caseInsensitive_(CaseInsensitive), noPartial_(NoPartialCompare) {}

  TExprTreeHolder Optimize(const TExpToken* Node);

 private:
  // Optimised when it depends on the record, else evaluated once.
  TExpToken* Operand(const TExpToken* Reference, const TExpToken* Node) {
    if (!Node) return nullptr;
    // The result is a bare pointer that the caller has to hang into the copy at once, since
    // nothing else owns it.
    if (ContainsColumnReference(Node)) return Optimize(Node).release();
    // EvaluateConstantOperand takes the sort id before the language id, the reverse of
    // OptimizeExpression. Both are uint16_t, so the compiler would not notice an exchange.
    return EvaluateConstantOperand(Reference, Node, owner_, sort_, language_, callback_);
  }
  void Comparison(const TExpToken* Source, TExpToken* Copy);
  void Predicate(const TExpToken* Source, TExpToken* Copy);

  void* owner_;
  TColumnValueCallback callback_;
  uint16_t language_;
  uint16_t sort_;
  bool caseInsensitive_;
  bool noPartial_;
};

TExprTreeHolder TOptimizer::Optimize(const TExpToken* Node) {
  TExprTreeHolder copy(NewExpToken());
  copy->Assign(*Node);
  // The copy must never free the source's nodes, whatever happens below.
  copy->Left = copy->Right = nullptr;
  copy->Arguments.clear();
  switch (Node->Kind) {
    case ExpKind::Unary:
      if (Node->Left) copy->Left = Optimize(Node->Left).release();
      break;
    case ExpKind::Binary:
      if (IsComparisonCode(Node->Code)) {
        Comparison(Node, copy.get());
      } else {
        // Operands of AND, OR and arithmetic are optimised but not evaluated here. A constant sum
        // becomes one value only where it is the right side of a comparison or an argument.
        if (Node->Left) copy->Left = Optimize(Node->Left).release();
        if (Node->Right) copy->Right = Optimize(Node->Right).release();
      }
      break;
    case ExpKind::Function:
      for (size_t i = 0; i < Node->Arguments.size(); ++i) {
        const TExpToken* arg = Node->Arguments[i];
        // The argument is its own reference, so its value is converted, if at all, to the type the
        // argument node already has.
        copy->SetArgument(i, arg ? Operand(arg, arg) : nullptr);
      }
      break;
    case ExpKind::Predicate:
      Predicate(Node, copy.get());
      break;
    default:
      // Columns, constants and sub-selects have no children; anything else
      // gets copies of its own so that the two trees never share a node.
      copy->Left = CopyExpressionTree(Node->Left);
      copy->Right = CopyExpressionTree(Node->Right);
      break;
  }
  // A subtree leaves here without a parent. The call that attaches it sets the link in the lines
  // below, which also covers constants from EvaluateConstantOperand.
  copy->Parent = nullptr;
  if (copy->Left) copy->Left->Parent = copy.get();
  if (copy->Right) copy->Right->Parent = copy.get();
  for (TExpToken* arg : copy->Arguments)
    if (arg) arg->Parent = copy.get();
  return copy;
}

void TOptimizer::Comparison(const TExpToken* Source, TExpToken* Copy) {
  if (!Source->Left || !Source->Right) {
    Copy->Left = CopyExpressionTree(Source->Left);
    Copy->Right = CopyExpressionTree(Source->Right);
    return;
  }
  // Tested on Source, because evaluation turns the function on the right into a plain constant and
  // the pair could no longer be recognised.
  if (CaseFunctionPair(Source->Left, Source->Right)) Copy->CaseInsensitive = 1;
  Copy->Left = Optimize(Source->Left).release();
  Copy->Right = Operand(Source->Left, Source->Right);
  KeepComparisonMeaning(Copy);
  // The node may now be a boolean constant whose operands are freed, so Right must not be read
  // before this test.
  if (Copy->Kind != ExpKind::Binary) return;

  TExpToken* right = Copy->Right;
  if (right->Kind != ExpKind::Constant || right->DataType != T::String) return;
  if (Copy->Code != C::Equal && Copy->Code != C::NotEqual) return;
  std::string_view text = TerminatedText(*right);
  bool prefix = IsTrailingWildcardPattern(text, '*');
  if (!prefix && !caseInsensitive_) return;
  Copy->Kind = ExpKind::PartialCompare;
  Copy->CaseInsensitive = caseInsensitive_ ? 1 : 0;
  Copy->CompareLength = 0;
  // The node stays a partial compare, but with a length of 0 it compares whole strings, and the
  // asterisk remains an ordinary character.
  if (noPartial_) return;
  if (prefix || (!text.empty() && text.back() == '*')) StripTrailingWildcards(right, '*', Copy);
}

void TOptimizer::Predicate(const TExpToken* Source, TExpToken* Copy) {
  const auto& args = Source->Arguments;
  const TExpToken* value = args.empty() ? nullptr : args[0];
  switch (Source->Code) {
    case C::Like:
    case C::NotLike: {
      if (args.size() > 1 && CaseFunctionPair(value, args[1])) Copy->CaseInsensitive = 1;
      Copy->SetArgument(0, value ? Optimize(value).release() : nullptr);
      Copy->SetArgument(1, args.size() > 1 ? Operand(value, args[1]) : nullptr);
      TExpToken* pattern = Copy->GetArgument(1);
      if (!pattern || pattern->Kind != ExpKind::Constant || pattern->DataType != T::String) return;
      std::string_view text = TerminatedText(*pattern);
      // In LIKE an underscore matches any one character, which a partial compare cannot do, so
      // 'S_i%' stays a LIKE.
      if (!IsTrailingWildcardPattern(text, '%') || text.find('_') != std::string_view::npos) return;
      Copy->Kind = ExpKind::PartialCompare;
      Copy->Code = Source->Code == C::Like ? C::Equal : C::NotEqual;
      // Both arguments move to Left and Right without a copy. The list is then cleared so that
      // each node has one owner, and Optimize sets the parents on return.
      Copy->Left = Copy->GetArgument(0);
      Copy->Right = pattern;
      Copy->Arguments.clear();
      StripTrailingWildcards(pattern, '%', Copy);
      return;
    }
    case C::InList:
    case C::NotInList:
    case C::Between:
    case C::NotBetween: {
      bool allUpper = value && value->IsCaseFunctionOfColumn() && args.size() > 1;
      // One flag serves the whole predicate, so a single member without the same function
      // withdraws it: UPPER(Name) IN (UPPER('a'), 'b') is not flagged.
      for (size_t i = 1; i < args.size(); ++i)
        if (!args[i] || !args[i]->IsUpperFunction() || args[i]->Code != value->Code) allUpper = false;
      if (allUpper) Copy->CaseInsensitive = 1;
      Copy->SetArgument(0, value ? Optimize(value).release() : nullptr);
      for (size_t i = 1; i < args.size(); ++i) Copy->SetArgument(i, Operand(value, args[i]));
      return;
    }
    case C::InSubSelect:
    case C::NotInSubSelect:
      // The sub-select supplies the rows to search, so it is copied by Optimize; Operand could
      // reduce it to a single value.
      for (size_t i = 0; i < args.size(); ++i)
        Copy->SetArgument(i, args[i] ? Optimize(args[i]).release() : nullptr);
      return;
  }
}

}  // namespace

TExpToken* OptimizeExpression(const TExpToken* Token, void* Owner,
                              TColumnValueCallback ColumnCallback, uint16_t LanguageId,
                              uint16_t SortId, bool CaseInsensitive, bool NoPartialCompare) {
  if (!Token) return nullptr;
  TOptimizer optimizer(Owner, ColumnCallback, LanguageId, SortId, CaseInsensitive, NoPartialCompare);
  return optimizer.Optimize(Token).release();
}

TExpToken* EvaluateConstantOperand(const TExpToken* Reference, const TExpToken* Operand, void* Owner,
                                   uint16_t SortId, uint16_t LanguageId,
                                   TColumnValueCallback ColumnCallback) {
  TTokenHolder value(EvaluateExpression(Operand, nullptr, Owner, ColumnCallback, LanguageId, SortId));
  // Strings, NULLs and values already of the reference's type are returned unconverted.
  if (!Reference || value->IsNull || value->DataType == T::String ||
      value->DataType == Reference->DataType)
    return value.release();
  std::vector<uint8_t> image;
  if (!ConvertConstantValue(*value, value->Value, *Reference, image)) return value.release();
  TTokenHolder converted(NewExpToken());
  converted->Assign(*value);
  converted->DataType = Reference->DataType;
  converted->SubType = Reference->SubType;
  converted->Scale = Reference->Scale;
  converted->SetValueSize(Reference->ValueSize);
  converted->SetBufferSize(int64_t(image.size()));
  std::memset(converted->Value, 0, size_t(converted->ValueCapacity));
  std::memcpy(converted->Value, image.data(), image.size());
  // Only a conversion that keeps the value is taken (2.5 is no integer).
  TCompareOutcome same = CompareValues(*converted, *value, LanguageId, SortId);
  // A pair without a comparison rule proves nothing about the value, so Known must hold too. If
  // the check fails, as for 2.5 converted to an integer, the original is returned and the
  // converted token is freed by its holder.
  if (same.Known && same.Order == 0) return converted.release();
  return value.release();
}

bool IsTrailingWildcardPattern(std::string_view Text, char Wildcard) {
  if (Text.empty() || Text.front() == Wildcard) return false;
  size_t first = Text.find(Wildcard);
  if (first == std::string_view::npos) return false;
  // From the first wildcard on, nothing but wildcards may follow. In 'a*b*' the search from index
  // 1 stops at the 'b' and the pattern is refused.
  return Text.find_first_not_of(Wildcard, first) == std::string_view::npos;
}

uint8_t MirrorComparisonOperator(TExpToken* Node) {
  // Other codes pass unchanged, which suits = and <>, whose meaning does not depend on the order
  // of the operands.
  switch (Node->Code) {
    case C::Greater: Node->Code = C::Less; break;
    case C::Less: Node->Code = C::Greater; break;
    case C::GreaterEqual: Node->Code = C::LessEqual; break;
    case C::LessEqual: Node->Code = C::GreaterEqual; break;
  }
  return Node->Code;
}

// On its own this changes what an order comparison or a subtraction means. The children's Parent
// links need no update, since both stay under Node.
void SwapOperands(TExpToken* Node) { std::swap(Node->Left, Node->Right); }

TExpToken* ReverseComparison(TExpToken* Node) {
  MirrorComparisonOperator(Node);
  SwapOperands(Node);
  return Node;
}

void ExchangeTreeNodes(TExpToken* A, TExpToken* B) {
  TExpToken* pa = A->Parent;
  TExpToken* pb = B->Parent;
  if (pa->Left == A) pa->Left = B;
  else pa->Right = B;
  if (pb->Left == B) pb->Left = A;
  else pb->Right = A;
  std::swap(A->Parent, B->Parent);
}
