// Table-definition checks: every rule with the error it raises and the
// field or index it names, and what the checks complete in place (names,
// sizes, offsets, key lengths).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/TableDefinitionChecks.h"

namespace {

// Sets the number, name, type, subtype and declared size; decimals, constraints, the calculated
// flag and the record offset stay as the descriptor's constructor leaves them, so a case that
// needs them sets them afterwards.
TFieldDescriptor Field(uint16_t number, const std::string& name, uint8_t type, uint8_t size = 0,
                       uint8_t subType = 0) {
  TFieldDescriptor f;
  f.SetFieldNumber(number);
  f.SetName(name);
  f.SetDataType(type);
  f.SetSubType(subType);
  f.SetDeclaredSize(size);
  return f;
}

// Writes all the key slots, filling those past the list with 0, so a shorter key leaves nothing of
// the previous one behind. Zeros inside the list are passed on as they are, which is how the cases
// build keys with a gap such as 1, 0, 3.
void SetKeyFields(TIndexDescriptor& index, std::vector<uint16_t> numbers) {
  // Numbers beyond MaxKeyFields would be dropped without notice, as the loop is bounded by the
  // slots and not by the list.
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k)
    index.SetFieldNumber(k, k < int(numbers.size()) ? numbers[k] : 0);
}

// A sound definition each case damages in one place: Id integer, Name
// string(20), Notes memo, Amount BCD(2); primary key Id, one unique
// secondary index ByName, a text index over Name and Notes.
struct TDefinition {
  // The password cases switch this on together with the password they try; the sound definition
  // passes with both left alone.
  bool encrypted = false;
  std::string password;
  // The smallest size shown to pass is 64; 63 raises the BLOB limit error.
  uint16_t blobBlockSize = 512;
  // -1 is still accepted, -2 is refused with the same error code as too many fields.
  int32_t lastAutoInc = 0;
  uint16_t languageId = 0;
  uint16_t sortId = 0;
  std::vector<TFieldDescriptor> fields;
  // Slot 0 is the primary index, the secondary indexes start at slot 1 and the text index has a
  // slot of its own at IndexNumber::Text.
  TIndexDefinitions indexes{};
  // Counts the secondary indexes alone: it is 1 here although three slots are filled. A case that
  // adds a secondary index has to raise it too.
  uint8_t indexCount = 1;
  // With this set, a primary key that has no usable field turns into the internal index; without
  // it the same key raises an error.
  bool allowInternalPrimary = true;
  bool allowCalculated = false;

  // Key fields are given by field number, not by position in the vector: number 2 is Name, held in
  // fields[1].
  TDefinition() {
    fields = {Field(1, "Id", DataType::Integer), Field(2, "Name", DataType::String, 20),
              Field(3, "Notes", DataType::Blob, 0, SubType::Memo), Field(4, "Amount", DataType::Bcd)};
    // Field() takes no decimals, so the BCD scale is set here.
    fields[3].SetDeclaredDecimals(2);
    SetKeyFields(indexes[0], {1});
    indexes[1].SetName("ByName");
    indexes[1].SetUnique(true);
    SetKeyFields(indexes[1], {2});
    SetKeyFields(indexes[IndexNumber::Text], {2, 3});
  }

  // Builds the checker anew on each call, so a language or sort order changed by a case takes
  // effect. The checks edit fields and indexes in place, and the tests read the completed values
  // from this object afterwards, even when the call has thrown.
  void Validate() {
    TTableDefinitionChecks checks("TestDB", "Holders", languageId, sortId);
    checks.ValidateTableDefinition(encrypted, password, blobBlockSize, lastAutoInc, fields, indexes,
                                   indexCount, allowInternalPrimary, allowCalculated);
  }
};

// One way to break the sound definition and the error expected from it. An empty field or index
// means that the error must name none; the text index cases expect a field but no index name.
struct TFailureCase {
  const char* what;
  std::function<void(TDefinition&)> damage;
  uint16_t code;
  std::string field;
  std::string index;
};

class DefinitionFailure : public ::testing::TestWithParam<TFailureCase> {};

