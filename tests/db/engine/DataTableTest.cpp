// The shared table object and the directory's table operations: sharing and
// use counts, exclusive opens, a lost index file, renames, deletes, and
// transactions over real data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFormat.h"
#include "tests/db/engine/EngineTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

using TableObject = TEngineFixture;

// Each open adds one to the shared object's use count and each close takes one off. The count runs
// 2, 1, 0 here, and the object leaves the directory's list only at 0.
TEST_F(TableObject, CursorsShareOneTableWithItsUseCount) {
  Create("Holders");
  TDataTable* a = Open(dir, "Holders");
  // Blanks around the name and its case do not matter when the directory looks for an open table,
  // so this open joins the first one instead of making a second object.
  TDataTable* b = Open(dir, " HOLDERS ");
  ASSERT_EQ(a, b);
  EXPECT_EQ(2, a->UseCount());
  EXPECT_EQ(2, a->PlainCursorCount());
  EXPECT_EQ(1u, dir->Tables().size());
  EXPECT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_EQ(1, a->UseCount());
  EXPECT_EQ(1, a->PlainCursorCount());
  EXPECT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_TRUE(dir->Tables().empty());
  // The table object has gone; closing it again is refused.
  EXPECT_EQ(kTableNotFound, dir->CloseTable(a, false, false, false));
}

// Inside one session a conflicting open is answered with the return code kTableInUse, not with an
// exception. The test takes both directions: exclusive against a shared user, then shared against
// an exclusive one.
TEST_F(TableObject, AnExclusiveOpenIsRefusedWhileTheTableIsUsed) {
  Create("Holders");
  TDataTable* shared = Open(dir, "Holders");
  TDataTable* t = nullptr;
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, true, false, false, false, false, false));
  // The refused open must not leave its own use behind. A count of 2 here would keep the table
  // open after its one real user has closed it.
  EXPECT_EQ(1, shared->UseCount());
  dir->CloseTable(shared, false, false, false);

  // This open can succeed only because the close above took the last use away. The third argument
  // of the helper asks for exclusive use.
  TDataTable* exclusive = Open(dir, "Holders", true);
  EXPECT_TRUE(exclusive->Exclusive());
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, false, false, false, false, false, false));
  // A clone of the exclusive cursor joins its table.
  ASSERT_EQ(0, dir->OpenTable("Holders", t, false, true, false, false, false, false));
  // The clone gets the very object of the exclusive cursor, so the count rises from 1 to 2
  // although a plain shared open was refused just before.
  EXPECT_EQ(exclusive, t);
  EXPECT_EQ(2, exclusive->UseCount());
}

// Between sessions the refusal arrives as a raised ZEFTAR_OSEACCES, not as the kTableInUse return
// code that a directory gives for its own tables.
TEST_F(TableObject, AnExclusiveOpenIsRefusedToAnotherSession) {
  Create("Holders");
  TDataTable* mine = Open(dir, "Holders");
  ASSERT_NE(nullptr, mine);
  TDataTable* t = nullptr;
  TDataDirectory* other = OtherUser();
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { other->OpenTable("Holders", t, true, false, false, false, false, false); }));
  // An open that fails by exception has to take its table object out of the list again, or the
  // directory would go on listing a table that never opened.
  EXPECT_TRUE(other->Tables().empty());
  dir->CloseTable(mine, false, false, false);
  // The table stays open exclusively until the test ends. The result is not needed, only the hold
  // it puts on the files while the other session tries a shared open.
  Open(dir, "Holders", true);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { other->OpenTable("Holders", t, false, false, false, false, false, false); }));
}

// Parent and child take turns by Signal and Wait. The parent opens shared, and the child is
// refused exclusive use but gets shared use. The parent then reopens exclusively, and the child is
// refused even shared use. Each failing step in the child returns its own number, so the value
// from Join tells where the exchange went wrong.
TEST_F(TableObject, AnExclusiveOpenIsRefusedToAnotherProcess) {
  Create("Holders");
  // The child starts before anything is open here, so that it shares none
  // of this process's open files.
  TForkedChild child([&](TForkedChild& self) {
    // The child builds its own session and directory on the same folder. Using the fixture's would
    // test the parent's objects copied by the fork, not a second process.
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Test", folder.path().string(), false);
    TDataTable* x = nullptr;
    if (!self.Wait()) return 2;  // open here, shared
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, true, false, false, false, false, false); }) !=
        ZEFTAR_OSEACCES)
      return 3;
    // A shared open beside the parent's shared open has to work. This shows that the refusal above
    // came from the exclusive request and not from the table being open elsewhere at all.
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, false, false, false, false, false, false); }) != 0) return 4;
    // The child lets go before it signals. Were its shared use still in place, the parent's
    // exclusive open would be the one refused.
    d->CloseTable(x, false, false, false);
    self.Signal();
    if (!self.Wait()) return 5;  // open here, exclusively
    if (ErrorCodeOf([&] { d->OpenTable("Holders", x, false, false, false, false, false, false); }) !=
        ZEFTAR_OSEACCES)
      return 6;
    return 0;
  });
  TDataTable* mine = Open(dir, "Holders");
  child.Signal();
  // The parent keeps its shared use until the child has finished the first half. Closing earlier
  // would let the child's exclusive open through and end it with 3.
  ASSERT_TRUE(child.Wait());
  dir->CloseTable(mine, false, false, false);
  Open(dir, "Holders", true);
  child.Signal();
  EXPECT_EQ(0, child.Join());
}

// Only the index file is removed, and the open rebuilds it from what the data file says. The flag
// IndexRecreated belongs to the open that did so: it is true for the first open and false for the
// next, which finds the new file in place.
TEST_F(TableObject, ALostIndexFileIsMadeAnewOnOpen) {
  Create("Holders");
  std::filesystem::remove(File("Holders.IDX"));
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(t->IndexRecreated());
  EXPECT_TRUE(std::filesystem::exists(File("Holders.IDX")));
  // The new file must also hold a header that passes the check, not merely exist.
  EXPECT_NO_THROW(t->ValidateHeaders());
  dir->CloseTable(t, false, false, false);
  TDataTable* again = Open(dir, "Holders");
  EXPECT_FALSE(again->IndexRecreated());
}

// The header is changed on disk while the table is closed. The open itself accepts it, and the
// damage comes to light only when ValidateHeaders runs, so a caller that skips the check works on
// a damaged index.
TEST_F(TableObject, ADamagedIndexHeaderFailsValidation) {
  Create("Holders");
  {
    // The text index's root page put far past the end of the file.
    std::fstream f(File("Holders.IDX"), std::ios::binary | std::ios::in | std::ios::out);
    TIndexHeader h;
    std::vector<uint8_t> block(TIndexHeader::Size);
    f.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
    // The header is read into a plain block first and then copied into the header object, whose
    // descriptor can be edited by index number before all of it is written back at offset 0.
    h.CopyFrom(block.data());
    h.Descriptor(IndexNumber::Text).SetRootPage(100000);
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(h.Data()), std::streamsize(TIndexHeader::Size));
  }
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { t->ValidateHeaders(); }));
}

