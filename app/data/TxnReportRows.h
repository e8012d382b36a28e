#pragma once
// The rows of the transactions page, read from the transaction view with the
// calculated fields (holder, description, location) the page's views show.
//
// The log may hold a million rows, so nothing is copied on Reload: the rows
// are read through a second cursor over the view (by their place in its
// date order) as the screen asks for them, a block at a time, and only a
// few blocks around what was last shown stay in memory. Reload takes the
// row count the view's cursor gives (from the date index's range, not by
// reading the rows) and forgets the blocks read before.
#include <QString>
#include <QVariant>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/data/DataSetReportRows.h"

class TDataSet;
class TField;
struct TTxnDisplay;
struct TTxnRow;

class TTxnReportRows : public TDataSetReportRows {
 public:
  // The transaction view and the controllers table the reader names come
  // from; either may be null or closed, which reads as no rows / no names.
  TTxnReportRows(TDataSet* txns, TDataSet* controllers);

  int FieldCount() const override;
  QString FieldName(int field) const override;
  QString FieldCaption(int field) const override;
  QVariant Value(int row, int field) const override;
  QString DisplayText(int row, int field) const override;
  // The view is ordered by its time stamp, so the stamp and the date need
  // no sorting.
  bool OrderedBy(int field) const override;

  void Reload();

  // A sort or a grouping reads the fields it needs in one walk over the
  // view, reading of each row only the columns those fields are made of;
  // each distinct value is made once.
  TReadResult ReadFieldValues(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                              const TReadStep& step) const override;

  // The view's columns a row is read from, as a set of bits.
  enum : unsigned {
    kNeedsStamp = 1u << 0,
    kNeedsSystem = 1u << 1,
    kNeedsAlarm = 1u << 2,
    kNeedsCard = 1u << 3,
    kNeedsDevice = 1u << 4,
    kNeedsReader = 1u << 5,
    kNeedsCode = 1u << 6,
    kNeedsFirst = 1u << 7,
    kNeedsLast = 1u << 8,
    kNeedsAll = (1u << 9) - 1,
  };

 private:
  std::vector<QVariant> ReadValues(TDataSetRowReader& cursor) const override;
  // The row the cursor stands on, with the columns asked for read (the
  // others left as a new row has them).
  TTxnRow ReadTxnRow(TDataSetRowReader& cursor, unsigned needs) const;
  static QVariant ValueOf(const TTxnRow& row, const TTxnDisplay& display, int field);

  struct TFields {
    TField* Datestamp = nullptr;
    TField* System = nullptr;
    TField* Alarm = nullptr;
    TField* Card = nullptr;
    TField* Device = nullptr;
    TField* Reader = nullptr;
    TField* Code = nullptr;
    TField* First = nullptr;
    TField* Last = nullptr;
  };
  TDataSet* controllers_;
  TFields fields_;
  // "Reader A" and "Reader B" per DeviceID, read at Reload.
  std::map<int, std::pair<std::string, std::string>> readerNames_;
};