// Each case starts from a fresh definition, since both the damage and the checks change it. The
// code and all four context values are compared, so a rule that fires for the wrong field or index
// does not pass.
TEST_P(DefinitionFailure, RaisesTheFirstFailedRuleWithItsContext) {
  const TFailureCase& c = GetParam();
  TDefinition d;
  c.damage(d);
  try {
    d.Validate();
    // FAIL returns from the test body, so this line is reached just when Validate() raised
    // nothing.
    FAIL() << c.what << ": no error raised";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(c.code, e.ErrorCode()) << c.what;
    EXPECT_EQ("TestDB", e.ErrorDatabase()) << c.what;
    EXPECT_EQ("Holders", e.ErrorTable()) << c.what;
    EXPECT_EQ(c.field, e.ErrorField()) << c.what;
    EXPECT_EQ(c.index, e.ErrorIndex()) << c.what;
  }
}

// 40 characters: 26 letters, 10 digits and 4 more letters. Its first 30 end in "0123", and the
// 31st is "4".
const std::string k40 = "Abcdefghijklmnopqrstuvwxyz0123456789WXYZ";

// Several cases pin the order of the rules as well as the rules. With the same bad field, 33
// secondary indexes are reported before it, but 31 are reported after it, so the index count is
// tested on both sides of the field checks. The tests are named by position because a test name
// cannot hold the blanks and punctuation of the descriptions; a case inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, DefinitionFailure,
    ::testing::Values(
        // Table options.
        TFailureCase{"16-character password",
                     [](TDefinition& d) { d.encrypted = true, d.password = "0123456789abcdef"; },
                     ZEFTAR_INVALIDPASSWORD, "", ""},
        TFailureCase{"blank password", [](TDefinition& d) { d.encrypted = true, d.password = "  "; },
                     ZEFTAR_INVALIDPASSWORD, "", ""},
        TFailureCase{"unknown language", [](TDefinition& d) { d.languageId = 0x7FFF; },
                     ZEFTAR_CANNOTLOADLDDRV, "", ""},
        TFailureCase{"sort order the language lacks", [](TDefinition& d) { d.languageId = 0x0409, d.sortId = 1; },
                     ZEFTAR_CANNOTLOADLDDRV, "", ""},
        TFailureCase{"1025 fields",
                     [](TDefinition& d) {
                       // The text index still names fields 2 and 3, which become integers here and
                       // would be refused on their own; the expected code shows that the field
                       // count is tested earlier.
                       d.fields.clear();
                       for (uint16_t i = 1; i <= 1025; ++i)
                         d.fields.push_back(Field(i, "F" + std::to_string(i), DataType::Integer));
                     },
                     ZEFTAR_FLDLIMIT, "", ""},
        TFailureCase{"last auto-increment value -2", [](TDefinition& d) { d.lastAutoInc = -2; },
                     ZEFTAR_FLDLIMIT, "", ""},
        TFailureCase{"33 secondary indexes, before a bad field",
                     [](TDefinition& d) { d.indexCount = 33, d.fields[1].SetDataType(0); },
                     ZEFTAR_INDEXLIMIT, "", ""},
        TFailureCase{"31 secondary indexes, after a bad field",
                     [](TDefinition& d) { d.indexCount = 31, d.fields[1].SetDataType(0); },
                     ZEFTAR_INVALIDFLDTYPE, "Name", ""},
        TFailureCase{"31 secondary indexes", [](TDefinition& d) { d.indexCount = 31; }, ZEFTAR_INDEXLIMIT, "",
                     ""},
        TFailureCase{"BLOB block size 63", [](TDefinition& d) { d.blobBlockSize = 63; }, ZEFTAR_BLOBLIMIT, "",
                     ""},
        // Fields.
        TFailureCase{"empty name", [](TDefinition& d) { d.fields[1].SetName("   "); }, ZEFTAR_INVALIDFIELDNAME,
                     "", ""},
        TFailureCase{"name starting with a digit", [](TDefinition& d) { d.fields[1].SetName("2nd"); },
                     ZEFTAR_INVALIDFIELDNAME, "2nd", ""},
        TFailureCase{"name starting with a blank-trimmed symbol", [](TDefinition& d) { d.fields[1].SetName(" $x"); },
                     ZEFTAR_INVALIDFIELDNAME, "$x", ""},
        TFailureCase{"names equal but for case, named at the first",
                     [](TDefinition& d) { d.fields[0].SetName("name"), d.fields[1].SetName(" NAME"); },
                     ZEFTAR_INVALIDFIELDNAME, "name", ""},
        TFailureCase{"names equal after cutting to 30, named at the second",
                     [](TDefinition& d) {
                       d.fields[0].SetName(k40);
                       // The two names differ at character 31, "4" against "-", and clash once
                       // both are cut to 30. The error carries the cut name.
                       d.fields[1].SetName(k40.substr(0, 30) + "-");
                     },
                     ZEFTAR_INVALIDFIELDNAME, k40.substr(0, 30), ""},
        TFailureCase{"two fields numbered 2", [](TDefinition& d) { d.fields[2].SetFieldNumber(2); },
                     ZEFTAR_INVALIDFLDTYPE, "Name", ""},
        TFailureCase{"data type 0", [](TDefinition& d) { d.fields[3].SetDataType(0); }, ZEFTAR_INVALIDFLDTYPE,
                     "Amount", ""},
        TFailureCase{"string of size 0", [](TDefinition& d) { d.fields[1].SetDeclaredSize(0); },
                     ZEFTAR_INVALIDFLDTYPE, "Name", ""},
        TFailureCase{"string of size 251", [](TDefinition& d) { d.fields[1].SetDeclaredSize(251); },
                     ZEFTAR_INVALIDFLDTYPE, "Name", ""},
        TFailureCase{"bytes of size 0", [](TDefinition& d) { d.fields.push_back(Field(5, "Raw", DataType::Bytes)); },
                     ZEFTAR_INVALIDFLDTYPE, "Raw", ""},
        TFailureCase{"second byte type of size 0",
                     [](TDefinition& d) { d.fields.push_back(Field(5, "Raw", DataType::Type15)); },
                     ZEFTAR_INVALIDFLDTYPE, "Raw", ""},
        TFailureCase{"integer default that is no number", [](TDefinition& d) { d.fields[0].SetDefaultValue("abc"); },
                     ZEFTAR_INVALIDVCHKSTRUCT, "Id", ""},
        TFailureCase{"integer minimum out of range", [](TDefinition& d) { d.fields[0].SetMinValue("99999999999"); },
                     ZEFTAR_INVALIDVCHKSTRUCT, "Id", ""},
        TFailureCase{"date maximum that is no date",
                     [](TDefinition& d) {
                       d.fields.push_back(Field(5, "Born", DataType::Date));
                       // A date limit may be the word CURRENT_DATE, as LimitsThatPass shows, but
                       // not its counterpart for the time.
                       d.fields.back().SetMaxValue("CURRENT_TIME");
                     },
                     ZEFTAR_INVALIDVCHKSTRUCT, "Born", ""},
        TFailureCase{"calculated field in a table", [](TDefinition& d) { d.fields[3].SetCalculated(true); },
                     ZEFTAR_INVALIDFLDTYPE, "Amount", ""},
        // Indexes.
        TFailureCase{"secondary index without a name", [](TDefinition& d) { d.indexes[1].SetName(" "); },
                     ZEFTAR_INVALIDINDEXNAME, "", ""},
        TFailureCase{"secondary index name starting with a digit", [](TDefinition& d) { d.indexes[1].SetName("1st"); },
                     ZEFTAR_INVALIDINDEXNAME, "", "1st"},
        TFailureCase{"two secondary indexes named alike",
                     [](TDefinition& d) {
                       // Slot 2 has to be counted, and is a copy of a sound index, so that the
                       // name is its one fault. " BYNAME " equals "ByName" once trimmed and
                       // compared without case; the error gives the first spelling.
                       d.indexCount = 2;
                       d.indexes[2] = d.indexes[1];
                       d.indexes[2].SetName(" BYNAME ");
                     },
                     ZEFTAR_INDEXEXISTS, "", "ByName"},
        TFailureCase{"primary key over a missing field without an internal primary index",
                     [](TDefinition& d) { d.allowInternalPrimary = false, SetKeyFields(d.indexes[0], {99}); },
                     ZEFTAR_INVALIDIDXDESC, "99", "Primary"},
        TFailureCase{"primary index without key fields and no internal one allowed",
                     [](TDefinition& d) { d.allowInternalPrimary = false, SetKeyFields(d.indexes[0], {}); },
                     ZEFTAR_INVALIDKEY, "", "Primary"},
        TFailureCase{"secondary key over a missing field", [](TDefinition& d) { SetKeyFields(d.indexes[1], {2, 99}); },
                     ZEFTAR_INVALIDIDXDESC, "99", "ByName"},
        TFailureCase{"key fields 1, 0, 3", [](TDefinition& d) { SetKeyFields(d.indexes[1], {1, 0, 3}); },
                     ZEFTAR_INVALIDIDXDESC, "0", "ByName"},
        TFailureCase{"a gap further on", [](TDefinition& d) { SetKeyFields(d.indexes[1], {1, 0, 0, 0, 2}); },
                     ZEFTAR_INVALIDIDXDESC, "0", "ByName"},
        TFailureCase{"BLOB key field", [](TDefinition& d) { SetKeyFields(d.indexes[1], {2, 3}); },
                     ZEFTAR_SEARCHCOLREQD, "Notes", "ByName"},
        TFailureCase{"BLOB primary key field", [](TDefinition& d) { SetKeyFields(d.indexes[0], {3}); },
                     ZEFTAR_SEARCHCOLREQD, "Notes", "Primary"},
        TFailureCase{"key of 606 bytes",
                     [](TDefinition& d) {
                       // A string(200) takes 201 bytes in the record and 202 in a key, so three of
                       // them make 606. Two, at 404 bytes, pass in KeyLengthsAtTheLimit.
                       for (uint16_t n = 5; n <= 7; ++n)
                         d.fields.push_back(Field(n, "S" + std::to_string(n), DataType::String, 200));
                       SetKeyFields(d.indexes[1], {5, 6, 7});
                     },
                     ZEFTAR_INVALIDKEY, "", "ByName"},
        TFailureCase{"secondary index without key fields", [](TDefinition& d) { SetKeyFields(d.indexes[1], {}); },
                     ZEFTAR_INVALIDKEY, "", "ByName"},
        TFailureCase{"text index over an integer", [](TDefinition& d) { SetKeyFields(d.indexes[32], {2, 1}); },
                     ZEFTAR_SEARCHCOLREQD, "Id", ""},
        TFailureCase{"text index over a binary BLOB",
                     [](TDefinition& d) {
                       // The subtype decides: a memo, such as Notes in the sound definition, is
                       // accepted in the text index, a graphic is not.
                       d.fields.push_back(Field(5, "Photo", DataType::Blob, 0, SubType::Graphic));
                       SetKeyFields(d.indexes[32], {5});
                     },
                     ZEFTAR_SEARCHCOLREQD, "Photo", ""},
        TFailureCase{"text index over a missing field", [](TDefinition& d) { SetKeyFields(d.indexes[32], {2, 99}); },
                     ZEFTAR_INVALIDIDXDESC, "99", ""}),
    [](const ::testing::TestParamInfo<TFailureCase>& info) { return "case" + std::to_string(info.index); });

