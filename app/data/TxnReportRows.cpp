#include "app/data/TxnReportRows.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "app/data/Transactions.h"
#include "platform/DataSet.h"
#include "platform/gui/EngineText.h"

namespace {

enum { fDatestamp, fDate, fTime, fFullName, fDescription, fDescriptionWithoutName, fFirstName, fLastName,
       fCardNumber, fLocation, fCount };

struct TFieldDef {
  const char* name;
  const char* caption;
};
constexpr TFieldDef kFields[fCount] = {
    {"Datestamp", "Date\\Time"},   {"Date", "Date"},
    {"Time", "Time"},              {"FullName", "Holder"},
    {"Description", "Event"},      {"DescriptionWithoutName", "Event"},
    {"First Name", "First Name"},  {"Last Name", "Last Name"},
    {"Card Number", "Card Number"}, {"Location", "Location"}};

// Days since 30 December 1899 as the wall-clock date and time the
// controller stamped, to the millisecond. Kept without a time zone: counted
// through local time, a stamp would move by the hours of daylight saving
// between 1899 and its date, and every row would ask the system for the
// zone's rules.
QDateTime FromSerial(double days) {
  static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
  return epoch.addMSecs(static_cast<qint64>(std::llround(days * 86400000.0)));
}

}  // namespace

TTxnReportRows::TTxnReportRows(TDataSet* txns, TDataSet* controllers)
    : TDataSetReportRows(txns, fCount), controllers_(controllers) {}

int TTxnReportRows::FieldCount() const { return fCount; }
QString TTxnReportRows::FieldName(int field) const { return kFields[field].name; }
QString TTxnReportRows::FieldCaption(int field) const { return kFields[field].caption; }
QVariant TTxnReportRows::Value(int row, int field) const { return Row(row).at(static_cast<size_t>(field)); }
bool TTxnReportRows::OrderedBy(int field) const { return field == fDatestamp || field == fDate; }

QString TTxnReportRows::DisplayText(int row, int field) const {
  const QVariant& v = Row(row).at(static_cast<size_t>(field));
  switch (field) {
    case fDatestamp: return v.toDateTime().toString("dd/MM/yyyy hh:mm:ss");
    case fDate: return v.toDate().toString("dd/MM/yyyy");
    case fTime: return v.toTime().toString("hh:mm:ss");
    default: return v.toString();
  }
}

void TTxnReportRows::Reload() {
  readerNames_.clear();
  if (controllers_ && controllers_->Active()) {
    // Sixteen rows at most; read through a cursor of their own, the
    // controllers grid's current row stays.
    if (std::unique_ptr<TDataSetRowReader> r = controllers_->CreateRowReader()) {
      TField* id = controllers_->FieldByName(kColDeviceID);
      TField* a = controllers_->FieldByName(kColReaderA);
      TField* b = controllers_->FieldByName(kColReaderB);
      auto text = [&](TField* f) {
        const TVariant v = r->FieldValue(*f);
        return v.IsEmptyOrNull() ? std::string() : v.AsString();
      };
      for (int row = 0, n = r->RowCount(); row < n; ++row)
        if (r->ReadRow(row)) readerNames_[r->FieldValue(*id).AsInteger()] = {text(a), text(b)};
    }
  }
  // The view's fields, found once for every row read until the next
  // Reload (a view closed meanwhile is not read from).
  fields_ = {};
  if (TDataSet* txns = Data(); txns && txns->Active()) {
    auto field = [&](const char* name) { return txns->FindField(name); };
    fields_ = {field(kColDatestamp), field(kColSystem), field(kColAlarm),     field(kColCardNumber),
               field(kColDeviceID),  field(kColReader), field(kColTxnCode),   field(kColFirstName),
               field(kColLastName)};
  }
  Reopen();
}

std::vector<QVariant> TTxnReportRows::ReadValues(TDataSetRowReader& cursor) const {
  const TFields& f = fields_;
  auto value = [&](TField* field) { return field ? cursor.FieldValue(*field) : TVariant(); };
  auto text = [&](TField* field) {
    const TVariant v = value(field);
    return v.IsEmptyOrNull() ? std::string() : v.AsString();
  };
  auto number = [&](TField* field) {
    const TVariant v = value(field);
    return v.IsEmptyOrNull() ? int64_t(0) : v.AsInt64();
  };
  auto flag = [&](TField* field) {
    const TVariant v = value(field);
    return !v.IsEmptyOrNull() && v.AsBoolean();
  };
  TTxnRow r;
  const TVariant stampValue = value(f.Datestamp);
  r.Datestamp = stampValue.IsEmptyOrNull() ? 0 : stampValue.AsDouble();
  r.System = flag(f.System);
  r.Alarm = flag(f.Alarm);
  if (const TVariant c = value(f.Card); !c.IsEmptyOrNull()) r.CardNumber = c.AsInt64();
  r.DeviceID = static_cast<int>(number(f.Device));
  r.Reader = text(f.Reader);
  r.TxnCode = static_cast<int>(number(f.Code));
  r.FirstName = text(f.First);
  r.LastName = text(f.Last);
  if (auto it = readerNames_.find(r.DeviceID); it != readerNames_.end()) {
    r.ReaderAName = it->second.first;
    r.ReaderBName = it->second.second;
  }
  const TTxnDisplay d = TxnDisplayFields(r);
  const QDateTime stamp = FromSerial(r.Datestamp);
  std::vector<QVariant> row(fCount);
  row[fDatestamp] = stamp;
  row[fDate] = stamp.date();
  row[fTime] = stamp.time();
  row[fFullName] = FromEngineText(d.FullName);
  row[fDescription] = FromEngineText(d.Description);
  row[fDescriptionWithoutName] = FromEngineText(d.DescriptionWithoutName);
  row[fFirstName] = FromEngineText(r.FirstName);
  row[fLastName] = FromEngineText(r.LastName);
  if (r.CardNumber) row[fCardNumber] = QVariant::fromValue<qlonglong>(*r.CardNumber);
  row[fLocation] = FromEngineText(d.Location);
  return row;
}

