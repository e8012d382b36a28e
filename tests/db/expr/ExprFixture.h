/*
 * Gives each test a fresh in-memory table of one row and short ways to run an expression over it.
 * Text is resolved against the table's columns, in SQL or filter mode, and the resulting tree is
 * evaluated on the row; the error helpers stop after resolving. The row is filled before the test
 * body runs, so a test may replace a cell and evaluate the same tree again.
 */
#pragma once
// The table most expression tests run against.
#include "tests/db/expr/ExprTestSupport.h"

namespace exprtest {

class ExprTableTest : public ::testing::Test {
 protected:
  TMemTable table;

  void SetUp() override {
    table.Add({"Name", T::String, 31}, TextImage("Smith"));
    table.Add({"Smith", T::String, 31}, TextImage("column Smith"));
    table.Add({"Age", T::Integer, 4}, Image(int32_t(40)));
    table.Add({"Small", T::SmallInt, 2}, Image(int16_t(3)));
    table.Add({"Units", T::Word, 2}, Image(uint16_t(3)));
    table.Add({"Big", T::LargeInt, 8}, Image(int64_t(3)));
    // The amount counts ten-thousandths, so 125000 is 12.50.
    table.Add({"Amount", T::Bcd, 34, 0, 2}, BcdImage(125000, 2));
    table.Add({"Ratio", T::Float, 8}, Image(2.25));
    table.Add({"Born", T::Date, 4}, DateImage("2024-03-04"));
    table.Add({"Start", T::Time, 4}, TimeImage("10:30:15"));
    table.Add({"Stamp", T::TimeStamp, 8}, StampImage("2024-03-07 13:15:20"));
    table.Add({"Active", T::Boolean, 2}, Image(uint16_t(1)));
    table.Add({"Notes", T::Blob, 8, ::SubType::Memo}, TextImage("memo text"));
    table.Add({"Photo", T::Blob, 8, ::SubType::Graphic}, TImage{1, 2, 3});
    table.Add({"S10", T::String, 11}, TextImage("ten"));
    table.Add({"S50", T::String, 51}, TextImage("fifty"));
    table.Add({"S20", T::String, 21}, TextImage("twenty"));
    // 250 characters and the terminator fill the 251 bytes exactly.
    table.Add({"Long", T::String, 251}, TextImage(std::string(250, 'L')));
  }

  TResult Sql(const std::string& text) {
    TTree tree = Resolve(text, table, true);
    return Evaluate(tree.Root, table);
  }
  TResult Filter(const std::string& text) {
    TTree tree = Resolve(text, table, false);
    return Evaluate(tree.Root, table);
  }
  // Catches errors from resolving; evaluation is not reached here.
  std::string SqlError(const std::string& text) {
    return ErrorOf([&] { Resolve(text, table, true); });
  }
  std::string FilterError(const std::string& text) {
    return ErrorOf([&] { Resolve(text, table, false); });
  }
};

}  // namespace exprtest
