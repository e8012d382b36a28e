#include "app/data/DataSetReportRows.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/DataSet.h"

// Follows the dataset: its cursor, and so the second one the rows are read
// through, goes when the dataset closes (a refilter, a logout, a restore);
// blocks read before a change or a refresh may be out of date.
class TDataSetReportRows::TLink : public TDataLink {
 public:
  explicit TLink(TDataSetReportRows& rows) : rows_(rows) {}

 protected:
  void ActiveChanged() override {
    rows_.Forget();
    rows_.reader_.reset();
    rows_.walker_.reset();
    // A dataset destroyed (its module's components dropped) is let go of.
    // One opened again is read from at the next Reopen, which counts its
    // rows.
    rows_.data_ = DataSet();
  }
  void DataSetChanged() override {
    if (!rows_.keep_) rows_.Forget();
  }
  void LayoutChanged() override { rows_.Forget(); }
  // Moving the dataset's current row changes no row.
  void DataSetScrolled(int) override {}
  void RecordChanged(TField*) override {}

 private:
  TDataSetReportRows& rows_;
};

TDataSetReportRows::TDataSetReportRows(TDataSet* data, int width)
    : data_(data), empty_(static_cast<size_t>(width)), source_(std::make_unique<TDataSource>()),
      link_(std::make_unique<TLink>(*this)) {
  if (data_) {
    source_->SetDataSet(data_);
    link_->SetDataSource(source_.get());
  }
}

TDataSetReportRows::~TDataSetReportRows() {
  link_->SetDataSource(nullptr);
  reader_.reset();
  walker_.reset();
}

int TDataSetReportRows::CachedRows() const {
  int n = 0;
  for (const TBlock& b : blocks_) n += static_cast<int>(b.Rows.size());
  return n;
}

void TDataSetReportRows::Forget() { blocks_.clear(); }

bool TDataSetReportRows::Reopen(const std::string& indexName) {
  Forget();
  count_ = 0;
  reader_.reset();
  indexName_.clear();
  if (!data_ || !data_->Active()) return false;
  bool ordered = false;
  if (!indexName.empty()) {
    try {
      reader_ = data_->CreateIndexRowReader(indexName);
      ordered = reader_ != nullptr;
      if (ordered) indexName_ = indexName;
    } catch (const std::exception&) {
      // A table without that index (one made by an older program) is read
      // in its own order and sorted by the view.
    }
  }
  if (!reader_) reader_ = data_->CreateRowReader();
  count_ = reader_ ? reader_->RowCount() : 0;
  return ordered;
}

int TDataSetReportRows::RowOfCurrent() const {
  if (!reader_ || !data_ || !data_->Active()) return -1;
  try {
    const int row = reader_->RowOfCurrent();
    return row < count_ ? row : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

const std::vector<QVariant>& TDataSetReportRows::Row(int row) const {
  if (row < 0 || row >= count_ || !reader_) return empty_;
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
  return at < block->Rows.size() ? block->Rows[at] : empty_;
}

void TDataSetReportRows::ReadBlock(TBlock& block) const {
  block.Rows.clear();
  const int end = std::min(count_, block.First + kBlockRows);
  block.Rows.reserve(static_cast<size_t>(end - block.First));
  for (int at = block.First; at < end; ++at) {
    // A row gone since the count was taken (a truncation, a deletion) reads
    // as empty, and so does every row after it in the block.
    if (!reader_->ReadRow(at)) break;
    std::vector<QVariant> values = ReadValues(*reader_);
    values.resize(empty_.size());
    block.Rows.push_back(std::move(values));
  }
}

bool TDataSetReportRows::WalkRows(const std::function<void(TDataSetRowReader*, int)>& each,
                                  const TReportRows::TReadStep& step) const {
  const int count = count_;
  // The same order as the rows shown: the index Reopen found, else the
  // dataset's own.
  walker_.reset();
  if (data_ && data_->Active() && reader_) {
    try {
      walker_ = indexName_.empty() ? data_->CreateRowReader() : data_->CreateIndexRowReader(indexName_);
    } catch (const std::exception&) {
      // The index gone since (the table restructured): every row reads as
      // one that cannot be read, as it would show.
    }
  }
  // The cursor goes at the end of the walk, however it ends.
  struct TDrop {
    std::unique_ptr<TDataSetRowReader>& walker;
    ~TDrop() { walker.reset(); }
  } drop{walker_};
  // One row as a view reads it: a row that cannot be read (gone since the
  // count, damaged) is an empty one.
  auto readOne = [&](int row) {
    bool read = false;
    if (walker_) {
      try {
        read = walker_->ReadRow(row);
      } catch (const std::exception&) {
      }
    }
    if (!read) {
      each(nullptr, row);
      return;
    }
    try {
      each(walker_.get(), row);
    } catch (const std::exception&) {
      each(nullptr, row);
    }
  };
  // A batch of rows between two steps is read at once where the reader can
  // (its records where they lie in the file, under one read of the table),
  // the rows then coming in that order.
  constexpr int kStep = 2048;
  std::vector<uint8_t> handed;
  for (int row = 0; row < count; row += kStep) {
    // A step may run the event loop, and a refresh or a closing with it.
    if (!step(row, count)) return false;
    const int batch = std::min(kStep, count - row);
    handed.assign(static_cast<size_t>(batch), 0);
    int went = -1;
    if (walker_) {
      try {
        went = walker_->ReadRows(row, batch, [&](int r) {
          handed[static_cast<size_t>(r - row)] = 1;
          try {
            each(walker_.get(), r);
          } catch (const std::exception&) {
            each(nullptr, r);
          }
        });
      } catch (const std::exception&) {
        // A damaged part of the table: the rest of the batch row by row,
        // each row that cannot be read as an empty one.
        went = -1;
      }
    }
    for (int r = row; r < row + batch; ++r) {
      if (handed[static_cast<size_t>(r - row)]) continue;
      if (went < 0)
        readOne(r);
      else
        each(nullptr, r);
    }
  }
  return true;
}
