// Filters a scan evaluates record by record: the compiled form of their
// conditions must let through exactly the records the tree evaluator does,
// for every type pair, NULL, collation and combination, and leave to the
// evaluator what it does not take.
#include <map>
#include <random>
#include <set>

#include "db/expr/CompiledCondition.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionTree.h"
#include "tests/db/engine/FilterTestSupport.h"

namespace {

// One field of the mixed table: its name, type, declared size and the
// group of fields it compares with.
struct TMixedField {
  const char* Name;
  uint8_t Type;
  uint8_t Size;
  char Group;  // n number, d date or timestamp, t time, b boolean, s text, m money
};
// The position gives the field number: the first entry is field 1, and PutValue looks up field n
// at n - 1. There are two string fields so that one text column can be compared with another.
constexpr TMixedField kFields[] = {
    {"I", DataType::Integer, 0, 'n'},    {"S", DataType::SmallInt, 0, 'n'}, {"W", DataType::Word, 0, 'n'},
    {"L", DataType::LargeInt, 0, 'n'},   {"F", DataType::Float, 0, 'n'},    {"D", DataType::Date, 0, 'd'},
    {"TS", DataType::TimeStamp, 0, 'd'}, {"T", DataType::Time, 0, 't'},     {"B", DataType::Boolean, 0, 'b'},
    {"N", DataType::String, 8, 's'},     {"M", DataType::String, 8, 's'},   {"Money", DataType::Bcd, 0, 'm'},
};
constexpr size_t kFieldCount = std::size(kFields);

// Gives the evaluator and the optimizer a column's value. The owner must be the cursor and the
// context a record image, because both are cast back without a check.
void SupplyColumn(void* owner, void* context, TExpToken* node) {
  static_cast<TDataCursor*>(owner)->FilterFieldValueCallback(static_cast<uint8_t*>(context), node);
}

// The counterpart for compiling: it asks the cursor for a column's slot, with no record at hand.
bool Locate(void* owner, const TExpToken& column, TColumnSlot& slot) {
  return static_cast<const TDataCursor*>(owner)->FilterColumnSlot(column, slot);
}

// The fields' values are drawn from few choices, so that comparisons meet
// equal values, NULLs and both orders often.
class TMixedTable {
 public:
  // A fixed seed repeats the same values and conditions on each run, so a failure can be
  // reproduced. Another standard library may draw different numbers from the same seed.
  explicit TMixedTable(uint32_t seed) : random_(seed) {}

  TTableDefinition Definition(uint16_t languageId) const {
    TTableDefinition d;
    d.LanguageId = languageId;
    std::vector<TFieldDescriptor> fields;
    for (const TMixedField& f : kFields) fields.push_back(MakeField(f.Name, f.Type, f.Size));
    d.Fields = Layout(fields);
    d.IndexDescriptors = {TIndexDescriptor{}};
    return d;
  }

  void Fill(TDataCursor& c, int rows) {
    std::vector<uint8_t> b(c.RecordBufferSize());
    for (int row = 0; row < rows; ++row) {
      c.InitRecord(b.data());
      for (uint16_t n = 1; n <= kFieldCount; ++n) {
        // One field in five is stored as NULL, which PutField does when it gets no value.
        if (Pick(5) == 0) {
          c.PutField(n, b.data(), nullptr);
          continue;
        }
        PutValue(c, n, b.data());
        // Now and then a value under a NULL flag: the stored bytes count
        // where a comparison reads them.
        if (Pick(12) == 0) b[c.Field(n).RecordOffset()] = 0;
      }
      c.AppendRecord(b.data(), false);
    }
  }

