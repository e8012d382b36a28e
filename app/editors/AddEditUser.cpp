/*
 * Runs the dialog that edits one user row. The name and access level are bound to the data source
 * through link objects, while the two password boxes feed password_, which decides whether OK is
 * enabled and which password gets stored. Pressing OK checks the name, asks password_ for the
 * value to store and writes only the columns that differ. The row is neither put into edit state
 * nor posted here, so both belong to the caller.
 */
#include "app/editors/AddEditUser.h"

#include <QApplication>
#include <QListWidget>
#include <QSpinBox>
#include <climits>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>
#include "platform/DataSet.h"
#include "platform/gui/ReportRows.h"
#include <QFileInfo>
#include <QSignalBlocker>
#include <QDate>
#include <QEvent>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/shell/AppTexts.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/widgets/YearCal.h"
#include "platform/Language.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/FieldLinks.h"
#include <tuple>
#include "app/pages/PageCommon.h"

// ---------------------------------------------------------------------------
// User editor

TFAddEditUser::TFAddEditUser(TDataSource* users, bool levelLocked, QWidget* parent)
    : QDialog(parent), users_(users), password_(!users->DataSet()->FieldByName(kColPassword)->AsString().empty()) {
  auto* layout = StartEditorDialog(this, "Add\\Edit User",
      "<b>Add\\Edit User</b><br>Create a user to enable function-restricted access to this software. "
      "Access levels range from Administrator to Operator");
  auto* grid = new QGridLayout;
  DBEdit1 = new QLineEdit;
  DBEdit2 = new QLineEdit;
  Edit1 = new QLineEdit;
  DBEdit2->setEchoMode(QLineEdit::Password);
  Edit1->setEchoMode(QLineEdit::Password);
  // The name box takes its limit from the column's declared size, so typing stops where the column
  // ends. The password boxes share one separate limit, which lets the retyped text be as long as
  // the first.
  DBEdit1->setMaxLength(Column(kTableUsers, kColUsername).Size);
  DBEdit2->setMaxLength(kMaxUserPasswordLength);
  Edit1->setMaxLength(kMaxUserPasswordLength);
  grid->addWidget(new QLabel("Username"), 0, 0);
  grid->addWidget(DBEdit1, 0, 1);
  grid->addWidget(new QLabel("Password"), 1, 0);
  grid->addWidget(DBEdit2, 1, 1);
  grid->addWidget(new QLabel("Retype Password"), 2, 0);
  grid->addWidget(Edit1, 2, 1);
  layout->addLayout(grid);
  AccessBox = new QWidget;
  auto* radios = new QVBoxLayout(AccessBox);
  radios->addWidget(new QLabel(" Access "));
  dbrgUserAccess = new QButtonGroup(this);
  int id = 0;
  for (const char* caption : {"Administrator", "Manager", "Operator"}) {
    auto* b = new QRadioButton(caption);
    dbrgUserAccess->addButton(b, id++);
    radios->addWidget(b);
  }
  layout->addWidget(AccessBox);
  AddOkCancelRow(layout, OKButton, CancelButton);

  // The links need finished controls, so they are made after the boxes and the radio buttons.
  nameLink_ = std::make_unique<TEditLink>(DBEdit1, users, kColUsername);
  // The values follow the order in which the buttons were added: Administrator (id 0) pairs with
  // "2", Manager with "1", Operator with "0". Reordering the captions means reordering this list
  // too.
  levelLink_ = std::make_unique<TRadioGroupLink>(dbrgUserAccess, users, kColAccessLevel, QStringList{"2", "1", "0"});
  AccessBox->setEnabled(!levelLocked);

  // Qt sends textEdited for typing but not for clear(), so emptying the retype box does not run
  // the handler below. That is why this one calls UpdateOk itself.
  connect(DBEdit2, &QLineEdit::textEdited, this, [this](const QString& text) {
    password_.SetPassword(ToEngineText(text));
    Edit1->clear();
    UpdateOk();
  });
  connect(Edit1, &QLineEdit::textEdited, this, [this](const QString& text) {
    password_.SetRetype(ToEngineText(text));
    UpdateOk();
  });
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  // Sets the button's first state from password_, which was told at construction whether the row
  // already holds a password.
  UpdateOk();
}

// Defined here because unique_ptr needs the complete link types to destroy them.
TFAddEditUser::~TFAddEditUser() = default;

void TFAddEditUser::UpdateOk() { OKButton->setEnabled(password_.OkEnabled()); }

// The name checks and PasswordToStore all come before the first write below, so a throw from any
// of them reaches the handler with neither column written by this method. The access level is left
// to levelLink_.
bool TFAddEditUser::OKButtonClick() {
  TDataSet* ds = users_->DataSet();
  try {
    const std::string name = ToEngineText(DBEdit1->text());
    CheckColumnText(Column(kTableUsers, kColUsername), name, "Username");
    if (name.empty()) throw std::invalid_argument(FieldMessage("Username", "please enter a user name"));
    TField* pw = ds->FieldByName(kColPassword);
    const std::string stored = pw->AsString();
    const std::string next = password_.PasswordToStore(stored);
    if (ds->FieldByName(kColUsername)->AsString() != name) ds->FieldByName(kColUsername)->SetAsString(name);
    // An unchanged password is not written again, so the field is touched only for a new one.
    if (next != stored) pw->SetAsString(next);
  } catch (const std::exception& e) {
    // The message never holds the password: only the rule that failed.
    ShowEditorError(e.what());
    return false;
  }
  return true;
}

