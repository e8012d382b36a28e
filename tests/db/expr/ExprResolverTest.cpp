// The resolver: binding, literal reading, type checks, result types, boolean
// wrapping and its messages.
#include "tests/db/expr/ExprFixture.h"

using namespace exprtest;
namespace C = ExpCode;

using ExprResolverTest = ExprTableTest;

// A string constant that names a column binds as that column; compared with
// a column it turns back into a constant, so Name = 'Smith' keeps its text.
TEST_F(ExprResolverTest, StringConstantsBindAsColumns) {
  // The default call resolves as a filter, so 'Age' is offered to the binder, which finds the
  // column and fills in its Integer type. WasConstant keeps the record that the node began as a
  // string literal.
  TTree ageAsName = Resolve("'Age' > 5", table);
  EXPECT_EQ(ageAsName->Left->Kind, ExpKind::Column);
  EXPECT_EQ(ageAsName->Left->WasConstant, 1);
  EXPECT_EQ(ageAsName->Left->DataType, T::Integer);
  EXPECT_TRUE(Evaluate(ageAsName.Root, table).Bool());

  // The binder is asked for Smith and answers false, so the node must end up as a String constant
  // with its ColumnName emptied again. A name left behind there would make the constant look like
  // a column.
  TTree name = Resolve("Name = 'Smith'", table);
  EXPECT_EQ(name->Right->Kind, ExpKind::Constant);
  EXPECT_EQ(name->Right->DataType, T::String);
  EXPECT_TRUE(name->Right->ColumnName.empty());
  EXPECT_TRUE(Evaluate(name.Root, table).Bool());

  TTree unknown = Resolve("Name = 'Jones'", table);
  EXPECT_EQ(unknown->Right->Kind, ExpKind::Constant);
  EXPECT_FALSE(Evaluate(unknown.Root, table).Bool());

  // In SQL, string constants stay constants.
  TTree sql = Resolve("Name = 'Smith'", table, true);
  EXPECT_EQ(sql->Right->Kind, ExpKind::Constant);
  // Offered is never cleared between the four calls, so it shows the order of binding: Age from
  // the first, then Name and Smith, then Name and Jones. The SQL call adds just Name, which proves
  // that its literal was not offered. Evaluation adds nothing, because the value callback does not
  // touch this list.
  EXPECT_EQ(table.Offered, (std::vector<std::string>{"Age", "Name", "Smith", "Name", "Jones", "Name"}));
}

TEST_F(ExprResolverTest, DateTimeLiteralsTakeTheColumnType) {
  // The literal is converted while resolving: its node takes the type of the column it is compared
  // with and holds a 4-byte day number instead of text.
  TTree born = Resolve("Born = '2024-03-04'", table);
  EXPECT_EQ(born->Right->DataType, T::Date);
  EXPECT_EQ(born->Right->ValueSize, 4u);
  EXPECT_TRUE(Evaluate(born.Root, table).Bool());
  // Here the literal stands on the left, so the type has to travel from the right operand to the
  // left one as well.
  TTree left = Resolve("'10:30:15' = Start", table, true);
  EXPECT_EQ(left->Left->DataType, T::Time);
  EXPECT_TRUE(Evaluate(left.Root, table).Bool());
  // The bounds hold a date without a time, yet they must become TimeStamp like the column, not
  // Date, so that all three values can be compared in one unit.
  TTree between = Resolve("Stamp BETWEEN '2024-03-07' AND '2024-03-08'", table);
  EXPECT_EQ(between->Arguments[1]->DataType, T::TimeStamp);
  EXPECT_TRUE(Evaluate(between.Root, table).Bool());
  // Text that cannot be read as a date raises an error instead of staying a string. The end of the
  // message comes from the context name, which differs between a filter and an SQL statement.
  EXPECT_EQ(FilterError("Born = 'tomorrow'"),
            "Date, time, or timestamp expression expected, instead found 'tomorrow' in filter expression");
  // The first list element is a good date, so this shows that later elements of an IN list are
  // converted and checked too.
  EXPECT_EQ(SqlError("Born IN ('2024-01-01', 'soon')"),
            "Date, time, or timestamp expression expected, instead found 'soon' in SQL statement");
}

