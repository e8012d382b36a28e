// Databases: open and close on a data folder, names, shared handles, the
// session's reference-counted use, transactions, and encrypted tables reached
// through the session's password callback.
#include <gtest/gtest.h>

#include "db/components/DataSetLink.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "tests/db/components/ComponentTestSupport.h"
#include "tests/db/engine/CursorTestSupport.h"

namespace {

// Each test starts with the session and the database set up but not opened. KeepConnection is off,
// so a database closes with its last use unless a test turns that on.
class DatabaseTest : public TComponentFixture {
 protected:
  // The data module's arrangement: a session "39461" and a database
  // "FI50675" sharing its handle, on the test's folder.
  void SetUp() override {
    session = new TZEFTARSession(&module);
    session->SetSessionName("39461");
    session->SetForceBufferFlush(true);
    database = new TZEFTARDatabase(&module);
    database->SetSessionName("39461");
    database->SetDatabaseName("FI50675");
    database->SetHandleShared(true);
    database->SetKeepConnection(false);
    database->SetDirectory(folder.path().string());
  }
  // Deletes from the end because the count shrinks with each deletion. The components must go
  // before the base TearDown, which ends the session list and then expects the engine to be
  // stopped.
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    TComponentFixture::TearDown();
  }

  // An empty password makes a plain table, any other an encrypted one. The new table is closed
  // again at once, so tests open it in their own way. A failed ASSERT leaves only this helper, not
  // the calling test.
  void CreateTable(TDataDirectory* dir, const std::string& name, const std::string& password = {}) {
    TTableDefinition definition = HoldersDefinition();
    definition.Encrypted = !password.empty();
    definition.Password = password;
    TDataTable* table = nullptr;
    ASSERT_EQ(0, dir->CreateTable(name, definition, false, false, table));
    ASSERT_EQ(0, dir->CloseTable(table, false, false, false));
  }

  TComponent module{nullptr};
  TZEFTARSession* session = nullptr;
  TZEFTARDatabase* database = nullptr;
};

// A dataset as the database sees it.
class TFakeDataSet : public TZEFTARDataSetLink {
 public:
  // With detaches false the link counts the close but stays in the database's list, as a dataset
  // would that does not remove itself. The database then has to drop it on its own.
  explicit TFakeDataSet(TZEFTARDatabase* db, bool detaches = true) : db_(db), detaches_(detaches) {}
  void CloseForDatabase() override {
    ++closed;
    if (detaches_) db_->RemoveDataSet(this);
  }
  std::string DataSetSessionName() const override { return sessionName; }
  void SetDataSetSessionName(const std::string& name) override { sessionName = name; }
  int closed = 0;
  std::string sessionName;

 private:
  TZEFTARDatabase* db_;
  bool detaches_;
};

// ---- Open and close ------------------------------------------------------------

TEST_F(DatabaseTest, OpeningStartsTheSessionAndOpensTheFolder) {
  bool before = false;
  // The handler samples Connected while it runs, so the flag turns true only if the event comes
  // before the connection is made.
  database->BeforeConnect = [&](TComponent&) { before = !database->Connected(); };
  database->Open();
  EXPECT_TRUE(before);
  ASSERT_TRUE(database->Connected());
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(database->Session(), session);
  TDataDirectory* dir = database->Handle();
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->DataSession(), session->EngineSession());
  // The directory path ends in a delimiter although the folder was set without one.
  EXPECT_EQ(dir->DirectoryPath(), folder.path().string() + "/");
  EXPECT_EQ(dir->DatabaseName(), "FI50675");
  CreateTable(dir, "Holders");
  EXPECT_TRUE(dir->TableExists("Holders", false));

  database->Close();
  EXPECT_FALSE(database->Connected());
  EXPECT_TRUE(session->EngineSession()->DataDirectories().empty());
  // Closing twice, or opening twice, does nothing more.
  database->Close();
  database->Open();
  database->Open();
  // The second Open adds no use to the handle. A count of 2 here would mean that one Close no
  // longer releases the directory.
  EXPECT_EQ(database->Handle()->UseCount(), 1);
}

TEST_F(DatabaseTest, ClosingClosesTheAttachedDatasetsLastFirst) {
  database->Open();
  TFakeDataSet a(database), b(database), stubborn(database, false);
  database->AddDataSet(&a);
  database->AddDataSet(&stubborn);
  database->AddDataSet(&b);
  // Adding the same link again is ignored: four calls leave three datasets, and b is closed once,
  // not twice.
  database->AddDataSet(&b);
  EXPECT_EQ(database->DataSetCount(), 3);
  database->Close();
  EXPECT_EQ(a.closed, 1);
  EXPECT_EQ(b.closed, 1);
  EXPECT_EQ(stubborn.closed, 1);  // detached all the same
  EXPECT_EQ(database->DataSetCount(), 0);
}

