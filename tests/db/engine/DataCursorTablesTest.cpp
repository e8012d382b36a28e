// Whole-table operations of the cursor: creating from a checked definition,
// deleting, renaming, backing up, emptying, the index-file backup, header
// settings and the header of a closed table; with the refusals that matter
// (name in use, table open in this directory, in another session or in
// another process, an existing target, a missing password).
#include "tests/db/engine/CursorTestSupport.h"

#include <filesystem>
#include <fstream>

#include "db/engine/DataTable.h"
#include "db/storage/IndexFile.h"
#include "tests/support/FileText.h"
#include "tests/support/ForkedChild.h"

namespace {

namespace fs = std::filesystem;

// Id integer (primary key), Name string(20) (index ByName), and with a memo
// Notes, which gives the table a BLOB file.
struct TNewTable {
  // Creation works on these members themselves and fills in computed values such as record offsets
  // and key lengths, so a test can read them back from the object afterwards.
  std::vector<TFieldDescriptor> fields;
  TIndexDefinitions indexes{};
  // Counts secondary indexes. The primary key sits in slot 0 of indexes and is not included, so 1
  // here stands for ByName in slot 1.
  uint8_t indexCount = 1;
  bool encrypted = false;
  std::string password;
  std::string description = "Card holders";
  uint16_t blobBlockSize = 512;
  // Borrowed, so the list must outlive CreateOn. Null asks for the default stop words, while a
  // list with no entries means no stop words.
  const TLanguageStringList* stopWords = nullptr;
  TCharSet spaceChars{};
  TCharSet includeChars{};

  explicit TNewTable(bool withMemo = false) {
    auto add = [&](const char* name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
      fields.push_back(MakeField(name, type, size, subType));
      // Numbers start at 1 because the size is taken after the push: Id gets 1, Name 2 and Notes
      // 3. The index definitions below refer to fields by these numbers.
      fields.back().SetFieldNumber(uint16_t(fields.size()));
    };
    add("Id", DataType::Integer);
    add("Name", DataType::String, 20);
    if (withMemo) add("Notes", DataType::Blob, 0, SubType::Memo);
    // The first argument is the position within the key, counted from 0, and the second is the
    // field number, counted from 1.
    indexes[0].SetFieldNumber(0, 1);
    indexes[1].SetName("ByName");
    indexes[1].SetFieldNumber(0, 2);
  }

