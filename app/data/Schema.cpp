/*
 * Describes the site database as data and turns that description into the SQL script that creates
 * it. The table functions fill definitions with columns, indexes and first rows, SchemaTables
 * builds them once and shares them, and CreateTablesScript walks them in order to write the
 * statements. The passwords are not part of the shared definitions: they are checked first and put
 * in while the text is written. Rows are matched to columns by position alone, so a change to a
 * column list needs the same change in its rows.
 */
#include "app/data/Schema.h"

#include <stdexcept>

#include "db/base/Languages.h"

namespace {

using T = TColumnType;

constexpr char kScriptComment[] = "/* SQL-92 Table Creation Script with ZEFTAR Extensions */";
constexpr char kEol[] = "\r\n";
constexpr char kLanguageClause[] = "LANGUAGE \"ANSI Standard\" SORT \"Default Order\"";
constexpr char kVersionClause[] = "USER MAJOR VERSION 1";
constexpr char kFalse[] = "FALSE";
constexpr char kTrue[] = "TRUE";

// Both ends belong to the range. The text names the kind of number, as in "Day -1 is outside 0 to
// ...", so one check serves all the name builders below.
void CheckRange(int value, int low, int high, const char* what) {
  if (value < low || value > high)
    throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " is outside " +
                            std::to_string(low) + " to " + std::to_string(high));
}

// Used for table and column names as well as for string values, as the script puts both in double
// quotes.
std::string Quoted(std::string_view text) { return SqlStringLiteral(text); }

// A Controllers column with the value every new controller gets; the reader
// names alone depend on the DeviceID and are filled in per row.
struct TControllerColumn {
  const char* Name;
  TColumnType Type;
  int Size;
  // Ready SQL text that goes into the INSERT unchanged, so a string value must bring its own
  // quotes, as "\"P\"" does. Null marks the columns that ControllersTable fills in per row; a
  // further null entry needs its own branch there, since a std::string cannot be made from a null
  // pointer.
  const char* FirstValue;
};

// The order here is the column order of the table and also the order of the values in each INSERT.
// Both come from this one list, so a new entry keeps them in step.
constexpr TControllerColumn kControllerColumns[] = {
    {kColDeviceID, T::Integer, 0, nullptr},
    {kColReaderA, T::Character, 40, nullptr},
    {kColReaderB, T::Character, 40, nullptr},
    {kColDoors, T::Integer, 0, "2"},
    {kColTimeMaster, T::Boolean, 0, kFalse},
    {kColDoorAForced, T::Boolean, 0, kFalse},
    {kColDoorBForced, T::Boolean, 0, kFalse},
    {kColDoorALeft, T::Boolean, 0, kFalse},
    {kColDoorBLeft, T::Boolean, 0, kFalse},
    {kColReaderAAccess, T::Boolean, 0, kFalse},
    {kColReaderBAccess, T::Boolean, 0, kFalse},
    {kColReaderADenied, T::Boolean, 0, kFalse},
    {kColReaderBDenied, T::Boolean, 0, kFalse},
    {kColDoorAAllowedOpen, T::Integer, 0, "0"},
    {kColDoorBAllowedOpen, T::Integer, 0, "0"},
    {kColDoorALeftOpen, T::Integer, 0, "30"},
    {kColDoorBLeftOpen, T::Integer, 0, "30"},
    {kColDoorAStrikeTime, T::Float, 0, "3"},
    {kColDoorBStrikeTime, T::Float, 0, "3"},
    {kColDoorAOpenDelay, T::Float, 0, "1"},
    {kColDoorBOpenDelay, T::Float, 0, "1"},
    {kColReaderAAPBTime, T::Integer, 0, "0"},
    {kColReaderBAPBTime, T::Integer, 0, "0"},
    {kColReaderAAlarmBeep, T::Boolean, 0, kFalse},
    {kColReaderBAlarmBeep, T::Boolean, 0, kFalse},
    {kColDoorASwitch, T::Boolean, 0, kFalse},
    {kColDoorBSwitch, T::Boolean, 0, kFalse},
    {kColDoorARelay, T::Character, 1, "\"P\""},
    {kColDoorBRelay, T::Character, 1, "\"P\""},
    {kColActive, T::Boolean, 0, kFalse},
    {kColCfgRequired, T::Boolean, 0, kFalse},
    {kColHolidaysRequired, T::Boolean, 0, kFalse},
    {kColDateTimeRequired, T::Boolean, 0, kFalse},
    {kColDeleteHolders, T::Boolean, 0, kFalse},
    {kColAPBType, T::Integer, 0, "0"},
    {kColReaderAAPB, T::Boolean, 0, kFalse},
    {kColReaderBAPB, T::Boolean, 0, kFalse},
    {kColOCTPulseTime, T::Integer, 0, "5"},
    {kColVersion, T::Character, 4, "\"\""},
    {kColMemory, T::Integer, 0, "0"},
    {kColDoorAState, T::Integer, 0, "0"},
    {kColDoorBState, T::Integer, 0, "0"},
};

