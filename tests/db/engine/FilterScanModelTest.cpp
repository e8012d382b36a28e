// A filter without an index reads every record to decide which pass. Here
// its result is held against a map of the rows through random inserts,
// changes and deletes, an open transaction whose changes no file holds yet
// (committed or rolled back), and another process changing rows between
// looks, with a record cache of a few records so that the pass spans many
// reads; walked in index order and in record order, and scanned in runs
// in record order.
#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <random>

#include "db/base/EngineErrors.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/db/engine/FilterTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

using TRows = std::map<int32_t, std::optional<int32_t>>;  // Id -> Amount

// The other process's rows: Ids from 1,000,000 on; round k appends five,
// changes the Amount of the ones of round k - 1 and deletes those of round
// k - 2. The parent applies the same to its map.
constexpr int32_t kOtherIds = 1000000;
int32_t OtherId(int round, int i) { return kOtherIds + round * 10 + i; }
std::optional<int32_t> OtherAmount(int round, int i, bool changed) {
  if (i == 4) return std::nullopt;
  return (round * 37 + i * 11 + (changed ? 5 : 0)) % 100;
}
void ApplyOtherRound(TRows& rows, int round) {
  for (int i = 0; i < 5; ++i) rows[OtherId(round, i)] = OtherAmount(round, i, false);
  if (round >= 1)
    for (int i = 0; i < 5; ++i) rows[OtherId(round - 1, i)] = OtherAmount(round - 1, i, true);
  if (round >= 2)
    for (int i = 0; i < 5; ++i) rows.erase(OtherId(round - 2, i));
}

struct TCondition {
  std::string text;
  std::function<bool(int32_t id, const std::optional<int32_t>& amount)> passes;
};

TCondition RandomCondition(std::mt19937& rng) {
  const int32_t k = int32_t(rng() % 100), j = int32_t(rng() % 3000);
  switch (rng() % 5) {
    case 0:
      return {"Amount < " + std::to_string(k), [=](int32_t, const auto& a) { return a && *a < k; }};
    case 1:
      return {"Amount >= " + std::to_string(k) + " AND Id < " + std::to_string(j),
              [=](int32_t id, const auto& a) { return a && *a >= k && id < j; }};
    case 2:
      return {"Amount = " + std::to_string(k) + " OR Id > " + std::to_string(j),
              [=](int32_t id, const auto& a) { return (a && *a == k) || id > j; }};
    case 3:
      // A comparison with a null is false, and NOT makes it true.
      return {"NOT (Amount > " + std::to_string(k) + ")", [=](int32_t, const auto& a) { return !(a && *a > k); }};
    default:
      // Arithmetic leaves the condition to the evaluator.
      return {"Amount + 1 > " + std::to_string(k), [=](int32_t, const auto& a) { return a && *a + 1 > k; }};
  }
}

