// SET expressions an UPDATE computes record by record: the compiled form
// must give the tree evaluator's value (type, NULL, bytes, overflow error)
// for every number type, NULL, wrap and division by zero, and leave to the
// evaluator what it does not take.
#include <random>

#include "db/expr/CompiledValue.h"
#include "tests/db/expr/ExprTestSupport.h"

namespace {

using namespace exprtest;

struct TNumberColumn {
  const char* Name;
  uint8_t Type;
  uint32_t Size;
};
constexpr TNumberColumn kColumns[] = {
    {"I", T::Integer, 4}, {"S", T::SmallInt, 2}, {"W", T::Word, 2},
    {"L", T::LargeInt, 8}, {"F", T::Float, 8}, {"Id", T::Integer, 4},
};
constexpr size_t kColumnCount = std::size(kColumns);
// Id is never NULL and has no null flag, as an auto-increment field.
constexpr size_t kNeverNull = 5;

// The table's row as the evaluator's callback reads it (cells) and as a
// record buffer holds it (a null flag, then the value), kept in step.
class TNumberRow {
 public:
  TNumberRow() {
    uint32_t offset = 3;
    for (size_t i = 0; i < kColumnCount; ++i) {
      table.Add({kColumns[i].Name, kColumns[i].Type, kColumns[i].Size});
      TColumnSlot slot;
      slot.Offset = offset;
      slot.Size = kColumns[i].Size;
      slot.NeverNull = i == kNeverNull;
      slots.push_back(slot);
      offset += kColumns[i].Size + (slot.NeverNull ? 0 : 1);
    }
    record.assign(offset + 5, 0xEE);
    for (size_t i = 0; i < kColumnCount; ++i) Set(i, TImage(kColumns[i].Size, 0));
    // A column the locator refuses (as a calculated one): the evaluator
    // keeps every tree that names it.
    table.Add({"Calc", T::Integer, 4}, Image(int32_t(1)));
  }

  void Set(size_t column, std::optional<TImage> value) {
    const TColumnSlot& slot = slots[column];
    table.Row[column] = value;
    uint8_t* at = record.data() + slot.Offset;
    if (!slot.NeverNull) *at++ = value ? 1 : 0;
    // Under a NULL flag the bytes stay whatever they were.
    if (value) std::memcpy(at, value->data(), value->size());
  }

  static bool Locate(void* owner, const TExpToken& column, TColumnSlot& slot) {
    auto* row = static_cast<TNumberRow*>(owner);
    if (column.FieldNumber < 1 || column.FieldNumber > kColumnCount) return false;
    slot = row->slots[column.FieldNumber - 1u];
    return true;
  }

