#pragma once
// A table model over a dataset, for grids: one column per visible field,
// rows read through a second cursor over the same records (so painting a
// row never moves the dataset), display and edit texts, and the dataset's
// current record kept in step with the view's current row both ways. Data
// events of the dataset refresh the model.
#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "platform/DataSet.h"

class QAbstractItemView;

class TDataSetTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TDataSetTableModel(TDataSource* source, QObject* parent = nullptr);
  ~TDataSetTableModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Moves to the row, puts the record in edit state, writes the field and
  // posts. A refused value leaves the record in edit state, returns false
  // and keeps the message in LastError.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  TField* FieldOfColumn(int column) const;
  // The dataset's current record as a row; -1 when empty or closed.
  int CurrentRow() const;
  // Makes the row the dataset's current record.
  void SetCurrentRow(int row);
  const QString& LastError() const { return lastError_; }
  // Keeps the view's current row and the dataset's current record in step.
  void AttachView(QAbstractItemView* view);

 signals:
  void currentRowChanged(int row);

 private:
  class TLink;
  void Reload();
  void CurrentMoved();
  // The values of a row, read once per row.
  const std::vector<TVariant>& RowValues(int row) const;

  TDataSource* source_;
  std::unique_ptr<TLink> link_;
  std::vector<TField*> columns_;
  std::unique_ptr<TDataSetRowReader> reader_;
  int rowCount_ = 0;
  int currentRow_ = -1;
  mutable int cachedRow_ = -1;
  mutable std::vector<TVariant> cachedValues_;
  // Per cell of the cached row: the error its value raised (a damaged
  // stored value), shown in its place; empty for a sound value.
  mutable std::vector<std::string> cachedErrors_;
  QString lastError_;
  bool moving_ = false;
};
