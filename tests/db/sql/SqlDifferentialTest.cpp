// A corpus of queries run on this engine and on SQLite over the same rows,
// with the results compared. Where this engine answers differently by
// design, the case is kept out of the corpus and its own answer asserted
// on its own:
//   - comparisons with NULL are false (two-valued), so NOT (x = 3) holds
//     for a NULL x;
//   - an empty string is NULL;
//   - / divides exactly (7 / 2 = 3.5);
//   - AVG over only NULLs is 0.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/db/sql/SqlChangeSupport.h"

namespace {

// The rows both databases start from; NULL is written NULL.
const char* const kSetup[] = {
    "CREATE TABLE p (id INTEGER, grp INTEGER, name CHAR(10), amount FLOAT, qty INTEGER)",
    "CREATE TABLE q (grp INTEGER, label CHAR(10))",
    "CREATE TABLE one (x INTEGER)",
    "INSERT INTO one VALUES (1)",
    "INSERT INTO p VALUES (1, 1, 'ann', 2.5, 3)",
    "INSERT INTO p VALUES (2, 1, 'bob', 4, NULL)",
    "INSERT INTO p VALUES (3, 2, 'cy', 1.25, 7)",
    "INSERT INTO p VALUES (4, 3, 'al', NULL, 2)",
    "INSERT INTO p VALUES (5, 3, NULL, 8, 5)",
    "INSERT INTO p VALUES (6, 4, 'dee', 3, 3)",
    "INSERT INTO p VALUES (7, NULL, 'eve', 6.5, 9)",
    "INSERT INTO q VALUES (1, 'one')",
    "INSERT INTO q VALUES (2, 'two')",
    "INSERT INTO q VALUES (3, 'three')",
    "INSERT INTO q VALUES (9, 'nine')",
};

struct Query {
  const char* sql;
  bool ordered;  // compare in order (the query's ORDER BY decides it fully)
};

const Query kCorpus[] = {
    {"SELECT id, name FROM p WHERE qty > 3", false},
    {"SELECT id FROM p WHERE qty BETWEEN 2 AND 5", false},
    {"SELECT id FROM p WHERE grp IN (1, 3)", false},
    {"SELECT id FROM p WHERE qty IS NULL", false},
    {"SELECT id FROM p WHERE name IS NOT NULL AND qty < 4", false},
    {"SELECT id FROM p WHERE name LIKE 'a%'", false},
    {"SELECT id FROM p WHERE qty > 2 AND (grp = 1 OR name = 'cy')", false},
    // Conditions no index serves, tested row by row: mixed column types,
    // two columns, negated ranges and lists, texts.
    {"SELECT id FROM p WHERE qty > amount AND qty IS NOT NULL AND amount IS NOT NULL", false},
    {"SELECT id FROM p WHERE amount <= 3 AND amount IS NOT NULL", false},
    {"SELECT id FROM p WHERE qty IS NOT NULL AND qty NOT BETWEEN 3 AND 5", false},
    {"SELECT id FROM p WHERE grp IS NOT NULL AND grp NOT IN (1, 3)", false},
    {"SELECT id FROM p WHERE name IS NOT NULL AND name >= 'b' AND name < 'dz'", false},
    {"SELECT id, name FROM p WHERE (qty = 3 OR amount = 8) AND id <> 6", false},
    {"SELECT COUNT(*) FROM p WHERE amount > 2 AND amount IS NOT NULL", false},
    {"SELECT id, qty * 2 + 1, amount - 1 FROM p WHERE qty IS NOT NULL AND amount IS NOT NULL", false},
    {"SELECT COUNT(*) FROM p", false},
    {"SELECT COUNT(qty), SUM(qty), MIN(qty), MAX(qty) FROM p", false},
    {"SELECT grp, COUNT(*), SUM(qty), MIN(amount), MAX(qty) FROM p WHERE grp IS NOT NULL GROUP BY grp", false},
    {"SELECT grp, COUNT(*) FROM p WHERE grp IS NOT NULL GROUP BY grp HAVING COUNT(*) > 1", false},
    {"SELECT grp, AVG(amount) FROM p WHERE amount IS NOT NULL AND grp IS NOT NULL GROUP BY grp", false},
    {"SELECT DISTINCT grp FROM p WHERE grp IS NOT NULL", false},
    {"SELECT p.id, q.label FROM p, q WHERE p.grp = q.grp", false},
    {"SELECT p.id, q.label FROM p INNER JOIN q ON p.grp = q.grp WHERE p.qty > 2", false},
    {"SELECT p.id, q.label FROM p LEFT OUTER JOIN q ON p.grp = q.grp", false},
    {"SELECT grp FROM p WHERE grp IS NOT NULL UNION SELECT grp FROM q", false},
    {"SELECT grp FROM p WHERE grp IS NOT NULL UNION ALL SELECT grp FROM q", false},
    {"SELECT id, qty FROM p WHERE qty IS NOT NULL ORDER BY qty, id", true},
    {"SELECT id, name FROM p WHERE name IS NOT NULL ORDER BY name DESC", true},
    {"SELECT id FROM p WHERE id IN (SELECT id FROM p WHERE qty > 4)", false},
    {"SELECT UPPER(name) FROM p WHERE name IS NOT NULL", false},
};

// Numbers as the two databases print them: floats without trailing zeros.
std::string NumberText(double v) {
  std::string s = std::to_string(v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

class SqlDifferential : public TSqlChangeFixture {
 protected:
  void SetUp() override {
    TSqlChangeFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    for (const char* sql : kSetup) {
      Run(sql);
      LiteExec(sql);
    }
  }
  void TearDown() override {
    sqlite3_close(lite);
    TSqlChangeFixture::TearDown();
  }
  void LiteExec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  std::vector<std::string> Ours(const std::string& sql) {
    statement = std::make_unique<TQueryStatement>(dir);
    statement->Prepare(sql);
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, 0, nullptr, nullptr);
    std::vector<std::string> rows;
    if (!result) return rows;
    std::vector<uint8_t> record(result->RecordBufferSize(), 0);
    result->SetToBegin();
    while (result->GetNextRecord(record.data()) == 0) {
      std::string row;
      for (uint16_t n = 1; n <= result->FieldCount(); ++n) {
        if (result->Field(n).Internal()) continue;
        std::string v = ValueText(*result, n, record);
        if (result->Field(n).DataType() == DataType::Float && v != "-") v = NumberText(std::stod(v));
        row += (row.empty() ? "" : "|") + v;
      }
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> Lite(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::vector<std::string> rows;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        std::string v;
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_NULL: v = "-"; break;
          case SQLITE_INTEGER: v = std::to_string(sqlite3_column_int64(s, c)); break;
          case SQLITE_FLOAT: v = NumberText(sqlite3_column_double(s, c)); break;
          default: v = reinterpret_cast<const char*>(sqlite3_column_text(s, c)); break;
        }
        row += (c ? "|" : "") + v;
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  sqlite3* lite = nullptr;
};

TEST_F(SqlDifferential, TheCorpusGivesTheSameRowsOnBothEngines) {
  for (const Query& q : kCorpus) {
    std::vector<std::string> ours, theirs;
    try {
      ours = Ours(q.sql);
    } catch (const EZEFTAREngineError& e) {
      ADD_FAILURE() << q.sql << ": " << e.what();
      continue;
    }
    theirs = Lite(q.sql);
    if (!q.ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(ours, theirs) << q.sql;
  }
}

// The same changes on both, then the tables compared.
TEST_F(SqlDifferential, ChangesLeaveTheSameRowsOnBothEngines) {
  const char* const changes[] = {
      "UPDATE p SET qty = qty + 10 WHERE grp = 1",
      "UPDATE p SET name = 'zed', amount = amount * 2 WHERE qty > 6",
      "DELETE FROM p WHERE grp = 3",
      "INSERT INTO p (id, grp) VALUES (8, 2)",
      "INSERT INTO q SELECT grp + 100, name FROM p WHERE name IS NOT NULL",
      "DELETE FROM q WHERE grp IN (SELECT grp FROM p WHERE qty IS NULL)",
  };
  for (const char* sql : changes) {
    const int32_t rows = Run(sql);
    LiteExec(sql);
    EXPECT_EQ(rows, sqlite3_changes(lite)) << sql;
  }
  for (const char* sql : {"SELECT * FROM p", "SELECT * FROM q"}) {
    std::vector<std::string> ours = Ours(sql), theirs = Lite(sql);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << sql;
  }
}

// Changes of many rows of an indexed table: keys moved, SET expressions over
// several columns of the old row, statements that match nothing or every
// row, and changes rolled back. Ours and SQLite's statement differ only
// where the transaction syntax does.
TEST_F(SqlDifferential, ChangesOfManyIndexedRowsLeaveTheSameRowsOnBothEngines) {
  const char* const setup[] = {
      "CREATE TABLE k (id INTEGER, grp INTEGER, val INTEGER, big LARGEINT, amount FLOAT, PRIMARY KEY (id))",
      "CREATE INDEX ByGrp ON k (grp)",
  };
  for (const char* sql : setup) {
    Run(sql);
    LiteExec(sql);
  }
  // More rows than one automatic commit interval holds.
  Run("START TRANSACTION");
  LiteExec("BEGIN");
  for (int i = 1; i <= 1500; ++i) {
    const std::string val = i % 7 == 0 ? "NULL" : std::to_string((i * 37) % 1000);
    const std::string sql = "INSERT INTO k VALUES (" + std::to_string(i) + ", " + std::to_string(i % 20) + ", " + val +
                            ", " + std::to_string(int64_t(i) * 3000000000LL) + ", " + std::to_string(i % 9) + ".5)";
    Run(sql);
    LiteExec(sql);
  }
  Run("COMMIT");
  LiteExec("COMMIT");
  struct TChange {
    const char* ours;
    const char* lite;  // null: the same text
  };
  const TChange changes[] = {
      // The primary key moves up past keys still to come.
      {"UPDATE k SET id = id + 2000 WHERE id <= 700", nullptr},
      // The indexed column, from several columns of the old row.
      {"UPDATE k SET grp = grp * 2 + val - val, val = grp + id WHERE grp = 3", nullptr},
      {"UPDATE k SET big = big - id * 2, amount = amount * 2 - grp WHERE grp < 10", nullptr},
      {"UPDATE k SET val = val + 1 WHERE id > 100000", nullptr},
      {"DELETE FROM k WHERE grp = 99", nullptr},
      {"UPDATE k SET val = val * 3 - id", nullptr},
      {"START TRANSACTION", "BEGIN"},
      {"UPDATE k SET val = 0, grp = grp + 1 WHERE id > 2100", nullptr},
      {"DELETE FROM k WHERE grp = 4", nullptr},
      {"DELETE FROM k", nullptr},
      {"ROLLBACK", nullptr},
      {"DELETE FROM k WHERE id >= 2000 AND id < 2300", nullptr},
      {"UPDATE k SET amount = 1.25", nullptr},
  };
  for (const TChange& change : changes) {
    const std::string ours = change.ours;
    const std::string theirs = change.lite ? change.lite : change.ours;
    const int32_t rows = Run(ours);
    LiteExec(theirs);
    if (ours.rfind("UPDATE", 0) == 0 || ours.rfind("DELETE", 0) == 0) {
      EXPECT_EQ(rows, sqlite3_changes(lite)) << ours;
    }
    std::vector<std::string> a = Ours("SELECT * FROM k"), b = Lite("SELECT * FROM k");
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "after " << ours;
  }
  // Many rows copied by INSERT ... SELECT: numbers of each kind, NULLs, and
  // columns left out.
  for (const char* sql : {"CREATE TABLE k2 (a INTEGER, b LARGEINT, c FLOAT, d INTEGER)",
                          "INSERT INTO k2 SELECT id, big - id, amount * 2, val FROM k WHERE grp < 15",
                          "INSERT INTO k2 (a, c) SELECT id + 1, amount FROM k WHERE val IS NULL"}) {
    const int32_t rows = Run(sql);
    LiteExec(sql);
    if (std::string(sql).rfind("INSERT", 0) == 0) {
      EXPECT_EQ(rows, sqlite3_changes(lite)) << sql;
    }
  }
  std::vector<std::string> copiedOurs = Ours("SELECT * FROM k2"), copiedLite = Lite("SELECT * FROM k2");
  std::sort(copiedOurs.begin(), copiedOurs.end());
  std::sort(copiedLite.begin(), copiedLite.end());
  EXPECT_GT(copiedOurs.size(), 500u);
  EXPECT_EQ(copiedOurs, copiedLite);
  Run("DELETE FROM k");
  LiteExec("DELETE FROM k");
  EXPECT_EQ(Ours("SELECT COUNT(*) FROM k"), Lite("SELECT COUNT(*) FROM k"));
}

// A table with a key and a secondary index, large enough for its record
// bitmaps to span many words, with slots freed and taken again: lookups by
// key (with a parameter run again and again, and written in the text),
// ranges, keys not there, empty results and joins that match nothing give
// the same rows on both, before and after rows come and go.
TEST_F(SqlDifferential, KeyLookupsRangesAndJoinsOverAKeyedTable) {
  const char* const setup[] = {
      "CREATE TABLE k (id INTEGER, grp INTEGER, name CHAR(10), amount FLOAT, PRIMARY KEY (id))",
      "CREATE INDEX kgrp ON k (grp)",
  };
  for (const char* sql : setup) Run(sql);
  LiteExec("CREATE TABLE k (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(10), amount FLOAT)");
  LiteExec("CREATE INDEX kgrp ON k (grp)");
  auto both = [&](const std::string& sql) {
    Run(sql);
    LiteExec(sql);
  };
  Run("START TRANSACTION");
  for (int i = 1; i <= 700; ++i)
    both("INSERT INTO k VALUES (" + std::to_string(i * 3) + ", " + std::to_string(i % 13) + ", 'n" +
         std::to_string(i % 50) + "', " + std::to_string(i % 9) + ".5)");
  Run("COMMIT");
  // One statement prepared once, run with a parameter again and again.
  TQueryStatement byKey(dir);
  byKey.Prepare("SELECT * FROM k WHERE id = ?");
  sqlite3_stmt* liteByKey = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(lite, "SELECT * FROM k WHERE id = ?", -1, &liteByKey, nullptr), SQLITE_OK);
  auto lookUp = [&](int32_t key) {
    TFieldDescriptor d;
    d.SetDataType(DataType::Integer);
    d.SetPhysicalSize(4);
    d.SetRecordOffset(0);
    const TFieldDescriptor* descriptors[] = {&d};
    uint8_t values[5] = {1};
    std::memcpy(values + 1, &key, 4);
    TDataCursor* result = nullptr;
    byKey.Execute(result, 1, 0, values, descriptors);
    std::vector<std::string> ours;
    std::vector<uint8_t> record(result->RecordBufferSize(), 0);
    result->SetToBegin();
    while (result->GetNextRecord(record.data()) == 0) {
      std::string row;
      for (uint16_t n = 1; n <= result->FieldCount(); ++n) {
        std::string v = ValueText(*result, n, record);
        if (result->Field(n).DataType() == DataType::Float && v != "-") v = NumberText(std::stod(v));
        row += (row.empty() ? "" : "|") + v;
      }
      ours.push_back(row);
    }
    EXPECT_EQ(byKey.RowsAffected, int32_t(ours.size())) << key;
    sqlite3_bind_int(liteByKey, 1, key);
    std::vector<std::string> theirs;
    while (sqlite3_step(liteByKey) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < 4; ++c) {
        std::string v = sqlite3_column_type(liteByKey, c) == SQLITE_NULL ? "-"
                        : sqlite3_column_type(liteByKey, c) == SQLITE_FLOAT
                            ? NumberText(sqlite3_column_double(liteByKey, c))
                            : reinterpret_cast<const char*>(sqlite3_column_text(liteByKey, c));
        row += (c ? "|" : "") + v;
      }
      theirs.push_back(row);
    }
    sqlite3_reset(liteByKey);
    EXPECT_EQ(ours, theirs) << "id = " << key;
  };
  const Query queries[] = {
      {"SELECT * FROM k WHERE id = 1500", false},
      {"SELECT * FROM k WHERE id = 1501", false},
      {"SELECT * FROM k WHERE id = 3", false},
      {"SELECT * FROM k WHERE id = 2100", false},
      {"SELECT id, name FROM k WHERE id BETWEEN 1000 AND 1100", false},
      {"SELECT id FROM k WHERE id > 2090", false},
      {"SELECT id FROM k WHERE id < 0", false},
      {"SELECT id FROM k WHERE grp = 4 AND id < 400", false},
      {"SELECT id FROM k WHERE grp BETWEEN 2 AND 3 AND amount > 4", false},
      {"SELECT id FROM k WHERE grp = 99", false},
      {"SELECT id FROM k WHERE id = 300 AND name = 'n0'", false},
      {"SELECT id FROM k WHERE id = 300 AND name = 'n1'", false},
      {"SELECT k.id, q.label FROM k, q WHERE k.grp = q.grp AND k.id <= 90", false},
      {"SELECT k.id, q.label FROM k, q WHERE k.grp = q.grp AND k.id > 5000", false},
      {"SELECT k.id, q.label FROM k LEFT OUTER JOIN q ON k.grp = q.grp WHERE k.id <= 60", false},
      {"SELECT k.id, p.id FROM k, p WHERE k.id = p.id * 1000", false},
      {"SELECT COUNT(*) FROM k WHERE id = 1500", false},
  };
  const int32_t keys[] = {3, 3, 1500, 1501, 0, -3, 2100, 2103, 999999, 42, 1500};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const int32_t key : keys) lookUp(key);
    for (const Query& q : queries) {
      std::vector<std::string> ours = Ours(q.sql), theirs = Lite(q.sql);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs) << q.sql;
    }
    // Rows go (their slots freed) and come (taking freed slots).
    if (round == 0) {
      both("DELETE FROM k WHERE id BETWEEN 1200 AND 1800");
      both("DELETE FROM k WHERE id = 3");
    } else if (round == 1) {
      both("INSERT INTO k VALUES (1500, 7, 'back', 1)");
      both("INSERT INTO k VALUES (3, 1, 'again', 2)");
      both("UPDATE k SET grp = 12 WHERE id < 100");
    }
  }
  sqlite3_finalize(liteByKey);
}

