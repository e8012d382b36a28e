/*
 * Opens, creates, maintains and reads a site's database through engine components. OpenDatabase
 * drives start-up: it undoes an interrupted restore, creates a missing folder, runs the
 * maintenance the settings ask for and ends in OpenTables, which fills Tables_ and the transaction
 * query. Those components belong to Owner_ and outlive a close, so a null Database_ is what marks
 * the site as closed. User access and maintenance instead use short-lived components that name the
 * folder itself as their database, so they need no open site. Engine errors mostly reach callers
 * as ESiteDataError.
 */
#include "app/data/DataModule.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/data/Schema.h"
#include "app/data/SchemaSecrets.h"
#include "app/data/Settings.h"
#include "app/data/Transactions.h"
#include "app/data/ZRKToolbox.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARQuery.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Language.h"
#include "platform/Messages.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

// The folder create_directories will make first for path: the highest
// ancestor that does not exist yet (path itself when its parent exists).
fs::path FirstMissingFolder(const fs::path& path) {
  fs::path missing = path;
  std::error_code ec;
  // A root is its own parent, so the second test ends the walk there. With only /srv present,
  // /srv/a/b is noted first, then /srv/a, and /srv stops the loop, leaving /srv/a as the result.
  for (fs::path p = path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing = p;
  }
  return missing;
}

// The caller's pointer owns the store, and the reference returned lives only as long as that
// pointer. The application name is set before any value is read or written through it.
TZRKToolbox& DataStore(std::unique_ptr<TZRKToolbox>& store) {
  store = std::make_unique<TZRKToolbox>();
  store->SetApplicationName(kDataAppName);
  return *store;
}

}  // namespace

TDataModule::TDataModule(std::string appPath) : AppPath_(std::move(appPath)), Owner_(std::make_unique<TComponent>(nullptr)) {}

// An exception must not leave a destructor, and closing runs listeners and engine code that may
// throw. DropTables stands outside the try so the components are freed even when the close was cut
// short.
TDataModule::~TDataModule() {
  try {
    CloseDatabase();
  } catch (...) {
  }
  DropTables();
}

// The order is Group1 up to kGroupCount, then the five named tables. The Users table is not among
// them, so a maintenance run needs no table password of its own.
std::vector<std::string> TDataModule::MaintainedTables() {
  std::vector<std::string> names;
  for (int n = 1; n <= kGroupCount; ++n) names.push_back(GroupTableName(n));
  for (const char* t : {kTableHolders, kTableControllers, kTableTXNs, kTableAccessP, kTableHolidays})
    names.emplace_back(t);
  return names;
}

std::string TDataModule::ConfiguredDataFolder() const {
  std::unique_ptr<TZRKToolbox> store;
  // The default is joined without a separator, so AppPath_ must end in one: "/opt/app/" gives
  // "/opt/app/Data".
  return DataStore(store).ReadValue(kDataFolder, TVariant::String(AppPath_ + "Data")).AsString();
}

// Every path that opens or creates the Users table calls this first, since the session must hold
// the password by then. Repeated calls are normal: OpenDatabase makes one and OpenTables another.
void TDataModule::RegisterUsersPassword() {
  DefaultSession()->AddTablePassword(ReadSchemaSecrets().UsersTablePassword);
}

// The table comes back closed and owned by Owner_. OpenTables relies on this to add calculated
// fields before the first open.
TZEFTARTable* TDataModule::NewTable(const std::string& databaseName, const std::string& tableName) {
  auto* t = new TZEFTARTable(Owner_.get());
  t->SetDatabaseName(databaseName);
  t->SetTableName(tableName);
  return t;
}

std::string TDataModule::HolderFullName(const std::string& first, const std::string& last) {
  return first + " " + last;
}

std::string TDataModule::AccessLevelText(int level) {
  switch (level) {
    case kAccessOperator: return LangText("sOperator");
    case kAccessManager: return LangText("sManager");
    case kAccessAdministrator: return LangText("sAdministrator");
    default: return "";
  }
}

