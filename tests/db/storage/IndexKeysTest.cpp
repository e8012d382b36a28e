// Index keys: built from records for every field type, they sort as the
// values do, ascending and descending, by bytes and by a language.
#include <cmath>
#include <limits>
#include <random>

#include "db/base/EngineErrors.h"
#include "db/base/KeyImages.h"
#include "db/base/NumberConversions.h"
#include "tests/db/storage/IndexTestSupport.h"

namespace {

// One value of a field in its stored image, or null.
struct TValue {
  bool isNull;
  std::vector<uint8_t> bytes;
};

template <class T>
TValue Of(T v) {
  TValue r{false, std::vector<uint8_t>(sizeof(T))};
  std::memcpy(r.bytes.data(), &v, sizeof(T));  // stored little-endian, as on the machine
  return r;
}
TValue Text(const std::string& s) { return {false, std::vector<uint8_t>(s.begin(), s.end())}; }
TValue Bcd(TCurrency scaled) {
  TValue r{false, std::vector<uint8_t>(34)};
  CurrencyToBcd(4, r.bytes.data(), scaled);
  return r;
}
TValue Null() { return {true, {}}; }

struct TTypeCase {
  const char* name;
  uint8_t type;
  uint8_t size;
  std::vector<TValue> ascending;  // in the order the keys must sort
};

std::vector<TTypeCase> TypeCases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"string", DataType::String, 12, {Null(), Text(""), Text("A"), Text("AB"), Text("B"), Text("a"), Text("\xE9t\xE9")}},
      {"date", DataType::Date, 0, {Null(), Of<int32_t>(INT32_MIN), Of<int32_t>(-1), Of<int32_t>(0), Of<int32_t>(730000)}},
      {"boolean", DataType::Boolean, 0, {Null(), Of<uint16_t>(0), Of<uint16_t>(1)}},
      {"smallint", DataType::SmallInt, 0, {Null(), Of<int16_t>(-32768), Of<int16_t>(-2), Of<int16_t>(0), Of<int16_t>(7), Of<int16_t>(32767)}},
      {"integer", DataType::Integer, 0, {Null(), Of<int32_t>(INT32_MIN), Of<int32_t>(-70000), Of<int32_t>(0), Of<int32_t>(1), Of<int32_t>(INT32_MAX)}},
      {"float", DataType::Float, 0, {Null(), Of(-inf), Of(-1e300), Of(-1.0), Of(-1e-300), Of(0.0), Of(1e-300), Of(2.5), Of(inf)}},
      {"bcd", DataType::Bcd, 0, {Null(), Bcd(-123450000), Bcd(-1), Bcd(0), Bcd(1), Bcd(99990000)}},
      {"bytes", DataType::Bytes, 3, {Null(), TValue{false, {0, 0, 0}}, TValue{false, {0, 0, 1}}, TValue{false, {0xFF, 0, 0}}}},
      {"time", DataType::Time, 0, {Null(), Of<int32_t>(0), Of<int32_t>(1000), Of<int32_t>(86399999)}},
      {"timestamp", DataType::TimeStamp, 0, {Null(), Of(-5.0e10), Of(0.0), Of(6.3e13)}},
      {"word", DataType::Word, 0, {Null(), Of<uint16_t>(0), Of<uint16_t>(255), Of<uint16_t>(256), Of<uint16_t>(65535)}},
      {"largeint", DataType::LargeInt, 0, {Null(), Of<int64_t>(INT64_MIN), Of<int64_t>(-1), Of<int64_t>(0), Of<int64_t>(1LL << 40), Of<int64_t>(INT64_MAX)}},
  };
}

// A one-table fixture whose index 1 is defined by the test.
class IndexKeysTest : public ::testing::Test {
 protected:
  IndexKeysTest() : file(table), position(file, table) {}

