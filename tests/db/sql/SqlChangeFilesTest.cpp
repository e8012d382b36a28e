// UPDATE and DELETE of one table, each run beside the same statement with a
// second, one-row source table (UPDATE t ... FROM t, one), which takes the
// general way of a join: every record read again under its lock before it
// changes. Both must leave the same rows and the same files, byte for byte,
// whatever the WHERE, the columns set (keys among them), the order the
// records go in and the transaction around the statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"
#include "tests/db/HeaderClock.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/db/sql/SqlChangeSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

std::string BytesOfFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string bytes;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// A request or an answer between this program and a forked one, written
// whole; false when the file cannot be made.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

// What a forked program that reads its request from one file and answers in
// another answers to this request.
std::string AskChild(TForkedChild& child, const std::string& request, const std::string& answer,
                     const std::string& text) {
  WriteWhole(request, text);
  child.Signal();
  return child.Wait(60000) ? BytesOfFile(answer) : std::string("<no answer>");
}

// The table's files with the clock time of the last header write (all that
// may differ between two tables given the same writes) set to zero.
std::string TableBytes(const std::string& folder, const std::string& table) {
  std::string data = BytesOfFile(folder + "/" + table + ".DAT");
  ZeroHeaderClock(data);
  return data + "|IDX|" + BytesOfFile(folder + "/" + table + ".IDX");
}

// The table's files with its BLOB file.
std::string TableAndBlobBytes(const std::string& folder, const std::string& table) {
  return TableBytes(folder, table) + "|BLB|" + BytesOfFile(folder + "/" + table + ".BLB");
}

// The tables the DELETE twins run on: none, one or two indexes, a memo.
struct TTwinShape {
  const char* name;
  const char* columns;  // of (id, s, v, b)
  bool secondIndex;     // an index on s
  bool memo;            // b a MEMO, every third text long enough for BLOB blocks
};
constexpr TTwinShape kNoIndexShape{"no index", "(id INTEGER, s INTEGER, v INTEGER, b CHAR(12))", false, false};
constexpr TTwinShape kKeyedShape{"keyed, a second index",
                                 "(id INTEGER, s INTEGER, v INTEGER, b CHAR(12), PRIMARY KEY (id))", true, false};
constexpr TTwinShape kMemoShape{"memo", "(id INTEGER, s INTEGER, v INTEGER, b MEMO, PRIMARY KEY (id))", true, true};

// The first byte offsets at which a and b differ (up to five), for a failure.
std::string Differences(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  std::string where;
  int shown = 0;
  for (size_t i = 0; i < a.size() && shown < 5; ++i)
    if (a[i] != b[i]) where += (shown++ ? ", " : "bytes ") + std::to_string(i);
  return where;
}

// A statement's run as the twin sides compare it: the rows it changed, or
// its error code after a '#'.
std::string RowsOrError(TQueryStatement& statement) {
  try {
    TDataCursor* result = nullptr;
    statement.Execute(result, 0, 0, nullptr, nullptr);
    return std::to_string(statement.RowsAffected);
  } catch (const EZEFTAREngineError& e) {
    return "#" + std::to_string(e.ErrorCode());
  }
}

// One statement of the twin tests: an UPDATE where `set` is given, else a
// DELETE, and the transaction it runs in.
enum class TTwinTxn { Own, Committed, RolledBack };
struct TTwinCase {
  const char* set;    // "SET ..." of an UPDATE; empty for a DELETE
  const char* where;  // with what follows it
  TTwinTxn txn;
};

class SqlChangeFiles : public TSqlChangeFixture {
 protected:
  // The case's statement on `table` alone, or beside the one-row table `one`.
  static std::string TwinStatement(const TTwinCase& c, const std::string& table, bool joined) {
    const std::string from = joined ? table + ", one" : table;
    return *c.set != '\0' ? "UPDATE " + table + " " + c.set + (joined ? " FROM " + from : std::string()) + " " + c.where
                          : "DELETE FROM " + from + " " + c.where;
  }

  // Runs the case on `alone` by itself, then on `twin` the joined way, each in
  // the case's transaction, and checks both changed the same rows, at least one.
  void RunOnTwins(const TTwinCase& c, const std::string& alone, const std::string& twin) {
    int32_t changed[2] = {};
    int side = 0;
    for (const std::string& sql : {TwinStatement(c, alone, false), TwinStatement(c, twin, true)}) {
      if (c.txn != TTwinTxn::Own) Run("START TRANSACTION");
      changed[side++] = Run(sql);
      if (c.txn == TTwinTxn::Committed) Run("COMMIT");
      if (c.txn == TTwinTxn::RolledBack) Run("ROLLBACK");
    }
    statement.reset();
    EXPECT_GT(changed[0], 0);
    EXPECT_EQ(changed[0], changed[1]);
  }

  // Each of the statements, {t} standing for the table and {k} for the key;
  // a COMMIT or ROLLBACK starts the next transaction.
  void RunBetween(const std::vector<const char*>& statements, const std::string& table, int32_t key) {
    for (const char* text : statements) {
      std::string sql = text;
      for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
      for (size_t at; (at = sql.find("{k}")) != std::string::npos;) sql.replace(at, 3, std::to_string(key));
      Run(sql);
      if (sql == "COMMIT" || sql == "ROLLBACK") Run("START TRANSACTION");
    }
  }

  // The twins hold the same rows and files, byte for byte, and verify; then
  // they go.
  void ExpectTwinsAlikeThenDrop(const std::string& one, const std::string& twin) {
    const std::string folder = dir->DirectoryPath();
    EXPECT_EQ(Rows(one), Rows(twin));
    const std::string a = TableBytes(folder, one), b = TableBytes(folder, twin);
    EXPECT_TRUE(a == b) << Differences(a, b);
    for (const std::string& table : {one, twin}) {
      ExpectVerifies(table);
      Run("DROP TABLE " + table);
    }
  }

  // The table `kin` the kept-path twins take their rows from: id 1..rows,
  // s = id / 2, b "row " and a number, in a CHAR of `width`.
  void MakeKin(int rows, int width) {
    Run("CREATE TABLE kin (id INTEGER, s INTEGER, b CHAR(" + std::to_string(width) + "), PRIMARY KEY (id))");
    Run("START TRANSACTION");
    for (int id = 1; id <= rows; ++id)
      Run("INSERT INTO kin VALUES (" + std::to_string(id) + ", " + std::to_string(id / 2) + ", 'row " +
          std::to_string(100000 + id) + "')");
    Run("COMMIT");
  }

  // The table made in the shape and given `rows` rows in one transaction:
  // id 1.., s = id * 7 mod sModulus, v = id mod vModulus.
  void MakeTwinTable(const TTwinShape& shape, const std::string& table, int rows, int sModulus, int vModulus) {
    Run("CREATE TABLE " + table + " " + shape.columns);
    if (shape.secondIndex) Run("CREATE INDEX bys ON " + table + " (s)");
    Run("START TRANSACTION");
    for (int id = 1; id <= rows; ++id) {
      const std::string text =
          shape.memo && id % 3 == 0 ? std::string(300, char('a' + id % 26)) : "r" + std::to_string(id);
      Run("INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", " + std::to_string((id * 7) % sModulus) +
          ", " + std::to_string(id % vModulus) + ", '" + text + "')");
    }
    Run("COMMIT");
  }
};

TEST_F(SqlChangeFiles, AStatementOnItsTableWritesWhatTheJoinedWayWrites) {
  // Record locks become one lock over the table after five, as a large
  // statement's do, so that the span is taken and dropped at every commit.
  session->SetLockEscalationCount(5);
  constexpr int kRows = 2000;
  std::vector<int> ids(kRows);
  std::iota(ids.begin(), ids.end(), 1);
  // Keys in another order than the records: a walk by the key takes the
  // records from all over the file, and one by s the keys from all over
  // the primary index.
  std::shuffle(ids.begin(), ids.end(), std::mt19937(77));
  Run("CREATE TABLE one (k INTEGER)");
  Run("INSERT INTO one VALUES (1)");
  for (const char* table : {"fa", "fb"}) {
    Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, v INTEGER, b CHAR(12), PRIMARY KEY (id))");
    Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
    Run("START TRANSACTION");
    for (int id : ids)
      Run(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", " +
          std::to_string((id * 7) % 2003) + ", " + std::to_string(id % 50) + ", 'r" + std::to_string(id) + "')");
    Run("COMMIT");
  }
  const TTwinCase cases[] = {
      {"SET v = v + 1", "WHERE id <= 300", TTwinTxn::Own},
      {"SET v = v * 2", "WHERE v < 10", TTwinTxn::Own},
      {"SET b = 'changed'", "WHERE s BETWEEN 100 AND 600", TTwinTxn::Own},
      {"SET s = s + 5000", "WHERE s < 200", TTwinTxn::Own},
      {"SET id = id + 100000", "WHERE id > 1900", TTwinTxn::Own},
      {"SET v = NULL, b = NULL", "WHERE id = 77 OR id = 1500", TTwinTxn::Own},
      {"SET v = v - 1, s = s + 1", "WHERE v > 20", TTwinTxn::Committed},
      {"SET s = s + 1", "WHERE id < 500", TTwinTxn::RolledBack},
      {"SET v = v + 3", "WHERE id < 700 COMMIT INTERVAL 7", TTwinTxn::Own},
      {"SET id = id + 200000", "WHERE id < 50 COMMIT INTERVAL 3", TTwinTxn::Committed},
      {"", "WHERE id <= 150", TTwinTxn::Own},
      {"", "WHERE s >= 1000 AND s < 1400", TTwinTxn::Own},
      {"", "WHERE v = 3", TTwinTxn::Committed},
      {"", "WHERE id > 1000 AND id < 1300", TTwinTxn::RolledBack},
      {"", "WHERE id > 1600 COMMIT INTERVAL 7", TTwinTxn::Own},
      {"", "WHERE s > 5100", TTwinTxn::Own},
  };
  const std::string folder = dir->DirectoryPath();
  for (const TTwinCase& c : cases) {
    SCOPED_TRACE(TwinStatement(c, "fa", false));
    const std::string before = TableBytes(folder, "fa");
    RunOnTwins(c, "fa", "fb");
    const std::vector<std::string> rows = Rows("fa");
    EXPECT_EQ(rows, Rows("fb"));
    const std::string a = TableBytes(folder, "fa"), b = TableBytes(folder, "fb");
    EXPECT_TRUE(a == b) << Differences(a, b);
    if (c.txn == TTwinTxn::RolledBack) { EXPECT_TRUE(a == before) << Differences(a, before); }
    // Nothing stays locked once the statement and its transaction are over.
    for (uint32_t n = 1; n <= kRows; n += 97) {
      EXPECT_TRUE(ByteFree(File("fa.DAT"), DataFileLocks::RecordLock(n))) << n;
      EXPECT_TRUE(ByteFree(File("fa.DAT"), DataFileLocks::WriteMutex));
    }
    if (HasFailure()) return;
  }
  for (const char* table : {"fa", "fb"}) ExpectVerifies(table);
}

// Inside a transaction, the records an UPDATE changed stay locked, each on
// its own lock byte, as another program sees them (an open file description
// of its own asking for the byte), and only those; the transaction's end
// releases them, committed or rolled back. One UPDATE changes no key, the
// other the primary key.
TEST_F(SqlChangeFiles, AnUpdatesRecordLocksAreTheRecordsItChanged) {
  session->SetLockEscalationCount(0);
  Run("CREATE TABLE lk (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  for (int id = 1; id <= 12; ++id) Run("INSERT INTO lk VALUES (" + std::to_string(id) + ", 0)");
  const std::string data = File("lk.DAT");
  for (const char* sql : {"UPDATE lk SET v = v + 1 WHERE id >= 5 AND id <= 7",
                          "UPDATE lk SET id = id + 100 WHERE id >= 5 AND id <= 7"}) {
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
      SCOPED_TRACE(std::string(sql) + ", " + end);
      Run("START TRANSACTION");
      EXPECT_EQ(Run(sql), 3);
      // Rows were inserted in key order: record n holds id n.
      for (uint32_t n = 1; n <= 12; ++n)
        EXPECT_EQ(ByteFree(data, DataFileLocks::RecordLock(n)), n < 5 || n > 7) << n;
      Run(end);
      for (uint32_t n = 1; n <= 12; ++n) EXPECT_TRUE(ByteFree(data, DataFileLocks::RecordLock(n))) << n;
      if (std::string(sql).find("id = id") != std::string::npos && std::string(end) == "COMMIT")
        Run("UPDATE lk SET id = id - 100 WHERE id > 100");
    }
  }
  statement.reset();
  EXPECT_EQ(Rows("lk")[5], "6|1");
}

