#pragma once
// The rows of the transactions page, read from the transaction view with the
// calculated fields (holder, description, location) the page's views show.
// The view is read whole on Reload, so a refilter shows at once.
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/ReportRows.h"

class TDataSet;
class TDataModule;

class TTxnReportRows : public TReportRows {
 public:
  // The transaction view and the controllers table the reader names come
  // from; either may be null or closed, which reads as no rows / no names.
  TTxnReportRows(TDataSet* txns, TDataSet* controllers);

  int FieldCount() const override;
  QString FieldName(int field) const override;
  QString FieldCaption(int field) const override;
  int RowCount() const override { return static_cast<int>(rows_.size()); }
  QVariant Value(int row, int field) const override;
  QString DisplayText(int row, int field) const override;

  void Reload();

 private:
  TDataSet* txns_;
  TDataSet* controllers_;
  std::vector<std::vector<QVariant>> rows_;
};

// The filter the transactions page applies: the module's transaction view
// reopened with the condition and its dates, the rows read again; gives the
// number of rows in range.
std::function<int64_t(const std::string& where, double startDate, double endDate)> TransactionFilterOf(
    TDataModule& site, TTxnReportRows& rows);
