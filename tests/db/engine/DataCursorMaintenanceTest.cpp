// Table maintenance through the cursor: verifying and repairing damaged
// headers, index pages, BLOB chains and text-index words, with the table
// usable and its rows intact afterwards.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/storage/BlobFileFormat.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"
#include "db/storage/TextIndex.h"
#include "tests/db/engine/MemoTableTestSupport.h"
#include "tests/db/engine/RemoteTestSupport.h"
#include "platform/Clock.h"

namespace {

using namespace MemoFields;

// What one RepairTable run reported.
struct TRunReport {
  // True only when the run found nothing wrong. A repair that fixed all it found still gives
  // false, so the tests run a second pass to see true.
  bool result = false;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, uint16_t>> steps;

  // The lines between the start and end lines.
  std::vector<std::string> Findings() const {
    // Guards the range below: with no lines at all, begin + 1 would already lie past end - 1.
    if (lines.size() < 2) return {};
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
  }
  std::vector<std::string> StepNames() const {
    std::vector<std::string> names;
    // Only neighbouring repeats are merged, so the reports headers 0, headers 100, records 33 give
    // two names. A step that came back later would be listed again, which keeps the order of the
    // steps visible.
    for (const auto& s : steps)
      if (names.empty() || names.back() != s.first) names.push_back(s.first);
    return names;
  }
  std::vector<uint16_t> Percents(const std::string& step) const {
    std::vector<uint16_t> p;
    for (const auto& s : steps)
      if (s.first == step) p.push_back(s.second);
    return p;
  }
};

std::string FileBytes(const std::string& path) {
  // A file that does not exist gives an empty string, with no error. AllFiles relies on this for
  // tables without a BLOB file, but it also means that comparing two missing files succeeds.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void PatchFile(const std::string& path, int64_t offset, const void* bytes, size_t size) {
  // The mode overwrites bytes in place: it neither truncates the file nor creates one. Callers
  // patch only after their cursors are closed. The ASSERT leaves just this function, so a caller
  // carries on after a failed open.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(nullptr, f);
  std::fseek(f, long(offset), SEEK_SET);
  std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

TIndexHeader ReadIndexHeader(const std::string& path) {
  TIndexHeader h;
  // Reads the header straight from the start of the file, past the checks the engine makes on
  // opening, so it works on a damaged header too.
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(h.Data()), TIndexHeader::Size);
  return h;
}

class Maintenance : public TMemoFixture {
 protected:
  TRunReport Repair(const std::string& table, bool verifyOnly, bool force = false) {
    TRunReport report;
    // The cursor is set up but not opened: RepairTable refuses an open one, opens the table itself
    // and must leave it closed. The callbacks hold references to the local report, which is fine
    // because the cursor does not outlive this function.
    TDataCursor c(dir);
    c.SetTableName(table);
    c.SetExclusive(true);
    c.SetLogCallback([&](TDataCursor&, const std::string& line) { report.lines.push_back(line); });
    c.SetSteppedProgressCallback(
        [&](TDataCursor&, const std::string& step, uint16_t percent) { report.steps.emplace_back(step, percent); });
    report.result = c.RepairTable(verifyOnly, false, false, false, force);
    EXPECT_FALSE(c.IsOpen());
    EXPECT_FALSE(c.RepairMode());
    return report;
  }

  // Holders with ids 1..n named "N<id>", every cursor closed afterwards.
  void FillHolders(int n) {
    // Ids and physical record numbers coincide in a table filled this way, which the tests use
    // when they address record n. The cursor is closed because maintenance needs the table
    // exclusively.
    for (int32_t id = 1; id <= n; ++id) AppendRow(*cursor, id, "N" + std::to_string(id));
    cursor->CloseCursor();
  }

  // Ids in primary order and names in ByName order, through an ordinary open.
  std::pair<std::vector<int32_t>, size_t> Rows(const std::string& table = "Holders") {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    std::vector<int32_t> ids = IdsFromFirst(*c);
    // The two halves walk different indexes, so a key lost from or added to just one of them makes
    // the number of ByName rows disagree with the list of ids.
    c->SetIndexNumber(1);
    const size_t byName = IdsFromFirst(*c).size();
    return {ids, byName};
  }

  std::string AllFiles(const std::string& table) {
    std::string all;
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) all += FileBytes(File(table + ext));
    return all;
  }

  // Runs edit on an exclusive cursor of the table, then closes it.
  void Edit(const std::string& table, const std::function<void(TDataCursor&)>& edit) {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table, true);
    edit(*c);
    // Pushes the edited records and pages out before the cursor goes, so that what follows finds
    // the change in the files.
    c->FlushBuffers(false, false, true, true, true);
    c->EndRead();
  }
  static void ChangeRecord(TDataCursor& c, uint32_t n, const std::function<void(TRecord&)>& change) {
    TRecord* r = nullptr;
    // GetRecord is repeated until it delivers the record. The change is then made in the cursor's
    // own copy, and without SetModified the flush in Edit would have no reason to write it. No
    // index is touched, so a change to a key field leaves the old key behind.
    while (!c.GetRecord(n, false, true, r)) {
    }
    change(*r);
    r->SetModified(true);
    c.ReleaseRecord(r);
  }
  // Removes record n's key from index i, as a lost index page would.
  static void LoseKey(TDataCursor& c, uint8_t index, uint32_t n) {
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
    // BuildKey and Tree take no index number and work on the current index, so the hold has to be
    // in place before both. It lasts to the end of the function.
    TCurrentIndexHold hold(*c.Position(), index);
    c.Position()->BuildKey(r->GetBuffer(), key.data());
    c.Tree()->DeleteKey(key.data());
    c.ReleaseRecord(r);
  }
};

// Shared by the tests and by the damage table further down. It must stay defined above kDamages,
// whose initialiser copies it when the program starts.
const std::string kIndexesInvalid = "Indexes do not match record data and are invalid";

TEST_F(Maintenance, ASoundTableVerifiesWithOnlyItsStartAndEndLines) {
  session->SetProgressSteps(10);
  FillHolders(3);
  for (bool verifyOnly : {true, false}) {
    SCOPED_TRACE(verifyOnly ? "verify" : "repair");
    TRunReport r = Repair("Holders", verifyOnly);
    EXPECT_TRUE(r.result);
    ASSERT_EQ(2u, r.lines.size());
    const std::string mode = verifyOnly ? "Verification" : "Repair";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the time that ends the line differs from run to run.
    EXPECT_EQ(0u, r.lines[0].rfind(mode + " of table Holders started at ", 0)) << r.lines[0];
    EXPECT_EQ(0u, r.lines[1].rfind(mode + " of table Holders completed at ", 0)) << r.lines[1];
    const std::string headers = verifyOnly ? "Verifying headers" : "Repairing headers";
    const std::string records = verifyOnly ? "Verifying record and BLOB data" : "Repairing record and BLOB data";
    EXPECT_EQ((std::vector<std::string>{headers, records}), r.StepNames());
    EXPECT_EQ((std::vector<uint16_t>{0, 100}), r.Percents(headers));
    // One report per record, cut to whole percents: 1/3, 2/3 and 3/3 give 33, 66 and 100. Each
    // advance exceeds the 10 percent that ten steps ask for, so none is held back.
    EXPECT_EQ((std::vector<uint16_t>{33, 66, 100}), r.Percents(records));
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows().first);
}

// An index built bottom-up (full pages, levels made from them) is one that
// verification finds sound and that repair rebuilds to the same rows.
TEST_F(Maintenance, AnIndexBuiltOverManyRowsVerifiesAndRepairs) {
  // 7919 and 4000 have no common factor, so ids 1 to 4000 get 4000 different names in scattered
  // order, and ids 4001 to 6000 repeat 2000 of them. Adding the unique index over the name then
  // leaves one row per name, hence the 4000 expected below.
  for (int32_t id = 1; id <= 6000; ++id) AppendRow(*cursor, id, "N" + std::to_string((id * 7919) % 4000));
  cursor->CloseCursor();
  {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders", true);
    TIndexDescriptor unique;
    unique.SetName("UniqueName");
    unique.SetFieldCount(1);
    unique.SetFieldNumber(0, 2);
    unique.SetUnique(true);
    unique.SetCompression(KeyCompression::Both);
    c->IndexManager()->AddSecondaryIndex(unique);
    c->FlushBuffers(false, false, true, true, true);
    c->EndRead();
  }
  // Taken after the unique index was added, so the comparison at the end covers what verifying and
  // repairing do and not the loss of the duplicates.
  const std::pair<std::vector<int32_t>, size_t> rows = Rows();
  ASSERT_EQ(4000u, rows.first.size());
  for (bool verifyOnly : {true, false}) {
    SCOPED_TRACE(verifyOnly ? "verify" : "repair");
    TRunReport r = Repair("Holders", verifyOnly);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.Findings().empty()) << r.Findings().front();
  }
  EXPECT_EQ(rows, Rows());
}

TEST_F(Maintenance, ProgressIsReportedOnceItGrewByAStepAndEndsAt100) {
  FillHolders(10);
  struct Case {
    uint16_t steps;
    std::vector<uint16_t> percents;
  } cases[] = {{20, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}, {4, {30, 60, 90, 100}}, {1, {100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    session->SetProgressSteps(c.steps);
    EXPECT_EQ(c.percents, Repair("Holders", true).Percents("Verifying record and BLOB data"));
  }
}

TEST_F(Maintenance, TheRequirementsAreCheckedInOrder) {
  FillHolders(1);
  TDataCursor c(dir);
  c.SetTableName("Holders");
  c.OpenCursor();
  // The cursor is open and also not exclusive; the error names the first of the two, which fixes
  // the order. Each call below removes one obstacle and meets the next.
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorCodeOf([&] { c.RepairTable(true, false, false, false, false); }));
  c.CloseCursor();
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorCodeOf([&] { c.RepairTable(true, false, false, false, false); }));
  c.SetExclusive(true);
  c.SetReadOnly(true);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { c.RepairTable(false, false, false, false, false); }));
  // A read-only cursor may verify.
  EXPECT_TRUE(c.RepairTable(true, false, false, false, false));
  EXPECT_FALSE(c.IsOpen());
}

