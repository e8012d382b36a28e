/*
 * Shows the nodes of a grouping model as lines of equal height under a column header, and keeps
 * named layouts that can be saved as JSON and loaded again. A layout goes from views_ through
 * ApplyLayout() into the model and the header; CaptureLayout() brings widths, column order and
 * sorting back, so it has to run before a layout is replaced if the user's changes are to be kept.
 * The vertical scroll bar counts lines, and groupLine_, rebuilt by LayOutGroups() when open_ or
 * the groups change, translates between lines and model nodes for painting, mouse, keys and
 * selection.
 */
#include "platform/gui/ReportView.h"

#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Views are filed under the upper-cased name, so "Daily" and "DAILY" are one view; the spelling to
// show stays in the layout's own name.
QString Key(const QString& name) { return name.toUpper(); }

// The member names written here are the ones LayoutFromJson() looks up; change both together or
// saved views stop loading.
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

// A missing optional member gives an empty text, but one that is present must be text: a number or
// a null is refused even when the member is optional.
QString TextMember(const QJsonObject& o, const char* name, bool required) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (v.isUndefined() && !required) return {};
  if (!v.isString()) BadViews(QStringLiteral("\"%1\" is not text").arg(QLatin1String(name)));
  return v.toString();
}

// Builds one layout and throws through BadViews() at the first thing it cannot accept, so a caller
// gets either a whole layout or none. A name and a column list are required; the list may be
// empty.
TReportLayout LayoutFromJson(const QJsonValue& value) {
  if (!value.isObject()) BadViews("a view is not an object");
  const QJsonObject o = value.toObject();
  TReportLayout layout;
  layout.name = TextMember(o, "name", true);
  if (layout.name.isEmpty()) BadViews("a view has no name");
  layout.groupField = TextMember(o, "group", false);
  layout.sortField = TextMember(o, "sort", false);
  // toBool() gives false for a missing member, so a view without it sorts up.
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
    // Without a width the column keeps the default of TReportColumn. The upper bound also keeps
    // the number well inside the range of an int.
    if (!width.isUndefined()) {
      if (!width.isDouble() || width.toDouble() < 0 || width.toDouble() > 100000) {
        BadViews(QStringLiteral("column \"%1\" has a bad width").arg(column.field));
      }
      column.width = width.toInt();
    }
    // Columns are visible unless the text says otherwise.
    column.visible = c.value("visible").toBool(true);
    layout.columns.push_back(column);
  }
  return layout;
}

}  // namespace

TReportView::TReportView(QWidget* parent) : QAbstractItemView(parent) {
  // The header and the model must both exist before setModel(): it resets the view, and reset()
  // goes on to updateGeometries(), which reads header_ and asks model_ for its lines.
  header_ = new QHeaderView(Qt::Horizontal, this);
  header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  model_ = new TReportGroupingModel(this);
  setModel(model_);
  header_->setModel(model_);
  header_->setSectionsClickable(true);
  header_->setSectionsMovable(true);
  // Group lines, their signs and the indentation are drawn at logical column 0, so the user must
  // not be able to drag that column away from the left edge.
  header_->setFirstSectionMovable(false);
  header_->setSortIndicatorShown(true);
  header_->setStretchLastSection(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Per item, so that the bar's value is a line number; TopLine() and the scroll range rely on it.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  connect(header_, &QHeaderView::sectionClicked, this, &TReportView::OnSortClicked);
  connect(header_, &QHeaderView::sectionResized, this, [this] {
    updateGeometries();
    viewport()->update();
  });
  connect(header_, &QHeaderView::sectionMoved, this, [this] {
    updateGeometries();
    viewport()->update();
  });
  // A new layout can bring another number of columns, and the horizontal scroll range depends on
  // their total length.
  connect(header_, &QHeaderView::sectionCountChanged, this, [this] { updateGeometries(); });
  connect(header_, &QHeaderView::geometriesChanged, this, [this] { updateGeometries(); });
  // Connected after setModel(), which creates the selection model; one installed later would not
  // be heard here. A group line is reported as row -1.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { emit currentRowChanged(model_->SourceRow(current)); });
  // Group lines have no source row, so a double click on one sends no signal from here.
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    const int row = model_->SourceRow(index);
    if (row >= 0) emit rowDoubleClicked(row);
  });
  MeasureRowHeight();
}

TReportView::~TReportView() {
  // The header and the model go with the widgets below this class; what
  // they say on the way must not reach a view that is gone.
  disconnect(header_, nullptr, this, nullptr);
  if (selectionModel()) disconnect(selectionModel(), nullptr, this, nullptr);
  // Deleted by hand while this class still exists. Deleting a child widget takes it out of its
  // parent's list, so the base class does not delete it again.
  delete header_;
  header_ = nullptr;
}

// The active view takes over the widths and column order on screen first, because ApplyHeader()
// afterwards writes the model's layout over the header.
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

// Replaces a view whose name differs in case alone. If that view is active it is applied without a
// capture, so the given widths and order win over those on screen.
void TReportView::AddView(const TReportLayout& layout) {
  if (layout.name.isEmpty()) throw std::invalid_argument("report view: a view needs a name");
  views_[Key(layout.name)] = layout;
  if (Key(layout.name) == active_) ApplyLayout(layout);
}

// Names come in the order of the upper-cased keys, each in the spelling it was added with.
QStringList TReportView::ViewNames() const {
  QStringList names;
  for (const auto& [key, layout] : views_) names << layout.name;
  return names;
}

bool TReportView::HasView(const QString& name) const { return Find(name) != views_.end(); }

// The reference points into the map: it stays good while other views are added, and its content
// changes when this view is captured or replaced.
const TReportLayout& TReportView::View(const QString& name) const {
  const auto it = Find(name);
  if (it == views_.end()) throw std::invalid_argument("report view: no view \"" + name.toStdString() + "\"");
  return it->second;
}

