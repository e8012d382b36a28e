#include "platform/gui/ReportView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QHeaderView>
#include <QPrinter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/TempDir.h"

namespace {

// A transaction log as the transactions page shows it.
TReportMemoryRows MakeLog() {
  TReportMemoryRows rows({{"FullName", "Full Name"}, {"Stamp", "Date"}, {"Card", "Card Number"},
                          {"Location", ""}});
  rows.AddRow({"Smith", QDate(2026, 3, 5), 300, "Door 1"});   // 0
  rows.AddRow({"adams", QDate(2026, 3, 4), 120, "Door 2"});   // 1
  rows.AddRow({"Smith", QDate(2026, 3, 1), 300, "Door 2"});   // 2
  rows.AddRow({"Brown", QDate(2026, 3, 5), 7, "Door 1"});     // 3
  rows.AddRow({"Adams", QDate(2026, 3, 2), 120, "Door 1"});   // 4
  rows.AddRow({"smith", QDate(2026, 2, 28), 301, "Door 3"});  // 5
  rows.AddRow({QVariant(), QDate(2026, 3, 3), 0});            // 6: unknown holder, no location
  return rows;
}

TReportColumn Col(const char* field, int width = 80, bool visible = true) {
  return TReportColumn{field, "", width, visible};
}

TReportLayout ByOwner() {
  return {"GroupOwner", {Col("Stamp"), Col("Card"), Col("Location")}, "FullName", "Stamp", Qt::AscendingOrder};
}
TReportLayout Ungrouped() {
  return {"Ungrouped", {Col("Stamp", 90), Col("FullName", 120), Col("Card", 60), Col("Location", 70)}, "", "", {}};
}

struct TViewFixture : ::testing::Test {
  TReportMemoryRows rows = MakeLog();
  TReportView view;

  void SetUp() override {
    view.SetRows(&rows);
    view.AddView(ByOwner());
    view.AddView(Ungrouped());
    view.resize(500, 400);
    view.show();
  }
  std::vector<int> GroupRows(int g) { return view.GroupingModel().GroupRows(g); }
};

TEST_F(TViewFixture, GroupsRowsByColumnWithCountsInValueOrder) {
  view.SetActiveView("groupowner");  // names compare without case
  EXPECT_EQ(view.ActiveView(), "GroupOwner");
  const TReportGroupingModel& m = view.GroupingModel();
  ASSERT_TRUE(view.HasGrouping());
  // Null first; text without regard to case, so "adams" and "Adams" differ only in case and
  // stay two groups, next to each other.
  ASSERT_EQ(m.GroupCount(), 6);
  struct TExpected {
    QString text;
    std::vector<int> rows;  // sorted by date within the group
  };
  const std::vector<TExpected> expected = {
      {"", {6}}, {"Adams", {4}}, {"adams", {1}}, {"Brown", {3}}, {"Smith", {2, 0}}, {"smith", {5}}};
  for (int g = 0; g < m.GroupCount(); ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(m.GroupText(g), expected[g].text);
    EXPECT_EQ(m.GroupRowCount(g), static_cast<int>(expected[g].rows.size()));
    EXPECT_EQ(GroupRows(g), expected[g].rows);
    EXPECT_EQ(m.rowCount(m.index(g, 0)), m.GroupRowCount(g));
  }
  EXPECT_EQ(m.data(m.index(4, 0)).toString(), "Full Name: Smith (2)");
  EXPECT_EQ(m.columnCount(), 3);
  EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Card Number");
  EXPECT_EQ(m.headerData(2, Qt::Horizontal).toString(), "Location");  // no caption: the name
  // A row's node leads back to its source row and up to its group.
  const QModelIndex smithFirst = m.IndexOfRow(2);
  EXPECT_EQ(m.SourceRow(smithFirst), 2);
  EXPECT_EQ(smithFirst.parent().row(), 4);
  EXPECT_EQ(m.data(smithFirst.siblingAtColumn(1)).toString(), "300");

  // Another field, descending sort within the groups.
  TReportLayout byDoor = ByOwner();
  byDoor.name = "ByDoor";
  byDoor.groupField = "location";
  byDoor.sortField = "Card";
  byDoor.sortOrder = Qt::DescendingOrder;
  view.AddView(byDoor);
  view.SetActiveView("ByDoor");
  ASSERT_EQ(m.GroupCount(), 4);  // none, Door 1, Door 2, Door 3
  EXPECT_EQ(GroupRows(1), (std::vector<int>{0, 4, 3}));
  EXPECT_EQ(GroupRows(2), (std::vector<int>{2, 1}));

  // Ungrouped shows every row at the top level, in source order without a sort field.
  view.SetActiveView("Ungrouped");
  EXPECT_FALSE(view.HasGrouping());
  EXPECT_EQ(m.rowCount(), rows.RowCount());
  EXPECT_EQ(m.RowsInOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(TViewFixture, GroupFieldTheRowsLackShowsRowsUngroupedAndEmptySourceIsEmpty) {
  TReportLayout odd = ByOwner();
  odd.name = "Odd";
  odd.groupField = "NoSuchField";
  view.AddView(odd);
  view.SetActiveView("Odd");
  EXPECT_FALSE(view.HasGrouping());
  EXPECT_EQ(view.GroupingModel().rowCount(), rows.RowCount());

  rows.Clear();
  view.SetActiveView("GroupOwner");
  view.Rebuild();
  EXPECT_EQ(view.GroupingModel().GroupCount(), 0);
  EXPECT_TRUE(view.SelectedRows().empty());
  EXPECT_EQ(view.CurrentRow(), -1);
}

TEST_F(TViewFixture, UnknownViewOrBadRowsRefusedClearly) {
  view.SetActiveView("Ungrouped");
  EXPECT_THROW(view.SetActiveView("Normal"), std::invalid_argument);
  EXPECT_EQ(view.ActiveView(), "Ungrouped");
  EXPECT_THROW(view.AddView(TReportLayout{}), std::invalid_argument);
  EXPECT_THROW(rows.AddRow({1, 2, 3, 4, 5}), std::invalid_argument);
}

TEST_F(TViewFixture, MultiSelectReadsBackSourceRowsInDisplayOrder) {
  view.SetActiveView("GroupOwner");
  view.FullExpand();
  const TReportGroupingModel& m = view.GroupingModel();

  // Clicks as a user makes them: one row, then two more with Ctrl, and a group line.
  auto click = [&](const QModelIndex& index, Qt::KeyboardModifiers mods) {
    view.scrollTo(index);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, mods, view.visualRect(index).center());
  };
  click(m.IndexOfRow(5), {});
  click(m.IndexOfRow(4), Qt::ControlModifier);
  click(m.IndexOfRow(0), Qt::ControlModifier);
  click(m.index(3, 0), Qt::ControlModifier);  // the "Brown" group line: not a row
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{4, 0, 5}));
  EXPECT_EQ(view.SelectedCount(), 3);