// The table object kept from the last close keeps what its index header's
// check read; a reopen after another program changed either file gets the
// check's outcome a fresh object gets.
TEST_F(TableObject, AReopenAfterAnotherProgramsChangeChecksLikeAFreshObject) {
  // Reads the whole index header, applies one edit and writes it back in place. Unless told
  // otherwise it also moves the change counter by one, as a program that writes the file would.
  // With moveCounter false the edit leaves no trace in the counter, so a check that looked at the
  // counter alone would miss it.
  const auto editIndexHeader = [&](const std::function<void(TIndexHeader&)>& edit, bool moveCounter = true) {
    std::fstream f(File("Holders.IDX"), std::ios::binary | std::ios::in | std::ios::out);
    TIndexHeader h;
    f.read(reinterpret_cast<char*>(h.Data()), std::streamsize(TIndexHeader::Size));
    edit(h);
    if (moveCounter) h.SetChangeCount(h.ChangeCount() + 1);
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(h.Data()), std::streamsize(TIndexHeader::Size));
  };
  // Field positions count from 1 and the descriptors follow the data header directly. Position 2
  // therefore lies at TDataHeader::Size plus one descriptor size, and position 1 right behind the
  // header.
  const auto editField = [&](uint16_t position, const std::function<void(TFieldDescriptor&)>& edit) {
    std::fstream f(File("Holders.DAT"), std::ios::binary | std::ios::in | std::ios::out);
    const auto at = std::streamoff(TDataHeader::Size + (position - 1) * TFieldDescriptor::Size);
    TFieldDescriptor d;
    f.seekg(at);
    f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
    edit(d);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
  };
  // Builds an edit for editIndexHeader that makes the text index cover just the given field. Field
  // 2 (Name) passes the check, while field 1 (Id) is an integer and fails it.
  const auto textIndexOn = [](uint16_t field) {
    return [field](TIndexHeader& h) {
      TIndexDescriptor& text = h.Descriptor(IndexNumber::Text);
      text.SetFieldNumber(0, field);
      text.SetFieldCount(1);
    };
  };
  // Holders: 1 Id (integer), 2 Name (string of 20); the text index on Name.
  struct {
    // Printed with a failed expectation to tell which case it was.
    const char* what;
    // Run between the close and the reopen, while the directory holds the closed object with what
    // its last check read.
    std::function<void()> change;
    // The code expected from open and check together, where 0 means that both pass.
    uint16_t code;
  } cases[] = {
      {"nothing changed", [] {}, 0},
      // Bytes of 21 take the room of a string of 20: the data file passes.
      {"the text index's field made bytes under the same index header",
       [&] { editField(2, [](TFieldDescriptor& d) { d.SetDataType(DataType::Bytes), d.SetDeclaredSize(21); }); },
       ZEFTAR_HEADERCORRUPT},
      {"the text index moved to a field of another type", [&] { editIndexHeader(textIndexOn(1)); },
       ZEFTAR_HEADERCORRUPT},
      {"a damaged header restored in place under the same change counter",
       [&] { editIndexHeader([](TIndexHeader& h) { h.Descriptor(IndexNumber::Text).SetFirstFreePage(3); }, false); },
       ZEFTAR_HEADERCORRUPT},
      {"the text index's root past the file",
       [&] { editIndexHeader([](TIndexHeader& h) { h.Descriptor(IndexNumber::Text).SetRootPage(9); }); },
       ZEFTAR_HEADERCORRUPT},
      {"only the record count", [&] { editIndexHeader([](TIndexHeader& h) { h.SetRecordCount(5); }); }, 0},
  };
  // Every round starts from newly created files, since the edits of one case would otherwise still
  // be in the files of the next.
  for (const auto& c : cases) {
    std::filesystem::remove(File("Holders.DAT"));
    std::filesystem::remove(File("Holders.IDX"));
    Create("Holders");
    // The text index is put on Name before the first open, so that the first check has a text
    // index to look at and passes. Each case then departs from this good state.
    editIndexHeader(textIndexOn(2));
    TDataTable* t = Open(dir, "Holders");
    ASSERT_NE(nullptr, t);
    // The check has to succeed before the close. Only then does the kept object hold a good result
    // that the change on disk could make out of date.
    ASSERT_EQ(0, ErrorCodeOf([&] { t->ValidateHeaders(); })) << c.what;
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    ASSERT_TRUE(dir->HasKeptTable());
    c.change();
    // The open and the check a cursor runs after it.
    const auto outcome = [](TDataDirectory* d, TDataTable*& opened) {
      // Cleared first, so that after a failed open the caller finds null and does not try to close
      // a table it never got.
      opened = nullptr;
      return ErrorCodeOf([&] {
        if (d->OpenTable("Holders", opened, false, false, false, false, false, false) == 0) opened->ValidateHeaders();
      });
    };
    // The other user's object has no earlier check to lean on, so its outcome serves as the
    // measure for the kept one. It is opened and closed first, leaving only one object on the
    // files when the kept one comes back.
    TDataDirectory* other = OtherUser();
    TDataTable* fresh = nullptr;
    const uint16_t expected = outcome(other, fresh);
    EXPECT_EQ(c.code, expected) << c.what;
    if (fresh) other->CloseTable(fresh, false, false, false);
    TDataTable* again = nullptr;
    // Two comparisons work together. The one above pins the fresh object's result to the case's
    // code, and this one pins the kept object to the fresh one. If both were wrong in the same
    // way, the first would still show it.
    EXPECT_EQ(expected, outcome(dir, again)) << c.what;
    // Without the same pointer the round would prove nothing, since a newly made object would pass
    // the comparison just as well.
    EXPECT_EQ(t, again) << "the kept object";
    if (again) dir->CloseTable(again, false, false, false);
  }
}

// The counterpart for the data file: the open takes the descriptor as it is, and ValidateHeaders
// refuses a field name that begins with a digit.
TEST_F(TableObject, ADamagedFieldDescriptorFailsValidation) {
  Create("Holders");
  {
    // The first field renamed to start with a digit.
    std::fstream f(File("Holders.DAT"), std::ios::binary | std::ios::in | std::ios::out);
    TFieldDescriptor d;
    // The first descriptor starts where the data header ends. The position is set again before the
    // write, because the read has moved the stream on by one descriptor.
    f.seekg(TDataHeader::Size);
    f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
    d.SetName("9Name");
    f.seekp(TDataHeader::Size);
    f.write(reinterpret_cast<const char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
  }
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { t->ValidateHeaders(); }));
}

TEST_F(TableObject, AMissingDataFileFailsTheOpenAndLeavesNothingBehind) {
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_OSENOENT, ErrorCodeOf([&] { dir->OpenTable("Nothing", t, false, false, false, false, false, false); }));
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(File("Nothing.IDX")));
}

