/*
 * Applies unary, logical, arithmetic and comparison operators to operands that have already been
 * evaluated, writing the value into a Result whose DataType the caller has set. Binary operators
 * settle NULL operands first and then go on to concatenation, arithmetic or CompareValues, whose
 * order is turned into a boolean. Integer arithmetic wraps around, while float and BCD results out
 * of range raise the overflow error. Division by zero gives NULL. BCD is calculated as a whole
 * number of 1/10,000 units.
 */
#include "db/expr/ExprOperators.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/expr/ExprConvert.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionLiterals.h"

namespace T = DataType;

void RaiseArithmeticOverflow() {
  RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", kArithmeticOverflowMessage);
}

namespace {

using Int128 = __int128;

// Any BLOB counts as text here; the subtype is not looked at.
bool IsText(uint8_t Type) { return Type == T::String || Type == T::Blob; }

// Compares instead of subtracting, so values at opposite ends of a type's range cannot overflow.
int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Gives 0 for a type that is not an integer, so callers check the type first where that matters.
int64_t IntegerOf(const TExpToken& Node) {
  switch (Node.DataType) {
    case T::SmallInt: return GetValue<int16_t>(Node);
    case T::Word: return GetValue<uint16_t>(Node);
    case T::Integer: return GetValue<int32_t>(Node);
    case T::LargeInt: return GetValue<int64_t>(Node);
  }
  return 0;
}

TCurrency CurrencyOf(const TExpToken& Node) {
  // A buffer too short for a BCD image, such as that of a NULL without bytes, reads as zero
  // instead of being decoded.
  if (Node.ValueCapacity < int32_t(kBcdSize)) return 0;
  return BcdToCurrency(Node.Value);
}

// Any number as a double (BCD: its currency value / 10,000).
double FloatOf(const TExpToken& Node) {
  if (Node.DataType == T::Float || Node.DataType == T::TimeStamp) return GetValue<double>(Node);
  if (Node.DataType == T::Bcd) return double(CurrencyOf(Node)) / 10000.0;
  // Brings a day number to the unit of a timestamp, so the two can be compared directly: a date
  // equals the timestamp of its midnight.
  if (Node.DataType == T::Date) return double(GetValue<int32_t>(Node)) * double(kMsPerDay);
  return double(IntegerOf(Node));
}

void PutBoolean(TExpToken& Result, bool v) {
  PutValue(Result, uint16_t(v ? 1 : 0));
  Result.IsNull = 0;
}

// Catches both infinity and NaN. For example, 1e308 * 10 exceeds a double and raises the error
// instead of being stored.
double CheckedFloat(double v) {
  if (!std::isfinite(v)) RaiseArithmeticOverflow();
  return v;
}

// Takes 128 bits so that the caller can finish its sum or product first and have only the final
// value checked.
TCurrency CheckedCurrency(Int128 v) {
  if (v > std::numeric_limits<TCurrency>::max() || v < std::numeric_limits<TCurrency>::min())
    RaiseArithmeticOverflow();
  return TCurrency(v);
}

// a / b (b != 0) rounded to the nearest, halves to even.
Int128 DivideHalfEven(Int128 a, Int128 b) {
  // The sign is set aside and the division done on magnitudes, so negative values round like
  // positive ones.
  bool negative = (a < 0) != (b < 0);
  Int128 ma = a < 0 ? -a : a, mb = b < 0 ? -b : b;
  Int128 q = ma / mb, r = ma % mb;
  // Comparing twice the remainder with the divisor finds the half without fractions. 25 / 10
  // leaves q 2 and r 5, a tie with q even, so 2 stays; 35 / 10 leaves q 3, which is odd and
  // becomes 4.
  if (2 * r > mb || (2 * r == mb && (q & 1))) ++q;
  return negative ? -q : q;
}

// Writes a BCD result with the scale the caller chose.
void PutBcd(TExpToken& Result, uint8_t Scale, TCurrency v) {
  // The buffer must have the full BCD size before the image is written into it.
  Result.SetBufferSize(kBcdSize);
  CurrencyToBcd(Scale, Result.Value, v);
  Result.IsNull = 0;
}

// The currency value of a BCD operand, or an integer operand * 10,000.
TCurrency CurrencyOperand(const TExpToken& Node) {
  if (Node.DataType == T::Bcd) return CurrencyOf(Node);
  // An integer is brought to 1/10,000 units, so 3 becomes 30,000. A LARGEINT too big for the
  // currency range after this raises the overflow error.
  return CheckedCurrency(Int128(IntegerOf(Node)) * 10000);
}

// Keeps the low 32 bits: 2,147,483,648 becomes -2,147,483,648.
int32_t Wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// A 32-bit date or time moved by a count of any integer type: the low 32
// bits of the exact sum, worked out unsigned because a LARGEINT count near
// its limits would overflow a signed 64-bit sum.
int32_t Moved32(int32_t Base, int64_t Count, bool Back) {
  const uint32_t n = uint32_t(uint64_t(Count));
  return int32_t(Back ? uint32_t(Base) - n : uint32_t(Base) + n);
}

// Timestamps move by whole days: the value is rounded to whole milliseconds
// and its day number changed.
// Days is a double so that a LARGEINT count can be negated for a subtraction
// (the smallest one has no 64-bit negative); the sum was a double anyway.
double ShiftTimeStamp(double Ts, double Days) {
  double r = std::nearbyint(Ts);
  // Rounding down, not towards zero, keeps the milliseconds from 0 to 86,399,999 for negative
  // values too. Moving 172,800,500 by one day gives day 2 and 500 ms, then 3 * 86,400,000 + 500 =
  // 259,200,500.
  double day = std::floor(r / double(kMsPerDay));
  double ms = r - day * double(kMsPerDay);
  return CheckedFloat((day + Days) * double(kMsPerDay) + ms);
}

// Splits a timestamp into day number and milliseconds of that day. A value of -1 gives day -1 and
// 86,399,999 ms.
void TimeStampParts(double Ts, double& Day, double& Ms) {
  double r = std::nearbyint(Ts);
  Day = std::floor(r / double(kMsPerDay));
  Ms = r - Day * double(kMsPerDay);
}

// Joins two texts; a NULL operand contributes nothing. The result itself is never NULL, even when
// both operands are.
void Concatenate(TExpToken& Left, TExpToken& Right, TExpToken& Result) {
  const char* l = TerminatedText(Left);
  const char* r = TerminatedText(Right);
  size_t ll = std::strlen(l), rl = std::strlen(r);
  // Sized from the texts themselves, not only from the declared sizes.
  uint64_t size = std::max<uint64_t>(Result.ValueSize, ll + rl + 1);
  Result.SetBufferSize(int64_t(size));
  // Clearing the whole buffer supplies the terminator as well as the unused bytes after it.
  std::memset(Result.Value, 0, size_t(Result.ValueCapacity));
  std::memcpy(Result.Value, l, ll);
  std::memcpy(Result.Value + ll, r, rl);
  Result.ValueSize = uint32_t(size);
  Result.IsNull = 0;
}

// Expects two operands that are not NULL. The type families are tried in a fixed order: dates and
// times, float, BCD, then integers. A float paired with a BCD is therefore calculated as a float,
// and the last section can rely on having integers only.
void Arithmetic(uint8_t Code, TExpToken& Left, TExpToken& Right, TExpToken& Result) {
  const uint8_t lt = Left.DataType, rt = Right.DataType;
  auto whole = [](uint8_t t) { return IsIntegerType(t); };

  // Dates, times and timestamps.
  if (lt == T::Date || rt == T::Date || lt == T::Time || rt == T::Time || lt == T::TimeStamp ||
      rt == T::TimeStamp) {
    if (Code == ExpCode::Add) {
      // Addition works both ways round, so 5 + date and date + 5 pick the same moment and count.
      const TExpToken& moment = whole(lt) ? Right : Left;
      const TExpToken& count = whole(lt) ? Left : Right;
      int64_t n = IntegerOf(count);
      if (moment.DataType == T::Date || moment.DataType == T::Time)
        PutValue(Result, Moved32(GetValue<int32_t>(moment), n, false));
      else if (moment.DataType == T::TimeStamp)
        PutValue(Result, ShiftTimeStamp(GetValue<double>(moment), double(n)));
      Result.IsNull = 0;
      return;
    }
    if (Code != ExpCode::Subtract) return;
    // A date or time less a count is moved back. Two dates give the days between them, and two
    // times the milliseconds.
    if ((lt == T::Date || lt == T::Time) && whole(rt))
      PutValue(Result, Moved32(GetValue<int32_t>(Left), IntegerOf(Right), true));
    else if ((lt == T::Date && rt == T::Date) || (lt == T::Time && rt == T::Time))
      PutValue(Result, Wrap32(int64_t(GetValue<int32_t>(Left)) - GetValue<int32_t>(Right)));
    else if (lt == T::TimeStamp && whole(rt))
      PutValue(Result, ShiftTimeStamp(GetValue<double>(Left), -double(IntegerOf(Right))));
    else if (lt == T::TimeStamp && rt == T::TimeStamp)
      PutValue(Result, CheckedFloat(GetValue<double>(Left) - GetValue<double>(Right)));
    else if (lt == T::TimeStamp && (rt == T::Date || rt == T::Time)) {
      // Only the part that matches the right operand takes part. Day 10 at 06:00 less the date
      // with day number 7 gives 3 days; less the time 05:00 it gives 3,600,000 ms.
      double day, ms;
      TimeStampParts(GetValue<double>(Left), day, ms);
      double v = rt == T::Date ? day : ms;
      PutValue(Result, Wrap32(int64_t(v) - GetValue<int32_t>(Right)));
    } else
      return;
    Result.IsNull = 0;
    return;
  }

  if (!IsNumericType(lt) || !IsNumericType(rt)) return;

  if (lt == T::Float || rt == T::Float) {
    double a = FloatOf(Left), b = FloatOf(Right), v = 0;
    switch (Code) {
      case ExpCode::Add: v = a + b; break;
      case ExpCode::Subtract: v = a - b; break;
      case ExpCode::Multiply: v = a * b; break;
      case ExpCode::Divide:
        // Tested before dividing, because the quotient would be infinity or NaN and raise the
        // overflow error instead of giving NULL.
        if (b == 0) return SetNullValue(Result);
        v = a / b;
        break;
    }
    PutValue(Result, CheckedFloat(v));
    Result.IsNull = 0;
    return;
  }

  if (lt == T::Bcd || rt == T::Bcd) {
    Int128 a = CurrencyOperand(Left), b = CurrencyOperand(Right), v = 0;
    switch (Code) {
      case ExpCode::Add: v = a + b; break;
      case ExpCode::Subtract: v = a - b; break;
      // The product of two values in 1/10,000 units is 10,000 times too large. 1.5 * 2.25 is
      // 15,000 * 22,500 = 337,500,000, which divided by 10,000 is 33,750, or 3.375.
      case ExpCode::Multiply: v = DivideHalfEven(a * b, 10000); break;
      case ExpCode::Divide:
        if (b == 0) return SetNullValue(Result);
        // Scaling up before the division keeps four decimals: 1 / 3 becomes 100,000,000 / 30,000,
        // rounded to 3,333, or 0.3333.
        v = DivideHalfEven(a * 10000, b);
        break;
    }
    // With two BCD operands the left one's scale wins; otherwise the scale is that of the single
    // BCD operand.
    uint8_t scale = lt == T::Bcd ? Left.Scale : Right.Scale;
    PutBcd(Result, scale, CheckedCurrency(v));
    return;
  }

  int64_t a = IntegerOf(Left), b = IntegerOf(Right);
  if (Code == ExpCode::Divide) {
    if (b == 0) return SetNullValue(Result);
    // Dividing integers gives a double, so 7 / 2 is 3.5.
    PutValue(Result, double(a) / double(b));
    Result.IsNull = 0;
    return;
  }
  // Wrapping arithmetic done on unsigned values, so it is defined.
  uint64_t ua = uint64_t(a), ub = uint64_t(b), v = 0;
  switch (Code) {
    case ExpCode::Add: v = ua + ub; break;
    case ExpCode::Subtract: v = ua - ub; break;
    case ExpCode::Multiply: v = ua * ub; break;
  }
  // Only a LARGEINT operand makes the result 64 bits wide. Other pairs, two smallints included,
  // give a 32-bit image, where 2,147,483,647 + 1 wraps to -2,147,483,648.
  if (lt == T::LargeInt || rt == T::LargeInt) PutValue(Result, int64_t(v));
  else PutValue(Result, int32_t(uint32_t(v)));
  Result.IsNull = 0;
}

// Only the sign of Order counts, so any negative or positive number will do.
bool ComparisonHolds(uint8_t Code, int Order) {
  switch (Code) {
    case ExpCode::Equal: return Order == 0;
    case ExpCode::NotEqual: return Order != 0;
    case ExpCode::Greater: return Order > 0;
    case ExpCode::Less: return Order < 0;
    case ExpCode::GreaterEqual: return Order >= 0;
    case ExpCode::LessEqual: return Order <= 0;
  }
  return false;
}

}  // namespace

