// The optimiser: constant operands, partial and case-insensitive compares,
// comparisons that keep their meaning when a constant does not fit the
// column's type, the small comparison rewrites, and whole filters over rows.
#include <random>

#include "db/expr/ExprConvert.h"
#include "tests/db/expr/ExprFixture.h"

using namespace exprtest;
namespace C = ExpCode;

class ExprOptimizerTest : public ExprTableTest {
 protected:
  // Resolves the text and optimises the result. The resolved tree ends with this call, so the
  // returned tree has to stand on its own. The sql flag affects resolving alone; the other two are
  // options of the optimiser.
  TTree Optimized(const std::string& text, bool caseInsensitive = false, bool noPartial = false,
                  bool sql = false) {
    TTree tree = Resolve(text, table, sql);
    return Optimize(tree.Root, table, caseInsensitive, noPartial);
  }
  // For string constants, whose value ends with a terminator.
  static std::string ConstantText(const TExpToken* node) {
    return reinterpret_cast<const char*>(node->Value);
  }
};

TEST_F(ExprOptimizerTest, TrailingWildcardsBecomePartialCompares) {
  // The star is removed from the constant and its length becomes the compare length: Sm is 2
  // characters, or 3 bytes with the terminator. The row's Smith then matches on its first two
  // characters.
  TTree prefix = Optimized("Name = 'Sm*'");
  EXPECT_EQ(prefix->Kind, ExpKind::PartialCompare);
  EXPECT_EQ(ConstantText(prefix->Right), "Sm");
  EXPECT_EQ(prefix->Right->ValueSize, 3u);
  EXPECT_EQ(prefix->CompareLength, 2u);
  EXPECT_TRUE(Evaluate(prefix.Root, table).Bool());

  // With partial compares turned off the star is an ordinary character, and length 0 asks for the
  // whole text.
  TTree whole = Optimized("Name = 'Sm*'", false, true);
  EXPECT_EQ(whole->CompareLength, 0u);
  EXPECT_EQ(ConstantText(whole->Right), "Sm*");
  EXPECT_FALSE(Evaluate(whole.Root, table).Bool());

  // Ignoring case needs the partial compare node even without a wildcard; length 0 keeps it a
  // comparison of whole texts.
  TTree noCase = Optimized("Name = 'SMITH'", true);
  EXPECT_EQ(noCase->Kind, ExpKind::PartialCompare);
  EXPECT_EQ(noCase->CompareLength, 0u);
  EXPECT_EQ(noCase->CaseInsensitive, 1);
  EXPECT_TRUE(Evaluate(noCase.Root, table).Bool());
  TTree withCase = Optimized("Name = 'SMITH'");
  EXPECT_EQ(withCase->Kind, ExpKind::Binary);
  EXPECT_FALSE(Evaluate(withCase.Root, table).Bool());

  // A lone star leaves an empty text and length 0, so the compare asks for an empty value, not for
  // every value. Without the case option the star stays a plain character.
  TTree star = Optimized("Name = '*'", true);
  EXPECT_EQ(star->Kind, ExpKind::PartialCompare);
  EXPECT_EQ(ConstantText(star->Right), "");
  EXPECT_EQ(star->CompareLength, 0u);
  TTree plainStar = Optimized("Name = '*'");
  EXPECT_EQ(plainStar->Kind, ExpKind::Binary);
  EXPECT_EQ(ConstantText(plainStar->Right), "*");

  // A run of trailing stars is removed as a whole, and <> is kept: Sm differs from Jo, so the row
  // passes.
  TTree notPrefix = Optimized("Name <> 'Jo**'");
  EXPECT_EQ(notPrefix->Kind, ExpKind::PartialCompare);
  EXPECT_EQ(notPrefix->Code, C::NotEqual);
  EXPECT_EQ(notPrefix->CompareLength, 2u);
  EXPECT_TRUE(Evaluate(notPrefix.Root, table).Bool());
}

