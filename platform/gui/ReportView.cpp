#include "platform/gui/ReportView.h"

#include <QHeaderView>
#include <QItemSelection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

QString Key(const QString& name) { return name.toUpper(); }

QJsonObject LayoutToJson(const TReportLayout& layout) {
  QJsonArray columns;
  for (const TReportColumn& c : layout.columns) {
    columns.append(QJsonObject{{"field", c.field}, {"caption", c.caption}, {"width", c.width},
                               {"visible", c.visible}});
  }
  return QJsonObject{{"name", layout.name},
                     {"group", layout.groupField},
                     {"sort", layout.sortField},
                     {"descending", layout.sortOrder == Qt::DescendingOrder},
                     {"columns", columns}};
}

[[noreturn]] void BadViews(const QString& why) {
  throw std::runtime_error("report view: saved views unreadable: " + why.toStdString());
}

QString TextMember(const QJsonObject& o, const char* name, bool required) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (v.isUndefined() && !required) return {};
  if (!v.isString()) BadViews(QStringLiteral("\"%1\" is not text").arg(QLatin1String(name)));
  return v.toString();
}

TReportLayout LayoutFromJson(const QJsonValue& value) {
  if (!value.isObject()) BadViews("a view is not an object");
  const QJsonObject o = value.toObject();
  TReportLayout layout;
  layout.name = TextMember(o, "name", true);
  if (layout.name.isEmpty()) BadViews("a view has no name");
  layout.groupField = TextMember(o, "group", false);
  layout.sortField = TextMember(o, "sort", false);
  layout.sortOrder = o.value("descending").toBool() ? Qt::DescendingOrder : Qt::AscendingOrder;
  const QJsonValue columns = o.value("columns");
  if (!columns.isArray()) BadViews(QStringLiteral("view \"%1\" has no column list").arg(layout.name));
  for (const QJsonValue& cv : columns.toArray()) {
    if (!cv.isObject()) BadViews("a column is not an object");
    const QJsonObject c = cv.toObject();
    TReportColumn column;
    column.field = TextMember(c, "field", true);
    column.caption = TextMember(c, "caption", false);
    const QJsonValue width = c.value("width");
    if (!width.isUndefined()) {
      if (!width.isDouble() || width.toDouble() < 0 || width.toDouble() > 100000) {
        BadViews(QStringLiteral("column \"%1\" has a bad width").arg(column.field));
      }
      column.width = width.toInt();
    }
    column.visible = c.value("visible").toBool(true);
    layout.columns.push_back(column);
  }
  return layout;
}

}  // namespace

TReportView::TReportView(QWidget* parent) : QTreeView(parent) {
  model_ = new TReportGroupingModel(this);
  setModel(model_);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  header()->setSectionsClickable(true);
  header()->setSectionsMovable(true);
  header()->setSortIndicatorShown(true);
  header()->setStretchLastSection(false);
  connect(header(), &QHeaderView::sectionClicked, this, &TReportView::OnSortClicked);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { emit currentRowChanged(model_->SourceRow(current)); });
  connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    const int row = model_->SourceRow(index);
    if (row >= 0) emit rowDoubleClicked(row);
  });
}

TReportView::~TReportView() = default;

void TReportView::SetRows(const TReportRows* rows) {
  CaptureLayout();
  model_->SetRows(rows);
  ApplyHeader();
}

const TReportRows* TReportView::Rows() const { return model_->Rows(); }

void TReportView::SetLayoutProgress(TReportGroupingModel::TProgress progress) {
  model_->SetProgress(std::move(progress));
}

std::map<QString, TReportLayout>::iterator TReportView::Find(const QString& name) {
  return views_.find(Key(name));
}

std::map<QString, TReportLayout>::const_iterator TReportView::Find(const QString& name) const {
  return views_.find(Key(name));
}

void TReportView::AddView(const TReportLayout& layout) {
  if (layout.name.isEmpty()) throw std::invalid_argument("report view: a view needs a name");
  views_[Key(layout.name)] = layout;
  if (Key(layout.name) == active_) ApplyLayout(layout);
}

QStringList TReportView::ViewNames() const {
  QStringList names;
  for (const auto& [key, layout] : views_) names << layout.name;
  return names;
}

bool TReportView::HasView(const QString& name) const { return Find(name) != views_.end(); }

