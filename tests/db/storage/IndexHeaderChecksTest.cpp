// Index header checks: validation refuses a damaged header as a table opens;
// verification reports every fault and, when repairing, mends the header.
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "tests/db/storage/IndexTestSupport.h"

namespace {

using THeaderEdit = std::function<void(TIndexHeader&)>;

// Reads the header from the disk rather than through TIndexFile, so tests start from the bytes
// really stored. The block starts zeroed, so a file shorter than a header yields zero bytes for
// the rest instead of stack contents.
TIndexHeader LoadHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t block[TIndexHeader::Size] = {};
  in.read(reinterpret_cast<char*>(block), sizeof block);
  TIndexHeader h;
  h.CopyFrom(block);
  return h;
}

// Overwrites only the header at the start of an existing file. Opening with both in and out keeps
// the pages behind it, where out alone would truncate the file. The stream closes on return, so
// the bytes are written out before a caller asks an open TIndexFile to look again.
void StoreHeader(const std::string& path, const TIndexHeader& h) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(h.Data()), TIndexHeader::Size);
}

// Writes all MaxKeyFields slots and zeroes those past the given numbers, so an empty list leaves
// no key fields at all. Field count and key length are not touched: a case that wants them to
// agree with the new fields must set them itself, or verification reports them as further faults.
void SetFields(TIndexDescriptor& d, std::vector<uint16_t> numbers) {
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k)
    d.SetFieldNumber(k, k < int(numbers.size()) ? numbers[k] : 0);
}

// A table with a primary index on Number, the secondary indexes ByName
// (slot 1) and ByNumber (slot 2), a text index on Name and Memo, and room
// for pages 1 to 4.
class IndexHeaderChecksTest : public ::testing::Test {
 protected:
  // Builds a real index file through TIndexFile, then reads its header back and completes it by
  // hand. The result is kept in sound, the starting point for the edits in the tests below, and is
  // also what the file holds.
  IndexHeaderChecksTest() {
    table.settings.PrivateDir = dir.path().string();
    name_ = table.AddField(DataType::String, 20, "Name");
    number_ = table.AddField(DataType::Integer, 0, "Number");
    blob_ = table.AddField(DataType::Blob, 0, "Photo");
    memo_ = table.AddField(DataType::Blob, 0, "Memo");
    // The subtype is what sets memo_ apart from blob_: a text index may hold the memo, while the
    // plain BLOB is refused there.
    table.fields[memo_ - 1].SetSubType(SubType::Memo);
    wide_ = table.AddField(DataType::String, 250, "Wide");
    short_ = table.AddField(DataType::String, 15, "Short");

    TIndexFile f(table);
    f.SetFileName(path);
    f.CreateFile();
    f.AddPrimaryIndex(MakeDefinition(table, "", {number_}, true));
    f.AddSecondaryIndex(MakeDefinition(table, "ByName", {name_}));
    f.AddSecondaryIndex(MakeDefinition(table, "ByNumber", {number_}));
    f.WriteHeader(true);
    f.Close();
    sound = LoadHeader(path);
    // The text index exists in the header only; no pages are built for it. Its field count is set
    // along with the fields so that verification finds nothing to report in the sound header.
    TIndexDescriptor& text = sound.Descriptor(IndexNumber::Text);
    SetFields(text, {name_, memo_});
    text.SetFieldCount(2);
    // Page numbers must stay below this one, so 4 is the last valid page and 5 the first invalid
    // one. ByName gets root page 4, the highest allowed, so lowering the next page number to 4 is
    // enough to damage the header.
    sound.SetNextPageNumber(5);
    sound.Descriptor(1).SetRootPage(4);
    StoreHeader(path, sound);
  }

  // Bytes a field takes in a key: its physical size and one more. Short gives 17, Name 22, Number
  // 5 and Wide 252. The stored key length is the sum over the fields plus 4, so ByName stores 22 +
  // 4 = 26 and ByNumber 5 + 4 = 9.
  uint32_t KeyBytes(uint16_t field) const { return table.fields[field - 1].PhysicalSize() + 1u; }

