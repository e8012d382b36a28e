// The record-buffer codec: every field type written and read back, nulls,
// blanks, strings cut at their size and case-converted, BLOB references,
// the auto-increment slot, and the bytes a field must never touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/base/Languages.h"
#include "db/base/NumberConversions.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/storage/LittleEndian.h"

namespace {

TFieldDescriptor Field(const std::string& name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
  TFieldDescriptor f;
  f.SetName(name);
  f.SetDataType(type);
  f.SetSubType(subType);
  f.SetDeclaredSize(size);
  return f;
}

// A record of one field of every type, laid out by the definition checks.
class RecordCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    fields = {Field("S", DataType::String, 9),        Field("D", DataType::Date),
              Field("B", DataType::Blob, 0, SubType::Memo), Field("L", DataType::Boolean),
              Field("SI", DataType::SmallInt),         Field("I", DataType::Integer),
              Field("F", DataType::Float),             Field("N", DataType::Bcd),
              Field("Y", DataType::Bytes, 5),          Field("T", DataType::Time),
              Field("TS", DataType::TimeStamp),        Field("W", DataType::Word),
              Field("LI", DataType::LargeInt),         Field("A", DataType::Integer, 0, SubType::AutoInc),
              Field("U", DataType::String, 9),         Field("LC", DataType::String, 9)};
    for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
    fields[14].SetCharCase(2);
    fields[15].SetCharCase(1);
    TTableDefinitionChecks("DB", "T", 0, 0).ValidateFieldDefinitions(false, fields, true);
    size_t end = RecordSlot::FirstField;
    for (const TFieldDescriptor& f : fields) end += f.StoredSize();
    record.assign(end, 0);
  }
  const TFieldDescriptor& F(const std::string& name) const {
    for (const TFieldDescriptor& f : fields)
      if (f.Name() == name) return f;
    throw std::out_of_range(name);
  }
  void Put(const std::string& name, const void* value, bool emptyFlag = false) {
    PutRecordFieldValue(F(name), record.data(), value, emptyFlag, 0, 0);
  }
  std::vector<uint8_t> Get(const std::string& name, bool& isNull) const {
    std::vector<uint8_t> value(64, 0xEE);
    GetRecordFieldValue(F(name), record.data(), isNull, value.data());
    return value;
  }
  std::string GetText(const std::string& name, bool& isNull) const {
    std::vector<uint8_t> v = Get(name, isNull);
    return std::string(reinterpret_cast<const char*>(v.data()));
  }
  std::string PutGetText(const std::string& name, const std::string& text, bool& isNull) {
    Put(name, text.c_str());
    return GetText(name, isNull);
  }

  std::vector<TFieldDescriptor> fields;
  std::vector<uint8_t> record;
};

TEST_F(RecordCodec, EveryTypeReadsBackWhatWasWritten) {
  uint8_t bcd[kBcdSize];
  CurrencyToBcd(2, bcd, 1234567);  // 123.4567 rounded to 123.46
  uint8_t bytes[5] = {0, 1, 0xFF, 0, 7};
  struct TValue {
    const char* field;
    std::vector<uint8_t> image;
  };
  auto le = [](uint64_t v, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(v >> (8 * i));
    return out;
  };
  const std::vector<TValue> values = {
      {"D", le(736330, 4)},
      {"B", le(uint32_t(77), 4)},
      {"L", le(1, 2)},
      {"SI", le(uint16_t(-5), 2)},
      {"I", le(uint32_t(-70000), 4)},
      {"F", le(std::bit_cast<uint64_t>(-2.5), 8)},
      {"N", std::vector<uint8_t>(bcd, bcd + kBcdSize)},
      {"Y", std::vector<uint8_t>(bytes, bytes + 5)},
      {"T", le(86399999, 4)},
      {"TS", le(std::bit_cast<uint64_t>(63e12), 8)},
      {"W", le(65535, 2)},
      {"LI", le(uint64_t(-1) << 40, 8)},
      {"A", le(123456, 4)},
  };
  for (const TValue& v : values) Put(v.field, v.image.data());
  for (const TValue& v : values) {
    bool isNull = true;
    std::vector<uint8_t> got = Get(v.field, isNull);
    EXPECT_FALSE(isNull) << v.field;
    EXPECT_EQ(v.image, std::vector<uint8_t>(got.begin(), got.begin() + v.image.size())) << v.field;
    // Nothing is written past the value.
    EXPECT_EQ(0xEE, got[v.image.size()]) << v.field;
  }
  // Every stored field sits behind its not-null byte; the auto-increment
  // value is the record's own at offset 5.
  EXPECT_EQ(1, record[F("D").RecordOffset()]);
  EXPECT_EQ(123456u, LoadU32(record.data() + RecordSlot::AutoInc));
  EXPECT_EQ(RecordSlot::AutoInc, F("A").RecordOffset());
}

