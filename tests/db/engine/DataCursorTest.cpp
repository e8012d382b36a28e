// The cursor's life: open and close, settings, field descriptors,
// callbacks and header values.
#include "tests/db/engine/CursorTestSupport.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/BlobFile.h"
#include "db/expr/ExprResolver.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExpressionParser.h"

namespace {

using Cursor = TCursorFixture;

// Drives a data cursor through real table files and checks what it leaves in memory, on disk and
// in the session. Tests on the Cursor fixture start with an open cursor on Holders. Cursors opened
// through one directory share a table object that counts its uses, while OtherUser gives a second
// session with its own table object on the same files. The table and access settings are refused
// while a cursor is open, so tests close, set and reopen. Later tests build indexes on exclusively
// held tables, then check cache sizes, read locks and index switches.
TEST_F(Cursor, OpensOnTheSharedTableAndClosesBackToItsSettings) {
  ASSERT_TRUE(cursor->IsOpen());
  ASSERT_NE(nullptr, cursor->DataTable());
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
  EXPECT_EQ(2, cursor->FieldCount());
  EXPECT_EQ(36, cursor->RecordBufferSize());
  EXPECT_EQ("Holders.Id", cursor->Field(1).Origin());
  EXPECT_EQ(1, cursor->Field(1).OriginFieldNumber());
  EXPECT_EQ(dir->DirectoryPath(), cursor->Field(2).OriginDatabase());
  EXPECT_EQ("", cursor->Position()->IndexName());
  EXPECT_FALSE(cursor->IsRecordNumberOrder());
  EXPECT_FALSE(cursor->Filtered());

  cursor->SetLogCallback([](TDataCursor&, const std::string&) {});
  cursor->SetPasswordCallback([](TDataCursor&) { return false; });
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(nullptr, cursor->DataTable());
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(0, cursor->FieldCount());
  EXPECT_EQ(0, cursor->RecordBufferSize());
  EXPECT_FALSE(cursor->HasCallbacks());
  EXPECT_EQ(nullptr, cursor->Position());
  EXPECT_EQ("Holders", cursor->TableName());
}

// A second open must not add a use: a table counted twice for one cursor would outlive that
// cursor's single close. A second close must leave the cursor able to open again.
TEST_F(Cursor, OpeningAnOpenCursorOrClosingAClosedOneDoesNothing) {
  TDataTable* table = cursor->DataTable();
  cursor->OpenCursor();
  EXPECT_EQ(table, cursor->DataTable());
  EXPECT_EQ(1, table->UseCount());
  cursor->CloseCursor();
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->IsOpen());
}

// The .dat ending is cut off, but .bak stays as part of the name. The cursor is closed first
// because an open one refuses a new name.
TEST_F(Cursor, TheTableNameLosesItsDataExtension) {
  cursor->CloseCursor();
  cursor->SetTableName("Holders.dat");
  EXPECT_EQ("Holders", cursor->TableName());
  cursor->SetTableName("Holders.bak");
  EXPECT_EQ("Holders.bak", cursor->TableName());
}

TEST_F(Cursor, SettingsOfAnOpenCursorAreRefused) {
  // Each entry is one setter with a label for the failure message. Setting the name the cursor
  // already has is refused too, so the rule is about being open and does not compare values.
  const std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"same table name", [&] { cursor->SetTableName("Holders"); }},
      {"table name", [&] { cursor->SetTableName("Other"); }},
      {"exclusive", [&] { cursor->SetExclusive(true); }},
      {"share exclusive", [&] { cursor->SetShareExclusive(true); }},
      {"read only", [&] { cursor->SetReadOnly(true); }},
      {"in memory", [&] { cursor->SetInMemory(true); }},
      {"temporary", [&] { cursor->SetTemporaryTable(true); }},
      {"record number order", [&] { cursor->SetRecordNumberOrder(true); }},
  };
  for (const auto& [what, set] : setters) EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorCodeOf(set)) << what;
  // A refused setter must leave its value alone, so the check has to come before the assignment.
  EXPECT_FALSE(cursor->Exclusive());
  EXPECT_FALSE(cursor->ReadOnly());
  // The query-table flag is the SQL engine's to switch on open cursors.
  cursor->SetQueryTable(true);
  EXPECT_TRUE(cursor->QueryTable());
}

TEST_F(Cursor, AMissingTableLeavesTheCursorClosed) {
  TDataCursor c(dir);
  c.SetTableName("Nowhere");
  try {
    c.OpenCursor();
    FAIL() << "opened a table that does not exist";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_OSENOENT, e.ErrorCode());
  }
  // The failed open must undo its partial work: neither the cursor nor the directory may keep an
  // entry for a table that never opened.
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(nullptr, c.DataTable());
  EXPECT_EQ(nullptr, dir->FindTable("Nowhere", false));
}

TEST_F(Cursor, AnExclusiveOpenOfATableInUseIsRefusedWithTheNames) {
  TDataCursor c(dir);
  c.SetTableName("Holders");
  c.SetExclusive(true);
  try {
    c.OpenCursor();
    FAIL() << "an exclusive open joined a table in use";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_OSEACCES, e.ErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Holders"));
  }
  EXPECT_FALSE(c.IsOpen());
  // The refusal must not disturb the cursor that was there first: its table still counts one use.
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
}

// The second cursor asks for holders in lower case and still gets the same table object, so the
// lookup ignores case. Destroying one cursor gives back its use without closing the table for the
// other.
TEST_F(Cursor, TwoCursorsShareOneTable) {
  auto second = NewCursor(dir, "holders");
  EXPECT_EQ(cursor->DataTable(), second->DataTable());
  EXPECT_EQ(2, cursor->DataTable()->UseCount());
  second.reset();
  EXPECT_EQ(1, cursor->DataTable()->UseCount());
}

// A table whose description and password are stored scrambled.
TTableDefinition EncryptedDefinition() {
  TTableDefinition d = HoldersDefinition();
  d.Encrypted = true;
  d.Password = "Secret7";
  d.Description = "Card holders";
  d.UserMajorVersion = 3;
  d.UserMinorVersion = 14;
  return d;
}

// Adds an encrypted table named Vault beside the base fixture's files. The session is not given
// the password here, so each test decides how, or whether, it gets there.
class EncryptedCursor : public TCursorTableFixture {
 protected:
  void SetUp() override {
    TCursorTableFixture::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Vault", EncryptedDefinition(), false, false, t));
    // CreateTable hands back an open table. Left open, it would stay in the directory, and the
    // tests that expect FindTable to return null would fail.
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }
};

TEST_F(EncryptedCursor, WithoutThePasswordTheCallbackIsAskedOnceAndTheOpenFails) {
  TDataCursor c(dir);
  c.SetTableName("Vault");
  int asked = 0;
  c.SetPasswordCallback([&](TDataCursor&) {
    ++asked;
    return false;
  });
  // False from the callback means that no password will come, so the open gives up after one call
  // instead of asking again.
  EXPECT_EQ(ZEFTAR_NOTSUFFTABLERIGHTS, ErrorCodeOf([&] { c.OpenCursor(); }));
  EXPECT_EQ(1, asked);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(nullptr, dir->FindTable("Vault", false));
  // No callback at all fails the same way.
  EXPECT_EQ(ZEFTAR_NOTSUFFTABLERIGHTS, ErrorCodeOf([&] { c.OpenCursor(); }));
}

// True from the callback means look again at the session's passwords, not that the right one was
// given. The first call adds secret7, which does not match, so the callback is asked once more;
// the second adds Secret7 and the open goes on, which makes two calls.
TEST_F(EncryptedCursor, ACallbackThatAddsThePasswordOpensOnItsNextLook) {
  TDataCursor c(dir);
  c.SetTableName("Vault");
  int asked = 0;
  c.SetPasswordCallback([&](TDataCursor&) {
    // A wrong password first, then the right one; case matters.
    session->AddPassword(++asked == 1 ? "secret7" : "Secret7");
    return true;
  });
  c.OpenCursor();
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(2, asked);
  EXPECT_EQ("Secret7", c.GetPassword());
  EXPECT_EQ("Card holders", c.GetDescription());
}

