/*
 * Carries controllers, holders, access parameters, holidays and transactions between plain row
 * structs and the site's tables. Reads and writes run inside Guarded, which turns engine failures
 * into ESiteDataError, and get their table from Work, which opens it on first use and keeps it in
 * Open_. From there ReadAll walks a whole table, while EditRow finds one row by key. Calls on the
 * same table share one cursor, so none may count on where an earlier one left it. The module's
 * closing listener drops the kept tables, and the next call to Work opens them anew.
 */
#include "app/data/DatabaseCommsSiteData.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "db/base/EngineUtils.h"
#include "db/components/ZEFTARTable.h"
#include "platform/Component.h"

namespace {

// Every column of a Controllers row the communications read or write.
struct TBoolColumn { const char* Name; bool TControllerRow::*Member; };
struct TIntColumn { const char* Name; int TControllerRow::*Member; };
struct TFloatColumn { const char* Name; double TControllerRow::*Member; };
struct TTextColumn { const char* Name; std::string TControllerRow::*Member; };

// ReadController and UpdateController both go through these lists, so a column added to one is
// read and written alike. DeviceID is in none of them: it is the key a row is found by, and an
// update does not write it.
constexpr TBoolColumn kBoolColumns[] = {
    {kColActive, &TControllerRow::Active},
    {kColCfgRequired, &TControllerRow::CfgRequired},
    {kColHolidaysRequired, &TControllerRow::HolidaysRequired},
    {kColDateTimeRequired, &TControllerRow::DateTimeRequired},
    {kColDeleteHolders, &TControllerRow::DeleteHolders},
    {kColDoorASwitch, &TControllerRow::DoorASwitch},
    {kColDoorBSwitch, &TControllerRow::DoorBSwitch},
    {kColReaderAAPB, &TControllerRow::ReaderAApb},
    {kColReaderBAPB, &TControllerRow::ReaderBApb},
    {kColDoorAForced, &TControllerRow::DoorAForced},
    {kColDoorBForced, &TControllerRow::DoorBForced},
    {kColDoorALeft, &TControllerRow::DoorALeft},
    {kColDoorBLeft, &TControllerRow::DoorBLeft},
    {kColReaderAAlarmBeep, &TControllerRow::ReaderAAlarmBeep},
    {kColReaderBAlarmBeep, &TControllerRow::ReaderBAlarmBeep},
    {kColReaderADenied, &TControllerRow::ReaderADenied},
    {kColReaderBDenied, &TControllerRow::ReaderBDenied},
    {kColReaderAAccess, &TControllerRow::ReaderAAccess},
    {kColReaderBAccess, &TControllerRow::ReaderBAccess},
    {kColTimeMaster, &TControllerRow::TimeMaster},
};
constexpr TIntColumn kIntColumns[] = {
    {kColReaderAAPBTime, &TControllerRow::ReaderAApbTime},
    {kColReaderBAPBTime, &TControllerRow::ReaderBApbTime},
    {kColDoorAAllowedOpen, &TControllerRow::DoorAAllowedOpen},
    {kColDoorALeftOpen, &TControllerRow::DoorALeftOpen},
    {kColDoorBAllowedOpen, &TControllerRow::DoorBAllowedOpen},
    {kColDoorBLeftOpen, &TControllerRow::DoorBLeftOpen},
    {kColDoors, &TControllerRow::Doors},
    {kColAPBType, &TControllerRow::APBType},
    {kColOCTPulseTime, &TControllerRow::OctPulseTime},
    {kColDoorAState, &TControllerRow::DoorAState},
    {kColDoorBState, &TControllerRow::DoorBState},
    {kColMemory, &TControllerRow::Memory},
};
constexpr TFloatColumn kFloatColumns[] = {
    {kColDoorAStrikeTime, &TControllerRow::DoorAStrikeTime},
    {kColDoorAOpenDelay, &TControllerRow::DoorAOpenDelay},
    {kColDoorBStrikeTime, &TControllerRow::DoorBStrikeTime},
    {kColDoorBOpenDelay, &TControllerRow::DoorBOpenDelay},
};
constexpr TTextColumn kTextColumns[] = {
    {kColDoorARelay, &TControllerRow::DoorARelay},
    {kColDoorBRelay, &TControllerRow::DoorBRelay},
    {kColVersion, &TControllerRow::Version},
};

}  // namespace