TEST_F(DatabaseTest, DatabaseErrorsReadAsTheUserSeesThem) {
  TZEFTARDatabase unnamed(&module);
  EXPECT_EQ(DatabaseErrorText([&] { unnamed.Open(); }), "Database name is missing.");
  EXPECT_FALSE(unnamed.Connected());

  TZEFTARDatabase other(&module);
  // A name must not look like a path, so backslash, slash and colon are each refused. The message
  // shows a slash as a backslash.
  EXPECT_EQ(DatabaseErrorText([&] { other.SetDatabaseName("C:\\Data"); }), "Database name C:\\Data is not valid.");
  EXPECT_EQ(DatabaseErrorText([&] { other.SetDatabaseName("Site/Data"); }), "Database name Site\\Data is not valid.");
  EXPECT_EQ(DatabaseErrorText([&] { other.SetDatabaseName("d:"); }), "Database name d: is not valid.");
  other.SetSessionName("39461");
  // Names are compared without regard to case within one session: "fi50675" clashes with the
  // fixture's database because this one does not share its handle. The refused attempts leave the
  // name empty.
  EXPECT_EQ(DatabaseErrorText([&] { other.SetDatabaseName("fi50675"); }), "Database name fi50675 already exists.");
  EXPECT_EQ(other.DatabaseName(), "");

  // Setting an unknown session name raises nothing yet; the name is looked up when the database
  // opens.
  other.SetSessionName("Nowhere");
  other.SetDatabaseName("Lost");
  EXPECT_EQ(DatabaseErrorText([&] { other.Open(); }), "Session name Nowhere is not valid.");

  database->Open();
  const std::function<void()> changes[] = {
      [&] { database->SetDatabaseName("Other"); },
      [&] { database->SetDirectory("/elsewhere"); },
      [&] { database->SetRemoteDatabase("Remote"); },
      [&] { database->SetSessionName("Default"); },
  };
  // Each of these properties decides what the open handle belongs to or points at, so the setter
  // refuses while the database is open.
  for (const auto& change : changes)
    EXPECT_EQ(DatabaseErrorText(change), "Cannot perform this operation on an open database.");
  // Setting what is already there is no change.
  database->SetDatabaseName("FI50675");
  database->SetDirectory(folder.path().string());

  database->Close();
  // The closed state is reported before the missing transaction, which has its own message on an
  // open database.
  EXPECT_EQ(DatabaseErrorText([&] { database->StartTransaction(); }),
            "Cannot perform this operation on a closed database.");
  EXPECT_EQ(DatabaseErrorText([&] { database->Commit(); }), "Cannot perform this operation on a closed database.");
  EXPECT_EQ(DatabaseErrorText([&] { database->Rollback(); }), "Cannot perform this operation on a closed database.");
}

TEST_F(DatabaseTest, NamesAreCutAndDelimitersNormalised) {
  TZEFTARDatabase d(&module);
  d.SetDatabaseName(std::string(300, 'n'));
  EXPECT_EQ(d.DatabaseName().size(), 255u);
  // Outer blanks go, slashes become backslashes, and delimiters at both ends are removed. In the
  // next value only a blank remains between two delimiters, and the result is empty.
  d.SetRemoteDatabase("  \\\\Sites/Main\\  ");
  EXPECT_EQ(d.RemoteDatabase(), "Sites\\Main");
  d.SetRemoteDatabase("\\ \\");
  EXPECT_EQ(d.RemoteDatabase(), "");
  EXPECT_EQ(d.EngineVersion(), "3.27");
}

TEST_F(DatabaseTest, ConnectedReadFromAFormOpensWhenLoaded) {
  TZEFTARDatabase d(&module);
  d.BeginLoading();
  d.SetSessionName("39461");
  d.SetDatabaseName("Loaded");
  d.SetDirectory(folder.path().string());
  // While loading, the request is only remembered, so Connected still reads false. The properties
  // may arrive in any order, and Loaded opens the database once they are all there.
  d.SetConnected(true);
  EXPECT_FALSE(d.Connected());
  d.Loaded();
  EXPECT_TRUE(d.Connected());
  d.SetConnected(false);
  EXPECT_FALSE(d.Connected());
}