const TReportLayout& TReportView::View(const QString& name) const {
  const auto it = Find(name);
  if (it == views_.end()) throw std::invalid_argument("report view: no view \"" + name.toStdString() + "\"");
  return it->second;
}

void TReportView::SetActiveView(const QString& name) {
  View(name);  // unknown names change nothing
  CaptureLayout();
  active_ = Key(name);
  ApplyLayout(Active());
  emit activeViewChanged(Active().name);
}

QString TReportView::ActiveView() const { return active_.isEmpty() ? QString() : View(active_).name; }

TReportLayout& TReportView::Active() {
  if (active_.isEmpty()) throw std::logic_error("report view: no active view");
  return views_.at(active_);
}

const TReportLayout& TReportView::ActiveLayout() const {
  if (active_.isEmpty()) throw std::logic_error("report view: no active view");
  return views_.at(active_);
}

bool TReportView::HasGrouping() const { return model_->Grouped(); }

bool TReportView::SetColumnVisible(const QString& field, bool visible) {
  if (active_.isEmpty()) return false;
  TReportLayout& layout = Active();
  const int column = layout.ColumnIndex(field);
  if (column < 0) return false;
  layout.columns[static_cast<size_t>(column)].visible = visible;
  return true;
}

void TReportView::Rebuild() {
  CaptureLayout();
  ApplyLayout(active_.isEmpty() ? TReportLayout{} : Active());
}

void TReportView::ApplyLayout(const TReportLayout& layout) {
  const std::vector<int> selected = SelectedRows();
  const int current = CurrentRow();
  std::vector<QVariant> expanded;
  for (int g = 0; g < model_->GroupCount(); ++g) {
    if (isExpanded(model_->index(g, 0))) expanded.push_back(model_->GroupValue(g));
  }
  // Grouped values survive only under the same group field.
  const bool sameGroups = layout.groupField.compare(model_->Layout().groupField, Qt::CaseInsensitive) == 0;
  model_->SetLayout(layout);
  // A sort the operator stopped is not the view's sort any more: the rows
  // stand in their own order, and so does the view when it is saved.
  if (model_->Stopped() && !active_.isEmpty() && Key(layout.name) == active_) Active().sortField.clear();
  ApplyHeader();
  if (sameGroups) {
    for (int g = 0; g < model_->GroupCount(); ++g) {
      const QVariant value = model_->GroupValue(g);
      const bool wasOpen = std::any_of(expanded.begin(), expanded.end(),
                                       [&](const QVariant& v) { return CompareReportValues(v, value) == 0; });
      if (wasOpen) expand(model_->index(g, 0));
    }
  }
  if (current >= 0) {
    const QModelIndex index = model_->IndexOfRow(current);
    if (index.isValid()) selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  }
  SelectRows(selected);
}

void TReportView::ApplyHeader() {
  QHeaderView* h = header();
  const int columns = model_->columnCount();
  // The model lays columns out in the view's order; a move left over on the
  // header from before would scramble them.
  for (int logical = 0; logical < columns; ++logical) {
    const int visual = h->visualIndex(logical);
    if (visual != logical) h->moveSection(visual, logical);
  }
  for (int c = 0; c < columns; ++c) h->resizeSection(c, model_->ColumnAt(c).width);
  for (int g = 0; g < model_->GroupCount(); ++g) setFirstColumnSpanned(g, QModelIndex(), true);
  setRootIsDecorated(model_->Grouped());
  const TReportLayout& layout = model_->Layout();
  int sortColumn = -1;
  for (int c = 0; c < columns && !layout.sortField.isEmpty(); ++c) {
    if (model_->ColumnAt(c).field.compare(layout.sortField, Qt::CaseInsensitive) == 0) sortColumn = c;
  }
  h->setSortIndicator(sortColumn, layout.sortOrder);
}