// An UPDATE or DELETE of many records keeps no lock of its own per record
// where its transaction holds the record's lock byte already (the span over
// the table, or a record it locked before); an UPDATE takes the byte of a
// record it does not hold yet at the write as the general way takes it, and
// works out the bytes each key is built from once. A twin table changed the
// general way (TDataCursor::UseWriteShortCuts off, each recycled cache
// record taken out of the cache's map and put in again under its new
// number, and each record the walk steps onto read the cursor's common way
// rather than taken where the cache or the last read holds it) must end with the same rows and files, byte for byte; inside the transaction another process
// must find the same records locked in both, and none once it ends; a
// record that process holds refuses the statement at the same record, or
// keeps the span off so that every record is locked on its own; both pass
// the repair's verification.
TEST_F(SqlChangeFiles, AnUpdateWritesAndLocksWhatTheGeneralWayDoes) {
  constexpr uint32_t kRows = 300;
  const std::string folder = dir->DirectoryPath();
  // The other process starts before the tables exist: the files it opens
  // are its own. Each request names a table; it answers with one mark per
  // record, 'L' where its record lock was refused. "hold <table> <record>"
  // locks that record until "free".
  const std::string request = folder + "/probe.req", answer = folder + "/probe.out";
  TForkedChild reader([&](TForkedChild& self) {
    std::unique_ptr<TDataSession> holder;
    TDataTable* held = nullptr;
    uint32_t heldRecord = 0;
    const auto reply = [&](const std::string& text) {
      if (!WriteWhole(answer, text)) return false;
      self.Signal();
      return true;
    };
    for (;;) {
      if (!self.Wait(60000)) return 2;
      std::string table = BytesOfFile(request);
      if (table == "end") return 0;
      if (table.rfind("hold ", 0) == 0) {
        const size_t space = table.find(' ', 5);
        heldRecord = uint32_t(std::stoul(table.substr(space + 1)));
        holder = std::make_unique<TDataSession>(false);
        TDataDirectory* d = holder->OpenDataDir("Holder", folder, false);
        d->OpenTable(table.substr(5, space - 5), held, false, false, false, false, false, false);
        held->LockRecord(heldRecord);
        held->ReadUnlock();
        if (!reply("")) return 4;
        continue;
      }
      if (table == "free") {
        held->UnlockRecord(heldRecord);
        held->DataDirectory()->CloseTable(held, false, false, false);
        holder.reset();
        if (!reply("")) return 4;
        continue;
      }
      TDataSession s(false);
      s.SetLockRetryCount(0);
      TDataDirectory* d = s.OpenDataDir("Probe", folder, false);
      TDataTable* t = nullptr;
      d->OpenTable(table, t, false, false, false, false, false, false);
      std::string marks;
      for (uint32_t n = 1; n <= kRows; ++n) {
        bool refused = false;
        try {
          t->LockRecord(n);
          t->ReadUnlock();
          t->UnlockRecord(n);
        } catch (const EZEFTAREngineError& e) {
          if (e.ErrorCode() != ZEFTAR_RECLOCKFAILED) return 3;
          refused = true;
        }
        marks += refused ? 'L' : '-';
      }
      d->CloseTable(t, false, false, false);
      if (!reply(marks)) return 4;
    }
  });
  // A record cache of a few dozen records: the walk passes over a full
  // cache, so that a changed record takes a cache slot it was not read into.
  session->SetRecordBufferSize(1024);
  auto probe = [&](const std::string& table) { return AskChild(reader, request, answer, table); };
  for (const char* table : {"ua", "ub"}) {
    Run(std::string("CREATE TABLE ") + table +
        " (id INTEGER, s INTEGER, v INTEGER, b CHAR(12), f FLOAT, PRIMARY KEY (id))");
    Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
    Run("START TRANSACTION");
    for (uint32_t id = 1; id <= kRows; ++id)
      Run(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", " +
          std::to_string((id * 7) % 101) + ", " + std::to_string(id % 9) + ", 'r" + std::to_string(id) + "', " +
          std::to_string(id * 0.25) + ")");
    Run("COMMIT");
  }
  enum class TTwinTxn { Own, Committed, RolledBack };
  struct TCase {
    const char* set;
    const char* where;
    uint32_t escalation;  // record locks before the span (0: never)
    TTwinTxn txn;
    uint32_t heldByOther = 0;  // a record the other process holds locked meanwhile
    bool refused = false;      // the statement fails on that record's lock
    const char* before = "";   // SET and WHERE of an UPDATE earlier in the transaction
  };
  const TCase cases[] = {
      {"SET v = v + 1", "WHERE id <= 120", 5, TTwinTxn::Committed},
      {"SET v = v + 1", "WHERE id <= 120", 0, TTwinTxn::Committed},
      {"SET s = s + 1", "WHERE id > 200", 5, TTwinTxn::Committed},
      {"SET b = 'changed'", "WHERE v = 4", 5, TTwinTxn::RolledBack},
      {"SET id = id + 1000", "WHERE id BETWEEN 40 AND 90", 5, TTwinTxn::Committed},
      {"SET v = NULL, b = NULL", "WHERE s < 30", 5, TTwinTxn::Committed},
      {"SET v = v * 3 - s", "WHERE v > 2", 5, TTwinTxn::Own},
      // Numbers of the column's type and of another, and a NULL operand.
      {"SET f = f * 1.5 + v", "WHERE id <= 150", 5, TTwinTxn::Committed},
      {"SET v = v / 2", "WHERE id > 250", 5, TTwinTxn::Own},
      {"SET v = v + 1, f = -f", "WHERE s < 40", 5, TTwinTxn::Own},
      // The change moves records further along the walk's index, and into
      // and out of the WHERE's range.
      {"SET s = s + 20", "WHERE s BETWEEN 10 AND 60", 5, TTwinTxn::Committed},
      {"SET s = s - 50", "WHERE s > 40", 5, TTwinTxn::Own},
      {"SET v = v + 2", "WHERE id < 250 COMMIT INTERVAL 7", 5, TTwinTxn::Own},
      // Each commit's transaction takes every lock byte one by one.
      {"SET v = v + 3", "WHERE id <= 200 COMMIT INTERVAL 30", 50, TTwinTxn::Own},
      // A commit after every record; commits that fall inside a word of the
      // transaction's lock marks, inside the caller's transaction after an
      // UPDATE of its own records.
      {"SET v = v + 1", "WHERE id <= 45 COMMIT INTERVAL 1", 1, TTwinTxn::Own},
      {"SET v = v + 4", "WHERE id BETWEEN 20 AND 140 COMMIT INTERVAL 13", 5, TTwinTxn::Committed, 0, false,
       "SET f = f + 1 WHERE id BETWEEN 30 AND 75"},
      // A value the tree evaluator works out beside a compiled one.
      {"SET b = UPPER(b), v = v + 1", "WHERE id <= 100", 5, TTwinTxn::Committed},
      // Each record moves one step along the walk's index and meets the
      // walk again.
      {"SET s = s + 1", "WHERE s BETWEEN 20 AND 35", 5, TTwinTxn::Committed},
      // A record the transaction locked before, beside ones it locks now.
      {"SET v = v + 1", "WHERE id <= 90", 0, TTwinTxn::Committed, 0, false, "SET f = f + 1 WHERE id BETWEEN 20 AND 40"},
      {"SET v = v + 1", "WHERE id <= 90", 5, TTwinTxn::Committed, 0, false, "SET b = 'x' WHERE id BETWEEN 3 AND 70"},
      // Another program's record lock: no span can be taken over it, every
      // record is locked on its own; or the statement is refused at it.
      {"SET v = v + 5", "WHERE id <= 60", 5, TTwinTxn::Committed, 100},
      {"SET v = v + 5", "WHERE id <= 150", 5, TTwinTxn::RolledBack, 100, true},
      {"SET v = v + 1", "WHERE id <= 30", 0, TTwinTxn::Own, 20, true},
      {"SET v = v + 1", "WHERE id > 10 COMMIT INTERVAL 8", 3, TTwinTxn::Own, 40, true},
      // No SET: a DELETE with the WHERE, last as it takes rows away; first
      // beside another program's record lock, as the UPDATEs above.
      {"", "WHERE id > 290", 5, TTwinTxn::Committed, 100},
      {"", "WHERE id BETWEEN 100 AND 120", 5, TTwinTxn::RolledBack, 110, true},
      {"", "WHERE v = 4", 5, TTwinTxn::RolledBack},
      {"", "WHERE id > 280", 5, TTwinTxn::Committed},
      {"", "WHERE id > 260", 0, TTwinTxn::Committed},
      {"", "WHERE s BETWEEN 30 AND 45", 3, TTwinTxn::Committed},
      {"", "WHERE id <= 40 COMMIT INTERVAL 6", 5, TTwinTxn::Own},
      {"", "WHERE v = 1", 5, TTwinTxn::Own},
  };
  const uint8_t retries = session->LockRetryCount();
  for (const TCase& c : cases) {
    session->SetLockEscalationCount(c.escalation);
    // A refused lock fails the statement at once rather than after waits.
    session->SetLockRetryCount(c.heldByOther ? 0 : retries);
    std::string locked[2], error[2];
    int32_t changed[2] = {};
    for (int side = 0; side < 2; ++side) {
      const std::string table = side == 0 ? "ua" : "ub";
      const std::string sql =
          (*c.set ? "UPDATE " + table + " " + c.set : "DELETE FROM " + table) + " " + c.where;
      SCOPED_TRACE(sql + ", escalation " + std::to_string(c.escalation));
      if (c.heldByOther) { EXPECT_EQ(probe("hold " + table + " " + std::to_string(c.heldByOther)), ""); }
      TDataCursor::UseWriteShortCuts(side == 0);
      TDataFile::SetRenumberInPlace(side == 0);
      TDataFile::SetCopyHeldRecords(side == 0);
      if (c.txn != TTwinTxn::Own) Run("START TRANSACTION");
      if (*c.before) Run("UPDATE " + table + " " + c.before);
      if (c.refused) {
        error[side] = RunError(sql);
      } else {
        changed[side] = Run(sql);
      }
      if (c.txn != TTwinTxn::Own) {
        locked[side] = probe(table);
        Run(c.txn == TTwinTxn::Committed ? "COMMIT" : "ROLLBACK");
      }
      TDataCursor::UseWriteShortCuts(true);
      TDataFile::SetRenumberInPlace(true);
      TDataFile::SetCopyHeldRecords(true);
      statement.reset();
      if (c.heldByOther) { EXPECT_EQ(probe("free"), ""); }
      EXPECT_EQ(probe(table), std::string(kRows, '-'));
    }
    SCOPED_TRACE(std::string(c.set) + " " + c.where);
    if (c.refused) {
      EXPECT_EQ(error[0], "#" + std::to_string(ZEFTAR_RECLOCKFAILED));
      EXPECT_EQ(error[0], error[1]);
    } else {
      EXPECT_GT(changed[0], 0);
    }
    EXPECT_EQ(changed[0], changed[1]);
    EXPECT_EQ(locked[0], locked[1]);
    if (c.txn != TTwinTxn::Own) {
      EXPECT_NE(locked[0].find('L'), std::string::npos);
    }
    EXPECT_EQ(Rows("ua"), Rows("ub"));
    const std::string a = TableBytes(folder, "ua"), b = TableBytes(folder, "ub");
    EXPECT_TRUE(a == b) << Differences(a, b);
    if (HasFailure()) break;
  }
  WriteWhole(request, "end");
  reader.Signal();
  EXPECT_EQ(0, reader.Join());
  for (const char* table : {"ua", "ub"}) ExpectVerifies(table);
}

// Another cursor of the statement's own session on the same table: open
// and reading while the statement runs, or, from the statement's progress
// callback, changing or deleting the record the statement has just read,
// or changing one further along. The statement's transaction does not keep
// that cursor out, so its writes move the table's change counters under
// the statement, which must then take the record as it now is (or refuse
// it) exactly as the general way does. A twin table run with the short
// cuts off must end with the same rows affected or the same error, the
// same rows and the same files, byte for byte, inside and outside a
// transaction of the caller's, with and without an index to walk by.
TEST_F(SqlChangeFiles, AStatementBesideAnotherCursorOfItsSessionDoesWhatTheGeneralWayDoes) {
  constexpr int kRows = 100;
  const std::string folder = dir->DirectoryPath();
  // A callback at every percent: about one a record read.
  session->SetProgressSteps(100);
  enum class TOther { Reads, ChangesCurrent, DeletesCurrent, ChangesLater };
  struct TCase {
    const char* set;  // "SET ..." of an UPDATE; empty for a DELETE
    const char* where;
    TOther other;
    bool callersTxn;  // inside a transaction the caller started and commits
  };
  const TCase cases[] = {
      {"", "WHERE id <= 60", TOther::Reads, false},
      {"", "WHERE id <= 60", TOther::Reads, true},
      {"", "WHERE s BETWEEN 10 AND 50", TOther::Reads, false},
      {"", "WHERE v = 2", TOther::Reads, true},
      {"", "WHERE id <= 60", TOther::ChangesCurrent, false},
      {"", "WHERE id <= 60", TOther::ChangesCurrent, true},
      {"", "WHERE s BETWEEN 10 AND 50", TOther::ChangesCurrent, false},
      {"", "WHERE id <= 60", TOther::DeletesCurrent, false},
      {"", "WHERE id <= 60", TOther::ChangesLater, false},
      {"", "WHERE id <= 60", TOther::ChangesLater, true},
      {"", "WHERE v = 2", TOther::ChangesLater, false},
      {"SET v = v + 1", "WHERE id <= 60", TOther::Reads, false},
      {"SET v = v + 1", "WHERE id <= 60", TOther::ChangesCurrent, false},
      {"SET v = v + 1", "WHERE id <= 60", TOther::ChangesCurrent, true},
      {"SET s = s + 7", "WHERE s BETWEEN 10 AND 50", TOther::ChangesCurrent, false},
      {"SET id = id + 1000", "WHERE id <= 60", TOther::ChangesLater, true},
      {"SET v = v * 2", "WHERE v = 2", TOther::DeletesCurrent, false},
  };
  for (const TCase& c : cases) {
    std::string outcome[2], files[2];
    std::vector<std::string> rows[2];
    for (int side = 0; side < 2; ++side) {
      const std::string table = side == 0 ? "wa" : "wb";
      Run("CREATE TABLE " + table + " (id INTEGER, s INTEGER, v INTEGER, b CHAR(10), PRIMARY KEY (id))");
      Run("CREATE INDEX bys ON " + table + " (s)");
      Run("START TRANSACTION");
      for (int id = 1; id <= kRows; ++id)
        Run("INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", " + std::to_string((id * 13) % 97) +
            ", " + std::to_string(id % 5) + ", 'r" + std::to_string(id) + "')");
      Run("COMMIT");
      const std::string sql =
          (*c.set ? "UPDATE " + table + " " + c.set : "DELETE FROM " + table) + " " + c.where;
      SCOPED_TRACE(sql);
      auto other = NewCursor(dir, table, false, true);
      std::vector<uint8_t> record(other->RecordBufferSize(), 0);
      // The other cursor onto record number n; false when it is gone.
      auto onto = [&](uint32_t n) {
        other->SetToBegin();
        while (other->GetNextRecord(record.data()) == 0)
          if (other->GetCurrentRecordNumber() == n) return true;
        return false;
      };
      TDataCursor::UseWriteShortCuts(side == 0);
      if (c.callersTxn) Run("START TRANSACTION");
      statement = std::make_unique<TQueryStatement>(dir);
      statement->Prepare(sql);
      int calls = 0;
      statement->SetProgressCallback([&](TQueryStatement& s, uint16_t, uint8_t&) {
        TDataCursor& target = *s.MasterQuery->FirstSourceTable()->Cursor;
        const uint32_t current = target.GetCurrentRecordNumber();
        // Every few records, so that the statement meets a change after
        // records it wrote the short way.
        if (++calls % 9 != 4 || current == 0) return;
        if (c.other == TOther::Reads) {
          onto(current);
          return;
        }
        const uint32_t victim = c.other == TOther::ChangesLater ? std::min<uint32_t>(current + 3, kRows) : current;
        if (!onto(victim)) return;
        if (c.other == TOther::DeletesCurrent) {
          other->DeleteRecord(record.data());
          return;
        }
        const int32_t changed = 500 + calls;
        other->GetCurRecord(record.data(), true);
        other->PutField(3, record.data(), &changed);
        other->ModifyRecord(record.data());
      });
      outcome[side] = RowsOrError(*statement);
      if (c.callersTxn) Run("COMMIT");
      TDataCursor::UseWriteShortCuts(true);
      statement.reset();
      other.reset();
      EXPECT_GE(calls, 4);
      rows[side] = Rows(table);
      files[side] = TableBytes(folder, table);
    }
    SCOPED_TRACE(std::string(c.set) + " " + c.where + " beside " + std::to_string(int(c.other)) +
                 (c.callersTxn ? ", in the caller's transaction" : ""));
    EXPECT_EQ(outcome[0], outcome[1]);
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_TRUE(files[0] == files[1]) << Differences(files[0], files[1]);
    for (const char* table : {"wa", "wb"}) {
      ExpectVerifies(table);
      Run(std::string("DROP TABLE ") + table);
    }
    statement.reset();
    if (HasFailure()) break;
  }
}