// Orders two values by the rule for their pair of types and clears Known when there is none. NULL
// is not looked at here, so callers settle it beforehand or accept that a NULL compares as a zero
// value. The operands are not const because their buffers may be resized.
TCompareOutcome CompareValues(TExpToken& Left, TExpToken& Right, uint16_t LanguageId,
                              uint16_t SortId) {
  const uint8_t lt = Left.DataType, rt = Right.DataType;
  TCompareOutcome out;
  out.Known = true;
  if (IsIntegerType(lt) && IsIntegerType(rt)) {
    out.Order = Sign(IntegerOf(Left), IntegerOf(Right));
  } else if (lt == T::Bcd && rt == T::Bcd) {
    out.Order = Sign(CurrencyOf(Left), CurrencyOf(Right));
  } else if ((lt == T::Bcd && IsIntegerType(rt)) || (IsIntegerType(lt) && rt == T::Bcd)) {
    // In 1/10,000 units, exactly.
    Int128 a = lt == T::Bcd ? Int128(CurrencyOf(Left)) : Int128(IntegerOf(Left)) * 10000;
    Int128 b = rt == T::Bcd ? Int128(CurrencyOf(Right)) : Int128(IntegerOf(Right)) * 10000;
    out.Order = Sign(a, b);
  } else if ((lt == T::Bcd && rt == T::Float) || (lt == T::Float && rt == T::Bcd)) {
    // The float is scaled up instead of the BCD being scaled down, which keeps the BCD side a
    // whole number: 0.1 as BCD is 1,000.
    double a = lt == T::Bcd ? double(CurrencyOf(Left)) : GetValue<double>(Left) * 10000.0;
    double b = rt == T::Bcd ? double(CurrencyOf(Right)) : GetValue<double>(Right) * 10000.0;
    out.Order = Sign(a, b);
  } else if (IsNumericType(lt) && IsNumericType(rt)) {
    // A float against an integer: a largeint is compared without rounding.
    if (lt == T::LargeInt || rt == T::LargeInt) {
      long double a = lt == T::Float ? GetValue<double>(Left) : (long double)IntegerOf(Left);
      long double b = rt == T::Float ? GetValue<double>(Right) : (long double)IntegerOf(Right);
      out.Order = Sign(a, b);
    } else {
      out.Order = Sign(FloatOf(Left), FloatOf(Right));
    }
  } else if ((lt == T::Date && rt == T::Date) || (lt == T::Time && rt == T::Time)) {
    out.Order = Sign(GetValue<int32_t>(Left), GetValue<int32_t>(Right));
  } else if ((lt == T::Date || lt == T::TimeStamp) && (rt == T::Date || rt == T::TimeStamp)) {
    out.Order = Sign(FloatOf(Left), FloatOf(Right));
  } else if (lt == T::Boolean && rt == T::Boolean) {
    // Only equal or different is reported. The 1 does not mean that the left value is greater, and
    // the same goes for bytes below.
    out.Order = (GetValue<uint16_t>(Left) != 0) == (GetValue<uint16_t>(Right) != 0) ? 0 : 1;
  } else if (lt == T::Bytes && rt == T::Bytes) {
    // The left value's size decides how many bytes are compared. Both buffers are set to that size
    // first, so memcmp does not read past the end of a shorter one.
    size_t n = Left.ValueSize;
    Right.SetBufferSize(int64_t(n));
    Left.SetBufferSize(int64_t(n));
    out.Order = std::memcmp(Left.Value, Right.Value, n) == 0 ? 0 : 1;
  } else if (IsText(lt) && IsText(rt)) {
    out.Order = CompareLocaleText(LanguageId, SortId, TerminatedText(Left), false, 0,
                                  TerminatedText(Right));
  } else {
    out.Known = false;
  }
  return out;
}