TEST_F(RecordCodec, NullClearsTheFlagAndTheValueBytes) {
  const uint8_t ones[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (const TFieldDescriptor& f : fields) {
    if (f.IsAutoInc()) continue;
    PutRecordFieldValue(f, record.data(), ones, false, 0, 0);
    PutRecordFieldValue(f, record.data(), nullptr, false, 0, 0);
    bool isNull = false;
    std::vector<uint8_t> got = Get(f.Name(), isNull);
    EXPECT_TRUE(isNull) << f.Name();
    const size_t size = f.DataType() == DataType::Blob ? kBlobReferenceSize : f.PhysicalSize();
    EXPECT_EQ(std::vector<uint8_t>(size, 0), std::vector<uint8_t>(got.begin(), got.begin() + size)) << f.Name();
  }
}

TEST_F(RecordCodec, StringsAreCutTrimmedAndBlankOnesAreNull) {
  bool isNull = true;
  EXPECT_EQ("abc", PutGetText("S", "abc   ", isNull));
  EXPECT_FALSE(isNull);
  EXPECT_EQ("", PutGetText("S", "   ", isNull));
  EXPECT_TRUE(isNull);
  EXPECT_EQ("", PutGetText("S", "", isNull));
  EXPECT_TRUE(isNull);
  // Physical size 10: at most 9 characters.
  EXPECT_EQ("123456789", PutGetText("S", "1234567890A", isNull));
  EXPECT_FALSE(isNull);
  // Cutting first, trimming after: the blanks the cut leaves at the end go.
  EXPECT_EQ("ab", PutGetText("S", "ab       xyz", isNull));
  // Leading blanks stay.
  EXPECT_EQ("  x", PutGetText("S", "  x", isNull));
  // A shorter text after a longer one leaves nothing of the longer behind.
  PutGetText("S", "123456789", isNull);
  Put("S", "ab");
  const size_t at = F("S").RecordOffset() + 1;
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0}),
            std::vector<uint8_t>(record.begin() + at, record.begin() + at + 10));
}

TEST_F(RecordCodec, ATextWithoutTerminatorIsReadOnlyToTheFieldsSize) {
  // Exactly the field's size, no terminator anywhere: a caller's fixed
  // buffer. Under the sanitizer a read past it would fail the test.
  auto text = std::make_unique<char[]>(10);
  std::memcpy(text.get(), "ABCDEFGHIJ", 10);
  Put("S", text.get());
  bool isNull = true;
  EXPECT_EQ("ABCDEFGHI", GetText("S", isNull));
}

