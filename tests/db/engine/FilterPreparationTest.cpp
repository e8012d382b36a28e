// Filter texts turned into resolved trees: parsing with the filter grammar,
// binding to a table's fields, the boolean check and the comparison shape.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/FilterPreparation.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"

namespace {

// A stand-alone list of fields that plays the table's part when column names are resolved, so no
// table has to be opened.
struct TFields {
  std::vector<TFieldDescriptor> fields;
  void Add(const std::string& name, uint8_t type, uint8_t size = 0) {
    TFieldDescriptor f;
    // Field numbers follow the order of the Add calls, starting at 1. The physical size is
    // computed last because it depends on the type and the declared size.
    f.SetFieldNumber(uint16_t(fields.size() + 1));
    f.SetName(name);
    f.SetDataType(type);
    f.SetDeclaredSize(size);
    f.ComputePhysicalSize();
    fields.push_back(f);
  }
  // Callback for ResolveFilterTree, which hands back the TFields pointer as untyped data. The
  // first field whose name matches is bound to the node.
  static bool Bind(void* data, TExpToken* node) {
    auto* self = static_cast<TFields*>(data);
    for (const TFieldDescriptor& f : self->fields)
      if (SameAnsiTextOf(f.Name(), node->ColumnName)) return BindFilterColumn(node, &f);
    // An unmatched name is still passed on, with no field; the test for the column Nope expects
    // this to end in the invalid column message.
    return BindFilterColumn(node, nullptr);
  }
  static bool SameAnsiTextOf(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The cast to uint8_t matters: std::toupper is undefined for negative values, which a plain
    // char above 127 may give.
    for (size_t i = 0; i < a.size(); ++i)
      if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i]))) return false;
    return true;
  }
};

struct TFailure {
  uint16_t Code = 0;
  std::string Table, Database, Message;
};

// Runs f and returns what the engine error carried. Code 0 means that nothing was thrown;
// exceptions of other types pass through and fail the test.
TFailure FailureOf(const std::function<void()>& f) {
  TFailure r;
  try {
    f();
  } catch (const EZEFTAREngineError& e) {
    r.Code = e.ErrorCode();
    r.Table = e.ErrorTable();
    r.Database = e.ErrorDatabase();
    r.Message = e.ErrorArgument();
  }
  return r;
}

class FilterPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests rely on this order: Id is field 1, Name 2, Amount 3 and Active 4.
    fields.Add("Id", DataType::Integer);
    fields.Add("Name", DataType::String, 20);
    fields.Add("Amount", DataType::Integer);
    fields.Add("Active", DataType::Boolean);
  }
  // Parsed, resolved and normalised, as a cursor prepares a filter text.
  TExpressionTreePtr Prepare(const std::string& text) {
    TExpressionTreePtr tree(ParseFilterText(parser, text, "Db", "Holders"));
    // Resolving comes before normalising, so comparisons are turned round in a tree whose columns
    // are already bound.
    ResolveFilterTree(tree.get(), "Db", "Holders", &fields, &TFields::Bind);
    NormalizeFilterComparisons(tree.get());
    return tree;
  }
  TFields fields;
  TExpressionParser parser;
};

TEST_F(FilterPreparationTest, BadTextsAreRefusedAsInvalidFiltersWithTheirMessages) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"", "filter expression is empty"},
      {"   /* nothing */ ", "filter expression is empty"},
      {"Amount + 1", "filter expression must be a boolean expression"},
      {"Amount = ?", "Parameters are not allowed in filter expression"},
      {"SUM(Amount) > 1", "Aggregate functions are not allowed in filter expression"},
      {"Id IN (SELECT Id FROM x)", "Sub-select queries are not allowed in filter expression"},
      {"Nope = 1", "Invalid column name 'Nope' or table correlation name '' specified in filter expression"},
      {"Id = 1 Name = 'x'", "Unknown or unexpected symbol 'Name' found in filter expression"},
  };
  for (const TCase& c : cases) {
    TFailure f = FailureOf([&] { Prepare(c.Text); });
    EXPECT_EQ(f.Code, ZEFTAR_INVALIDFILTER) << c.Text;
    // ErrorArgument holds just the specific reason; the code and the table name around it appear
    // only in what(), which is checked once below.
    EXPECT_EQ(f.Message, c.Message) << c.Text;
    EXPECT_EQ(f.Table, "Holders") << c.Text;
  }
  TFailure empty = FailureOf([&] { Prepare(""); });
  EXPECT_EQ(empty.Database, "Db");
  try {
    Prepare("");
  } catch (const EZEFTAREngineError& e) {
    EXPECT_STREQ(e.what(), "ZEFTAR Engine Error # 10051 Filter error for the table 'Holders' - filter expression is empty");
  }
}

