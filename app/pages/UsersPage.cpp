/*
 * Shows the user accounts in a grid and lets the operator add, change or delete them. Grid and
 * editor dialog share one data source, so edits and deletions act on the table's current row,
 * which is also the row selected in the grid. Before either, the administrators are counted by
 * walking the whole table; the walk ends on the row it began with, so the field reads that follow
 * still concern the chosen account. The total under the grid is refreshed afterwards.
 */
#include "app/pages/UsersPage.h"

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
#include "app/editors/AddEditUser.h"

// ---------------------------------------------------------------------------
// Users page

TUsersPage::TUsersPage(TDataSet* users, QWidget* parent) : QWidget(parent), users_(users) {
  source_.SetDataSet(users);
  if (TField* pw = users->FindField(kColPassword)) pw->SetVisible(false);  // never shown in the grid
  // The grid names the level ("Access"); its number is the editor's.
  if (users->FindField(kColAccessText))
    if (TField* level = users->FindField(kColAccessLevel)) level->SetVisible(false);
  auto* layout = new QVBoxLayout(this);
  dbeUsers = new QTableView;
  dbeUsers->setObjectName("dbeUsers");
  model_ = new TDataSetTableModel(&source_, this);
  dbeUsers->setModel(model_);
  model_->AttachView(dbeUsers);
  // The level's name after the account it belongs to.
  for (int c = 0; c < model_->columnCount(); ++c)
    if (model_->FieldOfColumn(c)->FieldName() == kColAccessText)
      dbeUsers->horizontalHeader()->moveSection(dbeUsers->horizontalHeader()->visualIndex(c), model_->columnCount() - 1);
  dbeUsers->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(dbeUsers);
  auto* row = new QHBoxLayout;
  sbNewUser = new QPushButton("&New");
  sbNewUser->setObjectName("sbNewUser");
  sbEditUser = new QPushButton("&Edit");
  sbEditUser->setObjectName("sbEditUser");
  sbDeleteUser = new QPushButton("&Delete");
  sbDeleteUser->setObjectName("sbDeleteUser");
  lUserTotal = new QLabel;
  lUserTotal->setObjectName("lUserTotal");
  row->addWidget(sbNewUser);
  row->addWidget(sbEditUser);
  row->addWidget(sbDeleteUser);
  row->addStretch();
  row->addWidget(lUserTotal);
  layout->addLayout(row);
  RunEditor = [](TFAddEditUser& editor) { return editor.exec(); };
  connect(sbNewUser, &QPushButton::clicked, this, [this] { EditUser(true); });
  connect(sbEditUser, &QPushButton::clicked, this, [this] { EditUser(false); });
  connect(sbDeleteUser, &QPushButton::clicked, this, [this] { DeleteUser(); });
  connect(dbeUsers, &QTableView::doubleClicked, this, [this] { EditUser(false); });
  // Besides filling the label, this first call registers the application texts, which the delete
  // confirmation relies on later.
  UpdateTotal();
}

TUsersPage::~TUsersPage() {
  // The model is also a child of this widget, but Qt deletes children only in the base destructor,
  // after the member source_ is gone. Deleting it here ends its use of source_ while that still
  // exists.
  delete model_;
  source_.SetDataSet(nullptr);
}

// Leaves the cursor on the row it found it on. onlyKey may be null; otherwise it gets a key just
// when the count is 1. With administrators 4 and 9 the count is 2 and the result is nullopt,
// although the loop last held 9.
int TUsersPage::AdministratorCount(std::optional<int>* onlyKey) {
  const TBookmarkData mark = users_->Bookmark();
  int count = 0;
  std::optional<int> key;
  users_->DisableControls();
  for (users_->First(); !users_->Eof(); users_->Next())
    if (users_->FieldByName(kColAccessLevel)->AsInteger() == kAccessLevelAdministrator) {
      ++count;
      key = static_cast<int>(users_->FieldByName(kColKey)->AsInteger());
    }
  // The cursor goes back before the controls are enabled again, so attached views resume on the
  // original row. An empty mark gives no row to return to.
  if (!mark.empty()) users_->GotoBookmark(mark);
  users_->EnableControls();
  if (onlyKey) *onlyKey = count == 1 ? key : std::nullopt;
  return count;
}

void TUsersPage::EditUser(bool isNew) {
  bool locked = false;
  if (!isNew) {
    if (users_->RecordCount() == 0) return;
    std::optional<int> only;
    const int admins = AdministratorCount(&only);
    // Worked out before Edit() because the count moves the cursor. The lock depends on this
    // account's key being that of the only administrator.
    locked = UserLevelLocked(admins, only, static_cast<int>(users_->FieldByName(kColKey)->AsInteger()));
  }
  if (isNew) {
    users_->Append();
    // A new account starts at the operator level, so administrator rights have to be chosen
    // deliberately in the editor.
    users_->FieldByName(kColAccessLevel)->SetAsInteger(kAccessLevelOperator);
  } else {
    users_->Edit();
  }
  TFAddEditUser editor(&source_, locked, this);
  // Either outcome ends the edit state opened above: OK posts the row, anything else cancels it,
  // which also drops an appended row.
  PostEditorResult(*users_, RunEditor(editor) == mrOk);
  UpdateTotal();
}

void TUsersPage::DeleteUser() {
  if (users_->RecordCount() == 0) return;
  const int admins = AdministratorCount();
  // The level is read after the count, which is right only because AdministratorCount returns to
  // the selected row.
  if (IsLastAdministrator(static_cast<int>(users_->FieldByName(kColAccessLevel)->AsInteger()), admins)) {
    RegisterApplicationTexts();
    ShowMessageBox({"sCannotDeleteLastAdminUser",
                    LangText("sSWMustHaveAdminUser") + "\r\n" + LangText("sCannotDeleteLastAdminUser"),
                    TMsgDlgType::mtInformation, mbOK});
    return;
  }
  // Copied before the question so that the prompt names the account about to be removed.
  const std::string name = users_->FieldByName(kColUsername)->AsString();
  if (ShowMessageBox({"sConfirmRemoveUserAccess", LangText("sConfirmRemoveUserAccess", {name}),
                      TMsgDlgType::mtConfirmation, mbYes | mbNo}) == mrYes)
    users_->Delete();
  UpdateTotal();
}

void TUsersPage::UpdateTotal() {
  RegisterApplicationTexts();
  lUserTotal->setText(FromEngineText(LangText("sUserTotal", {TFormatArg(static_cast<int64_t>(users_->RecordCount()))})));
}