  // A rebuild and a view change keep the selection where the rows still show.
  view.Rebuild();
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{4, 0, 5}));
  view.SetActiveView("Ungrouped");
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{0, 4, 5}));

  // Ctrl-clicking a selected row deselects it.
  click(m.IndexOfRow(4), Qt::ControlModifier);
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{0, 5}));

  QSignalSpy current(&view, &TReportView::currentRowChanged);
  view.SetCurrentRow(3);
  EXPECT_EQ(view.CurrentRow(), 3);
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{3}));
  ASSERT_GE(current.count(), 1);
  EXPECT_EQ(current.last().at(0).toInt(), 3);

  // Making a row of a collapsed group current opens that group.
  view.SetActiveView("GroupOwner");
  view.FullCollapse();
  view.SetCurrentRow(2);
  EXPECT_TRUE(view.isExpanded(m.index(4, 0)));
  view.SelectRows({1, 6, 99});  // a row that does not exist is skipped
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{6, 1}));
}

TEST_F(TViewFixture, NamedViewSavedAndRestoredWithScreenChanges) {
  view.SetActiveView("Ungrouped");
  QHeaderView* h = view.header();
  // The user widens a column, drags the card column to the front and sorts
  // by name, twice (descending).
  h->resizeSection(1, 211);
  h->moveSection(h->visualIndex(2), 0);
  auto clickCaption = [&](const QString& caption) {
    for (int c = 0; c < h->count(); ++c) {
      if (view.GroupingModel().headerData(c, Qt::Horizontal).toString() != caption) continue;
      QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(c) + 5, h->height() / 2));
      return;
    }
    ADD_FAILURE() << "no column " << caption.toStdString();
  };
  clickCaption("Full Name");
  // The unknown holder first, then "Adams" before "adams".
  EXPECT_EQ(view.GroupingModel().RowsInOrder(), (std::vector<int>{6, 4, 1, 3, 0, 2, 5}));
  QTest::qWait(QApplication::doubleClickInterval() + 10);  // two clicks, not a double click
  clickCaption("Full Name");
  EXPECT_EQ(view.GroupingModel().RowsInOrder().front(), 5);  // "smith" before "Smith" descending
  // The order on screen survived the sorting.
  EXPECT_EQ(view.GroupingModel().headerData(h->logicalIndex(0), Qt::Horizontal).toString(), "Card Number");
  view.SetColumnVisible("Location", false);
  const QString saved = view.SaveViews();

  TReportView other;
  other.SetRows(&rows);
  other.AddView(Ungrouped());  // the defaults a window starts with
  other.LoadViews(saved);
  other.SetActiveView("Ungrouped");
  const TReportLayout& layout = other.ActiveLayout();
  ASSERT_EQ(layout.columns.size(), 4u);
  EXPECT_EQ(layout.columns[0].field, "Card");
  EXPECT_EQ(layout.columns[1].field, "Stamp");
  EXPECT_EQ(layout.columns[2].field, "FullName");
  EXPECT_EQ(layout.columns[2].width, 211);
  EXPECT_FALSE(layout.columns[3].visible);
  EXPECT_EQ(layout.sortField, "FullName");
  EXPECT_EQ(layout.sortOrder, Qt::DescendingOrder);
  EXPECT_EQ(other.GroupingModel().columnCount(), 3);
  EXPECT_EQ(other.header()->sectionSize(2), 211);
  EXPECT_EQ(other.GroupingModel().RowsInOrder(), view.GroupingModel().RowsInOrder());
  // The grouped view came along unchanged.
  ASSERT_TRUE(other.HasView("GroupOwner"));
  EXPECT_EQ(other.View("GroupOwner").groupField, "FullName");
  other.SetActiveView("GroupOwner");
  EXPECT_EQ(other.GroupingModel().GroupCount(), 6);
}