// Starts from values the checks must overwrite, so that a completed value cannot be mistaken for
// one that was already there.
TEST(DefinitionChecks, TheSoundDefinitionPassesAndIsCompleted) {
  TDefinition d;
  d.fields[0].SetDeclaredSize(10);      // an integer has no declared size
  d.fields[0].SetDeclaredDecimals(3);   // nor decimals
  d.fields[1].SetName("  Name\t");
  // The primary index keeps neither a name nor a non-unique flag: both are reset, whatever the
  // caller sets.
  d.indexes[0].SetName("Whatever");
  d.indexes[0].SetUnique(false);
  // Page numbers left in a descriptor are cleared, so 7, 8 and 9 must come back as 0.
  d.indexes[1].SetRootPage(7);
  d.indexes[1].SetFirstFreePage(8);
  d.indexes[1].SetDataRootPage(9);
  d.Validate();

  EXPECT_EQ(0, d.fields[0].DeclaredSize());
  EXPECT_EQ(0, d.fields[0].DeclaredDecimals());
  EXPECT_EQ(4, d.fields[0].PhysicalSize());
  EXPECT_EQ("Name", d.fields[1].Name());
  // A string needs one byte more than its declared size: 20 + 1.
  EXPECT_EQ(21, d.fields[1].PhysicalSize());
  EXPECT_EQ(8, d.fields[2].PhysicalSize());
  EXPECT_EQ(34, d.fields[3].PhysicalSize());
  EXPECT_EQ(2, d.fields[3].PhysicalDecimals());
  // 9, then 4 + 1, 21 + 1, 8 + 1.
  EXPECT_EQ(9, d.fields[0].RecordOffset());
  EXPECT_EQ(14, d.fields[1].RecordOffset());
  EXPECT_EQ(36, d.fields[2].RecordOffset());
  EXPECT_EQ(45, d.fields[3].RecordOffset());

  // Errors call this index "Primary" all the same, as the failure cases expect.
  EXPECT_EQ("", d.indexes[0].Name());
  EXPECT_TRUE(d.indexes[0].Unique());
  EXPECT_EQ(1, d.indexes[0].FieldCount());
  // A key field takes its physical size plus one byte: 4 + 1 for Id, and 21 + 1 for Name in the
  // unique ByName below.
  EXPECT_EQ(5, d.indexes[0].KeyLength());
  EXPECT_EQ(22, d.indexes[1].KeyLength());
  EXPECT_EQ(0u, d.indexes[1].RootPage());
  EXPECT_EQ(0u, d.indexes[1].FirstFreePage());
  EXPECT_EQ(0u, d.indexes[1].DataRootPage());
  EXPECT_EQ(2, d.indexes[IndexNumber::Text].FieldCount());
  // Not the sum of its fields, which would be 22 + 9 = 31.
  EXPECT_EQ(68, d.indexes[IndexNumber::Text].KeyLength());
}