// An UPDATE that leaves every key's bytes as they were writes each record
// the short way, taking the record's lock byte where its transaction does
// not hold it yet: tables of other shapes (keys of text, of an
// auto-increment value, only a non-unique index, a BLOB column), key columns
// set to their own values, a commit after every few records, and record
// locks taken one by one before the span or never escalated. A twin table
// updated with the short cuts off (a recycled cache record taken out of the
// map and put in again among them) must end with the same rows and files,
// byte for byte, and show the same record lock bytes held inside the
// transaction (to an open file description of its own, as to another
// program) and none after it.
TEST_F(SqlChangeFiles, AnUpdateOfNoKeyWritesWhatTheGeneralWayDoesWhateverTheTable) {
  constexpr int kRows = 120;
  struct TShape {
    const char* columns;
    const char* index;  // "" for none; ON comes after it
    std::string (*values)(int i);
  };
  const TShape shapes[] = {
      {"(id INTEGER, s INTEGER, v INTEGER, b CHAR(12), PRIMARY KEY (id))", "bys (s)",
       [](int i) { return std::to_string(i) + ", " + std::to_string((i * 7) % 31) + ", " + std::to_string(i % 9) + ", 'r" +
                          std::to_string(i) + "'"; }},
      {"(k CHAR(10), v INTEGER, PRIMARY KEY (k))", "",
       [](int i) { return "'k" + std::to_string(1000 + (i * 37) % kRows) + "', " + std::to_string(i % 13); }},
      {"(\"Key\" AUTOINC, n INTEGER, v INTEGER, PRIMARY KEY (\"Key\"))", "byn (n)",
       [](int i) { return "0, " + std::to_string(i % 17) + ", " + std::to_string(i); }},
      {"(a INTEGER, v INTEGER)", "bya (a)", [](int i) { return std::to_string((i * 11) % 40) + ", " + std::to_string(i); }},
      {"(id INTEGER, v INTEGER, m MEMO, PRIMARY KEY (id))", "",
       [](int i) { return std::to_string(i) + ", " + std::to_string(i % 5) + ", 'memo " + std::to_string(i) + "'"; }},
      // A key column apart from the others and from the auto-increment
      // value: its bytes are a run of their own.
      {"(v INTEGER, a INTEGER)", "byva (a)",
       [](int i) { return std::to_string(i) + ", " + std::to_string((i * 11) % 40); }},
  };
  struct TCase {
    size_t shape;
    const char* set;
    const char* where;
    uint32_t escalation;  // record locks before the span (0: never)
  };
  const TCase cases[] = {
      {0, "SET s = s, v = v + 1", "WHERE id <= 80", 5},
      {0, "SET id = id, b = 'same keys'", "WHERE s BETWEEN 3 AND 20", 5},
      {0, "SET v = v + 1", "WHERE id > 10 COMMIT INTERVAL 4", 3},
      {0, "SET v = v - 1", "WHERE v < 5", 0},
      {0, "SET v = v * 2, s = s + 0", "WHERE id < 60", 1},
      {1, "SET v = v + 1", "WHERE k < 'k1070'", 5},
      {1, "SET k = k, v = 0", "WHERE v > 6", 5},
      {2, "SET v = v + 100", "WHERE n < 9", 5},
      {2, "SET n = n", "WHERE \"Key\" <= 50", 5},
      {3, "SET v = v + 1", "WHERE a BETWEEN 5 AND 30", 5},
      {3, "SET a = a, v = -v", "WHERE v > 40", 0},
      {4, "SET v = v + 1", "WHERE id <= 70", 5},
      // Every record's lock byte taken on its own by the write.
      {1, "SET v = v + 2", "WHERE k >= 'k1050'", 0},
      {2, "SET v = v - 1", "WHERE n BETWEEN 3 AND 12", 0},
      {3, "SET v = v + 7", "WHERE a < 20", 200},
      {5, "SET v = v + 1", "WHERE a < 10", 5},
      // Only the key's null flag changes (its value 0 either way): the
      // change must not pass for one of no key bytes.
      {5, "SET a = NULL", "WHERE a = 0", 5},
      {5, "SET a = 0", "WHERE a IS NULL", 0},
  };
  const std::string folder = dir->DirectoryPath();
  for (size_t n = 0; n < std::size(shapes); ++n) {
    for (const char* side : {"a", "b"}) {
      const std::string table = "w" + std::to_string(n) + side;
      Run("CREATE TABLE " + table + " " + shapes[n].columns);
      if (*shapes[n].index) {
        std::string def = shapes[n].index;
        const size_t open = def.find(' ');
        Run("CREATE INDEX " + def.substr(0, open) + " ON " + table + def.substr(open));
      }
      Run("START TRANSACTION");
      for (int i = 1; i <= kRows; ++i) Run("INSERT INTO " + table + " VALUES (" + shapes[n].values(i) + ")");
      Run("COMMIT");
    }
  }
  for (const TCase& c : cases) {
    session->SetLockEscalationCount(c.escalation);
    std::string locked[2];
    int32_t changed[2] = {};
    const std::string base = "w" + std::to_string(c.shape);
    for (int side = 0; side < 2; ++side) {
      const std::string table = base + (side == 0 ? "a" : "b");
      SCOPED_TRACE(std::string("UPDATE ") + table + " " + c.set + " " + c.where);
      TDataCursor::UseWriteShortCuts(side == 0);
      TDataFile::SetRenumberInPlace(side == 0);
      TDataFile::SetCopyHeldRecords(side == 0);
      Run("START TRANSACTION");
      changed[side] = Run("UPDATE " + table + " " + c.set + " " + c.where);
      for (uint32_t r = 1; r <= kRows; ++r)
        locked[side] += ByteFree(File(table + ".DAT"), DataFileLocks::RecordLock(r)) ? '-' : 'L';
      Run("COMMIT");
      TDataCursor::UseWriteShortCuts(true);
      TDataFile::SetRenumberInPlace(true);
      TDataFile::SetCopyHeldRecords(true);
      statement.reset();
      for (uint32_t r = 1; r <= kRows; ++r)
        EXPECT_TRUE(ByteFree(File(table + ".DAT"), DataFileLocks::RecordLock(r))) << r;
    }
    SCOPED_TRACE(base + " " + c.set + " " + c.where + ", escalation " + std::to_string(c.escalation));
    EXPECT_GT(changed[0], 0);
    EXPECT_EQ(changed[0], changed[1]);
    EXPECT_EQ(locked[0], locked[1]);
    EXPECT_NE(locked[0].find('L'), std::string::npos);
    EXPECT_EQ(Rows(base + "a"), Rows(base + "b"));
    const std::string a = TableBytes(folder, base + "a"), b = TableBytes(folder, base + "b");
    EXPECT_TRUE(a == b) << Differences(a, b);
    if (HasFailure()) break;
  }
  for (size_t n = 0; n < std::size(shapes); ++n)
    for (const char* side : {"a", "b"}) ExpectVerifies("w" + std::to_string(n) + side);
}

// A key is built from the bytes where the record holds each key field
// (TIndexKeyField::Slot) instead of asking the cursor for the field's value.
// Twin tables, the second made, filled, changed and emptied with the write
// short cuts off for its whole life (each key field's value asked for), must
// end with the same rows and files, byte for byte, for key fields of every
// fixed type and text, NULLs among them, descending and without case, keys
// of several columns, an auto-increment key (always asked for), and
// inserts, changes of key columns and deletes, inside a transaction, on
// their own and with commits on the way.
TEST_F(SqlChangeFiles, KeysBuiltFromTheRecordMatchTheFieldValuesForEveryKeyType) {
  constexpr int kRows = 400;
  const char* const kColumns =
      " (id INTEGER, sm SMALLINT, w WORD, lg LARGEINT, d DECIMAL(10,2), f FLOAT, m MONEY, dy DATE, tm TIME,"
      " ts TIMESTAMP, ok BOOLEAN, nm CHAR(16), a AUTOINC, PRIMARY KEY (id))";
  // Index definitions, {t} standing for the table.
  const char* const kIndexes[] = {
      "CREATE INDEX bysm ON {t} (sm)",
      "CREATE DESC INDEX byw ON {t} (w, lg)",
      "CREATE INDEX byd ON {t} (d)",
      "CREATE INDEX byf ON {t} (f, m)",
      "CREATE INDEX bydy ON {t} (dy, tm)",
      "CREATE INDEX byts ON {t} (ts)",
      "CREATE INDEX byok ON {t} (ok, id)",
      "CREATE NOCASE INDEX bynm ON {t} (nm)",
      "CREATE UNIQUE INDEX bya ON {t} (a)",
  };
  // Every seventh row has NULLs in the key columns that may be NULL.
  auto values = [](int i) {
    const bool nulls = i % 7 == 0;
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    auto orNull = [&](const std::string& v) { return nulls ? std::string("NULL") : v; };
    return std::to_string(i) + ", " + orNull(std::to_string((i * 37) % 200 - 100)) + ", " +
           std::to_string((i * 13) % 500) + ", " + std::to_string(int64_t(i) * 1000003 - 150000000) + ", " +
           orNull(std::to_string(i * 3 - 400) + ".25") + ", " + orNull(std::to_string(i % 17 - 8) + ".5") + ", " +
           std::to_string(i % 40) + ".75, " + orNull("'2024-" + two(i % 12 + 1) + "-" + two(i % 28 + 1) + "'") +
           ", " + orNull("'" + two(i % 24) + ":" + two(i % 60) + ":" + two((i * 7) % 60) + "'") + ", " +
           orNull("'2023-" + two(i % 12 + 1) + "-" + two(i % 28 + 1) + " " + two(i % 24) + ":" + two(i % 60) + ":00'") +
           ", " + (i % 3 == 0 ? "TRUE" : "FALSE") + ", " + orNull("'" + std::string(i % 2 ? "Name" : "nAME") + " " +
           std::to_string(i % 90) + "'") + ", 0";
  };
  struct TStep {
    const char* sql;  // {t}: the table
    bool inTransaction;
  };
  const TStep steps[] = {
      {"UPDATE {t} SET sm = sm + 1, d = d - 2, dy = dy + 3 WHERE id <= 120", true},
      {"UPDATE {t} SET w = w + 7, f = -f, nm = 'Other' WHERE id > 300 COMMIT INTERVAL 13", false},
      {"UPDATE {t} SET ok = NOT ok, m = m + 1 WHERE sm < 0", false},
      {"DELETE FROM {t} WHERE id <= 90", true},
      {"DELETE FROM {t} WHERE sm >= 40 COMMIT INTERVAL 11", false},
      {"DELETE FROM {t} WHERE nm LIKE 'Name 1%'", false},
      {"INSERT INTO {t} SELECT id + 1000, sm, w, lg, d, f, m, dy, tm, ts, ok, nm, 0 FROM {t} WHERE id < 200", true},
      {"DELETE FROM {t} WHERE id > 1100", true},
  };
  auto with = [](std::string sql, const std::string& table) {
    for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
    return sql;
  };
  const std::string folder = dir->DirectoryPath();
  std::vector<int32_t> changed[2];
  for (int side = 0; side < 2; ++side) {
    const std::string table = side == 0 ? "ta" : "tb";
    TDataCursor::UseWriteShortCuts(side == 0);
    Run("CREATE TABLE " + table + kColumns);
    for (const char* index : kIndexes) Run(with(index, table));
    Run("START TRANSACTION");
    for (int i = 1; i <= kRows; ++i) Run("INSERT INTO " + table + " VALUES (" + values(i) + ")");
    Run("COMMIT");
    for (const TStep& step : steps) {
      SCOPED_TRACE(with(step.sql, table));
      if (step.inTransaction) Run("START TRANSACTION");
      changed[side].push_back(Run(with(step.sql, table)));
      if (step.inTransaction) Run("COMMIT");
    }
    statement.reset();
    TDataCursor::UseWriteShortCuts(true);
  }
  EXPECT_EQ(changed[0], changed[1]);
  for (size_t n = 0; n < changed[0].size(); ++n) EXPECT_GT(changed[0][n], 0) << steps[n].sql;
  EXPECT_EQ(Rows("ta"), Rows("tb"));
  const std::string a = TableBytes(folder, "ta"), b = TableBytes(folder, "tb");
  EXPECT_TRUE(a == b) << Differences(a, b);
  for (const char* table : {"ta", "tb"}) ExpectVerifies(table);
}

}  // namespace

