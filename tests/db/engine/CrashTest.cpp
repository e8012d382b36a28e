// A writer killed at chosen moments: a child process appends, changes and
// deletes rows with memos that grow and shrink, alone and in transactions,
// and is killed with SIGKILL just before a chosen write to the table files.
// Each round is fixed by its seed, so a failing round meets the same state
// again. Sometimes a second writer goes on with the table as the kill left
// it. Then the table is verified, repaired and verified again, and checked
// against the writers' own journal of the calls that returned: every
// returned write is there, memos included, and every index gives exactly
// the table's rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/storage/FileWriteHook.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexTree.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

namespace Col {
constexpr uint16_t Id = 1, Name = 2, Notes = 3;
}

// "Crash": Id (primary), Name (ByName), Notes (memo); Name and Notes are
// text-indexed.
TTableDefinition CrashDefinition() {
  std::vector<TFieldDescriptor> fields = {MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20),
                                          MakeField("Notes", DataType::Blob, 0, SubType::Memo)};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions indexes{};
  indexes[0].SetFieldNumber(0, Col::Id);
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, Col::Name);
  TIndexDescriptor& text = indexes[IndexNumber::Text];
  text.SetName(std::string(SystemIndex::TextName));
  text.SetCompression(SystemIndex::TextCompression);
  text.SetFieldNumber(0, Col::Name);
  text.SetFieldNumber(1, Col::Notes);
  TTableDefinitionChecks("Test", "Crash", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 1, false,
                                                                         false);
  TTableDefinition d;
  d.Fields = fields;
  d.BlobBlockSize = 512;
  d.IndexDescriptors = {indexes[0], indexes[1]};
  d.TextIndex = indexes[IndexNumber::Text];
  return d;
}

// A row as the writers meant it; the memo follows from id, version and
// length, so that the journal needs only those.
struct TRow {
  std::string name;
  uint32_t version = 0;
  uint32_t memoLength = 0;
  bool operator==(const TRow&) const = default;
};

std::string MemoText(int32_t id, const TRow& row) {
  if (row.memoLength == 0) return {};
  const std::string word = "w" + std::to_string(id) + "v" + std::to_string(row.version) + " ";
  std::string text;
  while (text.size() < row.memoLength) text += word;
  text.resize(row.memoLength);
  return text;
}

using TTable = std::map<int32_t, TRow>;

// One call of a writer: append, modify or delete a row.
struct TOp {
  char kind = 'A';
  int32_t id = 0;
  TRow row;

  std::string Line() const {
    return std::string(1, kind) + " " + std::to_string(id) + " " + row.name + " " + std::to_string(row.version) + " " +
           std::to_string(row.memoLength);
  }
  static TOp Parse(const std::string& line) {
    TOp op;
    std::istringstream in(line);
    in >> op.kind >> op.id >> op.row.name >> op.row.version >> op.row.memoLength;
    return op;
  }
  void ApplyTo(TTable& t) const {
    if (kind == 'D')
      t.erase(id);
    else
      t[id] = row;
  }
};

// ---- The writer's side: the cursor calls and the journal -------------------------

// The journal is a file of lines written with one write call each and no
// buffering: "B <op>" before a call, "R" once it returned, "T" at a
// transaction's start, "C" before its commit and "K" once the commit
// returned.
class TJournal {
 public:
  explicit TJournal(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~TJournal() { ::close(fd_); }
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) std::abort();
  }

 private:
  int fd_;
};

std::vector<uint8_t> Locate(TDataCursor& c, int32_t id) {
  c.SwitchIndex(IndexNumber::Primary);
  c.SetToBegin();
  std::vector<uint8_t> b(c.RecordBufferSize());
  while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
    bool isNull = true;
    int32_t value = 0;
    c.GetField(Col::Id, b.data(), isNull, &value);
    if (value == id) return b;
  }
  throw std::runtime_error("row " + std::to_string(id) + " not found");
}

void Check(uint16_t code) {
  if (code != 0) throw EZEFTAREngineError(code);
}