  void Define(const std::vector<uint16_t>& fields, bool unique, bool descending = false,
              std::vector<bool> fieldDescending = {}, bool caseInsensitive = false, uint16_t padding = 0) {
    TIndexDescriptor d = MakeDefinition(table, "K", fields, unique);
    // Key bytes no field fills, zero in every key.
    d.SetKeyLength(uint16_t(d.KeyLength() + padding));
    d.SetDescending(descending);
    d.SetCaseInsensitive(caseInsensitive);
    for (size_t k = 0; k < fieldDescending.size(); ++k) d.SetFieldDescending(int(k), fieldDescending[k]);
    file.SetIndexDescriptor(1, d);
    position.SetCurrentIndex(1);
  }
  std::vector<uint8_t> Record(uint32_t autoInc, std::vector<std::pair<uint16_t, TValue>> values) {
    std::vector<uint8_t> r = table.NewRecord(autoInc);
    static const uint8_t empty = 0;
    for (auto& [field, v] : values)
      table.Put(r, field, v.isNull ? nullptr : v.bytes.empty() ? &empty : v.bytes.data(), v.bytes.size());
    return r;
  }
  std::vector<uint8_t> Key(const std::vector<uint8_t>& record) {
    std::vector<uint8_t> key(position.KeyLength() + 8, 0xEE);  // bytes past the key must stay
    position.BuildKey(record.data(), key.data());
    for (size_t i = position.KeyLength(); i < key.size(); ++i) EXPECT_EQ(key[i], 0xEE);
    key.resize(position.KeyLength());
    return key;
  }
  int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int n = -1) {
    return position.CompareKeys(a.data(), b.data(), n < 0 ? int(a.size()) : n);
  }

  TTestTable table;
  TIndexFile file;
  TIndexPosition position;
};

// Every ordered pair of values of every field type, in four index shapes.
TEST_F(IndexKeysTest, KeysOfEveryFieldTypeSortAsTheirValues) {
  for (const TTypeCase& c : TypeCases()) {
    TTestTable fresh;
    table.fields = fresh.fields;
    table.recordSize = fresh.recordSize;
    uint16_t field = table.AddField(c.type, c.size);
    for (int shape = 0; shape < 4; ++shape) {
      bool unique = shape % 2 == 0;
      bool fieldDown = shape == 2;   // the field descends: bytes inverted
      bool indexDown = shape == 3;   // the whole index descends: comparison reversed
      Define({field}, unique, indexDown, {fieldDown});
      std::vector<std::vector<uint8_t>> keys;
      for (size_t i = 0; i < c.ascending.size(); ++i) keys.push_back(Key(Record(uint32_t(i + 1), {{field, c.ascending[i]}})));
      for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = 0; j < keys.size(); ++j) {
          int expected = i < j ? -1 : i > j ? 1 : 0;
          if (fieldDown || indexDown) expected = -expected;
          ASSERT_EQ(Compare(keys[i], keys[j]), expected) << c.name << " shape " << shape << " " << i << "/" << j;
        }
      // Language 0 orders a descending field by its stored bytes alone.
      if (fieldDown) {
        for (size_t i = 1; i < keys.size(); ++i)
          ASSERT_GT(CompareKeyBytes(keys[i - 1].data(), keys[i].data(), uint16_t(keys[i].size()), false), 0) << c.name;
      }
    }
  }
}