  // The 3 and 7 are the user major and minor versions that the tests read back from the header.
  // With replaceExisting false, a name already in use is refused with ZEFTAR_TABLEEXISTS.
  void CreateOn(TDataCursor& c, bool replaceExisting = false) {
    c.CreateTable(0, 0, 3, 7, encrypted, password, description, blobBlockSize, fields, indexCount, indexes, true,
                  stopWords, spaceChars, includeChars, replaceExisting);
  }
};

class CursorTables : public TEngineFixture {
 protected:
  // A closed cursor on that table name, exclusive as creation needs.
  std::unique_ptr<TDataCursor> Closed(const std::string& name, bool exclusive = true) {
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName(name);
    c->SetExclusive(exclusive);
    return c;
  }
  void CreateTable(const std::string& name, bool withMemo = false) {
    TNewTable t(withMemo);
    // The temporary cursor lives until the end of the full expression, so creation has finished
    // before it is destroyed.
    t.CreateOn(*Closed(name));
  }
  bool Exists(const std::string& file) const { return fs::exists(File(file)); }
  // Reads the whole file in binary mode so that line-end translation cannot hide a difference. A
  // file that cannot be opened gives an empty string rather than an error.
  std::string Bytes(const std::string& file) const {
    std::ifstream in(File(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static uint16_t ErrorOf(const std::function<void()>& action) { return ErrorCodeOf(action); }
  // A child process that holds the table open through a cursor of its own
  // until signalled; null when it could not open it.
  std::unique_ptr<TForkedChild> HoldInAnotherProcess(const std::string& name) {
    // The child builds its own session and directory object over the same folder, so the two
    // processes meet only through the files. It signals after OpenCursor has succeeded; if opening
    // throws, the signal is not reached.
    auto child = std::make_unique<TForkedChild>([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", folder.path().string(), false);
      TDataCursor c(d);
      c.SetTableName(name);
      c.OpenCursor();
      self.Signal();
      // The cursor is a local of this function, so the table stays open while the child waits
      // here. Exit code 0 means the parent's signal came, which the in-use test checks through
      // Join.
      return self.Wait() ? 0 : 2;
    });
    // Pairs with the child's Signal after opening. Waiting here guarantees that the table is
    // already held when the caller goes on.
    if (!child->Wait()) return nullptr;
    return child;
  }
};

// ---- Creating -------------------------------------------------------------------

TEST_F(CursorTables, CreateWritesTheFilesAndLeavesTheCursorClosed) {
  auto c = Closed("Holders");
  TNewTable t(true);
  t.CreateOn(*c);
  EXPECT_FALSE(c->IsOpen());
  // Creation opens the table for its own work; an empty list shows that nothing stays registered
  // with the directory afterwards.
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_TRUE(Exists("Holders.DAT"));
  EXPECT_TRUE(Exists("Holders.IDX"));
  EXPECT_TRUE(Exists("Holders.BLB"));
  // The caller's definition was completed in place.
  EXPECT_EQ(14, t.fields[1].RecordOffset());
  // The completed key length is 22 + 4 = 26, the same figure that is read back from the opened
  // table further down.
  EXPECT_EQ(22, t.indexes[1].KeyLength() - 4);

  // The cursor is still closed here, so these three values come from the stored table and not from
  // an open one.
  EXPECT_EQ(3, c->GetUserMajorVersion());
  EXPECT_EQ(7, c->GetUserMinorVersion());
  EXPECT_EQ("Card holders", c->GetDescription());
  c->OpenCursor();
  EXPECT_EQ(3, c->FieldCount());
  EXPECT_EQ(512, c->GetBlobBlockSize());
  TIndexDescriptor byName;
  c->GetIndexDescriptor(1, byName);
  EXPECT_EQ("ByName", byName.Name());
  EXPECT_EQ(26, byName.KeyLength());
  EXPECT_EQ(1, byName.FieldCount());
  EXPECT_FALSE(c->GetInternalPrimaryIndex());
}

TEST_F(CursorTables, IndexNamesAreStoredTrimmed) {
  TNewTable t;
  t.indexes[1].SetName("  ByName ");
  t.CreateOn(*Closed("Holders"));
  // A fresh cursor makes the name come from the stored index definition instead of the descriptor
  // passed in above.
  auto c = Closed("Holders", false);
  c->OpenCursor();
  TIndexDescriptor byName;
  c->GetIndexDescriptor(1, byName);
  EXPECT_EQ("ByName", byName.Name());
}

TEST_F(CursorTables, ATableWithoutKeyFieldsGetsTheInternalPrimaryIndex) {
  TNewTable t;
  // Clearing the array removes the primary key in slot 0 as well as ByName. Setting indexCount to
  // 0 alone would leave the key on Id in place.
  t.indexes = {};
  t.indexCount = 0;
  t.CreateOn(*Closed("Log"));
  EXPECT_FALSE(Exists("Log.BLB"));
  auto c = Closed("Log", false);
  c->OpenCursor();
  EXPECT_TRUE(c->GetInternalPrimaryIndex());
  EXPECT_TRUE(c->IsRecordNumberOrder());
}

TEST_F(CursorTables, CreateChecksTheCursorBeforeTheDefinition) {
  TNewTable bad;
  // The same faulty definition goes to three cursors. The first two calls report the cursor's
  // problem, sharing and then read-only, and the field type is reported once the cursor itself is
  // acceptable. That order of results proves which check runs first.
  bad.fields[1].SetDataType(0);
  auto shared = Closed("Holders", false);
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorOf([&] { bad.CreateOn(*shared); }));
  auto readOnly = Closed("Holders");
  readOnly->SetReadOnly(true);
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { bad.CreateOn(*readOnly); }));
  auto c = Closed("Holders");
  EXPECT_EQ(ZEFTAR_INVALIDFLDTYPE, ErrorOf([&] { bad.CreateOn(*c); }));
  EXPECT_FALSE(Exists("Holders.DAT"));
  EXPECT_FALSE(c->IsOpen());

