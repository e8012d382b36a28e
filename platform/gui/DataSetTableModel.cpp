/*
 * Feeds a dataset to Qt item views and carries edits and row changes back to it. Dataset events
 * arrive through TLink and end in Reload, which rebuilds columns and reader, or in CurrentMoved,
 * which announces a new current row. Painting goes through data, which takes values from a one-row
 * cache filled by the row reader. Edits go through setData, which first moves the dataset to the
 * edited row. AttachView joins the two directions, and row comparisons on both sides stop them
 * from chasing each other.
 */
#include "platform/gui/DataSetTableModel.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>

#include "platform/gui/EngineText.h"

class TDataSetTableModel::TLink : public TDataLink {
 public:
  explicit TLink(TDataSetTableModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { model_.Reload(); }
  void LayoutChanged() override { model_.Reload(); }
  void DataSetChanged() override { model_.Reload(); }
  // A scroll leaves columns and rows as they are, so no model reset is needed and the cached row
  // stays usable.
  void DataSetScrolled(int) override { model_.CurrentMoved(); }
  void RecordChanged(TField*) override {
    // The row being edited shows its buffer's values once posted; until
    // then the view keeps the stored ones.
  }
  void EditingChanged() override {}

 private:
  TDataSetTableModel& model_;
};

TDataSetTableModel::TDataSetTableModel(TDataSource* source, QObject* parent)
    : QAbstractTableModel(parent), source_(source), link_(std::make_unique<TLink>(*this)) {
  link_->SetDataSource(source);
  Reload();
}

// Detaches the link while the model's members still exist, since the link calls back into them.
TDataSetTableModel::~TDataSetTableModel() { link_->SetDataSource(nullptr); }

// Drops everything derived from the dataset and builds it again between the begin and end of a
// reset, so views hold no old indexes. With a closed dataset, or without a reader, the model has
// no rows.
void TDataSetTableModel::Reload() {
  beginResetModel();
  columns_.clear();
  reader_.reset();
  rowCount_ = 0;
  // Without this a repaint of the same row number would show values cached before the reload.
  cachedRow_ = -1;
  TDataSet* ds = source_ ? source_->DataSet() : nullptr;
  if (ds && ds->Active()) {
    for (int i = 0; i < ds->FieldCount(); ++i)
      if (ds->Fields(i)->Visible()) columns_.push_back(ds->Fields(i));
    reader_ = ds->CreateRowReader();
    if (reader_) rowCount_ = reader_->RowCount();
  }
  endResetModel();
  CurrentMoved();
}

void TDataSetTableModel::CurrentMoved() {
  int row = CurrentRow();
  // Emits only on a real change, which also ends the echo when a move came from the view.
  if (row == currentRow_) return;
  currentRow_ = row;
  emit currentRowChanged(row);
}

int TDataSetTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rowCount_; }

int TDataSetTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

TField* TDataSetTableModel::FieldOfColumn(int column) const {
  return column >= 0 && column < static_cast<int>(columns_.size()) ? columns_[column] : nullptr;
}

// Holds one row at a time, which suits views that ask for many cells and roles of a row in
// succession. A row that can't be read leaves its cells empty. The returned reference is
// overwritten by a call for another row.
const std::vector<TVariant>& TDataSetTableModel::RowValues(int row) const {
  if (row != cachedRow_) {
    cachedValues_.assign(columns_.size(), TVariant());
    cachedErrors_.assign(columns_.size(), std::string());
    if (reader_ && reader_->ReadRow(row))
      for (size_t c = 0; c < columns_.size(); ++c) {
        // Painting must not throw: a value the field refuses shows its error.
        try {
          cachedValues_[c] = reader_->FieldValue(*columns_[c]);
        } catch (const EDatabaseError& e) {
          cachedErrors_[c] = e.what();
        }
      }
    cachedRow_ = row;
  }
  return cachedValues_;
}