TTableDef ControllersTable() {
  TTableDef t;
  t.Name = kTableControllers;
  t.PrimaryKey = kColDeviceID;
  // No DROP TABLE is written for this table, so CREATE TABLE IF NOT EXISTS leaves one that is
  // already there in place.
  t.DropFirst = false;
  for (const TControllerColumn& c : kControllerColumns) t.Columns.push_back({c.Name, c.Type, c.Size});
  for (int id = 0; id < kControllerCount; ++id) {
    std::vector<std::string> row;
    const std::string number = std::to_string(id);
    for (const TControllerColumn& c : kControllerColumns) {
      // The string_view makes the comparisons below compare text; two const char pointers would be
      // compared by address.
      std::string_view name = c.Name;
      if (name == kColDeviceID) row.push_back(number);
      else if (name == kColReaderA) row.push_back(Quoted("Door " + number + "A"));
      else if (name == kColReaderB) row.push_back(Quoted("Door " + number + "B"));
      else row.push_back(c.FirstValue);
    }
    t.Rows.push_back(std::move(row));
  }
  return t;
}

TTableDef GroupTable(int n) {
  TTableDef t;
  t.Name = GroupTableName(n);
  t.Columns = {{kColKey, T::AutoInc}, {kColDescription, T::Character, 60}};
  // Only the first group table was given a key and an index.
  if (n == 1) {
    t.PrimaryKey = kColKey;
    t.Indexes = {{kColDescription, kColDescription, true}};
  }
  return t;
}

TTableDef HoldersTable() {
  TTableDef t;
  t.Name = kTableHolders;
  t.PrimaryKey = kColKey;
  t.Columns = {{kColKey, T::Integer}, {kColFirstName, T::Character, 50}, {kColLastName, T::Character, 50}};
  for (int n = 1; n <= kGroupCount; ++n) t.Columns.push_back({GroupColumnName(n), T::Integer});
  for (int n = 1; n <= kUDFCount; ++n) t.Columns.push_back({UDFColumnName(n), T::Character, 30});
  t.Columns.push_back({kColContactNumber, T::Character, 20});
  t.Columns.push_back({kColActive, T::Boolean});
  t.Columns.push_back({kColCardNumber, T::LargeInt});
  t.Columns.push_back({kColAPB, T::Boolean});
  for (int c = 0; c < kControllerCount; ++c) {
    // The two readers of a controller stand side by side: AP0A, AP0B, AP1A, AP1B and so on.
    t.Columns.push_back({AccessParameterColumnName(c, 'A'), T::Integer});
    t.Columns.push_back({AccessParameterColumnName(c, 'B'), T::Integer});
  }
  t.Columns.push_back({kColDelete, T::Boolean});
  t.Columns.push_back({kColControllers, T::Integer});
  // Counting down affects the order of the CREATE INDEX statements, not the columns. Each index
  // bears the name of its column.
  for (int n = kUDFCount; n >= 1; --n) t.Indexes.push_back({UDFColumnName(n), UDFColumnName(n), true});
  for (int n = kGroupCount; n >= 1; --n) t.Indexes.push_back({GroupColumnName(n), GroupColumnName(n), true});
  for (const char* c : {kColLastName, kColFirstName, kColCardNumber}) t.Indexes.push_back({c, c, true});
  return t;
}

TTableDef TXNsTable() {
  TTableDef t;
  t.Name = kTableTXNs;
  t.PrimaryKey = kColKey;
  t.Columns = {{kColKey, T::AutoInc},          {kColDatestamp, T::Timestamp},
               {kColSystem, T::Boolean},       {kColAlarm, T::Boolean},
               {kColCardNumber, T::LargeInt},  {kColDeviceID, T::Integer},
               {kColReader, T::Character, 1},  {kColTxnCode, T::Integer},
               {kColFirstName, T::Character, 50}, {kColLastName, T::Character, 50}};
  for (int n = 1; n <= kGroupCount; ++n) t.Columns.push_back({GroupColumnName(n), T::Integer});
  // The false leaves COMPRESS FULL off this index, unlike those of the holders.
  t.Indexes = {{kColDatestamp, kColDatestamp, false}};
  return t;
}

