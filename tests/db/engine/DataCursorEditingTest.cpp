// Record editing: new records with defaults and auto-increment values,
// validity checks, appends, changes and deletions that keep every index, the
// text index, the BLOBs and the counters consistent, key violations, and the
// pessimistic and optimistic edit protocols between users.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataSession.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/storage/BlobFile.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/LittleEndian.h"
#include "platform/Clock.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

namespace Staff {
constexpr uint16_t Id = 1, Name = 2, Code = 3, Seq = 4, Notes = 5, Level = 6, Joined = 7;
}

// "Staff": Id (primary), Name (ByName, text-indexed), Code (ByCode, unique,
// required), Seq (auto-increment), Notes (memo, text-indexed), Level
// (1 to 9, default 5), Joined (default today).
TTableDefinition StaffDefinition() {
  std::vector<TFieldDescriptor> fields = {
      MakeField("Id", DataType::Integer),        MakeField("Name", DataType::String, 20),
      MakeField("Code", DataType::String, 10),   MakeField("Seq", DataType::Integer, 0, SubType::AutoInc),
      MakeField("Notes", DataType::Blob, 0, SubType::Memo), MakeField("Level", DataType::SmallInt),
      MakeField("Joined", DataType::Date)};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  fields[Staff::Code - 1].SetRequired(true);
  fields[Staff::Level - 1].SetMinValue("1");
  fields[Staff::Level - 1].SetMaxValue("9");
  fields[Staff::Level - 1].SetDefaultValue("5");
  fields[Staff::Joined - 1].SetDefaultValue("current_date");
  TIndexDefinitions indexes{};
  indexes[0].SetFieldNumber(0, Staff::Id);
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, Staff::Name);
  indexes[2].SetName("ByCode");
  indexes[2].SetUnique(true);
  indexes[2].SetFieldNumber(0, Staff::Code);
  TIndexDescriptor& text = indexes[IndexNumber::Text];
  text.SetName(std::string(SystemIndex::TextName));
  text.SetCompression(SystemIndex::TextCompression);
  text.SetFieldNumber(0, Staff::Name);
  text.SetFieldNumber(1, Staff::Notes);
  TTableDefinitionChecks("Test", "Staff", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 2, false,
                                                                         false);
  TTableDefinition d;
  d.Fields = fields;
  d.BlobBlockSize = 512;
  d.IndexDescriptors = {indexes[0], indexes[1], indexes[2]};
  d.TextIndex = indexes[IndexNumber::Text];
  return d;
}

struct TRow {
  int32_t id = 0;
  std::string name, code;
  bool operator==(const TRow&) const = default;
};

// A model of the table by Id, each row with the auto-increment value it got.
struct TModelRow {
  TRow row;
  uint32_t autoInc = 0;
};
using TModel = std::map<int32_t, TModelRow>;

// The model's rows in the order of key(row).
template <class Key>
std::vector<TRow> RowsInKeyOrder(const TModel& model, Key key) {
  std::vector<std::pair<decltype(key(TModelRow{})), TRow>> order;
  for (auto& [id, m] : model) order.emplace_back(key(m), m.row);
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<TRow> rows;
  for (auto& [k, row] : order) rows.push_back(row);
  return rows;
}

uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

class CursorEditing : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Staff", StaffDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    staff = NewCursor(dir, "Staff");
  }
  void TearDown() override {
    SetTestDateTime(std::nullopt);
    staff.reset();
    TCursorFixture::TearDown();
  }

  std::vector<uint8_t> Buffer(TDataCursor& c) { return std::vector<uint8_t>(c.RecordBufferSize()); }
  std::vector<uint8_t> NewRow(TDataCursor& c, const TRow& row) {
    std::vector<uint8_t> b = Buffer(c);
    c.InitRecord(b.data());
    SetRow(c, b, row);
    return b;
  }
  static void SetRow(TDataCursor& c, std::vector<uint8_t>& b, const TRow& row) {
    c.PutField(Staff::Id, b.data(), &row.id);
    c.PutField(Staff::Name, b.data(), row.name.c_str());
    c.PutField(Staff::Code, b.data(), row.code.c_str());
  }
  static TRow GetRow(TDataCursor& c, const uint8_t* b) {
    TRow row;
    bool isNull = false;
    char text[32] = {};
    c.GetField(Staff::Id, b, isNull, &row.id);
    c.GetField(Staff::Name, b, isNull, text);
    row.name = text;
    std::memset(text, 0, sizeof text);
    c.GetField(Staff::Code, b, isNull, text);
    row.code = text;
    return row;
  }
  uint32_t Append(const TRow& row) {
    std::vector<uint8_t> b = NewRow(*staff, row);
    staff->AppendRecord(b.data());
    return TDataCursor::GetRecordAutoIncValue(b.data());
  }
  // The rows in the order of an index, read by a cursor of another session.
  std::vector<TRow> RowsBy(uint8_t index) {
    std::unique_ptr<TDataCursor> c = NewCursor(OtherUser(), "Staff");
    return RowsBy(*c, index);
  }
  // The rows in the order of an index, read by cursor c from its start.
  std::vector<TRow> RowsBy(TDataCursor& c, uint8_t index) {
    c.SwitchIndex(index);
    c.SetToBegin();
    std::vector<TRow> rows;
    std::vector<uint8_t> b = Buffer(c);
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE) rows.push_back(GetRow(c, b.data()));
    return rows;
  }
  // Positions the cursor on the record with that Id and reads it.
  std::vector<uint8_t> Locate(TDataCursor& c, int32_t id) {
    c.SwitchIndex(IndexNumber::Primary);
    c.SetToBegin();
    std::vector<uint8_t> b = Buffer(c);
    while (c.GetNextRecord(b.data()) == ZEFTAR_NONE)
      if (GetRow(c, b.data()).id == id) return b;
    ADD_FAILURE() << "no record " << id;
    return b;
  }
  // Entries of the deleted-records index: one per record slot.
  size_t DeletedIndexEntries(TDataCursor& c) { return IndexEntries(c, IndexNumber::Deleted); }
  // Entries of an index, whether or not they lead to a record.
  size_t IndexEntries(TDataCursor& c, uint8_t index) {
    TCurrentIndexHold hold(*c.Position(), index);
    size_t count = 0;
    TIndexNavigator& nav = *c.Navigator();
    nav.GotoFirstEntry();
    while (nav.HasEntry()) {
      ++count;
      if (!nav.NextIndexEntry()) break;
    }
    c.EndRead();
    return count;
  }
  bool HasWord(uint16_t field, const std::string& word, const std::vector<uint8_t>& record) {
    uint8_t key[kTextIndexKeyLength];
    staff->TextIndex()->BuildTextKey(field, word, TDataCursor::GetRecordAutoIncValue(record.data()), key);
    TCurrentIndexHold hold(*staff->Position(), IndexNumber::Text);
    const bool found = staff->Tree()->KeyExists(key);
    staff->EndRead();
    return found;
  }

  std::unique_ptr<TDataCursor> staff;
};

TEST_F(CursorEditing, NewRecordsTakeTheDefaults) {
  SetTestDateTime(EncodeDate(2026, 12, 14) + 0.5);
  std::vector<uint8_t> b = Buffer(*staff);
  std::fill(b.begin(), b.end(), 0xEE);
  staff->InitRecord(b.data());
  bool isNull = true;
  int16_t level = 0;
  staff->GetField(Staff::Level, b.data(), isNull, &level);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(5, level);
  int32_t joined = 0;
  staff->GetField(Staff::Joined, b.data(), isNull, &joined);
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(2026, 12, 14)), joined);
  staff->GetField(Staff::Name, b.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(0, b[0]);
}

TEST_F(CursorEditing, ValidityIsCheckedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint16_t code;
    const char* field;
  } cases[] = {
      {"required code left null", [&](auto& b) { staff->PutField(Staff::Code, b.data(), nullptr); }, ZEFTAR_REQDERR,
       "Code"},
      {"level below its minimum",
       [&](auto& b) {
         int16_t v = 0;
         staff->PutField(Staff::Level, b.data(), &v);
       },
       ZEFTAR_MINVALERR, "Level"},
      {"level above its maximum",
       [&](auto& b) {
         int16_t v = 10;
         staff->PutField(Staff::Level, b.data(), &v);
       },
       ZEFTAR_MAXVALERR, "Level"},
      {"level on its maximum",
       [&](auto& b) {
         int16_t v = 9;
         staff->PutField(Staff::Level, b.data(), &v);
       },
       0, ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = NewRow(*staff, {++id, "n", "C" + std::to_string(id)});
    c.edit(b);
    const uint32_t records = staff->GetTableRecordCount(), slots = staff->GetPhysicalRecordCount();
    try {
      staff->AppendRecord(b.data());
      EXPECT_EQ(0, c.code);
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(c.code, e.ErrorCode());
      EXPECT_EQ(c.field, e.ErrorField());
      EXPECT_EQ(records, staff->GetTableRecordCount());
      EXPECT_EQ(slots, staff->GetPhysicalRecordCount());
    }
  }
}

TEST_F(CursorEditing, AStringMinimumComparesWholeStrings) {
  TFieldDescriptor f = staff->Field(Staff::Name);
  const char a[] = "A", b[] = "B", ba[] = "BA";
  EXPECT_FALSE(staff->CheckFieldBound("B", false, f, reinterpret_cast<const uint8_t*>(a)));
  EXPECT_TRUE(staff->CheckFieldBound("B", false, f, reinterpret_cast<const uint8_t*>(b)));
  EXPECT_TRUE(staff->CheckFieldBound("B", false, f, reinterpret_cast<const uint8_t*>(ba)));
  EXPECT_FALSE(staff->CheckFieldBound("B", true, f, reinterpret_cast<const uint8_t*>(ba)));
}

