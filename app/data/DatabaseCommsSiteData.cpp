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

// A work table on one of the site's tables, closed and freed with the object.
class TWork {
 public:
  TWork(TDataModule& module, const char* table) {
    if (!module.TablesOpen()) throw ESiteDataError("The database is not open");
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

TControllerRow ReadController(TZEFTARTable& t) {
  TControllerRow r;
  r.DeviceID = t.FieldByName(kColDeviceID)->AsInteger();
  for (const auto& c : kBoolColumns) r.*c.Member = t.FieldByName(c.Name)->AsBoolean();
  for (const auto& c : kIntColumns) r.*c.Member = t.FieldByName(c.Name)->AsInteger();
  for (const auto& c : kFloatColumns) r.*c.Member = t.FieldByName(c.Name)->AsFloat();
  for (const auto& c : kTextColumns) r.*c.Member = t.FieldByName(c.Name)->AsString();
  return r;
}

std::optional<int> OptionalInt(TZEFTARTable& t, const std::string& column) {
  TField* f = t.FieldByName(column);
  if (f->IsNull()) return std::nullopt;
  return f->AsInteger();
}

void SetOptional(TField* f, const std::optional<int64_t>& v) {
  if (v) f->SetAsInteger(*v);
  else f->Clear();
}

THolderRow ReadHolder(TZEFTARTable& t) {
  THolderRow r;
  r.Key = t.FieldByName(kColKey)->AsInteger();
  r.CardNumber = t.FieldByName(kColCardNumber)->AsLargeInt();
  r.Active = t.FieldByName(kColActive)->AsBoolean();
  r.Apb = t.FieldByName(kColAPB)->AsBoolean();
  r.Delete = t.FieldByName(kColDelete)->AsBoolean();
  for (int i = 0; i < kCommsControllerCount; ++i) {
    r.AccessA[i] = t.FieldByName(AccessParameterColumnName(i, 'A'))->AsInteger();
    r.AccessB[i] = t.FieldByName(AccessParameterColumnName(i, 'B'))->AsInteger();
  }
  r.Controllers = t.FieldByName(kColControllers)->AsInteger();
  r.FirstName = t.FieldByName(kColFirstName)->AsString();
  r.LastName = t.FieldByName(kColLastName)->AsString();
  for (int g = 0; g < 5; ++g) r.Groups[g] = OptionalInt(t, GroupColumnName(g + 1));
  return r;
}

int32_t MsOfDay(double dateTime) {
  const double day = std::floor(dateTime);
  auto ms = static_cast<int32_t>(std::llround((dateTime - day) * 86400000.0));
  return ms >= 86400000 ? 86400000 - 1 : ms;
}

TAccessParameterRow ReadAccessParameter(TZEFTARTable& t) {
  TAccessParameterRow r;
  r.Key = t.FieldByName(kColKey)->AsInteger();
  r.Controllers = t.FieldByName(kColControllers)->AsInteger();
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 1; z <= kTimeZones; ++z) r.ZoneActive[d][z - 1] = t.FieldByName(TimeZoneActiveColumnName(d, z))->AsBoolean();
    for (int b = 1; b <= kBreakTimes; ++b) {
      TField* f = t.FieldByName(BreakTimeColumnName(d, b));
      // An empty break is one not in use.
      r.BreakTimeMs[d][b - 1] = f->IsNull() ? (23 * 3600 + 59 * 60 + 59) * 1000 : MsOfDay(f->AsDateTime());
    }
  }
  return r;
}