TTableDef UsersTable() {
  TTableDef t;
  t.Name = kTableUsers;
  // Makes CreateTableSql add the ENCRYPTED WITH clause, with the password taken from the secrets
  // given for that script.
  t.Encrypted = true;
  t.Columns = {{kColKey, T::AutoInc},
               {kColUsername, T::Character, 30},
               {kColPassword, T::Character, 20},
               {kColAccessLevel, T::Integer}};
  t.Indexes = {{kColUsername, kColUsername, false}};
  // The password in this row never reaches the script: InsertSql replaces it with the one from the
  // secrets. The column still needs an entry here, or the values after it would move one place.
  t.Rows = {{"1", Quoted(kDefaultAdministratorName), Quoted(kDefaultAdministratorPassword),
             std::to_string(kAccessAdministrator)}};
  // The row brings its own Key of 1 for an AUTOINC column, so its INSERT has to end with
  // NOAUTOINC.
  t.RowsKeepAutoInc = true;
  return t;
}

TTableDef AccessPTable() {
  TTableDef t;
  t.Name = kTableAccessP;
  t.PrimaryKey = kColKey;
  t.Columns = {{kColKey, T::Integer}, {kColDescription, T::Character, 50}};
  // Each day adds all its zone flags and then all its break times. The loop that fills the rows
  // below must keep to the same order, since the INSERT names no columns.
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 1; z <= kTimeZones; ++z) t.Columns.push_back({TimeZoneActiveColumnName(d, z), T::Boolean});
    for (int b = 1; b <= kBreakTimes; ++b) t.Columns.push_back({BreakTimeColumnName(d, b), T::Time});
  }
  t.Columns.push_back({kColControllers, T::Integer});

  // Every break of every row takes this value, except the first break of each day in "Always
  // Allowed".
  const std::string unused = Quoted(kUnusedBreakTimeText);
  for (int key = 0; key < kAccessParameterCount; ++key) {
    const bool always = key == kAlwaysAllowedAccessParameter;
    // The two fixed keys get their own names; any other is numbered by its key, so key 3 reads
    // "Access Parameters #3".
    std::string description = key == kNeverAllowedAccessParameter ? "Never Allowed"
                              : always ? "Always Allowed"
                                       : "Access Parameters #" + std::to_string(key);
    std::vector<std::string> row = {std::to_string(key), Quoted(description)};
    for (int d = 0; d < kScheduleDays; ++d) {
      // "Always Allowed" opens the first zone until 23:59 and uses no other break.
      for (int z = 1; z <= kTimeZones; ++z) row.push_back(always && z == 1 ? kTrue : kFalse);
      for (int b = 1; b <= kBreakTimes; ++b) row.push_back(always && b == 1 ? Quoted("23:59") : unused);
    }
    // The value of the Controllers column, which comes last: no controller has a new row pending.
    row.push_back("0");
    t.Rows.push_back(std::move(row));
  }
  return t;
}

TTableDef HolidaysTable() {
  TTableDef t;
  t.Name = kTableHolidays;
  // With the date as primary key, the same timestamp cannot be stored twice.
  t.PrimaryKey = kColDate;
  t.Columns = {{kColDate, T::Timestamp}};
  return t;
}

// The order here is the order of the tables in the script.
std::vector<TTableDef> BuildTables() {
  std::vector<TTableDef> tables;
  tables.push_back(ControllersTable());
  for (int n = 1; n <= kGroupCount; ++n) tables.push_back(GroupTable(n));
  tables.push_back(HoldersTable());
  tables.push_back(TXNsTable());
  tables.push_back(UsersTable());
  tables.push_back(AccessPTable());
  tables.push_back(HolidaysTable());
  return tables;
}