TEST_F(TableObject, ADamagedDataFileFailsTheOpenAndTheUseCountStays) {
  // A data file of 127 zero bytes is reported as ZEFTAR_OLDVERSION, not as a corrupt header, and
  // the failed open leaves the list of tables empty.
  WriteFileText(File("Bad.DAT"), std::string(127, '\0'));
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_OLDVERSION, ErrorCodeOf([&] { dir->OpenTable("Bad", t, false, false, false, false, false, false); }));
  EXPECT_TRUE(dir->Tables().empty());

  // A table already open elsewhere in the session keeps its count when a
  // second, refused open comes along.
  Create("Holders");
  TDataTable* shared = Open(dir, "Holders");
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", t, true, false, false, false, false, false));
  EXPECT_EQ(1, shared->UseCount());
  EXPECT_TRUE(shared->IsOpen());
}

// With the owner's write permission gone from both files, the table opens read-only and without
// locking. The lock calls then return false instead of raising an error, so callers can go on
// reading without handling this case apart.
TEST_F(TableObject, ReadOnlyAttributeMeansNoLocking) {
  Create("Holders");
  for (auto ext : {".DAT", ".IDX"})
    std::filesystem::permissions(File(std::string("Holders") + ext), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  TDataTable* t = Open(dir, "Holders");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(t->NoLocking());
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_FALSE(t->LockRecord(1));
  EXPECT_FALSE(t->ReadLock());
  EXPECT_FALSE(t->WriteLock());
}

// Both operations look for an open table before they touch a file. The data file is still there
// after the two refusals, and the same delete goes through once the last use is closed.
TEST_F(TableObject, DeleteAndRenameOfAnOpenTableAreRefused) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  EXPECT_EQ(kTableInUse, dir->DeleteTable("Holders", false));
  EXPECT_EQ(kTableInUse, dir->RenameTable("Holders", "People", false, false));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DAT")));
  dir->CloseTable(t, false, false, false);
  EXPECT_EQ(0, dir->DeleteTable("Holders", false));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.DAT")));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IDX")));
  EXPECT_FALSE(dir->TableExists("Holders", false));
}

TEST_F(TableObject, TableExistsLooksAtOpenTablesAndFiles) {
  EXPECT_FALSE(dir->TableExists("Holders", false));
  Create("Holders", true);
  // The name may carry the data extension and differ in case: holders.dat finds the table created
  // as Holders.
  EXPECT_TRUE(dir->TableExists("holders.dat", false));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.BLB")));
  // With the second argument true the same name is not found, although the table's files lie in
  // the folder.
  EXPECT_FALSE(dir->TableExists("Holders", true));
}

// However the table is named (extension or not, blanks around, another
// case), each of its files gets the directory, the name without the data
// extension and its own extension; each open names them again, so a table
// object kept from the close before must not carry the last names over.
TEST_F(TableObject, EachFileIsNamedFromTheTableNameAtEveryOpen) {
  Create("Holders", true);
  Create("People", true);
  // The name as the caller gives it, and the stem expected in front of each extension. The case of
  // the call is kept: PEOPLE.Dat gives PEOPLE.DAT, although the table was created as People.
  struct Case { const char* name; const char* stem; } cases[] = {
      {"Holders", "Holders"}, {"Holders.DAT", "Holders"}, {" Holders.dat ", "Holders"},
      {"People", "People"},   {"holders", "holders"},     {"PEOPLE.Dat", "PEOPLE"},
  };
  for (const auto& c : cases) {
    TDataTable* t = Open(dir, c.name);
    ASSERT_NE(nullptr, t) << c.name;
    // The directory path already ends in a separator, so the stem is appended without one. For \"
    // Holders.dat \" the blanks and the extension go, and the expected names are the path plus
    // Holders.DAT, Holders.IDX and Holders.BLB.
    const std::string stem = dir->DirectoryPath() + c.stem;
    EXPECT_EQ(stem + ".DAT", t->DataFile().Handler().FileName()) << c.name;
    EXPECT_EQ(stem + ".IDX", t->IndexFile().Handler().FileName()) << c.name;
    EXPECT_EQ(stem + ".BLB", t->BlobFile().Handler().FileName()) << c.name;
    // The close belongs to the test: it hands the object back to the directory, so that the next
    // name in the list meets an object still carrying the last names.
    EXPECT_EQ(0, dir->CloseTable(t, false, false, false)) << c.name;
  }
}

// The closed object the directory keeps names the files of its next open
// in the directory's path of that open, not in the one it was last opened
// in, for a table of the same name too.
TEST_F(TableObject, AKeptObjectNamesTheFilesInTheDirectorysPathAtTheOpen) {
  Create("Holders", true);
  TDataTable* before = Open(dir, "Holders");
  ASSERT_EQ(0, dir->CloseTable(before, false, false, false));
  ASSERT_TRUE(dir->HasKeptTable());
  TTempDir elsewhere;
  const std::string path = elsewhere.path().string() + "/";
  // The path changes while the directory holds a closed object whose file names point to the old
  // folder. A table of the same name is then made in the new one, so a match by name alone would
  // reach the wrong files.
  dir->SetDirectoryPath(path);
  Create("Holders", true);
  ASSERT_TRUE(dir->HasKeptTable());
  TDataTable* t = Open(dir, "Holders");
  // The kept object is used again for the new folder. The three names below are thus set by this
  // open and not by the construction of a new object.
  ASSERT_EQ(before, t);
  EXPECT_EQ(path + "Holders.DAT", t->DataFile().Handler().FileName());
  EXPECT_EQ(path + "Holders.IDX", t->IndexFile().Handler().FileName());
  EXPECT_EQ(path + "Holders.BLB", t->BlobFile().Handler().FileName());
  // The local folder object is destroyed when the body ends, before the fixture's TearDown runs,
  // so the table is closed here while the folder still exists.
  EXPECT_EQ(0, dir->CloseTable(t, false, false, false));
}

// The table has a BLOB file, so three files have to move together. The open at the end shows that
// the moved set works as a table under its new name.
TEST_F(TableObject, RenameMovesEveryFile) {
  Create("Holders", true);
  ASSERT_EQ(0, dir->RenameTable("Holders", "People", false, false));
  for (auto ext : {".DAT", ".IDX", ".BLB"}) {
    EXPECT_FALSE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
    EXPECT_TRUE(std::filesystem::exists(File(std::string("People") + ext))) << ext;
  }
  EXPECT_NE(nullptr, Open(dir, "People"));
}

TEST_F(TableObject, RenameNeverReplacesAnotherTable) {
  Create("Holders", true);
  Create("People");
  const std::string peopleData = ReadFileText(File("People.DAT"));
  // Only a stray BLOB file has the new name: it is someone's all the same.
  WriteFileText(File("Others.BLB"), "keep me");
  // People has a data and an index file, Others only a BLOB file. The second target shows that
  // each of the three names must be free, not just that of the data file.
  for (const char* target : {"People", "Others"}) {
    EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorCodeOf([&] { dir->RenameTable("Holders", target, false, false); }))
        << target;
    // Nothing moved.
    for (auto ext : {".DAT", ".IDX", ".BLB"})
      EXPECT_TRUE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
  }
  // The contents are compared as well as the existence of the files, since a file overwritten by
  // the rename would still exist under its name.
  EXPECT_EQ(peopleData, ReadFileText(File("People.DAT")));
  EXPECT_EQ("keep me", ReadFileText(File("Others.BLB")));
}

