#pragma once
// The item model behind a report view: the rows of a TReportRows, shown with
// the visible columns of one layout, sorted by its sort field and, when the
// layout names a group field, gathered under one group node per distinct
// value of that field (groups in ascending order of the value, rows within a
// group in the layout's sort order, equal rows in source order).
//
// Rows that stand in the order shown already (no sort field, or one the rows
// are ordered by) are not read at all to lay the view out: a node's row is
// its place, counted from the end when sorted down. Only the rows painted
// are read then, so a view over a large table costs what the screen shows.
//
// Tree shape: without grouping every top-level node is a row; with grouping
// every top-level node is a group whose children are its rows. The internal
// id of an index is 0 for a top-level node and group + 1 for a row inside a
// group, so parent() needs no lookup.
#include <QAbstractItemModel>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "platform/gui/ReportRows.h"

struct TReportColumn {
  QString field;
  QString caption;  // empty: the field's own caption
  int width = 100;  // pixels on screen
  bool visible = true;
};

// A named view: which columns in which order, grouping and sorting.
struct TReportLayout {
  QString name;
  std::vector<TReportColumn> columns;
  QString groupField;  // empty: no grouping
  QString sortField;   // empty: rows in source order
  Qt::SortOrder sortOrder = Qt::AscendingOrder;

  int ColumnIndex(const QString& field) const;  // -1 if the layout has none
};

// Orders values for sorting and grouping: nulls first, numbers and dates by
// value, text without regard to case (then with, so unequal texts never tie).
int CompareReportValues(const QVariant& a, const QVariant& b);

class TReportGroupingModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  // Source row of an index; -1 for a group node.
  static constexpr int SourceRowRole = Qt::UserRole + 1;

  explicit TReportGroupingModel(QObject* parent = nullptr);

  // Neither is owned; the rows must outlive the model or be replaced first.
  void SetRows(const TReportRows* rows);
  const TReportRows* Rows() const { return rows_; }
  // Takes a copy and rebuilds.
  void SetLayout(const TReportLayout& layout);
  const TReportLayout& Layout() const { return layout_; }
  // Reads the rows again (after the source changed).
  void Rebuild();

  // Told the rows read of all while a sorted or grouped layout reads its
  // values, when there are kProgressRows rows or more (every so many rows,
  // and once at the end). False stops the reading: the rows then show in
  // their own order, without groups, and the layout's sort field is
  // cleared, until the next layout or rebuild.
  using TProgress = std::function<bool(int done, int total)>;
  static constexpr int kProgressRows = 10000;
  void SetProgress(TProgress progress) { progress_ = std::move(progress); }
  // Whether the last layout was stopped that way.
  bool Stopped() const { return stopped_; }

  bool Grouped() const { return grouped_; }
  // Whether top-level node n is source row n (or, sorted down, counted from
  // the end) with nothing held per row.
  bool InSourceOrder() const { return direct_; }
  int GroupCount() const { return grouped_ ? static_cast<int>(groups_.size()) : 0; }
  QVariant GroupValue(int group) const;
  QString GroupText(int group) const;
  int GroupRowCount(int group) const;
  // Source rows of a group, in display order.
  const std::vector<int>& GroupRows(int group) const;
  // All source rows in display order (group by group when grouped).
  std::vector<int> RowsInOrder() const;

  // Index of a source row's node (column 0), invalid if the row is not shown.
  QModelIndex IndexOfRow(int sourceRow) const;
  int SourceRow(const QModelIndex& index) const;
  bool IsGroup(const QModelIndex& index) const;
  // Layout column shown in a model column.
  const TReportColumn& ColumnAt(int column) const;
  int LayoutColumnOf(int column) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Sorting by a header click changes the layout's sort field.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  struct TGroup {
    QVariant value;
    // Read at its first showing.
    mutable QString text;
    mutable bool hasText = false;
    std::vector<int> rows;
  };
  // The group and sort values of every row the layout needs read, into
  // keys_; true when the reading was followed by the progress.
  bool ReadKeys();
  // Every row's values of the fields, row by row through Value, for rows
  // that cannot read them at once; false when stopped.
  bool ReadValuesOneByOne(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                          const TReportRows::TReadStep& step) const;
  void Build();
  int GroupFieldOf(const TReportLayout& layout) const;
  int SortFieldOf(const TReportLayout& layout) const;
  QString CaptionOf(const TReportColumn& column) const;

  const TReportRows* rows_ = nullptr;
  TReportLayout layout_;
  std::vector<int> visible_;  // layout column of each model column
  std::vector<int> fields_;   // source field of each model column, -1 if unknown
  bool grouped_ = false;
  int groupField_ = -1;
  QString groupCaption_;
  std::vector<TGroup> groups_;
  std::vector<int> flat_;
  // Rows in source order (or its reverse), not held in flat_: their count as
  // it was when the layout was built.
  bool direct_ = false;
  bool reversed_ = false;
  int directCount_ = 0;
  // Per source row: its group (grouped only) and its place there or among
  // the rows (-1 not shown); empty for direct rows.
  std::vector<int> rowGroup_;
  std::vector<int> rowPos_;
  TProgress progress_;
  bool stopped_ = false;
  // Read before the reset, dropped after the build. Empty ids: not read.
  struct TKeys {
    TReportFieldValues group;
    TReportFieldValues sort;
  } keys_;
};
