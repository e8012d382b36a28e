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


// The users page's operations on the Users table, opened and positioned by
// the caller. The editor is shown through `runEditor` so tests can drive it.
class TUsersPage : public QWidget {
  Q_OBJECT
 public:
  TUsersPage(TDataSet* users, QWidget* parent = nullptr);
  ~TUsersPage() override;

  QTableView* dbeUsers;
  QLabel* lUserTotal;
  QPushButton* sbNewUser;
  QPushButton* sbEditUser;
  QPushButton* sbDeleteUser;

  // Counts the Administrators, and the key of the only one.
  int AdministratorCount(std::optional<int>* onlyKey = nullptr);
  // New or edit: runs the editor on the row, posts on OK, cancels otherwise.
  void EditUser(bool isNew);
  // Deletes the current account unless it is the last Administrator.
  void DeleteUser();
  void UpdateTotal();

  // Shows the editor modally; tests replace it to drive the dialog.
  std::function<int(TFAddEditUser&)> RunEditor;

 private:
  TDataSet* users_;
  TDataSource source_;
  TDataSetTableModel* model_;
};