void TReportView::SetActiveView(const QString& name) {
  View(name);  // unknown names change nothing
  // Must come before active_ changes. CaptureLayout() compares the name of the layout on screen
  // with active_; with the new name in place it would return at once and the old view would lose
  // its widths and order.
  CaptureLayout();
  active_ = Key(name);
  ApplyLayout(Active());
  emit activeViewChanged(Active().name);
}

QString TReportView::ActiveView() const { return active_.isEmpty() ? QString() : View(active_).name; }

// Hands out the stored layout itself for changing, not the model's copy: a change made here shows
// once ApplyLayout() has run.
TReportLayout& TReportView::Active() {
  if (active_.isEmpty()) throw std::logic_error("report view: no active view");
  return views_.at(active_);
}

const TReportLayout& TReportView::ActiveLayout() const {
  if (active_.isEmpty()) throw std::logic_error("report view: no active view");
  return views_.at(active_);
}

bool TReportView::HasGrouping() const { return model_->Grouped(); }

// Changes the stored view alone; the screen follows at the next Rebuild(). The capture at the
// start of Rebuild() does not undo it, because CaptureLayout() keeps the stored visible flag and
// replaces just the width. False means no active view or no such column in it.
bool TReportView::SetColumnVisible(const QString& field, bool visible) {
  if (active_.isEmpty()) return false;
  TReportLayout& layout = Active();
  const int column = layout.ColumnIndex(field);
  if (column < 0) return false;
  layout.columns[static_cast<size_t>(column)].visible = visible;
  return true;
}

// Captures first, so that applying the stored view again does not throw away column changes made
// on screen. Without an active view an empty layout is applied.
void TReportView::Rebuild() {
  CaptureLayout();
  ApplyLayout(active_.isEmpty() ? TReportLayout{} : Active());
}

// Lays the view out anew and carries the user's place across it. Selection, current row and open
// groups are noted first as source rows and group values, because the indexes and the selection do
// not outlive the reset; they are put back once the model has its new order. The argument may be
// the stored active view itself.
void TReportView::ApplyLayout(const TReportLayout& layout) {
  const std::vector<std::pair<int, int>> selected = SelectedRuns();
  const int current = CurrentRow();
  std::vector<QVariant> expanded;
  for (int g = 0; g < model_->GroupCount(); ++g) {
    if (open_[static_cast<size_t>(g)]) expanded.push_back(model_->GroupValue(g));
  }
  // Grouped values survive only under the same group field.
  const bool sameGroups = layout.groupField.compare(model_->Layout().groupField, Qt::CaseInsensitive) == 0;
  model_->SetLayout(layout);
  // A sort the operator stopped is not the view's sort any more: the rows
  // stand in their own order, and so does the view when it is saved.
  if (model_->Stopped() && !active_.isEmpty() && Key(layout.name) == active_) Active().sortField.clear();
  ApplyHeader();
  if (sameGroups && !expanded.empty()) {
    auto less = [](const QVariant& x, const QVariant& y) { return CompareReportValues(x, y) < 0; };
    // Sorted by the same comparison the search below uses, so each new group is looked up in a few
    // steps even when many were open. A group opens if its value compares equal to one that was
    // open; group numbers may have shifted and are not used.
    std::sort(expanded.begin(), expanded.end(), less);
    for (int g = 0; g < model_->GroupCount(); ++g) {
      const QVariant value = model_->GroupValue(g);
      if (std::binary_search(expanded.begin(), expanded.end(), value, less)) open_[static_cast<size_t>(g)] = 1;
    }
    LayOutGroups();
  }
  if (current >= 0) {
    const QModelIndex index = model_->IndexOfRow(current);
    // NoUpdate moves the current line without selecting it; the selection is put back on its own
    // just below.
    if (index.isValid()) selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  }
  SelectRuns(selected);
}

// Makes the header agree with the model's layout: order first, then widths, then the sort arrow.
void TReportView::ApplyHeader() {
  QHeaderView* h = header();
  const int columns = model_->columnCount();
  // The model lays columns out in the view's order; a move left over on the
  // header from before would scramble them.
  for (int logical = 0; logical < columns; ++logical) {
    // Going from left to right, a section taken from further right does not disturb those already
    // placed. With 2, 0, 1 on the header, moving section 0 gives 0, 2, 1 and moving section 1
    // gives 0, 1, 2.
    const int visual = h->visualIndex(logical);
    if (visual != logical) h->moveSection(visual, logical);
  }
  for (int c = 0; c < columns; ++c) h->resizeSection(c, model_->ColumnAt(c).width);
  const TReportLayout& layout = model_->Layout();
  // Stays -1 when nothing is sorted or when the sort field is not among the visible columns; the
  // header then shows no arrow.
  int sortColumn = -1;
  for (int c = 0; c < columns && !layout.sortField.isEmpty(); ++c) {
    if (model_->ColumnAt(c).field.compare(layout.sortField, Qt::CaseInsensitive) == 0) sortColumn = c;
  }
  h->setSortIndicator(sortColumn, layout.sortOrder);
}

// Writes what the user did on the header back into the stored active view: order and widths of the
// visible columns and the sorting. The group field and the visible flags stay as stored.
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
    // A column on screen may have left the stored view since it was laid out; it has no place to
    // go back to.
    if (index < 0) continue;
    places.push_back(static_cast<size_t>(index));
    TReportColumn column = layout.columns[static_cast<size_t>(index)];
    column.width = width;
    moved.push_back(column);
  }
  // Sorting the places alone deals the columns out in screen order. With stored columns A, B
  // (hidden), C, D and A, D, C on screen, the places 0, 3, 2 become 0, 2, 3 and the view becomes
  // A, B, D, C.
  std::sort(places.begin(), places.end());
  for (size_t i = 0; i < places.size(); ++i) layout.columns[places[i]] = moved[i];
  // Taken from the model's copy, since that is the sorting the rows on screen really have: a
  // stopped reading clears the field there.
  layout.sortField = shown.sortField;
  layout.sortOrder = shown.sortOrder;
}