TEST_F(Maintenance, ADamagedFieldDescriptorIsReportedAndRepaired) {
  FillHolders(3);
  // The first field renamed to start with a digit.
  const std::string dat = File("Holders.DAT");
  TFieldDescriptor d;
  {
    std::ifstream f(dat, std::ios::binary);
    // The field descriptors follow the table header directly, so the first one starts at the
    // header's size.
    f.seekg(TDataHeader::Size);
    f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
  }
  d.SetName("9Id");
  PatchFile(dat, TDataHeader::Size, d.Data(), TFieldDescriptor::Size);
  // An ordinary open refuses the table, whereas a repair run still gets in; that is what makes
  // this damage curable.
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { NewCursor(dir, "Holders"); }));

  const std::string finding = "Invalid field name (first character) for field 9Id in table header";
  TRunReport verify = Repair("Holders", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ(std::vector<std::string>{finding}, verify.Findings());
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ(std::vector<std::string>{finding + ", error fixed"}, repair.Findings());

  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  // The repair puts an underscore in front of the bad first character. The old name is not
  // restored, since nothing in the table still holds it.
  EXPECT_EQ("_9Id", c->Field(1).Name());
  c.reset();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows().first);
  EXPECT_TRUE(Repair("Holders", false).result);
}

TEST_F(Maintenance, AnIndexKeyLengthAboveAnyKeysIsRefusedOnOpenAndRepaired) {
  FillHolders(3);
  const std::string idx = File("Holders.IDX");
  TIndexHeader h = ReadIndexHeader(idx);
  const uint16_t keyLength = h.Descriptor(1).KeyLength();
  // The first length above the limit and the largest one that 16 bits can hold. The last patch
  // stays in the file, so the repair below starts from 65535.
  for (const uint16_t bad : {uint16_t(IndexFileLimits::MaxKeyLength + 1), uint16_t(65535)}) {
    SCOPED_TRACE(bad);
    h.Descriptor(1).SetKeyLength(bad);
    PatchFile(idx, 0, h.Data(), TIndexHeader::Size);
    // Every key buffer is MaxKeyLength bytes: the table does not open.
    TDataCursor c(dir);
    c.SetTableName("Holders");
    EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorOf([&] { c.OpenCursor(); }).ErrorCode());
    EXPECT_FALSE(c.IsOpen());
  }
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  // The stored length is worthless by now, so getting the original back shows that the repair
  // works it out anew from the index's fields.
  EXPECT_EQ(keyLength, ReadIndexHeader(idx).Descriptor(1).KeyLength());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows());
}

TEST_F(Maintenance, ADamagedIndexHeaderIsRepairedByRebuildingTheIndexes) {
  FillHolders(4);
  const std::string idx = File("Holders.IDX");
  TIndexHeader h = ReadIndexHeader(idx);
  const uint16_t keyLength = h.Descriptor(1).KeyLength();
  // A wrong length has two consequences in the report: the header entry itself, and the keys,
  // which no longer agree with the descriptor. The repair puts the length right first and then
  // rebuilds the indexes by it.
  h.Descriptor(1).SetKeyLength(99);
  PatchFile(idx, 0, h.Data(), TIndexHeader::Size);

  TRunReport verify = Repair("Holders", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ((std::vector<std::string>{"Invalid key size of 99 for index ByName", kIndexesInvalid}), verify.Findings());
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ((std::vector<std::string>{"Invalid key size of 99 for index ByName, error fixed",
                                      kIndexesInvalid + ", starting to fix indexes", "Invalid indexes fixed"}),
            repair.Findings());
  // The step is named after its cause: "Repairing indexes" when damage was found, "Rebuilding
  // indexes" when a sound table is rebuilt by force.
  EXPECT_EQ("Repairing indexes", repair.StepNames().back());
  EXPECT_EQ(keyLength, ReadIndexHeader(idx).Descriptor(1).KeyLength());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3, 4}, size_t(4)), Rows());
  EXPECT_TRUE(Repair("Holders", false).result);
}

TEST_F(Maintenance, ADamagedIndexPageIsFoundAndTheIndexesRebuilt) {
  FillHolders(5);
  const std::string idx = File("Holders.IDX");
  const uint32_t root = ReadIndexHeader(idx).Descriptor(1).RootPage();
  // A root page of 0 would stand for an index without pages, and the patch below would then wipe
  // the file header at offset 0 instead of a tree page.
  ASSERT_NE(0u, root);
  const std::vector<uint8_t> zeros(IndexFileLimits::BlockSize, 0);
  PatchFile(idx, int64_t(root) * IndexFileLimits::BlockSize, zeros.data(), zeros.size());

  TRunReport verify = Repair("Holders", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ(std::vector<std::string>{kIndexesInvalid}, verify.Findings());
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ((std::vector<std::string>{kIndexesInvalid + ", starting to fix indexes", "Invalid indexes fixed"}),
            repair.Findings());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3, 4, 5}, size_t(5)), Rows());
  EXPECT_TRUE(Repair("Holders", true).result);
}

TEST_F(Maintenance, VerifyingChangesNoByteOfTheFiles) {
  FillHolders(4);
  // Several damages at once, in a record, an index tree and the index header, so that a
  // verification which quietly corrected one kind would change some byte of the three files.
  Edit("Holders", [](TDataCursor& c) {
    LoseKey(c, 1, 2);
    ChangeRecord(c, 3, [](TRecord& r) { r.SetAutoIncValue(0); });
  });
  const std::string idx = File("Holders.IDX");
  TIndexHeader h = ReadIndexHeader(idx);
  h.Descriptor(1).SetKeyLength(77);
  h.SetRecordCount(9);
  PatchFile(idx, 0, h.Data(), TIndexHeader::Size);
  // Read after the last patch: the comparison is with the damaged state, which verifying has to
  // leave as it is.
  const std::string before = AllFiles("Holders");
  TRunReport r = Repair("Holders", true, true);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(before, AllFiles("Holders"));
  // Nothing is rebuilt when only verifying, even when forced.
  const std::vector<std::string> steps = r.StepNames();
  EXPECT_EQ(steps.end(), std::find(steps.begin(), steps.end(), "Rebuilding indexes"));
}

TEST_F(Maintenance, ARecordWithoutLogicalIdGetsANewOneAndTheCounterFollows) {
  FillHolders(3);
  Edit("Holders", [](TDataCursor& c) { ChangeRecord(c, 2, [](TRecord& r) { r.SetAutoIncValue(0); }); });
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  ASSERT_FALSE(repair.Findings().empty());
  // Only the first finding is compared, because the new id may bring further lines about the
  // indexes after it.
  EXPECT_EQ("Logical record ID for physical record # 2 is invalid, error fixed", repair.Findings()[0]);
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  EXPECT_GE(c->GetLastAutoIncValue(), 4u);
  TRecord* r = nullptr;
  while (!c->GetRecord(2, false, true, r)) {
  }
  // Ids 1 to 3 had been given out, so the record gets 4 and not its old 2, and the table's counter
  // has to move up with it or the next new row would receive 4 again.
  EXPECT_EQ(4u, r->GetAutoIncValue());
  c->ReleaseRecord(r);
  c->EndRead();
  c.reset();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows().first);
  EXPECT_TRUE(Repair("Holders", false).result);
}

TEST_F(Maintenance, TheLaterOfTwoRecordsWithOneUniqueKeyIsDeleted) {
  FillHolders(3);
  // Record 3 takes record 1's Id behind the indexes' back.
  Edit("Holders", [](TDataCursor& c) { ChangeRecord(c, 3, [](TRecord& r) { SetId(r, 1); }); });
  TRunReport repair = Repair("Holders", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ((std::vector<std::string>{kIndexesInvalid + ", starting to fix indexes",
                                      "Error rebuilding index keys for physical record # 3, error fixed but physical "
                                      "record deleted",
                                      "Invalid indexes fixed"}),
            repair.Findings());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2}, size_t(2)), Rows());
  TRunReport again = Repair("Holders", false);
  EXPECT_TRUE(again.result) << again.Findings().size();
}

TEST_F(Maintenance, AForcedRebuildOfASoundTableLogsNoFinding) {
  FillHolders(3);
  TRunReport r = Repair("Holders", false, true);
  EXPECT_TRUE(r.result);
  EXPECT_TRUE(r.Findings().empty());
  EXPECT_EQ("Rebuilding indexes", r.StepNames().back());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows());
}

TEST_F(Maintenance, ALogLineIsCutTo255Characters) {
  // "Verification of table " has 22 characters and the name 225, together 247. With " started" the
  // line reaches exactly 255, so the cut falls just after that word and the time is lost.
  const std::string name(225, 'T');
  CreateHolders(name);
  TRunReport r = Repair(name, true);
  ASSERT_EQ(2u, r.lines.size());
  EXPECT_EQ(255u, r.lines[0].size());
  EXPECT_EQ(("Verification of table " + name + " started at").substr(0, 255), r.lines[0]);
}