// The getters take their values from the header without opening the cursor, and the password must
// be in the session before that. A blob block of 512 bytes keeps 18 for itself, which leaves 494
// for data.
TEST_F(EncryptedCursor, AClosedCursorReadsTheHeaderFromTheFileAndUnscramblesItsTexts) {
  session->AddPassword("Secret7");
  TDataCursor c(dir);
  c.SetTableName("Vault");
  EXPECT_TRUE(c.GetEncrypted());
  EXPECT_EQ("Card holders", c.GetDescription());
  EXPECT_EQ("Secret7", c.GetPassword());
  EXPECT_EQ(3, c.GetUserMajorVersion());
  EXPECT_EQ(14, c.GetUserMinorVersion());
  EXPECT_EQ(0, c.GetLanguageID());
  EXPECT_EQ(512, c.GetBlobBlockSize());
  EXPECT_EQ(512 - 18, c.GetBlobBlockDataSize());
  // What is stored is not the text itself.
  std::ifstream file(File("Vault.DAT"), std::ios::binary);
  std::string header(127, '\0');
  file.read(header.data(), 127);
  EXPECT_EQ(std::string::npos, header.find("Card holders"));
  EXPECT_EQ(std::string::npos, header.find("Secret7"));
}

// Reading one header value of a closed cursor is held to the same password rule as an open. With
// no password in the session and no callback to supply one, the getter raises.
TEST_F(EncryptedCursor, AClosedHeaderReadStillAsksForThePassword) {
  TDataCursor c(dir);
  c.SetTableName("Vault");
  EXPECT_EQ(ZEFTAR_NOTSUFFTABLERIGHTS, ErrorCodeOf([&] { c.GetDescription(); }));
}

// The counter moves by one for each appended row, although Holders has no auto-increment field:
// two appends bring it to autoInc + 2. The closed cursor must find that value in the file, so it
// has to be written by the time the close returns.
TEST_F(Cursor, ClosedHeaderValuesMatchTheOpenOnes) {
  const uint32_t autoInc = cursor->GetLastAutoIncValue();
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 2, "Bob");
  EXPECT_EQ(autoInc + 2, cursor->GetLastAutoIncValue());
  cursor->CloseCursor();
  EXPECT_EQ(autoInc + 2, cursor->GetLastAutoIncValue());
  EXPECT_FALSE(cursor->GetEncrypted());
  EXPECT_EQ("", cursor->GetPassword());
  EXPECT_EQ(0, cursor->GetSortID());
  EXPECT_FALSE(cursor->IsOpen());
  TDataCursor missing(dir);
  missing.SetTableName("Nowhere");
  EXPECT_EQ(ZEFTAR_OSENOENT, ErrorCodeOf([&] { missing.GetDescription(); }));
}

// RecordNumberOrder is the setting and stays false; IsRecordNumberOrder tells how the open cursor
// really runs. Such a cursor counts as filtered even though no filter was set.
TEST_F(Cursor, ATableWithAnInternalPrimaryIndexIsInRecordNumberOrder) {
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Plain", IdNameDefinition(), false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  auto plain = NewCursor(dir, "Plain");
  EXPECT_FALSE(plain->RecordNumberOrder());
  EXPECT_TRUE(plain->IsRecordNumberOrder());
  EXPECT_TRUE(plain->Filtered());
  EXPECT_EQ(0u, plain->FilteredRecordCount());
}

TEST_F(Cursor, RecordNumberOrderCountsTheActiveRecords) {
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 2, "Bob");
  auto byNumber = NewCursor(dir, "Holders", false, true);
  EXPECT_TRUE(byNumber->IsRecordNumberOrder());
  EXPECT_TRUE(byNumber->Filtered());
  EXPECT_EQ(2u, byNumber->FilteredRecordCount());
  // The table has two cursors here, but the fixture's one follows a key, so just one is counted as
  // plain.
  EXPECT_EQ(1, byNumber->DataTable()->PlainCursorCount());
}

TEST_F(Cursor, CallbacksFireOnlyWhenSetAndCloseClearsThem) {
  EXPECT_FALSE(cursor->DoPassword());
  bool carryOn = true, stop = false;
  // Both flags are passed by reference for a callback to change. With none set they keep what the
  // caller put in, so a loss nobody objects to goes ahead.
  cursor->DoDataLost(dlKeyViolation, "Id", carryOn, stop);
  EXPECT_TRUE(carryOn);
  EXPECT_FALSE(stop);
  cursor->DoLog("nobody listens");
  std::vector<std::string> heard;
  cursor->SetLogCallback([&](TDataCursor& c, const std::string& text) {
    EXPECT_EQ(cursor.get(), &c);
    heard.push_back(text);
  });
  cursor->SetSteppedProgressCallback(
      [&](TDataCursor&, const std::string& step, uint16_t percent) { heard.push_back(step + std::to_string(percent)); });
  cursor->SetOptimizeProgressCallback([&](TDataCursor&, uint16_t percent) { heard.push_back(std::to_string(percent)); });
  cursor->DoLog("line");
  cursor->DoSteppedProgress("verify ", 40);
  cursor->DoOptimizeProgress(100);
  // Those without a setter stay unset.
  cursor->DoIndexProgress(50);
  cursor->DoRestructureProgress(50);
  EXPECT_EQ((std::vector<std::string>{"line", "verify 40", "100"}), heard);
  // Callbacks do not survive a close and must be set anew after a reopen: the log line sent then
  // reaches nobody, and heard stays at three entries.
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->HasCallbacks());
  cursor->OpenCursor();
  cursor->DoLog("after reopen");
  EXPECT_EQ(3u, heard.size());
}

TEST_F(Cursor, TheChecksRaiseWithTheTableAndDatabaseNames) {
  try {
    cursor->CheckExclusive();
    FAIL();
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, e.ErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Holders"));
  }
  EXPECT_NO_THROW(cursor->CheckNotReadOnly());
  EXPECT_EQ(ZEFTAR_TABLEOPEN, ErrorCodeOf([&] { cursor->CheckNotOpen(); }));
  cursor->CloseCursor();
  cursor->SetReadOnly(true);
  // This check looks at the cursor's own setting, so it raises even while the cursor is closed;
  // CheckNotOpen passes in the same state.
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { cursor->CheckNotReadOnly(); }));
  EXPECT_NO_THROW(cursor->CheckNotOpen());
  EXPECT_EQ(dir->GetDatabaseName(), cursor->GetDatabaseName());
  EXPECT_EQ(5, cursor->GetProgressStep());
}

TEST_F(Cursor, AReadOnlyFileMakesTheCursorReadOnlyWithoutLocking) {
  cursor->CloseCursor();
  // Both files lose their write permission while the cursor itself is not set to read-only, so the
  // open has to find it out from the files.
  for (const char* ext : {".DAT", ".IDX"})
    std::filesystem::permissions(File(std::string("Holders") + ext), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->ReadOnly());
  EXPECT_TRUE(cursor->NoLocking());
  EXPECT_FALSE(cursor->TableChanged());
  cursor->CloseCursor();
  // The cursor keeps what the open found.
  EXPECT_TRUE(cursor->ReadOnly());
}

// Calculated columns after the stored fields, as an SQL result table has
// them.
TEST_F(Cursor, FieldDescriptorsForAResultAreCheckedFirst) {
  std::vector<TFieldDescriptor> fields = {cursor->Field(1), cursor->Field(2)};
  // The comparison ignores case, so id clashes with the first field's Id. The new set is checked
  // before anything is replaced, which is why the old name and count survive the refusal.
  fields[1].SetName("id");
  EXPECT_EQ(ZEFTAR_INVALIDFIELDNAME, ErrorCodeOf([&] { cursor->SetFieldDescriptors(2, fields.data()); }));
  // The cursor keeps what it had.
  EXPECT_EQ("Name", cursor->Field(2).Name());
  EXPECT_EQ(2, cursor->FieldCount());
}