TEST_F(CursorEditing, AppendsGiveAutoIncrementValuesAndKeysInEveryIndex) {
  EXPECT_EQ(1u, Append({30, "carol", "C3"}));
  EXPECT_EQ(2u, Append({10, "alice", "A1"}));
  EXPECT_EQ(3u, Append({20, "bob", "B2"}));
  EXPECT_EQ(3u, staff->GetTableRecordCount());
  EXPECT_EQ(3u, staff->GetLastAutoIncValue());
  EXPECT_EQ((std::vector<TRow>{{10, "alice", "A1"}, {20, "bob", "B2"}, {30, "carol", "C3"}}), RowsBy(0));
  EXPECT_EQ((std::vector<TRow>{{10, "alice", "A1"}, {20, "bob", "B2"}, {30, "carol", "C3"}}), RowsBy(1));
  EXPECT_EQ(3u, DeletedIndexEntries(*staff));
  // The cursor follows the record it wrote.
  std::vector<uint8_t> b = Buffer(*staff);
  ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(b.data()));
  EXPECT_EQ(20, GetRow(*staff, b.data()).id);
  // A value in the buffer is overwritten, not taken.
  b = NewRow(*staff, {40, "dave", "D4"});
  TDataCursor::SetRecordAutoIncValue(b.data(), 77);
  staff->AppendRecord(b.data());
  EXPECT_EQ(4u, TDataCursor::GetRecordAutoIncValue(b.data()));
}

// An append, a modify and a delete keep each index's definition for the
// cursor's next edits until a definition changes (TIndexSwitchScope), and a
// delete its list of the indexes a record's keys leave. Indexes added and dropped through the
// same open cursor between its appends and deletes (a drop moves the
// indexes after it to other numbers, so a definition kept by number would
// key one index by another's fields) must leave every index with all rows
// left in its own order, and nothing for the repair's verification to mend.
TEST_F(CursorEditing, AppendsBetweenIndexChangesOfTheirCursorKeyEachIndexByItsDefinition) {
  auto index = [](const char* name, uint16_t field, bool descending) {
    TIndexDescriptor d;
    d.SetName(name);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, field);
    d.SetDescending(descending);
    return d;
  };
  struct TCase {
    const char* name;
    std::function<void(TDataCursor&)> change;
    // After the change: the index numbers of the code's and the name's
    // indexes (0: none), and whether the name's runs down.
    uint8_t byCode, byName;
    bool nameDown;
  };
  const TCase cases[] = {
      {"the index before another dropped", [](TDataCursor& c) { c.DeleteIndex("ByName"); }, 1, 0, false},
      {"an index added", [&](TDataCursor& c) { c.AddSecondaryIndex(index("ByNameDown", Staff::Name, true)); }, 2,
       3, true},
      {"an index dropped and another put in its number",
       [&](TDataCursor& c) {
         c.DeleteIndex("ByName");
         c.DeleteIndex("ByCode");
         c.AddSecondaryIndex(index("ByNameDown", Staff::Name, true));
         c.AddSecondaryIndex(index("ByCodeAgain", Staff::Code, false));
       },
       2, 1, true},
  };
  auto rowOf = [](int32_t id) {
    char name[8], code[8];
    std::snprintf(name, sizeof name, "n%02d", int(id * 7 % 19));
    std::snprintf(code, sizeof code, "c%02d", int(id * 5 % 17));
    return TRow{id, name, code};
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string("S") + std::to_string(&c - cases);
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable(table, StaffDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    std::unique_ptr<TDataCursor> s = NewCursor(dir, table, true);
    std::vector<TRow> rows;
    auto append = [&](int32_t id) {
      rows.push_back(rowOf(id));
      std::vector<uint8_t> b = NewRow(*s, rows.back());
      s->AppendRecord(b.data());
    };
    auto remove = [&](int32_t id) {
      std::vector<uint8_t> b = Locate(*s, id);
      s->DeleteRecord(b.data());
      std::erase_if(rows, [&](const TRow& row) { return row.id == id; });
    };
    // Both of the row's keys move (codes are unique: a new one of its own).
    auto modify = [&](int32_t id) {
      std::vector<uint8_t> b = Locate(*s, id);
      TRow changed = rowOf(id + 40);
      changed.code = "x" + std::to_string(id);
      s->PutField(Staff::Name, b.data(), changed.name.c_str());
      s->PutField(Staff::Code, b.data(), changed.code.c_str());
      s->ModifyRecord(b.data());
      for (TRow& row : rows)
        if (row.id == id) row.name = changed.name, row.code = changed.code;
    };
    for (int32_t id = 1; id <= 8; ++id) append(id);
    remove(2);
    modify(3);
    c.change(*s);
    modify(4);
    remove(5);
    for (int32_t id = 9; id <= 16; ++id) append(id);
    remove(12);
    modify(10);
    remove(13);
    auto by = [&](uint8_t n) { return RowsBy(*s, n); };
    std::vector<TRow> expected = rows;
    std::sort(expected.begin(), expected.end(), [](const TRow& a, const TRow& b) { return a.code < b.code; });
    EXPECT_EQ(expected, by(c.byCode));
    if (c.byName) {
      // Equal names keep the order they came in.
      std::stable_sort(expected.begin(), expected.end(), [&](const TRow& a, const TRow& b) {
        return c.nameDown ? a.name > b.name : a.name < b.name;
      });
      std::vector<TRow> seen = by(c.byName);
      EXPECT_EQ(expected.size(), seen.size());
      for (size_t i = 0; i < seen.size() && i < expected.size(); ++i) EXPECT_EQ(expected[i].name, seen[i].name) << i;
    }
    s.reset();
    TDataCursor check(dir);
    check.SetTableName(table);
    check.SetExclusive(true);
    EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
  }
}

TEST_F(CursorEditing, AKeyViolationChangesNothing) {
  Append({1, "ann", "X"});
  const uint32_t records = staff->GetTableRecordCount(), slots = staff->GetPhysicalRecordCount();
  const uint32_t lastAutoInc = staff->GetLastAutoIncValue();
  struct Case {
    TRow row;
    const char* index;
  } cases[] = {{{2, "ann", "X"}, "ByCode"}, {{1, "other", "Y"}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<uint8_t> b = NewRow(*staff, c.row);
    try {
      staff->AppendRecord(b.data());
      ADD_FAILURE() << "a duplicate key was taken";
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(ZEFTAR_KEYVIOL, e.ErrorCode());
      EXPECT_EQ(c.index, e.ErrorIndex());
    }
    EXPECT_EQ(records, staff->GetTableRecordCount());
    EXPECT_EQ(slots, staff->GetPhysicalRecordCount());
    EXPECT_EQ(lastAutoInc, staff->GetLastAutoIncValue());
    EXPECT_EQ(1u, RowsBy(1).size());
    EXPECT_EQ(1u, RowsBy(2).size());
    EXPECT_EQ(1u, DeletedIndexEntries(*staff));
  }
  // The same code in a non-unique index is fine; a modify onto a taken code is not.
  Append({2, "ann", "Y"});
  std::vector<uint8_t> b = Locate(*staff, 2);
  staff->PutField(Staff::Code, b.data(), "X");
  EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorOf([&] { staff->ModifyRecord(b.data()); }));
  EXPECT_EQ((std::vector<TRow>{{1, "ann", "X"}, {2, "ann", "Y"}}), RowsBy(2));
}

TEST_F(CursorEditing, AFreedSlotIsReusedLastInFirstOut) {
  for (int i = 1; i <= 4; ++i) Append({i, "n" + std::to_string(i), "C" + std::to_string(i)});
  for (int id : {2, 3}) {
    std::vector<uint8_t> b = Locate(*staff, id);
    staff->DeleteRecord(b.data());
  }
  EXPECT_EQ(2u, staff->GetTableRecordCount());
  EXPECT_EQ(4u, staff->GetPhysicalRecordCount());
  EXPECT_EQ(4u, DeletedIndexEntries(*staff));
  Append({5, "five", "C5"});
  // Record 3 went last, so its slot is the first taken again.
  std::vector<uint8_t> b = Locate(*staff, 5);
  EXPECT_EQ(3u, TDataCursor::GetBufferRecordNumber(b.data()));
  EXPECT_EQ(4u, staff->GetPhysicalRecordCount());
  EXPECT_EQ(4u, DeletedIndexEntries(*staff));
  EXPECT_EQ((std::vector<TRow>{{1, "n1", "C1"}, {4, "n4", "C4"}, {5, "five", "C5"}}), RowsBy(0));
}

// A modify or delete outside a transaction takes the record's lock for the
// write when the caller holds none, and lets it go however the write ends,
// refused on a duplicate key included; a lock the caller took stays the
// caller's when the write is refused, until the caller cancels.
TEST_F(CursorEditing, AWritesRecordLockGoesHoweverTheWriteEnds) {
  struct TCase {
    const char* name;
    bool callerLocks;
    bool remove;      // DeleteRecord, else ModifyRecord
    bool duplicate;   // the modify sets a code another row has
  } cases[] = {
      {"modify", false, false, false},          {"modify refused", false, false, true},
      {"locked, modify", true, false, false},   {"locked, modify refused", true, false, true},
      {"delete", false, true, false},           {"locked, delete", true, true, false},
  };
  const std::string data = File("Staff.DAT");
  Append({1, "taken", "T1"});
  int32_t id = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    Append({id, "row", "R" + std::to_string(id)});
    std::vector<uint8_t> b = Locate(*staff, id);
    const uint32_t n = TDataCursor::GetBufferRecordNumber(b.data());
    if (c.callerLocks) {
      ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(b.data(), true));
    }
    if (c.remove) {
      staff->DeleteRecord(b.data());
    } else {
      const std::string code = c.duplicate ? "T1" : "M" + std::to_string(id);
      staff->PutField(Staff::Code, b.data(), code.c_str());
      EXPECT_EQ(c.duplicate ? ZEFTAR_KEYVIOL : ZEFTAR_NONE, ErrorOf([&] { staff->ModifyRecord(b.data()); }));
    }
    const bool kept = c.callerLocks && c.duplicate;
    EXPECT_EQ(kept, !ByteFree(data, DataFileLocks::RecordLock(n)));
    EXPECT_EQ(kept, staff->DataTable()->IsRecordLocked(n));
    EXPECT_EQ(kept ? n : 0u, staff->LockedRecordNumber());
    if (kept) staff->CancelRecord();
    EXPECT_TRUE(ByteFree(data, DataFileLocks::RecordLock(n)));
    EXPECT_FALSE(staff->DataTable()->IsRecordEditLocked(n));
    // A modify that went through is there; a refused one changed nothing.
    std::string code = "<gone>";
    for (const TRow& row : RowsBy(0))
      if (row.id == id) code = row.code;
    EXPECT_EQ(c.remove ? "<gone>" : (c.duplicate ? "R" : "M") + std::to_string(id), code);
  }
}

