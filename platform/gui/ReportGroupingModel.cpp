#include "platform/gui/ReportGroupingModel.h"

#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

bool IsText(const QVariant& v) {
  const int type = v.metaType().id();
  return type == QMetaType::QString || type == QMetaType::QByteArray || type == QMetaType::QChar;
}

}  // namespace

int TReportLayout::ColumnIndex(const QString& field) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].field.compare(field, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  }
  return -1;
}

int CompareReportValues(const QVariant& a, const QVariant& b) {
  const bool aNull = !a.isValid() || a.isNull();
  const bool bNull = !b.isValid() || b.isNull();
  if (aNull || bNull) return aNull == bNull ? 0 : (aNull ? -1 : 1);
  if (IsText(a) || IsText(b)) {
    const QString sa = a.toString();
    const QString sb = b.toString();
    const int folded = sa.compare(sb, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0 ? -1 : 1;
    const int exact = sa.compare(sb, Qt::CaseSensitive);
    return exact == 0 ? 0 : (exact < 0 ? -1 : 1);
  }
  const QPartialOrdering order = QVariant::compare(a, b);
  if (order == QPartialOrdering::Less) return -1;
  if (order == QPartialOrdering::Greater) return 1;
  if (order == QPartialOrdering::Equivalent) return 0;
  // Values of kinds that do not compare (a date against a number) still need
  // a stable order: their texts give one.
  const int text = a.toString().compare(b.toString());
  return text == 0 ? 0 : (text < 0 ? -1 : 1);
}

TReportGroupingModel::TReportGroupingModel(QObject* parent) : QAbstractItemModel(parent) {}

void TReportGroupingModel::SetRows(const TReportRows* rows) {
  rows_ = rows;
  Rebuild();
}

void TReportGroupingModel::SetLayout(const TReportLayout& layout) {
  layout_ = layout;
  Rebuild();
}

void TReportGroupingModel::Rebuild() {
  // The values are read before the reset: while the reading is followed,
  // the view may paint, and it must find the model as it was.
  const bool followed = ReadKeys();
  beginResetModel();
  Build();
  endResetModel();
  keys_ = {};
  // The end, which takes a progress window away.
  if (followed) progress_(rows_->RowCount(), rows_->RowCount());
}

int TReportGroupingModel::GroupFieldOf(const TReportLayout& layout) const {
  return rows_ && !layout.groupField.isEmpty() ? rows_->FieldIndex(layout.groupField) : -1;
}

int TReportGroupingModel::SortFieldOf(const TReportLayout& layout) const {
  return rows_ && !layout.sortField.isEmpty() ? rows_->FieldIndex(layout.sortField) : -1;
}

bool TReportGroupingModel::ReadKeys() {
  keys_ = {};
  stopped_ = false;
  const int count = rows_ ? rows_->RowCount() : 0;
  const int groupField = GroupFieldOf(layout_);
  const int sortField = SortFieldOf(layout_);
  if (count == 0 || (groupField < 0 && (sortField < 0 || rows_->OrderedBy(sortField)))) return false;
  // Values are read once: a source may be slow to answer. Many rows take
  // long enough for the reading to be followed, and stopped.
  if (groupField >= 0) keys_.group.reserve(static_cast<size_t>(count));
  if (sortField >= 0) keys_.sort.reserve(static_cast<size_t>(count));
  const bool followed = progress_ && count >= kProgressRows;
  constexpr int kStep = 2048;
  for (int r = 0; r < count; ++r) {
    if (followed && r % kStep == 0 && !progress_(r, count)) {
      // The rows in their own order, read as they are shown: nothing of
      // what was read is kept.
      stopped_ = true;
      keys_ = {};
      layout_.sortField.clear();
      return false;
    }
    if (groupField >= 0) keys_.group.push_back(rows_->Value(r, groupField));
    if (sortField >= 0) keys_.sort.push_back(rows_->Value(r, sortField));
  }
  return followed;
}

void TReportGroupingModel::Build() {
  visible_.clear();
  fields_.clear();
  groups_.clear();
  flat_.clear();
  for (size_t i = 0; i < layout_.columns.size(); ++i) {
    if (!layout_.columns[i].visible) continue;
    visible_.push_back(static_cast<int>(i));
    fields_.push_back(rows_ ? rows_->FieldIndex(layout_.columns[i].field) : -1);
  }
  direct_ = reversed_ = false;
  directCount_ = 0;
  rowGroup_.clear();
  rowPos_.clear();
  const int count = rows_ ? rows_->RowCount() : 0;
  // A layout whose reading was stopped shows its rows without groups.
  groupField_ = stopped_ ? -1 : GroupFieldOf(layout_);
  // A group field the rows do not have shows the rows ungrouped rather than
  // hiding them all under one empty group.
  grouped_ = groupField_ >= 0;
  groupCaption_ = grouped_ ? rows_->FieldCaption(groupField_) : QString();
  const int sortField = SortFieldOf(layout_);
  const bool descending = layout_.sortOrder == Qt::DescendingOrder;
  if (!grouped_ && (sortField < 0 || rows_->OrderedBy(sortField))) {
    direct_ = true;
    reversed_ = sortField >= 0 && descending;
    directCount_ = count;
    return;
  }
  rowGroup_.assign(static_cast<size_t>(count), -1);
  rowPos_.assign(static_cast<size_t>(count), -1);
  if (count == 0) return;

  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  // Read before the reset, for as many rows as there are still.
  const std::vector<QVariant>& groupKeys = keys_.group;
  const std::vector<QVariant>& sortKeys = keys_.sort;
  if ((grouped_ && groupKeys.size() != order.size()) || (sortField >= 0 && sortKeys.size() != order.size())) {
    // Not read (the rows changed in between): their own order, as stopped.
    grouped_ = false;
    groupField_ = -1;
    groupCaption_.clear();
    rowGroup_.clear();
    rowPos_.clear();
    direct_ = true;
    directCount_ = count;
    return;
  }
  const bool groupsDescending = descending && sortField == groupField_;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    if (grouped_) {
      const int c = CompareReportValues(groupKeys[static_cast<size_t>(x)], groupKeys[static_cast<size_t>(y)]);
      if (c != 0) return groupsDescending ? c > 0 : c < 0;
    }
    if (sortField >= 0) {
      const int c = CompareReportValues(sortKeys[static_cast<size_t>(x)], sortKeys[static_cast<size_t>(y)]);
      if (c != 0) return descending ? c > 0 : c < 0;
    }
    return false;
  });

  if (!grouped_) {
    flat_ = std::move(order);
    for (size_t i = 0; i < flat_.size(); ++i) rowPos_[static_cast<size_t>(flat_[i])] = static_cast<int>(i);
    return;
  }
  for (int r : order) {
    const QVariant& key = groupKeys[static_cast<size_t>(r)];
    if (groups_.empty() || CompareReportValues(groups_.back().value, key) != 0) {
      // The group's text is read when it is shown: a row of each of
      // thousands of groups would be read from all over the rows.
      groups_.push_back(TGroup{key, {}, false, {}});
    }
    TGroup& group = groups_.back();
    rowGroup_[static_cast<size_t>(r)] = static_cast<int>(groups_.size()) - 1;
    rowPos_[static_cast<size_t>(r)] = static_cast<int>(group.rows.size());
    group.rows.push_back(r);
  }
}

