#include "app/pages/ControllersPage.h"

#include <QApplication>
#include <QPaintEvent>
#include <QScrollBar>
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
#include <QStyle>
#include <algorithm>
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
#include "app/editors/EditController.h"

// ---------------------------------------------------------------------------
// Controllers page

namespace {

// The grid's columns in order, with the captions the operator knows.
struct TGridColumn {
  const char* field;
  const char* caption;
};
constexpr TGridColumn kControllerGrid[] = {
    {kColDeviceID, "Ctrlr #"},        {kColDoors, "Doors"},
    {kColDoorAStrikeTime, "ST"},      {kColDoorAOpenDelay, "OD"},
    {kColDoorAAllowedOpen, "AO"},     {kColDoorALeftOpen, "LO"},
    {kColDoorASwitch, "SW"},          {kColDoorAState, "State"},
    {kColReaderAAccess, "Notifies"},  {kColDoorBStrikeTime, "ST"},
    {kColDoorBOpenDelay, "OD"},       {kColDoorBAllowedOpen, "AO"},
    {kColDoorBLeftOpen, "LO"},        {kColDoorBSwitch, "SW"},
    {kColDoorBState, "State"},        {kColReaderBAccess, "Notifies"},
    {kColTimeMaster, "Time-sync"},
};

// Gives the grid its own captions without touching the fields' display
// labels, which the configuration report reads.
class TCaptionProxy : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  std::map<int, QString> Captions;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
      auto it = Captions.find(section);
      if (it != Captions.end()) return it->second;
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
  }
};

// A band over the grid's header naming the door each run of columns
// belongs to, since both doors' columns carry the same short captions.
class TDoorBand : public QWidget {
 public:
  TDoorBand(QTableView* grid, std::function<std::pair<int, int>(char door)> span, QWidget* parent)
      : QWidget(parent), grid_(grid), span_(std::move(span)) {
    setFixedHeight(fontMetrics().height() + 6);
    QHeaderView* header = grid->horizontalHeader();
    connect(header, &QHeaderView::sectionResized, this, [this] { update(); });
    connect(header, &QHeaderView::sectionMoved, this, [this] { update(); });
    connect(header, &QHeaderView::geometriesChanged, this, [this] { update(); });
    connect(grid->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QHeaderView* header = grid_->horizontalHeader();
    // The header is a sibling's child, not ours: map through the screen.
    const int x0 = mapFromGlobal(header->mapToGlobal(QPoint(0, 0))).x();
    for (char door : {'A', 'B'}) {
      const auto [first, last] = span_(door);
      if (first < 0 || last < 0) continue;
      const int left = x0 + header->sectionViewportPosition(first);
      const int right = x0 + header->sectionViewportPosition(last) + header->sectionSize(last);
      const QRect band(left, 0, right - left - 1, height() - 1);
      p.setPen(palette().color(QPalette::Mid));
      p.drawRect(band);
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(band, Qt::AlignCenter, QString("Door %1").arg(door));
    }
  }

 private:
  QTableView* grid_;
  std::function<std::pair<int, int>(char door)> span_;
};

int GridIndexOfField(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kControllerGrid)); ++i)
    if (name == kControllerGrid[i].field) return i;
  return -1;
}

int ModelColumn(const TDataSetTableModel* model, const char* field) {
  for (int c = 0; c < model->columnCount(); ++c)
    if (model->FieldOfColumn(c)->FieldName() == field) return c;
  return -1;
}

}  // namespace

TControllerGridDelegate::TControllerGridDelegate(TDataSetTableModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

QString TControllerGridDelegate::CellText(const QModelIndex& index) const {
  const TField* f = model_->FieldOfColumn(index.column());
  if (!f) return {};
  const int g = GridIndexOfField(f->FieldName());
  auto value = [&](const char* field) {
    return index.model()->data(index.siblingAtColumn(ModelColumn(model_, field)), Qt::EditRole);
  };
  const bool twoDoors = value(kColDoors).toInt() == 2;
  if (!ControllerGridCellShown(g, twoDoors ? 2 : 1)) return {};
  if (g == 7 || g == 14) return QString::fromStdString(DoorStateText(value(g == 7 ? kColDoorAState : kColDoorBState).toInt()));
  if (g == 8)
    return QString::fromStdString(NotificationLetters(value(kColDoorAForced).toBool(), value(kColDoorALeft).toBool(),
                                                      value(kColReaderAAccess).toBool(), value(kColReaderADenied).toBool()));
  if (g == 15)
    return QString::fromStdString(NotificationLetters(value(kColDoorBForced).toBool(), value(kColDoorBLeft).toBool(),
                                                      value(kColReaderBAccess).toBool(), value(kColReaderBDenied).toBool()));
  if (f->DataType() == ftBoolean) return value(f->FieldName().c_str()).toBool() ? "True" : "False";
  return index.model()->data(index, Qt::DisplayRole).toString();
}

void TControllerGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const bool selected = option.state & QStyle::State_Selected;
  painter->save();
  painter->fillRect(option.rect, option.palette.color(selected ? QPalette::Highlight : QPalette::Base));
  const bool active = index.model()->data(index.siblingAtColumn(ModelColumn(model_, kColActive)), Qt::EditRole).toBool();
  QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  if (!active) text = QColor(0xC0, 0xC0, 0xC0);
  painter->setPen(text);
  const int g = GridIndexOfField(model_->FieldOfColumn(index.column())->FieldName());
  const bool centred = g == 7 || g == 8 || g == 14 || g == 15;
  painter->drawText(option.rect.adjusted(2, 0, -2, 0), (centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter),
                    CellText(index));
  painter->restore();
}

