#include "app/data/TxnReportRows.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

TTxnRow TTxnReportRows::ReadTxnRow(TDataSetRowReader& cursor, unsigned needs) const {
  const TFields& f = fields_;
  auto value = [&](TField* field, unsigned need) {
    return field && (needs & need) ? cursor.FieldValue(*field) : TVariant();
  };
  auto text = [&](TField* field, unsigned need) {
    const TVariant v = value(field, need);
    return v.IsEmptyOrNull() ? std::string() : v.AsString();
  };
  auto number = [&](TField* field, unsigned need) {
    const TVariant v = value(field, need);
    return v.IsEmptyOrNull() ? int64_t(0) : v.AsInt64();
  };
  auto flag = [&](TField* field, unsigned need) {
    const TVariant v = value(field, need);
    return !v.IsEmptyOrNull() && v.AsBoolean();
  };
  TTxnRow r;
  const TVariant stampValue = value(f.Datestamp, kNeedsStamp);
  r.Datestamp = stampValue.IsEmptyOrNull() ? 0 : stampValue.AsDouble();
  r.System = flag(f.System, kNeedsSystem);
  r.Alarm = flag(f.Alarm, kNeedsAlarm);
  if (const TVariant c = value(f.Card, kNeedsCard); !c.IsEmptyOrNull()) r.CardNumber = c.AsInt64();
  r.DeviceID = static_cast<int>(number(f.Device, kNeedsDevice));
  r.Reader = text(f.Reader, kNeedsReader);
  r.TxnCode = static_cast<int>(number(f.Code, kNeedsCode));
  r.FirstName = text(f.First, kNeedsFirst);
  r.LastName = text(f.Last, kNeedsLast);
  // The reader's names only where the place is asked for.
  const auto it = needs & kNeedsReader ? readerNames_.find(r.DeviceID) : readerNames_.end();
  if (it != readerNames_.end()) {
    r.ReaderAName = it->second.first;
    r.ReaderBName = it->second.second;
  }
  return r;
}

QVariant TTxnReportRows::ValueOf(const TTxnRow& r, const TTxnDisplay& d, int field) {
  switch (field) {
    case fDatestamp: return FromSerial(r.Datestamp);
    case fDate: return FromSerial(r.Datestamp).date();
    case fTime: return FromSerial(r.Datestamp).time();
    case fFullName: return FromEngineText(d.FullName);
    case fDescription: return FromEngineText(d.Description);
    case fDescriptionWithoutName: return FromEngineText(d.DescriptionWithoutName);
    case fFirstName: return FromEngineText(r.FirstName);
    case fLastName: return FromEngineText(r.LastName);
    case fCardNumber: return r.CardNumber ? QVariant::fromValue<qlonglong>(*r.CardNumber) : QVariant();
    case fLocation: return FromEngineText(d.Location);
    default: return {};
  }
}

std::vector<QVariant> TTxnReportRows::ReadValues(TDataSetRowReader& cursor) const {
  const TTxnRow r = ReadTxnRow(cursor, kNeedsAll);
  const TTxnDisplay d = TxnDisplayFields(r);
  std::vector<QVariant> row(fCount);
  for (int field = 0; field < fCount; ++field) row[static_cast<size_t>(field)] = ValueOf(r, d, field);
  return row;
}