  // One edit and the error code that validation must give for it, 0 meaning that the header
  // passes. The text in what only labels a failed expectation.
  struct TValidationCase {
    const char* what;
    THeaderEdit edit;
    uint16_t code;
  };
  // Edits of the sound header and what validation makes of each.
  std::vector<TValidationCase> ValidationCases() {
    // Edits apply to a copy of sound, so cases do not build on each other. Some capture this for
    // the field numbers, so the list must not outlive the fixture. The test that follows a pass
    // with another header pairs each passing case with the whole list, so a new passing case adds
    // a full round there.
    return {
        {"sound", [](TIndexHeader&) {}, 0},
        {"old version", [](TIndexHeader& h) { h.SetVersion(4); }, ZEFTAR_OLDVERSION},
        {"named primary", [](TIndexHeader& h) { h.Descriptor(0).SetName("P"); }, ZEFTAR_HEADERCORRUPT},
        {"primary not unique", [](TIndexHeader& h) { h.Descriptor(0).SetUnique(false); }, ZEFTAR_HEADERCORRUPT},
        {"internal primary",
         [](TIndexHeader& h) {
           // A primary descriptor without fields passes only together with the internal flag. The
           // same cleared descriptor without the flag is refused by the last case in this list.
           h.Descriptor(0).Clear();
           h.SetInternalPrimaryIndex(true);
         },
         0},
        {"internal primary stops at a missing field",
         [this](TIndexHeader& h) {
           h.Descriptor(0).Clear();
           // Field 99 does not exist, and the walk over the key fields ends there, so name_ behind
           // it does not count and the primary still has no fields, as the internal flag requires.
           // In a secondary index a missing field is refused instead.
           SetFields(h.Descriptor(0), {99, name_});
           h.SetInternalPrimaryIndex(true);
         },
         0},
        {"primary without fields", [](TIndexHeader& h) { SetFields(h.Descriptor(0), {}); }, ZEFTAR_HEADERCORRUPT},
        {"name starts with a digit", [](TIndexHeader& h) { h.Descriptor(1).SetName("1st"); }, ZEFTAR_HEADERCORRUPT},
        {"empty name", [](TIndexHeader& h) { h.Descriptor(1).SetName("  "); }, ZEFTAR_HEADERCORRUPT},
        {"name starts with a dash", [](TIndexHeader& h) { h.Descriptor(1).SetName("-X"); }, ZEFTAR_HEADERCORRUPT},
        // 255 is upper-cased to 159 before the check.
        {"name starts with 255", [](TIndexHeader& h) { h.Descriptor(1).SetName("\xFFX"); }, 0},
        {"name starts with 128", [](TIndexHeader& h) { h.Descriptor(1).SetName("\x80X"); }, 0},
        {"leading blanks are trimmed", [](TIndexHeader& h) { h.Descriptor(1).SetName("  _x"); }, 0},
        {"duplicate name", [](TIndexHeader& h) { h.Descriptor(2).SetName(" byname "); }, ZEFTAR_HEADERCORRUPT},
        // Names compare trimmed of every byte up to a blank and upper-cased by
        // the fixed Windows-1252 table, letters past ASCII included.
        {"duplicate name trimmed of controls", [](TIndexHeader& h) { h.Descriptor(2).SetName("ByName\x01\t"); },
         ZEFTAR_HEADERCORRUPT},
        {"leading controls are trimmed", [](TIndexHeader& h) { h.Descriptor(1).SetName("\x01\t_x"); }, 0},
        {"duplicate accented names",
         [](TIndexHeader& h) {
           // The two names differ in case only. The first letters, C4 and E4, lie 32 apart like
           // ASCII pairs, but 8A and 9A lie only 16 apart, so folding by a fixed distance would
           // miss this duplicate.
           h.Descriptor(1).SetName("\xC4nderung\x8A");
           h.Descriptor(2).SetName("\xE4NDERUNG\x9A");
         },
         ZEFTAR_HEADERCORRUPT},
        {"duplicate of a later slot", [](TIndexHeader& h) { h.Descriptor(1).SetName("BYNUMBER"); },
         ZEFTAR_HEADERCORRUPT},
        // Division and multiplication signs sit where a case pair would.
        {"signs are no case pair",
         [](TIndexHeader& h) {
           // F7 and D7 are 32 apart, just like a lower-case and upper-case letter, so folding by
           // distance would wrongly make these names equal.
           h.Descriptor(1).SetName("X\xF7");
           h.Descriptor(2).SetName("X\xD7");
         },
         0},
        {"names of different length", [](TIndexHeader& h) { h.Descriptor(2).SetName("BYNAMES"); }, 0},
        // Case mapping ends at a zero byte inside a name; what follows compares exactly.
        {"duplicate around a zero byte",
         [](TIndexHeader& h) {
           // The explicit length of 5 keeps the zero byte and the two letters after it; built from
           // the bare literal, the string would end at "Ab". Here "Ab" and "aB" fold to the same
           // letters and "cd" matches exactly, which makes a duplicate.
           h.Descriptor(1).SetName(std::string("Ab\0cd", 5));
           h.Descriptor(2).SetName(std::string("aB\0cd", 5));
         },
         ZEFTAR_HEADERCORRUPT},
        {"case past a zero byte counts",
         [](TIndexHeader& h) {
           // The parts before the zero byte are equal, so only "cd" against "CD" keeps the names
           // apart.
           h.Descriptor(1).SetName(std::string("Ab\0cd", 5));
           h.Descriptor(2).SetName(std::string("Ab\0CD", 5));
         },
         0},
        {"zero byte against a letter",
         [](TIndexHeader& h) {
           // Both names have five bytes and differ in the third alone, so the zero byte must take
           // part in the comparison like any other.
           h.Descriptor(1).SetName(std::string("Ab\0cd", 5));
           h.Descriptor(2).SetName(std::string("AbXcd", 5));
         },
         0},
        {"stored key length 526", [](TIndexHeader& h) { h.Descriptor(1).SetKeyLength(526); }, 0},
        {"stored key length above 526", [](TIndexHeader& h) { h.Descriptor(1).SetKeyLength(527); },
         ZEFTAR_HEADERCORRUPT},
        {"text index on a long string", [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {wide_}); }, 0},
        {"17 key fields", [](TIndexHeader& h) { h.Descriptor(2).SetFieldCount(17); }, ZEFTAR_HEADERCORRUPT},
        {"gap in key fields", [this](TIndexHeader& h) { SetFields(h.Descriptor(1), {name_, 0, number_}); },
         ZEFTAR_HEADERCORRUPT},
        {"missing field", [this](TIndexHeader& h) { SetFields(h.Descriptor(1), {name_, 99}); }, ZEFTAR_HEADERCORRUPT},
        {"BLOB key field", [this](TIndexHeader& h) { SetFields(h.Descriptor(1), {blob_}); }, ZEFTAR_HEADERCORRUPT},
        {"key of 504 bytes", [this](TIndexHeader& h) { SetFields(h.Descriptor(1), {wide_, wide_}); }, 0},
        {"key above 522 bytes", [this](TIndexHeader& h) { SetFields(h.Descriptor(1), {wide_, wide_, name_}); },
         ZEFTAR_HEADERCORRUPT},
        {"secondary without fields", [](TIndexHeader& h) { SetFields(h.Descriptor(2), {}); }, ZEFTAR_HEADERCORRUPT},
        {"last valid root page", [](TIndexHeader& h) { h.Descriptor(2).SetRootPage(4); }, 0},
        {"root page past the file", [](TIndexHeader& h) { h.Descriptor(2).SetRootPage(5); }, ZEFTAR_HEADERCORRUPT},
        {"free page past the file", [](TIndexHeader& h) { h.Descriptor(0).SetFirstFreePage(9); },
         ZEFTAR_HEADERCORRUPT},
        {"data page past the file", [](TIndexHeader& h) { h.Descriptor(1).SetDataRootPage(5); },
         ZEFTAR_HEADERCORRUPT},
        {"text index on a number", [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {number_}); },
         ZEFTAR_HEADERCORRUPT},
        {"text index on a plain BLOB", [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {blob_}); },
         ZEFTAR_HEADERCORRUPT},
        {"text index on a missing field", [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {name_, 99}); },
         ZEFTAR_HEADERCORRUPT},
        {"gap in the text index", [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {0, memo_}); },
         ZEFTAR_HEADERCORRUPT},
        {"text index with 17 fields", [](TIndexHeader& h) { h.Descriptor(32).SetFieldCount(17); },
         ZEFTAR_HEADERCORRUPT},
        {"text index root past the file", [](TIndexHeader& h) { h.Descriptor(32).SetRootPage(5); },
         ZEFTAR_HEADERCORRUPT},
        // Neither the deleted-records descriptor nor the slots past the count are looked at.
        {"garbage in descriptor 31",
         [](TIndexHeader& h) {
           SetFields(h.Descriptor(31), {99});
           // Page 77 is far past the next page number of 5 and would be refused in a descriptor
           // that is checked.
           h.Descriptor(31).SetRootPage(77);
         },
         0},
        {"garbage past the count",
         [](TIndexHeader& h) {
           h.Descriptor(3).SetName("9");
           h.Descriptor(3).SetRootPage(77);
         },
         0},
        {"count takes in a damaged slot",
         [](TIndexHeader& h) {
           // The name that did no harm in the case before this one. Raising the count from 2 to 3
           // is what brings slot 3 into the check.
           h.Descriptor(3).SetName("9");
           h.SetIndexCount(3);
         },
         ZEFTAR_HEADERCORRUPT},
        {"file cut below a root", [](TIndexHeader& h) { h.SetNextPageNumber(4); }, ZEFTAR_HEADERCORRUPT},
        {"primary cleared, not internal", [](TIndexHeader& h) { h.Descriptor(0).Clear(); }, ZEFTAR_HEADERCORRUPT},
    };
  }

  // An open index file holding the sound header changed by edit.
  std::unique_ptr<TIndexFile> Damaged(const THeaderEdit& edit) {
    // The sound header goes back first, which undoes what an earlier case left in the file and
    // lets Open see an undamaged header. The damage is written only afterwards, underneath the
    // open object.
    StoreHeader(path, sound);
    auto f = std::make_unique<TIndexFile>(table);
    f->SetFileName(path);
    f->Open();
    // A copy, since sound must stay as it is for the next case.
    TIndexHeader h = sound;
    edit(h);
    // Another writer's header, taken the way a cursor notices it.
    h.SetChangeCount(sound.ChangeCount() + 1);
    StoreHeader(path, h);
    // The call matters as much as its result: it makes f take the new header from the file, and
    // without it the tests would examine the sound one. It is EXPECT and not ASSERT because a
    // fatal assertion can only be used in a function returning void.
    EXPECT_TRUE(f->HeaderChanged());
    return f;
  }

  // Must be declared before path, whose initializer calls dir.file, as members are initialized in
  // order of declaration.
  TTempDir dir;
  TTestTable table;
  std::string path = dir.file("T.IDX");
  TIndexHeader sound;
  // Field numbers as AddField returns them, counted from 1. The entry in table.fields is therefore
  // at the number minus 1, and 0 can stand for an unused key slot.
  uint16_t name_, number_, blob_, memo_, wide_, short_;
};