// The new widths are set on the header alone; Rebuild() then captures them into the active view
// before it applies it again.
void TReportView::AutoSizeColumns() {
  for (int c = 0; c < model_->columnCount(); ++c) resizeColumnToContents(c);
  Rebuild();
}

// A click on the column that is sorted up turns it down; a click on any other column, or on one
// sorted down, sorts up. Three clicks on one unsorted column give up, down, up.
void TReportView::OnSortClicked(int column) {
  if (column < 0 || column >= model_->columnCount()) return;
  const TReportLayout& shown = model_->Layout();
  const QString field = model_->ColumnAt(column).field;
  const bool again = shown.sortField.compare(field, Qt::CaseInsensitive) == 0;
  CaptureLayout();
  // A copy, because the model's own layout is about to be replaced by the one passed to
  // ApplyLayout().
  TReportLayout layout = active_.isEmpty() ? shown : Active();
  layout.sortField = field;
  layout.sortOrder = again && shown.sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  // Stored before it is applied: if the user stops the reading, ApplyLayout() clears the sort
  // field of the stored view, and storing afterwards would bring it back.
  if (!active_.isEmpty()) Active() = layout;
  ApplyLayout(layout);
}

// Saves every view, with the current widths and sorting of the active one. Which view is active is
// not written.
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
  // All views are parsed before one is stored, so a text with a bad view throws and leaves the
  // present views as they were.
  std::vector<TReportLayout> loaded;
  for (const QJsonValue& v : doc.object().value("views").toArray()) loaded.push_back(LayoutFromJson(v));
  // Loaded views replace those of the same name and join the rest; views that the text does not
  // name stay.
  for (const TReportLayout& layout : loaded) views_[Key(layout.name)] = layout;
  // No capture here: it would write the widths on screen over those just loaded.
  if (!active_.isEmpty()) ApplyLayout(Active());
}

// Source rows of the selected lines in display order. Group lines are left out, and selecting one
// does not stand for the rows under it.
std::vector<int> TReportView::SelectedRows() const {
  // Read from the ranges themselves: a selection of every row of a large
  // log is one range, and asking for it row by row would look each up.
  std::vector<std::pair<std::pair<int, int>, int>> rows;  // (group, place) -> source row
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    // Lines are selected whole, so a range that starts further right is not counted as a row.
    if (range.left() > 0) continue;
    const QModelIndex parent = range.parent();
    if (!parent.isValid() && model_->Grouped()) continue;  // group lines
    const int group = parent.isValid() ? parent.row() : -1;
    for (int r = range.top(); r <= range.bottom(); ++r) {
      const int row = model_->SourceRow(model_->index(r, 0, parent));
      if (row >= 0) rows.push_back({{group, r}, row});
    }
  }
  // Sorted by group and place, which is the display order whatever the order of selecting was;
  // duplicates then stand side by side, so a row in two ranges counts once.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<int> result;
  result.reserve(rows.size());
  for (const auto& r : rows) result.push_back(r.second);
  return result;
}

