// The operator routines: NULL rules, widening comparisons, arithmetic with
// wrapping, dates and times, concatenation and partial compares.
#include <limits>

#include "db/expr/ExprConvert.h"
#include "db/expr/ExprOperators.h"
#include "tests/db/expr/ExprTestSupport.h"

using namespace exprtest;
namespace C = ExpCode;

namespace {

// An empty Value is NULL. SubType matters for blobs and Scale for BCD, so the other operands can
// be written as a type and an image.
struct TOperand {
  uint8_t Type;
  TCell Value;
  uint8_t SubType = 0;
  uint8_t Scale = 0;
};

TOperand Int(int32_t v) { return {T::Integer, Image(v)}; }
TOperand NullOf(uint8_t type) { return {type, std::nullopt}; }
TOperand Str(const std::string& s) { return {T::String, TextImage(s)}; }

// Result of Code on two operands; the result node typed as the evaluator
// would type it.
TResult Apply(uint8_t code, const TOperand& l, const TOperand& r) {
  // The nodes are local to this call, which is why the result is copied out before returning.
  TValueNode left(l.Type, l.Value, l.SubType, l.Scale);
  TValueNode right(r.Type, r.Value, r.SubType, r.Scale);
  TValueNode result(T::Invalid, std::nullopt);
  // The node is built from an empty cell, so the flag is cleared first; a NULL seen afterwards was
  // set by the typing or the operator.
  result->IsNull = 0;
  result->Code = code;
  // Must come before the evaluation, which gets a result node whose type is already settled: two
  // smallints, for example, need an integer result to hold 32768.
  SetBinaryResultType(*result, *left, *right);
  EvaluateBinaryOperator(code, *left, *right, *result, 0, 0);
  TResult out;
  out.Null = result->IsNull != 0;
  out.Type = result->DataType;
  out.Size = result->ValueSize;
  // At least 64 bytes are copied, so reading eight bytes from a four-byte integer result stays
  // inside the vector. Longer texts set the size themselves: a ValueSize of 501 copies 502 bytes.
  out.Bytes.assign(result->Value, result->Value + std::max<int32_t>(64, int32_t(result->ValueSize) + 1));
  return out;
}

// For operators with a boolean result. Such a result must not be NULL, even when an operand is, so
// a NULL here fails the test before the truth value is looked at.
bool Holds(uint8_t code, const TOperand& l, const TOperand& r) {
  TResult res = Apply(code, l, r);
  EXPECT_FALSE(res.Null);
  EXPECT_LE(res.As<uint16_t>(), 1) << "booleans are stored 0 or 1";
  return res.Bool();
}

}  // namespace