TEST_F(ExprResolverTest, ResultTypesOfFunctions) {
  // The sums widen their argument: SUM of a SmallInt gives Integer and SUM of an Integer gives
  // LargeInt. AVG gives Float for Small but keeps Bcd for Amount, and dividing the Integer column
  // Age gives Float.
  struct TCase {
    const char* Text;
    uint8_t Type;
    // For strings this counts the closing zero byte, so CHAR(12) expects 13. A concatenation
    // counts it once: with Name at 31, Name || S10 expects 30 + 10 + 1 = 41. COALESCE takes the
    // widest argument, 51 here, wherever it stands in the list.
    uint32_t Size;
  } cases[] = {
      {"SUM(Age)", T::LargeInt, 8},       {"SUM(Small)", T::Integer, 4},   {"SUM(Ratio)", T::Float, 8},
      {"AVG(Small)", T::Float, 8},        {"AVG(Amount)", T::Bcd, 34},     {"COUNT(Name)", T::Integer, 4},
      {"MIN(Born)", T::Date, 4},          {"MAX(Stamp)", T::TimeStamp, 8}, {"UPPER(Name)", T::String, 31},
      {"LOWER(Notes)", T::Blob, 8},       {"SUBSTRING(Name FROM 2)", T::String, 31},
      {"POS('a' IN Name)", T::Integer, 4}, {"LENGTH(Name)", T::Integer, 4},
      {"COALESCE(S10, S50, S20)", T::String, 51}, {"IFNULL(Age THEN 1 ELSE 2)", T::Integer, 4},
      {"CAST(Age AS CHAR(12))", T::String, 13}, {"CAST(Name AS DECIMAL(10, 2))", T::Bcd, 34},
      {"EXTRACT(HOUR FROM '10:30')", T::Integer, 4}, {"ABS(Amount)", T::Bcd, 34},
      {"ROUND(Ratio TO 2)", T::Float, 8}, {"Name || S10", T::String, 41},
      {"Born - Born", T::Integer, 4},     {"Age / 2", T::Float, 8},        {"-Small", T::SmallInt, 2},
      {"IF(Age > 1 THEN Long || Long ELSE 'x')", T::String, 501},
  };
  // The cases are resolved as SQL because the Parse helper allows aggregates in that mode and not
  // in a filter.
  for (const TCase& c : cases) {
    TTree tree = Resolve(c.Text, table, true);
    EXPECT_EQ(tree->DataType, c.Type) << c.Text;
    EXPECT_EQ(tree->ValueSize, c.Size) << c.Text;
  }
  // No column stands beside this literal to give it a type, so EXTRACT itself must have its
  // argument read as a time.
  TTree extract = Resolve("EXTRACT(HOUR FROM '10:30')", table, true);
  EXPECT_EQ(extract->Arguments[0]->DataType, T::Time);
  // The loop above compares type and size alone, so the subtype of a memo result and the scale of
  // a decimal are checked separately here and below.
  TTree memo = Resolve("UPPER(Notes)", table, true);
  EXPECT_EQ(memo->SubType, ::SubType::Memo);
  TTree decimal = Resolve("CAST(Name AS DECIMAL(10, 2))", table, true);
  EXPECT_EQ(decimal->Scale, 2);
}

// In a condition a boolean standing alone becomes "= TRUE"; one compared
// with another value stays as it is.
TEST_F(ExprResolverTest, BooleansStandingAloneAreWrapped) {
  // The four texts put the boolean at the root, under NOT, and on either side of AND or OR, since
  // the wrapper has to be linked in at a different place for each.
  for (const char* text : {"Active", "NOT Active", "Active AND Age > 1", "Age > 1 OR Active"}) {
    TTree tree = Resolve(text, table);
    TExpToken* column = FindColumnToken(tree.Root);
    // In "Age > 1 OR Active" the column found from the root may be Age. The search then starts
    // again in the right operand, where Active stands.
    if (column->ColumnName != "Active") column = FindColumnToken(tree->Right);
    ASSERT_NE(column, nullptr) << text;
    // The wrapper is reached through the column's parent link, so this also checks that the link
    // was moved to the new comparison. For the bare "Active" that comparison is the root of the
    // tree.
    TExpToken* wrap = column->Parent;
    EXPECT_EQ(wrap->Kind, ExpKind::Binary) << text;
    EXPECT_EQ(wrap->Code, C::Equal) << text;
    EXPECT_EQ(wrap->Right->Kind, ExpKind::Constant) << text;
    EXPECT_EQ(wrap->Right->Text, "True") << text;
  }
  // If the column were wrapped here as well, the left operand would be a Binary node and not the
  // column itself.
  TTree compared = Resolve("Active = FALSE", table);
  EXPECT_EQ(compared->Left->Kind, ExpKind::Column);
  // For SQL the Resolve helper passes both trailing flags as false, so a lone boolean column
  // remains the root.
  TTree sql = Resolve("Active", table, true);
  EXPECT_EQ(sql->Kind, ExpKind::Column);
  // Wrapping depends on the boolean type and not on the node being a column: the CAST becomes the
  // left operand of the added comparison.
  TTree cast = Resolve("CAST(Age AS BOOLEAN)", table);
  EXPECT_EQ(cast->Kind, ExpKind::Binary);
  EXPECT_EQ(cast->Left->Code, C::Cast);
  EXPECT_TRUE(Evaluate(cast.Root, table).Bool());
}