// The selection as pairs of first and last source row, sorted and joined, which stays short for a
// large table whose rows stand in source order.
std::vector<std::pair<int, int>> TReportView::SelectedRuns() const {
  std::vector<std::pair<int, int>> runs;
  if (model_->InSourceOrder()) {
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
      if (range.left() > 0 || range.parent().isValid()) continue;
      const int a = model_->SourceRow(model_->index(range.top(), 0));
      const int b = model_->SourceRow(model_->index(range.bottom(), 0));
      if (a >= 0 && b >= 0) runs.emplace_back(std::min(a, b), std::max(a, b));
    }
  } else {
    for (int row : SelectedRows()) runs.emplace_back(row, row);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<int, int>> merged;
  for (const auto& run : runs) {
    // Touching runs are joined as well as overlapping ones: 3 to 5 and 6 to 8 become 3 to 8.
    if (!merged.empty() && run.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, run.second);
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

// The counterpart of SelectedRuns(), in whatever order the model has now. Outside source order the
// rows of a run can be scattered, so each is looked up by SelectRows().
void TReportView::SelectRuns(const std::vector<std::pair<int, int>>& runs) {
  if (!model_->InSourceOrder()) {
    std::vector<int> rows;
    for (const auto& [first, last] : runs) {
      for (int r = first; r <= last; ++r) rows.push_back(r);
    }
    SelectRows(rows);
    return;
  }
  QItemSelection selection;
  const int count = model_->rowCount();
  const int lastColumn = model_->columnCount() - 1;
  for (const auto& [first, last] : runs) {
    // The rows may have become fewer since the runs were noted; what lies past the end is cut off,
    // and a run wholly past it is dropped.
    const int a = std::max(first, 0);
    const int b = std::min(last, count - 1);
    if (a > b || lastColumn < 0) continue;
    // Sorted down, the first row of a run has the larger place, hence the minimum and maximum
    // below: of 100 rows, 95 to 99 stand at places 4 to 0.
    const int x = model_->IndexOfRow(a).row();
    const int y = model_->IndexOfRow(b).row();
    selection.append(QItemSelectionRange(model_->index(std::min(x, y), 0), model_->index(std::max(x, y), lastColumn)));
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int TReportView::SelectedCount() const { return static_cast<int>(SelectedRows().size()); }

// Replaces the selection by the given source rows; rows the model does not show are passed over,
// and an empty list clears it.
void TReportView::SelectRows(const std::vector<int>& sourceRows) {
  // Rows next to each other under one parent make one range.
  std::vector<std::pair<int, int>> places;  // (group or -1, place)
  places.reserve(sourceRows.size());
  for (int row : sourceRows) {
    const QModelIndex index = model_->IndexOfRow(row);
    if (index.isValid()) places.emplace_back(index.parent().isValid() ? index.parent().row() : -1, index.row());
  }
  std::sort(places.begin(), places.end());
  QItemSelection selection;
  const int last = model_->columnCount() - 1;
  for (size_t i = 0; i < places.size() && last >= 0;) {
    size_t j = i;
    // At most one further, so that a row given twice does not break a range. Places 2, 3, 3 in
    // group 0 and 4 in group 1 give two ranges: 2 to 3 under the first group and 4 under the
    // second.
    while (j + 1 < places.size() && places[j + 1].first == places[i].first &&
           places[j + 1].second <= places[j].second + 1) {
      ++j;
    }
    const QModelIndex parent = places[i].first < 0 ? QModelIndex() : model_->index(places[i].first, 0);
    selection.append(
        QItemSelectionRange(model_->index(places[i].second, 0, parent), model_->index(places[j].second, last, parent)));
    i = j + 1;
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int TReportView::CurrentRow() const { return model_->SourceRow(currentIndex()); }

// Makes the row current and the sole selection. Its group is opened first, as a row in a closed
// group has no line to scroll to. A row that is not shown changes nothing.
void TReportView::SetCurrentRow(int sourceRow) {
  const QModelIndex index = model_->IndexOfRow(sourceRow);
  if (!index.isValid()) return;
  if (index.parent().isValid()) expand(index.parent());
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(index);
}

void TReportView::FullExpand() { expandAll(); }


void TReportView::FullCollapse() { collapseAll(); }

// A bar counts as present unless its policy is always off, so one that is merely not needed at the
// moment still counts.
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

// ---- Lines on screen -------------------------------------------------------

int TReportView::indentation() const { return style()->pixelMetric(QStyle::PM_TreeViewIndentation, nullptr, this); }

void TReportView::reset() {
  // A new layout starts with every group closed; ApplyLayout opens again
  // the ones that were open.
  open_.assign(static_cast<size_t>(model_->GroupCount()), 0);
  // The line table and the row height come before updateGeometries(), which works out the scroll
  // range from both.
  LayOutGroups();
  MeasureRowHeight();
  QAbstractItemView::reset();
  updateGeometries();
  viewport()->update();
}

// Fills groupLine_ with the line on which each group starts, plus one last entry with the total.
// For groups of 4, 2 and 5 rows with the second open, that is 0, 1, 4 and a total of 5. Run it
// after a change to open_ and before the geometry is updated.
void TReportView::LayOutGroups() {
  const int groups = model_->GroupCount();
  // If the number of groups changed, the old flags belong to other groups, so all start closed.
  if (open_.size() != static_cast<size_t>(groups)) open_.assign(static_cast<size_t>(groups), 0);
  groupLine_.assign(static_cast<size_t>(groups) + 1, 0);
  int line = 0;
  for (int g = 0; g < groups; ++g) {
    groupLine_[static_cast<size_t>(g)] = line;
    line += 1 + (open_[static_cast<size_t>(g)] ? model_->GroupRowCount(g) : 0);
  }
  groupLine_[static_cast<size_t>(groups)] = line;
}

void TReportView::MeasureRowHeight() {
  // Every line is as high as a line of text in a cell: measured without
  // reading a row, since laying a view out reads none.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.features |= QStyleOptionViewItem::HasDisplay;
  option.text = QStringLiteral("Xg");
  const int cell = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).height();
  // At least 1, because LinesOnScreen() and LineAtY() divide by it.
  rowHeight_ = std::max({1, cell, option.fontMetrics.height()});
}

int TReportView::VisualRowCount() const {
  if (!model_->Grouped()) return model_->rowCount();
  return groupLine_.empty() ? 0 : groupLine_.back();
}

// Turns a line into its node in column 0: the group itself or a row under it. A line outside the
// view gives an invalid index.
QModelIndex TReportView::IndexAtVisualRow(int line) const {
  if (line < 0 || line >= VisualRowCount()) return {};
  if (!model_->Grouped()) return model_->index(line, 0);
  // The last group whose line is not past this one.
  const auto next = std::upper_bound(groupLine_.begin(), groupLine_.end() - 1, line);
  const int g = static_cast<int>(next - groupLine_.begin()) - 1;
  const QModelIndex group = model_->index(g, 0);
  const int inside = line - groupLine_[static_cast<size_t>(g)];
  return inside == 0 ? group : model_->index(inside - 1, 0, group);
}

// The inverse of IndexAtVisualRow(). The answer is -1 for a node without a line, such as a row in
// a closed group or an index of another model.
int TReportView::VisualRowOf(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model_) return -1;
  if (!model_->Grouped()) return index.parent().isValid() ? -1 : index.row();
  if (model_->IsGroup(index)) {
    return index.row() < static_cast<int>(open_.size()) ? groupLine_[static_cast<size_t>(index.row())] : -1;
  }
  const int g = index.parent().row();
  if (g < 0 || g >= static_cast<int>(open_.size()) || !open_[static_cast<size_t>(g)]) return -1;
  return groupLine_[static_cast<size_t>(g)] + 1 + index.row();
}

bool TReportView::isExpanded(const QModelIndex& index) const {
  if (!model_->IsGroup(index)) return false;
  const size_t g = static_cast<size_t>(index.row());
  return g < open_.size() && open_[g];
}

// Single way to open or close one group, for mouse, keys and scrolling. The line table is rebuilt
// before the geometry, which reads its total. The selection is left alone, so rows hidden by
// closing stay selected.
void TReportView::SetExpanded(int group, bool open) {
  if (group < 0 || group >= static_cast<int>(open_.size())) return;
  if (static_cast<bool>(open_[static_cast<size_t>(group)]) == open) return;
  open_[static_cast<size_t>(group)] = open ? 1 : 0;
  LayOutGroups();
  updateGeometries();
  viewport()->update();
}

void TReportView::expand(const QModelIndex& index) {
  if (model_->IsGroup(index)) SetExpanded(index.row(), true);
}

void TReportView::collapse(const QModelIndex& index) {
  if (model_->IsGroup(index)) SetExpanded(index.row(), false);
}

// Sets all flags and lays out once; going through SetExpanded() would rebuild the line table for
// every group.
void TReportView::expandAll() {
  std::fill(open_.begin(), open_.end(), 1);
  LayOutGroups();
  updateGeometries();
  viewport()->update();
}

void TReportView::collapseAll() {
  std::fill(open_.begin(), open_.end(), 0);
  LayOutGroups();
  updateGeometries();
  viewport()->update();
}

int TReportView::TopLine() const { return verticalScrollBar()->value(); }

// Whole lines that fit, not counting one cut off at the bottom: a viewport 205 high with lines of
// 20 holds 10. At least 1, so that paging moves even in a tiny window.
int TReportView::LinesOnScreen() const { return std::max(1, viewport()->height() / rowHeight_); }

int TReportView::LineAtY(int y) const {
  // Plain division rounds towards zero and would put points just above the viewport on the top
  // line. Rounded down instead, with lines of 20, y from -1 to -20 is one line up and -21 is two;
  // a selection dragged upwards needs this.
  const int offset = y >= 0 ? y / rowHeight_ : -((-y + rowHeight_ - 1) / rowHeight_);
  return TopLine() + offset;
}

QRect TReportView::LineRect(int line) const {
  // Covers the viewport even where the columns end short of its right edge.
  const int width = std::max(header_->length() - header_->offset(), viewport()->width());
  return QRect(0, (line - TopLine()) * rowHeight_, width, rowHeight_);
}

int TReportView::horizontalOffset() const { return header_->offset(); }

// In pixels like the horizontal offset, although the bar itself counts lines.
int TReportView::verticalOffset() const { return TopLine() * rowHeight_; }

// Rows of a closed group are not reported as hidden; visualRect() gives an empty rectangle for
// them.
bool TReportView::isIndexHidden(const QModelIndex&) const { return false; }

QRect TReportView::visualRect(const QModelIndex& index) const {
  const int line = VisualRowOf(index.siblingAtColumn(0));
  if (line < 0 || index.column() < 0 || index.column() >= header_->count()) return {};
  const int y = (line - TopLine()) * rowHeight_;
  int x = header_->sectionViewportPosition(index.column());
  int width = header_->sectionSize(index.column());
  if (model_->IsGroup(index)) {
    // A group line spans every column from its first.
    const int last = header_->logicalIndex(header_->count() - 1);
    x = header_->sectionViewportPosition(0);
    width = header_->sectionViewportPosition(last) + header_->sectionSize(last) - x;
  }
  return QRect(x, y, width, rowHeight_);
}

// Anywhere on a group line means the group, even right of the last column; on a row, a point past
// the columns hits nothing.
QModelIndex TReportView::indexAt(const QPoint& point) const {
  const QModelIndex node = IndexAtVisualRow(LineAtY(point.y()));
  if (!node.isValid()) return {};
  if (model_->IsGroup(node)) return node;
  const int column = header_->logicalIndexAt(point.x());
  return column < 0 ? QModelIndex() : node.siblingAtColumn(column);
}

void TReportView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != model_) return;
  // Opened before the bar is moved: that gives the row a line and widens the scroll range, without
  // which the bar would cut the value off.
  if (index.parent().isValid() && !isExpanded(index.parent())) expand(index.parent());
  const int line = VisualRowOf(index.siblingAtColumn(0));
  if (line < 0) return;
  QScrollBar* bar = verticalScrollBar();
  const int fit = LinesOnScreen();
  const int top = TopLine();
  switch (hint) {
    case PositionAtTop:
      bar->setValue(line);
      break;
    case PositionAtBottom:
      bar->setValue(line - fit + 1);
      break;
    case PositionAtCenter:
      bar->setValue(line - fit / 2);
      break;
    case EnsureVisible:
      if (line < top) {
        bar->setValue(line);
      } else if (line >= top + fit) {
        bar->setValue(line - fit + 1);
      }
      break;
  }
  // A group line spans all columns, so there is no cell to bring into view sideways.
  if (model_->IsGroup(index) || index.column() < 0 || index.column() >= header_->count()) return;
  const int width = viewport()->width();
  const int offset = header_->offset();
  const int position = header_->sectionPosition(index.column());
  const int cell = header_->sectionSize(index.column());
  // A cell wider than the viewport is shown from its left edge. Otherwise the view moves as little
  // as it can: in a viewport 300 wide, a column at 400 that is 80 wide needs the offset 180.
  if (position - offset < 0 || cell > width) {
    horizontalScrollBar()->setValue(position);
  } else if (position - offset + cell > width) {
    horizontalScrollBar()->setValue(position - width + cell);
  }
}

// Turns a stretch of lines into model ranges. Without groups that is one range; with groups,
// neighbouring group lines share a range and each open group adds one for its rows, since a range
// cannot cross parents.
QItemSelection TReportView::SelectionOfLines(int first, int last) const {
  QItemSelection selection;
  const int count = VisualRowCount();
  first = std::max(first, 0);
  last = std::min(last, count - 1);
  const int lastColumn = model_->columnCount() - 1;
  if (first > last || lastColumn < 0) return selection;
  if (!model_->Grouped()) {
    selection.append(QItemSelectionRange(model_->index(first, 0), model_->index(last, lastColumn)));
    return selection;
  }
  const auto from = std::upper_bound(groupLine_.begin(), groupLine_.end() - 1, first);
  int g = static_cast<int>(from - groupLine_.begin()) - 1;
  int runStart = -1;  // a run of group lines taken whole
  auto closeRun = [&](int end) {
    if (runStart < 0) return;
    selection.append(QItemSelectionRange(model_->index(runStart, 0), model_->index(end, lastColumn)));
    runStart = -1;
  };
  for (; g < model_->GroupCount() && groupLine_[static_cast<size_t>(g)] <= last; ++g) {
    const int line = groupLine_[static_cast<size_t>(g)];
    // If the stretch starts among the rows of an open group, that group's own line lies above it
    // and is not taken.
    if (line >= first) {
      if (runStart < 0) runStart = g;
    }
    if (!open_[static_cast<size_t>(g)]) continue;
    const int rowsFirst = std::max(first, line + 1) - (line + 1);
    const int rowsLast = std::min(last, groupLine_[static_cast<size_t>(g) + 1] - 1) - (line + 1);
    if (rowsFirst > rowsLast) continue;
    closeRun(g);
    const QModelIndex group = model_->index(g, 0);
    selection.append(QItemSelectionRange(model_->index(rowsFirst, 0, group), model_->index(rowsLast, lastColumn, group)));
  }
  // The loop leaves g one past the last group reached, so the open run ends at the group before
  // it.
  closeRun(g - 1);
  return selection;
}

void TReportView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  const QRect r = rect.normalized();
  const int count = VisualRowCount();
  if (count == 0) return;
  // Points above the first line or below the last count as that line, so a drag past the end still
  // selects up to it. The columns of the rectangle play no part.
  const int first = std::clamp(LineAtY(r.top()), 0, count - 1);
  const int last = std::clamp(LineAtY(r.bottom()), 0, count - 1);
  selectionModel()->select(SelectionOfLines(first, last), command);
}

// Takes the lines there are: for a closed group that is its own line and not the rows inside it.
void TReportView::selectAll() {
  if (selectionMode() != ExtendedSelection && selectionMode() != MultiSelection) return;
  selectionModel()->select(SelectionOfLines(0, VisualRowCount() - 1),
                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QRegion TReportView::visualRegionForSelection(const QItemSelection& selection) const {
  // Only the lines on screen matter; a range is one band of lines.
  const int top = TopLine();
  // One line more than fits whole, for the line that is partly visible at the bottom.
  const int bottom = top + LinesOnScreen();
  // Starts as an empty band, first after last, and stays so when no range touches the screen.
  int first = bottom + 1;
  int last = top - 1;
  for (const QItemSelectionRange& range : selection) {
    int a = -1, b = -1;
    if (!range.parent().isValid()) {
      a = VisualRowOf(model_->index(range.top(), 0));
      b = VisualRowOf(model_->index(range.bottom(), 0));
    } else {
      if (!isExpanded(range.parent())) continue;
      a = VisualRowOf(model_->index(range.top(), 0, range.parent()));
      b = VisualRowOf(model_->index(range.bottom(), 0, range.parent()));
    }
    if (a < 0 || b < 0 || b < top || a > bottom) continue;
    // The ranges grow one band from the first selected line on screen to the last. It can cover
    // unselected lines between them, which costs some repainting but misses no change.
    first = std::min(first, std::max(a, top));
    last = std::max(last, std::min(b, bottom));
  }
  if (first > last) return {};
  return QRegion(QRect(0, (first - top) * rowHeight_, viewport()->width(), (last - first + 1) * rowHeight_));
}

void TReportView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // The whole line shows the focus, so the whole line is painted again.
  for (const QModelIndex& index : {previous, current}) {
    const int line = VisualRowOf(index.siblingAtColumn(0));
    if (line >= 0) viewport()->update(LineRect(line));
  }
  QAbstractItemView::currentChanged(current, previous);
}

// Places the header above the viewport and sets both scroll bars. Call it after anything that
// changes the number of lines, their height or the width of the columns.
void TReportView::updateGeometries() {
  const QSize hint = header_->isHidden() ? QSize(0, 0) : header_->sizeHint();
  setViewportMargins(0, hint.height(), 0, 0);
  const QRect vg = viewport()->geometry();
  header_->setGeometry(vg.left(), vg.top() - hint.height(), vg.width(), hint.height());
  // Called by name because the method is protected in the header's class.
  QMetaObject::invokeMethod(header_, "updateGeometries");

  const int fit = LinesOnScreen();
  QScrollBar* v = verticalScrollBar();
  v->setSingleStep(1);
  v->setPageStep(fit);
  // The bar runs in lines: with 100 lines and 10 fitting it goes from 0 to 90, where the last line
  // is the lowest one shown whole.
  v->setRange(0, std::max(0, VisualRowCount() - fit));
  QScrollBar* h = horizontalScrollBar();
  h->setSingleStep(std::max(1, header_->defaultSectionSize() / 5));
  h->setPageStep(vg.width());
  // This bar runs in pixels, and its value becomes the header's offset.
  h->setRange(0, std::max(0, header_->length() - vg.width()));
  QAbstractItemView::updateGeometries();
}

void TReportView::scrollContentsBy(int dx, int dy) {
  // Painting and hit testing take the column positions from the header, so it has to follow the
  // bar before the repaint.
  if (dx != 0) header_->setOffset(horizontalScrollBar()->value());
  // The vertical difference is in lines, not pixels, so nothing is shifted; the viewport is
  // painted again from the new top line.
  if (dx != 0 || dy != 0) viewport()->update();
}

void TReportView::changeEvent(QEvent* event) {
  QAbstractItemView::changeEvent(event);
  // The line height comes from the font and the style, and the number of lines that fit follows
  // from it.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    MeasureRowHeight();
    updateGeometries();
  }
}

// ---- Painting --------------------------------------------------------------

void TReportView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  QStyleOptionViewItem base;
  initViewItemOption(&base);
  base.showDecorationSelected = true;  // whole lines are selected
  const int count = VisualRowCount();
  const QRect area = event->rect();
  // Just the lines touched by the exposed area are fetched. In an empty view lastLine is -1 and
  // the loop does not start.
  const int firstLine = std::max(LineAtY(area.top()), 0);
  const int lastLine = std::min(LineAtY(area.bottom()), count - 1);
  for (int line = firstLine; line <= lastLine; ++line) {
    const QModelIndex index = IndexAtVisualRow(line);
    DrawRow(painter, base, index, (line - TopLine()) * rowHeight_);
  }
}

