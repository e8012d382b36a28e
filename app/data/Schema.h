#pragma once
// The site database: the tables the data module creates in a new data
// folder, their columns, keys, indexes and first rows, and the names the rest
// of the program uses for them. Everything here is plain data; the data
// module runs the script through its query component.
//
// Script layout (statements end with ';', a blank line between them):
//
//   /* SQL-92 Table Creation Script with ZEFTAR Extensions */
//   DROP TABLE IF EXISTS "Config";               a table of an older layout
//   CREATE TABLE IF NOT EXISTS "Controllers" ... no DROP: the controllers stay
//   INSERT INTO "Controllers" VALUES (...);      x16, DeviceID 0 to 15
//   then for Group1..Group5, Holders, TXNs, Users, AccessP, Holidays:
//     DROP TABLE IF EXISTS, CREATE TABLE IF NOT EXISTS,
//     CREATE INDEX IF NOT EXISTS ..., INSERT INTO ...
//
// Inside a CREATE TABLE: the columns, a comma and the PRIMARY KEY clause when
// the table has one (no comma after the last column otherwise), then
// LANGUAGE "ANSI Standard" SORT "Default Order", ENCRYPTED WITH for "Users",
// USER MAJOR VERSION 1, all before the closing parenthesis.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Tables
inline constexpr char kTableConfig[] = "Config";  // dropped: an older layout's table
inline constexpr char kTableControllers[] = "Controllers";
inline constexpr char kTableHolders[] = "Holders";
inline constexpr char kTableTXNs[] = "TXNs";
inline constexpr char kTableUsers[] = "Users";
inline constexpr char kTableAccessP[] = "AccessP";
inline constexpr char kTableHolidays[] = "Holidays";
// "Group1" to "Group5"
std::string GroupTableName(int n);
// The name a work table is pointed at to reach a table's file: "Holders.dat".
std::string TableFileName(std::string_view table);

// ---------------------------------------------------------------------------
// Sizes of the site
inline constexpr int kControllerCount = 16;        // addresses 0 to 15
inline constexpr int kGroupCount = 5;              // Group1..Group5
inline constexpr int kUDFCount = 5;                // UDF1..UDF5
inline constexpr int kHolderSlots = 1999;          // holder "Key" 0 to 1998
inline constexpr int kAccessParameterCount = 10;   // "Key" 0 to 9
inline constexpr int kScheduleDays = 8;            // 0 Sunday .. 6 Saturday, 7 holidays
inline constexpr int kHolidayDay = 7;
inline constexpr int kTimeZones = 5;               // TZ1..TZ5
inline constexpr int kBreakTimes = 4;              // TZ12, TZ23, TZ34, TZ45

// ---------------------------------------------------------------------------
// Columns shared by several tables
inline constexpr char kColKey[] = "Key";
inline constexpr char kColDescription[] = "Description";
inline constexpr char kColDeviceID[] = "DeviceID";
inline constexpr char kColActive[] = "Active";
inline constexpr char kColControllers[] = "Controllers";  // pending-update mask
inline constexpr char kColFirstName[] = "First Name";
inline constexpr char kColLastName[] = "Last Name";
inline constexpr char kColCardNumber[] = "Card Number";
// "Group1" to "Group5" of Holders and TXNs: the "Key" of an item of that group table.
std::string GroupColumnName(int n);