// The NULL rules the stored filters rely on.
TEST(OperatorNullRulesTest, Table) {
  // Comparisons answer TRUE or FALSE for NULL operands too. Two NULLs are equal, and a NULL
  // differs from 5. A NULL integer is neither above nor below 0, while a NULL string sorts before
  // 'a', as an empty text would. In AND and OR a NULL counts as FALSE. An untyped operand equals
  // nothing, so = gives FALSE and <> gives TRUE.
  struct TCase {
    const char* What;
    uint8_t Code;
    TOperand Left, Right;
    bool Expected;
  } cases[] = {
      {"NULL = NULL", C::Equal, NullOf(T::Integer), NullOf(T::Integer), true},
      {"NULL <> NULL", C::NotEqual, NullOf(T::Integer), NullOf(T::Integer), false},
      {"5 = NULL", C::Equal, Int(5), NullOf(T::Integer), false},
      {"5 <> NULL", C::NotEqual, Int(5), NullOf(T::Integer), true},
      {"NULL > 0", C::Greater, NullOf(T::Integer), Int(0), false},
      {"NULL < 0", C::Less, NullOf(T::Integer), Int(0), false},
      {"NULL >= NULL", C::GreaterEqual, NullOf(T::Integer), NullOf(T::Integer), true},
      {"NULL <= NULL", C::LessEqual, NullOf(T::Integer), NullOf(T::Integer), true},
      {"NULL string > 'a'", C::Greater, NullOf(T::String), Str("a"), false},
      {"'a' > NULL string", C::Greater, Str("a"), NullOf(T::String), true},
      {"NULL string < 'a'", C::Less, NullOf(T::String), Str("a"), true},
      {"TRUE AND NULL", C::And, {T::Boolean, Image(uint16_t(1))}, NullOf(T::Boolean), false},
      {"FALSE OR NULL", C::Or, {T::Boolean, Image(uint16_t(0))}, NullOf(T::Boolean), false},
      {"TRUE OR NULL", C::Or, {T::Boolean, Image(uint16_t(1))}, NullOf(T::Boolean), true},
      {"untyped 'x' = 5", C::Equal, Int(5), {T::Invalid, Image(int32_t(1))}, false},
      {"untyped 'x' <> 5", C::NotEqual, Int(5), {T::Invalid, Image(int32_t(1))}, true},
  };
  for (const TCase& c : cases) EXPECT_EQ(Holds(c.Code, c.Left, c.Right), c.Expected) << c.What;

  // The result starts as FALSE, so the 1 expected below must have been written by the operator.
  TValueNode null(T::Boolean, std::nullopt), result(T::Boolean, Image(uint16_t(0)));
  EvaluateUnaryOperator(C::Not, *null, *result);
  EXPECT_EQ(result->IsNull, 0);
  EXPECT_EQ(GetValue<uint16_t>(*result), 1) << "NOT NULL is TRUE";

  // The result starts at 7: the expected 0 shows that a NULL result also has its old value
  // cleared, not just its flag set.
  TValueNode nullInt(T::Integer, std::nullopt), minus(T::Integer, Image(int32_t(7)));
  EvaluateUnaryOperator(C::Negate, *nullInt, *minus);
  EXPECT_EQ(minus->IsNull, 1);
  EXPECT_EQ(GetValue<int32_t>(*minus), 0);

  // Arithmetic passes NULL on, unlike the comparisons above. Eight bytes are read whatever the
  // result type, so the value behind the flag must be zero for the float quotient as well.
  for (uint8_t code : {C::Add, C::Subtract, C::Multiply, C::Divide}) {
    TResult r = Apply(code, Int(5), NullOf(T::Integer));
    EXPECT_TRUE(r.Null) << int(code);
    EXPECT_EQ(r.As<int64_t>(), 0);
  }
  // Concatenation is the exception: a NULL string joins as an empty text, and the result is not
  // NULL.
  TResult joined = Apply(C::Add, NullOf(T::String), Str("x"));
  EXPECT_FALSE(joined.Null);
  EXPECT_EQ(joined.Text(), "x");
}