void PutRow(TDataCursor& c, std::vector<uint8_t>& b, int32_t id, const TRow& row) {
  c.PutField(Col::Id, b.data(), &id);
  c.PutField(Col::Name, b.data(), row.name.c_str());
  uint32_t size = 0;
  Check(c.OpenBlob(Col::Notes, b.data(), 2, false, true, size));
  const std::string memo = MemoText(id, row);
  if (!memo.empty()) Check(c.PutBlob(Col::Notes, b.data(), 0, memo.data(), uint32_t(memo.size())));
  if (size > memo.size()) Check(c.TruncateBlob(Col::Notes, b.data(), uint32_t(memo.size())));
}

void Perform(TDataCursor& c, const TOp& op) {
  if (op.kind == 'A') {
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.InitRecord(b.data());
    PutRow(c, b, op.id, op.row);
    c.AppendRecord(b.data());
  } else if (op.kind == 'M') {
    std::vector<uint8_t> b = Locate(c, op.id);
    PutRow(c, b, op.id, op.row);
    c.ModifyRecord(b.data());
  } else {
    std::vector<uint8_t> b = Locate(c, op.id);
    c.DeleteRecord(b.data());
  }
}

// The next call of a writer over the rows it believes in: appends while the
// table is small, otherwise changes (memos growing and shrinking, or gone)
// and deletions. A transaction touches each row once.
TOp NextOp(std::mt19937& rng, const TTable& rows, int32_t& nextId, const std::set<int32_t>& touched) {
  static const uint32_t kLengths[] = {0, 7, 500, 1300, 3000};
  std::vector<int32_t> ids;
  for (const auto& [id, row] : rows)
    if (!touched.count(id)) ids.push_back(id);
  TOp op;
  const int pick = int(rng() % 10);
  if (ids.empty() || rows.size() < 4 || pick < 4) {
    op.kind = 'A';
    op.id = nextId++;
  } else {
    op.kind = pick < 8 ? 'M' : 'D';
    op.id = ids[rng() % ids.size()];
  }
  if (op.kind != 'D') {
    op.row.name = "n" + std::to_string(rng() % 50);
    op.row.version = rng() % 1000 + 1;
    op.row.memoLength = kLengths[rng() % 5];
  }
  return op;
}

// What a writer child does: `ops` calls, some of them grouped in
// transactions, each journaled. The row state it starts from is the
// parent's, inherited through the fork.
int RunWriter(TDataDirectory* dir, uint32_t seed, TTable rows, int32_t nextId, int ops, const std::string& journal) {
  TJournal log(journal);
  // Each writer's part of the journal starts with "W".
  log.Line("W");
  std::mt19937 rng(seed);
  auto c = std::make_unique<TDataCursor>(dir);
  c->SetTableName("Crash");
  try {
    c->OpenCursor();
  } catch (const EZEFTAREngineError&) {
    return 3;
  }
  int done = 0;
  while (done < ops) {
    const bool inTransaction = rng() % 3 == 0;
    const int count = inTransaction ? int(rng() % 3) + 2 : 1;
    std::set<int32_t> touched;
    if (inTransaction) {
      log.Line("T");
      dir->StartTxn(false);
    }
    for (int i = 0; i < count && done < ops; ++i, ++done) {
      TOp op = NextOp(rng, rows, nextId, touched);
      touched.insert(op.id);
      log.Line("B " + op.Line());
      try {
        Perform(*c, op);
      } catch (const std::exception& e) {
        // A table damaged by the kill may refuse a call; what it left is
        // for the repair.
        log.Line(std::string("E ") + e.what());
        return 3;
      }
      log.Line("R");
      op.ApplyTo(rows);
    }
    if (inTransaction) {
      log.Line("C");
      dir->CommitTxn(true, false, false);
      log.Line("K");
    }
  }
  c->CloseCursor();
  return 0;
}

// ---- The checker's side ------------------------------------------------------------

// What the journal says about the rows: the state every returned call made,
// and for each row an unfinished call may have touched, its state had that
// call gone through: one for each such call, since a later writer's call
// that did not return either may find the row as an earlier one left it.
struct TExpected {
  TTable rows;
  std::map<int32_t, std::vector<std::optional<TRow>>> inFlight;
  int32_t nextId = 1;
};