TEST_F(ExprOptimizerTest, LikePrefixesBecomePartialCompares) {
  TTree like = Optimized("Name LIKE 'Sm%'");
  EXPECT_EQ(like->Kind, ExpKind::PartialCompare);
  EXPECT_EQ(like->Code, C::Equal);
  EXPECT_EQ(ConstantText(like->Right), "Sm");
  EXPECT_EQ(like->CompareLength, 2u);
  // The LIKE operands move from the argument list to Left and Right, so the list must end up empty
  // and the parent links must point at the rewritten node.
  EXPECT_TRUE(like->Arguments.empty());
  EXPECT_EQ(like->Left->Parent, like.Root);
  EXPECT_TRUE(Evaluate(like.Root, table).Bool());
  TTree notLike = Optimized("Name NOT LIKE 'Sm%'");
  EXPECT_EQ(notLike->Code, C::NotEqual);
  EXPECT_FALSE(Evaluate(notLike.Root, table).Bool());
  // The rewrite needs plain text followed by a trailing percent sign. An underscore, a leading
  // percent sign or no wildcard leaves the predicate as it was.
  for (const char* stays : {"Name LIKE 'S_m%'", "Name LIKE '%m'", "Name LIKE 'Smith'"}) {
    TTree tree = Optimized(stays);
    EXPECT_EQ(tree->Kind, ExpKind::Predicate) << stays;
  }
  // A NULL value still fails LIKE and passes NOT LIKE after the rewrite.
  table.Set("Name", std::nullopt);
  // The trees read the column at evaluation, so the ones built above see the new NULL.
  EXPECT_FALSE(Evaluate(like.Root, table).Bool());
  EXPECT_TRUE(Evaluate(notLike.Root, table).Bool());
}

TEST_F(ExprOptimizerTest, ConstantOperandsAreComputedOnce) {
  // The constant is converted to the column's type and scale, so 10 becomes 10.00, or 100000
  // units, and needs no conversion per row.
  TTree amount = Optimized("Amount > 10");
  EXPECT_EQ(amount->Right->DataType, T::Bcd);
  EXPECT_EQ(amount->Right->Scale, 2);
  EXPECT_EQ(BcdToCurrency(amount->Right->Value), 100000);
  TTree product = Optimized("Amount > 2 * 5");
  EXPECT_EQ(product->Right->Kind, ExpKind::Constant);
  EXPECT_TRUE(SameExpressionTree(product->Right, amount->Right) ||
              BcdToCurrency(product->Right->Value) == 100000);
  TTree sum = Optimized("Age + 1 = 5");
  EXPECT_EQ(sum->Left->Kind, ExpKind::Binary) << "only operands of comparisons are evaluated";
  // 1 + 1 is computed inside the argument list too; SUBSTRING then starts at the second character
  // of Smith and gives mith.
  TTree function = Optimized("SUBSTRING(Name FROM 1 + 1) = 'mith'");
  EXPECT_EQ(function->Left->Arguments[1]->Kind, ExpKind::Constant);
  EXPECT_EQ(GetValue<int32_t>(*function->Left->Arguments[1]), 2);
  EXPECT_TRUE(Evaluate(function.Root, table).Bool());
  // A column on the right has no constant value to compute and must be left in place.
  TTree stamp = Optimized("Born < Stamp");
  EXPECT_EQ(stamp->Right->Kind, ExpKind::Column);

  // UPPER on both sides marks the comparison as case-insensitive but keeps it a binary node, while
  // LOWER does not set the mark. An IN list is marked too when its items are UPPER calls like the
  // tested value.
  TTree upper = Optimized("UPPER(Name) = UPPER('smith')");
  EXPECT_EQ(upper->CaseInsensitive, 1);
  EXPECT_EQ(upper->Kind, ExpKind::Binary);
  TTree lower = Optimized("LOWER(Name) = LOWER('SMITH')");
  EXPECT_EQ(lower->CaseInsensitive, 0);
  TTree inList = Optimized("UPPER(Name) IN (UPPER('a'), UPPER('smith'))");
  EXPECT_EQ(inList->CaseInsensitive, 1);
  EXPECT_TRUE(Evaluate(inList.Root, table).Bool());
}

