// Column lookup by qualified and unqualified names, the binders and
// column-value callbacks, the clause checks, and the preparation errors of
// ORDER BY, GROUP BY, DISTINCT, HAVING, INSERT and UPDATE.
#include <gtest/gtest.h>

#include <cstring>

#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionTree.h"
#include "tests/db/sql/SqlPrepareSupport.h"

namespace {

using T = TSqlPrepareFixture;

// Prepares short SQL statements through the shared fixture and inspects the query object that
// results, so most checks need no stored rows. The first tests follow names to source tables and
// result fields, then come the exact texts of preparation errors and the binding of GROUP BY,
// ORDER BY, INSERT and UPDATE targets. Later tests write straight into a source table's record
// buffer, bind a column token to it and evaluate that token. The last one checks that password and
// progress requests reach the callbacks set on the statement.
TEST_F(T, ColumnSourcesByQualifiedAndUnqualifiedNames) {
  TDataQuery& q = Prepare("SELECT h.Id FROM Holders h, Items It");
  TSourceTable* h = q.SourceTables[0].get();
  TSourceTable* it = q.SourceTables[1].get();
  // Receives the 1-based field number of the column found. Holders has Id and Name; Items has Seq,
  // Id, Name, Notes, Day and Qty, so Name is 2 in one table and 3 in the other.
  uint16_t n = 0;
  // Unqualified: the first table in source order that has the column.
  EXPECT_EQ(q.FindColumnSource("", "Name", n), h);
  EXPECT_EQ(n, 2);
  // Holders has no Qty, so the search moves on to Items, where it is the sixth field.
  EXPECT_EQ(q.FindColumnSource("", "qty", n), it);
  EXPECT_EQ(n, 6);
  // Qualified, without regard to case.
  EXPECT_EQ(q.FindColumnSource("iT", "NAME", n), it);
  EXPECT_EQ(n, 3);
  // A qualifier confines the search to its own table: Items has a Qty, but h.Qty must not fall
  // through to it.
  EXPECT_EQ(q.FindColumnSource("h", "Qty", n), nullptr);
  EXPECT_EQ(q.FindColumnSource("x", "Id", n), nullptr);
  EXPECT_EQ(q.FindColumnSource("", "Nope", n), nullptr);
  // The star matches a table rather than a column, so no field number is asked for; a blank
  // qualifier takes the first table.
  EXPECT_EQ(q.FindColumnSource("", "*"), h);
  EXPECT_EQ(q.FindColumnSource("IT", "*"), it);
  EXPECT_EQ(q.FindSourceTable(""), h);
  EXPECT_EQ(q.FindSourceTable("it"), it);
  EXPECT_EQ(q.FindSourceTable("Items"), nullptr);  // only its correlation name names it
}

// The tables end up in the order their joins reach them, the table every
// join starts from first, whatever order the FROM clause wrote them in.
TEST_F(T, SourceTablesTakeTheOrderOfTheirJoins) {
  // In the second case b.Seq = h.Id leads from h to b, and only then does a.Seq = b.Id lead from b
  // to a, giving h,b,a although a was written before b. In the last case the right outer join
  // makes a the starting table.
  struct Case {
    const char* sql;
    const char* order;
  } cases[] = {
      {"SELECT Id FROM Holders", "Holders"},
      {"SELECT h.Id FROM Holders h, Items a, Items b WHERE b.Seq = h.Id AND a.Seq = b.Id", "h,b,a"},
      {"SELECT h.Id FROM Items a, Holders h, Items b WHERE b.Id = h.Id AND a.Seq = b.Seq", "h,b,a"},
      {"SELECT h.Id FROM Holders h, Items a, Items b WHERE a.Id = b.Id AND h.Id = a.Seq", "h,a,b"},
      {"SELECT h.Id FROM Holders h RIGHT OUTER JOIN Items a ON h.Id = a.Id", "a,h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TDataQuery& q = Prepare(c.sql);
    std::string order;
    // A table without an alias has its own name as correlation name, which is why the first case
    // expects Holders.
    for (const auto& source : q.SourceTables) order += (order.empty() ? "" : ",") + source->CorrelationName;
    EXPECT_EQ(order, c.order);
  }
}

// The first argument says whether an aggregate may be matched by the column it works on; the last
// one, when not blank, limits the match to that table.
TEST_F(T, ResultFieldsByNameAliasAndAggregate) {
  TDataQuery& q = Prepare("SELECT Name AS Who, SUM(Qty) AS Total, Id FROM Items GROUP BY Name, Id");
  uint16_t n = 0;
  EXPECT_EQ(q.FindResultField(false, "Who", n, ""), q.ResultFields[0].get());
  EXPECT_EQ(n, 1);
  // The alias Who does not hide the source column: Name is still found, in any case, under its
  // table's name.
  EXPECT_EQ(q.FindResultField(false, "name", n, "items"), q.ResultFields[0].get());
  // An aggregate is found by its result name even when aggregates are
  // excluded, but not by its column's name.
  EXPECT_EQ(q.FindResultField(false, "Total", n, ""), q.ResultFields[1].get());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(q.FindResultField(false, "Qty", n, ""), nullptr);
  // With aggregates allowed, Qty leads to SUM(Qty), the second result field.
  EXPECT_EQ(q.FindResultField(true, "Qty", n, ""), q.ResultFields[1].get());
  // Id is a result column, but no source table is called x.
  EXPECT_EQ(q.FindResultField(true, "Id", n, "x"), nullptr);
}

TEST_F(T, ClauseAndResolutionErrors) {
  // Messages are compared whole, so the clause named at the end matters as much as the column. A
  // text constant keeps its own quotes inside the message's quotes, hence the doubled ones around
  // abc. A BLOB column is refused by number too: ORDER BY 2 reports the number, while GROUP BY 1
  // reports the column's name.
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT Id FROM Holders WHERE Id + 1", "WHERE or JOIN clause must be a boolean expression"},
      {"SELECT Id FROM Holders h WHERE h.Qty = 1",
       "Invalid column name 'Qty' or table correlation name 'h' specified in WHERE or JOIN clause"},
      {"SELECT h.Id FROM Holders h JOIN Items i ON h.Id = i.Nope",
       "Invalid column name 'Nope' or table correlation name 'i' specified in WHERE or JOIN clause"},
      {"SELECT COUNT(*) FROM Holders HAVING COUNT(Id) > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT Name, COUNT(*) AS N FROM Holders GROUP BY Name HAVING N + 1",
       "HAVING clause must be a boolean expression"},
      {"SELECT Id, Name FROM Holders ORDER BY 3", "Invalid column number '3' specified in ORDER BY clause"},
      {"SELECT Id, Notes FROM Items ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
      {"SELECT Id FROM Holders ORDER BY Name",
       "Invalid column name 'Name' or table correlation name '' specified in ORDER BY clause"},
      {"SELECT Id FROM Holders h ORDER BY x.Id",
       "Invalid column name 'Id' or table correlation name 'x' specified in ORDER BY clause"},
      {"SELECT Notes, COUNT(*) FROM Items GROUP BY Notes", "Invalid BLOB column 'Notes' specified in GROUP BY clause"},
      {"SELECT Notes, COUNT(*) FROM Items GROUP BY 1", "Invalid BLOB column 'Notes' specified in GROUP BY clause"},
      {"SELECT Id, COUNT(*) FROM Items GROUP BY 3", "Invalid column number '3' specified in GROUP BY clause"},
      {"SELECT Id, COUNT(*) FROM Items GROUP BY Qty",
       "Invalid column name 'Qty' or table correlation name '' specified in GROUP BY clause"},
      {"SELECT DISTINCT Id, Notes FROM Items", "Invalid BLOB column 'Notes' specified in DISTINCT clause"},
      {"INSERT INTO Holders VALUES (1)", "The number of values must match the number of table columns"},
      {"INSERT INTO Holders (Id, Nope) VALUES (1, 'a')",
       "Invalid column name 'Nope' or table correlation name '' specified in table columns"},
      {"INSERT INTO Holders VALUES ('abc', 'a')",
       "Type mismatch between column 'Id' and constant ''abc'' in update values"},
      {"INSERT INTO Items (Day) VALUES ('not a date')",
       "Date, time, or timestamp expression expected, instead found ''not a date'' in update values"},
      {"UPDATE Holders SET Id = Nope",
       "Invalid column name 'Nope' or table correlation name '' specified in update values"},
      {"DELETE FROM Holders WHERE Name", "WHERE or JOIN clause must be a boolean expression"},
  };
  // A failed expectation does not end the loop, so one run shows every statement whose message
  // differs.
  for (const Case& c : cases) EXPECT_EQ(Error(c.sql), c.message) << c.sql;
}

TEST_F(T, OrderAndGroupResolveToResultColumns) {
  // Who and N are result aliases and 1 is a position; all three must end up as 1-based result
  // column numbers.
  TDataQuery& q = Prepare("SELECT Name AS Who, COUNT(*) AS N FROM Holders GROUP BY Who ORDER BY N DESC, 1");
  EXPECT_EQ(q.GroupByFields[0]->ColumnNumber, 1);
  EXPECT_EQ(q.OrderByFields[0]->ColumnNumber, 2);
  EXPECT_EQ(q.OrderByFields[1]->ColumnNumber, 1);
  // GROUP BY drops DISTINCT; aggregates alone form one group.
  EXPECT_FALSE(Prepare("SELECT DISTINCT Name, COUNT(*) FROM Holders GROUP BY Name").Distinct);
  // No GROUP BY is written here, yet HasGroupBy is set, since the single group is handled as a
  // grouping.
  TDataQuery& one = Prepare("SELECT COUNT(*) FROM Holders");
  EXPECT_TRUE(one.AggregatesOnly);
  EXPECT_TRUE(one.HasGroupBy);
  EXPECT_TRUE(one.CountStarOnly);
  // A select list holding just a constant counts as aggregates only as well.
  EXPECT_TRUE(Prepare("SELECT 1 FROM Holders").AggregatesOnly);
}

TEST_F(T, InsertAndUpdateTargetsBindToTableFields) {
  TDataQuery& q = Prepare("INSERT INTO Items VALUES (1, 2, 'x', NULL, '2024-02-29', 3)");
  // Without a column list, each of the six table fields becomes a target in table order, so index
  // 4 is field number 5, Day.
  ASSERT_EQ(q.UpdateFields.size(), 6u);
  EXPECT_EQ(q.UpdateFields[4]->ColumnName, "Day");
  EXPECT_EQ(q.UpdateFields[4]->FieldNumber, 5);
  // Notes is a BLOB target, and that counts even though its value here is NULL.
  EXPECT_TRUE(q.HasBlobColumns);
  // The date text became the date's stored value at preparation.
  EXPECT_EQ(q.UpdateValues[4]->Value->DataType, DataType::Date);

  TDataQuery& u = Prepare("UPDATE Items SET qty = Id, NAME = 'y'");
  ASSERT_EQ(u.UpdateFields.size(), 2u);
  EXPECT_EQ(u.UpdateFields[0]->ColumnName, "Qty");  // as the table writes it
  EXPECT_EQ(u.UpdateFields[0]->ColumnText, "Qty");
  // Field numbers are the table's, not positions in the SET list: Name comes second in the list
  // but is field 3.
  EXPECT_EQ(u.UpdateFields[1]->FieldNumber, 3);
  EXPECT_EQ(u.UpdateValues[0]->Value->FieldNumber, 2);  // the column Id of the same row
}

TEST_F(T, SourceValuesComeFromTheTablesCurrentRecords) {
  TDataQuery& q = Prepare("SELECT Seq, Name, Notes FROM Items");
  TSourceTable& items = *q.SourceTables[0];
  // Preparation has already sized the buffer, so the test can fill it by hand as if a row had been
  // read.
  ASSERT_EQ(items.RecordBuffer.size(), items.Cursor->RecordBufferSize());
  uint8_t* record = items.RecordBuffer.data();
  items.Cursor->PutTableField(3, record, "Ann");
  // Seq is the auto-increment column; its number is set in the record directly instead of by a
  // field put.
  TDataCursor::SetRecordAutoIncValue(record, 7);

  // Evaluates one column against the current buffer. The column token must be bound before it is
  // evaluated and is released here; the returned token is a separate one that the caller must
  // release.
  auto value = [&](const char* column) {
    TExpToken* token = NewExpToken();
    token->Kind = ExpKind::Column;
    token->ColumnName = column;
    EXPECT_TRUE(TDataQuery::BindSourceColumn(&q, token));
    TExpToken* result = q.EvaluateSourceExpression(token);
    ReleaseExpToken(token);
    return result;
  };
  TExpToken* name = value("Name");
  EXPECT_STREQ(reinterpret_cast<const char*>(name->Value), "Ann");
  // Three letters plus the terminator.
  EXPECT_EQ(name->ValueSize, 4u);
  EXPECT_FALSE(name->IsNull);
  ReleaseExpToken(name);

  items.Cursor->PutTableField(3, record, "");
  name = value("Name");
  // An empty text still counts its terminator, so the size is 1 and not 0.
  EXPECT_EQ(name->ValueSize, 1u);
  ReleaseExpToken(name);

  TExpToken* seq = value("Seq");
  EXPECT_FALSE(seq->IsNull);
  ReleaseExpToken(seq);
  // A table without a current row (the open side of an outer join) reads
  // its auto-increment column as NULL.
  items.AtEnd = 1;
  // The record still holds the 7 set above, so the NULL comes from AtEnd alone.
  seq = value("Seq");
  EXPECT_TRUE(seq->IsNull);
  ReleaseExpToken(seq);

  TExpToken* notes = value("Notes");
  EXPECT_TRUE(notes->IsNull);
  ReleaseExpToken(notes);
}

TEST_F(T, AMemoValueHasItsSizePlusATerminator) {
  // The second argument asks for a live result.
  TDataQuery& q = Prepare("SELECT Notes FROM Items", true);
  TSourceTable& items = *q.SourceTables[0];
  items.AllocateRecordBuffer();
  // Taken after the allocation, because it points into the buffer that call sets up.
  uint8_t* record = items.RecordBuffer.data();
  uint32_t size = 0;
  // The memo, field 4, has to be open before bytes are put into it; the later steps depend on both
  // calls, so a failure ends the test here.
  ASSERT_EQ(items.Cursor->OpenBlob(4, record, 2, true, false, size), 0);
  ASSERT_EQ(items.Cursor->PutBlob(4, record, 0, "memo text", 9, true), 0);
  TExpToken* token = NewExpToken();
  token->Kind = ExpKind::Column;
  token->ColumnName = "Notes";
  ASSERT_TRUE(TDataQuery::BindSourceColumn(&q, token));
  TExpToken* value = q.EvaluateSourceExpression(token);
  EXPECT_FALSE(value->IsNull);
  // Nine characters and the terminator.
  EXPECT_EQ(value->ValueSize, 10u);
  EXPECT_STREQ(reinterpret_cast<const char*>(value->Value), "memo text");
  ReleaseExpToken(value);
  ReleaseExpToken(token);
  EXPECT_EQ(items.Cursor->FreeBlob(4, record, true), 0);
}

TEST_F(T, PasswordAndProgressGoToTheStatement) {
  TDataQuery& q = Prepare("SELECT Id FROM Holders");
  // With no callback set, the request is answered with false.
  EXPECT_FALSE(q.RequestPassword());
  int asked = 0;
  statement->SetPasswordCallback([&](TQueryStatement& s) {
    EXPECT_EQ(&s, statement.get());
    // Counts the call and answers true, which becomes the result of RequestPassword.
    return ++asked, true;
  });
  EXPECT_TRUE(q.RequestPassword());
  EXPECT_EQ(asked, 1);
  uint8_t abort = 0;
  q.ReportProgress(50, abort);  // no callback: nothing happens
  EXPECT_EQ(abort, 0);
  std::vector<uint16_t> seen;
  statement->SetProgressCallback([&](TQueryStatement&, uint16_t percent, uint8_t& stop) {
    seen.push_back(percent);
    // Writes through to the caller's abort flag, so 40 leaves it at 0 and 100 sets it to 1.
    stop = percent >= 100;
  });
  q.ReportProgress(40, abort);
  EXPECT_EQ(abort, 0);
  q.ReportProgress(100, abort);
  EXPECT_EQ(abort, 1);
  // The 50 reported before the callback was set is not delivered later.
  EXPECT_EQ(seen, (std::vector<uint16_t>{40, 100}));
}

}  // namespace