// With the last argument true the rename makes a backup. The name may stay the same because the
// extensions change: DAT to DBK, IDX to IBK and BLB to BBK. Unlike a plain rename, this one
// replaces files that already bear the new names.
TEST_F(TableObject, BackupRenamesReplaceOlderBackups) {
  Create("Holders", true);
  for (auto ext : {".DBK", ".IBK", ".BBK"}) WriteFileText(File(std::string("Holders") + ext), "old backup");
  const std::string data = ReadFileText(File("Holders.DAT"));
  ASSERT_EQ(0, dir->RenameTable("Holders", "Holders", false, true));
  for (auto ext : {".DAT", ".IDX", ".BLB"})
    EXPECT_FALSE(std::filesystem::exists(File(std::string("Holders") + ext))) << ext;
  EXPECT_EQ(data, ReadFileText(File("Holders.DBK")));
  EXPECT_NE("old backup", ReadFileText(File("Holders.IBK")));
  EXPECT_NE("old backup", ReadFileText(File("Holders.BBK")));
}

// A BBK file left from an earlier backup would otherwise stand beside the new DBK and IBK and look
// like part of the same backup, though the table has no BLOB file.
TEST_F(TableObject, BackupOfATableWithoutBlobsDropsAStaleBlobBackup) {
  Create("Holders");
  WriteFileText(File("Holders.BBK"), "old backup");
  ASSERT_EQ(0, dir->RenameTable("Holders", "Holders", false, true));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.DBK")));
  EXPECT_TRUE(std::filesystem::exists(File("Holders.IBK")));
  EXPECT_FALSE(std::filesystem::exists(File("Holders.BBK")));
}

TEST_F(TableObject, IndexBackupAndRestore) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders", true);
  const std::string index = ReadFileText(File("Holders.IDX"));
  t->BackupIndexFile();
  EXPECT_EQ(index, ReadFileText(File("Holders.IBK")));
  // Writing the header changes bytes in the index file, and the next line confirms it. Without a
  // real difference the comparison after the restore would pass even if nothing had been restored.
  t->IndexFile().WriteHeader(true);
  EXPECT_NE(index, ReadFileText(File("Holders.IDX")));
  t->RestoreIndexFile(false, true);
  EXPECT_EQ(index, ReadFileText(File("Holders.IDX")));
  // The restore uses the backup up: the index file has its old bytes again and no IBK file is left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IBK")));
}

// ---- Transactions ------------------------------------------------------------

using Transactions = TEngineFixture;

// A BLOB block of a value, appended to the BLOB file's cache.
void AppendBlock(TDataTable* t, uint32_t blobId) {
  TBlobFile& blobs = t->BlobFile().File();
  TBlock* block = blobs.AllocateBlock(nullptr);
  block->SetBlobID(blobId);
  block->SetBlobSize(1);
  // The block is filled in and marked modified while the caller still holds it, and only then
  // released to the cache. What the tests look for on disk is written later, by a flush or a
  // commit.
  block->SetModified();
  blobs.ReleaseBlock(block);
}

// Starts from one record and one BLOB block on disk, then makes the same three changes twice: a
// second record, a new Id for the first, a second block. The first time they are rolled back, the
// second time committed, and file bytes, cached values and another user's view are compared.
TEST_F(Transactions, ACommitWritesAndARollbackLeavesTheFilesAsTheyWere) {
  Create("Holders", true);
  TDataTable* t = Open(dir, "Holders");
  // Outside a transaction the test takes the write lock itself and flushes before letting go, so
  // that the starting state is on disk when the bytes are recorded.
  t->WriteLock();
  AppendRecord(Data(t), 1, "Ann");
  AppendBlock(t, 1);
  t->FlushBuffers(false, false, false, false, false);
  t->WriteUnlock();
  std::map<std::string, std::string> before;
  for (auto ext : {".DAT", ".IDX", ".BLB"}) before[ext] = ReadFileText(File(std::string("Holders") + ext));
  // Compares every file byte for byte with the recorded state, so that even a changed counter in a
  // header would show.
  auto unchanged = [&] {
    for (auto& [ext, bytes] : before) EXPECT_EQ(bytes, ReadFileText(File("Holders" + ext))) << ext;
  };

  dir->StartTxn(false);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(t->TransactionLocked());
  AppendRecord(Data(t), 2, "Bob");
  WriteId(Data(t), 1, 10);
  AppendBlock(t, 2);
  t->FlushBuffers(false, true, false, true, true);  // in a transaction: nothing written
  unchanged();
  dir->RollbackTxn(false);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(t->TransactionLocked());
  unchanged();
  // The files never changed, so these lines look at the other half of a rollback: the caches. The
  // count is back from 2 to 1, the Id from 10 to 1, and the second block is gone.
  EXPECT_EQ(1u, Data(t).GetPhysicalRecordCount());
  EXPECT_EQ(1, ReadId(Data(t), 1));
  EXPECT_EQ(1u, t->BlobFile().File().GetBlockCount());

  // The same changes once more on the object that was just rolled back, which also shows that the
  // rollback left it fit for a new transaction.
  dir->StartTxn(false);
  AppendRecord(Data(t), 2, "Bob");
  WriteId(Data(t), 1, 10);
  AppendBlock(t, 2);
  dir->CommitTxn(true, true, false);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(t->WriteLocked());
  EXPECT_FALSE(t->TransactionLocked());
  // Another user sees the committed records and blocks on disk.
  TDataTable* other = Open(OtherUser(), "Holders");
  EXPECT_EQ(2u, Data(other).GetPhysicalRecordCount());
  EXPECT_EQ(10, ReadId(Data(other), 1));
  EXPECT_EQ(2, ReadId(Data(other), 2));
  EXPECT_EQ(2u, other->BlobFile().File().GetBlockCount());
}

// The second start does not open a nested level that needs its own end: one final commit takes the
// table out of the transaction and frees the write mutex.
TEST_F(Transactions, StartTwiceRunsTheTableStepsOnce) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  dir->StartTxn(false);
  EXPECT_TRUE(t->IsInTransaction());
  dir->CommitTxn(true, false, false);
  EXPECT_FALSE(t->IsInTransaction());
  // The write mutex is free again.
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
}

TEST_F(Transactions, AFinalCommitIsNeededToLeave) {
  Create("Holders");
  Create("People");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  // With the first argument false the commit is not the last one. The transaction goes on and the
  // table keeps its transaction lock, ready for further changes.
  dir->CommitTxn(false, false, false);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(t->TransactionLocked());
  // A table opened while the transaction runs becomes part of it at once, and the rollback below
  // has to release it along with the table that was there at the start.
  TDataTable* joined = Open(dir, "People");
  EXPECT_TRUE(joined->IsInTransaction());
  dir->RollbackTxn(false);
  EXPECT_FALSE(joined->IsInTransaction());
}