// A work table on one of the site's tables, closed and freed with the object.
class TWorkTable {
 public:
  explicit TWorkTable(const char* table) {
    // Owner_ is fully built before this body runs, so if Open throws, Owner_ is still destroyed
    // and frees the table with it.
    T_ = new TZEFTARTable(&Owner_);
    T_->SetDatabaseName(kSiteDatabaseName);
    T_->SetTableName(table);
    T_->Open();
  }
  TZEFTARTable* operator->() const { return T_; }
  TZEFTARTable& operator*() const { return *T_; }
  // Through the table's index on the column (each keyed column the
  // communications look up is its table's primary key), so finding a row
  // costs the same for the first holder as for the last.
  bool Find(const char* column, int64_t value) { return T_->Locate(column, TVariant::Integer(value), 0); }

 private:
  TComponent Owner_{nullptr};
  TZEFTARTable* T_ = nullptr;
};

namespace {

TControllerRow ReadController(TZEFTARTable& t) {
  TControllerRow r;
  r.DeviceID = t.FieldByName(kColDeviceID)->AsInteger();
  for (const auto& c : kBoolColumns) r.*c.Member = t.FieldByName(c.Name)->AsBoolean();
  for (const auto& c : kIntColumns) r.*c.Member = t.FieldByName(c.Name)->AsInteger();
  for (const auto& c : kFloatColumns) r.*c.Member = t.FieldByName(c.Name)->AsFloat();
  for (const auto& c : kTextColumns) r.*c.Member = t.FieldByName(c.Name)->AsString();
  return r;
}

// No value is stored as null and not as 0, so a transaction without a card or group stays distinct
// from one whose number is 0.
void SetOptional(TField* f, const std::optional<int64_t>& v) {
  if (v) f->SetAsInteger(*v);
  else f->Clear();
}

// A holder row's fields, found by name once for a walk of the table: the
// names cost more to look up than the values to read (some forty a row).
struct THolderFields {
  // The fields belong to the table and give the values of whatever row its cursor is on, so one
  // set serves a whole walk. It must not be used once the table is closed.
  explicit THolderFields(TZEFTARTable& t)
      : Key(t.FieldByName(kColKey)),
        CardNumber(t.FieldByName(kColCardNumber)),
        Active(t.FieldByName(kColActive)),
        Apb(t.FieldByName(kColAPB)),
        Delete(t.FieldByName(kColDelete)),
        Controllers(t.FieldByName(kColControllers)),
        FirstName(t.FieldByName(kColFirstName)),
        LastName(t.FieldByName(kColLastName)) {
    for (int i = 0; i < kCommsControllerCount; ++i) {
      AccessA[i] = t.FieldByName(AccessParameterColumnName(i, 'A'));
      AccessB[i] = t.FieldByName(AccessParameterColumnName(i, 'B'));
    }
    // Column names count groups from 1 and the array from 0: Groups[0] holds the column of group
    // 1.
    for (int g = 0; g < 5; ++g) Groups[g] = t.FieldByName(GroupColumnName(g + 1));
  }