// A prepared INSERT run row by row inside a transaction: keys above every
// key of an index go in along the path the insert before kept, without a
// descent (TIndexTree::KeepAppendPaths), and each key is built where the
// append left the one before, not in a cleared area. A twin table filled
// with that off (and the other write short cuts) must end with the same
// rows and the same files, byte for byte, whatever the order the keys come
// in, refused duplicates, equal keys of a non-unique index, keys of
// several columns, descending, without case or compressed, reads of the
// table in between, changes spilled to the session's file, commits on the
// way or a rollback; and both pass the repair's verification.
TEST_F(SqlChangeFiles, InsertsInAnyKeyOrderWriteWhatADescentPerKeyWrites) {
  enum class TOrder { Ascending, Descending, Random, AscendingWithRepeats, AscendingInRuns };
  enum class TEnd { Commit, CommitEvery250, Rollback };
  struct TCase {
    const char* name;
    TOrder order;
    TEnd end;
    int prefilled;     // rows committed before the transaction, keys 1 up
    uint32_t spillKb;  // the transaction buffer (0: the default)
    int readEvery;     // a SELECT by key between the inserts (0: none)
    // One more index, made with "%s" standing for the table (empty: none).
    const char* extraIndex = "";
  };
  const TCase cases[] = {
      {"ascending", TOrder::Ascending, TEnd::Commit, 0, 0, 0},
      {"ascending onto rows of the file", TOrder::Ascending, TEnd::Commit, 700, 0, 0},
      {"descending", TOrder::Descending, TEnd::Commit, 0, 0, 0},
      {"random", TOrder::Random, TEnd::Commit, 0, 0, 0},
      {"ascending with refused repeats", TOrder::AscendingWithRepeats, TEnd::Commit, 0, 0, 0},
      {"ascending runs from random starts", TOrder::AscendingInRuns, TEnd::Commit, 300, 0, 0},
      {"ascending, reads in between", TOrder::Ascending, TEnd::Commit, 200, 0, 37},
      {"ascending, commits on the way", TOrder::Ascending, TEnd::CommitEvery250, 0, 0, 0},
      {"ascending, spilled", TOrder::Ascending, TEnd::Commit, 500, 16, 0},
      {"random, spilled", TOrder::Random, TEnd::Commit, 0, 16, 0},
      {"ascending, rolled back", TOrder::Ascending, TEnd::Rollback, 400, 0, 0},
      // Keys of two columns, shorter and longer than the last row's: a
      // key's bytes past its length left by the one before never count.
      {"random, a descending compressed index without case", TOrder::Random, TEnd::Commit, 0, 0, 0,
       "CREATE DESC NOCASE INDEX bybs ON %s (b, s) COMPRESS FULL"},
      {"ascending, a unique index of two columns", TOrder::AscendingWithRepeats, TEnd::Commit, 300, 0, 0,
       "CREATE UNIQUE INDEX bysid ON %s (s, id) COMPRESS TRAILBYTE"},
  };
  constexpr int kRows = 2500;
  const std::string folder = dir->DirectoryPath();
  const uint32_t defaultBuffer = session->TransactionBufferSize();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(911);
    std::vector<int32_t> ids;
    switch (c.order) {
      case TOrder::Ascending:
      case TOrder::AscendingWithRepeats:
        for (int i = 1; i <= kRows; ++i) ids.push_back(c.prefilled + i);
        break;
      case TOrder::Descending:
        for (int i = kRows; i >= 1; --i) ids.push_back(c.prefilled + i);
        break;
      case TOrder::Random:
        for (int i = 1; i <= kRows; ++i) ids.push_back(c.prefilled + i);
        std::shuffle(ids.begin(), ids.end(), rng);
        break;
      case TOrder::AscendingInRuns:
        // Runs of ascending keys, each starting anywhere, some inside the
        // keys already there: each run's first key goes in by a descent.
        while (ids.size() < size_t(kRows)) {
          int32_t key = int32_t(rng() % 40000u);
          for (int n = 0; n < 40 && ids.size() < size_t(kRows); ++n) ids.push_back(key += 1 + int32_t(rng() % 3));
        }
        break;
    }
    if (c.order == TOrder::AscendingWithRepeats)
      for (size_t i = 7; i < ids.size(); i += 7) ids.insert(ids.begin() + std::ptrdiff_t(i), ids[i - 1]);
    int32_t refused[2] = {};
    int side = 0;
    for (const char* table : {"ka", "kb"}) {
      // The twin descends for every key, and takes a recycled record out
      // of the cache's map and puts it in again.
      TIndexTree::KeepAppendPaths(side == 0);
      TDataFile::SetRenumberInPlace(side == 0);
      TDataCursor::UseWriteShortCuts(side == 0);
      session->SetTransactionBufferSize(c.spillKb > 0 ? c.spillKb * 1024 : defaultBuffer);
      Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, b CHAR(80), PRIMARY KEY (id))");
      // s repeats each value four times in a row (equal keys of a
      // non-unique index); b's long keys make a tree of three levels.
      Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
      Run(std::string("CREATE INDEX byb ON ") + table + " (b)");
      if (*c.extraIndex) {
        char sql[160];
        std::snprintf(sql, sizeof sql, c.extraIndex, table);
        Run(sql);
      }
      TQueryStatement insert(dir);
      insert.Prepare(std::string("INSERT INTO ") + table + " (id, s, b) VALUES (?, ?, ?)");
      TQueryStatement read(dir);
      read.Prepare(std::string("SELECT * FROM ") + table + " WHERE id = ?");
      auto add = [&](int32_t id) {
        TFieldDescriptor d[3];
        uint8_t record[2 * 5 + 82] = {};
        char text[82];
        std::snprintf(text, sizeof text, "row %075d", int(id));
        const int32_t s = id / 4;
        d[0].SetDataType(DataType::Integer), d[0].SetPhysicalSize(4), d[0].SetRecordOffset(0);
        d[1].SetDataType(DataType::Integer), d[1].SetPhysicalSize(4), d[1].SetRecordOffset(5);
        d[2].SetDataType(DataType::String), d[2].SetPhysicalSize(81), d[2].SetRecordOffset(10);
        record[0] = record[5] = record[10] = 1;
        std::memcpy(record + 1, &id, 4);
        std::memcpy(record + 6, &s, 4);
        std::memcpy(record + 11, text, 81);
        const TFieldDescriptor* pointers[] = {&d[0], &d[1], &d[2]};
        TDataCursor* result = nullptr;
        try {
          insert.Execute(result, 3, 0, record, pointers);
        } catch (const EZEFTAREngineError& e) {
          ASSERT_EQ(ZEFTAR_KEYVIOL, e.ErrorCode()) << id;
          ++refused[side];
        }
      };
      auto select = [&](int32_t id) {
        TFieldDescriptor d;
        d.SetDataType(DataType::Integer), d.SetPhysicalSize(4), d.SetRecordOffset(0);
        uint8_t record[5] = {1};
        std::memcpy(record + 1, &id, 4);
        const TFieldDescriptor* pointers[] = {&d};
        TDataCursor* result = nullptr;
        read.Execute(result, 1, 0, record, pointers);
      };
      if (c.prefilled > 0) {
        Run("START TRANSACTION");
        for (int32_t id = 1; id <= c.prefilled; ++id) add(id);
        Run("COMMIT");
      }
      Run("START TRANSACTION");
      for (size_t i = 0; i < ids.size(); ++i) {
        add(ids[i]);
        if (c.readEvery > 0 && i % size_t(c.readEvery) == 0) select(ids[i] - 3);
        if (c.end == TEnd::CommitEvery250 && i % 250 == 249) {
          Run("COMMIT");
          Run("START TRANSACTION");
        }
      }
      Run(c.end == TEnd::Rollback ? "ROLLBACK" : "COMMIT");
      ++side;
    }
    TIndexTree::KeepAppendPaths(true);
    TDataFile::SetRenumberInPlace(true);
    TDataCursor::UseWriteShortCuts(true);
    session->SetTransactionBufferSize(defaultBuffer);
    statement.reset();
    EXPECT_EQ(refused[0], refused[1]);
    if (c.order == TOrder::AscendingWithRepeats) { EXPECT_GT(refused[0], 300); }
    const std::vector<std::string> rows = Rows("ka");
    EXPECT_EQ(rows.size(), c.end == TEnd::Rollback ? size_t(c.prefilled)
                                                   : size_t(c.prefilled) + ids.size() - size_t(refused[0]));
    EXPECT_EQ(rows, Rows("kb"));
    const std::string a = TableBytes(folder, "ka"), b = TableBytes(folder, "kb");
    EXPECT_TRUE(a == b) << Differences(a, b);
    for (const char* table : {"ka", "kb"}) ExpectVerifies(table);
    Run("DROP TABLE ka");
    Run("DROP TABLE kb");
    if (HasFailure()) return;
  }
}

// An append writes its record's image whole into the cache record it takes,
// which is not cleared first: past a small transaction buffer most appends
// take a cache record written back before, which holds another record's
// bytes until then. Rows given their auto-increment value (NOAUTOINC) and
// rows into slots a DELETE of the same transaction freed go between, texts
// of every length. A twin table filled the general way
// (TDataCursor::UseWriteShortCuts off: each new record cleared, then filled,
// and its headers flagged through the table's flush) must read the same
// rows inside the transaction and end with the same files, byte for byte;
// both verify.
TEST_F(SqlChangeFiles, AppendsIntoReusedCacheRecordsWriteWhatClearedRecordsWrite) {
  const std::string folder = dir->DirectoryPath();
  const uint32_t defaultBuffer = session->TransactionBufferSize();
  std::vector<std::string> inside[2];
  int side = 0;
  for (const std::string table : {"aa", "ab"}) {
    TDataCursor::UseWriteShortCuts(side == 0);
    session->SetTransactionBufferSize(16 * 1024);
    Run("CREATE TABLE " + table + " (k AUTOINC, id INTEGER, v INTEGER, b CHAR(30), PRIMARY KEY (id))");
    Run("CREATE INDEX byv ON " + table + " (v)");
    TQueryStatement insert(dir);
    insert.Prepare("INSERT INTO " + table + " (id, v, b) VALUES (?, ?, ?)");
    auto add = [&](int32_t id) {
      TFieldDescriptor d[3];
      uint8_t record[2 * 5 + 32] = {};
      // From one character to thirty: a short text after a long one.
      const std::string text = std::string(size_t(1 + id * 11 % 30), char('a' + id % 26));
      const int32_t v = id % 7;
      d[0].SetDataType(DataType::Integer), d[0].SetPhysicalSize(4), d[0].SetRecordOffset(0);
      d[1].SetDataType(DataType::Integer), d[1].SetPhysicalSize(4), d[1].SetRecordOffset(5);
      d[2].SetDataType(DataType::String), d[2].SetPhysicalSize(31), d[2].SetRecordOffset(10);
      record[0] = record[5] = record[10] = 1;
      std::memcpy(record + 1, &id, 4);
      std::memcpy(record + 6, &v, 4);
      std::memcpy(record + 11, text.data(), text.size());
      const TFieldDescriptor* pointers[] = {&d[0], &d[1], &d[2]};
      TDataCursor* result = nullptr;
      insert.Execute(result, 3, 0, record, pointers);
    };
    Run("START TRANSACTION");
    for (int32_t id = 1; id <= 600; ++id) add(id);
    Run("DELETE FROM " + table + " WHERE v = 3");
    for (int32_t id = 601; id <= 900; ++id) {
      add(id);
      if (id % 50 == 0)
        Run("INSERT INTO " + table + " (k, id, v, b) VALUES (" + std::to_string(100000 + 100 * id) + ", " +
            std::to_string(100000 + id) + ", 2, 'given') NOAUTOINC");
    }
    inside[side] = Rows(table);
    Run("COMMIT");
    TDataCursor::UseWriteShortCuts(true);
    session->SetTransactionBufferSize(defaultBuffer);
    ++side;
  }
  statement.reset();
  // 86 rows of v = 3 among the first 600 deleted; six given their value.
  EXPECT_EQ(inside[0].size(), 900u - 86u + 6u);
  EXPECT_EQ(inside[0], inside[1]);
  EXPECT_EQ(Rows("aa"), Rows("ab"));
  const std::string a = TableBytes(folder, "aa"), b = TableBytes(folder, "ab");
  EXPECT_TRUE(a == b) << Differences(a, b);
  for (const char* table : {"aa", "ab"}) ExpectVerifies(table);
}