// NOT gives true or false for any operand, whereas a sign operator applied to NULL gives NULL.
void EvaluateUnaryOperator(uint8_t Code, const TExpToken& Operand, TExpToken& Result) {
  if (Code == ExpCode::Not) {
    // A NULL reads as zero, so NOT NULL is true.
    PutBoolean(Result, GetValue<uint16_t>(Operand) == 0);
    return;
  }
  if (Code != ExpCode::Negate && Code != ExpCode::UnaryPlus) return;
  if (Operand.IsNull) return SetNullValue(Result);
  Result.IsNull = 0;
  if (Code == ExpCode::UnaryPlus) {
    // Copies no more than the operand's buffer holds, even when the declared size is larger; a
    // negative capacity counts as 0.
    uint32_t n = std::min<uint32_t>(Operand.ValueSize, uint32_t(std::max(Operand.ValueCapacity, 0)));
    Result.SetBufferSize(n);
    std::memcpy(Result.Value, Operand.Value, n);
    return;
  }
  switch (Operand.DataType) {
    case T::Date:
    case T::Integer:
    case T::Time:
      // Subtracting as unsigned keeps the smallest integer defined: it comes back as itself.
      PutValue(Result, int32_t(0u - uint32_t(GetValue<int32_t>(Operand))));
      break;
    case T::SmallInt:
      PutValue(Result, int16_t(uint16_t(0u - uint16_t(GetValue<int16_t>(Operand)))));
      break;
    case T::Word:
      // A word has no negative values and wraps round: 5 becomes 65,531.
      PutValue(Result, uint16_t(0u - GetValue<uint16_t>(Operand)));
      break;
    case T::LargeInt:
      PutValue(Result, int64_t(0ull - uint64_t(GetValue<int64_t>(Operand))));
      break;
    case T::Float:
    case T::TimeStamp:
      PutValue(Result, -GetValue<double>(Operand));
      break;
    case T::Bcd:
      // -(minimum) does not exist in the currency range.
      PutBcd(Result, Operand.Scale, CheckedCurrency(-Int128(CurrencyOf(Operand))));
      break;
  }
}

