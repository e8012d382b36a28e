// Value conversion and the static type rules.
#include <algorithm>
#include <cmath>

#include "db/expr/ExprConvert.h"
#include "tests/db/expr/ExprTestSupport.h"

using namespace exprtest;

namespace {

// The flag and the buffer come back together, so a test can look at the bytes a failed conversion
// left behind.
struct TConverted {
  bool Ok;
  TImage Bytes;
};

// Runs one conversion and returns both its outcome and its bytes. The source size is taken from
// the length of the image and the source scale is passed as 0, so a test controls the source only
// through the image it hands over. With dstSize 0 a text result comes back whole, as the number
// and date rows below show.
TConverted Convert(uint8_t src, const TImage& image, uint8_t dst, uint32_t dstSize = 0,
                   uint8_t dstScale = 0) {
  // ConvertValue works in place, so it gets a copy; day and money below serve as the source of
  // several conversions.
  std::vector<uint8_t> buffer(image);
  bool ok = ConvertValue(src, uint32_t(image.size()), 0, dst, dstSize, dstScale, buffer);
  return {ok, buffer};
}

// Copies the leading bytes out rather than casting the pointer, because a byte buffer promises no
// alignment for V. The buffer must hold at least sizeof(V) bytes; nothing here checks it.
template <typename V>
V Read(const TImage& bytes) {
  V v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// Reads up to the first zero byte, so it suits only buffers that hold a terminator.
std::string Text(const TImage& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

}  // namespace

// One row per source type and rule: the value each destination receives.
TEST(ConvertValueTest, MatrixOfTypes) {
  // Strings into every type.
  EXPECT_EQ(Read<int16_t>(Convert(T::String, TextImage("70000"), T::SmallInt).Bytes), 4464);
  // Text goes into a 16-bit type by keeping the low bits: 70000 - 65536 = 4464, for the signed and
  // the unsigned type alike.
  EXPECT_EQ(Read<uint16_t>(Convert(T::String, TextImage("70000"), T::Word).Bytes), 4464);
  EXPECT_EQ(Read<int32_t>(Convert(T::String, TextImage("70000"), T::Integer).Bytes), 70000);
  EXPECT_EQ(Read<int32_t>(Convert(T::String, TextImage("-12"), T::Integer).Bytes), -12);
  EXPECT_EQ(Read<int64_t>(Convert(T::String, TextImage("9000000000"), T::LargeInt).Bytes), 9000000000);
  // Unlike the 16-bit targets above, a text beyond the 32-bit range is refused and not wrapped:
  // 9000000000 is more than 2147483647.
  EXPECT_FALSE(Convert(T::String, TextImage("9000000000"), T::Integer).Ok);
  EXPECT_DOUBLE_EQ(Read<double>(Convert(T::String, TextImage("1.5"), T::Float).Bytes), 1.5);
  // Letter case does not matter for boolean text, and the result is a 16-bit 0 or 1.
  EXPECT_EQ(Read<uint16_t>(Convert(T::String, TextImage("tRuE"), T::Boolean).Bytes), 1);
  EXPECT_EQ(Read<uint16_t>(Convert(T::String, TextImage("false"), T::Boolean).Bytes), 0);
  EXPECT_EQ(Read<int32_t>(Convert(T::String, TextImage("2005-01-31"), T::Date).Bytes),
            Read<int32_t>(DateImage("2005-01-31")));
  // Times are milliseconds since midnight: 10 * 3600000 + 30 * 60000 = 37800000.
  EXPECT_EQ(Read<int32_t>(Convert(T::String, TextImage("10:30"), T::Time).Bytes), 37800000);
  // A timestamp is a double of milliseconds, the day number times 86400000 plus the time of day.
  // 1899-12-30 is day 693594, and the one second adds 1000.
  EXPECT_DOUBLE_EQ(Read<double>(Convert(T::String, TextImage("1899-12-30 00:00:01"), T::TimeStamp).Bytes),
                   693594.0 * 86400000 + 1000);
  // Only the three bytes asked for are compared, whatever follows them in the buffer.
  EXPECT_EQ(Text(Convert(T::String, TextImage("abcdef"), T::Bytes, 3).Bytes).substr(0, 3), "abc");

  // Dates, times and timestamps.
  TImage day = DateImage("2024-03-07");
  EXPECT_EQ(Text(Convert(T::Date, day, T::String).Bytes), "2024-03-07");
  TConverted stamp = Convert(T::Date, day, T::TimeStamp);
  // Convert takes the source size from the length of the image, so the buffer is cut to the 8
  // bytes of the double before it becomes a source itself. The way back must give the day that
  // went in.
  EXPECT_EQ(Read<int32_t>(Convert(T::TimeStamp, TImage(stamp.Bytes.begin(), stamp.Bytes.begin() + 8), T::Date).Bytes),
            Read<int32_t>(day));
  // A time alone has no day, so it lands on day 693594, 1899-12-30; 3600000 is one o'clock on it.
  TConverted onZeroDay = Convert(T::Time, Image(int32_t(3600000)), T::TimeStamp);
  EXPECT_DOUBLE_EQ(Read<double>(onZeroDay.Bytes), 693594.0 * 86400000 + 3600000);
  // Milliseconds are written when there are some: 37807250 is 37800000 (10:30) plus 7250. The next
  // row shows that seconds are left out of the text when they are zero.
  EXPECT_EQ(Text(Convert(T::Time, Image(int32_t(37807250)), T::String).Bytes), "10:30:07.250");
  EXPECT_EQ(Text(Convert(T::TimeStamp, StampImage("2024-03-07 13:15:00"), T::String).Bytes),
            "2024-03-07 13:15");
  EXPECT_EQ(Read<int32_t>(Convert(T::TimeStamp, StampImage("2024-03-07 13:15:00"), T::Time).Bytes),
            (13 * 60 + 15) * 60000);

  // Booleans and integers.
  EXPECT_EQ(Text(Convert(T::Boolean, Image(uint16_t(1)), T::String).Bytes), "True");
  EXPECT_EQ(Read<int32_t>(Convert(T::Boolean, Image(uint16_t(1)), T::Integer).Bytes), 1);
  // A boolean becomes an integer but not a float. OperandChecks expects the same split from
  // IsCastAllowed, and hasRule in EveryPairOfTypes repeats it.
  EXPECT_FALSE(Convert(T::Boolean, Image(uint16_t(1)), T::Float).Ok);
  // A nonzero value is normalised to 1, not copied: -5 gives 1.
  EXPECT_EQ(Read<uint16_t>(Convert(T::SmallInt, Image(int16_t(-5)), T::Boolean).Bytes), 1);
  EXPECT_EQ(Read<int32_t>(Convert(T::SmallInt, Image(int16_t(-5)), T::Integer).Bytes), -5);
  // Between the two 16-bit types the bits stay and their reading changes: -1 becomes 65535, and
  // two rows down 65535 becomes -1. Widening a Word to Integer keeps 65535, since it has no sign
  // to extend.
  EXPECT_EQ(Read<uint16_t>(Convert(T::SmallInt, Image(int16_t(-1)), T::Word).Bytes), 65535);
  EXPECT_EQ(Read<int32_t>(Convert(T::Word, Image(uint16_t(65535)), T::Integer).Bytes), 65535);
  EXPECT_EQ(Read<int16_t>(Convert(T::Word, Image(uint16_t(65535)), T::SmallInt).Bytes), -1);
  EXPECT_EQ(Read<int16_t>(Convert(T::Integer, Image(int32_t(70000)), T::SmallInt).Bytes), 4464);
  // 0x100000005 is 2^32 + 5, and only the low 32 bits remain.
  EXPECT_EQ(Read<int32_t>(Convert(T::LargeInt, Image(int64_t(0x100000005)), T::Integer).Bytes), 5);
  EXPECT_EQ(Text(Convert(T::LargeInt, Image(int64_t(-9000000000)), T::String).Bytes), "-9000000000");
  // Every integer type turns into a boolean, not only smallint and word.
  EXPECT_EQ(Read<uint16_t>(Convert(T::Integer, Image(int32_t(7)), T::Boolean).Bytes), 1);
  EXPECT_EQ(Read<uint16_t>(Convert(T::LargeInt, Image(int64_t(0)), T::Boolean).Bytes), 0);

  // Floats.
  EXPECT_EQ(Read<int32_t>(Convert(T::Float, Image(2.9), T::Integer).Bytes), 2);
  // Floats are cut towards zero, not rounded down: -2.9 gives -2, where a floor would give -3.
  EXPECT_EQ(Read<int32_t>(Convert(T::Float, Image(-2.9), T::Integer).Bytes), -2);
  // A float too large for the integer type is refused, while an integer that is too wide loses its
  // high bits.
  EXPECT_FALSE(Convert(T::Float, Image(1e300), T::LargeInt).Ok);
  // Currency counts ten-thousandths, so 1.0000 is 10000. The fifth decimal of 1.00005 does not
  // raise the last place to 10001.
  EXPECT_EQ(BcdToCurrency(Convert(T::Float, Image(1.00005), T::Bcd, 0, 4).Bytes.data()), 10000);
  EXPECT_EQ(Text(Convert(T::Float, Image(1.5), T::String).Bytes), "1.5");

  // BCD.
  TImage money = BcdImage(125000, 2);  // 12.5
  EXPECT_EQ(Text(Convert(T::Bcd, money, T::String).Bytes), "12.5");
  // BCD is cut towards zero like a float: -12.5 gives -12.
  EXPECT_EQ(Read<int32_t>(Convert(T::Bcd, BcdImage(-125000, 2), T::Integer).Bytes), -12);
  EXPECT_DOUBLE_EQ(Read<double>(Convert(T::Bcd, money, T::Float).Bytes), 12.5);
  EXPECT_EQ(BcdToCurrency(Convert(T::Integer, Image(int32_t(3)), T::Bcd, 0, 2).Bytes.data()), 30000);

  // Bytes reinterpret; BLOBs pass unchanged.
  EXPECT_EQ(Read<int32_t>(Convert(T::Bytes, Image(int32_t(0x01020304)), T::Integer, 4).Bytes), 0x01020304);
  EXPECT_FALSE(Convert(T::Bytes, Image(int32_t(1)), T::Blob).Ok);
  // Success here does not mean that the buffer holds an integer: a BLOB source reports true and
  // its bytes stay the text they were.
  TConverted blob = Convert(T::Blob, TextImage("raw"), T::Integer);
  EXPECT_TRUE(blob.Ok);
  EXPECT_EQ(Text(blob.Bytes), "raw");
}

// A failed conversion still leaves a value of the target type in the buffer. For an integer that
// is 0; for dates and timestamps it is day 693594, 1899-12-30, which is also the day a lone time
// converts onto.
TEST(ConvertValueTest, FailuresLeaveTheZeroValue) {
  TConverted bad = Convert(T::String, TextImage("abc"), T::Integer);
  EXPECT_FALSE(bad.Ok);
  EXPECT_EQ(Read<int32_t>(bad.Bytes), 0);
  EXPECT_EQ(Read<int32_t>(Convert(T::String, TextImage("tomorrow"), T::Date).Bytes), 693594);
  EXPECT_DOUBLE_EQ(Read<double>(Convert(T::String, TextImage("x"), T::TimeStamp).Bytes), 693594.0 * 86400000);
  // Blank text is no number, so it is refused and not read as 0.
  EXPECT_FALSE(Convert(T::String, TextImage(" "), T::Float).Ok);
}

// Text to BCD reads '.' as every other literal does; a ',' is no separator.
TEST(ConvertValueTest, TextToBcdUsesThePoint) {
  // 1.5 is 15000 ten-thousandths.
  TConverted half = Convert(T::String, TextImage("1.5"), T::Bcd, 0, 2);
  ASSERT_TRUE(half.Ok);
  EXPECT_EQ(BcdToCurrency(half.Bytes.data()), 15000);
  EXPECT_FALSE(Convert(T::String, TextImage("1,5"), T::Bcd, 0, 2).Ok);
}

// Sizes are 32-bit and the buffer follows the values: a 400-character text
// survives, and a text result is always terminated within its size.
TEST(ConvertValueTest, LongValuesAndTermination) {
  std::string longText(400, 'x');
  TConverted same = Convert(T::String, TextImage(longText), T::String, 401);
  EXPECT_EQ(Text(same.Bytes), longText);
  // The size counts the terminator: 4 bytes hold "Hel" and a zero byte. The number below follows
  // the same rule, so 12345 in 3 bytes gives "12".
  TConverted cut = Convert(T::String, TextImage("Hello"), T::String, 4);
  EXPECT_EQ(Text(cut.Bytes), "Hel");
  TConverted number = Convert(T::Integer, Image(int32_t(12345)), T::String, 3);
  EXPECT_EQ(Text(number.Bytes), "12");
  // The source has no terminator of its own, so the conversion must put one in: of four bytes, two
  // fit in a size of 3.
  TConverted bytes = Convert(T::Bytes, TImage{'a', 'b', 'c', 'd'}, T::String, 3);
  EXPECT_EQ(Text(bytes.Bytes), "ab");
}

// The target keeps its own type and size, and the source is fitted to them. The outcome is
// reported through the target's IsNull: 0 after a conversion that worked, 1 when the source is
// NULL or does not convert.
TEST(AssignConvertedValueTest, TargetTypeDecides) {
  TValueNode target(T::String, TextImage("xxx"));
  // The size has to be set before the assignment, because it decides where "Hello" is cut.
  target->SetValueSize(4);
  TValueNode hello(T::String, TextImage("Hello"));
  AssignConvertedValue(*target, *hello);
  EXPECT_STREQ(reinterpret_cast<char*>(target->Value), "Hel");
  EXPECT_EQ(target->IsNull, 0);

  TValueNode number(T::Integer, Image(int32_t(0)));
  TValueNode abc(T::String, TextImage("abc"));
  // Text that is no number makes the target NULL; the zero value left by the conversion must not
  // pass for a real 0.
  AssignConvertedValue(*number, *abc);
  EXPECT_EQ(number->IsNull, 1);

  TValueNode nullSource(T::Integer, std::nullopt);
  // Starts with 9 so that a NULL source is seen to replace an earlier value.
  TValueNode kept(T::Integer, Image(int32_t(9)));
  AssignConvertedValue(*kept, *nullSource);
  EXPECT_EQ(kept->IsNull, 1);

  // 501 bytes: a concatenation of two 250-character strings.
  std::string wide(500, 'w');
  TValueNode big(T::String, TextImage(wide));
  TValueNode into(T::String, TextImage(""));
  // 500 characters and the terminator.
  into->SetValueSize(501);
  AssignConvertedValue(*into, *big);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into->Value)), wide);

  TValueNode memo(T::Blob, TextImage("memo text"), ::SubType::Memo);
  TValueNode shortText(T::String, TextImage(""));
  // Exactly "memo" and its terminator, so the rest of the BLOB text is dropped.
  shortText->SetValueSize(5);
  AssignConvertedValue(*shortText, *memo);
  EXPECT_STREQ(reinterpret_cast<char*>(shortText->Value), "memo");
}