TEST_F(IndexHeaderChecksTest, ValidationRefusesEachDamagedDescriptor) {
  for (const auto& c : ValidationCases()) {
    // A new object for each case, so no earlier passing check can influence the result.
    auto f = Damaged(c.edit);
    EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), c.code) << c.what;
  }
}

// A passed check lets the same header over the same fields pass again
// unchecked: whatever follows a passing header gets the outcome a fresh
// object's check gives it.
TEST_F(IndexHeaderChecksTest, ValidationAfterAPassGivesWhatAFreshCheckGives) {
  // A number other than 0 is the table's word that its fields are unchanged, which allows a kept
  // pass to be used. With 0 there would be no such word, and this test would compare one full
  // check with another.
  table.fieldsImage = 7;
  const std::vector<TValidationCase> cases = ValidationCases();
  for (const auto& before : cases) {
    if (before.code != 0) continue;
    for (const auto& after : cases) {
      // Must run before f is set up, because Damaged rewrites the same file. The temporary object
      // here has never passed a check, so its outcome is the reference.
      const uint16_t fresh = ErrorCodeOf([&] { Damaged(after.edit)->ValidateHeader(); });
      auto f = Damaged(before.edit);
      ASSERT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0) << before.what;
      // Twice: the second passes as the kept image of the first.
      ASSERT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0) << before.what;
      // The second edit starts from sound again and not from the first edit, so the expected
      // result is the one computed in fresh.
      TIndexHeader h = sound;
      after.edit(h);
      // Counted on from what f holds. Damaged already stored sound's count plus 1, so repeating
      // that value would not mark the header as changed; this stores plus 2.
      h.SetChangeCount(f->GetChangeCount() + 1);
      StoreHeader(path, h);
      ASSERT_TRUE(f->HeaderChanged());
      EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), fresh) << before.what << ", then " << after.what;
    }
  }
}