// An auto-increment field lies outside the running layout: Id gets offset 5, where its 4 bytes end
// just before the first ordinary field at 9. It adds nothing to the offsets after it, so Ratio
// follows Count directly: 9 + 22 = 31, then 31 + 5 = 36.
TEST(DefinitionChecks, OffsetsSkipTheAutoIncrementField) {
  TDefinition d;
  d.fields = {Field(1, "Name", DataType::String, 20), Field(2, "Count", DataType::Integer),
              Field(3, "Id", DataType::Integer, 0, SubType::AutoInc), Field(4, "Ratio", DataType::Float)};
  // The old text index would now point at two integer fields and be refused, so all indexes go.
  d.indexes = {};
  d.indexCount = 0;
  d.Validate();
  EXPECT_EQ(9, d.fields[0].RecordOffset());
  EXPECT_EQ(31, d.fields[1].RecordOffset());
  EXPECT_EQ(5, d.fields[2].RecordOffset());
  EXPECT_EQ(36, d.fields[3].RecordOffset());
  // No key fields: the internal primary index.
  EXPECT_EQ(0, d.indexes[0].KeyLength());
}

// The accepted side of the limits in the failure cases: a password of 15 characters against 16, a
// block size of 64 against 63, a string of 250 against 251, 30 secondary indexes against 31.
TEST(DefinitionChecks, LimitsThatPass) {
  TDefinition d;
  d.encrypted = true;
  d.password = "  0123456789abcde  ";  // 15 once trimmed
  d.blobBlockSize = 64;
  d.lastAutoInc = -1;
  d.languageId = 0x0407;  // German, phone-book order
  d.sortId = 1;
  d.fields[1].SetDeclaredSize(250);
  d.fields[0].SetDefaultValue("-12");
  d.fields.push_back(Field(5, "Born", DataType::Date));
  d.fields.back().SetMinValue("CURRENT_DATE");
  d.fields.back().SetMaxValue("2030-12-31");
  // A first character whose upper case is an identifier start: 0xFF becomes
  // 0x9F.
  d.fields.push_back(Field(6, "\xFFx", DataType::Boolean));
  d.fields.back().SetDefaultValue("true");
  d.indexCount = 30;
  // Fills slots 2 to 30 with copies of ByName. Sharing key fields is allowed, sharing a name is
  // not, hence the new name for each.
  for (int e = 2; e <= 30; ++e) {
    d.indexes[e] = d.indexes[1];
    d.indexes[e].SetName("Ix" + std::to_string(e));
  }
  EXPECT_NO_THROW(d.Validate());
  EXPECT_EQ(251, d.fields[1].PhysicalSize());
}

