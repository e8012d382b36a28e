// Key arithmetic and the walks between two keys: the bounds of every
// condition on an indexed field, checked against the values themselves.
#include <random>
#include <set>
#include <string>

#include "db/base/EngineErrors.h"
#include "db/base/RecordsBitmap.h"
#include "db/engine/FilterKeys.h"
#include "db/expr/ExpressionTree.h"
#include "tests/db/storage/BTreeTestSupport.h"

namespace {

using TValue = std::optional<int32_t>;
using TText = std::optional<std::string>;

// One index shape to run the same test against. Language 0 means no locale, so text is expected in
// byte order; a nonzero Language makes the expected text order the locale's own.
struct TIndexCase {
  const char* Name;
  bool OnText;
  bool Unique;
  bool Descending;
  uint16_t Language;
};

// Loads rows into a table, indexes them, and keeps a plain copy of each value in numbers_ and
// names_. Both vectors grow by one on every Add, so record r is at index r - 1 in each, which is
// what the expected sets are computed from.
class FilterKeysTest : public testing::TestWithParam<TIndexCase> {
 protected:
  void SetUp() override {
    number_ = f.table.AddField(DataType::Integer, 0, "Number");
    name_ = f.table.AddField(DataType::String, 10, "Name");
    f.Create();
    f.position->SetCollation(GetParam().Language, 0);
    // The character map must come from the same language as the position's collation, because
    // keys_ is given both.
    GetLanguageCharMap(GetParam().Language, 0, order_);
    keys_ = std::make_unique<TFilterKeys>(*f.position, order_);
  }

  // Appends one record and returns its number, counting from 1. The file's record count is raised
  // to match with every call.
  uint32_t Add(TValue number, TText name) {
    uint32_t slot = uint32_t(f.table.slots.size() + 1);
    std::vector<uint8_t> r = f.table.NewRecord(slot);
    f.table.Put(r, number_, number ? &*number : nullptr, 4);
    // The length counts the terminator, so an empty name is stored with length 1 while a null one
    // passes no data and length 0. The two must stay distinct for the null tests to mean anything.
    f.table.Put(r, name_, name ? name->c_str() : nullptr, name ? name->size() + 1 : 0);
    f.table.AddRecord(r);
    numbers_.push_back(number);
    names_.push_back(name);
    f.file->SetRecordCount(slot);
    return slot;
  }

  // The records whose key the bounds of the condition take in.
  std::set<uint32_t> Selected(uint8_t code, TExpToken* constant, int32_t& count) {
    // The low buffer first receives the constant's key bytes, and SetConditionKeys then turns it
    // into the two bounds. Note that this call takes high before low, while the range calls below
    // take low before high.
    TKeyBuffer low{}, high{};
    EXPECT_TRUE(keys_->BuildConstantPart(constant, low.data()));
    keys_->SetConditionKeys(code, keys_->FirstFieldType(), high.data(), low.data(), keys_->ConditionDescending(),
                            0, keys_->FirstImageSize());
    bool restart = false;
    TRecordsBitmap bitmap;
    bitmap.SetSize(int32_t(f.table.slots.size()));
    keys_->BuildKeyRangeBitmap(low.data(), high.data(), restart, bitmap);
    EXPECT_FALSE(restart);
    // The count is asked for separately and not taken from the bitmap, so the two ways of reading
    // the same bounds can be compared with the same expected set.
    count = keys_->CountKeysInRange(low.data(), high.data(), restart);
    std::set<uint32_t> out;
    // Bit numbers are record numbers, so the loop starts at 1 and includes RecordCount().
    for (int32_t r = 1; r <= bitmap.RecordCount(); ++r)
      if (bitmap.IsSet(r)) out.insert(uint32_t(r));
    return out;
  }