// Keys built from where the record holds each field are the keys the value
// buffer gives: every type, null and not, ascending, descending, as the
// whole index or one field, by bytes and by a language, case-insensitive,
// a field behind another, beside another number, and in a key longer than
// its fields.
TEST_F(IndexKeysTest, KeysFromTheRecordInPlaceAreTheLongWays) {
  struct TShape {
    bool unique, indexDown, fieldDown, caseInsensitive;
    uint16_t language;
  };
  const TShape shapes[] = {{true, false, false, false, 0},  {false, false, false, false, 0},
                           {false, false, true, false, 0},  {true, true, false, false, 0},
                           {false, false, false, true, 0},  {false, false, true, false, 0x0407},
                           {true, false, false, true, 0x0407}};
  for (TTypeCase c : TypeCases()) {
    if (c.type == DataType::Float || c.type == DataType::TimeStamp) c.ascending.push_back(Of(-0.0));
    TTestTable fresh;
    table.fields = fresh.fields;
    table.recordSize = fresh.recordSize;
    const uint16_t field = table.AddField(c.type, c.size);
    const uint16_t text = table.AddField(DataType::String, 6);
    const uint16_t number = table.AddField(DataType::SmallInt);
    const std::pair<std::vector<uint16_t>, uint16_t> layouts[] = {
        {{field}, 0}, {{text, field}, 0}, {{field, number}, 0}, {{number, field}, 3}, {{field}, 5}};
    for (const TShape& shape : shapes) {
      position.SetCollation(shape.language, 0);
      for (const auto& [fields, padding] : layouts) {
        for (size_t i = 0; i < c.ascending.size(); ++i) {
          auto record = Record(uint32_t(0x7FFFFFF0 + i), {{field, c.ascending[i]},
                                                          {text, Text("Ab\xE9")},
                                                          {number, i % 3 ? Of<int16_t>(int16_t(-7 * i)) : Null()}});
          // Every other record's text has bytes left behind its terminator:
          // a key holds none of them.
          if (i % 2) std::memcpy(&record[table.fields[text - 1].RecordOffset() + 1], "Ab\0xyz", 7);
          table.inPlaceKeys = false;
          Define(fields, shape.unique, shape.indexDown, {shape.fieldDown, shape.fieldDown}, shape.caseInsensitive,
                 padding);
          const auto longWay = Key(record);
          table.inPlaceKeys = true;
          Define(fields, shape.unique, shape.indexDown, {shape.fieldDown, shape.fieldDown}, shape.caseInsensitive,
                 padding);
          ASSERT_EQ(Key(record), longWay) << c.name << " value " << i << " of " << fields.size() << " fields + "
                                          << padding << ", shape " << (&shape - shapes);
        }
      }
    }
  }
  table.inPlaceKeys = false;
  position.SetCollation(0, 0);
}

TEST_F(IndexKeysTest, KeyLayoutIsPresenceImageAndSuffix) {
  uint16_t number = table.AddField(DataType::Integer);
  uint16_t name = table.AddField(DataType::String, 3);
  Define({number, name}, false);
  ASSERT_EQ(position.KeyLength(), 1 + 4 + 1 + 4 + 4);
  std::vector<uint8_t> key = Key(Record(0x01020304, {{number, Of<int32_t>(5)}, {name, Text("ab")}}));
  std::vector<uint8_t> expected = {1, 0x80, 0, 0, 5, 1, 'a', 'b', 0, 0, 0x81, 0x02, 0x03, 0x04};
  EXPECT_EQ(key, expected);
  key = Key(Record(7, {{number, Null()}, {name, Null()}}));
  // A null value's image is that of a zeroed value.
  expected = {0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 7};
  EXPECT_EQ(key, expected);

  // A descending integer of a language-0 index: presence byte and image inverted.
  Define({number}, true, false, {true});
  EXPECT_EQ(Key(Record(1, {{number, Of<int32_t>(5)}})), (std::vector<uint8_t>{0xFE, 0x7F, 0xFF, 0xFF, 0xFA}));
}

TEST_F(IndexKeysTest, EqualValuesOrderByInsertionUnlessUnique) {
  uint16_t f = table.AddField(DataType::String, 10);
  Define({f}, false);
  auto first = Key(Record(1, {{f, Text("same")}}));
  auto second = Key(Record(2, {{f, Text("same")}}));
  auto wrapped = Key(Record(0x80000000u, {{f, Text("same")}}));
  EXPECT_EQ(Compare(first, second), -1);
  EXPECT_EQ(Compare(second, first), 1);
  // Only the leading fields take part in a shorter comparison: partial searches.
  EXPECT_EQ(Compare(first, second, position.KeyLength() - 4), 0);
  (void)wrapped;
  Define({f}, true);
  EXPECT_EQ(Compare(Key(Record(1, {{f, Text("same")}})), Key(Record(2, {{f, Text("same")}}))), 0);
}