class MaintenanceMemos : public Maintenance {
 protected:
  // Memos rows 1..n named "N<id>" with the title "door alarm <id>", the
  // first with a memo of three blocks.
  void FillMemos(bool textIndexed, int n) {
    SetUpMemos(textIndexed);
    for (int32_t id = 1; id <= n; ++id) {
      std::vector<uint8_t> image = NewImage(id, "N" + std::to_string(id), "door alarm " + std::to_string(id));
      const uint32_t r = Insert(image);
      if (id == 1) {
        uint32_t size = 0;
        // The mode 2 opens the memo for writing, where Notes1 reads with 1. The reference to the
        // new blocks is put into the row image, so Post has to store the image afterwards or the
        // record would not know its memo.
        ASSERT_EQ(0, memos->OpenBlob(Notes, image.data(), 2, false, true, size));
        ASSERT_EQ(0, memos->PutBlob(Notes, image.data(), 0, Pattern(1200).data(), 1200));
        Post(*memos, r, image);
      }
      if (textIndexed) {
        memos->BeginWrite();
        // The row is read back from the table because text keys include the record's
        // auto-increment value, which is taken from the stored image and not from the one prepared
        // above.
        std::vector<uint8_t> stored = Image(*memos, r);
        memos->BuildTextIndexEntries(stored.data());
        memos->FlushBuffers(false, false, true, false, false);
        memos->EndWrite();
      }
    }
    memos->CloseCursor();
  }
  std::string Notes1() {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    // Goes by physical record number, not by id. After an optimise it still finds the memo only
    // because N1 is first in name order and so becomes record 1 of the copy.
    std::vector<uint8_t> image = Image(*c, 1);
    uint32_t size = 0;
    EXPECT_EQ(0, c->OpenBlob(Notes, image.data(), 1, false, true, size));
    std::string text(size, '\0');
    uint32_t read = 0;
    EXPECT_EQ(0, c->GetBlob(Notes, image.data(), 0, text.data(), size, read));
    c->FreeAllBlobs(true, false);
    c->EndRead();
    return text;
  }
};

TEST_F(MaintenanceMemos, ARecursiveBlobChainIsCutAndItsSizeCorrected) {
  FillMemos(false, 2);
  ASSERT_EQ(Pattern(1200), Notes1());
  // Block 2 of the memo's chain points back at itself.
  TBlockHeader block;
  {
    std::ifstream f(File("Memos.BLB"), std::ios::binary);
    f.seekg(BlockOffset(512, 2));
    f.read(reinterpret_cast<char*>(block.Data()), TBlockHeader::Size);
  }
  // Makes sure that the memo lies in blocks 1, 2 and 3 before the link is bent. With block 2
  // pointing to itself, a reader that merely followed the links would never come to an end.
  ASSERT_EQ(3u, block.NextBlock());
  block.SetNextBlock(2);
  PatchFile(File("Memos.BLB"), BlockOffset(512, 2), block.Data(), TBlockHeader::Size);

  // One damage gives two findings. Once the loop is cut, the chain has two blocks with 988 bytes,
  // which no longer matches the recorded size of 1200.
  const std::vector<std::string> found = {"Recursive intra-block pointer in BLOB file for physical record # 1",
                                          "BLOB size mismatch in BLOB file for physical record # 1"};
  TRunReport verify = Repair("Memos", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ(found, verify.Findings());
  TRunReport repair = Repair("Memos", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ((std::vector<std::string>{found[0] + ", error fixed", found[1] + ", error fixed"}), repair.Findings());
  // What the chain still holds: its first two blocks.
  EXPECT_EQ(Pattern(1200).substr(0, 2 * BlockDataSize(512)), Notes1());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2}, size_t(2)), Rows("Memos"));
  EXPECT_TRUE(Repair("Memos", false).result);
}

TEST_F(MaintenanceMemos, AReferencePastTheBlobFileIsCleared) {
  FillMemos(false, 2);
  Edit("Memos", [&](TDataCursor& c) {
    ChangeRecord(c, 2, [&](TRecord& r) {
      uint8_t* at = r.GetBuffer() + c.Field(Notes).RecordOffset();
      // A memo field is stored as a null flag followed by the number of its first block. Row 2 had
      // no memo, so the flag is set by hand and 999 names a block far beyond the small file.
      at[0] = 1;
      StoreU32(at + 1, 999);
    });
  });
  const std::string found = "Invalid BLOB offset into BLOB file for physical record # 2";
  EXPECT_EQ(std::vector<std::string>{found}, Repair("Memos", true).Findings());
  EXPECT_EQ(std::vector<std::string>{found + ", error fixed"}, Repair("Memos", false).Findings());
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
  std::vector<uint8_t> image = Image(*c, 2);
  bool isNull = false;
  c->GetField(Notes, image.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  c.reset();
  EXPECT_EQ(Pattern(1200), Notes1());
  EXPECT_TRUE(Repair("Memos", false).result);
}

TEST_F(MaintenanceMemos, ADeletedRecordStillReferringToBlobBlocksIsCleared) {
  FillMemos(false, 2);
  // Deleted with its keys, its memo reference left behind.
  Edit("Memos", [](TDataCursor& c) { DeleteRow(c, 1); });
  const std::string found = "Invalid BLOB offset into BLOB file for physical record # 1";
  EXPECT_EQ(std::vector<std::string>{found}, Repair("Memos", true).Findings());
  EXPECT_EQ(std::vector<std::string>{found + ", error fixed"}, Repair("Memos", false).Findings());
  EXPECT_TRUE(Repair("Memos", false).result);
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{2}, size_t(1)), Rows("Memos"));
}

// A memo whose BLOB id lies above the last id the table says it gave out
// (a writer killed between the record and the header could leave one):
// verification reports it, and repair raises the counter above every id in
// use, so that no later memo is given the same id.
TEST_F(MaintenanceMemos, ABlobIdAboveTheLastGivenOutIsReportedAndTheCounterRaised) {
  FillMemos(false, 3);
  uint32_t highest = 0;
  {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    for (uint32_t n = 1; n <= 3; ++n) {
      std::vector<uint8_t> image = Image(*c, n);
      // Just row 1 has a memo, but the maximum is taken over the three rows, so the test does not
      // depend on which of them carries the highest id.
      highest = std::max(highest, c->GetBlobID(Notes, image.data(), true));
    }
    c->EndRead();
  }
  ASSERT_GT(highest, 0u);
  TDataHeader header;
  {
    std::ifstream f(File("Memos.DAT"), std::ios::binary);
    f.read(reinterpret_cast<char*>(header.Data()), TDataHeader::Size);
  }
  // The header holds the last id given out, equal to the highest in use. One less is therefore the
  // smallest damage that leaves an id above the counter.
  ASSERT_EQ(highest, header.LastBlobId());
  header.SetLastBlobId(highest - 1);
  PatchFile(File("Memos.DAT"), 0, header.Data(), TDataHeader::Size);

  const std::string found = "Invalid next available BLOB ID";
  TRunReport verify = Repair("Memos", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ(std::vector<std::string>{found}, verify.Findings());
  TRunReport repair = Repair("Memos", false);
  EXPECT_FALSE(repair.result);
  EXPECT_EQ(std::vector<std::string>{found + ", error fixed"}, repair.Findings());
  EXPECT_TRUE(Repair("Memos", true).result);
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
  // The counter is raised to the highest id found and no further, so it ends up where it was
  // before the damage.
  EXPECT_EQ(highest, c->DataTable()->DataFile().File().GetLastBlobId());
  EXPECT_EQ(Pattern(1200), Notes1());
}

TEST_F(MaintenanceMemos, LostTextIndexWordsAreFoundAndRebuilt) {
  FillMemos(true, 3);
  std::vector<uint8_t> image;
  Edit("Memos", [&](TDataCursor& c) {
    image = Image(c, 2);
    uint8_t key[kTextIndexKeyLength];
    // The key is made of the field, the word and the record's auto-increment value, so deleting it
    // removes the word for record 2 only; records 1 and 3 keep theirs.
    c.TextIndex()->BuildTextKey(Title, "ALARM", TDataCursor::GetRecordAutoIncValue(image.data()), key);
    TCurrentIndexHold hold(*c.Position(), IndexNumber::Text);
    c.Tree()->DeleteKey(key);
  });
  TRunReport verify = Repair("Memos", true);
  EXPECT_FALSE(verify.result);
  EXPECT_EQ(std::vector<std::string>{kIndexesInvalid}, verify.Findings());
  TRunReport repair = Repair("Memos", false);
  EXPECT_EQ((std::vector<std::string>{kIndexesInvalid + ", starting to fix indexes", "Invalid indexes fixed"}),
            repair.Findings());
  TRunReport again = Repair("Memos", true);
  EXPECT_TRUE(again.result);
  EXPECT_TRUE(again.Findings().empty());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows("Memos"));
  EXPECT_EQ(Pattern(1200), Notes1());
}

TEST_F(MaintenanceMemos, DamagedTextIndexParametersGetTheDefaults) {
  FillMemos(true, 2);
  {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    TLanguageStringList words;
    // One stop word of its own sets this table apart from the defaults, so that the 22 words
    // counted at the end can only have come from the repair.
    words.Add("DOOR");
    c->SetTextIndexParams(&words, GetDefaultSpaceChars(), GetDefaultIncludeChars());
  }
  const uint32_t page = ReadIndexHeader(File("Memos.IDX")).Descriptor(IndexNumber::Text).DataRootPage();
  // With no parameter page the patch would land in the file header at offset 0.
  ASSERT_NE(0u, page);
  // All bits set, which is -1 when read as a signed 32-bit number. It replaces the first four
  // bytes after the page header, where the stored parameters begin.
  const uint32_t negative = 0xFFFFFFFFu;
  PatchFile(File("Memos.IDX"), int64_t(page) * IndexFileLimits::BlockSize + PageLayout::HeaderSize, &negative,
            sizeof negative);
  const std::string found = "Invalid or corrupt text indexing parameters in index";
  TRunReport verify = Repair("Memos", true);
  ASSERT_FALSE(verify.Findings().empty());
  EXPECT_EQ(found, verify.Findings()[0]);
  TRunReport repair = Repair("Memos", false);
  EXPECT_FALSE(repair.result);
  ASSERT_FALSE(repair.Findings().empty());
  EXPECT_EQ(found + ", error fixed", repair.Findings()[0]);
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
  EXPECT_EQ(22, c->GetStopWords().Count());
  c.reset();
  EXPECT_TRUE(Repair("Memos", true).result);
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2}, size_t(2)), Rows("Memos"));
}



// ---- Hand-made damages: each verified, repaired, and verified clean -----------------