void TControllersPage::ApplyGridLayout() {
  auto* captions = static_cast<TCaptionProxy*>(dbgControllers->model());
  QHeaderView* header = dbgControllers->horizontalHeader();
  QFont boldFont = header->font();
  boldFont.setBold(true);
  const QFontMetrics bold(boldFont);
  // Every field stays in the model (the letters and the door count are read
  // from it); the grid shows its seventeen in its own order.
  for (int c = 0; c < model_->columnCount(); ++c)
    dbgControllers->setColumnHidden(c, GridIndexOfField(model_->FieldOfColumn(c)->FieldName()) < 0);
  for (int g = 0; g < static_cast<int>(std::size(kControllerGrid)); ++g) {
    const int c = ModelColumn(model_, kControllerGrid[g].field);
    if (c < 0) continue;
    header->moveSection(header->visualIndex(c), g);
    captions->Captions[c] = kControllerGrid[g].caption;
    // Narrow columns for the numbers, but never narrower than the caption
    // in bold, as the header shows it over the selected row.
    const int least = bold.horizontalAdvance(kControllerGrid[g].caption) +
                      2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin) + 4;
    dbgControllers->setColumnWidth(c, std::max(g == 8 || g == 15 || g == 16 ? 68 : 48, least));
  }
}

TControllersPage::TControllersPage(TDataSet* controllers, TDataSet* holders, TDataSet* accessP,
                                   TControllersPageServices& services, QWidget* parent)
    : QWidget(parent), controllers_(controllers), holders_(holders), accessP_(accessP), services_(services) {
  source_.SetDataSet(controllers);
  auto* layout = new QVBoxLayout(this);
  dbgControllers = new QTableView;
  model_ = new TDataSetTableModel(&source_, this);
  delegate_ = new TControllerGridDelegate(model_, this);
  auto* captions = new TCaptionProxy(this);
  captions->setSourceModel(model_);
  dbgControllers->setModel(captions);
  dbgControllers->setItemDelegate(delegate_);
  dbgControllers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  dbgControllers->setSelectionBehavior(QAbstractItemView::SelectRows);
  // A controller is known by its address, the grid's first column; row
  // numbers counted from 1 beside addresses from 0 would only mislead.
  dbgControllers->verticalHeader()->hide();
  connect(dbgControllers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid() && current.row() != model_->CurrentRow()) model_->SetCurrentRow(current.row());
          });
  // The other way round: where the table moves (a refresh, another page's
  // walk), the grid shows the row the buttons act on.
  auto showCurrent = [this](int row) {
    if (row < 0 || dbgControllers->currentIndex().row() == row) return;
    dbgControllers->selectionModel()->setCurrentIndex(dbgControllers->model()->index(row, 0),
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };
  connect(model_, &TDataSetTableModel::currentRowChanged, this, showCurrent);
  connect(model_, &QAbstractItemModel::modelReset, this, [this, showCurrent] { showCurrent(model_->CurrentRow()); });
  ApplyGridLayout();
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { ApplyGridLayout(); });
  // Door A's columns are the grid's third to ninth, door B's the tenth to
  // sixteenth.
  auto* gridBox = new QVBoxLayout;
  gridBox->setSpacing(0);
  gridBox->addWidget(new TDoorBand(dbgControllers, [this](char door) {
    const int first = ModelColumn(model_, door == 'A' ? kControllerGrid[2].field : kControllerGrid[9].field);
    const int last = ModelColumn(model_, door == 'A' ? kControllerGrid[8].field : kControllerGrid[15].field);
    return std::pair{first, last};
  }, this));
  gridBox->addWidget(dbgControllers);
  layout->addLayout(gridBox);
  auto* doors = new QHBoxLayout;
  // Each with a key of its own beside "&Edit Controller" and the window's
  // "&Upload Required": the door's letter unlocks it.
  struct TDoorButtonText {
    char door;
    const char* caption;
    int state;
    const char* text;
  };
  constexpr TDoorButtonText kDoorButtons[] = {
      {'A', "Unlock", kDoorStateUnlocked, "Door &A Unlock"}, {'A', "Lock", kDoorStateLocked, "Door A &Lock"},
      {'A', "Normal", kDoorStateNormal, "Door A &Normal"},   {'B', "Unlock", kDoorStateUnlocked, "Door &B Unlock"},
      {'B', "Lock", kDoorStateLocked, "Door B Loc&k"},       {'B', "Normal", kDoorStateNormal, "Door B Nor&mal"},
  };
  for (auto [door, caption, state, text] : kDoorButtons) {
    auto* b = new QPushButton(text);
    b->setObjectName(QString("sbDoor%1%2").arg(door).arg(caption));
    b->setCheckable(true);
    connect(b, &QPushButton::clicked, this, [this, door = door, state = state] {
      try {
        if (SetDoorState(door, state)) services_.PendingRowsChanged();
      } catch (const std::exception& e) {
        // A refused write (a lock held elsewhere) leaves the row as it was.
        if (controllers_->State() == dsEdit) controllers_->Cancel();
        ShowEditorError(e.what());
      }
      // A press on the button already down, or a refused change, must
      // not leave the buttons showing a state the row does not hold.
      UpdateDoorButtons();
    });
    doors->addWidget(b);
  }
  sbEditController = new QPushButton("&Edit Controller");
  sbEditController->setObjectName("sbEditController");
  doors->addStretch(1);
  doors->addWidget(sbEditController);
  layout->addLayout(doors);
  source_.OnDataChange = [this](TDataSource&, TField*) { UpdateDoorButtons(); };
  RunEditor = [](TFEditController& editor) { return editor.exec(); };
  connect(sbEditController, &QPushButton::clicked, this, [this] { EditController(); });
  connect(dbgControllers, &QTableView::doubleClicked, this, [this] { EditController(); });
  UpdateDoorButtons();
}