void ReadJournal(const std::string& path, TExpected& e) {
  std::istringstream in(ReadFileText(path));
  std::string line;
  bool inTransaction = false;
  bool committing = false;
  std::vector<TOp> pending;
  std::optional<TOp> started;
  std::vector<TOp> unfinished;
  // A call that did not return, or a commit that did not, may have gone
  // through for the rows it touched; a later writer's journal follows.
  auto closeWriter = [&] {
    if (started && !inTransaction) unfinished.push_back(*started);
    if (committing) unfinished.insert(unfinished.end(), pending.begin(), pending.end());
    started.reset();
    pending.clear();
    inTransaction = committing = false;
  };
  auto settle = [&](const TOp& op) {
    op.ApplyTo(e.rows);
    e.inFlight.erase(op.id);
  };
  while (std::getline(in, line)) {
    if (line == "W") {
      closeWriter();
      for (const TOp& op : unfinished) {
        TTable after = e.rows;
        op.ApplyTo(after);
        auto it = after.find(op.id);
        e.inFlight[op.id].push_back(it == after.end() ? std::nullopt : std::optional<TRow>(it->second));
      }
      unfinished.clear();
    } else if (line == "T") {
      inTransaction = true;
      pending.clear();
    } else if (line.rfind("B ", 0) == 0) {
      started = TOp::Parse(line.substr(2));
      e.nextId = std::max(e.nextId, started->id + 1);
    } else if (line == "R") {
      if (inTransaction)
        pending.push_back(*started);
      else
        settle(*started);
      started.reset();
    } else if (line == "C") {
      committing = true;
    } else if (line == "K") {
      for (const TOp& op : pending) settle(op);
      pending.clear();
      inTransaction = committing = false;
    }
  }
  closeWriter();
  for (const TOp& op : unfinished) {
    TTable after = e.rows;
    op.ApplyTo(after);
    auto it = after.find(op.id);
    e.inFlight[op.id].push_back(it == after.end() ? std::nullopt : std::optional<TRow>(it->second));
  }
}

// A row as the table gives it.
struct TFound {
  std::string name;
  std::string memo;
};
using TFoundRows = std::map<int32_t, TFound>;

bool Matches(int32_t id, const TRow& row, const TFound& found) {
  return row.name == found.name && MemoText(id, row) == found.memo;
}

struct TRunResult {
  bool ok = false;
  std::string lines;
};

class CrashSafety : public TEngineFixture {
 protected:
  void SetUp() override {
    TEngineFixture::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Crash", CrashDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    journal = folder.path().string() + "/journal.txt";
  }

  // Runs a writer child that is killed by its process id just before its
  // write number killAt to a table file (0: never); true when it was.
  // firstNewId: the id its first append takes.
  bool RunKilledWriter(uint32_t seed, int ops, int killAt, int32_t firstNewId) {
    static int writesLeft = 0;
    static int signalFd = -1;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::abort();
    TForkedChild child([&](TForkedChild&) {
      ::close(pipeFds[0]);
      writesLeft = killAt;
      signalFd = pipeFds[1];
      SetFileWriteHook(killAt == 0 ? nullptr : +[](const std::string&, int32_t) {
        if (--writesLeft != 0) return;
        char b = 1;
        (void)!::write(signalFd, &b, 1);
        for (;;) ::pause();
      });
      return RunWriter(dir, seed, expected.rows, firstNewId, ops, journal);
    });
    ::close(pipeFds[1]);
    pollfd p{pipeFds[0], POLLIN, 0};
    char b = 0;
    // The end of the pipe comes with the child's exit when it finished first.
    const bool reached = ::poll(&p, 1, 60000) == 1 && ::read(pipeFds[0], &b, 1) == 1;
    ::close(pipeFds[0]);
    if (reached) child.Kill();
    const int code = child.Join();
    if (!reached && killAt != 0) {
      EXPECT_EQ(0, code) << "seed " << seed << ", journal:\n" << ReadFileText(journal);
    }
    return reached;
  }