// An append locks the record it writes only where another program could ask
// for that lock meanwhile: a freed slot it reuses (held to the end of a
// transaction, as any record a transaction wrote). A slot past the file's
// end is seen by nobody before the write, or the transaction, ends; its
// lock would come and go unseen, and is not taken. Either way the rows come
// out the same and every lock is gone once the writes are over.
TEST_F(CursorEditing, AnAppendLocksOnlyASlotOthersCouldSee) {
  struct TCase {
    const char* name;
    bool inTransaction;
    bool reuse;
    // The slot's lock byte held after the append, before the end.
    bool heldMeanwhile;
  } cases[] = {
      {"new slot, own write", false, false, false},
      {"freed slot, own write", false, true, false},
      {"new slot, transaction", true, false, false},
      {"freed slot, transaction", true, true, true},
  };
  const std::string data = File("Staff.DAT");
  int32_t id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    Append({id, "kept", "K" + std::to_string(id)});
    if (c.reuse) {
      ++id;
      Append({id, "gone", "G" + std::to_string(id)});
      std::vector<uint8_t> b = Locate(*staff, id);
      staff->DeleteRecord(b.data());
    }
    const uint32_t slots = staff->GetPhysicalRecordCount();
    // Another cursor of the session edits a record meanwhile: its lock is
    // its own and stays.
    std::unique_ptr<TDataCursor> editor = NewCursor(dir, "Staff");
    std::vector<uint8_t> edited = Locate(*editor, 1);
    ASSERT_EQ(ZEFTAR_NONE, editor->GetCurRecord(edited.data(), true));
    const size_t before = RowsBy(0).size();
    if (c.inTransaction) dir->StartTxn(false);
    ++id;
    Append({id, "new", "N" + std::to_string(id)});
    const uint32_t n = TDataCursor::GetBufferRecordNumber(Locate(*staff, id).data());
    EXPECT_EQ(c.reuse ? slots : slots + 1, n);
    EXPECT_EQ(c.heldMeanwhile, !ByteFree(data, DataFileLocks::RecordLock(n)));
    EXPECT_EQ(c.heldMeanwhile, staff->DataTable()->IsRecordLocked(n));
    EXPECT_FALSE(staff->DataTable()->IsRecordEditLocked(n));
    EXPECT_EQ(0u, staff->LockedRecordNumber());
    EXPECT_EQ(1u, editor->LockedRecordNumber());
    if (c.inTransaction) {
      // Nobody else sees the row before the commit.
      EXPECT_EQ(before, RowsBy(0).size());
      dir->CommitTxn(true, false, false);
    }
    EXPECT_TRUE(ByteFree(data, DataFileLocks::RecordLock(n)));
    EXPECT_FALSE(staff->DataTable()->IsRecordLocked(n));
    EXPECT_EQ(before + 1, RowsBy(0).size());
    EXPECT_EQ("new", RowsBy(0).back().name);
    editor->CancelRecord();
    EXPECT_TRUE(ByteFree(data, DataFileLocks::RecordLock(1)));
  }
}

// Makes the table's data file as long as its size limit lets it be: the
// slot after the last one would pass the limit. The slots added are holes of
// a sparse file; no index knows them.
void GrowDataFileToItsLimit(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  TDataHeader header;
  f.read(reinterpret_cast<char*>(header.Data()), TDataHeader::Size);
  ASSERT_TRUE(f);
  const uint64_t base = TDataHeader::Size + uint64_t(header.FieldCount()) * DataFileLimits::DescriptorSize;
  const uint64_t slots = (DataFileLimits::MaxFileBytes - base) / header.RecordSize();
  header.SetNextRecordNumber(uint32_t(slots + 1));
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(header.Data()), TDataHeader::Size);
  f.close();
  std::filesystem::resize_file(path, base + slots * header.RecordSize());
}

// A data file at its limit refuses a row that needs a new slot with the
// table-full error, before any index or counter has taken it: the table and
// its indexes are as they were, on disk too, and the refusal can come again.
// A freed slot inside the file still takes a row.
TEST_F(CursorEditing, AFullDataFileRefusesANewSlotAndChangesNothing) {
  for (int i = 1; i <= 3; ++i) Append({i, "n" + std::to_string(i), "C" + std::to_string(i)});
  staff.reset();
  ASSERT_TRUE(std::filesystem::exists(File("Staff.DAT")));
  GrowDataFileToItsLimit(File("Staff.DAT"));
  staff = NewCursor(dir, "Staff");
  const uint32_t slots = staff->GetPhysicalRecordCount();
  ASSERT_GT(slots, 3u);

  struct Case {
    const char* what;
    int32_t freeFirst;  // the Id of a row deleted before the append; 0 for none
    TRow row;
    uint16_t error;
    std::vector<int32_t> ids;  // by the primary index afterwards
  } cases[] = {
      {"a new slot at the end", 0, {7, "seven", "C7"}, ZEFTAR_TABLEFULL, {1, 2, 3}},
      {"the same again after a refusal", 0, {8, "eight", "C8"}, ZEFTAR_TABLEFULL, {1, 2, 3}},
      {"a freed slot", 2, {9, "nine", "C9"}, ZEFTAR_NONE, {1, 3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.freeFirst) {
      std::vector<uint8_t> b = Locate(*staff, c.freeFirst);
      staff->DeleteRecord(b.data());
    }
    const uint32_t lastAutoInc = staff->GetLastAutoIncValue();
    const uint32_t records = staff->GetTableRecordCount();
    const uint16_t error = ErrorOf([&] { Append(c.row); });
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(slots, staff->GetPhysicalRecordCount());
    EXPECT_EQ(lastAutoInc + (error ? 0 : 1), staff->GetLastAutoIncValue());
    EXPECT_EQ(records + (error ? 0 : 1), staff->GetTableRecordCount());
    for (uint8_t index : {0, 1, 2}) {
      std::vector<int32_t> ids;
      for (const TRow& r : RowsBy(index)) ids.push_back(r.id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(c.ids, ids) << "index " << int(index);
    }
    // One entry per slot a row or the free chain holds; the holes have none.
    EXPECT_EQ(3u, DeletedIndexEntries(*staff));
  }
  staff.reset();
  staff = NewCursor(dir, "Staff");
  EXPECT_EQ((std::vector<TRow>{{1, "n1", "C1"}, {3, "n3", "C3"}, {9, "nine", "C9"}}), RowsBy(0));
  EXPECT_EQ(3u, staff->GetTableRecordCount());
}

// Leaves the index file room for `room` more pages before its size limit:
// the pages added are holes of a sparse file that no index uses.
void GrowIndexFileToItsLimit(const std::string& path, uint32_t room) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  TIndexHeader header;
  f.read(reinterpret_cast<char*>(header.Data()), TIndexHeader::Size);
  ASSERT_TRUE(f);
  // Page n ends at byte (n + 1) * block; the last page the file may have.
  const uint32_t lastPage = uint32_t(IndexFileLimits::MaxFileBytes / IndexFileLimits::BlockSize) - 1;
  ASSERT_GE(lastPage + 1 - room, header.NextPageNumber());
  header.SetNextPageNumber(lastPage + 1 - room);
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(header.Data()), TIndexHeader::Size);
  f.close();
  std::filesystem::resize_file(path, uint64_t(header.NextPageNumber()) * IndexFileLimits::BlockSize);
}

// The same for the BLOB file: no block can be added.
void GrowBlobFileToItsLimit(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  TBlobHeader header;
  f.read(reinterpret_cast<char*>(header.Data()), TBlobHeader::Size);
  ASSERT_TRUE(f);
  const uint32_t blockSize = 512;  // the Staff table's
  const uint32_t lastBlock = uint32_t((BlobFileLimits::MaxFileBytes - BlobFileLimits::HeaderSize) / blockSize);
  header.SetNextBlockNumber(lastBlock + 1);
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(header.Data()), TBlobHeader::Size);
  f.close();
  std::filesystem::resize_file(path, BlobFileLimits::HeaderSize + uint64_t(lastBlock) * blockSize);
}