void TReportView::CaptureLayout() {
  if (active_.isEmpty()) return;
  const TReportLayout& shown = model_->Layout();
  if (Key(shown.name) != active_) return;  // the screen shows another view
  TReportLayout& layout = Active();
  QHeaderView* h = header();
  // Columns on screen in their visual order, with their widths.
  std::vector<std::pair<QString, int>> onScreen;
  for (int visual = 0; visual < h->count(); ++visual) {
    const int logical = h->logicalIndex(visual);
    if (logical < 0 || logical >= model_->columnCount()) continue;
    onScreen.emplace_back(model_->ColumnAt(logical).field, h->sectionSize(logical));
  }
  // The places those columns hold in the view keep their places; the columns
  // move among them in the on-screen order. Hidden columns stay where they are.
  std::vector<size_t> places;
  std::vector<TReportColumn> moved;
  for (const auto& [field, width] : onScreen) {
    const int index = layout.ColumnIndex(field);
    if (index < 0) continue;
    places.push_back(static_cast<size_t>(index));
    TReportColumn column = layout.columns[static_cast<size_t>(index)];
    column.width = width;
    moved.push_back(column);
  }
  std::sort(places.begin(), places.end());
  for (size_t i = 0; i < places.size(); ++i) layout.columns[places[i]] = moved[i];
  layout.sortField = shown.sortField;
  layout.sortOrder = shown.sortOrder;
}

void TReportView::AutoSizeColumns() {
  for (int c = 0; c < model_->columnCount(); ++c) resizeColumnToContents(c);
  Rebuild();
}

void TReportView::OnSortClicked(int column) {
  if (column < 0 || column >= model_->columnCount()) return;
  const TReportLayout& shown = model_->Layout();
  const QString field = model_->ColumnAt(column).field;
  const bool again = shown.sortField.compare(field, Qt::CaseInsensitive) == 0;
  CaptureLayout();
  TReportLayout layout = active_.isEmpty() ? shown : Active();
  layout.sortField = field;
  layout.sortOrder = again && shown.sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  if (!active_.isEmpty()) Active() = layout;
  ApplyLayout(layout);
}

QString TReportView::SaveViews() {
  CaptureLayout();
  QJsonArray views;
  for (const auto& [key, layout] : views_) views.append(LayoutToJson(layout));
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"views", views}}).toJson(QJsonDocument::Compact));
}

void TReportView::LoadViews(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) BadViews(error.errorString());
  if (!doc.isObject() || !doc.object().value("views").isArray()) BadViews("no list of views");
  std::vector<TReportLayout> loaded;
  for (const QJsonValue& v : doc.object().value("views").toArray()) loaded.push_back(LayoutFromJson(v));
  for (const TReportLayout& layout : loaded) views_[Key(layout.name)] = layout;
  if (!active_.isEmpty()) ApplyLayout(Active());
}

std::vector<int> TReportView::SelectedRows() const {
  std::vector<std::pair<std::pair<int, int>, int>> rows;  // (group, place) -> source row
  for (const QModelIndex& index : selectionModel()->selectedRows(0)) {
    const int row = model_->SourceRow(index);
    if (row < 0) continue;
    rows.push_back({{index.parent().isValid() ? index.parent().row() : -1, index.row()}, row});
  }
  std::sort(rows.begin(), rows.end());
  std::vector<int> result;
  for (const auto& r : rows) result.push_back(r.second);
  return result;
}

int TReportView::SelectedCount() const { return static_cast<int>(SelectedRows().size()); }

void TReportView::SelectRows(const std::vector<int>& sourceRows) {
  QItemSelection selection;
  const int last = model_->columnCount() - 1;
  for (int row : sourceRows) {
    const QModelIndex index = model_->IndexOfRow(row);
    if (!index.isValid() || last < 0) continue;
    selection.select(index, index.siblingAtColumn(last));
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int TReportView::CurrentRow() const { return model_->SourceRow(currentIndex()); }

void TReportView::SetCurrentRow(int sourceRow) {
  const QModelIndex index = model_->IndexOfRow(sourceRow);
  if (!index.isValid()) return;
  if (index.parent().isValid()) expand(index.parent());
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(index);
}

void TReportView::FullExpand() { expandAll(); }

void TReportView::FullCollapse() { collapseAll(); }

TReportScrollBars TReportView::ScrollBars() const {
  const bool horizontal = horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
  const bool vertical = verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
  if (horizontal && vertical) return TReportScrollBars::Both;
  if (horizontal) return TReportScrollBars::Horizontal;
  if (vertical) return TReportScrollBars::Vertical;
  return TReportScrollBars::None;
}

void TReportView::SetScrollBars(TReportScrollBars bars) {
  const bool horizontal = bars == TReportScrollBars::Both || bars == TReportScrollBars::Horizontal;
  const bool vertical = bars == TReportScrollBars::Both || bars == TReportScrollBars::Vertical;
  setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}