TEST_F(ExprResolverTest, CommonArgumentTypes) {
  TTree both = Resolve("IF(Age > 1 THEN 'A' ELSE 'B')", table, true);
  // Unlike the literal in an SQL comparison, the string results of IF are offered to the binder
  // even in SQL. Bind records a name before looking it up, so the list holds names that match no
  // column too.
  EXPECT_EQ(table.Offered, (std::vector<std::string>{"Age", "A", "B"}));
  // The order of the arguments matters: a NULL in front of Age is refused as a mismatch, while the
  // same NULL after Age passes, as the empty message on the next line shows. With nothing but
  // NULLs a separate message applies.
  EXPECT_EQ(SqlError("COALESCE(NULL, Age)"), "Type mismatch between COALESCE expression arguments in SQL statement");
  EXPECT_EQ(SqlError("COALESCE(Age, NULL)"), "");
  EXPECT_EQ(SqlError("COALESCE(NULL, NULL)"),
            "At least one of the COALESCE expression arguments in SQL statement must be a non-NULL value");
  EXPECT_EQ(SqlError("IF(Age > 1 THEN Name ELSE 5)"), "Type mismatch between IF expression arguments in SQL statement");
}

TEST_F(ExprResolverTest, Messages) {
  // Operands are described by their node: column 'Age', constant 'x', function 'UPPER', expression
  // '+'. LIKE, IN and BETWEEN instead call the operand an expression whatever it is, and a NOT
  // becomes part of the operator's name.
  struct TCase {
    // Several cases sit just outside a limit: CHAR(0) and CHAR(300) around 1 to 250, a scale of 5
    // above 4, ROUND to 33 above 32, and BLOB subtype 4 in the gap between 3 and 5. Some functions
    // have two cases for one argument, because the type is checked apart from being a constant:
    // TEXTSEARCH refuses 1 for its type and Name for being a column.
    const char* Text;
    const char* Message;
  } cases[] = {
      {"Nope = 1", "Invalid column name 'Nope' or table correlation name '' specified in SQL statement"},
      {"H.Nope = 1", "Invalid column name 'Nope' or table correlation name 'H' specified in SQL statement"},
      {"-Name", "Type mismatch between '-' operator and 'Name' in SQL statement"},
      {"NOT Age", "Type mismatch between 'NOT' operator and 'Age' in SQL statement"},
      {"Age + Name", "Type mismatch between column 'Age' and column 'Name' in SQL statement"},
      {"(Age + 1) = 'x'", "Type mismatch between expression '+' and constant 'x' in SQL statement"},
      {"UPPER(Name) > 5", "Type mismatch between function 'UPPER' and constant '5' in SQL statement"},
      {"Age LIKE 'a%'", "Type mismatch between LIKE operator and expression 'Age' in SQL statement"},
      {"Name NOT LIKE 5", "Type mismatch between NOT LIKE operator and expression '5' in SQL statement"},
      {"Age IN (1, 'x')", "Type mismatch between IN operator and expression 'x' in SQL statement"},
      {"Age NOT BETWEEN 1 AND Name", "Type mismatch between NOT BETWEEN operator and expression 'Name' in SQL statement"},
      {"SUM(Name)", "SUM aggregate function must contain a numeric expression in SQL statement"},
      {"min(Active)", "MIN aggregate function must contain a numeric, date, time, or timestamp expression in SQL statement"},
      {"UPPER(Age)", "Type mismatch between UPPER function and function argument in SQL statement"},
      {"SUBSTRING(Age FROM 1)", "Expression argument of SUBSTRING function must be a string or memo in SQL statement"},
      {"SUBSTRING(Name FROM 'a')", "FROM argument of SUBSTRING function must be an integer value in SQL statement"},
      {"SUBSTRING(Name FROM 1 FOR Ratio)", "FOR argument of SUBSTRING function must be an integer value in SQL statement"},
      {"REPLACE('a' WITH 'b' IN Age)", "IN argument of REPLACE function must be a string or memo in SQL statement"},
      {"REPLACE(1 WITH 'b' IN Name)", "Type mismatch between REPLACE function and search string argument in SQL statement"},
      {"REPLACE('a' WITH 2 IN Name)", "Type mismatch between REPLACE function and replacement string argument in SQL statement"},
      {"POS('a' IN Age)", "Type mismatch between POS function and IN argument in SQL statement"},
      {"OCCURS(1 IN Name)", "Type mismatch between OCCURS function and search string argument in SQL statement"},
      {"TRIM(BOTH 'ab' FROM Name)", "Trim character argument of TRIM function must be a single character constant in SQL statement"},
      {"TRIM(LEADING ' ' FROM Age)", "FROM argument of TRIM function must be a string or memo in SQL statement"},
      {"LENGTH(Born)", "Type mismatch between LENGTH function and function argument in SQL statement"},
      {"CAST(Born AS INTEGER)", "Type mismatch between column 'Born' and AS argument in SQL statement"},
      {"CAST(Name AS CHAR(300))", "Length argument must be an integer greater than 0 and less than or equal to 250 in SQL statement"},
      {"CAST(Name AS CHAR(0))", "Length argument must be an integer greater than 0 and less than or equal to 250 in SQL statement"},
      {"CAST(Name AS DECIMAL(10, 5))", "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data type SQL statement"},
      {"CAST(Name AS BLOB(1, 4))", "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in SQL statement"},
      {"EXTRACT(YEAR FROM Age)", "FROM argument of EXTRACT function must be a date, time, or timestamp in SQL statement"},
      {"EXTRACT(YEAR FROM 'someday')", "FROM argument of EXTRACT function must be a date, time, or timestamp in SQL statement"},
      {"IF(Age THEN 1 ELSE 2)", "First expression argument of IF function must be a boolean type in SQL statement"},
      {"ABS(Name)", "Expression argument of ABS function must be an integer, floating-point, or BCD type in SQL statement"},
      {"ROUND(Age)", "Expression argument of ROUND function must be a floating-point or BCD type in SQL statement"},
      {"ROUND(Ratio TO Age)", "Decimal places argument of ROUND function must be an integer constant in SQL statement"},
      {"ROUND(Ratio TO 33)", "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in SQL statement"},
      {"TEXTSEARCH(1 IN Name)", "Type mismatch between TEXTSEARCH function and search text function argument in SQL statement"},
      {"TEXTSEARCH(Name IN Name)", "TEXTSEARCH search text function argument must be a string constant in SQL statement"},
      {"TEXTOCCURS('a' IN 'b')", "TEXTOCCURS function column argument must be a valid column name in SQL statement"},
      {"TEXTSEARCH('a' IN Age)", "Type mismatch between TEXTSEARCH function and column function argument in SQL statement"},
      {"LASTAUTOINC(5)", "Type mismatch between LASTAUTOINC function and table name function argument in SQL statement"},
      {"IDENT_CURRENT(Name)", "IDENT_CURRENT table name function argument must be a string constant in SQL statement"},
  };
  for (const TCase& c : cases) EXPECT_EQ(SqlError(c.Text), c.Message) << c.Text;
  // The same unknown name raises a different code in each mode, since the caller's error code is
  // passed through to the error.
  EXPECT_EQ(ErrorCodeOf([&] { Resolve("Nope", table); }), ZEFTAR_INVALIDFILTER);
  EXPECT_EQ(ErrorCodeOf([&] { Resolve("Nope", table, true); }), ZEFTAR_SQLPARSE);
  // The error context can still be read after the exception was caught. It holds the names that
  // Resolve handed to ResolveExpression, here from the SQL call just above.
  EXPECT_EQ(GetEngineErrorContext(eiTable), "Holders");
  EXPECT_EQ(GetEngineErrorContext(eiDatabase), "Data");
}