// NULL is handled per operator before any value is compared or calculated, because the rules
// differ between logic, equality, ordering, concatenation and arithmetic.
void EvaluateBinaryOperator(uint8_t Code, TExpToken& Left, TExpToken& Right, TExpToken& Result,
                            uint16_t LanguageId, uint16_t SortId) {
  const bool ln = Left.IsNull != 0, rn = Right.IsNull != 0;
  switch (Code) {
    case ExpCode::And:
      return PutBoolean(Result, GetValue<uint16_t>(Left) != 0 && GetValue<uint16_t>(Right) != 0);
    case ExpCode::Or:
      return PutBoolean(Result, GetValue<uint16_t>(Left) != 0 || GetValue<uint16_t>(Right) != 0);
    case ExpCode::Equal:
    case ExpCode::NotEqual:
      // Two NULLs are equal, and a NULL differs from any value. With one NULL, ln && rn is false,
      // so Equal gives false and NotEqual true.
      if (ln || rn) return PutBoolean(Result, (ln && rn) == (Code == ExpCode::Equal));
      break;
    case ExpCode::Greater:
    case ExpCode::Less:
    case ExpCode::GreaterEqual:
    case ExpCode::LessEqual:
      // One NULL makes an ordering false except when the left side is text, where NULL is ordered
      // as an empty text. Two NULLs of comparable types go on as equal zero values, so >= and <=
      // hold.
      if (!IsText(Left.DataType) && ln != rn) return PutBoolean(Result, false);
      break;
    case ExpCode::Add:
      // Text is dealt with before the NULL test below, so a NULL joined to a text leaves that text
      // instead of making the result NULL.
      if (IsText(Left.DataType) || IsText(Right.DataType)) {
        if (IsText(Left.DataType) && IsText(Right.DataType)) Concatenate(Left, Right, Result);
        return;
      }
      [[fallthrough]];
    case ExpCode::Subtract:
    case ExpCode::Multiply:
    case ExpCode::Divide:
      if (ln || rn) return SetNullValue(Result);
      return Arithmetic(Code, Left, Right, Result);
    default:
      return;
  }
  // A comparison of two values.
  if ((Left.DataType == T::Invalid && !ln) || (Right.DataType == T::Invalid && !rn))
    return PutBoolean(Result, Code == ExpCode::NotEqual);
  TCompareOutcome outcome = CompareValues(Left, Right, LanguageId, SortId);
  if (!outcome.Known) return;
  PutBoolean(Result, ComparisonHolds(Code, outcome.Order));
}