// Keys appended along a kept right edge trust its pages without looking at
// them again while the index's tree kept its shape
// (TIndexFile::TreeShapeMark). Between the appends of one prepared INSERT,
// other statements on the same table, each with its own cursor, append
// above it and split the right edge, remove the top keys and merge or
// free its pages, merge pages elsewhere, move keys to the top of an index,
// read every page of the table, or the transaction commits, rolls back or
// spills. A twin table with the kept paths off descends for every key: both
// must end with the same rows and files, byte for byte, and verify.
TEST_F(SqlChangeFiles, AppendsBesideOtherChangesWriteWhatADescentPerKeyWrites) {
  struct TCase {
    const char* name;
    // Run every `every` appends, another cursor's ({t}: the table, {k}: the
    // key appended last); "COMMIT" and "ROLLBACK" start the next one.
    std::vector<const char*> between;
    int every;
    uint32_t spillKb = 0;  // the transaction buffer (0: the default)
  };
  const TCase cases[] = {
      {"another cursor appends above and splits the edge",
       {"INSERT INTO {t} (id, s, b) SELECT id + 1, s, b FROM kin WHERE id = {k}"}, 5},
      {"another cursor removes the top keys", {"DELETE FROM {t} WHERE id > {k} - 600"}, 150},
      {"pages merged below the edge", {"DELETE FROM {t} WHERE id BETWEEN {k} - 1900 AND {k} - 1500"}, 110},
      {"keys moved to the top of an index", {"UPDATE {t} SET s = s + 1 WHERE id = {k}"}, 7},
      {"every page read", {"SELECT COUNT(*), MAX(s) FROM {t} WHERE b > '' AND s >= 0"}, 150},
      {"commits on the way", {"COMMIT"}, 170},
      {"rollbacks on the way", {"ROLLBACK"}, 230},
      {"spilled, the top removed", {"DELETE FROM {t} WHERE id > {k} - 60"}, 40, 16},
  };
  constexpr int kPrefilled = 900, kAppends = 1500;
  const std::string folder = dir->DirectoryPath();
  const uint32_t defaultBuffer = session->TransactionBufferSize();
  // The other cursors' rows come from here.
  MakeKin(3 * (kPrefilled + kAppends) + 3, 80);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    int side = 0;
    for (const char* table : {"ea", "eb"}) {
      TIndexTree::KeepAppendPaths(side == 0);
      session->SetTransactionBufferSize(c.spillKb > 0 ? c.spillKb * 1024 : defaultBuffer);
      Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, b CHAR(80), PRIMARY KEY (id))");
      Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
      // Long keys: a tree of three levels.
      Run(std::string("CREATE INDEX byb ON ") + table + " (b)");
      Run(std::string("INSERT INTO ") + table + " SELECT * FROM kin WHERE id <= " + std::to_string(3 * kPrefilled));
      TQueryStatement insert(dir);
      insert.Prepare(std::string("INSERT INTO ") + table + " (id, s, b) VALUES (?, ?, ?)");
      auto add = [&](int32_t id) {
        TFieldDescriptor d[3];
        uint8_t record[2 * 5 + 82] = {};
        char text[82] = {};
        std::snprintf(text, sizeof text, "row %d", 100000 + int(id));
        const int32_t s = id / 2;
        d[0].SetDataType(DataType::Integer), d[0].SetPhysicalSize(4), d[0].SetRecordOffset(0);
        d[1].SetDataType(DataType::Integer), d[1].SetPhysicalSize(4), d[1].SetRecordOffset(5);
        d[2].SetDataType(DataType::String), d[2].SetPhysicalSize(81), d[2].SetRecordOffset(10);
        record[0] = record[5] = record[10] = 1;
        std::memcpy(record + 1, &id, 4);
        std::memcpy(record + 6, &s, 4);
        std::memcpy(record + 11, text, 81);
        const TFieldDescriptor* pointers[] = {&d[0], &d[1], &d[2]};
        TDataCursor* result = nullptr;
        insert.Execute(result, 3, 0, record, pointers);
      };
      Run("START TRANSACTION");
      for (int i = 1; i <= kAppends; ++i) {
        const int32_t id = int32_t(3 * (kPrefilled + i));
        add(id);
        if (i % c.every != 0) continue;
        RunBetween(c.between, table, id);
      }
      Run("COMMIT");
      TIndexTree::KeepAppendPaths(true);
      session->SetTransactionBufferSize(defaultBuffer);
      ++side;
    }
    statement.reset();
    ExpectTwinsAlikeThenDrop("ea", "eb");
    if (HasFailure()) break;
  }
  Run("DROP TABLE kin");
}

// Keys removed from the front of an index along its kept pages trust the
// chain of first entries without looking at it again while the index
// file's trees kept their shape (TIndexFile::TreeShapeMark). A prepared
// DELETE walks the table's keys upwards, one row an execution, its removals
// taking the front of the key indexes and putting free entries into the
// deleted-records index, whose front other inserts take. Between its
// removals other statements, each with its own cursor, put keys in front
// of the walk and take them out again (with and without a split), split or
// merge pages ahead of it, read every page, or the transaction commits,
// rolls back or spills. A twin table with the kept pages off asks the cache
// for every page: both must end with the same rows and files, byte for
// byte, and verify.
TEST_F(SqlChangeFiles, FrontRemovalsBesideOtherChangesWriteWhatADescentPerKeyWrites) {
  struct TCase {
    const char* name;
    // Run every `every` removals, another cursor's ({t}: the table, {k}: the
    // key removed last); "COMMIT" and "ROLLBACK" start the next one.
    std::vector<const char*> between;
    int every;
    uint32_t spillKb = 0;  // the transaction buffer (0: the default)
  };
  const TCase cases[] = {
      {"a key put in front and taken out",
       {"INSERT INTO {t} SELECT * FROM kin WHERE id = {k} + 1", "DELETE FROM {t} WHERE id = {k} + 1"}, 3},
      {"keys put in front split the front leaf, taken out merge it",
       {"INSERT INTO {t} SELECT * FROM kin WHERE id > {k} - 240 AND id <= {k} + 1",
        "DELETE FROM {t} WHERE id > {k} - 240 AND id <= {k} + 1"},
       61},
      {"keys put in front stay", {"INSERT INTO {t} SELECT * FROM kin WHERE id = {k} + 1"}, 97},
      {"pages ahead split", {"INSERT INTO {t} SELECT * FROM kin WHERE id > {k} + 200 AND id < {k} + 400 AND s * 2 <> id"},
       100},
      {"pages ahead merged", {"DELETE FROM {t} WHERE id > {k} + 100 AND id < {k} + 300"}, 100},
      {"a branch ahead merged away", {"DELETE FROM {t} WHERE id > {k} + 300 AND id < {k} + 2500"}, 500},
      {"every page read", {"SELECT COUNT(*), MAX(s) FROM {t} WHERE b > '' AND s >= 0"}, 150},
      {"commits on the way", {"COMMIT"}, 170},
      {"rollbacks on the way", {"ROLLBACK"}, 230},
      {"spilled, keys in front", {"INSERT INTO {t} SELECT * FROM kin WHERE id = {k} + 1", "DELETE FROM {t} WHERE id = {k} + 1"},
       5, 16},
  };
  // The table holds the even keys of kin, the odd ones go in between.
  constexpr int kKeys = 6000, kRemovals = 1500;
  const std::string folder = dir->DirectoryPath();
  const uint32_t defaultBuffer = session->TransactionBufferSize();
  MakeKin(kKeys, 240);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    int side = 0;
    for (const char* table : {"fa", "fb"}) {
      TIndexTree::KeepAppendPaths(side == 0);
      session->SetTransactionBufferSize(c.spillKb > 0 ? c.spillKb * 1024 : defaultBuffer);
      Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, b CHAR(240), PRIMARY KEY (id))");
      Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
      // Long distinct keys removed in key order too: a tree of three levels,
      // with several branches under the root.
      Run(std::string("CREATE UNIQUE INDEX byb ON ") + table + " (b)");
      Run(std::string("INSERT INTO ") + table + " SELECT * FROM kin WHERE s * 2 = id");
      TQueryStatement remove(dir);
      remove.Prepare(std::string("DELETE FROM ") + table + " WHERE id = ?");
      auto take = [&](int32_t id) {
        TFieldDescriptor d;
        d.SetDataType(DataType::Integer), d.SetPhysicalSize(4), d.SetRecordOffset(0);
        uint8_t record[5] = {1};
        std::memcpy(record + 1, &id, 4);
        const TFieldDescriptor* pointers[] = {&d};
        TDataCursor* result = nullptr;
        remove.Execute(result, 1, 0, record, pointers);
      };
      Run("START TRANSACTION");
      for (int i = 1; i <= kRemovals; ++i) {
        const int32_t id = int32_t(2 * i);
        take(id);
        if (i % c.every != 0) continue;
        RunBetween(c.between, table, id);
      }
      Run("COMMIT");
      TIndexTree::KeepAppendPaths(true);
      session->SetTransactionBufferSize(defaultBuffer);
      ++side;
    }
    statement.reset();
    ExpectTwinsAlikeThenDrop("fa", "fb");
    if (HasFailure()) break;
  }
  Run("DROP TABLE kin");
}