QVariant TDataSetTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount_) return {};
  TField* f = FieldOfColumn(index.column());
  if (!f) return {};
  const TVariant& v = RowValues(index.row())[index.column()];
  // Valid only after the RowValues call above, which fills cachedErrors_ for the same row.
  const std::string& error = cachedErrors_[index.column()];
  if (!error.empty()) return role == Qt::DisplayRole || role == Qt::ToolTipRole ? FromEngineText(error) : QVariant();
  if (role == Qt::CheckStateRole && f->DataType() == ftBoolean)
    return v.IsEmptyOrNull() ? QVariant() : QVariant(v.AsBoolean() ? Qt::Checked : Qt::Unchecked);
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  if (v.IsEmptyOrNull()) return QString();
  // A boolean shows no text, since its check box already carries the value; an editor still gets a
  // real bool.
  if (f->DataType() == ftBoolean) return role == Qt::EditRole ? QVariant(v.AsBoolean()) : QVariant();
  try {
    return FromEngineText(f->TextOfValue(v));
  } catch (const EDatabaseError& e) {
    return FromEngineText(e.what());
  }
}

QVariant TDataSetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  TField* f = FieldOfColumn(section);
  return f ? FromEngineText(f->DisplayName()) : QVariant();
}

Qt::ItemFlags TDataSetTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  TField* f = FieldOfColumn(index.column());
  TDataSet* ds = source_ ? source_->DataSet() : nullptr;
  if (f && ds && !f->ReadOnly() && !f->Calculated() && ds->CanModify()) {
    flags |= Qt::ItemIsEditable;
    if (f->DataType() == ftBoolean) flags |= Qt::ItemIsUserCheckable;
  }
  return flags;
}

bool TDataSetTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  TField* f = FieldOfColumn(index.column());
  TDataSet* ds = source_ ? source_->DataSet() : nullptr;
  if (!f || !ds || !ds->Active()) return false;
  lastError_.clear();
  try {
    // Edit works on the dataset's current record, so the move has to come first or the value would
    // land in another row.
    SetCurrentRow(index.row());
    ds->Edit();
    if (role == Qt::CheckStateRole) f->SetAsBoolean(value.toInt() == Qt::Checked);
    else if (f->DataType() == ftBoolean && value.typeId() == QMetaType::Bool) f->SetAsBoolean(value.toBool());
    else f->SetAsString(ToEngineText(value.toString()));
    ds->Post();
  } catch (const EDatabaseError& e) {
    lastError_ = FromEngineText(e.what());
    return false;
  }
  return true;
}

int TDataSetTableModel::CurrentRow() const {
  TDataSet* ds = source_ ? source_->DataSet() : nullptr;
  if (!ds || !ds->Active() || ds->IsEmpty() || !reader_) return -1;
  return reader_->RowOfCurrent();
}

void TDataSetTableModel::SetCurrentRow(int row) {
  TDataSet* ds = source_ ? source_->DataSet() : nullptr;
  // moving_ turns away nested calls: MoveBy can raise a scroll event that reaches the view and
  // comes back here before the move is finished.
  if (!ds || !ds->Active() || row < 0 || row >= rowCount_ || moving_) return;
  int current = CurrentRow();
  if (current == row) return;
  moving_ = true;
  try {
    // The move is relative: from row 7 to row 3 it is -4.
    ds->MoveBy(row - current);
  } catch (...) {
    // The flag must be cleared on failure too, or later row changes would be ignored.
    moving_ = false;
    throw;
  }
  moving_ = false;
  CurrentMoved();
}

void TDataSetTableModel::AttachView(QAbstractItemView* view) {
  view->setModel(this);
  auto select = [this, view](int row) {
    if (row < 0 || !view->selectionModel()) return;
    // Stays in the view's present column; a view with no current cell reports -1, which becomes 0.
    QModelIndex at = index(row, std::max(view->currentIndex().column(), 0));
    if (view->currentIndex().row() != row)
      view->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };
  connect(this, &TDataSetTableModel::currentRowChanged, view, select);
  // After a reset the view has lost its current index, yet currentRowChanged stays silent if the
  // row number is unchanged, so the row is selected again here.
  connect(this, &QAbstractItemModel::modelReset, view, [this, select] { select(CurrentRow()); });
  // The selection model exists only once setModel has run, and this connection is bound to that
  // one object.
  connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // An exception must not leave a slot and travel through Qt's event handling, so the
            // message is kept instead.
            try {
              SetCurrentRow(current.row());
            } catch (const EDatabaseError& e) {
              lastError_ = FromEngineText(e.what());
            }
          });
  select(CurrentRow());
}