TEST_F(SqlDifferential, TheDocumentedDifferencesHoldHere) {
  // Two-valued logic: NULL = 3 is false, so its negation holds.
  EXPECT_EQ(Ours("SELECT COUNT(*) FROM p WHERE NOT (qty = 3)"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(Lite("SELECT COUNT(*) FROM p WHERE NOT (qty = 3)"), (std::vector<std::string>{"4"}));
  // Exact division.
  EXPECT_EQ(Ours("SELECT 7 / 2 FROM one"), (std::vector<std::string>{"3.5"}));
  EXPECT_EQ(Lite("SELECT 7 / 2 FROM one"), (std::vector<std::string>{"3"}));
  // AVG of nothing but NULLs.
  EXPECT_EQ(Ours("SELECT AVG(amount) FROM p WHERE amount IS NULL"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Lite("SELECT AVG(amount) FROM p WHERE amount IS NULL"), (std::vector<std::string>{"-"}));
  // An empty string is NULL.
  Run("INSERT INTO q VALUES (20, '')");
  LiteExec("INSERT INTO q VALUES (20, '')");
  EXPECT_EQ(Ours("SELECT COUNT(*) FROM q WHERE label IS NULL"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Lite("SELECT COUNT(*) FROM q WHERE label IS NULL"), (std::vector<std::string>{"0"}));
}

}  // namespace