// One damage done to closed table files (or through an exclusive cursor), the
// line a verification must find for it, and what the repaired table must
// still give.
struct TDamage {
  // Also becomes part of the test's name, which googletest allows to hold letters, digits and
  // underscores only, without duplicates in the list.
  const char* name;
  const char* table;
  // Writing "class" here also declares Damages, which cannot be defined before this struct because
  // it takes TDamage as its parameter type.
  std::function<void(class Damages&)> damage;
  // Searched for within the report's lines, so a distinctive part of a line is enough, as in the
  // entry that leaves out the number of the damaged page.
  std::string finding;
  std::function<void(class Damages&)> checkAfter;
};

// googletest finds this by its name and uses it for failure messages; without it a parameter would
// be printed as raw bytes.
void PrintTo(const TDamage& d, std::ostream* os) { *os << d.name; }

// The using-declarations make the fixtures' protected helpers public. The functions in kDamages
// are not members, so they could not call them through a Damages reference otherwise.
class Damages : public MaintenanceMemos, public ::testing::WithParamInterface<TDamage> {
 public:
  using MaintenanceMemos::dir;
  using MaintenanceMemos::Edit;
  using MaintenanceMemos::File;
  using MaintenanceMemos::Image;
  using MaintenanceMemos::Notes1;
  using MaintenanceMemos::Pattern;
  using MaintenanceMemos::Post;
  using MaintenanceMemos::Repair;
  using MaintenanceMemos::Rows;
  using MaintenanceMemos::AppendRow;
  using MaintenanceMemos::DeleteRow;
  using MaintenanceMemos::NewCursor;

  // Holders 1..n, or Memos 1..n whose row 1 has a text-indexed memo of
  // three blocks.
  void Fill(const std::string& table, int n) {
    if (table == "Holders") {
      FillHolders(n);
      return;
    }
    FillMemos(true, n);
    // The new text has 22 + 1100 = 1122 bytes. That still takes three blocks of 494, and it
    // contains real words that the text index can be checked for, unlike the pattern written by
    // FillMemos.
    SetMemo(1, "keypad tamper warning " + std::string(1100, 'x'));
  }
  // Row id's memo changed as record editing does it.
  void SetMemo(int32_t id, const std::string& memo) {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    c->SwitchIndex(IndexNumber::Primary);
    c->SetToBegin();
    std::vector<uint8_t> image(c->RecordBufferSize());
    // Steps through the primary order, so the id-th row is the row with that id only as long as
    // the ids run from 1 without a gap.
    for (int32_t i = 1; i <= id; ++i) ASSERT_EQ(ZEFTAR_NONE, c->GetNextRecord(image.data()));
    uint32_t size = 0;
    ASSERT_EQ(0, c->OpenBlob(Notes, image.data(), 2, false, true, size));
    ASSERT_EQ(0, c->PutBlob(Notes, image.data(), 0, memo.data(), uint32_t(memo.size())));
    // PutBlob from offset 0 overwrites but does not shorten. Row 1 goes from 1200 to 1122 bytes,
    // and without the cut the last 78 bytes of the old memo would stay.
    if (size > memo.size()) {
      ASSERT_EQ(0, c->TruncateBlob(Notes, image.data(), uint32_t(memo.size())));
    }
    c->ModifyRecord(image.data());
  }
  uint32_t FirstBlockOfRow1() {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    std::vector<uint8_t> image = Image(*c, 1);
    // The block number follows the field's null flag, hence the 1. Row 1 must have a memo,
    // otherwise the result means nothing.
    return LoadU32(image.data() + c->Field(Notes).RecordOffset() + 1);
  }
  // Inserts into index i the key of record `from` changed by change, as
  // pointing at record n.
  void PlantKey(uint8_t index, uint32_t from, uint32_t n, const std::function<void(TRecord&)>& change) {
    Edit("Holders", [&](TDataCursor& c) {
      TRecord* r = nullptr;
      while (!c.GetRecord(from, false, true, r)) {
      }
      // The record's buffer is borrowed to build a key for values that it does not have. The bytes
      // are put back before the record is released, and it is never marked as modified, so just
      // the index changes.
      std::vector<uint8_t> saved(r->GetBuffer(), r->GetBuffer() + c.RecordBufferSize());
      change(*r);
      std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
      {
        TCurrentIndexHold hold(*c.Position(), index);
        c.Position()->BuildKey(r->GetBuffer(), key.data());
        c.Tree()->InsertKey(key.data(), n);
      }
      std::memcpy(r->GetBuffer(), saved.data(), saved.size());
      c.ReleaseRecord(r);
    });
  }
  bool HasWord(const std::string& word) {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
    // Always looks at record 1, the row whose memo Fill has written, and takes the auto-increment
    // value for the key from it.
    std::vector<uint8_t> image = Image(*c, 1);
    uint8_t key[kTextIndexKeyLength];
    c->TextIndex()->BuildTextKey(Notes, word, TDataCursor::GetRecordAutoIncValue(image.data()), key);
    TCurrentIndexHold hold(*c->Position(), IndexNumber::Text);
    const bool found = c->Tree()->KeyExists(key);
    c->EndRead();
    return found;
  }
  std::vector<uint8_t> IndexDescriptorBytes(const std::string& idx, uint8_t i) {
    TIndexHeader h = ReadIndexHeader(idx);
    const TIndexDescriptor& d = h.Descriptor(i);
    return std::vector<uint8_t>(d.Data(), d.Data() + TIndexDescriptor::Size);
  }
};

// Each entry starts from a fresh table of three rows made by Fill, so the entries do not build on
// one another. Their functions get the running test as an argument and capture nothing, since the
// table is built before a test object exists.
const TDamage kDamages[] = {
    {"IndexKeysForARecordPastTheEnd", "Holders",
     [](Damages& t) {
       // A killed append: keys and count for record 4, which never reached
       // the data file.
       for (uint8_t i : {uint8_t(IndexNumber::Primary), uint8_t(1)})
         t.PlantKey(i, 3, 4, [](TRecord& r) {
           // Values that no other row has, so the planted keys clash with nothing and the record
           // number 4 is the only thing wrong with them.
           SetId(r, 99);
           SetName(r, "Ghost");
         });
     },
     "record # 4, past the end of the data file",
     [](Damages& t) { EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), t.Rows()); }},
    {"ARecordWithTwoKeysInOneIndex", "Holders",
     [](Damages& t) { t.PlantKey(1, 2, 2, [](TRecord& r) { SetName(r, "Other"); }); },
     "Invalid index ByName: more than one key for physical record # 2",
     [](Damages& t) { EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), t.Rows()); }},
    {"AKeyForADeletedRecord", "Holders",
     [](Damages& t) {
       // The order matters: deleting takes the row's keys out, and the key planted next is built
       // from what the deleted record still holds. The index then has an entry that leads to a
       // deleted record.
       t.Edit("Holders", [](TDataCursor& c) { Damages::DeleteRow(c, 2); });
       t.PlantKey(IndexNumber::Primary, 2, 2, [](TRecord&) {});
     },
     kIndexesInvalid,
     [](Damages& t) { EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 3}, size_t(2)), t.Rows()); }},
    {"ABranchEntryCountingOneKeyTooMany", "Holders",
     [](Damages& t) {
       t.Edit("Holders", [](TDataCursor& c) {
         // Three rows fit into one leaf page. Seven hundred make the primary tree grow a branch
         // level, which the check on the root below confirms before its entry is changed.
         for (int32_t id = 4; id <= 700; ++id) Damages::AppendRow(c, id, "N" + std::to_string(id));
       });
       t.Edit("Holders", [](TDataCursor& c) {
         TCurrentIndexHold hold(*c.Position(), IndexNumber::Primary);
         TPage* root = nullptr;
         bool changed = false;
         ASSERT_TRUE(c.Position()->GetRootPage(root, changed));
         ASSERT_FALSE(root->IsLeaf());
         // A branch entry records how many keys lie below it. The keys themselves stay intact and
         // in order here, so only a check that adds up the counts can notice the difference.
         root->SetEntryKeyCount(1, root->GetEntryKeyCount(1) + 1);
         root->SetModified(true);
         c.Position()->ReleasePage(root);
       });
     },
     "Invalid primary index: a branch entry on page",
     [](Damages& t) { EXPECT_EQ(700u, t.Rows().first.size()); }},
    {"AFreeBlobChainIntoALiveBlob", "Memos",
     [](Damages& t) {
       TBlobHeader h;
       {
         std::ifstream f(t.File("Memos.BLB"), std::ios::binary);
         f.read(reinterpret_cast<char*>(h.Data()), TBlobHeader::Size);
       }
       // The block after the memo's first one becomes the start of the free chain. Unrepaired, the
       // next memo written would be given blocks that row 1 still uses.
       h.SetFirstFreeBlock(t.FirstBlockOfRow1() + 1);
       PatchFile(t.File("Memos.BLB"), 0, h.Data(), TBlobHeader::Size);
     },
     "Free BLOB block chain runs into a BLOB in use",
     [](Damages& t) {
       // The next memo written takes free blocks, never the live one's.
       t.SetMemo(2, "second memo " + std::string(1500, 'y'));
       EXPECT_EQ(0u, t.Notes1().rfind("keypad tamper warning ", 0));
       EXPECT_TRUE(t.Repair("Memos", true).result);
     }},
    {"ADroppedMemoWithTextIndexWords", "Memos",
     [](Damages& t) {
       // The memo's first block claims another value's id: repair drops the
       // reference, and with it the memo's words.
       const uint32_t first = t.FirstBlockOfRow1();
       TBlockHeader block;
       {
         std::ifstream f(t.File("Memos.BLB"), std::ios::binary);
         f.seekg(BlockOffset(512, first));
         f.read(reinterpret_cast<char*>(block.Data()), TBlockHeader::Size);
       }
       block.SetBlobId(block.BlobId() + 1000);
       PatchFile(t.File("Memos.BLB"), BlockOffset(512, first), block.Data(), TBlockHeader::Size);
       // Shows that the word was indexed to begin with; otherwise its absence after the repair
       // would prove nothing.
       ASSERT_TRUE(t.HasWord("TAMPER"));
     },
     "Invalid BLOB offset in BLOB file for physical record # 1",
     [](Damages& t) {
       EXPECT_FALSE(t.HasWord("TAMPER"));
       EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), t.Rows("Memos"));
     }},
    {"ABlobFieldOffsetPastTheRecord", "Memos",
     [](Damages& t) {
       // Notes is a field number counted from 1, so the descriptors before it number one less.
       const int64_t at = TDataHeader::Size + int64_t(Notes - 1) * TFieldDescriptor::Size;
       TFieldDescriptor d;
       {
         std::ifstream f(t.File("Memos.DAT"), std::ios::binary);
         f.seekg(at);
         f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
       }
       // Fits into the 16-bit offset yet lies far past the record's end. The records are
       // untouched, so the memo can be read again as soon as the repair has worked the offset out
       // anew.
       d.SetRecordOffset(60000);
       PatchFile(t.File("Memos.DAT"), at, d.Data(), TFieldDescriptor::Size);
     },
     "Invalid field offset for field Notes in table header",
     [](Damages& t) { EXPECT_EQ(0u, t.Notes1().rfind("keypad tamper warning ", 0)); }},
    {"ANextRecordNumberOfZero", "Holders",
     [](Damages& t) {
       TDataHeader h;
       {
         std::ifstream f(t.File("Holders.DAT"), std::ios::binary);
         f.read(reinterpret_cast<char*>(h.Data()), TDataHeader::Size);
       }
       // By this header the table has no records at all, although three are in the file. The
       // repair has to go by the file here: trusting the header would lose the rows.
       h.SetNextRecordNumber(0);
       PatchFile(t.File("Holders.DAT"), 0, h.Data(), TDataHeader::Size);
     },
     "Physical record count not correct",
     [](Damages& t) { EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), t.Rows()); }},
};