  BTreeFixture f;
  uint16_t number_ = 0, name_ = 0;
  TCharMap order_{};
  std::unique_ptr<TFilterKeys> keys_;
  std::vector<TValue> numbers_;
  std::vector<TText> names_;
};

// Whether a value passes the condition; codes 3 and 4 both stand for the
// equal keys (a caller inverts "<>").
template <typename V>
bool Passes(uint8_t code, const std::optional<V>& v, const std::optional<V>& c, bool locale) {
  if (code == 1) return !v;
  if (code == 2) return v.has_value();
  // When just one side is null nothing passes. When both are null only the equality codes 3 and 4
  // pass, as codes 1 and 2 have already returned.
  if (!v || !c) return !v && !c && code <= 4;
  int r;
  // Without a locale, std::string::compare orders by unsigned bytes, so a name starting with 0xDC
  // comes after all the ASCII ones. The language is fixed at 0x0407 because that is the one locale
  // among the test cases.
  if constexpr (std::is_same_v<V, std::string>)
    r = locale ? CompareLocaleText(0x0407, 0, v->c_str(), false, 0, c->c_str()) : v->compare(*c);
  else
    r = *v < *c ? -1 : *v > *c ? 1 : 0;
  // Codes 5 to 8 are greater, less, greater or equal, and less or equal; the default branch serves
  // code 8.
  switch (code) {
    case 3: case 4: return r == 0;
    case 5: return r > 0;
    case 6: return r < 0;
    case 7: return r >= 0;
    default: return r <= 0;
  }
}

TEST_P(FilterKeysTest, BoundsOfEveryConditionTakeInExactlyTheRecordsThatPass) {
  const TIndexCase& c = GetParam();
  // The fixed seed gives the same rows on each run, so a failing code and constant can be
  // reproduced.
  std::mt19937 random(7);
  const char* words[] = {"ADAMS", "Baker", "BAKER", "bauer", "Carter", "ZIMMER", "a", "", "Übel", "Ulm"};
  int rows = c.Unique ? 40 : 400;
  for (int i = 0; i < rows; ++i) {
    TValue n;
    TText s;
    if (c.Unique) {
      // Distinct numbers from -50 to 67 in steps of 3. The constant -20 hits a key (i = 10), while
      // -7 falls in the gap between -8 and -5.
      n = i * 3 - 50;
      // The counter keeps the texts distinct when the letter comes round again, as in A0 and A26.
      s = std::string(1, char('A' + i % 26)) + std::to_string(i);
    } else {
      // About one row in ten is null and the others range from -20 to 20, so 400 rows give long
      // runs of equal keys.
      if (random() % 10) n = int32_t(random() % 41) - 20;
      if (random() % 10) s = words[random() % 10];
      // Replaces the source file's encoding of the first letter with the single byte 0xDC. The
      // literal is split because the b is a hex digit and would otherwise be read as part of the
      // escape.
      if (s && *s == "Übel") *s = "\xDC" "bel";
    }
    Add(n, s);
  }
  // The index is defined after the records exist, so their keys are inserted by hand in the next
  // line, under record number r for slot r - 1.
  f.Define({c.OnText ? name_ : number_}, c.Unique, KeyCompression::Both, "Ix", c.Descending);
  for (uint32_t r = 1; r <= f.table.slots.size(); ++r) f.tree->InsertKey(f.KeyOf(f.table.slots[r - 1]).data(), r);

  bool locale = c.Language != 0;
  std::vector<uint8_t> codes = {1, 2, 3, 4, 7, 8};
  // Strict comparisons under a locale collation are built from the others by
  // the filter (the next text in a collation is not a byte away).
  if (!(locale && c.OnText)) codes.insert(codes.end(), {5, 6});
  std::vector<TText> texts = {std::nullopt, "Baker", "BAKER", "A", "Carter", "zzz", "", "Ulm"};
  // For the repeated numbers, -20 and 20 are the ends of the stored range, 21 lies just above it
  // and -100 far below, so bounds that take in everything or nothing are covered too.
  std::vector<TValue> values = {std::nullopt, -20, -7, 0, 5, 20, 21, -100};
  size_t constants = c.OnText ? texts.size() : values.size();
  for (uint8_t code : codes) {
    for (size_t k = 0; k < constants; ++k) {
      TExpressionTreePtr constant(NewExpToken());
      constant->Kind = ExpKind::Constant;
      if (c.OnText) {
        constant->DataType = DataType::String;
        constant->IsNull = !texts[k];
        std::string t = texts[k].value_or("");
        constant->SetValueSize(uint32_t(t.size() + 1));
        std::memcpy(constant->Value, t.c_str(), t.size() + 1);
      } else {
        constant->DataType = DataType::Integer;
        constant->IsNull = !values[k];
        constant->SetValueSize(4);
        int32_t v = values[k].value_or(0);
        std::memcpy(constant->Value, &v, 4);
      }
      // A null constant is a null test.
      uint8_t effective = constant->IsNull ? (code == 3 ? 1 : code == 4 ? 2 : code) : code;
      // With the null constant of round 0, codes 3 and 4 are run as the null tests 1 and 2, and
      // the ordering codes 5 to 8 are skipped.
      if (constant->IsNull && effective > 2) continue;
      // Null tests carry no constant: only the first round of constants runs them.
      if (effective <= 2 && k > 0) continue;
      std::set<uint32_t> expected;
      for (uint32_t r = 1; r <= numbers_.size(); ++r) {
        bool pass = c.OnText ? Passes(effective, names_[r - 1], texts[k], locale)
                             : Passes(effective, numbers_[r - 1], values[k], false);
        if (pass) expected.insert(r);
      }
      int32_t count = 0;
      std::set<uint32_t> got = Selected(effective, effective <= 2 ? nullptr : constant.get(), count);
      std::string what = std::string(c.Name) + " code " + std::to_string(effective) + " constant " +
                         std::to_string(k);
      EXPECT_EQ(expected, got) << what;
      EXPECT_EQ(int32_t(expected.size()), count) << what;
    }
  }
}

// NumberLocaleDown sets a locale on an integer index: the numbers must still compare as numbers,
// and the strict codes 5 and 6 still run because the key is not text.
INSTANTIATE_TEST_SUITE_P(
    Indexes, FilterKeysTest,
    testing::Values(TIndexCase{"NumberUp", false, false, false, 0}, TIndexCase{"NumberDown", false, false, true, 0},
                    TIndexCase{"NumberUniqueUp", false, true, false, 0},
                    TIndexCase{"NumberUniqueDown", false, true, true, 0},
                    TIndexCase{"TextUp", true, false, false, 0}, TIndexCase{"TextDown", true, false, true, 0},
                    TIndexCase{"TextUniqueDown", true, true, true, 0},
                    TIndexCase{"TextLocaleUp", true, false, false, 0x0407},
                    TIndexCase{"TextLocaleDown", true, false, true, 0x0407},
                    TIndexCase{"NumberLocaleDown", false, false, true, 0x0407}),
    [](const testing::TestParamInfo<TIndexCase>& info) { return std::string(info.param.Name); });

// Key arithmetic on its own: the ends of the byte order stay where they are,
// and under a locale the next text is the next character in collation order.
class KeyArithmeticTest : public testing::Test {
 protected:
  void SetUp() override {
    number_ = f.table.AddField(DataType::Integer, 0, "Number");
    name_ = f.table.AddField(DataType::String, 10, "Name");
    f.Create();
  }
  // Switches collation and index within a test. The counter gives each index a new name, and keys_
  // is rebuilt so that it works with the new order_ and index.
  void Use(uint16_t language, uint16_t field) {
    f.position->SetCollation(language, 0);
    GetLanguageCharMap(language, 0, order_);
    f.Define({field}, true, 0, "Ix" + std::to_string(++defined_));
    keys_ = std::make_unique<TFilterKeys>(*f.position, order_);
  }
  BTreeFixture f;
  uint16_t number_ = 0, name_ = 0;
  int defined_ = 0;
  TCharMap order_{};
  std::unique_ptr<TFilterKeys> keys_;
};

TEST_F(KeyArithmeticTest, IncrementAndDecrementStopAtTheEndsOfTheByteOrder) {
  Use(0, number_);
  TKeyBuffer key{};
  // Five bytes cover the null byte and the four bytes of the integer. At all 0xFF an increment
  // must not wrap to zero, or an upper bound would turn into the lowest key.
  std::fill_n(key.begin(), 5, 0xFF);
  keys_->IncrementKey(key.data(), 5);
  EXPECT_EQ(std::vector<uint8_t>(5, 0xFF), std::vector<uint8_t>(key.begin(), key.begin() + 5));
  key.fill(0);
  keys_->DecrementKey(key.data(), 5);
  EXPECT_EQ(std::vector<uint8_t>(5, 0), std::vector<uint8_t>(key.begin(), key.begin() + 5));
  // Carries and borrows across bytes.
  uint8_t up[5] = {1, 0x00, 0x00, 0x01, 0xFF};
  // The last byte overflows from FF to 00 and carries, so 01 FF becomes 02 00; the decrement below
  // borrows its way back to 01 FF.
  keys_->IncrementKey(up, 5);
  EXPECT_EQ(0x02, up[3]);
  EXPECT_EQ(0x00, up[4]);
  keys_->DecrementKey(up, 5);
  EXPECT_EQ(0x01, up[3]);
  EXPECT_EQ(0xFF, up[4]);
}

TEST_F(KeyArithmeticTest, UnderALocaleTheNextTextTakesTheNextCharacterInCollationOrder) {
  Use(0x0407, name_);
  EXPECT_EQ(DataType::String, keys_->GetKeyFieldType(1));
  // The null byte, ten characters and the terminator fill offsets 0 to 11, so offset 12 is past
  // the key and has no type.
  EXPECT_EQ(0, keys_->GetKeyFieldType(12));
  TKeyBuffer key{};
  key[0] = 1;
  std::memcpy(&key[1], "ab", 2);
  // The length of 3 makes the b at offset 2 the last byte, and so the one that is advanced.
  keys_->IncrementKey(key.data(), 3);
  uint8_t next = key[2];
  EXPECT_GT(CompareLocaleChar(0x0407, 0, char(next), 'b'), 0);
  // Nothing the locale tells apart lies between b and its successor.
  for (int ch = 1; ch < 256; ++ch)
    if (CompareLocaleChar(0x0407, 0, char(ch), 'b') > 0) {
      EXPECT_GE(CompareLocaleChar(0x0407, 0, char(ch), char(next)), 0);
    }
  keys_->DecrementKey(key.data(), 3);
  // Compared through the locale and not by byte, since different characters may rank as equal and
  // any of them would be a correct step back.
  EXPECT_EQ(0, CompareLocaleChar(0x0407, 0, char(key[2]), 'b'));
  // Lowest and highest keys: null bytes, then the collation's ends.
  keys_->SetLowestKey(key.data());
  EXPECT_EQ(0, key[0]);
  EXPECT_EQ(order_.front(), key[1]);
  keys_->SetHighestKey(key.data());
  EXPECT_EQ(1, key[0]);
  EXPECT_EQ(order_.back(), key[1]);
  EXPECT_TRUE(keys_->IsHighestChar(order_.back()));
  EXPECT_TRUE(keys_->IsLowestChar(order_.front()));
  EXPECT_EQ(order_.back(), keys_->NextCharInOrder(order_.back()));
  EXPECT_EQ(order_.front(), keys_->PriorCharInOrder(order_.front()));
}

TEST_F(KeyArithmeticTest, TheTextIndexKeyIsWordTextAndSuffix) {
  Use(0, name_);
  f.position->SetCurrentIndex(IndexNumber::Text);
  EXPECT_EQ(DataType::Word, keys_->GetKeyFieldType(0));
  EXPECT_EQ(DataType::String, keys_->GetKeyFieldType(3));
  EXPECT_EQ(DataType::String, keys_->GetKeyFieldType(63));
  EXPECT_EQ(DataType::Integer, keys_->GetKeyFieldType(64));
  TKeyBuffer key{};
  key[0] = 1;
  key[2] = 2;
  std::memcpy(&key[3], "ABCD", 4);
  // A prefix of four letters keeps type, field and those letters.
  keys_->PadKeyHigh(key.data(), 5);
  EXPECT_EQ('D', key[6]);
  EXPECT_EQ(0xFF, key[7]);
  EXPECT_EQ(0xFF, key[67]);
  EXPECT_EQ(2, key[2]);
}

}  // namespace