TEST(DefinitionChecks, NamesAreCutToThirtyCharacters) {
  TDefinition d;
  // A length byte of 40 as an older writer may have left it.
  d.fields[1].Data()[2] = 40;
  // Writes the raw descriptor instead of calling SetName, as the length byte must claim more than
  // the 30 characters present. The length is at byte 2 and the text starts at byte 3.
  std::memcpy(d.fields[1].Data() + 3, k40.data(), 30);
  d.Validate();
  // The stored byte itself must be corrected, not just the string that Name() returns.
  EXPECT_EQ(30, d.fields[1].Data()[2]);
  EXPECT_EQ(k40.substr(0, 30), d.fields[1].Name());
}

TEST(DefinitionChecks, KeyLengthsAtTheLimit) {
  TDefinition d;
  d.fields.push_back(Field(5, "A", DataType::String, 200));
  d.fields.push_back(Field(6, "B", DataType::String, 200));
  SetKeyFields(d.indexes[1], {5, 6});
  d.indexCount = 2;
  d.indexes[2] = d.indexes[1];
  d.indexes[2].SetName("ByAB");
  // Uniqueness is the one difference in the key: an index that is not unique has 4 bytes more, 404
  // + 4 = 408 against 404.
  d.indexes[2].SetUnique(false);
  // BCD keys are the 8-byte currency image.
  SetKeyFields(d.indexes[0], {4});
  d.Validate();
  EXPECT_EQ(404, d.indexes[1].KeyLength());
  EXPECT_EQ(408, d.indexes[2].KeyLength());
  // 8 + 1, although the same field takes 34 bytes in the record.
  EXPECT_EQ(9, d.indexes[0].KeyLength());
}