TEST_F(Cursor, CalculatedColumnsTakeTheirPlacesPastTheStoredRecord) {
  std::vector<TFieldDescriptor> fields = {cursor->Field(1), cursor->Field(2),
                                          MakeField("Twice", DataType::Integer),
                                          MakeField("Half", DataType::Float)};
  fields[2].SetFieldNumber(3);
  fields[3].SetFieldNumber(4);
  fields[2].SetCalculated(true);
  fields[3].SetCalculated(true);
  cursor->SetFieldDescriptors(4, fields.data());
  EXPECT_TRUE(cursor->HasCalculatedFields());
  // Calculated columns follow the 36 stored bytes in field order. An Integer takes 5 bytes, a null
  // flag and 4 of value, so Half begins at 41; a Float takes 9, which brings the buffer to 50.
  EXPECT_EQ(36, cursor->Field(3).RecordOffset());
  EXPECT_EQ(36 + 5, cursor->Field(4).RecordOffset());
  EXPECT_EQ(36 + 5 + 9, cursor->RecordBufferSize());
  // Stored fields keep their offsets: Name still starts at 14, after 9 bytes in front of the first
  // field and 5 for Id.
  EXPECT_EQ(9, cursor->Field(2).RecordOffset() - 5);
}

TEST_F(Cursor, CalculatedColumnsAreComputedFromTheRecordBuffer) {
  TFieldDescriptor twice = MakeField("Twice", DataType::Integer), label = MakeField("Label", DataType::String, 30),
                   real = MakeField("Real", DataType::Float);
  std::vector<TFieldDescriptor> fields = {cursor->Field(1), cursor->Field(2), twice, label, real};
  for (uint16_t n = 3; n <= 5; ++n) {
    fields[n - 1].SetFieldNumber(n);
    fields[n - 1].SetCalculated(true);
  }
  // The columns must be in place before expressions are attached, since an expression is given to
  // a field number. The buffer is sized after this as well, because the new columns make the
  // record longer.
  cursor->SetFieldDescriptors(uint16_t(fields.size()), fields.data());
  cursor->SetCalculatedExpression(3, CompileFor(*cursor, "Id * 2"));
  cursor->SetCalculatedExpression(4, CompileFor(*cursor, "Name + '!'"));
  // An integer expression stored into a float column.
  cursor->SetCalculatedExpression(5, CompileFor(*cursor, "Id + 1"));

  std::vector<uint8_t> buffer(cursor->RecordBufferSize());
  const int32_t id = 21;
  PutRecordFieldValue(cursor->Field(1), buffer.data(), &id, false, 0, 0);
  PutRecordFieldValue(cursor->Field(2), buffer.data(), "Ann", false, 0, 0);
  // Operands are read from the same buffer the results go into: Id 21 gives 42, Ann gives Ann!,
  // and 21 + 1 lands in the Float column as 22.0.
  cursor->CalculateFields(buffer.data());
  bool isNull = true;
  int32_t doubled = 0;
  GetRecordFieldValue(cursor->Field(3), buffer.data(), isNull, &doubled);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(42, doubled);
  char text[64] = {};
  GetRecordFieldValue(cursor->Field(4), buffer.data(), isNull, text);
  EXPECT_STREQ("Ann!", text);
  double value = 0;
  GetRecordFieldValue(cursor->Field(5), buffer.data(), isNull, &value);
  EXPECT_EQ(22.0, value);

  // A null operand gives a null column.
  PutRecordFieldValue(cursor->Field(1), buffer.data(), nullptr, false, 0, 0);
  cursor->CalculateFields(buffer.data());
  GetRecordFieldValue(cursor->Field(3), buffer.data(), isNull, &doubled);
  EXPECT_TRUE(isNull);
}

TEST_F(Cursor, TwoCursorsOnOneTableSeeEachOthersRows) {
  auto second = NewCursor(dir, "Holders");
  // The rows go in as 2, then 1, through different cursors, yet both cursors read 1, 2: the order
  // comes from the shared index and not from the order of appending.
  AppendRow(*cursor, 2, "Bob");
  AppendRow(*second, 1, "Ann");
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*cursor));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*second));
}

TEST_F(Cursor, AClonedCursorSharesTheTableIndexAndRecord) {
  for (int32_t id : {3, 1, 2}) AppendRow(*cursor, id, "N" + std::to_string(id));
  // SetToRecNo counts in the order of the active index, not by physical slot: the second appended
  // row has Id 1, but the second in key order has Id 2.
  ASSERT_TRUE(cursor->SetToRecNo(2));
  ASSERT_EQ(2, CurrentId(*cursor));
  auto clone = cursor->CloneCursor();
  EXPECT_TRUE(clone->IsOpen());
  EXPECT_EQ(cursor->DataTable(), clone->DataTable());
  EXPECT_EQ(2, cursor->DataTable()->UseCount());
  EXPECT_EQ(2, CurrentId(*clone));
  EXPECT_FALSE(clone->ShareExclusive());
  // The clone moves on its own.
  clone->Navigator()->NextIndexEntry();
  EXPECT_EQ(3, CurrentId(*clone));
  EXPECT_EQ(2, CurrentId(*cursor));
}

TEST_F(Cursor, ACloneKeepsTheSecondaryIndexAndItsCalculatedColumns) {
  AppendRow(*cursor, 1, "Zed");
  AppendRow(*cursor, 2, "Amy");
  cursor->SetIndexName("ByName");
  TFieldDescriptor twice = MakeField("Twice", DataType::Integer);
  twice.SetCalculated(true);
  std::vector<TFieldDescriptor> fields = {cursor->Field(1), cursor->Field(2), twice};
  cursor->SetFieldDescriptors(3, fields.data());
  cursor->SetCalculatedExpression(3, CompileFor(*cursor, "Id * 2"));
  auto clone = cursor->CloneCursor();
  EXPECT_EQ("ByName", clone->Position()->IndexName());
  // Names and Ids run in opposite orders, Amy before Zed, so 2, 1 proves that the clone follows
  // ByName and not the primary index.
  EXPECT_EQ((std::vector<int32_t>{2, 1}), IdsFromFirst(*clone));
  ASSERT_EQ(3, clone->FieldCount());
  ASSERT_NE(nullptr, clone->GetCalculatedExpression(3));
  EXPECT_NE(cursor->GetCalculatedExpression(3), clone->GetCalculatedExpression(3));
  // The source's tree may go; the clone keeps its own.
  cursor.reset();
  // The clone's own use keeps the table open after the source is gone. Id 5 in a hand-made buffer
  // must give 10 through the clone's own expression.
  std::vector<uint8_t> buffer(clone->RecordBufferSize());
  const int32_t id = 5;
  PutRecordFieldValue(clone->Field(1), buffer.data(), &id, false, 0, 0);
  clone->CalculateFields(buffer.data());
  bool isNull = true;
  int32_t doubled = 0;
  GetRecordFieldValue(clone->Field(3), buffer.data(), isNull, &doubled);
  EXPECT_EQ(10, doubled);
}

TEST_F(Cursor, ACloneOfAnExclusiveCursorJoinsItsTableAndSeesItsChanges) {
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  auto clone = cursor->CloneCursor();
  // ShareExclusive lets the clone join a table that is already held exclusively. A clone of a
  // shared cursor does not get it.
  EXPECT_TRUE(clone->Exclusive());
  EXPECT_TRUE(clone->ShareExclusive());
  // Anybody else is still kept out.
  TDataCursor other(dir);
  other.SetTableName("Holders");
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorCodeOf([&] { other.OpenCursor(); }));
  AppendRow(*cursor, 7, "Sam");
  // The source writes without locks; the clone still notices.
  EXPECT_TRUE(clone->TableChanged());
  clone->Refresh();
  EXPECT_FALSE(clone->TableChanged());
  EXPECT_EQ((std::vector<int32_t>{7}), IdsFromFirst(*clone));
  EXPECT_FALSE(cursor->TableChanged());
}

