#pragma once
// The rows a report view shows, as the view reads them: a fixed list of
// fields (name and caption) and a number of rows, each with a value per
// field. The view holds no data of its own; whoever owns the data (a table,
// a query, a list built in memory) answers through this interface and tells
// the view to rebuild after it changed.
#include <QString>
#include <QVariant>
#include <vector>

class TReportRows {
 public:
  virtual ~TReportRows() = default;

  virtual int FieldCount() const = 0;
  virtual QString FieldName(int field) const = 0;
  // The caption a column shows when its view names none.
  virtual QString FieldCaption(int field) const { return FieldName(field); }
  virtual int RowCount() const = 0;
  // The value used for grouping and sorting.
  virtual QVariant Value(int row, int field) const = 0;
  // The text shown; by default the value as text.
  virtual QString DisplayText(int row, int field) const { return Value(row, field).toString(); }
  // True when the rows already stand in ascending order of the field, so
  // that a view sorted by it needs to read none of them to order them: rows
  // read from an index, for instance. Sorted down, such rows show last to
  // first.
  virtual bool OrderedBy(int field) const { return false; }

  // Index of the field of that name (without regard to case), -1 if none.
  int FieldIndex(const QString& name) const;
};

// Rows held in memory, for reports that are built rather than read.
class TReportMemoryRows : public TReportRows {
 public:
  struct TField {
    QString name;
    QString caption;
  };
  explicit TReportMemoryRows(std::vector<TField> fields);

  int FieldCount() const override;
  QString FieldName(int field) const override;
  QString FieldCaption(int field) const override;
  int RowCount() const override;
  QVariant Value(int row, int field) const override;

  // A row with fewer values than fields gets null values for the rest; more
  // values than fields is an error.
  int AddRow(std::vector<QVariant> values);
  void Clear();

 private:
  std::vector<TField> fields_;
  std::vector<std::vector<QVariant>> rows_;
};
