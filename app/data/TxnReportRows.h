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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/ReportRows.h"

class TDataSet;
class TDataSetRowReader;
class TDataSource;
class TDataModule;

class TTxnReportRows : public TReportRows {
 public:
  // The transaction view and the controllers table the reader names come
  // from; either may be null or closed, which reads as no rows / no names.
  TTxnReportRows(TDataSet* txns, TDataSet* controllers);
  ~TTxnReportRows() override;
  TTxnReportRows(const TTxnReportRows&) = delete;
  TTxnReportRows& operator=(const TTxnReportRows&) = delete;

  int FieldCount() const override;
  QString FieldName(int field) const override;
  QString FieldCaption(int field) const override;
  // As it was at the last Reload: a view laid out over the rows keeps its
  // count while the log grows; a row no longer there reads as empty.
  int RowCount() const override { return count_; }
  QVariant Value(int row, int field) const override;
  QString DisplayText(int row, int field) const override;
  // The view is ordered by its time stamp, so the stamp and the date need
  // no sorting.
  bool OrderedBy(int field) const override;

  void Reload();

  // Rows read in a block, and blocks kept at most.
  static constexpr int kBlockRows = 256;
  static constexpr int kCachedBlocks = 8;
  // Rows held in memory now.
  int CachedRows() const;

 private:
  class TLink;
  struct TBlock {
    int First = 0;
    uint64_t Used = 0;
    std::vector<std::vector<QVariant>> Rows;
  };
  const std::vector<QVariant>& Row(int row) const;
  void ReadBlock(TBlock& block) const;
  void Forget();

  TDataSet* txns_;
  TDataSet* controllers_;
  std::unique_ptr<TDataSource> source_;
  std::unique_ptr<TLink> link_;
  std::unique_ptr<TDataSetRowReader> reader_;
  int count_ = 0;
  // "Reader A" and "Reader B" per DeviceID, read at Reload.
  std::map<int, std::pair<std::string, std::string>> readerNames_;
  mutable std::vector<TBlock> blocks_;
  mutable uint64_t uses_ = 0;
};