  TField* Key;
  TField* CardNumber;
  TField* Active;
  TField* Apb;
  TField* Delete;
  TField* Controllers;
  TField* FirstName;
  TField* LastName;
  TField* AccessA[kCommsControllerCount];
  TField* AccessB[kCommsControllerCount];
  TField* Groups[5];
};

THolderRow ReadHolder(const THolderFields& f) {
  THolderRow r;
  r.Key = f.Key->AsInteger();
  // Read as a 64-bit value, since a card number may be larger than an int holds.
  r.CardNumber = f.CardNumber->AsLargeInt();
  r.Active = f.Active->AsBoolean();
  r.Apb = f.Apb->AsBoolean();
  r.Delete = f.Delete->AsBoolean();
  for (int i = 0; i < kCommsControllerCount; ++i) {
    r.AccessA[i] = f.AccessA[i]->AsInteger();
    r.AccessB[i] = f.AccessB[i]->AsInteger();
  }
  r.Controllers = f.Controllers->AsInteger();
  r.FirstName = f.FirstName->AsString();
  r.LastName = f.LastName->AsString();
  // A null group becomes nullopt, which keeps it apart from a group stored as 0.
  for (int g = 0; g < 5; ++g)
    r.Groups[g] = f.Groups[g]->IsNull() ? std::nullopt : std::optional<int>(f.Groups[g]->AsInteger());
  return r;
}

// Looks up all the field names for a single row, which suits FindHolder; a walk should build
// THolderFields once and use the overload above.
THolderRow ReadHolder(TZEFTARTable& t) { return ReadHolder(THolderFields(t)); }

// The whole part of the value is the day and the fraction the time: 45000.25 leaves 0.25, which
// gives 21600000 ms, or 06:00.
int32_t MsOfDay(double dateTime) {
  const double day = std::floor(dateTime);
  auto ms = static_cast<int32_t>(std::llround((dateTime - day) * 86400000.0));
  // Rounding can carry a time just short of midnight up to 86400000, which is already the next
  // day; it is held at 86399999, the last millisecond of this one.
  return ms >= 86400000 ? 86400000 - 1 : ms;
}

TAccessParameterRow ReadAccessParameter(TZEFTARTable& t) {
  TAccessParameterRow r;
  r.Key = t.FieldByName(kColKey)->AsInteger();
  r.Controllers = t.FieldByName(kColControllers)->AsInteger();
  // Days are counted from 0 in both the column names and the arrays, but zones and breaks from 1
  // in the names, hence the z - 1 and b - 1.
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 1; z <= kTimeZones; ++z) r.ZoneActive[d][z - 1] = t.FieldByName(TimeZoneActiveColumnName(d, z))->AsBoolean();
    for (int b = 1; b <= kBreakTimes; ++b) {
      // A null break reads as 23:59:59, that is 86399000 ms, while a break stored at midnight
      // reads as 0, so the two are not confused.
      TField* f = t.FieldByName(BreakTimeColumnName(d, b));
      // An empty break is one not in use.
      r.BreakTimeMs[d][b - 1] = f->IsNull() ? (23 * 3600 + 59 * 60 + 59) * 1000 : MsOfDay(f->AsDateTime());
    }
  }
  return r;
}