TEST_F(ExprResolverTest, WithoutBinderColumnsStayUnbound) {
  TTree tree(Parse("'Name' = 'x'"));
  // The call is written out because the Resolve helper always supplies a binder. The two true
  // flags are the ones it passes for a filter.
  ResolveExpression(ZEFTAR_INVALIDFILTER, "", "", "filter expression", tree.Root, nullptr, nullptr,
                    nullptr, true, true);
  EXPECT_EQ(tree->Left->Kind, ExpKind::Constant);
  EXPECT_TRUE(tree->Left->ColumnName.empty());
  EXPECT_EQ(tree->Left->Parent, tree.Root);
  TTree column(Parse("Name"));
  ResolveExpression(ZEFTAR_INVALIDFILTER, "", "", "filter expression", column.Root, nullptr, nullptr,
                    nullptr, true, true);
  EXPECT_EQ(column->Kind, ExpKind::Column);
  // Bind numbers columns from 1, so a field number of 0 marks a column that was not bound.
  EXPECT_EQ(column->FieldNumber, 0);
  // Evaluating an unbound column is refused.
  EXPECT_EQ(ErrorOf([&] {
              // The release is reached only if no error is raised, so a value returned against
              // expectation would fail the test without leaking.
              TExpToken* value = EvaluateExpression(column.Root, nullptr, nullptr, nullptr, 0, 0);
              ReleaseExpToken(value);
            }),
            "Internal error: Column 'Name' specified illegally");
}