// Paints one line: for each column the row background, in the first column also the branches, then
// the cell through its delegate; the focus frame goes on top at the end.
void TReportView::DrawRow(QPainter& painter, const QStyleOptionViewItem& base, const QModelIndex& index,
                          int y) const {
  QItemSelectionModel* selection = selectionModel();
  const bool group = model_->IsGroup(index);
  // Steps of indentation before the first column's content: none without groups, one for a group
  // line, two for a row in a group. sizeHintForColumn() adds the same two for rows.
  const int level = model_->Grouped() ? (group ? 1 : 2) : 0;
  const int indent = level * indentation();
  const bool viewFocus = hasFocus();
  const QModelIndex current = currentIndex();
  const bool currentLine = current.isValid() && current.siblingAtColumn(0) == index;
  // Focus is taken out of the cells because one frame around the whole line shows it.
  const QStyle::State state = base.state & ~QStyle::State_HasFocus;

  // Columns in their order on screen; a group line is its first column
  // stretched over all of them.
  std::vector<int> columns;
  if (group) {
    columns.push_back(0);
  } else {
    for (int visual = 0; visual < header_->count(); ++visual) {
      const int logical = header_->logicalIndex(visual);
      if (!header_->isSectionHidden(logical)) columns.push_back(logical);
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const int column = columns[i];
    int position = header_->sectionViewportPosition(column);
    int width = header_->sectionSize(column);
    if (group) {
      const int last = header_->logicalIndex(header_->count() - 1);
      width = header_->sectionViewportPosition(last) + header_->sectionSize(last) - position;
    }
    // Columns scrolled out of sight are skipped here, not left out of the list, so the positions
    // below still tell the true ends of the line.
    if (position + width < 0 || position > viewport()->width()) continue;
    const QModelIndex cell = index.siblingAtColumn(column);
    QStyleOptionViewItem opt = base;
    opt.state = state;
    if (columns.size() == 1) {
      opt.viewItemPosition = QStyleOptionViewItem::OnlyOne;
    } else if (i == 0) {
      opt.viewItemPosition = QStyleOptionViewItem::Beginning;
    } else if (i + 1 == columns.size()) {
      opt.viewItemPosition = QStyleOptionViewItem::End;
    } else {
      opt.viewItemPosition = QStyleOptionViewItem::Middle;
    }
    if (selection->isSelected(cell)) opt.state |= QStyle::State_Selected;
    if (opt.state & QStyle::State_Enabled) {
      opt.palette.setCurrentColorGroup((opt.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive);
    }
    if (column == 0 && indent > 0) {
      const QRect branches(position, y, indent, rowHeight_);
      // With an indentation of 40 in a first column 30 wide, the branches would run into the next
      // column without the clip.
      const bool clip = branches.width() > width;
      if (clip) {
        painter.save();
        painter.setClipRect(QRect(position, y, width, rowHeight_));
      }
      opt.rect = branches;
      const bool showSelected = opt.showDecorationSelected;
      // The style decides whether the selection colour reaches under the branches; the setting is
      // put back afterwards for the cell.
      opt.showDecorationSelected = style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, &opt, this);
      style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, &painter, this);
      opt.showDecorationSelected = showSelected;
      const QStyle::State kept = opt.state;
      // The background behind the cell is drawn unselected; the kept state goes back in so that
      // the delegate paints the selection. opt.rect stays on the part right of the branches, which
      // is where the delegate draws.
      opt.state &= ~QStyle::State_Selected;
      opt.rect = QRect(position + indent, y, width - indent, rowHeight_);
      style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, &painter, this);
      opt.state = kept;
      DrawBranches(painter, branches, index, base);
      if (clip) painter.restore();
    } else {
      const QStyle::State kept = opt.state;
      opt.state &= ~QStyle::State_Selected;
      opt.rect = QRect(position, y, width, rowHeight_);
      style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, &painter, this);
      opt.state = kept;
    }
    itemDelegateForIndex(cell)->paint(&painter, opt, cell);
  }

  if (currentLine && viewFocus) {
    QStyleOptionFocusRect o;
    // Copies just the common base part, as the two option types differ beyond it.
    o.QStyleOption::operator=(base);
    o.state |= QStyle::State_KeyboardFocusChange;
    const QPalette::ColorGroup cg = (base.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    o.backgroundColor = base.palette.color(cg, selection->isSelected(index) ? QPalette::Highlight : QPalette::Window);
    // Runs over the full length of the columns, shifted by the scroll offset, so the frame belongs
    // to the line and not to a cell.
    const QRect focus(-header_->offset(), y, header_->length(), rowHeight_);
    o.rect = style()->visualRect(layoutDirection(), viewport()->rect(), focus);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &painter);
  }
}