  // A random condition over the fields, depth at most depth.
  std::string Condition(int depth) {
    // At depth 0 the kind is fixed at 9, a plain comparison, which ends the recursion. Above that,
    // one draw in ten gives NOT, two give AND, two give OR and five give a leaf. The parentheses
    // keep the parsed tree in the shape drawn here.
    const int kind = depth > 0 ? Pick(10) : 9;
    if (kind == 0) return "NOT (" + Condition(depth - 1) + ")";
    if (kind <= 2) return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
    if (kind <= 4) return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
    return Leaf();
  }

 private:
  // Both ends of the distribution are included, so the result runs from 0 to n - 1 and n must be
  // at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <size_t N>
  const char* From(const char* const (&choices)[N]) {
    return choices[size_t(Pick(int(N)))];
  }

  void PutValue(TDataCursor& c, uint16_t n, uint8_t* b) {
    const TMixedField& f = kFields[n - 1];
    switch (f.Type) {
      case DataType::Integer: {
        int32_t v = Pick(7) - 3;
        return c.PutField(n, b, &v);
      }
      case DataType::SmallInt: {
        int16_t v = int16_t(Pick(7) - 3);
        return c.PutField(n, b, &v);
      }
      case DataType::Word: {
        uint16_t v = uint16_t(Pick(5));
        return c.PutField(n, b, &v);
      }
      case DataType::LargeInt: {
        // The last two values are 2^53 and 2^53 + 1, which become equal once converted to double.
        // Compared with the float field, which can hold 2^53, they show whether both evaluators
        // convert alike. The number given to Pick must match the length of the list, here and in
        // the cases below.
        const int64_t choices[] = {-2, 0, 1, 3, int64_t(1) << 53, (int64_t(1) << 53) + 1};
        return c.PutField(n, b, &choices[Pick(6)]);
      }
      case DataType::Float: {
        const double choices[] = {-1.5, 0, 1, 2.5, 9007199254740992.0};
        return c.PutField(n, b, &choices[Pick(5)]);
      }
      case DataType::Date: {
        int32_t v = 738949 + Pick(5);  // about 2024-03-04
        return c.PutField(n, b, &v);
      }
      case DataType::Time: {
        // Milliseconds since midnight for 10:00, 10:30 or 11:00, the same three times that Literal
        // offers, so equal values occur.
        int32_t v = (10 * 3600 + Pick(3) * 1800) * 1000;
        return c.PutField(n, b, &v);
      }
      case DataType::TimeStamp: {
        // Days times the milliseconds of a day, with ten hours added in about half of the values.
        // The others fall on midnight and can equal a plain date.
        double v = (738949.0 + Pick(5)) * 86400000.0 + (Pick(2) ? 36000000.0 : 0.0);
        return c.PutField(n, b, &v);
      }
      case DataType::Boolean: {
        uint16_t v = uint16_t(Pick(2));
        return c.PutField(n, b, &v);
      }
      case DataType::String: {
        // The choices differ in case and length, and one is a byte above 127, where byte order and
        // a locale's order may disagree.
        const char* choices[] = {"a", "ab", "Ab", "b", "ba", "abc", "\xe4", "B"};
        return c.PutField(n, b, choices[Pick(8)]);
      }
      case DataType::Bcd: {
        std::vector<uint8_t> image(kBcdSize);
        CurrencyToBcd(2, image.data(), TCurrency(Pick(5) - 2) * 5000);
        return c.PutField(n, b, image.data());
      }
    }
  }

  // The literals lie on or between the stored values, so that comparisons turn out equal, less and
  // greater. Group m takes the default branch.
  std::string Literal(char group) {
    switch (group) {
      case 'n': return From({"-2", "0", "1", "3", "1.5", "-0.5", "9007199254740993"});
      case 'd': return From({"'2024-03-04'", "'2024-03-06'", "'2024-03-05 10:00:00'"});
      case 't': return From({"'10:00:00'", "'10:30:00'", "'11:00:00'"});
      case 'b': return From({"TRUE", "FALSE"});
      case 's': return From({"'a'", "'ab'", "'Ab'", "''", "'b'", "'\xe4'", "'abc'"});
      default: return From({"0", "0.5", "-1"});
    }
  }
  // Another field of the same group, or a literal.
  std::string Operand(char group) {
    if (Pick(3) == 0) {
      // Numbers and money count as one group here. The list can contain the compared field itself:
      // for time and boolean it is the only entry, so T = T occurs.
      std::vector<const char*> same;
      for (const TMixedField& f : kFields)
        if (f.Group == group || (group == 'm' && f.Group == 'n') || (group == 'n' && f.Group == 'm'))
          same.push_back(f.Name);
      return same[size_t(Pick(int(same.size())))];
    }
    return Literal(group);
  }