// Column definitions of the SQL engine: a declared type without a value.
TEST_F(ExprResolverTest, DeclaredTypesWithoutAValue) {
  auto declared = [](uint8_t type, std::optional<int32_t> first, std::optional<int32_t> second,
                     uint8_t subType = 0) {
    // TTree owns the node from the start, so the tree is freed even when the check below raises an
    // error.
    TTree node(NewExpToken());
    node->Kind = ExpKind::Function;
    node->Code = C::Cast;
    node->DataType = type;
    node->SubType = subType;
    auto number = [](int32_t v) {
      TExpToken* n = NewExpToken();
      n->Kind = ExpKind::Constant;
      n->DataType = T::Integer;
      // The node is sized for four bytes before the number is copied into its value buffer.
      n->SetValueSize(4);
      std::memcpy(n->Value, &v, 4);
      return n;
    };
    // Slot 0 is where a CAST keeps its value. It is set to null so that the length, precision or
    // BLOB arguments keep their usual places at 1 and 2.
    node->SetArgument(0, nullptr);
    // This tests whether a number was given, not whether it is zero, so a declared 0 would still
    // reach the check.
    if (first) node->SetArgument(1, number(*first));
    if (second) node->SetArgument(2, number(*second));
    // The check runs directly, without ResolveExpression, and writes the resulting size, scale and
    // subtype into the node itself.
    CheckDataTypeArguments(ZEFTAR_SQLPARSE, "Data", "Holders", node.Root, "SQL statement");
    return node;
  };
  // A length of 20 gives 21 bytes with the closing zero, while Bytes adds none: 250 stays 250.
  // Without a length both types get a size of 10. The temporary tree lives until the end of the
  // statement, so its node can be read here.
  EXPECT_EQ(declared(T::String, 20, std::nullopt)->ValueSize, 21u);
  EXPECT_EQ(declared(T::String, std::nullopt, std::nullopt)->ValueSize, 10u);
  EXPECT_EQ(declared(T::Bytes, std::nullopt, std::nullopt)->ValueSize, 10u);
  EXPECT_EQ(declared(T::Bytes, 250, std::nullopt)->ValueSize, 250u);
  EXPECT_EQ(declared(T::Bcd, 10, 4)->Scale, 4);
  // With two BLOB arguments the second one selects the subtype. Without arguments a subtype
  // already set on the node is kept, as the Graphic case shows, but with neither the declaration
  // is refused, as the last case shows.
  EXPECT_EQ(declared(T::Blob, 1, 2)->SubType, ::SubType::Binary);
  EXPECT_EQ(declared(T::Blob, std::nullopt, std::nullopt, ::SubType::Graphic)->SubType, ::SubType::Graphic);
  EXPECT_EQ(declared(T::TimeStamp, std::nullopt, std::nullopt)->ValueSize, 8u);
  // 250 was accepted above, so 251 is the first length to be refused.
  EXPECT_EQ(ErrorOf([&] { declared(T::Bytes, 251, std::nullopt); }),
            "Length argument must be an integer greater than 0 and less than or equal to 250 in SQL statement");
  EXPECT_EQ(ErrorOf([&] { declared(T::Blob, std::nullopt, std::nullopt); }),
            "First BLOB type argument must be an integer in SQL statement");
}