// A constant that the column's type cannot hold keeps the comparison's
// meaning: IntCol >= 2.5 is IntCol >= 3, and an equality with a value the
// type cannot hold matches nothing.
TEST_F(ExprOptimizerTest, InexactConstantsKeepTheirMeaning) {
  TTree atLeast = Optimized("Age >= 2.5");
  EXPECT_EQ(atLeast->Code, C::GreaterEqual);
  EXPECT_EQ(atLeast->Right->DataType, T::Integer);
  EXPECT_EQ(GetValue<int32_t>(*atLeast->Right), 3);
  // No integer lies between 2.5 and 3, so > 2.5 turns into >= 3. The operator changes along with
  // the constant: > 3 would lose the value 3. In the same way < -2.5 becomes <= -3.
  TTree greater = Optimized("Age > 2.5");
  EXPECT_EQ(greater->Code, C::GreaterEqual);
  EXPECT_EQ(GetValue<int32_t>(*greater->Right), 3);
  TTree below = Optimized("Age < -2.5");
  EXPECT_EQ(below->Code, C::LessEqual);
  EXPECT_EQ(GetValue<int32_t>(*below->Right), -3);

  // A smallint ends at 32767, so the equality can never hold and the whole comparison collapses to
  // a FALSE constant. The same goes for a word and -1.
  TTree tooBig = Optimized("Small = 70000");
  EXPECT_EQ(tooBig->Kind, ExpKind::Constant);
  EXPECT_FALSE(Evaluate(tooBig.Root, table).Bool());
  TTree negativeWord = Optimized("Units = -1");
  EXPECT_EQ(negativeWord->Kind, ExpKind::Constant);
  EXPECT_FALSE(Evaluate(negativeWord.Root, table).Bool());
  TTree notEqual = Optimized("Age <> 2.5");
  EXPECT_TRUE(Evaluate(notEqual.Root, table).Bool());
  // 70000 is cut to the type's largest value, and < becomes <= so that a column holding 32767
  // still passes.
  TTree capped = Optimized("Small < 70000");
  EXPECT_EQ(capped->Code, C::LessEqual);
  EXPECT_EQ(capped->Right->DataType, T::SmallInt);
  EXPECT_EQ(GetValue<int16_t>(*capped->Right), 32767);
  TTree exact = Optimized("Small = 3");
  EXPECT_EQ(exact->Right->DataType, T::SmallInt);
  EXPECT_TRUE(Evaluate(exact.Root, table).Bool());

  // Days: a date compared with a moment inside a day.
  TTree day = Optimized("Born >= CAST('2024-03-03 12:00' AS TIMESTAMP)");
  // Noon of 3 March is rounded up to 4 March because >= must leave out 3 March itself, whose date
  // means midnight. The row's date is 4 March and passes.
  EXPECT_EQ(day->Right->DataType, T::Date);
  EXPECT_EQ(GetValue<int32_t>(*day->Right), DateTimeToDayNumber(ParseDateLiteral("2024-03-04")));
  EXPECT_TRUE(Evaluate(day.Root, table).Bool());
  // BCD of two decimals keeps a constant of four in its own type.
  TTree money = Optimized("Amount = 12.505");
  // Forced into two decimals, 12.505 could become 12.50 and wrongly match the row, so it keeps a
  // type that holds it exactly enough to differ.
  EXPECT_NE(money->Right->DataType, T::Bcd);
  EXPECT_FALSE(Evaluate(money.Root, table).Bool());
}