  CreateTable("Other");
  auto open = Closed("Other");
  open->OpenCursor();
  TNewTable good;
  // Replacement is requested, so the refusal cannot come from the name being taken; it comes from
  // this cursor being open.
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorOf([&] { good.CreateOn(*open, true); }));
}

TEST_F(CursorTables, AnExistingTableIsReplacedOnlyWhenAsked) {
  CreateTable("Holders", true);
  const std::string before = Bytes("Holders.DAT");
  TNewTable smaller;
  smaller.fields.pop_back();  // no Name
  // The ByName descriptor still sits in slot 1 and refers to field 2, which no longer exists. With
  // a count of 0 it is not part of the definition.
  smaller.indexCount = 0;
  // Spaces, lower case and an extension still lead to the existing Holders table, so a differently
  // written name cannot slip past the check.
  auto c = Closed(" holders.dat ");
  EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorOf([&] { smaller.CreateOn(*c); }));
  EXPECT_EQ(before, Bytes("Holders.DAT"));
  EXPECT_FALSE(c->IsOpen());

  smaller.CreateOn(*c, true);
  c->OpenCursor();
  // The old table had three fields and a memo. One field and no BLOB field show that the old
  // definition is gone and not merged with the new one.
  EXPECT_EQ(1, c->FieldCount());
  EXPECT_EQ(0, c->GetBlobFieldCount());
}

TEST_F(CursorTables, ARecordPastTheLimitIsRefusedBeforeAnyFileIsWritten) {
  TNewTable t;
  t.fields.clear();
  // 300 fields of 250 characters need at least 75,000 bytes for one record, although each field is
  // acceptable by itself. The field numbers are set by hand because the constructor's helper is
  // bypassed.
  for (uint16_t n = 1; n <= 300; ++n) {
    TFieldDescriptor f;
    f.SetFieldNumber(n);
    f.SetName("F" + std::to_string(n));
    f.SetDataType(DataType::String);
    f.SetDeclaredSize(250);
    t.fields.push_back(f);
  }
  // The indexes are dropped so that the record size is the one thing left to refuse.
  t.indexes = {};
  t.indexCount = 0;
  auto c = Closed("Wide");
  EXPECT_EQ(ZEFTAR_RECTOOBIG, ErrorOf([&] { t.CreateOn(*c); }));
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(Exists("Wide.DAT"));
  EXPECT_TRUE(dir->Tables().empty());
}

// Index files that fail while the new table's indexes are written, as a
// full disk would make them.
class TFailingIndexLink : public TStorageIndexFileLink {
 public:
  using TStorageIndexFileLink::TStorageIndexFileLink;
  // The other operations are inherited from the real link, so creation runs normally until it
  // reaches the index definitions and fails midway.
  void DefineIndexes(const TTableDefinition&) override { RaiseEngineError(ZEFTAR_WRITEERR, "", "", "", "Disk"); }
};
class TFailingIndexFactory : public TTestFileFactory {
 public:
  // Just the index file is replaced; the other files come from the inherited test factory, so they
  // are really created before the failure.
  std::unique_ptr<TIndexFileLink> NewIndexFile(TIndexFileOwner& owner) override {
    return std::make_unique<TFailingIndexLink>(owner);
  }
};

TEST_F(CursorTables, AFailedCreationLeavesNoHalfMadeTable) {
  TFailingIndexFactory failing;
  // The factory is set by address and is a local of this test, so the fixture's own factory has to
  // be put back before the test ends.
  SetTableFileFactory(&failing);
  auto c = Closed("Holders");
  // The memo version is used so that a BLOB file is involved as well; the empty folder checked
  // below then covers the table's three kinds of file.
  EXPECT_EQ(ZEFTAR_WRITEERR, ErrorOf([&] { TNewTable(true).CreateOn(*c); }));
  EXPECT_FALSE(c->IsOpen());
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_TRUE(fs::is_empty(folder.path()));

  // A table that was there before is not deleted by a failed replacement.
  SetTableFileFactory(&factory);
  // This table has to be made with the working factory, since the failing one could not create it
  // at all.
  CreateTable("Kept");
  SetTableFileFactory(&failing);
  EXPECT_EQ(ZEFTAR_WRITEERR, ErrorOf([&] { TNewTable().CreateOn(*Closed("Kept"), true); }));
  EXPECT_TRUE(Exists("Kept.DAT"));
  SetTableFileFactory(&factory);
}