TEST_F(IndexKeysTest, CaseInsensitiveIndexUpperCasesText) {
  uint16_t f = table.AddField(DataType::String, 10);
  Define({f}, true, false, {}, true);
  EXPECT_EQ(Key(Record(1, {{f, Text("Smith")}})), Key(Record(2, {{f, Text("SMITH")}})));
  Define({f}, true);
  EXPECT_NE(Compare(Key(Record(1, {{f, Text("Smith")}})), Key(Record(2, {{f, Text("SMITH")}}))), 0);
}

TEST_F(IndexKeysTest, LanguageComparesTextFieldByField) {
  const uint16_t german = 0x0407;
  uint16_t name = table.AddField(DataType::String, 10);
  uint16_t number = table.AddField(DataType::Integer);
  position.SetCollation(german, 0);
  Define({name, number}, false);
  // Byte order puts "Z" before "a" and "\xE4" (a umlaut) after "z"; the locale does not.
  auto a = Key(Record(1, {{name, Text("apple")}, {number, Of<int32_t>(9)}}));
  auto z = Key(Record(2, {{name, Text("Zebra")}, {number, Of<int32_t>(1)}}));
  auto umlaut = Key(Record(3, {{name, Text("\xE4pfel")}, {number, Of<int32_t>(1)}}));
  auto nullName = Key(Record(4, {{name, Null()}, {number, Of<int32_t>(0)}}));
  EXPECT_EQ(Compare(a, z), -1);
  EXPECT_EQ(Compare(umlaut, z), -1);
  EXPECT_EQ(Compare(nullName, a), -1);
  // Equal text: the next field decides, then the suffix.
  auto a2 = Key(Record(5, {{name, Text("apple")}, {number, Of<int32_t>(10)}}));
  EXPECT_EQ(Compare(a, a2), -1);
  // A descending field reverses only its own order.
  Define({name, number}, false, false, {true, false});
  a = Key(Record(1, {{name, Text("apple")}, {number, Of<int32_t>(9)}}));
  z = Key(Record(2, {{name, Text("Zebra")}, {number, Of<int32_t>(1)}}));
  nullName = Key(Record(4, {{name, Null()}, {number, Of<int32_t>(0)}}));
  EXPECT_EQ(Compare(a, z), 1);
  EXPECT_EQ(Compare(nullName, a), 1) << "null sorts after every value of a descending field";
  a2 = Key(Record(5, {{name, Text("apple")}, {number, Of<int32_t>(10)}}));
  EXPECT_EQ(Compare(a, a2), -1);
}

TEST_F(IndexKeysTest, SystemIndexesAndRecordOrder) {
  uint16_t f = table.AddField(DataType::Integer);
  EXPECT_EQ(position.GetKeyLength(), 4) << "record-number order";
  EXPECT_TRUE(position.IsRecordNumberOrder());

  TIndexDescriptor deleted, text;
  deleted.SetKeyLength(SystemIndex::DeletedKeyLength);
  text.SetKeyLength(SystemIndex::TextKeyLength);
  file.SetIndexDescriptor(IndexNumber::Deleted, deleted);
  file.SetIndexDescriptor(IndexNumber::Text, text);
  position.SetCurrentIndex(IndexNumber::Deleted);
  EXPECT_EQ(position.GetKeyLength(), 5);
  std::vector<uint8_t> r = table.NewRecord(3, RecordSlot::Free);
  std::vector<uint8_t> key(5);
  position.BuildDeletedKey(r.data(), key.data());
  EXPECT_EQ(key, (std::vector<uint8_t>{1, 0x80, 0, 0, 3}));
  std::vector<uint8_t> active(5);
  auto ra = table.NewRecord(9);
  position.BuildDeletedKey(ra.data(), active.data());
  EXPECT_EQ(Compare(active, key), -1);

  position.SetCurrentIndex(IndexNumber::Text);
  std::vector<uint8_t> t1(68, 0), t2(68, 0);
  std::memcpy(&t1[3], "apple", 5);
  std::memcpy(&t2[3], "apple", 5);
  t1[67] = 1;
  t2[67] = 2;
  EXPECT_EQ(Compare(t1, t2), -1);
  t2[2] = 0;
  t1[2] = 1;
  EXPECT_EQ(Compare(t1, t2), 1);
  (void)f;
}