  TRunResult Repair(bool verifyOnly) {
    TRunResult r;
    TDataCursor c(dir);
    c.SetTableName("Crash");
    c.SetExclusive(true);
    c.SetLogCallback([&](TDataCursor&, const std::string& line) { r.lines += line + "\n"; });
    r.ok = c.RepairTable(verifyOnly, false, false, false, false);
    return r;
  }

  // The rows as the table gives them: through the primary index, with every
  // other way to them compared against that.
  TFoundRows TableRows(const std::string& context) {
    TFoundRows rows;
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Crash");
    c->OpenCursor();
    std::vector<uint8_t> b(c->RecordBufferSize());
    auto readAll = [&](uint8_t index) {
      std::vector<int32_t> ids;
      c->SwitchIndex(index);
      c->SetToBegin();
      while (c->GetNextRecord(b.data()) == ZEFTAR_NONE) {
        bool isNull = true;
        int32_t id = 0;
        c->GetField(Col::Id, b.data(), isNull, &id);
        ids.push_back(id);
        if (index != IndexNumber::Primary) continue;
        TFound row;
        char name[32] = {};
        c->GetField(Col::Name, b.data(), isNull, name);
        row.name = name;
        uint32_t size = 0;
        EXPECT_EQ(0, c->OpenBlob(Col::Notes, b.data(), 1, false, false, size)) << context;
        std::string memo(size, '\0');
        uint32_t got = 0;
        if (size) c->GetBlob(Col::Notes, b.data(), 0, memo.data(), size, got);
        c->FreeBlob(Col::Notes, b.data(), false);
        row.memo = memo;
        rows[id] = row;
      }
      return ids;
    };
    std::vector<int32_t> primary = readAll(IndexNumber::Primary);
    std::vector<int32_t> byName = readAll(1);
    EXPECT_TRUE(std::is_sorted(primary.begin(), primary.end())) << context;
    EXPECT_EQ(primary.size(), rows.size()) << context << ": a row twice in the primary index";
    std::sort(byName.begin(), byName.end());
    EXPECT_EQ(primary, byName) << context << ": ByName gives other rows";
    EXPECT_EQ(rows.size(), c->GetTableRecordCount()) << context;
    // Every slot has one entry in the deleted-records index.
    {
      TCurrentIndexHold hold(*c->Position(), IndexNumber::Deleted);
      size_t entries = 0;
      TIndexNavigator& nav = *c->Navigator();
      nav.GotoFirstEntry();
      while (nav.HasEntry()) {
        ++entries;
        if (!nav.NextIndexEntry()) break;
      }
      c->EndRead();
      EXPECT_EQ(c->GetPhysicalRecordCount(), entries) << context;
    }
    c->CloseCursor();
    return rows;
  }

  // Checks the table against the journal and takes what it holds for the
  // rows an unfinished call touched.
  void CheckAgainstJournal(const std::string& context) {
    TExpected e;
    e.rows = expected.rows;
    e.nextId = expected.nextId;
    ReadJournal(journal, e);
    TFoundRows actual = TableRows(context);
    for (const auto& [id, row] : e.rows) {
      if (e.inFlight.count(id)) continue;
      auto it = actual.find(id);
      if (it == actual.end()) {
        ADD_FAILURE() << context << ": returned row " << id << " lost";
        continue;
      }
      EXPECT_EQ(row.name, it->second.name) << context << ": row " << id;
      EXPECT_EQ(MemoText(id, row).size(), it->second.memo.size()) << context << ": memo of row " << id;
      EXPECT_TRUE(MemoText(id, row) == it->second.memo) << context << ": memo of row " << id;
    }
    for (const auto& [id, row] : actual) {
      if (e.inFlight.count(id) || e.rows.count(id)) continue;
      ADD_FAILURE() << context << ": row " << id << " that no call left";
    }
    // A row unfinished calls touched is as it was or as one of them made
    // it; the model takes what the table holds.
    for (const auto& [id, afters] : e.inFlight) {
      auto before = e.rows.find(id);
      auto now = actual.find(id);
      const bool asBefore = before == e.rows.end() ? now == actual.end()
                                                   : now != actual.end() && Matches(id, before->second, now->second);
      const std::optional<TRow>* asAfter = nullptr;
      for (const std::optional<TRow>& after : afters)
        if (!after ? now == actual.end() : now != actual.end() && Matches(id, *after, now->second)) asAfter = &after;
      auto describe = [&](const TRow* row) {
        return row ? row->name + "/" + std::to_string(MemoText(id, *row).size()) : std::string("none");
      };
      std::string calls;
      for (const std::optional<TRow>& after : afters) calls += " " + describe(after ? &*after : nullptr);
      EXPECT_TRUE(asBefore || asAfter)
          << context << ": row " << id << " neither before (" << describe(before == e.rows.end() ? nullptr : &before->second)
          << ") nor after a call (" << calls << " ): "
          << (now == actual.end() ? "gone" : now->second.name + "/" + std::to_string(now->second.memo.size()));
      if (asBefore || !asAfter) continue;
      if (*asAfter)
        e.rows[id] = **asAfter;
      else
        e.rows.erase(id);
    }
    expected.rows = e.rows;
    expected.nextId = e.nextId;
    ::unlink(journal.c_str());
  }