// Model-based: for random column values (NULL among them) and random
// constants, the optimised tree answers exactly as the resolved tree does.
TEST_F(ExprOptimizerTest, OptimisedAndPlainTreesAgree) {
  // The seed is fixed, so a failing round comes back on the next run with the same library.
  std::mt19937 random(20241214);
  const char* columns[] = {"Small", "Units", "Age", "Big", "Amount", "Ratio"};
  const char* operators[] = {"=", "<>", "<", "<=", ">", ">="};
  // Many of these sit at or just past a type's limit: 65535 and 65536 for a word, 32767.5 and
  // -32768.5 for a smallint, 2147483647.5 for an integer. The halves exercise the rounding of the
  // constant and its operator.
  const char* constants[] = {"2.5", "-2.5", "70000", "-70000", "-1", "0", "3", "65535", "65536",
                             "32767.5", "-32768.5", "1e20", "-1e20", "2147483647.5", "3.0001", "12.5"};
  std::uniform_int_distribution<int> pick(0, 1000000);
  for (int round = 0; round < 300; ++round) {
    const char* column = columns[pick(random) % std::size(columns)];
    std::string text = std::string(column) + " " + operators[pick(random) % std::size(operators)] +
                       " " + constants[pick(random) % std::size(constants)];
    TTree plain = Resolve(text, table);
    TTree optimized = Optimize(plain.Root, table);
    for (int row = 0; row < 8; ++row) {
      // Values run from -70000 to 69999. Row 0 is set to 3, so the constants 3 and 3.0001 meet a
      // value right at their edge.
      int64_t v = int64_t(pick(random) % 140000) - 70000;
      if (row == 0) v = 3;
      // Row 1 makes Small NULL. Elsewhere the cast wraps values outside the type, so 40000 is
      // stored as -25536; both trees read the same cell, so this does no harm to the comparison.
      table.Set("Small", row == 1 ? TCell() : TCell(Image(int16_t(v))));
      table.Set("Units", Image(uint16_t(v)));
      table.Set("Age", Image(int32_t(v)));
      table.Set("Big", Image(int64_t(v) * 100000));
      table.Set("Amount", BcdImage(v * 50, 2));
      // Quarters give the float column fractions as well: a v of 10 is exactly 2.5.
      table.Set("Ratio", Image(double(v) / 4));
      EXPECT_EQ(Evaluate(optimized.Root, table).Bool(), Evaluate(plain.Root, table).Bool())
          << text << " with " << v;
    }
  }
}

TEST_F(ExprOptimizerTest, ComparisonRewrites) {
  TTree tree = Resolve("5 < Age", table);
  // Swaps the operands and mirrors the operator together, so 5 < Age becomes Age > 5 with the same
  // answer.
  ReverseComparison(tree.Root);
  EXPECT_EQ(tree->Code, C::Greater);
  EXPECT_EQ(tree->Left->Kind, ExpKind::Column);
  EXPECT_TRUE(Evaluate(tree.Root, table).Bool());
  EXPECT_EQ(MirrorComparisonOperator(tree.Root), C::Less);
  EXPECT_EQ(tree->Left->Kind, ExpKind::Column) << "mirroring leaves the operands";
  // Equality reads the same from both sides, so it is its own mirror.
  tree->Code = C::Equal;
  EXPECT_EQ(MirrorComparisonOperator(tree.Root), C::Equal);

  // At least one character must come before the stars, and none may stand between other
  // characters: a*b* fails although it ends in a star.
  for (const char* passes : {"ab*", "ab**", "a*"}) EXPECT_TRUE(IsTrailingWildcardPattern(passes, '*')) << passes;
  for (const char* fails : {"*", "**", "a*b", "a*b*", "abc", ""})
    EXPECT_FALSE(IsTrailingWildcardPattern(fails, '*')) << fails;

  TTree pair = Resolve("Age > 1 AND Small < 5", table);
  // Copied before the exchange, so the result can be compared with the original shape.
  TTree before(CopyExpressionTree(pair.Root));
  ExchangeTreeNodes(pair->Left, pair->Right);
  EXPECT_TRUE(SameExpressionTree(pair.Root, before.Root)) << "siblings exchange back into place";

  // These nodes have different parents, so four links change: the child link in each parent and
  // the parent link in each node. The tree then reads 5 > 1 AND Small < Age.
  TExpToken* a = pair->Left->Left;    // Age
  TExpToken* b = pair->Right->Right;  // 5
  TExpToken* leftParent = pair->Left;
  TExpToken* rightParent = pair->Right;
  ExchangeTreeNodes(a, b);
  EXPECT_EQ(leftParent->Left, b);
  EXPECT_EQ(rightParent->Right, a);
  EXPECT_EQ(a->Parent, rightParent);
  EXPECT_EQ(b->Parent, leftParent);
}