// ---- Deleting and renaming --------------------------------------------------------

TEST_F(CursorTables, DeleteRemovesEveryFileOfTheTable) {
  CreateTable("Plain");
  CreateTable("WithMemo", true);
  Closed("Plain")->DeleteTable();
  EXPECT_FALSE(Exists("Plain.DAT"));
  EXPECT_FALSE(Exists("Plain.IDX"));
  // The name is given in lower case while the files are in mixed case, so deletion has to find the
  // files whatever the case.
  Closed("withmemo")->DeleteTable();
  EXPECT_FALSE(Exists("WithMemo.DAT"));
  EXPECT_FALSE(Exists("WithMemo.IDX"));
  EXPECT_FALSE(Exists("WithMemo.BLB"));
  // The files went in the first delete, so a second one reports a missing file instead of passing
  // silently.
  EXPECT_EQ(ZEFTAR_OSENOENT, ErrorOf([&] { Closed("Plain")->DeleteTable(); }));
}

// Who else holds the table while this directory deletes or renames it.
enum class THolder { OpenCursorHere, OtherSession, OtherProcess };

class CursorTablesInUse : public CursorTables, public ::testing::WithParamInterface<THolder> {};

TEST_P(CursorTablesInUse, DeleteRenameAndReplaceAreRefusedAndChangeNothing) {
  CreateTable("Holders", true);
  std::unique_ptr<TDataCursor> holder;
  // Declared before otherCursor so that it is destroyed after it. The cursor uses a directory that
  // belongs to this session and must not outlive it.
  std::unique_ptr<TDataSession> otherSession;
  std::unique_ptr<TDataCursor> otherCursor;
  std::unique_ptr<TForkedChild> child;
  switch (GetParam()) {
    case THolder::OpenCursorHere:
      holder = Closed("Holders", false);
      holder->OpenCursor();
      break;
    case THolder::OtherSession: {
      otherSession = std::make_unique<TDataSession>(false);
      // A second session in the same process has its own directory object, so the conflict cannot
      // be seen in this directory's own list of tables.
      TDataDirectory* d = otherSession->OpenDataDir("Other", folder.path().string(), false);
      otherCursor = std::make_unique<TDataCursor>(d);
      otherCursor->SetTableName("Holders");
      otherCursor->OpenCursor();
      break;
    }
    case THolder::OtherProcess:
      child = HoldInAnotherProcess("Holders");
      // An assertion that leaves the test at once, because without a holder the refusals below
      // would not occur and the table would really be deleted.
      ASSERT_NE(nullptr, child);
      break;
  }
  // Taken after the holder has opened the table, so changes made by that opening are not mistaken
  // for damage done by a refused operation.
  const std::string before = Bytes("Holders.DAT");
  auto c = Closed("Holders");
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c->DeleteTable(); }));
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c->RenameTable("Renamed"); }));
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c->BackupTable(); }));
  TNewTable replacement;
  // Replacement is requested explicitly, so the refusal is about the table being held and not
  // about the name existing.
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { replacement.CreateOn(*c, true); }));
  EXPECT_FALSE(c->IsOpen());
  for (const char* file : {"Holders.DAT", "Holders.IDX", "Holders.BLB"}) EXPECT_TRUE(Exists(file)) << file;
  for (const char* file : {"Renamed.DAT", "Renamed.IDX", "Renamed.BLB", "Holders.DBK"})
    EXPECT_FALSE(Exists(file)) << file;
  EXPECT_EQ(before, Bytes("Holders.DAT"));
  if (holder) {
    // The count is back to the holder's single use, so the refused attempts released whatever they
    // had taken on the shared table object.
    EXPECT_EQ(1, holder->DataTable()->UseCount());
  }
  if (child) {
    // Lets the child leave its wait and close the table. Exit code 0 confirms that it was holding
    // the table until now and did not end early.
    child->Signal();
    EXPECT_EQ(0, child->Join());
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, CursorTablesInUse,
                         ::testing::Values(THolder::OpenCursorHere, THolder::OtherSession, THolder::OtherProcess),
                         [](const ::testing::TestParamInfo<THolder>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. The default branch covers OtherProcess and gives the lambda a
                           // result on every path.
                           switch (info.param) {
                             case THolder::OpenCursorHere: return std::string("OpenCursorHere");
                             case THolder::OtherSession: return std::string("OtherSession");
                             default: return std::string("OtherProcess");
                           }
                         });