namespace {

// The columns of the view each field's value is made of.
unsigned NeedsOf(int field) {
  constexpr unsigned kName = TTxnReportRows::kNeedsSystem | TTxnReportRows::kNeedsAlarm | TTxnReportRows::kNeedsCard |
                             TTxnReportRows::kNeedsFirst | TTxnReportRows::kNeedsLast;
  switch (field) {
    case fDatestamp:
    case fDate:
    case fTime: return TTxnReportRows::kNeedsStamp;
    case fFullName: return kName;
    case fDescription: return kName | TTxnReportRows::kNeedsCode;
    case fDescriptionWithoutName: return TTxnReportRows::kNeedsCode;
    case fFirstName: return TTxnReportRows::kNeedsFirst;
    case fLastName: return TTxnReportRows::kNeedsLast;
    case fCardNumber: return TTxnReportRows::kNeedsCard;
    case fLocation:
      return TTxnReportRows::kNeedsSystem | TTxnReportRows::kNeedsDevice | TTxnReportRows::kNeedsReader;
    default: return 0;
  }
}

// The stamp to the millisecond, as FromSerial counts it.
int64_t StampMs(double days) { return std::llround(days * 86400000.0); }

template <typename T>
void AppendBytes(std::string& key, T value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendText(std::string& key, const std::string& text) {
  AppendBytes(key, static_cast<uint32_t>(text.size()));
  key += text;
}

// Bytes that are equal exactly when the field's value of the two rows is:
// what the value is made of, not the value itself, so that a row's value is
// made only the first time it is met.
void AppendKey(std::string& key, int field, const TTxnRow& r) {
  constexpr int64_t kDayMs = 86400000;
  auto name = [&] {
    if (r.System || r.Alarm) {
      key += r.System ? 'S' : 'A';
      return;
    }
    key += 'N';
    AppendText(key, r.FirstName);
    AppendText(key, r.LastName);
    // A row without a name is named by its card.
    if (r.FirstName.empty() && r.LastName.empty()) AppendBytes(key, r.CardNumber.value_or(0));
  };
  switch (field) {
    case fDatestamp: AppendBytes(key, StampMs(r.Datestamp)); break;
    case fDate: {
      const int64_t ms = StampMs(r.Datestamp);
      AppendBytes(key, ms / kDayMs - (ms % kDayMs < 0 ? 1 : 0));
      break;
    }
    case fTime: {
      const int64_t ms = StampMs(r.Datestamp) % kDayMs;
      AppendBytes(key, ms < 0 ? ms + kDayMs : ms);
      break;
    }
    case fFullName: name(); break;
    case fDescription:
      AppendBytes(key, r.TxnCode);
      name();
      break;
    case fDescriptionWithoutName: AppendBytes(key, r.TxnCode); break;
    case fFirstName: key += r.FirstName; break;
    case fLastName: key += r.LastName; break;
    case fCardNumber:
      key += r.CardNumber ? 'C' : '-';
      if (r.CardNumber) AppendBytes(key, *r.CardNumber);
      break;
    case fLocation:
      key += r.System ? 'S' : r.Reader == "A" ? 'A' : 'B';
      AppendBytes(key, r.DeviceID);
      break;
    default: break;
  }
}

struct TViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};

// One field's values as the walk meets them: each distinct value made and
// kept once.
struct TFieldReader {
  int field = -1;
  TReportFieldValues* into = nullptr;
  // By what the value is made of, and by the bytes of the columns read
  // (looked up by a view of the row's bytes, without a copy).
  std::unordered_map<std::string, uint32_t> ids;
  std::unordered_map<std::string, uint32_t, TViewHash, std::equal_to<>> rowIds;
  // The columns read (their places in the walk's list) the value is made of.
  std::vector<size_t> columns;
  std::string last;
  uint32_t lastId = 0;
  bool hasLast = false;
  uint32_t nullId = 0;
  bool hasNull = false;
};

}  // namespace