// A text given with the bytes the caller may read (a bound value's bytes,
// not always ended by a terminator) is stored as the same bytes followed by
// a terminator would be: read to its terminator or that bound, cut to the
// field, trimmed, case-converted. Each bound text sits at the end of its own
// allocation, so that a read past it fails under the sanitizer, and into a
// record whose field held a longer text before.
TEST_F(RecordCodec, ABoundedTextStoresWhatTheSameTextTerminatedStores) {
  struct TCase {
    const char* field;
    std::string bytes;  // what the caller may read, terminators included
  };
  const std::vector<TCase> cases = {
      {"S", "abc"},           {"S", std::string("ab\0cd", 5)}, {"S", "123456789"},
      {"S", "1234567890AB"},  {"S", "ab       xyz"},           {"S", "ab  "},
      {"S", "   "},           {"S", ""},                       {"S", std::string("\0xyz", 4)},
      {"S", "  x"},           {"U", "abc\xE9 "},                {"U", "lowercase text"},
      {"LC", "ABC\xC9"},      {"LC", "   "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.bytes + "'");
    const TFieldDescriptor& f = F(c.field);
    PutRecordFieldValue(f, record.data(), "zzzzzzzzzzzz", false, 0, 0);
    const std::string terminated = c.bytes + '\0';
    PutRecordFieldValue(f, record.data(), terminated.c_str(), false, 0, 0);
    const std::vector<uint8_t> want = record;
    PutRecordFieldValue(f, record.data(), "zzzzzzzzzzzz", false, 0, 0);
    auto bytes = std::make_unique<char[]>(std::max<size_t>(c.bytes.size(), 1));
    char* text = bytes.get() + std::max<size_t>(c.bytes.size(), 1) - c.bytes.size();
    std::memcpy(text, c.bytes.data(), c.bytes.size());
    PutRecordTextValue(f, record.data(), text, c.bytes.size(), 0, 0);
    EXPECT_EQ(want, record);
  }
}

TEST_F(RecordCodec, CaseConversionByTheCollation) {
  bool isNull = true;
  EXPECT_EQ("ABC\xC9", PutGetText("U", "abc\xE9", isNull));  // é -> É
  EXPECT_EQ("abc\xE9", PutGetText("LC", "ABC\xC9", isNull));
  PutRecordFieldValue(F("U"), record.data(), "stra\xDF" "e", false, 0x0407, 0);
  EXPECT_EQ("STRA\xDF" "E", GetText("U", isNull));
}

TEST_F(RecordCodec, BooleansAreStoredAsZeroOrOne) {
  const uint16_t five = 5, zero = 0;
  bool isNull = true;
  Put("L", &five);
  EXPECT_EQ(1, LoadU16(Get("L", isNull).data()));
  EXPECT_FALSE(isNull);
  Put("L", &zero);
  EXPECT_EQ(0, LoadU16(Get("L", isNull).data()));
  // False is a value, not null.
  EXPECT_FALSE(isNull);
}

TEST_F(RecordCodec, BlobReferencesAndTheirNullFlag) {
  const TFieldDescriptor& b = F("B");
  StoreU32(record.data() + b.RecordOffset() + 5, 4242);  // the BLOB id
  struct TCase {
    int32_t reference;
    bool emptyFlag;
    bool isNull;
  };
  for (TCase c : {TCase{12, false, false}, TCase{12, true, false}, TCase{0, false, true},
                  TCase{-3, false, false}, TCase{-3, true, true}}) {
    uint8_t ref[4];
    StoreI32(ref, c.reference);
    Put("B", ref, c.emptyFlag);
    bool isNull = !c.isNull;
    EXPECT_EQ(c.reference, LoadI32(Get("B", isNull).data())) << c.reference;
    EXPECT_EQ(c.isNull, isNull) << c.reference << " " << c.emptyFlag;
  }
  Put("B", nullptr);
  EXPECT_EQ(4242u, LoadU32(record.data() + b.RecordOffset() + 5)) << "the BLOB id is never written";
}

TEST_F(RecordCodec, TheAutoIncrementFieldIsNeverNull) {
  bool isNull = true;
  Get("A", isNull);
  EXPECT_FALSE(isNull);
  StoreU32(record.data() + RecordSlot::AutoInc, 9);
  Put("A", nullptr);
  EXPECT_EQ(9u, LoadU32(Get("A", isNull).data()));
  EXPECT_FALSE(isNull);
  // The record number and status before it are left alone.
  EXPECT_EQ(std::vector<uint8_t>(5, 0), std::vector<uint8_t>(record.begin(), record.begin() + 5));
}