TEST_P(Damages, AreFoundRepairedAndVerifiedClean) {
  const TDamage& d = GetParam();
  Fill(d.table, 3);
  // An ASSERT that fails inside a helper ends only that helper. Without this check, and the one
  // after the damage, the test would go on with a half-made table.
  if (HasFatalFailure()) return;
  d.damage(*this);
  if (HasFatalFailure()) return;
  // Looks at the report's lines, with or without ", error fixed" at the end, so the same text
  // serves for both the verification and the repair.
  auto contains = [&](const TRunReport& r) {
    return std::any_of(r.lines.begin(), r.lines.end(),
                       [&](const std::string& line) { return line.find(d.finding) != std::string::npos; });
  };
  TRunReport verify = Repair(d.table, true);
  EXPECT_FALSE(verify.result);
  EXPECT_TRUE(contains(verify)) << ::testing::PrintToString(verify.lines);
  TRunReport repair = Repair(d.table, false);
  EXPECT_FALSE(repair.result);
  EXPECT_TRUE(contains(repair)) << ::testing::PrintToString(repair.lines);
  for (const std::string& line : repair.lines) EXPECT_EQ(std::string::npos, line.find("Remaining after repair")) << line;
  TRunReport again = Repair(d.table, true);
  EXPECT_TRUE(again.result) << ::testing::PrintToString(again.lines);
  EXPECT_TRUE(again.Findings().empty());
  // Comes last because some of these checks write to the table or run a repair of their own; the
  // clean verification above has to describe the repaired table alone.
  d.checkAfter(*this);
}

INSTANTIATE_TEST_SUITE_P(Tables, Damages, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<TDamage>& info) { return std::string(info.param.name); });

TEST_F(Maintenance, ATableWithoutPrimaryKeyKeepsItsEmptyPrimaryDescriptorThroughRepair) {
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Plain", IdNameDefinition(), false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  const std::string idx = File("Plain.IDX");
  TIndexHeader fresh = ReadIndexHeader(idx);
  const TIndexDescriptor& d = fresh.Descriptor(IndexNumber::Primary);
  const std::vector<uint8_t> created(d.Data(), d.Data() + TIndexDescriptor::Size);
  // With no primary key the descriptor is nothing but zero bytes. A repair that filled in a name
  // or a key length would turn it into an index that the table does not have.
  ASSERT_TRUE(std::all_of(created.begin(), created.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(Repair("Plain", false).result);
  TIndexHeader repaired = ReadIndexHeader(idx);
  const TIndexDescriptor& r = repaired.Descriptor(IndexNumber::Primary);
  EXPECT_EQ(created, std::vector<uint8_t>(r.Data(), r.Data() + TIndexDescriptor::Size));
  EXPECT_TRUE(Repair("Plain", true).result);
}

// ---- Optimising -------------------------------------------------------------------

class Optimise : public MaintenanceMemos {
 protected:
  void SetUp() override {
    MaintenanceMemos::SetUp();
    std::filesystem::create_directory(folder.path() / "private");
    // A folder used by this test alone, so the tests can require it to be empty afterwards and
    // thereby notice working files that an optimise or a restructure left behind.
    session->SetPrivateDir((folder.path() / "private").string());
  }
  void Optimize(const std::string& table, const std::string& index, bool noBackup = false,
                std::vector<uint16_t>* percents = nullptr) {
    // Like Repair, it hands over a cursor that is exclusive but closed. Errors from OptimizeTable
    // are not caught here, so a test that expects one wraps the whole call.
    TDataCursor c(dir);
    c.SetTableName(table);
    c.SetExclusive(true);
    if (percents) c.SetOptimizeProgressCallback([&](TDataCursor&, uint16_t p) { percents->push_back(p); });
    c.OptimizeTable(index, noBackup, false);
    EXPECT_FALSE(c.IsOpen());
  }
  // Optimises Memos over ByName with its hand-over refused at one step;
  // `raises` says whether that failure must reach the caller.
  void OptimiseMemosFailingAt(THandOverStep failing, bool noBackup, bool raises) {
    TDataCursor c(dir);
    c.SetTableName("Memos");
    c.SetExclusive(true);
    // The probe is told of each step of the hand-over. Raising from it makes that step fail as if
    // the file system had refused access, with no need for a file that is really locked.
    c.SetHandOverProbe([&](THandOverStep step) {
      if (step == failing) RaiseEngineError(ZEFTAR_OSEACCES, "", "", "", "Memos");
    });
    if (raises)
      EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { c.OptimizeTable("ByName", noBackup, false); }));
    else
      c.OptimizeTable("ByName", noBackup, false);
    EXPECT_FALSE(c.IsOpen());
  }
  // The Ids of the physical records, deleted ones as 0, and the auto-increment values.
  std::vector<std::pair<int32_t, uint32_t>> Slots(const std::string& table) {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    std::vector<std::pair<int32_t, uint32_t>> slots;
    for (uint32_t n = 1; n <= c->GetPhysicalRecordCount(); ++n) {
      TRecord* r = nullptr;
      while (!c->GetRecord(n, false, true, r)) {
      }
      // Ids in these tests start at 1, so 0 cannot be confused with a live row.
      slots.emplace_back(r->IsDeleted() ? 0 : GetId(*r), r->GetAutoIncValue());
      c->ReleaseRecord(r);
    }
    c->EndRead();
    return slots;
  }
};

TEST_F(Optimise, TheCopyHoldsTheActiveRecordsInIndexOrderWithTheirIds) {
  // Ids 5, 3, 1, 4, 2 named so that ByName orders them 1 to 5.
  for (int32_t id : {5, 3, 1, 4, 2}) AppendRow(*cursor, id, std::string(1, char('a' + id)));
  // These are physical record numbers, not ids. The rows were appended as 5, 3, 1, 4, 2, so
  // records 2 and 4 are the ids 3 and 4, and the ids 1, 2 and 5 remain.
  DeleteRow(*cursor, 2);
  DeleteRow(*cursor, 4);
  const uint32_t lastAutoInc = cursor->GetLastAutoIncValue();
  cursor->CloseCursor();
  Optimize("Holders", "ByName");
  // Ids 1, 2, 5 were appended third, fifth and first.
  EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{1, 3}, {2, 5}, {5, 1}}), Slots("Holders"));
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 5}, size_t(3)), Rows());
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  EXPECT_EQ(lastAutoInc, c->GetLastAutoIncValue());
  EXPECT_EQ(3u, c->IndexFile().GetRecordCount());
  c.reset();
  EXPECT_TRUE(Repair("Holders", true).result);
  for (const char* ext : {".DBK", ".IBK"}) EXPECT_TRUE(std::filesystem::exists(File(std::string("Holders") + ext)));
  // Nothing is left behind in the private directory.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "private"));
}

TEST_F(Optimise, BackupsAreReplacedAndNoBackupLeavesNone) {
  FillHolders(3);
  Optimize("Holders", "");
  // The second run finds the backup of the first in its way and has to replace it instead of
  // failing.
  Optimize("Holders", "");
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DBK")));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Rows().first);
  CreateHolders("Other");
  Optimize("Other", "", true);
  EXPECT_FALSE(std::filesystem::exists(File("Other.DBK")));
  EXPECT_FALSE(std::filesystem::exists(File("Other.IBK")));
  EXPECT_TRUE(Rows("Other").first.empty());
}