// An index or BLOB file at its size limit refuses a write that might need
// more of it before the write changes anything: no key of an earlier index,
// no record and no count stays behind from a row refused by a later index
// or by its memo, and the refusal is the table-full error. Each case writes
// rows until a refusal (or all went in), then compares every index with the
// rows accepted.
TEST_F(CursorEditing, FullIndexOrBlobFilesRefuseAWriteBeforeAnythingChanges) {
  struct Case {
    const char* what;
    bool blobFull;
    uint32_t indexRoom;  // pages left in the index file (with blobFull false)
    bool withMemo;       // each row written with a memo
    bool modify;         // rows changed rather than added
    bool refusalExpected;
  } cases[] = {
      // Names of twenty letters fill the name index's leaves first: a split
      // there would find no page after the Id's key went in.
      {"no index page left, rows added", false, 0, false, false, true},
      // A change of key is refused too, a little before the limit: one that
      // would have fitted its leaf is not told from one that splits.
      {"no index page left, names changed", false, 0, false, true, true},
      {"room for the splits of many rows", false, 5000, false, false, false},
      {"no BLOB block left, a row with a memo", true, 0, true, false, true},
      {"no BLOB block left, a memo changed", true, 0, true, true, true},
      {"no BLOB block left, a row without a memo", true, 0, false, false, false},
  };
  auto name = [](int i) {
    std::string n(20, 'a');
    for (int k = 0, v = i * 7919; k < 6; ++k, v /= 26) n[k] = char('a' + v % 26);
    return n;
  };
  auto memo = [&](std::vector<uint8_t>& b, int i) {
    const std::string text = "remark " + std::to_string(i) + std::string(600, 'x');
    uint32_t size = 0;
    ASSERT_EQ(0, staff->OpenBlob(Staff::Notes, b.data(), 2, false, true, size));
    ASSERT_EQ(0, staff->PutBlob(Staff::Notes, b.data(), 0, text.data(), uint32_t(text.size())));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case.
    staff.reset();
    ASSERT_EQ(0, dir->DeleteTable("Staff", false));
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Staff", StaffDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    staff = NewCursor(dir, "Staff");
    std::map<int32_t, TRow> accepted;
    for (int i = 1; i <= 40; ++i) {
      const TRow row{i, name(i), "C" + std::to_string(i)};
      std::vector<uint8_t> b = NewRow(*staff, row);
      if (c.withMemo) memo(b, i);
      staff->AppendRecord(b.data());
      accepted[i] = row;
    }
    staff.reset();
    if (c.blobFull) GrowBlobFileToItsLimit(File("Staff.BLB"));
    else GrowIndexFileToItsLimit(File("Staff.IDX"), c.indexRoom);
    staff = NewCursor(dir, "Staff");
    bool refused = false;
    for (int i = 41; i <= 240 && !refused; ++i) {
      const uint32_t slots = staff->GetPhysicalRecordCount();
      const uint32_t records = staff->GetTableRecordCount();
      const int32_t id = c.modify ? 1 + i % 40 : i;
      const TRow row{id, name(i), c.modify ? accepted[id].code : "C" + std::to_string(i)};
      const uint16_t error = ErrorOf([&] {
        if (c.modify) {
          std::vector<uint8_t> b = Locate(*staff, id);
          SetRow(*staff, b, row);
          if (c.withMemo) memo(b, i);
          staff->ModifyRecord(b.data());
        } else {
          std::vector<uint8_t> b = NewRow(*staff, row);
          if (c.withMemo) memo(b, i);
          staff->AppendRecord(b.data());
        }
      });
      staff->FreeAllBlobs(false, false);
      if (error) {
        ASSERT_EQ(ZEFTAR_TABLEFULL, error) << "row " << i;
        refused = true;
        EXPECT_EQ(slots, staff->GetPhysicalRecordCount());
        EXPECT_EQ(records, staff->GetTableRecordCount());
      } else {
        accepted[id] = row;
      }
    }
    EXPECT_EQ(c.refusalExpected, refused);
    // Every index holds the rows accepted, and only them: as the cursor
    // that wrote sees it, and once it has written what it kept.
    for (uint8_t index : {0, 1, 2}) EXPECT_EQ(accepted.size(), IndexEntries(*staff, index)) << "index " << int(index);
    staff.reset();
    std::vector<TRow> expected;
    for (const auto& [id, r] : accepted) expected.push_back(r);
    for (uint8_t index : {0, 1, 2}) {
      std::vector<TRow> rows = RowsBy(index);
      std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.id < b.id; });
      EXPECT_EQ(expected, rows) << "index " << int(index);
    }
    staff = NewCursor(dir, "Staff");
    for (uint8_t index : {0, 1, 2}) EXPECT_EQ(accepted.size(), IndexEntries(*staff, index)) << "index " << int(index);
    EXPECT_EQ(staff->GetPhysicalRecordCount(), DeletedIndexEntries(*staff));
  }
}

TEST_F(CursorEditing, SuppressedAutoIncrementValuesAreKeptAndChecked) {
  Append({1, "a", "A"});
  staff->SuppressAutoInc(true);
  std::vector<uint8_t> b = NewRow(*staff, {2, "b", "B"});
  TDataCursor::SetRecordAutoIncValue(b.data(), 1);
  EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorOf([&] { staff->AppendRecord(b.data()); }));
  TDataCursor::SetRecordAutoIncValue(b.data(), 50);
  staff->AppendRecord(b.data());
  EXPECT_EQ(50u, staff->GetLastAutoIncValue());
  staff->SuppressAutoInc(false);
  EXPECT_EQ(51u, Append({3, "c", "C"}));
}

TEST_F(CursorEditing, ModifyReplacesOnlyChangedKeysAndKeepsTheAutoIncrementValue) {
  Append({1, "ann", "A"});
  Append({2, "bob", "B"});
  std::vector<uint8_t> b = Locate(*staff, 1);
  const uint32_t autoInc = TDataCursor::GetRecordAutoIncValue(b.data());
  staff->PutField(Staff::Name, b.data(), "zed");
  TDataCursor::SetRecordAutoIncValue(b.data(), 999);
  staff->ModifyRecord(b.data());
  EXPECT_EQ(autoInc, TDataCursor::GetRecordAutoIncValue(b.data()));
  EXPECT_EQ((std::vector<TRow>{{2, "bob", "B"}, {1, "zed", "A"}}), RowsBy(1));
  EXPECT_TRUE(HasWord(Staff::Name, "zed", b));
  EXPECT_FALSE(HasWord(Staff::Name, "ann", b));

  // No key and no word changes: the index file's header is not written.
  b = Locate(*staff, 2);
  int16_t level = 7;
  staff->PutField(Staff::Level, b.data(), &level);
  const uint32_t indexChanges = staff->IndexFile().GetChangeCount();
  staff->ModifyRecord(b.data());
  EXPECT_EQ(indexChanges, staff->IndexFile().GetChangeCount());
  std::vector<uint8_t> again = Locate(*staff, 2);
  bool isNull = true;
  level = 0;
  staff->GetField(Staff::Level, again.data(), isNull, &level);
  EXPECT_EQ(7, level);
}

// Another cursor's write to the table, in this session's transaction,
// reaches a cursor whose next act is a write: the write's bracket brings
// the cursor up to date before it saves the counters as its own, so that
// its filter and its range go on counting the other cursor's rows, as a
// fresh cursor's do.
TEST_F(CursorEditing, AWriteCatchesUpWithAnotherCursorsWriteBeforeItsOwn) {
  struct TCase {
    const char* name;
    bool filtered;  // else a range on the primary index
    bool inTransaction;
  };
  const TCase cases[] = {
      {"filter, transaction", true, true},
      {"range, transaction", false, true},
      {"filter, no transaction", true, false},
      {"range, no transaction", false, false},
  };
  int32_t id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    staff.reset();
    staff = NewCursor(dir, "Staff");
    id += 10;
    Append({id + 1, "ann", "A" + std::to_string(id + 1)});
    Append({id + 2, "bob", "B" + std::to_string(id + 2)});
    std::unique_ptr<TDataCursor> other = NewCursor(dir, "Staff");
    auto narrow = [&](TDataCursor& cursor) {
      cursor.SwitchIndex(IndexNumber::Primary);
      if (c.filtered) {
        const std::string text = "Code > 'B' AND Id > " + std::to_string(id);
        cursor.ActivateFilter(
            cursor.AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, false, false));
      } else {
        auto key = [&](int32_t keyId) {
          std::vector<uint8_t> row = NewRow(cursor, {keyId, "", ""}), k(cursor.GetKeyLength());
          cursor.BuildKey(row.data(), k.data());
          return k;
        };
        const std::vector<uint8_t> low = key(id + 2), high = key(id + 9);
        cursor.SetRange(true, low.data(), 0, high.data(), 0);
      }
    };
    narrow(*staff);
    ASSERT_EQ(1u, staff->GetRecordCount());
    if (c.inTransaction) dir->StartTxn(false);
    Append({id + 3, "cy", "B" + std::to_string(id + 3)});  // through staff: its own write
    std::vector<uint8_t> added = NewRow(*other, {id + 4, "dee", "B" + std::to_string(id + 4)});
    other->AppendRecord(added.data());
    // staff's next act is a write of its own, with no read between: a row
    // its filter and its range leave out.
    Append({id, "eve", "A" + std::to_string(id)});
    std::unique_ptr<TDataCursor> fresh = NewCursor(dir, "Staff");
    narrow(*fresh);
    auto rows = [&](TDataCursor& cursor) {
      cursor.SetToBegin();
      std::vector<TRow> seen;
      std::vector<uint8_t> r = Buffer(cursor);
      while (cursor.GetNextRecord(r.data()) == ZEFTAR_NONE) seen.push_back(GetRow(cursor, r.data()));
      return seen;
    };
    EXPECT_EQ(3u, fresh->GetRecordCount());
    EXPECT_EQ(fresh->GetRecordCount(), staff->GetRecordCount());
    EXPECT_EQ(rows(*fresh), rows(*staff));
    if (c.inTransaction) dir->CommitTxn(true, false, false);
  }
}

