// Lookups by key find what the table holds now, with reads served from a
// mapping of the files and without: another process changes rows between
// this one's rounds of lookups (renames, deletes, an append into a freed
// slot), and every key of the table below is looked up, several times, in
// a transaction and outside one, while this process keeps its cursor open.
#include <map>
#include <string>
#include <vector>

#include "db/storage/MappedReads.h"
#include "db/storage/PhysicalFile.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

constexpr int32_t kRows = 800;

struct TKeyCase {
  const char* name;
  int32_t id;
};

// The keys asked for in every round; what each round expects of them is
// the model below.
const TKeyCase kKeys[] = {
    {"first", 1},
    {"second, renamed every round", 2},
    {"last", kRows},
    {"missing", kRows + 50},
    {"deleted", kRows / 2},
    {"appended into a freed slot", kRows + 1},
    {"appended into the same slot again", kRows + 2},
    {"a neighbour of the deleted row", kRows / 2 + 1},
};

std::string NameOf(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> key(c.RecordBufferSize()), row(c.RecordBufferSize());
  c.SwitchIndex(IndexNumber::Primary);
  c.ClearRecordBuffer(key.data());
  c.PutField(1, key.data(), &id);
  if (!c.Find(false, key.data(), 1, false, 0, row.data())) return "(none)";
  int32_t found = 0;
  bool isNull = true;
  c.GetField(1, row.data(), isNull, &found);
  if (found != id) return "(wrong row " + std::to_string(found) + ")";
  char name[32] = {};
  c.GetField(2, row.data(), isNull, name);
  return name;
}

void Rename(TDataCursor& c, int32_t id, const std::string& name) {
  std::vector<uint8_t> key(c.RecordBufferSize()), row(c.RecordBufferSize());
  c.SwitchIndex(IndexNumber::Primary);
  c.ClearRecordBuffer(key.data());
  c.PutField(1, key.data(), &id);
  if (!c.Find(false, key.data(), 1, false, 0, row.data())) throw std::runtime_error("no row");
  c.PutField(2, row.data(), name.c_str());
  c.ModifyRecord(row.data());
}

void Remove(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> key(c.RecordBufferSize()), row(c.RecordBufferSize());
  c.SwitchIndex(IndexNumber::Primary);
  c.ClearRecordBuffer(key.data());
  c.PutField(1, key.data(), &id);
  if (!c.Find(false, key.data(), 1, false, 0, row.data())) throw std::runtime_error("no row");
  c.DeleteRecord(row.data());
}

void Append(TDataCursor& c, int32_t id, const std::string& name) {
  std::vector<uint8_t> row(c.RecordBufferSize());
  c.InitRecord(row.data());
  c.PutField(1, row.data(), &id);
  c.PutField(2, row.data(), name.c_str());
  c.AppendRecord(row.data(), false);
}

// The rows each round leaves: round 0 the parent's, rounds 1 and 2 after
// the other process's changes.
std::map<int32_t, std::string> Model(int round) {
  std::map<int32_t, std::string> rows;
  for (int32_t id = 1; id <= kRows; ++id) rows[id] = "N" + std::to_string(id);
  for (int r = 1; r <= round; ++r) {
    rows[2] = "R" + std::to_string(r);
    rows[kRows] = "L" + std::to_string(r);
    if (r == 1) {
      rows.erase(kRows / 2);
      rows[kRows + 1] = "New";
    } else {
      rows.erase(kRows + 1);
      rows[kRows + 2] = "Again";
      rows[1] = "F2";
    }
  }
  return rows;
}

// The other process's change of round r (1 or 2), as Model describes it.
void ChangeRound(TDataCursor& c, int round) {
  Rename(c, 2, "R" + std::to_string(round));
  Rename(c, kRows, "L" + std::to_string(round));
  if (round == 1) {
    Remove(c, kRows / 2);
    Append(c, kRows + 1, "New");
  } else {
    Remove(c, kRows + 1);
    Append(c, kRows + 2, "Again");
    Rename(c, 1, "F2");
  }
}

class KeyLookup : public TCursorTableFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    TMappedReads::SetRepeatsBeforeMapping(256);
    TMappedReads::SetEnabled(true);
    TCursorTableFixture::TearDown();
  }

  // Every key looked up three times, in a transaction or not.
  void ExpectRound(TDataCursor& c, int round, bool inTransaction) {
    const auto model = Model(round);
    if (inTransaction) dir->StartTxn(false);
    for (int pass = 0; pass < 3; ++pass)
      for (const TKeyCase& k : kKeys) {
        const auto it = model.find(k.id);
        EXPECT_EQ(it == model.end() ? "(none)" : it->second, NameOf(c, k.id))
            << k.name << ", round " << round << (inTransaction ? ", in a transaction" : "") << ", pass " << pass;
      }
    if (inTransaction) dir->CommitTxn(true, false, false);
  }
};

TEST_P(KeyLookup, FindsWhatAnotherProcessLeft) {
  const bool mapped = GetParam();
  TMappedReads::SetEnabled(mapped);
  TMappedReads::SetRepeatsBeforeMapping(0);
  const std::string path = folder.path().string();
  TForkedChild child([&](TForkedChild& self) {
    if (!self.Wait(60000)) return 2;  // the parent has its rows
    TDataSession s(false);
    auto c = NewCursor(s.OpenDataDir("Test", path, false), "Holders");
    for (int round = 1; round <= 2; ++round) {
      ChangeRound(*c, round);
      self.Signal();
      if (!self.Wait(60000)) return 3;  // the parent looked the keys up
    }
    return 0;
  });
  auto c = NewCursor(dir, "Holders");
  dir->StartTxn(false);
  for (int32_t id = 1; id <= kRows; ++id) Append(*c, id, "N" + std::to_string(id));
  dir->CommitTxn(true, false, false);
  // Every row once, so that the rounds below ask for pages read before.
  for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ("N" + std::to_string(id), NameOf(*c, id));
  for (int round = 0; round <= 2; ++round) {
    if (round > 0) {
      child.Signal();
      ASSERT_TRUE(child.Wait(60000)) << "round " << round;
    }
    ExpectRound(*c, round, true);
    ExpectRound(*c, round, false);
  }
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  for (TFileHandler* h : {&t->DataFile().Handler(), &t->IndexFile().Handler()}) {
    auto* file = dynamic_cast<TPhysicalFile*>(h->File());
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(mapped, file->ReadsMapped());
  }
  EXPECT_EQ(0, dir->CloseTable(t, false, false, false));
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

INSTANTIATE_TEST_SUITE_P(Reads, KeyLookup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Mapped") : std::string("ReadCalls"); });

}  // namespace