TEST_F(Cursor, ACloneOfAnExclusiveCursorChangesAndDeletesItsRows) {
  // The table records no record locks when held exclusively; the clone's
  // own edit bracket must still open and close.
  enum class TEdit { Change, Delete, ChangeThenDelete };
  // ids lists what the owner must read at the end, in key order, starting from rows 1, 2 and 3.
  struct TCase {
    const char* what;
    TEdit edit;
    std::vector<int32_t> ids;
  };
  const TCase cases[] = {
      {"a row changed", TEdit::Change, {1, 3, 20}},
      {"a row deleted", TEdit::Delete, {2, 3}},
      {"a row changed, then another deleted", TEdit::ChangeThenDelete, {3, 20}},
  };
  int tableNumber = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Edited" + std::to_string(++tableNumber);
    CreateHolders(name);
    auto owner = NewCursor(dir, name, true);
    for (int32_t id : {1, 2, 3}) AppendRow(*owner, id, "N" + std::to_string(id));
    auto clone = owner->CloneCursor();
    std::vector<uint8_t> record(clone->RecordBufferSize());
    // Puts the clone on a place in key order and reads that row into the buffer which the next
    // edit passes on. The refresh comes first so that the place is counted on the table as the
    // last edit left it. A failed ASSERT here leaves the lambda, not the test.
    const auto at = [&](uint32_t recNo) {
      clone->Refresh();
      ASSERT_TRUE(clone->SetToRecNo(recNo));
      ASSERT_EQ(ZEFTAR_NONE, clone->GetCurRecord(record.data(), true));
    };
    // Place 2 holds Id 2, which becomes 20 and moves behind 3, giving 1, 3, 20. Deleting place 1
    // then takes Id 1 away and leaves 3, 20; without the change, the delete leaves 2, 3.
    if (c.edit != TEdit::Delete) {
      at(2);
      const int32_t changed = 20;
      clone->PutField(1, record.data(), &changed);
      EXPECT_NO_THROW(clone->ModifyRecord(record.data()));
    }
    if (c.edit != TEdit::Change) {
      at(1);
      EXPECT_NO_THROW(clone->DeleteRecord(record.data()));
    }
    // The clone's edits leave nothing marked as being edited.
    at(1);
    // The row is written back unchanged, so the expected Ids still hold, while a leftover edit
    // mark would make the call raise.
    EXPECT_NO_THROW(clone->ModifyRecord(record.data()));
    clone.reset();
    owner->Refresh();
    EXPECT_EQ(c.ids, IdsFromFirst(*owner));
  }
}

// A clone takes over the open table and the current record. A closed cursor has neither, so the
// call raises instead of returning a closed copy.
TEST_F(Cursor, CloningAClosedCursorIsRefused) {
  cursor->CloseCursor();
  EXPECT_EQ(ZEFTAR_OSEBADF, ErrorCodeOf([&] { cursor->CloneCursor(); }));
}

TEST_F(Cursor, ACursorOfAnotherSessionNoticesChangesAndRefreshes) {
  auto other = NewCursor(OtherUser(), "Holders");
  AppendRow(*cursor, 1, "Ann");
  // Nothing read yet: the other session's table still has its old counters.
  EXPECT_FALSE(other->TableChanged());
  // BeginRead returns true when it finds that another session has changed the table, and it brings
  // the counters up to date, so TableChanged is false afterwards. EndRead must follow even if
  // nothing was read in between.
  EXPECT_TRUE(other->BeginRead());
  other->EndRead();
  EXPECT_FALSE(other->TableChanged());
  EXPECT_EQ((std::vector<int32_t>{1}), IdsFromFirst(*other));
  AppendRow(*cursor, 2, "Bob");
  other->Refresh();
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*other));
  EXPECT_EQ(2u, uint32_t(other->Navigator()->GetRecordCount()));
}

TEST_F(Cursor, AutoIncrementCanBeSuppressedOnlyWithAnAutoIncrementField) {
  // Holders has no auto-increment field, so the request is ignored without an error and the flag
  // stays false.
  cursor->SuppressAutoInc(true);
  EXPECT_FALSE(cursor->HasAutoInc());
  EXPECT_FALSE(cursor->AutoIncSuppressed());
  TTableDefinition d;
  d.Fields = Layout({MakeField("Seq", DataType::Integer, 0, SubType::AutoInc), MakeField("Name", DataType::String, 20)});
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Numbered", d, false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  auto numbered = NewCursor(dir, "Numbered");
  EXPECT_TRUE(numbered->HasAutoInc());
  numbered->SuppressAutoInc(true);
  EXPECT_TRUE(numbered->AutoIncSuppressed());
  numbered->SuppressAutoInc(false);
  EXPECT_FALSE(numbered->AutoIncSuppressed());
}