  // Rounds of a writer killed at a random write, each checked against the
  // journal after a repair.
  void KillRounds(int rounds, uint32_t seed);

  TExpected expected;
  std::string journal;
};

TEST_F(CrashSafety, NoReturnedWriteIsLostWhenTheWriterIsKilled) { KillRounds(80, 20261214); }

// Caches this small and a transaction buffer of one byte send a
// transaction's changes to the session's spill file whenever a cache would
// grow: the kills then fall among the commit's copies from it too, and in
// the middle of transactions that spilled.
TEST_F(CrashSafety, NoReturnedWriteIsLostWhenTheWriterIsKilledWithItsTransactionsSpilled) {
  session->SetTransactionBufferSize(1);
  session->SetRecordBufferSize(100);
  {
    // A transaction of a writer's size spills indeed.
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Crash");
    c->OpenCursor();
    dir->StartTxn(false);
    std::mt19937 rng(3);
    int32_t nextId = 1;
    TTable rows;
    std::set<int32_t> touched;
    for (int i = 0; i < 4; ++i) {
      TOp op = NextOp(rng, rows, nextId, touched);
      op.row.memoLength = 3000;
      Perform(*c, op);
    }
    TDataTable* t = c->DataTable();
    EXPECT_GT(t->DataFile().Handler().SpillBytes() + t->IndexFile().Handler().SpillBytes(), 0);
    dir->RollbackTxn(false);
    c->CloseCursor();
  }
  KillRounds(40, 20261215);
}

void CrashSafety::KillRounds(int rounds, uint32_t firstSeed) {
  std::mt19937 rng(firstSeed);
  const int kRounds = rounds;
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t seed = rng();
    const int killAt = int(rng() % 70) + 1;
    const std::string context = "round " + std::to_string(round) + " seed " + std::to_string(seed) + " kill at write " +
                                std::to_string(killAt);
    if (RunKilledWriter(seed, 10, killAt, expected.nextId)) ++kills;
    // Sometimes another writer goes on with the table as the kill left it;
    // it stops at its first failing call.
    // Its new rows take ids of their own: an unfinished append of the
    // killed writer may stand in the table without its keys, and which of
    // two rows with one unique key a repair keeps is a matter of slots.
    if (round % 4 == 3) RunKilledWriter(seed ^ 0x5A5A5A5A, 3, 0, expected.nextId + 100);
    const TRunResult verified = Repair(true);
    const TRunResult repaired = Repair(false);
    const TRunResult again = Repair(true);
    EXPECT_TRUE(again.ok) << context << ": repaired table fails verification:\n"
                          << again.lines << "repair said:\n"
                          << repaired.lines;
    {
      SCOPED_TRACE("journal:\n" + ReadFileText(journal) + "verification said:\n" + verified.lines +
                   "repair said:\n" + repaired.lines);
      CheckAgainstJournal(context);
    }
    if (HasFailure()) break;
  }
  // Most rounds end in a kill rather than with the writer done.
  if (!HasFailure()) {
    EXPECT_GT(kills, kRounds * 2 / 3);
  }
}

}  // namespace

