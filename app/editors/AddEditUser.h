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
