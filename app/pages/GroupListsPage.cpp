/*
 * Lets the operator pick one of the groups in use and add, edit or delete its items. ShowPage must
 * run first: it fills the combo box and, in step with it, numbers_, through which CurrentGroup
 * finds the table of the chosen entry. GroupChanged ties the grid to that table and renews the
 * item count, and adding, editing and deleting end with it. Adding and editing share PutGroupItem,
 * which asks for the text through the replaceable InputQuery member.
 */
#include "app/pages/GroupListsPage.h"

#include "app/editors/InputQuery.h"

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
// Group lists

TGroupListsPage::TGroupListsPage(std::array<TDataSet*, kGroupCount> groups, TGroupListsPageServices& services,
                                 QWidget* parent)
    : QWidget(parent), groups_(groups), services_(services) {
  RegisterApplicationTexts();
  auto* layout = new QVBoxLayout(this);
  ComboBox5 = new QComboBox;
  ComboBox5->setObjectName("ComboBox5");
  GroupGrid = new QTableView;
  GroupGrid->setObjectName("GroupGrid");
  GroupGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  GroupGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Label53 = new QLabel;
  Label53->setObjectName("Label53");
  layout->addWidget(ComboBox5);
  layout->addWidget(GroupGrid, 1);
  auto* row = new QHBoxLayout;
  struct TButton {
    const char* name;
    const char* caption;
    void (TGroupListsPage::*action)();
  };
  for (const TButton& d : {TButton{"sbAddGroupItem", "&Add", &TGroupListsPage::AddItem},
                           TButton{"sbEditGroupItem", "&Edit", &TGroupListsPage::EditGroupItem},
                           TButton{"sbDeleteGroupItem", "&Delete", &TGroupListsPage::DeleteItem}}) {
    auto* b = new QPushButton(d.caption);
    b->setObjectName(d.name);
    // Copied out because d refers to a list that is gone once the loop ends, while the click comes
    // much later.
    const auto action = d.action;
    connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    row->addWidget(b);
  }
  row->addStretch();
  row->addWidget(Label53);
  layout->addLayout(row);
  Label54 = new QPushButton("Administration|Group\\UDF Settings");
  Label54->setObjectName("Label54");
  Label54->setFlat(true);
  Label54->setCursor(Qt::PointingHandCursor);
  layout->addWidget(Label54, 0, Qt::AlignLeft);
  connect(Label54, &QPushButton::clicked, this, [this] { services_.ShowGroupSettings(); });
  // The leading :: below is needed because the member hides the free function of the same name.
  // The text is written back to value even when the dialog is cancelled, so callers must go by the
  // result.
  InputQuery = [this](const std::string& caption, const std::string& prompt, std::string& value) {
    QString text = FromEngineText(value);
    const bool ok = ::InputQuery(window(), FromEngineText(caption), FromEngineText(prompt), text);
    value = ToEngineText(text);
    return ok;
  };
  // activated comes only from the operator's choice; ShowPage, which sets the index in code, calls
  // GroupChanged itself.
  connect(ComboBox5, &QComboBox::activated, this, [this] { GroupChanged(); });
  connect(GroupGrid, &QTableView::doubleClicked, this, [this] { EditGroupItem(); });
}

TGroupListsPage::~TGroupListsPage() {
  // The model holds a pointer to source_, a member that is destroyed before QWidget deletes its
  // children. Left to Qt, the model would outlive its source.
  delete model_;
  source_.SetDataSet(nullptr);
}

void TGroupListsPage::ShowPage(const std::array<bool, kGroupCount>& inUse, const std::array<std::string, kGroupCount>& names) {
  ComboBox5->clear();
  numbers_.clear();
  // Each entry keeps its group number: two groups of one name stay apart.
  for (int n = 0; n < kGroupCount; ++n)
    if (inUse[n]) {
      ComboBox5->addItem(FromEngineText(names[n]));
      // Entry and number are added together, so index i of the combo box always matches
      // numbers_[i]. If only groups 1 and 3 were in use, numbers_ would hold 1 and 3, and entry 1
      // would lead to groups_[2].
      numbers_.push_back(n + 1);
    }
  if (!numbers_.empty()) ComboBox5->setCurrentIndex(0);
  GroupChanged();
}

TDataSet* TGroupListsPage::CurrentGroup() const {
  // The index is -1 while the combo box is empty; callers get a null pointer and must test for it.
  const int i = ComboBox5->currentIndex();
  if (i < 0 || i >= static_cast<int>(numbers_.size())) return nullptr;
  return groups_[numbers_[i] - 1];
}

void TGroupListsPage::GroupChanged() {
  TDataSet* g = CurrentGroup();
  if (!g) return;  // the grid keeps its previous source
  // Rebuilt only for a different table, so the call after an add, edit or delete keeps the model
  // and just renews the count.
  if (!model_ || source_.DataSet() != g) {
    delete model_;
    model_ = nullptr;
    source_.SetDataSet(g);
    model_ = new TDataSetTableModel(&source_, this);
    model_->AttachView(GroupGrid);
    GroupGrid->setColumnWidth(1, 300);
  }
  Label53->setText(QString("Contains %1 item(s)").arg(g->RecordCount()));
}

void TGroupListsPage::AddItem() { PutGroupItem(true); }

void TGroupListsPage::EditGroupItem() { PutGroupItem(false); }

void TGroupListsPage::PutGroupItem(bool append) {
  TDataSet* g = CurrentGroup();
  // Editing needs a row to work on, whereas adding must also work on an empty list.
  if (!g || !InputQuery || (!append && g->RecordCount() == 0)) return;
  const std::string name = ToEngineText(ComboBox5->currentText());
  std::string value = append ? std::string() : g->FieldByName(kColDescription)->AsString();
  // Asked before the table is touched, so cancelling leaves nothing to undo.
  if (!InputQuery(name, LangText(append ? "sAddGroupItem" : "sEditGroupItem", {name}), value)) return;
  try {
    // Each group's text is checked against column 1 of the first group's table, which relies on
    // the group tables sharing that layout. The check comes before Append or Edit, so a refused
    // text never opens a row for change.
    CheckColumnText(SchemaTable(GroupTableName(1)).Columns.at(1), value);
    if (append)
      g->Append();
    else
      g->Edit();
    g->FieldByName(kColDescription)->SetAsString(value);
    g->Post();
  } catch (const std::exception& e) {
    // The exception may come from the check, with no row open, or from the write, with one still
    // open. Only the second needs a Cancel.
    if (g->State() == dsInsert || g->State() == dsEdit) g->Cancel();
    ShowEditorError(e.what());
  }
  GroupChanged();
}

void TGroupListsPage::DeleteItem() {
  TDataSet* g = CurrentGroup();
  if (!g || g->RecordCount() == 0) return;
  // Any answer but Yes keeps the item. Delete acts on the table's current row, which is why an
  // empty list is turned away above.
  if (ShowMessageBox({"sConfirmGroupItemDelete", LangText("sConfirmGroupItemDelete"), TMsgDlgType::mtConfirmation,
                      mbYes | mbNo}) == mrYes)
    g->Delete();
  GroupChanged();
}

