// The evaluator: functions with their edge cases, predicates, short cuts,
// the deliberate NULL semantics, the services of the layers above, and the
// pool being given back its nodes when an evaluation fails.
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "db/expr/ExprConvert.h"
#include "db/expr/ExprOperators.h"
#include "db/expr/ExprServices.h"
#include "platform/Clock.h"
#include "tests/db/expr/ExprFixture.h"

using namespace exprtest;
namespace C = ExpCode;

namespace {

// The result as text, "NULL" for NULL: how the function table states it.
std::string Shown(const TResult& r) {
  // Has to come first: a NULL result has no value worth converting.
  if (r.Null) return "NULL";
  // The conversion overwrites its buffer, so it works on a copy and the result stays intact for
  // the caller.
  std::vector<uint8_t> buffer(r.Bytes);
  // The larger of the two sizes is passed, so the source size is never below the bytes present.
  ConvertValue(r.Type, std::max<uint32_t>(r.Size, uint32_t(buffer.size())), r.Scale, T::String, 0, 0, buffer);
  return reinterpret_cast<const char*>(buffer.data());
}

}  // namespace

class ExprEvaluatorTest : public ExprTableTest {};

// An empty text result is NULL: a SUBSTRING past the end, a TRIM that removes everything. Searches
// for or in a NULL text give 0, but LENGTH of NULL stays NULL. OCCURS does not count overlaps, so
// 'aa' is found twice in 'aaaa'. Halves round away from zero: -2.5 gives -3, and -12.35 to one
// place gives -12.4.
TEST_F(ExprEvaluatorTest, Functions) {
  table.Set("Name", std::nullopt);
  // The smallest 16-bit value has no positive counterpart, since 32768 does not fit, so ABS gives
  // -32768 back.
  table.Set("Small", Image(int16_t(-32768)));
  // -123500 ten-thousandths are -12.35.
  table.Set("Amount", BcdImage(-123500, 2));
  // Five digits, so CAST to CHAR(3) has something to cut. It gives "123", three characters,
  // whereas ConvertValue with a size of 3 would give "12", because CHAR counts characters and the
  // size counts bytes with the terminator.
  table.Set("Age", Image(int32_t(12345)));
  // Date parts missing from a type read as 0: the hour of a date, the year of a time. Weeks follow
  // ISO 8601, so 2021-01-01 falls in week 53, and Monday 2024-03-04 is weekday 1. No services or
  // text searcher are installed here, so LASTAUTOINC and TEXTOCCURS give 0.
  struct TCase {
    const char* Text;
    const char* Shown;
  } cases[] = {
      {"SUBSTRING('abcdef' FROM 3 FOR 2)", "cd"},
      {"SUBSTRING('abcdef' FROM 0)", "abcdef"},
      {"SUBSTRING('abcdef' FROM 10)", "NULL"},
      {"SUBSTRING('abcdef' FROM 3 FOR 0)", "NULL"},
      {"SUBSTRING('abcdef' FROM 3 FOR -4)", "NULL"},
      {"SUBSTRING('abcdef' FROM 5 FOR 2000000000)", "ef"},
      {"SUBSTRING(Name FROM 1)", "NULL"},
      {"TRIM(BOTH 'x' FROM 'xxabxx')", "ab"},
      {"TRIM(LEADING 'x' FROM 'xxx')", "NULL"},
      {"TRIM(TRAILING ' ' FROM ' ab  ')", " ab"},
      {"POS('c' IN 'abc')", "3"},
      {"POS('z' IN 'abc')", "0"},
      {"POS('a' IN Name)", "0"},
      {"POS('' IN 'abc')", "0"},
      {"OCCURS('an' IN 'banana')", "2"},
      {"OCCURS('aa' IN 'aaaa')", "2"},
      {"OCCURS('' IN 'banana')", "0"},
      {"REPLACE('a' WITH 'bb' IN 'banana')", "bbbnbbnbb"},
      {"REPLACE('' WITH 'x' IN 'abc')", "abc"},
      {"REPLACE('abc' WITH '' IN 'abc')", "NULL"},
      {"UPPER('abc')", "ABC"},
      {"LOWER('ABC')", "abc"},
      {"LENGTH('abcd')", "4"},
      {"LENGTH(Name)", "NULL"},
      {"EXTRACT(DAYOFWEEK FROM Born)", "1"},
      {"EXTRACT(DAY FROM Born)", "4"},
      {"EXTRACT(HOUR FROM Born)", "0"},
      {"EXTRACT(YEAR FROM Start)", "0"},
      {"EXTRACT(MINUTE FROM Start)", "30"},
      {"EXTRACT(SECOND FROM Stamp)", "20"},
      {"EXTRACT(MONTH FROM Stamp)", "3"},
      {"EXTRACT(HOUR FROM '10:30')", "10"},
      {"EXTRACT(WEEK FROM '2021-01-01')", "53"},
      {"EXTRACT(DAYOFYEAR FROM '2024-12-31')", "366"},
      {"COALESCE(Name, 'x')", "x"},
      {"COALESCE(Name, S10)", "ten"},
      {"IFNULL(Name THEN 1 ELSE 2)", "1"},
      {"IFNULL(Age THEN 1 ELSE 2)", "2"},
      {"IF(Name > 'a' THEN 'A' ELSE 'B')", "B"},
      {"IF(Age > 1 THEN Age ELSE 0)", "12345"},
      {"ABS(Small)", "-32768"},
      {"ABS(-5)", "5"},
      {"ABS(Amount)", "12.35"},
      {"ABS(-2.5)", "2.5"},
      {"ROUND(Ratio TO 1)", "2.3"},
      {"ROUND(-2.5)", "-3"},
      {"ROUND(Amount TO 1)", "-12.4"},
      {"CAST('abc' AS INTEGER)", "NULL"},
      {"CAST(Age AS CHAR(3))", "123"},
      {"CAST(Age AS BOOLEAN)", "True"},
      {"CAST('2024-03-04' AS DATE) = Born", "True"},
      {"CAST(NULL AS INTEGER)", "NULL"},
      {"SUM(Age)", "12345"},
      {"LASTAUTOINC('Holders')", "0"},
      {"TEXTOCCURS('word' IN S10)", "0"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Shown(Sql(c.Text)), c.Shown) << c.Text;
}

// A result is never larger than its text: a huge FOR asks for nothing more.
TEST_F(ExprEvaluatorTest, SubstringLengthIsClamped) {
  // Long has 250 characters, so two are left from position 249. The size is those two and the
  // terminator, 3. Adding start and length first would pass the 32-bit maximum.
  TResult r = Sql("SUBSTRING(Long FROM 249 FOR 2147483647)");
  EXPECT_EQ(r.Text(), "LL");
  EXPECT_EQ(r.Size, 3u);
}

// IF, IFNULL and COALESCE over a concatenation keep all 500 characters.
TEST_F(ExprEvaluatorTest, ChosenValuesKeepTheirFullSize) {
  const std::string both(500, 'L');
  // A NULL Name makes IFNULL and COALESCE choose the long value.
  table.Set("Name", std::nullopt);
  EXPECT_EQ(Sql("IF(Age > 1 THEN Long || Long ELSE 'x')").Text(), both);
  EXPECT_EQ(Sql("IFNULL(Name THEN Long || Long ELSE 'x')").Text(), both);
  EXPECT_EQ(Sql("COALESCE(Name, Long || Long)").Text(), both);
  // Here the declared length does cut: 500 characters become 250.
  EXPECT_EQ(Sql("CAST(Long || Long AS CHAR(250))").Text(), std::string(250, 'L'));
}

// IN, LIKE and BETWEEN answer true or false even when a NULL is involved. '' counts as NULL, which
// is why S10 LIKE '' is false and its negation true. LIKE is sensitive to letter case.
TEST_F(ExprEvaluatorTest, PredicatesAndShortCuts) {
  struct TCase {
    const char* Text;
    bool Expected;
  } cases[] = {
      {"5 IN (1, NULL, 5)", true},          {"5 NOT IN (1, 2)", true},
      {"Name IN ('x', NULL)", false},        {"5 NOT BETWEEN 1 AND 3", true},
      {"0 BETWEEN 1 AND 3", false},          {"2 BETWEEN 1 AND 3", true},
      {"Name LIKE 'Sm%'", true},             {"Name LIKE 'sm%'", false},
      {"Name LIKE 'S_ith'", true},           {"Name NOT LIKE '%h'", false},
      {"S10 LIKE ''", false},              {"S10 NOT LIKE ''", true},
      {"Notes LIKE 'memo%'", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(Sql(c.Text).Bool(), c.Expected) << c.Text;

  // With a NULL value, LIKE is false even for '%', and NOT LIKE is true, so a row with a NULL
  // column passes a negated pattern.
  table.Set("S10", std::nullopt);
  EXPECT_TRUE(Sql("S10 IN ('x', NULL)").Bool()) << "NULL IN (NULL) is TRUE";
  EXPECT_FALSE(Sql("S10 LIKE '%'").Bool());
  EXPECT_TRUE(Sql("S10 NOT LIKE 'a%'").Bool());

  // ValueCalls counts the column values fetched from the table. It is set to 0 before each
  // measurement, so the number belongs to one expression only.
  table.ValueCalls = 0;
  EXPECT_TRUE(Sql("Age IN (Age, Small)").Bool());
  // Age is fetched once as the value and once as the first member; they match, so Small is not
  // asked for.
  EXPECT_EQ(table.ValueCalls, 2) << "the value and the first member only";
  table.ValueCalls = 0;
  // 0 is already below the lower bound 1, so Age is not needed.
  EXPECT_FALSE(Sql("0 BETWEEN 1 AND Age").Bool());
  EXPECT_EQ(table.ValueCalls, 0) << "the upper bound is not evaluated";
  table.ValueCalls = 0;
  // The column stands on the left and is still not read, so the operands of AND are not simply
  // taken from left to right.
  EXPECT_FALSE(Sql("Age > 1 AND FALSE").Bool());
  EXPECT_EQ(table.ValueCalls, 0) << "AND decided by its right operand";
  table.ValueCalls = 0;
  EXPECT_TRUE(Sql("IF(TRUE THEN 1 ELSE Age) = 1").Bool());
  EXPECT_EQ(table.ValueCalls, 0) << "IF evaluates the chosen branch only";

  // A NULL right operand of AND is returned as it is.
  table.Set("Active", std::nullopt);
  // With TRUE on the left the result is the right operand itself, NULL flag included, and its
  // value bytes are 0. A caller that looks only at the value sees false; one that looks at Null
  // can tell it from a real FALSE.
  TResult nullAnd = Sql("TRUE AND Active");
  EXPECT_TRUE(nullAnd.Null);
  EXPECT_EQ(nullAnd.As<uint16_t>(), 0);
  TResult trueAnd = Sql("TRUE AND TRUE");
  EXPECT_FALSE(trueAnd.Null);
  EXPECT_TRUE(trueAnd.Bool());
}

// The semantics stored filters rely on, kept as they are.
TEST_F(ExprEvaluatorTest, DeliberateSemantics) {
  // AND and OR treat NULL as false.
  table.Set("Active", std::nullopt);
  // NULL counts as false and Age < 0 is false, so nothing makes the OR true.
  EXPECT_FALSE(Filter("Active OR Age < 0").Bool());
  // The double negative asks for true: a NULL Active makes the AND false, and NOT turns that into
  // true. Under three-valued logic the answer would have been NULL.
  EXPECT_FALSE(Filter("NOT (Active AND Age > 0)").Bool() == false);
  // '' is NULL: it matches a NULL name and no other.
  table.Set("Name", std::nullopt);
  EXPECT_TRUE(Filter("Name = ''").Bool());
  // With a real value the comparison with '' is decided both ways: = is false and <> is true, not
  // NULL.
  table.Set("Name", TextImage("x"));
  EXPECT_FALSE(Filter("Name = ''").Bool());
  EXPECT_TRUE(Filter("Name <> ''").Bool());
  // Integer arithmetic wraps in 32 bits.
  table.Set("Age", Image(int32_t(2147483647)));
  EXPECT_TRUE(Filter("Age + 1 < 0").Bool());
  EXPECT_EQ(Sql("Age * 2").As<int32_t>(), -2);
  // A string constant may bind as a column name.
  table.Set("Age", Image(int32_t(40)));
  EXPECT_TRUE(Filter("'Age' = 40").Bool());
}

// Column values at the edges of their types, through parsed and resolved
// expressions: integer results keep the low bits of their width, a quotient
// is a float, and a float still reports leaving the double range.
TEST_F(ExprEvaluatorTest, IntegerColumnsAtTheirEdges) {
  // Each row gives all four columns, so no result depends on what an earlier row stored. The
  // minima are written as -9223372036854775807 - 1, because the positive number in
  // -9223372036854775808 would not fit a signed 64-bit literal.
  struct TCase {
    int64_t Big;
    int32_t Age;
    int16_t Small;
    uint16_t Units;
    // Products and sums of 16-bit columns are 32-bit: 65535 * 65535 = 4294836225 reads as -131071.
    // A negation keeps the width of its operand, so -Small stays -32768. One 64-bit operand widens
    // the sum, so Age + Big reaches 2147483648 without wrapping.
    const char* Text;
    const char* Shown;
  } cases[] = {
      {9000000000000000000, 0, 0, 0, "Big * Big", "-4977229585478320128"},
      {9223372036854775807, 0, 0, 0, "Big + 1", "-9223372036854775808"},
      {9223372036854775807, 0, 0, 0, "Big + 0", "9223372036854775807"},
      {-9223372036854775807 - 1, 0, 0, 0, "Big - 1", "9223372036854775807"},
      {-9223372036854775807 - 1, 0, 0, 0, "-Big", "-9223372036854775808"},
      {-9223372036854775807, 0, 0, 0, "-Big", "9223372036854775807"},
      {-9223372036854775807 - 1, -1, 0, 0, "Big * Age", "-9223372036854775808"},
      {3037000499, 0, 0, 0, "Big * Big", "9223372030926249001"},
      {0, 2147483647, 0, 0, "Age * Age", "1"},
      {0, -2147483647 - 1, 0, 0, "-Age", "-2147483648"},
      {0, -2147483647 - 1, 0, 0, "Age - 1", "2147483647"},
      {1, 2147483647, 0, 0, "Age + Big", "2147483648"},
      {0, 0, -32768, 0, "Small * Small", "1073741824"},
      {0, 0, -32768, 0, "-Small", "-32768"},
      {0, 0, 0, 65535, "Units * Units", "-131071"},
      {0, 0, -1, 65535, "Units + Small", "65534"},
      {0, 0, 0, 1, "0 - Units", "-1"},
  };
  // 3037000499 is the largest whole number whose square still fits in 64 bits, so that row must
  // come out exact while 9000000000000000000 squared wraps.
  for (const TCase& c : cases) {
    table.Set("Big", Image(c.Big));
    table.Set("Age", Image(c.Age));
    table.Set("Small", Image(c.Small));
    table.Set("Units", Image(c.Units));
    EXPECT_EQ(Shown(Sql(c.Text)), c.Shown) << c.Text;
  }
  // As an integer division this quotient, 2^63, would not fit in 64 bits; as a float it is exact.
  table.Set("Big", Image(std::numeric_limits<int64_t>::min()));
  TResult quotient = Sql("Big / -1");
  EXPECT_EQ(quotient.Type, T::Float);
  EXPECT_EQ(quotient.As<double>(), 9223372036854775808.0);
  // 1e308 is a valid double, but ten times it is beyond the largest one, about 1.8e308. The float
  // result raises an error where integers would wrap.
  table.Set("Ratio", Image(1e308));
  EXPECT_EQ(ErrorOf([&] { Sql("Ratio * 10"); }), kArithmeticOverflowMessage);
}

// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP are the moment of
// parsing, not of evaluation.
TEST_F(ExprEvaluatorTest, CurrentValuesAreFixedAtParseTime) {
  const double parsedOn = ParseTimeStampLiteral("2024-03-04 09:00:00");
  // The clock has to be set before the expression is resolved, since that is when the CURRENT_
  // values are taken.
  SetTestDateTime(parsedOn);
  TTree tree = Resolve("Born = CURRENT_DATE AND Stamp > CURRENT_TIMESTAMP", table);
  // The step is in days and moves the clock to 3 April. If the values were read during evaluation,
  // Born = CURRENT_DATE would now be false.
  SetTestDateTime(parsedOn + 30);
  EXPECT_TRUE(Evaluate(tree.Root, table).Bool());
  // The counter-check: an expression parsed after the clock moved sees the new date, so the
  // earlier match is not due to a clock that ignores the change.
  TTree later = Resolve("Born = CURRENT_DATE", table);
  EXPECT_FALSE(Evaluate(later.Root, table).Bool());
  // Takes the fixed time away again, so that it does not reach the tests that run after this one.
  SetTestDateTime(std::nullopt);
}

TEST_F(ExprEvaluatorTest, EvaluationLeavesTheTreeUnchanged) {
  // The expression mixes a function, arithmetic, comparisons and AND, so several kinds of
  // intermediate result are produced; none may end up in the nodes of the tree.
  TTree tree = Resolve("UPPER(Name) = 'SMITH' AND Age + 1 > 2", table);
  // The copy must be taken before the first evaluation, or a change made by it would be on both
  // sides of the comparison.
  TTree before(CopyExpressionTree(tree.Root));
  // Repeated runs also show that an evaluation does not depend on leftovers from the previous one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Evaluate(tree.Root, table).Bool());
  EXPECT_TRUE(SameExpressionTree(tree.Root, before.Root));
}

// A stored date, time or timestamp outside years 1 to 9999 (a damaged or
// foreign file) has no calendar parts: EXTRACT refuses it naming its
// column, and a conversion to text has no result, as for any value that
// does not convert. Values at the limits still work.
TEST_F(ExprEvaluatorTest, StoredDatesOutsideTheCalendarAreRefusedOrNull) {
  // A double, so that the products with the day count below are not computed in 32 bits, where
  // they would overflow.
  const double kMs = double(kMsPerDay);
  // 9999 years of 365 days are 3649635, and the leap years add 2499 - 99 + 24 = 2424, which makes
  // 3652059. Day 1 is 1 January of year 1, so day 0 is already outside.
  const int32_t kLastDay = 3652059;  // 31 December 9999
  // Each column is tried on its last valid value and one step beyond it: 86399999 and 86400000
  // milliseconds for a time, and one millisecond before day 3652060 and that day itself for a
  // timestamp. NaN needs its own row because every ordered comparison with it is false, so a range
  // check written the wrong way round would let it pass.
  struct TCase {
    const char* Column;
    TImage Stored;
    const char* Year;  // EXTRACT(YEAR ...) of a date or timestamp, HOUR of a time; null when refused
    const char* Text;  // CAST to text
  } cases[] = {
      {"Born", Image(int32_t(1)), "1", "0001-01-01"},
      {"Born", Image(kLastDay), "9999", "9999-12-31"},
      {"Born", Image(int32_t(0)), nullptr, "NULL"},
      {"Born", Image(kLastDay + 1), nullptr, "NULL"},
      {"Born", Image(std::numeric_limits<int32_t>::min()), nullptr, "NULL"},
      {"Born", Image(std::numeric_limits<int32_t>::max()), nullptr, "NULL"},
      {"Start", Image(int32_t(86399999)), "23", "23:59:59.999"},
      {"Start", Image(int32_t(86400000)), nullptr, "NULL"},
      {"Start", Image(int32_t(-1)), nullptr, "NULL"},
      {"Stamp", Image(kMs), "1", "0001-01-01 00:00"},
      {"Stamp", Image((kLastDay + 1) * kMs - 1), "9999", "9999-12-31 23:59:59.999"},
      {"Stamp", Image((kLastDay + 1) * kMs), nullptr, "NULL"},
      {"Stamp", Image(-1e300), nullptr, "NULL"},
      {"Stamp", Image(1e300), nullptr, "NULL"},
      {"Stamp", Image(std::numeric_limits<double>::quiet_NaN()), nullptr, "NULL"},
      {"Stamp", Image(std::numeric_limits<double>::infinity()), nullptr, "NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + " " + c.Text);
    table.Set(c.Column, c.Stored);
    // A time has no year, and EXTRACT would give 0 for it, so its hour is asked for instead.
    const std::string part = std::string(c.Column) == "Start" ? "HOUR" : "YEAR";
    const std::string extract = "EXTRACT(" + part + " FROM " + c.Column + ")";
    if (c.Year) {
      EXPECT_EQ(Shown(Sql(extract)), c.Year);
      // Only the absence of an error is checked for these parts, not their values.
      for (const char* other : {"WEEK", "DAYOFWEEK", "DAYOFYEAR", "MONTH", "SECOND"})
        EXPECT_NO_THROW(Sql("EXTRACT(" + std::string(other) + " FROM " + c.Column + ")"));
    } else {
      EXPECT_EQ(ErrorOf([&] { Sql(extract); }),
                "The value of column '" + std::string(c.Column) + "' is outside the years 1 to 9999");
      // The same refusal is expected when the EXTRACT stands inside a filter condition.
      EXPECT_EQ(ErrorOf([&] { Filter("EXTRACT(DAYOFWEEK FROM " + std::string(c.Column) + ") = 1"); }),
                "The value of column '" + std::string(c.Column) + "' is outside the years 1 to 9999");
    }
    // Done for the refused values as well: the cast must give NULL where EXTRACT raised an error.
    EXPECT_EQ(Shown(Sql("CAST(" + std::string(c.Column) + " AS CHAR(30))")), c.Text);
  }
}

// Float overflow is an engine error, and every node the failed evaluation
// took goes back to the pool.
TEST_F(ExprEvaluatorTest, FailuresGiveNodesBack) {
  TTree tree = Resolve("UPPER(Name) = 'X' OR ABS(Ratio) * 10 > 1", table, true);
  // The pool grows as nodes are returned to it, so the count is taken only after some evaluations
  // have run; otherwise normal growth would look like a difference.
  for (int i = 0; i < 4; ++i) Evaluate(tree.Root, table);  // fills the pool
  const size_t held = GlobalExpTokenStack().HeldCount();
  // The value itself is finite, so ABS works and the error comes from the multiplication, when
  // nodes are already in use.
  table.Set("Ratio", Image(1e308));
  EXPECT_EQ(ErrorOf([&] { Evaluate(tree.Root, table); }), kArithmeticOverflowMessage);
  // A smaller count would mean that the failed evaluation kept nodes it had taken.
  EXPECT_EQ(GlobalExpTokenStack().HeldCount(), held);

  // Back to a harmless value, so that the overflow cannot hide the error tested next.
  table.Set("Ratio", Image(1.0));
  // Makes the table fail with a lock error, so this failure starts in fetching a column and not in
  // the arithmetic. The error code must arrive unchanged.
  table.FailWith = ZEFTAR_RECLOCKFAILED;
  EXPECT_EQ(ErrorCodeOf([&] { Evaluate(tree.Root, table); }), ZEFTAR_RECLOCKFAILED);
  EXPECT_EQ(GlobalExpTokenStack().HeldCount(), held);
  table.FailWith = 0;
}

namespace {

// A stand-in for the cursor that answers the text functions: a word is any
// run of the search text, counted where it occurs.
class TFakeSearcher : public TTextSearcher {
 public:
  // Defined through TextOccurs, so the two answers cannot disagree.
  bool TextSearch(const char* SearchText, int SearchLength, const char* ColumnText, int ColumnLength) override {
    return TextOccurs(SearchText, SearchLength, ColumnText, ColumnLength) != 0;
  }
  int32_t TextOccurs(const char* SearchText, int SearchLength, const char* ColumnText, int ColumnLength) override {
    // Built from the lengths passed in, so neither text needs a terminator.
    const std::string_view search(SearchText, size_t(SearchLength)), column(ColumnText, size_t(ColumnLength));
    int32_t count = 0;
    // Continues behind each match, so matches do not overlap: in "red and red" it finds positions
    // 0 and 8, then nothing from 11 on, and returns 2. The search text must not be empty, since a
    // step of 0 would find the same place again.
    for (size_t at = column.find(search); at != std::string_view::npos; at = column.find(search, at + search.size()))
      ++count;
    return count;
  }
};

// Stand-ins for the auto-increment values and the sub-selects of the
// layers above.
class TFakeServices : public TExpressionServices {
 public:
  // Invented addresses that serve only as identities. The fake compares them and does not follow
  // them, and neither may anything else in these tests.
  TSourceTable* AutoIncTable = reinterpret_cast<TSourceTable*>(0x2000);
  TDataQuery* Query = reinterpret_cast<TDataQuery*>(0x3000);
  std::set<int32_t> SubSelectValues;
  // Counts the calls of SubSelectHasMatch, so a test can tell that the service was really asked.
  int Filters = 0;

  int32_t GetLastAutoIncValue(TSourceTable* Source) override { return Source == AutoIncTable ? 42 : 0; }
  // An unknown name gives nullptr, for which GetLastAutoIncValue above answers 0.
  TSourceTable* AddAutoIncSourceTable(void*, const std::string& TableName) override {
    return TableName == "Holders" ? AutoIncTable : nullptr;
  }
  int SubSelectColumnCount(TDataQuery*) override { return 1; }
  // Fills in what resolving needs to know about the selected column, here a 4-byte integer. The
  // return value is true only for the query this fake knows.
  bool BindSubSelectColumn(TDataQuery* query, TExpToken* Node) override {
    Node->DataType = T::Integer;
    Node->ValueSize = 4;
    Node->FieldNumber = 1;
    return query == Query;
  }
  // Stands for running the sub-select with a comparison added to it. Only the left side is read,
  // as it carries the value to look for; the right side is the column of the sub-select and has no
  // value here. The checks inside also test the shape of the comparison that the evaluator builds.
  bool SubSelectHasMatch(TDataQuery* query, TExpToken* Comparison) override {
    ++Filters;
    EXPECT_EQ(query, Query);
    EXPECT_EQ(Comparison->Code, C::Equal);
    EXPECT_EQ(Comparison->Right->Kind, ExpKind::Column);
    return SubSelectValues.count(GetValue<int32_t>(*Comparison->Left)) != 0;
  }
};

// The services are registered globally, so the destructor takes them out even when a test leaves
// by an exception. The services object must be declared before the scope, so that it is destroyed
// after being unregistered.
struct TServicesScope {
  explicit TServicesScope(TExpressionServices* s) { SetExpressionServices(s); }
  ~TServicesScope() { SetExpressionServices(nullptr); }
};

}  // namespace

TEST_F(ExprEvaluatorTest, TextFunctionsAskTheColumnsCursorAndAutoIncTheServices) {
  TFakeServices services;
  TServicesScope scope(&services);
  table.Set("S10", TextImage("red and red"));
  // Services are already installed here, yet the text functions find nothing: they depend on the
  // searcher of the column, not on the services.
  EXPECT_FALSE(Sql("TEXTSEARCH('red' IN S10)").Bool()) << "a column without a cursor finds nothing";
  EXPECT_EQ(Sql("TEXTOCCURS('red' IN S10)").As<int32_t>(), 0);
  TFakeSearcher searcher;
  // From here on the same expressions give real answers, which shows that the searcher alone makes
  // the difference.
  table.Searcher = &searcher;
  EXPECT_TRUE(Sql("TEXTSEARCH('red' IN S10)").Bool());
  EXPECT_FALSE(Sql("TEXTSEARCH('blue' IN S10)").Bool());
  EXPECT_EQ(Sql("TEXTOCCURS('red' IN S10)").As<int32_t>(), 2);
  EXPECT_TRUE(Filter("TEXTSEARCH('red' IN S10) AND Age > 1").Bool());
  EXPECT_EQ(Sql("LASTAUTOINC('Holders')").As<int32_t>(), 42);
  // The fake has no table named 'Other', so the value is 0 and not an error.
  EXPECT_EQ(Sql("IDENT_CURRENT('Other')").As<int32_t>(), 0);
}

TEST_F(ExprEvaluatorTest, InSubSelectThroughServices) {
  TFakeServices services;
  services.SubSelectValues = {40, 41};
  // Puts the tree together by hand: argument 0 is the Age column and argument 1 the sub-select
  // with its query. Nothing is bound yet; that is left to ResolveExpression, which is under test
  // here too.
  auto build = [&](uint8_t code) {
    TTree tree(NewExpToken());
    tree->Kind = ExpKind::Predicate;
    tree->Code = code;
    tree->Text = code == C::InSubSelect ? "IN" : "NOT IN";
    TExpToken* age = NewExpToken();
    age->Kind = ExpKind::Column;
    age->Text = age->ColumnName = "Age";
    tree->SetArgument(0, age);
    TExpToken* select = NewExpToken();
    select->Kind = ExpKind::SubSelect;
    select->Text = "SELECT";
    select->SubQuery = services.Query;
    tree->SetArgument(1, select);
    return tree;
  };
  // No services are installed at this point, so resolving must refuse the sub-select. This has to
  // run before the scope below is opened.
  TTree refused = build(C::InSubSelect);
  EXPECT_EQ(ErrorOf([&] {
              ResolveExpression(ZEFTAR_SQLPARSE, "", "", "SQL statement", refused.Root, nullptr,
                                &table, &TMemTable::Bind, false, false);
            }),
            "Sub-select queries are not allowed in SQL statement");

  TServicesScope scope(&services);
  for (uint8_t code : {C::InSubSelect, C::NotInSubSelect}) {
    // Resolving changes the nodes, so each code starts from a new tree.
    TTree tree = build(code);
    ResolveExpression(ZEFTAR_SQLPARSE, "", "", "SQL statement", tree.Root, nullptr, &table,
                      &TMemTable::Bind, false, false);
    // 40 is among the values 40 and 41 of the fake, so IN is true and NOT IN false; with 7 below,
    // both answers turn round. The tree is resolved once and evaluated twice, so the new Age must
    // be picked up at evaluation.
    table.Set("Age", Image(int32_t(40)));
    EXPECT_EQ(Evaluate(tree.Root, table).Bool(), code == C::InSubSelect);
    table.Set("Age", Image(int32_t(7)));
    EXPECT_EQ(Evaluate(tree.Root, table).Bool(), code != C::InSubSelect);
  }
  // Two codes with two ages each make 4 calls. An evaluation that reused an earlier answer would
  // leave the count lower.
  EXPECT_EQ(services.Filters, 4);
}