QVariant TReportGroupingModel::GroupValue(int group) const {
  return groups_.at(static_cast<size_t>(group)).value;
}

QString TReportGroupingModel::GroupText(int group) const {
  const TGroup& g = groups_.at(static_cast<size_t>(group));
  if (!g.hasText && rows_ && !g.rows.empty()) {
    g.text = rows_->DisplayText(g.rows.front(), groupField_);
    g.hasText = true;
  }
  return g.text;
}

int TReportGroupingModel::GroupRowCount(int group) const {
  return static_cast<int>(groups_.at(static_cast<size_t>(group)).rows.size());
}

const std::vector<int>& TReportGroupingModel::GroupRows(int group) const {
  return groups_.at(static_cast<size_t>(group)).rows;
}

std::vector<int> TReportGroupingModel::RowsInOrder() const {
  if (direct_) {
    std::vector<int> all(static_cast<size_t>(directCount_));
    for (int i = 0; i < directCount_; ++i) all[static_cast<size_t>(i)] = reversed_ ? directCount_ - 1 - i : i;
    return all;
  }
  if (!grouped_) return flat_;
  std::vector<int> all;
  for (const TGroup& g : groups_) all.insert(all.end(), g.rows.begin(), g.rows.end());
  return all;
}

QModelIndex TReportGroupingModel::IndexOfRow(int sourceRow) const {
  if (direct_) {
    if (sourceRow < 0 || sourceRow >= directCount_) return {};
    return createIndex(reversed_ ? directCount_ - 1 - sourceRow : sourceRow, 0, quintptr(0));
  }
  if (sourceRow < 0 || sourceRow >= static_cast<int>(rowPos_.size())) return {};
  const int pos = rowPos_[static_cast<size_t>(sourceRow)];
  if (pos < 0) return {};
  const int group = rowGroup_[static_cast<size_t>(sourceRow)];
  return createIndex(pos, 0, grouped_ ? static_cast<quintptr>(group) + 1 : 0);
}

