/*
 * Shows the access parameters in a read-only grid and opens the dialogs that edit or copy the
 * current one. The grid works through a model on the shared data set, and selecting a row moves
 * the data set's cursor, so the actions simply work on the current row. Editing puts the row into
 * edit state first, runs the editor and hands its result on for completion. After a dialog has
 * run, the services are told that pending rows may have changed.
 */
#include "app/pages/AccessParametersPage.h"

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
#include "app/editors/CopyAccessParameters.h"
#include "app/editors/EditAccessParameters.h"

// ---------------------------------------------------------------------------
// Access-parameter page

TAccessParametersPage::TAccessParametersPage(TDataSet* accessP, TAccessParametersPageServices& services, QWidget* parent)
    : QWidget(parent), accessP_(accessP), services_(services) {
  RegisterApplicationTexts();
  source_.SetDataSet(accessP);
  auto* layout = new QVBoxLayout(this);
  dbgAccessParameters = new QTableView;
  model_ = new TDataSetTableModel(&source_, this);
  dbgAccessParameters->setModel(model_);
  dbgAccessParameters->setEditTriggers(QAbstractItemView::NoEditTriggers);
  dbgAccessParameters->setSelectionBehavior(QAbstractItemView::SelectRows);
  dbgAccessParameters->setSelectionMode(QAbstractItemView::SingleSelection);
  dbgAccessParameters->horizontalHeader()->setStretchLastSection(true);
  auto showColumns = [this] {
    // The grid names the parameters; their schedules are the editor's.
    for (int c = 0; c < model_->columnCount(); ++c) {
      const std::string& name = model_->FieldOfColumn(c)->FieldName();
      dbgAccessParameters->setColumnHidden(c, name != kColKey && name != kColDescription);
    }
  };
  showColumns();
  // A model reset rebuilds the columns, so the hiding has to be applied again.
  connect(model_, &QAbstractItemModel::modelReset, this, showColumns);
  connect(dbgAccessParameters->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // The cursor moves only when the grid's row differs from the data set's own, so a
            // selection that is merely catching up does not move it again.
            if (current.isValid() && current.row() != model_->CurrentRow()) model_->SetCurrentRow(current.row());
          });
  layout->addWidget(dbgAccessParameters, 1);
  buttons_ = new QHBoxLayout;
  sbEditAccessParameter = new QPushButton("&Edit");
  sbCopyAccessParameter = new QPushButton("&Copy");
  buttons_->addWidget(sbEditAccessParameter);
  buttons_->addWidget(sbCopyAccessParameter);
  buttons_->addStretch(1);
  layout->addLayout(buttons_);
  // Both dialogs are run through these members, with exec() as the default; the result must be a
  // modal code, as EditAccessParameter compares it with mrOk.
  RunEditor = [](TFEditAccessParameters& editor) { return editor.exec(); };
  RunCopyDialog = [](TFCopyAccessParameters& dialog) { return dialog.exec(); };
  connect(sbEditAccessParameter, &QPushButton::clicked, this, [this] { EditAccessParameter(); });
  connect(dbgAccessParameters, &QTableView::doubleClicked, this, [this] { EditAccessParameter(); });
  connect(sbCopyAccessParameter, &QPushButton::clicked, this, [this] { CopyAccessParameter(); });
}

TAccessParametersPage::~TAccessParametersPage() {
  delete model_;  // its link goes before the source it is attached to
  source_.SetDataSet(nullptr);
}

void TAccessParametersPage::EditAccessParameter() {
  // Without an open data set and a row there is no key to read.
  if (!accessP_->Active() || accessP_->IsEmpty()) return;
  if (!IsEditableAccessParameter(static_cast<int>(accessP_->FieldByName(kColKey)->AsInteger()))) {
    ShowMessageBox({"sNonEditableAP", LangText("sNonEditableAP"), TMsgDlgType::mtInformation, mbOK});
    return;
  }
  try {
    // The row is taken before the editor is built, so a failure is reported without the window
    // ever opening.
    accessP_->Edit();
  } catch (const std::exception& e) {
    ShowEditorError(e.what());  // the row is held elsewhere: nothing to edit
    return;
  }
  {
    TFEditAccessParameters editor(accessP_, services_.ActiveControllerMask(), this);
    // Only mrOk counts as acceptance; any other way of closing passes false.
    PostEditorResult(*accessP_, RunEditor(editor) == mrOk);
  }
  // Reached after a cancelled edit too, but not after the early returns above.
  services_.PendingRowsChanged();
}

void TAccessParametersPage::CopyAccessParameter() {
  if (!accessP_->Active() || accessP_->IsEmpty()) return;
  {
    TFCopyAccessParameters dialog(accessP_, services_.ActiveControllerMask(), this);
    // The result is not looked at: the notice below follows however the dialog was closed.
    RunCopyDialog(dialog);
  }
  services_.PendingRowsChanged();
}

void TAccessParametersPage::ShowPage() {
  services_.PendingRowsChanged();
}


int TAccessParametersPage::CurrentKey() const {
  // -1 stands for no current row.
  if (!accessP_->Active() || accessP_->IsEmpty()) return -1;
  return static_cast<int>(accessP_->FieldByName(kColKey)->AsInteger());
}

void TAccessParametersPage::Refresh() {
  // Refreshing is limited to browse state, so a row being edited is left alone.
  if (accessP_->Active() && accessP_->State() == dsBrowse) accessP_->Refresh();
}

// The last layout item is the stretch, so new buttons go just before it: with Edit, Copy and the
// stretch the count is 3 and the button lands at index 2, right after Copy. Later ones follow in
// the order they are added.
void TAccessParametersPage::AddButton(QWidget* button) { buttons_->insertWidget(buttons_->count() - 1, button); }