TEST_F(CursorTables, DeleteAndRenameNeedAClosedCursor) {
  CreateTable("Holders");
  auto c = Closed("Holders");
  c->OpenCursor();
  // Here the cursor's own open state is the obstacle, which has a different code from a table held
  // by somebody else (ZEFTAR_OSEACCES).
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorOf([&] { c->DeleteTable(); }));
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorOf([&] { c->RenameTable("X"); }));
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorOf([&] { c->BackupTable(); }));
  EXPECT_TRUE(Exists("Holders.DAT"));
}

TEST_F(CursorTables, RenameMovesEveryFileAndNeverOntoAnotherTable) {
  CreateTable("Holders", true);
  CreateTable("Other");
  const std::string otherBefore = Bytes("Other.DAT");
  auto c = Closed("Holders");
  // The target is written in lower case, yet it is recognised as the existing table Other.
  EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorOf([&] { c->RenameTable("other"); }));
  EXPECT_TRUE(Exists("Holders.DAT"));
  EXPECT_TRUE(Exists("Holders.BLB"));
  EXPECT_EQ(otherBefore, Bytes("Other.DAT"));
  // Both names leave nothing to call the table: one is blank and the other has nothing before its
  // extension.
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c->RenameTable("  "); }));
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c->RenameTable(".DAT"); }));

  c->RenameTable("Cardholders");
  for (const char* file : {"Holders.DAT", "Holders.IDX", "Holders.BLB"}) EXPECT_FALSE(Exists(file)) << file;
  for (const char* file : {"Cardholders.DAT", "Cardholders.IDX", "Cardholders.BLB"}) EXPECT_TRUE(Exists(file)) << file;
  auto renamed = Closed("Cardholders", false);
  renamed->OpenCursor();
  EXPECT_EQ(3, renamed->FieldCount());
}

TEST_F(CursorTables, BackupTurnsTheFilesIntoBackupsReplacingOlderOnes) {
  CreateTable("Holders");
  { std::ofstream(File("Holders.DBK")) << "older backup"; }
  const std::string data = Bytes("Holders.DAT");
  Closed("Holders")->BackupTable();
  EXPECT_FALSE(Exists("Holders.DAT"));
  EXPECT_FALSE(Exists("Holders.IDX"));
  EXPECT_TRUE(Exists("Holders.IBK"));
  // The table has no memo and so no BLOB file, which means there is nothing to turn into a BLOB
  // backup.
  EXPECT_FALSE(Exists("Holders.BBK"));
  // Equal bytes prove both that the older backup was replaced and that the data file was moved
  // over unchanged.
  EXPECT_EQ(data, Bytes("Holders.DBK"));
}

