// A commit whose write to a table file fails (disk full, an I/O error). The
// caller hears of it, and the transaction ends with its locks as after any
// failed commit. What the commit did not write is never written in part: a
// shared table goes with the transaction and its unwritten changes with
// it; an exclusive table keeps them cached, the run whose write failed
// among them, and writes them all when it closes. (A shared table whose
// index pages fail after its records went out is left as by a writer
// killed at that moment: no journal takes the records back.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/FileWriteHook.h"
#include "tests/db/sql/SqlChangeSupport.h"

namespace {

// Fails the chosen write to the file whose name ends in suffix as the file
// layer fails a write the system refused; logs every write to a table file
// while armed.
struct TCommitWriteFault {
  static inline std::string suffix;
  static inline int countdown = 0;
  static inline std::vector<std::string> log;
  static void Hook(const std::string& name, int32_t count) {
    log.push_back(name.substr(name.find_last_of('/') + 1) + ":" + std::to_string(count));
    if (countdown <= 0 || name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      return;
    if (--countdown == 0) throw EZEFTAREngineError(ZEFTAR_WRITEERR);
  }
};

// The engine's error code of an action, 0 when it runs.
uint32_t ErrorCodeOfCommit(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

enum class TVia { Cursor, Sql, Statement };
enum class TThen { Retry, Rollback, Nothing };

constexpr int32_t kRows = 60;

// What the table holds, "id|q|notes" in id order.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  return rows;
}

std::string Row(int32_t id, int32_t q, const std::string& notes) {
  return std::to_string(id) + "|" + std::to_string(q) + "|" + notes;
}

std::vector<std::string> Original() {
  std::vector<std::string> rows;
  for (int32_t id = 1; id <= kRows; ++id) rows.push_back(Row(id, id, id % 3 == 0 ? "n" + std::to_string(id) : "-"));
  return rows;
}

// The rows once an UPDATE outside a transaction committed the rows with an
// id under below.
std::vector<std::string> UpdatedBelow(int32_t below) {
  std::vector<std::string> rows;
  for (int32_t id = 1; id <= kRows; ++id)
    rows.push_back(id < below ? Row(id, -id, "changed") : Row(id, id, id % 3 == 0 ? "n" + std::to_string(id) : "-"));
  return rows;
}

// The rows once the change went through: ids under 30 negated (their memo
// rewritten by SQL), ids over 50 gone, two new rows.
std::vector<std::string> Changed(bool memos) {
  std::vector<std::string> rows;
  for (int32_t id = 1; id <= kRows; ++id) {
    if (id > 50) continue;
    const std::string notes = id % 3 == 0 ? "n" + std::to_string(id) : "-";
    rows.push_back(id < 30 ? Row(id, -id, memos ? "changed" : notes) : Row(id, id, notes));
  }
  rows.push_back(Row(101, 101, "-"));
  rows.push_back(Row(102, 102, "-"));
  return rows;
}

class SqlCommitFailure : public TSqlChangeFixture {
 protected:
  // Made in a session of its own, closed after, so that the writer may
  // open the table exclusive.
  void MakeTable(const std::string& t) {
    TDataDirectory* maker = OtherUser();
    Run("CREATE TABLE " + t + " (id INTEGER, q INTEGER, notes MEMO, PRIMARY KEY (id))", maker);
    Run("CREATE INDEX byq ON " + t + " (q)", maker);
    Run("START TRANSACTION", maker);
    for (int32_t id = 1; id <= kRows; ++id)
      Run("INSERT INTO " + t + " VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", " +
              (id % 3 == 0 ? "'n" + std::to_string(id) + "'" : std::string("NULL")) + ")",
          maker);
    Run("COMMIT", maker);
    ASSERT_EQ(Original(), Sorted(Rows(t, maker)));
    statement.reset();
    maker->DataSession()->CloseDataDir(maker, false);
  }

  // The same change through a cursor: memos stay.
  void ChangeByCursor(TDataCursor* c) {
    std::vector<uint8_t> b(c->RecordBufferSize()), key(c->RecordBufferSize());
    for (int32_t id = 1; id <= kRows; ++id) {
      if (id >= 30 && id <= 50) continue;
      c->ClearRecordBuffer(key.data());
      c->PutField(1, key.data(), &id);
      ASSERT_TRUE(c->Find(false, key.data(), 1, false, 0, b.data())) << id;
      if (id > 50) {
        c->DeleteRecord(b.data());
      } else {
        const int32_t q = -id;
        c->PutField(2, b.data(), &q);
        c->ModifyRecord(b.data());
      }
    }
    for (int32_t id : {101, 102}) {
      c->InitRecord(b.data());
      c->PutField(1, b.data(), &id);
      c->PutField(2, b.data(), &id);
      c->AppendRecord(b.data());
    }
  }

