// The record locks of an UPDATE or DELETE of many rows, as another program
// sees them while the statement runs, inside the caller's transaction after
// it and once it is over. A statement whose WHERE leaves more rows than the
// session's LockEscalationCount locks every record of its table as one
// from its first change (and from the first of each commit interval),
// where the way before took that many record locks one by one first. Twin
// tables, the second changed the way before (TDataTable::UseRecordSpanFirst
// off), must end with the same rows and files, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFileFormat.h"
#include "tests/db/HeaderClock.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/db/sql/SqlChangeSupport.h"

namespace {

constexpr int kLockRows = 240;

// The table's files with the clock time of the last header write set to
// zero: all that may differ between the twins.
std::string LockTwinBytes(const std::string& folder, const std::string& table) {
  std::string bytes;
  for (const char* ext : {".DAT", ".IDX"}) {
    std::FILE* f = std::fopen((folder + "/" + table + ext).c_str(), "rb");
    if (!f) return "<missing>";
    char chunk[65536];
    std::string file;
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.append(chunk, n);
    std::fclose(f);
    if (*ext == '.' && ext[1] == 'D') ZeroHeaderClock(file);
    bytes += file + "|";
  }
  return bytes;
}

// Replaces every {t} in text by the table's name.
std::string ForTable(std::string text, const std::string& table) {
  for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
  return text;
}

class SqlStatementLocks : public TSqlChangeFixture {
 protected:
  // Each record's lock byte as another program finds it: 'L' held, '-'
  // free; 'o' for the record that program holds itself (theirs).
  std::string RecordLockMarks(const std::string& table, uint32_t theirs = 0) {
    std::string marks;
    for (uint32_t r = 1; r <= kLockRows; ++r)
      marks += r == theirs ? 'o' : ByteFree(File(table + ".DAT"), DataFileLocks::RecordLock(r)) ? '-' : 'L';
    return marks;
  }
};

TEST_F(SqlStatementLocks, AStatementOfManyRowsLocksItsTableFromItsFirstChange) {
  Run("CREATE TABLE one (k INTEGER)");
  Run("INSERT INTO one VALUES (1)");
  for (const char* table : {"la", "lb"}) {
    Run(std::string("CREATE TABLE ") + table + " (id INTEGER, v INTEGER, b CHAR(12), PRIMARY KEY (id))");
    Run("START TRANSACTION");
    // In key order: record n holds id n.
    for (int id = 1; id <= kLockRows; ++id)
      Run(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) +
          ", 'r" + std::to_string(id) + "')");
    Run("COMMIT");
  }
  statement.reset();
  // The tables stay open between the statements, as behind a grid of the
  // application: nothing a statement holds on the table object outlives it.
  auto openA = NewCursor(dir, "la"), openB = NewCursor(dir, "lb");
  TDataDirectory* other = OtherUser();
  other->DataSession()->SetLockRetryCount(0);
  enum class TTxn { Own, Committed, RolledBack };
  struct TCase {
    const char* sql;       // {t}: the table
    uint32_t escalation;   // record locks before the span (0: never)
    TTxn txn;
    uint32_t heldByOther;  // a record another program keeps locked (0: none)
    bool refused;          // the statement fails at that record
    bool spanFirst;        // every record locked from the first change
  };
  const TCase cases[] = {
      {"UPDATE {t} SET v = v + 1 WHERE id <= 200", 50, TTxn::Own, 0, false, true},
      {"UPDATE {t} SET b = 'x' WHERE id > 30 COMMIT INTERVAL 40", 50, TTxn::Own, 0, false, true},
      {"UPDATE {t} SET v = v * 2 WHERE id BETWEEN 20 AND 180", 100, TTxn::Committed, 0, false, true},
      {"UPDATE {t} SET id = id + 1000 WHERE id <= 120", 60, TTxn::RolledBack, 0, false, true},
      // No more rows than the count: one lock a record, as before; one row
      // a key finds among many records.
      {"UPDATE {t} SET v = v + 1 WHERE id <= 40", 50, TTxn::Committed, 0, false, false},
      {"UPDATE {t} SET v = v + 1 WHERE id <= 50", 50, TTxn::Committed, 0, false, false},
      {"UPDATE {t} SET v = v + 6 WHERE id = 77", 1, TTxn::Committed, 0, false, false},
      // Spans off, or a count that is only a bound (another source table).
      {"UPDATE {t} SET v = v + 2 WHERE id <= 200", 0, TTxn::Committed, 0, false, false},
      {"UPDATE {t} SET v = v + 3 FROM {t}, one WHERE id <= 200", 50, TTxn::Committed, 0, false, false},
      // Another program's record lock: no span over it, each record on its
      // own; or the statement is refused at it.
      {"UPDATE {t} SET v = v + 4 WHERE id <= 200", 50, TTxn::Committed, 220, false, false},
      {"UPDATE {t} SET v = v + 5 WHERE id <= 200", 50, TTxn::Own, 150, true, false},
      {"DELETE FROM {t} WHERE id <= 60", 50, TTxn::Own, 230, false, false},
      {"DELETE FROM {t} WHERE id > 150", 50, TTxn::Committed, 0, false, true},
      {"DELETE FROM {t} WHERE id <= 120 COMMIT INTERVAL 30", 40, TTxn::Own, 0, false, true},
  };
  const std::string folder = dir->DirectoryPath();
  const uint8_t retries = session->LockRetryCount();
  for (const TCase& c : cases) {
    session->SetLockEscalationCount(c.escalation);
    // A refused lock fails the statement at once rather than after waits.
    session->SetLockRetryCount(c.heldByOther ? 0 : retries);
    std::vector<std::string> during[2];
    std::string inside[2], error[2];
    int32_t changed[2] = {};
    for (int side = 0; side < 2; ++side) {
      const std::string table = side == 0 ? "la" : "lb";
      const std::string sql = ForTable(c.sql, table);
      SCOPED_TRACE(sql + ", escalation " + std::to_string(c.escalation));
      TDataTable* theirs = nullptr;
      if (c.heldByOther) {
        ASSERT_EQ(0, other->OpenTable(table, theirs, false, false, false, false, false, false));
        theirs->LockRecord(c.heldByOther);
        theirs->ReadUnlock();
      }
      TDataTable::UseRecordSpanFirst(side == 0);
      if (c.txn != TTxn::Own) Run("START TRANSACTION");
      statement = std::make_unique<TQueryStatement>(dir);
      statement->Prepare(sql);
      statement->SetProgressCallback(
          [&](TQueryStatement&, uint16_t, uint8_t&) { during[side].push_back(RecordLockMarks(table, c.heldByOther)); });
      TDataCursor* result = nullptr;
      try {
        statement->Execute(result, 0, 0, nullptr, nullptr);
        changed[side] = statement->RowsAffected;
      } catch (const EZEFTAREngineError& e) {
        error[side] = "#" + std::to_string(e.ErrorCode());
      }
      if (c.txn != TTxn::Own) {
        inside[side] = RecordLockMarks(table, c.heldByOther);
        Run(c.txn == TTxn::Committed ? "COMMIT" : "ROLLBACK");
      }
      TDataTable::UseRecordSpanFirst(true);
      statement.reset();
      if (theirs) {
        theirs->UnlockRecord(c.heldByOther);
        other->CloseTable(theirs, false, false, false);
      }
      // Everything is released once the statement and its transaction end.
      EXPECT_EQ(RecordLockMarks(table), std::string(kLockRows, '-'));
      EXPECT_TRUE(ByteFree(File(table + ".DAT"), DataFileLocks::WriteMutex));
    }
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(error[0], error[1]);
    if (c.refused) {
      EXPECT_EQ(error[0], "#" + std::to_string(ZEFTAR_RECLOCKFAILED));
    } else {
      EXPECT_EQ(error[0], "");
      EXPECT_GT(changed[0], 0);
    }
    EXPECT_EQ(changed[0], changed[1]);
    EXPECT_EQ(inside[0], inside[1]);
    // What another program saw at the first report with a record locked.
    std::string first[2];
    for (int side = 0; side < 2; ++side)
      for (const std::string& marks : during[side])
        if (marks.find('L') != std::string::npos) {
          first[side] = marks;
          break;
        }
    if (c.spanFirst) {
      ASSERT_FALSE(first[1].empty());
      EXPECT_EQ(first[0], std::string(kLockRows, 'L'));
      // The way before held only the records changed so far.
      EXPECT_NE(first[1].find('-'), std::string::npos);
      // All of them or, between a commit and the next interval's first
      // change, none.
      for (const std::string& marks : during[0])
        EXPECT_TRUE(marks == std::string(kLockRows, 'L') || marks == std::string(kLockRows, '-')) << marks;
    } else {
      EXPECT_EQ(first[0], first[1]);
      EXPECT_EQ(during[0], during[1]);
    }
    EXPECT_EQ(Rows("la"), Rows("lb"));
    const std::string a = LockTwinBytes(folder, "la"), b = LockTwinBytes(folder, "lb");
    EXPECT_TRUE(a == b);
    if (HasFailure()) break;
  }
  openA.reset();
  openB.reset();
  for (const char* table : {"la", "lb"}) ExpectVerifies(table);
}

}  // namespace