TEST_F(CursorTables, AnEncryptedTableGoesOnlyWithItsPassword) {
  TNewTable t;
  t.encrypted = true;
  t.password = "Secret1";
  t.CreateOn(*Closed("Vault"));
  auto c = Closed("Vault");
  int asked = 0;
  c->SetPasswordCallback([&](TDataCursor&) {
    ++asked;
    return false;
  });
  EXPECT_EQ(ZEFTAR_NOTSUFFTABLERIGHTS, ErrorOf([&] { c->DeleteTable(); }));
  // Returning false from the callback gives up, so it is asked once and the operation is refused.
  EXPECT_EQ(1, asked);
  EXPECT_EQ(ZEFTAR_NOTSUFFTABLERIGHTS, ErrorOf([&] { c->RenameTable("Open"); }));
  EXPECT_TRUE(Exists("Vault.DAT"));
  EXPECT_FALSE(Exists("Open.DAT"));
  // The callback supplies the password on its second call.
  asked = 0;
  c->SetPasswordCallback([&](TDataCursor&) {
    // Returning true means try again. The first call adds nothing, so the password is still
    // missing and the callback is asked once more; the second call adds it to the session and the
    // delete goes through, leaving asked at 2.
    if (++asked == 2) session->AddPassword("Secret1");
    return true;
  });
  c->DeleteTable();
  EXPECT_EQ(2, asked);
  EXPECT_FALSE(Exists("Vault.DAT"));
}

TEST_F(CursorTables, InMemoryTablesAreCreatedRenamedAndDeletedInMemory) {
  TDataDirectory* memory = session->OpenDataDir("Memory", "", false);
  // The counterpart of Closed for the memory directory; it makes a new closed, exclusive cursor
  // for each operation.
  auto cursorOn = [&](const std::string& name) {
    auto c = std::make_unique<TDataCursor>(memory);
    c->SetTableName(name);
    c->SetInMemory(true);
    c->SetExclusive(true);
    return c;
  };
  TNewTable(true).CreateOn(*cursorOn("Scratch"));
  EXPECT_TRUE(memory->TableExists("Scratch", true));
  EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorOf([&] { TNewTable().CreateOn(*cursorOn("Scratch")); }));
  cursorOn("Scratch")->RenameTable("Kept");
  EXPECT_FALSE(memory->TableExists("Scratch", true));
  auto kept = cursorOn("Kept");
  kept->OpenCursor();
  EXPECT_EQ(3, kept->FieldCount());
  // DeleteTable refuses an open cursor, so the cursor is closed first. It keeps its table name and
  // can be used again for the delete.
  kept->CloseCursor();
  kept->DeleteTable();
  EXPECT_FALSE(memory->TableExists("Kept", true));
  EXPECT_TRUE(fs::is_empty(folder.path()));
  // The cursor was built on this directory, so it is destroyed before the directory is closed.
  kept.reset();
  session->CloseDataDir(memory, false);
}

// ---- The header of a closed table -------------------------------------------------