// Dropping the object at its last close would lose its part in the transaction, so it stays in the
// list with a use count of 0. It can be opened again from there, and the end of the transaction
// removes it.
TEST_F(Transactions, ATableClosedInATransactionLingersUntilItsEnd) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  // Taken before the close, so that the rollback has a record lock to let go besides the write
  // mutex.
  ASSERT_FALSE(t->LockRecord(1));
  EXPECT_EQ(0, dir->CloseTable(t, false, false, false));
  ASSERT_EQ(1u, dir->Tables().size());
  EXPECT_EQ(0, t->UseCount());
  // A lingering table is not in use in the exclusive sense.
  TDataTable* again = nullptr;
  // Even an exclusive open is granted, since the object has no users left, and it yields the same
  // object. Closing it again returns the count to 0 with the transaction still running.
  EXPECT_EQ(0, dir->OpenTable("Holders", again, true, false, false, false, false, false));
  EXPECT_EQ(t, again);
  dir->CloseTable(again, false, false, false);
  dir->RollbackTxn(false);
  EXPECT_TRUE(dir->Tables().empty());
  // The rollback's close ran in full on a use count of 0: the record lock
  // and the write mutex are gone.
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(1)));
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
  // A second session locks the same record and takes the write lock, which confirms by real use
  // what the byte checks found.
  TDataTable* other = Open(OtherUser(), "Holders");
  EXPECT_NO_THROW(other->LockRecord(1));
  other->ReadUnlock();
  EXPECT_NO_THROW(other->WriteLock());
}

// The same lingering state, ended by a commit. The use count is already 0 when the commit closes
// the table, so a close that acted only on the step from 1 to 0 would leave the locks in place.
// The data file's record lock and mutex and the index file's write range are all looked at.
TEST_F(Transactions, ClosingAtAUseCountOfZeroStillClosesInFull) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  dir->StartTxn(false);
  t->LockRecord(3);
  dir->CloseTable(t, false, false, false);  // lingers with a use count of 0
  ASSERT_EQ(0, t->UseCount());
  dir->CommitTxn(true, false, false);
  // The commit's close released everything and freed the object.
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::RecordLock(3)));
  EXPECT_TRUE(ByteFree(File("Holders.DAT"), DataFileLocks::WriteMutex));
  EXPECT_TRUE(ByteFree(File("Holders.IDX"), IndexFileLocks::WriteRangeFirst));
}

TEST_F(Transactions, AnExclusiveTableWritesItsCacheBeforeTheTransaction) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders", true);
  // This record stays in the cache of the exclusive table, not yet written. If the start of the
  // transaction left it there among the later changes, the rollback would discard it together with
  // Bob.
  AppendRecord(Data(t), 1, "Ann");
  dir->StartTxn(false);
  AppendRecord(Data(t), 2, "Bob");
  dir->RollbackTxn(false);
  // The count went from 1 to 2 and is back at 1: Ann was there before the start and survives. The
  // reopen below checks the same on disk after the close.
  EXPECT_EQ(1u, Data(t).GetPhysicalRecordCount());
  dir->CloseTable(t, false, false, false);
  TDataTable* again = Open(dir, "Holders");
  EXPECT_EQ(1u, Data(again).GetPhysicalRecordCount());
}

}  // namespace

namespace {

TEST_F(TableObject, ANewTableKeepsItsIndexDefinitions) {
  TTableDefinition d = IdNameDefinition();
  // The descriptor at position 0 is the primary index and needs no name. The one at position 1 is
  // ByName, on field 2.
  TIndexDescriptor primary, byName;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  byName.SetName("ByName");
  byName.SetFieldCount(1);
  byName.SetFieldNumber(0, 2);
  d.IndexDescriptors = {primary, byName};
  TDataTable* t = nullptr;
  // CreateTable hands the new table back already open and with one use, so the caller has to close
  // it.
  ASSERT_EQ(0, dir->CreateTable("Holders", d, false, false, t));
  EXPECT_TRUE(t->Exclusive());
  EXPECT_EQ(1, t->UseCount());
  // Created tables are exclusive: nobody else may join meanwhile.
  TDataTable* other = nullptr;
  EXPECT_EQ(kTableInUse, dir->OpenTable("Holders", other, false, false, false, false, false, false));
  EXPECT_EQ(kTableInUse, dir->CreateTable("Holders", d, false, false, other));
  dir->CloseTable(t, false, false, false);

  // Read through another user's directory, so the definitions come from the files and not from the
  // object that created them.
  TDataTable* shared = Open(OtherUser(), "Holders");
  auto& index = shared->IndexFile().File();
  // The definition brought its own primary index, so none had to be made internally. The index
  // count of 1 covers ByName alone, since the primary is not counted, and descriptor 1 still names
  // field 2.
  EXPECT_FALSE(index.GetInternalPrimaryIndex());
  EXPECT_EQ(1, index.GetIndexCount());
  EXPECT_TRUE(index.IndexExists("byname"));
  EXPECT_EQ(2, index.GetIndexDescriptor(1).FieldNumber(0));
}

TEST_F(TableObject, AFailedCreateLeavesNoTableObject) {
  TTableDefinition d = IdNameDefinition();
  TIndexDescriptor unnamed;
  unnamed.SetFieldCount(1);
  unnamed.SetFieldNumber(0, 2);
  // The empty descriptor stands in the primary's place, where no name is asked for. The second one
  // has a field but no name, and that stops the creation.
  d.IndexDescriptors = {TIndexDescriptor{}, unnamed};
  TDataTable* t = nullptr;
  EXPECT_EQ(ZEFTAR_INDEXNAMEREQUIRED, ErrorCodeOf([&] { dir->CreateTable("Holders", d, false, false, t); }));
  // The exception must not leave a half-made table in the list, where it would block later opens
  // of the name.
  EXPECT_TRUE(dir->Tables().empty());
}

// Random opens and closes against a model of the use counts: a table object
// lives exactly while its count is above 0, exclusive opens are refused
// while a table is used, and plain cursors are counted apart.
TEST_F(TableObject, UseCountsFollowAModel) {
  const std::vector<std::string> names = {"A", "B", "C"};
  for (const auto& n : names) Create(n);
  // One open cursor of the model: the object it was given, and whether it was opened as a plain
  // cursor. The close needs that flag again.
  struct TUse {
    TDataTable* table;
    bool plain;
  };
  std::map<std::string, std::vector<TUse>> model;
  // How the first user of a name opened it. The value means something only while the name has
  // uses, and each open of an unused name sets it afresh.
  std::map<std::string, bool> exclusiveModel;
  // The seed is fixed, so every run takes the same steps and the step number in a failure can be
  // reached again.
  std::mt19937 random(20261214);
  for (int step = 0; step < 400; ++step) {
    const std::string& name = names[random() % names.size()];
    auto& uses = model[name];
    // A name without uses can only be opened. Otherwise opens and closes are about equally likely,
    // so the counts keep returning to 0, where objects are dropped.
    const bool close = !uses.empty() && random() % 2 == 0;
    if (close) {
      const size_t k = random() % uses.size();
      const TUse use = uses[k];
      uses.erase(uses.begin() + long(k));
      // The third argument has to tell how this cursor was opened. Closing a cursor that is not
      // plain as a plain one would lower the wrong count and break the comparison below.
      ASSERT_EQ(0, dir->CloseTable(use.table, false, !use.plain, false));
    } else {
      const bool exclusive = random() % 4 == 0;
      const bool plain = random() % 3 != 0;
      TDataTable* t = nullptr;
      const int32_t result = dir->OpenTable(name, t, exclusive, false, false, false, !plain, false);
      // An open is refused if the name has users and either the newcomer wants it alone or the
      // first user has it alone. With no users even an exclusive open goes through, whatever the
      // flag last said.
      const bool refused = !uses.empty() && (exclusive || exclusiveModel[name]);
      ASSERT_EQ(refused ? kTableInUse : 0, result) << step;
      if (!refused) {
        if (uses.empty()) exclusiveModel[name] = exclusive;
        uses.push_back({t, plain});
      }
    }
    // All names are checked after every step, not just the one touched, so a close that disturbed
    // another table would show at once.
    for (const auto& n : names) {
      TDataTable* t = dir->FindTable(n, false);
      const auto& u = model[n];
      ASSERT_EQ(u.empty(), t == nullptr) << step << " " << n;
      if (!t) continue;
      ASSERT_EQ(u.size(), t->UseCount()) << step;
      ASSERT_EQ(size_t(std::count_if(u.begin(), u.end(), [](const TUse& x) { return x.plain; })),
                t->PlainCursorCount())
          << step;
      // Every cursor of the model holds the one object the directory finds, so no name ever has
      // two objects.
      for (const TUse& x : u) ASSERT_EQ(t, x.table);
    }
  }
}

}  // namespace