// Under an unchanged header the fields may change (another program's
// restructure of the data file): only the table's word that they are the
// ones of the passed check lets it stand.
TEST_F(IndexHeaderChecksTest, ChangedFieldsUnderTheSameHeaderAreCheckedAgain) {
  struct {
    const char* what;
    std::function<void(TFieldDescriptor&)> change;
    // Points to the fixture's field number, which is still counted from 1.
    uint16_t* field;
  } cases[] = {
      {"key field made a BLOB", [](TFieldDescriptor& f) { f.SetDataType(DataType::Blob); }, &name_},
      {"text key field made bytes", [](TFieldDescriptor& f) { f.SetDataType(DataType::Bytes); }, &name_},
      {"text key memo made a plain BLOB", [](TFieldDescriptor& f) { f.SetSubType(0); }, &memo_},
      {"nothing the check reads", [](TFieldDescriptor& f) { f.SetDescription("changed"); }, &number_},
  };
  // The table's numbers for its fields at the passing check and after the change.
  const std::pair<uint64_t, uint64_t> claims[] = {{7, 8}, {0, 0}, {7, 0}};
  for (const auto& c : cases) {
    for (const auto& [before, after] : claims) {
      table.fieldsImage = before;
      auto f = Damaged([](TIndexHeader&) {});
      ASSERT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0) << c.what;
      // The table is shared by all rounds of both loops, so the descriptor is saved here and put
      // back at the end of the round. Otherwise the next first check would already fail.
      const TFieldDescriptor kept = table.fields[*c.field - 1];
      c.change(table.fields[*c.field - 1]);
      table.fieldsImage = after;
      // Rewrites the file below f, but ends with the same header that f took, so f still works
      // under an unchanged header. For the changed description the fresh check passes, and f must
      // pass as well.
      const uint16_t fresh = ErrorCodeOf([&] { Damaged([](TIndexHeader&) {})->ValidateHeader(); });
      EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), fresh) << c.what << " " << before << "/" << after;
      table.fields[*c.field - 1] = kept;
    }
  }
}