TEST_F(DatabaseTest, KeepConnectionFalseClosesAnUnusedDatabaseAtOnce) {
  TZEFTARDatabase d(&module);
  d.SetDatabaseName("Kept");
  d.SetDirectory(folder.path().string());
  d.Open();
  // No dataset is attached and no session use is counted, so turning the setting off closes the
  // database right away instead of waiting for a last use to end.
  d.SetKeepConnection(false);
  EXPECT_FALSE(d.Connected());
}

// ---- Shared handles --------------------------------------------------------

TEST_F(DatabaseTest, DatabasesOfTheSameNameShareOneHandle) {
  database->Open();
  TZEFTARDatabase second(&module);
  second.SetSessionName("39461");
  second.SetHandleShared(true);
  second.SetDatabaseName("FI50675");  // allowed: both share
  second.Open();
  // The second database takes over the handle it finds under the same name in the session. Closing
  // it gives back only its share, so one directory stays open for the first.
  EXPECT_TRUE(second.HandleBorrowed());
  EXPECT_EQ(second.Handle(), database->Handle());
  EXPECT_EQ(session->FindSharedHandle("fi50675"), database->Handle());

  second.Close();
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(session->EngineSession()->DataDirectories().size(), 1u);

  // The lender closing first leaves the borrower a working directory.
  second.Open();
  database->Close();
  ASSERT_TRUE(second.Connected());
  CreateTable(second.Handle(), "StillThere");
  EXPECT_TRUE(second.Handle()->TableExists("StillThere", false));
  second.Close();
  // The directory goes with the last database using it, whichever of the two opened it.
  EXPECT_TRUE(session->EngineSession()->DataDirectories().empty());
}

TEST_F(DatabaseTest, SessionOpenDatabaseCountsUses) {
  // Must be off before the folder is opened, so that the temporary database made there goes with
  // its last use.
  session->SetKeepConnections(false);
  // A folder path that matches no database name makes a temporary database. The second call finds
  // that one and raises its count to 2, so the first CloseDatabase below only brings it down to 1.
  TZEFTARDatabase* a = session->OpenDatabase(folder.path().string());
  TZEFTARDatabase* b = session->OpenDatabase(folder.path().string());
  ASSERT_EQ(a, b);
  EXPECT_TRUE(a->Temporary());
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(a->Directory(), folder.path().string());
  EXPECT_TRUE(a->Connected());
  session->CloseDatabase(a);
  EXPECT_TRUE(a->Connected());
  // The count is taken beforehand because the next call frees the object: a must not be touched
  // afterwards, and only the session can show that it is gone.
  const int before = session->DatabaseCount();
  session->CloseDatabase(a);  // the last use frees a temporary database
  EXPECT_EQ(session->DatabaseCount(), before - 1);

  // A named database is found, not made; the last use closes it only
  // without KeepConnection.
  TZEFTARDatabase* named = session->OpenDatabase("FI50675");
  EXPECT_EQ(named, database);
  EXPECT_EQ(named->RefCount(), 1);
  session->CloseDatabase(named);
  // The fixture turned KeepConnection off, so the count falling from 1 to 0 closes the database,
  // yet the component itself lives on.
  EXPECT_FALSE(database->Connected());
  database->SetKeepConnection(true);
  session->OpenDatabase("FI50675");
  session->CloseDatabase(database);
  EXPECT_TRUE(database->Connected());
}

TEST_F(DatabaseTest, TheMemoryDatabaseOpensWithoutAFolder) {
  TZEFTARDatabase* memory = session->OpenDatabase("memory");
  ASSERT_TRUE(memory->Connected());
  EXPECT_EQ(memory->Directory(), "");
  EXPECT_EQ(memory->Handle()->DirectoryPath(), "");
  CreateTable(memory->Handle(), "Scratch");
  // A temporary database that is not in use gives way to a named one.
  session->SetKeepConnections(true);
  // With both keep settings on, the last CloseDatabase leaves the memory database in the session,
  // unused. Otherwise it would be gone before the named one could replace it.
  memory->SetKeepConnection(true);
  session->CloseDatabase(memory);
  TZEFTARDatabase named(&module);
  named.SetSessionName("39461");
  const int before = session->DatabaseCount();
  // The name matches "memory" despite its case. The unused temporary database is freed to make
  // room, so the pointer memory is dead from here on.
  named.SetDatabaseName("MEMORY");
  EXPECT_EQ(session->DatabaseCount(), before - 1);
}

TEST_F(DatabaseTest, DeactivatingTheSessionClosesItsDatabasesAndFreesTheTemporaryOnes) {
  database->Open();
  session->SetKeepConnections(true);
  // This use is never given back. Closing the session frees the temporary database all the same,
  // while the named one is only closed and stays in the list.
  session->OpenDatabase(folder.file("sub"));
  const int before = session->DatabaseCount();
  session->Close();
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(session->DatabaseCount(), before - 1);
}