TEST_F(TViewFixture, DamagedSavedViewsChangeNothing) {
  view.SetActiveView("Ungrouped");
  const QString good = view.SaveViews();
  const std::vector<QString> damaged = {
      "",
      "{",
      "[]",
      R"({"views":{}})",
      R"({"views":[{"columns":[]}]})",                                      // no name
      R"({"views":[{"name":"Ungrouped"}]})",                                 // no columns
      R"({"views":[{"name":"Ungrouped","columns":[{"width":5}]}]})",         // column without field
      R"({"views":[{"name":"Ungrouped","columns":[{"field":"Card","width":-4}]}]})",
      R"({"views":[{"name":"New","columns":[]},{"name":"X","columns":[7]}]})",  // second one bad
      good.left(good.size() / 2),
  };
  for (const QString& text : damaged) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_THROW(view.LoadViews(text), std::runtime_error);
    EXPECT_EQ(view.ViewNames(), (QStringList{"GroupOwner", "Ungrouped"}));
    EXPECT_EQ(view.SaveViews(), good);
  }
}

TEST_F(TViewFixture, PrintsToPdfSelectedRowsOnlyWhenSeveral) {
  for (int i = 0; i < 300; ++i) rows.AddRow({QString("Holder %1").arg(i), QDate(2026, 1, 1).addDays(i), i, "Door 9"});
  view.SetActiveView("Ungrouped");
  view.Rebuild();
  TTempDir dir;
  std::vector<std::pair<int, int>> footers;
  TReportPrintSettings settings;
  settings.jobTitle = "Transaction Report";
  settings.header = [](int line, int, int, TReportPrintSettings::TLine& text) {
    if (line == 0) text = {"Transaction Report", "Company", true, true};
  };
  settings.footer = [&](int line, int page, int pages, TReportPrintSettings::TLine& text) {
    if (line == 1) {
      footers.emplace_back(page, pages);
      text.right = QString("Page %1 of %2").arg(page).arg(pages);
    }
  };
  auto print = [&](const std::string& name) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir.file(name)));
    footers.clear();
    view.Print(printer, settings);
    const auto size = std::filesystem::exists(dir.file(name)) ? std::filesystem::file_size(dir.file(name)) : 0;
    EXPECT_GT(size, 1000u) << name;
    QFile file(QString::fromStdString(dir.file(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.read(5).startsWith("%PDF")) << name;
    return view.PrintedPageCount();
  };

  view.SelectRows({10});  // one selected row prints them all
  const int all = print("all.pdf");
  EXPECT_GE(all, 3);
  ASSERT_EQ(footers.size(), static_cast<size_t>(all));
  EXPECT_EQ(footers[2], (std::pair<int, int>(3, all)));

  view.SelectRows({10, 250});
  EXPECT_EQ(print("two.pdf"), 1);

  // Grouped and collapsed: group lines alone, one per holder.
  view.SetActiveView("GroupOwner");
  view.SelectRows({});
  view.FullCollapse();
  const int collapsed = print("collapsed.pdf");
  view.FullExpand();
  EXPECT_LT(collapsed, print("expanded.pdf"));
}

