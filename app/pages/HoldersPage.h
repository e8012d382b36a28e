#pragma once
// The holders page (the report view over the Holders table, adding,
// editing, deleting and cloning holders, grouping) and the holder editor.
#include <QDialog>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/PageRules.h"
#include "app/pages/PageServices.h"
#include "platform/DataSet.h"
#include "app/data/DataSetReportRows.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class TReportView;

// What the holder windows take from the settings.
struct THolderSettings {
  std::array<bool, kGroupCount> UseGroup{};
  std::array<bool, kUDFCount> UseUDF{};
  std::array<std::string, kGroupCount> GroupDescription;
  std::array<std::string, kUDFCount> UDFDescription;
  int LastView = 0;
};

// The rows of the holder view, read from the Holders table; group columns
// show the description of the item of the group table. The rows are read
// as the view shows them (see TDataSetReportRows), in the order of the
// table's "Last Name" index, the column the page's views sort by: a view
// sorted by it lays out without reading a row. Other sorts and the grouped
// views read every row once to order them; a holder table holds at most
// its 1,999 slots, which the rows' blocks hold all at once.
class THolderReportRows : public TDataSetReportRows {
 public:
  THolderReportRows(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups);
  void Reload();
  void SetCaptions(const std::array<std::string, kGroupCount>& groupNames,
                   const std::array<std::string, kUDFCount>& udfNames);
  int FieldCount() const override;
  QString FieldName(int field) const override;
  QString FieldCaption(int field) const override;
  QVariant Value(int row, int field) const override;
  bool OrderedBy(int field) const override;
  // The holder "Key" of a row (-1 for no row), and whether it is drawn grey.
  int KeyOfRow(int row) const;
  bool RowGreyed(int row) const;
  // The row of the holder of that key, -1 when none shows it. The table's
  // current record stays.
  int RowOfKey(int key) const;

 private:
  std::vector<QVariant> ReadValues(TDataSetRowReader& cursor) const override;

  std::array<TDataSet*, kGroupCount> groups_;
  std::vector<QString> captions_;
  // Read at Reload: the descriptions of every group's items, and the
  // table's fields each row is read from.
  std::array<std::map<int64_t, QString>, kGroupCount> items_;
  std::vector<TField*> fields_;
  bool ordered_ = false;
};

class TFAddEditHolder;

class THoldersPage : public QWidget {
  Q_OBJECT
 public:
  THoldersPage(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups, TDataSet* accessP,
               THolderSettings settings, THoldersPageServices& services, QWidget* parent = nullptr);
  ~THoldersPage() override;

  TReportView* HolderView;
  THolderReportRows& Rows() { return rows_; }
  std::vector<TGroupingEntry> GroupingEntries() const { return grouping_; }
  const THolderInfo& CloneMaster() const { return cloneMaster_; }
  // The group of the grouping applied last (0: none).
  int LastView() const { return settings_.LastView; }

  // Shows the editor modally; tests replace it to drive the dialog.
  std::function<int(TFAddEditHolder&)> RunEditor;
  // Shows the clone dialog; returns whether OK was pressed and the choice.
  std::function<bool(const std::string& masterName, TCloneChoice& choice)> RunCloneDialog;

  void Refresh();
  // Showing the page: the first holder (in the table's order) whose first
  // name begins with "a", in either case, becomes the current holder; when
  // none does, the current holder stays. Then the rows are read afresh.
  void ShowPage();
  // The holder whose row is current in the view, if any.
  std::optional<int> CurrentKey() const;
  // New group and field names and their use (the group settings page was
  // left): captions, the grouping entries, and the stored grouping applied
  // again when it is still offered.
  void LoadGroupNames(const THolderSettings& settings);
  void AddHolder();
  void EditHolder();
  void DeleteHolder();
  void SetCloneMaster();
  void CloneHolders();
  // Chooses the grouping menu's entry `index`.
  void GroupingItemClick(size_t index);
  // Chooses again the entry of the grouping applied last; nothing when
  // that group is no longer offered.
  void ApplyGrouping();
  // Puts the holder of the view's current row as the dataset's record.
  bool GoToCurrentHolder();

 private:
  void RunEditorOnRow(std::vector<THolderCard> cards);
  TDataSet* holders_;
  std::array<TDataSet*, kGroupCount> groups_;
  TDataSet* accessP_;
  // The page's own buttons and a double-click on a holder (edit) need the
  // level the Card Holders items need; the pending changes follow each.
  THoldersPageServices& services_;
  // Off while the page applies the stored grouping as it is made: a stored
  // group no longer offered stays stored for when it is offered again.
  bool storeLastView_ = false;
  THolderSettings settings_;
  THolderReportRows rows_;
  std::vector<TGroupingEntry> grouping_;
  THolderInfo cloneMaster_;
};