// DELETE inside a transaction: each removal takes the pages the removal
// before went down without asking the cache for them, and the record's
// free entry goes in at the back of the deleted-records index along the
// path the insert before kept, removals in the same index in between
// (TIndexTree::KeepAppendPaths); a leaf's first entry removed leaves a gap
// in front of the entries instead of moving them up (TPage::KeepFrontGaps),
// inside a transaction or out of one. A twin table with all that off asks
// the cache for every page, descends for every insert and moves the
// entries: both must end with the same rows and the same files, byte for
// byte, whatever the order of the records against the keys, free entries
// already there, inserts that take free slots in between or go in front of
// the gaps, reads between the removals, commits on the way, a spill, a
// rollback or the index walked, removals from the front of the keys (down
// the kept pages' first entries) and from elsewhere in turn, trees that
// lose levels on the way, a table with no index or one whose removals free
// MEMO blocks; and both pass the repair's verification.
TEST_F(SqlChangeFiles, DeletesWriteWhatACacheAskPerPageWrites) {
  enum class TFill { Ascending, Descending, Shuffled };
  struct TCase {
    const char* name;
    TFill fill;
    const char* before;  // committed before the transaction ("" none)
    std::vector<const char*> inside;  // statements inside it ({t}: the table)
    const char* end;     // COMMIT or ROLLBACK; "" runs each statement on its own
    uint32_t spillKb;    // the transaction buffer (0: the default)
    int rows = 3000;     // rows of the table before
    bool textIndex = false;  // b's words in the table's text index
    // The table: keyed with two indexes; with no index at all (only the
    // free slots' own); or b a MEMO, whose blocks each removal frees.
    enum class TShape { Indexed, NoIndex, Memo } shape = TShape::Indexed;
  };
  using TShape = TCase::TShape;
  const TCase cases[] = {
      {"record order", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "COMMIT", 0},
      {"record order, commits on the way", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 1800 COMMIT INTERVAL 97"}, "COMMIT", 0},
      {"records against the keys", TFill::Descending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "COMMIT", 0},
      {"records in no order", TFill::Shuffled, "", {"DELETE FROM {t} WHERE id > 600"}, "COMMIT", 0},
      {"free entries there before", TFill::Ascending, "DELETE FROM {t} WHERE v = 3 OR id > 2900",
       {"DELETE FROM {t} WHERE id <= 1800"}, "COMMIT", 0},
      {"inserts into free slots between", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 700", "INSERT INTO {t} SELECT id + 10000, s, v, b FROM {src} WHERE id <= 300",
        "DELETE FROM {t} WHERE id <= 1500", "DELETE FROM {t} WHERE id > 10100"},
       "COMMIT", 0},
      {"by the secondary index", TFill::Shuffled, "", {"DELETE FROM {t} WHERE s < 900"}, "COMMIT", 0},
      {"spilled", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 2500"}, "COMMIT", 16},
      {"rolled back", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "ROLLBACK", 0},
      {"no transaction", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "", 0},
      {"no transaction, records against the keys", TFill::Descending, "",
       {"DELETE FROM {t} WHERE id <= 400", "DELETE FROM {t} WHERE s < 1200", "DELETE FROM {t} WHERE id > 2700"}, "",
       0},
      {"keys in front of the removed ones", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 700", "INSERT INTO {t} SELECT id - 5000, s + 5000, v, b FROM {src} WHERE id <= 300",
        "DELETE FROM {t} WHERE id <= 1500", "INSERT INTO {t} SELECT id - 9000, s, v, 'again' FROM {src} WHERE id <= 40",
        "DELETE FROM {t} WHERE id < 2000"},
       "COMMIT", 0},
      {"reads between removals", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 500", "SELECT * FROM {t} WHERE id BETWEEN 480 AND 700",
        "DELETE FROM {t} WHERE id <= 900 COMMIT INTERVAL 41", "SELECT COUNT(*) FROM {t} WHERE s < 500",
        "DELETE FROM {t} WHERE id <= 1300"},
       "COMMIT", 0},
      {"nearly every row, the trees losing levels", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 2990 COMMIT INTERVAL 500"}, "COMMIT", 0},
      {"front and back in turn", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 300", "DELETE FROM {t} WHERE id > 2700", "DELETE FROM {t} WHERE id <= 900",
        "DELETE FROM {t} WHERE id > 2100 AND id <= 2400", "DELETE FROM {t} WHERE id <= 1500 COMMIT INTERVAL 113"},
       "COMMIT", 0},
      {"the front of a range in the middle", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id > 1000 AND id <= 1700", "DELETE FROM {t} WHERE id <= 1900"}, "COMMIT", 0},
      {"keys in front, records in no order, spilled", TFill::Shuffled, "",
       {"DELETE FROM {t} WHERE id <= 900", "INSERT INTO {t} SELECT id - 5000, s, v, b FROM {src} WHERE id <= 200",
        "DELETE FROM {t} WHERE id <= 1400"},
       "COMMIT", 16},
      // The free-slot index and the key in one leaf each: a removal at its
      // front and an insert at its back take the same page, whose first
      // entries the inserts move back to its start. New slots then split
      // it into a root over two leaves, whose first merges or shares at
      // the front while its last splits at the back; the key's tree gains
      // a level and loses it again.
      {"one-page trees split at the back and merged at the front", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 100", "INSERT INTO {t} SELECT id + 10000, s, v, b FROM {src} WHERE id <= 160",
        "DELETE FROM {t} WHERE id <= 300 COMMIT INTERVAL 37",
        "INSERT INTO {t} SELECT id + 20000, s, v, b FROM {src} WHERE id <= 120", "DELETE FROM {t} WHERE id < 20100"},
       "COMMIT", 0, 440},
      // Removals at the front and inserts at the back of the free-slot
      // index in turn, its last leaf split again and again, commits and a
      // spill in between, then the slots taken again from the front of the
      // free entries by inserts and freed anew at the back.
      {"back splits and front removals, commits and a spill between", TFill::Ascending, "",
       {"DELETE FROM {t} WHERE id <= 1400 COMMIT INTERVAL 211",
        "INSERT INTO {t} SELECT id + 10000, s, v, b FROM {src} WHERE id <= 900",
        "DELETE FROM {t} WHERE id <= 2600 COMMIT INTERVAL 97", "DELETE FROM {t} WHERE id > 10000 AND id <= 10500"},
       "COMMIT", 16},
      // Each removal takes its record's words out of the text index too.
      {"a text index's words", TFill::Shuffled, "", {"DELETE FROM {t} WHERE id <= 900 COMMIT INTERVAL 97"}, "COMMIT",
       0, 1200, true},
      {"no index", TFill::Shuffled, "", {"DELETE FROM {t} WHERE id <= 1800"}, "COMMIT", 0, 3000, false,
       TShape::NoIndex},
      {"no index, commits on the way", TFill::Ascending, "", {"DELETE FROM {t} WHERE v < 40 COMMIT INTERVAL 97"},
       "COMMIT", 0, 3000, false, TShape::NoIndex},
      {"no index, rolled back", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "ROLLBACK", 0, 3000, false,
       TShape::NoIndex},
      {"memo blocks", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 1800"}, "COMMIT", 0, 1200, false,
       TShape::Memo},
      {"memo blocks, commits on the way", TFill::Shuffled, "", {"DELETE FROM {t} WHERE id > 300 COMMIT INTERVAL 53"},
       "COMMIT", 0, 1200, false, TShape::Memo},
      {"memo blocks, rolled back", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 900"}, "ROLLBACK", 0, 1200,
       false, TShape::Memo},
      {"memo blocks, no transaction", TFill::Ascending, "", {"DELETE FROM {t} WHERE id <= 900"}, "", 0, 1200, false,
       TShape::Memo},
  };
  const std::string folder = dir->DirectoryPath();
  const uint32_t defaultBuffer = session->TransactionBufferSize();
  // The rows in the order they go into the twins (the records' order) wait
  // in a table of their own for each order and size, filled by the first
  // case of that shape and kept for the others, rather than thousands of
  // single-row INSERTs again for every case.
  const char* const kOrderNames[] = {"srcup", "srcdown", "srcmixed"};
  std::map<std::pair<int, int>, std::string> sources;  // (order, rows): table
  auto with = [](std::string sql, const std::string& table, const std::string& source) {
    for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
    for (size_t at; (at = sql.find("{src}")) != std::string::npos;) sql.replace(at, 5, source);
    return sql;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int order = int(c.fill);
    std::string& src = sources[{order, c.rows}];
    if (src.empty()) {
      src = std::string(kOrderNames[order]) + std::to_string(c.rows);
      std::vector<int> ids(size_t(c.rows));
      std::iota(ids.begin(), ids.end(), 1);
      if (c.fill == TFill::Descending) std::reverse(ids.begin(), ids.end());
      if (c.fill == TFill::Shuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937(4242));
      Run("CREATE TABLE " + src + " (id INTEGER, s INTEGER, v INTEGER, b CHAR(80), PRIMARY KEY (id))");
      Run("START TRANSACTION");
      for (int id : ids)
        Run("INSERT INTO " + src + " VALUES (" + std::to_string(id) + ", " + std::to_string((id * 7) % 3001) + ", " +
            std::to_string(id % 50) + ", 'row " + std::to_string(id) + "')");
      Run("COMMIT");
    }
    int32_t changed[2] = {};
    int side = 0;
    for (const char* table : {"da", "db"}) {
      // The twin asks the cache for every page and descends for every key,
      // takes and releases the lock of every record it deletes, and reads
      // each record its walk steps onto the cursor's common way.
      TIndexTree::KeepAppendPaths(side == 0);
      TDataCursor::UseWriteShortCuts(side == 0);
      TDataFile::SetCopyHeldRecords(side == 0);
      // b's long keys make a tree of three levels.
      const std::string columns = c.shape == TShape::NoIndex ? " (id INTEGER, s INTEGER, v INTEGER, b CHAR(80)"
                                  : c.shape == TShape::Memo  ? " (id INTEGER, s INTEGER, v INTEGER, b MEMO, PRIMARY KEY (id)"
                                                             : " (id INTEGER, s INTEGER, v INTEGER, b CHAR(80), PRIMARY KEY (id)";
      Run(std::string("CREATE TABLE ") + table + columns + (c.textIndex ? " TEXT INDEX (b)" : "") + ")");
      if (c.shape != TShape::NoIndex) Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
      if (c.shape == TShape::Indexed) Run(std::string("CREATE INDEX byb ON ") + table + " (b)");
      Run(std::string("INSERT INTO ") + table + " SELECT * FROM " + src);
      if (*c.before) Run(with(c.before, table, src));
      session->SetTransactionBufferSize(c.spillKb > 0 ? c.spillKb * 1024 : defaultBuffer);
      TPage::KeepFrontGaps(side == 0);
      if (*c.end) Run("START TRANSACTION");
      for (const char* sql : c.inside) changed[side] += Run(with(sql, table, src));
      if (*c.end) Run(c.end);
      TPage::KeepFrontGaps(true);
      session->SetTransactionBufferSize(defaultBuffer);
      ++side;
    }
    TIndexTree::KeepAppendPaths(true);
    TDataCursor::UseWriteShortCuts(true);
    TDataFile::SetCopyHeldRecords(true);
    statement.reset();
    EXPECT_GT(changed[0], 300);
    EXPECT_EQ(changed[0], changed[1]);
    EXPECT_EQ(Rows("da"), Rows("db"));
    const std::string a = TableBytes(folder, "da"), b = TableBytes(folder, "db");
    EXPECT_TRUE(a == b) << Differences(a, b);
    if (c.shape == TShape::Memo) {
      const std::string blobsA = BytesOfFile(folder + "/da.BLB"), blobsB = BytesOfFile(folder + "/db.BLB");
      EXPECT_TRUE(blobsA == blobsB) << "BLOB file: " << Differences(blobsA, blobsB);
    }
    for (const char* table : {"da", "db"}) ExpectVerifies(table);
    for (const char* table : {"da", "db"}) Run(std::string("DROP TABLE ") + table);
    if (HasFailure()) return;
  }
  for (const auto& [shape, table] : sources) Run("DROP TABLE " + table);
}

// Keys removed from the front of a leaf leave a gap in the page object the
// cache keeps (TPage::KeepFrontGaps), and removals and inserts at the back
// of an index go along the pages the one before kept
// (TIndexTree::KeepAppendPaths); another program that changes the same
// leaves in between (removals, keys put in front of the gap, slots taken
// and freed) makes those objects be read again. Statements of each program
// in turn on two twin tables, the gaps and paths kept for one only, must
// leave the same rows and files, and the other program must read the same
// rows and change as many.
TEST_F(SqlChangeFiles, DeletesBesideAnotherProgramMatchWithAndWithoutFrontGaps) {
  const std::string folder = dir->DirectoryPath();
  // The other process starts before the tables exist: the files it opens
  // are its own. Each request is a statement; it answers with the rows
  // changed and every row the statement gave back.
  const std::string request = folder + "/other.req", answer = folder + "/other.out";
  TForkedChild other([&](TForkedChild& self) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Other", folder, false);
    for (;;) {
      if (!self.Wait(60000)) return 2;
      const std::string sql = BytesOfFile(request);
      if (sql == "end") return 0;
      std::string text;
      {
        TQueryStatement statement(d);
        statement.Prepare(sql);
        TDataCursor* result = nullptr;
        statement.Execute(result, 0, 0, nullptr, nullptr);
        text = std::to_string(statement.RowsAffected);
        if (result)
          for (const std::string& row : CursorRows(*result)) text += "\n" + row;
      }
      if (!WriteWhole(answer, text)) return 4;
      self.Signal();
    }
  });
  auto inOther = [&](const std::string& sql) { return AskChild(other, request, answer, sql); };
  // Statements in turn: 'o' for the other program, 'u' for this one, 't'
  // for this one inside a transaction.
  struct TStep {
    char who;
    const char* sql;
  };
  const TStep steps[] = {
      {'u', "DELETE FROM {t} WHERE id <= 300"},
      {'o', "DELETE FROM {t} WHERE id <= 450"},
      {'o', "INSERT INTO {t} SELECT id - 5000, s, v, b FROM gsrc WHERE id BETWEEN 451 AND 520"},
      {'u', "DELETE FROM {t} WHERE id <= 700"},
      {'o', "SELECT id, s FROM {t} WHERE id BETWEEN 690 AND 760"},
      {'t', "DELETE FROM {t} WHERE id <= 1100"},
      {'o', "DELETE FROM {t} WHERE id <= 1150"},
      {'u', "INSERT INTO {t} SELECT id - 9000, s, v, 'front' FROM gsrc WHERE id BETWEEN 1151 AND 1190"},
      {'t', "DELETE FROM {t} WHERE id <= 1600"},
      {'o', "INSERT INTO {t} SELECT id + 7000, s, v, b FROM gsrc WHERE id BETWEEN 1601 AND 1700"},
      {'t', "DELETE FROM {t} WHERE id <= 2100 COMMIT INTERVAL 53"},
      {'o', "DELETE FROM {t} WHERE id <= 2150"},
      {'t', "DELETE FROM {t} WHERE id <= 2300"},
      {'o', "SELECT COUNT(*), MIN(id) FROM {t}"},
  };
  auto with = [](std::string sql, const std::string& table) {
    for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
    return sql;
  };
  Run("CREATE TABLE gsrc (id INTEGER, s INTEGER, v INTEGER, b CHAR(40), PRIMARY KEY (id))");
  Run("START TRANSACTION");
  for (int id = 1; id <= 2500; ++id)
    Run("INSERT INTO gsrc VALUES (" + std::to_string(id) + ", " + std::to_string((id * 7) % 2503) + ", " +
        std::to_string(id % 11) + ", 'row " + std::to_string(id) + "')");
  Run("COMMIT");
  std::vector<std::string> seen[2];
  int side = 0;
  for (const char* table : {"ga", "gb"}) {
    Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, v INTEGER, b CHAR(40), PRIMARY KEY (id))");
    Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
    Run(std::string("INSERT INTO ") + table + " SELECT * FROM gsrc");
    for (const TStep& step : steps) {
      const std::string sql = with(step.sql, table);
      if (step.who == 'o') {
        seen[side].push_back(inOther(sql));
        continue;
      }
      TPage::KeepFrontGaps(side == 0);
      TIndexTree::KeepAppendPaths(side == 0);
      TDataFile::SetCopyHeldRecords(side == 0);
      if (step.who == 't') Run("START TRANSACTION");
      seen[side].push_back(std::to_string(Run(sql)));
      if (step.who == 't') Run("COMMIT");
      TDataFile::SetCopyHeldRecords(true);
      TIndexTree::KeepAppendPaths(true);
      TPage::KeepFrontGaps(true);
    }
    statement.reset();
    ++side;
  }
  WriteWhole(request, "end");
  other.Signal();
  EXPECT_EQ(0, other.Join());
  EXPECT_EQ(seen[0], seen[1]);
  // Every step changed or read rows.
  for (const std::string& s : seen[0]) EXPECT_NE(s, "0");
  EXPECT_EQ(Rows("ga"), Rows("gb"));
  const std::string a = TableBytes(folder, "ga"), b = TableBytes(folder, "gb");
  EXPECT_TRUE(a == b) << Differences(a, b);
  for (const char* table : {"ga", "gb"}) ExpectVerifies(table);
}