TEST_F(FilterPreparationTest, ColumnsAreBoundToTheFieldsIgnoringCase) {
  TExpressionTreePtr tree = Prepare("name LIKE 'A%' AND ACTIVE");
  ASSERT_EQ(tree->Code, ExpCode::And);
  TExpToken* like = tree->Left;
  ASSERT_EQ(like->Kind, ExpKind::Predicate);
  // A predicate keeps its operands as arguments, so the column of LIKE is argument 0 and not the
  // Left branch.
  TExpToken* column = like->GetArgument(0);
  EXPECT_EQ(column->FieldNumber, 2);
  EXPECT_EQ(column->DataType, DataType::String);
  // Twenty declared characters plus the terminator.
  EXPECT_EQ(column->ValueSize, 21u);
  // A boolean column standing alone is the condition "= TRUE".
  EXPECT_EQ(tree->Right->Code, ExpCode::Equal);
  EXPECT_EQ(tree->Right->Left->FieldNumber, 4);
  EXPECT_EQ(tree->DataType, DataType::Boolean);
}

TEST_F(FilterPreparationTest, ConstantOperatorColumnBecomesColumnOperatorConstant) {
  struct TCase {
    const char* Text;
    uint8_t Code;
  };
  // Swapping the sides mirrors the ordering operators, so 5 < Amount becomes Amount > 5, while =
  // and <> keep their code. The last case is already in the wanted shape and must come out
  // unchanged.
  const TCase cases[] = {
      {"5 < Amount", ExpCode::Greater},     {"5 = Amount", ExpCode::Equal},
      {"5 <> Amount", ExpCode::NotEqual},   {"5 >= Amount", ExpCode::LessEqual},
      {"5 > Amount", ExpCode::Less},        {"5 <= Amount", ExpCode::GreaterEqual},
      {"Amount > 5", ExpCode::Greater},
  };
  for (const TCase& c : cases) {
    TExpressionTreePtr tree = Prepare(c.Text);
    EXPECT_EQ(tree->Code, c.Code) << c.Text;
    EXPECT_EQ(tree->Left->Kind, ExpKind::Column) << c.Text;
    EXPECT_EQ(tree->Right->Kind, ExpKind::Constant) << c.Text;
  }
  // Through NOT: NOT (10 >= Amount) becomes NOT (Amount <= 10).
  TExpressionTreePtr negated = Prepare("NOT (10 >= Amount)");
  ASSERT_EQ(negated->Code, ExpCode::Not);
  // Only the comparison is mirrored. The NOT stays on top, and the operator is not negated to
  // absorb it.
  EXPECT_EQ(negated->Left->Code, ExpCode::LessEqual);
  EXPECT_EQ(negated->Left->Left->Kind, ExpKind::Column);
}

TEST_F(FilterPreparationTest, AndAndOrAreNotDescendedInto) {
  TExpressionTreePtr tree = Prepare("Amount > 1 AND 5 < Id");
  // The right side of the AND keeps 5 < Id as written, with the constant on the left; code that
  // reads the branches of an AND cannot assume the column comes first.
  EXPECT_EQ(tree->Right->Code, ExpCode::Less);
  EXPECT_EQ(tree->Right->Left->Kind, ExpKind::Constant);
  // Both sides holding columns, or neither: left as written.
  TExpressionTreePtr both = Prepare("Amount < Id");
  EXPECT_EQ(both->Code, ExpCode::Less);
  // Field 3 is Amount, so the two columns have not changed places.
  EXPECT_EQ(both->Left->FieldNumber, 3);
}

TEST_F(FilterPreparationTest, ExtendedPredicatesAreAccepted) {
  // Each text goes through all three steps of Prepare, but only acceptance is checked here, not
  // the shape of the resulting tree.
  for (const char* text : {"Name LIKE 'A%'", "Amount BETWEEN 1 AND 5", "Id IN (1, 2, 3)", "Name IS NULL",
                           "Name IS NOT NULL", "NOT Active", "UPPER(Name) = 'X'"}) {
    EXPECT_NO_THROW(Prepare(text)) << text;
  }
}

}  // namespace