TEST_F(Optimise, ANoBackupHandOverInterruptedAtEachStepLeavesAnOpenableTable) {
  FillMemos(true, 3);
  struct TCase {
    THandOverStep step;
    bool raises;  // the failure reaches the caller
  };
  // Deleting the old files comes after the copy is in place: a failure
  // there loses nothing and the optimise stands.
  const TCase cases[] = {{THandOverStep::MoveAside, true},
                         {THandOverStep::MoveCopyIn, true},
                         {THandOverStep::DeleteOld, false}};
  // Taken once before the loop. No attempt may change the content, so each round is compared with
  // the same values although it works on the files that the round before left.
  const auto rows = Rows("Memos");
  const std::string notes = Notes1();
  for (const TCase& k : cases) {
    SCOPED_TRACE(int(k.step));
    OptimiseMemosFailingAt(k.step, true, k.raises);
    // The table opens and holds what it held, memos and all.
    EXPECT_EQ(rows, Rows("Memos"));
    EXPECT_EQ(notes, Notes1());
    EXPECT_TRUE(Repair("Memos", true).result);
    // A run without backup that breaks off must not leave a backup either, even though the old
    // files were moved aside on the way.
    EXPECT_FALSE(std::filesystem::exists(File("Memos.DBK")));
  }
  // Uninterrupted, nothing is left beside the table.
  size_t before = 0;
  // Counted after the interrupted rounds, so the comparison covers just what the uninterrupted run
  // below adds to the folder or takes from it.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++before;
  Optimize("Memos", "ByName", true);
  size_t after = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++after;
  EXPECT_EQ(before, after);
  EXPECT_EQ(rows, Rows("Memos"));
}

TEST_F(Optimise, AHandOverWithBackupInterruptedAtEachStepLeavesTheTableAndItsBackup) {
  FillMemos(true, 3);
  // A first optimise leaves a backup the interrupted ones must not lose.
  Optimize("Memos", "ByName");
  // The backup's content is kept, not merely its existence: an interrupted run that had replaced
  // it with a newer file would pass a plain check for the file.
  const std::string backup = FileBytes(File("Memos.DBK"));
  ASSERT_FALSE(backup.empty());
  struct TCase {
    THandOverStep step;
    bool raises;  // the failure reaches the caller
  };
  // Turning the old files into backups comes after the copy is in place:
  // a failure there loses nothing and the optimise stands.
  const TCase cases[] = {{THandOverStep::MoveAside, true},
                         {THandOverStep::MoveCopyIn, true},
                         {THandOverStep::KeepOldAsBackup, false}};
  const auto rows = Rows("Memos");
  const std::string notes = Notes1();
  for (const TCase& k : cases) {
    SCOPED_TRACE(int(k.step));
    OptimiseMemosFailingAt(k.step, false, k.raises);
    EXPECT_EQ(rows, Rows("Memos"));
    EXPECT_EQ(notes, Notes1());
    EXPECT_TRUE(Repair("Memos", true).result);
    // Holds for the last case as well. There the new table is already in place when the step
    // fails, and the older backup is still the one that stays.
    EXPECT_EQ(backup, FileBytes(File("Memos.DBK")));
  }
  Optimize("Memos", "ByName");
  EXPECT_EQ(rows, Rows("Memos"));
  EXPECT_TRUE(std::filesystem::exists(File("Memos.DBK")));
  EXPECT_TRUE(std::filesystem::exists(File("Memos.IBK")));
}

TEST_F(Optimise, ProgressGrowsByAStepAndEndsAt100) {
  session->SetProgressSteps(20);
  std::vector<uint16_t> empty;
  CreateHolders("Empty");
  Optimize("Empty", "", false, &empty);
  // With no record to copy there is no advance to report, but the closing 100 still comes, so a
  // progress display gets its end.
  EXPECT_EQ(std::vector<uint16_t>{100}, empty);
  FillHolders(10);
  session->SetProgressSteps(4);
  std::vector<uint16_t> percents;
  Optimize("Holders", "", false, &percents);
  // Each record advances by 10 percent and four steps ask for 25, the same rule as for
  // verification: 30, 60, 90 and the final 100.
  EXPECT_EQ((std::vector<uint16_t>{30, 60, 90, 100}), percents);
}

TEST_F(Optimise, MemosAndTextIndexWordsAreCopied) {
  FillMemos(true, 3);
  Edit("Memos", [](TDataCursor& c) { DeleteRow(c, 2); });
  Optimize("Memos", "ByName");
  EXPECT_EQ(Pattern(1200), Notes1());
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 3}, size_t(2)), Rows("Memos"));
  // Verifying is what covers the words here: it reports a text index that does not match the
  // records, as the test with the lost word shows.
  TRunReport r = Repair("Memos", true);
  EXPECT_TRUE(r.result) << (r.Findings().empty() ? "" : r.Findings()[0]);
}

TEST_F(Optimise, TheRequirementsAreCheckedInOrderAndTheTableStays) {
  FillHolders(2);
  TDataCursor c(dir);
  c.SetTableName("Holders");
  c.OpenCursor();
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorCodeOf([&] { c.OptimizeTable("", false, false); }));
  c.CloseCursor();
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorCodeOf([&] { c.OptimizeTable("", false, false); }));
  c.SetExclusive(true);
  c.SetReadOnly(true);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { c.OptimizeTable("", false, false); }));
  c.SetReadOnly(false);
  // The index name is looked at last, after the checks on the cursor's state, and an unknown one
  // leaves the cursor closed and the rows as they were.
  EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, ErrorCodeOf([&] { c.OptimizeTable("NoSuchIndex", false, false); }));
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Rows().first);
}

// Two records with one unique key (the later took the earlier's Id behind
// the indexes' back) cannot both be in the copy, whose keys are loaded once
// every record is in: the optimisation stops with the key violation and the
// table's files are as they were.
TEST_F(Optimise, ADuplicateUniqueKeyStopsTheCopyAndTheTableStays) {
  FillHolders(3);
  Edit("Holders", [](TDataCursor& c) { ChangeRecord(c, 3, [](TRecord& r) { SetId(r, 1); }); });
  const std::string before = AllFiles("Holders");
  // The error passes through Optimize, so the check there that the cursor is closed is skipped;
  // the comparison of the files below takes its place.
  EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorCodeOf([&] { Optimize("Holders", ""); }));
  EXPECT_EQ(before, AllFiles("Holders"));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
}

// ---- Restructuring ----------------------------------------------------------------

class Restructure : public Optimise {
 protected:
  // The default comparison lets whole lists of reports be checked at once, order and number
  // included.
  struct TLoss {
    TDataLossCause cause;
    std::string context;
    bool operator==(const TLoss&) const = default;
  };
  // The table's definition as it stands, to change and give back.
  void Current(const std::string& table = "Holders") {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    fields.clear();
    for (uint16_t p = 1; p <= c->FieldCount(); ++p) fields.push_back(c->Field(p));
    indexCount = uint8_t(c->IndexFile().GetIndexCount());
    // Cleared first, since the loop fills only as many slots as the table has indexes. The text
    // index has a fixed number of its own outside the count, so it is copied separately; without
    // that line Run would ask for a table without its text index settings.
    indexes = {};
    for (int i = 0; i <= indexCount; ++i) indexes[i] = c->IndexFile().GetIndexDescriptor(i);
    indexes[IndexNumber::Text] = c->IndexFile().GetIndexDescriptor(IndexNumber::Text);
  }
  // Restructures to fields and indexes; the callback answers continue
  // (until stopAfter questions, when given) and stopAsking.
  void Run(int stopAfter = -1, bool stopAsking = false, const std::string& table = "Holders",
           const TLanguageStringList* stopWords = nullptr, bool noBackup = false) {
    TDataCursor c(dir);
    c.SetTableName(table);
    c.SetExclusive(true);
    c.SetDataLostCallback([&](TDataCursor&, TDataLossCause cause, const std::string& context, bool& go, bool& stop) {
      losses.push_back({cause, context});
      // The question has already been added when this is decided. With stopAfter 2 the first gives
      // 1 < 2 and goes on, the second gives 2 < 2 and stops. The count includes reports from
      // earlier runs unless the test clears losses.
      go = stopAfter < 0 || int(losses.size()) < stopAfter;
      stop = stopAsking;
    });
    c.SetRestructureProgressCallback([&](TDataCursor&, uint16_t percent) { progress.push_back(percent); });
    // The definition comes from the members that Current filled and the test then changed.
    // Whatever the test did not touch is asked for as it already stands.
    c.RestructureTable(0, 0, 0, 0, false, "", "", 512, uint16_t(fields.size()), fields.data(), indexCount, indexes,
                       true, -1, stopWords, TCharSet{}, TCharSet{}, noBackup, false, false);
    EXPECT_FALSE(c.IsOpen());
  }
  // The values of one field of the physical records, as text.
  std::vector<std::string> Column(uint16_t position, const std::string& table = "Holders") {
    // The values come in physical order, which is the order of appending until a copy is made in
    // another one. Deleted records are left out.
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    std::vector<std::string> values;
    const TFieldDescriptor& f = c->Field(position);
    for (uint32_t n = 1; n <= c->GetPhysicalRecordCount(); ++n) {
      TRecord* r = nullptr;
      while (!c->GetRecord(n, false, true, r)) {
      }
      if (!r->IsDeleted()) {
        bool isNull = true;
        uint8_t value[256] = {};
        c->GetField(position, r->GetBuffer(), isNull, value);
        if (isNull)
          values.push_back("null");
        else if (f.DataType() == DataType::String)
          values.push_back(reinterpret_cast<const char*>(value));
        else
          values.push_back(std::to_string(LoadI32(value)));
      }
      c->ReleaseRecord(r);
    }
    c->EndRead();
    return values;
  }

  // The root page of each secondary index, in number order: its number and
  // its bytes in the index file.
  std::vector<std::pair<uint32_t, std::string>> Roots(const std::string& table = "Holders") {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    std::vector<std::pair<uint32_t, std::string>> roots;
    const std::string file = FileBytes(File(table + ".IDX"));
    for (int i = 1; i <= c->IndexFile().GetIndexCount(); ++i) {
      const uint32_t root = c->IndexFile().GetRootPageNumber(i);
      // A page starts at its number times the block size. Number and bytes together tell a kept
      // index from a rebuilt one, which would differ in at least one of them.
      roots.emplace_back(root, file.substr(size_t(root) * IndexFileLimits::BlockSize, IndexFileLimits::BlockSize));
    }
    return roots;
  }