TEST_F(CursorEditing, DeleteRemovesKeysWordsAndBlobBlocks) {
  std::vector<uint8_t> b = NewRow(*staff, {1, "ann lee", "A"});
  uint32_t size = 0;
  ASSERT_EQ(0, staff->OpenBlob(Staff::Notes, b.data(), 2, false, true, size));
  const std::string notes = std::string(1200, 'x') + " remark";
  ASSERT_EQ(0, staff->PutBlob(Staff::Notes, b.data(), 0, notes.data(), uint32_t(notes.size())));
  staff->AppendRecord(b.data());
  EXPECT_EQ(0u, staff->OpenBlobs().Count());
  b = Locate(*staff, 1);
  EXPECT_TRUE(HasWord(Staff::Notes, "remark", b));
  EXPECT_TRUE(HasWord(Staff::Name, "lee", b));
  TBlobFile& blobs = staff->DataTable()->BlobFile().File();
  EXPECT_EQ(0u, blobs.Header().FirstFreeBlock());

  staff->DeleteRecord(b.data());
  EXPECT_EQ(0u, staff->GetTableRecordCount());
  EXPECT_TRUE(RowsBy(0).empty());
  EXPECT_TRUE(RowsBy(2).empty());
  EXPECT_FALSE(HasWord(Staff::Notes, "remark", b));
  EXPECT_FALSE(HasWord(Staff::Name, "lee", b));
  EXPECT_NE(0u, blobs.Header().FirstFreeBlock());
  EXPECT_EQ(0u, staff->OpenBlobs().Count());
  EXPECT_EQ(1u, DeletedIndexEntries(*staff));
}

TEST_F(CursorEditing, AReadOnlyCursorWritesNothing) {
  Append({1, "a", "A"});
  std::unique_ptr<TDataCursor> reader = std::make_unique<TDataCursor>(dir);
  reader->SetTableName("Staff");
  reader->SetReadOnly(true);
  reader->OpenCursor();
  std::vector<uint8_t> b = Locate(*reader, 1);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { reader->AppendRecord(b.data()); }));
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { reader->ModifyRecord(b.data()); }));
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { reader->DeleteRecord(b.data()); }));
  EXPECT_EQ(1u, RowsBy(0).size());
}

TEST_F(CursorEditing, AClonedRecordOwnsItsBlob) {
  std::vector<uint8_t> none = Buffer(*staff);
  std::fill(none.begin(), none.end(), 0x5A);
  EXPECT_EQ(ZEFTAR_NOCURRREC, staff->CloneCurRecord(none.data()));
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](uint8_t v) { return v == 0x5A; }));

  std::vector<uint8_t> b = NewRow(*staff, {1, "orig", "O"});
  uint32_t size = 0;
  ASSERT_EQ(0, staff->OpenBlob(Staff::Notes, b.data(), 2, false, true, size));
  ASSERT_EQ(0, staff->PutBlob(Staff::Notes, b.data(), 0, "first text", 10));
  staff->AppendRecord(b.data());
  Locate(*staff, 1);
  std::vector<uint8_t> clone = Buffer(*staff);
  ASSERT_EQ(0, staff->CloneCurRecord(clone.data()));
  SetRow(*staff, clone, {2, "copy", "K"});
  staff->AppendRecord(clone.data());

  auto notesOf = [&](int id) {
    std::vector<uint8_t> r = Locate(*staff, id);
    uint32_t n = 0;
    EXPECT_EQ(0, staff->OpenBlob(Staff::Notes, r.data(), 1, false, false, n));
    std::string text(n, '\0');
    uint32_t got = 0;
    staff->GetBlob(Staff::Notes, r.data(), 0, text.data(), n, got);
    staff->FreeBlob(Staff::Notes, r.data(), false);
    return std::make_pair(text, LoadU32(r.data() + staff->Field(Staff::Notes).RecordOffset() + 1));
  };
  const auto [origText, origBlock] = notesOf(1);
  const auto [copyText, copyBlock] = notesOf(2);
  EXPECT_EQ("first text", origText);
  EXPECT_EQ("first text", copyText);
  EXPECT_NE(origBlock, copyBlock);
  // Changing the original leaves the copy as it was.
  b = Locate(*staff, 1);
  ASSERT_EQ(0, staff->OpenBlob(Staff::Notes, b.data(), 2, false, true, size));
  ASSERT_EQ(0, staff->PutBlob(Staff::Notes, b.data(), 0, "FIRST", 5));
  staff->ModifyRecord(b.data());
  EXPECT_EQ("FIRST text", notesOf(1).first);
  EXPECT_EQ("first text", notesOf(2).first);
}

TEST_F(CursorEditing, PessimisticEditsHoldTheRecord) {
  Append({1, "a", "A"});
  std::unique_ptr<TDataCursor> second = NewCursor(dir, "Staff");
  std::vector<uint8_t> mine = Locate(*staff, 1), theirs = Locate(*second, 1);
  ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(mine.data(), true));
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorOf([&] { second->GetCurRecord(theirs.data(), true); }));
  // Neither a change nor a deletion through the other cursor gets in.
  second->PutField(Staff::Name, theirs.data(), "theirs");
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorOf([&] { second->ModifyRecord(theirs.data()); }));
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorOf([&] { second->DeleteRecord(theirs.data()); }));
  staff->PutField(Staff::Name, mine.data(), "mine");
  staff->ModifyRecord(mine.data(), true);
  EXPECT_EQ(0u, staff->LockedRecordNumber());
  EXPECT_EQ("mine", RowsBy(0).at(0).name);
  // Released: the other cursor may edit now; cancelling a plain insert holds nothing.
  theirs = Locate(*second, 1);
  ASSERT_EQ(ZEFTAR_NONE, second->GetCurRecord(theirs.data(), true));
  second->CancelRecord();
  EXPECT_EQ(0u, second->LockedRecordNumber());
  EXPECT_EQ(0, ErrorOf([&] { second->CancelRecord(); }));
}

TEST_F(CursorEditing, AStaleImageIsNeitherDeletedNorWrittenOverAnotherRecord) {
  Append({1, "a", "A"});
  Append({2, "b", "B"});
  std::unique_ptr<TDataCursor> other = NewCursor(OtherUser(), "Staff");
  std::vector<uint8_t> seen = Locate(*staff, 1);
  staff->EndRead();
  std::vector<uint8_t> changed = Locate(*other, 1);
  other->PutField(Staff::Name, changed.data(), "changed");
  other->ModifyRecord(changed.data());
  other->EndRead();
  EXPECT_EQ(ZEFTAR_KEYORRECDELETED, ErrorOf([&] { staff->DeleteRecord(seen.data()); }));
  EXPECT_EQ(2u, RowsBy(0).size());

  // The record goes meanwhile: the cursor's change must not land on record 2.
  std::vector<uint8_t> edit = Locate(*staff, 1);
  staff->EndRead();
  std::vector<uint8_t> gone = Locate(*other, 1);
  other->DeleteRecord(gone.data());
  other->EndRead();
  staff->PutField(Staff::Name, edit.data(), "lost");
  EXPECT_EQ(ZEFTAR_KEYORRECDELETED, ErrorOf([&] { staff->ModifyRecord(edit.data()); }));
  EXPECT_EQ((std::vector<TRow>{{2, "b", "B"}}), RowsBy(0));
}

TEST_F(CursorEditing, AnOptimisticConflictHoldsUntilCancelled) {
  session->SetLockProtocol(lpOptimistic);
  Append({1, "a", "A"});
  TDataDirectory* otherDir = OtherUser();
  otherDir->DataSession()->SetLockProtocol(lpOptimistic);
  std::unique_ptr<TDataCursor> other = NewCursor(otherDir, "Staff");
  std::vector<uint8_t> mine = Locate(*staff, 1);
  ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(mine.data(), true));
  staff->EndRead();
  std::vector<uint8_t> theirs = Locate(*other, 1);
  other->PutField(Staff::Name, theirs.data(), "theirs");
  other->ModifyRecord(theirs.data());
  other->EndRead();

  staff->PutField(Staff::Name, mine.data(), "mine");
  EXPECT_EQ(ZEFTAR_KEYORRECDELETED, ErrorOf([&] { staff->ModifyRecord(mine.data()); }));
  EXPECT_TRUE(staff->Editing());
  // The cursor now holds the record as it is; still refused until cancelled.
  mine = Locate(*staff, 1);
  staff->PutField(Staff::Name, mine.data(), "mine");
  EXPECT_EQ(ZEFTAR_KEYORRECDELETED, ErrorOf([&] { staff->ModifyRecord(mine.data()); }));
  staff->CancelRecord();
  EXPECT_FALSE(staff->Editing());
  staff->ModifyRecord(mine.data());
  EXPECT_EQ("mine", RowsBy(0).at(0).name);
}

// Locking the record the caller read proves it unchanged: the buffer keeps
// the record as it is now, and a buffer that is not that record (another
// user changed the record, or the caller's copy differs) is refused with
// the record left unlocked.
TEST_F(CursorEditing, ALockedReReadProvesTheCallersImage) {
  Append({1, "a", "A"});
  Append({2, "b", "B"});
  TDataDirectory* otherDir = OtherUser();
  std::unique_ptr<TDataCursor> other = NewCursor(otherDir, "Staff");
  const struct {
    const char* change;  // what happens between the read and the locked re-read
  } cases[] = {{"nothing"}, {"another user"}, {"the caller's copy"}};
  std::string stored = "a";
  for (const auto& c : cases) {
    const std::string change = c.change;
    std::vector<uint8_t> mine = Locate(*staff, 1);
    staff->EndRead();
    if (change == "another user") {
      std::vector<uint8_t> theirs = Locate(*other, 1);
      stored = "by " + change;
      other->PutField(Staff::Name, theirs.data(), stored.c_str());
      other->ModifyRecord(theirs.data());
      other->EndRead();
    } else if (change == "the caller's copy") {
      staff->PutField(Staff::Name, mine.data(), "unsaved");
    }
    std::vector<uint8_t> before = mine;
    if (change == "nothing") {
      ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(mine.data(), true)) << change;
      EXPECT_EQ(before, mine) << change;
      EXPECT_EQ(1u, staff->LockedRecordNumber()) << change;
      // Held: the other user's change is refused until it is released.
      std::vector<uint8_t> theirs = Locate(*other, 1);
      other->PutField(Staff::Name, theirs.data(), "refused");
      EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorOf([&] { other->ModifyRecord(theirs.data()); })) << change;
      other->EndRead();
      staff->CancelRecord();
    } else {
      EXPECT_EQ(ZEFTAR_KEYORRECDELETED, ErrorOf([&] { staff->GetCurRecord(mine.data(), true); })) << change;
      EXPECT_EQ(0u, staff->LockedRecordNumber()) << change;
    }
    // Either way the record is free for the next edit, and nothing was
    // written by the re-read.
    std::vector<uint8_t> again = Locate(*staff, 1);
    ASSERT_EQ(ZEFTAR_NONE, staff->GetCurRecord(again.data(), true)) << change;
    staff->CancelRecord();
    staff->EndRead();
    EXPECT_EQ(stored, RowsBy(0).at(0).name) << change;
    EXPECT_EQ("b", RowsBy(0).at(1).name) << change;
  }
}