// The literal is replaced in place by its binary value, in a node or in a plain byte buffer. The
// return value is false only for text that does not read as the wanted date or time type.
TEST(ConvertDateTimeLiteralTest, ReadsLiteralsOnly) {
  TValueNode text(T::String, TextImage("2005-01-31"));
  EXPECT_TRUE(ConvertDateTimeLiteral(*text, T::Date));
  int32_t day;
  std::memcpy(&day, text->Value, 4);
  EXPECT_EQ(day, Read<int32_t>(DateImage("2005-01-31")));
  TValueNode bad(T::String, TextImage("tomorrow"));
  EXPECT_FALSE(ConvertDateTimeLiteral(*bad, T::Time));
  std::vector<uint8_t> buffer = TextImage("13:15");
  EXPECT_TRUE(ConvertDateTimeLiteral(buffer, T::Time));
  EXPECT_EQ(Read<int32_t>(buffer), (13 * 60 + 15) * 60000);
  TValueNode other(T::String, TextImage("12"));
  // A target that is neither a date nor a time is no failure: the call returns true and the text
  // stays "12".
  EXPECT_TRUE(ConvertDateTimeLiteral(*other, T::Integer));
  EXPECT_STREQ(reinterpret_cast<char*>(other->Value), "12");
}

// The rows sit at the edges. 40000 fits an unsigned 16-bit value but is over 32767; 2147483648 is
// one past the 32-bit maximum. A CURRENT_ keyword is accepted in any letter case, but CURRENT_TIME
// is refused for a date. Empty text passes for a date, and 30 February does not.
TEST(LiteralCheckTest, DefaultsMinimaAndMaxima) {
  struct TCase {
    const char* Text;
    uint8_t Type;
    bool Valid;
  } cases[] = {
      {"current_timestamp", T::TimeStamp, true}, {"", T::Date, true},
      {"40000", T::Word, true},                  {"40000", T::SmallInt, false},
      {"1,5", T::Float, false},                  {"1.5", T::Float, true},
      {"CURRENT_DATE", T::Date, true},           {"CURRENT_TIME", T::Date, false},
      {"2024-02-30", T::Date, false},            {"TRUE", T::Boolean, true},
      {"yes", T::Boolean, false},                {"anything", T::String, true},
      {"12.3456", T::Bcd, true},                 {"-1", T::Word, false},
      {"9223372036854775807", T::LargeInt, true}, {"2147483648", T::Integer, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IsValidLiteralForType(c.Text, c.Type), c.Valid) << c.Text << " as type " << int(c.Type);
}

// The order of the operands and the operator both matter: an integer may be added on either side
// of a date, but two dates can only be subtracted. Pairs without a result type give 0. Dividing
// small integers gives a float, and BCD yields to a float but wins over integers.
TEST(TypeRulesTest, BinaryResultTypes) {
  namespace C = ExpCode;
  // Plain uint8_t fields print as characters, hence the int() casts in the failure message below.
  struct TCase {
    uint8_t Code, Left, Right, Result;
  } cases[] = {
      {C::Subtract, T::Date, T::Date, T::Integer},     {C::Subtract, T::Time, T::Time, T::Integer},
      {C::Subtract, T::TimeStamp, T::TimeStamp, T::Float}, {C::Subtract, T::TimeStamp, T::Date, T::Integer},
      {C::Add, T::SmallInt, T::SmallInt, T::Integer},  {C::Divide, T::SmallInt, T::SmallInt, T::Float},
      {C::Add, T::Integer, T::Date, T::Date},          {C::Add, T::Date, T::Integer, T::Date},
      {C::Add, T::Date, T::Date, 0},                   {C::Add, T::Integer, T::LargeInt, T::LargeInt},
      {C::Multiply, T::Bcd, T::Integer, T::Bcd},       {C::Multiply, T::Bcd, T::Float, T::Float},
      {C::Divide, T::LargeInt, T::Bcd, T::Bcd},        {C::Add, T::String, T::String, T::String},
      {C::Add, T::String, T::Blob, T::Blob},           {C::Add, T::Time, T::Word, T::Time},
      {C::Subtract, T::Float, T::Date, 0},             {C::Equal, T::String, T::String, T::Boolean},
      {C::Add, T::Integer, T::Invalid, T::Invalid},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(GetBinaryResultType(c.Code, c.Left, c.Right), c.Result)
        << int(c.Code) << ": " << int(c.Left) << ", " << int(c.Right);
}

// The subtype decides for BLOBs: a memo compares and concatenates with text, a binary BLOB does
// not. Booleans know equality but no order, and a date compares with a timestamp but not with a
// time.
TEST(TypeRulesTest, OperandChecks) {
  namespace C = ExpCode;
  const uint8_t memo = ::SubType::Memo;
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Equal, T::String, 0, T::Blob, memo));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Equal, T::String, 0, T::Blob, ::SubType::Binary));
  // An Invalid type is accepted as the right operand of a comparison, even against a binary BLOB,
  // but the next line refuses it on the left.
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Equal, T::Blob, ::SubType::Binary, T::Invalid, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Equal, T::Invalid, 0, T::Integer, 0));
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Equal, T::Boolean, 0, T::Boolean, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Greater, T::Boolean, 0, T::Boolean, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Less, T::Bytes, 0, T::Bytes, 0));
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Less, T::Word, 0, T::Bcd, 0));
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Equal, T::Date, 0, T::TimeStamp, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Equal, T::Date, 0, T::Time, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::And, T::Boolean, 0, T::Integer, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Add, T::Blob, ::SubType::Binary, T::String, 0));
  EXPECT_TRUE(AreValidBinaryOperandTypes(C::Add, T::Blob, memo, T::String, 0));
  EXPECT_FALSE(AreValidBinaryOperandTypes(C::Multiply, T::String, 0, T::Integer, 0));

  EXPECT_TRUE(IsValidUnaryOperandType(C::UnaryPlus, T::Word));
  // A Word holds no negative value, so Negate refuses it although UnaryPlus takes it.
  EXPECT_FALSE(IsValidUnaryOperandType(C::Negate, T::Word));
  EXPECT_FALSE(IsValidUnaryOperandType(C::Negate, T::String));
  EXPECT_FALSE(IsValidUnaryOperandType(C::Not, T::Integer));

  // These answers must agree with what ConvertValue does at run time; each pair below has the same
  // outcome in hasRule of EveryPairOfTypes.
  EXPECT_TRUE(IsCastAllowed(T::Boolean, T::Integer));
  EXPECT_FALSE(IsCastAllowed(T::Boolean, T::Float));
  EXPECT_FALSE(IsCastAllowed(T::Time, T::Date));
  EXPECT_TRUE(IsCastAllowed(T::Date, T::String));
  EXPECT_FALSE(IsCastAllowed(T::Integer, T::Blob));
}