// "Controllers"
inline constexpr char kColReaderA[] = "Reader A";
inline constexpr char kColReaderB[] = "Reader B";
inline constexpr char kColDoors[] = "Doors";
inline constexpr char kColTimeMaster[] = "Time Master";
inline constexpr char kColDoorAForced[] = "Door A Forced";
inline constexpr char kColDoorBForced[] = "Door B Forced";
inline constexpr char kColDoorALeft[] = "Door A Left";
inline constexpr char kColDoorBLeft[] = "Door B Left";
inline constexpr char kColReaderAAccess[] = "Reader A Access";
inline constexpr char kColReaderBAccess[] = "Reader B Access";
inline constexpr char kColReaderADenied[] = "Reader A Denied";
inline constexpr char kColReaderBDenied[] = "Reader B Denied";
inline constexpr char kColDoorAAllowedOpen[] = "Door A Allowed Open";
inline constexpr char kColDoorBAllowedOpen[] = "Door B Allowed Open";
inline constexpr char kColDoorALeftOpen[] = "Door A Left Open";
inline constexpr char kColDoorBLeftOpen[] = "Door B Left Open";
inline constexpr char kColDoorAStrikeTime[] = "Door A Strike Time";
inline constexpr char kColDoorBStrikeTime[] = "Door B Strike Time";
inline constexpr char kColDoorAOpenDelay[] = "Door A Open Delay";
inline constexpr char kColDoorBOpenDelay[] = "Door B Open Delay";
inline constexpr char kColReaderAAPBTime[] = "Reader A APB Time";
inline constexpr char kColReaderBAPBTime[] = "Reader B APB Time";
inline constexpr char kColReaderAAlarmBeep[] = "Reader A Alarm Beep";
inline constexpr char kColReaderBAlarmBeep[] = "Reader B Alarm Beep";
inline constexpr char kColDoorASwitch[] = "Door A Switch";
inline constexpr char kColDoorBSwitch[] = "Door B Switch";
inline constexpr char kColDoorARelay[] = "Door A Relay";
inline constexpr char kColDoorBRelay[] = "Door B Relay";
// Calculated on the data module's Controllers table: the relay mode in words.
inline constexpr char kColDoorARelayFull[] = "Door A Relay Full";
inline constexpr char kColDoorBRelayFull[] = "Door B Relay Full";
inline constexpr int kRelayFullSize = 10;
inline constexpr char kColCfgRequired[] = "Cfg Required";
inline constexpr char kColHolidaysRequired[] = "Holidays Required";
inline constexpr char kColDateTimeRequired[] = "DateTime Required";
inline constexpr char kColDeleteHolders[] = "Delete Holders";
inline constexpr char kColAPBType[] = "APB Type";
inline constexpr char kColReaderAAPB[] = "Reader A APB";
inline constexpr char kColReaderBAPB[] = "Reader B APB";
inline constexpr char kColOCTPulseTime[] = "OCT Pulse Time";
inline constexpr char kColVersion[] = "Version";
inline constexpr char kColMemory[] = "Memory";
inline constexpr char kColDoorAState[] = "Door A State";
inline constexpr char kColDoorBState[] = "Door B State";

// "Door Relay" values, "APB Type" values and "Door State" values.
inline constexpr char kRelayPulse[] = "P";
inline constexpr char kRelayToggle[] = "T";
inline constexpr int kAPBTypeLocal = 0;
inline constexpr int kAPBTypeTimed = 1;
inline constexpr int kDoorStateNormal = 0;
inline constexpr int kDoorStateLocked = 1;
inline constexpr int kDoorStateUnlocked = 2;

// "Holders"
// "UDF1" to "UDF5"
std::string UDFColumnName(int n);
inline constexpr char kColContactNumber[] = "Contact Number";
inline constexpr char kColAPB[] = "APB";
inline constexpr char kColDelete[] = "Delete";
// "AP0A", "AP0B", ... "AP15B": the access parameter at reader 'A' or 'B' of
// a controller.
std::string AccessParameterColumnName(int controller, char reader);

// "TXNs"
inline constexpr char kColDatestamp[] = "Datestamp";
inline constexpr char kColSystem[] = "System";
inline constexpr char kColAlarm[] = "Alarm";
inline constexpr char kColReader[] = "Reader";
inline constexpr char kColTxnCode[] = "Txn Code";

// "Users"
inline constexpr char kColUsername[] = "Username";
inline constexpr char kColPassword[] = "Password";
inline constexpr char kColAccessLevel[] = "Access Level";
inline constexpr char kColAccessText[] = "Access";  // calculated: the level's name
inline constexpr int kAccessTextSize = 30;
inline constexpr int kAccessOperator = 0;
inline constexpr int kAccessManager = 1;
inline constexpr int kAccessAdministrator = 2;