  TMemTable table;
  std::vector<TColumnSlot> slots;
  std::vector<uint8_t> record;
};

// What one side gave: the value's fields, or the error text.
struct TOutcome {
  std::string Error;
  bool Null = false;
  uint8_t Type = 0;
  uint32_t Size = 0;
  TImage Bytes;
  bool operator==(const TOutcome&) const = default;
};

TOutcome FromNode(const TExpToken& node) {
  TOutcome o;
  o.Null = node.IsNull != 0;
  o.Type = node.DataType;
  o.Size = node.ValueSize;
  // A NULL's bytes are no part of its value.
  if (!o.Null && node.Value) o.Bytes.assign(node.Value, node.Value + std::min<uint32_t>(node.ValueSize, 8));
  return o;
}

std::ostream& operator<<(std::ostream& out, const TOutcome& o) {
  if (!o.Error.empty()) return out << "error " << o.Error;
  out << (o.Null ? "NULL" : "value") << " type " << int(o.Type) << " size " << o.Size << " bytes";
  for (uint8_t b : o.Bytes) out << ' ' << int(b);
  return out;
}

TOutcome ByTree(const TExpToken* tree, TNumberRow& row) {
  TOutcome o;
  try {
    TTokenHolder node(EvaluateExpression(tree, nullptr, &row.table, &TMemTable::Value, 0, 0));
    o = FromNode(*node);
  } catch (const EZEFTAREngineError&) {
    o.Error = GetEngineErrorContext(eiMessage);
  }
  return o;
}

TOutcome ByCompiled(TCompiledValue& compiled, TNumberRow& row) {
  TOutcome o;
  try {
    o = FromNode(compiled.Evaluate(row.record.data()));
  } catch (const EZEFTAREngineError&) {
    o.Error = GetEngineErrorContext(eiMessage);
  }
  return o;
}

// The number image an UPDATE stores straight into the record, as an outcome
// of the same kind (a value of another kind has none: the evaluator's).
TOutcome ByImage(TCompiledValue& compiled, TNumberRow& row, const TOutcome& byTree) {
  if (compiled.NumberType() == 0) return byTree;
  TOutcome o;
  uint8_t image[8] = {};
  try {
    o.Null = !compiled.ComputeNumberImage(row.record.data(), image);
  } catch (const EZEFTAREngineError&) {
    o.Error = GetEngineErrorContext(eiMessage);
    return o;
  }
  o.Type = compiled.NumberType();
  o.Size = compiled.NumberImageSize();
  if (!o.Null) o.Bytes.assign(image, image + std::min<uint32_t>(o.Size, 8));
  return o;
}

class TExpressions {
 public:
  explicit TExpressions(uint32_t seed) : random_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string Value(int depth) {
    if (depth > 0 && Pick(3) != 0)
      return "(" + Value(depth - 1) + " " + "+-*/"[Pick(4)] + " " + Value(depth - 1) + ")";
    if (Pick(2) == 0) return kColumns[size_t(Pick(int(kColumnCount)))].Name;
    const char* literals[] = {"0", "1", "-3", "7", "2147483647", "65535", "9223372036854775807", "2.5", "-0.5",
                              "1e308", "NULL"};
    return literals[Pick(int(std::size(literals)))];
  }

  // Values drawn from few choices, so that zeros, wraps and overflows come up.
  std::optional<TImage> Cell(size_t column) {
    if (column != kNeverNull && Pick(6) == 0) return std::nullopt;
    switch (kColumns[column].Type) {
      case T::Integer: {
        const int32_t choices[] = {0, 1, -2, 5, INT32_MAX, INT32_MIN};
        return Image(choices[Pick(6)]);
      }
      case T::SmallInt: {
        const int16_t choices[] = {0, 3, -4, INT16_MAX, INT16_MIN};
        return Image(choices[Pick(5)]);
      }
      case T::Word: {
        const uint16_t choices[] = {0, 2, 65535};
        return Image(choices[Pick(3)]);
      }
      case T::LargeInt: {
        const int64_t choices[] = {0, -1, 3, INT64_MAX, INT64_MIN, int64_t(1) << 40};
        return Image(choices[Pick(6)]);
      }
      default: {
        const double choices[] = {0.0, -1.5, 2.25, 1e308, -1e308, 1e-300};
        return Image(choices[Pick(6)]);
      }
    }
  }