namespace {

// An exclusive writer keeps its changes in the caches; when a full index
// cache writes pages back to make room, the records those pages name go
// first. At the writer's first index write the data file already holds
// every record it appended, the one being appended included.
TEST_F(CrashSafety, IndexPagesWrittenToMakeRoomNeverPrecedeTheirRecords) {
  const std::string dat = File("Crash.DAT");
  const auto emptySize = std::filesystem::file_size(dat);
  // A table whose indexes have a few levels already, written out.
  constexpr int32_t kBefore = 800;
  std::mt19937 rng(7);
  auto appendRows = [&rng](TDataCursor& c, int32_t from, int32_t to, int32_t* current) {
    for (int32_t id = from; id <= to; ++id) {
      if (current) *current = id;
      TOp op;
      op.id = id;
      op.row.name = "n" + std::to_string(rng() % 100000);
      Perform(c, op);
    }
  };
  {
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Crash");
    c->SetExclusive(true);
    c->OpenCursor();
    appendRows(*c, 1, kBefore, nullptr);
    c->CloseCursor();
  }
  const auto filledSize = std::filesystem::file_size(dat);
  const auto slot = (filledSize - emptySize) / kBefore;
  static int signalFd = -1;
  static int32_t current = 0;
  static const std::string* dataFile = nullptr;
  dataFile = &dat;
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  TForkedChild child([&](TForkedChild&) {
    ::close(pipeFds[0]);
    signalFd = pipeFds[1];
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Crash");
    c->SetExclusive(true);
    c->OpenCursor();
    SetFileWriteHook(+[](const std::string& name, int32_t) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".IDX") != 0) return;
      // What the data file holds at this moment, and the row being appended.
      struct stat st {};
      ::stat(dataFile->c_str(), &st);
      const int64_t report[2] = {int64_t(st.st_size), current};
      (void)!::write(signalFd, report, sizeof report);
      for (;;) ::pause();
    });
    appendRows(*c, kBefore + 1, 3000, &current);
    return 0;
  });
  ::close(pipeFds[1]);
  pollfd p{pipeFds[0], POLLIN, 0};
  int64_t report[2] = {0, 0};
  const bool reached = ::poll(&p, 1, 60000) == 1 && ::read(pipeFds[0], report, sizeof report) == sizeof report;
  ::close(pipeFds[0]);
  child.Kill();
  child.Join();
  ASSERT_TRUE(reached) << "the index cache never wrote a page back";
  ASSERT_GT(report[1], kBefore) << "the first index write came before any append";
  EXPECT_GE(uint64_t(report[0]), emptySize + uint64_t(report[1]) * slot)
      << "index pages written while row " << report[1] << " and those before it were only cached";
  Repair(false);
  EXPECT_TRUE(Repair(true).ok);
}

}  // namespace

namespace {

// One call (an append at the end or into a freed slot, a memo changed, a
// row deleted) killed before each of its writes in turn, from the same
// table every time: the next program opens the table as the kill left it,
// without a repair, finds every earlier row with its memo, and appends and
// reads rows of its own. What the killed call wrote is unused space, or its
// row as it was or as the call meant it, and the last BLOB id the table
// gave out is never below one a record carries.
class CrashEveryWrite : public CrashSafety {
 protected:
  // A memo of many different words: the text index changes more pages than
  // its cache holds, which makes the cache write back within the call.
  static std::string ManyWords(int32_t id, uint32_t version, int words = 60) {
    std::string text;
    for (int w = 0; w < words; ++w)
      text += "m" + std::to_string(id) + "x" + std::to_string(version) + "w" + std::to_string(w) + " ";
    return text;
  }