void TReportView::DrawBranches(QPainter& painter, const QRect& rect, const QModelIndex& index,
                               const QStyleOptionViewItem& base) const {
  const int indent = indentation();
  QStyleOptionViewItem opt = base;
  QStyle::State extra = QStyle::State_None;
  if (isEnabled()) extra |= QStyle::State_Enabled;
  if (hasFocus()) extra |= QStyle::State_HasFocus;
  if (window()->isActiveWindow()) extra |= QStyle::State_Active;
  if (selectionModel()->isSelected(index)) extra |= QStyle::State_Selected;
  // The rightmost step of the branch area. QRect::right() is the last pixel inside, hence the 1:
  // for an area from 0 that is 40 wide with steps of 20, this starts at 39 + 1 - 20 = 20.
  QRect primitive(rect.right() + 1 - indent, rect.top(), indent, rect.height());
  opt.rect = primitive;
  if (model_->IsGroup(index)) {
    const int g = index.row();
    opt.state = QStyle::State_Item | extra;
    // The sibling flag tells the style that the connecting line goes on downwards; the last group
    // ends it.
    if (g + 1 < model_->GroupCount()) opt.state |= QStyle::State_Sibling;
    if (model_->GroupRowCount(g) > 0) opt.state |= QStyle::State_Children;
    if (isExpanded(index)) opt.state |= QStyle::State_Open;
    style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, &painter, this);
    return;
  }
  const QModelIndex group = index.parent();
  opt.state = QStyle::State_Item | extra;
  if (index.row() + 1 < model_->GroupRowCount(group.row())) opt.state |= QStyle::State_Sibling;
  style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, &painter, this);
  // The step to the left belongs to the group level: its line passes by this row if another group
  // follows. It carries no item flag, as nothing branches off there.
  primitive.moveLeft(primitive.left() - indent);
  opt.rect = primitive;
  opt.state = extra;
  if (group.row() + 1 < model_->GroupCount()) opt.state |= QStyle::State_Sibling;
  style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, &painter, this);
}