// A delete that fails inside its key work (the primary index has lost the
// record's key) leaves the cursor walking in the order it walked in, by
// record number or by an index, and the record where it was.
TEST_F(CursorEditing, ADeleteThatFailsInItsKeysLeavesTheCursorInItsOrder) {
  int32_t id = 0;
  for (const uint8_t order : {IndexNumber::RecordOrder, uint8_t(1)}) {
    SCOPED_TRACE(int(order));
    const int32_t victim = id + 2;
    for (int i = 0; i < 3; ++i) {
      ++id;
      Append({id, std::string(1, char('a' + id)), "C" + std::to_string(id)});
    }
    // The victim's record, found by its key, loses its primary key entry.
    std::vector<uint8_t> b = Buffer(*staff);
    staff->SwitchIndex(IndexNumber::Primary);
    staff->SetToBegin();
    while (staff->GetNextRecord(b.data()) == ZEFTAR_NONE && GetRow(*staff, b.data()).id != victim) {
    }
    ASSERT_EQ(victim, GetRow(*staff, b.data()).id);
    staff->BeginWrite();
    {
      std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
      staff->BuildKey(b.data(), key.data());
      staff->DeleteKey(key.data());
    }
    staff->EndWrite();
    staff->SwitchIndex(order);
    staff->SetToBegin();
    while (staff->GetNextRecord(b.data()) == ZEFTAR_NONE && GetRow(*staff, b.data()).id != victim) {
    }
    ASSERT_EQ(victim, GetRow(*staff, b.data()).id);
    EXPECT_EQ(ZEFTAR_INDEXCORRUPT, ErrorOf([&] { staff->DeleteRecord(b.data()); }));
    EXPECT_EQ(order, staff->Position()->CurrentIndex());
    EXPECT_EQ(order == IndexNumber::RecordOrder, staff->IsRecordNumberOrder());
    staff->EndRead();
  }
}

TEST_F(CursorEditing, ATableWithoutPrimaryKeyNeverReusesASlot) {
  std::vector<TFieldDescriptor> fields = {MakeField("Line", DataType::String, 20)};
  fields[0].SetFieldNumber(1);
  TIndexDefinitions indexes{};
  TTableDefinitionChecks("Test", "Log", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 0, true,
                                                                       false);
  TTableDefinition d;
  d.Fields = fields;
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Log", d, false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  std::unique_ptr<TDataCursor> log = NewCursor(dir, "Log");
  ASSERT_TRUE(log->IsRecordNumberOrder());
  std::vector<uint8_t> b(log->RecordBufferSize());
  for (const char* line : {"one", "two", "three"}) {
    log->InitRecord(b.data());
    log->PutField(1, b.data(), line);
    log->AppendRecord(b.data());
  }
  log->SetToBegin();
  ASSERT_EQ(ZEFTAR_NONE, log->GetNextRecord(b.data()));
  log->DeleteRecord(b.data());
  log->InitRecord(b.data());
  log->PutField(1, b.data(), "four");
  log->AppendRecord(b.data());
  EXPECT_EQ(3u, log->GetTableRecordCount());
  EXPECT_EQ(4u, log->GetPhysicalRecordCount());
  EXPECT_EQ(4u, DeletedIndexEntries(*log));
  std::vector<std::string> lines;
  log->SetToBegin();
  while (log->GetNextRecord(b.data()) == ZEFTAR_NONE) lines.push_back(reinterpret_cast<const char*>(b.data() + 10));
  EXPECT_EQ((std::vector<std::string>{"two", "three", "four"}), lines);
}

// Random appends, changes and deletions against a model: every index holds
// exactly the model's rows in its order, and the counters agree.
TEST_F(CursorEditing, RandomEditsKeepEveryIndexConsistent) {
  std::mt19937 random(1214);
  TModel model;
  auto expected = [&](auto key) { return RowsInKeyOrder(model, key); };
  auto name = [&] { return std::string(1, char('a' + random() % 5)); };
  int codes = 0;
  for (int step = 0; step < 150; ++step) {
    const int op = int(random() % 10);
    const int32_t id = int32_t(random() % 40);
    const bool exists = model.count(id) > 0;
    if (op < 5) {
      TRow row{id, name(), "K" + std::to_string(random() % 60)};
      bool codeTaken = false;
      for (auto& [i, m] : model) codeTaken |= m.row.code == row.code;
      std::vector<uint8_t> b = NewRow(*staff, row);
      const uint16_t code = ErrorOf([&] { staff->AppendRecord(b.data()); });
      ASSERT_EQ(exists || codeTaken ? ZEFTAR_KEYVIOL : 0, code) << "step " << step;
      if (!code) model[id] = {row, TDataCursor::GetRecordAutoIncValue(b.data())};
      ++codes;
    } else if (op < 8 && exists) {
      std::vector<uint8_t> b = Locate(*staff, id);
      TRow row = model[id].row;
      row.name = name();
      if (random() % 2) row.code = "K" + std::to_string(random() % 60);
      bool codeTaken = false;
      for (auto& [i, m] : model) codeTaken |= i != id && m.row.code == row.code;
      SetRow(*staff, b, row);
      const uint16_t code = ErrorOf([&] { staff->ModifyRecord(b.data()); });
      ASSERT_EQ(codeTaken ? ZEFTAR_KEYVIOL : 0, code) << "step " << step;
      if (!code) model[id].row = row;
    } else if (exists) {
      std::vector<uint8_t> b = Locate(*staff, id);
      staff->DeleteRecord(b.data());
      model.erase(id);
    }
    if (step % 25 == 24) {
      ASSERT_EQ(expected([](const TModelRow& m) { return m.row.id; }), RowsBy(0)) << "step " << step;
      ASSERT_EQ(expected([](const TModelRow& m) { return std::make_pair(m.row.name, m.autoInc); }), RowsBy(1));
      ASSERT_EQ(expected([](const TModelRow& m) { return m.row.code; }), RowsBy(2));
      ASSERT_EQ(model.size(), staff->GetTableRecordCount());
      ASSERT_EQ(staff->GetPhysicalRecordCount(), DeletedIndexEntries(*staff));
    }
  }
}

}  // namespace

namespace {

// Changes that leave some indexes' keys as they were and move others: after
// each one every index holds exactly the model's rows in its order, the
// index file is written exactly when a key moved, and the table verifies.
TEST_F(CursorEditing, ModifyKeepsEveryIndexConsistentWhetherItsKeysMoveOrNot) {
  struct TCase {
    const char* what;
    int32_t id;
    TRow row;              // the row written
    uint32_t autoInc;      // a new auto-increment value (0: kept)
    int16_t level;         // Level, which no index holds
    bool keysMove;
  };
  const std::vector<TCase> cases = {
      {"a column no index holds", 2, {2, "bob", "B"}, 0, 8, false},
      {"every column rewritten with the same value", 2, {2, "bob", "B"}, 0, 8, false},
      {"the Name key", 2, {2, "abe", "B"}, 0, 8, true},
      {"the unique Code key", 3, {3, "cat", "Q"}, 0, 3, true},
      {"the primary key", 1, {7, "ann", "A"}, 0, 5, true},
      {"the auto-increment value alone", 3, {3, "cat", "Q"}, 40, 3, true},
      {"the auto-increment value and Name", 7, {7, "zoe", "A"}, 41, 2, true},
      {"nothing after a change of everything", 7, {7, "zoe", "A"}, 0, 2, false},
  };
  TModel model;
  for (const TRow& row : {TRow{1, "ann", "A"}, TRow{2, "bob", "B"}, TRow{3, "cat", "C"}})
    model[row.id] = {row, Append(row)};
  auto expected = [&](auto key) { return RowsInKeyOrder(model, key); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    staff->SuppressAutoInc(c.autoInc != 0);
    std::vector<uint8_t> b = Locate(*staff, c.id);
    SetRow(*staff, b, c.row);
    staff->PutField(Staff::Level, b.data(), &c.level);
    if (c.autoInc != 0) TDataCursor::SetRecordAutoIncValue(b.data(), c.autoInc);
    const uint32_t indexChanges = staff->IndexFile().GetChangeCount();
    staff->ModifyRecord(b.data());
    EXPECT_EQ(c.keysMove, indexChanges != staff->IndexFile().GetChangeCount());
    TModelRow changed = model[c.id];
    model.erase(c.id);
    changed.row = c.row;
    if (c.autoInc != 0) changed.autoInc = c.autoInc;
    model[c.row.id] = changed;
    EXPECT_EQ(expected([](const TModelRow& m) { return m.row.id; }), RowsBy(0));
    EXPECT_EQ(expected([](const TModelRow& m) { return std::make_pair(m.row.name, m.autoInc); }), RowsBy(1));
    EXPECT_EQ(expected([](const TModelRow& m) { return m.row.code; }), RowsBy(2));
    std::vector<uint8_t> again = Locate(*staff, c.row.id);
    EXPECT_EQ(changed.autoInc, TDataCursor::GetRecordAutoIncValue(again.data()));
    bool isNull = true;
    int16_t level = 0;
    staff->GetField(Staff::Level, again.data(), isNull, &level);
    EXPECT_EQ(c.level, level);
    EXPECT_TRUE(HasWord(Staff::Name, c.row.name, again));
    // The whole table checked against its indexes by the engine's own
    // verification, which needs the table to itself.
    staff.reset();
    {
      TDataCursor check(dir);
      check.SetTableName("Staff");
      check.SetExclusive(true);
      EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
    }
    staff = NewCursor(dir, "Staff");
  }
}

}  // namespace