template <typename Row, typename Read, typename Key>
std::vector<Row> ReadAll(TDataModule& module, const char* table, Read read, Key key) {
  try {
    TWork t(module, table);
    std::vector<Row> rows;
    for (t->First(); !t->Eof(); t->Next()) rows.push_back(read(*t));
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    return rows;
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

// Runs f on the row whose column holds value; false when there is none.
bool EditRow(TDataModule& module, const char* table, const char* column, int64_t value,
             const std::function<void(TZEFTARTable&)>& f) {
  try {
    TWork t(module, table);
    if (!t.Find(column, value)) return false;
    f(*t);
    return true;
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}

}  // namespace

std::vector<TControllerRow> TDatabaseCommsSiteData::Controllers() {
  return ReadAll<TControllerRow>(Module_, kTableControllers, ReadController,
                                 [](const TControllerRow& r) { return r.DeviceID; });
}

std::optional<TControllerRow> TDatabaseCommsSiteData::FindController(int deviceId) {
  std::optional<TControllerRow> found;
  EditRow(Module_, kTableControllers, kColDeviceID, deviceId, [&](TZEFTARTable& t) { found = ReadController(t); });
  return found;
}

bool TDatabaseCommsSiteData::UpdateController(const TControllerRow& row) {
  return EditRow(Module_, kTableControllers, kColDeviceID, row.DeviceID, [&](TZEFTARTable& t) {
    t.Edit();
    try {
      for (const auto& c : kBoolColumns) t.FieldByName(c.Name)->SetAsBoolean(row.*c.Member);
      for (const auto& c : kIntColumns) t.FieldByName(c.Name)->SetAsInteger(row.*c.Member);
      for (const auto& c : kFloatColumns) t.FieldByName(c.Name)->SetAsFloat(row.*c.Member);
      for (const auto& c : kTextColumns) t.FieldByName(c.Name)->SetAsString(row.*c.Member);
      t.Post();
    } catch (...) {
      t.Cancel();
      throw;
    }
  });
}

std::vector<THolderRow> TDatabaseCommsSiteData::Holders() {
  return ReadAll<THolderRow>(Module_, kTableHolders, ReadHolder, [](const THolderRow& r) { return r.Key; });
}

std::optional<THolderRow> TDatabaseCommsSiteData::FindHolder(int key) {
  std::optional<THolderRow> found;
  EditRow(Module_, kTableHolders, kColKey, key, [&](TZEFTARTable& t) { found = ReadHolder(t); });
  return found;
}

bool TDatabaseCommsSiteData::SetHolderControllers(int key, int32_t mask) {
  return EditRow(Module_, kTableHolders, kColKey, key, [&](TZEFTARTable& t) {
    t.Edit();
    t.FieldByName(kColControllers)->SetAsInteger(mask);
    t.Post();
  });
}

bool TDatabaseCommsSiteData::DeleteHolder(int key) {
  return EditRow(Module_, kTableHolders, kColKey, key, [](TZEFTARTable& t) { t.Delete(); });
}

std::vector<TAccessParameterRow> TDatabaseCommsSiteData::AccessParameters() {
  return ReadAll<TAccessParameterRow>(Module_, kTableAccessP, ReadAccessParameter,
                                      [](const TAccessParameterRow& r) { return r.Key; });
}

bool TDatabaseCommsSiteData::SetAccessParameterControllers(int key, int32_t mask) {
  return EditRow(Module_, kTableAccessP, kColKey, key, [&](TZEFTARTable& t) {
    t.Edit();
    t.FieldByName(kColControllers)->SetAsInteger(mask);
    t.Post();
  });
}

std::vector<TCalendarDate> TDatabaseCommsSiteData::Holidays() {
  return ReadAll<TCalendarDate>(
      Module_, kTableHolidays,
      [](TZEFTARTable& t) {
        TCalendarDate d;
        DecodeDateValue(std::floor(t.FieldByName(kColDate)->AsDateTime()), d.Year, d.Month, d.Day);
        return d;
      },
      [](const TCalendarDate& d) { return d; });
}

void TDatabaseCommsSiteData::AppendTransaction(const TTransactionRow& row) {
  try {
    TWork t(Module_, kTableTXNs);
    t->Append();
    try {
      const TDateStamp& s = row.Datestamp;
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
      for (int g = 0; g < 5; ++g)
        SetOptional(t->FieldByName(GroupColumnName(g + 1)),
                    row.Groups[g] ? std::optional<int64_t>(*row.Groups[g]) : std::nullopt);
      t->Post();
    } catch (...) {
      t->Cancel();
      throw;
    }
  } catch (const ESiteDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw ESiteDataError(e.what());
  }
}