// ---- Mouse and keys --------------------------------------------------------

bool TReportView::OnBranch(const QModelIndex& index, const QPoint& point) const {
  if (!model_->IsGroup(index)) return false;
  const int x = header_->sectionViewportPosition(0);
  // One step wide, where DrawBranches() puts the sign, but no wider than the first column, past
  // which the sign is clipped.
  return point.x() >= x && point.x() < x + std::min(indentation(), header_->sectionSize(0));
}

void TReportView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && OnBranch(index, event->position().toPoint())) {
    // The sign opens or closes the group and selects nothing.
    SetExpanded(index.row(), !isExpanded(index));
    return;
  }
  QAbstractItemView::mousePressEvent(event);
}

void TReportView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // Qt delivers the second of two quick presses as a double click, so the sign has to answer here
  // too or every other fast click would be lost.
  if (event->button() == Qt::LeftButton && OnBranch(index, event->position().toPoint())) {
    SetExpanded(index.row(), !isExpanded(index));
    return;
  }
  // Elsewhere on a group line a double click also opens or closes it. The model is not changed by
  // that, so the index stays good for the base class.
  if (event->button() == Qt::LeftButton && model_->IsGroup(index)) SetExpanded(index.row(), !isExpanded(index));
  QAbstractItemView::mouseDoubleClickEvent(event);
}