namespace {

// "Tags": Label, a 100-character primary key (about 38 keys to a leaf, so a
// few thousand rows make three levels), Name (the non-unique "ByName").
namespace Tags {
constexpr uint16_t Label = 1, Name = 2;
}

// The index shapes the edits are tried over: ByName packed (both key
// compressions) and in descending order, the primary key's leaves packed.
struct TTagIndexShape {
  uint8_t primaryCompression = 0;
  uint8_t nameCompression = 0;
  bool nameDescending = false;
};

TTableDefinition TagsDefinition(const TTagIndexShape& shape = {}) {
  TTableDefinition d;
  d.Fields = Layout({MakeField("Label", DataType::String, 100), MakeField("Name", DataType::String, 20)});
  TIndexDescriptor primary, byName;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, Tags::Label);
  primary.SetUnique(true);
  auto keySize = [&](uint16_t field) {
    const TFieldDescriptor& f = d.Fields[field - 1];
    return uint16_t(1 + GetFieldKeySize(f.DataType(), f.PhysicalSize()));
  };
  primary.SetKeyLength(keySize(Tags::Label));
  byName.SetName("ByName");
  byName.SetFieldCount(1);
  byName.SetFieldNumber(0, Tags::Name);
  byName.SetKeyLength(uint16_t(keySize(Tags::Name) + 4));
  primary.SetCompression(shape.primaryCompression);
  byName.SetCompression(shape.nameCompression);
  byName.SetDescending(shape.nameDescending);
  d.IndexDescriptors = {primary, byName};
  return d;
}

enum class TTagOrder { Ascending, Descending, Random };

class AppendsInOneTransaction : public CursorEditing, public testing::WithParamInterface<TTagOrder> {
 protected:
  void SetUp() override {
    CursorEditing::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Tags", TagsDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    tags = NewCursor(dir, "Tags");
  }
  void TearDown() override {
    tags.reset();
    CursorEditing::TearDown();
  }

  // Label to (Name, auto-increment value).
  using TTagModel = std::map<std::string, std::pair<std::string, uint32_t>>;

  uint16_t AppendTag(const std::string& label, const std::string& name, uint32_t& autoInc) {
    std::vector<uint8_t> b = Buffer(*tags);
    tags->InitRecord(b.data());
    tags->PutField(Tags::Label, b.data(), label.c_str());
    tags->PutField(Tags::Name, b.data(), name.c_str());
    const uint16_t code = ErrorOf([&] { tags->AppendRecord(b.data()); });
    autoInc = TDataCursor::GetRecordAutoIncValue(b.data());
    return code;
  }
  void DeleteTag(const std::string& label) {
    std::vector<uint8_t> key = Buffer(*tags), b = Buffer(*tags);
    tags->SwitchIndex(IndexNumber::Primary);
    tags->ClearRecordBuffer(key.data());
    tags->PutField(Tags::Label, key.data(), label.c_str());
    ASSERT_TRUE(tags->Find(false, key.data(), 1, false, 0, b.data())) << label;
    tags->DeleteRecord(b.data());
  }
  // Every row in the order of an index: label and name; through another
  // directory object (another session) when one is given.
  std::vector<std::pair<std::string, std::string>> RowsByIndex(uint8_t index, TDataDirectory* in = nullptr) {
    return RowsByIndexOf(in ? in : dir, tableName, index);
  }
  static std::vector<std::pair<std::string, std::string>> RowsByIndexOf(TDataDirectory* in, const std::string& table,
                                                                        uint8_t index) {
    std::unique_ptr<TDataCursor> c = NewCursor(in, table);
    c->SwitchIndex(index);
    c->SetToBegin();
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<uint8_t> b(c->RecordBufferSize());
    char label[104], name[24];
    bool isNull = false;
    while (c->GetNextRecord(b.data()) == ZEFTAR_NONE) {
      std::memset(label, 0, sizeof label);
      std::memset(name, 0, sizeof name);
      c->GetField(Tags::Label, b.data(), isNull, label);
      c->GetField(Tags::Name, b.data(), isNull, name);
      rows.emplace_back(label, name);
    }
    return rows;
  }
  // The model's rows in Label order, then in Name order (descending: that
  // index's order is the other way round).
  static std::vector<std::pair<std::string, std::string>> ModelRows(const TTagModel& model,
                                                                    bool nameDescending = false) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::tuple<std::string, uint32_t, std::string>> nameOrder;
    for (const auto& [label, row] : model) {
      rows.emplace_back(label, row.first);
      nameOrder.emplace_back(row.first, row.second, label);
    }
    std::sort(nameOrder.begin(), nameOrder.end());
    if (nameDescending) std::reverse(nameOrder.begin(), nameOrder.end());
    for (const auto& [name, autoInc, label] : nameOrder) rows.emplace_back(label, name);
    return rows;
  }
  void ExpectTable(const TTagModel& model) {
    const auto rows = ModelRows(model, nameDescending);
    const std::vector<std::pair<std::string, std::string>> byLabel(rows.begin(), rows.begin() + ptrdiff_t(model.size())),
        byName(rows.begin() + ptrdiff_t(model.size()), rows.end());
    EXPECT_EQ(byLabel, RowsByIndex(IndexNumber::Primary));
    EXPECT_EQ(byName, RowsByIndex(1));
    EXPECT_EQ(model.size(), tags->GetTableRecordCount());
    EXPECT_EQ(tags->GetPhysicalRecordCount(), DeletedIndexEntries(*tags));
  }

  // The appending cursor itself walks its own index, from the start, in the
  // model's order (Label, or Name then auto-increment value).
  void ExpectOwnOrder(const TTagModel& model, uint8_t index) {
    std::vector<std::tuple<std::string, uint32_t, std::string>> order;
    for (const auto& [l, row] : model)
      order.emplace_back(index == IndexNumber::Primary ? std::string() : row.first,
                         index == IndexNumber::Primary ? 0u : row.second, l);
    std::sort(order.begin(), order.end());
    std::vector<std::string> expected, walked;
    for (const auto& row : order) expected.push_back(std::get<2>(row));
    std::vector<uint8_t> b = Buffer(*tags);
    char text[104];
    bool isNull = false;
    tags->SetToBegin();
    while (tags->GetNextRecord(b.data()) == ZEFTAR_NONE) {
      std::memset(text, 0, sizeof text);
      tags->GetField(Tags::Label, b.data(), isNull, text);
      walked.emplace_back(text);
    }
    EXPECT_EQ(expected, walked) << "in index " << int(index);
    // A search by the own index's key field finds the row (in the Name
    // order the first of that name).
    std::vector<uint8_t> key = Buffer(*tags);
    for (const auto& row : order) {
      const std::string& label = std::get<2>(row);
      const std::string& name = model.at(label).first;
      tags->ClearRecordBuffer(key.data());
      if (index == IndexNumber::Primary)
        tags->PutField(Tags::Label, key.data(), label.c_str());
      else
        tags->PutField(Tags::Name, key.data(), name.c_str());
      ASSERT_TRUE(tags->Find(false, key.data(), 1, false, 0, b.data())) << label << " in index " << int(index);
      std::memset(text, 0, sizeof text);
      tags->GetField(Tags::Name, b.data(), isNull, text);
      EXPECT_EQ(name, std::string(text)) << label;
      if (index == IndexNumber::Primary) {
        std::memset(text, 0, sizeof text);
        tags->GetField(Tags::Label, b.data(), isNull, text);
        EXPECT_EQ(label, std::string(text));
      }
    }
  }

  std::unique_ptr<TDataCursor> tags;
  std::string tableName = "Tags";
  bool nameDescending = false;
};