// INSERT and UPDATE store a column's value straight into the row where the
// cursor's put would do nothing more (TDataQuery::PlainFieldPuts). A twin
// table filled by the cursor's put must end with the same rows and the
// same files, byte for byte: values of every column type, bound and
// written in the text, NULLs, texts cut to the field, with trailing blanks
// and in a column that changes their case, values of another type that are
// converted, a BLOB beside them, and UPDATEs of the same columns.
TEST_F(SqlChangeFiles, PlainColumnPutsWriteWhatTheCursorsPutWrites) {
  // One bound value: its type, its bytes (none: NULL).
  struct TBound {
    uint8_t type;
    std::vector<uint8_t> bytes;
  };
  auto number = [](uint8_t type, auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return TBound{type, b};
  };
  auto text = [](const std::string& t) {
    std::vector<uint8_t> b(t.begin(), t.end());
    b.push_back(0);
    return TBound{DataType::String, b};
  };
  // A text bound by its bytes alone, without a terminator.
  auto bare = [](const std::string& t) { return TBound{DataType::String, std::vector<uint8_t>(t.begin(), t.end())}; };
  auto null = [](uint8_t type) { return TBound{type, {}}; };
  const char* columns = "(i, si, w, l, f, ts, d, t, b, c, u)";
  struct TCase {
    const char* name;
    std::string statement;  // %T: the table
    std::vector<TBound> bound;
    // The same prepared statement's later runs: what it kept of the
    // columns' places must write what it wrote the first time.
    std::vector<std::vector<TBound>> again = {};
  };
  const std::vector<TCase> cases = {
      {"every type bound",
       std::string("INSERT INTO %T ") + columns + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {number(DataType::Integer, int32_t(-7)), number(DataType::SmallInt, int16_t(-300)),
        number(DataType::Word, uint16_t(65000)), number(DataType::LargeInt, int64_t(1) << 40),
        number(DataType::Float, 2.5), number(DataType::TimeStamp, 63850000000000.0),
        number(DataType::Date, int32_t(739000)), number(DataType::Time, int32_t(3600000)),
        number(DataType::Boolean, uint16_t(7)), text("abc"), text("MiXed")}},
      {"every type NULL",
       std::string("INSERT INTO %T ") + columns + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {null(DataType::Integer), null(DataType::SmallInt), null(DataType::Word), null(DataType::LargeInt),
        null(DataType::Float), null(DataType::TimeStamp), null(DataType::Date), null(DataType::Time),
        null(DataType::Boolean), null(DataType::String), null(DataType::String)}},
      {"texts cut, blank and with trailing blanks",
       "INSERT INTO %T (i, c, u) VALUES (?, ?, ?)",
       {number(DataType::Integer, int32_t(3)), text("longer than twelve bytes"), text("   ")}},
      {"texts with trailing blanks", "INSERT INTO %T (i, c, u) VALUES (?, ?, ?)",
       {number(DataType::Integer, int32_t(4)), text("ab  "), text("x y ")}},
      {"texts bound without a terminator, longer and shorter than the column",
       "INSERT INTO %T (i, c, u) VALUES (?, ?, ?)",
       {number(DataType::Integer, int32_t(5)), bare("thirteen char"), bare("ab ")}},
      {"texts of the column's length and one less, one all blanks", "INSERT INTO %T (i, c, u, memo) VALUES (?, ?, ?, ?)",
       {number(DataType::Integer, int32_t(6)), text("eleven chrs"), text("        "), text("memo text")}},
      {"values of other types, converted",
       std::string("INSERT INTO %T ") + columns + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {number(DataType::SmallInt, int16_t(5)), number(DataType::Integer, int32_t(6)),
        number(DataType::Integer, int32_t(7)), number(DataType::Integer, int32_t(8)),
        number(DataType::Integer, int32_t(9)), number(DataType::Date, int32_t(739001)),
        number(DataType::TimeStamp, 63850000000000.0), number(DataType::TimeStamp, 63850003600000.0),
        number(DataType::Boolean, uint16_t(0)), number(DataType::Integer, int32_t(42)), text("q")}},
      {"literals", "INSERT INTO %T (i, si, l, f, n, c, u, b, memo) VALUES (10, 11, 12, 1.25, 3.5, 'lit ', 'up', TRUE, 'a memo')",
       {}},
      {"literal NULLs", "INSERT INTO %T (i, c, memo) VALUES (NULL, NULL, NULL)", {}},
      {"an UPDATE of texts and numbers", "UPDATE %T SET c = 'zz ', u = 'low', i = i + 1, f = 0.5 WHERE i > 3", {}},
      {"an UPDATE to NULL", "UPDATE %T SET c = NULL, b = NULL, l = NULL WHERE i = 10", {}},
      {"an UPDATE by bound values", "UPDATE %T SET si = ?, c = ? WHERE i < 0",
       {number(DataType::SmallInt, int16_t(1)), text("bound")}},
      {"one prepared INSERT run again with NULLs, values and texts cut",
       "INSERT INTO %T (i, si, l, b, c, u) VALUES (?, ?, ?, ?, ?, ?)",
       {number(DataType::Integer, int32_t(20)), number(DataType::SmallInt, int16_t(21)),
        number(DataType::LargeInt, int64_t(22)), number(DataType::Boolean, uint16_t(1)), text("first "),
        text("up")},
       {{null(DataType::Integer), null(DataType::SmallInt), null(DataType::LargeInt), null(DataType::Boolean),
         null(DataType::String), null(DataType::String)},
        {number(DataType::Integer, int32_t(23)), number(DataType::SmallInt, int16_t(-24)),
         number(DataType::LargeInt, int64_t(-25)), number(DataType::Boolean, uint16_t(0)),
         text("much longer than the column"), bare("x")}}},
      {"one prepared UPDATE run again with values, NULLs and texts cut",
       "UPDATE %T SET c = ?, si = ?, u = ?, w = ? WHERE i = ?",
       {text("set "), number(DataType::SmallInt, int16_t(31)), text("u1"), number(DataType::Word, uint16_t(32)),
        number(DataType::Integer, int32_t(20))},
       {{null(DataType::String), null(DataType::SmallInt), null(DataType::String), null(DataType::Word),
         number(DataType::Integer, int32_t(23))},
        {bare("a text past the column's end"), number(DataType::SmallInt, int16_t(33)), text("  "),
         number(DataType::Word, uint16_t(34)), number(DataType::Integer, int32_t(20))}}},
  };
  auto execute = [&](const std::string& table, const TCase& c) {
    std::string sql = c.statement;
    sql.replace(sql.find("%T"), 2, table);
    TQueryStatement s(dir);
    s.Prepare(sql);
    auto run = [&](const std::vector<TBound>& bound) {
      std::vector<TFieldDescriptor> d(bound.size());
      std::vector<const TFieldDescriptor*> pointers;
      std::vector<uint8_t> record(512, 0);
      uint16_t offset = 0;
      for (size_t k = 0; k < bound.size(); ++k) {
        const TBound& v = bound[k];
        const size_t size = v.bytes.empty() ? (v.type == DataType::String ? 2 : 8) : v.bytes.size();
        d[k].SetDataType(v.type);
        d[k].SetPhysicalSize(uint8_t(size));
        d[k].SetRecordOffset(offset);
        record[offset] = v.bytes.empty() ? 0 : 1;
        if (!v.bytes.empty()) std::memcpy(&record[offset + 1], v.bytes.data(), size);
        offset = uint16_t(offset + size + 1);
        pointers.push_back(&d[k]);
      }
      TDataCursor* result = nullptr;
      s.Execute(result, uint16_t(bound.size()), 0, record.data(), pointers.data());
    };
    run(c.bound);
    for (const std::vector<TBound>& bound : c.again) run(bound);
  };
  const std::string folder = dir->DirectoryPath();
  for (const char* table : {"pa", "pb"}) {
    Run(std::string("CREATE TABLE ") + table +
        " (k AUTOINC, i INTEGER, si SMALLINT, w WORD, l LARGEINT, f FLOAT, n NUMERIC(10, 2), ts TIMESTAMP, d DATE, "
        "t TIME, b BOOLEAN, c CHAR(12), u CHAR(8) CHARCASE UPPER, memo MEMO, PRIMARY KEY (k))");
    Run(std::string("CREATE INDEX byc ON ") + table + " (c)");
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each statement alone and inside a transaction of the caller's.
    for (bool inTransaction : {false, true}) {
      for (const char* table : {"pa", "pb"}) {
        TDataQuery::PlainFieldPuts = std::string(table) == "pa";
        if (inTransaction) Run("START TRANSACTION");
        execute(table, c);
        if (inTransaction) Run("COMMIT");
      }
    }
    TDataQuery::PlainFieldPuts = true;
    const std::vector<std::string> rows = Rows("pa");
    EXPECT_EQ(rows, Rows("pb"));
    const std::string a = TableBytes(folder, "pa"), b = TableBytes(folder, "pb");
    EXPECT_TRUE(a == b) << Differences(a, b);
    const std::string blobA = BytesOfFile(folder + "/pa.BLB"), blobB = BytesOfFile(folder + "/pb.BLB");
    EXPECT_TRUE(blobA == blobB) << Differences(blobA, blobB);
    if (HasFailure()) break;
  }
  TDataQuery::PlainFieldPuts = true;
  EXPECT_EQ(Rows("pa").size(), 24u);
}

// A prepared INSERT's appends read each index definition once and keep it
// for the statement's later runs while neither the index file's definitions
// nor the table's field descriptors have changed (TIndexSwitchScope). While
// the statement holds its table, another program inserts and deletes rows
// (its headers are read again), this program reads the table, commits and
// rolls back, and a change of definition is refused; with the statement
// let go and prepared again, indexes are made and dropped by this program
// inside a transaction and outside one (a drop moves the indexes after it
// to other numbers, so a definition kept by number would build another
// index's keys) and by another program, the table is restructured by
// either, repaired with its indexes rebuilt and packed. A prepared UPDATE
// held beside the INSERT sets a text (or NULL) and a number in rows of each
// run, by the columns' places it keeps (TDataQuery::PlainFieldPuts). A
// twin table filled with the keeping and the kept places off must end with
// the same rows and the same files, byte for byte, and both pass the
// repair's verification.
TEST_F(SqlChangeFiles, APreparedInsertBetweenDefinitionChangesWritesWhatReadingThemEachRowWrites) {
  const std::string folder = dir->DirectoryPath();
  const std::string request = folder + "/other.req", answer = folder + "/other.out";
  TForkedChild other([&](TForkedChild& self) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Other", folder, false);
    for (;;) {
      if (!self.Wait(60000)) return 2;
      const std::string sql = BytesOfFile(request);
      if (sql == "end") return 0;
      std::string text = "done";
      try {
        TQueryStatement statement(d);
        statement.Prepare(sql);
        TDataCursor* result = nullptr;
        statement.Execute(result, 0, 0, nullptr, nullptr);
      } catch (const EZEFTAREngineError& e) {
        text = "o: " + std::to_string(e.ErrorCode());
      }
      if (!WriteWhole(answer, text)) return 4;
      self.Signal();
    }
  });
  auto inOther = [&](const std::string& sql) { return AskChild(other, request, answer, sql); };
  // 'i': the prepared INSERT runs for the next 150 rows; 'u': a statement
  // of this program; 'o': of the other program; 'r': a repair that builds
  // the indexes again; 'p': a pack in the primary key's order. held: the
  // prepared INSERT keeps its table meanwhile (else it is let go first and
  // prepared again at the next 'i'); refused: the step is refused.
  struct TStep {
    char who;
    const char* sql;
    bool held = true;
    bool refused = false;
  };
  const TStep steps[] = {
      {'i', ""},
      {'o', "INSERT INTO {t} (id, s, v, b) VALUES (900001, 3, 4, 'other')"},
      {'i', ""},
      {'o', "DELETE FROM {t} WHERE id < 40"},
      {'i', ""},
      {'u', "SELECT COUNT(*) FROM {t} WHERE v = 3"},
      {'i', ""},
      {'u', "CREATE INDEX byv ON {t} (v)", true, true},
      {'o', "CREATE INDEX byv ON {t} (v)", true, true},
      {'i', ""},
      {'u', "START TRANSACTION"},
      {'i', ""},
      {'u', "ROLLBACK"},
      {'i', ""},
      {'u', "START TRANSACTION"},
      {'i', ""},
      {'u', "CREATE INDEX byv ON {t} (v)", false},
      {'i', ""},
      {'u', "DROP INDEX {t}.bys", false},
      {'i', ""},
      {'u', "CREATE DESC INDEX bysb ON {t} (s, b)", false},
      {'i', ""},
      {'u', "COMMIT"},
      {'i', ""},
      {'o', "DROP INDEX {t}.byv", false},
      {'i', ""},
      {'o', "INSERT INTO {t} (id, s, v, b) VALUES (900002, 5, 6, 'other')"},
      {'i', ""},
      {'o', "CREATE UNIQUE INDEX byid ON {t} (id, v)", false},
      {'i', ""},
      {'o', "ALTER TABLE {t} ADD w INTEGER AT 2", false},
      {'i', ""},
      {'u', "ALTER TABLE {t} REDEFINE b CHAR(60)", false},
      {'i', ""},
      {'u', "DROP INDEX {t}.byid", false},
      {'i', ""},
      {'u', "CREATE INDEX bybv ON {t} (b, v)", false},
      {'i', ""},
      {'r', "", false},
      {'i', ""},
      {'p', "", false},
      {'i', ""},
      {'o', "CREATE INDEX byw ON {t} (w)", false},
      {'i', ""},
  };
  auto with = [](std::string sql, const std::string& table) {
    for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
    return sql;
  };
  // Both sides fill a table of the same name, one after the other: a
  // restructure writes the table's name into its field descriptors.
  const char* table = "dt";
  std::vector<std::string> outcomes[2], rows[2];
  std::string bytes[2];
  for (int side = 0; side < 2; ++side) {
    Run(std::string("CREATE TABLE ") + table + " (id INTEGER, s INTEGER, v INTEGER, b CHAR(40), PRIMARY KEY (id))");
    Run(std::string("CREATE INDEX bys ON ") + table + " (s)");
    TDataCursor::UseWriteShortCuts(side == 0);
    TDataQuery::PlainFieldPuts = side == 0;
    std::unique_ptr<TQueryStatement> insert, update;
    int32_t next = 1;
    auto add = [&](int32_t id) {
      TFieldDescriptor d[4];
      uint8_t record[3 * 5 + 42] = {};
      char text[42];
      std::snprintf(text, sizeof text, "row %d of %s", int(id * 37 % 1009), "many");
      const int32_t s = id % 13, v = id % 7;
      d[0].SetDataType(DataType::Integer), d[0].SetPhysicalSize(4), d[0].SetRecordOffset(0);
      d[1].SetDataType(DataType::Integer), d[1].SetPhysicalSize(4), d[1].SetRecordOffset(5);
      d[2].SetDataType(DataType::Integer), d[2].SetPhysicalSize(4), d[2].SetRecordOffset(10);
      d[3].SetDataType(DataType::String), d[3].SetPhysicalSize(41), d[3].SetRecordOffset(15);
      record[0] = record[5] = record[10] = record[15] = 1;
      std::memcpy(record + 1, &id, 4);
      std::memcpy(record + 6, &s, 4);
      std::memcpy(record + 11, &v, 4);
      std::memcpy(record + 16, text, 41);
      const TFieldDescriptor* pointers[] = {&d[0], &d[1], &d[2], &d[3]};
      if (!insert) {
        insert = std::make_unique<TQueryStatement>(dir);
        insert->Prepare(std::string("INSERT INTO ") + table + " (id, s, v, b) VALUES (?, ?, ?, ?)");
      }
      TDataCursor* result = nullptr;
      insert->Execute(result, 4, 0, record, pointers);
    };
    // A prepared UPDATE held as the INSERT is: a text (or NULL) and a
    // number set by row id.
    auto change = [&](int32_t id, bool toNull) {
      TFieldDescriptor d[3];
      uint8_t record[42 + 5 + 5] = {};
      char text[41];
      std::snprintf(text, sizeof text, "changed %d", int(id));
      const int32_t v = id % 5;
      d[0].SetDataType(DataType::String), d[0].SetPhysicalSize(41), d[0].SetRecordOffset(0);
      d[1].SetDataType(DataType::Integer), d[1].SetPhysicalSize(4), d[1].SetRecordOffset(42);
      d[2].SetDataType(DataType::Integer), d[2].SetPhysicalSize(4), d[2].SetRecordOffset(47);
      record[0] = toNull ? 0 : 1;
      record[42] = record[47] = 1;
      if (!toNull) std::memcpy(record + 1, text, 41);
      std::memcpy(record + 43, &v, 4);
      std::memcpy(record + 48, &id, 4);
      const TFieldDescriptor* pointers[] = {&d[0], &d[1], &d[2]};
      if (!update) {
        update = std::make_unique<TQueryStatement>(dir);
        update->Prepare(std::string("UPDATE ") + table + " SET b = ?, v = ? WHERE id = ?");
      }
      TDataCursor* result = nullptr;
      update->Execute(result, 3, 0, record, pointers);
    };
    for (const TStep& step : steps) {
      const std::string sql = with(step.sql, table);
      if (!step.held) {
        insert.reset();
        update.reset();
      }
      std::string outcome = "done";
      try {
        switch (step.who) {
          case 'i':
            for (int n = 0; n < 150; ++n) add(next++);
            change(next - 1, false);
            change(next - 75, true);
            change(next - 149, false);
            break;
          case 'u':
            Run(sql);
            break;
          case 'o':
            outcome = inOther(sql);
            break;
          case 'r': {
            TDataCursor repair(dir);
            repair.SetTableName(table);
            repair.SetExclusive(true);
            repair.RepairTable(false, false, false, false, true);
            break;
          }
          case 'p': {
            TDataCursor pack(dir);
            pack.SetTableName(table);
            pack.SetExclusive(true);
            pack.OptimizeTable("", true, false);
            break;
          }
        }
      } catch (const EZEFTAREngineError& e) {
        outcome = std::string(1, step.who) + " " + step.sql + ": " + std::to_string(e.ErrorCode());
      }
      outcomes[side].push_back(outcome);
      EXPECT_EQ(outcome == "done", !step.refused) << outcome;
    }
    insert.reset();
    update.reset();
    TDataCursor::UseWriteShortCuts(true);
    TDataQuery::PlainFieldPuts = true;
    statement.reset();
    rows[side] = Rows(table);
    bytes[side] = TableBytes(folder, table);
    ExpectVerifies(table);
    Run(std::string("DROP TABLE ") + table);
  }
  WriteWhole(request, "end");
  other.Signal();
  EXPECT_EQ(0, other.Join());
  // Every step ran on both sides alike, the other program's too.
  EXPECT_EQ(outcomes[0], outcomes[1]);
  // The inserts, but one run rolled back; the other program's two rows and
  // its deletion of 39.
  EXPECT_EQ(rows[0].size(), 21u * 150u + 2u - 39u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_TRUE(bytes[0] == bytes[1]) << Differences(bytes[0], bytes[1]);
}