class FilterScanModelTest : public TFilterFixture {
 protected:
  // The Id and Amount of every row the cursor walks to under the filter.
  // In primary-key order each record's key position is its rank among all
  // rows (allRows); in record order it is its rank among those walked.
  std::map<int32_t, std::optional<int32_t>> Walk(TDataCursor& c, const TCondition& condition, const TRows& allRows) {
    const bool byKey = c.GetIndexNumber() == IndexNumber::Primary;
    std::map<int32_t, uint32_t> rankOf;
    for (const auto& [id, amount] : allRows) rankOf.emplace_hint(rankOf.end(), id, uint32_t(rankOf.size()) + 1);
    TFilter* f = c.AddFilter(nullptr, condition.text.c_str(), nullptr, false, nullptr, false, true, true, false, false);
    c.ActivateFilter(f);
    std::map<int32_t, std::optional<int32_t>> out;
    std::vector<int32_t> order;
    std::vector<uint8_t> buffer(c.RecordBufferSize());
    c.SetToBegin();
    size_t walked = 0;
    while (c.GetNextRecord(buffer.data()) == ZEFTAR_NONE) {
      bool idNull = false, amountNull = false;
      int32_t id = 0, amount = 0;
      c.GetField(ItemField::Id, buffer.data(), idNull, &id);
      c.GetField(ItemField::Amount, buffer.data(), amountNull, &amount);
      EXPECT_EQ(out.count(id), 0u) << "Id " << id << " walked twice";
      out[id] = amountNull ? std::nullopt : std::optional<int32_t>(amount);
      order.push_back(id);
      ++walked;
      const uint32_t rank = byKey ? rankOf[id] : uint32_t(walked);
      EXPECT_EQ(c.GetKeyPosition(), rank) << "Id " << id << " " << condition.text;
    }
    EXPECT_EQ(walked, c.FilteredRecordCount()) << condition.text;
    // Backwards from the end the same records come in the opposite order:
    // the walk skips what the filter leaves out, within a leaf and across
    // leaves, in both directions.
    std::vector<int32_t> backwards;
    c.SetToEnd();
    while (c.GetPriorRecord(buffer.data()) == ZEFTAR_NONE) {
      bool idNull = false;
      int32_t id = 0;
      c.GetField(ItemField::Id, buffer.data(), idNull, &id);
      backwards.push_back(id);
    }
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, order) << condition.text << " walked backwards";
    // A scan of the visible records hands over what the walk showed, in
    // its order and with the same record buffers, in record order; the
    // cursor stays where it stands. In index order it leaves the walk to
    // the caller.
    std::vector<std::vector<uint8_t>> walkedBuffers;
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == ZEFTAR_NONE) walkedBuffers.push_back(buffer);
    const uint32_t standing = c.GetCurrentRecordNumber();
    std::vector<std::vector<uint8_t>> scanned;
    const bool scans = c.ScanVisibleRecords(
        [&](const uint8_t* row) { scanned.emplace_back(row, row + c.RecordBufferSize()); });
    EXPECT_EQ(scans, c.IsRecordNumberOrder()) << condition.text;
    if (scans) {
      EXPECT_TRUE(scanned == walkedBuffers) << condition.text << ": scanned " << scanned.size() << " of "
                                            << walkedBuffers.size();
    } else {
      EXPECT_TRUE(scanned.empty()) << condition.text;
    }
    EXPECT_EQ(c.GetCurrentRecordNumber(), standing) << condition.text;
    c.DropFilter(f);
    return out;
  }
  void Expect(TDataCursor& c, const TRows& rows, const TCondition& condition, const std::string& where) {
    TRows expected;
    for (const auto& [id, amount] : rows)
      if (condition.passes(id, amount)) expected[id] = amount;
    ASSERT_EQ(Walk(c, condition, rows), expected) << condition.text << " " << where;
  }

  std::vector<uint8_t> Row(TDataCursor& w, int32_t id, const std::optional<int32_t>& amount) {
    std::vector<uint8_t> b(w.RecordBufferSize());
    w.InitRecord(b.data());
    PutInt(w, b.data(), ItemField::Id, id);
    PutText(w, b.data(), ItemField::Name, "Row " + std::to_string(id % 97));
    PutInt(w, b.data(), ItemField::Amount, amount);
    return b;
  }
  bool FindRow(TDataCursor& w, int32_t id, std::vector<uint8_t>& b) {
    std::vector<uint8_t> key(w.RecordBufferSize());
    w.ClearRecordBuffer(key.data());
    PutInt(w, key.data(), ItemField::Id, id);
    b.assign(w.RecordBufferSize(), 0);
    return w.Find(false, key.data(), 1, false, 0, b.data());
  }
  void Insert(TDataCursor& w, TRows& rows, int32_t id, const std::optional<int32_t>& amount) {
    std::vector<uint8_t> b = Row(w, id, amount);
    w.AppendRecord(b.data(), false);
    rows[id] = amount;
  }
  void ChangeAmount(TDataCursor& w, TRows& rows, int32_t id, const std::optional<int32_t>& amount) {
    std::vector<uint8_t> b;
    ASSERT_TRUE(FindRow(w, id, b)) << id;
    PutInt(w, b.data(), ItemField::Amount, amount);
    w.ModifyRecord(b.data(), true, false);
    rows[id] = amount;
  }
  void Remove(TDataCursor& w, TRows& rows, int32_t id) {
    std::vector<uint8_t> b;
    ASSERT_TRUE(FindRow(w, id, b)) << id;
    w.DeleteRecord(b.data(), false);
    rows.erase(id);
  }
};