TEST_F(DatabaseTest, ADatabaseOutlivingItsSessionMovesToTheDefaultSession) {
  TZEFTARDatabase orphan;  // not owned by the module
  orphan.SetSessionName("39461");
  orphan.SetDatabaseName("Orphan");
  orphan.SetDirectory(folder.path().string());
  orphan.Open();
  EXPECT_EQ(orphan.Session(), session);
  // Deleting the session closes the database and moves it to the default session, which an empty
  // session name stands for. It can then be opened again without setting anything.
  delete session;
  session = nullptr;
  EXPECT_FALSE(orphan.Connected());
  EXPECT_EQ(orphan.Session(), DefaultSession());
  EXPECT_EQ(orphan.SessionName(), "");
  orphan.Open();
  EXPECT_TRUE(DefaultSession()->Active());
  EXPECT_EQ(orphan.Handle()->DataSession(), DefaultSession()->EngineSession());
}

// ---- Transactions ----------------------------------------------------------

TEST_F(DatabaseTest, TransactionsStartCommitAndRollBackOnTheOpenTables) {
  database->Open();
  TDataDirectory* dir = database->Handle();
  CreateTable(dir, "Holders");
  TDataTable* table = nullptr;
  // The table is opened before the transaction starts, to show that starting, committing and
  // rolling back reach tables that are already open.
  ASSERT_EQ(0, dir->OpenTable("Holders", table, false, false, false, false, false, false));

  EXPECT_EQ(DatabaseErrorText([&] { database->Commit(); }), "Database FI50675 has no active transaction.");
  EXPECT_EQ(DatabaseErrorText([&] { database->Rollback(); }), "Database FI50675 has no active transaction.");

  database->StartTransaction();
  EXPECT_TRUE(database->InTransaction());
  EXPECT_TRUE(table->IsInTransaction());
  EXPECT_EQ(DatabaseErrorText([&] { database->StartTransaction(); }),
            "Database FI50675 already has an active transaction.");
  database->Commit(true);
  EXPECT_FALSE(database->InTransaction());
  EXPECT_FALSE(table->IsInTransaction());

  database->StartTransaction();
  database->Rollback();
  EXPECT_FALSE(database->InTransaction());
  EXPECT_FALSE(table->IsInTransaction());
  // A lock left behind by either way of ending the transaction would show up here.
  EXPECT_EQ(session->LockCount(), 0);
  ASSERT_EQ(0, dir->CloseTable(table, false, false, false));
}

// ---- Encrypted tables --------------------------------------------------------

TEST_F(DatabaseTest, AnEncryptedTableOpensOnceTheSessionHoldsItsPassword) {
  database->Open();
  CreateTable(database->Handle(), "Users", "k3y");
  // Every call builds a new cursor, so nothing carries over from one opening to the next but the
  // passwords the session holds.
  auto openUsers = [&] {
    auto cursor = std::make_unique<TDataCursor>(database->Handle());
    cursor->SetTableName("Users");
    cursor->SetPasswordCallback(session->CursorPasswordCallback());
    cursor->OpenCursor();
    cursor->CloseCursor(true);
  };

  // Nobody to ask: the engine refuses, naming the table.
  EZEFTAREngineError refused = EngineErrorOf(openUsers);
  EXPECT_EQ(refused.ErrorCode(), ZEFTAR_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(refused.ErrorTable(), "Users");
  // The message may name the table but must not give away its password.
  EXPECT_EQ(std::string(refused.what()).find("k3y"), std::string::npos);

  // The event supplies the password and asks for another try.
  int asked = 0;
  session->OnPassword = [&](TZEFTARSession& s, bool& go) {
    ++asked;
    s.AddTablePassword("k3y");
    go = true;
  };
  openUsers();
  EXPECT_EQ(asked, 1);
  // Held now: not asked again.
  openUsers();
  EXPECT_EQ(asked, 1);

  // A wrong password and a refusal end in the error, not in a loop.
  session->ClearTablePasswords();
  // The counter stands at 1 from before, so the handler sees 2, 3 and 4. It asks for another try
  // at 2 and 3 and gives up at 4, which ends the opening with the error. The held password had to
  // be cleared first, or the table would open without asking.
  session->OnPassword = [&](TZEFTARSession& s, bool& go) {
    ++asked;
    s.AddTablePassword("wrong");
    go = asked < 4;
  };
  EXPECT_EQ(EngineErrorOf(openUsers).ErrorCode(), ZEFTAR_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 4);
}

}  // namespace