TEST_F(RecordCodec, ReadingWithoutAValueBufferTellsOnlyNull) {
  bool isNull = false;
  GetRecordFieldValue(F("I"), record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
}

TEST_F(RecordCodec, FieldsMustFitTheBuffer) {
  for (const TFieldDescriptor& f : fields) EXPECT_TRUE(FieldFitsRecord(f, record.size())) << f.Name();
  EXPECT_FALSE(FieldFitsRecord(fields.back(), record.size() - 1));
  TFieldDescriptor beyond = F("I");
  beyond.SetRecordOffset(uint16_t(record.size() - 4));
  EXPECT_FALSE(FieldFitsRecord(beyond, record.size()));
}

}  // namespace

namespace {

// What a field should read back: its null flag and value bytes.
struct TExpected {
  bool isNull = true;
  std::vector<uint8_t> value;
};

// Random puts against a model of what each field holds: every field must
// read back exactly what the model says after every put, so a put that
// spills into a neighbour, or a rule applied to the wrong type, shows.
TEST_F(RecordCodec, RandomPutsAgreeWithAModel) {
  std::mt19937 random(20261214);
  auto size = [](const TFieldDescriptor& f) {
    return size_t(f.DataType() == DataType::Blob ? kBlobReferenceSize : f.PhysicalSize());
  };
  std::vector<TExpected> model(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    model[i].value.assign(size(fields[i]), 0);
    model[i].isNull = !fields[i].IsAutoInc();
  }
  const std::string letters = "abZ \xE9x";
  for (int step = 0; step < 3000; ++step) {
    const size_t i = random() % fields.size();
    const TFieldDescriptor& f = fields[i];
    TExpected& want = model[i];
    const bool putNull = random() % 5 == 0;
    const bool emptyFlag = random() % 2 == 0;
    if (putNull) {
      PutRecordFieldValue(f, record.data(), nullptr, emptyFlag, 0, 0);
      if (!f.IsAutoInc()) want = {true, std::vector<uint8_t>(size(f), 0)};
    } else if (f.DataType() == DataType::String) {
      std::string text;
      for (size_t n = random() % 13; n > 0; --n) text += letters[random() % letters.size()];
      PutRecordFieldValue(f, record.data(), text.c_str(), emptyFlag, 0, 0);
      std::string stored = text.substr(0, f.PhysicalSize() - 1u);
      while (!stored.empty() && stored.back() == ' ') stored.pop_back();
      for (char& c : stored)
        c = char(f.CharCase() == 2 ? AnsiUpperChar(uint8_t(c)) : f.CharCase() == 1 ? AnsiLowerChar(uint8_t(c)) : uint8_t(c));
      want.isNull = stored.empty();
      want.value.assign(size(f), 0);
      std::copy(stored.begin(), stored.end(), want.value.begin());
    } else {
      std::vector<uint8_t> value(size(f));
      for (uint8_t& b : value) b = uint8_t(random());
      if (f.DataType() == DataType::Blob) StoreI32(value.data(), int32_t(random() % 11) - 5);
      PutRecordFieldValue(f, record.data(), value.data(), emptyFlag, 0, 0);
      want.value = value;
      want.isNull = false;
      if (f.DataType() == DataType::Blob) {
        const int32_t reference = LoadI32(value.data());
        want.isNull = reference == 0 || (reference < 0 && emptyFlag);
      } else if (f.DataType() == DataType::Boolean) {
        StoreU16(want.value.data(), LoadU16(value.data()) != 0 ? 1 : 0);
      }
    }
    for (size_t j = 0; j < fields.size(); ++j) {
      bool isNull = false;
      std::vector<uint8_t> got(size(fields[j]));
      GetRecordFieldValue(fields[j], record.data(), isNull, got.data());
      ASSERT_EQ(model[j].isNull, isNull) << "step " << step << " field " << fields[j].Name();
      ASSERT_EQ(model[j].value, got) << "step " << step << " field " << fields[j].Name();
    }
    // The status byte and the record number belong to no field.
    ASSERT_EQ(std::vector<uint8_t>(5, 0), std::vector<uint8_t>(record.begin(), record.begin() + 5));
  }
}

}  // namespace