  std::string Leaf() {
    const TMixedField& f = kFields[size_t(Pick(int(kFieldCount)))];
    const std::string name = f.Name;
    switch (Pick(8)) {
      case 0:
        return name + " BETWEEN " + Operand(f.Group) + " AND " + Operand(f.Group);
      case 1:
        return name + " NOT BETWEEN " + Literal(f.Group) + " AND " + Literal(f.Group);
      case 2:
        return name + (Pick(2) ? " IN (" : " NOT IN (") + Literal(f.Group) + ", " + Operand(f.Group) + ", " +
               Literal(f.Group) + ")";
      case 3:
        return name + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 4:
        // LIKE is for text only, and a boolean field stands as a condition by itself. The other
        // groups go on to the ordinary comparison, which also serves draws 5 to 7.
        if (f.Group == 's')
          return name + (Pick(2) ? " LIKE " : " NOT LIKE ") + From({"'a%'", "'%b'", "'_b%'", "'A%'", "'%'"});
        if (f.Group == 'b') return Pick(2) ? name : "NOT " + name;
        [[fallthrough]];
      default:
        return name + " " + From({"=", "<>", "<", ">", "<=", ">="}) + " " + Operand(f.Group);
    }
  }

  // Each draw advances this one generator, so an extra Pick anywhere changes all values and
  // conditions that come after it.
  std::mt19937 random_;
};

class FilterCompiledTest : public TFilterFixture, public ::testing::WithParamInterface<uint16_t> {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Mixed", table.Definition(GetParam()), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    table.Fill(Open("Mixed"), 400);
    c = &Open("Mixed");
    // Every record as stored, by record number.
    c->SetToBegin();
    // One buffer serves the whole scan, and the map keeps a copy of it for each record.
    std::vector<uint8_t> b(c->RecordBufferSize());
    while (c->GetNextRecord(b.data()) == ZEFTAR_NONE) records[c->GetCurrentRecordNumber()] = b;
    // Must equal the row count given to Fill. It shows that the scan reached each record before
    // the tests rely on the map.
    ASSERT_EQ(400u, records.size());
  }

  // The filter's tree as adding it makes it.
  TExpressionTreePtr Tree(const std::string& text) {
    // The order matters: names are resolved before comparisons are normalized, and the optimizer
    // works on the result. The tree returned is separate from the parsed one, which is freed on
    // return.
    TExpressionTreePtr parsed(c->ParseFilterExpression(text));
    c->ResolveFilterExpression(parsed.get());
    c->NormalizeFilterComparisons(parsed.get());
    return TExpressionTreePtr(
        OptimizeExpression(parsed.get(), c, &SupplyColumn, c->LanguageId(), c->SortId(), false, false));
  }

  // The records the tree evaluator lets through.
  std::set<uint32_t> Evaluated(const TExpToken* tree) {
    std::set<uint32_t> out;
    // Works on the saved images and not on a scan, so the expected result does not depend on the
    // filter code under test.
    for (auto& [number, image] : records) {
      TTokenHolder result(
          EvaluateExpression(tree, image.data(), c, &SupplyColumn, c->LanguageId(), c->SortId()));
      if (GetValue<uint16_t>(*result) != 0) out.insert(number);
    }
    return out;
  }