int TReportGroupingModel::SourceRow(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return -1;
  if (direct_) return reversed_ ? directCount_ - 1 - index.row() : index.row();
  if (!grouped_) return flat_.at(static_cast<size_t>(index.row()));
  if (index.internalId() == 0) return -1;
  return groups_.at(index.internalId() - 1).rows.at(static_cast<size_t>(index.row()));
}

bool TReportGroupingModel::IsGroup(const QModelIndex& index) const {
  return index.isValid() && grouped_ && index.internalId() == 0;
}

const TReportColumn& TReportGroupingModel::ColumnAt(int column) const {
  return layout_.columns.at(static_cast<size_t>(LayoutColumnOf(column)));
}

int TReportGroupingModel::LayoutColumnOf(int column) const {
  if (column < 0 || column >= static_cast<int>(visible_.size())) {
    throw std::out_of_range("report view: no column " + std::to_string(column));
  }
  return visible_[static_cast<size_t>(column)];
}

QModelIndex TReportGroupingModel::index(int row, int column, const QModelIndex& parent) const {
  if (!hasIndex(row, column, parent)) return {};
  if (!parent.isValid()) return createIndex(row, column, quintptr(0));
  return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex TReportGroupingModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == 0) return {};
  return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int TReportGroupingModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) {
    if (direct_) return directCount_;
    return grouped_ ? static_cast<int>(groups_.size()) : static_cast<int>(flat_.size());
  }
  if (IsGroup(parent) && parent.column() == 0) return GroupRowCount(parent.row());
  return 0;
}

int TReportGroupingModel::columnCount(const QModelIndex&) const {
  return static_cast<int>(visible_.size());
}

QVariant TReportGroupingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (IsGroup(index)) {
    if (role == SourceRowRole) return -1;
    if (role != Qt::DisplayRole || index.column() != 0) return {};
    const TGroup& g = groups_.at(static_cast<size_t>(index.row()));
    return QStringLiteral("%1: %2 (%3)").arg(groupCaption_, GroupText(index.row())).arg(g.rows.size());
  }
  const int row = SourceRow(index);
  if (role == SourceRowRole) return row;
  if (role != Qt::DisplayRole) return {};
  const int field = fields_.at(static_cast<size_t>(index.column()));
  return field < 0 ? QVariant() : QVariant(rows_->DisplayText(row, field));
}

QVariant TReportGroupingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section < 0 || section >= columnCount()) return {};
  return CaptionOf(ColumnAt(section));
}

QString TReportGroupingModel::CaptionOf(const TReportColumn& column) const {
  if (!column.caption.isEmpty()) return column.caption;
  const int field = rows_ ? rows_->FieldIndex(column.field) : -1;
  return field >= 0 ? rows_->FieldCaption(field) : column.field;
}

Qt::ItemFlags TReportGroupingModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void TReportGroupingModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  const QString field = ColumnAt(column).field;
  if (layout_.sortField == field && layout_.sortOrder == order) return;
  layout_.sortField = field;
  layout_.sortOrder = order;
  Rebuild();
}