TDataModule::TDoorButtons TDataModule::DoorButtonsFor(int doors, bool active, int doorAState, int doorBState) {
  auto pressed = [](int state) {
    return state == 1 ? TDoorButton::Lock : state == 2 ? TDoorButton::Unlock : TDoorButton::Normal;
  };
  // The values fill TDoorButtons by position, so their order must follow its fields. Two doors,
  // active, with states 1 and 0 give door B visible, buttons enabled, door A on Lock and door B on
  // Normal.
  return {doors == 2, active, pressed(doorAState), pressed(doorBState)};
}

TDataModule::TDoorButtons TDataModule::CurrentDoorButtons() {
  TZEFTARTable* t = Table(kTableControllers);
  if (!t || !t->Active() || t->RecordCount() == 0) return {};
  // A missing or null column counts as 0, which hides door B when it is the door count and shows
  // Normal when it is a door state.
  auto number = [&](const char* column) {
    TField* f = t->FindField(column);
    return f && !f->IsNull() ? f->AsInteger() : 0;
  };
  TField* active = t->FindField(kColActive);
  return DoorButtonsFor(number(kColDoors), active && !active->IsNull() && active->AsBoolean(), number(kColDoorAState),
                        number(kColDoorBState));
}

namespace {
constexpr char kViewsKey[] = "\\SOFTWARE\\ZRK\\Quorvix Vanto\\Data\\Views";
}