TEST_F(Cursor, FieldOriginsOfQueryTablesStayAsStored) {
  TDataTable* t = nullptr;
  TTableDefinition d = IdNameDefinition();
  // Fields counts from 0 and Field from 1, so this column is read back as Field(2). Its origin
  // names another table and database than the one it is stored in, which shows whether an open
  // keeps or replaces it.
  d.Fields[1].SetOrigin("Holders.Name");
  d.Fields[1].SetOriginDatabase("Elsewhere");
  ASSERT_EQ(0, dir->CreateTable("Result", d, false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  auto result = std::make_unique<TDataCursor>(dir);
  result->SetTableName("Result");
  // The flag has to be set before the open, since the open decides whether the stored origins stay
  // or give way to the table's own names.
  result->SetQueryTable(true);
  result->OpenCursor();
  EXPECT_EQ("Holders.Name", result->Field(2).Origin());
  EXPECT_EQ("Elsewhere", result->Field(2).OriginDatabase());
  EXPECT_EQ(2, result->Field(2).OriginFieldNumber());
  // A plain cursor on the same table names its own fields.
  auto plain = NewCursor(dir, "Result");
  EXPECT_EQ("Result.Name", plain->Field(2).Origin());
  EXPECT_EQ(dir->DirectoryPath(), plain->Field(2).OriginDatabase());
  // Set afterwards, they name the table again.
  result->SetFieldOrigins();
  EXPECT_EQ("Result.Name", result->Field(2).Origin());
}

TEST_F(Cursor, ACalculatedColumnReadsAMemoWholeFromTheBlobFile) {
  CreateHolders("Notes", true);
  auto notes = NewCursor(dir, "Notes");
  // The memo's value as record editing stores it: a block chain and its
  // reference in the record.
  std::vector<uint8_t> buffer(notes->RecordBufferSize());
  // At 494 data bytes to a block, 1500 characters need four blocks, so one block is not enough to
  // answer. The substring starts at 1499 and asks for 5, but only 2 characters are left, which
  // with the mark gives xx!.
  const std::string text(1500, 'x');
  {
    TBlobBuffer blob(*notes);
    blob.SetSize(uint32_t(text.size()));
    std::memcpy(blob.GetData(), text.data(), text.size());
    blob.SetBlobId(notes->NextBlobID());
    notes->BeginWrite();
    blob.WriteBlob();
    notes->FlushBuffers(false, false, true, false, true);
    notes->EndWrite();
    // The byte in front of a field's value marks it as not null, and the value follows. The
    // reference is copied after WriteBlob because it has to describe the chain as written.
    uint8_t* at = buffer.data() + notes->Field(3).RecordOffset();
    at[0] = 1;
    blob.Reference().Store(at + 1);
  }
  TFieldDescriptor shout = MakeField("Shout", DataType::String, 250);
  shout.SetCalculated(true);
  std::vector<TFieldDescriptor> fields = {notes->Field(1), notes->Field(2), notes->Field(3), shout};
  notes->SetFieldDescriptors(4, fields.data());
  notes->SetCalculatedExpression(4, CompileFor(*notes, "SUBSTRING(Notes FROM 1499 FOR 5) + '!'"));
  // The new column lies behind the stored ones, so growing the buffer leaves the memo reference
  // where it was. The added bytes are zero.
  buffer.resize(notes->RecordBufferSize());
  notes->CalculateFields(buffer.data());
  char value[260] = {};
  bool isNull = true;
  GetRecordFieldValue(notes->Field(4), buffer.data(), isNull, value);
  EXPECT_FALSE(isNull);
  EXPECT_STREQ("xx!", value);
}

TEST_F(Cursor, AServerSideDirectoryFreesTheCursorsLeftOpenInIt) {
  // The fixture's cursor would otherwise keep Holders in use, and the exclusive open at the end
  // would be refused on its account.
  cursor.reset();
  auto server = std::make_unique<TDataSession>(true);
  TDataDirectory* d = server->OpenDataDir("Main", folder.path().string(), false);
  EXPECT_EQ("Main", d->GetDatabaseName());
  // Owned by the directory from here on.
  auto* left = new TDataCursor(d);
  left->SetTableName("Holders");
  left->OpenCursor();
  EXPECT_EQ("Main", left->Field(1).OriginDatabase());
  // Destroying the session frees its directory and the cursor in it, so left dangles from here and
  // must not be deleted by the test.
  server.reset();
  // Its table is closed with it: an exclusive open succeeds.
  EXPECT_NO_THROW(NewCursor(OtherUser(), "Holders", true));
}

// The first field renamed to start with a digit, which no definition allows.
void DamageFirstFieldName(const std::string& dataFile) {
  std::fstream f(dataFile, std::ios::binary | std::ios::in | std::ios::out);
  TFieldDescriptor d;
  // The field descriptors follow the fixed header, so the first one starts at the header's size.
  f.seekg(TDataHeader::Size);
  f.read(reinterpret_cast<char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
  d.SetName("9Id");
  // A file stream needs a seek between reading and writing, and this one also returns to the start
  // of the descriptor that the read has passed.
  f.seekp(TDataHeader::Size);
  f.write(reinterpret_cast<const char*>(d.Data()), std::streamsize(TFieldDescriptor::Size));
}

TEST_F(Cursor, ADamagedHeaderFailsTheFirstOpenAndLeavesTheCursorClosed) {
  cursor->CloseCursor();
  DamageFirstFieldName(File("Holders.DAT"));
  EXPECT_EQ(ZEFTAR_HEADERCORRUPT, ErrorCodeOf([&] { cursor->OpenCursor(); }));
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(nullptr, cursor->DataTable());
  // If the directory kept the table object, a later open could join it instead of checking the
  // header anew.
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(0, cursor->FieldCount());
  // No read lock is left behind: another session (repairing, so that it
  // opens) can write.
  TDataCursor other(OtherUser());
  other.SetTableName("Holders");
  other.SetRepairMode(true);
  other.OpenCursor();
  EXPECT_NO_THROW(other.BeginWrite());
  other.EndWrite();
}

TEST_F(Cursor, ReopeningATableChangedInTheRunningTransactionSkipsTheFileChecks) {
  dir->StartTxn(false);
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 2, "Bob");
  // The table lingers in the transaction with its rows only in the cache.
  cursor->CloseCursor();
  // While the transaction runs, the files still show the state before the two appends. The reopen
  // has to join this lingering table, as comparing it with its files would find a mismatch.
  ASSERT_NE(nullptr, dir->FindTable("Holders", false));
  cursor->OpenCursor();
  EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*cursor));
  dir->RollbackTxn(false);
  cursor->Refresh();
  EXPECT_EQ((std::vector<int32_t>{}), IdsFromFirst(*cursor));
}

TEST_F(Cursor, OnlyAnExclusiveUnindexedTableIsSortedInPlace) {
  AppendRow(*cursor, 2, "Bob");
  AppendRow(*cursor, 1, "Ann");
  const TFieldDescriptor* byId[] = {&cursor->Field(1)};
  auto sort = [&](TDataCursor& c) {
    c.SortRecords(1, byId, false, false, nullptr, false, nullptr, false, nullptr, false, nullptr, -1);
  };
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorCodeOf([&] { sort(*cursor); }));
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  // Its records are in its indexes: they stay where they are.
  sort(*cursor);
  // Record 1 still holds Id 2, the row appended first, so nothing was moved. A record taken with
  // GetRecord must be given back with ReleaseRecord.
  TRecord* first = nullptr;
  ASSERT_TRUE(cursor->GetRecord(1, false, true, first));
  EXPECT_EQ(2, GetId(*first));
  cursor->ReleaseRecord(first);
}

TEST_F(Cursor, ANewUniqueIndexPurgesTheLaterOfTwoEqualRecords) {
  AppendRow(*cursor, 1, "Ann");
  AppendRow(*cursor, 2, "Bob");
  const uint32_t later = AppendRow(*cursor, 3, "Ann");
  cursor->CloseCursor();
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  TIndexDescriptor uniqueName;
  uniqueName.SetName("UniqueName");
  uniqueName.SetFieldCount(1);
  uniqueName.SetFieldNumber(0, 2);
  uniqueName.SetUnique(true);
  const int added = cursor->IndexManager()->AddSecondaryIndex(uniqueName);
  // The third row repeats the name of the first and goes, so two rows are counted. Its slot stays
  // in the file marked as deleted, which is why the physical count remains three.
  EXPECT_EQ(2u, cursor->IndexFile().GetRecordCount());
  EXPECT_EQ(3u, cursor->GetPhysicalRecordCount());
  TRecord* gone = nullptr;
  ASSERT_TRUE(cursor->GetRecord(later, false, true, gone));
  EXPECT_TRUE(gone->IsDeleted());
  cursor->ReleaseRecord(gone);
  // No index keeps the purged record.
  for (uint8_t index : {IndexNumber::Primary, uint8_t(1), uint8_t(added)}) {
    // The three are the primary index, the existing index 1 and the new one. A key left behind in
    // one of them would still lead to the deleted slot.
    TCurrentIndexHold hold(*cursor->Position(), index);
    EXPECT_EQ((std::vector<int32_t>{1, 2}), IdsFromFirst(*cursor)) << int(index);
  }
  // The freed slot is the next one taken.
  EXPECT_EQ(later, cursor->GetNextFreeRecord());
}

// Each record a new unique index would remove goes to the data-lost
// callback first; a refusal stops the build with every row kept, and the
// count of removed records goes to the log.
TEST_F(Cursor, ANewUniqueIndexAnnouncesEachRecordItRemoves) {
  // The rows are 1 Ann, 2 Bob, 3 Ann, 4 Cy and 5 Bob, so records 3 and 5 repeat an earlier name. A
  // refusal at the second call must keep record 3 too, although its removal had been agreed, so
  // nothing may be deleted before the last answer is in.
  struct Case {
    const char* name;
    int refuseAt;     // the call that answers no; 0: none
    bool stopAsking;  // the first call says: do not ask again
    std::vector<std::string> asked;
    bool built;
  } cases[] = {
      {"every removal agreed", 0, false, {"Record 3", "Record 5"}, true},
      {"asked once, then no more", 0, true, {"Record 3"}, true},
      {"refused at the second", 2, false, {"Record 3", "Record 5"}, false},
      {"refused at the first", 1, false, {"Record 3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateHolders(c.name);
    auto t = NewCursor(dir, c.name, true);
    for (auto [id, name] : std::vector<std::pair<int, const char*>>{
             {1, "Ann"}, {2, "Bob"}, {3, "Ann"}, {4, "Cy"}, {5, "Bob"}})
      AppendRow(*t, id, name);
    std::vector<std::string> asked, log;
    t->SetDataLostCallback([&](TDataCursor&, TDataLossCause cause, const std::string& context, bool& keepGoing,
                               bool& stopAsking) {
      EXPECT_EQ(cause, dlKeyViolation);
      asked.push_back(context);
      if (int(asked.size()) == c.refuseAt) keepGoing = false;
      // This ends the questions, not the removals: record 5 then goes unasked, and the log still
      // counts both records.
      if (c.stopAsking) stopAsking = true;
    });
    t->SetLogCallback([&](TDataCursor&, const std::string& line) { log.push_back(line); });
    TIndexDescriptor uniqueName;
    uniqueName.SetName("UniqueName");
    uniqueName.SetFieldCount(1);
    uniqueName.SetFieldNumber(0, 2);
    uniqueName.SetUnique(true);
    uint16_t error = 0;
    try {
      t->IndexManager()->AddSecondaryIndex(uniqueName);
    } catch (const EZEFTAREngineError& e) {
      error = e.ErrorCode();
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(t->IndexExists("UniqueName"), c.built);
    if (c.built) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(log, std::vector<std::string>{"2 records with a duplicate key removed"});
      EXPECT_EQ(3u, t->IndexFile().GetRecordCount());
      TCurrentIndexHold hold(*t->Position(), IndexNumber::Primary);
      EXPECT_EQ((std::vector<int32_t>{1, 2, 4}), IdsFromFirst(*t));
    } else {
      EXPECT_EQ(error, ZEFTAR_KEYVIOL);
      EXPECT_TRUE(log.empty());
      // Every row where it was, in every index.
      EXPECT_EQ(5u, t->IndexFile().GetRecordCount());
      for (uint8_t index : {IndexNumber::Primary, uint8_t(1)}) {
        TCurrentIndexHold hold(*t->Position(), index);
        // Index 1 gives the rows in name order, so the Ids are sorted to make one expected list
        // serve both indexes; what matters is that no row is missing.
        std::vector<int32_t> ids = IdsFromFirst(*t);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), ids) << int(index);
      }
      EXPECT_EQ(1, t->GetIndexCount());
    }
  }
}