namespace {

// Without a BLOB file the calls succeed and do nothing. The value 7 is there to show that the
// first block number is left alone, and the closed handler shows that no BLOB file was opened on
// the way.
TEST_F(TableObject, BlobForwardersOfATableWithoutBlobs) {
  Create("Holders");
  TDataTable* t = Open(dir, "Holders");
  uint32_t first = 7;
  EXPECT_TRUE(t->FreeBlob(nullptr, first, false, 1));
  EXPECT_TRUE(t->FreeBlockChain(nullptr, nullptr, false, 1, 1));
  EXPECT_TRUE(t->VerifyBlob({}, true, false, 1, 1, first));
  EXPECT_EQ(7u, first);
  EXPECT_EQ(0u, t->GetBlobChangeCount());
  EXPECT_FALSE(t->BlobFile().Handler().IsOpen());
}

TEST_F(TableObject, BlobForwardersReachTheBlobFile) {
  Create("Notes", true);
  TDataTable* t = Open(dir, "Notes", true);
  // A chain that starts past the end of the file is damaged.
  uint32_t first = 999;
  EXPECT_FALSE(t->VerifyBlob({}, true, false, 1, 5, first));
  // The table passes the BLOB file's own change count on. The flush below then raises the counts
  // of data and index by exactly one each.
  EXPECT_EQ(t->BlobFile().GetChangeCount(), t->GetBlobChangeCount());
  const uint32_t data = t->GetDataChangeCount(), index = t->GetIndexChangeCount();
  t->FlushBuffers(false, true, false, true, true);
  EXPECT_EQ(data + 1, t->GetDataChangeCount());
  EXPECT_EQ(index + 1, t->GetIndexChangeCount());
}

}  // namespace

namespace {

// Everything a table object and its files show of themselves, by name, for
// a comparison that names the field that differs.
std::vector<std::pair<std::string, std::string>> Observed(TDataTable* t) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Turns each value into text, so that values of different types fit one list and a mismatch
  // prints in readable form.
  auto put = [&](const std::string& name, auto value) {
    std::ostringstream text;
    text << value;
    seen.emplace_back(name, text.str());
  };
  // Headers go in as a hash of their bytes. A difference shows that some byte differs, not which
  // one.
  auto bytes = [&](const std::string& name, const uint8_t* data, size_t size) {
    put(name, std::hash<std::string>{}(std::string(reinterpret_cast<const char*>(data), size)));
  };
  put("use count", t->UseCount());
  put("plain cursors", t->PlainCursorCount());
  put("name", t->TableName());
  put("open", t->IsOpen());
  put("exclusive", t->Exclusive());
  put("read-only", t->ReadOnly());
  put("no locking", t->NoLocking());
  put("in memory", t->InMemory());
  put("temporary", t->TemporaryTable());
  put("index recreated", t->IndexRecreated());
  put("changed", t->Changed());
  put("in transaction", t->IsInTransaction());
  put("kept open", t->KeptOpen());
  put("read locked", t->ReadLocked());
  put("query locked", t->QueryLocked());
  put("write locked", t->WriteLocked());
  put("transaction locked", t->TransactionLocked());
  put("record span", t->RecordLockSpan());
  // Drawn at random for each lock: whether one is drawn.
  put("read byte", t->ReadLockIndexByte() != 0);
  put("read BLOB byte", t->ReadLockBlobByte() != 0);
  put("index write-back held", t->IndexWriteBackHeld());
  put("writes wait", t->WritesWaitForCommit());
  put("BLOB fields", t->HasBlobFields());
  put("data changes", t->GetDataChangeCount());
  put("index changes", t->GetIndexChangeCount());
  put("BLOB changes", t->GetBlobChangeCount());
  // The first three, and two past the record bitmaps' first size.
  for (uint32_t r : {1u, 2u, 3u, 9000u, 20000u}) {
    put("record locked " + std::to_string(r), t->IsRecordLocked(r));
    put("record edit-locked " + std::to_string(r), t->IsRecordEditLocked(r));
  }
  // Pairs a label with each of the three file links, so that one loop can ask them the same
  // questions and still give each answer its own name.
  struct TNamed {
    const char* name;
    TTableFileLink* link;
  };
  for (const TNamed& f : {TNamed{"data ", &t->DataFile()}, TNamed{"index ", &t->IndexFile()},
                          TNamed{"BLOB ", &t->BlobFile()}}) {
    const TFileHandler& h = f.link->Handler();
    const std::string p = f.name;
    put(p + "file name", h.FileName());
    put(p + "in memory", h.InMemory());
    put(p + "exclusive", h.Exclusive());
    put(p + "temporary", h.Temporary());
    put(p + "read-only", h.ReadOnly());
    put(p + "read-only attribute", h.ReadOnlyAttribute());
    put(p + "open", h.IsOpen());
    put(p + "spilling", h.Spilling());
    put(p + "spill", h.HasSpill());
  }
  TDataFile& data = t->DataFile().File();
  put("data cache capacity", data.CacheCapacity());
  put("data read-ahead", data.ReadAheadCount());
  put("data header modified", data.HeaderModified());
  put("descriptors modified", data.DescriptorsModified());
  put("fields", data.GetFieldCount());
  put("write mutex attempts", data.WriteMutexAttemptsSet());
  bytes("data header", data.GetHeader().Data(), TDataHeader::Size);
  TIndexFile& index = t->IndexFile().File();
  // Goes through all descriptor places, not just the indexes the table has, so that a capacity or
  // page serial left over in an unused place shows as well.
  for (int i = 0; i < IndexFileLimits::DescriptorCount; ++i) {
    put("index " + std::to_string(i) + " cached pages", index.CachedPageCount(i));
    put("index " + std::to_string(i) + " cache capacity", index.CacheCapacity(i));
    put("index " + std::to_string(i) + " page serial", index.PageSerial(i));
  }
  put("index header modified", index.HeaderModified());
  put("index lock tries", index.LockTries());
  put("index lock pause", index.LockPauseMs());
  bytes("index header", index.Header().Data(), sizeof(TIndexHeader));
  TBlobFile& blobs = t->BlobFile().File();
  put("BLOB block size", blobs.BlockSize());
  put("BLOB encrypted", blobs.Encrypted());
  put("BLOB holds frees", blobs.HoldsFrees());
  put("BLOB held frees", blobs.HeldFreeCount());
  put("BLOB write range", blobs.HoldsWriteRange());
  put("BLOB cache capacity", blobs.CacheCapacity());
  put("BLOB cached blocks", blobs.CachedBlockCount());
  put("BLOB cache hits", blobs.CacheHits());
  put("BLOB read requests", blobs.ReadRequests());
  put("BLOB file reads", blobs.FileReads());
  put("BLOB read-ahead", blobs.ReadAhead());
  put("BLOB lock tries", blobs.LockTries());
  put("BLOB lock pause", blobs.LockPauseMs());
  put("BLOB header modified", blobs.HeaderModified());
  put("BLOB changes (file)", blobs.GetChangeCount());
  // The order is the same for every table, and the callers rely on it: they compare two lists
  // entry by entry.
  return seen;
}

