#include "app/data/TxnReportRows.h"

#include <QDateTime>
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

// Days since 30 December 1899 as a local date and time, to the millisecond.
QDateTime FromSerial(double days) {
  return QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(static_cast<qint64>(std::llround(days * 86400000.0)));
}

std::string Text(TDataSet* d, const char* column) {
  TField* f = d->FindField(column);
  return f && !f->IsNull() ? f->AsString() : std::string();
}

}  // namespace

TTxnReportRows::TTxnReportRows(TDataSet* txns, TDataSet* controllers) : txns_(txns), controllers_(controllers) {}

int TTxnReportRows::FieldCount() const { return fCount; }
QString TTxnReportRows::FieldName(int field) const { return kFields[field].name; }
QString TTxnReportRows::FieldCaption(int field) const { return kFields[field].caption; }
QVariant TTxnReportRows::Value(int row, int field) const { return rows_.at(row).at(field); }

QString TTxnReportRows::DisplayText(int row, int field) const {
  const QVariant& v = rows_.at(row).at(field);
  switch (field) {
    case fDatestamp: return v.toDateTime().toString("dd/MM/yyyy hh:mm:ss");
    case fDate: return v.toDate().toString("dd/MM/yyyy");
    case fTime: return v.toTime().toString("hh:mm:ss");
    default: return v.toString();
  }
}

void TTxnReportRows::Reload() {
  rows_.clear();
  std::map<int, std::pair<std::string, std::string>> readers;
  if (controllers_ && controllers_->Active()) {
    const TBookmarkData mark = controllers_->Bookmark();
    controllers_->DisableControls();
    for (controllers_->First(); !controllers_->Eof(); controllers_->Next())
      readers[controllers_->FieldByName(kColDeviceID)->AsInteger()] = {Text(controllers_, kColReaderA),
                                                                        Text(controllers_, kColReaderB)};
    if (!mark.empty()) controllers_->GotoBookmark(mark);
    controllers_->EnableControls();
  }
  if (!txns_ || !txns_->Active()) return;
  const TBookmarkData mark = txns_->Bookmark();
  txns_->DisableControls();
  for (txns_->First(); !txns_->Eof(); txns_->Next()) {
    TTxnRow r;
    r.Datestamp = txns_->FieldByName(kColDatestamp)->AsDateTime();
    r.System = txns_->FieldByName(kColSystem)->AsBoolean();
    r.Alarm = txns_->FieldByName(kColAlarm)->AsBoolean();
    if (TField* c = txns_->FieldByName(kColCardNumber); !c->IsNull()) r.CardNumber = c->AsLargeInt();
    r.DeviceID = txns_->FieldByName(kColDeviceID)->AsInteger();
    r.Reader = Text(txns_, kColReader);
    r.TxnCode = txns_->FieldByName(kColTxnCode)->AsInteger();
    r.FirstName = Text(txns_, kColFirstName);
    r.LastName = Text(txns_, kColLastName);
    if (auto it = readers.find(r.DeviceID); it != readers.end()) {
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
    rows_.push_back(std::move(row));
  }
  if (!mark.empty()) txns_->GotoBookmark(mark);
  txns_->EnableControls();
}

std::function<int64_t(const std::string&, double, double)> TransactionFilterOf(TDataModule& site,
                                                                                TTxnReportRows& rows) {
  return [&site, &rows](const std::string& where, double start, double end) {
    site.SetTransactionFilter(where, start, end);
    rows.Reload();
    return static_cast<int64_t>(rows.RowCount());
  };
}