// "AccessP"
// "Day<d> TZ<z> Active", zone 1 to 5: access is allowed during the zone.
std::string TimeZoneActiveColumnName(int day, int zone);
// "Day<d> TZ12 Time" to "Day<d> TZ45 Time", break 1 to 4: the time at which
// zone b ends and zone b + 1 begins.
std::string BreakTimeColumnName(int day, int breakNumber);
inline constexpr int kNeverAllowedAccessParameter = 0;
inline constexpr int kAlwaysAllowedAccessParameter = 9;
// A break time of 23:59:59 is a break not in use.
inline constexpr char kUnusedBreakTimeText[] = "23:59:59";
inline constexpr int32_t kUnusedBreakTimeMs = (23 * 3600 + 59 * 60 + 59) * 1000;

// "Holidays"
inline constexpr char kColDate[] = "Date";
// A holiday stored in this year recurs on its day and month every year.
inline constexpr int kAnnualHolidayYear = 1900;

// ---------------------------------------------------------------------------
// Table definitions

enum class TColumnType { Integer, LargeInt, Boolean, Float, Character, Timestamp, Time, AutoInc };

struct TColumnDef {
  std::string Name;
  TColumnType Type;
  int Size = 0;  // characters of a Character column
};

struct TIndexDef {
  std::string Name;
  std::string Column;
  bool Compress = true;  // COMPRESS FULL
};

struct TTableDef {
  std::string Name;
  std::vector<TColumnDef> Columns;
  std::string PrimaryKey;              // empty: no primary key
  bool PrimaryKeyCompress = true;
  bool DropFirst = true;               // a DROP TABLE IF EXISTS precedes the CREATE
  bool Encrypted = false;              // ENCRYPTED WITH the Users-table password
  std::vector<TIndexDef> Indexes;      // in creation order
  // First rows: SQL literals in column order ("TRUE", "\"Door 0A\"", "3").
  // The script puts the site's Administrator password into the "Users" row.
  std::vector<std::vector<std::string>> Rows;
  bool RowsKeepAutoInc = false;        // the INSERTs carry NOAUTOINC

  // Column position from 0, or -1; exact, case-sensitive names.
  int ColumnIndex(std::string_view column) const;
  const TColumnDef& Column(std::string_view column) const;  // throws std::out_of_range
};

// The tables in script order: Controllers, Group1..Group5, Holders, TXNs,
// Users, AccessP, Holidays.
const std::vector<TTableDef>& SchemaTables();
// A table by name, compared without regard to case as the engine does;
// throws std::out_of_range for a name the schema does not have.
const TTableDef& SchemaTable(std::string_view name);

// The SQL text of a column's type: "INTEGER", "CHARACTER(40)", ...
std::string ColumnTypeSql(const TColumnDef& column);

// ---------------------------------------------------------------------------
// The script

// The built-in secrets of a new database. The script encrypts "Users" with
// the table password and gives the first Administrator account the default
// password; the session must be given the same table password before the
// table opens. Both are Windows-1252 engine strings.
inline constexpr char kDefaultUsersTablePassword[] = "39461";
inline constexpr char kDefaultAdministratorPassword[] = "tulip";
inline constexpr char kDefaultAdministratorName[] = "Administrator";
inline constexpr int kMaxTablePasswordLength = 15;       // the engine's limit
inline constexpr int kMaxUserPasswordLength = 20;        // "Users"."Password"

struct TSchemaSecrets {
  std::string UsersTablePassword = kDefaultUsersTablePassword;
  std::string AdministratorPassword = kDefaultAdministratorPassword;
};

// Each throws std::invalid_argument naming the problem: a table password the
// engine would refuse (blank, longer than 15 characters) or one holding a
// control character; an Administrator password longer than its column or
// holding a control character.
void CheckUsersTablePassword(std::string_view password);
void CheckAdministratorPassword(std::string_view password);
void CheckSchemaSecrets(const TSchemaSecrets& secrets);

// A string constant of the engine's SQL: the text in double quotes with every
// double quote inside doubled, so the text can never end the constant early.
std::string SqlStringLiteral(std::string_view text);

// The whole table-creation script. Lines end with CR LF. Checks the secrets
// first (CheckSchemaSecrets).
std::string CreateTablesScript(const TSchemaSecrets& secrets = {});

// The upgrade of a "Controllers" table made before the door-state columns:
// two statements, each run on its own, lines joined by a carriage return.
std::string ControllersUpgradeAlterSql();
std::string ControllersUpgradeUpdateSql();