void TDataModule::SaveViewLayout(const std::string& viewName, const std::string& text) {
  TRegistry store;
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  // Saving fails loudly when the key cannot be opened, whereas LoadViewLayout takes the same case
  // as no saved layout.
  if (!store.OpenKey(kViewsKey, true)) throw ERegistryException("Cannot open the key of the view layouts");
  store.WriteBinaryData(viewName, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string TDataModule::LoadViewLayout(const std::string& viewName) {
  TRegistry store;
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  // The type is asked only once the key is open, and it must be binary before ReadBinaryData is
  // called. Anything else reads as no layout.
  if (!store.OpenKeyReadOnly(kViewsKey) || store.GetDataType(viewName) != TRegDataType::rdBinary) return "";
  const std::vector<uint8_t> data = store.ReadBinaryData(viewName);
  return std::string(data.begin(), data.end());
}

std::string TDataModule::RelayModeText(const std::string& relay) {
  return relay == kRelayToggle ? "Toggle" : "Pulsed";
}

void TDataModule::AddControllerCalcFields(TDataSet& controllers) {
  controllers.AddField(kColDoorARelayFull, ftString, kRelayFullSize, fkCalculated);
  controllers.AddField(kColDoorBRelayFull, ftString, kRelayFullSize, fkCalculated);
  // The handler works only on the dataset passed to it and captures nothing, so it can outlive
  // this call. It replaces any handler the dataset had before.
  controllers.OnCalcFields = [](TDataSet& d) {
    // Only "T" toggles; an empty or missing relay column reads as pulsed.
    auto mode = [&d](const char* column) {
      const TField* f = d.FindField(column);
      return RelayModeText(f && !f->IsNull() ? f->AsString() : std::string());
    };
    d.FieldByName(kColDoorARelayFull)->SetAsString(mode(kColDoorARelay));
    d.FieldByName(kColDoorBRelayFull)->SetAsString(mode(kColDoorBRelay));
  };
}

void TDataModule::AddUsersCalcFields(TDataSet& users) {
  users.AddField(kColAccessText, ftString, kAccessTextSize, fkCalculated);
  // A null or missing level gives an empty text, as does a number that AccessLevelText does not
  // know.
  users.OnCalcFields = [](TDataSet& d) {
    const TField* level = d.FindField(kColAccessLevel);
    d.FieldByName(kColAccessText)
        ->SetAsString(level && !level->IsNull() ? AccessLevelText(static_cast<int>(level->AsInteger())) : "");
  };
}

// ---------------------------------------------------------------------------
// Create

void TDataModule::CreateDatabase(const std::string& folder) {
  std::error_code ec;
  if (folder.empty()) throw ESiteDataError("No data folder is given");
  // exists follows links and reports a dangling one as missing, so is_symlink is needed to refuse
  // that name too.
  if (fs::exists(folder, ec) || fs::is_symlink(folder, ec))
    throw ESiteDataError("The folder " + folder + " exists already");
  // This must be worked out before the folders are made, because afterwards none is missing. If
  // only /data exists and folder is /data/a/b, made is /data/a, and a failure removes both new
  // levels.
  const fs::path made = FirstMissingFolder(fs::absolute(folder, ec));
  try {
    if (!fs::create_directories(folder, ec) || ec)
      throw ESiteDataError("Cannot create the folder " + folder + ": " + ec.message());
    const std::string script = SiteCreateTablesScript();
    RegisterUsersPassword();
    {
      // A directory path names a database of its own for this one run.
      TComponent owner(nullptr);
      auto* create = new TZEFTARQuery(&owner);
      create->SetDatabaseName(folder);
      create->SetSQL(script);
      create->ExecSQL();
    }
    std::unique_ptr<TZRKToolbox> store;
    // The setting is written last, so it names the new folder only once the table script has run.
    // A failed write counts as a failed creation and takes the folder away again.
    if (!DataStore(store).WriteValue(kDataFolder, TVariant::String(folder)))
      throw ESiteDataError("Cannot store the data folder in the settings");
  } catch (const std::exception& e) {
    // Whatever this call made goes, so the next start does not find a
    // folder without tables and fail to open it.
    std::error_code rm;
    fs::remove_all(made, rm);
    // An ESiteDataError already carries its message and goes on unchanged, while other exceptions
    // are turned into one. By now unwinding has destroyed the query's owner, so the query is gone
    // before the folder is removed.
    if (dynamic_cast<const ESiteDataError*>(&e)) throw;
    throw ESiteDataError(e.what());
  }
  DatabaseCreated_ = true;
}

// ---------------------------------------------------------------------------
// Open and close

void TDataModule::OpenDatabase() {
  std::unique_ptr<TZRKToolbox> store;
  TZRKToolbox& settings = DataStore(store);
  try {
    RegisterUsersPassword();
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
  // Cleared before CreateDatabase can set it, so the flag speaks of this opening alone and not of
  // an earlier one.
  DatabaseCreated_ = false;
  const std::string folder = ConfiguredDataFolder();
  // This comes before the test for a missing folder and before any table is opened, because a
  // restore cut short may have left live files moved aside.
  if (!RecoverInterruptedRestore(folder))
    throw ESiteDataError("Files of the site in " + folder + " are still kept aside by a restore cut short");
  std::error_code ec;
  if (!fs::exists(folder, ec)) CreateDatabase(folder);
  CloseDatabase();
  // Must be set before the maintenance below. With the database closed, TruncateTransactions and
  // MaintainTables use this folder as the database name.
  DataFolder_ = folder;
  // Setting names are compared without regard to case by the store.
  if (settings.ReadValue(kAutotruncate, TVariant::Boolean(false)).AsBoolean())
    TruncateTransactions(static_cast<int>(settings.ReadValue(kTruncDays, TVariant::Integer(90)).AsInteger()));
  // Repair and optimise report a failing table and carry on, so the site still opens. A failed
  // truncation before them throws and stops the opening.
  if (settings.ReadValue(kAutoRepair, TVariant::Boolean(false)).AsBoolean()) RepairTables();
  if (settings.ReadValue(kAutoOptimize, TVariant::Boolean(false)).AsBoolean()) OptimizeTables();
  OpenTables();
}

// The pointers are cleared first because Owner_ owns what they point to. The loop ends only
// because deleting a component takes it off its owner's list.
void TDataModule::DropTables() {
  QTXNs_ = nullptr;
  Tables_.clear();
  Database_ = nullptr;
  while (Owner_->ComponentCount() > 0) delete Owner_->Components(Owner_->ComponentCount() - 1);
}

int TDataModule::AddTablesClosingListener(std::function<void()> listener) {
  // Handles start at 1 and are not reused after a removal. The map is sorted by handle, so
  // listeners are called in the order they were added.
  TablesClosingListeners_[++NextListener_] = std::move(listener);
  return NextListener_;
}

void TDataModule::RemoveTablesClosingListener(int handle) { TablesClosingListeners_.erase(handle); }

// Calling this on a closed site is allowed: deleting a null Database_ does nothing, but the
// listeners are told again. A listener must not remove itself, since the loop is standing on its
// map entry, and one that throws stops the close before the tables are reached.
void TDataModule::CloseDatabase() {
  // Tables others hold on the site go first: no file is replaced or
  // rewritten under a table still open on it.
  for (auto& [handle, listener] : TablesClosingListeners_) listener();
  for (auto& [name, t] : Tables_) t->Close();
  if (QTXNs_) QTXNs_->Close();
  // The table and query components stay for the module's life: the windows
  // and the transaction rows hold them across a logout, a restore and table
  // maintenance, and see them close and open again. Only the database goes,
  // so that the next open takes the folder afresh.
  delete Database_;
  Database_ = nullptr;
}

bool TDataModule::TablesOpen() const { return Database_ != nullptr && !Tables_.empty(); }

TZEFTARTable* TDataModule::Table(const std::string& name) const {
  // Tables_ keeps its entries after a close, so without this test a caller would be handed a
  // closed table.
  if (!Database_) return nullptr;
  auto it = Tables_.find(name);
  return it == Tables_.end() ? nullptr : it->second;
}

void TDataModule::UpgradeControllers() {
  // Databases of older versions lack the door states; the columns are added
  // only when they are missing, never on another failure to open.
  TComponent owner(nullptr);
  auto* alter = new TZEFTARQuery(&owner);
  alter->SetDatabaseName(kSiteDatabaseName);
  // The database must already be open under its site name and Controllers closed by the caller.
  // The alteration runs first because the update works on the table as altered.
  alter->SetSQL(ControllersUpgradeAlterSql());
  alter->ExecSQL();
  alter->SetSQL(ControllersUpgradeUpdateSql());
  alter->ExecSQL();
}

void TDataModule::OpenTables() {
  if (DataFolder_.empty()) DataFolder_ = ConfiguredDataFolder();
  // Opening starts from a closed state, so calling this on an open site tells the listeners, then
  // closes and reopens everything on DataFolder_.
  CloseDatabase();
  try {
    RegisterUsersPassword();
    Database_ = new TZEFTARDatabase(Owner_.get());
    Database_->SetDatabaseName(kSiteDatabaseName);
    Database_->SetKeepConnection(false);
    Database_->SetHandleShared(true);
    Database_->SetDirectory(DataFolder_);
    Database_->Open();
    auto open = [&](const std::string& name) {
      // The lookup adds a null entry for a new name, and t refers to that entry, so the assignment
      // below stores the table in the map. Later calls find the same object and skip the set-up,
      // which keeps calculated fields from being added twice.
      TZEFTARTable*& t = Tables_[name];
      if (!t) {
        t = NewTable(kSiteDatabaseName, name);
        if (name == kTableControllers) AddControllerCalcFields(*t);
        if (name == kTableUsers) AddUsersCalcFields(*t);
      }
      t->Open();
      return t;
    };
    open(kTableHolders);
    TZEFTARTable* controllers = open(kTableControllers);
    // The columns can be looked for only once the table is open. It is then closed for the
    // alteration and opened again to take in the new columns.
    if (!controllers->FindField(kColDoorAState) || !controllers->FindField(kColDoorBState)) {
      controllers->Close();
      UpgradeControllers();
      controllers->Open();
    }
    for (int n = 1; n <= kGroupCount; ++n) open(GroupTableName(n));
    open(kTableUsers);
    open(kTableAccessP);
    open(kTableHolidays);
    if (!QTXNs_) {
      QTXNs_ = new TZEFTARQuery(Owner_.get());
      QTXNs_->SetDatabaseName(kSiteDatabaseName);
      QTXNs_->RequestLive = true;
    }
    // Opens the view without a condition. It comes last because it needs both the query and
    // Database_, and any filter set before a close is not kept.
    SetTransactionFilter("");
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

void TDataModule::SetTransactionFilter(const std::string& condition, double startDate, double endDate) {
  if (!QTXNs_ || !Database_) throw ESiteDataError("The database is not open");
  QTXNs_->Close();
  const std::string sql = TransactionViewSql(condition);
  QTXNs_->SetSQL(sql);
  // Only parameters present in the final statement are set. A condition with :StartDate alone
  // leaves endDate unused, and an empty condition may need neither.
  if (SqlUsesParameter(sql, "StartDate")) QTXNs_->ParamByName("StartDate").SetAsDateTime(startDate);
  if (SqlUsesParameter(sql, "EndDate")) QTXNs_->ParamByName("EndDate").SetAsDateTime(endDate);
  QTXNs_->Open();
}

// ---------------------------------------------------------------------------
// Users and controllers

std::vector<TSiteUser> TDataModule::ReadUsers(const std::string& dataFolder) {
  std::error_code ec;
  if (!fs::is_directory(dataFolder, ec)) throw ESiteDataError("There is no site database in " + dataFolder);
  // The login reads the users before the site opens: a restore cut short is
  // dealt with first, or its Users table might be the one aside.
  if (!RecoverInterruptedRestore(dataFolder))
    throw ESiteDataError("Files of the site in " + dataFolder + " are still kept aside by a restore cut short");
  try {
    RegisterUsersPassword();
    TComponent owner(nullptr);
    auto* t = new TZEFTARTable(&owner);
    // The folder serves as the database name, so a login can read the users while the site itself
    // is closed.
    t->SetDatabaseName(dataFolder);
    t->SetTableName(kTableUsers);
    t->Open();
    std::vector<TSiteUser> users;
    for (t->First(); !t->Eof(); t->Next())
      users.push_back({t->FieldByName(kColUsername)->AsString(), t->FieldByName(kColPassword)->AsString(),
                       t->FieldByName(kColAccessLevel)->AsInteger()});
    t->Close();
    return users;
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

void TDataModule::SetUserPassword(const std::string& dataFolder, const std::string& userName,
                                  const std::string& password) {
  bool found = false;
  try {
    RegisterUsersPassword();
    TComponent owner(nullptr);
    auto* t = new TZEFTARTable(&owner);
    t->SetDatabaseName(dataFolder);
    t->SetTableName(kTableUsers);
    t->Open();
    // The name must match exactly, including case, and only the first matching row changes. Post
    // is needed to store the edit before the loop moves on.
    for (t->First(); !t->Eof() && !found; t->Next()) {
      if (t->FieldByName(kColUsername)->AsString() != userName) continue;
      t->Edit();
      t->FieldByName(kColPassword)->SetAsString(password);
      t->Post();
      found = true;
    }
    t->Close();
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
  // Thrown after the table is closed and outside the try, so an unknown user is told apart from an
  // engine failure by its message.
  if (!found) throw ESiteDataError("There is no user " + userName);
}

namespace {

// Reads a table of the open database from its first row to its last through
// a work table of its own, so the pages' tables keep their position.
template <typename F>
void ForEachRow(const std::string& folder, const std::string& table, F&& f) {
  // f returns false to stop early. The site database must be open, as the table is found by the
  // site name, and the local owner frees the table even when f throws.
  TComponent owner(nullptr);
  auto* t = new TZEFTARTable(&owner);
  t->SetDatabaseName(kSiteDatabaseName);
  t->SetTableName(table);
  t->Open();
  for (t->First(); !t->Eof(); t->Next())
    if (!f(*t)) break;
  t->Close();
  (void)folder;
}

}  // namespace

std::vector<TControllerActivity> TDataModule::ReadControllerActivity() {
  if (!Database_) throw ESiteDataError("The database is not open");
  std::vector<TControllerActivity> rows;
  try {
    ForEachRow(DataFolder_, kTableControllers, [&](TZEFTARTable& t) {
      rows.push_back({t.FieldByName(kColDeviceID)->AsInteger(), t.FieldByName(kColActive)->AsBoolean()});
      return true;
    });
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
  return rows;
}

bool TDataModule::MaskDue(const char* table) {
  if (!Database_) throw ESiteDataError("The database is not open");
  try {
    std::set<int> active;
    // The active device numbers are gathered before the scan, so Controllers is read once and not
    // again for each row.
    for (const TControllerActivity& c : ReadControllerActivity())
      if (c.Active) active.insert(c.DeviceID);
    bool found = false;
    ForEachRow(DataFolder_, table, [&](TZEFTARTable& t) {
      // Bit n stands for the controller whose DeviceID is n, counted from 0. A mask of 6 has bits
      // 1 and 2 set; if only controller 2 is active, bit 1 is passed over and bit 2 makes the
      // update due. The unsigned type keeps the shifts well defined when the top bit is set.
      const auto mask = static_cast<uint32_t>(t.FieldByName(kColControllers)->AsInteger());
      // A pending bit of an inactive controller does not count.
      for (int n = 0; n < kControllerCount && !found; ++n)
        if ((mask >> n) & 1u) found = active.count(n) > 0;
      return !found;
    });
    return found;
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

bool TDataModule::ControllerFlagDue(const char* column) {
  if (!Database_) throw ESiteDataError("The database is not open");
  bool found = false;
  try {
    ForEachRow(DataFolder_, kTableControllers, [&](TZEFTARTable& t) {
      // A flag left on an inactive controller does not make an update due. The scan stops at the
      // first row where both columns are true.
      found = t.FieldByName(column)->AsBoolean() && t.FieldByName(kColActive)->AsBoolean();
      return !found;
    });
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
  return found;
}

// Holders and access parameters keep a controller mask in each of their rows, while the holiday
// and configuration tests below read one flag per controller.
bool TDataModule::HoldersUpdateDue() { return MaskDue(kTableHolders); }
bool TDataModule::AccessParametersUpdateDue() { return MaskDue(kTableAccessP); }
bool TDataModule::HolidaysUpdateDue() { return ControllerFlagDue(kColHolidaysRequired); }
bool TDataModule::ConfigUpdateDue() { return ControllerFlagDue(kColCfgRequired); }

void TDataModule::MarkHolidaysRequired() { MarkRequiredWhereActive(kColHolidaysRequired); }

void TDataModule::MarkDateTimeRequired() { MarkRequiredWhereActive(kColDateTimeRequired); }

// Inactive controllers get false, which also clears a flag set earlier. This walks the shared
// Controllers table and not a work table, so the row the windows stand on moves.
void TDataModule::MarkRequiredWhereActive(const char* column) {
  TZEFTARTable* t = Table(kTableControllers);
  if (!t) throw ESiteDataError("The database is not open");
  for (t->First(); !t->Eof(); t->Next()) {
    t->Edit();
    t->FieldByName(column)->SetAsBoolean(t->FieldByName(kColActive)->AsBoolean());
    t->Post();
  }
}

// ---------------------------------------------------------------------------
// Truncation

int TDataModule::CountTransactionsToTruncate(int days) {
  const double cut = TruncationDate(TodayDate(), days);
  TComponent owner(nullptr);
  auto* q = new TZEFTARQuery(&owner);
  q->SetDatabaseName(kSiteDatabaseName);
  q->SetSQL(TruncationCountSql());
  q->ParamByName(kTruncDateParameter).SetAsDateTime(cut);
  q->Open();
  // The answer is the number of rows the query returns, not a value in one of its fields. The
  // query uses the site name, so the database must be open.
  const int n = q->RecordCount();
  q->Close();
  return n;
}

int TDataModule::TruncateTransactions(int days) {
  // Worked out outside the try, so an exception about the days reaches the caller with its own
  // type and not as ESiteDataError.
  const double cut = TruncationDate(TodayDate(), days);
  const bool wasOpen = Database_ != nullptr;
  // Before the tables are open the module's database name is not known to
  // the session yet; the folder names it for this run.
  const std::string name = wasOpen ? std::string(kSiteDatabaseName) : DataFolder_;
  try {
    TComponent owner(nullptr);
    auto* q = new TZEFTARQuery(&owner);
    q->SetDatabaseName(name);
    q->SetSQL(TruncationDeleteSql());
    q->ParamByName(kTruncDateParameter).SetAsDateTime(cut);
    // Half a large log takes a while to delete: the statement's own steps
    // show as the table progress the window follows, ending at 100.
    q->OnQueryProgress = [this](TComponent&, uint16_t percent, bool&) {
      // The statement may report 100 before ExecSQL has returned, so that is held at 99. The real
      // 100 is sent once the call is done.
      if (OnTableProgress) OnTableProgress(std::min<int>(percent, 99));
    };
    q->ExecSQL();
    if (OnTableProgress) OnTableProgress(100);
    const int n = q->RowsAffected();
    // The query object survives a close, so Active is tested as well as the pointer. During
    // start-up maintenance there is nothing to refresh.
    if (QTXNs_ && QTXNs_->Active()) QTXNs_->Refresh();
    return n;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

bool TDataModule::TruncateTransactionsAsking(int days) {
  int n = 0;
  try {
    n = CountTransactionsToTruncate(days);
  } catch (const std::invalid_argument&) {
    // Passed on unchanged so the caller can tell a wrong number of days from a database failure.
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
  if (ShowMessageBox({"sDeleteTransactionsPrompt", LangText("sDeleteTransactionsPrompt", {n}),
                      TMsgDlgType::mtConfirmation, mbYes | mbNo}) != mrYes) {
    // The view is read afresh even when the answer is No; after a Yes, TruncateTransactions does
    // it.
    if (QTXNs_ && QTXNs_->Active()) QTXNs_->Refresh();
    return false;
  }
  TruncateTransactions(days);
  return true;
}

// ---------------------------------------------------------------------------
// Maintenance

void TDataModule::Report(const std::string& constant, const std::string& text) {
  if (OnError) OnError(constant, text);
  else ShowMessageBox({constant, text, TMsgDlgType::mtError, mbOK});
}

std::vector<TMaintenanceResult> TDataModule::MaintainTables(bool repair, bool showProgress) {
  if (DataFolder_.empty()) DataFolder_ = ConfiguredDataFolder();
  // The tables below are opened exclusively, which the module's own open tables would prevent.
  // Nothing here reopens the site.
  CloseDatabase();
  std::vector<TMaintenanceResult> results;
  for (const std::string& name : MaintainedTables()) {
    if (OnLog) OnLog((repair ? "Repair " : "Optimize ") + name);
    TMaintenanceResult r{name, {}};
    try {
      // A new owner for each table frees the work table, and with it the exclusive hold, before
      // the next one starts, also after a failure.
      TComponent owner(nullptr);
      auto* work = new TZEFTARTable(&owner);
      work->SetDatabaseName(DataFolder_);
      work->SetTableName(name);
      work->SetExclusive(true);
      if (showProgress && OnTableProgress) {
        work->OnOptimizeProgress = [this](TComponent&, uint16_t percent) { OnTableProgress(percent); };
        work->OnRepairProgress = [this](TComponent&, const std::string&, uint16_t percent) {
          OnTableProgress(percent);
        };
      }
      if (repair) work->RepairTable(true);
      else work->OptimizeTable("", 0);
    } catch (const std::exception& e) {
      // Kept in the result as well as reported, so the caller can see which tables failed while
      // the loop goes on. An empty Error means success.
      r.Error = e.what();
      Report("sErrorOptimizingTable",
             LangText("sErrorOptimizingTable") + " (" + name + ")\r\n\r\n" + r.Error);
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<TMaintenanceResult> TDataModule::OptimizeTables(bool showProgress) {
  return MaintainTables(false, showProgress);
}
std::vector<TMaintenanceResult> TDataModule::RepairTables(bool showProgress) {
  return MaintainTables(true, showProgress);
}