struct TRenewCase {
  // The name is more than a label, because the test reads it. The exact text of the read-only case
  // switches the file permissions, and any name containing \"exclusive\" makes the table open
  // exclusively, so rewording a case can change what it does.
  const char* Name;
  bool WithMemo;  // the table used before has a BLOB file
  // What the table object went through before its last close.
  std::function<void(TDataTable* t, TEngineFixture& f)> Use;
};

class RenewedTableObject : public TEngineFixture {
 protected:
  void TearDown() override {
    // The setting is static and outlives the test. It is put back here, so that a test that stops
    // early with the keeping off does not pass that on to the ones after it.
    TDataDirectory::SetKeepClosedTable(true);
    TEngineFixture::TearDown();
  }
  // The next table opened, and a read lock taken and let go on it.
  std::vector<std::pair<std::string, std::string>> OpenAndLook(TDataDirectory* d, const std::string& name,
                                                                TDataTable*& t, bool exclusive) {
    t = Open(d, name, exclusive);
    // An empty list stands for a failed open. The size comparison in the caller then stops the
    // test before entries are read.
    if (!t) return {};
    auto seen = Observed(t);
    const auto more = [&] {
      // Looks a second time after a read lock was taken and released, because some leftovers show
      // only once the object is used. The result holds every name twice: first as opened, then
      // after the lock.
      t->ReadLock();
      t->ReadUnlock();
      return Observed(t);
    }();
    seen.insert(seen.end(), more.begin(), more.end());
    return seen;
  }
};

// A closed table object kept for the next open holds, once opened, what a
// new object opened on the same table holds, whatever it went through: its
// flags, raised index caches, read-ahead, BLOB file and locks.
TEST_F(RenewedTableObject, ShowsWhatANewObjectShowsWhateverItWentThrough) {
  // Each case leaves different traces in the object before its last close. The test then opens
  // another table with it and expects to find none of them.
  const std::vector<TRenewCase> cases = {
      {"opened and closed", false, [](TDataTable*, TEngineFixture&) {}},
      {"files with the read-only attribute", false,
       [](TDataTable* t, TEngineFixture&) {
         EXPECT_TRUE(t->NoLocking());
         EXPECT_TRUE(t->ReadOnly());
       }},
      {"index caches raised", false,
       [](TDataTable* t, TEngineFixture&) {
         t->IndexFile().File().RaiseCacheCapacity(300);
         EXPECT_GE(t->IndexFile().File().CacheCapacity(0), 300u);
       }},
      {"locks taken and let go", false,
       [](TDataTable* t, TEngineFixture&) {
         t->LockRecord(1);
         t->UnlockRecord(1);
         t->HoldReadLock();
         t->ReadLock();
         t->ReadUnlock();
         t->ReleaseReadHold();
         t->WriteLock();
         t->WriteUnlock();
       }},
      {"a BLOB file read and its header written", true,
       [](TDataTable* t, TEngineFixture&) {
         uint32_t first = 999;
         t->VerifyBlob({}, true, false, 1, 5, first);
         t->FlushBuffers(false, true, false, true, true);
       }},
      // An exclusive table takes no record lock, so its close leaves the
      // marks; the bitmaps grow past their first size.
      {"exclusive, records marked far out", false,
       [](TDataTable* t, TEngineFixture&) {
         t->SetRecordLocked(20000);
         t->SetRecordLocked(9000);
         t->SetRecordEditLocked(20000);
         EXPECT_TRUE(t->IsRecordLocked(20000));
       }},
      {"exclusive, headers written", false,
       [](TDataTable* t, TEngineFixture&) { t->FlushBuffers(false, true, false, false, true); }},
  };
  // Seven cases run before each of two next tables, one without and one with a BLOB file, so an
  // object that had a BLOB file also meets a table that has none, and the other way round.
  for (const char* next : {"Next", "NextNotes"}) {
    for (const TRenewCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + ", then " + next);
      TEngineFixture& f = *this;
      const std::string used = c.WithMemo ? "UsedNotes" : "Used";
      TDataTable* t = nullptr;
      // The used table is created anew in each round under the same name, while the next table is
      // made once and then only opened.
      ASSERT_EQ(0, dir->CreateTable(used, IdNameDefinition(c.WithMemo), false, false, t));
      ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
      if (!dir->FindTable(next, false) && !std::filesystem::exists(File(std::string(next) + ".DAT"))) {
        TDataTable* n = nullptr;
        ASSERT_EQ(0, dir->CreateTable(next, IdNameDefinition(std::string(next) == "NextNotes"), false, false, n));
        ASSERT_EQ(0, dir->CloseTable(n, false, false, false));
      }
      const bool readOnly = std::string(c.Name) == "files with the read-only attribute";
      auto setWritable = [&](bool writable) {
        for (auto ext : {".DAT", ".IDX"})
          std::filesystem::permissions(File(used + ext), std::filesystem::perms::owner_write,
                                       writable ? std::filesystem::perm_options::add
                                                : std::filesystem::perm_options::remove);
      };
      // The permission has to go before the open, which is when the table learns that it is
      // read-only, and it comes back after the close so that a later round can create the files
      // again.
      if (readOnly) setWritable(false);
      const bool exclusive = std::string(c.Name).find("exclusive") != std::string::npos;
      TDataTable* before = Open(dir, used, exclusive || c.WithMemo);
      ASSERT_NE(nullptr, before);
      c.Use(before, f);
      ASSERT_EQ(0, dir->CloseTable(before, false, false, false));
      if (readOnly) setWritable(true);
      ASSERT_TRUE(dir->HasKeptTable());

      TDataTable* reused = nullptr;
      const auto renewed = OpenAndLook(dir, next, reused, false);
      // The comparison means something only if this is the object the case has worn. Taking it
      // also leaves the directory with nothing kept.
      EXPECT_EQ(reused, before) << "the kept object is the one opened";
      EXPECT_FALSE(dir->HasKeptTable());
      // Closed before the new object opens, so that both look at the table as its only user.
      ASSERT_EQ(0, dir->CloseTable(reused, false, false, false));

      // A new object, in a directory that has kept none.
      TDataDirectory* other = OtherUser();
      ASSERT_FALSE(other->HasKeptTable());
      TDataTable* fresh = nullptr;
      const auto made = OpenAndLook(other, next, fresh, false);
      // Stops here on unequal lists, since the loop below uses one index for both.
      ASSERT_EQ(renewed.size(), made.size());
      for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(renewed[i].second, made[i].second) << renewed[i].first;
      ASSERT_EQ(0, other->CloseTable(fresh, false, false, false));
    }
  }
}