bool HasControlCharacter(std::string_view text) {
  // The unsigned char matters: where char is signed, bytes of 0x80 and above would be negative and
  // pass for control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Writes the columns, the key if there is one, and then the table clauses, all inside one pair of
// parentheses. Only commas between columns and before the key are needed; the clauses follow
// without any.
std::string CreateTableSql(const TTableDef& t, const TSchemaSecrets& secrets) {
  std::string s = "CREATE TABLE IF NOT EXISTS " + Quoted(t.Name) + kEol + "(" + kEol;
  for (size_t i = 0; i < t.Columns.size(); ++i) {
    s += "   " + Quoted(t.Columns[i].Name) + " " + ColumnTypeSql(t.Columns[i]);
    // A table without a primary key goes from its last column straight on to
    // the table clauses.
    if (i + 1 < t.Columns.size() || !t.PrimaryKey.empty()) s += ",";
    s += kEol;
  }
  if (!t.PrimaryKey.empty()) {
    s += "   PRIMARY KEY (" + Quoted(t.PrimaryKey) + ")";
    if (t.PrimaryKeyCompress) s += " COMPRESS FULL";
    s += kEol;
  }
  s += std::string("   ") + kLanguageClause + kEol;
  // Quoted doubles any double quote in the password, so the password cannot end the literal early.
  if (t.Encrypted) s += "   ENCRYPTED WITH " + Quoted(secrets.UsersTablePassword) + kEol;
  s += std::string("   ") + kVersionClause + kEol + ");";
  return s;
}

std::string CreateIndexSql(const TTableDef& t, const TIndexDef& index) {
  std::string s = "CREATE INDEX IF NOT EXISTS " + Quoted(index.Name) + " ON " + Quoted(t.Name) + " (" +
                  Quoted(index.Column) + ")";
  if (index.Compress) s += " COMPRESS FULL";
  return s + ";";
}

// The row is taken by value, so putting the password in changes a copy and the shared definition
// keeps its own text.
std::string InsertSql(const TTableDef& t, std::vector<std::string> row, const TSchemaSecrets& secrets) {
  // The position is looked up by name, so the Users columns can be reordered together with their
  // row without a change here.
  if (t.Name == kTableUsers) row[t.ColumnIndex(kColPassword)] = Quoted(secrets.AdministratorPassword);
  std::string s = "INSERT INTO " + Quoted(t.Name) + " VALUES (";
  // The entries are already SQL text and are joined as they stand; quoting them again here would
  // turn numbers and TRUE or FALSE into strings.
  for (size_t i = 0; i < row.size(); ++i) s += (i ? ", " : "") + row[i];
  s += ")";
  if (t.RowsKeepAutoInc) s += " NOAUTOINC";
  return s + ";";
}

}  // namespace

std::string GroupTableName(int n) {
  CheckRange(n, 1, kGroupCount, "Group");
  return "Group" + std::to_string(n);
}

std::string TableFileName(std::string_view table) { return std::string(table) + ".dat"; }

// A group column bears the name of the group table with the same number, and gets its range check
// from there.
std::string GroupColumnName(int n) { return GroupTableName(n); }

std::string UDFColumnName(int n) {
  CheckRange(n, 1, kUDFCount, "UDF");
  return "UDF" + std::to_string(n);
}

// Controller 3 with reader 'B' gives "AP3B". The reader letter must be upper case; 'b' throws.
std::string AccessParameterColumnName(int controller, char reader) {
  CheckRange(controller, 0, kControllerCount - 1, "Controller");
  if (reader != 'A' && reader != 'B') throw std::out_of_range(std::string("Reader ") + reader + " is not A or B");
  return "AP" + std::to_string(controller) + reader;
}

std::string TimeZoneActiveColumnName(int day, int zone) {
  CheckRange(day, 0, kScheduleDays - 1, "Day");
  CheckRange(zone, 1, kTimeZones, "Time zone");
  // Day 0 and zone 1 give "Day0 TZ1 Active". Days count from 0, zones from 1.
  return "Day" + std::to_string(day) + " TZ" + std::to_string(zone) + " Active";
}

std::string BreakTimeColumnName(int day, int breakNumber) {
  CheckRange(day, 0, kScheduleDays - 1, "Day");
  CheckRange(breakNumber, 1, kBreakTimes, "Break");
  // A break is named after the zones on its two sides: day 0, break 2 gives "Day0 TZ23 Time".
  return "Day" + std::to_string(day) + " TZ" + std::to_string(breakNumber) + std::to_string(breakNumber + 1) +
         " Time";
}

// The name must match exactly, case included. An unknown one gives -1, so test the result before
// using it as an index, or call Column, which throws instead.
int TTableDef::ColumnIndex(std::string_view column) const {
  for (size_t i = 0; i < Columns.size(); ++i)
    if (Columns[i].Name == column) return static_cast<int>(i);
  return -1;
}

// The reference points into this table's Columns and is good only as long as that vector is left
// unchanged.
const TColumnDef& TTableDef::Column(std::string_view column) const {
  int i = ColumnIndex(column);
  if (i < 0) throw std::out_of_range("Table \"" + Name + "\" has no column \"" + std::string(column) + "\"");
  return Columns[i];
}

const std::vector<TTableDef>& SchemaTables() {
  // Built at the first call and kept to the end of the program, so references to its tables stay
  // valid. The language makes this first build run once even when threads call together.
  static const std::vector<TTableDef> tables = BuildTables();
  return tables;
}