void TReportView::keyPressEvent(QKeyEvent* event) {
  const QModelIndex current = currentIndex().siblingAtColumn(0);
  // Caught before the base class, which would take the characters as typed text to search for.
  // Plus on an open group and minus on a closed one do nothing.
  if (model_->IsGroup(current) && (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Minus)) {
    SetExpanded(current.row(), event->key() == Qt::Key_Plus);
    event->accept();
    return;
  }
  QAbstractItemView::keyPressEvent(event);
}

QModelIndex TReportView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const QModelIndex current = currentIndex().siblingAtColumn(0);
  const int count = VisualRowCount();
  if (count == 0) return {};
  const int line = VisualRowOf(current);
  // There is no current line, or it lies in a closed group: any movement starts from the first
  // line.
  if (line < 0) return IndexAtVisualRow(0);
  switch (action) {
    case MoveUp:
    case MovePrevious:
      return IndexAtVisualRow(std::max(line - 1, 0));
    case MoveDown:
    case MoveNext:
      return IndexAtVisualRow(std::min(line + 1, count - 1));
    case MovePageUp:
      return IndexAtVisualRow(std::max(line - LinesOnScreen(), 0));
    case MovePageDown:
      return IndexAtVisualRow(std::min(line + LinesOnScreen(), count - 1));
    case MoveHome:
      return IndexAtVisualRow(0);
    case MoveEnd:
      return IndexAtVisualRow(count - 1);
    case MoveLeft:
      // Left closes an open group, goes from a row up to its group, and where neither applies
      // scrolls sideways.
      if (model_->IsGroup(current) && isExpanded(current)) {
        collapse(current);
        return current;
      }
      if (current.parent().isValid()) return current.parent();
      horizontalScrollBar()->setValue(horizontalScrollBar()->value() - horizontalScrollBar()->singleStep());
      return current;
    case MoveRight:
      // Right opens a closed group, and from an open one steps to its first row; on a row it
      // scrolls sideways.
      if (model_->IsGroup(current)) {
        if (!isExpanded(current)) {
          expand(current);
          return current;
        }
        if (model_->GroupRowCount(current.row()) > 0) return model_->index(0, 0, current);
      }
      horizontalScrollBar()->setValue(horizontalScrollBar()->value() + horizontalScrollBar()->singleStep());
      return current;
  }
  return current;
}

int TReportView::sizeHintForColumn(int column) const {
  // The rows on screen, as the operator sees them; group lines span all
  // columns and ask nothing of one.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  int width = 0;
  const int top = TopLine();
  // One line past those that fit whole, so a partly visible line is measured as well. With no rows
  // on screen the width is 0.
  const int last = std::min(VisualRowCount(), top + LinesOnScreen() + 1);
  for (int line = top; line < last; ++line) {
    const QModelIndex node = IndexAtVisualRow(line);
    if (model_->IsGroup(node)) continue;
    const QModelIndex cell = node.siblingAtColumn(column);
    int w = itemDelegateForIndex(cell)->sizeHint(option, cell).width();
    // Rows in a group start two steps in, as DrawRow() draws them.
    if (column == 0 && model_->Grouped()) w += 2 * indentation();
    width = std::max(width, w);
  }
  return width;
}

// The wider of the cells on screen and the caption. Since rows out of sight are not measured, the
// result depends on where the view is scrolled to.
void TReportView::resizeColumnToContents(int column) {
  if (column < 0 || column >= header_->count()) return;
  const int contents = sizeHintForColumn(column);
  const int caption = header_->isHidden() ? 0 : header_->sectionSizeHint(column);
  header_->resizeSection(column, std::max(contents, caption));
}