  // The records the filter lets through.
  std::set<uint32_t> Filtered(const std::string& text) {
    TFilter* f = c->AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, false, false);
    c->ActivateFilter(f);
    std::set<uint32_t> out;
    // The bitmap has to be read before the filter is dropped. Its bits are record numbers, so they
    // start at 1 and include the last.
    const TRecordsBitmap* b = c->ResultBitmap();
    for (int32_t r = 1; r <= b->RecordCount(); ++r)
      if (b->IsSet(r)) out.insert(uint32_t(r));
    // The tests run many conditions on the same cursor, and each must start without the filter of
    // the one before.
    c->DropFilter(f);
    return out;
  }

  bool Compiles(const std::string& text) {
    TExpressionTreePtr tree = Tree(text);
    // Compile returns null for a condition it does not take. That is an ordinary answer and not an
    // error.
    return TCompiledCondition::Compile(tree.get(), c, &Locate, c->LanguageId(), c->SortId()) != nullptr;
  }

  TMixedTable table{20261215};
  TDataCursor* c = nullptr;
  std::map<uint32_t, std::vector<uint8_t>> records;
};

TEST_P(FilterCompiledTest, RandomConditionsPassTheRecordsTheEvaluatorPasses) {
  // Used only to make conditions, never to fill a table. The seed depends on the language, 7 or
  // 1038, so the two collations are tested with different conditions.
  TMixedTable conditions(GetParam() + 7u);
  int compiled = 0, tried = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = conditions.Condition(3);
    TExpressionTreePtr tree;
    try {
      tree = Tree(text);
    } catch (const EZEFTAREngineError&) {
      continue;  // a pair the language refuses to compare
    }
    ++tried;
    if (TCompiledCondition::Compile(tree.get(), c, &Locate, c->LanguageId(), c->SortId())) ++compiled;
    // Compares whole sets of record numbers, whether or not the condition compiled, so a record
    // wrongly passed and one wrongly left out both fail.
    ASSERT_EQ(Evaluated(tree.get()), Filtered(text)) << text;
  }
  // Most conditions take the compiled road; the rest are checked too.
  EXPECT_GT(tried, 300);
  // Keeps the test from passing with hardly anything compiled: with 360 conditions tried, at least
  // 121 must compile.
  EXPECT_GT(compiled, tried / 3);
}

TEST_P(FilterCompiledTest, PlainConditionsCompileAndOthersAreLeftToTheEvaluator) {
  const struct {
    const char* text;
    bool compiles;
  } cases[] = {
      {"I < 2", true},
      {"I < 2 AND N LIKE 'a%'", true},
      {"L >= F OR NOT (S <> W)", true},
      {"N BETWEEN 'a' AND 'b'", true},
      {"I IN (1, 2, 3)", true},
      {"B", true},
      {"N IS NULL", true},
      {"D < TS", true},
      {"I + 1 < 2", false},         // arithmetic
      {"UPPER(N) = 'AB'", false},   // a function
      {"Money > 0", false},         // BCD
      {"I < 2 AND Money > 0", false},
  };
  for (const auto& k : cases) {
    // One part that cannot be compiled leaves the whole condition to the evaluator, as the last
    // case shows, where the first half would compile alone.
    EXPECT_EQ(k.compiles, Compiles(k.text)) << k.text;
    // The temporary tree lives until the end of the whole statement, so the bare pointer stays
    // valid while Evaluated runs.
    EXPECT_EQ(Evaluated(Tree(k.text).get()), Filtered(k.text)) << k.text;
  }
}

// Runs each test with language 0 and with 0x0407. The names become part of the test names and must
// be unique, so a third language would need a name of its own here.
INSTANTIATE_TEST_SUITE_P(Collations, FilterCompiledTest, ::testing::Values(uint16_t(0), uint16_t(0x0407)),
                         [](const auto& info) { return info.param == 0 ? "Bytes" : "Locale"; });

}  // namespace