// Names are compared through SameAnsiText, not byte for byte as ColumnIndex does for columns. An
// unknown table throws, so the reference returned is always a real entry.
const TTableDef& SchemaTable(std::string_view name) {
  for (const TTableDef& t : SchemaTables())
    if (SameAnsiText(t.Name, name)) return t;
  throw std::out_of_range("The site database has no table \"" + std::string(name) + "\"");
}

// Size counts only for CHARACTER columns: a Size of 50 gives "CHARACTER(50)". The other types
// ignore it.
std::string ColumnTypeSql(const TColumnDef& column) {
  switch (column.Type) {
    case T::Integer: return "INTEGER";
    case T::LargeInt: return "LARGEINT";
    case T::Boolean: return "BOOLEAN";
    case T::Float: return "FLOAT";
    case T::Character: return "CHARACTER(" + std::to_string(column.Size) + ")";
    case T::Timestamp: return "TIMESTAMP";
    case T::Time: return "TIME";
    case T::AutoInc: return "AUTOINC";
  }
  throw std::logic_error("unknown column type");
}

void CheckUsersTablePassword(std::string_view password) {
  // Finds no character other than a space in an empty password and in one made of spaces alone, so
  // both are refused by one test.
  if (password.find_first_not_of(' ') == std::string_view::npos)
    throw std::invalid_argument("The Users table password is empty");
  // The size is in bytes, and a password of exactly the maximum length passes.
  if (password.size() > static_cast<size_t>(kMaxTablePasswordLength))
    throw std::invalid_argument("The Users table password is longer than " +
                                std::to_string(kMaxTablePasswordLength) + " characters");
  if (HasControlCharacter(password))
    throw std::invalid_argument("The Users table password holds a control character");
}

// Length and control characters are the only grounds for refusal here; unlike the table password,
// an empty one is accepted.
void CheckAdministratorPassword(std::string_view password) {
  if (password.size() > static_cast<size_t>(kMaxUserPasswordLength))
    throw std::invalid_argument("The default Administrator password is longer than " +
                                std::to_string(kMaxUserPasswordLength) + " characters");
  if (HasControlCharacter(password))
    throw std::invalid_argument("The default Administrator password holds a control character");
}

void CheckSchemaSecrets(const TSchemaSecrets& secrets) {
  CheckUsersTablePassword(secrets.UsersTablePassword);
  CheckAdministratorPassword(secrets.AdministratorPassword);
}

// A double quote inside the text is written twice, so that it does not end the literal: a"b
// becomes "a""b". Everything else, backslashes included, goes through unchanged.
std::string SqlStringLiteral(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

std::string CreateTablesScript(const TSchemaSecrets& secrets) {
  // Checked before any text is built, so a bad password throws and the caller gets no partial
  // script.
  CheckSchemaSecrets(secrets);
  // This table is dropped but has no definition in BuildTables, so the script does not create it
  // again.
  std::vector<std::string> statements = {"DROP TABLE IF EXISTS " + Quoted(kTableConfig) + ";"};
  for (const TTableDef& t : SchemaTables()) {
    // Within a table the order matters: the drop, the creation, then the indexes and rows, which
    // need the table to exist.
    if (t.DropFirst) statements.push_back("DROP TABLE IF EXISTS " + Quoted(t.Name) + ";");
    statements.push_back(CreateTableSql(t, secrets));
    for (const TIndexDef& index : t.Indexes) statements.push_back(CreateIndexSql(t, index));
    for (const std::vector<std::string>& row : t.Rows) statements.push_back(InsertSql(t, row, secrets));
  }
  std::string script = std::string(kScriptComment) + kEol;
  // Each statement has a line end before and after it, which leaves one empty line between
  // statements.
  for (const std::string& statement : statements) script += kEol + statement + kEol;
  return script;
}

std::string ControllersUpgradeAlterSql() {
  // Must run before ControllersUpgradeUpdateSql, which names the two columns added here. No
  // default is given, so that update supplies the values for existing rows. The lines are parted
  // by a bare '\r', not by the line end of the creation script.
  return "ALTER TABLE Controllers\rADD \"Door A State\" INTEGER,\rADD \"Door B State\" INTEGER";
}

std::string ControllersUpgradeUpdateSql() {
  // With no WHERE clause it sets every row, to the same 0 that kControllerColumns gives new
  // controllers. Running it again later would reset any door states stored since.
  return "UPDATE Controllers\rSET \"Door A State\" = 0,\"Door B State\" = 0";
}