  void ChangeBySql(const std::string& t, TDataDirectory* in) {
    Run("UPDATE " + t + " SET q = -q, notes = 'changed' WHERE id < 30", in);
    Run("DELETE FROM " + t + " WHERE id > 50", in);
    Run("INSERT INTO " + t + " VALUES (101, 101, NULL)", in);
    Run("INSERT INTO " + t + " VALUES (102, 102, NULL)", in);
  }
};

TEST_F(SqlCommitFailure, AFailedWriteIsReportedAndLosesNoChangeOfTheRunThatFailed) {
  enum class TEnds { Before, After, Below };
  struct TCase {
    const char* name;
    TVia via;
    const char* suffix;  // the file whose write fails
    // Which write to it during the commit: the data file's first is its
    // header, taking the slots about to be written, the second the first
    // run of records.
    int write;
    // A cursor of the writer keeps the table open, exclusive, past the
    // commit; else the table has no cursor left at the commit.
    bool held;
    TEnds ends;
    // A statement run outside a transaction: its last commit that went
    // through ends before this id.
    int32_t committedBelow = 0;
  };
  const TCase cases[] = {
      {"cursor, records, held", TVia::Cursor, ".DAT", 2, true, TEnds::After},
      {"cursor, header, closed", TVia::Cursor, ".DAT", 1, false, TEnds::Before},
      {"cursor, index pages, held", TVia::Cursor, ".IDX", 1, true, TEnds::After},
      {"SQL, records, closed", TVia::Sql, ".DAT", 2, false, TEnds::Before},
      {"SQL, BLOB blocks, closed", TVia::Sql, ".BLB", 1, false, TEnds::Before},
      // Its own transaction, committed every 10 rows: the first two
      // commits went through, the third failed at its record write.
      {"statement, intermediate commit", TVia::Statement, ".DAT", 8, false, TEnds::Below, 21},
      // One commit at its end, whose record write failed.
      {"statement, final commit", TVia::Statement, ".DAT", 2, false, TEnds::Below, 1},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = "w" + std::to_string(++number);
    MakeTable(t);
    const std::vector<std::string> before = Original();
    const std::vector<std::string> after = Changed(c.via == TVia::Sql);
    const std::vector<std::string> expected = c.ends == TEnds::Before  ? before
                                              : c.ends == TEnds::After ? after
                                                                       : UpdatedBelow(c.committedBelow);
    // The writer is a session of its own, closed at the end.
    TDataDirectory* w = OtherUser();
    std::unique_ptr<TDataCursor> keep = c.held ? NewCursor(w, t, true) : nullptr;
    if (c.via == TVia::Cursor) {
      w->StartTxn(false);
      ChangeByCursor(keep ? keep.get() : NewCursor(w, t).get());
    } else if (c.via == TVia::Sql) {
      Run("START TRANSACTION", w);
      ChangeBySql(t, w);
    }
    TCommitWriteFault::log.clear();
    TCommitWriteFault::suffix = c.suffix;
    TCommitWriteFault::countdown = c.write;
    SetFileWriteHook(&TCommitWriteFault::Hook);
    const uint32_t code = ErrorCodeOfCommit([&] {
      if (c.via == TVia::Cursor)
        w->CommitTxn(true, false, false);
      else if (c.via == TVia::Sql)
        Run("COMMIT", w);
      else
        Run("UPDATE " + t + " SET q = -q, notes = 'changed' WHERE id < 30" +
                (c.committedBelow > 1 ? " COMMIT INTERVAL 10" : ""),
            w);
    });
    SetFileWriteHook(nullptr);
    std::string writes;
    for (const std::string& write : TCommitWriteFault::log) writes += write + " ";
    SCOPED_TRACE(writes);
    ASSERT_EQ(0, TCommitWriteFault::countdown);
    EXPECT_EQ(ZEFTAR_WRITEERR, code);
    // The transaction ended with its locks, failed or not.
    EXPECT_FALSE(w->InTransaction());
    EXPECT_TRUE(ByteFree(File(t + ".DAT"), DataFileLocks::WriteMutex));
    if (keep) {
      // An exclusive table keeps in its cache what the commit did not
      // write, and writes it back when it closes.
      EXPECT_EQ(after, Sorted(CursorRows(*keep)));
    } else {
      // The table went with the transaction, and what was not written with
      // it: the writer and another program find the same.
      EXPECT_EQ(expected, Sorted(Rows(t, w)));
      EXPECT_EQ(expected, Sorted(Rows(t, OtherUser())));
    }
    // Closed, the writer leaves the files as another program finds them
    // afresh, the index and the records in agreement.
    statement.reset();
    keep.reset();
    w->DataSession()->CloseDataDir(w, false);
    EXPECT_EQ(expected, Sorted(Rows(t, OtherUser())));
    ExpectVerifies(t);
    if (HasFailure()) return;
  }
}

}  // namespace
