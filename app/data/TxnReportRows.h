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

 private:
  std::vector<QVariant> ReadValues(TDataSetRowReader& cursor) const override;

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