  static void Write(TDataCursor& c, const TOp& op, const std::string& memo) {
    std::vector<uint8_t> b(c.RecordBufferSize());
    if (op.kind == 'D') {
      b = Locate(c, op.id);
      c.DeleteRecord(b.data());
      return;
    }
    if (op.kind == 'A')
      c.InitRecord(b.data());
    else
      b = Locate(c, op.id);
    c.PutField(Col::Id, b.data(), &op.id);
    c.PutField(Col::Name, b.data(), op.row.name.c_str());
    uint32_t size = 0;
    Check(c.OpenBlob(Col::Notes, b.data(), 2, false, true, size));
    Check(c.PutBlob(Col::Notes, b.data(), 0, memo.data(), uint32_t(memo.size())));
    if (size > memo.size()) Check(c.TruncateBlob(Col::Notes, b.data(), uint32_t(memo.size())));
    if (op.kind == 'A')
      c.AppendRecord(b.data());
    else
      c.ModifyRecord(b.data());
  }

  // Every row through the primary index, with its memo.
  std::map<int32_t, TFound> Rows(TDataCursor& c) {
    std::map<int32_t, TFound> rows;
    std::vector<uint8_t> b(c.RecordBufferSize());
    c.SwitchIndex(IndexNumber::Primary);
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) {
      bool isNull = true;
      int32_t id = 0;
      char name[32] = {};
      c.GetField(Col::Id, b.data(), isNull, &id);
      c.GetField(Col::Name, b.data(), isNull, name);
      uint32_t size = 0;
      Check(c.OpenBlob(Col::Notes, b.data(), 1, false, false, size));
      std::string memo(size, '\0');
      uint32_t got = 0;
      if (size) Check(c.GetBlob(Col::Notes, b.data(), 0, memo.data(), size, got));
      Check(c.FreeBlob(Col::Notes, b.data(), false));
      rows[id] = {name, memo};
    }
    return rows;
  }

  void CopyTable(const std::string& from, const std::string& to) {
    for (const char* ext : {".DAT", ".IDX", ".BLB"})
      std::filesystem::copy_file(from + ext, to + ext, std::filesystem::copy_options::overwrite_existing);
  }

  // The writes the call makes, counted in a child that is not killed.
  int CountWrites(const std::function<void(TDataCursor&)>& call) {
    static int counted = 0;
    TForkedChild child([&](TForkedChild&) {
      auto c = std::make_unique<TDataCursor>(dir);
      c->SetTableName("Crash");
      c->OpenCursor();
      counted = 0;
      SetFileWriteHook(+[](const std::string&, int32_t) { ++counted; });
      call(*c);
      SetFileWriteHook(nullptr);
      return std::min(counted, 120);
    });
    return child.Join();
  }

  // Runs the call in a child killed just before its write number killAt.
  void RunKilled(const std::function<void(TDataCursor&)>& call, int killAt) {
    static int writesLeft = 0;
    static int signalFd = -1;
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    TForkedChild child([&](TForkedChild&) {
      ::close(pipeFds[0]);
      auto c = std::make_unique<TDataCursor>(dir);
      c->SetTableName("Crash");
      c->OpenCursor();
      writesLeft = killAt;
      signalFd = pipeFds[1];
      SetFileWriteHook(+[](const std::string&, int32_t) {
        if (--writesLeft != 0) return;
        char b = 1;
        (void)!::write(signalFd, &b, 1);
        for (;;) ::pause();
      });
      call(*c);
      return 0;
    });
    ::close(pipeFds[1]);
    pollfd p{pipeFds[0], POLLIN, 0};
    char b = 0;
    const bool reached = ::poll(&p, 1, 60000) == 1 && ::read(pipeFds[0], &b, 1) == 1;
    ::close(pipeFds[0]);
    child.Kill();
    child.Join();
    ASSERT_TRUE(reached) << "the call made fewer writes than counted";
  }
};

