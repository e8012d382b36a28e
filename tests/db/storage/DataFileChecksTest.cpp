// Header and descriptor checks of a data file: damaged images are refused by
// the opener's check, reported by a verification, and repaired so that the
// table then opens cleanly.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/db/storage/DataFileTestSupport.h"

namespace {

// Id Integer at 9, Seq auto-increment at 5, Notes BLOB at 14, Name String(20)
// at 23: record size 45.
std::vector<TFieldDescriptor> CheckFields() {
  return Layout({MakeField("Id", DataType::Integer), MakeField("Seq", DataType::Integer, 0, SubType::AutoInc),
                 MakeField("Notes", DataType::Blob), MakeField("Name", DataType::String, 20)});
}
// The last field sets the size: Name starts at 23 and takes one byte of its own, a length byte and
// 20 characters, so 23 + 22 = 45.
constexpr int64_t kRecordSize = 45;
// Offset of the first record slot: a 127-byte header and four descriptors of 768 bytes give 3199.
// A field added to CheckFields changes the 4.
constexpr int64_t kBase = 127 + 4 * 768;

// Integer texts must be digits; every other text passes.
bool DigitsForIntegers(std::string_view text, uint16_t type) {
  if (type != DataType::Integer) return true;
  // An empty text has no offending character and passes, so fields without a default, minimum or
  // maximum raise no complaint.
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using TPatch = std::function<void(TDataHeader&, std::vector<TFieldDescriptor>&)>;

// Rewrites the stored header and descriptors and appends bytes to the file.
void Damage(const std::string& path, const TPatch& patch, int64_t appendBytes) {
  // Opening for both reading and writing without truncation keeps the stored content, which is
  // read first and then overwritten in place.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  TDataHeader header;
  io.read(reinterpret_cast<char*>(header.Data()), TDataHeader::Size);
  // The descriptor count comes from the stored header before the patch runs, so a patch may change
  // the header's numbers without changing how many descriptors are read.
  std::vector<TFieldDescriptor> fields(header.FieldCount());
  for (auto& d : fields) io.read(reinterpret_cast<char*>(d.Data()), TFieldDescriptor::Size);
  if (patch) patch(header, fields);
  // A file stream needs a reposition between reading and writing; this one also returns to the
  // header, with the descriptors following directly after it.
  io.seekp(0);
  io.write(reinterpret_cast<const char*>(header.Data()), TDataHeader::Size);
  for (auto& d : fields) io.write(reinterpret_cast<const char*>(d.Data()), TFieldDescriptor::Size);
  io.seekp(0, std::ios::end);
  // The zeros land after the last stored byte, where record slots would be. With appendBytes 0 the
  // file keeps its length.
  io << std::string(size_t(appendBytes), '\0');
}

// Collects the reported lines in order and hands back the overall verdict through result. With
// verifyOnly false the same call also repairs the header and descriptors held by the file object.
std::vector<std::string> Verify(TDataFile& file, bool verifyOnly, bool& result) {
  std::vector<std::string> lines;
  result = file.VerifyHeader([&](const std::string& line) { lines.push_back(line); }, verifyOnly, DigitsForIntegers);
  return lines;
}

// The verify-only text of a repair-mode line.
std::string WithoutOutcome(std::string line) {
  for (const std::string tail : {", error fixed", ", error cannot be fixed"}) {
    // The order of the two tails does not matter, because a line ending in "cannot be fixed" does
    // not end in ", error fixed". A line with neither tail comes back unchanged.
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return line.substr(0, line.size() - tail.size());
  }
  return line;
}

// One kind of damage and what must follow from it. A null patch leaves the header and descriptors
// as they are, and error code 0 means that the check throws nothing. An empty repairLog also
// states that verification must return true. The last two members have defaults, so a row gives
// them only when the repair leaves something to report or when the two modes report different
// lines.
struct TCheckCase {
  const char* label;
  TPatch patch;
  int64_t appendBytes;
  uint16_t validateError;
  std::vector<std::string> repairLog;
  // What the opener's check raises on the repaired, written and reopened
  // table.
  uint16_t errorAfterRepair;
  // Checks on the reopened repaired table.
  std::function<void(TDataFile&, const std::string& path)> after;
  // What a verification reports on the repaired table.
  std::vector<std::string> reportAfterRepair = {};
  // The verify-only report when it is not the repair log without outcomes.
  std::vector<std::string> verifyOnlyLog = {};
};

// Positions count from 1 while the patches index a vector from 0, so f[2] in a patch is Field(f,
// 3) in the check that follows. The result is a copy; changing it does not touch the file object.
TFieldDescriptor Field(TDataFile& f, uint16_t position) {
  TFieldDescriptor d;
  f.GetFieldDescriptor(position, d);
  return d;
}

// The list is built once and shared by the tests, so it is handed out as const; a test that needs
// more rows copies it first.
const std::vector<TCheckCase>& CheckCases() {
  static const std::vector<TCheckCase> cases = {
      {"intact", nullptr, 0, 0, {}, 0, nullptr},
      {"intact with records", [](TDataHeader& h, auto&) { h.SetNextRecordNumber(3); }, 2 * kRecordSize, 0, {}, 0,
       nullptr},
      {"blank name", [](auto&, auto& f) { f[0].SetName(""); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (blank) for field # 1 in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 1).Name(), "Repaired_Fld1"); }},
      {"first character", [](auto&, auto& f) { f[2].SetName("9Notes"); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (first character) for field 9Notes in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 3).Name(), "_9Notes"); }},
      {"first character of a 30-character name",
       [](auto&, auto& f) { f[2].SetName(std::string(30, '7')); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (first character) for field " + std::string(30, '7') +
        " in table header, error fixed"},
       0, [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 3).Name(), "_" + std::string(29, '7')); }},
      {"name length byte past its room",
       [](auto&, auto& f) {
         f[2].SetName(std::string(30, 'N'));
         // Byte 2 of a descriptor is the name's length byte. SetName cannot store more than 30
         // characters, so the excess length has to be written directly; the repair brings it back
         // to 30 and keeps the text.
         f[2].Data()[2] = 31;
       },
       0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (too long) for field " + std::string(30, 'N') + " in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 3).Name(), std::string(30, 'N')); }},
      // The renamed duplicate starts with a digit: the next repair prefixes it.
      {"duplicate names differing in case", [](auto&, auto& f) { f[2].SetName("NAME"); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (duplicate) for field NAME in table header, error fixed"}, ZEFTAR_HEADERCORRUPT,
       [](TDataFile& f, auto&) {
         // The earlier field gets its position as a prefix, and field 4 then has no rival left and
         // keeps its name. Hence the repair logs one line, while a verify-only pass, which renames
         // nothing, reports both fields and needs its own verifyOnlyLog.
         EXPECT_EQ(Field(f, 3).Name(), "3NAME");
         EXPECT_EQ(Field(f, 4).Name(), "Name");
         bool clean = false;
         // A second repair on the open object handles the leading digit: 3NAME becomes _3NAME,
         // after which neither the verification nor the opener's check objects.
         Verify(f, false, clean);
         EXPECT_EQ(Field(f, 3).Name(), "_3NAME");
         EXPECT_TRUE(Verify(f, true, clean).empty());
         EXPECT_NO_THROW(f.ValidateHeader(DigitsForIntegers));
       },
       {"Invalid field name (first character) for field 3NAME in table header"},
       {"Invalid field name (duplicate) for field NAME in table header",
        "Invalid field name (duplicate) for field Name in table header"}},
      {"duplicate name with trailing blanks", [](auto&, auto& f) { f[0].SetName("Name  "); }, 0,
       ZEFTAR_HEADERCORRUPT,
       {"Invalid field name (duplicate) for field Name in table header, error fixed"}, ZEFTAR_HEADERCORRUPT,
       [](TDataFile& f, auto&) {
         // Here the later field is renamed and the one with the trailing blanks keeps them, so
         // both modes report a single line, the one for field 4. The new name starts with a digit
         // and is reported again after the repair.
         EXPECT_EQ(Field(f, 4).Name(), "4Name");
         EXPECT_EQ(Field(f, 1).Name(), "Name  ");
       },
       {"Invalid field name (first character) for field 4Name in table header"}},
      {"duplicate field number", [](auto&, auto& f) { f[2].SetFieldNumber(1); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field number for field Notes in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 3).FieldNumber(), 3); }},
      {"field number out of place", [](auto&, auto& f) { f[3].SetFieldNumber(9); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field number for field Name in table header, error fixed"}, 0, nullptr},
      {"unknown data type",
       [](auto&, auto& f) {
         // An unknown type has no repair: the reopened table is still refused and the type is
         // reported again. The record length is corrected all the same, so its line is gone from
         // the second report.
         f[3].SetDataType(DataType::Invalid);
         f[3].SetDeclaredSize(0);
       },
       0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field data type (Unknown) for field Name in table header, error cannot be fixed",
        "Invalid physical record length in table header, error fixed"},
       ZEFTAR_HEADERCORRUPT, nullptr, {"Invalid field data type (Unknown) for field Name in table header"}},
      {"size on a sizeless type", [](auto&, auto& f) { f[0].SetDeclaredSize(4); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field length for field Id in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 1).DeclaredSize(), 0); }},
      {"string size above 250", [](auto&, auto& f) { f[3].SetDeclaredSize(255); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (255), error fixed",
        "Invalid physical record length in table header, error fixed"},
       0,
       [](TDataFile& f, auto&) {
         // The size 255 is lowered to the limit of 250. With the length byte that is 251 physical
         // bytes, and one more per stored field makes 252 after offset 23, so the record grows
         // from 45 to 275. In the next row a size of 0 leaves 23 + 2 = 25.
         EXPECT_EQ(Field(f, 4).DeclaredSize(), 250);
         EXPECT_EQ(Field(f, 4).PhysicalSize(), 251);
         EXPECT_EQ(f.GetRecordSize(), 23 + 252);
       }},
      {"string size 0", [](auto&, auto& f) { f[3].SetDeclaredSize(0); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (0), error cannot be fixed",
        "Invalid physical record length in table header, error fixed"},
       0, [](TDataFile& f, auto&) { EXPECT_EQ(f.GetRecordSize(), 25); },
       {"Invalid field length for field Name in table header (0)"}},
      {"bad default", [](auto&, auto& f) { f[0].SetDefaultValue("abc"); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid default value for field Id in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 1).DefaultValue(), ""); }},
      {"bad minimum and maximum, good default",
       [](auto&, auto& f) {
         // A valid default beside two bad limits shows that the repair clears each text on its
         // own: "12" survives while the minimum and maximum become empty.
         f[0].SetDefaultValue("12");
         f[0].SetMinValue("x");
         f[0].SetMaxValue("y");
       },
       0, ZEFTAR_HEADERCORRUPT,
       {"Invalid minimum value for field Id in table header, error fixed",
        "Invalid maximum value for field Id in table header, error fixed"},
       0,
       [](TDataFile& f, auto&) {
         EXPECT_EQ(Field(f, 1).DefaultValue(), "12");
         EXPECT_EQ(Field(f, 1).MinValue(), "");
         EXPECT_EQ(Field(f, 1).MaxValue(), "");
       }},
      {"decimals on an integer", [](auto&, auto& f) { f[0].SetDeclaredDecimals(2); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field decimals for field Id in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 1).PhysicalDecimals(), 0); }},
      {"auto-increment offset", [](auto&, auto& f) { f[1].SetRecordOffset(9); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field offset for field Seq in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 2).RecordOffset(), 5); }},
      {"field offset", [](auto&, auto& f) { f[3].SetRecordOffset(30); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid field offset for field Name in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(Field(f, 4).RecordOffset(), 23); }},
      {"record size", [](TDataHeader& h, auto&) { h.SetRecordSize(50); }, 0, ZEFTAR_HEADERCORRUPT,
       {"Invalid physical record length in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(f.GetRecordSize(), kRecordSize); }},
      // Slots after the counted ones are a killed writer's unused space: the
      // table opens; a repair cuts a partial slot and counts whole ones in.
      {"half a slot after the last", [](TDataHeader& h, auto&) { h.SetNextRecordNumber(3); },
       2 * kRecordSize + kRecordSize / 2, 0,
       {"Physical records not aligned on even record size boundaries, error fixed"}, 0,
       [](TDataFile& f, const std::string& path) {
         // The header counts two slots and 90 + 22 bytes follow the descriptors. The repair drops
         // the 22 bytes, so the length goes from 3311 to 3289 and both counted slots remain.
         EXPECT_EQ(int64_t(std::filesystem::file_size(path)), kBase + 2 * kRecordSize);
         EXPECT_EQ(f.GetPhysicalRecordCount(), 2u);
       }},
      {"a whole slot and half a slot after the last", nullptr, kRecordSize + 7, 0,
       {"Physical records not aligned on even record size boundaries, error fixed",
        "Physical record count not correct, error fixed"},
       0, [](TDataFile& f, auto&) { EXPECT_EQ(f.GetPhysicalRecordCount(), 1u); }},
      {"a slot counted that the file lacks", [](TDataHeader& h, auto&) { h.SetNextRecordNumber(5); }, 0,
       ZEFTAR_HEADERCORRUPT,
       {"Physical record count not correct, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(f.GetPhysicalRecordCount(), 0u); }},
      {"negative free head", [](TDataHeader& h, auto&) { h.SetFirstFreeRecord(0xFFFFFFFFu); }, 0,
       ZEFTAR_HEADERCORRUPT, {"Invalid next free record pointer, error fixed"}, 0, nullptr},
      {"free head past the slots",
       [](TDataHeader& h, auto&) {
         // The next record number is one past the last slot, so 3 means slots 1 and 2. A free head
         // of 3 is therefore the smallest value that is out of range.
         h.SetNextRecordNumber(3);
         h.SetFirstFreeRecord(3);
       },
       2 * kRecordSize, ZEFTAR_HEADERCORRUPT, {"Invalid next free record pointer, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(f.GetHeader().FirstFreeRecord(), 0u); }},
      {"BLOB field count", [](TDataHeader& h, auto&) { h.SetBlobFieldCount(0); }, 0, 0,
       {"Invalid BLOB field count in table header, error fixed"}, 0,
       [](TDataFile& f, auto&) { EXPECT_EQ(f.GetBlobFieldCount(), 1); }},
      {"locale not installed", [](TDataHeader& h, auto&) { h.SetLanguageId(0x3FF); }, 0, ZEFTAR_CANNOTLOADLDDRV, {},
       ZEFTAR_CANNOTLOADLDDRV, nullptr},
  };
  return cases;
}

TEST(DataFileChecksTest, DamagedHeadersAreRefusedReportedAndRepaired) {
  for (const TCheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.label);
    // Every case gets its own directory and table, so damage from one row cannot reach the next.
    TTempDir dir;
    TTestTable t(dir.file("checks.dat"));
    t.Create(CheckFields());
    t.file->Close();
    Damage(t.path, c.patch, c.appendBytes);
    t.Reset();
    // Open itself must take even a damaged image; the refusal comes from ValidateHeader, and a
    // verification needs the open object in order to report and repair.
    t.file->Open();

    // A copy, not a reference, because the later comparisons need the header as it was before the
    // check and the verify-only pass.
    const TDataHeader before = t.file->GetHeader();
    EXPECT_EQ(ErrorCodeOf([&] { t.file->ValidateHeader(DigitsForIntegers); }), c.validateError);
    EXPECT_EQ(t.file->GetHeader().Bytes, before.Bytes) << "the check changed the header";

    const std::string stored = ReadAll(t.path);
    bool result = false;
    std::vector<std::string> expectedReport;
    // Most rows list only the repair log. The verify-only report is derived from it by cutting the
    // outcomes, unless the row supplies its own.
    for (const std::string& line : c.repairLog) expectedReport.push_back(WithoutOutcome(line));
    if (!c.verifyOnlyLog.empty()) expectedReport = c.verifyOnlyLog;
    EXPECT_EQ(Verify(*t.file, true, result), expectedReport);
    EXPECT_EQ(result, c.repairLog.empty());
    EXPECT_EQ(t.file->GetHeader().Bytes, before.Bytes);
    // A verify-only pass must leave both flags unset, since the write calls would otherwise have
    // something to store.
    EXPECT_FALSE(t.file->HeaderModified());
    EXPECT_FALSE(t.file->DescriptorsModified());

    EXPECT_EQ(Verify(*t.file, false, result), c.repairLog);
    // The result tells whether nothing was found, not whether nothing is left: it is false even
    // when each logged error was fixed.
    EXPECT_EQ(result, c.repairLog.empty());
    // Both flags are expected in every row, the intact ones included, so a repair pass marks the
    // header and descriptors as modified even when it logs nothing.
    EXPECT_TRUE(t.file->HeaderModified());
    EXPECT_TRUE(t.file->DescriptorsModified());
    // The repair works on the images in memory. They have to be written before Close, or the
    // reopened table below would show the old damage.
    t.file->WriteHeader(false);
    t.file->WriteFieldDescriptors();
    t.file->Close();
    // Whole appended slots are kept and counted, so the length must not change. The two rows with
    // a partial slot, leaving remainders of 22 and 7 bytes, are excluded because the repair
    // shortens their files.
    if (c.appendBytes % kRecordSize == 0) {
      EXPECT_EQ(ReadAll(t.path).size(), stored.size());
    }

    t.Reset();
    t.file->Open();
    // The first check and report on the reopened table run before the row's own callback, because
    // that callback may repair the table again and change what they would see.
    EXPECT_EQ(ErrorCodeOf([&] { t.file->ValidateHeader(DigitsForIntegers); }), c.errorAfterRepair);
    EXPECT_EQ(Verify(*t.file, true, result), c.reportAfterRepair);
    EXPECT_EQ(result, c.reportAfterRepair.empty());
    if (c.after) c.after(*t.file, t.path);
  }
}

// A file object whose header check passed is opened again after another
// writer, through its own descriptor, changed the header, a descriptor or
// the file's length: its check and what it then holds must be a fresh
// object's, whether the same object opens again or after it was reset in
// place for its table's next open.
TEST(DataFileChecksTest, AnotherWritersChangeIsCheckedAsAFreshOpenChecksIt) {
  struct TWay {
    const char* label;
    std::function<TDataFile&(TTestTable&, std::unique_ptr<TDataFile>&)> reopen;
  };
  const std::vector<TWay> ways = {
      {"the same object", [](TTestTable& t, auto&) -> TDataFile& { return *t.file; }},
      {"the object reset in place for its table's next open",
       [](TTestTable& t, auto&) -> TDataFile& {
         // The reset must succeed on the closed object, and the file name is set again before the
         // caller opens it.
         EXPECT_TRUE(t.file->ResetClosed());
         t.file->SetFileName(t.path);
         return *t.file;
       }},
  };
  // Beside the damage, a change no check looks at, which the reopened
  // object must hold all the same.
  std::vector<TCheckCase> cases = CheckCases();
  cases.push_back({"another description", [](auto&, auto& f) { f[3].SetDescription("renamed"); }, 0, 0, {}, 0,
                   nullptr});
  for (const TWay& way : ways) {
    for (const TCheckCase& c : cases) {
      SCOPED_TRACE(std::string(way.label) + ": " + c.label);
      TTempDir dir;
      TTestTable t(dir.file("checks.dat"));
      t.Create(CheckFields());
      t.file->Close();
      t.file->Open();
      // This check passes on the undamaged table. If the object kept that answer or the old
      // images, the damage written next would go unnoticed and the comparisons below would fail.
      ASSERT_EQ(ErrorCodeOf([&] { t.file->ValidateHeader(DigitsForIntegers); }), 0);
      t.file->Close();
      Damage(t.path, c.patch, c.appendBytes);

      // The reference object stays open while the reused one is checked. It is declared after t
      // and so destroyed before the owner it points to.
      TDataFile fresh(&t.owner);
      fresh.SetFileName(t.path);
      fresh.Open();
      const uint16_t expected = ErrorCodeOf([&] { fresh.ValidateHeader(DigitsForIntegers); });
      // Ties the reference to the row's expected code; without it, a reused and a fresh object
      // that were wrong in the same way would still agree.
      EXPECT_EQ(expected, c.validateError);

      std::unique_ptr<TDataFile> renewed;
      TDataFile& f = way.reopen(t, renewed);
      f.Open();
      EXPECT_EQ(ErrorCodeOf([&] { f.ValidateHeader(DigitsForIntegers); }), expected);
      EXPECT_EQ(f.GetHeader().Bytes, fresh.GetHeader().Bytes);
      // Compares whole descriptor images, which is what catches the changed description: no error
      // code differs for it.
      for (uint16_t p = 1; p <= fresh.GetFieldCount(); ++p) EXPECT_EQ(Field(f, p).Bytes, Field(fresh, p).Bytes) << p;
      // Checked again as it stands: the same answer.
      EXPECT_EQ(ErrorCodeOf([&] { f.ValidateHeader(DigitsForIntegers); }), expected);
      f.Close();
    }
  }
}

TEST(DataFileChecksTest, VerifyOnlyLeavesTheFileAlone) {
  TTempDir dir;
  TTestTable t(dir.file("checks.dat"));
  t.Create(CheckFields());
  t.file->Close();
  Damage(
      t.path,
      [](TDataHeader& h, auto& f) {
        h.SetFirstFreeRecord(9);
        f[3].SetName("");
      },
      kRecordSize + 3);
  const std::string stored = ReadAll(t.path);
  t.Reset();
  t.file->Open();
  // Starts as true so that the false expected below must come from the call.
  bool result = true;
  EXPECT_EQ(Verify(*t.file, true, result).size(), 4u);
  EXPECT_FALSE(result);
  // Both write calls run although nothing was repaired, and the byte comparison after Close shows
  // that they store no change after a verify-only pass.
  t.file->WriteHeader(false);
  t.file->WriteFieldDescriptors();
  t.file->Close();
  EXPECT_EQ(ReadAll(t.path), stored);
}

TEST(DataFileChecksTest, RepairEmptiesTheFreeChainAndKeepsRecords) {
  TTempDir dir;
  TTestTable t(dir.file("checks.dat"));
  t.CreateNumbered(3);
  TRecord* r = nullptr;
  ASSERT_TRUE(t.file->GetRecord(nullptr, 2, false, false, true, r));
  // The record is given back to the free chain before it is released, and the commit then makes
  // slot 2 the head of the chain.
  t.file->DeallocateRecord(r);
  t.file->ReleaseRecord(r);
  t.Commit();
  ASSERT_EQ(t.file->GetHeader().FirstFreeRecord(), 2u);
  t.Reopen();
  t.file->ValidateHeader(DigitsForIntegers);

  bool result = false;
  // On a healthy table the repair reports nothing and returns true, yet it still empties the free
  // chain, as the reopened header shows.
  EXPECT_TRUE(Verify(*t.file, false, result).empty());
  EXPECT_TRUE(result);
  t.file->WriteHeader(false);
  t.file->WriteFieldDescriptors();
  t.Reopen();
  t.file->ValidateHeader(DigitsForIntegers);
  EXPECT_EQ(t.file->GetHeader().FirstFreeRecord(), 0u);
  // Slot 2 stays in the count although the chain no longer leads to it, and record 3 keeps its
  // number and content: the repair does not move records.
  EXPECT_EQ(t.file->GetPhysicalRecordCount(), 3u);
  EXPECT_EQ(ReadId(*t.file, 3), 3);
}

}  // namespace