TEST_F(IndexKeysTest, DefinitionsThatDoNotFitTheTableAreRefused) {
  uint16_t f = table.AddField(DataType::String, 40);
  TIndexDescriptor d = MakeDefinition(table, "Short", {f}, true);
  d.SetKeyLength(10);  // the field alone needs 42
  file.SetIndexDescriptor(1, d);
  position.SetCurrentIndex(1);
  std::vector<uint8_t> key(10);
  auto r = Record(1, {{f, Text("a long enough text")}});
  EXPECT_EQ(ErrorCodeOf([&] { position.BuildKey(r.data(), key.data()); }), ZEFTAR_INDEXCORRUPT);

  d.SetFieldNumber(0, 42);
  file.SetIndexDescriptor(1, d);
  EXPECT_EQ(ErrorCodeOf([&] { position.SetCurrentIndex(1); }), ZEFTAR_HEADERCORRUPT);
  EXPECT_EQ(position.KeyFieldCount(), 0);
}

TEST_F(IndexKeysTest, PathStaysWithinSixtyFourLevels) {
  EXPECT_EQ(position.PathLevel(), 1);
  position.DecPathLevel();
  EXPECT_EQ(position.PathLevel(), 1);
  for (int level = 1; level < TIndexPosition::MaxPathLevel; ++level) {
    position.SetPathEntry(level);
    position.SetPathPage(uint32_t(level * 10));
    position.IncPathLevel();
  }
  EXPECT_EQ(position.PathLevel(), 64);
  EXPECT_EQ(ErrorCodeOf([&] { position.IncPathLevel(); }), ZEFTAR_INDEXCORRUPT);
  position.SetPathLevel(3);
  EXPECT_EQ(position.GetPathEntry(), 3);
  EXPECT_EQ(position.GetPathPage(), 30u);
  position.ClearPathEntries();
  position.ClearPathPages();
  EXPECT_EQ(position.GetPathEntry(), 0);
  EXPECT_EQ(position.GetPathPage(), 0u);
}

// A position made in the place of one freed with a deep path (positions are
// made and freed with every cursor) starts with every level empty, however
// the path first reaches a level: a step, a jump, or a reset to a path of
// kept pages.
TEST_F(IndexKeysTest, ANewPositionReadsEveryLevelEmpty) {
  enum class TReach { Steps, Jumps, Reset };
  for (TReach reach : {TReach::Steps, TReach::Jumps, TReach::Reset}) {
    SCOPED_TRACE(reach == TReach::Steps ? "steps" : reach == TReach::Jumps ? "jumps" : "reset");
    {
      auto deep = std::make_unique<TIndexPosition>(file, table);
      for (int level = 1;; deep->IncPathLevel(), ++level) {
        deep->SetPathEntry(level);
        deep->SetPathPage(uint32_t(level) * 10);
        if (level == TIndexPosition::MaxPathLevel) break;
      }
    }
    auto fresh = std::make_unique<TIndexPosition>(file, table);
    EXPECT_EQ(fresh->PathLevel(), 1);
    if (reach == TReach::Reset) fresh->ResetPath(uint8_t(TIndexPosition::MaxPathLevel));
    for (int level = 1; level <= TIndexPosition::MaxPathLevel; ++level) {
      if (reach == TReach::Steps) {
        if (level > 1) fresh->IncPathLevel();
      } else {
        fresh->SetPathLevel(uint8_t(level));
      }
      EXPECT_EQ(fresh->GetPathEntry(), 0) << "level " << level;
      EXPECT_EQ(fresh->GetPathPage(), 0u) << "level " << level;
    }
  }
  // The steps of a path of kept pages, set after the reset, stay when the
  // path stands on each level again.
  auto kept = std::make_unique<TIndexPosition>(file, table);
  kept->ResetPath(uint8_t(TIndexPosition::MaxPathLevel));
  for (int level = 1; level <= TIndexPosition::MaxPathLevel; ++level)
    kept->SetPathStep(uint8_t(level), level, uint32_t(level) * 10);
  for (int level = 1; level <= TIndexPosition::MaxPathLevel; ++level) {
    kept->SetPathLevel(uint8_t(level));
    EXPECT_EQ(kept->GetPathEntry(), level) << "level " << level;
    EXPECT_EQ(kept->GetPathPage(), uint32_t(level) * 10) << "level " << level;
  }
}