TEST_F(FilterScanModelTest, AgreesWithAModelThroughChangesTransactionsAndAnotherProcess) {
  CreateItems("Items", false);
  // The other process opens its own files after the fork, and changes rows
  // each time it is told to.
  TForkedChild other([&](TForkedChild& self) -> int {
    // The parent may take long between rounds under a sanitizer on a busy
    // machine, and a wait may come back early: only the parent's going ends
    // this process, or the parent ending it by its id.
    const pid_t parent = ::getppid();
    auto waitForParent = [&] {
      while (!self.Wait(1000))
        if (::getppid() != parent) return false;
      return true;
    };
    // Opened once told to, while the parent leaves the table alone: the
    // tests' short lock waits would refuse an open in the middle of the
    // parent's writes.
    if (!waitForParent()) return 0;
    TDataSession session(false);
    TDataDirectory* d = session.OpenDataDir("Test", folder.path().string(), false);
    TDataCursor w(d);
    w.SetTableName("Items");
    w.OpenCursor();
    w.SwitchIndex(IndexNumber::Primary);
    TRows mine;
    for (int round = 0;; ++round) {
      if (round > 0 && !waitForParent()) return 0;
      for (int i = 0; i < 5; ++i) Insert(w, mine, OtherId(round, i), OtherAmount(round, i, false));
      if (round >= 1)
        for (int i = 0; i < 5; ++i) ChangeAmount(w, mine, OtherId(round - 1, i), OtherAmount(round - 1, i, true));
      if (round >= 2)
        for (int i = 0; i < 5; ++i) Remove(w, mine, OtherId(round - 2, i));
      self.Signal();
    }
  });
  // A child that is gone shows as a failed wait, not as the end of this
  // process at the next signal.
  struct TIgnorePipeSignal {
    void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~TIgnorePipeSignal() { ::signal(SIGPIPE, was); }
  } ignorePipeSignal;
  // A cache of about eight records: the pass and the walk read the file.
  session->SetRecordBufferSize(8 * 41);
  TDataCursor& byIndex = Open("Items");
  byIndex.SwitchIndex(IndexNumber::Primary);
  TDataCursor& byRecord = Open("Items", true);
  TDataCursor& w = Open("Items");
  w.SwitchIndex(IndexNumber::Primary);
  TRows rows;
  std::mt19937 rng(20261215);
  int32_t nextId = 1;
  for (; nextId <= 2500; ++nextId) Insert(w, rows, nextId, rng() % 10 ? std::optional<int32_t>(rng() % 100) : std::nullopt);
  int otherRound = 0;
  bool inTransaction = false;
  TRows beforeTransaction;
  auto ownIds = [&] {
    std::vector<int32_t> ids;
    for (const auto& [id, amount] : rows)
      if (id < kOtherIds) ids.push_back(id);
    return ids;
  };
  for (int step = 0; step < 60; ++step) {
    const std::string where = "at step " + std::to_string(step) + (inTransaction ? " in a transaction" : "");
    const int op = int(rng() % 10);
    if (op < 4) {
      // A burst of own changes.
      for (int k = 0; k < 30; ++k) {
        const std::vector<int32_t> ids = ownIds();
        const int what = int(rng() % 3);
        const std::optional<int32_t> amount = rng() % 10 ? std::optional<int32_t>(rng() % 100) : std::nullopt;
        if (what == 0 || ids.empty())
          Insert(w, rows, nextId++, amount);
        else if (what == 1)
          ChangeAmount(w, rows, ids[rng() % ids.size()], amount);
        else
          Remove(w, rows, ids[rng() % ids.size()]);
      }
    } else if (op < 6) {
      if (!inTransaction) {
        dir->StartTxn(false);
        beforeTransaction = rows;
        inTransaction = true;
      } else {
        if (rng() % 2) {
          dir->CommitTxn(true, false, false);
        } else {
          dir->RollbackTxn(false);
          rows = beforeTransaction;
        }
        inTransaction = false;
      }
    } else if (op < 8 && !inTransaction) {
      // The other process waits for the table while a transaction holds it:
      // it changes rows only between transactions.
      other.Signal();
      if (!other.Wait(600 * 1000)) {
        other.Kill();
        FAIL() << "the other process stopped " << where << ", exit " << other.Join();
      }
      ApplyOtherRound(rows, otherRound++);
    }
    const TCondition condition = RandomCondition(rng);
    Expect(byIndex, rows, condition, where + " in index order");
    Expect(byRecord, rows, condition, where + " in record order");
  }
  if (inTransaction) dir->CommitTxn(true, false, false);
  other.Kill();
  other.Join();
  EXPECT_GT(otherRound, 3) << "the other process took part";
}

// A filter on a calculated column looks at a copy of each record with the
// column worked out, whether the record comes from the file or from the
// cache (a change of the open transaction).
TEST_F(FilterScanModelTest, ACalculatedColumnIsWorkedOutForEveryRecord) {
  CreateItems("Items", false);
  session->SetRecordBufferSize(8 * 41);
  TDataCursor& w = Open("Items");
  w.SwitchIndex(IndexNumber::Primary);
  TRows rows;
  std::mt19937 rng(5);
  for (int32_t id = 1; id <= 1500; ++id)
    Insert(w, rows, id, rng() % 8 ? std::optional<int32_t>(rng() % 100) : std::nullopt);
  TDataCursor& c = Open("Items", true);
  TFieldDescriptor twice = MakeField("Twice", DataType::Integer);
  std::vector<TFieldDescriptor> fields = {c.Field(1), c.Field(2), c.Field(3), twice};
  fields[3].SetFieldNumber(4);
  fields[3].SetCalculated(true);
  c.SetFieldDescriptors(4, fields.data());
  c.SetCalculatedExpression(4, CompileFor(c, "Amount * 2"));
  dir->StartTxn(false);
  for (int32_t id = 3; id <= 1500; id += 7) ChangeAmount(w, rows, id, int32_t(rng() % 100));
  for (const int32_t k : {0, 57, 101, 150, 198}) {
    const TCondition condition{"Twice > " + std::to_string(k),
                               [=](int32_t, const std::optional<int32_t>& a) { return a && *a * 2 > k; }};
    Expect(c, rows, condition, "in a transaction");
  }
  dir->CommitTxn(true, false, false);
  Expect(c, rows, {"Twice < 60", [](int32_t, const std::optional<int32_t>& a) { return a && *a * 2 < 60; }},
         "after the commit");
}

}  // namespace
