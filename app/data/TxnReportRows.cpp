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

// A row past the end, or one the view no longer has.
const std::vector<QVariant>& EmptyRow() {
  static const std::vector<QVariant> empty(fCount);
  return empty;
}


}  // namespace

// Follows the transaction view: its cursor, and so the second one the rows
// are read through, goes when the view closes (a refilter, a logout, a
// restore); blocks read before a refresh may be out of date.
class TTxnReportRows::TLink : public TDataLink {
 public:
  explicit TLink(TTxnReportRows& rows) : rows_(rows) {}

 protected:
  void ActiveChanged() override {
    rows_.Forget();
    rows_.reader_.reset();
    // A view destroyed (its module's components dropped) is let go of. One
    // opened again is read from at the next Reload, which counts its rows.
    rows_.txns_ = DataSet();
  }
  void DataSetChanged() override { rows_.Forget(); }
  void LayoutChanged() override { rows_.Forget(); }
  // Moving the view's current row changes no row.
  void DataSetScrolled(int) override {}
  void RecordChanged(TField*) override {}

 private:
  TTxnReportRows& rows_;
};

TTxnReportRows::TTxnReportRows(TDataSet* txns, TDataSet* controllers)
    : txns_(txns), controllers_(controllers), source_(std::make_unique<TDataSource>()),
      link_(std::make_unique<TLink>(*this)) {
  if (txns_) {
    source_->SetDataSet(txns_);
    link_->SetDataSource(source_.get());
  }
}

TTxnReportRows::~TTxnReportRows() {
  link_->SetDataSource(nullptr);
  reader_.reset();
}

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

int TTxnReportRows::CachedRows() const {
  int n = 0;
  for (const TBlock& b : blocks_) n += static_cast<int>(b.Rows.size());
  return n;
}

void TTxnReportRows::Forget() { blocks_.clear(); }

void TTxnReportRows::Reload() {
  Forget();
  count_ = 0;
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
  if (!txns_ || !txns_->Active()) {
    reader_.reset();
    return;
  }
  // A fresh cursor: the one before may stand on a view since refreshed.
  reader_ = txns_->CreateRowReader();
  count_ = reader_ ? reader_->RowCount() : 0;
}

const std::vector<QVariant>& TTxnReportRows::Row(int row) const {
  if (row < 0 || row >= count_ || !reader_) return EmptyRow();
  const int first = row - row % kBlockRows;
  TBlock* block = nullptr;
  for (TBlock& b : blocks_)
    if (b.First == first) block = &b;
  if (!block) {
    if (static_cast<int>(blocks_.size()) < kCachedBlocks) {
      block = &blocks_.emplace_back();
    } else {
      // The block used longest ago makes room.
      block = &*std::min_element(blocks_.begin(), blocks_.end(),
                                 [](const TBlock& x, const TBlock& y) { return x.Used < y.Used; });
    }
    block->First = first;
    try {
      ReadBlock(*block);
    } catch (const std::exception&) {
      // A row the engine cannot read now (a damaged record, a table closed
      // under the view) shows empty; painting must go on.
    }
  }
  block->Used = ++uses_;
  const size_t at = static_cast<size_t>(row - first);
  return at < block->Rows.size() ? block->Rows[at] : EmptyRow();
}

void TTxnReportRows::ReadBlock(TBlock& block) const {
  block.Rows.clear();
  auto field = [&](const char* name) { return txns_->FindField(name); };
  TField* const datestamp = field(kColDatestamp);
  TField* const system = field(kColSystem);
  TField* const alarm = field(kColAlarm);
  TField* const card = field(kColCardNumber);
  TField* const device = field(kColDeviceID);
  TField* const reader = field(kColReader);
  TField* const code = field(kColTxnCode);
  TField* const first = field(kColFirstName);
  TField* const last = field(kColLastName);
  auto value = [&](TField* f) { return f ? reader_->FieldValue(*f) : TVariant(); };
  auto text = [&](TField* f) {
    const TVariant v = value(f);
    return v.IsEmptyOrNull() ? std::string() : v.AsString();
  };
  auto number = [&](TField* f) {
    const TVariant v = value(f);
    return v.IsEmptyOrNull() ? int64_t(0) : v.AsInt64();
  };
  auto flag = [&](TField* f) {
    const TVariant v = value(f);
    return !v.IsEmptyOrNull() && v.AsBoolean();
  };
  const int end = std::min(count_, block.First + kBlockRows);
  block.Rows.reserve(static_cast<size_t>(end - block.First));
  for (int at = block.First; at < end; ++at) {
    // A row gone since the count was taken (a truncation) reads as empty,
    // and so does every row after it in the block.
    if (!reader_->ReadRow(at)) break;
    TTxnRow r;
    const TVariant stampValue = value(datestamp);
    r.Datestamp = stampValue.IsEmptyOrNull() ? 0 : stampValue.AsDouble();
    r.System = flag(system);
    r.Alarm = flag(alarm);
    if (const TVariant c = value(card); !c.IsEmptyOrNull()) r.CardNumber = c.AsInt64();
    r.DeviceID = static_cast<int>(number(device));
    r.Reader = text(reader);
    r.TxnCode = static_cast<int>(number(code));
    r.FirstName = text(first);
    r.LastName = text(last);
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
    block.Rows.push_back(std::move(row));
  }
}

