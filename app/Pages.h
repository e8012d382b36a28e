#pragma once
// Pages and editors of the main window that are bound to the site tables:
// the user editor and the users page's account rules, and the controllers
// grid with its door-state buttons. They hold layout and wiring; what they
// decide comes from PageRules.
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/PageRules.h"
#include "platform/DataSet.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class TDataSetTableModel;
class TEditLink;
class TRadioGroupLink;

// Renders a page into a PDF file (the "printed page" of a test or of an
// operator who wants the page on paper). Throws std::runtime_error when the
// file cannot be written.
void PrintWidgetToPdf(QWidget* widget, const QString& path);

// The user editor: edits the current row of the Users table, which the
// caller has put into insert or edit state. A stored password is never put
// into a control: the password box opens empty and an empty box keeps it.
class TFAddEditUser : public QDialog {
  Q_OBJECT
 public:
  TFAddEditUser(TDataSource* users, bool levelLocked, QWidget* parent = nullptr);
  ~TFAddEditUser() override;

  QLineEdit* DBEdit1;  // "Username"
  QLineEdit* DBEdit2;  // "Password"
  QLineEdit* Edit1;    // "Retype Password"
  QButtonGroup* dbrgUserAccess;
  QWidget* AccessBox;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  // Writes the edits to the row; a value that does not fit shows the
  // field's message and keeps the dialog open (returns false).
  bool OKButtonClick();

 private:
  void UpdateOk();
  TDataSource* users_;
  TPasswordEntry password_;
  std::unique_ptr<TEditLink> nameLink_;
  std::unique_ptr<TRadioGroupLink> levelLink_;
};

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

// Draws the controllers grid's state and notification columns, and leaves
// the door B columns of a one-door controller empty.
class TControllerGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TControllerGridDelegate(TDataSetTableModel* model, QObject* parent = nullptr);
  // The text a cell shows.
  QString CellText(const QModelIndex& index) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TDataSetTableModel* model_;
};

// The controllers page: the grid in its column order and the door buttons.
class TControllersPage : public QWidget {
  Q_OBJECT
 public:
  explicit TControllersPage(TDataSet* controllers, QWidget* parent = nullptr);
  ~TControllersPage() override;

  QTableView* dbgControllers;
  TDataSetTableModel* Model() const { return model_; }
  TControllerGridDelegate* Delegate() const { return delegate_; }
  // Door A ('A') or B ('B') to state v; returns whether the row changed.
  bool SetDoorState(char door, int state);

 private:
  TDataSet* controllers_;
  TDataSource source_;
  TDataSetTableModel* model_;
  TControllerGridDelegate* delegate_;
};