TEST_F(CursorTables, TheHeaderOfAClosedTable) {
  TNewTable t;
  t.description = "Doors";
  t.CreateOn(*Closed("Doors"));
  auto c = Closed("Doors", false);
  TDataHeader header;
  c->ReadTableHeader(header);
  EXPECT_EQ(5, header.Version());
  EXPECT_EQ(2, header.FieldCount());
  EXPECT_EQ(3, header.UserMajorVersion());
  EXPECT_EQ("Doors", header.StoredDescription());

  // Another version's header tells its version only, and asks for nothing.
  {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // truncate the file. The enclosing block closes the stream, so the changed byte is written
    // before the header is read again.
    std::fstream f(File("Doors.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put(4);
  }
  // Throwing makes a password request fail the test instead of being quietly answered.
  c->SetPasswordCallback([](TDataCursor&) -> bool { throw std::logic_error("asked"); });
  c->ReadTableHeader(header);
  // The header object still holds the values of the first read. Comparing it with a blank header
  // that has just the version set shows that the old contents are cleared.
  TDataHeader expected;
  expected.SetVersion(4);
  EXPECT_EQ(expected.Bytes, header.Bytes);
  EXPECT_EQ(ZEFTAR_OSENOENT, ErrorOf([&] { Closed("Missing")->ReadTableHeader(header); }));
}

TEST_F(CursorTables, TheHeaderOfAnOpenTableIsTheOpenTablesOwn) {
  CreateTable("Holders");
  auto c = Closed("Holders");
  c->OpenCursor();
  c->SetHeaderInfo("", "Changed", 41, 9, 8);
  TDataHeader header;
  // The table has not been closed yet, so this must return the values just set in memory.
  c->ReadTableHeader(header);
  EXPECT_EQ("Changed", header.StoredDescription());
  EXPECT_EQ(41u, header.LastAutoIncValue());
  c->CloseCursor();
  // Written when the exclusive table was closed.
  EXPECT_EQ("Changed", c->GetDescription());
  // The cursor is closed now, so these getters have to find the values in the stored header.
  EXPECT_EQ(41u, c->GetLastAutoIncValue());
  EXPECT_EQ(9, c->GetUserMajorVersion());
  EXPECT_EQ(8, c->GetUserMinorVersion());
}

// ---- Text-index parameters of a new or emptied table ------------------------------

// A table created with a text index over Name, opened again, and the
// default parameters to compare its own with.
struct TTextIndexCase {
  // Owning the cursor makes this struct movable but not copyable; the helper below hands it out by
  // value and the table stays open as long as the result lives.
  std::unique_ptr<TDataCursor> opened;
  TLanguageStringList defaultStopWords;
  TCharSet defaultSpace, defaultInclude;
};

TEST_F(CursorTables, ANewTablesTextIndexParametersAreTheDefaultsOrTheCallers) {
  auto createAndOpen = [&](const std::string& name, const std::function<void(TNewTable&)>& configure) {
    TNewTable t;
    // The text index has a slot of its own and is not counted in indexCount, which stays at 1 for
    // ByName.
    t.indexes[IndexNumber::Text].SetFieldNumber(0, 2);
    // Runs after the index is set and before creation, so a caller can change whatever part of the
    // definition it needs.
    configure(t);
    t.CreateOn(*Closed(name));
    TTextIndexCase result;
    result.opened = Closed(name, false);
    result.opened->OpenCursor();
    GetDefaultTextIndexParams(result.defaultStopWords, result.defaultSpace, result.defaultInclude);
    return result;
  };

  TTextIndexCase plain = createAndOpen("Plain", [](TNewTable&) {});
  EXPECT_EQ(22, plain.opened->GetStopWords().Count());
  EXPECT_TRUE(plain.opened->GetSpaceChars() == plain.defaultSpace);
  EXPECT_TRUE(plain.opened->GetIncludeChars() == plain.defaultInclude);
  TIndexDescriptor text;
  plain.opened->GetIndexDescriptor(IndexNumber::Text, text);
  EXPECT_EQ(2, text.FieldNumber(0));
  EXPECT_EQ(68, text.KeyLength());

  // An empty list given: no stop words at all. An empty set: the default.
  TLanguageStringList none;
  TTextIndexCase own = createAndOpen("Own", [&](TNewTable& t) {
    t.stopWords = &none;
    t.includeChars.Include('#');
  });
  EXPECT_EQ(0, own.opened->GetStopWords().Count());
  EXPECT_TRUE(own.opened->GetSpaceChars() == own.defaultSpace);
  TCharSet onlyHash;
  onlyHash.Include('#');
  // The caller's set replaces the default instead of being added to it: nothing but '#' is in it.
  EXPECT_TRUE(own.opened->GetIncludeChars() == onlyHash);
}

TEST_F(CursorTables, EmptyingKeepsTheTablesTextIndexParameters) {
  TNewTable t;
  t.indexes[IndexNumber::Text].SetFieldNumber(0, 2);
  TLanguageStringList words;
  words.Add("DOOR");
  words.Add("GATE");
  t.stopWords = &words;
  t.spaceChars.Include('|');
  t.CreateOn(*Closed("Holders"));
  auto c = Closed("Holders");
  c->OpenCursor();
  c->EmptyTable();
  // Closing and reopening makes the parameters come from the rebuilt table's files, not from what
  // the cursor still had in memory.
  c->CloseCursor();
  c->OpenCursor();
  // Stops the test if the count is wrong, so that Strings(0) is not read from a list that may be
  // empty.
  ASSERT_EQ(2, c->GetStopWords().Count());
  EXPECT_EQ("DOOR", c->GetStopWords().Strings(0));
  TCharSet bar;
  bar.Include('|');
  EXPECT_TRUE(c->GetSpaceChars() == bar);
}

// ---- Emptying and the index backup --------------------------------------------------

// Holders created through the cursor from a checked definition, so that
// rows can be added with their keys.
class CursorEmptying : public TCursorFixture {
 protected:
  void SetUp() override {
    // Calls the base fixture directly and skips the SetUp of TCursorFixture, because the table is
    // made here through CreateTable instead.
    TEngineFixture::SetUp();
    auto creator = std::make_unique<TDataCursor>(dir);
    creator->SetTableName("Holders");
    creator->SetExclusive(true);
    TNewTable().CreateOn(*creator);
    // The fixture's cursor is open and shared. Tests that need exclusive access have to release it
    // first.
    cursor = NewCursor(dir, "Holders");
  }
};

TEST_F(CursorEmptying, EmptyDropsEveryRecordAndStandsBeforeTheFirst) {
  // An exclusive open cannot succeed while the fixture's shared cursor holds the table.
  cursor.reset();
  auto c = NewCursor(dir, "Holders", true);
  for (int i = 1; i <= 50; ++i) AppendRow(*c, i, "N" + std::to_string(i));
  EXPECT_EQ(50u, c->IndexFile().GetRecordCount());
  c->EmptyTable();
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(0u, c->IndexFile().GetRecordCount());
  // The physical count is 0 too, so the records are really gone and not merely marked as deleted.
  EXPECT_EQ(0u, c->GetPhysicalRecordCount());
  EXPECT_TRUE(IdsFromFirst(*c).empty());
  // The emptied table takes new rows, from record 1 again.
  EXPECT_EQ(1u, AppendRow(*c, 7, "Again"));
  c->CloseCursor();
  c->OpenCursor();
  EXPECT_EQ(std::vector<int32_t>({7}), IdsFromFirst(*c));
}

TEST_F(CursorEmptying, EmptyNeedsAnOpenExclusiveWritableCursor) {
  // One row is added so that the count at the end can show that none of the three refusals emptied
  // the table.
  AppendRow(*cursor, 1, "Ann");
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorCodeOf([&] { cursor->EmptyTable(); }));
  cursor->CloseCursor();
  EXPECT_EQ(ZEFTAR_OSEBADF, ErrorCodeOf([&] { cursor->EmptyTable(); }));
  // The access mode is changed while the cursor is closed and takes effect with the next
  // OpenCursor.
  cursor->SetExclusive(true);
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { cursor->EmptyTable(); }));
  EXPECT_EQ(1u, cursor->IndexFile().GetRecordCount());
}