// The progress hears every page before it is drawn and the end; stopping
// before a page ends the job there, with the pages drawn so far counted.
TEST_F(TViewFixture, PrintProgressCountsPagesAndStopsWhereAsked) {
  for (int i = 0; i < 300; ++i) rows.AddRow({QString("Holder %1").arg(i), QDate(2026, 1, 1).addDays(i), i, "Door 9"});
  view.SetActiveView("Ungrouped");
  view.Rebuild();
  TTempDir dir;
  struct Case {
    const char* name;
    int stopBefore;  // page index (0-based) whose report answers false; -1 never
  };
  int pages = 0;
  for (const Case& c : {Case{"whole", -1}, Case{"first", 0}, Case{"second", 1}, Case{"last", -2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> heard;
    int footers = 0;
    TReportPrintSettings settings;
    settings.footer = [&](int line, int, int, TReportPrintSettings::TLine&) { footers += line == 0; };
    const int stop = c.stopBefore == -2 ? pages - 1 : c.stopBefore;
    settings.progress = [&](int done, int all) {
      heard.emplace_back(done, all);
      return done != stop;
    };
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir.file(std::string(c.name) + ".pdf")));
    const bool done = view.Print(printer, settings);
    if (c.stopBefore == -1) {
      pages = view.PrintedPageCount();
      ASSERT_GE(pages, 3);
      EXPECT_TRUE(done);
      ASSERT_EQ(heard.size(), static_cast<size_t>(pages) + 1);
      for (int p = 0; p <= pages; ++p) EXPECT_EQ(heard[p], (std::pair<int, int>(p, pages)));
      EXPECT_EQ(footers, pages);
      continue;
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(view.PrintedPageCount(), stop);
    EXPECT_EQ(footers, stop);
    ASSERT_EQ(heard.size(), static_cast<size_t>(stop) + 1);
    EXPECT_EQ(heard.back(), (std::pair<int, int>(stop, pages)));
  }
}

// Rows read from an index: ordered by their stamp, large, and counting the
// values asked of them, so a view that reads them all shows in the count.
class TIndexedRows : public TReportRows {
 public:
  explicit TIndexedRows(int count) : count_(count) {}
  int FieldCount() const override { return 2; }
  QString FieldName(int field) const override { return field == 0 ? "Stamp" : "Name"; }
  int RowCount() const override { return count_; }
  QVariant Value(int row, int field) const override {
    ++reads;
    // Stamps ascend with the row, two rows a day; names do not.
    return field == 0 ? QVariant(QDate(2026, 1, 1).addDays(row / 2)) : QVariant(QString::number((row * 7) % 10));
  }
  bool OrderedBy(int field) const override { return field == 0; }
  // Rows read at once, as a cursor walks them: a value per row.
  TReadResult ReadFieldValues(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                              const TReadStep& step) const override {
    if (!atOnce) return TReadResult::kNotRead;
    into.assign(fields.size(), {});
    for (int r = 0; r < count_; ++r) {
      if (r % 2048 == 0 && !step(r, count_)) return TReadResult::kStopped;
      for (size_t i = 0; i < fields.size(); ++i) {
        into[i].ids.push_back(static_cast<uint32_t>(into[i].values.size()));
        into[i].values.push_back(Value(r, fields[i]));
      }
    }
    return TReadResult::kRead;
  }
  mutable int64_t reads = 0;
  bool atOnce = false;

 private:
  int count_;
};

// A view in the rows' own order, or its reverse, lays out without reading
// the rows, and a row maps to its place and back; any other order or a
// grouping still reads and sorts them.
TEST(ReportRowsInIndexOrder, ReadOnlyWhatIsShownUnlessSortedOtherwise) {
  struct TCase {
    const char* name;
    QString sort;
    Qt::SortOrder order;
    QString group;
    bool readsAll;
    std::vector<int> firstRows;  // source rows of the first nodes shown
  } cases[] = {
      {"source order", "", Qt::AscendingOrder, "", false, {0, 1, 2}},
      {"by the ordered field", "Stamp", Qt::AscendingOrder, "", false, {0, 1, 2}},
      {"by it, down", "Stamp", Qt::DescendingOrder, "", false, {19999, 19998, 19997}},
      {"by another field", "Name", Qt::AscendingOrder, "", true, {0, 10, 20}},
      {"grouped", "", Qt::AscendingOrder, "Name", true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexedRows rows(20000);
    TReportGroupingModel model;
    model.SetRows(&rows);
    rows.reads = 0;
    model.SetLayout({"v", {Col("Stamp"), Col("Name")}, c.group, c.sort, c.order});
    EXPECT_EQ(rows.reads >= rows.RowCount(), c.readsAll) << rows.reads << " values read";
    if (!c.group.isEmpty()) {
      EXPECT_EQ(model.rowCount(), 10);  // one group per name
      continue;
    }
    ASSERT_EQ(model.rowCount(), rows.RowCount());
    for (size_t i = 0; i < c.firstRows.size(); ++i) {
      const QModelIndex index = model.index(static_cast<int>(i), 0);
      EXPECT_EQ(model.SourceRow(index), c.firstRows[i]) << "node " << i;
      EXPECT_EQ(model.IndexOfRow(c.firstRows[i]), index) << "row " << c.firstRows[i];
    }
    EXPECT_FALSE(model.IndexOfRow(-1).isValid());
    EXPECT_FALSE(model.IndexOfRow(rows.RowCount()).isValid());
    EXPECT_EQ(model.RowsInOrder().front(), c.firstRows.front());
    // Painting one cell reads the one row's value.
    rows.reads = 0;
    model.data(model.index(5, 0));
    if (!c.readsAll) { EXPECT_EQ(rows.reads, 1); }
  }
}

// Sorting or grouping many rows reads every one: the reading is reported as
// it goes, and stopping it leaves the rows in their own order, ungrouped,
// with the view's sort cleared; few rows are sorted without a word.
TEST(ReportRowsInIndexOrder, ALongSortReportsItsProgressAndCanBeStopped) {
  struct TCase {
    const char* name;
    int rows;
    QString sort, group;
    int stopAt;  // the report that answers false, -1 none
    bool reported, sorted;
    bool atOnce = false;  // the rows read their values in one walk
  } cases[] = {
      {"few rows", TReportGroupingModel::kProgressRows - 1, "Name", "", 0, false, true},
      {"many, to the end", 20000, "Name", "", -1, true, true},
      {"many, stopped", 20000, "Name", "", 3, true, false},
      {"grouped, stopped at once", 20000, "", "Name", 0, true, false},
      {"by the ordered field", 20000, "Stamp", "", 0, false, true},
      {"read at once, to the end", 20000, "Name", "", -1, true, true, true},
      {"read at once, stopped", 20000, "Name", "", 3, true, false, true},
      {"read at once, grouped, stopped at once", 20000, "", "Name", 0, true, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexedRows rows(c.rows);
    rows.atOnce = c.atOnce;
    TReportView view;
    view.SetRows(&rows);
    std::vector<std::pair<int, int>> reports;
    view.SetLayoutProgress([&](int done, int total) {
      reports.emplace_back(done, total);
      return static_cast<int>(reports.size()) - 1 != c.stopAt;
    });
    view.AddView({"v", {Col("Stamp"), Col("Name")}, c.group, c.sort, Qt::AscendingOrder});
    view.SetActiveView("v");
    EXPECT_EQ(!reports.empty(), c.reported);
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, c.rows);
      EXPECT_GT(reports[i].first, reports[i - 1].first);
    }
    if (c.reported && c.sorted) { EXPECT_EQ(reports.back().first, c.rows) << "the end is reported"; }
    const TReportGroupingModel& model = view.GroupingModel();
    EXPECT_EQ(model.Stopped(), c.reported && !c.sorted);
    if (c.reported && !c.sorted) {
      EXPECT_FALSE(model.Grouped());
      ASSERT_EQ(model.rowCount(), c.rows);
      EXPECT_EQ(model.SourceRow(model.index(1, 0)), 1) << "rows in their own order";
      EXPECT_TRUE(view.ActiveLayout().sortField.isEmpty());
      EXPECT_EQ(view.header()->sortIndicatorSection(), -1);
      EXPECT_EQ(view.ActiveLayout().groupField, c.group) << "the view keeps its grouping for the next time";
    } else if (c.group.isEmpty()) {
      EXPECT_EQ(view.ActiveLayout().sortField, c.sort);
      EXPECT_EQ(model.SourceRow(model.index(1, 0)), c.sort == "Name" ? 10 : 1);
    }
  }
}

// Rows that read their values at once, as rows behind a cursor do: through a
// table of values, which here holds some equal values twice, so that a place
// in the table is never taken for a place in the order.
class TReadAtOnceRows : public TReportRows {
 public:
  explicit TReadAtOnceRows(const TReportRows& rows) : rows_(rows) {}
  int FieldCount() const override { return rows_.FieldCount(); }
  QString FieldName(int field) const override { return rows_.FieldName(field); }
  int RowCount() const override { return rows_.RowCount(); }
  QVariant Value(int row, int field) const override {
    ++valueReads;
    return rows_.Value(row, field);
  }
  bool OrderedBy(int field) const override { return rows_.OrderedBy(field); }
  TReadResult ReadFieldValues(const std::vector<int>& fields, std::vector<TReportFieldValues>& into,
                              const TReadStep& step) const override {
    into.assign(fields.size(), {});
    if (!step(0, RowCount())) return TReadResult::kStopped;
    for (int r = 0; r < RowCount(); ++r) {
      for (size_t i = 0; i < fields.size(); ++i) {
        TReportFieldValues& f = into[i];
        const QVariant v = rows_.Value(r, fields[i]);
        // Odd rows take an equal value's place where there is one.
        auto same = std::find_if(f.values.begin(), f.values.end(), [&](const QVariant& x) {
          return x.metaType() == v.metaType() && x == v;
        });
        if (r % 2 == 1 && same != f.values.end()) {
          f.ids.push_back(static_cast<uint32_t>(same - f.values.begin()));
        } else {
          f.ids.push_back(static_cast<uint32_t>(f.values.size()));
          f.values.push_back(v);
        }
        if (badIds) f.ids.back() += 1000;
      }
    }
    return TReadResult::kRead;
  }
  mutable int valueReads = 0;
  bool badIds = false;

 private:
  const TReportRows& rows_;
};

// Rows in stamp order (with equal stamps), whose names differ in case and
// accents, with nulls and empty texts among them.
class TStampedRows : public TReportMemoryRows {
 public:
  TStampedRows() : TReportMemoryRows({{"Stamp", ""}, {"Name", ""}, {"Card", ""}, {"Time", ""}, {"Door", ""}}) {
    const QVariant none;
    const struct {
      int day;
      QVariant name, card;
      int minute;
      const char* door;
    } rows[] = {
        {1, "\u00c9mile", 30, 5, "B"},   {1, "emile", none, 5, "A"},      {2, "Emile", 12, 90, "A"},
        {2, "zo\u00eb", 30, 0, "B"},     {2, "Zoe", 7, 90, "A"},          {3, none, 12, 45, "C"},
        {3, "\u00c5ngstr\u00f6m", none, 45, "A"}, {4, "apple", 30, 5, "B"}, {4, "Apple", 12, 1, "A"},
        {4, "", 7, 1, "C"},              {5, "emile", 30, 1439, "A"},     {5, "\u00e9mile", 12, 0, "B"},
        {6, none, none, 0, "A"},         {6, "Zoe", 30, 90, "B"},         {7, "apple", 7, 5, "A"},
        {7, "\u00c9mile", 12, 45, "C"},
    };
    for (const auto& r : rows)
      AddRow({QDate(2026, 2, r.day), r.name, r.card, QTime(0, 0).addSecs(r.minute * 60), r.door});
  }
  bool OrderedBy(int field) const override { return field == 0; }
};

// The order rows showed in before values were read at once: the source
// rows stably sorted by group, then by sort value.
std::vector<int> StableSortOrder(const TReportRows& rows, int group, int sort, bool descending, bool groupsDescending) {
  std::vector<int> order(static_cast<size_t>(rows.RowCount()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    if (group >= 0) {
      const int c = CompareReportValues(rows.Value(x, group), rows.Value(y, group));
      if (c != 0) return groupsDescending ? c > 0 : c < 0;
    }
    if (sort >= 0) {
      const int c = CompareReportValues(rows.Value(x, sort), rows.Value(y, sort));
      if (c != 0) return descending ? c > 0 : c < 0;
    }
    return false;
  });
  return order;
}

// Values read at once sort and group the rows exactly as values read one by
// one: equal values in source order (both ways), nulls first, texts by
// their letters without regard to case and then with it, accents included,
// groups of equal values wherever their places in the table lie.
TEST(ReportRowsReadAtOnce, SortAndGroupAsValuesReadOneByOne) {
  struct TCase {
    const char* name;
    QString group, sort;
    Qt::SortOrder order;
  } cases[] = {
      {"text up", "", "Name", Qt::AscendingOrder},
      {"text down", "", "Name", Qt::DescendingOrder},
      {"numbers with nulls up", "", "Card", Qt::AscendingOrder},
      {"numbers with nulls down", "", "Card", Qt::DescendingOrder},
      {"times up", "", "Time", Qt::AscendingOrder},
      {"times down", "", "Time", Qt::DescendingOrder},
      {"grouped by name", "Name", "", Qt::AscendingOrder},
      {"grouped by name, down by name", "Name", "Name", Qt::DescendingOrder},
      {"grouped by name, up by stamp", "Name", "Stamp", Qt::AscendingOrder},
      {"grouped by name, down by stamp", "Name", "Stamp", Qt::DescendingOrder},
      {"grouped by door, down by card", "Door", "Card", Qt::DescendingOrder},
      {"grouped by card, up by name", "Card", "Name", Qt::AscendingOrder},
      {"grouped by stamp, down by time", "Stamp", "Time", Qt::DescendingOrder},
  };
  TStampedRows source;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TReadAtOnceRows atOnce(source);
    const int group = source.FieldIndex(c.group);
    const int sort = source.FieldIndex(c.sort);
    const bool descending = c.order == Qt::DescendingOrder;
    const std::vector<int> expected = StableSortOrder(source, group, sort, descending, descending && group == sort);
    for (const TReportRows* rows : {static_cast<const TReportRows*>(&source), static_cast<const TReportRows*>(&atOnce)}) {
      TReportGroupingModel model;
      model.SetRows(rows);
      atOnce.valueReads = 0;
      model.SetLayout({"v", {Col("Stamp"), Col("Name")}, c.group, c.sort, c.order});
      if (rows == &atOnce) { EXPECT_EQ(atOnce.valueReads, 0) << "read at once, not one by one"; }
      EXPECT_EQ(model.RowsInOrder(), expected) << (rows == &atOnce ? "read at once" : "one by one");
      if (group < 0) continue;
      // A group is a run of equal values, its value the first row's.
      std::vector<QVariant> groupValues;
      for (size_t i = 0; i < expected.size(); ++i) {
        const QVariant v = source.Value(expected[i], group);
        if (i == 0 || CompareReportValues(groupValues.back(), v) != 0) groupValues.push_back(v);
      }
      ASSERT_EQ(model.GroupCount(), static_cast<int>(groupValues.size()));
      for (int g = 0; g < model.GroupCount(); ++g) {
        EXPECT_EQ(CompareReportValues(model.GroupValue(g), groupValues[static_cast<size_t>(g)]), 0) << "group " << g;
        for (int r : model.GroupRows(g)) EXPECT_EQ(model.IndexOfRow(r).parent().row(), g);
      }
    }
  }
  // Values whose places lie outside the table are taken as not read: the
  // rows show in their own order, not in one made of stray memory.
  TReadAtOnceRows bad(source);
  bad.badIds = true;
  TReportGroupingModel model;
  model.SetRows(&bad);
  model.SetLayout({"v", {Col("Stamp"), Col("Name")}, "", "Name", Qt::AscendingOrder});
  std::vector<int> own(static_cast<size_t>(source.RowCount()));
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<int>(i);
  EXPECT_EQ(model.RowsInOrder(), own);
}

}  // namespace

