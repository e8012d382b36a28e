#pragma once
// The rows a report view shows, as the view reads them: a fixed list of
// fields (name and caption) and a number of rows, each with a value per
// field. The view holds no data of its own; whoever owns the data (a table,
// a query, a list built in memory) answers through this interface and tells
// the view to rebuild after it changed.
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <vector>

// The values of one field for every row, as a sort or a grouping reads
// them: a table of values and, for each row, the place of its value there.
// Rows with equal values may share a place (and mostly do: a million rows
// of a log name a few thousand holders), but need not.
struct TReportFieldValues {
  std::vector<QVariant> values;
  std::vector<uint32_t> ids;  // one per row
};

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

  // The values of some fields for every row, read at once for a sort or a
  // grouping: one entry of `into` per field, each with RowCount() ids (a row
  // that cannot be read has a null value). Rows behind a cursor answer this
  // in one walk from the first row to the last, far faster than a value at
  // a time; the others say kNotRead and are read through Value.
  // `step(done, total)` is called every so many rows; false from it stops
  // the reading (kStopped, `into` then holds nothing of use).
  enum class TReadResult { kNotRead, kRead, kStopped };
  using TReadStep = std::function<bool(int done, int total)>;
  virtual TReadResult ReadFieldValues(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                                      const TReadStep& step) const {
    return TReadResult::kNotRead;
  }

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