void TControllersPage::EditController() {
  // Without a row, or without the tables the editor keeps in step, there
  // is nothing it could do soundly.
  if (!controllers_->Active() || controllers_->IsEmpty() || !holders_ || !accessP_) return;
  try {
    // The row the operator sees chosen is the one edited, whatever moved
    // the table since it was chosen.
    if (const int row = dbgControllers->currentIndex().row(); row >= 0) model_->SetCurrentRow(row);
    TFEditController editor(controllers_, holders_, accessP_, this);
    RunEditor(editor);
    // The editor ends its own edit; one that was closed another way (the
    // window's close box) must not leave the row in edit state.
    if (controllers_->State() == dsEdit || controllers_->State() == dsInsert) controllers_->Cancel();
  } catch (const std::exception& e) {
    if (controllers_->State() == dsEdit || controllers_->State() == dsInsert) controllers_->Cancel();
    ShowEditorError(e.what());
  }
  UpdateDoorButtons();
  services_.PendingRowsChanged();
}

QPushButton* TControllersPage::DoorButton(char door, int state) const {
  const char* caption = state == kDoorStateUnlocked ? "Unlock" : state == kDoorStateLocked ? "Lock" : "Normal";
  return findChild<QPushButton*>(QString("sbDoor%1%2").arg(door).arg(caption));
}

void TControllersPage::UpdateDoorButtons() {
  using B = TDataModule::TDoorButton;
  const TDataModule::TDoorButtons d = services_.CurrentDoorButtons();
  for (char door : {'A', 'B'}) {
    const B pressed = door == 'A' ? d.DoorA : d.DoorB;
    for (auto [state, kind] : {std::pair{kDoorStateUnlocked, B::Unlock}, {kDoorStateLocked, B::Lock},
                               {kDoorStateNormal, B::Normal}}) {
      QPushButton* b = DoorButton(door, state);
      if (!b) continue;
      b->setVisible(door == 'A' || d.DoorBVisible);
      b->setEnabled(d.Enabled);
      b->setChecked(pressed == kind);
    }
  }
}

TControllersPage::~TControllersPage() {
  source_.OnDataChange = nullptr;  // no button updates while being torn down
  delete model_;
  source_.SetDataSet(nullptr);
}

bool TControllersPage::SetDoorState(char door, int state) {
  if (!controllers_->Active() || controllers_->RecordCount() == 0) return false;
  TField* f = controllers_->FieldByName(door == 'A' ? kColDoorAState : kColDoorBState);
  if (!DoorStateChanges(static_cast<int>(f->AsInteger()), state)) return false;
  controllers_->Edit();
  f->SetAsInteger(state);
  controllers_->FieldByName(kColCfgRequired)->SetAsBoolean(true);
  controllers_->Post();
  return true;
}