namespace {

// The lines of the grouped log (groups "", Adams, adams, Brown, Smith with
// two rows, smith) as text: "G4" a group line, "4.1" the second row of group 4.
QStringList Lines(const TReportView& view) {
  QStringList lines;
  const TReportGroupingModel& m = view.GroupingModel();
  for (int line = 0; line < view.VisualRowCount(); ++line) {
    const QModelIndex node = view.IndexAtVisualRow(line);
    lines << (m.IsGroup(node) ? QString("G%1").arg(node.row())
                              : QString("%1.%2").arg(node.parent().row()).arg(node.row()));
  }
  return lines;
}

void OpenOnly(TReportView& view, const std::vector<int>& groups) {
  view.FullCollapse();
  for (int g : groups) view.expand(view.GroupingModel().index(g, 0));
}

void ClickLine(TReportView& view, int line, Qt::KeyboardModifiers mods = {}) {
  const QModelIndex node = view.IndexAtVisualRow(line);
  view.scrollTo(node);
  // Past the branch sign, so the click selects.
  const QRect r = view.visualRect(node);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, mods, QPoint(r.left() + view.indentation() + 30, r.center().y()));
}

}  // namespace

// Each line leads to its node and back, wherever groups stand open; the rows
// of a closed group have no line.
TEST_F(TViewFixture, LinesFollowTheGroupsOpenOrClosed) {
  view.SetActiveView("GroupOwner");
  const TReportGroupingModel& m = view.GroupingModel();
  struct TCase {
    std::vector<int> open;
    QStringList lines;
  } cases[] = {
      {{}, {"G0", "G1", "G2", "G3", "G4", "G5"}},
      {{0}, {"G0", "0.0", "G1", "G2", "G3", "G4", "G5"}},
      {{4}, {"G0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5"}},
      {{5}, {"G0", "G1", "G2", "G3", "G4", "G5", "5.0"}},
      {{0, 4, 5}, {"G0", "0.0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5", "5.0"}},
      {{0, 1, 2, 3, 4, 5}, {"G0", "0.0", "G1", "1.0", "G2", "2.0", "G3", "3.0", "G4", "4.0", "4.1", "G5", "5.0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.open));
    OpenOnly(view, c.open);
    ASSERT_EQ(Lines(view), c.lines);
    for (int line = 0; line < view.VisualRowCount(); ++line) {
      const QModelIndex node = view.IndexAtVisualRow(line);
      EXPECT_EQ(view.VisualRowOf(node), line);
      // What the screen shows at the line's place is the line's node.
      view.scrollTo(node);
      const QRect r = view.visualRect(node.siblingAtColumn(1));
      EXPECT_EQ(view.indexAt(r.center()).siblingAtColumn(0), node) << "line " << line;
    }
    EXPECT_FALSE(view.IndexAtVisualRow(-1).isValid());
    EXPECT_FALSE(view.IndexAtVisualRow(view.VisualRowCount()).isValid());
    for (int g = 0; g < m.GroupCount(); ++g) {
      const bool open = std::find(c.open.begin(), c.open.end(), g) != c.open.end();
      EXPECT_EQ(view.isExpanded(m.index(g, 0)), open);
      const QModelIndex row = m.index(0, 0, m.index(g, 0));
      EXPECT_EQ(view.VisualRowOf(row) >= 0, open) << "group " << g;
      EXPECT_EQ(view.visualRect(row).isValid(), open) << "group " << g;
    }
  }
}

// Opening and closing as the operator does it, and moving with the keys.
TEST_F(TViewFixture, KeysAndClicksOpenCloseAndMoveOverGroups) {
  view.SetActiveView("GroupOwner");
  view.setFocus();
  const TReportGroupingModel& m = view.GroupingModel();
  auto currentLine = [&] { return Lines(view).value(view.VisualRowOf(view.currentIndex().siblingAtColumn(0))); };
  struct TStep {
    const char* what;
    std::function<void()> act;
    QStringList lines;
    QString current;
  } steps[] = {
      {"start on Smith", [&] { view.setCurrentIndex(m.index(4, 0)); }, {"G0", "G1", "G2", "G3", "G4", "G5"}, "G4"},
      {"Right opens", [&] { QTest::keyClick(&view, Qt::Key_Right); },
       {"G0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5"}, "G4"},
      {"Right again goes in", [&] { QTest::keyClick(&view, Qt::Key_Right); },
       {"G0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5"}, "4.0"},
      {"Down, Down to the next group", [&] { QTest::keyClick(&view, Qt::Key_Down); QTest::keyClick(&view, Qt::Key_Down); },
       {"G0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5"}, "G5"},
      {"Up, Left goes out", [&] { QTest::keyClick(&view, Qt::Key_Up); QTest::keyClick(&view, Qt::Key_Left); },
       {"G0", "G1", "G2", "G3", "G4", "4.0", "4.1", "G5"}, "G4"},
      {"Left closes", [&] { QTest::keyClick(&view, Qt::Key_Left); }, {"G0", "G1", "G2", "G3", "G4", "G5"}, "G4"},
      {"+ opens, - closes", [&] { QTest::keyClick(&view, Qt::Key_Plus); QTest::keyClick(&view, Qt::Key_Up); QTest::keyClick(&view, Qt::Key_Plus); QTest::keyClick(&view, Qt::Key_Down); QTest::keyClick(&view, Qt::Key_Down); QTest::keyClick(&view, Qt::Key_Minus); },
       {"G0", "G1", "G2", "G3", "3.0", "G4", "G5"}, "G4"},
      {"Ctrl+End, Ctrl+Home", [&] { QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier); QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier); },
       {"G0", "G1", "G2", "G3", "3.0", "G4", "G5"}, "G0"},
      {"End", [&] { QTest::keyClick(&view, Qt::Key_End); }, {"G0", "G1", "G2", "G3", "3.0", "G4", "G5"}, "G5"},
      {"a click on the sign opens, selecting nothing", [&] {
         const QRect r = view.visualRect(m.index(1, 0));
         QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(r.left() + view.indentation() / 2, r.center().y()));
       },
       {"G0", "G1", "1.0", "G2", "G3", "3.0", "G4", "G5"}, "G5"},
      {"a double click on a group line closes it", [&] {
         const QRect r = view.visualRect(m.index(3, 0));
         QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, QPoint(r.left() + 60, r.center().y()));
       },
       {"G0", "G1", "1.0", "G2", "G3", "G4", "G5"}, "G3"},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(Lines(view), s.lines);
    EXPECT_EQ(currentLine(), s.current);
  }
}