  std::vector<TFieldDescriptor> fields;
  uint8_t indexCount = 0;
  TIndexDefinitions indexes{};
  // Run only appends to this list and to progress, so a test that runs more than once has to clear
  // them in between.
  std::vector<TLoss> losses;
  std::vector<uint16_t> progress;
};

TEST_F(Restructure, RenamingAFieldAndAnIndexChangesOnlyTheDescriptors) {
  FillHolders(3);
  Current();
  // The field keeps its number 2 and its type, so the stored values stay with it under the new
  // name and no record has to be rewritten. The missing backup file confirms that no copy was
  // made.
  fields[1].SetName("FullName");
  indexes[1].SetName("ByFullName");
  Run();
  EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  EXPECT_EQ("FullName", c->Field(2).Name());
  EXPECT_EQ("ByFullName", c->IndexFile().GetIndexDescriptor(1).Name());
  c.reset();
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows());
  EXPECT_TRUE(losses.empty());
}

TEST_F(Restructure, AnAddedFieldHoldsItsDefaultInEveryRecord) {
  FillHolders(3);
  Current();
  TFieldDescriptor count = MakeField("Count", DataType::Integer);
  count.SetFieldNumber(3);
  // The default also applies to rows that existed before the field did. Note has none and so
  // starts as null in them.
  count.SetDefaultValue("7");
  TFieldDescriptor note = MakeField("Note", DataType::String, 10);
  note.SetFieldNumber(4);
  fields.push_back(count);
  fields.push_back(note);
  Run();
  EXPECT_TRUE(losses.empty());
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DBK")));
  EXPECT_EQ((std::vector<std::string>{"7", "7", "7"}), Column(3));
  EXPECT_EQ((std::vector<std::string>{"null", "null", "null"}), Column(4));
  EXPECT_EQ((std::vector<std::string>{"N1", "N2", "N3"}), Column(2));
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows());
  EXPECT_TRUE(Repair("Holders", true).result);
}

TEST_F(Restructure, ADroppedFieldIsReportedForEveryRecord) {
  FillHolders(3);
  Current();
  // Name and its index go.
  fields.pop_back();
  indexCount = 0;
  indexes[1] = TIndexDescriptor{};
  Run();
  const TLoss deletion{dlFieldDeletion, "Name"};
  // One report for each of the three records, in spite of the cause being the same.
  EXPECT_EQ((std::vector<TLoss>{deletion, deletion, deletion}), losses);
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  EXPECT_EQ(1, c->FieldCount());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), IdsFromFirst(*c));
}

TEST_F(Restructure, AStringBecomesAnIntegerAndAValueThatDoesNotConvertIsReported) {
  for (auto [id, name] : {std::pair{1, "12"}, {2, "abc"}, {3, "7"}}) AppendRow(*cursor, id, name);
  cursor->CloseCursor();
  Current();
  TFieldDescriptor number = MakeField("Name", DataType::Integer);
  number.SetFieldNumber(2);
  fields[1] = number;
  Run();
  EXPECT_EQ((std::vector<TLoss>{{dlFieldConversion, "Name"}}), losses);
  // "abc" costs the value but not the row: the row stays with 0, which is not the same as null,
  // and the loss is reported once.
  EXPECT_EQ((std::vector<std::string>{"12", "0", "7"}), Column(2));
  EXPECT_TRUE(Repair("Holders", true).result);
}

TEST_F(Restructure, RowsOutsideANewMinimumOrMaximumAreReportedAndLeftOut) {
  FillHolders(5);
  Current();
  struct TCase {
    const char* min;
    const char* max;
    std::vector<int32_t> kept;
    size_t reported;
  };
  // One after the other: the second works on what the first kept.
  const TCase cases[] = {{"", "3", {1, 2, 3}, 2}, {"2", "", {2, 3}, 1}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.min) + ".." + k.max);
    losses.clear();
    // Both limits are set in each round, so the second one also takes back the first round's
    // maximum by giving an empty text.
    fields[0].SetMinValue(k.min);
    fields[0].SetMaxValue(k.max);
    Run();
    EXPECT_EQ(std::vector<TLoss>(k.reported, TLoss{dlValidityCheckFail, "Id"}), losses);
    EXPECT_EQ(k.kept, Rows().first);
    EXPECT_TRUE(Repair("Holders", true).result);
  }
}

TEST_F(Restructure, AnAddedFieldWithACurrentDateDefaultGetsToday) {
  FillHolders(2);
  Current();
  TFieldDescriptor since = MakeField("Since", DataType::Date);
  since.SetFieldNumber(3);
  since.SetDefaultValue("current_date");
  fields.push_back(since);
  Run();
  EXPECT_TRUE(losses.empty());
  // Both rows hold the same day, and a day it is (not the zero of no value).
  const auto days = Column(3);
  ASSERT_EQ(2u, days.size());
  EXPECT_EQ(days[0], days[1]);
  EXPECT_NE("null", days[0]);
  // Column gives a date as its plain day number. The bound catches a small number that is not null
  // and yet no present-day date.
  EXPECT_GT(std::stol(days[0]), 700000);
}

// Optimising gives every null field that has a default the value a new
// record gets, the clock's defaults included.
TEST_F(Restructure, OptimisingGivesEveryNullFieldItsDefaultTheClocksToo) {
  // Fixes the clock at noon of day 45000 and releases it in the destructor, so that a failed
  // ASSERT, which returns early, cannot leave the false time to later tests.
  struct TClockFixed {
    TClockFixed() { SetTestDateTime(45000.5); }
    ~TClockFixed() { SetTestDateTime(std::nullopt); }
  } clock;
  FillHolders(2);
  Current();
  struct TCase {
    const char* name;
    uint8_t type;
    const char* defaultValue;
    std::string expected;
  };
  const TCase cases[] = {
      {"Since", DataType::Date, "CURRENT_DATE", std::to_string(DateTimeToDayNumber(45000))},
      {"At", DataType::Time, "current_time", std::to_string(DateTimeToTimeMs(0.5))},
      {"Count", DataType::Integer, "7", "7"},
      {"Note", DataType::String, "none", "none"},
  };
  for (const TCase& k : cases) {
    TFieldDescriptor f = MakeField(k.name, k.type, k.type == DataType::String ? 10 : 0);
    // The list starts with Id and Name, so the four new fields get the numbers 3 to 6, which the
    // loops below use as positions.
    f.SetFieldNumber(uint16_t(fields.size() + 1));
    f.SetDefaultValue(k.defaultValue);
    fields.push_back(f);
  }
  Run();
  // Rows whose fields were set null after they got their defaults.
  Edit("Holders", [](TDataCursor& c) {
    // The restructure has just given these rows their defaults, so the nulls must be made by hand;
    // otherwise the optimise would have nothing to fill.
    for (uint32_t n = 1; n <= 2; ++n)
      ChangeRecord(c, n, [&](TRecord& r) {
        for (uint16_t p = 3; p <= 6; ++p) c.PutField(p, r.GetBuffer(), nullptr);
      });
  });
  // Without this check the defaults found after the optimise could simply be those from the
  // restructure.
  for (uint16_t p = 3; p <= 6; ++p) EXPECT_EQ((std::vector<std::string>{"null", "null"}), Column(p)) << p;
  Optimize("Holders", "");
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(std::vector<std::string>(2, cases[i].expected), Column(uint16_t(3 + i))) << cases[i].name;
  EXPECT_EQ((std::vector<std::string>{"N1", "N2"}), Column(2));
  EXPECT_TRUE(Repair("Holders", true).result);
}

TEST_F(Restructure, ChangingOnlySecondaryIndexesRebuildsThemInPlace) {
  FillHolders(5);
  struct TCase {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
  };
  const TCase cases[] = {
      {"an index added",
       [this] {
         TIndexDescriptor byId;
         byId.SetName("ByIdAgain");
         byId.SetFieldCount(1);
         byId.SetFieldNumber(0, 1);
         byId.SetDescending(true);
         indexes[2] = byId;
         indexCount = 2;
       },
       {"ByName", "ByIdAgain"}},
      {"an index made descending", [this] { indexes[1].SetDescending(true); }, {"ByName", "ByIdAgain"}},
      {"an index dropped",
       [this] {
         // Secondary indexes are numbered from 1 without gaps, so dropping the first one moves the
         // second down and blanks the slot that it leaves.
         indexes[1] = indexes[2];
         indexes[2] = TIndexDescriptor{};
         indexCount = 1;
       },
       {"ByIdAgain"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Read anew in each round, because the cases build on one another: the second changes a table
    // that already has two indexes, and the third drops one of these.
    Current();
    k.change();
    const std::string data = FileBytes(File("Holders.DAT"));
    Run();
    EXPECT_TRUE(losses.empty());
    // The records were not copied: the data file is as it was, and there
    // is no backup of a replaced table.
    EXPECT_EQ(data, FileBytes(File("Holders.DAT")));
    EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
    ASSERT_EQ(int(k.names.size()), int(c->IndexFile().GetIndexCount()));
    for (size_t i = 0; i < k.names.size(); ++i) {
      EXPECT_EQ(k.names[i], c->IndexFile().GetIndexDescriptor(int(i + 1)).Name());
      c->SetIndexNumber(uint8_t(i + 1));
      // Each index must lead to all five rows, those that were not part of the change included.
      EXPECT_EQ(5u, c->GetRecordCount());
    }
    c.reset();
    EXPECT_TRUE(Repair("Holders", true).result);
  }
  // Descending by Id: the rebuilt keys are in order.
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  c->SetIndexNumber(1);
  // Index 1 is ByIdAgain by now, moved down when ByName was dropped, and it runs from the highest
  // id to the lowest.
  EXPECT_EQ((std::vector<int32_t>{5, 4, 3, 2, 1}), IdsFromFirst(*c));
}

TEST_F(Restructure, StoppingLeavesTheTableExactlyAsItWas) {
  FillHolders(3);
  Current();
  fields.pop_back();
  indexCount = 0;
  indexes[1] = TIndexDefinitions{}[1];
  const std::string before = AllFiles("Holders");
  // Stops at the second of three reports, after one record has already been accepted, so there is
  // a part-made copy to give up.
  Run(2);
  EXPECT_EQ(2u, losses.size());
  EXPECT_EQ(before, AllFiles("Holders"));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "private"));
}