// A clear empties every level a path went down to, however deep it went and
// wherever it stands at the clear; levels reached by a jump count as well as
// those stepped down to.
TEST_F(IndexKeysTest, PathClearsEmptyEveryLevelWritten) {
  struct TCase {
    int deepest;   // the deepest level written
    int clearAt;   // the level the path stands at when cleared
    bool jump;     // the deepest level reached by SetPathLevel, not steps
  };
  const TCase cases[] = {{1, 1, false}, {3, 1, false}, {3, 3, false}, {12, 2, false}, {64, 1, false},
                         {7, 1, true},  {64, 5, true}, {2, 9, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("deepest " + std::to_string(c.deepest) + ", cleared at " + std::to_string(c.clearAt) +
                 (c.jump ? ", jumped" : ""));
    position.SetPathLevel(1);
    position.ClearPathEntries();
    position.ClearPathPages();
    if (c.jump) {
      position.SetPathLevel(uint8_t(c.deepest));
      position.SetPathEntry(c.deepest);
      position.SetPathPage(uint32_t(c.deepest) * 10);
    } else {
      for (int level = 1;; position.IncPathLevel(), ++level) {
        position.SetPathEntry(level);
        position.SetPathPage(uint32_t(level) * 10);
        if (level == c.deepest) break;
      }
    }
    position.SetPathLevel(uint8_t(c.clearAt));
    position.ClearPathEntries();
    position.ClearPathPages();
    // Written again at the level it stands on after the clear, then that
    // one cleared from a shallower level.
    position.SetPathEntry(99);
    position.SetPathPage(990);
    position.SetPathLevel(1);
    position.ClearPathEntries();
    position.ClearPathPages();
    for (int level = 1; level <= TIndexPosition::MaxPathLevel; ++level) {
      position.SetPathLevel(uint8_t(level));
      EXPECT_EQ(position.GetPathEntry(), 0) << "level " << level;
      EXPECT_EQ(position.GetPathPage(), 0u) << "level " << level;
    }
  }
}

}  // namespace