// A range of lines selects the rows of open groups between its ends, kept
// as a few ranges; the rows of closed groups stay out, as they were not seen.
TEST_F(TViewFixture, RangesSelectOnlyTheRowsOfOpenGroups) {
  view.SetActiveView("GroupOwner");
  struct TCase {
    const char* name;
    std::vector<int> open;
    int from, to;  // lines clicked, then Shift-clicked; -1: Ctrl+A
    std::vector<int> rows;
  } cases[] = {
      {"all closed", {}, 0, 5, {}},
      {"one open inside", {4}, 1, 7, {2, 0}},
      {"ends inside open groups", {0, 4, 5}, 1, 9, {6, 2, 0, 5}},
      {"from the middle of a group", {4}, 6, 7, {0}},
      {"upwards", {1, 4}, 6, 2, {4, 2}},
      {"Ctrl+A", {1, 5}, -1, -1, {4, 5}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOnly(view, c.open);
    if (c.from < 0) {
      ClickLine(view, 0);
      QTest::keyClick(view.viewport(), Qt::Key_A, Qt::ControlModifier);
    } else {
      ClickLine(view, c.from);
      ClickLine(view, c.to, Qt::ShiftModifier);
    }
    EXPECT_EQ(view.SelectedRows(), c.rows);
    EXPECT_LE(view.selectionModel()->selection().size(), 2 * view.GroupingModel().GroupCount());
  }
  // Shift with the keys extends from where the range began.
  OpenOnly(view, {4});
  ClickLine(view, 3);
  for (int i = 0; i < 3; ++i) QTest::keyClick(view.viewport(), Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{2, 0}));
  QTest::keyClick(view.viewport(), Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(view.SelectedRows(), (std::vector<int>{2}));
}

// Rebuilding keeps the open groups, the current row and the selection, also
// when the groups stand in descending order or rows were added.
TEST_F(TViewFixture, RebuildKeepsOpenGroupsCurrentRowAndSelection) {
  struct TCase {
    const char* name;
    Qt::SortOrder order;
    bool addRows;
  } cases[] = {
      {"ascending", Qt::AscendingOrder, false},
      {"descending groups", Qt::DescendingOrder, false},
      {"rows added", Qt::AscendingOrder, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TReportMemoryRows log = MakeLog();
    TReportView v;
    v.SetRows(&log);
    TReportLayout layout = ByOwner();
    layout.sortField = "FullName";
    layout.sortOrder = c.order;
    v.AddView(layout);
    v.SetActiveView(layout.name);
    v.resize(500, 400);
    v.show();
    const TReportGroupingModel& m = v.GroupingModel();
    auto groupOf = [&](const QString& name) {
      for (int g = 0; g < m.GroupCount(); ++g)
        if (m.GroupValue(g).toString() == name) return m.index(g, 0);
      return QModelIndex();
    };
    v.expand(groupOf("Smith"));
    v.expand(groupOf("adams"));
    v.SelectRows({0, 1});
    v.selectionModel()->setCurrentIndex(m.IndexOfRow(2), QItemSelectionModel::NoUpdate);
    if (c.addRows) {
      log.AddRow({"Aaron", QDate(2026, 3, 6), 5, "Door 4"});
      log.AddRow({"Smith", QDate(2026, 3, 7), 300, "Door 4"});
    }
    v.Rebuild();
    QStringList open;
    for (int g = 0; g < m.GroupCount(); ++g)
      if (v.isExpanded(m.index(g, 0))) open << m.GroupValue(g).toString();
    open.sort();
    EXPECT_EQ(open, (QStringList{"Smith", "adams"}));
    EXPECT_EQ(v.CurrentRow(), 2);
    std::vector<int> selected = v.SelectedRows();
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<int>{0, 1}));
    EXPECT_EQ(v.VisualRowCount(), m.GroupCount() + m.GroupRowCount(groupOf("Smith").row()) + 1);
  }
}