TEST_F(IndexHeaderChecksTest, ValidationErrorNamesTheTable) {
  // Page 5 equals the next page number, the smallest value that is refused.
  auto f = Damaged([](TIndexHeader& h) { h.Descriptor(2).SetRootPage(5); });
  try {
    f->ValidateHeader();
    // Reached only if nothing was thrown; without it a check that lets the header pass would go
    // unnoticed.
    FAIL() << "a damaged header passed";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_NE(std::string(e.what()).find("TestTable"), std::string::npos) << e.what();
  }
}

// Verification in both modes: the lines reported, and what the repair leaves.
TEST_F(IndexHeaderChecksTest, VerificationReportsAndRepairsEachFault) {
  // Computed size of the key over Wide, Wide and Name: 2 * 252 + 22 = 526, which is 4 above the
  // limit of 522.
  const std::string wideSize = std::to_string(2 * KeyBytes(wide_) + KeyBytes(name_));
  const std::string shortSize = std::to_string(KeyBytes(short_));
  // The suffix case below writes 17 and 21 as plain numbers, so the test stops here if the size of
  // Short ever changes.
  ASSERT_EQ(shortSize, "17");
  struct {
    const char* what;
    THeaderEdit edit;
    // Lines are compared in order and in full. Empty lists demand that verification returns true,
    // as for the named primary: its name is blanked without a report, although validation refuses
    // it.
    std::vector<std::string> checked;   // check-only report
    std::vector<std::string> repaired;  // repairing report
    std::function<void(const TIndexHeader&)> after;  // the repaired header
    bool validAfter = true;  // bad page pointers stay for the page rebuild
  } cases[] = {
      {"named primary", [](TIndexHeader& h) { h.Descriptor(0).SetName("P"); },
       {},
       {},
       [](const TIndexHeader& h) { EXPECT_EQ(h.Descriptor(0).Name(), ""); }},
      {"name starts with a digit", [](TIndexHeader& h) { h.Descriptor(1).SetName("1st"); },
       {"Invalid index name for index 1st"},
       {"Invalid index name for index 1st, error fixed"},
       [](const TIndexHeader& h) { EXPECT_EQ(h.Descriptor(1).Name(), "_1st"); }},
      {"long bad name is cut to 30", [](TIndexHeader& h) { h.Descriptor(1).SetName(std::string(30, '9')); },
       {"Invalid index name for index " + std::string(30, '9')},
       {"Invalid index name for index " + std::string(30, '9') + ", error fixed"},
       [](const TIndexHeader& h) { EXPECT_EQ(h.Descriptor(1).Name(), "_" + std::string(29, '9')); }},
      {"duplicate names", [](TIndexHeader& h) { h.Descriptor(2).SetName("byname "); },
       {"Duplicate index name for index ByName", "Duplicate index name for index byname "},
       {"Duplicate index name for index ByName, error fixed"},
       [](const TIndexHeader& h) {
         // The repair renames the first of the two, after which the second no longer has a double.
         // That is why the repairing run reports one line and the check-only run, which leaves
         // both names alone, reports two.
         EXPECT_EQ(h.Descriptor(1).Name(), "_ByName");
         EXPECT_EQ(h.Descriptor(2).Name(), "byname ");
       }},
      {"gap in key fields",
       [this](TIndexHeader& h) {
         // Count and key length are set to what the two remaining fields need, 22 + 5 + 4 = 31
         // bytes, so the gap is the only thing reported. The descending flag goes on slot 2, where
         // number_ stands, to show that it moves to slot 1 with the field.
         TIndexDescriptor& d = h.Descriptor(2);
         SetFields(d, {name_, 0, number_});
         d.SetFieldDescending(2, true);
         d.SetFieldCount(2);
         d.SetKeyLength(uint16_t(KeyBytes(name_) + KeyBytes(number_) + 4));
       },
       {"Invalid field number 0 in index ByNumber"},
       {"Invalid field number 0 in index ByNumber, error fixed and field removed from index"},
       [this](const TIndexHeader& h) {
         const TIndexDescriptor& d = h.Descriptor(2);
         EXPECT_EQ(d.FieldNumber(0), name_);
         EXPECT_EQ(d.FieldNumber(1), number_);
         EXPECT_EQ(d.FieldNumber(2), 0);
         // The descending flag stays with its field.
         EXPECT_TRUE(d.FieldDescending(1));
         EXPECT_FALSE(d.FieldDescending(2));
       }},
      {"missing field",
       [this](TIndexHeader& h) {
         SetFields(h.Descriptor(1), {name_, 99});
         // Two fields are claimed but only one exists, which gives the second line. The stored key
         // length of 26 already fits name_ alone, so no line about the size appears.
         h.Descriptor(1).SetFieldCount(2);
       },
       {"Invalid field number 99 in index ByName", "Invalid key field count of 2 for index ByName"},
       {"Invalid field number 99 in index ByName, error fixed and field removed from index",
        "Invalid key field count of 2 for index ByName, error fixed"},
       [this](const TIndexHeader& h) {
         EXPECT_EQ(h.Descriptor(1).FieldCount(), 1);
         EXPECT_EQ(h.Descriptor(1).FieldNumber(1), 0);
         EXPECT_EQ(h.Descriptor(1).KeyLength(), KeyBytes(name_) + 4);
       }},
      {"stored key length misses the suffix",
       [this](TIndexHeader& h) {
         SetFields(h.Descriptor(2), {short_});
         // Short needs 17 key bytes and the stored length must include 4 more, so the repair
         // arrives at 21.
         h.Descriptor(2).SetKeyLength(17);
       },
       {"Invalid key size of 17 for index ByNumber"},
       {"Invalid key size of 17 for index ByNumber, error fixed"},
       [](const TIndexHeader& h) { EXPECT_EQ(h.Descriptor(2).KeyLength(), 21); }},
      {"key above 522 bytes",
       [this](TIndexHeader& h) {
         SetFields(h.Descriptor(1), {wide_, wide_, name_});
         // The count agrees with the three fields, which leaves size as the only fault. The
         // check-only run reports it twice, first the computed 526 and then the stored 26 that
         // does not match it. The repairing run removes the index and so never gets to the stored
         // length.
         h.Descriptor(1).SetFieldCount(3);
         h.Descriptor(1).SetRemovalFlag(true);  // stale: the check-only run must not remove
       },
       {"Invalid key size of " + wideSize + " for index ByName", "Invalid key size of 26 for index ByName"},
       {"Invalid key size of " + wideSize + " for index ByName, error fixed and index removed"},
       [](const TIndexHeader& h) {
         EXPECT_EQ(h.IndexCount(), 1);
         EXPECT_EQ(h.Descriptor(1).Name(), "ByNumber");
         EXPECT_EQ(h.Descriptor(2).Name(), "ByName");  // kept past the count for its free pages
         EXPECT_FALSE(h.Descriptor(2).RemovalFlag());
       }},
      {"secondary without fields",
       [](TIndexHeader& h) {
         SetFields(h.Descriptor(2), {});
         // The stored key length stays at 9 from the old key on Number, hence the second line of
         // the check-only run after the computed size of 0.
         h.Descriptor(2).SetFieldCount(0);
       },
       {"Invalid key size of 0 for index ByNumber", "Invalid key size of 9 for index ByNumber"},
       {"Invalid key size of 0 for index ByNumber, error fixed and index removed"},
       [](const TIndexHeader& h) { EXPECT_EQ(h.IndexCount(), 1); }},
      {"primary without fields and no internal flag",
       [](TIndexHeader& h) {
         // Fields, count and key length are all emptied so that only the missing internal flag is
         // left to report.
         SetFields(h.Descriptor(0), {});
         h.Descriptor(0).SetFieldCount(0);
         h.Descriptor(0).SetKeyLength(0);
       },
       {"Invalid internal primary index flag in header"},
       {"Invalid internal primary index flag in header, error fixed"},
       [](const TIndexHeader& h) {
         EXPECT_TRUE(h.InternalPrimaryIndex());
         // Compares the whole descriptor with a fresh one, so the repair may leave nothing of the
         // old primary index behind.
         EXPECT_EQ(h.Descriptor(0).Bytes, TIndexDescriptor{}.Bytes);
       }},
      {"internal flag on a keyed primary", [](TIndexHeader& h) { h.SetInternalPrimaryIndex(true); },
       {"Invalid internal primary index flag in header"},
       {"Invalid internal primary index flag in header, error fixed"},
       [this](const TIndexHeader& h) {
         // When flag and fields contradict each other, the fields win: the flag is dropped and the
         // key on Number stays.
         EXPECT_FALSE(h.InternalPrimaryIndex());
         EXPECT_EQ(h.Descriptor(0).FieldNumber(0), number_);
       }},
      {"bad page pointers",
       [](TIndexHeader& h) {
         // All three pages are at or past the next page number of 5, and each pointer gets its own
         // line.
         h.Descriptor(1).SetRootPage(7);
         h.Descriptor(1).SetFirstFreePage(5);
         h.Descriptor(1).SetDataRootPage(6);
       },
       {"Invalid root page pointer for index ByName", "Invalid free page pointer for index ByName",
        "Invalid data root page pointer for index ByName"},
       {"Invalid root page pointer for index ByName, error fixed",
        "Invalid free page pointer for index ByName, error fixed",
        "Invalid data root page pointer for index ByName, error fixed"},
       [](const TIndexHeader& h) { EXPECT_EQ(h.Descriptor(1).RootPage(), 7u); },
       false},
      {"text index on a missing field",
       [this](TIndexHeader& h) { SetFields(h.Descriptor(32), {99, memo_}); },
       {"Invalid field number 99 in index sys Text", "Invalid key field count of 2 for index sys Text"},
       {"Invalid field number 99 in index sys Text, error fixed and field removed from index",
        "Invalid key field count of 2 for index sys Text, error fixed"},
       [this](const TIndexHeader& h) {
         // Once field 99 is removed, memo_ moves up from slot 1 to slot 0 and the count drops from
         // 2 to 1.
         EXPECT_EQ(h.Descriptor(32).FieldNumber(0), memo_);
         EXPECT_EQ(h.Descriptor(32).FieldCount(), 1);
       }},
      {"text index root past the file", [](TIndexHeader& h) { h.Descriptor(32).SetRootPage(5); },
       {"Invalid root page pointer for index sys Text"},
       {"Invalid root page pointer for index sys Text, error fixed"},
       [](const TIndexHeader&) {},
       false},
  };
  for (const auto& c : cases) {
    for (bool verifyOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (verifyOnly ? ", checking" : ", repairing"));
      // Each mode needs its own object, as verification changes the header it holds even when it
      // only checks.
      auto f = Damaged(c.edit);
      std::vector<std::string> lines;
      bool ok = f->VerifyHeader([&](const std::string& line) { lines.push_back(line); }, verifyOnly);
      const auto& expected = verifyOnly ? c.checked : c.repaired;
      EXPECT_EQ(lines, expected);
      // The return value must agree with the report: true exactly when no line was expected, also
      // after a repair that mended everything.
      EXPECT_EQ(ok, expected.empty());
      if (verifyOnly) continue;
      c.after(f->Header());
      if (c.validAfter) {
        // Validation has to accept the header as repaired in memory. It is skipped where page
        // pointers are still past the file, since validation would refuse those.
        EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0);
      }
    }
  }
}