// Engine failures reach the sequencer as the store's own.
template <typename F>
auto Guarded(F f) {
  try {
    // Also serves a function that returns nothing, as in AppendTransaction.
    return f();
  } catch (const ESiteDataError&) {
    // Caught ahead of the general case so that an error already of the store's kind, such as the
    // one Work throws, passes through unchanged.
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

template <typename Row, typename Read, typename Key>
std::vector<Row> ReadAll(TWorkTable& t, Read read, Key key) {
  std::vector<Row> rows;
  for (t->First(); !t->Eof(); t->Next()) rows.push_back(read(*t));
  // Rows come out by ascending key whatever order the table is walked in; rows with equal keys are
  // all kept, in the order they were read.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  return rows;
}

// Runs f on the row whose column holds value; false when there is none.
bool EditRow(TWorkTable& t, const char* column, int64_t value, const std::function<void(TZEFTARTable&)>& f) {
  // Finding the row moves the table's cursor onto it. The row is not put in edit here, so f may
  // just read it, as FindController does, or delete it; a change goes through PostEdit.
  if (!t.Find(column, value)) return false;
  f(*t);
  return true;
}

// Puts the row in edit, lets set fill its fields and posts it; a refused
// post leaves the row as it was.
void PostEdit(TZEFTARTable& t, const std::function<void()>& set) {
  t.Edit();
  try {
    set();
    t.Post();
  } catch (...) {
    // The table stays open for later calls, so it must not be left in edit with half-set fields.
    t.Cancel();
    throw;
  }
}

// Sets the controllers mask of the row with the key; false when none.
bool SetControllersMask(TWorkTable& table, int key, int32_t mask) {
  // Only the mask is set, so the row's other columns keep what the table holds.
  return EditRow(table, kColKey, key, [&](TZEFTARTable& t) {
    PostEdit(t, [&] { t.FieldByName(kColControllers)->SetAsInteger(mask); });
  });
}

}  // namespace

TDatabaseCommsSiteData::TDatabaseCommsSiteData(TDataModule& module) : Module_(module) {
  // The listener holds this object's address, so the destructor has to remove it, and the module
  // must outlive the object. No table is opened yet.
  ClosingListener_ = Module_.AddTablesClosingListener([this] { CloseTables(); });
}

TDatabaseCommsSiteData::~TDatabaseCommsSiteData() {
  Module_.RemoveTablesClosingListener(ClosingListener_);
  CloseTables();
}

TWorkTable& TDatabaseCommsSiteData::Work(const char* table) {
  if (!Module_.TablesOpen()) {
    // Tables kept from before the database closed are dropped, so that a later call opens fresh
    // ones.
    CloseTables();
    throw ESiteDataError("The database is not open");
  }
  // The lookup adds an empty entry for a table not yet opened; if opening fails, the entry is
  // erased again, so Open_ holds only open tables.
  std::unique_ptr<TWorkTable>& t = Open_[table];
  if (!t) {
    try {
      t = std::make_unique<TWorkTable>(table);
    } catch (...) {
      Open_.erase(table);
      throw;
    }
    // Counts successful openings only, not calls answered by a table already open.
    ++Openings_;
  }
  return *t;
}

// Ends every reference Work has handed out, along with fields taken from those tables, so callers
// fetch the table anew in each operation.
void TDatabaseCommsSiteData::CloseTables() { Open_.clear(); }

std::vector<TControllerRow> TDatabaseCommsSiteData::Controllers() {
  return Guarded([&] {
    return ReadAll<TControllerRow>(Work(kTableControllers), ReadController,
                                   [](const TControllerRow& r) { return r.DeviceID; });
  });
}

std::optional<TControllerRow> TDatabaseCommsSiteData::FindController(int deviceId) {
  return Guarded([&] {
    std::optional<TControllerRow> found;
    EditRow(Work(kTableControllers), kColDeviceID, deviceId, [&](TZEFTARTable& t) { found = ReadController(t); });
    return found;
  });
}

// Writes all the listed columns in one post, not just those that differ: a row read earlier and
// passed back overwrites whatever was changed in between. Answers false when no row has that
// DeviceID.
bool TDatabaseCommsSiteData::UpdateController(const TControllerRow& row) {
  return Guarded([&] {
    return EditRow(Work(kTableControllers), kColDeviceID, row.DeviceID, [&](TZEFTARTable& t) {
      PostEdit(t, [&] {
        for (const auto& c : kBoolColumns) t.FieldByName(c.Name)->SetAsBoolean(row.*c.Member);
        for (const auto& c : kIntColumns) t.FieldByName(c.Name)->SetAsInteger(row.*c.Member);
        for (const auto& c : kFloatColumns) t.FieldByName(c.Name)->SetAsFloat(row.*c.Member);
        for (const auto& c : kTextColumns) t.FieldByName(c.Name)->SetAsString(row.*c.Member);
      });
    });
  });
}

std::vector<THolderRow> TDatabaseCommsSiteData::Holders() {
  return Guarded([&] {
    TWorkTable& t = Work(kTableHolders);
    const THolderFields fields(*t);
    // The reader ignores its argument because the fields already follow the cursor of this same
    // table.
    return ReadAll<THolderRow>(t, [&](TZEFTARTable&) { return ReadHolder(fields); },
                               [](const THolderRow& r) { return r.Key; });
  });
}

std::optional<THolderRow> TDatabaseCommsSiteData::FindHolder(int key) {
  return Guarded([&] {
    std::optional<THolderRow> found;
    EditRow(Work(kTableHolders), kColKey, key, [&](TZEFTARTable& t) { found = ReadHolder(t); });
    return found;
  });
}

bool TDatabaseCommsSiteData::SetHolderControllers(int key, int32_t mask) {
  return Guarded([&] {
    return SetControllersMask(Work(kTableHolders), key, mask);
  });
}

bool TDatabaseCommsSiteData::DeleteHolder(int key) {
  // The row itself is removed, whatever its Delete flag says; false means there was no such
  // holder.
  return Guarded(
      [&] { return EditRow(Work(kTableHolders), kColKey, key, [](TZEFTARTable& t) { t.Delete(); }); });
}

std::vector<TAccessParameterRow> TDatabaseCommsSiteData::AccessParameters() {
  return Guarded([&] {
    return ReadAll<TAccessParameterRow>(Work(kTableAccessP), ReadAccessParameter,
                                        [](const TAccessParameterRow& r) { return r.Key; });
  });
}

bool TDatabaseCommsSiteData::SetAccessParameterControllers(int key, int32_t mask) {
  return Guarded([&] {
    return SetControllersMask(Work(kTableAccessP), key, mask);
  });
}

std::vector<TCalendarDate> TDatabaseCommsSiteData::Holidays() {
  return Guarded([&] {
    return ReadAll<TCalendarDate>(
        Work(kTableHolidays),
        [](TZEFTARTable& t) {
          TCalendarDate d;
          // The time of day is cut off first, so only the calendar date counts. Two rows on one
          // date both stay in the list.
          DecodeDateValue(std::floor(t.FieldByName(kColDate)->AsDateTime()), d.Year, d.Month, d.Day);
          return d;
        },
        [](const TCalendarDate& d) { return d; });
  });
}

void TDatabaseCommsSiteData::AppendTransaction(const TTransactionRow& row) {
  Guarded([&] {
    TWorkTable& t = Work(kTableTXNs);
    t->Append();
    try {
      const TDateStamp& s = row.Datestamp;
      // The date gives the whole days and the time a fraction: 18:30:15 is 66615 seconds, and
      // 66615 / 86400.0 is about 0.771. The divisor has to be floating point, as an integer
      // division would always give 0.
      t->FieldByName(kColDatestamp)
          ->SetAsDateTime(EncodeDateValue(s.Date.Year, s.Date.Month, s.Date.Day) +
                          (s.Hour * 3600 + s.Minute * 60 + s.Second) / 86400.0);
      t->FieldByName(kColTxnCode)->SetAsInteger(row.TxnCode);
      t->FieldByName(kColSystem)->SetAsBoolean(row.System);
      t->FieldByName(kColAlarm)->SetAsBoolean(row.Alarm);
      t->FieldByName(kColReader)->SetAsString(row.Reader);
      t->FieldByName(kColDeviceID)->SetAsInteger(row.DeviceID);
      SetOptional(t->FieldByName(kColCardNumber), row.CardNumber);
      t->FieldByName(kColFirstName)->SetAsString(row.FirstName);
      t->FieldByName(kColLastName)->SetAsString(row.LastName);
      // The optional int is widened by hand to the type SetOptional takes, an absent group staying
      // absent and so stored as null.
      for (int g = 0; g < 5; ++g)
        SetOptional(t->FieldByName(GroupColumnName(g + 1)),
                    row.Groups[g] ? std::optional<int64_t>(*row.Groups[g]) : std::nullopt);
      t->Post();
    } catch (...) {
      // Discards the half-filled new row, so the kept table is ready for the next transaction; the
      // error still reaches the caller.
      t->Cancel();
      throw;
    }
  });
}