TEST(DefinitionChecks, APrimaryKeyOverAMissingFieldBecomesTheInternalIndex) {
  TDefinition d;
  // The first key field is already missing, so no field is kept, and field 1 after it does not
  // rescue the key. With allowInternalPrimary off, a missing field raises an error instead.
  SetKeyFields(d.indexes[0], {99, 1});
  d.Validate();
  EXPECT_EQ(0, d.indexes[0].KeyLength());
  EXPECT_EQ(0, d.indexes[0].FieldCount());

  // A key cut short keeps the fields walked and names no others, so the
  // stored descriptor agrees with its own field count.
  TDefinition e;
  // The walk stops at 99, so field 2 is dropped although it exists. What remains is a key over Id
  // alone, of 4 + 1 = 5 bytes.
  SetKeyFields(e.indexes[0], {1, 99, 2});
  e.Validate();
  EXPECT_EQ(1, e.indexes[0].FieldCount());
  EXPECT_EQ(5, e.indexes[0].KeyLength());
  EXPECT_EQ(1, e.indexes[0].FieldNumber(0));
  EXPECT_EQ(0, e.indexes[0].FieldNumber(1));
  EXPECT_EQ(0, e.indexes[0].FieldNumber(2));
}

TEST(DefinitionChecks, ResultColumnsMayBeCalculatedAndKeepTheirOffsets) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Id", DataType::Integer), Field(2, "Total", DataType::Float)};
  // 77 and 123 are offsets the layout would not produce here (it starts at 9), so finding them
  // again proves that they were left alone.
  fields[0].SetRecordOffset(77);
  fields[1].SetCalculated(true);
  fields[1].SetRecordOffset(123);
  TTableDefinitionChecks checks("TestDB", "Result", 0, 0);
  // The first argument admits calculated fields, the last one asks for offsets. Sizes are
  // completed either way.
  checks.ValidateFieldDefinitions(true, fields, false);
  EXPECT_EQ(77, fields[0].RecordOffset());
  EXPECT_EQ(123, fields[1].RecordOffset());
  EXPECT_EQ(8, fields[1].PhysicalSize());
  // With offsets, a calculated column still gets none.
  checks.ValidateFieldDefinitions(true, fields, true);
  EXPECT_EQ(9, fields[0].RecordOffset());
  EXPECT_EQ(123, fields[1].RecordOffset());
}

// The checks are not all-or-nothing: each field is completed before the next one is looked at, and
// a failure undoes nothing. A caller that catches the error holds a partly edited definition.
TEST(DefinitionChecks, FieldsCheckedBeforeTheFailingOneKeepTheirEdits) {
  TDefinition d;
  d.fields[0].SetName("  Id  ");
  d.fields[2].SetDataType(0);
  EXPECT_THROW(d.Validate(), EZEFTAREngineError);
  EXPECT_EQ("Id", d.fields[0].Name());
  EXPECT_EQ(9, d.fields[0].RecordOffset());
  EXPECT_EQ(14, d.fields[1].RecordOffset());
  // Amount comes after the failing field and was not reached; in a sound definition its offset
  // would be 45.
  EXPECT_EQ(0, d.fields[3].RecordOffset());
}

TEST(DefinitionChecks, NamesCompareInTheTablesCollation) {
  // Outside byte order, upper and lower case of accented letters are
  // matched by the locale, not by the fixed byte table.
  TDefinition d;
  d.languageId = 0x0407;
  // A hex escape takes in every hex digit that follows it, so a name whose next letter is one of A
  // to F would need its literal split there.
  d.fields[1].SetName("\xC4rger");      // Ärger
  d.fields[3].SetName("\xE4RGER");      // äRGER
  EXPECT_EQ(ZEFTAR_INVALIDFIELDNAME, [&] {
    try {
      d.Validate();
    } catch (const EZEFTAREngineError& e) {
      return e.ErrorCode();
    }
    // Stands for no error raised. The cast is needed because the lambda has no declared return
    // type, so both returns must have the same one.
    return uint16_t(0);
  }());
}

}  // namespace