// Switches inside and outside (nested) switch scopes, with definitions
// rewritten and reloaded on the way, against a second position that reads
// every definition afresh at each switch: both must see the same definition
// and build the same keys. A definition changed outside a scope must be seen
// at the next switch; one changed inside is announced by LoadIndexDefinition.
TEST_F(IndexKeysTest, KeptDefinitionsMatchFreshReadsAcrossSwitches) {
  const uint16_t id = table.AddField(DataType::Integer);
  const uint16_t name = table.AddField(DataType::String, 20);
  const uint16_t amount = table.AddField(DataType::LargeInt);
  const uint16_t day = table.AddField(DataType::Date);
  TIndexDescriptor deleted, text;
  deleted.SetName("Deleted");
  deleted.SetKeyLength(SystemIndex::DeletedKeyLength);
  text.SetName("Text");
  text.SetKeyLength(SystemIndex::TextKeyLength);
  file.SetIndexDescriptor(IndexNumber::Deleted, deleted);
  file.SetIndexDescriptor(IndexNumber::Text, text);
  std::mt19937 rng(20);
  const std::vector<std::vector<uint16_t>> shapes = {
      {id}, {name}, {amount, name}, {day, id, name}, {name, day}, {amount}};
  auto define = [&](int index) {
    const auto& shape = shapes[rng() % shapes.size()];
    TIndexDescriptor d = MakeDefinition(table, "I" + std::to_string(index) + "_" + std::to_string(rng() % 1000),
                                        shape, rng() % 2 == 0, uint8_t(rng() % 2));
    d.SetDescending(rng() % 3 == 0);
    d.SetCaseInsensitive(rng() % 2 == 0);
    d.SetNoKeyCounts(rng() % 2 == 0);
    d.SetTemporary(rng() % 4 == 0);
    for (size_t k = 0; k < shape.size(); ++k) d.SetFieldDescending(int(k), rng() % 3 == 0);
    file.SetIndexDescriptor(index, d);
  };
  constexpr int kIndexes = 10;  // more than a scope keeps
  for (int i = 1; i <= kIndexes; ++i) define(i);
  const std::vector<uint8_t> choices = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, IndexNumber::Deleted, IndexNumber::Text,
                                        IndexNumber::RecordOrder};
  std::vector<std::vector<uint8_t>> records;
  for (uint32_t a = 1; a <= 4; ++a)
    records.push_back(Record(a, {{id, Of<int32_t>(int32_t(a * 7))},
                                 {name, Text(a % 2 ? "north door" : "Lobby")},
                                 {amount, Of<int64_t>(int64_t(a) << 33)},
                                 {day, Of<int32_t>(int32_t(730000 + a))}}));

  TIndexPosition fresh(file, table);
  std::vector<std::unique_ptr<TIndexSwitchScope>> scopes;
  auto same = [&](int step) {
    SCOPED_TRACE("step " + std::to_string(step) + ", index " + std::to_string(position.CurrentIndex()) +
                 ", scopes " + std::to_string(scopes.size()));
    fresh.SetCurrentIndex(position.CurrentIndex());
    // Read from the file whatever the index, no index's fixed definition too.
    fresh.LoadIndexDefinition();
    ASSERT_EQ(position.CurrentIndex(), fresh.CurrentIndex());
    EXPECT_EQ(position.IndexName(), fresh.IndexName());
    EXPECT_EQ(position.KeyLength(), fresh.KeyLength());
    EXPECT_EQ(position.GetKeyLength(), fresh.GetKeyLength());
    ASSERT_EQ(position.KeyFieldCount(), fresh.KeyFieldCount());
    EXPECT_EQ(position.Compression(), fresh.Compression());
    EXPECT_EQ(position.Descending(), fresh.Descending());
    EXPECT_EQ(position.Unique(), fresh.Unique());
    EXPECT_EQ(position.CaseInsensitive(), fresh.CaseInsensitive());
    EXPECT_EQ(position.NoKeyCounts(), fresh.NoKeyCounts());
    EXPECT_EQ(position.Temporary(), fresh.Temporary());
    EXPECT_EQ(position.ComparesBytes(), fresh.ComparesBytes());
    EXPECT_EQ(position.BytesDescending(), fresh.BytesDescending());
    for (int k = 0; k < position.KeyFieldCount(); ++k) {
      EXPECT_EQ(position.KeyField(k).FieldNumber(), fresh.KeyField(k).FieldNumber());
      EXPECT_EQ(position.KeyField(k).DataType(), fresh.KeyField(k).DataType());
      EXPECT_EQ(position.KeyField(k).PhysicalSize(), fresh.KeyField(k).PhysicalSize());
      EXPECT_EQ(position.KeyFieldDescending(k), fresh.KeyFieldDescending(k));
    }
    const uint8_t current = position.CurrentIndex();
    if (current >= 1 && current <= kIndexes) {
      std::vector<uint8_t> a(position.KeyLength()), b(fresh.KeyLength());
      for (const auto& r : records) {
        position.BuildKey(r.data(), a.data());
        fresh.BuildKey(r.data(), b.data());
        ASSERT_EQ(a, b);
      }
      const auto& x = records[0];
      const auto& y = records[1];
      position.BuildKey(x.data(), a.data());
      position.BuildKey(y.data(), b.data());
      EXPECT_EQ(position.CompareKeys(a.data(), b.data(), int(a.size())),
                fresh.CompareKeys(a.data(), b.data(), int(a.size())));
    }
  };

  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 100;
    if (op < 60) {
      position.SetCurrentIndex(choices[rng() % choices.size()]);
    } else if (op < 70) {
      if (scopes.size() < 3) scopes.push_back(std::make_unique<TIndexSwitchScope>(position));
    } else if (op < 80) {
      if (!scopes.empty()) scopes.pop_back();
    } else if (op < 90) {
      // A definition rewritten while no scope lives is read at the next
      // switch to it, as it always was (the current one only at a switch).
      const int index = 1 + int(rng() % kIndexes);
      if (scopes.empty() && index != position.CurrentIndex()) define(index);
    } else {
      // Inside a scope a changed definition is announced by a reload.
      define(1 + int(rng() % kIndexes));
      position.LoadIndexDefinition();
    }
    same(step);
    if (HasFatalFailure()) return;
  }
}