// A million rows computed as they are asked for: the view reads only the
// rows it paints, Ctrl+End lands on the last row, and selecting them all is
// one range.
TEST(ReportViewAtSize, AMillionRowsAreLaidOutByTheScreenOnly) {
  struct TCase {
    const char* name;
    QString sort;
    Qt::SortOrder order;
    int lastRow;  // source row of the last line
  } cases[] = {
      {"own order", "", Qt::AscendingOrder, 999999},
      {"by the ordered field, down", "Stamp", Qt::DescendingOrder, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexedRows rows(1000000);
    TReportView view;
    view.SetRows(&rows);
    view.AddView({"v", {Col("Stamp"), Col("Name")}, "", c.sort, c.order});
    view.SetActiveView("v");
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setFocus();
    QTest::keyClick(view.viewport(), Qt::Key_Home, Qt::ControlModifier);
    rows.reads = 0;
    QTest::keyClick(view.viewport(), Qt::Key_End, Qt::ControlModifier);
    view.viewport()->repaint();
    EXPECT_EQ(view.CurrentRow(), c.lastRow);
    EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    EXPECT_LT(rows.reads, 1000) << "rows read to go to the end";
    QTest::keyClick(view.viewport(), Qt::Key_PageUp);
    EXPECT_EQ(view.VisualRowOf(view.currentIndex().siblingAtColumn(0)),
              999999 - view.viewport()->height() / view.RowHeight());
    QTest::keyClick(view.viewport(), Qt::Key_A, Qt::ControlModifier);
    const QItemSelection all = view.selectionModel()->selection();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().top(), 0);
    EXPECT_EQ(all.first().bottom(), 999999);
    // A rebuild keeps them all selected, still as one range.
    const int current = view.CurrentRow();
    view.Rebuild();
    ASSERT_EQ(view.selectionModel()->selection().size(), 1);
    EXPECT_EQ(view.selectionModel()->selection().first().bottom(), 999999);
    EXPECT_EQ(view.CurrentRow(), current);
  }
}
