#pragma once
// A report view over a TReportGroupingModel with named views.
//
// A named view (TReportLayout) fixes columns, grouping and sorting; one of
// them is active. What the user changes on screen (column widths and order,
// the sort column by a header click) goes into the active view when it is
// captured (CaptureLayout, and before the views are saved), so that a saved
// view comes back as it was left. SaveViews writes every view as text and
// LoadViews reads such text back; where that text is kept is the caller's.
//
// Rows can be selected several at a time; group nodes are never counted as
// selected rows. Rebuilding keeps the selection, the current row and the
// expanded groups where the rows and groups still exist.
//
// The view lays out only what the screen shows: every line is as high as
// the first, so the lines on screen follow from the scroll position alone.
// Ungrouped, line n is the model's row n and nothing is kept per row;
// grouped, each group keeps where its line falls, so a million rows cost
// what a few thousand groups cost. Selections are kept as ranges.
#include <QAbstractItemView>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

#include "platform/gui/ReportGroupingModel.h"

class QHeaderView;
class QPrinter;

enum class TReportScrollBars { None, Horizontal, Vertical, Both };

// What a report asks of its owner while printing.
struct TReportPrintSettings {
  QString jobTitle;
  double marginMm = 10.0;  // on each side
  QString fontFamily = QStringLiteral("Tahoma");
  int fontPointSize = 8;
  int headerLines = 2;
  int footerLines = 2;
  // Texts of header or footer line `line` of page `page` (1-based) of
  // `pageCount`; bold flags per side. Lines left empty print nothing.
  struct TLine {
    QString left;
    QString right;
    bool leftBold = false;
    bool rightBold = false;
  };
  std::function<void(int line, int page, int pageCount, TLine& text)> header;
  std::function<void(int line, int page, int pageCount, TLine& text)> footer;
  // Told the pages drawn of all, before each page and after the last;
  // false before a page stops the print there.
  std::function<bool(int pagesDone, int pageCount)> progress;
};

class TReportView : public QAbstractItemView {
  Q_OBJECT
 public:
  explicit TReportView(QWidget* parent = nullptr);
  ~TReportView() override;

  // The column captions above the rows: widths, order and sort are set there.
  QHeaderView* header() const { return header_; }
  // Room for a branch sign in the first column, per level.
  int indentation() const;
  int RowHeight() const { return rowHeight_; }

  // Lines on screen, top to bottom: group lines and the rows of expanded
  // groups, or the rows alone when not grouped.
  int VisualRowCount() const;
  // The node (column 0) on a line, invalid outside them.
  QModelIndex IndexAtVisualRow(int line) const;
  // The line of a node, -1 when its group is collapsed or it is not shown.
  int VisualRowOf(const QModelIndex& index) const;

  bool isExpanded(const QModelIndex& index) const;
  void expand(const QModelIndex& index);
  void collapse(const QModelIndex& index);
  void expandAll();
  void collapseAll();
  void resizeColumnToContents(int column);

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;
  void reset() override;
  void selectAll() override;

  // The rows are not owned. Call Rebuild after they changed.
  void SetRows(const TReportRows* rows);
  const TReportRows* Rows() const;
  // Follows the reading of many rows that a sorted or grouped view needs
  // (TReportGroupingModel::SetProgress); stopped, the view shows the rows
  // in their own order and its sort is cleared.
  void SetLayoutProgress(TReportGroupingModel::TProgress progress);
  TReportGroupingModel& GroupingModel() { return *model_; }
  const TReportGroupingModel& GroupingModel() const { return *model_; }

  // Adds the view, or replaces the one of the same name (names compare
  // without regard to case). Replacing the active view rebuilds it.
  void AddView(const TReportLayout& layout);
  QStringList ViewNames() const;
  bool HasView(const QString& name) const;
  const TReportLayout& View(const QString& name) const;  // throws when unknown
  // Throws std::invalid_argument for a name without a view; the active view
  // stays then.
  void SetActiveView(const QString& name);
  QString ActiveView() const;
  const TReportLayout& ActiveLayout() const;
  bool HasGrouping() const;

  // Shows or hides a column of the active view (by field name, without
  // regard to case); takes effect at the next Rebuild. Returns false when the
  // active view has no such column.
  bool SetColumnVisible(const QString& field, bool visible);
  // Reads the rows again and lays the active view out anew.
  void Rebuild();
  // Takes the on-screen column widths, order and sort into the active view.
  void CaptureLayout();
  void AutoSizeColumns();

  QString SaveViews();
  // Replaces or adds every view in the text; throws std::runtime_error on
  // text that is not a saved set of views, changing nothing then.
  void LoadViews(const QString& text);

  // Source rows of the selected rows, in display order.
  std::vector<int> SelectedRows() const;
  int SelectedCount() const;
  void SelectRows(const std::vector<int>& sourceRows);
  // Source row of the current node, -1 when it is a group or there is none.
  int CurrentRow() const;
  // Makes the row current (expanding its group) and the only one selected.
  void SetCurrentRow(int sourceRow);

  void FullExpand();
  void FullCollapse();
  TReportScrollBars ScrollBars() const;
  void SetScrollBars(TReportScrollBars bars);

  // Prints the rows as shown (collapsed groups print as their group line
  // alone); with two or more rows selected only those rows. Columns are
  // scaled to the page width. False when the settings' progress stopped it:
  // the job then ends with the pages drawn so far.
  bool Print(QPrinter& printer, const TReportPrintSettings& settings);
  // Pages the last Print produced.
  int PrintedPageCount() const { return printedPages_; }

 signals:
  void activeViewChanged(const QString& name);
  void currentRowChanged(int sourceRow);
  void rowDoubleClicked(int sourceRow);

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex& index) const override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  int sizeHintForColumn(int column) const override;

 private:
  TReportLayout& Active();
  std::map<QString, TReportLayout>::iterator Find(const QString& name);
  std::map<QString, TReportLayout>::const_iterator Find(const QString& name) const;
  void ApplyLayout(const TReportLayout& layout);
  void ApplyHeader();
  void OnSortClicked(int column);

  // The selection as runs of source rows, and back: rows shown in their own
  // order make one run per range, however many rows it holds.
  std::vector<std::pair<int, int>> SelectedRuns() const;
  void SelectRuns(const std::vector<std::pair<int, int>>& runs);
  // Lines of groups, after their open or closed state changed.
  void LayOutGroups();
  void MeasureRowHeight();
  void SetExpanded(int group, bool open);
  int TopLine() const;
  int LinesOnScreen() const;  // whole lines that fit
  int LineAtY(int y) const;   // unclamped
  QRect LineRect(int line) const;
  // The nodes of lines first..last, as ranges: runs of group lines, the
  // rows of each open group, or one run when not grouped.
  QItemSelection SelectionOfLines(int first, int last) const;
  // Whether a point on a group line lies on its branch sign.
  bool OnBranch(const QModelIndex& index, const QPoint& point) const;
  void DrawRow(QPainter& painter, const QStyleOptionViewItem& base, const QModelIndex& index, int y) const;
  void DrawBranches(QPainter& painter, const QRect& rect, const QModelIndex& index, const QStyleOptionViewItem& base) const;

  TReportGroupingModel* model_ = nullptr;
  QHeaderView* header_ = nullptr;
  int rowHeight_ = 1;
  // Per group: open or not, and its line (one more entry: the line count).
  std::vector<char> open_;
  std::vector<int> groupLine_;
  std::map<QString, TReportLayout> views_;  // keyed by upper-case name
  QString active_;                          // key into views_, empty: none
  int printedPages_ = 0;
};