TEST_F(CrashEveryWrite, TheNextProgramCarriesOnWithoutRepairAfterAKillAtAnyWrite) {
  // One page per index: a descent through two levels makes the cache
  // write back in the middle of the first call after an open.
  session->SetIndexBufferSize(8192);
  // Rows 1 to 6 with memos ("Full"), then row 3 deleted: a freed slot for
  // the next append ("Holed").
  const std::string table = File("Crash"), full = File("Full"), holed = File("Holed");
  std::map<int32_t, TFound> fullRows, holedRows;
  {
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Crash");
    c->OpenCursor();
    for (int32_t id = 1; id <= 6; ++id) {
      TOp op{'A', id, {"n" + std::to_string(id), 1, 0}};
      Write(*c, op, ManyWords(id, 1));
    }
    fullRows = Rows(*c);
    c->CloseCursor();
    CopyTable(table, full);
    c->OpenCursor();
    std::vector<uint8_t> b = Locate(*c, 3);
    c->DeleteRecord(b.data());
    holedRows = Rows(*c);
    c->CloseCursor();
    CopyTable(table, holed);
  }
  ASSERT_EQ(6u, fullRows.size());
  ASSERT_EQ(5u, holedRows.size());

  struct TCase {
    const char* what;
    TOp op;
    bool reuseSlot;  // from the table with the freed slot
  };
  const TCase cases[] = {
      {"an append at the end", {'A', 20, {"new", 2, 0}}, false},
      {"an append into the freed slot", {'A', 21, {"again", 2, 0}}, true},
      {"a memo changed", {'M', 4, {"n4", 2, 0}}, false},
      {"a row deleted", {'D', 5, {}}, false},
  };
  for (const TCase& k : cases) {
    const std::string& saved = k.reuseSlot ? holed : full;
    const std::map<int32_t, TFound>& before = k.reuseSlot ? holedRows : fullRows;
    // Longer than the memo the freed slot had: the append takes every
    // freed block and new ones at the end of the file.
    auto call = [&](TDataCursor& c) { Write(c, k.op, ManyWords(k.op.id, 2, 100)); };
    CopyTable(saved, table);
    const int writes = CountWrites(call);
    ASSERT_GT(writes, 4) << k.what;
    ASSERT_NE(125, writes) << k.what << ": the call failed";
    for (int killAt = 1; killAt <= writes; ++killAt) {
      const std::string context = std::string(k.what) + ", killed at write " + std::to_string(killAt) + " of " +
                                  std::to_string(writes);
      SCOPED_TRACE(context);
      CopyTable(saved, table);
      RunKilled(call, killAt);
      // The next program: no repair.
      {
        auto c = std::make_unique<TDataCursor>(dir);
        c->SetTableName("Crash");
        ASSERT_NO_THROW(c->OpenCursor());
        std::map<int32_t, TFound> rows;
        ASSERT_NO_THROW(rows = Rows(*c));
        for (const auto& [id, row] : before) {
          auto it = rows.find(id);
          if (k.op.kind == 'D' && id == k.op.id && it == rows.end()) continue;
          ASSERT_NE(it, rows.end()) << "row " << id << " lost";
          if (k.op.kind == 'M' && id == k.op.id) {
            EXPECT_TRUE(it->second.memo == row.memo || it->second.memo == ManyWords(id, 2, 100)) << "row " << id;
          } else {
            EXPECT_EQ(row.name, it->second.name) << "row " << id;
            EXPECT_TRUE(row.memo == it->second.memo) << "memo of row " << id;
          }
        }
        // A killed append's row is there whole or not at all.
        if (auto it = rows.find(k.op.id); k.op.kind == 'A' && it != rows.end()) {
          EXPECT_EQ(k.op.row.name, it->second.name);
          EXPECT_TRUE(it->second.memo == ManyWords(k.op.id, 2, 100)) << "the killed append's memo";
        }
        // It writes and reads rows of its own.
        TOp mine{'A', 40, {"mine", 3, 0}};
        ASSERT_NO_THROW(Write(*c, mine, ManyWords(40, 3)));
        ASSERT_NO_THROW(rows = Rows(*c));
        ASSERT_TRUE(rows.count(40));
        EXPECT_TRUE(rows[40].memo == ManyWords(40, 3));
        c->CloseCursor();
      }
      // Nothing is left over a BLOB id to be given out again.
      const TRunResult verified = Repair(true);
      EXPECT_EQ(std::string::npos, verified.lines.find("BLOB ID")) << verified.lines;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