// A definition that fails to load inside a scope is not kept: each switch to
// it fails again, and the indexes kept before it still serve.
TEST_F(IndexKeysTest, ADefinitionThatFailsInsideASwitchScopeIsNotKept) {
  uint16_t f = table.AddField(DataType::Integer);
  file.SetIndexDescriptor(1, MakeDefinition(table, "Good", {f}, true));
  TIndexDescriptor bad = MakeDefinition(table, "Bad", {f}, true);
  bad.SetFieldNumber(0, 42);
  file.SetIndexDescriptor(2, bad);
  TIndexSwitchScope scope(position);
  position.SetCurrentIndex(1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ErrorCodeOf([&] { position.SetCurrentIndex(2); }), ZEFTAR_HEADERCORRUPT);
    EXPECT_EQ(position.KeyFieldCount(), 0);
    position.SetCurrentIndex(1);
    EXPECT_EQ(position.IndexName(), "Good");
    EXPECT_EQ(position.KeyFieldCount(), 1);
  }
}

// Each new scope reads the definitions it keeps afresh: one changed between
// two scopes is seen at the next switch to it, even to the index that was
// current when the last scope ended, whose kept copy is left behind. As a
// position that reads the definitions only now sees them.
TEST_F(IndexKeysTest, ADefinitionChangedBetweenScopesIsReadAgainAtTheNextSwitch) {
  const uint16_t id = table.AddField(DataType::Integer);
  const uint16_t name = table.AddField(DataType::String, 20);
  file.SetIndexDescriptor(1, MakeDefinition(table, "ById", {id}, true));
  file.SetIndexDescriptor(2, MakeDefinition(table, "ByName", {name}, false));
  for (const uint8_t last : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE("current at the first scope's end: " + std::to_string(last));
    {
      TIndexSwitchScope scope(position);
      position.SetCurrentIndex(1);
      position.SetCurrentIndex(2);
      position.SetCurrentIndex(last);
    }
    file.SetIndexDescriptor(last, MakeDefinition(table, "Changed" + std::to_string(last), {name, id}, false));
    TIndexSwitchScope scope(position);
    position.SetCurrentIndex(last);
    TIndexPosition fresh(file, table);
    fresh.SetCurrentIndex(last);
    EXPECT_EQ(position.IndexName(), fresh.IndexName());
    EXPECT_EQ(position.KeyLength(), fresh.KeyLength());
    EXPECT_EQ(position.Unique(), fresh.Unique());
    ASSERT_EQ(position.KeyFieldCount(), fresh.KeyFieldCount());
    for (int k = 0; k < position.KeyFieldCount(); ++k)
      EXPECT_EQ(position.KeyField(k).FieldNumber(), fresh.KeyField(k).FieldNumber());
  }
}