TEST_F(IndexHeaderChecksTest, VerificationRewritesTheSystemDescriptorsInBothModes) {
  for (bool verifyOnly : {true, false}) {
    auto f = Damaged([this](TIndexHeader& h) {
      h.SetVersion(4);
      TIndexDescriptor& deleted = h.Descriptor(31);
      deleted.SetName("junk");
      deleted.SetKeyLength(99);
      deleted.SetCompression(2);
      SetFields(deleted, {name_, 99});
      deleted.SetFieldCount(2);
      // The text index needs compression 3, so this value has to be overwritten too.
      h.Descriptor(32).SetCompression(0);
      h.Descriptor(1).SetRemovalFlag(true);  // stale scratch flag: cleared, not acted on
    });
    // Neither the version nor the system descriptors count as faults.
    EXPECT_TRUE(f->VerifyHeader({}, verifyOnly));
    const TIndexHeader& h = f->Header();
    EXPECT_EQ(h.Version(), 5);
    // The rewritten header counts as modified after a check-only run as well, so a caller cannot
    // take that mode as leaving the header untouched.
    EXPECT_TRUE(f->HeaderModified());
    EXPECT_EQ(h.IndexCount(), 2);
    EXPECT_FALSE(h.Descriptor(1).RemovalFlag());
    const TIndexDescriptor& deleted = h.Descriptor(31);
    EXPECT_EQ(deleted.Name(), "Sys Deleted");
    EXPECT_EQ(deleted.KeyLength(), 5);
    EXPECT_EQ(deleted.Compression(), 0);
    // The deleted-records descriptor loses its fields, both the existing name_ and the missing 99,
    // without a line or a false result; the text index below keeps its own.
    EXPECT_EQ(deleted.FieldCount(), 0);
    EXPECT_EQ(deleted.FieldNumber(0), 0);
    EXPECT_EQ(deleted.FieldNumber(1), 0);
    const TIndexDescriptor& text = h.Descriptor(32);
    EXPECT_EQ(text.Name(), "Sys Text");
    EXPECT_EQ(text.KeyLength(), 68);
    EXPECT_EQ(text.Compression(), 3);
    EXPECT_EQ(text.FieldNumber(0), name_);  // the text index's fields stay
    EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0);
  }
}

