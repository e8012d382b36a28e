#pragma once
// Rows of a report view read from a dataset as the screen asks for them.
//
// Nothing is copied when the rows are read again: a second cursor over the
// dataset (in the dataset's order, or in the order of one of its indexes)
// reads a block of rows at a time as they are asked for, and only a few
// blocks around what was last shown stay in memory. Reopen takes the row
// count the cursor gives (from the index, not by reading the rows) and
// forgets the blocks read before. Each kind of rows says how one row of the
// cursor becomes its values.
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/ReportRows.h"

class TDataSet;
class TDataSetRowReader;
class TDataSource;

class TDataSetReportRows : public TReportRows {
 public:
  ~TDataSetReportRows() override;
  TDataSetReportRows(const TDataSetReportRows&) = delete;
  TDataSetReportRows& operator=(const TDataSetReportRows&) = delete;

  // As it was at the last Reopen: a view laid out over the rows keeps its
  // count while the dataset grows; a row no longer there reads as empty.
  int RowCount() const override { return count_; }

  // Rows read in a block, and blocks kept at most.
  static constexpr int kBlockRows = 256;
  static constexpr int kCachedBlocks = 8;
  // Rows held in memory now.
  int CachedRows() const;

 protected:
  // Each row holds `width` values. The dataset may be null or closed, which
  // reads as no rows.
  TDataSetReportRows(TDataSet* data, int width);

  // A fresh cursor (the one before may stand on a dataset since refreshed),
  // in the order of the index of that name, or in the dataset's own order
  // when the name is empty or the dataset has no such index. True when the
  // rows stand in the index's order.
  bool Reopen(const std::string& indexName = {});
  // The values of a row: `width` empty ones past the end or where the row
  // cannot be read.
  const std::vector<QVariant>& Row(int row) const;
  // The row of the dataset's current record in the cursor's order; -1 when
  // there is none or it cannot be told.
  int RowOfCurrent() const;
  TDataSet* Data() const { return data_; }
  // While one lives, the dataset's moves that change no row (a locate and
  // a return to a bookmark tell the dataset's links that everything may
  // have changed) keep the blocks read.
  class TKeepBlocks {
   public:
    explicit TKeepBlocks(const TDataSetReportRows& rows) : rows_(rows), was_(rows.keep_) { rows_.keep_ = true; }
    ~TKeepBlocks() { rows_.keep_ = was_; }
    TKeepBlocks(const TKeepBlocks&) = delete;
    TKeepBlocks& operator=(const TKeepBlocks&) = delete;

   private:
    const TDataSetReportRows& rows_;
    bool was_;
  };
  // Reads the row the cursor stands on into `width` values.
  virtual std::vector<QVariant> ReadValues(TDataSetRowReader& reader) const = 0;

  // Walks rows 0 to RowCount() - 1 once on a cursor of its own (the blocks
  // shown stay as they are), calling `each(reader, row)` on each, with the
  // reader standing on the row, or null where the row cannot be read (gone
  // since the count, damaged, the dataset closed meanwhile). The rows come
  // in batches in order, but within a batch in the order the reader reads
  // them (where their records lie). `step(done, total)` comes before each
  // batch, the first time before any row; false from it ends the walk,
  // which then answers false.
  bool WalkRows(const std::function<void(TDataSetRowReader* reader, int row)>& each,
                const TReportRows::TReadStep& step) const;

 private:
  class TLink;
  struct TBlock {
    int First = 0;
    uint64_t Used = 0;
    std::vector<std::vector<QVariant>> Rows;
  };
  void ReadBlock(TBlock& block) const;
  void Forget();

  TDataSet* data_;
  const std::vector<QVariant> empty_;
  std::unique_ptr<TDataSource> source_;
  std::unique_ptr<TLink> link_;
  std::unique_ptr<TDataSetRowReader> reader_;
  // The name Reopen was given, for a walk in the same order.
  std::string indexName_;
  // The cursor of a walk going on; let go of, as reader_, when the dataset
  // closes under it.
  mutable std::unique_ptr<TDataSetRowReader> walker_;
  int count_ = 0;
  mutable std::vector<TBlock> blocks_;
  mutable uint64_t uses_ = 0;
  mutable bool keep_ = false;
};