// A table whose header check passed is closed (its object kept, its
// files' descriptors parked) and opened again after another program,
// through its own descriptor, rewrote a field descriptor or the header's
// counts: the check raises what a new object's first check raises, and the
// object then holds what the new one holds.
TEST_F(RenewedTableObject, ChecksAnotherProgramsChangeAsANewObjectChecksIt) {
  using TPatch = std::function<void(TDataHeader&, std::vector<TFieldDescriptor>&)>;
  struct TChange {
    const char* Name;
    // Gets the header and all field descriptors, and may change either before they are written
    // back.
    TPatch Patch;
  };
  // Some changes are harmless, others break a rule. In the second, field 1 is renamed NAME and so
  // clashes with field 2, Name, when case is ignored. No expected code is listed, because the new
  // object's answer is the measure.
  const std::vector<TChange> changes = {
      {"nothing", [](auto&, auto&) {}},
      {"a name made the other's", [](auto&, auto& f) { f[0].SetName("NAME"); }},
      {"a default that is no number", [](auto&, auto& f) { f[0].SetDefaultValue("abc"); }},
      {"a description", [](auto&, auto& f) { f[1].SetDescription("renamed"); }},
      {"a slot counted that the file lacks", [](TDataHeader& h, auto&) { h.SetNextRecordNumber(4); }},
      {"the record size", [](TDataHeader& h, auto&) { h.SetRecordSize(uint16_t(h.RecordSize() + 1)); }},
  };
  // Reads the header and as many descriptors as it counts, lets the patch work on them and writes
  // all back from offset 0. The file keeps its length, so a record counted by the patch has no
  // bytes behind it.
  auto rewrite = [](const std::string& path, const TPatch& patch) {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    TDataHeader header;
    io.read(reinterpret_cast<char*>(header.Data()), TDataHeader::Size);
    std::vector<TFieldDescriptor> fields(header.FieldCount());
    for (auto& d : fields) io.read(reinterpret_cast<char*>(d.Data()), TFieldDescriptor::Size);
    patch(header, fields);
    io.seekp(0);
    io.write(reinterpret_cast<const char*>(header.Data()), TDataHeader::Size);
    for (auto& d : fields) io.write(reinterpret_cast<const char*>(d.Data()), TFieldDescriptor::Size);
  };
  // Fetches the descriptors through the data file object, positions from 1 up to the field count,
  // and not from disk, so the comparison covers what each object holds in memory.
  auto descriptors = [](TDataTable* t) {
    std::vector<std::array<uint8_t, TFieldDescriptor::Size>> all;
    TDataFile& data = Data(t);
    for (uint16_t p = 1; p <= data.GetFieldCount(); ++p) {
      TFieldDescriptor d;
      data.GetFieldDescriptor(p, d);
      all.push_back(d.Bytes);
    }
    return all;
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].Name);
    // Each change gets a table of its own, Changed0, Changed1 and so on, so no round sees the
    // edits of another.
    const std::string name = "Changed" + std::to_string(i);
    Create(name);
    TDataTable* t = Open(dir, name);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, ErrorCodeOf([&] { t->ValidateHeaders(); }));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    ASSERT_TRUE(dir->HasKeptTable());
    rewrite(File(name + ".DAT"), changes[i].Patch);

    TDataTable* again = Open(dir, name);
    ASSERT_EQ(again, t) << "the kept object is the one opened";
    // The code is kept, not asserted, and compared with the new object's below. Both objects have
    // then run one check after opening, so their observed values can be compared too.
    const uint16_t seen = ErrorCodeOf([&] { again->ValidateHeaders(); });
    TDataDirectory* other = OtherUser();
    TDataTable* fresh = Open(other, name);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(seen, ErrorCodeOf([&] { fresh->ValidateHeaders(); }));
    EXPECT_EQ(descriptors(again), descriptors(fresh));
    const auto renewed = Observed(again), made = Observed(fresh);
    ASSERT_EQ(renewed.size(), made.size());
    for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(renewed[k].second, made[k].second) << renewed[k].first;
    ASSERT_EQ(0, other->CloseTable(fresh, false, false, false));
    ASSERT_EQ(0, dir->CloseTable(again, false, false, false));
  }
}

// What the directory keeps: one closed object at most, never a table that
// stays open, never with the keeping off; the object leaves the list of
// open tables at its close as before.
TEST_F(RenewedTableObject, OneClosedObjectIsKeptAndOnlyWhenTheKeepingIsOn) {
  Create("A");
  Create("B");
  TDataTable* a = Open(dir, "A");
  TDataTable* b = Open(dir, "B");
  // Create's own closes kept one object already, which the open of A took.
  EXPECT_FALSE(dir->HasKeptTable());
  ASSERT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_TRUE(dir->HasKeptTable());
  // The kept object is not an open table: the directory does not find it by name, and a second
  // close of it is refused.
  EXPECT_EQ(nullptr, dir->FindTable("A", false));
  EXPECT_EQ(kTableNotFound, dir->CloseTable(a, false, false, false));
  // One object is kept already, so this close does not replace it. Opening B below yields the
  // object that last served A, which shows which of the two stayed.
  ASSERT_EQ(0, dir->CloseTable(b, false, false, false));
  EXPECT_TRUE(dir->HasKeptTable());
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(a, Open(dir, "B"));
  EXPECT_FALSE(dir->HasKeptTable());

  TDataDirectory::SetKeepClosedTable(false);
  // The object now serves B. With the keeping off, its close leaves the directory with nothing for
  // the next open.
  ASSERT_EQ(0, dir->CloseTable(a, false, false, false));
  EXPECT_FALSE(dir->HasKeptTable());
  // Neither a table another test factory made files for.
  TDataDirectory::SetKeepClosedTable(true);
  TTestFileFactory another;
  TDataTable* c = Open(dir, "A");
  // The table was opened under the fixture's factory and is closed under another one. Its files
  // came from a factory no longer in use, so the object is not kept.
  SetTableFileFactory(&another);
  ASSERT_EQ(0, dir->CloseTable(c, false, false, false));
  EXPECT_FALSE(dir->HasKeptTable());
  // The local factory is destroyed when the body ends. The fixture's own is set again first, so
  // that no pointer to the local one stays behind.
  SetTableFileFactory(&factory);
}

}  // namespace