// Over many rows the build takes its keys in sorted batches; the index it
// leaves gives every row in key order, and of equal keys the first row.
TEST_F(Cursor, ABuiltIndexHoldsEveryRowInKeyOrder) {
  CreateHolders("Many");
  auto t = NewCursor(dir, "Many", true);
  std::vector<std::pair<std::string, int32_t>> expected;
  // The fixed seed gives the same names in each run. 3000 draws from 2500 numbers must repeat
  // some, and seen lets only the first row of each name into the expected list, just as the unique
  // index keeps it.
  std::mt19937 random(11);
  std::set<std::string> seen;
  for (int id = 1; id <= 3000; ++id) {
    const std::string name = "N" + std::to_string(random() % 2500);
    AppendRow(*t, id, name);
    if (seen.insert(name).second) expected.push_back({name, id});
  }
  // Names compare as text, so N10 comes before N2. Each name occurs once in the list, so the Id
  // never decides.
  std::sort(expected.begin(), expected.end());
  TIndexDescriptor uniqueName;
  uniqueName.SetName("UniqueName");
  uniqueName.SetFieldCount(1);
  uniqueName.SetFieldNumber(0, 2);
  uniqueName.SetUnique(true);
  // 2000 bytes cannot hold 3000 keys, so the build has to go through several batches and still end
  // in one order.
  t->IndexManager()->SetKeyBatchBytes(2000);
  const int added = t->IndexManager()->AddSecondaryIndex(uniqueName);
  TCurrentIndexHold hold(*t->Position(), uint8_t(added));
  std::vector<int32_t> ids = IdsFromFirst(*t);
  ASSERT_EQ(ids.size(), expected.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], expected[i].second) << i;
}

// The build reads the table's slots in long runs: deleted slots among them,
// and a record changed in the cache and not yet written, which the build
// must take from the cache. Across batch sizes (one batch; runs through the
// temporary file), unique, descending and case-insensitive keys, the index
// gives the rows a model gives.
TEST_F(Cursor, ABuildReadingRunsOfSlotsGivesTheRowsOfAModel) {
  // A batchBytes of 0 leaves the manager's own batch size in place.
  struct Case {
    const char* name;
    size_t batchBytes;
    bool unique, descending, caseInsensitive;
  };
  const Case cases[] = {
      {"one batch", 0, false, false, false},
      {"runs", 2000, false, false, false},
      {"runs, descending, case-insensitive", 1500, false, true, true},
      {"runs, unique, case-insensitive", 700, true, false, true},
      {"one batch, unique, descending", 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string("Build") + std::to_string(&c - cases);
    CreateHolders(table);
    auto t = NewCursor(dir, table, true);
    std::mt19937 random(uint32_t(&c - cases) + 5);
    std::map<uint32_t, std::string> rows;  // record number: name
    std::map<uint32_t, int32_t> idOf;
    for (int id = 1; id <= 2500; ++id) {
      std::string name = "n" + std::to_string(random() % 900);
      // About half the names get a capital N, so n17 and N17 are two keys when case counts and
      // equal when it does not.
      if (random() % 2) name[0] = 'N';
      const uint32_t n = AppendRow(*t, id, name);
      rows[n] = name;
      idOf[n] = id;
    }
    // Every ninth slot from 5 to 2498 is deleted, 278 in all, which leaves 2222 rows with gaps
    // spread over the runs. Slot 2500 is not among them, so the last row is still the one appended
    // last.
    for (uint32_t n = 5; n <= 2500; n += 9) {
      DeleteRow(*t, n);
      rows.erase(n);
    }
    // The last row changed in the cache only.
    const uint32_t changed = rows.rbegin()->first;
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(changed, false, true, r));
    SetName(*r, "a changed name");
    // The file keeps the old name after this. A build that took the slot from there would sort the
    // row under that name, and the comparison at the end would show it.
    r->SetModified(true);
    t->ReleaseRecord(r);
    rows[changed] = "a changed name";

    TIndexDescriptor d;
    d.SetName("Built");
    d.SetFieldCount(1);
    d.SetFieldNumber(0, 2);
    d.SetUnique(c.unique);
    d.SetDescending(c.descending);
    d.SetCaseInsensitive(c.caseInsensitive);
    if (c.batchBytes) t->IndexManager()->SetKeyBatchBytes(c.batchBytes);
    const int added = t->IndexManager()->AddSecondaryIndex(d);

    auto keyOf = [&](uint32_t n) {
      std::string k = rows.at(n);
      if (c.caseInsensitive)
        for (char& ch : k) ch = char(std::toupper(uint8_t(ch)));
      return k;
    };
    std::vector<uint32_t> order;
    for (const auto& [n, name] : rows) order.push_back(n);
    // The map yields record numbers in ascending order and a stable sort keeps that among equal
    // keys, so the first row of each group is the one with the lowest number.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keyOf(a) < keyOf(b); });
    std::vector<int32_t> expected;
    std::string last;
    for (size_t i = 0; i < order.size(); ++i) {
      // Of equal keys of a unique index the first row stays.
      if (c.unique && i > 0 && keyOf(order[i]) == last) continue;
      last = keyOf(order[i]);
      expected.push_back(idOf.at(order[i]));
    }
    // Reversing also turns round rows with equal keys, so in a descending index the later record
    // comes first. Duplicates have to be dropped before this step, or the last row of a group
    // would be kept instead of the first.
    if (c.descending) std::reverse(expected.begin(), expected.end());
    TCurrentIndexHold hold(*t->Position(), uint8_t(added));
    EXPECT_EQ(expected, IdsFromFirst(*t));
  }
}

