// SELECT statements into query objects, and the complaints of bad ones.
#include "SqlTestSupport.h"

#include "db/expr/ExpressionLiterals.h"

namespace sqltest {
namespace {

// Each test hands SQL text to Parse and inspects the TDataQuery it returns, either field by field
// or as the one-line text that Describe builds from it. Error gives the complaint of a statement
// that does not parse. The objects behind a query, such as its parameters, its lexer and the other
// queries of the same text, are reached through statement_. The next Parse sets statement_ up
// anew, so the tests finish with one returned reference before they parse again. The class adds
// nothing to TSqlFixture but a name for this group of tests.
class SelectParseTest : public TSqlFixture {};

// One row of a table-driven test. Text is the SQL to parse; what Expected holds depends on the
// test: a description of the query, the same statement with its keywords in upper case, or the
// complaint.
struct TCase {
  const char* Text;
  const char* Expected;
};

// Compares whole statements through their descriptions. "star" appears when the list is a lone "*"
// or "t.*", not for "*, a". The numbers are kinds: SUM, AVG and COUNT show as agg1, agg5 and agg6,
// and inner, left and right joins as join1, join2 and join3. An ORDER BY or TOP after the last
// UNION part is described on the first query, as in "order=1 top=3 UNION".
TEST_F(SelectParseTest, StatementsParseIntoTheirQueryObjects) {
  // Braces mark an item kept as expression text, so "a + 1" gives {a + 1} while a plain column is
  // shown by name alone. Brackets and double quotes around a table name are dropped. The spelling
  // of the expected text matters to the last blank: ">=" in a condition is described as "> =".
  const TCase cases[] = {
      {"SELECT * FROM t", "SELECT items=* star from=t"},
      {"SELECT t.* FROM t", "SELECT items=t.* star from=t"},
      {"SELECT *, a FROM t", "SELECT items=*,a from=t"},
      {"select a, b AS x, c y, t.d FROM t;", "SELECT items=a,b as x,c as y,t.d from=t"},
      {"SELECT ALL a FROM t", "SELECT items=a from=t"},
      {"SELECT DISTINCT m.a, [order] FROM [My Table] m WHERE m.a = 1",
       "SELECT DISTINCT items=m.a,order from=My Table m where=(m.a = 1)"},
      // An alias written as a correlation name and a name takes the name.
      {"SELECT a AS t.b FROM t", "SELECT items=a as b from=t"},
      // Only INTO and FROM end a select item; WHERE is an alias there.
      {"SELECT a WHERE FROM t", "SELECT items=a as WHERE from=t"},
      {"SELECT a + 1 AS total, UPPER(b) FROM t", "SELECT items={a + 1} as total,{UPPER(b)} from=t"},
      {"SELECT COUNT(*) AS n, SUM(a * 2), AVG(b) FROM t GROUP BY c, 2 HAVING COUNT(a) > 1 "
       "ORDER BY 1 DESC, t.c ASC NOCASE TOP 10",
       "SELECT items=agg6:* as n,agg1:{SUM(a * 2)},agg5:b from=t group=c,2 having=(COUNT[a] > 1) "
       "order=1 DESC,t.c NOCASE top=10"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.id = b.id INNER JOIN c x ON x.k = b.k WHERE a.v > ?",
       "SELECT items=* star from=a,b,c x join2(b ON (a.id = b.id)) join1(x ON (x.k = b.k)) multi where=(a.v > ?)"},
      {"SELECT * FROM a RIGHT JOIN b ON a.i = b.i JOIN c ON c.i = a.i",
       "SELECT items=* star from=a,b,c join3(b ON (a.i = b.i)) join1(c ON (c.i = a.i)) multi"},
      {"SELECT * FROM (a JOIN b ON a.i = b.i), c", "SELECT items=* star from=a,b,c join1(b ON (a.i = b.i)) multi"},
      {"SELECT * FROM ((a JOIN b ON a.i = b.i) JOIN c ON c.i = b.i)",
       "SELECT items=* star from=a,b,c join1(b ON (a.i = b.i)) join1(c ON (c.i = b.i)) multi"},
      // FULL is no exclusion: after a table it is the correlation name.
      {"SELECT * FROM t FULL", "SELECT items=* star from=t FULL"},
      {"SELECT a FROM t UNION SELECT b FROM u UNION ALL (SELECT c FROM v) ORDER BY 1 TOP 3",
       "SELECT items=a from=t order=1 top=3 UNION SELECT items=b from=u UNION ALL SELECT items=c from=v"},
      {"(SELECT a FROM t) UNION ALL SELECT b FROM u", "SELECT items=a from=t UNION ALL SELECT items=b from=u"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c = ?) AND d = ?",
       "SELECT items=a from=t where=(IN[a (SELECT)] AND (d = ?))"},
      {"SELECT a INTO \"Result\" FROM t", "SELECT items=a into=Result from=t"},
      {"SELECT a INTO MEMORY FROM t", "SELECT items=a into=MEMORY: from=t"},
      {"SELECT a INTO MEMORY r FROM t", "SELECT items=a into=MEMORY:r from=t"},
      {"SELECT a INTO dir\\r FROM t", "SELECT items=a into=dir\\r from=t"},
      {"SELECT a FROM MEMORY m", "SELECT items=a from=MEMORY:m"},
      {"SELECT a FROM t TOP 5 WITH LOCKS LANGUAGE 'ANSI Standard' SORT 'Default Order' ENCRYPTED WITH 'pw' "
       "NOJOINOPTIMIZE",
       "SELECT items=a from=t top=5 locks lang=0 sort=0 encrypted=pw nojoinopt"},
      {"SELECT a FROM t ENCRYPTED WITH ''", "SELECT items=a from=t encrypted=(none)"},
      // Keywords are words only where a parser asks for them, and never in quotes.
      {"SELECT \"FROM\", [WHERE] FROM \"ORDER\" \"GROUP\" WHERE \"GROUP\".\"FROM\" = 'SELECT'",
       "SELECT items={\"FROM\"},WHERE from=ORDER GROUP where=(GROUP.FROM = 'SELECT')"},
      // The application's own queries.
      {"SELECT * FROM TXNS T WHERE T.\"Datestamp\" BETWEEN ? AND ? ORDER BY T.\"DATESTAMP\"",
       "SELECT items=* star from=TXNS T where=BETWEEN[T.Datestamp ? ?] order=T.DATESTAMP"},
      {"SELECT * FROM TXNS T WHERE T.\"Datestamp\" >= ? ORDER BY T.\"DATESTAMP\"",
       "SELECT items=* star from=TXNS T where=(T.Datestamp > = ?) order=T.DATESTAMP"},
      {"SELECT * FROM txns t\rWHERE t.\"Datestamp\" < ?", "SELECT items=* star from=txns t where=(t.Datestamp < ?)"},
      {"select * from users u where u.\"Access Level\" = 2",
       "SELECT items=* star from=users u where=(u.Access Level = 2)"},
  };
  // The rows run in one test on one fixture, so a row also shows that nothing is carried over from
  // the statement before it, such as a TOP count or a join.
  for (const TCase& c : cases) {
    // Describe's text alone may not tell which row failed, so the trace adds the SQL to any
    // failure reported inside the loop body.
    SCOPED_TRACE(c.Text);
    TDataQuery& query = Parse(c.Text);
    EXPECT_EQ(Describe(query), c.Expected);
  }
}

TEST_F(SelectParseTest, SelectItemsKeepTheirKindTextAndAlias) {
  // Five kinds of item in one list: an aggregate over a plain column, an aggregate over an
  // expression, a column with a written alias, a bracketed column without one, and a double-quoted
  // string.
  TDataQuery& q = Parse("SELECT COUNT(name), SUM(a * 2) s, a AS a, [b], \"c\" FROM t");
  ASSERT_EQ(q.ResultFields.size(), 5u);
  const TResultField& count = *q.ResultFields[0];
  EXPECT_EQ(count.AggregateKind, AggregateKind::Count);
  // An aggregate over a bare column is not an expression: the kind and the column name are enough
  // to describe it. SUM(a * 2) below has no single column to name, so it counts as one.
  EXPECT_EQ(count.IsExpression, 0);
  EXPECT_EQ(count.ColumnName, "name");
  EXPECT_EQ(count.Alias, "");  // named when the select list is expanded
  const TResultField& sum = *q.ResultFields[1];
  EXPECT_EQ(sum.IsExpression, 1);
  // The text includes the aggregate call itself, not just its argument.
  EXPECT_EQ(sum.ExpressionText, "SUM(a * 2)");
  EXPECT_EQ(sum.Alias, "s");
  // A flag and not a count: it is 1 although both the SUM and the quoted "c" are expressions.
  EXPECT_EQ(q.HasExpressionColumns, 1);
  // An alias equal to the column name is still an alias written.
  EXPECT_EQ(q.ResultFields[2]->Alias, "a");
  // AliasIsDefault separates "a AS a" from a bare "a", which the alias text alone could not do, as
  // both have the alias "a".
  EXPECT_EQ(q.ResultFields[2]->AliasIsDefault, 0);
  EXPECT_EQ(q.ResultFields[3]->ColumnName, "b");
  // Without a written alias a plain column takes its own name, and the flag below records that
  // nobody wrote it.
  EXPECT_EQ(q.ResultFields[3]->Alias, "b");
  EXPECT_EQ(q.ResultFields[3]->AliasIsDefault, 1);
  // A double-quoted string is a constant, named as a column only by preparation.
  EXPECT_EQ(q.ResultFields[4]->IsExpression, 1);
  EXPECT_EQ(q.ResultFields[4]->ExpressionText, "\"c\"");
  EXPECT_EQ(q.HasAverage, 0);
  // This parses a new statement, so it has to stay after the last use of q.
  EXPECT_EQ(Parse("SELECT AVG(a) FROM t").HasAverage, 1);
}

// Keywords in any case parse as in upper case; names with letters from 0x80
// up next to them stay names, their bytes as written.
TEST_F(SelectParseTest, KeywordsInAnyCaseParseAsInUpperCase) {
  // Here Expected is SQL as well, not a description. Both texts of a row are parsed and their
  // descriptions compared. In the last row the bytes \xE9 and \xC9 stand right beside keywords and
  // must neither end a name early nor be changed.
  const TCase cases[] = {
      {"select a from t where a = 1 order by a desc", "SELECT a FROM t WHERE a = 1 ORDER BY a DESC"},
      {"SeLeCt DiStInCt a FrOm t GrOuP bY a HaViNg CoUnT(a) > 1",
       "SELECT DISTINCT a FROM t GROUP BY a HAVING COUNT(a) > 1"},
      {"select * from a Left Outer Join b on a.i = b.i inner join c x on x.k = b.k",
       "SELECT * FROM a LEFT OUTER JOIN b ON a.i = b.i INNER JOIN c x ON x.k = b.k"},
      {"select a from t where a between ? and ? or a in (select b from u) union all select c from v",
       "SELECT a FROM t WHERE a BETWEEN ? AND ? OR a IN (SELECT b FROM u) UNION ALL SELECT c FROM v"},
      {"select caf\xE9, \xC9t\xE9 from caf\xC9 where caf\xE9 = 1 order by \xC9t\xE9 top 2",
       "SELECT caf\xE9, \xC9t\xE9 FROM caf\xC9 WHERE caf\xE9 = 1 ORDER BY \xC9t\xE9 TOP 2"},
  };
  // An expression keeps its words as written: the descriptions are compared
  // with ASCII letters in upper case (the names are the same in each pair).
  const auto upper = [](std::string s) {
    // The range test leaves bytes from 0x80 up alone whether char is signed or not: they are
    // either negative or greater than 'z'. A toupper that follows the locale might turn \xE9 into
    // \xC9 and hide a name that the parser had changed.
    for (char& ch : s)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return s;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // The description is kept as a string before the second Parse, because both statements go
    // through the same statement_.
    const std::string expected = Describe(Parse(c.Expected));
    EXPECT_EQ(upper(Describe(Parse(c.Text))), upper(expected));
  }
}

// The last separator, slash or back slash, divides the folder from the table. The extension is
// dropped in either case, so "cust.DAT" becomes cust and "mem.dat" becomes mem.
TEST_F(SelectParseTest, TableReferencesSplitIntoDatabaseAndTable) {
  // With the C++ escapes removed the last reference reads d\"t.DAT": a bare folder, a back slash,
  // then a quoted table name. The quotes may thus cover the whole path or just its last part.
  TDataQuery& q = Parse("SELECT * FROM plain, \"other/dir\\cust.DAT\" c, MEMORY \"x\\mem.dat\" m, d\\\"t.DAT\"");
  ASSERT_EQ(q.SourceTables.size(), 4u);
  EXPECT_EQ(q.SourceTables[0]->DatabaseName, "/data/");  // the statement's directory
  EXPECT_EQ(q.SourceTables[0]->TableName, "plain");
  // With no correlation name written, the table name stands in for it.
  EXPECT_EQ(q.SourceTables[0]->CorrelationName, "plain");
  EXPECT_EQ(q.SourceTables[1]->DatabaseName, "other/dir");
  EXPECT_EQ(q.SourceTables[1]->TableName, "cust");
  EXPECT_EQ(q.SourceTables[1]->CorrelationName, "c");
  // The MEMORY keyword decides the database, so the folder x written before the table name is not
  // kept.
  EXPECT_EQ(q.SourceTables[2]->DatabaseName, "Memory");
  EXPECT_EQ(q.SourceTables[2]->TableName, "mem");
  EXPECT_EQ(q.SourceTables[3]->DatabaseName, "d");
  EXPECT_EQ(q.SourceTables[3]->TableName, "t");
  // The default correlation name is taken after the extension has been removed: t, not t.DAT.
  EXPECT_EQ(q.SourceTables[3]->CorrelationName, "t");
  // Every back slash inside a folder becomes a slash, not only the last one.
  TDataQuery& r = Parse("SELECT * FROM \"a\\b/c\\t\" x");
  ASSERT_EQ(r.SourceTables.size(), 1u);
  // The folder here is a\b/c. The last back slash splits off t, and the one between a and b is
  // turned into a slash.
  EXPECT_EQ(r.SourceTables[0]->DatabaseName, "a/b/c");
  EXPECT_EQ(r.SourceTables[0]->TableName, "t");
  EXPECT_EQ(r.SourceTables[0]->CorrelationName, "x");
}

TEST_F(SelectParseTest, SubSelectsAndUnionPartsAreQueriesOfTheStatement) {
  TDataQuery& q = Parse("SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c = ?) AND d = ?");
  // The statement owns a flat list of queries with the outer one first, so the sub-select is at
  // index 1.
  ASSERT_EQ(statement_->Queries.size(), 2u);
  TDataQuery& sub = *statement_->Queries[1];
  EXPECT_EQ(sub.IsSubQuery, 1);
  EXPECT_EQ(Describe(sub), "SELECT items=b from=u where=(u.c = ?)");
  // The top of the condition is the AND, and its left side is the IN. The IN's arguments are the
  // tested column and then the sub-select, whose token points to the query in the statement's list
  // and not to a copy.
  EXPECT_EQ(q.WhereExpression->Left->GetArgument(1)->SubQuery, &sub);
  // Parameters in order of appearance, the sub-select's first.
  ASSERT_EQ(statement_->Parameters.size(), 2u);
  // The list holds the very tokens of the expression trees, so these are pointer comparisons. For
  // "d = ?" the path is the AND's right side, then the right side of that comparison.
  EXPECT_EQ(statement_->Parameters[0], sub.WhereExpression->Right);
  EXPECT_EQ(statement_->Parameters[1], q.WhereExpression->Right->Right);

  // From here on q and sub are no longer used. The count of 3 below, not 5, shows that the new
  // statement starts with an empty list.
  TDataQuery& u = Parse("SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v");
  ASSERT_EQ(statement_->Queries.size(), 3u);
  TDataQuery* second = statement_->Queries[1].get();
  TDataQuery* third = statement_->Queries[2].get();
  EXPECT_EQ(u.UnionQuery, second);
  // UnionAll describes the link to the following query, not the one before: the first query has 0
  // for its plain UNION, and the second has 1 for the UNION ALL that leads to the third.
  EXPECT_EQ(u.UnionAll, 0);
  EXPECT_EQ(second->IsUnionPart, 1);
  EXPECT_EQ(second->UnionMaster, &u);
  EXPECT_EQ(second->UnionQuery, third);
  EXPECT_EQ(second->UnionAll, 1);
  // UnionMaster is the query just before in the chain, not the first one. Reaching the first from
  // the third takes two steps.
  EXPECT_EQ(third->UnionMaster, second);
  for (auto& query : statement_->Queries) EXPECT_EQ(query->RequestLive, 1);
}

// The sub-select parses clauses of its own and changes the context name that complaints quote. The
// outer name must be put back afterwards, or the SUM here would be reported against the wrong
// clause.
TEST_F(SelectParseTest, ContextNameReturnsAfterASubSelect) {
  // The condition after a sub-select still complains as the WHERE clause.
  EXPECT_EQ(Error("SELECT a FROM t WHERE a IN (SELECT b FROM u) AND SUM(c) > 1"),
            "Aggregate functions are not allowed in WHERE clause");
  // The name is back at its outermost value even though the parse ended in an error inside the
  // WHERE clause.
  EXPECT_EQ(statement_->Lexer->ContextName, "SQL statement");
}

// Messages are compared in full, wording and quotes included. The quoted text is the token at
// which parsing stopped, without its own quotes or brackets, and '' means the end of the text.
// That token can come later than expected: in "SELECT a AS FROM t" the word FROM is taken as the
// alias, so the complaint names t. Correlation names clash whatever their case, and the later
// spelling is quoted: "t x, u X" reports 'X'.
TEST_F(SelectParseTest, BadStatementsGiveTheirExactComplaints) {
  const TCase cases[] = {
      {"", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found ''"},
      {"  /* nothing */  ", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found ''"},
      {"[SELECT] a FROM t", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found 'SELECT'"},
      {"\"SELECT\" a FROM t", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found 'SELECT'"},
      {"(INSERT INTO t VALUES (1))", "SELECT keyword expected, instead found 'INSERT'"},
      {"CREATE VIEW v", "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, instead found 'VIEW'"},
      {"ALTER INDEX i", "TABLE keyword expected, instead found 'INDEX'"},
      {"DROP VIEW v", "TABLE or INDEX keyword expected, instead found 'VIEW'"},
      {"START WORK", "TRANSACTION keyword expected, instead found 'WORK'"},
      {"DELETE FROM t WHERE a = 1 SELECT a FROM t", "End of DELETE statement expected, instead found 'SELECT'"},
      {"SELECT a", "FROM keyword expected, instead found ''"},
      {"SELECT a AS FROM t", "FROM keyword expected, instead found 't'"},
      {"SELECT a AS 1 FROM t", "Symbol or string expected after AS keyword, instead found '1'"},
      {"SELECT a AS x.? FROM t", "Symbol or string expected after table correlation name, instead found '?'"},
      {"SELECT , a FROM t", "Source column expression is empty"},
      {"SELECT ? FROM t", "Parameters are not allowed in source column expression"},
      {"SELECT a FROM t WHERE a IN (SELECT ? FROM u)", "Parameters are not allowed in source column expression"},
      {"SELECT a + SUM(b) FROM t", "Aggregate functions cannot be used within expressions"},
      {"SELECT SUM(MAX(a)) FROM t", "Aggregate functions cannot be nested"},
      {"SELECT a FROM", "Table name expected after FROM keyword, instead found ''"},
      {"SELECT a FROM t, 5", "Table name expected after FROM keyword, instead found '5'"},
      {"SELECT a FROM d\\", "Table name expected after FROM keyword, instead found ''"},
      {"SELECT a FROM t AS 5", "Symbol or string expected after AS keyword, instead found '5'"},
      {"SELECT a FROM t, t", "Duplicate table correlation name 't' found in source tables"},
      {"SELECT a FROM t x, u X", "Duplicate table correlation name 'X' found in source tables"},
      {"SELECT a FROM t JOIN t ON 1 = 1", "Duplicate table correlation name 't' found in source tables"},
      {"SELECT a FROM t INNER u", "JOIN keyword expected after INNER keyword, instead found 'u'"},
      {"SELECT a FROM t LEFT OUTER u", "JOIN keyword expected after LEFT or OUTER keyword, instead found 'u'"},
      {"SELECT a FROM t RIGHT x", "JOIN keyword expected after RIGHT or OUTER keyword, instead found 'x'"},
      {"SELECT a FROM t JOIN u ON t.a = u.a FULL JOIN v ON 1 = 1",
       "Full outer joins are currently not supported in SQL SELECT statements"},
      {"SELECT a FROM t JOIN 5", "Table name expected after JOIN keyword, instead found '5'"},
      {"SELECT a FROM t JOIN u x y", "ON keyword expected in JOIN clause, instead found 'y'"},
      {"SELECT a FROM t JOIN u ON", "JOIN clause is empty"},
      {"SELECT a FROM t JOIN u ON COUNT(a) = 1", "Aggregate functions are not allowed in JOIN clause"},
      {"SELECT a FROM t JOIN u ON a IN (SELECT b FROM v)", "Sub-select queries are not allowed in JOIN clause"},
      {"SELECT a FROM (t JOIN u ON t.a = u.a", "Mismatched join parentheses"},
      {"SELECT a FROM (t)", "End of SELECT statement expected, instead found ')'"},
      {"SELECT a FROM t WHERE", "WHERE clause is empty"},
      {"SELECT a FROM t WHERE SUM(a) > 1", "Aggregate functions are not allowed in WHERE clause"},
      {"SELECT a FROM t WHERE a = 'x", "Missing single quote after 'x' in WHERE clause"},
      {"SELECT a FROM t GROUP a", "BY keyword expected after GROUP keyword, instead found 'a'"},
      {"SELECT a FROM t GROUP BY ?", "Column name or column number expected in GROUP BY clause, instead found '?'"},
      {"SELECT a FROM t HAVING", "HAVING clause is empty"},
      {"SELECT a FROM t GROUP BY a HAVING a LIKE 'x'",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in HAVING clause"},
      {"SELECT a FROM t GROUP BY a HAVING a > ?", "Parameters are not allowed in HAVING clause"},
      {"SELECT a FROM t ORDER a", "BY keyword expected after ORDER keyword, instead found 'a'"},
      {"SELECT a FROM t ORDER BY 1.5", "Column name or column number expected in ORDER BY clause, instead found '1.5'"},
      {"SELECT a FROM t TOP x", "Integer value expected after TOP keyword, instead found 'x'"},
      {"SELECT a FROM t WITH x", "LOCKS keyword expected after WITH keyword, instead found 'x'"},
      {"SELECT a FROM t WITH LOCKS TOP 5", "End of SELECT statement expected, instead found 'TOP'"},
      {"SELECT a FROM t LANGUAGE 'Klingon'", "Invalid language constant 'Klingon' specified after LANGUAGE keyword"},
      {"SELECT a FROM t LANGUAGE 'ANSI Standard' SORT 'Phone'", "Invalid sort constant 'Phone' specified after SORT keyword"},
      {"SELECT a FROM t ENCRYPTED 'x'", "WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
      {"(SELECT a FROM t", "Right parentheses expected after SELECT statement, instead found ''"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", "You cannot use an ORDER BY clause within a UNIONed query"},
      {"SELECT a FROM t UNION SELECT b INTO r FROM u", "The INTO clause can only be used with the master query"},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO r FROM u)", "The INTO clause can only be used with the master query"},
      {"SELECT a INTO 5 FROM t", "Result table name expected in INTO clause, instead found '5'"},
      // Only a query may follow UNION.
      {"SELECT a FROM t UNION DELETE FROM u", "SELECT keyword expected, instead found 'DELETE'"},
      {"SELECT a FROM t UNION (DELETE FROM u)", "SELECT keyword expected, instead found 'DELETE'"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the rows that differ, each with its
  // SQL.
  for (const TCase& c : cases) EXPECT_EQ(Error(c.Text), c.Expected) << c.Text;
}

// A number that does not fit raises EConvertError instead of giving one of the complaints above.
// 2147483647, the largest signed 32-bit value, is still accepted.
TEST_F(SelectParseTest, NumbersBeyond32BitsAreConversionFailures) {
  EXPECT_THROW(Parse("SELECT a FROM t TOP 99999999999"), EConvertError);
  EXPECT_EQ(Parse("SELECT a FROM t TOP 2147483647").TopCount, 2147483647);
  // A select-list position too large for any list names none.
  EXPECT_EQ(Parse("SELECT a FROM t ORDER BY 70000").OrderByFields[0]->ColumnNumber, 65535);
}

TEST_F(SelectParseTest, LongNamesAndTextsAreCutTo255Characters) {
  std::string longName(300, 'n');
  // The "+ 1" makes the item an expression, so that its text is stored too: 300 characters of name
  // and 4 more, 304 in all. The alias and the table name are 300 each, and all three come out at
  // 255 without an error.
  TDataQuery& q = Parse("SELECT " + longName + " + 1 AS [" + longName + "] FROM [" + longName + "]");
  EXPECT_EQ(q.ResultFields[0]->Alias.size(), 255u);
  EXPECT_EQ(q.ResultFields[0]->ExpressionText.size(), 255u);
  EXPECT_EQ(q.SourceTables[0]->TableName.size(), 255u);
}

}  // namespace
}  // namespace sqltest