// Compares texts over a limited length, optionally ignoring case, and answers only equal or
// different. Any code other than Equal is treated as NotEqual.
void EvaluatePartialCompare(uint8_t Code, uint32_t CompareLength, uint8_t CaseInsensitive,
                            TExpToken& Left, TExpToken& Right, TExpToken& Result,
                            uint16_t LanguageId, uint16_t SortId) {
  const bool ln = Left.IsNull != 0, rn = Right.IsNull != 0;
  // The same NULL rule as for full equality: two NULLs are equal, a single one is different.
  if (ln || rn) return PutBoolean(Result, (ln && rn) == (Code == ExpCode::Equal));
  if (Left.DataType == T::Invalid || Right.DataType == T::Invalid)
    return PutBoolean(Result, Code == ExpCode::NotEqual);
  if (!IsText(Left.DataType) || !IsText(Right.DataType)) return PutBoolean(Result, false);
  // The comparison takes a signed length; without the limit a very large CompareLength would turn
  // negative.
  int32_t length = int32_t(std::min<uint32_t>(CompareLength, INT32_MAX));
  int order = CompareLocaleText(LanguageId, SortId, TerminatedText(Left), CaseInsensitive != 0,
                                length, TerminatedText(Right));
  // Order 0 gives true for Equal and false for NotEqual; any other order gives the reverse.
  PutBoolean(Result, (order == 0) == (Code == ExpCode::Equal));
}