// A DELETE on its own walk, which takes each record from the cursor's record
// object (the walk copies it nowhere else where nothing evaluates the row),
// beside the same statement joined to a one-row table (the general way,
// every row copied and compared): tables with no index at all, with a memo
// column whose texts live in the BLOB file, and keyed with a second index;
// conditions that become the walk's range, a range and a filter, or a test
// of a column no index holds; its own transaction, the caller's committed or
// rolled back, commits every few records, and none (the whole table). An
// UPDATE or two on the same tables shares the walk. The twins must end with the same rows and the
// same files, byte for byte.
TEST_F(SqlChangeFiles, ADeleteOnItsOwnWalkWritesWhatTheJoinedWayWritesWhateverTheTable) {
  session->SetLockEscalationCount(5);
  constexpr int kRows = 600;
  Run("CREATE TABLE one (k INTEGER)");
  Run("INSERT INTO one VALUES (1)");
  const TTwinShape shapes[] = {kNoIndexShape, kMemoShape, kKeyedShape};
  const TTwinCase cases[] = {
      {"", "WHERE id <= 60", TTwinTxn::Own},
      {"", "WHERE id > 100 AND id <= 400 AND s < 300", TTwinTxn::Own},
      {"", "WHERE v = 4", TTwinTxn::Own},
      {"", "WHERE id > 400 AND v < 5", TTwinTxn::Committed},
      {"", "WHERE s >= 500 AND s < 700", TTwinTxn::RolledBack},
      {"", "WHERE id > 450 COMMIT INTERVAL 7", TTwinTxn::Own},
      {"", "WHERE s < 100 COMMIT INTERVAL 3", TTwinTxn::Committed},
      {"SET v = v + 1", "WHERE id > 200 AND s < 400", TTwinTxn::Own},
      {"SET b = NULL", "WHERE v = 2 COMMIT INTERVAL 5", TTwinTxn::Own},
      // Last, as it leaves nothing: no condition at all, so that a table
      // with no index has its rows taken the held way too.
      {"", "COMMIT INTERVAL 40", TTwinTxn::Own},
  };
  const std::string folder = dir->DirectoryPath();
  for (const TTwinShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const char* table : {"da", "db"}) MakeTwinTable(shape, table, kRows, 997, 9);
    auto files = [&](const char* table) { return TableAndBlobBytes(folder, table); };
    for (const TTwinCase& c : cases) {
      SCOPED_TRACE(TwinStatement(c, "da", false));
      const std::string before = files("da");
      RunOnTwins(c, "da", "db");
      EXPECT_EQ(Rows("da"), Rows("db"));
      const std::string a = files("da"), b = files("db");
      EXPECT_TRUE(a == b) << Differences(a, b);
      if (c.txn == TTwinTxn::RolledBack) { EXPECT_TRUE(a == before) << Differences(a, before); }
      if (HasFailure()) return;
    }
    for (const char* table : {"da", "db"}) {
      ExpectVerifies(table);
      Run(std::string("DROP TABLE ") + table);
    }
  }
}

// A DELETE against the long way through the engine's own calls: a cursor of
// the twin table walks it in record order and deletes each record the WHERE
// takes, one DeleteRecord at a time, in the same transaction. Both must leave
// the same rows and the same files, byte for byte (the BLOB file too), on
// tables with no index, with a secondary index and with MEMO blocks. Another
// cursor of the session may write the table mid-walk (from the statement's
// progress callback; at the same record in the loop), which sends the
// statement's next delete the long way with the record as its walk read it.
TEST_F(SqlChangeFiles, ADeleteWritesWhatDeletingEachRecordThroughTheCursorWrites) {
  constexpr int kRows = 150;
  session->SetProgressSteps(100);
  const TTwinShape shapes[] = {kNoIndexShape, kKeyedShape, kMemoShape};
  enum class TOther { None, ChangesLater, ChangesCurrent };
  struct TCase {
    const char* where;
    bool (*takes)(int32_t id, int32_t v);
    TTwinTxn txn;
    TOther other;
  };
  const TCase cases[] = {
      {"WHERE id <= 70", [](int32_t id, int32_t) { return id <= 70; }, TTwinTxn::Own, TOther::None},
      {"WHERE v = 2", [](int32_t, int32_t v) { return v == 2; }, TTwinTxn::Committed, TOther::None},
      {"WHERE id > 20 AND v < 5", [](int32_t id, int32_t v) { return id > 20 && v < 5; }, TTwinTxn::RolledBack,
       TOther::None},
      {"WHERE id <= 90", [](int32_t id, int32_t) { return id <= 90; }, TTwinTxn::Own, TOther::ChangesLater},
      {"WHERE v <> 3", [](int32_t, int32_t v) { return v != 3; }, TTwinTxn::Committed, TOther::ChangesLater},
      {"WHERE id <= 90", [](int32_t id, int32_t) { return id <= 90; }, TTwinTxn::Own, TOther::ChangesCurrent},
      {"WHERE id > 40", [](int32_t id, int32_t) { return id > 40; }, TTwinTxn::RolledBack, TOther::ChangesLater},
  };
  const std::string folder = dir->DirectoryPath();
  auto files = [&](const std::string& table) { return TableAndBlobBytes(folder, table); };
  for (const TTwinShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.where);
      for (const char* table : {"ea", "eb"}) MakeTwinTable(shape, table, kRows, 97, 6);
      const std::string before = files("ea");
      // The other cursor's write: v of record n set past every WHERE above
      // but the last's (its record then stays, or the statement meets it
      // changed).
      auto otherWrites = [&](TDataCursor& other, uint32_t n) {
        std::vector<uint8_t> record(other.RecordBufferSize(), 0);
        other.SetToBegin();
        while (other.GetNextRecord(record.data()) == 0) {
          if (other.GetCurrentRecordNumber() != n) continue;
          const int32_t changed = 3;
          other.PutField(3, record.data(), &changed);
          other.ModifyRecord(record.data());
          return;
        }
      };
      auto victimOf = [&](uint32_t current) {
        return c.other == TOther::ChangesLater ? std::min<uint32_t>(current + 2, kRows) : current;
      };
      std::string outcome[2];
      // The statement, and the record it stood on when the other cursor wrote.
      uint32_t writtenAt = 0;
      {
        auto other = NewCursor(dir, "ea", false, true);
        if (c.txn != TTwinTxn::Own) Run("START TRANSACTION");
        statement = std::make_unique<TQueryStatement>(dir);
        statement->Prepare(std::string("DELETE FROM ea ") + c.where);
        statement->SetProgressCallback([&](TQueryStatement& s, uint16_t, uint8_t&) {
          const uint32_t current = s.MasterQuery->FirstSourceTable()->Cursor->GetCurrentRecordNumber();
          if (c.other == TOther::None || writtenAt != 0 || current < 30) return;
          writtenAt = current;
          otherWrites(*other, victimOf(current));
        });
        try {
          TDataCursor* result = nullptr;
          statement->Execute(result, 0, 0, nullptr, nullptr);
          outcome[0] = std::to_string(statement->RowsAffected);
        } catch (const EZEFTAREngineError& e) {
          outcome[0] = "#" + std::to_string(e.ErrorCode());
        }
        statement.reset();
        if (c.txn == TTwinTxn::Committed) Run("COMMIT");
        if (c.txn == TTwinTxn::RolledBack) Run("ROLLBACK");
      }
      if (c.other != TOther::None) { EXPECT_NE(writtenAt, 0u); }
      {
        auto other = NewCursor(dir, "eb", false, true);
        auto walk = NewCursor(dir, "eb", false, true);
        std::vector<uint8_t> record(walk->RecordBufferSize(), 0);
        Run("START TRANSACTION");
        int32_t deleted = 0;
        try {
          walk->SetToBegin();
          while (walk->GetNextRecord(record.data()) == 0) {
            if (walk->GetCurrentRecordNumber() == writtenAt) otherWrites(*other, victimOf(writtenAt));
            bool isNull = false;
            int32_t id = 0, v = 0;
            walk->GetField(1, record.data(), isNull, &id);
            walk->GetField(3, record.data(), isNull, &v);
            if (!c.takes(id, v)) continue;
            // The cursor stays at the deleted record's place: its next step
            // is the record after it.
            walk->DeleteRecord(record.data(), false);
            ++deleted;
          }
          outcome[1] = std::to_string(deleted);
        } catch (const EZEFTAREngineError& e) {
          outcome[1] = "#" + std::to_string(e.ErrorCode());
        }
        // The statement's own transaction ends as it does: committed when it
        // ran through, rolled back on its error.
        const bool failed = outcome[1][0] == '#';
        Run(c.txn == TTwinTxn::RolledBack || (c.txn == TTwinTxn::Own && failed) ? "ROLLBACK" : "COMMIT");
      }
      EXPECT_EQ(outcome[0], outcome[1]);
      EXPECT_EQ(Rows("ea"), Rows("eb"));
      const std::string a = files("ea"), b = files("eb");
      EXPECT_TRUE(a == b) << Differences(a, b);
      if (c.txn == TTwinTxn::RolledBack) { EXPECT_TRUE(a == before) << Differences(a, before); }
      for (const char* table : {"ea", "eb"}) {
        ExpectVerifies(table);
        Run(std::string("DROP TABLE ") + table);
      }
      if (HasFailure()) return;
    }
  }
}

// The statement's progress callback may do what it likes with the
// statement's own cursor between two steps of its walk: here it turns the
// cursor to the index on s midway, and the walk goes on in that order. The
// walk that asks what its cursor is once for its steps (write short cuts
// on) must go on as the long way does (off, every step asking): the same
// count, the same rows left and the same files, byte for byte. A DELETE of
// a filter, one of a range and an UPDATE, each in its own transaction.
TEST_F(SqlChangeFiles, AWalkGoesOnInTheOrderACallbackTurnsItsCursorTo) {
  constexpr int kRows = 300;
  session->SetProgressSteps(100);
  struct TShortCutsBack {
    ~TShortCutsBack() { TDataCursor::UseWriteShortCuts(true); }
  } back;
  const char* statements[] = {"DELETE FROM {t} WHERE v < 4", "DELETE FROM {t} WHERE id > 20",
                              "UPDATE {t} SET v = v + 10 WHERE v < 4"};
  for (const char* text : statements) {
    SCOPED_TRACE(text);
    std::string outcome[2];
    bool turned[2] = {};
    for (int side = 0; side < 2; ++side) {
      const std::string table = side == 0 ? "wa" : "wb";
      MakeTwinTable(kKeyedShape, table, kRows, 97, 6);
      std::string sql = text;
      sql.replace(sql.find("{t}"), 3, table);
      TDataCursor::UseWriteShortCuts(side == 0);
      statement = std::make_unique<TQueryStatement>(dir);
      statement->Prepare(sql);
      statement->SetProgressCallback([&](TQueryStatement& s, uint16_t, uint8_t&) {
        TDataCursor& cursor = *s.MasterQuery->FirstSourceTable()->Cursor;
        if (turned[side] || cursor.GetCurrentRecordNumber() < 60) return;
        turned[side] = true;
        cursor.SwitchIndex(1);
      });
      outcome[side] = RowsOrError(*statement);
      statement.reset();
      TDataCursor::UseWriteShortCuts(true);
    }
    EXPECT_TRUE(turned[0] && turned[1]);
    EXPECT_EQ(outcome[0], outcome[1]);
    ExpectTwinsAlikeThenDrop("wa", "wb");
    if (HasFailure()) return;
  }
}