TEST_F(Cursor, APurgedRecordGivesItsMemoBlocksBack) {
  CreateHolders("Notes", true);
  auto notes = NewCursor(dir, "Notes", true);
  AppendRow(*notes, 1, "Ann");
  const uint32_t later = AppendRow(*notes, 2, "Ann");
  // The later record gets a memo of two blocks.
  TBlobBuffer blob(*notes);
  // One block has room for 494 bytes of data, so 700 bytes spill into a second one.
  blob.SetSize(700);
  blob.SetBlobId(notes->NextBlobID());
  blob.WriteBlob();
  TRecord* r = nullptr;
  ASSERT_TRUE(notes->GetRecord(later, false, true, r));
  uint8_t* at = r->GetBuffer() + notes->Field(3).RecordOffset();
  at[0] = 1;
  blob.Reference().Store(at + 1);
  r->SetModified(true);
  notes->ReleaseRecord(r);
  ASSERT_NE(0u, blob.FirstBlock());
  TBlobFile& blobs = *notes->GetBlobFile();
  // Counted after the memo is written, so an equal count later shows that the purge neither cut
  // blocks off the file nor added new ones.
  const uint32_t blocks = blobs.GetBlockCount();

  TIndexDescriptor uniqueName;
  uniqueName.SetName("UniqueName");
  uniqueName.SetFieldCount(1);
  uniqueName.SetFieldNumber(0, 2);
  uniqueName.SetUnique(true);
  notes->IndexManager()->AddSecondaryIndex(uniqueName);
  EXPECT_EQ(1u, notes->IndexFile().GetRecordCount());
  EXPECT_EQ(blocks, blobs.GetBlockCount());
  // Both blocks are on the free chain: the next value takes them first.
  EXPECT_NE(0u, blobs.GetNextFreeBlock());
  EXPECT_LE(blobs.GetNextFreeBlock(), blocks);
  EXPECT_EQ(0u, notes->OpenBlobs().Count());
}

TEST_F(Cursor, TheRepairOpenSkipsTheHeaderChecks) {
  cursor->CloseCursor();
  DamageFirstFieldName(File("Holders.DAT"));
  // Both settings have to be made while the cursor is closed. In repair mode the open accepts the
  // name 9Id, which a plain open reports as a corrupt header, so that a repair can get at the
  // table.
  cursor->SetRepairMode(true);
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->IsOpen());
  EXPECT_EQ("9Id", cursor->Field(1).Name());
}

TEST_F(Cursor, ALostIndexFileGetsItsDeletedRecordsIndexRebuiltAtOpen) {
  for (int32_t id : {1, 2, 3}) AppendRow(*cursor, id, "N");
  cursor->CloseCursor();
  // The data file still holds the three rows, and the open has to make a new index file from it.
  std::filesystem::remove(File("Holders.IDX"));
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->DataTable()->IndexRecreated());
  // The index definitions went with the file: the records are in their
  // own order now, all of them counted.
  EXPECT_TRUE(cursor->IsRecordNumberOrder());
  EXPECT_EQ(3u, cursor->IndexFile().GetRecordCount());
  EXPECT_EQ(3u, cursor->FilteredRecordCount());
  TCurrentIndexHold hold(*cursor->Position(), IndexNumber::Deleted);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), IdsFromFirst(*cursor));
}

TEST(RemoteCursor, RemotePathsRaiseWhenNoServerIsConnected) {
  TDataSession s(false);
  s.SetRemote(true);
  TDataDirectory* d = s.OpenDataDir("Remote_Query", "", true);
  // A new remote cursor needs its server counterpart, and this session has
  // no connection to ask it of.
  EXPECT_EQ(ZEFTAR_REMOTECONNECT, ErrorCodeOf([&] { TDataCursor c(d); }));
  {
    // The second argument makes the cursor without asking a server for its counterpart, so the
    // calls below get to fail on their own. The inner block destroys the cursor before its
    // directory is closed.
    TDataCursor c(d, true);
    EXPECT_TRUE(c.IsRemote());
    c.SetTableName("Holders");
    EXPECT_EQ(ZEFTAR_REMOTECONNECT, ErrorCodeOf([&] { c.OpenCursor(); }));
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(ZEFTAR_REMOTECONNECT, ErrorCodeOf([&] { c.GetDescription(); }));
    // Closing a closed remote cursor asks nothing.
    EXPECT_NO_THROW(c.CloseCursor());
  }
  s.CloseDataDir(d, true);
}

TEST_F(Cursor, DestroyingACursorReleasesItsUseOfTheTable) {
  auto second = NewCursor(dir, "Holders");
  TDataTable* table = cursor->DataTable();
  EXPECT_EQ(2, table->UseCount());
  second.reset();
  EXPECT_EQ(1, table->UseCount());
  cursor.reset();
  // The last use closes the table, so the test looks at the directory's list and no longer touches
  // the table pointer.
  EXPECT_TRUE(dir->Tables().empty());
}


// The record cache holds as many 36-byte records as the session's bytes
// allow, up to its count of record buffers; both are settings with the
// product's defaults.
TEST_F(Cursor, TheRecordCacheFollowsTheSessionsBytesAndCount) {
  struct TCase {
    uint32_t bytes, count, capacity;
  };
  // The capacity is the smaller of bytes / 36, rounded down, and the count: 16384 bytes give 455
  // and 2048000 give 56888. A count of 100000 thus leaves the bytes to decide, while 1000 or the
  // default 8192 cuts the large budget down.
  const TCase cases[] = {
      {0, 0, 16384 / 36},              // the defaults
      {2000 * 1024, 0, 8192},          // the default count caps a large budget
      {2000 * 1024, 100000, 2000 * 1024 / 36},
      {2000 * 1024, 1000, 1000},
      {16384, 100000, 16384 / 36},
  };
  for (const TCase& c : cases) {
    session->SetRecordBufferSize(c.bytes);
    session->SetMaxRecordBuffers(c.count);
    cursor->CloseCursor();
    // The cache gets its size when the table opens. A table still kept by the directory would come
    // back with its old cache and prove nothing about the new settings.
    ASSERT_EQ(nullptr, dir->FindTable("Holders", false));
    cursor->OpenCursor();
    EXPECT_EQ(c.capacity, cursor->DataTable()->DataFile().File().CacheCapacity())
        << c.bytes << " bytes, " << c.count << " buffers";
  }
  // Too large a count is cut to 16777216, and 0 brings back the default instead of meaning no
  // buffers.
  session->SetMaxRecordBuffers(~0u);
  EXPECT_EQ(1u << 24, session->MaxRecordBuffers());
  session->SetMaxRecordBuffers(0);
  EXPECT_EQ(8192u, session->MaxRecordBuffers());

  // A cache past the default count keeps every record it read, and each
  // lookup still finds its own row.
  session->SetRecordBufferSize(2000 * 1024);
  session->SetMaxRecordBuffers(20000);
  cursor->CloseCursor();
  cursor->OpenCursor();
  // 9000 rows are more than the default count of 8192 but fewer than the 20000 set above, and
  // their 324000 bytes fit the budget of 2048000, so no record has to leave the cache.
  constexpr int32_t kRows = 9000;
  dir->StartTxn(false);
  for (int32_t id = 1; id <= kRows; ++id) AppendRow(*cursor, id, "Row " + std::to_string(id));
  dir->CommitTxn(true, false, false);
  // The reopen starts with an empty cache, so the count at the end comes from the lookups and not
  // from the appends.
  cursor->CloseCursor();
  cursor->OpenCursor();
  cursor->SwitchIndex(IndexNumber::Primary);
  TDataFile& data = cursor->DataTable()->DataFile().File();
  ASSERT_EQ(20000u, data.CacheCapacity());
  std::vector<int32_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(20261215));
  std::vector<uint8_t> key(cursor->RecordBufferSize()), row(cursor->RecordBufferSize());
  // The first pass fills the cache in shuffled order and the second looks the same rows up again.
  // A count of 9000 afterwards shows that no record was dropped or cached twice.
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t id : ids) {
      cursor->ClearRecordBuffer(key.data());
      cursor->PutField(1, key.data(), &id);
      ASSERT_TRUE(cursor->Find(false, key.data(), 1, false, 0, row.data())) << id;
      bool isNull = true;
      int32_t found = 0;
      cursor->GetField(1, row.data(), isNull, &found);
      ASSERT_EQ(id, found);
    }
  EXPECT_EQ(size_t(kRows), data.CachedRecordCount());
  session->SetRecordBufferSize(0);
  session->SetMaxRecordBuffers(0);
}