// One node is typed again and again with different codes, so each call has to overwrite the type,
// size, scale and subtype left by the call before.
TEST(TypeRulesTest, ResultSizesAndSubtypes) {
  namespace C = ExpCode;
  TValueNode a(T::String, TextImage("ab")), b(T::String, TextImage("cd"));
  TValueNode node(T::Invalid, std::nullopt);
  node->Code = C::Add;
  SetBinaryResultType(*node, *a, *b);
  EXPECT_EQ(node->DataType, T::String);
  // Two characters from each side and a single terminator: 3 + 3 - 1 = 5.
  EXPECT_EQ(node->ValueSize, 5u);

  // Money passes through a multiplication even from the right operand. In the subtraction below, a
  // plain left operand gives a plain result, so the Money left by the previous call must be
  // cleared.
  TValueNode money(T::Float, Image(1.0), ::SubType::Money), plain(T::Float, Image(2.0));
  node->Code = C::Multiply;
  SetBinaryResultType(*node, *plain, *money);
  EXPECT_EQ(node->SubType, ::SubType::Money);
  node->Code = C::Subtract;
  SetBinaryResultType(*node, *plain, *money);
  EXPECT_EQ(node->SubType, 0);

  // The sum takes the larger scale, 4 out of 2 and 4, so no decimals are lost. A BCD value
  // occupies 34 bytes.
  TValueNode x(T::Bcd, BcdImage(1, 2), 0, 2), y(T::Bcd, BcdImage(1, 4), 0, 4);
  node->Code = C::Add;
  SetBinaryResultType(*node, *x, *y);
  EXPECT_EQ(node->ValueSize, 34u);
  EXPECT_EQ(node->Scale, 4);
  // A comparison ignores the size of its operands: the 34 bytes of the sum shrink to the 2 bytes
  // of a boolean.
  node->Code = C::Less;
  SetBinaryResultType(*node, *x, *y);
  EXPECT_EQ(node->DataType, T::Boolean);
  EXPECT_EQ(node->ValueSize, 2u);
}