TEST(OperatorCompareTest, WideningBetweenTypes) {
  // 10000 ten-thousandths is 1.0000, equal to the smallint 1 once both sides have a common type.
  EXPECT_TRUE(Holds(C::Equal, {T::SmallInt, Image(int16_t(1))}, {T::Bcd, BcdImage(10000, 4), 0, 4}));
  // Both operands have the bits FFFF. They must be widened by their own signedness before
  // comparing, giving 65535 and -1; a 16-bit compare would call them equal.
  EXPECT_FALSE(Holds(C::Equal, {T::Word, Image(uint16_t(65535))}, {T::SmallInt, Image(int16_t(-1))}));
  EXPECT_TRUE(Holds(C::Greater, {T::Word, Image(uint16_t(65535))}, {T::SmallInt, Image(int16_t(-1))}));
  EXPECT_TRUE(Holds(C::Less, Int(2), {T::Float, Image(2.5)}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to 2^53. The values
  // must therefore be told apart without turning the largeint into a double.
  EXPECT_FALSE(Holds(C::Equal, {T::LargeInt, Image(int64_t(9007199254740993))},
                     {T::Float, Image(9007199254740992.0)}));
  // 1.2345 against 1.2346: the fourth decimal of the BCD has to survive the conversion.
  EXPECT_TRUE(Holds(C::Less, {T::Bcd, BcdImage(12345, 4), 0, 4}, {T::Float, Image(1.2346)}));
  // A date stands for midnight of its day, so it equals the timestamp without a time and is less
  // than the one a second later.
  EXPECT_TRUE(Holds(C::Equal, {T::Date, DateImage("2024-03-07")}, {T::TimeStamp, StampImage("2024-03-07")}));
  EXPECT_TRUE(Holds(C::Less, {T::Date, DateImage("2024-03-07")}, {T::TimeStamp, StampImage("2024-03-07 00:00:01")}));
  EXPECT_TRUE(Holds(C::Equal, {T::Boolean, Image(uint16_t(1))}, {T::Boolean, Image(uint16_t(1))}));
  EXPECT_TRUE(Holds(C::NotEqual, {T::Bytes, TImage{1, 2, 3}}, {T::Bytes, TImage{1, 2, 4}}));
  EXPECT_TRUE(Holds(C::Less, Str("abc"), Str("abd")));
  // The first differing character decides, not the length.
  EXPECT_TRUE(Holds(C::GreaterEqual, Str("b"), Str("abc")));
  EXPECT_TRUE(Holds(C::Equal, Str("memo"), {T::Blob, TextImage("memo"), ::SubType::Memo}));
}

TEST(OperatorArithmeticTest, IntegersWrapWithoutUndefinedBehaviour) {
  // The sum 2^31 does not fit in 32 signed bits and keeps its low bits, which read as the smallest
  // integer.
  EXPECT_EQ(Apply(C::Add, Int(2147483647), Int(1)).As<int32_t>(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Apply(C::Subtract, Int(std::numeric_limits<int32_t>::min()), Int(1)).As<int32_t>(), 2147483647);
  // The product is 2^32, whose low 32 bits are zero.
  EXPECT_EQ(Apply(C::Multiply, Int(65536), Int(65536)).As<int32_t>(), 0);
  // Two smallints are added as integers, so 32768 comes out whole and does not wrap to -32768.
  TResult smalls = Apply(C::Add, {T::SmallInt, Image(int16_t(32767))}, {T::SmallInt, Image(int16_t(1))});
  EXPECT_EQ(smalls.Type, T::Integer);
  EXPECT_EQ(smalls.As<int32_t>(), 32768);
  // Twice 2^63 - 1 is 2^64 - 2, and its low 64 bits read as -2.
  TResult large = Apply(C::Multiply, {T::LargeInt, Image(std::numeric_limits<int64_t>::max())}, Int(2));
  EXPECT_EQ(large.As<int64_t>(), -2);

  TValueNode minInt(T::Integer, Image(std::numeric_limits<int32_t>::min())), negated(T::Integer, Image(int32_t(0)));
  EvaluateUnaryOperator(C::Negate, *minInt, *negated);
  EXPECT_EQ(GetValue<int32_t>(*negated), std::numeric_limits<int32_t>::min());
}

// Integer results wrap in their width, at the very edges too: an exact
// result that fits comes out as it is, one that does not keeps its low bits.
// smallint, word and integer meet in 32 bits (a word zero-extended), a
// largeint makes it 64 bits, and / gives the float quotient.
TEST(OperatorArithmeticTest, IntegerEdgesWrapInTheResultWidth) {
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max(), kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max(), kMin64 = std::numeric_limits<int64_t>::min();
  auto small = [](int16_t v) { return TOperand{T::SmallInt, Image(v)}; };
  auto word = [](uint16_t v) { return TOperand{T::Word, Image(v)}; };
  auto large = [](int64_t v) { return TOperand{T::LargeInt, Image(v)}; };
  // The expected values are the exact results modulo 2^32 or 2^64, read as signed. 46340 squared
  // is 2147395600 and still fits; 46341 squared is 2147488281, less 4294967296 gives -2147479015.
  // A word is zero-extended first: 2147483647 + 65535 is 2147549182, which wraps to -2147418114.
  // One largeint operand is enough for 64 bits, so the smallest integer plus largeint -1 does not
  // wrap.
  struct TCase {
    const char* What;
    uint8_t Code;
    TOperand Left, Right;
    uint8_t Type;
    // Held in 64 bits, so one field serves both result widths.
    int64_t Expected;
  } cases[] = {
      {"MAX + 0", C::Add, Int(kMax32), Int(0), T::Integer, kMax32},
      {"MAX + 1", C::Add, Int(kMax32), Int(1), T::Integer, kMin32},
      {"MIN + -1", C::Add, Int(kMin32), Int(-1), T::Integer, kMax32},
      {"MAX + word MAX", C::Add, Int(kMax32), word(65535), T::Integer, -2147418114},
      {"word MAX + smallint -1", C::Add, word(65535), small(-1), T::Integer, 65534},
      {"smallint MAX + smallint MAX", C::Add, small(32767), small(32767), T::Integer, 65534},
      {"MIN - 0", C::Subtract, Int(kMin32), Int(0), T::Integer, kMin32},
      {"MIN - 1", C::Subtract, Int(kMin32), Int(1), T::Integer, kMax32},
      {"-1 - MIN", C::Subtract, Int(-1), Int(kMin32), T::Integer, kMax32},
      {"0 - MIN", C::Subtract, Int(0), Int(kMin32), T::Integer, kMin32},
      {"word 0 - word 1", C::Subtract, word(0), word(1), T::Integer, -1},
      {"smallint MIN - smallint MAX", C::Subtract, small(-32768), small(32767), T::Integer, -65535},
      {"MIN * 0", C::Multiply, Int(kMin32), Int(0), T::Integer, 0},
      {"MAX * -1", C::Multiply, Int(kMax32), Int(-1), T::Integer, -kMax32},
      {"MIN * -1", C::Multiply, Int(kMin32), Int(-1), T::Integer, kMin32},
      {"46340 squared", C::Multiply, Int(46340), Int(46340), T::Integer, 2147395600},
      {"46341 squared", C::Multiply, Int(46341), Int(46341), T::Integer, -2147479015},
      {"smallint MIN squared", C::Multiply, small(-32768), small(-32768), T::Integer, 1073741824},
      {"word MAX squared", C::Multiply, word(65535), word(65535), T::Integer, -131071},
      {"largeint MAX + 0", C::Add, large(kMax64), large(0), T::LargeInt, kMax64},
      {"largeint MAX + 1", C::Add, large(kMax64), Int(1), T::LargeInt, kMin64},
      {"MIN + largeint -1", C::Add, Int(kMin32), large(-1), T::LargeInt, int64_t(kMin32) - 1},
      {"largeint MIN - 1", C::Subtract, large(kMin64), small(1), T::LargeInt, kMax64},
      {"0 - largeint MIN", C::Subtract, word(0), large(kMin64), T::LargeInt, kMin64},
      {"-1 - largeint MIN", C::Subtract, Int(-1), large(kMin64), T::LargeInt, kMax64},
      {"largeint MIN * -1", C::Multiply, large(kMin64), Int(-1), T::LargeInt, kMin64},
      {"largeint MAX * -1", C::Multiply, large(kMax64), small(-1), T::LargeInt, -kMax64},
      {"MAX * largeint MAX32", C::Multiply, Int(kMax32), large(kMax32), T::LargeInt, 4611686014132420609},
      {"word MAX * largeint -1", C::Multiply, word(65535), large(-1), T::LargeInt, -65535},
      {"3037000499 squared", C::Multiply, large(3037000499), large(3037000499), T::LargeInt, 9223372030926249001},
      {"3037000500 squared", C::Multiply, large(3037000500), large(3037000500), T::LargeInt, -9223372036709301616},
      {"9e18 squared", C::Multiply, large(9000000000000000000), large(9000000000000000000), T::LargeInt,
       -4977229585478320128},
  };
  for (const TCase& c : cases) {
    TResult r = Apply(c.Code, c.Left, c.Right);
    EXPECT_FALSE(r.Null) << c.What;
    EXPECT_EQ(r.Type, c.Type) << c.What;
    // The result is read in its own width and then sign-extended; an eight-byte read of an integer
    // would take in bytes past its value.
    EXPECT_EQ(c.Type == T::LargeInt ? r.As<int64_t>() : int64_t(r.As<int32_t>()), c.Expected) << c.What;
  }

  // The quotient of integers is a float, so MIN / -1 is exact.
  struct TQuotient {
    // The expected quotients are powers of two or small whole numbers, which a double holds
    // exactly, so they are compared without a tolerance.
    TOperand Left, Right;
    double Expected;
  } quotients[] = {
      {Int(kMin32), Int(-1), 2147483648.0},
      {large(kMin64), Int(-1), 9223372036854775808.0},
      {large(kMin64), large(kMin64), 1.0},
      {word(65535), small(-1), -65535.0},
  };
  for (const TQuotient& q : quotients) {
    TResult r = Apply(C::Divide, q.Left, q.Right);
    EXPECT_EQ(r.Type, T::Float);
    EXPECT_EQ(r.As<double>(), q.Expected);
  }

  // Negation in the operand's own width: the smallest value has no opposite
  // and stays itself.
  struct TNegation {
    // The negation wraps in the operand's width: a word 1 becomes 65536 - 1 = 65535, and smallint
    // -32768 would need 32768, which wraps back to -32768.
    TOperand Operand;
    int64_t Expected;
  } negations[] = {
      {small(-32768), -32768}, {small(32767), -32767}, {word(0), 0},          {word(1), 65535},
      {Int(kMin32), kMin32},   {Int(kMax32), -kMax32}, {large(kMin64), kMin64}, {large(kMax64), -kMax64},
      {large(-1), 1},
  };
  for (const TNegation& n : negations) {
    // The result takes the operand's type and starts with eight zero bytes, enough for the widest
    // case here.
    TValueNode operand(n.Operand.Type, n.Operand.Value), result(n.Operand.Type, Image(int64_t(0)));
    EvaluateUnaryOperator(C::Negate, *operand, *result);
    ASSERT_FALSE(result->IsNull);
    int64_t got = 0;
    // Each type is read back with its own signedness, so a word 65535 stays 65535 and is not taken
    // for -1.
    switch (n.Operand.Type) {
      case T::SmallInt: got = GetValue<int16_t>(*result); break;
      case T::Word: got = GetValue<uint16_t>(*result); break;
      case T::Integer: got = GetValue<int32_t>(*result); break;
      default: got = GetValue<int64_t>(*result); break;
    }
    EXPECT_EQ(got, n.Expected) << "type " << int(n.Operand.Type);
  }
}

// A date or time moved by a largeint count keeps the low 32 bits of the
// exact sum, and a timestamp moves by the count's value, the smallest
// largeint included.
TEST(OperatorArithmeticTest, MomentsMovedByLargeIntCounts) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max(), kMin64 = std::numeric_limits<int64_t>::min();
  auto large = [](int64_t v) { return TOperand{T::LargeInt, Image(v)}; };
  // The date is a plain day number and the time is 3600000 milliseconds after midnight, so the
  // expected values can be written as small offsets from them.
  const TOperand date{T::Date, Image(int32_t(739000))}, time{T::Time, Image(int32_t(3600000))};
  // Only the low 32 bits of the count matter. The largest largeint ends in 32 one bits and acts as
  // -1, so adding it gives 738999 and subtracting it 739001. The smallest ends in 32 zero bits and
  // changes nothing. 2^32 + 1 acts as 1.
  struct TCase {
    const char* What;
    uint8_t Code;
    TOperand Left, Right;
    int32_t Expected;
  } cases[] = {
      {"date + MAX", C::Add, date, large(kMax64), 739000 - 1},
      {"MAX + date", C::Add, large(kMax64), date, 739000 - 1},
      {"date - MIN", C::Subtract, date, large(kMin64), 739000},
      {"date + MIN", C::Add, date, large(kMin64), 739000},
      {"date - MAX", C::Subtract, date, large(kMax64), 739000 + 1},
      {"date + 2^32 + 1", C::Add, date, large((int64_t(1) << 32) + 1), 739000 + 1},
      {"time + MIN", C::Add, time, large(kMin64), 3600000},
      {"time - MIN", C::Subtract, time, large(kMin64), 3600000},
      {"time - MAX", C::Subtract, time, large(kMax64), 3600000 + 1},
  };
  for (const TCase& c : cases) {
    TResult r = Apply(c.Code, c.Left, c.Right);
    EXPECT_FALSE(r.Null) << c.What;
    EXPECT_EQ(r.As<int32_t>(), c.Expected) << c.What;
  }
  const TOperand stamp{T::TimeStamp, StampImage("2024-03-07 13:15:20")};
  // Negating the smallest largeint in 64 bits would give the same negative number and move the
  // timestamp backwards; the subtraction has to move it forwards by 2^63 days.
  TResult back = Apply(C::Subtract, stamp, large(kMin64));
  TResult ahead = Apply(C::Add, stamp, large(kMax64));
  ASSERT_FALSE(back.Null);
  // 2^63 days either way: MAX as a double is 2^63 too.
  EXPECT_EQ(back.As<double>(), ahead.As<double>());
  // Timestamps count milliseconds: 2^63 days times 86400000 is about 7.97e26, and a move in the
  // wrong direction would be negative.
  EXPECT_GT(back.As<double>(), 7e26);
  // Subtracting -1 must equal adding 1, so ordinary negative counts keep their sign too.
  EXPECT_EQ(Apply(C::Subtract, stamp, large(-1)).As<double>(), Apply(C::Add, stamp, large(1)).As<double>());
}

TEST(OperatorArithmeticTest, DivisionAndNumbers) {
  // Integer operands give a float quotient, so 7 / 2 keeps its fraction.
  TResult half = Apply(C::Divide, Int(7), Int(2));
  EXPECT_EQ(half.Type, T::Float);
  EXPECT_DOUBLE_EQ(half.As<double>(), 3.5);
  // A zero divisor makes the result NULL and raises no error, for integers, floats and BCD alike.
  EXPECT_TRUE(Apply(C::Divide, Int(7), Int(0)).Null);
  EXPECT_TRUE(Apply(C::Divide, {T::Float, Image(1.0)}, {T::Float, Image(0.0)}).Null);
  EXPECT_TRUE(Apply(C::Divide, {T::Bcd, BcdImage(10000, 2), 0, 2}, {T::Bcd, BcdImage(0, 2), 0, 2}).Null);

  // The image counts ten-thousandths whatever the scale is; the scale of 2 says how many decimals
  // the operand has. Currency() uses the same unit, so 13.50 reads as 135000.
  TOperand price{T::Bcd, BcdImage(125000, 2), 0, 2};  // 12.50
  TResult sum = Apply(C::Add, price, Int(1));
  EXPECT_EQ(sum.Type, T::Bcd);
  EXPECT_EQ(sum.Currency(), 135000);
  EXPECT_EQ(Apply(C::Multiply, price, {T::Bcd, BcdImage(20000, 4), 0, 4}).Currency(), 250000);
  // The integer meets a BCD of four decimals, so a third is cut to 0.3333, which is 3333 units.
  EXPECT_EQ(Apply(C::Divide, Int(1), {T::Bcd, BcdImage(30000, 4), 0, 4}).Currency(), 3333);
  // 3.125 written with the operand's two decimals.
  EXPECT_EQ(Apply(C::Divide, price, Int(4)).Currency(), 31300);
  // A float operand makes the result a float, even with a BCD on the other side.
  TResult mixed = Apply(C::Multiply, price, {T::Float, Image(2.0)});
  EXPECT_EQ(mixed.Type, T::Float);
  EXPECT_DOUBLE_EQ(mixed.As<double>(), 25.0);
}

// A float beyond the double range is an engine error, never an infinity.
TEST(OperatorArithmeticTest, OverflowRaisesTheEngineError) {
  // The largest double is about 1.8e308, so both the product 1e309 and the sum 2e308 lie beyond
  // it.
  TOperand huge{T::Float, Image(1e308)};
  EXPECT_EQ(ErrorCodeOf([&] { Apply(C::Multiply, huge, {T::Float, Image(10.0)}); }), ZEFTAR_SQLPARSE);
  EXPECT_EQ(ErrorOf([&] { Apply(C::Add, huge, huge); }), kArithmeticOverflowMessage);
  // This is the largest amount the 64-bit unit count can hold. Unlike integers, BCD results do not
  // wrap: adding 1, that is 10000 units, or doubling raises the error.
  TOperand maxMoney{T::Bcd, BcdImage(std::numeric_limits<TCurrency>::max(), 4), 0, 4};
  EXPECT_EQ(ErrorCodeOf([&] { Apply(C::Add, maxMoney, Int(1)); }), ZEFTAR_SQLPARSE);
  EXPECT_EQ(ErrorCodeOf([&] { Apply(C::Multiply, maxMoney, Int(2)); }), ZEFTAR_SQLPARSE);
}

TEST(OperatorArithmeticTest, DatesTimesAndTimestamps) {
  // 2024 is a leap year, so one day later is 29 February and two days later 1 March. The count may
  // stand on either side of the plus.
  TOperand day{T::Date, DateImage("2024-02-28")};
  EXPECT_EQ(Apply(C::Add, day, Int(1)).As<int32_t>(), DateTimeToDayNumber(ParseDateLiteral("2024-02-29")));
  EXPECT_EQ(Apply(C::Add, Int(2), day).As<int32_t>(), DateTimeToDayNumber(ParseDateLiteral("2024-03-01")));
  // The difference of two dates is a number of days.
  EXPECT_EQ(Apply(C::Subtract, day, {T::Date, DateImage("2024-02-21")}).As<int32_t>(), 7);
  TOperand noon{T::Time, TimeImage("12:00")};
  // For a time the count is in milliseconds, where for a date it was in days.
  EXPECT_EQ(Apply(C::Add, noon, Int(1000)).As<int32_t>(), 12 * 3600000 + 1000);
  EXPECT_EQ(Apply(C::Subtract, noon, {T::Time, TimeImage("11:00")}).As<int32_t>(), 3600000);
  TOperand stamp{T::TimeStamp, StampImage("2024-03-07 10:30:00")};
  // An integer moves a timestamp by whole days, although its value is held in milliseconds: adding
  // 1 adds 86400000.
  TResult later = Apply(C::Add, stamp, Int(1));
  EXPECT_EQ(later.Type, T::TimeStamp);
  EXPECT_DOUBLE_EQ(later.As<double>(), DateTimeToTimeStampMs(ParseTimeStampLiteral("2024-03-08 10:30:00")));
  // Two timestamps differ by a float count of milliseconds, not by days.
  TResult gap = Apply(C::Subtract, stamp, {T::TimeStamp, StampImage("2024-03-06 10:30:00")});
  EXPECT_EQ(gap.Type, T::Float);
  EXPECT_DOUBLE_EQ(gap.As<double>(), 86400000.0);
  // The right operand chooses the unit. With a date the difference is in whole days, 7 less 1
  // March, and the 10:30 is dropped. With a time only the time of day counts: 10:30 less 10:00 is
  // 1800000 milliseconds.
  EXPECT_EQ(Apply(C::Subtract, stamp, {T::Date, DateImage("2024-03-01")}).As<int32_t>(), 6);
  EXPECT_EQ(Apply(C::Subtract, stamp, {T::Time, TimeImage("10:00")}).As<int32_t>(), 1800000);
}

TEST(OperatorConcatenationTest, JoinsWholeTexts) {
  TResult joined = Apply(C::Add, Str("ab"), Str("cd"));
  EXPECT_EQ(joined.Text(), "abcd");
  // Four characters and the terminator.
  EXPECT_EQ(joined.Size, 5u);
  // The result size must hold both operands in full: 250 + 250 characters and one terminator make
  // 501.
  std::string a(250, 'a'), b(250, 'b');
  TResult wide = Apply(C::Add, Str(a), Str(b));
  EXPECT_EQ(wide.Text(), a + b);
  EXPECT_EQ(wide.Size, 501u);
}

TEST(OperatorPartialCompareTest, PrefixAndCase) {
  // Compares the first length characters, or the whole texts when length is 0. The result node
  // starts as FALSE.
  auto partial = [](uint8_t code, uint32_t length, bool noCase, const TOperand& l, const TOperand& r) {
    TValueNode left(l.Type, l.Value), right(r.Type, r.Value), result(T::Boolean, Image(uint16_t(0)));
    EvaluatePartialCompare(code, length, noCase, *left, *right, *result, 0, 0);
    return GetValue<uint16_t>(*result) != 0;
  };
  // The first three characters SMI match smi when case is ignored. With length 0 the whole
  // SMITHSON is compared and differs, and with case kept the prefixes differ.
  EXPECT_TRUE(partial(C::Equal, 3, true, Str("SMITHSON"), Str("smi")));
  EXPECT_FALSE(partial(C::Equal, 0, true, Str("SMITHSON"), Str("smi")));
  EXPECT_FALSE(partial(C::Equal, 3, false, Str("SMITHSON"), Str("smi")));
  EXPECT_TRUE(partial(C::NotEqual, 2, false, Str("Jones"), Str("Sm")));
  // A NULL has no matching prefix: = gives FALSE and <> gives TRUE, in line with the full
  // comparisons.
  EXPECT_FALSE(partial(C::Equal, 2, false, NullOf(T::String), Str("Sm")));
  EXPECT_TRUE(partial(C::NotEqual, 2, false, NullOf(T::String), Str("Sm")));
  EXPECT_FALSE(partial(C::Equal, 0, false, Int(1), Int(1))) << "no rule for numbers";
}