// Appends in one transaction with keys arriving in order or at random,
// duplicates among them and deletions in between: rolled back, the table is
// as it was; committed, every index holds the model's rows, the table
// verifies, and it reads the same after reopening.
TEST_P(AppendsInOneTransaction, MatchAModelAndRollBackOrVerify) {
  std::mt19937 random(5501u + unsigned(GetParam()));
  uint32_t counter = 0;
  auto nextLabel = [&] {
    uint32_t n = 0;
    switch (GetParam()) {
      case TTagOrder::Ascending:
        n = counter += 1 + random() % 3;
        break;
      case TTagOrder::Descending:
        n = 90000000u - (counter += 1 + random() % 3);
        break;
      case TTagOrder::Random:
        n = random() % 80000000u;
        break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08u", n);
    return std::string(text);
  };
  auto name = [&] { return std::string(1, char('a' + random() % 8)) + char('a' + random() % 8); };
  TTagModel model;
  uint32_t autoInc = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string label = nextLabel(), n = name();
    ASSERT_EQ(model.count(label) ? ZEFTAR_KEYVIOL : 0, AppendTag(label, n, autoInc));
    if (!model.count(label)) model[label] = {n, autoInc};
  }
  const TTagModel before = model;
  // Another process reads the table (in Label, then in Name order) each
  // time it is asked to: in the middle of each transaction it must see the
  // table as it was before, after the commit every change.
  const std::string seen = folder.path().string() + "/seen.txt";
  TForkedChild reader([&](TForkedChild& self) {
    for (int round = 0; round < 3; ++round) {
      if (!self.Wait(60000)) return 2;
      TDataSession other(false);
      TDataDirectory* d = other.OpenDataDir("Test", folder.path().string(), false);
      auto rows = RowsByIndex(IndexNumber::Primary, d);
      const auto byName = RowsByIndex(1, d);
      rows.insert(rows.end(), byName.begin(), byName.end());
      std::FILE* f = std::fopen(seen.c_str(), "w");
      if (!f) return 3;
      for (const auto& [label, name] : rows) std::fprintf(f, "%s\t%s\n", label.c_str(), name.c_str());
      std::fclose(f);
      self.Signal();
    }
    return 0;
  });
  auto seenByReader = [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    reader.Signal();
    if (!reader.Wait(60000)) return rows;
    std::FILE* f = std::fopen(seen.c_str(), "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      std::string text(line);
      const size_t tab = text.find('\t');
      if (tab == std::string::npos) break;
      rows.emplace_back(text.substr(0, tab), text.substr(tab + 1, text.size() - tab - 2));
    }
    if (f) std::fclose(f);
    return rows;
  };
  // The same run of changes twice: rolled back, then committed.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    TTagModel changed = model;
    std::mt19937 again(77);
    const uint32_t startCounter = counter;
    dir->StartTxn(false);
    int refused = 0, deleted = 0;
    for (int step = 0; step < 1600; ++step) {
      const uint32_t pick = again() % 100;
      if (pick < 10 && !changed.empty()) {
        // A label the table holds: refused, nothing changes.
        auto it = std::next(changed.begin(), again() % changed.size());
        ASSERT_EQ(ZEFTAR_KEYVIOL, AppendTag(it->first, "zz", autoInc)) << "step " << step;
        ++refused;
        if (refused % 4 == 0) {
          // The refused key left every count on its path as it was: the
          // held label's rank, which the counts give, is still the model's.
          std::vector<uint8_t> key = Buffer(*tags), b = Buffer(*tags);
          tags->SwitchIndex(IndexNumber::Primary);
          tags->ClearRecordBuffer(key.data());
          tags->PutField(Tags::Label, key.data(), it->first.c_str());
          ASSERT_TRUE(tags->Find(false, key.data(), 1, false, 0, b.data())) << "step " << step;
          ASSERT_EQ(uint32_t(std::distance(changed.begin(), it) + 1), tags->GetKeyPosition()) << "step " << step;
          ASSERT_EQ(uint32_t(changed.size()), tags->GetRecordCount()) << "step " << step;
        }
      } else if (pick < 22 && !changed.empty()) {
        auto it = std::next(changed.begin(), again() % changed.size());
        DeleteTag(it->first);
        changed.erase(it);
        ++deleted;
      } else {
        // The appending cursor works in the Label or the Name order; an
        // append switches through every index and must leave the cursor its
        // own, which it then walks.
        const uint8_t own = again() % 3 == 0 ? uint8_t(1) : IndexNumber::Primary;
        if (tags->GetIndexNumber() != own) tags->SwitchIndex(own);
        const std::string label = nextLabel(), n = name();
        const bool present = changed.count(label) > 0;
        ASSERT_EQ(present ? ZEFTAR_KEYVIOL : 0, AppendTag(label, n, autoInc)) << "step " << step;
        ASSERT_EQ(own, tags->GetIndexNumber()) << "step " << step;
        if (!present) {
          changed[label] = {n, autoInc};
          if (step % 97 == 0) {
            ExpectOwnOrder(changed, own);
            if (HasFailure()) return;
          }
        }
      }
      if (step % 400 == 399) {
        ExpectTable(changed);
        if (HasFailure()) return;
      }
      if (step == 800) {
        ASSERT_EQ(ModelRows(model), seenByReader()) << "in the middle of the transaction";
      }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(deleted, 0);
    if (commit) {
      dir->CommitTxn(true, false, false);
      model = changed;
    } else {
      dir->RollbackTxn(false);
      tags->Refresh();
      counter = startCounter;
    }
    ExpectTable(model);
  }
  EXPECT_EQ(ModelRows(model), seenByReader()) << "after the commit";
  EXPECT_EQ(0, reader.Join());
  EXPECT_NE(before, model);
  // The engine's own verification of records against every index, which
  // needs the table to itself, and the rows again after reopening.
  tags.reset();
  {
    TDataCursor check(dir);
    check.SetTableName("Tags");
    check.SetExclusive(true);
    EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
  }
  tags = NewCursor(dir, "Tags");
  ExpectTable(model);
}

// Changes and deletions in one transaction over a table of three index
// levels, in every index shape: Names and Labels moved or left, changes
// refused for a Label another row holds, rows changed twice and deleted after
// a change, so that pages fill, split, go under half full and merge or share
// with a sibling. Rolled back, the table is as it was; committed, every index
// holds the model's rows, another process reads exactly them, and the
// engine's own verification finds every record and key in place.
TEST_P(AppendsInOneTransaction, ChangesAndDeletesMatchAModelAndRollBackOrVerify) {
  const TTagIndexShape shapes[] = {{}, {KeyCompression::Prefix, KeyCompression::Both, true}};
  for (size_t s = 0; s < std::size(shapes); ++s) {
    SCOPED_TRACE("index shape " + std::to_string(s));
    if (s > 0) {
      tableName = "Tags" + std::to_string(s);
      TDataTable* t = nullptr;
      ASSERT_EQ(0, dir->CreateTable(tableName, TagsDefinition(shapes[s]), false, false, t));
      ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
      tags = NewCursor(dir, tableName);
    }
    nameDescending = shapes[s].nameDescending;
    std::mt19937 random(8801u + unsigned(GetParam()) * 7u + unsigned(s));
    auto labelOf = [&](uint32_t n) {
      char text[16];
      const uint32_t v = GetParam() == TTagOrder::Descending ? 90000000u - n
                         : GetParam() == TTagOrder::Random   ? uint32_t((uint64_t(n) * 39916801u) % 80000000u)
                                                             : n;
      std::snprintf(text, sizeof text, "%08u", v);
      return std::string(text);
    };
    auto name = [&] { return std::string(1, char('a' + random() % 6)) + char('a' + random() % 6); };
    TTagModel model;
    uint32_t autoInc = 0;
    uint32_t next = 1;
    for (; next <= 1200; ++next) {
      const std::string label = labelOf(next), n = name();
      ASSERT_EQ(0, AppendTag(label, n, autoInc));
      model[label] = {n, autoInc};
    }
    const TTagModel before = model;
    // Changes a row; its code.
    auto changeTag = [&](const std::string& label, const std::string& newLabel, const std::string& newName) {
      std::vector<uint8_t> key = Buffer(*tags), b = Buffer(*tags);
      tags->SwitchIndex(IndexNumber::Primary);
      tags->ClearRecordBuffer(key.data());
      tags->PutField(Tags::Label, key.data(), label.c_str());
      if (!tags->Find(false, key.data(), 1, false, 0, b.data())) return uint16_t(0xFFFF);
      tags->PutField(Tags::Label, b.data(), newLabel.c_str());
      tags->PutField(Tags::Name, b.data(), newName.c_str());
      return ErrorOf([&] { tags->ModifyRecord(b.data()); });
    };
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "rolled back");
      TTagModel changed = model;
      std::mt19937 again(91);
      const uint32_t startNext = next;
      uint32_t refused = 0, deleted = 0, moved = 0;
      dir->StartTxn(false);
      for (int step = 0; step < 1400 && !changed.empty(); ++step) {
        const uint32_t pick = again() % 100;
        auto it = std::next(changed.begin(), long(again() % changed.size()));
        const std::string label = it->first;
        if (pick < 45) {
          deleted += 1;
          DeleteTag(label);
          if (HasFailure()) return;
          changed.erase(it);
        } else if (pick < 52) {
          // Onto a Label another row holds: refused, nothing changes.
          auto other = std::next(changed.begin(), long(again() % changed.size()));
          if (other == it) continue;
          ASSERT_EQ(ZEFTAR_KEYVIOL, changeTag(label, other->first, "zz")) << "step " << step;
          ++refused;
        } else {
          // A new Label, a new Name, both, or neither (nothing indexed moves).
          const uint32_t what = again() % 4;
          const std::string newLabel = what & 1 ? labelOf(next++) : label;
          const std::string newName = what & 2 ? std::string(1, char('a' + again() % 6)) + "q" : it->second.first;
          ASSERT_EQ(0, changeTag(label, newLabel, newName)) << "step " << step;
          const uint32_t keptAutoInc = it->second.second;
          changed.erase(it);
          changed[newLabel] = {newName, keptAutoInc};
          moved += what != 0;
        }
        if (step % 350 == 349) {
          ExpectTable(changed);
          if (HasFailure()) return;
        }
      }
      EXPECT_GT(refused, 0u);
      EXPECT_GT(deleted, 300u);
      EXPECT_GT(moved, 300u);
      if (commit) {
        dir->CommitTxn(true, false, false);
        model = changed;
      } else {
        dir->RollbackTxn(false);
        tags->Refresh();
        next = startNext;
      }
      ExpectTable(model);
      if (HasFailure()) return;
    }
    EXPECT_NE(before, model);
    // Another process, with files of its own, reads the committed rows in
    // both orders.
    const auto byLabel = RowsByIndex(IndexNumber::Primary), byName = RowsByIndex(1);
    const std::string folderPath = folder.path().string(), table = tableName;
    TForkedChild reader([&](TForkedChild&) -> int {
      TDataSession session(false);
      TDataDirectory* d = session.OpenDataDir("Test", folderPath, false);
      if (RowsByIndexOf(d, table, IndexNumber::Primary) != byLabel) return 1;
      return RowsByIndexOf(d, table, 1) == byName ? 0 : 2;
    });
    EXPECT_EQ(0, reader.Join());
    tags.reset();
    {
      TDataCursor check(dir);
      check.SetTableName(tableName);
      check.SetExclusive(true);
      EXPECT_TRUE(check.RepairTable(true, false, false, false, false));
    }
    tags = NewCursor(dir, tableName);
    ExpectTable(model);
  }
}

std::string TagOrderName(const testing::TestParamInfo<TTagOrder>& info) {
  static const char* names[] = {"Ascending", "Descending", "Random"};
  return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, AppendsInOneTransaction,
                         testing::Values(TTagOrder::Ascending, TTagOrder::Descending, TTagOrder::Random),
                         TagOrderName);

}  // namespace