TReportRows::TReadResult TTxnReportRows::ReadFieldValues(const std::vector<int>& fields,
                                                        std::vector<TReportFieldValues>& into,
                                                        const TReadStep& step) const {
  into.assign(fields.size(), {});
  unsigned needs = 0;
  std::vector<TFieldReader> readers(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] < 0 || fields[i] >= fCount) return TReadResult::kNotRead;
    needs |= NeedsOf(fields[i]);
    readers[i].field = fields[i];
    readers[i].into = &into[i];
    into[i].ids.assign(static_cast<size_t>(RowCount()), 0);
  }
  // The columns read of each row, as their bytes: a row whose columns hold
  // the bytes of one met before has its value, which is then not made
  // again (a value is made from a row read as the view reads it).
  struct TColumn {
    TField* field;
    unsigned need;
    bool text;
    size_t size;
    size_t from = 0;  // its place in the row's bytes
    size_t length = 0;
  };
  std::vector<TColumn> columns;
  // A row's columns one after another, each a null flag, then its bytes
  // (text to its end, then a zero).
  std::vector<char> rowBytes;
  // Found at the first row read: the view's fields are there while the walk
  // has a row of it (a view closed since the last Reload gives none).
  bool haveColumns = false;
  auto findColumns = [&] {
    haveColumns = true;
    const TFields& f = fields_;
    const std::pair<TField*, unsigned> all[] = {
        {f.Datestamp, kNeedsStamp}, {f.System, kNeedsSystem}, {f.Alarm, kNeedsAlarm},
        {f.Card, kNeedsCard},       {f.Device, kNeedsDevice}, {f.Reader, kNeedsReader},
        {f.Code, kNeedsCode},       {f.First, kNeedsFirst},   {f.Last, kNeedsLast}};
    for (const auto& [field, need] : all) {
      if (!field || !(needs & need)) continue;
      const TFieldType type = field->DataType();
      const bool text = type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
      columns.push_back({field, need, text, std::min(field->DataSize(), TDataSetRowReader::kFieldDataBytes)});
    }
    for (TFieldReader& r : readers)
      for (size_t k = 0; k < columns.size(); ++k)
        if (NeedsOf(r.field) & columns[k].need) r.columns.push_back(k);
    // Room for each column's bytes as the reader writes them.
    rowBytes.assign(columns.size() * (TDataSetRowReader::kFieldDataBytes + 2), '\0');
  };
  std::string key, rowKey;
  std::vector<uint32_t> rowIds;
  const bool walked = WalkRows(
      [&](TDataSetRowReader* cursor, int row) {
        const size_t at = static_cast<size_t>(row);
        if (!cursor) {
          for (TFieldReader& f : readers) {
            if (!f.hasNull) {
              f.nullId = static_cast<uint32_t>(f.into->values.size());
              f.into->values.emplace_back();
              f.hasNull = true;
            }
            f.into->ids[at] = f.nullId;
          }
          return;
        }
        if (!haveColumns) findColumns();
        size_t end = 0;
        for (TColumn& c : columns) {
          c.from = end;
          char* at = &rowBytes[end];
          const bool null = !cursor->FieldData(*c.field, reinterpret_cast<uint8_t*>(at + 1));
          at[0] = null ? '\0' : '\1';
          size_t length = null ? 0 : c.text ? strnlen(at + 1, c.size) : c.size;
          if (c.text) at[1 + length++] = '\0';
          c.length = 1 + length;
          end += c.length;
        }
        // The row as the view reads it, made only for a value not met yet.
        std::optional<TTxnRow> r;
        // All of the row's ids made before any is kept: a row that fails
        // half-way is taken as one that cannot be read.
        rowIds.clear();
        for (TFieldReader& f : readers) {
          // Made of all the columns read, the row's bytes as they are.
          std::string_view rowKeyView(rowBytes.data(), end);
          if (f.columns.size() != columns.size()) {
            rowKey.clear();
            for (const size_t k : f.columns) rowKey.append(&rowBytes[columns[k].from], columns[k].length);
            rowKeyView = rowKey;
          }
          uint32_t id = f.lastId;
          if (!f.hasLast || rowKeyView != f.last) {
            auto seen = f.field == fDatestamp ? f.rowIds.end() : f.rowIds.find(rowKeyView);
            if (seen != f.rowIds.end()) {
              id = seen->second;
            } else {
              if (!r) r = ReadTxnRow(*cursor, needs);
              key.clear();
              AppendKey(key, f.field, *r);
              // The date and time stamp differs from row to row: its values
              // are kept as they come, the ones in a row equal sharing one.
              auto found = f.field == fDatestamp ? f.ids.end() : f.ids.find(key);
              if (found != f.ids.end()) {
                id = found->second;
              } else {
                id = static_cast<uint32_t>(f.into->values.size());
                f.into->values.push_back(ValueOf(*r, TxnDisplayFields(*r), f.field));
                if (f.field != fDatestamp) f.ids.emplace(key, id);
              }
              if (f.field != fDatestamp) f.rowIds.emplace(std::string(rowKeyView), id);
            }
            f.last.assign(rowKeyView);
            f.lastId = id;
            f.hasLast = true;
          }
          rowIds.push_back(id);
        }
        for (size_t i = 0; i < readers.size(); ++i) readers[i].into->ids[at] = rowIds[i];
      },
      step);
  return walked ? TReadResult::kRead : TReadResult::kStopped;
}