// Whether another open file description may write-lock the whole range:
// false while anyone holds a byte of it.
bool RangeFree(const std::string& file, int64_t first, int64_t length) {
  // A new open has its own file description, and locks of this kind conflict between descriptions
  // even within one process, so the locks of this test's own cursors show up. A failed open counts
  // as not free.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The braces zero all members, which the call below demands of l_pid.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = first;
  lk.l_len = length;
  // F_OFD_GETLK takes no lock: it describes a conflicting one in lk, or sets l_type to F_UNLCK
  // when there is none. Asking as a writer makes a mere read lock count as a conflict.
  const bool free = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type == F_UNLCK;
  ::close(fd);
  return free;
}

// An open checks the headers and reads the first record under one read
// lock, held from the check to the end of the open: whatever the open's
// outcome, no read byte of the index file's write range is left held, and
// a read hold the table had before the open (a statement's) is kept.
TEST_F(Cursor, AnOpenLeavesNoReadLockOfItsOwnWhetherItSucceedsOrFails) {
  for (int32_t id = 1; id <= 5; ++id) AppendRow(*cursor, id, "N" + std::to_string(id));
  cursor->CloseCursor();
  const std::string index = File("Holders.IDX");
  // The range is 65536 bytes long and ends at 0xFFFFFFFE; 65535 is subtracted because the last
  // byte belongs to it.
  constexpr int64_t kWriteRangeFirst = 0xFFFFFFFELL - 65535;
  struct Case {
    const char* name;
    std::function<uint16_t()> open;  // the error the open raised, 0 for none
    bool heldBefore;
  };
  std::unique_ptr<TDataCursor> opened, holder;
  auto openWith = [&](bool recordNumberOrder) {
    // The flag is copied because this lambda outlives the parameter of openWith, while opened is
    // taken by reference so that the new cursor stays open for the checks in the loop.
    return [&, recordNumberOrder]() -> uint16_t {
      return ErrorCodeOf([&] { opened = NewCursor(dir, "Holders", false, recordNumberOrder); });
    };
  };
  // The damaged header comes last: it spoils the data file for good, and no plain open after it
  // would succeed.
  const Case cases[] = {
      {"primary index", openWith(false), false},
      {"record-number order", openWith(true), false},
      {"a second cursor under a statement's hold", openWith(true), true},
      {"a damaged header",
       [&]() -> uint16_t {
         opened.reset();
         DamageFirstFieldName(File("Holders.DAT"));
         return ErrorCodeOf([&] { NewCursor(dir, "Holders"); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heldBefore) {
      holder = NewCursor(dir, "Holders");
      // The hold keeps the read lock in place past EndRead, which is the state the second cursor's
      // open has to find and leave untouched.
      holder->HoldReadLock();
      ASSERT_FALSE(holder->BeginRead());
      holder->EndRead();
      ASSERT_TRUE(holder->DataTable()->ReadLocked());
    }
    const uint16_t error = c.open();
    if (std::string(c.name) == "a damaged header") {
      EXPECT_EQ(ZEFTAR_HEADERCORRUPT, error);
      EXPECT_TRUE(dir->Tables().empty());
    } else {
      ASSERT_EQ(0, error);
      ASSERT_TRUE(opened->IsOpen());
      EXPECT_EQ(c.heldBefore, opened->DataTable()->ReadLocked());
    }
    // Without an earlier hold the range must be free even though the new cursor is still open.
    // With one it must still be locked, so an open may not release a lock it did not take.
    EXPECT_EQ(!c.heldBefore, RangeFree(index, kWriteRangeFirst, 65536));
    if (holder) {
      // The second cursor is still open when the holder lets go. A range that stayed locked now
      // would mean the open had left a lock of its own, hidden until then behind the hold.
      holder->ReleaseReadHold();
      EXPECT_TRUE(RangeFree(index, kWriteRangeFirst, 65536));
      holder.reset();
    }
    opened.reset();
  }
}

// A switch to a keyed index for a caller that positions the cursor itself
// leaves the cursor where the same switch that finds its record again and
// the same Find leave it, when the Find finds a record: the record, those
// after it, the count. A Find that finds none leaves a cursor where it was:
// after the unpositioned switch that is before the first record, with an
// empty record.
TEST_F(Cursor, AnUnpositionedSwitchThenAFindEndsWhereTheResynchronisedOneDoes) {
  // Names run against the Ids, from N89 for 11 to N99 for 1, so index 1 gives 11, 9, 7, 5, 3, 1
  // where the primary one gives the reverse.
  for (int32_t id : {7, 3, 11, 1, 9, 5}) AppendRow(*cursor, id, "N" + std::to_string(100 - id));
  // stepsBefore is how many rows are read before the switch; 0 leaves the cursor before the first.
  // Id 4 lies between 3 and 5, and 12 lies behind the last row, so neither has an exact match. The
  // last case searches by name and does not use id.
  struct Case {
    uint8_t from, to;
    int32_t stepsBefore, id;
    bool nearest;
  } cases[] = {
      {IndexNumber::RecordOrder, IndexNumber::Primary, 0, 5, false},
      {IndexNumber::RecordOrder, IndexNumber::Primary, 3, 9, false},
      {IndexNumber::RecordOrder, IndexNumber::Primary, 2, 4, false},
      {IndexNumber::RecordOrder, IndexNumber::Primary, 2, 4, true},
      {IndexNumber::RecordOrder, IndexNumber::Primary, 1, 12, true},
      {1, IndexNumber::Primary, 4, 11, false},
      {IndexNumber::Primary, 1, 1, 0, false},
  };
  auto open = [&](uint8_t from, int32_t steps) {
    auto c = NewCursor(dir, "Holders", false, from == IndexNumber::RecordOrder);
    if (from != IndexNumber::RecordOrder) c->SwitchIndex(from);
    std::vector<uint8_t> row(c->RecordBufferSize());
    c->SetToBegin();
    for (int32_t i = 0; i < steps; ++i) c->GetNextRecord(row.data());
    return c;
  };
  // What the cursor stands on and what follows it, as Ids.
  auto state = [](TDataCursor& c, bool found) {
    std::vector<int32_t> seen{found ? 1 : 0, int32_t(c.GetRecordCount()), int32_t(c.IsRecordNumberOrder())};
    std::vector<uint8_t> row(c.RecordBufferSize());
    while (c.GetNextRecord(row.data()) == 0) {
      int32_t id = 0;
      bool isNull = true;
      c.GetField(1, row.data(), isNull, &id);
      seen.push_back(id);
    }
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + ", id " + std::to_string(c.id));
    auto resynced = open(c.from, c.stepsBefore);
    auto unpositioned = open(c.from, c.stepsBefore);
    resynced->SwitchIndex(c.to);
    unpositioned->SwitchIndexUnpositioned(c.to);
    EXPECT_EQ(resynced->GetIndexNumber(), unpositioned->GetIndexNumber());
    std::vector<uint8_t> key(cursor->RecordBufferSize()), a(key.size()), b(key.size());
    cursor->ClearRecordBuffer(key.data());
    if (c.to == 1) {
      // N95 belongs to Id 5, so this Find lands in the middle of the name order.
      cursor->PutField(2, key.data(), "N95");
    } else {
      cursor->PutField(1, key.data(), &c.id);
    }
    const bool foundA = resynced->Find(false, key.data(), 1, c.nearest, 0, a.data());
    const bool foundB = unpositioned->Find(false, key.data(), 1, c.nearest, 0, b.data());
    EXPECT_EQ(foundA, foundB);
    // A nearest Find moves the cursor even when it reports no exact match, so the two cursors must
    // agree in that case too.
    if (foundA || c.nearest) {
      EXPECT_EQ(a, b);
      EXPECT_EQ(state(*resynced, foundA), state(*unpositioned, foundB));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(b.size(), 0), b);
      // After an exact Find that fails, the resynchronised cursor still stands on its old record,
      // so it is no measure here. A cursor newly opened in the target order and not yet moved is.
      auto fromFirst = open(c.to, 0);
      EXPECT_EQ(state(*fromFirst, false), state(*unpositioned, foundB));
    }
  }
}

}  // namespace