// Every pair of types: a conversion succeeds exactly where a rule exists
// (BLOB and untyped sources pass through unchanged), and none reads or
// writes outside its buffer.
TEST(ConvertValueTest, EveryPairOfTypes) {
  const uint8_t types[] = {T::String, T::Date, T::Blob, T::Boolean, T::SmallInt, T::Integer, T::Float,
                           T::Bcd, T::Bytes, T::Time, T::TimeStamp, T::Word, T::LargeInt};
  // Text samples are chosen to suit the destination, so a refusal means a missing rule and not
  // unreadable text.
  auto sample = [](uint8_t src, uint8_t dst) -> TImage {
    switch (src) {
      case T::String:
        switch (dst) {
          case T::Date: return TextImage("2024-01-02");
          case T::Time: return TextImage("10:00");
          case T::TimeStamp: return TextImage("2024-01-02 10:00");
          case T::Boolean: return TextImage("TRUE");
          case T::Float: case T::Bcd: return TextImage("1.5");
          default: return TextImage("12");
        }
      case T::Date: return DateImage("2024-01-02");
      case T::Blob: return TextImage("blob");
      case T::Boolean: return Image(uint16_t(1));
      case T::SmallInt: return Image(int16_t(-7));
      case T::Integer: return Image(int32_t(-7));
      case T::Float: return Image(-7.25);
      case T::Bcd: return BcdImage(-72500, 2);
      // 40 bytes are more than the 34 of a BCD, so each fixed-width destination finds enough bytes
      // to reinterpret.
      case T::Bytes: return TImage(40, 0x5A);
      case T::Time: return TimeImage("10:00");
      case T::TimeStamp: return StampImage("2024-01-02 10:00");
      case T::Word: return Image(uint16_t(7));
      default: return Image(int64_t(-7));
    }
  };
  // The expected rules, written independently of ConvertValue; a new conversion must be added here
  // too. The order of the first tests matters: BLOB to BLOB has to be accepted before BLOB
  // destinations are refused, and those must be refused before the Bytes rule, or Bytes to BLOB
  // would count as allowed.
  auto hasRule = [](uint8_t src, uint8_t dst) {
    auto in = [&](std::initializer_list<uint8_t> list) { return std::find(list.begin(), list.end(), dst) != list.end(); };
    const auto wholes = {T::SmallInt, T::Integer, T::Word, T::LargeInt};
    if (src == dst || src == T::Blob) return true;
    if (dst == T::Blob) return false;
    if (dst == T::Bytes || src == T::Bytes) return true;
    if (dst == T::String) return true;
    switch (src) {
      case T::String: return true;
      case T::Date: return dst == T::TimeStamp;
      case T::Time: return dst == T::TimeStamp;
      case T::TimeStamp: return in({T::Date, T::Time});
      case T::Boolean: return in(wholes) || dst == T::Bcd;
      case T::Float: return in(wholes) || dst == T::Bcd;
      case T::Bcd: return in(wholes) || in({T::Float, T::Boolean});
      // The whole number types share one set of rules; floats differ from them by having no way to
      // a boolean.
      default: return in(wholes) || in({T::Float, T::Bcd, T::Boolean});
    }
  };
  for (uint8_t src : types)
    for (uint8_t dst : types) {
      TImage image = sample(src, dst);
      std::vector<uint8_t> buffer(image);
      // A size of 0 leaves text at its full length. The other destinations get 8, which matters
      // for Bytes, a type without a width of its own.
      bool ok = ConvertValue(src, uint32_t(image.size()), 0, dst, dst == T::String ? 0 : 8, 2, buffer);
      EXPECT_EQ(ok, hasRule(src, dst)) << int(src) << " -> " << int(dst);
      // BLOB sources are left out because their bytes pass through as they are, and nothing
      // promises a terminator in them.
      if (ok && dst == T::String && src != T::Blob) {
        EXPECT_NE(std::find(buffer.begin(), buffer.end(), 0), buffer.end()) << "terminated";
      }
    }
}