// Indexes added or changed are the only ones built: an index that stays
// keeps its pages, and the progress of the build runs to 100.
TEST_F(Restructure, OnlyTheIndexesAddedOrChangedAreBuiltWithProgressTo100) {
  // Enough names over several pages, inserted out of their key order: a
  // page built again from the records would not come out the same.
  FillHolders(300);
  struct TCase {
    const char* what;
    std::function<void()> change;
    std::vector<bool> kept;  // per secondary index there before: its root page stays as it was
  };
  const TCase cases[] = {
      {"an index added",
       [this] {
         TIndexDescriptor byId;
         byId.SetName("ByIdDown");
         byId.SetFieldCount(1);
         byId.SetFieldNumber(0, 1);
         byId.SetDescending(true);
         indexes[2] = byId;
         indexCount = 2;
       },
       {true}},
      {"the second made ascending", [this] { indexes[2].SetDescending(false); }, {true, false}},
      {"the first renamed only", [this] { indexes[1].SetName("ByTheName"); }, {true, true}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Current();
    k.change();
    // Taken before the run, with the number and bytes of each root page, since the run overwrites
    // the index file.
    const auto before = Roots();
    progress.clear();
    Run();
    EXPECT_TRUE(losses.empty());
    // Something is built when an index that was there has changed, or when there are more indexes
    // now than before. The first case counts one before and two after. Renaming meets neither
    // condition, and then no progress may be reported at all.
    const bool built = std::find(k.kept.begin(), k.kept.end(), false) != k.kept.end() || k.kept.size() < Roots().size();
    if (built) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(100, progress.back());
      // Equal neighbours are allowed, but the percentage must not fall back when the build moves
      // from one index to the next.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    } else {
      EXPECT_TRUE(progress.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
    const auto after = Roots();
    for (size_t i = 0; i < k.kept.size(); ++i) EXPECT_EQ(k.kept[i], before[i] == after[i]) << "index " << i + 1;
    EXPECT_TRUE(Repair("Holders", true).result);
  }
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  EXPECT_EQ("ByTheName", c->IndexFile().GetIndexDescriptor(1).Name());
  c->SetIndexNumber(2);
  EXPECT_EQ(300u, c->GetRecordCount());
}

// A new unique index over duplicates is built in place like any other
// secondary index: each later record with a key already there is put to
// the callback and, when it says go on, removed; the index file as it was
// stays beside the table. Stopping leaves the table exactly as it was.
TEST_F(Restructure, ANewUniqueIndexOverDuplicatesDropsTheLaterRecords) {
  struct TCase {
    const char* what;
    int stopAfter;
    bool stopAsking;
    size_t questions;
    std::vector<int32_t> kept;
  };
  const TCase cases[] = {
      {"asked once, told to stop asking", -1, true, 1, {1, 2}},
      {"asked for each", -1, false, 2, {1, 2}},
      {"stopped at the second", 2, false, 2, {1, 2, 3, 4}},
  };
  cursor->CloseCursor();
  int made = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs the duplicates afresh, and the cases before it have removed theirs, so each
    // one gets a table of its own.
    const std::string table = "Dup" + std::to_string(++made);
    CreateHolders(table);
    {
      std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
      for (auto [id, name] : {std::pair{1, "Ann"}, {2, "Bob"}, {3, "Ann"}, {4, "Ann"}}) AppendRow(*c, id, name);
    }
    Current(table);
    indexes[1].SetUnique(true);
    indexes[1].SetName("UniqueName");
    losses.clear();
    progress.clear();
    const std::string before = AllFiles(table);
    Run(k.stopAfter, k.stopAsking, table);
    // For a secondary index the report names the index, by its new name.
    EXPECT_EQ(std::vector<TLoss>(k.questions, TLoss{dlKeyViolation, "UniqueName"}), losses);
    EXPECT_EQ(std::make_pair(k.kept, k.kept.size()), Rows(table));
    EXPECT_FALSE(std::filesystem::exists(File(table + ".DBK")));
    if (k.stopAfter > 0) {
      EXPECT_EQ(before, AllFiles(table));
      EXPECT_FALSE(std::filesystem::exists(File(table + ".IBK")));
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(File(table + ".IBK")));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(100, progress.back());
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    EXPECT_TRUE(c->IndexFile().GetIndexDescriptor(1).Unique());
    EXPECT_EQ(2u, c->IndexFile().GetRecordCount());
    c.reset();
    EXPECT_TRUE(Repair(table, true).result);
  }
}

TEST_F(Restructure, ChangingOnlyThePrimaryIndexRebuildsEveryIndexInPlace) {
  FillHolders(5);
  // The cursor is a temporary: it lives to the end of the statement and then gives up its
  // exclusive hold on the table. The deleted record stays in the data file, so the rebuild has to
  // pass over it and count four rows, not five.
  DeleteRow(*NewCursor(dir, "Holders", true), 3);
  struct TCase {
    const char* what;
    std::function<void()> change;
    std::vector<int32_t> primaryOrder;
  };
  // One after the other, each on what the one before left.
  const TCase cases[] = {
      {"the primary key made descending", [this] { indexes[0].SetDescending(true); }, {5, 4, 2, 1}},
      {"the primary key widened by the name",
       [this] {
         // The second key field goes into slot 1, as slots count from 0, and it is field 2, the
         // name. The ids alone already settle the order, so the expected list is plainly ascending
         // again.
         indexes[0].SetFieldCount(2);
         indexes[0].SetFieldNumber(1, 2);
         indexes[0].SetDescending(false);
       },
       {1, 2, 4, 5}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Current();
    k.change();
    const std::string data = FileBytes(File("Holders.DAT"));
    Run();
    EXPECT_TRUE(losses.empty());
    EXPECT_EQ(data, FileBytes(File("Holders.DAT")));
    EXPECT_FALSE(std::filesystem::exists(File("Holders.DBK")));
    // The index file as it was is kept beside the table.
    EXPECT_TRUE(std::filesystem::exists(File("Holders.IBK")));
    EXPECT_EQ(std::make_pair(k.primaryOrder, size_t(4)), Rows());
    std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
    EXPECT_EQ(4u, c->IndexFile().GetRecordCount());
    // The expression is true for the first case only, where the order starts with 5, and the
    // second case must have turned the descending flag off again.
    EXPECT_EQ(k.primaryOrder.size() == 4 && k.primaryOrder[0] == 5, c->IndexFile().GetIndexDescriptor(0).Descending());
    c.reset();
    EXPECT_TRUE(Repair("Holders", true).result);
  }
  // Appending after the rebuild goes through the rebuilt keys: a duplicate
  // is still refused.
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Holders");
  AppendRow(*c, 6, "N6");
  c->CloseCursor();
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 4, 5, 6}, size_t(5)), Rows());
}

TEST_F(Restructure, APrimaryKeyTheTableDoesNotKeepUniqueIsBuiltByTheCopy) {
  for (auto [id, name] : {std::pair{1, "Ann"}, {2, "Bob"}, {3, "Ann"}}) AppendRow(*cursor, id, name);
  cursor->CloseCursor();
  Current();
  // The names are not unique: the copy reports the later "Ann".
  indexes[0].SetFieldNumber(0, 2);
  Run();
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DBK")));
  // The context is empty because the violated key is the primary one; a secondary index would be
  // named here.
  EXPECT_EQ((std::vector<TLoss>{{dlKeyViolation, ""}}), losses);
  EXPECT_EQ(2u, Rows().second);
}

TEST_F(Restructure, ChangingOnlyTheStopWordsRebuildsTheTextIndexInPlace) {
  FillMemos(true, 3);
  Current("Memos");
  const std::string data = FileBytes(File("Memos.DAT"));
  const std::string notes = Notes1();
  TLanguageStringList stop;
  stop.Add("DOOR");
  // The last argument asks for no backup, which is why no .IBK file may appear although the index
  // file is changed in place.
  Run(-1, false, "Memos", &stop, true);
  EXPECT_TRUE(losses.empty());
  EXPECT_EQ(data, FileBytes(File("Memos.DAT")));
  EXPECT_FALSE(std::filesystem::exists(File("Memos.IBK")));
  std::unique_ptr<TDataCursor> c = NewCursor(dir, "Memos");
  ASSERT_EQ(1, c->GetStopWords().Count());
  EXPECT_EQ("DOOR", c->GetStopWords().Strings(0));
  // "door" is a stop word now: no record keeps a key for it; the other
  // words keep theirs.
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> image = Image(*c, n);
    auto has = [&](const std::string& word) {
      uint8_t key[kTextIndexKeyLength];
      c->TextIndex()->BuildTextKey(MemoFields::Title, word, TDataCursor::GetRecordAutoIncValue(image.data()), key);
      TCurrentIndexHold hold(*c->Position(), IndexNumber::Text);
      // Asks for the key together with the record number, so an entry for the same word that led
      // to another record would not count.
      return c->Tree()->KeyExistsForRecord(key, n);
    };
    EXPECT_FALSE(has("door"));
    // The check that "alarm" is still there guards against a rebuild that lost the words
    // altogether and would pass the check for "door" just the same.
    EXPECT_TRUE(has("alarm"));
    c->EndRead();
  }
  c.reset();
  EXPECT_EQ(std::make_pair(std::vector<int32_t>{1, 2, 3}, size_t(3)), Rows("Memos"));
  EXPECT_EQ(notes, Notes1());
  EXPECT_TRUE(Repair("Memos", true).result);
}

}  // namespace