 private:
  std::mt19937 random_;
};

TEST(CompiledValue, RandomExpressionsGiveTheEvaluatorsValue) {
  TNumberRow row;
  TExpressions make(20261215);
  int compiled = 0, tried = 0;
  // Deep trees, and one operator over two columns or constants (the
  // commonest SET, computed without a step per operand).
  const struct {
    int depth;
    int count;
  } runs[] = {{3, 600}, {1, 300}};
  for (const auto& run : runs) {
    for (int i = 0; i < run.count; ++i) {
      const std::string text = make.Value(run.depth);
      TTree tree;
      try {
        tree = Resolve(text, row.table, true);
      } catch (const EZEFTAREngineError&) {
        continue;  // NULL where the language wants a type
      }
      ++tried;
      std::unique_ptr<TCompiledValue> form = TCompiledValue::Compile(tree.Root, &row, &TNumberRow::Locate);
      if (!form) continue;
      ++compiled;
      // Each form serves many records, with the constants read as they stand.
      for (int record = 0; record < 12; ++record) {
        for (size_t c = 0; c < kColumnCount; ++c) row.Set(c, make.Cell(c));
        const TOutcome expected = ByTree(tree.Root, row);
        ASSERT_EQ(ByCompiled(*form, row), expected) << text;
        ASSERT_EQ(ByImage(*form, row, expected), expected) << text;
      }
    }
  }
  // Most trees compile (a NULL literal among the operands keeps the
  // evaluator): a form that refused everything would pass the
  // comparison above without testing anything.
  EXPECT_GT(compiled, tried * 2 / 3) << compiled << " of " << tried;
}

TEST(CompiledValue, TakesNumbersAndConstantsAndLeavesTheRestToTheEvaluator) {
  TNumberRow row;
  row.table.Add({"Name", T::String, 11}, TextImage("ann"));
  row.table.Add({"Money", T::Bcd, 34, 0, 2}, BcdImage(125000, 2));
  row.table.Add({"Born", T::Date, 4}, DateImage("2024-03-04"));
  const struct {
    const char* text;
    bool compiles;
  } cases[] = {
      {"I + 1", true},
      {"(L * 2) - S / W", true},
      {"F * 2.5", true},
      {"Id + 1", true},
      {"'text'", true},          // a constant of any type stands as it is
      {"NULL", true},
      {"Name", false},           // a string column
      {"Money + 1", false},      // BCD
      {"Born + 1", false},       // dates
      {"Calc + 1", false},       // the locator refuses the column
      {"-I", true},              // a sign of the operand's own type
      {"-(S * 2) + +W", true},
      {"-Money", false},         // a sign of a BCD
      {"ABS(I)", false},         // a function
  };
  for (const auto& c : cases) {
    TTree tree = Resolve(c.text, row.table, true);
    std::unique_ptr<TCompiledValue> form = TCompiledValue::Compile(tree.Root, &row, &TNumberRow::Locate);
    EXPECT_EQ(form != nullptr, c.compiles) << c.text;
    if (form && c.compiles) { EXPECT_EQ(ByCompiled(*form, row), ByTree(tree.Root, row)) << c.text; }
  }
  // Without a locator only trees without columns compile.
  TTree columns = Resolve("I + 1", row.table, true);
  EXPECT_EQ(TCompiledValue::Compile(columns.Root, &row, nullptr), nullptr);
  TTree constants = Resolve("7 * 6", row.table, true);
  EXPECT_NE(TCompiledValue::Compile(constants.Root, &row, nullptr), nullptr);
}

TEST(CompiledValue, AParameterConstantIsReadWhenTheValueIsComputed) {
  TNumberRow row;
  row.Set(0, Image(int32_t(10)));
  TTree tree = Resolve("I + 5", row.table, true);
  std::unique_ptr<TCompiledValue> form = TCompiledValue::Compile(tree.Root, &row, &TNumberRow::Locate);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(GetValue<int32_t>(form->Evaluate(row.record.data())), 15);
  // The statement binds a new value into the same node between runs.
  TExpToken* constant = tree->Right;
  ASSERT_EQ(constant->Kind, ExpKind::Constant);
  PutValue(*constant, int32_t(-20));
  EXPECT_EQ(GetValue<int32_t>(form->Evaluate(row.record.data())), -10);
  uint8_t image[8] = {};
  EXPECT_TRUE(form->ComputeNumberImage(row.record.data(), image));
  EXPECT_EQ(ReadImage<int32_t>(image), -10);
  // A value of another integer type bound in its place is read as that type.
  constant->DataType = T::SmallInt;
  PutValue(*constant, int16_t(3));
  EXPECT_EQ(GetValue<int32_t>(form->Evaluate(row.record.data())), 13);
  EXPECT_TRUE(form->ComputeNumberImage(row.record.data(), image));
  EXPECT_EQ(ReadImage<int32_t>(image), 13);
  constant->IsNull = 1;
  EXPECT_TRUE(form->Evaluate(row.record.data()).IsNull);
  EXPECT_FALSE(form->ComputeNumberImage(row.record.data(), image));
}

}  // namespace
