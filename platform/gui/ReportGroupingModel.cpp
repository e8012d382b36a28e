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

// The field whose values order the rows within their groups (or all rows),
// -1 when the rows need no sorting by value for it: there is none, it is
// the group field itself, or the rows stand in its ascending order already
// (equal values in their own order, as a stable sort leaves them).
int SortKeyField(const TReportRows& rows, int groupField, int sortField, bool descending) {
  if (sortField < 0 || sortField == groupField) return -1;
  if (rows.OrderedBy(sortField) && !descending) return -1;
  return sortField;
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
  const int sortKeyField = SortKeyField(*rows_, groupField, sortField, layout_.sortOrder == Qt::DescendingOrder);
  std::vector<int> fields;
  if (groupField >= 0) fields.push_back(groupField);
  if (sortKeyField >= 0) fields.push_back(sortKeyField);
  if (fields.empty()) return false;
  // Values are read once: a source may be slow to answer. Many rows take
  // long enough for the reading to be followed, and stopped.
  const bool followed = progress_ && count >= kProgressRows;
  const TReportRows::TReadStep step = [&](int done, int total) { return !followed || progress_(done, total); };
  std::vector<TReportFieldValues> read;
  TReportRows::TReadResult result = rows_->ReadFieldValues(fields, read, step);
  if (result == TReportRows::TReadResult::kNotRead) {
    result = ReadValuesOneByOne(fields, read, step) ? TReportRows::TReadResult::kRead
                                                    : TReportRows::TReadResult::kStopped;
  }
  if (result == TReportRows::TReadResult::kStopped) {
    // The rows in their own order, read as they are shown: nothing of
    // what was read is kept.
    stopped_ = true;
    keys_ = {};
    layout_.sortField.clear();
    return false;
  }
  // Values that do not fit the rows (a row's place outside the table) are
  // taken as not read: the build then shows the rows in their own order.
  const bool fits = read.size() == fields.size() && std::all_of(read.begin(), read.end(), [](const auto& f) {
                      return std::all_of(f.ids.begin(), f.ids.end(), [&](uint32_t id) { return id < f.values.size(); });
                    });
  if (fits) {
    size_t at = 0;
    if (groupField >= 0) keys_.group = std::move(read[at++]);
    if (sortKeyField >= 0) keys_.sort = std::move(read[at++]);
  }
  return followed;
}

bool TReportGroupingModel::ReadValuesOneByOne(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                                              const TReportRows::TReadStep& step) const {
  const int count = rows_->RowCount();
  into.assign(fields.size(), {});
  for (TReportFieldValues& f : into) {
    f.values.reserve(static_cast<size_t>(count));
    f.ids.reserve(static_cast<size_t>(count));
  }
  constexpr int kStep = 2048;
  for (int r = 0; r < count; ++r) {
    if (r % kStep == 0 && !step(r, count)) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      into[i].ids.push_back(static_cast<uint32_t>(r));
      into[i].values.push_back(rows_->Value(r, fields[i]));
    }
  }
  return true;
}

namespace {

// The place of each value in ascending order (descending when asked), equal
// values sharing one: rows then sort by a whole number each.
std::vector<uint32_t> RankValues(const std::vector<QVariant>& values, bool descending, uint32_t& ranks) {
  std::vector<uint32_t> byValue(values.size());
  for (size_t i = 0; i < byValue.size(); ++i) byValue[i] = static_cast<uint32_t>(i);
  auto less = [&](uint32_t x, uint32_t y) { return CompareReportValues(values[x], values[y]) < 0; };
  // Values met in row order of rows already in that order (a date, or one
  // value for all) need no sort.
  if (!std::is_sorted(byValue.begin(), byValue.end(), less)) std::stable_sort(byValue.begin(), byValue.end(), less);
  std::vector<uint32_t> rank(values.size());
  uint32_t r = 0;
  for (size_t i = 0; i < byValue.size(); ++i) {
    if (i > 0 && CompareReportValues(values[byValue[i - 1]], values[byValue[i]]) != 0) ++r;
    rank[byValue[i]] = r;
  }
  ranks = values.empty() ? 0 : r + 1;
  if (descending)
    for (uint32_t& x : rank) x = r - x;
  return rank;
}

// Puts `order` (source rows) in order of their values' ranks, rows of equal
// rank keeping their order: a counting sort, one pass to count and one to
// place, whatever the number of rows. Gives the rank of each value.
std::vector<uint32_t> SortByValue(std::vector<int>& order, const TReportFieldValues& keys, bool descending) {
  uint32_t ranks = 0;
  std::vector<uint32_t> rank = RankValues(keys.values, descending, ranks);
  std::vector<size_t> start(static_cast<size_t>(ranks) + 1, 0);
  auto rankOf = [&](int row) { return rank[keys.ids[static_cast<size_t>(row)]]; };
  for (int row : order) ++start[rankOf(row) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<int> sorted(order.size());
  for (int row : order) sorted[start[rankOf(row)]++] = row;
  order.swap(sorted);
  return rank;
}

}  // namespace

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
  const int sortKeyField = SortKeyField(*rows_, groupField_, sortField, descending);
  // Read before the reset, for as many rows as there are still.
  const TReportFieldValues& groupKeys = keys_.group;
  const TReportFieldValues& sortKeys = keys_.sort;
  const size_t rows = static_cast<size_t>(count);
  if (count == 0) return;
  if ((grouped_ && groupKeys.ids.size() != rows) || (sortKeyField >= 0 && sortKeys.ids.size() != rows)) {
    // Not read (the rows changed in between): their own order, as stopped.
    grouped_ = false;
    groupField_ = -1;
    groupCaption_.clear();
    direct_ = true;
    directCount_ = count;
    return;
  }
  rowPos_.assign(rows, -1);

  // By the sort value, then (keeping that order among equals) by group: the
  // rows by group, within a group by the sort value, equal rows in source
  // order.
  std::vector<int> order(rows);
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  if (sortKeyField >= 0) SortByValue(order, sortKeys, descending);
  if (!grouped_) {
    flat_ = std::move(order);
    for (size_t i = 0; i < flat_.size(); ++i) rowPos_[static_cast<size_t>(flat_[i])] = static_cast<int>(i);
    return;
  }
  const bool groupsDescending = descending && sortField == groupField_;
  const std::vector<uint32_t> groupRank = SortByValue(order, groupKeys, groupsDescending);
  rowGroup_.assign(rows, -1);
  uint32_t lastRank = 0;
  for (int r : order) {
    const uint32_t id = groupKeys.ids[static_cast<size_t>(r)];
    if (groups_.empty() || groupRank[id] != lastRank) {
      // The group's text is read when it is shown: a row of each of
      // thousands of groups would be read from all over the rows.
      groups_.push_back(TGroup{groupKeys.values[id], {}, false, {}});
      lastRank = groupRank[id];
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
  if (!grouped_) return createIndex(pos, 0, quintptr(0));
  const int group = rowGroup_[static_cast<size_t>(sourceRow)];
  return createIndex(pos, 0, static_cast<quintptr>(group) + 1);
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