TEST_F(CursorEmptying, AFailedRebuildReturnsToTheIndexBackup) {
  cursor.reset();
  auto c = NewCursor(dir, "Holders", true);
  AppendRow(*c, 1, "Ann");
  c->BackupIndexes();
  EXPECT_TRUE(std::filesystem::exists(File("Holders.IBK")));
  // The rebuild goes wrong: the secondary index is gone from the header.
  c->SetIndexCount(0);
  // Writes the damaged state out, so the backup has to repair the file and not just the values in
  // memory.
  c->FlushBuffers(true, false, false, true, false);
  // The first argument tells whether the rebuild succeeded and the second asks for the copy to be
  // removed. With false, the index file is restored from the copy before the copy goes.
  c->EndIndexBackup(false, true);
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IBK")));
  TIndexDescriptor d;
  c->GetIndexDescriptor(1, d);
  EXPECT_EQ("ByName", d.Name());
  EXPECT_EQ(1, c->IndexFile().GetIndexCount());
  // The checks above read the cursor that is still open; reopening shows that the restored index
  // is in the file as well, and that the row is still reached.
  c->CloseCursor();
  c->OpenCursor();
  EXPECT_EQ(1, c->IndexFile().GetIndexCount());
  EXPECT_EQ(std::vector<int32_t>({1}), IdsFromFirst(*c));

  // A rebuild that succeeds keeps its work and drops the copy on request.
  c->BackupIndexes();
  c->SetIndexCount(0);
  c->EndIndexBackup(true, true);
  EXPECT_FALSE(std::filesystem::exists(File("Holders.IBK")));
  // The count stays at 0, the state set after the backup, so success does not bring the old
  // indexes back.
  EXPECT_EQ(0, c->IndexFile().GetIndexCount());
}

}  // namespace