// Whole filters over a few rows, plain and optimised, with the filter
// options of a cursor.
TEST_F(ExprOptimizerTest, FiltersOverRows) {
  // An unset Active is stored as NULL, and so is the empty Name.
  struct TRow {
    const char* Name;
    int32_t Age;
    std::optional<uint16_t> Active;
  } rows[] = {{"Smith", 40, 1}, {"smithers", 17, 0}, {"Jones", 25, std::nullopt}, {"", 60, 1},
              {"Smyth", 18, 1}};
  struct TCase {
    const char* Filter;
    bool CaseInsensitive;
    // For the first filter, Smith at 40 and Smyth at 18 pass, giving 10001. The NULL Active of
    // Jones passes NOT Active and fails Active, and the NULL name passes Name = ''.
    const char* Passing;  // one character per row
  } cases[] = {
      {"Name = 'Sm*' AND Age >= 18", false, "10001"},
      {"Name = 'sm*'", true, "11001"},
      {"Name = 'smith'", true, "10000"},
      {"Active", false, "10011"},
      {"NOT Active", false, "01100"},
      {"Active OR Age < 20", false, "11011"},
      {"Name = '' OR Age BETWEEN 20 AND 30", false, "00110"},
      {"Name LIKE '%th%' AND NOT (Age IN (17, 18))", false, "10000"},
      {"UPPER(Name) = UPPER('smith') OR Age + 1 > 60", false, "10010"},
      {"Age >= 17.5 AND Age < 39.9", false, "00101"},
      {"IF(Active THEN Age ELSE 0) > 30", false, "10010"},
      {"COALESCE(Active, FALSE) = FALSE", false, "01100"},
  };
  for (const TCase& c : cases) {
    TTree plain = Resolve(c.Filter, table);
    TTree optimized = Optimize(plain.Root, table, c.CaseInsensitive);
    std::string plainPassing, optimizedPassing;
    for (const TRow& row : rows) {
      table.Set("Name", row.Name[0] ? TCell(TextImage(row.Name)) : TCell());
      table.Set("Age", Image(row.Age));
      table.Set("Active", row.Active ? TCell(Image(*row.Active)) : TCell());
      plainPassing += Evaluate(plain.Root, table).Bool() ? '1' : '0';
      optimizedPassing += Evaluate(optimized.Root, table).Bool() ? '1' : '0';
    }
    // Without the optimiser '*' is an ordinary character.
    bool wildcard = std::string(c.Filter).find('*') != std::string::npos;
    // The plain tree knows neither the case option nor the wildcard, so its answers are checked
    // just for filters that use neither.
    if (!c.CaseInsensitive && !wildcard) {
      EXPECT_EQ(plainPassing, c.Passing) << c.Filter;
    }
    EXPECT_EQ(optimizedPassing, c.Passing) << c.Filter << " optimised";
  }
}

TEST_F(ExprOptimizerTest, FailuresGiveNodesBack) {
  // Resolving leaves 1e308 * 10 uncomputed; the overflow comes when the optimiser works out the
  // constant.
  TTree tree = Resolve("Age > 1 AND Ratio < 1e308 * 10", table, true);
  { TTree warm = Optimized("Age > 1 AND Ratio < 2 * 10", false, false, true); }
  // Counted after the warm-up tree, built from a filter of the same shape, has gone out of scope.
  // An optimisation that fails halfway must leave the count where it was, or nodes would be lost
  // with each error.
  const size_t held = GlobalExpTokenStack().HeldCount();
  EXPECT_EQ(ErrorCodeOf([&] { Optimize(tree.Root, table); }), ZEFTAR_SQLPARSE);
  EXPECT_EQ(GlobalExpTokenStack().HeldCount(), held);
}
