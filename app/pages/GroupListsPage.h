#pragma once
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/DataModule.h"
#include "app/pages/PageRules.h"
#include "platform/DataSet.h"
#include "app/pages/PageCommon.h"


// The items of one group.
class TGroupListsPage : public QWidget {
  Q_OBJECT
 public:
  TGroupListsPage(std::array<TDataSet*, kGroupCount> groups, TGroupListsPageServices& services,
                  QWidget* parent = nullptr);
  ~TGroupListsPage() override;
  QComboBox* ComboBox5;
  QTableView* GroupGrid;
  QLabel* Label53;
  // The link to the group settings ("Administration|Group\UDF Settings").
  QPushButton* Label54;
  // Asks for a text (caption, prompt, in/out value): the input dialog over
  // this page from the start; tests may answer it themselves.
  std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)> InputQuery;
  // Fills the list with the groups in use, by number and name.
  void ShowPage(const std::array<bool, kGroupCount>& inUse, const std::array<std::string, kGroupCount>& names);
  void GroupChanged();
  void AddItem();
  void EditGroupItem();
  void DeleteItem();
  TDataSet* CurrentGroup() const;

 private:
  // Asks for the item's text and appends it, or changes the current item.
  void PutGroupItem(bool append);
  std::array<TDataSet*, kGroupCount> groups_;
  TGroupListsPageServices& services_;
  TDataSource source_;
  TDataSetTableModel* model_ = nullptr;
  std::vector<int> numbers_;
};