TEST_F(IndexHeaderChecksTest, VerificationWithoutALogStillReportsAFault) {
  auto f = Damaged([](TIndexHeader& h) { h.Descriptor(1).SetName("1st"); });
  // An empty std::function throws when called, so the log must be tested before each use. The
  // fault still has to make the result false and still has to be repaired.
  EXPECT_FALSE(f->VerifyHeader({}, false));
  EXPECT_EQ(f->Header().Descriptor(1).Name(), "_1st");
}

TEST_F(IndexHeaderChecksTest, RemovalsAtTheEndKeepTheLaterDescriptorsInOrder) {
  auto f = Damaged([this](TIndexHeader& h) {
    // Four secondary indexes, of which slots 1 and 3 are made unusable. Slots 3 and 4 are copies
    // of ByNumber and need names of their own, or duplicates would be reported as well.
    h.SetIndexCount(4);
    h.Descriptor(3) = h.Descriptor(2);
    h.Descriptor(3).SetName("Third");
    h.Descriptor(4) = h.Descriptor(2);
    h.Descriptor(4).SetName("Fourth");
    // Three times 252 is 756 bytes, above the limit of 522. The field count stays at 1 here and in
    // slot 3, where no field is left, so each of the two also reports its count.
    SetFields(h.Descriptor(1), {wide_, wide_, wide_});
    SetFields(h.Descriptor(3), {});
  });
  std::vector<std::string> lines;
  EXPECT_FALSE(f->VerifyHeader([&](const std::string& line) { lines.push_back(line); }, false));
  EXPECT_EQ(lines.size(), 4u);  // two key sizes, two field counts
  const TIndexHeader& h = f->Header();
  // Slots 2 and 4 survive and move to 1 and 2 in their old order. Moving descriptors while the
  // walk is still going on could skip the one that slides into the freed slot, so a change to the
  // removal must keep this result.
  ASSERT_EQ(h.IndexCount(), 2);
  EXPECT_EQ(h.Descriptor(1).Name(), "ByNumber");
  EXPECT_EQ(h.Descriptor(2).Name(), "Fourth");
  EXPECT_EQ(ErrorCodeOf([&] { f->ValidateHeader(); }), 0);
}

}  // namespace
